// Texture objects through their command bodies on contexts of the emulated
// device: names and bindings, the master records and the update protocol
// between two contexts of one share group, the level grid, the two-
// dimensional image commands with their errors, the level queries, the
// layout rules, the mipmap requests and the shared-exponent packing.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "gles/cframe/cframe_flush.h"
#include "gles/cframe/cframe_target_texture.h"
#include "gles/cframe/deps/cdeps_tracker.h"
#include "gles/cobj/cobj_cpu.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/texture/gles_texture_image_3d.h"
#include "gles/cstate/objects/texture/gles_texture_parameter.h"
#include "gles/cstate/objects/texture/gles_texture_storage.h"
#include "gles/cstate/tests/gles_state_fixture.h"
#include "gles/cstate/state/gles_strings.h"

namespace gles_texture_test {

// Drives the texture commands directly and checks both the reported error and the state they
// leave. Define goes through gles_tex_image_2d, Bound and Level then reach the context's own
// texture object and its level records, and Texels copies a level's surface back to memory so it
// can be compared byte for byte with what was uploaded. Shared adds a second context for the tests
// about one master record seen from two sides. The helpers hold no state of their own; what a test
// leaves behind lives in its contexts.
class GlesTexture : public GlesStateTest {
protected:
    // A second context sharing the first one's objects.
    gles_context* Shared(gles_context* share)
    {
        // The new context comes from the same device as its partner and is added to the fixture's
        // list of contexts. The check is an EXPECT because a gtest ASSERT cannot be used in a
        // function that returns a value; callers therefore have to test the result for null
        // themselves before using it.
        gles_context* context = gles_context_create(device, share, 3, 2, 0, 0, 0, 0, 0);
        EXPECT_NE(nullptr, context);
        if (context != nullptr) {
            contexts.push_back(context);
        }
        return context;
    }
    // The target is an index of the GLES_TEXTURE_KIND family and not a GL enum, so GL_TEXTURE_2D
    // must not be passed here. The object returned belongs to this one context: two contexts of a
    // share group get different objects for the same name, with one master record behind them.
    static gles_texture* Bound(gles_context* c, uint32_t target = GLES_TEXTURE_KIND_2D)
    {
        return gles_texture_bound(c, target);
    }
    // The index is a position in the texture's grid, (level x layers + layer) x faces + face. For
    // a two-dimensional texture with one layer and one face that is simply the level; for a cube
    // map level 1 starts at index 6.
    static gles_texture_image* Level(gles_context* c, uint32_t index, uint32_t target = GLES_TEXTURE_KIND_2D)
    {
        return gles_texture_image_at(Bound(c, target), index);
    }
    // The texels of a level, read back in the client layout of the row.
    static std::vector<uint8_t> Texels(gles_texture_image* image, uint32_t row, uint32_t bytes_per_texel)
    {
        // This takes a reference that is given back after the copy. The level must have a surface:
        // one defined with zero width has a null primary and nothing to read, which is why tests
        // assert the primary or upload real texels first.
        cobj_surface_instance* instance = cobj_surface_get_instance(image->image.primary);
        const uint32_t width = image->image.size[0];
        const uint32_t height = image->image.size[1];
        // The cast widens the product before the multiplication, so the byte count is computed in
        // size_t and not in 32 bits.
        std::vector<uint8_t> out(static_cast<size_t>(width) * height * bytes_per_texel);
        cobj_cpu_image cpu{};
        cpu.base = reinterpret_cast<uint64_t>(out.data());
        // The horizontal and vertical steps are given in bits, the depth step in bytes. For a 16 x
        // 16 level of 4-byte texels that makes 32 bits per texel, 512 bits per row and 1024 bytes
        // for the slice. Rows are packed without padding, so the result compares directly with a
        // tightly packed upload.
        cpu.x_step_bits = static_cast<int32_t>(bytes_per_texel * 8);
        cpu.x_step_bytes = bytes_per_texel;
        cpu.y_step_bits = static_cast<int32_t>(width * bytes_per_texel * 8);
        cpu.z_step_bytes = out.size();
        // The format word comes from the row while the steps come from bytes_per_texel, so the
        // caller must pass a texel size that fits the row, such as 4 for GL_RGBA8. Nothing here
        // checks that the two agree.
        cpu.format = gles_format_client_word(row);
        cpu.extent[0] = width;
        cpu.extent[1] = height;
        cpu.extent[2] = 1;
        cobj_surface_view view;
        cobj_surface_view_init(&view, instance);
        EXPECT_EQ(0, cobj_surface_view_copy_to_memory(&cpu, &view));
        cobj_surface_instance_release(instance);
        return out;
    }
    // The defaults give an RGBA8 upload without data. What a null pointer means depends on the
    // context: with a buffer bound to GL_PIXEL_UNPACK_BUFFER it is offset 0 into that buffer, and
    // the tests of unpack buffers rely on this.
    static void Define(gles_context* c, GLenum target, GLint level, GLenum internal, GLsizei width, GLsizei height,
                       GLenum format = GL_RGBA, GLenum type = GL_UNSIGNED_BYTE, const void* data = nullptr)
    {
        gles_tex_image_2d(c, target, level, static_cast<GLint>(internal), width, height, 0, format, type, data);
    }
    static uint32_t Row(GLenum internal) { return gles_format_row_for_sized(internal); }
};

// A name takes its target from its first bind and keeps it, so the same name is refused at another
// target later. Each refused call is followed by a look at the binding or the error, because a
// refusal must leave the unit as it was.
TEST_F(GlesTexture, NamesAndBindingsKeepTheirTargets)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    // A count of zero is valid and touches no output, so a null array is accepted; a negative
    // count is an error of its own.
    gles_gen_textures(c, 0, nullptr);
    EXPECT_NO_GL_ERROR(c);
    GLuint names[2] = {};
    gles_gen_textures(c, -1, names);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_N_NEGATIVE);
    gles_gen_textures(c, 2, names);
    EXPECT_EQ(GL_FALSE, gles_is_texture(c, names[0])) << "generated, never bound";
    // The first bind turns the generated name into a texture and makes it a cube map, which is
    // what the bind to GL_TEXTURE_2D further down collides with.
    gles_bind_texture(c, GL_TEXTURE_CUBE_MAP, names[0]);
    EXPECT_EQ(GL_TRUE, gles_is_texture(c, names[0]));
    EXPECT_EQ(names[0], gles_bound_texture_name(c, GLES_TEXTURE_KIND_CUBE_MAP));

    gles_bind_texture(c, GL_TEXTURE_2D, names[1]);
    gles_bind_texture(c, GL_TEXTURE_2D, names[0]);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_TEXTURE_TARGET_MISMATCH);
    EXPECT_EQ(names[1], gles_bound_texture_name(c, GLES_TEXTURE_KIND_2D)) << "the unit keeps its binding";

    // Deletion skips zero and names that were never created without raising an error, so one array
    // may mix them with real names.
    const GLuint unknown[2] = {0, 12345};
    gles_delete_textures(c, 2, unknown);
    EXPECT_NO_GL_ERROR(c);
    gles_delete_textures(c, 1, &names[1]);
    EXPECT_EQ(0u, gles_bound_texture_name(c, GLES_TEXTURE_KIND_2D)) << "the default texture takes the unit";
    EXPECT_EQ(GL_FALSE, gles_is_texture(c, names[1]));
    EXPECT_NO_GL_ERROR(c);

    // A face is not a binding target; ES 1.1 has no 3D textures.
    gles_bind_texture(c, GL_TEXTURE_CUBE_MAP_POSITIVE_X, 7);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
    gles_context* es1 = Create(1);
    ASSERT_NE(nullptr, es1);
    gles_bind_texture(es1, GL_TEXTURE_3D, 1);
    EXPECT_GL_ERROR(es1, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
    // Units are recorded in masks of three 32-bit words, which have room for units 0 to 95. Unit
    // 96 is the first one past that, and selecting it returns 0 with an error.
    EXPECT_EQ(0, gles_texture_select_unit(c, GL_TEXTURE0 + 96));
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TEXTURE_NOT_ACCEPTED);
}

// The flags and the face count of a new master record depend on the target alone. The record is
// already at version 2 when the bind returns, since the bind also grows the grid to its first
// level, and the context's object has caught up with it.
TEST_F(GlesTexture, MasterRecordsStartWithTheFlagsOfTheirTarget)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    const struct {
        GLenum target;
        uint32_t index;
        uint32_t flags;
        uint32_t faces;
    } cases[] = {
        {GL_TEXTURE_2D, GLES_TEXTURE_KIND_2D, 0x202D, 1},
        {GL_TEXTURE_CUBE_MAP, GLES_TEXTURE_KIND_CUBE_MAP, 0x202D, 6},
        {GL_TEXTURE_EXTERNAL_OES, GLES_TEXTURE_KIND_EXTERNAL, 0x200D, 1},
        {GL_TEXTURE_2D_MULTISAMPLE, GLES_TEXTURE_KIND_2D_MULTISAMPLE, 0x2005, 1},
        {GL_TEXTURE_CUBE_MAP_ARRAY, GLES_TEXTURE_KIND_CUBE_MAP_ARRAY, 0x202D, 6},
        {GL_TEXTURE_BUFFER, GLES_TEXTURE_KIND_BUFFER, 0x2005, 1},
    };
    GLuint name = 10;
    // The name is raised before use, so the cases take the fresh names 11 to 16. Reusing a name
    // would fail, because its target is fixed by its first bind.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.target);
        gles_bind_texture(c, k.target, ++name);
        gles_texture* texture = Bound(c, k.index);
        ASSERT_NE(nullptr, texture);
        const gles_texture_master* master = gles_texture_master_of(texture);
        EXPECT_EQ(k.flags, master->header.flags);
        EXPECT_EQ(2u, master->header.version) << "the first grid growth";
        EXPECT_EQ(k.faces, master->faces);
        // Equal versions mean this context has nothing left to take over from the master record; a
        // master version ahead of the object's is what a later bind reacts to.
        EXPECT_EQ(master->header.version, texture->base.version);
        EXPECT_EQ(1u, texture->levels);
    }
    EXPECT_NO_GL_ERROR(c);
}

