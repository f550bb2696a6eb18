// EGL surface frames and the binding of EGL surfaces to a GL context's
// window-system framebuffers.  Each EGL surface owns a surface frame, the
// holder of the frame manager that renders into it; make-current records
// the draw and read surfaces' frame managers with their prepare and swap
// callbacks, rotation and flip flag in the context's window-system binding,
// and tells the GL layer, whose window-system framebuffers take them.  GL
// state itself (the framebuffers, the first viewport and scissor) is
// reached through the GL layer's registered context operations.
#ifndef GLES_EGL_EGL_SURFACE_FRAMES_H
#define GLES_EGL_EGL_SURFACE_FRAMES_H

#include <stdint.h>

#include "gles/cframe/deps/cdeps_tracker.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cframe/cmar/cmar.h"

struct cctx_context;
struct cdeps_tracker;
struct egl_config;
struct gles_context;

// The holder of the frame manager of one EGL surface.
struct gles_surface_frame {
    cframe_manager* manager;
};

// Surface-frame request: sample count (1, or 2, 4, 8, 16 from a config with
// sample buffers), whether the count came from the config, and the surface
// kind (1 window, 2 pbuffer, 3 pixmap, 0 other).
struct gles_surface_frame_desc {
    uint32_t samples;
    uint32_t multisampled;
    uint32_t kind;
    void* surface;
};

// A surface binding record: the surface's frame holder (or none), the EGL
// config and the surface's pixel format.  Attached, the holder is replaced
// by its frame manager.
struct gles_surface_desc {
    void* frame_manager;
    const egl_config* config;
    uint64_t format;
};

// A window surface's buffer-prepare operation: 0 on success, 2 on failure.
typedef int (*gles_surface_prepare_fn)(void* gles_context, int framebuffer, void* data);
typedef void (*gles_swap_callback_fn)(void* data);

// The context's window-system framebuffers, draw (0) and read (1).
struct egl_gl_window_state {
    const void* blob_set;
    const void* blob_get;
    gles_surface_desc read;
    gles_surface_desc draw;
    gles_surface_prepare_fn prepare[2];
    void* prepare_data[2];
    uint32_t rotation[2];
    uint32_t origin[2];  // the vertical-flip flag
    gles_swap_callback_fn swap_callback;
    void* swap_data;
};

// Creates the context's window-system framebuffers; 0 on success.
int egl_gl_window_state_attach(gles_context* context);
void egl_gl_window_state_detach(gles_context* context);
// The context's window-system framebuffers, null for a null context.
egl_gl_window_state* egl_gl_window_state_of(gles_context* context);
// The frame manager of the context's window-system draw framebuffer.
cframe_manager* egl_gl_draw_frame_manager(void* gles_context);

void gles_context_set_blob_cache_callbacks(gles_context* context, const void* set, const void* get);
// The owner of the driver context's blob cache: the first one given stays.
void gles_context_set_blob_cache_owner(void* gles_context, const void* owner);
// The flush before a swap, a copy, a context switch or a thread release,
// through the GL layer; nonzero on success.
int gles_context_flush(void* gles_context, int run_prepare);
// Binds the read and the draw surface to the window-system framebuffers.
void gles_context_bind_surfaces(gles_context* context, const gles_surface_desc* read, const gles_surface_desc* draw);
void gles_context_unbind_surfaces(gles_context* context);
void gles_context_set_surface_prepare_callback(gles_context* context, int framebuffer, gles_surface_prepare_fn fn,
                                               void* data);
void gles_context_set_swap_callback(gles_context* context, gles_swap_callback_fn fn, void* data);
// The stored user data, callback and data cleared; none after a take.
void* gles_context_take_swap_callback(gles_context* context);
// Angles 0, 90, 180 and 270 store rotation codes 0-3 and the flip flag and
// return 0; any other angle returns 3 and changes nothing.
int gles_context_set_surface_rotation(gles_context* context, int framebuffer, uint32_t degrees, uint32_t origin);
// The glViewport and glScissor bodies with (0, 0, width, height).
void gles_context_init_viewport_scissor(gles_context* context, int32_t width, int32_t height);
// The partial-update region of the default framebuffer: {x0, y0, x1, y1}
// per rectangle.  0 on success; 3 when the frame has no colour target 0
// (the rectangles are stored all the same).
int gles_context_set_damage_region(void* gles_context, const int32_t* corners, uint32_t count);
void gles_context_clear_damage_region(void* gles_context);
// Flushes the bound default framebuffers before native rendering.
void gles_context_wait_native(void* gles_context);

