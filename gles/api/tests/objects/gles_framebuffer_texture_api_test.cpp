// Texture images as framebuffer attachments, as an application uses them
// through the GL entry points of libzentgl.so on the emulated device: how
// the completeness test judges an attached level (base level, mipmapped
// filter, mipmap completeness, samples), the pixels read back from it into
// memory and into a pixel-pack buffer, and attach/delete rounds that leave
// nothing behind.
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include <string.h>

#include <functional>
#include <vector>

#include "gles/api/tests/gles_api_fixture.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/egl/egl_context.h"

namespace gles_framebuffer_texture_api_test {

using GlesApiTests::Symbol;

// Declares a member with the prototype's own name and type, whose default initializer looks the
// entry point up by that name. The :: qualifier is needed because the member hides the global
// function inside the struct.
#define FT_GL_FN(name) decltype(&::name) name = Symbol<decltype(&::name)>(#name)
struct Gl {
    FT_GL_FN(glGenTextures);
    FT_GL_FN(glBindTexture);
    FT_GL_FN(glDeleteTextures);
    FT_GL_FN(glTexImage2D);
    FT_GL_FN(glTexImage3D);
    FT_GL_FN(glCopyTexImage2D);
    FT_GL_FN(glFramebufferTextureLayer);
    FT_GL_FN(glTexParameteri);
    FT_GL_FN(glBindRenderbuffer);
    FT_GL_FN(glRenderbufferStorage);
    FT_GL_FN(glRenderbufferStorageMultisample);
    FT_GL_FN(glBindFramebuffer);
    FT_GL_FN(glDeleteFramebuffers);
    FT_GL_FN(glFramebufferTexture2D);
    FT_GL_FN(glFramebufferRenderbuffer);
    FT_GL_FN(glCheckFramebufferStatus);
    FT_GL_FN(glReadPixels);
    FT_GL_FN(glGenBuffers);
    FT_GL_FN(glBindBuffer);
    FT_GL_FN(glBufferData);
    FT_GL_FN(glMapBufferRange);
    FT_GL_FN(glUnmapBuffer);
    FT_GL_FN(glDeleteBuffers);
    FT_GL_FN(glGetError);
};
#undef FT_GL_FN

using Pair = std::pair<GLenum, gles_message_id>;
// A clean call must leave both halves untouched: the GL error code and the message id the driver
// context recorded.
const Pair kNoError{GL_NO_ERROR, GLES_MESSAGE_NO_ERROR};
// With a 16 texel side the levels are 16, 8, 4, 2 and 1 wide, so a full chain is levels 0 to 4.
constexpr GLsizei kSide = 16;

// The helpers and the table must be public: the row lambdas reach them through a reference to this
// base type, and protected members cannot be accessed that way from the class TEST_F derives.
class GlesFramebufferTextureApi : public GlesApiTests::GlesApiContext {
public:  // the table rows build through the fixture
    // Makes an ES 3.2 context current and returns the driver's own state behind the EGL handle, so
    // that tests can look at fields no GL query shows. Callers must check for null, which is the
    // answer when no context exists.
    gles_context* MakeEs32()
    {
        MakeCurrentEs32();
        return contexts.empty() ? nullptr : static_cast<egl_context*>(contexts.back())->gles_context;
    }
    Pair Error(gles_context* context)
    {
        // Copied before glGetError runs, because that call resets the pending error and the pair
        // has to describe one moment.
        const gles_message_id message = context->error_message;
        return {gl.glGetError(), message};
    }
    // Every byte differs from its neighbours and from the bytes of the
    // other levels, so a misplaced or stale pixel shows.
    static std::vector<uint8_t> Pattern(GLsizei side, uint8_t seed)
    {
        std::vector<uint8_t> bytes(static_cast<size_t>(side) * side * 4);
        for (size_t i = 0; i < bytes.size(); ++i) {
            // The sum wraps at 256: with seed 0 the bytes run 0, 7, 14 and so on, and byte 37 is
            // 259 - 256 = 3. Because 7 is odd, 256 bytes in a row are all different. Another seed
            // shifts every byte, so the same offset in two levels never matches.
            bytes[i] = static_cast<uint8_t>(i * 7 + seed);
        }
        return bytes;
    }
    // Levels first..last of 2D texture `name`, RGBA8, level 0 kSide wide.
    void Levels(GLuint name, GLint first, GLint last)
    {
        // The texture stays bound on return. Rows that call glTexParameteri straight after this
        // helper rely on that.
        gl.glBindTexture(GL_TEXTURE_2D, name);
        for (GLint level = first; level <= last; ++level) {
            // Halves per level: 16 >> 1 = 8 and 16 >> 4 = 1. A level above 4 would give a side of
            // 0.
            const GLsizei side = kSide >> level;
            const std::vector<uint8_t> bytes = Pattern(side, static_cast<uint8_t>(level));
            gl.glTexImage2D(GL_TEXTURE_2D, level, GL_RGBA8, side, side, 0, GL_RGBA, GL_UNSIGNED_BYTE, bytes.data());
        }
    }
    void AttachLevel(GLenum attachment, GLuint name, GLint level)
    {
        // Acts on whatever framebuffer is bound for drawing, so the caller binds one first. Name 0
        // detaches what the attachment point holds.
        gl.glFramebufferTexture2D(GL_FRAMEBUFFER, attachment, GL_TEXTURE_2D, name, level);
    }
    void Renderbuffer(GLuint name, GLenum format, GLsizei samples)
    {
        gl.glBindRenderbuffer(GL_RENDERBUFFER, name);
        // A sample count of 0 gives ordinary single-sample storage, so one helper serves both
        // kinds of row.
        gl.glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, format, kSide, kSide);
    }
    // Filled when the fixture object is constructed, which googletest does anew for each test.
    Gl gl;
};

