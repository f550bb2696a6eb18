// The format checks that record GL errors, on real contexts of both APIs.
#include <gtest/gtest.h>

#include "gles/cstate/objects/texture/gles_format_checks.h"
#include "gles/cstate/tests/gles_state_fixture.h"

namespace {

// Runs the format helpers on real contexts and compares their results, output values and recorded
// GL errors with tables of cases. The helpers decide whether a framebuffer copy may convert
// between two formats, round renderbuffer sample counts, and turn unpack state into byte offsets,
// pitches and sizes. Format words for the copy checks are put together here from an id and four
// channel selectors, while the other tests name formats by table row. Many expected values are
// spelled out as products so that the arithmetic behind them can be followed.
cobj_format Word(uint32_t id, uint32_t r, uint32_t g, uint32_t b, uint32_t a)
{
    const uint32_t selectors[4] = {r, g, b, a};
    return cobj_format_make(id, selectors, 16, COBJ_LAYOUT_LINEAR);
}

class GlesFormatChecks : public GlesStateTest {};

TEST_F(GlesFormatChecks, CopyTexSourceAgainstDestination)
{
    // Words with the same id can still behave differently, because the selectors count too. rgba8
    // and rgba8_opaque differ only in the last one, 3 against 5, and that alone decides whether an
    // ES 1 copy from rgb565 is refused. r8, luminance8 and alpha8 likewise share id 9.
    const cobj_format rgb565 = Word(4, 2, 1, 0, 5);
    const cobj_format rgb8 = Word(23, 0, 1, 2, 5);
    const cobj_format rgba8 = Word(37, 0, 1, 2, 3);
    const cobj_format rgba8_opaque = Word(37, 0, 1, 2, 5);
    const cobj_format srgba8 = Word(43, 0, 1, 2, 3);
    const cobj_format rgba32f = Word(109, 0, 1, 2, 3);
    const cobj_format rgb10a2 = Word(64, 0, 1, 2, 3);
    const cobj_format r8 = Word(9, 0, 4, 4, 5);
    const cobj_format rg8 = Word(16, 0, 1, 4, 5);
    const cobj_format luminance8 = Word(9, 0, 0, 0, 5);
    const cobj_format alpha8 = Word(9, 4, 4, 4, 0);
    const gles_message_id ok = GLES_MESSAGE_NO_ERROR;
    // The first three rows show what relaxes the channel size rule: rgb565 into rgb8 fails on ES
    // 3, but passes with the relaxed flag or on ES 1. The flag does not lift the data type rule,
    // since rgba8 into rgba32f is refused with it set. An sRGB mismatch is refused in both
    // directions.
    const struct {
        int major;
        cobj_format source;
        cobj_format destination;
        int relaxed;
        gles_message_id message;
    } cases[] = {
        {3, rgb565, rgb8, 0, GLES_MESSAGE_COPY_TEX_CHANNEL_SIZES},
        {3, rgb565, rgb8, 1, ok},
        {1, rgb565, rgb8, 0, ok},
        {3, rgb565, rgba8, 0, GLES_MESSAGE_COPY_TEX_CHANNEL_SIZES},
        // No alpha in the source, and the texture's alpha is not a constant.
        {1, rgb565, rgba8, 0, GLES_MESSAGE_COPY_TEX_MISSING_CHANNEL},
        {1, rgb565, rgba8_opaque, 0, ok},
        {3, rgba8, rgba8, 0, ok},
        {3, rgba8, rgba32f, 1, GLES_MESSAGE_COPY_TEX_DATA_TYPES},
        {3, rgb10a2, rgba8, 1, GLES_MESSAGE_COPY_TEX_DATA_TYPES},
        {3, rgb10a2, rgb10a2, 0, ok},
        {3, rgba8, srgba8, 0, GLES_MESSAGE_COPY_TEX_SRGB},
        {3, srgba8, rgba8, 0, GLES_MESSAGE_COPY_TEX_SRGB},
        {3, r8, rg8, 0, GLES_MESSAGE_COPY_TEX_MISSING_CHANNEL},
        {3, r8, luminance8, 0, ok},
        {3, alpha8, rgba8, 0, GLES_MESSAGE_COPY_TEX_MISSING_CHANNEL},
        // A channel the destination lacks is simply dropped.
        {3, rgba8, r8, 0, ok},
    };
    // Indexed directly by the major version of a case. Slots 0 and 2 stay null, so a case for
    // another version needs its context created here first.
    gles_context* contexts_by_major[4] = {};
    contexts_by_major[1] = Create(1);
    contexts_by_major[3] = Create(3);
    ASSERT_NE(nullptr, contexts_by_major[1]);
    ASSERT_NE(nullptr, contexts_by_major[3]);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "ES " << c.major << " source id " << cobj_format_id(c.source)
                                        << " destination id " << cobj_format_id(c.destination) << " relaxed "
                                        << c.relaxed);
        gles_context* context = contexts_by_major[c.major];
        const int passed = gles_copy_tex_check_formats(context, c.source, c.destination, c.relaxed);
        // The check returns 1 for an allowed copy and 0 for a refused one, and a refusal also
        // records GL_INVALID_OPERATION.
        EXPECT_EQ(c.message == ok ? 1 : 0, passed);
        if (c.message == ok) {
            EXPECT_NO_GL_ERROR(context);
        } else {
            EXPECT_GL_ERROR(context, GLES_ERROR_INVALID_OPERATION, c.message);
        }
    }
}

