// PLACEHOLDER GL object operations that EGL images and syncs reach through
// the client API.  Textures are GL objects built later with their name
// tables; until then no texture name is known.  The renderbuffer and fence
// operations are the renderbuffer and fence objects' own.
#ifndef GLES_CSTATE_PLACEHOLDERS_GLES_EGL_OBJECTS_H
#define GLES_CSTATE_PLACEHOLDERS_GLES_EGL_OBJECTS_H

#include "gles/egl/egl_client_api.h"

extern const egl_gl_object_ops gles_egl_object_ops;

#endif
