// The values of the driver's own sample and dispatch uniforms, and the
// kinds sampler types fall into.
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <string.h>

#include <gtest/gtest.h>

#include "gles/cstate/draw/gles_builtin.h"
#include "gles/cstate/program/gles_uniform.h"

namespace {

// Gives the raw bit pattern of a float, so expected words can be written as integers and compared
// exactly; Bits(0.125f) is 0x3E000000.
uint32_t Bits(float value)
{
    uint32_t bits = 0;
    // Copying the bytes avoids reading a float through an integer pointer, which breaks the
    // aliasing rules.
    memcpy(&bits, &value, 4);
    return bits;
}

// A single-sampled framebuffer reports one sample, mask 1, no sample
// buffers and four centre positions; a multisampled one its own.
TEST(GlesBuiltinValues, SampleBuiltinsFollowTheFramebuffer)
{
    gles_sample_builtins single;
    // Zero samples come with no position array, so the centre positions must be produced without
    // reading the pointer.
    gles_builtin_sample_values(0, nullptr, &single);
    EXPECT_EQ(single.samples, 1u);
    EXPECT_EQ(single.mask, 1u);
    EXPECT_EQ(single.sample_buffers, 0u);
    // Stops the test here on a wrong count, before the loop compares entries that may not have
    // been filled.
    ASSERT_EQ(single.position_count, 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(single.positions[i][0], 0.5f);
        EXPECT_EQ(single.positions[i][1], 0.5f);
    }
    const float four[8] = {0.375f, 0.125f, 0.875f, 0.375f, 0.125f, 0.625f, 0.625f, 0.875f};
    gles_sample_builtins multi;
    gles_builtin_sample_values(4, four, &multi);
    EXPECT_EQ(multi.samples, 4u);
    // One bit per sample: (1 << 4) - 1 is 0xF.
    EXPECT_EQ(multi.mask, 0xFu);
    EXPECT_EQ(multi.sample_buffers, 4u);
    ASSERT_EQ(multi.position_count, 4u);
    // Comparing bytes also fixes the layout: x, y pairs packed in the order they were passed in.
    EXPECT_EQ(memcmp(multi.positions, four, sizeof(four)), 0);
    // Sixteen samples fill the 16-bit mask.
    float sixteen[32] = {};
    gles_sample_builtins wide;
    gles_builtin_sample_values(16, sixteen, &wide);
    EXPECT_EQ(wide.mask, 0xFFFFu);
}

TEST(GlesBuiltinValues, LocalInvocationWords)
{
    // The expected words are x, x * y, then the bit patterns of 1 / x and 1 / (x * y), each raised
    // by one, which is the next float up. For 8x4 that is 8, 32, 1/8 and 1/32. For 0x0 the
    // infinity pattern plus one is a NaN, which never equals itself, so the words have to be
    // compared as integers.
    const struct {
        uint32_t x, y;
        uint32_t want[4];
    } kCases[] = {
        {8, 4, {8, 32, Bits(0.125f) + 1, Bits(0.03125f) + 1}},
        {1, 1, {1, 1, Bits(1.0f) + 1, Bits(1.0f) + 1}},
        {3, 5, {3, 15, Bits(1.0f / 3.0f) + 1, Bits(1.0f / 15.0f) + 1}},
        // No local size: the quotients are infinite.
        {0, 0, {0, 0, 0x7F800000u + 1, 0x7F800000u + 1}},
    };
    for (const auto& c : kCases) {
        uint32_t words[4] = {};
        gles_builtin_local_invocation_words(c.x, c.y, words);
        for (uint32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(words[i], c.want[i]) << c.x << "x" << c.y << " word " << i;
        }
    }
}

TEST(GlesBuiltinValues, SamplerKindsByGlType)
{
    // The kind follows the texture's shape, not its component type: float and unsigned 2D samplers
    // both give 0. Images, plain vectors and zero give -1.
    const struct {
        GLenum type;
        int32_t kind;
    } kCases[] = {
        {GL_SAMPLER_2D, 0},
        {GL_UNSIGNED_INT_SAMPLER_2D, 0},
        {GL_SAMPLER_CUBE_SHADOW, 1},
        {GL_SAMPLER_EXTERNAL_OES, 2},
        {GL_SAMPLER_3D, 3},
        {GL_SAMPLER_2D_ARRAY_SHADOW, 4},
        {GL_SAMPLER_2D_MULTISAMPLE, 5},
        {GL_SAMPLER_2D_MULTISAMPLE_ARRAY, 6},
        {GL_SAMPLER_CUBE_MAP_ARRAY, 7},
        {GL_INT_SAMPLER_BUFFER, 8},
        {GL_IMAGE_2D, -1},
        {GL_FLOAT_VEC4, -1},
        {0, -1},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(gles_sampler_kind_of(c.type), c.kind) << std::hex << c.type;
    }
}

// The attached shaders form a set that can draw (a vertex shader, the
// tessellation pair together, geometry, fragment) or dispatch (compute
// alone).
TEST(GlesUniformLink, DrawableShaderSets)
{
    // These are never given values; only their distinct, non-null addresses matter.
    int v, f, tc, te, g, c;
    const void* V = &v;
    const void* F = &f;
    const void* TC = &tc;
    const void* TE = &te;
    const void* G = &g;
    const void* C = &c;
    // The position in the array gives the stage: vertex, fragment, the two tessellation stages,
    // geometry, compute. A null entry means that stage is not attached.
    const struct {
        const void* shaders[6];
        int drawable;
    } kCases[] = {
        {{V, F, nullptr, nullptr, nullptr, nullptr}, 1},
        {{V, nullptr, nullptr, nullptr, nullptr, nullptr}, 1},
        {{V, F, TC, TE, nullptr, nullptr}, 1},
        {{V, F, TC, TE, G, nullptr}, 1},
        {{V, F, nullptr, nullptr, G, nullptr}, 1},
        {{nullptr, nullptr, nullptr, nullptr, nullptr, C}, 1},
        {{nullptr, F, nullptr, nullptr, nullptr, nullptr}, 0},
        {{V, F, TC, nullptr, nullptr, nullptr}, 0},
        {{V, F, nullptr, TE, nullptr, nullptr}, 0},
        {{V, F, nullptr, nullptr, nullptr, C}, 0},
        {{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, 0},
    };
    for (size_t i = 0; i < sizeof(kCases) / sizeof(kCases[0]); ++i) {
        // The rows carry no label, so the index tells which one failed.
        EXPECT_EQ(gles_shader_set_is_drawable(kCases[i].shaders), kCases[i].drawable) << i;
    }
}

}  // namespace
