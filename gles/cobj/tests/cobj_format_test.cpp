// The format table's telling rows, channel descriptions, plane counts and
// tile shifts, against the values the format word's definition fixes.
#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "gles/cobj/cobj_format.h"

namespace {

// Builds a word with the row's own default swizzle, which columns 21 to 24 hold; for id 44 that is
// 2, 1, 0, 3. Tests that need another swizzle call cobj_format_make themselves.
cobj_format DefaultWord(uint32_t id, uint32_t layout = 0)
{
    const uint32_t* row = cobj_format_table[id].column;
    const uint32_t selectors[4] = {row[21], row[22], row[23], row[24]};
    return cobj_format_make(id, selectors, 16, layout);
}

// Expected values in table column order: component count at 0, plane bits at 1..4, block sizes at
// 5..16, class, uniform and sRGB at 17..19, target code at 20, swizzle at 21..24, range at 25 and
// channel offsets at 26..29. The comparing loop runs to COBJ_FORMAT_COLUMNS, so the array length
// must keep up with that constant or the loop would read past it.
struct TellingRow {
    uint32_t id;
    uint32_t columns[30];
};

// id, then columns 0..29: comps, bits p0..p3, blocks p0..p3 (w, h, d), cls, uni, srgb, rt, swizzle, rng, offsets.
const TellingRow kTellingRows[] = {
    // Classes, colour-write codes, ranges and VRLC are the hardware's, one
    // table with the Vulkan driver's records: R4G4 writes as the other 8-bit
    // elements (code 11), E5B9G9R9 as its 32-bit word (code 24), although
    // this driver renders to neither.
    {1, {2, 8, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 11, 1, 0, 4, 5, 0, 4, 0, 0, 0}},
    {4, {3, 16, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 5, 0, 1, 2, 3, 2, 11, 5, 0, 0}},
    {9, {1, 8, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 4, 4, 5, 0, 0, 0, 0, 0}},
    {15, {1, 8, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 10, 0, 4, 4, 5, 0, 0, 0, 0, 0}},
    {37, {4, 32, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 3, 0, 1, 2, 3, 0, 0, 8, 16, 24}},
    {44, {4, 32, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 3, 2, 1, 0, 3, 0, 16, 8, 0, 24}},
    {58, {4, 32, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 6, 2, 1, 0, 3, 2, 20, 10, 0, 30}},
    {76, {1, 16, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 1, 0, 17, 0, 4, 4, 5, 6, 0, 0, 0, 0}},
    {100, {1, 32, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 1, 0, 26, 0, 4, 4, 5, 9, 0, 0, 0, 0}},
    {122, {3, 32, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 27, 0, 1, 2, 5, 6, 0, 11, 22, 0}},
    {123, {3, 32, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 24, 0, 1, 2, 5, 6, 0, 9, 18, 27}},
    {125, {2, 32, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 45, 0, 4, 4, 5, 10, 0, 0, 0, 0}},
    {129, {2, 32, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 45, 0, 4, 4, 5, 10, 0, 0, 0, 0}},
    {130, {2, 64, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 11, 0, 0, 45, 0, 1, 4, 5, 11, 0, 0, 0, 0}},
    {131, {3, 64, 0, 0, 0, 4, 4, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 45, 0, 1, 2, 5, 0, 0, 8, 16, 0}},
    {157, {4, 128, 0, 0, 0, 4, 4, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 45, 0, 1, 2, 3, 0, 0, 16, 32, 48}},
    {185, {4, 128, 0, 0, 0, 4, 4, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 45, 0, 1, 2, 3, 6, 0, 16, 32, 48}},
    {200, {4, 32, 0, 0, 0, 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 45, 4, 4, 4, 4, 11, 0, 8, 16, 24}},
    {202, {3, 8, 8, 8, 0, 1, 1, 1, 2, 2, 1, 2, 2, 1, 0, 0, 0, 1, 0, 0, 45, 4, 4, 4, 4, 11, 0, 0, 0, 0}},
    // Planar rows place no channels (their 8- or 16-bit luma element holds
    // one component), and 3-D ASTC rows describe no components to place:
    // offsets 0, as in the Vulkan driver's records.  The two-plane 4:2:0
    // rows carry the code and range of the RGBA8 and RGB10A2 targets they
    // render through (their class stays this driver's small float, which
    // its split after the frame keys on); the first ten 3-D ASTC rows are
    // the UNORM group (float and sRGB follow), and having no components
    // they have no border limits.
    {203, {3, 8, 16, 0, 0, 1, 1, 1, 2, 2, 1, 0, 0, 0, 0, 0, 0, 7, 0, 0, 3, 4, 4, 4, 4, 0, 0, 0, 0, 0}},
    {213, {3, 16, 32, 0, 0, 1, 1, 1, 2, 2, 1, 0, 0, 0, 0, 0, 0, 7, 0, 0, 6, 4, 4, 4, 4, 2, 0, 0, 0, 0}},
    {221, {0, 128, 0, 0, 0, 3, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 45, 0, 1, 2, 3, 11, 0, 0, 0, 0}},
    {251, {2, 32, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 45, 0, 4, 4, 5, 0, 24, 0, 0, 0}},
    {256, {1, 32, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0, 45, 4, 4, 4, 5, 11, 0, 0, 0, 0}},
    {258, {1, 32, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 45, 0, 4, 4, 5, 7, 0, 0, 0, 0}},
    {259, {2, 32, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 11, 0, 0, 45, 0, 1, 4, 5, 11, 0, 0, 0, 0}},
    {260, {3, 64, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 11, 0, 0, 45, 0, 1, 2, 5, 11, 0, 0, 0, 0}},
};

TEST(CobjFormatTable, TellingRowsMatchInFull)
{
    for (const TellingRow& row : kTellingRows) {
        SCOPED_TRACE(row.id);
        for (uint32_t c = 0; c < COBJ_FORMAT_COLUMNS; ++c) {
            // Nested inside the id's trace, so a mismatch names both the row and the column.
            SCOPED_TRACE(c);
            EXPECT_EQ(row.columns[c], cobj_format_table[row.id].column[c]);
        }
    }
}

TEST(CobjFormatTable, EmptyRowsCarryOnlyTheNotRenderableDefaults)
{
    // A sample of ids that name no format, including the gaps at both ends of the 3-D ASTC and
    // stencil region.
    for (uint32_t id : {0u, 51u, 57u, 199u, 217u, 220u, 252u, 255u}) {
        SCOPED_TRACE(id);
        for (uint32_t c = 0; c < COBJ_FORMAT_COLUMNS; ++c) {
            // An empty row is not all zero: it has target code 45, as the compressed rows above
            // do, selector 4 in each swizzle column and range 11. Its plane bits and block sizes
            // are 0, so code that divides by a block size should go through
            // cobj_format_block_size, which reports 1 x 1 x 1 for word 0.
            const uint32_t expected = c == 20 ? 45 : (c >= 21 && c <= 24) ? 4 : c == 25 ? 11 : 0;
            EXPECT_EQ(expected, cobj_format_table[id].column[c]) << "column " << c;
        }
    }
}

// Expected placement of one channel: the unit it sits in, then its first bit and its width inside
// that unit. The reserved field is left out because the test wants it 0 in each case.
struct Channel {
    uint8_t unit;
    uint8_t offset;
    uint8_t width;
    int32_t type;
};

// Pairs the expected description with the plane count, which comes from a separate query on the
// same word.
struct DescribeCase {
    const char* name;
    cobj_format word;
    uint8_t unit_count;
    uint8_t unit_log2;
    Channel channel[4];
    uint32_t planes;
};

TEST(CobjFormatDescribe, TellingWordsDescribeAndCountPlanes)
{
    const uint32_t identity[4] = {0, 1, 2, 3};
    // The selectors drive the channel types: selector 4 gives type 5 and selector 5 gives type 6,
    // both without a width, so D24S8 with 0, 4, 4, 5 reads 1, 5, 5, 6. A selector for a component
    // the format lacks gives type 7, as in the fourth channel of NV12 identity. The unit size is a
    // base-2 logarithm, 5 for 32 bits and 3 for 8. With VRLC, NV12 has no units but counts four
    // planes.
    const DescribeCase cases[] = {
        {"id 0", 0, 0, 0, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}, 1},
        {"E5B9G9R9", DefaultWord(123), 0, 0, {{0, 0, 9, 4}, {0, 0, 9, 4}, {0, 0, 9, 4}, {0, 0, 0, 6}}, 1},
        {"D24S8", DefaultWord(129), 1, 5, {{0, 0, 24, 1}, {0, 0, 0, 5}, {0, 0, 0, 5}, {0, 0, 0, 6}}, 1},
        {"D32S8", DefaultWord(130), 1, 5, {{0, 0, 32, 4}, {1, 0, 8, 0}, {0, 0, 0, 5}, {0, 0, 0, 6}}, 1},
        {"NV12 default", DefaultWord(203), 1, 3, {{0, 0, 0, 5}, {0, 0, 0, 5}, {0, 0, 0, 5}, {0, 0, 0, 5}}, 2},
        {"NV12 identity", cobj_format_make(203, identity, 16, 0), 1, 3,
         {{0, 0, 8, 4}, {1, 0, 8, 4}, {2, 0, 8, 4}, {0, 0, 0, 7}}, 2},
        {"NV12 VRLC", DefaultWord(203) | COBJ_FORMAT_VRLC_BIT, 0, 0,
         {{0, 0, 0, 5}, {0, 0, 0, 5}, {0, 0, 0, 5}, {0, 0, 0, 5}}, 4},
        {"S8D24 mirrored", DefaultWord(259), 1, 5, {{0, 8, 24, 1}, {0, 0, 8, 0}, {0, 0, 0, 5}, {0, 0, 0, 6}}, 1},
    };
    for (const DescribeCase& c : cases) {
        SCOPED_TRACE(c.name);
        cobj_format_desc desc;
        // Prefilled with a non-zero pattern so that a field the call fails to write, the reserved
        // ones included, shows up as a mismatch.
        memset(&desc, 0xAB, sizeof(desc));
        cobj_format_describe(&c.word, &desc);
        EXPECT_EQ(c.unit_count, desc.unit_count);
        EXPECT_EQ(c.unit_log2, desc.unit_log2_bits);
        EXPECT_EQ(0, desc.reserved[0]);
        EXPECT_EQ(0, desc.reserved[1]);
        for (uint32_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(c.channel[i].unit, desc.channel[i].unit_index);
            EXPECT_EQ(c.channel[i].offset, desc.channel[i].bit_offset);
            EXPECT_EQ(c.channel[i].width, desc.channel[i].bit_width);
            EXPECT_EQ(0, desc.channel[i].reserved);
            EXPECT_EQ(c.channel[i].type, desc.channel[i].channel_type);
        }
        EXPECT_EQ(c.planes, cobj_format_plane_count(c.word));
    }
}

