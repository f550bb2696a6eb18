// Draw recording.  A draw that changes nothing about the frame's
// attachments takes the plain path: its resources are kept with the render
// list and its jobs filed into the pass list.  Anything else (pending
// loads or clears, new components written or read, a fresh frame) first
// builds the frame start.
#include "gles/cframe/cframe_draw.h"

#include <string.h>

#include <initializer_list>

#include "gles/base/gles_status.h"
#include "gles/cframe/deps/cdeps_tracker.h"
#include "gles/cframe/cframe_flush.h"
#include "gles/cframe/cframe_frame_clears.h"
#include "gles/cframe/cframe_manager.h"

namespace {

// Turns draw records into filed jobs and keeps the frame manager's masks in step. cframe_add_draw
// checks the rectangle and calls cframe_record_draw, which brings the targets up to date, widens
// the masks and lets cframe_record_draw_setup pick the plain path or the frame start. Only when
// that succeeds does cframe_draw_commit_tail file the layer entries through cframe_list_add_layer.
// The attachment masks are shared state: setup compares the draw against them, so they must be
// merged after recording, not before. Compute work skips these steps and enters through
// cframe_draw_bind_resources and cframe_commit_draw.
constexpr uint32_t kSlotMain = 1;
constexpr uint32_t kTilerUnitShift = 32;

bool depth_stencil_shared(const cframe_manager* manager)
{
    return cframe_attachments_layer_combined(&manager->attachments, 0) != 0;
}

bool empty_damage(const cframe_manager* manager)
{
    return manager->damage_count == 0 && manager->damage_bounds.x1 == 0 && manager->damage_bounds.y1 == 0;
}

// Copies the kind out of the node's first word with memcpy, so the untyped pointer needs no
// particular alignment. An entry without a job gives 0, which matches neither tiler kind, and so
// cframe_draw_bind_resources never reads through a null job.
uint32_t job_kind(const cstate_draw_layer_entry& entry)
{
    uint32_t kind = 0;
    if (entry.job != nullptr) {
        memcpy(&kind, entry.job, sizeof(kind));
    }
    return kind;
}

// Adds the draw's components to the set, limited to what is bound, so a component without an
// attachment never becomes dirty through a draw. Nothing is merged while there is neither a damage
// list nor any damage extent.
void merge_masks(cframe_manager* manager, const cstate_draw_record* draw)
{
    if (manager->damage_rects == nullptr && empty_damage(manager)) {
        return;
    }
    cframe_attachment_set& set = manager->attachments;
    set.dirty_mask |= draw->write_mask & set.bound_mask;
    set.read_mask |= draw->read_mask & set.bound_mask;
    set.keep_mask |= draw->keep_mask & set.bound_mask;
}

// Every view of every colour attachment, then depth and stencil.
int flush_target_writers(cframe_manager* manager)
{
    // Stops at the first tracker that fails; the targets before it have been flushed by then.
    // Views without a tracker are passed over.
    cframe_attachment_set& set = manager->attachments;
    for (cframe_attachment_entry* entry :
         {&set.colour[0], &set.colour[1], &set.colour[2], &set.colour[3], &set.colour[4], &set.colour[5],
          &set.colour[6], &set.colour[7], &set.depth, &set.stencil}) {
        for (uint32_t v = 0; v < entry->view_count; ++v) {
            cdeps_tracker* tracker = cframe_entry_view(entry, v)->tracker;
            if (tracker == nullptr) {
                continue;
            }
            const int status = cdeps_flush_writers(tracker, manager);
            if (status != 0) {
                return status;
            }
        }
    }
    return 0;
}

}  // namespace

void cstate_draw_record_init(cstate_draw_record* draw, cstate_draw_layer_entry* entries, uint32_t capacity)
{
    *draw = {};
    draw->first_layer = -1;
    // Zero is not the "none" value here: cframe_manager_merge_cz would take any other value as a
    // real compare function and overwrite the frame's.
    draw->cz_hand_back.func = CFRAME_CZ_FUNC_UNSET;
    draw->entries = entries;
    draw->entry_capacity = capacity;
    // The draw path registers its jobs in the record: a record made here
    // holds the fixed entries, with no job registered and no barrier job.
    draw->last_job = -2;
    draw->barrier_job = -1;
    draw->frame_value = CSTATE_FRAME_VALUE_NONE;
    // This points into the record itself, so a plain copy of the record would still use the jobs
    // of the one it was copied from.
    draw->jobs = draw->fixed_jobs;
    draw->job_capacity = CSTATE_DRAW_RECORD_FIXED_JOBS;
    if (entries != nullptr) {
        memset(entries, 0, sizeof(*entries) * capacity);
    }
}

