// Framebuffers: the record that collects a context's rendering into one
// frame manager, its ten attachment points, the two window-system
// framebuffers fed by the EGL surfaces, the flushes and completion tracking
// glFinish waits on, the clear values and glClear, the framebuffer-dependent
// queries, invalidation, and the orientation and damage region of window
// surfaces.  Framebuffers belong to one context and are used only by the
// thread it is current to; only the completion count, semaphore and error
// are shared with the job dispatcher's threads.
#ifndef GLES_CSTATE_OBJECTS_FRAMEBUFFER_GLES_FRAMEBUFFER_H
#define GLES_CSTATE_OBJECTS_FRAMEBUFFER_GLES_FRAMEBUFFER_H

#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>

#include "gles/base/cutils.h"
#include "gles/cobj/gles_format.h"
#include "gles/cstate/state/gles_names.h"

struct cframe_manager;
struct cdeps_tracker;
struct cmar_event;
struct cobj_surface;
struct gles_context;
struct gles_context_renderbuffer;
struct gles_image;
struct gles_texture;

// Attachment bits: 1 depth, 2 stencil, 4 << i colour i.
#define GLES_ATTACHMENT_DEPTH 1u
#define GLES_ATTACHMENT_STENCIL 2u
#define GLES_ATTACHMENT_DEPTH_STENCIL 3u
#define GLES_ATTACHMENT_COLOUR(i) (4u << (i))
#define GLES_ATTACHMENT_ALL_COLOURS 0x3FCu
#define GLES_FRAMEBUFFER_COLOURS 8u
#define GLES_FRAMEBUFFER_MAX_SIZE 8192

// Frame-manager attachment kinds of an attachment point.
enum : int32_t {
    GLES_POINT_STENCIL = 0,
    GLES_POINT_DEPTH = 1,
    GLES_POINT_COLOUR = 2,
};

// What an attachment point holds.
enum : int32_t {
    GLES_ATTACH_NONE = 0,
    GLES_ATTACH_TEXTURE = 1,
    GLES_ATTACH_RENDERBUFFER = 2,
    GLES_ATTACH_WINDOW = 3,
};

struct gles_framebuffer_attachment {
    int32_t point;
    int32_t type;
    int32_t color_index;
    int32_t multiview_views;
    void* object;  // texture or renderbuffer object of the context, one reference
    uint8_t level;
    uint8_t face;
    uint8_t msrtt_samples;
    uint8_t layered;
    int32_t zoffset;
    int32_t layer;
    int32_t view_total;
    uint8_t implicit_resolve;
    gles_format format;
    int32_t status;
};

struct gles_framebuffer;
// A window surface's prepare hook: 0 or an internal status.  The rectangle
// is the read area of a pixel read, none otherwise.
typedef int (*gles_framebuffer_prepare_fn)(gles_framebuffer* fb, const int32_t* rectangle, void* data);
// The single-buffer present hook: 0 or an internal status.
typedef int (*gles_framebuffer_swap_fn)(void* data);

struct gles_framebuffer_defaults {
    int32_t width;
    int32_t height;
    int32_t layers;
    uint8_t samples_requested;
    uint8_t samples;
    uint8_t fixed_sample_locations;
};

struct gles_framebuffer {
    uint32_t name;
    gles_framebuffer_attachment color[GLES_FRAMEBUFFER_COLOURS];
    gles_framebuffer_attachment depth;
    gles_framebuffer_attachment stencil;
    void* shading_rate_image;  // texture object, one reference
    uint8_t shading_rate_region;  // 0 = 8, 1 = 16, 2 = 32 pixels
    uint32_t attached_mask;
    uint32_t view_count;
    uint32_t no_blend_mask;
    gles_framebuffer_prepare_fn prepare_callback;
    void* prepare_data;
    gles_context* context;
    gles_framebuffer_swap_fn swap_callback;
    void* swap_data;
    uint8_t dirty;
    int32_t samples;
    int32_t width;
    int32_t height;
    int32_t max_width;
    int32_t max_height;
    int32_t layers;
    gles_framebuffer_defaults defaults;
    uint8_t fixed_sample_locations;
    uint32_t orientation;  // 0..3: 0, 90, 180, 270 degrees
    uint32_t read_buffer;
    uint8_t read_buffer_default;
    uint32_t draw_buffer_mask;
    uint64_t color_write_mask;
    int32_t read_count;
    char* label;
    uint8_t y_flip;
    cframe_manager* frame_manager;
    uint32_t draw_buffer_bits;
};

