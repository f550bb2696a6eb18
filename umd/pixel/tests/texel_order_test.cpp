// The shared texel orders against the worked examples of the hardware
// description, typed from it: the whole 16x16 block table, the quad and
// tile orders, the check values both drivers' descriptions give, and the
// second (bit-by-bit) form of the block order, which must agree with the
// first.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <utility>

#include "umd/pixel/texel_order.h"

namespace {

using namespace Gpu::Pixel;

// Slot of texel (x, y) of a 16x16 block, row y by column x.
constexpr uint8_t BLOCK_TABLE[16][16] = {
    {32, 33, 36, 37, 48, 49, 52, 53, 64, 65, 68, 69, 80, 81, 84, 85},
    {34, 35, 38, 39, 50, 51, 54, 55, 66, 67, 70, 71, 82, 83, 86, 87},
    {40, 41, 44, 45, 56, 57, 60, 61, 72, 73, 76, 77, 88, 89, 92, 93},
    {42, 43, 46, 47, 58, 59, 62, 63, 74, 75, 78, 79, 90, 91, 94, 95},
    {16, 17, 20, 21, 0, 1, 4, 5, 112, 113, 116, 117, 96, 97, 100, 101},
    {18, 19, 22, 23, 2, 3, 6, 7, 114, 115, 118, 119, 98, 99, 102, 103},
    {24, 25, 28, 29, 8, 9, 12, 13, 120, 121, 124, 125, 104, 105, 108, 109},
    {26, 27, 30, 31, 10, 11, 14, 15, 122, 123, 126, 127, 106, 107, 110, 111},
    {224, 225, 228, 229, 240, 241, 244, 245, 128, 129, 132, 133, 144, 145, 148, 149},
    {226, 227, 230, 231, 242, 243, 246, 247, 130, 131, 134, 135, 146, 147, 150, 151},
    {232, 233, 236, 237, 248, 249, 252, 253, 136, 137, 140, 141, 152, 153, 156, 157},
    {234, 235, 238, 239, 250, 251, 254, 255, 138, 139, 142, 143, 154, 155, 158, 159},
    {208, 209, 212, 213, 192, 193, 196, 197, 176, 177, 180, 181, 160, 161, 164, 165},
    {210, 211, 214, 215, 194, 195, 198, 199, 178, 179, 182, 183, 162, 163, 166, 167},
    {216, 217, 220, 221, 200, 201, 204, 205, 184, 185, 188, 189, 168, 169, 172, 173},
    {218, 219, 222, 223, 202, 203, 206, 207, 186, 187, 190, 191, 170, 171, 174, 175},
};

// The quad stored at each position of a block, quad row by quad column.
constexpr uint8_t QUAD_TABLE[4][4] = {{2, 3, 4, 5}, {1, 0, 7, 6}, {14, 15, 8, 9}, {13, 12, 11, 10}};

// The block of a tile at each position, block row by block column.
constexpr uint8_t TILE_TABLE[4][4] = {{0, 1, 4, 5}, {2, 3, 6, 7}, {8, 9, 12, 13}, {10, 11, 14, 15}};

TEST(TexelOrderTest, BlockTableSlotBySlot)
{
    for (uint32_t y = 0; y < 16; ++y) {
        for (uint32_t x = 0; x < 16; ++x) {
            SCOPED_TRACE(testing::Message() << "texel " << x << "," << y);
            EXPECT_EQ(BLOCK_TEXEL_ORDER[y * 16 + x], BLOCK_TABLE[y][x]);
            EXPECT_EQ(InBlock(x, y), BLOCK_TABLE[y][x]);
            // Only the low four bits of a surface coordinate count.
            EXPECT_EQ(InBlock(x + 16 * 5, y + 16 * 3), BLOCK_TABLE[y][x]);
        }
    }
    std::set<uint32_t> slots(BLOCK_TEXEL_ORDER.begin(), BLOCK_TEXEL_ORDER.end());
    EXPECT_EQ(slots.size(), 256u) << "every slot of a block holds one texel";
}

TEST(TexelOrderTest, QuadAndTileOrders)
{
    for (uint32_t v = 0; v < 4; ++v) {
        for (uint32_t u = 0; u < 4; ++u) {
            SCOPED_TRACE(testing::Message() << "column " << u << " row " << v);
            EXPECT_EQ(QuadOrder(u, v), QUAD_TABLE[v][u]);
            EXPECT_EQ(QUAD_PLACES[QUAD_TABLE[v][u]].column, u);
            EXPECT_EQ(QUAD_PLACES[QUAD_TABLE[v][u]].row, v);
            EXPECT_EQ(TILE_BLOCK_ORDER[v * 4 + u], TILE_TABLE[v][u]);
            EXPECT_EQ(BlockInTile(u, v), TILE_TABLE[v][u]);
        }
    }
    // The GL description lists the quads in the order they are stored.
    const std::pair<uint8_t, uint8_t> visits[16] = {{1, 1}, {0, 1}, {0, 0}, {1, 0}, {2, 0}, {3, 0}, {3, 1}, {2, 1},
                                                    {2, 2}, {3, 2}, {3, 3}, {2, 3}, {1, 3}, {0, 3}, {0, 2}, {1, 2}};
    for (uint32_t n = 0; n < 16; ++n) {
        EXPECT_EQ(QUAD_PLACES[n].column, visits[n].first) << "quad " << n;
        EXPECT_EQ(QUAD_PLACES[n].row, visits[n].second) << "quad " << n;
    }
}

struct IndexCase {
    const char* kind;
    uint32_t (*index)(uint32_t, uint32_t);
    uint32_t x;
    uint32_t y;
    uint32_t expected;
};

// The check values of both descriptions: the Vulkan engine's block,
// 32x16 and tile indexes and the GL engine's block-kernel check values.
TEST(TexelOrderTest, CheckValues)
{
    const IndexCase cases[] = {
        {"block", InBlock, 0, 0, 32},      {"block", InBlock, 1, 0, 33},        {"block", InBlock, 0, 1, 34},
        {"block", InBlock, 4, 5, 2},       {"block", InBlock, 4, 4, 0},         {"block", InBlock, 3, 3, 47},
        {"block", InBlock, 7, 7, 15},      {"block", InBlock, 8, 8, 128},       {"block", InBlock, 12, 12, 160},
        {"block", InBlock, 15, 0, 85},     {"block", InBlock, 0, 15, 218},      {"block", InBlock, 15, 15, 175},
        {"32x16", InBlock8bpp, 17, 0, 289}, {"32x16", InBlock8bpp, 15, 15, 175}, {"tile", InTile, 20, 5, 258},
        {"tile", InTile, 63, 63, 4015},    {"tile", InTile, 0, 0, 32},
    };
    for (const IndexCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kind << " " << c.x << "," << c.y);
        EXPECT_EQ(c.index(c.x, c.y), c.expected);
    }
}

