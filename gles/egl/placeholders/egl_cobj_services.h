// PLACEHOLDER pixel-format and surface services of the surfaces subsystem,
// as EGL's colour buffers and surfaces use them until they move onto the
// surface layer (gles/cobj) with the EGL surface frames; named egl_cobj_*
// so that they stand beside the real ones in the library.  The format rows here are only those whose words
// the EGL tables carry; the plane layouts are simple linear and block
// layouts of the right sizes, not the GPU's.  The surface record keeps the
// interface the colour buffers rely on: destroy function and atomic count
// first, a release callback run when the surface goes.
#ifndef GLES_EGL_PLACEHOLDERS_COBJ_SERVICES_H
#define GLES_EGL_PLACEHOLDERS_COBJ_SERVICES_H

#include <stdint.h>

struct cctx_context;
struct cmem_handle;

// Fields of a pixel-format word.
#define EGL_COBJ_FORMAT_ID(word) ((static_cast<uint64_t>(word) >> 12) & 0x1FFu)
#define EGL_COBJ_FORMAT_LAYOUT(word) ((static_cast<uint64_t>(word) >> 24) & 0xFu)
#define EGL_COBJ_FORMAT_COMPRESSED_BIT (1ull << 33)

// Format ids of the YUV words: the 8-bit forms, then the 10-bit forms of the
// same layouts ten ids further.  Of them only the two-plane 4:2:0 pair has a
// compressed layout.
#define EGL_COBJ_FORMAT_ID_YUV8_FIRST 200u
#define EGL_COBJ_FORMAT_ID_YUV8_LAST 206u
#define EGL_COBJ_FORMAT_ID_YUV10_FIRST 210u
#define EGL_COBJ_FORMAT_ID_YUV10_LAST 216u
#define EGL_COBJ_FORMAT_ID_YUV420_2PLANE_8BIT 203u
#define EGL_COBJ_FORMAT_ID_YUV420_2PLANE_10BIT 213u

enum egl_cobj_numeric_type : uint8_t {
    EGL_COBJ_TYPE_NONE = 0,
    EGL_COBJ_TYPE_UNORM = 1,
    EGL_COBJ_TYPE_FLOAT = 2,
};

struct egl_cobj_format_description {
    uint8_t size[4];  // red, green, blue, alpha bits
    egl_cobj_numeric_type type[4];
};

int egl_cobj_format_is_supported(const uint64_t* word);
int egl_cobj_format_is_yuv(const uint64_t* word);
uint32_t egl_cobj_format_plane_count(const uint64_t* word);
uint32_t egl_cobj_format_plane_bits(const uint64_t* word, uint32_t plane);
// How many texels share one sample of the plane across and down: 2 and 2
// for the chroma of 4:2:0, 2 and 1 for 4:2:2, 1 and 1 for 4:4:4 and every
// plane that is not chroma.
void egl_cobj_format_plane_subsampling(const uint64_t* word, uint32_t plane, uint32_t* horizontal,
                                       uint32_t* vertical);
int egl_cobj_format_describe(const uint64_t* word, egl_cobj_format_description* out);

struct egl_cobj_plane_layout {
    uint32_t count;
    uint64_t offset[4];
    uint32_t stride[4];
    uint64_t size[4];
    uint32_t alignment_log2[4];
};
// 0 on success, CUTILS_INVALID for a word or size it cannot lay out.
int egl_cobj_copy_plan_build(const uint64_t* word, uint32_t width, uint32_t height, egl_cobj_plane_layout* out);

struct egl_cobj_surface;
typedef void (*egl_cobj_surface_release_fn)(void* data);

struct egl_cobj_memory_plane {
    cmem_handle* handle;  // the plane's memory, for CPU access
    uint64_t gpu_address;
    uint64_t size;
    uint64_t offset;
    uint32_t stride;
};

struct egl_cobj_memory_desc {
    uint32_t width;
    uint32_t height;
    uint32_t plane_count;
    egl_cobj_memory_plane planes[4];
    uint32_t protected_content;
    uint32_t option;
    egl_cobj_surface_release_fn release;
    void* release_data;
};

struct egl_cobj_surface {
    void (*destroy)(egl_cobj_surface* surface);
    int32_t reference_count;  // atomic
    cctx_context* context;
    uint64_t format;
    uint32_t usage;
    uint32_t shared;
    egl_cobj_memory_desc memory;
};

egl_cobj_surface* egl_cobj_surface_wrap_memory(cctx_context* context, const egl_cobj_memory_desc* desc, uint64_t format,
                                       uint32_t usage);
void egl_cobj_surface_mark_shared(egl_cobj_surface* surface);
void egl_cobj_surface_retain(egl_cobj_surface* surface);
void egl_cobj_surface_release(egl_cobj_surface* surface);
uint32_t egl_cobj_surface_get_width(const egl_cobj_surface* surface);
uint32_t egl_cobj_surface_get_height(const egl_cobj_surface* surface);
uint64_t egl_cobj_surface_get_format(const egl_cobj_surface* surface);

struct egl_cobj_surface_extent {
    uint32_t width;
    uint32_t height;
    uint32_t depth;
};
// A surface with its first instance, one reference; null on failure.  The
// stand-in holds no memory: nothing renders into it yet.
egl_cobj_surface* egl_cobj_surface_create(cctx_context* context, uint32_t flags, const egl_cobj_surface_extent* extent,
                                  uint64_t format, uint32_t usage);

// The surface's current instance with one reference added (released with
// egl_cobj_surface_release): a surface has one instance until surfaces are
// built with their instance chains.
egl_cobj_surface* egl_cobj_surface_get_instance(egl_cobj_surface* surface);

struct egl_cobj_surface_view {
    egl_cobj_surface* instance;
    uint32_t level;
    uint32_t layer;
    uint32_t samples;
};
// A view of the instance's base level and layer, one sample.
void egl_cobj_surface_view_init(egl_cobj_surface_view* view, egl_cobj_surface* instance);

struct egl_cobj_linear_memory {
    uint8_t* address;
    uint32_t bytes_per_pixel;
    uint32_t row_pitch;
    uint32_t width;
    uint32_t height;
};
// Copies the view into linear memory on the CPU.  0 on success; CUTILS_INVALID when the
// view cannot be read that way (no memory, a compressed layout, another
// pixel size, a region larger than the view).
int egl_cobj_surface_view_copy_to_memory(const egl_cobj_surface_view* view, const egl_cobj_linear_memory* memory);

#endif
