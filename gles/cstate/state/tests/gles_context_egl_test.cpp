// GL contexts as an EGL application gets them from the built libzentgl.so
// on the emulated device: created, made current and destroyed for each
// API, errors read with glGetError, reset status through the address
// eglGetProcAddress gives.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>
#include <dlfcn.h>

#include <cstddef>
#include <cstdlib>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/tests/gles_egl_fixture.h"
#include "gles/egl/egl_context.h"
#include "platform/kmd/kmd_drm.h"
#include "umd/utils/testsupport/loaded_drivers.h"

namespace {

// Drives the built driver through its EGL and GL entry points and checks the outcome twice over:
// through GL queries, as an application would, and by reading the driver's own context structures.
// Suite setup fills one table of GL addresses, and calls through it act on whichever context is
// current, so a test must bind a context before it issues commands. Tests that draw on GL state
// make a surface and a context, bind them, run their commands, then unbind before destroying both.
// A pair of helpers wraps that sequence for tests that need a single context.
struct Lib {
    PFNGLGETGRAPHICSRESETSTATUSEXTPROC reset_status;
    decltype(&::glGetError) get_error;
    decltype(&::glUseProgram) use_program;
    decltype(&::glHint) hint;
    decltype(&::glGetIntegerv) get_integerv;
    decltype(&::glGetFloatv) get_floatv;
    decltype(&::glGetInteger64v) get_integer64v;
    decltype(&::glLineWidth) line_width;
};
// Null until SetUpTestSuite has run. One set of addresses serves ES 1.1, 2.0 and 3.x contexts
// alike, since the entry points find their context when called.
Lib L;

// The display and a pbuffer config; each test makes the contexts it
// needs.
class GlesContextEgl : public cstate_test::GlesEglTest {
protected:
    // The base is told to make no surface because the tests bind pbuffers of their own; the
    // display and config used below still come from it.
    GlesContextEgl() : GlesEglTest(cstate_test::EglContextSetup{.surface = cstate_test::EglContextSetup::Surface::kNone})
    {
    }
    // Runs once, before the first test of the suite. It hides the base's static function of the
    // same name, so the base one has to be called by hand.
    static void SetUpTestSuite()
    {
        GlesEglTest::SetUpTestSuite();
        // A fatal assertion only leaves the function it stands in, so a failure in the base setup
        // would otherwise run on into the lookups below.
        if (HasFatalFailure()) {
            return;
        }
        // The application's path: GL names through eglGetProcAddress.
        ResolveProc(L.reset_status, "glGetGraphicsResetStatusEXT");
        ResolveProc(L.get_error, "glGetError");
        ResolveProc(L.use_program, "glUseProgram");
        ResolveProc(L.hint, "glHint");
        ResolveProc(L.get_integerv, "glGetIntegerv");
        ResolveProc(L.get_floatv, "glGetFloatv");
        ResolveProc(L.get_integer64v, "glGetInteger64v");
        ResolveProc(L.line_width, "glLineWidth");
    }
    // Makes a context but does not bind it. With share given, the new context joins that context's
    // share group; with lose_on_reset it is a robust context that reports resets.
    EGLContext Context(EGLint major, EGLint minor, EGLContext share = EGL_NO_CONTEXT, bool lose_on_reset = false)
    {
        // Name and value pairs closed by EGL_NONE. The robustness pairs are passed in both cases,
        // and without lose_on_reset they carry the values that ask for no robust access and no
        // notification.
        const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION_KHR,
                                     major,
                                     EGL_CONTEXT_MINOR_VERSION_KHR,
                                     minor,
                                     EGL_CONTEXT_OPENGL_ROBUST_ACCESS_EXT,
                                     lose_on_reset ? EGL_TRUE : EGL_FALSE,
                                     EGL_CONTEXT_OPENGL_RESET_NOTIFICATION_STRATEGY_EXT,
                                     lose_on_reset ? EGL_LOSE_CONTEXT_ON_RESET_EXT : EGL_NO_RESET_NOTIFICATION_EXT,
                                     EGL_NONE};
        // Nothing is asserted here: a failure comes back as EGL_NO_CONTEXT, and the caller checks
        // it where it can still print eglGetError.
        return Egl().eglCreateContext(dpy, config, share, attributes);
    }
    // A small 8 by 8 surface. The caller owns it and must destroy it.
    EGLSurface Pbuffer()
    {
        const EGLint attributes[] = {EGL_WIDTH, 8, EGL_HEIGHT, 8, EGL_NONE};
        return Egl().eglCreatePbufferSurface(dpy, config, attributes);
    }
    // A new context of this version, current on a new pbuffer until
    // EndCurrent destroys both.
    void BeginCurrent(EGLint major, EGLint minor)
    {
        // Kept in the fixture so that EndCurrent can find them; a second BeginCurrent before
        // EndCurrent would overwrite both handles and leak the first pair.
        current_surface = Pbuffer();
        current_context = Context(major, minor);
        // These assertions return from this helper only, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_NE(EGL_NO_CONTEXT, current_context) << std::hex << Egl().eglGetError();
        ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, current_surface, current_surface, current_context));
    }
    void EndCurrent()
    {
        // Unbinding comes first because EGL puts off the destruction of a context or surface that
        // is still current, and the destroy calls below are meant to take effect at once.
        ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
        EXPECT_EQ(EGL_TRUE, Egl().eglDestroyContext(dpy, current_context));
        EXPECT_EQ(EGL_TRUE, Egl().eglDestroySurface(dpy, current_surface));
    }
    // The EGL handle is the address of the driver's egl_context, so a cast reaches the GL context
    // inside. It is dereferenced unchecked: pass only a live context, not EGL_NO_CONTEXT.
    static gles_context* Gl(EGLContext context) { return static_cast<egl_context*>(context)->gles_context; }

    EGLSurface current_surface = EGL_NO_SURFACE;
    EGLContext current_context = EGL_NO_CONTEXT;
};