// The arguments of the index function are level, layer, face, then the grid's layer and face
// counts. Worked through, the three checks give (2 x 1 + 0) x 6 + 3 = 15, (3 x 4 + 2) x 1 + 0 = 14
// and (1 x 3 + 2) x 6 + 5 = 35.
TEST_F(GlesTexture, TheGridIndexCountsLevelsLayersAndFaces)
{
    // (level x Y + layer) x F + face.
    EXPECT_EQ(2u * 6 + 3, gles_texture_grid_index(2, 0, 3, 1, 6));
    EXPECT_EQ((3u * 4 + 2) * 1 + 0, gles_texture_grid_index(3, 2, 0, 4, 1));
    EXPECT_EQ((1u * 3 + 2) * 6 + 5, gles_texture_grid_index(1, 2, 5, 3, 6));

    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    gles_bind_texture(c, GL_TEXTURE_CUBE_MAP_ARRAY, 5);
    gles_texture_master* master = gles_texture_master_of(Bound(c, GLES_TEXTURE_KIND_CUBE_MAP_ARRAY));
    // A cube-map array grows by whole cubes: any face of a cube holds it.
    const struct {
        uint32_t layer;
        uint32_t cubes;
    } cases[] = {{5, 1}, {11, 2}, {12, 3}, {17, 3}};
    // The layer passed in counts faces, while master->layers counts cubes: layer 11 lies in cube
    // 11 / 6 = 1, so two cubes are needed, and layer 12 opens the third. Layer 17 is still in that
    // third cube, so the call has nothing to grow and returns 1 all the same.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.layer);
        // The grid belongs to the master record, which the share group has in common, so it is
        // grown with the record's mutex held.
        pthread_mutex_lock(&master->header.mutex);
        EXPECT_EQ(1, gles_texture_grow_grid(master, 0, k.layer));
        pthread_mutex_unlock(&master->header.mutex);
        EXPECT_EQ(k.cubes, master->layers);
    }
    gles_bind_texture(c, GL_TEXTURE_2D_ARRAY, 6);
    master = gles_texture_master_of(Bound(c, GLES_TEXTURE_KIND_2D_ARRAY));
    pthread_mutex_lock(&master->header.mutex);
    // The arguments are indices and the fields are counts: reaching level 3 and layer 4 needs 4
    // levels and 5 layers.
    EXPECT_EQ(1, gles_texture_grow_grid(master, 3, 4));
    pthread_mutex_unlock(&master->header.mutex);
    EXPECT_EQ(4u, master->levels);
    EXPECT_EQ(5u, master->layers);
}

// When a call is wrong in more than one way, the error reported depends on the order of the
// checks. Several rows are therefore wrong twice, and the expected message names the check that
// comes first.
TEST_F(GlesTexture, ImageCommandsValidateInTheirOrder)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    gles_bind_texture(c, GL_TEXTURE_2D, 1);
    gles_bind_texture(c, GL_TEXTURE_CUBE_MAP, 2);
    // The table's limits follow from this size. 8192 is 2 to the 13th, so level 13 is the last one
    // and 14 is refused, and level 1 may be at most 8192 >> 1 = 4096 wide, which makes 4097 the
    // first width too large.
    ASSERT_EQ(8192u, gles_context_max_texture_size(c));
    const struct {
        GLenum target;
        GLint level;
        GLsizei width;
        GLsizei height;
        GLint border;
        uint32_t kind;
        gles_message_id message;
    } cases[] = {
        {GL_TEXTURE_CUBE_MAP_POSITIVE_X, 0, 64, 32, 0, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_DIMENSIONS},
        {GL_TEXTURE_CUBE_MAP, 0, 64, 64, 0, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED},
        {GL_TEXTURE_2D, 14, 1, 1, 0, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_LEVEL_NOT_ACCEPTED},
        {GL_TEXTURE_2D, 1, 4097, 1, 0, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_DIMENSIONS},
        {GL_TEXTURE_2D, 0, -1, 1, 1, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_WIDTH_NEGATIVE},
        {GL_TEXTURE_2D, 0, 1, 1, 1, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_BORDER_NOT_ZERO},
        {0x1234, -1, 1, 1, 0, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_LEVEL_NOT_ACCEPTED},
        {GL_TEXTURE_2D, 1, 4096, 1, 0, GLES_ERROR_NONE, GLES_MESSAGE_NO_ERROR},
        {GL_TEXTURE_2D, 13, 1, 1, 0, GLES_ERROR_NONE, GLES_MESSAGE_NO_ERROR},
        {GL_TEXTURE_2D, 0, 0, 7, 0, GLES_ERROR_NONE, GLES_MESSAGE_NO_ERROR},
    };
    // Two rows show the order. Width -1 with border 1 reports the width, so the size's sign is
    // looked at before the border; target 0x1234 with level -1 reports the level, so the level is
    // looked at before the target. Zero width is no error.
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.target << std::dec << " level " << k.level << " " << k.width
                                        << "x" << k.height);
        gles_tex_image_2d(c, k.target, k.level, GL_RGBA8, k.width, k.height, k.border, GL_RGBA, GL_UNSIGNED_BYTE,
                          nullptr);
        EXPECT_GL_ERROR(c, k.kind, k.message);
    }
    // The format check comes first; a bad pair is an invalid operation.
    gles_tex_image_2d(c, GL_TEXTURE_2D, 0, GL_RGBA8, -1, 1, 0, GL_RGB, GL_UNSIGNED_BYTE, nullptr);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_FORMAT_TYPE_INTERNALFORMAT);
    gles_tex_image_2d(c, GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT16, 4, 4, 0, GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT,
                      nullptr);
    EXPECT_NO_GL_ERROR(c);
    // A zero-width level exists and has no surface.
    ASSERT_NE(nullptr, Level(c, 0));
    // The record is fetched once and used again after the next definition, which works because
    // redefining a level changes its record in place.
    gles_texture_image* empty = Level(c, 0);
    // Nothing to read for an empty level: the pointer is never followed.
    Define(c, GL_TEXTURE_2D, 0, GL_RGBA8, 0, 7, GL_RGBA, GL_UNSIGNED_BYTE, reinterpret_cast<const void*>(8));
    // Address 8 cannot be read, so an attempt to fetch texels for the 0 x 7 level would crash here
    // and not merely fail the check.
    EXPECT_EQ(nullptr, empty->image.primary);

    // Sub-images: offsets report as sizes, and the level must exist.
    Define(c, GL_TEXTURE_2D, 0, GL_RGBA8, 8, 8);
    const struct {
        GLint level;
        GLint x;
        GLint y;
        GLsizei width;
        uint32_t kind;
        gles_message_id message;
    } subs[] = {
        {0, -1, 0, 1, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_WIDTH_NEGATIVE},
        {0, 0, -1, 1, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_HEIGHT_NEGATIVE},
        {0, 4, 0, 5, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_DIMENSIONS},
        {2, 0, 0, 1, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_NO_TEXTURE_IMAGE},
        {14, 0, 0, 1, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_LEVEL_NOT_ACCEPTED},
    };
    // Room for a whole 8 x 8 level, far more than the single rows below ask for, so a refusal can
    // only come from the arguments.
    const uint8_t texel[4 * 8 * 8] = {};
    // The level is 8 wide, so x 4 with width 5 ends at 9 and is too large. Level 2 is within the
    // range of levels but was never defined, which is an invalid operation; level 14 is out of
    // range, which is an invalid value. Negative offsets use the messages for negative sizes.
    for (const auto& k : subs) {
        SCOPED_TRACE(testing::Message() << "level " << k.level << " at " << k.x << "," << k.y);
        gles_tex_sub_image_2d(c, GL_TEXTURE_2D, k.level, k.x, k.y, k.width, 1, GL_RGBA, GL_UNSIGNED_BYTE, texel);
        EXPECT_GL_ERROR(c, k.kind, k.message);
    }
}

// A compressed sub-image must start on a 4 x 4 block and either cover whole blocks or run up to
// the edge of the level. The size in bytes must match the blocks covered, and the format must be
// the level's own.
TEST_F(GlesTexture, CompressedSubImagesKeepToBlockEdges)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    gles_bind_texture(c, GL_TEXTURE_2D, 1);
    // 10 x 10 ETC2 RGB8: 3 x 3 blocks of 8 bytes.
    const std::vector<uint8_t> blocks(9 * 8, 0x42);
    gles_compressed_tex_image_2d(c, GL_TEXTURE_2D, 0, GL_COMPRESSED_RGB8_ETC2, 10, 10, 0, 9 * 8, blocks.data());
    EXPECT_NO_GL_ERROR(c);
    const struct {
        GLint x;
        GLsizei width;
        GLsizei size;
        uint32_t kind;
        gles_message_id message;
    } cases[] = {
        {8, 2, 8, GLES_ERROR_NONE, GLES_MESSAGE_NO_ERROR},  // reaches the right edge
        {4, 2, 8, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_DIMENSIONS},
        {-4, 4, 8, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_DIMENSIONS},
        {2, 4, 8, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_DIMENSIONS},
        {0, 4, 7, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_IMAGE_SIZE},
        {0, 4, 8, GLES_ERROR_NONE, GLES_MESSAGE_NO_ERROR},
    };
    // The level is 10 wide. At x 8 a width of 2 is accepted because 8 + 2 = 10 reaches the edge;
    // at x 4 the same width ends at 6, inside a block. An offset of -4 is a multiple of four and
    // still refused. A 4 x 4 region is one block of 8 bytes, so 7 bytes is an invalid value.
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << "x " << k.x << " width " << k.width);
        gles_compressed_tex_sub_image_2d(c, GL_TEXTURE_2D, 0, k.x, 0, k.width, 4, GL_COMPRESSED_RGB8_ETC2, k.size,
                                         blocks.data());
        EXPECT_GL_ERROR(c, k.kind, k.message);
    }
    // Sixteen bytes is the right size for one block of the format passed here, and the region is
    // aligned, so the mismatch with the level's format is the one thing left to report.
    gles_compressed_tex_sub_image_2d(c, GL_TEXTURE_2D, 0, 0, 0, 4, 4, GL_COMPRESSED_RGBA8_ETC2_EAC, 16,
                                     blocks.data());
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_FORMAT_INTERNALFORMAT_MISMATCH);
}

// A depth and stencil format is uploaded as one image but stored as two surfaces, each with its
// own tracker. Code that waits for or copies such a level has to handle the stencil surface as
// well as the primary one.
TEST_F(GlesTexture, PackedDepthStencilLevelsKeepTheirStencilApart)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    gles_bind_texture(c, GL_TEXTURE_2D, 1);
    // Per texel: a float depth, then 24 unused bits and the stencil byte.
    struct Texel {
        float depth;
        uint32_t stencil;
    };
    // A texel takes 8 bytes. The stencil value sits in the low byte of the second word, so the
    // small integers here are the stencil values themselves.
    const Texel data[4] = {{0.25f, 7}, {0.5f, 9}, {0.75f, 11}, {1.0f, 13}};
    Define(c, GL_TEXTURE_2D, 0, GL_DEPTH32F_STENCIL8, 2, 2, GL_DEPTH_STENCIL, GL_FLOAT_32_UNSIGNED_INT_24_8_REV, data);
    EXPECT_NO_GL_ERROR(c);
    gles_texture_image* level = Level(c, 0);
    ASSERT_NE(nullptr, level);
    ASSERT_NE(nullptr, level->image.stencil) << "the stencil half has its own surface";
    EXPECT_NE(nullptr, level->image.stencil_tracker);
    GLint stencil_bits = 0;
    gles_get_tex_level_parameteriv(c, GL_TEXTURE_2D, 0, GL_TEXTURE_STENCIL_SIZE, &stencil_bits);
    EXPECT_EQ(8, stencil_bits);
}

