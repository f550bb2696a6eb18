// Buffer objects: the shared record a share group keeps per name, the
// per-context record through which a context binds and uses it, the
// buffer commands (names, bindings, storage and data, mapping, copies,
// parameter queries), the index scan-range cache of element buffers and
// the checks of pixel pack and unpack buffers.
#ifndef GLES_CSTATE_OBJECTS_GLES_BUFFER_H
#define GLES_CSTATE_OBJECTS_GLES_BUFFER_H

#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <stdint.h>

#include "gles/base/cutils.h"
#include "gles/cframe/deps/cdeps_tracker.h"
#include "gles/cstate/state/gles_names.h"

struct cobj_memory_copy;
struct cobj_surface;
struct cobj_surface_instance;
struct gles_context;
struct gles_draw_call;
struct gles_share_group;

// Flag bits of the shared record beyond the deleted bit.
enum : uint32_t {
    GLES_BUFFER_FLAG_GPU_WRITABLE = 0x40000,  // storage fit for GPU writes
    GLES_BUFFER_FLAG_IMMUTABLE = 0x80000,
    GLES_BUFFER_FLAG_LOW = 0x1,
};

// The storage flags of a store from glBufferData: read, write and
// dynamic storage.
inline constexpr uint32_t GLES_BUFFER_DATA_STORAGE_FLAGS = 0x103;
// The written size that stands for the whole store.
inline constexpr uint64_t GLES_BUFFER_WHOLE = ~0ull;

// Binding indices of the buffer targets.
enum gles_buffer_target_index : uint32_t {
    GLES_BUFFER_ARRAY = 0,
    GLES_BUFFER_ELEMENT_ARRAY = 1,
    GLES_BUFFER_PIXEL_PACK = 2,
    GLES_BUFFER_PIXEL_UNPACK = 3,
    GLES_BUFFER_COPY_READ = 4,
    GLES_BUFFER_COPY_WRITE = 5,
    GLES_BUFFER_TRANSFORM_FEEDBACK = 6,
    GLES_BUFFER_DRAW_INDIRECT = 7,
    GLES_BUFFER_DISPATCH_INDIRECT = 8,
    GLES_BUFFER_UNIFORM = 9,
    GLES_BUFFER_ATOMIC_COUNTER = 10,
    GLES_BUFFER_SHADER_STORAGE = 11,
    GLES_BUFFER_TEXTURE = 12,
    GLES_BUFFER_TARGETS = 13,
};

struct gles_buffer {
    gles_object_header header;
    gles_share_group* share_group;
    cobj_surface* storage;  // null without a data store
    uint32_t size;
    GLenum usage;
    uint32_t map_access;
    uint32_t map_length;
    uint64_t map_offset;
    cobj_surface_instance* mapped_instance;  // one reference while mapped
    cobj_memory_copy* mapping;
    uint64_t written_offset;
    uint64_t written_size;
    uint32_t version_before_write;
    uint32_t storage_flags;
};

// One cached scan of an element buffer's indices.
struct gles_scan_range {
    cutils_list_node link;
    uint32_t hash;  // 0: free
    uint32_t type;
    uint32_t offset;
    uint32_t length;
    uint32_t mode;
    uint32_t min_index;
    uint32_t max_index;
};
struct gles_scan_key {
    uint32_t offset;
    uint32_t length;
    uint32_t mode;
    uint32_t type;
};
inline constexpr uint32_t GLES_SCAN_RANGES_FIRST = 2;
inline constexpr uint32_t GLES_SCAN_RANGES_MAX = 1024;

struct gles_context_buffer {
    gles_context_object base;
    cobj_surface_instance* instance;  // one reference; null without storage
    cdeps_tracker tracker;
    uint32_t flags;
    GLenum usage;
    cutils_uintmap scan_map;
    cutils_list scan_lru;
    gles_scan_range* scan_entries;
    uint32_t scan_capacity;
    uint8_t uniform_binding_count;
    uint8_t mapped;
    uint32_t size;
    uint32_t storage_flags;
};

