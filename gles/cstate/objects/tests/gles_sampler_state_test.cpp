// The packed sampler word: its exact bits after each parameter command,
// the encodings of the LOD fields, the bias and anisotropy, the default
// words of the targets, and the version step that carries a change to
// another context of the share group.
#include <gtest/gtest.h>

#include <limits>

#include "gles/cstate/objects/gles_sampler_state.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/texture/gles_texture_parameter.h"
#include "gles/cstate/tests/gles_state_fixture.h"

namespace gles_sampler_state_test {

// Tests a sampler's state packed into one 64-bit word, at two levels. The GlesSamplerWordLayout
// tests need no context and call the encoders and the field get and put functions on local words.
// The tests on this fixture send texture parameter commands through a context, then read the word
// of the bound texture with Word() or one decoded field with Field(). Both helpers look at the
// current binding, so a test must bind its texture before it sets or reads anything.
class GlesSamplerWord : public GlesStateTest {
protected:
    static gles_sampler_word Word(gles_context* c, uint32_t target = GLES_TEXTURE_KIND_2D)
    {
        // Returns a copy taken at the time of the call, so a saved word can be compared with a
        // later one.
        return gles_texture_bound(c, target)->sampler.word;
    }
    static int32_t Field(gles_context* c, gles_sampler_field field)
    {
        // Decodes the 2D binding only; for the external target the tests take Word() and extract
        // the fields themselves.
        return gles_sampler_word_get(Word(c), field);
    }
    // A fresh texture bound to GL_TEXTURE_2D.
    static void Fresh(gles_context* c, GLuint name)
    {
        // Only a name not used before gives default state. A name used earlier, or in a sharing
        // context, brings back that texture with its parameters.
        gles_bind_texture(c, GL_TEXTURE_2D, name);
    }
};

TEST(GlesSamplerWordLayout, DefaultWordAndFieldRoundTrips)
{
    gles_sampler_word word = 0;
    gles_sampler_word_init(&word);
    // Linear magnification, GL_NEAREST_MIPMAP_LINEAR, GL_REPEAT, GL_LEQUAL,
    // LOD 0..896, the hardware flag.
    EXPECT_EQ(0x0800038000018005ull, word);

    // Bits 54 and 60-63 keep what the word held; the rest is set.
    gles_sampler_word held = ~0ull;
    // Starting from all ones shows which bits the initialiser leaves alone. The result differs
    // from the default word by 0xF040000000000000, which is bits 60 to 63 and bit 54.
    gles_sampler_word_init(&held);
    EXPECT_EQ(0xF840038000018005ull, held);

    // The misfit counter may already have been raised by earlier code, so the test remembers its
    // value and compares against that instead of zero.
    const uint64_t misfits = gles_sampler_field_misfits();
    gles_sampler_word w = 0;
    gles_sampler_word_put(&w, GLES_SAMPLER_LOD_BIAS, -896);
    // The bias is an 11-bit two's complement field starting at bit 43: 2048 - 896 = 1152 = 0x480.
    // Reading it back must extend the sign.
    EXPECT_EQ(0x480ull << 43, w);
    EXPECT_EQ(-896, gles_sampler_word_get(w, GLES_SAMPLER_LOD_BIAS));
    // 1023 is the largest value a signed 11-bit field holds, so neither this nor -896 may count as
    // a misfit.
    gles_sampler_word_put(&w, GLES_SAMPLER_LOD_BIAS, 1023);
    EXPECT_EQ(1023, gles_sampler_word_get(w, GLES_SAMPLER_LOD_BIAS));
    EXPECT_EQ(misfits, gles_sampler_field_misfits());
    // 8 is 1000 in binary and its low three bits are 0. The put counts the misfit but still
    // writes, and must mask the value, or the extra bit would spill into the next field.
    gles_sampler_word_put(&w, GLES_SAMPLER_WRAP_S, 8);
    EXPECT_EQ(misfits + 1, gles_sampler_field_misfits()) << "a wrap code has three bits";
    EXPECT_EQ(0, gles_sampler_word_get(w, GLES_SAMPLER_WRAP_S)) << "written truncated";
    EXPECT_EQ(1023, gles_sampler_word_get(w, GLES_SAMPLER_LOD_BIAS)) << "its neighbours untouched";
}

TEST(GlesSamplerWordLayout, LodAndBiasEncodings)
{
    struct Case {
        float value;
        int32_t lod;
        int32_t bias;
    };
    // Both encodings count in steps of 1/64: 0.5 gives 32 and 13.99 gives 895.36, rounded to 895.
    // The half step 1/128 rounds up to 1. The LOD is clamped to 0..896, that is 0.0 to 14.0, while
    // the bias keeps its sign and is clamped to -896..896. NaN must give 0 in both.
    const Case cases[] = {
        {0.0f, 0, 0},
        {-5.0f, 0, -320},
        {0.5f, 32, 32},
        {-1.5f, 0, -96},
        {1.0f / 128.0f, 1, 1},
        {13.99f, 895, 895},
        {14.5f, 896, 896},
        {31.984375f, 896, 896},
        {40.0f, 896, 896},
        {-100.0f, 0, -896},
        {std::numeric_limits<float>::quiet_NaN(), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(c.lod, gles_sampler_lod_encode(c.value));
        EXPECT_EQ(c.bias, gles_sampler_bias_encode(c.value));
    }
}

TEST(GlesSamplerWordLayout, BorderFloatsMapLinearlyToIntegers)
{
    // Values outside -1.0..1.0 clamp to the ends. Here -1.0 maps to the lowest int, unlike the
    // clear colour query, where it reads as -2147483647.
    const std::pair<float, int32_t> cases[] = {
        {1.0f, 2147483647},  {-1.0f, std::numeric_limits<int32_t>::min()}, {0.0f, 0}, {0.5f, 1073741823},
        {2.0f, 2147483647},  {-3.0f, std::numeric_limits<int32_t>::min()},
    };
    for (const auto& [value, want] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(want, gles_border_float_to_int(value));
    }
}

TEST_F(GlesSamplerWord, ParameterCommandsWriteTheirFields)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    struct Case {
        const char* what;
        GLenum pname;
        float value;  // through glTexParameterf
        gles_sampler_field field;
        int32_t want;
    };
    // The bias uses the 1/64 steps, so -1.5 is stored as -96 and -100 stops at -896. Anisotropy is
    // stored as a whole number: 2.5 drops to 2 and 40 is capped at 15. Neither cap raises an
    // error.
    const Case cases[] = {
        {"bias -1.5", GL_TEXTURE_LOD_BIAS, -1.5f, GLES_SAMPLER_LOD_BIAS, -96},
        {"bias -100", GL_TEXTURE_LOD_BIAS, -100.0f, GLES_SAMPLER_LOD_BIAS, -896},
        {"max LOD 0.5", GL_TEXTURE_MAX_LOD, 0.5f, GLES_SAMPLER_MAX_LOD, 32},
        {"anisotropy 2.5", GL_TEXTURE_MAX_ANISOTROPY_EXT, 2.5f, GLES_SAMPLER_MAX_ANISOTROPY, 2},
        {"anisotropy 40", GL_TEXTURE_MAX_ANISOTROPY_EXT, 40.0f, GLES_SAMPLER_MAX_ANISOTROPY, 15},
    };
    GLuint name = 1;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // A new texture per row keeps an earlier row's setting from satisfying a later check.
        Fresh(c, name++);
        gles_tex_parameterf(c, GL_TEXTURE_2D, k.pname, k.value);
        EXPECT_NO_GL_ERROR(c);
        EXPECT_EQ(k.want, Field(c, k.field));
    }
    // The bias field's raw bits.
    Fresh(c, name++);
    gles_tex_parameterf(c, GL_TEXTURE_2D, GL_TEXTURE_LOD_BIAS, -1.5f);
    // -96 in 11 bits is 2048 - 96 = 1952 = 0x7A0. The shift and mask here bypass the field reader,
    // so a mistake shared by writer and reader would still show.
    EXPECT_EQ(0x7A0u, (Word(c) >> 43) & 0x7FF);
    gles_tex_parameterf(c, GL_TEXTURE_2D, GL_TEXTURE_LOD_BIAS, -100.0f);
    EXPECT_EQ(0x480u, (Word(c) >> 43) & 0x7FF);
    // Anisotropy sets the enable bit; 0 is refused and changes nothing.
    EXPECT_EQ(0, Field(c, GLES_SAMPLER_ANISOTROPY_ENABLE));
    gles_tex_parameter(c, GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, 0);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
    EXPECT_EQ(0, Field(c, GLES_SAMPLER_ANISOTROPY_ENABLE));
    gles_tex_parameter(c, GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, 40);
    EXPECT_EQ(1, Field(c, GLES_SAMPLER_ANISOTROPY_ENABLE));
    EXPECT_EQ(15, Field(c, GLES_SAMPLER_MAX_ANISOTROPY));
    // The word of the master record follows the texture object's.
    EXPECT_EQ(Word(c), gles_texture_master_of(gles_texture_bound(c, GLES_TEXTURE_KIND_2D))->sampler_word);
}