TEST_F(GlesFormatChecks, RenderbufferSampleCounts)
{
    gles_context* context = Create(3);
    ASSERT_NE(nullptr, context);
    // The count is passed by pointer and rounded up to a supported one: for row 2, 1 becomes 2, 3
    // becomes 4 and 4 stays. A refused count is left unchanged. Zero and 5 share one message,
    // while a negative count has its own.
    const struct {
        uint32_t row;
        int32_t samples;
        int result;
        int32_t samples_after;
        uint32_t kind;
        gles_message_id message;
    } cases[] = {
        {2, 3, 1, 4, 0, GLES_MESSAGE_NO_ERROR},
        {2, 1, 1, 2, 0, GLES_MESSAGE_NO_ERROR},
        {2, 4, 1, 4, 0, GLES_MESSAGE_NO_ERROR},
        {2, 0, 0, 0, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_SAMPLES},
        {2, 5, 0, 5, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_SAMPLES},
        {2, -1, 0, -1, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_SAMPLES_NEGATIVE},
        // A row without the multisample flag refuses quietly.
        {7, 2, 0, 2, 0, GLES_MESSAGE_NO_ERROR},
        {GLES_FORMAT_CUSTOM, 2, 0, 2, 0, GLES_MESSAGE_NO_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "row " << c.row << " samples " << c.samples);
        // The check writes through the pointer, so it gets a copy and the table keeps the input.
        int32_t samples = c.samples;
        EXPECT_EQ(c.result, gles_renderbuffer_check_samples(context, c.row, &samples));
        EXPECT_EQ(c.samples_after, samples);
        // A kind of 0 expects no error, which is how the quiet refusals differ from the recorded
        // ones.
        EXPECT_GL_ERROR(context, c.kind, c.message);
    }
}

