// GL and EGL fences over real work, as an application sees them through the
// built libzentgl.so on the emulated device: while the device holds the
// frame's jobs a fence is not signalled and a zero wait times out; once the
// device runs them the fence signals, a wait is satisfied, an EGL fence made
// after the same work signals with it, and glFinish returns only after every
// fence the context made has signalled, deleted ones included.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl32.h>
#include <libdrm/drm_fourcc.h>

#include <thread>

#include <gtest/gtest.h>

#include "gles/base/cctx_context.h"
#include "gles/egl/egl_display.h"
#include "gles/egl/tests/zentgl_exports.h"
#include "platform/kmd/kmd_drm.h"
#include "platform/kmd/kmd_model.h"

namespace gl_fence_test {

struct Gl {
    void (*Clear)(GLbitfield) = nullptr;
    void (*Finish)(void) = nullptr;
    GLenum (*GetError)(void) = nullptr;
    GLsync (*FenceSync)(GLenum, GLbitfield) = nullptr;
    GLenum (*ClientWaitSync)(GLsync, GLbitfield, GLuint64) = nullptr;
    void (*WaitSync)(GLsync, GLbitfield, GLuint64) = nullptr;
    void (*GetSynciv)(GLsync, GLenum, GLsizei, GLsizei*, GLint*) = nullptr;
    void (*DeleteSync)(GLsync) = nullptr;
};

constexpr GLuint64 kLongWait = 20'000'000'000ull;

class EglGlFence : public ZentglExportsTest {
protected:
    void SetUp() override
    {
        ZentglLibraryTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(OpenGbmDisplay(node, device, dpy));
        gems = KmdDrmLiveGemCount();
        Resolve(gl.Clear, "glClear");
        Resolve(gl.Finish, "glFinish");
        Resolve(gl.GetError, "glGetError");
        Resolve(gl.FenceSync, "glFenceSync");
        Resolve(gl.ClientWaitSync, "glClientWaitSync");
        Resolve(gl.WaitSync, "glWaitSync");
        Resolve(gl.GetSynciv, "glGetSynciv");
        Resolve(gl.DeleteSync, "glDeleteSync");
        const EGLint want[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT_KHR,
                               EGL_RED_SIZE, 8, EGL_NONE};
        EGLConfig config = nullptr;
        EGLint count = 0;
        ASSERT_EQ(L.eglChooseConfig(dpy, want, &config, 1, &count), EGL_TRUE);
        ASSERT_EQ(count, 1);
        const EGLint size[] = {EGL_WIDTH, 64, EGL_HEIGHT, 32, EGL_NONE};
        surface = L.eglCreatePbufferSurface(dpy, config, size);
        ASSERT_NE(surface, EGL_NO_SURFACE);
        const EGLint version[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 2, EGL_NONE};
        context = L.eglCreateContext(dpy, config, EGL_NO_CONTEXT, version);
        ASSERT_NE(context, EGL_NO_CONTEXT);
        ASSERT_EQ(L.eglMakeCurrent(dpy, surface, surface, context), EGL_TRUE);
    }
    void TearDown() override
    {
        if (dpy == EGL_NO_DISPLAY) {
            return;
        }
        HoldDevice(0);
        L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (surface != EGL_NO_SURFACE) {
            EXPECT_EQ(L.eglDestroySurface(dpy, surface), EGL_TRUE);
        }
        if (context != EGL_NO_CONTEXT) {
            EXPECT_EQ(L.eglDestroyContext(dpy, context), EGL_TRUE);
        }
        EXPECT_EQ(L.eglTerminate(dpy), EGL_TRUE);
        EXPECT_EQ(KmdDrmLiveGemCount(), gems);
        L.gbm_device_destroy(device);
        L.KmdClose(node);
    }
    template <typename F>
    void Resolve(F& slot, const char* name)
    {
        slot = reinterpret_cast<F>(L.eglGetProcAddress(name));
        ASSERT_NE(nullptr, slot) << name;
    }
    // Holds (1) or releases (0) every queue of the device the display uses.
    void HoldDevice(int held)
    {
        for (cq_queue* queue : static_cast<egl_display*>(dpy)->driver_context->cq.queues) {
            if (queue != nullptr) {
                EXPECT_TRUE(KmdModelPauseQueue(queue->queue_id, held));
            }
        }
    }
    GLint Status(GLsync sync)
    {
        GLint value = -1;
        gl.GetSynciv(sync, GL_SYNC_STATUS, 1, nullptr, &value);
        return value;
    }
    EGLint EglStatus(EGLSyncKHR sync)
    {
        EGLint value = -1;
        EXPECT_EQ(L.eglGetSyncAttribKHR(dpy, sync, EGL_SYNC_STATUS_KHR, &value), EGL_TRUE);
        return value;
    }

