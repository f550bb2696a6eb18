// Preload sources of a layer's pass: what a load of attachment contents
// hands the pre-frame draw, and how long the pass keeps it.
#include <gtest/gtest.h>

#include "gles/cframe/jobs/cframe_layer_jobs.h"
#include "gles/cframe/jobs/cframe_layer_passes.h"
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
    // A second load of the same contents for the same frame changes
    // nothing: neither the pass nor the frame takes another reference.
    const int32_t loaded = Count(instance);
    ASSERT_EQ(0, cframe_pass_request_preload(manager, 0, &description, CFRAME_COLOUR_BITS(0)));
    EXPECT_EQ(instance, state.sources[0]);
    EXPECT_EQ(loaded, Count(instance));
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

// A window or pbuffer buffer is no surface instance: the registered
// opener gives the load an instance over its memory, which the pass and
// the frame's render list each hold until released; without an opener,
// or when it fails, the load is refused, not dropped, so the frame never
// goes out without what the last part drew.  A source a preserved
// window's surface pass captured stays the one loaded.
class WindowBufferLoad : public PassPreload {
protected:
    static inline cobj_surface_instance* s_opened = nullptr;
    static inline void* s_target = nullptr;
    static inline cframe_target_memory_fn s_memory = nullptr;
    static inline int s_calls = 0;
    static inline int s_status = 0;

    static int Memory(void*, cframe_target_memory*) { return 0; }
    static int Open(cframe_manager*, void* target, cframe_target_memory_fn memory, cobj_surface_instance** out)
    {
        ++s_calls;
        s_target = target;
        s_memory = memory;
        *out = nullptr;
        if (s_status != 0) {
            return s_status;
        }
        cobj_surface_instance_retain(s_opened);
        *out = s_opened;
        return 0;
    }
    void SetUp() override
    {
        PassPreload::SetUp();
        s_calls = 0;
        s_status = 0;
        s_target = nullptr;
        s_memory = nullptr;
    }
    void TearDown() override
    {
        cframe_target_opener_register(previous_);
        PassPreload::TearDown();
    }
    // A manager whose colour 0 is a bound buffer of the window system,
    // described for layer 0.
    cframe_manager* BindBuffer(void* buffer, cframe_target_description* description)
    {
        cframe_manager* manager = Make(0);
        const cframe_render_target target = {buffer,  [](void*) {}, [](void*) {}, Tracker(), 16, 16,
                                             Format(37), 0,       nullptr,      Memory};
        EXPECT_EQ(0, cframe_set_render_target(manager, CFRAME_ATTACHMENT_COLOUR, 0, &target, 1, 0));
        EXPECT_EQ(0, cframe_layer_passes_resize(&manager->layer_passes, 1));
        cframe_describe_layer(description, &manager->attachments, 0);
        return manager;
    }
    void Register(cframe_target_open_fn open) { previous_ = cframe_target_opener_register(open); }

private:
    cframe_target_open_fn previous_ = nullptr;
};

TEST_F(WindowBufferLoad, TheOpenedBufferIsThePassSourceAndTheFrameKeepsIt)
{
    cobj_surface* surface = Surface(Format(37), 16, 16);
    s_opened = cobj_surface_get_instance(surface);
    ASSERT_NE(nullptr, s_opened);
    const int32_t before = Count(s_opened);
    Register(Open);
    int buffer = 0;
    cframe_target_description description{};
    cframe_manager* manager = BindBuffer(&buffer, &description);
    ASSERT_EQ(0, cframe_pass_request_preload(manager, 0, &description, CFRAME_COLOUR_BITS(0)));
    EXPECT_EQ(1, s_calls);
    EXPECT_EQ(&buffer, s_target) << "the bound buffer is opened";
    EXPECT_EQ(&Memory, s_memory) << "with its memory operation";
    cframe_layer_pass_state& state = cframe_layer_passes_get_raw(&manager->layer_passes, 0)->state;
    EXPECT_EQ(s_opened, state.sources[0]);
    // The opener's reference is given back; the pass and the render list
    // hold one each.
    EXPECT_EQ(before + 2, Count(s_opened));
    cframe_frame_shader_release(&state, CFRAME_PRELOAD_FULL_MASK);
    EXPECT_EQ(before + 1, Count(s_opened)) << "the render list keeps the buffer until its frame completes";
    Destroy(manager);
    EXPECT_EQ(before, Count(s_opened));
    cobj_surface_instance_release(s_opened);
    s_opened = nullptr;
}

TEST_F(WindowBufferLoad, ALoadThatCannotOpenTheBufferIsRefused)
{
    cobj_surface* surface = Surface(Format(37), 16, 16);
    cobj_surface* kept = Surface(Format(37), 16, 16);
    s_opened = cobj_surface_get_instance(surface);
    cobj_surface_instance* preserved = cobj_surface_get_instance(kept);
    const struct {
        const char* what;
        bool registered;
        int status;
        bool captured;
        int expected;
        int calls;
    } cases[] = {
        {"no opener", false, 0, false, 3, 0},
        {"the opener fails", true, 2, false, 2, 1},
        {"a preserved window's capture", true, 2, true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Register(c.registered ? Open : nullptr);
        s_calls = 0;
        s_status = c.status;
        const int32_t before = Count(s_opened);
        int buffer = 0;
        cframe_target_description description{};
        cframe_manager* manager = BindBuffer(&buffer, &description);
        cframe_layer_pass_state& state = cframe_layer_passes_get_raw(&manager->layer_passes, 0)->state;
        if (c.captured) {
            cframe_frame_shader_capture(&state, 0, preserved, 0);
        }
        EXPECT_EQ(c.expected, cframe_pass_request_preload(manager, 0, &description, CFRAME_COLOUR_BITS(0)));
        EXPECT_EQ(c.calls, s_calls);
        EXPECT_EQ(c.captured ? preserved : nullptr, state.sources[0]);
        EXPECT_EQ(before, Count(s_opened));
        Destroy(manager);
    }
    cobj_surface_instance_release(preserved);
    cobj_surface_instance_release(s_opened);
    s_opened = nullptr;
}

}  // namespace preload_test
