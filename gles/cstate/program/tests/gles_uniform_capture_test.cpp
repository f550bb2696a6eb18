// Instance slots of coalesced draws, driven as the draw path drives them:
// a store lands in the slot of the draw being built, a repeat completes
// the slot of every tracked value not set for it, and a submission brings
// the last values back into slot 0.
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "gles/cpom/symbols/cpom_types.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/cstate/program/gles_uniform.h"

namespace {

struct Values {
    float slots[GLES_INSTANCE_SLOTS][4];
    uint32_t counter;
};

// A program state of n vec4 locations, each read in place from its own
// slotted storage.
struct Fixture {
    explicit Fixture(uint32_t n) : values(n), entries(n), map(n), callbacks(n)
    {
        memset(values.data(), 0, sizeof(Values) * n);
        node.kind = CPOM_KIND_FLOAT;
        node.vector_size = 4;
        for (uint32_t i = 0; i < n; ++i) {
            map[i] = i;
            entries[i].kind = GLES_LOCATION_IN_PLACE;
            entries[i].node = &node;
            entries[i].sampler = -1;
            const cpom_storage_view view = {reinterpret_cast<uint8_t*>(values[i].slots), sizeof(values[i].slots),
                                            &values[i].counter};
            callbacks[i].capture = {1, 4, nullptr, view, gles_uniform_capture_in_place, 0, 0};
            callbacks[i].store.components = 4;
            callbacks[i].store.view = view;
            callbacks[i].store.store = gles_uniform_store_in_place;
        }
        uniforms.locations = {map.data(), entries.data(), n, n, nullptr};
        uniforms.callbacks = callbacks.data();
        uniforms.callback_count = n;
        uniforms.draw.coalescing_allowed = 1;
        state.uniforms = &uniforms;
    }
    // glUniform4f at the location, as the cached path does it.
    void Set(uint32_t location, float x)
    {
        const float v[4] = {x, x + 1, x + 2, x + 3};
        callbacks[location].store.store(&callbacks[location].store, nullptr, &state, static_cast<int32_t>(location), v);
        callbacks[location].instance_slot = uniforms.draw.instance_counter;
    }
    // A repeat of the held draw.
    void Draw(bool held)
    {
        if (held) {
            gles_program_uniforms_next_instance(&uniforms.draw);
        }
        ++uniforms.draw.instance_counter;
    }
    void Submit()
    {
        uniforms.draw.instance_counter = 0;
        gles_program_uniforms_reset(&uniforms.draw);
    }
    std::vector<float> Slot(uint32_t location, uint32_t slot) const
    {
        return std::vector<float>(values[location].slots[slot], values[location].slots[slot] + 4);
    }

    cpom_type_node node{};
    std::vector<Values> values;
    std::vector<gles_location_entry> entries;
    std::vector<uint32_t> map;
    std::vector<gles_uniform_callback> callbacks;
    gles_uniform_state uniforms{};
    gles_linked_state state{};
};

std::vector<float> V(float x)
{
    return {x, x + 1, x + 2, x + 3};
}

TEST(GlesUniformCapture, RepeatedDrawsFillOneSlotEach)
{
    Fixture f(2);
    f.Set(1, 50);  // set once, before the run
    for (int draw = 0; draw < 3; ++draw) {
        f.Set(0, static_cast<float>(10 * draw));
        f.Draw(draw != 0);
    }
    // The third draw is held: its slot is complete once the run submits.
    for (uint32_t slot = 0; slot < 3; ++slot) {
        EXPECT_EQ(f.Slot(0, slot), V(static_cast<float>(10 * slot))) << slot;
    }
    EXPECT_EQ(f.Slot(1, 0), V(50));
    EXPECT_EQ(f.Slot(1, 1), V(50));
    f.Submit();
    EXPECT_EQ(f.Slot(0, 0), V(20)) << "slot 0 holds the last value after the run";
    EXPECT_EQ(f.Slot(1, 0), V(50));
    // The next run starts from them.
    f.Draw(false);
    f.Set(0, 70);
    f.Draw(true);
    EXPECT_EQ(f.Slot(0, 0), V(20));
    EXPECT_EQ(f.Slot(0, 1), V(70));
    EXPECT_EQ(f.Slot(1, 1), V(50));
}

// The tracked list keeps its room: a program with more values than it
// holds tracks the first of them only, and is never coalesced.
TEST(GlesUniformCapture, TrackedListNeverGrowsPastItsRoom)
{
    Fixture f(GLES_TRACKED_LOCATIONS + 2);
    gles_program_uniforms_capture_all(&f.uniforms, 0);
    EXPECT_EQ(f.uniforms.tracked_count, GLES_TRACKED_LOCATIONS);
    gles_program_uniforms_capture_all(&f.uniforms, 1);
    EXPECT_EQ(f.uniforms.tracked_count, GLES_TRACKED_LOCATIONS);
    EXPECT_EQ(gles_uniform_state_capturable(&f.uniforms), 0);
    Fixture few(GLES_TRACKED_LOCATIONS);
    EXPECT_EQ(gles_uniform_state_capturable(&few.uniforms), 1);
    // A value kept only in a CPU copy has no slots.
    few.entries[3].kind = GLES_LOCATION_COPY;
    EXPECT_EQ(gles_uniform_state_capturable(&few.uniforms), 0);
}

// A copy into the last slot whose room is shorter than the value stops
// at the storage's end.
TEST(GlesUniformCapture, SlotsPastTheStorageAreNotWritten)
{
    Fixture f(1);
    f.callbacks[0].store.view.size = sizeof(float) * 4 * 2;  // two slots of room
    f.uniforms.draw.instance_counter = 2;
    f.Set(0, 1);
    EXPECT_EQ(f.Slot(0, 2), std::vector<float>(4, 0.0f));
    EXPECT_EQ(f.values[0].counter, 0u);
}

}  // namespace
