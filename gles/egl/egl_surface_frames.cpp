/*
 * Keeps a record per GL context of the read and draw surfaces bound to it, and carries EGL's frame
 * work to the frame manager and the GL layer. A surface's frame is a holder passed around as
 * void*; binding unwraps it, and later flushes, damage, invalidation and back-buffer changes reach
 * the manager through the record's draw side. Work that belongs to the GL layer goes through the
 * table from egl_client_api_get; where the table or an entry is absent, the call is skipped,
 * refused or, for a plain flush, replaced by the draw surface's prepare step. Attach the record
 * before setting surfaces or callbacks.
 */
#include "gles/egl/egl_surface_frames.h"

#include <stdlib.h>

#include <initializer_list>

#include "gles/base/cdbg.h"
#include "gles/base/cutils.h"
#include "gles/base/gles_status.h"
#include "gles/cframe/cframe_flush.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/egl/egl_client_api.h"
#include "gles/egl/egl_gl_context.h"

namespace {

constexpr uint32_t kSurfaceFrameFlags = CFRAME_MANAGER_SURFACE;
constexpr uint32_t kSurfaceFrameHeapSets = 4;
constexpr uint32_t kAttachColour = CFRAME_ATTACHMENT_COLOUR;
constexpr uint32_t kSurfaceKinds = 4;  // 0 other, 1 window, 2 pbuffer, 3 pixmap
// The flag word of a back buffer bound at swap time.
constexpr uint32_t kBackBufferFlags = 5;

// Gives the address of the context's slot, not the record in it, so that attach and detach can
// change the pointer itself. Null means there is no context or no operations table; a table that
// is present must supply window_state.
void** window_slot(gles_context* context)
{
    const egl_gl_context_ops* ops = egl_client_api_get()->context;
    return context != nullptr && ops != nullptr ? ops->window_state(context) : nullptr;
}

// Takes the holder made by gles_surface_frame_create. Don't pass it the frame_manager of a bound
// descriptor in the window state: that one is already unwrapped.
cframe_manager* manager_of(void* frame)
{
    return frame != nullptr ? static_cast<gles_surface_frame*>(frame)->manager : nullptr;
}

// The render target takes plain functions over void*, so these two adapt the typed instance calls
// to that form.
void instance_retain(void* instance)
{
    cobj_surface_instance_retain(static_cast<cobj_surface_instance*>(instance));
}

void instance_release(void* instance)
{
    cobj_surface_instance_release(static_cast<cobj_surface_instance*>(instance));
}

// Has the callback form cdeps_tracker_release_when_idle expects. It is the end of a buffer whose
// last reference is gone, so nothing may use the pointer afterwards.
void depth_stencil_free(void* data)
{
    auto* buffer = static_cast<egl_depth_stencil*>(data);
    cdeps_tracker_term(&buffer->tracker);
    cobj_surface_release(buffer->surface);
    free(buffer);
}

// Render-area mode by sample count: 8 and 16 samples render single-sampled.
uint32_t area_mode(uint32_t samples)
{
    // So 2 samples give mode 1 and 4 give mode 2, while 0, 1, 8, 16 and any other count give mode
    // 0.
    return samples == 2 ? 1u : samples == 4 ? 2u : 0u;
}

// A window or pbuffer buffer is bound as its surface: the frame renders
// into, loads and reads the surface's instance like any other target.
int bind_target(cframe_manager* manager, uint32_t kind, cobj_surface* surface, cdeps_tracker* tracker,
                uint32_t flags)
{
    // No surface means a target count of 0, which leaves the attachment without a target; the
    // flags are still passed on.
    if (surface == nullptr) {
        return cframe_set_render_target(manager, kind, 0, nullptr, 0, flags);
    }
    // Getting the instance takes a reference that this function must give back. The target carries
    // the retain and release functions for whatever reference the manager holds itself, so ours is
    // dropped after the call whether binding worked or not.
    cobj_surface_instance* instance = cobj_surface_get_instance(surface);
    if (instance == nullptr) {
        return GLES_STATUS_FAILED;
    }
    const cframe_render_target target = {instance,
                                         instance_retain,
                                         instance_release,
                                         tracker,
                                         cobj_surface_get_width(surface),
                                         cobj_surface_get_height(surface),
                                         cobj_surface_get_format(surface),
                                         1,
                                         surface};
    const int status = cframe_set_render_target(manager, kind, 0, &target, 1, flags);
    cobj_surface_instance_release(instance);
    return status;
}

// Called after the window state has been changed, so a GL layer that reads the record sees the new
// surfaces. Binding passes 1 for flush_old and unbinding passes 0.
void notify_surfaces(gles_context* context, int flush_old)
{
    const egl_gl_context_ops* ops = egl_client_api_get()->context;
    if (ops != nullptr && ops->surfaces_bound != nullptr) {
        ops->surfaces_bound(context, flush_old);
    }
}

void log_once(int* logged, const char* what)
{
    // The exchange lets exactly one caller see 0, so threads that arrive together still write a
    // single line for this flag.
    if (__atomic_exchange_n(logged, 1, __ATOMIC_ACQ_REL) == 0) {
        CDBG_ERROR(CDBG_MODULE_EGL, "%s is not supported yet", what);
    }
}

}  // namespace

