// The rotation fast path: the 8x8 tile kernels' mapping, every walk against
// a plain scalar reference over random data and odd sizes, and the bounded
// copy's failure of the 32-bit row kernel.
#include <gtest/gtest.h>
#include <vulkan/vulkan_core.h>

#include <vector>

#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/pixel/fastpath_rotate.h"
#include "umd/vulkan/pixel/tests/pixel_test_support.h"

namespace {

using Op = Core::FastpathConversionOpType;

// Source (i, j) of an 8x8 tile goes to dst + j dstStride - 4 i at 90
// degrees and to dst - j dstStride + 4 i at 270; a 180 degree row puts
// texel j at dst - 4 j.
TEST(FastpathRotateTest, ThirtyTwoBitKernelsMapping)
{
    // The strides are 44 and 52 bytes for rows that hold 32 bytes of texels, so the two sides
    // differ and neither is tight. A kernel that mixed up the strides, or assumed 32, would put
    // texels where the checks below do not find them. Both are multiples of 4, which the word
    // indexing relies on.
    constexpr long srcStride = 8 * 4 + 12;
    constexpr long dstStride = 8 * 4 + 20;
    std::vector<uint32_t> src(8 * srcStride / 4);
    for (uint32_t i = 0; i < 8; ++i) {
        for (uint32_t j = 0; j < 8; ++j) {
            // Each texel carries its own coordinates: (2, 5) holds 0xAB000205 and sits at word 2 *
            // 11 + 5 = 27. The nonzero top byte keeps even texel (0, 0) distinct from a zeroed
            // destination.
            src[i * srcStride / 4 + j] = 0xAB000000u | (i << 8) | j;
        }
    }
    auto* s = reinterpret_cast<unsigned char*>(src.data());
    {
        std::vector<uint32_t> dst(8 * dstStride / 4, 0);
        auto* d = reinterpret_cast<unsigned char*>(dst.data()) + 7 * 4;  // the first texel lands top right
        NeonRotate90Linear_32b_8x8(d, dstStride, s, srcStride);
        for (uint32_t i = 0; i < 8; ++i) {
            for (uint32_t j = 0; j < 8; ++j) {
                uint32_t v = 0;
                // Source row i becomes destination column 7 - i and source column j becomes row j.
                // For i = 2, j = 5 the address is 28 + 5 * 52 - 8 = byte 280, which is row 5,
                // column 5.
                std::memcpy(&v, d + j * dstStride - 4 * long(i), 4);
                EXPECT_EQ(v, src[i * srcStride / 4 + j]) << "90: " << i << "," << j;
            }
        }
    }
    {
        std::vector<uint32_t> dst(8 * dstStride / 4, 0);
        auto* d = reinterpret_cast<unsigned char*>(dst.data()) + 7 * dstStride;  // bottom left
        NeonRotate270Linear_32b_8x8(d, dstStride, s, srcStride);
        for (uint32_t i = 0; i < 8; ++i) {
            for (uint32_t j = 0; j < 8; ++j) {
                uint32_t v = 0;
                // Here source column j becomes row 7 - j and source row i becomes column i. For i
                // = 2, j = 5 the address is 364 - 260 + 8 = byte 112, which is row 2, column 2.
                std::memcpy(&v, d - j * dstStride + 4 * long(i), 4);
                EXPECT_EQ(v, src[i * srcStride / 4 + j]) << "270: " << i << "," << j;
            }
        }
    }
    {
        uint32_t dst[20] = {};
        // The row kernel takes the address of the last slot and walks down, so eight texels fill
        // slots 19 to 12.
        NeonRotate180Linear_32b(reinterpret_cast<unsigned char*>(&dst[19]), s, 8);
        for (uint32_t j = 0; j < 8; ++j) {
            EXPECT_EQ(dst[19 - j], src[j]) << "180: " << j;
        }
        // Slot 11 is the first one past the run, and it must still hold the initial zero.
        EXPECT_EQ(dst[11], 0u);
    }
}

// A linear surface of slots, with the destination steps of each rotation
// and the logical texel addressing of the unrotated picture.
struct RotatedSurface {
    // Bytes taken by one destination texel. For the widening ops this is more than the source
    // texel's size.
    uint32_t slot;
    int64_t pitch;  // bytes between memory rows
    // Random rather than cleared, so that bytes outside the written region have content whose
    // survival can be checked.
    std::vector<uint8_t> bytes;
    int64_t dataOffset;  // of the logical texel (0, 0)
    // Bytes to move for one logical texel to the right (x) or down (y). Depending on the rotation
    // a step is one slot or one memory row, and it may be negative.
    int64_t x;           // logical steps
    int64_t y;

