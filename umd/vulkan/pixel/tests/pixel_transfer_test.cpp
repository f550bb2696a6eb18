// The engine's entry: which path a pair takes, what it refuses without
// writing, and that every path it takes writes what the per-texel
// conversion writes for the same region.
#include <gtest/gtest.h>
#include <vulkan/vulkan_core.h>

#include <cstring>
#include <vector>

#include "umd/utils/core/bits.h"
#include "umd/vulkan/pixel/fastpath_rotate.h"
#include "umd/vulkan/pixel/pixel_convert.h"
#include "umd/vulkan/pixel/pixel_transfer.h"
#include "umd/vulkan/pixel/tests/pixel_test_support.h"

namespace {

using Op = Core::FastpathConversionOpType;

// One surface: its bytes and the pixel array over them.  Linear rows are
// `spare` texels longer than the surface is wide; block-interleaved ones
// are whole 16x16 blocks (32x16 for 8-bit clumps), surfaces below 64
// clumps so the block form is the one laid out.
struct Surface {
    std::vector<uint8_t> bytes;
    Core::PixelArray array{};

    Surface(VkFormat format, uint32_t layout, uint32_t width, uint32_t height, uint32_t seed, uint32_t spare = 3,
            uint32_t step = 0)
    {
        array.format = PixelTest::FormatOf(format, layout);
        array.size = {width, height, 1};
        if (layout == Core::SURFACE_LAYOUT_LINEAR) {
            const uint32_t texel = step != 0 ? step : Core::SurfaceFormatGetBitsPerClump(array.format, 0) / 8;
            const uint32_t pitch = (width + spare) * texel;
            bytes = PixelTest::RandomBytes(size_t{pitch} * height, seed);
            array.blockBytes = texel;
            array.xStepBits = static_cast<int32_t>(texel * 8);
            array.yStepBits = static_cast<int32_t>(pitch * 8);
        } else {
            const uint32_t slot = Core::SurfaceFormatGetBitsPerClumpP2(array.format, 0) / 8;
            const uint32_t blockWidth = slot == 1 ? 32 : 16;
            const uint32_t blockBytes = blockWidth * 16 * slot;
            const uint32_t pitch = (width + blockWidth - 1) / blockWidth * blockBytes;
            bytes = PixelTest::RandomBytes(size_t{pitch} * ((height + 15) / 16), seed);
            array.blockBytes = blockBytes;
            array.xStepBits = static_cast<int32_t>(blockBytes * 8);
            array.yStepBits = static_cast<int32_t>(pitch * 8);
        }
        array.zStepBytes = static_cast<int32_t>(bytes.size());
        array.data = bytes.data();
    }
    // The same surface over other bytes.
    Surface(const Surface& other) : bytes(other.bytes), array(other.array) { array.data = bytes.data(); }
    Surface& operator=(const Surface&) = delete;
};

constexpr uint32_t L = Core::SURFACE_LAYOUT_LINEAR;
constexpr uint32_t B = Core::SURFACE_LAYOUT_TILED;

// The fast path's choice for a pair, and that the entry then transfers it.
TEST(PixelTransferTest, TheFastPathTakesTheOpsOfItsTable)
{
    const struct {
        const char* name;
        VkFormat dst;
        uint32_t dstLayout;
        VkFormat src;
        uint32_t srcLayout;
        uint32_t srcStep;  // bytes per source texel when not its own
        bool rgbx;
        bool rotate180;
        ErrorCode chosen;
        Core::FastpathOperations ops;
    } cases[] = {
        {"RGBA8 to BGRA8 linear", VK_FORMAT_B8G8R8A8_UNORM, L, VK_FORMAT_R8G8B8A8_UNORM, L, 0, false, false,
         EC_SUCCESS, {Op::B8G8R8A8_ToAndFrom_R8G8B8A8, 0, 0}},
        {"same format: the copy of its width", VK_FORMAT_R16G16B16A16_SFLOAT, L, VK_FORMAT_R16G16B16A16_SFLOAT, L,
         0, false, false, EC_SUCCESS, {Op::Copy64b, 0, 0}},
        {"RGB8 in 4-byte steps with readRgbAsRgbx", VK_FORMAT_R8G8B8A8_UNORM, L, VK_FORMAT_R8G8B8_UNORM, L, 4,
         true, false, EC_SUCCESS, {Op::R8G8B8X8_To_R8G8B8A8, 0, 0}},
        {"RGB8 in 4-byte steps without it", VK_FORMAT_R8G8B8A8_UNORM, L, VK_FORMAT_R8G8B8_UNORM, L, 4, false, false,
         EC_FAILURE, {Op::R8G8B8_To_R8G8B8A8, 0, 4}},
        {"packed RGB8 to RGBA8", VK_FORMAT_R8G8B8A8_UNORM, L, VK_FORMAT_R8G8B8_UNORM, L, 0, false, false, EC_SUCCESS,
         {Op::R8G8B8_To_R8G8B8A8, 0, 0}},
        {"destination x step minus a texel", VK_FORMAT_B8G8R8A8_UNORM, L, VK_FORMAT_R8G8B8A8_UNORM, L, 0, false, true,
         EC_SUCCESS, {Op::B8G8R8A8_ToAndFrom_R8G8B8A8, 0, 2}},
        {"packed RGB8 destination from linear", VK_FORMAT_R8G8B8_UNORM, L, VK_FORMAT_R8G8B8A8_UNORM, L, 0, false,
         false, EC_FAILURE, {Op::R8G8B8X8_To_R8G8B8, 0, 4}},
        {"packed RGB8 destination from blocks", VK_FORMAT_R8G8B8_UNORM, L, VK_FORMAT_R8G8B8A8_UNORM, B, 0, false,
         false, EC_SUCCESS, {Op::R8G8B8X8_To_R8G8B8, 3, 0}},
        {"linear to blocks", VK_FORMAT_R8G8B8A8_UNORM, B, VK_FORMAT_B8G8R8A8_UNORM, L, 0, false, false, EC_SUCCESS,
         {Op::B8G8R8A8_ToAndFrom_R8G8B8A8, 2, 0}},
        {"blocks on both sides", VK_FORMAT_R8G8B8A8_UNORM, B, VK_FORMAT_R8G8B8A8_UNORM, B, 0, false, false,
         EC_FAILURE, {Op::Copy32b, 1, 4}},
        {"16x16-block layout 1", VK_FORMAT_R8G8B8A8_UNORM, 1, VK_FORMAT_R8G8B8A8_UNORM, 1, 0, false, false,
         EC_FAILURE, {Op::Copy32b, 4, 4}},
        {"no op for the pair", VK_FORMAT_R8G8B8A8_UNORM, L, VK_FORMAT_R16G16_UNORM, L, 0, false, false, EC_FAILURE,
         {Op::None, 4, 4}},
    };
    uint32_t seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Dimensions extent{20, 9, 1};
        Surface src(c.src, c.srcLayout, 24, 12, ++seed, 3, c.srcStep);
        Surface dst(c.dst, c.dstLayout, 24, 12, ++seed);
        dst.array.readRgbAsRgbx = c.rgbx;
        if (c.rotate180) {
            // The logical first texel is the last of the first row.
            dst.array.data += (extent.width - 1) * dst.array.blockBytes;
            dst.array.xStepBits = -dst.array.xStepBits;
        }
        Core::FastpathOperations ops{};
        EXPECT_EQ(Core::ChooseFastpathOperations(dst.array, src.array, extent, ops), c.chosen);
        EXPECT_EQ(ops.opType, c.ops.opType);
        EXPECT_EQ(ops.reorderType, c.ops.reorderType);
        EXPECT_EQ(ops.rotation, c.ops.rotation);
        // Whatever path, the entry writes what the per-texel path writes
        // (the reorder's, for blocks on both sides).
        Surface reference(dst);
        Core::PixelArray into = dst.array;
        Core::PixelArray from = src.array;
        ASSERT_EQ(Core::TransferConvertPixels(into, from, extent), EC_SUCCESS);
        reference.array.data = reference.bytes.data() + (dst.array.data - dst.bytes.data());
        if (c.src == c.dst && c.srcLayout != L) {
            ASSERT_EQ(Core::TransferReorder(reference.array, src.array, extent), EC_SUCCESS);
        } else {
            ASSERT_EQ(Core::TransferConvert(reference.array, src.array, extent), EC_SUCCESS);
        }
        EXPECT_TRUE(dst.bytes == reference.bytes);
    }
}

