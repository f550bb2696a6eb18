// The GBM interface this library exports, as applications call it.  Only
// the declarations the exported functions need; C-compatible so that
// applications and tests can include it.
#ifndef GLES_EGL_WINSYS_GBM_API_H
#define GLES_EGL_WINSYS_GBM_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Declares the C entry points through which an application allocates, imports, maps and shares
// graphics buffers on a DRM device. A device made from a DRM descriptor is the root: buffer
// objects and surfaces are created from it and point back to it, so it is destroyed last. Buffers
// come singly, or from a surface that EGL renders into and that hands out its front buffer to lock
// and release. The structs stay opaque here, so their layout can change without breaking callers.
struct gbm_device;
struct gbm_bo;
struct gbm_surface;

// A GEM handle is 32 bits wide, so u32 is the member to read for one; it has meaning only on the
// device's own descriptor.
union gbm_bo_handle {
    void* ptr;
    int32_t s32;
    uint32_t u32;
    int64_t s64;
    uint64_t u64;
};

enum gbm_bo_flags {
    GBM_BO_USE_SCANOUT = 1 << 0,
    GBM_BO_USE_CURSOR = 1 << 1,
    GBM_BO_USE_RENDERING = 1 << 2,
    GBM_BO_USE_WRITE = 1 << 3,
    GBM_BO_USE_LINEAR = 1 << 4,
};

// The type tells gbm_bo_import how to read its untyped buffer pointer, so the two must agree:
// GBM_BO_IMPORT_FD goes with gbm_import_fd_data, GBM_BO_IMPORT_FD_MODIFIER with
// gbm_import_fd_modifier_data.
#define GBM_BO_IMPORT_WL_BUFFER 0x5501
#define GBM_BO_IMPORT_EGL_IMAGE 0x5502
#define GBM_BO_IMPORT_FD 0x5503
#define GBM_BO_IMPORT_FD_MODIFIER 0x5504

// Also sizes the plane arrays inside buffer objects, so changing it alters both the public import
// struct and the internal records.
#define GBM_MAX_PLANES 4

struct gbm_import_fd_data {
    int fd;
    uint32_t width;
    uint32_t height;
    uint32_t stride;
    uint32_t format;
};

// One modifier covers the whole buffer, while descriptor, stride and offset are given per plane.
struct gbm_import_fd_modifier_data {
    uint32_t width;
    uint32_t height;
    uint32_t format;
    uint32_t num_fds;
    int fds[GBM_MAX_PLANES];
    int strides[GBM_MAX_PLANES];
    int offsets[GBM_MAX_PLANES];
    uint64_t modifier;
};

enum gbm_bo_transfer_flags {
    GBM_BO_TRANSFER_READ = 1 << 0,
    GBM_BO_TRANSFER_WRITE = 1 << 1,
    // Equals 3, so test the read and write bits separately.
    GBM_BO_TRANSFER_READ_WRITE = GBM_BO_TRANSFER_READ | GBM_BO_TRANSFER_WRITE,
};

// The buffer formats GBM allocates, by the DRM four-character codes clients
// pass (each the same value as libdrm's DRM_FORMAT_ of the name).
#define GBM_FOURCC(a, b, c, d) \
    ((uint32_t)(a) | ((uint32_t)(b) << 8) | ((uint32_t)(c) << 16) | ((uint32_t)(d) << 24))
// The first character lands in the lowest byte: 'R' 0x52, '8' 0x38 and two spaces 0x20 give
// 0x20203852.
#define GBM_FORMAT_R8 GBM_FOURCC('R', '8', ' ', ' ')
#define GBM_FORMAT_RG88 GBM_FOURCC('R', 'G', '8', '8')
#define GBM_FORMAT_GR88 GBM_FOURCC('G', 'R', '8', '8')
#define GBM_FORMAT_ABGR4444 GBM_FOURCC('A', 'B', '1', '2')
#define GBM_FORMAT_RGBA4444 GBM_FOURCC('R', 'A', '1', '2')
#define GBM_FORMAT_BGRA4444 GBM_FOURCC('B', 'A', '1', '2')
#define GBM_FORMAT_ARGB4444 GBM_FOURCC('A', 'R', '1', '2')
#define GBM_FORMAT_ABGR1555 GBM_FOURCC('A', 'B', '1', '5')
#define GBM_FORMAT_RGBA5551 GBM_FOURCC('R', 'A', '1', '5')
#define GBM_FORMAT_BGRA5551 GBM_FOURCC('B', 'A', '1', '5')
#define GBM_FORMAT_ARGB1555 GBM_FOURCC('A', 'R', '1', '5')
#define GBM_FORMAT_RGB565 GBM_FOURCC('R', 'G', '1', '6')
#define GBM_FORMAT_BGR565 GBM_FOURCC('B', 'G', '1', '6')
#define GBM_FORMAT_XRGB8888 GBM_FOURCC('X', 'R', '2', '4')
#define GBM_FORMAT_XBGR8888 GBM_FOURCC('X', 'B', '2', '4')
#define GBM_FORMAT_RGBX8888 GBM_FOURCC('R', 'X', '2', '4')
#define GBM_FORMAT_BGRX8888 GBM_FOURCC('B', 'X', '2', '4')
#define GBM_FORMAT_ARGB8888 GBM_FOURCC('A', 'R', '2', '4')
#define GBM_FORMAT_ABGR8888 GBM_FOURCC('A', 'B', '2', '4')
#define GBM_FORMAT_RGBA8888 GBM_FOURCC('R', 'A', '2', '4')
#define GBM_FORMAT_BGRA8888 GBM_FOURCC('B', 'A', '2', '4')
#define GBM_FORMAT_RGB888 GBM_FOURCC('R', 'G', '2', '4')
#define GBM_FORMAT_BGR888 GBM_FOURCC('B', 'G', '2', '4')
#define GBM_FORMAT_ABGR2101010 GBM_FOURCC('A', 'B', '3', '0')
#define GBM_FORMAT_ARGB2101010 GBM_FOURCC('A', 'R', '3', '0')

