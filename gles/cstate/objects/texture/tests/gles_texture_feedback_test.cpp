// Whether a sampled texture is an attachment the draw writes.
#include "gles/cstate/objects/texture/gles_texture_feedback.h"

#include <algorithm>

#include "gles/cframe/cframe_manager.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/state/gles_state.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/texture/gles_texture_parameter.h"
#include "gles/cstate/tests/gles_state_fixture.h"

namespace {

class GlesTextureFeedback : public GlesStateTest {
protected:
    void SetUp() override
    {
        GlesStateTest::SetUp();
        c = Create(3);
        ASSERT_NE(nullptr, c);
        gles_gen_textures(c, 2, names);
        gles_bind_texture(c, GL_TEXTURE_2D, names[1]);
        gles_tex_image_2d(c, GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT24, 8, 8, 0, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT,
                          nullptr);
        gles_bind_texture(c, GL_TEXTURE_2D, names[0]);
        for (int32_t level = 0; level < 4; ++level) {
            gles_tex_image_2d(c, GL_TEXTURE_2D, level, GL_RGBA8, 64 >> level, 64 >> level, 0, GL_RGBA,
                              GL_UNSIGNED_BYTE, nullptr);
        }
        gles_gen_framebuffers(c, 1, &fbo);
        gles_bind_framebuffer(c, GL_FRAMEBUFFER, fbo);
        colour = gles_texture_bound(c, GLES_TEXTURE_KIND_2D);
        ASSERT_EQ(GLES_ERROR_NONE, TakeError(c).kind);
    }
    void TearDown() override
    {
        if (c != nullptr) {
            gles_delete_framebuffers(c, 1, &fbo);
            gles_delete_textures(c, 2, names);
        }
        GlesStateTest::TearDown();
    }
    void Attach(uint32_t point, uint32_t name, int32_t level)
    {
        gles_framebuffer_texture_2d(c, GL_FRAMEBUFFER, point, GL_TEXTURE_2D, name, level);
        ASSERT_EQ(GLES_ERROR_NONE, TakeError(c).kind);
    }