// What a context keeps of buffers: the generic bindings (the element
// buffer's is kept here until vertex array objects hold it) and the name
// cache.
struct gles_buffer_context_state {
    gles_context_buffer* bindings[GLES_BUFFER_TARGETS];
    gles_name_cache cache;
    // The merged draws' indirect commands: a buffer of the context's own
    // that no name of the share group reaches.
    gles_context_buffer* draw_commands;
};

// Command bodies.
void gles_gen_buffers(gles_context* context, GLsizei n, GLuint* buffers);
void gles_delete_buffers(gles_context* context, GLsizei n, const GLuint* buffers);
GLboolean gles_is_buffer(gles_context* context, GLuint buffer);
void gles_bind_buffer(gles_context* context, GLenum target, GLuint buffer);
void gles_bind_buffer_base(gles_context* context, GLenum target, GLuint index, GLuint buffer);
void gles_bind_buffer_range(gles_context* context, GLenum target, GLuint index, GLuint buffer, GLintptr offset,
                            GLsizeiptr size);
void gles_get_buffer_parameteriv(gles_context* context, GLenum target, GLenum pname, GLint* params);
void gles_get_buffer_parameteri64v(gles_context* context, GLenum target, GLenum pname, GLint64* params);
void gles_buffer_data(gles_context* context, GLenum target, GLsizeiptr size, const void* data, GLenum usage);
void gles_buffer_storage(gles_context* context, GLenum target, GLsizeiptr size, const void* data, GLbitfield flags);
// glBufferStorageExternalEXT: the client buffer's memory becomes the store.
void gles_buffer_storage_external(gles_context* context, GLenum target, GLintptr offset, GLsizeiptr size,
                                  GLeglClientBufferEXT client_buffer, GLbitfield flags);
void gles_buffer_sub_data(gles_context* context, GLenum target, GLintptr offset, GLsizeiptr size, const void* data);
void* gles_map_buffer(gles_context* context, GLenum target, GLenum access);
void* gles_map_buffer_range(gles_context* context, GLenum target, GLintptr offset, GLsizeiptr length,
                            GLbitfield access);
void gles_flush_mapped_buffer_range(gles_context* context, GLenum target, GLintptr offset, GLsizeiptr length);
GLboolean gles_unmap_buffer(gles_context* context, GLenum target);
void gles_get_buffer_pointerv(gles_context* context, GLenum target, GLenum pname, void** params);
// The indexed binding of a target (after its checks): looks the name up,
// sets the generic binding and the indexed one.
void gles_indexed_binding_set(gles_context* context, GLenum target, GLuint index, GLuint name, uint64_t offset,
                              uint64_t size, int whole);
void gles_copy_buffer_sub_data(gles_context* context, GLenum read_target, GLenum write_target, GLintptr read_offset,
                               GLintptr write_offset, GLsizeiptr size);

// Operations for the other object kinds and the draw path.
// The binding index of a target for the context's API; false for a
// target it does not accept.
bool gles_buffer_target_to_index(const gles_context* context, GLenum target, uint32_t* index);
gles_context_buffer* gles_get_bound_buffer(gles_context* context, uint32_t index);
gles_context_buffer* gles_get_bound_buffer_checked(gles_context* context, GLenum target);
gles_context_buffer* gles_buffer_lookup(gles_context* context, GLuint name, int create, int require_generated);
gles_context_buffer* gles_buffer_get_context_record(gles_context* context, gles_buffer* buffer);
// The context's own buffer for merged draw commands, made on first use
// (the context keeps its reference until it ends); null after
// GL_OUT_OF_MEMORY.
gles_context_buffer* gles_buffer_draw_commands(gles_context* context);
gles_buffer* gles_buffer_of(const gles_context_buffer* record);
uint32_t gles_buffer_get_name(const gles_buffer* buffer);
uint32_t gles_context_buffer_name(const gles_context_buffer* record);
// The GPU address of the record's instance, 0 without storage.
uint64_t gles_context_buffer_address(const gles_context_buffer* record);
void gles_context_buffer_retain(gles_context_buffer* record);
void gles_context_buffer_release(gles_context_buffer* record);
void gles_buffer_sync(gles_context_buffer* record);
void gles_buffer_sync_if_stale(gles_context_buffer* record);
void gles_buffer_bump_version(gles_buffer* buffer);

