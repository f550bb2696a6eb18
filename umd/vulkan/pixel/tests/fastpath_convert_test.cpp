// The fast-path texel ops: their sizes and the one-texel kernels.
#include <gtest/gtest.h>

#include <array>

#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/pixel/fastpath_convert.h"
#include "umd/vulkan/pixel/tests/pixel_test_support.h"

namespace {

using Op = Core::FastpathConversionOpType;

// Checks the four size queries against literal byte counts. The two P2 queries must both give the
// slot, which is wider than the texel for the 3-, 6- and 12-byte ops: op 8 reads and writes 6
// bytes in a slot of 8, op 10 reads and writes 12 in 16. Values outside 0 to 11, negative ones
// included, must give 1 from every query.
TEST(FastpathConvertTest, TexelSizesOfEveryOp)
{
    const struct {
        int32_t op;
        uint32_t src, dst, slot;
    } cases[] = {
        {0, 4, 4, 4}, {1, 4, 4, 4}, {2, 3, 4, 4}, {3, 4, 3, 4},    {4, 4, 4, 4},    {5, 1, 1, 1},  {6, 2, 2, 2},
        {7, 3, 3, 4}, {8, 6, 6, 8}, {9, 8, 8, 8}, {10, 12, 12, 16}, {11, 16, 16, 16}, {12, 1, 1, 1}, {13, 1, 1, 1},
        {-1, 1, 1, 1}, {INT32_MIN, 1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        const Op op = static_cast<Op>(c.op);
        EXPECT_EQ(Core::NeonGetSrcClumpSize(op), c.src);
        EXPECT_EQ(Core::NeonGetDstClumpSize(op), c.dst);
        EXPECT_EQ(Core::NeonGetSrcClumpSizeP2(op), c.slot);
        EXPECT_EQ(Core::NeonGetDstClumpSizeP2(op), c.slot);
    }
}

// Every op on a texel of distinct bytes, into a destination of 0xEE: the
// bytes it writes and those it leaves.
TEST(FastpathConvertTest, OneTexelOfEveryOp)
{
    // The source runs from 0x10 to 0x1F, so a swapped or shifted byte is recognisable and none
    // equals the 0xEE fill. Sixteen bytes are enough for the widest op.
    std::array<uint8_t, 16> src{};
    for (uint8_t i = 0; i < 16; ++i) {
        src[i] = static_cast<uint8_t>(0x10 + i);
    }
    for (int32_t i = -1; i <= 12; ++i) {
        SCOPED_TRACE(i);
        const Op op = static_cast<Op>(i);
        // Four bytes more than the widest texel, so a write past 16 bytes shows up in the
        // comparison.
        std::array<uint8_t, 20> dst{};
        dst.fill(0xEE);
        std::array<uint8_t, 20> expected = dst;
        // For -1 and 12 the expectation stays all 0xEE: an op outside the range must write
        // nothing.
        if (i >= 0 && i < 12) {
            PixelTest::ReferenceTexel(expected.data(), src.data(), op, false, 0);
        }
        Core::NeonConvertOne(dst.data(), src.data(), op);
        EXPECT_EQ(dst, expected);
    }

    // Op 0 twice gives the texel back; ops 1 and 2 agree on the first
    // three bytes; op 3 writes three bytes only.
    uint8_t once[4];
    uint8_t twice[4];
    Core::NeonConvertOne(once, src.data(), Op::B8G8R8A8_ToAndFrom_R8G8B8A8);
    Core::NeonConvertOne(twice, once, Op::B8G8R8A8_ToAndFrom_R8G8B8A8);
    EXPECT_EQ(0, std::memcmp(twice, src.data(), 4));
    const uint8_t rgb[3] = {1, 2, 3};
    // The fourth source byte, 77, must not survive: op 1 replaces it with 255, which is also what
    // op 2 supplies for its missing byte.
    const uint8_t rgbx[4] = {1, 2, 3, 77};
    uint8_t fromRgb[4];
    uint8_t fromRgbx[4];
    Core::NeonConvertOne(fromRgb, rgb, Op::R8G8B8_To_R8G8B8A8);
    Core::NeonConvertOne(fromRgbx, rgbx, Op::R8G8B8X8_To_R8G8B8A8);
    const uint8_t opaque[4] = {1, 2, 3, 255};
    EXPECT_EQ(0, std::memcmp(fromRgb, opaque, 4));
    EXPECT_EQ(0, std::memcmp(fromRgbx, opaque, 4));
}

// The texel is copied and the rest of its slot is filled from the low bytes of alpha, lowest
// first. A 3-byte texel has room for one, so 0x1234FF leaves just 0xFF; a 6-byte texel takes two,
// so 0x3C00 becomes 00 3C; a 12-byte texel takes all four.
TEST(FastpathConvertTest, FakeAlphaFillsTheSlot)
{
    std::array<uint8_t, 16> src{};
    for (uint8_t i = 0; i < 16; ++i) {
        src[i] = static_cast<uint8_t>(0xA0 + i);
    }
    const struct {
        Op op;
        uint32_t alpha;
        std::array<uint8_t, 18> expected;  // the slot, then two untouched bytes
    } cases[] = {
        {Op::Copy24b, 0x1234FF, {0xA0, 0xA1, 0xA2, 0xFF, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
                                 0xEE, 0xEE, 0xEE, 0xEE}},
        {Op::Copy48b, 0x3C00, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0x00, 0x3C, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
                               0xEE, 0xEE, 0xEE, 0xEE}},
        {Op::Copy96b, 0x3F800000, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0x00, 0x00,
                                   0x80, 0x3F, 0xEE, 0xEE}},
        // Other ops write nothing.
        {Op::Copy32b, 0x55, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
                             0xEE, 0xEE, 0xEE}},
        {Op::R8G8B8_To_R8G8B8A8, 0x55, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
                                        0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.op));
        std::array<uint8_t, 18> dst{};
        dst.fill(0xEE);
        Core::NeonConvertFakeOne(dst.data(), src.data(), c.op, c.alpha);
        EXPECT_EQ(dst, c.expected);
    }
}

// A copy with a missing address is refused by the bounded copy, logged at
// the error level, and the call returns.
TEST(FastpathConvertTest, MissingAddressIsLoggedAndSkipped)
{
    uint8_t dst[4] = {9, 9, 9, 9};
    {
        TestSupport::LogLines lines;
        Core::NeonConvertOne(dst, nullptr, Op::Copy32b);
        EXPECT_EQ(lines.Count("CORE", "ERROR", "memcpy_sp failed"), 1);
    }
    const uint8_t src[4] = {1, 2, 3, 4};
    // A second capture, so the count of 2 below covers just the two calls that follow and not the
    // failure logged above.
    TestSupport::LogLines lines;
    Core::NeonConvertOne(nullptr, src, Op::Copy8b);
    Core::NeonConvertFakeOne(nullptr, src, Op::Copy24b, 1);
    EXPECT_EQ(lines.Count("CORE", "ERROR", "memcpy_sp failed"), 2);
}

}  // namespace
