// Renderbuffer operations that no GL command reaches directly: the frame-end
// and CPU-access steps on compressed storage, the private copy, and the
// read framebuffer as the source of a copy to a texture, on contexts of
// the emulated device.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "gles/cframe/cmar/cmar.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/objects/framebuffer/gles_read_pixels.h"
#include "gles/cstate/objects/framebuffer/gles_renderbuffer.h"
#include "gles/cstate/tests/gles_state_fixture.h"

namespace gles_renderbuffer_test {

// Checks renderbuffer storage changes by calling the internal functions directly on an emulated
// device and comparing surfaces before and after. Stored gives renderbuffer 1 new storage; at size
// 16 it comes out plain and at 32 compressed, so the size picks the path under test. Where storage
// is replaced, the tests look at the context's image, the shared level, the format, the header
// version and the private-copy flag together. PlaneBytes fills or reads a surface through a CPU
// mapping to show that contents survive a copy. The last test reads the GL error, since its call
// returns 0 on failure.
class GlesRenderbuffer : public GlesStateTest {
protected:
    // The context's object of renderbuffer 1, bound, with storage of the
    // size.
    static gles_context_renderbuffer* Stored(gles_context* context, GLsizei size)
    {
        // Binding comes first because the storage call works on the bound renderbuffer. Later
        // calls in a test bind the same name, so they replace the storage of one object and do not
        // make a second one.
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
    // The two sizes lie on either side of the choice between plain and compressed storage, so one
    // loop covers both outcomes of the flush step.
    for (const GLsizei size : {16, 32}) {
        SCOPED_TRACE(size);
        gles_context_renderbuffer* object = Stored(c, size);
        ASSERT_NE(nullptr, object);
        const bool compressed = (cobj_surface_get_format(object->image.primary) & COBJ_FORMAT_VRLC_BIT) != 0;
        // Pins which size is compressed. Without this check, a change in that choice could leave
        // both rounds on the same branch, and the event check below would still pass.
        EXPECT_EQ(compressed, size == 32);
        EXPECT_EQ(0, gles_renderbuffer_prepare_flush(object, event));
        EXPECT_EQ(gles_renderbuffer_of(object)->level.event, compressed ? event : nullptr);
    }
    EXPECT_NO_GL_ERROR(c);
    cmar_event_set_status(event, 0);
    cmar_event_release(event);
}

TEST_F(GlesRenderbuffer, DecompressionMovesCompressedStorageToThePlainLayout)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    gles_context_renderbuffer* object = Stored(c, 16);
    ASSERT_NE(nullptr, object);
    // Starts at -1, a value the test does not expect back, so the later check for 0 proves that
    // the call wrote the flag.
    int flushed = -1;
    cobj_surface* plain = object->image.primary;
    EXPECT_EQ(0, gles_renderbuffer_decompress(object, 2, 0x2000000F, &flushed)) << "plain storage needs nothing";
    EXPECT_EQ(plain, object->image.primary);

    object = Stored(c, 32);
    cobj_surface* before = object->image.primary;
    // The format word is kept so that the expected result can be built from it: the same word with
    // only its layout changed to 2.
    const cobj_format word = cobj_surface_get_format(before);
    ASSERT_NE(0u, word & COBJ_FORMAT_VRLC_BIT);
    const uint32_t version = gles_renderbuffer_of(object)->header.version;
    EXPECT_EQ(0, gles_renderbuffer_decompress(object, 2, 0x2000000F, &flushed));
    EXPECT_EQ(0, flushed) << "not attached to the draw framebuffer";
    ASSERT_NE(before, object->image.primary);
    // The surface is referenced from the context's image and from the shared level; both must
    // switch, or the two would describe different storage.
    EXPECT_EQ(object->image.primary, gles_renderbuffer_of(object)->level.primary);
    EXPECT_EQ(gles_format_word_set_layout(word, 2), cobj_surface_get_format(object->image.primary));
    EXPECT_EQ(32u, cobj_surface_get_width(object->image.primary));
    EXPECT_NE(version, gles_renderbuffer_of(object)->header.version);
    EXPECT_NE(0u, object->flags & GLES_RENDERBUFFER_FLAG_PRIVATE_COPY) << "asked with the private-copy flag";
    cobj_surface* moved = object->image.primary;
    // The storage is plain by now, so the second call must return 0 and leave the surface pointer
    // as it was.
    EXPECT_EQ(0, gles_renderbuffer_decompress(object, 2, 0x2000000F, &flushed));
    EXPECT_EQ(moved, object->image.primary) << "once only";
    EXPECT_NO_GL_ERROR(c);
}

// The bytes of the first plane of a surface's current instance, after
// writing `fill` over all of them when given.
std::vector<uint8_t> PlaneBytes(cobj_surface* surface, int fill = -1)
{
    cobj_surface_instance* instance = cobj_surface_get_instance(surface);
    cobj_surface_body* body = cobj_surface_instance_body(instance);
    cmem_mapping mapping{};
    std::vector<uint8_t> bytes;
    // A missing body or a failed mapping gives an empty vector, which callers must tell apart from
    // real contents.
    if (body != nullptr && cmem_handle_map_range(&body->planes[0].memory, &mapping, body->planes[0].offset,
                                                 body->planes[0].size) == 0) {
        if (fill >= 0) {
            memset(mapping.cpu, fill, mapping.size);
            // Written bytes are flushed while the mapping still exists, so that a later mapping or
            // a copy finds them in memory.
            cmem_map_flush(&mapping);
        }
        // The bytes are copied out before the mapping is released, since its CPU pointer must not
        // be used afterwards.
        bytes.assign(mapping.cpu, mapping.cpu + mapping.size);
        cmem_map_release(&mapping);
    }
    cobj_surface_instance_release(instance);
    return bytes;
}

TEST_F(GlesRenderbuffer, APrivateCopyKeepsTheContentsInNewStorageOnce)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    gles_bind_renderbuffer(c, GL_RENDERBUFFER, 1);
    gles_context_renderbuffer* object = gles_context_renderbuffer_binding(c);
    EXPECT_EQ(5, gles_renderbuffer_make_private(object, 0)) << "no storage";