// The format-pair table's source tests, tried in their order for the first
// destination test that passes.  X forms are four-byte formats whose
// fourth channel reads as one.
TEST(PixelTransferTest, FormatPairsPickTheirOps)
{
    const auto form = [](VkFormat format, bool x) {
        Core::PixelArray a{};
        a.format = PixelTest::FormatOf(format, L);
        if (x) {
            a.format.swizzle[3] = 5;
        }
        return a;
    };
    const struct {
        VkFormat dst;
        bool dstX;
        VkFormat src;
        bool srcX;
        bool rgbx;
        Op op;
    } cases[] = {
        {VK_FORMAT_R8G8B8_UNORM, false, VK_FORMAT_R8G8B8A8_UNORM, false, false, Op::R8G8B8X8_To_R8G8B8},
        {VK_FORMAT_R8G8B8_UNORM, false, VK_FORMAT_B8G8R8A8_UNORM, true, false, Op::None},
        {VK_FORMAT_R8G8B8A8_UNORM, false, VK_FORMAT_R8G8B8_UNORM, false, true, Op::R8G8B8X8_To_R8G8B8A8},
        {VK_FORMAT_R8G8B8A8_UNORM, false, VK_FORMAT_R8G8B8_UNORM, false, false, Op::R8G8B8_To_R8G8B8A8},
        {VK_FORMAT_R8G8B8A8_UINT, false, VK_FORMAT_B8G8R8A8_UNORM, false, false, Op::B8G8R8A8_ToAndFrom_R8G8B8A8},
        {VK_FORMAT_R8G8B8A8_UNORM, false, VK_FORMAT_R8G8B8A8_SNORM, true, false, Op::R8G8B8X8_To_R8G8B8A8},
        {VK_FORMAT_R8G8B8A8_UNORM, true, VK_FORMAT_R8G8B8_UNORM, false, false, Op::R8G8B8_To_R8G8B8A8},
        {VK_FORMAT_R8G8B8A8_UNORM, true, VK_FORMAT_B8G8R8A8_UNORM, true, false, Op::B8G8R8A8_ToAndFrom_R8G8B8A8},
        {VK_FORMAT_R8G8B8A8_UNORM, true, VK_FORMAT_R8G8B8A8_SNORM, false, false, Op::Copy32b},
        {VK_FORMAT_B8G8R8A8_UNORM, false, VK_FORMAT_R8G8B8A8_UNORM, false, false, Op::B8G8R8A8_ToAndFrom_R8G8B8A8},
        {VK_FORMAT_B8G8R8A8_UNORM, false, VK_FORMAT_R8G8B8_UNORM, false, false, Op::None},
        {VK_FORMAT_B8G8R8A8_UNORM, true, VK_FORMAT_R8G8B8A8_UNORM, true, false, Op::B8G8R8A8_ToAndFrom_R8G8B8A8},
        {VK_FORMAT_B8G8R8A8_UNORM, true, VK_FORMAT_B8G8R8A8_SRGB, false, false, Op::Copy32b},
        {VK_FORMAT_R8_UNORM, false, VK_FORMAT_R8_UNORM, false, false, Op::Copy8b},
        {VK_FORMAT_R32G32B32_SFLOAT, false, VK_FORMAT_R32G32B32_SFLOAT, false, false, Op::Copy96b},
        {VK_FORMAT_R32G32B32A32_UINT, false, VK_FORMAT_R32G32B32A32_UINT, false, false, Op::Copy128b},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dst << (c.dstX ? "x" : "") << " from " << c.src << (c.srcX ? "x" : ""));
        Core::PixelArray d = form(c.dst, c.dstX);
        d.readRgbAsRgbx = c.rgbx;
        EXPECT_EQ(Core::GetFastpathOpType(d, form(c.src, c.srcX)), c.op);
    }
}

