// PLACEHOLDER of the GL context's surface binding, frames and job dispatch
// that EGL contexts, surfaces and make-current call.  The surface-frame
// module is built later: until then EGL keeps the binding it gives a GL
// context (bound surfaces, prepare callbacks, rotation, viewport) in a
// record beside the context, and frame managers keep their attachments and
// nothing else.
#ifndef GLES_EGL_PLACEHOLDERS_GLES_CONTEXT_H
#define GLES_EGL_PLACEHOLDERS_GLES_CONTEXT_H

#include <stdint.h>

#include "gles/cframe/cmar.h"

struct cctx_context;
struct cdeps_tracker;
struct egl_cobj_surface;
struct egl_config;
struct gles_context;

struct gles_surface_desc {
    void* frame_manager;
    const egl_config* config;
    uint64_t format;
};

// A window surface's buffer-prepare operation: 0 on success, 2 on failure.
typedef int (*gles_surface_prepare_fn)(void* gles_context, int framebuffer, void* data);

// What the GL context keeps of its window-system binding until its
// surface-frame module exists: EGL keeps it beside the context, in the
// slot the context offers for it.
struct egl_gl_window_state {
    const void* blob_set;
    const void* blob_get;
    gles_surface_desc read;
    gles_surface_desc draw;
    gles_surface_prepare_fn prepare[2];
    void* prepare_data[2];
    uint32_t rotation[2];
    uint32_t origin[2];
    int32_t viewport[4];
    int32_t scissor[4];
};

// Creates the context's binding record; 0 on success.
int egl_gl_window_state_attach(gles_context* context);
void egl_gl_window_state_detach(gles_context* context);
// The context's binding record, null for a null context.
egl_gl_window_state* egl_gl_window_state_of(gles_context* context);

void gles_context_set_blob_cache_callbacks(gles_context* context, const void* set, const void* get);
void gles_context_bind_surfaces(gles_context* context, const gles_surface_desc* read, const gles_surface_desc* draw);
void gles_context_unbind_surfaces(gles_context* context);
void gles_context_set_surface_prepare_callback(gles_context* context, int framebuffer, gles_surface_prepare_fn fn,
                                               void* data);
// 0, or CUTILS_INVALID for an angle that is not a multiple of 90 degrees.
int gles_context_set_surface_rotation(gles_context* context, int framebuffer, uint32_t degrees, uint32_t origin);
void gles_context_init_viewport_scissor(gles_context* context, int32_t width, int32_t height);
// The partial-update region of the default framebuffer: inclusive
// corners {x0, y0, x1, y1} per rectangle.  0 on success.
int gles_context_set_damage_region(void* gles_context, const int32_t* corners, uint32_t count);
void gles_context_clear_damage_region(void* gles_context);
// Flushes the bound default framebuffers before native rendering.
void gles_context_wait_native(void* gles_context);

struct gles_tex_image_request {
    uint32_t mipmap_level;
    uint32_t mipmap_texture;
    int32_t* binding_key;
};
// 0 bound, CUTILS_INVALID mismatch, other failure.
int gles_bind_tex_image(gles_context* context, egl_cobj_surface* surface, cdeps_tracker* tracker,
                        const gles_tex_image_request* request);
// 0 released, CUTILS_INVALID not bound, other failure.
int gles_release_tex_image(gles_context* context, int32_t binding_key, uint32_t mipmap_level);

// Frame managers of EGL surfaces.
struct gles_surface_frame_desc {
    uint32_t samples;
    uint32_t multisampled;
    uint32_t kind;  // 1 window, 2 pbuffer
    void* surface;
};
struct gles_frame_target {
    uint32_t attachment;  // 0 stencil, 1 depth, 2 colour
    egl_cobj_surface* surface;
    cdeps_tracker* tracker;
};
// What a frame manager keeps until frame building exists; tests read it.
struct gles_placeholder_frame {
    cctx_context* driver_context;
    gles_surface_frame_desc desc;
    gles_frame_target targets[3];
    uint32_t single_buffer;
    uint32_t discardable;  // bit (1 << attachment kind)
    uint32_t flushes;
    uint32_t surface_passes;
    float last_pass_coordinates[8];
    egl_cobj_surface* last_pass_instance;  // not referenced: compared only
};
void* gles_surface_frame_create(cctx_context* driver_context, const gles_surface_frame_desc* desc);
void gles_surface_frame_destroy(cctx_context* driver_context, void* frame_manager);
int gles_surface_frame_set_target(void* frame_manager, const gles_frame_target* target, uint32_t flags);
// Size of the frame manager's attachments (0 x 0 before any is bound).
void gles_surface_frame_get_size(void* frame_manager, uint32_t* width, uint32_t* height);
// The single-buffer (front-buffer rendering) flag; EGL windows pass 0.
void gles_surface_frame_set_flag(void* frame_manager, uint32_t flag);

// The default draw framebuffer's frame, as EGL's swap path drives it.
// Binds a new back buffer as colour attachment 0.  0 on success.
int gles_context_bind_back_buffer(void* gles_context, egl_cobj_surface* surface, cdeps_tracker* tracker);
// Flushes the default draw framebuffer's frame; 0 on success, CUTILS_FAILED when a
// completion event was asked for and none exists.  Events come with one
// reference each.
int gles_context_flush_default(void* gles_context, cmar_event** render_event, cmar_event** completion_event,
                               int discard);
// Marks the depth (1) or stencil (0) attachment of the default frame as
// discardable.
void gles_context_invalidate_default(void* gles_context, uint32_t attachment);
// Runs the share group's callbacks and marks the default frame for reset
// after a present.
void gles_context_mark_default_frame(void* gles_context);
struct gles_surface_pass {
    egl_cobj_surface* instance;
    cdeps_tracker* tracker;
    cmar_event** event;
    float coordinates[8];
    uint32_t coordinate_count;  // 8
};
// Adds a pass that draws a surface into the default frame.  0 on success.
int gles_context_frame_add_surface_pass(void* gles_context, const gles_surface_pass* pass);

#endif
