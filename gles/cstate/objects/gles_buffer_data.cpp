// Buffer storage, data and mapping.  CPU writes never wait for the GPU
// when they can avoid it: storage still in use gets a new instance and a
// job copies what the write leaves untouched; storage that cannot get one
// is written in place after the work on it has been flushed and waited
// for.
#include <stdlib.h>
#include <string.h>

#include "gles/base/cctx_context.h"
#include "gles/base/cdbg.h"
#include "gles/base/cinstr_app.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/state/gles_context_records.h"
#include "gles/egl/egl_external_buffer.h"

namespace {

// Implements creation, replacement, partial update and mapping of buffer stores. The data and
// storage commands validate their arguments, pack them into a StoreRequest and go through
// StoreBound to Store, which reuses or creates a surface, fills it and lets InstallStorage publish
// it; sub data goes through Write, and both map commands through gles_buffer_map. The shared
// record is changed under its mutex, and a change of contents ends with RecordWrite followed by
// gles_buffer_sync, so the calling context's record catches up with the version just made. The
// last functions prepare a buffer for use by a draw, moving it to GPU-writable memory when needed.
constexpr uint32_t kLargeStore = 1024;
constexpr uint64_t kLargeFlag = 0x1000;
constexpr uint64_t kGpuWriteFlag = 0x20000000;
constexpr uint64_t kCoherentFlag = 0x400;
constexpr uint32_t kProfileNoLargeFlag = 0x8000000;
constexpr uint32_t kUniformRounding = 16;
constexpr uint32_t kStorageAlignmentLog2 = 3;
constexpr uint32_t kStorageFlagBits = GL_MAP_READ_BIT | GL_MAP_WRITE_BIT | GL_MAP_PERSISTENT_BIT_EXT |
                                      GL_MAP_COHERENT_BIT_EXT | GL_DYNAMIC_STORAGE_BIT_EXT |
                                      GL_CLIENT_STORAGE_BIT_EXT;
// The eight access bits from GL_MAP_READ_BIT (0x1) to GL_MAP_COHERENT_BIT_EXT (0x80);
// gles_map_buffer_range refuses any bit above them.
constexpr uint32_t kAccessBits = 0xFF;
// The flags gles_buffer_move_to_new_memory creates its store with: 0xF plus kGpuWriteFlag, and in
// the large form kLargeFlag as well. They must keep kGpuWriteFlag, since the buffer is marked GPU
// writable after the move.
constexpr uint64_t kMoveSmall = 0x2000000F;
constexpr uint64_t kMoveLarge = 0x2000100F;

struct StoreRequest {
    uint64_t size;
    // A usage enum when immutable is 0, the storage flag bits when it is 1.
    uint32_t usage_or_flags;
    // The bytes to copy, or null to leave the contents unset. For an external request it is the
    // client buffer handle instead and must not be read as data.
    const void* data;
    GLenum target;
    uint32_t immutable;
    uint32_t external;
};

gles_buffer* Shared(gles_context_buffer* record)
{
    return gles_buffer_of(record);
}

bool Es2(const gles_context* context)
{
    return context->api_version != GLES_API_ES1;
}

// True while the buffer is mapped and its storage lacks the persistent bit, which is the state in
// which a write from the API is refused.
bool PersistentMapped(const gles_context_buffer* record)
{
    return record->mapped != 0 && (record->storage_flags & GL_MAP_PERSISTENT_BIT_EXT) == 0;
}

// The old version has to be saved before the bump. Together with the range it then describes
// exactly the step from that version to the new one. The caller holds the shared mutex.
void RecordWrite(gles_buffer* buffer, uint64_t offset, uint64_t size)
{
    buffer->version_before_write = buffer->header.version;
    buffer->written_offset = offset;
    buffer->written_size = size;
    gles_buffer_bump_version(buffer);
}

uint64_t InstanceSize(cobj_surface_instance* instance)
{
    return reinterpret_cast<const cobj_buffer_instance*>(instance)->size;
}

// Takes over the caller's reference to the surface. The surface may be the one already installed,
// in which case nothing is released, or null for an empty buffer. Runs with the shared mutex held.
void InstallStorage(gles_context_buffer* record, cobj_surface* surface, const StoreRequest& request, bool changed)
{
    gles_buffer* buffer = Shared(record);
    cobj_surface* previous = buffer->storage;
    buffer->storage = surface;
    buffer->size = static_cast<uint32_t>(request.size);
    buffer->storage_flags = GLES_BUFFER_DATA_STORAGE_FLAGS;
    if (request.immutable != 0) {
        buffer->usage = GL_DYNAMIC_DRAW;
        buffer->storage_flags = request.usage_or_flags;
        buffer->header.flags |= GLES_BUFFER_FLAG_IMMUTABLE;
        // Marking the store as GPU writable makes gles_buffer_move_to_new_memory leave it where it
        // is. Moving it would part the buffer from the client's imported memory, or from memory
        // created with the coherent flag.
        if ((request.usage_or_flags & GL_MAP_COHERENT_BIT_EXT) != 0 || request.external != 0) {
            buffer->header.flags |= GLES_BUFFER_FLAG_GPU_WRITABLE;
            record->flags |= GLES_BUFFER_FLAG_GPU_WRITABLE;
        } else {
            buffer->header.flags &= ~GLES_BUFFER_FLAG_GPU_WRITABLE;
        }
    } else if (changed || buffer->usage != request.usage_or_flags) {
        buffer->usage = request.usage_or_flags;
        // The writable bit describes the memory of one surface, so it is cleared when another
        // surface arrives. A reused surface keeps the bit and is spared a second move.
        if (surface != previous) {
            buffer->header.flags &= ~(GLES_BUFFER_FLAG_GPU_WRITABLE | GLES_BUFFER_FLAG_LOW);
        }
    }
    if (previous != nullptr && previous != surface) {
        cobj_surface_release(previous);
    }
    RecordWrite(buffer, 0, GLES_BUFFER_WHOLE);
    gles_buffer_sync(record);
}

// Imports the client buffer of a request as the new store; called with the
// shared mutex held.  The imported memory is the client's: nothing is
// copied into it, and its single instance is never replaced.
void StoreExternal(gles_context* context, gles_context_buffer* record, const StoreRequest& request)
{
    const uint64_t flags = gles_buffer_external_memory_flags(request.target, request.usage_or_flags);
    cobj_surface* surface = nullptr;
    const EGLint result =
        egl_external_buffer_import(const_cast<void*>(request.data), request.size, flags, &surface);
    if (result != EGL_SUCCESS) {
        if (result == EGL_BAD_PARAMETER) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_SIZE_NOT_1_TO_4);
        } else if (result == EGL_BAD_ALLOC) {
            gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
        } else {
            // The back end refused the buffer for a reason of its own.
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_BUFFER);
            return;
        }
        gles_set_internal_error(context, GLES_STATUS_NO_MEMORY);
        return;
    }
    // The tracker still describes work on the previous store, which has no bearing on the imported
    // memory.
    cdeps_tracker_clear(&record->tracker);
    InstallStorage(record, surface, request, true);
}

