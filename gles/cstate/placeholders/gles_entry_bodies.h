// PLACEHOLDER bodies of the GL commands and the few neighbour operations
// the entry points' own bodies call (blend constant colour, raster line
// width, fixed-function capability test, current attribute values, uniform
// setters, masked clears).  The layers that own them are built later;
// until then each does nothing and answers as on a context without state,
// except the blend states, which keep the constant colour they are given.
#ifndef GLES_CSTATE_PLACEHOLDERS_GLES_ENTRY_BODIES_H
#define GLES_CSTATE_PLACEHOLDERS_GLES_ENTRY_BODIES_H

#define GL_GLEXT_PROTOTYPES 1
// The ES2/3 extension header first: the ES1 one marks KHR_debug as
// declared without declaring its commands.
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <GLES/gl.h>
#include <GLES/glext.h>
#include <stdint.h>

#include "gles/cstate/placeholders/cblend_state.h"

struct gles_context;

#define GLES_ENTRY_BODY(ret, name, params, no_effect) ret name params;
#include "gles/cstate/placeholders/gles_entry_bodies.inc"
#undef GLES_ENTRY_BODY

// Raster state: the effective line width of ES2/3 draws.
void gles_set_line_width_state(gles_context* context, float width);

// Fixed-function state: nonzero when the capability is enabled.
int gles_fixed_is_enabled(gles_context* context, GLenum capability);

// Current generic attribute value of a slot, typed float.
void gles_set_current_attrib(gles_context* context, GLuint slot, GLfloat x, GLfloat y, GLfloat z, GLfloat w);

// A uniform update of the current program.
enum gles_uniform_base_type : uint8_t {
    GLES_UNIFORM_FLOAT = 0,
    GLES_UNIFORM_INT = 1,
    GLES_UNIFORM_UINT = 2,
};
struct gles_uniform_request {
    int32_t count;
    uint8_t columns;
    uint8_t rows;
    uint8_t base_type;  // gles_uniform_base_type
    uint8_t transpose;
    const void* values;
};
void gles_uniform_set(gles_context* context, const gles_uniform_request* request, GLint location);
void gles_program_uniform_set(gles_context* context, GLuint program, GLint location, uint32_t base_type,
                              GLsizei count, uint32_t columns, uint32_t rows, const void* values, uint32_t transpose);

// Clears the buffers of the draw framebuffer the mask selects (bit 0 depth,
// bit 1 stencil, bit 2 + i colour buffer i).
struct gles_clear_value {
    uint32_t colour[4];  // float, signed or unsigned per the buffer
    float depth;
    uint8_t stencil;
};
void gles_clear_masked(gles_context* context, uint32_t mask, const gles_clear_value* value);

#endif
