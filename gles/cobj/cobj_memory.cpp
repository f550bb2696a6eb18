// The COBJ module's per-context state: heaps by flags, mapping records,
// and the CPU mappings through which surface and buffer contents are read
// and written; image storage objects that pool the planes of many instances.
#include <stdlib.h>

#include "gles/base/cctx_context.h"
#include "gles/base/cdbg.h"
#include "gles/cobj/cobj_surface.h"
#include "umd/utils/secure/securec.h"

namespace {

// Keeps one lazily filled set of heaps per context and lends out CPU mappings as slab records that
// remember whether they were written. A record is created, marked written before its bytes change,
// and released, which flushes it only if it was marked. Image storage runs in three passes:
// instances add their plane sizes to an image, the image allocates one block per record, and each
// instance is then assigned its own stretch by advancing cursors. Images are reference counted,
// and the surface bodies that use one hold a reference.
constexpr uint64_t kMappingItemSize = 64;
constexpr uint8_t kHeapMinSpanLog2 = 18;
// The largest count given to one bounded copy, 2147483647 bytes. Larger transfers are cut into
// chunks of this size.
constexpr uint64_t kCopyChunk = 0x7FFFFFFFull;
constexpr uint64_t kCacheLine = 64;
// An offset and a length that are both -1 ask for the whole memory to be mapped.
constexpr int64_t kWhole = -1;

// The state hung on the context. The map owns its heaps, keyed by the caller's flags, and the
// mutex is taken around lookups and insertions in it; the slab supplies the mapping records.
struct cobj_module_state {
    cmem_slab slab;
    pthread_mutex_t mutex;
    cutils_uintmap heaps;
};

cobj_module_state* StateOf(cctx_context* context)
{
    return static_cast<cobj_module_state*>(context->cobj);
}

// Fits malloc to the allocator signature of the map, whose first argument isn't needed.
void* SystemAlloc(void*, size_t size)
{
    return malloc(size);
}

void LogSecure(const char* text)
{
    CDBG_ERROR(CDBG_MODULE_SECUREC, "%s", text);
}

// Announces a write to the owning instance, through its own begin_write hook if it has one and
// otherwise through the common access routine. Both calls report a version pair, which isn't
// needed here and is dropped.
void BeginWrite(cobj_surface_instance* owner)
{
    if (owner == nullptr) {
        return;
    }
    cobj_version_pair before{};
    cobj_version_pair after{};
    if (owner->ops != nullptr && owner->ops->begin_write != nullptr) {
        owner->ops->begin_write(owner, &before, &after);
    } else {
        cobj_surface_instance_begin_access(owner, &before, &after);
    }
}

// True when the mapping shares its first or last cache line with bytes outside it. A mapping at an
// aligned address with 100 bytes is partial, as 100 % 64 is 36; with 128 bytes it isn't. Such
// lines must be invalidated before a write, or a later flush could write stale neighbouring bytes
// back.
bool PartialLines(const cmem_mapping& mapping)
{
    return reinterpret_cast<uintptr_t>(mapping.cpu) % kCacheLine != 0 || mapping.size % kCacheLine != 0;
}

}  // namespace

int cobj_module_init(cctx_context* context)
{
    auto* state = static_cast<cobj_module_state*>(calloc(1, sizeof(cobj_module_state)));
    if (state == nullptr) {
        return 0;
    }
    if (cmem_slab_init(&state->slab, context, kMappingItemSize, COBJ_SLAB_FLAGS) != 0) {
        free(state);
        return 0;
    }
    if (pthread_mutex_init(&state->mutex, nullptr) != 0) {
        cmem_slab_term(&state->slab);
        free(state);
        return 0;
    }
    cutils_uintmap_init(&state->heaps, nullptr, SystemAlloc, free);
    // Published last, so a failure in any step above leaves the context's pointer as it was, with
    // the earlier steps undone.
    context->cobj = state;
    return 1;
}