// Makes or reuses the store of a request and installs it; called with the
// shared mutex held.  Errors are recorded here.
void Store(gles_context* context, gles_context_buffer* record, const StoreRequest& request)
{
    gles_buffer* buffer = Shared(record);
    // An empty store drops the surface and still goes through InstallStorage, so the size, usage
    // and version change as for any other store.
    if (request.size == 0) {
        if (buffer->storage != nullptr) {
            cobj_surface_release(buffer->storage);
            buffer->storage = nullptr;
        }
        InstallStorage(record, nullptr, request, false);
        return;
    }
    uint64_t allocation = request.size;
    if (request.target == GL_UNIFORM_BUFFER) {
        // Rounds a uniform store up to a multiple of 16: a request of 20 bytes allocates (20 + 15)
        // / 16 * 16 = 32. The buffer's size stays 20, as InstallStorage takes it from the request.
        allocation = (allocation + kUniformRounding - 1) / kUniformRounding * kUniformRounding;
    }
    // The shared record keeps the size in 32 bits, so this limit also guarantees that the cast in
    // InstallStorage loses nothing.
    if (allocation > 0xFFFFFFFFull) {
        gles_set_internal_error(context, GLES_STATUS_NO_MEMORY);
        return;
    }
    if (request.external != 0) {
        StoreExternal(context, record, request);
        return;
    }
    cobj_surface* surface = buffer->storage;
    bool fresh = false;
    if (surface != nullptr) {
        cobj_surface_instance* current = cobj_surface_get_instance(surface);
        // The present surface is reused when its allocation matches exactly. Uniform requests of
        // 20 and then 30 bytes both need 32 and share one surface, while a smaller request gets a
        // new one rather than part of the old.
        const bool fits = current != nullptr && InstanceSize(current) == allocation;
        if (current != nullptr) {
            cobj_surface_instance_release(current);
        }
        if (!fits) {
            // Just the local pointer is cleared. The old store remains installed until
            // InstallStorage replaces it, so a failed creation leaves the buffer with its previous
            // storage.
            surface = nullptr;
        }
    }
    if (surface == nullptr) {
        uint32_t profile = 0;
        cinstr_app_profile_flags(&profile);
        const uint64_t flags =
            gles_buffer_memory_flags(request.target, allocation, request.immutable, request.usage_or_flags, profile);
        surface = cobj_buffer_create(context->driver_context, flags, allocation, kStorageAlignmentLog2);
        if (surface == nullptr) {
            gles_set_internal_error(context, GLES_STATUS_NO_MEMORY);
            return;
        }
        cdeps_tracker_clear(&record->tracker);
        fresh = true;
    }
    int status = fresh ? 0 : gles_sync_order_resource(context, &record->tracker);
    // Fetched before the acquire, since the surface may hand out a different instance afterwards.
    // The comparison further down needs the earlier one to tell whether the store was replaced.
    cobj_surface_instance* before = fresh ? nullptr : cobj_surface_get_instance(surface);
    cobj_surface_instance* instance = nullptr;
    if (status == 0) {
        // The discard form is enough because new data replaces the whole store, so the old bytes
        // need not be carried into a new instance.
        status = gles_buffer_acquire_storage(&record->tracker, surface, 1, nullptr, &instance);
    }
    // With null data nothing is written and the new contents are undefined, as glBufferData
    // allows.
    if (status == 0 && request.data != nullptr) {
        cobj_memory_copy* mapping = nullptr;
        status = gles_buffer_instance_map(instance, 0, request.size, &mapping);
        if (status == 0) {
            // The CPU write has to come after the work already tracked on this store, or commands
            // still pending could see the new bytes.
            status = gles_resource_flush_and_wait(&record->tracker);
            if (status == 0) {
                status = cobj_buffer_write(mapping, request.data, request.size);
            }
            cobj_memory_copy_release(mapping);
        }
    }
    const bool changed = fresh || instance != before;
    if (before != nullptr) {
        cobj_surface_instance_release(before);
    }
    if (instance != nullptr) {
        cobj_surface_instance_release(instance);
    }
    if (status != 0) {
        // A fresh surface belongs to this function until it is installed. A reused one is still
        // owned by the shared record and must not be released here.
        if (fresh) {
            cobj_surface_release(surface);
        }
        // A failed copy is out of memory: never the "no error" status.
        gles_set_internal_error(context, status == GLES_STATUS_FAILED ? GLES_STATUS_NO_MEMORY : status);
        return;
    }
    InstallStorage(record, surface, request, changed);
}

