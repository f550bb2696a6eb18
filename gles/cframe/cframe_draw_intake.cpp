// The draw path's intake.  A GL draw record carries its GPU work as job
// entries (record kind, job, dependencies, flags) and says what it touches
// only through its access mask; the frame files work by layer entries and
// component masks.  Joining the frame turns the one into the other and then
// goes through the same recording as every other draw of the frame.
#include "gles/cframe/cframe_draw_intake.h"

#include <stdlib.h>
#include <string.h>

#include "gles/base/cdbg.h"
#include "gles/base/gles_status.h"
#include "gles/cframe/deps/cdeps_tracker.h"

namespace {

// Job entries converted without allocating; more take heap memory.
constexpr uint32_t kLocalEntries = 16;
constexpr uint64_t kWorkBits = CFRAME_WORK_BARRIER | CFRAME_WORK_SIDE | CFRAME_WORK_KEEP;
constexpr uint64_t kColourComponents = 0xFFFFFFFFull;

int Refuse(const char* what)
{
    CDBG_ERROR(CDBG_MODULE_CFRAME, "%s", what);
    return GLES_STATUS_FAILED;
}

int CheckEntries(cframe_manager* manager, const cframe_draw_resource* entries, uint32_t count)
{
    if (manager == nullptr) {
        return Refuse("a draw's resources have no frame manager to join");
    }
    if (count != 0 && entries == nullptr) {
        return Refuse("a draw's resource list is missing");
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (entries[i].instance == nullptr || entries[i].slot >= CFRAME_EVENT_SLOTS) {
            return Refuse("a draw resource without an instance or with an unknown event slot");
        }
    }
    return 0;
}

void TakeMax(uint32_t* slot, uint32_t value)
{
    if (value > *slot) {
        *slot = value;
    }
}

// What the draw writes and keeps of the bound attachments.  The access
// mask names the components the draw's state lets it write; the second
// state word the ones its tests read (depth and stencil).  A draw covers
// only part of the area, so what it writes it also keeps.
void SetMasks(const cframe_manager* manager, cstate_draw_record* draw)
{
    const uint64_t bound = manager->attachments.bound_mask;
    uint64_t written = draw->access_mask & CFRAME_ALL_COMPONENTS;
    if (draw->no_color_output != 0) {
        written &= ~kColourComponents;
    }
    const uint64_t tested = draw->state_word & CFRAME_DEPTH_STENCIL_BITS;
    draw->write_mask = (written & bound) | (draw->access_mask & kWorkBits);
    draw->read_mask = (written | tested) & bound;
    draw->keep_mask = 0;
}

void ToLayerEntries(cstate_draw_record* draw, cstate_draw_layer_entry* entries)
{
    for (uint32_t i = 0; i < draw->job_count; ++i) {
        cframe_layer_entry_from_job(&draw->jobs[i], &entries[i]);
    }
    draw->entries = entries;
    draw->entry_capacity = draw->job_count;
    draw->layer_entry_count = draw->job_count;
    // The barrier job goes ahead of the draw's other jobs.
    draw->first_layer = draw->barrier_job >= 0 && static_cast<uint32_t>(draw->barrier_job) < draw->job_count
                            ? draw->barrier_job
                            : -1;
}

int Record(cframe_manager* manager, cstate_draw_record* draw)
{
    if (manager->is_compute == 0) {
        return cframe_add_draw(manager, draw);
    }
    // Compute work has no render area and no attachments: its jobs and
    // resources join the frame as they are.
    if (cframe_frame_ensure_render_list(manager) == 0) {
        return GLES_STATUS_NO_MEMORY;
    }
    const int status = cframe_draw_bind_resources(manager, draw);
    if (status != 0) {
        return status;
    }
    manager->frame->work_history[manager->frame->work_index] += draw->work;
    return cframe_commit_draw(manager, draw);
}

}  // namespace

int cframe_manager_add_writes(cframe_manager* manager, const cframe_draw_resource* entries, uint32_t count)
{
    const int status = CheckEntries(manager, entries, count);
    return status != 0 ? status : cframe_manager_use_draw_writes(manager, entries, count);
}

int cframe_manager_add_reads(cframe_manager* manager, const cframe_draw_resource* entries, uint32_t count)
{
    const int status = CheckEntries(manager, entries, count);
    return status != 0 ? status : cframe_manager_use_draw_reads(manager, entries, count);
}

int cframe_manager_add_waits(cframe_manager* manager, cframe_refcounted* const* objects, uint32_t count)
{
    if (manager == nullptr) {
        return Refuse("a draw's kept objects have no frame manager to join");
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (objects[i] == nullptr) {
            continue;
        }
        const int status = cframe_manager_keep_object(manager, objects[i]);
        if (status != 0) {
            return status;
        }
    }
    return 0;
}

