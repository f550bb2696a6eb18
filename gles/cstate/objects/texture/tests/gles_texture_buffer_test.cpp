// The buffer-backed level 0 of a buffer texture, built straight from a
// range of a buffer's store.
#include "gles/cstate/objects/texture/gles_texture_buffer.h"

#include "gles/cobj/gles_format.h"
#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/tests/gles_state_fixture.h"

namespace {

class GlesTextureBufferAttach : public GlesStateTest {};

TEST_F(GlesTextureBufferAttach, TexelsAreWholeTexelsOfTheRangeInsideTheStore)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    gles_context_buffer* buffer = StoredBuffer(c, 7, 128);
    ASSERT_NE(nullptr, buffer);
    GLuint name = 0;
    gles_gen_textures(c, 1, &name);
    gles_bind_texture(c, GL_TEXTURE_BUFFER, name);
    gles_texture* texture = gles_texture_bound(c, GLES_TEXTURE_KIND_BUFFER);
    ASSERT_NE(nullptr, texture);
    const uint32_t rgba32f = gles_format_texture_buffer_row(GL_RGBA32F);
    gles_texture_master* master = gles_texture_master_of(texture);
    const struct {
        uint32_t offset;
        uint32_t size;
        uint32_t texels;
    } cases[] = {
        {96, 16, 1},  // one 16-byte texel
        {120, 16, 0}, // 8 bytes left in the store: no whole texel
        {0, 64, 4},
        {0, 1000, 8}, // limited to the store
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << t.offset << " size " << t.size);
        ASSERT_EQ(0, gles_texture_begin_level_update(texture, 0, 0));
        master->buffer_range = 1;
        int changed = 0;
        EXPECT_EQ(1, gles_texture_buffer_attach(texture, buffer, rgba32f, t.offset, t.size, &changed));
        gles_texture_end_update(texture, changed);
        const gles_texture_image* image = gles_texture_image_at(texture, 0);
        ASSERT_NE(nullptr, image);
        EXPECT_EQ(t.texels, image->image.size[0]);
        EXPECT_EQ(t.texels != 0, image->image.primary != nullptr);
        EXPECT_EQ(t.offset, master->buffer_offset);
    }
    EXPECT_EQ(GLES_ERROR_NONE, TakeError(c).kind);
    gles_delete_textures(c, 1, &name);
}

// A buffer's store changes after glTexBufferRange: the refresh of a
// texture that holds the buffer rebuilds level 0 over its range of the new
// store; a texture holding another buffer is left alone.
TEST_F(GlesTextureBufferAttach, ARefreshRebuildsTheLevelOfTheBufferItHolds)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    gles_context_buffer* held = StoredBuffer(c, 7, 512);
    gles_context_buffer* other = StoredBuffer(c, 8, 512);
    ASSERT_NE(nullptr, held);
    ASSERT_NE(nullptr, other);
    GLuint name = 0;
    gles_gen_textures(c, 1, &name);
    gles_bind_texture(c, GL_TEXTURE_BUFFER, name);
    gles_texture* texture = gles_texture_bound(c, GLES_TEXTURE_KIND_BUFFER);
    ASSERT_NE(nullptr, texture);
    uint32_t offset = 0;
    int status = -1;
    EXPECT_EQ(0, gles_texture_buffer_refresh(texture, held, gles_buffer_of(held), &offset, &status))
        << "no buffer attached yet";
    EXPECT_EQ(1, status);
    gles_tex_buffer_range(c, GL_TEXTURE_BUFFER, GL_RGBA32F, 7, 256, 128);
    EXPECT_EQ(GLES_ERROR_NONE, TakeError(c).kind);
    const gles_texture_image* image = gles_texture_image_at(texture, 0);
    ASSERT_NE(nullptr, image);
    EXPECT_EQ(8u, image->image.size[0]);

    // The store shrinks to 288 bytes: 32 of the range remain, two texels.
    gles_bind_buffer(c, GL_COPY_WRITE_BUFFER, 7);
    gles_buffer_data(c, GL_COPY_WRITE_BUFFER, 288, nullptr, GL_STATIC_DRAW);
    held = gles_get_bound_buffer(c, GLES_BUFFER_COPY_WRITE);
    EXPECT_EQ(0, gles_texture_buffer_refresh(texture, other, gles_buffer_of(other), &offset, &status))
        << "another buffer";
    EXPECT_EQ(8u, image->image.size[0]);
    EXPECT_EQ(1, gles_texture_buffer_refresh(texture, held, gles_buffer_of(held), &offset, &status));
    EXPECT_EQ(1, status);
    EXPECT_EQ(256u, offset);
    image = gles_texture_image_at(texture, 0);
    ASSERT_NE(nullptr, image);
    EXPECT_EQ(2u, image->image.size[0]);
    EXPECT_EQ(GLES_ERROR_NONE, TakeError(c).kind);
    gles_delete_textures(c, 1, &name);
}

}  // namespace
