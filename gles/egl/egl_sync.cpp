/*
 * Implements fence and native syncs of a display, and the reference-counted fence timeline. The
 * sync entries take a display reference through egl_entry_display, do their work, record the
 * result in the thread's error and drop that reference. A new sync is put on its display's list,
 * and that list, guarded by the display's sync mutex, is what makes a handle valid for later
 * calls. Lifetime is by reference count: the list owns one reference and a client wait borrows
 * another, so a sync can leave the list while a thread still waits on it. Fence syncs go to the GL
 * layer's fence object operations, other types to the window system back end.
 */
#include "gles/egl/egl_sync.h"

#include <stddef.h>
#include <stdlib.h>
#include <unistd.h>

#include "gles/cframe/cmar/cmar.h"
#include "gles/egl/egl_client_api.h"
#include "gles/egl/egl_context.h"
#include "gles/egl/egl_display.h"
#include "gles/egl/egl_entries.h"
#include "gles/egl/egl_thread.h"
#include "gles/egl/egl_surface_frames.h"
#include "gles/egl/winsys/egl_winsys.h"
#include "umd/utils/core/layout.h"

struct egl_fence_timeline {
    int32_t reference_count;  // atomic
    base_fence_timeline timeline;
    // Not owned: releasing the timeline leaves the owner untouched.
    void* owner;
};