// Refusals: 3 and not a byte written.
TEST(PixelTransferTest, PairsItCannotTransferAreRefusedUntouched)
{
    const struct {
        const char* name;
        VkFormat dst;
        VkFormat src;
        Dimensions srcOrigin;
        uint32_t dstViewFormat;  // 0: the format's own
    } cases[] = {
        {"UNORM into SRGB", VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R8G8B8A8_UNORM, {0, 0, 0}, 0},
        {"BC1 at x 2", VK_FORMAT_BC1_RGBA_UNORM_BLOCK, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, {2, 0, 0}, 0},
        {"two compressed formats", VK_FORMAT_BC2_UNORM_BLOCK, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, {0, 0, 0}, 0},
        {"compressed from uncompressed", VK_FORMAT_BC1_RGBA_UNORM_BLOCK, VK_FORMAT_R16G16B16A16_UNORM, {0, 0, 0},
         0},
        {"multi-planar", VK_FORMAT_G8_B8_R8_3PLANE_420_UNORM, VK_FORMAT_R8_UNORM, {0, 0, 0}, 0},
        {"incomplete destination 256", VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, {0, 0, 0}, 256},
        {"incomplete destination 257", VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, {0, 0, 0}, 257},
    };
    uint32_t seed = 50;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Surface src(c.src, L, 16, 8, ++seed);
        Surface dst(c.dst, L, 16, 8, ++seed);
        if (c.dstViewFormat != 0) {
            dst.array.format.viewFormat = static_cast<Gpu::ViewFormat>(c.dstViewFormat);
        }
        const std::vector<uint8_t> before = dst.bytes;
        src.array.origin = c.srcOrigin;
        EXPECT_EQ(Core::TransferConvertPixels(dst.array, src.array, {8, 8, 1}), EC_FAILURE);
        EXPECT_TRUE(dst.bytes == before);
    }
}

