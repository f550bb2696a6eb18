// EGL contexts, window and pbuffer surfaces and make-current through the
// built libzentgl.so, loaded as an application loads it, on the emulated
// device.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <libdrm/drm_fourcc.h>
#include <stdlib.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gles/egl/egl_context.h"
#include "gles/egl/egl_swap.h"
#include "gles/egl/egl_surface_frames.h"
#include "gles/egl/tests/zentgl_exports.h"
#include "gles/egl/winsys/gbm_api.h"

namespace {

// Starts each test with the library loaded, the default display initialised and one config chosen
// that has 8-bit red and alpha, pbuffer support and ES 3. EGL calls go through the table L, and
// tests must leave the display in a state that TearDown can terminate.
class EglContextSurface : public ZentglExportsTest {
protected:
    void SetUp() override
    {
        ZentglLibraryTest::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function. Without this check
        // the code below would call through L although loading had failed.
        if (HasFatalFailure()) {
            return;
        }
        dpy = L.eglGetDisplay(EGL_DEFAULT_DISPLAY);
        ASSERT_NE(dpy, EGL_NO_DISPLAY);
        ASSERT_EQ(L.eglInitialize(dpy, nullptr, nullptr), EGL_TRUE);
        const EGLint want[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT_KHR,
                               EGL_RED_SIZE, 8, EGL_ALPHA_SIZE, 8, EGL_NONE};
        EGLint count = 0;
        // The output array has room for one config, so a count of 1 means that at least one
        // matched, not that exactly one exists.
        ASSERT_EQ(L.eglChooseConfig(dpy, want, &config, 1, &count), EGL_TRUE);
        ASSERT_EQ(count, 1);
    }
    void TearDown() override
    {
        // Termination is deferred while something is current, so the binding is dropped first.
        // This matters when a test stops early at a failed ASSERT with its context still bound.
        L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        EXPECT_EQ(L.eglTerminate(dpy), EGL_TRUE);
    }

