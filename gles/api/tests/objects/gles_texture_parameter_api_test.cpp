// Texture parameters as an application sets and reads them: the exported
// GL entry points of libzentgl.so on an OpenGL ES 3.2 context made current
// through EGL on the emulated device.  Every settable pname round-trips,
// the defaults, the refusals (which leave the value as it was) and the
// border colour in each of its forms.
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <GLES/gl.h>
#include <GLES/glext.h>

#include <stdint.h>

#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "gles/api/tests/gles_api_fixture.h"
#include "gles/api/tests/gles_debug_messages.h"
#include "gles/api/tests/gles_parameter_round_trip.h"

namespace gles_texture_parameter_api_test {

// Parameters the ES 3.2 headers lack: the LOD bias, and OpenGL ES 1.1's
// mipmap generation flag.
constexpr GLenum kLodBias = 0x8501;
// The tests use this as a pname that the ES 3.2 texture commands must refuse.
constexpr GLenum kGenerateMipmap = 0x8191;

using GlesApiTests::Symbol;

// Looks the entry point up by name and keeps it in a local constant of the same name, which hides
// the header's prototype for the rest of that scope. A function has to be named this way in each
// test or helper that calls it.
#define GL_FN(name) const auto name = Symbol<decltype(&::name)>(#name)

// Fixture that starts each test with a new texture bound to GL_TEXTURE_2D, so parameters set by
// one test are not seen by another. Get and Error are the two probes the tests combine: Get reads
// a value and leaves any error pending, Error fetches that error and clears it.
class GlesTexParameterApi : public GlesApiTests::GlesApiContext {
protected:
    void SetUp() override
    {
        GlesApiContext::SetUp();
        // A fatal failure inside the base SetUp returns from that function alone; without this
        // check the GL calls below could run with no context.
        ASSERT_FALSE(HasFatalFailure());
        MakeCurrentEs32();
        ASSERT_FALSE(HasFatalFailure());
        GL_FN(glGenTextures);
        GL_FN(glBindTexture);
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
    }
    // Reads a parameter as a single integer. If the query is refused, nothing is written and the
    // starting value 0x7FE9 comes back, which shows a refusal as clearly as the error does. It has
    // room for one value, so pnames that answer several, such as the border colour, must not go
    // through it.
    GLint Get(GLenum pname, GLenum target = GL_TEXTURE_2D)
    {
        GL_FN(glGetTexParameteriv);
        GLint value = 0x7FE9;  // never an answer
        glGetTexParameteriv(target, pname, &value);
        return value;
    }
    // Fetching the error also resets it. GL keeps a recorded error until it is read, so one call
    // can vouch for a whole run of commands, and one left unread shows up at a later check.
    GLenum Error()
    {
        GL_FN(glGetError);
        return glGetError();
    }
    GLuint texture = 0;
};

TEST_F(GlesTexParameterApi, EveryPnameRoundTrips)
{
    GL_FN(glTexParameteri);
    struct Case {
        GLenum pname;
        GLint value;
    };
    // All rows act on the same texture in this order. Where a pname has several rows, each changes
    // what the row before stored: the magnification filter starts at GL_LINEAR, goes to GL_NEAREST
    // and comes back, so a setter that did nothing would fail on the first.
    const Case cases[] = {
        {GL_TEXTURE_MAG_FILTER, GL_NEAREST},
        {GL_TEXTURE_MAG_FILTER, GL_LINEAR},
        {GL_TEXTURE_MIN_FILTER, GL_NEAREST},
        {GL_TEXTURE_MIN_FILTER, GL_LINEAR},
        {GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_NEAREST},
        {GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_NEAREST},
        {GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_LINEAR},
        {GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR},
        {GL_TEXTURE_WRAP_S, GL_MIRRORED_REPEAT},
        {GL_TEXTURE_WRAP_S, GL_CLAMP_TO_BORDER},
        {GL_TEXTURE_WRAP_S, 0xF406},
        {GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE},
        {GL_TEXTURE_WRAP_R, GL_MIRRORED_REPEAT},
        {GL_TEXTURE_WRAP_R, 0xF406},
        {GL_TEXTURE_MIN_LOD, -3},
        {GL_TEXTURE_MAX_LOD, 7},
        {kLodBias, -2},
        {GL_TEXTURE_MAX_ANISOTROPY_EXT, 4},
        {GL_TEXTURE_BASE_LEVEL, 2},
        {GL_TEXTURE_MAX_LEVEL, 5},
        {GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE},
        {GL_TEXTURE_COMPARE_MODE, GL_NONE},
        {GL_TEXTURE_COMPARE_FUNC, GL_NEVER},
        {GL_TEXTURE_COMPARE_FUNC, GL_ALWAYS},
        {GL_TEXTURE_SRGB_DECODE_EXT, GL_SKIP_DECODE_EXT},
        {GL_TEXTURE_SRGB_DECODE_EXT, GL_DECODE_EXT},
        {GL_TEXTURE_SWIZZLE_R, GL_ONE},
        {GL_TEXTURE_SWIZZLE_G, GL_ZERO},
        {GL_TEXTURE_SWIZZLE_B, GL_RED},
        {GL_TEXTURE_SWIZZLE_A, GL_GREEN},
        {GL_TEXTURE_ASTC_DECODE_PRECISION_EXT, GL_RGBA8},
        {GL_DEPTH_STENCIL_TEXTURE_MODE, GL_STENCIL_INDEX},
    };
    for (const Case& c : cases) {
        // The trace prints in hexadecimal, so a value of -3 shows as fffffffd.
        SCOPED_TRACE(testing::Message() << std::hex << c.pname << " " << c.value);
        glTexParameteri(GL_TEXTURE_2D, c.pname, c.value);
        // The error is read before the query, so that a failure here belongs to the setter.
        EXPECT_EQ(GLenum{GL_NO_ERROR}, Error());
        EXPECT_EQ(c.value, Get(c.pname));
    }
}

TEST_F(GlesTexParameterApi, DefaultsOfAFreshTexture)
{
    // Settable parameters and read-only answers side by side. Nothing has been set on the
    // fixture's texture yet, so these are the values it was created with.
    const std::pair<GLenum, GLint> defaults[] = {
        {GL_TEXTURE_MAG_FILTER, GL_LINEAR},
        {GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_LINEAR},
        {GL_TEXTURE_WRAP_S, GL_REPEAT},
        {GL_TEXTURE_WRAP_T, GL_REPEAT},
        {GL_TEXTURE_WRAP_R, GL_REPEAT},
        {GL_TEXTURE_MIN_LOD, -1000},
        {GL_TEXTURE_MAX_LOD, 1000},
        {GL_TEXTURE_BASE_LEVEL, 0},
        {GL_TEXTURE_MAX_LEVEL, 1000},
        {GL_TEXTURE_COMPARE_MODE, GL_NONE},
        {GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL},
        {GL_TEXTURE_SWIZZLE_R, GL_RED},
        {GL_TEXTURE_SWIZZLE_A, GL_ALPHA},
        {GL_TEXTURE_MAX_ANISOTROPY_EXT, 1},
        {GL_TEXTURE_IMMUTABLE_FORMAT, GL_FALSE},
        {GL_TEXTURE_IMMUTABLE_LEVELS, 0},
        {GL_DEPTH_STENCIL_TEXTURE_MODE, GL_DEPTH_COMPONENT},
        {GL_TEXTURE_SRGB_DECODE_EXT, GL_DECODE_EXT},
        {GL_IMAGE_FORMAT_COMPATIBILITY_TYPE, GL_IMAGE_FORMAT_COMPATIBILITY_BY_SIZE},
        {GL_REQUIRED_TEXTURE_IMAGE_UNITS_OES, 1},
    };
    for (const auto& [pname, value] : defaults) {
        SCOPED_TRACE(testing::Message() << std::hex << pname);
        EXPECT_EQ(value, Get(pname));
        EXPECT_EQ(GLenum{GL_NO_ERROR}, Error());
    }
    // The unsigned query clamps negative answers.
    GL_FN(glGetTexParameterIuiv);
    // 77 is not the expected answer, so an unwritten result cannot pass. The stored -1000 has no
    // unsigned form and is answered as 0, while the float query below gives it unchanged.
    GLuint min_lod = 77;
    glGetTexParameterIuiv(GL_TEXTURE_2D, GL_TEXTURE_MIN_LOD, &min_lod);
    EXPECT_EQ(0u, min_lod);
    GL_FN(glGetTexParameterfv);
    GLfloat lod = 0.0f;
    glGetTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_MIN_LOD, &lod);
    EXPECT_EQ(-1000.0f, lod);
    // An external texture starts clamped and linear.
    GL_FN(glBindTexture);
    // Name 0 selects the target's default texture, on which this test has set nothing. Its wrap
    // mode and minification filter differ from the GL_REPEAT and GL_NEAREST_MIPMAP_LINEAR of the
    // table above.
    glBindTexture(GL_TEXTURE_EXTERNAL_OES, 0);
    EXPECT_EQ(GL_CLAMP_TO_EDGE, Get(GL_TEXTURE_WRAP_S, GL_TEXTURE_EXTERNAL_OES));
    EXPECT_EQ(GL_LINEAR, Get(GL_TEXTURE_MIN_FILTER, GL_TEXTURE_EXTERNAL_OES));
}

