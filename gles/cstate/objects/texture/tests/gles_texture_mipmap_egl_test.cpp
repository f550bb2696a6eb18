// GPU mipmap generation as an application sees it: an ES 3.2 context of the
// built libzentgl.so current on a pbuffer of the emulated device; the
// downsample jobs are read back from the device model.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl32.h>
#include <errno.h>

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "gles/cframe/deps/cdeps_tracker.h"
#include "gles/cframe/cmar/cmar.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/objects/gles_sampler_state.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/texture/gles_texture_jobs.h"
#include "gles/cstate/tests/gles_egl_fixture.h"
#include "platform/kmd/kmd_command_log.h"
#include "platform/kmd/kmd_model.h"
#include "platform/uapi/gles_job_chain.h"
#include "platform/uapi/kmd_abi.h"

namespace gles_texture_mipmap_egl_test {

#define GL_FUNCTIONS(X)                                                                                        \
    X(glGetError) X(glGenTextures) X(glDeleteTextures) X(glBindTexture) X(glTexImage2D) X(glTexImage3D)       \
        X(glGenerateMipmap) X(glFinish) X(glGetTexLevelParameteriv) X(glTexParameteri) X(glGetIntegerv) \
        X(glTexParameterf) X(glTexParameterfv) X(glGetTexParameteriv) X(glGetTexParameterfv)              \
        X(glGetTexParameterIiv) X(glGetTexParameterIuiv) X(glTexParameterIiv) X(glCreateShader)            \
        X(glShaderSource) X(glCompileShader) X(glCreateProgram) X(glAttachShader) X(glLinkProgram)        \
        X(glGetProgramiv) X(glUseProgram) X(glDeleteProgram) X(glDeleteShader) X(glDrawArrays)            \
        X(glGetUniformLocation) X(glUniform1i)

struct Lib {
#define SLOT(name) decltype(&::name) name;
    GL_FUNCTIONS(SLOT)
#undef SLOT
};
Lib L;

class GlesMipmapEgl : public cstate_test::GlesEglTest {
protected:
    GlesMipmapEgl() : GlesEglTest(EGL_OPENGL_ES3_BIT_KHR, 3) {}

    static void SetUpTestSuite()
    {
        GlesEglTest::SetUpTestSuite();
        if (HasFatalFailure()) {
            return;
        }
#define RESOLVE(name) Resolve(L.name, #name);
        GL_FUNCTIONS(RESOLVE)
#undef RESOLVE
    }

