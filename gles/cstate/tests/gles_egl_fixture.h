// A context of the built libzentgl.so made current on a small pbuffer of
// the emulated device, as an EGL application makes one, and the jobs the
// device ran read back from the device model, for the tests that drive
// the library through its exports.
#ifndef GLES_CSTATE_TESTS_GLES_EGL_FIXTURE_H
#define GLES_CSTATE_TESTS_GLES_EGL_FIXTURE_H

#include <EGL/egl.h>

#include <gtest/gtest.h>

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "gles/cstate/state/gles_context.h"
#include "gles/egl/egl_context.h"
#include "platform/kmd/kmd_cp.h"
#include "platform/kmd/kmd_model.h"
#include "umd/utils/testsupport/loaded_drivers.h"

namespace cstate_test {

#define GLES_EGL_FIXTURE_FUNCTIONS(X)                                                         \
    X(eglGetError) X(eglGetDisplay) X(eglInitialize) X(eglTerminate) X(eglChooseConfig)      \
    X(eglCreateContext) X(eglDestroyContext) X(eglCreatePbufferSurface) X(eglDestroySurface) \
    X(eglMakeCurrent)

struct EglFunctions {
#define SLOT(name) decltype(&::name) name;
    GLES_EGL_FIXTURE_FUNCTIONS(SLOT)
#undef SLOT
};

// The context's API is fixed by the suite: `renderable` is the config's
// EGL_RENDERABLE_TYPE bit and `client_version` its EGL_CONTEXT_CLIENT_VERSION;
// `depth_size` the least depth bits the pbuffer has.
class EglPbufferContextTest : public TestSupport::ZentglLibraryTest {
protected:
    EglPbufferContextTest(EGLint renderable, EGLint client_version, EGLint depth_size = 0)
        : renderable_(renderable), client_version_(client_version), depth_size_(depth_size)
    {
    }

    // A suite that resolves its own exports calls this first and stops on
    // a fatal failure.
    static void SetUpTestSuite()
    {
        ZentglLibraryTest::SetUpTestSuite();
        if (HasFatalFailure()) {
            return;
        }
#define RESOLVE(name) Resolve(s_egl.name, #name);
        GLES_EGL_FIXTURE_FUNCTIONS(RESOLVE)
#undef RESOLVE
    }
    void SetUp() override
    {
        ZentglLibraryTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        dpy = s_egl.eglGetDisplay(EGL_DEFAULT_DISPLAY);
        ASSERT_NE(EGL_NO_DISPLAY, dpy);
        ASSERT_EQ(EGL_TRUE, s_egl.eglInitialize(dpy, nullptr, nullptr));
        const EGLint want[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, renderable_,
                               EGL_RED_SIZE,     8,               EGL_DEPTH_SIZE,      depth_size_,
                               EGL_NONE};
        EGLint count = 0;
        ASSERT_EQ(EGL_TRUE, s_egl.eglChooseConfig(dpy, want, &config, 1, &count));
        ASSERT_EQ(1, count);
        const EGLint size[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
        surface = s_egl.eglCreatePbufferSurface(dpy, config, size);
        ASSERT_NE(EGL_NO_SURFACE, surface);
        const EGLint version[] = {EGL_CONTEXT_CLIENT_VERSION, client_version_, EGL_NONE};
        context = s_egl.eglCreateContext(dpy, config, EGL_NO_CONTEXT, version);
        ASSERT_NE(EGL_NO_CONTEXT, context) << std::hex << s_egl.eglGetError();
        ASSERT_EQ(EGL_TRUE, s_egl.eglMakeCurrent(dpy, surface, surface, context));
        gl = static_cast<egl_context*>(context)->gles_context;
        ASSERT_NE(nullptr, gl);
    }
    // A test may end the context or surface itself and leave the handle
    // at its EGL_NO_ value.
    void TearDown() override
    {
        if (dpy == EGL_NO_DISPLAY) {
            return;
        }
        s_egl.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (context != EGL_NO_CONTEXT) {
            EXPECT_EQ(EGL_TRUE, s_egl.eglDestroyContext(dpy, context));
        }
        if (surface != EGL_NO_SURFACE) {
            EXPECT_EQ(EGL_TRUE, s_egl.eglDestroySurface(dpy, surface));
        }
        EXPECT_EQ(EGL_TRUE, s_egl.eglTerminate(dpy));
    }
    static const EglFunctions& Egl() { return s_egl; }

    EGLDisplay dpy = EGL_NO_DISPLAY;
    EGLConfig config = nullptr;
    EGLSurface surface = EGL_NO_SURFACE;
    EGLContext context = EGL_NO_CONTEXT;
    gles_context* gl = nullptr;

private:
    static inline EglFunctions s_egl{};
    EGLint renderable_;
    EGLint client_version_;
    EGLint depth_size_;
};

// What the device ran since `before` (the jobs of every GLES queue, in the
// order they ran).
inline std::vector<KmdModelJob> JobsSince(uint64_t before)
{
    std::vector<KmdModelJob> jobs(1024);
    size_t kept = 0;
    const uint64_t total = KmdModelGlesJobs(jobs.data(), jobs.size(), &kept);
    const size_t fresh = total - before < kept ? static_cast<size_t>(total - before) : kept;
    jobs.resize(kept);
    jobs.erase(jobs.begin(), jobs.end() - static_cast<ptrdiff_t>(fresh));
    return jobs;
}

// The address the job followed for `what`, 0 when it followed none.
inline uint64_t Followed(const KmdModelJob& job, Kmd::CpPointer what)
{
    for (uint32_t i = 0; i < job.followedCount && i < KMD_MODEL_JOB_POINTERS; ++i) {
        if (job.followed[i].what == what) {
            return job.followed[i].address;
        }
    }
    return 0;
}

}  // namespace cstate_test

#endif