    // Returns EGL_NO_CONTEXT on failure without checking it, so that tests can use it for refusals
    // and read the error themselves.
    EGLContext Context(EGLint major, EGLint minor, EGLContext share = EGL_NO_CONTEXT)
    {
        const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION_KHR, major, EGL_CONTEXT_MINOR_VERSION_KHR, minor,
                                     EGL_NONE};
        return L.eglCreateContext(dpy, config, share, attributes);
    }
    EGLSurface Pbuffer(EGLint width, EGLint height)
    {
        const EGLint attributes[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
        return L.eglCreatePbufferSurface(dpy, config, attributes);
    }
    EGLint Query(EGLContext context, EGLint attribute)
    {
        // The preset -7 is none of the values the tests expect, so a query that reports success
        // without writing its result is caught by the caller's comparison.
        EGLint value = -7;
        EXPECT_EQ(L.eglQueryContext(dpy, context, attribute, &value), EGL_TRUE) << std::hex << attribute;
        return value;
    }
    EGLint QuerySurface(EGLSurface surface, EGLint attribute)
    {
        EGLint value = -7;
        EXPECT_EQ(L.eglQuerySurface(dpy, surface, attribute, &value), EGL_TRUE) << std::hex << attribute;
        return value;
    }

    EGLDisplay dpy = EGL_NO_DISPLAY;
    EGLConfig config = nullptr;
};

TEST_F(EglContextSurface, ContextVersionsAndAttributes)
{
    // Versions that do not exist, such as 2.1, 3.3 or 4, give EGL_BAD_MATCH, while unknown
    // attributes and illegal values give EGL_BAD_ATTRIBUTE. An empty list means version 1.0. The
    // version fields are 0 for refusals, where they are not read.
    struct Case {
        std::vector<EGLint> attributes;
        EGLint error;
        EGLint major;
        EGLint minor;
    } cases[] = {
        {{}, EGL_SUCCESS, 1, 0},
        {{EGL_CONTEXT_CLIENT_VERSION, 2}, EGL_SUCCESS, 2, 0},
        {{EGL_CONTEXT_CLIENT_VERSION, 2, EGL_CONTEXT_MINOR_VERSION_KHR, 1}, EGL_BAD_MATCH, 0, 0},
        {{EGL_CONTEXT_CLIENT_VERSION, 3, EGL_CONTEXT_MINOR_VERSION_KHR, 2}, EGL_SUCCESS, 3, 2},
        {{EGL_CONTEXT_CLIENT_VERSION, 3, EGL_CONTEXT_MINOR_VERSION_KHR, 3}, EGL_BAD_MATCH, 0, 0},
        {{EGL_CONTEXT_CLIENT_VERSION, 1, EGL_CONTEXT_MINOR_VERSION_KHR, 1}, EGL_SUCCESS, 1, 1},
        {{EGL_CONTEXT_CLIENT_VERSION, 4}, EGL_BAD_MATCH, 0, 0},
        {{EGL_CONTEXT_CLIENT_VERSION, 3, EGL_CONTEXT_MINOR_VERSION_KHR, -1}, EGL_BAD_MATCH, 0, 0},
        {{EGL_CONTEXT_CLIENT_VERSION, 3, EGL_CONTEXT_FLAGS_KHR, 2}, EGL_BAD_ATTRIBUTE, 0, 0},
        {{EGL_CONTEXT_CLIENT_VERSION, 3, EGL_CONTEXT_FLAGS_KHR, 1}, EGL_SUCCESS, 3, 0},
        {{EGL_CONTEXT_OPENGL_ROBUST_ACCESS_EXT, 2}, EGL_BAD_ATTRIBUTE, 0, 0},
        {{EGL_CONTEXT_OPENGL_RESET_NOTIFICATION_STRATEGY_EXT, 0}, EGL_BAD_ATTRIBUTE, 0, 0},
        {{EGL_CONTEXT_PRIORITY_LEVEL_IMG, 0x3104}, EGL_BAD_ATTRIBUTE, 0, 0},
        {{EGL_WIDTH, 1}, EGL_BAD_ATTRIBUTE, 0, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        // The table leaves out the terminator, which the library needs to find the end of the
        // list. It is added here, which is why the loop takes its cases by non-const reference.
        c.attributes.push_back(EGL_NONE);
        EGLContext context = L.eglCreateContext(dpy, config, EGL_NO_CONTEXT, c.attributes.data());
        // Read directly after the call, because each further EGL call replaces the thread's error.
        // The queries below would otherwise hide the result of the creation.
        EXPECT_EQ(L.eglGetError(), c.error);
        if (c.error != EGL_SUCCESS) {
            EXPECT_EQ(context, EGL_NO_CONTEXT);
            continue;
        }
        ASSERT_NE(context, EGL_NO_CONTEXT);
        EXPECT_EQ(Query(context, EGL_CONTEXT_CLIENT_VERSION), c.major);
        EXPECT_EQ(Query(context, EGL_CONTEXT_MINOR_VERSION_KHR), c.minor);
        EXPECT_EQ(Query(context, EGL_CONTEXT_CLIENT_TYPE), EGL_OPENGL_ES_API);
        // The expected id is asked of the config itself, so the test does not depend on how the
        // library numbers its configs.
        EXPECT_EQ(Query(context, EGL_CONFIG_ID), [&] {
            EGLint id = 0;
            L.eglGetConfigAttrib(dpy, config, EGL_CONFIG_ID, &id);
            return id;
        }());
        // None of the accepted cases asks for a priority, so medium is the default. The context
        // created without a config below asks for high and must report it.
        EXPECT_EQ(Query(context, EGL_CONTEXT_PRIORITY_LEVEL_IMG), EGL_CONTEXT_PRIORITY_MEDIUM_IMG);
        EXPECT_EQ(L.eglDestroyContext(dpy, context), EGL_TRUE);
    }

    const EGLint no_config[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_CONTEXT_PRIORITY_LEVEL_IMG,
                                EGL_CONTEXT_PRIORITY_HIGH_IMG, EGL_NONE};
    // A context may be made without any config; its config id then reads as 0.
    EGLContext without = L.eglCreateContext(dpy, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, no_config);
    ASSERT_NE(without, EGL_NO_CONTEXT);
    EXPECT_EQ(Query(without, EGL_CONFIG_ID), 0);
    EXPECT_EQ(Query(without, EGL_CONTEXT_PRIORITY_LEVEL_IMG), EGL_CONTEXT_PRIORITY_HIGH_IMG);
    EGLint value = 5;
    EXPECT_EQ(L.eglQueryContext(dpy, without, EGL_CONTEXT_CLIENT_VERSION, nullptr), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_PARAMETER) << "no destination to write to";
    // A refused query must leave the destination alone: value is still 5 afterwards.
    EXPECT_EQ(L.eglQueryContext(dpy, without, EGL_WIDTH, &value), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_ATTRIBUTE);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(Query(without, EGL_RENDER_BUFFER), EGL_NONE) << "not current";
    EXPECT_EQ(L.eglDestroyContext(dpy, without), EGL_TRUE);
    // Destruction ends the handle at once for a context that is not current: a query and a second
    // destroy both fail with EGL_BAD_CONTEXT.
    EXPECT_EQ(L.eglQueryContext(dpy, without, EGL_CONFIG_ID, &value), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_CONTEXT);
    EXPECT_EQ(L.eglDestroyContext(dpy, without), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_CONTEXT);
    // The address of a local variable stands for a handle the library did not give out. It has to
    // be refused by lookup, not dereferenced as a config.
    EXPECT_EQ(L.eglCreateContext(dpy, reinterpret_cast<EGLConfig>(&value), EGL_NO_CONTEXT, nullptr),
              EGL_NO_CONTEXT);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_CONFIG);
}

TEST_F(EglContextSurface, ShareGroupRules)
{
    EGLContext es31 = Context(3, 1);
    ASSERT_NE(es31, EGL_NO_CONTEXT);
    // Asks for 2.0 but joins the group of a 3.1 context, so the queries below report 3.1: the
    // share context's version wins over the requested one.
    EGLContext es20 = Context(2, 0, es31);
    ASSERT_NE(es20, EGL_NO_CONTEXT) << std::hex << L.eglGetError();
    EXPECT_EQ(Query(es20, EGL_CONTEXT_CLIENT_VERSION), 3) << "created at the share context's level";
    EXPECT_EQ(Query(es20, EGL_CONTEXT_MINOR_VERSION_KHR), 1);

    EGLContext es30 = Context(3, 0);
    // A 1.1 context cannot join the group of a 3.0 one. The error names the share context,
    // EGL_BAD_CONTEXT, and not the version.
    EXPECT_EQ(Context(1, 1, es30), EGL_NO_CONTEXT);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_CONTEXT);

