// PLACEHOLDER of the GL format table, which is built later: only the
// format word of the placeholder textures bound to unused targets.
#ifndef GLES_COBJ_PLACEHOLDERS_GLES_FORMAT_H
#define GLES_COBJ_PLACEHOLDERS_GLES_FORMAT_H

#include "gles/cobj/cobj_format.h"

// The word of a placeholder format id whose samples read (0, 0, 0, 1),
// in the adaptive 64 x 64 tiled layout.
cobj_format gles_format_placeholder_word(uint32_t format_id);

#endif