TEST_F(GlesTexParameterApi, RefusedValuesLeaveTheTextureAsItWas)
{
    GL_FN(glTexParameteri);
    GL_FN(glTexParameterf);
    GL_FN(glBindTexture);
    GLuint names[2] = {};
    GL_FN(glGenTextures);
    glGenTextures(2, names);
    // The multisample and external rows get textures of their own, so their refusals and queries
    // do not act on the default textures.
    glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, names[0]);
    glBindTexture(GL_TEXTURE_EXTERNAL_OES, names[1]);
    struct Case {
        GLenum target;
        GLenum pname;
        GLint value;
        GLenum error;
    };
    // The last column is the expected error, and it depends on what is wrong. A target, pname or
    // enum value that is not accepted gives GL_INVALID_ENUM, a number out of range such as base
    // level -1 gives GL_INVALID_VALUE, and base level 1 on a multisample or external texture gives
    // GL_INVALID_OPERATION. The border colour is refused here because it has four components and
    // this setter takes one value.
    const Case cases[] = {
        {GL_TEXTURE_BUFFER, GL_TEXTURE_MAG_FILTER, GL_NEAREST, GL_INVALID_ENUM},
        {GL_TEXTURE_CUBE_MAP_POSITIVE_X, GL_TEXTURE_MAG_FILTER, GL_NEAREST, GL_INVALID_ENUM},
        {GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST_MIPMAP_NEAREST, GL_INVALID_ENUM},
        {GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_REPEAT, GL_INVALID_ENUM},
        {GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_NEAREST, GL_INVALID_ENUM},
        {GL_TEXTURE_2D, GL_TEXTURE_COMPARE_MODE, GL_LEQUAL, GL_INVALID_ENUM},
        {GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_R, GL_RGBA, GL_INVALID_ENUM},
        {GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, -1, GL_INVALID_VALUE},
        {GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, 0, GL_INVALID_VALUE},
        {GL_TEXTURE_2D, kGenerateMipmap, GL_TRUE, GL_INVALID_ENUM},
        {GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, 0, GL_INVALID_ENUM},
        {GL_TEXTURE_2D_MULTISAMPLE, GL_TEXTURE_COMPARE_MODE, GL_NONE, GL_INVALID_ENUM},
        {GL_TEXTURE_2D_MULTISAMPLE, GL_TEXTURE_MIN_FILTER, GL_NEAREST, GL_INVALID_ENUM},
        {GL_TEXTURE_2D_MULTISAMPLE, GL_TEXTURE_BASE_LEVEL, 1, GL_INVALID_OPERATION},
        {GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_WRAP_S, GL_REPEAT, GL_INVALID_ENUM},
        {GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR, GL_INVALID_ENUM},
        {GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_BASE_LEVEL, 1, GL_INVALID_OPERATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.target << " " << c.pname << " " << c.value);
        // A buffer or a single cube face is no target to query either, so for those rows the 2D
        // texture is watched for a stray change.
        const GLenum query_target = c.target == GL_TEXTURE_BUFFER || c.target == GL_TEXTURE_CUBE_MAP_POSITIVE_X
                                        ? GL_TEXTURE_2D
                                        : c.target;
        // These two pnames cannot be read through Get: the mipmap flag is refused, and the border
        // colour would write four integers into room for one. The magnification filter stands in
        // for them.
        const GLenum query_pname = c.pname == kGenerateMipmap || c.pname == GL_TEXTURE_BORDER_COLOR
                                       ? GL_TEXTURE_MAG_FILTER
                                       : c.pname;
        const GLint before = Get(query_pname, query_target);
        // Drops any error left by the query above or by the second query of the row before, so the
        // next check sees the setter's error alone.
        Error();
        glTexParameteri(c.target, c.pname, c.value);
        EXPECT_EQ(c.error, Error());
        // The value has to be the one read before the call. This compares with the texture's own
        // state, so the table needs no column for it.
        EXPECT_EQ(before, Get(query_pname, query_target));
    }
    // The bias is a parameter multisample textures keep; the float form
    // refuses anisotropy below 1 and stores 16 for more.
    glTexParameterf(GL_TEXTURE_2D_MULTISAMPLE, kLodBias, 1.0f);
    EXPECT_EQ(GLenum{GL_NO_ERROR}, Error());
    // Below 1 the float form refuses the value just as the integer form refuses 0.
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, 0.5f);
    EXPECT_EQ(GLenum{GL_INVALID_VALUE}, Error());
    // A fraction within the range is kept as it is, not rounded to a whole number.
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, 2.5f);
    GL_FN(glGetTexParameterfv);
    GLfloat anisotropy = 0.0f;
    glGetTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, &anisotropy);
    EXPECT_EQ(2.5f, anisotropy);
    // Too large a value is no error: 40 is accepted and stored as 16, which the float query then
    // returns.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, 40);
    glGetTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, &anisotropy);
    EXPECT_EQ(16.0f, anisotropy);
    // A missing array is refused before anything else.
    GL_FN(glTexParameteriv);
    GL_FN(glGetTexParameteriv);
    // The target and pname are both valid here, so the null pointer is the sole reason for
    // GL_INVALID_VALUE.
    glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, nullptr);
    EXPECT_EQ(GLenum{GL_INVALID_VALUE}, Error());
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, nullptr);
    EXPECT_EQ(GLenum{GL_INVALID_VALUE}, Error());
}

