// PLACEHOLDER: see gles_state_later.h.
#include "gles/cstate/placeholders/gles_state_later.h"

#include <initializer_list>

#include <GLES3/gl32.h>
#include <GLES/gl.h>
#include <GLES/glext.h>

#include "gles/base/cmem.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/gles_context.h"
#include "gles/cstate/gles_error.h"

namespace {

const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

}  // namespace

int gles_fixed_set_capability(gles_context*, uint32_t, int)
{
    return 0;
}

int gles_fixed_is_enabled(gles_context* context, uint32_t)
{
    gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_CAP_NOT_ACCEPTED);
    return 0;
}

int gles_fixed_get_state(gles_context*, uint32_t, void*, uint32_t)
{
    return 0;
}

int gles_fixed_line_smooth(gles_context*)
{
    return 0;
}

void gles_fixed_matrix_defaults(gles_context*)
{
}

uint32_t gles_fixed_matrix_mode(gles_context*)
{
    return 0;
}

uint32_t gles_fixed_stack_depth(gles_context*, uint32_t)
{
    return 1;
}

const float* gles_fixed_top_matrix(gles_context*, uint32_t)
{
    return kIdentity;
}

uint32_t gles_fixed_palette_index(gles_context*)
{
    return 0;
}

int gles_device_disjoint_counter(gles_context*, uint32_t* out)
{
    *out = 0;
    return 0;
}
