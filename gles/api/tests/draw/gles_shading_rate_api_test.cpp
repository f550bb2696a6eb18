// The shading-rate and adaptive-shading vendor commands through the
// exports of libzentgl.so, in OpenGL ES 3.2 and 1.1 contexts on the
// emulated device.
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gles/api/gles_qorvix.h"
#include "gles/api/tests/gles_api_fixture.h"
#include "gles/api/tests/gles_debug_messages.h"

namespace {

using GlesApiTests::Symbol;

// Looks an export up by name and types it by the header's prototype. The local then hides the
// global declaration, and the leading :: is needed because the plain name inside its own
// initialiser would mean the new variable.
#define GL_FN(name) const auto name = Symbol<decltype(&::name)>(#name)

using Reported = GlesApiTests::DebugMessage;
// Registered together with the address of a std::vector<Reported>, which GL hands back as the user
// pointer, so that vector has to outlive the registration.
constexpr auto Collect = &GlesApiTests::CollectDebugMessage;

class ShadingRateApi : public GlesApiTests::GlesApiContext {};

// All rows run in one context, so state set by one row is still there for the next: the repeated
// rate 0x990B covers setting a value that is already current.
TEST_F(ShadingRateApi, CommandsRefuseWhatTheyDoNotAccept)
{
    MakeCurrentEs32();
    // A fatal assertion inside a helper ends only the helper, so the test has to look for the
    // failure and stop itself.
    ASSERT_FALSE(HasFatalFailure());
    GL_FN(glGetError);
    GL_FN(glShadingRate);
    GL_FN(glShadingRateMode);
    GL_FN(glShadingRateCombinerOps);
    GL_FN(glTexStorage2DWithUsage);
    GL_FN(glAdaptiveShadingRegionSize);
    GL_FN(glAdaptiveShadingCaps);
    GL_FN(glGetAdaptiveShadingRateImageId);
    // Wrapping each call in a std::function lets commands with different signatures share one
    // table. The lambdas capture the looked-up pointers by reference, so they may run only within
    // this test body.
    struct Case {
        const char* what;
        std::function<void()> call;
        GLenum error;
    };
    // The storage rows each change one argument of (GL_TEXTURE_2D, 1, GL_R8UI, 0x9604), the form
    // that ARateImageBindsToTheDrawFramebuffer uses successfully. The token 0x9604 is refused as a
    // mode yet is valid as a usage. Region 32 x 32 is refused here although it is square, while
    // binding a rate image accepts it.
    const Case cases[] = {
        {"a combiner token as rate", [&] { glShadingRate(0x990F); }, GL_INVALID_ENUM},
        {"rate 0x990B", [&] { glShadingRate(0x990B); }, GL_NO_ERROR},
        {"the same rate again", [&] { glShadingRate(0x990B); }, GL_NO_ERROR},
        {"combiner 0x9913", [&] { glShadingRateCombinerOps(0x9913); }, GL_NO_ERROR},
        {"a rate token as combiner", [&] { glShadingRateCombinerOps(0x9908); }, GL_INVALID_ENUM},
        {"mode 0x9603", [&] { glShadingRateMode(0x9603); }, GL_NO_ERROR},
        {"mode 0x9604", [&] { glShadingRateMode(0x9604); }, GL_INVALID_ENUM},
        {"two levels", [&] { glTexStorage2DWithUsage(GL_TEXTURE_2D, 2, GL_R8UI, 64, 64, 0x9604); }, GL_INVALID_VALUE},
        {"another format", [&] { glTexStorage2DWithUsage(GL_TEXTURE_2D, 1, GL_RGBA8, 64, 64, 0x9604); }, GL_INVALID_ENUM},
        {"another usage", [&] { glTexStorage2DWithUsage(GL_TEXTURE_2D, 1, GL_R8UI, 64, 64, 0x9605); }, GL_INVALID_ENUM},
        {"another target", [&] { glTexStorage2DWithUsage(GL_TEXTURE_3D, 1, GL_R8UI, 64, 64, 0x9604); }, GL_INVALID_ENUM},
        {"region 16 x 8", [&] { glAdaptiveShadingRegionSize(16, 8); }, GL_INVALID_VALUE},
        {"region 32 x 32", [&] { glAdaptiveShadingRegionSize(32, 32); }, GL_INVALID_VALUE},
        {"region 16 x 16", [&] { glAdaptiveShadingRegionSize(16, 16); }, GL_NO_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.call();
        // Reading the error also clears it, so a refused row cannot colour the result of the next
        // one.
        EXPECT_EQ(c.error, glGetError());
    }
    glAdaptiveShadingCaps(7);
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), glGetError());
    // No adaptive pass has been dispatched in this context, so there is no image to name and the
    // result is 0.
    EXPECT_EQ(0u, glGetAdaptiveShadingRateImageId());
}