// Validates the flags of glBufferStorageEXT.
bool StorageFlagsValid(uint32_t flags)
{
    // Unknown bits are refused first. Persistent then needs read or write access beside it, and
    // coherent needs persistent: write with coherent alone fails, while write, persistent and
    // coherent together pass.
    if ((flags & ~kStorageFlagBits) != 0) {
        return false;
    }
    if ((flags & GL_MAP_PERSISTENT_BIT_EXT) != 0 && (flags & (GL_MAP_READ_BIT | GL_MAP_WRITE_BIT)) == 0) {
        return false;
    }
    return (flags & GL_MAP_COHERENT_BIT_EXT) == 0 || (flags & GL_MAP_PERSISTENT_BIT_EXT) != 0;
}

// The three draw usages are accepted in each API; the read and copy usages need a context other
// than ES1.
bool UsageValid(const gles_context* context, GLenum usage)
{
    switch (usage) {
    case GL_STREAM_DRAW:
    case GL_STATIC_DRAW:
    case GL_DYNAMIC_DRAW:
        return true;
    case GL_STREAM_READ:
    case GL_STREAM_COPY:
    case GL_STATIC_READ:
    case GL_STATIC_COPY:
    case GL_DYNAMIC_READ:
    case GL_DYNAMIC_COPY:
        return Es2(context);
    default:
        return false;
    }
}

// Unmaps before a new store replaces the old one.
bool UnmapForStore(gles_context_buffer* record)
{
    // Relies on the caller holding the shared mutex, since gles_buffer_unmap does not lock. The
    // mapping has to end before its store is replaced, or the shared record would go on describing
    // a mapping of the old store.
    return Shared(record)->mapped_instance == nullptr || gles_buffer_unmap(record) != 0;
}

// Replaces the store of the buffer bound to the request's target: an
// immutable store refuses, a mapping ends first.
void StoreBound(gles_context* context, const StoreRequest& request)
{
    gles_context_buffer* record = gles_get_bound_buffer_checked(context, request.target);
    if (record == nullptr) {
        return;
    }
    // Another context may have made the store immutable, so the record is brought up to date
    // before its flag is tested.
    gles_buffer_sync_if_stale(record);
    if ((record->flags & GLES_BUFFER_FLAG_IMMUTABLE) != 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_TEXTURE_IMMUTABLE);
        return;
    }
    gles_buffer* buffer = Shared(record);
    pthread_mutex_lock(&buffer->header.mutex);
    if (UnmapForStore(record)) {
        Store(context, record, request);
    }
    pthread_mutex_unlock(&buffer->header.mutex);
}

// Expects the shared mutex to be held and a non-empty range that the caller has checked against
// the store.
void Write(gles_context* context, gles_context_buffer* record, uint64_t offset, uint64_t size, const void* data)
{
    gles_buffer* buffer = Shared(record);
    int status = gles_sync_order_resource(context, &record->tracker);
    // The range was checked to lie inside the store, so a size equal to the store's implies offset
    // 0. Such a write replaces every byte and can discard the old contents.
    const bool whole = size == buffer->size;
    const uint64_t range[3] = {offset, size, 0};
    cobj_surface_instance* instance = nullptr;
    if (status == 0) {
        // For a partial write the range names the bytes about to be overwritten. Writing 16 bytes
        // at offset 64 of a 256-byte store leaves [0, 64) and [80, 256) to be preserved if a new
        // instance is made.
        status = gles_buffer_acquire_storage(&record->tracker, buffer->storage, whole ? 1 : 0, whole ? nullptr : range,
                                             &instance);
    }
    cobj_memory_copy* mapping = nullptr;
    if (status == 0) {
        status = gles_buffer_instance_map(instance, offset, size, &mapping);
    }
    if (status == 0) {
        cobj_memory_copy_mark_written(mapping);
        if (!whole) {
            cmem_map_invalidate(&mapping->mapping);
        }
        // Getting back the instance the context already uses means writing in place, so earlier
        // work on it must finish first or a pending draw would see the new bytes. A replacement
        // instance skips the wait.
        if (instance == record->instance) {
            status = gles_resource_flush_and_wait(&record->tracker);
        }
        if (status == 0) {
            status = cobj_buffer_write(mapping, data, size);
        }
        cobj_memory_copy_release(mapping);
    }
    if (instance != nullptr) {
        cobj_surface_instance_release(instance);
    }
    if (status != 0) {
        gles_set_internal_error(context, status == GLES_STATUS_FAILED ? GLES_STATUS_NO_MEMORY : status);
        // The store may already hold a new instance: other contexts learn
        // of it, the contents outside the write are kept.
        gles_buffer_sync(record);
        return;
    }
    RecordWrite(buffer, offset, size);
    gles_buffer_sync(record);
}