TEST_F(GlesSamplerWord, LodRangeFollowsTheMipmapFlag)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    Fresh(c, 1);
    // Inverted range under a mipmapped filter: both fields 14.0.
    gles_tex_parameterf(c, GL_TEXTURE_2D, GL_TEXTURE_MIN_LOD, 2.0f);
    // 2.0 encodes as 128 and 1.0 as 64, so the minimum now exceeds the maximum. The fields
    // therefore depend on both floats together and cannot be encoded one at a time.
    gles_tex_parameterf(c, GL_TEXTURE_2D, GL_TEXTURE_MAX_LOD, 1.0f);
    EXPECT_EQ(896, Field(c, GLES_SAMPLER_MIN_LOD));
    EXPECT_EQ(896, Field(c, GLES_SAMPLER_MAX_LOD));
    // A filter without mipmaps gives 0..896 whatever the floats hold, and
    // mode 2.
    gles_tex_parameter(c, GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    EXPECT_EQ(0, Field(c, GLES_SAMPLER_MIN_LOD));
    EXPECT_EQ(896, Field(c, GLES_SAMPLER_MAX_LOD));
    EXPECT_EQ(static_cast<int32_t>(GLES_SAMPLER_MIPMAP_NONE), Field(c, GLES_SAMPLER_MIPMAP_MODE));
    EXPECT_EQ(1, Field(c, GLES_SAMPLER_MIN_FILTER));
    EXPECT_EQ(0u, gles_texture_bound(c, GLES_TEXTURE_KIND_2D)->flags & GLES_TEXTURE_FLAG_MIPMAP_FILTER);
    // Back to a mipmapped filter: the stored floats apply again.
    gles_tex_parameterf(c, GL_TEXTURE_2D, GL_TEXTURE_MIN_LOD, -5.0f);
    // Both floats are set while the filter is still GL_LINEAR, so they can only take effect with
    // the filter change below. They clamp to 0 and 896, the same as the range without mipmaps.
    gles_tex_parameterf(c, GL_TEXTURE_2D, GL_TEXTURE_MAX_LOD, 40.0f);
    gles_tex_parameter(c, GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_NEAREST);
    EXPECT_EQ(0, Field(c, GLES_SAMPLER_MIN_LOD));
    EXPECT_EQ(896, Field(c, GLES_SAMPLER_MAX_LOD));
    // 32 differs from the range used without mipmaps, so this is the step that proves the float
    // reaches the word again.
    gles_tex_parameterf(c, GL_TEXTURE_2D, GL_TEXTURE_MAX_LOD, 0.5f);
    EXPECT_EQ(32, Field(c, GLES_SAMPLER_MAX_LOD));
    EXPECT_EQ(static_cast<int32_t>(GLES_SAMPLER_MIPMAP_NEAREST), Field(c, GLES_SAMPLER_MIPMAP_MODE));
    EXPECT_NO_GL_ERROR(c);
}

