// Framebuffer objects as a new ES 3.2 application meets them, through the
// GL entry points of libzentgl.so on the emulated device: reads that reach
// past the framebuffer, pack parameters, integer and cube-face reads, the
// errors of the default parameters and sample positions, and the blit's
// format rules between attachments of different kinds.
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include <string.h>

#include <functional>
#include <vector>

#include "gles/api/tests/gles_api_fixture.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/egl/egl_context.h"

namespace gles_framebuffer_app_api_test {

using GlesApiTests::Symbol;

// Declares a member with the entry point's own name, typed from the global prototype, and
// initialises it by looking the name up through Symbol. The leading :: matters, because inside the
// struct the plain name is the member being declared. decltype does not evaluate its operand, so
// the prototype is used for its type alone.
#define FA_GL_FN(name) decltype(&::name) name = Symbol<decltype(&::name)>(#name)
// The lookups are default member initialisers, so they run whenever a Gl is constructed. A test
// that needs another entry point has to add it here first.
struct Gl {
    FA_GL_FN(glBindTexture);
    FA_GL_FN(glTexImage2D);
    FA_GL_FN(glTexParameteri);
    FA_GL_FN(glBindRenderbuffer);
    FA_GL_FN(glRenderbufferStorage);
    FA_GL_FN(glRenderbufferStorageMultisample);
    FA_GL_FN(glBindFramebuffer);
    FA_GL_FN(glFramebufferTexture2D);
    FA_GL_FN(glFramebufferRenderbuffer);
    FA_GL_FN(glCheckFramebufferStatus);
    FA_GL_FN(glReadPixels);
    FA_GL_FN(glReadBuffer);
    FA_GL_FN(glPixelStorei);
    FA_GL_FN(glGetIntegerv);
    FA_GL_FN(glFramebufferParameteri);
    FA_GL_FN(glGetFramebufferParameteriv);
    FA_GL_FN(glGetMultisamplefv);
    FA_GL_FN(glBlitFramebuffer);
    FA_GL_FN(glGetError);
    FA_GL_FN(glBindBuffer);
    FA_GL_FN(glBufferData);
    FA_GL_FN(glMapBufferRange);
    FA_GL_FN(glUnmapBuffer);
    FA_GL_FN(glDrawBuffers);
    FA_GL_FN(glClearBufferiv);
    FA_GL_FN(glClearBufferuiv);
    FA_GL_FN(glClearBufferfi);
    FA_GL_FN(glFinish);
};
#undef FA_GL_FN

using Pair = std::pair<GLenum, gles_message_id>;
// Comparing with this pair requires both halves: the GL error must be GL_NO_ERROR and the context
// must hold no message, so a call that records a message without raising an error fails the check
// too.
const Pair kNoError{GL_NO_ERROR, GLES_MESSAGE_NO_ERROR};
// Fills destination buffers before a read so that bytes left alone can be told from bytes written.
// A pattern byte may have the same value (with seed 3, byte 206 does), which is why the tests
// compare whole buffers and never search for the poison.
constexpr uint8_t kPoison = 0xA5;

// googletest builds a new fixture for each test, so the lookups behind `gl` run before the test
// body does. No context has been made by MakeEs32 at that point, and each test calls it before its
// first GL command.
class GlesFramebufferAppApi : public GlesApiTests::GlesApiContext {
public:
    // Returns the library's internal context behind the newest EGL handle, which lets tests read
    // state that GL has no query for. The result is null when no context was made, so each test
    // asserts on it before using it.
    gles_context* MakeEs32()
    {
        MakeCurrentEs32();
        return contexts.empty() ? nullptr : static_cast<egl_context*>(contexts.back())->gles_context;
    }
    // Takes the message before calling glGetError, because that call resets the error and the
    // message behind it would be lost. Each call consumes the error, so one check covers the
    // commands issued since the previous one.
    Pair Error(gles_context* context)
    {
        const gles_message_id message = context->error_message;
        return {gl.glGetError(), message};
    }
    // Byte i is i * 7 + seed modulo 256: seed 3 gives 3, 10, 17, 24 for the first RGBA pixel and
    // 31 starts the second. Since 7 is odd, the values repeat only after 256 bytes, so a shifted
    // row, a swapped channel or a wrong origin changes the comparison.
    static std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed)
    {
        std::vector<uint8_t> out(bytes);
        for (size_t i = 0; i < out.size(); ++i) {
            out[i] = static_cast<uint8_t>(i * 7 + seed);
        }
        return out;
    }
    // Framebuffer 1 with texture 1, side × side RGBA8 holding `pixels`, as
    // colour attachment 0.
    void TextureFramebuffer(GLsizei side, const std::vector<uint8_t>& pixels)
    {
        gl.glBindTexture(GL_TEXTURE_2D, 1);
        // The initial minification filter uses mipmaps, and only level 0 is specified here. With
        // GL_NEAREST the texture is complete with that single level.
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        // `pixels` has to hold side * side * 4 bytes, as GL reads that many without knowing the
        // vector's size. Rows of four-byte pixels meet the default unpack alignment, so there is
        // no padding between them.
        gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, side, side, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        // GL_FRAMEBUFFER binds both the draw and the read point, so the attachment below and the
        // later reads concern the same object. Binding an unused name creates the framebuffer.
        gl.glBindFramebuffer(GL_FRAMEBUFFER, 1);
        gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 1, 0);
    }
    Gl gl;
};