// Ends the mapping in the shared record, with the mutex held. The copy object goes before the
// instance it was created from, and the version bump tells other contexts that the mapping is
// gone. A null mapped_instance is what the other functions take as not mapped.
void SharedUnmap(gles_buffer* buffer)
{
    cobj_memory_copy_release(buffer->mapping);
    cobj_surface_instance_release(buffer->mapped_instance);
    gles_buffer_bump_version(buffer);
    buffer->map_access = 0;
    buffer->map_length = 0;
    buffer->map_offset = 0;
    buffer->mapped_instance = nullptr;
    buffer->mapping = nullptr;
}

// Instance replacement of a surface switched off for good.
void StopRenaming(cobj_surface* surface)
{
    if (surface->mutex_enabled != 0) {
        pthread_mutex_lock(&surface->mutex);
        // Cleared under the surface's own mutex where it has one in use, as the shared record's
        // mutex does not cover the surface.
        surface->regenerate = nullptr;
        pthread_mutex_unlock(&surface->mutex);
    } else {
        surface->regenerate = nullptr;
    }
}

}  // namespace

int gles_buffer_instance_map(cobj_surface_instance* instance, uint64_t offset, uint64_t length,
                             cobj_memory_copy** out)
{
    auto* buffer = reinterpret_cast<cobj_buffer_instance*>(instance);
    // The range counts from the start of the backing memory, so the instance's own offset is
    // added: mapping offset 64 of an instance placed at 256 starts at 320.
    const cobj_memory_range range{&buffer->memory, static_cast<int64_t>(buffer->offset + offset),
                                  static_cast<int64_t>(length)};
    return cobj_memory_copy_create(out, instance, &range);
}

namespace {

// The starting flags of a target, before size, profile and storage flags are considered. Pixel
// unpack buffers carry kLargeFlag from the start whatever their size, and the three targets
// grouped below carry kGpuWriteFlag.
uint64_t TargetFlags(GLenum target)
{
    uint64_t flags = 0xF;
    switch (target) {
    case GL_UNIFORM_BUFFER:
        flags = 0x7;
        break;
    case GL_PIXEL_UNPACK_BUFFER:
        flags = 0x100F;
        break;
    case GL_TRANSFORM_FEEDBACK_BUFFER:
    case GL_SHADER_STORAGE_BUFFER:
    case GL_DRAW_INDIRECT_BUFFER:
        flags = 0x2000000F;
        break;
    default:
        break;
    }
    return flags;
}

// A persistent store loses kLargeFlag even if its target or size had set it. A persistent and
// coherent store that arrives with 0x2000100F leaves with 0x2000040F.
uint64_t ImmutableFlags(uint64_t flags, uint32_t storage_flags)
{
    if ((storage_flags & GL_MAP_PERSISTENT_BIT_EXT) != 0) {
        flags &= ~kLargeFlag;
    }
    if ((storage_flags & GL_MAP_COHERENT_BIT_EXT) != 0) {
        flags |= kCoherentFlag;
    }
    return flags;
}

}  // namespace

uint64_t gles_buffer_memory_flags(GLenum target, uint64_t allocation, int immutable, uint32_t storage_flags,
                                  uint32_t profile_flags)
{
    uint64_t flags = TargetFlags(target);
    // The limit itself still counts as small: 1024 bytes stay without the flag, 1025 get it unless
    // the profile forbids it.
    if (allocation > kLargeStore && (profile_flags & kProfileNoLargeFlag) == 0) {
        flags |= kLargeFlag;
    }
    switch (target) {
    case GL_ARRAY_BUFFER:
    case GL_UNIFORM_BUFFER:
    case GL_ATOMIC_COUNTER_BUFFER:
    case GL_DISPATCH_INDIRECT_BUFFER:
    case GL_PIXEL_PACK_BUFFER:
    case GL_PIXEL_UNPACK_BUFFER:
        // Targets outside this list either have the bit from TargetFlags already or go without it,
        // as element array buffers do. A 2048-byte array buffer ends with 0x2000100F, an element
        // buffer of that size with 0x100F.
        flags |= kGpuWriteFlag;
        break;
    default:
        break;
    }
    // The storage flags have meaning for immutable stores alone; for glBufferData the argument
    // holds a usage enum and must not be tested for bits.
    return immutable != 0 ? ImmutableFlags(flags, storage_flags) : flags;
}