TEST_F(GlesTexParameterApi, BorderColourInEachForm)
{
    GL_FN(glTexParameterfv);
    GL_FN(glTexParameteriv);
    GL_FN(glTexParameterIiv);
    GL_FN(glTexParameterIuiv);
    GL_FN(glGetTexParameteriv);
    GL_FN(glGetTexParameterfv);
    GL_FN(glGetTexParameterIiv);
    GL_FN(glGetTexParameterIuiv);
    // kMax is 2^31 - 1 and stands for 1.0 in the scaled integer form; kMin is -2^31.
    constexpr GLint kMax = std::numeric_limits<GLint>::max();
    constexpr GLint kMin = std::numeric_limits<GLint>::min();

    // Set as floats and read as integers, 1.0 becomes kMax and 0.0 becomes 0. Read back as floats
    // the components are compared exactly.
    const GLfloat red[4] = {1.0f, 0.0f, 0.0f, 1.0f};
    glTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, red);
    GLint ints[4] = {};
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, ints);
    EXPECT_EQ(kMax, ints[0]);
    EXPECT_EQ(0, ints[1]);
    EXPECT_EQ(0, ints[2]);
    EXPECT_EQ(kMax, ints[3]);
    GLfloat floats[4] = {};
    glGetTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, floats);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(red[c], floats[c]) << c;
    }

    // Scaled integers: read back as floats c / (2^31 - 1), as integers
    // unchanged.
    const GLint scaled[4] = {kMax, kMin, 0, kMax / 2};
    glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, scaled);
    glGetTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, floats);
    EXPECT_EQ(1.0f, floats[0]);
    // kMin divided by 2^31 - 1 lies a hair below -1, yet the answer has to be exactly -1.0f.
    EXPECT_EQ(-1.0f, floats[1]);
    EXPECT_EQ(0.0f, floats[2]);
    // kMax / 2 is 1073741823, and divided by 2^31 - 1 that falls just short of one half, so this
    // comparison allows a few units of rounding.
    EXPECT_FLOAT_EQ(0.5f, floats[3]);
    // The same colour through the integer query has to come back bit for bit. A detour through
    // float would lose this: kMax has 31 significant bits and a float holds 24.
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, ints);
    EXPECT_EQ(kMax, ints[0]);
    EXPECT_EQ(kMin, ints[1]);
    EXPECT_EQ(0, ints[2]);

    // The integer forms answer the integers as stored.
    const GLint signed_colour[4] = {5, -7, 9, -11};
    // No scaling in this form: 5 is stored as the integer 5, not as a tiny fraction of 1.0, and
    // negative components keep their sign.
    glTexParameterIiv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, signed_colour);
    glGetTexParameterIiv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, ints);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(signed_colour[c], ints[c]) << c;
    }
    // The second and fourth components do not fit a signed integer. Read as signed they would be
    // negative, and the clamp that the unsigned query applies to parameters like the minimum LOD
    // would turn them into 0; the border colour has to come back unclamped.
    const GLuint unsigned_colour[4] = {1u, 0xFFFFFFFFu, 3u, 0x80000000u};
    glTexParameterIuiv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, unsigned_colour);
    GLuint uints[4] = {};
    glGetTexParameterIuiv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, uints);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(unsigned_colour[c], uints[c]) << c;
    }
    // The first error check in this test, so it covers each set and query of the border colour
    // above.
    EXPECT_EQ(GLenum{GL_NO_ERROR}, Error());

    // Multisample textures have no border.
    GL_FN(glBindTexture);
    // The default multisample texture will do here, since it is the pname that the target refuses,
    // whichever texture is bound.
    glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, 0);
    glTexParameterfv(GL_TEXTURE_2D_MULTISAMPLE, GL_TEXTURE_BORDER_COLOR, red);
    EXPECT_EQ(GLenum{GL_INVALID_ENUM}, Error());
}