// Call once per context, or again only after a detach: the slot is overwritten without freeing
// what it held. The record starts zeroed, which means no surfaces, no callbacks and no rotation.
int egl_gl_window_state_attach(gles_context* context)
{
    void** slot = window_slot(context);
    if (slot == nullptr) {
        return GLES_STATUS_FAILED;
    }
    *slot = calloc(1, sizeof(egl_gl_window_state));
    return *slot != nullptr ? 0 : GLES_STATUS_FAILED;
}

void egl_gl_window_state_detach(gles_context* context)
{
    void** slot = window_slot(context);
    // Clearing the slot after the free makes a second detach harmless and lets
    // egl_gl_window_state_of report null from then on.
    if (slot != nullptr) {
        free(*slot);
        *slot = nullptr;
    }
}

// Null when the context is null, no operations table is registered or nothing has been attached.
// The setters below use the result without a test, so they need an attached context.
egl_gl_window_state* egl_gl_window_state_of(gles_context* context)
{
    void** slot = window_slot(context);
    return slot != nullptr ? static_cast<egl_gl_window_state*>(*slot) : nullptr;
}

cframe_manager* egl_gl_draw_frame_manager(void* gles_context)
{
    // The parameter has the same name as the type and hides it, so the cast needs the leading ::
    // to reach the type.
    egl_gl_window_state* state = egl_gl_window_state_of(static_cast<::gles_context*>(gles_context));
    // A direct cast is right here because gles_context_bind_surfaces has replaced the holder with
    // its manager. After an unbind the field is null, and callers take that as no default frame.
    return state != nullptr ? static_cast<cframe_manager*>(state->draw.frame_manager) : nullptr;
}

void gles_context_set_blob_cache_callbacks(gles_context* context, const void* set, const void* get)
{
    egl_gl_window_state* state = egl_gl_window_state_of(context);
    // The pair is recorded even when there is no GL layer to hand it to.
    state->blob_set = set;
    state->blob_get = get;
    const egl_gl_context_ops* ops = egl_client_api_get()->context;
    if (ops != nullptr && ops->set_blob_cache_callbacks != nullptr) {
        ops->set_blob_cache_callbacks(context, set, get);
    }
}

void gles_context_set_blob_cache_owner(void* gles_context, const void* owner)
{
    const egl_gl_context_ops* ops = egl_client_api_get()->context;
    if (gles_context != nullptr && ops != nullptr && ops->set_blob_cache_owner != nullptr) {
        ops->set_blob_cache_owner(static_cast<::gles_context*>(gles_context), owner);
    }
}