    static uint64_t JobsSoFar()
    {
        size_t kept = 0;
        return KmdModelGlesJobs(nullptr, 0, &kept);
    }
    struct Count {
        uint32_t render = 0;
        uint32_t flush = 0;
    };
    static Count CountSince(uint64_t before)
    {
        Count count;
        for (const KmdModelJob& job : cstate_test::JobsSince(before)) {
            count.render += job.type == Kmd::GLES_JOB_RENDER ? 1u : 0u;
            count.flush += job.type == Kmd::GLES_JOB_CACHE_FLUSH ? 1u : 0u;
        }
        return count;
    }
    GLint LevelParameter(GLenum target, GLint level, GLenum pname)
    {
        GLint value = -1;
        L.glGetTexLevelParameteriv(target, level, pname, &value);
        return value;
    }
    // A new square RGBA8 texture bound to GL_TEXTURE_2D with level 0
    // filled with one byte and the upload finished, so that what a test
    // counts afterwards is only its own request's work.
    GLuint FinishedSquare2D(GLsizei size, uint8_t fill)
    {
        std::vector<uint8_t> texels(static_cast<size_t>(size) * size * 4, fill);
        GLuint texture = 0;
        L.glGenTextures(1, &texture);
        L.glBindTexture(GL_TEXTURE_2D, texture);
        L.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, size, size, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
        L.glFinish();
        return texture;
    }
};

// One batch per request: a job per destination level, face, layer and
// slice, a flush after every job but the last; the levels answer their
// halved sizes once the device has run them.
TEST_F(GlesMipmapEgl, EachRequestRendersEveryLevelFaceLayerAndSlice)
{
    struct Case {
        const char* what;
        GLenum target;
        GLsizei size;
        GLsizei depth;
        uint32_t jobs;
        GLint last_level;
        GLenum format = GL_RGBA;
    };
    const Case cases[] = {
        {"2D 64x64", GL_TEXTURE_2D, 64, 1, 6, 6},
        {"cube 64x64", GL_TEXTURE_CUBE_MAP, 64, 1, 6 * 6, 6},
        {"2D array of 4 layers", GL_TEXTURE_2D_ARRAY, 16, 4, 4 * 4, 4},
        {"3D of depth 8", GL_TEXTURE_3D, 8, 8, 4 + 2 + 1, 3},
        // Read through the format's own channel selectors.
        {"2D luminance-alpha 8x8", GL_TEXTURE_2D, 8, 1, 3, 3, GL_LUMINANCE_ALPHA},
    };
    std::vector<uint8_t> texels(64 * 64 * 4 * 4, 0x7F);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GLuint texture = 0;
        L.glGenTextures(1, &texture);
        L.glBindTexture(c.target, texture);
        if (c.target == GL_TEXTURE_CUBE_MAP) {
            for (GLenum face = GL_TEXTURE_CUBE_MAP_POSITIVE_X; face <= GL_TEXTURE_CUBE_MAP_NEGATIVE_Z; ++face) {
                L.glTexImage2D(face, 0, GL_RGBA8, c.size, c.size, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
            }
        } else if (c.target == GL_TEXTURE_2D) {
            const GLint internal = c.format == GL_RGBA ? GL_RGBA8 : static_cast<GLint>(c.format);
            L.glTexImage2D(c.target, 0, internal, c.size, c.size, 0, c.format, GL_UNSIGNED_BYTE, texels.data());
        } else {
            L.glTexImage3D(c.target, 0, GL_RGBA8, c.size, c.size, c.depth, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                           texels.data());
        }
        L.glFinish();
        ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        const uint64_t before = JobsSoFar();
        L.glGenerateMipmap(c.target);
        L.glFinish();
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        const Count ran = CountSince(before);
        EXPECT_EQ(c.jobs, ran.render);
        EXPECT_EQ(c.jobs - 1, ran.flush);
        const GLenum query = c.target == GL_TEXTURE_CUBE_MAP ? GL_TEXTURE_CUBE_MAP_NEGATIVE_Z : c.target;
        for (GLint level = 1; level <= c.last_level; ++level) {
            SCOPED_TRACE(testing::Message() << "level " << level);
            const GLint side = c.size >> level > 0 ? c.size >> level : 1;
            EXPECT_EQ(side, LevelParameter(query, level, GL_TEXTURE_WIDTH));
            EXPECT_EQ(side, LevelParameter(query, level, GL_TEXTURE_HEIGHT));
        }
        if (c.target == GL_TEXTURE_3D) {
            EXPECT_EQ(1, LevelParameter(c.target, c.last_level, GL_TEXTURE_DEPTH));
        }
        if (c.target == GL_TEXTURE_2D_ARRAY) {
            EXPECT_EQ(c.depth, LevelParameter(c.target, c.last_level, GL_TEXTURE_DEPTH)) << "layers stay";
        }
        EXPECT_EQ(0, LevelParameter(query, c.last_level + 1, GL_TEXTURE_WIDTH)) << "nothing past the chain";
        L.glDeleteTextures(1, &texture);
    }
}

// The max level bounds the chain.
TEST_F(GlesMipmapEgl, TheMaxLevelEndsTheChain)
{
    std::vector<uint8_t> texels(256 * 128 * 4, 0x11);
    GLuint texture = 0;
    L.glGenTextures(1, &texture);
    L.glBindTexture(GL_TEXTURE_2D, texture);
    L.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 256, 128, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    L.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 3);
    L.glFinish();
    const uint64_t before = JobsSoFar();
    L.glGenerateMipmap(GL_TEXTURE_2D);
    L.glFinish();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    EXPECT_EQ(3u, CountSince(before).render);
    EXPECT_EQ(32, LevelParameter(GL_TEXTURE_2D, 3, GL_TEXTURE_WIDTH));
    EXPECT_EQ(16, LevelParameter(GL_TEXTURE_2D, 3, GL_TEXTURE_HEIGHT));
    EXPECT_EQ(0, LevelParameter(GL_TEXTURE_2D, 4, GL_TEXTURE_WIDTH));
    L.glDeleteTextures(1, &texture);
}

// A request that cannot get memory for its levels records the error,
// submits nothing and leaves nothing in flight: glFinish returns, and the
// next request runs.
TEST_F(GlesMipmapEgl, AFailedRequestLeavesNothingToWaitFor)
{
    const GLuint texture = FinishedSquare2D(512, 0x22);
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    const uint64_t before = JobsSoFar();
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, -1, ENOMEM);
    L.glGenerateMipmap(GL_TEXTURE_2D);
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, 0, 0);
    EXPECT_EQ(static_cast<GLenum>(GL_OUT_OF_MEMORY), L.glGetError());
    L.glFinish();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    EXPECT_EQ(0u, CountSince(before).render) << "no batch went out";

    const uint64_t again = JobsSoFar();
    L.glGenerateMipmap(GL_TEXTURE_2D);
    L.glFinish();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    EXPECT_EQ(9u, CountSince(again).render);
    EXPECT_EQ(1, LevelParameter(GL_TEXTURE_2D, 9, GL_TEXTURE_WIDTH));
    L.glDeleteTextures(1, &texture);
}

