// The reorder fast path: the block and tile orders byte for byte, every
// 16x16 kernel against the generic one, and the region walker against a
// plain scalar reference over random data and ragged regions.
#include <gtest/gtest.h>
#include <vulkan/vulkan_core.h>

#include <algorithm>
#include <vector>

#include "umd/vulkan/pixel/fastpath_reorder.h"
#include "umd/vulkan/pixel/tests/pixel_test_support.h"

namespace {

using Op = Core::FastpathConversionOpType;
using PixelTest::BlockSlot;
using PixelTest::TileBlock;

// The block texel order, y by y.
constexpr uint8_t EXPECTED_ORDER[16][16] = {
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

// Checks both the kernels' order table and the test helper BlockSlot against the literal table.
// The later tests compute their expectations with BlockSlot, so a failure here has to be settled
// before theirs mean anything.
TEST(FastpathReorderTest, BlockAndTileOrders)
{
    for (uint32_t y = 0; y < 16; ++y) {
        for (uint32_t x = 0; x < 16; ++x) {
            EXPECT_EQ(Core::BLOCK_TEXEL_ORDER[y * 16 + x], EXPECTED_ORDER[y][x]) << x << "," << y;
            EXPECT_EQ(BlockSlot(x, y), EXPECTED_ORDER[y][x]) << x << "," << y;
        }
    }
    // Indexed by row of four blocks, then column. Index 6 is column 2, row 1, giving 4 + 2 = 6,
    // while index 10 is column 2, row 2, giving 4 + 8 = 12.
    const uint8_t tile[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(Core::TILE_BLOCK_ORDER[i], tile[i]) << i;
    }
    // A block holds 256 clumps and a tile 4096, so 4 * 256 = 1024 and 3 * 4096 = 12288. The 3-byte
    // clump is multiplied as given, not rounded up to a 4-byte slot.
    EXPECT_EQ(Core::NeonReorderGetBlockSizeByClump(4), 1024u);
    EXPECT_EQ(Core::NeonReorderGetTileSizeByClump(3), 12288u);
}

// Texel (x, y) of the linear rows lands at byte 4 T(x, y) of the block.
TEST(FastpathReorderTest, LinearToBlock32bitPlacesEveryTexelBySlot)
{
    uint32_t linear[16 * 16];
    for (uint32_t y = 0; y < 16; ++y) {
        for (uint32_t x = 0; x < 16; ++x) {
            // Each value carries its own coordinates: texel (3, 2) is 0xC0DE0203. A misplaced
            // texel therefore tells where it came from.
            linear[y * 16 + x] = 0xC0DE0000u | (y << 8) | x;
        }
    }
    uint32_t block[256] = {};
    NeonReorderLinearToBlock_32b_16x16(reinterpret_cast<unsigned char*>(block),
                                       reinterpret_cast<const unsigned char*>(linear), 64);
    for (uint32_t y = 0; y < 16; ++y) {
        for (uint32_t x = 0; x < 16; ++x) {
            EXPECT_EQ(block[EXPECTED_ORDER[y][x]], linear[y * 16 + x]) << x << "," << y;
        }
    }
    // Two fixed points written out by hand: slot 0 belongs to texel (4, 4), not to the corner (0,
    // 0), whose slot is 32, and the last texel (15, 15) sits in slot 175 rather than 255.
    EXPECT_EQ(block[0], linear[4 * 16 + 4]);
    EXPECT_EQ(block[175], linear[15 * 16 + 15]);
}

using BlockToLinearKernel = void (*)(unsigned char*, const unsigned char*, int64_t);
using LinearToBlockKernel = void (*)(unsigned char*, const unsigned char*, int64_t);
using FakeKernel = void (*)(unsigned char*, const unsigned char*, int64_t, uint32_t);

// One op with its kernels for both directions. The fake form takes an extra alpha value and is
// null for an op without one, so callers must test the pointer before using it.
struct KernelRow {
    Op op;
    BlockToLinearKernel toLinear;
    LinearToBlockKernel toBlock;
    FakeKernel fakeToBlock;
};

// Only the 24-, 48- and 96-bit copies have a fake form, because their texels are narrower than
// their slots and leave bytes to fill.
const KernelRow KERNELS[] = {
    {Op::B8G8R8A8_ToAndFrom_R8G8B8A8, NeonReorderBlockToLinear_B8G8R8A8_ToAndFrom_R8G8B8A8_16x16,
     NeonReorderLinearToBlock_B8G8R8A8_ToAndFrom_R8G8B8A8_16x16, nullptr},
    {Op::R8G8B8X8_To_R8G8B8A8, NeonReorderBlockToLinear_R8G8B8X8_To_R8G8B8A8_16x16,
     NeonReorderLinearToBlock_R8G8B8X8_To_R8G8B8A8_16x16, nullptr},
    {Op::R8G8B8_To_R8G8B8A8, NeonReorderBlockToLinear_R8G8B8_To_R8G8B8A8_16x16,
     NeonReorderLinearToBlock_R8G8B8_To_R8G8B8A8_16x16, nullptr},
    {Op::R8G8B8X8_To_R8G8B8, NeonReorderBlockToLinear_R8G8B8X8_To_R8G8B8_16x16,
     NeonReorderLinearToBlock_R8G8B8X8_To_R8G8B8_16x16, nullptr},
    {Op::Copy32b, NeonReorderBlockToLinear_32b_16x16, NeonReorderLinearToBlock_32b_16x16, nullptr},
    {Op::Copy8b, NeonReorderBlockToLinear_8b_16x16, NeonReorderLinearToBlock_8b_16x16, nullptr},
    {Op::Copy16b, NeonReorderBlockToLinear_16b_16x16, NeonReorderLinearToBlock_16b_16x16, nullptr},
    {Op::Copy24b, NeonReorderBlockToLinear_24b_16x16, NeonReorderLinearToBlock_24b_16x16,
     NeonReorderLinearToBlock_Fake_24b_16x16},
    {Op::Copy48b, NeonReorderBlockToLinear_48b_16x16, NeonReorderLinearToBlock_48b_16x16,
     NeonReorderLinearToBlock_Fake_48b_16x16},
    {Op::Copy64b, NeonReorderBlockToLinear_64b_16x16, NeonReorderLinearToBlock_64b_16x16, nullptr},
    {Op::Copy96b, NeonReorderBlockToLinear_96b_16x16, NeonReorderLinearToBlock_96b_16x16,
     NeonReorderLinearToBlock_Fake_96b_16x16},
    {Op::Copy128b, NeonReorderBlockToLinear_128b_16x16, NeonReorderLinearToBlock_128b_16x16, nullptr},
};

// Each whole-block kernel writes what the scalar reference writes, over a
// padded row pitch, and leaves every byte beside its texels alone.
TEST(FastpathReorderTest, WholeBlockKernelsMatchTheReference)
{
    for (const KernelRow& k : KERNELS) {
        SCOPED_TRACE(static_cast<int>(k.op));
        const PixelTest::OpShape shape = PixelTest::ShapeOf(k.op);
        // The two pitches have different paddings, so a kernel that assumed tight rows would
        // drift. A 4-byte op gets 69 bytes per source row and 71 per destination row.
        const int64_t srcPitch = 16 * shape.src + 5;
        const int64_t dstPitch = 16 * shape.dst + 7;
        const std::vector<uint8_t> block = PixelTest::RandomBytes(256 * shape.slot, 1);
        const std::vector<uint8_t> rows = PixelTest::RandomBytes(16 * srcPitch, 2);

        std::vector<uint8_t> linear = PixelTest::RandomBytes(16 * dstPitch, 3);
        // The expectation starts as a copy of the random destination, and the reference then
        // overwrites just the texels. Padding bytes must therefore keep their random values for
        // the whole-buffer comparison to hold.
        std::vector<uint8_t> expected = linear;
        for (uint32_t y = 0; y < 16; ++y) {
            for (uint32_t x = 0; x < 16; ++x) {
                PixelTest::ReferenceTexel(&expected[y * dstPitch + x * shape.dst],
                                          &block[BlockSlot(x, y) * shape.slot], k.op, false, 0);
            }
        }
        k.toLinear(linear.data(), block.data(), dstPitch);
        EXPECT_EQ(linear, expected);

        // The plain form runs for every op, the fake form only where the row has one.
        for (int fake = 0; fake < (k.fakeToBlock != nullptr ? 2 : 1); ++fake) {
            SCOPED_TRACE(fake);
            std::vector<uint8_t> out = PixelTest::RandomBytes(256 * shape.slot, 4);
            // Copied before the kernel runs, so in the plain pass the spare bytes of a wider slot
            // must keep their old random values, and in the fake pass they must hold the alpha
            // bytes.
            std::vector<uint8_t> want = out;
            for (uint32_t y = 0; y < 16; ++y) {
                for (uint32_t x = 0; x < 16; ++x) {
                    PixelTest::ReferenceTexel(&want[BlockSlot(x, y) * shape.slot],
                                              &rows[y * (16 * shape.src + 5) + x * shape.src], k.op, fake != 0,
                                              0xA1B2C3D4);
                }
            }
            if (fake != 0) {
                k.fakeToBlock(out.data(), rows.data(), 16 * shape.src + 5, 0xA1B2C3D4);
            } else {
                k.toBlock(out.data(), rows.data(), 16 * shape.src + 5);
            }
            EXPECT_EQ(out, want);
        }
    }
}

TEST(FastpathReorderTest, BlockToLinearAfterLinearToBlockIsIdentity)
{
    for (const KernelRow& k : KERNELS) {
        const PixelTest::OpShape shape = PixelTest::ShapeOf(k.op);
        // A round trip can only restore the rows if texels have one size on both sides and fill
        // their slot. Op 1 meets both conditions with 4 bytes throughout, yet has to be named,
        // because it overwrites the fourth byte with 255. Op 0 stays in, since applying its swap
        // twice restores the texel.
        if (k.op == Op::R8G8B8X8_To_R8G8B8A8 || shape.src != shape.dst || shape.slot != shape.src) {
            continue;  // the converting and widening forms lose or add bytes
        }
        SCOPED_TRACE(static_cast<int>(k.op));
        const std::vector<uint8_t> rows = PixelTest::RandomBytes(256 * shape.src, 5);
        std::vector<uint8_t> block(256 * shape.slot);
        std::vector<uint8_t> back(256 * shape.src);
        // The rows are tight here, 16 texels with no padding, so the comparison covers every byte
        // of the buffer. The same pitch serves the way back because source and destination texels
        // are equally wide.
        k.toBlock(block.data(), rows.data(), 16 * shape.src);
        k.toLinear(back.data(), block.data(), 16 * shape.src);
        EXPECT_EQ(back, rows);
    }
}

// Op 7 reads 4-byte slots and writes their first 3 bytes, as op 3 does;
// from rows into slots its fake form fills byte 3, its plain form leaves it.
TEST(FastpathReorderTest, TwentyFourBitForms)
{
    const std::vector<uint8_t> block = PixelTest::RandomBytes(1024, 6);
    // Sixteen rows of sixteen 3-byte texels, 48 bytes each without padding, against 256 slots of 4
    // bytes in the block.
    std::vector<uint8_t> viaOp3(16 * 48, 0xEE);
    std::vector<uint8_t> viaOp7(16 * 48, 0xEE);
    NeonReorderBlockToLinear_R8G8B8X8_To_R8G8B8_16x16(viaOp3.data(), block.data(), 48);
    NeonReorderBlockToLinear_24b_16x16(viaOp7.data(), block.data(), 48);
    EXPECT_EQ(viaOp3, viaOp7);

    const std::vector<uint8_t> rows = PixelTest::RandomBytes(16 * 48, 7);
    std::vector<uint8_t> fake(1024, 0xEE);
    std::vector<uint8_t> plain(1024, 0xEE);
    // Only the lowest byte of the alpha fits into the one spare byte of the slot, so 0x12345678
    // must leave 0x78 there.
    NeonReorderLinearToBlock_Fake_24b_16x16(fake.data(), rows.data(), 48, 0x12345678);
    NeonReorderLinearToBlock_24b_16x16(plain.data(), rows.data(), 48);
    for (uint32_t slot = 0; slot < 256; ++slot) {
        EXPECT_EQ(fake[slot * 4 + 3], 0x78) << slot;
        EXPECT_EQ(plain[slot * 4 + 3], 0xEE) << slot;
        EXPECT_EQ(0, std::memcmp(&fake[slot * 4], &plain[slot * 4], 3)) << slot;
    }
}

// Along each axis the head runs from the origin to the next multiple of 16 but never past the
// extent, then come the whole blocks, and the tail is the remainder. Origin 21 with extent 43 has
// a head of 32 - 21 = 11, which leaves 32: two whole blocks and no tail. Origin 3 with extent 7
// ends before the boundary, so all 7 are head.
TEST(FastpathReorderTest, SplitsAtBlockBoundaries)
{
    const struct {
        uint32_t origin, extent;
        uint32_t head, full, tail;
    } cases[] = {
        {0, 0, 0, 0, 0},   {5, 0, 0, 0, 0},    {0, 16, 0, 1, 0},   {0, 37, 0, 2, 5},  {5, 30, 11, 1, 3},
        {3, 7, 7, 0, 0},   {15, 1, 1, 0, 0},   {15, 2, 1, 0, 1},   {16, 16, 0, 1, 0}, {21, 43, 11, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.origin << " + " << c.extent);
        Core::TransferNeonBlockSplit split{};
        // Both axes get the same origin and extent, so the heights must repeat the widths.
        Core::NeonReorderBlockSplitInit(split, {c.origin, c.origin, 0}, {c.extent, c.extent, 1}, 4);
        EXPECT_EQ(split.headWidth, c.head);
        EXPECT_EQ(split.fullColumns, c.full);
        EXPECT_EQ(split.tailWidth, c.tail);
        EXPECT_EQ(split.headHeight, c.head);
        EXPECT_EQ(split.fullRows, c.full);
        EXPECT_EQ(split.tailHeight, c.tail);
        // The tile split takes the origin inside its tile modulo a block.
        Core::TransferNeonTileSplit tile{};
        // The added 32 and 48 are multiples of 16, so the expected numbers do not change. With
        // origin 21 the column becomes 53, still 5 into its block, and the head is still 11.
        Core::NeonReorderTileSplitInit(tile, {c.origin + 32, c.origin + 48, 0}, {c.extent, c.extent, 1});
        EXPECT_EQ(tile.headWidth, c.head);
        EXPECT_EQ(tile.fullColumns, c.full);
        EXPECT_EQ(tile.tailHeight, c.tail);
    }
}

// Block (bx, by) of a tile is number bx0 + 2 by0 + 4 bx1 + 8 by1; the
// steps go right and down from block to block.
TEST(FastpathReorderTest, TileWalkPlacement)
{
    // One whole tile of 4-byte texels: 16 blocks of 1024 bytes.
    std::vector<uint8_t> tile(4 * 4096);
    Core::TransferNeonConvertInfo info{};
    // Far larger than the tile, which makes the pitch easy to spot in the last vertical step. It
    // enters the step arithmetic only; the test never reads or writes through the cursor.
    info.pitch = 1000000;
    info.texelBytes = 4;
    const uint32_t b = 4 * 256;
    for (uint32_t by = 0; by < 4; ++by) {
        for (uint32_t bx = 0; bx < 4; ++bx) {
            SCOPED_TRACE(testing::Message() << bx << "," << by);
            unsigned char* cursor = nullptr;
            Core::TransferNeonTileOffset walk{};
            // The 3 and 7 put the origin inside the block. The cursor must still point to the
            // start of that block, with the remainder reported separately in inBlock.
            const Dimensions origin{bx * 16 + 3, by * 16 + 7, 0};
            Core::NeonReorderTileToLinearInitSrcTile(&cursor, walk, tile.data(), origin, info);
            // Block (3, 2) is number 1 + 0 + 4 + 8 = 13, so its cursor stands 13 * 1024 = 13312
            // bytes into the tile.
            const uint32_t number = (bx & 1) + 2 * (by & 1) + 4 * (bx >> 1) + 8 * (by >> 1);
            EXPECT_EQ(cursor, tile.data() + number * b);
            EXPECT_EQ(walk.block.width, bx);
            EXPECT_EQ(walk.block.height, by);
            EXPECT_EQ(walk.inBlock.width, 3u);
            EXPECT_EQ(walk.inBlock.height, 7u);
            unsigned char* other = nullptr;
            Core::TransferNeonTileOffset dstWalk{};
            Core::NeonReorderLinearToTileInitDstTile(&other, dstWalk, tile.data(), origin, info);
            // Both directions must start from the same place, since the tiled side is laid out
            // alike whether it is read or written.
            EXPECT_EQ(other, cursor);
        }
    }
    unsigned char* cursor = nullptr;
    Core::TransferNeonTileOffset walk{};
    Core::NeonReorderTileToLinearInitSrcTile(&cursor, walk, tile.data(), {0, 0, 0}, info);
    EXPECT_EQ(cursor, tile.data());
    // The top row of blocks is numbered 0, 1, 4, 5, hence steps of 1, 3 and 1 blocks. The fourth
    // step goes from block 5 to block 0 of the next tile, 16 blocks from this tile's start, so it
    // is 11.
    const uint32_t xStep[4] = {b, 3 * b, b, 11 * b};
    // The left column is numbered 0, 2, 8, 10, hence steps of 2, 6 and 2 blocks. The fourth leads
    // to the tile below, one pitch from this tile's start, so the 10 blocks already walked are
    // taken off: 1000000 - 10240 = 989760.
    const int32_t yStep[4] = {2 * static_cast<int32_t>(b), 6 * static_cast<int32_t>(b), 2 * static_cast<int32_t>(b),
                              1000000 - 10 * static_cast<int32_t>(b)};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(walk.xStep[i], xStep[i]) << i;
        EXPECT_EQ(walk.yStep[i], yStep[i]) << i;
    }
}

// A layout-2 surface in the test's own terms: the grid of 16x16 blocks
// (or 64x64 tiles of them) the layout describes.
struct BlockSurface {
    uint32_t width;
    uint32_t height;
    uint32_t slot;
    // Set only when both sides reach 64. A surface of 63 by 100 or 100 by 63 stays a plain grid of
    // blocks.
    bool tiled;
    uint32_t pitch;  // bytes between rows of blocks or of tiles
    std::vector<uint8_t> bytes;

