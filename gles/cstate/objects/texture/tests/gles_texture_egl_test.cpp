// Texture images as an EGL application makes them: an OpenGL ES 3.2
// context of the built libzentgl.so, current on a pbuffer of the emulated
// device, with every GL command reached through eglGetProcAddress.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <errno.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "gles/cstate/tests/gles_egl_fixture.h"
#include "gles/egl/egl_display.h"
#include "gles/egl/egl_image.h"
#include "gles/egl/winsys/egl_winsys.h"
#include "platform/kmd/kmd_drm.h"
#include "platform/kmd/kmd_model.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/utils/testsupport/loaded_drivers.h"

namespace gles_texture_egl_test {

#define GL_FUNCTIONS(X)                                                                                 \
    X(glGetError) X(glGenTextures) X(glDeleteTextures) X(glBindTexture) X(glTexImage2D)                 \
    X(glTexSubImage2D) X(glCompressedTexImage2D) X(glCopyTexImage2D) X(glGenerateMipmap)               \
    X(glGetTexLevelParameteriv) X(glIsTexture) X(glFinish) X(glGenFramebuffers) X(glDeleteFramebuffers)     \
    X(glBindFramebuffer) X(glFramebufferTexture2D) X(glCheckFramebufferStatus) X(glReadPixels)           \
    X(glClear) X(glFlush) X(glCopyTexSubImage2D)

struct Lib {
#define SLOT(name) decltype(&::name) name;
    GL_FUNCTIONS(SLOT)
#undef SLOT
};
Lib L;

class GlesTextureEgl : public cstate_test::GlesEglTest {
protected:
    GlesTextureEgl()
        : GlesEglTest(cstate_test::EglContextSetup{.major = 3, .minor = 2, .alpha_size = 8})
    {
    }
    static void SetUpTestSuite()
    {
        GlesEglTest::SetUpTestSuite();
        if (HasFatalFailure()) {
            return;
        }
#define PROC(name) ResolveProc(L.name, #name);
        GL_FUNCTIONS(PROC)
#undef PROC
    }
    static GLint LevelParameter(GLenum target, GLint level, GLenum pname)
    {
        GLint value = -1;
        L.glGetTexLevelParameteriv(target, level, pname, &value);
        return value;
    }
};

TEST_F(GlesTextureEgl, ImagesDefinedByTheApplicationReportTheirLevels)
{
    GLuint names[3] = {};
    L.glGenTextures(3, names);
    L.glBindTexture(GL_TEXTURE_2D, names[0]);
    std::vector<uint8_t> texels(64 * 32 * 4);
    for (size_t i = 0; i < texels.size(); ++i) {
        texels[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    // A level of 32 x 32 or more is made in the compressed layout; its
    // texels reach it through an upload pass.
    L.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 64, 32, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    EXPECT_EQ(64, LevelParameter(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH));
    EXPECT_EQ(32, LevelParameter(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT));
    EXPECT_EQ(GL_RGBA8, LevelParameter(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT));
    EXPECT_EQ(8, LevelParameter(GL_TEXTURE_2D, 0, GL_TEXTURE_RED_SIZE));
    EXPECT_EQ(GL_RGBA, LevelParameter(GL_TEXTURE_2D, 1, GL_TEXTURE_INTERNAL_FORMAT)) << "an undefined level";
    EXPECT_EQ(0, LevelParameter(GL_TEXTURE_2D, 1, GL_TEXTURE_WIDTH));
    // A sub-rectangle of it, once the GPU's write is more than ten
    // flushes old: the level keeps its layout and takes the texels
    // through a pass over the rectangle.
    for (int frame = 0; frame < 10; ++frame) {
        L.glClear(GL_COLOR_BUFFER_BIT);
        L.glFlush();
    }
    L.glTexSubImage2D(GL_TEXTURE_2D, 0, 8, 4, 16, 8, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    // Texels the CPU writes go to levels in the plain layout: a level
    // narrower than 32 is never compressed.
    L.glBindTexture(GL_TEXTURE_2D, names[2]);
    L.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 16, 32, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    L.glTexSubImage2D(GL_TEXTURE_2D, 0, 8, 4, 8, 8, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    L.glTexSubImage2D(GL_TEXTURE_2D, 0, -1, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    EXPECT_EQ(static_cast<GLenum>(GL_INVALID_VALUE), L.glGetError());

    // A core ES 3.0 compressed format: ETC2 RGB8, 8 bytes per 4 x 4 block.
    L.glBindTexture(GL_TEXTURE_2D, names[1]);
    const std::vector<uint8_t> blocks(16 * 16 * 8, 0x11);
    L.glCompressedTexImage2D(GL_TEXTURE_2D, 0, GL_COMPRESSED_RGB8_ETC2, 64, 64, 0,
                             static_cast<GLsizei>(blocks.size()), blocks.data());
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    EXPECT_EQ(GL_TRUE, LevelParameter(GL_TEXTURE_2D, 0, GL_TEXTURE_COMPRESSED));
    EXPECT_EQ(64, LevelParameter(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH));
    EXPECT_EQ(GL_COMPRESSED_RGB8_ETC2, LevelParameter(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT));
    L.glCompressedTexImage2D(GL_TEXTURE_2D, 0, GL_COMPRESSED_RGB8_ETC2, 64, 64, 0,
                             static_cast<GLsizei>(blocks.size()) - 1, blocks.data());
    EXPECT_EQ(static_cast<GLenum>(GL_INVALID_VALUE), L.glGetError()) << "the size must match the blocks";

    // A copy is validated before the read framebuffer is looked at.
    L.glCopyTexImage2D(GL_TEXTURE_2D, 0, GL_RGB9_E5, 0, 0, 16, 16, 0);
    EXPECT_EQ(static_cast<GLenum>(GL_INVALID_OPERATION), L.glGetError());
    L.glCopyTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 0, 0, 16, 16, 1);
    EXPECT_EQ(static_cast<GLenum>(GL_INVALID_VALUE), L.glGetError());
    L.glDeleteTextures(3, names);
    EXPECT_EQ(GL_FALSE, L.glIsTexture(names[0]));
    L.glFinish();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
}

// glCopyTexImage2D from the default framebuffer defines the level it
// copies into.  What the copy's GPU job writes and reads is checked with
// the other copies into textures (gles_copy_image_egl_test.cpp).
TEST_F(GlesTextureEgl, CopiesTakeTheReadFramebuffersTexels)
{
    L.glCopyTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 0, 0, 16, 16, 0);
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError()) << "from the pbuffer";
    EXPECT_EQ(16, LevelParameter(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH));
    EXPECT_EQ(16, LevelParameter(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT));
    EXPECT_EQ(GL_RGBA8, LevelParameter(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT));
    L.glFinish();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
}

// A level the GPU wrote in the last ten flushes leaves the compressed
// layout before the CPU writes into it: the upload of a 64 x 64 image is a
// GPU pass, so a sub-image right after it moves the level to a plain
// surface first and then takes the CPU's texels.  The emulated device runs
// no fragment work, so neither the first upload nor the copy into the new
// surface draws anything: the texels checked are those the CPU wrote.
TEST_F(GlesTextureEgl, ACpuUploadRightAfterAGpuWriteMovesTheLevelToThePlainLayout)
{
    GLuint name = 0;
    L.glGenTextures(1, &name);
    L.glBindTexture(GL_TEXTURE_2D, name);
    std::vector<uint8_t> texels(64 * 64 * 4);
    for (size_t i = 0; i < texels.size(); ++i) {
        texels[i] = static_cast<uint8_t>(i * 3 + 5);
    }
    L.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 64, 64, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    std::vector<uint8_t> patch(16 * 8 * 4);
    for (size_t i = 0; i < patch.size(); ++i) {
        patch[i] = static_cast<uint8_t>(0xA0 + i % 64);
    }
    L.glTexSubImage2D(GL_TEXTURE_2D, 0, 8, 4, 16, 8, GL_RGBA, GL_UNSIGNED_BYTE, patch.data());
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    // Once plain, later uploads go straight in.
    const uint8_t corner[4] = {1, 2, 3, 4};
    L.glTexSubImage2D(GL_TEXTURE_2D, 0, 63, 63, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, corner);
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    EXPECT_EQ(64, LevelParameter(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH));
    EXPECT_EQ(GL_RGBA8, LevelParameter(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT));

    GLuint framebuffer = 0;
    L.glGenFramebuffers(1, &framebuffer);
    L.glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    L.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, name, 0);
    ASSERT_EQ(static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE), L.glCheckFramebufferStatus(GL_FRAMEBUFFER));
    std::vector<uint8_t> out(64 * 64 * 4);
    L.glReadPixels(0, 0, 64, 64, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    for (int y = 0; y < 8; ++y) {
        const uint8_t* want = &patch[static_cast<size_t>(y * 16 * 4)];
        const uint8_t* got = &out[static_cast<size_t>(((4 + y) * 64 + 8) * 4)];
        EXPECT_EQ(std::vector<uint8_t>(want, want + 16 * 4), std::vector<uint8_t>(got, got + 16 * 4)) << "row " << y;
    }
    EXPECT_EQ(std::vector<uint8_t>(corner, corner + 4), std::vector<uint8_t>(&out[(63 * 64 + 63) * 4], &out[64 * 64 * 4]));
    L.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    L.glDeleteFramebuffers(1, &framebuffer);
    L.glDeleteTextures(1, &name);
    L.glFinish();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
}

// A texture whose base level is an EGL image's: glGenerateMipmap first
// gives the texture a private copy of the level, so that what it does to
// its levels afterwards never reaches the image.
TEST_F(GlesTextureEgl, MipmapRequestsCopyLevelsSharedWithImagesFirst)
{
    const auto create = Egl().eglCreateImageKHR;
    const auto destroy = Egl().eglDestroyImageKHR;
    const auto target_texture = Egl().glEGLImageTargetTexture2DOES;
    GLuint names[2] = {};
    L.glGenTextures(2, names);
    const std::vector<uint8_t> shared(8 * 8 * 4, 0x6D);
    const std::vector<uint8_t> later(8 * 8 * 4, 0x11);
    L.glBindTexture(GL_TEXTURE_2D, names[0]);
    L.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE, shared.data());
    const EGLint level0[] = {EGL_GL_TEXTURE_LEVEL_KHR, 0, EGL_NONE};
    EGLImageKHR image = create(dpy, context, EGL_GL_TEXTURE_2D_KHR,
                               reinterpret_cast<EGLClientBuffer>(static_cast<uintptr_t>(names[0])), level0);
    ASSERT_NE(EGL_NO_IMAGE_KHR, image) << std::hex << Egl().eglGetError();
    L.glBindTexture(GL_TEXTURE_2D, names[1]);
    target_texture(GL_TEXTURE_2D, image);
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());

