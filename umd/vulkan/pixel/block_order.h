// The orders of the GPU's block-interleaved layouts: where clump (x, y)
// lies inside a 16x16 block, inside a 32x16 block of 8-bit clumps and
// inside a 64x64 tile.  Bit operations on x and y; the fast paths keep the
// same orders as tables built from these at compile time.
#ifndef UMD_VULKAN_PIXEL_BLOCK_ORDER_H
#define UMD_VULKAN_PIXEL_BLOCK_ORDER_H

#include <cstdint>

namespace Core {
namespace BlockOrder {

constexpr uint32_t BLOCK_SIDE = 16;       // clumps per block side
constexpr uint32_t BLOCK_CLUMPS = 256;    // clumps per 16x16 block
constexpr uint32_t TILE_SIDE = 64;        // clumps per tile side
constexpr uint32_t TILE_CLUMPS = 4096;    // clumps per tile
constexpr uint32_t TILE_BLOCKS_SIDE = 4;  // blocks per tile side

// The 4x4 interleave: bit 0 from bit 0 of u, bit 1 from bit 0 of v, bit 2
// from bit 1 of u, bit 3 from bit 1 of v.
constexpr uint32_t QuadIndex(uint32_t u, uint32_t v)
{
    return (u & 1) | ((v & 1) << 1) | ((u & 2) << 1) | ((v & 2) << 2);
}

// The order of the sixteen 4x4 quads of a block.
constexpr uint32_t QuadOrder(uint32_t u, uint32_t v)
{
    const uint32_t b0 = (u ^ v) & 1;
    const uint32_t b1 = ((u >> 1) ^ v ^ 1) & 1;
    const uint32_t b2 = ((u >> 1) ^ (v >> 1)) & 1;
    const uint32_t b3 = (v >> 1) & 1;
    return b0 | (b1 << 1) | (b2 << 2) | (b3 << 3);
}

// T(x, y): the slot of clump (x, y) of a 16x16 block; only the low four
// bits of x and y count.
constexpr uint32_t InBlock(uint32_t x, uint32_t y)
{
    return 16 * QuadOrder((x >> 2) & 3, (y >> 2) & 3) + QuadIndex(x & 3, y & 3);
}

// A 32x16 block of 8-bit clumps: its left 16x16 half, then its right one.
constexpr uint32_t InBlock8bpp(uint32_t x, uint32_t y)
{
    return BLOCK_CLUMPS * ((x >> 4) & 1) + InBlock(x, y);
}

// A 64x64 tile: its sixteen 16x16 blocks in the 4x4 interleave.
constexpr uint32_t InTile(uint32_t x, uint32_t y)
{
    return BLOCK_CLUMPS * QuadIndex((x >> 4) & 3, (y >> 4) & 3) + InBlock(x, y);
}

}  // namespace BlockOrder
}  // namespace Core

#endif