// Without a GL layer there is no GL work to flush; a window's buffer is
// still prepared first when asked, as the frame would need it.
int gles_context_flush(void* gles_context, int run_prepare)
{
    // The result is 1 for success and 0 for failure, the reverse of the status codes used by most
    // functions around it.
    const egl_gl_context_ops* ops = egl_client_api_get()->context;
    if (ops != nullptr && ops->flush != nullptr) {
        return ops->flush(static_cast<::gles_context*>(gles_context), run_prepare);
    }
    egl_gl_window_state* state = egl_gl_window_state_of(static_cast<::gles_context*>(gles_context));
    // Index 0 is the draw side. The prepare callback returns 0 when it succeeds, so the comparison
    // turns that into this function's 1; with nothing to prepare the flush counts as done.
    if (run_prepare != 0 && state != nullptr && state->prepare[0] != nullptr) {
        return state->prepare[0](gles_context, 0, state->prepare_data[0]) == 0;
    }
    return 1;
}

void gles_context_bind_surfaces(gles_context* context, const gles_surface_desc* read, const gles_surface_desc* draw)
{
    egl_gl_window_state* state = egl_gl_window_state_of(context);
    // Works on copies, so the caller's descriptors keep their holders. Order matters: here 0 is
    // read and 1 is draw, whereas the framebuffer index of the prepare and rotation calls uses 0
    // for draw and 1 for read.
    gles_surface_desc bound[2] = {*read, *draw};
    const uint8_t priority = static_cast<uint8_t>(egl_gl_context_priority(context));
    for (gles_surface_desc& desc : bound) {
        cframe_manager* manager = manager_of(desc.frame_manager);
        if (manager != nullptr) {
            // The frame takes the priority of the context it is bound to. When read and draw share
            // one frame, it is simply set twice to the same value.
            cframe_manager_set_priority(manager, priority);
        }
        // Stores the manager in place of the holder, or null if there was none. The other
        // functions that read the record depend on this and cast the field straight to a manager.
        desc.frame_manager = manager;
    }
    state->read = bound[0];
    state->draw = bound[1];
    notify_surfaces(context, 1);
}

void gles_context_unbind_surfaces(gles_context* context)
{
    egl_gl_window_state* state = egl_gl_window_state_of(context);
    // Only the descriptors are emptied. Prepare and swap callbacks, rotation and origin stay in
    // the record, so whoever set them must clear them if their data is about to go.
    state->read = gles_surface_desc{};
    state->draw = gles_surface_desc{};
    notify_surfaces(context, 0);
}

void gles_context_set_surface_prepare_callback(gles_context* context, int framebuffer, gles_surface_prepare_fn fn,
                                               void* data)
{
    // Any other index is ignored without an error, which keeps the writes below inside the
    // two-entry arrays.
    if (framebuffer != 0 && framebuffer != 1) {
        return;
    }
    egl_gl_window_state* state = egl_gl_window_state_of(context);
    state->prepare[framebuffer] = fn;
    state->prepare_data[framebuffer] = data;
}

void gles_context_set_swap_callback(gles_context* context, gles_swap_callback_fn fn, void* data)
{
    egl_gl_window_state* state = egl_gl_window_state_of(context);
    state->swap_callback = fn;
    state->swap_data = data;
}

// Hands the callback's data back to the caller and forgets both halves together, so the function
// can't later be run with data its owner has reclaimed. A second take returns null.
void* gles_context_take_swap_callback(gles_context* context)
{
    egl_gl_window_state* state = egl_gl_window_state_of(context);
    void* data = state->swap_data;
    state->swap_callback = nullptr;
    state->swap_data = nullptr;
    return data;
}