// A packed GL_DEPTH24_STENCIL8 level large enough for the compressed
// layout is written by the GPU: its depth and its stencil are drawn one
// after the other.  A sub-image right after that write moves the level to
// the plain layout by drawing it again, the same way.
TEST_F(GlesTexture, PackedDepthStencilLevelsInTheCompressedLayoutAreWrittenAndConverted)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    gles_bind_texture(c, GL_TEXTURE_2D, 1);
    // GL_UNSIGNED_INT_24_8 keeps depth in the upper 24 bits and stencil in the low 8, so this word
    // holds depth 0x800000, about one half, and stencil 0x42.
    std::vector<uint32_t> texels(64 * 32, 0x80000042u);
    Define(c, GL_TEXTURE_2D, 0, GL_DEPTH24_STENCIL8, 64, 32, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, texels.data());
    EXPECT_NO_GL_ERROR(c);
    gles_texture_image* level = Level(c, 0);
    ASSERT_NE(nullptr, level);
    // The rest of the test depends on this: if the level did not start in the compressed layout,
    // the check after the sub-image would pass without any conversion having taken place.
    ASSERT_NE(0u, cobj_surface_get_format(level->image.primary) & COBJ_FORMAT_VRLC_BIT);

    // The region is offset on both axes and stays inside the level, 14 + 25 = 39 of 64 columns and
    // 1 + 29 = 30 of 32 rows. It covers only a part, so the texels outside it have to be carried
    // over when the level changes its layout.
    gles_tex_sub_image_2d(c, GL_TEXTURE_2D, 0, 14, 1, 25, 29, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, texels.data());
    EXPECT_NO_GL_ERROR(c);
    EXPECT_EQ(0u, cobj_surface_get_format(Level(c, 0)->image.primary) & COBJ_FORMAT_VRLC_BIT)
        << "the upload right after the GPU write converted the level";
}

// The read framebuffer stays incomplete for the whole test. A call that reports a different error
// must therefore have failed in an earlier check, and that is how the order of argument and
// framebuffer checks is shown.
TEST_F(GlesTexture, CopiesAskForACompleteReadFramebufferFirst)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    gles_bind_texture(c, GL_TEXTURE_2D, 1);
    Define(c, GL_TEXTURE_2D, 0, GL_RGBA8, 8, 8);
    gles_bind_framebuffer(c, GL_FRAMEBUFFER, 5);
    EXPECT_NO_GL_ERROR(c);
    // Nothing attached: incomplete, whatever the read buffer holds.
    gles_copy_tex_sub_image_2d(c, GL_TEXTURE_2D, 0, 0, 0, 0, 0, 4, 4);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_FRAMEBUFFER_OPERATION, GLES_MESSAGE_INVALID_FRAMEBUFFER);
    gles_copy_tex_image_2d(c, GL_TEXTURE_2D, 0, GL_RGBA, 0, 0, 4, 4, 0);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_FRAMEBUFFER_OPERATION, GLES_MESSAGE_INVALID_FRAMEBUFFER);
    // Argument checks come before the framebuffer.
    gles_copy_tex_image_2d(c, GL_TEXTURE_2D, 0, GL_RGB9_E5, 0, 0, 4, 4, 0);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INTERNALFORMAT_NOT_ACCEPTED);
    gles_copy_tex_image_2d(c, GL_TEXTURE_2D, 0, 0x1234, 0, 0, 4, 4, 0);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INTERNALFORMAT_NOT_ACCEPTED);
    // The -1 is the destination's x offset. Unlike gles_tex_sub_image_2d, which reports a negative
    // x offset as a negative width, the copy reports invalid dimensions.
    gles_copy_tex_sub_image_2d(c, GL_TEXTURE_2D, 0, -1, 0, 0, 0, 4, 4);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_DIMENSIONS);
}

// Texels are written whole, then patched, and compared after each step with a copy kept in memory.
// The end checks when a new definition reuses the level's surface.
TEST_F(GlesTexture, LevelsHoldTheTexelsUploadedIntoThem)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    gles_bind_texture(c, GL_TEXTURE_2D, 1);
    std::vector<uint8_t> texels(16 * 16 * 4);
    // The factor 7 gives neighbouring bytes, texels and rows different values, so data shifted by
    // a channel, a column or a row does not match. The pattern repeats after 256 bytes, which is
    // four rows here.
    for (size_t i = 0; i < texels.size(); ++i) {
        texels[i] = static_cast<uint8_t>(i * 7);
    }
    Define(c, GL_TEXTURE_2D, 0, GL_RGBA8, 16, 16, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    EXPECT_NO_GL_ERROR(c);
    gles_texture_image* level = Level(c, 0);
    ASSERT_NE(nullptr, level);
    ASSERT_NE(nullptr, level->image.primary);
    EXPECT_EQ(texels, Texels(level, Row(GL_RGBA8), 4));

    // A 3 x 2 patch at (5, 9).
    const uint8_t patch[3 * 2 * 4] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    gles_tex_sub_image_2d(c, GL_TEXTURE_2D, 0, 5, 9, 3, 2, GL_RGBA, GL_UNSIGNED_BYTE, patch);
    EXPECT_NO_GL_ERROR(c);
    for (uint32_t y = 0; y < 2; ++y) {
        // The same patch is applied to the expected bytes. Row 9, column 5 starts at (9 x 16 + 5)
        // x 4 = 596, and the next row 64 bytes later at 660; the rest of the level must be
        // untouched.
        memcpy(&texels[((9 + y) * 16 + 5) * 4], &patch[y * 3 * 4], 3 * 4);
    }
    EXPECT_EQ(texels, Texels(level, Row(GL_RGBA8), 4));

    // Redefining with the same size and format keeps the surface; another
    // size takes a new one.
    cobj_surface* surface = level->image.primary;
    // The data pointer is null, so this checks the storage alone: same size and format, same
    // surface. With the height halved in the next definition the old surface no longer fits.
    Define(c, GL_TEXTURE_2D, 0, GL_RGBA8, 16, 16);
    EXPECT_EQ(surface, level->image.primary);
    Define(c, GL_TEXTURE_2D, 0, GL_RGBA8, 16, 8);
    EXPECT_NE(surface, level->image.primary);
    EXPECT_NO_GL_ERROR(c);
}

// Where a point (u, v) of a copy's destination comes from in a W x H
// source surface that the read framebuffer presents turned by the
// orientation (quarter turns) and perhaps flipped: the framebuffer's own
// view of the surface, in continuous texel coordinates.
struct SourcePoint {
    double s;
    double t;
};
// Width and height are those of the unturned source, also for the quarter turns, where u runs
// along its height and v along its width. A flip replaces t by height - t in each orientation and
// leaves s alone. For a 16 x 8 source, orientation 1 without flip maps (0.5, 0.5) to (15.5, 0.5).
SourcePoint SourceOf(uint32_t orientation, bool flip, double width, double height, double u, double v)
{
    switch (orientation) {
    case 1:
        return {width - v, flip ? height - u : u};
    case 2:
        return {width - u, flip ? v : height - v};
    case 3:
        return {v, flip ? u : height - u};
    default:
        return {u, flip ? height - v : v};
    }
}

// A copy from a window surface that is presented rotated or flipped gives
// the level the framebuffer's own view: each texel (x, y) of the copy is
// the surface texel the read framebuffer's orientation puts there.  The
// source is a linear 16 x 8 surface, as window buffers are; turned by a
// quarter it is read as 8 x 16.  The level's format (GL_RGBA8_SNORM) is
// not renderable, so the CPU copies and the texels can be read back.
TEST_F(GlesTexture, CopiesFromASurfaceUndoTheReadFramebuffersOrientation)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    constexpr uint32_t kW = 16;
    constexpr uint32_t kH = 8;
    std::vector<uint8_t> texels(kW * kH * 4);
    for (uint32_t i = 0; i < kW * kH; ++i) {
        // Each texel holds its column and row.
        texels[i * 4 + 0] = static_cast<uint8_t>(i % kW);
        // Columns stay below 16, rows below 8 and the other two bytes below 0x80, so as signed
        // bytes the values are positive and come back from GL_RGBA8_SNORM unchanged.
        texels[i * 4 + 1] = static_cast<uint8_t>(i / kW);
        texels[i * 4 + 2] = 0x5A;
        texels[i * 4 + 3] = 0x7F;
    }
    const cobj_size extent{kW, kH, 1};
    cobj_surface* window =
        cobj_surface_create(c->driver_context, 0x100F, &extent,
                            gles_format_gpu_format(c, Row(GL_RGBA8_SNORM), 0, COBJ_LAYOUT_LINEAR, 0), 25);
    ASSERT_NE(nullptr, window);
    // The instance is referenced separately from the surface. It serves as the source of the eight
    // copies and is released at the end, before the surface itself.
    cobj_surface_instance* source = cobj_surface_get_instance(window);
    ASSERT_NE(nullptr, source);
    {
        cobj_cpu_image cpu{};
        cpu.base = reinterpret_cast<uint64_t>(texels.data());
        cpu.x_step_bits = 32;
        cpu.x_step_bytes = 4;
        // The vertical step is in bits: 16 texels of 32 bits make 512, the 64 bytes of one tightly
        // packed row.
        cpu.y_step_bits = static_cast<int32_t>(kW * 32);
        cpu.z_step_bytes = texels.size();
        cpu.format = gles_format_client_word(Row(GL_RGBA8_SNORM));
        cpu.extent[0] = kW;
        cpu.extent[1] = kH;
        cpu.extent[2] = 1;
        cobj_surface_view view;
        cobj_surface_view_init(&view, source);
        ASSERT_EQ(0, cobj_surface_view_copy_from_memory(&view, &cpu));
    }
    // The read's own tracker, as the copy from the read framebuffer makes.
    cdeps_tracker reading;
    ASSERT_EQ(0, cdeps_tracker_init(&reading, c->driver_context));
    // The copy takes its orientation and flip from the context's read framebuffer, so the test
    // writes them there directly and puts both back to zero after the loop.
    gles_framebuffer* read = c->framebuffers.read_framebuffer;
    ASSERT_NE(nullptr, read);
    const struct {
        uint32_t orientation;
        uint8_t flip;
    } cases[] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}, {3, 0}, {3, 1}};
    GLuint name = 10;
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << "orientation " << k.orientation << " flip " << int{k.flip});
        read->orientation = k.orientation;
        read->y_flip = k.flip;
        // A quarter turn swaps the sides, so the destination level is 8 x 16 for orientations 1
        // and 3 and 16 x 8 for the others.
        const bool quarter = k.orientation == 1 || k.orientation == 3;
        const uint32_t width = quarter ? kH : kW;
        const uint32_t height = quarter ? kW : kH;
        // A new name for each case gives a new level, so texels copied by an earlier orientation
        // cannot make a later one pass.
        gles_bind_texture(c, GL_TEXTURE_2D, ++name);
        Define(c, GL_TEXTURE_2D, 0, GL_RGBA8_SNORM, static_cast<GLsizei>(width), static_cast<GLsizei>(height),
               GL_RGBA, GL_BYTE);
        gles_texture* texture = Bound(c);
        gles_texture_image* level = Level(c, 0);
        ASSERT_NE(nullptr, level);
        // The source rectangle is given in the surface's own unturned coordinates and covers it
        // whole, 16 x 8 at the origin, even when the region below it is 8 x 16.
        const gles_image_source_surface from{source, 0, 0, 0, kW, kH, 1};
        gles_image_region region{};
        region.width = width;
        region.height = height;
        region.depth = 1;
        region.source_kind = GLES_IMAGE_SOURCE_SURFACE;
        region.source_tracker = &reading;
        region.source = &from;
        // The copy runs between gles_texture_lock and gles_texture_end_update. The update is ended
        // before the result is asserted, since a failing ASSERT leaves the test at once and would
        // otherwise leave the texture locked.
        ASSERT_EQ(0, gles_texture_lock(texture));
        cmar_event* event = nullptr;
        cobj_surface_instance* written = gles_texture_copy_from_surface(texture, level->image.primary,
                                                                        level->image.active_tracker, &region, &event);
        gles_texture_end_update(texture, 0);
        ASSERT_NE(nullptr, written);
        // The copy hands back a reference to the instance it wrote, which the caller has to
        // release.
        cobj_surface_instance_release(written);
        EXPECT_EQ(nullptr, event) << "the CPU copied";
        EXPECT_NO_GL_ERROR(c);
        const std::vector<uint8_t> got = Texels(level, Row(GL_RGBA8_SNORM), 4);
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                // The surface texel under the centre of (x, y).
                const SourcePoint p = SourceOf(k.orientation, k.flip != 0, kW, kH, x + 0.5, y + 0.5);
                const size_t at = (static_cast<size_t>(y) * width + x) * 4;
                ASSERT_EQ(static_cast<uint32_t>(p.s), got[at]) << "column of texel " << x << "," << y;
                ASSERT_EQ(static_cast<uint32_t>(p.t), got[at + 1]) << "row of texel " << x << "," << y;
            }
        }
    }
    read->orientation = 0;
    read->y_flip = 0;
    // The tracker served the eight copies as their source tracker, so it is ended only after the
    // last of them.
    cdeps_tracker_term(&reading);
    cobj_surface_instance_release(source);
    cobj_surface_release(window);
}

