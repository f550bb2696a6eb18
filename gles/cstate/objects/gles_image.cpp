// GL images and the shared trackers of EGL-image surfaces.
#include "gles/cstate/objects/gles_image.h"

#include <stdlib.h>
#include <string.h>

#include "gles/base/cdbg.h"
#include "gles/cframe/cmar/cmar.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/objects/gles_sync.h"
#include "gles/cstate/state/gles_shared_use.h"
#include "gles/cstate/objects/texture/gles_upload.h"

namespace {

// GL_STENCIL_INDEX8's row: how a separate stencil plane is sampled.
constexpr uint32_t kStencilIndex8Row = 25;
// The usage code of a surface a layout change makes.
constexpr uint32_t kConvertedUsage = 9;

int SetSurface(cobj_surface** slot, cobj_surface* surface)
{
    if (*slot == surface) {
        return 0;
    }
    if (surface != nullptr) {
        cobj_surface_retain(surface);
    }
    if (*slot != nullptr) {
        cobj_surface_release(*slot);
    }
    *slot = surface;
    return 1;
}

uint64_t KeyOf(const cobj_surface* surface)
{
    return reinterpret_cast<uintptr_t>(surface);
}

// One shared tracker per shared surface for the whole process: an EGL
// image is taken by contexts of any share group, and their work on it
// orders only when all of them record into one tracker.  The map and the
// records' counts (every context's references together) are changed only
// under its lock, which is taken inside a context's upload mutex, never
// the other way round.  Each context's own map keeps how many of those
// references it holds, so that its teardown can give back what is left.
pthread_mutex_t g_shared_lock = PTHREAD_MUTEX_INITIALIZER;
// Recursive: an EGL call that runs GL work of the context may come inside
// a command that holds it.
pthread_mutex_t g_shared_use_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
cutils_uintmap g_shared;
uint32_t g_shared_entries = 0;  // the map exists while this is above 0

void* SharedAllocate(void*, size_t size)
{
    return malloc(size);
}

// Under the lock.
gles_shared_tracker* SharedAcquireLocked(cctx_context* driver_context, cobj_surface* surface)
{
    void* found = nullptr;
    if (g_shared_entries != 0 && cutils_uintmap_lookup(&g_shared, KeyOf(surface), &found) == 0) {
        auto* shared = static_cast<gles_shared_tracker*>(found);
        ++shared->count;
        return shared;
    }
    auto* shared = static_cast<gles_shared_tracker*>(calloc(1, sizeof(gles_shared_tracker)));
    if (shared == nullptr) {
        CDBG_ERROR(CDBG_MODULE_GLES, "shared tracker allocation failed");
        return nullptr;
    }
    if (cdeps_tracker_init(&shared->tracker, driver_context) != 0) {
        free(shared);
        return nullptr;
    }
    shared->count = 1;
    if (g_shared_entries == 0) {
        cutils_uintmap_init(&g_shared, nullptr, SharedAllocate, free);
    }
    if (cutils_uintmap_insert(&g_shared, KeyOf(surface), shared) != 0) {
        if (g_shared_entries == 0) {
            cutils_uintmap_term(&g_shared);
        }
        cdeps_tracker_term(&shared->tracker);
        free(shared);
        CDBG_ERROR(CDBG_MODULE_GLES, "shared tracker insertion failed");
        return nullptr;
    }
    ++g_shared_entries;
    cdeps_tracker_set_state(&shared->tracker, CDEPS_STATE_DEFINED);
    return shared;
}

// Drops `count` references; the record that loses its last one is taken
// out of the map and returned, for the caller to end outside the lock.
gles_shared_tracker* SharedDropLocked(cobj_surface* surface, int32_t count)
{
    void* found = nullptr;
    if (g_shared_entries == 0 || cutils_uintmap_lookup(&g_shared, KeyOf(surface), &found) != 0) {
        return nullptr;
    }
    auto* shared = static_cast<gles_shared_tracker*>(found);
    shared->count -= count;
    if (shared->count > 0) {
        return nullptr;
    }
    cutils_uintmap_remove(&g_shared, KeyOf(surface), nullptr);
    if (--g_shared_entries == 0) {
        cutils_uintmap_term(&g_shared);
    }
    return shared;
}

void SharedEnd(gles_shared_tracker* shared)
{
    // Nothing else can reach it once it left the map.
    if (shared != nullptr) {
        cdeps_tracker_term(&shared->tracker);
        free(shared);
    }
}

// Under the context's upload mutex.
gles_shared_tracker* AcquireLocked(gles_context* context, cobj_surface* surface)
{
    gles_upload_state& upload = context->upload;
    void* found = nullptr;
    gles_shared_tracker_hold* hold = nullptr;
    if (cutils_uintmap_lookup(&upload.shared_trackers, KeyOf(surface), &found) == 0) {
        hold = static_cast<gles_shared_tracker_hold*>(found);
    } else {
        hold = static_cast<gles_shared_tracker_hold*>(calloc(1, sizeof(gles_shared_tracker_hold)));
        if (hold == nullptr) {
            CDBG_ERROR(CDBG_MODULE_GLES, "shared tracker allocation failed");
            return nullptr;
        }
        if (cutils_uintmap_insert(&upload.shared_trackers, KeyOf(surface), hold) != 0) {
            free(hold);
            CDBG_ERROR(CDBG_MODULE_GLES, "shared tracker insertion failed");
            return nullptr;
        }
        __atomic_store_n(&upload.shared_held, upload.shared_held + 1, __ATOMIC_RELAXED);
    }
    pthread_mutex_lock(&g_shared_lock);
    gles_shared_tracker* shared = SharedAcquireLocked(context->driver_context, surface);
    pthread_mutex_unlock(&g_shared_lock);
    if (shared == nullptr) {
        if (hold->count == 0) {
            cutils_uintmap_remove(&upload.shared_trackers, KeyOf(surface), nullptr);
            free(hold);
            __atomic_store_n(&upload.shared_held, upload.shared_held - 1, __ATOMIC_RELAXED);
        }
        return nullptr;
    }
    hold->shared = shared;
    ++hold->count;
    return shared;
}

// The surface a layout change copies into: with memory of its own, or,
// for an old surface placed in an arena, placed at the old one's place in
// the request's arena (a compressed surface's place is its payload
// plane).  Null when it cannot be made.
cobj_surface* ConvertedSurface(gles_context* context, const gles_image_layout_request* request, cobj_surface* old,
                               cobj_format word)
{
    cobj_surface_instance* current = cobj_surface_get_instance(old);
    cobj_surface_body* body = current != nullptr ? cobj_surface_instance_body(current) : nullptr;
    cobj_surface* made = nullptr;
    if (body != nullptr && body->storage.has_storage != 0) {
        if (request->arena != nullptr) {
            cobj_storage_request placed{};
            placed.extent = cobj_size{body->width, body->height, body->layers != 0 ? body->layers : 1u};
            placed.storage = body->storage;
            made = cobj_surface_create_for_storage(context->driver_context, request->allocation_flags, &placed, word,
                                                   kConvertedUsage);
        }
        if (made != nullptr) {
            if (cobj_format_is_plain_layout(body->format) == 0 && cobj_format_is_plain_layout(word) != 0) {
                cobj_image_take_payload(made->instance, current, request->arena);
            } else {
                cobj_surface_instance_copy_planes(made->instance, current, request->arena);
            }
        }
    } else {
        cobj_size size{};
        cobj_surface_get_size(old, &size);
        made = cobj_surface_create(context->driver_context, request->allocation_flags, &size, word, kConvertedUsage);
    }
    if (current != nullptr) {
        cobj_surface_instance_release(current);
    }
    return made;
}

// The GPU copy of the old surface's contents into the new one, read under
// `tracker`; waits for it.  0 or a status.
int CopyIntoConverted(gles_context* context, cobj_surface* old, cobj_surface* made, cdeps_tracker* tracker,
                      cdeps_tracker* written)
{
    gles_upload_object* object = gles_context_get_upload_object(context);
    cobj_surface_instance* from = cobj_surface_get_instance(old);
    cobj_surface_instance* to = cobj_surface_get_instance(made);
    int status = GLES_STATUS_NO_MEMORY;
    if (object != nullptr && from != nullptr && to != nullptr) {
        const gles_upload_job job{from, tracker, to, written, 0, 0, {}};
        status = gles_upload_blit(object, &job, nullptr, 0) != 0 ? GLES_STATUS_FAILED : 0;
        if (status == 0 && cdeps_tracker_wait(written, nullptr) != 0) {
            status = GLES_STATUS_FAILED;
        }
    }
    if (to != nullptr) {
        cobj_surface_instance_release(to);
    }
    if (from != nullptr) {
        cobj_surface_instance_release(from);
    }
    if (object != nullptr) {
        gles_upload_object_release(object);
    }
    return status;
}

}  // namespace

