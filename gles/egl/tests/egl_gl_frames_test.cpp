// GL framebuffer state and frames as an application sees them through the
// built libzentgl.so on the emulated device: a pbuffer's bit counts and
// clear values, and glClear + glFinish on a pbuffer and on a GBM window
// making frames that the device runs before glFinish returns, a GPU
// fault of a frame's queue reported once by the next glFinish, and the
// frames of four-sample and preserved windows.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>
#include <libdrm/drm_fourcc.h>

#include <string.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gles/egl/tests/kmd_counts.h"
#include "gles/egl/tests/zentgl_exports.h"
#include "gles/egl/winsys/gbm_api.h"
#include "platform/kmd/kmd_command_log.h"
#include "platform/kmd/kmd_drm.h"
#include "platform/kmd/kmd_job_recorder.h"
#include "platform/kmd/kmd_model.h"
#include "platform/uapi/gles_frame_descriptor.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/desc/dcd.h"
#include "umd/desc/isd.h"
#include "umd/desc/pso.h"
#include "umd/desc/resource_desc.h"
#include "umd/utils/testsupport/workers.h"

namespace gl_frames_test {

constexpr EGLint kPbufferWidth = 64;
constexpr EGLint kPbufferHeight = 32;
constexpr EGLint kWindowWidth = 48;
constexpr EGLint kWindowHeight = 24;

struct Gl {
    void (*ClearColor)(GLfloat, GLfloat, GLfloat, GLfloat) = nullptr;
    void (*ClearDepthf)(GLfloat) = nullptr;
    void (*ClearStencil)(GLint) = nullptr;
    void (*Clear)(GLbitfield) = nullptr;
    void (*Finish)(void) = nullptr;
    void (*Flush)(void) = nullptr;
    void (*GetIntegerv)(GLenum, GLint*) = nullptr;
    void (*GetFloatv)(GLenum, GLfloat*) = nullptr;
    GLenum (*GetError)(void) = nullptr;
    GLenum (*GetGraphicsResetStatus)(void) = nullptr;
    void (*Enable)(GLenum) = nullptr;
    void (*Disable)(GLenum) = nullptr;
    void (*Scissor)(GLint, GLint, GLsizei, GLsizei) = nullptr;
    void (*ReadPixels)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*) = nullptr;
};

// The framebuffer and renderbuffer calls the blit tests make.
struct FramebufferCalls {
    void (*GenFramebuffers)(GLsizei, GLuint*) = nullptr;
    void (*DeleteFramebuffers)(GLsizei, const GLuint*) = nullptr;
    void (*BindFramebuffer)(GLenum, GLuint) = nullptr;
    void (*GenRenderbuffers)(GLsizei, GLuint*) = nullptr;
    void (*DeleteRenderbuffers)(GLsizei, const GLuint*) = nullptr;
    void (*BindRenderbuffer)(GLenum, GLuint) = nullptr;
    void (*RenderbufferStorage)(GLenum, GLenum, GLsizei, GLsizei) = nullptr;
    void (*RenderbufferStorageMultisample)(GLenum, GLsizei, GLenum, GLsizei, GLsizei) = nullptr;
    void (*FramebufferRenderbuffer)(GLenum, GLenum, GLenum, GLuint) = nullptr;
    GLenum (*CheckFramebufferStatus)(GLenum) = nullptr;
    void (*BlitFramebuffer)(GLint, GLint, GLint, GLint, GLint, GLint, GLint, GLint, GLbitfield, GLenum) = nullptr;
};

class EglGlFrames : public ZentglExportsTest {
protected:
    void SetUp() override
    {
        ZentglLibraryTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(OpenGbmDisplay(node, device, dpy));
        gems = egl_test::LiveGems();
        Resolve(gl.ClearColor, "glClearColor");
        Resolve(gl.ClearDepthf, "glClearDepthf");
        Resolve(gl.ClearStencil, "glClearStencil");
        Resolve(gl.Clear, "glClear");
        Resolve(gl.Finish, "glFinish");
        Resolve(gl.Flush, "glFlush");
        Resolve(gl.GetIntegerv, "glGetIntegerv");
        Resolve(gl.GetFloatv, "glGetFloatv");
        Resolve(gl.GetError, "glGetError");
        Resolve(gl.GetGraphicsResetStatus, "glGetGraphicsResetStatusEXT");
        Resolve(gl.Enable, "glEnable");
        Resolve(gl.Disable, "glDisable");
        Resolve(gl.Scissor, "glScissor");
        Resolve(gl.ReadPixels, "glReadPixels");
    }
    void TearDown() override
    {
        if (dpy == EGL_NO_DISPLAY) {
            return;
        }
        L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        for (EGLSurface surface : surfaces) {
            EXPECT_EQ(L.eglDestroySurface(dpy, surface), EGL_TRUE);
        }
        for (EGLContext context : contexts) {
            EXPECT_EQ(L.eglDestroyContext(dpy, context), EGL_TRUE);
        }
        EXPECT_EQ(L.eglTerminate(dpy), EGL_TRUE);
        if (native != nullptr) {
            L.gbm_surface_destroy(native);
        }
        EXPECT_EQ(egl_test::GemsAddedSince(gems).size(), 0u);
        L.gbm_device_destroy(device);
        L.KmdClose(node);
    }
    template <typename F>
    void Resolve(F& slot, const char* name)
    {
        slot = reinterpret_cast<F>(L.eglGetProcAddress(name));
        ASSERT_NE(nullptr, slot) << name;
    }
    void ResolveFramebufferCalls(FramebufferCalls* fb)
    {
        Resolve(fb->GenFramebuffers, "glGenFramebuffers");
        Resolve(fb->DeleteFramebuffers, "glDeleteFramebuffers");
        Resolve(fb->BindFramebuffer, "glBindFramebuffer");
        Resolve(fb->GenRenderbuffers, "glGenRenderbuffers");
        Resolve(fb->DeleteRenderbuffers, "glDeleteRenderbuffers");
        Resolve(fb->BindRenderbuffer, "glBindRenderbuffer");
        Resolve(fb->RenderbufferStorage, "glRenderbufferStorage");
        Resolve(fb->RenderbufferStorageMultisample, "glRenderbufferStorageMultisample");
        Resolve(fb->FramebufferRenderbuffer, "glFramebufferRenderbuffer");
        Resolve(fb->CheckFramebufferStatus, "glCheckFramebufferStatus");
        Resolve(fb->BlitFramebuffer, "glBlitFramebuffer");
    }
    EGLConfig Config(EGLint surface_bits, EGLint visual, EGLint alpha)
    {
        const EGLint want[] = {EGL_SURFACE_TYPE, surface_bits, EGL_NATIVE_VISUAL_ID, visual, EGL_RED_SIZE, 8,
                               EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, alpha, EGL_DEPTH_SIZE, 24,
                               EGL_STENCIL_SIZE, 8, EGL_NONE};
        EGLConfig config = nullptr;
        EGLint count = 0;
        EXPECT_EQ(L.eglChooseConfig(dpy, want, &config, 1, &count), EGL_TRUE);
        EXPECT_EQ(count, 1);
        return config;
    }
    EGLContext Context(EGLConfig config, bool robust = false)
    {
        const EGLint plain[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE};
        const EGLint lose_on_reset[] = {EGL_CONTEXT_CLIENT_VERSION,
                                        3,
                                        EGL_CONTEXT_OPENGL_ROBUST_ACCESS_EXT,
                                        EGL_TRUE,
                                        EGL_CONTEXT_OPENGL_RESET_NOTIFICATION_STRATEGY_EXT,
                                        EGL_LOSE_CONTEXT_ON_RESET_EXT,
                                        EGL_NONE};
        EGLContext context = L.eglCreateContext(dpy, config, EGL_NO_CONTEXT, robust ? lose_on_reset : plain);
        EXPECT_NE(context, EGL_NO_CONTEXT) << std::hex << L.eglGetError();
        contexts.push_back(context);
        return context;
    }
    EGLSurface Pbuffer(EGLConfig config)
    {
        const EGLint size[] = {EGL_WIDTH, kPbufferWidth, EGL_HEIGHT, kPbufferHeight, EGL_NONE};
        EGLSurface surface = L.eglCreatePbufferSurface(dpy, config, size);
        EXPECT_NE(surface, EGL_NO_SURFACE) << std::hex << L.eglGetError();
        surfaces.push_back(surface);
        return surface;
    }
    EGLSurface Window(EGLConfig config)
    {
        native = L.gbm_surface_create(device, kWindowWidth, kWindowHeight, DRM_FORMAT_XRGB8888,
                                      GBM_BO_USE_SCANOUT | GBM_BO_USE_RENDERING);
        EXPECT_NE(native, nullptr);
        EGLSurface surface =
            L.eglCreateWindowSurface(dpy, config, reinterpret_cast<EGLNativeWindowType>(native), nullptr);
        EXPECT_NE(surface, EGL_NO_SURFACE) << std::hex << L.eglGetError();
        surfaces.push_back(surface);
        return surface;
    }
    // The write index the driver published on a hardware queue.
    static uint32_t Published(uint32_t queue)
    {
        uint32_t read = 0;
        uint32_t write = 0;
        EXPECT_TRUE(KmdModelQueueIndices(queue, &read, &write));
        return write;
    }
    // Flushes the current context's frame and waits until the dispatcher
    // has put it on the held queue.
    void FlushOnto(uint32_t queue)
    {
        const uint32_t before = Published(queue);
        gl.Flush();
        EXPECT_TRUE(TestSupport::WaitUntil([&] { return Published(queue) != before; })) << "the frame is queued";
    }
    static uint64_t JobsRun()
    {
        size_t kept = 0;
        return KmdModelGlesJobs(nullptr, 0, &kept);
    }
    struct Target {
        const char* what;
        EGLSurface surface;
        EGLConfig config;
    };
    // A pbuffer and a GBM window of configs with depth and stencil; none
    // when a config is missing.
    std::vector<Target> PbufferAndWindow()
    {
        EGLConfig pbuffer_config = Config(EGL_PBUFFER_BIT, static_cast<EGLint>(DRM_FORMAT_ARGB8888), 8);
        EGLConfig window_config = Config(EGL_WINDOW_BIT, static_cast<EGLint>(DRM_FORMAT_XRGB8888), 0);
        if (pbuffer_config == nullptr || window_config == nullptr) {
            return {};
        }
        return {{"pbuffer", Pbuffer(pbuffer_config), pbuffer_config},
                {"GBM window", Window(window_config), window_config}};
    }
    // A window's swap, after which its front buffer locks; nothing for a
    // pbuffer.
    void SwapAndLockFront(EGLSurface surface)
    {
        if (native == nullptr || surface != surfaces.back()) {
            return;
        }
        ASSERT_EQ(L.eglSwapBuffers(dpy, surface), EGL_TRUE) << std::hex << L.eglGetError();
        gbm_bo* front = L.gbm_surface_lock_front_buffer(native);
        ASSERT_NE(front, nullptr);
        L.gbm_surface_release_buffer(native, front);
    }

