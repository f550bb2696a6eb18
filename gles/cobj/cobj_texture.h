// Texture containers: a holder whose body lists one surface view per level
// and layer plus the sampling state; its instance carries the 64-byte
// hardware texture descriptor of each format plane.
#ifndef GLES_COBJ_COBJ_TEXTURE_H
#define GLES_COBJ_COBJ_TEXTURE_H

#include "gles/cobj/cobj_surface.h"

#define COBJ_TEXTURE_DESCRIPTOR_BYTES 64u
#define COBJ_TEXTURE_MAX_LEVELS 31u
// A texture descriptor names a compressed layout's headers in units of
// this many bytes: headers it is to read start on such a boundary.
#define COBJ_TEXTURE_HEADER_UNIT 256u

// dims bits.
enum : uint8_t {
    COBJ_DIMS_MASK = 3,
    COBJ_DIMS_1D = 1,
    COBJ_DIMS_2D = 2,
    COBJ_DIMS_3D = 3,
    COBJ_DIMS_CUBE = 4,
    COBJ_DIMS_MULTISAMPLE = 8,
    COBJ_DIMS_NO_ALIAS = 16,
    COBJ_DIMS_LEVELS_AS_ARRAY = 32,
};

// Texture types of descriptor word 1.
enum : uint32_t {
    COBJ_TEXTURE_TYPE_1D = 0,
    COBJ_TEXTURE_TYPE_2D = 1,
    COBJ_TEXTURE_TYPE_3D = 2,
    COBJ_TEXTURE_TYPE_CUBE = 3,
    COBJ_TEXTURE_TYPE_BUFFER = 4,
    COBJ_TEXTURE_TYPE_2D_CROP = 5,
};

// Bits of the completeness check.
enum : uint32_t {
    COBJ_INCOMPLETE_EXTENT = 2,
    COBJ_INCOMPLETE_ORIGIN = 4,
    COBJ_INCOMPLETE_LAYOUT = 8,
    COBJ_INCOMPLETE_FORMAT = 16,
    COBJ_INCOMPLETE_OUTSIDE = 32,
    COBJ_INCOMPLETE_OUTSIDE_EXTENT = 34,
    COBJ_INCOMPLETE_LEVELS = 64,
    COBJ_INCOMPLETE_SRGB = 128,
    COBJ_INCOMPLETE_CROP = 256,
    COBJ_INCOMPLETE_CROP_LAYERS = 1280,
    COBJ_INCOMPLETE_CROP_OFFSET_LAYERS = 1024,
};

struct cobj_crop {
    uint32_t x;
    uint32_t y;
    uint8_t reserved[4];
    uint32_t width;
    uint32_t height;
};

struct cobj_texture {
    // Laid out as cobj_surface, so that holder operations apply.
    void (*release)(cobj_texture* texture);
    int32_t refcount;  // atomic
    cobj_surface_instance* instance;
    cctx_context* context;
    pthread_mutex_t mutex;
    uint8_t mutex_enabled;
    uint32_t version;
    cobj_regenerate_fn regenerate;
    uint64_t holder_spare;
    // Container state.
    uint64_t slot_count;
    cobj_format format;
    int32_t swizzle[4];
    cobj_size size;
    cobj_crop crop;
    int32_t crop_mode;
    int32_t format_hint;
    uint32_t layers_allocated;
    uint32_t layers;
    uint16_t lod_min;
    uint16_t lod_max;
    uint8_t level_count;
    uint8_t dims;
    uint8_t buffer;
    cobj_surface_view* slots;
};

struct cobj_texture_desc {
    cobj_size size;
    cobj_format format;
    uint32_t levels;
    uint32_t layers;
};

struct cobj_plane_address {
    cmem_alias alias;
    const cobj_plane* plane;
};

// Where a texture instance's base level lies, for a reader that takes it as
// a plain image of rows (a frame's shading-rate image): the address of its
// first texel, its row and layer strides, its size and its layer count.
struct cobj_memory_record {
    uint64_t address;
    uint32_t row_stride;
    uint32_t surface_stride;
    uint16_t width;
    uint16_t height;
    uint8_t depth;
};

