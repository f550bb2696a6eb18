// Sampler objects as an application uses them: the exported GL entry
// points of libzentgl.so on OpenGL ES 3.2 contexts made current through
// EGL on the emulated device.  Names and bindings, every parameter, the
// border colour forms, and two contexts of one share group that share the
// sampler but keep their own copies and bindings.
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include <stdint.h>

#include <iterator>
#include <limits>

#include "gles/api/tests/gles_api_fixture.h"
#include "gles/api/tests/gles_parameter_round_trip.h"

namespace gles_sampler_api_test {

using GlesApiTests::L;
using GlesApiTests::Symbol;

// Declares a local constant that hides the prototype of the same name, so later calls in the block
// go through the pointer found by name. The type needs the leading :: because the local name is
// already in scope inside its own initializer; a plain &name would refer to the constant being
// declared.
#define GL_FN(name) const auto name = Symbol<decltype(&::name)>(#name)

constexpr GLenum kLodBias = 0x8501;

// Each test starts with the context from SetUp current on this thread. The helpers act on
// whichever context is current, so a test that switches contexts also switches what Error, Get and
// Bound report.
class GlesSamplerApi : public GlesApiTests::GlesApiContext {
protected:
    void SetUp() override
    {
        GlesApiContext::SetUp();
        // A failed ASSERT in a called function returns from that function only, so the flag is
        // tested here before a context is made on a fixture that did not come up.
        ASSERT_FALSE(HasFatalFailure());
        MakeCurrentEs32();
        ASSERT_FALSE(HasFatalFailure());
    }
    // Reading the error also clears it, and GL holds the first error until it is read. Tests
    // therefore read after each expected refusal; a second read that gives GL_NO_ERROR shows that
    // nothing further was recorded.
    GLenum Error()
    {
        GL_FN(glGetError);
        return glGetError();
    }
    // The start value is what a caller sees when the query is refused, which lets a test tell a
    // refusal from a real answer.
    GLint Get(GLuint sampler, GLenum pname)
    {
        GL_FN(glGetSamplerParameteriv);
        GLint value = 0x7FE9;  // never an answer
        glGetSamplerParameteriv(sampler, pname, &value);
        return value;
    }
    // GL_SAMPLER_BINDING of the active unit, unit 0.
    GLint Bound()
    {
        GL_FN(glGetIntegerv);
        // Starts at -1 so that a query that writes nothing is not mistaken for 0, the answer for
        // no sampler bound.
        GLint name = -1;
        glGetIntegerv(GL_SAMPLER_BINDING, &name);
        return name;
    }
    // The index picks a context together with its own surface, used for both drawing and reading.
    // The ASSERT ends only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the
    // test as well.
    void Current(size_t index)
    {
        ASSERT_EQ(EGL_TRUE, L.MakeCurrent(dpy, surfaces[index], surfaces[index], contexts[index]));
    }
    // A second ES 3.2 context sharing the first one's objects.
    void SharedContext()
    {
        const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 2, EGL_NONE};
        // Passing contexts[0] as the share context puts both in one share group, so SetUp must
        // have created it first. The tests then reach the new context as index 1.
        MakeCurrentWith(EGL_OPENGL_ES3_BIT, attributes, contexts[0]);
    }
};

