// PLACEHOLDER: see gles_context.h.
#include "gles/egl/placeholders/gles_context.h"

#include <stdlib.h>

#include "gles/base/cutils.h"
#include "gles/egl/egl_client_api.h"
#include "gles/egl/placeholders/egl_cobj_services.h"

using placeholder_frame = gles_placeholder_frame;

namespace {

// Keeps the window-system state of a GL context and stands in for its default frame by recording
// what is asked of it. The state hangs in a slot that the client API's context operations provide;
// egl_gl_window_state_attach must fill it before the setters run, since they use it directly.
// Binding surfaces copies their descriptors into the state, and the frame functions reach their
// frame through the bound draw surface's frame manager. Without one they fail or do nothing.
// Flushes hand out events that are already complete.
placeholder_frame* draw_frame(void* gles_context)
{
    egl_gl_window_state* state = egl_gl_window_state_of(static_cast<::gles_context*>(gles_context));
    return state != nullptr ? static_cast<placeholder_frame*>(state->draw.frame_manager) : nullptr;
}

// Returns the address of the slot so that attach and detach can write through it. Null means no
// context or no context operations; a slot that exists may still hold null before attach and after
// detach.
void** window_slot(gles_context* context)
{
    const egl_gl_context_ops* ops = egl_client_api_get()->context;
    return context != nullptr && ops != nullptr ? ops->window_state(context) : nullptr;
}

}  // namespace

// The slot is overwritten without freeing what it held, so a second attach needs a detach first.
// The zeroed state has no surfaces bound, which makes draw_frame return null.
int egl_gl_window_state_attach(gles_context* context)
{
    void** slot = window_slot(context);
    if (slot == nullptr) {
        return CUTILS_FAILED;
    }
    *slot = calloc(1, sizeof(egl_gl_window_state));
    return *slot != nullptr ? 0 : CUTILS_FAILED;
}

// Clearing the slot makes a repeated detach harmless and lets egl_gl_window_state_of report null
// afterwards.
void egl_gl_window_state_detach(gles_context* context)
{
    void** slot = window_slot(context);
    if (slot != nullptr) {
        free(*slot);
        *slot = nullptr;
    }
}

egl_gl_window_state* egl_gl_window_state_of(gles_context* context)
{
    void** slot = window_slot(context);
    return slot != nullptr ? static_cast<egl_gl_window_state*>(*slot) : nullptr;
}

// The callbacks are kept in the state in every case and passed on to the GL side only when it
// offers the operation.
void gles_context_set_blob_cache_callbacks(gles_context* context, const void* set, const void* get)
{
    egl_gl_window_state* state = egl_gl_window_state_of(context);
    state->blob_set = set;
    state->blob_get = get;
    const egl_gl_context_ops* ops = egl_client_api_get()->context;
    if (ops != nullptr && ops->set_blob_cache_callbacks != nullptr) {
        ops->set_blob_cache_callbacks(context, set, get);
    }
}

// The descriptors are copied, so the caller's may go afterwards. The frame manager inside is only
// a pointer and must outlive the binding, because draw_frame reads it on each call.
void gles_context_bind_surfaces(gles_context* context, const gles_surface_desc* read, const gles_surface_desc* draw)
{
    egl_gl_window_state* state = egl_gl_window_state_of(context);
    state->read = *read;
    state->draw = *draw;
}

// The empty descriptors have a null frame manager, so later frame calls find no frame.
void gles_context_unbind_surfaces(gles_context* context)
{
    egl_gl_window_state* state = egl_gl_window_state_of(context);
    state->read = gles_surface_desc{};
    state->draw = gles_surface_desc{};
}

void gles_context_set_surface_prepare_callback(gles_context* context, int framebuffer, gles_surface_prepare_fn fn,
                                               void* data)
{
    egl_gl_window_state* state = egl_gl_window_state_of(context);
    // Any nonzero framebuffer selects entry 1, zero selects entry 0.
    state->prepare[framebuffer != 0] = fn;
    state->prepare_data[framebuffer != 0] = data;
}

// Stores quarter turns: 270 becomes 3. Values such as 45 or 360 are refused before the state is
// touched, so the earlier rotation stays.
int gles_context_set_surface_rotation(gles_context* context, int framebuffer, uint32_t degrees, uint32_t origin)
{
    if (degrees % 90 != 0 || degrees > 270) {
        return CUTILS_INVALID;
    }
    egl_gl_window_state* state = egl_gl_window_state_of(context);
    state->rotation[framebuffer != 0] = degrees / 90;
    state->origin[framebuffer != 0] = origin;
    return 0;
}

void gles_context_init_viewport_scissor(gles_context* context, int32_t width, int32_t height)
{
    egl_gl_window_state* state = egl_gl_window_state_of(context);
    state->viewport[0] = state->scissor[0] = 0;
    state->viewport[1] = state->scissor[1] = 0;
    state->viewport[2] = state->scissor[2] = width;
    state->viewport[3] = state->scissor[3] = height;
}

// Texture objects do not exist yet: no texture can take the pbuffer.
int gles_bind_tex_image(gles_context*, egl_cobj_surface*, cdeps_tracker*, const gles_tex_image_request*)
{
    return CUTILS_INVALID;
}

// No bind succeeds, so there is never an image to release.
int gles_release_tex_image(gles_context*, int32_t, uint32_t)
{
    return CUTILS_INVALID;
}

