// What changes of the bound targets do to the frame around them: the
// damage box that follows the render area, the flush that a shrinking
// target needs before it is bound, and the per-attachment written flags
// and loaded masks.
#include <initializer_list>

#include "gles/cframe/cframe_flush.h"
#include "gles/cframe/cframe_manager.h"

namespace {

// The size a target counts with in the render area: in sample storage
// mode 2 its samples lie side by side.
void counted_size(const cframe_attachment_set& set, uint32_t width, uint32_t height, cobj_format format,
                  uint32_t* out_width, uint32_t* out_height)
{
    *out_width = width;
    *out_height = height;
    if (set.target_flag == 2) {
        *out_width /= cframe_sample_width_factor(format, set.target_mode);
        *out_height /= cframe_sample_height_factor(format, set.target_mode);
    }
}

uint32_t attachments_with_views(const cframe_attachment_set& set)
{
    uint32_t count = 0;
    for (uint32_t i = 0; i < set.colour_count && i < CFRAME_COLOUR_ATTACHMENTS; ++i) {
        count += set.colour[i].view_count != 0 ? 1u : 0u;
    }
    for (const cframe_attachment_entry* entry : {&set.depth, &set.stencil}) {
        count += entry->view_count != 0 ? 1u : 0u;
    }
    return count;
}

template <typename F>
void for_each_entry(cframe_attachment_set* set, F&& visit)
{
    for (cframe_attachment_entry& entry : set->colour) {
        visit(entry);
    }
    visit(set->depth);
    visit(set->stencil);
}

uint32_t capped_last(uint32_t extent)
{
    const uint32_t last = extent - 1u;  // a zero extent wraps and is capped
    return last < CFRAME_RECT_FULL ? last : CFRAME_RECT_FULL;
}

}  // namespace

void cframe_reset_damage_box(cframe_manager* manager)
{
    cframe_rect& box = manager->damage_bounds;
    const uint32_t right = capped_last(manager->attachments.width);
    const uint32_t bottom = capped_last(manager->attachments.height);
    const bool unset = box.x0 > box.x1 || box.y0 > box.y1;
    const bool covers_more = box.x1 > right || box.y1 > bottom;
    if (unset || covers_more) {
        box = {0, 0, right, bottom};
    }
}

int cframe_check_target_resize(cframe_manager* manager, uint32_t kind, uint32_t index,
                               const cframe_render_target* target)
{
    cframe_attachment_set& set = manager->attachments;
    cframe_attachment_entry* entry = cframe_attachments_entry(&set, nullptr, kind, index);
    if (entry == nullptr || target == nullptr) {
        return 0;
    }
    uint32_t old_width = 0;
    uint32_t old_height = 0;
    if (entry->view_count != 0) {
        counted_size(set, entry->view.width, entry->view.height, entry->view.format, &old_width, &old_height);
    }
    uint32_t new_width = 0;
    uint32_t new_height = 0;
    counted_size(set, target->width, target->height, target->format, &new_width, &new_height);
    if ((old_width == new_width && old_height == new_height) || (new_width >= set.width && new_height >= set.height)) {
        return 0;
    }
    // The area the frame would have with the new target in the old one's
    // place, on a copy that shares the views and changes none of them.
    cframe_attachment_set would = set;
    cframe_attachment_entry* replaced = cframe_attachments_entry(&would, nullptr, kind, index);
    replaced->view.width = target->width;
    replaced->view.height = target->height;
    replaced->view.format = target->format;
    if (replaced->view_count == 0) {
        replaced->view_count = 1;
    }
    cframe_attachment_set_update_area(&would);
    if (would.width == 0 || would.height == 0 || attachments_with_views(would) <= 1 ||
        (would.width == set.width && would.height == set.height)) {
        return 0;
    }
    if (cframe_manager_has_pending_work(manager) == 0) {
        return 0;
    }
    // The pending work was recorded over the old area: it is drawn and
    // stored there before the area changes, every written attachment with
    // it (the one being replaced as well, whose writes would otherwise be
    // lost).
    const int status = cframe_flush(manager, nullptr, 0, 0);
    if (status != 0) {
        return status;
    }
    set.dirty_mask &= ~set.bound_mask;
    return 0;
}

void cframe_attachments_mark_written(cframe_manager* manager, uint8_t on, uint64_t mask)
{
    for_each_entry(&manager->attachments, [on, mask](cframe_attachment_entry& entry) {
        if (entry.view_count != 0) {
            entry.written_this_frame = on != 0 && (entry.bits & mask) != 0 ? 1 : 0;
        }
    });
}

void cframe_attachments_clear_mask(cframe_attachment_set* set, cframe_layer_passes* passes, uint64_t mask)
{
    for (uint32_t i = 0; i < passes->count; ++i) {
        cframe_frame_shader_release(&passes->passes[i].state, mask);
    }
    set->used_mask &= ~mask;
    set->loaded_mask &= ~mask;
    set->prev_loaded_mask &= ~mask;
}
