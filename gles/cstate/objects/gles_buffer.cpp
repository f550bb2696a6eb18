// Buffer objects: names, the shared and per-context records, generic and
// indexed bindings, parameter queries, labels and the module rows.
#include "gles/base/gles_status.h"
#include "gles/cstate/objects/gles_buffer.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_convert.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/state/gles_state.h"
#include "gles/cstate/state/gles_context_records.h"

namespace {

// Implements GL buffer names, bindings and queries over two layers: a gles_buffer shared by the
// share group, and a gles_context_buffer per context that holds a snapshot of it.
// gles_buffer_lookup turns a name into the context's record, creating what is absent if asked, and
// hands out a reference that the caller must store or release. A changed buffer gets a new
// version; a record with a different version is refilled by gles_buffer_sync, which passes the
// change on to scan ranges, indexed bindings and vertex arrays. The table mutex guards names and
// record creation, and header.mutex guards the shared fields during a refill.
struct TargetRow {
    GLenum target;
    uint32_t index;
    bool es2_only;
};
// Maps a GL target to its slot in the context's bindings. Rows marked true are refused on ES1
// contexts, which leaves those only the array and element array targets.
constexpr TargetRow kTargets[] = {
    {GL_ARRAY_BUFFER, GLES_BUFFER_ARRAY, false},
    {GL_ELEMENT_ARRAY_BUFFER, GLES_BUFFER_ELEMENT_ARRAY, false},
    {GL_PIXEL_PACK_BUFFER, GLES_BUFFER_PIXEL_PACK, true},
    {GL_PIXEL_UNPACK_BUFFER, GLES_BUFFER_PIXEL_UNPACK, true},
    {GL_COPY_READ_BUFFER, GLES_BUFFER_COPY_READ, true},
    {GL_COPY_WRITE_BUFFER, GLES_BUFFER_COPY_WRITE, true},
    {GL_TRANSFORM_FEEDBACK_BUFFER, GLES_BUFFER_TRANSFORM_FEEDBACK, true},
    {GL_DRAW_INDIRECT_BUFFER, GLES_BUFFER_DRAW_INDIRECT, true},
    {GL_DISPATCH_INDIRECT_BUFFER, GLES_BUFFER_DISPATCH_INDIRECT, true},
    {GL_UNIFORM_BUFFER, GLES_BUFFER_UNIFORM, true},
    {GL_ATOMIC_COUNTER_BUFFER, GLES_BUFFER_ATOMIC_COUNTER, true},
    {GL_SHADER_STORAGE_BUFFER, GLES_BUFFER_SHADER_STORAGE, true},
    {GL_TEXTURE_BUFFER, GLES_BUFFER_TEXTURE, true},
};

// Limits of one indexed target: the number of binding points, the alignment that a range offset
// must have, and the message for an index that is too high.
struct IndexedRow {
    GLenum target;
    uint32_t bindings;
    uint32_t alignment;
    gles_message_id index_error;
};
// With 4 transform feedback bindings, index 3 is the last one accepted. A uniform offset of 32
// passes the alignment of 16, while 24 leaves a remainder of 8 and is refused.
constexpr IndexedRow kIndexed[] = {
    {GL_UNIFORM_BUFFER, GLES_UNIFORM_BINDINGS, 16, GLES_MESSAGE_INVALID_BINDING_POINT},
    {GL_ATOMIC_COUNTER_BUFFER, GLES_ATOMIC_BINDINGS, 4, GLES_MESSAGE_INVALID_BINDING_POINT},
    {GL_SHADER_STORAGE_BUFFER, GLES_STORAGE_BINDINGS, 256, GLES_MESSAGE_INVALID_BINDING_POINT},
    {GL_TRANSFORM_FEEDBACK_BUFFER, 4, 4, GLES_MESSAGE_XFB_INDEX_SEPARATE_ATTRIBS},
};

// Applies to the size of a transform feedback range; the alignment in kIndexed applies to its
// offset.
constexpr uint32_t kXfbSizeAlignment = 4;

gles_buffer_context_state& B(gles_context* context)
{
    return context->buffers;
}

gles_name_table* Table(gles_context* context)
{
    return &context->share_group->objects[GLES_SHARE_BUFFERS].names;
}

// The cast relies on the header being the first member of gles_buffer, which the static_assert in
// gles_delete_buffers enforces.
gles_buffer* Shared(const gles_context_buffer* record)
{
    return reinterpret_cast<gles_buffer*>(record->base.object);
}

// True for any api_version other than GLES_API_ES1, so it does not single out version 2.
bool Es2(const gles_context* context)
{
    return context->api_version != GLES_API_ES1;
}

// Destroy callback of a context record, registered in ContextCreate. The record is unlinked first,
// so that it can no longer be reached through the shared object while its instance, tracker and
// scan ranges are given up.
void ContextDestroy(gles_context_object* base)
{
    auto* record = reinterpret_cast<gles_context_buffer*>(base);
    gles_context* context = base->context;
    gles_context_object_unlink(base, &Table(context)->mutex);
    if (record->instance != nullptr) {
        cobj_surface_instance_release(record->instance);
    }
    cdeps_tracker_term(&record->tracker);
    gles_buffer_scan_ranges_free(record);
    free(record);
}

// Callback that makes a context's record when the shared object has none for it yet. The record
// starts zeroed, so the gles_buffer_sync at the end finds no earlier instance and no scan entries
// to deal with. On failure the error is already recorded here.
gles_context_object* ContextCreate(gles_context* context, gles_object_header* object)
{
    auto* record = static_cast<gles_context_buffer*>(calloc(1, sizeof(gles_context_buffer)));
    if (record == nullptr) {
        gles_set_internal_error(context, GLES_STATUS_NO_MEMORY);
        return nullptr;
    }
    cdeps_tracker_init(&record->tracker, context->driver_context);
    gles_context_object_init(&record->base, context, object, ContextDestroy);
    // Runs last because the sync reads the context and the shared object through the base that was
    // just initialised.
    gles_buffer_sync(record);
    return &record->base;
}

// Destroy callback of the shared buffer. A buffer can end while still mapped, so the mapping and
// its instance go first and the storage they belong to is released after them.
void BufferDestroy(gles_object_header* object)
{
    auto* buffer = reinterpret_cast<gles_buffer*>(object);
    if (buffer->mapped_instance != nullptr) {
        cobj_memory_copy_release(buffer->mapping);
        cobj_surface_instance_release(buffer->mapped_instance);
    }
    free(buffer->header.label);
    pthread_mutex_destroy(&buffer->header.mutex);
    cobj_surface_release(buffer->storage);
    free(buffer);
}

// Makes a shared buffer without storage: calloc leaves the size at 0 and the storage and mapping
// null. The caller owns the first reference and enters the buffer in the name table itself if it
// has a name.
gles_buffer* BufferCreate(gles_context* context, uint32_t name)
{
    auto* buffer = static_cast<gles_buffer*>(calloc(1, sizeof(gles_buffer)));
    if (buffer == nullptr) {
        return nullptr;
    }
    // This returns 0 on failure. The header is not usable then, so the memory is freed directly
    // and not through gles_object_release.
    if (gles_object_header_init(&buffer->header, name, BufferDestroy) == 0) {
        free(buffer);
        return nullptr;
    }
    buffer->share_group = context->share_group;
    // Versions come from one counter for the share group, not one per buffer. It starts at 1, so
    // the first buffer made gets version 2.
    buffer->header.version = __atomic_add_fetch(&context->share_group->buffer_stamp, 1, __ATOMIC_ACQ_REL);
    buffer->usage = GL_STATIC_DRAW;
    buffer->storage_flags = GLES_BUFFER_DATA_STORAGE_FLAGS;
    return buffer;
}

// The context's record of a named object, entered in the name cache;
// called with the table mutex held.
gles_context_buffer* RecordOf(gles_context* context, gles_buffer* buffer)
{
    gles_context_object* record = gles_object_get_context_record(&buffer->header, context, ContextCreate);
    if (record == nullptr) {
        return nullptr;
    }
    gles_name_cache_store(&B(context).cache, record);
    return reinterpret_cast<gles_context_buffer*>(record);
}

// Removes a buffer from the bindings of the record's own context; other contexts that share the
// buffer keep theirs. The record is still used after the slots are released, so the caller must
// hold a reference beyond those of the slots.
void Unbind(gles_context_object* base)
{
    auto* record = reinterpret_cast<gles_context_buffer*>(base);
    gles_context* context = base->context;
    // One buffer can sit in several slots, and each slot owns a reference. Bound as both
    // GL_ARRAY_BUFFER and GL_COPY_READ_BUFFER, it is released twice here. The slot is cleared
    // first so that it does not point at a record being released.
    for (gles_context_buffer*& slot : B(context).bindings) {
        if (slot == record) {
            slot = nullptr;
            gles_context_buffer_release(record);
        }
    }
    // The element array binding lives in the vertex array, not in the slots above, so it needs its
    // own step.
    if (gles_vao_element_buffer(context) == record) {
        gles_vao_set_element_buffer(context, nullptr);
    }
    if (Es2(context)) {
        gles_context_unbind_buffer(context, GLES_TARGET_UNIFORM, record);
        gles_context_unbind_buffer(context, GLES_TARGET_ATOMIC_COUNTER, record);
        gles_context_unbind_buffer(context, GLES_TARGET_SHADER_STORAGE, record);
        gles_context_unbind_buffer(context, GLES_TARGET_TRANSFORM_FEEDBACK, record);
    }
    gles_vao_unbind_buffer(context, record);
}

void DetachContext(void* object, void* context)
{
    gles_object_detach_context(static_cast<gles_object_header*>(object), static_cast<gles_context*>(context));
}

void ReleaseObject(void* object, void*)
{
    gles_object_release(static_cast<gles_object_header*>(object));
}

const IndexedRow* IndexedOf(GLenum target)
{
    for (const IndexedRow& row : kIndexed) {
        if (row.target == target) {
            return &row;
        }
    }
    return nullptr;
}

// The row of an indexed binding point, or null after recording the error.
const IndexedRow* IndexedBinding(gles_context* context, GLenum target, GLuint index)
{
    // On ES1 the row is null whatever the target, so indexed binding there ends in the same error
    // as an unknown target.
    const IndexedRow* row = Es2(context) ? IndexedOf(target) : nullptr;
    if (row == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
        return nullptr;
    }
    if (index >= row->bindings) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, row->index_error);
        return nullptr;
    }
    return row;
}