// A texture that a framebuffer of one context holds and another context
// of the share group respecifies: making the first context current again
// brings its record of the texture up to the new levels, before any of its
// commands runs.  A texture no framebuffer holds waits for its next use.
TEST_F(GlesContextEgl, MakeCurrentRefreshesTheTexturesItsFramebuffersHold)
{
    // These commands are needed by this test alone, so they are looked up here and not in the
    // shared table.
    auto gl = [](const char* name) { return Egl().eglGetProcAddress(name); };
    const auto gen_textures = reinterpret_cast<decltype(&::glGenTextures)>(gl("glGenTextures"));
    const auto bind_texture = reinterpret_cast<decltype(&::glBindTexture)>(gl("glBindTexture"));
    const auto tex_image = reinterpret_cast<decltype(&::glTexImage2D)>(gl("glTexImage2D"));
    const auto delete_textures = reinterpret_cast<decltype(&::glDeleteTextures)>(gl("glDeleteTextures"));
    const auto gen_framebuffers = reinterpret_cast<decltype(&::glGenFramebuffers)>(gl("glGenFramebuffers"));
    const auto bind_framebuffer = reinterpret_cast<decltype(&::glBindFramebuffer)>(gl("glBindFramebuffer"));
    const auto attach = reinterpret_cast<decltype(&::glFramebufferTexture2D)>(gl("glFramebufferTexture2D"));
    const auto delete_framebuffers =
        reinterpret_cast<decltype(&::glDeleteFramebuffers)>(gl("glDeleteFramebuffers"));
    // One check for all eight lookups, made before the first of them is called.
    ASSERT_TRUE(gen_textures && bind_texture && tex_image && delete_textures && gen_framebuffers &&
                bind_framebuffer && attach && delete_framebuffers);
    EGLSurface pbuffer = Pbuffer();
    EGLContext holder = Context(3, 0);
    ASSERT_NE(EGL_NO_CONTEXT, holder);
    // Sharing with holder makes the texture names valid in both contexts. Framebuffers are not
    // shared between contexts in OpenGL ES, so only holder has the attachment made below.
    EGLContext writer = Context(3, 0, holder);
    ASSERT_NE(EGL_NO_CONTEXT, writer);
    ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, pbuffer, pbuffer, holder));
    GLuint textures[2] = {};
    gen_textures(2, textures);
    for (GLuint texture : textures) {
        bind_texture(GL_TEXTURE_2D, texture);
        // Giving both textures an 8 by 8 level while holder is current makes holder use both, so
        // it has a record of each one when the check looks for it.
        tex_image(GL_TEXTURE_2D, 0, GL_RGBA, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    }
    GLuint fb = 0;
    gen_framebuffers(1, &fb);
    bind_framebuffer(GL_FRAMEBUFFER, fb);
    // Only the first texture is attached; the second is the control case.
    attach(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, textures[0], 0);
    // The loop left textures[1] bound. Unbinding it leaves the framebuffer attachment as the only
    // difference between the two textures when holder comes back.
    bind_texture(GL_TEXTURE_2D, 0);
    ASSERT_EQ(0u, L.get_error());
    ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, pbuffer, pbuffer, writer));
    for (GLuint texture : textures) {
        bind_texture(GL_TEXTURE_2D, texture);
        // The new 4 by 4 level is specified from the other context, which leaves holder's records
        // of both textures behind the shared object.
        tex_image(GL_TEXTURE_2D, 0, GL_RGBA, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    }
    bind_texture(GL_TEXTURE_2D, 0);
    ASSERT_EQ(0u, L.get_error());
    // The step under test. No GL command may run on holder between this call and the checks, or a
    // refresh could come from that command and not from the binding.
    ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, pbuffer, pbuffer, holder));
    gles_context* held = Gl(holder);
    gles_name_table* names = &held->share_group->objects[GLES_SHARE_TEXTURES].names;
    // In the order of textures: the attached one must be up to date, the other must still be
    // behind.
    const bool expect_current[2] = {true, false};
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "attached" : "not attached");
        // The share group's name table leads from the GL name to the one texture object all its
        // contexts share.
        const auto* master = static_cast<const gles_texture_master*>(gles_name_table_object(names, textures[i]));
        ASSERT_NE(nullptr, master);
        // The shared object heads a linked list of records, one entry belonging to one context;
        // the walk stops at holder's, or at null if it has none.
        const gles_context_object* record = master->header.first;
        while (record != nullptr && record->context != held) {
            record = record->next;
        }
        ASSERT_NE(nullptr, record) << "the holding context has its record of the texture";
        // A record counts as current when its version equals the shared object's, so equality is
        // compared with the expected flag for this texture.
        EXPECT_EQ(expect_current[i], record->version == master->header.version)
            << "record version " << record->version << ", texture version " << master->header.version;
    }
    // Done while holder is still current, because the framebuffer name means something only there.
    // The textures belong to the group, so deleting them once is enough.
    delete_framebuffers(1, &fb);
    delete_textures(2, textures);
    ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
    EXPECT_EQ(EGL_TRUE, Egl().eglDestroyContext(dpy, writer));
    EXPECT_EQ(EGL_TRUE, Egl().eglDestroyContext(dpy, holder));
    EXPECT_EQ(EGL_TRUE, Egl().eglDestroySurface(dpy, pbuffer));
}