// Each setter form stores what glTexParameteri stores, and each query form
// answers it: the integer, its float, and (clamped at 0) the unsigned
// integer.  Every pname starts from another value set by glTexParameteri.
TEST_F(GlesTexParameterApi, EachSetterFormRoundTripsThroughEachQueryForm)
{
    GL_FN(glTexParameteri);
    GL_FN(glTexParameteriv);
    GL_FN(glTexParameterf);
    GL_FN(glTexParameterfv);
    GL_FN(glTexParameterIiv);
    GL_FN(glTexParameterIuiv);
    GL_FN(glGetTexParameterfv);
    GL_FN(glGetTexParameterIiv);
    GL_FN(glGetTexParameterIuiv);
    // The two values of a row differ, the first being the starting value and the second the one
    // each setter form has to store; a setter without effect would leave the first behind. The LOD
    // rows with -3 and -2 are the ones that bring the unsigned clamp into play.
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
        {GL_TEXTURE_BASE_LEVEL, 0, 2},
        {GL_TEXTURE_MAX_LEVEL, 1000, 5},
        {GL_TEXTURE_COMPARE_MODE, GL_NONE, GL_COMPARE_REF_TO_TEXTURE},
        {GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL, GL_NEVER},
        {GL_TEXTURE_SRGB_DECODE_EXT, GL_DECODE_EXT, GL_SKIP_DECODE_EXT},
        {GL_TEXTURE_SWIZZLE_R, GL_RED, GL_ONE},
        {GL_TEXTURE_SWIZZLE_G, GL_GREEN, GL_ZERO},
        {GL_TEXTURE_SWIZZLE_B, GL_BLUE, GL_RED},
        {GL_TEXTURE_SWIZZLE_A, GL_ALPHA, GL_GREEN},
        {GL_TEXTURE_ASTC_DECODE_PRECISION_EXT, GL_RGBA16F, GL_RGB9_E5},
        {GL_DEPTH_STENCIL_TEXTURE_MODE, GL_DEPTH_COMPONENT, GL_STENCIL_INDEX},
    };
    // The shared helper knows no target, so these wrappers fix GL_TEXTURE_2D and leave it the
    // pname and value. They capture the local entry points by reference and must not be used after
    // this test returns.
    GlesApiTests::ParameterCommands commands;
    commands.set_i = [&](GLenum pname, GLint v) { glTexParameteri(GL_TEXTURE_2D, pname, v); };
    commands.set_iv = [&](GLenum pname, const GLint* v) { glTexParameteriv(GL_TEXTURE_2D, pname, v); };
    commands.set_f = [&](GLenum pname, GLfloat v) { glTexParameterf(GL_TEXTURE_2D, pname, v); };
    commands.set_fv = [&](GLenum pname, const GLfloat* v) { glTexParameterfv(GL_TEXTURE_2D, pname, v); };
    commands.set_Iiv = [&](GLenum pname, const GLint* v) { glTexParameterIiv(GL_TEXTURE_2D, pname, v); };
    commands.set_Iuiv = [&](GLenum pname, const GLuint* v) { glTexParameterIuiv(GL_TEXTURE_2D, pname, v); };
    commands.get_fv = [&](GLenum pname, GLfloat* v) { glGetTexParameterfv(GL_TEXTURE_2D, pname, v); };
    commands.get_Iiv = [&](GLenum pname, GLint* v) { glGetTexParameterIiv(GL_TEXTURE_2D, pname, v); };
    commands.get_Iuiv = [&](GLenum pname, GLuint* v) { glGetTexParameterIuiv(GL_TEXTURE_2D, pname, v); };
    commands.get = [&](GLenum pname) { return Get(pname); };
    commands.error = [&] { return Error(); };
    // Tells the helper that a negative value reads as 0 through the unsigned query: a minimum LOD
    // of -3 is answered as 0 there.
    commands.clamps_unsigned = true;
    // A fatal failure inside the helper would return from the helper alone; the macro passes it on
    // and ends this test.
    ASSERT_NO_FATAL_FAILURE(GlesApiTests::ExpectEachSetterFormRoundTrips(commands, cases, std::size(cases)));
    // Read-only answers reach every query form too.
    const std::pair<GLenum, GLint> read_only[] = {
        {GL_TEXTURE_IMMUTABLE_FORMAT, GL_FALSE},
        {GL_TEXTURE_IMMUTABLE_LEVELS, 0},
        {GL_IMAGE_FORMAT_COMPATIBILITY_TYPE, GL_IMAGE_FORMAT_COMPATIBILITY_BY_SIZE},
    };
    for (const auto& [pname, expected] : read_only) {
        SCOPED_TRACE(testing::Message() << std::hex << pname);
        // Each of the three outputs starts from a value that is no answer in the table, so a query
        // that writes nothing fails.
        GLfloat as_float = -12345.0f;
        glGetTexParameterfv(GL_TEXTURE_2D, pname, &as_float);
        EXPECT_EQ(static_cast<GLfloat>(expected), as_float);
        GLint as_int = 0x7FE9;
        glGetTexParameterIiv(GL_TEXTURE_2D, pname, &as_int);
        EXPECT_EQ(expected, as_int);
        GLuint as_uint = 0x7FE9;
        glGetTexParameterIuiv(GL_TEXTURE_2D, pname, &as_uint);
        // The expected values are not negative, so a plain cast gives the unsigned answer without
        // a clamp.
        EXPECT_EQ(static_cast<GLuint>(expected), as_uint);
    }
    EXPECT_EQ(GLenum{GL_NO_ERROR}, Error());
}

