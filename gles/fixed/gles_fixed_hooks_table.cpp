// What the context reaches of this layer, as it registers it.
#include "gles/cstate/state/gles_fixed_hooks.h"
#include "gles/fixed/gles_fixed.h"
#include "gles/fixed/gles_fixed_program.h"

// Constant table of function pointers through which the context calls the fixed-function layer
// without naming its functions. The entries are matched by position, so their order must follow
// the member order of gles_fixed_hooks.
const gles_fixed_hooks gles_fixed_layer_hooks = {
    gles_fixed_module_init,
    gles_fixed_module_term,
    gles_fixed_prepare_program,
    gles_fixed_prepare_draw_texture,
    gles_fixed_drawtex_stream_location,
    gles_fixed_set_colour_uniform,
    gles_fixed_set_capability,
    gles_fixed_is_enabled,
    gles_fixed_line_smooth,
    gles_fixed_set_array_flag,
    gles_fixed_get_target_units,
    gles_fixed_list_enabled_units,
    gles_fixed_matrix_defaults,
    gles_fixed_select_matrix,
};
