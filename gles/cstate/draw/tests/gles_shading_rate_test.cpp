// The shading-rate state in the draw descriptor template, the adaptive
// shading grid and work groups, and the adaptive-shading programs built
// through the context's own shader and program objects.
#include <GLES3/gl32.h>

#include <gtest/gtest.h>

#include <string.h>

#include "gles/cframe/cframe_shading_rate.h"
#include "gles/cobj/cobj_texture.h"
#include "gles/cstate/draw/gles_adaptive_shading.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/cstate/draw/gles_shading_rate.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/texture/gles_texture_parameter.h"
#include "gles/cstate/objects/texture/gles_texture_storage.h"
#include "gles/cstate/tests/gles_state_fixture.h"
#include "umd/desc/srd.h"

namespace {

class GlesShadingRate : public GlesStateTest {
protected:
    // The byte number counts from the first byte of depth_bias_block in the context's state, not
    // from the start of the state. The byte is returned by value, so a test has to call this again
    // after each command to see what the command wrote.
    static uint8_t TemplateByte(gles_context* c, uint32_t byte)
    {
        return reinterpret_cast<const uint8_t*>(&c->state.depth_bias_block)[byte];
    }
};

TEST_F(GlesShadingRate, TokensLandInBytes78And79OfTheTemplate)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    Surface(c, {8, 8, 8, 8, 24, 8});
    // Byte 78 starts as code 5 with no other bit set. That is the code the last step below sets
    // again with rate 0x9908, so a new context holds that rate with a zero combiner and a clear
    // mode bit.
    EXPECT_EQ(5, TemplateByte(c, 78));
    EXPECT_EQ(0, TemplateByte(c, 79) & 1);
    EXPECT_EQ(0x9600, c->shading_rate.rate_mode);
    // The other seven bits of byte 79 are kept here and compared after each step, which shows that
    // the commands change bit 0 alone and leave their neighbours in the byte as they were.
    const uint8_t byte79_rest = TemplateByte(c, 79) & 0xFE;

