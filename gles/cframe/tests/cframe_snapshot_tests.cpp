// Attachment snapshots made on the emulated device: fresh surfaces of the
// layer's size, one shared by a packed depth-stencil pair, compressed only
// where the usage, sample and driver setting allow it.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "gles/base/cctx_context.h"
#include "gles/cframe/deps/cdeps_tracker.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cframe/jobs/cframe_snapshot.h"
#include "gles/cframe/tests/dispatch_fixture.h"
#include "gles/cobj/cobj_surface.h"

namespace snapshot_test {

using cframe_test::Dispatcher;

// Checks the two steps from bound attachments to a private copy of a layer: describing the layer
// from an attachment set, and creating a snapshot with fresh surfaces from that description. Most
// tests fill the description by hand to isolate the snapshot; one table test covers the describing
// alone, and the last test joins both. Source surfaces belong to the fixture, and snapshots are
// counted references that the tests release. Sizes are kept at 32 by 16, so inclusive edges end at
// 31 and 15.
constexpr uint64_t kHeapFlags = 0x200F;
constexpr uint32_t kColourId = 37;
constexpr uint32_t kDepthStencilId = 129;

class Snapshots : public Dispatcher {
protected:
    // Gives the base fixture's context the surface and tracker modules that these tests rely on.
    const cctx_upper_modules* Modules() override { return cframe_test::WithSurfacesAndTrackers(); }
    void TearDown() override
    {
        // The surfaces go back before the base class tears down the context that made them.
        for (cobj_surface* surface : made) {
            cobj_surface_release(surface);
        }
        Dispatcher::TearDown();
    }
    // The fixture keeps the reference and releases it in TearDown, so tests must not. The size has
    // to match the one in Layer.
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
        // Both parts are widened to the format type before shifting, so high bits are not lost.
        // Identifier 37 is 0x25 and becomes 0x25000.
        return static_cast<cobj_format>(id) << 12 | static_cast<cobj_format>(layout) << COBJ_FORMAT_LAYOUT_SHIFT;
    }
    // The rest stays zero, so slots are empty until a test fills them. The minus-one sizes are
    // zero as well; the snapshot has to work out its own.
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
        // This is the surface's address under another type and must not be used or released as an
        // instance. Putting one surface in two slots gives equal pointers, as a packed pair needs.
        d->slots[slot].instance = reinterpret_cast<cobj_surface_instance*>(surface);  // compared only
        d->slots[slot].format = cobj_surface_get_format(surface);
        d->slots[slot].usage = usage;
    }
    // The snapshot must carry both words unchanged as its frame identity.
    const uint32_t frame_state[2] = {1, 77};
    std::vector<cobj_surface*> made;
};

TEST_F(Snapshots, ColourOnlyLayerGetsOneFreshSurface)
{
    cframe_target_description layer = Layer();
    // Usage 0x100 permits compression; the packed test passes 0 and expects none.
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
    // The source was made with layout 0, so the copy chooses its own layout instead of inheriting
    // it.
    EXPECT_EQ(2u, cobj_format_layout(d->slots[0].format));
    // Bit 33 of the format word marks a compressed surface.
    EXPECT_NE(0u, d->slots[0].format & (1ull << 33)) << "compressible usage, one sample";
    for (uint32_t i = 1; i < CFRAME_DESCRIPTION_SLOTS; ++i) {
        EXPECT_EQ(nullptr, d->slots[i].surface) << i;
    }
    // Creation gives one reference and this adds a second, so two releases are due and the
    // snapshot must outlive the first.
    cframe_snapshot_retain(snapshot);
    cframe_snapshot_release(snapshot);
    cframe_snapshot_release(snapshot);
}

// A window's or pbuffer's buffer is described by its bound target and
// memory, with no surface of ours: its contents are copied all the same,
// or a frame stored into the snapshot would lose them.
TEST_F(Snapshots, AWindowSystemColourTargetGetsAFreshSurface)
{
    cframe_target_description layer = Layer();
    // Only the address matters here, as the identity of a bound target that has no surface.
    int buffer = 0;
    layer.slots[0].format = Word(kColourId, 0);
    layer.slots[0].target = &buffer;
    cframe_attachment_snapshot* snapshot = cframe_snapshot_create(context, frame_state, &layer);
    ASSERT_NE(nullptr, snapshot);
    const cframe_target_description* d = cframe_snapshot_description(snapshot);
    ASSERT_NE(nullptr, d->slots[0].surface);
    EXPECT_NE(nullptr, d->slots[0].instance);
    EXPECT_EQ(nullptr, d->slots[0].target) << "the copy names no window-system buffer";
    EXPECT_EQ(32u, cobj_surface_get_width(d->slots[0].surface));
    EXPECT_EQ(2u, cobj_format_layout(d->slots[0].format));
    EXPECT_EQ(nullptr, d->slots[1].surface);
    cframe_snapshot_release(snapshot);
}