    int node = -1;
    gbm_device* device = nullptr;
    EGLDisplay dpy = EGL_NO_DISPLAY;
    gbm_surface* native = nullptr;
    std::vector<uint64_t> gems;  // the node's handles before the test
    std::vector<EGLSurface> surfaces;
    std::vector<EGLContext> contexts;
    Gl gl;
};

// Where a descriptor names a record by the low 32 bits of its address:
// the record in the 4 GiB window of the descriptor that names it.
const uint8_t* Named(const uint8_t* from, uint64_t low)
{
    return reinterpret_cast<const uint8_t*>((reinterpret_cast<uintptr_t>(from) & ~uintptr_t{0xFFFFFFFF}) |
                                            (low & 0xFFFFFFFF));
}

// The address the first texture of a render job's pre-frame draw reads,
// 0 without a pre-frame draw.
uint64_t PreloadedAddress(const uint8_t* fbd)
{
    namespace DL = DescLayout;
    const uint64_t pair = Kmd::GlesCmdGet(fbd, Kmd::FBD_FRAME_SHADER_DCD_PTR);
    if (pair == 0 || Kmd::GlesCmdGet(fbd, Kmd::FBD_PRE_FRAME) == 0) {
        return 0;
    }
    const uint8_t* dcd = Named(fbd, pair);
    // The descriptor table's texture word, 24 bytes in: the first texture
    // descriptor's address / 16 in its low 28 bits.
    constexpr size_t kTextureWord = 24;
    const uint8_t* table = Named(fbd, DL::Load<DL::Dcd::DescrTblPtr>(dcd));
    uint32_t textures = 0;
    memcpy(&textures, table + kTextureWord, sizeof(textures));
    const uint8_t* texture = Named(fbd, static_cast<uint64_t>(textures & 0x0FFFFFFFu) * 16u);
    return DL::Load<DL::Tsharp::SurfaceAddress>(texture);
}

// What the tests check of a job, copied while it runs; for a render job
// its frame-buffer descriptor's and first render target's fields.
struct RanJob {
    uint32_t type;
    uint32_t followed;  // the pointers the job named
    uint32_t width;     // minus one, as the descriptor holds them
    uint32_t height;
    uint64_t depth_clear;
    uint64_t stencil_clear;
    uint64_t no_depth;
    uint64_t depth_writeback;
    uint64_t depth_write_address;
    uint64_t stencil_writeback;
    uint64_t stencil_write_address;
    uint64_t msaa_mode;
    uint64_t pre_frame;
    uint64_t post_frame;
    uint64_t frame_shader_dcd;
    uint64_t preloaded;
    uint64_t colour_writeback;  // the render target's, with two pointers named
    uint64_t colour_write_address;
    uint64_t colour_averaging;  // how the target's samples are written back
    std::array<uint64_t, 4> colour_clear;
};
bool CopyRanJob(const KmdModelJob* job, RanJob* seen)
{
    *seen = RanJob{};
    seen->type = job->type;
    seen->followed = job->followedCount;
    if (job->type != 5 || job->followedCount < 1) {
        return true;
    }
    const auto* fbd = reinterpret_cast<const uint8_t*>(job->followed[0].address);
    seen->width = static_cast<uint32_t>(fbd[0] | (fbd[1] << 8));
    seen->height = static_cast<uint32_t>(fbd[2] | (fbd[3] << 8));
    seen->depth_clear = Kmd::GlesCmdGet(fbd, Kmd::FBD_DEPTH_CLEAR_VALUE);
    seen->stencil_clear = Kmd::GlesCmdGet(fbd, Kmd::FBD_STENCIL_CLEAR_VALUE);
    seen->no_depth = Kmd::GlesCmdGet(fbd, Kmd::FBD_NO_DEPTH);
    seen->depth_writeback = Kmd::GlesCmdGet(fbd, Kmd::FBD_DEPTH_WRITEBACK_ENABLE);
    seen->depth_write_address = Kmd::GlesCmdGet(fbd, Kmd::FBD_DEPTH_WRITE_ADDRESS);
    seen->stencil_writeback = Kmd::GlesCmdGet(fbd, Kmd::FBD_STENCIL_WRITEBACK_ENABLE);
    seen->stencil_write_address = Kmd::GlesCmdGet(fbd, Kmd::FBD_STENCIL_WRITE_ADDRESS);
    seen->msaa_mode = Kmd::GlesCmdGet(fbd, Kmd::FBD_MSAA_MODE);
    seen->pre_frame = Kmd::GlesCmdGet(fbd, Kmd::FBD_PRE_FRAME);
    seen->post_frame = Kmd::GlesCmdGet(fbd, Kmd::FBD_POST_FRAME);
    seen->frame_shader_dcd = Kmd::GlesCmdGet(fbd, Kmd::FBD_FRAME_SHADER_DCD_PTR);
    seen->preloaded = PreloadedAddress(fbd);
    if (job->followedCount < 2) {
        return true;
    }
    const auto* rtd = reinterpret_cast<const uint8_t*>(job->followed[1].address);
    seen->colour_writeback = Kmd::GlesCmdGet(rtd, Kmd::RTD_WRITEBACK_ENABLE);
    seen->colour_write_address = Kmd::GlesCmdGet(rtd, Kmd::RTD_COLOR_WRITE_ADDRESS);
    seen->colour_averaging = Kmd::GlesCmdGet(rtd, Kmd::RTD_WRITE_SAMPLE_AVERAGING_MODE);
    const Kmd::GlesCmdField words[4] = {Kmd::RTD_COLOR_CLEAR_VALUE0, Kmd::RTD_COLOR_CLEAR_VALUE1,
                                        Kmd::RTD_COLOR_CLEAR_VALUE2, Kmd::RTD_COLOR_CLEAR_VALUE3};
    for (size_t i = 0; i < 4; ++i) {
        seen->colour_clear[i] = Kmd::GlesCmdGet(rtd, words[i]);
    }
    return true;
}

