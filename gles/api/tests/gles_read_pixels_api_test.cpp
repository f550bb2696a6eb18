// The pixel reads as an application sees them: the checks of glReadPixels
// and glReadnPixels in the order GL reports them and the (format, type)
// pairs a read attachment gives, through the entry points of libzentgl.so
// on the emulated device; and what a read leaves where its copy is still a
// placeholder (a window surface, also when a pixel-pack buffer takes the
// read).
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include <string.h>

#include <vector>

#include "gles/api/tests/gles_api_fixture.h"
#include "gles/cstate/gles_context.h"
#include "gles/egl/egl_context.h"

namespace gles_read_pixels_api_test {

using GlesApiTests::L;
using GlesApiTests::Symbol;

#define RP_GL_FN(name) decltype(&::name) name = Symbol<decltype(&::name)>(#name)
struct Gl {
    RP_GL_FN(glReadPixels);
    RP_GL_FN(glReadnPixels);
    RP_GL_FN(glReadnPixelsEXT);
    RP_GL_FN(glGetError);
    RP_GL_FN(glGenBuffers);
    RP_GL_FN(glBindBuffer);
    RP_GL_FN(glBufferData);
    RP_GL_FN(glMapBufferRange);
    RP_GL_FN(glUnmapBuffer);
    RP_GL_FN(glPixelStorei);
    RP_GL_FN(glBindFramebuffer);
    RP_GL_FN(glBindRenderbuffer);
    RP_GL_FN(glRenderbufferStorage);
    RP_GL_FN(glFramebufferRenderbuffer);
    RP_GL_FN(glCheckFramebufferStatus);
};
#undef RP_GL_FN

using Pair = std::pair<GLenum, gles_message_id>;
constexpr uint8_t kPoison = 0xA5;

class GlesReadPixelsApi : public GlesApiTests::GlesApiContext {
protected:
    gles_context* MakeEs32()
    {
        MakeCurrentEs32();
        return contexts.empty() ? nullptr : static_cast<egl_context*>(contexts.back())->gles_context;
    }
    Pair Error(gles_context* context)
    {
        const gles_message_id message = context->error_message;
        return {gl.glGetError(), message};
    }
    // How many bytes from the start differ from the poison, and where the
    // first poisoned byte after a written one is.
    static std::vector<size_t> Written(const std::vector<uint8_t>& bytes)
    {
        std::vector<size_t> at;
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] != kPoison) {
                at.push_back(i);
            }
        }
        return at;
    }
    // Framebuffer object 1 with a width x height renderbuffer of the format
    // as colour attachment 0.
    void ColourFramebuffer(GLenum internal, GLsizei width, GLsizei height)
    {
        gl.glBindFramebuffer(GL_FRAMEBUFFER, 1);
        gl.glBindRenderbuffer(GL_RENDERBUFFER, 1);
        gl.glRenderbufferStorage(GL_RENDERBUFFER, internal, width, height);
        gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, 1);
        ASSERT_EQ(gl.glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    }
    static std::vector<size_t> Range(size_t first, size_t count)
    {
        std::vector<size_t> at;
        for (size_t i = first; i < first + count; ++i) {
            at.push_back(i);
        }
        return at;
    }
    Gl gl;
};

TEST_F(GlesReadPixelsApi, RequestChecksComeBeforeTheFramebufferIsExamined)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    std::vector<uint8_t> out(64, kPoison);
    // An incomplete read framebuffer answers only once the request passed:
    // a window-system framebuffer without a surface is incomplete.
    const gles_framebuffer_surface_desc none{};
    gles_default_framebuffers_attach_surfaces(c, &none, &none, 0);
    struct Case {
        const char* what;
        GLsizei width;
        GLsizei height;
        GLsizei buf_size;  // 0: glReadPixels
        bool null_pixels;
        Pair error;
    };
    const Case cases[] = {
        {"width -1", -1, 1, 0, false, {GL_INVALID_VALUE, GLES_MESSAGE_WIDTH_NEGATIVE}},
        {"height -1", 1, -1, 0, false, {GL_INVALID_VALUE, GLES_MESSAGE_HEIGHT_NEGATIVE}},
        {"no output and no pack buffer", 1, 1, 0, true, {GL_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL}},
        {"glReadnPixels with no room comes first", -1, 1, -1, false,
         {GL_INVALID_OPERATION, GLES_MESSAGE_OUTPUT_TOO_SMALL}},
        {"the framebuffer last", 1, 1, 0, false,
         {GL_INVALID_FRAMEBUFFER_OPERATION, GLES_MESSAGE_INVALID_FRAMEBUFFER}},
        {"the framebuffer last, glReadnPixels", 1, 1, 4, false,
         {GL_INVALID_FRAMEBUFFER_OPERATION, GLES_MESSAGE_INVALID_FRAMEBUFFER}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        void* pixels = k.null_pixels ? nullptr : out.data();
        if (k.buf_size == 0) {
            gl.glReadPixels(0, 0, k.width, k.height, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
        } else {
            gl.glReadnPixels(0, 0, k.width, k.height, GL_RGBA, GL_UNSIGNED_BYTE, k.buf_size, pixels);
        }
        EXPECT_EQ(Error(c), k.error);
        EXPECT_EQ(Written(out), std::vector<size_t>{}) << "a refused read writes nothing";
    }
    gl.glReadnPixelsEXT(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, 0, out.data());
    EXPECT_EQ(Error(c), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_OUTPUT_TOO_SMALL)) << "the EXT form is the same";
}

