// Default parameters of an attachment-less framebuffer whose frame cannot
// be flushed: the new value is kept and the framebuffer is judged afresh
// at its next use, so that its frame manager takes the new layout.
#include <gtest/gtest.h>

#include "gles/cstate/tests/gles_state_fixture.h"

namespace gles_framebuffer_defaults_test {

using GlesFramebufferDefaults = GlesStateTest;

TEST_F(GlesFramebufferDefaults, AFailedFlushStillLaysTheFrameOutAgain)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    gles_bind_framebuffer(c, GL_FRAMEBUFFER, 1);
    gles_framebuffer_parameteri(c, GL_FRAMEBUFFER, GL_FRAMEBUFFER_DEFAULT_WIDTH, 16);
    gles_framebuffer_parameteri(c, GL_FRAMEBUFFER, GL_FRAMEBUFFER_DEFAULT_HEIGHT, 8);
    ASSERT_EQ(static_cast<uint32_t>(GL_FRAMEBUFFER_COMPLETE), gles_check_framebuffer_status(c, GL_FRAMEBUFFER));
    gles_framebuffer* fb = c->framebuffers.draw_framebuffer;
    ASSERT_EQ(0, fb->dirty);
    // The frame claims work it never recorded: it has no render list, so
    // its flush fails.
    fb->frame_manager->has_work = 1;
    gles_framebuffer_parameteri(c, GL_FRAMEBUFFER, GL_FRAMEBUFFER_DEFAULT_WIDTH, 32);
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_ENTRYPOINT_NOT_SUPPORTED);
    EXPECT_EQ(1, fb->dirty) << "judged afresh at the next use";
    int32_t width = 0;
    EXPECT_EQ(1, gles_get_framebuffer_parameteriv(c, GL_FRAMEBUFFER, GL_FRAMEBUFFER_DEFAULT_WIDTH, &width));
    EXPECT_EQ(32, width);
    ASSERT_EQ(static_cast<uint32_t>(GL_FRAMEBUFFER_COMPLETE), gles_check_framebuffer_status(c, GL_FRAMEBUFFER));
    EXPECT_EQ(32u, cframe_manager_get_width(fb->frame_manager));
}

}  // namespace gles_framebuffer_defaults_test