    // The steps build on each other, so their order matters: byte78 is the whole byte expected
    // once the step has run. The rate code sits in the low bits, the mode bit is 0x10 and the
    // combiner code starts at bit 5. Rate 8 with combiner 4 gives 8 + 128 = 0x88, the mode bit
    // makes it 0x98, and rate 5 at the end makes it 0x95. A refused step repeats the values of the
    // step before it.
    struct Step {
        const char* what;
        void (*command)(gles_context*, GLenum);
        GLenum token;
        uint32_t error;
        uint8_t byte78;
        uint8_t enable;
    } steps[] = {
        {"rate 0x990B is code 8", gles_set_shading_rate, 0x990B, 0, 8, 0},
        {"the same rate again", gles_set_shading_rate, 0x990B, 0, 8, 0},
        {"a combiner token is no rate", gles_set_shading_rate, 0x990F, GLES_ERROR_INVALID_ENUM, 8, 0},
        {"combiner 0x9913 is code 4", gles_set_shading_rate_combiner, 0x9913, 0, 8 | 4 << 5, 0},
        {"a rate token is no combiner", gles_set_shading_rate_combiner, 0x990E, GLES_ERROR_INVALID_ENUM, 8 | 4 << 5, 0},
        {"mode 0x9601 enables the image", gles_set_shading_rate_mode, 0x9601, 0, 8 | 4 << 5, 1},
        {"mode 0x9603 adds the mode bit", gles_set_shading_rate_mode, 0x9603, 0, 8 | 4 << 5 | 0x10, 1},
        {"mode 0x9604 is refused", gles_set_shading_rate_mode, 0x9604, GLES_ERROR_INVALID_ENUM, 8 | 4 << 5 | 0x10, 1},
        {"mode 0x9602 keeps the bit alone", gles_set_shading_rate_mode, 0x9602, 0, 8 | 4 << 5 | 0x10, 0},
        {"rate 0x9908 is code 5", gles_set_shading_rate, 0x9908, 0, 5 | 4 << 5 | 0x10, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.command(c, s.token);
        // A refused token has to leave the INVALID_ENUM of its step together with the parameter
        // message, and an accepted one has to leave neither. The expected message is derived from
        // the error, so the table carries only the error.
        EXPECT_GL_ERROR(c, s.error, s.error != 0 ? GLES_MESSAGE_PARAM_NOT_ACCEPTED : GLES_MESSAGE_NO_ERROR);
        EXPECT_EQ(s.byte78, TemplateByte(c, 78));
        EXPECT_EQ(s.enable, TemplateByte(c, 79) & 1);
        EXPECT_EQ(byte79_rest, TemplateByte(c, 79) & 0xFE);
        // The mode is held twice, as bit 0 of byte 79 and in the framebuffer state, and both have
        // to agree after each command. Modes 0x9601 and 0x9603 give 1 in both places, 0x9602 gives
        // 0.
        EXPECT_EQ(s.enable, c->framebuffers.shading_rate_image_mode);
    }
}

TEST(AdaptiveShading, GridAndWorkGroups)
{
    // The grid is the size divided by the region and rounded down, while the group counts round up
    // so that a partly filled group still runs. For 1920 x 1080 with region 16 the grid is 120 x
    // 67, since 1080 / 16 is 67.5. Groups of 8 x 8 grid cells then give 15 x 9, since 67 / 8 is a
    // little over 8.
    struct Case {
        uint32_t width, height, region;
        uint32_t grid[2];
        uint32_t rate[2];
        uint32_t tiles[2];
    } cases[] = {
        {1920, 1080, 8, {240, 135}, {120, 34}, {30, 17}},
        {1920, 1080, 16, {120, 67}, {120, 34}, {15, 9}},
        {17, 9, 8, {2, 1}, {1, 1}, {1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " region " << c.region);
        uint32_t grid[2];
        gles_adaptive_grid(c.width, c.height, c.region, grid);
        EXPECT_EQ(c.grid[0], grid[0]);
        EXPECT_EQ(c.grid[1], grid[1]);
        uint32_t groups[3];
        // The rate groups depend on the region as well as the grid. With region 8 the expected
        // counts fit 2 x 4 cells a group, 240 / 2 = 120 and 135 / 4 rounded up = 34. With region
        // 16 they fit 1 x 2 cells, 120 and 67 / 2 rounded up = 34, so both regions need the same
        // number of groups for one surface.
        gles_adaptive_rate_groups(grid, c.region, groups);
        EXPECT_EQ(c.rate[0], groups[0]);
        EXPECT_EQ(c.rate[1], groups[1]);
        EXPECT_EQ(1u, groups[2]);
        // The same array is filled a second time, so the rate counts have to be checked before
        // this call. The tile counts take no region: they follow from the grid alone.
        gles_adaptive_tile_groups(grid, groups);
        EXPECT_EQ(c.tiles[0], groups[0]);
        EXPECT_EQ(c.tiles[1], groups[1]);
    }
}

TEST_F(GlesShadingRate, TheSixProgramsCompileAndLinkWithTheirUniforms)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    // The list has room for eight names. A pass with fewer leaves null pointers in the remaining
    // places, which the loop at the end skips.
    struct Pass {
        uint32_t pass;
        const char* uniforms[8];
    } passes[] = {
        {GLES_ADAPTIVE_RATE_MODE0, {"sensitivity", "flip", "tile_size", "shading_rate_image_height", "dimensions_vrspass",
                                    "valid_shading_rate_coordinates", "offset", "threshold_weights"}},
        {GLES_ADAPTIVE_RATE_MODE1, {"sensitivity", "tile_size", "offset", "threshold_weights"}},
        {GLES_ADAPTIVE_RATE_MODE2, {"sensitivity", "offset", "offset2", "threshold_weights"}},
        // The statistics image is never flipped: its flip uniform is set but
        // read by nothing.
        {GLES_ADAPTIVE_STATISTICS, {"tile_size", "dimensions_vrspass", "valid_shading_rate_coordinates", "offset"}},
        {GLES_ADAPTIVE_REPROJECTION, {"sensitivity", "flip", "shading_rate_image_height", "dimensions_vrspass",
                                      "valid_shading_rate_coordinates", "threshold_weights"}},
        {GLES_ADAPTIVE_SMOOTHING, {"flip", "shading_rate_image_height", "shading_rate_image_width"}},
    };
    for (const Pass& p : passes) {
        SCOPED_TRACE(p.pass);
        const char* strings[2];
        gles_adaptive_program_text(p.pass, strings);
        const GLuint shader = gles_create_shader(c, GL_COMPUTE_SHADER);
        ASSERT_NE(0u, shader);
        // Each program text comes in two strings that are joined by the shader object. The null
        // length array means that both have to end with a zero byte.
        gles_shader_source(c, shader, 2, strings, nullptr);
        gles_compile_shader(c, shader);
        GLint status = GL_FALSE;
        gles_get_shaderiv(c, shader, GL_COMPILE_STATUS, &status);
        char log[1024] = {};
        // The log is fetched before the status is checked, so that a failing compile prints the
        // reason. It starts zeroed and is therefore a valid string even if nothing is written to
        // it.
        gles_get_shader_info_log(c, shader, sizeof(log), nullptr, log);
        EXPECT_EQ(GL_TRUE, status) << log;
        const GLuint program = gles_create_program(c);
        gles_attach_shader(c, program, shader);
        gles_link_program(c, program);
        gles_get_programiv(c, program, GL_LINK_STATUS, &status);
        EXPECT_EQ(GL_TRUE, status);
        for (const char* name : p.uniforms) {
            if (name != nullptr) {
                // A location of -1 means that the name is no active uniform of the linked program.
                // A uniform that is declared but read by nothing may be dropped by the linker, so
                // the lists name just the uniforms that each program has to read.
                EXPECT_GE(gles_get_uniform_location(c, program, name), 0) << name;
            }
        }
        // The shader is still attached to the program here, so GL marks it for deletion and keeps
        // it until the program lets go of it. The error check after it covers the whole pass,
        // uniform queries included.
        gles_delete_shader(c, shader);
        EXPECT_NO_GL_ERROR(c);
    }
}

}  // namespace

