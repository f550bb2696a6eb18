// Border colours of expanded texture descriptors: the sampler state's
// border colour converted into the representation of the texture's
// hardware format, written into the first four words of the descriptor's
// second half.
#ifndef GLES_CSTATE_DRAW_PSO_CSTATE_BORDER_COLOR_H
#define GLES_CSTATE_DRAW_PSO_CSTATE_BORDER_COLOR_H

#include <stdint.h>

#include "gles/cobj/cobj_format.h"

// The hardware format table's row of a view format, as far as border
// colours read it: the numeric class (1 unsigned unit range, 2 and 4
// signed unit range, 3 unsigned integer, 7 half float, 8 float), the sRGB
// flag, the output word of each channel (above 3: the channel is absent)
// and the index of its maximum-value vector.  The table belongs to the
// format layer; the table builder hands the row of the entry's format.
struct cstate_hw_format_row {
    uint32_t numeric_class;
    uint32_t srgb;
    uint32_t channel_word[4];
    uint32_t max_vector;
};

// The largest code of each channel, by maximum-value vector.
inline constexpr uint32_t CSTATE_BORDER_MAX_VECTORS = 16;
extern const uint32_t cstate_border_max_values[CSTATE_BORDER_MAX_VECTORS][4];

// How the border colour was given.
enum : uint32_t {
    CSTATE_BORDER_UNSIGNED = 3,
    CSTATE_BORDER_SIGNED = 4,
    CSTATE_BORDER_FLOAT = 8,
};
// Luminance textures read red (and alpha) for every colour channel.
enum : uint8_t {
    CSTATE_BORDER_RGBA = 0,
    CSTATE_BORDER_LUMINANCE = 1,
    CSTATE_BORDER_LUMINANCE_ALPHA = 2,
};

struct cstate_border_color {
    uint32_t kind;
    uint32_t values[4];  // red, green, blue, alpha: bits of the given type
    uint8_t skip_srgb_decode;
    uint8_t luminance;
};

// Writes the words of the channels the format has; words of absent
// channels and of classes without a rule keep what the descriptor copy
// left in them.  `view_format` and `astc_decode_mode` are the entry's
// descriptor fields.
void cstate_encode_border_color(uint32_t words[4], uint32_t view_format, uint32_t astc_decode_mode,
                                cobj_format format, const cstate_hw_format_row* row,
                                const cstate_border_color* color);

#endif
