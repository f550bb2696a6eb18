// eglMakeCurrent and the current-binding queries.  All binding work runs
// under static mutex 8, which also serialises surface and context
// destruction, so the current flags are stable while they are tested.
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <initializer_list>

#include "gles/base/osu.h"
#include "gles/egl/egl_color_buffer.h"
#include "gles/egl/egl_context.h"
#include "gles/egl/egl_display.h"
#include "gles/egl/egl_gl_context.h"
#include "gles/egl/egl_surface.h"
#include "gles/egl/egl_swap.h"
#include "gles/egl/egl_thread.h"
#include "gles/egl/egl_surface_frames.h"
#include "gles/egl/winsys/egl_winsys.h"

namespace {

pthread_mutex_t* current_mutex()
{
    return osu_static_mutex(OSU_STATIC_MUTEX_EGL_CURRENT);
}

uint32_t display_state(egl_display* display)
{
    pthread_mutex_lock(&display->state_mutex);
    uint32_t state = display->state;
    pthread_mutex_unlock(&display->state_mutex);
    return state;
}

// 1 protected, 0 not, -1 unknown.
int surface_protection(const egl_surface* surface)
{
    if (surface->current_buffer != nullptr) {
        return egl_color_buffer_is_protected(surface->current_buffer) ? 1 : 0;
    }
    uint32_t answer = egl_winsys_query_window_attribute(surface->display->ops, surface->native_handle,
                                                        EGL_PROTECTED_CONTENT_EXT);
    return answer == EGL_QUERY_WINDOW_UNKNOWN ? -1 : static_cast<int>(answer != 0);
}

bool own_surface(const egl_thread_state* state, const egl_surface* surface)
{
    return surface == state->draw || surface == state->read;
}

gles_surface_desc describe(const egl_surface* surface)
{
    return gles_surface_desc{surface->frame_manager, surface->config, surface->pixel_format};
}

void install_surface_state(gles_context* gl, egl_surface* surface, int framebuffer)
{
    if (surface->current_buffer != nullptr) {
        gles_context_set_surface_rotation(gl, framebuffer, egl_color_buffer_get_swap_word(surface->current_buffer),
                                          egl_color_buffer_is_y_inverted(surface->current_buffer));
    }
    // A window gets its buffer when GL first needs it in this frame.
    if (surface->kind == EGL_SURFACE_KIND_WINDOW && (surface->flags & EGL_SURFACE_BUFFER_PREPARED) == 0) {
        gles_context_set_surface_prepare_callback(gl, framebuffer, egl_surface_prepare_buffer, surface);
    }
}

// Binds with static mutex 8 held; the caller's acquires are released by
// the caller.
EGLint bind(egl_thread_state* state, egl_display* display, egl_surface* draw, egl_surface* read,
            egl_context* context, egl_display** previous_display)
{
    if (context->current && context != state->context) {
        return EGL_BAD_ACCESS;
    }
    for (egl_surface* surface : {draw, read}) {
        if (surface != nullptr && (egl_surface_flags(surface) & EGL_SURFACE_CURRENT) != 0 &&
            !own_surface(state, surface)) {
            return EGL_BAD_ACCESS;
        }
    }
    // Surfaces that stay current keep their reference and flag.
    egl_surface* const wanted[2] = {draw, read != draw ? read : nullptr};
    egl_surface* kept[2] = {nullptr, nullptr};
    if (state->context != nullptr) {
        egl_context* old = state->context;
        bool old_draw_destroyed = state->draw != nullptr && (state->draw->flags & EGL_SURFACE_DESTROYED) != 0;
        if (!gles_context_flush(old->gles_context, 0) && !old_draw_destroyed) {
            return EGL_BAD_ALLOC;
        }
        *previous_display = old->display;
        egl_context_unbind(old, 0);
        egl_surface* const held[2] = {state->read, state->draw != state->read ? state->draw : nullptr};
        for (egl_surface* old_surface : held) {
            if (old_surface == nullptr) {
                continue;
            }
            if (old_surface == wanted[0] || old_surface == wanted[1]) {
                kept[old_surface == wanted[0] ? 0 : 1] = old_surface;
            } else {
                egl_surface_unbind(old_surface);
            }
        }
        state->context = nullptr;
        state->read = nullptr;
        state->draw = nullptr;
        egl_fast_path_binding_released();
    }
    gles_context* gl = context->gles_context;
    if (draw != nullptr) {
        egl_gl_flush_deferred(gl);
        gles_surface_desc read_desc = describe(read);
        gles_surface_desc draw_desc = describe(draw);
        gles_context_bind_surfaces(gl, &read_desc, &draw_desc);
        install_surface_state(gl, draw, 0);
        install_surface_state(gl, read, 1);
    } else {
        gles_surface_desc none = {};
        gles_context_bind_surfaces(gl, &none, &none);
    }
    egl_context_retain(context);
    pthread_mutex_lock(&display->state_mutex);
    ++display->binding_count;
    // The application's blob-cache functions may have come after the
    // context was made: a context becoming current takes the display's.
    const void* blob_set = display->blob_cache_set;
    const void* blob_get = display->blob_cache_get;
    pthread_mutex_unlock(&display->state_mutex);
    // Only a pair this context has not had yet is handed over, so that
    // make-current does not store into the shared driver context while
    // other threads compile.
    const egl_gl_window_state* window = egl_gl_window_state_of(gl);
    if (blob_set != nullptr && blob_get != nullptr && window != nullptr &&
        (window->blob_set != blob_set || window->blob_get != blob_get)) {
        gles_context_set_blob_cache_callbacks(gl, blob_set, blob_get);
    }
    state->context = context;
    state->read = read;
    state->draw = draw;
    for (int i = 0; i < 2; ++i) {
        egl_surface* surface = wanted[i];
        if (surface == nullptr || kept[i] == surface) {
            continue;
        }
        egl_surface_retain(surface);
        pthread_mutex_lock(&display->state_mutex);
        ++display->binding_count;
        pthread_mutex_unlock(&display->state_mutex);
        egl_surface_change_flags(surface, EGL_SURFACE_CURRENT, 0);
    }
    if (context->first_bind_pending) {
        EGLint width = 0;
        EGLint height = 0;
        if (draw != nullptr) {
            egl_surface_size(draw, &width, &height);
        }
        gles_context_init_viewport_scissor(gl, width, height);
    }
    context->current = 1;
    context->first_bind_pending = 0;
    // Any previous binding of the thread was released above.
    egl_fast_path_binding_made(0, gl);
    return EGL_SUCCESS;
}

}  // namespace

