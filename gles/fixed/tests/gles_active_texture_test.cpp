// glActiveTexture in an OpenGL ES 1.1 context keeps the fixed-function
// texture matrix on the active unit.
#include "gles/cstate/objects/texture/gles_texture_image_unit.h"

#include "gles/fixed/gles_fixed.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/tests/gles_state_fixture.h"

namespace {

class GlesActiveTextureEs1 : public GlesStateTest {};

TEST_F(GlesActiveTextureEs1, TheTextureMatrixFollowsTheUnit)
{
    gles_context* c = Create(1);
    ASSERT_NE(nullptr, c);
    gles_fixed_state* state = gles_fixed_state_get(c);
    ASSERT_NE(nullptr, state);
    gles_fixed_matrices& m = state->matrices;
    m.mode = 3;  // GL_TEXTURE
    m.texture[2].depth = 2;
    gles_set_active_texture_es1(c, GL_TEXTURE2);
    EXPECT_EQ(2u, gles_get_active_texture_unit(c));
    EXPECT_EQ(&m.texture[2].records[1], m.current) << "the top of unit 2's stack";
    EXPECT_EQ(&m.texture[2].depth, m.current_depth);
    EXPECT_EQ(1u << 5, m.current_bit);

    // The same unit again changes nothing, the pointer included.
    m.current = &m.palette[0];
    gles_set_active_texture_es1(c, GL_TEXTURE2);
    EXPECT_EQ(&m.palette[0], m.current);

    gles_set_active_texture_es1(c, GL_TEXTURE0 + 8);
    EXPECT_EQ(GLES_ERROR_INVALID_ENUM, TakeError(c).kind);
    EXPECT_EQ(2u, gles_get_active_texture_unit(c));

    m.mode = 0;  // GL_MODELVIEW: other units leave it on its stack
    gles_set_active_texture_es1(c, GL_TEXTURE7);
    EXPECT_EQ(&m.model_view.records[0], m.current);
    EXPECT_EQ(1u, m.current_bit);
}

}  // namespace
