// Clear colours in tile-buffer words, with the exact words the hardware
// expects.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>

#include "umd/vulkan/resource/format_query.h"

namespace {

using Core::ClearValue;
using Core::FormatQuery;

// Fills the float members; components left out are 0, so a case that names only red also asks for
// alpha 0.
ClearValue F(float r, float g = 0, float b = 0, float a = 0)
{
    ClearValue v;
    v.float32[0] = r, v.float32[1] = g, v.float32[2] = b, v.float32[3] = a;
    return v;
}

// The signed counterpart of F. Unsigned formats use it too, which works for the non-negative
// values given to them here.
ClearValue I(int32_t r, int32_t g = 0, int32_t b = 0, int32_t a = 0)
{
    ClearValue v;
    v.int32[0] = r, v.int32[1] = g, v.int32[2] = b, v.int32[3] = a;
    return v;
}

// One clear and the four words it must produce. The format is the plain Vulkan format number,
// which lets a case pass a number that is no format.
struct Case {
    const char* name;
    uint32_t format;
    ClearValue value;
    bool srgb;
    uint32_t words[4];
};

void Check(const Case& c)
{
    SCOPED_TRACE(c.name);
    // The filler makes an unwritten word visible, which matters most in cases that expect 0.
    unsigned out[4] = {0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF};
    FormatQuery::PopulateClearColor(c.format, c.value, c.srgb, out);
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_EQ(out[i], c.words[i]) << "w" << i << " = 0x" << std::hex << out[i];
    }
}

// For formats whose pattern repeats in all four words.
#define ALL(w) {w, w, w, w}