// A read rectangle that reaches past the framebuffer writes only the
// pixels inside it, each where the pack layout puts it; one wholly outside
// writes nothing and is no error.  A pixel-pack buffer takes the same
// bytes at its offset.
TEST_F(GlesFramebufferAppApi, ReadsPastTheFramebufferWriteOnlyWhatIsInside)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    constexpr GLsizei kSide = 8;
    const std::vector<uint8_t> pixels = Pattern(kSide * kSide * 4, 3);
    TextureFramebuffer(kSide, pixels);
    ASSERT_EQ(gl.glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    // x and y are the lower-left corner in framebuffer coordinates and may be negative. A
    // row_length of 0 means that rows in client memory are w pixels long.
    struct Row {
        const char* what;
        GLint x, y;
        GLsizei w, h;
        GLint row_length;
    };
    // For the rectangle at (-1, -1) of 10 by 10, source coordinates run from -1 to 8, so a border
    // one pixel wide stays poison around the full 8 by 8 image. At (6, 6) with 4 by 4, only
    // columns and rows 6 and 7 exist, so 4 of the 16 pixels are written.
    const Row rows[] = {
        {"two pixels left of the framebuffer", -2, 0, 4, 2, 0},
        {"two rows below it", 0, -2, 3, 4, 0},
        {"past its right and top edges", 6, 6, 4, 4, 0},
        {"all sides at once", -1, -1, 10, 10, 0},
        {"wholly outside", 8, 0, 2, 2, 0},
        {"wholly below", 0, -4, 2, 2, 0},
        {"a longer pack row", -1, 1, 3, 3, 5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Set for each row, zero included, so that no row inherits the length of the one before
        // it.
        gl.glPixelStorei(GL_PACK_ROW_LENGTH, row.row_length);
        const GLint length = row.row_length != 0 ? row.row_length : row.w;
        // Sized for full pack rows, so the gap after the last row is checked as well. The row with
        // a pack length of 5 and a width of 3 gets 5 * 3 * 4 = 60 bytes, and the last two pixels
        // of each of its lines must stay poison.
        std::vector<uint8_t> got(static_cast<size_t>(length) * row.h * 4, kPoison);
        gl.glReadPixels(row.x, row.y, row.w, row.h, GL_RGBA, GL_UNSIGNED_BYTE, got.data());
        EXPECT_EQ(Error(c), kNoError);
        // The expected image is worked out pixel by pixel, apart from the library's own clipping,
        // and then serves both the client-memory read and the pack-buffer read.
        std::vector<uint8_t> want(got.size(), kPoison);
        for (GLint j = 0; j < row.h; ++j) {
            for (GLint i = 0; i < row.w; ++i) {
                const GLint sx = row.x + i;
                const GLint sy = row.y + j;
                if (sx < 0 || sy < 0 || sx >= kSide || sy >= kSide) {
                    continue;
                }
                // A clipped pixel keeps its place in the destination and the rest does not move
                // up. In the longer pack row, j = 0 and i = 1 give source (0, 1): the bytes go
                // from offset (1 * 8 + 0) * 4 = 32 to offset (0 * 5 + 1) * 4 = 4.
                memcpy(&want[(static_cast<size_t>(j) * length + i) * 4], &pixels[(static_cast<size_t>(sy) * kSide + sx) * 4],
                       4);
            }
        }
        EXPECT_EQ(want, got);

        // The bytes in front of the offset must come back as poison. They would change if the read
        // ignored the offset or moved its start back for the clipped pixels.
        constexpr size_t kOffset = 8;
        std::vector<uint8_t> seed(kOffset + got.size(), kPoison);
        gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, 1);
        // The store is specified again for every row, because its size follows the rectangle and
        // its contents must be poison before the read.
        gl.glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(seed.size()), seed.data(), GL_STREAM_READ);
        // While a buffer is bound to GL_PIXEL_PACK_BUFFER, GL takes the last argument as a byte
        // offset into that buffer and not as an address.
        gl.glReadPixels(row.x, row.y, row.w, row.h, GL_RGBA, GL_UNSIGNED_BYTE, reinterpret_cast<void*>(kOffset));
        EXPECT_EQ(Error(c), kNoError);
        // Mapping for read without the unsynchronized flag waits until the read into the buffer
        // has finished, so no glFinish is needed before the comparison.
        const auto* mapped = static_cast<const uint8_t*>(
            gl.glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, static_cast<GLsizeiptr>(seed.size()), GL_MAP_READ_BIT));
        ASSERT_NE(mapped, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(mapped, mapped + kOffset), std::vector<uint8_t>(kOffset, kPoison));
        EXPECT_EQ(std::vector<uint8_t>(mapped + kOffset, mapped + seed.size()), want) << "through the pack buffer";
        EXPECT_EQ(gl.glUnmapBuffer(GL_PIXEL_PACK_BUFFER), static_cast<GLboolean>(GL_TRUE));
        // Without this unbind, the next row's read into `got` would have its address taken as an
        // offset into the buffer.
        gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    }
    // The last row leaves a length of 5 behind, so the default is restored here.
    gl.glPixelStorei(GL_PACK_ROW_LENGTH, 0);
}

