#include "gles/egl/egl_thread.h"

#include <EGL/egl.h>
#include <pthread.h>
#include <stdlib.h>

#include <atomic>

#include "gles/base/osu.h"
#include "gles/egl/egl_client_api.h"
#include "gles/egl/egl_display.h"
#include "gles/egl/egl_setup.h"
#include "gles/egl/egl_surface_frames.h"
#include "gles/egl/egl_context.h"
#include "gles/egl/egl_surface.h"
#include "umd/utils/core/layout.h"

namespace {

cutils_list g_thread_list;         // static mutex 5
int g_exit_callback_registered;    // static mutex 5

// The fast path of egl_get_current_gles_context.  Written only under static
// mutex 8 and read without a lock, hence atomics.  The cache names the one
// thread whose context it holds: while the fast path is on, at most one
// thread has a current context, and every other thread has none.
int g_current_thread_count;                 // static mutex 8
std::atomic<int> g_fast_path{1};
std::atomic<void*> g_cached_context{nullptr};
std::atomic<pthread_t> g_cached_owner{};

pthread_mutex_t* threads_mutex()
{
    return osu_static_mutex(OSU_STATIC_MUTEX_EGL_THREADS);
}

pthread_mutex_t* current_mutex()
{
    return osu_static_mutex(OSU_STATIC_MUTEX_EGL_CURRENT);
}

egl_thread_state* state_of(cutils_list_node* node)
{
    return CONTAINER_OF(node, egl_thread_state, link);
}

void reset_record(egl_thread_state* state)
{
    state->context = nullptr;
    state->read = nullptr;
    state->draw = nullptr;
    state->error = EGL_SUCCESS;
    state->link.next = nullptr;
    state->link.prev = nullptr;
    state->listed = 0;
}

// eglReleaseThread from its second step: the caller has made the record the
// thread's TLS value.
void release_record(egl_thread_state* state)
{
    osu_mutex_lock(threads_mutex());
    egl_setup_release();
    if (state->listed) {
        cutils_list_remove(&g_thread_list, &state->link);
        state->listed = 0;
        osu_mutex_unlock(threads_mutex());
        egl_thread_release_current(state, 0, nullptr);
        // Completing a deferred display termination gets the thread's record
        // again, which lists it again: it must not stay listed once freed.
        osu_mutex_lock(threads_mutex());
        if (state->listed) {
            cutils_list_remove(&g_thread_list, &state->link);
            state->listed = 0;
        }
        osu_mutex_unlock(threads_mutex());
    } else {
        osu_mutex_unlock(threads_mutex());
    }
    osu_tls_set(nullptr);
    free(state);
}

} // namespace

egl_thread_state* egl_thread_state_peek(void)
{
    return static_cast<egl_thread_state*>(osu_tls_get());
}

egl_thread_state* egl_thread_state_get(void)
{
    auto* state = static_cast<egl_thread_state*>(osu_tls_get());
    if (state != nullptr) {
        if (!state->listed) {
            osu_mutex_lock(threads_mutex());
            cutils_list_push_front(&g_thread_list, &state->link);
            state->listed = 1;
            osu_mutex_unlock(threads_mutex());
        }
        return state;
    }
    state = static_cast<egl_thread_state*>(malloc(sizeof(egl_thread_state)));
    if (state == nullptr) {
        return nullptr;
    }
    reset_record(state);
    osu_mutex_lock(threads_mutex());
    if (!g_exit_callback_registered) {
        osu_set_thread_exit_callback(egl_thread_state_free);
        g_exit_callback_registered = 1;
    }
    if (egl_setup_once() != EGL_SUCCESS) {
        free(state);
        osu_mutex_unlock(threads_mutex());
        return nullptr;
    }
    if (!osu_tls_set(state)) {
        egl_setup_release();
        free(state);
        osu_mutex_unlock(threads_mutex());
        return nullptr;
    }
    cutils_list_push_front(&g_thread_list, &state->link);
    state->listed = 1;
    osu_mutex_unlock(threads_mutex());
    return state;
}

void* egl_get_current_gles_context(void)
{
    if (g_fast_path.load(std::memory_order_acquire)) {
        void* cached = g_cached_context.load(std::memory_order_acquire);
        if (cached != nullptr && pthread_equal(g_cached_owner.load(std::memory_order_relaxed), pthread_self())) {
            return cached;
        }
        // Another thread may have bound meanwhile and emptied the cache, or
        // the cache is another thread's: only the thread's own record says
        // whether it has a context (a thread without one gets none).
    }
    egl_thread_state* state = egl_thread_state_get();
    if (state == nullptr || state->context == nullptr) {
        return nullptr;
    }
    return state->context->gles_context;
}