// Storage (called with the shared record's mutex held where noted).
// The GPU memory flags of a new store.
uint64_t gles_buffer_memory_flags(GLenum target, uint64_t allocation, int immutable, uint32_t storage_flags,
                                  uint32_t profile_flags);
// The memory flags a client buffer is imported with: those of the target,
// adjusted for persistent and coherent storage.
uint64_t gles_buffer_external_memory_flags(GLenum target, uint32_t storage_flags);
int gles_buffer_acquire_storage(cdeps_tracker* tracker, cobj_surface* surface, int whole, const uint64_t* range,
                                cobj_surface_instance** out);
int gles_buffer_move_to_new_memory(gles_context_buffer* record);
int gles_buffer_reacquire_storage(gles_context_buffer* record);
// A buffer a draw reads (write 0) or writes (1): its storage instance and
// tracker join the draw's read or write list with the access kind.  1, or
// 0 after GL_INVALID_OPERATION on the record's context for a buffer
// mapped without persistent storage; without storage nothing is added.
int gles_buffer_use_in_draw(gles_context_buffer* record, gles_draw_call* call, uint32_t kind, uint32_t write);
// A buffer the draw's shaders may write: its storage first moves into
// memory the GPU may write, then it joins the write list.  1 or 0.
int gles_buffer_use_for_gpu_write(gles_draw_call* call, gles_context_buffer* record, uint32_t kind);
void* gles_buffer_map(gles_context_buffer* record, uint32_t access, uint64_t offset, uint64_t length);
int gles_buffer_unmap(gles_context_buffer* record);

// A CPU mapping of [offset, offset + length) of a buffer instance: 0 or
// the mapping's status.
int gles_buffer_instance_map(cobj_surface_instance* instance, uint64_t offset, uint64_t length,
                             cobj_memory_copy** out);
// Whether [offset, offset + size) lies inside a store of `total` bytes.
inline bool gles_buffer_range_inside(uint64_t offset, uint64_t size, uint64_t total)
{
    return offset <= total && size <= total - offset;
}

// Labels.
void gles_buffer_set_label(gles_context* context, GLuint name, char* label, gles_label_store_fn store);
void gles_buffer_get_label(gles_context* context, GLuint name, GLsizei buf_size, GLsizei* length, GLchar* buf,
                           gles_label_copy_fn copy);

// Index scan-range cache of element buffers.
int gles_buffer_scan_ranges_create(gles_context* context, gles_context_buffer* record);
int gles_buffer_scan_ranges_grow(gles_context* context, gles_context_buffer* record, uint32_t capacity);
gles_scan_range* gles_buffer_scan_range_get(gles_context* context, gles_context_buffer* record,
                                            const gles_scan_key* key, int* fresh_out);
void gles_buffer_scan_range_drop(gles_context_buffer* record, gles_scan_range* entry);
void gles_buffer_scan_ranges_clear(gles_context_buffer* record);
void gles_buffer_scan_ranges_invalidate(gles_context_buffer* record, uint64_t offset, uint64_t size);
void gles_buffer_scan_ranges_free(gles_context_buffer* record);
uint32_t gles_scan_key_hash(const gles_scan_key* key);
int gles_buffer_get_storage_for_read(gles_context* context, gles_context_buffer* record,
                                     cobj_surface_instance** out);

// Pixel pack and unpack buffer checks: 1, or 0 after recording the error.
int gles_pixel_buffer_check_range(gles_context* context, gles_context_buffer* record, uint64_t length,
                                  uint64_t offset, int output);
int gles_pixel_buffer_check_alignment(gles_context* context, uint64_t offset, uint32_t type_size, int exempt,
                                      int output);

// Module rows.
int gles_buffer_module_init(gles_context* context);
void gles_buffer_module_term(gles_context* context);
int gles_buffer_share_init(gles_context* context, gles_share_group* group);
void gles_buffer_share_term(gles_share_group* group);

#endif