// Block-compressed data of one format moves between layouts by the
// reorder, with the origins turned into clumps.
TEST(PixelTransferTest, CompressedRegionsOnTheClumpGridMoveWhole)
{
    Surface src(VK_FORMAT_BC1_RGBA_UNORM_BLOCK, L, 16, 8, 70, 0);
    Surface dst(VK_FORMAT_BC1_RGBA_UNORM_BLOCK, L, 16, 8, 71, 0);
    src.array.origin = {4, 0, 0};
    Core::PixelArray into = dst.array;
    ASSERT_EQ(Core::TransferConvertPixels(into, src.array, {8, 8, 1}), EC_SUCCESS);
    EXPECT_EQ(src.array.origin.width, 1u);
    // Two 8-byte blocks per row of blocks, two rows of blocks.
    const uint32_t pitch = dst.array.yStepBits / 8;
    for (uint32_t row = 0; row < 2; ++row) {
        EXPECT_EQ(std::memcmp(&dst.bytes[row * pitch], &src.bytes[row * pitch + 8], 16), 0) << row;
    }
}

// The row copy between linear surfaces of one format: rows at their own
// pitches, every slice, nothing past the region.
TEST(PixelTransferTest, TheRowCopyMovesEachRowAtItsPitch)
{
    Surface src(VK_FORMAT_R8G8B8A8_UNORM, L, 10, 6, 80, 7);
    Surface dst(VK_FORMAT_R8G8B8A8_UNORM, L, 10, 6, 81, 2);
    src.array.origin = {2, 1, 0};
    dst.array.origin = {1, 3, 0};
    Surface expected(dst);
    for (uint32_t y = 0; y < 3; ++y) {
        std::memcpy(&expected.bytes[(3 + y) * (dst.array.yStepBits / 8) + 4],
                    &src.bytes[(1 + y) * (src.array.yStepBits / 8) + 8], 5 * 4);
    }
    ASSERT_EQ(Core::TransferCopyPixelsLinear(dst.array, src.array, {5, 3, 1}), EC_SUCCESS);
    EXPECT_TRUE(dst.bytes == expected.bytes);

    // Steps that are not one texel decline before writing.
    Surface odd(VK_FORMAT_R8G8B8A8_UNORM, L, 10, 6, 82, 0, 5);
    const std::vector<uint8_t> before = dst.bytes;
    EXPECT_EQ(Core::TransferCopyPixelsLinear(dst.array, odd.array, {5, 3, 1}), EC_FAILURE);
    EXPECT_TRUE(dst.bytes == before);
}

// Two slices: the fast path declines, the row copy moves both at their
// slice pitches.
TEST(PixelTransferTest, RegionsOfTwoSlicesMoveEverySlice)
{
    Surface src(VK_FORMAT_R8G8B8A8_UNORM, L, 8, 8, 95, 2);
    Surface dst(VK_FORMAT_R8G8B8A8_UNORM, L, 8, 8, 96, 4);
    // Two slices of four rows each in one surface.
    src.array.zStepBytes = 4 * (src.array.yStepBits / 8);
    dst.array.zStepBytes = 4 * (dst.array.yStepBits / 8);
    const Dimensions extent{6, 3, 2};
    Core::FastpathOperations ops{};
    EXPECT_EQ(Core::ChooseFastpathOperations(dst.array, src.array, extent, ops), EC_FAILURE);
    Surface expected(dst);
    for (uint32_t z = 0; z < 2; ++z) {
        for (uint32_t y = 0; y < 3; ++y) {
            std::memcpy(&expected.bytes[z * dst.array.zStepBytes + y * (dst.array.yStepBits / 8)],
                        &src.bytes[z * src.array.zStepBytes + y * (src.array.yStepBits / 8)], 6 * 4);
        }
    }
    ASSERT_EQ(Core::TransferConvertPixels(dst.array, src.array, extent), EC_SUCCESS);
    EXPECT_TRUE(dst.bytes == expected.bytes);
}