// The 64-bit value of a parameter; false after recording the error.
bool Parameter(gles_context* context, gles_context_buffer* record, GLenum pname, int64_t* out)
{
    gles_buffer* buffer = Shared(record);
    switch (pname) {
    case GL_BUFFER_ACCESS_FLAGS:
    case GL_BUFFER_MAP_LENGTH:
    case GL_BUFFER_MAP_OFFSET:
        if (!Es2(context)) {
            break;
        }
        // The mapping state is read from the shared buffer, which other contexts can change, hence
        // the lock. The cases that read from the record need none, as they report what the last
        // sync stored.
        pthread_mutex_lock(&buffer->header.mutex);
        *out = pname == GL_BUFFER_ACCESS_FLAGS ? buffer->map_access
               : pname == GL_BUFFER_MAP_LENGTH ? buffer->map_length
                                               : static_cast<int64_t>(buffer->map_offset);
        pthread_mutex_unlock(&buffer->header.mutex);
        return true;
    case GL_BUFFER_IMMUTABLE_STORAGE_EXT:
        *out = (record->flags & GLES_BUFFER_FLAG_IMMUTABLE) != 0 ? 1 : 0;
        return true;
    case GL_BUFFER_STORAGE_FLAGS_EXT:
        *out = record->storage_flags;
        return true;
    case GL_BUFFER_SIZE:
        *out = record->instance != nullptr ? record->size : 0;
        return true;
    case GL_BUFFER_USAGE:
        *out = record->usage;
        return true;
    case GL_BUFFER_ACCESS_OES:
        *out = GL_WRITE_ONLY_OES;
        return true;
    case GL_BUFFER_MAPPED:
        pthread_mutex_lock(&buffer->header.mutex);
        *out = buffer->mapped_instance != nullptr ? 1 : 0;
        pthread_mutex_unlock(&buffer->header.mutex);
        return true;
    default:
        break;
    }
    // Reached by an unknown pname and also by the three mapping queries above on ES1, which break
    // out of the switch.
    gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
    return false;
}

