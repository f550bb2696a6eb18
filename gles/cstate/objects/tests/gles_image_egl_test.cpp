// GL images over an EGL image as an application makes them: a GBM buffer
// exported as a dma-buf, imported with eglCreateImageKHR and taken by
// textures of an ES 3.2 context of the built library.  Every texture of
// the context over the image records into one shared tracker, which goes
// with the last of them.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <libdrm/drm_fourcc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gles/base/cutils.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/objects/gles_image.h"
#include "gles/cstate/tests/gles_egl_exports_fixture.h"
#include "gles/egl/egl_context.h"
#include "platform/kmd/kmd_drm.h"
#include "platform/kmd/kmd_job_recorder.h"
#include "platform/uapi/gles_job_chain.h"

namespace {

// An ES 3.2 context current on a pbuffer of a GBM display, and an image
// of a linear ABGR8888 buffer of the display's device.
class GlesImageEgl : public cstate_test::GlesEglExportsTest {
protected:
    struct Gl {
        void (*GenTextures)(GLsizei, GLuint*) = nullptr;
        void (*BindTexture)(GLenum, GLuint) = nullptr;
        void (*DeleteTextures)(GLsizei, const GLuint*) = nullptr;
        void (*GenFramebuffers)(GLsizei, GLuint*) = nullptr;
        void (*BindFramebuffer)(GLenum, GLuint) = nullptr;
        void (*FramebufferTexture2D)(GLenum, GLenum, GLenum, GLuint, GLint) = nullptr;
        void (*DeleteFramebuffers)(GLsizei, const GLuint*) = nullptr;
        void (*ClearColor)(GLfloat, GLfloat, GLfloat, GLfloat) = nullptr;
        void (*Clear)(GLbitfield) = nullptr;
        void (*Flush)(void) = nullptr;
        void (*Finish)(void) = nullptr;
        GLenum (*GetError)(void) = nullptr;
        void (*TexStorage2D)(GLenum, GLsizei, GLenum, GLsizei, GLsizei) = nullptr;
        void (*TexParameteri)(GLenum, GLenum, GLint) = nullptr;
        void (*TexSubImage2D)(GLenum, GLint, GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, const void*) = nullptr;
        void (*CopyImageSubData)(GLuint, GLenum, GLint, GLint, GLint, GLint, GLuint, GLenum, GLint, GLint, GLint,
                                 GLint, GLsizei, GLsizei, GLsizei) = nullptr;
        PFNGLEGLIMAGETARGETTEXTURE2DOESPROC EGLImageTargetTexture2DOES = nullptr;
    };