TEST_F(EglGlFrames, PbufferBitsAndClearValues)
{
    EGLConfig config = Config(EGL_PBUFFER_BIT, static_cast<EGLint>(DRM_FORMAT_ARGB8888), 8);
    ASSERT_NE(nullptr, config);
    EGLSurface pbuffer = Pbuffer(config);
    ASSERT_EQ(L.eglMakeCurrent(dpy, pbuffer, pbuffer, Context(config)), EGL_TRUE) << std::hex << L.eglGetError();

    const GLenum pnames[6] = {GL_RED_BITS, GL_GREEN_BITS, GL_BLUE_BITS, GL_ALPHA_BITS, GL_DEPTH_BITS,
                              GL_STENCIL_BITS};
    std::array<GLint, 6> bits{};
    for (size_t i = 0; i < 6; ++i) {
        bits[i] = -1;
        gl.GetIntegerv(pnames[i], &bits[i]);
    }
    EXPECT_EQ((std::array<GLint, 6>{8, 8, 8, 8, 24, 8}), bits);

    gl.ClearColor(0.25f, 0.5f, 0.75f, 1.0f);
    gl.ClearDepthf(0.125f);
    std::array<GLfloat, 4> colour{};
    gl.GetFloatv(GL_COLOR_CLEAR_VALUE, colour.data());
    EXPECT_EQ((std::array<GLfloat, 4>{0.25f, 0.5f, 0.75f, 1.0f}), colour);
    GLfloat depth = -1.0f;
    gl.GetFloatv(GL_DEPTH_CLEAR_VALUE, &depth);
    EXPECT_EQ(0.125f, depth);
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), gl.GetError());
}

// glFinish returns once the device ran the frame: the render job is
// counted by then, with no waiting on the test's side.
TEST_F(EglGlFrames, ClearAndFinishRunTheFrameBeforeFinishReturns)
{
    EGLConfig pbuffer_config = Config(EGL_PBUFFER_BIT, static_cast<EGLint>(DRM_FORMAT_ARGB8888), 8);
    EGLConfig window_config = Config(EGL_WINDOW_BIT, static_cast<EGLint>(DRM_FORMAT_XRGB8888), 0);
    ASSERT_TRUE(pbuffer_config && window_config);
    const struct {
        const char* what;
        EGLSurface surface;
        EGLConfig config;
        EGLint width;
        EGLint height;
    } cases[] = {
        {"pbuffer", Pbuffer(pbuffer_config), pbuffer_config, kPbufferWidth, kPbufferHeight},
        {"GBM window", Window(window_config), window_config, kWindowWidth, kWindowHeight},
    };
    KmdJobRecorder<RanJob> ran_jobs(CopyRanJob);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_EQ(L.eglMakeCurrent(dpy, k.surface, k.surface, Context(k.config)), EGL_TRUE)
            << std::hex << L.eglGetError();
        for (int frame = 0; frame < 3; ++frame) {
            SCOPED_TRACE(frame);
            const uint64_t before = JobsRun();
            ran_jobs.Forget();
            gl.ClearColor(0.0f, 1.0f, 0.0f, 1.0f);
            gl.Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
            gl.Finish();
            EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), gl.GetError());
            ASSERT_GT(JobsRun(), before) << "the frame ran before glFinish returned";
            // The device followed the render job's frame-buffer descriptor,
            // which has the surface's size.
            RanJob ran{};
            ASSERT_TRUE(ran_jobs.Last(&ran));
            EXPECT_EQ(5u, ran.type);
            ASSERT_GE(ran.followed, 1u);
            EXPECT_EQ(static_cast<uint32_t>(k.width - 1), ran.width);
            EXPECT_EQ(static_cast<uint32_t>(k.height - 1), ran.height);
        }
        // A flush without a draw since the last one submits nothing.
        const uint64_t idle = JobsRun();
        gl.Flush();
        gl.Finish();
        EXPECT_EQ(idle, JobsRun());
        if (native != nullptr && k.surface == cases[1].surface) {
            ASSERT_EQ(L.eglSwapBuffers(dpy, k.surface), EGL_TRUE) << std::hex << L.eglGetError();
            gbm_bo* front = L.gbm_surface_lock_front_buffer(native);
            ASSERT_NE(front, nullptr);
            L.gbm_surface_release_buffer(native, front);
        }
        ASSERT_EQ(L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    }
}

