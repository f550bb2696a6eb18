// A context of the built libzentgl.so made current as an EGL application
// makes one (a pbuffer of the default display, or a window of a GBM
// display on the emulated render node), the program, target and draw the
// tests build on it, and the jobs the device ran for the test read back
// from the device model, for the tests that drive the library through its
// exports.
#ifndef GLES_CSTATE_TESTS_GLES_EGL_FIXTURE_H
#define GLES_CSTATE_TESTS_GLES_EGL_FIXTURE_H

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "gles/base/cctx_context.h"
#include "gles/base/cq.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/egl/egl_context.h"
#include "gles/egl/winsys/gbm_api.h"
#include "platform/kmd/kmd_cp.h"
#include "platform/kmd/kmd_drm.h"
#include "platform/kmd/kmd_model.h"
#include "umd/utils/testsupport/loaded_drivers.h"

namespace cstate_test {

#define GLES_EGL_FIXTURE_FUNCTIONS(X)                                                         \
    X(eglGetError) X(eglGetDisplay) X(eglInitialize) X(eglTerminate) X(eglChooseConfig)      \
    X(eglCreateContext) X(eglDestroyContext) X(eglCreatePbufferSurface) X(eglDestroySurface) \
    X(eglMakeCurrent) X(eglCreateWindowSurface) X(eglSwapBuffers) X(eglGetProcAddress)       \
    X(eglQueryString) X(eglWaitClient) X(eglReleaseThread)                                   \
    X(gbm_create_device) X(gbm_device_destroy) X(gbm_surface_create) X(gbm_surface_destroy)  \
    X(gbm_surface_lock_front_buffer) X(gbm_surface_release_buffer) X(gbm_bo_create) X(gbm_bo_get_fd)     \
    X(gbm_bo_destroy)

// The GL commands the fixture's program, target and draw are made of.
#define GLES_EGL_FIXTURE_GL_FUNCTIONS(X)                                                                    \
    X(glGetError) X(glCreateShader) X(glShaderSource) X(glCompileShader) X(glGetShaderiv)                   \
    X(glGetShaderInfoLog) X(glDeleteShader) X(glCreateProgram) X(glAttachShader) X(glBindAttribLocation)    \
    X(glLinkProgram) X(glGetProgramiv) X(glGetProgramInfoLog) X(glDeleteProgram) X(glGenFramebuffers)       \
    X(glBindFramebuffer) X(glDeleteFramebuffers) X(glGenRenderbuffers) X(glBindRenderbuffer)                \
    X(glRenderbufferStorageMultisample) X(glFramebufferRenderbuffer) X(glDeleteRenderbuffers)               \
    X(glGenTextures) X(glBindTexture) X(glTexStorage2D) X(glFramebufferTexture2D) X(glDeleteTextures)       \
    X(glCheckFramebufferStatus) X(glViewport) X(glVertexAttribPointer) X(glEnableVertexAttribArray)         \
    X(glDrawArrays) X(glFinish) X(glFenceSync) X(glClientWaitSync) X(glDeleteSync)

struct EglFunctions {
#define SLOT(name) decltype(&::name) name;
    GLES_EGL_FIXTURE_FUNCTIONS(SLOT)
    GLES_EGL_FIXTURE_GL_FUNCTIONS(SLOT)
#undef SLOT
    PFNEGLGETPLATFORMDISPLAYEXTPROC eglGetPlatformDisplayEXT;
    // The image commands, reached through eglGetProcAddress as an
    // application reaches them.
    PFNEGLCREATEIMAGEKHRPROC eglCreateImageKHR;
    PFNEGLDESTROYIMAGEKHRPROC eglDestroyImageKHR;
    PFNGLEGLIMAGETARGETTEXTURE2DOESPROC glEGLImageTargetTexture2DOES;
    int (*KmdOpen)(const char*, int);
    int (*KmdClose)(int);
};

// The context a suite draws with: `renderable` is the config's
// EGL_RENDERABLE_TYPE bit, `major` and `minor` the context's version
// (`minor` 0 asks EGL_CONTEXT_CLIENT_VERSION alone), `depth_size`,
// `stencil_size` and `alpha_size` the least bits the surface has (0 asks
// for none).  A window is an XRGB8888 GBM surface of the emulated render
// node, presented with eglSwapBuffers as a KMS application presents it;
// with no surface the display is initialised and the config chosen, and
// the suite makes its own contexts and surfaces.  The display is the
// default one, or a GBM display of the render node (always for a window);
// a suite that initialises it itself (and then calls MakeCurrent) leaves
// `initialise` false.
struct EglContextSetup {
    enum class Surface { kPbuffer, kGbmWindow, kNone };
    enum class Display { kDefault, kGbm };
    EGLint renderable = EGL_OPENGL_ES3_BIT_KHR;
    EGLint major = 3;
    EGLint minor = 0;
    EGLint depth_size = 0;
    EGLint stencil_size = 0;
    Surface surface = Surface::kPbuffer;
    EGLint width = 16;
    EGLint height = 16;
    EGLint alpha_size = 0;
    Display display = Display::kDefault;
    bool initialise = true;
};

// The most jobs the device model's log keeps.
inline constexpr size_t kGlesJobsKept = 1024;

// The names of a framebuffer whose colour point 0 holds one image: a
// texture or a renderbuffer.
struct RenderTarget {
    GLuint framebuffer = 0;
    GLuint texture = 0;
    GLuint renderbuffer = 0;
    GLsizei width = 0;
    GLsizei height = 0;
};

class GlesEglTest : public TestSupport::ZentglLibraryTest {
protected:
    explicit GlesEglTest(const EglContextSetup& setup) : setup_(setup) {}
    GlesEglTest(EGLint renderable, EGLint client_version, EGLint depth_size = 0)
        : setup_{renderable, client_version, 0, depth_size}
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
        GLES_EGL_FIXTURE_GL_FUNCTIONS(RESOLVE)
#undef RESOLVE
        Resolve(s_egl.KmdOpen, "KmdOpen");
        Resolve(s_egl.KmdClose, "KmdClose");
        s_egl.eglGetPlatformDisplayEXT =
            reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(s_egl.eglGetProcAddress("eglGetPlatformDisplayEXT"));
        ASSERT_NE(nullptr, s_egl.eglGetPlatformDisplayEXT);
        ResolveProc(s_egl.eglCreateImageKHR, "eglCreateImageKHR");
        ResolveProc(s_egl.eglDestroyImageKHR, "eglDestroyImageKHR");
        ResolveProc(s_egl.glEGLImageTargetTexture2DOES, "glEGLImageTargetTexture2DOES");
    }
    // Resolves a command through eglGetProcAddress, as an application
    // reaches extension commands; the test fails when it is missing.
    template <typename T>
    static void ResolveProc(T& slot, const char* name)
    {
        slot = reinterpret_cast<T>(s_egl.eglGetProcAddress(name));
        ASSERT_NE(nullptr, slot) << name;
    }
    void SetUp() override
    {
        ZentglLibraryTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        gems_ = KmdDrmLiveGemCount();
        if (setup_.surface == EglContextSetup::Surface::kGbmWindow ||
            setup_.display == EglContextSetup::Display::kGbm) {
            ASSERT_NO_FATAL_FAILURE(OpenGbmDisplay());
        } else {
            dpy = s_egl.eglGetDisplay(EGL_DEFAULT_DISPLAY);
            ASSERT_NE(EGL_NO_DISPLAY, dpy);
        }
        if (setup_.initialise) {
            ASSERT_EQ(EGL_TRUE, s_egl.eglInitialize(dpy, nullptr, nullptr)) << std::hex << s_egl.eglGetError();
            ASSERT_NO_FATAL_FAILURE(DisplayInitialised());
            ASSERT_NO_FATAL_FAILURE(MakeCurrent(setup_));
        }
        jobs_read_ = JobsRun();
    }
    // A test may end the context or surface itself and leave the handle
    // at its EGL_NO_ value.  Every GEM object the test's display made is
    // closed again once it is terminated.
    void TearDown() override
    {
        if (dpy != EGL_NO_DISPLAY) {
            DropCurrent();
            for (EGLContext made : made_contexts_) {
                EXPECT_EQ(EGL_TRUE, s_egl.eglDestroyContext(dpy, made));
            }
            for (EGLSurface made : made_surfaces_) {
                EXPECT_EQ(EGL_TRUE, s_egl.eglDestroySurface(dpy, made));
            }
            EXPECT_EQ(EGL_TRUE, s_egl.eglTerminate(dpy));
        }
        for (const DmaBuffer& made : made_buffers_) {
            if (made.fd >= 0) {
                close(made.fd);
            }
            s_egl.gbm_bo_destroy(made.bo);
        }
        if (device != nullptr) {
            s_egl.gbm_device_destroy(device);
        }
        // Before the render node closes, which would close what is left.
        EXPECT_EQ(gems_, KmdDrmLiveGemCount()) << "every GEM object is closed again";
        if (node_ >= 0) {
            s_egl.KmdClose(node_);
        }
    }
    // What a suite gives the display between its initialisation and the
    // first context (the application's blob-cache functions, say).
    virtual void DisplayInitialised() {}

