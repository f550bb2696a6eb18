// Flushing a frame manager.  The prepare phase closes the frame: it
// brings the attachment instances up to date, decides whether there is
// anything to submit and submits the pass list.  The commit phase hands
// the stored contents to the instances, submits the frame's end, throttles
// on the frames still in flight and picks the event the caller waits on.
#include "gles/cframe/cframe_flush.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "gles/base/cdbg.h"
#include "gles/base/gles_status.h"
#include "gles/cframe/cframe_draw_intake.h"
#include "gles/cframe/jobs/cframe_layer_jobs.h"
#include "gles/cframe/jobs/cframe_layers.h"
#include "gles/cframe/jobs/cframe_stores.h"
#include "gles/cframe/cframe_draw.h"
#include "gles/cframe/builtin/cframe_pass_draw.h"

namespace {

// Turns a frame manager's recorded passes into submitted render lists, with one request struct
// carrying decisions from prepare to commit. Prepare settles work_found and list_dropped and may
// switch release and reload to their fallback values. Commit reads those fields to choose one of
// several submission paths, then closes the render list, updates the component masks and passes on
// an event. Prepare must run before commit on the same initialised request. When run_flush sees
// either phase fail, it resets the frame state and retires the slots' events. The frame's
// in-flight count is shared with completion callbacks on other threads, so it is accessed
// atomically.
constexpr uint32_t kSlotInvalidate = 0;
constexpr uint32_t kSlotMain = 1;
constexpr uint32_t kSlotRender = CFRAME_SLOT_RENDER;
constexpr uint32_t kSlotRetire = 3;
// Indexes into a pass list's sub array, numbered separately from the slots above: the invalidate
// slot is 0, but the invalidate sublist is 1.
constexpr uint32_t kSubMain = 0;
constexpr uint32_t kSubInvalidate = 1;

// Null unless test hooks are set. The pointer is stored with release and loaded with acquire, so a
// thread that sees the table also sees the fields filled in before it was published.
const cframe_flush_test_hooks* g_flush_hooks = nullptr;

const cframe_flush_test_hooks* hooks()
{
    return __atomic_load_n(&g_flush_hooks, __ATOMIC_ACQUIRE);
}

// One non-zero dimension is enough: 640x0 counts as an area, and only 0x0 does not.
bool has_render_area(const cframe_manager* manager)
{
    return manager->attachments.width != 0 || manager->attachments.height != 0;
}

// Every bound attachment, colour in index order, then depth and stencil.
template <typename F>
void for_each_attachment(cframe_manager* manager, F&& visit)
{
    // The visit is unconditional, so an entry without views is passed too and the visitor has to
    // cope with it, as the loop over view_count in update_state does.
    cframe_attachment_set& set = manager->attachments;
    for (cframe_attachment_entry& colour : set.colour) {
        visit(colour);
    }
    visit(set.depth);
    visit(set.stencil);
}

// The layer's depth and stencil views name one surface and slice.
bool depth_stencil_shared(const cframe_manager* manager, uint32_t layer = 0)
{
    return cframe_attachments_layer_combined(&manager->attachments, layer) != 0;
}

uint32_t format_id(uint64_t format)
{
    return cobj_format_id(format);
}

void sleep_poll()
{
    // The seconds field is zero, so the poll interval must stay below one second for the
    // nanoseconds to be valid. On EINTR nanosleep writes the remaining time back into step, so the
    // retry sleeps just the rest; other errors end the wait.
    timespec step = {0, static_cast<long>(CFRAME_THROTTLE_POLL_US) * 1000};
    while (nanosleep(&step, &step) != 0 && errno == EINTR) {
    }
}

// The callback drops one in-flight count and one frame reference, so the caller must take both
// before calling this. A test hook replaces the real registration entirely and its result is
// returned as is.
int add_inflight_callback(cmar_event* event, cframe_frame* frame)
{
    const cframe_flush_test_hooks* h = hooks();
    if (h != nullptr && h->add_inflight_callback != nullptr) {
        return h->add_inflight_callback(event, cframe_inflight_done, frame);
    }
    return cmar_event_add_callback(event, cframe_inflight_done, frame, CMAR_EVENT_COMPLETE);
}

// A frame that wrote depth or stencil of a packed surface bound by one
// half only keeps the other half through its companion passes, added once
// per frame.
int add_companions_once(cframe_manager* manager)
{
    if (manager->ds_preload_added != 0 || (manager->attachments.dirty_mask & CFRAME_DEPTH_STENCIL_BITS) == 0) {
        return 0;
    }
    // Set before the call, so a failed attempt is not repeated by a later flush while the flag
    // stands.
    manager->ds_preload_added = 1;
    return cframe_manager_add_ds_companion_passes(manager);
}

// Called once a flush has finished or failed, so that a later submission on the render slot does
// not call the hook again with data belonging to an earlier caller.
void clear_hook(cframe_manager* manager)
{
    manager->flush_hook = nullptr;
    manager->flush_hook_data = nullptr;
    manager->flush_hook_slot = 0;
    manager->flush_hook_queue = nullptr;
}

// Callers pass the end-of-frame flag as with_render: a flush in the middle of a frame leaves the
// render slot's event alone, because the frame may still submit there.
void retire_slots(cframe_manager* manager, bool with_render)
{
    if (with_render) {
        cframe_manager_retire_event(manager, kSlotRender);
    }
    cframe_manager_retire_event(manager, kSlotMain);
    cframe_manager_retire_event(manager, kSlotInvalidate);
    cframe_manager_retire_event(manager, kSlotRetire);
}

// The tile buffer a preserving build recorded can be kept: no pre-frame
// work, one render target, a depth buffer, a tiler heap and no attachment
// loads.  A flush that recorded none keeps nothing.
bool tile_buffer_keepable(const cframe_preserve_surface& preserved)
{
    return preserved.pre_frame == 0 && preserved.target_count == 1 && preserved.no_depth == 0 &&
           preserved.heap_pointer != 0 && preserved.load_attachment == 0;
}

// An ended frame of one layer whose armed preserved tile buffer still fits
// its attachments keeps its tiles for the next frame.
bool tiles_kept(const cframe_flush_request* request)
{
    cframe_manager* manager = request->manager;
    return request->end_frame != 0 && manager->preserve_state == 2 && manager->layer_count == 1 &&
           cframe_tile_class_matches(manager) != 0;
}

// The layer tile state starts over: every layer takes a fresh tiler-heap
// region again.
void reset_layer_tiles(cframe_manager* manager)
{
    cframe_layer_bits_fill(&manager->layer_refresh, manager->layer_count, 1);
    // The render list keeps what its loads read; the passes let go.
    cframe_pass_list_release_sources(&manager->layer_passes);
    manager->release_preload = 0;
}

// ... and the pending clear values become the values the next frame loads.
void reset_tiles_and_apply_clear(cframe_manager* manager)
{
    reset_layer_tiles(manager);
    // The merge reads the clear values while they are still pending; the mask is dropped
    // afterwards, so check_work no longer counts these clears as uncovered work.
    cframe_apply_pending_clear(manager);
    manager->pending_clear_mask = 0;
}

// The render list that held the frame's work is closed: no layer of the
// next one holds any yet.
void close_render_list(cframe_manager* manager)
{
    cframe_frame_close_render_list(manager->frame);
    cframe_layer_bits_fill(&manager->layer_used, manager->layer_count, 0);
}

// An instance whose contents are not preserved makes the whole area dirty.
bool colour_not_preserved(cframe_manager* manager)
{
    // A single view with neither an acquired nor a plain instance decides the result; entries
    // without views contribute nothing.
    for (cframe_attachment_entry& colour : manager->attachments.colour) {
        for (uint32_t v = 0; v < colour.view_count; ++v) {
            const cframe_attachment_view* view = cframe_entry_view(&colour, v);
            if (view->acquired == nullptr && view->instance == nullptr) {
                return true;
            }
        }
    }
    return false;
}

// Every stored layer tells its instances what they now hold; a depth and
// stencil pair on one surface is stored once.
void publish_layers(cframe_manager* manager)
{
    cframe_attachment_set& set = manager->attachments;
    for (uint32_t layer = 0; layer < manager->layer_count; ++layer) {
        const bool shared = depth_stencil_shared(manager, layer);
        // True when a combined layer had stencil written but not depth. Stencil then publishes
        // through depth's instance, depth takes over stencil's version, and stencil gets its own
        // instance pointer back. In the other shared cases the version is copied from depth to
        // stencil. Both views must exist on a combined layer, since these copies dereference them
        // without a test.
        const bool borrowed = shared && (set.dirty_mask & CFRAME_STENCIL_BITS) != 0 &&
                              (set.dirty_mask & CFRAME_DEPTH_BIT) == 0;
        cframe_attachment_view* depth = cframe_entry_view(&set.depth, layer);
        cframe_attachment_view* stencil = cframe_entry_view(&set.stencil, layer);
        cobj_surface_instance* stencil_own = stencil != nullptr ? stencil->acquired : nullptr;
        if (borrowed) {
            stencil->acquired = depth->acquired;
        }
        for (cframe_attachment_entry& colour : set.colour) {
            // An attachment can have fewer views than the frame has layers, so its missing layers
            // are skipped, as are colours the frame did not write.
            if (layer < colour.view_count && (colour.bits & set.dirty_mask) != 0) {
                cframe_attachment_publish_layer(&colour, manager, layer);
            }
        }
        cframe_attachment_publish_layer(&set.depth, manager, layer);
        cframe_attachment_publish_layer(&set.stencil, manager, layer);
        if (shared) {
            if (borrowed) {
                memcpy(depth->version, stencil->version, sizeof(depth->version));
                stencil->acquired = stencil_own;
            } else {
                memcpy(stencil->version, depth->version, sizeof(stencil->version));
            }
        }
    }
}

// The work decision.
int check_work(cframe_flush_request* request, bool* work)
{
    // Decides whether this flush has anything to submit. Besides answering through work, it can
    // reset frame state and record layer snapshots, so one prepare must call it no more than once.
    cframe_manager* manager = request->manager;
    const cframe_attachment_set& set = manager->attachments;
    // Covered means that no clear is pending and each bound component is either preloaded or
    // invalid. With bound 0x7, preload 0x3 and invalid 0x4 the union is 0x7, so the frame is
    // covered; with invalid 0 it is 0x3 and the frame still has something to do.
    const bool covered =
        manager->pending_clear_mask == 0 && (set.preload_mask | manager->invalid_mask) == set.bound_mask;
    const uint32_t state = manager->has_work;
    // State 1 is work regardless of coverage. State 0 needs something uncovered. State 2, left by
    // a flush that did not end the frame, also needs this flush to end it. State 3, left by an
    // ended flush, finds nothing until the state changes.
    switch (state) {
    case 1:
        *work = true;
        break;
    case 0:
        *work = !covered;
        break;
    case 2:
        *work = !covered && request->end_frame != 0;
        break;
    default:
        *work = false;
        break;
    }
    // work_found additionally needs a render area, while the local answer does not. A compute
    // manager without an area can therefore still submit its list during prepare.
    request->work_found = *work && has_render_area(manager) ? 1 : 0;
    if (!*work) {
        return 0;
    }
    // Tests what the caller asked for, not the release flag that the request's initialisation may
    // have forced on. Waiting invalidate passes prevent the reset.
    if (request->release_requested != 0 && cframe_pass_sublist_count(&manager->pass_list, kSubInvalidate) == 0) {
        cframe_manager_reset_frame_state_for_build(manager);
    }
    // In states 0 and 2 work was found precisely because something is uncovered, so here the store
    // flag makes the actual choice.
    if (state != 1 && !covered && request->store != 0) {
        return cframe_flush_layer_snapshots(manager);
    }
    return 0;
}

int prepare_compute(cframe_flush_request* request)
{
    cframe_manager* manager = request->manager;
    bool work = false;
    const int status = check_work(request, &work);
    if (status != 0 || !work) {
        return status;
    }
    manager->frame->keep_contents = request->release == 0 ? 1 : 0;
    const cframe_pass_list* list = &manager->pass_list;
    // An empty list is not submitted, yet the result is still success.
    bool holds = false;
    for (const cframe_pass_sublist& sub : list->sub) {
        holds = holds || sub.count != 0;
    }
    return holds ? cframe_flush_submit_list(manager, &manager->pass_list, request->invalidate_only) : 0;
}

// Depth and stencil of a shared surface are stored together: a frame that
// wrote only one of them loads and stores the other too.
void pair_depth_stencil(cframe_manager* manager)
{
    // Widens the preload and dirty masks. With stencil alone written on a shared surface, depth is
    // added to both; with depth alone written in the packed format, stencil is added. When both
    // were written, nothing is added.
    cframe_attachment_set& set = manager->attachments;
    uint64_t add = 0;
    if ((set.dirty_mask & CFRAME_STENCIL_BITS) != 0 && depth_stencil_shared(manager)) {
        add = (set.dirty_mask & CFRAME_DEPTH_BIT) == 0 ? CFRAME_DEPTH_BIT : 0;
    } else if ((set.dirty_mask & CFRAME_STENCIL_BITS) == 0 && (set.dirty_mask & CFRAME_DEPTH_BIT) != 0 &&
               set.depth.view_count != 0 && format_id(set.depth.view.format) == CFRAME_PACKED_DEPTH_STENCIL_ID) {
        add = CFRAME_STENCIL_BITS;
    }
    // Limits the addition to bound components, so that a packed depth buffer bound without stencil
    // does not gain a stencil load and store.
    add &= set.bound_mask;
    set.preload_mask |= add;
    set.dirty_mask |= add;
    manager->unread_mask &= ~add;
}

// Works in a fixed order: refresh the written attachments, decide on work, drop needless stores,
// settle whether tiles are kept, then record and submit. Returning early with success is normal.
// Commit learns the reason from work_found and list_dropped.
int prepare_body(cframe_flush_request* request)
{
    cframe_manager* manager = request->manager;
    cframe_attachment_set& set = manager->attachments;
    if (manager->is_compute != 0) {
        return prepare_compute(request);
    }
    if (!has_render_area(manager)) {
        request->work_found = 0;
        return 0;
    }
    int status = 0;
    bool refreshed = false;
    bool work = false;
    bool decided = false;
    if (set.dirty_mask != 0 && request->end_frame != 0) {
        status = cframe_manager_refresh_attachments(manager, set.dirty_mask,
                                                    manager->partial_write != 0 ? set.read_mask : 0);
        // Cleared on both branches, even if the refresh failed, so that the targets count as
        // unchecked after this flush.
        manager->targets_checked = 0;
        if (status == 0) {
            for_each_attachment(manager, [](cframe_attachment_entry& entry) { entry.store = 0; });
        }
        refreshed = true;
    } else {
        manager->targets_checked = 0;
        // A flush that does not end the frame decides on work here and skips the refresh. The
        // decided flag then keeps check_work, with its side effects, from running a second time.
        if (request->end_frame == 0) {
            status = check_work(request, &work);
            decided = true;
        } else {
            for_each_attachment(manager, [](cframe_attachment_entry& entry) { entry.store = 0; });
        }
    }
    if (status != 0) {
        return status;
    }
    if (!decided) {
        status = check_work(request, &work);
        if (refreshed && work && status == 0) {
            // Must come before the masks below are computed: both the needed components and the
            // stored but unwritten ones depend on the bits that the pairing adds to the preload
            // and dirty masks.
            pair_depth_stencil(manager);
            const uint64_t needed = set.read_mask | set.keep_mask | set.dirty_mask;
            // Kept tiles stand in for loads only where the frame stores
            // nothing it did not write: a component the pairing made dirty
            // (the depth of a stencil-only clear) is stored whole, and a
            // device that keeps no tile buffer between jobs would store it
            // from tiles that never held it.
            const uint64_t stored_unwritten = set.preload_mask & set.dirty_mask & ~manager->pending_clear_mask;
            const bool keep = tiles_kept(request) && stored_unwritten == 0;
            // The first flag is set only if some preloaded component is also read, kept or
            // written. With preload 0x2 and needed 0x1 it is 0; with preload 0x3 it is 1.
            status = cframe_record_empty_draw(manager, (set.preload_mask & needed) != 0 ? 1 : 0, keep ? 1 : 0);
        }
    }
    if (!work) {
        return status;
    }
    if (status != 0) {
        return status;
    }
    if (request->end_frame != 0) {
        for (cframe_attachment_entry& colour : set.colour) {
            cframe_attachment_drop_clear_store(&colour, manager);
        }
        bool shared = false;
        // Only layers that both attachments have can share a surface, so the smaller view count
        // bounds the search.
        const uint32_t pairs = set.depth.view_count < set.stencil.view_count ? set.depth.view_count
                                                                             : set.stencil.view_count;
        for (uint32_t layer = 0; layer < pairs; ++layer) {
            shared = shared || depth_stencil_shared(manager, layer);
        }
        // One shared layer is enough to leave both attachments as they are, because their contents
        // are stored together on that surface.
        if (!shared) {
            cframe_attachment_drop_clear_store(&set.depth, manager);
            cframe_attachment_drop_clear_store(&set.stencil, manager);
        }
    }
    // An ended frame that wrote nothing and has no barrier, side or keep work throws its passes
    // away. Setting list_dropped makes commit send an empty render submission, where a plain lack
    // of work would make it retire the slots and return.
    if (request->end_frame != 0 && set.dirty_mask == 0 && manager->has_barrier_work == 0 &&
        manager->has_side_work == 0 && manager->has_keep_work == 0) {
        cframe_pass_list_discard(&manager->pass_list);
        request->work_found = 0;
        request->list_dropped = 1;
        return 0;
    }
    manager->restore_flag = 0;
    if (manager->preserve_state == 2 && tiles_kept(request)) {
        // The next frame starts from the tiles this one leaves: every layer
        // is set up again over them, and the pending clears stay pending.
        cframe_layer_bits_fill(&manager->layer_refresh, manager->layer_count, 1);
        manager->restore_flag = 1;
    } else if (manager->preserve_state == 2) {
        // The preserved tiles no longer fit, so the flush takes the release and reload values that
        // the request's initialisation set aside for this case. The pending clears are folded in,
        // as the next frame cannot find them in kept tiles.
        request->release = request->fallback_release;
        request->reload = request->fallback_reload;
        cframe_apply_pending_clear(manager);
        manager->pending_clear_mask = 0;
        cframe_layer_bits_fill(&manager->layer_refresh, manager->layer_count, 1);
    }
    // Read only now, because the fallback just above may have changed release.
    manager->frame->keep_contents = request->release == 0 ? 1 : 0;
    status = cframe_manager_prepare_submit(manager);
    if (status != 0) {
        return status;
    }
    // Holds for an ended frame whose caller did not request a release, when a store was asked for
    // or the build count has reached its limit. With store 0 and a limit of 3, a count of 2 does
    // not trigger it and a count of 3 does.
    const bool store_all = !(request->store == 0 && manager->build_count < manager->build_limit) &&
                           request->end_frame != 0 && request->release_requested == 0;
    if (store_all) {
        // Passes recorded so far go out first, which also resets the list. The snapshots, the
        // loading draw and the layer setup that follow are then recorded into a fresh list.
        if (cframe_pass_sublist_count(&manager->pass_list, kSubMain) != 0) {
            status = cframe_submit_render_list(manager, &manager->pass_list, 0);
            if (status != 0) {
                return status;
            }
        }
        status = cframe_flush_layer_snapshots(manager);
        if (status == 0) {
            status = cframe_record_empty_draw(manager, 1, 0);
        }
        if (status == 0) {
            status = cframe_manager_setup_layers(manager);
        }
        if (status != 0) {
            return status;
        }
    }
    if (set.dirty_mask != 0 && request->end_frame != 0) {
        status = cframe_manager_record_attachments(manager, 1, 0, set.dirty_mask, 1);
        if (status != 0) {
            return status;
        }
    }
    if (cframe_pass_sublist_count(&manager->pass_list, kSubMain) != 0 ||
        cframe_pass_sublist_count(&manager->pass_list, kSubInvalidate) != 0) {
        status = cframe_submit_render_list(manager, &manager->pass_list, request->invalidate_only);
        if (status != 0) {
            // The submission failed, so the layers it used are marked for a new setup. The OR
            // keeps layers that were already marked.
            for (uint32_t i = 0; i < CFRAME_LAYER_WORDS; ++i) {
                manager->layer_refresh.words[i] |= manager->layer_used.words[i];
            }
            return status;
        }
    }
    // A frame rendered into a texture level reads what the level holds.
    if (request->work_found != 0) {
        return cframe_manager_use_target_texture(manager);
    }
    return 0;
}

// The ended frame's render list: counted in flight until its completion
// event fires, whatever its final status.
int end_in_flight(cframe_flush_request* request, cmar_event* completion)
{
    cframe_manager* manager = request->manager;
    cframe_frame* frame = manager->frame;
    // Without an open render list there is no completion event to lower the count later, so
    // nothing is counted.
    if (completion == nullptr) {
        return 0;
    }
    // The count and the frame reference are taken before registering, because the callback may run
    // on another thread as soon as it is registered and gives both back.
    __atomic_add_fetch(&frame->in_flight, 1, __ATOMIC_ACQ_REL);
    cframe_frame_retain(frame);
    const int status = add_inflight_callback(completion, frame);
    if (status != 0) {
        // Nothing would ever give the count back.
        __atomic_sub_fetch(&frame->in_flight, 1, __ATOMIC_ACQ_REL);
        cframe_frame_drop(frame);
    }
    return status;
}

// At most in_flight_limit ended render lists of the frame stay
// outstanding once a flush returns; the completions that lower the count
// run on the dispatcher's threads, also for failed lists.
void throttle(cframe_manager* manager)
{
    // Polls instead of blocking. With a limit of 2, a count of 3 sleeps and looks again, and a
    // count of 2 returns. The test hook runs before each sleep, so a test can complete a list from
    // there.
    cframe_frame* frame = manager->frame;
    for (;;) {
        const uint32_t in_flight = __atomic_load_n(&frame->in_flight, __ATOMIC_ACQUIRE);
        if (in_flight <= manager->in_flight_limit) {
            return;
        }
        const cframe_flush_test_hooks* h = hooks();
        if (h != nullptr && h->throttle_wait != nullptr) {
            h->throttle_wait(manager, in_flight);
        }
        sleep_poll();
    }
}

// Submission of an ended or pushed-out frame; the render list is closed so
// its completion can fire.
int submit(cframe_flush_request* request)
{
    cframe_manager* manager = request->manager;
    cframe_frame* frame = manager->frame;
    cmar_event* completion = frame->current != nullptr ? frame->current->completion : nullptr;
    if (completion != nullptr) {
        // This reference outlives the closing of the render list. It ends up either as the
        // request's event or in the release at the end.
        cmar_event_retain(completion);
    }
    int status = 0;
    if (request->end_frame != 0) {
        const int registered = end_in_flight(request, completion);
        manager->attachments.dirty_mask &= ~manager->attachments.bound_mask;
        manager->frame_token = 0;
        // Tiles are given up only if the callback was registered. Otherwise, or when the frame
        // keeps its tiles, the pending clears and the layer refresh bits stay as they are.
        if (request->release != 0 && registered == 0) {
            if (manager->single_pass != 0 && (frame->flags & CFRAME_FLAG_NO_BLOCKS) == 0) {
                // Needs the tiler flag as the submitted list left it, so that flag is cleared only
                // after this call.
                status = cframe_render_list_hold_slots(frame, manager->tiler_list_submitted);
                manager->single_pass = 1;
            }
            manager->tiler_list_submitted = 0;
            reset_tiles_and_apply_clear(manager);
        } else {
            cframe_manager_clear_dirty(manager);
            manager->pass_words[0] += 1;
        }
        if (manager->is_compute != 0 && request->release != 0 && registered == 0) {
            reset_layer_tiles(manager);
        }
        if (completion != nullptr) {
            close_render_list(manager);
            if (request->flush_queue != 0) {
                cframe_frame_flush_queue(frame);
            }
            // The local pointer is cleared with the handover, so the release at the end does not
            // take back the reference that the request now owns. If registration failed, that
            // release drops it.
            if (registered == 0) {
                request->event = completion;
                completion = nullptr;
            }
        }
        // Has to follow the closing of the render list: the list just ended is part of the count,
        // and its completion cannot fire while it is open. With a limit of 0 the wait would
        // otherwise never end.
        throttle(manager);
        cframe_manager_clear_dirty(manager);
        if (status == 0) {
            status = registered;
        }
    } else {
        if (manager->is_compute != 0 && request->release != 0) {
            reset_layer_tiles(manager);
        }
        if (completion != nullptr) {
            close_render_list(manager);
            if (request->flush_queue != 0) {
                status = cframe_frame_flush_queue(frame);
            }
            // A failed queue flush leaves the request without an event, and the local reference is
            // released below.
            if (status == 0) {
                request->event = completion;
                completion = nullptr;
            }
        }
    }
    cmar_event_release(completion);
    return status;
}

void update_state(cframe_flush_request* request, uint64_t previous_bound)
{
    cframe_manager* manager = request->manager;
    cframe_attachment_set& set = manager->attachments;
    // After a requested release nothing is loaded and all previously bound components are invalid.
    // With bound 0x7 this gives preload 0 and invalid 0x7, which check_work sees as covered once
    // no clear is pending, so an immediate second flush finds no work.
    if (request->release_requested != 0) {
        set.preload_mask = 0;
        set.loaded_mask = 0;
        set.prev_loaded_mask = 0;
        manager->has_work = 0;
        manager->invalid_mask = previous_bound;
    } else {
        if (request->reload != 0) {
            // Components that were cleared or are invalid need no load. With bound 0x7, frame
            // clears 0x1 and invalid 0x4, the drop mask is 0x5 and only 0x2 is preloaded.
            const uint64_t drop = manager->frame_clear_mask | manager->invalid_mask;
            set.preload_mask = CFRAME_ALL_COMPONENTS & set.bound_mask & ~drop;
            set.loaded_mask &= ~drop;
            set.prev_loaded_mask &= ~drop;
        }
        if (request->end_frame != 0) {
            // An ended frame is recorded as 3. A later flush within a frame does not lower that to
            // 2, so it cannot make the ended frame look unfinished again.
            manager->has_work = 3;
        } else if (manager->has_work != 3) {
            manager->has_work = 2;
        }
    }
    // Tests the effective release, which may have been forced or taken from the fallback, unlike
    // the branch above that follows the caller's request.
    if (request->release != 0) {
        manager->resource_lists[0].count = 0;
        manager->resource_lists[0].flags = 0;
    }
    if (request->end_frame != 0) {
        for_each_attachment(manager, [](cframe_attachment_entry& entry) {
            for (uint32_t v = 0; v < entry.view_count; ++v) {
                cframe_entry_view(&entry, v)->pending_read = 1;
                cframe_entry_view(&entry, v)->pending_write = 1;
            }
        });
    }
}

// The request's event (one reference, the request's own), else the last
// one, else a new complete event when the caller wants one.
int hand_out_event(cframe_flush_request* request)
{
    cframe_manager* manager = request->manager;
    // Up to three references are involved: the request keeps its own, the caller's out pointer
    // gets one, and the manager's last event gets one. A flush that submitted nothing hands out
    // the previous event again.
    cmar_event* chosen = request->event != nullptr ? request->event : manager->last_event;
    cmar_event* fresh = nullptr;
    if (chosen == nullptr) {
        if (request->out_event == nullptr) {
            return 0;
        }
        fresh = cmar_event_create(manager->device);
        if (fresh == nullptr) {
            return GLES_STATUS_NO_MEMORY;
        }
        cmar_event_set_status(fresh, CMAR_EVENT_COMPLETE);
        chosen = fresh;
    }
    if (request->out_event != nullptr) {
        cmar_event_retain(chosen);
        *request->out_event = chosen;
    }
    if (chosen != manager->last_event) {
        cmar_event_retain(chosen);
        cmar_event_release(manager->last_event);
        manager->last_event = chosen;
    }
    // Drops the creation reference of the new event, which the references taken above keep alive.
    // The pointer is null when an existing event was chosen.
    cmar_event_release(fresh);
    return 0;
}

// Picks one of five paths: the full build, an empty render submission, nothing at all, a flush
// within the frame, or an ended frame with no rendering. All but the path without work continue
// into submit and update_state.
int commit_body(cframe_flush_request* request, bool* submitted)
{
    cframe_manager* manager = request->manager;
    cframe_attachment_set& set = manager->attachments;
    cframe_frame* frame = manager->frame;
    *submitted = false;
    const bool main_path = request->work_found != 0 && request->end_frame != 0 && has_render_area(manager) &&
                           (set.dirty_mask != 0 || manager->has_side_work != 0 || manager->has_keep_work != 0) &&
                           manager->upload_done == 0;
    int status = 0;
    if (main_path) {
        if (request->release != 0) {
            manager->clears_since_handoff = 0;
        }
        if (manager->full_dirty_check != 0 && colour_not_preserved(manager)) {
            cframe_manager_dirty_all(manager);
        }
        status = cframe_build_and_submit(manager, nullptr, -1, 0);
        if (status == 0) {
            set.prev_loaded_mask = set.loaded_mask;
            set.loaded_mask = 0;
        }
        // Runs before the build's status is tested, so the instances are updated after a failed
        // build too.
        publish_layers(manager);
        if (status != 0) {
            return status;
        }
        // The build has just recorded its tile buffer, so this is the first point where its
        // fitness can be judged. The fallback must be in place before submit and update_state read
        // the two flags.
        if (request->release == 0 && !tile_buffer_keepable(manager->preserve_surface)) {
            request->release = request->fallback_release;
            request->reload = request->fallback_reload;
        }
    } else if (manager->flush_hook != nullptr || (request->list_dropped != 0 && request->work_found == 0)) {
        // The empty job still passes through the render slot, so an installed flush hook gets to
        // add its waits and signals even when there is nothing to draw.
        status = cframe_submit_slot2_empty(manager);
        if (status == 0) {
            status = cframe_prepare_layer_descriptors(manager);
        }
        if (status != 0) {
            return status;
        }
    } else if (request->work_found == 0) {
        // Returns before submit, so the request gets no event and hand_out_event falls back to the
        // last one.
        retire_slots(manager, request->end_frame != 0);
        if (manager->is_surface != 0 && manager->preserve_state == 3) {
            reset_tiles_and_apply_clear(manager);
        }
        return 0;
    } else if (request->end_frame == 0) {
        status = cframe_prepare_layer_descriptors(manager);
        if (status != 0) {
            return status;
        }
    } else {
        cmar_event* completion = frame->current != nullptr ? frame->current->completion : nullptr;
        cmar_event* slot2 = cframe_slot_event(frame, kSlotRender);
        if (slot2 == nullptr) {
            return GLES_STATUS_NO_MEMORY;
        }
        // Keeps the slot's event beyond the render list, because it becomes the manager's pending
        // event below. The error path has to give this reference back.
        cmar_event_retain(slot2);
        if (manager->is_transfer != 0) {
            cframe_render_list_abandon_index(frame, kSlotRender, completion);
        } else {
            status = cframe_render_list_complete_index2_after(frame, completion, manager->pending_event);
        }
        if (status != 0) {
            cmar_event_release(slot2);
            return status;
        }
        // The old pending event is let go only after the new one was chained behind it. The next
        // render submission picks up the new one through cframe_release_pending_event.
        cmar_event_release(manager->pending_event);
        manager->pending_event = slot2;
        status = cframe_prepare_layer_descriptors(manager);
        if (status != 0) {
            return status;
        }
    }
    const uint64_t previous_bound = set.bound_mask;
    status = submit(request);
    if (status != 0) {
        return status;
    }
    *submitted = true;
    update_state(request, previous_bound);
    return 0;
}

// Runs after success and failure alike, so the next frame starts with fresh per-frame facts in
// either case. Only a failed surface flush in preserve state 3 also gives up its tiles here.
void exit_commit(cframe_flush_request* request, int status)
{
    cframe_manager* manager = request->manager;
    if (status != 0 && manager->is_surface != 0 && manager->preserve_state == 3) {
        reset_tiles_and_apply_clear(manager);
    }
    manager->fresh_frame = 1;
    manager->draw_hint = 0;
    cframe_manager_clear_pass_request(manager);
    cframe_manager_reset_draw_facts(manager);
}

void fail_flush(cframe_manager* manager, uint8_t end_frame)
{
    cframe_manager_reset_frame_state(manager);
    clear_hook(manager);
    retire_slots(manager, end_frame != 0);
    manager->upload_done = 0;
}

int run_flush(cframe_manager* manager, cframe_flush_request* request, cframe_flush_hook_fn hook, void* hook_data)
{
    int status = cframe_flush_prepare(request);
    // Installed after prepare, so that the hook runs for commit's render submission and not for
    // lists that prepare sends. If prepare failed, fail_flush removes it again unused.
    if (hook != nullptr) {
        manager->flush_hook = hook;
        manager->flush_hook_data = hook_data;
        manager->flush_hook_slot = kSlotRender;
        manager->flush_hook_queue = manager->frame->queue;
    }
    if (status == 0) {
        status = cframe_flush_commit(request);
    }
    if (status == 0) {
        clear_hook(manager);
        manager->upload_done = 0;
        return 0;
    }
    // The caller only turns the status into a GL error; say here which
    // frame was lost.
    CDBG_ERROR(CDBG_MODULE_CFRAME, "the frame of %ux%u could not be flushed (%d); its work is dropped",
               cframe_manager_get_width(manager), cframe_manager_get_height(manager), status);
    // A failed flush leaves the caller with a null event and no reference to release.
    if (request->out_event != nullptr && *request->out_event != nullptr) {
        cmar_event_release(*request->out_event);
        *request->out_event = nullptr;
    }
    fail_flush(manager, request->end_frame);
    return status;
}

}  // namespace