    // es30 was made without a reset strategy and so has the default one. Asking for another in the
    // same group is a mismatch, although the attribute itself is legal.
    const EGLint lose[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_CONTEXT_OPENGL_RESET_NOTIFICATION_STRATEGY_EXT,
                           EGL_LOSE_CONTEXT_ON_RESET_EXT, EGL_NONE};
    EXPECT_EQ(L.eglCreateContext(dpy, config, es30, lose), EGL_NO_CONTEXT);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_MATCH) << "reset strategies differ";
    int not_a_context = 0;
    EXPECT_EQ(Context(3, 0, &not_a_context), EGL_NO_CONTEXT);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_CONTEXT);
    // With a bad share context as well, the config, the attributes and the
    // version are checked first.
    struct Case {
        const char* what;
        EGLConfig config;
        std::vector<EGLint> attributes;
        EGLint error;
    } order[] = {
        {"bad config", reinterpret_cast<EGLConfig>(&not_a_context), {}, EGL_BAD_CONFIG},
        {"unknown attribute", config, {EGL_WIDTH, 1}, EGL_BAD_ATTRIBUTE},
        {"unknown version", config, {EGL_CONTEXT_CLIENT_VERSION, 4}, EGL_BAD_MATCH},
        {"valid request", config, {EGL_CONTEXT_CLIENT_VERSION, 3}, EGL_BAD_CONTEXT},
    };
    // All four calls pass the same bad share handle. The first three fail earlier, on their own
    // fault, and only the otherwise valid request gets as far as the share context and reports
    // EGL_BAD_CONTEXT.
    for (Case& c : order) {
        SCOPED_TRACE(c.what);
        c.attributes.push_back(EGL_NONE);
        EXPECT_EQ(L.eglCreateContext(dpy, c.config, &not_a_context, c.attributes.data()), EGL_NO_CONTEXT);
        EXPECT_EQ(L.eglGetError(), c.error);
    }

    // A share context may go first: its group lives on in the other.
    EXPECT_EQ(L.eglDestroyContext(dpy, es31), EGL_TRUE);
    // es20 must still answer with version 3 after the context it took that level from has been
    // destroyed.
    EXPECT_EQ(Query(es20, EGL_CONTEXT_CLIENT_VERSION), 3);
    EXPECT_EQ(L.eglDestroyContext(dpy, es20), EGL_TRUE);
    EXPECT_EQ(L.eglDestroyContext(dpy, es30), EGL_TRUE);
}