TEST(ClearColorTest, LanesAndSmallIntegers)
{
    const Case cases[] = {
        {"R8G8B8A8_UNORM ties to even", 37, F(0.5f, 0.5f, 0.5f, 0.5f), false, ALL(0x80808080)},
        {"R8G8B8A8_SRGB encoded", 43, F(0.002f, 0, 0, 1), true, ALL(0xFF000007)},
        {"R8G8B8A8_SRGB flag clear", 43, F(0.002f, 0, 0, 1), false, ALL(0xFF000001)},
        {"R8G8B8A8_UNORM ignores the sRGB flag", 37, F(0.002f, 0, 0, 1), true, ALL(0xFF000001)},
        {"alpha never encoded", 43, F(0, 0, 0, 0.5f), true, ALL(0x80000000)},
        {"B8G8R8A8 keeps RGBA order", 44, F(1, 0, 0, 0), false, ALL(0x000000FF)},
        {"R8G8B8A8_SNORM", 38, F(-1, 0, 0.5f, 1), false, ALL(0x7F400081)},
        {"R8_SNORM alpha 0xFF", 10, F(0.25f), false, ALL(0xFF000020)},
        {"R8G8B8_UNORM alpha 0xFF", 23, F(1, 0, 1, 0), false, ALL(0xFFFF00FF)},
        {"NaN unorm is 0", 9, F(std::nanf("")), false, ALL(0xFF000000)},
        {"NaN snorm is -1", 10, F(std::nanf("")), false, ALL(0xFF000081)},
        {"two-plane 4:2:0 as RGBA", 1000156003, F(1, 0, 0, 1), false, ALL(0xFF0000FF)},
        {"R8_SINT sign-extended", 14, I(-200), false, ALL(0xFFFFFF80)},
        {"R8G8_SINT bytes", 21, I(-200, 5), false, ALL(0x00000580)},
        {"R8_UINT limited", 13, I(300), false, ALL(0x000000FF)},
        {"R8G8B8A8_UINT lanes", 41, I(1, 2, 3, 300), false, ALL(0xFF030201)},
        {"R8G8B8_SINT top byte 0", 28, I(-1, 0, 1, -1), false, ALL(0x0001 << 16 | 0xFF)},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

// -0.5 x 32767 = -16383.5 goes to the even -16384, 0xC000, which fills both halves. With three
// 16-bit floats, blue also fills the alpha half (0x3C00 is 1.0), but the UNORM form leaves that
// half 0. Three 32-bit floats likewise repeat blue in the fourth word.
TEST(ClearColorTest, SixteenAndThirtyTwoBitComponents)
{
    const Case cases[] = {
        {"R16_SNORM -0.5", 71, F(-0.5f), false, ALL(0xC000C000)},
        {"R16_UNORM 1", 70, F(1), false, ALL(0x0000FFFF)},
        {"R16G16B16_UNORM", 84, F(0, 0, 1), false, {0, 0x0000FFFF, 0, 0x0000FFFF}},
        {"R16G16B16_SFLOAT", 90, F(0, 0, 1), false, {0, 0x3C003C00, 0, 0x3C003C00}},
        {"R16G16B16A16_SFLOAT", 97, F(1, 2, 0, 1), false, {0x40003C00, 0x3C000000, 0x40003C00, 0x3C000000}},
        {"R16_SINT sign-extended", 75, I(-40000), false, ALL(0xFFFF8000)},
        {"R16_UINT whole word", 74, I(70000), false, ALL(0x0000FFFF)},
        {"R16G16_SINT pair", 82, I(-1, 2), false, ALL(0x0002FFFF)},
        {"R32G32B32_SFLOAT", 106, F(1, 2, 3), false, {0x3F800000, 0x40000000, 0x40400000, 0x40400000}},
        {"R32G32_UINT", 101, I(7, 9), false, {7, 9, 7, 9}},
        {"R32_SINT raw", 99, I(-5), false, ALL(0xFFFFFFFB)},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

// Normalized 10-bit colours put the top eight bits of each channel in its own byte and the low
// pairs in the last byte: red 0x3FF gives 0xFF and 3. Integer ones pack contiguously, with -600
// held to -511 (0x201). For E5B9G9R9, 0.9995 x 512 rounds to 512, too big for nine bits, so it
// becomes mantissa 256 with exponent 16. Formats without a clear pattern must still write zeros.
TEST(ClearColorTest, PackedAndUnusualFormats)
{
    const Case cases[] = {
        {"A2B10G10R10_UNORM", 64, F(1, 0, 0, 1), false, ALL(0xC30000FF)},
        {"R5G6B5_UNORM", 4, F(1, 1, 1, 0), false, ALL(0xFFFFFFFF)},
        {"A2R10G10B10_SINT", 63, I(-600, 600, 0, -2), false, ALL(0xC007FE01)},
        {"A2R10G10B10_UINT", 62, I(2000, 5, 6, 7), false, ALL(0xC06017FF)},
        {"B10G11R11_UFLOAT", 122, F(1, 1, 1), false, ALL(0x781E03C0)},
        {"E5B9G9R9 (1, 0, 0)", 123, F(1, 0, 0), false, ALL(0x80000100)},
        {"E5B9G9R9 mantissa overflow raises the exponent", 123, F(0.9995f, 0, 0), false, ALL(0x80000100)},
        {"E5B9G9R9 below 1e-6", 123, F(1e-7f, 0, std::nanf("")), false, ALL(0)},
        {"E5B9G9R9 clamps at 65408", 123, F(1e9f, 0, 0), false, ALL(0xF80001FF)},
        {"R4G4_UNORM", 1, F(1, 0.5f), false, ALL(0x000000F8)},
        {"A2B10G10R10_SNORM", 65, F(-1, 0, 1, -1), false, ALL(0xF17F0080)},
        {"R64_SFLOAT", 112, F(1, 1, 1, 1), false, ALL(0)},
        {"D32_SFLOAT", 126, F(1, 1, 1, 1), false, ALL(0)},
        {"BC1_RGB_UNORM", 131, F(1, 1, 1, 1), false, ALL(0)},
        {"unknown format", 0x12345678, F(1, 1, 1, 1), false, ALL(0)},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

TEST(ClearColorTest, RoundingIgnoresAndRestoresTheThreadsMode)
{
    // The test changes the mode of its own thread, so it keeps the old one to put back.
    const int saved = fegetround();
    ASSERT_EQ(fesetround(FE_TOWARDZERO), 0);
    unsigned out[4] = {};
    FormatQuery::PopulateClearColor(9, F(0.999f), false, out);
    // Read before the old mode is restored, to show that the call left truncation in force.
    const int after = fegetround();
    fesetround(saved);
    EXPECT_EQ(out[0], 0xFF0000FFu) << "0.999 x 255 = 254.745 rounds to 255, not 254";
    EXPECT_EQ(after, FE_TOWARDZERO);
    // Both halves go to the even neighbour, not away from zero: 2.5 falls to 2, and -16383.5 moves
    // to -16384.
    EXPECT_EQ(Core::RoundFloat(2.5f), 2.0f);
    EXPECT_EQ(Core::RoundFloat(-16383.5f), -16384.0f);
}

TEST(ClearColorTest, LaneWordAndAlphaSwizzle)
{
    unsigned out[4] = {};
    Core::PackRgb10A2Lanes(0x3FF, 0x001, 0x202, 2, out);
    // Blue 0x202 splits into 0x80 and a low pair of 2; green 0x001 has an empty byte and a low
    // pair of 1.
    EXPECT_EQ(out[0], (0xFFu) | (0x00u << 8) | (0x80u << 16) | (3u << 24) | (1u << 26) | (2u << 28) | (2u << 30));
    EXPECT_EQ(out[3], out[0]);

    unsigned swizzle[4] = {0, 1, 2, 5};
    // The alpha selector changes from 5 to 3 for this format, while the UNORM format below keeps
    // its 5.
    Core::AdjustSwizzleForColorWrite(Gpu::ViewFormat{90}, swizzle);  // R16G16B16_SFLOAT
    EXPECT_EQ(swizzle[3], 3u);
    unsigned unchanged[4] = {0, 1, 2, 5};
    Core::AdjustSwizzleForColorWrite(Gpu::ViewFormat{84}, unchanged);  // R16G16B16_UNORM, write format 44
    EXPECT_EQ(unchanged[3], 5u);
}

// 0.002 lies on the linear part of the curve, 0.002 x 12.92 = 0.02584, and 0.5 on the power part.
// Inputs outside 0 to 1 are clamped, and NaN becomes 0.
TEST(ClearColorTest, SrgbTransfer)
{
    EXPECT_NEAR(Core::F32ToF32Srgb(0.5f), 0.7354f, 1e-4f);
    EXPECT_NEAR(Core::F32ToF32Srgb(0.002f), 0.02584f, 1e-6f);
    EXPECT_EQ(Core::F32ToF32Srgb(-1.0f), 0.0f);
    EXPECT_EQ(Core::F32ToF32Srgb(2.0f), 1.0f);
    EXPECT_EQ(Core::F32ToF32Srgb(std::nanf("")), 0.0f);
}

}  // namespace
