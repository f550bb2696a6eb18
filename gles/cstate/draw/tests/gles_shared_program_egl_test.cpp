// Contexts of one share group drawing with one program, texture and
// buffers at the same time, each on a thread of its own, as an
// application's render threads do through the built libzentgl.so on the
// emulated device: the program is only read, so every draw must reach the
// device with descriptors of its own context and no device fault.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl32.h>

#include <gtest/gtest.h>

#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gles/cstate/tests/gles_egl_fixture.h"
#include "platform/kmd/kmd_model.h"
#include "umd/utils/testsupport/loaded_drivers.h"

namespace gles_shared_program_egl_test {

#define SHARED_EXPORTS(X)                                                                                          \
    X(glGetError) X(glCreateShader) X(glShaderSource) X(glCompileShader) X(glCreateProgram)  \
    X(glAttachShader) X(glLinkProgram) X(glGetProgramiv) X(glUseProgram) X(glDeleteProgram) X(glDeleteShader)     \
    X(glGenBuffers) X(glBindBuffer) X(glBufferData) X(glDeleteBuffers) X(glGenVertexArrays) X(glBindVertexArray)  \
    X(glDeleteVertexArrays) X(glVertexAttribPointer) X(glEnableVertexAttribArray) X(glDrawArrays) X(glFlush)      \
    X(glFinish) X(glBindBufferBase) X(glGenTextures) X(glBindTexture) X(glTexStorage2D) X(glTexSubImage2D)        \
    X(glDeleteTextures) X(glGetUniformLocation) X(glUniform4f) X(glUniform1i) X(glGetUniformBlockIndex)           \
    X(glUniformBlockBinding) X(glViewport)

struct Exports {
#define SLOT(name) decltype(&::name) name;
    SHARED_EXPORTS(SLOT)
#undef SLOT
    GLenum (*glGetGraphicsResetStatus)(void);
};
Exports L;

constexpr int kRounds = 10000;
// Each context ends a frame this often, so that frames of all contexts
// are in flight on the device while the others build theirs.
constexpr int kRoundsPerFrame = 100;

const char kVertex[] =
    "#version 300 es\n"
    "layout(location = 0) in vec4 position;\n"
    "uniform vec4 offset;\n"
    "out vec2 coord;\n"
    "void main() { gl_Position = position + offset; coord = position.xy; }\n";
const char kFragment[] =
    "#version 300 es\n"
    "precision mediump float;\n"
    "uniform Material { vec4 albedo; };\n"
    "uniform sampler2D image;\n"
    "in vec2 coord;\n"
    "layout(location = 0) out vec4 colour;\n"
    "void main() { colour = texture(image, coord) * albedo; }\n";
const float kTriangle[12] = {-1, -1, 0, 1, 1, -1, 0, 1, 0, 1, 0, 1};

// What one drawing thread saw; read after it is joined.
struct Outcome {
    bool current = false;
    int rounds = 0;
    GLenum error = GL_NO_ERROR;  // the first one
    GLenum reset = GL_NO_ERROR;
};

// A start line every drawing thread waits at, so that their draws overlap.
class StartLine {
public:
    explicit StartLine(int threads) : waiting_(threads) {}
    void Arrive()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (--waiting_ == 0) {
            ready_.notify_all();
            return;
        }
        ready_.wait(lock, [this] { return waiting_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    int waiting_;
};

// The root context and the drawing contexts share the program and its
// objects; each context draws on a pbuffer of its own.
class SharedProgramEgl : public cstate_test::GlesEglTest {
protected:
    SharedProgramEgl()
        : GlesEglTest(cstate_test::EglContextSetup{.surface = cstate_test::EglContextSetup::Surface::kNone})
    {
    }
    static void SetUpTestSuite()
    {
        GlesEglTest::SetUpTestSuite();
        if (HasFatalFailure()) {
            return;
        }
#define RESOLVE(name) Resolve(L.name, #name);
        SHARED_EXPORTS(RESOLVE)
#undef RESOLVE
        L.glGetGraphicsResetStatus =
            reinterpret_cast<GLenum (*)(void)>(Egl().eglGetProcAddress("glGetGraphicsResetStatusEXT"));
        ASSERT_NE(nullptr, L.glGetGraphicsResetStatus);
    }
    void SetUp() override
    {
        GlesEglTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        root = NewContext();
        ASSERT_NE(EGL_NO_CONTEXT, root);
        root_surface = Pbuffer();
        ASSERT_NE(EGL_NO_SURFACE, root_surface);
        ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, root_surface, root_surface, root));
        MakeSharedObjects();
        ASSERT_NE(0u, program);
        L.glFinish();
        ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
    }
    void TearDown() override
    {
        if (root != EGL_NO_CONTEXT && root_surface != EGL_NO_SURFACE &&
            Egl().eglMakeCurrent(dpy, root_surface, root_surface, root) == EGL_TRUE) {
            L.glDeleteTextures(1, &texture);
            L.glDeleteBuffers(1, &material);
            L.glDeleteBuffers(1, &vertices);
            L.glDeleteProgram(program);
            L.glFinish();
        }
        GlesEglTest::TearDown();
    }
    EGLSurface Pbuffer() { return NewPbuffer(32, 16); }
    // The program with a uniform, a uniform block and a sampler, the
    // block's buffer, the sampled texture and the vertex buffer, made in
    // the root context; the uniforms are set once, there.
    void MakeSharedObjects()
    {
        const GLuint made = Program(kVertex, kFragment);
        ASSERT_NE(0u, made);
        program = made;
        L.glUseProgram(program);
        L.glUniform4f(L.glGetUniformLocation(program, "offset"), 0.0f, 0.0f, 0.0f, 0.0f);
        L.glUniform1i(L.glGetUniformLocation(program, "image"), 0);
        L.glUniformBlockBinding(program, L.glGetUniformBlockIndex(program, "Material"), 2);
        L.glUseProgram(0);
        L.glGenBuffers(1, &material);
        const float albedo[4] = {0.5f, 0.25f, 1.0f, 1.0f};
        L.glBindBuffer(GL_UNIFORM_BUFFER, material);
        L.glBufferData(GL_UNIFORM_BUFFER, sizeof(albedo), albedo, GL_STATIC_DRAW);
        L.glGenBuffers(1, &vertices);
        L.glBindBuffer(GL_ARRAY_BUFFER, vertices);
        L.glBufferData(GL_ARRAY_BUFFER, sizeof(kTriangle), kTriangle, GL_STATIC_DRAW);
        L.glGenTextures(1, &texture);
        L.glBindTexture(GL_TEXTURE_2D, texture);
        L.glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, 1, 1);
        const uint8_t texel[4] = {255, 128, 64, 255};
        L.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, texel);
    }
    // One drawing thread's work in its own context: vertex arrays are not
    // shared, so each context makes its own over the shared buffer.
    void Draw(EGLContext context, EGLSurface surface, StartLine* start, Outcome* outcome) const
    {
        outcome->current = Egl().eglMakeCurrent(dpy, surface, surface, context) == EGL_TRUE;
        start->Arrive();
        if (!outcome->current) {
            return;
        }
        GLuint array = 0;
        L.glGenVertexArrays(1, &array);
        L.glBindVertexArray(array);
        L.glBindBuffer(GL_ARRAY_BUFFER, vertices);
        L.glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
        L.glEnableVertexAttribArray(0);
        L.glBindBufferBase(GL_UNIFORM_BUFFER, 2, material);
        L.glBindTexture(GL_TEXTURE_2D, texture);
        L.glUseProgram(program);
        L.glViewport(0, 0, 32, 16);
        for (int round = 0; round < kRounds && outcome->error == GL_NO_ERROR; ++round) {
            L.glDrawArrays(GL_TRIANGLES, 0, 3);
            if ((round + 1) % kRoundsPerFrame == 0) {
                L.glFlush();
                outcome->error = L.glGetError();
            }
            outcome->rounds = round + 1;
        }
        L.glFinish();
        if (outcome->error == GL_NO_ERROR) {
            outcome->error = L.glGetError();
        }
        outcome->reset = L.glGetGraphicsResetStatus();
        L.glUseProgram(0);
        L.glBindVertexArray(0);
        L.glDeleteVertexArrays(1, &array);
        L.glFinish();
        Egl().eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        Egl().eglReleaseThread();
    }

    EGLContext root = EGL_NO_CONTEXT;
    EGLSurface root_surface = EGL_NO_SURFACE;
    GLuint program = 0;
    GLuint material = 0;
    GLuint vertices = 0;
    GLuint texture = 0;
};