// An unsigned integer attachment reads as GL_RGBA_INTEGER/GL_UNSIGNED_INT
// with each channel widened, and not as GL_RGBA/GL_UNSIGNED_BYTE; a cube
// face reads its own pixels.
TEST_F(GlesFramebufferAppApi, IntegerAndCubeFaceReads)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    constexpr GLsizei kSide = 4;
    const std::vector<uint8_t> pixels = Pattern(kSide * kSide * 4, 11);
    gl.glBindTexture(GL_TEXTURE_2D, 1);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    // Integer textures cannot be filtered linearly, so the GL_NEAREST set above is needed here for
    // more than the missing mipmaps.
    gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8UI, kSide, kSide, 0, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, pixels.data());
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 1);
    gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 1, 0);
    ASSERT_EQ(gl.glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    ASSERT_EQ(Error(c), kNoError);
    // A widened byte is at most 255, so an element that the read does not write cannot pass for a
    // result.
    std::vector<GLuint> wide(kSide * kSide * 4, 0xDEADBEEF);
    gl.glReadPixels(0, 0, kSide, kSide, GL_RGBA_INTEGER, GL_UNSIGNED_INT, wide.data());
    EXPECT_EQ(Error(c), kNoError);
    // Building the vector from bytes zero-extends each of them. That is the rule being tested: a
    // stored 200 reads as the integer 200 and is not scaled to the range of the wider type.
    std::vector<GLuint> want(pixels.begin(), pixels.end());
    EXPECT_EQ(want, wide);
    std::vector<uint8_t> bytes(kSide * kSide * 4, kPoison);
    gl.glReadPixels(0, 0, kSide, kSide, GL_RGBA, GL_UNSIGNED_BYTE, bytes.data());
    // Calling glGetError directly checks the GL code alone and clears it, so the next Error(c)
    // starts from no error.
    EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_INVALID_OPERATION));
    EXPECT_EQ(std::vector<uint8_t>(bytes.size(), kPoison), bytes) << "nothing written";

    gl.glBindTexture(GL_TEXTURE_CUBE_MAP, 2);
    gl.glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    // All six faces are given their pixels before any is read, so an upload that lands on another
    // face shows in the second loop. The seeds are 1, 41, 81, 121, 161 and 201, which stay below
    // 256 and therefore differ after the cast.
    for (GLenum face = 0; face < 6; ++face) {
        const std::vector<uint8_t> face_pixels = Pattern(kSide * kSide * 4, static_cast<uint8_t>(40 * face + 1));
        gl.glTexImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face, 0, GL_RGBA8, kSide, kSide, 0, GL_RGBA,
                        GL_UNSIGNED_BYTE, face_pixels.data());
    }
    for (GLenum face = 0; face < 6; ++face) {
        SCOPED_TRACE(face);
        // Framebuffer 1 is still bound, so this replaces the integer texture with a cube face.
        // Adding `face` works because the six face enums are consecutive.
        gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_CUBE_MAP_POSITIVE_X + face, 2, 0);
        ASSERT_EQ(gl.glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
        std::vector<uint8_t> got(kSide * kSide * 4, kPoison);
        gl.glReadPixels(0, 0, kSide, kSide, GL_RGBA, GL_UNSIGNED_BYTE, got.data());
        EXPECT_EQ(Error(c), kNoError);
        EXPECT_EQ(Pattern(kSide * kSide * 4, static_cast<uint8_t>(40 * face + 1)), got);
    }
}

