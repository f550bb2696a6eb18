// Preload sources of a layer's pass: what a load of attachment contents
// hands the pre-frame draw, and how long the pass keeps it.
#include <gtest/gtest.h>

#include "gles/cframe/cframe_layer_jobs.h"
#include "gles/cframe/cframe_layer_passes.h"
#include "gles/cframe/tests/frame_builder.h"

namespace preload_test {

using cframe_test::FrameBuilder;

class PassPreload : public FrameBuilder {
protected:
    int32_t Count(cobj_surface_instance* instance) { return __atomic_load_n(&instance->refcount, __ATOMIC_ACQUIRE); }
    cobj_surface_instance* Current(cframe_manager* manager, uint32_t index)
    {
        const cframe_attachment_entry& entry = manager->attachments.colour[index];
        return entry.view.acquired != nullptr ? entry.view.acquired
                                              : static_cast<cobj_surface_instance*>(entry.view.instance);
    }
};

TEST(PreloadSlots, ComponentMasksNameTheirSlots)
{
    struct Case {
        uint64_t mask;
        uint32_t slots;
    };
    const Case cases[] = {
        {0x1, 0x1},                        // one channel of colour 0
        {0xF0, 0x2},                       // colour 1
        {0xF0000000ull, 0x80},             // colour 7
        {1ull << 40, 0x100},               // depth
        {0x1ull << 39, 0x200},             // one stencil write bit
        {CFRAME_PRELOAD_FULL_MASK, 0x3FF},  // everything
        {0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.slots, cframe_preload_slot_mask(c.mask)) << std::hex << c.mask;
    }
}

// The frame's read of the instance holds references of its own (with the
// render list), so the tests count what the pass's release gives back.
TEST_F(PassPreload, ALoadHandsTheLastInstanceToThePassUntilReleased)
{
    cframe_manager* manager = Make(0);
    BindColour(manager, 16, 16);
    ASSERT_EQ(0, cframe_layer_passes_resize(&manager->layer_passes, 1));
    cframe_target_description description{};
    cframe_describe_layer(&description, &manager->attachments, 0);
    cobj_surface_instance* instance = Current(manager, 0);
    ASSERT_NE(nullptr, instance);
    const int32_t before = Count(instance);
    ASSERT_EQ(0, cframe_pass_request_preload(manager, 0, &description, CFRAME_COLOUR_BITS(0)));
    cframe_layer_pass_state& state = cframe_layer_passes_get_raw(&manager->layer_passes, 0)->state;
    EXPECT_EQ(instance, state.sources[0]);
    EXPECT_EQ(nullptr, state.sources[CFRAME_SLOT_DEPTH]) << "nothing bound there";
    EXPECT_GT(Count(instance), before);
    // A second load of the same slot replaces the pass's reference.
    ASSERT_EQ(0, cframe_pass_request_preload(manager, 0, &description, CFRAME_COLOUR_BITS(0)));
    const int32_t loaded = Count(instance);
    cframe_frame_shader_release(&state, CFRAME_PRELOAD_FULL_MASK);
    EXPECT_EQ(nullptr, state.sources[0]);
    EXPECT_EQ(loaded - 1, Count(instance)) << "the pass held exactly one reference";
    cframe_frame_shader_release(&state, CFRAME_PRELOAD_FULL_MASK);
    EXPECT_EQ(loaded - 1, Count(instance)) << "releasing empty slots gives back nothing";
}

TEST_F(PassPreload, SourcesDoNotSurviveAChangeOfTheLayerCount)
{
    cframe_manager* manager = Make(0);
    BindColour(manager, 16, 16);
    ASSERT_EQ(0, cframe_layer_passes_resize(&manager->layer_passes, 1));
    cframe_target_description description{};
    cframe_describe_layer(&description, &manager->attachments, 0);
    cobj_surface_instance* instance = Current(manager, 0);
    ASSERT_NE(nullptr, instance);
    ASSERT_EQ(0, cframe_pass_request_preload(manager, 0, &description, CFRAME_COLOUR_BITS(0)));
    int32_t loaded = Count(instance);
    ASSERT_EQ(0, cframe_layer_passes_resize(&manager->layer_passes, 3));
    EXPECT_EQ(nullptr, cframe_layer_passes_get_raw(&manager->layer_passes, 0)->state.sources[0]);
    EXPECT_EQ(loaded - 1, Count(instance));
    // Shrinking drops the sources of the passes that go.
    ASSERT_EQ(0, cframe_pass_request_preload(manager, 0, &description, CFRAME_COLOUR_BITS(0)));
    loaded = Count(instance);
    ASSERT_EQ(0, cframe_layer_passes_resize(&manager->layer_passes, 0));
    EXPECT_EQ(loaded - 1, Count(instance));
}

TEST_F(PassPreload, ALayerWithoutAPassIsRefused)
{
    cframe_manager* manager = Make(0);
    BindColour(manager, 16, 16);
    ASSERT_EQ(0, cframe_layer_passes_resize(&manager->layer_passes, 1));
    cframe_target_description description{};
    cframe_describe_layer(&description, &manager->attachments, 0);
    EXPECT_EQ(3, cframe_pass_request_preload(manager, 4, &description, CFRAME_COLOUR_BITS(0)));
}

// A window-system buffer is no surface instance: its load is refused, not
// dropped, so the frame never goes out without what the last one drew.
TEST_F(PassPreload, ABufferOfTheWindowSystemIsNotLoadedAsASurface)
{
    cframe_manager* manager = Make(0);
    cobj_surface* surface = Surface(Format(37), 16, 16);
    cobj_surface_instance* instance = cobj_surface_get_instance(surface);
    const cframe_render_target target = {
        instance, [](void* i) { cobj_surface_instance_retain(static_cast<cobj_surface_instance*>(i)); },
        [](void* i) { cobj_surface_instance_release(static_cast<cobj_surface_instance*>(i)); },
        Tracker(), 16, 16, cobj_surface_get_format(surface), 0, nullptr};
    ASSERT_EQ(0, cframe_set_render_target(manager, CFRAME_ATTACHMENT_COLOUR, 0, &target, 1, 0));
    cobj_surface_instance_release(instance);
    ASSERT_EQ(0, cframe_layer_passes_resize(&manager->layer_passes, 1));
    cframe_target_description description{};
    cframe_describe_layer(&description, &manager->attachments, 0);
    EXPECT_EQ(3, cframe_pass_request_preload(manager, 0, &description, CFRAME_COLOUR_BITS(0)));
    EXPECT_EQ(nullptr, cframe_layer_passes_get_raw(&manager->layer_passes, 0)->state.sources[0]);
}

}  // namespace preload_test