// A pbuffer bound as a texture level: eglBindTexImage of a pbuffer made
// for RGBA textures, through the library's exports.
class GlesPbufferTexture : public GlesMipmapEgl {
protected:
    static void SetUpTestSuite()
    {
        GlesMipmapEgl::SetUpTestSuite();
        if (HasFatalFailure()) {
            return;
        }
        Resolve(bind_tex_image, "eglBindTexImage");
        Resolve(release_tex_image, "eglReleaseTexImage");
        Resolve(surface_attrib, "eglSurfaceAttrib");
    }
    EGLConfig TextureConfig()
    {
        const EGLint want[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT_KHR,
                               EGL_RED_SIZE, 8, EGL_ALPHA_SIZE, 8, EGL_BIND_TO_TEXTURE_RGBA, EGL_TRUE, EGL_NONE};
        EGLConfig chosen = nullptr;
        EGLint count = 0;
        EXPECT_EQ(EGL_TRUE, Egl().eglChooseConfig(dpy, want, &chosen, 1, &count));
        if (count != 1) {
            ADD_FAILURE() << "no config binds to RGBA textures";
            return nullptr;
        }
        return chosen;
    }
    // Made on any thread: reports nothing itself.
    EGLSurface TexturePbuffer(EGLConfig chosen, EGLint width, EGLint height)
    {
        const EGLint attributes[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_TEXTURE_FORMAT, EGL_TEXTURE_RGBA,
                                     EGL_TEXTURE_TARGET, EGL_TEXTURE_2D, EGL_NONE};
        return Egl().eglCreatePbufferSurface(dpy, chosen, attributes);
    }
    EGLSurface TexturePbuffer(EGLint width, EGLint height)
    {
        EGLConfig chosen = TextureConfig();
        if (chosen == nullptr) {
            return EGL_NO_SURFACE;
        }
        EGLSurface pbuffer = TexturePbuffer(chosen, width, height);
        EXPECT_NE(EGL_NO_SURFACE, pbuffer) << std::hex << Egl().eglGetError();
        return pbuffer;
    }

    static inline decltype(&::eglBindTexImage) bind_tex_image = nullptr;
    static inline decltype(&::eglReleaseTexImage) release_tex_image = nullptr;
    static inline decltype(&::eglSurfaceAttrib) surface_attrib = nullptr;
};

TEST_F(GlesPbufferTexture, TheBoundLevelHasThePbuffersSizeUntilReleased)
{
    EGLSurface pbuffer = TexturePbuffer(32, 16);
    ASSERT_NE(EGL_NO_SURFACE, pbuffer);
    GLuint texture = 0;
    L.glGenTextures(1, &texture);
    L.glBindTexture(GL_TEXTURE_2D, texture);
    ASSERT_EQ(EGL_TRUE, bind_tex_image(dpy, pbuffer, EGL_BACK_BUFFER)) << std::hex << Egl().eglGetError();
    EXPECT_EQ(32, LevelParameter(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH));
    EXPECT_EQ(16, LevelParameter(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT));
    EXPECT_EQ(EGL_FALSE, bind_tex_image(dpy, pbuffer, EGL_BACK_BUFFER)) << "bound already";
    EXPECT_EQ(EGL_BAD_ACCESS, Egl().eglGetError());

    EXPECT_EQ(EGL_TRUE, release_tex_image(dpy, pbuffer, EGL_BACK_BUFFER));
    EXPECT_EQ(0, LevelParameter(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH)) << "the level let go of the pbuffer";
    EXPECT_EQ(EGL_TRUE, release_tex_image(dpy, pbuffer, EGL_BACK_BUFFER)) << "nothing bound: nothing to do";

    // Redefining the level releases the pbuffer as a release would.
    ASSERT_EQ(EGL_TRUE, bind_tex_image(dpy, pbuffer, EGL_BACK_BUFFER));
    L.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    EXPECT_EQ(4, LevelParameter(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH));
    EXPECT_EQ(EGL_TRUE, bind_tex_image(dpy, pbuffer, EGL_BACK_BUFFER)) << "the pbuffer is free again";
    EXPECT_EQ(32, LevelParameter(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH));

    // Deleting the texture ends the binding: the pbuffer binds to another
    // texture, and a release succeeds.
    L.glDeleteTextures(1, &texture);
    GLuint other = 0;
    L.glGenTextures(1, &other);
    L.glBindTexture(GL_TEXTURE_2D, other);
    EXPECT_EQ(EGL_TRUE, bind_tex_image(dpy, pbuffer, EGL_BACK_BUFFER)) << std::hex << Egl().eglGetError();
    EXPECT_EQ(EGL_TRUE, release_tex_image(dpy, pbuffer, EGL_BACK_BUFFER));
    L.glDeleteTextures(1, &other);
    EXPECT_EQ(EGL_TRUE, release_tex_image(dpy, pbuffer, EGL_BACK_BUFFER)) << "released already";
    EXPECT_EQ(EGL_TRUE, Egl().eglDestroySurface(dpy, pbuffer));
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
}