TEST(CobjFormatDescribe, ThreeDimensionalAstcDescribesAsZerosButIsCompressed)
{
    const cobj_format word = DefaultWord(221);
    cobj_format_desc desc;
    cobj_format_describe(&word, &desc);
    const cobj_format_desc zero{};
    // The comparison takes in the whole struct, and desc starts uninitialised, so describe has to
    // write the zeros itself even for a format it has nothing to say about.
    EXPECT_EQ(0, memcmp(&zero, &desc, sizeof(desc)));
    // Compression and block size are answered apart from the description, so a zero description
    // must not be read as an uncompressed or missing format.
    EXPECT_EQ(1, cobj_format_is_compressed(&word));
    cobj_size block{};
    cobj_format_block_size(word, 0, &block);
    EXPECT_EQ(3u, block.width);
    EXPECT_EQ(3u, block.depth);
}

TEST(CobjFormatQueries, PlaneBitsAndVrlcPlanes)
{
    // Row 130 lists 64 bits for its plane, but the query reports 32, the size of one of the two
    // units that the depth and stencil channels occupy. Plane index 3 gives the same answer.
    EXPECT_EQ(32u, cobj_format_plane_bits(DefaultWord(130), 0));
    EXPECT_EQ(32u, cobj_format_plane_bits(DefaultWord(130), 3));
    EXPECT_EQ(0u, cobj_format_plane_bits(0, 0));
    // With VRLC the word has four planes, though the table row fills only two. Planes 2 and 3 both
    // report 16 bits, the width of the second table plane.
    const cobj_format nv12 = DefaultWord(203) | COBJ_FORMAT_VRLC_BIT;
    EXPECT_EQ(16u, cobj_format_plane_bits(nv12, 2));
    EXPECT_EQ(16u, cobj_format_plane_bits(nv12, 3));
    EXPECT_EQ(32u, cobj_format_plane_bits_pow2(DefaultWord(23), 0));
    // Word 0 still yields a 1 x 1 x 1 block, so a caller can divide an extent by it without
    // checking for a missing format first.
    cobj_size block{};
    cobj_format_block_size(0, 0, &block);
    EXPECT_EQ(1u, block.width);
    EXPECT_EQ(1u, block.height);
    EXPECT_EQ(1u, block.depth);
}

