// The GL format checks that record their own GL errors: glCopyTex*
// source and destination formats, and renderbuffer sample counts.
#ifndef GLES_CSTATE_GLES_FORMAT_CHECKS_H
#define GLES_CSTATE_GLES_FORMAT_CHECKS_H

#include <stdint.h>

#include "gles/cobj/gles_format.h"

struct gles_context;

// 1 when a read buffer of word source may be copied into a texture of word
// destination; 0 after recording GL_INVALID_OPERATION.  relaxed lets
// channel widths differ.
int gles_copy_tex_check_formats(gles_context* context, cobj_format source, cobj_format destination, int relaxed);

// 1 when the row may be multisampled with *samples, which becomes the
// count the hardware uses; 0 otherwise, after recording GL_INVALID_VALUE
// for a count out of range.
int gles_renderbuffer_check_samples(gles_context* context, uint32_t row, int32_t* samples);

#endif