namespace {

// Which textures may serve as a shading-rate image, and the context's own
// object of one, brought up to date with what another context made.
TEST_F(GlesShadingRate, OnlySingleLevelImmutableR8uiTexturesAreRateImages)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    // There is one name more than there are cases. The sixth is generated but never bound, for the
    // lookup after the loop.
    GLuint names[6] = {};
    gles_gen_textures(c, 6, names);
    const struct {
        const char* name;
        GLenum target;
        GLsizei levels;  // 0: mutable, one level defined with glTexImage2D
        GLenum internal;
        bool qualifies;
    } cases[] = {
        {"immutable, one level of GL_R8UI", GL_TEXTURE_2D, 1, GL_R8UI, true},
        {"two levels", GL_TEXTURE_2D, 2, GL_R8UI, false},
        {"mutable", GL_TEXTURE_2D, 0, GL_R8UI, false},
        {"another format", GL_TEXTURE_2D, 1, GL_LUMINANCE8_ALPHA8_EXT, false},
        {"a cube map", GL_TEXTURE_CUBE_MAP, 1, GL_R8UI, false},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const auto& k = cases[i];
        SCOPED_TRACE(k.name);
        gles_bind_texture(c, k.target, names[i]);
        // A level count of 0 picks the mutable path through glTexImage2D, which passes GL_R8UI
        // directly. The storage path takes its format and level count from the table, so each
        // failing case differs from the first one in a single property.
        if (k.levels == 0) {
            gles_tex_image_2d(c, k.target, 0, GL_R8UI, 8, 8, 0, GL_RED_INTEGER, GL_UNSIGNED_BYTE, nullptr);
        } else {
            gles_tex_storage_2d(c, k.target, k.levels, k.internal, 8, 8, 0);
        }
        ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(c));
        // The lookup goes by name and not by binding. A texture that qualifies comes back with a
        // reference that the caller has to release, and one that does not comes back as null, with
        // nothing to release.
        gles_texture* texture = gles_texture_lookup_rate_image(c, names[i]);
        EXPECT_EQ(k.qualifies, texture != nullptr);
        if (texture != nullptr) {
            gles_texture_release(texture);
        }
    }
    EXPECT_EQ(nullptr, gles_texture_lookup_rate_image(c, 0));
    // glGenTextures only reserves a name, and the texture object comes into being when the name is
    // first bound. The lookup must therefore find nothing here, just as for name 0.
    EXPECT_EQ(nullptr, gles_texture_lookup_rate_image(c, names[5])) << "generated, never bound";

    // A second context of the group has its own object, brought up to date
    // with a change the first context made after the object was made.
    gles_context* other = Create(3, c);
    ASSERT_NE(nullptr, other);
    gles_texture* mine = gles_texture_lookup_rate_image(other, names[0]);
    ASSERT_NE(nullptr, mine);
    // The object belongs to the context that looked it up and not to the one that created the
    // texture, although both stand for the same shared texture.
    EXPECT_EQ(other, mine->base.context);
    // The version is copied out before the release, because the object must not be read once its
    // reference has been given back.
    const uint32_t before = mine->base.version;
    gles_texture_release(mine);
    // The loop left names[3] bound to GL_TEXTURE_2D, so the rate image has to be bound again
    // before its parameter is changed. The change is made in the first context only.
    gles_bind_texture(c, GL_TEXTURE_2D, names[0]);
    gles_tex_parameter(c, GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(c));
    mine = gles_texture_lookup_rate_image(other, names[0]);
    ASSERT_NE(nullptr, mine);
    // The second lookup has to bring the object up to date by itself, since nothing else touched
    // it in the second context. Its version must have grown and must equal the version of the
    // master that both contexts share.
    EXPECT_LT(before, mine->base.version);
    EXPECT_EQ(gles_texture_master_of(mine)->header.version, mine->base.version);
    gles_texture_release(mine);
    EXPECT_NO_GL_ERROR(other);
    gles_delete_textures(c, 6, names);
}

}  // namespace

