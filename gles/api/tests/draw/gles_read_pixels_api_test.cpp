// The pixel reads as an application sees them: the checks of glReadPixels
// and glReadnPixels in the order GL reports them, the (format, type) pairs
// a read attachment gives, and the pixels of a pbuffer read into memory,
// into a pixel-pack buffer and copied into a texture, through the entry
// points of libzentgl.so on the emulated device.
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include <string.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "gles/api/tests/gles_api_fixture.h"
#include "gles/base/cctx_context.h"
#include "gles/base/cmem.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/egl/egl_context.h"
#include "platform/kmd/kmd_model.h"
#include "platform/uapi/gles_frame_descriptor.h"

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
    RP_GL_FN(glClear);
    RP_GL_FN(glBindTexture);
    RP_GL_FN(glCopyTexImage2D);
    RP_GL_FN(glFramebufferTexture2D);
    RP_GL_FN(glTexImage2D);
    RP_GL_FN(glDeleteBuffers);
};
#undef RP_GL_FN

using Pair = std::pair<GLenum, gles_message_id>;
constexpr uint8_t kPoison = 0xA5;
// A pixel of the seeded pbuffer in memory order.
constexpr uint8_t kStored[4] = {0x11, 0x22, 0x33, 0x44};

class GlesReadPixelsApi : public GlesApiTests::GlesApiContext {
protected:
    gles_context* MakeEs32()
    {
        MakeCurrentEs32();
        return contexts.empty() ? nullptr : static_cast<egl_context*>(contexts.back())->gles_context;
    }
    // An OpenGL ES 3.2 context current on a 16 x 16 pbuffer of eight bits
    // per channel with alpha, whose memory the tests seed.
    gles_context* MakeEs32Rgba8()
    {
        const EGLint want[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT,
                               EGL_RED_SIZE,     8,               EGL_GREEN_SIZE,      8,
                               EGL_BLUE_SIZE,    8,               EGL_ALPHA_SIZE,      8,
                               EGL_NONE};
        EGLConfig config = nullptr;
        EGLint count = 0;
        if (L.ChooseConfig(dpy, want, &config, 1, &count) != EGL_TRUE || count != 1) {
            return nullptr;
        }
        const EGLint size[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
        EGLSurface surface = L.CreatePbufferSurface(dpy, config, size);
        if (surface == EGL_NO_SURFACE) {
            return nullptr;
        }
        surfaces.push_back(surface);
        const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 2, EGL_NONE};
        EGLContext context = L.CreateContext(dpy, config, EGL_NO_CONTEXT, attributes);
        if (context == EGL_NO_CONTEXT) {
            return nullptr;
        }
        contexts.push_back(context);
        if (L.MakeCurrent(dpy, surface, surface, context) != EGL_TRUE) {
            return nullptr;
        }
        return static_cast<egl_context*>(context)->gles_context;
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
    // Fills the pbuffer's buffer with one pixel value, as the device would
    // render it; one value keeps the fill independent of how the buffer
    // lays its pixels out.  The buffer is bound to the frame manager when
    // GL first needs it, here by a read of one pixel.
    bool SeedPbuffer(gles_context* c)
    {
        uint8_t one[4];
        gl.glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, one);
        if (gl.glGetError() != GL_NO_ERROR) {
            return false;
        }
        gles_framebuffer* fb = c->framebuffers.default_read_framebuffer;
        const cframe_attachment_entry& entry = fb->frame_manager->attachments.colour[0];
        // The buffer is bound as its surface's instance.  The instance is
        // the loaded library's: its body is read through the record's
        // layout, not through the test's own copy of the surface layer.
        if (entry.view_count == 0 || entry.view.instance == nullptr || entry.view.surface_instance == 0) {
            return false;
        }
        cobj_surface_body* body = &static_cast<cobj_surface_instance_full*>(entry.view.instance)->body;
        if (body->planes[1].memory.block != nullptr) {
            return false;
        }
        cobj_plane& plane = body->planes[0];
        cmem_mapping map{};
        if (cmem_handle_map(&plane.memory, &map) != 0) {
            return false;
        }
        for (uint64_t i = 0; i + plane.offset < map.size && i < plane.size; ++i) {
            map.cpu[plane.offset + i] = kStored[i % 4];
        }
        cmem_map_flush(&map);
        cmem_map_release(&map);
        return true;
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

// A pbuffer reads back the pixels its buffer holds; the pack state places
// the rows and glReadnPixels keeps within its buffer.
TEST_F(GlesReadPixelsApi, APbufferReadGivesTheBuffersPixels)
{
    gles_context* c = MakeEs32Rgba8();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(SeedPbuffer(c));
    // Rows start at multiples of the pack alignment, 8: two rows of three
    // RGBA pixels are bytes 0-11 and 16-27, the padding between them left.
    std::vector<uint8_t> out(64, kPoison);
    gl.glPixelStorei(GL_PACK_ALIGNMENT, 8);
    gl.glReadPixels(0, 0, 3, 2, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    EXPECT_EQ(Error(c), Pair(GL_NO_ERROR, GLES_MESSAGE_NO_ERROR));
    std::vector<size_t> want = Range(0, 12);
    for (size_t i : Range(16, 12)) {
        want.push_back(i);
    }
    EXPECT_EQ(Written(out), want);
    for (size_t i : want) {
        EXPECT_EQ(out[i], kStored[i % 4]) << i;
    }
    gl.glPixelStorei(GL_PACK_ALIGNMENT, 4);
    // Pack state applies: skip one row.
    out.assign(64, kPoison);
    gl.glPixelStorei(GL_PACK_SKIP_ROWS, 1);
    gl.glReadPixels(0, 0, 2, 1, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    EXPECT_EQ(Error(c), Pair(GL_NO_ERROR, GLES_MESSAGE_NO_ERROR));
    EXPECT_EQ(Written(out), Range(8, 8));
    gl.glPixelStorei(GL_PACK_SKIP_ROWS, 0);
    // glReadnPixels keeps within its buffer: a read that does not fit is
    // refused before anything is written.
    out.assign(64, kPoison);
    gl.glReadnPixels(0, 0, 2, 1, GL_RGBA, GL_UNSIGNED_BYTE, 8, out.data());
    EXPECT_EQ(Error(c), Pair(GL_NO_ERROR, GLES_MESSAGE_NO_ERROR));
    EXPECT_EQ(Written(out), Range(0, 8));
    out.assign(64, kPoison);
    gl.glReadnPixels(0, 0, 2, 1, GL_RGBA, GL_UNSIGNED_BYTE, 7, out.data());
    EXPECT_EQ(Error(c), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_OUTPUT_TOO_SMALL));
    EXPECT_EQ(Written(out), std::vector<size_t>{});
    // A rectangle partly outside the surface (16 x 16) writes only the
    // pixels inside it: x = -2 starts two pixels into the row.
    out.assign(64, kPoison);
    gl.glReadPixels(-2, 0, 4, 1, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    EXPECT_EQ(Error(c), Pair(GL_NO_ERROR, GLES_MESSAGE_NO_ERROR));
    EXPECT_EQ(Written(out), Range(8, 8));
    // A clear still pending on the buffer goes out with its frame before
    // the read copies anything.
    const uint32_t serial = c->framebuffers.flush_serial;
    gl.glClear(GL_COLOR_BUFFER_BIT);
    gl.glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    EXPECT_EQ(Error(c), Pair(GL_NO_ERROR, GLES_MESSAGE_NO_ERROR));
    EXPECT_NE(c->framebuffers.flush_serial, serial);
}

// A null pointer is offset 0 into the bound pixel-pack buffer: the read
// lands in the buffer, nothing is written through the pointer, and the
// bytes the read leaves alone keep their contents.
TEST_F(GlesReadPixelsApi, APackBufferTakesTheReadAndIsNotWrittenAsMemory)
{
    gles_context* c = MakeEs32Rgba8();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(SeedPbuffer(c));
    GLuint buffer = 0;
    gl.glGenBuffers(1, &buffer);
    gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
    const std::vector<uint8_t> pattern(40, 0x3C);
    gl.glBufferData(GL_PIXEL_PACK_BUFFER, 40, pattern.data(), GL_STREAM_READ);
    ASSERT_EQ(Error(c), Pair(GL_NO_ERROR, GLES_MESSAGE_NO_ERROR));
    gl.glReadPixels(0, 0, 2, 1, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    EXPECT_EQ(Error(c), Pair(GL_NO_ERROR, GLES_MESSAGE_NO_ERROR));
    gl.glReadPixels(0, 0, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, reinterpret_cast<void*>(20));
    EXPECT_EQ(Error(c), Pair(GL_NO_ERROR, GLES_MESSAGE_NO_ERROR));
    const auto* mapped = static_cast<const uint8_t*>(gl.glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, 40, GL_MAP_READ_BIT));
    ASSERT_NE(mapped, nullptr);
    for (size_t i = 0; i < 40; ++i) {
        const bool read = i < 8 || (i >= 20 && i < 36);
        EXPECT_EQ(mapped[i], read ? kStored[i % 4] : 0x3C) << i;
    }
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

// The first render target of each frame the device renders, copied by the
// device's job hook while the job runs (the descriptors are the driver's
// again once it ended).
struct RenderedTarget {
    uint64_t address;
    uint32_t width;
    uint32_t height;
};
class RenderedTargets {
public:
    RenderedTargets() { KmdModelSetGlesJobHook(&RenderedTargets::Ran, this); }
    ~RenderedTargets() { KmdModelSetGlesJobHook(nullptr, nullptr); }
    RenderedTargets(const RenderedTargets&) = delete;
    RenderedTargets& operator=(const RenderedTargets&) = delete;
    std::vector<RenderedTarget> Take()
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<RenderedTarget> taken;
        taken.swap(seen_);
        return taken;
    }

private:
    static void Ran(void* user, const KmdModelJob* job)
    {
        constexpr uint32_t kRenderJob = 5;
        if (job->type != kRenderJob || job->followedCount < 1) {
            return;
        }
        const auto* fbd = reinterpret_cast<const uint8_t*>(job->followed[0].address);
        const uint8_t* rtd = fbd + Kmd::GLES_FBD_HEADER_BYTES;
        const RenderedTarget seen{Kmd::GlesCmdGet(rtd, Kmd::RTD_COLOR_WRITE_ADDRESS),
                                  static_cast<uint32_t>(Kmd::GlesCmdGet(fbd, Kmd::FBD_WIDTH)),
                                  static_cast<uint32_t>(Kmd::GlesCmdGet(fbd, Kmd::FBD_HEIGHT))};
        auto* self = static_cast<RenderedTargets*>(user);
        std::lock_guard<std::mutex> guard(self->lock_);
        self->seen_.push_back(seen);
    }
    std::mutex lock_;
    std::vector<RenderedTarget> seen_;
};

// A large read of 5:6:5 pixels, for the application profiles that ask for
// it, is converted by the GPU into a surface of the region's own size and
// format: the frame renders nowhere inside the attachment's memory, whose
// bytes stay what they were and read back as seeded, and the read
// succeeds.  (The emulated device draws nothing, so the GPU-converted bytes
// themselves are not checked here.)
TEST_F(GlesReadPixelsApi, LargeRgb565ReadsConvertIntoASurfaceOfTheirOwn)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    constexpr GLsizei kWidth = 1100;
    constexpr GLsizei kHeight = 1000;
    // 1050 x 1000 pixels: above the size that takes the GPU conversion,
    // and a part of the attachment, not all of it.
    constexpr GLint kX = 30;
    constexpr GLsizei kReadWidth = 1050;
    // Stored uncompressed, so that the CPU can seed it and read it back.
    const uint8_t vrlc_disable = c->driver_context->settings.zent_vrlc_disable;
    c->driver_context->settings.zent_vrlc_disable = 1;
    ColourFramebuffer(GL_RGB565, kWidth, kHeight);
    c->driver_context->settings.zent_vrlc_disable = vrlc_disable;
    const Pair ok{GL_NO_ERROR, GLES_MESSAGE_NO_ERROR};
    std::vector<uint8_t> got(static_cast<size_t>(kReadWidth) * kHeight * 4, kPoison);
    // Binds the renderbuffer to the frame manager.
    gl.glReadPixels(kX, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, got.data());
    ASSERT_EQ(Error(c), ok);

    // The attachment's memory as the frame manager holds it.
    const cframe_attachment_entry& entry = c->framebuffers.read_framebuffer->frame_manager->attachments.colour[0];
    ASSERT_NE(entry.view_count, 0u);
    ASSERT_NE(entry.view.surface_instance, 0u);
    // The surface instance as libzentgl.so lays it out: its header, then
    // its body (the test's own copy of the surface code is another).
    struct Laid {
        cobj_surface_instance header;
        cobj_surface_body body;
    };
    cobj_surface_body* body = &static_cast<Laid*>(entry.view.instance)->body;
    ASSERT_EQ(body->width, static_cast<uint32_t>(kWidth));
    ASSERT_EQ(body->height, static_cast<uint32_t>(kHeight));
    const cobj_plane& plane = body->planes[0];
    cmem_mapping map{};
    ASSERT_EQ(cmem_handle_map(const_cast<cmem_handle*>(&plane.memory), &map), 0);
    ASSERT_LE(plane.offset + plane.size, map.size);
    const uint64_t first = map.gpu + plane.offset;
    const uint64_t end = first + plane.size;
    // One pixel value everywhere, as the device would render it, keeps
    // the seed independent of how the surface lays its pixels out.
    constexpr uint16_t kPixel = 0xA5C3;
    for (uint64_t i = 0; i + 1 < plane.size; i += 2) {
        memcpy(map.cpu + plane.offset + i, &kPixel, 2);
    }
    cmem_map_flush(&map);
    const std::vector<uint8_t> before(map.cpu + plane.offset, map.cpu + plane.offset + plane.size);

    // Into memory, then into a pixel-pack buffer.
    GLuint buffer = 0;
    gl.glGenBuffers(1, &buffer);
    for (const bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "into a pixel-pack buffer" : "into memory");
        if (packed) {
            gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
            gl.glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(got.size()), nullptr, GL_STREAM_READ);
        }
        c->driver_context->application_flags |= 0x100000;
        RenderedTargets rendered;
        gl.glReadPixels(kX, 0, kReadWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, packed ? nullptr : got.data());
        EXPECT_EQ(Error(c), ok);
        c->driver_context->application_flags &= ~0x100000u;
        if (packed) {
            // Mapping waits for the read's job, which waits for the
            // conversion.
            EXPECT_NE(gl.glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, static_cast<GLsizeiptr>(got.size()),
                                          GL_MAP_READ_BIT),
                      nullptr);
            EXPECT_EQ(gl.glUnmapBuffer(GL_PIXEL_PACK_BUFFER), GL_TRUE);
        }
        const std::vector<RenderedTarget> targets = rendered.Take();
        ASSERT_EQ(targets.size(), 1u) << "one conversion frame";
        EXPECT_TRUE(targets[0].address < first || targets[0].address >= end)
            << "the conversion renders outside the attachment's memory";
        EXPECT_EQ(targets[0].width + 1, static_cast<uint32_t>(kReadWidth));
        EXPECT_EQ(targets[0].height + 1, static_cast<uint32_t>(kHeight));
        EXPECT_TRUE(std::equal(before.begin(), before.end(), map.cpu + plane.offset))
            << "the attachment's bytes are unchanged";
    }
    gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    gl.glDeleteBuffers(1, &buffer);
    cmem_map_release(&map);

    std::vector<uint16_t> stored(static_cast<size_t>(kWidth) * kHeight, 0);
    gl.glReadPixels(0, 0, kWidth, kHeight, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, stored.data());
    ASSERT_EQ(Error(c), ok);
    EXPECT_EQ(stored, std::vector<uint16_t>(stored.size(), kPixel));
}

}  // namespace gles_read_pixels_api_test
