/*
 * Checks the draw-state descriptor that cstate_build_dyd writes, by decoding single fields of the
 * output. A test edits the viewport, the template bytes or the draw state, calls Build, and
 * compares fields read back through Load and LoadFloat. The builder's inputs stay in place between
 * builds, so the steps of a test are cumulative and their order matters. Fields the builder has no
 * value for are expected to come through from the template, which several tests prove by planting
 * a marker there.
 */
#include <gtest/gtest.h>

#include <GLES3/gl32.h>
#include <string.h>

#include <initializer_list>

#include <memory>

#include "gles/cstate/draw/pso/cblend_state.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/jobs/cstate_dyd.h"
#include "gles/cstate/draw/pso/cstate_pso_stages.h"
#include "gles/cstate/state/gles_blend.h"
#include "gles/cstate/tests/gles_state_fixture.h"

namespace {

uint64_t Load(const uint8_t* dyd, cstate_field field)
{
    return cstate_field_load(dyd, field);
}

// The field holds the raw bits of a float, so they are copied rather than converted: 0x3F000000
// must read as 0.5, while a numeric cast would give 1056964608.
float LoadFloat(const uint8_t* dyd, cstate_field field)
{
    const auto bits = static_cast<uint32_t>(Load(dyd, field));
    float value;
    memcpy(&value, &bits, sizeof(value));
    return value;
}

// The draw state holds pointers to the viewport and raster members, so a test changes either one
// in place and the next Build sees it without being told.
class CstateDyd : public GlesStateTest {
protected:
    void SetUp() override
    {
        GlesStateTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        state = std::make_unique<cstate_draw_state>();
        state->mode = 1;
        state->line_width = 1.0f;
        state->viewport = &viewport;
        state->raster_template = raster;
        state->stage_mask = CSTATE_STAGE_BIT_VERTEX | CSTATE_STAGE_BIT_FRAGMENT;
    }
    // The 0xA5 fill wipes the previous result, so a byte the builder fails to write shows up as
    // garbage instead of a plausible zero or a stale value. The request and record are not reset
    // and carry over from one Build to the next.
    void Build()
    {
        memset(dyd, 0xA5, sizeof(dyd));
        cstate_build_dyd(state.get(), &request, &record, dyd);
    }
    std::unique_ptr<cstate_draw_state> state;
    gles_viewport_block viewport{{0.0f, 0.0f, 64.0f, 32.0f}, 0.0f, 1.0f, {0, 0, 64, 32}, nullptr};
    alignas(8) uint8_t raster[CSTATE_DYD_BYTES] = {};
    uint8_t dyd[CSTATE_DYD_BYTES] = {};
    cstate_job_request request{};
    cstate_draw_record record{};
};

// The sample pattern word of each count, at bytes 48-51 of the template
// and of every Dyd built from it.
TEST_F(CstateDyd, SamplePatterns)
{
    struct Case {
        uint32_t samples;
        uint8_t bytes[4];
    };
    // The order matters: the template is reused, so going from 4 samples to 8 also proves that the
    // bytes 0x6E, 0xA2 and 0xEA are cleared again. Counts 8 and 16 expect the same word as count
    // 1.
    const Case cases[] = {
        {1, {0x88, 0, 0, 0}},
        {2, {0xCC, 0x44, 0, 0}},
        {4, {0x26, 0x6E, 0xA2, 0xEA}},
        {8, {0x88, 0, 0, 0}},
        {16, {0x88, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        cstate_set_sample_pattern(raster, c.samples);
        EXPECT_EQ(0, memcmp(c.bytes, raster + 48, 4));
        Build();
        EXPECT_EQ(0, memcmp(c.bytes, dyd + 48, 4));
    }
}

TEST_F(CstateDyd, ViewportDepthAndScissor)
{
    // Edges round down to whole pixels: -10.5 to -11, 4.25 to 4 and 100.75 to 100. The offset is
    // the centre of the rounded rectangle and uses the unclamped -11, whereas MIN_X is clamped to
    // 0.
    viewport = {{-10.5f, 4.25f, 100.75f, 50.0f}, 0.25f, 0.75f, {3, 4, 90, 40}, nullptr};
    state->line_width = 2.5f;
    Build();
    EXPECT_EQ(44.5f, LoadFloat(dyd, CSTATE_DYD_X_OFFSET));  // (-11 + 100) / 2
    EXPECT_EQ(27.0f, LoadFloat(dyd, CSTATE_DYD_Y_OFFSET));  // 4 + (50 - 4) / 2
    EXPECT_EQ(0u, Load(dyd, CSTATE_DYD_MIN_X));
    EXPECT_EQ(4u, Load(dyd, CSTATE_DYD_MIN_Y));
    EXPECT_EQ(100u, Load(dyd, CSTATE_DYD_MAX_X));
    EXPECT_EQ(50u, Load(dyd, CSTATE_DYD_MAX_Y));
    EXPECT_EQ(0.5f, LoadFloat(dyd, CSTATE_DYD_Z_OFFSET));  // (near + far) / 2
    EXPECT_EQ(0.25f, LoadFloat(dyd, CSTATE_DYD_MIN_Z));
    EXPECT_EQ(0.75f, LoadFloat(dyd, CSTATE_DYD_MAX_Z));
    // The scissor maximum is inclusive: the right edge 90 and bottom edge 40 are stored as 89 and
    // 39. The viewport maximum above is stored without that subtraction.
    EXPECT_EQ(3u, Load(dyd, CSTATE_DYD_SCISSOR_MIN_X));
    EXPECT_EQ(4u, Load(dyd, CSTATE_DYD_SCISSOR_MIN_Y));
    EXPECT_EQ(89u, Load(dyd, CSTATE_DYD_SCISSOR_MAX_X));
    EXPECT_EQ(39u, Load(dyd, CSTATE_DYD_SCISSOR_MAX_Y));
    EXPECT_EQ(2.5f, LoadFloat(dyd, CSTATE_DYD_LINE_WIDTH));
    EXPECT_EQ(0u, Load(dyd, CSTATE_DYD_Z_SCALE_BYPASS));
    // The builder also writes to the draw state: this becomes 1 for an ordinary depth range and 2
    // for the flat one below.
    EXPECT_EQ(1u, state->viewport_depth_mode);

    // Zero-to-one clipping: the near plane, or the far one when reversed.
    state->clip_depth_mode = 1;
    Build();
    EXPECT_EQ(0.25f, LoadFloat(dyd, CSTATE_DYD_Z_OFFSET));
    state->depth_order = 2;
    Build();
    EXPECT_EQ(0.75f, LoadFloat(dyd, CSTATE_DYD_Z_OFFSET));

    // A flat range.
    viewport.depth_min = viewport.depth_max = 0.5f;
    // The clip mode and depth order from the steps above are still set. Even so the offset is 0
    // and not the shared depth 0.5, because equal depths switch to the bypass.
    Build();
    EXPECT_EQ(0.0f, LoadFloat(dyd, CSTATE_DYD_Z_OFFSET));
    EXPECT_EQ(1u, Load(dyd, CSTATE_DYD_Z_SCALE_BYPASS));
    EXPECT_EQ(2u, state->viewport_depth_mode);

    // A viewport entirely left of the origin keeps the template's offset.
    viewport = {{-40.0f, 0.0f, -8.0f, 16.0f}, 0.0f, 1.0f, {0, 0, 16, 16}, nullptr};
    // A written centre would replace this marker with the bits of (-40 - 8) / 2 = -24.0. MIN_X is
    // not clamped to 0 in this case, and is stored as the 32-bit two's complement of -40.
    cstate_field_store(raster, CSTATE_DYD_X_OFFSET, 0x12345678);
    Build();
    EXPECT_EQ(0x12345678u, Load(dyd, CSTATE_DYD_X_OFFSET));
    EXPECT_EQ(static_cast<uint32_t>(-40), Load(dyd, CSTATE_DYD_MIN_X));
}

// With transform feedback active, an empty viewport still processes and
// captures vertices but rasterises nothing; without it the rectangle is
// written as computed.
TEST_F(CstateDyd, EmptyViewportWithCapture)
{
    // The edges 8.0 and 8.5 both round down to 8, so a rectangle half a pixel wide has no width in
    // whole pixels and counts as empty.
    viewport = {{8.0f, 0.0f, 8.5f, 16.0f}, 0.0f, 1.0f, {0, 0, 16, 16}, nullptr};
    EXPECT_NE(0, cstate_viewport_is_empty(state.get()));
    Build();
    EXPECT_EQ(8u, Load(dyd, CSTATE_DYD_MAX_X));
    EXPECT_EQ(15u, Load(dyd, CSTATE_DYD_SCISSOR_MAX_X));

    state->xfb_was_active = 1;
    Build();
    EXPECT_EQ(1.0f, LoadFloat(dyd, CSTATE_DYD_X_OFFSET));
    EXPECT_EQ(1.0f, LoadFloat(dyd, CSTATE_DYD_Y_OFFSET));
    for (cstate_field f : {CSTATE_DYD_MIN_X, CSTATE_DYD_MIN_Y, CSTATE_DYD_MAX_X, CSTATE_DYD_MAX_Y,
                           CSTATE_DYD_SCISSOR_MIN_X, CSTATE_DYD_SCISSOR_MIN_Y}) {
        EXPECT_EQ(1u, Load(dyd, f));
    }
    // With the minimum at 1 and the maximum at 0 the inclusive scissor range is inverted, so no
    // pixel can fall inside it.
    EXPECT_EQ(0u, Load(dyd, CSTATE_DYD_SCISSOR_MAX_X));
    EXPECT_EQ(0u, Load(dyd, CSTATE_DYD_SCISSOR_MAX_Y));

    // Only the right edge changes while capture stays active, so emptiness depends on the
    // rectangle alone.
    viewport.rect[2] = 64.0f;
    EXPECT_EQ(0, cstate_viewport_is_empty(state.get()));
}

TEST_F(CstateDyd, BlendConstantPacking)
{
    struct Case {
        uint32_t code;
        float value;
        uint16_t packed;
    };
    // Codes 0 and 37 scale to 0xFF00 and code 5 to 0xFFC0, with code 0 clamping its input to 0..1
    // first. The scaling keeps the fraction: 0.5 * 255 = 127.5, which shifted left by 8 is 0x7F80.
    // Codes 17, 20 and 30 give half floats without clamping, so 2.0 is 0x4000 and -1.0 is 0xBC00.
    // Codes 11 and 34 yield 0 even for a nonzero value.
    const Case cases[] = {
        {0, 1.0f, 0xFF00},  {0, 0.5f, 0x7F80},  {0, 0.0f, 0},     {0, 2.0f, 0xFF00}, {0, -1.0f, 0},
        {10, 0.5f, 0x7F80}, {37, 1.0f, 0xFF00}, {5, 1.0f, 0xFFC0}, {5, 0.5f, 0x7FE0}, {17, 0.5f, 0x3800},
        {20, 2.0f, 0x4000}, {30, -1.0f, 0xBC00}, {11, 0.5f, 0},    {34, 1.0f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " value " << c.value);
        EXPECT_EQ(c.packed, cstate_pack_blend_constant(c.code, c.value));
    }
}

// Through a real blend state on an 8-bit unorm target: only targets that
// blend in the fixed unit get the constant.
TEST_F(CstateDyd, BlendConstantsOfBlendingTargets)
{
    const gles_format reference = gles_format_reference(gles_format_row_for_sized(GL_RGBA8));
    const cobj_format format = gles_format_to_pixel_format(&reference);
    // Each target keeps a pointer to this word, not a copy, so it has to outlive the Build below.
    const uint64_t word = uint64_t{cobj_format_id(format)} << 12;
    cblend_state blend[2];
    for (uint32_t i = 0; i < 2; ++i) {
        cblend_state_init(&blend[i], device, nullptr);
        cblend_state_set_target_format(&blend[i], &format, 0);
        cblend_state_set_target_slot(&blend[i], i, 2);
        cblend_state_set_shader_output_mask(&blend[i], 0xF);
        uint32_t f[4] = {};
        ASSERT_EQ(1, gles_blend_factor_encode(GL_CONSTANT_COLOR, &f[0], &f[1]));
        ASSERT_EQ(1, gles_blend_factor_encode(GL_ONE_MINUS_SRC_ALPHA, &f[2], &f[3]));
        cblend_state_set_factors_rgb(&blend[i], f[0], f[1], f[2], f[3]);
        cblend_state_set_factors_alpha(&blend[i], f[0], f[1], f[2], f[3]);
        cblend_state_set_constant_color(&blend[i], 1.0f, 0.5f, 0.0f, 2.0f);
        state->blend_targets[i] = &blend[i];
        state->targets[i].format = &word;
    }
    cblend_state_set_enable(&blend[0], 1);
    cblend_state_set_enable(&blend[1], 0);  // keeps the template's constant
    state->target_mask = 0x3;
    state->target_count = 2;
    // Only component 0 gets a marker. If the builder wrote target 1 as well, components 0 and 1
    // would read 0xFF00 and 0x7F80 instead of 0x1234 and the template's 0.
    cstate_field_store(raster, cstate_dyd_blend_const(1, 0), 0x1234);
    Build();
    EXPECT_EQ(0xFF00u, Load(dyd, cstate_dyd_blend_const(0, 0)));
    EXPECT_EQ(0x7F80u, Load(dyd, cstate_dyd_blend_const(0, 1)));
    EXPECT_EQ(0u, Load(dyd, cstate_dyd_blend_const(0, 2)));
    EXPECT_EQ(0xFF00u, Load(dyd, cstate_dyd_blend_const(0, 3)));
    EXPECT_EQ(0x1234u, Load(dyd, cstate_dyd_blend_const(1, 0)));
    EXPECT_EQ(0u, Load(dyd, cstate_dyd_blend_const(1, 1)));
    for (cblend_state& b : blend) {
        cblend_state_release(&b);
    }
}

// Each Build starts again from the template, which the builder leaves unchanged. That is why the
// enable bit, cleared in the output by one step, can be expected back as 1 in a later one.
TEST_F(CstateDyd, ShadingRate)
{
    // Value enabled without an image: merge mode cleared, value kept.
    cstate_field_store(raster, CSTATE_DYD_VRS_DRAW_VALUE_ENABLE, 1);
    cstate_field_store(raster, CSTATE_DYD_VRS_DRAW_VALUE, 2);
    cstate_field_store(raster, CSTATE_DYD_VRS_MERGE_MODE, 3);
    Build();
    EXPECT_EQ(2u, Load(dyd, CSTATE_DYD_VRS_DRAW_VALUE));
    EXPECT_EQ(0u, Load(dyd, CSTATE_DYD_VRS_MERGE_MODE));
    EXPECT_EQ(0, record.tile_flag);

    // Image and value: all kept, and the record learns of the image.
    cstate_field_store(raster, CSTATE_DYD_VRS_DRAW_IMAGE_ENABLE, 1);
    Build();
    EXPECT_EQ(3u, Load(dyd, CSTATE_DYD_VRS_MERGE_MODE));
    EXPECT_EQ(1, record.tile_flag);

    // A fragment program that needs full rate gets the default.
    state->fragment_info_flags = 0x10;
    Build();
    EXPECT_EQ(CSTATE_VRS_DEFAULT_RATE, Load(dyd, CSTATE_DYD_VRS_DRAW_VALUE));
    EXPECT_EQ(0u, Load(dyd, CSTATE_DYD_VRS_DRAW_VALUE_ENABLE));
    EXPECT_EQ(0u, Load(dyd, CSTATE_DYD_VRS_DRAW_IMAGE_ENABLE));
    // The record still held 1 from the previous Build, so the builder has to clear the flag as
    // well as set it.
    EXPECT_EQ(0, record.tile_flag);

    // Forced per-sample shading with flag 0x800 unless word bit 1 allows.
    state->fragment_info_flags = 0x800;
    state->per_sample_shading = 1;
    Build();
    EXPECT_EQ(0u, Load(dyd, CSTATE_DYD_VRS_DRAW_VALUE_ENABLE));
    state->per_sample_word = 2;
    Build();
    EXPECT_EQ(1u, Load(dyd, CSTATE_DYD_VRS_DRAW_VALUE_ENABLE));

    // Only application draws with a fragment stage are touched.
    state->fragment_info_flags = 0x1;
    state->mode = 0;
    Build();
    EXPECT_EQ(1u, Load(dyd, CSTATE_DYD_VRS_DRAW_VALUE_ENABLE));
}

}  // namespace