namespace {

uint64_t PlaneAddress(cobj_surface* surface)
{
    // The instance is held only while its first plane is read, and the address is the memory's
    // address plus the plane's offset inside it. The result is a plain number, so it can be
    // compared after the release. It is 0 when the surface has no instance or the instance has no
    // body.
    cobj_surface_instance* instance = cobj_surface_get_instance(surface);
    const cobj_surface_body* body = instance != nullptr ? cobj_surface_instance_body(instance) : nullptr;
    const uint64_t address = body != nullptr ? body->planes[0].memory.address + body->planes[0].offset : 0;
    if (instance != nullptr) {
        cobj_surface_instance_release(instance);
    }
    return address;
}

void NearestFilters(gles_context* c)
{
    // Both calls act on the texture bound to GL_TEXTURE_2D at that moment. The default minifying
    // filter wants mipmaps, and an integer texture can only be sampled with nearest filters.
    // Without these calls the single-level cases would be incomplete, and the default texture
    // would be sampled in their place.
    gles_tex_parameter(c, GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    gles_tex_parameter(c, GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
}

// The level a texture samples first, described as rows of its own memory
// with the strides of its tiling: 64 x 64 tiles from 64 texels up, 16 x 16
// below (a row of tiles is a tile's height of rows of the padded width).
// What has no such memory is refused: a compressed layout, a texture
// without levels, one whose sampling falls back to the default texture.
TEST_F(GlesShadingRate, TheSampledLevelIsDescribedAsRowsOfItsMemory)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    // Each define function runs with its own new texture already bound. The row stride is the
    // padded width times the texel size times the rows of a tile: 240 texels pad to 256, and 256 x
    // 1 x 64 = 16384 bytes. A width of 20 in two-byte texels pads to 32, and 32 x 2 x 16 = 1024
    // bytes.
    const struct {
        const char* name;
        void (*define)(gles_context*);
        uint32_t level;
        int described;
        uint32_t width, height, row_stride;
    } cases[] = {
        {"immutable GL_R8UI, 240 padded to 256, 64 rows a tile",
         [](gles_context* t) {
             gles_tex_storage_2d(t, GL_TEXTURE_2D, 1, GL_R8UI, 240, 135, 0);
             NearestFilters(t);
         },
         0, 1, 240, 135, 256 * 64},
        {"base level 1 of GL_RGBA8: 32 x 4 bytes, 16 rows a tile",
         [](gles_context* t) {
             // Both levels are defined so that the base level can be moved to the second one. The
             // descriptor must then hold the 32 x 16 size of level 1 and not the 64 x 32 size of
             // level 0.
             gles_tex_image_2d(t, GL_TEXTURE_2D, 0, GL_RGBA8, 64, 32, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
             gles_tex_image_2d(t, GL_TEXTURE_2D, 1, GL_RGBA8, 32, 16, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
             NearestFilters(t);
             gles_tex_parameter(t, GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 1);
         },
         1, 1, 32, 16, 32 * 4 * 16},
        {"GL_RGB565, 20 padded to 32 x 2 bytes, 16 rows a tile",
         [](gles_context* t) {
             gles_tex_image_2d(t, GL_TEXTURE_2D, 0, GL_RGB565, 20, 12, 0, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, nullptr);
             NearestFilters(t);
         },
         0, 1, 20, 12, 32 * 2 * 16},
        {"a compressed layout",
         [](gles_context* t) {
             gles_tex_image_2d(t, GL_TEXTURE_2D, 0, GL_RGBA8, 64, 32, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
             NearestFilters(t);
         },
         0, 0, 0, 0, 0},
        {"no level", [](gles_context*) {}, 0, 0, 0, 0, 0},
        {"an integer texture filtered linearly samples the default",
         [](gles_context* t) { gles_tex_storage_2d(t, GL_TEXTURE_2D, 1, GL_R8UI, 16, 16, 0); }, 0, 0, 0, 0, 0},
    };
    GLuint names[6] = {};
    gles_gen_textures(c, 6, names);
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const auto& k = cases[i];
        SCOPED_TRACE(k.name);
        gles_bind_texture(c, GL_TEXTURE_2D, names[i]);
        k.define(c);
        ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(c));
        gles_texture* texture = gles_texture_bound(c, 0);
        cframe_shading_rate_image got{};
        // The layout starts as 1 so that both outcomes are proved by a write: a described level
        // has to set it to 0, and a refusal has to clear the whole record.
        got.layout = 1;
        ASSERT_EQ(k.described, gles_texture_describe_level(texture, &got));
        if (k.described == 0) {
            EXPECT_EQ(0u, got.address);
            // The fields are joined with a bitwise OR, so the result is 0 only when each one of
            // them is 0.
            EXPECT_EQ(0u, got.row_stride | got.width | got.height | got.depth | got.layout);
            continue;
        }
        gles_texture_image* level = gles_texture_image_at(texture, k.level);
        ASSERT_NE(nullptr, level);
        EXPECT_EQ(PlaneAddress(level->image.primary), got.address);
        EXPECT_EQ(k.row_stride, got.row_stride);
        EXPECT_EQ(0u, got.surface_stride) << "one layer";
        EXPECT_EQ(k.width, got.width);
        EXPECT_EQ(k.height, got.height);
        EXPECT_EQ(1u, got.depth);
        EXPECT_EQ(0u, got.layout);
    }
    // The refused level really is compressed, so the case shows the rule.
    gles_bind_texture(c, GL_TEXTURE_2D, names[3]);
    gles_texture_image* compressed = gles_texture_image_at(gles_texture_bound(c, 0), 0);
    ASSERT_NE(nullptr, compressed);
    // Index 3 is the case called a compressed layout. Without this check that case could be
    // refused for some other reason and still pass.
    EXPECT_NE(0u, cobj_surface_get_format(compressed->image.primary) & COBJ_FORMAT_VRLC_BIT);
    gles_delete_textures(c, 6, names);
}

// The draw framebuffer's shading-rate image: a qualifying texture is bound
// for its frame manager, which describes it in the frame's descriptor and
// holds its contents for the frame; others are refused and change nothing.
TEST_F(GlesShadingRate, ABoundRateImageReachesItsFramesDescriptor)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    Surface(c, {8, 8, 8, 8, 0, 0});
    // The first texture qualifies and the second is mutable. The qualifying one is bound last, so
    // the bound texture that is read below is the one handed to the framebuffer.
    GLuint names[2] = {};
    gles_gen_textures(c, 2, names);
    gles_bind_texture(c, GL_TEXTURE_2D, names[1]);
    gles_tex_image_2d(c, GL_TEXTURE_2D, 0, GL_R8UI, 8, 8, 0, GL_RED_INTEGER, GL_UNSIGNED_BYTE, nullptr);
    gles_bind_texture(c, GL_TEXTURE_2D, names[0]);
    gles_tex_storage_2d(c, GL_TEXTURE_2D, 1, GL_R8UI, 120, 68, 0);
    NearestFilters(c);
    ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(c));
    gles_texture* texture = gles_texture_bound(c, 0);
    gles_framebuffer* fb = c->framebuffers.draw_framebuffer;
    cframe_manager* manager = fb->frame_manager;
    ASSERT_NE(nullptr, manager);

    gles_set_shading_rate_image(c, names[0], 16, 16);
    EXPECT_NO_GL_ERROR(c);
    EXPECT_EQ(static_cast<void*>(texture), fb->shading_rate_image);
    // A region of 16 x 16 is kept on the framebuffer as code 1, while the frame manager holds the
    // size itself, 16.
    EXPECT_EQ(1u, fb->shading_rate_region);
    EXPECT_EQ(1u, manager->shading_rate.bound);
    EXPECT_EQ(16u, manager->shading_rate.region_size);

    gles_set_shading_rate_image(c, names[1], 16, 16);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_TEXTARGET);
    EXPECT_EQ(static_cast<void*>(texture), fb->shading_rate_image) << "a mutable texture is refused";