#define GBM_FORMAT_INVALID 0x49564C44u
// Means the layout is unknown, which is not the same as linear: linear is modifier 0.
#define GBM_MODIFIER_INVALID 0x00FFFFFFFFFFFFFFull

// The descriptor stays the caller's and must remain open while the device is in use.
struct gbm_device* gbm_create_device(int fd);
void gbm_device_destroy(struct gbm_device* device);
int gbm_device_get_fd(struct gbm_device* device);
const char* gbm_device_get_backend_name(struct gbm_device* device);
int gbm_device_is_format_supported(struct gbm_device* device, uint32_t format, uint32_t usage);

struct gbm_bo* gbm_bo_create(struct gbm_device* device, uint32_t width, uint32_t height, uint32_t format,
                             uint32_t flags);
// The list offers choices, and size matters too: a 32x200 buffer is linear, as both sides must
// exceed 32 for compression. Ask gbm_bo_get_modifier for the result.
struct gbm_bo* gbm_bo_create_with_modifiers(struct gbm_device* device, uint32_t width, uint32_t height,
                                            uint32_t format, const uint64_t* modifiers, unsigned int count);
struct gbm_bo* gbm_bo_import(struct gbm_device* device, uint32_t type, void* buffer, uint32_t usage);
uint32_t gbm_bo_get_width(struct gbm_bo* bo);
uint32_t gbm_bo_get_height(struct gbm_bo* bo);
uint32_t gbm_bo_get_stride(struct gbm_bo* bo);
uint32_t gbm_bo_get_stride_for_plane(struct gbm_bo* bo, int plane);
uint32_t gbm_bo_get_offset(struct gbm_bo* bo, int plane);
uint32_t gbm_bo_get_format(struct gbm_bo* bo);
uint64_t gbm_bo_get_modifier(struct gbm_bo* bo);
int gbm_bo_get_plane_count(struct gbm_bo* bo);
struct gbm_device* gbm_bo_get_device(struct gbm_bo* bo);
// Closing this handle directly would also take it from other buffer objects that share it.
union gbm_bo_handle gbm_bo_get_handle(struct gbm_bo* bo);
union gbm_bo_handle gbm_bo_get_handle_for_plane(struct gbm_bo* bo, int plane);
int gbm_bo_get_fd(struct gbm_bo* bo);
// The stride returned belongs to the mapping and may differ from gbm_bo_get_stride; keep map_data
// for gbm_bo_unmap.
void* gbm_bo_map(struct gbm_bo* bo, uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t flags,
                 uint32_t* stride, void** map_data);
void gbm_bo_unmap(struct gbm_bo* bo, void* map_data);
int gbm_bo_write(struct gbm_bo* bo, const void* buf, size_t count);
// A buffer object has one slot for data and its callback.
void gbm_bo_set_user_data(struct gbm_bo* bo, void* data, void (*destroy)(struct gbm_bo*, void*));
void* gbm_bo_get_user_data(struct gbm_bo* bo);
void gbm_bo_destroy(struct gbm_bo* bo);

struct gbm_surface* gbm_surface_create(struct gbm_device* device, uint32_t width, uint32_t height, uint32_t format,
                                       uint32_t flags);
struct gbm_surface* gbm_surface_create_with_modifiers(struct gbm_device* device, uint32_t width, uint32_t height,
                                                      uint32_t format, const uint64_t* modifiers,
                                                      unsigned int count);
// Call it once after each eglSwapBuffers; the buffer stays out of rendering until
// gbm_surface_release_buffer returns it.
struct gbm_bo* gbm_surface_lock_front_buffer(struct gbm_surface* surface);
void gbm_surface_release_buffer(struct gbm_surface* surface, struct gbm_bo* bo);
int gbm_surface_has_free_buffers(struct gbm_surface* surface);
void gbm_surface_destroy(struct gbm_surface* surface);

#ifdef __cplusplus
}
#endif

#endif