// One attachment of an image by a framebuffer.
struct gles_framebuffer_ref {
    cutils_list_node link;
    gles_framebuffer* framebuffer;
    gles_framebuffer_attachment* attachment;
};

// The framebuffer block of a context.
struct gles_framebuffer_state {
    gles_framebuffer* default_draw_framebuffer;
    gles_framebuffer* default_read_framebuffer;
    gles_framebuffer* draw_framebuffer;
    gles_framebuffer* read_framebuffer;
    gles_name_table framebuffer_names;
    uint8_t draw_framebuffer_changed;
    uint8_t default_frame_has_rendering;
    // Reference entries come from the host heap, one per attachment; the
    // byte tells that the module set them up.
    uint8_t ref_slab_ready;
    float clear_color[4];
    float clear_depth;
    int32_t clear_stencil;
    int32_t completion_count;  // atomic
    sem_t completion_semaphore;
    int32_t completion_error;
    pthread_mutex_t completion_mutex;
    uint32_t flush_serial;
    // Set when a fence was made on the window-system frame: the next
    // flush covers the window-system draw framebuffer too.
    uint8_t flush_default;
    uint8_t compute_pending;
    // The adaptive-shading mode uses a shading-rate image (modes 0x9601
    // and 0x9603); set by the mode command.
    uint8_t shading_rate_image_mode;
    uint8_t names_ready;
    uint8_t semaphore_ready;
    uint8_t mutex_ready;
};

// A window surface as the EGL layer describes it: its frame manager (none
// when unbound), the config's red, green, blue, alpha, depth and stencil
// sizes, its sample count and the surface's pixel format.
struct gles_framebuffer_surface_desc {
    cframe_manager* frame_manager;
    int32_t sizes[6];
    int32_t samples;
    cobj_format format;
};

// Life cycle.
gles_framebuffer* gles_framebuffer_create(gles_context* context, uint32_t name);
void gles_framebuffer_destroy(gles_framebuffer* fb);
// 0, or the internal status of a failed unbinding (the record unchanged).
int gles_framebuffer_attachment_reset(gles_framebuffer* fb, gles_framebuffer_attachment* attachment, int32_t point,
                                      int32_t index, int window_system);
int gles_framebuffer_attachment_detach(gles_framebuffer* fb, gles_framebuffer_attachment* attachment);
void gles_framebuffer_mark_draw_changed(gles_framebuffer_state* block, gles_framebuffer* fb);
void gles_framebuffer_state_init(gles_framebuffer_state* block);
int gles_framebuffer_module_init(gles_context* context);
void gles_framebuffer_module_term(gles_context* context);

// Attachment bits and points.  The bit of an attachment enum, 0 for none;
// on a window-system framebuffer only GL_COLOR, GL_DEPTH and GL_STENCIL.
uint32_t gles_attachment_bit_from_enum(const gles_context* context, const gles_framebuffer* fb, uint32_t attachment,
                                       int allow_depth_stencil);
// The record of a single attachment bit (depth for 3), none for others.
gles_framebuffer_attachment* gles_framebuffer_attachment_by_bit(gles_framebuffer* fb, uint32_t bit);
// The multiview view count the frame builder reads.
uint32_t gles_framebuffer_get_view_count(const gles_framebuffer* fb);
// What an attach command asks for.
struct gles_attach_desc {
    uint32_t kind;  // 0 single image, 1 layered (every layer of the level), 2 multiview
    uint32_t num_views;
    uint32_t face;
    uint32_t zoffset;
    uint32_t level;
    uint32_t samples;  // multisampled render to texture, 0 for none
    uint32_t layer;    // array layer, or the first view of a multiview attach
    uint8_t depth_stencil_allowed;
    uint8_t keep_if_attached;  // an identical re-attach changes nothing
};