// A 5:6:5 attachment reads back exactly in its implementation read format
// and, as GL_RGBA/GL_UNSIGNED_BYTE, each channel as one of the two 8-bit
// values nearest to its exact conversion, alpha one: every 5- and 6-bit
// value in turn.
TEST_F(GlesFramebufferAppApi, A565AttachmentReadsInBothForms)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    constexpr GLsizei kWidth = 64;
    std::vector<uint16_t> texels(kWidth);
    for (GLsizei i = 0; i < kWidth; ++i) {
        // Green takes i itself, red its low five bits and blue the reverse of red, so 64 texels
        // cover each 6-bit value once and each 5-bit value twice. Texel 33 has red 1, green 33 and
        // blue 30, which packs to 0x0C3E. Running blue against red makes swapped channels visible.
        texels[i] = static_cast<uint16_t>(((i & 31) << 11) | (i << 5) | (31 - (i & 31)));
    }
    gl.glBindTexture(GL_TEXTURE_2D, 1);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB565, kWidth, 1, 0, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, texels.data());
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 1);
    gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 1, 0);
    ASSERT_EQ(gl.glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    GLint format = 0;
    GLint type = 0;
    // The answer depends on the read framebuffer's colour attachment, so the query comes after the
    // attachment is in place and complete.
    gl.glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_FORMAT, &format);
    gl.glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_TYPE, &type);
    ASSERT_EQ(Error(c), kNoError);
    EXPECT_EQ(format, GL_RGB);
    EXPECT_EQ(type, GL_UNSIGNED_SHORT_5_6_5);
    std::vector<uint16_t> same(kWidth, 0xA5A5);
    gl.glReadPixels(0, 0, kWidth, 1, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, same.data());
    EXPECT_EQ(Error(c), kNoError);
    EXPECT_EQ(texels, same);
    std::vector<uint8_t> got(kWidth * 4, kPoison);
    gl.glReadPixels(0, 0, kWidth, 1, GL_RGBA, GL_UNSIGNED_BYTE, got.data());
    ASSERT_EQ(Error(c), kNoError);
    for (GLsizei i = 0; i < kWidth; ++i) {
        SCOPED_TRACE(i);
        // Unpacks the source texel again, in the order in which RGBA bytes arrive: red, green,
        // blue.
        const uint32_t values[3] = {static_cast<uint32_t>(texels[i] >> 11), static_cast<uint32_t>((texels[i] >> 5) & 63),
                                    static_cast<uint32_t>(texels[i] & 31)};
        const uint32_t maxima[3] = {31, 63, 31};
        for (int k = 0; k < 3; ++k) {
            // low is the exact conversion rounded down and high the same rounded up, so either
            // rounding passes. A 5-bit value of 10 is 2550 / 31, about 82.3, and allows 82 or 83.
            // The ends are exact: 0 must give 0, and 31 or 63 must give 255.
            const uint32_t low = values[k] * 255 / maxima[k];
            const uint32_t high = (values[k] * 255 + maxima[k] - 1) / maxima[k];
            EXPECT_GE(got[i * 4 + k], low) << "channel " << k;
            EXPECT_LE(got[i * 4 + k], high) << "channel " << k;
        }
        EXPECT_EQ(got[i * 4 + 3], 255);
    }
}