// The clear values of a whole-surface glClear reach the frame descriptor
// the device follows: the depth value scaled for the 24-bit depth of the
// config, the stencil byte and the clear colour in every word of colour
// target 0, on a pbuffer and on a GBM window whose swapped buffer then
// locks.
TEST_F(EglGlFrames, ClearValuesReachTheFrameDescriptorTheDeviceFollows)
{
    const std::vector<Target> cases = PbufferAndWindow();
    ASSERT_EQ(2u, cases.size());
    const struct {
        GLfloat depth;
        GLint stencil;
        uint64_t depth_bits;
    } values[] = {
        {0.25f, 0x5A, 4194304},  // round(16777215 × 0.25) = 4194303.75 away from zero
        {1.0f, 0xFF, 16777215},
        {0.0f, 0x00, 0},
    };
    KmdJobRecorder<RanJob> ran_jobs(CopyRanJob);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_EQ(L.eglMakeCurrent(dpy, k.surface, k.surface, Context(k.config)), EGL_TRUE)
            << std::hex << L.eglGetError();
        for (const auto& v : values) {
            SCOPED_TRACE(v.depth);
            ran_jobs.Forget();
            // Red and blue equal, so the word is the same in either channel order.
            gl.ClearColor(0.0f, 1.0f, 0.0f, 1.0f);
            gl.ClearDepthf(v.depth);
            gl.ClearStencil(v.stencil);
            gl.Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
            gl.Finish();
            EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), gl.GetError());
            RanJob ran{};
            ASSERT_TRUE(ran_jobs.Last(&ran));
            ASSERT_EQ(5u, ran.type);
            ASSERT_EQ(2u, ran.followed);
            EXPECT_EQ(v.depth_bits, ran.depth_clear);
            EXPECT_EQ(static_cast<uint64_t>(v.stencil), ran.stencil_clear);
            EXPECT_EQ(1u, ran.colour_writeback);
            // What the device writes back it must find: the depth and
            // stencil of the config are named with their memory.
            const struct {
                uint64_t enable;
                uint64_t address;
            } stores[] = {{ran.depth_writeback, ran.depth_write_address},
                          {ran.stencil_writeback, ran.stencil_write_address}};
            for (const auto& store : stores) {
                if (store.enable != 0) {
                    EXPECT_NE(0u, store.address);
                }
            }
            EXPECT_EQ(0u, ran.no_depth) << "depth and stencil take part";
            for (const uint64_t word : ran.colour_clear) {
                EXPECT_EQ(0xFF00FF00u, word);
            }
        }
        SwapAndLockFront(k.surface);
        ASSERT_EQ(L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    }
}

// The depth/stencil buffer of a window or pbuffer has memory of its own:
// a cleared frame writes its depth and stencil back to an address inside
// one of the device's live allocations, and the buffer's memory goes with
// the surface (the fixture's tear-down counts GEM objects).
TEST_F(EglGlFrames, DepthAndStencilAreWrittenBackToMemoryOfTheirOwn)
{
    const std::vector<Target> cases = PbufferAndWindow();
    ASSERT_EQ(2u, cases.size());
    KmdJobRecorder<RanJob> ran_jobs(CopyRanJob);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_EQ(L.eglMakeCurrent(dpy, k.surface, k.surface, Context(k.config)), EGL_TRUE)
            << std::hex << L.eglGetError();
        ran_jobs.Forget();
        gl.ClearDepthf(0.5f);
        gl.ClearStencil(0x21);
        gl.Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        gl.Finish();
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), gl.GetError());
        RanJob ran{};
        ASSERT_TRUE(ran_jobs.Last(&ran));
        ASSERT_EQ(5u, ran.type);
        ASSERT_GE(ran.followed, 1u);
        EXPECT_EQ(0u, ran.no_depth);
        ASSERT_EQ(1u, ran.depth_writeback) << "the cleared depth is stored";
        const uint64_t address = ran.depth_write_address;
        ASSERT_NE(0u, address);
        std::vector<uint64_t> live(KmdModelAllocations(nullptr, 0) + 64);
        live.resize(std::min(live.size(), KmdModelAllocations(live.data(), live.size())));
        ASSERT_NE(live.begin(), std::upper_bound(live.begin(), live.end(), address))
            << "the depth address lies in no allocation";
        // Depth and stencil share one surface of format 129: one write-back
        // stores both.
        EXPECT_EQ(0u, ran.stencil_writeback);
        EXPECT_EQ(0x21u, ran.stencil_clear);
        SwapAndLockFront(k.surface);
        ASSERT_EQ(L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    }
}

// Many cleared and swapped frames of a GBM window: each runs on the
// device and its buffer locks, and together they leave no GEM object
// behind once the surface goes (the fixture's tear-down counts them).
TEST_F(EglGlFrames, FiveHundredSwappedFramesLeaveNoBuffersBehind)
{
    EGLConfig config = Config(EGL_WINDOW_BIT, static_cast<EGLint>(DRM_FORMAT_XRGB8888), 0);
    ASSERT_NE(nullptr, config);
    EGLSurface window = Window(config);
    ASSERT_EQ(L.eglMakeCurrent(dpy, window, window, Context(config)), EGL_TRUE) << std::hex << L.eglGetError();
    constexpr int kFrames = 500;
    const uint64_t before = JobsRun();
    for (int frame = 0; frame < kFrames; ++frame) {
        gl.ClearColor(frame % 2 == 0 ? 1.0f : 0.0f, 0.0f, 0.0f, 1.0f);
        gl.Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        ASSERT_EQ(L.eglSwapBuffers(dpy, window), EGL_TRUE) << "frame " << frame << std::hex << L.eglGetError();
        gbm_bo* front = L.gbm_surface_lock_front_buffer(native);
        ASSERT_NE(front, nullptr) << "frame " << frame;
        L.gbm_surface_release_buffer(native, front);
    }
    gl.Finish();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), gl.GetError());
    EXPECT_GE(JobsRun() - before, static_cast<uint64_t>(kFrames)) << "every frame ran its render job";
    ASSERT_EQ(L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
}

// A GPU fault of the queue that runs a frame: the next glFinish reports
// it once, as "execution failed" or, in a context that loses itself on a
// reset, as the lost context and a guilty reset status.  The plain
// context draws on after it, and the display made anew runs frames again.
TEST_F(EglGlFrames, InjectedGpuFaultIsReportedOnceAndLaterFramesWork)
{
    const struct {
        const char* what;
        bool robust;
        GLenum error;
        GLenum reset;
    } cases[] = {
        {"plain context", false, GL_OUT_OF_MEMORY, GL_NO_ERROR},
        {"robust context", true, GL_CONTEXT_LOST_KHR, GL_GUILTY_CONTEXT_RESET_EXT},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        EGLConfig config = Config(EGL_PBUFFER_BIT, static_cast<EGLint>(DRM_FORMAT_ARGB8888), 8);
        ASSERT_NE(nullptr, config);
        EGLSurface pbuffer = Pbuffer(config);
        EGLContext context = Context(config, k.robust);
        ASSERT_EQ(L.eglMakeCurrent(dpy, pbuffer, pbuffer, context), EGL_TRUE) << std::hex << L.eglGetError();

        // The queue the frames run on: the one the first frame dispatched.
        KmdCommandLog log;
        gl.Clear(GL_COLOR_BUFFER_BIT);
        gl.Finish();
        ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), gl.GetError());
        uint32_t queue = 0;
        ASSERT_TRUE(log.LastRecord(Kmd::CMD_QUEUE_DISPATCH, &queue, sizeof(queue)));

        // The next frame reaches the queue, which faults before it runs.
        ASSERT_TRUE(KmdModelPauseQueue(queue, 1));
        gl.Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        FlushOnto(queue);
        ASSERT_TRUE(KmdModelSetQueueFault(queue, 1));
        ASSERT_TRUE(KmdModelPauseQueue(queue, 0));
        gl.Finish();
        EXPECT_EQ(k.error, gl.GetError());
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), gl.GetError()) << "reported once";
        EXPECT_EQ(k.reset, gl.GetGraphicsResetStatus());
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), gl.GetGraphicsResetStatus());

        // The device takes work again: the plain context draws on, the
        // lost one stays lost.
        for (int frame = 0; frame < 2; ++frame) {
            gl.Clear(GL_COLOR_BUFFER_BIT);
            gl.Finish();
            EXPECT_EQ(k.robust ? static_cast<GLenum>(GL_CONTEXT_LOST_KHR) : static_cast<GLenum>(GL_NO_ERROR),
                      gl.GetError());
        }

        // A display initialised anew has a device of its own again.
        ASSERT_EQ(L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
        EXPECT_EQ(L.eglDestroySurface(dpy, pbuffer), EGL_TRUE);
        EXPECT_EQ(L.eglDestroyContext(dpy, context), EGL_TRUE);
        surfaces.clear();
        contexts.clear();
        ASSERT_EQ(L.eglTerminate(dpy), EGL_TRUE);
        ASSERT_EQ(L.eglInitialize(dpy, nullptr, nullptr), EGL_TRUE) << std::hex << L.eglGetError();
        config = Config(EGL_PBUFFER_BIT, static_cast<EGLint>(DRM_FORMAT_ARGB8888), 8);
        pbuffer = Pbuffer(config);
        ASSERT_EQ(L.eglMakeCurrent(dpy, pbuffer, pbuffer, Context(config, k.robust)), EGL_TRUE)
            << std::hex << L.eglGetError();
        for (int frame = 0; frame < 2; ++frame) {
            SCOPED_TRACE(frame);
            const uint64_t before = JobsRun();
            gl.Clear(GL_COLOR_BUFFER_BIT);
            gl.Finish();
            EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), gl.GetError());
            EXPECT_GT(JobsRun(), before) << "the frame ran";
        }
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), gl.GetGraphicsResetStatus());
        ASSERT_EQ(L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    }
}