    BlockSurface(uint32_t w, uint32_t h, uint32_t s, uint32_t seed)
        : width(w), height(h), slot(s), tiled(w >= 64 && h >= 64)
    {
        // One spare block or tile per row, so a walk that ignored the pitch
        // would show.
        const uint32_t across = tiled ? (w + 63) / 64 + 1 : (w + 31) / 32 * 2 + 1;
        // Rows of tiles or blocks are rounded up, so a partly covered last row still has storage
        // for every slot in it.
        const uint32_t down = tiled ? (h + 63) / 64 : (h + 15) / 16;
        // In block form the width is first rounded up to 32 columns, a pair of blocks. Width 40
        // with 4-byte slots gives 2 * 2 + 1 = 5 blocks and a pitch of 5120 bytes; in tiled form,
        // width 150 and height 140 give 3 + 1 = 4 tiles across and 65536 bytes.
        pitch = across * (tiled ? 4096 : 256) * s;
        bytes = PixelTest::RandomBytes(static_cast<size_t>(pitch) * down, seed);
    }

    // Byte position of a texel, without a bounds check, so the caller must stay inside the
    // surface. BlockSlot gets the full coordinates and is relied on to use just their position
    // within the 16x16 block.
    size_t Offset(uint32_t x, uint32_t y) const
    {
        if (tiled) {
            // With 4-byte slots, texel (70, 20) lies in the second tile, 16384 bytes in. There it
            // is in block (0, 1), number 2, which adds 2048, and at (6, 4) of that block, slot 4,
            // which adds 16: 18448 in all.
            return size_t(y / 64) * pitch + size_t(x / 64) * 4096 * slot +
                   TileBlock((x % 64) / 16, (y % 64) / 16) * 256 * slot + BlockSlot(x, y) * slot;
        }
        // On a surface 40 wide with 4-byte slots, texel (20, 18) is one row of blocks down, 5120,
        // one block across, 1024, and at (4, 2) of its block, slot 56, which adds 224: 6368 in
        // all.
        return size_t(y / 16) * pitch + size_t(x / 16) * 256 * slot + BlockSlot(x, y) * slot;
    }
};

// Plain rows of texels with 9 bytes of random padding after each, so a walker that took the width
// for the pitch would go wrong from the second row on.
struct LinearSurface {
    uint32_t texel;
    uint32_t pitch;
    std::vector<uint8_t> bytes;