    gles_context* c = nullptr;
    uint32_t names[2] = {};
    uint32_t fbo = 0;
    gles_texture* colour = nullptr;
};

TEST_F(GlesTextureFeedback, OnlyAttachmentsTheDrawWritesCount)
{
    Attach(GL_COLOR_ATTACHMENT1, names[0], 0);
    EXPECT_EQ(0, gles_texture_attached_to_draw_framebuffer(c, colour, 0, -1)) << "colour 1 is not drawn";
    const uint32_t both[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
    gles_draw_buffers(c, 2, both);
    EXPECT_EQ(1, gles_texture_attached_to_draw_framebuffer(c, colour, 0, -1));
    EXPECT_EQ(1, gles_texture_sampled_level_attached(c, colour, 0, 0, nullptr));

    const uint32_t first[1] = {GL_COLOR_ATTACHMENT0};
    gles_draw_buffers(c, 1, first);
    Attach(GL_COLOR_ATTACHMENT1, 0, 0);
    Attach(GL_COLOR_ATTACHMENT0, names[0], 0);
    gles_color_mask(c, GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    EXPECT_EQ(0, gles_texture_attached_to_draw_framebuffer(c, colour, 0, -1)) << "nothing is written";
    gles_color_mask(c, GL_FALSE, GL_TRUE, GL_FALSE, GL_FALSE);
    EXPECT_EQ(1, gles_texture_attached_to_draw_framebuffer(c, colour, 0, 0));
    EXPECT_EQ(0, gles_texture_attached_to_draw_framebuffer(c, colour, 1, 2)) << "another level named";
}

TEST_F(GlesTextureFeedback, TheSampledLevelsDependOnMipmapping)
{
    Attach(GL_COLOR_ATTACHMENT0, names[0], 3);
    EXPECT_EQ(0, gles_texture_attached_to_draw_framebuffer(c, colour, 0, -1)) << "only the base level is read";
    EXPECT_EQ(1, gles_texture_attached_to_draw_framebuffer(c, colour, 1, -1)) << "levels 0 to 3 are read";
    gles_tex_parameter(c, GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 2);
    gles_texture_update(colour);
    EXPECT_EQ(0, gles_texture_attached_to_draw_framebuffer(c, colour, 1, -1)) << "level 3 above the max level";
    gles_tex_parameter(c, GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 3);
    gles_texture_update(colour);
    EXPECT_EQ(1, gles_texture_sampled_level_attached(c, colour, 0, 0, nullptr)) << "base 3 above max: base only";
}

TEST_F(GlesTextureFeedback, DepthCountsWhileDepthIsWritten)
{
    gles_texture* depth = gles_texture_lookup(c, names[1]);
    ASSERT_NE(nullptr, depth);
    Attach(GL_DEPTH_ATTACHMENT, names[1], 0);
    gles_depth_mask(c, GL_TRUE);
    EXPECT_EQ(0, gles_texture_attached_to_draw_framebuffer(c, depth, 0, -1)) << "no depth test, no depth write";
    gles2_enable(c, GL_DEPTH_TEST);
    EXPECT_EQ(1, gles_texture_attached_to_draw_framebuffer(c, depth, 0, -1));
    gles_depth_mask(c, GL_FALSE);
    EXPECT_EQ(0, gles_texture_attached_to_draw_framebuffer(c, depth, 0, -1));
    gles_texture_release(depth);
}

// The count of points holding a level follows every way a point lets go:
// replacement, detaching, deleting the framebuffer, deleting the texture
// while the bound framebuffer holds it; and no draw sees feedback from a
// texture no framebuffer holds.
TEST_F(GlesTextureFeedback, TheAttachmentCountFollowsThePoints)
{
    EXPECT_EQ(0, gles_texture_is_attached(colour));
    Attach(GL_COLOR_ATTACHMENT0, names[0], 0);
    EXPECT_EQ(1, gles_texture_is_attached(colour));
    Attach(GL_COLOR_ATTACHMENT0, names[0], 1);
    Attach(GL_COLOR_ATTACHMENT0, names[0], 1);
    EXPECT_EQ(1, colour->attachments) << "a replaced or repeated point is counted once";
    Attach(GL_COLOR_ATTACHMENT2, names[0], 2);
    EXPECT_EQ(2, colour->attachments);
    Attach(GL_COLOR_ATTACHMENT2, 0, 0);
    Attach(GL_COLOR_ATTACHMENT0, 0, 0);
    EXPECT_EQ(0, gles_texture_is_attached(colour)) << "detached by name 0";
    EXPECT_EQ(0, gles_texture_sampled_level_attached(c, colour, 1, 0, nullptr));

    uint32_t other = 0;
    gles_gen_framebuffers(c, 1, &other);
    gles_bind_framebuffer(c, GL_FRAMEBUFFER, other);
    Attach(GL_COLOR_ATTACHMENT0, names[0], 0);
    gles_bind_framebuffer(c, GL_FRAMEBUFFER, fbo);
    Attach(GL_COLOR_ATTACHMENT0, names[0], 0);
    EXPECT_EQ(2, colour->attachments);
    EXPECT_EQ(1, gles_texture_sampled_level_attached(c, colour, 0, 0, nullptr));
    gles_delete_framebuffers(c, 1, &other);
    EXPECT_EQ(1, colour->attachments) << "the deleted framebuffer's point let go";

    // Deleting the texture detaches it from the bound framebuffer only;
    // an unbound one keeps it, and its count, until it lets go.
    gles_texture_retain(colour);
    gles_gen_framebuffers(c, 1, &other);
    gles_bind_framebuffer(c, GL_FRAMEBUFFER, other);
    Attach(GL_COLOR_ATTACHMENT0, names[0], 0);
    gles_bind_framebuffer(c, GL_FRAMEBUFFER, fbo);
    gles_delete_textures(c, 1, names);
    EXPECT_EQ(1, colour->attachments) << "held by the unbound framebuffer";
    EXPECT_EQ(GLES_ATTACH_NONE, c->framebuffers.draw_framebuffer->color[0].type);
    gles_delete_framebuffers(c, 1, &other);
    EXPECT_EQ(0, gles_texture_is_attached(colour));
    gles_texture_release(colour);
}

// Texture objects and framebuffers belong to one context: a level attached
// in one context is no attachment of the other context's object of the same
// texture, and tearing that context down lowers nothing of the other's.
TEST_F(GlesTextureFeedback, TheCountIsTheContextsOwn)
{
    gles_context* other = Create(3, c);
    ASSERT_NE(nullptr, other);
    gles_texture* theirs = gles_texture_lookup(other, names[0]);
    ASSERT_NE(nullptr, theirs);
    ASSERT_NE(colour, theirs);
    uint32_t their_fbo = 0;
    gles_gen_framebuffers(other, 1, &their_fbo);
    gles_bind_framebuffer(other, GL_FRAMEBUFFER, their_fbo);
    gles_framebuffer_texture_2d(other, GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, names[0], 0);
    ASSERT_EQ(GLES_ERROR_NONE, TakeError(other).kind);
    EXPECT_EQ(1, gles_texture_is_attached(theirs));
    EXPECT_EQ(0, gles_texture_is_attached(colour));

    Attach(GL_COLOR_ATTACHMENT0, names[0], 0);
    gles_texture_release(theirs);
    // Torn down with its framebuffer still holding the level.
    gles_context_destroy(other);
    contexts.erase(std::find(contexts.begin(), contexts.end(), other));
    EXPECT_EQ(1, colour->attachments);
    EXPECT_EQ(1, gles_texture_sampled_level_attached(c, colour, 0, 0, nullptr));
}

// A framebuffer deleted while its frame manager refuses to let a point go
// still lets go of every point: the failure is reported, and no image keeps
// an entry naming the freed framebuffer nor a count or reference it raised.
TEST_F(GlesTextureFeedback, ADeletedFramebufferLetsGoOfPointsItsFrameCannotUnbind)
{
    gles_texture* depth = gles_texture_lookup(c, names[1]);
    ASSERT_NE(nullptr, depth);
    uint32_t other = 0;
    gles_gen_framebuffers(c, 1, &other);
    gles_bind_framebuffer(c, GL_FRAMEBUFFER, other);
    Attach(GL_COLOR_ATTACHMENT0, names[0], 0);
    Attach(GL_COLOR_ATTACHMENT1, names[0], 0);
    Attach(GL_DEPTH_ATTACHMENT, names[1], 0);
    // Judged, so that its frame manager holds the points' targets.
    ASSERT_EQ(static_cast<uint32_t>(GL_FRAMEBUFFER_COMPLETE), gles_check_framebuffer_status(c, GL_FRAMEBUFFER));
    gles_framebuffer* fb = c->framebuffers.draw_framebuffer;
    gles_bind_framebuffer(c, GL_FRAMEBUFFER, fbo);
    ASSERT_EQ(2, colour->attachments);
    ASSERT_EQ(1, depth->attachments);

    // Once its last target is gone the frame falls back to a layer count
    // it cannot take, so unbinding that point fails.
    fb->frame_manager->attachments.default_layers = CFRAME_MAX_LAYERS + 1;
    gles_delete_framebuffers(c, 1, &other);
    EXPECT_NE(GLES_ERROR_NONE, TakeError(c).kind) << "the failed unbinding is reported";

    EXPECT_EQ(0, gles_texture_is_attached(colour));
    EXPECT_EQ(0, gles_texture_is_attached(depth));
    EXPECT_EQ(nullptr, gles_texture_level_image(colour, 0, 0, 0)->framebuffers.first);
    EXPECT_EQ(nullptr, gles_texture_level_image(depth, 0, 0, 0)->framebuffers.first);
    gles_texture_release(depth);
}

}  // namespace