// One GPU fault ends the work of the contexts that had frames on the
// device, and only theirs: the context whose frame was running when the
// queue faulted reports a guilty reset, the one whose frame was queued
// behind it an innocent reset (both lose themselves, as they asked),
// while a context with nothing in flight and every context made after
// the fault draw on the same display as before.
TEST_F(EglGlFrames, AfterAGpuFaultOnlyTheContextsWithWorkInFlightAreReset)
{
    EGLConfig config = Config(EGL_PBUFFER_BIT, static_cast<EGLint>(DRM_FORMAT_ARGB8888), 8);
    ASSERT_NE(nullptr, config);
    struct Party {
        const char* what;
        bool robust;
        EGLSurface surface;
        EGLContext context;
    };
    Party guilty = {"guilty", true, Pbuffer(config), Context(config, true)};
    Party innocent = {"innocent", true, Pbuffer(config), Context(config, true)};
    Party idle_robust = {"idle robust", true, Pbuffer(config), Context(config, true)};
    Party idle_plain = {"idle plain", false, Pbuffer(config), Context(config, false)};
    auto use = [&](const Party& party) {
        return L.eglMakeCurrent(dpy, party.surface, party.surface, party.context) == EGL_TRUE;
    };
    auto draws = [&](const Party& party) {
        SCOPED_TRACE(party.what);
        ASSERT_TRUE(use(party)) << std::hex << L.eglGetError();
        for (int frame = 0; frame < 2; ++frame) {
            const uint64_t before = JobsRun();
            gl.Clear(GL_COLOR_BUFFER_BIT);
            gl.Finish();
            EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), gl.GetError());
            EXPECT_GT(JobsRun(), before) << "the frame ran";
        }
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), gl.GetGraphicsResetStatus());
    };

    // The GL side of robust contexts is offered with the EGL side.
    ASSERT_TRUE(use(guilty)) << std::hex << L.eglGetError();
    const GLubyte* (*get_string)(GLenum) = nullptr;
    Resolve(get_string, "glGetString");
    const std::string extensions = reinterpret_cast<const char*>(get_string(GL_EXTENSIONS));
    for (const char* name : {"GL_EXT_robustness", "GL_KHR_robustness"}) {
        EXPECT_NE(std::string::npos, (" " + extensions).find(std::string(" ") + name + " ")) << name;
    }

    // Every party has drawn once; the frames all run on one queue.
    uint32_t queue = 0;
    for (const Party* party : {&guilty, &innocent, &idle_robust, &idle_plain}) {
        SCOPED_TRACE(party->what);
        ASSERT_TRUE(use(*party)) << std::hex << L.eglGetError();
        KmdCommandLog log;
        gl.Clear(GL_COLOR_BUFFER_BIT);
        gl.Finish();
        ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), gl.GetError());
        uint32_t used = 0;
        ASSERT_TRUE(log.LastRecord(Kmd::CMD_QUEUE_DISPATCH, &used, sizeof(used)));
        if (queue == 0) {
            queue = used;
        }
        ASSERT_EQ(queue, used);
    }

    // The guilty frame is first on the held queue, the innocent one behind
    // it; the queue faults on the first.
    ASSERT_TRUE(KmdModelPauseQueue(queue, 1));
    for (const Party* party : {&guilty, &innocent}) {
        ASSERT_TRUE(use(*party)) << std::hex << L.eglGetError();
        gl.Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        FlushOnto(queue);
    }
    ASSERT_TRUE(KmdModelSetQueueFault(queue, 1));
    ASSERT_TRUE(KmdModelPauseQueue(queue, 0));

    const struct {
        const Party* party;
        GLenum reset;
    } reset_parties[] = {{&guilty, GL_GUILTY_CONTEXT_RESET_EXT}, {&innocent, GL_INNOCENT_CONTEXT_RESET_EXT}};
    for (const auto& k : reset_parties) {
        SCOPED_TRACE(k.party->what);
        ASSERT_TRUE(use(*k.party)) << std::hex << L.eglGetError();
        gl.Finish();
        EXPECT_EQ(static_cast<GLenum>(GL_CONTEXT_LOST_KHR), gl.GetError());
        EXPECT_EQ(k.reset, gl.GetGraphicsResetStatus());
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), gl.GetGraphicsResetStatus()) << "reported once";
        // A lost context stays lost: its commands do nothing.
        const uint64_t before = JobsRun();
        gl.Clear(GL_COLOR_BUFFER_BIT);
        gl.Finish();
        EXPECT_EQ(static_cast<GLenum>(GL_CONTEXT_LOST_KHR), gl.GetError());
        EXPECT_EQ(before, JobsRun());
    }

    // The contexts without work in flight see no reset and draw on.
    draws(idle_robust);
    draws(idle_plain);
    // So do contexts made after the fault, robust or not.
    draws({"new robust", true, Pbuffer(config), Context(config, true)});
    draws({"new plain", false, Pbuffer(config), Context(config, false)});
    ASSERT_EQ(L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
}

// A four-sample window: its single-sample buffers take the resolved
// samples as the tiles are written back (an 8-bit unorm target needs no
// resolve draw), and every swapped frame runs on the device and presents.
TEST_F(EglGlFrames, AFourSampleWindowResolvesAsItsFramesAreSwapped)
{
    const EGLint want[] = {EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_NATIVE_VISUAL_ID,
                           static_cast<EGLint>(DRM_FORMAT_XRGB8888), EGL_SAMPLES, 4, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    ASSERT_EQ(L.eglChooseConfig(dpy, want, &config, 1, &count), EGL_TRUE);
    ASSERT_EQ(count, 1) << "a four-sample window config";
    EGLint samples = 0;
    ASSERT_EQ(L.eglGetConfigAttrib(dpy, config, EGL_SAMPLES, &samples), EGL_TRUE);
    ASSERT_EQ(samples, 4);
    EGLSurface window = Window(config);
    ASSERT_EQ(L.eglMakeCurrent(dpy, window, window, Context(config)), EGL_TRUE) << std::hex << L.eglGetError();
    KmdJobRecorder<RanJob> ran_jobs(CopyRanJob);
    for (int frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE(frame);
        const uint64_t before = JobsRun();
        ran_jobs.Forget();
        gl.ClearColor(0.0f, frame % 2 == 0 ? 1.0f : 0.0f, 0.0f, 1.0f);
        gl.Clear(GL_COLOR_BUFFER_BIT);
        ASSERT_EQ(L.eglSwapBuffers(dpy, window), EGL_TRUE) << std::hex << L.eglGetError();
        gbm_bo* front = L.gbm_surface_lock_front_buffer(native);
        ASSERT_NE(front, nullptr);
        L.gbm_surface_release_buffer(native, front);
        gl.Finish();
        ASSERT_GT(JobsRun(), before) << "the frame ran";
        RanJob ran{};
        ASSERT_TRUE(ran_jobs.Last(&ran));
        ASSERT_EQ(5u, ran.type);
        ASSERT_GE(ran.followed, 1u);
        // Four samples per pixel in the tiles, resolved as they are
        // written back: an 8-bit target needs no post-frame resolve draw.
        EXPECT_EQ(2u, ran.msaa_mode);
        EXPECT_EQ(0u, ran.post_frame);
        ASSERT_GE(ran.followed, 2u);
        EXPECT_EQ(1u, ran.colour_writeback);
        EXPECT_EQ(1u, ran.colour_averaging) << "the samples are averaged into the buffer they are written to";
    }
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), gl.GetError());
    ASSERT_EQ(L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
}