size_t cframe_pass_draw_job_room(void)
{
    // The record already holds the fixed jobs, so only the remainder is counted, while layer
    // entries are counted for every job. CFRAME_PASS_DRAW_JOBS must not be below
    // CSTATE_DRAW_RECORD_FIXED_JOBS, or the unsigned subtraction would wrap.
    return (CFRAME_PASS_DRAW_JOBS - CSTATE_DRAW_RECORD_FIXED_JOBS) * sizeof(cstate_job_entry) +
           CFRAME_PASS_DRAW_JOBS * sizeof(cstate_draw_layer_entry);
}

// The dependencies are stored as bit patterns, so -1 becomes 0xFFFFFFFF and turns negative again
// when the link is cast back to int32_t. At this point the links are still job indices; they serve
// as entry positions only if job i goes into entry i, otherwise they need the shift done in
// cframe_draw_file_jobs.
void cframe_layer_entry_from_job(const cstate_job_entry* job, cstate_draw_layer_entry* entry)
{
    memset(entry, 0, sizeof(*entry));
    entry->pass_kind = job->record_kind;
    entry->count = job->count != 0 ? job->count : 1;
    entry->job = job->job;
    entry->link[0] = static_cast<uint32_t>(job->first_dependency);
    entry->link[1] = static_cast<uint32_t>(job->second_dependency);
    entry->flag = job->second_flag;
    entry->has_links = 1;
}

int cframe_draw_file_jobs(cstate_draw_record* draw, uint32_t first_job)
{
    if (first_job >= draw->job_count) {
        return 0;
    }
    const uint32_t count = draw->job_count - first_job;
    const uint32_t base = draw->layer_entry_count;
    // Comparing count with the space left, after base is known to fit, avoids an addition that
    // could wrap. The check comes before the first write, so a refused call leaves the record as
    // it was.
    if (draw->entries == nullptr || base > draw->entry_capacity || count > draw->entry_capacity - base) {
        return GLES_STATUS_GPU_MEMORY;
    }
    for (uint32_t i = 0; i < count; ++i) {
        cstate_draw_layer_entry* entry = &draw->entries[base + i];
        cframe_layer_entry_from_job(&draw->jobs[first_job + i], entry);
        // Jobs are filed in order, so a job's entry lies as far from it as
        // the first job's does; a wait on a job with no entry names none.
        for (uint32_t& link : entry->link) {
            const int64_t job = static_cast<int32_t>(link);
            // With first_job 2 and base 1, a wait on job 3 becomes entry 2, while a wait on job 0
            // gives -1 and is dropped. The sum is done in signed 64 bits so that it can go below
            // zero instead of wrapping.
            const int64_t at = job + static_cast<int64_t>(base) - static_cast<int64_t>(first_job);
            link = job >= 0 && at >= 0 ? static_cast<uint32_t>(at) : static_cast<uint32_t>(-1);
        }
    }
    draw->layer_entry_count = base + count;
    return 0;
}

// Needs every refresh bit set and every used bit clear; with no refresh bits at all the answer is
// no. For two layers, refresh 11 with used 00 is fresh, used 01 is not. cframe_draw_commit_tail
// fills the used bits, so the first draw that files entries ends the fresh state.
int cframe_manager_frame_is_fresh(cframe_manager* manager)
{
    bool all = manager->layer_refresh.bit_count != 0;
    for (uint32_t i = 0; i < manager->layer_refresh.bit_count; ++i) {
        all = all && cframe_layer_bits_test(&manager->layer_refresh, i) != 0;
    }
    for (uint32_t i = 0; i < manager->layer_used.bit_count; ++i) {
        all = all && cframe_layer_bits_test(&manager->layer_used, i) == 0;
    }
    return all ? 1 : 0;
}