// Integer colour clears keep their values bit for bit, the depth-stencil
// clear takes its depth and the low byte of its stencil, and the frame
// completes on the device.
TEST_F(GlesFramebufferAppApi, IntegerAndDepthStencilClears)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    // Index i ties together a format, its attachment point below and the renderbuffer name i + 1.
    const GLenum formats[3] = {GL_RGBA8I, GL_RGBA32UI, GL_DEPTH24_STENCIL8};
    const GLenum points[3] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_DEPTH_STENCIL_ATTACHMENT};
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 1);
    for (GLuint i = 0; i < 3; ++i) {
        gl.glBindRenderbuffer(GL_RENDERBUFFER, i + 1);
        gl.glRenderbufferStorage(GL_RENDERBUFFER, formats[i], 8, 4);
        gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, points[i], GL_RENDERBUFFER, i + 1);
    }
    // A new framebuffer object draws to colour attachment 0 alone. Unless attachment 1 is listed
    // here, the clear of draw buffer 1 would have no effect.
    const GLenum both[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
    gl.glDrawBuffers(2, both);
    ASSERT_EQ(gl.glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    const GLint signed_values[4] = {-5, 7, -128, 127};
    // 0xFFFFFFFF has no exact float representation, so a clear value that passed through a float
    // on its way would no longer compare equal.
    const GLuint unsigned_values[4] = {0xFFFFFFFFu, 1, 0x80000000u, 3};
    gl.glClearBufferiv(GL_COLOR, 0, signed_values);
    gl.glClearBufferuiv(GL_COLOR, 1, unsigned_values);
    gl.glClearBufferfi(GL_DEPTH_STENCIL, 0, 0.25f, 0x1234);
    ASSERT_EQ(Error(c), kNoError);
    // The recorded clears are inspected before glFinish, while they still belong to the frame
    // being built.
    const cframe_manager* m = c->framebuffers.draw_framebuffer->frame_manager;
    for (int k = 0; k < 4; ++k) {
        // Signed values are recorded as sign-extended 32-bit patterns, so -5 is expected as
        // 0xFFFFFFFB although the attachment has 8-bit channels.
        EXPECT_EQ(m->clear_values.colour[0][k], static_cast<uint32_t>(signed_values[k])) << k;
        EXPECT_EQ(m->clear_values.colour[1][k], unsigned_values[k]) << k;
    }
    EXPECT_EQ(m->clear_values.depth, 0.25f);
    EXPECT_EQ(m->clear_values.stencil, 0x34);
    // A clear may be noted in either mask, so the two are joined first. Comparing the masked value
    // with the constant itself requires each of its bits and ignores the others.
    EXPECT_EQ((m->pending_clear_mask | m->frame_clear_mask) & 0x1FF000000FFull, 0x1FF000000FFull)
        << "both colour attachments, depth and stencil";
    gl.glFinish();
    EXPECT_EQ(Error(c), kNoError);
    // glFinish has returned, so the frame with the clears has ended and a failure of it would have
    // been recorded by now.
    EXPECT_EQ(__atomic_load_n(&c->framebuffers.completion_error, __ATOMIC_ACQUIRE), 0);
}

// The read buffer chooses the attachment that reads and blits take.
TEST_F(GlesFramebufferAppApi, TheReadBufferChoosesTheAttachmentRead)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    constexpr GLsizei kSide = 4;
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 1);
    for (GLuint i = 0; i < 3; ++i) {
        // Seeds 9, 59 and 109 give the three attachments different contents, so a read from the
        // wrong one cannot match.
        const std::vector<uint8_t> pixels = Pattern(kSide * kSide * 4, static_cast<uint8_t>(50 * i + 9));
        gl.glBindTexture(GL_TEXTURE_2D, i + 1);
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kSide, kSide, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0 + i, GL_TEXTURE_2D, i + 1, 0);
    }
    ASSERT_EQ(gl.glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    // Begins with attachment 2 because a new framebuffer object already reads from attachment 0: a
    // glReadBuffer that did nothing would fail at once. Going back to 0 and then to 1 shows that
    // the choice can change in both directions.
    for (GLuint i : {2u, 0u, 1u}) {
        SCOPED_TRACE(i);
        gl.glReadBuffer(GL_COLOR_ATTACHMENT0 + i);
        std::vector<uint8_t> got(kSide * kSide * 4, kPoison);
        gl.glReadPixels(0, 0, kSide, kSide, GL_RGBA, GL_UNSIGNED_BYTE, got.data());
        EXPECT_EQ(Error(c), kNoError);
        EXPECT_EQ(Pattern(kSide * kSide * 4, static_cast<uint8_t>(50 * i + 9)), got);
    }
    // Selecting a point with nothing attached is accepted; the read itself is what fails. The
    // framebuffer stays complete, so the error is not the one for incompleteness.
    gl.glReadBuffer(GL_COLOR_ATTACHMENT3);
    std::vector<uint8_t> got(kSide * kSide * 4, kPoison);
    gl.glReadPixels(0, 0, kSide, kSide, GL_RGBA, GL_UNSIGNED_BYTE, got.data());
    EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_INVALID_OPERATION)) << "an empty read attachment";
    EXPECT_EQ(std::vector<uint8_t>(got.size(), kPoison), got);
}