    object = Stored(c, 16);
    // The old storage goes with the copy: only its identity and format are
    // kept.
    const cobj_surface* before = object->image.primary;
    const cobj_format format = cobj_surface_get_format(object->image.primary);
    const std::vector<uint8_t> written = PlaneBytes(object->image.primary, 0x5A);
    // Two failed mappings would both give empty vectors and compare equal below, so the test stops
    // here if nothing was written.
    ASSERT_FALSE(written.empty());
    const uint32_t version = gles_renderbuffer_of(object)->header.version;
    EXPECT_EQ(0, gles_renderbuffer_make_private(object, 1));
    cobj_surface* copy = object->image.primary;
    ASSERT_NE(nullptr, copy);
    EXPECT_NE(before, copy);
    EXPECT_EQ(copy, gles_renderbuffer_of(object)->level.primary);
    EXPECT_EQ(cobj_surface_get_format(copy), format);
    EXPECT_EQ(nullptr, copy->regenerate) << "asked to make no new instances";
    EXPECT_EQ(written, PlaneBytes(copy));
    EXPECT_NE(0u, object->flags & GLES_RENDERBUFFER_FLAG_PRIVATE_COPY);
    EXPECT_NE(version, gles_renderbuffer_of(object)->header.version);
    // The flag set by the first call makes this one succeed without another copy, so the surface
    // pointer stays the same.
    EXPECT_EQ(0, gles_renderbuffer_make_private(object, 1));
    EXPECT_EQ(copy, object->image.primary) << "already private";

    object = Stored(c, 32);
    EXPECT_EQ(0u, object->flags & GLES_RENDERBUFFER_FLAG_PRIVATE_COPY) << "new storage is not private";
    // The object now has compressed storage and no private flag, so the same call must both change
    // the layout and set the flag.
    cobj_surface* compressed = object->image.primary;
    EXPECT_EQ(0, gles_renderbuffer_make_private(object, 0)) << "compressed: converted first";
    EXPECT_NE(compressed, object->image.primary);
    EXPECT_EQ(0u, cobj_surface_get_format(object->image.primary) & COBJ_FORMAT_VRLC_BIT);
    EXPECT_NE(0u, object->flags & GLES_RENDERBUFFER_FLAG_PRIVATE_COPY);
    EXPECT_NO_GL_ERROR(c);
}

TEST_F(GlesRenderbuffer, TheCopySourceNeedsACompleteReadFramebufferWithAnAttachment)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    // Zeroed at the start, so the null checks at the end show that neither failed call handed out
    // an instance.
    gles_copy_source source{};
    const gles_copy_request request{1, 2, 0, 0, 0};
    cdeps_tracker* tracker = nullptr;
    // Without a surface the window-system framebuffer is incomplete.
    EXPECT_EQ(0, gles_read_framebuffer_source(c, &source, &request, &tracker));
    EXPECT_GL_ERROR(c, GLES_ERROR_INVALID_FRAMEBUFFER_OPERATION, GLES_MESSAGE_INVALID_FRAMEBUFFER);
    // With one it is complete, but the read framebuffer is still described
    // without its frame manager: nothing to copy from, and no instance
    // handed out.
    Surface(c, {8, 8, 8, 8, 24, 8});
    // Here 0 means failure, unlike the renderbuffer functions above where 0 means success. Both
    // failing cases return it, so only the recorded GL error tells them apart.
    EXPECT_EQ(0, gles_read_framebuffer_source(c, &source, &request, &tracker));
    EXPECT_GL_ERROR(c, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_EXECUTION_FAILED);
    EXPECT_EQ(nullptr, source.instance);
    EXPECT_EQ(nullptr, tracker);
}

}  // namespace gles_renderbuffer_test
