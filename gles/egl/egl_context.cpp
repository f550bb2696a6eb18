/*
 * Validates, builds, queries and tears down the records behind EGLContext handles. Creation checks
 * the request first, then makes the semaphore, fence timeline, GL context and job queue, and lists
 * the record on the display last, so an earlier failure can be rolled back before other threads
 * can find it. The list owns one reference and users take further ones; dropping the last posts a
 * semaphore and does not free. The memory goes in destroy_now, reached from destruction or
 * termination when the context is idle, and from the unbind when it left the list while current.
 */
#include "gles/egl/egl_context.h"

#include <EGL/eglext.h>
#include <errno.h>
#include <stdlib.h>

#include "gles/base/osu.h"
#include "gles/cframe/cmar/cmar.h"
#include "gles/egl/egl_config.h"
#include "gles/egl/egl_display.h"
#include "gles/egl/egl_gl_context.h"
#include "gles/egl/egl_surface.h"
#include "gles/egl/egl_sync.h"
#include "gles/egl/egl_thread.h"
#include "gles/egl/egl_surface_frames.h"

namespace {

// The values are labels, not a scale: high is 1 and low is 2, so they can't be compared by size.
// eglQueryContext reads the GL context's priority back with the same numbers.
constexpr uint32_t kPriorityMedium = 0;
constexpr uint32_t kPriorityHigh = 1;
constexpr uint32_t kPriorityLow = 2;
constexpr uint32_t kMaxVersionPart = 255;

pthread_mutex_t* current_mutex()
{
    return osu_static_mutex(OSU_STATIC_MUTEX_EGL_CURRENT);
}

// Runs when the count reaches zero. It frees nothing, since the thread that drops the last
// reference may be a mere user of the context; destroy_now, on the destroying thread, waits for
// this post.
void release_signal(egl_context* context)
{
    sem_post(&context->destroyed);
}

// Needs context_mutex held. It forms the link's address without reading the record, so a handle
// can be looked up before anything in it is relied on.
bool listed(egl_display* display, const egl_context* context)
{
    return cutils_list_contains(&display->contexts, &context->link) != 0;
}

// Needs context_mutex held and the context on the list. The list's reference is not dropped here;
// the caller still has to release it.
void unlink_context(egl_display* display, egl_context* context)
{
    cutils_list_remove(&display->contexts, &context->link);
    context->link.next = context->link.prev = nullptr;
}

// Waits until every transient user dropped its reference, then frees.
void destroy_now(egl_context* context)
{
    // The semaphore starts at 0 and is posted when the count reaches zero, so a caller must have
    // given back the list's reference and its own first, or this wait would not end.
    osu_sem_wait(&context->destroyed);
    egl_gl_context_destroy(context->gles_context);
    sem_destroy(&context->destroyed);
    cmar_queue_release(context->job_queue);
    egl_fence_timeline_release(context->fence_timeline);
    free(context);
}

// Accepts 1.0, 1.1, 2.0 and 3.0 to 3.2; 2.1 fails, for example. Negative parts are refused before
// the casts, which would turn them into large unsigned numbers.
bool version_supported(EGLint major, EGLint minor)
{
    if (major < 0 || minor < 0 || static_cast<uint32_t>(major) > kMaxVersionPart ||
        static_cast<uint32_t>(minor) > kMaxVersionPart) {
        return false;
    }
    return (major == 1 && minor <= 1) || (major == 2 && minor == 0) || (major == 3 && minor <= 2);
}

// The defaults are what an absent or empty attribute list asks for: version 1.0, medium priority,
// and no debug, robustness or reset notification.
struct create_request {
    EGLint major = 1;
    EGLint minor = 0;
    int debug = 0;
    int robust_access = 0;
    int lose_on_reset = 0;
    uint32_t priority = kPriorityMedium;
};

// Walks the pairs up to EGL_NONE and stops at the first bad one. A repeated attribute overwrites
// the earlier value. On an error the request may be partly filled, so the caller drops it.
EGLint parse_attributes(const EGLint* attributes, create_request* request)
{
    for (const EGLint* pair = attributes; pair != nullptr && pair[0] != EGL_NONE; pair += 2) {
        const EGLint value = pair[1];
        switch (pair[0]) {
        case EGL_CONTEXT_MAJOR_VERSION_KHR:
            // Stored unchecked, because major and minor come in either order and can be judged
            // only as a pair: a list with just a minor of 1 means 1.1, which is valid, while major
            // 2 with that minor is not.
            request->major = value;
            break;
        case EGL_CONTEXT_MINOR_VERSION_KHR:
            request->minor = value;
            break;
        case EGL_CONTEXT_FLAGS_KHR:
            if (value != 0 && value != EGL_CONTEXT_OPENGL_DEBUG_BIT_KHR) {
                return EGL_BAD_ATTRIBUTE;
            }
            request->debug = value & EGL_CONTEXT_OPENGL_DEBUG_BIT_KHR;
            break;
        case EGL_CONTEXT_OPENGL_ROBUST_ACCESS_EXT:
            if (value != 0 && value != 1) {
                return EGL_BAD_ATTRIBUTE;
            }
            request->robust_access = value;
            break;
        case EGL_CONTEXT_OPENGL_RESET_NOTIFICATION_STRATEGY_EXT:
            if (value != EGL_NO_RESET_NOTIFICATION_EXT && value != EGL_LOSE_CONTEXT_ON_RESET_EXT) {
                return EGL_BAD_ATTRIBUTE;
            }
            request->lose_on_reset = value == EGL_LOSE_CONTEXT_ON_RESET_EXT;
            break;
        case EGL_CONTEXT_PRIORITY_LEVEL_IMG:
            if (value == EGL_CONTEXT_PRIORITY_HIGH_IMG) {
                request->priority = kPriorityHigh;
            } else if (value == EGL_CONTEXT_PRIORITY_MEDIUM_IMG) {
                request->priority = kPriorityMedium;
            } else if (value == EGL_CONTEXT_PRIORITY_LOW_IMG) {
                request->priority = kPriorityLow;
            } else {
                return EGL_BAD_ATTRIBUTE;
            }
            break;
        default:
            return EGL_BAD_ATTRIBUTE;
        }
    }
    return EGL_SUCCESS;
}

// Every major other than 1 and 2 maps to the ES3 bit, so the version has to pass version_supported
// first, which leaves 3 as the one remaining case.
EGLint renderable_bit(EGLint major)
{
    return major == 1 ? EGL_OPENGL_ES_BIT : major == 2 ? EGL_OPENGL_ES2_BIT : EGL_OPENGL_ES3_BIT_KHR;
}

// Undoes whatever part of a record creation got made.
void rollback(egl_context* context)
{
    // A set callback doubles as the mark that sem_init succeeded, because create_checked stores it
    // right after that call. Unlike destroy_now this does not wait on the semaphore: the record
    // was not listed, so no other thread can have acquired it.
    if (context == nullptr) {
        return;
    }
    cmar_queue_release(context->job_queue);
    if (context->release_callback != nullptr) {
        sem_destroy(&context->destroyed);
    }
    egl_fence_timeline_release(context->fence_timeline);
    egl_gl_context_destroy(context->gles_context);
    free(context);
}

EGLint create_checked(egl_display* display, const egl_config* cfg, egl_context* share, create_request request,
                      egl_context** out);

// The config, the attributes and the version are checked before the share
// context, whose reference is taken only for the creation.
EGLint create(egl_display* display, EGLConfig config, egl_context* share, const EGLint* attributes,
              egl_context** out)
{
    auto* cfg = static_cast<const egl_config*>(config);
    // A null config is allowed and skips both config checks; the record then carries config ID 0.
    if (cfg != nullptr && egl_config_is_valid(display, cfg) != EGL_SUCCESS) {
        return EGL_BAD_CONFIG;
    }
    create_request request;
    EGLint error = parse_attributes(attributes, &request);
    if (error != EGL_SUCCESS) {
        return error;
    }
    if (!version_supported(request.major, request.minor)) {
        return EGL_BAD_MATCH;
    }
    // The config must name the requested major among its renderable types: major 2 needs
    // EGL_OPENGL_ES2_BIT set, or the creation ends with EGL_BAD_CONFIG.
    if (cfg != nullptr && (cfg->renderable_type & renderable_bit(request.major)) == 0) {
        return EGL_BAD_CONFIG;
    }
    if (share == nullptr) {
        return create_checked(display, cfg, nullptr, request, out);
    }
    // The reference keeps the share context's memory in place while its GL context and flags are
    // read: a concurrent eglDestroyContext would block in destroy_now until the release below.
    error = egl_context_acquire(display, share);
    if (error != EGL_SUCCESS) {
        return error;
    }
    error = create_checked(display, cfg, share, request, out);
    egl_context_release(share);
    return error;
}

// Builds the record in stages, each failure undoing the earlier ones. The caller has validated the
// version and holds a reference on the share context, if there is one. The out pointer is written
// on success alone.
EGLint create_checked(egl_display* display, const egl_config* cfg, egl_context* share, create_request request,
                      egl_context** out)
{
    if (share != nullptr) {
        // The requested version goes in, and what the call leaves in level becomes the version of
        // the new record. A major that differs from the share context's API level is refused
        // before anything is allocated.
        gles_api_request level = {static_cast<uint32_t>(request.major), static_cast<uint32_t>(request.minor)};
        egl_gl_context_copy_api_level(&level, share->gles_context);
        if (level.major != egl_gl_context_api_level(share->gles_context)) {
            return EGL_BAD_CONTEXT;
        }
        request.major = static_cast<EGLint>(level.major);
        request.minor = static_cast<EGLint>(level.minor);
    }
    // Zeroed memory matters: rollback tells by null members how far the creation got.
    auto* context = static_cast<egl_context*>(calloc(1, sizeof(egl_context)));
    if (context == nullptr) {
        return EGL_BAD_ALLOC;
    }
    context->display = display;
    context->config_id = cfg != nullptr ? static_cast<uint32_t>(cfg->config_id) : 0;
    context->major = static_cast<uint32_t>(request.major);
    context->minor = static_cast<uint32_t>(request.minor);
    // This first reference belongs to the display's list, and is given up by eglDestroyContext or
    // egl_context_list_destroy.
    context->reference_count = 1;
    context->robust_access = static_cast<uint8_t>(request.robust_access);
    context->lose_on_reset = static_cast<uint8_t>(request.lose_on_reset);
    context->first_bind_pending = 1;
    if (sem_init(&context->destroyed, 0, 0) != 0) {
        // Freed directly, as nothing but the memory exists yet and the semaphore must not be
        // destroyed.
        free(context);
        return EGL_BAD_ALLOC;
    }
    context->release_callback = release_signal;
    context->fence_timeline = egl_fence_timeline_create(display->driver_context, context);
    if (context->fence_timeline == nullptr) {
        rollback(context);
        return EGL_BAD_ALLOC;
    }
    // Contexts that share must agree on both robust access and reset behaviour; a robust context
    // can't share with a plain one, for example, and gets EGL_BAD_MATCH.
    if (share != nullptr &&
        (share->robust_access != context->robust_access || share->lose_on_reset != context->lose_on_reset)) {
        rollback(context);
        return EGL_BAD_MATCH;
    }
    context->gles_context = egl_gl_context_create(display->driver_context,
                                                  share != nullptr ? share->gles_context : nullptr, context->major,
                                                  context->minor, request.debug, request.robust_access,
                                                  request.lose_on_reset, request.priority);
    if (context->gles_context == nullptr) {
        rollback(context);
        return EGL_BAD_ALLOC;
    }
    context->job_queue = cmar_queue_create(display->driver_context, 1, display->driver_context);
    if (context->job_queue == nullptr) {
        rollback(context);
        return EGL_BAD_ALLOC;
    }
    // The display may have been terminated since the entry check. Its state is read with
    // context_mutex held, and that lock is kept until the push, so a thread taking the same lock
    // sees the check and the insertion as one step. The order is context_mutex, then state_mutex.
    pthread_mutex_lock(&display->context_mutex);
    pthread_mutex_lock(&display->state_mutex);
    uint32_t state = display->state;
    pthread_mutex_unlock(&display->state_mutex);
    if (state == EGL_DISPLAY_UNINITIALISED) {
        pthread_mutex_unlock(&display->context_mutex);
        rollback(context);
        return EGL_NOT_INITIALIZED;
    }
    cutils_list_push_front(&display->contexts, &context->link);
    pthread_mutex_unlock(&display->context_mutex);
    // The blob cache functions are passed on only as a pair; with just one of them set, neither
    // reaches the GL context.
    if (display->blob_cache_set != nullptr && display->blob_cache_get != nullptr) {
        gles_context_set_blob_cache_callbacks(context->gles_context, display->blob_cache_set,
                                              display->blob_cache_get);
    }
    if (display->blob_cache_callbacks != nullptr) {
        gles_context_set_blob_cache_owner(context->gles_context, display->blob_cache_callbacks);
    }
    *out = context;
    return EGL_SUCCESS;
}

}  // namespace