using Message = GlesApiTests::DebugMessage;
// Gives the shared collector a short name. It fills a vector of Message passed as the user
// pointer, and the tests read the type and text of its entries.
constexpr auto Collect = &GlesApiTests::CollectDebugMessage;

// The refusals of the texture and sampler parameter commands as debug
// output reports them: the error and its exact text, once per call.
TEST_F(GlesTexParameterApi, RefusalsReportTheirExactMessages)
{
    GL_FN(glEnable);
    GL_FN(glDebugMessageCallback);
    GL_FN(glTexParameteri);
    GL_FN(glTexParameterf);
    GL_FN(glTexParameteriv);
    GL_FN(glTexParameterfv);
    GL_FN(glGetTexParameteriv);
    GL_FN(glGetTexParameterfv);
    GL_FN(glBindTexture);
    GL_FN(glGenSamplers);
    GL_FN(glDeleteSamplers);
    GL_FN(glBindSampler);
    GL_FN(glSamplerParameteri);
    GL_FN(glSamplerParameterf);
    GL_FN(glGetSamplerParameteriv);
    GLuint sampler = 0;
    // A real sampler object, so that the cases using it fail for their pname, parameter, unit or
    // missing buffer and not for the sampler's name.
    glGenSamplers(1, &sampler);
    GLuint names[2] = {};
    GL_FN(glGenTextures);
    glGenTextures(2, names);
    glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, names[0]);
    glBindTexture(GL_TEXTURE_EXTERNAL_OES, names[1]);
    std::vector<Message> messages;
    // The callback writes into a local vector, so it has to be removed before the test ends.
    glDebugMessageCallback(Collect, &messages);
    glEnable(GL_DEBUG_OUTPUT);
    // The preparation must have gone through without error, or the first case would be blamed for
    // it.
    ASSERT_EQ(GLenum{GL_NO_ERROR}, Error());
    GLint out[4] = {};
    const GLfloat colour[4] = {1.0f, 0.0f, 0.0f, 1.0f};
    // Expected text, expected error and the call that provokes both. The text names the command
    // that was called, and it does not determine the error: "<param> is not an accepted value"
    // comes with GL_INVALID_ENUM for a wrong enum, GL_INVALID_VALUE for base level -1 and
    // GL_INVALID_OPERATION for base level 1 on an external texture. The calls capture locals by
    // reference and run in the loop below, while those are still in scope.
    const std::vector<std::tuple<std::string, GLenum, std::function<void()>>> cases = {
        {"Error:glTexParameteri::<target> is not an accepted value", GL_INVALID_ENUM,
         [&] { glTexParameteri(GL_TEXTURE_BUFFER, GL_TEXTURE_MAG_FILTER, GL_NEAREST); }},
        {"Error:glTexParameteri::<param> is not an accepted value", GL_INVALID_ENUM,
         [&] { glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_REPEAT); }},
        {"Error:glTexParameteri::<pname> is not an accepted value", GL_INVALID_ENUM,
         [&] { glTexParameteri(GL_TEXTURE_2D, 0x1234, 0); }},
        {"Error:glTexParameteri::<param> is not an accepted value", GL_INVALID_VALUE,
         [&] { glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, -1); }},
        {"Error:glTexParameteri::<param> is not an accepted value", GL_INVALID_VALUE,
         [&] { glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, 0); }},
        {"Error:glTexParameteri::<param> is not an accepted value", GL_INVALID_OPERATION,
         [&] { glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_BASE_LEVEL, 1); }},
        {"Error:glTexParameteri::<param> is not an accepted value", GL_INVALID_ENUM,
         [&] { glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_WRAP_S, GL_REPEAT); }},
        {"Error:glTexParameteri::<pname> is not an accepted value", GL_INVALID_ENUM,
         [&] { glTexParameteri(GL_TEXTURE_2D_MULTISAMPLE, GL_TEXTURE_COMPARE_MODE, GL_NONE); }},
        {"Error:glTexParameterf::<pname> is not an accepted value", GL_INVALID_ENUM,
         [&] { glTexParameterf(GL_TEXTURE_2D_MULTISAMPLE, GL_TEXTURE_MIN_LOD, 1.0f); }},
        {"Error:glTexParameterf::<param> is not an accepted value", GL_INVALID_VALUE,
         [&] { glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, 0.5f); }},
        {"Error:glTexParameteriv::input buffer pointer is NULL", GL_INVALID_VALUE,
         [&] { glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, nullptr); }},
        {"Error:glTexParameterfv::<pname> is not an accepted value", GL_INVALID_ENUM,
         [&] { glTexParameterfv(GL_TEXTURE_2D_MULTISAMPLE, GL_TEXTURE_BORDER_COLOR, colour); }},
        {"Error:glGetTexParameteriv::output buffer pointer is NULL", GL_INVALID_VALUE,
         [&] { glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, nullptr); }},
        {"Error:glGetTexParameteriv::<target> is not an accepted value", GL_INVALID_ENUM,
         [&] { glGetTexParameteriv(GL_TEXTURE_BUFFER, GL_TEXTURE_MAG_FILTER, out); }},
        {"Error:glGetTexParameterfv::<pname> is not an accepted value", GL_INVALID_ENUM,
         [&] { glGetTexParameterfv(GL_TEXTURE_2D, kGenerateMipmap, reinterpret_cast<GLfloat*>(out)); }},
        {"Error:glGenSamplers::<n> is negative", GL_INVALID_VALUE, [&] { glGenSamplers(-1, names); }},
        {"Error:glDeleteSamplers::input buffer pointer is NULL", GL_INVALID_VALUE, [&] { glDeleteSamplers(1, nullptr); }},
        {"Error:glBindSampler::texture unit assigned to uniform is outside allowed range", GL_INVALID_VALUE,
         [&] { glBindSampler(96, sampler); }},
        {"Error:glBindSampler::<sampler> is not a sampler object", GL_INVALID_OPERATION,
         [&] { glBindSampler(0, sampler + 1000); }},
        {"Error:glSamplerParameteri::<pname> is not an accepted value", GL_INVALID_ENUM,
         [&] { glSamplerParameteri(sampler, GL_TEXTURE_BASE_LEVEL, 1); }},
        {"Error:glSamplerParameteri::<param> is not an accepted value", GL_INVALID_ENUM,
         [&] { glSamplerParameteri(sampler, GL_TEXTURE_WRAP_S, GL_LINEAR); }},
        {"Error:glSamplerParameteri::<sampler> is not a sampler object", GL_INVALID_OPERATION,
         [&] { glSamplerParameteri(0, GL_TEXTURE_MAG_FILTER, GL_NEAREST); }},
        {"Error:glSamplerParameterf::<param> is not an accepted value", GL_INVALID_VALUE,
         [&] { glSamplerParameterf(sampler, GL_TEXTURE_MAX_ANISOTROPY_EXT, 0.5f); }},
        {"Error:glGetSamplerParameteriv::output buffer pointer is NULL", GL_INVALID_VALUE,
         [&] { glGetSamplerParameteriv(sampler, GL_TEXTURE_MAG_FILTER, nullptr); }},
    };
    for (const auto& [text, error, call] : cases) {
        SCOPED_TRACE(text);
        // Emptied before the call, so the count of 1 below is the messages of this call alone.
        messages.clear();
        call();
        // Fatal, because the lines below read the first element.
        ASSERT_EQ(1u, messages.size());
        EXPECT_EQ(GLenum{GL_DEBUG_TYPE_ERROR}, messages[0].type);
        // The whole text is compared, including the prefix with the command's name.
        EXPECT_EQ(text, messages[0].text);
        // Reading the error also clears it for the next case.
        EXPECT_EQ(error, Error());
    }
    // Without this the context would keep a pointer to the vector that is destroyed when this
    // function returns, and a message during teardown would write to it.
    glDebugMessageCallback(nullptr, nullptr);
}