// The GPU copy draws the source rectangle with texture coordinates that
// undo the read framebuffer's orientation: each vertex of the pass (the
// destination corners (x0, y0), (x0, y1), (x1, y0), (x1, y1)) samples the
// source point that the framebuffer's view puts at that corner, the same
// view the CPU copy above reproduces texel by texel.
TEST_F(GlesTexture, GpuCopyCornersSampleTheFramebuffersView)
{
    // A 6 x 4 rectangle at (3, 2) of the source.
    const gles_image_source_surface from{nullptr, 3, 2, 0, 6, 4, 1};
    // The corner function is plain arithmetic on the rectangle: no context is made and the source
    // instance is null. The eight combinations of orientation and flip are gone through.
    for (uint32_t orientation = 0; orientation < 4; ++orientation) {
        for (uint32_t flip = 0; flip < 2; ++flip) {
            SCOPED_TRACE(testing::Message() << "orientation " << orientation << " flip " << flip);
            const bool quarter = orientation == 1 || orientation == 3;
            // The destination of a quarter turn has its sides swapped, 4 x 6 for the 6 x 4 source
            // rectangle.
            const double width = quarter ? 4 : 6;
            const double height = quarter ? 6 : 4;
            float corners[8] = {};
            gles_texture_copy_corners(orientation, flip, &from, corners);
            // The two arrays list the vertices in the order the pass uses, v changing fastest: (0,
            // 0), (0, height), (width, 0), (width, height).
            const double u[4] = {0, 0, width, width};
            const double v[4] = {0, height, 0, height};
            for (uint32_t i = 0; i < 4; ++i) {
                // SourceOf works inside the rectangle and the origin (3, 2) is added afterwards.
                // For orientation 1 without flip, vertex 0 gives (6 - 0, 0) and so the corner (9,
                // 2), while vertex 1 at v = 6 gives (0, 0) and so (3, 2). The values are small
                // integers, so floats compare exactly.
                const SourcePoint p = SourceOf(orientation, flip != 0, 6, 4, u[i], v[i]);
                EXPECT_EQ(static_cast<float>(3 + p.s), corners[2 * i]) << "s of vertex " << i;
                EXPECT_EQ(static_cast<float>(2 + p.t), corners[2 * i + 1]) << "t of vertex " << i;
            }
        }
    }
}

// The encoder is checked first on its own, then through an upload of floats into a GL_RGB9_E5
// level. A channel's value is its mantissa x 2^(exponent - 24), the three channels sharing the
// exponent: 256 x 2^(16 - 24) = 1.0.
TEST_F(GlesTexture, FloatDataPacksIntoTheSharedExponentFormat)
{
    // (1.0, 0.5, 0.25): exponent 16, mantissas 256, 128, 64.
    const uint32_t expected = 256u | 128u << 9 | 64u << 18 | 16u << 27;
    EXPECT_EQ(expected, gles_rgb9e5_encode(1.0f, 0.5f, 0.25f));
    const struct {
        float r, g, b;
        uint32_t word;
    } cases[] = {
        {0.0f, 0.0f, 0.0f, 0},
        {-1.0f, NAN, 0.25f, 256u << 18 | 14u << 27},
        {65408.0f, 0.0f, 0.0f, 511u | 31u << 27},
        {1.0e9f, 0.0f, 0.0f, 511u | 31u << 27},
        // 511.75 / 2^0 rounds to 512: the exponent grows.
        {0.99951171875f, 0.0f, 0.0f, 256u | 16u << 27},
    };
    // Negative values and NaN become zero and do not raise the shared exponent: 0.25 beside them
    // is 256 x 2^(14 - 24). The largest value is 511 x 2^(31 - 24) = 65408, and 1.0e9 is clamped
    // to it. A mantissa that rounds up to 512 does not fit nine bits, so it becomes 256 with the
    // exponent one higher.
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << k.r << " " << k.g << " " << k.b);
        EXPECT_EQ(k.word, gles_rgb9e5_encode(k.r, k.g, k.b));
    }

    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    gles_bind_texture(c, GL_TEXTURE_2D, 1);
    // The second texel has a negative red, which has to arrive as zero; that is why it is compared
    // below with the encoding of (0, 0, 0.25).
    const float data[2 * 3] = {1.0f, 0.5f, 0.25f, -2.0f, 0.0f, 0.25f};
    Define(c, GL_TEXTURE_2D, 0, GL_RGB9_E5, 2, 1, GL_RGB, GL_FLOAT, data);
    EXPECT_NO_GL_ERROR(c);
    gles_texture_image* level = Level(c, 0);
    ASSERT_NE(nullptr, level);
    const std::vector<uint8_t> bytes = Texels(level, Row(GL_RGB9_E5), 4);
    ASSERT_EQ(8u, bytes.size());
    // The bytes are copied into words because the vector holds uint8_t, and reading it through a
    // uint32_t pointer would break the aliasing rules.
    uint32_t words[2] = {};
    memcpy(words, bytes.data(), sizeof(words));
    EXPECT_EQ(expected, words[0]);
    EXPECT_EQ(gles_rgb9e5_encode(0.0f, 0.0f, 0.25f), words[1]);
    GLint shared = 0;
    gles_get_tex_level_parameteriv(c, GL_TEXTURE_2D, 0, GL_TEXTURE_SHARED_SIZE, &shared);
    // The shared exponent has five bits; for a format without one, such as GL_RGBA8, the same
    // query gives 0.
    EXPECT_EQ(5, shared);
}