// Checks both ways a refusal shows: the error code and the debug message with its id and exact
// text.
TEST_F(ShadingRateApi, AnUnknownAdaptiveModeReportsMessage28)
{
    MakeCurrentEs32();
    ASSERT_FALSE(HasFatalFailure());
    GL_FN(glGetError);
    GL_FN(glEnable);
    GL_FN(glDebugMessageCallback);
    GL_FN(glAdaptiveShadingMode);
    std::vector<Reported> reported;
    glDebugMessageCallback(Collect, &reported);
    glEnable(GL_DEBUG_OUTPUT);
    glAdaptiveShadingMode(4);
    EXPECT_EQ(static_cast<GLenum>(GL_INVALID_ENUM), glGetError());
    // Fatal, because the next lines index the first message. Exactly one is expected, so a
    // duplicate report fails too.
    ASSERT_EQ(1u, reported.size());
    EXPECT_EQ(28u, reported[0].id);
    EXPECT_EQ("Error:glAdaptiveShadingMode::<mode> is not an accepted value", reported[0].text);
    // Mode 0 is accepted straight after the refusal, which shows that the bad value left nothing
    // behind to block later calls.
    glAdaptiveShadingMode(0);
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), glGetError());
    // The callback holds the address of a local vector, so it is removed before that vector goes
    // out of scope.
    glDebugMessageCallback(nullptr, nullptr);
}