// A window that keeps its contents across swaps: the frame after each
// swap loads the presented buffer through the pre-frame shader, also when
// the application draws nothing, and a frame that clears its colour loads
// nothing (the load would paint over the clear).
TEST_F(EglGlFrames, APreservedWindowLoadsItsLastFrameThroughTheFrameShader)
{
    EGLConfig config =
        Config(EGL_WINDOW_BIT | EGL_SWAP_BEHAVIOR_PRESERVED_BIT, static_cast<EGLint>(DRM_FORMAT_XRGB8888), 0);
    ASSERT_NE(nullptr, config);
    EGLSurface window = Window(config);
    ASSERT_EQ(L.eglSurfaceAttrib(dpy, window, EGL_SWAP_BEHAVIOR, EGL_BUFFER_PRESERVED), EGL_TRUE)
        << std::hex << L.eglGetError();
    ASSERT_EQ(L.eglMakeCurrent(dpy, window, window, Context(config)), EGL_TRUE) << std::hex << L.eglGetError();
    const struct {
        const char* what;
        GLbitfield clear;
        uint64_t pre_frame;
    } frames[] = {
        {"first frame, nothing kept yet", GL_COLOR_BUFFER_BIT, 0},
        {"nothing drawn", 0, 1},
        {"nothing drawn again", 0, 1},
        {"colour cleared", GL_COLOR_BUFFER_BIT, 0},
    };
    KmdJobRecorder<RanJob> ran_jobs(CopyRanJob);
    for (const auto& f : frames) {
        SCOPED_TRACE(f.what);
        const uint64_t before = JobsRun();
        ran_jobs.Forget();
        if (f.clear != 0) {
            gl.ClearColor(0.0f, 1.0f, 0.0f, 1.0f);
            gl.Clear(f.clear);
        }
        ASSERT_EQ(L.eglSwapBuffers(dpy, window), EGL_TRUE) << std::hex << L.eglGetError();
        EGLint age = 0;
        ASSERT_EQ(L.eglQuerySurface(dpy, window, EGL_BUFFER_AGE_EXT, &age), EGL_TRUE);
        EXPECT_EQ(1, age) << "the next buffer starts as the last one ended";
        gbm_bo* front = L.gbm_surface_lock_front_buffer(native);
        ASSERT_NE(front, nullptr);
        L.gbm_surface_release_buffer(native, front);
        gl.Finish();
        ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), gl.GetError());
        ASSERT_GT(JobsRun(), before) << "the frame ran";
        RanJob ran{};
        ASSERT_TRUE(ran_jobs.Last(&ran));
        ASSERT_EQ(5u, ran.type);
        ASSERT_GE(ran.followed, 1u);
        EXPECT_EQ(f.pre_frame, ran.pre_frame);
        EXPECT_EQ(f.pre_frame != 0, ran.frame_shader_dcd != 0);
    }
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), gl.GetError());
    ASSERT_EQ(L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
}


// A frame flushed in the middle (glFlush, or glReadPixels) goes on from
// what its first part drew: the next part's render job loads the window's
// or pbuffer's own buffer through its pre-frame draw, reading the memory
// it writes back to, and its fence signals.  A part that clears the whole
// colour first, or that follows a part which only cleared it whole (the
// buffer holds the frame's clear colour), loads nothing.  A hundred such
// frames keep nothing behind (the fixture's tear-down counts GEM objects;
// the sanitizer counts the rest).
TEST_F(EglGlFrames, APartOfAFrameAfterAFlushLoadsTheSurfacesOwnBuffer)
{
    const std::vector<Target> targets = PbufferAndWindow();
    ASSERT_EQ(2u, targets.size());
    enum Part { kWholeClear, kDrawn, kScissored };
    const struct {
        const char* what;
        Part first;
        bool read_back;  // the first part ends in glReadPixels, not glFlush
        Part second;
        bool loads;
    } cases[] = {
        {"a scissored clear after a drawn part", kDrawn, false, kScissored, true},
        {"a scissored clear after a drawn part read back", kDrawn, true, kScissored, true},
        {"a whole clear after a drawn part", kDrawn, false, kWholeClear, false},
        {"a scissored clear after a whole clear", kWholeClear, false, kScissored, false},
    };
    auto draw = [&](Part part, bool read_back) {
        gl.Disable(GL_SCISSOR_TEST);
        gl.ClearColor(1.0f, 0.0f, 0.0f, 1.0f);
        if (part != kScissored) {
            gl.Clear(GL_COLOR_BUFFER_BIT);
        }
        if (part != kWholeClear) {
            // Drawn by the built-in clear program over part of the area.
            gl.Enable(GL_SCISSOR_TEST);
            gl.Scissor(part == kDrawn ? 0 : 4, part == kDrawn ? 0 : 2, 8, 6);
            gl.ClearColor(0.0f, 0.0f, 1.0f, 1.0f);
            gl.Clear(GL_COLOR_BUFFER_BIT);
        }
        if (read_back) {
            uint8_t pixel[4] = {};
            gl.ReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
        } else {
            gl.Flush();
        }
    };
    // The second part's render job, once its fence signalled.
    KmdJobRecorder<RanJob> ran_jobs(CopyRanJob);
    auto second_part = [&](const auto& c, RanJob* ran) {
        draw(c.first, c.read_back);
        ran_jobs.Forget();
        draw(c.second, false);
        EGLSyncKHR fence = L.eglCreateSyncKHR(dpy, EGL_SYNC_FENCE_KHR, nullptr);
        ASSERT_NE(EGL_NO_SYNC_KHR, fence);
        EXPECT_EQ(EGL_CONDITION_SATISFIED_KHR,
                  L.eglClientWaitSyncKHR(dpy, fence, EGL_SYNC_FLUSH_COMMANDS_BIT_KHR, EGL_FOREVER_KHR));
        EXPECT_EQ(L.eglDestroySyncKHR(dpy, fence), EGL_TRUE);
        ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), gl.GetError());
        ASSERT_TRUE(ran_jobs.Last(ran));
        ASSERT_EQ(5u, ran->type);
        ASSERT_GE(ran->followed, 2u);
    };
    for (const auto& k : targets) {
        SCOPED_TRACE(k.what);
        ASSERT_EQ(L.eglMakeCurrent(dpy, k.surface, k.surface, Context(k.config)), EGL_TRUE)
            << std::hex << L.eglGetError();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            RanJob ran{};
            ASSERT_NO_FATAL_FAILURE(second_part(c, &ran));
            const uint64_t written = ran.colour_write_address;
            ASSERT_NE(0u, written);
            if (c.loads) {
                EXPECT_EQ(1u, ran.colour_writeback);
                EXPECT_EQ(written, ran.preloaded) << "the part loads the buffer it writes back to";
            } else {
                EXPECT_EQ(0u, ran.pre_frame);
                EXPECT_EQ(0u, ran.frame_shader_dcd);
            }
            SwapAndLockFront(k.surface);
        }
        for (int frame = 0; frame < 100; ++frame) {
            SCOPED_TRACE(frame);
            RanJob ran{};
            ASSERT_NO_FATAL_FAILURE(second_part(cases[0], &ran));
            SwapAndLockFront(k.surface);
        }
        ASSERT_EQ(L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    }
}


