// The OpenGL ES 1.1 fixed-function commands, queries and draw
// preparations over the context's fixed-function state
// (gles/cstate/state/gles_fixed_state.h).  The context reaches the ones it
// needs through its hooks (gles/cstate/state/gles_fixed_hooks.h).
#ifndef GLES_FIXED_GLES_FIXED_H
#define GLES_FIXED_GLES_FIXED_H

#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <GLES/gl.h>
#include <GLES/glext.h>
#include <stdint.h>

#include "gles/cstate/state/gles_fixed_state.h"

struct gles_fixed_hooks;

// The hooks the GL entry layer registers for the context.
extern const gles_fixed_hooks gles_fixed_layer_hooks;

// The state of an ES1 context, or null.
gles_fixed_state* gles_fixed_state_get(gles_context* context);

// Module row 10: 0, or 2 when memory runs out (the slot stays empty).
int gles_fixed_module_init(gles_context* context);
void gles_fixed_module_term(gles_context* context);
void gles_fixed_set_defaults(gles_context* context);

// Writes `bytes` bytes at `offset` of a uniform block through a
// bounds-checked copy: a missing block is logged ("memcpy_sp failed") and
// changes nothing.
void gles_fixed_publish(uint8_t* block, uint32_t block_size, uint32_t offset, const void* values, uint32_t bytes);
void gles_fixed_publish_vertex(gles_fixed_state* state, uint32_t offset, const float* values, uint32_t count);
void gles_fixed_publish_fragment(gles_fixed_state* state, uint32_t offset, const float* values, uint32_t count);
// The current colour at fragment offset 384; "params are NULL" without
// fixed-function state.
void gles_fixed_set_colour_uniform(gles_context* context, float r, float g, float b, float a);

// Key fields: a value wider than its field stops the process, since a
// generator reading a corrupt key would build a wrong program.
void gles_fixed_vertex_key_set(gles_fixed_vertex_key* key, uint32_t word, uint32_t shift, uint32_t width,
                               uint32_t value);
void gles_fixed_fragment_key_set(gles_fixed_fragment_key* key, uint32_t word, uint32_t shift, uint32_t width,
                                 uint32_t value);

// Capabilities and queries.
int gles_fixed_set_capability(gles_context* context, uint32_t capability, int enable);
int gles_fixed_is_enabled(gles_context* context, uint32_t capability);
int gles_fixed_get_state(gles_context* context, uint32_t pname, void* out, uint32_t requested_type);
int gles_fixed_line_smooth(gles_context* context);
void gles_fixed_set_array_flag(gles_context* context, int colour_array);
void gles_fixed_get_target_units(gles_context* context, uint32_t target, uint32_t out[3]);
// Calls visit(unit, target) for every enabled unit of every target.
void gles_fixed_list_enabled_units(gles_context* context, void (*visit)(void* user, uint32_t unit, uint32_t target),
                                   void* user);

// Matrices.
void gles_fixed_matrix_defaults(gles_context* context);
void gles_fixed_select_matrix(gles_context* context);
void gles_fixed_upload_matrices(gles_context* context);
uint32_t gles_fixed_matrix_mode(gles_context* context);
uint32_t gles_fixed_stack_depth(gles_context* context, uint32_t pname);
const float* gles_fixed_top_matrix(gles_context* context, uint32_t pname);
uint32_t gles_fixed_palette_index(gles_context* context);
void gles_matrix_mode(gles_context* context, GLenum mode);
void gles_push_matrix(gles_context* context);
void gles_pop_matrix(gles_context* context);
void gles_load_identity(gles_context* context);
void gles_load_matrixf(gles_context* context, const GLfloat* m);
void gles_load_matrixx(gles_context* context, const GLfixed* m);
void gles_mult_matrixf(gles_context* context, const GLfloat* m);
void gles_mult_matrixx(gles_context* context, const GLfixed* m);
void gles_rotatex(gles_context* context, GLfixed angle, GLfixed x, GLfixed y, GLfixed z);
void gles_translatex(gles_context* context, GLfixed x, GLfixed y, GLfixed z);
void gles_scalex(gles_context* context, GLfixed x, GLfixed y, GLfixed z);
void gles_frustumx(gles_context* context, GLfixed l, GLfixed r, GLfixed b, GLfixed t, GLfixed n, GLfixed f);
void gles_orthox(gles_context* context, GLfixed l, GLfixed r, GLfixed b, GLfixed t, GLfixed n, GLfixed f);
GLbitfield gles_query_matrixx_oes(gles_context* context, GLfixed* mantissa, GLint* exponent);
void gles_load_palette_from_model_view_matrix_oes(gles_context* context);
void gles_current_palette_matrix_oes(gles_context* context, GLuint index);
// The float-form bodies the entry layer's products share.
void gles_fixed_rotate(gles_context* context, float degrees, float x, float y, float z);
void gles_fixed_translate(gles_context* context, float x, float y, float z);
void gles_fixed_scale(gles_context* context, float x, float y, float z);
void gles_fixed_frustum(gles_context* context, float l, float r, float b, float t, float n, float f);
void gles_fixed_ortho(gles_context* context, float l, float r, float b, float t, float n, float f);