TEST_F(GlesContextEgl, EachApiGetsARealContextBoundAndDestroyed)
{
    const struct {
        EGLint major;
        EGLint minor;
        uint32_t api_version;
        uint32_t texture_units;
    } cases[] = {{1, 1, GLES_API_ES1, 8}, {2, 0, GLES_API_ES2, 96}, {3, 2, GLES_API_ES2, 96}};
    EGLSurface pbuffer = Pbuffer();
    ASSERT_NE(EGL_NO_SURFACE, pbuffer);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.major);
        EGLContext context = Context(c.major, c.minor);
        ASSERT_NE(EGL_NO_CONTEXT, context) << std::hex << Egl().eglGetError();
        gles_context* gl = Gl(context);
        ASSERT_NE(nullptr, gl);
        EXPECT_EQ(c.api_version, gl->api_version);
        EXPECT_EQ(static_cast<uint32_t>(c.minor), gl->minor_version);
        EXPECT_NE(nullptr, gl->api_table);
        EXPECT_EQ(c.texture_units, gl->modules.texture_units) << "the texture row ran for this API";
        EXPECT_NE(nullptr, gl->descriptor_builders) << "the state row ran to its end";
        EXPECT_NE(nullptr, gl->window_state) << "EGL keeps its binding beside the context";
        ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, pbuffer, pbuffer, context));
        // Binding a fresh context must not leave an error behind for the application to find.
        EXPECT_EQ(0u, L.get_error());
        ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
        EXPECT_EQ(EGL_TRUE, Egl().eglDestroyContext(dpy, context));
    }
    EXPECT_EQ(EGL_TRUE, Egl().eglDestroySurface(dpy, pbuffer));
}