void egl_fast_path_binding_made(int had_context, void* gles_context)
{
    if (!had_context) {
        ++g_current_thread_count;
    }
    if (g_current_thread_count > 1) {
        g_fast_path.store(0, std::memory_order_release);
        g_cached_context.store(nullptr, std::memory_order_release);
    } else if (g_fast_path.load(std::memory_order_relaxed)) {
        g_cached_owner.store(pthread_self(), std::memory_order_relaxed);
        g_cached_context.store(gles_context, std::memory_order_release);
    }
}

void egl_fast_path_binding_released(void)
{
    --g_current_thread_count;
    if (g_current_thread_count <= 0) {
        g_current_thread_count = 0;
        g_cached_context.store(nullptr, std::memory_order_release);
        g_fast_path.store(1, std::memory_order_release);
    }
}

egl_fast_path_view egl_fast_path_snapshot(void)
{
    osu_mutex_lock(current_mutex());
    egl_fast_path_view view = {g_fast_path.load(), g_current_thread_count, g_cached_context.load()};
    osu_mutex_unlock(current_mutex());
    return view;
}

EGLint egl_thread_release_current(egl_thread_state* state, int at_unload, egl_display* held_display)
{
    egl_context* context = state->context;
    if (context == nullptr) {
        return EGL_SUCCESS;
    }
    egl_display* display = context->display;
    osu_mutex_lock(current_mutex());
    const bool draw_destroyed = state->draw != nullptr && (state->draw->flags & EGL_SURFACE_DESTROYED) != 0;
    const int flushed = at_unload ? 1 : gles_context_flush(context->gles_context, 0);
    egl_context_unbind(context, at_unload);
    egl_surface* read = state->read;
    egl_surface* draw = state->draw;
    if (read != nullptr) {
        egl_surface_unbind(read);
    }
    if (draw != nullptr && draw != read) {
        egl_surface_unbind(draw);
    }
    state->context = nullptr;
    state->read = nullptr;
    state->draw = nullptr;
    egl_fast_path_binding_released();
    osu_mutex_unlock(current_mutex());
    // A full termination waits for every use reference: the caller's own
    // would never go, so the caller completes that display's termination
    // once it can drop it.
    if (display != held_display) {
        egl_display_terminate_if_left_in_use(display, 0);
    }
    return !flushed && !draw_destroyed ? EGL_BAD_ALLOC : EGL_SUCCESS;
}

void egl_thread_state_free(void* record)
{
    auto* state = static_cast<egl_thread_state*>(record);
    if (state == nullptr) {
        return;
    }
    // EGL calls made while the binding is released must find the record.
    osu_tls_set(state);
    release_record(state);
}

void egl_thread_state_release_all(void)
{
    osu_mutex_lock(threads_mutex());
    egl_setup_release();
    for (;;) {
        cutils_list_node* node = cutils_list_pop_front(&g_thread_list);
        if (node == nullptr) {
            break;
        }
        egl_thread_state* state = state_of(node);
        state->listed = 0;
        osu_mutex_unlock(threads_mutex());
        egl_thread_release_current(state, 1, nullptr);
        reset_record(state);
        osu_mutex_lock(threads_mutex());
    }
    osu_mutex_unlock(threads_mutex());
}

EGLint eglGetError(void)
{
    egl_thread_state* state = egl_thread_state_get();
    if (state == nullptr) {
        return EGL_BAD_ALLOC;
    }
    EGLint error = static_cast<EGLint>(state->error);
    state->error = EGL_SUCCESS;
    return error;
}

EGLBoolean eglBindAPI(EGLenum api)
{
    egl_thread_state* state = egl_thread_state_get();
    if (state == nullptr) {
        return EGL_FALSE;
    }
    // OpenGL ES is the only API; nothing is stored.
    if (api != EGL_OPENGL_ES_API) {
        state->error = EGL_BAD_PARAMETER;
        return EGL_FALSE;
    }
    state->error = EGL_SUCCESS;
    return EGL_TRUE;
}

EGLenum eglQueryAPI(void)
{
    egl_thread_state* state = egl_thread_state_get();
    if (state == nullptr) {
        return EGL_NONE;
    }
    state->error = EGL_SUCCESS;
    return EGL_OPENGL_ES_API;
}

EGLBoolean eglReleaseThread(void)
{
    auto* state = static_cast<egl_thread_state*>(osu_tls_get());
    if (state != nullptr) {
        release_record(state);
    }
    return EGL_TRUE;
}

EGLBoolean eglWaitClient(void)
{
    egl_thread_state* state = egl_thread_state_get();
    if (state != nullptr) {
        // glFinish runs the whole GL entry sequence on the current context
        // (if any): what the application's own glFinish would do.
        const egl_client_api* gl = egl_client_api_get();
        if (gl->finish != nullptr) {
            gl->finish();
        }
        state->error = EGL_SUCCESS;
    }
    return EGL_TRUE;
}

EGLBoolean eglWaitGL(void)
{
    EGLenum api = eglQueryAPI();
    eglBindAPI(EGL_OPENGL_ES_API);
    eglWaitClient();
    eglBindAPI(api);
    return EGL_TRUE;
}
