// PLACEHOLDER: see gles_state_later.h.
#include "gles/cstate/placeholders/gles_state_later.h"

#include <initializer_list>

#include <GLES3/gl32.h>
#include <GLES/gl.h>
#include <GLES/glext.h>

#include "gles/base/cmem.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"

// Fills the caller's outputs with constants and never touches the context.
void gles_get_surface_transform(gles_context*, gles_surface_transform* out)
{
    *out = gles_surface_transform{0, 0, {1, 1, 1}, {1, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}};
}

int gles_device_disjoint_counter(gles_context*, uint32_t* out)
{
    *out = 0;
    // The status is success, so two calls in a row read as 0 and 0, which shows no disjoint event.
    return 0;
}