TEST_F(SharedProgramEgl, ContextsDrawingOneProgramAtOnceRunEveryDrawWithoutAFault)
{
    for (int threads : {2, 4, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " contexts");
        std::vector<EGLContext> drawing;
        std::vector<EGLSurface> targets;
        for (int i = 0; i < threads; ++i) {
            drawing.push_back(NewContext(root));
            targets.push_back(Pbuffer());
            ASSERT_NE(EGL_NO_CONTEXT, drawing.back());
            ASSERT_NE(EGL_NO_SURFACE, targets.back());
        }
        std::size_t kept = 0;
        const uint64_t jobs_before = KmdModelGlesJobs(nullptr, 0, &kept);
        StartLine start(threads);
        std::vector<Outcome> outcomes(static_cast<size_t>(threads));
        std::vector<std::thread> workers;
        for (int i = 0; i < threads; ++i) {
            const auto k = static_cast<size_t>(i);
            workers.emplace_back([this, &drawing, &targets, &start, &outcomes, k] {
                Draw(drawing[k], targets[k], &start, &outcomes[k]);
            });
        }
        for (std::thread& worker : workers) {
            worker.join();
        }
        for (int i = 0; i < threads; ++i) {
            SCOPED_TRACE("context " + std::to_string(i));
            const Outcome& outcome = outcomes[static_cast<size_t>(i)];
            EXPECT_TRUE(outcome.current);
            EXPECT_EQ(kRounds, outcome.rounds);
            EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), outcome.error) << std::hex << outcome.error;
            EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), outcome.reset) << "no context saw a device fault";
        }
        EXPECT_GT(KmdModelGlesJobs(nullptr, 0, &kept), jobs_before) << "the draws ran on the device";
    }
}

}  // namespace gles_shared_program_egl_test
