// PLACEHOLDER: see gles_state_ops.h.
#include "gles/cstate/placeholders/gles_state_ops.h"

#include "gles/cstate/placeholders/gles_placeholder.h"

// Neither setter stores the unit; the body macro expands to code that uses the parameter name
// context.
void gles1_set_active_texture(gles_context* context, GLenum)
{
    GLES_PLACEHOLDER_BODY(void, FAILS, 0, ());
}

void gles_set_active_texture(gles_context* context, GLenum)
{
    GLES_PLACEHOLDER_BODY(void, FAILS, 0, ());
}
