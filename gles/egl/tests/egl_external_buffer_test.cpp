// GL buffer objects over client buffers, as an application sees them
// through the built libzentgl.so on the emulated device.  The GBM back end
// gives no dma-buf for client buffers, so the command refuses them there;
// with a back end that does, a GBM buffer object's memory becomes the
// buffer's store and the application reads the client's bytes through GL.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <libdrm/drm_fourcc.h>
#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "gles/egl/egl_display.h"
#include "gles/egl/tests/kmd_counts.h"
#include "gles/egl/tests/open_fds.h"
#include "gles/egl/tests/zentgl_exports.h"
#include "gles/egl/winsys/egl_winsys.h"
#include "platform/kmd/kmd_drm.h"
#include "platform/kmd/kmd_model.h"
#include "platform/uapi/kmd_abi.h"

namespace external_buffer_test {

struct Gl {
    GLenum (*GetError)(void) = nullptr;
    void (*GenBuffers)(GLsizei, GLuint*) = nullptr;
    void (*DeleteBuffers)(GLsizei, const GLuint*) = nullptr;
    void (*BindBuffer)(GLenum, GLuint) = nullptr;
    void (*BufferData)(GLenum, GLsizeiptr, const void*, GLenum) = nullptr;
    PFNGLBUFFERSTORAGEEXTERNALEXTPROC BufferStorageExternal = nullptr;
    void (*GetBufferParameteri64v)(GLenum, GLenum, GLint64*) = nullptr;
    void (*GetBufferParameteriv)(GLenum, GLenum, GLint*) = nullptr;
    void* (*MapBufferRange)(GLenum, GLintptr, GLsizeiptr, GLbitfield) = nullptr;
    GLboolean (*UnmapBuffer)(GLenum) = nullptr;
    void (*Finish)(void) = nullptr;
};

constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 16;
constexpr uint32_t kBytes = kWidth * kHeight * 4;

// The descriptor the client buffer stands for; the slot hands out a copy
// of it as a back end hands out a descriptor of its own.
int g_client_fd = -1;

EGLint ClientBufferFd(EGLClientBuffer, int* fd)
{
    *fd = g_client_fd >= 0 ? dup(g_client_fd) : -1;
    return *fd >= 0 ? EGL_SUCCESS : EGL_BAD_NATIVE_PIXMAP;
}

class EglExternalBuffer : public ZentglExportsTest {
protected:
    void SetUp() override
    {
        ZentglLibraryTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(OpenGbmDisplay(node, device, dpy));
        gems = egl_test::LiveGems();
        Resolve(gl.GetError, "glGetError");
        Resolve(gl.GenBuffers, "glGenBuffers");
        Resolve(gl.DeleteBuffers, "glDeleteBuffers");
        Resolve(gl.BindBuffer, "glBindBuffer");
        Resolve(gl.BufferData, "glBufferData");
        Resolve(gl.BufferStorageExternal, "glBufferStorageExternalEXT");
        Resolve(gl.GetBufferParameteri64v, "glGetBufferParameteri64v");
        Resolve(gl.GetBufferParameteriv, "glGetBufferParameteriv");
        Resolve(gl.MapBufferRange, "glMapBufferRange");
        Resolve(gl.UnmapBuffer, "glUnmapBuffer");
        Resolve(gl.Finish, "glFinish");
        const EGLint want[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT_KHR,
                               EGL_RED_SIZE, 8, EGL_NONE};
        EGLConfig config = nullptr;
        EGLint count = 0;
        ASSERT_EQ(L.eglChooseConfig(dpy, want, &config, 1, &count), EGL_TRUE);
        ASSERT_EQ(count, 1);
        const EGLint size[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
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
        RestoreBackEnd();
        L.eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (surface != EGL_NO_SURFACE) {
            EXPECT_EQ(L.eglDestroySurface(dpy, surface), EGL_TRUE);
        }
        if (context != EGL_NO_CONTEXT) {
            EXPECT_EQ(L.eglDestroyContext(dpy, context), EGL_TRUE);
        }
        if (bo != nullptr) {
            L.gbm_bo_destroy(bo);
        }
        if (g_client_fd >= 0) {
            close(g_client_fd);
            g_client_fd = -1;
        }
        EXPECT_EQ(L.eglTerminate(dpy), EGL_TRUE);
        EXPECT_EQ(egl_test::GemsAddedSince(gems).size(), 0u) << "a GEM handle the test made stays";
        L.gbm_device_destroy(device);
        L.KmdClose(node);
    }
    template <typename F>
    void Resolve(F& slot, const char* name)
    {
        slot = reinterpret_cast<F>(L.eglGetProcAddress(name));
        ASSERT_NE(nullptr, slot) << name;
    }
    // Gives the display's back end the client-buffer slot the GBM back end
    // leaves empty.
    void SupplyClientBufferSlot()
    {
        auto* display = static_cast<egl_display*>(dpy);
        original_ops = display->ops;
        patched_ops = *original_ops;
        patched_ops.get_client_buffer_fd = ClientBufferFd;
        display->ops = &patched_ops;
    }
    void RestoreBackEnd()
    {
        if (original_ops != nullptr) {
            static_cast<egl_display*>(dpy)->ops = original_ops;
            original_ops = nullptr;
        }
    }
    // A GBM buffer object of the render node filled with a byte pattern;
    // its dma-buf stands for the client buffer.
    void MakeClientBuffer()
    {
        bo = L.gbm_bo_create(device, kWidth, kHeight, DRM_FORMAT_ARGB8888, GBM_BO_USE_LINEAR);
        ASSERT_NE(bo, nullptr);
        g_client_fd = L.gbm_bo_get_fd(bo);
        ASSERT_GE(g_client_fd, 0);
        const off_t end = lseek(g_client_fd, 0, SEEK_END);
        ASSERT_GE(end, static_cast<off_t>(kBytes));
        client_size = static_cast<uint64_t>(end);
        pattern.resize(kBytes);
        for (uint32_t i = 0; i < kBytes; ++i) {
            pattern[i] = static_cast<uint8_t>(i * 7 + 3);
        }
        void* cpu = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, g_client_fd, 0);
        ASSERT_NE(cpu, MAP_FAILED);
        memcpy(cpu, pattern.data(), kBytes);
        munmap(cpu, kBytes);
    }
    GLuint BoundBuffer()
    {
        GLuint name = 0;
        gl.GenBuffers(1, &name);
        gl.BindBuffer(GL_ARRAY_BUFFER, name);
        EXPECT_EQ(gl.GetError(), static_cast<GLenum>(GL_NO_ERROR));
        return name;
    }
    GLint64 BufferSize()
    {
        GLint64 value = -1;
        gl.GetBufferParameteri64v(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &value);
        return value;
    }
    GLint Immutable()
    {
        GLint value = -1;
        gl.GetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_IMMUTABLE_STORAGE_EXT, &value);
        return value;
    }

