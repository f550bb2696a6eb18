// PLACEHOLDER: see gles_state_ops.h.
#include "gles/cstate/placeholders/gles_state_ops.h"

void gles1_set_active_texture(gles_context*, GLenum)
{
}

void gles_set_active_texture(gles_context*, GLenum)
{
}
