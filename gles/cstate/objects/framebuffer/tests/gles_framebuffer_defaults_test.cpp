// Default parameters of an attachment-less framebuffer whose frame cannot
// be flushed: the new value is kept and the framebuffer is judged afresh
// at its next use, so that its frame manager takes the new layout.
#include <gtest/gtest.h>

#include "gles/base/cutils.h"
#include "gles/cframe/cframe_flush.h"
#include "gles/cstate/tests/gles_state_fixture.h"

namespace gles_framebuffer_defaults_test {

int g_refused = 0;

// The ended frame's completion cannot be registered, as when the event
// has no memory left for another callback: the frame's flush fails.
int RefuseRegistration(cmar_event*, cmar_event_callback, void*)
{
    g_refused += 1;
    return GLES_STATUS_NO_MEMORY;
}

class GlesFramebufferDefaults : public GlesStateTest {
protected:
    void TearDown() override
    {
        cframe_flush_set_test_hooks(nullptr);
        GlesStateTest::TearDown();
    }
};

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
    // The frame holds work, as a draw into it leaves it (a clear of no
    // attachment records none), so the change must flush it; that flush
    // fails.
    fb->frame_manager->has_work = 1;
    static const cframe_flush_test_hooks kRefuse = {nullptr, RefuseRegistration, nullptr};
    g_refused = 0;
    cframe_flush_set_test_hooks(&kRefuse);
    gles_framebuffer_parameteri(c, GL_FRAMEBUFFER, GL_FRAMEBUFFER_DEFAULT_WIDTH, 32);
    cframe_flush_set_test_hooks(nullptr);
    EXPECT_EQ(1, g_refused) << "the old frame was flushed";
    EXPECT_GL_ERROR(c, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
    EXPECT_EQ(1, fb->dirty) << "judged afresh at the next use";
    int32_t width = 0;
    EXPECT_EQ(1, gles_get_framebuffer_parameteriv(c, GL_FRAMEBUFFER, GL_FRAMEBUFFER_DEFAULT_WIDTH, &width));
    EXPECT_EQ(32, width);
    ASSERT_EQ(static_cast<uint32_t>(GL_FRAMEBUFFER_COMPLETE), gles_check_framebuffer_status(c, GL_FRAMEBUFFER));
    EXPECT_EQ(32u, cframe_manager_get_width(fb->frame_manager));
}

}  // namespace gles_framebuffer_defaults_test
