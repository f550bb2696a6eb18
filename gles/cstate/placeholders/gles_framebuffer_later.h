// PLACEHOLDER for the part of a frame manager's render-target state that
// the frame builder does not keep yet: the depth binding mode, the depth
// kind code, the secondary depth records and the further flag word.
#ifndef GLES_CSTATE_PLACEHOLDERS_GLES_FRAMEBUFFER_LATER_H
#define GLES_CSTATE_PLACEHOLDERS_GLES_FRAMEBUFFER_LATER_H

#include <stdint.h>

struct gles_framebuffer;

struct cframe_manager;

// A frame manager's render-target state as attachment preparation and the
// blit read it.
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

// Fills what the frame manager keeps (sample mode, colour target count,
// the depth entry) and answers for the rest binding mode 0, kind code 0,
// no secondary records and flag word 0: with binding mode 0 every bound
// depth target is prepared, and kind code 0 never asks the blit to switch.
void gles_frame_target_state_read(cframe_manager* manager, gles_frame_target_state* out);
// Sets the depth kind code: with no field to hold it this logs once and
// fails with status 3.  Unreached while the reader answers kind code 0.
int gles_frame_target_set_depth_kind(cframe_manager* manager, uint32_t kind);
// For tests: the state a frame builder would keep for `manager`, which the
// reader then gives and the setter changes (none: forget it).  Up to four
// managers at once; 0, or 2 when all four places are taken.
int gles_frame_target_state_override(cframe_manager* manager, const gles_frame_target_state* state);

#endif