TEST_F(EglContextSurface, PbufferSurfaces)
{
    EGLSurface pbuffer = Pbuffer(64, 32);
    ASSERT_NE(pbuffer, EGL_NO_SURFACE) << std::hex << L.eglGetError();
    EXPECT_EQ(QuerySurface(pbuffer, EGL_WIDTH), 64);
    EXPECT_EQ(QuerySurface(pbuffer, EGL_HEIGHT), 32);
    EXPECT_EQ(QuerySurface(pbuffer, EGL_RENDER_BUFFER), EGL_BACK_BUFFER);
    EXPECT_EQ(QuerySurface(pbuffer, EGL_SWAP_BEHAVIOR), EGL_BUFFER_DESTROYED);
    EXPECT_EQ(QuerySurface(pbuffer, EGL_TEXTURE_FORMAT), EGL_NO_TEXTURE);
    EXPECT_EQ(QuerySurface(pbuffer, EGL_TEXTURE_TARGET), EGL_NO_TEXTURE);
    // Pixel density is not known for a pbuffer; -1 is the value of EGL_UNKNOWN.
    EXPECT_EQ(QuerySurface(pbuffer, EGL_HORIZONTAL_RESOLUTION), -1);
    EXPECT_EQ(QuerySurface(pbuffer, EGL_MULTISAMPLE_RESOLVE), EGL_MULTISAMPLE_RESOLVE_DEFAULT);
    EGLint value = 0;
    // Buffer age is defined only for the surface that is current for drawing. The same query
    // succeeds on a bound surface in the make-current test.
    EXPECT_EQ(L.eglQuerySurface(dpy, pbuffer, EGL_BUFFER_AGE_EXT, &value), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_SURFACE) << "not the current draw surface";
    EXPECT_EQ(L.eglQuerySurface(dpy, pbuffer, EGL_TRANSPARENT_TYPE, &value), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_ATTRIBUTE);

    // The mipmap level is clamped to 0 to 13, not refused: 20 is stored as 13 and -1 as 0, and the
    // call returns true in each case.
    struct Level {
        EGLint set;
        EGLint stored;
    } levels[] = {{20, 13}, {-1, 0}, {5, 5}};
    for (const Level& level : levels) {
        SCOPED_TRACE(level.set);
        EXPECT_EQ(L.eglSurfaceAttrib(dpy, pbuffer, EGL_MIPMAP_LEVEL, level.set), EGL_TRUE);
        EXPECT_EQ(QuerySurface(pbuffer, EGL_MIPMAP_LEVEL), level.stored);
    }
    EXPECT_EQ(L.eglSurfaceAttrib(dpy, pbuffer, EGL_SWAP_BEHAVIOR, EGL_BUFFER_PRESERVED), EGL_TRUE);
    EXPECT_EQ(QuerySurface(pbuffer, EGL_SWAP_BEHAVIOR), EGL_BUFFER_PRESERVED);
    // The attribute can be set but 5 is no swap behaviour, and the next call names an attribute
    // that cannot be set at all. Both give the same error.
    EXPECT_EQ(L.eglSurfaceAttrib(dpy, pbuffer, EGL_SWAP_BEHAVIOR, 5), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_ATTRIBUTE);
    EXPECT_EQ(L.eglSurfaceAttrib(dpy, pbuffer, EGL_WIDTH, 5), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_ATTRIBUTE);
    EXPECT_EQ(L.eglDestroySurface(dpy, pbuffer), EGL_TRUE);
    EXPECT_EQ(L.eglQuerySurface(dpy, pbuffer, EGL_WIDTH, &value), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_SURFACE);
    EXPECT_EQ(L.eglDestroySurface(dpy, pbuffer), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_SURFACE);

    EGLSurface empty = Pbuffer(0, 0);
    ASSERT_NE(empty, EGL_NO_SURFACE);
    EXPECT_EQ(QuerySurface(empty, EGL_WIDTH), 0) << "a 1x1 buffer that reports its requested size";
    EXPECT_EQ(QuerySurface(empty, EGL_HEIGHT), 0);
    EXPECT_EQ(L.eglDestroySurface(dpy, empty), EGL_TRUE);

    EGLint max_width = 0;
    L.eglGetConfigAttrib(dpy, config, EGL_MAX_PBUFFER_WIDTH, &max_width);
    // One more than the config's limit fails with EGL_BAD_ALLOC. With EGL_LARGEST_PBUFFER the same
    // width is accepted and cut down to the limit, and the query reports the width really given.
    EXPECT_EQ(Pbuffer(max_width + 1, 4), EGL_NO_SURFACE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_ALLOC);
    const EGLint largest[] = {EGL_WIDTH, max_width + 1, EGL_HEIGHT, 4, EGL_LARGEST_PBUFFER, EGL_TRUE, EGL_NONE};
    EGLSurface clamped = L.eglCreatePbufferSurface(dpy, config, largest);
    ASSERT_NE(clamped, EGL_NO_SURFACE);
    EXPECT_EQ(QuerySurface(clamped, EGL_WIDTH), max_width);
    EXPECT_EQ(QuerySurface(clamped, EGL_LARGEST_PBUFFER), EGL_TRUE);
    EXPECT_EQ(L.eglDestroySurface(dpy, clamped), EGL_TRUE);

    // A negative size is a bad parameter, in contrast to a size that is merely too large, and
    // EGL_LARGEST_PBUFFER plays no part in it.
    const EGLint bad[] = {EGL_WIDTH, -1, EGL_NONE};
    EXPECT_EQ(L.eglCreatePbufferSurface(dpy, config, bad), EGL_NO_SURFACE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_PARAMETER);
    EXPECT_EQ(L.eglCreatePixmapSurface(dpy, config, 0, nullptr), EGL_NO_SURFACE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_MATCH);
    EXPECT_EQ(L.eglCreatePbufferFromClientBuffer(dpy, EGL_OPENVG_IMAGE, nullptr, config, nullptr), EGL_NO_SURFACE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_PARAMETER) << "a failure is reported";
}

