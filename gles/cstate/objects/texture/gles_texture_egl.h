// Texture levels shared with EGL images: the GL side of eglCreateImage
// from a texture level or cube face, glEGLImageTargetTexture2DOES, and
// the copy-on-write of levels an image shares when the texture changes.
#ifndef GLES_CSTATE_OBJECTS_TEXTURE_GLES_TEXTURE_EGL_H
#define GLES_CSTATE_OBJECTS_TEXTURE_GLES_TEXTURE_EGL_H

#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <stdint.h>

#include "gles/cobj/gles_format.h"

struct cobj_surface;
struct gles_context;
struct gles_texture;

enum : uint8_t {
    GLES_OUTSIDE_PBUFFER = 0,
    GLES_OUTSIDE_EGL_IMAGE = 1,
};

// A surface from outside GL installed as one level.
struct gles_outside_level {
    uint32_t index;         // grid index
    cobj_surface* surface;  // the caller's reference
    gles_format format;
    uint8_t kind;
    uint8_t has_crop;
    int32_t crop[4];  // x, y, width, height
    uint32_t outside_size[2];
};

// The level's surface, shared and immutable from now on, to `out` with
// one reference: 0, 6 when it is shared already, 7 when the texture or
// level cannot give one, or another status.  The GL error state the
// application sees is left as it was.
int gles_egl_image_from_texture_2d(gles_context* context, uint32_t name, int32_t level, cobj_surface** out);
int gles_egl_image_from_texture_face(gles_context* context, uint32_t name, int32_t level, uint32_t face,
                                     cobj_surface** out);
void gles_egl_image_target_texture_2d(gles_context* context, GLenum target, GLeglImageOES image);
// 0, or a status of the update or 2 when memory runs out.
int gles_texture_set_outside_level(gles_texture* texture, const gles_outside_level* def);
// Before a level of a texture that shares levels with EGL images changes
// (the texture locked): mode 0 gives every shared level a private copy,
// mode 1 empties level `kept` and copies the others, mode 2 copies level
// `kept` and empties the others.  0, or the status that stopped it (3 for
// a target other than 2D and cube map); a level whose copy fails keeps
// the shared surface.
int gles_texture_orphan_egl_images(gles_texture* texture, int* changed, int mode, uint32_t kept);
// Drops the texture object's hold on the EGL image it samples.
void gles_texture_egl_release(gles_texture* texture);

#endif