// Reading attachment records.  View k of an attachment: a renderbuffer's
// one image, a texture's level image, or for layered attachments the
// faces of each layer in turn.
gles_image* gles_framebuffer_attachment_image(const gles_framebuffer_attachment* attachment, uint32_t view);
// The layer of view k's image that the view renders to: 0 for an image of
// depth 1, else k for a layered attachment or the z offset, plus the z
// offset again for a multiview one.
uint32_t gles_framebuffer_attachment_layer(const gles_framebuffer_attachment* attachment, uint32_t view);
// The size of an attachment's image; a window-system attachment has the
// framebuffer's size, an empty one (0, 0).
void gles_framebuffer_attachment_size(const gles_framebuffer* fb, const gles_framebuffer_attachment* attachment,
                                      int32_t* width, int32_t* height);
// The cached format once complete, else the format of view 0's image
// (row 0 without one).
gles_format gles_framebuffer_attachment_format(const gles_framebuffer_attachment* attachment);
// Brings the attached object up to date with its shared record: 1, or the
// texture update's result.
int gles_framebuffer_attachment_sync(gles_framebuffer_attachment* attachment);
void gles_framebuffer_attachment_mark_written(gles_context* context, gles_framebuffer_attachment* attachment);
int gles_framebuffer_attachment_equal(const gles_framebuffer_attachment* a, const gles_framebuffer_attachment* b);
int gles_framebuffer_attachment_uses_image(const gles_framebuffer_attachment* attachment, const gles_image* image);
// Frame-end and CPU-access steps on the attached storage: 0 or a status.
int gles_framebuffer_attachment_prepare_flush(gles_framebuffer_attachment* attachment, cmar_event* event);
int gles_framebuffer_attachment_decompress(gles_framebuffer_attachment* attachment, int* flushed);
// Discards, in the frame, the contents of every point that uses the image.
void gles_framebuffer_invalidate_image(gles_framebuffer* fb, const gles_image* image);
// 1 when some point of the framebuffer uses the image.
int gles_framebuffer_uses_image(gles_framebuffer* fb, const gles_image* image);
// When the bound draw framebuffer is not dirty and uses the image:
// optionally discards the image's contents from its frame, sets *flushed
// and flushes it; 0 or a status.
int gles_framebuffer_attach_surface(gles_context* context, gles_image* image, int discard, int* flushed);
// The same without the discard.
int gles_framebuffer_revalidate(gles_context* context, gles_image* image, int* flushed);

// Changing what points hold.  The point-level steps return 0 or a status.
int gles_framebuffer_attach_renderbuffer(gles_framebuffer* fb, uint32_t bit, gles_context_renderbuffer* renderbuffer,
                                         int keep_if_attached);
int gles_framebuffer_attach_texture(gles_framebuffer* fb, uint32_t bit, gles_texture* texture,
                                    const gles_attach_desc* desc);
void gles_framebuffer_attach_texture_common(gles_context* context, gles_texture* texture, uint32_t target,
                                            uint32_t attachment, gles_attach_desc* desc);