uint64_t gles_buffer_external_memory_flags(GLenum target, uint32_t storage_flags)
{
    // Leaves out the size and profile step of gles_buffer_memory_flags, so an array buffer with
    // persistent and coherent storage imports with 0x40F.
    return ImmutableFlags(TargetFlags(target), storage_flags);
}

// Chooses between discarding the old contents and keeping them. With whole set the range is
// ignored; otherwise a null range means that no byte may be lost. On success the caller receives a
// reference to the instance and has to release it or pass it on.
int gles_buffer_acquire_storage(cdeps_tracker* tracker, cobj_surface* surface, int whole, const uint64_t* range,
                                cobj_surface_instance** out)
{
    if (whole != 0) {
        return cdeps_surface_acquire_discard(tracker, surface, out);
    }
    return cdeps_surface_acquire_write(tracker, surface, out, range);
}

void gles_buffer_data(gles_context* context, GLenum target, GLsizeiptr size, const void* data, GLenum usage)
{
    // A held draw reads the contents it was issued with.
    gles_draw_flush_deferred_cb(context);
    // Zero is a valid size here and leads Store to free the storage.
    if (size < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_SIZE_NEGATIVE);
        return;
    }
    if (!UsageValid(context, usage)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_USAGE_NOT_ACCEPTED);
        return;
    }
    StoreBound(context, {static_cast<uint64_t>(size), usage, data, target, 0, 0});
}

namespace {

void StorageCommon(gles_context* context, GLenum target, GLsizeiptr size, const void* data, GLbitfield flags,
                   uint32_t external)
{
    // Unlike glBufferData, immutable storage needs at least one byte. A negative size ends here
    // too, before it is cast to unsigned.
    if (size < 1) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_SIZE_NOT_POSITIVE);
        return;
    }
    if (!StorageFlagsValid(flags)) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_STORAGE_FLAGS);
        return;
    }
    StoreBound(context, {static_cast<uint64_t>(size), flags, data, target, 1, external});
}

}  // namespace

void gles_buffer_storage(gles_context* context, GLenum target, GLsizeiptr size, const void* data, GLbitfield flags)
{
    StorageCommon(context, target, size, data, flags, 0);
}

void gles_buffer_storage_external(gles_context* context, GLenum target, GLintptr offset, GLsizeiptr size,
                                  GLeglClientBufferEXT client_buffer, GLbitfield flags)
{
    if (offset != 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_OFFSET);
        return;
    }
    uint64_t available = 0;
    const EGLint result = egl_external_buffer_size(client_buffer, &available);
    if (result == EGL_SUCCESS) {
        // A size of zero or less skips this comparison, because a negative value cast to unsigned
        // would look huge; StorageCommon reports it with its own message.
        if (size > 0 && static_cast<uint64_t>(size) > available) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_SIZE_NOT_1_TO_4);
            return;
        }
        StorageCommon(context, target, size, client_buffer, flags, 1);
    } else if (result == EGL_BAD_PARAMETER) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_SIZE_NOT_1_TO_4);
    } else {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_BUFFER);
    }
}

void gles_buffer_sub_data(gles_context* context, GLenum target, GLintptr offset, GLsizeiptr size, const void* data)
{
    gles_draw_flush_deferred_cb(context);
    gles_context_buffer* record = gles_get_bound_buffer_checked(context, target);
    if (record == nullptr) {
        return;
    }
    // An immutable store accepts glBufferSubData only if it was created with the dynamic storage
    // bit. Stores from glBufferData are not restricted here.
    if ((record->flags & GLES_BUFFER_FLAG_IMMUTABLE) != 0 && (record->storage_flags & GL_DYNAMIC_STORAGE_BIT_EXT) == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_STORAGE_FLAGS);
        return;
    }
    if (size < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_SIZE_NEGATIVE);
        return;
    }
    if (offset < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OFFSET_NEGATIVE);
        return;
    }
    gles_buffer* buffer = Shared(record);
    pthread_mutex_lock(&buffer->header.mutex);
    // Another context may have replaced or mapped the store since this record was last synced, and
    // the checks below read the record's copy of that state.
    if (record->base.version != buffer->header.version) {
        gles_buffer_sync(record);
    }
    const uint64_t total = record->instance != nullptr ? record->size : 0;
    if (PersistentMapped(record)) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_BUFFER_MAPPED);
    } else if (!gles_buffer_range_inside(static_cast<uint64_t>(offset), static_cast<uint64_t>(size), total)) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_RANGE_BEYOND_BUFFER);
    } else if (size != 0 && data == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
    } else if (size != 0) {
        Write(context, record, static_cast<uint64_t>(offset), static_cast<uint64_t>(size), data);
    }
    pthread_mutex_unlock(&buffer->header.mutex);
}

