// eglSwapBuffers and its damage variants, eglSwapInterval and eglWaitNative.
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include "gles/base/osu.h"
#include "gles/egl/egl_config.h"
#include "gles/egl/egl_context.h"
#include "gles/egl/egl_display.h"
#include "gles/egl/egl_entries.h"
#include "gles/egl/egl_surface.h"
#include "gles/egl/egl_thread.h"
#include "gles/egl/placeholders/egl_later.h"
#include "gles/egl/placeholders/gles_context.h"
#include "gles/egl/winsys/egl_winsys.h"

namespace {

// The swap of a window surface: its frame is flushed and handed to the
// back end.  PLACEHOLDER: frame flushing and completion events belong to
// the GL context and job-dispatch layers, which are built later; until
// then a window swap is refused as the whole swap path was before.
EGLint PresentWindow(egl_surface*, const EGLint*, EGLint)
{
    return EGL_BAD_ACCESS;
}

EGLBoolean Swap(EGLDisplay dpy, EGLSurface handle, const EGLint* rects, EGLint count)
{
    egl_thread_state* state = egl_thread_state_get();
    if (state == nullptr) {
        return EGL_FALSE;
    }
    auto* display = static_cast<egl_display*>(dpy);
    EGLint result = egl_display_acquire(display);
    if (result != EGL_SUCCESS) {
        state->error = static_cast<uint32_t>(result);
        return EGL_FALSE;
    }
    auto* surface = static_cast<egl_surface*>(handle);
    result = egl_surface_acquire(display, surface);
    if (result == EGL_SUCCESS) {
        if (surface != state->draw) {
            result = EGL_BAD_SURFACE;
        } else if (surface->kind == EGL_SURFACE_KIND_WINDOW) {
            result = PresentWindow(surface, rects, count);
        }
        // Pbuffers and pixmaps have nothing to present.
        egl_surface_release(surface);
    }
    egl_display_release(display);
    state->error = static_cast<uint32_t>(result);
    return result == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
}

EGLBoolean SwapWithDamage(EGLDisplay dpy, EGLSurface surface, const EGLint* rects, EGLint count)
{
    if (count < 0 || (count > 0 && rects == nullptr)) {
        egl_thread_state* state = egl_thread_state_get();
        if (state != nullptr) {
            state->error = EGL_BAD_PARAMETER;
        }
        return EGL_FALSE;
    }
    return Swap(dpy, surface, rects, count);
}

} // namespace

extern "C" {

EGLBoolean eglSwapBuffers(EGLDisplay dpy, EGLSurface surface)
{
    return Swap(dpy, surface, nullptr, 0);
}

EGLBoolean eglSwapBuffersWithDamageEXT(EGLDisplay dpy, EGLSurface surface, const EGLint* rects, EGLint count)
{
    return SwapWithDamage(dpy, surface, rects, count);
}

EGLBoolean eglSwapBuffersWithDamageKHR(EGLDisplay dpy, EGLSurface surface, const EGLint* rects, EGLint count)
{
    return SwapWithDamage(dpy, surface, rects, count);
}

EGLBoolean eglSwapInterval(EGLDisplay dpy, EGLint interval)
{
    egl_thread_state* state = egl_thread_state_get();
    if (state == nullptr) {
        return EGL_FALSE;
    }
    auto* display = static_cast<egl_display*>(dpy);
    EGLint result = egl_display_acquire(display);
    if (result != EGL_SUCCESS) {
        state->error = static_cast<uint32_t>(result);
        return EGL_FALSE;
    }
    egl_surface* draw = state->draw;
    if (state->context == nullptr) {
        result = EGL_BAD_CONTEXT;
    } else if (draw == nullptr || state->read == nullptr) {
        result = EGL_BAD_SURFACE;
    } else if (draw->display != display || draw->kind != EGL_SURFACE_KIND_WINDOW) {
        // A surface of this display is one of its list.
        result = EGL_BAD_SURFACE;
    }
    if (result != EGL_SUCCESS) {
        egl_display_release(display);
        state->error = static_cast<uint32_t>(result);
        return EGL_FALSE;
    }
    if (interval < draw->config->min_swap_interval) {
        interval = draw->config->min_swap_interval;
    }
    if (interval > draw->config->max_swap_interval) {
        interval = draw->config->max_swap_interval;
    }
    pthread_mutex_t* mutex = osu_static_mutex(OSU_STATIC_MUTEX_EGL_CURRENT);
    osu_mutex_lock(mutex);
    if (static_cast<uint32_t>(interval) != draw->swap_interval) {
        egl_winsys_set_swap_interval(display->ops, display->connection, draw->native_handle, interval);
        draw->swap_interval = static_cast<uint32_t>(interval);
    }
    osu_mutex_unlock(mutex);
    egl_display_release(display);
    state->error = EGL_SUCCESS;
    return EGL_TRUE;
}

EGLBoolean eglWaitNative(EGLint engine)
{
    egl_thread_state* state = egl_thread_state_get();
    if (state == nullptr || state->context == nullptr) {
        return EGL_TRUE;
    }
    egl_display* display = state->context->display;
    if (egl_display_acquire(display) != EGL_SUCCESS) {
        state->error = EGL_SUCCESS;
        return EGL_TRUE;
    }
    EGLBoolean done = EGL_TRUE;
    state->error = EGL_SUCCESS;
    if (egl_winsys_wait_native(display->ops, display->connection, engine) != 1) {
        state->error = EGL_BAD_PARAMETER;
        done = EGL_FALSE;
    }
    egl_display_release(display);
    gles_context_wait_native(state->context->gles_context);
    return done;
}

}  // extern "C"