// An ES 3.2 application generates the levels above a bound pbuffer: the
// jobs read the pbuffer, the levels answer their sizes, and the pbuffer
// stays bound until it is released.
TEST_F(GlesPbufferTexture, MipmapsGeneratedFromABoundPbufferKeepItBound)
{
    EGLSurface pbuffer = TexturePbuffer(32, 16);
    ASSERT_NE(EGL_NO_SURFACE, pbuffer);
    GLuint texture = 0;
    L.glGenTextures(1, &texture);
    L.glBindTexture(GL_TEXTURE_2D, texture);
    ASSERT_EQ(EGL_TRUE, bind_tex_image(dpy, pbuffer, EGL_BACK_BUFFER)) << std::hex << Egl().eglGetError();
    const uint64_t before = JobsSoFar();
    L.glGenerateMipmap(GL_TEXTURE_2D);
    L.glFinish();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    EXPECT_EQ(5u, CountSince(before).render) << "levels 1 to 5";
    EXPECT_EQ(1, LevelParameter(GL_TEXTURE_2D, 5, GL_TEXTURE_WIDTH));
    EXPECT_EQ(1, LevelParameter(GL_TEXTURE_2D, 5, GL_TEXTURE_HEIGHT));
    EXPECT_EQ(2, LevelParameter(GL_TEXTURE_2D, 4, GL_TEXTURE_WIDTH));
    EXPECT_EQ(EGL_FALSE, bind_tex_image(dpy, pbuffer, EGL_BACK_BUFFER)) << "still bound";
    EXPECT_EQ(EGL_BAD_ACCESS, Egl().eglGetError());
    EXPECT_EQ(EGL_TRUE, release_tex_image(dpy, pbuffer, EGL_BACK_BUFFER));
    EXPECT_EQ(0, LevelParameter(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH));
    L.glDeleteTextures(1, &texture);
    EXPECT_EQ(EGL_TRUE, Egl().eglDestroySurface(dpy, pbuffer));
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
}

// Two threads of two contexts, started together.  One moves its context
// between two pbuffers and binds and releases a third as its texture, over
// and over.  The other ends the binding of a pbuffer made before those by
// deleting its texture, which looks through the display's newer pbuffers
// (the first thread's among them) for the one bound, and binds a pbuffer
// made for the round and destroys it while bound.  Every call succeeds on
// both threads, each deletion ends its binding, and the third pbuffer binds
// once more afterwards.
TEST_F(GlesPbufferTexture, BindingOnOneThreadWhileAnotherDeletesAndDestroys)
{
    EGLConfig texture_config = TextureConfig();
    ASSERT_NE(nullptr, texture_config);
    EGLSurface older = TexturePbuffer(texture_config, 8, 8);
    ASSERT_NE(EGL_NO_SURFACE, older) << std::hex << Egl().eglGetError();
    EGLSurface pbuffer = TexturePbuffer(texture_config, 16, 16);
    ASSERT_NE(EGL_NO_SURFACE, pbuffer) << std::hex << Egl().eglGetError();
    const EGLint size[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
    EGLSurface second_draw = Egl().eglCreatePbufferSurface(dpy, config, size);
    ASSERT_NE(EGL_NO_SURFACE, second_draw);
    EGLSurface other_draw = Egl().eglCreatePbufferSurface(dpy, config, size);
    ASSERT_NE(EGL_NO_SURFACE, other_draw);
    const EGLint version[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE};
    EGLContext other = Egl().eglCreateContext(dpy, config, EGL_NO_CONTEXT, version);
    ASSERT_NE(EGL_NO_CONTEXT, other);
    GLuint texture = 0;
    L.glGenTextures(1, &texture);
    L.glBindTexture(GL_TEXTURE_2D, texture);

    constexpr int kRounds = 200;
    std::latch start(2);
    // The second thread's counts, read once it has been joined.
    int worker_failed = 0;       // calls that did not succeed
    int worker_still_bound = 0;  // pbuffers a deletion left bound
    std::thread deleter([&] {
        const bool current = Egl().eglMakeCurrent(dpy, other_draw, other_draw, other) == EGL_TRUE;
        worker_failed += current ? 0 : 1;
        start.arrive_and_wait();
        auto bind = [&](EGLSurface surface) {
            GLuint name = 0;
            L.glGenTextures(1, &name);
            L.glBindTexture(GL_TEXTURE_2D, name);
            worker_failed += bind_tex_image(dpy, surface, EGL_BACK_BUFFER) == EGL_TRUE ? 0 : 1;
            return name;
        };
        for (int round = 0; current && round < kRounds; ++round) {
            GLuint name = bind(older);
            L.glDeleteTextures(1, &name);
            // The deletion ended the binding: the pbuffer binds again.
            name = bind(older);
            worker_still_bound += release_tex_image(dpy, older, EGL_BACK_BUFFER) == EGL_TRUE ? 0 : 1;
            L.glDeleteTextures(1, &name);
            EGLSurface own = TexturePbuffer(texture_config, 8, 8);
            if (own == EGL_NO_SURFACE) {
                ++worker_failed;
                continue;
            }
            name = bind(own);
            worker_failed += Egl().eglDestroySurface(dpy, own) == EGL_TRUE ? 0 : 1;
            L.glDeleteTextures(1, &name);
            worker_failed += L.glGetError() == GL_NO_ERROR ? 0 : 1;
        }
        worker_failed += Egl().eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT) == EGL_TRUE ? 0 : 1;
    });
    int failed = 0;
    start.arrive_and_wait();
    for (int round = 0; round < kRounds; ++round) {
        EGLSurface draw = round % 2 == 0 ? second_draw : surface;
        failed += Egl().eglMakeCurrent(dpy, draw, draw, context) == EGL_TRUE ? 0 : 1;
        failed += bind_tex_image(dpy, pbuffer, EGL_BACK_BUFFER) == EGL_TRUE ? 0 : 1;
        failed += release_tex_image(dpy, pbuffer, EGL_BACK_BUFFER) == EGL_TRUE ? 0 : 1;
    }
    deleter.join();
    EXPECT_EQ(0, failed) << "moving, binding and releasing on the first thread";
    EXPECT_EQ(0, worker_failed) << "binding, deleting and destroying on the second";
    EXPECT_EQ(0, worker_still_bound) << "a deleted texture left its pbuffer bound";
    ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, surface, surface, context));
    ASSERT_EQ(EGL_TRUE, bind_tex_image(dpy, pbuffer, EGL_BACK_BUFFER)) << std::hex << Egl().eglGetError();
    EXPECT_EQ(16, LevelParameter(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH));
    EXPECT_EQ(EGL_TRUE, release_tex_image(dpy, pbuffer, EGL_BACK_BUFFER));
    L.glDeleteTextures(1, &texture);
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    EXPECT_EQ(EGL_TRUE, Egl().eglDestroyContext(dpy, other));
    for (EGLSurface made : {other_draw, second_draw, pbuffer, older}) {
        EXPECT_EQ(EGL_TRUE, Egl().eglDestroySurface(dpy, made));
    }
}