// Each row builds framebuffer object 1 in a fresh ES 3.2 context and asks
// twice: the verdict on a texture attachment is the same on every query.
TEST_F(GlesFramebufferTextureApi, TextureAttachmentStatuses)
{
    struct Row {
        const char* what;
        std::function<void(GlesFramebufferTextureApi&)> build;
        GLenum status;
    };
    using T = GlesFramebufferTextureApi;
    const Row rows[] = {
        {"level 0 of an RGBA8 texture",
         [](T& t) {
             t.Levels(1, 0, 0);
             t.AttachLevel(GL_COLOR_ATTACHMENT0, 1, 0);
         },
         GL_FRAMEBUFFER_COMPLETE},
        {"a level above the base of a texture whose mipmapped filter finds no full chain",
         [](T& t) {
             // Only sides 16 and 8 exist, while the default minification filter uses mipmaps and
             // the default maximum level asks for 4, 2 and 1 as well. Level 1 is not the base
             // level, so the missing levels count against it.
             t.Levels(1, 0, 1);
             t.AttachLevel(GL_COLOR_ATTACHMENT0, 1, 1);
         },
         GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT},
        {"the same level with a filter that uses no mipmaps",
         [](T& t) {
             t.Levels(1, 0, 1);
             t.gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
             t.AttachLevel(GL_COLOR_ATTACHMENT0, 1, 1);
         },
         GL_FRAMEBUFFER_COMPLETE},
        {"the same level once the maximum level makes the chain complete",
         [](T& t) {
             t.Levels(1, 0, 1);
             // The chain now ends at level 1, so the two defined levels are all it needs, even
             // with the mipmapped filter still set.
             t.gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 1);
             t.AttachLevel(GL_COLOR_ATTACHMENT0, 1, 1);
         },
         GL_FRAMEBUFFER_COMPLETE},
        {"a full chain down to 1x1",
         [](T& t) {
             // Sides 16, 8, 4, 2 and 1 are all defined, so level 2 passes with the default filter
             // and level range.
             t.Levels(1, 0, 4);
             t.AttachLevel(GL_COLOR_ATTACHMENT0, 1, 2);
         },
         GL_FRAMEBUFFER_COMPLETE},
        {"the same level when it is the base level",
         [](T& t) {
             t.Levels(1, 0, 1);
             // Levels 2 to 4 are still missing and the filter still uses mipmaps, but a level
             // equal to the base level is accepted without a full chain.
             t.gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 1);
             t.AttachLevel(GL_COLOR_ATTACHMENT0, 1, 1);
         },
         GL_FRAMEBUFFER_COMPLETE},
        {"a depth point holding a mipmapped level is not asked about mipmaps",
         [](T& t) {
             t.gl.glBindTexture(GL_TEXTURE_2D, 1);
             // The same gap as in the colour row that fails: sides 16 and 8 only, default filter.
             // The attachment point is what makes the verdict differ here.
             for (GLint level = 0; level < 2; ++level) {
                 t.gl.glTexImage2D(GL_TEXTURE_2D, level, GL_DEPTH_COMPONENT16, kSide >> level, kSide >> level, 0,
                                   GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT, nullptr);
             }
             t.AttachLevel(GL_DEPTH_ATTACHMENT, 1, 1);
         },
         GL_FRAMEBUFFER_COMPLETE},
        {"a level never defined",
         [](T& t) {
             t.Levels(1, 0, 0);
             // Takes mipmap completeness out of the question, so the missing image at level 3 is
             // the one reason left for the verdict.
             t.gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
             t.AttachLevel(GL_COLOR_ATTACHMENT0, 1, 3);
         },
         GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT},
        {"a texture beside a single-sample renderbuffer: both have fixed sample locations",
         [](T& t) {
             t.Levels(1, 0, 0);
             t.AttachLevel(GL_COLOR_ATTACHMENT0, 1, 0);
             // Zero samples, like the texture, so the two colour attachments agree.
             t.Renderbuffer(2, GL_RGBA8, 0);
             t.gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_RENDERBUFFER, 2);
         },
         GL_FRAMEBUFFER_COMPLETE},
        {"a 4-sample renderbuffer beside a single-sample texture",
         [](T& t) {
             // The renderbuffer is attached before the texture here, the reverse of the row above.
             // Each attachment is usable alone; the 4 samples against the texture's single one
             // cause the verdict.
             t.Renderbuffer(2, GL_DEPTH_COMPONENT16, 4);
             t.gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, 2);
             t.Levels(1, 0, 0);
             t.AttachLevel(GL_COLOR_ATTACHMENT0, 1, 0);
         },
         GL_FRAMEBUFFER_INCOMPLETE_MULTISAMPLE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new context per row starts without textures or framebuffers, so every row can use
        // names 1 and 2 without meeting the state of the row before.
        gles_context* c = MakeEs32();
        ASSERT_NE(c, nullptr);
        // Has to come before build, since the rows attach to the bound framebuffer. GL_FRAMEBUFFER
        // binds it for drawing and for reading, which lets the two queries below ask about the
        // same object.
        gl.glBindFramebuffer(GL_FRAMEBUFFER, 1);
        row.build(*this);
        // An error while building would make the status below say nothing about the attachment, so
        // the test stops here.
        ASSERT_EQ(Error(c), kNoError);
        EXPECT_EQ(gl.glCheckFramebufferStatus(GL_FRAMEBUFFER), row.status);
        EXPECT_EQ(gl.glCheckFramebufferStatus(GL_READ_FRAMEBUFFER), row.status) << "asked again";
        EXPECT_EQ(Error(c), kNoError);
    }
}

