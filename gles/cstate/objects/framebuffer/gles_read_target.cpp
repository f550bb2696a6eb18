// The surface a read, a copy or a blit takes its pixels from: the surface
// instance bound at the frame manager's attachment point.  Framebuffer
// objects bind their images' instances and EGL binds its window and
// pbuffer buffers' surfaces, so every target a frame holds is one.
#include "gles/cframe/cframe_manager.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/framebuffer/gles_read_pixels.h"

int gles_read_target_open(gles_context*, cframe_manager* manager, uint32_t kind, uint32_t index,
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
    if (entry->view.surface_instance == 0) {
        // Not a surface instance: nothing here can read it.
        if (entry->view.release != nullptr) {
            entry->view.release(bound);
        }
        return GLES_STATUS_FAILED;
    }
    *instance = static_cast<cobj_surface_instance*>(bound);
    *tracker = bound_tracker;
    return 0;
}