// A level must hold the pbuffer within the maximum texture size shifted by
// the level: 5000 x 5000 fits level 0 of 8192, not level 1.  The refusal
// is a mismatch between the surface and the texture, not a failed
// allocation, and binds nothing.
TEST_F(GlesPbufferTexture, ALevelTooSmallForThePbufferIsRefused)
{
    EGLSurface pbuffer = TexturePbuffer(5000, 5000);
    ASSERT_NE(EGL_NO_SURFACE, pbuffer);
    GLint max_size = 0;
    L.glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
    ASSERT_EQ(8192, max_size);
    GLuint texture = 0;
    L.glGenTextures(1, &texture);
    L.glBindTexture(GL_TEXTURE_2D, texture);
    ASSERT_EQ(EGL_TRUE, surface_attrib(dpy, pbuffer, EGL_MIPMAP_LEVEL, 1));
    EXPECT_EQ(EGL_FALSE, bind_tex_image(dpy, pbuffer, EGL_BACK_BUFFER));
    EXPECT_EQ(EGL_BAD_MATCH, Egl().eglGetError());
    EXPECT_EQ(0, LevelParameter(GL_TEXTURE_2D, 1, GL_TEXTURE_WIDTH));
    ASSERT_EQ(EGL_TRUE, surface_attrib(dpy, pbuffer, EGL_MIPMAP_LEVEL, 0));
    EXPECT_EQ(EGL_TRUE, bind_tex_image(dpy, pbuffer, EGL_BACK_BUFFER));
    EXPECT_EQ(5000, LevelParameter(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH));
    EXPECT_EQ(EGL_TRUE, release_tex_image(dpy, pbuffer, EGL_BACK_BUFFER));
    L.glDeleteTextures(1, &texture);
    EXPECT_EQ(EGL_TRUE, Egl().eglDestroySurface(dpy, pbuffer));
}

// A pair sampling unit 0 once; the triangle covers nothing, the draw is
// recorded all the same.
const char kSamplingVertex[] =
    "#version 300 es\n"
    "void main() { gl_Position = vec4(0.0, 0.0, 0.0, 1.0); }\n";
const char kSamplingFragment[] =
    "#version 300 es\n"
    "precision mediump float;\n"
    "uniform sampler2D image;\n"
    "layout(location = 0) out vec4 colour;\n"
    "void main() { colour = texture(image, vec2(0.5)); }\n";