void gles_framebuffer_detach_texture(gles_framebuffer* fb, gles_texture* texture);
void gles_framebuffer_detach_renderbuffer(gles_framebuffer* fb, gles_context_renderbuffer* renderbuffer);
int gles_framebuffer_has_texture(const gles_framebuffer* fb, const gles_texture* texture);
int gles_framebuffer_has_renderbuffer(const gles_framebuffer* fb, const gles_context_renderbuffer* renderbuffer);
// Pixel local storage is on: until it ends, the draw framebuffer, its
// draw buffers and its attachments' storage stay as they are.
bool gles_pixel_local_storage_on(const gles_context* context);
// The texture's storage may not change now: it is attached to the draw
// framebuffer while pixel local storage is on.
bool gles_texture_held_by_pixel_local_storage(const gles_context* context, const gles_texture* texture);
// The texture bound to `target` when a command may redefine its images now;
// null when none is bound, or, with GL_INVALID_OPERATION recorded, when
// pixel local storage holds it.
gles_texture* gles_texture_bound_for_update(gles_context* context, uint32_t target);
// A deleted object leaves the bound draw and read framebuffers; others
// keep their attachments.
void gles_context_detach_renderbuffer(gles_context* context, gles_context_renderbuffer* renderbuffer);
void gles_context_detach_texture(gles_context* context, gles_texture* texture);
void gles_framebuffer_count_attach_change(gles_context* context, gles_framebuffer* fb, uint32_t bit);
void gles_framebuffer_sync_attachments(gles_framebuffer* fb);
void gles_framebuffer_mark_written(gles_framebuffer* fb);
// The label slot of a name, for the debug label commands.
void gles_framebuffer_set_label(gles_context* context, uint32_t name, char* label, gles_label_store_fn store);
void gles_framebuffer_get_label(gles_context* context, uint32_t name, int32_t buf_size, int32_t* length, char* buf,
                                gles_label_copy_fn copy);
// Completeness: GL_FRAMEBUFFER_COMPLETE or the reason it is not.
uint32_t gles_framebuffer_validate(gles_framebuffer* fb, int draw);
// Binds every view of the attachment with the flags; a view without
// storage leaves the point unbound, with the missing flags.  no_acquire
// keeps the frame manager from carrying its pending frame over to the new
// views.  0 or a status.
int gles_framebuffer_attachment_bind_views(gles_framebuffer* fb, gles_framebuffer_attachment* attachment,
                                           uint32_t flags, uint32_t missing_flags, int no_acquire = 0);
// Binds the attachment's surfaces again after its image's storage changed;
// preserve keeps the old contents.  0 or a status.
int gles_framebuffer_attachment_rebind(gles_framebuffer* fb, gles_framebuffer_attachment* attachment, int preserve);
// One attachment's part of the test; also kept in its status.
uint32_t gles_framebuffer_validate_attachment(gles_framebuffer* fb, gles_framebuffer_attachment* attachment);

// The image reference lists.
void gles_image_framebuffer_list_init(cutils_list* list);
void gles_image_framebuffer_list_term(cutils_list* list);
int gles_image_add_framebuffer_ref(gles_framebuffer_state* block, cutils_list* list, gles_framebuffer* fb,
                                   gles_framebuffer_attachment* attachment);
void gles_image_remove_framebuffer_ref(cutils_list* list, gles_framebuffer* fb,
                                       gles_framebuffer_attachment* attachment);
void gles_image_mark_framebuffers_dirty(cutils_list* list);
void gles_image_set_framebuffers_resolve(cutils_list* list, uint8_t value);
// Rebinds every listed attachment's surfaces into its framebuffer's frame
// manager; 0, or the first failure, which ends the walk.
int gles_image_rebind_framebuffers(cutils_list* list, int preserve);
int gles_framebuffer_list_contains(const cutils_list* list, const gles_framebuffer* fb);

// GL commands.
void gles_gen_framebuffers(gles_context* context, int32_t n, uint32_t* names);
void gles_delete_framebuffers(gles_context* context, int32_t n, const uint32_t* names);
uint8_t gles_is_framebuffer(gles_context* context, uint32_t name);
uint32_t gles_check_framebuffer_status(gles_context* context, uint32_t target);
void gles_bind_framebuffer(gles_context* context, uint32_t target, uint32_t name);
// The framebuffer of a binding target, none after GL_INVALID_ENUM.
gles_framebuffer* gles_framebuffer_for_target(gles_context* context, uint32_t target);

