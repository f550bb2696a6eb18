// A scissored glClear through a real OpenGL ES 3.2 context of the built
// libzentgl.so on the emulated device: the clear is drawn with the built-in
// clear program, compiled once for the driver context and reused by a
// second context of the same display.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl32.h>

#include <gtest/gtest.h>

#include "gles/base/cctx_context.h"
#include "gles/cframe/cframe_module.h"
#include "gles/cstate/gles_context.h"
#include "gles/egl/egl_context.h"
#include "platform/compiler/cmpbe_test_hooks.h"
#include "umd/utils/testsupport/loaded_drivers.h"

namespace builtin_clear_egl {

// The one list of entry points the test calls. It is expanded twice, into the members of ClearLib
// and into the Resolve calls, so a function added here gets both its slot and its lookup.
#define CLEAR_EGL_FUNCTIONS(X)                                                                                \
    X(eglGetError) X(eglGetDisplay) X(eglInitialize) X(eglTerminate) X(eglChooseConfig) X(eglCreateContext) \
    X(eglDestroyContext) X(eglCreatePbufferSurface) X(eglDestroySurface) X(eglMakeCurrent) X(glEnable)      \
    X(glScissor) X(glClearColor) X(glClear) X(glGetError) X(glFinish)

struct ClearLib {
// Takes the pointer type from the EGL and GL headers. The operand of decltype is not evaluated, so
// naming the function creates no link dependency on it.
#define SLOT(name) decltype(&::name) name;
    CLEAR_EGL_FUNCTIONS(SLOT)
#undef SLOT
};
ClearLib CL;

class BuiltinClearEgl : public TestSupport::ZentglLibraryTest {
protected:
    static void SetUpTestSuite()
    {
        ZentglLibraryTest::SetUpTestSuite();
        // A fatal assertion in the base set-up returns only from that function, so it has to be
        // checked here before symbols are resolved.
        if (HasFatalFailure()) {
            return;
        }
#define RESOLVE(name) Resolve(CL.name, #name);
        CLEAR_EGL_FUNCTIONS(RESOLVE)
#undef RESOLVE
    }
    void SetUp() override
    {
        ZentglLibraryTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        dpy = CL.eglGetDisplay(EGL_DEFAULT_DISPLAY);
        ASSERT_NE(EGL_NO_DISPLAY, dpy);
        ASSERT_EQ(EGL_TRUE, CL.eglInitialize(dpy, nullptr, nullptr));
        const EGLint want[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT_KHR,
                               EGL_RED_SIZE, 8, EGL_NONE};
        EGLint count = 0;
        EGLConfig config = nullptr;
        ASSERT_EQ(EGL_TRUE, CL.eglChooseConfig(dpy, want, &config, 1, &count));
        ASSERT_EQ(1, count);
        const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION_KHR, 3, EGL_CONTEXT_MINOR_VERSION_KHR, 2, EGL_NONE};
        // Iterates by reference so the handles land in the fixture, where TearDown finds them even
        // if a later step fails. Neither context names a share context, so they share no GL
        // objects, and a reused program has to come from the driver context.
        for (EGLContext& context : contexts) {
            context = CL.eglCreateContext(dpy, config, EGL_NO_CONTEXT, attributes);
            ASSERT_NE(EGL_NO_CONTEXT, context) << std::hex << CL.eglGetError();
        }
        const EGLint size[] = {EGL_WIDTH, 32, EGL_HEIGHT, 16, EGL_NONE};
        surface = CL.eglCreatePbufferSurface(dpy, config, size);
        ASSERT_NE(EGL_NO_SURFACE, surface);
    }
    void TearDown() override
    {
        // Without a display, set-up stopped before it created anything.
        if (dpy == EGL_NO_DISPLAY) {
            return;
        }
        // Unbinds first, because EGL puts off destroying a context or surface that is still
        // current.
        CL.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        for (EGLContext context : contexts) {
            if (context != EGL_NO_CONTEXT) {
                CL.eglDestroyContext(dpy, context);
            }
        }
        if (surface != EGL_NO_SURFACE) {
            CL.eglDestroySurface(dpy, surface);
        }
        CL.eglTerminate(dpy);
    }
    // Goes from the public handle to the driver's own structures, which works because the handle
    // is used as a pointer to egl_context.
    cctx_context* Driver(EGLContext context) const
    {
        return static_cast<egl_context*>(context)->gles_context->driver_context;
    }
    // Sets the scissor and colour on each call, since each context has GL state of its own. The
    // box covers x 4 to 11 and y 2 to 7 of the 32 by 16 surface, so the clear is only partial.
    void ScissoredClear()
    {
        CL.glEnable(GL_SCISSOR_TEST);
        CL.glScissor(4, 2, 8, 6);
        CL.glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
        CL.glClear(GL_COLOR_BUFFER_BIT);
    }

    EGLDisplay dpy = EGL_NO_DISPLAY;
    EGLContext contexts[2] = {EGL_NO_CONTEXT, EGL_NO_CONTEXT};
    EGLSurface surface = EGL_NO_SURFACE;
};

TEST_F(BuiltinClearEgl, AScissoredClearCompilesTheClearProgramOncePerDriverContext)
{
    // The reuse checked below depends on this: the program store is reached through the driver
    // context.
    ASSERT_EQ(Driver(contexts[0]), Driver(contexts[1])) << "one driver context per display";
    CmpbeTestRecording recording;
    ASSERT_EQ(EGL_TRUE, CL.eglMakeCurrent(dpy, surface, surface, contexts[0]));
    ScissoredClear();
    // The number itself is not fixed, only that it is above zero. It is the baseline that must
    // still hold after two more clears.
    const uint32_t compiles = cmpbe_test_record_call_count();
    EXPECT_GT(compiles, 0u) << "the scissored clear asks for the built-in clear program";
    const cframe_builtin_store& store = cframe_module_of(Driver(contexts[0]))->builtin_store;
    EXPECT_EQ(1, cutils_strdict_contains(&store.programs, "4800000000"));
    // The draw itself stops at the stage binding descriptors, which are
    // not built yet; its error is not what this test reads.
    ScissoredClear();
    CL.glGetError();
    ASSERT_EQ(EGL_TRUE, CL.eglMakeCurrent(dpy, surface, surface, contexts[1]));
    ScissoredClear();
    CL.glGetError();
    EXPECT_EQ(compiles, cmpbe_test_record_call_count()) << "the second context reuses the program";
    // Three clears on two contexts leave a single stored program.
    EXPECT_EQ(1u, cutils_strdict_size(&store.programs));
}

}  // namespace builtin_clear_egl
