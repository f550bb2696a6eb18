// Surfaces and their instances, buffer instances, views, the COBJ module's
// heaps, image storage objects and CPU mappings of instance memory.
#ifndef GLES_COBJ_COBJ_SURFACE_H
#define GLES_COBJ_COBJ_SURFACE_H

#include <pthread.h>
#include <stdint.h>

#include "gles/base/cmem.h"
#include "gles/base/cutils.h"
#include "gles/base/gles_status.h"
#include "gles/cobj/cobj_cpu.h"
#include "gles/cobj/cobj_format.h"

struct cctx_context;
struct cmar_event;

// Heap flags the layer adds: the heap of VRLC header planes, the flag a
// heap is reported by, and the allocation-tracking bits of every heap.
#define COBJ_HEAP_HEADER_FLAG 0x20000000ull
#define COBJ_HEAP_REPORTED_FLAG 0x10000ull
#define COBJ_HEAP_TRACKING_FLAGS 0x78000000000ull
#define COBJ_SLAB_FLAGS 0x1000000000ull
#define COBJ_VRLC_HEADER_FILL 0x60u

struct cobj_surface_instance;
struct cobj_surface;
struct cobj_image;

struct cobj_version_pair {
    int32_t version;
    uint32_t access_count;
};

struct cobj_byte_range {
    uint64_t offset;
    uint64_t length;
};

struct cobj_instance_ops {
    uint64_t (*list_memory)(cobj_surface_instance* instance, uint64_t* out, uint64_t capacity);
    int (*copy_contents)(cobj_surface_instance* source, cobj_surface_instance* destination,
                         const cobj_byte_range* range);
    void (*begin_write)(cobj_surface_instance* instance, cobj_version_pair* before, cobj_version_pair* after);
    int (*uses_flagged_heap)(cobj_surface_instance* instance);
};

struct cobj_plane {
    cmem_handle memory;
    uint64_t size;
    uint64_t offset;
    uint64_t reserved_size;
    uint64_t reserved_offset;
    int32_t row_stride;
    int64_t layer_stride;
    uint64_t origin;
    uint8_t (*fill_hook)(void);
    void (*layout_hook)(const struct cobj_surface_body* body, cobj_plane* plane);
};

struct cobj_crc_buffer {
    cmem_handle memory;
    uint64_t size;
    uint32_t row_pitch;
    uint32_t bookkeeping[4];
};

struct cobj_cz_buffer {
    cobj_surface_instance* owner;
    cctx_context* context;
    cmem_handle memory;
    void (*release)(cobj_cz_buffer* buffer);
    int32_t enabled;
    int32_t flag;
    uint8_t state;
    uint8_t needs_alloc;
};

struct cobj_storage_desc {
    uint8_t has_storage;
    int32_t first_face;
    int32_t face_count;
    int32_t base_level;
    int32_t level_count;
    int32_t first_layer;
    int32_t layer_count;
    cobj_size extent;
    uint32_t size[4];  // width, height, depth, zero
};

struct cobj_surface_instance {
    // Header common to surface, buffer and texture instances.
    void (*release)(cobj_surface_instance* instance);
    int32_t refcount;  // atomic
    cctx_context* context;
    const cobj_instance_ops* ops;
    cmem_heap* plane_heap;
    cmem_heap* header_heap;
    int32_t version;
    uint32_t access_count;  // atomic
    uint64_t listed_memory;
    uint32_t is_current;
};

struct cobj_surface_body {
    cobj_format format;
    uint32_t width;
    uint32_t height;
    uint32_t layers;
    pthread_mutex_t mutex;
    uint8_t external_planes;
    uint8_t alignment;
    cobj_plane planes[4];
    cobj_crc_buffer crc_buffer;
    uint8_t crc_valid;
    uint8_t crc_mode;
    uint8_t crc_enabled;
    uint32_t crc_config[4];
    int32_t clear_values[4];
    uint8_t clear_state;
    uint32_t usage;
    cobj_cz_buffer* cz_buffer;
    void (*external_release)(void* arg);
    void* external_arg;
    cobj_storage_desc storage;
    cobj_image* image;
    cmar_event** pending_events;
    uint8_t events_pending;
};