// Maps the entire instance and returns the address of its first byte, so a caller that wants a
// range adds the offset itself. The offset and length serve to record the write. The caller holds
// the shared mutex and has made sure that no mapping exists.
void* gles_buffer_map(gles_context_buffer* record, uint32_t access, uint64_t offset, uint64_t length)
{
    gles_context* context = record->base.context;
    gles_buffer* buffer = Shared(record);
    if (buffer->storage == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_BUFFER_ZERO_SIZED);
        return nullptr;
    }
    cobj_surface_instance* instance = nullptr;
    int status = 0;
    if ((access & GL_MAP_UNSYNCHRONIZED_BIT) != 0) {
        // Unsynchronized access takes the current instance with no ordering and no wait, leaving
        // that to the application. The extra reference matches the one the acquire gives on the
        // other path.
        instance = record->instance;
        cobj_surface_instance_retain(instance);
    } else {
        status = gles_sync_order_resource(context, &record->tracker);
        if (status == 0) {
            // Just the flag for invalidating the buffer permits discarding the contents. Without
            // it the acquire preserves them, so bytes the application leaves alone survive.
            const int whole = (access & GL_MAP_INVALIDATE_BUFFER_BIT) != 0 ? 1 : 0;
            status = gles_buffer_acquire_storage(&record->tracker, buffer->storage, whole, nullptr, &instance);
        }
        if (status == 0) {
            status = gles_resource_flush_and_wait(&record->tracker);
        }
        if (status == 0 && (access & GL_MAP_PERSISTENT_BIT_EXT) != 0 &&
            (buffer->storage_flags & GL_DYNAMIC_STORAGE_BIT_EXT) != 0) {
            // The application keeps this pointer across later glBufferSubData calls. Were the
            // surface still able to change instances, such a write could land in memory the
            // pointer does not reach.
            StopRenaming(buffer->storage);
        }
    }
    cobj_memory_copy* mapping = nullptr;
    if (status == 0) {
        status = gles_buffer_instance_map(instance, 0, InstanceSize(instance), &mapping);
    }
    if (status != 0) {
        if (instance != nullptr) {
            cobj_surface_instance_release(instance);
        }
        gles_set_internal_error(context, status);
        // The acquire may have replaced the instance before a later step failed, so the record is
        // synced on this path as well.
        gles_buffer_sync(record);
        return nullptr;
    }
    cobj_memory_copy_mark_written(mapping);
    cmem_map_invalidate(&mapping->mapping);
    // The local reference passes to the shared record, which holds it until SharedUnmap releases
    // it.
    buffer->mapped_instance = instance;
    buffer->mapping = mapping;
    // The whole mapped range counts as written from this moment, as the CPU writes that follow are
    // not observed.
    RecordWrite(buffer, offset, length);
    gles_buffer_sync(record);
    return mapping->mapping.cpu;
}

// The caller holds the shared mutex and has checked that a mapping exists. The sync follows the
// unmap so that this context's record takes in the cleared state.
int gles_buffer_unmap(gles_context_buffer* record)
{
    SharedUnmap(Shared(record));
    gles_buffer_sync(record);
    return 1;
}

void* gles_map_buffer(gles_context* context, GLenum target, GLenum access)
{
    if (access != GL_WRITE_ONLY_OES) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_ACCESS_NOT_ACCEPTED);
        return nullptr;
    }
    gles_context_buffer* record = gles_get_bound_buffer_checked(context, target);
    if (record == nullptr) {
        return nullptr;
    }
    gles_buffer* buffer = Shared(record);
    pthread_mutex_lock(&buffer->header.mutex);
    // The mapping state lives in the shared record, so a mapping made by another context of the
    // share group is refused as well.
    if (buffer->mapped_instance != nullptr) {
        gles_buffer_sync(record);
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_BUFFER_MAPPED);
        pthread_mutex_unlock(&buffer->header.mutex);
        return nullptr;
    }
    void* pointer = gles_buffer_map(record, GL_MAP_WRITE_BIT, 0, GLES_BUFFER_WHOLE);
    // With no access bits stored, gles_flush_mapped_buffer_range refuses this mapping, since it
    // looks for the explicit flush bit.
    buffer->map_access = 0;
    buffer->map_length = pointer != nullptr ? buffer->size : 0;
    buffer->map_offset = 0;
    pthread_mutex_unlock(&buffer->header.mutex);
    return pointer;
}