// Reading from a multisampled framebuffer or an incomplete one is refused
// before anything is written.
TEST_F(GlesFramebufferAppApi, ReadsThatAreRefused)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 1);
    gl.glBindRenderbuffer(GL_RENDERBUFFER, 1);
    gl.glRenderbufferStorageMultisample(GL_RENDERBUFFER, 4, GL_RGBA8, 4, 4);
    gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, 1);
    ASSERT_EQ(gl.glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    std::vector<uint8_t> got(64, kPoison);
    gl.glReadPixels(0, 0, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE, got.data());
    EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_INVALID_OPERATION)) << "multisampled";
    // Framebuffer 2 is new and has nothing attached, which makes it incomplete and gives an error
    // code different from the multisampled case.
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 2);
    gl.glReadPixels(0, 0, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE, got.data());
    EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_INVALID_FRAMEBUFFER_OPERATION)) << "incomplete";
    gl.glBindRenderbuffer(GL_RENDERBUFFER, 2);
    gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 4, 4);
    gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, 2);
    // Framebuffer 2 has just received a single-sampled colour attachment, so the missing read
    // buffer is the one reason left to refuse the read.
    gl.glReadBuffer(GL_NONE);
    gl.glReadPixels(0, 0, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE, got.data());
    EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_INVALID_OPERATION)) << "no read buffer";
    // `got` is not refilled between the three reads, so a single comparison shows that none of
    // them wrote to it.
    EXPECT_EQ(std::vector<uint8_t>(64, kPoison), got);
}