int gles_context_set_surface_rotation(gles_context* context, int framebuffer, uint32_t degrees, uint32_t origin)
{
    // Both arguments are checked before anything is stored, so a refused call leaves the old
    // orientation in place.
    if ((degrees != 0 && degrees != 90 && degrees != 180 && degrees != 270) || (framebuffer != 0 && framebuffer != 1)) {
        return GLES_STATUS_FAILED;
    }
    egl_gl_window_state* state = egl_gl_window_state_of(context);
    // Stored as quarter turns: 270 degrees becomes 3. The origin is reduced to 0 or 1.
    state->rotation[framebuffer] = degrees / 90;
    state->origin[framebuffer] = origin != 0 ? 1 : 0;
    auto* manager = static_cast<cframe_manager*>(framebuffer == 0 ? state->draw.frame_manager
                                                                  : state->read.frame_manager);
    // Without a bound surface only the record and the GL layer learn the rotation. Binding does
    // not pass a stored rotation to the manager, so call this after the bind.
    if (manager != nullptr) {
        cframe_manager_set_rotation(manager, degrees / 90);
    }
    const egl_gl_context_ops* ops = egl_client_api_get()->context;
    if (ops != nullptr && ops->surface_orientation != nullptr) {
        ops->surface_orientation(context, framebuffer, degrees / 90, state->origin[framebuffer]);
    }
    return 0;
}

void gles_context_init_viewport_scissor(gles_context* context, int32_t width, int32_t height)
{
    const egl_gl_context_ops* ops = egl_client_api_get()->context;
    if (ops != nullptr && ops->init_viewport_scissor != nullptr) {
        ops->init_viewport_scissor(context, width, height);
    }
}

int gles_bind_tex_image(gles_context* context, cobj_surface* surface, cdeps_tracker* tracker,
                        const gles_tex_image_request* request)
{
    const egl_gl_context_ops* ops = egl_client_api_get()->context;
    if (ops == nullptr || ops->bind_tex_image == nullptr) {
        return GLES_STATUS_FAILED;
    }
    return ops->bind_tex_image(context, surface, tracker, request->mipmap_level, request->mipmap_texture,
                               request->binding_key);
}

int gles_release_tex_image(gles_context* context, int32_t binding_key, uint32_t mipmap_level)
{
    const egl_gl_context_ops* ops = egl_client_api_get()->context;
    if (ops == nullptr || ops->release_tex_image == nullptr) {
        return GLES_STATUS_FAILED;
    }
    return ops->release_tex_image(context, binding_key, mipmap_level);
}

void* gles_surface_frame_create(cctx_context* driver_context, const gles_surface_frame_desc* desc)
{
    auto* frame = static_cast<gles_surface_frame*>(calloc(1, sizeof(gles_surface_frame)));
    if (frame == nullptr) {
        return nullptr;
    }
    // The manager is the one part that can fail after the holder exists, so a failure has only the
    // holder to free.
    frame->manager = cframe_manager_create(driver_context, kSurfaceFrameFlags, kSurfaceFrameHeapSets);
    if (frame->manager == nullptr) {
        free(frame);
        return nullptr;
    }
    // The mode and the multisampled setting are separate: with 8 samples the area mode is 0, yet
    // desc->multisampled is still passed as given.
    cframe_manager_set_target_mode(frame->manager, area_mode(desc->samples), desc->multisampled);
    cframe_set_attachment_option(frame->manager, kAttachColour, 0, static_cast<uint8_t>(desc->multisampled));
    cframe_manager_set_options(frame->manager, 1, 1);
    // A kind of 4 or above is outside the known kinds and leaves the manager without an owner;
    // creation still succeeds.
    if (desc->kind < kSurfaceKinds) {
        cframe_manager_set_owner(frame->manager, desc->kind, 0);
    }
    return frame;
}