// A context holds members that need more alignment than malloc gives
// (image descriptors of 32 bytes): every context created lies on that
// alignment, whatever the allocator hands out around it.
TEST_F(GlesContextEgl, ContextsLieOnTheirAlignment)
{
    // If the context's alignment ever dropped to what malloc already gives, the test would pass
    // without proving anything, so the build stops instead.
    static_assert(alignof(gles_context) > alignof(std::max_align_t), "the case this checks");
    std::vector<EGLContext> made;
    std::vector<void*> spacers;
    for (size_t i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        // Allocations of varied sizes between the contexts move where the
        // allocator's next block starts.
        spacers.push_back(malloc(16 * (i + 1)));
        EGLContext context = Context(3, 2);
        ASSERT_NE(EGL_NO_CONTEXT, context) << std::hex << Egl().eglGetError();
        // All sixteen contexts are kept alive together, so each is checked at an address of its
        // own.
        made.push_back(context);
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(Gl(context)) % alignof(gles_context));
    }
    for (EGLContext context : made) {
        EXPECT_EQ(EGL_TRUE, Egl().eglDestroyContext(dpy, context));
    }
    for (void* spacer : spacers) {
        free(spacer);
    }
}

TEST_F(GlesContextEgl, GetErrorReturnsTheFirstErrorThenNoError)
{
    EGLSurface pbuffer = Pbuffer();
    EGLContext context = Context(1, 1);
    // Also catches a failed Context above, since EGL refuses to bind a surface without a context.
    ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, pbuffer, pbuffer, context));
    L.use_program(0);                     // an ES2 command in an ES1 context: kind 3
    L.hint(GL_GENERATE_MIPMAP_HINT, 0);   // an invalid mode: kind 1, not kept
    // Two errors were raised, but the invalid operation came first and the invalid enum after it
    // was dropped. Reading the error clears it, which the next line confirms.
    EXPECT_EQ(static_cast<GLenum>(GL_INVALID_OPERATION), L.get_error());
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.get_error());
    ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
    EXPECT_EQ(EGL_TRUE, Egl().eglDestroyContext(dpy, context));
    EXPECT_EQ(EGL_TRUE, Egl().eglDestroySurface(dpy, pbuffer));
}

TEST_F(GlesContextEgl, ResetStatusThroughTheProcAddress)
{
    EGLSurface pbuffer = Pbuffer();
    // Both contexts ask for the same reset strategy because EGL refuses to share between contexts
    // whose strategies differ.
    EGLContext guilty = Context(3, 0, EGL_NO_CONTEXT, true);
    EGLContext other = Context(3, 0, guilty, true);
    ASSERT_NE(EGL_NO_CONTEXT, other) << std::hex << Egl().eglGetError();
    // The second context can learn of the first one's reset only through what they share, so the
    // rest of the test rests on this.
    EXPECT_EQ(Gl(guilty)->share_group, Gl(other)->share_group);
    ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, pbuffer, pbuffer, guilty));
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.reset_status());
    // A GPU failure seen on this context.
    gles_context_mark_lost(Gl(guilty));
    // The context on which the failure was marked is told it is guilty. The report is given once:
    // the next query answers GL_NO_ERROR although the context stays lost.
    EXPECT_EQ(static_cast<GLenum>(GL_GUILTY_CONTEXT_RESET_EXT), L.reset_status());
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.reset_status());
    // Program 0 is valid in ES 3.0, so an error here can come only from the lost state.
    L.use_program(0);
    EXPECT_EQ(static_cast<GLenum>(GL_CONTEXT_LOST_KHR), L.get_error()) << "a lost robust context refuses commands";
    ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, pbuffer, pbuffer, other));
    // This context did not see the failure itself, so it learns of a reset without being named as
    // the cause. It has its own unread report, which the queries on the guilty context did not use
    // up.
    EXPECT_EQ(static_cast<GLenum>(GL_UNKNOWN_CONTEXT_RESET_EXT), L.reset_status());
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.reset_status());
    // Each further reset of the group is one more change of the counter.
    gles_context_mark_lost(Gl(guilty));
    // The mark was put on the guilty context while this one stayed current, so the new report
    // arrives without another eglMakeCurrent.
    EXPECT_EQ(static_cast<GLenum>(GL_UNKNOWN_CONTEXT_RESET_EXT), L.reset_status());
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.reset_status());
    ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
    EXPECT_EQ(EGL_TRUE, Egl().eglDestroyContext(dpy, other));
    EXPECT_EQ(EGL_TRUE, Egl().eglDestroyContext(dpy, guilty));
    EXPECT_EQ(EGL_TRUE, Egl().eglDestroySurface(dpy, pbuffer));
}

