/*
 * Runs cstate_encode_border_color on colours built by two helpers and compares the four descriptor
 * words it leaves behind. Constant format rows give the number class, the sRGB flag and the word
 * for each channel; the view format and the decode mode argument select further cases. The words
 * hold non-zero values before a call, so a word the encoder keeps can be told from one it sets to
 * zero.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include "gles/cstate/draw/pso/cstate_border_color.h"
#include "umd/utils/core/bits.h"

namespace {

constexpr cstate_hw_format_row kRgba8Unorm = {1, 0, {0, 1, 2, 3}, 0};
constexpr cstate_hw_format_row kSrgba8 = {1, 1, {0, 1, 2, 3}, 0};
constexpr cstate_hw_format_row kRgba8Sint = {4, 0, {0, 1, 2, 3}, 1};
constexpr cstate_hw_format_row kRgba8Uint = {3, 0, {0, 1, 2, 3}, 0};
// Channel word 4 lies past the four output words and marks a channel the format lacks: red and
// green go to words 0 and 1, blue and alpha nowhere.
constexpr cstate_hw_format_row kRg16Half = {7, 0, {0, 1, 4, 4}, 6};
// Red goes to word 2 and blue to word 0, so opaque red comes out as {0, 0, 255, 255}.
constexpr cstate_hw_format_row kBgra8Unorm = {1, 0, {2, 1, 0, 3}, 0};
constexpr cstate_hw_format_row kRgb10A2Uint = {3, 0, {0, 1, 2, 3}, 2};
constexpr cstate_hw_format_row kR32Float = {8, 0, {0, 4, 4, 4}, 9};

// The values array holds raw bits, so 0.5f is stored as 0x3F000000 and only the kind tells the
// encoder to read it as a float.
cstate_border_color Float(float r, float g, float b, float a)
{
    cstate_border_color color{};
    color.kind = CSTATE_BORDER_FLOAT;
    color.values[0] = F32ToU32(r);
    color.values[1] = F32ToU32(g);
    color.values[2] = F32ToU32(b);
    color.values[3] = F32ToU32(a);
    return color;
}

// The casts keep the two's complement bits: -5 is stored as 0xFFFFFFFB. Kind 4 makes the encoder
// read that as signed, kind 3 as unsigned.
cstate_border_color Integer(uint32_t kind, int32_t r, int32_t g, int32_t b, int32_t a)
{
    cstate_border_color color{};
    color.kind = kind;
    color.values[0] = static_cast<uint32_t>(r);
    color.values[1] = static_cast<uint32_t>(g);
    color.values[2] = static_cast<uint32_t>(b);
    color.values[3] = static_cast<uint32_t>(a);
    return color;
}

TEST(CstateBorderColor, EncodesByFormatClass)
{
    struct Case {
        const char* name;
        uint32_t view_format;
        cstate_hw_format_row row;
        cstate_border_color color;
        uint32_t words[4];
    };
    const uint32_t k = 0xDDDDDDDDu;  // what the descriptor copy left
    cstate_border_color skip = Float(0.5f, 0.5f, 0.5f, 0.5f);
    skip.skip_srgb_decode = 1;
    // Green and blue differ from red on purpose: red alone must fill all three colour words, 0.25
    // * 255 = 63.75 giving 63.
    cstate_border_color luminance = Float(0.25f, 1.0f, 1.0f, 0.5f);
    luminance.luminance = CSTATE_BORDER_LUMINANCE_ALPHA;
    // Unit values scale by 255 and lose their fraction: 0.5 gives 127.5, so 127, while sRGB
    // encoding first lifts 0.5 to about 0.7354, so 187. Integers clamp to the channel's range:
    // -200 becomes -128 (0xFFFFFF80) and 300 becomes 127 or 255. On a unit format an integer
    // clamps to 0 or 1 first, so 7 gives 255.
    const Case cases[] = {
        {"float on RGBA8 truncates", 30, kRgba8Unorm, Float(0.5f, 0.5f, 0.5f, 1.0f), {127, 127, 127, 255}},
        {"float clamps", 30, kRgba8Unorm, Float(-1.0f, 2.0f, 0.0f, 1.0f), {0, 255, 0, 255}},
        {"sRGB encodes colour, not alpha", 31, kSrgba8, Float(0.5f, 0.5f, 0.5f, 0.5f), {187, 187, 187, 127}},
        {"sRGB decode skipped", 31, kSrgba8, skip, {127, 127, 127, 127}},
        {"channel words from the table", 32, kBgra8Unorm, Float(1.0f, 0.0f, 0.0f, 1.0f), {0, 0, 255, 255}},
        {"luminance alpha", 30, kRgba8Unorm, luminance, {63, 63, 63, 127}},
        {"signed -200 on 8-bit signed integer", 40, kRgba8Sint, Integer(4, -200, -5, 127, 300),
         {0xFFFFFF80u, 0xFFFFFFFBu, 127, 127}},
        {"signed on unsigned integer", 41, kRgba8Uint, Integer(4, -5, 7, 300, 0), {0, 7, 255, 0}},
        {"signed on unit range", 30, kRgba8Unorm, Integer(4, -5, 7, 0, 1), {0, 255, 0, 255}},
        {"unsigned on unit range", 30, kRgba8Unorm, Integer(3, 0, 9, 0, 1), {0, 255, 0, 255}},
        {"unsigned on signed integer has no rule", 40, kRgba8Sint, Integer(3, 1, 2, 3, 4), {0, 0, 0, 0}},
        {"half float, absent channels kept", 120, kRg16Half, Float(1.0f, -2.0f, 5.0f, 5.0f), {0x3C00, 0xC000, k, k}},
        {"unsigned half clamps at zero", 123, kRg16Half, Float(-1.0f, 70000.0f, 0, 0), {0, 0x7BFC, k, k}},
        {"float bits unchanged", 50, kR32Float, Float(-3.5f, 0, 0, 0), {0xC0600000u, k, k, k}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t words[4] = {k, k, k, k};
        cstate_encode_border_color(words, c.view_format, 0, 0, &c.row, &c.color);
        for (uint32_t w = 0; w < 4; ++w) {
            EXPECT_EQ(c.words[w], words[w]) << "word " << w;
        }
    }
}

TEST(CstateBorderColor, PackedTenTenTenTwoCarriesIntoTheNextWord)
{
    // All four words start as 9 because the packed format must replace each of them whole; a
    // leftover bit would break the compare.
    uint32_t words[4] = {9, 9, 9, 9};
    const cstate_border_color color = Integer(3, 0x3FF, 0x0, 0x2AB, 2);
    cstate_encode_border_color(words, 68, 0, 0, &kRgb10A2Uint, &color);
    // Red 0x3FF: 0xFF, then its top 2 bits below green's low 6 bits (0);
    // green's top 4 bits (0) below blue's low 4 bits (0xB); blue's top 6
    // bits (0x2A) below alpha's 2 bits (2).
    const uint32_t expected[4] = {0xFF, 0x03, 0xB0, 0x2A | 2u << 6};
    EXPECT_EQ(0, memcmp(expected, words, sizeof(words)));
}

TEST(CstateBorderColor, CompressedFormatsDecodeModes)
{
    constexpr cstate_hw_format_row kAstc = {10, 0, {0, 1, 2, 3}, 0};
    const cstate_border_color color = Float(0.5f, 0.5f, 0.5f, 1.0f);
    uint32_t words[4] = {1, 1, 1, 1};
    // The third argument is the decode mode. Mode 1 gives 8-bit unit codes, mode 0 half-float
    // codes (0x3800 is 0.5) and mode 3 zeros, all from the same row and colour.
    cstate_encode_border_color(words, 230, 1, 0, &kAstc, &color);
    EXPECT_EQ(127u, words[0]);
    EXPECT_EQ(255u, words[3]);
    cstate_encode_border_color(words, 230, 0, 0, &kAstc, &color);
    // Half-float codes with the unit vector's maximum range.
    EXPECT_EQ(0x3800u, words[0]);
    EXPECT_EQ(0x3C00u, words[3]);
    cstate_encode_border_color(words, 230, 3, 0, &kAstc, &color);
    const uint32_t zero[4] = {0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(zero, words, sizeof(words)));
    // An sRGB compressed format keeps the table's class: a class without
    // a rule leaves the words alone.
    constexpr cstate_hw_format_row kAstcSrgb = {10, 1, {0, 1, 2, 3}, 0};
    uint32_t kept[4] = {5, 6, 7, 8};
    cstate_encode_border_color(kept, 230, 1, 0, &kAstcSrgb, &color);
    const uint32_t same[4] = {5, 6, 7, 8};
    EXPECT_EQ(0, memcmp(same, kept, sizeof(kept)));
}

}  // namespace