// Shared front end of both parameter queries. Errors are tested in a fixed order: target, bound
// buffer, output pointer, then pname. On false the error is recorded and the caller leaves params
// unwritten.
bool ReadParameter(gles_context* context, GLenum target, GLenum pname, const void* params, int64_t* out)
{
    gles_context_buffer* record = gles_get_bound_buffer_checked(context, target);
    if (record == nullptr) {
        return false;
    }
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return false;
    }
    return Parameter(context, record, pname, out);
}

}  // namespace

bool gles_buffer_target_to_index(const gles_context* context, GLenum target, uint32_t* index)
{
    for (const TargetRow& row : kTargets) {
        if (row.target == target) {
            // A known target that the context's version lacks gives the same result as an unknown
            // one, and index stays unwritten.
            if (row.es2_only && !Es2(context)) {
                return false;
            }
            *index = row.index;
            return true;
        }
    }
    return false;
}

// Returns the record without adding a reference, so a caller that keeps it beyond the binding must
// retain it.
gles_context_buffer* gles_get_bound_buffer(gles_context* context, uint32_t index)
{
    if (index >= GLES_BUFFER_TARGETS || (index == GLES_BUFFER_TRANSFORM_FEEDBACK && !Es2(context))) {
        return nullptr;
    }
    if (index == GLES_BUFFER_ELEMENT_ARRAY) {
        return gles_vao_element_buffer(context);
    }
    return B(context).bindings[index];
}

