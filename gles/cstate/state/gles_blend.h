// The GL side of the eight per-draw-buffer blend states of a context: the
// blend equation and function commands, the accessors the capability,
// colour-mask and query code reach the states through, and the setters
// that change all eight at once.
#ifndef GLES_CSTATE_STATE_GLES_BLEND_H
#define GLES_CSTATE_STATE_GLES_BLEND_H

#include <GLES3/gl32.h>
#include <stdint.h>

#include "gles/cstate/draw/pso/cblend_state.h"

struct gles_context;

// GL factor → (type, source) of the blend state: 1 when the factor is
// known (both outputs written), 0 otherwise (nothing written).
int gles_blend_factor_encode(GLenum factor, uint32_t* type, uint32_t* source);
// GL equation → code: 1 when it is one (advanced ones included), else 0.
int gles_blend_equation_encode(GLenum mode, uint32_t* code);

void gles_set_color_mask_all(gles_context* context, uint32_t mask);
void gles_set_color_mask_indexed(gles_context* context, uint32_t mask, uint32_t buffer);
uint32_t gles_get_color_mask(gles_context* context, uint32_t buffer);
void gles_set_blend_enable_indexed(gles_context* context, uint32_t buffer, int enable);
int gles_get_blend_enable(gles_context* context, uint32_t buffer);
const cblend_state* gles_blend_state(const gles_context* context, uint32_t buffer);

// The context-state switches that reach all eight states.
void gles_blend_set_dither_disable_all(gles_context* context, int disable);
void gles_blend_set_logic_op_enable_all(gles_context* context, int enable);
void gles_blend_set_logic_op_all(gles_context* context, uint32_t code);
void gles_blend_set_alpha_to_one_all(gles_context* context, int enable);

// Initialise and release the eight states with the context's state module.
void gles_blend_states_init(gles_context* context);
void gles_blend_states_release(gles_context* context);

// GL command bodies.
void gles_blend_equation(gles_context* context, GLenum mode);
void gles_blend_equationi(gles_context* context, GLuint buf, GLenum mode);
void gles_blend_equation_separate(gles_context* context, GLenum modeRGB, GLenum modeAlpha);
void gles_blend_equation_separatei(gles_context* context, GLuint buf, GLenum modeRGB, GLenum modeAlpha);
void gles_blend_func(gles_context* context, GLenum sfactor, GLenum dfactor);
void gles_blend_funci(gles_context* context, GLuint buf, GLenum src, GLenum dst);
void gles_blend_func_separate(gles_context* context, GLenum sfactorRGB, GLenum dfactorRGB, GLenum sfactorAlpha,
                              GLenum dfactorAlpha);
void gles_blend_func_separatei(gles_context* context, GLuint buf, GLenum srcRGB, GLenum dstRGB, GLenum srcAlpha,
                               GLenum dstAlpha);

#endif