    // A logical picture of width x height texels.
    RotatedSurface(uint32_t width, uint32_t height, uint32_t s, int rotation, uint32_t seed) : slot(s)
    {
        // At 90 and 270 degrees a logical row runs along a memory column, so memory needs height
        // columns and width rows.
        const bool turned = rotation == 1 || rotation == 3;
        const uint32_t columns = turned ? height : width;
        const uint32_t rows = turned ? width : height;
        // The 24 bytes behind the texels of each row are a gap that no texel address reaches.
        pitch = columns * s + 24;
        bytes = PixelTest::RandomBytes(static_cast<size_t>(pitch) * rows + 16, seed);
        const int64_t last = columns * s - s;
        switch (rotation) {
            case 0:
                dataOffset = 0, x = s, y = pitch;
                break;
            case 1:  // right goes down, down goes left
                // For a 3x2 picture with 4-byte slots, memory is 2 columns by 3 rows with a pitch
                // of 32. Texel (0, 0) is at byte 4, (1, 0) at 36 and (0, 1) at 0.
                dataOffset = last, x = pitch, y = -int64_t(s);
                break;
            case 2:
                // The logical origin is the last slot of the last row and both steps go backwards.
                // In a 3x2 picture with 4-byte slots the pitch is 36, the origin is at 44 and
                // texel (2, 1) ends at byte 0.
                dataOffset = (rows - 1) * pitch + last, x = -int64_t(s), y = -pitch;
                break;
            default:  // right goes up, down goes right
                // For the same 3x2 picture memory again has 3 rows with a pitch of 32. Texel (0,
                // 0) is at byte 64, (1, 0) at 32 and (0, 1) at 68.
                dataOffset = (rows - 1) * pitch, x = -pitch, y = s;
                break;
        }
    }