struct cobj_surface_instance_full {
    cobj_surface_instance header;
    cobj_surface_body body;
};

struct cobj_buffer_instance {
    cobj_surface_instance header;
    cmem_handle memory;
    uint64_t size;
    uint64_t offset;
    uint64_t reserved_size;
    uint64_t reserved_offset;
    void (*external_release)(void* arg);
    void* external_arg;
    uint8_t external;
};

typedef int (*cobj_regenerate_fn)(cobj_surface* holder, uint32_t version, cobj_surface_instance** result);

struct cobj_surface {
    void (*release)(cobj_surface* holder);
    int32_t refcount;  // atomic
    cobj_surface_instance* instance;
    cctx_context* context;
    pthread_mutex_t mutex;
    uint8_t mutex_enabled;
    uint32_t version;
    cobj_regenerate_fn regenerate;
    // Buffer holders keep their allocation alignment (log2) here instead.
    union {
        struct {
            uint8_t shared;
            uint8_t storage_backed;
        };
        uint64_t buffer_alignment;
    };
};

struct cobj_surface_view {
    cobj_surface_instance* instance;
    uint32_t origin[3];
    uint32_t extent[3];
    uint8_t flag;
};

struct cobj_write_desc {
    uint32_t kind;  // 0 GPU store, 2 replaces the contents
    uint8_t written;
    uint8_t valid;
    uint8_t cleared;
    uint8_t pad;
    int32_t clear_values[4];
};
#define COBJ_WRITE_REPLACES 2u

// The surface body of a surface instance (null for other kinds).
cobj_surface_body* cobj_surface_instance_body(cobj_surface_instance* instance);

// Memory the caller supplies: four complete plane records.
struct cobj_wrap_desc {
    uint32_t width;
    uint32_t height;
    uint32_t layers;
    const cobj_plane* planes;
    int32_t heap_kind;
    uint8_t crc_enabled;
    uint8_t contents_defined;
    void (*release)(void* arg);
    void* release_arg;
};

// What image storage lays out: levels and layers of a texture's storage.
struct cobj_storage_request {
    cobj_size extent;  // of the surface
    cobj_storage_desc storage;
};

// Memory another component imported, wrapped as a buffer.
struct cobj_import_desc {
    cmem_handle memory;
    uint64_t size;
    uint64_t words[3];
};

struct cobj_layout_request {
    uint32_t plane;
    int32_t row_stride;
    int64_t layer_stride;
    uint64_t origin;
};

// Holder operations.
cobj_surface* cobj_surface_wrap_memory(cctx_context* context, const cobj_wrap_desc* desc, cobj_format format,
                                       uint32_t usage);
cobj_surface* cobj_surface_create_for_storage(cctx_context* context, uint64_t heap_flags,
                                              const cobj_storage_request* request, cobj_format format, uint32_t usage);
int cobj_surface_import_dmabuf(cobj_surface** out, cctx_context* context, const cobj_import_desc* desc,
                               void (*release)(void* arg), void* release_arg);
void cobj_external_layout_fill(cobj_surface_instance* buffer, const cobj_layout_request* request, cobj_plane* planes);
cobj_surface* cobj_surface_create(cctx_context* context, uint64_t heap_flags, const cobj_size* size,
                                  cobj_format format, uint32_t usage);
