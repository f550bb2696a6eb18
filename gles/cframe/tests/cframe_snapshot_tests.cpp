// Attachment snapshots made on the emulated device: fresh surfaces of the
// layer's size, one shared by a packed depth-stencil pair, compressed only
// where the usage, sample and driver setting allow it.
#include <gtest/gtest.h>

#include "gles/base/cctx_context.h"
#include "gles/cframe/cdeps_tracker.h"
#include "gles/cframe/cframe_snapshot.h"
#include "gles/cframe/tests/dispatch_fixture.h"
#include "gles/cobj/cobj_surface.h"

namespace snapshot_test {

using cframe_test::Dispatcher;

constexpr uint64_t kHeapFlags = 0x200F;
constexpr uint32_t kColourId = 37;
constexpr uint32_t kDepthStencilId = 129;

class Snapshots : public Dispatcher {
protected:
    const cctx_upper_modules* Modules() override { return cframe_test::WithSurfacesAndTrackers(); }
    void TearDown() override
    {
        for (cobj_surface* surface : made) {
            cobj_surface_release(surface);
        }
        Dispatcher::TearDown();
    }
    cobj_surface* Surface(uint32_t id, uint32_t layout)
    {
        const cobj_size size = {32, 16, 1};
        cobj_surface* surface = cobj_surface_create(context, kHeapFlags, &size, Word(id, layout), 0);
        EXPECT_NE(nullptr, surface);
        made.push_back(surface);
        return surface;
    }
    static cobj_format Word(uint32_t id, uint32_t layout)
    {
        return static_cast<cobj_format>(id) << 12 | static_cast<cobj_format>(layout) << COBJ_FORMAT_LAYOUT_SHIFT;
    }
    cframe_target_description Layer()
    {
        cframe_target_description d{};
        d.width = 32;
        d.height = 16;
        d.colour_count = 1;
        return d;
    }
    void Put(cframe_target_description* d, uint32_t slot, cobj_surface* surface, uint32_t usage)
    {
        d->slots[slot].surface = surface;
        d->slots[slot].instance = reinterpret_cast<cobj_surface_instance*>(surface);  // compared only
        d->slots[slot].format = cobj_surface_get_format(surface);
        d->slots[slot].usage = usage;
    }
    const uint32_t frame_state[2] = {1, 77};
    std::vector<cobj_surface*> made;
};

TEST_F(Snapshots, ColourOnlyLayerGetsOneFreshSurface)
{
    cframe_target_description layer = Layer();
    Put(&layer, 0, Surface(kColourId, 0), 0x100);
    cframe_attachment_snapshot* snapshot = cframe_snapshot_create(context, frame_state, &layer);
    ASSERT_NE(nullptr, snapshot);
    EXPECT_EQ(1u, snapshot->frame_identity[0]);
    EXPECT_EQ(77u, snapshot->frame_identity[1]);
    const cframe_target_description* d = cframe_snapshot_description(snapshot);
    EXPECT_EQ(31u, d->width_minus_one);
    EXPECT_EQ(15u, d->height_minus_one);
    ASSERT_NE(nullptr, d->slots[0].surface);
    EXPECT_NE(layer.slots[0].surface, d->slots[0].surface);
    EXPECT_NE(nullptr, d->slots[0].instance);
    EXPECT_EQ(32u, cobj_surface_get_width(d->slots[0].surface));
    EXPECT_EQ(2u, cobj_format_layout(d->slots[0].format));
    EXPECT_NE(0u, d->slots[0].format & (1ull << 33)) << "compressible usage, one sample";
    for (uint32_t i = 1; i < CFRAME_DESCRIPTION_SLOTS; ++i) {
        EXPECT_EQ(nullptr, d->slots[i].surface) << i;
    }
    cframe_snapshot_retain(snapshot);
    cframe_snapshot_release(snapshot);
    cframe_snapshot_release(snapshot);
}

TEST_F(Snapshots, PackedDepthStencilSharesOneSurface)
{
    cframe_target_description layer = Layer();
    cobj_surface* ds = Surface(kDepthStencilId, 0);
    Put(&layer, CFRAME_SLOT_DEPTH, ds, 0);
    Put(&layer, CFRAME_SLOT_STENCIL, ds, 0);
    cframe_attachment_snapshot* snapshot = cframe_snapshot_create(context, frame_state, &layer);
    ASSERT_NE(nullptr, snapshot);
    const cframe_target_description* d = cframe_snapshot_description(snapshot);
    ASSERT_NE(nullptr, d->slots[CFRAME_SLOT_DEPTH].surface);
    EXPECT_EQ(d->slots[CFRAME_SLOT_DEPTH].surface, d->slots[CFRAME_SLOT_STENCIL].surface);
    EXPECT_EQ(d->slots[CFRAME_SLOT_DEPTH].instance, d->slots[CFRAME_SLOT_STENCIL].instance);
    EXPECT_EQ(nullptr, d->slots[0].surface);
    EXPECT_EQ(0u, d->slots[CFRAME_SLOT_DEPTH].format & (1ull << 33));
    // Both slots hold references: the leak checker sees any left behind.
    cframe_snapshot_release(snapshot);
}

TEST_F(Snapshots, NoCompressionWhenTheDriverForbidsIt)
{
    const uint8_t saved = context->settings.zent_vrlc_disable;
    context->settings.zent_vrlc_disable = 1;
    cframe_target_description layer = Layer();
    Put(&layer, 0, Surface(kColourId, 0), 0x100);
    cframe_attachment_snapshot* snapshot = cframe_snapshot_create(context, frame_state, &layer);
    context->settings.zent_vrlc_disable = saved;
    ASSERT_NE(nullptr, snapshot);
    const cobj_format word = cframe_snapshot_description(snapshot)->slots[0].format;
    EXPECT_EQ(0u, word & (1ull << 33));
    EXPECT_EQ(2u, cobj_format_layout(word));
    cframe_snapshot_release(snapshot);
}

}  // namespace snapshot_test
