/*
 * Pins the bit helpers and the clear-rectangle check with fixed inputs and expected words. The
 * cases crowd the edges: zero, the top bit, full-width fields and sums that would wrap. The tests
 * share no state, so each can run alone. Table loops stream the input into the failure message,
 * because the reported source line is the same for every row.
 */
#include "umd/utils/core/bits.h"

#include <gtest/gtest.h>

#include "umd/utils/core/clear_rect.h"

namespace {

TEST(Bits, LeadingZeroCountsAndLogarithms)
{
    // Zero has no leading one bit, so the count is the full width, 32 here and 64 in the wide
    // form.
    EXPECT_EQ(Clz(0), 32U);
    EXPECT_EQ(Clz(1), 31U);
    EXPECT_EQ(Clz(0x80000000U), 0U);
    EXPECT_EQ(ClzU64(0), 64U);
    EXPECT_EQ(ClzU64(1), 63U);
    EXPECT_EQ(ClzU64(1UL << 40), 23U);

    EXPECT_EQ(Utils::Pow2U32FloorLog2(1), 0U);
    EXPECT_EQ(Utils::Pow2U32FloorLog2(3), 1U);
    EXPECT_EQ(Utils::Pow2U32FloorLog2(0x80000000U), 31U);
    // Zero has no logarithm; the result is all ones, which is what 31 - 32 gives in unsigned
    // arithmetic. Callers must test for it before using the result as a shift.
    EXPECT_EQ(Utils::Pow2U32FloorLog2(0), 0xFFFFFFFFU);
    EXPECT_EQ(Utils::Pow2U64FloorLog2(1UL << 40), 40U);
    EXPECT_EQ(Utils::Pow2U64FloorLog2(0), 0xFFFFFFFFU);

    // Rounding up separates 4 (2) from 5 (3). An input above 2^31 gives 32, one more than a 32-bit
    // shift may use, and both 0 and 1 give 0.
    const struct {
        unsigned int x;
        unsigned int ceil;
    } ceilCases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {0x80000000U, 31}, {0x80000001U, 32}};
    for (const auto& c : ceilCases) {
        EXPECT_EQ(Utils::Pow2U32CeilLog2(c.x), c.ceil) << c.x;
    }
    const struct {
        unsigned long x;
        unsigned int ceil;
    } ceil64Cases[] = {{0, 0},           {1, 0},
                       {2, 1},           {3, 2},
                       {4096, 12},       {4097, 13},
                       {1UL << 32, 32},  {(1UL << 32) + 1, 33},
                       {1UL << 63, 63},  {(1UL << 63) + 1, 64},
                       {~0UL, 64}};
    for (const auto& c : ceil64Cases) {
        EXPECT_EQ(Utils::Pow2U64CeilLog2(c.x), c.ceil) << c.x;
    }
}

TEST(Bits, RoundUpAndPowerOfTwoTests)
{
    EXPECT_EQ(Utils::Pow2U32RoundUp(13, 8), 16U);
    EXPECT_EQ(Utils::Pow2U32RoundUp(16, 8), 16U);
    EXPECT_EQ(Utils::Pow2U32RoundUp(0, 8), 0U);
    // Rounding up wraps at the top of the type: 0xFFFFFFFF + 15 leaves 14, and clearing the low
    // four bits leaves 0. A size that close to the limit therefore comes back as 0.
    EXPECT_EQ(Utils::Pow2U32RoundUp(0xFFFFFFFFU, 16), 0U);
    // The alignment mask has to be 64 bits wide; a zero-extended 32-bit mask would drop bit 32 and
    // return 0x1000.
    EXPECT_EQ(Utils::Pow2U64RoundUp(0x100000001UL, 0x1000), 0x100001000UL);

    // A zero divisor yields 0 instead of a division trap. The rows with ~0UL rule out the usual
    // (value + divisor - 1) / divisor form, whose sum would wrap.
    const struct {
        unsigned long value;
        unsigned long divisor;
        unsigned long quotient;
    } divCases[] = {{0, 8, 0},  {1, 8, 1},  {8, 8, 1},  {9, 8, 2},   {10, 3, 4}, {9, 3, 3},
                    {5, 0, 0},  {~0UL, 1, ~0UL},   {~0UL, 2, 1UL << 63}, {~0UL - 1, ~0UL, 1}};
    for (const auto& c : divCases) {
        EXPECT_EQ(Utils::DivCeil(c.value, c.divisor), c.quotient) << c.value << " / " << c.divisor;
    }
    // Near the top of the type the quotient does not wrap to 0.
    EXPECT_EQ(Utils::DivCeil<unsigned int>(0xFFFFFFFFU, 16), 0x10000000U);
    EXPECT_EQ(Utils::DivCeil<unsigned char>(255, 2), 128);
    // Being usable in a static_assert, the helper must stay constexpr; 100 / 64 rounds up to 2.
    static_assert(Utils::DivCeil<unsigned int>(100, 64) == 2);

    // Zero passes the bare x & (x - 1) test, so it needs a check of its own. The extra parentheses
    // keep the comma of the template arguments from splitting the macro argument.
    EXPECT_FALSE((Utils::IsPow2<unsigned long, true>(0)));
    EXPECT_TRUE((Utils::IsPow2<unsigned long, true>(1)));
    EXPECT_FALSE((Utils::IsPow2<unsigned long, true>(6)));
    EXPECT_TRUE((Utils::IsPow2<unsigned long, true>(1UL << 63)));
}