void* gles_map_buffer_range(gles_context* context, GLenum target, GLintptr offset, GLsizeiptr length,
                            GLbitfield access)
{
    gles_draw_flush_deferred_cb(context);
    if ((access & ~kAccessBits) != 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_ACCESS_NOT_ACCEPTED);
        return nullptr;
    }
    const bool read = (access & GL_MAP_READ_BIT) != 0;
    const bool write = (access & GL_MAP_WRITE_BIT) != 0;
    constexpr GLbitfield kNotWithRead =
        GL_MAP_INVALIDATE_RANGE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT | GL_MAP_UNSYNCHRONIZED_BIT;
    // Either read or write access is required. Reading cannot be combined with invalidation or
    // unsynchronized access, and explicit flushing needs write access: read with invalidate range
    // is refused, write with explicit flush is accepted.
    if ((!read && !write) || (read && (access & kNotWithRead) != 0) ||
        ((access & GL_MAP_FLUSH_EXPLICIT_BIT) != 0 && !write)) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_ACCESS_NOT_ACCEPTED);
        return nullptr;
    }
    if (offset < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OFFSET_NEGATIVE);
        return nullptr;
    }
    if (length < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_SIZE_NEGATIVE);
        return nullptr;
    }
    if (length == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_LENGTH_ZERO);
        return nullptr;
    }
    gles_context_buffer* record = gles_get_bound_buffer_checked(context, target);
    if (record == nullptr) {
        return nullptr;
    }
    constexpr uint32_t kStorageAccess =
        GL_MAP_READ_BIT | GL_MAP_WRITE_BIT | GL_MAP_PERSISTENT_BIT_EXT | GL_MAP_COHERENT_BIT_EXT;
    // An immutable store may be mapped only with access it was created for. Storage flags with
    // write alone and an access of read and write leave the read bit over, and the call fails.
    if ((record->flags & GLES_BUFFER_FLAG_IMMUTABLE) != 0 &&
        (access & kStorageAccess & ~record->storage_flags) != 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_ACCESS_NOT_ACCEPTED);
        return nullptr;
    }
    gles_buffer* buffer = Shared(record);
    pthread_mutex_lock(&buffer->header.mutex);
    if (record->base.version != buffer->header.version) {
        gles_buffer_sync(record);
    }
    void* result = nullptr;
    const uint64_t total = record->instance != nullptr ? record->size : 0;
    const auto off = static_cast<uint64_t>(offset);
    const auto len = static_cast<uint64_t>(length);
    if (buffer->mapped_instance != nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_BUFFER_MAPPED);
    } else if (!gles_buffer_range_inside(off, len, total)) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_RANGE_BEYOND_BUFFER);
    } else {
        uint32_t effective = access;
        // Invalidating a range that spans the whole store is the same as invalidating the buffer,
        // so it can take the cheaper discard. For a smaller range gles_buffer_map keeps all the
        // contents, as it tests the buffer bit alone.
        if (off == 0 && len == total && (access & GL_MAP_INVALIDATE_RANGE_BIT) != 0) {
            effective |= GL_MAP_INVALIDATE_BUFFER_BIT;
        }
        auto* base = static_cast<uint8_t*>(gles_buffer_map(record, effective, off, len));
        if (base != nullptr) {
            // The access the application passed is stored, without the invalidate bit that may
            // have been added above.
            buffer->map_access = access;
            buffer->map_length = static_cast<uint32_t>(len);
            buffer->map_offset = off;
            // The shared mapping keeps the base address and map_offset apart, so
            // gles_get_buffer_pointerv arrives at this same pointer by adding them.
            result = base + off;
        }
    }
    pthread_mutex_unlock(&buffer->header.mutex);
    return result;
}

// Checks the call and changes nothing, since mapping has already recorded the whole range as
// written.
void gles_flush_mapped_buffer_range(gles_context* context, GLenum target, GLintptr offset, GLsizeiptr length)
{
    if (offset < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OFFSET_NEGATIVE);
        return;
    }
    if (length < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_SIZE_NEGATIVE);
        return;
    }
    gles_context_buffer* record = gles_get_bound_buffer_checked(context, target);
    if (record == nullptr) {
        return;
    }
    gles_buffer* buffer = Shared(record);
    pthread_mutex_lock(&buffer->header.mutex);
    if (record->base.version != buffer->header.version) {
        gles_buffer_sync(record);
    }
    if (buffer->mapped_instance == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_BUFFER_NOT_MAPPED);
    } else if (!gles_buffer_range_inside(static_cast<uint64_t>(offset), static_cast<uint64_t>(length), buffer->map_length)) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_RANGE_BEYOND_BUFFER);
    } else if ((buffer->map_access & GL_MAP_FLUSH_EXPLICIT_BIT) == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_ACCESS_NOT_ACCEPTED);
    }
    pthread_mutex_unlock(&buffer->header.mutex);
}

GLboolean gles_unmap_buffer(gles_context* context, GLenum target)
{
    gles_context_buffer* record = gles_get_bound_buffer_checked(context, target);
    if (record == nullptr) {
        return GL_FALSE;
    }
    gles_buffer* buffer = Shared(record);
    pthread_mutex_lock(&buffer->header.mutex);
    GLboolean result = GL_TRUE;
    if (buffer->mapped_instance != nullptr) {
        gles_buffer_unmap(record);
    } else {
        // The record is synced here too, because another context may have ended the mapping this
        // context still remembers.
        gles_buffer_sync(record);
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_BUFFER_NOT_MAPPED);
        result = GL_FALSE;
    }
    pthread_mutex_unlock(&buffer->header.mutex);
    return result;
}

void gles_get_buffer_pointerv(gles_context* context, GLenum target, GLenum pname, void** params)
{
    gles_context_buffer* record = gles_get_bound_buffer_checked(context, target);
    if (record == nullptr) {
        return;
    }
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return;
    }
    if (pname != GL_BUFFER_MAP_POINTER) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return;
    }
    gles_buffer* buffer = Shared(record);
    // Holding the mutex keeps another context from unmapping between the test and the read of the
    // mapping.
    pthread_mutex_lock(&buffer->header.mutex);
    void* pointer = nullptr;
    if (buffer->mapped_instance != nullptr && buffer->mapping->mapping.cpu != nullptr) {
        pointer = buffer->mapping->mapping.cpu + buffer->map_offset;
    }
    *params = pointer;
    pthread_mutex_unlock(&buffer->header.mutex);
}

