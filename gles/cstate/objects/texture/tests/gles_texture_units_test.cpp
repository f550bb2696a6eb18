// The per-context binding state of textures: the default textures in
// every (target, unit) entry, the image units' defaults, and the colour
// conversion classes and rows of external YUV textures.
#include <gtest/gtest.h>

#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/texture/gles_texture_egl.h"
#include "gles/cstate/objects/texture/gles_texture_parameter.h"
#include "gles/cstate/objects/texture/gles_texture_units.h"
#include "gles/cstate/tests/gles_state_fixture.h"

namespace gles_texture_units_test {

// Checks a context's texture bindings through the table indexed by target and unit, reading the
// state directly as well as through the lookup functions built on it. The fixture's tests make a
// context, bind and define textures on it, then compare the masks, sizes, format rows and crop
// corners derived from those bindings. The active unit decides which entry a bind changes, so it
// has to be set before the bind. The two colour conversion tests need no context, as they call
// functions of plain values.
class GlesTextureUnits : public GlesStateTest {};

TEST_F(GlesTextureUnits, EveryEntryStartsWithItsTargetsDefaultTexture)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    for (uint32_t target = 0; target < GLES_TEXTURE_TARGETS; ++target) {
        SCOPED_TRACE(target);
        // The default slot holds the target's own texture of name 0. The loop below compares
        // pointers, so each unit has to share that one object rather than hold an equal copy.
        gles_texture* fallback = c->textures.bindings[target][GLES_TEXTURE_DEFAULT_SLOT];
        ASSERT_NE(nullptr, fallback);
        EXPECT_EQ(target, gles_texture_kind(fallback));
        EXPECT_EQ(0u, gles_texture_name(fallback));
        for (uint32_t unit = 0; unit < GLES_TEXTURE_UNITS_MAX; ++unit) {
            EXPECT_EQ(fallback, c->textures.bindings[target][unit]) << unit;
        }
        EXPECT_EQ(0u, gles_bound_texture_name(c, target));
    }
}

TEST_F(GlesTextureUnits, ImageUnitsStartUnbound)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    // Unit 8 lies outside the eight and answers the same defaults.
    for (uint32_t unit = 0; unit <= GLES_IMAGE_UNITS; ++unit) {
        SCOPED_TRACE(unit);
        // The unbound state is not all zeros: access starts as GL_READ_ONLY and format as
        // GL_R32UI, so zeroed storage alone would not give these answers.
        EXPECT_EQ(nullptr, gles_image_unit_get_texture(c, unit));
        EXPECT_EQ(0u, gles_image_unit_value(c, unit, GL_IMAGE_BINDING_NAME));
        EXPECT_EQ(0u, gles_image_unit_value(c, unit, GL_IMAGE_BINDING_LEVEL));
        EXPECT_EQ(static_cast<uint32_t>(GL_FALSE), gles_image_unit_value(c, unit, GL_IMAGE_BINDING_LAYERED));
        EXPECT_EQ(0u, gles_image_unit_value(c, unit, GL_IMAGE_BINDING_LAYER));
        EXPECT_EQ(static_cast<uint32_t>(GL_READ_ONLY), gles_image_unit_value(c, unit, GL_IMAGE_BINDING_ACCESS));
        EXPECT_EQ(static_cast<uint32_t>(GL_R32UI), gles_image_unit_value(c, unit, GL_IMAGE_BINDING_FORMAT));
    }
}

TEST(GlesYuvClasses, StandardAndRangeChooseTheClass)
{
    // Bit 35 selects full range. In the cases below it moves a standard's class up by one, such as
    // standard 3 from class 1 to class 2.
    constexpr uint64_t kFull = 1ull << 35;
    auto word = [](uint32_t id, uint64_t standard, uint64_t extra) {
        // The format id starts at bit 12 and the standard at bit 36. For example, word(203, 4,
        // kFull) carries id 203, standard 4 and the range bit, and must give class 4.
        return (static_cast<uint64_t>(id) << 12) | (standard << 36) | extra;
    };
    struct Case {
        uint64_t format;
        uint32_t yuv_class;
    };
    // Class 0 means no conversion class. Standards 5 and 0 give it even with a YUV id, and id 1
    // gives it although standard 4 with full range is class 4 for id 203.
    const Case cases[] = {
        {word(200, 3, 0), 1},     {word(200, 3, kFull), 2}, {word(210, 4, 0), 3}, {word(203, 4, kFull), 4},
        {word(216, 6, 0), 5},     {word(206, 6, kFull), 6}, {word(200, 5, 0), 0}, {word(200, 0, kFull), 0},
        {word(1, 4, kFull), 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.format);
        EXPECT_EQ(k.yuv_class, gles_yuv_class_of(k.format));
    }
}

