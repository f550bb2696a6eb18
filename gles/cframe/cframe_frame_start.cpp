// Frame start: before the first draw that needs it, every tile's buffer
// gets what the attachment held (snapshot restores and preloads) or its
// clear value (the pending-clear draw), in that order, so the draw's own
// jobs follow them in the pass list.
#include <string.h>

#include <initializer_list>

#include "gles/cframe/deps/cdeps_tracker.h"
#include "gles/base/gles_status.h"
#include "gles/cframe/cframe_draw.h"
#include "gles/cframe/cframe_flush.h"
#include "gles/cframe/cframe_frame_clears.h"
#include "gles/cframe/jobs/cframe_layer_jobs.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cframe/builtin/cframe_pass_draw.h"
#include "gles/cobj/cobj_surface.h"

namespace {

// Fills the tiles ahead of a draw. cframe_record_first_draw builds up to three records, for
// snapshots, preloads and the pending clear, binds their resources together with those of the
// draw, and adds their layer entries to the pass list only when every bind has succeeded. The
// steps share the manager's masks: the draw's reads select what is loaded, loaded components
// normally leave preload_mask, and a committed clear empties pending_clear_mask.
// cframe_record_empty_draw supplies a draw when there is tile work but no geometry, and
// cframe_clear_draw records a scissored clear with values of its own.
constexpr uint32_t kRecordPreload = 0;
// The kinds are distinct because one first draw can hold the snapshot, preload and clear records
// at the same time.
constexpr uint32_t kRecordClear = 1;
constexpr uint32_t kRecordSnapshot = 2;
constexpr uint32_t kRecordClearDraw = 3;
// From this many targets on, colours are loaded by passes of their own. Seven colours with depth
// and stencil make 9; eight colours alone stay with the single load.
constexpr uint32_t kSeparatePassTargets = 9;
constexpr uint32_t kSlotMain = 1;

// Receives the snapshot reference handed over in build_snapshot_preloads and gives it up whatever
// the event's status.
void snapshot_release_cb(cmar_event*, int32_t, void* data)
{
    cframe_snapshot_release(static_cast<cframe_attachment_snapshot*>(data));
}

// Sets both pending bytes on all views of the colour, depth and stencil entries.
void set_record_bytes(cframe_manager* manager, uint8_t value)
{
    cframe_attachment_set& set = manager->attachments;
    for (cframe_attachment_entry* entry :
         {&set.colour[0], &set.colour[1], &set.colour[2], &set.colour[3], &set.colour[4], &set.colour[5],
          &set.colour[6], &set.colour[7], &set.depth, &set.stencil}) {
        for (uint32_t v = 0; v < entry->view_count; ++v) {
            cframe_entry_view(entry, v)->pending_read = value;
            cframe_entry_view(entry, v)->pending_write = value;
        }
    }
}

// A missing depth instance fails first, so two empty slots do not pass as a pair. Otherwise both
// slots must share one instance whose format packs depth and stencil.
bool packed_pair(const cframe_target_description& description)
{
    const cframe_target_slot& depth = description.slots[CFRAME_SLOT_DEPTH];
    const cframe_target_slot& stencil = description.slots[CFRAME_SLOT_STENCIL];
    if (depth.instance == nullptr || depth.instance != stencil.instance) {
        return false;
    }
    return cframe_format_packed_depth_stencil(depth.format) != 0;
}

// Gathers the results of one preload over its layers. loaded and done are unions, while kept is an
// intersection that starts from all components: if layer 0 loads colour and depth and layer 1 only
// colour, loaded has both and kept only colour.
struct preload_context {
    uint64_t loaded;
    uint64_t kept;
    uint64_t done;
    // Set by the tile-state load to keep what was loaded in preload_mask;
    // the frame's own load never sets it (0).
    uint8_t keep;
    // Stays 0 when no layer recorded anything, and the attachment masks are then left alone.
    uint8_t used;
};

// Draws each layer's snapshot back into the attachments bound now and stops at the first failure.
// A layer whose snapshot has been handed over is not restored a second time.
int build_snapshot_preloads(cframe_manager* manager, cstate_draw_record* draw)
{
    int status = 0;
    uint64_t loaded = 0;
    for (uint32_t layer = 0; layer < manager->layer_count && status == 0; ++layer) {
        cframe_layer_entry& entry = manager->layers[layer];
        cframe_attachment_snapshot* snapshot = entry.snapshot;
        if (snapshot == nullptr) {
            continue;
        }
        cmar_event* keep = cframe_slot_event(manager->frame, CFRAME_SLOT_KEEP);
        const int registered =
            keep == nullptr ? GLES_STATUS_NO_MEMORY
                            : cmar_event_add_callback(keep, snapshot_release_cb, snapshot, CMAR_EVENT_COMPLETE);
        if (registered != 0) {
            // The callback could not be added, so the layer still owns the snapshot. Queued work
            // is flushed and, if that succeeds, the current frame is waited for before the error
            // goes back.
            if (cframe_frame_flush_queue(manager->frame) == 0 && manager->frame->current != nullptr) {
                cmar_event* completion = manager->frame->current->completion;
                cmar_events_wait(1, &completion);
            }
            return registered;
        }
        // The snapshot's reference now belongs to the callback.
        entry.snapshot = nullptr;
        // The views' pending bytes are 0 while the restore passes are added and return to 1
        // afterwards, also when a pass fails.
        set_record_bytes(manager, 0);
        // source describes what the snapshot saved, description what the layer is bound to now;
        // the passes read the first and write the second.
        const cframe_target_description* source = cframe_snapshot_description(snapshot);
        cframe_target_description description{};
        cframe_describe_layer(&description, &manager->attachments, layer);
        uint64_t written = 0;
        for (uint32_t i = 0; i < CFRAME_COLOUR_ATTACHMENTS && status == 0; ++i) {
            if (source->slots[i].instance == nullptr) {
                continue;
            }
            entry.bytes[0] = 1;
            const cframe_pass_target target = {&description, i, layer, CFRAME_PASS_COLOUR};
            status = cframe_manager_add_view_pass(manager, &target, source->slots[i].instance, nullptr, 1, 0, draw);
            written |= CFRAME_COLOUR_BITS(i);
        }
        // Each half gets a pass of its own, even when both slots name the same packed instance.
        const struct {
            uint32_t slot;
            uint32_t kind;
            uint64_t bits;
        } ds[2] = {{CFRAME_SLOT_DEPTH, CFRAME_PASS_DEPTH, CFRAME_DEPTH_BIT},
                   {CFRAME_SLOT_STENCIL, CFRAME_PASS_STENCIL, CFRAME_STENCIL_BITS}};
        for (const auto& half : ds) {
            if (status != 0 || source->slots[half.slot].instance == nullptr) {
                continue;
            }
            entry.bytes[1] = 1;
            const cframe_pass_target target = {&description, 0, layer, half.kind};
            status = cframe_manager_add_view_pass(manager, &target, source->slots[half.slot].instance, nullptr, 1, 0,
                                                  draw);
            written |= half.bits;
        }
        set_record_bytes(manager, 1);
        // cframe_record_first_draw later reads this mask to mark the restored components dirty.
        draw->write_mask |= written;
        loaded |= written;
    }
    manager->attachments.loaded_mask |= loaded;
    return status;
}

// Loads the masked components of one layer. Usually one tile-state load takes them all; with many
// targets the colours get view passes and the load takes the rest. The masks in context change
// only if every step succeeds.
int record_layer_preload(cframe_manager* manager, uint32_t layer, preload_context* context, cstate_draw_record* draw,
                         uint64_t mask)
{
    cframe_target_description description{};
    cframe_describe_layer(&description, &manager->attachments, layer);
    uint64_t present = 0;
    for (uint32_t i = 0; i < CFRAME_DESCRIPTION_SLOTS; ++i) {
        if (description.slots[i].instance != nullptr) {
            present |= description.slots[i].store_mask;
        }
    }
    // Holds the highest colour index plus one, not a count: colours 0 and 5 alone give 6, and
    // depth and stencil raise targets to 8.
    uint32_t colour_targets = 0;
    for (uint32_t i = 0; i < CFRAME_COLOUR_ATTACHMENTS; ++i) {
        if ((present & mask & CFRAME_COLOUR_BITS(i)) != 0) {
            colour_targets = i + 1;
        }
    }
    const uint32_t targets = colour_targets + ((mask & CFRAME_STENCIL_BITS) != 0 ? 1u : 0u) +
                             ((mask & CFRAME_DEPTH_BIT) != 0 ? 1u : 0u);
    uint64_t loaded = 0;
    uint64_t done = 0;
    if (targets >= kSeparatePassTargets) {
        // A window-system buffer has no instance to draw from: it stays
        // with the layer's own load.
        uint64_t separate = 0;
        for (uint32_t i = 0; i < CFRAME_COLOUR_ATTACHMENTS; ++i) {
            const cframe_attachment_view* view = cframe_entry_view(&manager->attachments.colour[i], layer);
            if ((mask & CFRAME_COLOUR_BITS(i)) == 0 || view == nullptr || view->surface == nullptr) {
                continue;
            }
            // An acquired instance comes first. The plain pointer is used only when
            // surface_instance says that it really is a surface instance, since the cast is valid
            // only then.
            cobj_surface_instance* previous =
                view->acquired != nullptr
                    ? view->acquired
                    : (view->surface_instance != 0 ? static_cast<cobj_surface_instance*>(view->instance) : nullptr);
            if (previous == nullptr) {
                continue;
            }
            const cframe_pass_target target = {&description, i, layer, CFRAME_PASS_COLOUR};
            const int status = cframe_manager_add_view_pass(manager, &target, previous, view->tracker, 1, 0, draw);
            if (status != 0) {
                return status;
            }
            separate |= mask & CFRAME_COLOUR_BITS(i);
        }
        context->used = 1;
        done |= separate;
        loaded |= done;
        // Colours that got a pass leave the mask, or the tile-state load below would fetch them a
        // second time.
        mask &= ~separate;
    }
    if ((mask & CFRAME_ALL_COMPONENTS) != 0) {
        const int status = cframe_layer_state_load(manager, layer, &description, mask, &context->keep);
        if (status != 0) {
            return status;
        }
        // build_preload_draws adds this mask to that of the next layer, so a component loaded here
        // is loaded there as well.
        manager->load_carry_mask = mask;
        loaded |= mask & CFRAME_ALL_COMPONENTS;
        done |= mask & CFRAME_ALL_COMPONENTS;
    }
    context->loaded |= loaded;
    // Bits outside the components are left set, so only components this layer did not load drop
    // out of kept.
    context->kept &= loaded | ~CFRAME_ALL_COMPONENTS;
    context->done |= done;
    context->used = 1;
    return 0;
}

// Prepares one record for the preloads of all layers, limited to what trigger reads plus what is
// carried over. *out is set before the layers are tried, so it can be non-null on failure and the
// status has to be checked first.
int build_preload_draws(cframe_manager* manager, cstate_draw_record** out, uint32_t* out_layers,
                        const cstate_draw_record* trigger)
{
    *out = nullptr;
    *out_layers = 0;
    cframe_attachment_set& set = manager->attachments;
    if (set.preload_mask == 0) {
        return 0;
    }
    cstate_draw_record* draw = cframe_pass_draw_record(manager, kRecordPreload);
    if (draw == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    *out = draw;
    uint64_t reads = trigger->read_mask;
    uint64_t carry = manager->load_carry_mask;
    // A fresh frame starts unread_mask from everything this draw does not read, and later draws
    // only take bits away. If the first draw reads colour 0 and the second reads depth, neither is
    // left after the second.
    if (cframe_manager_frame_is_fresh(manager) != 0) {
        manager->unread_mask = ~reads & CFRAME_ALL_COMPONENTS;
        carry &= set.preload_mask;
    } else {
        manager->unread_mask &= ~reads;
    }
    // A pending depth preload brings contents back, so depth stops being invalid whether or not
    // this draw reads it.
    if ((set.preload_mask & CFRAME_DEPTH_BIT) != 0) {
        manager->invalid_mask &= ~CFRAME_DEPTH_BIT;
    }
    // Narrowed only after unread_mask has used the full read set: a component that is read but
    // needs no load must still count as read.
    reads &= set.preload_mask;
    manager->load_carry_mask = carry;
    preload_context context = {0, CFRAME_ALL_COMPONENTS, 0, 0, 0};
    int first_failure = 0;
    bool packed_noted = false;
    // True when exactly one of depth and stencil is dirty.
    const bool one_half_dirty = ((set.dirty_mask & CFRAME_DEPTH_BIT) != 0) != ((set.dirty_mask & CFRAME_STENCIL_BITS) != 0);
    for (uint32_t layer = 0; layer < manager->layer_count; ++layer) {
        uint64_t mask = reads;
        // A packed format keeps both halves in one image, so storing the dirty half touches the
        // other one. Both are therefore added to the load, except a half that the frame's clear
        // already fills.
        if (one_half_dirty && manager->packed_ds_preload == 0) {
            cframe_target_description description{};
            cframe_describe_layer(&description, &set, layer);
            if (packed_pair(description)) {
                mask |= CFRAME_DEPTH_STENCIL_BITS & ~manager->frame_clear_mask;
                packed_noted = true;
            }
        }
        if (mask == 0) {
            continue;
        }
        const int status = record_layer_preload(manager, layer, &context, draw, mask | manager->load_carry_mask);
        // The remaining layers are still tried after a failure, and the first error is the one
        // returned.
        if (status != 0 && first_failure == 0) {
            first_failure = status;
        }
    }
    if (context.used != 0) {
        set.loaded_mask |= context.loaded;
        // Only components that every recorded layer loaded count here, while loaded_mask takes
        // those of any layer.
        set.prev_loaded_mask |= context.kept & context.loaded;
        // Loaded components leave preload_mask so that the next draw does not load them again.
        if (context.keep == 0) {
            set.preload_mask &= ~context.done;
        }
    }
    // Set after the loop, so every layer of this call gets the same packed treatment and later
    // calls skip it.
    if (packed_noted) {
        manager->packed_ds_preload = 1;
    }
    *out_layers = draw->layer_entry_count;
    return first_failure;
}

// Turns the pending clear into a record, with all outputs empty when nothing is pending.
// pending_clear_mask is not reset here: the caller does that once everything is bound and
// committed, so an error on the way leaves the clear pending. On failure *out may already be set.
int build_clear_draw(cframe_manager* manager, cstate_draw_record** out, uint32_t* layers, uint64_t* write,
                     uint64_t* keep)
{
    *out = nullptr;
    *layers = 0;
    *write = 0;
    *keep = 0;
    if (manager->pending_clear_mask == 0) {
        return 0;
    }
    cstate_draw_record* draw = cframe_pass_draw_record(manager, kRecordClear);
    if (draw == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    *out = draw;
    cframe_fill_draw_state(manager, draw);
    const int status =
        cframe_setup_clear_draw(&manager->clear_values, manager, draw, manager->pending_clear_mask);
    if (status != 0) {
        return status;
    }
    *layers = draw->layer_entry_count;
    *write = draw->write_mask;
    *keep = draw->keep_mask;
    cframe_manager_merge_cz(manager, draw->cz_hand_back);
    return 0;
}

int bind_with_attachments(cframe_manager* manager, cstate_draw_record* draw, uint64_t clear_write,
                          uint32_t clear_layers)
{
    // The clear's writes are recorded together with the accesses of the draw it precedes. Nothing
    // is recorded when neither has a layer entry, or when the draw reads and writes nothing.
    if ((draw->layer_entry_count != 0 || clear_layers != 0) && (draw->write_mask | draw->read_mask) != 0) {
        const int status = cframe_manager_record_attachments(manager, 1, draw->read_mask,
                                                             draw->write_mask | clear_write, 0);
        if (status != 0) {
            return status;
        }
    }
    return cframe_draw_bind_resources(manager, draw);
}

// Adds first_layer ahead of the others unless it is negative, and the loop then skips it: with
// first_layer 2 and four entries the order is 2, 0, 1, 3.
void commit_entries(cframe_manager* manager, cstate_draw_record* draw)
{
    if (draw->first_layer >= 0) {
        cframe_list_add_layer(manager, draw, static_cast<uint32_t>(draw->first_layer));
    }
    for (uint32_t i = 0; i < draw->layer_entry_count; ++i) {
        if (static_cast<int32_t>(i) != draw->first_layer) {
            cframe_list_add_layer(manager, draw, i);
        }
    }
}

}  // namespace

// Returns to 0 once build_snapshot_preloads has handed all the snapshots over, so a later draw
// does not restore them again.
int cframe_has_layer_snapshots(cframe_manager* manager)
{
    for (uint32_t i = 0; i < manager->layer_count; ++i) {
        if (manager->layers[i].snapshot != nullptr) {
            return 1;
        }
    }
    return 0;
}

// Works in three stages: build the records, bind resources, add the records' entries to the list.
// An error in the first two returns before any of those entries is added. The draw itself is bound
// here but its entries are left out, which keeps its jobs behind these.
int cframe_record_first_draw(cframe_manager* manager, cstate_draw_record* draw)
{
    cstate_draw_record* snapshot_draw = nullptr;
    int status = 0;
    if (cframe_has_layer_snapshots(manager) != 0) {
        snapshot_draw = cframe_pass_draw_record(manager, kRecordSnapshot);
        if (snapshot_draw == nullptr) {
            return GLES_STATUS_NO_MEMORY;
        }
        status = build_snapshot_preloads(manager, snapshot_draw);
        if (status != 0) {
            return status;
        }
    }
    cframe_attachment_set& set = manager->attachments;
    if (manager->ds_preload_added == 0 && (set.preload_mask & CFRAME_DEPTH_STENCIL_BITS) != 0) {
        // Set before the call, so a failed attempt is not repeated while the flag stays set.
        manager->ds_preload_added = 1;
        status = cframe_manager_add_ds_companion_passes(manager);
        if (status != 0) {
            return status;
        }
    }
    cstate_draw_record* preload = nullptr;
    uint32_t preload_layers = 0;
    status = build_preload_draws(manager, &preload, &preload_layers, draw);
    if (status != 0) {
        return status;
    }
    cstate_draw_record* clear = nullptr;
    uint32_t clear_layers = 0;
    uint64_t clear_write = 0;
    uint64_t clear_keep = 0;
    status = build_clear_draw(manager, &clear, &clear_layers, &clear_write, &clear_keep);
    if (status != 0) {
        return status;
    }
    status = bind_with_attachments(manager, draw, clear_write, clear_layers);
    if (status == 0) {
        // The flag ahead of each record tells whether it takes part; a preload without layer
        // entries is left out.
        status = cframe_draw_bind_pair(manager, snapshot_draw != nullptr, snapshot_draw,
                                       preload != nullptr && preload_layers != 0, preload);
    }
    if (status == 0 && clear != nullptr && clear_layers != 0) {
        status = cframe_draw_bind_resources(manager, clear);
    }
    if (status != 0) {
        return status;
    }
    if (snapshot_draw != nullptr) {
        commit_entries(manager, snapshot_draw);
        // A restore writes contents the attachment may not have, so they become dirty. The preload
        // below brings in only what the attachment already holds and marks nothing.
        set.dirty_mask |= snapshot_draw->write_mask & set.bound_mask;
    }
    if (preload != nullptr) {
        commit_entries(manager, preload);
    }
    if (clear != nullptr) {
        manager->frame->hierarchy_flags |= clear->hierarchy_byte;
        // The cleared components are out of frame_clear_mask while the clear's entries are added,
        // and come back through clear_write just afterwards.
        manager->frame_clear_mask &= ~clear->write_mask;
        manager->invalid_mask &= ~clear->write_mask;
        // write_mask also carries work bits beside the components. The three flags make a later
        // full clear flush this frame instead of discarding it.
        manager->has_side_work |= (clear->write_mask & CFRAME_WORK_SIDE) != 0 ? 1 : 0;
        manager->has_keep_work |= (clear->write_mask & CFRAME_WORK_KEEP) != 0 ? 1 : 0;
        manager->has_barrier_work |= (clear->write_mask & CFRAME_WORK_BARRIER) != 0 ? 1 : 0;
        commit_entries(manager, clear);
        manager->frame_clear_mask |= clear_write & CFRAME_ALL_COMPONENTS;
        set.dirty_mask |= clear_write & set.bound_mask;
        set.keep_mask |= clear_keep & set.bound_mask;
        manager->pending_clear_mask = 0;
    }
    return 0;
}

// Records a draw without geometry so that snapshots and a pending clear reach the tiles when no
// real draw brings them there. If neither exists and force is 0, it returns 0 and records nothing.
int cframe_record_empty_draw(cframe_manager* manager, int force, int keep_tiles)
{
    if (force == 0 && cframe_has_layer_snapshots(manager) == 0 && manager->pending_clear_mask == 0) {
        return 0;
    }
    // Stack storage for the record's single layer entry; it lasts until the commit at the end.
    cstate_draw_layer_entry entries[1];
    cstate_draw_record draw;
    cstate_draw_record_init(&draw, entries, 1);
    // The frame start loads what a draw reads. With keep_tiles the read set is empty and asks for
    // no load; otherwise it is every component that is not in unread_mask.
    draw.read_mask = keep_tiles != 0 ? 0 : CFRAME_ALL_COMPONENTS & ~manager->unread_mask;
    // Copies the coarse-Z state now in force into the record, so what this draw hands back is what
    // the manager already has. An unset function leaves the record as initialised.
    if (manager->cz_state.cz_func != CFRAME_CZ_FUNC_UNSET) {
        const cframe_cz_state& cz = manager->cz_state;
        const cframe_dz_request& aux = manager->dz;
        draw.cz_hand_back = {cz.cz_flag_a, cz.cz_flag_b, cz.cz_enable, aux.cz_aux_a, aux.cz_aux_b, cz.cz_flag_c,
                             cz.cz_func, {cz.cz_range[0], cz.cz_range[1], cz.cz_range[2], cz.cz_range[3]}};
    }
    if (manager->attachments.width == 0 && manager->attachments.height == 0) {
        return GLES_STATUS_FAILED;
    }
    const int status = cframe_record_draw_setup(manager, &draw);
    if (status != 0) {
        // Nothing is committed after a failed setup; the event in the main slot is retired and the
        // setup's error is returned.
        cframe_manager_retire_event(manager, kSlotMain);
        return status;
    }
    cframe_draw_commit_tail(manager, &draw, 1);
    return 0;
}

int cframe_clear_draw(cframe_manager* manager, const cframe_clear_record* state, uint64_t mask,
                      const cframe_clear_block* values, const cframe_rect* box)
{
    // The draw's own values: the frame's clear values stay those its tiles
    // start from and its pending clear writes.
    cframe_clear_block held = manager->clear_values;
    for (uint32_t i = 0; i < CFRAME_COLOUR_ATTACHMENTS; ++i) {
        for (uint32_t c = 0; c < 4; ++c) {
            // Bit 4 * i + c stands for channel c of colour i, so bit 9 is channel 1 of colour 2.
            // Channels outside the mask keep the frame's value in this copy.
            if ((mask & (1ull << (4 * i + c))) != 0) {
                held.colour[i][c] = values->colour[i][c];
            }
        }
    }
    if ((mask & CFRAME_DEPTH_BIT) != 0) {
        held.depth = values->depth;
    }
    if ((mask & CFRAME_STENCIL_BITS) != 0) {
        // The draw's stencil write mask keeps the other bits.
        held.stencil = values->stencil;
    }
    // A null state keeps the previous one, unlike in cframe_clear, which then resets it.
    if (state != nullptr) {
        manager->clear_state = *state;
    }
    // Remembers the box of the first clear in a fresh frame, provided that it covers every bound
    // component; a bound stencil missing from the mask rules it out. Later boxes do not replace
    // it.
    if (cframe_manager_frame_is_fresh(manager) != 0 && manager->first_clear_recorded == 0 &&
        (manager->attachments.bound_mask & ~mask) == 0) {
        manager->first_clear_rect = *box;
        manager->first_clear_recorded = 1;
    }
    cstate_draw_record* draw = cframe_pass_draw_record(manager, kRecordClearDraw);
    if (draw == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    draw->rect = *box;
    cframe_fill_draw_state(manager, draw);
    const int status = cframe_setup_clear_draw(&held, manager, draw, mask);
    if (status != 0) {
        return status;
    }
    // The cleared components also count as read, so that the frame start loads or clears them
    // first. Without this, the pixels of the attachment outside the box would have no defined
    // contents in the tiles.
    draw->read_mask = mask;
    return cframe_add_draw(manager, draw);
}