// The GL description gives the block order bit by bit, low to high: x0,
// y0, x1, y1, x2 XOR y2, NOT(x3 XOR y2), x3 XOR y3, y3; for 32x16 blocks
// bit 8 is x4, and 64x64 tiles order their blocks by x4, y4, x5, y5.  The
// Vulkan description gives it as quads in a table; both must name the
// same slots everywhere in a tile.
TEST(TexelOrderTest, BitFormAgreesWithTableForm)
{
    const auto bit = [](uint32_t v, uint32_t n) { return (v >> n) & 1; };
    for (uint32_t y = 0; y < 64; ++y) {
        for (uint32_t x = 0; x < 64; ++x) {
            const uint32_t block = bit(x, 0) | bit(y, 0) << 1 | bit(x, 1) << 2 | bit(y, 1) << 3 |
                                   (bit(x, 2) ^ bit(y, 2)) << 4 | (1 ^ bit(x, 3) ^ bit(y, 2)) << 5 |
                                   (bit(x, 3) ^ bit(y, 3)) << 6 | bit(y, 3) << 7;
            ASSERT_EQ(InBlock(x, y), block) << x << "," << y;
            ASSERT_EQ(InBlock8bpp(x, y), block | bit(x, 4) << 8) << x << "," << y;
            ASSERT_EQ(InTile(x, y), block | bit(x, 4) << 8 | bit(y, 4) << 9 | bit(x, 5) << 10 | bit(y, 5) << 11)
                << x << "," << y;
        }
    }
}

// A 16x16 square of 1-byte texels whose texel (x, y) holds 16 y + x, laid
// into a block by the order: the bytes the GL description lists.
TEST(TexelOrderTest, OneByteSquareIntoBlock)
{
    uint8_t block[256] = {};
    for (uint32_t i = 0; i < 256; ++i) {
        block[BLOCK_TEXEL_ORDER[i]] = static_cast<uint8_t>(i);
    }
    const std::pair<uint32_t, uint8_t> bytes[] = {{0, 68},   {1, 69},    {2, 84},    {15, 119}, {16, 64},
                                                  {32, 0},   {128, 136}, {175, 255}, {255, 183}};
    for (const auto& [at, value] : bytes) {
        EXPECT_EQ(block[at], value) << "byte " << at;
    }
}

}  // namespace