// Binding points, draw buffers and the read buffer.
enum : int {
    GLES_FRAMEBUFFER_POINT_DRAW = 0,
    GLES_FRAMEBUFFER_POINT_READ = 1,
};
// Switches a binding point (none at teardown); the outgoing application
// draw framebuffer is flushed, a window-system one only tracked.
void gles_context_bind_framebuffer_point(gles_context* context, int which, gles_framebuffer* fb);
void gles_draw_buffers(gles_context* context, int32_t n, const uint32_t* bufs);
void gles_read_buffer(gles_context* context, uint32_t src);
// 1 when there is no draw framebuffer, or draw buffer i is enabled and
// its colour point populated.
int gles_draw_buffer_active(gles_context* context, uint32_t index);
// GL_BACK asks for GL_COLOR, GL_COLOR for no attachment.
uint32_t gles_attachment_enum_for_query(uint32_t attachment);

// Attach commands and the attachment query.
void gles_framebuffer_renderbuffer(gles_context* context, uint32_t target, uint32_t attachment,
                                   uint32_t renderbuffertarget, uint32_t renderbuffer);
void gles_framebuffer_texture_2d(gles_context* context, uint32_t target, uint32_t attachment, uint32_t textarget,
                                 uint32_t texture, int32_t level);
void gles_framebuffer_texture_2d_multisample_ext(gles_context* context, uint32_t target, uint32_t attachment,
                                                 uint32_t textarget, uint32_t texture, int32_t level,
                                                 int32_t samples);
void gles_framebuffer_texture(gles_context* context, uint32_t target, uint32_t attachment, uint32_t texture,
                              int32_t level);
void gles_framebuffer_texture_layer(gles_context* context, uint32_t target, uint32_t attachment, uint32_t texture,
                                    int32_t level, int32_t layer);
void gles_framebuffer_texture_3d_oes(gles_context* context, uint32_t target, uint32_t attachment, uint32_t textarget,
                                     uint32_t texture, int32_t level, int32_t zoffset);
void gles_framebuffer_texture_multiview_ovr(gles_context* context, uint32_t target, uint32_t attachment,
                                            uint32_t texture, int32_t level, int32_t baseViewIndex, int32_t numViews);
void gles_framebuffer_texture_multisample_multiview_ovr(gles_context* context, uint32_t target, uint32_t attachment,
                                                        uint32_t texture, int32_t level, int32_t samples,
                                                        int32_t baseViewIndex, int32_t numViews);
void gles_get_framebuffer_attachment_parameteriv(gles_context* context, uint32_t target, uint32_t attachment,
                                                 uint32_t pname, int32_t* params);
// The same query with its outcome: 1 when params was written.
int gles_framebuffer_attachment_parameter(gles_context* context, uint32_t target, uint32_t attachment,
                                          uint32_t pname, int32_t* params);

// What the read front ends ask of the bound read framebuffer.
struct gles_read_framebuffer_facts {
    uint8_t application;       // an application framebuffer, not the window-system one
    uint8_t populated;         // the read buffer names an attached point
    uint8_t implicit_resolve;  // the read attachment resolves implicitly
    uint8_t external_texture;  // the read attachment is a GL_TEXTURE_EXTERNAL_OES texture
    uint8_t egl_image_target;  // the read attachment is a renderbuffer that is an EGL image target
    uint32_t view_count;
    uint32_t samples;
    uint32_t color_index;
    uint32_t layer;  // inside the bound surface (a 3D slice; 0 for an array layer)
    // The read attachment's cached format word; 0 when none is bound in
    // the frame manager.
    cobj_format format;
    cframe_manager* manager;  // null when the framebuffer has none
};
void gles_read_framebuffer_describe(gles_context* context, gles_read_framebuffer_facts* out);

// Window-system framebuffers.
void gles_default_framebuffers_attach_surfaces(gles_context* context, const gles_framebuffer_surface_desc* read,
                                               const gles_framebuffer_surface_desc* draw, int flush_old);
void gles_default_framebuffer_set_prepare_callback(gles_context* context, int which,
                                                   gles_framebuffer_prepare_fn callback, void* data);