gles_context_buffer* gles_get_bound_buffer_checked(gles_context* context, GLenum target)
{
    uint32_t index = 0;
    if (!gles_buffer_target_to_index(context, target, &index)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
        return nullptr;
    }
    gles_context_buffer* record = gles_get_bound_buffer(context, index);
    if (record == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_BUFFER_ZERO_BOUND);
    }
    return record;
}

// Finds or makes the context's record of a name. The cache is tried before the table mutex is
// taken; past that, lookup, creation and insertion happen under one hold of the mutex, so two
// contexts cannot both create the same name. A null result with create 0 or name 0 records no
// error, while the other failures do.
gles_context_buffer* gles_buffer_lookup(gles_context* context, GLuint name, int create, int require_generated)
{
    gles_context_object* cached = gles_name_cache_lookup(&B(context).cache, Table(context), name);
    if (cached != nullptr) {
        return reinterpret_cast<gles_context_buffer*>(cached);
    }
    gles_name_table* table = Table(context);
    pthread_mutex_lock(&table->mutex);
    auto* buffer = static_cast<gles_buffer*>(gles_name_table_object(table, name));
    if (buffer == nullptr) {
        if (create == 0 || name == 0) {
            pthread_mutex_unlock(&table->mutex);
            return nullptr;
        }
        // Only callers that ask for it insist on a name from gles_gen_buffers. The bind calls in
        // this file pass 0, so binding an unused name creates the buffer.
        if (require_generated != 0 && gles_name_table_lookup(table, name) == 0) {
            pthread_mutex_unlock(&table->mutex);
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_OBJECT_NOT_GENERATED);
            return nullptr;
        }
        buffer = BufferCreate(context, name);
        // The insertion returns 0 on failure. The buffer then has no place in the table, so the
        // reference from BufferCreate is dropped before the error is reported.
        if (buffer == nullptr || gles_name_table_insert_cached(&B(context).cache, table, &buffer->header) == 0) {
            if (buffer != nullptr) {
                gles_object_release(&buffer->header);
            }
            pthread_mutex_unlock(&table->mutex);
            gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
            return nullptr;
        }
    }
    gles_context_buffer* record = RecordOf(context, buffer);
    pthread_mutex_unlock(&table->mutex);
    return record;
}