TEST(GlesYuvClasses, ConversionRows)
{
    float row[12] = {};
    // The arguments are class, first row, output and number of floats. Class 0 is the identity, so
    // its row 1 is 0, 1, 0 with a zero offset.
    gles_component_map_lookup(0, 1, row, 4);
    EXPECT_EQ(0.0f, row[0]);
    EXPECT_EQ(1.0f, row[1]);
    EXPECT_EQ(0.0f, row[2]);
    EXPECT_EQ(0.0f, row[3]);
    // BT.709 full range, the whole matrix.
    gles_component_map_lookup(4, 0, row, 12);
    // Each row is three factors and an offset that takes the chroma bias out. In the first row the
    // offset is -1.5748 * 128 / 255 = -0.790488.
    const float want[12] = {1.5748f,    1.0f, 0.0f,      -0.790488f, -0.468124f, 1.0f,
                            -0.187324f, 0.329009f, 0.0f, 1.0f,      1.8556f,    -0.931438f};
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(want[i], row[i]) << i;
    }
    // Limited range also takes out the luma bias: -(1.164384 * 16 + 2.017232 * 128) / 255 is about
    // -1.085631.
    gles_component_map_lookup(1, 2, row, 4);
    EXPECT_EQ(0.0f, row[0]);
    EXPECT_EQ(1.164384f, row[1]);
    EXPECT_EQ(2.017232f, row[2]);
    EXPECT_EQ(-1.085631f, row[3]);
}

TEST_F(GlesTextureUnits, LookupsOfTheBoundTexture)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    // Unit 0: a 2D texture with only level 0 under a filter without
    // mipmaps; unit 1: the same under the default (mipmapped) filter;
    // unit 2: nothing defined.
    for (uint32_t unit = 0; unit < 3; ++unit) {
        // The bind, image and parameter calls below act on the active unit, so this must come
        // first in each round. Names 1 to 3 keep the three textures apart.
        c->textures.active_unit = static_cast<uint8_t>(unit);
        gles_bind_texture(c, GL_TEXTURE_2D, unit + 1);
        if (unit < 2) {
            gles_tex_image_2d(c, GL_TEXTURE_2D, 0, GL_RGBA8, 8, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        }
        if (unit == 0) {
            gles_tex_parameter(c, GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        }
    }
    c->textures.active_unit = 0;
    EXPECT_NO_GL_ERROR(c);
    // Starting with all bits set shows that the call overwrites the mask instead of adding to it.
    uint32_t mask = 0xFFFFFFFF;
    gles_texture_units_mask(c, GLES_TEXTURE_KIND_2D, 0x7, &mask);
    EXPECT_EQ(0x1u, mask);
    // Leaving unit 0 out of the request must clear its bit, although its texture is still usable.
    // Unit 1 fails for want of mipmaps and unit 2 for want of any level.
    gles_texture_units_mask(c, GLES_TEXTURE_KIND_2D, 0x6, &mask);
    EXPECT_EQ(0x0u, mask);

    int32_t size[4] = {-1, -1, -1, -1};
    // The 8 by 4 level gives 7 and 3, and the entries a 2D texture does not use become 0 instead
    // of keeping the -1.
    gles_texture_size_minus_one(c->textures.bindings[GLES_TEXTURE_KIND_2D][0], size);
    EXPECT_EQ(7, size[0]);
    EXPECT_EQ(3, size[1]);
    EXPECT_EQ(0, size[2]);
    EXPECT_EQ(0, size[3]);
    // The array still holds 7 from the call above, so a 0 here proves that it was written.
    gles_texture_size_minus_one(c->textures.bindings[GLES_TEXTURE_KIND_2D][2], size);
    EXPECT_EQ(0, size[0]) << "no level: all zero";

    EXPECT_EQ(gles_format_row_for_sized(GL_RGBA8), gles_texture_format_at(c, GLES_TEXTURE_KIND_2D, 0).row);
    EXPECT_EQ(0u, gles_texture_format_at(c, GLES_TEXTURE_KIND_2D, 2).row);

    gles_texture* texture = c->textures.bindings[GLES_TEXTURE_KIND_2D][0];
    // The rectangle is x, y, width, height in texels. On the 8 by 4 level it spans 2/8 to 6/8
    // across and 1/4 to 3/4 up, which are exact floats and can be compared for equality.
    texture->crop_rect[0] = 2;
    texture->crop_rect[1] = 1;
    texture->crop_rect[2] = 4;
    texture->crop_rect[3] = 2;
    float corners[8] = {};
    gles_texture_crop_coords(c, GLES_TEXTURE_KIND_2D, 0, corners);
    // Corners come as coordinate pairs with the second coordinate changing fastest: (left, low),
    // (left, high), (right, low), (right, high).
    const float want[8] = {0.25f, 0.25f, 0.25f, 0.75f, 0.75f, 0.25f, 0.75f, 0.75f};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(want[i], corners[i]) << i;
    }
    // Entry 6 was 0.75 after the call above. A texture without a level must overwrite it with 0,
    // not divide by a zero size.
    gles_texture_crop_coords(c, GLES_TEXTURE_KIND_2D, 2, corners);
    EXPECT_EQ(0.0f, corners[6]);
}