void cframe_manager_merge_cz(cframe_manager* manager, const cstate_cz_hand_back& cz)
{
    // Zero means "no change" for the flags, so a draw can set or replace a value here but cannot
    // clear one.
    cframe_cz_state& state = manager->cz_state;
    state.cz_flag_a = cz.flag_a != 0 ? cz.flag_a : state.cz_flag_a;
    state.cz_flag_b = cz.flag_b != 0 ? cz.flag_b : state.cz_flag_b;
    state.cz_enable = cz.enable != 0 ? cz.enable : state.cz_enable;
    manager->dz.cz_aux_a = cz.aux_a != 0 ? cz.aux_a : manager->dz.cz_aux_a;
    manager->dz.cz_aux_b = cz.aux_b != 0 ? cz.aux_b : manager->dz.cz_aux_b;
    state.cz_flag_c = cz.flag_c != 0 ? cz.flag_c : state.cz_flag_c;
    if (cz.func != CFRAME_CZ_FUNC_UNSET) {
        state.cz_func = cz.func;
    }
    // Copied whether or not func is set. cframe_fill_draw_state is how a record starts out with
    // the frame's current range.
    memcpy(state.cz_range, cz.range, sizeof(state.cz_range));
}

void cframe_fill_draw_state(cframe_manager* manager, cstate_draw_record* draw)
{
    const cframe_cz_state& cz = manager->cz_state;
    // Leaves the record's own hand-back values alone while the frame has no compare function. The
    // aux values and flag_c are not filled in either case; left at zero, they change nothing when
    // merged back.
    if (cz.cz_func == CFRAME_CZ_FUNC_UNSET) {
        return;
    }
    draw->cz_hand_back.enable = cz.cz_enable;
    draw->cz_hand_back.func = cz.cz_func;
    draw->cz_hand_back.flag_a = cz.cz_flag_a;
    draw->cz_hand_back.flag_b = cz.cz_flag_b;
    for (uint32_t i = 0; i < 4; ++i) {
        draw->cz_hand_back.range[i] = cz.cz_range[i];
    }
}

int cframe_add_draw(cframe_manager* manager, cstate_draw_record* draw)
{
    cframe_frame* frame = manager->frame;
    // Counted before any check, so a draw that is refused further down still adds its work.
    frame->work_history[frame->work_index] += draw->work;
    // A pin needs an open render list, so one is opened first if necessary. If that fails the draw
    // carries on unpinned, and no error is raised here.
    if (draw->pins_list != 0 && (frame->current == nullptr || frame->current->pinned == 0)) {
        if (cframe_frame_try_open_render_list(frame) != 0) {
            frame->current->pinned = 1;
        }
    }
    const cframe_attachment_set& set = manager->attachments;
    int status = 0;
    // An edge equal to the set's size is accepted, and CFRAME_RECT_FULL means unbounded. For a set
    // 1920 wide, x1 of 1920 or 0xFFFF passes and 1921 fails.
    if ((draw->rect.x1 > set.width && draw->rect.x1 != CFRAME_RECT_FULL) ||
        (draw->rect.y1 > set.height && draw->rect.y1 != CFRAME_RECT_FULL)) {
        status = GLES_STATUS_FAILED;
    } else {
        status = cframe_record_draw(manager, draw, 1);
        if (status == 0 && draw->is_draw != 0) {
            manager->frame_draw_count += 1;
        }
    }
    // Must follow cframe_record_draw: setup finds new components by comparing the draw with these
    // masks, and merging earlier would hide them and skip the frame start. It also runs for a
    // failed draw, using the masks as cframe_record_draw may have widened them.
    merge_masks(manager, draw);
    // Repeated although cframe_record_draw does it too, because write_mask may have gained depth
    // or stencil since, and a draw refused for its rectangle never got there.
    cframe_clear_layer_discards(manager, draw->write_mask);
    if (status != 0) {
        return status;
    }
    cframe_manager_extend_dirty(manager, &draw->rect);
    return cframe_manager_check_memory(manager);
}