// The unpack buffer is measured as the share group last left it: another
// context may have grown or shrunk it since this one last looked.  The
// range is checked before the alignment.
TEST_F(GlesTexture, AnUnpackBufferIsMeasuredAsTheShareGroupLeftIt)
{
    gles_context* a = Create(3);
    ASSERT_NE(nullptr, a);
    gles_context* b = Shared(a);
    ASSERT_NE(nullptr, b);
    std::vector<uint8_t> texels(4 * 4 * 4);
    for (size_t i = 0; i < texels.size(); ++i) {
        texels[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    gles_bind_buffer(a, GL_PIXEL_UNPACK_BUFFER, 1);
    // Context a leaves the buffer at 16 bytes and b then gives it 64. The 4 x 4 upload by a needs
    // all 64, so it succeeds only if a looks at the buffer's present size and not at the one it
    // set itself.
    gles_buffer_data(a, GL_PIXEL_UNPACK_BUFFER, 16, texels.data(), GL_STATIC_DRAW);
    gles_bind_buffer(b, GL_PIXEL_UNPACK_BUFFER, 1);
    gles_buffer_data(b, GL_PIXEL_UNPACK_BUFFER, static_cast<GLsizeiptr>(texels.size()), texels.data(),
                     GL_STATIC_DRAW);
    EXPECT_NO_GL_ERROR(b);
    gles_bind_texture(a, GL_TEXTURE_2D, 1);
    Define(a, GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    EXPECT_NO_GL_ERROR(a);
    // The pixels reach the level through a job, so the context is finished before the surface is
    // read back.
    gles_finish(a, 0);
    gles_texture_image* level = Level(a, 0);
    ASSERT_NE(nullptr, level);
    ASSERT_NE(nullptr, level->image.primary);
    EXPECT_EQ(texels, Texels(level, Row(GL_RGBA8), 4));

    // Now b shrinks the buffer to 8 bytes behind a's back. The 2 x 2 upload needs 16 and has to be
    // refused although it would have fitted a moment ago.
    gles_buffer_data(b, GL_PIXEL_UNPACK_BUFFER, 8, texels.data(), GL_STATIC_DRAW);
    gles_finish(b, 0);
    gles_tex_sub_image_2d(a, GL_TEXTURE_2D, 0, 0, 0, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    EXPECT_GL_ERROR(a, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INPUT_TOO_SMALL);
    // One GL_RGBA16UI texel is 8 bytes, so from offset 9 it would end at 17 in a buffer of 8, and
    // 9 is also odd for GL_UNSIGNED_SHORT. The size is what gets reported, which fixes the order
    // of the two checks.
    Define(a, GL_TEXTURE_2D, 1, GL_RGBA16UI, 1, 1, GL_RGBA_INTEGER, GL_UNSIGNED_SHORT, reinterpret_cast<void*>(9));
    EXPECT_GL_ERROR(a, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INPUT_TOO_SMALL);
    gles_finish(a, 0);
    EXPECT_EQ(texels, Texels(level, Row(GL_RGBA8), 4)) << "the refused upload changed nothing";
    gles_bind_buffer(a, GL_PIXEL_UNPACK_BUFFER, 0);
    gles_bind_buffer(b, GL_PIXEL_UNPACK_BUFFER, 0);
}

// With a buffer bound to GL_PIXEL_UNPACK_BUFFER the pixel pointer is an
// offset into it: a transfer job moves the pixels into the level, through
// the shared-exponent packing where the level needs it.  A buffer mapped
// for the CPU, or an offset off the type's alignment, is refused.
TEST_F(GlesTexture, UnpackBuffersFeedLevelsThroughTransferJobs)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    // Eight filler bytes stand before the 64 bytes of texels. An upload that ignored its offset
    // would bring 0xEE into the first two texels and fail the comparison.
    std::vector<uint8_t> bytes(8 + 4 * 4 * 4, 0xEE);
    for (size_t i = 8; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i * 11 + 5);
    }
    const std::vector<uint8_t> texels(bytes.begin() + 8, bytes.end());
    gles_bind_buffer(c, GL_PIXEL_UNPACK_BUFFER, 1);
    gles_buffer_data(c, GL_PIXEL_UNPACK_BUFFER, static_cast<GLsizeiptr>(bytes.size()), bytes.data(), GL_STATIC_DRAW);
    gles_bind_texture(c, GL_TEXTURE_2D, 1);
    Define(c, GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE, reinterpret_cast<void*>(8));
    EXPECT_NO_GL_ERROR(c);
    // The upload is a job, and reading the surface before the context is finished could find it
    // not yet written.
    gles_finish(c, 0);
    gles_texture_image* level = Level(c, 0);
    ASSERT_NE(nullptr, level);
    ASSERT_NE(nullptr, level->image.primary);
    EXPECT_EQ(texels, Texels(level, Row(GL_RGBA8), 4));

    // Two texels of the buffer's second row into (1, 2).
    gles_tex_sub_image_2d(c, GL_TEXTURE_2D, 0, 1, 2, 2, 1, GL_RGBA, GL_UNSIGNED_BYTE, reinterpret_cast<void*>(8 + 16));
    EXPECT_NO_GL_ERROR(c);
    gles_finish(c, 0);
    std::vector<uint8_t> expected = texels;
    // Texel (1, 2) lies at (2 x 4 + 1) x 4 = 36 in the level. The 8 bytes come from byte 16 of the
    // texels, which is offset 24 in the buffer because of the filler.
    memcpy(&expected[(2 * 4 + 1) * 4], &texels[16], 8);
    EXPECT_EQ(expected, Texels(level, Row(GL_RGBA8), 4));

    // Refused: the buffer mapped, an offset of half a GL_UNSIGNED_SHORT.
    const void* mapped = gles_map_buffer_range(c, GL_PIXEL_UNPACK_BUFFER, 0, 8, GL_MAP_READ_BIT);
    ASSERT_NE(nullptr, mapped);
    // The surface is remembered because the refused definition below asks for 2 x 2: the buffer
    // must be checked before the level's storage is replaced, or a failed call would lose the old
    // contents.
    cobj_surface* surface = level->image.primary;
    gles_tex_sub_image_2d(c, GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, reinterpret_cast<void*>(8));
    // The mapping covers bytes 0 to 7 and the upload starts at byte 8, so the two do not overlap.
    // It is refused regardless: a mapping of any part blocks the whole buffer.
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_BUFFER_MAPPED);
    Define(c, GL_TEXTURE_2D, 0, GL_RGBA8, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, reinterpret_cast<void*>(8));
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_BUFFER_MAPPED);
    EXPECT_EQ(surface, level->image.primary) << "the level keeps its storage and size";
    EXPECT_EQ(GL_TRUE, gles_unmap_buffer(c, GL_PIXEL_UNPACK_BUFFER));
    gles_finish(c, 0);
    EXPECT_EQ(expected, Texels(level, Row(GL_RGBA8), 4)) << "the refused upload changed nothing";
    // The texel would end at 9 + 8 = 17, well inside the 72 bytes, so here the odd offset is the
    // only fault and alignment is what gets reported.
    Define(c, GL_TEXTURE_2D, 1, GL_RGBA16UI, 1, 1, GL_RGBA_INTEGER, GL_UNSIGNED_SHORT, reinterpret_cast<void*>(9));
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INPUT_MISALIGNED);

    // Floats into GL_RGB9_E5 are packed on the way.
    const float data[2 * 3] = {1.0f, 0.5f, 0.25f, -2.0f, 0.0f, 0.25f};
    // The buffer is given new contents and a new size, 24 bytes for two float RGB texels. The null
    // pointer in the definition below is offset 0 into it.
    gles_buffer_data(c, GL_PIXEL_UNPACK_BUFFER, sizeof(data), data, GL_STATIC_DRAW);
    gles_bind_texture(c, GL_TEXTURE_2D, 2);
    Define(c, GL_TEXTURE_2D, 0, GL_RGB9_E5, 2, 1, GL_RGB, GL_FLOAT, nullptr);
    EXPECT_NO_GL_ERROR(c);
    gles_finish(c, 0);
    gles_texture_image* shared = Level(c, 0);
    ASSERT_NE(nullptr, shared);
    const std::vector<uint8_t> packed = Texels(shared, Row(GL_RGB9_E5), 4);
    ASSERT_EQ(8u, packed.size());
    uint32_t words[2] = {};
    memcpy(words, packed.data(), sizeof(words));
    EXPECT_EQ(gles_rgb9e5_encode(1.0f, 0.5f, 0.25f), words[0]);
    EXPECT_EQ(gles_rgb9e5_encode(0.0f, 0.0f, 0.25f), words[1]);
    gles_bind_buffer(c, GL_PIXEL_UNPACK_BUFFER, 0);
}

// A query answers for levels that were never defined too, with width 0 and GL_RGBA as the format.
// The target and the level are checked before anything is written; an unknown parameter name gets
// a zero and an error.
TEST_F(GlesTexture, LevelQueriesFollowTheTargetTable)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    gles_bind_texture(c, GL_TEXTURE_2D, 1);
    Define(c, GL_TEXTURE_2D, 0, GL_RGBA8, 64, 32);
    const struct {
        GLenum target;
        GLint level;
        GLenum pname;
        GLint value;
        uint32_t kind;
    } cases[] = {
        {GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, 64, GLES_ERROR_NONE},
        {GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, 32, GLES_ERROR_NONE},
        {GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, GL_RGBA8, GLES_ERROR_NONE},
        {GL_TEXTURE_2D, 0, GL_TEXTURE_RED_SIZE, 8, GLES_ERROR_NONE},
        {GL_TEXTURE_2D, 0, GL_TEXTURE_RED_TYPE, GL_UNSIGNED_NORMALIZED, GLES_ERROR_NONE},
        {GL_TEXTURE_2D, 0, GL_TEXTURE_DEPTH, 1, GLES_ERROR_NONE},
        {GL_TEXTURE_2D, 0, GL_TEXTURE_SHARED_SIZE, 0, GLES_ERROR_NONE},
        {GL_TEXTURE_2D, 0, GL_TEXTURE_COMPRESSED, 0, GLES_ERROR_NONE},
        {GL_TEXTURE_2D, 3, GL_TEXTURE_INTERNAL_FORMAT, GL_RGBA, GLES_ERROR_NONE},
        {GL_TEXTURE_2D, 3, GL_TEXTURE_WIDTH, 0, GLES_ERROR_NONE},
        {GL_TEXTURE_CUBE_MAP_POSITIVE_Z, 0, GL_TEXTURE_INTERNAL_FORMAT, GL_RGBA, GLES_ERROR_NONE},
        {GL_TEXTURE_2D, 0, GL_TEXTURE_MAG_FILTER, 0, GLES_ERROR_INVALID_ENUM},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.target << " " << k.pname << std::dec << " level " << k.level);
        // The value starts at -7, which is no valid answer, so the test can tell a written zero
        // from an output left alone. GL_TEXTURE_MAG_FILTER, not a level parameter, does write 0
        // besides raising its error.
        GLint value = -7;
        gles_get_tex_level_parameteriv(c, k.target, k.level, k.pname, &value);
        EXPECT_EQ(k.value, value);
        EXPECT_EQ(k.kind, TakeError(c).kind);
    }
    const struct {
        GLenum target;
        GLint level;
        uint32_t kind;
    } refused[] = {
        {GL_TEXTURE_CUBE_MAP, 0, GLES_ERROR_INVALID_ENUM},
        {GL_TEXTURE_3D, 12, GLES_ERROR_INVALID_VALUE},
        {GL_TEXTURE_2D_MULTISAMPLE_ARRAY, 1, GLES_ERROR_INVALID_VALUE},
        {GL_TEXTURE_2D, -1, GLES_ERROR_INVALID_VALUE},
    };
    // GL_TEXTURE_CUBE_MAP is refused because a level query needs one of the faces.
    // Three-dimensional textures have fewer levels than two-dimensional ones, so level 12 is
    // already out of range, and multisample arrays have level 0 alone.
    for (const auto& k : refused) {
        SCOPED_TRACE(k.target);
        GLint value = -7;
        gles_get_tex_level_parameteriv(c, k.target, k.level, GL_TEXTURE_WIDTH, &value);
        EXPECT_EQ(-7, value) << "nothing written";
        EXPECT_EQ(k.kind, TakeError(c).kind);
    }
    // GL_TEXTURE_DEPTH of the layered targets counts layers (faces for a
    // cube-map array) at every level.
    gles_bind_texture(c, GL_TEXTURE_2D_ARRAY, 2);
    gles_bind_texture(c, GL_TEXTURE_CUBE_MAP_ARRAY, 3);
    const struct {
        GLenum target;
        GLsizei layers;
        GLint depth;
    } layered[] = {{GL_TEXTURE_2D_ARRAY, 5, 5}, {GL_TEXTURE_CUBE_MAP_ARRAY, 18, 18}};
    for (const auto& k : layered) {
        SCOPED_TRACE(k.target);
        // The sides halve with the level, 8 then 4, but the layer count is passed unchanged. Both
        // levels are defined before either is queried. The 18 of the cube-map array are faces,
        // which is three cubes.
        for (GLint level = 0; level < 2; ++level) {
            gles_tex_image_3d(c, k.target, level, GL_RGBA8, 8 >> level, 8 >> level, k.layers, 0, GL_RGBA,
                              GL_UNSIGNED_BYTE, nullptr);
            EXPECT_NO_GL_ERROR(c);
        }
        for (GLint level = 0; level < 2; ++level) {
            GLint depth = -1;
            gles_get_tex_level_parameteriv(c, k.target, level, GL_TEXTURE_DEPTH, &depth);
            EXPECT_EQ(k.depth, depth) << "level " << level;
        }
    }
    GLfloat width = 0.0f;
    // The float form gives the same number converted, and a null output pointer is reported as an
    // error and not written through.
    gles_get_tex_level_parameterfv(c, GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    EXPECT_EQ(64.0f, width);
    gles_get_tex_level_parameteriv(c, GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, nullptr);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
}