// Follows one binding through its life: refused attempts, a bind with different draw and read
// surfaces, rebinding, destruction while bound, and release. The order matters, as each step
// relies on the state left by the one before.
TEST_F(EglContextSurface, MakeCurrentAndQueries)
{
    EGLContext context = Context(3, 2);
    EGLSurface draw = Pbuffer(64, 32);
    EGLSurface read = Pbuffer(16, 16);
    ASSERT_NE(context, EGL_NO_CONTEXT);
    ASSERT_NE(draw, EGL_NO_SURFACE);
    ASSERT_NE(read, EGL_NO_SURFACE);

    // The address of the table itself serves as a handle that is neither a surface nor a context.
    // A draw surface without a read surface, or surfaces without a context, are mismatches even
    // though each handle is valid.
    struct Refusal {
        const char* what;
        EGLSurface draw;
        EGLSurface read;
        EGLContext context;
        EGLint error;
    } refusals[] = {
        {"draw without read", draw, EGL_NO_SURFACE, context, EGL_BAD_MATCH},
        {"surfaces without a context", draw, draw, EGL_NO_CONTEXT, EGL_BAD_MATCH},
        {"not a surface", &refusals, draw, context, EGL_BAD_SURFACE},
        {"not a context", draw, draw, &refusals, EGL_BAD_CONTEXT},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(L.eglMakeCurrent(dpy, r.draw, r.read, r.context), EGL_FALSE);
        EXPECT_EQ(L.eglGetError(), r.error);
        EXPECT_EQ(L.eglGetCurrentContext(), EGL_NO_CONTEXT) << "nothing was bound";
    }

    ASSERT_EQ(L.eglMakeCurrent(dpy, draw, read, context), EGL_TRUE);
    EXPECT_EQ(L.eglGetCurrentContext(), context);
    EXPECT_EQ(L.eglGetCurrentSurface(EGL_DRAW), draw);
    EXPECT_EQ(L.eglGetCurrentSurface(EGL_READ), read);
    EXPECT_EQ(L.eglGetCurrentDisplay(), dpy);
    // An unknown selector returns EGL_NO_SURFACE with an error set, whereas nothing being bound
    // gives the same value without being a fault.
    EXPECT_EQ(L.eglGetCurrentSurface(0x1234), EGL_NO_SURFACE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_PARAMETER);
    // A bound context with a surface reports the back buffer. It reports EGL_NONE when it is not
    // current or is bound without surfaces.
    EXPECT_EQ(Query(context, EGL_RENDER_BUFFER), EGL_BACK_BUFFER);
    EXPECT_EQ(QuerySurface(draw, EGL_BUFFER_AGE_EXT), 0);
    // Binding the same again keeps one reference per surface: one release
    // later frees them.
    ASSERT_EQ(L.eglMakeCurrent(dpy, draw, read, context), EGL_TRUE);
    // Switches read to the draw surface, which ends the binding of the 16 x 16 one. From here on
    // that surface is not current, and destroying it at the end takes effect at once.
    ASSERT_EQ(L.eglMakeCurrent(dpy, draw, draw, context), EGL_TRUE);

    // Destroyed while current: gone for the API, alive for the binding.
    EXPECT_EQ(L.eglDestroySurface(dpy, draw), EGL_TRUE);
    EGLint value = 0;
    EXPECT_EQ(L.eglQuerySurface(dpy, draw, EGL_WIDTH, &value), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_SURFACE);
    EXPECT_EQ(L.eglDestroyContext(dpy, context), EGL_TRUE);
    EXPECT_EQ(L.eglGetCurrentContext(), context);
    // The handle already lost its validity in the first destroy, so a second one is refused even
    // though the context is still current on this thread.
    EXPECT_EQ(L.eglDestroyContext(dpy, context), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_CONTEXT);

    // Drops the last references: the surface and context destroyed above can go now, and the
    // current display becomes EGL_NO_DISPLAY as well.
    ASSERT_EQ(L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    EXPECT_EQ(L.eglGetCurrentContext(), EGL_NO_CONTEXT);
    EXPECT_EQ(L.eglGetCurrentSurface(EGL_DRAW), EGL_NO_SURFACE);
    EXPECT_EQ(L.eglGetCurrentDisplay(), EGL_NO_DISPLAY);
    EXPECT_EQ(L.eglDestroySurface(dpy, read), EGL_TRUE);

    // Surfaceless binding.
    EGLContext surfaceless = Context(3, 0);
    // Passing no surfaces is accepted when a context is given; only half a pair, or surfaces
    // without a context, is refused.
    ASSERT_EQ(L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, surfaceless), EGL_TRUE);
    EXPECT_EQ(L.eglGetCurrentSurface(EGL_DRAW), EGL_NO_SURFACE);
    EXPECT_EQ(Query(surfaceless, EGL_RENDER_BUFFER), EGL_NONE);
    ASSERT_EQ(L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    EXPECT_EQ(L.eglDestroyContext(dpy, surfaceless), EGL_TRUE);
}

// Per-thread results, checked by the main thread once both have finished.
struct ThreadReport {
    EGLBoolean bound = EGL_FALSE;
    EGLContext current = EGL_NO_CONTEXT;
    EGLSurface draw = EGL_NO_SURFACE;
    // Holds EGL_SUCCESS if the steal wrongly worked and the EGL error if it was refused. The
    // initial 0 is neither, since EGL_SUCCESS is 0x3000, so it marks a thread that did not get
    // that far.
    EGLint steal_error = 0;
    EGLBoolean released = EGL_FALSE;
};

// The main thread steps two workers through fixed stages: both bind, the main thread tries their
// objects, each worker tries the other's context, the main thread destroys some objects while they
// are current, and both release. The promises keep these stages from overlapping.
TEST_F(EglContextSurface, TwoThreadsEachBindTheirOwn)
{
    EGLContext contexts[2] = {Context(3, 2), Context(2, 0)};
    EGLSurface surfaces[2] = {Pbuffer(64, 32), Pbuffer(32, 64)};
    for (int i = 0; i < 2; ++i) {
        ASSERT_NE(contexts[i], EGL_NO_CONTEXT);
        ASSERT_NE(surfaces[i], EGL_NO_SURFACE);
    }
    ThreadReport reports[2];
    std::promise<void> bound[2];
    std::promise<void> tried[2];
    std::promise<void> go_try;
    std::promise<void> go_release;
    // Both workers wait for the same signal, and a plain future can be waited on by one owner
    // only, so the go signals are shared futures. The per-worker signals need no sharing.
    std::shared_future<void> try_steal = go_try.get_future().share();
    std::shared_future<void> release = go_release.get_future().share();
    auto worker = [&](int i) {
        ThreadReport& r = reports[i];
        r.bound = L.eglMakeCurrent(dpy, surfaces[i], surfaces[i], contexts[i]);
        r.current = L.eglGetCurrentContext();
        r.draw = L.eglGetCurrentSurface(EGL_DRAW);
        bound[i].set_value();
        // The context the other worker holds must be bound before the steal is tried, or the call
        // could succeed. The wait ends after ten seconds, so a missing signal cannot block the
        // worker forever.
        try_steal.wait_for(std::chrono::seconds(10));
        // The other thread's context is not for this one.
        EGLBoolean stolen = L.eglMakeCurrent(dpy, surfaces[i], surfaces[i], contexts[1 - i]);
        // The EGL error is kept for each thread, so it has to be fetched here; the main thread
        // could not read it later.
        r.steal_error = stolen ? EGL_SUCCESS : L.eglGetError();
        tried[i].set_value();
        release.wait_for(std::chrono::seconds(10));
        r.released = L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        L.eglReleaseThread();
    };
    std::thread first(worker, 0);
    std::thread second(worker, 1);
    for (auto& b : bound) {
        ASSERT_EQ(b.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    // Both bound: neither context nor surface is for a third thread either.
    EXPECT_EQ(L.eglMakeCurrent(dpy, surfaces[0], surfaces[0], contexts[0]), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_ACCESS);
    // The spare context is free, so the refusal that follows can only come from the surface, which
    // the second worker has bound. The attempt before it used a context that was itself taken.
    EGLContext spare = Context(3, 0);
    EXPECT_EQ(L.eglMakeCurrent(dpy, surfaces[1], surfaces[1], spare), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_ACCESS);
    EXPECT_EQ(L.eglDestroyContext(dpy, spare), EGL_TRUE);
    go_try.set_value();
    for (auto& t : tried) {
        ASSERT_EQ(t.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    // Destroying what another thread has current is allowed and deferred.
    EXPECT_EQ(L.eglDestroySurface(dpy, surfaces[1]), EGL_TRUE);
    EXPECT_EQ(L.eglDestroyContext(dpy, contexts[0]), EGL_TRUE);
    go_release.set_value();
    first.join();
    second.join();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reports[i].bound, EGL_TRUE);
        EXPECT_EQ(reports[i].current, contexts[i]);
        EXPECT_EQ(reports[i].draw, surfaces[i]);
        EXPECT_EQ(reports[i].steal_error, EGL_BAD_ACCESS);
        EXPECT_EQ(reports[i].released, EGL_TRUE);
    }
    // What was destroyed while current went with its release.
    EGLint value = 0;
    // The context's handle stays invalid after the release. The surface and context left over must
    // still destroy cleanly, which shows that the releases freed just what had been marked.
    EXPECT_EQ(L.eglQueryContext(dpy, contexts[0], EGL_CONFIG_ID, &value), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_CONTEXT);
    EXPECT_EQ(L.eglDestroySurface(dpy, surfaces[0]), EGL_TRUE);
    EXPECT_EQ(L.eglDestroyContext(dpy, contexts[1]), EGL_TRUE);
}

TEST_F(EglContextSurface, TerminateWithCurrentBindingDefersUntilRelease)
{
    EGLContext context = Context(3, 1);
    EGLSurface surface = Pbuffer(8, 8);
    // This pair is not current and has nothing to keep it alive through the termination, unlike
    // the bound pair.
    EGLContext idle = Context(3, 1);
    EGLSurface idle_surface = Pbuffer(8, 8);
    ASSERT_EQ(L.eglMakeCurrent(dpy, surface, surface, context), EGL_TRUE);
    EXPECT_EQ(L.eglTerminate(dpy), EGL_TRUE);
    EXPECT_EQ(L.eglGetCurrentContext(), context) << "the binding outlives the termination";
    ASSERT_NE(idle, EGL_NO_CONTEXT);
    ASSERT_NE(idle_surface, EGL_NO_SURFACE);
    EGLint value = 0;
    // The display is checked before the context handle: the error says that the display is not
    // initialised, not that the context is bad.
    EXPECT_EQ(L.eglQueryContext(dpy, idle, EGL_CONFIG_ID, &value), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_NOT_INITIALIZED);
    // A release on a display that is no longer initialised still releases,
    // and completes the termination.
    ASSERT_EQ(L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    EXPECT_EQ(L.eglGetCurrentContext(), EGL_NO_CONTEXT);
    // Initialised again for the fixture's own termination.
    ASSERT_EQ(L.eglInitialize(dpy, nullptr, nullptr), EGL_TRUE);
}

TEST_F(EglContextSurface, SwapOfNonWindowSurfacesAndItsErrors)
{
    auto with_damage = reinterpret_cast<PFNEGLSWAPBUFFERSWITHDAMAGEKHRPROC>(
        L.eglGetProcAddress("eglSwapBuffersWithDamageKHR"));
    ASSERT_NE(with_damage, nullptr);
    EGLSurface pbuffer = Pbuffer(16, 16);
    // A valid surface that is not current: swapping it fails with the same error as a handle that
    // is no surface at all.
    EGLSurface other = Pbuffer(16, 16);
    EGLContext context = Context(3, 0);
    ASSERT_EQ(L.eglMakeCurrent(dpy, pbuffer, pbuffer, context), EGL_TRUE);
    // A pbuffer has nothing to present.
    EXPECT_EQ(L.eglSwapBuffers(dpy, pbuffer), EGL_TRUE);
    EXPECT_EQ(L.eglGetError(), EGL_SUCCESS);
    const EGLint rect[] = {0, 0, 4, 4};
    EXPECT_EQ(with_damage(dpy, pbuffer, const_cast<EGLint*>(rect), 1), EGL_TRUE);
    EXPECT_EQ(L.eglSwapBuffers(dpy, other), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_SURFACE);
    EXPECT_EQ(L.eglSwapBuffers(dpy, reinterpret_cast<EGLSurface>(&context)), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_SURFACE);
    EXPECT_EQ(L.eglSwapBuffers(EGL_NO_DISPLAY, pbuffer), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_DISPLAY);
    // Both the display and the count are wrong here. The answer is EGL_BAD_PARAMETER, so the
    // rectangle arguments are checked before the display.
    EXPECT_EQ(with_damage(EGL_NO_DISPLAY, pbuffer, const_cast<EGLint*>(rect), -1), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_PARAMETER);
    // A null list is refused because the count promises two rectangles.
    EXPECT_EQ(with_damage(dpy, pbuffer, nullptr, 2), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_PARAMETER);

    // The damage region belongs to a current window.
    auto set_damage = reinterpret_cast<PFNEGLSETDAMAGEREGIONKHRPROC>(L.eglGetProcAddress("eglSetDamageRegionKHR"));
    ASSERT_NE(set_damage, nullptr);
    EGLint age = -1;
    // The age is queried first on purpose. Setting a damage region without it fails with
    // EGL_BAD_ACCESS, and then the refusal of a non-window surface, EGL_BAD_MATCH, would not be
    // what is tested.
    ASSERT_EQ(L.eglQuerySurface(dpy, pbuffer, EGL_BUFFER_AGE_EXT, &age), EGL_TRUE);
    EXPECT_EQ(set_damage(dpy, pbuffer, const_cast<EGLint*>(rect), 1), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_MATCH);
    // The swap interval belongs to a current window.
    EXPECT_EQ(L.eglSwapInterval(dpy, 1), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_SURFACE);
    EXPECT_EQ(L.eglWaitNative(EGL_CORE_NATIVE_ENGINE), EGL_TRUE);
    EXPECT_EQ(L.eglGetError(), EGL_SUCCESS);
    ASSERT_EQ(L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    // The same call gives a different error once nothing is bound: EGL_BAD_CONTEXT instead of the
    // EGL_BAD_SURFACE for a pbuffer. Waiting on the native engine succeeds in both states.
    EXPECT_EQ(L.eglSwapInterval(dpy, 1), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_CONTEXT);
    EXPECT_EQ(L.eglWaitNative(EGL_CORE_NATIVE_ENGINE), EGL_TRUE);
    EXPECT_EQ(L.eglDestroySurface(dpy, pbuffer), EGL_TRUE);
    EXPECT_EQ(L.eglDestroySurface(dpy, other), EGL_TRUE);
    EXPECT_EQ(L.eglDestroyContext(dpy, context), EGL_TRUE);
}

// Turns x, y, width, height into inclusive corners. 10, 5, 20, 10 ends at 10 + 20 - 1 = 29 and 5 +
// 10 - 1 = 14. Y-inverted, the rows are mirrored in the height of 50: 50 - 1 - 14 = 35 and 50 - 1
// - 5 = 44.
TEST(EglDamage, RectanglesBecomeClippedBufferCorners)
{
    struct Case {
        const char* what;
        std::vector<EGLint> rects;
        int y_inverted;
        int whole;
        std::vector<int32_t> corners;
    };
    // A 100 x 50 buffer.
    const Case cases[] = {
        {"inside", {10, 5, 20, 10}, 0, 0, {10, 5, 29, 14}},
        {"inside, y-inverted", {10, 5, 20, 10}, 1, 0, {10, 35, 29, 44}},
        {"negative origin clipped", {-5, -5, 10, 10}, 0, 0, {0, 0, 4, 4}},
        {"past the far edges clipped", {90, 40, 50, 50}, 0, 0, {90, 40, 99, 49}},
        {"outside dropped", {100, 0, 5, 5, 0, 50, 5, 5, -10, 0, 10, 5, 0, 0, 0, 5, 0, 0, 5, -1}, 0, 0, {}},
        {"whole buffer", {1, 1, 2, 2, -1, -1, 200, 200}, 0, 1, {}},
        {"kept and dropped mixed", {0, 0, 1, 1, 500, 0, 1, 1, 99, 49, 1, 1}, 0, 0, {0, 0, 0, 0, 99, 49, 99, 49}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const EGLint count = static_cast<EGLint>(c.rects.size() / 4);
        // Sized as if every rectangle were kept, because the function writes four values for each
        // and cannot know the capacity. Kept starts at 99, so a count left unwritten fails the
        // check below.
        std::vector<int32_t> corners(c.rects.size(), -7);
        uint32_t kept = 99;
        EXPECT_EQ(egl_damage_to_buffer_corners(c.rects.data(), count, 100, 50, c.y_inverted, corners.data(), &kept),
                  c.whole);
        // Has to be an ASSERT: the count is used next to resize the vector, and a wrong one would
        // make the comparison meaningless.
        ASSERT_EQ(kept * 4, c.corners.size());
        corners.resize(kept * 4);
        EXPECT_EQ(corners, c.corners);
    }
}

TEST_F(EglContextSurface, GbmWindowSurface)
{
    int node = -1;
    gbm_device* device = nullptr;
    EGLDisplay gbm = EGL_NO_DISPLAY;
    // The helper reports failures through ASSERTs of its own, which leave only the helper. The
    // macro stops this test as well, before it uses a missing device or display.
    ASSERT_NO_FATAL_FAILURE(OpenGbmDisplay(node, device, gbm));
    const EGLint want[] = {EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_NATIVE_VISUAL_ID, DRM_FORMAT_XRGB8888,
                           EGL_RED_SIZE,     8,              EGL_NONE};
    EGLConfig window_config = nullptr;
    EGLint count = 0;
    ASSERT_EQ(L.eglChooseConfig(gbm, want, &window_config, 1, &count), EGL_TRUE);
    ASSERT_EQ(count, 1);
    gbm_surface* native =
        L.gbm_surface_create(device, 64, 32, DRM_FORMAT_XRGB8888, GBM_BO_USE_SCANOUT | GBM_BO_USE_RENDERING);
    ASSERT_NE(native, nullptr);
    EGLSurface window = L.eglCreateWindowSurface(gbm, window_config, reinterpret_cast<EGLNativeWindowType>(native),
                                                 nullptr);
    ASSERT_NE(window, EGL_NO_SURFACE) << std::hex << L.eglGetError();
    EGLint value = 0;
    // No size is passed to the window creation; 64 x 32 must come from the gbm_surface.
    ASSERT_EQ(L.eglQuerySurface(gbm, window, EGL_WIDTH, &value), EGL_TRUE);
    EXPECT_EQ(value, 64);
    ASSERT_EQ(L.eglQuerySurface(gbm, window, EGL_HEIGHT, &value), EGL_TRUE);
    EXPECT_EQ(value, 32);
    // The display's own check for a second surface on one native window runs
    // before the GBM back end's check that the gbm_surface is bound, so the
    // error is that of the general rule: EGL_BAD_ALLOC, not
    // EGL_BAD_NATIVE_WINDOW.
    EXPECT_EQ(L.eglCreateWindowSurface(gbm, window_config, reinterpret_cast<EGLNativeWindowType>(native), nullptr),
              EGL_NO_SURFACE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_ALLOC) << "one EGL surface per native window";

    const EGLint attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext context = L.eglCreateContext(gbm, window_config, EGL_NO_CONTEXT, attributes);
    ASSERT_NE(context, EGL_NO_CONTEXT);
    ASSERT_EQ(L.eglMakeCurrent(gbm, window, window, context), EGL_TRUE);
    EXPECT_EQ(L.eglQueryContext(gbm, context, EGL_RENDER_BUFFER, &value), EGL_TRUE);
    EXPECT_EQ(value, EGL_BACK_BUFFER);
    // Out-of-range intervals are clamped to the config's range, not refused.
    for (EGLint interval : {0, 1, 100, -3}) {
        SCOPED_TRACE(interval);
        EXPECT_EQ(L.eglSwapInterval(gbm, interval), EGL_TRUE);
        EXPECT_EQ(L.eglGetError(), EGL_SUCCESS);
    }
    // The damage region needs this frame's buffer age first, and is set once.
    auto set_damage = reinterpret_cast<PFNEGLSETDAMAGEREGIONKHRPROC>(L.eglGetProcAddress("eglSetDamageRegionKHR"));
    ASSERT_NE(set_damage, nullptr);
    EGLint rect[] = {0, 0, 8, 8};
    // A negative count is refused before the missing age query is noticed, hence EGL_BAD_PARAMETER
    // here and EGL_BAD_ACCESS for the valid count that follows.
    EXPECT_EQ(set_damage(gbm, window, rect, -1), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_PARAMETER);
    EXPECT_EQ(set_damage(gbm, window, rect, 1), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_ACCESS);
    // This query is what unlocks the region for the frame. No swap happens in between, so the
    // second attempt to set one is still in the same frame and is refused.
    ASSERT_EQ(L.eglQuerySurface(gbm, window, EGL_BUFFER_AGE_EXT, &value), EGL_TRUE);
    EXPECT_EQ(set_damage(gbm, window, rect, 1), EGL_TRUE);
    EXPECT_EQ(L.eglGetError(), EGL_SUCCESS);
    EXPECT_EQ(set_damage(gbm, window, rect, 1), EGL_FALSE);
    EXPECT_EQ(L.eglGetError(), EGL_BAD_ACCESS);
    EXPECT_EQ(L.eglSwapInterval(dpy, 1), EGL_FALSE) << "the current window is on another display";
    EXPECT_EQ(L.eglGetError(), EGL_BAD_SURFACE);
    // The surface must stop being current before it is destroyed. While bound, its destruction
    // would be deferred, and creating a second surface on the same native window relies on the
    // first being gone.
    ASSERT_EQ(L.eglMakeCurrent(gbm, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    EXPECT_EQ(L.eglDestroySurface(gbm, window), EGL_TRUE);
    // The native window is free for another EGL surface.
    window = L.eglCreateWindowSurface(gbm, window_config, reinterpret_cast<EGLNativeWindowType>(native), nullptr);
    ASSERT_NE(window, EGL_NO_SURFACE);
    EXPECT_EQ(L.eglDestroySurface(gbm, window), EGL_TRUE);
    EXPECT_EQ(L.eglDestroyContext(gbm, context), EGL_TRUE);
    EXPECT_EQ(L.eglTerminate(gbm), EGL_TRUE);
    // Torn down in reverse order of creation: the EGL display goes first, then the native surface
    // and device it was built on, and the device node last.
    L.gbm_surface_destroy(native);
    L.gbm_device_destroy(device);
    L.KmdClose(node);
}

}  // namespace
