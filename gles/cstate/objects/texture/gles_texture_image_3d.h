// Three-dimensional and array texture images: the command bodies of
// glTexImage3D, glTexSubImage3D, glCompressedTexImage3D,
// glCompressedTexSubImage3D, glCopyTexSubImage3D and their OES forms.
#ifndef GLES_CSTATE_OBJECTS_TEXTURE_GLES_TEXTURE_IMAGE_3D_H
#define GLES_CSTATE_OBJECTS_TEXTURE_GLES_TEXTURE_IMAGE_3D_H

// Declares the command bodies that define, update or copy into images with a depth, with the
// context passed explicitly as the first argument. The compressed image commands work in two
// steps: gles_texture_check_image_3d turns the GL target into an index, and
// gles_texture_define_image_3d takes that index, not the enum, together with the source and
// internal format records. The sub-image and copy commands address a box or slice inside a level
// that has to be defined beforehand. The commands return nothing, so a failure has to be read from
// the context's error state.
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <stdint.h>

#include "gles/cobj/gles_format.h"

struct gles_context;

// `internalformat` is signed here, as in the core GL prototype, while the OES form takes a GLenum,
// so the two have different function types.
void gles_tex_image_3d(gles_context* context, GLenum target, GLint level, GLint internalformat, GLsizei width,
                       GLsizei height, GLsizei depth, GLint border, GLenum format, GLenum type, const void* pixels);
void gles_tex_image_3d_oes(gles_context* context, GLenum target, GLint level, GLenum internalformat, GLsizei width,
                           GLsizei height, GLsizei depth, GLint border, GLenum format, GLenum type,
                           const void* pixels);
// For a 2D array target `zoffset` and `depth` count layers: zoffset 2 with depth 3 covers layers 2
// to 4.
void gles_tex_sub_image_3d(gles_context* context, GLenum target, GLint level, GLint xoffset, GLint yoffset,
                           GLint zoffset, GLsizei width, GLsizei height, GLsizei depth, GLenum format, GLenum type,
                           const void* pixels);
void gles_tex_sub_image_3d_oes(gles_context* context, GLenum target, GLint level, GLint xoffset, GLint yoffset,
                               GLint zoffset, GLsizei width, GLsizei height, GLsizei depth, GLenum format,
                               GLenum type, const void* pixels);
// `image_size` is the byte count of `data` and has to agree with the format and dimensions. With
// 8-byte 4x4 blocks, a 10x4x2 image takes 3x1 blocks per slice, so 24 bytes per slice and 48 in
// total.
void gles_compressed_tex_image_3d(gles_context* context, GLenum target, GLint level, GLenum internalformat,
                                  GLsizei width, GLsizei height, GLsizei depth, GLint border, GLsizei image_size,
                                  const void* data);
void gles_compressed_tex_image_3d_oes(gles_context* context, GLenum target, GLint level, GLenum internalformat,
                                      GLsizei width, GLsizei height, GLsizei depth, GLint border, GLsizei image_size,
                                      const void* data);
void gles_compressed_tex_sub_image_3d(gles_context* context, GLenum target, GLint level, GLint xoffset,
                                      GLint yoffset, GLint zoffset, GLsizei width, GLsizei height, GLsizei depth,
                                      GLenum format, GLsizei image_size, const void* data);
void gles_compressed_tex_sub_image_3d_oes(gles_context* context, GLenum target, GLint level, GLint xoffset,
                                          GLint yoffset, GLint zoffset, GLsizei width, GLsizei height,
                                          GLsizei depth, GLenum format, GLsizei image_size, const void* data);
// There is no depth argument because one call fills one slice, the one at `zoffset`, from the
// framebuffer rectangle at x, y. Filling four slices takes four calls.
void gles_copy_tex_sub_image_3d(gles_context* context, GLenum target, GLint level, GLint xoffset, GLint yoffset,
                                GLint zoffset, GLint x, GLint y, GLsizei width, GLsizei height);
void gles_copy_tex_sub_image_3d_oes(gles_context* context, GLenum target, GLint level, GLint xoffset, GLint yoffset,
                                    GLint zoffset, GLint x, GLint y, GLsizei width, GLsizei height);

// The common tail of the two image commands: defines the level of the
// texture bound to the target index at the active unit.  `compressed` and
// `image_size` describe the data for the pixel-unpack buffer checks.
void gles_texture_define_image_3d(gles_context* context, GLint level, GLsizei width, GLsizei height, GLsizei depth,
                                  uint32_t target, const gles_format* source, const gles_format* internal,
                                  const void* pixels, int compressed, uint64_t image_size);
// The argument check of the compressed image commands: 1 valid with the
// target index, 0 after recording the error.
int gles_texture_check_image_3d(gles_context* context, GLenum target, GLint level, GLsizei width, GLsizei height,
                                GLsizei depth, GLint border, uint32_t* index);

#endif