// Default parameters and sample positions refuse what ES refuses.
TEST_F(GlesFramebufferAppApi, DefaultParameterAndSamplePositionErrors)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    // std::function is used because some of the calls capture `value` or `position` by reference.
    struct Row {
        const char* what;
        std::function<void(Gl&)> call;
        GLenum error;
    };
    GLint value = -7;
    GLfloat position[2] = {-1.0f, -1.0f};
    // The rows are a script and not independent cases: the two that bind a framebuffer decide
    // which object the following rows act on, so their order must be kept. Layers 257 is refused
    // and 256 accepted, which fixes the limit at 256.
    const Row rows[] = {
        {"parameter on the default framebuffer",
         [](Gl& g) { g.glFramebufferParameteri(GL_FRAMEBUFFER, GL_FRAMEBUFFER_DEFAULT_WIDTH, 4); },
         GL_INVALID_OPERATION},
        {"query on the default framebuffer",
         [&](Gl& g) { g.glGetFramebufferParameteriv(GL_FRAMEBUFFER, GL_FRAMEBUFFER_DEFAULT_WIDTH, &value); },
         GL_INVALID_OPERATION},
        {"bad target", [](Gl& g) { g.glFramebufferParameteri(GL_TEXTURE_2D, GL_FRAMEBUFFER_DEFAULT_WIDTH, 4); },
         GL_INVALID_ENUM},
        {"bind 1", [](Gl& g) { g.glBindFramebuffer(GL_FRAMEBUFFER, 1); }, GL_NO_ERROR},
        {"width 8193", [](Gl& g) { g.glFramebufferParameteri(GL_FRAMEBUFFER, GL_FRAMEBUFFER_DEFAULT_WIDTH, 8193); },
         GL_INVALID_VALUE},
        {"height -1", [](Gl& g) { g.glFramebufferParameteri(GL_FRAMEBUFFER, GL_FRAMEBUFFER_DEFAULT_HEIGHT, -1); },
         GL_INVALID_VALUE},
        {"layers 257", [](Gl& g) { g.glFramebufferParameteri(GL_FRAMEBUFFER, GL_FRAMEBUFFER_DEFAULT_LAYERS, 257); },
         GL_INVALID_VALUE},
        {"layers 256", [](Gl& g) { g.glFramebufferParameteri(GL_FRAMEBUFFER, GL_FRAMEBUFFER_DEFAULT_LAYERS, 256); },
         GL_NO_ERROR},
        {"samples 5", [](Gl& g) { g.glFramebufferParameteri(GL_FRAMEBUFFER, GL_FRAMEBUFFER_DEFAULT_SAMPLES, 5); },
         GL_INVALID_VALUE},
        {"bad name", [](Gl& g) { g.glFramebufferParameteri(GL_FRAMEBUFFER, GL_SAMPLES, 4); }, GL_INVALID_ENUM},
        {"bad query name", [&](Gl& g) { g.glGetFramebufferParameteriv(GL_FRAMEBUFFER, GL_SAMPLES, &value); },
         GL_INVALID_ENUM},
        {"sample position of an incomplete framebuffer",
         [&](Gl& g) { g.glGetMultisamplefv(GL_SAMPLE_POSITION, 0, position); }, GL_INVALID_VALUE},
        {"bad multisample name", [&](Gl& g) { g.glGetMultisamplefv(GL_SAMPLES, 0, position); }, GL_INVALID_ENUM},
        {"back to the window", [](Gl& g) { g.glBindFramebuffer(GL_FRAMEBUFFER, 0); }, GL_NO_ERROR},
        // A single-sample window has GL_SAMPLES 0: no index is valid.
        {"a single-sample window", [&](Gl& g) { g.glGetMultisamplefv(GL_SAMPLE_POSITION, 0, position); },
         GL_INVALID_VALUE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        row.call(gl);
        EXPECT_EQ(gl.glGetError(), row.error);
    }
    EXPECT_EQ(position[0], -1.0f) << "nothing written";
    EXPECT_EQ(position[1], -1.0f);
    // The layer count belongs to the framebuffer object, so the accepted 256 must still be there
    // after the later refused calls and after the window was bound. The query also replaces the -7
    // that `value` started with.
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 1);
    gl.glGetFramebufferParameteriv(GL_FRAMEBUFFER, GL_FRAMEBUFFER_DEFAULT_LAYERS, &value);
    EXPECT_EQ(value, 256);
}