// The pattern a level was given comes back from the attached level, read
// into memory and through a pixel-pack buffer, and a level read alone
// gives its own pixels.
TEST_F(GlesFramebufferTextureApi, AnAttachedLevelReadsBackItsPixels)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    Levels(1, 0, 1);
    // Without this the later attachment of level 1 would be incomplete, as levels 2 to 4 are never
    // defined.
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 1);
    AttachLevel(GL_COLOR_ATTACHMENT0, 1, 0);
    ASSERT_EQ(gl.glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    const std::vector<uint8_t> want = Pattern(kSide, 0);
    // Filled with a fixed byte so that a read that writes nothing, or only a part, fails the
    // comparison. Rows are 16 * 4 = 64 bytes, a multiple of the default pack alignment of 4, so no
    // padding appears between them.
    std::vector<uint8_t> got(want.size(), 0xA5);
    gl.glReadPixels(0, 0, kSide, kSide, GL_RGBA, GL_UNSIGNED_BYTE, got.data());
    ASSERT_EQ(Error(c), kNoError);
    EXPECT_EQ(got, want);

    GLuint buffer = 0;
    gl.glGenBuffers(1, &buffer);
    gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
    // 1024 bytes of pixels plus 8 in front, 1032 in all, each preset to 0xA5 so that untouched
    // bytes can be recognised.
    const std::vector<uint8_t> poison(want.size() + 8, 0xA5);
    gl.glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(poison.size()), poison.data(), GL_STREAM_READ);
    // At an offset: the bytes before it keep what the buffer held.
    gl.glReadPixels(0, 0, kSide, kSide, GL_RGBA, GL_UNSIGNED_BYTE, reinterpret_cast<void*>(8));
    ASSERT_EQ(Error(c), kNoError);
    const auto* mapped = static_cast<const uint8_t*>(
        gl.glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, static_cast<GLsizeiptr>(poison.size()), GL_MAP_READ_BIT));
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(mapped, mapped + 8), std::vector<uint8_t>(8, 0xA5));
    // The remaining 1024 bytes must equal the whole image. Both comparisons copy out of the
    // mapping, because the pointer is invalid once the buffer is unmapped.
    EXPECT_EQ(std::vector<uint8_t>(mapped + 8, mapped + poison.size()), want);
    EXPECT_EQ(gl.glUnmapBuffer(GL_PIXEL_PACK_BUFFER), GL_TRUE);
    // While a pack buffer is bound, glReadPixels would treat got.data() below as an offset, so the
    // binding must go before the next read into memory.
    gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    gl.glDeleteBuffers(1, &buffer);

    // Replaces level 0 on the same attachment point of the same framebuffer, so a verdict or
    // surface kept from level 0 would show up here.
    AttachLevel(GL_COLOR_ATTACHMENT0, 1, 1);
    ASSERT_EQ(gl.glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    const std::vector<uint8_t> level1 = Pattern(kSide / 2, 1);
    // Shrinks from 1024 to 8 * 8 * 4 = 256 bytes and refills with the marker, which drops the
    // level 0 pixels from the earlier read.
    got.assign(level1.size(), 0xA5);
    gl.glReadPixels(0, 0, kSide / 2, kSide / 2, GL_RGBA, GL_UNSIGNED_BYTE, got.data());
    ASSERT_EQ(Error(c), kNoError);
    EXPECT_EQ(got, level1);
}

