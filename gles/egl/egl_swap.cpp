// eglSwapBuffers and its damage variants, eglSwapInterval and eglWaitNative.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <stdlib.h>

#include "gles/base/osu.h"
#include "gles/egl/egl_color_buffer.h"
#include "gles/egl/egl_config.h"
#include "gles/egl/egl_context.h"
#include "gles/egl/egl_display.h"
#include "gles/egl/egl_entries.h"
#include "gles/egl/egl_surface.h"
#include "gles/egl/egl_swap.h"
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

EGLBoolean SetDamageRegion(EGLDisplay dpy, EGLSurface handle, const EGLint* rects, EGLint count)
{
    egl_thread_state* state = egl_thread_state_get();
    if (state == nullptr) {
        return EGL_FALSE;
    }
    if (count < 0 || (count > 0 && rects == nullptr)) {
        state->error = EGL_BAD_PARAMETER;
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
    if (result != EGL_SUCCESS) {
        egl_display_release(display);
        state->error = static_cast<uint32_t>(result);
        return EGL_FALSE;
    }
    void* gles_context = state->context != nullptr ? state->context->gles_context : nullptr;
    if (surface != state->draw || surface->kind != EGL_SURFACE_KIND_WINDOW ||
        surface->swap_behavior != EGL_BUFFER_DESTROYED) {
        result = EGL_BAD_MATCH;
    } else if ((surface->flags2 & (EGL_SURFACE2_AGE_QUERIED | EGL_SURFACE2_DAMAGE_SET)) !=
               EGL_SURFACE2_AGE_QUERIED) {
        // The region is only meaningful against a buffer whose age the
        // application knows, and is set once per frame.
        result = EGL_BAD_ACCESS;
    } else {
        EGLint width = 0;
        EGLint height = 0;
        egl_surface_size(surface, &width, &height);
        // Window buffers are y-inverted; the buffer says so once there is one.
        const int y_inverted =
            surface->current_buffer == nullptr || egl_color_buffer_is_y_inverted(surface->current_buffer) != 0;
        int32_t* corners = count > 0 ? static_cast<int32_t*>(calloc(static_cast<size_t>(count), 4 * sizeof(int32_t)))
                                     : nullptr;
        if (count > 0 && corners == nullptr) {
            result = EGL_BAD_ALLOC;
        } else {
            uint32_t kept = 0;
            int whole = egl_damage_to_buffer_corners(rects, count, width, height, y_inverted, corners, &kept);
            if (whole != 0 || kept == 0) {
                // No rectangle, or one covering everything: the whole surface.
                gles_context_clear_damage_region(gles_context);
            } else if (gles_context_set_damage_region(gles_context, corners, kept) != 0) {
                result = EGL_BAD_ALLOC;
            }
            free(corners);
        }
        if (result == EGL_SUCCESS) {
            surface->flags2 |= EGL_SURFACE2_DAMAGE_SET;
        }
    }
    egl_surface_release(surface);
    egl_display_release(display);
    state->error = static_cast<uint32_t>(result);
    return result == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
}

} // namespace

int egl_damage_to_buffer_corners(const EGLint* rects, EGLint count, EGLint width, EGLint height, int y_inverted,
                                 int32_t* corners, uint32_t* kept)
{
    *kept = 0;
    for (EGLint i = 0; i < count; ++i) {
        int64_t x = rects[4 * i];
        int64_t y = rects[4 * i + 1];
        int64_t w = rects[4 * i + 2];
        int64_t h = rects[4 * i + 3];
        if (x >= width || y >= height) {
            continue;
        }
        if (x < 0) {
            w += x;
            x = 0;
        }
        if (y < 0) {
            h += y;
            y = 0;
        }
        if (w <= 0 || h <= 0) {
            continue;
        }
        if (x + w > width) {
            w = width - x;
        }
        if (y + h > height) {
            h = height - y;
        }
        if (w <= 0 || h <= 0) {
            continue;
        }
        if (x == 0 && y == 0 && w == width && h == height) {
            *kept = 0;
            return 1;
        }
        if (y_inverted != 0) {
            y = height - y - h;
        }
        int32_t* out = corners + 4 * *kept;
        out[0] = static_cast<int32_t>(x);
        out[1] = static_cast<int32_t>(y);
        out[2] = static_cast<int32_t>(x + w - 1);
        out[3] = static_cast<int32_t>(y + h - 1);
        ++*kept;
    }
    return 0;
}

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

EGLBoolean eglSetDamageRegionKHR(EGLDisplay dpy, EGLSurface surface, EGLint* rects, EGLint count)
{
    return SetDamageRegion(dpy, surface, rects, count);
}

EGLBoolean eglSetDamageRegionQORVIX(EGLDisplay dpy, EGLSurface surface, EGLint* rects, EGLint count)
{
    return SetDamageRegion(dpy, surface, rects, count);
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