int cframe_record_draw(cframe_manager* manager, cstate_draw_record* draw, int check_targets)
{
    cframe_clear_layer_discards(manager, draw->write_mask);
    cframe_attachment_set& set = manager->attachments;
    // A set with no size fails the draw, but the status is carried along rather than returned at
    // once, so the mask widening below still happens for the caller's merge.
    int status = set.width == 0 && set.height == 0 ? GLES_STATUS_FAILED : 0;
    if (check_targets != 0) {
        const bool is_fresh = cframe_manager_frame_is_fresh(manager) != 0;
        // Runs for every draw of a fresh frame, and otherwise once until targets_checked is
        // cleared again. Writers are flushed before the attachments are refreshed, and a failed
        // flush skips the refresh.
        if (is_fresh || manager->targets_checked == 0) {
            manager->targets_checked = 1;
            if (status != 0) {
                manager->targets_recheck = 1;
            } else {
                status = flush_target_writers(manager);
                manager->targets_recheck = 1;
                if (status == 0) {
                    status = cframe_manager_refresh_attachments(manager, draw->write_mask, draw->read_mask);
                }
            }
        }
        if (!is_fresh) {
            // The recheck stays pending until a draw that reads depth arrives in a frame already
            // begun; that draw refreshes the attachments again and clears it.
            if (status == 0 && manager->targets_recheck != 0 && (draw->read_mask & CFRAME_DEPTH_BIT) != 0) {
                status = cframe_manager_refresh_attachments(manager, draw->write_mask, draw->read_mask);
                manager->targets_recheck = 0;
            }
            if ((draw->read_mask & ~set.read_mask) != 0) {
                manager->partial_write = 1;
            }
        }
    }
    // When depth and stencil share storage, writing one touches the other, so the missing half is
    // added to both masks. A stencil-only write thus leaves here as a write and read of stencil
    // and depth. This has to precede setup, which decides on a frame start from these masks.
    if (depth_stencil_shared(manager) && (draw->write_mask & CFRAME_STENCIL_BITS) != 0 &&
        (draw->write_mask & CFRAME_DEPTH_BIT) == 0) {
        draw->write_mask |= CFRAME_DEPTH_BIT;
        draw->read_mask |= CFRAME_DEPTH_BIT;
    } else if (set.depth.view_count != 0 && cobj_format_id(set.depth.view.format) == CFRAME_PACKED_DEPTH_STENCIL_ID &&
               (draw->write_mask & CFRAME_DEPTH_BIT) != 0 && (draw->write_mask & CFRAME_STENCIL_BITS) == 0) {
        draw->write_mask |= CFRAME_STENCIL_BITS;
        draw->read_mask |= CFRAME_STENCIL_BITS;
    }
    if (status != 0) {
        return status;
    }
    // Everything that can fail comes before the commit tail, so a draw that fails in setup does
    // not reach it and none of its entries are filed there.
    status = cframe_record_draw_setup(manager, draw);
    if (status != 0) {
        cframe_manager_retire_event(manager, kSlotMain);
        return status;
    }
    cframe_draw_commit_tail(manager, draw, 1);
    return 0;
}

void cframe_draw_commit_tail(cframe_manager* manager, cstate_draw_record* draw, int with_cz)
{
    manager->frame->hierarchy_flags |= draw->hierarchy_byte;
    // A component the draw writes no longer counts as cleared or invalid in the frame.
    manager->frame_clear_mask &= ~draw->write_mask;
    manager->invalid_mask &= ~draw->write_mask;
    if ((draw->write_mask & CFRAME_WORK_SIDE) != 0) {
        manager->has_side_work = 1;
    }
    if ((draw->write_mask & CFRAME_WORK_KEEP) != 0) {
        manager->has_keep_work = 1;
    }
    if ((draw->write_mask & CFRAME_WORK_BARRIER) != 0) {
        manager->has_barrier_work = 1;
    }
    if (draw->layer_entry_count != 0) {
        // The open render list now holds work in every layer of the frame,
        // which is no longer fresh.
        cframe_layer_bits_fill(&manager->layer_used, manager->layer_count, 1);
    }
    // The chosen entry is filed ahead of the rest, and the loop then skips it so that it is not
    // filed twice. Order matters because a link resolves only to an entry already filed: with
    // three entries and first_layer 2 the order is 2, 0, 1, so entry 0 can wait on entry 2 but not
    // the reverse.
    if (draw->first_layer >= 0) {
        cframe_list_add_layer(manager, draw, static_cast<uint32_t>(draw->first_layer));
    }
    for (uint32_t i = 0; i < draw->layer_entry_count; ++i) {
        if (static_cast<int32_t>(i) != draw->first_layer) {
            cframe_list_add_layer(manager, draw, i);
        }
    }
    if (with_cz != 0) {
        cframe_manager_merge_cz(manager, draw->cz_hand_back);
    }
    // Late wins: after one draw without early_flag, later early draws find layer_late set and
    // leave layer_early at 0.
    if (draw->early_flag == 0) {
        manager->layer_early = 0;
        manager->layer_late = 1;
    } else if (manager->layer_late == 0) {
        manager->layer_early = 1;
    }
    if (draw->uses_layer_buffers == 1) {
        manager->layer_buffers_used = 1;
    }
    manager->has_work = 1;
}