TEST(Bits, ExportedCounts)
{
    // The two widths disagree on zero: Ctz(0) is 0, the same as Ctz(1), while CtzU64(0) is 64. One
    // cannot replace the other where the input may be zero.
    EXPECT_EQ(Ctz(0), 0U);
    EXPECT_EQ(Ctz(1), 0U);
    EXPECT_EQ(Ctz(8), 3U);
    EXPECT_EQ(Ctz(0x80000000U), 31U);
    const struct {
        unsigned long x;
        unsigned int ctz;
    } ctz64Cases[] = {{0, 64}, {1, 0}, {8, 3}, {0x100000000UL, 32}, {0x8000000000000000UL, 63}, {~0UL, 0}};
    for (const auto& c : ctz64Cases) {
        EXPECT_EQ(CtzU64(c.x), c.ctz) << c.x;
    }
    EXPECT_EQ(PopCount(0), 0U);
    EXPECT_EQ(PopCount(0xFFFFFFFFU), 32U);
    EXPECT_EQ(PopCount(0x80000001U), 2U);
    EXPECT_EQ(PopCountU64(0), 0U);
    EXPECT_EQ(PopCountU64(~0UL), 64U);
    EXPECT_EQ(PopCountU64(0x8000000100000001UL), 3U);
}

TEST(Bits, FloatReinterpretationBothWays)
{
    const struct {
        float f;
        unsigned int bits;
    } cases[] = {{1.0F, 0x3F800000U}, {-2.0F, 0xC0000000U}, {0.0F, 0U}, {-0.0F, 0x80000000U}};
    // Compares bit patterns, not floats: -0.0F == 0.0F would hide a lost sign, and a NaN never
    // equals itself.
    for (const auto& c : cases) {
        EXPECT_EQ(F32ToU32(c.f), c.bits) << c.f;
        EXPECT_EQ(F32ToU32(U32ToF32(c.bits)), c.bits) << c.f;
    }
    // NaN payloads and subnormals come back bit for bit.
    for (unsigned int bits : {0x7FC00001U, 0xFFBFFFFFU, 0x00000001U, 0x807FFFFFU}) {
        EXPECT_EQ(F32ToU32(U32ToF32(bits)), bits) << std::hex << bits;
    }
}

TEST(Bits, SetBitsAcrossWidths)
{
    // The arguments are word, value, shift and width: clearing four bits at bit 4 turns 0xFFF into
    // 0xF0F.
    EXPECT_EQ(Utils::SetBits<unsigned int>(0xFFF, 0, 4, 4), 0xF0FU);
    // The value is cut to the field width, so bit 8 of 0x1FF does not reach the neighbouring bits.
    EXPECT_EQ(Utils::SetBits<unsigned int>(0, 0x1FF, 0, 8), 0xFFU);
    EXPECT_EQ(Utils::SetBits<unsigned short>(0, 1, 15, 1), 0x8000);
    // A full-width field replaces the word; the shift is ignored.
    EXPECT_EQ(Utils::SetBits<unsigned int>(0x12345678U, 0xCAFEU, 7, 32), 0xCAFEU);
    EXPECT_EQ(Utils::SetBits<unsigned char>(0xFF, 0xAB, 3, 8), 0xAB);
    // Bits past the top of the type are cut off.
    EXPECT_EQ(Utils::SetBits<unsigned char>(0x00, 0xFF, 6, 4), 0xC0);
    EXPECT_EQ(Utils::SetBits<unsigned short>(0xFFFF, 0, 14, 4), 0x3FFF);
    EXPECT_EQ(Utils::SetBits<unsigned long>(0, 0x3UL, 62, 2), 0xC000000000000000UL);
    EXPECT_EQ(Utils::SetBits<unsigned long>(~0UL, 0, 32, 16), 0xFFFF0000FFFFFFFFUL);
}

