// glBufferSubData into a vertex buffer that a queued draw still reads, as
// an application meets it: an ES 3.0 context of the built libzentgl.so on a
// pbuffer of the emulated device.  The write does not wait for the draw:
// the draw reads the bytes it was recorded with, the next draw reads the
// new ones, and every byte outside the write comes through unchanged.
// The bytes are those the device's binning jobs found behind their vertex
// buffers, copied while each job ran.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl32.h>

#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "gles/cstate/draw/pso/cstate_vertex_inputs.h"
#include "gles/cstate/tests/gles_egl_fixture.h"
#include "platform/kmd/kmd_cp.h"
#include "platform/kmd/kmd_job_recorder.h"
#include "platform/uapi/gles_job_chain.h"

namespace gles_buffer_rename_egl_test {

#define GL_FUNCTIONS(X)                                                                                          \
    X(glGetError) X(glCreateShader) X(glShaderSource) X(glCompileShader) X(glCreateProgram) X(glAttachShader)   \
        X(glLinkProgram) X(glGetProgramiv) X(glUseProgram) X(glDeleteProgram) X(glDeleteShader)                 \
            X(glBindAttribLocation) X(glGenBuffers) X(glDeleteBuffers) X(glBindBuffer) X(glBufferData)          \
                X(glBufferSubData) X(glVertexAttribPointer) X(glEnableVertexAttribArray) X(glDrawArrays)        \
                    X(glFinish)

struct Lib {
#define SLOT(name) decltype(&::name) name;
    GL_FUNCTIONS(SLOT)
#undef SLOT
};
Lib L;

constexpr uint32_t kBufferBytes = 4096;

// What one binning job found behind its first vertex buffer: the address
// and the bytes (at most the buffer's).
struct Read {
    uint64_t address;
    std::vector<uint8_t> bytes;
};

bool CopyVertexBytes(const KmdModelJob* job, Read* seen)
{
    if (job->type != Kmd::GLES_JOB_BINNING) {
        return false;
    }
    // The emulated device's addresses are the driver's own.
    const auto* table = reinterpret_cast<const cstate_vbsharp*>(
        static_cast<uintptr_t>(cstate_test::Followed(*job, Kmd::CP_POINTER_BINNING_VERTEX_BUFFERS)));
    if (table == nullptr) {
        return true;
    }
    seen->address = gles_block_load(*table, CSTATE_VBSHARP_ADDRESS_LOW) |
                    static_cast<uint64_t>(gles_block_load(*table, CSTATE_VBSHARP_ADDRESS_HIGH)) << 32;
    const uint32_t size = gles_block_load(*table, CSTATE_VBSHARP_SIZE);
    const auto* at = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(seen->address));
    if (at != nullptr) {
        seen->bytes.assign(at, at + (size < kBufferBytes ? size : kBufferBytes));
    }
    return true;
}

class BufferRenameEgl : public cstate_test::GlesEglTest {
protected:
    BufferRenameEgl() : GlesEglTest(EGL_OPENGL_ES3_BIT_KHR, 3) {}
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
    // A program reading attribute 0, in use; 0 when it does not link.
    GLuint UseProgram()
    {
        static const char kVertex[] =
            "#version 300 es\n"
            "in vec4 position;\n"
            "void main() { gl_Position = position; }\n";
        static const char kFragment[] =
            "#version 300 es\n"
            "precision mediump float;\n"
            "layout(location = 0) out vec4 colour;\n"
            "void main() { colour = vec4(0.5); }\n";
        const GLuint program = L.glCreateProgram();
        const GLenum kinds[2] = {GL_VERTEX_SHADER, GL_FRAGMENT_SHADER};
        const char* texts[2] = {kVertex, kFragment};
        for (int i = 0; i < 2; ++i) {
            const GLuint shader = L.glCreateShader(kinds[i]);
            L.glShaderSource(shader, 1, &texts[i], nullptr);
            L.glCompileShader(shader);
            L.glAttachShader(program, shader);
            L.glDeleteShader(shader);
        }
        L.glBindAttribLocation(program, 0, "position");
        L.glLinkProgram(program);
        GLint linked = GL_FALSE;
        L.glGetProgramiv(program, GL_LINK_STATUS, &linked);
        if (linked != GL_TRUE) {
            L.glDeleteProgram(program);
            return 0;
        }
        L.glUseProgram(program);
        return program;
    }
};

// Each write lands between two draws of the same buffer, the first still
// queued: that draw reads the bytes before the write, the second the bytes
// after it, from another store (the write did not wait for the first).
// Writes at the start, in the middle, at the end, of odd lengths and of
// the whole buffer.
TEST_F(BufferRenameEgl, AQueuedDrawReadsTheOldBytesAndTheNextDrawTheNew)
{
    const GLuint program = UseProgram();
    ASSERT_NE(0u, program);
    std::vector<uint8_t> bytes(kBufferBytes);
    for (uint32_t i = 0; i < kBufferBytes; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    GLuint buffer = 0;
    L.glGenBuffers(1, &buffer);
    L.glBindBuffer(GL_ARRAY_BUFFER, buffer);
    L.glBufferData(GL_ARRAY_BUFFER, kBufferBytes, bytes.data(), GL_DYNAMIC_DRAW);
    L.glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 16, nullptr);
    L.glEnableVertexAttribArray(0);
    L.glFinish();

    const struct {
        uint32_t offset;
        uint32_t length;
    } writes[] = {{1024, 256}, {0, 64}, {kBufferBytes - 64, 64}, {101, 3}, {0, kBufferBytes}, {2047, 1025}};
    KmdJobRecorder<Read> ran(CopyVertexBytes);
    for (uint32_t k = 0; k < sizeof(writes) / sizeof(writes[0]); ++k) {
        SCOPED_TRACE(testing::Message() << "write of " << writes[k].length << " at " << writes[k].offset);
        ran.Forget();
        std::vector<uint8_t> after = bytes;
        for (uint32_t i = 0; i < writes[k].length; ++i) {
            after[writes[k].offset + i] = static_cast<uint8_t>(0xA0 + k * 16 + i);
        }
        L.glDrawArrays(GL_TRIANGLES, 0, 3);
        L.glBufferSubData(GL_ARRAY_BUFFER, writes[k].offset, writes[k].length, after.data() + writes[k].offset);
        L.glDrawArrays(GL_TRIANGLES, 0, 3);
        L.glFinish();
        ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        const std::vector<Read> reads = ran.All();
        ASSERT_EQ(2u, reads.size());
        EXPECT_NE(reads[0].address, reads[1].address) << "the write went into a fresh store";
        EXPECT_EQ(bytes, reads[0].bytes) << "the queued draw read the bytes before the write";
        EXPECT_EQ(after, reads[1].bytes) << "the next draw read the bytes after it";
        bytes = after;
    }
    L.glDeleteBuffers(1, &buffer);
    L.glUseProgram(0);
    L.glDeleteProgram(program);
}

}  // namespace gles_buffer_rename_egl_test