    void SetUp() override
    {
        GlesEglExportsTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ResolveProc(gl.GenTextures, "glGenTextures");
        ResolveProc(gl.BindTexture, "glBindTexture");
        ResolveProc(gl.DeleteTextures, "glDeleteTextures");
        ResolveProc(gl.GenFramebuffers, "glGenFramebuffers");
        ResolveProc(gl.BindFramebuffer, "glBindFramebuffer");
        ResolveProc(gl.FramebufferTexture2D, "glFramebufferTexture2D");
        ResolveProc(gl.DeleteFramebuffers, "glDeleteFramebuffers");
        ResolveProc(gl.ClearColor, "glClearColor");
        ResolveProc(gl.Clear, "glClear");
        ResolveProc(gl.Flush, "glFlush");
        ResolveProc(gl.Finish, "glFinish");
        ResolveProc(gl.GetError, "glGetError");
        ResolveProc(gl.TexStorage2D, "glTexStorage2D");
        ResolveProc(gl.TexParameteri, "glTexParameteri");
        ResolveProc(gl.TexSubImage2D, "glTexSubImage2D");
        ResolveProc(gl.CopyImageSubData, "glCopyImageSubData");
        ResolveProc(gl.EGLImageTargetTexture2DOES, "glEGLImageTargetTexture2DOES");
        const DmaBuffer buffer = NewDmaBuffer(64, 64, DRM_FORMAT_ABGR8888, GBM_BO_USE_RENDERING | GBM_BO_USE_LINEAR);
        ASSERT_NE(buffer.bo, nullptr);
        ASSERT_GE(buffer.fd, 0);
        const EGLint import[] = {EGL_WIDTH, 64, EGL_HEIGHT, 64, EGL_LINUX_DRM_FOURCC_EXT,
                                 static_cast<EGLint>(DRM_FORMAT_ABGR8888), EGL_DMA_BUF_PLANE0_FD_EXT, buffer.fd,
                                 EGL_DMA_BUF_PLANE0_OFFSET_EXT, 0, EGL_DMA_BUF_PLANE0_PITCH_EXT,
                                 static_cast<EGLint>(L.gbm_bo_get_stride(buffer.bo)), EGL_NONE};
        image = L.eglCreateImageKHR(dpy, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr, import);
        ASSERT_NE(image, EGL_NO_IMAGE_KHR) << std::hex << L.eglGetError();
    }
    // Every surface over the buffer goes with its last holder, so the
    // fixture finds no GEM object left.
    void TearDown() override
    {
        if (dpy != EGL_NO_DISPLAY && image != EGL_NO_IMAGE_KHR) {
            EXPECT_EQ(L.eglDestroyImageKHR(dpy, image), EGL_TRUE);
        }
        GlesEglExportsTest::TearDown();
    }
    gles_context* Gles() const { return static_cast<egl_context*>(context)->gles_context; }
    // The context's shared trackers.
    std::vector<gles_shared_tracker*> SharedTrackers() const { return SharedTrackersOf(Gles()); }
    static std::vector<gles_shared_tracker*> SharedTrackersOf(gles_context* of)
    {
        std::vector<gles_shared_tracker*> found;
        cutils_uintmap_iter iter;
        cutils_uintmap_iter_init(&iter, &of->upload.shared_trackers);
        uint64_t key = 0;
        void* value = nullptr;
        while (cutils_uintmap_iter_next(&iter, &key, &value) == 0) {
            found.push_back(static_cast<gles_shared_tracker_hold*>(value)->shared);
        }
        return found;
    }
    // A second ES 3.2 context, of a share group of its own, with a 16x16
    // pbuffer to make it current on.
    void MakeOtherContext(EGLContext* other, EGLSurface* other_surface)
    {
        const EGLint version[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 2, EGL_NONE};
        *other = L.eglCreateContext(dpy, config, EGL_NO_CONTEXT, version);
        ASSERT_NE(*other, EGL_NO_CONTEXT);
        const EGLint size[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
        *other_surface = L.eglCreatePbufferSurface(dpy, config, size);
        ASSERT_NE(*other_surface, EGL_NO_SURFACE);
    }
    // A new framebuffer, left bound, drawing into level 0 of `texture`.
    GLuint FramebufferOf(GLuint texture)
    {
        GLuint name = 0;
        gl.GenFramebuffers(1, &name);
        gl.BindFramebuffer(GL_FRAMEBUFFER, name);
        gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
        return name;
    }
    GLuint TextureOfImage()
    {
        GLuint name = 0;
        gl.GenTextures(1, &name);
        gl.BindTexture(GL_TEXTURE_2D, name);
        gl.EGLImageTargetTexture2DOES(GL_TEXTURE_2D, image);
        EXPECT_EQ(gl.GetError(), static_cast<GLenum>(GL_NO_ERROR));
        return name;
    }

    EGLImageKHR image = EGL_NO_IMAGE_KHR;
    Gl gl;
};

TEST_F(GlesImageEgl, TexturesOfOneDmaBufImageRecordIntoOneTrackerThatGoesWithTheLast)
{
    ASSERT_TRUE(SharedTrackers().empty());
    const GLuint first = TextureOfImage();
    const GLuint second = TextureOfImage();
    std::vector<gles_shared_tracker*> shared = SharedTrackers();
    ASSERT_EQ(1u, shared.size());
    EXPECT_EQ(2, shared[0]->count);
    EXPECT_EQ(CDEPS_STATE_DEFINED, shared[0]->tracker.state);

    // A frame that writes the image through one texture is recorded, while
    // it is still unsubmitted, in the tracker the other texture's next use
    // flushes and waits on.
    const GLuint framebuffer = FramebufferOf(first);
    gl.ClearColor(1.0f, 0.0f, 0.0f, 1.0f);
    gl.Clear(GL_COLOR_BUFFER_BIT);
    EXPECT_EQ(gl.GetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_NE(0u, shared[0]->tracker.writer_count);
    gl.Flush();
    gl.Finish();
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.DeleteFramebuffers(1, &framebuffer);

    // The image goes first; the textures keep its surface and tracker.
    ASSERT_EQ(L.eglDestroyImageKHR(dpy, image), EGL_TRUE);
    image = EGL_NO_IMAGE_KHR;
    gl.DeleteTextures(1, &first);
    shared = SharedTrackers();
    ASSERT_EQ(1u, shared.size());
    EXPECT_EQ(1, shared[0]->count);
    gl.DeleteTextures(1, &second);
    gl.Finish();
    EXPECT_TRUE(SharedTrackers().empty());
    EXPECT_EQ(gl.GetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// The render jobs the device ran.
bool RenderJob(const KmdModelJob* job, uint32_t* type)
{
    *type = job->type;
    return job->type == Kmd::GLES_JOB_RENDER;
}

// Two contexts of different share groups, each on its own thread, take the
// image: both record into its one shared tracker, so a clear one context
// left unsubmitted is sent and waited for by the other's copy from the
// image; afterwards every texture and the image go and with them the
// tracker and the buffer's surfaces.
TEST_F(GlesImageEgl, ContextsOfTwoShareGroupsOnTwoThreadsOrderOnOneTracker)
{
    EGLContext other = EGL_NO_CONTEXT;
    EGLSurface other_surface = EGL_NO_SURFACE;
    ASSERT_NO_FATAL_FAILURE(MakeOtherContext(&other, &other_surface));
    gles_context* other_gles = static_cast<egl_context*>(other)->gles_context;
    ASSERT_NE(Gles()->share_group, other_gles->share_group);

    const GLuint first = TextureOfImage();
    const GLuint framebuffer = FramebufferOf(first);
    size_t at_copy = 0;
    size_t at_finish = 0;
    std::vector<gles_shared_tracker*> seen_there;
    {
        KmdJobRecorder<uint32_t> ran(RenderJob);
        gl.ClearColor(0.0f, 1.0f, 0.0f, 1.0f);
        gl.Clear(GL_COLOR_BUFFER_BIT);
        EXPECT_EQ(gl.GetError(), static_cast<GLenum>(GL_NO_ERROR));
        std::vector<gles_shared_tracker*> here = SharedTrackers();
        ASSERT_EQ(1u, here.size());
        EXPECT_NE(0u, here[0]->tracker.writer_count) << "the clear is recorded, not yet sent";
        EXPECT_TRUE(ran.All().empty());
        std::thread there([&] {
            ASSERT_EQ(L.eglMakeCurrent(dpy, other_surface, other_surface, other), EGL_TRUE);
            const GLuint second = TextureOfImage();
            gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
            seen_there = SharedTrackersOf(other_gles);
            GLuint target = 0;
            gl.GenTextures(1, &target);
            gl.BindTexture(GL_TEXTURE_2D, target);
            gl.TexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, 64, 64);
            gl.CopyImageSubData(second, GL_TEXTURE_2D, 0, 0, 0, 0, target, GL_TEXTURE_2D, 0, 0, 0, 0, 64, 64, 1);
            at_copy = ran.All().size();
            gl.Finish();
            EXPECT_EQ(gl.GetError(), static_cast<GLenum>(GL_NO_ERROR));
            gl.DeleteTextures(1, &target);
            gl.DeleteTextures(1, &second);
            gl.Finish();
            EXPECT_TRUE(SharedTrackersOf(other_gles).empty());
            EXPECT_EQ(L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
        });
        there.join();
        gl.Finish();
        at_finish = ran.All().size();
        ASSERT_EQ(1u, seen_there.size());
        EXPECT_EQ(here[0], seen_there[0]) << "one tracker for both contexts";
    }
    // The copy sent this context's clear before it read the image, so
    // nothing of it was left for this context's own glFinish.
    EXPECT_GE(at_copy, 1u) << "the clear ran by the time the copy returned";
    EXPECT_EQ(at_copy, at_finish);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.DeleteFramebuffers(1, &framebuffer);
    ASSERT_EQ(1u, SharedTrackers().size());
    EXPECT_EQ(1, SharedTrackers()[0]->count) << "the other context gave its reference back";
    ASSERT_EQ(L.eglDestroyImageKHR(dpy, image), EGL_TRUE);
    image = EGL_NO_IMAGE_KHR;
    gl.DeleteTextures(1, &first);
    gl.Finish();
    EXPECT_TRUE(SharedTrackers().empty());
    EXPECT_EQ(gl.GetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(L.eglDestroySurface(dpy, other_surface), EGL_TRUE);
    EXPECT_EQ(L.eglDestroyContext(dpy, other), EGL_TRUE);
}

// Two contexts of different share groups use the image at the same time:
// one clears it through a framebuffer and sends the frame, the other
// uploads into it, copies from it, clears it and leaves the context with
// the clear unsent.  Both record into the one tracker of
// the image, so every reading and writing of it must be ordered by its
// lock (ThreadSanitizer sees any that is not); each side ends with its
// errors clear and the tracker balanced.
TEST_F(GlesImageEgl, ContextsOfTwoShareGroupsUseTheImageAtOnce)
{
    EGLContext other = EGL_NO_CONTEXT;
    EGLSurface other_surface = EGL_NO_SURFACE;
    ASSERT_NO_FATAL_FAILURE(MakeOtherContext(&other, &other_surface));

    const GLuint first = TextureOfImage();
    const GLuint framebuffer = FramebufferOf(first);
    constexpr int kRounds = 40;
    // Both sides start their rounds together; a side that never arrives
    // lets the other go after a bounded time, and the test fails.
    std::atomic<int> arrived{0};
    auto meet = [&arrived] {
        arrived.fetch_add(1);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (arrived.load() < 2 && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::yield();
        }
        return arrived.load() >= 2;
    };
    // The clearing side goes on until the other has left its context.
    std::atomic<bool> left{false};
    GLenum there_error = GL_NO_ERROR;
    bool there_met = false;
    std::thread there([&] {
        if (L.eglMakeCurrent(dpy, other_surface, other_surface, other) != EGL_TRUE) {
            arrived.fetch_add(1);
            left.store(true);
            return;
        }
        const GLuint second = TextureOfImage();
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        GLuint target = 0;
        gl.GenTextures(1, &target);
        gl.BindTexture(GL_TEXTURE_2D, target);
        gl.TexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, 64, 64);
        std::vector<uint8_t> pixels(16 * 16 * 4, 0x5a);
        there_met = meet();
        for (int round = 0; round < kRounds; ++round) {
            gl.BindTexture(GL_TEXTURE_2D, second);
            gl.TexSubImage2D(GL_TEXTURE_2D, 0, (round % 4) * 16, 0, 16, 16, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
            gl.CopyImageSubData(second, GL_TEXTURE_2D, 0, 0, 0, 0, target, GL_TEXTURE_2D, 0, 0, 0, 0, 64, 64, 1);
            gl.Flush();
        }
        // A clear of the image left in its frame is sent by leaving the
        // context, through EGL rather than a GL command, while the other
        // side still clears.
        GLuint drawn = 0;
        gl.GenFramebuffers(1, &drawn);
        gl.BindFramebuffer(GL_FRAMEBUFFER, drawn);
        gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, second, 0);
        gl.ClearColor(1.0f, 0.0f, 0.0f, 1.0f);
        gl.Clear(GL_COLOR_BUFFER_BIT);
        L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        left.store(true);
        if (L.eglMakeCurrent(dpy, other_surface, other_surface, other) != EGL_TRUE) {
            there_error = GL_INVALID_OPERATION;
            return;
        }
        gl.Finish();
        there_error = gl.GetError();
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        gl.DeleteFramebuffers(1, &drawn);
        gl.DeleteTextures(1, &target);
        gl.DeleteTextures(1, &second);
        gl.Finish();
        L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    });
    const bool here_met = meet();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int round = 0; round < kRounds || (!left.load() && std::chrono::steady_clock::now() < give_up); ++round) {
        gl.ClearColor(0.0f, (round & 1) != 0 ? 1.0f : 0.0f, 1.0f, 1.0f);
        gl.Clear(GL_COLOR_BUFFER_BIT);
        gl.Flush();
    }
    gl.Finish();
    there.join();
    EXPECT_TRUE(here_met && there_met) << "both sides ran their rounds together";
    EXPECT_EQ(there_error, static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(gl.GetError(), static_cast<GLenum>(GL_NO_ERROR));
    ASSERT_EQ(1u, SharedTrackers().size());
    EXPECT_EQ(1, SharedTrackers()[0]->count) << "the other context gave its reference back";
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.DeleteFramebuffers(1, &framebuffer);
    gl.DeleteTextures(1, &first);
    gl.Finish();
    EXPECT_TRUE(SharedTrackers().empty());
    EXPECT_EQ(L.eglDestroySurface(dpy, other_surface), EGL_TRUE);
    EXPECT_EQ(L.eglDestroyContext(dpy, other), EGL_TRUE);
}

// While one context waits in glFinish for its frame, the GPU holding the
// frame's job, another context holding the image's tracker still gets
// through its commands: the lock both take is not kept across the wait.
TEST_F(GlesImageEgl, AContextWaitingForTheGpuLetsTheOtherWork)
{
    EGLContext other = EGL_NO_CONTEXT;
    EGLSurface other_surface = EGL_NO_SURFACE;
    ASSERT_NO_FATAL_FAILURE(MakeOtherContext(&other, &other_surface));
    const GLuint first = TextureOfImage();
    const GLuint framebuffer = FramebufferOf(first);

    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool armed = false;
        bool holding = false;
        bool other_done = false;
        bool other_in_time = false;
    } gate;
    // The first job after arming is held until the other context is
    // through its command, or a bounded time has gone by.
    auto hold = [](void* user, const KmdModelJob*) {
        auto* g = static_cast<Gate*>(user);
        std::unique_lock<std::mutex> lock(g->mutex);
        if (!g->armed) {
            return;
        }
        g->armed = false;
        g->holding = true;
        g->changed.notify_all();
        g->other_in_time =
            g->changed.wait_for(lock, std::chrono::seconds(10), [g] { return g->other_done; });
    };
    std::thread there([&] {
        if (L.eglMakeCurrent(dpy, other_surface, other_surface, other) != EGL_TRUE) {
            return;
        }
        const GLuint second = TextureOfImage();
        {
            std::unique_lock<std::mutex> lock(gate.mutex);
            gate.armed = true;
            gate.changed.notify_all();
            if (gate.changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate.holding; })) {
                lock.unlock();
                // Any command of a context holding the tracker takes the lock.
                gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
                lock.lock();
            }
            gate.other_done = true;
            gate.changed.notify_all();
        }
        gl.DeleteTextures(1, &second);
        gl.Finish();
        L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    });
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate.armed; }));
    }
    KmdModelSetGlesJobHook(hold, &gate);
    gl.ClearColor(0.0f, 0.0f, 1.0f, 1.0f);
    gl.Clear(GL_COLOR_BUFFER_BIT);
    gl.Finish();
    KmdModelSetGlesJobHook(nullptr, nullptr);
    there.join();
    EXPECT_TRUE(gate.other_in_time) << "the other context waited for this one's GPU job";
    EXPECT_EQ(gl.GetError(), static_cast<GLenum>(GL_NO_ERROR));
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.DeleteFramebuffers(1, &framebuffer);
    gl.DeleteTextures(1, &first);
    gl.Finish();
    EXPECT_TRUE(SharedTrackers().empty());
    EXPECT_EQ(L.eglDestroySurface(dpy, other_surface), EGL_TRUE);
    EXPECT_EQ(L.eglDestroyContext(dpy, other), EGL_TRUE);
}

}  // namespace
