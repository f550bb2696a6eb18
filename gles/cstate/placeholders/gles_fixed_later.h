// PLACEHOLDER operations of the OpenGL ES 1.1 fixed-function module
// (matrices, lights, materials, fog, texture environment and generation,
// points, clip planes) that the ES1 entry points call.  Until the module
// is built each body stores what it receives in the context
// (gles_state_stubs::fixed_call) so that the entries' arguments can be
// read back, and changes nothing else.
#ifndef GLES_CSTATE_PLACEHOLDERS_GLES_FIXED_LATER_H
#define GLES_CSTATE_PLACEHOLDERS_GLES_FIXED_LATER_H

#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <GLES/gl.h>
#include <GLES/glext.h>
#include <stdint.h>

struct gles_context;

// The last call a fixed-function body received: its name, the number of
// calls so far and its arguments after the context, each widened to 64
// bits (floats by their bits, signed values sign-extended, pointers by
// address).
struct gles_fixed_call_stub {
    const char* body;
    uint32_t calls;
    uint32_t arg_count;
    uint64_t args[8];
};

#define GLES_FIXED_BODY(ret, name, params, args) ret name params;
#include "gles/cstate/placeholders/gles_fixed_later.inc"
#undef GLES_FIXED_BODY

#endif