    // Chooses the config of `setup` and, unless it asks for no surface,
    // makes a surface and a context of it current; DropCurrent ends them,
    // so that a test can go on with a context of another API.
    void MakeCurrent(const EglContextSetup& setup)
    {
        const EglFunctions& g = s_egl;
        const bool window = setup.surface == EglContextSetup::Surface::kGbmWindow;
        std::vector<EGLint> want = {EGL_SURFACE_TYPE, window ? EGL_WINDOW_BIT : EGL_PBUFFER_BIT,
                                    EGL_RENDERABLE_TYPE, setup.renderable};
        if (window) {
            want.insert(want.end(), {EGL_NATIVE_VISUAL_ID, static_cast<EGLint>(GBM_FORMAT_XRGB8888)});
        }
        want.insert(want.end(), {EGL_RED_SIZE, 8, EGL_DEPTH_SIZE, setup.depth_size});
        if (setup.stencil_size != 0) {
            want.insert(want.end(), {EGL_STENCIL_SIZE, setup.stencil_size});
        }
        if (setup.alpha_size != 0) {
            want.insert(want.end(), {EGL_ALPHA_SIZE, setup.alpha_size});
        }
        want.push_back(EGL_NONE);
        EGLint count = 0;
        ASSERT_EQ(EGL_TRUE, g.eglChooseConfig(dpy, want.data(), &config, 1, &count));
        ASSERT_EQ(1, count);
        if (setup.surface == EglContextSetup::Surface::kNone) {
            return;
        }
        if (window) {
            native = g.gbm_surface_create(device, static_cast<uint32_t>(setup.width),
                                          static_cast<uint32_t>(setup.height), GBM_FORMAT_XRGB8888,
                                          GBM_BO_USE_SCANOUT | GBM_BO_USE_RENDERING);
            ASSERT_NE(nullptr, native);
            surface = g.eglCreateWindowSurface(dpy, config, reinterpret_cast<EGLNativeWindowType>(native), nullptr);
        } else {
            const EGLint size[] = {EGL_WIDTH, setup.width, EGL_HEIGHT, setup.height, EGL_NONE};
            surface = g.eglCreatePbufferSurface(dpy, config, size);
        }
        ASSERT_NE(EGL_NO_SURFACE, surface) << std::hex << g.eglGetError();
        context = g.eglCreateContext(dpy, config, EGL_NO_CONTEXT, ContextAttributes(setup).data());
        ASSERT_NE(EGL_NO_CONTEXT, context) << std::hex << g.eglGetError();
        ASSERT_EQ(EGL_TRUE, g.eglMakeCurrent(dpy, surface, surface, context));
        gl = static_cast<egl_context*>(context)->gles_context;
        ASSERT_NE(nullptr, gl);
    }
    void DropCurrent()
    {
        const EglFunctions& g = s_egl;
        g.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (context != EGL_NO_CONTEXT) {
            EXPECT_EQ(EGL_TRUE, g.eglDestroyContext(dpy, context));
            context = EGL_NO_CONTEXT;
        }
        if (surface != EGL_NO_SURFACE) {
            EXPECT_EQ(EGL_TRUE, g.eglDestroySurface(dpy, surface));
            surface = EGL_NO_SURFACE;
        }
        if (native != nullptr) {
            g.gbm_surface_destroy(native);
            native = nullptr;
        }
        gl = nullptr;
    }
    // A context of the suite's version on `config`, sharing with `share`,
    // and a pbuffer of it, each destroyed with the display: for suites
    // that draw with several.  A test that destroys one itself makes its
    // own.
    EGLContext NewContext(EGLContext share = EGL_NO_CONTEXT)
    {
        const EGLContext made = s_egl.eglCreateContext(dpy, config, share, ContextAttributes(setup_).data());
        EXPECT_NE(EGL_NO_CONTEXT, made) << std::hex << s_egl.eglGetError();
        if (made != EGL_NO_CONTEXT) {
            made_contexts_.push_back(made);
        }
        return made;
    }
    EGLSurface NewPbuffer(EGLint width, EGLint height)
    {
        const EGLint size[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
        const EGLSurface made = s_egl.eglCreatePbufferSurface(dpy, config, size);
        EXPECT_NE(EGL_NO_SURFACE, made) << std::hex << s_egl.eglGetError();
        if (made != EGL_NO_SURFACE) {
            made_surfaces_.push_back(made);
        }
        return made;
    }
    // A buffer of the GBM display's device and a dma-buf descriptor of
    // it, both given back once the display is terminated, as an
    // application that imports the buffer gives them back.
    struct DmaBuffer {
        gbm_bo* bo = nullptr;
        int fd = -1;
    };
    DmaBuffer NewDmaBuffer(uint32_t width, uint32_t height, uint32_t format, uint32_t flags)
    {
        DmaBuffer made;
        EXPECT_NE(nullptr, device) << "a buffer of a GBM display";
        if (device != nullptr) {
            made.bo = s_egl.gbm_bo_create(device, width, height, format, flags);
        }
        EXPECT_NE(nullptr, made.bo);
        if (made.bo != nullptr) {
            made.fd = s_egl.gbm_bo_get_fd(made.bo);
            EXPECT_GE(made.fd, 0);
            made_buffers_.push_back(made);
        }
        return made;
    }
    static const EglFunctions& Egl() { return s_egl; }

    // Compiles and links the stages, binding each named attribute to its
    // location first; 0, with the failing stage's or the link's info log
    // in the failure, when either fails.
    static GLuint Program(std::initializer_list<std::pair<GLenum, const char*>> stages,
                          std::initializer_list<std::pair<GLuint, const char*>> attributes = {})
    {
        const EglFunctions& g = s_egl;
        const GLuint program = g.glCreateProgram();
        bool compiled = true;
        for (const auto& [type, source] : stages) {
            const GLuint shader = g.glCreateShader(type);
            g.glShaderSource(shader, 1, &source, nullptr);
            g.glCompileShader(shader);
            GLint status = GL_FALSE;
            g.glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
            if (status != GL_TRUE) {
                ADD_FAILURE() << "stage 0x" << std::hex << type << " does not compile: " << ShaderLog(shader);
                compiled = false;
            }
            g.glAttachShader(program, shader);
            g.glDeleteShader(shader);
        }
        for (const auto& [location, name] : attributes) {
            g.glBindAttribLocation(program, location, name);
        }
        GLint linked = GL_FALSE;
        if (compiled) {
            g.glLinkProgram(program);
            g.glGetProgramiv(program, GL_LINK_STATUS, &linked);
            if (linked != GL_TRUE) {
                ADD_FAILURE() << "the program does not link: " << ProgramLog(program);
            }
        }
        if (linked != GL_TRUE) {
            g.glDeleteProgram(program);
            return 0;
        }
        return program;
    }
    static GLuint Program(const char* vertex, const char* fragment)
    {
        return Program({{GL_VERTEX_SHADER, vertex}, {GL_FRAGMENT_SHADER, fragment}});
    }

    // A framebuffer of one colour image of `format`, `width` x `height`,
    // left bound with the viewport on it: a renderbuffer of `samples`, or
    // with `texture` a single-level texture.  Whether it is complete is
    // the caller's check.
    static RenderTarget Target(GLsizei width, GLsizei height, GLenum format, GLsizei samples = 0,
                               bool texture = false)
    {
        const EglFunctions& g = s_egl;
        RenderTarget target;
        target.width = width;
        target.height = height;
        g.glGenFramebuffers(1, &target.framebuffer);
        g.glBindFramebuffer(GL_FRAMEBUFFER, target.framebuffer);
        if (texture) {
            g.glGenTextures(1, &target.texture);
            g.glBindTexture(GL_TEXTURE_2D, target.texture);
            g.glTexStorage2D(GL_TEXTURE_2D, 1, format, width, height);
            g.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target.texture, 0);
        } else {
            g.glGenRenderbuffers(1, &target.renderbuffer);
            g.glBindRenderbuffer(GL_RENDERBUFFER, target.renderbuffer);
            g.glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, format, width, height);
            g.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, target.renderbuffer);
        }
        g.glViewport(0, 0, width, height);
        return target;
    }
    // Gives the target's names back and binds the default framebuffer.
    static void Delete(RenderTarget* target)
    {
        const EglFunctions& g = s_egl;
        g.glBindFramebuffer(GL_FRAMEBUFFER, 0);
        g.glDeleteFramebuffers(1, &target->framebuffer);
        g.glDeleteTextures(1, &target->texture);
        g.glDeleteRenderbuffers(1, &target->renderbuffer);
        *target = RenderTarget{};
    }

    // Draws `count` vertices of `mode` with the current program; with
    // `positions`, attribute 0 reads a vec4 of floats a vertex from them.
    static void Draw(GLenum mode, GLsizei count, const float* positions = nullptr)
    {
        const EglFunctions& g = s_egl;
        if (positions != nullptr) {
            g.glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, positions);
            g.glEnableVertexAttribArray(0);
        }
        g.glDrawArrays(mode, 0, count);
    }

    // Ends a window's frame as an application does: a fence waited on
    // with a bound, then the swap, and the front buffer locked and given
    // back.
    void EndFrame()
    {
        const EglFunctions& g = s_egl;
        WaitForFence();
        ASSERT_EQ(EGL_TRUE, g.eglSwapBuffers(dpy, surface)) << std::hex << g.eglGetError();
        ASSERT_NE(nullptr, native) << "a window's frame";
        gbm_bo* front = g.gbm_surface_lock_front_buffer(native);
        ASSERT_NE(nullptr, front);
        g.gbm_surface_release_buffer(native, front);
    }

    // Waits, with a bound, on a fence after the work so far, as an
    // application waits for its frame.  Its failures are not fatal, so
    // that a test reading the driver's log between them still ends the
    // capture.
    static void WaitForFence()
    {
        const EglFunctions& g = s_egl;
        GLsync fence = g.glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        EXPECT_NE(nullptr, fence);
        const GLenum waited = g.glClientWaitSync(fence, GL_SYNC_FLUSH_COMMANDS_BIT, kFenceWait);
        g.glDeleteSync(fence);
        EXPECT_TRUE(waited == GL_ALREADY_SIGNALED || waited == GL_CONDITION_SATISFIED) << std::hex << waited;
    }

    // The work ran as the application asked: no GL error, no ERROR line
    // in the driver's `log`, no queue fault.
    void ExpectCleanRun(const std::string& log) const
    {
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), s_egl.glGetError());
        EXPECT_EQ(std::string::npos, log.find("ERROR")) << log;
        ExpectNoQueueFault();
    }

    // The first job of `type` in `jobs` (at `address`, when it is not 0),
    // null when none ran.
    static const KmdModelJob* FindJob(const std::vector<KmdModelJob>& jobs, uint32_t type, uint64_t address = 0)
    {
        for (const KmdModelJob& job : jobs) {
            if (job.type == type && (address == 0 || job.address == address)) {
                return &job;
            }
        }
        return nullptr;
    }

    // The jobs the device ran for this test since its set-up or the last
    // read, oldest first, once the context's work is done (RunJobs) or as
    // they stand (NewJobs); the test fails when the device's log no longer
    // holds them all.
    std::vector<KmdModelJob> RunJobs()
    {
        s_egl.glFinish();
        return NewJobs();
    }
    std::vector<KmdModelJob> NewJobs()
    {
        std::vector<KmdModelJob> jobs(kGlesJobsKept);
        size_t kept = 0;
        const uint64_t total = KmdModelGlesJobs(jobs.data(), jobs.size(), &kept);
        const uint64_t fresh = total - jobs_read_;
        jobs_read_ = total;
        jobs.resize(kept);
        if (fresh > kept) {
            ADD_FAILURE() << "the device forgot " << fresh - kept << " of the test's jobs";
            return jobs;
        }
        jobs.erase(jobs.begin(), jobs.end() - static_cast<ptrdiff_t>(fresh));
        return jobs;
    }

    // No queue of the context's driver context faulted.
    void ExpectNoQueueFault() const
    {
        for (const cq_queue* queue : gl->driver_context->cq.queues) {
            if (queue != nullptr) {
                EXPECT_EQ(0u, KmdModelQueueCpFault(queue->queue_id)) << "queue " << queue->queue_id;
            }
        }
    }

    // How many jobs the device has run, for JobsSince.
    static uint64_t JobsRun()
    {
        size_t kept = 0;
        return KmdModelGlesJobs(nullptr, 0, &kept);
    }

    // A bound for a fence wait, well past what a frame takes on a loaded
    // machine: the test fails rather than hangs.
    static constexpr GLuint64 kFenceWait = 30'000'000'000;

    EGLDisplay dpy = EGL_NO_DISPLAY;
    EGLConfig config = nullptr;
    EGLSurface surface = EGL_NO_SURFACE;
    EGLContext context = EGL_NO_CONTEXT;
    gles_context* gl = nullptr;
    // A window's display device and native surface.
    gbm_device* device = nullptr;
    gbm_surface* native = nullptr;