// Lighting and material.
void gles_materialfv(gles_context* context, GLenum face, GLenum pname, const GLfloat* params, GLuint count);
void gles_materialx(gles_context* context, GLenum face, GLenum pname, GLfixed param);
void gles_materialxv(gles_context* context, GLenum face, GLenum pname, const GLfixed* param);
void gles_lightf(gles_context* context, GLenum light, GLenum pname, GLfloat param);
void gles_lightfv(gles_context* context, GLenum light, GLenum pname, const GLfloat* params, GLuint count);
void gles_lightx(gles_context* context, GLenum light, GLenum pname, GLfixed param);
void gles_lightxv(gles_context* context, GLenum light, GLenum pname, const GLfixed* params);
void gles_light_modelfv(gles_context* context, GLenum pname, const GLfloat* params, GLuint count);
void gles_light_modelx(gles_context* context, GLenum pname, GLfixed param);
void gles_light_modelxv(gles_context* context, GLenum pname, const GLfixed* param);
void gles_get_materialfv(gles_context* context, GLenum face, GLenum pname, GLfloat* params, GLuint count);
void gles_get_materialxv(gles_context* context, GLenum face, GLenum pname, GLfixed* params, GLuint count);
void gles_get_lightfv(gles_context* context, GLenum light, GLenum pname, GLfloat* params);
void gles_get_lightxv(gles_context* context, GLenum light, GLenum pname, GLfixed* params);
// Packs the enabled lights into the vertex block and the lighting bits of
// the keys; run by the draw while the lighting-changed bit is set.
void gles_fixed_update_lighting(gles_context* context);

// Texture environment and coordinate generation of the active unit.
void gles_tex_envf(gles_context* context, GLenum target, GLenum pname, GLfloat value);
void gles_tex_envi(gles_context* context, GLenum target, GLenum pname, GLint param);
void gles_tex_envx(gles_context* context, GLenum target, GLenum pname, GLfixed param);
void gles_tex_envfv(gles_context* context, GLenum target, GLenum pname, const GLfloat* params, GLuint count);
void gles_tex_enviv(gles_context* context, GLenum target, GLenum pname, const GLint* params);
void gles_tex_envxv(gles_context* context, GLenum target, GLenum pname, const GLfixed* params);
void gles_fixed_set_env_colour(gles_context* context, const float rgba[4]);
void gles_get_tex_envfv(gles_context* context, GLenum target, GLenum pname, GLfloat* params);
void gles_get_tex_enviv(gles_context* context, GLenum target, GLenum pname, GLint* params);
void gles_get_tex_envxv(gles_context* context, GLenum target, GLenum pname, GLfixed* params);
void gles_tex_genf_oes(gles_context* context, GLenum coord, GLenum pname, GLfloat value);
void gles_tex_genfv_oes(gles_context* context, GLenum coord, GLenum pname, const GLfloat* params);
void gles_tex_geni_oes(gles_context* context, GLenum coord, GLenum pname, GLint param);
void gles_tex_geniv_oes(gles_context* context, GLenum coord, GLenum pname, const GLint* params);
void gles_tex_genx_oes(gles_context* context, GLenum coord, GLenum pname, GLfixed param);
void gles_tex_genxv_oes(gles_context* context, GLenum coord, GLenum pname, const GLfixed* params);
void gles_get_tex_genfv_oes(gles_context* context, GLenum coord, GLenum pname, GLfloat* params);
void gles_get_tex_geniv_oes(gles_context* context, GLenum coord, GLenum pname, GLint* params);
void gles_get_tex_genxv_oes(gles_context* context, GLenum coord, GLenum pname, GLfixed* params);
// Encodes the live units into the keys for the draw's primitive class (1
// points); the draw-texture path samples no cube maps and no projection.
void gles_fixed_encode_texture_units(gles_context* context, uint32_t primitive_class, int draw_texture);

// Fog, points, shade model and the clip plane.
void gles_fogf(gles_context* context, GLenum pname, GLfloat value);
void gles_fogfv(gles_context* context, GLenum pname, const GLfloat* params, GLuint count);
void gles_fogx(gles_context* context, GLenum pname, GLfixed param);
void gles_fogxv(gles_context* context, GLenum pname, const GLfixed* param);
void gles_point_size(gles_context* context, GLfloat size);
void gles_point_sizex(gles_context* context, GLfixed size);
void gles_point_parameterf(gles_context* context, GLenum pname, GLfloat value);
void gles_point_parameterfv(gles_context* context, GLenum pname, const GLfloat* params, GLuint count);
void gles_point_parameterx(gles_context* context, GLenum pname, GLfixed param);
void gles_point_parameterxv(gles_context* context, GLenum pname, const GLfixed* params, GLuint count);
// Settles the point size and smoothing for the draw's primitive class (1
// points; 2, 4 and 6 lines).
void gles_fixed_update_point_state(gles_context* context, uint32_t primitive_class);
void gles_shade_model(gles_context* context, GLenum mode);
void gles_clip_planef(gles_context* context, GLenum plane, const GLfloat* equation, GLuint count);
void gles_clip_planex(gles_context* context, GLenum plane, const GLfixed* equation);
void gles_get_clip_planef(gles_context* context, GLenum plane, GLfloat* equation, GLuint size);
void gles_get_clip_planex(gles_context* context, GLenum plane, GLfixed* equation);

#endif
