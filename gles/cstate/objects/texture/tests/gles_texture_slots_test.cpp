// The draw state's texture slots as bindings, sampler objects, filters and
// new levels change them, before any draw: slot target × 96 + unit holds
// the view the unit reads (the default view of an incomplete texture, the
// integer default of an integer texture filtered linearly, the texture's
// own view otherwise) and the sampler record it reads it with (the sampler
// object's at the unit, else the texture's own).
#include <gtest/gtest.h>
#include <string.h>

#include "gles/base/cctx_context.h"
#include "gles/cobj/cobj_texture.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/objects/gles_sampler.h"
#include "gles/cstate/draw/gles_shading_rate.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/texture/gles_texture_complete.h"
#include "gles/cstate/objects/texture/gles_texture_parameter.h"
#include "gles/cstate/objects/texture/gles_texture_slots.h"
#include "gles/cstate/tests/gles_state_fixture.h"

namespace gles_texture_slots_test {

class GlesTextureSlots : public GlesStateTest {
protected:
    void SetUp() override
    {
        GlesStateTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        c = Create(3);
        ASSERT_NE(nullptr, c);
    }
    static gles_texture* At(gles_context* c, uint32_t unit, uint32_t target = GLES_TEXTURE_KIND_2D)
    {
        return c->textures.bindings[target][unit];
    }
    void Level(GLint level, GLsizei side, GLenum internal = GL_RGBA8, GLenum format = GL_RGBA)
    {
        gles_tex_image_2d(c, GL_TEXTURE_2D, level, static_cast<GLint>(internal), side, side, 0, format,
                          GL_UNSIGNED_BYTE, nullptr);
    }
    // The texture bound at the active unit's 2D target with its views
    // built, as the draw-time preparation builds them.
    void Views() { ASSERT_NE(nullptr, gles_texture_get_level_surface(gles_texture_bound(c, 0), 1, 0, nullptr, nullptr)); }
    cobj_surface_instance* Default(uint32_t set) const { return device->gl.placeholders[set][GLES_TEXTURE_KIND_2D]; }