int cframe_commit_draw(cframe_manager* manager, cstate_draw_record* draw)
{
    // Passing 0 keeps the frame's coarse-Z state, including the range that a merge would
    // overwrite.
    cframe_draw_commit_tail(manager, draw, 0);
    return 0;
}

// Returns 0 even when filing fails; has_barrier_work is the only trace of that. An index outside
// the record's entries is ignored.
int cframe_list_add_layer(cframe_manager* manager, cstate_draw_record* draw, uint32_t layer)
{
    if (layer >= draw->layer_entry_count || layer >= draw->entry_capacity) {
        return 0;
    }
    cstate_draw_layer_entry& entry = draw->entries[layer];
    cframe_draw_job job = {entry.pass_kind,
                           entry.count != 0 ? entry.count : 1,
                           static_cast<uint8_t*>(entry.job),
                           {CFRAME_DEPENDENCY_NONE, CFRAME_DEPENDENCY_NONE},
                           {0, entry.flag}};
    // A dependency on an entry already filed into the same sub-list
    // becomes its position there; one in another chain cannot be named by
    // a job index and is dropped, as the chain builder would.
    const uint32_t sub = cframe_pass_sublist_of(entry.pass_kind, entry.flag);
    for (uint32_t d = 0; d < 2 && entry.has_links != 0; ++d) {
        const auto link = static_cast<int32_t>(entry.link[d]);
        if (link == CFRAME_DEPENDENCY_LATEST_COMPUTE) {
            job.dependency[d] = link;
        } else if (link >= 0 && static_cast<uint32_t>(link) < draw->layer_entry_count &&
                   static_cast<uint32_t>(link) < draw->entry_capacity) {
            const cstate_draw_layer_entry& other = draw->entries[link];
            // If entry 0 went to position 7 of this sub-list, a link to entry 0 becomes dependency
            // 7. An entry not yet filed leaves the dependency at none.
            if (other.filed != 0 && cframe_pass_sublist_of(other.pass_kind, other.flag) == sub) {
                job.dependency[d] = static_cast<int32_t>(other.filed_at);
            }
        }
    }
    // Cleared before the attempt, so that if the add fails no later entry can name a stale
    // position.
    entry.filed = 0;
    if (cframe_pass_list_add_job(&manager->pass_list, &job, &entry.filed_at) == 0) {
        entry.filed = 1;
    } else {
        // A lost entry would drop the draw's jobs without a word; the
        // frame state is reset by the failing flush that follows.
        manager->has_barrier_work = 1;
    }
    return 0;
}

int cframe_record_draw_setup(cframe_manager* manager, cstate_draw_record* draw)
{
    cframe_attachment_set& set = manager->attachments;
    const bool is_fresh = cframe_manager_frame_is_fresh(manager) != 0;
    if (manager->owner_framebuffer == nullptr && manager->damage_bounds.x1 <= set.width &&
        manager->damage_bounds.y1 <= set.height) {
        // Only the step from an empty preload mask to a non-empty one raises damage_preload;
        // adding to a mask already in use does not. Components cleared since the handoff are left
        // out, as their old contents are not needed.
        const bool was_empty = set.preload_mask == 0;
        set.preload_mask |= set.bound_mask & ~manager->clears_since_handoff;
        if (was_empty && set.preload_mask != 0) {
            manager->damage_preload = 1;
        }
    }
    const uint64_t touched = draw->write_mask | draw->read_mask;
    // Any one of these is enough. With dirty_mask 0x1 and write_mask 0x3, bit 0x2 is new and
    // forces the frame start. The fresh test looks at attachment components only, so work flags
    // alone do not trigger that term.
    const bool frame_start = cframe_has_layer_snapshots(manager) != 0 || set.preload_mask != 0 ||
                             manager->pending_clear_mask != 0 || (draw->write_mask & ~set.dirty_mask) != 0 ||
                             (draw->read_mask & ~set.read_mask) != 0 ||
                             (is_fresh && (touched & CFRAME_ALL_COMPONENTS) != 0);
    return frame_start ? cframe_record_first_draw(manager, draw) : cframe_draw_bind_resources(manager, draw);
}