GLuint LinkSamplingProgram()
{
    const GLuint program = L.glCreateProgram();
    const std::pair<GLenum, const char*> stages[] = {{GL_VERTEX_SHADER, kSamplingVertex},
                                                     {GL_FRAGMENT_SHADER, kSamplingFragment}};
    for (const auto& [type, source] : stages) {
        const GLuint shader = L.glCreateShader(type);
        L.glShaderSource(shader, 1, &source, nullptr);
        L.glCompileShader(shader);
        L.glAttachShader(program, shader);
        L.glDeleteShader(shader);
    }
    L.glLinkProgram(program);
    GLint linked = 0;
    L.glGetProgramiv(program, GL_LINK_STATUS, &linked);
    return linked == GL_TRUE ? program : 0;
}

struct Writers {
    std::vector<cdeps_entry> entries;
};
int32_t KeepWriter(cdeps_entry* entry, void* user_data, int32_t)
{
    static_cast<Writers*>(user_data)->entries.push_back(*entry);
    return 0;
}

// Levels that one context's batch is still generating: a draw of another
// context of the group that samples them waits for the batch (its tracker
// holds the batch's event as a writer from outside any frame), and the
// event stays alive for it after the texture has moved on to the next
// request's event.
TEST_F(GlesMipmapEgl, ADrawOfAnotherContextWaitsForLevelsStillBeingGenerated)
{
    const GLuint texture = FinishedSquare2D(64, 0x44);
    KmdCommandLog log;
    L.glGenerateMipmap(GL_TEXTURE_2D);
    L.glFinish();
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    uint32_t queue = 0;
    ASSERT_TRUE(log.LastRecord(Kmd::CMD_QUEUE_DISPATCH, &queue, sizeof(queue)));
    gles_texture_master* master =
        reinterpret_cast<gles_texture_master*>(gl->textures.bindings[GLES_TEXTURE_KIND_2D][0]->base.object);
    ASSERT_NE(nullptr, master->pending_event) << "the first request's event is kept";
    EXPECT_EQ(CMAR_EVENT_COMPLETE, cmar_event_status(master->pending_event));

    ASSERT_TRUE(KmdModelPauseQueue(queue, 1));
    L.glGenerateMipmap(GL_TEXTURE_2D);
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    cmar_event* held = master->pending_event;
    ASSERT_NE(nullptr, held);
    ASSERT_NE(CMAR_EVENT_COMPLETE, cmar_event_status(held)) << "the batch waits on the paused queue";

    const EGLint version[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE};
    EGLContext other = Egl().eglCreateContext(dpy, config, context, version);
    ASSERT_NE(EGL_NO_CONTEXT, other);
    ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, surface, surface, other));
    gles_context* second = static_cast<egl_context*>(other)->gles_context;
    const GLuint program = LinkSamplingProgram();
    EXPECT_NE(0u, program);
    L.glUseProgram(program);
    L.glUniform1i(L.glGetUniformLocation(program, "image"), 0);
    L.glBindTexture(GL_TEXTURE_2D, texture);
    L.glDrawArrays(GL_TRIANGLES, 0, 3);
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    cdeps_tracker* tracker = &second->textures.bindings[GLES_TEXTURE_KIND_2D][0]->tracker;
    Writers writers;
    cdeps_tracker_visit_writers(tracker, KeepWriter, &writers);
    ASSERT_EQ(1u, writers.entries.size());
    EXPECT_EQ(held, writers.entries[0].event);
    EXPECT_EQ(CDEPS_ACCESS_OUTSIDE, writers.entries[0].kind);
    EXPECT_EQ(nullptr, writers.entries[0].handle) << "no frame manager recorded it";
    EXPECT_EQ(CDEPS_STATE_DEFINED, tracker->state);

    // The next request replaces the texture's event; the draw's tracker
    // keeps its own reference on the one it waits for.
    ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, surface, surface, context));
    L.glGenerateMipmap(GL_TEXTURE_2D);
    EXPECT_NE(held, master->pending_event);
    ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, surface, surface, other));
    ASSERT_TRUE(KmdModelPauseQueue(queue, 0));
    L.glFinish();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    L.glUseProgram(0);
    L.glDeleteProgram(program);
    ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, surface, surface, context));
    EXPECT_EQ(EGL_TRUE, Egl().eglDestroyContext(dpy, other));
    L.glFinish();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    L.glDeleteTextures(1, &texture);
}

}  // namespace gles_texture_mipmap_egl_test

namespace gles_texture_mipmap_egl_test {

// OpenGL ES 1.1 generates the levels of a texture whose GL_GENERATE_MIPMAP
// is on: after an upload into level 0, and when a mipmapped pbuffer is
// bound as level 0.
class GlesAutoMipmapEgl : public cstate_test::GlesEglTest {
protected:
    GlesAutoMipmapEgl() : GlesEglTest(EGL_OPENGL_ES_BIT, 1) {}