// The steps build on one another: s[0] and s[1] stay alive until the delete, and the active unit
// is never changed, so Bound speaks for unit 0 throughout.
TEST_F(GlesSamplerApi, NamesAndBindings)
{
    GL_FN(glGenSamplers);
    GL_FN(glIsSampler);
    GL_FN(glBindSampler);
    GL_FN(glDeleteSamplers);
    GLuint s[2] = {};
    glGenSamplers(2, s);
    EXPECT_NE(0u, s[0]);
    EXPECT_NE(s[0], s[1]);
    EXPECT_EQ(GL_FALSE, glIsSampler(0));
    EXPECT_EQ(GL_FALSE, glIsSampler(s[1] + 1000)) << "never generated";
    EXPECT_EQ(GL_TRUE, glIsSampler(s[0])) << "generated, never used: it becomes an object";

    glBindSampler(0, s[0]);
    EXPECT_EQ(GLenum{GL_NO_ERROR}, Error());
    EXPECT_EQ(static_cast<GLint>(s[0]), Bound());
    // Unit numbers run from 0 to 95 here: 96 is the first one refused, and the bind to 95 further
    // down is accepted.
    glBindSampler(96, s[1]);
    EXPECT_EQ(GLenum{GL_INVALID_VALUE}, Error());
    glBindSampler(0, s[1] + 1000);
    EXPECT_EQ(GLenum{GL_INVALID_OPERATION}, Error());
    EXPECT_EQ(static_cast<GLint>(s[0]), Bound()) << "the unit keeps its sampler";
    // Binding the sampler the unit already holds is no error. The single error read after the next
    // line covers both binds.
    glBindSampler(0, s[0]);
    glBindSampler(95, s[1]);
    EXPECT_EQ(GLenum{GL_NO_ERROR}, Error());
    // s[1] is now on units 95 and 0 at once; one sampler may serve several units.
    glBindSampler(0, s[1]);
    EXPECT_EQ(static_cast<GLint>(s[1]), Bound());
    glBindSampler(0, 0);
    EXPECT_EQ(0, Bound());

    // Deleting unbinds it from the units of this context.
    glBindSampler(0, s[0]);
    glDeleteSamplers(1, &s[0]);
    EXPECT_EQ(0, Bound());
    EXPECT_EQ(GL_FALSE, glIsSampler(s[0]));
    // A deleted name is no longer a generated one, so binding it is refused just like the made-up
    // name above.
    glBindSampler(0, s[0]);
    EXPECT_EQ(GLenum{GL_INVALID_OPERATION}, Error());
    glGenSamplers(-1, s);
    EXPECT_EQ(GLenum{GL_INVALID_VALUE}, Error());
    glDeleteSamplers(1, nullptr);
    EXPECT_EQ(GLenum{GL_INVALID_VALUE}, Error());
    // The error from the null array was read on the line before, so this shows the call recorded
    // only that one.
    EXPECT_EQ(GLenum{GL_NO_ERROR}, Error());
}

