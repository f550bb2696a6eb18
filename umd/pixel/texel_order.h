// Where the GPU keeps each texel of its block-interleaved layouts: clump
// (x, y) inside a 16x16 block, inside a 32x16 block of 8-bit clumps, and
// inside a 64x64 tile of sixteen 16x16 blocks.  One description for both
// drivers: the Vulkan pixel engine and the GL transfer engine read and
// write the same images (dma-bufs pass between them), so they must agree
// on every slot.  The orders are bit operations on x and y; the tables
// are built from them at compile time for the kernels that walk a block
// slot by slot.
#ifndef UMD_PIXEL_TEXEL_ORDER_H
#define UMD_PIXEL_TEXEL_ORDER_H

#include <array>
#include <cstdint>

namespace Gpu {
namespace Pixel {

constexpr uint32_t BLOCK_SIDE = 16;       // clumps per block side
constexpr uint32_t BLOCK_CLUMPS = 256;    // clumps per 16x16 block
constexpr uint32_t TILE_SIDE = 64;        // clumps per tile side
constexpr uint32_t TILE_CLUMPS = 4096;    // clumps per 64x64 tile
constexpr uint32_t TILE_BLOCKS_SIDE = 4;  // blocks per tile side
constexpr uint32_t QUAD_SIDE = 4;         // clumps per side of a block's quads

// The 4x4 interleave: bit 0 from bit 0 of u, bit 1 from bit 0 of v, bit 2
// from bit 1 of u, bit 3 from bit 1 of v.  It orders the texels of a quad
// and the blocks of a tile.
constexpr uint32_t QuadIndex(uint32_t u, uint32_t v)
{
    return (u & 1) | ((v & 1) << 1) | ((u & 2) << 1) | ((v & 2) << 2);
}

// The order of the sixteen 4x4 quads of a block (quad column u, quad row
// v): a walk that keeps neighbouring quads close in memory.
constexpr uint32_t QuadOrder(uint32_t u, uint32_t v)
{
    const uint32_t b0 = (u ^ v) & 1;
    const uint32_t b1 = ((u >> 1) ^ v ^ 1) & 1;
    const uint32_t b2 = ((u >> 1) ^ (v >> 1)) & 1;
    const uint32_t b3 = (v >> 1) & 1;
    return b0 | (b1 << 1) | (b2 << 2) | (b3 << 3);
}

// The slot of clump (x, y) in its 16x16 block; only the low four bits of
// x and y count.
constexpr uint32_t InBlock(uint32_t x, uint32_t y)
{
    return 16 * QuadOrder((x >> 2) & 3, (y >> 2) & 3) + QuadIndex(x & 3, y & 3);
}

// A 32x16 block of 8-bit clumps: its left 16x16 half, then its right one.
constexpr uint32_t InBlock8bpp(uint32_t x, uint32_t y)
{
    return BLOCK_CLUMPS * ((x >> 4) & 1) + InBlock(x, y);
}

// The block (bx, by) of a tile, 0..3 each, in the tile's storage order.
constexpr uint32_t BlockInTile(uint32_t bx, uint32_t by)
{
    return QuadIndex(bx & 3, by & 3);
}

// A 64x64 tile: its sixteen 16x16 blocks in the 4x4 interleave.
constexpr uint32_t InTile(uint32_t x, uint32_t y)
{
    return BLOCK_CLUMPS * BlockInTile(x >> 4, y >> 4) + InBlock(x, y);
}

namespace Detail {

constexpr std::array<uint8_t, BLOCK_CLUMPS> MakeBlockTexelOrder()
{
    std::array<uint8_t, BLOCK_CLUMPS> order{};
    for (uint32_t i = 0; i < BLOCK_CLUMPS; ++i) {
        order[i] = static_cast<uint8_t>(InBlock(i % BLOCK_SIDE, i / BLOCK_SIDE));
    }
    return order;
}

constexpr std::array<uint8_t, TILE_BLOCKS_SIDE * TILE_BLOCKS_SIDE> MakeTileBlockOrder()
{
    std::array<uint8_t, TILE_BLOCKS_SIDE * TILE_BLOCKS_SIDE> order{};
    for (uint32_t i = 0; i < order.size(); ++i) {
        order[i] = static_cast<uint8_t>(BlockInTile(i % TILE_BLOCKS_SIDE, i / TILE_BLOCKS_SIDE));
    }
    return order;
}

// Where the quad stored q-th in a block lies.
struct QuadPlace {
    uint8_t column;
    uint8_t row;
};

constexpr std::array<QuadPlace, 16> MakeQuadPlaces()
{
    std::array<QuadPlace, 16> places{};
    for (uint32_t v = 0; v < QUAD_SIDE; ++v) {
        for (uint32_t u = 0; u < QUAD_SIDE; ++u) {
            places[QuadOrder(u, v)] = {static_cast<uint8_t>(u), static_cast<uint8_t>(v)};
        }
    }
    return places;
}

}  // namespace Detail

// Texel (x, y) of a 16x16 block lies in slot BLOCK_TEXEL_ORDER[y * 16 + x].
inline constexpr std::array<uint8_t, BLOCK_CLUMPS> BLOCK_TEXEL_ORDER = Detail::MakeBlockTexelOrder();
// Block (bx, by) of a 64x64 tile is block TILE_BLOCK_ORDER[by * 4 + bx].
inline constexpr std::array<uint8_t, TILE_BLOCKS_SIDE * TILE_BLOCKS_SIDE> TILE_BLOCK_ORDER =
    Detail::MakeTileBlockOrder();
// The quad stored q-th in a block: its quad column and row.
inline constexpr std::array<Detail::QuadPlace, 16> QUAD_PLACES = Detail::MakeQuadPlaces();

}  // namespace Pixel
}  // namespace Gpu

#endif