// The pixels of a window surface cannot be read yet: such a read writes
// the empty pixels of its destination layout and reports the placeholder.
TEST_F(GlesReadPixelsApi, AWindowSurfaceReadWritesEmptyPixelsUntilItsStorageCanBeRead)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    const Pair not_yet{GL_INVALID_OPERATION, GLES_MESSAGE_ENTRYPOINT_NOT_SUPPORTED};
    // Rows start at multiples of the pack alignment, 8: two rows of three
    // RGBA pixels are bytes 0-11 and 16-27, the padding between them left.
    std::vector<uint8_t> out(64, kPoison);
    gl.glPixelStorei(GL_PACK_ALIGNMENT, 8);
    gl.glReadPixels(0, 0, 3, 2, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    EXPECT_EQ(Error(c), not_yet);
    std::vector<size_t> want = Range(0, 12);
    for (size_t i : Range(16, 12)) {
        want.push_back(i);
    }
    EXPECT_EQ(Written(out), want);
    for (size_t i : want) {
        EXPECT_EQ(out[i], 0) << i;
    }
    gl.glPixelStorei(GL_PACK_ALIGNMENT, 4);
    // Pack state applies: skip one row.
    out.assign(64, kPoison);
    gl.glPixelStorei(GL_PACK_SKIP_ROWS, 1);
    gl.glReadPixels(0, 0, 2, 1, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    EXPECT_EQ(Error(c), not_yet);
    EXPECT_EQ(Written(out), Range(8, 8));
    gl.glPixelStorei(GL_PACK_SKIP_ROWS, 0);
    // glReadnPixels keeps within its buffer: a read that does not fit is
    // refused before anything is written.
    out.assign(64, kPoison);
    gl.glReadnPixels(0, 0, 2, 1, GL_RGBA, GL_UNSIGNED_BYTE, 8, out.data());
    EXPECT_EQ(Error(c), not_yet);
    EXPECT_EQ(Written(out), Range(0, 8));
    out.assign(64, kPoison);
    gl.glReadnPixels(0, 0, 2, 1, GL_RGBA, GL_UNSIGNED_BYTE, 7, out.data());
    EXPECT_EQ(Error(c), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_OUTPUT_TOO_SMALL));
    EXPECT_EQ(Written(out), std::vector<size_t>{});
}

TEST_F(GlesReadPixelsApi, APackBufferTakesTheReadAndIsNotWrittenAsMemory)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    GLuint buffer = 0;
    gl.glGenBuffers(1, &buffer);
    gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
    const std::vector<uint8_t> pattern(32, 0x3C);
    gl.glBufferData(GL_PIXEL_PACK_BUFFER, 32, pattern.data(), GL_STREAM_READ);
    ASSERT_EQ(Error(c), Pair(GL_NO_ERROR, GLES_MESSAGE_NO_ERROR));
    // A null pointer is offset 0 into the buffer: the read passes its
    // checks and reaches the read itself.  An offset is no address, so
    // nothing may be written through it.
    gl.glReadPixels(0, 0, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    EXPECT_EQ(Error(c), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_ENTRYPOINT_NOT_SUPPORTED));
    gl.glReadPixels(0, 0, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, reinterpret_cast<void*>(16));
    EXPECT_EQ(Error(c), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_ENTRYPOINT_NOT_SUPPORTED));
    const void* mapped = gl.glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, 32, GL_MAP_READ_BIT);
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(memcmp(mapped, pattern.data(), pattern.size()), 0) << "the buffer keeps its contents";
    EXPECT_EQ(gl.glUnmapBuffer(GL_PIXEL_PACK_BUFFER), GL_TRUE);
}

// Which (format, type) pairs a read attachment gives.
TEST_F(GlesReadPixelsApi, FormatAndTypeChecks)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    const Pair ok{GL_NO_ERROR, GLES_MESSAGE_NO_ERROR};
    const Pair mismatch{GL_INVALID_OPERATION, GLES_MESSAGE_PACKED_TYPE_FORMAT};
    struct Row {
        GLenum internal;
        GLenum format, type;
        Pair error;
    };
    const Row rows[] = {
        {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, ok},
        {GL_RGBA8, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, mismatch},
        {GL_RGBA8, GL_RGBA, GL_FLOAT, mismatch},
        {GL_RGBA8, GL_DEPTH_COMPONENT, GL_UNSIGNED_BYTE, {GL_INVALID_ENUM, GLES_MESSAGE_FORMAT_NOT_ACCEPTED}},
        {GL_RGBA8, GL_RGBA, GL_UNSIGNED_INT_24_8, {GL_INVALID_ENUM, GLES_MESSAGE_TYPE_NOT_ACCEPTED}},
        {GL_RGB565, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, ok},
        {GL_RGB565, GL_RGBA, GL_UNSIGNED_BYTE, ok},
        {GL_RGBA8UI, GL_RGBA_INTEGER, GL_UNSIGNED_INT, ok},
        {GL_RGBA8UI, GL_RGBA, GL_UNSIGNED_BYTE, mismatch},
        {GL_RGBA8I, GL_RGBA_INTEGER, GL_INT, ok},
        {GL_RGBA16F, GL_RGBA, GL_FLOAT, ok},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << row.internal << " " << row.format << " " << row.type);
        ColourFramebuffer(row.internal, 2, 2);
        std::vector<uint8_t> out(64, kPoison);
        gl.glReadPixels(0, 0, 1, 1, row.format, row.type, out.data());
        EXPECT_EQ(Error(c), row.error);
        if (row.error != ok) {
            EXPECT_EQ(Written(out), std::vector<size_t>{});
        }
    }
}

}  // namespace gles_read_pixels_api_test