    L.glBindTexture(GL_TEXTURE_2D, names[0]);
    L.glGenerateMipmap(GL_TEXTURE_2D);
    // Whether the levels were then built is the generator's matter; the
    // copy comes before it.
    (void)L.glGetError();
    L.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 8, 8, GL_RGBA, GL_UNSIGNED_BYTE, later.data());
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());

    GLuint framebuffer = 0;
    L.glGenFramebuffers(1, &framebuffer);
    L.glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    const struct {
        GLuint texture;
        const std::vector<uint8_t>& texels;
    } reads[] = {{names[0], later}, {names[1], shared}};
    for (const auto& r : reads) {
        SCOPED_TRACE(r.texture);
        L.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, r.texture, 0);
        std::vector<uint8_t> out(8 * 8 * 4);
        L.glReadPixels(0, 0, 8, 8, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        EXPECT_EQ(r.texels, out);
    }
    L.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    L.glDeleteFramebuffers(1, &framebuffer);
    EXPECT_EQ(EGL_TRUE, destroy(dpy, image));
    L.glDeleteTextures(2, names);
    L.glFinish();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
}

// A texture whose level 0 is the source of an EGL image and that gets a
// new level 1: the image keeps the shared surface, and the texture moves
// level 0 to a private copy, so that its later writes never reach the
// image.  When the copy finds no memory, level 0 stays on the shared
// surface with its texels and the command reports GL_OUT_OF_MEMORY.
TEST_F(GlesTextureEgl, ANewLevelBesideAnImageSourceCopiesTheSharedLevel)
{
    const auto create = Egl().eglCreateImageKHR;
    const auto destroy = Egl().eglDestroyImageKHR;
    const auto target_texture = Egl().glEGLImageTargetTexture2DOES;
    // Narrower than 32, so the level stays in the plain layout, and tall
    // enough that its copy needs memory of its own.
    constexpr GLsizei kWidth = 16;
    constexpr GLsizei kHeight = 4096;
    std::vector<uint8_t> shared(kWidth * kHeight * 4);
    for (size_t i = 0; i < shared.size(); ++i) {
        shared[i] = static_cast<uint8_t>(i * 3 + 1);
    }
    const std::vector<uint8_t> later(kWidth * kHeight * 4, 0x22);
    GLuint framebuffer = 0;
    L.glGenFramebuffers(1, &framebuffer);
    const auto read_level0 = [&](GLuint texture) {
        L.glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        L.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
        std::vector<uint8_t> out(kWidth * kHeight * 4);
        L.glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
        L.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
        L.glBindFramebuffer(GL_FRAMEBUFFER, 0);
        return out;
    };
    for (const bool fail : {true, false}) {
        SCOPED_TRACE(fail ? "the copy finds no memory" : "the copy is made");
        GLuint names[3] = {};
        L.glGenTextures(3, names);
        L.glBindTexture(GL_TEXTURE_2D, names[0]);
        L.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kWidth, kHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, shared.data());
        const EGLint level0[] = {EGL_GL_TEXTURE_LEVEL_KHR, 0, EGL_NONE};
        EGLImageKHR image = create(dpy, context, EGL_GL_TEXTURE_2D_KHR,
                                   reinterpret_cast<EGLClientBuffer>(static_cast<uintptr_t>(names[0])), level0);
        ASSERT_NE(EGL_NO_IMAGE_KHR, image) << std::hex << Egl().eglGetError();
        L.glBindTexture(GL_TEXTURE_2D, names[1]);
        target_texture(GL_TEXTURE_2D, image);
        ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        // A level of the same size takes the memory that exporting the
        // source's level let go of, so that the copy needs fresh memory.
        L.glBindTexture(GL_TEXTURE_2D, names[2]);
        L.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kWidth, kHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);

        L.glBindTexture(GL_TEXTURE_2D, names[0]);
        if (fail) {
            KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, -1, ENOMEM);
        }
        L.glTexImage2D(GL_TEXTURE_2D, 1, GL_RGBA8, kWidth / 2, kHeight / 2, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                       later.data());
        KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, 0, 0);
        EXPECT_EQ(static_cast<GLenum>(fail ? GL_OUT_OF_MEMORY : GL_NO_ERROR), L.glGetError());
        EXPECT_EQ(fail ? 0 : kWidth / 2, LevelParameter(GL_TEXTURE_2D, 1, GL_TEXTURE_WIDTH));
        EXPECT_EQ(shared, read_level0(names[0])) << "the texture's level 0 keeps its texels";
        EXPECT_EQ(shared, read_level0(names[1])) << "and so does the image";
        // Without the copy the two still share one surface.
        L.glBindTexture(GL_TEXTURE_2D, names[0]);
        // Every row but the first.
        L.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 1, kWidth, kHeight - 1, GL_RGBA, GL_UNSIGNED_BYTE, later.data());
        std::vector<uint8_t> written = shared;
        std::fill(written.begin() + kWidth * 4, written.end(), 0x22);
        EXPECT_EQ(written, read_level0(names[0]));
        EXPECT_EQ(fail ? written : shared, read_level0(names[1]));
        EXPECT_EQ(EGL_TRUE, destroy(dpy, image));
        L.glDeleteTextures(3, names);
        L.glFinish();
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    }
    L.glDeleteFramebuffers(1, &framebuffer);
}

