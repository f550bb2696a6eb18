// A frame manager's render-target state as attachment preparation and the
// blit read it: one copy of what the manager's attachment set keeps.
#ifndef GLES_CSTATE_OBJECTS_FRAMEBUFFER_GLES_FRAME_TARGET_STATE_H
#define GLES_CSTATE_OBJECTS_FRAMEBUFFER_GLES_FRAME_TARGET_STATE_H

#include <stdint.h>

struct cframe_manager;

struct gles_frame_target_state {
    uint32_t sample_mode;  // 0 single, 1 two samples, 2 four samples
    uint32_t colour_count;
    uint32_t depth_entries;
    uint8_t depth_bound;
    uint32_t depth_binding_mode;
    uint32_t depth_kind;
    uint32_t secondary_count;
    uint32_t secondary_bound;  // bit e: entry e's secondary record is bound
    uint32_t flag_word;
};

void gles_frame_target_state_read(const cframe_manager* manager, gles_frame_target_state* out);
// Sets the depth kind code the manager's next draws and copies read.
void gles_frame_target_set_depth_kind(cframe_manager* manager, uint32_t kind);

#endif
