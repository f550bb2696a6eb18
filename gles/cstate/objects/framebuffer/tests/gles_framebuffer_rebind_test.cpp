// A storage change of an attached image binds the image's surfaces into
// every attaching framebuffer's frame manager again, on a context of the
// emulated device.
#include <gtest/gtest.h>

#include "gles/cstate/objects/framebuffer/gles_renderbuffer.h"
#include "gles/cstate/tests/gles_state_fixture.h"

namespace gles_framebuffer_rebind_test {

using GlesFramebufferRebind = GlesStateTest;

// One RGBA8 renderbuffer hangs on two framebuffers at different colour points, so the rebind has
// to reach both through the image's own list and put each entry back at its own index.
TEST_F(GlesFramebufferRebind, AttachingFramebuffersTakeTheImageAgain)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    gles_bind_renderbuffer(c, GL_RENDERBUFFER, 1);
    gles_renderbuffer_storage(c, GL_RENDERBUFFER, GL_RGBA8, 8, 4);
    gles_context_renderbuffer* object = gles_context_renderbuffer_binding(c);
    ASSERT_NE(nullptr, object);
    gles_framebuffer* framebuffers[2] = {};
    for (GLuint name = 1; name <= 2; ++name) {
        gles_bind_framebuffer(c, GL_FRAMEBUFFER, name);
        // The loop variable is framebuffer name and colour index at once: framebuffer 1 attaches
        // at colour 1, framebuffer 2 at colour 2.
        gles_framebuffer_renderbuffer(c, GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0 + name, GL_RENDERBUFFER, 1);
        ASSERT_EQ(static_cast<uint32_t>(GL_FRAMEBUFFER_COMPLETE), gles_check_framebuffer_status(c, GL_FRAMEBUFFER));
        framebuffers[name - 1] = c->framebuffers.draw_framebuffer;
    }
    // As if the storage had moved: nothing bound any more.
    for (GLuint name = 1; name <= 2; ++name) {
        // A null target empties the entry that the completeness check filled, so the view counted
        // below can come from the rebind alone.
        ASSERT_EQ(0, cframe_set_render_target(framebuffers[name - 1]->frame_manager, GLES_POINT_COLOUR, name, nullptr,
                                              0, 0));
    }
    EXPECT_EQ(0, gles_image_rebind_framebuffers(&object->image.framebuffers, 1));
    cobj_surface_instance* instance = cobj_surface_get_instance(object->image.primary);
    ASSERT_NE(nullptr, instance);
    for (GLuint name = 1; name <= 2; ++name) {
        SCOPED_TRACE(name);
        const cframe_attachment_entry& entry = framebuffers[name - 1]->frame_manager->attachments.colour[name];
        EXPECT_EQ(1u, entry.view_count);
        EXPECT_EQ(static_cast<void*>(instance), entry.view.instance);
        EXPECT_EQ(0, entry.bind_flag) << "no implicit resolve";
    }
    // The instance was fetched just to compare pointers; its reference is given back after the
    // last comparison.
    cobj_surface_instance_release(instance);
    EXPECT_NO_GL_ERROR(c);
}

}  // namespace gles_framebuffer_rebind_test
