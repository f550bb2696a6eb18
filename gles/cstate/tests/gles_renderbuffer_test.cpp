// Renderbuffer operations that no GL command reaches directly: the frame-end
// and CPU-access steps on compressed storage, and the read framebuffer as
// the source of a copy to a texture, on contexts of the emulated device.
#include <gtest/gtest.h>

#include "gles/cframe/cmar.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/gles_read_pixels.h"
#include "gles/cstate/gles_renderbuffer.h"
#include "gles/cstate/tests/gles_state_fixture.h"

namespace gles_renderbuffer_test {

class GlesRenderbuffer : public GlesStateTest {
protected:
    // The context's object of renderbuffer 1, bound, with storage of the
    // size.
    static gles_context_renderbuffer* Stored(gles_context* context, GLsizei size)
    {
        gles_bind_renderbuffer(context, GL_RENDERBUFFER, 1);
        gles_renderbuffer_storage(context, GL_RENDERBUFFER, GL_RGBA8, size, size);
        return gles_context_renderbuffer_binding(context);
    }
};

TEST_F(GlesRenderbuffer, FrameEndsKeepTheEventOfCompressedStorageOnly)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    cmar_event* event = cmar_event_create(device);
    ASSERT_NE(nullptr, event);
    for (const GLsizei size : {16, 32}) {
        SCOPED_TRACE(size);
        gles_context_renderbuffer* object = Stored(c, size);
        ASSERT_NE(nullptr, object);
        const bool compressed = (cobj_surface_get_format(object->image.primary) & COBJ_FORMAT_VRLC_BIT) != 0;
        EXPECT_EQ(compressed, size == 32);
        EXPECT_EQ(0, gles_renderbuffer_prepare_flush(object, event));
        EXPECT_EQ(gles_renderbuffer_of(object)->level.event, compressed ? event : nullptr);
    }
    EXPECT_NO_GL_ERROR(c);
    cmar_event_set_status(event, 0);
    cmar_event_release(event);
}

TEST_F(GlesRenderbuffer, DecompressionFailsWithoutChangingTheStorage)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    gles_context_renderbuffer* object = Stored(c, 16);
    ASSERT_NE(nullptr, object);
    int flushed = -1;
    EXPECT_EQ(0, gles_renderbuffer_decompress(object, 2, 0x2000000F, &flushed)) << "plain storage needs nothing";

    object = Stored(c, 32);
    cobj_surface* before = object->image.primary;
    const uint32_t version = gles_renderbuffer_of(object)->header.version;
    // The layout conversion is not built yet: the move fails as a whole.
    EXPECT_EQ(GLES_STATUS_FAILED, gles_renderbuffer_decompress(object, 2, 0x2000000F, &flushed));
    EXPECT_EQ(0, flushed);
    EXPECT_EQ(before, object->image.primary);
    EXPECT_EQ(version, gles_renderbuffer_of(object)->header.version);
    EXPECT_EQ(0u, object->flags & GLES_RENDERBUFFER_FLAG_PRIVATE_COPY);
    EXPECT_NO_GL_ERROR(c);
}

TEST_F(GlesRenderbuffer, TheCopySourceNeedsACompleteReadFramebufferWithAnAttachment)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    gles_copy_source source{};
    const gles_copy_request request{1, 2, 0, 0, 0};
    cdeps_tracker* tracker = nullptr;
    c->stubs.framebuffer.complete = 0;
    EXPECT_EQ(0, gles_read_framebuffer_source(c, &source, &request, &tracker));
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_FRAMEBUFFER_OPERATION, GLES_MESSAGE_INVALID_FRAMEBUFFER);
    // The window-system framebuffer is not bound in a frame manager of the
    // context yet: nothing to copy from, and no instance handed out.
    c->stubs.framebuffer.complete = 1;
    EXPECT_EQ(0, gles_read_framebuffer_source(c, &source, &request, &tracker));
    EXPECT_GL_ERROR(c, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_EXECUTION_FAILED);
    EXPECT_EQ(nullptr, source.instance);
    EXPECT_EQ(nullptr, tracker);
}

}  // namespace gles_renderbuffer_test