// eglWaitClient is the application's glFinish: the command runs on the
// current context, closing a merged batch of draws on the way.
TEST_F(GlesContextEgl, WaitClientFinishesTheCurrentContext)
{
    EXPECT_EQ(EGL_TRUE, Egl().eglWaitClient()) << "no current context: nothing to wait for";
    EXPECT_EQ(EGL_SUCCESS, Egl().eglGetError());
    EGLSurface pbuffer = Pbuffer();
    EGLContext context = Context(3, 0);
    ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, pbuffer, pbuffer, context));
    gles_context* gl = Gl(context);
    // Pretends that three draws have been merged by writing the fields directly; no draw is
    // issued. A wait that skipped the command path would leave the count at 3.
    gl->merged_count = 3;
    gl->merged_api_id = 151;
    EXPECT_EQ(EGL_TRUE, Egl().eglWaitClient());
    EXPECT_EQ(EGL_SUCCESS, Egl().eglGetError());
    // The id recorded for the current command shows that the wait went through a GL command and
    // did not merely return success.
    EXPECT_EQ(184u, gl->current_api_id) << "glFinish";
    EXPECT_EQ(0u, gl->merged_count);
    ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
    EXPECT_EQ(EGL_TRUE, Egl().eglDestroySurface(dpy, pbuffer));
    EXPECT_EQ(EGL_TRUE, Egl().eglDestroyContext(dpy, context));
}

// A 64-bit value too large for a 32-bit query reads as the nearest value
// the query's type holds, and limits the state tables require to be
// non-negative are.
TEST_F(GlesContextEgl, WideValuesSaturateInNarrowQueries)
{
    ASSERT_NO_FATAL_FAILURE(BeginCurrent(3, 2));
    const struct {
        GLenum pname;
        GLint as_int;
        GLint64 least_int64;  // the 64-bit query answers at least this
    } cases[] = {
        {GL_MAX_ELEMENT_INDEX, INT32_MAX, 0xFFFFFFFFll},
        {GL_MAX_SERVER_WAIT_TIMEOUT, INT32_MAX, 1},
        {GL_TIMESTAMP_EXT, INT32_MAX, 1000000000ll * 1000000000ll},  // nanoseconds since 1970, past 2001
    };
    // Each name is asked in both widths. The 64-bit answer is compared with a lower bound because
    // the timestamp moves on between calls.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.pname);
        GLint as_int = 0;
        L.get_integerv(c.pname, &as_int);
        // Cutting 0xFFFFFFFF down to 32 bits would read as -1; saturating gives 2147483647
        // instead.
        EXPECT_EQ(c.as_int, as_int);
        GLint64 as_int64 = 0;
        L.get_integer64v(c.pname, &as_int64);
        EXPECT_GE(as_int64, c.least_int64);
        // Saturating is not an error, so neither query may raise one.
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.get_error());
    }
    // The loop proves only a lower bound, so the element index limit, which is fixed, is checked
    // exactly here.
    GLint64 element_index = 0;
    L.get_integer64v(GL_MAX_ELEMENT_INDEX, &element_index);
    EXPECT_EQ(0xFFFFFFFFll, element_index);
    EndCurrent();
}

// GL_LINE_WIDTH reads back the width set; the rasteriser draws with the
// rounded and clamped one.
TEST_F(GlesContextEgl, LineWidthReadsBackAsSet)
{
    // One pbuffer serves the contexts of all three API versions in turn.
    EGLSurface pbuffer = Pbuffer();
    const struct {
        EGLint major;
        EGLint minor;
        GLfloat width;
        GLint as_int;
        float drawn;
    } cases[] = {
        {3, 2, 2.4f, 2, 2.0f},
        {3, 2, 2.6f, 3, 3.0f},
        {3, 2, 100000.0f, 100000, 4095.9375f},
        {2, 0, 0.25f, 0, 1.0f},
        {1, 1, 2.4f, 2, 2.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "ES " << c.major << "." << c.minor << " width " << c.width);
        EGLContext context = Context(c.major, c.minor);
        ASSERT_NE(EGL_NO_CONTEXT, context) << std::hex << Egl().eglGetError();
        ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, pbuffer, pbuffer, context));
        L.line_width(c.width);
        GLfloat width = 0.0f;
        L.get_floatv(GL_LINE_WIDTH, &width);
        // An exact comparison is right, since the width must come back unrounded and unclamped.
        EXPECT_EQ(c.width, width);
        // Starts at -1 so that a query which writes nothing fails even in the row that expects 0.
        GLint as_int = -1;
        L.get_integerv(GL_LINE_WIDTH, &as_int);
        EXPECT_EQ(c.as_int, as_int);
        // No GL query returns the width used for drawing, so it is read from the driver's state.
        EXPECT_EQ(c.drawn, Gl(context)->state.line_width_effective);
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.get_error());
        ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
        EXPECT_EQ(EGL_TRUE, Egl().eglDestroyContext(dpy, context));
    }
    EXPECT_EQ(EGL_TRUE, Egl().eglDestroySurface(dpy, pbuffer));
}

