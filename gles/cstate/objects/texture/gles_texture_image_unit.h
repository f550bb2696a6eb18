// glBindImageTexture, the store every image-unit change goes through, and
// the two glActiveTexture bodies (OpenGL ES 2.0/3.x, and OpenGL ES 1.1,
// which also keeps the fixed-function texture matrix pointer current).
#ifndef GLES_CSTATE_OBJECTS_TEXTURE_GLES_TEXTURE_IMAGE_UNIT_H
#define GLES_CSTATE_OBJECTS_TEXTURE_GLES_TEXTURE_IMAGE_UNIT_H

#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <stdint.h>

struct gles_context;
struct gles_texture;

// `internal` nonzero admits GL_R8UI, for the driver's own dispatches.
void gles_bind_image_texture(gles_context* context, GLuint unit, GLuint texture, GLint level, GLboolean layered,
                             GLint layer, GLenum access, GLenum format, GLuint internal);
// Takes over the caller's reference on `texture`; without a texture the
// unit returns to its defaults whatever else is passed.
void gles_image_unit_set(gles_context* context, uint32_t unit, int32_t level, uint8_t layered, int32_t layer,
                         uint32_t access, uint32_t format, gles_texture* texture);
// Empties every image unit that holds the texture (it is being deleted).
void gles_image_units_release_texture(gles_context* context, const gles_texture* texture);

void gles_set_active_texture(gles_context* context, GLenum texture);
void gles_set_active_texture_es1(gles_context* context, GLenum texture);

#endif