struct cobj_texture_instance {
    cobj_surface_instance header;
    uint64_t descriptors[4][COBJ_TEXTURE_DESCRIPTOR_BYTES / 8];
    cobj_plane_address planes[4];
    cmem_handle header_memory;
    uint64_t header_size;
    uint8_t header_present;
    uint8_t header_base_level;
    uint8_t header_level_count;
    uint8_t header_last_level;
    int32_t header_layers;
    int32_t header_faces;
    cmem_handle filler[COBJ_TEXTURE_MAX_LEVELS];
    uint64_t filler_size[COBJ_TEXTURE_MAX_LEVELS];
    uint8_t levels_as_array;
    uint64_t slot_count;
    cobj_format format;
    int32_t swizzle[4];
    uint32_t* slot_words;
    cobj_surface_instance** slot_instances;
    // Taken when the instance is made; has_memory 0 when its base level has
    // no plain memory (no level, or a compressed layout).
    cobj_memory_record memory;
    uint8_t has_memory;
};

int cobj_texture_create(cobj_texture** out, cctx_context* context, uint8_t dims, const cobj_texture_desc* desc);
void cobj_texture_release(cobj_texture* texture);

void cobj_texture_set_view(cobj_texture* texture, uint64_t slot, const cobj_surface_view* view);
void cobj_texture_set_instance(cobj_texture* texture, uint64_t slot, cobj_surface_instance* instance);
int cobj_texture_set_level_surface(cobj_texture* texture, uint64_t slot, cobj_surface* surface);
void cobj_texture_get_view(cobj_texture* texture, uint64_t slot, cobj_surface_view* out);

int cobj_texture_set_format(cobj_texture* texture, cobj_format format);
int cobj_texture_set_size(cobj_texture* texture, uint32_t width, uint32_t height, uint32_t depth);
int cobj_texture_set_layers(cobj_texture* texture, uint32_t layers);
int cobj_texture_set_crop(cobj_texture* texture, int32_t mode, const cobj_crop* crop);
int cobj_texture_set_format_hint(cobj_texture* texture, int32_t hint);
int cobj_texture_set_levels_as_array(cobj_texture* texture, int flag);
void cobj_texture_set_swizzle(cobj_texture* texture, const int32_t* sources);
void cobj_texture_set_buffer(cobj_texture* texture, int flag);
void cobj_texture_set_lod_range(cobj_texture* texture, uint16_t lod_min, uint16_t lod_max);

int32_t cobj_texture_get_crop(cobj_texture* texture, cobj_crop* out);
int cobj_texture_levels_as_array(cobj_texture* texture);
uint32_t cobj_texture_plane_count(cobj_texture* texture);
int cobj_texture_is_plain_2d(cobj_texture* texture);
uint32_t cobj_texture_type(cobj_texture* texture);
int cobj_texture_base_extent(cobj_texture* texture, cobj_size* out, cobj_size* origin, int grow);

void cobj_texture_level_extent(cobj_texture* texture, const cobj_surface_view* view, int use_origin, cobj_size* out);
uint32_t cobj_texture_check(cobj_texture* texture);
cobj_surface_instance* cobj_texture_get_instance(cobj_texture* texture);
cobj_texture_instance* cobj_texture_instance_of(cobj_surface_instance* instance);
// 1 with the memory record of a texture instance, 0 when it is none or has
// none.
int cobj_texture_memory_record(cobj_surface_instance* instance, cobj_memory_record* out);
#define COBJ_IMAGE_DESCRIPTOR_BYTES 32u
// The storage-image descriptor of a GL image unit.
void cobj_image_descriptor_write(cobj_texture* texture, const cobj_surface_view* view, uint8_t* out, int layered,
                                 uint32_t layer);
void cobj_texture_instance_mark_header(cobj_surface_instance* instance);
void cobj_texture_set_mip_bounds(cobj_surface_instance* instance, uint32_t base, uint32_t last, uint32_t first_available,
                                 uint32_t last_available);

// A field of the texture descriptor: word, first bit, width.
struct cobj_desc_field {
    uint8_t word;
    uint8_t first;
    uint8_t width;
};
// Reads a field back (tests and dumps).
uint64_t cobj_texture_descriptor_field(const uint64_t* descriptor, const cobj_desc_field& field);

#endif