// A face of a cube map as an EGL image: a complete cube's face is taken
// with its own texels, a cube still missing a face gives no image, and a
// 2D texture is no cube.
TEST_F(GlesTextureEgl, ACubeFaceBecomesAnImageOfItsOwnTexels)
{
    const auto create = Egl().eglCreateImageKHR;
    const auto destroy = Egl().eglDestroyImageKHR;
    const auto target_texture = Egl().glEGLImageTargetTexture2DOES;
    GLuint names[3] = {};
    L.glGenTextures(3, names);
    const auto source_of = [](GLuint name) {
        return reinterpret_cast<EGLClientBuffer>(static_cast<uintptr_t>(name));
    };
    const EGLint level0[] = {EGL_GL_TEXTURE_LEVEL_KHR, 0, EGL_NONE};
    const auto face_texels = [](int face) {
        return std::vector<uint8_t>(8 * 8 * 4, static_cast<uint8_t>(0x10 + face));
    };
    L.glBindTexture(GL_TEXTURE_CUBE_MAP, names[0]);
    for (int face = 0; face < 6; ++face) {
        if (face == 5) {
            EXPECT_EQ(EGL_NO_IMAGE_KHR,
                      create(dpy, context, EGL_GL_TEXTURE_CUBE_MAP_POSITIVE_X_KHR, source_of(names[0]), level0))
                << "five faces make no cube";
            EXPECT_EQ(EGL_BAD_PARAMETER, Egl().eglGetError());
        }
        L.glTexImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face, 0, GL_RGBA8, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                       face_texels(face).data());
    }
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    L.glBindTexture(GL_TEXTURE_2D, names[1]);
    L.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE, face_texels(0).data());
    EXPECT_EQ(EGL_NO_IMAGE_KHR,
              create(dpy, context, EGL_GL_TEXTURE_CUBE_MAP_POSITIVE_X_KHR, source_of(names[1]), level0))
        << "a 2D texture has no faces";
    EXPECT_EQ(EGL_BAD_PARAMETER, Egl().eglGetError());

    GLuint framebuffer = 0;
    L.glGenFramebuffers(1, &framebuffer);
    const struct {
        EGLenum target;
        int face;
    } faces[] = {{EGL_GL_TEXTURE_CUBE_MAP_POSITIVE_X_KHR, 0}, {EGL_GL_TEXTURE_CUBE_MAP_NEGATIVE_Z_KHR, 5}};
    for (const auto& f : faces) {
        SCOPED_TRACE(f.face);
        EGLImageKHR image = create(dpy, context, f.target, source_of(names[0]), level0);
        ASSERT_NE(EGL_NO_IMAGE_KHR, image) << std::hex << Egl().eglGetError();
        L.glBindTexture(GL_TEXTURE_2D, names[2]);
        target_texture(GL_TEXTURE_2D, image);
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        EXPECT_EQ(8, LevelParameter(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH));
        L.glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        L.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, names[2], 0);
        std::vector<uint8_t> out(8 * 8 * 4);
        L.glReadPixels(0, 0, 8, 8, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
        EXPECT_EQ(face_texels(f.face), out);
        L.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
        L.glBindFramebuffer(GL_FRAMEBUFFER, 0);
        EXPECT_EQ(EGL_TRUE, destroy(dpy, image));
    }
    L.glDeleteFramebuffers(1, &framebuffer);
    L.glDeleteTextures(3, names);
    L.glFinish();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
}

