// The format checks that record GL errors, on real contexts of both APIs.
#include <gtest/gtest.h>

#include "gles/cstate/gles_format_checks.h"
#include "gles/cstate/tests/gles_state_fixture.h"

namespace {

// Runs two format checks against real contexts and compares both the returned flag and the GL
// error left pending. Each test walks a table of cases on contexts made by the fixture, which also
// destroys them. Contexts are shared between cases, so the error check that ends each round must
// clear the pending pair before the next one starts. Format words are built here from an id and
// four channel selectors, so two words can share an id and still differ in their channels.
cobj_format Word(uint32_t id, uint32_t r, uint32_t g, uint32_t b, uint32_t a)
{
    const uint32_t selectors[4] = {r, g, b, a};
    return cobj_format_make(id, selectors, 16, COBJ_LAYOUT_LINEAR);
}

class GlesFormatChecks : public GlesStateTest {};

TEST_F(GlesFormatChecks, CopyTexSourceAgainstDestination)
{
    const cobj_format rgb565 = Word(4, 2, 1, 0, 5);
    const cobj_format rgb8 = Word(23, 0, 1, 2, 5);
    const cobj_format rgba8 = Word(37, 0, 1, 2, 3);
    // Differs from rgba8 only in the last selector, 5 instead of 3. On ES 1 that alone turns the
    // rgb565 copy from a missing-channel error into a pass.
    const cobj_format rgba8_opaque = Word(37, 0, 1, 2, 5);
    const cobj_format srgba8 = Word(43, 0, 1, 2, 3);
    const cobj_format rgba32f = Word(109, 0, 1, 2, 3);
    const cobj_format rgb10a2 = Word(64, 0, 1, 2, 3);
    const cobj_format r8 = Word(9, 0, 4, 4, 5);
    const cobj_format rg8 = Word(16, 0, 1, 4, 5);
    const cobj_format luminance8 = Word(9, 0, 0, 0, 5);
    const cobj_format alpha8 = Word(9, 4, 4, 4, 0);
    const gles_message_id ok = GLES_MESSAGE_NO_ERROR;
    const struct {
        int major;
        cobj_format source;
        cobj_format destination;
        // Passed straight to the check. With 1, ES 3 accepts rgb565 to rgb8 despite the differing
        // channel sizes, but rgba8 to rgba32f is still refused for its data type.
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
    // Indexed by major version. Slots 0 and 2 stay null, so a case may only name 1 or 3.
    gles_context* contexts_by_major[4] = {};
    contexts_by_major[1] = Create(1);
    contexts_by_major[3] = Create(3);
    // Create records a failure but still returns null, so the test must stop here before the loop
    // uses the pointer.
    ASSERT_NE(nullptr, contexts_by_major[1]);
    ASSERT_NE(nullptr, contexts_by_major[3]);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "ES " << c.major << " source id " << cobj_format_id(c.source)
                                        << " destination id " << cobj_format_id(c.destination) << " relaxed "
                                        << c.relaxed);
        gles_context* context = contexts_by_major[c.major];
        const int passed = gles_copy_tex_check_formats(context, c.source, c.destination, c.relaxed);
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
    const struct {
        uint32_t row;
        int32_t samples;
        int result;
        // The count after the call: row 2 turns 1 into 2 and 3 into 4, while a refused count such
        // as 5 is left as it was.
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
        // The check writes through this pointer, and the table is const, so each case works on a
        // copy.
        int32_t samples = c.samples;
        EXPECT_EQ(c.result, gles_renderbuffer_check_samples(context, c.row, &samples));
        EXPECT_EQ(c.samples_after, samples);
        // A quiet refusal expects kind 0, so only the result of 0 tells it from a pass.
        EXPECT_GL_ERROR(context, c.kind, c.message);
    }
}

}  // namespace