// A layer whose samples are written back resolved: the copy holds every
// sample, and is stored with every sample.
TEST_F(Snapshots, AResolvedMultisampledLayerIsCopiedWithEverySample)
{
    cframe_target_description layer = Layer();
    int buffer = 0;
    layer.slots[0].format = Word(kColourId, 0);
    layer.slots[0].target = &buffer;
    // Code 2 means four samples a pixel, which the copy shows as a surface depth of 4. Slot and
    // layer both carry the code.
    layer.slots[0].sample_index = 2;
    layer.slots[0].storage_mode = 1;
    layer.sample_code = 2;
    layer.mode = 1;
    cframe_attachment_snapshot* snapshot = cframe_snapshot_create(context, frame_state, &layer);
    ASSERT_NE(nullptr, snapshot);
    const cframe_target_description* d = cframe_snapshot_description(snapshot);
    // The layer goes in with mode 1 and its slot with storage mode 1; both must come out as 3, or
    // the copy would be stored resolved.
    EXPECT_EQ(3u, d->mode);
    EXPECT_EQ(3u, d->slots[0].storage_mode);
    ASSERT_NE(nullptr, d->slots[0].surface);
    cobj_size size{};
    cobj_surface_get_size(d->slots[0].surface, &size);
    EXPECT_EQ(4u, size.depth) << "four samples a pixel";
    cframe_snapshot_release(snapshot);
}

TEST_F(Snapshots, PackedDepthStencilSharesOneSurface)
{
    cframe_target_description layer = Layer();
    cobj_surface* ds = Surface(kDepthStencilId, 0);
    Put(&layer, CFRAME_SLOT_DEPTH, ds, 0);
    // The same surface in both slots is what makes this a packed pair; the copy must share one new
    // surface in the same way.
    Put(&layer, CFRAME_SLOT_STENCIL, ds, 0);
    cframe_attachment_snapshot* snapshot = cframe_snapshot_create(context, frame_state, &layer);
    ASSERT_NE(nullptr, snapshot);
    const cframe_target_description* d = cframe_snapshot_description(snapshot);
    ASSERT_NE(nullptr, d->slots[CFRAME_SLOT_DEPTH].surface);
    EXPECT_EQ(d->slots[CFRAME_SLOT_DEPTH].surface, d->slots[CFRAME_SLOT_STENCIL].surface);
    EXPECT_EQ(d->slots[CFRAME_SLOT_DEPTH].instance, d->slots[CFRAME_SLOT_STENCIL].instance);
    // The colour count is 1 although nothing is bound there, and an empty slot must not get a
    // surface.
    EXPECT_EQ(nullptr, d->slots[0].surface);
    EXPECT_EQ(0u, d->slots[CFRAME_SLOT_DEPTH].format & (1ull << 33));
    // Both slots hold references: the leak checker sees any left behind.
    cframe_snapshot_release(snapshot);
}

TEST_F(Snapshots, NoCompressionWhenTheDriverForbidsIt)
{
    // The setting is put back right after the create call, before the first ASSERT, so a failure
    // that ends the test cannot leave the context changed.
    const uint8_t saved = context->settings.zent_vrlc_disable;
    context->settings.zent_vrlc_disable = 1;
    cframe_target_description layer = Layer();
    // Same surface and usage as in the colour-only test, so the driver setting alone accounts for
    // the missing compression bit.
    Put(&layer, 0, Surface(kColourId, 0), 0x100);
    cframe_attachment_snapshot* snapshot = cframe_snapshot_create(context, frame_state, &layer);
    context->settings.zent_vrlc_disable = saved;
    ASSERT_NE(nullptr, snapshot);
    const cobj_format word = cframe_snapshot_description(snapshot)->slots[0].format;
    EXPECT_EQ(0u, word & (1ull << 33));
    EXPECT_EQ(2u, cobj_format_layout(word));
    cframe_snapshot_release(snapshot);
}

