// Clump ranges: the linear walk, the in-block orders, the grid of blocks
// and tiles (checked against the surface layout of real images of every
// layout), padded clumps, and the clump-by-clump reorder.
#include <gtest/gtest.h>
#include <vulkan/vulkan_core.h>

#include <set>
#include <vector>

#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/pixel/clump_range.h"
#include "umd/vulkan/pixel/fastpath_reorder.h"
#include "umd/vulkan/pixel/tests/pixel_test_support.h"
#include "umd/vulkan/resource/surface_layout.h"

namespace {

// Checks the addresses that a clump range visits, and the copies made from them, against
// independent answers. WalkOffsets runs a whole walk and returns byte offsets from the array's
// data, while SetUpRange stops after the set-up so that the block grid can be inspected. The
// expected values are hand-computed offsets, the PixelTest slot formulas, the strides the image
// code reports, or the result of the reorder fast path. In both helpers ClumpRangeInfoInit has to
// run before ClumpRangeInitFromArray, and a walk ends when ClumpRangeFront returns null.
std::vector<int64_t> WalkOffsets(const Core::PixelArray& array, const Dimensions& extent)
{
    Core::TransferClumpRange range{};
    Core::TransferClumpRange other{};
    // The set-up takes both sides of a transfer at once. Passing the same array twice leaves no
    // difference between the sides, and the second range is then ignored.
    Core::ClumpRangeInfoInit(range, other, array, array);
    std::vector<int64_t> offsets;
    // EXPECT rather than ASSERT, because a gtest ASSERT can only be used in a function that
    // returns void.
    EXPECT_EQ(Core::ClumpRangeInitFromArray(range, array, extent), EC_SUCCESS);
    // The cap ends a walk that never reaches null, so a broken advance shows up as a wrong list of
    // offsets instead of a hang.
    while (Core::ClumpRangeFront(range) != nullptr && offsets.size() < 1000000) {
        offsets.push_back(Core::ClumpRangeFront(range) - array.data);
        Core::ClumpRangeAdvance(range);
    }
    return offsets;
}

// A linear array of 4-byte texels. The steps are in bits and may be negative; origin and slice
// step stay 0 until a test sets them.
Core::PixelArray LinearRgba(uint8_t* data, int32_t xStepBits, int32_t yStepBits)
{
    Core::PixelArray a{};
    a.data = data;
    a.format = PixelTest::FormatOf(VK_FORMAT_R8G8B8A8_UNORM, 0);
    a.xStepBits = xStepBits;
    a.yStepBits = yStepBits;
    a.blockBytes = 4;
    a.size = {128, 128, 1};
    return a;
}

TEST(ClumpRangeTest, LinearWalk)
{
    std::vector<uint8_t> memory(1 << 16);
    // Data points to the middle of the buffer so that a walk with a negative x step has room below
    // it.
    uint8_t* mid = memory.data() + memory.size() / 2;
    Core::PixelArray a = LinearRgba(mid, 32, 512);
    a.origin = {1, 1, 0};
    // A row is 512 bits, or 64 bytes, so origin (1, 1) starts at 64 + 4 = 68. Four clumps follow 4
    // bytes apart, and the second row starts 64 bytes later at 132.
    EXPECT_EQ(WalkOffsets(a, {4, 2, 1}), (std::vector<int64_t>{68, 72, 76, 80, 132, 136, 140, 144}));

    // A destination turned round: walked right to left from its data.
    a = LinearRgba(mid, -32, 512);
    // The x step of -32 bits moves 4 bytes down per clump while rows still move up: the second row
    // starts at 64 and falls to 56.
    EXPECT_EQ(WalkOffsets(a, {3, 2, 1}), (std::vector<int64_t>{0, -4, -8, 64, 60, 56}));

    // One clump wide: the row span is 0.
    EXPECT_EQ(WalkOffsets(a, {1, 3, 1}), (std::vector<int64_t>{0, 64, 128}));

    // Slices follow at their own step.
    a = LinearRgba(mid, 32, 512);
    a.zStepBytes = 1000;
    a.origin = {0, 0, 1};
    // The origin's depth of 1 skips one slice of 1000 bytes, and the second slice starts at 2000.
    // Within a slice the rows stay 64 bytes apart, hence 1064 and 2064.
    EXPECT_EQ(WalkOffsets(a, {2, 2, 2}), (std::vector<int64_t>{1000, 1004, 1064, 1068, 2000, 2004, 2064, 2068}));
}

TEST(ClumpRangeTest, InBlockIndexes)
{
    EXPECT_EQ(Core::GetSwizzleUVInSuperblock(1, 0), 33u);
    EXPECT_EQ(Core::GetSwizzleUVInSuperblock(4, 5), 2u);
    EXPECT_EQ(Core::GetSwizzleUVInSuperblock(15, 15), 175u);
    // Slot 0 belongs to clump (4, 4), not to (0, 0), so a block's first bytes are not its first
    // clump.
    EXPECT_EQ(Core::GetSwizzleUVInSuperblock(4, 4), 0u);
    // A block of 8-bit clumps is two 16x16 halves side by side. Clump 17 is clump 1 of the second
    // half, so its index is 256 + 33 = 289.
    EXPECT_EQ(Core::GetSwizzleUVInSuperblock8bpp(17, 0), 289u);
    // Clump (20, 5) lies in the tile's second block, at (4, 5) within it: 256 + 2 = 258. Likewise
    // (63, 63) is the last clump of block 15: 15 * 256 + 175 = 4015.
    EXPECT_EQ(Core::GetSwizzleUVInTile(20, 5), 258u);
    EXPECT_EQ(Core::GetSwizzleUVInTile(63, 63), 4015u);
    // The coordinates run past the edge of a single block on purpose: the in-block functions have
    // to repeat their order there, every 16 clumps or, for 8-bit clumps, every 32 across.
    for (uint32_t y = 0; y < 64; ++y) {
        for (uint32_t x = 0; x < 64; ++x) {
            ASSERT_EQ(Core::GetSwizzleUVInSuperblock(x, y), PixelTest::BlockSlot(x, y)) << x << "," << y;
            ASSERT_EQ(Core::GetSwizzleUVInSuperblock8bpp(x, y), 256 * ((x / 16) % 2) + PixelTest::BlockSlot(x, y));
            ASSERT_EQ(Core::GetSwizzleUVInTile(x, y),
                      256 * PixelTest::TileBlock(x / 16, y / 16) + PixelTest::BlockSlot(x, y));
        }
    }
}

// Returns a range that is set up but not advanced, for tests that look at its grid fields.
Core::TransferClumpRange SetUpRange(const Core::PixelArray& array, const Dimensions& extent)
{
    Core::TransferClumpRange range{};
    Core::TransferClumpRange other{};
    Core::ClumpRangeInfoInit(range, other, array, array);
    EXPECT_EQ(Core::ClumpRangeInitFromArray(range, array, extent), EC_SUCCESS);
    return range;
}

TEST(ClumpRangeTest, GridsAndSlices)
{
    // Each row gives a surface and the grid expected for it. Layout 2 appears with and without
    // tiles, since a surface below 64 clumps on a side falls back to blocks.
    const struct {
        VkFormat format;
        uint32_t layout;
        uint32_t width, height;
        bool tiled;
        int32_t log2Width, log2Height;
        uint32_t sliceBytes;
    } cases[] = {
        // 2 x 2 tiles of 64 x 64 x 4 bytes.
        {VK_FORMAT_R8G8B8A8_UNORM, 2, 100, 100, true, 6, 6, 2 * 2 * 4096 * 4},
        // 3 x 3 blocks rounded to 4 x 4, 16,384 bytes.
        {VK_FORMAT_R8G8B8A8_UNORM, 2, 40, 40, false, 4, 4, 16384},
        {VK_FORMAT_R8G8B8A8_UNORM, 1, 40, 40, false, 4, 4, 16384},
        // 16 x 2 blocks of 32 x 16.
        {VK_FORMAT_R8_UNORM, 1, 300, 20, false, 5, 4, 16 * 2 * 512},
        // A block layout keeps its blocks on a large surface.
        {VK_FORMAT_R8G8B8A8_UNORM, 1, 100, 100, false, 4, 4, 8 * 8 * 1024},
        // 2 x 1 blocks, 2,048 bytes rounded up.
        {VK_FORMAT_R8G8B8A8_UNORM, 1, 17, 1, false, 4, 4, 4096},
        // 512 bytes rounded up to 4,096.
        {VK_FORMAT_R8_UNORM, 1, 1, 1, false, 5, 4, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " layout " << c.layout << " " << c.width << "x" << c.height);
        Core::PixelArray a{};
        // Eight bytes are enough because the test looks only at the grid and never reads a clump.
        std::vector<uint8_t> memory(8);
        a.data = memory.data();
        a.format = PixelTest::FormatOf(c.format, c.layout);
        const uint32_t bytes = Core::SurfaceFormatGetBitsPerClump(a.format, 0) / 8;
        // In a block-interleaved layout the x step spans a whole block or tile: 32 bits << 8 =
        // 8192 for a 16x16 block, 32 << 12 = 131072 for a 64x64 tile.
        a.xStepBits = static_cast<int32_t>(bytes * 8) << (c.log2Width + c.log2Height);
        a.size = {c.width, c.height, 1};
        // The row step is left at 0 and the region is a single clump, so the slice size checked
        // below can come only from the surface size and the format.
        const Core::TransferClumpRange range = SetUpRange(a, {1, 1, 1});
        EXPECT_TRUE(range.interleaved);
        EXPECT_EQ(range.tiled, c.tiled);
        EXPECT_EQ(range.log2BlockWidth, c.log2Width);
        EXPECT_EQ(range.log2BlockHeight, c.log2Height);
        EXPECT_EQ(Core::ClumpRangeSliceBytes(range), c.sliceBytes);
    }
}

// The walk's address of every clump of a real image agrees with the
// surface layout the resource code gives that image: each clump lies in
// the block (or tile) the layout's row and slice strides place, and no two
// clumps share bytes.
TEST(ClumpRangeTest, WalkAgreesWithTheSurfaceLayoutOfRealImages)
{
    const struct {
        VkFormat format;
        uint32_t width, height, depth;
        uint32_t tiling;  // 0 optimal, 1 linear
        uint32_t layout;  // what the image gets
    } cases[] = {
        {VK_FORMAT_R8G8B8A8_UNORM, 100, 100, 1, 0, 2},
        {VK_FORMAT_R8G8B8A8_UNORM, 130, 70, 2, 0, 2},
        {VK_FORMAT_R8G8B8A8_UNORM, 40, 40, 3, 0, 1},
        {VK_FORMAT_R8_UNORM, 40, 40, 2, 0, 1},
        {VK_FORMAT_R8_UNORM, 70, 65, 1, 0, 2},
        {VK_FORMAT_R16G16B16A16_SFLOAT, 17, 90, 1, 0, 1},
        {VK_FORMAT_R8G8B8_UNORM, 33, 20, 1, 0, 1},  // 3-byte clumps in 4-byte slots
        {VK_FORMAT_R32G32B32A32_UINT, 64, 64, 1, 0, 2},
        {VK_FORMAT_BC1_RGB_UNORM_BLOCK, 256, 260, 1, 0, 2},
        {VK_FORMAT_R8G8B8A8_UNORM, 100, 60, 2, 1, 0},
        {VK_FORMAT_R8G8B8_UNORM, 30, 5, 1, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " " << c.width << "x" << c.height << "x" << c.depth);
        const uint32_t layout = Core::ImageBase::ConvertTiling({c.width, c.height, c.depth}, c.format, c.tiling, 0);
        // The layout is pinned first, so that a change in how tiling is chosen is reported here
        // and does not quietly leave one of the layouts untested.
        ASSERT_EQ(layout, c.layout);
        Core::SurfaceMemoryCreateInfo info{};
        info.width = c.width;
        info.height = c.height;
        info.depth = c.depth;
        info.mipLevels = 1;
        info.format = c.format;
        info.layout = layout;
        Core::MemoryLayoutInfo memory{};
        Core::ImageBase::GetSurfaceMemoryLayout(info, 1, memory);

        Core::PixelArray a{};
        // Only addresses are compared, never contents, so the buffer does not need the size of the
        // image.
        std::vector<uint8_t> bytes(8);
        a.data = bytes.data();
        a.format = PixelTest::FormatOf(c.format, layout);
        a.xStepBits = static_cast<int32_t>(memory.blockSizeInBits);
        a.blockBytes = memory.blockSizeInBits / 8;
        // The row stride is in bytes and the array's row step in bits, hence the factor of 8; the
        // slice step below stays in bytes.
        a.yStepBits = static_cast<int32_t>(memory.rowStride * 8);
        a.zStepBytes = static_cast<int32_t>(memory.sliceStride);
        a.size = {c.width, c.height, c.depth};
        Dimensions clump{};
        Core::SurfaceFormatGetClumpDimensions(a.format, 0, clump);
        // Texels become clumps, with a partial clump counted as whole: the BC1 image of 256x260
        // has 4x4 clumps and is walked as 64x65.
        const Dimensions clumps{(c.width + clump.width - 1) / clump.width, (c.height + clump.height - 1) / clump.height,
                                c.depth};
        Core::DimensionsLog2 shape{};
        ASSERT_EQ(Core::SurfaceFormatGetBlockDimensionsLog2(a.format, 0, &a.size, shape), EC_SUCCESS);

        const std::vector<int64_t> offsets = WalkOffsets(a, clumps);
        ASSERT_EQ(offsets.size(), size_t(clumps.width) * clumps.height * clumps.depth);
        const uint32_t blockBytes = memory.blockSizeInBits / 8;
        // The size of a clump's slot in the block, which can exceed the clump itself: the R8G8B8
        // blocks give 1024 >> 8 = 4 bytes for a 3-byte clump. In a linear layout the shape is 0,
        // so the slot is the whole step.
        const uint32_t clumpBytes = blockBytes >> (shape.log2Width + shape.log2Height);
        std::set<int64_t> seen;
        size_t i = 0;
        for (uint32_t z = 0; z < clumps.depth; ++z) {
            for (uint32_t y = 0; y < clumps.height; ++y) {
                for (uint32_t x = 0; x < clumps.width; ++x, ++i) {
                    // The shifts drop the position inside the block and keep the block's own. In
                    // the 100x100 image with 64x64 tiles, clump (70, 5) lies in tile (1, 0), which
                    // starts one block size, 16384 bytes, into the slice.
                    const int64_t block = int64_t(z) * memory.sliceStride +
                                          int64_t(y >> shape.log2Height) * memory.rowStride +
                                          int64_t(x >> shape.log2Width) * blockBytes;
                    const int64_t inBlock = offsets[i] - block;
                    ASSERT_GE(inBlock, 0) << x << "," << y << "," << z;
                    ASSERT_LT(inBlock, blockBytes) << x << "," << y << "," << z;
                    ASSERT_EQ(inBlock % clumpBytes, 0);
                    // The end of the clump is tested, not its start, so the last clump must fit in
                    // the image's memory completely.
                    ASSERT_LE(offsets[i] + clumpBytes, int64_t(memory.size));
                    // Every offset is a whole number of slots from its block's start, so distinct
                    // offsets also mean that no two clumps overlap.
                    ASSERT_TRUE(seen.insert(offsets[i]).second) << "clump " << x << "," << y << "," << z;
                }
            }
        }
    }
}

// A level of a tiled image too small for tiles lies in blocks whose count
// across and down the surface layout rounds up to a power of two, and the
// image's row stride follows that count.  The reorder fast path steps rows
// of blocks by the array's row pitch, the clump walk by the grid it rounds
// itself: given the image's own strides, both put every texel on the same
// bytes, in both directions, whether the blocks across are a power of two
// or not (and for tiles, whose count is not rounded).
TEST(ClumpRangeTest, FastPathAndClumpWalkAgreeOnImageLevels)
{
    using Op = Core::FastpathConversionOpType;
    const struct {
        VkFormat format;
        Op op;
        uint32_t width, height;  // of the level, in texels
        Dimensions origin;
        Dimensions extent;
    } cases[] = {
        // 3 blocks across, laid out as 4.
        {VK_FORMAT_R8G8B8A8_UNORM, Op::Copy32b, 48, 16, {0, 0, 0}, {48, 16, 1}},
        // 5 across as 8, 2 down; a ragged region.
        {VK_FORMAT_R8G8B8A8_UNORM, Op::Copy32b, 80, 32, {5, 3, 0}, {70, 27, 1}},
        // 3 across as 4, 7 down as 8.
        {VK_FORMAT_R8G8B8A8_UNORM, Op::Copy32b, 40, 100, {7, 17, 0}, {30, 80, 1}},
        // 32x16 blocks of 8-bit clumps: 3 across as 4, 3 down as 4.
        {VK_FORMAT_R8_UNORM, Op::Copy8b, 80, 40, {0, 0, 0}, {80, 40, 1}},
        {VK_FORMAT_R8_UNORM, Op::Copy8b, 80, 40, {9, 4, 0}, {60, 33, 1}},
        // 3 tiles across, not rounded.
        {VK_FORMAT_R8G8B8A8_UNORM, Op::Copy32b, 150, 70, {10, 5, 0}, {130, 60, 1}},
    };
    uint32_t seed = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " " << c.width << "x" << c.height << " from " << c.origin.width
                                        << "," << c.origin.height);
        Core::SurfaceMemoryCreateInfo info{};
        info.width = c.width;
        info.height = c.height;
        info.depth = 1;
        info.mipLevels = 1;
        info.format = c.format;
        // Every case asks for tiles, and the level's size decides what it gets: 48x16 falls back
        // to blocks, while 150x70 is large enough for tiles.
        info.layout = Gpu::VIEW_IMAGE_LAYOUT_TILE_64X64;
        Core::MemoryLayoutInfo memory{};
        Core::ImageBase::GetSurfaceMemoryLayout(info, 1, memory);

