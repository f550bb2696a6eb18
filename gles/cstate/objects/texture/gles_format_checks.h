// The GL format checks that record their own GL errors (glCopyTex*
// source and destination formats, renderbuffer sample counts) and the
// client-memory layouts of uploads, which the unpack state shapes.
#ifndef GLES_CSTATE_OBJECTS_TEXTURE_GLES_FORMAT_CHECKS_H
#define GLES_CSTATE_OBJECTS_TEXTURE_GLES_FORMAT_CHECKS_H

#include <stdint.h>

#include "gles/cobj/gles_format.h"

struct gles_context;
struct gles_pixel_store;

// 1 when a read buffer of word source may be copied into a texture of word
// destination; 0 after recording GL_INVALID_OPERATION.  relaxed lets
// channel widths differ.
int gles_copy_tex_check_formats(gles_context* context, cobj_format source, cobj_format destination, int relaxed);

// 1 when the row may be multisampled with *samples, which becomes the
// count the hardware uses; 0 otherwise, after recording GL_INVALID_VALUE
// for a count out of range.
int gles_renderbuffer_check_samples(gles_context* context, uint32_t row, int32_t* samples);

// Client memory of an upload, as the CPU transfer engine describes it.
struct gles_upload_layout {
    uint64_t offset;          // bytes to the first texel
    uint32_t x_step_bits;
    uint32_t row_pitch_bits;
    uint64_t image_stride;    // bytes from one image to the next
    uint64_t bytes_spanned;   // from the first texel to past the last
    cobj_format format;       // the row's client word, linear
};

// The layout of width x height x depth texels of the row under the unpack
// state (a zero row length and image height already replaced by the width
// and height): 0, or 3 when any step does not fit 32 bits.
int gles_format_upload_prepare(gles_context* context, gles_upload_layout* out, uint32_t row, const cobj_size* size,
                               const gles_pixel_store* unpack);
// Bytes one image of row length x image height occupies in client memory;
// 0 after recording internal error 3 when that does not fit.
uint64_t gles_format_upload_prepare_compressed(gles_context* context, uint32_t row, const gles_pixel_store* unpack);
// Bytes of compressed data of the size; 0 when a row of blocks does not
// fit.  Compressed rows only.
uint64_t gles_format_upload_layout(gles_context* context, uint32_t row, uint32_t width, uint32_t height,
                                   uint32_t depth);

#endif