    // Whether slot (target, unit) holds `view`: the slot's record bound in
    // the draw state with that view's descriptors.
    ::testing::AssertionResult Holds(uint32_t unit, cobj_surface_instance* view,
                                     uint32_t target = GLES_TEXTURE_KIND_2D) const
    {
        const uint32_t slot = target * GLES_TEXTURE_UNITS_MAX + unit;
        if (c->draw_path == nullptr || c->draw_path->texture_slots.slots[slot] == nullptr) {
            return ::testing::AssertionFailure() << "slot " << slot << " has no record";
        }
        const gles_texture_slot* record = c->draw_path->texture_slots.slots[slot];
        if (c->draw_path->state.slots[slot].resource != &record->view.header) {
            return ::testing::AssertionFailure() << "the record is not bound in the draw state";
        }
        const cobj_texture_instance* instance = cobj_texture_instance_of(view);
        if (instance == nullptr) {
            return ::testing::AssertionFailure() << "no texture instance to compare with";
        }
        if (memcmp(record->view.tsharp[0], instance->descriptors[0], sizeof(record->view.tsharp[0])) != 0) {
            return ::testing::AssertionFailure() << "another view's descriptor";
        }
        return ::testing::AssertionSuccess();
    }
    // Whether slot (2D, unit) links its sampler record holding `state`'s
    // words.
    ::testing::AssertionResult Samples(uint32_t unit, const gles_sampler_state& state) const
    {
        const uint32_t slot = GLES_TEXTURE_KIND_2D * GLES_TEXTURE_UNITS_MAX + unit;
        const gles_texture_slot* record = c->draw_path != nullptr ? c->draw_path->texture_slots.slots[slot] : nullptr;
        if (record == nullptr) {
            return ::testing::AssertionFailure() << "no record";
        }
        if (c->draw_path->state.slots[slot].binding != &record->sampler.binding) {
            return ::testing::AssertionFailure() << "the sampler record is not linked";
        }
        if (memcmp(record->sampler.ssharp, &state.word, sizeof(state.word)) != 0 ||
            memcmp(record->sampler.ssharp + sizeof(state.word), &state.second_word, sizeof(state.second_word)) != 0) {
            return ::testing::AssertionFailure() << "another sampler state";
        }
        return ::testing::AssertionSuccess();
    }
    gles_context* c = nullptr;
};

// The view a binding stores follows the texture's completeness, format and
// filter, and a filter change moves the slots of the units where the
// texture is bound at once.
TEST_F(GlesTextureSlots, ABindingStoresTheViewItsUnitReads)
{
    // Texture 1 at units 0 and 2: one level under the default mipmapped
    // filter reads the default view.
    gles_bind_texture(c, GL_TEXTURE_2D, 1);
    Level(0, 16);
    ASSERT_NO_FATAL_FAILURE(Views());
    gles_texture_select_unit(c, GL_TEXTURE2);
    gles_bind_texture(c, GL_TEXTURE_2D, 1);
    gles_texture_select_unit(c, GL_TEXTURE0);
    gles_texture* one = At(c, 0);
    EXPECT_TRUE(Holds(0, Default(0)));
    EXPECT_TRUE(Holds(2, Default(0))) << "bound after its views were built";
    EXPECT_TRUE(Samples(0, one->sampler));

    gles_tex_parameter(c, GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(c));
    EXPECT_TRUE(Holds(0, one->sampling[0])) << "no mipmaps: the texture's own view";
    EXPECT_TRUE(Holds(2, one->sampling[0])) << "every unit of the texture";
    EXPECT_TRUE(Samples(2, one->sampler)) << "with the new filter";

    // An integer texture filtered linearly reads the integer default; with
    // nearest filtering its own view.
    gles_bind_texture(c, GL_TEXTURE_2D, 2);
    Level(0, 4, GL_RGBA8UI, GL_RGBA_INTEGER);
    gles_tex_parameter(c, GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    ASSERT_NO_FATAL_FAILURE(Views());
    gles_texture* integer = At(c, 0);
    EXPECT_TRUE(Holds(0, Default(1)));
    gles_tex_parameter(c, GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    EXPECT_TRUE(Holds(0, integer->sampling[0]));
    EXPECT_TRUE(Samples(0, integer->sampler));
    gles_tex_parameter(c, GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    EXPECT_TRUE(Holds(0, Default(1))) << "linear again";

    // Binding the first texture back stores its view before any draw; a
    // texture without a level reads the ordinary default.
    gles_bind_texture(c, GL_TEXTURE_2D, 1);
    EXPECT_TRUE(Holds(0, one->sampling[0]));
    EXPECT_TRUE(Samples(0, one->sampler));
    gles_bind_texture(c, GL_TEXTURE_2D, 3);
    ASSERT_NO_FATAL_FAILURE(Views());
    EXPECT_EQ(static_cast<uint32_t>(GLES_TEXTURE_NO_BASE), gles_texture_completeness(At(c, 0)));
    EXPECT_TRUE(Holds(0, Default(0)));
    EXPECT_TRUE(Holds(2, one->sampling[0])) << "unit 2 keeps texture 1";
    EXPECT_NO_GL_ERROR(c);
}

// A redefined level drops the views; the slot takes the new view when the
// views are built again.
TEST_F(GlesTextureSlots, ARedefinedTextureReachesItsSlotsWithItsNewViews)
{
    gles_bind_texture(c, GL_TEXTURE_2D, 1);
    gles_tex_parameter(c, GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    Level(0, 16);
    ASSERT_NO_FATAL_FAILURE(Views());
    gles_texture* one = At(c, 0);
    ASSERT_TRUE(Holds(0, one->sampling[0]));
    const uint32_t slot = GLES_TEXTURE_KIND_2D * GLES_TEXTURE_UNITS_MAX;
    const uint32_t before = c->draw_path->texture_slots.slots[slot]->generation;

    Level(0, 8);
    EXPECT_EQ(nullptr, one->sampling[0]) << "views dropped";
    ASSERT_NO_FATAL_FAILURE(Views());
    EXPECT_TRUE(Holds(0, one->sampling[0]));
    EXPECT_NE(before, c->draw_path->texture_slots.slots[slot]->generation) << "the tables read a new view";
    EXPECT_NO_GL_ERROR(c);
}

// A sampler object bound at a unit takes the slot's sampler record and
// its filter chooses the view; unbinding it gives the slot back to the
// texture's own state.  A shading-rate texture keeps its own sampling.
TEST_F(GlesTextureSlots, ASamplerObjectAtTheUnitTakesTheSlot)
{
    gles_bind_texture(c, GL_TEXTURE_2D, 1);
    gles_tex_parameter(c, GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    Level(0, 16);
    ASSERT_NO_FATAL_FAILURE(Views());
    gles_texture* one = At(c, 0);
    ASSERT_TRUE(Holds(0, one->sampling[0]));
    ASSERT_TRUE(Samples(0, one->sampler));

    GLuint s = 0;
    gles_gen_samplers(c, 1, &s);
    gles_bind_sampler(c, 0, s);
    ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(c));
    const gles_sampler_slave* object = gles_sampler_bound(c, 0);
    ASSERT_NE(nullptr, object);
    EXPECT_TRUE(Holds(0, Default(0))) << "the sampler's default filter uses mipmaps";
    EXPECT_TRUE(Samples(0, object->record));

    gles_sampler_parameteri(c, s, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    EXPECT_TRUE(Holds(0, one->sampling[0])) << "the sampler's filter no longer uses mipmaps";
    EXPECT_TRUE(Samples(0, object->record));
    gles_sampler_parameteri(c, s, GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_NEAREST);
    EXPECT_TRUE(Holds(0, Default(0)));
    gles_sampler_parameteri(c, s, GL_TEXTURE_MIN_FILTER, GL_LINEAR);

    // A binding under the sampler keeps the sampler's record.
    gles_bind_texture(c, GL_TEXTURE_2D, 0);
    gles_bind_texture(c, GL_TEXTURE_2D, 1);
    EXPECT_TRUE(Holds(0, one->sampling[0]));
    EXPECT_TRUE(Samples(0, object->record));

    // The texture's own mipmapped filter no longer matters while the
    // sampler is bound, and matters again once it is unbound.
    gles_tex_parameter(c, GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    EXPECT_TRUE(Holds(0, one->sampling[0]));
    gles_bind_sampler(c, 0, 0);
    EXPECT_TRUE(Holds(0, Default(0)));
    EXPECT_TRUE(Samples(0, one->sampler));

    // A shading-rate texture samples with its own state under a sampler.
    gles_bind_sampler(c, 0, s);
    gles_bind_texture(c, GL_TEXTURE_2D, 4);
    gles_tex_storage_2d_with_usage(c, GL_TEXTURE_2D, 1, GL_R8UI, 4, 4, GLES_SHADING_RATE_IMAGE_USAGE);
    ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(c));
    gles_texture* rate = At(c, 0);
    ASSERT_NE(0u, rate->flags & GLES_TEXTURE_FLAG_RATE_IMAGE);
    ASSERT_NO_FATAL_FAILURE(Views());
    gles_bind_texture(c, GL_TEXTURE_2D, 1);
    gles_bind_texture(c, GL_TEXTURE_2D, 4);
    EXPECT_TRUE(Samples(0, rate->sampler));

    // Deleting the sampler gives its unit back to the texture's state.
    gles_bind_texture(c, GL_TEXTURE_2D, 1);
    EXPECT_TRUE(Samples(0, object->record));
    gles_delete_samplers(c, 1, &s);
    EXPECT_EQ(nullptr, gles_sampler_bound(c, 0));
    EXPECT_TRUE(Holds(0, Default(0)));
    EXPECT_TRUE(Samples(0, one->sampler));
    EXPECT_NO_GL_ERROR(c);
}

}  // namespace gles_texture_slots_test