void cframe_flush_set_test_hooks(const cframe_flush_test_hooks* hooks)
{
    // Only the pointer is kept, so the table must stay valid until another one, or null, is set.
    __atomic_store_n(&g_flush_hooks, hooks, __ATOMIC_RELEASE);
}

void cframe_flush_request_init(cframe_flush_request* request, cframe_manager* manager, cmar_event** out_event,
                               uint8_t end_frame, uint8_t release, uint8_t store, uint8_t invalidate_only)
{
    if (out_event != nullptr) {
        *out_event = nullptr;
    }
    *request = {};
    request->manager = manager;
    request->out_event = out_event;
    request->end_frame = end_frame;
    request->release = release;
    // Keeps the caller's wish apart from the effective flag. A two-layer frame ended with release
    // 0 gets release 1 and release_requested 0, so update_state reloads its contents instead of
    // marking them invalid.
    request->release_requested = release;
    request->invalidate_only = invalidate_only;
    request->update_state = 1;
    request->work_found = 1;
    // Works once: the first request after the flag was set skips the queue flush, and the next one
    // flushes again.
    if (manager->keep_first_flush != 0) {
        manager->keep_first_flush = 0;
        request->flush_queue = 0;
    } else {
        request->flush_queue = 1;
    }
    const cframe_attachment_set& set = manager->attachments;
    if (end_frame == 0) {
        if (manager->is_compute != 0) {
            request->release = 1;
        }
        request->store = store;
        request->reload = 0;
        // Copied after the compute case has forced release, so the fallback cannot undo that.
        request->fallback_release = request->release;
        request->fallback_reload = 0;
        return;
    }
    if (manager->has_side_work != 0 || manager->is_compute != 0) {
        request->release = 1;
    }
    const bool all_kept = cframe_attachments_all_kept(&set) != 0;
    if (set.target_mode != 1 || all_kept) {
        request->fallback_release = 1;
        request->fallback_reload = 1;
    } else {
        request->fallback_release = request->release;
        request->fallback_reload = 0;
    }
    // For a surface the target mode alone decides. For other targets, having all attachments kept
    // also forces a release: with mode 1 and everything kept, a surface may keep its tiles and
    // another target may not.
    const bool target_forces = manager->is_surface != 0 ? set.target_mode != 1 : (set.target_mode != 1 || all_kept);
    // A list that must stay whole cannot leave its tiles to the next frame.
    // A list opened now would start unpinned, so none is opened to ask.
    const cframe_render_list* open = manager->frame->current;
    const bool whole = open != nullptr && open->pinned != 0;
    // Any single condition rules out keeping tiles. Three builds still pass the count test and a
    // fourth fails it. The caller's store flag is then ignored, and the contents are reloaded in
    // the next frame.
    const bool forced = manager->layer_count != 1 || manager->preserve_state == 3 || manager->has_side_work != 0 ||
                        manager->build_count > 3 || whole || target_forces;
    if (forced) {
        request->release = 1;
        request->store = 0;
        request->reload = 1;
        return;
    }
    request->store = store;
    request->reload = request->release == 0 ? 1 : 0;
    // State 1 lasts only for this flush: cframe_flush_prepare puts it back to 0 unless something
    // has moved it on by then.
    if (request->release == 0 && manager->preserve_state == 0) {
        manager->preserve_state = 1;
    }
}