// Starts from the object rather than a name and, unlike gles_buffer_lookup, does not enter the
// record in the name cache.
gles_context_buffer* gles_buffer_get_context_record(gles_context* context, gles_buffer* buffer)
{
    gles_name_table* table = Table(context);
    pthread_mutex_lock(&table->mutex);
    gles_context_object* record = gles_object_get_context_record(&buffer->header, context, ContextCreate);
    pthread_mutex_unlock(&table->mutex);
    return reinterpret_cast<gles_context_buffer*>(record);
}

// Makes the context's unnamed draw command buffer on first use and returns the same record
// afterwards. The context keeps the reference until gles_buffer_module_term, so callers must not
// release it.
gles_context_buffer* gles_buffer_draw_commands(gles_context* context)
{
    if (B(context).draw_commands != nullptr) {
        return B(context).draw_commands;
    }
    gles_buffer* buffer = BufferCreate(context, 0);
    if (buffer == nullptr) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
        return nullptr;
    }
    // Marked deleted from the start: no name holds it, so the context's
    // record is its only owner and releasing the record ends it.
    buffer->header.flags |= GLES_OBJECT_DELETED;
    gles_name_table* table = Table(context);
    pthread_mutex_lock(&table->mutex);
    gles_context_object* record = gles_object_get_context_record(&buffer->header, context, ContextCreate);
    pthread_mutex_unlock(&table->mutex);
    // Drops the creation reference whether or not a record was made. If none was, nothing else
    // holds the buffer.
    gles_object_release(&buffer->header);
    if (record == nullptr) {
        return nullptr;
    }
    B(context).draw_commands = reinterpret_cast<gles_context_buffer*>(record);
    return B(context).draw_commands;
}

gles_buffer* gles_buffer_of(const gles_context_buffer* record)
{
    return Shared(record);
}

uint32_t gles_buffer_get_name(const gles_buffer* buffer)
{
    return buffer->header.name;
}

uint32_t gles_context_buffer_name(const gles_context_buffer* record)
{
    return record != nullptr && record->base.object != nullptr ? record->base.object->name : 0;
}

// GPU address of the first byte: the address of the memory block plus the instance's offset in it,
// so a block at 0x1000 with offset 0x40 gives 0x1040. Returns 0 when there is no record or no
// instance.
uint64_t gles_context_buffer_address(const gles_context_buffer* record)
{
    if (record == nullptr || record->instance == nullptr) {
        return 0;
    }
    const auto* instance = reinterpret_cast<const cobj_buffer_instance*>(record->instance);
    return instance->memory.address + instance->offset;
}

void gles_context_buffer_retain(gles_context_buffer* record)
{
    gles_context_object_retain(&record->base);
}

void gles_context_buffer_release(gles_context_buffer* record)
{
    gles_context_object_release(&record->base);
}

// Marks the buffer as changed. Records compare their version with this one, so their next stale
// check refills them. The counter is shared by the group and can be raised from several threads,
// hence the atomic add.
void gles_buffer_bump_version(gles_buffer* buffer)
{
    buffer->header.version = __atomic_add_fetch(&buffer->share_group->buffer_stamp, 1, __ATOMIC_ACQ_REL);
}