// OpenGL ES 3.2 has multisampled line widths of its own; they are the
// aliased widths.
TEST_F(GlesContextEgl, MultisampleLineWidthsAreAnswered)
{
    ASSERT_NO_FATAL_FAILURE(BeginCurrent(3, 2));
    GLfloat aliased[2] = {};
    L.get_floatv(GL_ALIASED_LINE_WIDTH_RANGE, aliased);
    // The range has two values. The third element is a marker that shows if the query writes past
    // them.
    GLfloat range[3] = {0.0f, 0.0f, -1.0f};
    L.get_floatv(GL_MULTISAMPLE_LINE_WIDTH_RANGE, range);
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.get_error());
    EXPECT_EQ(1.0f, range[0]);
    EXPECT_EQ(aliased[0], range[0]);
    EXPECT_EQ(aliased[1], range[1]);
    EXPECT_EQ(-1.0f, range[2]) << "two values";
    GLfloat granularity = 0.0f;
    L.get_floatv(GL_MULTISAMPLE_LINE_WIDTH_GRANULARITY, &granularity);
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.get_error());
    EXPECT_EQ(1.0f, granularity) << "widths are drawn in whole pixels";
    EndCurrent();
}

}  // namespace

// The per-draw-buffer blend state as an application sets and reads it
// through the entry points of a current OpenGL ES 3.2 context.
TEST_F(GlesContextEgl, IndexedBlendStateReadsBackPerDrawBuffer)
{
    ASSERT_NO_FATAL_FAILURE(BeginCurrent(3, 2));
    struct Blend {
        void (*func_i)(GLuint, GLenum, GLenum);
        void (*equation_i)(GLuint, GLenum);
        void (*color_mask_i)(GLuint, GLboolean, GLboolean, GLboolean, GLboolean);
        void (*enable_i)(GLenum, GLuint);
        GLboolean (*is_enabled_i)(GLenum, GLuint);
        void (*get_integer_i)(GLenum, GLuint, GLint*);
        void (*get_boolean_i)(GLenum, GLuint, GLboolean*);
        void (*blend_color)(GLfloat, GLfloat, GLfloat, GLfloat);
        void (*blend_func)(GLenum, GLenum);
    } gl{};
    // A missing entry point makes the assertion return from the lambda only, so each call is
    // wrapped to end the test too. The slot arrives as a reference, and its type must lose that
    // reference before it can be the target of the cast.
    const auto resolve = [](auto& slot, const char* name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(Egl().eglGetProcAddress(name));
        ASSERT_NE(nullptr, slot) << name;
    };
    ASSERT_NO_FATAL_FAILURE(resolve(gl.func_i, "glBlendFunci"));
    ASSERT_NO_FATAL_FAILURE(resolve(gl.equation_i, "glBlendEquationi"));
    ASSERT_NO_FATAL_FAILURE(resolve(gl.color_mask_i, "glColorMaski"));
    ASSERT_NO_FATAL_FAILURE(resolve(gl.enable_i, "glEnablei"));
    ASSERT_NO_FATAL_FAILURE(resolve(gl.is_enabled_i, "glIsEnabledi"));
    ASSERT_NO_FATAL_FAILURE(resolve(gl.get_integer_i, "glGetIntegeri_v"));
    ASSERT_NO_FATAL_FAILURE(resolve(gl.get_boolean_i, "glGetBooleani_v"));
    ASSERT_NO_FATAL_FAILURE(resolve(gl.blend_color, "glBlendColor"));
    ASSERT_NO_FATAL_FAILURE(resolve(gl.blend_func, "glBlendFunc"));

    // Only draw buffer 2 is changed. glBlendFunci sets the colour and alpha factors together, as
    // glBlendEquationi does for the equations, so the table below expects the same value for both.
    gl.func_i(2, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    gl.equation_i(2, GL_FUNC_REVERSE_SUBTRACT);
    gl.color_mask_i(2, GL_TRUE, GL_FALSE, GL_TRUE, GL_FALSE);
    gl.enable_i(GL_BLEND, 2);
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.get_error());
    const struct {
        GLenum pname;
        GLint buffer2;
        // What an untouched buffer must still hold: the initial factors GL_ONE and GL_ZERO and the
        // equation GL_FUNC_ADD.
        GLint others;
    } integers[] = {
        {GL_BLEND_SRC_RGB, GL_SRC_ALPHA, GL_ONE},
        {GL_BLEND_DST_RGB, GL_ONE_MINUS_SRC_ALPHA, GL_ZERO},
        {GL_BLEND_SRC_ALPHA, GL_SRC_ALPHA, GL_ONE},
        {GL_BLEND_DST_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ZERO},
        {GL_BLEND_EQUATION_RGB, GL_FUNC_REVERSE_SUBTRACT, GL_FUNC_ADD},
        {GL_BLEND_EQUATION_ALPHA, GL_FUNC_REVERSE_SUBTRACT, GL_FUNC_ADD},
    };
    for (const auto& k : integers) {
        // Buffer 1 stands for the untouched ones; a change written to all buffers by mistake would
        // show there.
        for (GLuint buffer : {1u, 2u}) {
            GLint value = -1;
            gl.get_integer_i(k.pname, buffer, &value);
            EXPECT_EQ(buffer == 2 ? k.buffer2 : k.others, value) << std::hex << k.pname << " buffer " << buffer;
        }
    }
    GLboolean mask[4] = {};
    gl.get_boolean_i(GL_COLOR_WRITEMASK, 2, mask);
    EXPECT_EQ(GL_TRUE, mask[0]);
    EXPECT_EQ(GL_FALSE, mask[1]);
    EXPECT_EQ(GL_TRUE, mask[2]);
    EXPECT_EQ(GL_FALSE, mask[3]);
    // The array still holds buffer 2's mask, where element 1 is false, so a true there can come
    // only from this query.
    gl.get_boolean_i(GL_COLOR_WRITEMASK, 3, mask);
    EXPECT_EQ(GL_TRUE, mask[1]);
    EXPECT_EQ(GL_TRUE, gl.is_enabled_i(GL_BLEND, 2));
    EXPECT_EQ(GL_FALSE, gl.is_enabled_i(GL_BLEND, 3));
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.get_error());

    // Bad enums change nothing.
    gl.func_i(2, 0x1234, GL_ZERO);
    // Reading the error clears it, so each check below answers for the one call before it.
    EXPECT_EQ(static_cast<GLenum>(GL_INVALID_ENUM), L.get_error());
    gl.equation_i(2, GL_ZERO);
    EXPECT_EQ(static_cast<GLenum>(GL_INVALID_ENUM), L.get_error());
    gl.blend_func(GL_ONE, 0x1234);
    EXPECT_EQ(static_cast<GLenum>(GL_INVALID_ENUM), L.get_error());
    // The factors are valid here; it is the buffer index 8 that lies outside the range.
    gl.func_i(8, GL_ONE, GL_ONE);
    EXPECT_EQ(static_cast<GLenum>(GL_INVALID_VALUE), L.get_error());
    GLint source = 0;
    gl.get_integer_i(GL_BLEND_SRC_RGB, 2, &source);
    // The refused glBlendFunc would have set every buffer's source factor to GL_ONE, and the
    // refused glBlendFunci would have stored 0x1234 in this one. The old factor shows that neither
    // was applied in part.
    EXPECT_EQ(GL_SRC_ALPHA, source);

    // Values outside 0 to 1 must read back as given: 1.5 is not cut to 1, nor -0.5 raised to 0.
    gl.blend_color(1.5f, -0.5f, 0.25f, 2.0f);
    GLfloat colour[4] = {};
    L.get_floatv(GL_BLEND_COLOR, colour);
    EXPECT_EQ(1.5f, colour[0]);
    EXPECT_EQ(-0.5f, colour[1]);
    EXPECT_EQ(0.25f, colour[2]);
    EXPECT_EQ(2.0f, colour[3]);
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.get_error());
    EndCurrent();
}

// Unity builds put several of these files in one unit.
#undef EGL_FUNCTIONS
#undef GL_FUNCTIONS