void gles_surface_frame_destroy(cctx_context*, void* frame)
{
    if (frame == nullptr) {
        return;
    }
    auto* holder = static_cast<gles_surface_frame*>(frame);
    cmar_event* event = nullptr;
    // Work still pending in the frame is submitted before its manager goes away, and the event is
    // what lets this function wait for it after the manager has been destroyed.
    const int flushed = cframe_flush(holder->manager, &event, 1, 1);
    cframe_manager_destroy(holder->manager);
    // Waits only for a flush that succeeded, since a failed one may leave nothing that would
    // signal the event. The reference is released either way.
    if (flushed == 0 && event != nullptr) {
        cmar_events_wait(1, &event);
    }
    if (event != nullptr) {
        cmar_event_release(event);
    }
    free(holder);
}

egl_depth_stencil* egl_depth_stencil_create(cctx_context* driver_context, uint64_t heap_flags, uint32_t width,
                                            uint32_t height, uint64_t format, uint32_t usage)
{
    auto* buffer = static_cast<egl_depth_stencil*>(calloc(1, sizeof(egl_depth_stencil)));
    if (buffer == nullptr) {
        return nullptr;
    }
    // The tracker is made before the surface, so the failure path below must end it before the
    // memory is freed. The caller gets either a complete buffer with one reference or null.
    if (cdeps_tracker_init(&buffer->tracker, driver_context) != 0) {
        free(buffer);
        return nullptr;
    }
    const cobj_size size = {width, height, 1};
    buffer->surface = cobj_surface_create(driver_context, heap_flags, &size, format, usage);
    if (buffer->surface == nullptr) {
        cdeps_tracker_term(&buffer->tracker);
        free(buffer);
        return nullptr;
    }
    buffer->reference_count = 1;
    return buffer;
}

void egl_depth_stencil_release(egl_depth_stencil* buffer)
{
    // Null is accepted. The atomic decrement picks one caller as the last, so the release below is
    // started once even when references are dropped on several threads.
    if (buffer == nullptr || __atomic_sub_fetch(&buffer->reference_count, 1, __ATOMIC_ACQ_REL) != 0) {
        return;
    }
    // Frames still writing the buffer keep its memory until they end.
    cdeps_tracker_release_when_idle(&buffer->tracker, depth_stencil_free, buffer);
}

int gles_surface_frame_set_depth_stencil(void* frame, uint32_t attachment, egl_depth_stencil* buffer)
{
    cframe_manager* manager = manager_of(frame);
    // Limits the call to attachments up to depth, so the test relies on the numeric order of the
    // attachment constants.
    if (manager == nullptr || attachment > CFRAME_ATTACHMENT_DEPTH) {
        return GLES_STATUS_FAILED;
    }
    // A null buffer removes the attachment, as for a config without depth or stencil.
    if (buffer == nullptr) {
        return cframe_set_render_target(manager, attachment, 0, nullptr, 0, 0);
    }
    cobj_surface_instance* instance = cobj_surface_get_instance(buffer->surface);
    if (instance == nullptr) {
        return GLES_STATUS_FAILED;
    }
    // The target points at the tracker inside the buffer and at its surface, but the buffer's
    // reference count is not raised here. The caller's reference must therefore last as long as
    // the binding.
    const cframe_render_target target = {instance,
                                         instance_retain,
                                         instance_release,
                                         &buffer->tracker,
                                         cobj_surface_get_width(buffer->surface),
                                         cobj_surface_get_height(buffer->surface),
                                         cobj_surface_get_format(buffer->surface),
                                         1,
                                         buffer->surface};
    const int status = cframe_set_render_target(manager, attachment, 0, &target, 1, 0);
    cobj_surface_instance_release(instance);
    return status;
}

int gles_surface_frame_set_target(void* frame, const gles_frame_target* target, uint32_t flags)
{
    cframe_manager* manager = manager_of(frame);
    // Unlike the depth/stencil call, this accepts attachments up to colour. The target itself must
    // not be null; its surface may be, which unbinds.
    if (manager == nullptr || target->attachment > kAttachColour) {
        return GLES_STATUS_FAILED;
    }
    return bind_target(manager, target->attachment, target->surface, target->tracker, flags);
}