extern "C" {

EGLBoolean eglMakeCurrent(EGLDisplay dpy, EGLSurface draw_handle, EGLSurface read_handle, EGLContext ctx)
{
    egl_thread_state* state = egl_thread_state_get();
    if (state == nullptr) {
        return EGL_FALSE;
    }
    auto* display = static_cast<egl_display*>(dpy);
    auto* draw = static_cast<egl_surface*>(draw_handle);
    auto* read = static_cast<egl_surface*>(read_handle);
    auto* context = static_cast<egl_context*>(ctx);
    EGLint error = egl_display_acquire(display);
    state->error = static_cast<uint32_t>(error);
    if (error == EGL_BAD_DISPLAY) {
        return EGL_FALSE;
    }
    const bool release = draw == nullptr && read == nullptr && context == nullptr;
    if (error != EGL_SUCCESS) {
        if (!release) {
            return EGL_FALSE;
        }
        // Without a use reference on the display the release completes any
        // termination itself.
        error = egl_thread_release_current(state, 0, nullptr);
        egl_display_terminate_if_left_in_use(display, 0);
        state->error = static_cast<uint32_t>(error);
        return error == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
    }
    if (release) {
        error = egl_thread_release_current(state, 0, display);
        state->error = static_cast<uint32_t>(error);
        // The termination drops this call's use reference as it goes;
        // deferred again or done by another thread, it is dropped here.
        if (egl_display_terminate_if_left_in_use(display, 1) == 0) {
            egl_display_release(display);
        }
        return error == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
    }
    const bool surfaceless = draw == nullptr && read == nullptr;
    if (!surfaceless && (draw == nullptr || read == nullptr || context == nullptr)) {
        state->error = EGL_BAD_MATCH;
        egl_display_release(display);
        return EGL_FALSE;
    }
    egl_display* previous_display = nullptr;
    bool draw_acquired = false;
    bool read_acquired = false;
    bool context_acquired = false;
    osu_mutex_lock(current_mutex());
    if (display_state(display) != EGL_DISPLAY_INITIALISED) {
        error = EGL_NOT_INITIALIZED;
    }
    if (error == EGL_SUCCESS && !surfaceless) {
        error = egl_surface_acquire(display, draw);
        draw_acquired = error == EGL_SUCCESS;
        if (error == EGL_SUCCESS && read != draw) {
            error = egl_surface_acquire(display, read);
            read_acquired = error == EGL_SUCCESS;
        }
        if (error == EGL_SUCCESS && surface_protection(read) == 1 && surface_protection(draw) != 1) {
            error = EGL_BAD_ACCESS;
        }
        for (egl_surface* surface : {draw, read}) {
            if (error == EGL_SUCCESS && (egl_surface_flags(surface) & EGL_SURFACE_TEXTURE_BOUND) != 0) {
                error = EGL_BAD_ACCESS;
            }
        }
    }
    if (error == EGL_SUCCESS) {
        error = egl_context_acquire(display, context);
        context_acquired = error == EGL_SUCCESS;
    }
    if (error == EGL_SUCCESS) {
        error = bind(state, display, draw, read, context, &previous_display);
    }
    if (context_acquired) {
        egl_context_release(context);
    }
    if (read_acquired) {
        egl_surface_release(read);
    }
    if (draw_acquired) {
        egl_surface_release(draw);
    }
    osu_mutex_unlock(current_mutex());
    if (previous_display != display) {
        egl_display_terminate_if_left_in_use(previous_display, 0);
    }
    egl_display_release(display);
    if (error == EGL_SUCCESS) {
        egl_gl_share_group_notify_current();
    }
    state->error = static_cast<uint32_t>(error);
    return error == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
}

EGLContext eglGetCurrentContext(void)
{
    egl_thread_state* state = egl_thread_state_get();
    if (state == nullptr) {
        return EGL_NO_CONTEXT;
    }
    state->error = EGL_SUCCESS;
    return state->context != nullptr ? static_cast<EGLContext>(state->context) : EGL_NO_CONTEXT;
}

EGLSurface eglGetCurrentSurface(EGLint readdraw)
{
    egl_thread_state* state = egl_thread_state_get();
    if (state == nullptr) {
        return EGL_NO_SURFACE;
    }
    if (readdraw != EGL_DRAW && readdraw != EGL_READ) {
        state->error = EGL_BAD_PARAMETER;
        return EGL_NO_SURFACE;
    }
    state->error = EGL_SUCCESS;
    egl_surface* surface = readdraw == EGL_DRAW ? state->draw : state->read;
    return surface != nullptr ? static_cast<EGLSurface>(surface) : EGL_NO_SURFACE;
}

EGLDisplay eglGetCurrentDisplay(void)
{
    egl_thread_state* state = egl_thread_state_get();
    if (state == nullptr) {
        return EGL_NO_DISPLAY;
    }
    state->error = EGL_SUCCESS;
    return state->context != nullptr ? static_cast<EGLDisplay>(state->context->display) : EGL_NO_DISPLAY;
}

}  // extern "C"