cframe_flush_request* cframe_flush_request_alloc(void)
{
    // Returns null when memory runs out. The zeroed request still has to go through
    // cframe_flush_request_init before it is flushed, because both phases read its manager.
    return static_cast<cframe_flush_request*>(calloc(1, sizeof(cframe_flush_request)));
}

void cframe_flush_request_free(cframe_flush_request* request)
{
    if (request != nullptr) {
        // Drops the request's own event reference. The one handed out through out_event belongs to
        // the caller and is unaffected.
        cmar_event_release(request->event);
    }
    free(request);
}

int cframe_flush_prepare(cframe_flush_request* request)
{
    cframe_manager* manager = request->manager;
    const int status = prepare_body(request);
    if (manager->preserve_state == 1) {
        manager->preserve_state = 0;
    }
    return status;
}

int cframe_flush_commit(cframe_flush_request* request)
{
    const cframe_flush_test_hooks* h = hooks();
    if (h != nullptr && h->commit != nullptr) {
        h->commit(request);
    }
    bool submitted = false;
    int status = commit_body(request, &submitted);
    // An event is handed out after any successful body, including one that submitted nothing.
    if (status == 0) {
        status = hand_out_event(request);
    }
    exit_commit(request, status);
    return status;
}

// Runs a request the caller has already initialised, without the transfer flush, companion passes
// or shading-rate recording that cframe_flush_with_signal_hook does first. The request's event
// stays with the caller, who releases it with the request.
int cframe_flush_run_request(cframe_manager* manager, cframe_flush_request* request, cframe_flush_hook_fn hook,
                             void* hook_data)
{
    return run_flush(manager, request, hook, hook_data);
}