void gles_surface_frame_get_size(void* frame, uint32_t* width, uint32_t* height)
{
    // Without a manager both outputs are set to 0, so the caller never reads unset values.
    cframe_manager* manager = manager_of(frame);
    *width = manager != nullptr ? cframe_manager_get_width(manager) : 0;
    *height = manager != nullptr ? cframe_manager_get_height(manager) : 0;
}

void gles_surface_frame_set_flag(void* frame, uint32_t flag)
{
    cframe_manager* manager = manager_of(frame);
    if (manager != nullptr) {
        // Any nonzero flag is passed on as 1.
        cframe_manager_set_surface_flag(manager, flag != 0 ? 1 : 0);
    }
}

void gles_surface_frame_noop(void*, int)
{
}

int gles_context_bind_back_buffer(void* gles_context, cobj_surface* surface, cdeps_tracker* tracker)
{
    // Acts on whatever surface is bound for drawing at this moment, so it needs a bound context. A
    // null surface leaves the frame without a colour target.
    cframe_manager* manager = egl_gl_draw_frame_manager(gles_context);
    if (manager == nullptr) {
        return GLES_STATUS_FAILED;
    }
    return bind_target(manager, kAttachColour, surface, tracker, kBackBufferFlags);
}

namespace {

// Both forms: the frame's flush, then the fence of its queue when asked.
int flush_default(void* gles_context, cmar_event** render_event, cmar_event** completion_event, int release,
                  const gles_flush_hook_request* request)
{
    // Cleared before the first possible return, so a caller that asked for a fence finds null
    // there on each failure that follows.
    if (completion_event != nullptr) {
        *completion_event = nullptr;
    }
    cframe_manager* manager = egl_gl_draw_frame_manager(gles_context);
    if (manager == nullptr) {
        if (render_event != nullptr) {
            *render_event = nullptr;
        }
        // No default frame means nothing to flush, which is a success unless a fence was asked
        // for: there is no queue to take one from.
        return completion_event != nullptr ? GLES_STATUS_FAILED : 0;
    }
    // With a request, the signal-hook flush is used and the release argument plays no part;
    // otherwise release is reduced to 0 or 1.
    int status = request != nullptr
                     ? cframe_flush_with_signal_hook(manager, render_event, request->end_frame, 1, request->hook,
                                                     request->hook_data)
                     : cframe_flush(manager, render_event, 1, static_cast<uint8_t>(release != 0));
    if (status == 0) {
        cframe_clear_pending_counters(manager->device);
    }
    // The fence is taken after the flush so that it covers the work just submitted. If none can be
    // had, the call fails although the frame has already gone out.
    if (status == 0 && completion_event != nullptr) {
        *completion_event = cframe_manager_fence(manager);
        if (*completion_event == nullptr) {
            status = GLES_STATUS_FAILED;
        }
    }
    // On failure the caller must not be left owning an event, so a render event that was already
    // produced is released and cleared. This also covers a flush that worked but was followed by a
    // failed fence.
    if (status != 0 && render_event != nullptr && *render_event != nullptr) {
        cmar_event_release(*render_event);
        *render_event = nullptr;
    }
    return status;
}

}  // namespace

int gles_context_flush_default(void* gles_context, cmar_event** render_event, cmar_event** completion_event,
                               int release)
{
    return flush_default(gles_context, render_event, completion_event, release, nullptr);
}

int gles_context_flush_default_hook(void* gles_context, cmar_event** render_event, cmar_event** completion_event,
                                    const gles_flush_hook_request* request)
{
    // Refused before flush_default runs, so in this case neither event output is written.
    if (request == nullptr || request->hook == nullptr) {
        return GLES_STATUS_FAILED;
    }
    return flush_default(gles_context, render_event, completion_event, 1, request);
}