    Gl gl;
    int node = -1;
    gbm_device* device = nullptr;
    gbm_bo* bo = nullptr;
    EGLDisplay dpy = EGL_NO_DISPLAY;
    EGLSurface surface = EGL_NO_SURFACE;
    EGLContext context = EGL_NO_CONTEXT;
    const egl_winsys_ops* original_ops = nullptr;
    egl_winsys_ops patched_ops = {};
    uint64_t client_size = 0;
    std::vector<uint8_t> pattern;
    // The node's handles before the test: other tests' handles come and go
    // meanwhile, so only those made since count.
    std::vector<uint64_t> gems;
};

TEST_F(EglExternalBuffer, WithoutTheBackEndSlotTheClientBufferIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(MakeClientBuffer());
    const GLuint name = BoundBuffer();
    // The offset is checked before the back end is asked.
    gl.BufferStorageExternal(GL_ARRAY_BUFFER, 4, kBytes, bo, GL_MAP_READ_BIT);
    EXPECT_EQ(gl.GetError(), static_cast<GLenum>(GL_INVALID_VALUE));
    gl.BufferStorageExternal(GL_ARRAY_BUFFER, 0, kBytes, bo, GL_MAP_READ_BIT);
    EXPECT_EQ(gl.GetError(), static_cast<GLenum>(GL_INVALID_VALUE));
    EXPECT_EQ(BufferSize(), 0);
    EXPECT_EQ(Immutable(), GL_FALSE);
    gl.DeleteBuffers(1, &name);
}

TEST_F(EglExternalBuffer, RefusedRequestsLeaveTheBufferWithoutStore)
{
    ASSERT_NO_FATAL_FAILURE(MakeClientBuffer());
    SupplyClientBufferSlot();
    const GLuint name = BoundBuffer();
    struct Case {
        const char* what;
        GLintptr offset;
        GLsizeiptr size;
        EGLClientBuffer buffer;
        GLbitfield flags;
        GLenum error;
    };
    const Case cases[] = {
        {"offset 4", 4, kBytes, bo, GL_MAP_READ_BIT, GL_INVALID_VALUE},
        {"more than the client buffer", 0, static_cast<GLsizeiptr>(client_size) + 1, bo, GL_MAP_READ_BIT,
         GL_INVALID_VALUE},
        {"no client buffer", 0, kBytes, nullptr, GL_MAP_READ_BIT, GL_INVALID_VALUE},
        {"size 0", 0, 0, bo, GL_MAP_READ_BIT, GL_INVALID_VALUE},
        {"coherent without persistent", 0, kBytes, bo, GL_MAP_COHERENT_BIT_EXT, GL_INVALID_VALUE},
    };
    for (const Case& c : cases) {
        gl.BufferStorageExternal(GL_ARRAY_BUFFER, c.offset, c.size, c.buffer, c.flags);
        EXPECT_EQ(gl.GetError(), c.error) << c.what;
        EXPECT_EQ(BufferSize(), 0) << c.what;
        EXPECT_EQ(Immutable(), GL_FALSE) << c.what;
    }
    // A back end that cannot give the buffer's descriptor is an invalid
    // buffer, not a bad size.
    const int held = g_client_fd;
    g_client_fd = -1;
    gl.BufferStorageExternal(GL_ARRAY_BUFFER, 0, kBytes, bo, GL_MAP_READ_BIT);
    EXPECT_EQ(gl.GetError(), static_cast<GLenum>(GL_INVALID_OPERATION));
    g_client_fd = held;
    EXPECT_EQ(BufferSize(), 0);
    gl.DeleteBuffers(1, &name);
}

