// The GPU's constant tables: exact records and words, and the lookups'
// misses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "umd/desc/gpu_constants.h"

namespace {

using Gpu::ViewFormat;

// Each size is a base shifted left by the code: code 4 gives 32768 << 4 = 524288 for TLS and 256
// << 4 = 4096 for WLS. The bases are 2^15 and 2^8, so code 16 puts the TLS bit at bit 31, and at
// code 17 only the WLS size still fits.
TEST(GpuConstantsTest, StorageSizesFollowTheSizeCodeIn32BitArithmetic)
{
    struct Case {
        uint32_t code;
        uint32_t tls;
        uint32_t wls;
    };
    const Case cases[] = {
        {0, 32768, 256}, {4, 524288, 4096}, {7, 4194304, 32768},
        {16, 0x80000000u, 0x1000000}, {17, 0, 0x2000000},  // the TLS shift runs out of 32 bits
        {32, 32768, 256},                                   // the code is taken modulo 32
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(Gpu::GetTotalTlsSize(c.code), c.tls);
        EXPECT_EQ(Gpu::GetTotalWlsSize(c.code), c.wls);
    }
}

// Supported counts must return their word silently. Other counts must return the one-sample word
// and also log the fallback, so both the value and the captured stderr are checked.
TEST(GpuConstantsTest, DefaultSampleLocationsAndTheFallbackWarning)
{
    struct Case {
        uint32_t samples;
        bool centered;
        uint32_t word;
    };
    // The centred words repeat the byte 0x88 or its nibble pair once per sample: one sample gives
    // 0x88, two 0x8888, four 0x88888888. With one sample both modes agree.
    const Case known[] = {
        {1, false, 0x88}, {2, false, 0x44CC}, {4, false, 0xEAA26E26},
        {1, true, 0x88},  {2, true, 0x8888},  {4, true, 0x88888888},
    };
    for (const Case& c : known) {
        SCOPED_TRACE(testing::Message() << c.samples << (c.centered ? " centred" : " standard"));
        // The capture must start before the call and be read back in the same pass, because gtest
        // allows only one stderr capture at a time.
        testing::internal::CaptureStderr();
        EXPECT_EQ(Gpu::GetDefaultSampleLocation(c.samples, c.centered), c.word);
        EXPECT_EQ(testing::internal::GetCapturedStderr().find("Not supported samples"), std::string::npos);
    }
    for (uint32_t samples : {0u, 3u, 8u, 16u}) {
        SCOPED_TRACE(samples);
        testing::internal::CaptureStderr();
        // Since 0x88 is the one-sample word in both modes, this value alone cannot show a
        // fallback; the log line checked below does.
        EXPECT_EQ(Gpu::GetDefaultSampleLocation(samples, true), 0x88u);
        const std::string out = testing::internal::GetCapturedStderr();
        const std::string line = "Not supported samples: " + std::to_string(samples) + ", fallback to SAMPLE_COUNT_1_BIT";
        EXPECT_NE(out.find(line), std::string::npos) << out;
        EXPECT_NE(out.find("<GPU>"), std::string::npos) << out;
    }
}

TEST(GpuConstantsTest, FixedFunctionBlendKeysAndWords)
{
    // The expected keys place the destination at bit 0, the source at bit 5 and the operation at
    // bit 10: 1 << 10 | 2 << 5 | 3 = 0x443, and 5 << 5 | 3 = 0xA3.
    EXPECT_EQ(Gpu::GenFixedFunctionParaKey(1, 2, 3), 0x443);
    EXPECT_EQ(Gpu::GenFixedFunctionParaKey(0, 5, 3), 0x00A3);
    // Operation and source bits beyond their fields are dropped; the result
    // is cut to 16 bits.
    EXPECT_EQ(Gpu::GenFixedFunctionParaKey(0x41, 2, 3), 0x443);

    struct Case {
        uint32_t op, src, dst;
        bool found;
        uint16_t word;
    };
    // Some pairs recur under several operations to show that the operation takes part in the
    // lookup: 4/2 yields 0x119 for operation 0 but 0x051 for 1 and 2, and 5/3 misses for operation
    // 0 alone.
    const Case cases[] = {
        {1, 2, 3, true, 0x08F},   {0, 0, 0, true, 0x051},   {2, 13, 13, true, 0x3E1},
        {0, 4, 2, true, 0x119},   {1, 4, 2, true, 0x051},   {2, 4, 2, true, 0x051},
        {0, 5, 3, false, 0},      {1, 5, 3, true, 0x27A},   {2, 5, 3, true, 0x25E},
        {0, 6, 2, false, 0},      {0, 2, 4, false, 0},      {0, 14, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.op << "/" << c.src << "/" << c.dst);
        // The marker equals none of the expected words, so a write on a miss, even of zero, would
        // show.
        uint16_t word = 0xBEEF;
        EXPECT_EQ(Gpu::LookupFixedFunctionPara(Gpu::GenFixedFunctionParaKey(c.op, c.src, c.dst), word), c.found);
        EXPECT_EQ(word, c.found ? c.word : 0xBEEF) << "a miss leaves the output alone";
    }

    // 239 pairs over add, subtract and reverse subtract; minimum and maximum
    // (and anything beyond) have none.
    uint32_t found = 0;
    for (uint32_t op = 0; op < 5; ++op) {
        // 32 values fill the five-bit source field exactly, so no two keys in the sweep coincide
        // and a table entry cannot be counted twice.
        for (uint32_t src = 0; src < 32; ++src) {
            for (uint32_t dst = 0; dst < 32; ++dst) {
                uint16_t word = 0;
                if (Gpu::LookupFixedFunctionPara(Gpu::GenFixedFunctionParaKey(op, src, dst), word)) {
                    EXPECT_LT(op, 3u);
                    EXPECT_LT(src, 14u);
                    EXPECT_LT(dst, 14u);
                    ++found;
                }
            }
        }
    }
    // The count is held both to the header's constant and to the literal, so changing the table
    // together with its constant still fails here.
    EXPECT_EQ(found, Gpu::FIXED_FUNCTION_PARA_COUNT);
    EXPECT_EQ(found, 239u);
}

TEST(GpuConstantsTest, IrregularBitsYuv422AndBorderLimits)
{
    struct Bits {
        uint32_t format;
        uint32_t bits[4];
    };
    // Components a format lacks may still hold a width: 4 has three components, yet its fourth
    // entry is 5. A row of zeros does not prove equal widths either: 37 has four 8-bit components,
    // while 260 has unequal ones and simply no row.
    const Bits rows[] = {
        {129, {24, 8, 8, 8}},   {4, {5, 6, 5, 5}},        {8, {5, 5, 5, 1}},     {122, {11, 11, 10, 11}},
        {63, {10, 10, 10, 2}},  {157, {16, 16, 16, 16}},  {184, {8, 8, 8, 8}},   {216, {10, 10, 10, 10}},
        {37, {0, 0, 0, 0}},     {207, {0, 0, 0, 0}},      {0, {0, 0, 0, 0}},     {260, {0, 0, 0, 0}},
    };
    for (const Bits& r : rows) {
        SCOPED_TRACE(r.format);
        for (uint32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(Gpu::GetIrregularFormatBits(ViewFormat{r.format}, i), r.bits[i]) << "component " << i;
        }
    }

    // The list takes in packed formats (200, 201, 210, 211) as well as planar ones (204, 205, 214,
    // 215); their 4:2:0 neighbours such as 202 and 203 must answer false.
    for (uint32_t f = 0; f < Gpu::VIEW_FORMAT_COUNT; ++f) {
        const bool expected = f == 200 || f == 201 || f == 204 || f == 205 || f == 210 || f == 211 || f == 214 ||
                              f == 215;
        EXPECT_EQ(Gpu::GpuViewFormatIsYuv422(ViewFormat{f}), expected) << f;
    }

    // Limits are raw bits in the class's own encoding: 3 is the largest 2-bit value, 0x1FF the
    // largest signed 10-bit one, 0x3C00 is 1.0 as a half float and 0x3F800000 is 1.0 as a 32-bit
    // float.
    EXPECT_EQ(Gpu::GetBorderColorLimit(Gpu::BorderColor{2}, 3), 3u);
    EXPECT_EQ(Gpu::GetBorderColorLimit(Gpu::BorderColor{3}, 0), 0x1FFu);
    EXPECT_EQ(Gpu::GetBorderColorLimit(Gpu::BorderColor{6}, 1), 0x3C00u);
    EXPECT_EQ(Gpu::GetBorderColorLimit(Gpu::BorderColor{9}, 2), 0x3F800000u);
    EXPECT_EQ(Gpu::GetBorderColorLimit(Gpu::BorderColor{10}, 3), 0xFFFFFFu);
    EXPECT_EQ(Gpu::GetBorderColorLimit(Gpu::BorderColor{11}, 0), 0u);
}

// Words 0-29 of the records the hardware documents in full.
TEST(GpuConstantsTest, ViewFormatRecordsAreThirtyWordsExactly)
{
    // 120 bytes are exactly thirty 32-bit words, which lets the copy below cover a whole record
    // and keeps the word numbers meaningful.
    static_assert(sizeof(Gpu::ViewFormatInfo) == 120);
    // The distance between the first and last records shows that they lie in one array indexed by
    // the format code.
    EXPECT_EQ(Gpu::GetGpuViewFormatInfo(ViewFormat{260}) - Gpu::GetGpuViewFormatInfo(ViewFormat{0}), 260);

    // Word order: 0 components, 1-4 bits per plane, 5-16 four clump extents, 17 usage, 18
    // equalBits, 19 colour write, 20-23 swizzle, 24 border class, 25 vrlc, 26-29 left shifts. In
    // row 203, words 1 and 2 are the 8-bit and 16-bit planes, and words 8-10 give the second
    // plane's 2x2x1 block.
    struct Case {
        uint32_t format;
        uint32_t words[30];
    };
    // clang-format off
    const Case cases[] = {
        {0,   {0, 8, 8, 8, 8, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 45, 6, 6, 6, 6, 11, 0, 0, 0, 0, 0}},
        {2,   {4, 16, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 4, 3, 2, 1, 0, 0, 1, 12, 8, 4, 0}},
        {9,   {1, 8, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 4, 4, 5, 0, 1, 0, 0, 0, 0}},
        {37,  {4, 32, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3, 0, 1, 2, 3, 0, 1, 0, 8, 16, 24}},
        {44,  {4, 32, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3, 2, 1, 0, 3, 0, 1, 16, 8, 0, 24}},
        {97,  {4, 64, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 7, 1, 30, 0, 1, 2, 3, 6, 1, 0, 16, 32, 48}},
        {109, {4, 128, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 8, 1, 36, 0, 1, 2, 3, 9, 0, 0, 32, 64, 96}},
        {122, {3, 32, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 7, 0, 27, 0, 1, 2, 5, 6, 1, 0, 11, 22, 0}},
        {129, {2, 32, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 45, 6, 6, 6, 6, 10, 1, 0, 0, 0, 0}},
        {131, {3, 64, 0, 0, 0, 4, 4, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 45, 6, 6, 6, 6, 0, 0, 0, 8, 16, 0}},
        {184, {4, 128, 0, 0, 0, 12, 12, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 13, 0, 45, 0, 1, 2, 3, 0, 0, 0, 8, 16, 24}},
        // The packed 4:2:2 element holds its four 8-bit components at 0, 8,
        // 16 and 24, as the GL driver's table has them.
        {200, {4, 32, 0, 0, 0, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 45, 6, 6, 6, 6, 11, 0, 0, 8, 16, 24}},
        {203, {3, 8, 16, 0, 0, 1, 1, 1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 0, 3, 0, 1, 2, 3, 0, 1, 0, 0, 0, 0}},
        {213, {3, 16, 32, 0, 0, 1, 1, 1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 0, 6, 0, 1, 2, 3, 2, 1, 0, 0, 0, 0}},
        // 3-D ASTC blocks describe no components, in both drivers.
        {221, {0, 128, 0, 0, 0, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 45, 6, 6, 6, 6, 11, 0, 0, 0, 0, 0}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        uint32_t words[30];
        // Copying the bytes out allows comparison by word index without reading the struct through
        // a pointer of another type.
        std::memcpy(words, Gpu::GetGpuViewFormatInfo(ViewFormat{c.format}), sizeof(words));
        for (uint32_t w = 0; w < 30; ++w) {
            EXPECT_EQ(words[w], c.words[w]) << "word " << w;
        }
    }
}

// Which formats subsample their chroma, and the planes' block sizes that
// follow from it: a 4:2:2 chroma plane (or the packed texel pair) is two
// luma samples wide, a 4:2:0 one two wide and two high.
TEST(GpuConstantsTest, ChromaSubsamplingAgreesWithThePlanes)
{
    struct Expect {
        uint32_t first, last;
        Gpu::ChromaSubsampling chroma;
    };
    // Both ends of a range are included. Codes in no range, such as 207-209 between the two
    // groups, must report CHROMA_NONE.
    const Expect expected[] = {
        {200, 201, Gpu::CHROMA_422}, {202, 203, Gpu::CHROMA_420}, {204, 205, Gpu::CHROMA_422},
        {206, 206, Gpu::CHROMA_444}, {210, 211, Gpu::CHROMA_422}, {212, 213, Gpu::CHROMA_420},
        {214, 215, Gpu::CHROMA_422}, {216, 216, Gpu::CHROMA_444},
    };
    for (uint32_t f = 0; f < Gpu::VIEW_FORMAT_COUNT; ++f) {
        SCOPED_TRACE(f);
        Gpu::ChromaSubsampling want = Gpu::CHROMA_NONE;
        for (const Expect& e : expected) {
            if (f >= e.first && f <= e.last) {
                want = e.chroma;
            }
        }
        const Gpu::ChromaSubsampling chroma = Gpu::GetChromaSubsampling(ViewFormat{f});
        EXPECT_EQ(chroma, want);
        // This runs before the skip below, so the predicate is also checked to be false for
        // formats without chroma.
        EXPECT_EQ(Gpu::GpuViewFormatIsYuv422(ViewFormat{f}), chroma == Gpu::CHROMA_422);
        if (chroma == Gpu::CHROMA_NONE) {
            continue;
        }
        const Gpu::ViewFormatInfo& r = *Gpu::GetGpuViewFormatInfo(ViewFormat{f});
        // A packed format has no second plane, so its block size sits in clump[0]: 200 has bits
        // {32, 0} and a 2x1 block there. 203 has bits {8, 16}, so its 2x2 chroma block is read
        // from clump[1].
        const bool packed = r.bits[1] == 0;
        const Gpu::Dimensions& block = r.clump[packed ? 0 : 1];
        EXPECT_EQ(block.width, chroma == Gpu::CHROMA_444 ? 1u : 2u);
        EXPECT_EQ(block.height, chroma == Gpu::CHROMA_420 ? 2u : 1u);
    }
}

// The records the hardware documents only by group must still hold
// together with the groups and with the irregular-bits table.
TEST(GpuConstantsTest, DerivedRecordsAgreeWithTheirGroups)
{
    for (uint32_t f = 0; f < Gpu::VIEW_FORMAT_COUNT; ++f) {
        SCOPED_TRACE(f);
        const Gpu::ViewFormatInfo& r = *Gpu::GetGpuViewFormatInfo(ViewFormat{f});
        if (r.equalBits) {
            // The assertion ends the test on failure, which keeps the remainder below from
            // dividing by zero.
            ASSERT_NE(r.components, 0u);
            EXPECT_EQ(r.bits[0] % r.components, 0u) << "equal widths must divide the texel";
            EXPECT_EQ(Gpu::GetIrregularFormatBits(ViewFormat{f}, 0), 0u) << "an equal format has no irregular row";
        }
        if (r.usage == Gpu::USAGE_UNSUPPORTED) {
            EXPECT_EQ(r.colorWriteFormat, Gpu::COLOR_WRITE_FORMAT_NONE);
            EXPECT_EQ(r.vrlc, 0);
        }
        // Extents are at least 1 even for planes a format lacks, unlike GetViewFormatLayout, which
        // leaves absent planes at zero.
        for (uint32_t p = 0; p < 4; ++p) {
            EXPECT_GE(r.clump[p].width, 1u);
            EXPECT_GE(r.clump[p].height, 1u);
            EXPECT_GE(r.clump[p].depth, 1u);
        }
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t s = r.swizzle[i];
            EXPECT_LE(s, static_cast<uint32_t>(Gpu::SWIZZLE_NONE));
            // The two-plane 4:2:0 formats render as RGBA through their
            // three components: their alpha selector is the one exception.
            const bool rendersAsRgba = f == 203 || f == 213;
            // Selectors up to SWIZZLE_A name a stored component; higher ones are constants or none
            // and have no shift to check. 203 and 213 have three components but select component 3
            // for alpha, so the bound would fail on them.
            if (s <= Gpu::SWIZZLE_A && !rendersAsRgba) {
                EXPECT_LT(s, r.components) << "selector of output " << i;
                EXPECT_LT(r.leftShift[i], r.bits[0]) << "shift of output " << i;
            }
        }
    }
    // The packed formats put their channels where their names say.
    const Gpu::ViewFormatInfo& a2r10 = *Gpu::GetGpuViewFormatInfo(ViewFormat{58});
    // Shifts are indexed by output, red first. From the low end come ten bits of blue, ten of
    // green and ten of red, so red starts at 20 and alpha at 30.
    EXPECT_EQ(a2r10.leftShift[0], 20u);
    EXPECT_EQ(a2r10.leftShift[3], 30u);
    const Gpu::ViewFormatInfo& r5g6b5 = *Gpu::GetGpuViewFormatInfo(ViewFormat{4});
    // Components count from the lowest bits, so red is component 2 and starts above 5 blue and 6
    // green bits, at 11. With no alpha stored, that output reads as one.
    EXPECT_EQ(r5g6b5.swizzle[0], 2u);
    EXPECT_EQ(r5g6b5.leftShift[0], 11u);
    EXPECT_EQ(r5g6b5.swizzle[3], static_cast<uint32_t>(Gpu::SWIZZLE_ONE));
}

}  // namespace
