/*
 * Checks the conversions between single precision and the narrow GPU formats: the half float, the
 * unsigned 11-bit and 10-bit floats, the fixed-point level of detail and the normalised integers.
 * Floats travel as raw words, so signs, NaN patterns and subnormals can be compared exactly.
 * Tables fix the rounding and clamping rules in each direction, and an exhaustive loop then ties
 * the two directions together.
 */
#include "umd/utils/core/gpu_float.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "umd/utils/core/utils_math.h"

namespace {

// Lets a table hold the raw word of a float, so a row can also name a NaN pattern or the next
// lower value by subtracting 1.
unsigned int Bits(float f)
{
    return F32ToU32(f);
}

// Powers of two are exact in single precision over the range used here, so the tie cases below
// really are ties.
float Pow2(int e)
{
    return std::ldexp(1.0F, e);
}

// Ties round up: 1+2^-7 is half a step in the 11-bit format and becomes 0x3C1, but a quarter step
// in the 10-bit one and stays 0x1E0. Finite values too large for a format stop at its largest
// finite value, and only infinity gives infinity. The two unsigned formats turn negative numbers
// into 0, yet a negative NaN stays a NaN.
TEST(GpuFloat, SingleToNarrowTable)
{
    const float inf = std::numeric_limits<float>::infinity();
    // Below 2^-14 the results are subnormal, in steps of 2^-24, 2^-20 and 2^-19. So 2^-21 is 8
    // steps of a half, half a step of the 11-bit format (rounded up to 1) and a quarter step of
    // the 10-bit one (0). The value just below 2^-14 rounds up into the smallest normal number,
    // the carry running from mantissa into exponent.
    const struct {
        const char* name;
        unsigned int input;
        unsigned short half;
        unsigned short f11;
        unsigned short f10;
    } cases[] = {
        {"1.0", Bits(1.0F), 0x3C00, 0x3C0, 0x1E0},
        {"0.5", Bits(0.5F), 0x3800, 0x380, 0x1C0},
        {"0.1", Bits(0.1F), 0x2E66, 0x2E6, 0x173},
        {"-2.0", Bits(-2.0F), 0xC000, 0, 0},
        {"-0.0", Bits(-0.0F), 0x8000, 0, 0},
        {"1+2^-11", Bits(1.0F + Pow2(-11)), 0x3C01, 0x3C0, 0x1E0},
        {"1+2^-7", Bits(1.0F + Pow2(-7)), 0x3C08, 0x3C1, 0x1E0},
        {"65504", Bits(65504.0F), 0x7BFF, 0x7BF, 0x3DF},
        {"65520", Bits(65520.0F), 0x7BFF, 0x7BF, 0x3DF},
        {"1e6", Bits(1000000.0F), 0x7BFF, 0x7BF, 0x3DF},
        {"+inf", Bits(inf), 0x7C00, 0x7C0, 0x3E0},
        {"-inf", Bits(-inf), 0xFC00, 0, 0},
        {"qNaN", 0x7FC00000U, 0x7E00, 0x7E0, 0x3F0},
        {"-qNaN", 0xFFC00000U, 0xFE00, 0x7E0, 0x3F0},
        {"sNaN", 0x7F800001U, 0x7E00, 0x7E0, 0x3F0},
        {"2^-14", Bits(Pow2(-14)), 0x0400, 0x040, 0x020},
        {"below 2^-14", Bits(Pow2(-14)) - 1, 0x0400, 0x040, 0x020},
        {"2^-15", Bits(Pow2(-15)), 0x0200, 0x020, 0x010},
        {"2^-20", Bits(Pow2(-20)), 0x0010, 0x001, 0x001},
        {"2^-21", Bits(Pow2(-21)), 0x0008, 0x001, 0},
        {"2^-24", Bits(Pow2(-24)), 0x0001, 0, 0},
        {"2^-25", Bits(Pow2(-25)), 0x0001, 0, 0},
        {"2^-26", Bits(Pow2(-26)), 0, 0, 0},
        {"negative subnormal", 0x80000001U, 0x8000, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utils::GpuFloat_1_8_23_To_1_5_10(c.input), c.half);
        EXPECT_EQ(Utils::GpuFloat_1_8_23ToGpuFloat_5_6(c.input), c.f11);
        EXPECT_EQ(Utils::GpuFloat_1_8_23ToGpuFloat_5_5(c.input), c.f10);
    }
}

TEST(GpuFloat, NarrowToSingleTable)
{
    const struct {
        const char* name;
        // The three converters share one signature, which lets a single table drive them.
        unsigned int (*convert)(unsigned short);
        unsigned short input;
        unsigned int expected;
    } cases[] = {
        {"half 0x0001", Utils::GpuFloat_1_5_10_To_1_8_23, 0x0001, Bits(Pow2(-24))},
        {"half 0x03FF", Utils::GpuFloat_1_5_10_To_1_8_23, 0x03FF, Bits(1023.0F * Pow2(-24))},
        {"half 0x7BFF", Utils::GpuFloat_1_5_10_To_1_8_23, 0x7BFF, Bits(65504.0F)},
        {"half 0xFC00", Utils::GpuFloat_1_5_10_To_1_8_23, 0xFC00, 0xFF800000U},
        {"half 0x7C01", Utils::GpuFloat_1_5_10_To_1_8_23, 0x7C01, 0x7FC00000U},
        {"half 0x7E00", Utils::GpuFloat_1_5_10_To_1_8_23, 0x7E00, 0x7FC00000U},
        {"half 0xFE01", Utils::GpuFloat_1_5_10_To_1_8_23, 0xFE01, 0xFFC00000U},
        {"half 0x8000", Utils::GpuFloat_1_5_10_To_1_8_23, 0x8000, 0x80000000U},
        {"11-bit 0x001", Utils::GpuFloat_5_6_To_1_8_23, 0x001, Bits(Pow2(-20))},
        {"11-bit 0x7BF", Utils::GpuFloat_5_6_To_1_8_23, 0x7BF, Bits(65024.0F)},
        {"11-bit ignores bits 11-15", Utils::GpuFloat_5_6_To_1_8_23, 0xF800 | 0x3C0, Bits(1.0F)},
        {"10-bit 0x001", Utils::GpuFloat_5_5_To_1_8_23, 0x001, Bits(Pow2(-19))},
        {"10-bit 0x3DF", Utils::GpuFloat_5_5_To_1_8_23, 0x3DF, Bits(64512.0F)},
        {"10-bit 0x3E0", Utils::GpuFloat_5_5_To_1_8_23, 0x3E0, 0x7F800000U},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A narrow subnormal is a normal single, so it has to be renormalised: half 0x0001 becomes
        // 2^-24. NaNs lose their payload and keep their sign, 0xFE01 giving 0xFFC00000.
        EXPECT_EQ(c.convert(c.input), c.expected);
    }
}

// Every encodable value other than a NaN survives the way out and back.
TEST(GpuFloat, RoundTripOfEveryNarrowValue)
{
    // The counter is wider than the 16-bit value; an unsigned short could never exceed 0xFFFF and
    // the loop would not end.
    for (unsigned int v = 0; v <= 0xFFFF; ++v) {
        const auto h = static_cast<unsigned short>(v);
        // Exponent 31 with a non-zero mantissa is a NaN, whose payload is not kept. Infinity has
        // mantissa 0 and stays in the check.
        if (Utils::GpuFloat_1_5_10_GetExponent(h) == 31 && Utils::GpuFloat_1_5_10_GetMantissa(h) != 0) {
            continue;
        }
        // ASSERT stops at the first mismatch, where EXPECT could print one failure for each of the
        // 65536 values.
        ASSERT_EQ(Utils::GpuFloat_1_8_23_To_1_5_10(Utils::GpuFloat_1_5_10_To_1_8_23(h)), h) << std::hex << v;
    }
    for (unsigned int v = 0; v < 0x800; ++v) {
        const auto f = static_cast<unsigned short>(v);
        if (Utils::GpuFloat_5_6_GetExponent(f) == 31 && Utils::GpuFloat_5_6_GetMantissa(f) != 0) {
            continue;
        }
        ASSERT_EQ(Utils::GpuFloat_1_8_23ToGpuFloat_5_6(Utils::GpuFloat_5_6_To_1_8_23(f)), f) << std::hex << v;
    }
    for (unsigned int v = 0; v < 0x400; ++v) {
        const auto f = static_cast<unsigned short>(v);
        if (Utils::GpuFloat_5_5_GetExponent(f) == 31 && Utils::GpuFloat_5_5_GetMantissa(f) != 0) {
            continue;
        }
        ASSERT_EQ(Utils::GpuFloat_1_8_23ToGpuFloat_5_5(Utils::GpuFloat_5_5_To_1_8_23(f)), f) << std::hex << v;
    }
}

// The descriptor conversion rounds ties up and saturates; the maths
// library's half conversion rounds to even and overflows to infinity.
TEST(GpuFloat, HalfConversionsStayDifferent)
{
    // 65520 lies midway between 65504, the largest half, and 65536, so the rounding rule alone
    // decides between 0x7BFF and infinity.
    EXPECT_EQ(Utils::GpuFloat_1_8_23_To_1_5_10(Bits(65520.0F)), 0x7BFF);
    EXPECT_EQ(InnerF32ToF16(65520.0F), 0x7C00);
    // Also a tie, between 0x3C00 and 0x3C01; the even neighbour is the lower one.
    EXPECT_EQ(Utils::GpuFloat_1_8_23_To_1_5_10(Bits(1.0F + Pow2(-11))), 0x3C01);
    EXPECT_EQ(InnerF32ToF16(1.0F + Pow2(-11)), 0x3C00);
    EXPECT_EQ(Utils::GpuFloat_1_8_23_To_1_5_10(Bits(1000000.0F)), 0x7BFF);
    EXPECT_EQ(InnerF32ToF16(1000000.0F), 0x7C00);
}

// The result is an 11-bit two's complement number with six fraction bits, clamped to -14 and 14:
// 1.0 is 64 (0x040) and -1.0 is 2048 - 64 (0x7C0). Halves round away from zero, so -1/128, which
// is -0.5 steps, gives 0x7FF. A NaN gives 0.
TEST(GpuFloat, LodFixedPoint)
{
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float input;
        unsigned short expected;
    } cases[] = {
        {0.0F, 0},       {1.0F / 128, 1},  {0.5F, 0x020},    {1.0F, 0x040},  {13.99F, 0x37F},
        {14.0F, 0x380},  {20.0F, 0x380},   {inf, 0x380},     {-1.0F / 256, 0}, {-1.0F / 128, 0x7FF},
        {-1.0F, 0x7C0},  {-14.0F, 0x480},  {-20.0F, 0x480},  {-inf, 0x480},  {std::nanf(""), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(Utils::FloatLodToGpuFixed_5_x(c.input, false), c.expected);
        // The flag makes no difference for any of these inputs.
        EXPECT_EQ(Utils::FloatLodToGpuFixed_5_x(c.input, true), c.expected);
    }
}

// Scales by 65535 and rounds to nearest: 0.5 gives 32767.5 and so 0x8000, while 0.75 gives
// 49151.25 and so 0xBFFF. Inputs outside 0 to 1 are clamped and a NaN becomes 0.
TEST(GpuFloat, Unorm16)
{
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float input;
        unsigned short expected;
    } cases[] = {
        {0.5F, 0x8000},       {0.25F, 0x4000}, {0.75F, 0xBFFF}, {0.3F, 0x4CCD},   {1.0F / 65535, 1},
        {Pow2(-17), 0},       {1.0F, 0xFFFF},  {2.0F, 0xFFFF},  {inf, 0xFFFF},    {-0.5F, 0},
        {-0.0F, 0},           {-inf, 0},       {std::nanf(""), 0}, {1e-39F, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(Utils::FloatToUnorm16(c.input), c.expected);
    }
}

// The scale is n one bits placed at the top of 16, and the product is rounded to a whole number,
// not to n bits. For n = 8 the scale is 0xFF00, so 0.5 gives 0x7F80 with bits set below the top
// eight. For n = 10, 0.3 x 0xFFC0 is about 19641.6, hence 0x4CBA.
TEST(GpuFloat, GpuUnorm)
{
    const struct {
        float input;
        unsigned int n;
        unsigned int expected;
    } cases[] = {
        {0.5F, 8, 0x7F80},  {1.0F, 8, 0xFF00},  {2.0F, 8, 0xFF00},  {0.3F, 8, 0x4C80},
        {0.5F, 10, 0x7FE0}, {1.0F, 10, 0xFFC0}, {0.3F, 10, 0x4CBA}, {-1.0F, 8, 0},
        {-1.0F, 10, 0},     {std::nanf(""), 8, 0}, {1.0F, 16, 0xFFFF}, {1.0F, 1, 0x8000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.input << " n=" << c.n);
        EXPECT_EQ(Utils::FloatToGpuUnorm(c.input, c.n), c.expected);
    }
}

TEST(GpuFloat, SingleWordAndFields)
{
    EXPECT_EQ(Utils::F32ToGpuFloat_1_8_23(1.0F), 0x3F800000U);
    EXPECT_EQ(Utils::F32ToGpuFloat_1_8_23(-0.0F), 0x80000000U);

    // Starting from all ones shows that a setter clears its field before writing it.
    unsigned int word = 0xFFFFFFFFU;
    Utils::GpuFloat_1_8_23_SetMantissa(word, 0xFF800001U);  // only the low 23 bits land
    Utils::GpuFloat_1_8_23_SetExponent(word, 0x1FFU);  // only the low 8 bits land
    GpuFloat_1_8_23_SetSign(word, 2);  // low bit 0
    EXPECT_EQ(word, 0x7F800001U);
    EXPECT_EQ(Utils::GpuFloat_1_8_23_GetMantissa(word), 1U);
    EXPECT_EQ(Utils::GpuFloat_1_8_23_GetExponent(word), 0xFFU);
    EXPECT_EQ(Utils::GpuFloat_1_8_23_GetSign(0x80000000U), 1U);

    unsigned short h = 0;
    GpuFloat_1_5_10_SetSign(h, 1);
    Utils::GpuFloat_1_5_10_SetExponent(h, 0x3F);
    Utils::GpuFloat_1_5_10_SetMantissa(h, 0x7FF);
    EXPECT_EQ(h, 0xFFFF);
    EXPECT_EQ(GpuFloat_1_5_10_GetSign(h), 1);

    unsigned short f11 = 0xFFFF;
    Utils::GpuFloat_5_6_SetExponent(f11, 0);
    Utils::GpuFloat_5_6_SetMantissa(f11, 0);
    // Bits 11 to 15 are outside the format and must survive, as the setters edit the low bits of a
    // wider word in place.
    EXPECT_EQ(f11, 0xF800);
    unsigned short f10 = 0xFFFF;
    Utils::GpuFloat_5_5_SetExponent(f10, 0);
    Utils::GpuFloat_5_5_SetMantissa(f10, 0);
    EXPECT_EQ(f10, 0xFC00);
}

}  // namespace
