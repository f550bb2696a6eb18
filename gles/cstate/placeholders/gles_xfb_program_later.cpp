// PLACEHOLDER: see gles_xfb_program_later.h.
#include "gles/cstate/placeholders/gles_xfb_program_later.h"

#include "gles/cstate/gles_transform_feedback.h"

// Resets the whole capture for any context; the user calls keep no count, so their order has no
// effect.
void gles_xfb_capture_program(gles_context*, gles_xfb_capture* out)
{
    *out = {};
}

void gles_program_xfb_user_add(void*)
{
}

void gles_program_xfb_user_remove(void*)
{
}