TEST(CobjFormatQueries, ComparisonsAndSelectorRewrites)
{
    const cobj_format a = DefaultWord(37, 0);
    EXPECT_EQ(1, cobj_format_equal_ignoring_layout(a, DefaultWord(37, 2)));
    // The VRLC bit is not part of the layout, so two words that differ only there are unequal.
    EXPECT_EQ(0, cobj_format_equal_ignoring_layout(a, a | COBJ_FORMAT_VRLC_BIT));
    const uint32_t other[4] = {2, 1, 0, 3};
    const cobj_format b = cobj_format_make(37, other, 16, 0);
    // Compatibility disregards the swizzle: the two words share id 37 and differ only in selectors
    // 0 and 2.
    EXPECT_EQ(1, cobj_format_compatible(&a, &b));
    EXPECT_EQ(1, cobj_format_equal_ignoring_swizzle(a, b));
    // The same id and swizzle with colour space codes 3 and 4; for this YUV format that difference
    // alone makes the words incompatible.
    const cobj_format n1 = DefaultWord(203) | (3ull << COBJ_FORMAT_COLOUR_SPACE_SHIFT);
    const cobj_format n2 = DefaultWord(203) | (4ull << COBJ_FORMAT_COLOUR_SPACE_SHIFT);
    EXPECT_EQ(0, cobj_format_compatible(&n1, &n2));
    cobj_format stencil = DefaultWord(129);
    // Rewrites the word in place, from id 129 to the stencil id 251. The selectors become 3, 4, 4,
    // 5 and not the 0, 4, 4, 5 that row 251 has as its default, so the view is not the same as
    // DefaultWord(251).
    ASSERT_EQ(0, cobj_format_stencil_view(&stencil));
    EXPECT_EQ(251u, cobj_format_id(stencil));
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t expected[4] = {3, 4, 4, 5};
        EXPECT_EQ(expected[i], cobj_swizzle.get[i](&stencil));
    }
    cobj_format not_depth = a;
    // A word without depth and stencil gets status 3 and is left unchanged, so the caller can go
    // on using it after the failure.
    EXPECT_EQ(3, cobj_format_stencil_view(&not_depth));
    EXPECT_EQ(a, not_depth);
    // The getter accepts a null word and answers 6, a value outside the selectors 0 to 5 that the
    // table rows use.
    EXPECT_EQ(6u, cobj_swizzle.get[0](nullptr));
}

