// The layers' cached depth and stencil buffers: a clear of whole
// attachments lets go of the ones it covers.
#include <gtest/gtest.h>

#include "gles/cframe/cframe_frame_clears.h"
#include "gles/cframe/tests/frame_builder.h"

namespace {

using cframe_test::FrameBuilder;

// Frame plants a depth and a stencil buffer in the record of layer 0, Clear runs over the whole 64
// x 32 area, and the tests then look at the record's pointers and the surfaces' counts. Depth and
// stencil name the surfaces of the latest Frame call only.
class LayerBuffers : public FrameBuilder {
protected:
    // A 64 x 32 frame with colour 0 and depth bound, and a cached depth
    // and stencil buffer on layer 0 of the given sizes and formats.
    cframe_manager* Frame(cobj_format depth_format = Format(37), uint32_t depth_width = 64)
    {
        cframe_manager* manager = Make();
        BindColour(manager, 64, 32);
        // The bound depth surface is another one than the cached buffer, so a clear that drops the
        // cached one leaves the attachment bound.
        Bind(manager, CFRAME_ATTACHMENT_DEPTH, 0, Surface(Format(37), 64, 32), 64, 32);
        depth = Surface(depth_format, depth_width, 32);
        stencil = Surface(Format(37), 64, 32);
        EXPECT_GE(manager->layer_record_count, 1u);
        // The record owns a reference of its own. Each surface then has a count of 2: the one it
        // was made with and the record's.
        cobj_surface_retain(depth);
        cobj_surface_retain(stencil);
        manager->layer_records[0].cached_depth = depth;
        manager->layer_records[0].cached_stencil = stencil;
        return manager;
    }
    int Clear(cframe_manager* manager, uint64_t mask)
    {
        const cframe_clear_block values{};
        const cframe_rect area = {0, 0, 64, 32};
        return cframe_clear(manager, nullptr, mask, &values, &area, nullptr);
    }
    // An atomic load, since reference counts may change on other threads.
    static int32_t Count(cobj_surface* surface) { return __atomic_load_n(&surface->refcount, __ATOMIC_ACQUIRE); }

    cobj_surface* depth = nullptr;
    cobj_surface* stencil = nullptr;
};

TEST_F(LayerBuffers, AClearDropsTheBuffersItCovers)
{
    struct Case {
        const char* what;
        uint64_t mask;
        bool depth_dropped;
        bool stencil_dropped;
    };
    // A stencil clear has to cover all its bits: 0x0F << 32 sets only bits 32 to 35, so the buffer
    // keeps its contents and stays cached.
    const Case cases[] = {
        {"colour only", CFRAME_COLOUR_BITS(0), false, false},
        {"depth", CFRAME_DEPTH_BIT, true, false},
        {"part of stencil", 0x0Full << 32, false, false},
        {"all of stencil", CFRAME_STENCIL_BITS, false, true},
        {"depth and stencil", CFRAME_DEPTH_STENCIL_BITS, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cframe_manager* manager = Frame();
        ASSERT_EQ(0, Clear(manager, c.mask));
        const cframe_layer_record& record = manager->layer_records[0];
        EXPECT_EQ(c.depth_dropped, record.cached_depth == nullptr);
        EXPECT_EQ(c.stencil_dropped, record.cached_stencil == nullptr);
        EXPECT_EQ(c.depth_dropped ? 1 : 2, Count(depth)) << "a dropped buffer's reference is released";
        EXPECT_EQ(c.stencil_dropped ? 1 : 2, Count(stencil));
        Destroy(manager);
        // Both paths must end at 1. A dropped buffer that was released again here would fall to 0,
        // a cached one that was forgotten would stay at 2.
        EXPECT_EQ(1, Count(depth)) << "the manager releases what it still caches";
        EXPECT_EQ(1, Count(stencil));
    }
}

TEST_F(LayerBuffers, BuffersTheDrawsUsedOrTheFrameKeepsStay)
{
    cframe_manager* used = Frame();
    // This one mark holds back both buffers, although the mask covers them fully.
    used->layer_buffers_used = 1;
    ASSERT_EQ(0, Clear(used, CFRAME_DEPTH_STENCIL_BITS));
    EXPECT_NE(nullptr, used->layer_records[0].cached_depth) << "draws of the frame used the layer buffers";
    EXPECT_NE(nullptr, used->layer_records[0].cached_stencil);

    cframe_manager* kept = Frame();
    // A 0 in entry 0 holds back only the depth buffer; the stencil buffer of the same record is
    // still dropped.
    kept->frame->layer_buffer_flags[0] = 0;
    ASSERT_EQ(0, Clear(kept, CFRAME_DEPTH_STENCIL_BITS));
    EXPECT_NE(nullptr, kept->layer_records[0].cached_depth) << "the frame keeps its depth buffers";
    EXPECT_EQ(nullptr, kept->layer_records[0].cached_stencil);
}

TEST_F(LayerBuffers, OnlyALargerCompressedBufferOutlivesTheClear)
{
    struct Case {
        const char* what;
        cobj_format format;
        uint32_t width;
        bool dropped;
    };
    // Both conditions are needed for a buffer to stay: the compression bit, and a size above the
    // render area, here 128 against 64. Each of the last two rows lacks one of them.
    const Case cases[] = {
        {"larger and compressed", Format(37) | COBJ_FORMAT_VRLC_BIT, 128, false},
        {"compressed, the render area's size", Format(37) | COBJ_FORMAT_VRLC_BIT, 64, true},
        {"larger, not compressed", Format(37), 128, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cframe_manager* manager = Frame(c.format, c.width);
        ASSERT_EQ(0, Clear(manager, CFRAME_DEPTH_BIT));
        EXPECT_EQ(c.dropped, manager->layer_records[0].cached_depth == nullptr);
    }
}

TEST_F(LayerBuffers, ABufferOfALayerBeyondTheRecordsIsNotTouched)
{
    cframe_manager* manager = Frame();
    // The record count is the first index past the end. The call answers 0 as it does for a drop,
    // so a caller cannot tell the two apart by the result.
    EXPECT_EQ(0, cframe_drop_layer_buffer(manager, CFRAME_DEPTH_BIT, manager->layer_record_count,
                                          CFRAME_LAYER_BUFFER_DEPTH));
    EXPECT_EQ(0, cframe_drop_layer_buffer(manager, CFRAME_DEPTH_BIT, 0, CFRAME_LAYER_BUFFER_STENCIL))
        << "the depth bit does not cover the stencil buffer";
    EXPECT_NE(nullptr, manager->layer_records[0].cached_stencil);
    // The same call with a layer in range and the matching buffer does drop it, which shows that
    // the two calls before were held back by their arguments.
    EXPECT_EQ(0, cframe_drop_layer_buffer(manager, CFRAME_DEPTH_BIT, 0, CFRAME_LAYER_BUFFER_DEPTH));
    EXPECT_EQ(nullptr, manager->layer_records[0].cached_depth);
}

}  // namespace
