// PLACEHOLDER: see gles_egl_image_bridge.h.
#include "gles/cstate/placeholders/gles_egl_image_bridge.h"

#include <pthread.h>
#include <stdlib.h>

#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/egl/egl_image.h"
#include "gles/egl/placeholders/egl_cobj_services.h"

namespace {

// The surface of each EGL record, while both live.  A wrapped surface
// holds its record; a record made from a surface holds the surface.
struct Bridge {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    cutils_uintmap surfaces;
    // The map is set up by the first Enter. Leave and Find test this flag first, as they may run
    // before any pair exists.
    bool ready = false;
};
Bridge bridge;

// Fits malloc to the map's allocator signature, which passes a context pointer that is not needed
// here. Memory from it goes back through free.
void* HostAllocate(void*, size_t size)
{
    return malloc(size);
}

uint64_t KeyOf(const egl_cobj_surface* record)
{
    // The key is the record's address, so an entry has to go before the record does, or a new
    // record at the same address could find the old surface.
    return reinterpret_cast<uintptr_t>(record);
}

// Under the bridge mutex.
void Enter(egl_cobj_surface* record, cobj_surface* surface)
{
    if (!bridge.ready) {
        cutils_uintmap_init(&bridge.surfaces, nullptr, HostAllocate, free);
        bridge.ready = true;
    }
    // Without an entry the pair only loses its identity; nothing breaks.
    cutils_uintmap_remove(&bridge.surfaces, KeyOf(record), nullptr);
    (void)cutils_uintmap_insert(&bridge.surfaces, KeyOf(record), surface);
}

// Removes the record's entry when it still names the surface.
void Leave(egl_cobj_surface* record, cobj_surface* surface)
{
    pthread_mutex_lock(&bridge.mutex);
    void* found = nullptr;
    // Enter replaces an earlier entry of the same record, so the surface is compared too.
    // Otherwise the end of an older surface would remove the newer pair.
    if (bridge.ready && cutils_uintmap_lookup(&bridge.surfaces, KeyOf(record), &found) == 0 && found == surface) {
        cutils_uintmap_remove(&bridge.surfaces, KeyOf(record), nullptr);
    }
    pthread_mutex_unlock(&bridge.mutex);
}

// The record's surface with a reference added, or null.  A surface whose
// last reference is already going is not taken back.
cobj_surface* Find(egl_cobj_surface* record)
{
    pthread_mutex_lock(&bridge.mutex);
    void* found = nullptr;
    cobj_surface* surface = nullptr;
    if (bridge.ready && cutils_uintmap_lookup(&bridge.surfaces, KeyOf(record), &found) == 0) {
        auto* candidate = static_cast<cobj_surface*>(found);
        int32_t count = __atomic_load_n(&candidate->refcount, __ATOMIC_ACQUIRE);
        // A plain increment could revive a surface whose count has reached 0. The exchange
        // succeeds only if the count is still the one read, and a failure reloads it: if 1 drops
        // to 0 in between, the loop ends and the answer is null. Leave takes the same mutex, so
        // the entry cannot be removed meanwhile.
        while (count > 0 && !__atomic_compare_exchange_n(&candidate->refcount, &count, count + 1, false,
                                                         __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        }
        surface = count > 0 ? candidate : nullptr;
    }
    pthread_mutex_unlock(&bridge.mutex);
    return surface;
}

// What a surface wrapped around a record's memory keeps: the record.
struct WrappedRecord {
    egl_cobj_surface* record;
    cobj_surface* surface;
};

void ReleaseWrappedRecord(void* data)
{
    auto* wrapped = static_cast<WrappedRecord*>(data);
    // The entry goes while the record is still held, because its address is the key. The surface
    // pointer is only compared, not followed.
    Leave(wrapped->record, wrapped->surface);
    egl_cobj_surface_release(wrapped->record);
    free(wrapped);
}

// What an EGL record over GL storage keeps alive: the surface and the
// instance whose plane handles the record points at.
struct HeldStorage {
    egl_cobj_surface* record;
    cobj_surface* surface;
    cobj_surface_instance* instance;
};

void ReleaseHeldStorage(void* data)
{
    auto* held = static_cast<HeldStorage*>(data);
    // The record is null when wrapping failed, and then no entry was made that would need
    // removing.
    if (held->record != nullptr) {
        Leave(held->record, held->surface);
    }
    cobj_surface_instance_release(held->instance);
    cobj_surface_release(held->surface);
    free(held);
}

}  // namespace

// Returns a surface for the image with a reference for the caller. A surface already paired with
// the record is reused, so that repeated calls share one object; otherwise the record is wrapped
// and the new pair entered. Every path past the first check drops the reference taken on the
// record here.
int gles_egl_image_acquire_surface(gles_context* context, egl_image* image, cobj_surface** out)
{
    *out = nullptr;
    egl_cobj_surface* source = egl_image_acquire_surface(image);
    if (source == nullptr) {
        return GLES_EGL_IMAGE_SURFACE_INVALID;
    }
    if (source->shared == 0) {
        egl_cobj_surface_release(source);
        return GLES_EGL_IMAGE_SURFACE_NOT_SHARED;
    }
    cobj_surface* known = Find(source);
    // Find has already added the caller's reference, so only the record is released.
    if (known != nullptr) {
        egl_cobj_surface_release(source);
        *out = known;
        return GLES_EGL_IMAGE_SURFACE_OK;
    }
    cobj_surface* surface = nullptr;
    const int status = gles_egl_surface_wrap(context->driver_context, source, &surface);
    if (status == GLES_EGL_IMAGE_SURFACE_OK) {
        pthread_mutex_lock(&bridge.mutex);
        Enter(source, surface);
        pthread_mutex_unlock(&bridge.mutex);
        *out = surface;
    }
    // On success the wrapped surface holds its own reference to the record, taken in
    // gles_egl_surface_wrap, so this one can go.
    egl_cobj_surface_release(source);
    return status;
}

int gles_egl_surface_wrap(cctx_context* driver_context, egl_cobj_surface* source, cobj_surface** out)
{
    *out = nullptr;
    // Between one and four planes are accepted, which keeps the loop below inside its array of
    // four.
    if (source->memory.plane_count == 0 || source->memory.plane_count > 4) {
        return GLES_EGL_IMAGE_SURFACE_NOT_SHARED;
    }
    auto* wrapped = static_cast<WrappedRecord*>(calloc(1, sizeof(WrappedRecord)));
    if (wrapped == nullptr) {
        return GLES_EGL_IMAGE_SURFACE_NO_MEMORY;
    }
    // This reference belongs to the wrapped surface, and ReleaseWrappedRecord gives it back.
    egl_cobj_surface_retain(source);
    wrapped->record = source;
    cobj_plane planes[4] = {};
    for (uint32_t p = 0; p < source->memory.plane_count; ++p) {
        const egl_cobj_memory_plane& plane = source->memory.planes[p];
        // A plane without a memory handle gets one made from its GPU address alone.
        planes[p].memory = plane.handle != nullptr ? *plane.handle : cmem_handle{plane.gpu_address, nullptr};
        planes[p].size = plane.size;
        planes[p].offset = plane.offset;
        planes[p].row_stride = static_cast<int32_t>(plane.stride);
    }
    // The wrapped surface holds the EGL record, and with it the memory.
    const cobj_wrap_desc desc{source->memory.width, source->memory.height, 1, planes, 0, 0, 1, ReleaseWrappedRecord,
                              wrapped};
    cobj_surface* surface = cobj_surface_wrap_memory(driver_context, &desc, source->format, source->usage);
    if (surface == nullptr) {
        // No surface exists to run the release callback, so the allocation and the extra reference
        // are undone by hand.
        free(wrapped);
        egl_cobj_surface_release(source);
        return GLES_EGL_IMAGE_SURFACE_NO_MEMORY;
    }
    // The surface is known only after wrapping. Leave needs it later to recognise its own entry.
    wrapped->surface = surface;
    cobj_surface_mark_shared(surface);
    *out = surface;
    return GLES_EGL_IMAGE_SURFACE_OK;
}

// Takes over the caller's reference to the surface, whatever the result: failure releases it
// before returning 2, and success leaves it to ReleaseHeldStorage when the record ends.
int gles_egl_image_store_surface(egl_image* image, cobj_surface* surface)
{
    auto* held = static_cast<HeldStorage*>(calloc(1, sizeof(HeldStorage)));
    cobj_surface_instance* instance = cobj_surface_get_instance(surface);
    cobj_surface_body* body = instance != nullptr ? cobj_surface_instance_body(instance) : nullptr;
    // Both acquisitions are judged together, so either may have succeeded alone. Freeing a null
    // pointer does nothing, but the instance needs its own check.
    if (held == nullptr || body == nullptr) {
        free(held);
        if (instance != nullptr) {
            cobj_surface_instance_release(instance);
        }
        cobj_surface_release(surface);
        return 2;
    }
    held->surface = surface;
    held->instance = instance;
    egl_cobj_memory_desc desc = {};
    desc.width = body->width;
    desc.height = body->height;
    desc.plane_count = cobj_format_plane_count(body->format);
    for (uint32_t p = 0; p < desc.plane_count && p < 4; ++p) {
        cobj_plane& plane = body->planes[p];
        // The descriptor points at the handle inside the instance's body instead of copying it,
        // which is why the held storage keeps the instance as well as the surface.
        desc.planes[p] = {&plane.memory, plane.memory.address, plane.size, plane.offset,
                          static_cast<uint32_t>(plane.row_stride)};
    }
    desc.release = ReleaseHeldStorage;
    desc.release_data = held;
    egl_cobj_surface* record = egl_cobj_surface_wrap_memory(instance->context, &desc, body->format, body->usage);
    if (record == nullptr) {
        // The record field is still null here, so this releases the instance, the surface and the
        // allocation without touching the map.
        ReleaseHeldStorage(held);
        return 2;
    }
    egl_cobj_surface_mark_shared(record);
    pthread_mutex_lock(&bridge.mutex);
    // Set only once the record exists, and together with the entry under the mutex, so that the
    // release callback knows there is a pair to remove.
    held->record = record;
    Enter(record, surface);
    pthread_mutex_unlock(&bridge.mutex);
    // The image receives the record with the reference from its creation, so nothing is released
    // here.
    image->surface = record;
    return 0;
}