TEST_F(GlesSamplerApi, ParametersRoundTripAndRefusalsChangeNothing)
{
    GL_FN(glGenSamplers);
    GL_FN(glSamplerParameteri);
    GL_FN(glSamplerParameterf);
    GL_FN(glGetSamplerParameterfv);
    GLuint s = 0;
    glGenSamplers(1, &s);
    // Must be read before anything is set, since the later tables change this same sampler. The
    // integer query is used for all of them, so the float limits -1000 and 1000 come back as whole
    // numbers.
    const std::pair<GLenum, GLint> defaults[] = {
        {GL_TEXTURE_MAG_FILTER, GL_LINEAR},       {GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_LINEAR},
        {GL_TEXTURE_WRAP_S, GL_REPEAT},           {GL_TEXTURE_WRAP_T, GL_REPEAT},
        {GL_TEXTURE_WRAP_R, GL_REPEAT},           {GL_TEXTURE_MIN_LOD, -1000},
        {GL_TEXTURE_MAX_LOD, 1000},               {GL_TEXTURE_COMPARE_MODE, GL_NONE},
        {GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL},     {GL_TEXTURE_MAX_ANISOTROPY_EXT, 1},
        {GL_TEXTURE_SRGB_DECODE_EXT, GL_DECODE_EXT},
    };
    for (const auto& [pname, value] : defaults) {
        SCOPED_TRACE(testing::Message() << std::hex << pname);
        EXPECT_EQ(value, Get(s, pname));
    }
    // Every value differs from its default above, so a setter that stores nothing is noticed. The
    // values left behind matter later: the magnification filter stays GL_NEAREST and WRAP_S stays
    // GL_CLAMP_TO_BORDER for the float checks at the end.
    const std::pair<GLenum, GLint> cases[] = {
        {GL_TEXTURE_MAG_FILTER, GL_NEAREST},
        {GL_TEXTURE_MIN_FILTER, GL_LINEAR},
        {GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_NEAREST},
        {GL_TEXTURE_WRAP_S, GL_CLAMP_TO_BORDER},
        {GL_TEXTURE_WRAP_T, GL_MIRRORED_REPEAT},
        {GL_TEXTURE_WRAP_R, 0xF406},
        {GL_TEXTURE_MIN_LOD, 2},
        {GL_TEXTURE_MAX_LOD, 9},
        {kLodBias, -3},
        {GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE},
        {GL_TEXTURE_COMPARE_FUNC, GL_GEQUAL},
        {GL_TEXTURE_MAX_ANISOTROPY_EXT, 8},
        {GL_TEXTURE_SRGB_DECODE_EXT, GL_SKIP_DECODE_EXT},
    };
    for (const auto& [pname, value] : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << pname << " " << value);
        glSamplerParameteri(s, pname, value);
        EXPECT_EQ(GLenum{GL_NO_ERROR}, Error());
        EXPECT_EQ(value, Get(s, pname));
    }
    // query names the parameter of s that must read the same before and after the refused call. It
    // is 0 where the call names another sampler, and then nothing is compared.
    struct Refusal {
        GLuint sampler;
        GLenum pname;
        GLint value;
        GLenum error;
        GLenum query;
    };
    // GL_TEXTURE_BASE_LEVEL belongs to textures, not samplers, so that row watches the
    // magnification filter instead. GL_ALWAYS + 1 is one past the last comparison function.
    // Anisotropy 0 is a number out of range rather than a wrong enum, hence GL_INVALID_VALUE.
    const Refusal refusals[] = {
        {s, GL_TEXTURE_BASE_LEVEL, 1, GL_INVALID_ENUM, GL_TEXTURE_MAG_FILTER},
        {s, GL_TEXTURE_MAG_FILTER, GL_LINEAR_MIPMAP_LINEAR, GL_INVALID_ENUM, GL_TEXTURE_MAG_FILTER},
        {s, GL_TEXTURE_WRAP_S, GL_LINEAR, GL_INVALID_ENUM, GL_TEXTURE_WRAP_S},
        {s, GL_TEXTURE_COMPARE_FUNC, GL_ALWAYS + 1, GL_INVALID_ENUM, GL_TEXTURE_COMPARE_FUNC},
        {s, GL_TEXTURE_MAX_ANISOTROPY_EXT, 0, GL_INVALID_VALUE, GL_TEXTURE_MAX_ANISOTROPY_EXT},
        {s, GL_TEXTURE_SRGB_DECODE_EXT, GL_NONE, GL_INVALID_ENUM, GL_TEXTURE_SRGB_DECODE_EXT},
        {0, GL_TEXTURE_MAG_FILTER, GL_NEAREST, GL_INVALID_OPERATION, 0},
        {s + 1000, GL_TEXTURE_MAG_FILTER, GL_NEAREST, GL_INVALID_OPERATION, 0},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(testing::Message() << std::hex << r.sampler << " " << r.pname << " " << r.value);
        const GLint before = r.query != 0 ? Get(s, r.query) : 0;
        glSamplerParameteri(r.sampler, r.pname, r.value);
        EXPECT_EQ(r.error, Error());
        if (r.query != 0) {
            EXPECT_EQ(before, Get(s, r.query));
        }
    }
    // A query of a name that is no sampler writes nothing.
    EXPECT_EQ(0x7FE9, Get(0, GL_TEXTURE_MAG_FILTER));
    // The error comes from the refused query on the line before.
    EXPECT_EQ(GLenum{GL_INVALID_OPERATION}, Error());

    // The float form truncates for enum pnames, keeps the float for the
    // others and clamps anisotropy at 16.
    glSamplerParameterf(s, GL_TEXTURE_MAG_FILTER, 9729.7f);
    EXPECT_EQ(GLenum{GL_NO_ERROR}, Error());
    // GL_LINEAR is 9729, so 9729.7 must be cut down to it; rounding would give 9730, which is no
    // filter. The filter was GL_NEAREST until now, so the change is visible.
    EXPECT_EQ(GL_LINEAR, Get(s, GL_TEXTURE_MAG_FILTER));
    glSamplerParameterf(s, GL_TEXTURE_MAX_ANISOTROPY_EXT, 2.5f);
    GLfloat value = 0.0f;
    glGetSamplerParameterfv(s, GL_TEXTURE_MAX_ANISOTROPY_EXT, &value);
    EXPECT_EQ(2.5f, value);
    // Too large a value is clamped without an error, unlike 0 in the table above, which is
    // refused.
    glSamplerParameterf(s, GL_TEXTURE_MAX_ANISOTROPY_EXT, 100.0f);
    glGetSamplerParameterfv(s, GL_TEXTURE_MAX_ANISOTROPY_EXT, &value);
    EXPECT_EQ(16.0f, value);
    glSamplerParameterf(s, GL_TEXTURE_MIN_LOD, 1.25f);
    glGetSamplerParameterfv(s, GL_TEXTURE_MIN_LOD, &value);
    EXPECT_EQ(1.25f, value);
    // An enum parameter read through the float query comes back as the enum's number converted to
    // float.
    glGetSamplerParameterfv(s, GL_TEXTURE_WRAP_S, &value);
    EXPECT_EQ(static_cast<GLfloat>(GL_CLAMP_TO_BORDER), value);
    EXPECT_EQ(GLenum{GL_NO_ERROR}, Error());
}