int cframe_flush_with_signal_hook(cframe_manager* manager, cmar_event** out_event, uint8_t end_frame, uint8_t release,
                                  cframe_flush_hook_fn hook, void* hook_data)
{
    // Transfers waiting on their chain go first: their jobs live in the
    // frame this flush ends.
    if (manager->transfer.job_count != 0 && manager->transfer.flushing == 0) {
        const int sent = cframe_flush_transfer_frame(manager, nullptr);
        if (sent != 0) {
            return sent;
        }
    }
    cframe_flush_request request;
    cframe_flush_request_init(&request, manager, out_event, end_frame, release, 0, 0);
    if (end_frame != 0) {
        const int added = add_companions_once(manager);
        if (added != 0) {
            CDBG_ERROR(CDBG_MODULE_CFRAME,
                       "the depth-stencil companion passes of the frame of %ux%u could not be added (%d); its work "
                       "is dropped",
                       cframe_manager_get_width(manager), cframe_manager_get_height(manager), added);
            fail_flush(manager, end_frame);
            return added;
        }
    }
    // The frame keeps the shading-rate image it reads until it completes.
    int status = cframe_shading_rate_record_use(manager);
    if (status == 0) {
        status = run_flush(manager, &request, hook, hook_data);
    }
    // The request lives on the stack, so its event reference is dropped here; the caller's and the
    // manager's references remain.
    cmar_event_release(request.event);
    return status;
}

