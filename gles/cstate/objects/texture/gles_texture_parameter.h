// The texture parameter commands and queries: every GL sampling parameter
// of the texture bound at the active unit, encoded into its sampler word
// when set.
#ifndef GLES_CSTATE_OBJECTS_TEXTURE_GLES_TEXTURE_PARAMETER_H
#define GLES_CSTATE_OBJECTS_TEXTURE_GLES_TEXTURE_PARAMETER_H

#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <stdint.h>

struct gles_context;
struct gles_sampler_state;

void gles_tex_parameter(gles_context* context, GLenum target, GLenum pname, GLint param);
void gles_tex_parameterf(gles_context* context, GLenum target, GLenum pname, GLfloat param);
void gles_tex_parameterx(gles_context* context, GLenum target, GLenum pname, GLfixed param);
void gles_tex_parameteriv(gles_context* context, GLenum target, GLenum pname, const GLint* params);
void gles_tex_parameterfv(gles_context* context, GLenum target, GLenum pname, const GLfloat* params);
void gles_tex_parameter_iiv(gles_context* context, GLenum target, GLenum pname, const GLint* params);
void gles_tex_parameter_iuiv(gles_context* context, GLenum target, GLenum pname, const GLuint* params);
void gles_tex_parameterxv(gles_context* context, GLenum target, GLenum pname, const GLfixed* params);
void gles_tex_parameter_crop_rect(gles_context* context, GLenum target, const int32_t* rect);

void gles_get_tex_parameteriv(gles_context* context, GLenum target, GLenum pname, GLint* params);
// The integer core of every query: 1 when the answer was written.
int gles_tex_parameter_query(gles_context* context, GLenum target, GLenum pname, GLint* params);
void gles_get_tex_parameterfv(gles_context* context, GLenum target, GLenum pname, GLfloat* params);
void gles_get_tex_parameter_iiv(gles_context* context, GLenum target, GLenum pname, GLint* params);
void gles_get_tex_parameter_iuiv(gles_context* context, GLenum target, GLenum pname, GLuint* params);
void gles_get_tex_parameterxv(gles_context* context, GLenum target, GLenum pname, GLfixed* params);

// The sampler record of the texture object bound at (target index, unit).
gles_sampler_state* gles_texture_sampler_state_at(gles_context* context, uint32_t target, uint32_t unit);

#endif