void gles_context_invalidate_default(void* gles_context, uint32_t attachment)
{
    cframe_manager* manager = egl_gl_draw_frame_manager(gles_context);
    if (manager == nullptr) {
        return;
    }
    // Attachments other than depth and stencil select no bits, so for them the call changes
    // nothing.
    const uint64_t bits = attachment == CFRAME_ATTACHMENT_DEPTH     ? CFRAME_DEPTH_BIT
                          : attachment == CFRAME_ATTACHMENT_STENCIL ? CFRAME_STENCIL_BITS
                                                                    : 0;
    // Only bits of attachments that are bound are added: invalidating depth on a frame without a
    // depth buffer leaves the mask as it was. Earlier invalidations are kept.
    manager->invalid_mask |= bits & manager->attachments.bound_mask;
}

// The bound window surface's frame and every framebuffer of the context
// start their next frame state afresh.
void gles_context_mark_default_frame(void* gles_context)
{
    cframe_manager_request_reset(egl_gl_draw_frame_manager(gles_context));
    const egl_gl_context_ops* ops = egl_client_api_get()->context;
    if (ops != nullptr && ops->frames_reset != nullptr) {
        ops->frames_reset(static_cast<::gles_context*>(gles_context));
    }
}

// The kept buffer is loaded into the next frame by the GL layer; without
// one the pass is refused, so the caller does not take the surface for
// drawn.
int gles_context_frame_add_surface_pass(void* gles_context, const gles_surface_pass* pass)
{
    cframe_manager* manager = egl_gl_draw_frame_manager(gles_context);
    if (manager == nullptr || pass->surface == nullptr) {
        return GLES_STATUS_FAILED;
    }
    // Set before the GL layer is looked up, so the flag is in place by the time surface_pass runs.
    cframe_manager_set_flag(manager, 0);
    const egl_gl_context_ops* ops = egl_client_api_get()->context;
    if (ops == nullptr || ops->surface_pass == nullptr) {
        // One flag for the whole process: the message appears once, whichever context gets here
        // first, while the refusal is returned each time.
        static int logged = 0;
        log_once(&logged, "Surface passes without a GL layer");
        return GLES_STATUS_FAILED;
    }
    return ops->surface_pass(static_cast<::gles_context*>(gles_context), pass->surface, pass->tracker);
}

void gles_context_wait_native(void* gles_context)
{
    const egl_gl_context_ops* ops = egl_client_api_get()->context;
    if (ops != nullptr && ops->wait_native != nullptr) {
        ops->wait_native(static_cast<::gles_context*>(gles_context));
    }
}

int gles_context_set_damage_region(void* gles_context, const int32_t* corners, uint32_t count)
{
    cframe_manager* manager = egl_gl_draw_frame_manager(gles_context);
    if (manager == nullptr) {
        return GLES_STATUS_FAILED;
    }
    // The corners are read in place as rectangles of four values, so count is in rectangles: a
    // count of 2 reads 8 integers. The assertion stops the build if the sizes ever differ.
    static_assert(sizeof(cframe_rect) == 4 * sizeof(int32_t));
    const int status = cframe_set_damage_region(manager, count, reinterpret_cast<const cframe_rect*>(corners));
    if (status != 0) {
        return status;
    }
    void* instance = nullptr;
    // Only asks whether a colour target is bound, and its status becomes the result. The region
    // has been handed over by then, and a failure here does not take it back.
    const int target = cframe_get_render_target(manager, kAttachColour, 0, &instance, nullptr);
    if (target != 0) {
        return target;
    }
    // The query returns the instance with a reference; it is not used further, so the reference is
    // dropped at once.
    instance_release(instance);
    return 0;
}

void gles_context_clear_damage_region(void* gles_context)
{
    cframe_manager* manager = egl_gl_draw_frame_manager(gles_context);
    // With no surface bound for drawing there is no region to clear, and the call does nothing.
    if (manager != nullptr) {
        cframe_clear_damage_region(manager);
    }
}
