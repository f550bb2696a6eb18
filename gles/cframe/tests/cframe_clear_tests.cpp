// Clear patterns, byte for byte, one row per format class.
#include <gtest/gtest.h>
#include <fenv.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "gles/cframe/builtin/cframe_clear.h"

namespace clear_test {

// Colour values travel as raw 32-bit words, so float inputs are passed by bit pattern: F(1.0f) is
// 0x3F800000. Going through memcpy keeps the bits without breaking aliasing rules, where a plain
// cast would convert 1.0f to the integer 1.
uint32_t F(float value)
{
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}

// Keeps the two's complement bits, so I(-1) is 0xFFFFFFFF. A signed format reads that as -1, an
// unsigned one as a huge value that saturates.
uint32_t I(int32_t value)
{
    return static_cast<uint32_t>(value);
}

// The format id sits from bit 12 upwards in a cobj_format, and the twelve bits below it stay zero
// here.
cobj_format Word(uint32_t id)
{
    return static_cast<cobj_format>(id) << 12;
}

// One case: value is the raw clear colour, words the whole 16-byte output read as four
// little-endian words. A pattern shorter than 16 bytes therefore appears repeated in words.
struct Row {
    const char* name;
    uint32_t id;
    uint8_t srgb;
    uint32_t value[4];
    uint32_t words[4];
};

TEST(ClearPacking, PatternPerFormatClass)
{
    const float nan = NAN;
    // Red lands in the lowest bits. In the first row 0.5 * 255 = 127.5 gives 0x80 and 0.25 * 255 =
    // 63.75 gives 0x40, hence 0x400080FF. In the 10/10/10/2 row 2000 saturates to 1023 and 7 to 3,
    // so 0x3FF | 5 << 10 | 1023 << 20 | 3 << 30 is 0xFFF017FF. The half rgb row expects blue again
    // in the fourth lane, not the zero passed as alpha.
    const Row rows[] = {
        {"U8x4 rounds ties to even", 37, 0, {F(1.0f), F(0.5f), F(0.0f), F(0.25f)}, {0x400080FF, 0x400080FF, 0x400080FF, 0x400080FF}},
        {"U8x4 sRGB red", 43, 1, {F(0.5f), F(0.0f), F(0.0f), F(1.0f)}, {0xFF0000BC, 0xFF0000BC, 0xFF0000BC, 0xFF0000BC}},
        {"U8x4 sRGB off", 43, 0, {F(0.5f), F(0.0f), F(0.0f), F(1.0f)}, {0xFF000080, 0xFF000080, 0xFF000080, 0xFF000080}},
        {"U8x4 never sRGB, NaN is 0", 2, 1, {F(nan), F(2.0f), F(-1.0f), F(0.5f)}, {0x8000FF00, 0x8000FF00, 0x8000FF00, 0x8000FF00}},
        {"split 10-bit", 64, 0, {F(1.0f), F(0.0f), F(0.0f), F(1.0f)}, {0xC30000FF, 0xC30000FF, 0xC30000FF, 0xC30000FF}},
        {"YUV split 10-bit, no alpha", 213, 0, {F(1.0f), F(0.0f), F(0.0f), F(1.0f)}, {0x030000FF, 0x030000FF, 0x030000FF, 0x030000FF}},
        {"YUV 8-bit", 200, 0, {F(1.0f), F(0.0f), F(0.5f), F(1.0f)}, {0xFF8000FF, 0xFF8000FF, 0xFF8000FF, 0xFF8000FF}},
        {"integer 10/10/10/2", 62, 0, {2000, 5, 1023, 7}, {0xFFF017FF, 0xFFF017FF, 0xFFF017FF, 0xFFF017FF}},
        {"11/11/10-bit floats", 122, 0, {F(1.0f), F(1.0f), F(1.0f), 0}, {0x781E03C0, 0x781E03C0, 0x781E03C0, 0x781E03C0}},
        {"signed 8-bit low", 14, 0, {I(-200), 0, 0, 0}, {0x80, 0x80, 0x80, 0x80}},
        {"signed 8-bit high", 14, 0, {200, 0, 0, 0}, {0x7F, 0x7F, 0x7F, 0x7F}},
        {"unsigned 8-bit, negative saturates", 13, 0, {I(-1), 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"unsigned 16-bit x4", 95, 0, {70000, 1, 2, 3}, {0x0001FFFF, 0x00030002, 0x0001FFFF, 0x00030002}},
        {"signed 16-bit x4", 96, 0, {I(-40000), 40000, I(-1), 0}, {0x7FFF8000, 0x0000FFFF, 0x7FFF8000, 0x0000FFFF}},
        {"half red", 76, 0, {F(1.0f), F(2.0f), 0, 0}, {0x3C003C00, 0x3C003C00, 0x3C003C00, 0x3C003C00}},
        {"half rgb", 90, 0, {F(1.0f), F(2.0f), F(-2.0f), 0}, {0x40003C00, 0xC000C000, 0x40003C00, 0xC000C000}},
        {"32-bit red", 98, 0, {0x12345678, 1, 2, 3}, {0x12345678, 0x12345678, 0x12345678, 0x12345678}},
        {"32-bit red green", 101, 0, {0x11, 0x22, 0x33, 0x44}, {0x11, 0x22, 0x11, 0x22}},
        {"32-bit x4", 107, 0, {0x11, 0x22, 0x33, 0x44}, {0x11, 0x22, 0x33, 0x44}},
        {"raw 4 bytes", 100, 0, {0xDEADBEEF, 1, 2, 3}, {0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF}},
        {"raw 8 bytes", 103, 0, {0xA, 0xB, 0xC, 0xD}, {0xA, 0xB, 0xA, 0xB}},
        {"raw 16 bytes", 109, 0, {0xA, 0xB, 0xC, 0xD}, {0xA, 0xB, 0xC, 0xD}},
        {"no pattern", 1, 0, {F(1.0f), F(1.0f), F(1.0f), F(1.0f)}, {0, 0, 0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        cframe_clear_block block{};
        // Only colour 3 is filled, matching the index passed below; packing any other colour would
        // read zeros and miss the expected words.
        memcpy(block.colour[3], row.value, sizeof(row.value));
        block.srgb = row.srgb;
        // The non-zero fill lets the "no pattern" row show that zeros are really written, not
        // merely left over.
        uint32_t out[4] = {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE};
        cframe_pack_clear_value(&block, out, sizeof(out), Word(row.id), 3);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(row.words[i], out[i]) << "word " << i;
        }
    }
}

TEST(ClearPacking, RoundingIgnoresTheCallersMode)
{
    cframe_clear_block block{};
    block.colour[0][0] = F(0.5f);
    fesetround(FE_UPWARD);
    uint8_t out[16] = {};
    cframe_pack_clear_value(&block, out, sizeof(out), Word(37), 0);
    // The rounding mode is thread state that outlives the test, so it goes back to nearest before
    // anything else runs.
    fesetround(FE_TONEAREST);
    EXPECT_EQ(0x80, out[0]);
}

TEST(ClearPacking, RawCopiesNeverPassTheOutput)
{
    cframe_clear_block block{};
    block.colour[0][0] = 0x11223344;
    block.colour[0][1] = 0x55667788;
    // Too small for the value: logged, the output untouched.
    uint8_t small[3] = {1, 2, 3};
    cframe_pack_clear_value(&block, small, sizeof(small), Word(100), 0);
    EXPECT_EQ(0, memcmp(small, "\1\2\3", 3));
    // Room for one value of 8 bytes only: the first copy, nothing past it.
    uint8_t eight[12];
    // Twelve bytes are filled but only 8 are offered to the call, so the last four act as a guard
    // that must still read 0xEE.
    memset(eight, 0xEE, sizeof(eight));
    cframe_pack_clear_value(&block, eight, 8, Word(103), 0);
    const uint8_t expected[12] = {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(0, memcmp(expected, eight, sizeof(eight)));
}

// The mask holds four bits per colour, red lowest, so colour 1 owns bits 4 to 7; stencil bits
// start at 32 and depth is bit 40. Each step starts from the target the previous one left, so the
// order of the calls matters.
TEST(ClearMerge, MaskedChannelsStencilBitsAndDepth)
{
    cframe_clear_state target{};
    cframe_clear_block source{};
    source.colour[1][0] = 7;
    source.colour[1][2] = 9;
    source.srgb = 1;
    // Only green and blue of colour 1 selected: blue changes.
    EXPECT_EQ(1, cframe_clear_block_merge(&target, &source, 0x60));
    // Red differs too (7 against 0), but its bit 4 is not in 0x60, so the target keeps its 0.
    EXPECT_EQ(0u, target.block.colour[1][0]);
    EXPECT_EQ(9u, target.block.colour[1][2]);
    EXPECT_EQ(1, target.block.srgb);
    // Nothing selected differs; the sRGB byte alone is no change.
    source.srgb = 0;
    // Blue is already 9 from the first merge, so the result is 0, yet the sRGB byte is still
    // copied.
    EXPECT_EQ(0, cframe_clear_block_merge(&target, &source, 0x40));
    EXPECT_EQ(0, target.block.srgb);
    // A differing stencil counts even when no stencil bit is selected.
    source.stencil = 0xFF;
    EXPECT_EQ(1, cframe_clear_block_merge(&target, &source, 0x0Full << 32));
    EXPECT_EQ(0x0F, target.block.stencil);
    // Matches the source's stencil, because a difference there would make the depth merges below
    // return 1 by itself.
    target.block.stencil = 0xFF;
    // Depth only with bit 40; NaN always differs.
    source.depth = 0.5f;
    EXPECT_EQ(0, cframe_clear_block_merge(&target, &source, 0));
    EXPECT_EQ(1, cframe_clear_block_merge(&target, &source, 1ull << 40));
    EXPECT_EQ(0.5f, target.block.depth);
    EXPECT_EQ(0, cframe_clear_block_merge(&target, &source, 1ull << 40));
    source.depth = NAN;
    EXPECT_EQ(1, cframe_clear_block_merge(&target, &source, 1ull << 40));
    // NaN compares unequal even to itself, so repeating the merge reports a change again, whereas
    // the repeated 0.5 above did not.
    EXPECT_EQ(1, cframe_clear_block_merge(&target, &source, 1ull << 40));
}

}  // namespace clear_test