// A frame that clears colour and depth but never stencil, on a pbuffer or
// window with depth and stencil in one buffer, and draws: writing the
// depth back writes the whole buffer, so every frame loads the stencil
// half from that buffer's own memory (undefined contents in the first
// frame, what the frame before left after it) and runs to the end with no
// error, whether the frame before ended in a swap or a flush.
TEST_F(EglGlFrames, AFrameThatNeverClearsStencilLoadsItFromTheDepthStencilBuffer)
{
    const std::vector<Target> targets = PbufferAndWindow();
    ASSERT_EQ(2u, targets.size());
    KmdJobRecorder<RanJob> ran_jobs(CopyRanJob);
    for (const auto& k : targets) {
        SCOPED_TRACE(k.what);
        ASSERT_EQ(L.eglMakeCurrent(dpy, k.surface, k.surface, Context(k.config)), EGL_TRUE)
            << std::hex << L.eglGetError();
        for (const bool swap : {true, false}) {
            SCOPED_TRACE(swap ? "frames ended by eglSwapBuffers" : "frames ended by glFlush");
            for (int frame = 0; frame < 3; ++frame) {
                SCOPED_TRACE(frame);
                ran_jobs.Forget();
                gl.Disable(GL_SCISSOR_TEST);
                gl.ClearColor(0.0f, 1.0f, 0.0f, 1.0f);
                gl.ClearDepthf(0.25f);
                gl.Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
                // Drawn by the built-in clear program.
                gl.Enable(GL_SCISSOR_TEST);
                gl.Scissor(2, 2, 8, 6);
                gl.ClearColor(0.0f, 0.0f, 1.0f, 1.0f);
                gl.Clear(GL_COLOR_BUFFER_BIT);
                gl.Disable(GL_SCISSOR_TEST);
                if (swap && k.surface != surfaces.back()) {
                    ASSERT_EQ(L.eglSwapBuffers(dpy, k.surface), EGL_TRUE) << std::hex << L.eglGetError();
                } else if (swap) {
                    ASSERT_NO_FATAL_FAILURE(SwapAndLockFront(k.surface));
                } else {
                    gl.Flush();
                }
                gl.Finish();
                ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), gl.GetError());
                RanJob ran{};
                ASSERT_TRUE(ran_jobs.Last(&ran));
                ASSERT_EQ(5u, ran.type);
                ASSERT_EQ(1u, ran.depth_writeback);
                ASSERT_NE(0u, ran.depth_write_address);
                EXPECT_EQ(ran.depth_write_address, ran.preloaded)
                    << "the stencil is loaded from the buffer written back";
            }
        }
        ASSERT_EQ(L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    }
}

// What a loading four-sample render job's pre-frame draw holds, copied
// while the job runs: the frame's memory goes back once it completes.
struct LoadedPart {
    uint64_t colour_write_address;
    uint64_t preloaded;
    uint32_t normal_attributes;
    uint32_t prefetch_attributes;
    uint32_t sample_shading;
    uint64_t texcoord_mode;
};
bool CopyLoadedPart(const KmdModelJob* job, LoadedPart* part)
{
    if (job->type != 5 || job->followedCount < 2) {
        return false;
    }
    const auto* fbd = reinterpret_cast<const uint8_t*>(job->followed[0].address);
    if (Kmd::GlesCmdGet(fbd, Kmd::FBD_MSAA_MODE) != 2 || Kmd::GlesCmdGet(fbd, Kmd::FBD_PRE_FRAME) == 0) {
        return false;
    }
    namespace DL = DescLayout;
    const auto* rtd = reinterpret_cast<const uint8_t*>(job->followed[1].address);
    const uint8_t* dcd = Named(fbd, Kmd::GlesCmdGet(fbd, Kmd::FBD_FRAME_SHADER_DCD_PTR));
    const uint8_t* pso = Named(fbd, DL::Load<DL::Dcd::PsoPtr>(dcd));
    const uint8_t* isd = pso + DL::Pso::Isd::offset / 8;
    *part = LoadedPart{Kmd::GlesCmdGet(rtd, Kmd::RTD_COLOR_WRITE_ADDRESS),
                       PreloadedAddress(fbd),
                       static_cast<uint32_t>(DL::Load<DL::Isd::NumNormalAttr>(isd)),
                       static_cast<uint32_t>(DL::Load<DL::Isd::NumPrefetchAttr>(isd)),
                       static_cast<uint32_t>(DL::Load<DL::Isd::SampleShading>(isd)),
                       Kmd::GlesCmdGet(fbd, Kmd::FBD_PRE_FRAME_TEXCOORD_MODE)};
    return true;
}