// One layout code with its expected shifts, the base-2 logarithms of the tile size in blocks.
// has_extent tells an absent extent, passed as null, from a real one.
struct ShiftCase {
    const char* name;
    uint32_t id;
    uint32_t layout;
    bool has_extent;
    cobj_size extent;
    uint8_t width_shift;
    uint8_t height_shift;
};

TEST(CobjFormatTiles, LayoutCodesSelectTheirTileShifts)
{
    // The adaptive layout keeps 64 x 64 tiles only when both dimensions reach 64 blocks, or when
    // no extent is given. Sizes are rounded up to blocks first: with 4 x 4 blocks a height of 252
    // is 63 blocks and falls back to 16 x 16, while 253 is 64 and does not. An 8-bit plane widens
    // the small tile to 32 x 16, shifts 5 and 4.
    const ShiftCase cases[] = {
        {"linear", 37, 0, false, {}, 0, 0},
        {"16x16", 37, 1, false, {}, 4, 4},
        {"16x16 of an 8-bit plane", 9, 1, false, {}, 5, 4},
        {"16x16 never 8-bit for D32S8", 130, 1, false, {}, 4, 4},
        {"adaptive without extent", 37, 2, false, {}, 6, 6},
        {"adaptive, 63 blocks wide", 37, 2, true, {63, 200, 1}, 4, 4},
        {"adaptive, 63 blocks wide, 8-bit", 9, 2, true, {63, 200, 1}, 5, 4},
        {"adaptive, 64x64 blocks", 37, 2, true, {64, 64, 1}, 6, 6},
        {"adaptive, 4x4 blocks, 64x63 of them", 131, 2, true, {256, 252, 1}, 4, 4},
        {"adaptive, 4x4 blocks, a partial 64th row", 131, 2, true, {256, 253, 1}, 6, 6},
        {"32x4", 37, 3, false, {}, 5, 2},
        {"64x64", 37, 4, false, {}, 6, 6},
    };
    for (const ShiftCase& c : cases) {
        SCOPED_TRACE(c.name);
        cobj_tile_shift shift{0xEE, 0xEE};
        cobj_format_tile_shift(DefaultWord(c.id, c.layout), 0, c.has_extent ? &c.extent : nullptr, &shift);
        EXPECT_EQ(c.width_shift, shift.width);
        EXPECT_EQ(c.height_shift, shift.height);
    }
    // An unknown layout code, here 5, writes nothing, so a caller has to initialise the shifts
    // itself to get a defined result.
    cobj_tile_shift untouched{0xEE, 0xEE};
    cobj_format_tile_shift(DefaultWord(37, 5), 0, nullptr, &untouched);
    EXPECT_EQ(0xEE, untouched.width);
}

