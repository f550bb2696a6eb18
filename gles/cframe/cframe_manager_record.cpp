// What a frame manager records of the resources its frame uses (object
// references, tracker accesses, external resources), its dirty region and
// the binding of its render targets.
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <utility>

#include "gles/base/cdbg.h"
#include "gles/base/gles_status.h"
#include "gles/cframe/cframe_flush.h"
#include "gles/cframe/cframe_draw.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cframe/deps/cdeps_tracker.h"
#include "gles/cframe/jobs/cframe_descriptors.h"
#include "gles/cframe/jobs/cframe_layer_passes.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cobj/cobj_format.h"
#include "gles/cobj/cobj_surface.h"
#include "umd/utils/secure/securec.h"

namespace {

// Size of the first rectangle array a dirty region gets; region_append doubles it from there, so
// it grows 10, 20, 40.
constexpr uint32_t kRegionCapacity = 10;
// Handles gather_externals can take on the stack; a surface instance that reports more costs a
// heap buffer and a second query.
constexpr uint32_t kStackHandles = 4;
// Tracker states.
constexpr int32_t kUnknown = 0;
// Reached from unknown when the first access is a read with nothing recorded. A write that finds
// this state with still nothing recorded counts as the first one and moves it on to defined.
constexpr int32_t kUndefined = 1;
constexpr int32_t kDefined = 2;

// Access kind per event slot.
int32_t access_kind(uint32_t slot)
{
    // The index is not checked, so slot must be below CFRAME_EVENT_SLOTS. record_tracker passes
    // the slot that keep_slot chose, while cframe_manager_record_access passes the render slot for
    // reads too.
    static const int32_t kinds[CFRAME_EVENT_SLOTS] = {9, 10, 11, 10, 12};
    return kinds[slot];
}

// Moves a read in the render slot to the keep slot and leaves writes and other slots alone:
// (render, 0) gives the keep slot, (render, 1) gives the render slot. The result picks both the
// reference list and the event of an access.
uint32_t keep_slot(uint32_t slot, uint32_t write)
{
    return slot == CFRAME_SLOT_RENDER && write == 0 ? CFRAME_SLOT_KEEP : slot;
}

// The render slot has list 0 to itself and the other slots share list 1, so handles and flags
// added for any of those end up together.
cframe_external_list* list_of(cframe_manager* manager, uint32_t slot)
{
    return &manager->resource_lists[slot == CFRAME_SLOT_RENDER ? 0 : 1];
}

// True while the tracker holds no access that a new one would have to be ordered after. The
// settling code pairs it with the tracker's state to recognise a first use.
bool nothing_recorded(const cdeps_tracker* tracker)
{
    return tracker->reader_count == 0 && tracker->writer_count == 0;
}

// An instance without the callback counts as 0. Callers OR the word into the slot's list, so once
// one instance sets a bit it stays for the others in that list.
uint32_t flag_word(cobj_surface_instance* instance)
{
    return instance->ops != nullptr && instance->ops->uses_flagged_heap != nullptr
               ? static_cast<uint32_t>(instance->ops->uses_flagged_heap(instance))
               : 0;
}

// Asks with a null buffer of capacity 0, so nothing is written and just the returned count
// matters.
bool has_externals(cobj_surface_instance* instance)
{
    return instance->ops != nullptr && instance->ops->list_memory != nullptr &&
           instance->ops->list_memory(instance, nullptr, 0) != 0;
}

// The instance's external resources added with written flag write; 2 when
// a buffer for more than four cannot be had.
int gather_externals(cframe_manager* manager, cobj_surface_instance* instance, uint32_t slot, uint32_t write)
{
    if (instance->ops == nullptr || instance->ops->list_memory == nullptr) {
        return 0;
    }
    // The returned count may be larger than the four entries offered. In that case the stack array
    // is ignored and the query is repeated into a heap buffer of the full size.
    uint64_t local[kStackHandles];
    uint64_t count = instance->ops->list_memory(instance, local, kStackHandles);
    if (count <= kStackHandles) {
        return cframe_manager_add_external_handles(manager, slot, local, count, write);
    }
    auto* all = static_cast<uint64_t*>(calloc(count, sizeof(uint64_t)));
    if (all == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    // The second answer may differ from the first, so the smaller count is used: 6 then 9 adds 6,
    // which is all the buffer holds, and 6 then 5 adds 5 and leaves out the zeroed tail.
    const uint64_t again = instance->ops->list_memory(instance, all, count);
    const int status = cframe_manager_add_external_handles(manager, slot, all, again < count ? again : count, write);
    free(all);
    return status;
}

// Puts the instance on the frame's render list under the given slot. The cast relies on a surface
// instance being usable as a cframe_refcounted. A result other than 0 is a failure, which the
// callers report as out of memory.
int keep_instance(cframe_manager* manager, cobj_surface_instance* instance, uint32_t slot)
{
    return cframe_render_list_add_resource(manager->frame, reinterpret_cast<cframe_refcounted*>(instance), slot);
}

// Records the access in the tracker: the keep slot's event and kind, the
// dependency record of the slot.
int record_tracker(cframe_manager* manager, cdeps_tracker* tracker, uint32_t slot, uint32_t write)
{
    // Event and event list can belong to different slots: a read in the render slot uses the keep
    // slot's event but the render slot's list. Swapping either one would tie the access to the
    // wrong slot.
    const uint32_t keep = keep_slot(slot, write);
    cmar_event* event = cframe_slot_event(manager->frame, keep);
    if (event == nullptr) {
        return GLES_STATUS_FAILED;
    }
    cmar_event_list* list = cframe_render_list_event_list(manager->frame, slot);
    if (list == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    // The depth use is noted for reads and writes alike, and before the access itself is entered
    // in the tracker.
    if (slot == 1) {
        cdeps_tracker_note_depth_use(tracker, manager, event, static_cast<uint8_t>(write));
    }
    return write != 0 ? cdeps_write_with_flush(tracker, list, event, manager, access_kind(keep))
                      : cdeps_read_with_flush(tracker, list, event, manager, access_kind(keep));
}

// The size a view counts with: in sample storage mode 2 its samples are
// laid out side by side, so its size is divided by the format's factors.
void counted_size(const cframe_attachment_set* set, const cframe_attachment_view& view, uint32_t* width,
                  uint32_t* height)
{
    *width = view.width;
    *height = view.height;
    // With target_mode 1, a 1920x1080 view counts as 960x1080 in a wide sample format and as
    // 1920x540 in another. Outside storage mode 2 the view's own size stands.
    if (set->target_flag == 2) {
        *width /= cframe_sample_width_factor(view.format, set->target_mode);
        *height /= cframe_sample_height_factor(view.format, set->target_mode);
    }
}

// Rebuilds every derived field of the set from its entries, starting at zero. It has to run after
// a change to the bound views, the sample modes or the default size, because no field is adjusted
// step by step.
void recompute(cframe_attachment_set* set)
{
    set->bound_mask = 0;
    set->colour_count = 0;
    set->width = 0;
    set->height = 0;
    for (uint32_t i = 0; i < CFRAME_COLOUR_ATTACHMENTS; ++i) {
        if (set->colour[i].view_count != 0) {
            set->bound_mask |= set->colour[i].bits;
            // This is the highest bound index plus one, not the number of bound targets. With
            // colour 2 alone bound it is 3, so loops up to it must skip entries whose view_count
            // is 0.
            set->colour_count = i + 1;
        }
    }
    // The render area is what every bound target holds: the smallest width
    // and height among them, a zero meaning not yet known.
    auto take = [set](const cframe_attachment_entry& entry) {
        // Only the view of layer 0 is measured, and width and height are reduced independently:
        // targets of 800x600 and 640x720 give an area of 640x600, a size neither of them has.
        uint32_t w = 0;
        uint32_t h = 0;
        counted_size(set, entry.view, &w, &h);
        if (w != 0 && (set->width == 0 || w < set->width)) {
            set->width = w;
        }
        if (h != 0 && (set->height == 0 || h < set->height)) {
            set->height = h;
        }
    };
    for (uint32_t i = 0; i < set->colour_count; ++i) {
        if (set->colour[i].view_count != 0) {
            take(set->colour[i]);
        }
    }
    // Depth and stencil add to the bound mask and narrow the area like the colour targets, but
    // leave colour_count alone.
    for (const cframe_attachment_entry* entry : {&set->depth, &set->stencil}) {
        if (entry->view_count != 0) {
            set->bound_mask |= entry->bits;
            take(*entry);
        }
    }
    set->colour0_format = set->colour[0].view_count != 0 ? set->colour[0].view.format : 0;
    // The framebuffer's default size counts only when nothing is bound, and only as a pair; with
    // one of the two at 0 the area stays 0x0.
    if (set->bound_mask == 0 && set->default_width != 0 && set->default_height != 0) {
        set->width = set->default_width;
        set->height = set->default_height;
    }
}

}  // namespace

// Gives code outside the unnamed namespace the same full rebuild that binding a target and setting
// the layout use.
void cframe_attachment_set_update_area(cframe_attachment_set* set)
{
    recompute(set);
}

// The fewest layers any bound attachment has, 0 when none is bound.
static uint32_t fewest_bound_layers(const cframe_attachment_set& set)
{
    // Here 0 means that no bound entry has been seen yet, so unbound entries have to be skipped or
    // they would win as the smallest. Six colour layers and four depth layers give 4.
    uint32_t count = 0;
    for (const cframe_attachment_entry* entry :
         {&set.colour[0], &set.colour[1], &set.colour[2], &set.colour[3], &set.colour[4], &set.colour[5],
          &set.colour[6], &set.colour[7], &set.depth, &set.stencil}) {
        if (entry->view_count != 0 && (count == 0 || entry->view_count < count)) {
            count = entry->view_count;
        }
    }
    return count;
}

// Stores the framebuffer's defaults and sets the sample mode back to 0, where both sample factors
// are 1. The defaults are written before the recompute because it reads them. Bound attachments
// outrank the layers argument: with 2 layers bound and layers at 6, the frame gets 2.
int cframe_manager_set_layout(cframe_manager* manager, uint32_t width, uint32_t height, uint32_t layers)
{
    cframe_attachment_set& set = manager->attachments;
    set.default_width = width;
    set.default_height = height;
    set.default_layers = layers;
    set.target_mode = 0;
    recompute(&set);
    const uint32_t count = fewest_bound_layers(set);
    return cframe_manager_set_layer_count(manager, count != 0 ? count : layers);
}

// How many samples lie side by side in one pixel's width. Multiplied by the height factor it gives
// 1, 2 or 4 for modes 0, 1 and 2: wide formats spread as 2x1 and 4x1, the others as 1x2 and 2x2. A
// mode above 2 gives 1, so a division by it changes nothing.
uint32_t cframe_sample_width_factor(cobj_format format, uint32_t sample_mode)
{
    static const uint32_t kWide[3] = {1, 2, 4};
    static const uint32_t kOther[3] = {1, 1, 2};
    if (sample_mode > 2) {
        return 1;
    }
    return cframe_format_wide_sample(format) ? kWide[sample_mode] : kOther[sample_mode];
}

// The vertical partner of the width factor. Wide formats put their samples in the width alone, so
// their height factor is 1 in every mode; the two tables must be changed together to keep the
// product right.
uint32_t cframe_sample_height_factor(cobj_format format, uint32_t sample_mode)
{
    static const uint32_t kOther[3] = {1, 2, 2};
    if (sample_mode > 2 || cframe_format_wide_sample(format)) {
        return 1;
    }
    return kOther[sample_mode];
}

int cframe_format_wide_sample(cobj_format format)
{
    const uint32_t id = cobj_format_id(format);
    // The id indexes the format table below, so the range test has to come first. Padded formats
    // are ruled out before their class is looked at.
    if ((format & COBJ_FORMAT_PADDED_BIT) != 0 || id >= COBJ_FORMAT_ROWS) {
        return 0;
    }
    // The table's class column decides: the integer, floating-point and BC6H classes listed here
    // are wide, and a class not listed is not.
    switch (cobj_format_table[id].column[COBJ_COL_CLASS]) {
    case COBJ_CLASS_UINT:
    case COBJ_CLASS_SINT:
    case COBJ_CLASS_SMALL_FLOAT:
    case COBJ_CLASS_FLOAT32:
    case COBJ_CLASS_FLOAT64:
    case COBJ_CLASS_BC6H:
        return 1;
    default:
        return 0;
    }
}

// Holds the object in the keep slot of the frame's render list. Whatever the list's failure code
// is, the caller sees out of memory.
int cframe_manager_keep_object(cframe_manager* manager, cframe_refcounted* object)
{
    return cframe_render_list_add_resource(manager->frame, object, CFRAME_SLOT_KEEP) != 0 ? GLES_STATUS_NO_MEMORY : 0;
}

// Does the same for an array of objects in one call to the render list, with the same mapping of
// failures.
int cframe_manager_keep_objects(cframe_manager* manager, cframe_refcounted* const* objects, uint32_t count)
{
    return cframe_render_list_add_resources(manager->frame, objects, count, CFRAME_SLOT_KEEP) != 0 ? GLES_STATUS_NO_MEMORY
                                                                                                  : 0;
}

// Merges handles into the slot's list so that each handle has one item, with its written flag set
// if any access wrote it. Room is made beforehand for the case that none is in the list yet, so
// the loop below can append without further checks.
int cframe_manager_add_external_handles(cframe_manager* manager, uint32_t slot, const uint64_t* handles, uint64_t count,
                                        uint32_t written)
{
    cframe_external_list* list = list_of(manager, slot);
    if (list->count + count > list->capacity) {
        uint64_t capacity = list->capacity * 2;
        // The new capacity is twice the need when that exceeds plain doubling: 3 items in a list
        // of 4 with 4 more to come compare 8 with 14 and take 14. It also gets an empty list
        // started, where doubling 0 would give 0.
        if (2 * (list->count + count) > capacity) {
            capacity = 2 * (list->count + count);
        }
        auto* items = static_cast<cframe_external_item*>(calloc(capacity, sizeof(cframe_external_item)));
        if (items == nullptr) {
            return GLES_STATUS_NO_MEMORY;
        }
        // The copy goes into the new array while the old one is still in place, so a failed
        // allocation or copy leaves the list as it was.
        if (list->count != 0 && memcpy_s(items, capacity * sizeof(*items), list->items,
                                         list->count * sizeof(*items)) != 0) {
            CDBG_ERROR(CDBG_MODULE_SECUREC, "memcpy_sp failed");
            free(items);
            return GLES_STATUS_COPY_FAILED;
        }
        free(list->items);
        list->items = items;
        list->capacity = capacity;
    }
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t at = 0;
        // The search runs over items appended earlier in this same loop too, so a handle given
        // twice in one call still ends up as one item.
        while (at < list->count && list->items[at].handle != handles[i]) {
            ++at;
        }
        if (at == list->count) {
            list->items[list->count++] = {handles[i], written != 0 ? 1u : 0u};
        } else if (written != 0) {
            // A write upgrades an item that was only read. A later read leaves the flag set,
            // because the frame has written the resource all the same.
            list->items[at].written = 1;
        }
    }
    return 0;
}

// Records an instance's external resources without holding a reference to it or touching a
// tracker; cframe_manager_use_surface does all three. The flag word is merged even when gathering
// the handles fails.
int cframe_manager_add_external(cframe_manager* manager, cobj_surface_instance* instance, uint32_t slot,
                                uint32_t write)
{
    const int status = gather_externals(manager, instance, slot, write);
    list_of(manager, slot)->flags |= flag_word(instance);
    return status;
}

// Packs the slot's list into one record in queue memory and stores it at index 0 of the slot's
// signal set. An empty list returns before the signal set is asked for. The list is only read
// here, so its items and flags are unchanged afterwards.
int cframe_manager_submit_externals(cframe_manager* manager, uint32_t slot)
{
    const cframe_external_list* list = list_of(manager, slot);
    if (list->count == 0) {
        return 0;
    }
    cmar_signal_set* set = cframe_render_list_signal_set(manager->frame, slot);
    if (set == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    auto* record = static_cast<uint8_t*>(cmar_queue_alloc(manager->frame->queue, (list->count + 2) * 8));
    if (record == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    // The first 8 bytes hold two 32-bit values: whether any instance raised a flag, reduced to 0
    // or 1, and the number of handles. One 64-bit word per handle follows, so three handles sit at
    // offsets 8, 16 and 24.
    const uint32_t header[2] = {list->flags != 0 ? 1u : 0u, static_cast<uint32_t>(list->count)};
    memcpy(record, header, sizeof(header));
    for (uint64_t i = 0; i < list->count; ++i) {
        // The written flag travels in bit 0 of the handle, so this needs handles whose lowest bit
        // is clear: 0x1000 goes out as 0x1000 when read and as 0x1001 when written.
        const uint64_t word = list->items[i].handle | (list->items[i].written != 0 ? 1u : 0u);
        memcpy(record + 8 + 8 * i, &word, sizeof(word));
    }
    return cmar_signal_set_store(set, 0, record);
}

// Records an attachment access with the event the caller supplies. Unlike record_tracker, it uses
// the render slot's access kind for reads as well and does not send them to the keep slot.
int cframe_manager_record_access(cframe_manager* manager, cdeps_tracker* tracker, cmar_event* event, uint32_t write)
{
    cmar_event_list* list = cframe_render_list_event_list(manager->frame, CFRAME_SLOT_RENDER);
    if (list == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    return write != 0 ? cdeps_write_with_flush(tracker, list, event, manager, access_kind(CFRAME_SLOT_RENDER))
                      : cdeps_read_with_flush(tracker, list, event, manager, access_kind(CFRAME_SLOT_RENDER));
}

namespace {

// The view's instance kept in the render slot; 3 for a view without one.
// A buffer of the window system is no surface instance: the window keeps
// it until the frames that write it have completed (a present waits for
// its frame), so the slot has nothing to hold.
int use_view_instance(cframe_manager* manager, cframe_attachment_view* view, uint32_t write)
{
    // This test comes before the one for window buffers, so a window buffer without an instance is
    // an error too.
    if (view->instance == nullptr) {
        CDBG_ERROR(CDBG_MODULE_CFRAME, "an attachment view of %ux%u has no instance to record as %s", view->width,
                   view->height, write != 0 ? "written" : "read");
        return GLES_STATUS_FAILED;
    }
    if (view->surface_instance == 0) {
        return 0;
    }
    // The tracker is passed as null because record_view has already recorded the access there.
    // That leaves the reference and the external resources for this call, and avoids a second
    // tracker entry.
    return cframe_manager_use_surface(manager, CFRAME_SLOT_RENDER, write,
                                      static_cast<cobj_surface_instance*>(view->instance), nullptr, 0);
}

int record_view(cframe_manager* manager, cframe_attachment_view* view, cmar_event* event, uint32_t write,
                uint32_t with_instance)
{
    // A view without a tracker skips the ordering part and can still have its instance held for
    // the frame.
    if (view->tracker != nullptr) {
        // A written target has defined contents whatever its state was, so the state is set
        // without looking at the old one and before the access is recorded.
        if (write != 0) {
            cdeps_tracker_set_state(view->tracker, kDefined);
        }
        const int status = cframe_manager_record_access(manager, view->tracker, event, write);
        if (status != 0) {
            return status;
        }
    }
    return with_instance != 0 ? use_view_instance(manager, view, write) : 0;
}

}  // namespace

// Records the view's write once per binding: bind_view raises the pending flags and this lowers
// them. They go down only after success, so a failed call leaves the write still to be recorded.
// The read flag goes too, since a recorded write leaves no separate load to record.
int cframe_view_record_write(cframe_attachment_view* view, cmar_event* event, cframe_manager* manager,
                             uint32_t with_instance)
{
    if (view->pending_write == 0) {
        return 0;
    }
    const int status = record_view(manager, view, event, 1, with_instance);
    if (status != 0) {
        return status;
    }
    view->pending_read = 0;
    view->pending_write = 0;
    return 0;
}

// Records in the trackers what the frame loads from and stores to its bound targets, for as many
// layers as the frame has. The pending flags make repeated calls harmless: a view's write is
// recorded once, and its read once, unless a write came first. It stops at the first failure, with
// the views before it already recorded.
int cframe_manager_record_attachments(cframe_manager* manager, uint32_t mark, uint64_t load_bits, uint64_t write_bits,
                                      uint32_t with_instances)
{
    cmar_event* event = cframe_slot_event(manager->frame, CFRAME_SLOT_RENDER);
    if (event == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    cframe_attachment_set& set = manager->attachments;
    cframe_attachment_entry* entries[CFRAME_COLOUR_ATTACHMENTS + 2];
    uint32_t count = 0;
    // Gaps among the colour targets are collected as well; their view_count of 0 makes the layer
    // loop below do nothing for them.
    for (uint32_t i = 0; i < set.colour_count && i < CFRAME_COLOUR_ATTACHMENTS; ++i) {
        entries[count++] = &set.colour[i];
    }
    entries[count++] = &set.depth;
    entries[count++] = &set.stencil;
    for (uint32_t e = 0; e < count; ++e) {
        cframe_attachment_entry* entry = entries[e];
        // Layers beyond the frame's own count are left out: an attachment with 6 layers in a frame
        // of 2 has two views recorded.
        const uint32_t views = entry->view_count < manager->layer_count ? entry->view_count : manager->layer_count;
        for (uint32_t v = 0; v < views; ++v) {
            cframe_attachment_view* view = cframe_entry_view(entry, v);
            // A depth and stencil pair on one surface is recorded once,
            // through the depth view: the stencil view holds no instance
            // of its own while the pair is combined.
            const bool combined = cframe_attachments_layer_combined(&set, v) != 0;
            // For a combined pair the depth view answers for both aspects, so a frame that writes
            // stencil alone still records a write on the depth view.
            const uint64_t bits = entry == &set.depth && combined ? CFRAME_DEPTH_STENCIL_BITS : entry->bits;
            const uint64_t written = write_bits & bits;
            const uint64_t loaded = load_bits & bits;
            // The stencil view of a combined pair records nothing, yet its pending flags are
            // lowered below like any other view's, so both entries stay in step.
            const uint32_t record = entry == &set.stencil && combined ? 0u : 1u;
            // A write outranks a load and lowers both flags. A load lowers the read flag alone, so
            // a target that is first loaded and written later still gets its write recorded.
            if (written != 0 && view->pending_write != 0) {
                const int status = record != 0 ? record_view(manager, view, event, 1, with_instances) : 0;
                if (status != 0) {
                    return status;
                }
                view->pending_read = 0;
                view->pending_write = 0;
            } else if (written == 0 && loaded != 0 && view->pending_read != 0) {
                const int status = record != 0 ? record_view(manager, view, event, 0, with_instances) : 0;
                if (status != 0) {
                    return status;
                }
                view->pending_read = 0;
            }
            // Layer 0 decides for the entire entry. The field is set afresh on each call, so a
            // call with mark at 0 clears it.
            if (v == 0) {
                entry->written_this_frame = written != 0 && mark != 0 ? 1 : 0;
            }
        }
    }
    return 0;
}

// Tells whether the tracker belongs to a bound target. Accesses to those in the render slot are
// recorded by cframe_manager_record_attachments, so the resource paths skip them. All bound layers
// are searched, also ones the frame does not render. The callers here rule out a null tracker
// first, since a view without one would match it.
int cframe_manager_owns_tracker(cframe_manager* manager, const cdeps_tracker* tracker)
{
    const cframe_attachment_set& set = manager->attachments;
    for (const cframe_attachment_entry* entry :
         {&set.colour[0], &set.colour[1], &set.colour[2], &set.colour[3], &set.colour[4], &set.colour[5],
          &set.colour[6], &set.colour[7], &set.depth, &set.stencil}) {
        for (uint32_t v = 0; v < entry->view_count; ++v) {
            if (cframe_entry_view(entry, v)->tracker == tracker) {
                return 1;
            }
        }
    }
    return 0;
}

// Records one use of a surface in a fixed order: a reference for the frame, then the external
// resources, then the tracker access. With settle set, a first use may only change the tracker's
// state and record no access, because there is nothing to order it after.
int cframe_manager_use_surface(cframe_manager* manager, uint32_t slot, uint32_t write, cobj_surface_instance* instance,
                               cdeps_tracker* tracker, uint32_t settle)
{
    bool settled = false;
    uint32_t keep = keep_slot(slot, write);
    bool to_externals = false;
    if (tracker != nullptr && settle != 0) {
        // The first write. An unknown tracker qualifies at once, an undefined one only while
        // nothing is recorded in it. to_externals keeps this case from the early return meant for
        // repeated reads.
        if (write != 0 && (tracker->state == kUnknown || (tracker->state == kUndefined && nothing_recorded(tracker)))) {
            cdeps_tracker_set_state(tracker, kDefined);
            keep = slot;
            settled = true;
            // The first read leaves the contents undefined, not defined, so a write that follows
            // with nothing recorded is still treated as the first one.
            to_externals = true;
        } else if (write == 0 && nothing_recorded(tracker) &&
                   (tracker->state == kUnknown || tracker->state == kUndefined)) {
            cdeps_tracker_set_state(tracker, kUndefined);
            settled = true;
        }
    }
    // The reference is taken before any early return. A repeated read skips the rest, but the
    // frame must still hold the instance it was given.
    if (keep_instance(manager, instance, keep) != 0) {
        return GLES_STATUS_NO_MEMORY;
    }
    // A read whose event is already the tracker's last one adds nothing new, so neither its
    // external resources nor its access are recorded again.
    if (!to_externals && write == 0 && tracker != nullptr &&
        cframe_slot_event(manager->frame, keep) == tracker->last_event) {
        return 0;
    }
    const int status = gather_externals(manager, instance, slot, write);
    list_of(manager, slot)->flags |= flag_word(instance);
    if (status != 0) {
        return status;
    }
    // The tracker is left alone when the first use was settled above, when there is none, or when
    // it belongs to a bound target in the render slot.
    if (settled || tracker == nullptr ||
        (slot == CFRAME_SLOT_RENDER && cframe_manager_owns_tracker(manager, tracker) != 0)) {
        return 0;
    }
    return record_tracker(manager, tracker, slot, write);
}

// Does for a draw's read resources what cframe_manager_use_surface does with settling on, with a
// memo in each tracker that lets repeated draws skip work. It returns at the first failure, with
// the earlier entries already recorded.
int cframe_manager_use_draw_reads(cframe_manager* manager, const cframe_draw_resource* entries, uint32_t count)
{
    int status = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const cframe_draw_resource& entry = entries[i];
        cdeps_tracker* tracker = entry.tracker;
        // Instances with external resources bypass the memo, so a repeated draw still takes their
        // reference and reaches the checks further down.
        const bool external = has_externals(entry.instance);
        if (tracker != nullptr && !external) {
            // The memo names the render list the read goes into: the first
            // draw after a flush opens it, and is never taken for a read
            // already recorded in the list before.
            const uint64_t serial =
                cframe_frame_try_open_render_list(manager->frame) != 0 ? manager->frame->current->serial : 0;
            // The memo holds for one render list and one instance. If list 7 has already read an
            // instance through slot 2, the next draw in list 7 skips it; after a flush the serial
            // differs, the slots are cleared and the read is recorded anew. A serial of 0 means no
            // list could be opened, and nothing is skipped.
            if (serial == 0 || tracker->memo_serial != serial || tracker->memo_instance != entry.instance) {
                tracker->memo_serial = serial;
                tracker->memo_instance = entry.instance;
                memset(tracker->memo_slots, 0, sizeof(tracker->memo_slots));
            } else if (tracker->memo_slots[entry.slot] != 0) {
                continue;
            }
            tracker->memo_slots[entry.slot] = 1;
        }
        // The write argument is 0, so an entry in the render slot is held and compared through the
        // keep slot.
        const uint32_t keep = keep_slot(entry.slot, 0);
        if (keep_instance(manager, entry.instance, keep) != 0) {
            return GLES_STATUS_NO_MEMORY;
        }
        bool settled = false;
        if (tracker != nullptr) {
            // The slot's event is already the last one in the tracker, so this access is covered.
            // The check follows keep_instance because the reference is needed even then.
            if (cframe_slot_event(manager->frame, keep) == tracker->last_event) {
                continue;
            }
            // A first read with nothing recorded has nothing to be ordered after. An unknown
            // tracker becomes undefined, an undefined one stays so, and both skip the tracker
            // record below.
            if (nothing_recorded(tracker) && tracker->state == kUnknown) {
                cdeps_tracker_set_state(tracker, kUndefined);
                settled = true;
            } else if (nothing_recorded(tracker) && tracker->state == kUndefined) {
                settled = true;
            }
        }
        // Without external resources both the gathering and the flag word are left out, which
        // differs from cframe_manager_use_surface, where the flag word is merged for each instance
        // that gets that far.
        if (external) {
            status = gather_externals(manager, entry.instance, entry.slot, 0);
            list_of(manager, entry.slot)->flags |= flag_word(entry.instance);
            if (status != 0) {
                return status;
            }
        }
        if (settled || tracker == nullptr ||
            (entry.slot == CFRAME_SLOT_RENDER && cframe_manager_owns_tracker(manager, tracker) != 0)) {
            continue;
        }
        status = record_tracker(manager, tracker, entry.slot, 0);
        if (status != 0) {
            return status;
        }
    }
    return status;
}

// Records the resources a draw writes. There is no memo and no settling here: the first write
// marks the contents as defined and is recorded in the tracker as well, and repeated writes go
// through the same steps each time.
int cframe_manager_use_draw_writes(cframe_manager* manager, const cframe_draw_resource* entries, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        const cframe_draw_resource& entry = entries[i];
        cdeps_tracker* tracker = entry.tracker;
        if (tracker != nullptr) {
            if (tracker->state == kUnknown || (tracker->state == kUndefined && nothing_recorded(tracker))) {
                cdeps_tracker_set_state(tracker, kDefined);
            }
            // Undoes what would let a read after this write be skipped. Clearing the memo's slot 1
            // sends the next read of that slot through cframe_manager_use_draw_reads again, and
            // the slot's event is forgotten where it is the tracker's last one.
            if (entry.slot == 1) {
                tracker->memo_slots[1] = 0;
                cmar_event* event = cframe_slot_event(manager->frame, 1);
                if (event != nullptr && tracker->last_event == event) {
                    cdeps_tracker_forget_event(tracker, event);
                }
            }
        }
        if (keep_instance(manager, entry.instance, entry.slot) != 0) {
            return GLES_STATUS_NO_MEMORY;
        }
        if (has_externals(entry.instance)) {
            const int status = gather_externals(manager, entry.instance, entry.slot, 1);
            list_of(manager, entry.slot)->flags |= flag_word(entry.instance);
            if (status != 0) {
                return status;
            }
        }
        // A bound target in the render slot has its write recorded with the attachments; the
        // reference and external resources above are taken for it all the same.
        if (tracker == nullptr ||
            (entry.slot == CFRAME_SLOT_RENDER && cframe_manager_owns_tracker(manager, tracker) != 0)) {
            continue;
        }
        const int status = record_tracker(manager, tracker, entry.slot, 1);
        if (status != 0) {
            return status;
        }
    }
    return 0;
}

namespace {

// Adds a rectangle without merging or checking for duplicates. There is no result to tell callers
// of a failure: when no larger array can be had the list is emptied, and the next call starts
// again with 10 entries; when the copy fails the old list stays and this rectangle is left out.
void region_append(cframe_dirty_region* region, const cframe_rect& rect)
{
    if (region->count == region->capacity) {
        const uint32_t capacity = region->capacity == 0 ? kRegionCapacity : region->capacity * 2;
        auto* rects = static_cast<cframe_rect*>(calloc(capacity, sizeof(cframe_rect)));
        if (rects == nullptr) {
            free(region->rects);
            region->rects = nullptr;
            region->count = 0;
            region->capacity = 0;
            return;
        }
        if (region->count != 0 &&
            memcpy_s(rects, capacity * sizeof(*rects), region->rects, region->count * sizeof(*rects)) != 0) {
            CDBG_ERROR(CDBG_MODULE_SECUREC, "memcpy_sp failed");
            free(rects);
            return;
        }
        free(region->rects);
        region->rects = rects;
        region->capacity = capacity;
    }
    region->rects[region->count++] = rect;
}

// Marks the region as covering the entire target. The companion words belong to the partial state
// and are reset with it.
void clear_partial(cframe_dirty_region* region)
{
    region->partial = 0;
    region->companion[0] = 0;
    region->companion[1] = 0;
}

uint32_t min_u(uint32_t a, uint32_t b)
{
    return a < b ? a : b;
}

uint32_t max_u(uint32_t a, uint32_t b)
{
    return a > b ? a : b;
}

}  // namespace

// Grows the frame's dirty box to include the rectangle and appends the rectangle to the region's
// list. Corners are inclusive, so a target 640 wide ends at 639, and a rectangle from 600 to 700
// enters the box as 600 to 639.
void cframe_manager_extend_dirty(cframe_manager* manager, const cframe_rect* rect)
{
    cframe_attachment_set& set = manager->attachments;
    const uint32_t right = set.width - 1;
    const uint32_t bottom = set.height - 1;
    const cframe_rect clamped = {min_u(rect->x0, right), min_u(rect->y0, bottom), min_u(rect->x1, right),
                                 min_u(rect->y1, bottom)};
    // A box whose x0 is CFRAME_RECT_NONE is empty. It has to be replaced and not merged, because
    // the marker is no coordinate and must not take part in the minimum and maximum.
    if (set.dirty_rect.x0 == CFRAME_RECT_NONE) {
        set.dirty_rect = clamped;
    } else {
        set.dirty_rect.x0 = min_u(set.dirty_rect.x0, rect->x0);
        set.dirty_rect.y0 = min_u(set.dirty_rect.y0, rect->y0);
        set.dirty_rect.x1 = max_u(set.dirty_rect.x1, clamped.x1);
        set.dirty_rect.y1 = max_u(set.dirty_rect.y1, clamped.y1);
    }
    // One rectangle that covers the entire target ends the partial state even if smaller ones came
    // before it. A raised surface_flag keeps the region partial whatever its size.
    if (rect->x0 == 0 && rect->y0 == 0 && rect->x1 >= right && rect->y1 >= bottom && manager->surface_flag == 0) {
        clear_partial(&set.region);
    } else {
        set.region.partial = 1;
    }
    // The list takes the rectangle as the caller gave it; only the box is clamped to the target.
    region_append(&set.region, *rect);
}

// Marks the entire target as dirty. An existing box is widened and never shrunk, so a right edge
// beyond the present target is kept.
void cframe_manager_dirty_all(cframe_manager* manager)
{
    cframe_attachment_set& set = manager->attachments;
    // A width of 0 wraps around in the subtraction, and the minimum brings it back to
    // CFRAME_RECT_FULL. The same holds for the height.
    const uint32_t w = min_u(set.width - 1, CFRAME_RECT_FULL);
    const uint32_t h = min_u(set.height - 1, CFRAME_RECT_FULL);
    if (set.dirty_rect.x0 == CFRAME_RECT_NONE) {
        set.dirty_rect = {0, 0, w, h};
    } else {
        set.dirty_rect = {0, 0, max_u(set.dirty_rect.x1, w), max_u(set.dirty_rect.y1, h)};
    }
    // A target larger than CFRAME_RECT_FULL can express is not covered by the full rectangle
    // appended below, so its region counts as partial.
    if (set.width - 1 > CFRAME_RECT_FULL || set.height - 1 > CFRAME_RECT_FULL || manager->surface_flag != 0) {
        set.region.partial = 1;
    } else {
        clear_partial(&set.region);
    }
    region_append(&set.region, {0, 0, CFRAME_RECT_FULL, CFRAME_RECT_FULL});
}

// Empties the dirty box. With x0 back at CFRAME_RECT_NONE, the next extension starts a new box
// instead of growing the old one.
void cframe_manager_clear_dirty(cframe_manager* manager)
{
    cframe_attachment_set& set = manager->attachments;
    set.dirty_rect = {CFRAME_RECT_NONE, CFRAME_RECT_NONE, CFRAME_RECT_NONE, CFRAME_RECT_NONE};
    set.region.partial = 0;
    set.region.companion[0] = 0;
}

// Replaces the mask outright: either all components of all attachments are loaded at the frame's
// start or none are, whatever was chosen one by one before.
void cframe_manager_set_preload_all(cframe_manager* manager, uint32_t flag)
{
    manager->attachments.preload_mask = flag != 0 ? CFRAME_ALL_COMPONENTS : 0;
}

// Takes out of the preload mask what a pending clear overwrites or what is invalid, then lets go
// of preload sources that are no longer needed. It reads the pending clears, so it must run while
// they are still in pending_clear_mask.
void cframe_manager_drop_cleared_preloads(cframe_manager* manager)
{
    const uint64_t pending = manager->pending_clear_mask;
    uint64_t invalid = manager->invalid_mask;
    for (uint32_t i = 0; i < CFRAME_COLOUR_ATTACHMENTS; ++i) {
        const uint64_t bits = pending & CFRAME_COLOUR_BITS(i);
        // A clear of only some components of a colour target cancels that target's invalid mark in
        // the local copy. The cleared components still leave the preload mask, while the others
        // stay in it if they were there. The manager's own invalid_mask is not changed.
        if (bits != 0 && bits != CFRAME_COLOUR_BITS(i)) {
            invalid &= ~CFRAME_COLOUR_BITS(i);
        }
    }
    manager->attachments.preload_mask &= ~(pending | invalid);
    // A source captured for a colour target that is now wholly cleared or
    // invalid would be drawn over the cleared tiles at the frame's start.
    uint64_t gone = 0;
    for (uint32_t i = 0; i < CFRAME_COLOUR_ATTACHMENTS; ++i) {
        // Clears and invalid marks count together, but a target is included only when all its
        // components are covered. With one component missing its captured source is still needed.
        if (((pending | invalid) & CFRAME_COLOUR_BITS(i)) == CFRAME_COLOUR_BITS(i)) {
            gone |= CFRAME_COLOUR_BITS(i);
        }
    }
    // With nothing gone the loop ends before it looks at any pass. A layer without a pass gives
    // null and is skipped.
    for (uint32_t layer = 0; gone != 0 && layer < cframe_layer_passes_count(&manager->layer_passes); ++layer) {
        cframe_layer_pass* pass = cframe_layer_passes_get_raw(&manager->layer_passes, layer);
        if (pass != nullptr) {
            cframe_frame_shader_release(&pass->state, gone);
        }
    }
    // With nothing left to load, the sources the passes captured are
    // stale; the next build lets go of them where no edge tile needs them.
    if (manager->attachments.preload_mask == 0 &&
        cframe_pass_list_has_preload_sources(&manager->layer_passes) != 0) {
        manager->release_preload = 1;
    }
}

// Gives up the view's three separate references: the instance through its own callback, the
// acquired instance and the surface. The tracker is dropped without a release, as bind_view takes
// no reference on it. The view is zeroed last, so releasing it twice does nothing the second time.
void cframe_view_release(cframe_attachment_view* view)
{
    if (view->instance != nullptr && view->release != nullptr) {
        view->release(view->instance);
    }
    if (view->acquired != nullptr) {
        cobj_surface_instance_release(view->acquired);
    }
    if (view->surface != nullptr) {
        cobj_surface_release(view->surface);
    }
    *view = cframe_attachment_view{};
}

namespace {

// Writes the pair by which views notice changed contents: the version and the access count. A null
// instance yields 0 and 0, the same as a freshly zeroed view holds.
void version_of(cobj_surface_instance* instance, int32_t* out)
{
    cobj_version_pair pair{};
    if (instance != nullptr) {
        cobj_surface_instance_get_version(instance, &pair);
    }
    out[0] = pair.version;
    out[1] = static_cast<int32_t>(pair.access_count);
}

bool same_version(const int32_t* a, const int32_t* b)
{
    return a[0] == b[0] && a[1] == b[1];
}

// The view's current instance replaced by the surface's.
void take_current(cframe_attachment_view* view)
{
    // The current instance is fetched before the old one is let go, so if both are the same it
    // keeps a reference throughout. The view then owns what it fetched and gives it back through
    // the release callback set below.
    cobj_surface_instance* current = cobj_surface_get_instance(view->surface);
    if (view->instance != nullptr && view->release != nullptr) {
        view->release(view->instance);
    }
    view->instance = current;
    view->retain = [](void* instance) { cobj_surface_instance_retain(static_cast<cobj_surface_instance*>(instance)); };
    view->release = [](void* instance) {
        cobj_surface_instance_release(static_cast<cobj_surface_instance*>(instance));
    };
    // From here on the instance is one use_view_instance can hold for the frame, even if the view
    // was first bound to something else.
    view->surface_instance = 1;
}

// A view follows its surface when it has nothing acquired yet or is
// written, and is compared with it when its contents are kept.
bool refresh_wanted(const cframe_attachment_entry& entry, const cframe_attachment_view& view, uint64_t write_bits,
                    uint64_t preserve_bits)
{
    return view.acquired == nullptr || ((write_bits | preserve_bits) & entry.bits) != 0;
}

}  // namespace

// Brings a view in line with its surface. A view that is written or has nothing acquired yet takes
// the surface's current instance; any other is just compared with the version it last saw. A
// difference means the contents changed since, so the bits join the preload mask and changed_out,
// if given, is set to 1.
int cframe_manager_refresh_view(uint64_t bits, cframe_manager* manager, cframe_attachment_view* view,
                                uint64_t write_bits, uint32_t mark_written, uint8_t* changed_out)
{
    if (changed_out != nullptr) {
        *changed_out = 0;
    }
    if (view->surface == nullptr) {
        return 0;  // a bare instance has nothing to follow
    }
    cframe_attachment_set& set = manager->attachments;
    const bool written = (write_bits & bits) != 0;
    if (view->acquired == nullptr || written) {
        take_current(view);
        int32_t version[2];
        version_of(static_cast<cobj_surface_instance*>(view->instance), version);
        // The comparison comes before the acquisition, which may switch to another instance and
        // overwrite view->version; afterwards a change could no longer be seen.
        if (!same_version(version, view->version)) {
            set.preload_mask |= bits;
            if (changed_out != nullptr) {
                *changed_out = 1;
            }
        }
        cobj_surface_instance* previous = view->acquired;
        cobj_surface_instance* acquired = nullptr;
        uint8_t replaced = 0;
        if (written) {
            // acquired goes in as the previous instance and may come back as another. The extra
            // reference belongs to that variable, so the view's own stays untouched if the call
            // fails. On success the view's old reference is released below, and an unchanged
            // instance ends with the same count it had.
            if (previous != nullptr) {
                cobj_surface_instance_retain(previous);
            }
            acquired = previous;
            const int status = cdeps_surface_acquire_attachment(view->tracker, view->surface, &acquired, &replaced,
                                                                manager);
            if (status != 0) {
                if (acquired != nullptr) {
                    cobj_surface_instance_release(acquired);
                }
                return status;
            }
        } else {
            // Reached only when nothing was acquired before, so previous is null here and the
            // current instance is taken as it is.
            acquired = cobj_surface_get_instance(view->surface);
        }
        // The version is noted only for a newly acquired instance; for the same one the view keeps
        // the version it had.
        if (acquired != previous) {
            version_of(acquired, view->version);
        }
        if (previous != nullptr) {
            cobj_surface_instance_release(previous);
        }
        view->acquired = acquired;
        // A replaced instance counts as work, so a later rebinding flushes the frame, and its bits
        // are stored at the end as far as they are bound. Callers that pass mark_written as 0 get
        // the new instance without either effect.
        if (replaced != 0 && mark_written != 0) {
            manager->has_work = 1;
            if (acquired != nullptr) {
                set.dirty_mask |= bits & set.bound_mask;
            }
        }
        if (view->use_count != 0 && acquired != nullptr) {
            __atomic_add_fetch(&acquired->access_count, 1, __ATOMIC_ACQ_REL);
        }
        return 0;
    }
    // Neither written nor new: the view keeps its instance, and a changed version only requests a
    // load.
    if (view->instance != nullptr) {
        int32_t version[2];
        version_of(static_cast<cobj_surface_instance*>(view->instance), version);
        if (!same_version(version, view->version)) {
            set.preload_mask |= bits;
            if (changed_out != nullptr) {
                *changed_out = 1;
            }
        }
    }
    return 0;
}

// Refreshes the views the frame writes or preserves, and those with nothing acquired yet. Colour
// targets come first, from the last to the first, then depth and stencil layer by layer. It
// returns at the first failure, with the views before it already refreshed.
int cframe_manager_refresh_attachments(cframe_manager* manager, uint64_t write_bits, uint64_t preserve_bits)
{
    cframe_attachment_set& set = manager->attachments;
    for (uint32_t i = CFRAME_COLOUR_ATTACHMENTS; i-- > 0;) {
        cframe_attachment_entry& entry = set.colour[i];
        for (uint32_t v = 0; v < entry.view_count; ++v) {
            cframe_attachment_view* view = cframe_entry_view(&entry, v);
            if (!refresh_wanted(entry, *view, write_bits, preserve_bits)) {
                continue;
            }
            const int status = cframe_manager_refresh_view(entry.bits, manager, view, write_bits, 1, nullptr);
            if (status != 0) {
                return status;
            }
        }
    }
    cframe_attachment_entry& depth = set.depth;
    cframe_attachment_entry& stencil = set.stencil;
    // The two entries may differ in layers, so the loop runs to the larger count. The shorter one
    // gives a null view past its end, which the separate path below skips and which can never
    // count as combined.
    const uint32_t layers = depth.view_count > stencil.view_count ? depth.view_count : stencil.view_count;
    for (uint32_t v = 0; v < layers; ++v) {
        cframe_attachment_view* depth_view = cframe_entry_view(&depth, v);
        cframe_attachment_view* stencil_view = cframe_entry_view(&stencil, v);
        if (cframe_attachments_layer_combined(&set, v) != 0) {
            // The refresh tests the depth entry's bits alone, so a stencil write is widened by the
            // depth bit. Otherwise a frame writing only stencil would leave the shared view on its
            // old instance.
            const uint64_t bits =
                (write_bits & CFRAME_STENCIL_BITS) != 0 ? write_bits | CFRAME_DEPTH_BIT : write_bits;
            if (!refresh_wanted(depth, *depth_view, bits, preserve_bits)) {
                continue;
            }
            const int status = cframe_manager_refresh_view(depth.bits, manager, depth_view, bits, 0, nullptr);
            if (status != 0) {
                return status;
            }
            // The combined view alone carries the layer.
            if (stencil_view->instance != nullptr && stencil_view->release != nullptr) {
                stencil_view->release(stencil_view->instance);
            }
            if (stencil_view->acquired != nullptr) {
                cobj_surface_instance_release(stencil_view->acquired);
            }
            // The pointers are cleared so that cframe_view_release does not release them again.
            // The surface stays set, because the layer is recognised as combined by both views
            // naming the same one.
            stencil_view->instance = nullptr;
            stencil_view->acquired = nullptr;
            continue;
        }
        // Depth and stencil on different surfaces or slices are refreshed independently, each
        // under its own entry's bits.
        for (auto [entry, view] : {std::pair{&depth, depth_view}, std::pair{&stencil, stencil_view}}) {
            if (view == nullptr || !refresh_wanted(*entry, *view, write_bits, preserve_bits)) {
                continue;
            }
            const int status = cframe_manager_refresh_view(entry->bits, manager, view, write_bits, 1, nullptr);
            if (status != 0) {
                return status;
            }
        }
    }
    return 0;
}

namespace {

// Fills a view from a target and takes the view's own references on the instance and the surface.
// Old contents are overwritten without being released, so the view must be empty beforehand.
// acquired stays null, which makes the next refresh fetch the surface's instance.
void bind_view(cframe_attachment_view* view, const cframe_render_target& target)
{
    if (target.instance != nullptr && target.retain != nullptr) {
        target.retain(target.instance);
    }
    view->instance = target.instance;
    view->retain = target.retain;
    view->release = target.release;
    view->tracker = target.tracker;
    view->width = target.width;
    view->height = target.height;
    view->format = target.format;
    view->view_index = target.slice;
    // Both accesses start as pending, so the first load and the first write through the new
    // binding are recorded.
    view->pending_read = 1;
    view->pending_write = 1;
    view->surface_instance = target.surface_instance;
    view->surface = target.surface;
    view->memory = target.memory;
    if (view->surface != nullptr) {
        cobj_surface_retain(view->surface);
    }
}

// The stencil entry of a depth-stencil binding holds views of its own over
// the same instances, so either entry can be released alone.
void mirror_view(cframe_attachment_view* into, const cframe_attachment_view& from)
{
    *into = from;
    // The copy takes no reference on an acquired instance, so keeping the pointer would release it
    // twice. The instance and the surface do get a second reference below.
    into->acquired = nullptr;
    if (into->instance != nullptr && into->retain != nullptr) {
        into->retain(into->instance);
    }
    if (into->surface != nullptr) {
        cobj_surface_retain(into->surface);
    }
}

bool same_targets(const cframe_attachment_entry& entry, const cframe_render_target* targets, uint32_t count)
{
    // This also settles unbinding: an entry without views equals a count of 0, and the loop then
    // never touches targets, which may be null in that case.
    if (entry.view_count != count) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const cframe_attachment_view* view = cframe_entry_view(&entry, i);
        // A new tracker for the same instance is a new binding: accesses
        // are recorded against the tracker the target has now.
        if (view->instance != targets[i].instance || view->tracker != targets[i].tracker ||
            view->view_index != targets[i].slice) {
            return false;
        }
    }
    return true;
}

// A slice the target's surface instance does not have would be rendered
// past its memory.  Instances that are not ours say nothing of their
// slices.
bool layer_available(const cframe_render_target& target)
{
    if (target.surface_instance == 0 || target.instance == nullptr) {
        return true;
    }
    const cobj_surface_body* body =
        cobj_surface_instance_body(static_cast<cobj_surface_instance*>(target.instance));
    // A body that gives 0 layers counts as having one, so slice 0 passes and slice 1 does not.
    // With 6 layers, slices 0 to 5 pass.
    return body == nullptr || target.slice < (body->layers != 0 ? body->layers : 1u);
}

// Layers 1.. of an entry, zeroed; none for one view.
bool make_layer_views(cframe_attachment_entry* entry, uint32_t count)
{
    // The entry passed in is a copy, so resetting the pointer loses nothing: the original still
    // owns the old array. On failure the pointer is null and the result false.
    entry->layer_views = nullptr;
    if (count <= 1) {
        return true;
    }
    entry->layer_views =
        static_cast<cframe_attachment_view*>(cframe_manager_alloc_views(count - 1, sizeof(cframe_attachment_view)));
    return entry->layer_views != nullptr;
}

// A frame has as many layers as the fewest any bound attachment has, else
// the framebuffer's default.
int apply_layer_count(cframe_manager* manager)
{
    // This reads the bound views, so it must run after the new ones are in place. With nothing
    // bound and no default, the frame gets 1 layer, and an unchanged count is not set again.
    const cframe_attachment_set& set = manager->attachments;
    uint32_t count = fewest_bound_layers(set);
    if (count == 0) {
        count = set.default_layers != 0 ? set.default_layers : 1;
    }
    return count == manager->layer_count ? 0 : cframe_manager_set_layer_count(manager, count);
}

// A rebinding the pending frame survives: an attachment the frame uses, a
// damage box or area that no longer matches, or work limited to some
// tiles, first has its write instances acquired, the box reset and the
// pending clears recorded; the attachment's bound components are stored
// when the frame ends.
int keep_frame_across_rebind(cframe_manager* manager, uint64_t bits)
{
    cframe_attachment_set& set = manager->attachments;
    const cframe_rect& box = manager->damage_bounds;
    // The box has inclusive corners, so 1 is added before comparing: a 640x480 area matches a box
    // that ends at 639 and 479.
    if ((set.used_mask & bits) != 0 || set.width != box.x1 + 1u || set.height != box.y1 + 1u ||
        set.region_mask.enabled != 0) {
        // This runs while the old attachment is still bound, with its bits as the written ones, so
        // the instances acquired are those of the target being replaced.
        int status = cframe_manager_refresh_attachments(manager, bits, 0);
        if (status != 0) {
            return status;
        }
        cframe_reset_damage_box(manager);
        status = cframe_record_empty_draw(manager, 0, 0);
        if (status != 0) {
            return status;
        }
    }
    set.dirty_mask |= bits & set.bound_mask;
    return 0;
}

// The masks a binding leaves: the used mask follows CFRAME_BIND_UNUSED, an
// unbound attachment stores nothing, and the attachment state mask holds
// the attachments bound unused without keeping the frame.
void update_binding_masks(cframe_manager* manager, uint64_t bits, uint32_t count, uint32_t flags)
{
    cframe_attachment_set& set = manager->attachments;
    if ((flags & CFRAME_BIND_UNUSED) != 0) {
        set.used_mask &= ~bits;
    } else {
        set.used_mask |= bits;
    }
    // keep_frame_across_rebind may just have marked these bits for storing. With the attachment
    // gone there is nothing to store them to, so the marks are taken back.
    if (count == 0) {
        set.dirty_mask &= ~bits;
    }
    if ((flags & CFRAME_BIND_UNUSED) != 0 && (flags & CFRAME_BIND_KEEP_FRAME) == 0) {
        manager->attachment_state_mask |= bits;
    } else {
        manager->attachment_state_mask &= ~bits;
    }
}


}  // namespace

// Finds a layer's view, or null past the entry's view_count. Layer 0 lives inside the entry and
// the others in layer_views, so layer 3 is layer_views[2]. The pointer is good until the entry's
// views are released or the entry is rebound.
cframe_attachment_view* cframe_entry_view(cframe_attachment_entry* entry, uint32_t layer)
{
    if (layer >= entry->view_count) {
        return nullptr;
    }
    return layer == 0 ? &entry->view : &entry->layer_views[layer - 1];
}

// Shares the lookup with the overload above; the cast is sound because that one only reads the
// entry.
const cframe_attachment_view* cframe_entry_view(const cframe_attachment_entry* entry, uint32_t layer)
{
    return cframe_entry_view(const_cast<cframe_attachment_entry*>(entry), layer);
}

// True when depth and stencil of the layer name the same surface and the same slice. A null
// surface never pairs, so two views on one bare instance are treated as separate.
int cframe_attachments_layer_combined(const cframe_attachment_set* set, uint32_t layer)
{
    const cframe_attachment_view* depth = cframe_entry_view(&set->depth, layer);
    const cframe_attachment_view* stencil = cframe_entry_view(&set->stencil, layer);
    return depth != nullptr && stencil != nullptr && depth->surface != nullptr && depth->surface == stencil->surface &&
                   depth->view_index == stencil->view_index
               ? 1
               : 0;
}

// view_count tells how many layer views hold references, so it is set to 0 only after they are
// released. The further layers go before their array is freed. The entry's bits and options stay.
void cframe_entry_release_views(cframe_attachment_entry* entry)
{
    for (uint32_t i = 1; i < entry->view_count && entry->layer_views != nullptr; ++i) {
        cframe_view_release(&entry->layer_views[i - 1]);
    }
    free(entry->layer_views);
    entry->layer_views = nullptr;
    cframe_view_release(&entry->view);
    entry->view_count = 0;
}

// Binds or, with a count of 0, unbinds a target. The arguments are checked, the pending frame is
// flushed or kept, all memory is obtained, and only then are new views bound and old ones
// released. A failure up to the allocations leaves the old views bound.
int cframe_set_render_target(cframe_manager* manager, uint32_t kind, uint32_t index,
                             const cframe_render_target* targets, uint32_t count, uint32_t flags, int no_acquire)
{
    uint64_t bits = 0;
    cframe_attachment_entry* entry = cframe_attachments_entry(&manager->attachments, &bits, kind, index);
    if (entry == nullptr || count > CFRAME_MAX_LAYERS || (count != 0 && targets == nullptr)) {
        return GLES_STATUS_FAILED;
    }
    // Binding the same targets again costs no flush and leaves the masks and flags as they are.
    if (same_targets(*entry, targets, count)) {
        manager->pending_change = 0;
        return 0;
    }
    // All slices are checked before the frame or the entry is touched, so a bad one in the middle
    // of the array changes nothing.
    for (uint32_t i = 0; i < count; ++i) {
        if (!layer_available(targets[i])) {
            return GLES_STATUS_FAILED;
        }
    }
    // Keeping the frame also needs an old binding and a caller that allows acquiring. Otherwise
    // work already recorded is flushed, even with the keep flag set.
    if ((flags & CFRAME_BIND_KEEP_FRAME) != 0 && no_acquire == 0 && entry->view_count != 0) {
        const int status = keep_frame_across_rebind(manager, bits);
        if (status != 0) {
            return status;
        }
    } else if (manager->has_work != 0) {
        // The frame's work is drawn into the old targets first.
        const int status = cframe_flush(manager, nullptr, 0, 0);
        if (status != 0) {
            return status;
        }
    }
    if ((flags & CFRAME_BIND_KEEP_FRAME) == 0) {
        manager->valid_contents_mask &= ~bits;
    }
    // Both entries of a depth-stencil binding get their views before any
    // old view is let go, so a binding that cannot grow leaves the old one
    // whole and holds nothing it no longer references.
    cframe_attachment_entry bound = *entry;
    // bound is a copy of the entry, so the new layer array is attached to it while the entry
    // itself still shows the old views.
    if (!make_layer_views(&bound, count)) {
        return GLES_STATUS_GPU_MEMORY;
    }
    cframe_attachment_entry mirrored = manager->attachments.stencil;
    if (kind == CFRAME_ATTACHMENT_DEPTH_STENCIL && !make_layer_views(&mirrored, count)) {
        // No entry owns the first array yet, so it has to be freed by hand. Its views are still
        // zeroed and hold no references.
        free(bound.layer_views);
        return GLES_STATUS_GPU_MEMORY;
    }
    bound.view = cframe_attachment_view{};
    // The count is set before the loop because cframe_entry_view returns null for a layer at or
    // beyond it.
    bound.view_count = count;
    for (uint32_t i = 0; i < count; ++i) {
        // The new references are taken before the old views are released below, so an instance
        // present in both bindings does not lose its last reference in between.
        bind_view(cframe_entry_view(&bound, i), targets[i]);
    }
    bound.bind_flag = (flags & CFRAME_BIND_KEEP) != 0 ? 1 : 0;
    bound.written_this_frame = 0;
    cframe_entry_release_views(entry);
    *entry = bound;
    if (kind == CFRAME_ATTACHMENT_DEPTH_STENCIL) {
        cframe_attachment_entry& stencil = manager->attachments.stencil;
        cframe_entry_release_views(&stencil);
        mirrored.view = cframe_attachment_view{};
        stencil = mirrored;
        // As for the first entry, the count must be in place before the views are looked up. The
        // mirrored views are copied from the entry just bound, which is why they come second.
        stencil.view_count = count;
        for (uint32_t i = 0; i < count; ++i) {
            mirror_view(cframe_entry_view(&stencil, i), *cframe_entry_view(entry, i));
        }
        stencil.bind_flag = entry->bind_flag;
    }
    // The target count, the layer masks and the region mask size below all depend on the new
    // binding, so the derived fields are rebuilt first.
    recompute(&manager->attachments);
    // The passes' render-target count follows the binding (a change marks
    // the passes to be built afresh).
    cframe_layer_passes_set_target_count(&manager->layer_passes, manager->attachments.colour_count);
    manager->targets_checked = 0;
    const int status = apply_layer_count(manager);
    // The masks, the region mask's size and pending_change are updated only once the layer count
    // has been accepted. Otherwise its error is returned with the new views already bound.
    if (status == 0) {
        update_binding_masks(manager, bits, count, flags);
        cframe_attachment_set& set = manager->attachments;
        cframe_region_mask_set_size(&set.region_mask, set.width, set.height, cframe_module_allocator(manager->device));
        manager->pending_change = 0;
    }
    return status;
}

// Hands out the instance of the attachment's layer 0 with a reference that the caller must give
// back. On failure the instance and the tracker, if asked for, are null. The tracker itself comes
// without a reference of its own.
int cframe_get_render_target(cframe_manager* manager, uint32_t kind, uint32_t index, void** instance,
                             cdeps_tracker** tracker, int for_writing)
{
    *instance = nullptr;
    if (tracker != nullptr) {
        *tracker = nullptr;
    }
    // Only the value 1 resets the damage box, while any value other than 0 asks for an instance to
    // write.
    if (for_writing == 1) {
        cframe_reset_damage_box(manager);
    }
    cframe_attachment_entry* entry = cframe_attachments_entry(&manager->attachments, nullptr, kind, index);
    if (entry == nullptr || entry->view_count == 0 || entry->view.instance == nullptr) {
        return GLES_STATUS_FAILED;
    }
    cframe_attachment_view& view = entry->view;
    // Without a surface or a tracker no replacement can be had, so a writer gets the bound
    // instance just as a reader does.
    if (for_writing != 0 && view.surface != nullptr && view.tracker != nullptr) {
        // The writer overwrites the whole target: the tracker hands out the
        // instance to write, a new one while accesses of the old are
        // pending.
        cobj_surface_instance* written = nullptr;
        const int status = cdeps_surface_acquire_discard(view.tracker, view.surface, &written);
        // A failed acquisition may still have handed back an instance; it is released here, and
        // the caller's pointer stays null.
        if (status != 0) {
            if (written != nullptr) {
                cobj_surface_instance_release(written);
            }
            return status;
        }
        *instance = written;
    } else {
        if (view.retain != nullptr) {
            view.retain(view.instance);
        }
        *instance = view.instance;
    }
    if (tracker != nullptr) {
        *tracker = view.tracker;
    }
    return 0;
}

// Stores the value on the entry and not on a view, so it outlasts a rebinding. An attachment that
// does not exist is ignored.
void cframe_set_attachment_option(cframe_manager* manager, uint32_t kind, uint32_t index, uint8_t value)
{
    cframe_attachment_entry* entry = cframe_attachments_entry(&manager->attachments, nullptr, kind, index);
    if (entry != nullptr) {
        entry->option = value;
    }
}

// An attachment that does not exist reads as 0, the same as an option set to 0.
uint8_t cframe_get_attachment_option(cframe_manager* manager, uint32_t kind, uint32_t index)
{
    cframe_attachment_entry* entry = cframe_attachments_entry(&manager->attachments, nullptr, kind, index);
    return entry != nullptr ? entry->option : 0;
}

// Returns 2 for an attachment last bound with CFRAME_BIND_KEEP, and 0 for others and for ones that
// do not exist.
int cframe_attachment_keep_state(cframe_manager* manager, uint32_t kind, uint32_t index)
{
    const cframe_attachment_entry* entry = cframe_attachments_entry(&manager->attachments, nullptr, kind, index);
    return entry != nullptr && entry->bind_flag != 0 ? 2 : 0;
}

// Reports the format of layer 0. The view_count test makes an unbound attachment give 0.
uint64_t cframe_attachment_format(cframe_manager* manager, uint32_t kind, uint32_t index)
{
    const cframe_attachment_entry* entry = cframe_attachments_entry(&manager->attachments, nullptr, kind, index);
    return entry != nullptr && entry->view_count != 0 ? entry->view.format : 0;
}

uint64_t cframe_manager_dirty_mask(const cframe_manager* manager)
{
    return manager->attachments.dirty_mask;
}

// Once the pair is known to be combined the depth view speaks for both, and the earlier test also
// guarantees that its view is not null.
int cframe_depth_stencil_packed(const cframe_attachment_set* set, uint32_t layer)
{
    if (cframe_attachments_layer_combined(set, layer) == 0) {
        return 0;
    }
    return cframe_format_packed_depth_stencil(cframe_entry_view(&set->depth, layer)->format);
}

// All conditions must hold: the packed id, a first swizzle of 1, and either the VRLC bit or layout
// 3. The id alone is not enough.
int cframe_format_packed_depth_stencil(cobj_format format)
{
    return cobj_format_id(format) == CFRAME_PACKED_DEPTH_STENCIL_ID && cframe_format_swizzle1(format) == 1 &&
                   ((format & COBJ_FORMAT_VRLC_BIT) != 0 || cobj_format_layout(format) == 3)
               ? 1
               : 0;
}

// Sorts format ids that come in neighbouring pairs: the first of a pair gives 2, the one after it
// gives 1, and the rest give 0. So 13 gives 2, 14 gives 1 and 15 gives 0. No listed id directly
// follows another, so the order of the list does not affect the result.
uint32_t cframe_format_pair_class(cobj_format format)
{
    static constexpr uint32_t kFirst[] = {13, 20, 41, 48, 74, 81, 95, 98, 101, 107};
    const uint32_t id = cobj_format_id(format);
    for (const uint32_t first : kFirst) {
        if (id == first) {
            return 2;
        }
        if (id == first + 1) {
            return 1;
        }
    }
    return 0;
}