int cframe_flush(cframe_manager* manager, cmar_event** out_event, uint8_t end_frame, uint8_t release)
{
    return cframe_flush_with_signal_hook(manager, out_event, end_frame, release, nullptr, nullptr);
}

int cframe_flush_release_events(cframe_manager* manager)
{
    // The passes join the frame's work for the flush that submits it.
    const int added = add_companions_once(manager);
    if (added != 0) {
        CDBG_ERROR(CDBG_MODULE_CFRAME, "the depth-stencil companion passes of the frame of %ux%u could not be added (%d)",
                   cframe_manager_get_width(manager), cframe_manager_get_height(manager), added);
    }
    cframe_frame* frame = manager->frame;
    // The render slot's event is tied to the last event before the slot is retired below;
    // afterwards it would already have been abandoned.
    if (frame->current != nullptr && frame->current->index_events[kSlotRender] != nullptr &&
        manager->last_event != nullptr) {
        cmar_event_forward(frame->current->index_events[kSlotRender], manager->last_event);
    }
    retire_slots(manager, true);
    return 0;
}

void cframe_flush_discarded(cframe_manager* manager)
{
    if (cframe_pass_sublist_count(&manager->pass_list, kSubInvalidate) != 0) {
        cframe_flush_request request;
        cframe_flush_request_init(&request, manager, nullptr, 0, 0, 0, 1);
        // This request neither ends the frame nor asks for a release, so release is set only for a
        // compute manager. The same flag later decides whether the render slot is retired.
        int status = request.release != 0 ? add_companions_once(manager) : 0;
        if (status == 0) {
            status = cframe_flush_prepare(&request);
        }
        if (status == 0) {
            status = cframe_flush_commit(&request);
        }
        clear_hook(manager);
        if (status != 0) {
            retire_slots(manager, request.release != 0);
        }
        manager->upload_done = 0;
        cmar_event_release(request.event);
    }
    // The frame state is reset whether or not there were invalidate passes and whether or not they
    // went out.
    cframe_manager_reset_frame_state(manager);
}

