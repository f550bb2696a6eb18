// The window-system framebuffers as the EGL layer drives them: EGL keeps
// the surfaces, callbacks and orientation of its binding in the context's
// window-system slot and tells the GL layer when they change.
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"

#include "gles/cframe/builtin/cframe_pass_draw.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/egl/egl_config.h"
#include "gles/egl/egl_surface_frames.h"

namespace {

gles_framebuffer_surface_desc Describe(const gles_surface_desc& surface)
{
    gles_framebuffer_surface_desc desc{};
    desc.frame_manager = static_cast<cframe_manager*>(surface.frame_manager);
    if (desc.frame_manager == nullptr || surface.config == nullptr) {
        desc.frame_manager = nullptr;
        return desc;
    }
    const egl_config* config = surface.config;
    desc.sizes[0] = config->red_size;
    desc.sizes[1] = config->green_size;
    desc.sizes[2] = config->blue_size;
    desc.sizes[3] = config->alpha_size;
    desc.sizes[4] = config->depth_size;
    desc.sizes[5] = config->stencil_size;
    desc.samples = config->samples;
    desc.format = surface.format;
    return desc;
}

// A window surface gets its buffer when GL first needs it: the binding's
// prepare operation of that framebuffer, after which the frame has the
// buffer's size.
int PrepareWindow(gles_framebuffer* fb, const int32_t*, void* data)
{
    const int which = static_cast<int>(reinterpret_cast<intptr_t>(data));
    egl_gl_window_state* state = egl_gl_window_state_of(fb->context);
    if (state == nullptr || state->prepare[which] == nullptr) {
        return 0;
    }
    const int status = state->prepare[which](fb->context, which, state->prepare_data[which]);
    if (status == 0 && fb->frame_manager != nullptr) {
        fb->width = fb->max_width = static_cast<int32_t>(cframe_manager_get_width(fb->frame_manager));
        fb->height = fb->max_height = static_cast<int32_t>(cframe_manager_get_height(fb->frame_manager));
    }
    return status;
}

int PresentSingleBuffer(void* data)
{
    auto* context = static_cast<gles_context*>(data);
    egl_gl_window_state* state = egl_gl_window_state_of(context);
    if (state != nullptr && state->swap_callback != nullptr) {
        state->swap_callback(state->swap_data);
    }
    return 0;
}

}  // namespace

void gles_framebuffer_egl_surfaces_bound(gles_context* context, int flush_old)
{
    egl_gl_window_state* state = egl_gl_window_state_of(context);
    if (state == nullptr || context->framebuffers.default_draw_framebuffer == nullptr) {
        return;
    }
    const gles_framebuffer_surface_desc read = Describe(state->read);
    const gles_framebuffer_surface_desc draw = Describe(state->draw);
    gles_default_framebuffers_attach_surfaces(context, &read, &draw, flush_old);
    for (int which = 0; which < 2; ++which) {
        gles_default_framebuffer_set_prepare_callback(context, which, PrepareWindow,
                                                      reinterpret_cast<void*>(static_cast<intptr_t>(which)));
    }
}

void gles_framebuffer_egl_orientation(gles_context* context, int framebuffer, uint32_t code, uint32_t flip)
{
    if (framebuffer != 0 && framebuffer != 1) {
        return;
    }
    gles_default_framebuffer_set_orientation(context, framebuffer, code);
    gles_default_framebuffer_set_flag(context, framebuffer, flip);
}

void gles_framebuffer_egl_sync_swap(gles_context* context)
{
    egl_gl_window_state* state = egl_gl_window_state_of(context);
    const bool single_buffer = state != nullptr && state->swap_callback != nullptr;
    gles_default_framebuffer_set_swap_callback(context, single_buffer ? PresentSingleBuffer : nullptr, context);
}

int gles_framebuffer_egl_flush(gles_context* context, int run_prepare)
{
    return gles_context_flush_draw(context, run_prepare);
}

// The buffer is loaded by the pre-frame shader of the next frame: the
// frame holds the buffer (and, through the tracker, waits for its last
// writer) until the GPU has read it.
int gles_framebuffer_egl_surface_pass(gles_context* context, cobj_surface* source, cdeps_tracker* tracker)
{
    cframe_manager* manager = egl_gl_draw_frame_manager(context);
    if (manager == nullptr || source == nullptr) {
        return GLES_STATUS_FAILED;
    }
    cobj_surface_instance* instance = cobj_surface_get_instance(source);
    if (instance == nullptr) {
        return GLES_STATUS_FAILED;
    }
    const int status = cframe_add_preload_pass(manager, instance, tracker);
    cobj_surface_instance_release(instance);
    return status;
}