struct gles_tex_image_request {
    uint32_t mipmap_level;
    uint32_t mipmap_texture;
    int32_t* binding_key;
};
// 0 bound, GLES_STATUS_FAILED mismatch, other failure.
int gles_bind_tex_image(gles_context* context, cobj_surface* surface, cdeps_tracker* tracker,
                        const gles_tex_image_request* request);
// 0 released, GLES_STATUS_FAILED not bound, other failure.
int gles_release_tex_image(gles_context* context, int32_t binding_key, uint32_t mipmap_level);

// Render-target request: attachment kind (0 stencil, 1 depth, 2 colour),
// the surface or none, its tracker or none.
struct gles_frame_target {
    uint32_t attachment;
    cobj_surface* surface;
    cdeps_tracker* tracker;
};
void* gles_surface_frame_create(cctx_context* driver_context, const gles_surface_frame_desc* desc);
void gles_surface_frame_destroy(cctx_context* driver_context, void* frame);
int gles_surface_frame_set_target(void* frame, const gles_frame_target* target, uint32_t flags);
// The depth/stencil buffer of a window or pbuffer: a surface of its own
// memory, which the frames write back, and the tracker of the work that
// uses it.  Made with one reference for its EGL surface; the last release
// lets the memory go once that work has ended.
struct egl_depth_stencil {
    cobj_surface* surface;
    cdeps_tracker tracker;
    int32_t reference_count;  // atomic
};
egl_depth_stencil* egl_depth_stencil_create(cctx_context* driver_context, uint64_t heap_flags, uint32_t width,
                                            uint32_t height, uint64_t format, uint32_t usage);
void egl_depth_stencil_release(egl_depth_stencil* buffer);
// Binds the buffer as the frame's depth (attachment 1) or stencil (0).
int gles_surface_frame_set_depth_stencil(void* frame, uint32_t attachment, egl_depth_stencil* buffer);
// The frame manager's render area (0 x 0 before a target is bound).
void gles_surface_frame_get_size(void* frame, uint32_t* width, uint32_t* height);
// The surface flag of the frame manager: 0 or 1.
void gles_surface_frame_set_flag(void* frame, uint32_t flag);
// What a surface update asks of the context's framebuffer (0 draw, 1 read):
// nothing, since the frame manager takes the surface's new size and buffers
// when they are bound.
void gles_surface_frame_noop(void* gles_context, int framebuffer);

// The default draw framebuffer's frame, as EGL's swap path drives it.
// Binds a new back buffer as colour attachment 0.  0 on success.
int gles_context_bind_back_buffer(void* gles_context, cobj_surface* surface, cdeps_tracker* tracker);
// Flushes the default draw framebuffer's frame, ending it.  The event slot
// receives the flushed work's completion, the result slot a fence of the
// frame's queue (3 when none can be made), each with one reference.
int gles_context_flush_default(void* gles_context, cmar_event** render_event, cmar_event** completion_event,
                               int release);
// The hook form: the frame's slot-2 submission first runs the hook with
// that slot's wait list and signal set (the window's semaphore goes there).
struct gles_flush_hook_request {
    uint8_t end_frame;
    cframe_flush_hook_fn hook;
    void* hook_data;
};
int gles_context_flush_default_hook(void* gles_context, cmar_event** render_event, cmar_event** completion_event,
                                    const gles_flush_hook_request* request);
// Marks the depth (1) or stencil (0) attachment of the default frame as
// holding nothing worth keeping.
void gles_context_invalidate_default(void* gles_context, uint32_t attachment);
// Asks the default frame to reset its coarse-Z state after a present.
void gles_context_mark_default_frame(void* gles_context);
struct gles_surface_pass {
    cobj_surface* surface;
    cdeps_tracker* tracker;
    cmar_event** event;
    float coordinates[8];
    uint32_t coordinate_count;  // 8
};
// Adds a pass that draws a surface into the default frame.  0 on success.
int gles_context_frame_add_surface_pass(void* gles_context, const gles_surface_pass* pass);

#endif