EGLint egl_context_acquire(egl_display* display, egl_context* context)
{
    if (context == nullptr) {
        return EGL_BAD_CONTEXT;
    }
    // The lookup and the increment share one hold of the lock. Otherwise eglDestroyContext could
    // unlink and free the context between them.
    pthread_mutex_lock(&display->context_mutex);
    bool found = listed(display, context);
    if (found) {
        egl_context_retain(context);
    }
    pthread_mutex_unlock(&display->context_mutex);
    return found ? EGL_SUCCESS : EGL_BAD_CONTEXT;
}

// For callers that already have a reference, or that hold context_mutex with the context listed,
// as egl_context_acquire does; otherwise the record might be gone before the increment.
void egl_context_retain(egl_context* context)
{
    __atomic_add_fetch(&context->reference_count, 1, __ATOMIC_SEQ_CST);
}

void egl_context_release(egl_context* context)
{
    // The atomic decrement returns the new count, so when several threads release at once just one
    // of them sees zero and posts the semaphore.
    if (__atomic_sub_fetch(&context->reference_count, 1, __ATOMIC_SEQ_CST) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        context->release_callback(context);
    }
}

void egl_context_unbind(egl_context* context, int detach)
{
    // With detach set, the GL context drops its surfaces in one call. Otherwise it stays bound to
    // two empty descriptions, for draw and read, and the prepare callbacks of both slots are
    // cleared.
    if (detach) {
        gles_context_unbind_surfaces(context->gles_context);
    } else {
        gles_surface_desc none = {};
        gles_context_bind_surfaces(context->gles_context, &none, &none);
        gles_context_set_surface_prepare_callback(context->gles_context, 0, nullptr, nullptr);
        gles_context_set_surface_prepare_callback(context->gles_context, 1, nullptr, nullptr);
    }
    // Cleared before the list is checked below, since the flag is what makes eglDestroyContext and
    // egl_context_list_destroy leave the record alone.
    context->current = 0;
    egl_display* display = context->display;
    pthread_mutex_lock(&display->state_mutex);
    --display->binding_count;
    pthread_mutex_unlock(&display->state_mutex);
    // Gives back the binding's reference. The record outlives this even at zero, as release only
    // posts the semaphore.
    egl_context_release(context);
    pthread_mutex_lock(&display->context_mutex);
    bool still_listed = listed(display, context);
    pthread_mutex_unlock(&display->context_mutex);
    // Off the list means the context was destroyed, or its display terminated, while it was
    // current. That caller skipped destroy_now, so the duty falls to this unbind.
    if (!still_listed) {
        destroy_now(context);
    }
}

