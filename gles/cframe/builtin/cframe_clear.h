// Clear values as the tile buffer takes them: a colour given as four
// floats or four integers becomes the 128-bit fill pattern of the
// attachment's pixel format, following the tile buffer's internal formats
// (4-, 5- and 6-bit colours clear through the 8- and 10-bit patterns).
#ifndef GLES_CFRAME_CFRAME_CLEAR_H
#define GLES_CFRAME_CFRAME_CLEAR_H

#include <stddef.h>
#include <stdint.h>

#include "gles/cobj/cobj_format.h"

// The clear values of one pass: per colour attachment red, green, blue and
// alpha words (floats for fixed-point and float formats, integers for
// integer formats), depth, stencil, and whether colour clears are
// sRGB-encoded.
struct cframe_clear_block {
    uint32_t colour[8][4];
    float depth;
    uint8_t stencil;
    uint8_t srgb;
};
static_assert(offsetof(cframe_clear_block, depth) == 128);
static_assert(offsetof(cframe_clear_block, stencil) == 132);
static_assert(offsetof(cframe_clear_block, srgb) == 133);

// A clear state: two words, then the clear block.
struct cframe_clear_state {
    uint64_t words[2];
    cframe_clear_block block;
};

// Writes the pattern of colour attachment `attachment`'s clear value for
// the format into out (at most out_size bytes of the 16).
void cframe_pack_clear_value(const cframe_clear_block* clear_block, void* out, size_t out_size,
                             cobj_format format_word, uint32_t attachment);

// Merges the masked channels of source into target: colour i bits 4i..4i+3
// select red, green, blue and alpha, bits 32-39 stencil bits, bit 40 depth.
// 1 when the target changed.
int cframe_clear_block_merge(cframe_clear_state* target, const cframe_clear_block* source, uint64_t mask);

#endif