// Has no undo: when a later step fails, objects already kept and tiler requirements already raised
// stay with the frame.
int cframe_draw_bind_resources(cframe_manager* manager, cstate_draw_record* draw)
{
    for (uint32_t i = 0; i < draw->resource_count; ++i) {
        const int status = cframe_manager_keep_object(manager, draw->resources[i]);
        if (status != 0) {
            return status;
        }
    }
    if (draw->heap_a + draw->heap_b != 0) {
        cmar_event* keep = cframe_slot_event(manager->frame, CFRAME_SLOT_KEEP);
        if (keep == nullptr) {
            return GLES_STATUS_NO_MEMORY;
        }
        int changed = 0;
        // Packs heap_a into the high word and heap_b into the low one: 2 and 5 give
        // 0x0000000200000005, which asks for 64 KiB and a count of 5.
        const uint64_t requirement = (static_cast<uint64_t>(draw->heap_a) << kTilerUnitShift) | draw->heap_b;
        const int status = cframe_tiler_binding_require(manager, requirement, 0, keep, &changed);
        if (status != 0) {
            return status;
        }
    }
    for (uint32_t i = 0; i < draw->layer_entry_count && i < draw->entry_capacity; ++i) {
        const uint32_t kind = job_kind(draw->entries[i]);
        if (kind == CFRAME_JOB_KIND_TILER_A || kind == CFRAME_JOB_KIND_TILER_B) {
            uint64_t requirement = 0;
            // For the two tiler kinds the requirement is the 64-bit value at byte 8 of the job
            // node, already in the packed form built above.
            memcpy(&requirement, static_cast<const uint8_t*>(draw->entries[i].job) + 8, sizeof(requirement));
            int changed = 0;
            cmar_event* keep = cframe_slot_event(manager->frame, CFRAME_SLOT_KEEP);
            if (keep == nullptr) {
                return GLES_STATUS_NO_MEMORY;
            }
            const int status = cframe_tiler_binding_require(manager, requirement, 0, keep, &changed);
            if (status != 0) {
                return status;
            }
        }
    }
    return 0;
}

int cframe_draw_bind_pair(cframe_manager* manager, int with_first, cstate_draw_record* first, int with_second,
                          cstate_draw_record* second)
{
    // A record whose switch is 0 is never touched, so its pointer may be null. If the first record
    // fails, the second is not bound.
    if (with_first != 0) {
        const int status = cframe_draw_bind_resources(manager, first);
        if (status != 0) {
            return status;
        }
    }
    return with_second != 0 ? cframe_draw_bind_resources(manager, second) : 0;
}

int cframe_tiler_binding_require(cframe_manager* manager, uint64_t requirement, uint32_t entries, cmar_event* event,
                                 int* changed)
{
    *changed = 0;
    return cframe_tiler_heap_record_ensure(&manager->tiler_record, requirement, entries, event, changed);
}

uint8_t cframe_manager_get_reset_pending(cframe_manager* manager)
{
    // The small accessors from here on accept a null manager: reads give 0 and writes do nothing.
    return manager != nullptr ? manager->reset_pending : 0;
}

void cframe_manager_set_reset_pending(cframe_manager* manager, uint8_t value)
{
    if (manager != nullptr) {
        manager->reset_pending = value;
    }
}

uint8_t cframe_manager_get_targets_checked(cframe_manager* manager)
{
    return manager != nullptr ? manager->targets_checked : 0;
}

void cframe_manager_set_damage_preload(cframe_manager* manager, uint8_t value)
{
    if (manager != nullptr) {
        manager->damage_preload = value;
    }
}
