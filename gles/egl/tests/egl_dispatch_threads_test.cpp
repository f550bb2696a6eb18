// The job dispatcher's threads as an application sees them through EGL:
// a display's driver context runs one server thread and min(CPUs, 3)
// worker threads, and eglTerminate stops them all.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "gles/egl/tests/zentgl_exports.h"
#include "umd/utils/testsupport/thread_names.h"

namespace {

using TestSupport::AwaitNewThreadsNamed;
using TestSupport::ThreadIds;

class EglDispatchThreads : public ZentglExportsTest {
protected:
    void SetUp() override
    {
        ZentglExportsTest::SetUp();
        // A display an earlier test terminated while current on this thread
        // ends here, and one it left initialised is terminated, so that this
        // test's eglInitialize starts threads of its own.
        L.eglReleaseThread();
        EGLDisplay dpy = L.eglGetDisplay(EGL_DEFAULT_DISPLAY);
        if (dpy != EGL_NO_DISPLAY) {
            L.eglTerminate(dpy);
        }
    }
    // Initialises the default display, makes a context current on a
    // pbuffer and returns the display.
    EGLDisplay InitialiseAndBind()
    {
        EGLDisplay dpy = L.eglGetDisplay(EGL_DEFAULT_DISPLAY);
        EXPECT_NE(dpy, EGL_NO_DISPLAY);
        EXPECT_EQ(L.eglInitialize(dpy, nullptr, nullptr), EGL_TRUE);
        const EGLint want[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT_KHR,
                               EGL_NONE};
        EGLConfig config = nullptr;
        EGLint count = 0;
        EXPECT_EQ(L.eglChooseConfig(dpy, want, &config, 1, &count), EGL_TRUE);
        const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION_KHR, 3, EGL_NONE};
        EGLContext context = L.eglCreateContext(dpy, config, EGL_NO_CONTEXT, attributes);
        const EGLint size[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
        EGLSurface surface = L.eglCreatePbufferSurface(dpy, config, size);
        EXPECT_NE(context, EGL_NO_CONTEXT);
        EXPECT_NE(surface, EGL_NO_SURFACE);
        EXPECT_EQ(L.eglMakeCurrent(dpy, surface, surface, context), EGL_TRUE);
        return dpy;
    }
    void Unbind(EGLDisplay dpy)
    {
        EXPECT_EQ(L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
        EXPECT_EQ(L.eglTerminate(dpy), EGL_TRUE);
        EXPECT_EQ(L.eglReleaseThread(), EGL_TRUE);
    }
};

TEST_F(EglDispatchThreads, ContextRunsTheServerAndItsWorkersUntilTerminate)
{
    // Every thread, named yet or not: the process-wide context's, started
    // before the test, may name themselves only now.
    const auto before = ThreadIds();
    const int expected = static_cast<int>(std::min<long>(sysconf(_SC_NPROCESSORS_CONF), 3));
    EGLDisplay dpy = InitialiseAndBind();
    EXPECT_EQ(1, AwaitNewThreadsNamed("gpu-work-server", before, 1));
    EXPECT_EQ(expected, AwaitNewThreadsNamed("gpu-work-client", before, expected));
    Unbind(dpy);
    EXPECT_EQ(0, AwaitNewThreadsNamed("gpu-work-server", before, 0));
    EXPECT_EQ(0, AwaitNewThreadsNamed("gpu-work-client", before, 0));
}

// Repeated set-up and tear-down: every round's threads end, and the
// sanitizer's leak check at exit finds nothing of them.
TEST_F(EglDispatchThreads, RepeatedInitialiseAndTerminateLeaveNothing)
{
    const auto before = ThreadIds();
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        EGLDisplay dpy = InitialiseAndBind();
        Unbind(dpy);
        if (HasFailure()) {
            break;
        }
    }
    EXPECT_EQ(0, AwaitNewThreadsNamed("gpu-work-server", before, 0));
    EXPECT_EQ(0, AwaitNewThreadsNamed("gpu-work-client", before, 0));
}

}  // namespace