        const std::vector<uint8_t> blockStart = PixelTest::RandomBytes(memory.size, ++seed);
        // Both copies start from the same random bytes, so comparing whole buffers also catches a
        // byte written outside the region by just one of the two paths.
        std::vector<uint8_t> fastBlock = blockStart;
        std::vector<uint8_t> walkBlock = blockStart;
        Core::PixelArray block{};
        block.format = PixelTest::FormatOf(c.format, Gpu::VIEW_IMAGE_LAYOUT_TILE_64X64);
        block.xStepBits = static_cast<int32_t>(memory.blockSizeInBits);
        block.blockBytes = memory.blockSizeInBits / 8;
        // This stride carries the rounding under test. A level 80 texels wide has 5 blocks of 1024
        // bytes across but is laid out as 8, so its second row of blocks starts at 8192, not at
        // 5120.
        block.yStepBits = static_cast<int32_t>(memory.rowStride * 8);
        block.zStepBytes = static_cast<int32_t>(memory.sliceStride);
        block.size = {c.width, c.height, 1};
        block.origin = c.origin;

        const uint32_t texel = Core::SurfaceFormatGetBitsPerClump(block.format, 0) / 8;
        // With the origin at (2, 1), the extra 3 columns and 2 rows leave a border on all four
        // sides of the region, where a stray write would show.
        const Dimensions linearSize{c.extent.width + 3, c.extent.height + 2, 1};
        // The 5 spare bytes keep the pitch from being a multiple of a 4-byte texel: 51 texels give
        // 51 * 4 + 5 = 209 bytes, so a path that counted rows in texels would drift.
        const uint32_t pitch = linearSize.width * texel + 5;
        const std::vector<uint8_t> linearStart = PixelTest::RandomBytes(size_t(pitch) * linearSize.height, ++seed);
        Core::PixelArray linear{};
        linear.format = PixelTest::FormatOf(c.format, 0);
        linear.xStepBits = static_cast<int32_t>(texel * 8);
        linear.blockBytes = texel;
        linear.yStepBits = static_cast<int32_t>(pitch * 8);
        linear.size = linearSize;
        linear.origin = {2, 1, 0};