// Client layouts checked against where GL puts texel (x, y, z) under the
// unpack state: skip, row length, alignment and image height.
TEST_F(GlesFormatChecks, UploadLayoutsFollowTheUnpackState)
{
    gles_context* context = Create(3);
    ASSERT_NE(nullptr, context);
    // Traced for RGB8: 7 texels of 3 bytes are 21, padded to 24 a row, and 4 rows make an image of
    // 96. Skipping 2 pixels, 1 row and 1 image gives offset 6 + 24 + 96 = 126. The span runs from
    // that first texel to the end of the last one, 96 + 2 * 24 + 15 = 159, so it excludes both the
    // offset and the padding after the last row.
    const struct {
        const char* name;
        uint32_t row;
        cobj_size size;
        gles_pixel_store unpack;  // row length, skip rows, skip pixels, image height, skip images, alignment
        uint64_t offset;
        uint32_t x_step_bits;
        uint32_t row_pitch_bits;
        uint64_t image_stride;
        uint64_t spanned;
    } cases[] = {
        // 3-byte texels, 7 per row padded to 24 bytes.
        {"RGB8", 1, {5, 3, 2}, {7, 1, 2, 4, 1, 4}, 3 * 2 + 24 * (1 + 4 * 1), 24, 24 * 8, 24 * 4,
         3 * 5 + 24 * (2 + 4 * 1)},
        {"RGBA8 aligned 8", 2, {3, 2, 1}, {3, 0, 0, 2, 0, 8}, 0, 32, 16 * 8, 32, 4 * 3 + 16},
        {"RGB565 tight", 5, {4, 4, 1}, {4, 0, 1, 4, 0, 1}, 2, 16, 64, 32, 8 + 8 * 3},
        // Depth client data is packed as GL lays it out: 16 bits.
        {"DEPTH16", 17, {2, 2, 1}, {2, 0, 0, 2, 0, 4}, 0, 16, 32, 8, 4 + 4},
        {"RGBA32F", 114, {1, 1, 1}, {1, 0, 0, 1, 0, 4}, 0, 128, 128, 16, 16},
        // Compressed rows count blocks and ignore the unpack state.
        {"ETC2 4x4", 30, {10, 9, 2}, {99, 9, 9, 99, 9, 8}, 0, 64, 3 * 8 * 8, 3 * 8 * 3, 2 * 3 * 8 * 3},
        {"ASTC 3x3x3", 68, {7, 7, 4}, {0, 0, 0, 0, 0, 4}, 0, 128, 3 * 16 * 8, 3 * 16 * 3, 2 * 3 * 16 * 3},
        {"empty", 2, {0, 4, 1}, {0, 0, 0, 4, 0, 4}, 0, 32, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gles_upload_layout layout;
        // An empty size also succeeds: the row of width 0 expects 0 with a pitch, stride and span
        // of 0.
        ASSERT_EQ(0, gles_format_upload_prepare(context, &layout, c.row, &c.size, &c.unpack));
        EXPECT_EQ(c.offset, layout.offset);
        EXPECT_EQ(c.x_step_bits, layout.x_step_bits);
        EXPECT_EQ(c.row_pitch_bits, layout.row_pitch_bits);
        EXPECT_EQ(c.image_stride, layout.image_stride);
        EXPECT_EQ(c.spanned, layout.bytes_spanned);
        EXPECT_EQ(gles_format_gpu_format(context, c.row, 1, COBJ_LAYOUT_LINEAR, 0), layout.format);
    }
    // The size alone gives the same totals as the spans above. 10 x 9 x 2 in 4 x 4 blocks is 3 x 3
    // blocks in 2 images, 144 bytes; 7 x 7 x 4 in 3 x 3 x 3 blocks is 3 x 3 x 2 blocks, 288 bytes.
    EXPECT_EQ(3u * 8 * 3 * 2, gles_format_upload_layout(context, 30, 10, 9, 2));
    EXPECT_EQ(3u * 16 * 3 * 2, gles_format_upload_layout(context, 68, 7, 7, 4));
    EXPECT_NO_GL_ERROR(context);
}

TEST_F(GlesFormatChecks, UploadLayoutsRefuseWhatDoesNotFit)
{
    gles_context* context = Create(3);
    ASSERT_NE(nullptr, context);
    // Result 3 means a quantity did not fit. A pitch must stay below 2^31 bits: 2^26 texels of 32
    // bits reach it exactly, and one texel fewer fits. An image stride must fit in 32 bits: (2^26
    // - 1) * 4 bytes times 17 rows is about 4.56 * 10^9, past 2^32. Skipping 0x10000000 pixels of
    // 16 bytes gives an offset of 2^32.
    const struct {
        const char* name;
        uint32_t row;
        cobj_size size;
        gles_pixel_store unpack;
        int result;
    } cases[] = {
        {"row bytes past 32 bits", 2, {1, 1, 1}, {0x40000000, 0, 0, 1, 0, 4}, 3},
        {"row pitch in bits past 31", 2, {1, 1, 1}, {1 << 26, 0, 0, 1, 0, 4}, 3},
        {"last pitch that fits", 2, {1, 1, 1}, {(1 << 26) - 1, 0, 0, 1, 0, 4}, 0},
        {"image stride", 2, {1, 1, 1}, {(1 << 26) - 1, 0, 0, 17, 0, 4}, 3},
        {"skipped images", 2, {1, 1, 1}, {1 << 20, 0, 0, 1 << 12, 1 << 12, 4}, 3},
        {"skipped pixels", 114, {1, 1, 1}, {1, 0, 0x10000000, 1, 0, 4}, 3},
        {"span", 2, {1, 0x10000, 1}, {1 << 20, 0, 0, 1, 0, 4}, 3},
        // A row of compressed blocks whose bit count reaches 2^31 - 1.
        {"compressed row", 30, {1u << 27, 4, 1}, {0, 0, 0, 0, 0, 4}, 3},
        {"widest compressed row", 30, {(1u << 27) - 4, 4, 1}, {0, 0, 0, 0, 0, 4}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gles_upload_layout layout;
        EXPECT_EQ(c.result, gles_format_upload_prepare(context, &layout, c.row, &c.size, &c.unpack));
    }
    // This variant has no status to return, so 0 bytes stands for a size that does not fit.
    // Neither function records a GL error; that is left to the caller.
    EXPECT_EQ(0u, gles_format_upload_layout(context, 30, 1u << 27, 4, 1));
    EXPECT_NO_GL_ERROR(context);
}

TEST_F(GlesFormatChecks, CompressedImageSizeFromTheUnpackState)
{
    gles_context* context = Create(3);
    ASSERT_NE(nullptr, context);
    // With no size passed in, the row length and image height serve as the extent: 10 x 9 texels
    // are 3 x 3 blocks of 8 bytes, 72 in all.
    const gles_pixel_store etc2{10, 0, 0, 9, 0, 4};
    EXPECT_EQ(3u * 8 * 3, gles_format_upload_prepare_compressed(context, 30, &etc2));
    // An uncompressed row still honours the alignment: 21 bytes are padded to 24, times 4 rows.
    const gles_pixel_store rgb8{7, 0, 0, 4, 0, 4};
    EXPECT_EQ(24u * 4, gles_format_upload_prepare_compressed(context, 1, &rgb8));
    EXPECT_NO_GL_ERROR(context);
    // The same overflowing stride as in the refusal table, but this function records
    // GL_OUT_OF_MEMORY itself besides returning 0.
    const gles_pixel_store too_tall{(1 << 26) - 1, 0, 0, 17, 0, 4};
    EXPECT_EQ(0u, gles_format_upload_prepare_compressed(context, 2, &too_tall));
    EXPECT_GL_ERROR(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_EXECUTION_FAILED);
}

}  // namespace
