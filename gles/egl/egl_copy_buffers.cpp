// eglCopyBuffers: the current frame of a surface copied into a native
// pixmap, on the CPU, once the GPU has finished the frame.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <stdint.h>

#include "gles/cobj/cobj_format.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/egl/egl_color_buffer.h"
#include "gles/egl/egl_context.h"
#include "gles/egl/egl_display.h"
#include "gles/egl/egl_surface.h"
#include "gles/egl/egl_swap.h"
#include "gles/egl/egl_thread.h"
#include "gles/egl/egl_surface_frames.h"
#include "gles/egl/winsys/egl_winsys.h"

namespace {

// A buffer the CPU can copy between: supported, not YUV.
bool copyable(uint64_t format)
{
    return cobj_format_is_supported(format) != 0 && cobj_format_is_yuv(&format) == 0;
}

// Compares the four channel widths index by index: 8, 8, 8, 8 against 10, 10, 10, 2 fails at the
// first. Other differences between the formats are not looked at.
bool same_channel_sizes(uint64_t a, uint64_t b)
{
    cobj_format_desc channels_a = {};
    cobj_format_desc channels_b = {};
    cobj_format_describe(&a, &channels_a);
    cobj_format_describe(&b, &channels_b);
    for (int i = 0; i < 4; ++i) {
        if (channels_a.channel[i].bit_width != channels_b.channel[i].bit_width) {
            return false;
        }
    }
    return true;
}

// The frame's work finished, then the surface's buffer copied into the
// mapped pixmap memory by the surface layer's CPU engine, which reads the
// buffer in its own layout (tiled, adaptive or linear) and writes the
// pixmap's linear rows in the pixmap's channel order.
EGLint copy_frame(void* gl, egl_color_buffer* source, egl_color_buffer* target)
{
    // The target must already be mapped, as its plane address becomes the base of the CPU image.
    const cobj_format format = egl_color_buffer_get_format(target);
    const uint32_t bytes_per_pixel = cobj_format_plane_bits(format, 0) / 8;
    const uint32_t width = egl_color_buffer_get_width(target);
    // Rows land at the pixmap's own stride: a buffer whose rows are padded
    // would otherwise get them packed into its first rows.
    const uint32_t row_pitch = target->views[0].stride != 0 ? target->views[0].stride : width * bytes_per_pixel;
    cobj_cpu_image pixmap = {};
    pixmap.base = reinterpret_cast<uint64_t>(egl_color_buffer_plane_address(target, 0));
    // Steps are given in bits: a 32-bit format has 4 bytes per pixel and an x step of 32, and a
    // stride of 448 bytes gives a y step of 3584.
    pixmap.x_step_bits = static_cast<int32_t>(bytes_per_pixel * 8);
    pixmap.x_step_bytes = bytes_per_pixel;
    pixmap.y_step_bits = static_cast<int32_t>(row_pitch * 8);
    // The layout field is cleared because the pixmap is written as plain linear rows.
    pixmap.format = format & ~(COBJ_FORMAT_LAYOUT_MASK << COBJ_FORMAT_LAYOUT_SHIFT);
    pixmap.extent[0] = width;
    pixmap.extent[1] = egl_color_buffer_get_height(target);
    pixmap.extent[2] = 1;
    // The row limit keeps the y step within a signed 32-bit value: 268435455 bytes times 8 is
    // 2147483640, which just fits. A plane of fewer than 8 bits per pixel divides down to 0 bytes
    // and is refused too.
    if (pixmap.base == 0 || bytes_per_pixel == 0 || row_pitch > INT32_MAX / 8) {
        return EGL_BAD_ALLOC;
    }
    // The two flushes report failure in opposite ways: this one returns 0, the next a nonzero
    // value.
    if (gles_context_flush(gl, 1) == 0) {
        return EGL_BAD_ALLOC;
    }
    cmar_event* render = nullptr;
    if (gles_context_flush_default(gl, &render, nullptr, 0) != 0) {
        return EGL_BAD_ALLOC;
    }
    // The CPU must not read the buffer before the GPU has finished drawing. The event is released
    // before the result is tested, so a failed wait doesn't leak it.
    int waited = cmar_events_wait(1, &render);
    cmar_event_release(render);
    if (waited != 0) {
        return EGL_BAD_ALLOC;
    }
    cobj_surface_instance* instance =
        source->surface != nullptr ? cobj_surface_get_instance(source->surface) : nullptr;
    if (instance == nullptr) {
        return EGL_BAD_ALLOC;
    }
    cobj_surface_view view;
    cobj_surface_view_init(&view, instance);
    const int copied = cobj_surface_view_copy_to_memory(&pixmap, &view);
    // Released after the copy, because the view was set up on this instance.
    cobj_surface_instance_release(instance);
    return copied == COBJ_CPU_OK ? EGL_SUCCESS : EGL_BAD_ALLOC;
}

EGLint copy_buffers(egl_thread_state* state, egl_display* display, egl_surface* surface, EGLNativePixmapType pixmap)
{
    // The surface must be the calling thread's draw surface, since it is the thread's current
    // context that gets flushed to complete the frame.
    if (surface != state->draw) {
        return EGL_BAD_SURFACE;
    }
    void* gl = state->context != nullptr ? state->context->gles_context : nullptr;
    if (surface->kind == EGL_SURFACE_KIND_WINDOW) {
        // A window surface may have no buffer yet, so one is acquired on demand, with buffer_mutex
        // held over both the test and the acquisition.
        pthread_mutex_lock(&surface->buffer_mutex);
        int failed = surface->current_buffer == nullptr ? egl_surface_acquire_buffer(surface) : 0;
        pthread_mutex_unlock(&surface->buffer_mutex);
        if (failed != 0) {
            return EGL_BAD_SURFACE;
        }
    }
    egl_color_buffer* source = surface->current_buffer;
    // Protected content is refused before the pixmap is even wrapped, so none of it reaches
    // CPU-readable memory.
    if (egl_color_buffer_is_protected(source) != 0) {
        return EGL_BAD_ACCESS;
    }
    if (pixmap == 0) {
        return EGL_BAD_NATIVE_PIXMAP;
    }
    egl_color_buffer* target = nullptr;
    if (egl_winsys_create_image_from_buffer(display->ops, display->connection, EGL_NATIVE_PIXMAP_KHR, nullptr,
                                            reinterpret_cast<EGLClientBuffer>(pixmap), nullptr,
                                            &target) != EGL_SUCCESS ||
        target == nullptr) {
        return EGL_BAD_NATIVE_PIXMAP;
    }
    const uint32_t width = egl_color_buffer_get_width(target);
    const uint32_t height = egl_color_buffer_get_height(target);
    const uint64_t target_format = egl_color_buffer_get_format(target);
    const uint64_t source_format = egl_color_buffer_get_format(source);
    EGLint result = EGL_SUCCESS;
    // Nothing is scaled or clipped: a 1280x720 surface needs a pixmap of exactly that size, and
    // empty ones are refused. All of this is settled before mapping, so a mismatch costs no GPU
    // wait.
    if (width == 0 || height == 0 || width != egl_color_buffer_get_width(source) ||
        height != egl_color_buffer_get_height(source) || !copyable(target_format) || !copyable(source_format) ||
        !same_channel_sizes(target_format, source_format)) {
        result = EGL_BAD_MATCH;
    } else if (egl_color_buffer_map(target) != EGL_SUCCESS) {
        result = EGL_BAD_ALLOC;
    } else {
        result = copy_frame(gl, source, target);
        // The flush follows a successful copy and comes before the unmap, while the mapping still
        // exists. The unmap runs whether or not the copy worked.
        if (result == EGL_SUCCESS) {
            egl_color_buffer_flush(target);
        }
        egl_color_buffer_unmap(target);
    }
    // Reached on every path once the pixmap has been wrapped, including mismatch and failed
    // mapping.
    egl_color_buffer_release(target);
    return result;
}

}  // namespace

extern "C" EGLBoolean eglCopyBuffers(EGLDisplay dpy, EGLSurface handle, EGLNativePixmapType pixmap)
{
    egl_thread_state* state = nullptr;
    egl_display* display = egl_entry_display(dpy, &state);
    if (display == nullptr) {
        return EGL_FALSE;
    }
    auto* surface = static_cast<egl_surface*>(handle);
    // Checks the handle and takes a reference that holds for the whole copy, GPU wait included; if
    // it fails, its error is reported and nothing is copied.
    EGLint result = egl_surface_acquire(display, surface);
    if (result == EGL_SUCCESS) {
        result = copy_buffers(state, display, surface, pixmap);
        egl_surface_release(surface);
    }
    state->error = static_cast<uint32_t>(result);
    egl_display_release(display);
    return result == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
}