void cobj_module_term(cctx_context* context)
{
    // The pointer is cleared at the end, so a second call finds null and does nothing.
    cobj_module_state* state = StateOf(context);
    if (state == nullptr) {
        return;
    }
    // The mapping records live in this slab, so they have to be released before the module is
    // terminated.
    cmem_slab_term(&state->slab);
    cutils_uintmap_iter iter;
    cutils_uintmap_iter_init(&iter, &state->heaps);
    uint64_t key = 0;
    void* value = nullptr;
    // The iterator returns 0 while it has entries. Each heap was allocated by cobj_heap_for_flags,
    // so it is terminated and then freed here; the map itself goes only after the walk.
    while (cutils_uintmap_iter_next(&iter, &key, &value) == 0) {
        auto* heap = static_cast<cmem_heap*>(value);
        cmem_heap_term(heap);
        free(heap);
    }
    pthread_mutex_destroy(&state->mutex);
    cutils_uintmap_term(&state->heaps);
    free(state);
    context->cobj = nullptr;
}

// Finds the heap for these flags or creates it on first use. The heap stays owned by the module,
// so callers must not terminate or free it.
int cobj_heap_for_flags(cmem_heap** out, cctx_context* context, uint64_t heap_flags)
{
    *out = nullptr;
    cobj_module_state* state = StateOf(context);
    if (state == nullptr) {
        return GLES_STATUS_FAILED;
    }
    // Held across the creation as well as the lookup, so two threads asking for the same new flags
    // end up with one heap.
    pthread_mutex_lock(&state->mutex);
    void* found = nullptr;
    int status = GLES_STATUS_OK;
    if (cutils_uintmap_lookup(&state->heaps, heap_flags, &found) == 0) {
        *out = static_cast<cmem_heap*>(found);
    } else {
        // The heap is initialised with the tracking flags added but stored under the caller's own
        // flags, so the next lookup with the same value finds it. Undoing follows how far it got:
        // a failed init only frees the structure, while a failed insert must terminate the heap
        // first.
        auto* heap = static_cast<cmem_heap*>(calloc(1, sizeof(cmem_heap)));
        if (heap == nullptr) {
            status = GLES_STATUS_NO_MEMORY;
        } else if ((status = cmem_heap_init(heap, context, kHeapMinSpanLog2, heap_flags | COBJ_HEAP_TRACKING_FLAGS)) !=
                   0) {
            free(heap);
        } else if ((status = cutils_uintmap_insert(&state->heaps, heap_flags, heap)) != 0) {
            cmem_heap_term(heap);
            free(heap);
        } else {
            *out = heap;
        }
    }
    pthread_mutex_unlock(&state->mutex);
    return status;
}