// Copies the shared buffer's state into the record. It takes no lock itself;
// gles_buffer_sync_if_stale calls it with header.mutex held. The order matters: the new size and
// instance must be in place before the bindings are refreshed, and the old version must last until
// the scan range test has used it.
void gles_buffer_sync(gles_context_buffer* record)
{
    gles_buffer* buffer = Shared(record);
    record->size = buffer->size;
    cobj_surface_instance* previous = record->instance;
    // The new instance is taken before the previous one is released, so if both are the same, its
    // reference count does not reach zero in between.
    record->instance = buffer->storage != nullptr ? cobj_surface_get_instance(buffer->storage) : nullptr;
    if (previous != nullptr) {
        cobj_surface_instance_release(previous);
    }
    if (record->scan_entries != nullptr) {
        // A write of 32 bytes at offset 16 of a 100-byte buffer is partial; one of 100 bytes at
        // offset 0 is not.
        const bool partial = buffer->written_offset != 0 || buffer->written_size < buffer->size;
        // Only the written range is dropped if the record was current just before the last write.
        // If it missed an earlier change, that single range does not cover what differs, so the
        // whole set is cleared.
        if (record->instance != nullptr && record->base.version == buffer->version_before_write && partial) {
            gles_buffer_scan_ranges_invalidate(record, buffer->written_offset, buffer->written_size);
        } else {
            gles_buffer_scan_ranges_clear(record);
        }
    }
    gles_context* context = record->base.context;
    if (Es2(context) && record->uniform_binding_count != 0) {
        gles_context_refresh_buffer_bindings(context, record);
    }
    if (Es2(context) && context->xfb.ready != 0) {
        gles_transform_feedback_refresh_buffer_size(context, record);
    }
    record->mapped = buffer->mapped_instance != nullptr ? 1 : 0;
    record->usage = buffer->usage;
    // From here on the record counts as current. Setting this before the scan range test would
    // hide which version the record had last seen.
    record->base.version = buffer->header.version;
    gles_vao_buffer_changed(context, record);
    record->flags = buffer->header.flags;
    record->storage_flags = buffer->storage_flags;
}

void gles_buffer_sync_if_stale(gles_context_buffer* record)
{
    gles_buffer* buffer = Shared(record);
    // The version is compared under the lock, so it belongs to the same state that the sync
    // copies. gles_bind_buffer also compares it without the lock, but only to decide whether to
    // call this.
    pthread_mutex_lock(&buffer->header.mutex);
    if (record->base.version != buffer->header.version) {
        gles_buffer_sync(record);
    }
    pthread_mutex_unlock(&buffer->header.mutex);
}

// Reserves names only. The object behind a name is made by gles_buffer_lookup on first bind, so
// gles_is_buffer reports GL_FALSE until then.
void gles_gen_buffers(gles_context* context, GLsizei n, GLuint* buffers)
{
    if (!gles_name_array_given(context, n, buffers, GLES_MESSAGE_OUTPUT_NULL)) {
        return;
    }
    gles_name_table* table = Table(context);
    pthread_mutex_lock(&table->mutex);
    const int made = gles_name_table_gen(table, static_cast<uint32_t>(n), buffers);
    pthread_mutex_unlock(&table->mutex);
    if (made == 0) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
    }
}

void gles_delete_buffers(gles_context* context, GLsizei n, const GLuint* buffers)
{
    static_assert(offsetof(gles_buffer, header) == 0, "the name table holds the object by its header");
    if (gles_name_array_given(context, n, buffers, GLES_MESSAGE_INPUT_NULL)) {
        gles_shared_names_delete(context, Table(context), &B(context).cache, n, buffers, Unbind);
    }
}

GLboolean gles_is_buffer(gles_context* context, GLuint buffer)
{
    return gles_name_table_has_object(Table(context), buffer) != 0 ? GL_TRUE : GL_FALSE;
}