// The blit's rules between attachments of different kinds.
TEST_F(GlesFramebufferAppApi, BlitFormatRules)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    struct Attach {
        GLenum colour;  // 0: none
        GLenum depth;   // 0: none
        GLsizei samples;
    };
    // Every blit reads an 8 by 8 source, so dst_x1 decides the scaling: 8 copies one to one, 4
    // halves the width.
    struct Row {
        const char* what;
        Attach read, draw;
        GLbitfield mask;
        GLenum filter;
        GLint dst_x1;
        GLenum error;
    };
    const Row rows[] = {
        {"like formats", {GL_RGBA8, 0, 0}, {GL_RGBA8, 0, 0}, GL_COLOR_BUFFER_BIT, GL_LINEAR, 8, GL_NO_ERROR},
        {"normalized into integer", {GL_RGBA8, 0, 0}, {GL_RGBA8UI, 0, 0}, GL_COLOR_BUFFER_BIT, GL_NEAREST, 8,
         GL_INVALID_OPERATION},
        {"unsigned into signed integer", {GL_RGBA8UI, 0, 0}, {GL_RGBA8I, 0, 0}, GL_COLOR_BUFFER_BIT, GL_NEAREST, 8,
         GL_INVALID_OPERATION},
        {"integer, linear", {GL_RGBA8UI, 0, 0}, {GL_RGBA8UI, 0, 0}, GL_COLOR_BUFFER_BIT, GL_LINEAR, 8,
         GL_INVALID_OPERATION},
        {"integer, nearest", {GL_RGBA8UI, 0, 0}, {GL_RGBA8UI, 0, 0}, GL_COLOR_BUFFER_BIT, GL_NEAREST, 8,
         GL_NO_ERROR},
        {"depth formats differ", {0, GL_DEPTH_COMPONENT16, 0}, {0, GL_DEPTH_COMPONENT24, 0}, GL_DEPTH_BUFFER_BIT,
         GL_NEAREST, 8, GL_INVALID_OPERATION},
        {"depth, linear", {0, GL_DEPTH_COMPONENT16, 0}, {0, GL_DEPTH_COMPONENT16, 0}, GL_DEPTH_BUFFER_BIT,
         GL_LINEAR, 8, GL_INVALID_OPERATION},
        {"depth-stencil", {0, GL_DEPTH24_STENCIL8, 0}, {0, GL_DEPTH24_STENCIL8, 0},
         GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT, GL_NEAREST, 8, GL_NO_ERROR},
        {"resolve, same rectangles", {GL_RGBA8, 0, 4}, {GL_RGBA8, 0, 0}, GL_COLOR_BUFFER_BIT, GL_NEAREST, 8,
         GL_NO_ERROR},
        {"resolve, scaled", {GL_RGBA8, 0, 4}, {GL_RGBA8, 0, 0}, GL_COLOR_BUFFER_BIT, GL_NEAREST, 4,
         GL_INVALID_OPERATION},
        {"resolve into another format", {GL_RGBA8, 0, 4}, {GL_RGB565, 0, 0}, GL_COLOR_BUFFER_BIT, GL_NEAREST, 8,
         GL_INVALID_OPERATION},
        {"into a multisampled framebuffer", {GL_RGBA8, 0, 0}, {GL_RGBA8, 0, 4}, GL_COLOR_BUFFER_BIT, GL_NEAREST, 8,
         GL_INVALID_OPERATION},
        {"depth missing on one side is dropped", {GL_RGBA8, 0, 0}, {GL_RGBA8, GL_DEPTH_COMPONENT16, 0},
         GL_DEPTH_BUFFER_BIT, GL_NEAREST, 8, GL_NO_ERROR},
    };
    // The counter runs on across rows, so each row works on objects that no earlier row touched.
    // The first row uses framebuffer 1 with renderbuffer 2 and framebuffer 3 with renderbuffer 4.
    GLuint next = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Attach* sides[2] = {&row.read, &row.draw};
        const GLenum targets[2] = {GL_READ_FRAMEBUFFER, GL_DRAW_FRAMEBUFFER};
        for (int s = 0; s < 2; ++s) {
            const GLuint fb = next++;
            gl.glBindFramebuffer(targets[s], fb);
            const GLenum formats[2] = {sides[s]->colour, sides[s]->depth};
            for (int a = 0; a < 2; ++a) {
                if (formats[a] == 0) {
                    continue;
                }
                const GLuint rb = next++;
                gl.glBindRenderbuffer(GL_RENDERBUFFER, rb);
                // A sample count of 0 gives ordinary single-sampled storage, so one call serves
                // both kinds of side.
                gl.glRenderbufferStorageMultisample(GL_RENDERBUFFER, sides[s]->samples, formats[a], 8, 8);
                // The packed format goes to the combined point so that a blit can name both the
                // depth and the stencil bit. Another packed format in the table would have to be
                // added to this test, or it would be attached as depth only.
                const GLenum point = a == 0 ? GL_COLOR_ATTACHMENT0
                                            : (formats[a] == GL_DEPTH24_STENCIL8 ? GL_DEPTH_STENCIL_ATTACHMENT
                                                                                 : GL_DEPTH_ATTACHMENT);
                gl.glFramebufferRenderbuffer(targets[s], point, GL_RENDERBUFFER, rb);
            }
            // Both sides must be complete, or the blit would report an incomplete framebuffer and
            // not the format rule the row is about.
            ASSERT_EQ(gl.glCheckFramebufferStatus(targets[s]), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
        }
        // Clears the slate before the blit, so that an error from the setup is not mistaken for
        // the blit's answer.
        ASSERT_EQ(Error(c), kNoError);
        gl.glBlitFramebuffer(0, 0, 8, 8, 0, 0, row.dst_x1, 8, row.mask, row.filter);
        EXPECT_EQ(gl.glGetError(), row.error);
    }
}

}  // namespace gles_framebuffer_app_api_test