// What a layer's description takes from the attachment set: bound slots
// with their current instances, the colour count, the area the dirty
// rectangle limits and the depth/stencil buffer count.
TEST_F(Snapshots, DescribeLayerFromAttachmentSet)
{
    // Values are single bits, so a case can join them: kColour2 | kSeparate is 10.
    enum Binding : uint32_t { kColour0 = 1, kColour2 = 2, kPacked = 4, kSeparate = 8 };
    struct Case {
        const char* name;
        uint32_t bindings;
        uint32_t layer;
        uint32_t target_mode;
        cframe_rect dirty;
        uint8_t partial;
        uint32_t colour_count;
        uint32_t ds_buffers;
        uint32_t area[4];
        uint8_t limited;
    };
    // Marks that nothing is dirty, in which case the area stays the whole layer.
    const cframe_rect none = {CFRAME_RECT_NONE, CFRAME_RECT_NONE, CFRAME_RECT_NONE, CFRAME_RECT_NONE};
    // Edges are inclusive. A dirty box of 4, 2 to 40, 9 is cut to 4, 2 to 31, 9, and one starting
    // at 31, 15 leaves a single pixel. A box that starts at column 40 or row 16 misses the layer,
    // so the whole area is used and not marked limited. Covering everything is not limited either.
    // The colour count is the highest bound index plus one but at least 1, so colour 2 alone gives
    // 3.
    const Case cases[] = {
        {"colour 0, nothing dirty", kColour0, 0, 0, none, 0, 1, 0, {0, 0, 31, 15}, 0},
        {"colour 2 and separate depth, stencil", kColour2 | kSeparate, 0, 2, none, 0, 3, 2, {0, 0, 31, 15}, 0},
        {"packed depth-stencil, no colour", kPacked, 0, 1, none, 0, 1, 1, {0, 0, 31, 15}, 0},
        {"dirty part, clamped to the area", kColour0, 0, 0, {4, 2, 40, 9}, 1, 1, 0, {4, 2, 31, 9}, 1},
        {"whole area dirty", kColour0, 0, 0, {0, 0, 31, 15}, 0, 1, 0, {0, 0, 31, 15}, 0},
        {"dirty box right of a shrunk area", kColour0, 0, 0, {40, 2, 50, 9}, 0, 1, 0, {0, 0, 31, 15}, 0},
        {"dirty box below a shrunk area", kColour0, 0, 0, {4, 16, 10, 30}, 0, 1, 0, {0, 0, 31, 15}, 0},
        {"dirty box reaching into the area", kColour0, 0, 0, {31, 15, 60, 60}, 0, 1, 0, {31, 15, 31, 15}, 1},
        {"a layer the views do not reach", kColour0 | kPacked, 1, 0, none, 0, 1, 0, {0, 0, 31, 15}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cframe_attachment_set set{};
        // The bits are set for slots that a case leaves unbound too, so a zero store mask later
        // proves that binding decides it.
        set.colour[0].bits = CFRAME_COLOUR_BITS(0);
        set.colour[2].bits = CFRAME_COLOUR_BITS(2);
        set.depth.bits = CFRAME_DEPTH_BIT;
        set.stencil.bits = CFRAME_STENCIL_BITS;
        set.width = 32;
        set.height = 16;
        set.target_mode = c.target_mode;
        set.dirty_rect = c.dirty;
        set.region.partial = c.partial;
        std::vector<cobj_surface_instance*> held;
        auto bind = [&](cframe_attachment_entry* entry, cobj_surface* surface) {
            // The set only borrows the pointer. The reference is kept in held and released at the
            // end of the case.
            cobj_surface_instance* instance = cobj_surface_get_instance(surface);
            held.push_back(instance);
            // One view reaches layer 0 only, which is why the case for layer 1 finds its slots
            // empty.
            entry->view_count = 1;
            entry->view.instance = instance;
            entry->view.surface_instance = 1;
            entry->view.surface = surface;
            entry->view.format = cobj_surface_get_format(surface);
            entry->view.view_index = 0;
        };
        if ((c.bindings & kColour0) != 0) {
            bind(&set.colour[0], Surface(kColourId, 0));
            set.colour_count = 1;
        }
        if ((c.bindings & kColour2) != 0) {
            bind(&set.colour[2], Surface(kColourId, 0));
            set.colour_count = 3;
        }
        if ((c.bindings & kPacked) != 0) {
            cobj_surface* ds = Surface(kDepthStencilId, 0);
            bind(&set.depth, ds);
            // Copying the entry shares the instance, so the pair counts as one depth/stencil
            // buffer. The copy also brings the depth bit along, so the stencil bits have to be set
            // again.
            set.stencil = set.depth;
            set.stencil.bits = CFRAME_STENCIL_BITS;
        }
        if ((c.bindings & kSeparate) != 0) {
            // Two surfaces of the same format are still two buffers; sharing the instance is what
            // counts, not the format.
            bind(&set.depth, Surface(kDepthStencilId, 0));
            bind(&set.stencil, Surface(kDepthStencilId, 0));
        }
        cframe_target_description d;
        // Filled with a pattern so that a field the describing leaves unwritten cannot pass as
        // zero or null.
        memset(&d, 0xAB, sizeof(d));
        cframe_describe_layer(&d, &set, c.layer);
        EXPECT_EQ(c.colour_count, d.colour_count);
        EXPECT_EQ(c.ds_buffers, d.ds_buffers);
        EXPECT_EQ(c.target_mode, d.sample_code);
        EXPECT_EQ(32u, d.width);
        EXPECT_EQ(15u, d.height_minus_one);
        for (uint32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(c.area[i], d.area[i]) << i;
        }
        EXPECT_EQ(c.limited, d.area_limited);
        EXPECT_EQ(0u, d.tile_width);
        EXPECT_EQ(0u, d.tile_height);
        // Puts the entries in the order of the description's slots, so one index serves both in
        // the loop below.
        const cframe_attachment_entry* entries[CFRAME_DESCRIPTION_SLOTS] = {};
        for (uint32_t i = 0; i < CFRAME_COLOUR_ATTACHMENTS; ++i) {
            entries[i] = &set.colour[i];
        }
        entries[CFRAME_SLOT_DEPTH] = &set.depth;
        entries[CFRAME_SLOT_STENCIL] = &set.stencil;
        for (uint32_t i = 0; i < CFRAME_DESCRIPTION_SLOTS; ++i) {
            const cframe_attachment_entry& e = *entries[i];
            const cframe_target_slot& slot = d.slots[i];
            // A slot counts as empty when its views end before the layer or when it has no
            // instance: one view and layer 1 gives 1 <= 1.
            if (e.view_count <= c.layer || e.view.instance == nullptr) {
                EXPECT_EQ(nullptr, slot.surface) << i;
                EXPECT_EQ(nullptr, slot.instance) << i;
                EXPECT_EQ(0u, slot.store_mask) << i;
                continue;
            }
            EXPECT_EQ(e.view.surface, slot.surface) << i;
            EXPECT_EQ(e.view.instance, slot.instance) << i;
            EXPECT_EQ(e.view.format, slot.format) << i;
            EXPECT_EQ(e.bits, slot.store_mask) << i;
            // The set's target mode goes to every bound slot as well as to the layer's sample
            // code.
            EXPECT_EQ(c.target_mode, slot.sample_index) << i;
        }
        for (cobj_surface_instance* instance : held) {
            cobj_surface_instance_release(instance);
        }
    }
}

// A described layer is what a snapshot copies: the copy gets fresh
// surfaces for exactly the described slots.
TEST_F(Snapshots, SnapshotOfADescribedLayer)
{
    cframe_attachment_set set{};
    set.width = 32;
    set.height = 16;
    set.colour_count = 1;
    set.colour[0].bits = CFRAME_COLOUR_BITS(0);
    cobj_surface* colour = Surface(kColourId, 0);
    cobj_surface_instance* instance = cobj_surface_get_instance(colour);
    set.colour[0].view_count = 1;
    set.colour[0].view = {};
    set.colour[0].view.instance = instance;
    set.colour[0].view.surface_instance = 1;
    set.colour[0].view.surface = colour;
    set.colour[0].view.format = cobj_surface_get_format(colour);
    set.dirty_rect = {CFRAME_RECT_NONE, CFRAME_RECT_NONE, CFRAME_RECT_NONE, CFRAME_RECT_NONE};
    // Left without initial values because describing the layer fills it in.
    cframe_target_description layer;
    cframe_describe_layer(&layer, &set, 0);
    cframe_attachment_snapshot* snapshot = cframe_snapshot_create(context, frame_state, &layer);
    ASSERT_NE(nullptr, snapshot);
    const cframe_target_description* d = cframe_snapshot_description(snapshot);
    ASSERT_NE(nullptr, d->slots[0].surface);
    EXPECT_NE(colour, d->slots[0].surface);
    EXPECT_EQ(16u, cobj_surface_get_height(d->slots[0].surface));
    // Only colour 0 was described, so surfaces in other slots would be memory spent on nothing.
    for (uint32_t i = 1; i < CFRAME_DESCRIPTION_SLOTS; ++i) {
        EXPECT_EQ(nullptr, d->slots[i].surface) << i;
    }
    cframe_snapshot_release(snapshot);
    // The test's own reference, held until the description and the snapshot made from it are done
    // with.
    cobj_surface_instance_release(instance);
}

}  // namespace snapshot_test