int cframe_submit_slot_with_hook(cframe_manager* manager, uint32_t slot, const cframe_job_desc* job,
                                 cmar_event** out_event, uint32_t flags)
{
    cframe_frame* frame = manager->frame;
    // The hook fills the slot's wait list and signal set before the job is submitted, so its
    // entries apply to that submission. Bit 0 of the flags bypasses it, and a failing hook stops
    // the submission.
    if (manager->flush_hook != nullptr && manager->flush_hook_slot == slot && (flags & 1u) == 0) {
        cmar_event_list* waits = cframe_render_list_event_list(frame, slot);
        cmar_signal_set* signals = cframe_render_list_signal_set(frame, slot);
        if (waits == nullptr || signals == nullptr) {
            return GLES_STATUS_NO_MEMORY;
        }
        const int status = manager->flush_hook(manager->flush_hook_queue, waits, signals, manager->flush_hook_data);
        if (status != 0) {
            return status;
        }
    }
    return cframe_render_list_submit_job(frame, slot, job, out_event, flags);
}

int cframe_release_pending_event(cframe_manager* manager)
{
    if (manager->pending_event == nullptr) {
        return 0;
    }
    if (manager->is_transfer == 0) {
        // The next render submission then waits for the pending event. If the dependency cannot be
        // added, the event stays pending for another try. Transfer managers drop the event without
        // adding a dependency.
        const int status = cframe_render_list_add_dependency(manager->frame, kSlotRender, manager->pending_event);
        if (status != 0) {
            return status;
        }
    }
    cmar_event_release(manager->pending_event);
    manager->pending_event = nullptr;
    return 0;
}