        // Linear into the image.
        linear.data = const_cast<uint8_t*>(linearStart.data());
        block.data = fastBlock.data();
        ASSERT_EQ(Core::TransferDoFastpathReorder(block, linear, {c.op, Core::FASTPATH_REORDER_LINEAR_TO_BLOCK, 0},
                                                  c.extent),
                  EC_SUCCESS);
        block.data = walkBlock.data();
        ASSERT_EQ(Core::TransferReorder(block, linear, c.extent), EC_SUCCESS);
        // Two paths that both wrote nothing would also agree, so the buffer must first be seen to
        // change.
        EXPECT_TRUE(fastBlock != blockStart);
        EXPECT_TRUE(fastBlock == walkBlock) << "linear to block";

        // The image into linear rows.
        std::vector<uint8_t> fastLinear = linearStart;
        std::vector<uint8_t> walkLinear = linearStart;
        // The source is the untouched random image, not the one just written, so an error in the
        // first direction cannot cancel out in the second.
        block.data = const_cast<uint8_t*>(blockStart.data());
        linear.data = fastLinear.data();
        ASSERT_EQ(Core::TransferDoFastpathReorder(linear, block, {c.op, Core::FASTPATH_REORDER_BLOCK_TO_LINEAR, 0},
                                                  c.extent),
                  EC_SUCCESS);
        linear.data = walkLinear.data();
        ASSERT_EQ(Core::TransferReorder(linear, block, c.extent), EC_SUCCESS);
        EXPECT_TRUE(fastLinear != linearStart);
        EXPECT_TRUE(fastLinear == walkLinear) << "block to linear";
    }
}

