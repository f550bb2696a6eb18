// Texture completeness and the view a sampler reads: the default view for
// a texture without its levels under a mipmapped filter, the integer
// default for an integer texture filtered linearly, views dropped when a
// level is redefined, and a sampler object's filtering taking the place of
// the texture's.
#include <gtest/gtest.h>

#include "gles/base/cctx_context.h"
#include "gles/cobj/cobj_texture.h"
#include "gles/cstate/objects/gles_sampler.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/texture/gles_texture_complete.h"
#include "gles/cstate/objects/texture/gles_texture_parameter.h"
#include "gles/cstate/tests/gles_state_fixture.h"

namespace gles_texture_complete_test {

// Each test defines levels of a 2D texture through the GL entry points, then compares the surface
// a sampler would get with either the texture's own view in sampling[] or one of the device's
// placeholders. Bound looks the texture up through the current binding, so Level and Read act on
// whichever texture was bound last. Checks on dropped state must precede the next completeness
// query or read, because those evaluate the texture again.
class GlesTextureComplete : public GlesStateTest {
protected:
    static gles_texture* Bound(gles_context* c) { return gles_texture_bound(c, GLES_TEXTURE_KIND_2D); }
    // Passes null pixels, so a level gets a size and format but no texels; the tests compare
    // surface pointers, never contents.
    static void Level(gles_context* c, GLint level, GLsizei side, GLenum internal = GL_RGBA8,
                      GLenum format = GL_RGBA)
    {
        gles_tex_image_2d(c, GL_TEXTURE_2D, level, static_cast<GLint>(internal), side, side, 0, format,
                          GL_UNSIGNED_BYTE, nullptr);
    }
    // Set 0 holds the ordinary placeholders and set 1 the integer ones.
    cobj_surface_instance* Default(uint32_t set) const { return device->gl.placeholders[set][GLES_TEXTURE_KIND_2D]; }
    static cobj_surface_instance* Read(gles_context* c) { return gles_texture_get_level_surface(Bound(c), 1, 0, nullptr, nullptr); }
};

TEST_F(GlesTextureComplete, AMissingLevelUnderAMipmappedFilterReadsTheDefault)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    gles_bind_texture(c, GL_TEXTURE_2D, 1);
    Level(c, 0, 16);
    ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(c));
    EXPECT_EQ(static_cast<uint32_t>(GLES_TEXTURE_BASE_ONLY), gles_texture_completeness(Bound(c)));
    EXPECT_EQ(Default(0), Read(c)) << "GL_NEAREST_MIPMAP_LINEAR without levels 1..4";
    // The texture has a view of its own even while the read falls back to the placeholder.
    ASSERT_NE(nullptr, Bound(c)->sampling[0]);
    EXPECT_NE(Default(0), Bound(c)->sampling[0]);

    gles_tex_parameter(c, GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    EXPECT_EQ(Bound(c)->sampling[0], Read(c)) << "no mipmaps: the base level is read";

    // The whole chain, then one level redefined: the views go and the state
    // is evaluated again.
    gles_tex_parameter(c, GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    // Each side is 16 >> level: 8, 4, 2, 1. Level 4 ends the chain at 1 x 1.
    Level(c, 1, 8);
    Level(c, 2, 4);
    Level(c, 3, 2);
    Level(c, 4, 1);
    EXPECT_EQ(nullptr, Bound(c)->sampling[0]) << "views dropped on redefinition";
    EXPECT_EQ(static_cast<uint32_t>(GLES_TEXTURE_MIPMAP_COMPLETE), gles_texture_completeness(Bound(c)));
    cobj_surface_instance* complete = Read(c);
    EXPECT_NE(Default(0), complete);
    EXPECT_EQ(Bound(c)->sampling[0], complete);
    EXPECT_EQ(Bound(c)->sampling[0], Bound(c)->sampling[1]);

    // The size still fits the chain (16 >> 2 = 4), so the format alone breaks completeness.
    Level(c, 2, 4, GL_RGB8, GL_RGB);
    EXPECT_EQ(nullptr, Bound(c)->sampling[0]);
    EXPECT_EQ(0u, Bound(c)->flags & GLES_TEXTURE_FLAG_COMPLETENESS);
    EXPECT_EQ(static_cast<uint32_t>(GLES_TEXTURE_BASE_ONLY), gles_texture_completeness(Bound(c)))
        << "a level of another format";
    EXPECT_EQ(Default(0), Read(c));
    EXPECT_NO_GL_ERROR(c);
}

// The texture surface decodes ASTC blocks at the precision the texture
// asks for: mode 1 for GL_RGBA8, 2 for GL_RGB9_E5, 0 for GL_RGBA16F.
TEST_F(GlesTextureComplete, TheAstcDecodePrecisionReachesTheTextureSurface)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    gles_bind_texture(c, GL_TEXTURE_2D, 1);
    Level(c, 0, 16);
    const struct {
        GLenum precision;
        int32_t mode;
    } cases[] = {{GL_RGBA8, 1}, {GL_RGB9_E5, 2}, {GL_RGBA16F, 0}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.precision);
        gles_tex_parameter(c, GL_TEXTURE_2D, GL_TEXTURE_ASTC_DECODE_PRECISION_EXT, static_cast<GLint>(k.precision));
        ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(c));
        (void)gles_texture_completeness(Bound(c));
        // The completeness call above runs for its effect, so its result is dropped. One texture
        // serves all rounds without a level being redefined, so each parameter change must replace
        // the previous round's hint.
        ASSERT_NE(nullptr, Bound(c)->surface);
        EXPECT_EQ(k.mode, Bound(c)->surface->format_hint);
    }
}