// Binds a name to a generic target. The reference from the lookup passes to the slot or to the
// vertex array, so no release follows on success. If the lookup or the scan range setup fails, the
// old binding stays.
void gles_bind_buffer(gles_context* context, GLenum target, GLuint name)
{
    uint32_t index = 0;
    if (!gles_buffer_target_to_index(context, target, &index)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
        return;
    }
    // The element buffer binding belongs to the bound vertex array.
    gles_context_buffer* element = gles_vao_element_buffer(context);
    // For the element array, slot refers to the local variable, so assigning to it would not
    // change the vertex array. That target must leave through gles_vao_set_element_buffer below.
    gles_context_buffer*& slot = index == GLES_BUFFER_ELEMENT_ARRAY ? element : B(context).bindings[index];
    if (name == 0 && slot == nullptr) {
        return;
    }
    gles_context_buffer* record = nullptr;
    if (name != 0) {
        // Binding the same name again needs no lookup and no new reference, only a sync if the
        // record is stale. A deleted buffer is excluded because its name may by now stand for a
        // different object.
        if (slot != nullptr && gles_context_buffer_name(slot) == name &&
            (Shared(slot)->header.flags & GLES_OBJECT_DELETED) == 0) {
            if (slot->base.version != Shared(slot)->header.version) {
                gles_draw_flush_deferred_cb(context);
                gles_buffer_sync_if_stale(slot);
            }
            return;
        }
        record = gles_buffer_lookup(context, name, 1, 0);
        if (record == nullptr) {
            return;
        }
        gles_draw_flush_deferred_cb(context);
        gles_buffer_sync_if_stale(record);
        // Scan ranges are made the first time a buffer is bound as element array and then kept
        // with the record. On failure, the lookup's reference is given back before returning.
        if (index == GLES_BUFFER_ELEMENT_ARRAY && record->scan_entries == nullptr &&
            gles_buffer_scan_ranges_create(context, record) == 0) {
            gles_context_buffer_release(record);
            return;
        }
    } else {
        gles_draw_flush_deferred_cb(context);
    }
    if (index == GLES_BUFFER_ELEMENT_ARRAY) {
        gles_vao_set_element_buffer(context, record);
        return;
    }
    // Releases the reference the slot held. If the old record is the same one, the reference from
    // the lookup keeps it alive.
    if (slot != nullptr) {
        gles_context_buffer_release(slot);
    }
    slot = record;
}

void gles_bind_buffer_range(gles_context* context, GLenum target, GLuint index, GLuint name, GLintptr offset,
                            GLsizeiptr size)
{
    // With name 0 the call unbinds, so the size and sign of the range are not looked at.
    if (name != 0 && size < 1) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_BUFFER_RANGE);
        return;
    }
    if (name != 0 && offset < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_BUFFER_OFFSET_ALIGNMENT);
        return;
    }
    const IndexedRow* row = IndexedBinding(context, target, index);
    if (row == nullptr) {
        return;
    }
    const auto off = static_cast<uint64_t>(offset);
    if (target == GL_TRANSFORM_FEEDBACK_BUFFER) {
        // Unlike the other targets, transform feedback has its offset alignment checked even for
        // name 0.
        if (off % row->alignment != 0) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_BUFFER_OFFSET_ALIGNMENT);
            return;
        }
        // A size of 6 leaves a remainder of 2 and is refused, while 8 passes.
        if (name != 0 && static_cast<uint64_t>(size) % kXfbSizeAlignment != 0) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_BUFFER_SIZE_ALIGNMENT);
            return;
        }
        if (gles_transform_feedback_is_active(context) != 0) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_XFB_BIND_BUFFER_ACTIVE);
            return;
        }
    } else if (name != 0 && off % row->alignment != 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_BUFFER_OFFSET_ALIGNMENT);
        return;
    }
    gles_indexed_binding_set(context, target, index, name, off, static_cast<uint64_t>(size), 0);
}

void gles_bind_buffer_base(gles_context* context, GLenum target, GLuint index, GLuint name)
{
    const IndexedRow* row = IndexedBinding(context, target, index);
    if (row == nullptr) {
        return;
    }
    if (target == GL_TRANSFORM_FEEDBACK_BUFFER && gles_transform_feedback_is_active(context) != 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_XFB_BIND_BUFFER_ACTIVE);
        return;
    }
    // Offset and size are 0 here and carry no range; the final 1 marks the binding as covering the
    // whole buffer.
    gles_indexed_binding_set(context, target, index, name, 0, 0, 1);
}

// Sets both the generic binding of the target and the indexed one. Two references are in play: the
// one from the lookup, which keeps the record alive until the end of the call, and a second one
// that the generic slot owns.
void gles_indexed_binding_set(gles_context* context, GLenum target, GLuint index, GLuint name, uint64_t offset,
                              uint64_t size, int whole)
{
    gles_context_buffer* record = nullptr;
    if (name != 0) {
        record = gles_buffer_lookup(context, name, 1, 0);
        if (record == nullptr) {
            return;
        }
        gles_buffer_sync_if_stale(record);
    }
    uint32_t generic = 0;
    // The result is not tested: the bind calls above have already checked the target and version
    // through IndexedBinding, and each target in kIndexed also has a row in kTargets.
    gles_buffer_target_to_index(context, target, &generic);
    gles_context_buffer*& slot = B(context).bindings[generic];
    if (record != nullptr) {
        gles_context_buffer_retain(record);
    }
    if (slot != nullptr) {
        gles_context_buffer_release(slot);
    }
    slot = record;
    if (target == GL_TRANSFORM_FEEDBACK_BUFFER) {
        // The capture bindings belong to the bound transform feedback
        // object.
        gles_transform_feedback_set_binding(context, record, index, offset, size, whole);
    } else {
        gles_indexed_binding_bind(context, generic, index, record, offset, size, whole);
    }
    // Gives back the lookup's reference. The generic slot still holds its own.
    if (record != nullptr) {
        gles_context_buffer_release(record);
    }
}