// Malformed parameters give GL_INVALID_VALUE, while modes or statistics that lack an input they
// need give GL_INVALID_OPERATION. No framebuffer or texture is set up here, so the refusals cannot
// depend on one.
TEST_F(ShadingRateApi, DispatchChecksComeBeforeAnyWork)
{
    MakeCurrentEs32();
    ASSERT_FALSE(HasFatalFailure());
    GL_FN(glGetError);
    GL_FN(glDispatchAdaptiveShadingCompute);
    GL_FN(glDispatchAdaptiveShadingReproject);
    struct Case {
        const char* what;
        gles_adaptive_dispatch_params params;
        int reproject;
        GLenum error;
    };
    gles_adaptive_dispatch_params base = {};
    base.sensitivity = 1.0f;
    // Works on a copy of base, so a row differs from the accepted parameters only in the fields
    // its lambda sets.
    auto with = [&](auto change) {
        gles_adaptive_dispatch_params p = base;
        change(p);
        return p;
    };
    // The first row passes base unchanged and expects no error, so zero sizes and an all-zero
    // region are not refused in themselves. It runs before any row could have gathered statistics.
    const Case cases[] = {
        {"a reprojection before any statistics does nothing", base, 1, GL_NO_ERROR},
        {"negative width", with([](auto& p) { p.width = -1; }), 0, GL_INVALID_VALUE},
        {"negative sensitivity", with([](auto& p) { p.sensitivity = -0.5f; }), 1, GL_INVALID_VALUE},
        {"mode 1 before any mask", with([](auto& p) { p.mode = 1; }), 0, GL_INVALID_OPERATION},
        {"mode 2 without a stencil texture", with([](auto& p) { p.mode = 2; }), 0, GL_INVALID_OPERATION},
        {"statistics without depth", with([](auto& p) { p.statistics = 1; }), 0, GL_INVALID_OPERATION},
        {"a region past the pass",
         with([](auto& p) {
             // x1 = 65 is one past the width of 64, while y1 = 8 stays within the height, so only
             // the horizontal bound can cause the refusal.
             p.width = 64;
             p.height = 64;
             p.region_x1 = 65;
             p.region_y1 = 8;
         }),
         0, GL_INVALID_VALUE},
        {"an inverted region",
         with([](auto& p) {
             // x0 = 32 lies beyond x1 = 16; the vertical range 0 to 8 is in order, which leaves
             // the horizontal order as the fault.
             p.region_x0 = 32;
             p.region_x1 = 16;
             p.region_y1 = 8;
         }),
         0, GL_INVALID_VALUE},
        {"an empty region", with([](auto& p) { p.region_y0 = 8; }), 1, GL_INVALID_VALUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Picks the entry point, so the parameter checks are exercised through both commands.
        if (c.reproject != 0) {
            glDispatchAdaptiveShadingReproject(&c.params);
        } else {
            glDispatchAdaptiveShadingCompute(&c.params);
        }
        EXPECT_EQ(c.error, glGetError());
    }
}

// A rate pass over a 1920 x 1080 colour texture with 8-pixel regions
// makes a 240 x 135 rate image, one texel per region, and restores what
// it bound; 16-pixel regions give a 120 x 67 image of their own.
TEST_F(ShadingRateApi, ARatePassMakesOneTexelPerRegionOfTheFramebuffer)
{
    MakeCurrentEs32();
    ASSERT_FALSE(HasFatalFailure());
    GL_FN(glGetError);
    GL_FN(glGenTextures);
    GL_FN(glBindTexture);
    GL_FN(glTexStorage2D);
    GL_FN(glGenFramebuffers);
    GL_FN(glBindFramebuffer);
    GL_FN(glFramebufferTexture2D);
    GL_FN(glCheckFramebufferStatus);
    GL_FN(glGetTexLevelParameteriv);
    GL_FN(glGetIntegerv);
    GL_FN(glDeleteFramebuffers);
    GL_FN(glDeleteTextures);
    GL_FN(glAdaptiveShadingRegionSize);
    GL_FN(glDispatchAdaptiveShadingCompute);
    GL_FN(glGetAdaptiveShadingRateImageId);
    GLuint colour = 0;
    glGenTextures(1, &colour);
    glBindTexture(GL_TEXTURE_2D, colour);
    glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, 1920, 1080);
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour, 0);
    ASSERT_EQ(static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE), glCheckFramebufferStatus(GL_FRAMEBUFFER));
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), glGetError());
    // Level queries act on the bound texture, so the rate image is bound for them and the colour
    // texture put back afterwards. The size comes out through the argument and the texture name as
    // the result. Because the lambda returns a value it can use EXPECT but not ASSERT, which
    // returns void.
    auto rate_image_size = [&](GLint size[2]) {
        const GLuint rate = glGetAdaptiveShadingRateImageId();
        EXPECT_NE(0u, rate);
        glBindTexture(GL_TEXTURE_2D, rate);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &size[0]);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &size[1]);
        glBindTexture(GL_TEXTURE_2D, colour);
        return rate;
    };
    // Width, height and region stay 0, and the pass then covers the whole bound framebuffer, as
    // the sizes checked below show.
    gles_adaptive_dispatch_params params = {};
    params.sensitivity = 1.0f;
    glDispatchAdaptiveShadingCompute(&params);
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), glGetError());
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(static_cast<GLint>(colour), bound) << "the pass puts back the texture it bound";
    GLint size[2] = {};
    const GLuint small = rate_image_size(size);
    // No region size has been set yet, so this also pins the initial 8-pixel grid: 1920 / 8 = 240
    // and 1080 / 8 = 135.
    EXPECT_EQ(240, size[0]);
    EXPECT_EQ(135, size[1]);
    glAdaptiveShadingRegionSize(16, 16);
    glDispatchAdaptiveShadingCompute(&params);
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), glGetError());
    // The call inside the macro also refills size, which the next two checks read, so it has to
    // stay ahead of them.
    EXPECT_NE(small, rate_image_size(size)) << "another grid, another image";
    EXPECT_EQ(120, size[0]);
    // 1080 / 16 is 67.5 and the image has 67 rows: the partial region at the edge gets no texel.
    EXPECT_EQ(67, size[1]);
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), glGetError());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer);
    glDeleteTextures(1, &colour);
}

