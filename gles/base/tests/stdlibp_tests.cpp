/*
 * Checks conversions between 32-bit floats and the half, unsigned 11-bit, unsigned 10-bit and
 * 16-bit normalised formats, and packs that clamp by value but return raw bits. Two families
 * narrow to half by different rules: base_f32_to_f16 rounds ties up in magnitude and holds large
 * finite values at 0x7bff, while the stdlibp_neon functions round ties to even and let such values
 * become infinity. Tables cover the edge cases, and sweeps compare against a reference such as
 * _Float16, ldexp or nearbyint.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "gles/base/stdlibp_float.h"
#include "umd/utils/core/bits.h"

namespace {

// The conversion reads the bit pattern through a pointer, so the pattern needs a variable of its
// own.
uint32_t ToHalf(float f)
{
    uint32_t b = F32ToU32(f);
    return base_f32_to_f16(&b);
}

// The smallest half is 2^-24. 2^-25 is exactly half of it and rounds up to 1, while 2^-26 falls to
// 0. 0x1.ffcp-15 equals 1023.5 such units and carries over into 0x0400, the smallest normal half.
// 65520 would round to infinity under nearest even but stays at 0x7bff here; only a true infinity
// gives 0x7c00.
TEST(SmallFloat, HalfNarrowingSaturatesAndRoundsHalfUp)
{
    const float inf = std::numeric_limits<float>::infinity();
    struct {
        float in;
        uint32_t out;
    } cases[] = {
        {1.0f, 0x3c00},       {-0.0f, 0x8000},       {0.0f, 0x0000},        {65504.0f, 0x7bff},
        {65520.0f, 0x7bff},   {1.0e9f, 0x7bff},      {-1.0e9f, 0xfbff},     {inf, 0x7c00},
        {-inf, 0xfc00},       {5.96e-8f, 0x0001},    {0x1p-24f, 0x0001},    {0x1p-25f, 0x0001},
        {0x1p-26f, 0x0000},   {0x1p-14f, 0x0400},    {0x1.ffcp-15f, 0x0400}, {0x1.ff8p-15f, 0x03ff}, {-2.5f, 0xc100},
        // A tie rounds up in magnitude (not to even).
        {1.0f + 0x1p-11f, 0x3c01}, {0.1f, 0x2e66},
        {std::numeric_limits<float>::denorm_min(), 0x0000}, {-std::numeric_limits<float>::denorm_min(), 0x8000},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.out, ToHalf(c.in)) << c.in;
    }
    // Kept as an integer pattern. The payload is dropped and the result is the plain quiet NaN
    // 0x7e00.
    uint32_t nan = 0x7f800001;
    EXPECT_EQ(0x7e00u, base_f32_to_f16(&nan));
}

// Widening loses nothing: 0x0001 is 2^-24, whose exponent field is 127 - 24 = 103, hence
// 0x33800000.
TEST(SmallFloat, WideningIsExactAndEveryFiniteHalfRoundTrips)
{
    struct {
        uint16_t in;
        uint32_t out;
    } cases[] = {{0x0001, 0x33800000}, {0x7c01, 0x7fc00000}, {0xfc00, 0xff800000}, {0x8000, 0x80000000},
                 {0x3c00, 0x3f800000}, {0x03ff, 0x387fc000}, {0x7bff, 0x477fe000}};
    for (auto& c : cases) {
        EXPECT_EQ(c.out, base_f16_to_f32(&c.in)) << std::hex << c.in;
    }
    // The counter is wider than a half because a 16-bit one would wrap to 0 and the loop would
    // never end.
    for (uint32_t h = 0; h < 0x10000; ++h) {
        uint16_t half = static_cast<uint16_t>(h);
        uint32_t wide = base_f16_to_f32(&half);
        _Float16 reference = std::bit_cast<_Float16>(half);
        // NaNs cannot round-trip since their payload is lost; just the sign survives, so 0xfc01
        // comes back as 0xfe00.
        if (base_f16_is_nan(&half)) {
            EXPECT_EQ(1u, base_float_is_nan(&wide));
            EXPECT_EQ(0x7e00u | (h & 0x8000u), base_f32_to_f16(&wide));
            continue;
        }
        ASSERT_EQ(F32ToU32(static_cast<float>(reference)), wide) << std::hex << h;
        ASSERT_EQ(h, base_f32_to_f16(&wide)) << std::hex << h;
    }
}

// Both formats have five exponent bits and no sign, with six or five mantissa bits, so negative
// input, even -inf, becomes 0. Their smallest steps are 2^-20 and 2^-19. 2^-21 is therefore a tie
// that rounds up to 1 in the wider format and falls to 0 in the narrower one. 65024 is the largest
// finite 11-bit value and already saturates the 10-bit format at 0x3df.
TEST(SmallFloat, Unsigned11And10BitFloats)
{
    const float inf = std::numeric_limits<float>::infinity();
    uint32_t nan = 0x7fc00000;
    EXPECT_EQ(0x7e0u, base_f32_to_uf11(&nan));
    EXPECT_EQ(0x3f0u, base_f32_to_uf10(&nan));
    struct {
        float in;
        uint32_t uf11, uf10;
    } cases[] = {
        {-1.0f, 0, 0},         {inf, 0x7c0, 0x3e0},     {-inf, 0, 0},           {65536.0f, 0x7bf, 0x3df},
        {1.0f, 0x3c0, 0x1e0},  {0x1p-20f, 0x001, 0x001}, {0x1p-21f, 0x001, 0x000}, {0x1p-19f, 0x002, 0x001}, {0x1p-14f, 0x040, 0x020},
        {0x1.fcp-15f, 0x040, 0x020}, {0x1p-22f, 0x000, 0x000}, {65024.0f, 0x7bf, 0x3df},
    };
    for (auto& c : cases) {
        uint32_t b = F32ToU32(c.in);
        EXPECT_EQ(c.uf11, base_f32_to_uf11(&b)) << c.in;
        EXPECT_EQ(c.uf10, base_f32_to_uf10(&b)) << c.in;
    }
    // Every finite value of each format widens and narrows back to itself.
    for (uint16_t v = 0; v < 0x7c0; ++v) {
        uint32_t wide = base_uf11_to_f32(&v);
        ASSERT_EQ(v, base_f32_to_uf11(&wide)) << std::hex << v;
        // Rebuilds the value from its fields: a nonzero exponent adds the implicit 64, and
        // exponent 0 scales like exponent 1. For v = 0x3c0 that is 64 * 2^(15 - 15 - 6) = 1.0.
        uint32_t expected = F32ToU32(std::ldexp(static_cast<float>(v & 0x3f) + ((v >> 6) ? 64.0f : 0.0f),
                                            ((v >> 6) ? (v >> 6) : 1) - 15 - 6));
        ASSERT_EQ(expected, wide) << std::hex << v;
    }
    for (uint16_t v = 0; v < 0x3e0; ++v) {
        uint32_t wide = base_uf10_to_f32(&v);
        ASSERT_EQ(v, base_f32_to_uf10(&wide)) << std::hex << v;
    }
    // For each format, the infinity pattern and the first NaN after it; the sweeps above stop just
    // short of them.
    uint16_t special[] = {0x7c0, 0x7c1, 0x3e0, 0x3e1};
    EXPECT_EQ(0x7f800000u, base_uf11_to_f32(&special[0]));
    EXPECT_EQ(0x7fc00000u, base_uf11_to_f32(&special[1]));
    EXPECT_EQ(1u, base_uf11_is_nan(&special[1]));
    EXPECT_EQ(0u, base_uf11_is_nan(&special[0]));
    EXPECT_EQ(0x7f800000u, base_uf10_to_f32(&special[2]));
    EXPECT_EQ(1u, base_uf10_is_nan(&special[3]));
}

// 0.5 * 65535 = 32767.5 is a tie and goes to the even 32768. 2^-17 gives just under 0.5 and falls
// to 0, while 2^-16 gives almost 1. NaN and negative input map to 0.
TEST(SmallFloat, Unorm16RoundsToNearestEven)
{
    const float inf = std::numeric_limits<float>::infinity();
    struct {
        float in;
        uint32_t out;
    } cases[] = {{0.5f, 0x8000}, {1.0f, 0xffff}, {-0.0f, 0}, {inf, 0xffff}, {-inf, 0},
                 {std::nanf(""), 0}, {0x1p-19f, 0}, {0x1p-17f, 0}, {0x1p-16f, 1}, {0.25f, 0x4000},
                 {0.99999994f, 0xffff}};
    for (auto& c : cases) {
        EXPECT_EQ(c.out, base_f32_to_unorm16(&c.in)) << c.in;
    }
    // Agrees with exact rounding of x * 65535 across the unit range.
    for (uint32_t i = 0; i <= 4096; ++i) {
        float x = static_cast<float>(i) / 4096.0f;
        // The product of a 12-bit fraction and 65535 is exact in double, so nearbyint does the
        // only rounding, to even in the default mode.
        double exact = static_cast<double>(x) * 65535.0;
        EXPECT_EQ(static_cast<uint32_t>(std::nearbyint(exact)), base_f32_to_unorm16(&x)) << x;
    }
}

// The float's value decides whether to clamp, but an unclamped result is its bit pattern and not
// its number: 1.0f packs to the low half of 0x3f800000, which is 0. NaN and denormals give 0.
TEST(SmallFloat, ClampingPacksUseTheBitPattern)
{
    const float nan = std::bit_cast<float>(0x7fc00001u);
    const float denormal = std::bit_cast<float>(0x00000010u);
    EXPECT_EQ(0u, base_f32_bits_to_u16_sat(1.0f));  // low half of 0x3f800000
    EXPECT_EQ(0x1234u, base_f32_bits_to_u16_sat(std::bit_cast<float>(0x40001234u)));
    EXPECT_EQ(0xffffu, base_f32_bits_to_u16_sat(0x1p32f));
    EXPECT_EQ(0u, base_f32_bits_to_u16_sat(-2.0f));
    EXPECT_EQ(0u, base_f32_bits_to_u16_sat(nan));
    EXPECT_EQ(0u, base_f32_bits_to_u16_sat(denormal));

    EXPECT_EQ(0x7fff, base_f32_bits_to_s16_sat(0x1p31f));
    EXPECT_EQ(-32768, base_f32_bits_to_s16_sat(-0x1p31f));
    // A negative input in range keeps its low half and gets the sign bit on top.
    EXPECT_EQ(-32768 | 0x1234, base_f32_bits_to_s16_sat(std::bit_cast<float>(0xc0001234u)));
    EXPECT_EQ(0x1234, base_f32_bits_to_s16_sat(std::bit_cast<float>(0x40001234u)));
    EXPECT_EQ(0, base_f32_bits_to_s16_sat(nan));
    EXPECT_EQ(0, base_f32_bits_to_s16_sat(-0.0f));

    EXPECT_EQ(0x7fffffffu, base_f32_bits_to_s32_sat(0x1p31f));
    EXPECT_EQ(0x80000000u, base_f32_bits_to_s32_sat(-0x1p40f));
    EXPECT_EQ(0x3f800000u, base_f32_bits_to_s32_sat(1.0f));
    EXPECT_EQ(0xbf800000u, base_f32_bits_to_s32_sat(-1.0f));
    EXPECT_EQ(0u, base_f32_bits_to_s32_sat(denormal));

    EXPECT_EQ(0xffffffffu, base_f32_bits_to_u32_sat(std::numeric_limits<float>::infinity()));
    // The largest float below 2^32 still passes through unclamped.
    EXPECT_EQ(0x4f7fffffu, base_f32_bits_to_u32_sat(std::bit_cast<float>(0x4f7fffffu)));
    EXPECT_EQ(0u, base_f32_bits_to_u32_sat(-1.0f));
    EXPECT_EQ(0u, base_f32_bits_to_u32_sat(nan));
}

// Ties go to the even neighbour, unlike in base_f32_to_f16: 2^-25 becomes 0, 1.5 * 2^-24 becomes
// 2, and 1 + 2^-11 stays at 0x3c00. 65520 rounds to infinity.
TEST(SmallFloat, ExportedNarrowingMatchesNearestEven)
{
    struct {
        float in;
        uint16_t out;
    } cases[] = {{1.0f, 0x3c00}, {-0.0f, 0x8000}, {0.1f, 0x2e66}, {65504.0f, 0x7bff}, {65520.0f, 0x7c00},
                 {0x1p-25f, 0x0000}, {0x1.8p-25f, 0x0001}, {0x1.8p-24f, 0x0002}, {1.0f + 0x1p-11f, 0x3c00}};
    for (auto& c : cases) {
        EXPECT_EQ(c.out, stdlibp_neon_hard_f32_to_f16(c.in) & 0xffffu) << c.in;
        EXPECT_EQ(c.out, stdlibp_neon_soft_f32_to_f16(c.in) & 0xffffu) << c.in;
    }
    EXPECT_EQ(0x7e00u, stdlibp_neon_hard_f32_to_f16(std::nanf("")) & 0x7fffu);

    // Across exponents and mantissas, the same result as the compiler's
    // half type converts with round to nearest even.
    float source[16];
    uint16_t packed[16];
    // Exponents 90 to 159 span 2^-37 to 2^32, from values that vanish in a half to values that
    // overflow it.
    for (uint32_t exponent = 90; exponent < 160; ++exponent) {
        for (uint32_t step = 0; step < 64; step += 16) {
            for (uint32_t lane = 0; lane < 16; ++lane) {
                uint32_t mantissa = ((step + lane) * 0x1ffffu + (lane << 12) + 0xfffu * (lane & 1)) & 0x7fffffu;
                // Bit 1 of the lane number becomes the sign, so each group of sixteen mixes signs
                // as well as mantissas.
                source[lane] = std::bit_cast<float>((lane & 2u) << 30 | exponent << 23 | mantissa);
            }
            stdlibp_neon_f32x16_to_f16x16(packed, source);
            for (uint32_t lane = 0; lane < 16; ++lane) {
                ASSERT_EQ(std::bit_cast<uint16_t>(static_cast<_Float16>(source[lane])), packed[lane])
                    << std::hexfloat << source[lane];
            }
        }
    }
    uint16_t four[5] = {0, 0, 0, 0, 0xabcd};
    const float in4[4] = {1.0f, -0.0f, 0.1f, 65520.0f};
    stdlibp_neon_f32x4_to_f16x4(four, in4);
    EXPECT_EQ(0x3c00, four[0]);
    EXPECT_EQ(0x8000, four[1]);
    EXPECT_EQ(0x2e66, four[2]);
    EXPECT_EQ(0x7c00, four[3]);
    EXPECT_EQ(0xabcd, four[4]);  // nothing beyond the four lanes
}

}  // namespace
