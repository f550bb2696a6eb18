// Copy and resolve of an attachment region through the tiler: the frame's
// pending work is flushed, then a one-layer chain loads the region into the
// tiles and stores it into a new surface.
#include "gles/cframe/transfer/cframe_copy_region.h"

#include "gles/cframe/deps/cdeps_tracker.h"
#include "gles/cframe/cframe_draw.h"
#include "gles/cframe/cframe_flush.h"
#include "gles/cframe/jobs/cframe_layer_jobs.h"
#include "gles/cframe/cframe_module.h"
#include "gles/cframe/builtin/cframe_pass_draw.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cobj/gles_format.h"

namespace {

constexpr uint64_t kHeapFlags = 0xF;
constexpr uint64_t kFlaggedHeapFlags = 0x1000C;
constexpr uint32_t kYuvSourceKeepingDepth = 213;
constexpr uint32_t kFormatWide = 64;
constexpr uint32_t kFormatPlain = 37;
constexpr uint64_t kVrlcFlag = 1ull << 33;
constexpr uint32_t kCopyFlags = 3;
// The sample storage mode in which the store writes every sample.
constexpr uint32_t kStoreEverySample = 3;

void copy_release_cb(cmar_event*, int32_t, void* instance)
{
    cobj_surface_instance_release(static_cast<cobj_surface_instance*>(instance));
}

uint32_t description_slot(uint32_t kind, uint32_t index)
{
    return kind == CFRAME_ATTACHMENT_COLOUR ? index : kind == CFRAME_ATTACHMENT_STENCIL ? CFRAME_SLOT_STENCIL
                                                                                        : CFRAME_SLOT_DEPTH;
}

// A copy that keeps a multisampled source's compression keeps its samples
// too, in the compressed layout the device's tiling options choose.
cobj_format keep_samples_format(cobj_format format, const cframe_module_state* module)
{
    const uint8_t first = module != nullptr ? module->tiling_options[0] : 0;
    const uint8_t second = module != nullptr ? module->tiling_options[1] : 0;
    const uint32_t layout = first != 1 && second == 1 ? COBJ_LAYOUT_TILED_32X4 : COBJ_LAYOUT_ADAPTIVE_64;
    return gles_format_word_set_layout(format, layout) | (format & kVrlcFlag);
}

// Whether the copy's frame (the copy at description slot `copy_at`)
// stores no colour but its colour 0, and that colour 0 is the copy or the
// frame's own.
bool copy_loads_sound(const cframe_target_description& description, uint64_t stored, uint32_t copy_at)
{
    if (copy_at != 0 && copy_at < CFRAME_COLOUR_ATTACHMENTS) {
        return false;
    }
    for (uint32_t i = 1; i < CFRAME_COLOUR_ATTACHMENTS; ++i) {
        const cframe_target_slot& s = description.slots[i];
        const bool bound = s.instance != nullptr || s.surface != nullptr || s.target != nullptr;
        if (bound && (s.store_mask & stored) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

uint32_t cframe_copy_surface_extent(uint32_t value)
{
    return ((value - 1u) & ~31u) + 32u;
}

cobj_format cframe_copy_format(cobj_format source, int keep_compression)
{
    cobj_format format = source;
    if (keep_compression == 0) {
        format &= ~kVrlcFlag;
    }
    if (cobj_format_is_yuv(&format) != 0) {
        const uint32_t identity[4] = {0, 1, 2, 3};
        const uint32_t id = cobj_format_id(format) == kYuvSourceKeepingDepth ? kFormatWide : kFormatPlain;
        format = cobj_format_make(id, identity, 4, 0);
    }
    // The copy is read by the CPU and by texturing: it is laid out linearly.
    // A copy that keeps the source's compression keeps its layout too (the
    // compressed layouts are not linear).
    if (keep_compression == 0) {
        format = gles_format_word_set_layout(format, COBJ_LAYOUT_LINEAR);
    }
    return format;
}

cobj_surface_instance* cframe_copy_region_pass(cframe_manager* manager, const cframe_copy_region* region,
                                               uint32_t kind, uint32_t index, uint32_t layer, int keep_compression,
                                               int flagged_heap, int single_attachment, cmar_event** out_event)
{
    if (out_event != nullptr) {
        *out_event = nullptr;
    }
    if (cframe_manager_check_memory(manager) != 0) {
        return nullptr;
    }
    cframe_attachment_set& set = manager->attachments;
    manager->has_work = 1;
    const uint64_t saved_unread = manager->unread_mask;
    const uint64_t saved_preload = set.preload_mask;
    uint64_t kind_bits = 0;
    cframe_attachment_entry* entry = cframe_attachments_entry(&set, &kind_bits, kind, index);
    const uint64_t copied = kind_bits & set.bound_mask;
    if (entry == nullptr || layer >= entry->view_count) {
        return nullptr;
    }
    const cobj_format source_format = entry->view.format;
    const bool yuv = cobj_format_is_yuv(&source_format) != 0;
    const bool keep_samples = keep_compression != 0 && set.target_mode != 0;
    cobj_format format = cframe_copy_format(source_format, keep_compression);
    if (keep_samples) {
        format = keep_samples_format(format, cframe_module_of(manager->device));
    }
    if (set.dirty_mask == 0) {
        manager->unread_mask = CFRAME_ALL_COMPONENTS & ~copied;
    }
    // The copied layer's own view is read, and ordered in its tracker; a
    // stencil sharing the layer's depth surface is read through depth.
    const bool through_depth =
        kind == CFRAME_ATTACHMENT_STENCIL && cframe_attachments_layer_combined(&set, layer) != 0;
    cframe_attachment_view& view =
        through_depth ? *cframe_entry_view(&set.depth, layer) : *cframe_entry_view(entry, layer);
    if (view.acquired == nullptr && view.surface != nullptr &&
        cframe_manager_refresh_attachments(manager, 0, 0) != 0) {
        manager->unread_mask = 0;
        return nullptr;
    }
    cdeps_tracker* tracker = view.tracker;
    if (cframe_record_empty_draw(manager, 1, 0) != 0) {
        manager->unread_mask = 0;
        return nullptr;
    }
    manager->keep_first_flush = 1;
    manager->cz_skip_reset = 1;
    manager->dz.cz_aux_skip_reset = 1;
    if (cframe_flush(manager, nullptr, yuv ? 1 : 0, 0) != 0 || cframe_redraw_colour0_views(manager, 0) != 0) {
        manager->unread_mask = 0;
        return nullptr;
    }
    set.preload_mask = saved_preload;
    manager->unread_mask = saved_unread;
    // Every sample the store keeps needs its place: one layer per sample,
    // as a multisampled renderbuffer's own surface holds them.
    const uint32_t samples = keep_samples ? 1u << set.target_mode : 1u;
    const cobj_size size = {cframe_copy_surface_extent(region->width), cframe_copy_surface_extent(region->height),
                            samples};
    cobj_surface* surface =
        cobj_surface_create(manager->device, flagged_heap != 0 ? kFlaggedHeapFlags : kHeapFlags, &size, format, 0);
    if (surface == nullptr) {
        manager->unread_mask = 0;
        return nullptr;
    }
    // The result holds the surface through its instance.
    cobj_surface_instance* result = cobj_surface_get_instance(surface);
    cobj_surface_release(surface);
    if (result == nullptr) {
        manager->unread_mask = 0;
        return nullptr;
    }
    cframe_target_description description{};
    cframe_describe_layer(&description, &set, layer);
    const uint32_t source_slot = description_slot(kind, index);
    uint32_t slot = source_slot;
    // The components the copy's frame stores into the new surface.
    uint64_t stored = copied;
    const bool single = single_attachment != 0 || set.copies_single != 0;
    if (single) {
        cframe_target_slot kept = description.slots[source_slot];
        for (cframe_target_slot& s : description.slots) {
            s = {};
        }
        // A single colour attachment is the copy frame's one target.
        if (kind == CFRAME_ATTACHMENT_COLOUR) {
            slot = 0;
            kept.store_mask = CFRAME_COLOUR_BITS(0);
            stored = copied != 0 ? CFRAME_COLOUR_BITS(0) : 0;
            description.colour_count = 1;
        }
        description.slots[slot] = kept;
    }
    description.slots[slot].instance = result;
    description.slots[slot].surface = nullptr;
    description.slots[slot].format = format;
    description.area[0] = region->x;
    description.area[1] = region->y;
    description.area[2] = region->x + region->width - 1;
    description.area[3] = region->y + region->height - 1;
    description.area_limited = 1;
    if (keep_samples) {
        description.mode = kStoreEverySample;
    }
    if (copied == 0) {
        // Nothing to copy: the instance's reference goes, and the surface
        // with it; nothing else was taken.
        cobj_surface_instance_release(result);
        manager->unread_mask = 0;
        return nullptr;
    }
    const uint64_t saved_dirty = set.dirty_mask;
    set.dirty_mask |= stored;
    // The frame shaders load a copy's colour 0 from the copied slot's
    // source and no other colour.  A copy whose frame stores another
    // colour (a copy of colour i beside the frame's own colour 0, or
    // another colour attachment the frame wrote) keeps its own loads:
    // marked, it would store them unloaded.
    if (copy_loads_sound(description, set.dirty_mask, slot)) {
        description.copy_source = 1;
        description.copy_slot = kind == CFRAME_ATTACHMENT_COLOUR ? index : 0;
    }
    int status = 0;
    if (tracker != nullptr) {
        cmar_event* event = cframe_slot_event(manager->frame, CFRAME_SLOT_RENDER);
        status = event == nullptr ? 2 : cframe_manager_record_access(manager, tracker, event, 0);
    }
    if (status == 0) {
        status = cframe_build_and_submit(manager, &description, static_cast<int32_t>(layer), kCopyFlags);
    }
    if (status == 0) {
        status = cframe_frame_flush_queue(manager->frame);
    }
    set.dirty_mask = saved_dirty;
    cmar_event* completion = manager->frame->current != nullptr ? manager->frame->current->completion : nullptr;
    if (status == 0 && completion != nullptr) {
        cobj_surface_instance_retain(result);
        if (cmar_event_add_callback(completion, copy_release_cb, result, CMAR_EVENT_COMPLETE) == 0) {
            if (out_event != nullptr) {
                cmar_event_retain(completion);
                *out_event = completion;
            }
            // The list's completion fires only once the list is closed; a
            // caller waiting for the copy must not depend on a later flush.
            cframe_frame_close_render_list(manager->frame);
            return result;
        }
        cobj_surface_instance_release(result);
    }
    cobj_surface_instance_release(result);
    manager->unread_mask = 0;
    return nullptr;
}
