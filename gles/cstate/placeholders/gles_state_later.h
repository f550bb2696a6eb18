// PLACEHOLDER services of the subsystems built later that the GL state and
// its queries read: the OpenGL ES 1.1 fixed-function state, the bound objects, the format
// table and the device's disjoint counter.  Each answers
// with the value its owner has at context creation.
#ifndef GLES_CSTATE_PLACEHOLDERS_GLES_STATE_LATER_H
#define GLES_CSTATE_PLACEHOLDERS_GLES_STATE_LATER_H

#include <stdint.h>

#include "gles/cstate/placeholders/gles_fixed_later.h"
#include "gles/cstate/placeholders/gles_placeholder.h"

struct cctx_context;
struct cobj_surface_instance;
struct gles_context;
struct gles_context_buffer;

struct gles_state_stubs {
    gles_fixed_call_stub fixed_call;
    gles_placeholder_log placeholders;
};

// OpenGL ES 1.1 fixed-function state.
int gles_fixed_set_capability(gles_context* context, uint32_t capability, int enable);
int gles_fixed_is_enabled(gles_context* context, uint32_t capability);
int gles_fixed_get_state(gles_context* context, uint32_t pname, void* out, uint32_t requested_type);
int gles_fixed_line_smooth(gles_context* context);
void gles_fixed_matrix_defaults(gles_context* context);
uint32_t gles_fixed_matrix_mode(gles_context* context);
uint32_t gles_fixed_stack_depth(gles_context* context, uint32_t pname);
const float* gles_fixed_top_matrix(gles_context* context, uint32_t pname);
uint32_t gles_fixed_palette_index(gles_context* context);

// The device's disjoint-event counter: 0 and the value, or a status.
int gles_device_disjoint_counter(gles_context* context, uint32_t* out);

#endif