    // The steps are signed 64-bit, so the products and the sum are too. A negative step only moves
    // back from dataOffset, and the result is a valid index as long as (lx, ly) lies inside the
    // picture.
    size_t Offset(uint32_t lx, uint32_t ly) const { return static_cast<size_t>(dataOffset + lx * x + ly * y); }
};

// The three-channel ops need a format of their own because the fake alpha is derived from it. The
// other ops share one RGBA8 format whatever their slot size, since the sizes used here come from
// the op's shape.
Core::SurfaceFormat DestinationFormat(Op op)
{
    switch (op) {
        case Op::Copy24b:
            return PixelTest::FormatOf(VK_FORMAT_R8G8B8_UINT, 0);
        case Op::Copy48b:
            return PixelTest::FormatOf(VK_FORMAT_R16G16B16_SFLOAT, 0);
        case Op::Copy96b:
            return PixelTest::FormatOf(VK_FORMAT_R32G32B32_SFLOAT, 0);
        default:
            return PixelTest::FormatOf(VK_FORMAT_R8G8B8A8_UNORM, 0);
    }
}

// Every op at every angle over regions of odd sizes, against the mapping.
TEST(FastpathRotateTest, RegionsMatchTheScalarReference)
{
    // The sizes cover an empty axis either way round, regions below one 8x8 tile, exact multiples
    // of 8, and remainders on one or both axes. For example 33x18 is four tiles and 1 texel wide,
    // two tiles and 2 texels high.
    const struct {
        uint32_t width, height;
    } extents[] = {{0, 5}, {5, 0}, {1, 1}, {2, 1}, {8, 8}, {16, 24}, {7, 9}, {17, 3}, {33, 18}, {9, 40}};
    uint32_t seed = 500;
    for (int32_t o = 0; o < 12; ++o) {
        const Op op = static_cast<Op>(o);
        const PixelTest::OpShape shape = PixelTest::ShapeOf(op);
        const Core::SurfaceFormat dstFormat = DestinationFormat(op);
        const bool widened = op == Op::Copy24b || op == Op::Copy48b || op == Op::Copy96b;
        const uint32_t fakeAlpha = widened ? Core::SurfaceFormatGetFakeAlpha(dstFormat) : 0;
        for (int rotation = 0; rotation < 4; ++rotation) {
            for (const auto& e : extents) {
                // Each size runs twice, first with origins and margins around the region and then
                // dense, with both origins at zero.
                for (int dense = 0; dense < 2; ++dense) {
                    SCOPED_TRACE(testing::Message() << "op " << o << ", rotation " << rotation << ", " << e.width
                                                    << "x" << e.height << (dense ? ", dense" : ""));
                    const Dimensions extent{e.width, e.height, 1};
                    // A dense pair is exactly the region; otherwise both sides are
                    // larger and the region starts inside them.
                    const Dimensions srcOrigin = dense ? Dimensions{0, 0, 0} : Dimensions{3, 2, 0};
                    const Dimensions dstOrigin = dense ? Dimensions{0, 0, 0} : Dimensions{1, 4, 0};
                    const uint32_t srcWidth = e.width + srcOrigin.width + (dense ? 0 : 2);
                    const uint32_t srcHeight = e.height + srcOrigin.height + 1;
                    const int64_t srcPitch = srcWidth * shape.src;
                    // The 16 extra bytes also keep the buffer from being empty when a dense region
                    // has zero width and the pitch is 0. Every buffer takes a new seed, so the
                    // source and destination of a case are filled independently.
                    const std::vector<uint8_t> src = PixelTest::RandomBytes(srcPitch * srcHeight + 16, ++seed);
                    RotatedSurface dst(e.width + dstOrigin.width + (dense ? 0 : 3), e.height + dstOrigin.height + 2,
                                       shape.slot, rotation, ++seed);
                    // Dropping the row gap at 0 degrees makes both sides one unbroken run of
                    // texels. The y step has to change together with the pitch because Offset()
                    // uses the step. The allocation keeps its larger size.
                    if (dense && rotation == 0) {
                        dst.pitch = e.width * shape.slot;
                        dst.y = dst.pitch;
                    }
                    // The expectation starts from the destination's bytes before the call.
                    // Comparing the whole buffers afterwards therefore also catches a write into
                    // the gaps, the margins or the tail.
                    std::vector<uint8_t> expected = dst.bytes;
                    for (uint32_t y = 0; y < e.height; ++y) {
                        for (uint32_t x = 0; x < e.width; ++x) {
                            PixelTest::ReferenceTexel(
                                &expected[dst.Offset(dstOrigin.width + x, dstOrigin.height + y)],
                                &src[(srcOrigin.height + y) * srcPitch + (srcOrigin.width + x) * shape.src], op,
                                widened && rotation == 0, fakeAlpha);
                        }
                    }

                    Core::PixelArray s{};
                    s.data = const_cast<uint8_t*>(src.data());
                    s.xStepBits = static_cast<int32_t>(shape.src * 8);
                    s.yStepBits = static_cast<int32_t>(srcPitch * 8);
                    s.origin = srcOrigin;
                    Core::PixelArray d{};
                    // The data pointer addresses logical texel (0, 0), which is not the lowest
                    // address once a step is negative. The origin is then counted in logical
                    // texels along the rotated steps, just as Offset() does for the reference.
                    d.data = dst.bytes.data() + dst.dataOffset;
                    d.format = dstFormat;
                    d.xStepBits = static_cast<int32_t>(dst.x * 8);
                    d.yStepBits = static_cast<int32_t>(dst.y * 8);
                    d.origin = dstOrigin;
                    const Core::FastpathOperations ops{op, Core::FASTPATH_REORDER_LINEAR, rotation};
                    EXPECT_EQ(Core::TransferDoFastpathRotate(d, s, ops, extent), EC_SUCCESS);
                    EXPECT_TRUE(dst.bytes == expected);
                }
            }
        }
    }
}

// A 2x1 region: texel (1, 0) lands one memory row below texel (0, 0) at 90
// degrees, one above at 270, one slot to the left at 180.
TEST(FastpathRotateTest, TwoTexelRegionAtEachAngle)
{
    const uint32_t src[2] = {0x11111111, 0x22222222};
    const struct {
        int rotation;
        int64_t secondOffset;  // of texel (1, 0) from texel (0, 0), in texels of a 4-texel-wide memory
    } cases[] = {{0, 1}, {1, 4}, {2, -1}, {3, -4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rotation);
        uint32_t memory[16] = {};
        // Starting at word 5 of a 4x4 memory leaves a neighbour on every side: the second texel
        // lands at word 6, 9, 4 or 1 for rotations 0 to 3.
        const int64_t first = 5;  // memory row 1, column 1
        Core::PixelArray d{};
        d.data = reinterpret_cast<uint8_t*>(&memory[first]);
        const int32_t slotBits = 32;
        const int32_t rowBits = 4 * 32;
        // Indexed by rotation, each entry is the x step and then the y step. The region is one
        // texel high, so the expected positions depend on the x step alone.
        const int32_t steps[4][2] = {{slotBits, rowBits}, {rowBits, -slotBits}, {-slotBits, -rowBits},
                                     {-rowBits, slotBits}};
        d.xStepBits = steps[c.rotation][0];
        d.yStepBits = steps[c.rotation][1];
        d.format = PixelTest::FormatOf(VK_FORMAT_R8G8B8A8_UNORM, 0);
        Core::PixelArray s{};
        s.data = reinterpret_cast<uint8_t*>(const_cast<uint32_t*>(src));
        s.xStepBits = 32;
        s.yStepBits = 64;
        const Core::FastpathOperations ops{Op::Copy32b, Core::FASTPATH_REORDER_LINEAR, c.rotation};
        EXPECT_EQ(Core::TransferDoFastpathRotate(d, s, ops, {2, 1, 1}), EC_SUCCESS);
        EXPECT_EQ(memory[first], src[0]);
        EXPECT_EQ(memory[first + c.secondOffset], src[1]);
    }
}

// Op 7 writes the fake alpha into every slot at 0 degrees only.
TEST(FastpathRotateTest, WidenedTexelsGetTheFakeAlphaUnrotatedOnly)
{
    const uint8_t src[6] = {1, 2, 3, 4, 5, 6};
    for (int rotation = 0; rotation < 4; ++rotation) {
        SCOPED_TRACE(rotation);
        uint8_t memory[32];
        std::memset(memory, 0xEE, sizeof(memory));
        Core::PixelArray d{};
        // The first slot starts at byte 12, so with x steps of 4, 8, -4 and -8 bytes the second
        // starts at 16, 20, 8 or 4. All of these stay inside the 32 bytes.
        d.data = memory + 12;
        const int32_t steps[4][2] = {{32, 64}, {64, -32}, {-32, -64}, {-64, 32}};
        d.xStepBits = steps[rotation][0];
        d.yStepBits = steps[rotation][1];
        d.format = PixelTest::FormatOf(VK_FORMAT_R8G8B8_UINT, 0);
        Core::PixelArray s{};
        s.data = const_cast<uint8_t*>(src);
        s.xStepBits = 24;
        s.yStepBits = 48;
        const Core::FastpathOperations ops{Op::Copy24b, Core::FASTPATH_REORDER_LINEAR, rotation};
        EXPECT_EQ(Core::TransferDoFastpathRotate(d, s, ops, {2, 1, 1}), EC_SUCCESS);
        const int64_t second = 12 + steps[rotation][0] / 8;
        EXPECT_EQ(0, std::memcmp(memory + 12, src, 3));
        EXPECT_EQ(0, std::memcmp(memory + second, src + 3, 3));
        // For this integer format the fake alpha is 1, not 255. At the other angles the fourth
        // byte of each slot has to keep the 0xEE fill, so only three bytes per texel may be
        // written.
        const uint8_t alpha = rotation == 0 ? 1 : 0xEE;
        EXPECT_EQ(memory[15], alpha);
        EXPECT_EQ(memory[second + 3], alpha);
    }
}

// A rotation outside 0 to 3, the None op or a negative op value must give EC_FAILURE before any
// byte is stored. No source byte equals 0xEE, so even a single copied byte would show.
TEST(FastpathRotateTest, DeclinedRequestsWriteNothing)
{
    uint8_t src[64] = {1};
    uint8_t dst[64];
    std::memset(dst, 0xEE, sizeof(dst));
    Core::PixelArray s{};
    s.data = src;
    s.xStepBits = 32;
    s.yStepBits = 128;
    // The destination takes over the source's steps, and only the data pointer changes. With
    // 16-byte rows the 4x4 request spans exactly the 64 bytes of dst.
    Core::PixelArray d = s;
    d.data = dst;
    const Core::FastpathOperations cases[] = {
        {Op::Copy32b, Core::FASTPATH_REORDER_LINEAR, 4},
        {Op::Copy32b, Core::FASTPATH_REORDER_LINEAR, -1},
        {Op::None, Core::FASTPATH_REORDER_LINEAR, 0},
        {static_cast<Op>(-3), Core::FASTPATH_REORDER_LINEAR, 1},
        {Op::None, Core::FASTPATH_REORDER_LINEAR, 2},
        {Op::None, Core::FASTPATH_REORDER_LINEAR, 3},
    };
    for (const auto& ops : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(ops.opType) << " / " << ops.rotation);
        EXPECT_EQ(Core::TransferDoFastpathRotate(d, s, ops, {4, 4, 1}), EC_FAILURE);
        for (uint8_t b : dst) {
            ASSERT_EQ(b, 0xEE);
        }
    }
}