// A layer of a 3D or 2D array texture attached on its own reads back that
// layer's pixels, not the first layer's, into memory and into a pixel-pack
// buffer.  (A copy of it into a texture is a GPU job, whose source layer
// gles_copy_image_egl_test.cpp checks.)
TEST_F(GlesFramebufferTextureApi, AnAttachedLayerReadsBackItsOwnPixels)
{
    constexpr GLsizei kLayers = 4;
    constexpr GLsizei kLayerSide = 4;
    for (const GLenum target : {GL_TEXTURE_3D, GL_TEXTURE_2D_ARRAY}) {
        SCOPED_TRACE(target == GL_TEXTURE_3D ? "3D" : "2D array");
        // The first bind fixes the target of a texture name, so name 1 can serve as a 3D texture
        // and then as an array only in separate contexts.
        gles_context* c = MakeEs32();
        ASSERT_NE(c, nullptr);
        std::vector<uint8_t> all;
        for (GLsizei layer = 0; layer < kLayers; ++layer) {
            // Seeds are 1, 17, 33 and 49 for layers 0 to 3, so equal offsets in two layers always
            // hold different bytes. The expected image below is rebuilt from the same formula.
            const std::vector<uint8_t> bytes = Pattern(kLayerSide, static_cast<uint8_t>(16 * layer + 1));
            // glTexImage3D takes the layers one after another: 64 bytes each, 256 in total.
            all.insert(all.end(), bytes.begin(), bytes.end());
        }
        gl.glBindTexture(target, 1);
        gl.glTexImage3D(target, 0, GL_RGBA8, kLayerSide, kLayerSide, kLayers, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                        all.data());
        gl.glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        gl.glBindFramebuffer(GL_FRAMEBUFFER, 1);
        // Starts away from layer 0 and then goes down and up again, so neither a read fixed to the
        // first layer nor one stuck on the previous layer can pass.
        for (const GLint layer : {2, 0, 3}) {
            SCOPED_TRACE(layer);
            gl.glFramebufferTextureLayer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, 1, 0, layer);
            ASSERT_EQ(gl.glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
            std::vector<uint8_t> got(static_cast<size_t>(kLayerSide) * kLayerSide * 4, 0xA5);
            gl.glReadPixels(0, 0, kLayerSide, kLayerSide, GL_RGBA, GL_UNSIGNED_BYTE, got.data());
            ASSERT_EQ(Error(c), kNoError);
            const std::vector<uint8_t> want = Pattern(kLayerSide, static_cast<uint8_t>(16 * layer + 1));
            EXPECT_EQ(got, want);
            // The same through a pixel-pack buffer.
            GLuint buffer = 0;
            gl.glGenBuffers(1, &buffer);
            gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
            gl.glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(got.size()), nullptr, GL_STREAM_READ);
            // The null pointer means offset 0 in the bound pack buffer.
            gl.glReadPixels(0, 0, kLayerSide, kLayerSide, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
            ASSERT_EQ(Error(c), kNoError);
            const auto* mapped = static_cast<const uint8_t*>(
                gl.glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, static_cast<GLsizeiptr>(got.size()), GL_MAP_READ_BIT));
            ASSERT_NE(mapped, nullptr);
            EXPECT_EQ(std::vector<uint8_t>(mapped, mapped + got.size()), want);
            gl.glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
            // The next layer reads into memory first, which needs the pack binding cleared.
            gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
            gl.glDeleteBuffers(1, &buffer);
            gl.glBindFramebuffer(GL_FRAMEBUFFER, 1);
        }
    }
}

