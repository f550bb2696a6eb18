// Immutable texture storage (glTexStorage2D, glTexStorage3D and the
// multisample storage commands), three-dimensional and array images,
// paletted images, texture buffers and the operations they share with the
// level definitions: emptying every level before new storage, the level
// size rule of storage chains and the compressed-format classes of the
// layered targets.
#ifndef GLES_CSTATE_OBJECTS_TEXTURE_GLES_TEXTURE_STORAGE_H
#define GLES_CSTATE_OBJECTS_TEXTURE_GLES_TEXTURE_STORAGE_H

#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <stdint.h>

#include "gles/cobj/cobj_format.h"
#include "gles/cobj/gles_format.h"

struct gles_context;
struct gles_texture;

// Storage commands.
void gles_tex_storage_2d(gles_context* context, GLenum target, GLsizei levels, GLenum internalformat, GLsizei width,
                         GLsizei height, GLuint usage_form);
void gles_tex_storage_3d(gles_context* context, GLenum target, GLsizei levels, GLenum internalformat, GLsizei width,
                         GLsizei height, GLsizei depth);
void gles_tex_storage_multisample(gles_context* context, GLenum target, GLsizei samples, GLenum internalformat,
                                  GLsizei width, GLsizei height, GLsizei depth, GLboolean fixedsamplelocations);
// 1 valid (with the target index), 0 after recording the error.
int gles_texture_check_storage_2d(gles_context* context, GLenum target, GLsizei width, GLsizei height,
                                  GLsizei levels, uint32_t* index);
// Builds the storage of the texture bound to the target index at the
// active unit; records its own errors.  Nothing of the texture changes
// unless every surface of the new storage has its memory.
void gles_texture_storage_build(gles_context* context, uint32_t width, uint32_t height, uint32_t depth,
                                uint32_t samples, uint32_t levels, uint32_t target, const gles_format* format,
                                int fixed_sample_locations, int linear);
uint32_t gles_texture_storage_layout_hook(gles_context* context, uint32_t layout);
// Level l + 1's image and allocation size from level l's, for a format of
// the given block size.
void gles_texture_storage_next_level(const cobj_size* image, const cobj_size* allocation, const cobj_size* block,
                                     cobj_size* next_image, cobj_size* next_allocation);

// Ends any EGL sharing and empties every level (the texture locked).
void gles_texture_detach_all(gles_texture* texture);

// Whether a compressed row may be used with a layered target index: the
// 3D target takes ASTC and S3TC only, the array targets every compressed
// row but ASTC with three-dimensional blocks.  Uncompressed rows pass.
int gles_texture_compressed_class_allowed(uint32_t target, uint32_t row);

#endif
