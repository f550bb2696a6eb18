// PLACEHOLDER of the GL format table, which is built later: only the
// format word of the placeholder textures bound to unused targets, and
// the rows a texture buffer may use with their pixel format words.
#ifndef GLES_COBJ_PLACEHOLDERS_GLES_FORMAT_H
#define GLES_COBJ_PLACEHOLDERS_GLES_FORMAT_H

#include "gles/cobj/cobj_format.h"

// The word of a placeholder format id whose samples read (0, 0, 0, 1),
// in the adaptive 64 x 64 tiled layout.
cobj_format gles_format_placeholder_word(uint32_t format_id);

struct gles_context;

// The row of a sized internal format; 0 for none.  Only the sized formats
// of texture buffers have rows so far.
uint32_t gles_format_row_for_sized(uint32_t internalformat);

// The pixel format word of a row: the row's id and selectors (the client
// form is the same for the rows held here), the layout code in bits
// 24-27.  None of these rows may be VRLC-compressed or is a depth or
// stencil row, so neither flag bit is ever set; rows without an entry
// give id 0 with all selectors 6 (0 in the client form and for row 0).
cobj_format gles_format_gpu_format(gles_context* context, uint32_t row, int client_form, uint32_t layout,
                                   int vrlc_allowed);

#endif