// Each setter form of a sampler stores what glSamplerParameteri stores and
// each query form answers it; every pname starts from another value.
TEST_F(GlesSamplerApi, EachSetterFormRoundTripsThroughEachQueryForm)
{
    GL_FN(glGenSamplers);
    GL_FN(glSamplerParameteri);
    GL_FN(glSamplerParameteriv);
    GL_FN(glSamplerParameterf);
    GL_FN(glSamplerParameterfv);
    GL_FN(glSamplerParameterIiv);
    GL_FN(glSamplerParameterIuiv);
    GL_FN(glGetSamplerParameterfv);
    GL_FN(glGetSamplerParameterIiv);
    GL_FN(glGetSamplerParameterIuiv);
    GLuint s = 0;
    glGenSamplers(1, &s);
    const GlesApiTests::ParameterRoundTripCase cases[] = {
        {GL_TEXTURE_MAG_FILTER, GL_LINEAR, GL_NEAREST},
        {GL_TEXTURE_MIN_FILTER, GL_NEAREST, GL_LINEAR_MIPMAP_LINEAR},
        {GL_TEXTURE_WRAP_S, GL_REPEAT, 0xF406},
        {GL_TEXTURE_WRAP_T, GL_REPEAT, GL_MIRRORED_REPEAT},
        {GL_TEXTURE_WRAP_R, GL_REPEAT, GL_CLAMP_TO_BORDER},
        {GL_TEXTURE_MIN_LOD, 0, -3},
        {GL_TEXTURE_MAX_LOD, 0, 7},
        {kLodBias, 0, -2},
        {GL_TEXTURE_MAX_ANISOTROPY_EXT, 1, 4},
        {GL_TEXTURE_COMPARE_MODE, GL_NONE, GL_COMPARE_REF_TO_TEXTURE},
        {GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL, GL_NEVER},
        {GL_TEXTURE_SRGB_DECODE_EXT, GL_DECODE_EXT, GL_SKIP_DECODE_EXT},
    };
    // The callbacks fix the sampler name, so the shared round trip deals only in pnames and
    // values. They capture s and the local function pointers by reference and must not outlive
    // this test body.
    GlesApiTests::ParameterCommands commands;
    commands.set_i = [&](GLenum pname, GLint v) { glSamplerParameteri(s, pname, v); };
    commands.set_iv = [&](GLenum pname, const GLint* v) { glSamplerParameteriv(s, pname, v); };
    commands.set_f = [&](GLenum pname, GLfloat v) { glSamplerParameterf(s, pname, v); };
    commands.set_fv = [&](GLenum pname, const GLfloat* v) { glSamplerParameterfv(s, pname, v); };
    commands.set_Iiv = [&](GLenum pname, const GLint* v) { glSamplerParameterIiv(s, pname, v); };
    commands.set_Iuiv = [&](GLenum pname, const GLuint* v) { glSamplerParameterIuiv(s, pname, v); };
    commands.get_fv = [&](GLenum pname, GLfloat* v) { glGetSamplerParameterfv(s, pname, v); };
    commands.get_Iiv = [&](GLenum pname, GLint* v) { glGetSamplerParameterIiv(s, pname, v); };
    commands.get_Iuiv = [&](GLenum pname, GLuint* v) { glGetSamplerParameterIuiv(s, pname, v); };
    commands.get = [&](GLenum pname) { return Get(s, pname); };
    commands.error = [&] { return Error(); };
    commands.clamps_unsigned = false;
    ASSERT_NO_FATAL_FAILURE(GlesApiTests::ExpectEachSetterFormRoundTrips(commands, cases, std::size(cases)));
}