    LinearSurface(uint32_t w, uint32_t h, uint32_t t, uint32_t seed)
        : texel(t), pitch(w * t + 9), bytes(PixelTest::RandomBytes(size_t(w * t + 9) * h, seed))
    {
    }

    size_t Offset(uint32_t x, uint32_t y) const { return size_t(y) * pitch + size_t(x) * texel; }
};

// The block side's format: one whose clump is the op's slot (or, for the
// 3-, 6- and 12-byte ops, the three-component format kept in it).
VkFormat BlockFormat(Op op)
{
    switch (op) {
        case Op::R8G8B8_To_R8G8B8A8:
        case Op::R8G8B8X8_To_R8G8B8:
        case Op::Copy24b:
            return VK_FORMAT_R8G8B8_UNORM;
        case Op::Copy48b:
            return VK_FORMAT_R16G16B16_SFLOAT;
        case Op::Copy96b:
            return VK_FORMAT_R32G32B32_SFLOAT;
        case Op::Copy8b:
            return VK_FORMAT_R8_UNORM;
        case Op::Copy16b:
            return VK_FORMAT_R8G8_UNORM;
        case Op::Copy64b:
            return VK_FORMAT_R16G16B16A16_UNORM;
        case Op::Copy128b:
            return VK_FORMAT_R32G32B32A32_UINT;
        // Reached by the ops with 4-byte texels on both sides: 0, 1 and the 32-bit copy.
        default:
            return VK_FORMAT_R8G8B8A8_UNORM;
    }
}

// Describes the surface to the reorder code. The array points into the surface's own bytes rather
// than holding a copy, so the surface has to outlive it and its vector must not be resized
// meanwhile.
Core::PixelArray BlockArray(BlockSurface& s, Op op, Dimensions origin)
{
    Core::PixelArray a{};
    a.data = s.bytes.data();
    a.format = PixelTest::FormatOf(BlockFormat(op), 2);
    // A block of 8-bit clumps is 32x16 below 64 clumps: a whole one is the step.
    const uint32_t blockClumps = s.tiled ? 4096 : (s.slot == 1 ? 512 : 256);
    // One horizontal step covers a whole tile, a 16x16 block or, for 1-byte slots in block form, a
    // 32x16 pair of blocks. With 4-byte slots that is 16384 or 1024 bytes; with 1-byte slots in
    // block form, 512.
    a.blockBytes = blockClumps * s.slot;
    a.xStepBits = static_cast<int32_t>(a.blockBytes * 8);
    // Steps are counted in bits, so eight times the pitch has to fit a signed 32-bit value. The
    // largest pitch used here, 5 tiles of 16-byte slots, comes to 2621440 bits.
    a.yStepBits = static_cast<int32_t>(s.pitch * 8);
    a.size = {s.width, s.height, 1};
    a.origin = origin;
    return a;
}

// The linear counterpart of BlockArray, pointing into the surface in the same way.
Core::PixelArray LinearArray(LinearSurface& s, Dimensions size, Dimensions origin)
{
    Core::PixelArray a{};
    a.data = s.bytes.data();
    // The same format is given for every op, whatever its texel size. The real size is carried by
    // blockBytes and the steps, which come from the surface.
    a.format = PixelTest::FormatOf(VK_FORMAT_R8G8B8A8_UNORM, 0);
    a.blockBytes = s.texel;
    a.xStepBits = static_cast<int32_t>(s.texel * 8);
    a.yStepBits = static_cast<int32_t>(s.pitch * 8);
    a.size = size;
    a.origin = origin;
    return a;
}

// A rectangle on a block-interleaved surface. Origin plus extent must stay within width and
// height, because the reference loops and Offset do not clip. Width and height also decide between
// block and tiled form.
struct Region {
    const char* name;
    uint32_t width, height;  // of the block-interleaved surface, in clumps
    Dimensions origin;       // on it
    Dimensions extent;
};

// The cases put region edges on, before and after block and tile boundaries. In the second,
// columns 5 to 34 split into a head of 11, one whole block and a tail of 3, and rows 3 to 35 into
// 13, one block and 4. The one across tiles covers columns 60 to 134 and rows 10 to 129, touching
// three tiles each way. An empty region must succeed and change nothing.
const Region REGIONS[] = {
    {"inside one block", 40, 40, {3, 5, 0}, {7, 6, 1}},
    {"head, whole blocks and tail", 40, 40, {5, 3, 0}, {30, 33, 1}},
    {"whole blocks only", 48, 33, {16, 16, 0}, {32, 16, 1}},
    {"one whole block", 16, 16, {0, 0, 0}, {16, 16, 1}},
    {"63 clumps wide: block form", 63, 100, {1, 2, 0}, {61, 97, 1}},
    {"63 clumps high: block form", 100, 63, {0, 0, 0}, {100, 63, 1}},
    {"64 clumps: tiled form", 64, 64, {0, 0, 0}, {64, 64, 1}},
    {"across tiles right and down", 150, 140, {60, 10, 0}, {75, 120, 1}},
    {"from a tile corner", 200, 200, {64, 128, 0}, {64, 64, 1}},
    {"ragged inside a tile", 130, 70, {17, 33, 0}, {9, 30, 1}},
    {"zero width", 40, 40, {3, 5, 0}, {0, 6, 1}},
    {"zero height", 130, 70, {3, 5, 0}, {7, 0, 1}},
};

// Both directions of every op over every region, against the reference;
// the whole destination is compared, so a stray write shows.
TEST(FastpathReorderTest, RegionsMatchTheScalarReference)
{
    // Incremented before each surface is filled, so source and destination never share a seed,
    // while the fixed start keeps every run the same.
    uint32_t seed = 100;
    for (int32_t o = 0; o < 12; ++o) {
        const Op op = static_cast<Op>(o);
        const PixelTest::OpShape shape = PixelTest::ShapeOf(op);
        for (const Region& r : REGIONS) {
            SCOPED_TRACE(testing::Message() << "op " << o << ", " << r.name);
            const Dimensions linearOrigin{2, 1, 0};
            // With the origin at (2, 1), this leaves three spare texels to the right of the region
            // and one spare row below it, so a write beyond any edge lands in bytes that are
            // compared.
            const Dimensions linearSize{r.extent.width + 5, r.extent.height + 2, 1};
            const bool widened = op == Op::Copy24b || op == Op::Copy48b || op == Op::Copy96b;
            const Core::Format blockFormat = BlockFormat(op);
            // The reorder call takes no alpha argument, so for the widened ops the expectation
            // takes the value from the block side's format. The other ops have no spare bytes to
            // fill and use 0.
            const uint32_t fakeAlpha =
                widened ? Core::SurfaceFormatGetFakeAlpha(PixelTest::FormatOf(blockFormat, 2)) : 0;

            // Linear to block-interleaved.
            {
                LinearSurface src(linearSize.width, linearSize.height, shape.src, ++seed);
                BlockSurface dst(r.width, r.height, shape.slot, ++seed);
                // Taken before the call, so everything outside the region is expected to keep its
                // random content, including the spare blocks and the padding.
                std::vector<uint8_t> expected = dst.bytes;
                for (uint32_t y = 0; y < r.extent.height; ++y) {
                    for (uint32_t x = 0; x < r.extent.width; ++x) {
                        PixelTest::ReferenceTexel(
                            &expected[dst.Offset(r.origin.width + x, r.origin.height + y)],
                            &src.bytes[src.Offset(linearOrigin.width + x, linearOrigin.height + y)], op, widened,
                            fakeAlpha);
                    }
                }
                const Core::PixelArray d = BlockArray(dst, op, r.origin);
                const Core::PixelArray s = LinearArray(src, linearSize, linearOrigin);
                const Core::FastpathOperations ops{op, Core::FASTPATH_REORDER_LINEAR_TO_BLOCK, 0};
                EXPECT_EQ(Core::TransferDoFastpathReorder(d, s, ops, r.extent), EC_SUCCESS);
                EXPECT_TRUE(dst.bytes == expected) << "linear to block";
            }
            // Block-interleaved to linear.
            {
                BlockSurface src(r.width, r.height, shape.slot, ++seed);
                LinearSurface dst(linearSize.width, linearSize.height, shape.dst, ++seed);
                std::vector<uint8_t> expected = dst.bytes;
                for (uint32_t y = 0; y < r.extent.height; ++y) {
                    for (uint32_t x = 0; x < r.extent.width; ++x) {
                        PixelTest::ReferenceTexel(
                            &expected[dst.Offset(linearOrigin.width + x, linearOrigin.height + y)],
                            &src.bytes[src.Offset(r.origin.width + x, r.origin.height + y)], op, false, 0);
                    }
                }
                const Core::PixelArray d = LinearArray(dst, linearSize, linearOrigin);
                const Core::PixelArray s = BlockArray(src, op, r.origin);
                const Core::FastpathOperations ops{op, Core::FASTPATH_REORDER_BLOCK_TO_LINEAR, 0};
                EXPECT_EQ(Core::TransferDoFastpathReorder(d, s, ops, r.extent), EC_SUCCESS);
                EXPECT_TRUE(dst.bytes == expected) << "block to linear";
            }
        }
    }
}

// What the reorder declines, before writing anything.
TEST(FastpathReorderTest, DeclinedRequestsWriteNothing)
{
    // Below 64 on both sides, so this surface is in block form, which the region test shows to be
    // accepted for layout 2.
    BlockSurface block(40, 40, 4, 11);
    LinearSurface linear(40, 40, 4, 12);
    const std::vector<uint8_t> blockBefore = block.bytes;
    const std::vector<uint8_t> linearBefore = linear.bytes;
    const Dimensions extent{8, 8, 1};
    // Not const, because the loop changes the layout in its format for each case.
    Core::PixelArray b = BlockArray(block, Op::Copy32b, {0, 0, 0});
    Core::PixelArray l = LinearArray(linear, {40, 40, 1}, {0, 0, 0});

    // Each case has one reason to be declined. The first five keep layout 2 and vary the reorder
    // type or the op; the last two use a valid op and direction and vary the layout alone.
    const struct {
        const char* name;
        Core::FastpathOperations ops;
        uint32_t layout;
    } cases[] = {
        {"block-interleaved on both sides", {Op::Copy32b, Core::FASTPATH_REORDER_BLOCK_TO_BLOCK, 4}, 2},
        {"linear on both sides", {Op::Copy32b, Core::FASTPATH_REORDER_LINEAR, 0}, 2},
        {"no fast path", {Op::Copy32b, Core::FASTPATH_REORDER_NONE, 4}, 2},
        {"no op", {Op::None, Core::FASTPATH_REORDER_LINEAR_TO_BLOCK, 0}, 2},
        {"negative op", {static_cast<Op>(-1), Core::FASTPATH_REORDER_BLOCK_TO_LINEAR, 0}, 2},
        {"32x4 blocks", {Op::Copy32b, Core::FASTPATH_REORDER_LINEAR_TO_BLOCK, 0}, 3},
        {"a layout beyond the hardware's", {Op::Copy32b, Core::FASTPATH_REORDER_BLOCK_TO_LINEAR, 0}, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set in every round, so a layout from an earlier case cannot carry over and cause the
        // refusal instead.
        b.format.layout = c.layout;
        // The block surface is the destination only for linear to block; every other type,
        // including those that are not a direction at all, gets the linear surface as destination.
        const bool toBlock = c.ops.reorderType == Core::FASTPATH_REORDER_LINEAR_TO_BLOCK;
        EXPECT_EQ(Core::TransferDoFastpathReorder(toBlock ? b : l, toBlock ? l : b, c.ops, extent), EC_FAILURE);
        // Both surfaces are compared, source as well as destination, so a partial write before the
        // refusal would show whichever way the arrays were passed.
        EXPECT_TRUE(block.bytes == blockBefore);
        EXPECT_TRUE(linear.bytes == linearBefore);
    }
}

}  // namespace