int cframe_submit_slot2_empty(cframe_manager* manager)
{
    const int status = cframe_release_pending_event(manager);
    if (status != 0) {
        return status;
    }
    const cframe_job_desc job = {nullptr, nullptr, nullptr};
    return cframe_submit_slot_with_hook(manager, kSlotRender, &job, nullptr, CFRAME_SUBMIT_NO_JOBS);
}

int cframe_submit_render_list(cframe_manager* manager, cframe_pass_list* list, uint8_t invalidate_only)
{
    int status = cframe_manager_submit_externals(manager, kSlotMain);
    if (status != 0) {
        return status;
    }
    // A list with no render area, or with neither writes nor side work, gets a closing pass before
    // it is submitted.
    if (!has_render_area(manager) ||
        (manager->attachments.dirty_mask == 0 && manager->has_side_work == 0)) {
        status = cframe_append_closing_pass(manager);
        if (status != 0) {
            return status;
        }
    }
    // Worked out before the submission, since the list is reset afterwards; the manager's flag is
    // raised only once the submission has succeeded.
    const bool with_tiler = invalidate_only == 0 && list->sub[kSubMain].count != 0;
    status = cframe_submit_pass_list(manager, list, invalidate_only, 0);
    if (status != 0) {
        return status;
    }
    if (with_tiler) {
        manager->tiler_list_submitted = 1;
    }
    // An invalidate-only submission empties just that sublist, so the main passes wait for a later
    // flush. On an error return neither is reset.
    if (invalidate_only != 0) {
        cframe_pass_sublist_reset(&list->sub[kSubInvalidate]);
    } else {
        cframe_pass_list_reset(list);
    }
    return 0;
}