void egl_context_list_destroy(cutils_list* contexts)
{
    cutils_list_node* node = contexts->first;
    // Emptied first, so that the list head no longer points at records about to be freed.
    contexts->first = contexts->last = nullptr;
    while (node != nullptr) {
        // Read before the release, because destroy_now may free the node.
        cutils_list_node* next = node->next;
        auto* context = reinterpret_cast<egl_context*>(node);
        context->link.next = context->link.prev = nullptr;
        egl_context_release(context);
        // A current context keeps its binding's reference and is destroyed later, by
        // egl_context_unbind, which finds it unlisted.
        if (!context->current) {
            destroy_now(context);
        }
        node = next;
    }
}

extern "C" {

EGLContext eglCreateContext(EGLDisplay dpy, EGLConfig config, EGLContext share_context, const EGLint* attrib_list)
{
    egl_thread_state* state = nullptr;
    egl_display* display = egl_entry_display(dpy, &state);
    if (display == nullptr) {
        return EGL_NO_CONTEXT;
    }
    egl_context* context = nullptr;
    EGLint error = create(display, config, static_cast<egl_context*>(share_context), attrib_list, &context);
    // Stored on success too, so that a good call resets the thread's error to EGL_SUCCESS.
    state->error = static_cast<uint32_t>(error);
    egl_display_release(display);
    return error == EGL_SUCCESS ? static_cast<EGLContext>(context) : EGL_NO_CONTEXT;
}

EGLBoolean eglDestroyContext(EGLDisplay dpy, EGLContext ctx)
{
    egl_thread_state* state = nullptr;
    egl_display* display = egl_entry_display(dpy, &state);
    if (display == nullptr) {
        return EGL_FALSE;
    }
    EGLint error = EGL_SUCCESS;
    auto* context = static_cast<egl_context*>(ctx);
    // Held until the fate of the context is decided, so two threads destroying the same handle
    // take turns and the second finds it unlisted. It is taken before context_mutex.
    osu_mutex_lock(current_mutex());
    error = egl_context_acquire(display, context);
    if (error == EGL_SUCCESS) {
        pthread_mutex_lock(&display->context_mutex);
        // Searched again because acquire let go of context_mutex. If the context left the list in
        // between, the list's reference went with it, and just the one taken here is returned.
        bool removed = listed(display, context);
        if (removed) {
            unlink_context(display, context);
        }
        pthread_mutex_unlock(&display->context_mutex);
        if (!removed) {
            egl_context_release(context);
            error = EGL_BAD_CONTEXT;
        } else {
            // An idle context goes from 1 to 2 with the acquire, then to 1 and 0 here, which posts
            // the semaphore. A current one also has its binding's reference, so it goes from 2 to
            // 3 and back to 1.
            egl_context_release(context);  // the list's
            egl_context_release(context);  // the one just taken
            // The record can still be read after both releases, as its memory goes in destroy_now
            // alone. That call may block until other threads, such as one in eglQueryContext,
            // release theirs.
            if (!context->current) {
                destroy_now(context);
            }
        }
    }
    osu_mutex_unlock(current_mutex());
    state->error = static_cast<uint32_t>(error);
    egl_display_release(display);
    return error == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
}

EGLBoolean eglQueryContext(EGLDisplay dpy, EGLContext ctx, EGLint attribute, EGLint* value)
{
    egl_thread_state* state = nullptr;
    egl_display* display = egl_entry_display(dpy, &state);
    if (display == nullptr) {
        return EGL_FALSE;
    }
    EGLint error = EGL_SUCCESS;
    auto* context = static_cast<egl_context*>(ctx);
    error = egl_context_acquire(display, context);
    if (error == EGL_SUCCESS) {
        // Collected locally, so the caller's variable stays untouched when the query fails.
        EGLint result = 0;
        switch (attribute) {
        case EGL_CONFIG_ID:
            result = static_cast<EGLint>(context->config_id);
            break;
        case EGL_CONTEXT_CLIENT_TYPE:
            result = EGL_OPENGL_ES_API;
            break;
        case EGL_CONTEXT_CLIENT_VERSION:
            result = static_cast<EGLint>(context->major);
            break;
        case EGL_CONTEXT_MINOR_VERSION_KHR:
            result = static_cast<EGLint>(context->minor);
            break;
        case EGL_RENDER_BUFFER:
            // The answer depends on the calling thread: a context that is not current here, or has
            // no draw surface, reports EGL_NONE.
            result = state->context == context && state->draw != nullptr
                         ? static_cast<EGLint>(egl_surface_render_buffer(state->draw))
                         : EGL_NONE;
            break;
        case EGL_CONTEXT_PRIORITY_LEVEL_IMG: {
            uint32_t priority = egl_gl_context_priority(context->gles_context);
            // Any number other than high or low reads as medium.
            result = priority == kPriorityHigh  ? EGL_CONTEXT_PRIORITY_HIGH_IMG
                     : priority == kPriorityLow ? EGL_CONTEXT_PRIORITY_LOW_IMG
                                                : EGL_CONTEXT_PRIORITY_MEDIUM_IMG;
            break;
        }
        default:
            error = EGL_BAD_ATTRIBUTE;
            break;
        }
        // A missing destination is the caller's error, not a write through
        // null.
        if (error == EGL_SUCCESS && value == nullptr) {
            // An unknown attribute takes precedence: with a null destination as well, it still
            // reports EGL_BAD_ATTRIBUTE.
            error = EGL_BAD_PARAMETER;
        }
        if (error == EGL_SUCCESS) {
            *value = result;
        }
        egl_context_release(context);
    }
    state->error = static_cast<uint32_t>(error);
    egl_display_release(display);
    return error == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
}

}  // extern "C"
