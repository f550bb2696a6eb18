// The per-API operation tables' bodies: the GL state provides the
// capabilities, queries, strings and hints; the active texture unit
// belongs to the texture objects and stays a PLACEHOLDER until they exist.
#ifndef GLES_CSTATE_PLACEHOLDERS_GLES_STATE_OPS_H
#define GLES_CSTATE_PLACEHOLDERS_GLES_STATE_OPS_H

#include <GLES2/gl2.h>

#include "gles/cstate/gles_query.h"
#include "gles/cstate/gles_state.h"
#include "gles/cstate/gles_strings.h"

struct gles_context;

void gles1_set_active_texture(gles_context* context, GLenum texture);
void gles_set_active_texture(gles_context* context, GLenum texture);

#endif