TEST_F(GlesSamplerWord, WrapsAndCompareFunctionTakeTheirCodes)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    Fresh(c, 1);
    // GL_REPEAT is also the default, so it comes last: its 0 then shows that the field is cleared
    // of the previous code 4 and not merely merged with it.
    const std::pair<GLenum, int32_t> wraps[] = {
        {GL_MIRRORED_REPEAT, 1}, {GL_CLAMP_TO_EDGE, 2}, {GL_CLAMP_TO_BORDER, 3}, {0xF406, 4}, {GL_REPEAT, 0}};
    for (const auto& [value, code] : wraps) {
        SCOPED_TRACE(value);
        gles_tex_parameter(c, GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, static_cast<GLint>(value));
        gles_tex_parameter(c, GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, static_cast<GLint>(value));
        gles_tex_parameter(c, GL_TEXTURE_2D, GL_TEXTURE_WRAP_R, static_cast<GLint>(value));
        EXPECT_NO_GL_ERROR(c);
        EXPECT_EQ(code, Field(c, GLES_SAMPLER_WRAP_S));
        EXPECT_EQ(code, Field(c, GLES_SAMPLER_WRAP_T));
        EXPECT_EQ(code, Field(c, GLES_SAMPLER_WRAP_R));
    }
    gles_tex_parameter(c, GL_TEXTURE_2D, GL_TEXTURE_COMPARE_FUNC, GL_GREATER);
    // Codes follow the order of the GL enums: GL_GREATER is 0x0204 and GL_NEVER 0x0200, which
    // gives 4.
    EXPECT_EQ(4, Field(c, GLES_SAMPLER_COMPARE_FUNC));
    // The first value past the comparison functions. It must be refused before the word is
    // touched, so the field still reads 4.
    gles_tex_parameter(c, GL_TEXTURE_2D, GL_TEXTURE_COMPARE_FUNC, GL_ALWAYS + 1);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
    EXPECT_EQ(4, Field(c, GLES_SAMPLER_COMPARE_FUNC));

    // An external texture starts clamped, linear and without mipmaps.
    gles_bind_texture(c, GL_TEXTURE_EXTERNAL_OES, 2);
    const gles_sampler_word external = Word(c, GLES_TEXTURE_KIND_EXTERNAL);
    EXPECT_EQ(2, gles_sampler_word_get(external, GLES_SAMPLER_WRAP_S));
    EXPECT_EQ(2, gles_sampler_word_get(external, GLES_SAMPLER_WRAP_R));
    EXPECT_EQ(1, gles_sampler_word_get(external, GLES_SAMPLER_MIN_FILTER));
    EXPECT_EQ(2, gles_sampler_word_get(external, GLES_SAMPLER_MIPMAP_MODE));
}