namespace {

constexpr EGLTimeKHR FOREVER = EGL_FOREVER_KHR;

// Steps back from the embedded link to the sync around it, so node must be non-null and come from
// a display's sync list.
egl_sync* sync_of(cutils_list_node* node)
{
    return CONTAINER_OF(node, egl_sync, link);
}

// Runs when the last reference goes, and also on a sync whose creation stopped halfway. The record
// starts zeroed, so each member that was never set up is null and passed over or, like the
// timeline, accepted as null.
void destroy_sync(egl_sync* sync)
{
    if (sync->completion_event != nullptr) {
        cmar_event_release(sync->completion_event);
    }
    const egl_gl_object_ops* objects = egl_client_api_get()->objects;
    if (sync->gl_fence != nullptr && objects != nullptr) {
        objects->fence_sync_release(sync->gl_fence);
    }
    egl_fence_timeline_release(sync->timeline);
    // Only native types initialise the semaphore and native fence, so type decides whether they
    // may be torn down. The descriptor is tested against -1 because 0 is a valid descriptor.
    if (sync->type != EGL_SYNC_FENCE_KHR) {
        base_fence_close(&sync->native_fence);
        sem_destroy(&sync->fence_ready);
        if (sync->native_fd != -1) {
            close(sync->native_fd);
        }
    }
    free(sync);
}

// The caller must already be sure the sync is alive, through a reference of its own or the sync
// mutex with the sync listed. That is why relaxed ordering is enough here.
void sync_retain(egl_sync* sync)
{
    __atomic_add_fetch(&sync->reference_count, 1, __ATOMIC_RELAXED);
}

void sync_release(egl_sync* sync)
{
    // Release ordering publishes this thread's writes and acquire ordering lets the last holder
    // see everyone else's before teardown. The sync must not be touched after this call unless the
    // caller holds another reference.
    if (__atomic_sub_fetch(&sync->reference_count, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        sync->release(sync);
    }
}

// Looks the handle up by address, so a stale or foreign pointer can be turned down before any of
// its fields are read.
bool listed(egl_display* display, egl_sync* sync)
{
    return cutils_list_contains(&display->syncs, &sync->link) != 0;
}

// The lookup every entry but creation makes: on EGL_SUCCESS the display's
// sync mutex is held.
EGLint lock_sync(egl_display* display, egl_sync* sync)
{
    // The sync mutex is taken before the state mutex; code that nests them the other way round
    // could deadlock. The state mutex is held just long enough to read the state.
    pthread_mutex_lock(&display->sync_mutex);
    pthread_mutex_lock(&display->state_mutex);
    const bool uninitialised = display->state == EGL_DISPLAY_UNINITIALISED;
    pthread_mutex_unlock(&display->state_mutex);
    EGLint error = EGL_SUCCESS;
    // An uninitialised display is reported ahead of a bad handle, and the list is not searched in
    // that case.
    if (uninitialised) {
        error = EGL_NOT_INITIALIZED;
    } else if (sync == nullptr || !listed(display, sync)) {
        error = EGL_BAD_PARAMETER;
    }
    if (error != EGL_SUCCESS) {
        pthread_mutex_unlock(&display->sync_mutex);
    }
    return error;
}

EGLint create_sync(egl_display* display, egl_thread_state* state, EGLenum type, const EGLint* attributes,
                   egl_sync** out)
{
    // Only the condition may be given; the back end reads the list as given.
    EGLint condition = 0;
    // Counts list entries, not pairs: one condition gives 2, the same condition given twice gives
    // 4. A fence sync accepts only 0 or 2, so the repeated one ends in EGL_BAD_ATTRIBUTE.
    size_t count = 0;
    if (attributes != nullptr) {
        for (const EGLint* pair = attributes; pair[0] != EGL_NONE; pair += 2) {
            if (pair[0] != EGL_SYNC_CONDITION_KHR) {
                return EGL_BAD_ATTRIBUTE;
            }
            condition = pair[1];
            count += 2;
        }
    }
    auto* sync = static_cast<egl_sync*>(calloc(1, sizeof(egl_sync)));
    if (sync == nullptr) {
        return EGL_BAD_ALLOC;
    }
    sync->release = destroy_sync;
    // This first reference becomes the list's once the sync is listed; on failure it is dropped
    // below, which frees the record.
    sync->reference_count = 1;
    sync->type = type;
    sync->native_fd = -1;
    EGLint error = EGL_SUCCESS;
    if (type == EGL_SYNC_FENCE_KHR) {
        const bool one_condition = count == 2 && (condition == EGL_SYNC_PRIOR_COMMANDS_COMPLETE_KHR ||
                                                  condition == EGL_SYNC_PRIOR_COMMANDS_IMPLICIT_EXTERNAL_ARM);
        const egl_gl_object_ops* objects = egl_client_api_get()->objects;
        // Attribute errors are reported before context errors. With no attributes condition stays
        // 0, which passes here and makes an ordinary, non-implicit fence.
        if (count != 0 && !one_condition) {
            error = EGL_BAD_ATTRIBUTE;
        } else if (state->context == nullptr || state->context->gles_context == nullptr ||
                   state->context->display != display) {
            // A fence follows the work of the current context, which must
            // be of the display the fence is made on.
            error = EGL_BAD_MATCH;
        } else if (objects == nullptr) {
            error = EGL_BAD_ALLOC;
        } else {
            const int implicit = condition == EGL_SYNC_PRIOR_COMMANDS_IMPLICIT_EXTERNAL_ARM ? 1 : 0;
            sync->gl_fence = objects->fence_sync_create(state->context->gles_context, implicit, 0);
            if (sync->gl_fence == nullptr) {
                error = EGL_BAD_ALLOC;
            }
        }
    } else {
        // The native record is set up before the back end sees it, so that
        // the teardown of any native sync closes what it holds.
        sync->native_fence.fd = -1;
        // If the semaphore cannot be initialised, the type is switched to fence so that
        // destroy_sync does not call sem_destroy on it.
        if (sem_init(&sync->fence_ready, 0, 0) != 0) {
            sync->type = EGL_SYNC_FENCE_KHR;  // nothing native to tear down
            error = EGL_BAD_ALLOC;
        } else {
            error = egl_winsys_create_native_sync(display->ops, display->connection, type, attributes,
                                                  &sync->native_fd);
        }
    }
    // Listing comes last, so no other thread can look the sync up before its fence or descriptor
    // exists.
    if (error == EGL_SUCCESS) {
        error = egl_display_list_object(display, &display->sync_mutex, &display->syncs, &sync->link);
    }
    if (error != EGL_SUCCESS) {
        sync_release(sync);
        return error;
    }
    *out = sync;
    return EGL_SUCCESS;
}

}  // namespace

extern "C" {

EGLSyncKHR eglCreateSyncKHR(EGLDisplay dpy, EGLenum type, const EGLint* attrib_list)
{
    egl_thread_state* state = nullptr;
    // A null display means no reference was taken, so the early return has nothing to release;
    // every later path must release it.
    egl_display* display = egl_entry_display(dpy, &state);
    if (display == nullptr) {
        return EGL_NO_SYNC_KHR;
    }
    egl_sync* sync = nullptr;
    const EGLint error = create_sync(display, state, type, attrib_list, &sync);
    state->error = static_cast<uint32_t>(error);
    egl_display_release(display);
    return error == EGL_SUCCESS ? static_cast<EGLSyncKHR>(sync) : EGL_NO_SYNC_KHR;
}

EGLBoolean eglDestroySyncKHR(EGLDisplay dpy, EGLSyncKHR handle)
{
    egl_thread_state* state = nullptr;
    egl_display* display = egl_entry_display(dpy, &state);
    if (display == nullptr) {
        return EGL_FALSE;
    }
    auto* sync = static_cast<egl_sync*>(handle);
    const EGLint error = lock_sync(display, sync);
    if (error == EGL_SUCCESS) {
        // Unlisting under the mutex makes the handle invalid for later lookups. The list's
        // reference is dropped after unlocking, and the memory lasts until any client wait in
        // progress drops its own.
        cutils_list_remove(&display->syncs, &sync->link);
        pthread_mutex_unlock(&display->sync_mutex);
        sync_release(sync);
    }
    state->error = static_cast<uint32_t>(error);
    egl_display_release(display);
    return error == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
}

EGLint eglClientWaitSyncKHR(EGLDisplay dpy, EGLSyncKHR handle, EGLint flags, EGLTimeKHR timeout)
{
    egl_thread_state* state = nullptr;
    egl_display* display = egl_entry_display(dpy, &state);
    if (display == nullptr) {
        return EGL_FALSE;
    }
    auto* sync = static_cast<egl_sync*>(handle);
    const EGLint error = lock_sync(display, sync);
    state->error = static_cast<uint32_t>(error);
    if (error != EGL_SUCCESS) {
        egl_display_release(display);
        return EGL_FALSE;
    }
    // A reference keeps the sync alive while the wait runs unlocked.
    sync_retain(sync);
    // A wait may last as long as the timeout, so neither the sync mutex nor the display reference
    // is kept across it. Past this point only the sync itself may be used, not the display.
    pthread_mutex_unlock(&display->sync_mutex);
    egl_display_release(display);

    const egl_gl_object_ops* objects = egl_client_api_get()->objects;
    EGLint status = EGL_FALSE;
    if (objects != nullptr && sync->gl_fence != nullptr) {
        // EGL_FOREVER_KHR is passed on as a separate flag beside the raw timeout value. The flush
        // flag is reduced to 0 or 1, and other bits in flags are ignored.
        const gles_fence_wait wait = {timeout == FOREVER ? 1u : 0u, static_cast<uint64_t>(timeout),
                                      (flags & EGL_SYNC_FLUSH_COMMANDS_BIT_KHR) != 0 ? 1u : 0u, 0};
        auto* context = static_cast<gles_context*>(egl_get_current_gles_context());
        switch (objects->fence_sync_client_wait(context, sync->gl_fence, &wait)) {
        case GLES_FENCE_ALREADY_SIGNALLED:
        case GLES_FENCE_SIGNALLED:
        case GLES_FENCE_WAIT_FAILED:
            status = EGL_CONDITION_SATISFIED_KHR;
            break;
        case GLES_FENCE_TIMEOUT_EXPIRED:
            status = EGL_TIMEOUT_EXPIRED_KHR;
            break;
        default:
            status = EGL_FALSE;
            break;
        }
    }
    sync_release(sync);
    return status;
}

EGLint eglWaitSyncKHR(EGLDisplay dpy, EGLSyncKHR handle, EGLint flags)
{
    egl_thread_state* state = nullptr;
    egl_display* display = egl_entry_display(dpy, &state);
    if (display == nullptr) {
        return EGL_FALSE;
    }
    auto* sync = static_cast<egl_sync*>(handle);
    auto* context = static_cast<gles_context*>(egl_get_current_gles_context());
    EGLint error = EGL_SUCCESS;
    // These checks come before the lookup, so the mutex is held only if lock_sync itself returned
    // EGL_SUCCESS.
    if (context == nullptr) {
        error = EGL_BAD_MATCH;
    } else if (flags != 0 || sync == nullptr) {
        error = EGL_BAD_PARAMETER;
    } else {
        error = lock_sync(display, sync);
    }
    if (error == EGL_SUCCESS) {
        const egl_gl_object_ops* objects = egl_client_api_get()->objects;
        // The sync mutex stays held over this call, so the sync cannot be unlisted meanwhile and
        // needs no extra reference. A failure here changes error, but the unlock below still runs
        // because it sits in the same block.
        if (objects == nullptr || sync->gl_fence == nullptr ||
            objects->fence_sync_server_wait(context, sync->gl_fence, 0) != 0) {
            error = EGL_BAD_ALLOC;
        }
        pthread_mutex_unlock(&display->sync_mutex);
    }
    state->error = static_cast<uint32_t>(error);
    egl_display_release(display);
    return error == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
}

EGLBoolean eglGetSyncAttribKHR(EGLDisplay dpy, EGLSyncKHR handle, EGLint attribute, EGLint* value)
{
    egl_thread_state* state = nullptr;
    egl_display* display = egl_entry_display(dpy, &state);
    if (display == nullptr) {
        return EGL_FALSE;
    }
    auto* sync = static_cast<egl_sync*>(handle);
    EGLint error = lock_sync(display, sync);
    if (error == EGL_SUCCESS) {
        const egl_gl_object_ops* objects = egl_client_api_get()->objects;
        if (value == nullptr) {
            error = EGL_BAD_PARAMETER;
        } else if (attribute == EGL_SYNC_TYPE_KHR) {
            *value = static_cast<EGLint>(sync->type);
        } else if (attribute == EGL_SYNC_CONDITION_KHR) {
            *value = EGL_SYNC_PRIOR_COMMANDS_COMPLETE_KHR;
        } else if (attribute == EGL_SYNC_STATUS_KHR) {
            // Only a status of exactly 1 counts as signalled; a sync without a GL fence reads as
            // unsignalled.
            const bool signalled =
                objects != nullptr && sync->gl_fence != nullptr && objects->fence_sync_get_status(sync->gl_fence) == 1;
            *value = signalled ? EGL_SIGNALED_KHR : EGL_UNSIGNALED_KHR;
        } else {
            // Attributes not handled above are left to the back end, whose result becomes the
            // error of the call.
            error = egl_winsys_get_native_sync_attribute(display->ops, display->connection, &sync->native_fd,
                                                         attribute, value);
        }
        pthread_mutex_unlock(&display->sync_mutex);
    }
    state->error = static_cast<uint32_t>(error);
    egl_display_release(display);
    return error == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
}

}  // extern "C"

void egl_display_destroy_syncs(egl_display* display)
{
    // Each node is popped before its reference is dropped, since the release may free the memory
    // holding the link. A sync that a client wait still holds outlives the list.
    while (cutils_list_node* node = cutils_list_pop_front(&display->syncs)) {
        sync_release(sync_of(node));
    }
}

egl_fence_timeline* egl_fence_timeline_create(cctx_context* driver_context, void* owner)
{
    auto* timeline = static_cast<egl_fence_timeline*>(calloc(1, sizeof(egl_fence_timeline)));
    if (timeline == nullptr) {
        return nullptr;
    }
    // The count is not set yet, so a failed initialisation frees the record directly instead of
    // going through the release function.
    if (base_fence_timeline_init(driver_context, &timeline->timeline) != 0) {
        free(timeline);
        return nullptr;
    }
    timeline->reference_count = 1;
    timeline->owner = owner;
    return timeline;
}

// Accepts null, which lets destroy_sync pass a timeline that was never set. The last release
// resets the timeline's fence descriptor before freeing the record.
void egl_fence_timeline_release(egl_fence_timeline* timeline)
{
    if (timeline != nullptr && __atomic_sub_fetch(&timeline->reference_count, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        base_fence_fd_reset(&timeline->timeline.id);
        free(timeline);
    }
}
