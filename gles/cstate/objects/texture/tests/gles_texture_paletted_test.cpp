// Paletted images whose palette and indices an OpenGL ES 3 application
// keeps in a pixel-unpack buffer: the texels expanded from the buffer's
// store are those expanded from the same bytes in client memory.
#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/tests/gles_state_fixture.h"

namespace gles_texture_paletted_test {

constexpr GLenum kPalette8Rgba8 = 0x8B96;  // GL_PALETTE8_RGBA8_OES
constexpr GLenum kPalette4Rgba8 = 0x8B91;  // GL_PALETTE4_RGBA8_OES

class GlesTexturePaletted : public GlesStateTest {
protected:
    void SetUp() override
    {
        GlesStateTest::SetUp();
        c = Create(3);
        ASSERT_NE(nullptr, c);
        gles_gen_textures(c, 2, names);
        gles_gen_buffers(c, 1, &buffer);
    }
    void TearDown() override
    {
        if (c != nullptr) {
            gles_bind_buffer(c, GL_PIXEL_UNPACK_BUFFER, 0);
            gles_delete_buffers(c, 1, &buffer);
            gles_delete_textures(c, 2, names);
        }
        GlesStateTest::TearDown();
    }
    // Binds the unpack buffer with `skip` bytes of 0xA5 before `data`.
    void Unpack(const std::vector<uint8_t>& data, size_t skip)
    {
        std::vector<uint8_t> store(skip, 0xA5);
        store.insert(store.end(), data.begin(), data.end());
        gles_bind_buffer(c, GL_PIXEL_UNPACK_BUFFER, buffer);
        gles_buffer_data(c, GL_PIXEL_UNPACK_BUFFER, static_cast<GLsizeiptr>(store.size()), store.data(),
                         GL_STATIC_DRAW);
    }
    void Define(GLuint name, GLenum format, GLint level, GLsizei side, const std::vector<uint8_t>& data,
                const void* pointer)
    {
        gles_bind_texture(c, GL_TEXTURE_2D, name);
        gles_compressed_tex_image_2d(c, GL_TEXTURE_2D, level, format, side, side, 0,
                                     static_cast<GLsizei>(data.size()), pointer);
    }

    gles_context* c = nullptr;
    GLuint names[2] = {};
    GLuint buffer = 0;
};

TEST_F(GlesTexturePaletted, IndicesInAnUnpackBufferExpandThroughItsPalette)
{
    // 256 RGBA8 entries, then the 2 x 2 level's indices.
    std::vector<uint8_t> data(256 * 4 + 4);
    for (uint32_t k = 0; k < 256; ++k) {
        data[k * 4 + 0] = static_cast<uint8_t>(k);
        data[k * 4 + 1] = static_cast<uint8_t>(255 - k);
        data[k * 4 + 2] = static_cast<uint8_t>(k ^ 0x5A);
        data[k * 4 + 3] = static_cast<uint8_t>(k | 0x80);
    }
    const uint8_t indices[4] = {3, 7, 200, 255};
    std::vector<uint8_t> expected;
    for (int i = 0; i < 4; ++i) {
        data[1024 + i] = indices[i];
        expected.insert(expected.end(), data.begin() + indices[i] * 4, data.begin() + indices[i] * 4 + 4);
    }
    const struct {
        const char* name;
        size_t skip;
    } cases[] = {
        {"at an offset past other bytes", 12},
        {"at offset 0, which is data and not an empty level", 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Unpack(data, k.skip);
        Define(names[0], kPalette8Rgba8, 0, 2, data, reinterpret_cast<const void*>(k.skip));
        ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(c));
        GLint width = 0;
        gles_get_tex_level_parameteriv(c, GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
        EXPECT_EQ(2, width);
        EXPECT_EQ(expected, LevelTexels(c, names[0], 2, 2));
    }

    // A store that ends one byte short of the data is refused before the
    // level changes.
    Unpack(std::vector<uint8_t>(data.begin(), data.end() - 1), 12);
    Define(names[0], kPalette8Rgba8, 0, 2, data, reinterpret_cast<const void*>(12));
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INPUT_TOO_SMALL);
    EXPECT_EQ(expected, LevelTexels(c, names[0], 2, 2));
}

TEST_F(GlesTexturePaletted, EveryLevelOfABufferedChainMatchesClientMemory)
{
    // 16 RGBA8 entries, then 4-bit indices of a 4 x 4 and a 2 x 2 level.
    std::vector<uint8_t> data(16 * 4 + 8 + 2);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 37 + 11);
    }
    Define(names[0], kPalette4Rgba8, -1, 4, data, data.data());
    ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(c));
    Unpack(data, 20);
    Define(names[1], kPalette4Rgba8, -1, 4, data, reinterpret_cast<const void*>(20));
    ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(c));
    EXPECT_EQ(LevelTexels(c, names[0], 4, 4, 0), LevelTexels(c, names[1], 4, 4, 0));
    EXPECT_EQ(LevelTexels(c, names[0], 2, 2, 1), LevelTexels(c, names[1], 2, 2, 1));
    // Each texel is an entry of the palette.
    const std::vector<uint8_t> level1 = LevelTexels(c, names[1], 2, 2, 1);
    for (size_t t = 0; t < 4; ++t) {
        bool found = false;
        for (size_t k = 0; k < 16 && !found; ++k) {
            found = std::equal(level1.begin() + t * 4, level1.begin() + t * 4 + 4, data.begin() + k * 4);
        }
        EXPECT_TRUE(found) << "texel " << t;
    }
}

}  // namespace gles_texture_paletted_test
