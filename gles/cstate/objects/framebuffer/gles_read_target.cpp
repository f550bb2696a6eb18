// The surface a read, a copy or a frame's load takes its pixels from.
// Targets of framebuffer objects are our own surface instances; the
// buffers of window and pbuffer surfaces are bound by EGL as its own
// records, which are opened over the same memory.
#include "gles/cstate/objects/framebuffer/gles_read_target.h"

#include "gles/cframe/cframe_manager.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/framebuffer/gles_read_pixels.h"
#include "gles/cstate/placeholders/gles_egl_image_bridge.h"
#include "gles/egl/egl_surface_frames.h"

int gles_window_buffer_open(cctx_context* driver_context, egl_cobj_surface* buffer, cobj_surface_instance** out)
{
    *out = nullptr;
    // PLACEHOLDER route: until EGL's buffers are surfaces of the layer,
    // the bridge wraps the buffer's planes.
    cobj_surface* surface = nullptr;
    const int wrapped = gles_egl_surface_wrap(driver_context, buffer, &surface);
    if (wrapped != GLES_EGL_IMAGE_SURFACE_OK) {
        return wrapped == GLES_EGL_IMAGE_SURFACE_NO_MEMORY ? GLES_STATUS_NO_MEMORY : GLES_STATUS_FAILED;
    }
    *out = cobj_surface_get_instance(surface);
    cobj_surface_release(surface);
    return *out != nullptr ? 0 : GLES_STATUS_FAILED;
}

int gles_frame_target_open(cframe_manager* manager, void* target, cframe_target_memory_fn memory,
                           cobj_surface_instance** out)
{
    *out = nullptr;
    egl_cobj_surface* buffer = gles_surface_frame_target_buffer(target, memory);
    return buffer != nullptr ? gles_window_buffer_open(manager->device, buffer, out) : GLES_STATUS_FAILED;
}

int gles_read_target_open(gles_context* context, cframe_manager* manager, uint32_t kind, uint32_t index,
                          cobj_surface_instance** instance, cdeps_tracker** tracker)
{
    *instance = nullptr;
    *tracker = nullptr;
    // Once a frame has taken up a depth-stencil image bound at both points,
    // the depth entry alone carries it and the stencil entry holds no
    // instance: the stencil is read through depth.
    if (kind == CFRAME_ATTACHMENT_STENCIL && cframe_attachments_layer_combined(&manager->attachments, 0) != 0) {
        kind = CFRAME_ATTACHMENT_DEPTH;
    }
    void* bound = nullptr;
    cdeps_tracker* bound_tracker = nullptr;
    if (cframe_get_render_target(manager, kind, index, &bound, &bound_tracker) != 0) {
        return GLES_STATUS_FAILED;
    }
    const cframe_attachment_entry* entry = cframe_attachments_entry(&manager->attachments, nullptr, kind, index);
    if (entry->view.surface_instance != 0) {
        *instance = static_cast<cobj_surface_instance*>(bound);
        *tracker = bound_tracker;
        return 0;
    }
    egl_cobj_surface* buffer = gles_surface_frame_target_buffer(bound, entry->view.memory);
    const int status =
        buffer != nullptr ? gles_window_buffer_open(context->driver_context, buffer, instance) : GLES_STATUS_FAILED;
    // The opened instance holds the buffer; the binding's reference goes.
    if (entry->view.release != nullptr) {
        entry->view.release(bound);
    }
    if (status == 0) {
        *tracker = bound_tracker;
    }
    return status;
}