// Copies the descriptor and keeps the driver context, with which the flush later creates its
// events. Null when the allocation fails.
void* gles_surface_frame_create(cctx_context* driver_context, const gles_surface_frame_desc* desc)
{
    auto* frame = static_cast<placeholder_frame*>(calloc(1, sizeof(placeholder_frame)));
    if (frame != nullptr) {
        frame->driver_context = driver_context;
        frame->desc = *desc;
    }
    return frame;
}

void gles_surface_frame_destroy(cctx_context*, void* frame_manager)
{
    free(frame_manager);
}

// The attachment is the index into the frame's targets, so values above 2 are refused. No
// reference is taken on the surface here.
int gles_surface_frame_set_target(void* frame_manager, const gles_frame_target* target, uint32_t)
{
    if (frame_manager == nullptr || target->attachment > 2) {
        return CUTILS_INVALID;
    }
    static_cast<placeholder_frame*>(frame_manager)->targets[target->attachment] = *target;
    return 0;
}

// The size is that of the surface in target 2, the colour target; it is 0 by 0 when there is no
// frame or no surface in that target.
void gles_surface_frame_get_size(void* frame_manager, uint32_t* width, uint32_t* height)
{
    *width = 0;
    *height = 0;
    auto* frame = static_cast<placeholder_frame*>(frame_manager);
    egl_cobj_surface* colour = frame != nullptr ? frame->targets[2].surface : nullptr;
    if (colour != nullptr) {
        *width = egl_cobj_surface_get_width(colour);
        *height = egl_cobj_surface_get_height(colour);
    }
}

void gles_surface_frame_set_flag(void* frame_manager, uint32_t flag)
{
    if (frame_manager != nullptr) {
        static_cast<placeholder_frame*>(frame_manager)->single_buffer = flag;
    }
}

// Replaces target 2 of the bound draw surface's frame and leaves targets 0 and 1 as they were. It
// fails when no draw frame is bound.
int gles_context_bind_back_buffer(void* gles_context, egl_cobj_surface* surface, cdeps_tracker* tracker)
{
    placeholder_frame* frame = draw_frame(gles_context);
    if (frame == nullptr) {
        return CUTILS_FAILED;
    }
    frame->targets[2] = gles_frame_target{2, surface, tracker};
    return 0;
}

namespace {

// Frames hold no GPU work yet, so a flush's events complete when made.
cmar_event* complete_event(cctx_context* driver_context)
{
    cmar_event* event = cmar_event_create(driver_context);
    if (event != nullptr) {
        cmar_event_set_status(event, CMAR_EVENT_COMPLETE);
    }
    return event;
}

}  // namespace

// Either event pointer may be null when the caller does not want that event. The result is 2 when
// an event cannot be created; the flush has been counted by then.
int gles_context_flush_default(void* gles_context, cmar_event** render_event, cmar_event** completion_event,
                               int)
{
    placeholder_frame* frame = draw_frame(gles_context);
    if (frame == nullptr) {
        // With no frame there is nothing to flush, which is a success unless a completion event
        // was asked for, as none can be given. The outputs are not written on this path.
        return completion_event != nullptr ? CUTILS_FAILED : CUTILS_OK;
    }
    ++frame->flushes;
    if (render_event != nullptr) {
        *render_event = complete_event(frame->driver_context);
        if (*render_event == nullptr) {
            return 2;
        }
    }
    if (completion_event != nullptr) {
        *completion_event = complete_event(frame->driver_context);
        if (*completion_event == nullptr) {
            // The render event already made is released, so a failed flush leaves the caller no
            // event to release.
            if (render_event != nullptr) {
                cmar_event_release(*render_event);
                *render_event = nullptr;
            }
            return 2;
        }
    }
    return 0;
}

// Sets one bit per attachment, so 0 gives 1 and 1 gives 2, and both together 3. Larger values are
// ignored; gles_context_mark_default_frame clears the bits.
void gles_context_invalidate_default(void* gles_context, uint32_t attachment)
{
    placeholder_frame* frame = draw_frame(gles_context);
    if (frame != nullptr && attachment < 2) {
        frame->discardable |= 1u << attachment;
    }
}

// A present starts the next frame with nothing discardable.
void gles_context_mark_default_frame(void* gles_context)
{
    placeholder_frame* frame = draw_frame(gles_context);
    if (frame != nullptr) {
        frame->discardable = 0;
    }
}

// Checks everything before recording, so a refused pass leaves the frame unchanged. The
// coordinates are copied, but the instance is kept as a pointer without a reference.
int gles_context_frame_add_surface_pass(void* gles_context, const gles_surface_pass* pass)
{
    placeholder_frame* frame = draw_frame(gles_context);
    if (frame == nullptr || pass->instance == nullptr || pass->coordinate_count != 8) {
        return CUTILS_INVALID;
    }
    ++frame->surface_passes;
    frame->last_pass_instance = pass->instance;
    for (uint32_t i = 0; i < 8; ++i) {
        frame->last_pass_coordinates[i] = pass->coordinates[i];
    }
    return 0;
}

// No frames are built yet: nothing to flush.
void gles_context_wait_native(void*)
{
}

// No frames are built yet: the region limits nothing.
int gles_context_set_damage_region(void*, const int32_t*, uint32_t)
{
    return 0;
}

// Nothing to undo, since gles_context_set_damage_region stores nothing.
void gles_context_clear_damage_region(void*)
{
}