int cobj_memory_copy_create(cobj_memory_copy** out, cobj_surface_instance* instance, const cobj_memory_range* range)
{
    *out = nullptr;
    cobj_module_state* state = StateOf(instance->context);
    // A context without module state is reported in the same way as an exhausted slab.
    auto* record = state != nullptr ? static_cast<cobj_memory_copy*>(cmem_slab_alloc(&state->slab)) : nullptr;
    if (record == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    *record = cobj_memory_copy{};
    int status = range->offset == kWhole && range->length == kWhole
                     ? cmem_handle_map(range->memory, &record->mapping)
                     : cmem_handle_map_range(range->memory, &record->mapping, static_cast<uint64_t>(range->offset),
                                             static_cast<uint64_t>(range->length));
    if (status != 0) {
        cmem_slab_free(record);
        return status;
    }
    record->owner = instance;
    record->written = 0;
    *out = record;
    return GLES_STATUS_OK;
}

void cobj_memory_copy_release(cobj_memory_copy* record)
{
    if (record == nullptr) {
        return;
    }
    // Only a written mapping needs its cached bytes pushed out. The flush uses the mapping, so it
    // comes before the release, and the record returns to the slab last.
    if (record->written == 1) {
        cmem_map_flush(&record->mapping);
    }
    cmem_map_release(&record->mapping);
    cmem_slab_free(record);
}

// To be called before the bytes change, so that the owner's begin_write runs ahead of the new
// contents. The flag it sets is what makes the release flush.
void cobj_memory_copy_mark_written(cobj_memory_copy* record)
{
    BeginWrite(record->owner);
    record->written = 1;
}

int cobj_buffer_write(cobj_memory_copy* record, const void* source, uint64_t length)
{
    // Marked ahead of the checks, so even a write that is refused below has been announced to the
    // owner and is flushed at release.
    cobj_memory_copy_mark_written(record);
    uint8_t* cpu = record->mapping.cpu;
    if (cpu == nullptr) {
        return GLES_STATUS_FAILED;
    }
    const uint64_t size = record->mapping.size;
    const auto* from = static_cast<const uint8_t*>(source);
    if (length > size) {
        // Refused before any copy: the bounds-checked copy would clear the
        // room it refuses, and chunks of its largest count would each fit
        // their own room and run past the mapping's end.
        LogSecure(size <= kCopyChunk ? "fill_dst_contents first memcpy_sp failed"
                                     : "fill_dst_contents third memcpy_sp failed");
        return GLES_STATUS_FAILED;
    }
    // Three cases keep both the room and the count within the bounded copy's limit. A small
    // mapping gives its true size as the room, and a large one with a short source gives one
    // chunk, which still lies inside the mapping. Only a long source needs the loop.
    if (size <= kCopyChunk) {
        if (memcpy_s(cpu, size, from, length) != 0) {
            LogSecure("fill_dst_contents first memcpy_sp failed");
            return GLES_STATUS_FAILED;
        }
    } else if (length <= kCopyChunk) {
        if (memcpy_s(cpu, kCopyChunk, from, length) != 0) {
            LogSecure("fill_dst_contents second memcpy_sp failed");
            return GLES_STATUS_FAILED;
        }
    } else {
        // Whole chunks first, then the rest. A length of 4294967296 gives 2 chunks, done becomes
        // 4294967294, and the last copy moves 2 bytes.
        uint64_t done = 0;
        for (uint64_t i = 0; i < length / kCopyChunk; ++i, done += kCopyChunk) {
            if (memcpy_s(cpu + done, kCopyChunk, from + done, kCopyChunk) != 0) {
                LogSecure("fill_dst_contents third memcpy_sp failed");
                return GLES_STATUS_FAILED;
            }
        }
        const uint64_t room = size - done < kCopyChunk ? size - done : kCopyChunk;
        if (memcpy_s(cpu + done, room, from + done, length - done) != 0) {
            LogSecure("fill_dst_contents fourth memcpy_sp failed");
            return GLES_STATUS_FAILED;
        }
    }
    return GLES_STATUS_OK;
}

// Copies the whole source mapping to the start of the destination, which may be larger; its bytes
// past the source's size aren't written. A destination that is too small fails before anything is
// touched, and a record copied to itself succeeds at once.
int cobj_buffer_copy(cobj_memory_copy* source, cobj_memory_copy* destination)
{
    if (source == destination) {
        return GLES_STATUS_OK;
    }
    const uint64_t a = source->mapping.size;
    const uint64_t b = destination->mapping.size;
    if (b < a) {
        return GLES_STATUS_FAILED;
    }
    // Drops stale cached lines so that the CPU reads the source's current memory. The destination
    // needs this only for lines it shares with outside bytes, and it must happen before the copy,
    // since invalidating afterwards could discard the bytes just written.
    cmem_map_invalidate(&source->mapping);
    if (PartialLines(destination->mapping)) {
        cmem_map_invalidate(&destination->mapping);
    }
    cobj_memory_copy_mark_written(destination);
    uint8_t* to = destination->mapping.cpu;
    const uint8_t* from = source->mapping.cpu;
    if (b <= kCopyChunk) {
        if (memcpy_s(to, b, from, a) != 0) {
            LogSecure("fill_dst_contents first memcpy_sp failed");
            return GLES_STATUS_FAILED;
        }
    } else if (a > kCopyChunk) {
        uint64_t done = 0;
        for (uint64_t i = 0; i < a / kCopyChunk; ++i, done += kCopyChunk) {
            if (memcpy_s(to + done, kCopyChunk, from + done, kCopyChunk) != 0) {
                // A whole chunk that fails returns COPY_FAILED, while the other copies of this
                // function return FAILED, so a caller should test for any nonzero status.
                LogSecure("fill_dst_contents third memcpy_sp failed");
                return GLES_STATUS_COPY_FAILED;
            }
        }
        const uint64_t room = b - done < kCopyChunk ? b - done : kCopyChunk;
        if (memcpy_s(to + done, room, from + done, a - done) != 0) {
            LogSecure("fill_dst_contents fourth memcpy_sp failed");
            return GLES_STATUS_FAILED;
        }
    } else if (memcpy_s(to, kCopyChunk, from, a) != 0) {
        LogSecure("fill_dst_contents second memcpy_sp failed");
        return GLES_STATUS_FAILED;
    }
    return GLES_STATUS_OK;
}

void cobj_buffer_fill(cobj_memory_copy* record, uint8_t value)
{
    if (PartialLines(record->mapping)) {
        cmem_map_invalidate(&record->mapping);
    }
    cobj_memory_copy_mark_written(record);
    // There is no status to return, so a failed fill shows only in the log, and the record stays
    // marked as written.
    if (memset_s(record->mapping.cpu, record->mapping.size, value, record->mapping.size) != 0) {
        LogSecure("memset_s failed");
    }
}

// ---- image storage ------------------------------------------------------------

namespace {

void ImageDestroy(cobj_image* image)
{
    cobj_image_release_planes(image);
    free(image);
}

cobj_surface_body* BodyOf(cobj_surface_instance* instance)
{
    return cobj_surface_instance_body(instance);
}

// Planes of an instance carved from the image and the image record each
// takes: with a combined image a plain word's single plane uses record 1.
template <typename F>
void ForCarvedPlanes(cobj_surface_instance* instance, const cobj_image* image, F f)
{
    cobj_surface_body* body = BodyOf(instance);
    if (body == nullptr) {
        return;
    }
    // Record 0 of an image is allocated from the header heap by cobj_image_alloc, so in a combined
    // image the data of a plain surface has to share record 1 with the payload of the others.
    if (cobj_format_is_plain_layout(body->format) != 0 && image->combined != 0) {
        f(body->planes[0], 1u);
        return;
    }
    // Stops at the image's four records even if the format reports more planes.
    const uint32_t n = cobj_format_plane_count(body->format);
    for (uint32_t i = 0; i < n && i < 4; ++i) {
        f(body->planes[i], i);
    }
}

}  // namespace

// Returns an image with one reference, owned by the caller. Zeroed totals and cursors are the
// start that cobj_image_add_instance and cobj_image_assign count up from.
cobj_image* cobj_image_create(cctx_context* context)
{
    auto* image = static_cast<cobj_image*>(calloc(1, sizeof(cobj_image)));
    if (image != nullptr) {
        image->release = ImageDestroy;
        image->refcount = 1;
        image->context = context;
    }
    return image;
}

void cobj_image_retain(cobj_image* image)
{
    // Relaxed order is enough because the caller already holds a reference, so the image can't
    // disappear meanwhile. The decrement in cobj_image_release is stronger, so that the thread
    // dropping the last reference sees the others' writes before it frees.
    __atomic_add_fetch(&image->refcount, 1, __ATOMIC_RELAXED);
}

void cobj_image_release(cobj_image* image)
{
    if (image != nullptr && __atomic_sub_fetch(&image->refcount, 1, __ATOMIC_ACQ_REL) == 0) {
        image->release(image);
    }
}

void cobj_image_add_instance(cobj_image* image, cobj_surface_instance* instance)
{
    // Sizes add up per record: instances reserving 4096 and 1024 bytes in the same record make its
    // alloc_size 5120. The combined field must be set before this, as it decides which record is
    // charged. The alignment kept is that of the instance added last.
    ForCarvedPlanes(instance, image, [image](cobj_plane& plane, uint32_t record) {
        image->planes[record].data_total += plane.size;
        image->planes[record].alloc_size += plane.reserved_size;
    });
    cobj_surface_body* body = BodyOf(instance);
    if (body != nullptr) {
        image->alignment = body->alignment;
    }
}

// Call it after the instances have been added and before they are assigned. The header flag is
// added to heap_flags rather than or-ed in, so heap_flags must not already contain it.
int cobj_image_alloc(cctx_context* context, uint64_t heap_flags, cobj_image* image)
{
    cmem_heap* plane_heap = nullptr;
    cmem_heap* header_heap = nullptr;
    if (cobj_heap_for_flags(&plane_heap, context, heap_flags) != 0 ||
        cobj_heap_for_flags(&header_heap, context, heap_flags + COBJ_HEAP_HEADER_FLAG) != 0) {
        return GLES_STATUS_GPU_MEMORY;
    }
    for (uint32_t i = 0; i < 4; ++i) {
        cobj_image_plane& plane = image->planes[i];
        // No instance has reserved anything in this record, so it stays without memory.
        if (plane.alloc_size == 0) {
            continue;
        }
        if (cmem_heap_alloc(i == 0 ? header_heap : plane_heap, &plane.memory, plane.alloc_size, image->alignment) !=
            0) {
            cobj_image_release_planes(image);
            return GLES_STATUS_GPU_MEMORY;
        }
        cutils_mem_counter_add(context->channel_table[CCTX_CHANNEL_TEXTURE], plane.alloc_size);
    }
    return 0;
}

void cobj_image_assign(cobj_surface_instance* instance, cobj_image* image)
{
    cobj_surface_body* body = BodyOf(instance);
    if (body == nullptr) {
        return;
    }
    // The new reference is taken before the old one is dropped. If the body already holds this
    // image, the opposite order could free it in between.
    cobj_image_retain(image);
    cobj_image_release(body->image);
    body->image = image;
    // Hands out consecutive stretches. With reservations of 4096 and 1024 bytes the first instance
    // gets reserved_offset 0, the second 4096, and the cursor ends at 5120, the sum counted by
    // cobj_image_add_instance. Assigning an instance again would take another stretch, so do it
    // once for each one added.
    ForCarvedPlanes(instance, image, [image](cobj_plane& plane, uint32_t record) {
        cobj_image_plane& source = image->planes[record];
        plane.memory = source.memory;
        plane.offset = source.data_cursor;
        plane.reserved_offset = source.alloc_cursor;
        source.data_cursor += plane.size;
        source.alloc_cursor += plane.reserved_size;
    });
}

void cobj_image_release_planes(cobj_image* image)
{
    for (cobj_image_plane& plane : image->planes) {
        // A null block marks a record without memory. The counter is lowered by alloc_size, so
        // that field must not change while the block is held; clearing the handle makes a repeated
        // call do nothing.
        if (plane.memory.block != nullptr) {
            cmem_handle_free(&plane.memory);
            cutils_mem_counter_sub(image->context->channel_table[CCTX_CHANNEL_TEXTURE], plane.alloc_size);
            plane.memory = cmem_handle{};
        }
    }
}

// Gives image the same set of blocks as model, with equal sizes and cursors but none of the
// contents. Equal sizes let cobj_surface_instance_copy_planes reuse the model's offsets unchanged.
int cobj_image_planes_alloc(cctx_context* context, uint64_t heap_flags, cobj_image* image, const cobj_image* model)
{
    cmem_heap* plane_heap = nullptr;
    cmem_heap* header_heap = nullptr;
    if (cobj_heap_for_flags(&plane_heap, context, heap_flags) != 0 ||
        cobj_heap_for_flags(&header_heap, context, heap_flags + COBJ_HEAP_HEADER_FLAG) != 0) {
        return GLES_STATUS_GPU_MEMORY;
    }
    for (uint32_t i = 0; i < 4; ++i) {
        const cobj_image_plane& from = model->planes[i];
        if (from.memory.block == nullptr) {
            continue;
        }
        cobj_image_plane& to = image->planes[i];
        if (cmem_heap_alloc(i == 0 ? header_heap : plane_heap, &to.memory, from.alloc_size, model->alignment) != 0) {
            // Cleared before the clean-up, which would otherwise take a leftover handle for a
            // block to free and count down.
            to.memory = cmem_handle{};
            cobj_image_release_planes(image);
            return GLES_STATUS_GPU_MEMORY;
        }
        cutils_mem_counter_add(context->channel_table[CCTX_CHANNEL_TEXTURE], from.alloc_size);
        to.data_total = from.data_total;
        to.data_cursor = from.data_cursor;
        to.alloc_size = from.alloc_size;
        to.alloc_cursor = from.alloc_cursor;
    }
    image->combined = model->combined;
    image->alignment = model->alignment;
    return 0;
}

int cobj_image_alloc_single(cctx_context* context, uint64_t heap_flags, cobj_image* image, const cobj_image* model)
{
    cmem_heap* plane_heap = nullptr;
    if (cobj_heap_for_flags(&plane_heap, context, heap_flags) != 0) {
        return GLES_STATUS_GPU_MEMORY;
    }
    // The model's record 1 becomes record 0 of the new image and comes from the plane heap, not
    // the header heap. With combined set to 0 a plain surface then looks for its plane in record
    // 0.
    const cobj_image_plane& from = model->planes[1];
    cobj_image_plane& to = image->planes[0];
    if (cmem_heap_alloc(plane_heap, &to.memory, from.alloc_size, model->alignment) != 0) {
        to.memory = cmem_handle{};
        return GLES_STATUS_GPU_MEMORY;
    }
    cutils_mem_counter_add(context->channel_table[CCTX_CHANNEL_TEXTURE], from.alloc_size);
    to.data_total = from.data_total;
    to.data_cursor = from.data_cursor;
    to.alloc_size = from.alloc_size;
    to.alloc_cursor = from.alloc_cursor;
    image->combined = 0;
    return 0;
}

namespace {

void HoldImage(cobj_surface_body* body, cobj_image* image)
{
    cobj_image_retain(image);
    cobj_image_release(body->image);
    body->image = image;
}

void CopyStorageSize(cobj_surface_body* to, const cobj_surface_body* from)
{
    for (uint32_t i = 0; i < 4; ++i) {
        to->storage.size[i] = from->storage.size[i];
    }
}

}  // namespace

void cobj_surface_instance_copy_planes(cobj_surface_instance* instance, cobj_surface_instance* model,
                                       cobj_image* image)
{
    cobj_surface_body* body = BodyOf(instance);
    const cobj_surface_body* from = BodyOf(model);
    if (body == nullptr || from == nullptr) {
        return;
    }
    CopyStorageSize(body, from);
    HoldImage(body, image);
    const bool vrlc = !cobj_format_is_plain_layout(body->format);
    const bool model_vrlc = !cobj_format_is_plain_layout(from->format);
    // Plane indices don't correspond between a plain and a non-plain layout, so the planes are
    // left alone. The storage sizes and the image reference have already been taken over by then.
    if (vrlc != model_vrlc) {
        return;
    }
    // The memory comes from the new image but the offsets from the model's plane, which holds only
    // if both images lay out that record alike.
    const auto take = [&](uint32_t plane, uint32_t record) {
        body->planes[plane].memory = image->planes[record].memory;
        body->planes[plane].offset = from->planes[plane].offset;
        body->planes[plane].reserved_offset = from->planes[plane].reserved_offset;
    };
    // The same choice of record as ForCarvedPlanes makes, so the plane finds its data where it was
    // first carved.
    if (!vrlc && image->combined != 0) {
        take(0, 1);
        return;
    }
    const uint32_t n = cobj_format_plane_count(body->format);
    for (uint32_t i = 0; i < n && i < 4; ++i) {
        take(i, i);
    }
}

void cobj_image_take_payload(cobj_surface_instance* instance, cobj_surface_instance* source, cobj_image* image)
{
    cobj_surface_body* body = BodyOf(instance);
    const cobj_surface_body* from = BodyOf(source);
    if (body == nullptr || from == nullptr) {
        return;
    }
    // Going from a non-plain source to a plain instance, the source's plane 1 becomes plane 0.
    // This pairs with cobj_image_alloc_single, which builds record 0 from the model's record 1, so
    // plane 1's offsets stay valid there. For other layout pairs only the storage sizes and the
    // image reference change.
    if (!cobj_format_is_plain_layout(from->format) && cobj_format_is_plain_layout(body->format)) {
        body->planes[0].memory = image->planes[0].memory;
        body->planes[0].offset = from->planes[1].offset;
        body->planes[0].reserved_offset = from->planes[1].reserved_offset;
    }
    CopyStorageSize(body, from);
    HoldImage(body, image);
}