TEST_F(GlesSamplerWord, AnotherContextSeesTheChangeAfterItsNextBind)
{
    gles_context* a = Create(3);
    ASSERT_NE(nullptr, a);
    // Passing a as the share context makes texture name 5 the same object in both contexts.
    gles_context* b = gles_context_create(device, a, 3, 2, 0, 0, 0, 0, 0);
    ASSERT_NE(nullptr, b);
    contexts.push_back(b);
    Fresh(a, 5);
    Fresh(b, 5);
    // Both contexts already have texture 5 bound, so b has yet to pick up this change. GL_LINEAR
    // also takes the LOD floats out of the word, which the next step relies on.
    gles_tex_parameter(a, GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    // A float whose word field keeps its value still steps the version.
    const gles_sampler_word before = Word(a);
    gles_tex_parameterf(a, GL_TEXTURE_2D, GL_TEXTURE_MIN_LOD, 3.0f);
    EXPECT_EQ(before, Word(a));
    // Unbinding first makes the second call a real change of binding, the point at which b is
    // expected to take over the new state.
    gles_bind_texture(b, GL_TEXTURE_2D, 0);
    gles_bind_texture(b, GL_TEXTURE_2D, 5);
    GLfloat got = 0.0f;
    gles_get_tex_parameterfv(b, GL_TEXTURE_2D, GL_TEXTURE_MIN_LOD, &got);
    // The word did not change for this float, so comparing words alone would not reveal that b had
    // missed it.
    EXPECT_EQ(3.0f, got);
    GLint filter = 0;
    gles_get_tex_parameteriv(b, GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &filter);
    EXPECT_EQ(GL_LINEAR, filter);
    EXPECT_EQ(Word(a), Word(b));
    EXPECT_NO_GL_ERROR(a);
    EXPECT_NO_GL_ERROR(b);
}

TEST_F(GlesSamplerWord, OpenGlEs11RoundsFloatsAndRefusesTheLaterPnames)
{
    gles_context* c = Create(1);
    ASSERT_NE(nullptr, c);
    gles_tex_parameterf(c, GL_TEXTURE_2D, GL_TEXTURE_LOD_BIAS, 2.5f);
    EXPECT_NO_GL_ERROR(c);
    EXPECT_EQ(2.0f, gles_texture_bound(c, GLES_TEXTURE_KIND_2D)->lod_bias) << "ties to even";
    // The float is rounded to a whole number before it is encoded: 2.5 becomes 2.0, and 2 * 64 =
    // 128. Without the rounding the field would hold 160.
    EXPECT_EQ(128, Field(c, GLES_SAMPLER_LOD_BIAS));
    GLint value = -1;
    // In this API version the bias can be set but not queried, so the tests above read the texture
    // object directly.
    gles_get_tex_parameteriv(c, GL_TEXTURE_2D, GL_TEXTURE_LOD_BIAS, &value);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
    EXPECT_EQ(-1, value) << "a refused query writes nothing";
    gles_tex_parameter(c, GL_TEXTURE_2D, GL_TEXTURE_WRAP_R, GL_REPEAT);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
    gles_tex_parameter(c, GL_TEXTURE_2D, GL_GENERATE_MIPMAP, 1);
    EXPECT_NO_GL_ERROR(c);
    gles_get_tex_parameteriv(c, GL_TEXTURE_2D, GL_GENERATE_MIPMAP, &value);
    EXPECT_EQ(1, value);
    // The same pname has just been accepted for GL_TEXTURE_2D, so the refusal concerns the target.
    gles_tex_parameter(c, GL_TEXTURE_EXTERNAL_OES, GL_GENERATE_MIPMAP, 1);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
    const GLint crop[4] = {1, 2, 3, 4};
    gles_tex_parameteriv(c, GL_TEXTURE_2D, GL_TEXTURE_CROP_RECT_OES, crop);
    GLfixed fixed[4] = {};
    // The crop rectangle is set as integers and read as 16.16 fixed point, so 1 becomes 0x10000
    // and 4 becomes 0x40000.
    gles_get_tex_parameterxv(c, GL_TEXTURE_2D, GL_TEXTURE_CROP_RECT_OES, fixed);
    EXPECT_EQ(0x10000, fixed[0]);
    EXPECT_EQ(0x40000, fixed[3]);
    EXPECT_NO_GL_ERROR(c);
}

}  // namespace gles_sampler_state_test
