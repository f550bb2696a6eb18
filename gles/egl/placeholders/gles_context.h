// PLACEHOLDER of the GL context services that EGL contexts, surfaces and
// make-current call.  The GL context layer is built later: until then a GL
// context is a small record that keeps what EGL gives it (its version,
// priority, share group, bound surfaces, viewport) and does no GL work;
// frame managers keep their attachments and nothing else.
#ifndef GLES_EGL_PLACEHOLDERS_GLES_CONTEXT_H
#define GLES_EGL_PLACEHOLDERS_GLES_CONTEXT_H

#include <stdint.h>

struct cctx_context;
struct cdeps_tracker;
struct egl_cobj_surface;
struct egl_config;
struct gles_api_table;

struct gles_share_group {
    int32_t reference_count;  // atomic
    uint8_t lost;             // nonzero once any context of the group was reset
};

struct gles_surface_desc {
    void* frame_manager;
    const egl_config* config;
    uint64_t format;
};

// A window surface's buffer-prepare operation: 0 on success, 2 on failure.
typedef int (*gles_surface_prepare_fn)(void* gles_context, int framebuffer, void* data);

struct gles_context {
    cctx_context* driver_context;
    uint32_t api_kind;  // 0 ES1, 1 ES2/3
    uint32_t major;
    uint32_t minor;
    uint32_t priority;
    uint8_t debug;
    uint8_t robust_access;
    uint8_t lose_on_reset;
    gles_share_group* share_group;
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
    // What the GL entry sequence reads and writes.
    uint8_t lost;
    uint8_t merged_count;     // draws held in the pending merged batch
    int32_t merged_api_id;    // command id of that batch
    uint32_t current_api_id;  // the command executing, 0 after creation
    uint32_t error;           // first pending GL error, 0 for none
    const gles_api_table* api_table;  // ES1 or ES2/3 operations, fixed at creation
};

struct gles_api_request {
    uint32_t major;
    uint32_t minor;
};

gles_context* gles_context_create(cctx_context* driver_context, gles_context* share, uint32_t major, uint32_t minor,
                                  int debug, int robust_access, int lose_on_reset, uint32_t priority, uint32_t zero);
void gles_context_destroy(gles_context* context);
void gles_context_copy_api_level(gles_api_request* request, const gles_context* share);
uint32_t gles_context_api_level(const gles_context* context);
uint32_t gles_context_priority(const gles_context* context);
void gles_context_set_blob_cache_callbacks(gles_context* context, const void* set, const void* get);
gles_share_group* gles_context_share_group(const gles_context* context);
void gles_context_bind_surfaces(gles_context* context, const gles_surface_desc* read, const gles_surface_desc* draw);
void gles_context_unbind_surfaces(gles_context* context);
void gles_context_set_surface_prepare_callback(gles_context* context, int framebuffer, gles_surface_prepare_fn fn,
                                               void* data);
// 0, or CUTILS_INVALID for an angle that is not a multiple of 90 degrees.
int gles_context_set_surface_rotation(gles_context* context, int framebuffer, uint32_t degrees, uint32_t origin);
void gles_context_init_viewport_scissor(gles_context* context, int32_t width, int32_t height);
void gles_share_group_notify_current(void);
// Submits the context's held-back draw before a binding changes.
void gles_draw_flush_deferred_cb(gles_context* context);
// Submits the pending merged batch of draws.
void gles_draw_flush_merged(gles_context* context);
// Appends a draw to the merged batch; nonzero when it was appended.
int gles_draw_arrays_try_merge(gles_context* context, uint32_t mode, int32_t first, int32_t count);
int gles_draw_elements_try_merge(gles_context* context, uint32_t mode, int32_t count, uint32_t type,
                                 const void* indices);
int gles_draw_elements_base_vertex_try_merge(gles_context* context, uint32_t mode, int32_t count, uint32_t type,
                                             const void* indices, int32_t basevertex);
// Records a GL error with its message; the first pending error is kept.
void gles_set_error(gles_context* context, uint32_t kind, uint32_t message);
// Returns and clears the pending GL error.
uint32_t gles_get_error(gles_context* context);
// The partial-update region of the default framebuffer: inclusive
// corners {x0, y0, x1, y1} per rectangle.  0 on success.
int gles_context_set_damage_region(void* gles_context, const int32_t* corners, uint32_t count);
void gles_context_clear_damage_region(void* gles_context);
// Flushes the bound default framebuffers before native rendering.
void gles_context_wait_native(void* gles_context);
// Flushes texture uploads held back for the driver context.
void gles_flush_pending_uploads(gles_context* context);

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

// Completion events of job dispatch.  Callbacks run with the event, the
// status reached and their data.
struct cmar_event;
typedef void (*cmar_event_callback)(cmar_event* event, int32_t status, void* data);
// Runs the callback when the event reaches the status, at once when it is
// there already.  0 on success.
int cmar_event_add_callback(cmar_event* event, cmar_event_callback callback, void* data, int32_t status);
void cmar_event_release(cmar_event* event);
// 0 when every event completed.
int cmar_events_wait(uint32_t count, cmar_event* const* events);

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

// Job queues of job dispatch, one per EGL context.
struct cmar_queue;
cmar_queue* cmar_queue_create(cctx_context* driver_context, uint32_t kind, cctx_context* owner);
void cmar_queue_release(cmar_queue* queue);

// Native-fence timelines of EGL syncs, one per context and per surface.
struct egl_fence_timeline;
egl_fence_timeline* egl_fence_timeline_create(cctx_context* driver_context);
void egl_fence_timeline_release(egl_fence_timeline* timeline);

#endif