// The copy kernels go through the bounded copy: a refused one is logged
// with its own text and the call returns.
TEST(FastpathRotateTest, RefusedRowCopyIsLoggedAndReturns)
{
    uint8_t dst[64] = {};
    const struct {
        void (*kernel)(unsigned char*, const unsigned char*, unsigned);
        const char* message;
    } cases[] = {
        {Core::NeonRotate_8b, "Neon 8b partial memcpy_sp failed"},
        {Core::NeonRotate_16b, "Neon 16b partial memcpy_sp failed"},
        {Core::NeonRotate_32b, "Neon 32b partial memcpy_sp failed"},
        {Core::NeonRotate_64b, "Neon 64b partial memcpy_sp failed"},
        {Core::NeonRotate_128b, "Neon 128b partial memcpy_sp failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        TestSupport::LogLines lines;
        // The null source is what makes the bounded copy refuse. The kernels return nothing, so
        // the log line is the only sign of the failure.
        c.kernel(dst, nullptr, 2);
        EXPECT_EQ(lines.Count("CORE", "ERROR", c.message), 1);
    }
    // Overlapping ranges are refused as well.
    TestSupport::LogLines lines;
    // Four 32-bit texels are 16 bytes, so the source covers bytes 0 to 15 and the destination 4 to
    // 19, with 12 bytes in common.
    Core::NeonRotate_32b(dst + 4, dst, 4);
    // The loop above already caused this same text once, so the count of 1 depends on the new
    // LogLines object not counting earlier lines.
    EXPECT_EQ(lines.Count("CORE", "ERROR", "Neon 32b partial memcpy_sp failed"), 1);
}

}  // namespace
