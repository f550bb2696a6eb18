// Format tables and queries: rows, maps, features, block shapes and the
// image-format compatibility rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/resource/format_query.h"

namespace {

using Core::FormatQuery;
using Gpu::ViewFormat;

// Expected values for the tiling-feature queries, read as Vulkan format-feature bits. S covers
// sampling, filtering, blit source and transfers; SC adds 0x980 (colour attachment, blending, blit
// destination); SCS adds 0x2 (storage image) on top of SC.
constexpr uint32_t S = 0x1D401, SC = 0x1DD81, SCS = 0x1DD83;

// Pins the sizes of the static tables, so a row added or dropped by accident fails here before the
// content tests have to be read.
TEST(FormatTablesTest, TableSizes)
{
    // One row per core format number: the numbers run from 0 to 184
    // (VK_FORMAT_ASTC_12x12_SRGB_BLOCK), so 185 is the first number outside this table and serves
    // below as an unknown format.
    EXPECT_EQ(Core::g_vkFormatTable.size(), 185u);
    EXPECT_EQ(Core::g_vkExtendedFormatTable.Size(), 112u);
    // The same 28 formats as the case list in YcbcrCompatibleFormats: tails 0 to 6, 10 to 16 and
    // 20 to 33 of the 1000156xxx range.
    EXPECT_EQ(Core::g_vkCompatibleFormatForYuvTable.Size(), 28u);
    // This table is indexed by view format, not by Vulkan format, so its size has to cover the
    // largest view format a row can hold; the highest one checked below is 241.
    EXPECT_EQ(Core::g_formatFeatureTable.size(), 261u);
    // The hash returns the format number unchanged.
    EXPECT_EQ(Core::EnumClassHash{}(1000156003u), 1000156003u);
}

// Samples the row lookup over the three number ranges it serves: core formats, extension formats
// starting at 1000000000, and private ones starting at 0x70000000. Each case is checked through
// the single-field queries and, for the compatibility class, through the row itself.
TEST(FormatTablesTest, RowsOfCoreExtensionAndPrivateFormats)
{
    // The expected content of one table row. Zeros are used both for a row that exists but is
    // empty and for a format with no row, because the queries answer the same in both cases.
    struct Row {
        // A plain integer, because the cases include private numbers and unknown ones that have no
        // VkFormat enumerator.
        uint32_t format;
        // Two independent numberings. R16G16B16A16_SFLOAT has view 97 and vib 57, while 57 as a
        // view format is an unused record. Either one can be 0 alone: 0x70000003 has a vib format
        // but no view format, and R5G6B5 has it the other way round.
        uint32_t view, vib;
        // These flags follow the table, not the format name. trisection marks the listed
        // three-component formats of 8, 32 and 64 bits, and astcSrgb is also set for the private
        // format 0x7000002C.
        bool compressed, trisection, astcSrgb, bgra, scaled;
        // Widths in table order, which is not always red first: R5G5B5A1_UNORM_PACK16 is {1, 5, 5,
        // 5}, with the one-bit alpha at index 0. Depth/stencil formats put depth at index 0 and
        // stencil at index 1, so X8_D24 is {24, 8, 0, 0}.
        uint32_t bits[4];
        // One bit per class. Uncompressed formats share a bit by texel size, so R5G6B5 and
        // R5G5B5A1 both have 0x4 and the 32-bit formats 0x10, while an ASTC block size has a bit
        // of its own. 0 means the format is in no class.
        uint32_t compatibility;
    };
    // clang-format off
    const Row rows[] = {
        {0, 0, 0, false, false, false, false, false, {0, 0, 0, 0}, 0},
        {VK_FORMAT_R8G8B8A8_UNORM, 37, 19, false, false, false, false, false, {8, 8, 8, 8}, 0x10},
        {VK_FORMAT_A8B8G8R8_UNORM_PACK32, 37, 19, false, false, false, false, false, {8, 8, 8, 8}, 0x10},
        {VK_FORMAT_A8B8G8R8_SRGB_PACK32, 43, 0, false, false, false, false, false, {8, 8, 8, 8}, 0x10},
        {VK_FORMAT_R5G6B5_UNORM_PACK16, 4, 0, false, false, false, false, false, {5, 6, 5, 0}, 0x4},
        {VK_FORMAT_R5G5B5A1_UNORM_PACK16, 6, 0, false, false, false, false, false, {1, 5, 5, 5}, 0x4},
        {VK_FORMAT_B8G8R8_USCALED, 32, 0, false, true, false, false, true, {8, 8, 8, 0}, 0x8},
        {VK_FORMAT_B8G8R8A8_UNORM, 44, 19, false, false, false, true, false, {8, 8, 8, 8}, 0x10},
        {VK_FORMAT_A2R10G10B10_UNORM_PACK32, 58, 26, false, false, false, true, false, {10, 10, 10, 2}, 0x10},
        {VK_FORMAT_A2R10G10B10_UINT_PACK32, 62, 91, false, false, false, true, false, {10, 10, 10, 2}, 0x10},
        {VK_FORMAT_A2R10G10B10_SINT_PACK32, 63, 90, false, false, false, true, false, {10, 10, 10, 2}, 0x10},
        {VK_FORMAT_R16G16B16A16_SFLOAT, 97, 57, false, false, false, false, false, {16, 16, 16, 16}, 0x40},
        {VK_FORMAT_R32G32B32_SFLOAT, 106, 80, false, true, false, false, false, {32, 32, 32, 0}, 0x80},
        {VK_FORMAT_R64G64B64_SFLOAT, 118, 0, false, true, false, false, false, {64, 64, 64, 0}, 0x200},
        {VK_FORMAT_B10G11R11_UFLOAT_PACK32, 122, 92, false, false, false, false, false, {11, 11, 10, 0}, 0x10},
        {VK_FORMAT_E5B9G9R9_UFLOAT_PACK32, 123, 0, false, false, false, false, false, {9, 9, 9, 5}, 0x10},
        {VK_FORMAT_X8_D24_UNORM_PACK32, 125, 0, false, false, false, false, false, {24, 8, 0, 0}, 0},
        {VK_FORMAT_D16_UNORM_S8_UINT, 128, 0, false, false, false, false, false, {16, 8, 0, 0}, 0},
        {VK_FORMAT_BC1_RGBA_SRGB_BLOCK, 134, 0, true, false, false, false, false, {5, 6, 5, 1}, 0},
        {VK_FORMAT_BC6H_UFLOAT_BLOCK, 143, 0, true, false, false, false, false, {16, 16, 16, 0}, 0},
        {VK_FORMAT_ETC2_R8G8B8_SRGB_BLOCK, 148, 0, true, false, false, false, false, {8, 8, 8, 0}, 0x800},
        {VK_FORMAT_EAC_R11G11_SNORM_BLOCK, 156, 0, true, false, false, false, false, {11, 11, 0, 0}, 0x8000},
        {VK_FORMAT_ASTC_4x4_UNORM_BLOCK, 157, 0, true, false, false, false, false, {16, 16, 16, 16}, 0x10000},
        {VK_FORMAT_ASTC_12x12_SRGB_BLOCK, 184, 0, true, false, true, false, false, {8, 8, 8, 8}, 0x20000000},
        {1000156000, 200, 0, false, false, false, false, false, {8, 8, 8, 0}, 0x40000000},
        {1000156002, 202, 0, false, false, false, false, false, {8, 8, 8, 0}, 0x2},
        {1000156003, 203, 0, false, false, false, false, false, {8, 8, 8, 0}, 0},
        {1000156009, 209, 0, false, false, false, false, false, {16, 16, 16, 16}, 0x40},
        {1000156011, 211, 0, false, false, false, false, false, {10, 10, 10, 0}, 0x80000000},
        {1000156016, 216, 0, false, false, false, false, false, {10, 10, 10, 0}, 0x4},
        {1000156020, 0, 0, false, false, false, false, false, {0, 0, 0, 0}, 0},
        {1000054003, 0, 0, false, false, false, false, false, {0, 0, 0, 0}, 0},
        {1000066004, 189, 0, true, false, false, false, false, {16, 16, 16, 16}, 0x100000},
        {1000340000, 218, 0, false, false, false, false, false, {4, 4, 4, 4}, 0x4},
        {1000340001, 217, 0, false, false, false, false, false, {4, 4, 4, 4}, 0x4},
        {0x70000003, 0, 61, false, false, false, false, true, {32, 0, 0, 0}, 0},
        {0x7000000D, 0, 77, false, true, false, false, true, {32, 32, 32, 0}, 0},
        {0x70000015, 0, 29, false, false, false, false, true, {10, 10, 10, 2}, 0},
        {0x70000018, 221, 0, true, false, false, false, false, {128, 0, 0, 0}, 0},
        {0x7000002B, 240, 0, true, false, false, false, false, {128, 0, 0, 0}, 0},
        {0x7000002C, 241, 0, true, false, true, false, false, {128, 0, 0, 0}, 0},
        // In no table: the first number past the core formats, a gap between
        // the extension ranges, and a private number past the last.
        {185, 0, 0, false, false, false, false, false, {0, 0, 0, 0}, 0},
        {1000156034, 0, 0, false, false, false, false, false, {0, 0, 0, 0}, 0},
        {0x70000036, 0, 0, false, false, false, false, false, {0, 0, 0, 0}, 0},
    };
    // clang-format on
    for (const Row& r : rows) {
        // Puts the format number in every failure message of this iteration. It prints in decimal,
        // so the private format 0x70000003 appears as 1879048195.
        SCOPED_TRACE(r.format);
        EXPECT_EQ(FormatQuery::GetViewFormat(r.format), r.view);
        EXPECT_EQ(FormatQuery::GetVibFormat(r.format), r.vib);
        EXPECT_EQ(FormatQuery::IsCompressed(r.format), r.compressed);
        EXPECT_EQ(FormatQuery::IsTrisection(r.format), r.trisection);
        EXPECT_EQ(FormatQuery::IsAstcFormatWithSrgb(r.format), r.astcSrgb);
        EXPECT_EQ(FormatQuery::IsBgraFormat(r.format), r.bgra);
        EXPECT_EQ(FormatQuery::IsScaled(r.format), r.scaled);
        for (unsigned i = 0; i < 4; ++i) {
            EXPECT_EQ(FormatQuery::GetComponentBits(r.format, i), r.bits[i]) << "component " << i;
        }
        // A null row and a row with class 0 compare equal here, so this test does not prove that
        // an empty row exists. EveryYcbcrRowWhole does that for the Y'CbCr range.
        const Core::FormatTableInfo* row = Core::FindFormatRow(r.format);
        EXPECT_EQ(row != nullptr ? row->compatibilityClass : 0, r.compatibility);
    }
    // Blue-first order alone does not set the flag. The formats flagged in the cases above have
    // four components; these two have three and must stay unflagged.
    EXPECT_FALSE(FormatQuery::IsBgraFormat(VK_FORMAT_B8G8R8_UNORM));
    EXPECT_FALSE(FormatQuery::IsBgraFormat(VK_FORMAT_B5G6R5_UNORM_PACK16));
}

// Every Y'CbCr row of the extension table, whole: the 8- and 10-bit
// formats with their view formats, the 12- and 16-bit ones all zero; the
// two-plane 4:4:4 formats have no row.
TEST(FormatTablesTest, EveryYcbcrRowWhole)
{
    // Only the fields that vary among the Y'CbCr rows. The remaining ones are zero throughout the
    // range and are checked together at the end of the loop.
    struct Row {
        uint32_t tail;  // of 1000156xxx
        uint32_t view;
        // Set for the 8- and 10-bit image formats, but not for tails 7, 8 and 9, the one-, two-
        // and four-channel formats that sit in the same number range.
        uint8_t yuv;
        uint32_t bits[4];
        uint32_t compatibility;
    };
    // clang-format off
    const Row rows[] = {
        {0, 200, 1, {8, 8, 8, 0}, 0x40000000}, {1, 201, 1, {8, 8, 8, 0}, 0x40000000},
        {2, 202, 1, {8, 8, 8, 0}, 0x2},        {3, 203, 1, {8, 8, 8, 0}, 0},
        {4, 204, 1, {8, 8, 8, 0}, 0x2},        {5, 205, 1, {8, 8, 8, 0}, 0},
        {6, 206, 1, {8, 8, 8, 0}, 0x2},
        {7, 207, 0, {16, 0, 0, 0}, 0x4},       {8, 208, 0, {16, 16, 0, 0}, 0x10},
        {9, 209, 0, {16, 16, 16, 16}, 0x40},
        {10, 210, 1, {10, 10, 10, 0}, 0x80000000}, {11, 211, 1, {10, 10, 10, 0}, 0x80000000},
        {12, 212, 1, {10, 10, 10, 0}, 0x4},        {13, 213, 1, {10, 10, 10, 0}, 0},
        {14, 214, 1, {10, 10, 10, 0}, 0x4},        {15, 215, 1, {10, 10, 10, 0}, 0},
        {16, 216, 1, {10, 10, 10, 0}, 0x4},
    };
    // clang-format on
    for (uint32_t tail = 0; tail <= 33; ++tail) {
        // Tails 0 to 33 cover the range without a gap, so a row missing in the middle of the table
        // is noticed.
        const uint32_t format = 1000156000u + tail;
        SCOPED_TRACE(format);
        // Stands in for tails 17 to 33, which are past the end of the 17-entry list. It carries
        // the current tail so that the order check below holds for it too.
        const Row zero = {tail, 0, 0, {0, 0, 0, 0}, 0};
        // Both operands are const Row lvalues, so the reference binds to an existing object and no
        // copy is made.
        const Row& want = tail < std::size(rows) ? rows[tail] : zero;
        // The list is indexed by tail, so entry n must describe tail n. An entry inserted or
        // removed out of order stops the test here instead of giving misleading mismatches below.
        ASSERT_EQ(want.tail, tail);
        const Core::FormatTableInfo* row = Core::FindFormatRow(format);
        // The row must exist even when it is all zero: these formats are known to the table, they
        // just have no view format. ASSERT is needed because the checks below dereference the
        // pointer.
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->viewFormat, want.view);
        EXPECT_EQ(row->yuv, want.yuv);
        for (unsigned i = 0; i < 4; ++i) {
            EXPECT_EQ(row->componentBits[i], want.bits[i]) << "component " << i;
        }
        EXPECT_EQ(row->compatibilityClass, want.compatibility);
        // The OR is zero only if every one of these fields is zero, so one check covers six. On
        // failure it shows the combined value, not which field was set.
        EXPECT_EQ(row->vibFormat | row->compressed | row->trisection | row->astcSrgb | row->bgra | row->scaled, 0u);
    }
    // Unlike the empty rows above, these four numbers are absent altogether: the lookup returns
    // null, and the view format query still answers 0 instead of failing.
    for (uint32_t format = 1000330000u; format <= 1000330003u; ++format) {
        EXPECT_EQ(Core::FindFormatRow(format), nullptr) << format;
        EXPECT_EQ(FormatQuery::GetViewFormat(format), 0u) << format;
    }
}