// A level taken from an outside source with a crop box is sampled as the
// box: the crop corners and the size uniforms measure it, not the size the
// source reports for itself.
TEST_F(GlesTextureUnits, ACropBoxGivesTheSizeOfACroppedOutsideLevel)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    const uint32_t names[2] = {1, 2};
    gles_bind_texture(c, GL_TEXTURE_2D, names[0]);
    gles_tex_image_2d(c, GL_TEXTURE_2D, 0, GL_RGBA8, 8, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    // The 2D texture serves only as a source of a real surface and format for the outside level.
    const gles_texture_image* source = gles_texture_image_at(gles_texture_bound(c, GLES_TEXTURE_KIND_2D), 0);
    ASSERT_NE(nullptr, source);
    ASSERT_NE(nullptr, source->image.primary);
    gles_bind_texture(c, GL_TEXTURE_EXTERNAL_OES, names[1]);
    gles_texture* outside = gles_texture_bound(c, GLES_TEXTURE_KIND_EXTERNAL);
    EXPECT_NO_GL_ERROR(c);

    // The 99s show that both outputs are written even when there is nothing to measure.
    uint32_t width = 99;
    uint32_t height = 99;
    gles_texture_crop_size(outside, &width, &height);
    EXPECT_EQ(0u, width) << "no surface, no box";
    EXPECT_EQ(0u, height);

    gles_outside_level def{};
    def.index = 0;
    def.surface = source->image.primary;
    def.format = source->image.format;
    def.kind = GLES_OUTSIDE_EGL_IMAGE;
    def.has_crop = 1;
    // The box is x, y, width, height, so it measures 6 by 3. The outside size of 12 by 6 differs
    // in both directions, so using the wrong one would show.
    const int32_t crop[4] = {2, 0, 6, 3};
    for (int i = 0; i < 4; ++i) {
        def.crop[i] = crop[i];
    }
    def.outside_size[0] = 12;
    def.outside_size[1] = 6;
    ASSERT_EQ(0, gles_texture_set_outside_level(outside, &def));
    gles_texture_crop_size(outside, &width, &height);
    EXPECT_EQ(6u, width);
    EXPECT_EQ(3u, height);

    // Against the box, x runs from 3/6 = 0.5 to 6/6 = 1 and y from 0 to 3/3 = 1. Measured against
    // the outside width, the left edge would be 3/12 = 0.25.
    outside->crop_rect[0] = 3;
    outside->crop_rect[1] = 0;
    outside->crop_rect[2] = 3;
    outside->crop_rect[3] = 3;
    float corners[8] = {};
    gles_texture_crop_coords(c, GLES_TEXTURE_KIND_EXTERNAL, 0, corners);
    const float want[8] = {0.5f, 0.0f, 0.5f, 1.0f, 1.0f, 0.0f, 1.0f, 1.0f};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(want[i], corners[i]) << i;
    }
    int32_t size[4] = {-1, -1, -1, -1};
    gles_texture_size_minus_one(outside, size);
    EXPECT_EQ(5, size[0]);
    EXPECT_EQ(2, size[1]);
    gles_delete_textures(c, 2, names);
    EXPECT_NO_GL_ERROR(c);
}

}  // namespace gles_texture_units_test