void gles_default_framebuffer_set_swap_callback(gles_context* context, gles_framebuffer_swap_fn callback,
                                                void* data);
void gles_default_framebuffer_set_orientation(gles_context* context, int which, uint32_t code);
void gles_default_framebuffer_set_flag(gles_context* context, int which, uint32_t flag);
void gles_framebuffers_request_reset(gles_context* context);
void gles_framebuffer_apply_orientation(gles_framebuffer* fb);
// The context operations EGL calls when its binding changes.
void gles_framebuffer_egl_surfaces_bound(gles_context* context, int flush_old);
void gles_framebuffer_egl_orientation(gles_context* context, int framebuffer, uint32_t code, uint32_t flip);
int gles_framebuffer_egl_flush(gles_context* context, int run_prepare);
// The next frame of the window-system draw framebuffer loads its colour
// target from the EGL buffer (a preserved window's last frame).  0 on
// success.
int gles_framebuffer_egl_surface_pass(gles_context* context, cobj_surface* source, cdeps_tracker* tracker);
// Single-buffer windows present through EGL's swap callback, which the
// window-system draw framebuffer takes before glFlush and glFinish.
void gles_framebuffer_egl_sync_swap(gles_context* context);

// Flushes, frame tracking and frame selection.
int gles_framebuffer_flush(gles_framebuffer* fb, int finishing);
// 1 when a flush of the frame manager would submit its current frame: only
// then does the event of that frame's render list ever complete, so only
// then may a fence or glFinish wait for it.
int gles_frame_flush_submits(cframe_manager* manager);
int gles_flush_framebuffers(gles_context* context, int all, int finishing);
void gles_flush(gles_context* context, uint32_t finishing);
void gles_finish(gles_context* context, uint32_t finishing);
void gles_wait_completions(gles_context* context);
int gles_frame_track_completion(gles_context* context, cmar_event* event);
int gles_event_track(gles_context* context, cmar_event* event);
void gles_completion_callback(cmar_event* event, int status, void* context);
// The internal error (GLES_STATUS_*) that a failed completion status of GPU
// work stands for; 0 for a completed one.
int gles_completion_error_code(int32_t status);
int gles_frame_track(gles_context* context, cframe_manager* manager);
int gles_compute_frame_flush(gles_context* context);
int gles_draw_framebuffer_prepare(gles_context* context);
// Selects the draw framebuffer for a draw or an indirect dispatch and checks
// it against the blend state, the colour mask and the draw's program; 1,
// or 0 after recording why not.
struct gles_draw_record;
int gles_draw_check_framebuffer(gles_context* context, gles_draw_record* draw);
// Points a dispatch and the draw state at the context's compute frame,
// made on the first dispatch; the next draw reselects its framebuffer.
// 1, or 0 after recording the failure.
struct gles_dispatch_record;
int gles_prepare_compute_frame(gles_context* context, gles_dispatch_record* dispatch);
// The hook a dispatch's frame selection calls; it does nothing.
void gles_noop(gles_context* context, cframe_manager* manager);
int gles_framebuffer_run_prepare_callback(gles_context* context, gles_framebuffer* fb);
int gles_read_framebuffer_prepare(gles_context* context, const int32_t* rectangle);
// Moves the read attachment's storage out of the compressed layout, the
// dirty byte kept; *changed tells that something was flushed.  0 or a
// status.
int gles_framebuffer_prepare_read(gles_framebuffer* fb, int* changed);
// Before a draw: moves out of the compressed layout the depth storage the
// frame manager's depth target cannot use compressed, and the colour
// storage of 128-bit elements, or of 8-bit (16-bit) elements under two
// (four) samples.  0 or a status.
int gles_framebuffer_prepare_attachments_for_draw(gles_framebuffer* fb);
struct gles_frame_target_state;
// Whether depth entry `entry` of a frame manager's render-target state
// must leave the compressed layout before a draw.
int gles_frame_depth_needs_prepare(const gles_frame_target_state* state, uint32_t entry);
int gles_context_flush_draw(gles_context* context, int run_prepare);
uint32_t gles_draw_framebuffer_view_count(gles_context* context);
// eglWaitNative: the colour targets of the window-system and bound
// framebuffers take a new access, each frame manager once; nothing is
// flushed.
void gles_default_framebuffers_touch(gles_context* context);
// eglWaitNative: the pending rendering of the window-system and bound
// draw framebuffers is submitted, so it is ordered before what the native
// side draws next; then the colour targets are touched.  A failed flush is
// recorded as the context's internal error.
void gles_default_framebuffers_flush(gles_context* context);
void gles_frame_touch_color_targets(cframe_manager* manager);
// The depth-bias units of the raster state for polygon-offset units u:
// u + 1 when positive, times 256 for a 16-bit (zero-word) depth target.
float gles_framebuffer_depth_bias_units(float units, int unorm16_depth);