// Each context keeps its own texture object with a version, and the master record they share has
// one too. A change moves the master and the changing context forward; the other context compares
// versions when it binds the name and takes over the levels then.
TEST_F(GlesTexture, AnotherContextFollowsAtItsNextBind)
{
    gles_context* a = Create(3);
    ASSERT_NE(nullptr, a);
    gles_context* b = Shared(a);
    ASSERT_NE(nullptr, b);
    gles_bind_texture(a, GL_TEXTURE_2D, 3);
    Define(a, GL_TEXTURE_2D, 0, GL_RGBA8, 8, 8);
    gles_bind_texture(b, GL_TEXTURE_2D, 3);
    gles_texture* in_b = Bound(b);
    ASSERT_NE(nullptr, in_b);
    ASSERT_NE(nullptr, gles_texture_image_at(in_b, 0)) << "b takes the level at its first bind";
    EXPECT_EQ(8u, gles_texture_image_at(in_b, 0)->image.size[0]);
    const gles_texture_master* master = gles_texture_master_of(in_b);
    EXPECT_EQ(master, gles_texture_master_of(Bound(a))) << "one master record per name";

    // A sub-image written by a and finished is what b reads after its next
    // bind.
    const uint8_t red[4 * 2 * 2] = {255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255};
    gles_tex_sub_image_2d(a, GL_TEXTURE_2D, 0, 2, 2, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, red);
    // The writing context has to finish before the other one binds and reads, otherwise b could
    // look at the level before a's texels are in it.
    gles_finish(a, 1);
    EXPECT_NO_GL_ERROR(a);
    gles_bind_texture(b, GL_TEXTURE_2D, 3);
    EXPECT_EQ(master->header.version, in_b->base.version);
    const std::vector<uint8_t> seen = Texels(gles_texture_image_at(in_b, 0), Row(GL_RGBA8), 4);
    ASSERT_EQ(8u * 8 * 4, seen.size());
    // The first two texels of the patch are compared, at row 2, columns 2 and 3: bytes (2 x 8 + 2)
    // x 4 = 72 up to 80 of the 8 x 8 level.
    EXPECT_EQ(std::vector<uint8_t>(red, red + 8), std::vector<uint8_t>(&seen[(2 * 8 + 2) * 4], &seen[(2 * 8 + 4) * 4]));

    // A redefinition advances the version; b follows at its next bind,
    // not before.
    const uint32_t before = master->header.version;
    Define(a, GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4);
    EXPECT_LT(before, master->header.version);
    EXPECT_EQ(master->header.version, Bound(a)->base.version) << "the changing context moves along";
    // Until it binds again, b still sees the 8 x 8 level at the old version, although the master
    // record already describes a 4 x 4 one. Code working on a texture object must not assume it is
    // up to date without such a step.
    EXPECT_EQ(before, in_b->base.version);
    EXPECT_EQ(8u, gles_texture_image_at(in_b, 0)->image.size[0]);
    gles_bind_texture(b, GL_TEXTURE_2D, 3);
    EXPECT_EQ(master->header.version, in_b->base.version);
    EXPECT_EQ(4u, gles_texture_image_at(in_b, 0)->image.size[0]);
    // Following does not copy texels: after the bind both contexts hold the same surface.
    EXPECT_EQ(Level(a, 0)->image.primary, gles_texture_image_at(in_b, 0)->image.primary);

    // A deletion in b leaves a's binding; the record lives on in a.
    const GLuint name = 3;
    // Deleting a name unbinds it in the context that deletes it. The binding in a is left
    // standing, and with it the level's surface.
    gles_delete_textures(b, 1, &name);
    EXPECT_EQ(0u, gles_bound_texture_name(b, GLES_TEXTURE_KIND_2D));
    EXPECT_EQ(3u, gles_bound_texture_name(a, GLES_TEXTURE_KIND_2D));
    EXPECT_NE(nullptr, Level(a, 0)->image.primary);
    EXPECT_NO_GL_ERROR(b);
}

// A texture's first image may set a flag on the master record that keeps its levels out of the
// compressed layout. Separately, a level below 32 in either direction is made plain even when the
// flag is not set.
TEST_F(GlesTexture, SmallAndBigFirstImagesTurnCompressionOff)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    const struct {
        GLint level;
        GLsizei width;
        GLsizei height;
        bool off;
    } cases[] = {
        {0, 8, 64, true},    // 8 <= 15
        {0, 16, 16, false},  // 16 > 15
        {1, 4, 4, true},     // 4 << 1 = 8
        {2, 4, 4, false},    // 4 << 2 = 16
    };
    GLuint name = 20;
    // The size that counts is the one carried back to level 0, so 4 x 4 is small at level 1 and
    // not at level 2. One short side is enough, as 8 x 64 shows. A fresh name is needed for each
    // case because the flag stays with the texture.
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << k.width << "x" << k.height << " at level " << k.level);
        gles_bind_texture(c, GL_TEXTURE_2D, ++name);
        Define(c, GL_TEXTURE_2D, k.level, GL_RGBA8, k.width, k.height);
        EXPECT_NO_GL_ERROR(c);
        EXPECT_EQ(k.off, (gles_texture_master_of(Bound(c))->header.flags & GLES_TEXTURE_FLAG_NO_COMPRESSION) != 0);
    }
    // Only a level of 32 x 32 or more is made compressed.
    gles_bind_texture(c, GL_TEXTURE_2D, ++name);
    Define(c, GL_TEXTURE_2D, 0, GL_RGBA8, 32, 32);
    EXPECT_NE(0u, cobj_surface_get_format(Level(c, 0)->image.primary) & COBJ_FORMAT_VRLC_BIT);
    gles_bind_texture(c, GL_TEXTURE_2D, ++name);
    // A width of 31 is above the limit of 15 that sets the flag, and the height is ample, so the
    // plain layout here comes from the 32-texel minimum alone.
    Define(c, GL_TEXTURE_2D, 0, GL_RGBA8, 31, 64);
    EXPECT_EQ(0u, cobj_surface_get_format(Level(c, 0)->image.primary) & COBJ_FORMAT_VRLC_BIT);

    // Beyond 8192 (where the device allows it) a level is big.
    c->driver_context->application_flags |= GLES_APP_FLAG_LARGE_TEXTURES;
    gles_bind_texture(c, GL_TEXTURE_2D, ++name);
    // Without the application flag a width of 8193 would be refused, since the usual limit is
    // 8192. The height of 16 is above the small limit, so it is the width that sets the flag. The
    // application flag is taken away again afterwards.
    Define(c, GL_TEXTURE_2D, 0, GL_RGBA8, 8193, 16);
    EXPECT_NO_GL_ERROR(c);
    EXPECT_NE(0u, gles_texture_master_of(Bound(c))->header.flags & GLES_TEXTURE_FLAG_NO_COMPRESSION);
    c->driver_context->application_flags &= ~GLES_APP_FLAG_LARGE_TEXTURES;
}

// Before an upload, a compressed level whose last write is recent is replaced by a plain one.
// Recent means that the context's flush serial is less than 10 past the level's stamp; the texture
// is then also marked to make no compressed levels again.
TEST_F(GlesTexture, UploadsIntoRecentlyWrittenCompressedLevelsConvertThem)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    const struct {
        uint32_t counter;
        bool converts;
    } cases[] = {{105, true}, {109, true}, {110, false}, {111, false}, {99, true}};
    GLuint name = 1;
    // With the stamp at 100, serials 105 and 109 are 5 and 9 past it and convert, while 110 and
    // 111 are not recent any more. A serial of 99, behind the stamp, counts as recent.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.counter);
        gles_bind_texture(c, GL_TEXTURE_2D, name++);
        Define(c, GL_TEXTURE_2D, 0, GL_RGBA8, 32, 32);
        gles_texture_image* level = Level(c, 0);
        cobj_surface* before = level->image.primary;
        ASSERT_NE(0u, cobj_surface_get_format(before) & COBJ_FORMAT_VRLC_BIT);
        const cobj_format word = cobj_surface_get_format(before);
        const uint32_t version = gles_texture_master_of(Bound(c))->header.version;
        // The stamp and the serial are set by hand, so the distance between them is exact without
        // running any frames.
        level->flush_stamp = 100;
        c->framebuffers.flush_serial = k.counter;
        // The result is 0 in both outcomes, so success does not tell whether the level was
        // converted. A caller holding the surface pointer from before has to fetch it again.
        EXPECT_EQ(0, gles_texture_check_upload_layout(Bound(c), 0));
        const gles_level_desc* desc = gles_texture_desc_at(gles_texture_master_of(Bound(c)), 0);
        EXPECT_EQ(desc->surface.primary, level->image.primary) << "the level and its image agree";
        if (k.converts) {
            // A new surface of the same size and format in the plain
            // layout, and the texture makes no compressed levels again.
            ASSERT_NE(before, level->image.primary);
            EXPECT_EQ(gles_format_word_set_layout(word, 2), cobj_surface_get_format(level->image.primary));
            EXPECT_EQ(32u, cobj_surface_get_width(level->image.primary));
            EXPECT_EQ(32u, cobj_surface_get_height(level->image.primary));
            EXPECT_NE(0u, gles_texture_master_of(Bound(c))->header.flags & GLES_TEXTURE_FLAG_NO_COMPRESSION);
            EXPECT_LT(version, gles_texture_master_of(Bound(c))->header.version);
        } else {
            EXPECT_EQ(before, level->image.primary);
            EXPECT_EQ(0u, gles_texture_master_of(Bound(c))->header.flags & GLES_TEXTURE_FLAG_NO_COMPRESSION);
        }
    }
    // Plain levels are never converted.
    Define(c, GL_TEXTURE_2D, 1, GL_RGBA8, 16, 16);
    // Serial and stamp are equal, a distance of 0 that would convert a compressed level. The
    // surface stays because a 16 x 16 level is plain already.
    c->framebuffers.flush_serial = 100;
    Level(c, 1)->flush_stamp = 100;
    cobj_surface* plain = Level(c, 1)->image.primary;
    EXPECT_EQ(0, gles_texture_check_upload_layout(Bound(c), 1));
    EXPECT_EQ(plain, Level(c, 1)->image.primary);
    EXPECT_NO_GL_ERROR(c);
}