// The plain integer forms convert between the GLint range and the colour range, while the Iiv and
// Iuiv forms keep the bits of the integers. Each setter is therefore checked through a query that
// shows which of the two happened.
TEST_F(GlesSamplerApi, BorderColourInEachForm)
{
    GL_FN(glGenSamplers);
    GL_FN(glSamplerParameterfv);
    GL_FN(glSamplerParameteriv);
    GL_FN(glSamplerParameterIiv);
    GL_FN(glSamplerParameterIuiv);
    GL_FN(glGetSamplerParameteriv);
    GL_FN(glGetSamplerParameterfv);
    GL_FN(glGetSamplerParameterIiv);
    GL_FN(glGetSamplerParameterIuiv);
    constexpr GLint kMax = std::numeric_limits<GLint>::max();
    GLuint s = 0;
    glGenSamplers(1, &s);
    const GLfloat red[4] = {1.0f, 0.0f, 0.0f, 1.0f};
    glSamplerParameterfv(s, GL_TEXTURE_BORDER_COLOR, red);
    GLint ints[4] = {};
    glGetSamplerParameteriv(s, GL_TEXTURE_BORDER_COLOR, ints);
    // 1.0 reads back as the largest GLint, 2147483647, and 0.0 as 0.
    EXPECT_EQ(kMax, ints[0]);
    EXPECT_EQ(0, ints[1]);
    EXPECT_EQ(0, ints[2]);
    EXPECT_EQ(kMax, ints[3]);
    GLfloat floats[4] = {};
    glGetSamplerParameterfv(s, GL_TEXTURE_BORDER_COLOR, floats);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(red[c], floats[c]) << c;
    }
    const GLint half[4] = {kMax, 0, kMax / 2, 0};
    glSamplerParameteriv(s, GL_TEXTURE_BORDER_COLOR, half);
    glGetSamplerParameterfv(s, GL_TEXTURE_BORDER_COLOR, floats);
    EXPECT_EQ(1.0f, floats[0]);
    // kMax / 2 is 1073741823, which divided by kMax falls just short of one half, so the
    // comparison allows for float rounding.
    EXPECT_FLOAT_EQ(0.5f, floats[2]);
    const GLint signed_colour[4] = {-1, 2, -3, 4};
    glSamplerParameterIiv(s, GL_TEXTURE_BORDER_COLOR, signed_colour);
    glGetSamplerParameterIiv(s, GL_TEXTURE_BORDER_COLOR, ints);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(signed_colour[c], ints[c]) << c;
    }
    // 0xFFFFFFFF and 0x80000000 lie above the GLint range, and 0xFFFFFFFF has no exact float, so
    // clamping to signed or storing as float would change them.
    const GLuint unsigned_colour[4] = {0xFFFFFFFFu, 1u, 2u, 0x80000000u};
    glSamplerParameterIuiv(s, GL_TEXTURE_BORDER_COLOR, unsigned_colour);
    GLuint uints[4] = {};
    glGetSamplerParameterIuiv(s, GL_TEXTURE_BORDER_COLOR, uints);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(unsigned_colour[c], uints[c]) << c;
    }
    glSamplerParameterfv(s, GL_TEXTURE_BORDER_COLOR, nullptr);
    // No error was read earlier in this test and GL keeps the first one, so an error from any
    // setter or query above would show up here or on the next line.
    EXPECT_EQ(GLenum{GL_INVALID_VALUE}, Error());
    EXPECT_EQ(GLenum{GL_NO_ERROR}, Error());
}