// Clear values and glClear.  A clear's values: colour first (float,
// signed or unsigned words per the buffer), then depth and stencil.
struct gles_clear_value {
    uint32_t colour[4];
    float depth;
    uint8_t stencil;
};
void gles_clear_color(gles_context* context, float red, float green, float blue, float alpha);
void gles_set_clear_depth(gles_context* context, float depth);
void gles_clear_stencil(gles_context* context, int32_t s);
void gles_clear(gles_context* context, uint32_t mask);
// glClearBuffer: the value's four words as the form gives them.
void gles_clear_bufferfv(gles_context* context, uint32_t buffer, int32_t drawbuffer, const float* value);
void gles_clear_bufferiv(gles_context* context, uint32_t buffer, int32_t drawbuffer, const int32_t* value);
void gles_clear_bufferuiv(gles_context* context, uint32_t buffer, int32_t drawbuffer, const uint32_t* value);
// The 16.16 fixed-point clear values of OpenGL ES 1.1.
void gles_clear_colorx(gles_context* context, int32_t red, int32_t green, int32_t blue, int32_t alpha);
void gles_clear_depthx(gles_context* context, int32_t depth);
// The common clear body: attachment bits and one colour value.
void gles_clear_masked(gles_context* context, uint32_t bits, const gles_clear_value* value);
// The clear rectangle {x0, y0, x1, y1}: from the scissor box (in surface
// coordinates, or none) and the frame's inclusive damage bounds (or none).
// 1 with the rectangle, 0 for the whole render area.
int gles_clear_rectangle(const int32_t* scissor, const int32_t* damage, int32_t* out);
struct gles_clear_values {
    uint32_t color[GLES_FRAMEBUFFER_COLOURS][4];
    float depth;
    uint8_t stencil;
    uint8_t blend_word;
};
void gles_framebuffer_clear(gles_framebuffer* fb, uint64_t channel_mask, const gles_clear_values* values,
                            const int32_t* rectangle, const uint32_t* extra);

// Queries.  Each writes one value and returns 1, or returns 0.
int gles_get_color_bits(gles_context* context, uint32_t channel, uint32_t* out);
int gles_get_depth_bits(gles_context* context, uint32_t* out);
int gles_get_stencil_bits(gles_context* context, uint32_t* out);
int gles_get_read_format(gles_context* context, uint32_t* out);
int gles_get_read_type(gles_context* context, uint32_t* out);
uint32_t gles_framebuffer_get_samples(gles_context* context);
// The bound draw framebuffer's layers, 0 without an error when incomplete.
int32_t gles_draw_framebuffer_layers(gles_context* context);
// The component type class of the read buffer's format (0 read as 1; 1
// without a read buffer); 0 after GL_INVALID_FRAMEBUFFER_OPERATION.
uint32_t gles_read_framebuffer_type_class(gles_context* context);
// What the state code reads of the bound framebuffers.
int gles_framebuffer_complete(gles_context* context);
// The draw framebuffer's samples, without validation.
uint32_t gles_framebuffer_samples(gles_context* context);
int gles_framebuffer_red_bits(gles_context* context, uint32_t* out);
int gles_framebuffer_green_bits(gles_context* context, uint32_t* out);
int gles_framebuffer_blue_bits(gles_context* context, uint32_t* out);
int gles_framebuffer_alpha_bits(gles_context* context, uint32_t* out);
int gles_framebuffer_depth_bits(gles_context* context, uint32_t* out);
int gles_framebuffer_stencil_bits(gles_context* context, uint32_t* out);
int gles_framebuffer_read_format(gles_context* context, uint32_t* out);
int gles_framebuffer_read_type(gles_context* context, uint32_t* out);
// The draw framebuffer's width, height, orientation and flip.
void gles_framebuffer_surface(gles_context* context, int32_t* width, int32_t* height, uint32_t* rotation,
                              uint32_t* flip);
