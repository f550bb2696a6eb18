// An independent model of the block layouts for the copy-engine tests:
// where texel (c, r) lies inside a 16 x 16 block, and the image records
// the tests describe memory with.
#ifndef GLES_COBJ_TESTS_COBJ_CPU_MODEL_H
#define GLES_COBJ_TESTS_COBJ_CPU_MODEL_H

#include <initializer_list>
#include <vector>

#include "gles/cobj/cobj_cpu.h"

namespace CobjCpuModel {

inline cobj_format WordOf(uint32_t id, uint32_t layout, std::initializer_list<uint32_t> selectors = {0, 1, 2, 3})
{
    std::vector<uint32_t> s(selectors);
    return cobj_format_make(id, s.data(), 16, layout);
}

// Index of texel (c, r) inside a 16 x 16 block, from the sub-block walk
// (1,1) (0,1) (0,0) (1,0) (2,0) (3,0) (3,1) (2,1) (2,2) (3,2) (3,3) (2,3)
// (1,3) (0,3) (0,2) (1,2) and Morton order inside each 4 x 4 sub-block.
inline uint32_t BlockIndex(uint32_t c, uint32_t r)
{
    static const uint32_t walk[16][2] = {{1, 1}, {0, 1}, {0, 0}, {1, 0}, {2, 0}, {3, 0}, {3, 1}, {2, 1},
                                         {2, 2}, {3, 2}, {3, 3}, {2, 3}, {1, 3}, {0, 3}, {0, 2}, {1, 2}};
    uint32_t sub = 0;
    while (walk[sub][0] != c / 4 || walk[sub][1] != r / 4) {
        ++sub;
    }
    const uint32_t lc = c % 4;
    const uint32_t lr = r % 4;
    return 16 * sub + (lc & 1) + 2 * (lr & 1) + 4 * (lc >> 1) + 8 * (lr >> 1);
}

// Texel (x, y) of a layout-2 image of w x h 4-byte texels whose rows of
// blocks (or tiles) lie pitch bytes apart.
inline uint64_t ModelOffset(uint32_t w, uint32_t h, uint64_t pitch, uint32_t x, uint32_t y)
{
    const uint64_t block = 256 * 4;
    const uint64_t texel = BlockIndex(x % 16, y % 16) * 4;
    if (w < 64 || h < 64) {
        return (y / 16) * pitch + (x / 16) * block + texel;
    }
    const uint32_t bx = (x % 64) / 16;
    const uint32_t by = (y % 64) / 16;
    const uint32_t morton = (bx & 1) + 2 * (by & 1) + 4 * (bx >> 1) + 8 * (by >> 1);
    return (y / 64) * pitch + (x / 64) * 16 * block + morton * block + texel;
}

// A texel value that names its position.
inline uint32_t TexelValue(uint32_t x, uint32_t y)
{
    return 0x01000000u | (y << 12) | x;
}

inline cobj_cpu_image ImageOf(const void* base, cobj_format word, int32_t x_step_bits, int32_t y_step_bits,
                              uint32_t w, uint32_t h, uint64_t z_step = 0, uint32_t d = 1)
{
    cobj_cpu_image image{};
    image.base = reinterpret_cast<uint64_t>(base);
    image.x_step_bits = x_step_bits;
    image.x_step_bytes = static_cast<uint64_t>(x_step_bits < 0 ? -x_step_bits : x_step_bits) / 8;
    image.y_step_bits = y_step_bits;
    image.z_step_bytes = z_step;
    image.format = word;
    image.extent[0] = w;
    image.extent[1] = h;
    image.extent[2] = d;
    return image;
}

}  // namespace CobjCpuModel

#endif