private:
    static std::vector<EGLint> ContextAttributes(const EglContextSetup& setup)
    {
        if (setup.minor == 0) {
            return {EGL_CONTEXT_CLIENT_VERSION, setup.major, EGL_NONE};
        }
        return {EGL_CONTEXT_MAJOR_VERSION_KHR, setup.major, EGL_CONTEXT_MINOR_VERSION_KHR, setup.minor, EGL_NONE};
    }
    void OpenGbmDisplay()
    {
        node_ = s_egl.KmdOpen("/dev/dri/renderD128", O_RDWR | O_CLOEXEC);
        ASSERT_GE(node_, 0);
        device = s_egl.gbm_create_device(node_);
        ASSERT_NE(nullptr, device);
        dpy = s_egl.eglGetPlatformDisplayEXT(EGL_PLATFORM_GBM_KHR, device, nullptr);
        ASSERT_NE(EGL_NO_DISPLAY, dpy);
    }
    static std::string ShaderLog(GLuint shader)
    {
        GLint length = 0;
        s_egl.glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
        std::string log(static_cast<size_t>(length > 0 ? length : 1), '\0');
        s_egl.glGetShaderInfoLog(shader, static_cast<GLsizei>(log.size()), nullptr, log.data());
        return log.c_str();
    }
    static std::string ProgramLog(GLuint program)
    {
        GLint length = 0;
        s_egl.glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
        std::string log(static_cast<size_t>(length > 0 ? length : 1), '\0');
        s_egl.glGetProgramInfoLog(program, static_cast<GLsizei>(log.size()), nullptr, log.data());
        return log.c_str();
    }

    static inline EglFunctions s_egl{};
    EglContextSetup setup_;
    std::vector<EGLContext> made_contexts_;
    std::vector<EGLSurface> made_surfaces_;
    std::vector<DmaBuffer> made_buffers_;
    uint64_t jobs_read_ = 0;
    int node_ = -1;
    size_t gems_ = 0;
};

// What the device ran since `before` (the jobs of every GLES queue, in the
// order they ran).
inline std::vector<KmdModelJob> JobsSince(uint64_t before)
{
    std::vector<KmdModelJob> jobs(kGlesJobsKept);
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