// Every texture target keeps parameters of its own; the multisample ones
// refuse the sampling pnames but keep their levels, and an immutable
// texture answers its level count.
TEST_F(GlesTexParameterApi, EachTargetKeepsItsOwnParameters)
{
    GL_FN(glGenTextures);
    GL_FN(glBindTexture);
    GL_FN(glTexParameteri);
    GL_FN(glTexStorage2D);
    // The index ties the arrays together: target i gets texture names[i] and a maximum level of 3
    // + i.
    const GLenum targets[] = {GL_TEXTURE_2D,       GL_TEXTURE_CUBE_MAP,       GL_TEXTURE_EXTERNAL_OES,
                              GL_TEXTURE_3D,       GL_TEXTURE_2D_ARRAY,       GL_TEXTURE_2D_MULTISAMPLE,
                              GL_TEXTURE_2D_MULTISAMPLE_ARRAY, GL_TEXTURE_CUBE_MAP_ARRAY};
    GLuint names[8] = {};
    glGenTextures(8, names);
    for (int i = 0; i < 8; ++i) {
        // Each target has its own binding point, so the eight textures stay bound together and the
        // loops below need not bind again.
        glBindTexture(targets[i], names[i]);
    }
    // This loop sets the values on all targets before the next one reads any back. A parameter
    // shared between two targets would then hold what the later one stored.
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(testing::Message() << std::hex << targets[i]);
        const bool multisample = targets[i] == GL_TEXTURE_2D_MULTISAMPLE ||
                                 targets[i] == GL_TEXTURE_2D_MULTISAMPLE_ARRAY;
        const bool external = targets[i] == GL_TEXTURE_EXTERNAL_OES;
        glTexParameteri(targets[i], GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        // The magnification filter is a sampling parameter, which the two multisample targets
        // refuse.
        EXPECT_EQ(multisample ? GLenum{GL_INVALID_ENUM} : GLenum{GL_NO_ERROR}, Error());
        glTexParameteri(targets[i], GL_TEXTURE_SWIZZLE_G, static_cast<GLint>(GL_ZERO));
        // Gives levels 3 to 10, a different one for each target, so a mix-up shows in the value
        // itself. The error check after it covers the swizzle as well, which multisample and
        // external textures accept too.
        glTexParameteri(targets[i], GL_TEXTURE_MAX_LEVEL, 3 + i);
        EXPECT_EQ(GLenum{GL_NO_ERROR}, Error());
        if (!external) {
            // Multisample textures take no base level but 0. The external target is left out, as
            // RefusedValuesLeaveTheTextureAsItWas expects it to refuse level 1.
            glTexParameteri(targets[i], GL_TEXTURE_BASE_LEVEL, multisample ? 0 : 1);
            EXPECT_EQ(GLenum{GL_NO_ERROR}, Error());
        }
    }
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(testing::Message() << std::hex << targets[i]);
        const bool multisample = targets[i] == GL_TEXTURE_2D_MULTISAMPLE ||
                                 targets[i] == GL_TEXTURE_2D_MULTISAMPLE_ARRAY;
        const bool external = targets[i] == GL_TEXTURE_EXTERNAL_OES;
        // On the multisample targets the setter was refused, so the default GL_LINEAR must still
        // be there.
        EXPECT_EQ(multisample ? GL_LINEAR : GL_NEAREST, Get(GL_TEXTURE_MAG_FILTER, targets[i]));
        EXPECT_EQ(GL_ZERO, Get(GL_TEXTURE_SWIZZLE_G, targets[i]));
        EXPECT_EQ(3 + i, Get(GL_TEXTURE_MAX_LEVEL, targets[i]));
        // Reads as (external || multisample) ? 0 : 1. The external texture still has its default,
        // and the multisample ones were set to 0.
        EXPECT_EQ(external || multisample ? 0 : 1, Get(GL_TEXTURE_BASE_LEVEL, targets[i]));
        EXPECT_EQ(GLenum{GL_NO_ERROR}, Error());
    }
    // The ES 1.1 crop rectangle is no ES 3.2 query.
    EXPECT_EQ(0x7FE9, Get(GL_TEXTURE_CROP_RECT_OES));
    // The query before this wrote nothing, as the untouched 0x7FE9 shows, and recorded this error.
    EXPECT_EQ(GLenum{GL_INVALID_ENUM}, Error());

    GLuint immutable = 0;
    glGenTextures(1, &immutable);
    glBindTexture(GL_TEXTURE_2D, immutable);
    // A full chain for 32 by 32 has 6 levels (32, 16, 8, 4, 2, 1). Asking for 4 shows that the
    // query answers the number of levels allocated and not the number possible.
    glTexStorage2D(GL_TEXTURE_2D, 4, GL_RGBA8, 32, 32);
    EXPECT_EQ(GL_TRUE, Get(GL_TEXTURE_IMMUTABLE_FORMAT));
    EXPECT_EQ(4, Get(GL_TEXTURE_IMMUTABLE_LEVELS));
    EXPECT_EQ(GLenum{GL_NO_ERROR}, Error());
}