    // Bound again: the region code stays, no second reference is kept.
    const int32_t references = texture->base.refcount;
    // The second call passes 32 x 32 for a texture that is already bound, and the region code
    // still has to be 1. An equal reference count shows that the call took no further reference.
    gles_set_shading_rate_image(c, names[0], 32, 32);
    EXPECT_NO_GL_ERROR(c);
    EXPECT_EQ(1u, fb->shading_rate_region);
    EXPECT_EQ(references, texture->base.refcount);

    cframe_shading_rate_mark_used(manager, 1);
    // The descriptor bytes are read only after this call, which turns the bound texture into the
    // manager's srd. The binding has to survive it, since bound is checked again below.
    cframe_shading_rate_prepare(manager);
    namespace Srd = DescLayout::Srd;
    const uint8_t* srd = manager->shading_rate.srd;
    ASSERT_EQ(1u, manager->shading_rate.bound) << "described";
    gles_texture_image* level = gles_texture_image_at(texture, 0);
    EXPECT_EQ(PlaneAddress(level->image.primary), DescLayout::Load<Srd::VrsImageBaseAddr>(srd));
    // The 120 texels of a row pad to 128, two tiles of 64, and a tile has 64 rows, which gives
    // 8192 bytes for one-byte texels.
    EXPECT_EQ(128u * 64u, DescLayout::Load<Srd::VrsImageRowStride>(srd));
    EXPECT_EQ(0u, DescLayout::Load<Srd::VrsImageSurfaceStride>(srd));
    EXPECT_EQ(119u, DescLayout::Load<Srd::VrsImageWidth>(srd)) << "held minus one";
    EXPECT_EQ(67u, DescLayout::Load<Srd::VrsImageHeight>(srd));
    EXPECT_EQ(0u, DescLayout::Load<Srd::VrsImageDepth>(srd));
    EXPECT_EQ(0u, DescLayout::Load<Srd::VrsImageLayout>(srd));

