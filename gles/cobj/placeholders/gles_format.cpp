// PLACEHOLDER: see gles_format.h.
#include "gles/cobj/placeholders/gles_format.h"

cobj_format gles_format_placeholder_word(uint32_t format_id)
{
    const uint32_t zero_zero_zero_one[4] = {COBJ_SELECT_ZERO, COBJ_SELECT_ZERO, COBJ_SELECT_ZERO, COBJ_SELECT_ONE};
    return cobj_format_make(format_id, zero_zero_zero_one, 16, COBJ_LAYOUT_ADAPTIVE_64);
}