int gles_image_convert_layout(gles_context* context, const gles_image_layout_request* request,
                              cdeps_tracker* tracker, cmar_event* event)
{
    cobj_surface* old = request->description->primary;
    if (old == nullptr) {
        return GLES_STATUS_FAILED;
    }
    // A word given a layout is no longer compressed.
    const cobj_format word = gles_format_word_set_layout(cobj_surface_get_format(old), request->layout);
    cobj_surface* made = ConvertedSurface(context, request, old, word);
    if (made == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    cdeps_tracker written;
    int status = cdeps_tracker_init(&written, context->driver_context);
    if (status != 0) {
        cobj_surface_release(made);
        return status;
    }
    cdeps_tracker_set_state(tracker, CDEPS_STATE_DEFINED);
    status = gles_sync_order_resource(context, tracker);
    if (status == 0 && event != nullptr) {
        status = cdeps_add_writer(tracker, event, nullptr, CDEPS_ACCESS_OUTSIDE);
    }
    if (status == 0) {
        status = CopyIntoConverted(context, old, made, tracker, &written);
        (void)cdeps_tracker_clear(tracker);
    }
    cdeps_tracker_term(&written);
    if (status == 0) {
        (void)gles_image_surface_set_primary(request->description, made);
    }
    cobj_surface_release(made);
    return status;
}

gles_shared_tracker* gles_shared_tracker_acquire(gles_context* context, cobj_surface* surface)
{
    if (context == nullptr || surface == nullptr || context->upload.map_ready == 0) {
        return nullptr;
    }
    pthread_mutex_lock(&context->upload.mutex);
    gles_shared_tracker* shared = AcquireLocked(context, surface);
    pthread_mutex_unlock(&context->upload.mutex);
    return shared;
}

void gles_shared_tracker_release(gles_context* context, cobj_surface* surface)
{
    if (context == nullptr || surface == nullptr || context->upload.map_ready == 0) {
        return;
    }
    gles_upload_state& upload = context->upload;
    gles_shared_tracker* dead = nullptr;
    pthread_mutex_lock(&upload.mutex);
    void* found = nullptr;
    // Only a reference this context holds is given back.
    if (cutils_uintmap_lookup(&upload.shared_trackers, KeyOf(surface), &found) == 0) {
        auto* hold = static_cast<gles_shared_tracker_hold*>(found);
        if (--hold->count == 0) {
            cutils_uintmap_remove(&upload.shared_trackers, KeyOf(surface), nullptr);
            free(hold);
            __atomic_store_n(&upload.shared_held, upload.shared_held - 1, __ATOMIC_RELAXED);
        }
        pthread_mutex_lock(&g_shared_lock);
        dead = SharedDropLocked(surface, 1);
        pthread_mutex_unlock(&g_shared_lock);
    }
    pthread_mutex_unlock(&upload.mutex);
    SharedEnd(dead);
}

void gles_shared_trackers_release_context(gles_context* context)
{
    gles_upload_state& upload = context->upload;
    cutils_uintmap_iter iter;
    cutils_uintmap_iter_init(&iter, &upload.shared_trackers);
    uint64_t key = 0;
    void* value = nullptr;
    while (cutils_uintmap_iter_next(&iter, &key, &value) == 0) {
        auto* hold = static_cast<gles_shared_tracker_hold*>(value);
        pthread_mutex_lock(&g_shared_lock);
        gles_shared_tracker* dead = SharedDropLocked(reinterpret_cast<cobj_surface*>(key), hold->count);
        pthread_mutex_unlock(&g_shared_lock);
        SharedEnd(dead);
        free(hold);
    }
    __atomic_store_n(&upload.shared_held, 0, __ATOMIC_RELAXED);
}

void gles_shared_use_lock()
{
    pthread_mutex_lock(&g_shared_use_lock);
}

void gles_shared_use_unlock()
{
    pthread_mutex_unlock(&g_shared_use_lock);
}

void gles_shared_use_destroy(gles_context* context, void (*destroy)(gles_context*))
{
    if (context == nullptr || __atomic_load_n(&context->upload.shared_held, __ATOMIC_RELAXED) == 0) {
        destroy(context);
        return;
    }
    gles_shared_use_lock();
    // The depth dies with the context: a wait inside gives the lock up
    // and takes it back by it.
    ++context->upload.shared_use_depth;
    destroy(context);
    gles_shared_use_unlock();
}

gles_shared_tracker* gles_shared_tracker_find(const cobj_surface* surface)
{
    pthread_mutex_lock(&g_shared_lock);
    void* found = nullptr;
    const bool known = g_shared_entries != 0 && cutils_uintmap_lookup(&g_shared, KeyOf(surface), &found) == 0;
    pthread_mutex_unlock(&g_shared_lock);
    return known ? static_cast<gles_shared_tracker*>(found) : nullptr;
}

void gles_image_surface_init(gles_image_surface* description)
{
    memset(description, 0, sizeof(*description));
}

void gles_image_surface_release(gles_image_surface* description)
{
    if (description->event != nullptr) {
        cmar_event_release(description->event);
        description->event = nullptr;
    }
    SetSurface(&description->primary, nullptr);
    SetSurface(&description->stencil, nullptr);
}

int gles_image_surface_set_primary(gles_image_surface* description, cobj_surface* surface)
{
    return SetSurface(&description->primary, surface);
}

int gles_image_surface_set_stencil(gles_image_surface* description, cobj_surface* surface)
{
    return SetSurface(&description->stencil, surface);
}

void gles_image_surface_set_event(gles_image_surface* description, cmar_event* event)
{
    if (event != nullptr) {
        cmar_event_retain(event);
    }
    if (description->event != nullptr) {
        cmar_event_release(description->event);
    }
    description->event = event;
}

int gles_image_init(gles_context* context, gles_image* image)
{
    memset(image, 0, sizeof(*image));
    image->context = context;
    const int status = cdeps_tracker_init(&image->tracker, context->driver_context);
    if (status != 0) {
        return status;
    }
    image->active_tracker = &image->tracker;
    gles_image_framebuffer_list_init(&image->framebuffers);
    return GLES_STATUS_OK;
}

int gles_image_select_tracker(gles_image* image)
{
    if (image->primary == nullptr || cobj_surface_is_shared(image->primary) == 0) {
        image->active_tracker = &image->tracker;
        return GLES_STATUS_OK;
    }
    if (image->active_tracker != &image->tracker) {
        // Already on the surface's shared tracker: a second reference
        // would never be dropped.
        return GLES_STATUS_OK;
    }
    gles_shared_tracker* shared = gles_shared_tracker_acquire(image->context, image->primary);
    if (shared == nullptr) {
        image->active_tracker = &image->tracker;
        return GLES_STATUS_NO_MEMORY;
    }
    image->active_tracker = &shared->tracker;
    return GLES_STATUS_OK;
}

void gles_image_destroy(gles_image* image)
{
    if (image->active_tracker != &image->tracker && image->active_tracker != nullptr && image->primary != nullptr) {
        gles_shared_tracker_release(image->context, image->primary);
    }
    image->active_tracker = nullptr;
    gles_image_framebuffer_list_term(&image->framebuffers);
    cdeps_tracker_term(&image->tracker);
    if (image->stencil_tracker != nullptr) {
        cdeps_tracker_term(image->stencil_tracker);
        cmem_slab_free(image->stencil_tracker);
        image->stencil_tracker = nullptr;
    }
    SetSurface(&image->primary, nullptr);
    SetSurface(&image->stencil, nullptr);
}

cobj_format gles_image_get_format_word(gles_image* image, int stencil)
{
    if (stencil != 0 && image->stencil != nullptr) {
        const gles_format reference = gles_format_reference(kStencilIndex8Row);
        return gles_format_depth_stencil_swizzle(&reference, cobj_surface_get_format(image->stencil), stencil);
    }
    if (image->primary == nullptr) {
        return 0;
    }
    return gles_format_depth_stencil_swizzle(&image->format, cobj_surface_get_format(image->primary), stencil);
}

int gles_image_attach_tracker(gles_image* image)
{
    if (image->stencil_tracker != nullptr) {
        return GLES_STATUS_OK;
    }
    cdeps_tracker* tracker = gles_context_alloc_tracker(image->context);
    if (tracker == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    const int status = cdeps_tracker_init(tracker, image->context->driver_context);
    if (status != 0) {
        cmem_slab_free(tracker);
        return status;
    }
    image->stencil_tracker = tracker;
    return GLES_STATUS_OK;
}

int gles_image_sync_from_desc(gles_image* image, const gles_image_surface* description)
{
    int changed = 0;
    if (image->primary != description->primary) {
        // The old surface's shared tracker is let go before the surface,
        // which is its key.
        if (image->active_tracker != &image->tracker && image->active_tracker != nullptr && image->primary != nullptr) {
            gles_shared_tracker_release(image->context, image->primary);
        }
        image->active_tracker = &image->tracker;
        changed = SetSurface(&image->primary, description->primary);
    }
    // A surface shared since the last synchronisation moves the image onto
    // its shared tracker.  One that cannot be had leaves the image on its
    // own tracker: its work is still ordered, only not against other
    // images.
    if (gles_image_select_tracker(image) != GLES_STATUS_OK) {
        gles_set_error(image->context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
    }
    changed |= SetSurface(&image->stencil, description->stencil);
    image->format = description->format;
    image->size[0] = description->size[0];
    image->size[1] = description->size[1];
    image->sampling = description->sampling;
    for (int i = 0; i < 3; ++i) {
        image->extra[i] = description->extra[i];
    }
    return changed;
}