TEST(ClumpRangeTest, ArraysThatCannotBeWalked)
{
    std::vector<uint8_t> memory(64);
    // Each row has one defect that the region actually uses. The odd x step needs an extent two
    // clumps wide to matter, and the odd y step needs an origin in the second row.
    const struct {
        const char* name;
        VkFormat format;
        uint32_t view;  // 0: the format's own
        uint32_t layout;
        int32_t xStepBits;
        int32_t yStepBits;
        Dimensions origin;
        Dimensions extent;
    } cases[] = {
        {"no view format", VK_FORMAT_UNDEFINED, 0, 0, 32, 512, {0, 0, 0}, {1, 1, 1}},
        {"32x4 blocks", VK_FORMAT_R8G8B8A8_UNORM, 0, 3, 32, 512, {0, 0, 0}, {1, 1, 1}},
        {"16x8 blocks", VK_FORMAT_R8G8B8A8_UNORM, 0, 4, 32, 512, {0, 0, 0}, {1, 1, 1}},
        {"no such layout", VK_FORMAT_R8G8B8A8_UNORM, 0, 5, 32, 512, {0, 0, 0}, {1, 1, 1}},
        {"x step not in bytes", VK_FORMAT_R8G8B8A8_UNORM, 0, 0, 33, 512, {0, 0, 0}, {2, 1, 1}},
        {"y step not in bytes", VK_FORMAT_R8G8B8A8_UNORM, 0, 0, 32, 513, {0, 1, 0}, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Core::PixelArray a{};
        a.data = memory.data();
        a.format = PixelTest::FormatOf(c.format, c.layout);
        if (c.view != 0) {
            a.format.viewFormat = static_cast<Gpu::ViewFormat>(c.view);
        }
        a.xStepBits = c.xStepBits;
        a.yStepBits = c.yStepBits;
        a.blockBytes = 4;
        a.size = {16, 16, 1};
        a.origin = c.origin;
        Core::TransferClumpRange range{};
        Core::TransferClumpRange other{};
        Core::ClumpRangeInfoInit(range, other, a, a);
        EXPECT_EQ(Core::ClumpRangeInitFromArray(range, a, c.extent), EC_FAILURE);
        // The destination starts as a copy, which keeps the size and origin, and then gets a valid
        // format and steps. The refusal can therefore come only from the source.
        Core::PixelArray d = a;
        std::vector<uint8_t> out(64, 0xEE);
        d.data = out.data();
        d.format = PixelTest::FormatOf(VK_FORMAT_R8G8B8A8_UNORM, 0);
        d.xStepBits = 32;
        d.yStepBits = 512;
        EXPECT_EQ(Core::TransferReorder(d, a, c.extent), EC_FAILURE);
        // The filler must survive whole: the refusal has to come before the first clump is
        // written.
        EXPECT_EQ(out, std::vector<uint8_t>(64, 0xEE));
    }
    // A step that no clump of the region uses is not looked at.
    Core::PixelArray a = LinearRgba(memory.data(), 33, 512);
    // Same 33-bit x step as in the failing case, but a region one clump wide never takes it. Rows
    // still step by 64 bytes.
    EXPECT_EQ(WalkOffsets(a, {1, 2, 1}), (std::vector<int64_t>{0, 64}));
}

// An extent with a 0 walks nothing and writes nothing, from any origin.
TEST(ClumpRangeTest, ZeroExtentsWriteNothing)
{
    std::vector<uint8_t> src = PixelTest::RandomBytes(4096, 1);
    std::vector<uint8_t> dst(4096, 0xEE);
    for (const Dimensions extent : {Dimensions{0, 4, 1}, Dimensions{4, 0, 1}, Dimensions{4, 4, 0}}) {
        SCOPED_TRACE(testing::Message() << extent.width << "x" << extent.height << "x" << extent.depth);
        Core::PixelArray s = LinearRgba(src.data(), 32, 512);
        s.origin = {3, 2, 0};
        Core::PixelArray d = LinearRgba(dst.data(), 32, 512);
        // The destination becomes a single 16x16 block of 4-byte clumps, 8192 bits, so an empty
        // region is tried with an interleaved side as well as a linear one.
        d.format.layout = 1;
        d.xStepBits = 32 * 256;
        d.size = {16, 16, 1};
        // An empty region counts as a finished transfer, not a declined one, so the code is
        // EC_SUCCESS.
        EXPECT_EQ(Core::TransferReorder(d, s, extent), EC_SUCCESS);
        EXPECT_EQ(dst, std::vector<uint8_t>(4096, 0xEE));
        Core::TransferClumpRange range{};
        Core::TransferClumpRange other{};
        Core::ClumpRangeInfoInit(range, other, s, s);
        EXPECT_EQ(Core::ClumpRangeInitFromArray(range, s, extent), EC_SUCCESS);
        // Null straight after a successful set-up is what lets a loop on ClumpRangeFront skip its
        // body for an empty region.
        EXPECT_EQ(Core::ClumpRangeFront(range), nullptr);
    }
}

// Linear to block layout and back gives the texels back; between padded
// and unpadded clumps the fourth byte gets the format's fake alpha.
TEST(ClumpRangeTest, ReorderRoundTripsAndPadsClumps)
{
    const std::vector<uint8_t> linear = PixelTest::RandomBytes(37 * 4 * 21, 2);
    std::vector<uint8_t> block(64 * 1024, 0xEE);
    Core::PixelArray l = LinearRgba(const_cast<uint8_t*>(linear.data()), 32, 37 * 32);
    l.size = {37, 21, 1};
    Core::PixelArray b{};
    b.data = block.data();
    b.format = PixelTest::FormatOf(VK_FORMAT_R8G8B8A8_UNORM, 1);
    b.xStepBits = 32 * 256;
    b.blockBytes = 1024;
    // The surface is 40 clumps wide, which takes 3 blocks, but the walk rounds its grid to 4. The
    // row step has to match that: 4 blocks of 1024 bytes.
    b.yStepBits = 4 * 1024 * 8;
    b.size = {40, 40, 1};
    b.origin = {3, 7, 0};
    l.origin = {1, 2, 0};
    // From (3, 7) the region ends at (38, 25), crossing three blocks across and two down with
    // ragged edges. On the linear side it starts at (1, 2) and ends exactly in the last texel of
    // the 37x21 surface.
    const Dimensions extent{36, 19, 1};
    ASSERT_EQ(Core::TransferReorder(b, l, extent), EC_SUCCESS);
    for (uint32_t y = 0; y < extent.height; ++y) {
        for (uint32_t x = 0; x < extent.width; ++x) {
            const uint32_t bx = b.origin.width + x;
            const uint32_t by = b.origin.height + y;
            // Finds the texel without the walk: row of blocks, block in the row, then slot. For x
            // = 13, y = 9 the clump is (16, 16), so its block starts at 4096 + 1024 = 5120.
            const size_t at = (by / 16) * 4096 + (bx / 16) * 1024 + PixelTest::BlockSlot(bx, by) * 4;
            ASSERT_EQ(0, std::memcmp(&block[at], &linear[((2 + y) * 37 + 1 + x) * 4], 4)) << x << "," << y;
        }
    }
    // Starts as zeros, so texels that the way back fails to write differ from the random source.
    std::vector<uint8_t> back(linear.size(), 0);
    l.data = back.data();
    ASSERT_EQ(Core::TransferReorder(l, b, extent), EC_SUCCESS);
    for (uint32_t y = 0; y < extent.height; ++y) {
        const size_t row = ((2 + y) * 37 + 1) * 4;
        ASSERT_EQ(0, std::memcmp(&back[row], &linear[row], extent.width * 4)) << y;
    }

    // R8G8B8 texels into 4-byte slots: three bytes, then the fake alpha.
    const uint8_t rgb[6] = {1, 2, 3, 4, 5, 6};
    // The filler follows the view format: 255 is one for UNORM, while the UINT and SRGB cases
    // expect a plain 1.
    for (const auto& c : {std::pair{VK_FORMAT_R8G8B8_UNORM, 255}, std::pair{VK_FORMAT_R8G8B8_UINT, 1},
                          std::pair{VK_FORMAT_R8G8B8_SRGB, 1}}) {
        SCOPED_TRACE(c.first);
        Core::PixelArray s{};
        s.data = const_cast<uint8_t*>(rgb);
        s.format = PixelTest::FormatOf(c.first, 0);
        s.xStepBits = 24;
        s.yStepBits = 48;
        s.blockBytes = 3;
        s.size = {2, 1, 1};
        uint8_t slots[8];
        std::memset(slots, 0xEE, sizeof(slots));
        // Both sides keep the same three-component format; only the steps change, from 24 to 32
        // bits per clump. That difference alone is what makes the reorder pad.
        Core::PixelArray d = s;
        d.data = slots;
        d.xStepBits = 32;
        d.yStepBits = 64;
        d.blockBytes = 4;
        ASSERT_EQ(Core::TransferReorder(d, s, {2, 1, 1}), EC_SUCCESS);
        const uint8_t a = static_cast<uint8_t>(c.second);
        const uint8_t expected[8] = {1, 2, 3, a, 4, 5, 6, a};
        EXPECT_EQ(0, std::memcmp(slots, expected, 8));
        // And back: three bytes a clump.
        uint8_t packed[6] = {};
        Core::PixelArray p = s;
        p.data = packed;
        // On the way back the source steps by 4 bytes and the destination by 3, so the filler byte
        // is dropped and two texels fill the 6 bytes exactly.
        ASSERT_EQ(Core::TransferReorder(p, d, {2, 1, 1}), EC_SUCCESS);
        EXPECT_EQ(0, std::memcmp(packed, rgb, 6));
    }
}

}  // namespace