// A bounded row copy that fails is reported as the failed copy it is.
TEST(PixelTransferTest, AFailedRowCopyReportsTheCopyFailure)
{
    Surface src(VK_FORMAT_R8G8B8A8_UNORM, L, 10, 6, 90);
    Core::PixelArray nowhere = src.array;
    nowhere.data = nullptr;
    EXPECT_EQ(Core::TransferCopyPixelsLinear(nowhere, src.array, {5, 3, 1}), Core::EC_TRANSFER_COPY_FAILED);
}

// Depth/stencil sides take the per-texel path, which clamps depth.
TEST(PixelTransferTest, DepthWithStencilEnableIsClampedToTheUnitRange)
{
    const float in[4] = {-0.5F, 0.25F, 2.0F, 1.0F};
    Surface src(VK_FORMAT_D32_SFLOAT, L, 4, 1, 100, 0);
    Surface dst(VK_FORMAT_D32_SFLOAT, L, 4, 1, 101, 0);
    std::memcpy(src.bytes.data(), in, sizeof(in));
    // The copies pass this swizzle for a depth aspect.
    const uint32_t depthOnly[4] = {0, 4, 4, 5};
    for (Core::PixelArray* side : {&src.array, &dst.array}) {
        std::memcpy(side->format.swizzle, depthOnly, sizeof(depthOnly));
        side->format.stencilEnable = true;
    }
    ASSERT_EQ(Core::TransferConvertPixels(dst.array, src.array, {4, 1, 1}), EC_SUCCESS);
    float out[4] = {};
    std::memcpy(out, dst.bytes.data(), sizeof(out));
    EXPECT_EQ(out[0], 0.0F);
    EXPECT_EQ(out[1], 0.25F);
    EXPECT_EQ(out[2], 1.0F);
    EXPECT_EQ(out[3], 1.0F);
}

// Every format pair of the fast path's table, every layout pair it takes,
// with rows longer than the region and regions off the origin: the entry
// writes exactly what the per-texel conversion (for one format on both
// sides, the clump reorder) writes.  The block-side
// surfaces are two blocks across and down, a grid the reorder fast path
// (which follows the row pitch) and the clump walk (which rounds the grid
// to powers of two) lay out alike.
TEST(PixelTransferTest, EveryFastPathPairWritesWhatThePerTexelPathWrites)
{
    const struct {
        VkFormat dst;
        VkFormat src;
    } pairs[] = {
        {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM},   {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8A8_UNORM},
        {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8_UNORM},     {VK_FORMAT_R8G8B8_UNORM, VK_FORMAT_R8G8B8A8_UNORM},
        {VK_FORMAT_R8_UNORM, VK_FORMAT_R8_UNORM},               {VK_FORMAT_R8G8_UNORM, VK_FORMAT_R8G8_UNORM},
        {VK_FORMAT_R8G8B8_UNORM, VK_FORMAT_R8G8B8_UNORM},       {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM},
        {VK_FORMAT_R16G16B16_SFLOAT, VK_FORMAT_R16G16B16_SFLOAT},
        {VK_FORMAT_R16G16B16A16_UNORM, VK_FORMAT_R16G16B16A16_UNORM},
        {VK_FORMAT_R32G32B32_SFLOAT, VK_FORMAT_R32G32B32_SFLOAT},
        {VK_FORMAT_R32G32B32A32_UINT, VK_FORMAT_R32G32B32A32_UINT},
    };
    const struct {
        uint32_t dst;
        uint32_t src;
    } layouts[] = {{L, L}, {B, L}, {L, B}};
    const Dimensions extent{21, 10, 1};
    uint32_t seed = 200;
    for (const auto& p : pairs) {
        for (const auto& l : layouts) {
            SCOPED_TRACE(testing::Message() << p.dst << " from " << p.src << ", layouts " << l.dst << " from "
                                            << l.src);
            Surface src(p.src, l.src, 32, 32, ++seed, 5);
            src.array.origin = {3, 2, 0};
            Surface dst(p.dst, l.dst, 32, 32, ++seed, 9);
            dst.array.origin = {5, 7, 0};
            Surface reference(dst);
            // One format on both sides: the clump reorder, which fills the
            // padding of a three-component slot as the fast path does.
            ASSERT_EQ(p.src == p.dst ? Core::TransferReorder(reference.array, src.array, extent)
                                     : Core::TransferConvert(reference.array, src.array, extent),
                      EC_SUCCESS);
            Core::PixelArray into = dst.array;
            Core::PixelArray from = src.array;
            ASSERT_EQ(Core::TransferConvertPixels(into, from, extent), EC_SUCCESS);
            EXPECT_TRUE(dst.bytes == reference.bytes);
        }
    }
}

}  // namespace