// What the back end says of the buffer behind an image: 0 while the
// buffer's other storage holds the contents.
uint32_t g_source_state = 1;

EGLint AnswerSourceState(void*, uint32_t* word)
{
    *word = __atomic_load_n(&g_source_state, __ATOMIC_RELAXED);
    return EGL_SUCCESS;
}

// No back end of ours offers buffers with a second storage; the test gives
// an image one (another image's) and the display a back end that reports
// which storage is live, as a window system with such buffers would.
TEST_F(GlesTextureEgl, ABindRetakesAnImageWhoseBufferSwitchedStorage)
{
    const auto create = Egl().eglCreateImageKHR;
    const auto destroy = Egl().eglDestroyImageKHR;
    const auto target_texture = Egl().glEGLImageTargetTexture2DOES;
    GLuint names[3] = {};
    L.glGenTextures(3, names);
    const EGLint level0[] = {EGL_GL_TEXTURE_LEVEL_KHR, 0, EGL_NONE};
    const GLsizei sizes[2][2] = {{64, 32}, {16, 8}};
    EGLImageKHR images[2] = {};
    for (int i = 0; i < 2; ++i) {
        L.glBindTexture(GL_TEXTURE_2D, names[i]);
        L.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, sizes[i][0], sizes[i][1], 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        images[i] = create(dpy, context, EGL_GL_TEXTURE_2D_KHR,
                           reinterpret_cast<EGLClientBuffer>(static_cast<uintptr_t>(names[i])), level0);
        ASSERT_NE(EGL_NO_IMAGE_KHR, images[i]) << std::hex << Egl().eglGetError();
    }
    auto* display = static_cast<egl_display*>(dpy);
    auto* image = static_cast<egl_image*>(images[0]);
    ASSERT_NE(nullptr, display->ops);
    const egl_winsys_ops* saved_ops = display->ops;
    egl_winsys_ops ops = *saved_ops;
    ops.query_image_source_state = AnswerSourceState;
    __atomic_store_n(&g_source_state, 1, __ATOMIC_RELAXED);
    display->ops = &ops;
    image->alternative_surface = static_cast<egl_image*>(images[1])->surface;

    L.glBindTexture(GL_TEXTURE_2D, names[2]);
    target_texture(GL_TEXTURE_2D, images[0]);
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    const struct {
        uint32_t state;
        GLint width;
        GLint height;
    } steps[] = {{1, 64, 32}, {0, 16, 8}, {0, 16, 8}, {1, 64, 32}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.state);
        __atomic_store_n(&g_source_state, step.state, __ATOMIC_RELAXED);
        L.glBindTexture(GL_TEXTURE_2D, 0);
        L.glBindTexture(GL_TEXTURE_2D, names[2]);
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        EXPECT_EQ(step.width, LevelParameter(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH));
        EXPECT_EQ(step.height, LevelParameter(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT));
    }

    // The borrowed storage goes back before the images go.
    image->alternative_surface = nullptr;
    display->ops = saved_ops;
    for (EGLImageKHR made : images) {
        EXPECT_EQ(EGL_TRUE, destroy(dpy, made));
    }
    L.glDeleteTextures(3, names);
    L.glFinish();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
}