uint32_t gles_framebuffer_binding_name(gles_context* context, int read);
uint32_t gles_get_draw_buffer(gles_context* context, uint32_t index);
uint32_t gles_get_read_buffer(gles_context* context);
float gles_get_clear_color(gles_context* context, uint32_t component);
float gles_get_clear_depth(gles_context* context);
int32_t gles_get_clear_stencil(gles_context* context);

// Default parameters and sample positions.  The queries return 1 when
// they wrote their output, else 0.
void gles_framebuffer_parameteri(gles_context* context, uint32_t target, uint32_t pname, int32_t param);
int gles_get_framebuffer_parameteriv(gles_context* context, uint32_t target, uint32_t pname, int32_t* params);
int gles_get_multisamplefv(gles_context* context, uint32_t pname, uint32_t index, float* val);

// glBlitFramebuffer.  Rectangles as the caller gave them: x0, y0, x1, y1.
struct gles_blit_rectangles {
    int32_t source[4];
    int32_t destination[4];
};
// What the copy draws: the integer source region in the read surface's
// coordinates, the destination region in the draw surface's, and the
// source coordinates of the destination's four corners in the order the
// draw surface's orientation and flip give.
struct gles_blit_geometry {
    int32_t source[4];
    int32_t destination[4];
    float corners[8];
};
void gles_blit_framebuffer(gles_context* context, int32_t srcX0, int32_t srcY0, int32_t srcX1, int32_t srcY1,
                           int32_t dstX0, int32_t dstY0, int32_t dstX1, int32_t dstY1, uint32_t mask,
                           uint32_t filter);
void gles_blit_framebuffer_copy(gles_context* context, uint32_t mask, uint32_t nearest,
                                const gles_blit_rectangles* rectangles);
// Clips, rounds (to nearest whatever the rounding mode) and maps the
// rectangles for the bound framebuffers; 0 when nothing is left to copy.
int gles_blit_geometry_compute(gles_context* context, const gles_blit_rectangles* rectangles, uint32_t read_bits,
                               uint32_t draw_bits, gles_blit_geometry* out);
// {0, 0, w, h}: the smallest size of the attachments of the bits, turned
// with the surface; INT32_MAX for none.
void gles_framebuffer_bounds(const gles_framebuffer* fb, uint32_t bits, int32_t* out);

// Invalidation.
void gles_invalidate_framebuffer(gles_context* context, uint32_t target, int32_t count, const uint32_t* attachments);
void gles_invalidate_sub_framebuffer(gles_context* context, uint32_t target, int32_t count,
                                     const uint32_t* attachments, int32_t x, int32_t y, int32_t width,
                                     int32_t height);
void gles_discard_framebuffer(gles_context* context, uint32_t target, int32_t count, const uint32_t* attachments);

// Orientation and damage.
void gles_framebuffer_rect_to_surface(gles_context* context, int which, int32_t* rectangle);
void gles_set_framebuffer_damage_region(gles_context* context, const int32_t* rectangles, int32_t count);
// Binds (texture non-zero) or unbinds the draw framebuffer's shading-rate
// image with a square region of 8, 16 or 32 pixels.
void gles_set_shading_rate_image(gles_context* context, uint32_t texture, int32_t region_width,
                                 int32_t region_height);

#endif