TEST_F(EglExternalBuffer, TheImportedStoreHoldsTheClientBuffersBytes)
{
    ASSERT_NO_FATAL_FAILURE(MakeClientBuffer());
    SupplyClientBufferSlot();
    const std::map<int, std::string> fds = egl_test::OpenFdTargets();
    const GLuint name = BoundBuffer();
    gl.BufferStorageExternal(GL_ARRAY_BUFFER, 0, kBytes, bo, GL_MAP_READ_BIT | GL_MAP_WRITE_BIT);
    ASSERT_EQ(gl.GetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(BufferSize(), static_cast<GLint64>(kBytes));
    EXPECT_EQ(Immutable(), GL_TRUE);

    const auto* read = static_cast<const uint8_t*>(gl.MapBufferRange(GL_ARRAY_BUFFER, 0, kBytes, GL_MAP_READ_BIT));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(memcmp(read, pattern.data(), kBytes), 0);
    EXPECT_EQ(gl.UnmapBuffer(GL_ARRAY_BUFFER), GL_TRUE);

    // Immutable: the store cannot be replaced, neither by data nor by
    // another import.
    gl.BufferData(GL_ARRAY_BUFFER, 16, nullptr, GL_STATIC_DRAW);
    EXPECT_EQ(gl.GetError(), static_cast<GLenum>(GL_INVALID_OPERATION));
    gl.BufferStorageExternal(GL_ARRAY_BUFFER, 0, kBytes, bo, GL_MAP_READ_BIT);
    EXPECT_EQ(gl.GetError(), static_cast<GLenum>(GL_INVALID_OPERATION));

    // Writes through GL land in the client's memory: it is shared, not a
    // copy.
    auto* write = static_cast<uint8_t*>(gl.MapBufferRange(GL_ARRAY_BUFFER, 16, 4, GL_MAP_WRITE_BIT));
    ASSERT_NE(write, nullptr);
    const uint8_t marks[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    memcpy(write, marks, sizeof(marks));
    EXPECT_EQ(gl.UnmapBuffer(GL_ARRAY_BUFFER), GL_TRUE);
    gl.Finish();
    void* cpu = mmap(nullptr, kBytes, PROT_READ, MAP_SHARED, g_client_fd, 0);
    ASSERT_NE(cpu, MAP_FAILED);
    EXPECT_EQ(memcmp(static_cast<uint8_t*>(cpu) + 16, marks, sizeof(marks)), 0);
    munmap(cpu, kBytes);

    // Deleting the buffer gives the import back: no descriptor or GEM object
    // of it stays.  GL promises no moment for that, so the check waits for it
    // within a bound rather than reading the descriptors once.
    gl.DeleteBuffers(1, &name);
    gl.Finish();
    EXPECT_EQ(egl_test::AwaitFdChangesSince(fds), "");
}

TEST_F(EglExternalBuffer, AFailedImportLeavesTheBufferUnchanged)
{
    ASSERT_NO_FATAL_FAILURE(MakeClientBuffer());
    SupplyClientBufferSlot();
    const std::map<int, std::string> fds = egl_test::OpenFdTargets();
    const std::vector<uint64_t> gems_before = egl_test::LiveGems();
    const GLuint name = BoundBuffer();
    KmdModelFailCommand(Kmd::CMD_MEM_IMPORT, 1, ENOMEM);
    gl.BufferStorageExternal(GL_ARRAY_BUFFER, 0, kBytes, bo, GL_MAP_READ_BIT);
    KmdModelFailCommand(Kmd::CMD_MEM_IMPORT, 0, 0);
    EXPECT_EQ(gl.GetError(), static_cast<GLenum>(GL_OUT_OF_MEMORY));
    EXPECT_EQ(gl.GetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(BufferSize(), 0);
    EXPECT_EQ(Immutable(), GL_FALSE);
    // Other threads of the process (the in-process compositor taking an
    // earlier test's connection late) may hold a descriptor for a moment;
    // one the failed import left would stay.
    EXPECT_EQ(egl_test::AwaitFdChangesSince(fds), "");
    EXPECT_EQ(egl_test::GemsAddedSince(gems_before).size(), 0u);
    // Nothing of the failed attempt is in the way of the next one.
    gl.BufferStorageExternal(GL_ARRAY_BUFFER, 0, kBytes, bo, GL_MAP_READ_BIT);
    EXPECT_EQ(gl.GetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(BufferSize(), static_cast<GLint64>(kBytes));
    gl.DeleteBuffers(1, &name);
    gl.Finish();
    EXPECT_EQ(egl_test::AwaitFdChangesSince(fds), "");
}

}  // namespace external_buffer_test