TEST_F(GlesTexParameterApi, ImageUnitsStartUnbound)
{
    GL_FN(glGetIntegeri_v);
    // Nothing in this test binds an image, so these are the initial values of a unit; access and
    // format have defaults other than 0.
    const std::pair<GLenum, GLint> defaults[] = {
        {GL_IMAGE_BINDING_NAME, 0},         {GL_IMAGE_BINDING_LEVEL, 0},
        {GL_IMAGE_BINDING_LAYERED, GL_FALSE}, {GL_IMAGE_BINDING_LAYER, 0},
        {GL_IMAGE_BINDING_ACCESS, GL_READ_ONLY}, {GL_IMAGE_BINDING_FORMAT, GL_R32UI},
    };
    // Units 0 to 7 are each queried by index, so a unit that starts out differently is named in
    // the trace.
    for (GLuint unit = 0; unit < 8; ++unit) {
        for (const auto& [pname, value] : defaults) {
            SCOPED_TRACE(testing::Message() << unit << " " << std::hex << pname);
            // -1 is not among the expected values, so a query that writes nothing fails.
            GLint got = -1;
            glGetIntegeri_v(pname, unit, &got);
            EXPECT_EQ(value, got);
            EXPECT_EQ(GLenum{GL_NO_ERROR}, Error());
        }
    }
}

}  // namespace gles_texture_parameter_api_test
