/*
 * Copies a frame manager's attachment set into a flat record and writes the depth kind back into
 * the set; a record read earlier does not follow later changes.
 */
#include "gles/cstate/objects/framebuffer/gles_frame_target_state.h"

#include "gles/cframe/cframe_manager.h"

void gles_frame_target_state_read(const cframe_manager* manager, gles_frame_target_state* out)
{
    const cframe_attachment_set& set = manager->attachments;
    *out = gles_frame_target_state{};
    out->sample_mode = set.target_mode;
    out->colour_count = set.colour_count;
    out->depth_entries = set.depth.view_count;
    // Derived from the count: two depth views give 1, none gives 0.
    out->depth_bound = set.depth.view_count != 0 ? 1 : 0;
    out->depth_binding_mode = set.depth_binding_mode;
    out->depth_kind = set.depth_kind;
    out->secondary_count = set.depth_secondary_count;
    out->secondary_bound = set.depth_secondary_bound;
    out->flag_word = set.depth_flag_word;
}

void gles_frame_target_set_depth_kind(cframe_manager* manager, uint32_t kind)
{
    manager->attachments.depth_kind = kind;
}