    static void SetUpTestSuite()
    {
        GlesEglTest::SetUpTestSuite();
        if (HasFatalFailure()) {
            return;
        }
#define RESOLVE(name) Resolve(L.name, #name);
        GL_FUNCTIONS(RESOLVE)
#undef RESOLVE
        Resolve(bind_tex_image, "eglBindTexImage");
        Resolve(release_tex_image, "eglReleaseTexImage");
    }
    // The width of a level of the texture bound to GL_TEXTURE_2D at unit
    // 0, read from the context's own record (OpenGL ES 1.1 has no level
    // queries); 0 without the level.
    uint32_t LevelWidth(uint32_t level)
    {
        const gles_texture* texture = gl->textures.bindings[GLES_TEXTURE_KIND_2D][0];
        if (texture == nullptr || texture->grid == nullptr || level >= texture->levels ||
            texture->grid[level] == nullptr) {
            return 0;
        }
        return texture->grid[level]->image.size[0];
    }

    static inline decltype(&::eglBindTexImage) bind_tex_image = nullptr;
    static inline decltype(&::eglReleaseTexImage) release_tex_image = nullptr;
};

constexpr GLenum kGenerateMipmap = 0x8191;

TEST_F(GlesAutoMipmapEgl, UploadsAndMipmappedPbuffersGenerateTheLevelsAbove)
{
    std::vector<uint8_t> texels(16 * 16 * 4, 0x40);
    GLuint texture = 0;
    L.glGenTextures(1, &texture);
    L.glBindTexture(GL_TEXTURE_2D, texture);
    L.glTexParameteri(GL_TEXTURE_2D, kGenerateMipmap, GL_TRUE);
    L.glFinish();
    size_t kept = 0;
    uint64_t before = KmdModelGlesJobs(nullptr, 0, &kept);
    L.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 16, 16, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    L.glFinish();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    uint32_t rendered = 0;
    for (const KmdModelJob& job : cstate_test::JobsSince(before)) {
        rendered += job.type == Kmd::GLES_JOB_RENDER ? 1u : 0u;
    }
    EXPECT_EQ(4u, rendered) << "levels 1 to 4";
    EXPECT_EQ(1u, LevelWidth(4));

    const EGLint want[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES_BIT,
                           EGL_RED_SIZE, 8, EGL_ALPHA_SIZE, 8, EGL_BIND_TO_TEXTURE_RGBA, EGL_TRUE, EGL_NONE};
    EGLConfig chosen = nullptr;
    EGLint count = 0;
    ASSERT_EQ(EGL_TRUE, Egl().eglChooseConfig(dpy, want, &chosen, 1, &count));
    ASSERT_EQ(1, count);
    const EGLint attributes[] = {EGL_WIDTH, 8, EGL_HEIGHT, 8, EGL_TEXTURE_FORMAT, EGL_TEXTURE_RGBA,
                                 EGL_TEXTURE_TARGET, EGL_TEXTURE_2D, EGL_MIPMAP_TEXTURE, EGL_TRUE, EGL_NONE};
    EGLSurface pbuffer = Egl().eglCreatePbufferSurface(dpy, chosen, attributes);
    ASSERT_NE(EGL_NO_SURFACE, pbuffer);
    before = KmdModelGlesJobs(nullptr, 0, &kept);
    ASSERT_EQ(EGL_TRUE, bind_tex_image(dpy, pbuffer, EGL_BACK_BUFFER));
    L.glFinish();
    rendered = 0;
    for (const KmdModelJob& job : cstate_test::JobsSince(before)) {
        rendered += job.type == Kmd::GLES_JOB_RENDER ? 1u : 0u;
    }
    EXPECT_EQ(3u, rendered) << "levels 1 to 3 of the 8 x 8 pbuffer";
    EXPECT_EQ(8u, LevelWidth(0));
    EXPECT_EQ(1u, LevelWidth(3));
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    EXPECT_EQ(EGL_TRUE, release_tex_image(dpy, pbuffer, EGL_BACK_BUFFER));
    L.glDeleteTextures(1, &texture);
    EXPECT_EQ(EGL_TRUE, Egl().eglDestroySurface(dpy, pbuffer));
}

// The parameter table through the library's exported entry points: the
// fields of the packed word of the texture bound in the current context,
// and the answers of the queries.
TEST_F(GlesMipmapEgl, ParameterValuesReachTheirSamplerWordFields)
{
    GLuint texture = 0;
    L.glGenTextures(1, &texture);
    L.glBindTexture(GL_TEXTURE_2D, texture);
    L.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    const auto word = [&] { return gles_texture_bound(gl, GLES_TEXTURE_KIND_2D)->sampler.word; };
    const auto bits = [&](uint32_t first, uint32_t width) {
        return static_cast<uint32_t>((word() >> first) & ((1ull << width) - 1));
    };
    struct Case {
        const char* what;
        GLenum pname;
        float value;
        uint32_t first;
        uint32_t width;
        uint32_t field;
    };
    const Case cases[] = {
        {"LOD bias -1.5", GL_TEXTURE_LOD_BIAS, -1.5f, 43, 11, 0x7A0},
        {"LOD bias -100", GL_TEXTURE_LOD_BIAS, -100.0f, 43, 11, 0x480},
        {"max LOD 0.5", GL_TEXTURE_MAX_LOD, 0.5f, 32, 11, 32},
        {"anisotropy 2.5", GL_TEXTURE_MAX_ANISOTROPY_EXT, 2.5f, 55, 4, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        L.glTexParameterf(GL_TEXTURE_2D, c.pname, c.value);
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        EXPECT_EQ(c.field, bits(c.first, c.width));
    }
    // A minimum above the maximum puts both fields at 14.0.
    L.glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MIN_LOD, 2.0f);
    L.glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAX_LOD, 1.0f);
    EXPECT_EQ(896u, bits(21, 11));
    EXPECT_EQ(896u, bits(32, 11));
    // Anisotropy 0 is refused and 40 is stored as 16.
    L.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, 0);
    EXPECT_EQ(static_cast<GLenum>(GL_INVALID_VALUE), L.glGetError());
    EXPECT_EQ(2u, bits(55, 4));
    L.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, 40);
    GLfloat anisotropy = 0.0f;
    L.glGetTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, &anisotropy);
    EXPECT_EQ(16.0f, anisotropy);
    EXPECT_EQ(15u, bits(55, 4));

    // The border colour: by fv, read by iv and by fv; by Iiv, the integers.
    const GLfloat red[4] = {1.0f, 0.0f, 0.0f, 1.0f};
    L.glTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, red);
    GLint ints[4] = {-1, -1, -1, -1};
    L.glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, ints);
    const GLint mapped[4] = {2147483647, 0, 0, 2147483647};
    GLfloat floats[4] = {-1.0f, -1.0f, -1.0f, -1.0f};
    L.glGetTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, floats);
    const GLint stored[4] = {3, -4, 70000, -2147483647 - 1};
    L.glTexParameterIiv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, stored);
    GLint as_stored[4] = {};
    L.glGetTexParameterIiv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, as_stored);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(mapped[i], ints[i]) << i;
        EXPECT_EQ(red[i], floats[i]) << i;
        EXPECT_EQ(stored[i], as_stored[i]) << i;
    }
    GLuint min_lod = 77;
    L.glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MIN_LOD, -1000.0f);
    L.glGetTexParameterIuiv(GL_TEXTURE_2D, GL_TEXTURE_MIN_LOD, &min_lod);
    EXPECT_EQ(0u, min_lod);
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    L.glDeleteTextures(1, &texture);
}