TEST_F(GlesTextureComplete, IntegerTexturesFilteredLinearlyReadTheIntegerDefault)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    gles_bind_texture(c, GL_TEXTURE_2D, 1);
    Level(c, 0, 4, GL_RGBA8UI, GL_RGBA_INTEGER);
    ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(c));
    // Only level 0 of the 4 x 4 texture exists. A minifying filter without mipmaps rules out
    // missing levels as the cause, leaving the linear magnification filter alone to force the
    // placeholder.
    gles_tex_parameter(c, GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gles_tex_parameter(c, GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    EXPECT_EQ(Default(1), Read(c));
    EXPECT_EQ(0u, Bound(c)->flags & GLES_TEXTURE_FLAG_FILTERABLE);
    gles_tex_parameter(c, GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    EXPECT_EQ(Bound(c)->sampling[0], Read(c));
    EXPECT_NE(Default(1), Read(c));

    // An unusable integer texture reads the integer default as well; an
    // ordinary one the ordinary default.
    gles_bind_texture(c, GL_TEXTURE_2D, 2);
    // Texture 2 never gets a level, so it has no integer format that could select set 1.
    EXPECT_EQ(static_cast<uint32_t>(GLES_TEXTURE_NO_BASE), gles_texture_completeness(Bound(c)));
    EXPECT_EQ(Default(0), Read(c));
}

TEST_F(GlesTextureComplete, ABoundSamplerFiltersInPlaceOfTheTexture)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    gles_bind_texture(c, GL_TEXTURE_2D, 1);
    Level(c, 0, 16);
    gles_tex_parameter(c, GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    // Nothing has evaluated this texture yet. EXPECT_EQ takes sampling[0] by reference, so it is
    // compared after Read has run.
    EXPECT_EQ(Bound(c)->sampling[0], Read(c));
    GLuint s = 0;
    gles_gen_samplers(c, 1, &s);
    gles_bind_sampler(c, 0, s);
    // Starting at -1 shows whether the call wrote the outputs, since both results are 0 or 1.
    int mipmap = -1;
    int no_sampler = -1;
    // The texture's own GL_LINEAR would be satisfied by level 0; the sampler's initial
    // GL_NEAREST_MIPMAP_LINEAR needs levels 1 to 4 as well.
    EXPECT_EQ(Default(0), gles_texture_get_level_surface(Bound(c), 1, 0, &mipmap, &no_sampler))
        << "the sampler's default filter uses mipmaps";
    EXPECT_EQ(1, mipmap);
    EXPECT_EQ(0, no_sampler);
    gles_sampler_parameteri(c, s, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    EXPECT_EQ(Bound(c)->sampling[0], gles_texture_get_level_surface(Bound(c), 1, 0, &mipmap, &no_sampler));
    EXPECT_EQ(0, mipmap);
    // Unit 1 falls back to the texture's GL_LINEAR, which gives the same view.
    EXPECT_EQ(Bound(c)->sampling[0], gles_texture_get_level_surface(Bound(c), 1, 1, &mipmap, &no_sampler));
    EXPECT_EQ(1, no_sampler) << "no sampler at unit 1";
    gles_bind_sampler(c, 0, 0);
    EXPECT_NO_GL_ERROR(c);
}

TEST_F(GlesTextureComplete, HighestLayerCountsTheLayersWithSurfaces)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    gles_bind_texture(c, GL_TEXTURE_2D, 1);
    // The result is 1, not 0, for a texture without levels, so it cannot tell whether a level
    // exists.
    EXPECT_EQ(1u, gles_texture_highest_layer(Bound(c), 0, 5)) << "no level at all";
    Level(c, 0, 4);
    EXPECT_EQ(1u, gles_texture_highest_layer(Bound(c), 0, 5));
}

}  // namespace gles_texture_complete_test
