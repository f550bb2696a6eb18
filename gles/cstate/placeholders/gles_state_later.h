// PLACEHOLDER services of the subsystems built later that the GL state and
// its queries read: the OpenGL ES 1.1 fixed-function state, the bound objects, the format
// table and the device's disjoint counter.  Each answers
// with the value its owner has at context creation.
#ifndef GLES_CSTATE_PLACEHOLDERS_GLES_STATE_LATER_H
#define GLES_CSTATE_PLACEHOLDERS_GLES_STATE_LATER_H

#include <stdint.h>

#include "gles/cstate/state/gles_fixed_state.h"
#include "gles/cstate/placeholders/gles_placeholder.h"

struct cctx_context;
struct cobj_surface_instance;
struct gles_context;
struct gles_context_buffer;

struct gles_state_stubs {
    gles_placeholder_log placeholders;
};

// The surface transform the window-surface state keeps for the
// fixed-function programs: a serial that changes with it, the rotation code
// 0..3, the scale factors of codes 0 and 2 and the rotated ones of codes 1
// and 3, and its two 4-float vectors.  Until the surface state keeps one
// this answers the unrotated, unscaled transform with serial 0.
struct gles_surface_transform {
    uint32_t serial;
    uint32_t rotation;
    float scale[3];
    float rotated_scale[3];
    float vector[4];
    float second_vector[4];
};
void gles_get_surface_transform(gles_context* context, gles_surface_transform* out);

// The device's disjoint-event counter: 0 and the value, or a status.
int gles_device_disjoint_counter(gles_context* context, uint32_t* out);

#endif