TEST_F(GlesSamplerApi, TwoContextsShareTheSamplerAndKeepTheirOwnBindings)
{
    ASSERT_NO_FATAL_FAILURE(SharedContext());
    GL_FN(glGenSamplers);
    GL_FN(glBindSampler);
    GL_FN(glDeleteSamplers);
    GL_FN(glSamplerParameterf);
    GL_FN(glSamplerParameteri);
    GL_FN(glGetSamplerParameterfv);
    GL_FN(glSamplerParameterfv);
    ASSERT_NO_FATAL_FAILURE(Current(0));
    GLuint s = 0;
    glGenSamplers(1, &s);
    glBindSampler(0, s);
    ASSERT_NO_FATAL_FAILURE(Current(1));
    // Binding here gives the second context its own copy while the sampler still has its defaults,
    // which is why the minimum LOD below is -1000.
    glBindSampler(0, s);
    GLfloat value = 0.0f;
    glGetSamplerParameterfv(s, GL_TEXTURE_MIN_LOD, &value);
    EXPECT_EQ(-1000.0f, value);

    // A change in the first context reaches the second one's copy when the
    // copy is next brought up to date: the float query reads the copy as
    // it is, the integer query and a bind bring it up to date.
    ASSERT_NO_FATAL_FAILURE(Current(0));
    glSamplerParameterf(s, GL_TEXTURE_MIN_LOD, 4.0f);
    glSamplerParameteri(s, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    const GLfloat green[4] = {0.0f, 1.0f, 0.0f, 1.0f};
    glSamplerParameterfv(s, GL_TEXTURE_BORDER_COLOR, green);
    ASSERT_NO_FATAL_FAILURE(Current(1));
    // This float query has to come before Get: Get uses the integer query, which would refresh the
    // copy and hide the old value.
    glGetSamplerParameterfv(s, GL_TEXTURE_MIN_LOD, &value);
    EXPECT_EQ(-1000.0f, value) << "the copy is not yet up to date";
    EXPECT_EQ(GL_NEAREST, Get(s, GL_TEXTURE_MAG_FILTER));
    // The refresh set off by asking for the filter brings over the whole state, so the LOD and the
    // border colour are current too.
    glGetSamplerParameterfv(s, GL_TEXTURE_MIN_LOD, &value);
    EXPECT_EQ(4.0f, value);
    GLfloat border[4] = {};
    glGetSamplerParameterfv(s, GL_TEXTURE_BORDER_COLOR, border);
    EXPECT_EQ(1.0f, border[1]);

    // Deleting in the first context unbinds it there only.
    ASSERT_NO_FATAL_FAILURE(Current(0));
    glDeleteSamplers(1, &s);
    EXPECT_EQ(0, Bound());
    ASSERT_NO_FATAL_FAILURE(Current(1));
    // The binding still reports the name although the first context has deleted it.
    EXPECT_EQ(static_cast<GLint>(s), Bound());
    // Unbinding works as usual after that deletion. The error flag belongs to the current context,
    // so the read below answers for the second one.
    glBindSampler(0, 0);
    EXPECT_EQ(GLenum{GL_NO_ERROR}, Error());
}

}  // namespace gles_sampler_api_test