// Attaching, judging, detaching and deleting textures keep no registration
// and no reference behind: the leak check at exit sees what a round left.
TEST_F(GlesFramebufferTextureApi, AttachDetachDeleteRoundsLeaveNothing)
{
    gles_context* c = MakeEs32();
    ASSERT_NE(c, nullptr);
    // Each round creates and deletes the same names, so objects are built anew 1000 times and
    // anything left by one round adds up.
    for (int round = 0; round < 1000; ++round) {
        gl.glBindFramebuffer(GL_FRAMEBUFFER, 1);
        gl.glBindTexture(GL_TEXTURE_2D, 1);
        gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 8, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        gl.glBindTexture(GL_TEXTURE_2D, 2);
        gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH24_STENCIL8, 8, 4, 0, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8,
                        nullptr);
        AttachLevel(GL_COLOR_ATTACHMENT0, 1, 0);
        // One call fills both the depth and the stencil point with texture 2.
        AttachLevel(GL_DEPTH_STENCIL_ATTACHMENT, 2, 0);
        if (gl.glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
            ADD_FAILURE() << "round " << round;
            // Stops at the first bad round instead of reporting the same failure up to 1000 times.
            break;
        }
        // Only the colour texture is detached by hand. Texture 2 is still attached when it is
        // deleted, so deletion has to detach it from the bound framebuffer, and both ways are
        // exercised.
        AttachLevel(GL_COLOR_ATTACHMENT0, 0, 0);
        const GLuint names[2] = {1, 2};
        gl.glDeleteTextures(2, names);
        // The count of 1 takes just the first entry, framebuffer 1. It is still bound, and
        // deleting a bound framebuffer returns the binding to the default one.
        gl.glDeleteFramebuffers(1, names);
    }
    // Nothing in the loop calls glGetError, and a GL error stays pending until it is fetched, so
    // this one check covers all the rounds.
    EXPECT_EQ(Error(c), kNoError);
    EXPECT_EQ(c->framebuffers.draw_framebuffer, c->framebuffers.default_draw_framebuffer);
}

}  // namespace gles_framebuffer_texture_api_test