// A batch that fails on the device: the gate opens again, so glFinish
// returns, and the context that asked for the levels hears of the failure
// once, as it does of a failed frame.
TEST_F(GlesMipmapEgl, ABatchThatFailsOnTheDeviceOpensTheGateAndIsReportedOnce)
{
    const GLuint texture = FinishedSquare2D(64, 0x33);
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    // The queue the mipmap frame runs on: the only one a request kicks.
    KmdCommandLog log;
    L.glGenerateMipmap(GL_TEXTURE_2D);
    L.glFinish();
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    uint32_t queue = 0;
    ASSERT_TRUE(log.LastRecord(Kmd::CMD_QUEUE_DISPATCH, &queue, sizeof(queue)));

    ASSERT_TRUE(KmdModelPauseQueue(queue, 1));
    L.glGenerateMipmap(GL_TEXTURE_2D);
    // The fault is for the batch: raised once its commands are on the ring.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    uint32_t entry_bytes = 0;
    while (KmdModelDumpRing(queue, KMD_RING_COMMAND, nullptr, 0, &entry_bytes) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_NE(0u, KmdModelDumpRing(queue, KMD_RING_COMMAND, nullptr, 0, &entry_bytes)) << "the batch was queued";
    ASSERT_TRUE(KmdModelSetQueueFault(queue, 1));
    ASSERT_TRUE(KmdModelPauseQueue(queue, 0));
    L.glFinish();
    EXPECT_EQ(0u, __atomic_load_n(&gl->textures.jobs->in_flight, __ATOMIC_ACQUIRE)) << "the gate is open";
    EXPECT_EQ(static_cast<GLenum>(GL_OUT_OF_MEMORY), L.glGetError());
    L.glFinish();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError()) << "reported once";
    L.glDeleteTextures(1, &texture);
}

}  // namespace gles_texture_mipmap_egl_test