cobj_surface* cobj_surface_wrap_instance(cctx_context* context, cobj_surface_instance* instance);
cobj_surface* cobj_buffer_create(cctx_context* context, uint64_t heap_flags, uint64_t size, uint32_t alignment_log2);
int cobj_surface_init_mutex(cobj_surface* holder);
void cobj_surface_retain(cobj_surface* holder);
void cobj_surface_release(cobj_surface* holder);
cobj_surface_instance* cobj_surface_get_instance(cobj_surface* holder);
int cobj_surface_take_instance(cobj_surface* holder, cobj_surface_instance** out);
cobj_surface_instance* cobj_surface_refresh_instance(cobj_surface* holder, cobj_surface_instance* held);
uint32_t cobj_surface_get_width(cobj_surface* holder);
uint32_t cobj_surface_get_height(cobj_surface* holder);
uint32_t cobj_surface_get_layer_count(cobj_surface* holder);
void cobj_surface_get_size(cobj_surface* holder, cobj_size* out);
cobj_format cobj_surface_get_format(cobj_surface* holder);
void cobj_surface_get_plane_layout(cobj_surface* holder, cobj_plane* out);
void cobj_surface_mark_shared(cobj_surface* holder);
int cobj_surface_is_shared(cobj_surface* holder);
uint8_t cobj_surface_get_state_byte(cobj_surface* holder);

// Instance operations.
void cobj_surface_instance_retain(cobj_surface_instance* instance);
void cobj_surface_instance_release(cobj_surface_instance* instance);
void cobj_surface_instance_get_version(cobj_surface_instance* instance, cobj_version_pair* out);
void cobj_surface_instance_begin_access(cobj_surface_instance* instance, cobj_version_pair* before,
                                        cobj_version_pair* after);
int cobj_surface_instance_equal(const cobj_version_pair* a, const cobj_version_pair* b);
void cobj_surface_instance_record_write(cobj_surface_instance* instance, const cobj_write_desc* write,
                                        cobj_version_pair* before, cobj_version_pair* after);
int cobj_surface_instance_clear_matches(cobj_surface_instance* instance, uint32_t mask, const int32_t* values);
int cobj_surface_instance_get_aux(cobj_surface_instance* instance, uint32_t element_bits, cobj_crc_buffer** out);
int cobj_surface_cz_buffer_resize(cobj_surface_instance* instance, uint64_t size, uint8_t fill);
int cobj_surface_instance_copy(cobj_surface_instance* source, cobj_surface_instance* destination);
int cobj_surface_instance_copy_data(cobj_surface_instance* source, cobj_surface_instance* destination);
int cobj_surface_instance_copy_region(cobj_surface_instance* source, cobj_surface_instance* destination,
                                      const cobj_byte_range* range);
int cobj_callback_dispatch(cobj_surface_instance* source, cobj_surface_instance* destination,
                           const cobj_byte_range* argument);
uint64_t cobj_surface_instance_list_memory(cobj_surface_instance* instance, uint64_t* out, uint64_t capacity);
int cobj_surface_instance_query(cobj_surface_instance* instance);
uint32_t cobj_surface_instance_plane_count(cobj_surface_instance* instance);
int cobj_surface_fill_planes(cobj_surface_instance* instance);
void cobj_surface_view_init(cobj_surface_view* view, cobj_surface_instance* instance);

// Plane alignment: base and row alignment shifts (log2 bytes).
void cobj_copy_plan_layout_bits(cobj_format word, uint32_t plane, uint32_t usage, uint32_t* base_shift,
                                uint32_t* row_shift);
// Lays out the planes of a surface body for its format and size.
void cobj_surface_layout_planes(cobj_surface_body* body);
// The planes a surface of the format and size gets from cobj_surface_create
// (row strides, sizes, the compressed layout's header plane and its hooks),
// without memory, and the alignment (log2 bytes) their memory needs: what
// a component that brings its own memory lays it out by.
void cobj_surface_layout_for(cobj_format format, const cobj_size* size, uint32_t usage, cobj_plane* planes,
                             uint8_t* alignment_log2);
// How far apart a plane's layers lie, in bytes.  The compressed layout's
// header plane keeps each layer's headers as far in as the layer's blocks
// lie in the payload, over 128; under the 32x4 interleave it holds the
// headers of one layer only, and the result is 0.
int64_t cobj_surface_plane_layer_stride(const cobj_surface_body* body, uint32_t plane);

// The COBJ module of a driver context.
int cobj_module_init(cctx_context* context);
void cobj_module_term(cctx_context* context);
int cobj_heap_for_flags(cmem_heap** out, cctx_context* context, uint64_t heap_flags);