// The compute counterpart of cframe_submit_render_list: it adds no closing pass, does not touch
// the tiler flag and resets the list the compute way.
int cframe_flush_submit_list(cframe_manager* manager, cframe_pass_list* list, uint8_t invalidate_only)
{
    int status = cframe_manager_submit_externals(manager, kSlotMain);
    if (status == 0) {
        status = cframe_submit_pass_list(manager, list, invalidate_only, 1);
    }
    if (status != 0) {
        return status;
    }
    if (invalidate_only != 0) {
        cframe_pass_sublist_reset(&list->sub[kSubInvalidate]);
    } else {
        cframe_pass_list_reset_compute(list);
    }
    return 0;
}

void cframe_manager_retire_event(cframe_manager* manager, uint32_t slot)
{
    cframe_render_list_abandon_index(manager->frame, slot, nullptr);
}

void cframe_inflight_done(cmar_event*, int32_t, void* data)
{
    cframe_frame* frame = static_cast<cframe_frame*>(data);
    // The count is lowered before the reference is dropped, because the drop may be the last one
    // and the frame must not be touched after it.
    __atomic_sub_fetch(&frame->in_flight, 1, __ATOMIC_ACQ_REL);
    cframe_frame_drop(frame);
}

uint32_t cframe_frame_in_flight(cframe_frame* frame)
{
    return __atomic_load_n(&frame->in_flight, __ATOMIC_ACQUIRE);
}

int cframe_manager_has_pending_work(cframe_manager* manager)
{
    // Uses the same coverage test as check_work but ignores states 2 and 3, so it can report work
    // after an ended frame for which check_work would find none.
    const cframe_attachment_set& set = manager->attachments;
    return manager->has_work == 1 || manager->pending_clear_mask != 0 ||
                   set.bound_mask != (set.preload_mask | manager->invalid_mask)
               ? 1
               : 0;
}

int cframe_manager_flush_allowed(cframe_manager* manager, int when_flushed)
{
    switch (manager->has_work) {
    case 0:
    case 1:
        return 1;
    case 2:
        // State 2 means the frame was flushed without being ended, and the caller decides whether
        // that allows another flush. After an ended flush, state 3, the answer is 0.
        return when_flushed;
    default:
        return 0;
    }
}

// A non-null result carries a reference that the caller must release; null means that no flush has
// left an event yet.
cmar_event* cframe_manager_get_last_event(cframe_manager* manager)
{
    if (manager->last_event != nullptr) {
        cmar_event_retain(manager->last_event);
    }
    return manager->last_event;
}

uint8_t cframe_manager_get_fresh_frame(cframe_manager* manager)
{
    return manager != nullptr ? manager->fresh_frame : 0;
}

void cframe_manager_set_fresh_frame(cframe_manager* manager, uint8_t value)
{
    if (manager != nullptr) {
        manager->fresh_frame = value;
    }
}

void cframe_manager_set_draw_hint(cframe_manager* manager, uint32_t value)
{
    if (manager != nullptr) {
        manager->draw_hint = value;
    }
}

void cframe_apply_pending_clear(cframe_manager* manager)
{
    // Leaves pending_clear_mask alone, so callers zero it themselves afterwards. The full-clear
    // flag is only ever raised here, and a merge that returns 0 does not lower it.
    if (cframe_clear_block_merge(&manager->layer_clear, &manager->clear_values, CFRAME_ALL_COMPONENTS) != 0) {
        manager->full_clear_applied = 1;
    }
}