// Only a single-level immutable GL_R8UI texture binds as the draw
// framebuffer's shading-rate image, with a square region of 8, 16 or 32.
TEST_F(ShadingRateApi, ARateImageBindsToTheDrawFramebuffer)
{
    MakeCurrentEs32();
    ASSERT_FALSE(HasFatalFailure());
    GL_FN(glGetError);
    GL_FN(glEnable);
    GL_FN(glDebugMessageCallback);
    GL_FN(glGenTextures);
    GL_FN(glBindTexture);
    GL_FN(glTexImage2D);
    GL_FN(glDeleteTextures);
    GL_FN(glTexStorage2DWithUsage);
    GL_FN(glFrameBufferBindShadingRateImage);
    GLuint names[2] = {};
    glGenTextures(2, names);
    glBindTexture(GL_TEXTURE_2D, names[0]);
    glTexStorage2DWithUsage(GL_TEXTURE_2D, 1, GL_R8UI, 64, 64, 0x9604);
    glBindTexture(GL_TEXTURE_2D, names[1]);
    // Same format as the first texture but made with glTexImage2D, so its storage is mutable.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8UI, 8, 8, 0, GL_RED_INTEGER, GL_UNSIGNED_BYTE, nullptr);
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), glGetError());
    std::vector<Reported> reported;
    // Registered only after the textures are made, so the list holds nothing from the set-up.
    glDebugMessageCallback(Collect, &reported);
    glEnable(GL_DEBUG_OUTPUT);
    const std::string refused = "Error:glFrameBufferBindShadingRateImage::<textarget> is not valid";
    const std::string region = "Error:glFrameBufferBindShadingRateImage::<param> is not an accepted value";
    // The rows share one binding. The last one passes texture 0 with a 0 x 0 region, which is
    // accepted as unbinding, so no rate image is left bound when the textures are deleted.
    const struct {
        const char* what;
        GLuint texture;
        GLint width, height;
        GLenum error;
        std::string message;
    } cases[] = {
        {"the rate image", names[0], 16, 16, GL_NO_ERROR, ""},
        {"again, with another region", names[0], 32, 32, GL_NO_ERROR, ""},
        {"a 16 x 8 region", names[0], 16, 8, GL_INVALID_VALUE, region},
        {"a mutable texture", names[1], 8, 8, GL_INVALID_OPERATION, refused},
        {"a name without a texture", 77, 8, 8, GL_INVALID_OPERATION, refused},
        {"unbound", 0, 0, 0, GL_NO_ERROR, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Emptied for each row, so that the count of one below means this call's message alone.
        reported.clear();
        glFrameBufferBindShadingRateImage(c.texture, c.width, c.height);
        EXPECT_EQ(c.error, glGetError());
        if (c.error == GL_NO_ERROR) {
            EXPECT_TRUE(reported.empty());
        } else {
            ASSERT_EQ(1u, reported.size());
            EXPECT_EQ(c.message, reported[0].text);
        }
    }
    glDebugMessageCallback(nullptr, nullptr);
    glDeleteTextures(2, names);
}

// The adaptive commands are refused in an OpenGL ES 1.1 context, while the plain shading rate
// still works there.
TEST_F(ShadingRateApi, AdaptiveCommandsNeedAnEs2OrLaterContext)
{
    MakeCurrent(1);
    ASSERT_FALSE(HasFatalFailure());
    GL_FN(glGetError);
    GL_FN(glAdaptiveShadingMode);
    GL_FN(glGetAdaptiveShadingRateImageId);
    GL_FN(glShadingRate);
    glAdaptiveShadingMode(1);
    EXPECT_EQ(static_cast<GLenum>(GL_INVALID_OPERATION), glGetError());
    // The query returns 0 and raises an error as well, unlike in an ES 3.2 context before any
    // pass. The earlier error was already read, so the one checked next belongs to this call.
    EXPECT_EQ(0u, glGetAdaptiveShadingRateImageId());
    EXPECT_EQ(static_cast<GLenum>(GL_INVALID_OPERATION), glGetError());
    glShadingRate(0x990C);  // the rate state works in both versions
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), glGetError());
}

}  // namespace
