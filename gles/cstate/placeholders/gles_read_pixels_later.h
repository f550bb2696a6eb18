// PLACEHOLDER read-pixel internals: the format and type check of a read
// and the read itself, which prepare the read attachment's storage and
// convert its pixels, are built with the framebuffer completeness and
// blit work.  Until then the check accepts every pair the front ends let
// through and the read fails as a placeholder does: it logs once, records
// GL_INVALID_OPERATION and writes the empty pixels of the request into
// client memory (nothing into a bound pixel-pack buffer, whose offset is
// no address).
#ifndef GLES_CSTATE_PLACEHOLDERS_GLES_READ_PIXELS_LATER_H
#define GLES_CSTATE_PLACEHOLDERS_GLES_READ_PIXELS_LATER_H

#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <stdint.h>

struct gles_context;

// 1 when the pair may be read, else 0 after recording the error.
int gles_read_pixels_check_format(gles_context* context, GLenum format, GLenum type);
// 1 when the read was performed, else 0.  buf_size is INT64_MAX for
// glReadPixels.
int gles_read_pixels_perform(gles_context* context, GLint x, GLint y, GLsizei width, GLsizei height, GLenum format,
                             GLenum type, int64_t buf_size, void* pixels);

#endif