// CPU mappings of instance memory.
struct cobj_memory_copy {
    cobj_surface_instance* owner;
    cmem_mapping mapping;
    uint8_t written;
};
struct cobj_memory_range {
    cmem_handle* memory;
    int64_t offset;  // -1 with length -1: the whole allocation
    int64_t length;
};
int cobj_memory_copy_create(cobj_memory_copy** out, cobj_surface_instance* instance, const cobj_memory_range* range);
// Maps the bytes of a plane that hold the box: whole tiles, from the
// first to the last row and layer the box touches (a VRLC word's plane
// whole from there).  0 or the mapping status; 3 for a plane without
// memory or an empty box.
int cobj_plane_map_box(cobj_memory_copy** out, cobj_surface_instance* instance, uint32_t plane, const cobj_box* box);
// The same for the box that covers the whole plane.
int cobj_plane_map_whole(cobj_memory_copy** out, cobj_surface_instance* instance, uint32_t plane);
void cobj_memory_copy_release(cobj_memory_copy* record);
void cobj_memory_copy_mark_written(cobj_memory_copy* record);

// A box of a plane opened for the CPU transfer engine: the image's base is
// the layout unit that holds the box's start, its origin that unit's
// position in units.  0, the mapping's status, or 67 when the row step
// does not fit; on success the caller releases *mapping.
struct cobj_plane_request {
    cobj_surface_instance* instance;
    cobj_box box;
    uint32_t plane;
};
int cobj_plane_open_cpu_image(const cobj_plane_request* request, cobj_cpu_image* out, cobj_memory_copy** mapping);

// Copies between surface views and CPU images (COBJ_CPU_* results): a
// region outside the instance gives 5, a view that cannot be mapped 9 when
// its row step is too wide and 1 otherwise, differing view extents 4.
int cobj_surface_view_copy_to_memory(const cobj_cpu_image* destination, const cobj_surface_view* source);
int cobj_surface_view_copy_from_memory(const cobj_surface_view* destination, const cobj_cpu_image* source);
int cobj_surface_view_copy(const cobj_surface_view* destination, const cobj_surface_view* source);
// A length in texels counted in the layout units of the instance's format
// (16 or 64 for the block layouts, 4 for 32 x 4 and 64 x 64 tiles).
uint32_t cobj_surface_instance_block_scale(cobj_surface_instance* instance, cobj_format format, uint32_t value);
int cobj_buffer_write(cobj_memory_copy* record, const void* source, uint64_t length);
int cobj_buffer_copy(cobj_memory_copy* source, cobj_memory_copy* destination);
void cobj_buffer_fill(cobj_memory_copy* record, uint8_t value);

// Image storage objects.
struct cobj_image_plane {
    cmem_handle memory;
    uint64_t data_total;
    uint64_t data_cursor;
    uint64_t alloc_size;
    uint64_t alloc_cursor;
};
struct cobj_image {
    void (*release)(cobj_image* image);
    int32_t refcount;  // atomic
    cctx_context* context;
    uint8_t combined;
    uint8_t alignment;
    cobj_image_plane planes[4];
};
cobj_image* cobj_image_create(cctx_context* context);
void cobj_image_retain(cobj_image* image);
void cobj_image_release(cobj_image* image);
void cobj_image_add_instance(cobj_image* image, cobj_surface_instance* instance);
int cobj_image_alloc(cctx_context* context, uint64_t heap_flags, cobj_image* image);
void cobj_image_assign(cobj_surface_instance* instance, cobj_image* image);
int cobj_image_planes_alloc(cctx_context* context, uint64_t heap_flags, cobj_image* image, const cobj_image* model);
int cobj_image_alloc_single(cctx_context* context, uint64_t heap_flags, cobj_image* image, const cobj_image* model);
void cobj_surface_instance_copy_planes(cobj_surface_instance* instance, cobj_surface_instance* model,
                                       cobj_image* image);
void cobj_image_take_payload(cobj_surface_instance* instance, cobj_surface_instance* source, cobj_image* image);
void cobj_image_release_planes(cobj_image* image);

#endif