    Gl gl;
    int node = -1;
    gbm_device* device = nullptr;
    EGLDisplay dpy = EGL_NO_DISPLAY;
    EGLSurface surface = EGL_NO_SURFACE;
    EGLContext context = EGL_NO_CONTEXT;
    uint32_t gems = 0;
};

TEST_F(EglGlFence, FencesOverHeldWorkSignalOnlyOnceTheDeviceRunsIt)
{
    HoldDevice(1);
    gl.Clear(GL_COLOR_BUFFER_BIT);
    GLsync sync = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    ASSERT_NE(sync, nullptr);
    EGLSyncKHR egl_fence = L.eglCreateSyncKHR(dpy, EGL_SYNC_FENCE_KHR, nullptr);
    ASSERT_NE(egl_fence, EGL_NO_SYNC_KHR) << std::hex << L.eglGetError();
    GLsync again = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    ASSERT_NE(again, nullptr);

    EXPECT_EQ(gl.ClientWaitSync(sync, 0, 0), static_cast<GLenum>(GL_TIMEOUT_EXPIRED));
    EXPECT_EQ(gl.ClientWaitSync(sync, GL_SYNC_FLUSH_COMMANDS_BIT, 0), static_cast<GLenum>(GL_TIMEOUT_EXPIRED));
    EXPECT_EQ(gl.ClientWaitSync(sync, 0, 1'000'000), static_cast<GLenum>(GL_TIMEOUT_EXPIRED)) << "a bounded wait";
    EXPECT_EQ(Status(sync), GL_UNSIGNALED);
    EXPECT_EQ(Status(again), GL_UNSIGNALED) << "a fence with no work after the last one follows it";
    EXPECT_EQ(L.eglClientWaitSyncKHR(dpy, egl_fence, 0, 0), EGL_TIMEOUT_EXPIRED_KHR);
    EXPECT_EQ(EglStatus(egl_fence), EGL_UNSIGNALED_KHR);
    // A server wait on the pending fence orders later work and records
    // nothing.
    gl.WaitSync(sync, 0, GL_TIMEOUT_IGNORED);
    EXPECT_EQ(gl.GetError(), static_cast<GLenum>(GL_NO_ERROR));

    HoldDevice(0);
    // Satisfied by the wait, or already signalled when the device ran the
    // work before the wait began.
    const GLenum waited = gl.ClientWaitSync(sync, 0, kLongWait);
    EXPECT_TRUE(waited == GL_CONDITION_SATISFIED || waited == GL_ALREADY_SIGNALED) << waited;
    EXPECT_EQ(Status(sync), GL_SIGNALED);
    EXPECT_EQ(L.eglClientWaitSyncKHR(dpy, egl_fence, 0, EGL_FOREVER_KHR), EGL_CONDITION_SATISFIED_KHR);
    EXPECT_EQ(EglStatus(egl_fence), EGL_SIGNALED_KHR);
    const GLenum later = gl.ClientWaitSync(again, 0, kLongWait);
    EXPECT_TRUE(later == GL_CONDITION_SATISFIED || later == GL_ALREADY_SIGNALED) << later;
    gl.Finish();
    EXPECT_EQ(gl.ClientWaitSync(sync, 0, 0), static_cast<GLenum>(GL_ALREADY_SIGNALED));
    EXPECT_EQ(gl.GetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(L.eglDestroySyncKHR(dpy, egl_fence), EGL_TRUE);
    gl.DeleteSync(sync);
    gl.DeleteSync(again);
}

// glFinish waits for the fence gate: when it returns, every fence the
// context made has signalled, one whose name was deleted while its work was
// held among them.
TEST_F(EglGlFence, FinishReturnsOnlyAfterEveryFenceSignalled)
{
    HoldDevice(1);
    gl.Clear(GL_COLOR_BUFFER_BIT);
    GLsync deleted = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    ASSERT_NE(deleted, nullptr);
    gl.DeleteSync(deleted);
    gl.Clear(GL_COLOR_BUFFER_BIT);
    GLsync kept = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(Status(kept), GL_UNSIGNALED);
    std::thread release([this] { HoldDevice(0); });
    gl.Finish();
    EXPECT_EQ(Status(kept), GL_SIGNALED) << "glFinish returned before the fence signalled";
    release.join();
    EXPECT_EQ(gl.GetError(), static_cast<GLenum>(GL_NO_ERROR));
    gl.DeleteSync(kept);
}

// An EGL fence of the implicit-external condition over work that already
// completed is signalled when made.  Over held work it signals once the
// job merging that work has been handed on, before the work itself
// completes: a GL fence over the same work is still unsignalled then.
TEST_F(EglGlFence, ImplicitExternalFencesSignalWhenTheMergedWorkIsHandedOn)
{
    const EGLint implicit[] = {EGL_SYNC_CONDITION_KHR, EGL_SYNC_PRIOR_COMMANDS_IMPLICIT_EXTERNAL_ARM, EGL_NONE};
    gl.Clear(GL_COLOR_BUFFER_BIT);
    gl.Finish();
    EGLSyncKHR done = L.eglCreateSyncKHR(dpy, EGL_SYNC_FENCE_KHR, implicit);
    ASSERT_NE(done, EGL_NO_SYNC_KHR) << std::hex << L.eglGetError();
    EXPECT_EQ(EglStatus(done), EGL_SIGNALED_KHR);

    HoldDevice(1);
    gl.Clear(GL_COLOR_BUFFER_BIT);
    GLsync first = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    gl.Clear(GL_COLOR_BUFFER_BIT);
    EGLSyncKHR handed_on = L.eglCreateSyncKHR(dpy, EGL_SYNC_FENCE_KHR, implicit);
    ASSERT_NE(handed_on, EGL_NO_SYNC_KHR) << std::hex << L.eglGetError();
    GLsync complete = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    EXPECT_EQ(L.eglClientWaitSyncKHR(dpy, handed_on, 0, kLongWait), EGL_CONDITION_SATISFIED_KHR);
    EXPECT_EQ(EglStatus(handed_on), EGL_SIGNALED_KHR);
    EXPECT_EQ(Status(complete), GL_UNSIGNALED) << "the device still holds the work";
    EXPECT_EQ(Status(first), GL_UNSIGNALED);
    HoldDevice(0);
    gl.Finish();
    EXPECT_EQ(Status(first), GL_SIGNALED);
    EXPECT_EQ(Status(complete), GL_SIGNALED);
    EXPECT_EQ(L.eglDestroySyncKHR(dpy, done), EGL_TRUE);
    EXPECT_EQ(L.eglDestroySyncKHR(dpy, handed_on), EGL_TRUE);
    gl.DeleteSync(first);
    gl.DeleteSync(complete);
    EXPECT_EQ(gl.GetError(), static_cast<GLenum>(GL_NO_ERROR));
}

}  // namespace gl_fence_test
