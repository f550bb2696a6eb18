// The per-API operation tables' bodies: the GL state provides the
// capabilities, queries, strings and hints; the texture objects the active
// texture unit.
#ifndef GLES_CSTATE_PLACEHOLDERS_GLES_STATE_OPS_H
#define GLES_CSTATE_PLACEHOLDERS_GLES_STATE_OPS_H

#include <GLES2/gl2.h>

#include "gles/cstate/objects/gles_query.h"
#include "gles/cstate/state/gles_state.h"
#include "gles/cstate/state/gles_strings.h"
#include "gles/cstate/objects/texture/gles_texture_image_unit.h"

#endif
