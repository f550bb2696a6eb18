// glCopyImageSubData: the checks of both sides.  The copy itself is a
// GPU job, whose texels the emulated device does not write: the jobs are
// looked at in gles_copy_image_egl_test.cpp.
#include "gles/cstate/objects/texture/gles_copy_image.h"
#include "gles/cstate/objects/texture/gles_texture_image_3d.h"

#include <vector>

#include "gles/cobj/cobj_cpu.h"
#include "gles/cobj/gles_format.h"
#include "gles/cstate/state/gles_names.h"
#include "gles/cstate/objects/framebuffer/gles_renderbuffer.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/texture/gles_texture_parameter.h"
#include "gles/cstate/tests/gles_state_fixture.h"

namespace {

// Drives the GL entry points on an ES 3 context to test two things: which error an image copy
// reports for a bad source, destination or box, and how client images land in the layers of an
// array texture. SetUp generates six texture names without binding them, and a test gives storage
// to the ones it needs. Results come back either as the context's recorded error or as bytes read
// from a texture level. One name is left unbound on purpose by the copy test, so binding all of
// them in SetUp would break a case.
class GlesCopyImage : public GlesStateTest {
protected:
    void SetUp() override
    {
        GlesStateTest::SetUp();
        c = Create(3);
        ASSERT_NE(nullptr, c);
        gles_gen_textures(c, 6, names);
    }
    void TearDown() override
    {
        // SetUp can stop at its assertion with c still null, and TearDown runs even then. Deletion
        // comes before the base class is torn down. The name renderbuffer stays 0 in a test that
        // makes none, and GL ignores a 0 name on deletion.
        if (c != nullptr) {
            gles_delete_textures(c, 6, names);
            gles_delete_renderbuffers(c, 1, &renderbuffer);
        }
        GlesStateTest::TearDown();
    }
    void Define(uint32_t name, GLenum internal, GLenum format, GLenum type, int32_t width, int32_t height,
                const void* texels)
    {
        gles_bind_texture(c, GL_TEXTURE_2D, name);
        gles_tex_image_2d(c, GL_TEXTURE_2D, 0, static_cast<GLint>(internal), width, height, 0, format, type, texels);
        // GL's default minifying filter wants mipmaps, so a texture with only level 0 would count
        // as incomplete and could fail a copy for the wrong reason.
        gles_tex_parameter(c, GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    }
    // Index selects the layer of an array texture. The result is compared with tightly packed
    // client bytes, so a 2 x 2 RGBA8 layer gives 16.
    std::vector<uint8_t> Texels(uint32_t name, uint32_t width, uint32_t height, uint32_t index = 0)
    {
        return LevelTexels(c, name, width, height, index);
    }

    gles_context* c = nullptr;
    uint32_t names[6] = {};
    uint32_t renderbuffer = 0;
};

TEST_F(GlesCopyImage, BothSidesAreCheckedBeforeAnythingIsCopied)
{
    // Large enough for the biggest upload below: 8 x 8 texels of 8 bytes take 512 of its 2048
    // bytes.
    const std::vector<uint8_t> zeros(16 * 16 * 8, 0);
    Define(names[0], GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 8, 8, zeros.data());
    Define(names[1], GL_RGBA16UI, GL_RGBA_INTEGER, GL_UNSIGNED_SHORT, 8, 8, zeros.data());
    gles_bind_texture(c, GL_TEXTURE_2D, names[2]);
    // 8 x 8 texels are 2 x 2 blocks of 8 bytes, hence the image size of 32. The 2 x 2 texture
    // further down still needs one whole block, hence 8.
    gles_compressed_tex_image_2d(c, GL_TEXTURE_2D, 0, GL_COMPRESSED_RGB8_ETC2, 8, 8, 0, 32, zeros.data());
    gles_tex_parameter(c, GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gles_bind_texture(c, GL_TEXTURE_2D, names[4]);
    gles_compressed_tex_image_2d(c, GL_TEXTURE_2D, 0, GL_COMPRESSED_RGB8_ETC2, 2, 2, 0, 8, zeros.data());
    gles_tex_parameter(c, GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    // Level 1 exists but is not the half of level 0.
    Define(names[5], GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 8, 8, zeros.data());
    // A complete chain would have 4 x 4 here. The case that reads this level expects the
    // incomplete-texture error although the filter is GL_NEAREST.
    gles_tex_image_2d(c, GL_TEXTURE_2D, 1, GL_RGBA8, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, zeros.data());
    gles_gen_renderbuffers(c, 1, &renderbuffer);
    gles_bind_renderbuffer(c, GL_RENDERBUFFER, renderbuffer);
    // Size and format match names[0], so the sample count is the only difference the renderbuffer
    // case can be refused for.
    gles_renderbuffer_storage_multisample(c, GL_RENDERBUFFER, 4, GL_RGBA8, 8, 8);
    // GL keeps the first error until it is read, so one left by the setup would be mistaken for
    // the result of the first case.
    ASSERT_EQ(GLES_ERROR_NONE, TakeError(c).kind);
    struct Case {
        uint32_t src;
        GLenum src_target;
        GLint src_level;
        int32_t src_x;
        uint32_t dst;
        GLenum dst_target;
        int32_t width;
        int32_t depth;
        uint32_t kind;
        gles_message_id message;
    };
    // Some rows hold two faults, which pins the order of the checks. Copies from names[0] to
    // names[1] also differ in texel size (4 against 8 bytes), yet a negative depth, a bad target
    // or an undefined level must be reported first. In the row with x 6, the box ends at 6 + 4 =
    // 10, past the width of 8. In the row with x 2, the box starts inside a 4-texel block.
    const Case cases[] = {
        {names[0], GL_TEXTURE_2D, 0, 0, names[1], GL_TEXTURE_2D, 4, -1, GLES_ERROR_INVALID_VALUE,
         GLES_MESSAGE_INVALID_DIMENSIONS},
        {names[3], GL_TEXTURE_2D, 0, 0, names[1], GL_TEXTURE_2D, 4, 1, GLES_ERROR_INVALID_VALUE,
         GLES_MESSAGE_NAME_NOT_GENERATED},  // generated, never bound
        {names[0], GL_TEXTURE_BUFFER, 0, 0, names[1], GL_TEXTURE_2D, 4, 1, GLES_ERROR_INVALID_ENUM,
         GLES_MESSAGE_TARGET_NOT_ACCEPTED},
        {names[0], GL_TEXTURE_3D, 0, 0, names[1], GL_TEXTURE_2D, 4, 1, GLES_ERROR_INVALID_ENUM,
         GLES_MESSAGE_TEXTURE_TARGET_MISMATCH},
        {names[0], GL_TEXTURE_2D, 1, 0, names[1], GL_TEXTURE_2D, 4, 1, GLES_ERROR_INVALID_VALUE,
         GLES_MESSAGE_LEVEL_NOT_ACCEPTED},
        {names[5], GL_TEXTURE_2D, 1, 0, names[0], GL_TEXTURE_2D, 2, 1, GLES_ERROR_INVALID_OPERATION,
         GLES_MESSAGE_TEXTURE_INCOMPLETE},
        {renderbuffer, GL_RENDERBUFFER, 0, 0, names[0], GL_TEXTURE_2D, 4, 1, GLES_ERROR_INVALID_OPERATION,
         GLES_MESSAGE_SAMPLE_COUNTS_DIFFER},
        {names[0], GL_TEXTURE_2D, 0, 0, names[1], GL_TEXTURE_2D, 4, 1, GLES_ERROR_INVALID_OPERATION,
         GLES_MESSAGE_BITS_PER_PIXEL_DIFFER},  // 4 and 8 bytes a texel
        {names[0], GL_TEXTURE_2D, 0, 6, names[0], GL_TEXTURE_2D, 4, 1, GLES_ERROR_INVALID_VALUE,
         GLES_MESSAGE_INVALID_DIMENSIONS},
        {names[2], GL_TEXTURE_2D, 0, 2, names[1], GL_TEXTURE_2D, 4, 1, GLES_ERROR_INVALID_VALUE,
         GLES_MESSAGE_COMPRESSED_BLOCK_ALIGNMENT},
        // One ETC2 block of 8 bytes is one GL_RGBA16UI texel.
        {names[2], GL_TEXTURE_2D, 0, 4, names[1], GL_TEXTURE_2D, 4, 1, GLES_ERROR_NONE, static_cast<gles_message_id>(0)},
        // The whole of a 2 x 2 image is half a block: it lands on no
        // texel, and nothing happens.
        {names[4], GL_TEXTURE_2D, 0, 0, names[1], GL_TEXTURE_2D, 2, 1, GLES_ERROR_NONE, static_cast<gles_message_id>(0)},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(testing::Message() << "source " << t.src << " x " << t.src_x << " width " << t.width);
        // The box is square, its height being the width of the case, and the remaining offsets and
        // the destination level are 0. Only the source x can therefore push a box out of bounds or
        // off a block edge.
        gles_copy_image_sub_data(c, t.src, t.src_target, t.src_level, t.src_x, 0, 0, t.dst, t.dst_target, 0, 0, 0,
                                 0, t.width, t.width, t.depth);
        const gles_error_pair error = TakeError(c);
        EXPECT_EQ(t.kind, error.kind);
        // The message matters only for a refused copy; the accepted rows carry 0 there.
        if (t.kind != GLES_ERROR_NONE) {
            EXPECT_EQ(t.message, error.message);
        }
    }
}

// The layers of an array level take their texels one client image after
// the other; GL_UNPACK_SKIP_IMAGES skips whole images of the source.
TEST_F(GlesCopyImage, ArrayLayersTakeOneClientImageEach)
{
    // Four client images of 2 x 2 RGBA8 texels, 16 bytes each. The texture has three layers, so
    // the fourth image is never uploaded.
    std::vector<uint8_t> texels(2 * 2 * 4 * 4);
    for (size_t i = 0; i < texels.size(); ++i) {
        // The high digit names the image and the low one the byte within it, so a misplaced layer
        // shows at once: byte 37 is 37 / 16 = 2 and 37 % 16 = 5, giving 0x25.
        texels[i] = static_cast<uint8_t>(i / 16 * 0x10 + i % 16);  // image n: 0xn0..0xnF
    }
    gles_bind_texture(c, GL_TEXTURE_2D_ARRAY, names[0]);
    gles_tex_image_3d(c, GL_TEXTURE_2D_ARRAY, 0, GL_RGBA8, 2, 2, 3, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    ASSERT_EQ(GLES_ERROR_NONE, TakeError(c).kind);
    for (uint32_t layer = 0; layer < 3; ++layer) {
        SCOPED_TRACE(layer);
        const std::vector<uint8_t> got = Texels(names[0], 2, 2, layer);
        EXPECT_EQ(std::vector<uint8_t>(texels.begin() + layer * 16, texels.begin() + layer * 16 + 16), got);
    }
    // With no image height set, an image is 2 rows of 8 bytes, so skipping 2 of them starts the
    // read at byte 32. That is the range compared below.
    gles_pixel_storei(c, GL_UNPACK_SKIP_IMAGES, 2);
    gles_tex_sub_image_3d(c, GL_TEXTURE_2D_ARRAY, 0, 0, 0, 1, 2, 2, 1, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    // Unpack state belongs to the context and would shift any later upload from client memory.
    gles_pixel_storei(c, GL_UNPACK_SKIP_IMAGES, 0);
    ASSERT_EQ(GLES_ERROR_NONE, TakeError(c).kind);
    EXPECT_EQ(std::vector<uint8_t>(texels.begin() + 32, texels.begin() + 48), Texels(names[0], 2, 2, 1))
        << "image 2 of the source into layer 1";
    // The partial upload must leave the neighbouring layer as it was.
    EXPECT_EQ(std::vector<uint8_t>(texels.begin(), texels.begin() + 16), Texels(names[0], 2, 2, 0));
}

}  // namespace