// A resolve blit from a four-sample renderbuffer whose frame was flushed in
// the middle: the part after the flush keeps every sample, so it loads the
// renderbuffer sample by sample through the built-in copy program (the
// pixel fetch cannot), and the blit then reads the whole frame.  Every
// round's fence signals with no GL error, and a hundred rounds keep nothing
// behind (the fixture counts GEM objects, the sanitizer the rest).
TEST_F(EglGlFrames, AResolveBlitAfterAFlushLoadsTheMultisampledRenderbufferThroughTheCopyProgram)
{
    KmdJobRecorder<LoadedPart> loaded_parts(CopyLoadedPart);
    FramebufferCalls fb;
    ASSERT_NO_FATAL_FAILURE(ResolveFramebufferCalls(&fb));
    const std::vector<Target> targets = PbufferAndWindow();
    ASSERT_EQ(2u, targets.size());
    ASSERT_EQ(L.eglMakeCurrent(dpy, targets[0].surface, targets[0].surface, Context(targets[0].config)), EGL_TRUE)
        << std::hex << L.eglGetError();
    constexpr GLsizei kWidth = 32;
    constexpr GLsizei kHeight = 16;
    constexpr GLenum kRgba8 = 0x8058;
    constexpr GLenum kDrawFramebuffer = 0x8CA9;
    GLuint renderbuffers[2] = {};
    GLuint framebuffers[2] = {};
    fb.GenRenderbuffers(2, renderbuffers);
    fb.GenFramebuffers(2, framebuffers);
    fb.BindRenderbuffer(GL_RENDERBUFFER, renderbuffers[0]);
    fb.RenderbufferStorageMultisample(GL_RENDERBUFFER, 4, kRgba8, kWidth, kHeight);
    fb.BindRenderbuffer(GL_RENDERBUFFER, renderbuffers[1]);
    fb.RenderbufferStorage(GL_RENDERBUFFER, kRgba8, kWidth, kHeight);
    for (GLuint i = 0; i < 2; ++i) {
        fb.BindFramebuffer(GL_FRAMEBUFFER, framebuffers[i]);
        fb.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffers[i]);
        ASSERT_EQ(static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE), fb.CheckFramebufferStatus(GL_FRAMEBUFFER));
    }
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), gl.GetError());
    auto scissored_clear = [&](GLint x, GLint y) {
        gl.Enable(GL_SCISSOR_TEST);
        gl.Scissor(x, y, 8, 6);
        gl.ClearColor(0.0f, 0.0f, 1.0f, 1.0f);
        gl.Clear(GL_COLOR_BUFFER_BIT);
        gl.Disable(GL_SCISSOR_TEST);
    };
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        fb.BindFramebuffer(GL_FRAMEBUFFER, framebuffers[0]);
        gl.ClearColor(1.0f, 0.0f, 0.0f, 1.0f);
        gl.Clear(GL_COLOR_BUFFER_BIT);
        scissored_clear(0, 0);
        gl.Flush();
        loaded_parts.Forget();
        scissored_clear(4, 2);
        fb.BindFramebuffer(kDrawFramebuffer, framebuffers[1]);
        fb.BlitFramebuffer(0, 0, kWidth, kHeight, 0, 0, kWidth, kHeight, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), gl.GetError());
        EGLSyncKHR fence = L.eglCreateSyncKHR(dpy, EGL_SYNC_FENCE_KHR, nullptr);
        ASSERT_NE(EGL_NO_SYNC_KHR, fence);
        EXPECT_EQ(EGL_CONDITION_SATISFIED_KHR,
                  L.eglClientWaitSyncKHR(dpy, fence, EGL_SYNC_FLUSH_COMMANDS_BIT_KHR, EGL_FOREVER_KHR));
        EXPECT_EQ(L.eglDestroySyncKHR(dpy, fence), EGL_TRUE);
        ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), gl.GetError());
        // The last four-sample part that loads is the one after the flush
        // (the first part may still be counted here): its pre-frame draw
        // runs a program over the renderbuffer's earlier contents.
        LoadedPart loaded{};
        ASSERT_TRUE(loaded_parts.Last(&loaded)) << "the part after the flush loads the renderbuffer";
        EXPECT_NE(0u, loaded.colour_write_address);
        EXPECT_NE(0u, loaded.preloaded) << "the part reads the renderbuffer's earlier contents";
        EXPECT_EQ(2u, loaded.normal_attributes) << "the copy program's coordinate, not a pixel fetch";
        EXPECT_EQ(0u, loaded.prefetch_attributes);
        EXPECT_EQ(1u, loaded.sample_shading);
        EXPECT_EQ(0u, loaded.texcoord_mode);
    }
    fb.BindFramebuffer(GL_FRAMEBUFFER, 0);
    fb.DeleteFramebuffers(2, framebuffers);
    fb.DeleteRenderbuffers(2, renderbuffers);
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), gl.GetError());
    ASSERT_EQ(L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
}

// A blit of a depth-stencil renderbuffer bound at both points, after its
// frame has taken the image up: the stencil is copied from the image the
// depth point carries, with no error, whether depth goes along or not, and
// the destination's frame writes its own depth-stencil buffer back.  The
// pixel read that follows raises no error either.
TEST_F(EglGlFrames, ABlitOfAPackedDepthStencilRenderbufferCopiesItsStencilWithoutAnError)
{
    KmdJobRecorder<RanJob> ran_jobs(CopyRanJob);
    FramebufferCalls fb;
    ASSERT_NO_FATAL_FAILURE(ResolveFramebufferCalls(&fb));
    const std::vector<Target> targets = PbufferAndWindow();
    ASSERT_EQ(2u, targets.size());
    ASSERT_EQ(L.eglMakeCurrent(dpy, targets[0].surface, targets[0].surface, Context(targets[0].config)), EGL_TRUE)
        << std::hex << L.eglGetError();
    constexpr GLsizei kSize = 32;
    constexpr GLenum kRgba8 = 0x8058;
    constexpr GLenum kDepth24Stencil8 = 0x88F0;
    constexpr GLenum kReadFramebuffer = 0x8CA8;
    constexpr GLenum kDrawFramebuffer = 0x8CA9;
    GLuint renderbuffers[4] = {};
    GLuint framebuffers[2] = {};
    fb.GenRenderbuffers(4, renderbuffers);
    fb.GenFramebuffers(2, framebuffers);
    for (GLuint i = 0; i < 2; ++i) {
        fb.BindRenderbuffer(GL_RENDERBUFFER, renderbuffers[2 * i]);
        fb.RenderbufferStorage(GL_RENDERBUFFER, kRgba8, kSize, kSize);
        fb.BindRenderbuffer(GL_RENDERBUFFER, renderbuffers[2 * i + 1]);
        fb.RenderbufferStorage(GL_RENDERBUFFER, kDepth24Stencil8, kSize, kSize);
        fb.BindFramebuffer(GL_FRAMEBUFFER, framebuffers[i]);
        fb.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffers[2 * i]);
        fb.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, renderbuffers[2 * i + 1]);
        fb.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_STENCIL_ATTACHMENT, GL_RENDERBUFFER, renderbuffers[2 * i + 1]);
        ASSERT_EQ(static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE), fb.CheckFramebufferStatus(GL_FRAMEBUFFER));
        gl.ClearDepthf(i == 0 ? 0.25f : 1.0f);
        gl.ClearStencil(i == 0 ? 7 : 0);
        gl.Clear(GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    }
    gl.Finish();
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), gl.GetError());
    const GLbitfield masks[] = {GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT, GL_STENCIL_BUFFER_BIT};
    uint64_t source_address = 0;
    for (const GLbitfield mask : masks) {
        SCOPED_TRACE(mask);
        // The source's frame takes the image up once more before the blit.
        fb.BindFramebuffer(GL_FRAMEBUFFER, framebuffers[0]);
        gl.Clear(GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        gl.Finish();
        RanJob source{};
        ASSERT_TRUE(ran_jobs.Last(&source));
        ASSERT_EQ(5u, source.type);
        ASSERT_NE(0u, source.depth_write_address);
        source_address = source.depth_write_address;
        ran_jobs.Forget();
        fb.BindFramebuffer(kReadFramebuffer, framebuffers[0]);
        fb.BindFramebuffer(kDrawFramebuffer, framebuffers[1]);
        fb.BlitFramebuffer(0, 0, kSize, kSize, 0, 0, kSize, kSize, mask, GL_NEAREST);
        ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), gl.GetError());
        fb.BindFramebuffer(GL_FRAMEBUFFER, framebuffers[1]);
        std::vector<uint8_t> pixels(static_cast<size_t>(kSize) * kSize * 4);
        gl.ReadPixels(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), gl.GetError());
        gl.Finish();
        // One buffer holds both planes: the depth write-back carries the
        // stencil too.
        const std::vector<RanJob> ran = ran_jobs.All();
        EXPECT_TRUE(std::any_of(ran.begin(), ran.end(), [&](const RanJob& job) {
            return job.type == 5 && job.depth_writeback == 1 && job.depth_write_address != 0 &&
                   job.depth_write_address != source_address;
        })) << "a frame of the destination writes its own depth-stencil buffer back";
    }
    fb.BindFramebuffer(GL_FRAMEBUFFER, 0);
    fb.DeleteFramebuffers(2, framebuffers);
    fb.DeleteRenderbuffers(4, renderbuffers);
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), gl.GetError());
    ASSERT_EQ(L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
}

}  // namespace gl_frames_test