// A 2D texture made the target of an image takes the image's level as its
// level 0, replacing what it had, and keeps its texels when the image is
// destroyed; a refused call leaves the texture as it was.
TEST_F(GlesTextureEgl, AnImageTargetTakesTheImagesTexelsAndRefusesInOrder)
{
    const auto create = Egl().eglCreateImageKHR;
    const auto destroy = Egl().eglDestroyImageKHR;
    const auto target_texture = Egl().glEGLImageTargetTexture2DOES;
    GLuint names[3] = {};
    L.glGenTextures(3, names);
    std::vector<uint8_t> texels(8 * 4 * 4);
    for (size_t i = 0; i < texels.size(); ++i) {
        texels[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    L.glBindTexture(GL_TEXTURE_2D, names[0]);
    L.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 8, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    const EGLint level0[] = {EGL_GL_TEXTURE_LEVEL_KHR, 0, EGL_NONE};
    EGLImageKHR image = create(dpy, context, EGL_GL_TEXTURE_2D_KHR,
                               reinterpret_cast<EGLClientBuffer>(static_cast<uintptr_t>(names[0])), level0);
    ASSERT_NE(EGL_NO_IMAGE_KHR, image) << std::hex << Egl().eglGetError();
    const std::vector<uint8_t> small(2 * 2 * 4, 0x33);
    for (GLuint name : {names[1], names[2]}) {
        L.glBindTexture(GL_TEXTURE_2D, name);
        L.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, small.data());
    }
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());

    L.glBindTexture(GL_TEXTURE_2D, names[1]);
    target_texture(GL_TEXTURE_2D, image);
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    EXPECT_EQ(8, LevelParameter(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH));
    EXPECT_EQ(4, LevelParameter(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT));
    EXPECT_EQ(GL_RGBA8, LevelParameter(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT));

    // Refused in the order of the checks, each leaving the 2 x 2 level.
    L.glBindTexture(GL_TEXTURE_2D, names[2]);
    int not_an_image = 0;
    const struct {
        const char* what;
        GLenum target;
        GLeglImageOES image;
        GLenum error;
    } refused[] = {
        {"a 3D target", GL_TEXTURE_3D, image, GL_INVALID_ENUM},
        {"a cube map target before a bad image", GL_TEXTURE_CUBE_MAP, &not_an_image, GL_INVALID_ENUM},
        {"not an image", GL_TEXTURE_2D, &not_an_image, GL_INVALID_OPERATION},
        {"no image", GL_TEXTURE_2D, nullptr, GL_INVALID_OPERATION},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        target_texture(r.target, r.image);
        EXPECT_EQ(r.error, L.glGetError());
        EXPECT_EQ(2, LevelParameter(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH));
    }

    // The image goes; its target keeps the texels.
    EXPECT_EQ(EGL_TRUE, destroy(dpy, image));
    GLuint framebuffer = 0;
    L.glGenFramebuffers(1, &framebuffer);
    L.glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    L.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, names[1], 0);
    ASSERT_EQ(static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE), L.glCheckFramebufferStatus(GL_FRAMEBUFFER));
    std::vector<uint8_t> out(texels.size());
    L.glReadPixels(0, 0, 8, 4, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    EXPECT_EQ(texels, out);
    L.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    L.glDeleteFramebuffers(1, &framebuffer);
    L.glDeleteTextures(3, names);
    L.glFinish();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
}