void gles_get_buffer_parameteriv(gles_context* context, GLenum target, GLenum pname, GLint* params)
{
    int64_t value = 0;
    if (ReadParameter(context, target, pname, params, &value)) {
        // Queries work in 64 bits, so the value is converted to GLint here rather than copied.
        gles_convert_value(params, GLES_VALUE_INT, &value, 1, GLES_VALUE_INT64);
    }
}

void gles_get_buffer_parameteri64v(gles_context* context, GLenum target, GLenum pname, GLint64* params)
{
    int64_t value = 0;
    if (ReadParameter(context, target, pname, params, &value)) {
        *params = value;
    }
}

void gles_buffer_set_label(gles_context* context, GLuint name, char* label, gles_label_store_fn store)
{
    gles_name_table_set_label(context, Table(context), name, label, store);
}

void gles_buffer_get_label(gles_context* context, GLuint name, GLsizei buf_size, GLsizei* length, GLchar* buf,
                           gles_label_copy_fn copy)
{
    gles_name_table_get_label(context, Table(context), name, buf_size, length, buf, copy);
}

int gles_buffer_module_init(gles_context* context)
{
    memset(B(context).bindings, 0, sizeof(B(context).bindings));
    gles_name_cache_init(&B(context).cache);
    return 0;
}

// Gives up what the context holds before its records are detached from the shared objects. The
// bindings, the draw command buffer and the cache go first, because they refer to records that the
// final walk detaches.
void gles_buffer_module_term(gles_context* context)
{
    for (gles_context_buffer*& slot : B(context).bindings) {
        if (slot != nullptr) {
            gles_context_buffer_release(slot);
            slot = nullptr;
        }
    }
    if (Es2(context)) {
        gles_context_unbind_buffer(context, GLES_TARGET_UNIFORM, nullptr);
        gles_context_unbind_buffer(context, GLES_TARGET_ATOMIC_COUNTER, nullptr);
        gles_context_unbind_buffer(context, GLES_TARGET_SHADER_STORAGE, nullptr);
    }
    if (B(context).draw_commands != nullptr) {
        gles_context_buffer_release(B(context).draw_commands);
        B(context).draw_commands = nullptr;
    }
    gles_name_cache_term(&B(context).cache);
    gles_name_table* table = Table(context);
    pthread_mutex_lock(&table->mutex);
    // Walks the named buffers of the whole share group, since this context may have records on
    // buffers that another context created. The mutex keeps the table unchanged meanwhile.
    gles_name_table_for_each(table, DetachContext, context);
    pthread_mutex_unlock(&table->mutex);
}

int gles_buffer_share_init(gles_context*, gles_share_group* group)
{
    // Returns 0 on success, unlike gles_object_header_init and gles_name_table_gen, where 0 means
    // failure.
    if (gles_name_table_init(&group->objects[GLES_SHARE_BUFFERS].names) != 0) {
        return GLES_STATUS_NO_MEMORY;
    }
    group->buffer_stamp = 1;
    return 0;
}

void gles_buffer_share_term(gles_share_group* group)
{
    gles_name_table* table = &group->objects[GLES_SHARE_BUFFERS].names;
    // Drops the table's references to the remaining buffers. This must come before the table is
    // ended, as the walk reads its entries.
    gles_name_table_for_each(table, ReleaseObject, nullptr);
    gles_name_table_term(table);
}
