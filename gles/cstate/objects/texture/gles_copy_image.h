// glCopyImageSubData between texture levels and renderbuffers.
#ifndef GLES_CSTATE_OBJECTS_TEXTURE_GLES_COPY_IMAGE_H
#define GLES_CSTATE_OBJECTS_TEXTURE_GLES_COPY_IMAGE_H

// Set ahead of the GL header, since the Khronos headers test this macro while they are being read
// to decide whether extension entry points get prototypes; defining it afterwards would be too
// late.
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>

struct gles_context;

void gles_copy_image_sub_data(gles_context* context, GLuint src_name, GLenum src_target, GLint src_level,
                              GLint src_x, GLint src_y, GLint src_z, GLuint dst_name, GLenum dst_target,
                              GLint dst_level, GLint dst_x, GLint dst_y, GLint dst_z, GLsizei src_width,
                              GLsizei src_height, GLsizei src_depth);

#endif