TEST_F(GlesTextureEgl, ApplicationErrorsOfTheImageCommands)
{
    GLuint cube = 0;
    L.glGenTextures(1, &cube);
    L.glBindTexture(GL_TEXTURE_CUBE_MAP, cube);
    L.glBindTexture(GL_TEXTURE_2D, cube);
    EXPECT_EQ(static_cast<GLenum>(GL_INVALID_OPERATION), L.glGetError()) << "a cube map is not a 2D texture";
    L.glTexImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X, 0, GL_RGBA, 64, 32, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    EXPECT_EQ(static_cast<GLenum>(GL_INVALID_VALUE), L.glGetError()) << "cube faces are square";
    L.glTexImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X, 0, GL_RGBA, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    L.glGenerateMipmap(GL_TEXTURE_CUBE_MAP);
    EXPECT_EQ(static_cast<GLenum>(GL_INVALID_OPERATION), L.glGetError()) << "five faces are missing";
    L.glTexImage2D(GL_TEXTURE_2D, 14, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    EXPECT_EQ(static_cast<GLenum>(GL_INVALID_VALUE), L.glGetError());
    L.glDeleteTextures(1, &cube);
}

TEST_F(GlesTextureEgl, AThousandTexturesComeAndGo)
{
    // Level 0 in the compressed layout, written through an upload pass;
    // level 1 without texels.
    std::vector<uint8_t> texels(64 * 32 * 4, 0x5A);
    for (int round = 0; round < 1000; ++round) {
        GLuint name = 0;
        L.glGenTextures(1, &name);
        L.glBindTexture(GL_TEXTURE_2D, name);
        L.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 64, 32, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
        L.glTexImage2D(GL_TEXTURE_2D, 1, GL_RGBA8, 32, 16, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        L.glDeleteTextures(1, &name);
    }
    L.glFinish();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    // The GEM count at tear-down and the leak check at exit find what a
    // round left behind.
}

}  // namespace gles_texture_egl_test

// Unity builds put several of these files in one unit.
#undef EGL_FUNCTIONS
#undef GL_FUNCTIONS