// Returns 1 when the store may be used for GPU writes or is left in place because it is mapped,
// and 0 after a failure or without a store. It takes the shared mutex itself, so the caller must
// not hold it.
int gles_buffer_move_to_new_memory(gles_context_buffer* record)
{
    if ((record->flags & GLES_BUFFER_FLAG_GPU_WRITABLE) != 0) {
        return 1;
    }
    gles_context* context = record->base.context;
    const int resolved = gles_resource_resolve_dependencies(&record->tracker);
    if (resolved != 0) {
        gles_set_internal_error(context, resolved);
        return 0;
    }
    gles_buffer* buffer = Shared(record);
    pthread_mutex_lock(&buffer->header.mutex);
    int result = 0;
    if (buffer->storage == nullptr) {
        result = 0;
    } else if ((buffer->header.flags & GLES_BUFFER_FLAG_GPU_WRITABLE) != 0 || buffer->mapped_instance != nullptr) {
        result = 1;
    } else {
        cobj_surface_instance* old = cobj_surface_get_instance(buffer->storage);
        const uint64_t size = InstanceSize(old);
        cobj_surface* moved = cobj_buffer_create(context->driver_context, size <= kLargeStore ? kMoveSmall : kMoveLarge,
                                                 size, kStorageAlignmentLog2);
        if (moved == nullptr) {
            gles_set_internal_error(context, GLES_STATUS_GPU_MEMORY);
        } else {
            cobj_surface_instance* fresh = nullptr;
            // Every byte of the new store comes from the copy below, so the discard form is
            // enough.
            int status = gles_buffer_acquire_storage(&record->tracker, moved, 1, nullptr, &fresh);
            if (status == 0) {
                status = cobj_surface_instance_copy_region(old, fresh, nullptr);
            }
            if (fresh != nullptr) {
                cobj_surface_instance_release(fresh);
            }
            if (status != 0) {
                cobj_surface_release(moved);
                gles_set_internal_error(context, status);
            } else {
                // The swap waits until the copy has succeeded, so a failure leaves the old store
                // installed. The separate reference to the old instance lasts until the end of
                // this branch.
                cobj_surface_release(buffer->storage);
                buffer->storage = moved;
                buffer->header.flags |= GLES_BUFFER_FLAG_GPU_WRITABLE;
                RecordWrite(buffer, 0, GLES_BUFFER_WHOLE);
                result = 1;
            }
        }
        cobj_surface_instance_release(old);
    }
    // Reached on each path through the locked part, so the record also picks up a move that
    // another context made.
    gles_buffer_sync(record);
    pthread_mutex_unlock(&buffer->header.mutex);
    return result;
}

// Acts only on a record whose tracker state is undefined; otherwise the storage is fine as it
// stands. Returns 0 for success, the reverse of gles_buffer_move_to_new_memory.
int gles_buffer_reacquire_storage(gles_context_buffer* record)
{
    if (record->tracker.state != CDEPS_STATE_UNDEFINED) {
        return 0;
    }
    gles_buffer* buffer = Shared(record);
    pthread_mutex_lock(&buffer->header.mutex);
    int status = 0;
    if (buffer->storage != nullptr) {
        cobj_surface_instance* instance = nullptr;
        status = gles_buffer_acquire_storage(&record->tracker, buffer->storage, 0, nullptr, &instance);
        if (instance != nullptr) {
            cobj_surface_instance_release(instance);
        }
        if (status == 0) {
            // The range that changed is not known here, so the whole store is recorded as written.
            RecordWrite(buffer, 0, GLES_BUFFER_WHOLE);
        } else {
            gles_set_internal_error(record->base.context, status);
        }
    }
    gles_buffer_sync(record);
    pthread_mutex_unlock(&buffer->header.mutex);
    return status;
}

int gles_buffer_use_in_draw(gles_context_buffer* record, gles_draw_call* call, uint32_t kind, uint32_t write)
{
    if (record->mapped != 0 && (record->storage_flags & GL_MAP_PERSISTENT_BIT_EXT) == 0) {
        gles_set_error(record->base.context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_BUFFER_MAPPED);
        return 0;
    }
    // A buffer without storage gives the draw nothing to depend on and does not make it fail.
    if (record->instance == nullptr) {
        return 1;
    }
    gles_draw_resource_list_push(call, kind, write != 0 ? GLES_DRAW_LIST_WRITES : GLES_DRAW_LIST_READS,
                                 record->instance, &record->tracker);
    return 1;
}

int gles_buffer_use_for_gpu_write(gles_draw_call* call, gles_context_buffer* record, uint32_t kind)
{
    // The move has to come first, since it can replace both store and instance. Joining the draw's
    // list earlier would leave the old instance there. The two calls report success differently, 1
    // for the move and 0 for the reacquire.
    if (gles_buffer_move_to_new_memory(record) != 1 || gles_buffer_reacquire_storage(record) != 0) {
        return 0;
    }
    return gles_buffer_use_in_draw(record, call, kind, 1);
}