// A level made with the usual flags is moved to a new surface when the texture has to be
// exportable, with its texels copied. The flag set on the master record makes later requests do
// nothing.
TEST_F(GlesTexture, LevelsMoveIntoExportableMemoryOnce)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    gles_bind_texture(c, GL_TEXTURE_2D, 1);
    EXPECT_EQ(0x100Fu, gles_texture_alloc_flags(Bound(c)));
    // Devices with a system cache add the low four bits of the settings'
    // policy at bit 21.
    c->driver_context->application_flags |= 0x4000;
    const int32_t policy = c->driver_context->settings.zent_sc_enable;
    // Of 0x13 the low four bits are 3, and 3 << 21 is 0x600000; added to the usual 0x100F that
    // gives 0x60100F. The upper bit of the policy must not show up in the flags.
    c->driver_context->settings.zent_sc_enable = 0x13;
    EXPECT_EQ(0x60100Fu, gles_texture_alloc_flags(Bound(c)));
    // The policy and the application flag are put back before the texture gets its level, so the
    // rest of the test allocates with the usual flags.
    c->driver_context->settings.zent_sc_enable = policy;
    c->driver_context->application_flags &= ~0x4000u;

    std::vector<uint8_t> texels(16 * 16 * 4);
    for (size_t i = 0; i < texels.size(); ++i) {
        texels[i] = static_cast<uint8_t>(i * 13);
    }
    Define(c, GL_TEXTURE_2D, 0, GL_RGBA8, 16, 16, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    gles_texture* texture = Bound(c);
    const cobj_surface* before = Level(c, 0)->image.primary;
    const uint32_t version = gles_texture_master_of(texture)->header.version;
    EXPECT_EQ(0, gles_texture_make_exportable(texture, 1));
    cobj_surface* moved = Level(c, 0)->image.primary;
    EXPECT_NE(before, moved);
    EXPECT_EQ(nullptr, moved->regenerate);
    EXPECT_EQ(texels, Texels(Level(c, 0), Row(GL_RGBA8), 4)) << "the contents move along";
    EXPECT_NE(0u, gles_texture_master_of(texture)->header.flags & GLES_TEXTURE_FLAG_EXPORTABLE);
    EXPECT_LT(version, gles_texture_master_of(texture)->header.version);
    // The second request succeeds as well, but the surface must stay the one the first request
    // made.
    EXPECT_EQ(0, gles_texture_make_exportable(texture, 1));
    EXPECT_EQ(moved, Level(c, 0)->image.primary) << "once only";
    EXPECT_NO_GL_ERROR(c);
}

// Immutable storage lives in one arena, which the texture's views read as
// one array of levels: made exportable, its levels move into a new arena
// at the same places, with their contents.
TEST_F(GlesTexture, ImmutableLevelsMoveIntoExportableMemoryTogether)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    gles_bind_texture(c, GL_TEXTURE_2D, 1);
    // The sizeless definitions of separate levels do not apply here: the three levels, 16, 8 and 4
    // wide, are allocated together and then filled through sub-images.
    gles_tex_storage_2d(c, GL_TEXTURE_2D, 3, GL_RGBA8, 16, 16, 0);
    EXPECT_NO_GL_ERROR(c);
    std::vector<std::vector<uint8_t>> texels;
    for (GLint level = 0; level < 3; ++level) {
        const GLsizei side = 16 >> level;
        texels.emplace_back(static_cast<size_t>(side) * side * 4);
        for (size_t i = 0; i < texels.back().size(); ++i) {
            // The level adds 50 to the pattern, so the levels start at 0, 50 and 100 and a level
            // moved to another one's place would be noticed.
            texels.back()[i] = static_cast<uint8_t>(i * 3 + level * 50);
        }
        gles_tex_sub_image_2d(c, GL_TEXTURE_2D, level, 0, 0, side, side, GL_RGBA, GL_UNSIGNED_BYTE,
                              texels.back().data());
    }
    EXPECT_NO_GL_ERROR(c);
    gles_texture* texture = Bound(c);
    gles_texture_master* master = gles_texture_master_of(texture);
    ASSERT_NE(0u, master->header.flags & GLES_TEXTURE_FLAG_ARENAS);
    const cobj_image* old_arena = master->arenas[0];
    ASSERT_NE(nullptr, old_arena);
    // Where each level lies in the arena's memory.
    auto offset_in = [](gles_texture_image* level, const cobj_image* arena) -> int64_t {
        cobj_surface_instance* instance = cobj_surface_get_instance(level->image.primary);
        const cobj_surface_body* body = cobj_surface_instance_body(instance);
        int64_t offset = -1;
        for (const cobj_plane& plane : body->planes) {
            for (const cobj_image_plane& room : arena->planes) {
                if (plane.memory.block != nullptr && plane.memory.block == room.memory.block) {
                    offset = static_cast<int64_t>(plane.offset);
                }
            }
        }
        cobj_surface_instance_release(instance);
        return offset;
    };
    int64_t before[3] = {};
    for (uint32_t level = 0; level < 3; ++level) {
        before[level] = offset_in(Level(c, level), old_arena);
        ASSERT_LE(0, before[level]) << "level " << level << " lies in the storage's arena";
    }

    EXPECT_EQ(0, gles_texture_make_exportable(texture, 1));
    EXPECT_NE(0u, master->header.flags & GLES_TEXTURE_FLAG_EXPORTABLE);
    // The arena has to be read from the master record again, since the move replaces it. The old
    // pointer is compared and not followed from here on.
    const cobj_image* new_arena = master->arenas[0];
    ASSERT_NE(nullptr, new_arena);
    EXPECT_NE(old_arena, new_arena);
    for (uint32_t level = 0; level < 3; ++level) {
        SCOPED_TRACE(level);
        // The lookup is made against the new arena, so it gives -1 and fails if a level were left
        // behind in the old one. Keeping the offsets is what lets views go on reading the levels
        // as one array.
        EXPECT_EQ(before[level], offset_in(Level(c, level), new_arena)) << "the same place in the new arena";
        EXPECT_EQ(texels[level], Texels(Level(c, level), Row(GL_RGBA8), 4)) << "the contents move along";
    }
    EXPECT_NO_GL_ERROR(c);
}

// The refusals are gone through from the target to the base level, its format and the completeness
// of a cube. Then gles_texture_mipmap_prepare is called directly to check the range of levels it
// plans, without building them.
TEST_F(GlesTexture, MipmapRequestsAreValidatedBeforeAnyWork)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    gles_generate_mipmap(c, GL_TEXTURE_EXTERNAL_OES);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
    gles_generate_mipmap(c, GL_TEXTURE_2D_MULTISAMPLE);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
    gles_bind_texture(c, GL_TEXTURE_2D, 1);
    gles_generate_mipmap(c, GL_TEXTURE_2D);
    // The name is bound but has no level 0 yet, so there is nothing to build from. This is
    // reported as an invalid operation, although the message is the one for a level.
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_LEVEL_NOT_ACCEPTED);
    // Levels of whole numbers cannot be filtered down, so the format is refused even though the
    // base level itself is valid.
    Define(c, GL_TEXTURE_2D, 0, GL_RGBA32UI, 4, 4, GL_RGBA_INTEGER, GL_UNSIGNED_INT);
    gles_generate_mipmap(c, GL_TEXTURE_2D);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_MIPMAP_FORMAT);
    Define(c, GL_TEXTURE_2D, 0, GL_RGBA8, 0, 4);
    gles_generate_mipmap(c, GL_TEXTURE_2D);
    EXPECT_NO_GL_ERROR(c);  // an empty base builds nothing

    gles_bind_texture(c, GL_TEXTURE_CUBE_MAP, 2);
    for (GLenum face = GL_TEXTURE_CUBE_MAP_POSITIVE_X; face <= GL_TEXTURE_CUBE_MAP_NEGATIVE_Z; ++face) {
        // One face is 8 x 8 and the others 16 x 16. Each definition is valid alone, which is why
        // no error appears until the faces are needed together.
        const GLsizei size = face == GL_TEXTURE_CUBE_MAP_POSITIVE_Y ? 8 : 16;
        Define(c, face, 0, GL_RGBA8, size, size);
    }
    EXPECT_NO_GL_ERROR(c);
    gles_generate_mipmap(c, GL_TEXTURE_CUBE_MAP);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_TEXTURE_CUBE_INCOMPLETE);

    // The plan of a complete request: the chain its base size allows (the
    // bit length of its largest side), up to the max level; an immutable
    // texture's own levels at most.
    const struct {
        GLsizei side;
        GLint max_level;
        GLsizei storage_levels;  // 0: levels defined one by one
        uint32_t last;
        uint32_t grid_levels;
    } plans[] = {
        {64, 1000, 0, 6, 7},
        {64, 3, 0, 3, 4},
        {256, 1000, 4, 3, 4},
    };
    GLuint name = 3;
    // The first plan is 64 x 16: the longer side gives levels 0 to 6, so the grid holds 7. A max
    // level of 3 cuts that to 0 to 3. The 256-wide texture could go down to level 8, but its
    // storage has 4 levels and the plan stops at 3.
    for (const auto& k : plans) {
        SCOPED_TRACE(testing::Message() << k.side << " wide, max level " << k.max_level << ", storage levels "
                                        << k.storage_levels);
        gles_bind_texture(c, GL_TEXTURE_2D, name++);
        if (k.storage_levels != 0) {
            gles_tex_storage_2d(c, GL_TEXTURE_2D, k.storage_levels, GL_RGBA8, k.side, k.side, 0);
        } else {
            Define(c, GL_TEXTURE_2D, 0, GL_RGBA8, k.side, 16);
        }
        const GLint max_level = k.max_level;
        gles_tex_parameteriv(c, GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, &max_level);
        EXPECT_NO_GL_ERROR(c);
        gles_texture* texture = Bound(c);
        ASSERT_EQ(0, gles_texture_lock(texture));
        // This starts at -1 so that the check for 0 shows that prepare wrote it, and did not just
        // leave it alone.
        int changed = -1;
        uint32_t size[3] = {};
        uint32_t layers = 0;
        uint32_t last = 0;
        // The plan is made with the texture locked and a result of 1 means there are levels to
        // build. Size and layers describe the base level; last is the index of the last level and
        // not a count.
        EXPECT_EQ(1, gles_texture_mipmap_prepare(texture, &changed, size, &layers, &last));
        EXPECT_EQ(k.last, last);
        EXPECT_EQ(static_cast<uint32_t>(k.side), size[0]);
        EXPECT_EQ(1u, layers);
        EXPECT_EQ(0, changed);
        EXPECT_EQ(k.grid_levels, texture->levels) << "the grid holds the chain";
        gles_texture_end_update(texture, 0);
        EXPECT_NO_GL_ERROR(c);
    }
}

// Each round deletes its texture while it is still bound, so the record has to be let go both by
// its name and by the unit.
TEST_F(GlesTexture, RepeatedDefinitionsLeaveNothingBehind)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    std::vector<uint8_t> texels(16 * 16 * 4, 0x3C);
    for (GLuint round = 0; round < 1000; ++round) {
        GLuint name = 0;
        gles_gen_textures(c, 1, &name);
        gles_bind_texture(c, GL_TEXTURE_2D, name);
        Define(c, GL_TEXTURE_2D, 0, GL_RGBA8, 16, 16, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
        gles_delete_textures(c, 1, &name);
    }
    EXPECT_NO_GL_ERROR(c);
    // The sanitizer's leak check at exit finds any record or surface left.
}