TEST(Bits, ExtractBits)
{
    // 0xABCD >> 4 is 0xABC, and its low eight bits are 0xBC. The next case shows that a full-width
    // field ignores the shift, as in SetBits.
    EXPECT_EQ(Utils::ExtractBits<unsigned short>(0xABCD, 4, 8), 0xBC);
    EXPECT_EQ(Utils::ExtractBits<unsigned short>(0xABCD, 3, 16), 0xABCD);
    EXPECT_EQ(Utils::ExtractBits<unsigned short>(0x8000, 15, 1), 1);
    EXPECT_EQ(Utils::ExtractBits<unsigned int>(0xDEADBEEFU, 0, 32), 0xDEADBEEFU);
    EXPECT_EQ(Utils::ExtractBits<unsigned int>(0xDEADBEEFU, 31, 1), 1U);
    EXPECT_EQ(Utils::ExtractBits<unsigned int>(0xDEADBEEFU, 16, 16), 0xDEADU);
}

TEST(Bits, SmallHelpers)
{
    const struct {
        unsigned int x;
        unsigned int bits;
    } bitNum[] = {{0, 0}, {1, 1}, {255, 8}, {256, 9}, {0x80000000U, 32}};
    for (const auto& c : bitNum) {
        EXPECT_EQ(Utils::GetBitNum(c.x), c.bits) << c.x;
    }
    EXPECT_EQ(Utils::GetBitNumInternal(4, 0xF0), 0U);

    // Rounds down, 12 bits giving 1 byte, so a caller sizing storage has to round the bit count up
    // first.
    EXPECT_EQ(Utils::BitsToBytes<unsigned int>(7), 0U);
    EXPECT_EQ(Utils::BitsToBytes<unsigned int>(12), 1U);
    EXPECT_EQ(Utils::BitsToBytes<unsigned int>(16), 2U);
    EXPECT_EQ(Utils::BytesToBits<unsigned long>(3), 24UL);

    // The upper half comes from the first argument and the lower half from the second. The old low
    // half is replaced, not added to: 7 and 9 give 9, not 16.
    EXPECT_EQ(Utils::GpuDescriptorAddrGet64addrFrom32addr((5UL << 32) + 7, 9), (5UL << 32) + 9);
    EXPECT_EQ(Utils::GpuDescriptorAddrGet64addrFrom32addr(0xFFFF, 9), 9UL);

    EXPECT_TRUE(HasAnyBits(2, 6));
    EXPECT_FALSE(HasAnyBits(1, 6));
    EXPECT_TRUE(HasAllBits(6, 2));
    EXPECT_FALSE(HasAllBits(2, 6));
    // An empty mask is contained in every value, so asking for all of no bits succeeds.
    EXPECT_TRUE(HasAllBits(0, 0));
}

TEST(Bits, ClearRectValidity)
{
    const ClearRect good = {{{0, 0}, {8192, 8192}}, 0, 1};
    EXPECT_TRUE(IsClearRectValid(good));
    // Base and count are each limited, their sum is not.
    EXPECT_TRUE(IsClearRectValid(ClearRect{{{8191, 8191}, {1, 1}}, 255, 256}));

    struct Case {
        const char* name;
        ClearRect rect;
    };
    // Each row leaves a valid rectangle in one field, so a failure names the broken limit.
    // Together with the accepted cases they fix the ranges: origin 0 to 8191, extent 1 to 8192,
    // base layer 0 to 255, layer count 1 to 256.
    const Case bad[] = {
        {"x 8192", {{{8192, 0}, {1, 1}}, 0, 1}},
        {"y 8192", {{{0, 8192}, {1, 1}}, 0, 1}},
        {"x negative", {{{-1, 0}, {1, 1}}, 0, 1}},
        {"width 0", {{{0, 0}, {0, 1}}, 0, 1}},
        {"height 8193", {{{0, 0}, {1, 8193}}, 0, 1}},
        {"layer count 0", {{{0, 0}, {1, 1}}, 0, 0}},
        {"layer count 257", {{{0, 0}, {1, 1}}, 0, 257}},
        {"base layer 256", {{{0, 0}, {1, 1}}, 256, 1}},
    };
    for (const auto& c : bad) {
        EXPECT_FALSE(IsClearRectValid(c.rect)) << c.name;
    }
}

}  // namespace
