// The GL object operations that EGL images and syncs reach through the
// client API: images of texture levels, cube-map faces and renderbuffers
// are made from the named objects' own storage, and the fences are the
// fence objects'.  An image holds the storage's own surface, so the GL
// objects that later take the image share it with the source object.
#ifndef GLES_CSTATE_OBJECTS_GLES_EGL_OBJECTS_H
#define GLES_CSTATE_OBJECTS_GLES_EGL_OBJECTS_H

#include "gles/egl/egl_client_api.h"

extern const egl_gl_object_ops gles_egl_object_ops;

#endif
