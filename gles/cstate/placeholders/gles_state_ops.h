// PLACEHOLDER operations of the GL context state (capabilities, queries,
// strings, hints) that fill the per-API operation tables.  The GL context
// state is built later: until then there is no capability or query state,
// so enables change nothing, queries write nothing and capabilities read
// as disabled; argument checks, hints' accepted values and the strings
// that need no state are as the state layer will have them.
#ifndef GLES_CSTATE_PLACEHOLDERS_GLES_STATE_OPS_H
#define GLES_CSTATE_PLACEHOLDERS_GLES_STATE_OPS_H

#include <GLES2/gl2.h>

#include "gles/cstate/gles_strings.h"

struct gles_context;

void gles1_set_active_texture(gles_context* context, GLenum texture);
void gles_set_active_texture(gles_context* context, GLenum texture);
void gles1_disable(gles_context* context, GLenum capability);
void gles2_disable(gles_context* context, GLenum capability);
void gles1_enable(gles_context* context, GLenum capability);
void gles2_enable(gles_context* context, GLenum capability);
void gles1_get_booleanv(gles_context* context, GLenum pname, GLboolean* data);
void gles2_get_booleanv(gles_context* context, GLenum pname, GLboolean* data);
void gles1_get_floatv(gles_context* context, GLenum pname, GLfloat* data);
void gles2_get_floatv(gles_context* context, GLenum pname, GLfloat* data);
void gles1_get_integerv(gles_context* context, GLenum pname, GLint* data);
void gles2_get_integerv(gles_context* context, GLenum pname, GLint* data);
void gles1_hint(gles_context* context, GLenum target, GLenum mode);
void gles2_hint(gles_context* context, GLenum target, GLenum mode);
GLboolean gles1_is_enabled(gles_context* context, GLenum capability);
GLboolean gles2_is_enabled(gles_context* context, GLenum capability);

#endif