// Features are reached in two steps, Vulkan format to view format to feature record. Formats that
// share a view format therefore share their features: R8G8B8A8_UNORM and A8B8G8R8_UNORM_PACK32
// both map to 37 and both get SCS.
TEST(FormatTablesTest, FeaturesComeFromTheViewFormat)
{
    struct Case {
        uint32_t format;
        // Tiling and buffer support are separate values. R8G8B8_UNORM has no linear support at
        // all, SC for optimal tiling, and 0x40 (vertex buffer) for buffers.
        uint32_t linear, optimal, buffer;
    };
    // The last digits tell close formats apart. R32_SFLOAT is SCS plus 0x4, the image-atomic bit.
    // 1000156003 and 1000156008 differ by 0x400000, the disjoint bit, which only the multi-plane
    // one has. D32_SFLOAT_S8_UINT has 0x200 (depth/stencil attachment) where SC has the two colour
    // bits 0x180.
    const Case cases[] = {
        {VK_FORMAT_R8G8B8A8_UNORM, SCS, SCS, 0x58},
        {VK_FORMAT_A8B8G8R8_UNORM_PACK32, SCS, SCS, 0x58},
        {VK_FORMAT_R8_UINT, 0x4000CD83, 0x4000CD83, 0x58},
        {VK_FORMAT_R8G8B8_UNORM, 0, SC, 0x40},
        {VK_FORMAT_R32_SFLOAT, 0x1DD87, 0x1DD87, 0x78},
        {VK_FORMAT_R32G32B32_SFLOAT, 0, SC, 0x20000048},
        {VK_FORMAT_D32_SFLOAT_S8_UINT, 0, 0x1DE01, 0},
        {VK_FORMAT_S8_UINT, 0xCE01, 0xCE01, 0},
        {VK_FORMAT_BC7_UNORM_BLOCK, 0, 0, 0},
        {VK_FORMAT_ASTC_8x8_SRGB_BLOCK, 0, S, 0},
        {VK_FORMAT_R64_SFLOAT, 0, 0, 0},
        {1000156003, 0xC7D001, 0xC7D001, 0},
        {1000156008, 0x87D001, 0x87D001, 0},
        {1000340000, 0, 0, 0},
        {1000340001, 0, 0, 0},
        {1000156030, 0, 0, 0},
        {185, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        // Formats without a view format, such as 1000156030 and the unknown 185, give 0 here, and
        // record 0 must then report no features. A nonzero view format is no promise of support
        // either: 1000340000 maps to 218, whose features are also 0.
        const ViewFormat v = FormatQuery::GetViewFormat(c.format);
        EXPECT_EQ(FormatQuery::GetLinearTilingFeatures(v), c.linear);
        EXPECT_EQ(FormatQuery::GetOptimalTilingFeatures(v), c.optimal);
        EXPECT_EQ(FormatQuery::GetBufferFeatures(v), c.buffer);
    }
    // View formats in the middle of the table that carry no features. The index must still be
    // accepted and answer 0.
    for (uint32_t v = 51; v <= 57; ++v) {
        EXPECT_EQ(FormatQuery::GetOptimalTilingFeatures(ViewFormat{v}), 0u) << "unused record " << v;
    }
}

// Checks how a multi-plane format splits into single-plane formats. Planes of 8-bit formats become
// R8 (9) or R8G8 (16), those of 16-bit formats R16 (70) or R16G16 (77), and the 10- and 12-bit
// ones use the channel formats 1000156007/8 and 1000156017/18.
TEST(FormatTablesTest, YcbcrCompatibleFormats)
{
    struct Case {
        uint32_t format;
        // 0 marks a plane the format does not have. A packed single-plane format names itself as
        // plane 0, even one whose format row is empty, such as 1000156020.
        uint32_t planes[3];
        // Right shifts for width and height, not divisors: {1, 1} is 4:2:0, {1, 0} is 4:2:2 and
        // {0, 0} is 4:4:4. Plane 1 of a 1920x1080 image in 1000156003 is 1920 >> 1 by 1080 >> 1,
        // or 960x540.
        uint32_t plane1Shift[2];
        // Stays {0, 0} for two-plane formats, which looks the same as a full-size plane; the plane
        // format of 0 is what tells that plane 2 does not exist.
        uint32_t plane2Shift[2];
    };
    // clang-format off
    const Case cases[] = {
        {1000156000, {1000156000, 0, 0}, {0, 0}, {0, 0}},
        {1000156001, {1000156001, 0, 0}, {0, 0}, {0, 0}},
        {1000156002, {9, 9, 9}, {1, 1}, {1, 1}},
        {1000156003, {9, 16, 0}, {1, 1}, {0, 0}},
        {1000156004, {9, 9, 9}, {1, 0}, {1, 0}},
        {1000156005, {9, 16, 0}, {1, 0}, {0, 0}},
        {1000156006, {9, 9, 9}, {0, 0}, {0, 0}},
        {1000156010, {1000156010, 0, 0}, {0, 0}, {0, 0}},
        {1000156011, {1000156011, 0, 0}, {0, 0}, {0, 0}},
        {1000156012, {1000156007, 1000156007, 1000156007}, {1, 1}, {1, 1}},
        {1000156013, {1000156007, 1000156008, 0}, {1, 1}, {0, 0}},
        {1000156014, {1000156007, 1000156007, 1000156007}, {1, 0}, {1, 0}},
        {1000156015, {1000156007, 1000156008, 0}, {1, 0}, {0, 0}},
        {1000156016, {1000156007, 1000156007, 1000156007}, {0, 0}, {0, 0}},
        {1000156020, {1000156020, 0, 0}, {0, 0}, {0, 0}},
        {1000156021, {1000156021, 0, 0}, {0, 0}, {0, 0}},
        {1000156022, {1000156017, 1000156017, 1000156017}, {1, 1}, {1, 1}},
        {1000156023, {1000156017, 1000156018, 0}, {1, 1}, {0, 0}},
        {1000156024, {1000156017, 1000156017, 1000156017}, {1, 0}, {1, 0}},
        {1000156025, {1000156017, 1000156018, 0}, {1, 0}, {0, 0}},
        {1000156026, {1000156017, 1000156017, 1000156017}, {0, 0}, {0, 0}},
        {1000156027, {1000156027, 0, 0}, {0, 0}, {0, 0}},
        {1000156028, {1000156028, 0, 0}, {0, 0}, {0, 0}},
        {1000156029, {70, 70, 70}, {1, 1}, {1, 1}},
        {1000156030, {70, 77, 0}, {1, 1}, {0, 0}},
        {1000156031, {70, 70, 70}, {1, 0}, {1, 0}},
        {1000156032, {70, 77, 0}, {1, 0}, {0, 0}},
        {1000156033, {70, 70, 70}, {0, 0}, {0, 0}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        const Core::CompatibleFormatForYuvInfo* info = Core::FindCompatibleFormatForYuv(c.format);
        // Stops before the record is dereferenced below if a format has lost its entry.
        ASSERT_NE(info, nullptr);
        for (unsigned char p = 0; p < 3; ++p) {
            // The cast makes the plane print as a number; streamed as an unsigned char it would
            // come out as a control character.
            EXPECT_EQ(FormatQuery::GetCompatibleFormatForYuv(c.format, p), c.planes[p]) << "plane " << int(p);
            // The third shift is for depth, which is not subsampled in any plane.
            EXPECT_EQ(info->subsampling[p][2], 0u);
        }
        // Plane 0 holds luma at full resolution, so both of its shifts must be zero whatever the
        // chroma layout is.
        EXPECT_EQ(info->subsampling[0][0] | info->subsampling[0][1], 0u);
        EXPECT_EQ(info->subsampling[1][0], c.plane1Shift[0]);
        EXPECT_EQ(info->subsampling[1][1], c.plane1Shift[1]);
        EXPECT_EQ(info->subsampling[2][0], c.plane2Shift[0]);
        EXPECT_EQ(info->subsampling[2][1], c.plane2Shift[1]);
    }
    // The channel formats and the two-plane 4:4:4 run have no record.
    for (uint32_t format : {1000156007u, 1000156008u, 1000156009u, 1000156017u, 1000156018u, 1000156019u,
                            1000330000u, 1000330001u, 1000330002u, 1000330003u}) {
        // These formats are what planes are mapped to, or have no format row at all, so there is
        // nothing to split. The pointer lookup returns null and the plane query turns that into 0.
        EXPECT_EQ(Core::FindCompatibleFormatForYuv(format), nullptr) << format;
        EXPECT_EQ(FormatQuery::GetCompatibleFormatForYuv(format, 0), 0u) << format;
    }
    // An ordinary colour format is not mapped to itself: the answer is 0, so a caller must know
    // that it has a Y'CbCr format before using the result.
    EXPECT_EQ(FormatQuery::GetCompatibleFormatForYuv(VK_FORMAT_R8_UNORM, 0), 0u);
}

// Two formats are compatible if their numbers are equal or their rows share a class bit. The
// second half checks the separate rule for viewing compressed blocks as uncompressed texels.
TEST(FormatTablesTest, ViewCompatibility)
{
    // Both are 32-bit formats of class 0x10; R16_UNORM in the next check is a 16-bit format and
    // fails.
    EXPECT_TRUE(FormatQuery::FormatsCompatible(VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R32_UINT));
    EXPECT_FALSE(FormatQuery::FormatsCompatible(VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R16_UNORM));
    // ASTC classes go by block size, so equal block bytes are not enough: 6x6 and 8x8 differ,
    // while the UNORM, sRGB and float (1000066004) forms of 6x6 all match through 0x100000.
    EXPECT_FALSE(FormatQuery::FormatsCompatible(VK_FORMAT_ASTC_6x6_UNORM_BLOCK, VK_FORMAT_ASTC_8x8_UNORM_BLOCK));
    EXPECT_TRUE(FormatQuery::FormatsCompatible(VK_FORMAT_ASTC_6x6_UNORM_BLOCK, VK_FORMAT_ASTC_6x6_SRGB_BLOCK));
    EXPECT_TRUE(FormatQuery::FormatsCompatible(VK_FORMAT_ASTC_6x6_SRGB_BLOCK, 1000066004));
    // BC formats have no class bit, as the 0 in the BC1 and BC6H rows above shows. A zero class
    // matches nothing but the identical format, so even the UNORM and sRGB forms of one block
    // layout are kept apart.
    EXPECT_FALSE(FormatQuery::FormatsCompatible(VK_FORMAT_BC1_RGB_UNORM_BLOCK, VK_FORMAT_BC1_RGB_SRGB_BLOCK));
    EXPECT_TRUE(FormatQuery::FormatsCompatible(VK_FORMAT_D16_UNORM, VK_FORMAT_D16_UNORM)) << "equal formats";
    EXPECT_TRUE(FormatQuery::FormatsCompatible(185, 185)) << "equal numbers, even without a row";
    // Two different formats without rows must not match each other merely because both lack a
    // class.
    EXPECT_FALSE(FormatQuery::FormatsCompatible(185, 186));

    // The match is by block size: an ETC2 RGBA8 block is 128 bits, the size of one R32G32B32A32
    // texel, and an EAC R11 block is 64 bits, the size of one R16G16B16A16 texel.
    EXPECT_TRUE(FormatQuery::CompressedCompatibleWithUncompressed(VK_FORMAT_ETC2_R8G8B8A8_UNORM_BLOCK,
                                                                  VK_FORMAT_R32G32B32A32_UINT));
    EXPECT_TRUE(FormatQuery::CompressedCompatibleWithUncompressed(VK_FORMAT_EAC_R11_UNORM_BLOCK,
                                                                  VK_FORMAT_R16G16B16A16_UINT));
    // The size would fit, since a BC7 block has 128 bits, but the BC format is still refused.
    EXPECT_FALSE(FormatQuery::CompressedCompatibleWithUncompressed(VK_FORMAT_BC7_UNORM_BLOCK,
                                                                   VK_FORMAT_R32G32B32A32_UINT));
    // An ETC2 RGB8 block has only 64 bits, so it does not pair with a 128-bit texel.
    EXPECT_FALSE(FormatQuery::CompressedCompatibleWithUncompressed(VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK,
                                                                   VK_FORMAT_R32G32B32A32_UINT));
    // The arguments are ordered, compressed format first. The pair that succeeds above fails when
    // swapped.
    EXPECT_FALSE(FormatQuery::CompressedCompatibleWithUncompressed(VK_FORMAT_R32G32B32A32_UINT,
                                                                   VK_FORMAT_ETC2_R8G8B8A8_UNORM_BLOCK));
}

// The size a pixel takes in the tile buffer, not in memory. It never drops below 32 in these
// cases: R8 and R5G6B5 report 32, as do a compressed and an unknown format. Wider formats keep
// their size, up to 128 for R32G32B32A32.
TEST(FormatQueryTest, BitsPerPixelOfTheTileBuffer)
{
    struct Case {
        uint32_t format;
        uint32_t bits;
    };
    const Case cases[] = {
        {VK_FORMAT_D16_UNORM, 32},           {VK_FORMAT_D32_SFLOAT_S8_UINT, 64},
        {VK_FORMAT_D24_UNORM_S8_UINT, 32},   {VK_FORMAT_R16G16B16A16_SFLOAT, 64},
        {VK_FORMAT_R32G32B32A32_UINT, 128},  {VK_FORMAT_R8_UNORM, 32},
        {VK_FORMAT_R5G6B5_UNORM_PACK16, 32}, {VK_FORMAT_R16_UNORM, 32},
        {VK_FORMAT_BC1_RGB_UNORM_BLOCK, 32}, {0x12345678, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(FormatQuery::GetBitsPerPixel(c.format), c.bits);
    }
}

// Covers the colour-write lookups in two parts: the per-format attributes over the whole enum,
// then the choice of the colour-write format from a view format and an image aspect.
TEST(FormatQueryTest, ColourWriteTableAndAspects)
{
    // The colour-write table as the hardware groups it.
    struct Group {
        // Colour-write formats that share both attributes below. They are enum values of the
        // hardware, unrelated to Vulkan or view format numbers.
        std::vector<uint32_t> formats;
        uint32_t internalBuffer;
        uint32_t fsOutput;
    };
    const Group groups[] = {
        {{0, 1, 2, 3, 4}, 0, 6},         {{5, 6, 7, 8, 9}, 1, 6},      {{10, 37}, 2, 6},
        {{11, 13, 15, 18, 21, 23}, 7, 5}, {{12, 14, 16, 19, 22}, 7, 4}, {{17, 20, 27}, 7, 1},
        {{24, 47}, 7, 3},                {{25}, 7, 2},                 {{26}, 7, 0},
        {{38, 39, 40, 41, 42, 43}, 7, 6}, {{28}, 8, 5},                {{29}, 8, 4},
        {{30}, 8, 1},                    {{31}, 8, 3},                 {{32}, 8, 2},
        {{33}, 8, 0},                    {{44}, 8, 6},                 {{34}, 9, 3},
        {{35}, 9, 2},                    {{36}, 9, 0},                 {{45}, 1, 2},
        {{46}, 5, 7},
    };
    // Counts the formats visited so that the coverage of the enum can be checked after the loops.
    uint32_t rows = 0;
    for (const Group& g : groups) {
        for (uint32_t c : g.formats) {
            SCOPED_TRACE(c);
            EXPECT_EQ(FormatQuery::GetInternalBufferFormat(Gpu::ColorWriteFormat{c}), g.internalBuffer);
            EXPECT_EQ(FormatQuery::GetFsOutputFormat(Gpu::ColorWriteFormat{c}), g.fsOutput);
            // Only these read alpha from the tile buffer instead of a constant one.
            const bool tileAlpha = c == 28 || c == 29 || c == 30 || c == 34 || c == 35 || c == 36;
            // The alpha source does not follow from the group attributes: 28 to 33 all use
            // internal buffer format 8, yet only 28, 29 and 30 read alpha from the tile.
            EXPECT_EQ(FormatQuery::ReadsAlphaFromTile(Gpu::ColorWriteFormat{c}), tileAlpha);
            ++rows;
        }
    }
    // The groups name 48 formats, 0 to 47, once each. A new enum value fails here until it is
    // given a group.
    EXPECT_EQ(rows, Gpu::COLOR_WRITE_FORMAT_COUNT);

    // One lookup of a colour-write format, with the image aspect as its raw Vulkan bit: 0x1 is
    // colour, 0x2 depth, and 0x10, 0x20 and 0x40 are planes 0, 1 and 2.
    struct Case {
        uint32_t view;
        unsigned aspect;
        uint32_t write;
        // Whether the call must report a wrong aspect on stderr. A bad aspect still yields a
        // usable value: view 203 has no plane 2, so 0x40 logs and returns 3, the same as its
        // colour aspect.
        bool logs;
    };
    // Planes of a two-plane view get their own write formats: 38 and 39 for view 203, 40 and 41
    // for view 213. View 37 has no planes and returns 3 for the plane 2 aspect without a message.
    const Case cases[] = {
        {203, 0x1, 3, false},  {203, 0x10, 38, false}, {203, 0x20, 39, false}, {213, 0x10, 40, false},
        {213, 0x20, 41, false}, {203, 0x40, 3, true},  {213, 0x2, 6, true},    {37, 0x40, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.view << " aspect " << c.aspect);
        // Must start before the call under test and be ended by GetCapturedStderr in the same
        // iteration, since only one stderr capture can be active at a time.
        testing::internal::CaptureStderr();
        EXPECT_EQ(FormatQuery::GetColorWriteFormat(ViewFormat{c.view}, c.aspect), c.write);
        const std::string out = testing::internal::GetCapturedStderr();
        // The aspect is logged in decimal, so 0x40 is looked for as "aspectFlag(64) is wrong".
        const std::string line = "aspectFlag(" + std::to_string(c.aspect) + ") is wrong";
        // Fails in both directions, for a missing message and for an unexpected one. The search is
        // for a substring, so text around the message, such as a log prefix, does not matter.
        EXPECT_EQ(out.find(line) != std::string::npos, c.logs) << out;
    }
}

// Checks the sizes of sparse blocks and of the smaller blocks a surface is laid out in, for plain,
// multisampled and compressed formats.
TEST(FormatQueryTest, BlockAndSparseShapes)
{
    // The sparse block is 64 KiB with the samples counted in: 64 x 64 texels x 4 bytes x 4 samples
    // = 65536.
    const Gpu::Dimensions rgba4 = FormatQuery::GetSparseImageBlockSize(VK_FORMAT_R8G8B8A8_UNORM, 4);
    EXPECT_EQ(rgba4.width, 64u);
    EXPECT_EQ(rgba4.height, 64u);
    EXPECT_EQ(rgba4.depth, 1u);
    // Here the 64 KiB hold 4096 blocks of 16 bytes, that is 64 x 64 blocks. With 8x8 texels per
    // block that makes 512 x 512 texels.
    const Gpu::Dimensions astc = FormatQuery::GetSparseImageBlockSize(VK_FORMAT_ASTC_8x8_UNORM_BLOCK, 1);
    EXPECT_EQ(astc.width, 512u);
    EXPECT_EQ(astc.height, 512u);
    EXPECT_EQ(astc.depth, 1u);
    // When the texel count is an odd power of two the block cannot be square: 65536 bytes / (1
    // byte x 2 samples) = 32768 texels, and the height gets the larger half.
    const Gpu::Dimensions r8 = FormatQuery::GetSparseImageBlockSize(VK_FORMAT_R8_UNORM, 2);
    EXPECT_EQ(r8.width, 128u);
    EXPECT_EQ(r8.height, 256u);

    // 50 is below 64 in one direction only, which is enough to get a smaller block than the 64x64
    // extent does.
    const Gpu::Dimensions small{100, 50, 1};
    const Gpu::Dimensions square{64, 64, 1};
    // The result packs two base-2 logarithms, one per byte: 0x0606 is a 64 by 64 block, and 0x0405
    // has sides of 16 and 32.
    EXPECT_EQ(FormatQuery::GetBlockDimensionsLog2(VK_FORMAT_R8_UNORM, 0, 2, &small), 0x0405);
    EXPECT_EQ(FormatQuery::GetBlockDimensionsLog2(VK_FORMAT_R8_UNORM, 0, 2, &square), 0x0606);
    // The extent may be null; with 1 or 3 as the third argument a block shape is still returned,
    // here 0x0404, or 16 by 16.
    EXPECT_EQ(FormatQuery::GetBlockDimensionsLog2(VK_FORMAT_R8G8B8A8_UNORM, 0, 1, nullptr), 0x0404);
    EXPECT_EQ(FormatQuery::GetBlockDimensionsLog2(VK_FORMAT_R8G8B8A8_UNORM, 0, 3, nullptr), 0x0205);
    // A third argument that is not recognised gives 0x0000, which reads as a block of 1 by 1.
    EXPECT_EQ(FormatQuery::GetBlockDimensionsLog2(VK_FORMAT_R8G8B8A8_UNORM, 0, 9, nullptr), 0x0000);
    // A compressed format counts clumps, not texels.
    const Gpu::Dimensions astcExtent{8 * 63, 8 * 64, 1};
    // The extent is 504 by 512 texels, but it is compared as 63 by 64 clumps of 8x8. One clump
    // short of 64 is enough to fall back to the 16 by 16 block.
    EXPECT_EQ(FormatQuery::GetBlockDimensionsLog2(VK_FORMAT_ASTC_8x8_UNORM_BLOCK, 0, 2, &astcExtent), 0x0404);
    // The same shape scaled to texels: 16 clumps per side x 8 texels per clump = 128.
    const Gpu::Dimensions texels = FormatQuery::GetBlockDimensionsInTexels(VK_FORMAT_ASTC_8x8_UNORM_BLOCK, 0, 1,
                                                                           nullptr);
    EXPECT_EQ(texels.width, 128u);
    EXPECT_EQ(texels.height, 128u);
    // 16 x 16 = 256 (1 << 8) texels at 32 bits each. With the fourth argument true, the three
    // 8-bit components are counted as four.
    EXPECT_EQ(FormatQuery::GetbitsPerBlock(VK_FORMAT_R8G8B8_UNORM, 0, 1, true, nullptr), 32u << 8);
    // The same padding for 16-bit components: 48 bits of data are counted as 64.
    EXPECT_EQ(FormatQuery::GetBitsPerClump(VK_FORMAT_R16G16B16_UNORM, 0, true), 64u);
    // Only 32 bits are counted here, unlike the 64 that GetBitsPerPixel reports for the same
    // format.
    EXPECT_EQ(FormatQuery::GetBitsPerClump(VK_FORMAT_D32_SFLOAT_S8_UINT, 0, false), 32u);
    // A zero divisor is answered with 0 instead of being divided by. Otherwise the quotient is
    // rounded up: 7 / 2 gives 4.
    EXPECT_EQ(Core::DivideRoundingUp(7, 0), 0u);
    EXPECT_EQ(Core::DivideRoundingUp(7, 2), 4u);
}

// Pins the answers of queries that work from fixed lists, where the result does not always follow
// from the format's name. Callers may depend on these answers, so a change here is a change of
// behaviour.
TEST(FormatQueryTest, FixedListsKeepTheirOddAnswers)
{
    // A colour format answers true and only the stencil-only format is shown to answer false, so
    // this query cannot tell a depth format from a colour one. The stencil query below does answer
    // false for colour.
    EXPECT_TRUE(FormatQuery::HasDepthComponent(VK_FORMAT_R8G8B8A8_UNORM));
    EXPECT_FALSE(FormatQuery::HasDepthComponent(VK_FORMAT_S8_UINT));
    // Every combined depth/stencil format has its stencil, S8 alone too.
    for (VkFormat format : {VK_FORMAT_S8_UINT, VK_FORMAT_D16_UNORM_S8_UINT, VK_FORMAT_D24_UNORM_S8_UINT,
                            VK_FORMAT_D32_SFLOAT_S8_UINT}) {
        EXPECT_TRUE(FormatQuery::HasStencilComponent(format)) << format;
    }
    for (VkFormat format : {VK_FORMAT_D16_UNORM, VK_FORMAT_X8_D24_UNORM_PACK32, VK_FORMAT_D32_SFLOAT,
                            VK_FORMAT_R8G8B8A8_UNORM}) {
        EXPECT_FALSE(FormatQuery::HasStencilComponent(format)) << format;
    }
    // The presence of stencil changes the write format: D16 alone is 0, D16 with S8 is 5, and S8
    // alone is 3.
    EXPECT_EQ(FormatQuery::GetDepthWriteFormat(VK_FORMAT_D16_UNORM_S8_UINT), 5u);
    EXPECT_EQ(FormatQuery::GetDepthWriteFormat(VK_FORMAT_D16_UNORM), 0u);
    EXPECT_EQ(FormatQuery::GetDepthWriteFormat(VK_FORMAT_S8_UINT), 3u);
    EXPECT_EQ(FormatQuery::GetDepthInternalFormat(VK_FORMAT_D16_UNORM), GPU_FBD_DEPTH_INTERNAL_UNORM16);
    EXPECT_EQ(FormatQuery::GetDepthInternalFormat(VK_FORMAT_D24_UNORM_S8_UINT), GPU_FBD_DEPTH_INTERNAL_UNORM24);
    // Takes the internal depth format that GetDepthInternalFormat returns, not a Vulkan format.
    EXPECT_TRUE(FormatQuery::IsDepthF32Format(GPU_FBD_DEPTH_INTERNAL_FLOAT32_S8));
    EXPECT_EQ(FormatQuery::GetDepthStencilFactor(VK_FORMAT_D32_SFLOAT_S8_UINT), 2u);
    // Formats in neither plane list count as one plane, so this single-channel format reports 1.
    EXPECT_EQ(FormatQuery::GetNumberOfPlanes(1000156007), 1u);
    EXPECT_EQ(FormatQuery::GetNumberOfPlanes(1000156033), 3u);
    EXPECT_EQ(FormatQuery::GetNumberOfPlanes(1000330002), 2u);
    // The two queries use separate lists. 1000156020 is a 12-bit format, which IsYuv leaves out
    // although its 4:2:2 layout is known, so neither answer implies the other.
    EXPECT_FALSE(FormatQuery::IsYuv(1000156020));
    EXPECT_TRUE(FormatQuery::Is422Yuv(1000156020));
    // The four-channel 10-bit format 1000156009 is listed as needing a conversion, while the
    // single-channel 12-bit 1000156017 is not.
    EXPECT_TRUE(FormatQuery::IsRequiringSamplerYCbCrConversion(1000156009));
    EXPECT_FALSE(FormatQuery::IsRequiringSamplerYCbCrConversion(1000156017));
    // 64 is VK_FORMAT_A2B10G10R10_UNORM_PACK32, used for the 10-bit two-plane 4:2:0 format.
    EXPECT_EQ(FormatQuery::GetYuvFakeFormat(1000156013), 64u);
    // 1000066013 is the last of the 14 float ASTC formats, so the next number checks the upper end
    // of the range.
    EXPECT_TRUE(FormatQuery::IsAstc(1000066013));
    EXPECT_FALSE(FormatQuery::IsAstc(1000066014));
    EXPECT_TRUE(FormatQuery::IsSrgbaForGles(ViewFormat{152}));

    // The widest component wins: R5G6B5 has {5, 6, 5, 0}, which gives 6, and D24S8 gives its 24
    // depth bits over the 8 of stencil.
    EXPECT_EQ(FormatQuery::GetComponentMaxBits(VK_FORMAT_R5G6B5_UNORM_PACK16), 6u);
    EXPECT_EQ(FormatQuery::GetComponentMaxBits(VK_FORMAT_D24_UNORM_S8_UINT), 24u);
    // One bit per component that has a width: three components give 0b111, and an unknown format
    // gives an empty mask.
    EXPECT_EQ(FormatQuery::GetChannelMask(VK_FORMAT_R5G6B5_UNORM_PACK16), 0x7);
    EXPECT_EQ(FormatQuery::GetChannelMask(0x12345678), 0);
    // Takes a view format instead of a Vulkan format. View 4 is R5G6B5, so component 1 has 6 bits;
    // view 0 stands for no format and has none.
    EXPECT_EQ(FormatQuery::GetComponentBitsForGles(ViewFormat{37}, 3), 8u);
    EXPECT_EQ(FormatQuery::GetComponentBitsForGles(ViewFormat{4}, 1), 6u);
    EXPECT_EQ(FormatQuery::GetComponentBitsForGles(ViewFormat{0}, 0), 0u);
    EXPECT_EQ(FormatQuery::GetColorWriteMask(ViewFormat{9}), 0x31u);
    // These queries also take view formats: 143 is the view format of BC6H_UFLOAT, and 43 below is
    // that of A8B8G8R8_SRGB.
    EXPECT_TRUE(FormatQuery::IsFloatingPoint(ViewFormat{143}));
    EXPECT_TRUE(FormatQuery::IsInt(ViewFormat{127}));
    EXPECT_TRUE(FormatQuery::IsSrgb(ViewFormat{43}));
}

// Every Y'CbCr list against its exact membership, over every Y'CbCr format
// and the neighbours on either side of each range.
TEST(FormatQueryTest, YcbcrListsExactly)
{
    // Three-digit tails of the 1000156xxx formats in each list; the four
    // 1000330000 two-plane 4:4:4 formats are checked below.
    const std::vector<uint32_t> yuv = {0, 1, 2, 3, 4, 5, 6, 10, 11, 12, 13, 14, 15, 16};
    // Single-plane formats with subsampled chroma. The 12- and 16-bit ones (20, 21, 27, 28) belong
    // here although IsYuv does not list them.
    const std::vector<uint32_t> packed = {0, 1, 10, 11, 20, 21, 27, 28};
    const std::vector<uint32_t> s422 = {0, 1, 4, 5, 10, 11, 14, 15, 20, 21, 24, 25, 27, 28, 31, 32};
    const std::vector<uint32_t> s420 = {2, 3, 12, 13, 22, 23, 29, 30};
    const std::vector<uint32_t> s444 = {6, 16, 26, 33};
    // Narrower than the two-plane 4:2:0 formats as a whole: only the 8- and 10-bit ones, without
    // tails 23 and 30.
    const std::vector<uint32_t> semiPlanar420 = {3, 13};
    const std::vector<uint32_t> threePlanes = {2, 4, 6, 12, 14, 16, 22, 24, 26, 29, 31, 33};
    // The 4:2:0 and 4:2:2 layouts with interleaved chroma. Formats in neither this list nor
    // threePlanes must report one plane.
    const std::vector<uint32_t> twoPlanes = {3, 5, 13, 15, 23, 25, 30, 32};
    auto has = [](const std::vector<uint32_t>& list, uint32_t tail) {
        return std::find(list.begin(), list.end(), tail) != list.end();
    };
    // Runs one past the last Y'CbCr tail, 33, so that a range check reaching too far is caught.
    for (uint32_t tail = 0; tail <= 34; ++tail) {
        const uint32_t format = 1000156000u + tail;
        SCOPED_TRACE(format);
        EXPECT_EQ(FormatQuery::IsYuv(format), has(yuv, tail));
        EXPECT_EQ(FormatQuery::IsPackedYuv(format), has(packed, tail));
        EXPECT_EQ(FormatQuery::Is422Yuv(format), has(s422, tail));
        EXPECT_EQ(FormatQuery::Is420Yuv(format), has(s420, tail));
        EXPECT_EQ(FormatQuery::Is444Yuv(format), has(s444, tail));
        EXPECT_EQ(FormatQuery::Is420spYuv(format), has(semiPlanar420, tail));
        // Leaves out 7, 8, 17 and 18, the one- and two-channel formats, and 34 past the end. The
        // four-channel formats 9 and 19 are included.
        const bool conversion = tail <= 6 || (tail >= 9 && tail <= 16) || (tail >= 19 && tail <= 33);
        EXPECT_EQ(FormatQuery::IsRequiringSamplerYCbCrConversion(format), conversion);
        EXPECT_EQ(FormatQuery::GetNumberOfPlanes(format), has(threePlanes, tail) ? 3u : has(twoPlanes, tail) ? 2u : 1u);
        // Only the 8- and 10-bit two-plane 4:2:0 formats have a fake format; 0 means that there is
        // none. These are the same two tails as in semiPlanar420.
        EXPECT_EQ(FormatQuery::GetYuvFakeFormat(format),
                  tail == 3 ? uint32_t{VK_FORMAT_R8G8B8A8_UNORM}
                            : tail == 13 ? uint32_t{VK_FORMAT_A2B10G10R10_UNORM_PACK32} : 0u);
    }
    for (uint32_t format = 1000330000u; format <= 1000330004u; ++format) {
        SCOPED_TRACE(format);
        // The last value of the loop is one past the range and must be treated as an unknown
        // format.
        const bool listed = format != 1000330004u;
        EXPECT_FALSE(FormatQuery::IsYuv(format));
        EXPECT_FALSE(FormatQuery::IsPackedYuv(format));
        EXPECT_FALSE(FormatQuery::Is422Yuv(format));
        EXPECT_FALSE(FormatQuery::Is420Yuv(format));
        // These formats are known as 4:4:4 with two planes and need a conversion, yet IsYuv above
        // answers false for them.
        EXPECT_EQ(FormatQuery::Is444Yuv(format), listed);
        EXPECT_EQ(FormatQuery::IsRequiringSamplerYCbCrConversion(format), listed);
        EXPECT_EQ(FormatQuery::GetNumberOfPlanes(format), listed ? 2u : 1u);
    }
    // Core formats and the values just below each range are in no list.
    for (uint32_t format : {0u, 37u, 130u, 184u, 1000155999u, 1000329999u}) {
        SCOPED_TRACE(format);
        // None of the queries may answer true, so they are joined into one check; the trace names
        // the format, not the query that answered.
        EXPECT_FALSE(FormatQuery::IsYuv(format) || FormatQuery::IsPackedYuv(format) || FormatQuery::Is422Yuv(format) ||
                     FormatQuery::Is420Yuv(format) || FormatQuery::Is444Yuv(format) ||
                     FormatQuery::Is420spYuv(format) || FormatQuery::IsRequiringSamplerYCbCrConversion(format));
        // One plane is the default, even for VK_FORMAT_UNDEFINED and unknown numbers.
        EXPECT_EQ(FormatQuery::GetNumberOfPlanes(format), 1u);
    }
}

// Checks whether an image with a given tiling, creation flags and usage can be supported. The
// format's own features are tried, and with the extended-usage flag also those of compatible
// formats or, for a disjoint image, of the plane formats.
TEST(FormatQueryTest, ImageFormatCompatibility)
{
    using Info = Core::FormatCompatiableInfo;
    // The values of VkImageTiling, named here to keep the cases readable.
    constexpr uint32_t LINEAR = 1, OPTIMAL = 0;
    struct Case {
        const char* name;
        // Format, tiling, creation flags and usage, in that order, with the last two as raw Vulkan
        // bits. Flags: 0x1 sparse binding, 0x8 mutable format, 0x80 block-texel view, 0x100
        // extended usage, 0x200 disjoint. Usage: 0x4 sampled, 0x8 storage, 0x10 colour, 0x20
        // depth/stencil, 0x40 transient, 0x80 input attachment.
        Info info;
        bool compatible;
    };
    // Order of the rules matters. The first case carries two flags that get other formats refused
    // below, yet passes, so its exception must come before the flag checks. sRGB storage shows
    // extended usage: RGBA8 sRGB cannot be a storage image itself, but RGBA8 UNORM of the same
    // class can. Usage 0 is refused through compatible formats but accepted through disjoint
    // planes.
    const Case cases[] = {
        {"two-plane 4:2:0 colour target, whatever the flags", {1000156003, OPTIMAL, 0x80 | 0x1, 0x10}, true},
        {"block-texel view of an uncompressed format", {VK_FORMAT_R8G8B8A8_UNORM, OPTIMAL, 0x80 | 0x8, 0x4}, false},
        {"block-texel view without mutable format", {VK_FORMAT_BC7_UNORM_BLOCK, OPTIMAL, 0x80, 0x4}, false},
        {"sparse Y'CbCr", {1000156002, OPTIMAL, 0x1, 0x4}, false},
        {"storage on RGBA8", {VK_FORMAT_R8G8B8A8_UNORM, OPTIMAL, 0, 0x8 | 0x4 | 0x10}, true},
        {"storage on sRGB", {VK_FORMAT_R8G8B8A8_SRGB, OPTIMAL, 0, 0x8}, false},
        {"storage on sRGB through a compatible view",
         {VK_FORMAT_R8G8B8A8_SRGB, OPTIMAL, 0x100 | 0x8, 0x8 | 0x10}, true},
        {"linear RGB8 cannot be sampled", {VK_FORMAT_R8G8B8_UNORM, LINEAR, 0, 0x4}, false},
        {"optimal RGB8 colour target", {VK_FORMAT_R8G8B8_UNORM, OPTIMAL, 0, 0x10}, true},
        {"depth attachment", {VK_FORMAT_D24_UNORM_S8_UINT, OPTIMAL, 0, 0x20 | 0x40 | 0x80}, true},
        {"input attachment needs an attachment feature", {VK_FORMAT_ASTC_4x4_UNORM_BLOCK, OPTIMAL, 0, 0x80}, false},
        {"usage 0 through compatible formats", {VK_FORMAT_R8G8B8A8_UNORM, OPTIMAL, 0x100 | 0x8, 0}, false},
        {"usage 0 through disjoint planes", {1000156002, OPTIMAL, 0x100 | 0x8 | 0x200, 0}, true},
        {"disjoint planes must all serve", {1000156003, LINEAR, 0x100 | 0x8 | 0x200, 0x8}, true},
        {"usage above 0x100 is never covered", {VK_FORMAT_R8G8B8A8_UNORM, OPTIMAL, 0x100 | 0x8, 0x200}, false},
        {"unknown format", {0x12345678, OPTIMAL, 0, 0x4}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A null list with count 0 means no restriction, so any format of the same class may
        // supply the missing usage.
        EXPECT_EQ(FormatQuery::IsImageFormatCompatible(c.info, nullptr, 0), c.compatible);
    }
    // A view-format list limits the candidates.
    const Core::Format only16 = VK_FORMAT_R16_UNORM;
    // The sRGB storage request that succeeds above when no list is given, so any difference below
    // comes from the list.
    const Info srgbStorage{VK_FORMAT_R8G8B8A8_SRGB, OPTIMAL, 0x100 | 0x8, 0x8};
    // R16_UNORM is in class 0x4 and RGBA8 in 0x10, so the only listed candidate cannot be a view
    // of this image.
    EXPECT_FALSE(FormatQuery::IsImageFormatCompatible(srgbStorage, &only16, 1));
    const Core::Format unorm = VK_FORMAT_R8G8B8A8_UNORM;
    // The one listed format is in the same class and supports storage, which is enough.
    EXPECT_TRUE(FormatQuery::IsImageFormatCompatible(srgbStorage, &unorm, 1));
}

// Checks how a format and a swizzle turn into a description of memory elements and the bit field
// each output channel is read from.
TEST(FormatQueryTest, PixelDescriptions)
{
    // Swizzle values 0 to 3 select a component of the format; the cases below use 4 for constant
    // zero, 5 for constant one and 6 for undefined.
    const uint32_t identity[4] = {0, 1, 2, 3};
    const Core::SurfaceFormatPixelInfo rgba = FormatQuery::GetPixelInfo(VK_FORMAT_R8G8B8A8_UNORM, identity);
    // Four separate elements of 1 << 3 = 8 bits, so each channel has its own element and a shift
    // of 0.
    EXPECT_EQ(rgba.elementCount, 4);
    EXPECT_EQ(rgba.elementLog2Bits, 3);
    for (unsigned k = 0; k < 4; ++k) {
        EXPECT_EQ(rgba.channels[k].element, k);
        EXPECT_EQ(rgba.channels[k].shift, 0);
        EXPECT_EQ(rgba.channels[k].bits, 8);
        EXPECT_EQ(rgba.channels[k].type, Core::TransferPixelChannelType::Unorm);
    }

    const uint32_t rgb1[4] = {0, 1, 2, 5};
    const Core::SurfaceFormatPixelInfo r5g6b5 = FormatQuery::GetPixelInfo(VK_FORMAT_R5G6B5_UNORM_PACK16, rgb1);
    // A packed format is a single element, here 1 << 4 = 16 bits, and its channels are told apart
    // by shift: 0, then 5, then 5 + 6 = 11.
    EXPECT_EQ(r5g6b5.elementCount, 1);
    EXPECT_EQ(r5g6b5.elementLog2Bits, 4);
    EXPECT_EQ(r5g6b5.channels[1].shift, 5);
    EXPECT_EQ(r5g6b5.channels[1].bits, 6);
    EXPECT_EQ(r5g6b5.channels[2].shift, 11);
    // Swizzle value 5 makes the channel a constant, with no bits read from memory.
    EXPECT_EQ(r5g6b5.channels[3].type, Core::TransferPixelChannelType::One);

    const uint32_t ds[4] = {0, 1, 4, 6};
    const Core::SurfaceFormatPixelInfo d24s8 = FormatQuery::GetPixelInfo(VK_FORMAT_D24_UNORM_S8_UINT, ds);
    // Depth and stencil share one 32-bit element: depth in the low 24 bits as Unorm, stencil in
    // the 8 bits above as Uint. The types differ within one element, so they have to be kept per
    // channel.
    EXPECT_EQ(d24s8.elementCount, 1);
    EXPECT_EQ(d24s8.elementLog2Bits, 5);
    EXPECT_EQ(d24s8.channels[0].bits, 24);
    EXPECT_EQ(d24s8.channels[0].type, Core::TransferPixelChannelType::Unorm);
    EXPECT_EQ(d24s8.channels[1].shift, 24);
    EXPECT_EQ(d24s8.channels[1].type, Core::TransferPixelChannelType::Uint);
    EXPECT_EQ(d24s8.channels[2].type, Core::TransferPixelChannelType::Zero);
    EXPECT_EQ(d24s8.channels[3].type, Core::TransferPixelChannelType::Undefined);

    const Core::SurfaceFormatPixelInfo bc = FormatQuery::GetPixelInfo(VK_FORMAT_BC3_UNORM_BLOCK, identity);
    // A compressed format has no per-pixel elements. A count of 0 is how the caller learns that it
    // cannot be accessed pixel by pixel.
    EXPECT_EQ(bc.elementCount, 0);
    EXPECT_EQ(bc.channels[0].element, 0);
    const Core::SurfaceFormatPixelInfo none = FormatQuery::GetPixelInfo(185, identity);
    EXPECT_EQ(none.elementCount, 0);
    // An unknown format still shows Uint as its channel type, so the element count must be tested
    // before the channels are used.
    EXPECT_EQ(none.channels[0].type, Core::TransferPixelChannelType::Uint);
}

// The hardware stores three-channel formats in a four-channel variant and
// the LDR ASTC formats in their float variant; every other format is its
// own faked format, and the view format follows the faked one.
TEST(FormatQueryTest, FakedFormats)
{
    using Core::ResourcesConstraint;
    // Among the 8-bit three-channel formats listed, R8G8B8 UNORM and sRGB and B8G8R8 sRGB stay as
    // they are, while the SNORM, UINT and SINT ones gain a fourth channel. ASTC sRGB formats also
    // stay, since only the UNORM ones move to the float variant.
    const struct {
        VkFormat format;
        uint32_t faked;
    } cases[] = {
        {VK_FORMAT_R8G8B8_UNORM, VK_FORMAT_R8G8B8_UNORM},
        {VK_FORMAT_R8G8B8_SRGB, VK_FORMAT_R8G8B8_SRGB},
        {VK_FORMAT_B8G8R8_SRGB, VK_FORMAT_B8G8R8_SRGB},
        {VK_FORMAT_R8G8B8_SNORM, VK_FORMAT_R8G8B8A8_SNORM},
        {VK_FORMAT_R8G8B8_UINT, VK_FORMAT_R8G8B8A8_UINT},
        {VK_FORMAT_R8G8B8_SINT, VK_FORMAT_R8G8B8A8_SINT},
        {VK_FORMAT_B8G8R8_SNORM, VK_FORMAT_B8G8R8A8_SNORM},
        {VK_FORMAT_B8G8R8_SINT, VK_FORMAT_B8G8R8A8_SINT},
        {VK_FORMAT_R16G16B16_UNORM, VK_FORMAT_R16G16B16A16_UNORM},
        {VK_FORMAT_R16G16B16_SFLOAT, VK_FORMAT_R16G16B16A16_SFLOAT},
        {VK_FORMAT_R32G32B32_UINT, VK_FORMAT_R32G32B32A32_UINT},
        {VK_FORMAT_R32G32B32_SFLOAT, VK_FORMAT_R32G32B32A32_SFLOAT},
        {VK_FORMAT_R64G64B64_UINT, VK_FORMAT_R64G64B64A64_UINT},
        {VK_FORMAT_R64G64B64_SFLOAT, VK_FORMAT_R64G64B64A64_SFLOAT},
        {VK_FORMAT_ASTC_4x4_UNORM_BLOCK, VK_FORMAT_ASTC_4x4_SFLOAT_BLOCK},
        {VK_FORMAT_ASTC_8x8_UNORM_BLOCK, VK_FORMAT_ASTC_8x8_SFLOAT_BLOCK},
        {VK_FORMAT_ASTC_12x12_UNORM_BLOCK, VK_FORMAT_ASTC_12x12_SFLOAT_BLOCK},
        // Not in the map.
        {VK_FORMAT_ASTC_4x4_SRGB_BLOCK, VK_FORMAT_ASTC_4x4_SRGB_BLOCK},
        {VK_FORMAT_ASTC_12x12_SRGB_BLOCK, VK_FORMAT_ASTC_12x12_SRGB_BLOCK},
        {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM},
        {VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R16G16B16A16_SFLOAT},
        {VK_FORMAT_D32_SFLOAT_S8_UINT, VK_FORMAT_D32_SFLOAT_S8_UINT},
        {VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED},
        {VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, VK_FORMAT_G8_B8R8_2PLANE_420_UNORM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(ResourcesConstraint::ConvertFormatToFakedFormat(c.format), c.faked);
        // Not the same as GetViewFormat on the original format: R32G32B32_SFLOAT has view format
        // 106 of its own, but here the view format of R32G32B32A32_SFLOAT must come back.
        EXPECT_EQ(ResourcesConstraint::ConvertFormatToViewFormat(c.format), FormatQuery::GetViewFormat(c.faked));
    }
}

// The compressed formats' component widths, as the format table lists
// them: their view formats' components, and the one-bit alpha every BC1
// format reports, its RGB forms included.
TEST(FormatQueryTest, CompressedComponentWidths)
{
    // A run of Vulkan format numbers from first to last inclusive. A step of 2 walks the ASTC
    // formats, where UNORM (odd, 157 to 183) and sRGB (even, 158 to 184) alternate and differ in
    // width.
    struct Widths {
        uint32_t first, last, step;
        uint32_t bits[4];
    };
    // clang-format off
    const Widths listed[] = {
        {131, 134, 1, {5, 6, 5, 1}},     {135, 136, 1, {5, 6, 5, 4}},   {137, 138, 1, {5, 6, 5, 8}},
        {139, 140, 1, {8, 0, 0, 0}},     {141, 142, 1, {8, 8, 0, 0}},   {143, 144, 1, {16, 16, 16, 0}},
        {145, 146, 1, {8, 8, 8, 8}},     {147, 148, 1, {8, 8, 8, 0}},   {149, 150, 1, {8, 8, 8, 1}},
        {151, 152, 1, {8, 8, 8, 8}},     {153, 154, 1, {11, 0, 0, 0}},  {155, 156, 1, {11, 11, 0, 0}},
        {157, 183, 2, {16, 16, 16, 16}}, {158, 184, 2, {8, 8, 8, 8}},
    };
    // clang-format on
    uint32_t covered = 0;
    // The BC1 to BC3 runs differ only in alpha: 1 bit for 131 to 134, 4 bits for 135 and 136, 8
    // bits for 137 and 138.
    for (const Widths& w : listed) {
        for (uint32_t f = w.first; f <= w.last; f += w.step) {
            SCOPED_TRACE(f);
            ++covered;
            for (unsigned i = 0; i < 4; ++i) {
                EXPECT_EQ(FormatQuery::GetComponentBits(f, i), w.bits[i]) << "component " << i;
            }
        }
    }
    // 131 to 184 are the 54 core compressed formats. The runs add up to 26 BC, ETC2 and EAC
    // formats plus 2 x 14 ASTC ones, so a dropped run or a mistyped bound changes the count.
    EXPECT_EQ(covered, 184u - 131u + 1u);
}

}  // namespace