TEST(CobjFormatTiles, TileRowBytesGrowsToWholeBytes)
{
    cobj_size out{};
    // 16x16 tiles of 32-bit texels.
    EXPECT_EQ(1024u, cobj_format_tile_row_bytes(DefaultWord(37, 1), 0, &out));
    // 16 rows of 16 texels at 4 bytes each make the 1024 bytes, and out receives the tile width
    // that goes with them.
    EXPECT_EQ(16u, out.width);
    // Linear BC1 blocks of 64 bits: one block is a whole number of bytes.
    EXPECT_EQ(8u, cobj_format_tile_row_bytes(DefaultWord(131, 0), 0, &out));
    // The width counts blocks and not texels: one BC1 block covers 4 x 4 texels, takes 64 bits and
    // so gives 8 bytes.
    EXPECT_EQ(1u, out.width);
}

}  // namespace

namespace {

// The encoded alpha of one written when a three-component row is widened
// to four components, for every id.
TEST(CobjFormatQueries, AlphaOneOfEveryId)
{
    // Both ends of a run are included; a single id has first equal to last.
    struct Run {
        uint32_t first, last, value;
    };
    // The value depends on the element encoding: 255 for full 8-bit, 1 for integers, 0x3C00 for a
    // half float 1.0 and 0x3F800000 for a 32-bit float 1.0. The last two are also pads that the
    // texel conversion tests pass to cobj_texel_convert_padded.
    const Run runs[] = {
        {23, 26, 255}, {30, 33, 255}, {84, 87, 255}, {27, 29, 1},      {34, 36, 1},           {88, 89, 1},
        {104, 105, 1}, {116, 117, 1}, {90, 90, 0x3C00}, {106, 106, 0x3F800000},
    };
    for (uint32_t id = 0; id < COBJ_FORMAT_ROWS; ++id) {
        SCOPED_TRACE(id);
        uint32_t want = 0;
        for (const Run& r : runs) {
            // The runs do not overlap, so their order does not matter; an id outside them keeps 0,
            // meaning there is no alpha to add.
            want = id >= r.first && id <= r.last ? r.value : want;
        }
        const cobj_format word = DefaultWord(id);
        EXPECT_EQ(want, cobj_format_alpha_one(&word));
    }
    EXPECT_EQ(0u, cobj_format_alpha_one(nullptr));
}

}  // namespace

namespace {

// The id lists of the family queries and plane counts, for every id.
TEST(CobjFormatQueries, FamiliesAndPlaneCountsOfEveryId)
{
    // Returns 1 or 0, the same integers the queries return, so results can be compared directly.
    // Run ends are inclusive.
    const auto in = [](uint32_t id, std::initializer_list<std::pair<uint32_t, uint32_t>> runs) {
        for (const auto& [first, last] : runs) {
            if (id >= first && id <= last) {
                return 1;
            }
        }
        return 0;
    };
    for (uint32_t id = 0; id < COBJ_FORMAT_ROWS; ++id) {
        SCOPED_TRACE(id);
        const cobj_format word = DefaultWord(id);
        const int nv12 = id == 203 || id == 213 ? 1 : 0;
        // The YUV runs are wider than the multiplanar ones: 200, 201, 210 and 211 are YUV but keep
        // everything in one plane.
        EXPECT_EQ(in(id, {{200, 206}, {210, 216}}), cobj_format_is_yuv(&word));
        EXPECT_EQ(in(id, {{202, 206}, {212, 216}}), cobj_format_is_multiplanar_yuv(&word));
        EXPECT_EQ(nv12, cobj_format_has_two_planes(&word));
        EXPECT_EQ(in(id, {{131, 198}, {221, 250}}), cobj_format_is_compressed(&word));
        EXPECT_EQ(in(id, {{256, 257}}), cobj_format_is_opaque32(&word));
        const uint32_t planes = in(id, {{202, 202}, {204, 204}, {206, 206}, {212, 212}, {214, 214}, {216, 216}}) ? 3u
                                : in(id, {{203, 203}, {205, 205}, {213, 213}, {215, 215}})                      ? 2u
                                                                                                                : 1u;
        EXPECT_EQ(planes, cobj_format_plane_count(word));
        // The VRLC bit replaces the plain count instead of adding to it: ids 203 and 213 give 4
        // and the others 2, even id 202, which has three planes without the bit.
        EXPECT_EQ(nv12 ? 4u : 2u, cobj_format_plane_count(word | COBJ_FORMAT_VRLC_BIT));
    }
}

}  // namespace
