// The GL format table against the row sets its usage flags are defined by,
// and its lookups against the answers GL fixes for (format, type) pairs.
#include <gtest/gtest.h>

#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include <set>
#include <vector>

#include "gles/cobj/gles_format.h"

namespace {

// Both ends belong to the range, so one row is written twice, as in {29, 29}. Flag columns are
// transcribed in this form, and an end that is off by one adds or drops exactly one row.
struct Range {
    uint32_t first;
    uint32_t last;
};

// Expands inclusive ranges into a set, so {{1, 2}, {4, 6}} becomes 1, 2, 4, 5, 6. Overlapping
// ranges merge, and a range whose first exceeds its last adds nothing. The last row must stay
// below the uint32_t maximum, since the loop ends only once the counter has passed it.
std::set<uint32_t> Rows(std::initializer_list<Range> ranges)
{
    std::set<uint32_t> out;
    for (const Range& r : ranges) {
        for (uint32_t row = r.first; row <= r.last; ++row) {
            out.insert(row);
        }
    }
    return out;
}

// Every usage bit with the rows that carry it, as the bit is defined:
// the table must agree on all 153 rows, not only on the sampled ones.
TEST(GlesFormatTable, EveryFlagColumnHoldsExactlyItsRowSet)
{
    // Starts from rows 1 to 152 and removes 28 and 147, leaving 150 rows. Rows 0, 28 and 147 are
    // the ones SampledRowsInFull pins with an internal format of 0.
    const std::set<uint32_t> every_but = [] {
        std::set<uint32_t> s = Rows({{1, 152}});
        s.erase(28);
        s.erase(147);
        return s;
    }();
    // Nineteen rows shared by columns 0x8, 0x10, 0x80 and 0x100000. The gaps at 124, 128, 132,
    // 136, 140 and 144 are deliberate: columns 0x10000 and 0x20000 list 122 to 146 without a
    // break, so those six rows carry these two bits but none of the four above.
    const std::set<uint32_t> integer_rb = Rows({{122, 123}, {125, 127}, {129, 131}, {133, 135}, {137, 139},
                                                {141, 143}, {145, 146}});
    // The first set is taken by value and extended as a copy, so integer_rb, passed by reference
    // as the second argument, stays unchanged for the next column that needs it.
    auto with = [](std::set<uint32_t> a, const std::set<uint32_t>& b) {
        a.insert(b.begin(), b.end());
        return a;
    };
    // One entry per flag bit, each bit once. 0x40000 has no entry, so a row that sets it fails in
    // the last loop. Read across, the columns give a row's whole flag word: row 1 is in 0x1, 0x2,
    // 0x4, 0x8, 0x10, 0x80, 0x100, 0x1000, 0x10000, 0x100000 and 0x800000, which add up to the
    // 0x91119F expected in SampledRowsInFull. A change to a row's flags has to be made in both
    // places if that row is sampled.
    const struct {
        uint32_t bit;
        std::set<uint32_t> rows;
    } columns[] = {
        {0x1, Rows({{1, 7}, {10, 10}, {13, 14}, {29, 29}, {40, 97}, {117, 118}, {148, 152}})},
        {0x2, Rows({{1, 2}, {4, 6}, {17, 18}, {20, 22}, {24, 25}, {118, 118}})},
        {0x4, every_but},
        {0x8, with(Rows({{1, 2}, {4, 6}, {17, 18}, {20, 22}, {24, 27}, {99, 99}, {101, 102}, {107, 112},
                         {114, 116}, {118, 118}}),
                   integer_rb)},
        {0x10, with(Rows({{1, 6}, {99, 99}, {101, 102}, {107, 112}, {114, 114}, {116, 116}, {118, 118}, {147, 147}}),
                    integer_rb)},
        {0x20, Rows({{17, 24}, {26, 27}})},
        {0x40, Rows({{20, 20}, {24, 25}, {27, 27}})},
        {0x80, with(Rows({{1, 13}, {15, 27}, {98, 102}, {107, 112}, {114, 116}, {118, 118}, {147, 147}}),
                    integer_rb)},
        {0x100, Rows({{1, 16}, {98, 102}, {107, 112}, {114, 114}, {116, 116}, {118, 118}})},
        {0x200, Rows({{29, 97}, {148, 152}})},
        {0x400, Rows({{88, 97}})},
        {0x800, Rows({{93, 97}})},
        {0x1000, Rows({{1, 9}, {13, 16}, {29, 152}})},
        {0x2000, Rows({{17, 24}, {26, 27}})},
        {0x4000, Rows({{20, 20}, {24, 25}, {27, 28}})},
        {0x8000, Rows({{4, 6}, {17, 17}, {21, 21}})},
        {0x10000, Rows({{1, 2}, {4, 16}, {98, 120}, {122, 146}})},
        {0x20000, Rows({{17, 20}, {25, 27}, {122, 146}})},
        {0x80000, Rows({{68, 87}})},
        {0x100000, with(Rows({{1, 6}, {17, 27}, {99, 99}, {101, 102}, {107, 112}, {114, 116}, {118, 118},
                              {147, 147}}),
                        integer_rb)},
        {0x200000, Rows({{31, 31}, {33, 33}, {35, 35}, {54, 67}, {78, 87}, {117, 120}})},
        {0x400000, Rows({{2, 4}, {6, 6}, {10, 16}, {32, 35}, {40, 87}, {89, 89}, {91, 92}, {94, 94}, {96, 97},
                         {99, 100}, {103, 103}, {110, 110}, {114, 115}, {118, 118}, {122, 123}, {127, 127},
                         {131, 131}, {135, 135}, {139, 139}, {143, 143}, {149, 152}})},
        {0x800000, Rows({{1, 6}, {17, 18}, {20, 21}, {26, 27}, {98, 102}, {107, 108}, {110, 110}, {116, 116},
                         {118, 118}, {122, 122}, {127, 127}, {131, 131}, {139, 139}, {143, 143}})},
        {0x1000000, Rows({{115, 115}})},
    };
    // Collects the bits that have a column, so that the final loop can tell a bit nobody listed
    // from one that was already compared.
    uint32_t known = 0;
    for (const auto& column : columns) {
        known |= column.bit;
        // Starts at row 0, which is in none of the sets. Together with the final loop this forces
        // the flags of row 0 to be 0.
        for (uint32_t row = 0; row < GLES_FORMAT_ROWS; ++row) {
            // Both sides are reduced to bool before they are compared, so a bit missing from a
            // listed row and a bit present on an unlisted row both fail. The stream switches back
            // to decimal before the row number, which would otherwise print in hex.
            EXPECT_EQ(column.rows.count(row) != 0, (gles_format_table[row].flags & column.bit) != 0)
                << "bit 0x" << std::hex << column.bit << std::dec << " row " << row;
        }
    }
    // The column loop looks only at listed bits, so a stray bit would pass it unnoticed. Masking
    // with the complement of known leaves just such bits.
    for (uint32_t row = 0; row < GLES_FORMAT_ROWS; ++row) {
        EXPECT_EQ(0u, gles_format_table[row].flags & ~known) << "row " << row << " carries an undefined bit";
    }
}

TEST(GlesFormatTable, SampledRowsInFull)
{
    // Selectors 0 to 3 pick a component of the texel, while 4 and 5 are the constants zero and
    // one: GL_ALPHA8_EXT reads {4, 4, 4, 0}, its single component as alpha and zero elsewhere, and
    // GL_RGB8 ends in 5 for an opaque alpha. Rows 40 and 61 differ in flags by 0x200000 alone,
    // because 61 lies in the 54 to 67 range of that column and 40 does not.
    const struct {
        uint32_t row;
        gles_format_entry entry;
    } cases[] = {
        {0, {0, {0, 0, 0, 0}, 0, 0, 0, 0}},
        {1, {23, {0, 1, 2, 5}, GL_RGB8, GL_RGB, GL_UNSIGNED_BYTE, 0x91119F}},
        {4, {2, {3, 2, 1, 0}, GL_RGBA4, GL_RGBA, GL_UNSIGNED_SHORT_4_4_4_4, 0xD1919F}},
        {10, {9, {4, 4, 4, 0}, GL_ALPHA8_EXT, GL_ALPHA, GL_UNSIGNED_BYTE, 0x410185}},
        {27, {126, {0, 4, 4, 5}, GL_DEPTH32F_STENCIL8, GL_DEPTH_STENCIL, GL_FLOAT_32_UNSIGNED_INT_24_8_REV, 0x9260EC}},
        {28, {260, {1, 4, 4, 4}, 0, 0, 0, 0x4000}},
        {40, {185, {0, 1, 2, 3}, GL_COMPRESSED_RGBA_ASTC_4x4_KHR, 0, 0, 0x401205}},
        {61, {172, {0, 1, 2, 3}, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_8x8_KHR, 0, 0, 0x601205}},
        {67, {184, {0, 1, 2, 3}, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_12x12_KHR, 0, 0, 0x601205}},
        {77, {240, {0, 1, 2, 3}, GL_COMPRESSED_RGBA_ASTC_6x6x6_OES, 0, 0, 0x481205}},
        {78, {241, {0, 1, 2, 3}, GL_COMPRESSED_SRGB8_ALPHA8_ASTC_3x3x3_OES, 0, 0, 0x681205}},
        {97, {6, {3, 2, 1, 0}, GL_PALETTE8_RGB5_A1_OES, 0, 0, 0x401E05}},
        {115, {109, {0, 1, 2, 3}, GL_RGBA32F, GL_RGBA, GL_FLOAT, 0x151108C}},
        {121, {123, {0, 1, 2, 5}, GL_RGB9_E5, GL_RGB, GL_UNSIGNED_INT_5_9_9_9_REV, 0x1004}},
        {147, {0, {4, 1, 2, 0}, 0, GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV, 0x101090}},
        // The two RGBA block-compressed rows sample their alpha.
        {150, {137, {0, 1, 2, 3}, GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, GL_RGBA, 0, 0x401205}},
        {151, {141, {0, 1, 2, 5}, GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, GL_RGBA, 0, 0x401205}},
        {152, {135, {0, 1, 2, 3}, GL_COMPRESSED_RGBA_S3TC_DXT3_EXT, GL_RGBA, 0, 0x401205}},
    };
    for (const auto& c : cases) {
        // The field checks below do not print the row themselves, so this trace is what ties a
        // failure to its case.
        SCOPED_TRACE(c.row);
        const gles_format_entry& got = gles_format_table[c.row];
        EXPECT_EQ(c.entry.format_id, got.format_id);
        // Compared element by element, because EXPECT_EQ on two C arrays would compare their
        // addresses and not their contents.
        for (uint32_t s = 0; s < 4; ++s) {
            EXPECT_EQ(c.entry.selector[s], got.selector[s]) << "selector " << s;
        }
        EXPECT_EQ(c.entry.internalformat, got.internalformat);
        EXPECT_EQ(c.entry.baseformat, got.baseformat);
        EXPECT_EQ(c.entry.type, got.type);
        EXPECT_EQ(c.entry.flags, got.flags);
    }
    // Internal format in the low half of one word, base format in the high.
    uint32_t word = 0;
    // Copies four bytes starting at a 16-bit field, so baseformat must follow internalformat
    // directly, with no padding or reordering. For row 1 the word is 0x8051 | 0x1907 << 16 =
    // 0x19078051. The low half comes first in memory only on a little-endian target.
    memcpy(&word, &gles_format_table[1].internalformat, sizeof(word));
    EXPECT_EQ(static_cast<uint32_t>(GL_RGB8) | (static_cast<uint32_t>(GL_RGB) << 16), word);
}

// A row with the has-alpha flag reads its alpha from the texel: a constant
// alpha selector would sample every texel opaque.  Row 151 is never looked
// up and keeps its selectors.
TEST(GlesFormatTable, RowsWithAlphaSampleAChannelForAlpha)
{
    for (uint32_t row = 1; row < GLES_FORMAT_ROWS; ++row) {
        if ((gles_format_table[row].flags & GLES_FORMAT_HAS_ALPHA) != 0 && row != 151) {
            // The bound is below 4 and not equal to 3, because alpha need not be the last
            // component: GL_RGBA4 in row 4 has selectors {3, 2, 1, 0} and takes alpha from
            // component 0. Row 151 ends in selector 5 and would fail here.
            EXPECT_LT(gles_format_table[row].selector[3], 4u) << "row " << row;
        }
    }
}

TEST(GlesFormatTable, DuplicateDxt5RowIsNeverFoundByInternalFormat)
{
    for (uint32_t api : {0u, 1u}) {
        EXPECT_EQ(150u, gles_format_for_compressed(api, GL_COMPRESSED_RGBA_S3TC_DXT5_EXT)) << api;
        // The storage lookup takes the format first and the api second, the reverse of
        // gles_format_for_compressed. Both arguments are integers, so the compiler would accept
        // them swapped.
        EXPECT_EQ(150u, gles_format_for_storage(GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, api)) << api;
    }
    EXPECT_EQ(150u, gles_format_row_for_sized(GL_COMPRESSED_RGBA_S3TC_DXT5_EXT));
    // DXT3 sits in row 152, behind the duplicate, and must still be found there. A lookup that
    // simply stopped before row 151 would lose it.
    EXPECT_EQ(152u, gles_format_for_compressed(1, GL_COMPRESSED_RGBA_S3TC_DXT3_EXT));
    // Confirms that a row in front of the duplicate carries the format, so that a search in
    // ascending order meets that one first. The loop leaves the whole test at the first match,
    // which means a check added below it would run only on failure.
    for (uint32_t row = 1; row < 151; ++row) {
        if (gles_format_table[row].internalformat == GL_COMPRESSED_RGBA_S3TC_DXT5_EXT) {
            SUCCEED();
            return;
        }
    }
    ADD_FAILURE() << "no row before 151 carries the DXT5 internal format";
}

TEST(GlesFormatLookup, NaturalRowsAndTheirErrorClasses)
{
    // Error 0 means a row was found, 2 that the format is unknown to this api, 3 that the type is,
    // and 4 that both are known but no row pairs them. The format is judged before the type:
    // format 0 with type 0 gives 2, not 3. In the cases with an error the row is 0.
    const struct {
        uint32_t api;
        GLenum format;
        GLenum type;
        // When set, the same pair leads to an sRGB row: GL_RGBA bytes give row 118 and GL_RED
        // bytes row 119. A pair with no such row, like GL_RGBA with GL_FLOAT, is error 4 and does
        // not fall back to the linear row 115.
        int srgb;
        uint32_t row;
        uint32_t error;
    } cases[] = {
        {1, GL_RGB, GL_UNSIGNED_BYTE, 0, 1, 0},
        {1, GL_RGBA, GL_UNSIGNED_SHORT_4_4_4_4, 0, 4, 0},
        {1, GL_RGBA, GL_HALF_FLOAT, 0, 110, 0},
        {1, GL_RGBA, GL_HALF_FLOAT_OES, 0, 110, 0},
        {1, GL_ALPHA, GL_HALF_FLOAT_OES, 0, 11, 0},
        // Luminance and alpha half floats are the OES enumerant only.
        {1, GL_ALPHA, GL_HALF_FLOAT, 0, 0, 4},
        {1, GL_RGBA_INTEGER, GL_UNSIGNED_INT_2_10_10_10_REV, 0, 122, 0},
        {1, GL_DEPTH_STENCIL, GL_FLOAT_32_UNSIGNED_INT_24_8_REV, 0, 27, 0},
        // OpenGL ES 1.1 has no float row at all, so GL_FLOAT is an unknown type.
        {0, GL_RGB, GL_FLOAT, 0, 0, 3},
        {0, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, 0, 5, 0},
        {0, GL_RGBA_INTEGER, GL_UNSIGNED_INT_2_10_10_10_REV, 0, 0, 2},
        {1, GL_RGB, GL_UNSIGNED_SHORT_4_4_4_4, 0, 0, 4},
        {1, GL_RGB, 0, 0, 0, 3},
        {1, GL_RGB, 0x1234, 0, 0, 3},
        {1, 0x1234, GL_UNSIGNED_BYTE, 0, 0, 2},
        {1, 0, 0, 0, 0, 2},
        {1, GL_RGBA, GL_UNSIGNED_BYTE, 1, 118, 0},
        {1, GL_SRGB_EXT, GL_UNSIGNED_BYTE, 1, 117, 0},
        {1, GL_RED, GL_UNSIGNED_BYTE, 1, 119, 0},
        {1, GL_RGBA, GL_FLOAT, 1, 0, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "api " << c.api << " format 0x" << std::hex << c.format << " type 0x"
                                        << c.type << " srgb " << c.srgb);
        // No case expects 99, so it shows whether the lookup wrote the error at all. Success must
        // store 0 and not leave the variable alone.
        uint32_t error = 99;
        EXPECT_EQ(c.row, gles_format_from_internal(c.format, c.type, c.srgb, c.api, &error));
        EXPECT_EQ(c.error, error);
        // The error pointer is optional: the row must come out the same when it is null.
        EXPECT_EQ(c.row, gles_format_from_internal(c.format, c.type, c.srgb, c.api, nullptr));
    }
}

TEST(GlesFormatLookup, UnsizedImagesResolveToTheirRows)
{
    // The internal format takes part in the choice: GL_RGBA data of type
    // GL_UNSIGNED_INT_2_10_10_10_REV gives row 100 under unsized GL_RGBA but row 99 under
    // GL_RGB10_A2, and GL_RGBA4 stays row 4 even for byte data. Error 1 joins the codes of the
    // natural lookup here, for GL_DEPTH_COMPONENT32_OES and for float data on api 0. Known types
    // can still clash, as GL_RGBA with GL_UNSIGNED_SHORT_5_6_5 does with error 4, yet an unknown
    // format takes precedence and gives 2.
    const struct {
        uint32_t api;
        GLenum internalformat;
        GLenum format;
        GLenum type;
        uint32_t row;
        uint32_t error;
    } cases[] = {
        {1, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE, 2, 0},
        {1, GL_RGBA, GL_RGBA, GL_FLOAT, 115, 0},
        {1, GL_RGBA, GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV, 100, 0},
        {1, GL_RGB10_A2, GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV, 99, 0},
        {1, GL_DEPTH_COMPONENT, GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT, 21, 0},
        {1, GL_DEPTH_COMPONENT, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, 23, 0},
        {1, GL_DEPTH_STENCIL, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, 24, 0},
        {1, GL_DEPTH_COMPONENT32_OES, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, 0, 1},
        {1, GL_LUMINANCE, GL_LUMINANCE, GL_HALF_FLOAT_OES, 8, 0},
        {1, GL_RGBA, GL_RGBA, 0, 0, 3},
        {1, GL_RGBA, GL_RGBA, GL_UNSIGNED_SHORT_5_6_5, 0, 4},
        {1, GL_RGBA, 0x1234, GL_UNSIGNED_SHORT_5_6_5, 0, 2},
        {1, GL_RGBA, GL_RGB, GL_UNSIGNED_BYTE, 0, 4},
        {1, GL_RGB, GL_RGB, 0x1234, 0, 3},
        {1, GL_RGBA4, GL_RGBA, GL_UNSIGNED_BYTE, 4, 0},
        {1, GL_RGBA4, GL_RGBA, GL_FLOAT, 0, 4},
        {0, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE, 2, 0},
        // OpenGL ES 1.1 has no 32-bit float row.
        {0, GL_RGBA, GL_RGBA, GL_FLOAT, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "api " << c.api << " internal 0x" << std::hex << c.internalformat
                                        << " format 0x" << c.format << " type 0x" << c.type);
        uint32_t error = 99;
        EXPECT_EQ(c.row, gles_format_for_unsized_image(c.internalformat, c.format, c.type, c.api, &error));
        EXPECT_EQ(c.error, error);
    }
}

TEST(GlesFormatLookup, FormatTypeChecksAgainstImageRows)
{
    // The result is an error code, 0 when the data may go into an image of that row. Acceptance is
    // not symmetric: the shared-exponent row 121 takes GL_FLOAT and GL_HALF_FLOAT, while the
    // GL_RGB16F row 109 refuses GL_UNSIGNED_INT_5_9_9_9_REV. A custom row accepts the pair 0, 0
    // and refuses GL_RGBA bytes.
    const struct {
        uint32_t row;
        GLenum format;
        GLenum type;
        // Leniency covers only narrower data of the same format. Row 131 takes GL_UNSIGNED_BYTE
        // without strict but still refuses GL_UNSIGNED_SHORT, and row 18 refuses 16-bit depth data
        // even so.
        int strict;
        uint32_t result;
    } cases[] = {
        {17, GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT, 1, 0},
        {18, GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT, 0, 4},
        {18, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, 1, 0},
        {121, GL_RGB, GL_FLOAT, 1, 0},
        {121, GL_RGB, GL_HALF_FLOAT, 1, 0},
        {121, GL_RGB, GL_UNSIGNED_BYTE, 1, 4},
        {109, GL_RGB, GL_UNSIGNED_INT_5_9_9_9_REV, 1, 4},
        {109, GL_RGB, GL_FLOAT, 1, 0},
        {109, GL_RGB, GL_HALF_FLOAT_OES, 1, 0},
        {99, GL_RGBA, GL_UNSIGNED_BYTE, 0, 4},
        {117, GL_SRGB_EXT, GL_UNSIGNED_BYTE, 1, 0},
        {118, GL_SRGB_ALPHA_EXT, GL_UNSIGNED_BYTE, 1, 0},
        {118, GL_RGBA, GL_FLOAT, 1, 4},
        // 8-bit UNORM data into a 16-bit-per-channel... image is refused only
        // when strict: RGBA8 data into an RGBA4 image is wider, RGBA4 data
        // into RGBA8 narrower.
        {2, GL_RGBA, GL_UNSIGNED_SHORT_4_4_4_4, 1, 4},
        {2, GL_RGBA, GL_UNSIGNED_SHORT_4_4_4_4, 0, 0},
        {4, GL_RGBA, GL_UNSIGNED_BYTE, 1, 0},
        {2, GL_RGB, GL_UNSIGNED_BYTE, 1, 4},
        {131, GL_RGBA_INTEGER, GL_UNSIGNED_SHORT, 0, 4},
        {131, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, 0, 0},
        {122, GL_RGBA_INTEGER, GL_UNSIGNED_INT_2_10_10_10_REV, 1, 0},
        {GLES_FORMAT_CUSTOM, 0, 0, 1, 0},
        {GLES_FORMAT_CUSTOM, GL_RGBA, GL_UNSIGNED_BYTE, 1, 4},
        {2, 0x1234, GL_UNSIGNED_BYTE, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "row " << c.row << " format 0x" << std::hex << c.format << " type 0x"
                                        << c.type << " strict " << c.strict);
        EXPECT_EQ(c.result, gles_format_check_format_type(c.row, 1, c.format, c.type, c.strict));
    }
}

TEST(GlesFormatLookup, StorageRenderbufferAndCopyTexRows)
{
    // Storage wants a sized format, so plain GL_RGBA yields 0 where GL_RGBA8 yields row 2. In
    // these lookups row 0 is the answer for no match.
    EXPECT_EQ(0u, gles_format_for_storage(GL_RGBA, 1));
    EXPECT_EQ(2u, gles_format_for_storage(GL_RGBA8, 1));
    EXPECT_EQ(0u, gles_format_for_storage(GL_PALETTE4_RGB8_OES, 0));
    EXPECT_EQ(0u, gles_format_for_storage(GL_DEPTH_COMPONENT32_OES, 1));
    // The other tests use api values 0 and 1. A value outside that pair must find nothing, even
    // for a format both of them know.
    EXPECT_EQ(0u, gles_format_for_storage(GL_RGBA8, 2));
    EXPECT_EQ(99u, gles_format_for_renderbuffer(GL_RGB10_A2, 1));
    EXPECT_EQ(0u, gles_format_for_renderbuffer(GL_RGB9_E5, 1));
    // The row set depends on the api: GL_RGBA32UI is refused for api 0, while GL_DEPTH_COMPONENT16
    // is found there as row 17.
    EXPECT_EQ(0u, gles_format_for_renderbuffer(GL_RGBA32UI, 0));
    EXPECT_EQ(17u, gles_format_for_renderbuffer(GL_DEPTH_COMPONENT16, 0));
    // This lookup also answers for the unsized name GL_RGB, with the GL_RGB8 row, but not for
    // GL_RG. A result other than 0 therefore does not prove that the format was sized.
    EXPECT_EQ(1u, gles_format_row_for_sized(GL_RGB));
    EXPECT_EQ(0u, gles_format_row_for_sized(GL_RG));
    // Starts at -1, which is neither answer, so the 1 checked below must have been written by the
    // lookup.
    int unsized = -1;
    EXPECT_EQ(122u, gles_format_for_copy_tex(GL_RGBA_INTEGER, 0, &unsized));
    EXPECT_EQ(1, unsized);
    EXPECT_EQ(10u, gles_format_for_copy_tex(GL_ALPHA, 0, &unsized));
    EXPECT_EQ(0u, gles_format_for_copy_tex(GL_STENCIL_INDEX8, 0, &unsized)) << "not a copy target";
    // The flag was 1 after the first call, so this 0 was written since. A caller that reads it
    // after a failed lookup must not see a stale 1.
    EXPECT_EQ(0, unsized);
    EXPECT_EQ(0u, gles_format_for_copy_tex(GL_DEPTH_COMPONENT, 0, &unsized));
    EXPECT_EQ(109u, gles_format_for_copy_tex(GL_RGB16F, 0, &unsized));
}

TEST(GlesFormatWord, GpuAndClientWords)
{
    // The arguments after the null pointer are the row, a switch for the client word, the layout
    // and the wish for compression. Row 2 gives id 37 in the GPU form.
    const cobj_format tiled = gles_format_gpu_format(nullptr, 2, 0, COBJ_LAYOUT_ADAPTIVE_64, 1);
    EXPECT_EQ(37u, cobj_format_id(tiled));
    EXPECT_EQ(COBJ_LAYOUT_ADAPTIVE_64, cobj_format_layout(tiled));
    // Asking for compression is not enough: the bit appears for the tiled layout with the request,
    // and is gone when either the layout is linear or the request is 0.
    EXPECT_NE(0u, tiled & COBJ_FORMAT_VRLC_BIT);
    EXPECT_EQ(0u, gles_format_gpu_format(nullptr, 2, 0, COBJ_LAYOUT_LINEAR, 1) & COBJ_FORMAT_VRLC_BIT);
    EXPECT_EQ(0u, gles_format_gpu_format(nullptr, 2, 0, COBJ_LAYOUT_ADAPTIVE_64, 0) & COBJ_FORMAT_VRLC_BIT);
    // Rows 26 and 27 share id 126, but row 27 is judged by its VRLC id 130,
    // which may not be compressed.
    EXPECT_NE(0u, gles_format_gpu_format(nullptr, 26, 0, COBJ_LAYOUT_ADAPTIVE_64, 1) & COBJ_FORMAT_VRLC_BIT);
    EXPECT_EQ(0u, gles_format_gpu_format(nullptr, 27, 0, COBJ_LAYOUT_ADAPTIVE_64, 1) & COBJ_FORMAT_VRLC_BIT);
    // The padded bit follows the row and not the layout: depth row 17 has it even in the linear
    // layout, colour row 2 does not.
    EXPECT_NE(0u, gles_format_gpu_format(nullptr, 17, 0, COBJ_LAYOUT_LINEAR, 0) & COBJ_FORMAT_PADDED_BIT);
    EXPECT_EQ(0u, gles_format_gpu_format(nullptr, 2, 0, COBJ_LAYOUT_LINEAR, 0) & COBJ_FORMAT_PADDED_BIT);
    // A custom row has no table entry to build a word from. The GPU form answers with id 0 and
    // selector 6, which no table sample in these tests uses, while the client form is 0 as a
    // whole.
    const cobj_format none = gles_format_gpu_format(nullptr, GLES_FORMAT_CUSTOM, 0, COBJ_LAYOUT_LINEAR, 0);
    EXPECT_EQ(0u, cobj_format_id(none));
    EXPECT_EQ(6u, cobj_swizzle.get[0](&none));
    EXPECT_EQ(0u, gles_format_gpu_format(nullptr, GLES_FORMAT_CUSTOM, 1, COBJ_LAYOUT_LINEAR, 0));

    // For depth and stencil rows the client word may carry a different id from the GPU word. Row
    // 17 is 124 here but 125 in DepthStencilSwizzle, and row 27 is 260 here but 126 on the GPU.
    // Colour row 4 keeps the id and selectors of its table entry.
    const struct {
        uint32_t row;
        uint32_t id;
        uint32_t selectors[4];
    } client[] = {
        {17, 124, {0, 4, 4, 5}}, {21, 124, {0, 4, 4, 5}}, {19, 258, {0, 4, 4, 5}}, {20, 259, {0, 1, 4, 4}},
        {23, 126, {0, 4, 4, 5}}, {25, 127, {0, 0, 0, 5}}, {27, 260, {0, 1, 4, 4}}, {4, 2, {3, 2, 1, 0}},
    };
    for (const auto& c : client) {
        SCOPED_TRACE(c.row);
        const cobj_format word = gles_format_gpu_format(nullptr, c.row, 1, COBJ_LAYOUT_LINEAR, 0);
        EXPECT_EQ(c.id, cobj_format_id(word));
        for (uint32_t s = 0; s < 4; ++s) {
            EXPECT_EQ(c.selectors[s], cobj_swizzle.get[s](&word)) << "selector " << s;
        }
    }
}

TEST(GlesFormatWord, SwizzleFindsTheRowOfAWord)
{
    // The names spell what each channel reads: rgb1 has the constant one in alpha, rg01 has it in
    // blue and component 3 in alpha, and odd is a rotation that fits no table row sampled above.
    const uint32_t rgba[4] = {0, 1, 2, 3};
    const uint32_t rgb1[4] = {0, 1, 2, 5};
    const uint32_t rg01[4] = {0, 1, 5, 3};
    const uint32_t odd[4] = {3, 0, 1, 2};
    const cobj_format words[] = {
        cobj_format_make(37, rgb1, 16, 0), cobj_format_make(37, rg01, 16, 0), cobj_format_make(37, odd, 16, 0),
        cobj_format_make(23, rgba, 16, 0),
    };
    EXPECT_EQ(2u, gles_format_swizzle(&words[0]).row) << "not row 1: id 37 is RGBA8";
    // A word with id 37 whose blue is the constant one resolves to row 1. The entry then reports
    // the row's own id 23 and alpha selector 5, not the 37 and 3 of the word, so neither can be
    // read back from it as the input.
    const gles_format blue_one = gles_format_swizzle(&words[1]);
    EXPECT_EQ(1u, blue_one.row);
    EXPECT_EQ(23u, blue_one.format_id);
    EXPECT_EQ(5u, blue_one.selector[3]);
    const gles_format reordered = gles_format_swizzle(&words[2]);
    EXPECT_EQ(2u, reordered.row) << "the row's own selectors are reported";
    EXPECT_EQ(3u, reordered.selector[3]);
    EXPECT_EQ(1u, gles_format_swizzle(&words[3]).row);
    // A null word is accepted and gives row 0, not a custom entry.
    EXPECT_EQ(0u, gles_format_swizzle(nullptr).row);

    // Id 203 belongs to no table row, so the entry is custom and keeps the word's own id, which
    // lets gles_format_to_pixel_format rebuild the word further down.
    const cobj_format yuv = cobj_format_make(203, rgba, 16, 0);
    const gles_format custom = gles_format_swizzle(&yuv);
    EXPECT_EQ(GLES_FORMAT_CUSTOM, custom.row);
    EXPECT_EQ(203u, custom.format_id);
    const cobj_format unknown = cobj_format_make(230, rg01, 16, 0);
    EXPECT_EQ(GLES_FORMAT_CUSTOM, gles_format_swizzle(&unknown).row);
    // The two lookups part ways on an id without a row: gles_format_swizzle makes a custom entry
    // of it, while this one returns row 0 and so loses the id.
    EXPECT_EQ(0u, gles_format_from_pixel_format(unknown));
    EXPECT_EQ(1u, gles_format_from_pixel_format(cobj_format_make(23, rgb1, 16, 2)));
    EXPECT_EQ(cobj_format_make(203, rgba, 16, 0), gles_format_to_pixel_format(&custom));
    // An imported YV12 word (BT.709, narrow range, V before U) comes back
    // whole from its custom entry, in the linear layout.
    const cobj_format yv12 = 0x44008CA000ull | (uint64_t{COBJ_LAYOUT_ADAPTIVE_64} << COBJ_FORMAT_LAYOUT_SHIFT);
    const gles_format imported = gles_format_swizzle(&yv12);
    EXPECT_EQ(GLES_FORMAT_CUSTOM, imported.row);
    EXPECT_EQ(202u, imported.format_id);
    EXPECT_EQ(0x44008CA000ull, gles_format_to_pixel_format(&imported));
    // A VRLC-compressed NV12 buffer: in the linear layout nothing is
    // compressed, but the colour space stays.
    const cobj_format vrlc_nv12 =
        0x30008CB000ull | COBJ_FORMAT_VRLC_BIT | (uint64_t{COBJ_LAYOUT_TILED_32X4} << COBJ_FORMAT_LAYOUT_SHIFT);
    const gles_format compressed = gles_format_swizzle(&vrlc_nv12);
    EXPECT_EQ(GLES_FORMAT_CUSTOM, compressed.row);
    EXPECT_EQ(0x30008CB000ull, gles_format_to_pixel_format(&compressed));
}

TEST(GlesFormatWord, AstcBlockSizes)
{
    // The 2D rows form two runs in the same block order, 40 to 53 and 54 to 67, and the 3D rows
    // two more, 68 to 77 and 78 to 87. Row 61 is the eighth of its run, 8x8, and row 83 the sixth
    // of its run, 5x5x4. Row 2 is not compressed and reports a 1x1x1 block, so dividing by the
    // block size leaves its extent as it is.
    const struct {
        uint32_t row;
        cobj_size block;
    } cases[] = {
        {40, {4, 4, 1}},  {53, {12, 12, 1}}, {54, {4, 4, 1}},  {61, {8, 8, 1}},  {67, {12, 12, 1}},
        {68, {3, 3, 3}},  {77, {6, 6, 6}},   {78, {3, 3, 3}},  {83, {5, 5, 4}},  {2, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        // Cleared for each case. No expected block has a zero side, so a call that writes nothing
        // fails instead of passing on the previous result.
        cobj_size got{};
        gles_compressed_format_block(c.row, &got);
        EXPECT_EQ(c.block.width, got.width) << c.row;
        EXPECT_EQ(c.block.height, got.height) << c.row;
        EXPECT_EQ(c.block.depth, got.depth) << c.row;
    }
}


// Builds a linear word from an id and the selectors for red, green, blue and alpha, in that order.
// No table row is consulted, so the id may be one the table does not hold.
cobj_format MakeWord(uint32_t id, uint32_t r, uint32_t g, uint32_t b, uint32_t a)
{
    const uint32_t selectors[4] = {r, g, b, a};
    return cobj_format_make(id, selectors, 16, COBJ_LAYOUT_LINEAR);
}

// Builds the entry by hand instead of through gles_format_swizzle, so it is custom for whatever id
// is given, even 125, which belongs to a depth row. The word goes in as well, since equality of
// custom entries depends on it.
gles_format CustomEntry(uint32_t id, uint32_t r, uint32_t g, uint32_t b, uint32_t a)
{
    const cobj_format word = MakeWord(id, r, g, b, a);
    return gles_format{GLES_FORMAT_CUSTOM, id, {r, g, b, a}, word};
}

TEST(GlesFormatFacts, ComponentSizesPerChannel)
{
    const struct {
        const char* name;
        cobj_format word;
        // Bits per channel after the selectors are applied. In alpha8 red, green and blue select
        // the constant 4 and count 0 bits, while alpha selects component 0 and counts 8.
        // Block-compressed and YUV ids have no fixed size per channel and give 0 throughout.
        uint32_t bits[4];
    } cases[] = {
        // Selectors reorder the components: R of RGB565 is component 2.
        {"RGB565", MakeWord(4, 2, 1, 0, 5), {5, 6, 5, 0}},
        {"RGBA4", MakeWord(2, 3, 2, 1, 0), {4, 4, 4, 4}},
        {"RGB10_A2", MakeWord(64, 0, 1, 2, 3), {10, 10, 10, 2}},
        {"RGBA32F", MakeWord(109, 0, 1, 2, 3), {32, 32, 32, 32}},
        {"alpha8", MakeWord(9, 4, 4, 4, 0), {0, 0, 0, 8}},
        {"RGB9_E5", MakeWord(123, 0, 1, 2, 5), {9, 9, 9, 0}},
        {"ETC2", MakeWord(147, 0, 1, 2, 5), {0, 0, 0, 0}},
        {"ASTC 4x4", MakeWord(185, 0, 1, 2, 3), {0, 0, 0, 0}},
        {"YUV", MakeWord(200, 0, 1, 2, 5), {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        for (uint32_t ch = 0; ch < 4; ++ch) {
            EXPECT_EQ(c.bits[ch], gles_format_component_size(c.word, ch)) << c.name << " channel " << ch;
        }
    }
}

TEST(GlesFormatFacts, ComponentTypesOfRowsAndCustomEntries)
{
    const uint32_t N = GLES_COMPONENT_NONE, U = GLES_COMPONENT_UNORM, S = GLES_COMPONENT_SNORM,
                   F = GLES_COMPONENT_FLOAT, UI = GLES_COMPONENT_UINT, I = GLES_COMPONENT_INT;
    const struct {
        gles_format reference;
        // The class belongs to the format as a whole, the types to single channels: row 101 is
        // UNORM as a class, yet only its red has a type. The custom YUV entry differs from row 1,
        // as its alpha reports UNORM although its selector is the constant 5.
        uint32_t klass;
        uint32_t types[4];
    } cases[] = {
        {gles_format_reference(2), U, {U, U, U, U}},
        // Constant alpha and zero channels carry no type.
        {gles_format_reference(1), U, {U, U, U, N}},
        {gles_format_reference(101), U, {U, N, N, N}},
        {gles_format_reference(103), S, {S, S, S, S}},
        {gles_format_reference(114), F, {F, F, F, F}},
        {gles_format_reference(123), UI, {UI, UI, UI, UI}},
        {gles_format_reference(135), I, {I, I, I, I}},
        {gles_format_reference(121), F, {F, F, F, N}},
        {gles_format_reference(40), U, {U, U, U, U}},
        {gles_format_reference(87), U, {U, U, U, U}},
        {CustomEntry(200, 0, 1, 2, 5), U, {U, U, U, U}},
        {gles_format_reference(0), N, {N, N, N, N}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "row " << c.reference.row << " id " << c.reference.format_id);
        EXPECT_EQ(c.klass, gles_format_type_class(&c.reference));
        for (uint32_t ch = 0; ch < 4; ++ch) {
            EXPECT_EQ(c.types[ch], gles_format_component_type(&c.reference, ch)) << "channel " << ch;
        }
    }
    // Indexed by the raw component code. Code 6 lies past the last kind and must give 0, the same
    // value as GL_NONE.
    const uint32_t enums[7] = {GL_NONE, GL_UNSIGNED_NORMALIZED, GL_SIGNED_NORMALIZED, GL_FLOAT, GL_UNSIGNED_INT,
                               GL_INT, 0};
    for (uint32_t code = 0; code < 7; ++code) {
        EXPECT_EQ(enums[code], gles_component_type_enum(code)) << "code " << code;
    }
}

TEST(GlesFormatFacts, DepthTypeAndTypeSizeOfRows)
{
    // A depth type of 0 marks a row without depth, among them the stencil-only row 25. The type
    // size is in bytes, and a packed type counts as one unit: GL_UNSIGNED_SHORT_4_4_4_4 in row 4
    // is 2 for all four channels, and row 27 gives 4, the size of one of its 32-bit words.
    const struct {
        uint32_t row;
        uint32_t depth_type;
        uint32_t type_size;
    } cases[] = {
        {2, 0, 1},
        {4, 0, 2},
        {103, 0, 1},
        {110, 0, 2},  // GL_HALF_FLOAT
        {8, 0, 0},    // GL_HALF_FLOAT_OES has no size of its own
        {17, GL_UNSIGNED_NORMALIZED, 2},
        {21, GL_UNSIGNED_NORMALIZED, 2},
        {20, GL_UNSIGNED_NORMALIZED, 4},
        {24, GL_UNSIGNED_NORMALIZED, 4},
        {26, GL_FLOAT, 4},
        {27, GL_FLOAT, 4},
        {25, 0, 1},
        {121, 0, 4},
        {116, 0, 4},
        {30, 0, 0},
        {GLES_FORMAT_CUSTOM, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.depth_type, gles_format_depth_type(c.row)) << "row " << c.row;
        EXPECT_EQ(c.type_size, gles_format_type_size(c.row)) << "row " << c.row;
    }
}

TEST(GlesFormatFacts, EntryEquality)
{
    const gles_format rgba = gles_format_reference(2);
    const gles_format rgb = gles_format_reference(1);
    const gles_format yuv = CustomEntry(200, 0, 1, 2, 5);
    const gles_format yuv_again = CustomEntry(200, 0, 1, 2, 5);
    const gles_format yuv_swapped = CustomEntry(200, 2, 1, 0, 5);
    const gles_format other_yuv = CustomEntry(201, 0, 1, 2, 5);
    // The result is compared with exactly 1 or 0. Table entries differ by row, and custom entries
    // with the same row value differ as soon as the id or the selectors do.
    EXPECT_EQ(1, gles_format_entry_equal(&rgba, &rgba));
    EXPECT_EQ(0, gles_format_entry_equal(&rgba, &rgb));
    EXPECT_EQ(0, gles_format_entry_equal(&rgba, &yuv));
    EXPECT_EQ(1, gles_format_entry_equal(&yuv, &yuv_again));
    EXPECT_EQ(0, gles_format_entry_equal(&yuv, &yuv_swapped));
    EXPECT_EQ(0, gles_format_entry_equal(&yuv, &other_yuv));

    // Entries of imported YUV words keep the words: NV12 and NV21 share id
    // and swizzle but not their chroma order, and ranges differ too.
    const cobj_format nv12_word = 0x30008CB000;
    const cobj_format nv21_word = 0x34008CB000;
    const cobj_format nv12_full_word = 0x38008CB000;
    const gles_format nv12 = gles_format_swizzle(&nv12_word);
    const gles_format nv12_again = gles_format_swizzle(&nv12_word);
    const gles_format nv21 = gles_format_swizzle(&nv21_word);
    const gles_format nv12_full = gles_format_swizzle(&nv12_full_word);
    // Aborts the test if NV12 resolved to a table row, because the comparisons below are about
    // custom entries and would then say nothing of the stored word.
    ASSERT_EQ(GLES_FORMAT_CUSTOM, nv12.row);
    EXPECT_EQ(1, gles_format_entry_equal(&nv12, &nv12_again));
    EXPECT_EQ(0, gles_format_entry_equal(&nv12, &nv21));
    EXPECT_EQ(0, gles_format_entry_equal(&nv12, &nv12_full));
}

TEST(GlesFormatWord, DepthStencilSwizzle)
{
    const struct {
        uint32_t row;
        // Matters only for rows that hold both depth and stencil: row 20 goes from id 129 to 251
        // and its red moves to component 3. Depth-only row 17 and stencil-only row 25 give the
        // same word either way.
        int stencil;
        uint32_t id;
        uint32_t selectors[4];
    } cases[] = {
        // Sized depth reads as red; the unsized twins as luminance.
        {17, 0, 125, {0, 4, 4, 5}},
        {21, 0, 125, {0, 0, 0, 5}},
        {17, 1, 125, {0, 4, 4, 5}},
        {21, 1, 125, {0, 0, 0, 5}},
        {20, 0, 129, {0, 4, 4, 5}},
        {24, 0, 129, {0, 0, 0, 5}},
        // Stencil sampling of a depth/stencil row reads the stencil view.
        {20, 1, 251, {3, 4, 4, 5}},
        {24, 1, 251, {3, 4, 4, 5}},
        {25, 0, 127, {0, 4, 4, 5}},
        {25, 1, 127, {0, 4, 4, 5}},
        {26, 0, 126, {0, 4, 4, 5}},
        // Colour rows are left alone.
        {2, 1, 37, {0, 1, 2, 3}},
        {7, 0, 9, {0, 0, 0, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "row " << c.row << " stencil sampling " << c.stencil);
        const gles_format reference = gles_format_reference(c.row);
        // Built with a tiled layout and without compression, so the checks below can tell a
        // rewrite that keeps the layout from one that rebuilds the word as linear.
        const cobj_format in = gles_format_gpu_format(nullptr, c.row, 0, COBJ_LAYOUT_ADAPTIVE_64, 0);
        const cobj_format out = gles_format_depth_stencil_swizzle(&reference, in, c.stencil);
        EXPECT_EQ(c.id, cobj_format_id(out));
        EXPECT_EQ(COBJ_LAYOUT_ADAPTIVE_64, cobj_format_layout(out));
        // Compared with the input and not with a fixed value, since the depth row 17 has the bit
        // and the colour row 2 does not. The rewrite may touch neither case.
        EXPECT_EQ(in & COBJ_FORMAT_PADDED_BIT, out & COBJ_FORMAT_PADDED_BIT);
        for (uint32_t s = 0; s < 4; ++s) {
            EXPECT_EQ(c.selectors[s], cobj_swizzle.get[s](&out)) << "selector " << s;
        }
    }
    // Id 125 is the one that row 17 has its selectors rewritten for, but a custom entry must get
    // its word back bit for bit, even with stencil sampling asked for.
    const gles_format custom = CustomEntry(125, 0, 0, 0, 5);
    const cobj_format word = MakeWord(125, 0, 0, 0, 5);
    EXPECT_EQ(word, gles_format_depth_stencil_swizzle(&custom, word, 1));
}

TEST(GlesFormatWord, LayoutAndDepthStencilIds)
{
    const cobj_format vrlc = gles_format_gpu_format(nullptr, 2, 0, COBJ_LAYOUT_ADAPTIVE_64, 1);
    ASSERT_NE(0u, vrlc & COBJ_FORMAT_VRLC_BIT);
    const cobj_format linear = gles_format_word_set_layout(vrlc, COBJ_LAYOUT_LINEAR);
    // Going linear clears the compression bit together with the layout field and leaves every
    // other bit alone. Keeping the compression bit would describe a compressed linear image, which
    // gles_format_gpu_format does not produce for this row either.
    EXPECT_EQ(vrlc & ~(COBJ_FORMAT_VRLC_BIT | (COBJ_FORMAT_LAYOUT_MASK << COBJ_FORMAT_LAYOUT_SHIFT)), linear);
    const cobj_format depth = gles_format_gpu_format(nullptr, 17, 0, COBJ_LAYOUT_LINEAR, 0);
    const cobj_format tiled = gles_format_word_set_layout(depth, COBJ_LAYOUT_TILED_16);
    EXPECT_EQ(COBJ_LAYOUT_TILED_16, cobj_format_layout(tiled));
    // Unlike compression, the padded bit is a property of the depth format and survives a change
    // of layout.
    EXPECT_NE(0u, tiled & COBJ_FORMAT_PADDED_BIT);

    // The range runs past both ends of the depth and stencil ids, so neighbours such as 123 and
    // 131 are checked to be neither. 127 is stencil only, 124 to 126 are depth only, and 128 to
    // 130 are both.
    for (uint32_t id = 120; id <= 132; ++id) {
        const cobj_format word = MakeWord(id, 0, 1, 2, 3);
        const bool depth_id = id == 124 || id == 125 || id == 126 || id == 128 || id == 129 || id == 130;
        const bool stencil_id = id >= 127 && id <= 130;
        // The functions must return exactly 1 or 0: a non-zero value such as a masked bit would
        // fail against the converted bool.
        EXPECT_EQ(depth_id ? 1 : 0, gles_format_word_has_depth(word)) << "id " << id;
        EXPECT_EQ(stencil_id ? 1 : 0, gles_format_word_has_stencil(word)) << "id " << id;
        EXPECT_EQ(id == 123 ? 1 : 0, cobj_format_is_rgb9e5(&word)) << "id " << id;
    }
}

}  // namespace