    cobj_surface_instance* contents = cobj_surface_get_instance(level->image.primary);
    ASSERT_NE(nullptr, contents);
    // The count is taken while the test holds a reference of its own, so that reference is part of
    // it. Recording the use must add exactly one more, which is the frame's.
    const int32_t held = contents->refcount;
    EXPECT_EQ(0, cframe_shading_rate_record_use(manager));
    EXPECT_EQ(held + 1, contents->refcount) << "the frame holds what it reads";
    cobj_surface_instance_release(contents);

    // Texture 0 unbinds the image. The framebuffer's pointer, the manager's flag and each byte of
    // the descriptor have to be cleared together, so that no later frame can read an old address.
    gles_set_shading_rate_image(c, 0, 0, 0);
    EXPECT_NO_GL_ERROR(c);
    EXPECT_EQ(nullptr, fb->shading_rate_image);
    EXPECT_EQ(0u, manager->shading_rate.bound);
    const uint8_t zero[CFRAME_SRD_BYTES] = {};
    EXPECT_EQ(0, memcmp(zero, manager->shading_rate.srd, CFRAME_SRD_BYTES));
    // The earlier count was taken while the texture was bound, so it included the framebuffer's
    // reference, and unbinding gives that one back. The frame's hold is on the surface instance
    // and does not appear in this count.
    EXPECT_EQ(references - 1, texture->base.refcount);
    gles_delete_textures(c, 2, names);
}

}  // namespace