// A layered attachment of a two-dimensional texture has one view: the
// image's own size never stands in for a slice count.
TEST_F(GlesTexture, ALayeredAttachmentOfATwoDimensionalTextureHasOneView)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    GLuint texture = 0;
    gles_gen_textures(c, 1, &texture);
    gles_bind_texture(c, GL_TEXTURE_2D, texture);
    Define(c, GL_TEXTURE_2D, 0, GL_RGBA8, 16, 8);
    uint32_t framebuffer = 0;
    gles_gen_framebuffers(c, 1, &framebuffer);
    gles_bind_framebuffer(c, GL_FRAMEBUFFER, framebuffer);
    // This call attaches the whole level and names no layer, the form that makes an attachment
    // layered for textures that have layers. The 16 x 8 size differs from 1 on both sides, so a
    // size taken for a slice count would show in view_total.
    gles_framebuffer_texture(c, GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, texture, 0);
    EXPECT_EQ(0u, TakeError(c).kind);
    const gles_framebuffer_attachment& colour = c->framebuffers.draw_framebuffer->color[0];
    EXPECT_EQ(GLES_ATTACH_TEXTURE, colour.type);
    EXPECT_EQ(1, colour.view_total);
}

// Because of these defaults a lookup in the binding table finds a texture even at a target the
// context's API does not offer, and code reading the table can do without a null check.
TEST_F(GlesTexture, EveryTargetStartsWithItsDefaultAtEveryUnit)
{
    // ES 1.1 names fewer targets, yet every entry of the binding table
    // holds a default, and each default's unit mask lists its units.
    for (const int api : {1, 3}) {
        SCOPED_TRACE(api);
        gles_context* c = Create(api);
        ASSERT_NE(nullptr, c);
        const uint32_t units = c->textures.unit_count;
        ASSERT_GT(units, 0u);
        for (uint32_t t = 0; t < GLES_TEXTURE_TARGETS; ++t) {
            SCOPED_TRACE(t);
            gles_texture* fallback = c->textures.bindings[t][GLES_TEXTURE_DEFAULT_SLOT];
            ASSERT_NE(nullptr, fallback);
            EXPECT_EQ(0u, gles_texture_name(fallback));
            EXPECT_EQ(t, fallback->target);
            // The mask starts at zero and gets a bit for each existing unit, so bits past the unit
            // count must be clear in the texture's own mask as well. Unit 33, for example, is bit
            // 1 of word 1.
            uint32_t want[3] = {};
            for (uint32_t u = 0; u < units; ++u) {
                EXPECT_EQ(fallback, c->textures.bindings[t][u]) << "unit " << u;
                want[u / 32] |= 1u << (u % 32);
            }
            for (uint32_t w = 0; w < 3; ++w) {
                EXPECT_EQ(want[w], fallback->unit_mask[w]) << "word " << w;
            }
        }
    }
}

// Both the definition and the sub-image are tried with each buffer, since the two commands must
// agree on the order of the checks.
TEST_F(GlesTexture, AnUnpackBufferTooSmallIsReportedBeforeItsAlignment)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    gles_bind_texture(c, GL_TEXTURE_2D, 1);
    // 4 x 4 single floats: 64 bytes, offsets in steps of 4.
    Define(c, GL_TEXTURE_2D, 0, GL_R32F, 4, 4, GL_RED, GL_FLOAT);
    EXPECT_NO_GL_ERROR(c);
    // The buffer is bound after the level is defined; bound earlier, the null pointer of that
    // definition would have meant offset 0 into it.
    gles_bind_buffer(c, GL_PIXEL_UNPACK_BUFFER, 9);
    const struct {
        GLsizeiptr size;
        uintptr_t offset;
        gles_message_id message;
    } cases[] = {
        {16, 2, GLES_MESSAGE_INPUT_TOO_SMALL},  // wrong both ways
        {16, 0, GLES_MESSAGE_INPUT_TOO_SMALL},
        {128, 2, GLES_MESSAGE_INPUT_MISALIGNED},
        {128, 66, GLES_MESSAGE_INPUT_TOO_SMALL},
    };
    // With 64 bytes needed, offset 2 in 128 bytes ends at 66 and fits, so its alignment is
    // reported. Offset 66 ends at 130, past the end, and is misaligned as well, and there the size
    // wins, as it does for 16 bytes at offset 2.
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << k.size << " bytes at " << k.offset);
        // The buffer gets a size and no contents. That is enough here, as these uploads are
        // refused before any texel is read.
        gles_buffer_data(c, GL_PIXEL_UNPACK_BUFFER, k.size, nullptr, GL_STATIC_DRAW);
        EXPECT_NO_GL_ERROR(c);
        const void* pixels = reinterpret_cast<const void*>(k.offset);
        Define(c, GL_TEXTURE_2D, 0, GL_R32F, 4, 4, GL_RED, GL_FLOAT, pixels);
        EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, k.message);
        gles_tex_sub_image_2d(c, GL_TEXTURE_2D, 0, 0, 0, 4, 4, GL_RED, GL_FLOAT, pixels);
        EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, k.message);
    }
    gles_bind_buffer(c, GL_PIXEL_UNPACK_BUFFER, 0);
    EXPECT_EQ(4u, Level(c, 0)->image.size[0]) << "the refused calls left the level alone";
}

// A texture level a frame renders into is described and read through the
// operations the texture module registers with frame building: the
// level's size, sample bit and layers, its current contents and their
// tracker; a level the texture does not have is neither.
TEST_F(GlesTexture, FramesRenderingIntoALevelDescribeAndReadItThroughTheTexture)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    // Registering returns the operations that were in place, so passing null and then registering
    // the result again is a way to read them while leaving them as they were.
    const cframe_target_texture_ops* ops = cframe_target_texture_ops_register(nullptr);
    cframe_target_texture_ops_register(ops);
    ASSERT_NE(nullptr, ops);
    GLuint name = 0;
    gles_gen_textures(c, 1, &name);
    gles_bind_texture(c, GL_TEXTURE_2D, name);
    Define(c, GL_TEXTURE_2D, 0, GL_RGBA8, 40, 20);
    Define(c, GL_TEXTURE_2D, 1, GL_RGBA8, 20, 10);
    ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(c));
    gles_texture* texture = Bound(c);
    cframe_target_texture_level level{};
    // Level 1 is asked for and not level 0, so an operation that ignored its level would answer 40
    // x 20.
    ASSERT_EQ(0, ops->describe(texture, 1, &level));
    EXPECT_EQ(20u, level.width);
    EXPECT_EQ(10u, level.height);
    EXPECT_EQ(0, level.multisampled);
    EXPECT_EQ(1u, level.layers);
    cobj_surface_instance* instance = nullptr;
    cdeps_tracker* tracker = nullptr;
    ASSERT_EQ(0, ops->current(texture, 1, &instance, &tracker));
    ASSERT_NE(nullptr, instance);
    // This takes a second reference to the same instance, so there are two to release: this one
    // and the one that current handed out.
    cobj_surface_instance* own = cobj_surface_get_instance(Level(c, 1)->image.primary);
    EXPECT_EQ(own, instance);
    // The tracker is the level's own, reached by pointer, and no reference comes with it, so there
    // is nothing to release.
    EXPECT_EQ(&Level(c, 1)->image.tracker, tracker);
    cobj_surface_instance_release(own);
    cobj_surface_instance_release(instance);
    EXPECT_NE(0, ops->describe(texture, 5, &level)) << "no such level";
    // The pointer still holds the instance released above. The failed call has to set it to null,
    // so that a caller who releases whatever came back does not release the old instance again.
    EXPECT_NE(0, ops->current(texture, 5, &instance, &tracker));
    EXPECT_EQ(nullptr, instance);
    gles_delete_textures(c, 1, &name);
}

// The submission of the ended frame fails, as a refused kernel request
// does.
int RefuseSubmission(cmar_event*, cmar_event_callback, void*)
{
    // The frame's submission is replaced by this function through the test hooks, so the flush
    // fails without any change to the device.
    return GLES_STATUS_FAILED;
}

// Redefining a texture first flushes the framebuffer it is attached to.
// When that flush fails, the command reports the flush's failure; it is
// no GL_INVALID_OPERATION "immutable", which only immutable storage earns.
TEST_F(GlesTexture, AFailedFlushBeforeAnUpdateIsNotAnImmutableTexture)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    GLuint name = 0;
    gles_gen_textures(c, 1, &name);
    gles_bind_texture(c, GL_TEXTURE_2D, name);
    gles_tex_image_2d(c, GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    GLuint fbo = 0;
    gles_gen_framebuffers(c, 1, &fbo);
    gles_bind_framebuffer(c, GL_FRAMEBUFFER, fbo);
    gles_framebuffer_texture_2d(c, GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, name, 0);
    ASSERT_EQ(static_cast<uint32_t>(GL_FRAMEBUFFER_COMPLETE), gles_check_framebuffer_status(c, GL_FRAMEBUFFER));
    EXPECT_NO_GL_ERROR(c);
    gles_framebuffer* fb = c->framebuffers.draw_framebuffer;
    // The frame manager is touched directly below, so it has to exist already; the completeness
    // check above has passed by then.
    ASSERT_NE(nullptr, fb->frame_manager);
    // The frame holds work, as a draw into the texture leaves it.
    fb->frame_manager->has_work = 1;
    // Only the middle hook is set, the one for submission. The hooks are handed over by pointer,
    // so they are static and outlive the call that uses them.
    static const cframe_flush_test_hooks kRefuse = {nullptr, RefuseSubmission, nullptr};
    cframe_flush_set_test_hooks(&kRefuse);
    gles_tex_image_2d(c, GL_TEXTURE_2D, 0, GL_RGBA8, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    // The hooks are removed right after the one command and before its error is checked, so that
    // later flushes, those of the clean-up included, are submitted normally.
    cframe_flush_set_test_hooks(nullptr);
    // The failed flush shows up as an execution failure of the texture command, with the
    // out-of-memory kind. Taking any failure to begin an update for an immutable texture would
    // give the wrong error here.
    EXPECT_GL_ERROR(c, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_EXECUTION_FAILED);

    // Immutable storage is still refused as such.
    GLuint fixed = 0;
    gles_gen_textures(c, 1, &fixed);
    gles_bind_texture(c, GL_TEXTURE_2D, fixed);
    gles_tex_storage_2d(c, GL_TEXTURE_2D, 1, GL_RGBA8, 4, 4, 0);
    EXPECT_NO_GL_ERROR(c);
    // Size and format are the same as those of the storage, so the call would change nothing, and
    // it is refused all the same: what counts is that the texture is immutable.
    gles_tex_image_2d(c, GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_TEXTURE_IMMUTABLE);
    gles_delete_framebuffers(c, 1, &fbo);
    gles_delete_textures(c, 1, &name);
    gles_delete_textures(c, 1, &fixed);
}

}  // namespace gles_texture_test