int cframe_manager_add_job(cframe_manager* manager, cstate_draw_record* draw)
{
    if (manager == nullptr || draw == nullptr) {
        return Refuse("a draw record has no frame manager to join");
    }
    if (draw->job_count > draw->job_capacity || (draw->job_count != 0 && draw->jobs == nullptr)) {
        return Refuse("a draw record's job list is inconsistent");
    }
    cstate_draw_layer_entry local[kLocalEntries];
    cstate_draw_layer_entry* entries = local;
    if (draw->job_count > kLocalEntries) {
        entries = static_cast<cstate_draw_layer_entry*>(calloc(draw->job_count, sizeof(*entries)));
        if (entries == nullptr) {
            return GLES_STATUS_NO_MEMORY;
        }
    }
    // A draw whose thread storage cannot be had is refused before it joins.
    const uint32_t wanted = draw->max_size_2 > manager->thread_storage_size ? draw->max_size_2
                                                                             : manager->thread_storage_size;
    int status = cframe_manager_grow_thread_storage_to(manager, wanted);
    if (status == 0) {
        ToLayerEntries(draw, entries);
        SetMasks(manager, draw);
        draw->is_draw = 1;
        status = Record(manager, draw);
    }
    if (status == 0) {
        TakeMax(&manager->thread_storage_size, draw->max_size_2);
        TakeMax(&manager->workgroup_storage_size, draw->max_size_3);
        // The jobs' descriptors get the storage before any chain runs them.
        for (uint32_t i = 0; i < draw->job_count && status == 0; ++i) {
            status = cframe_job_bind_thread_storage(&draw->jobs[i], manager);
        }
    }
    // The pass list holds copies; the entries die with this call.
    draw->entries = nullptr;
    draw->entry_capacity = 0;
    draw->layer_entry_count = 0;
    draw->first_layer = -1;
    if (entries != local) {
        free(entries);
    }
    return status;
}

void cframe_manager_and_depth_trivial(cframe_manager* manager, uint8_t value)
{
    if (manager != nullptr) {
        manager->depth_trivial = static_cast<uint8_t>(manager->depth_trivial & value);
    }
}

void cframe_manager_and_stencil_trivial(cframe_manager* manager, uint8_t value)
{
    if (manager != nullptr) {
        manager->stencil_trivial = static_cast<uint8_t>(manager->stencil_trivial & value);
    }
}

uint8_t cframe_manager_depth_trivial(cframe_manager* manager)
{
    return manager != nullptr ? manager->depth_trivial : 0;
}

uint8_t cframe_manager_stencil_trivial(cframe_manager* manager)
{
    return manager != nullptr ? manager->stencil_trivial : 0;
}

void cframe_manager_reset_draw_facts(cframe_manager* manager)
{
    manager->depth_trivial = 1;
    manager->stencil_trivial = 1;
    manager->thread_storage_size = 0;
    manager->workgroup_storage_size = 0;
}

void cframe_manager_note_draw_flag(cframe_manager* manager, uint8_t flag)
{
    if (manager != nullptr) {
        manager->draw_flag = static_cast<uint8_t>(manager->draw_flag | flag);
    }
}

uint8_t cframe_manager_draw_flag(cframe_manager* manager)
{
    return manager != nullptr ? manager->draw_flag : 0;
}

uint8_t cframe_manager_flush_after_draw(cframe_manager* manager)
{
    return manager != nullptr ? manager->flush_after_draw : 0;
}

void cframe_manager_set_flush_after_draw(cframe_manager* manager, uint8_t value)
{
    if (manager != nullptr) {
        manager->flush_after_draw = value;
    }
}

void cframe_manager_reset_attachment(cframe_manager* manager, uint32_t kind)
{
    if (manager == nullptr) {
        return;
    }
    cframe_attachment_set& set = manager->attachments;
    cframe_attachment_entry* targets[CFRAME_COLOUR_ATTACHMENTS + 2] = {};
    uint32_t count = 0;
    if (kind == CFRAME_ATTACHMENT_COLOUR) {
        for (cframe_attachment_entry& colour : set.colour) {
            targets[count++] = &colour;
        }
    }
    if (kind == CFRAME_ATTACHMENT_STENCIL || kind == CFRAME_ATTACHMENT_DEPTH_STENCIL) {
        targets[count++] = &set.stencil;
    }
    if (kind == CFRAME_ATTACHMENT_DEPTH || kind == CFRAME_ATTACHMENT_DEPTH_STENCIL) {
        targets[count++] = &set.depth;
    }
    for (uint32_t i = 0; i < count; ++i) {
        for (uint32_t v = 0; v < targets[i]->view_count; ++v) {
            cdeps_tracker* tracker = cframe_entry_view(targets[i], v)->tracker;
            if (tracker == nullptr) {
                continue;
            }
            tracker->memo_serial = 0;
            tracker->memo_instance = nullptr;
            memset(tracker->memo_slots, 0, sizeof(tracker->memo_slots));
        }
    }
    if (count != 0) {
        manager->targets_checked = 0;
        manager->targets_recheck = 1;
    }
}
