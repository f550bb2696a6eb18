// Frame managers on a driver context with its dispatcher and frame module:
// damage and dirty regions, layers and their snapshots, pass draw records,
// the memory threshold, flags, fences and the external-resource lists.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "gles/cframe/deps/cdeps_tracker.h"
#include "gles/cframe/jobs/cframe_descriptors.h"
#include "gles/cframe/cframe_draw_intake.h"
#include "gles/cframe/cframe_flush.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cframe/jobs/cframe_snapshot.h"
#include "gles/cframe/tests/dispatch_fixture.h"
#include "gles/cobj/cobj_surface.h"

namespace manager_test {

using cframe_test::Dispatcher;

// A reference-counted object that counts its destruction.
struct Counted {
    // BindColour's initialiser fills this header with the destroy function first and the count
    // second. The count starts at 1, which is the creator's own reference and has to be given back
    // with CountedRelease.
    cframe_refcounted header;
    int* destroyed;
};

// The counter is reached through a pointer stored in the object, so it has to be bumped before the
// delete.
void CountedDestroy(void* self)
{
    ++*static_cast<Counted*>(self)->destroyed;
    delete static_cast<Counted*>(self);
}

// A snapshot without surfaces whose release is counted.
struct CountedSnapshot {
    // This has to stay the first member. FakeSnapshot hands out its address, and the release
    // callback casts that address straight back to CountedSnapshot, which works only while both
    // start at the same place.
    cframe_attachment_snapshot snapshot;
    int* destroyed;
};

// The empty braces zero every snapshot field that is not set below, which is what makes it a
// snapshot without surfaces. The release callback frees the object outright and does not look at
// refcount, so the tests' counters reach 1 only when the holder calls it once, on dropping the
// last reference.
cframe_attachment_snapshot* FakeSnapshot(int* destroyed)
{
    auto* object = new CountedSnapshot{};
    // This one reference passes to whichever layer stores the returned pointer. The tests never
    // drop it themselves, so a count of 1 in the destroyed counter means that the manager released
    // it.
    object->snapshot.refcount = 1;
    object->snapshot.release = [](cframe_attachment_snapshot* self) {
        auto* counted = reinterpret_cast<CountedSnapshot*>(self);
        ++*counted->destroyed;
        delete counted;
    };
    object->destroyed = destroyed;
    return &object->snapshot;
}

// This takes void so that it can serve as the retain callback of a cframe_render_target. The new
// count is not needed, so the result of the addition is dropped.
void CountedRetain(void* instance)
{
    __atomic_add_fetch(&static_cast<Counted*>(instance)->header.reference_count, 1, __ATOMIC_ACQ_REL);
}

// The subtraction returns the new count, so just the caller that brings it to 0 runs the destroy
// function, even when several threads release at once. For a bound target the count goes from 1 to
// 2 when the manager takes its reference and back to 1 when BindColour lets go. Destruction then
// waits for the manager.
void CountedRelease(void* instance)
{
    auto* object = static_cast<Counted*>(instance);
    if (__atomic_sub_fetch(&object->header.reference_count, 1, __ATOMIC_ACQ_REL) == 0) {
        object->header.destroy(object);
    }
}

// A surface instance that names external resources and answers a flag word.
struct ExternalInstance {
    // Code under test sees nothing but a pointer to this member, and the two ops callbacks cast it
    // back to ExternalInstance. It therefore has to stay first.
    cobj_surface_instance instance{};
    // The operation table lives inside the object and instance.ops points at it. A copied or moved
    // ExternalInstance would still point at the table of its source, so build each one in place,
    // as the tests here do.
    cobj_instance_ops ops{};
    std::vector<uint64_t> handles;
    int flag = 0;

    ExternalInstance(std::vector<uint64_t> h, int f) : handles(std::move(h)), flag(f)
    {
        // The callback copies at most capacity handles and accepts a null out pointer, in which
        // case it copies nothing. With six handles and a capacity of 4 it writes four and returns
        // 6.
        ops.list_memory = [](cobj_surface_instance* self, uint64_t* out, uint64_t capacity) -> uint64_t {
            auto* owner = reinterpret_cast<ExternalInstance*>(self);
            for (uint64_t i = 0; out != nullptr && i < capacity && i < owner->handles.size(); ++i) {
                out[i] = owner->handles[i];
            }
            // The full number of handles is returned rather than the number copied, so a caller
            // can tell that its buffer was too small and ask again with a larger one.
            return owner->handles.size();
        };
        // The flag word is passed on unchanged. The tests expect it in the flags of the resource
        // list: an instance built with 1 sets them, one built with 0 leaves them at 0.
        ops.uses_flagged_heap = [](cobj_surface_instance* self) { return reinterpret_cast<ExternalInstance*>(self)->flag; };
        instance.ops = &ops;
    }
};

class Manager : public Dispatcher {
protected:
    void TearDown() override
    {
        // Managers were created on the fixture's context, so they have to go before
        // Dispatcher::TearDown takes that context down.
        for (cframe_manager* manager : managers_) {
            cframe_manager_destroy(manager);
        }
        managers_.clear();
        // The hooks are set without naming a manager, so they would carry over to the next test. A
        // failed ASSERT leaves a test body early, possibly before its own reset, and this call
        // covers that path.
        cframe_manager_set_test_hooks(nullptr);
        Dispatcher::TearDown();
    }
    // The fixture owns what this returns and destroys it in TearDown. A test that destroys its
    // manager in its own body has to call cframe_manager_create directly, or the manager would be
    // destroyed twice.
    cframe_manager* Make(uint32_t flags = 0, uint32_t heap_sets = 4)
    {
        cframe_manager* manager = cframe_manager_create(context, flags, heap_sets);
        // EXPECT records a failure but carries on, so a null manager would still be returned.
        // Tests that cannot continue without one assert on the result themselves.
        EXPECT_NE(nullptr, manager);
        managers_.push_back(manager);
        return manager;
    }
    // Binds a colour target of the given size through the binding entry.
    void BindColour(cframe_manager* manager, uint32_t width, uint32_t height, int* destroyed)
    {
        // The object starts with one reference, held by this helper until the release at the end.
        // It stays alive across the binding call even before the manager has taken a reference of
        // its own.
        auto* object = new Counted{{CountedDestroy, 1}, destroyed};
        const cframe_render_target target = {object, CountedRetain, CountedRelease, nullptr, width, height, 0, 0, nullptr};
        // ASSERT returns from this helper and not from the test that called it, so after a failed
        // binding the test body still goes on.
        ASSERT_EQ(0, cframe_set_render_target(manager, CFRAME_ATTACHMENT_COLOUR, 0, &target, 1, 0));
        CountedRelease(object);  // the manager holds its own reference
    }

private:
    std::vector<cframe_manager*> managers_;
};

bool SameRect(const cframe_rect& a, const cframe_rect& b)
{
    return a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1;
}

// Each row creates a manager with its own flags and heap set count. Ring length follows the heap
// sets here: 4 gives 3 and 1 gives 1. The in-flight limit follows the flags: 30 without flags or
// with the surface flag, 60 with compute or with upload and transfer together.
TEST_F(Manager, CreationFollowsTheOwnerFlags)
{
    const struct {
        uint32_t flags;
        uint32_t heap_sets;
        uint32_t sets;
        uint32_t in_flight;
    } cases[] = {
        {CFRAME_MANAGER_SURFACE, 4, 3, 30},
        {0, 1, 1, 30},
        {CFRAME_MANAGER_COMPUTE, 1, 1, 60},
        {CFRAME_MANAGER_UPLOAD | CFRAME_MANAGER_TRANSFER, 4, 3, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        cframe_manager* manager = Make(c.flags, c.heap_sets);
        ASSERT_NE(nullptr, manager);
        EXPECT_EQ(c.sets, manager->frame->ring_length);
        EXPECT_EQ(c.in_flight, cframe_manager_in_flight_limit(manager));
        EXPECT_EQ(1u, cframe_manager_get_layer_count(manager));
        // The default threshold is the same for all four flag combinations. 0x7800000 is 120 times
        // 0x100000.
        EXPECT_EQ(0x7800000ull, manager->memory_threshold);
        // An empty dirty rectangle is marked by this value in x0, so testing that one edge is
        // enough to tell whether anything has been marked.
        EXPECT_EQ(CFRAME_RECT_NONE, manager->attachments.dirty_rect.x0);
        // With no damage region set, the bounds cover the whole 16-bit coordinate range, which
        // means that everything may have changed. DamageBounds expects the same rectangle after a
        // region has been cleared.
        EXPECT_TRUE(SameRect({0, 0, 0xFFFF, 0xFFFF}, cframe_manager_get_damage_bounds(manager)));
        EXPECT_EQ(255u, manager->cz_state.cz_func);
        // The combined upload and transfer manager shares the limit of 60 with compute but must
        // not answer as a compute manager.
        EXPECT_EQ(c.flags == CFRAME_MANAGER_COMPUTE ? 1 : 0, cframe_manager_is_compute(manager));
    }
}

TEST_F(Manager, AHandleOutlivesItsManager)
{
    // The manager is created without Make because the test destroys it itself, and TearDown would
    // otherwise destroy it a second time.
    cframe_manager* manager = cframe_manager_create(context, 0, 4);
    ASSERT_NE(nullptr, manager);
    cframe_manager_handle* handle = cframe_manager_get_handle(manager);
    EXPECT_EQ(manager, handle->manager);
    cframe_manager_destroy(manager);
    // The reference taken by cframe_manager_get_handle keeps the handle allocated, so it can be
    // read after the manager is gone. Destruction clears the pointer inside it, and that null is
    // how a holder learns that there is no manager left.
    EXPECT_EQ(nullptr, __atomic_load_n(&handle->manager, __ATOMIC_ACQUIRE));
    // The handle has to be released last, because the check above still reads it.
    cframe_manager_handle_release(handle);
    EXPECT_EQ(nullptr, cframe_manager_get_handle(nullptr));
}

TEST_F(Manager, DamageBounds)
{
    cframe_manager* manager = Make();
    const cframe_rect two[] = {{10, 20, 30, 40}, {5, 25, 15, 50}};
    ASSERT_EQ(0, cframe_set_damage_region(manager, 2, two));
    // The bounds are the union of both rectangles: x0 is the smaller of 10 and 5, y0 the smaller
    // of 20 and 25, x1 the larger of 30 and 15, y1 the larger of 40 and 50. That gives 5, 20, 30,
    // 50.
    EXPECT_TRUE(SameRect({5, 20, 30, 50}, cframe_manager_get_damage_bounds(manager)));
    EXPECT_EQ(1, cframe_manager_has_damage(manager));
    // The single rectangles stay available in the order given, next to their union, so the region
    // is not reduced to its bounds.
    EXPECT_EQ(0, memcmp(two, manager->damage_rects, sizeof(two)));

    // An empty region means nothing changed, a cleared one everything.
    ASSERT_EQ(0, cframe_set_damage_region(manager, 0, nullptr));
    EXPECT_TRUE(SameRect({0, 0, 0, 0}, cframe_manager_get_damage_bounds(manager)));
    // The damage query answers 0 for an empty region and for a cleared one alike. A caller that
    // has to tell "nothing changed" from "everything may have changed" must look at the bounds,
    // which are all zero here and the full range after clearing.
    EXPECT_EQ(0, cframe_manager_has_damage(manager));
    ASSERT_EQ(0, cframe_set_damage_region(manager, 2, two));
    EXPECT_EQ(0, cframe_clear_damage_region(manager));
    EXPECT_TRUE(SameRect({0, 0, 0xFFFF, 0xFFFF}, cframe_manager_get_damage_bounds(manager)));
    EXPECT_EQ(0, cframe_manager_has_damage(manager));
}

TEST_F(Manager, LayerCountKeepsLayerZeroAndReleasesDroppedSnapshots)
{
    cframe_manager* manager = Make();
    int destroyed[3] = {};
    // Storing the pointer hands the snapshot's single reference to layer 0.
    manager->layers[0].snapshot = FakeSnapshot(&destroyed[0]);
    // Resizing to no bits first discards the old bit of layer 0, so the next call creates it anew
    // with the value 0. The test needs that clear bit to tell the layer that was kept from the
    // layers that are added.
    cframe_layer_bits_resize(&manager->layer_refresh, 0, 0);
    cframe_layer_bits_resize(&manager->layer_refresh, 1, 0);  // layer 0 has its region

    ASSERT_EQ(0, cframe_manager_set_layer_count(manager, 3));
    EXPECT_EQ(3u, cframe_manager_get_layer_count(manager));
    EXPECT_NE(nullptr, cframe_manager_get_layer(manager, 0)->snapshot);
    EXPECT_EQ(nullptr, cframe_manager_get_layer(manager, 1)->snapshot);
    EXPECT_EQ(nullptr, cframe_manager_get_layer(manager, 2)->snapshot);
    // Valid indexes run from 0 to the layer count minus one. An index equal to the count gives
    // null rather than a pointer past the array.
    EXPECT_EQ(nullptr, cframe_manager_get_layer(manager, 3));
    // Growing keeps the refresh bit of layer 0 clear and sets the bits of the two new layers, so
    // layers just added are marked for refresh while existing ones keep their state.
    EXPECT_EQ(0, cframe_layer_bits_test(&manager->layer_refresh, 0));
    EXPECT_EQ(1, cframe_layer_bits_test(&manager->layer_refresh, 1));
    EXPECT_EQ(1, cframe_layer_bits_test(&manager->layer_refresh, 2));
    // The per-layer value arrays follow the layer count, the kept value of
    // layer 0 with them and new layers at zero.
    ASSERT_EQ(3u, manager->layer_arrays.count);
    EXPECT_EQ(0u, manager->layer_arrays.first[2]);
    EXPECT_EQ(0u, manager->layer_arrays.second[2]);
    // This marker shows after the shrink below that the value array was cut down rather than
    // started again.
    manager->layer_arrays.first[0] = 0x11;

    manager->layers[1].snapshot = FakeSnapshot(&destroyed[1]);
    manager->layers[2].snapshot = FakeSnapshot(&destroyed[2]);
    // Going from three layers to one releases the snapshots of layers 1 and 2 once each and leaves
    // that of layer 0 alone.
    ASSERT_EQ(0, cframe_manager_set_layer_count(manager, 1));
    EXPECT_EQ(0, destroyed[0]);
    EXPECT_EQ(1, destroyed[1]);
    EXPECT_EQ(1, destroyed[2]);
    // The bit of layer 1 was set before the shrink. A dropped layer has to read as clear, or it
    // would look like one that still needs a refresh.
    EXPECT_EQ(0, cframe_layer_bits_test(&manager->layer_refresh, 1));
    ASSERT_EQ(1u, manager->layer_arrays.count);
    EXPECT_EQ(0x11u, manager->layer_arrays.first[0]);
    // Destruction releases layer 0's.
}

// The first layer adds 192 to the base size of 463, giving 655. Each further layer in the table
// adds 320, giving 975 for two layers and 1295 for three.
TEST_F(Manager, PassDrawRecordsGrowWithLayersAndNeverShrink)
{
    const struct {
        uint32_t layers;
        uint32_t size;
    } sizes[] = {{0, 463}, {1, 655}, {2, 975}, {3, 1295}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(s.layers);
        EXPECT_EQ(s.size, cframe_pass_draw_record_size(s.layers));
    }
    cframe_manager* manager = Make();
    EXPECT_EQ(655u, manager->pass_draw_record_size);
    EXPECT_EQ(82287u, manager->big_pass_draw_record_size);
    ASSERT_EQ(0, cframe_manager_set_layer_count(manager, 2));
    EXPECT_EQ(975u, manager->pass_draw_record_size);
    ASSERT_EQ(0, cframe_manager_set_layer_count(manager, 1));
    // The record size is a high-water mark. Going back to one layer keeps the 975 reached with
    // two, although one layer by itself needs just 655.
    EXPECT_EQ(975u, manager->pass_draw_record_size);
    EXPECT_EQ(82287u, manager->big_pass_draw_record_size);
    // The records must still be there after the layer count has gone up and down again.
    for (uint8_t* record : manager->pass_draw_records) {
        EXPECT_NE(nullptr, record);
    }
}

// Crossing the threshold either resets the frame at once or leaves a reset pending, and each case
// below takes one of the two paths. The render case resets at once because nothing would be lost.
// Compute work and work behind a barrier have to survive, so those frames stay as they are and are
// marked instead.
TEST_F(Manager, MemoryThresholdResetsAtOnceOnlyWhenNothingIsLost)
{
    const struct {
        const char* name;
        uint32_t flags;
        bool barrier;
        bool reset_now;
        uint8_t flush_after_draw;  // a draw frame goes out after the draw: no reset frees memory
    } cases[] = {
        {"render", 0, false, true, 1},
        {"compute", CFRAME_MANAGER_COMPUTE, false, false, 0},
        {"barrier work", 0, true, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cframe_manager* manager = Make(c.flags);
        // Some arena memory has to be in use, so that lowering the threshold to 1 further down
        // puts the frame over it.
        ASSERT_NE(nullptr, cframe_frame_arena_alloc(manager->frame, 0, 4096));
        // The frame's state is set by hand to look like one with recorded work. No real draw is
        // needed to reach the check.
        manager->has_work = 1;
        manager->has_barrier_work = c.barrier ? 1 : 0;
        manager->fresh_frame = 0;
        EXPECT_EQ(0, cframe_manager_check_memory(manager));
        EXPECT_EQ(1u, manager->has_work) << "below the threshold nothing happens";
        manager->memory_threshold = 1;
        EXPECT_EQ(0, cframe_manager_check_memory(manager));
        // The render case drops has_work to 0, sets fresh_frame and leaves no reset pending. The
        // other two cases keep has_work at 1, leave fresh_frame at 0 and set reset_pending.
        EXPECT_EQ(c.reset_now ? 0u : 1u, manager->has_work);
        EXPECT_EQ(c.reset_now ? 1 : 0, manager->fresh_frame);
        EXPECT_EQ(c.reset_now ? 0 : 1, manager->reset_pending);
        EXPECT_EQ(c.flush_after_draw, cframe_manager_flush_after_draw(manager));
        // The flush that resets a pending frame is the one asked for; after
        // a reset at once the draw that found the frame full clears it.
        cframe_manager_reset_frame_state(manager);
        // In the render case the answer stays 1 across the state reset, because there the reset
        // had already happened at the threshold. For barrier work it goes from 1 to 0 with the
        // pending reset, and for compute it is 0 both times.
        EXPECT_EQ(c.reset_now ? c.flush_after_draw : 0u, cframe_manager_flush_after_draw(manager));
    }
}

TEST_F(Manager, FlagOneEnablesAnyOtherValueDisables)
{
    cframe_manager* manager = Make();
    // The value is compared with 1 and not tested for nonzero, so 2 and 0xFFFFFFFF disable just as
    // 0 does. The closing 1 shows that a disabled manager can be enabled again.
    const struct {
        uint32_t flag;
        int enabled;
    } cases[] = {{1, 1}, {0, 0}, {2, 0}, {0xFFFFFFFFu, 0}, {1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flag);
        cframe_manager_set_flag(manager, c.flag);
        EXPECT_EQ(c.enabled, cframe_manager_is_enabled(manager));
    }
    // A null manager is accepted by all four entries. The setters do nothing and the queries
    // answer 0.
    cframe_manager_set_flag(nullptr, 1);
    EXPECT_EQ(0, cframe_manager_is_enabled(nullptr));
    cframe_manager_mark_draw(nullptr);
    EXPECT_EQ(0u, cframe_manager_get_draw_hint(nullptr));
}

// This takes the place of the queue flush through the test hooks. Its nonzero status makes the
// fence fail after its entry has been submitted.
int FailingFlush(cmar_queue*)
{
    return 3;
}

// The frame's two flags are its depth-trivial and stencil-trivial flags:
// both start set, each entry only clears its own and never sets it again,
// a new frame starts both set again, and an absent manager is ignored.
TEST_F(Manager, FrameFlagsAreTheTrivialTestFlagsEachClearedByItsOwnEntry)
{
    cframe_manager* manager = Make();
    EXPECT_EQ(1, cframe_manager_depth_trivial(manager));
    EXPECT_EQ(1, cframe_manager_stencil_trivial(manager));
    // The answer lives in bit 0. A mask of 0xFF has that bit set and changes nothing, while 0xFE
    // below lacks it and clears the stencil flag.
    cframe_manager_and_frame_flags(manager, 0xFF);
    EXPECT_EQ(1, cframe_manager_depth_trivial(manager));
    cframe_manager_and_frame_flags2(manager, 0xFE);
    EXPECT_EQ(1, cframe_manager_depth_trivial(manager));
    EXPECT_EQ(0, cframe_manager_stencil_trivial(manager));
    cframe_manager_and_frame_flags2(manager, 1);
    EXPECT_EQ(0, cframe_manager_stencil_trivial(manager)) << "an AND never sets a flag again";
    cframe_manager_and_frame_flags(manager, 0);
    EXPECT_EQ(0, cframe_manager_depth_trivial(manager));
    // Starting a new frame is the one step in this test that sets the two flags again, since the
    // entries themselves can do no more than clear them.
    cframe_manager_reset_frame_state(manager);
    EXPECT_EQ(1, cframe_manager_depth_trivial(manager));
    EXPECT_EQ(1, cframe_manager_stencil_trivial(manager));
    cframe_manager_and_frame_flags(nullptr, 0);
    cframe_manager_and_frame_flags2(nullptr, 0);
    EXPECT_EQ(0, cframe_manager_hook_zero(manager));
}

// The frame state names the frame: one frame id per manager, a first word
// of 1 that moves on once the frame's memory is given back with its
// render list, so a key cached before no longer matches.
TEST_F(Manager, TheFrameStateTellsFramesAndTheirMemoryApart)
{
    EXPECT_EQ(nullptr, cframe_manager_frame_state(nullptr));
    cframe_manager* first = Make();
    cframe_manager* second = Make();
    const uint32_t* a = cframe_manager_frame_state(first);
    const uint32_t* b = cframe_manager_frame_state(second);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(1u, a[0]);
    EXPECT_EQ(1u, b[0]);
    EXPECT_NE(a[1], b[1]);
    // The returned pointers refer to live state, so later changes show through them. The key is
    // copied by value to keep the words as they were before the memory is given back.
    const uint32_t key[2] = {a[0], a[1]};
    // This call answers 1 on success, unlike the entries around it that return 0.
    ASSERT_EQ(1, cframe_frame_ensure_render_list(first));
    cframe_frame_close_render_list(first->frame);
    EXPECT_EQ(key[1], a[1]) << "the same frame";
    EXPECT_NE(key[0], a[0]) << "with its memory given back";
    // The queue is flushed so that nothing from the closed list is left unsubmitted when the
    // fixture is torn down.
    ASSERT_EQ(0, cmar_queue_flush(first->frame->queue));
}

TEST_F(Manager, FenceCompletesAfterEarlierWorkOrIsNone)
{
    cframe_manager* manager = Make();
    // The caller owns the returned event, even one that is already complete, and has to release
    // it.
    cmar_event* idle = cframe_manager_fence(manager);
    ASSERT_NE(nullptr, idle);
    EXPECT_EQ(CMAR_EVENT_COMPLETE, idle->status) << "nothing was ever queued";
    cmar_event_release(idle);

    // Once the frame has work, the fence is an entry of its queue.
    ASSERT_EQ(1, cframe_frame_ensure_render_list(manager));
    cmar_event* fence = cframe_manager_fence(manager);
    ASSERT_NE(nullptr, fence);
    // The wait is bounded, so a fence that never completes fails the test instead of hanging it.
    EXPECT_EQ(CMAR_EVENT_COMPLETE, WaitBounded(fence));
    cmar_event_release(fence);

    // The hooks are passed by address, and static storage keeps that address valid until they are
    // taken out again. The null second entry leaves view allocation alone.
    static const cframe_manager_test_hooks hooks = {FailingFlush, nullptr};
    cframe_manager_set_test_hooks(&hooks);
    // The submitted entry's event is released again: a leak would show
    // under the leak checker.
    EXPECT_EQ(nullptr, cframe_manager_fence(manager));
    // The real flush is put back before the queue is drained, so the work left by the failed fence
    // still goes out.
    cframe_manager_set_test_hooks(nullptr);
    ASSERT_EQ(0, cmar_queue_flush(manager->frame->queue));
}

TEST_F(Manager, DirtyRegionClampsAndTellsPartial)
{
    int destroyed = 0;
    {
        cframe_manager* manager = Make();
        BindColour(manager, 100, 50, &destroyed);
        const cframe_rect big = {10, 20, 500, 500};
        cframe_manager_extend_dirty(manager, &big);
        // The rectangle holds inclusive edges, so a target of 100 by 50 ends at 99 and 49. The
        // 500s of the input are cut to those values.
        EXPECT_TRUE(SameRect({10, 20, 99, 49}, manager->attachments.dirty_rect));
        EXPECT_EQ(1, manager->attachments.region.partial);
        ASSERT_EQ(1u, manager->attachments.region.count);
        // The list keeps the rectangle as it was given, with its 500s. Clamping applies to the
        // combined dirty rectangle alone.
        EXPECT_TRUE(SameRect(big, manager->attachments.region.rects[0]));

        const cframe_rect all = {0, 0, 0xFFFF, 0xFFFF};
        cframe_manager_extend_dirty(manager, &all);
        EXPECT_TRUE(SameRect({0, 0, 99, 49}, manager->attachments.dirty_rect));
        // The combined rectangle now covers the whole target, so the region stops being partial
        // although the earlier, smaller rectangle is still in the list.
        EXPECT_EQ(0, manager->attachments.region.partial);
        // With the surface flag set, even a rectangle over the whole target counts as partial. The
        // next call passes the same full rectangle as before and gets the other answer.
        cframe_manager_set_surface_flag(manager, 1);
        cframe_manager_extend_dirty(manager, &all);
        EXPECT_EQ(1, manager->attachments.region.partial);

        cframe_manager_clear_dirty(manager);
        EXPECT_EQ(CFRAME_RECT_NONE, manager->attachments.dirty_rect.x0);
        EXPECT_EQ(0, manager->attachments.region.partial);
    }
    {
        cframe_manager* manager = Make();
        BindColour(manager, 70000, 10, &destroyed);
        cframe_manager_dirty_all(manager);
        // The last column is 69999, beyond what 16 bits hold, so x1 stops at 0xFFFF. The columns
        // after 65535 are not covered, and the region therefore has to stay partial even though
        // everything was marked. The 10 rows fit and end at 9.
        EXPECT_TRUE(SameRect({0, 0, 0xFFFF, 9}, manager->attachments.dirty_rect));
        EXPECT_EQ(1, manager->attachments.region.partial);
    }
    {
        cframe_manager* manager = Make();
        BindColour(manager, 64, 32, &destroyed);
        cframe_manager_dirty_all(manager);
        EXPECT_TRUE(SameRect({0, 0, 63, 31}, manager->attachments.dirty_rect));
        EXPECT_EQ(0, manager->attachments.region.partial);
        // The list doubles past its first ten rectangles.
        for (int i = 0; i < 25; ++i) {
            cframe_manager_dirty_all(manager);
        }
        // The first call and the 25 in the loop make 26 entries. The capacity goes from 10 to 20
        // and then to 40, because 20 is still too small.
        EXPECT_EQ(26u, manager->attachments.region.count);
        EXPECT_EQ(40u, manager->attachments.region.capacity);
    }
    EXPECT_EQ(0, destroyed) << "the managers still hold the targets";
}

TEST_F(Manager, RenderTargetsHoldAReferenceAndSetTheArea)
{
    int destroyed = 0;
    // The test needs to see the release that destruction makes, so it creates and destroys the
    // manager itself instead of using Make.
    cframe_manager* manager = cframe_manager_create(context, CFRAME_MANAGER_SURFACE, 4);
    ASSERT_NE(nullptr, manager);
    BindColour(manager, 64, 32, &destroyed);
    EXPECT_EQ(64u, cframe_manager_get_width(manager));
    EXPECT_EQ(32u, cframe_manager_get_height(manager));
    EXPECT_EQ(CFRAME_COLOUR_BITS(0), manager->attachments.bound_mask);
    void* instance = nullptr;
    ASSERT_EQ(0, cframe_get_render_target(manager, CFRAME_ATTACHMENT_COLOUR, 0, &instance, nullptr));
    // The query returned the instance with a reference of its own. Without this release the
    // destruction counts below would come out too low.
    CountedRelease(instance);
    // Asking for an index or kind with nothing bound answers 3 and sets the output to null, so the
    // instance from the earlier call is not left behind in the variable.
    EXPECT_EQ(3, cframe_get_render_target(manager, CFRAME_ATTACHMENT_COLOUR, 1, &instance, nullptr));
    EXPECT_EQ(nullptr, instance);
    EXPECT_EQ(3, cframe_get_render_target(manager, CFRAME_ATTACHMENT_DEPTH, 0, &instance, nullptr));

    // A new target replaces the old one's reference; none unbinds.
    BindColour(manager, 16, 8, &destroyed);
    // Replacing the target drops the manager's reference to the old one. That was the last,
    // because BindColour has already given up its own.
    EXPECT_EQ(1, destroyed);
    EXPECT_EQ(16u, cframe_manager_get_width(manager));
    // A null target with a count of 0 unbinds the slot. With no attachment left, the width goes
    // back to 0.
    ASSERT_EQ(0, cframe_set_render_target(manager, CFRAME_ATTACHMENT_COLOUR, 0, nullptr, 0, 0));
    EXPECT_EQ(2, destroyed);
    EXPECT_EQ(0u, cframe_manager_get_width(manager));
    BindColour(manager, 16, 8, &destroyed);
    cframe_manager_destroy(manager);
    EXPECT_EQ(3, destroyed);
}

TEST_F(Manager, ExternalListsGrowAndKeepTheWrittenFlag)
{
    cframe_manager* manager = Make();
    const uint64_t three[] = {0x1000, 0x2000, 0x3000};
    ASSERT_EQ(0, cframe_manager_add_external_handles(manager, 2, three, 3, 0));
    const cframe_external_list& list = manager->resource_lists[0];
    // The first batch sizes an empty list exactly, three handles for a capacity of 3. The list is
    // held by reference so the later checks see its growth.
    EXPECT_EQ(3u, list.capacity);
    const uint64_t two[] = {0x4000, 0x5000};
    ASSERT_EQ(0, cframe_manager_add_external_handles(manager, 2, two, 2, 0));
    EXPECT_EQ(10u, list.capacity) << "2 x (3 + 2) is larger than 2 x 3";
    EXPECT_EQ(5u, list.count);

    // Read then written, written then read: written either way, one item.
    const uint64_t a = 0x1000;
    // This handle is already at index 0 from the first batch, where it was read. Adding it again
    // as written raises the flag of that item and does not append another.
    ASSERT_EQ(0, cframe_manager_add_external_handles(manager, 2, &a, 1, 1));
    const uint64_t b = 0x6000;
    ASSERT_EQ(0, cframe_manager_add_external_handles(manager, 2, &b, 1, 1));
    // Reading a handle that was added as written must not clear its flag. It stays at index 5, and
    // the count stays at 6.
    ASSERT_EQ(0, cframe_manager_add_external_handles(manager, 2, &b, 1, 0));
    ASSERT_EQ(6u, list.count);
    EXPECT_EQ(1u, list.items[0].written);
    EXPECT_EQ(1u, list.items[5].written);
    EXPECT_EQ(0u, list.items[1].written);
    // Other slots go to the other list.
    ASSERT_EQ(0, cframe_manager_add_external_handles(manager, 1, &a, 1, 0));
    EXPECT_EQ(1u, manager->resource_lists[1].count);
    EXPECT_EQ(6u, list.count);
}

TEST_F(Manager, SubmittedExternalsAreTheSignalRecord)
{
    cframe_manager* manager = Make();
    // An empty list leaves the signal set alone.
    EXPECT_EQ(0, cframe_manager_submit_externals(manager, 2));
    EXPECT_EQ(0, cframe_manager_frame_has_list(manager));

    ExternalInstance read({0x10000}, 0);
    ExternalInstance written({0x20000}, 1);
    ASSERT_EQ(0, cframe_manager_add_external(manager, &read.instance, 2, 0));
    ASSERT_EQ(0, cframe_manager_add_external(manager, &written.instance, 2, 1));
    ASSERT_EQ(0, cframe_manager_submit_externals(manager, 2));
    // The record goes into the signal set of the slot that was submitted, in the render list that
    // is open now.
    cmar_signal_set* set = manager->frame->current->signal_sets[2];
    ASSERT_NE(nullptr, set);
    // The expected bytes are little-endian: two 32-bit words followed by one 64-bit word per
    // handle, 24 bytes in all. A handle used for writing carries that fact in its lowest bit, so
    // 0x20000 becomes 0x20001. The leading 1 comes from the flag word of the second instance.
    const uint8_t expected[] = {1, 0, 0, 0, 2, 0, 0, 0,                        // flags nonzero, count
                                0x00, 0x00, 0x01, 0, 0, 0, 0, 0,               // handle 0
                                0x01, 0x00, 0x02, 0, 0, 0, 0, 0};              // handle 1, written
    ASSERT_NE(nullptr, set->slots[0]);
    EXPECT_EQ(0, memcmp(expected, set->slots[0], sizeof(expected)));
}

TEST_F(Manager, ManyExternalsOfOneInstanceAreGatheredWhole)
{
    cframe_manager* manager = Make();
    // The handles are shifted up by 8 to keep their low bits free. The instance reports all six
    // whatever buffer it is given, so a caller that stopped at the end of a smaller one would
    // leave the count below 6.
    ExternalInstance many({1 << 8, 2 << 8, 3 << 8, 4 << 8, 5 << 8, 6 << 8}, 0);
    ASSERT_EQ(0, cframe_manager_add_external(manager, &many.instance, 1, 1));
    const cframe_external_list& list = manager->resource_lists[1];
    ASSERT_EQ(6u, list.count);
    EXPECT_EQ(6u << 8, list.items[5].handle);
    // The flags come from the instance's flag word, which is 0 here. Adding it as written does not
    // set them.
    EXPECT_EQ(0u, list.flags);
}

TEST_F(Manager, FrameStateResetKeepsArraysAndStartsAFreshFrame)
{
    cframe_manager* manager = Make();
    const uint64_t handle = 0x7000;
    ASSERT_EQ(0, cframe_manager_add_external_handles(manager, 2, &handle, 1, 1));
    // The flags are set directly, so that the reset below has something to clear.
    manager->resource_lists[0].flags = 1;
    manager->pending_clear_mask = CFRAME_COLOUR_BITS(0);
    manager->has_work = 1;
    manager->fresh_frame = 0;
    manager->attachments.preload_mask = CFRAME_ALL_COMPONENTS;
    // The layer count has to grow before the value arrays are filled, because index 1 exists only
    // with a second layer.
    ASSERT_EQ(0, cframe_manager_set_layer_count(manager, 2));
    manager->layer_arrays.first[1] = 7;
    manager->layer_arrays.second[0] = 5;
    manager->layer_arrays.second[1] = 6;
    cframe_manager_reset_frame_state(manager);
    // The frame's second per-layer values go with it; the first stay.
    EXPECT_EQ(7u, manager->layer_arrays.first[1]);
    EXPECT_EQ(0u, manager->layer_arrays.second[0]);
    EXPECT_EQ(0u, manager->layer_arrays.second[1]);
    EXPECT_EQ(0u, manager->resource_lists[0].count);
    EXPECT_EQ(0u, manager->resource_lists[0].flags);
    // The count returns to 0 but the storage stays at its capacity of 3, so the next frame can
    // fill the list again without allocating.
    EXPECT_EQ(3u, manager->resource_lists[0].capacity);
    // Clears that were pending move into the new frame's own mask, and the pending mask is emptied
    // so that they are not taken over twice.
    EXPECT_EQ(CFRAME_COLOUR_BITS(0), manager->frame_clear_mask);
    EXPECT_EQ(0u, manager->pending_clear_mask);
    EXPECT_EQ(0u, manager->attachments.preload_mask);
    EXPECT_EQ(0u, manager->has_work);
    EXPECT_EQ(1, manager->fresh_frame);
    // Clears still to apply leave the frame dirty.
    EXPECT_NE(CFRAME_RECT_NONE, manager->attachments.dirty_rect.x0);
}

// The whole clear of colour 0 and the red clear of colour 1 each remove exactly the bits they
// cover. The invalid mask removes colour 2 entirely. Colour 1 is invalid as well, but because it
// is only partly cleared its other channels keep their preload, or the clear would leave them
// undefined.
TEST_F(Manager, PartialClearsKeepTheirPreload)
{
    cframe_manager* manager = Make();
    manager->attachments.preload_mask = CFRAME_ALL_COMPONENTS;
    manager->pending_clear_mask = CFRAME_COLOUR_BITS(0) | 0x10;  // colour 0 whole, red of colour 1
    manager->invalid_mask = CFRAME_COLOUR_BITS(1) | CFRAME_COLOUR_BITS(2);
    cframe_manager_drop_cleared_preloads(manager);
    EXPECT_EQ(CFRAME_ALL_COMPONENTS & ~(CFRAME_COLOUR_BITS(0) | CFRAME_COLOUR_BITS(2) | 0x10),
              manager->attachments.preload_mask);
}

// The result is the position of the highest set bit counted from 1, so 255 needs 8 bits and 256
// needs 9. Zero has no set bit and still answers 1.
TEST(FrameBits, BitLength)
{
    const uint32_t cases[][2] = {{0, 1}, {1, 1}, {2, 2}, {255, 8}, {256, 9}, {0xFFFFFFFFu, 32}};
    for (const auto& c : cases) {
        EXPECT_EQ(c[1], cframe_bit_length(c[0])) << c[0];
    }
}

}  // namespace manager_test

namespace manager_test {

// Managers recording surface uses against dependency trackers.
class Recording : public Dispatcher {
protected:
    // The base context is extended with the surface and tracker modules, which the tests of this
    // fixture and of Refresh depend on.
    const cctx_upper_modules* Modules() override { return cframe_test::WithSurfacesAndTrackers(); }
    void SetUp() override
    {
        // The base has to run first, because it provides the context that the manager and the
        // tracker are created on.
        Dispatcher::SetUp();
        manager = cframe_manager_create(context, 0, 4);
        ASSERT_NE(nullptr, manager);
        ASSERT_EQ(0, cdeps_tracker_init(&tracker, context));
    }
    void TearDown() override
    {
        // The manager is destroyed while the member tracker it may have bound is still valid, and
        // both go before the dispatcher's context does.
        cframe_manager_destroy(manager);
        cdeps_tracker_term(&tracker);
        Dispatcher::TearDown();
    }
    // Objects kept in a slot of the open render list.
    uint32_t Kept(uint32_t slot)
    {
        uint32_t count = 0;
        // Kept objects sit in a chain of blocks, so the total is the sum of the block counts. The
        // render list has to be open, since the walk starts from the frame's current one.
        for (cframe_resource_block* block = manager->frame->current->resources[slot].first; block != nullptr;
             block = block->next) {
            count += block->count;
        }
        return count;
    }

    cframe_manager* manager = nullptr;
    cdeps_tracker tracker{};
    // Never released by the render list: its count stays above zero.
    ExternalInstance plain{{}, 0};
    ExternalInstance external{{0x30000}, 1};
};

TEST_F(Recording, AFirstReadSettlesTheTrackerButKeepsTheInstance)
{
    // Both instances are members of the fixture and not heap objects. A high starting count keeps
    // the releases made by the render list from ever reaching zero and trying to free them.
    plain.instance.refcount = 1000;
    external.instance.refcount = 1000;
    ASSERT_EQ(0, tracker.state);
    ASSERT_EQ(0, cframe_manager_use_surface(manager, 2, 0, &external.instance, &tracker, 1));
    EXPECT_EQ(1, tracker.state) << "read before anything was written: undefined";
    // Nothing has been written yet, so there is no access to order against and no reader is
    // recorded. The state change from 0 to 1 is all that the tracker remembers.
    EXPECT_EQ(0u, tracker.reader_count);
    EXPECT_EQ(1u, Kept(4)) << "reads of the render slot are kept with the render list";
    EXPECT_EQ(0u, Kept(2));
    ASSERT_EQ(1u, manager->resource_lists[0].count);
    EXPECT_EQ(0x30000u, manager->resource_lists[0].items[0].handle);
    EXPECT_EQ(1u, manager->resource_lists[0].flags);
}

TEST_F(Recording, AWriteDefinesTheTrackerAndARepeatedDrawReadRecordsOnce)
{
    plain.instance.refcount = 1000;
    // The last field is the slot. The write below is kept in slot 0, and the read further down in
    // slot 3.
    const cframe_draw_resource write = {&plain.instance, &tracker, 0};
    ASSERT_EQ(0, cframe_manager_use_draw_writes(manager, &write, 1));
    EXPECT_EQ(2, tracker.state);
    EXPECT_EQ(1u, tracker.writer_count);
    EXPECT_EQ(1u, Kept(0));

    const cframe_draw_resource read = {&plain.instance, &tracker, 3};
    ASSERT_EQ(0, cframe_manager_use_draw_reads(manager, &read, 1));
    // The same read is recorded twice in one open render list. Both the reader count and the kept
    // count have to stay at 1, so repeated draws do not make the lists longer.
    ASSERT_EQ(0, cframe_manager_use_draw_reads(manager, &read, 1));
    EXPECT_EQ(1u, tracker.reader_count) << "the second draw of the render list adds nothing";
    EXPECT_EQ(1u, Kept(3));
}

TEST_F(Recording, TheManagersOwnAttachmentIsNotTrackedForTheRenderSlot)
{
    plain.instance.refcount = 1000;
    static int object = 0;
    const cframe_render_target target = {&object, [](void*) {}, [](void*) {}, &tracker, 8, 8, 0, 0, nullptr};
    ASSERT_EQ(0, cframe_set_render_target(manager, CFRAME_ATTACHMENT_COLOUR, 0, &target, 1, 0));
    EXPECT_EQ(1, cframe_manager_owns_tracker(manager, &tracker));
    // The tracker is marked as already defined, so the test is about ownership and not about a
    // first use of undefined contents.
    cdeps_tracker_set_state(&tracker, 2);
    const cframe_draw_resource write = {&plain.instance, &tracker, 2};
    ASSERT_EQ(0, cframe_manager_use_draw_writes(manager, &write, 1));
    // The manager's attachment accesses are recorded on their own path, so a draw writing the same
    // tracker adds no writer here. The instance is still kept with the render list, in slot 2.
    EXPECT_EQ(0u, tracker.writer_count);
    EXPECT_EQ(1u, Kept(2));
}

// Each attachment answers for its own binding: bind flag bit 1 keeps it,
// its first view's format word is its format, a depth-stencil binding
// answers through both the depth and the stencil kind.
TEST_F(Recording, AttachmentsAnswerTheirKeepStateAndFormat)
{
    static int objects[3];
    // The format id starts at bit 12 of the format word, so id 37 becomes 0x25000 and id 129
    // becomes 0x81000.
    const uint64_t colour_format = static_cast<uint64_t>(37) << 12;
    const uint64_t depth_format = static_cast<uint64_t>(129) << 12;
    auto target = [](int* object, uint64_t format) {
        return cframe_render_target{object, [](void*) {}, [](void*) {}, nullptr, 16, 16, format, 0, nullptr};
    };
    const cframe_render_target kept = target(&objects[0], colour_format);
    const cframe_render_target plain_colour = target(&objects[1], colour_format);
    const cframe_render_target depth = target(&objects[2], depth_format);
    // The final argument carries the bind flags, and the value 2 is bit 1. The keep query hands
    // that bit back in place, which is why the table expects 2 and not 1. An index with nothing
    // bound answers 0 for both keep state and format.
    ASSERT_EQ(0, cframe_set_render_target(manager, CFRAME_ATTACHMENT_COLOUR, 0, &kept, 1, 2));
    ASSERT_EQ(0, cframe_set_render_target(manager, CFRAME_ATTACHMENT_COLOUR, 1, &plain_colour, 1, 0));
    ASSERT_EQ(0, cframe_set_render_target(manager, CFRAME_ATTACHMENT_DEPTH_STENCIL, 0, &depth, 1, 2));
    const struct {
        uint32_t kind;
        uint32_t index;
        int keep;
        uint64_t format;
    } cases[] = {
        {CFRAME_ATTACHMENT_COLOUR, 0, 2, colour_format},
        {CFRAME_ATTACHMENT_COLOUR, 1, 0, colour_format},
        {CFRAME_ATTACHMENT_COLOUR, 2, 0, 0},
        {CFRAME_ATTACHMENT_DEPTH, 0, 2, depth_format},
        {CFRAME_ATTACHMENT_DEPTH_STENCIL, 0, 2, depth_format},
        {CFRAME_ATTACHMENT_STENCIL, 0, 2, depth_format},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.keep, cframe_attachment_keep_state(manager, c.kind, c.index)) << c.kind << "/" << c.index;
        EXPECT_EQ(c.format, cframe_attachment_format(manager, c.kind, c.index)) << c.kind << "/" << c.index;
    }
    EXPECT_EQ(0, cframe_attachments_all_kept(&manager->attachments)) << "colour 1 is not kept";
    ASSERT_EQ(0, cframe_set_render_target(manager, CFRAME_ATTACHMENT_COLOUR, 1, nullptr, 0, 0));
    EXPECT_EQ(0u, cframe_attachment_format(manager, CFRAME_ATTACHMENT_COLOUR, 1));
    // Slots without a binding are left out of the question. Once colour 1 is unbound, the
    // remaining attachments are all kept and the answer turns to 1.
    EXPECT_EQ(1, cframe_attachments_all_kept(&manager->attachments));
    for (uint32_t kind : {CFRAME_ATTACHMENT_COLOUR, CFRAME_ATTACHMENT_DEPTH_STENCIL}) {
        ASSERT_EQ(0, cframe_set_render_target(manager, kind, 0, nullptr, 0, 0));
    }
}

// Rebinding an attachment's instance under another tracker is a new
// binding; the same instance, tracker and layer change nothing.
TEST_F(Recording, RebindingTheSameInstanceUnderAnotherTrackerTakesTheNewTracker)
{
    // This tracker is local to the test, so the attachment has to be unbound before the tracker is
    // terminated at the end.
    cdeps_tracker other{};
    ASSERT_EQ(0, cdeps_tracker_init(&other, context));
    static int object = 0;
    const cframe_render_target first = {&object, [](void*) {}, [](void*) {}, &tracker, 8, 8, 0, 0, nullptr};
    ASSERT_EQ(0, cframe_set_render_target(manager, CFRAME_ATTACHMENT_COLOUR, 0, &first, 1, 0));
    // Repeating an identical binding is allowed and must leave the ownership of the tracker as it
    // was.
    ASSERT_EQ(0, cframe_set_render_target(manager, CFRAME_ATTACHMENT_COLOUR, 0, &first, 1, 0));
    EXPECT_EQ(1, cframe_manager_owns_tracker(manager, &tracker));
    cframe_render_target second = first;
    second.tracker = &other;
    ASSERT_EQ(0, cframe_set_render_target(manager, CFRAME_ATTACHMENT_COLOUR, 0, &second, 1, 0));
    EXPECT_EQ(1, cframe_manager_owns_tracker(manager, &other));
    EXPECT_EQ(0, cframe_manager_owns_tracker(manager, &tracker));
    ASSERT_EQ(0, cframe_set_render_target(manager, CFRAME_ATTACHMENT_COLOUR, 0, nullptr, 0, 0));
    cdeps_tracker_term(&other);
}

// A binding whose further layers' views cannot be allocated fails with 1
// and leaves the old binding whole: no reference of the new targets taken,
// none of the old ones dropped, the layer count as it was.
uint32_t g_view_allocations_left = 0;
// This replaces the manager's view allocation through the hooks. It lets the set number of calls
// through to calloc, then returns null for each one after that.
void* CountedViewAllocation(size_t count, size_t size)
{
    if (g_view_allocations_left == 0) {
        return nullptr;
    }
    --g_view_allocations_left;
    return calloc(count, size);
}

TEST_F(Recording, ABindingThatCannotAllocateItsViewsKeepsTheOldOne)
{
    // This type hides the outer one of the same name. It just tallies references and destroys
    // nothing, so the count can drop to zero and still be read afterwards.
    struct Counted {
        int references = 0;
    };
    const auto retain = [](void* i) { ++static_cast<Counted*>(i)->references; };
    const auto release = [](void* i) { --static_cast<Counted*>(i)->references; };
    static const cframe_manager_test_hooks hooks = {nullptr, CountedViewAllocation};
    struct Case {
        uint32_t kind;
        uint32_t allocations;  // that succeed before the failing one
        // A depth-stencil binding fills a depth entry and a stencil entry, and each takes its own
        // reference. One target therefore counts 2 there and 1 as a colour.
        int old_references;    // the entries of the old binding
    } const cases[] = {
        {CFRAME_ATTACHMENT_COLOUR, 0, 1},
        {CFRAME_ATTACHMENT_DEPTH_STENCIL, 0, 2},
        {CFRAME_ATTACHMENT_DEPTH_STENCIL, 1, 2},  // the stencil entry's views
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << ", failing allocation " << c.allocations + 1);
        Counted old_target;
        Counted layers[3];
        const cframe_render_target old = {&old_target, retain, release, &tracker, 16, 16, 0, 0, nullptr};
        ASSERT_EQ(0, cframe_set_render_target(manager, c.kind, 0, &old, 1, 0));
        ASSERT_EQ(c.old_references, old_target.references);
        cframe_render_target wanted[3];
        for (uint32_t i = 0; i < 3; ++i) {
            wanted[i] = {&layers[i], retain, release, &tracker, 16, 16, 0, 0, nullptr};
            // The three targets name successive slices, one for each layer.
            wanted[i].slice = i;
        }
        // With a budget of 1 the depth entry's views are allocated and the stencil entry's fail.
        // The half that succeeded must then be undone or never put in place.
        g_view_allocations_left = c.allocations;
        cframe_manager_set_test_hooks(&hooks);
        const int status = cframe_set_render_target(manager, c.kind, 0, wanted, 3, 0);
        // The hook is removed before anything is checked, so no failing check can leave it
        // installed, and the repeated binding further down allocates normally.
        cframe_manager_set_test_hooks(nullptr);
        EXPECT_EQ(1, status);
        EXPECT_EQ(c.old_references, old_target.references);
        for (const Counted& layer : layers) {
            EXPECT_EQ(0, layer.references);
        }
        EXPECT_EQ(1u, cframe_manager_get_layer_count(manager));
        void* bound = nullptr;
        ASSERT_EQ(0, cframe_get_render_target(manager, c.kind, 0, &bound, nullptr));
        EXPECT_EQ(&old_target, bound);
        // The query added a reference to the old target. It is given back so that the count can
        // reach exactly 0 once the target is replaced.
        release(bound);
        if (c.kind == CFRAME_ATTACHMENT_DEPTH_STENCIL) {
            ASSERT_EQ(0, cframe_get_render_target(manager, CFRAME_ATTACHMENT_STENCIL, 0, &bound, nullptr));
            EXPECT_EQ(&old_target, bound);
            release(bound);
        }

        // With memory the same binding takes every layer.
        ASSERT_EQ(0, cframe_set_render_target(manager, c.kind, 0, wanted, 3, 0));
        // The binding that failed before now goes through with the same arguments, so the failed
        // attempt left nothing behind that would block it. All references to the old target are
        // gone.
        EXPECT_EQ(0, old_target.references);
        EXPECT_EQ(3u, cframe_manager_get_layer_count(manager));
        ASSERT_EQ(0, cframe_set_render_target(manager, c.kind, 0, nullptr, 0, 0));
        if (c.kind == CFRAME_ATTACHMENT_DEPTH_STENCIL) {
            ASSERT_EQ(0, cframe_set_render_target(manager, CFRAME_ATTACHMENT_STENCIL, 0, nullptr, 0, 0));
        }
        for (const Counted& layer : layers) {
            EXPECT_EQ(0, layer.references);
        }
    }
}

// A render list's resource tracking: the waits land in the event list of
// the index, a use through index 1 is the tracker's depth use, and the
// tracker records the access.
TEST_F(Recording, TrackedResourcesWaitInTheirIndexsEventList)
{
    // The index events and event lists used below belong to the open render list, so one has to
    // exist first.
    ASSERT_EQ(1, cframe_frame_ensure_render_list(manager));
    cframe_frame* frame = manager->frame;
    // A pending writer no frame manager owns: every later access waits.
    cmar_event* cpu = cmar_event_create(context);
    ASSERT_NE(nullptr, cpu);
    // The null manager marks the writer as outside work. No frame can be flushed to complete it,
    // so later accesses have to wait for the event itself.
    ASSERT_EQ(0, cdeps_add_writer(&tracker, cpu, nullptr, 0));
    // This searches the stored entries for the event by address and says nothing about how often
    // it occurs.
    auto holds = [](cmar_event_list* list, cmar_event* event) {
        const auto* entries = static_cast<const cmar_event_list_entry*>(list->entries.storage);
        for (uint64_t i = 0; i < list->entries.count; ++i) {
            if (entries[i].event == event) {
                return true;
            }
        }
        return false;
    };

    cmar_event* depth = cframe_render_list_index_event(frame, 1);
    ASSERT_NE(nullptr, depth);
    // The fourth argument is 0 for a read and 1 for a write, and the fifth is the index. This read
    // goes through index 1, so it also becomes the tracker's depth event, with the depth write
    // mark left at 0.
    ASSERT_EQ(0, cframe_render_list_track_resource(frame, &tracker, manager, 0, 1, depth, 0));
    EXPECT_TRUE(holds(cframe_render_list_event_list(frame, 1), cpu));
    EXPECT_EQ(1u, tracker.reader_count);
    EXPECT_EQ(depth, tracker.depth_event);
    EXPECT_EQ(0, tracker.depth_write);

    cmar_event* render = cframe_render_list_index_event(frame, 2);
    ASSERT_NE(nullptr, render);
    ASSERT_EQ(0, cframe_render_list_track_resource(frame, &tracker, manager, 1, 2, render, 0));
    EXPECT_TRUE(holds(cframe_render_list_event_list(frame, 2), cpu));
    EXPECT_FALSE(holds(cframe_render_list_event_list(frame, 2), depth)) << "its own unsubmitted read is no wait";
    // The writers are now the outside event and this render list's own write. Adding a writer did
    // not remove the earlier one, which is still pending.
    EXPECT_EQ(2u, tracker.writer_count);
    EXPECT_EQ(depth, tracker.depth_event) << "only index 1 is a depth use";

    // CFRAME_INDEXES is one past the last index, so this is the smallest value that has to be
    // refused.
    EXPECT_EQ(GLES_STATUS_NO_MEMORY,
              cframe_render_list_track_resource(frame, &tracker, manager, 0, CFRAME_INDEXES, render, 0));
    // The event is completed before it is released, because the event lists above now wait on it
    // and would otherwise never be satisfied.
    cmar_event_set_status(cpu, CMAR_EVENT_COMPLETE);
    cmar_event_release(cpu);
}

}  // namespace manager_test

namespace manager_test {

class Refresh : public Recording {
protected:
    void TearDown() override
    {
        // This also runs over entries that NewTracker never handed out, which are still in their
        // zero-initialised state.
        for (cdeps_tracker& t : trackers) {
            cdeps_tracker_term(&t);
        }
        for (cobj_surface* surface : surfaces) {
            cobj_surface_release(surface);
        }
        Recording::TearDown();
    }
    // The fixture holds the reference to each surface and drops it in TearDown, so tests must not
    // release what they get here. The size of 16 by 8 matches the area that Bind passes.
    cobj_surface* Surface(uint32_t id)
    {
        const cobj_size size = {16, 8, 1};
        cobj_surface* surface = cobj_surface_create(context, 0x200F, &size, static_cast<cobj_format>(id) << 12, 0);
        EXPECT_NE(nullptr, surface);
        surfaces.push_back(surface);
        return surface;
    }
    void Bind(uint32_t kind, cobj_surface* surface, cdeps_tracker* with)
    {
        // Getting the instance takes a reference, and it is dropped at the end once the binding
        // holds its own.
        cobj_surface_instance* instance = cobj_surface_get_instance(surface);
        const cframe_render_target target = {
            instance, [](void* i) { cobj_surface_instance_retain(static_cast<cobj_surface_instance*>(i)); },
            [](void* i) { cobj_surface_instance_release(static_cast<cobj_surface_instance*>(i)); }, with, 16, 8, 0, 1,
            surface};
        ASSERT_EQ(0, cframe_set_render_target(manager, kind, 0, &target, 1, 0));
        cobj_surface_instance_release(instance);
    }
    cdeps_tracker* NewTracker()
    {
        // Trackers come from a fixed array of two, so a test can ask for at most two. They never
        // move, so pointers already bound to a manager stay valid when another one is taken.
        cdeps_tracker& t = trackers[used++];
        EXPECT_EQ(0, cdeps_tracker_init(&t, context));
        return &t;
    }
    cdeps_tracker trackers[2]{};
    uint32_t used = 0;
    std::vector<cobj_surface*> surfaces;
};

// A depth-stencil binding is one packed surface only when both views name
// one surface and slice and its format is id 129 with stencil in the
// second channel, compressed or in layout 3.
TEST_F(Refresh, PackedDepthStencilNeedsOneSurfaceAndThePackedLayout)
{
    const cobj_format packed = static_cast<cobj_format>(CFRAME_PACKED_DEPTH_STENCIL_ID) << COBJ_FORMAT_ID_SHIFT;
    const cobj_format stencil_second = 1u << 3;  // channel 1 selects stencil
    const cobj_format layout3 = 3ull << COBJ_FORMAT_LAYOUT_SHIFT;
    const struct {
        const char* name;
        cobj_format format;
        bool separate_stencil;
        int expected;
    } cases[] = {
        {"compressed", packed | stencil_second | COBJ_FORMAT_VRLC_BIT, false, 1},
        {"layout 3", packed | stencil_second | layout3, false, 1},
        {"plain layout", packed | stencil_second, false, 0},
        {"stencil not second", packed | COBJ_FORMAT_VRLC_BIT, false, 0},
        {"another id", (static_cast<cobj_format>(128) << COBJ_FORMAT_ID_SHIFT) | stencil_second | layout3, false, 0},
        {"two surfaces", packed | stencil_second | COBJ_FORMAT_VRLC_BIT, true, 0},
    };
    cdeps_tracker* tracker = NewTracker();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cobj_surface* surface = Surface(CFRAME_PACKED_DEPTH_STENCIL_ID);
        cobj_surface_instance* instance = cobj_surface_get_instance(surface);
        const auto retain = [](void* i) { cobj_surface_instance_retain(static_cast<cobj_surface_instance*>(i)); };
        const auto release = [](void* i) { cobj_surface_instance_release(static_cast<cobj_surface_instance*>(i)); };
        const cframe_render_target target = {instance, retain, release, tracker, 16, 8, c.format, 1, surface};
        ASSERT_EQ(0, cframe_set_render_target(manager, CFRAME_ATTACHMENT_DEPTH_STENCIL, 0, &target, 1, 0));
        cobj_surface_instance_release(instance);
        // The depth-stencil binding fills both entries first, and the stencil entry is then
        // replaced by a second surface. Formats still match, so the differing surface is the only
        // reason left for the expected 0.
        if (c.separate_stencil) {
            cobj_surface* other = Surface(CFRAME_PACKED_DEPTH_STENCIL_ID);
            cobj_surface_instance* second = cobj_surface_get_instance(other);
            const cframe_render_target stencil = {second, retain, release, tracker, 16, 8, c.format, 1, other};
            ASSERT_EQ(0, cframe_set_render_target(manager, CFRAME_ATTACHMENT_STENCIL, 0, &stencil, 1, 0));
            cobj_surface_instance_release(second);
        }
        EXPECT_EQ(c.expected, cframe_depth_stencil_packed(&manager->attachments, 0));
        EXPECT_EQ(0, cframe_depth_stencil_packed(&manager->attachments, 1)) << "no second layer";
        ASSERT_EQ(0, cframe_set_render_target(manager, CFRAME_ATTACHMENT_DEPTH_STENCIL, 0, nullptr, 0, 0));
    }
}

// A slice the surface does not have is refused with 3 before anything
// changes: the old binding stays, no reference of the new target is kept.
TEST_F(Refresh, ASliceTheSurfaceDoesNotHaveIsRefused)
{
    cdeps_tracker* tracker = NewTracker();
    // A depth of 4 gives slices 0 to 3. Slice 4 is therefore the first to be refused and slice 3
    // the last to be accepted.
    const cobj_size size = {16, 8, 4};
    cobj_surface* deep = cobj_surface_create(context, 0x200F, &size, static_cast<cobj_format>(37) << 12, 0);
    ASSERT_NE(nullptr, deep);
    surfaces.push_back(deep);
    cobj_surface* flat = Surface(37);
    const auto retain = [](void* i) { cobj_surface_instance_retain(static_cast<cobj_surface_instance*>(i)); };
    const auto release = [](void* i) { cobj_surface_instance_release(static_cast<cobj_surface_instance*>(i)); };
    cobj_surface_instance* old_instance = cobj_surface_get_instance(flat);
    const cframe_render_target old = {old_instance, retain, release, tracker, 16, 8, 0, 1, flat};
    ASSERT_EQ(0, cframe_set_render_target(manager, CFRAME_ATTACHMENT_COLOUR, 0, &old, 1, 0));
    cobj_surface_instance* instance = cobj_surface_get_instance(deep);
    // This baseline is read while the test holds its own reference and nothing is bound, so any
    // reference left behind by a refused or replaced binding shows up as a difference.
    const int32_t references = instance->refcount;
    const struct {
        uint32_t slice;
        int status;
    } cases[] = {{4, 3}, {100, 3}, {3, 0}, {0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slice);
        cframe_render_target target = {instance, retain, release, tracker, 16, 8, 0, 1, deep};
        target.slice = c.slice;
        EXPECT_EQ(c.status, cframe_set_render_target(manager, CFRAME_ATTACHMENT_COLOUR, 0, &target, 1, 0));
        void* bound = nullptr;
        ASSERT_EQ(0, cframe_get_render_target(manager, CFRAME_ATTACHMENT_COLOUR, 0, &bound, nullptr));
        // After a refusal the query still returns the old instance, and after a success it returns
        // the new one.
        EXPECT_EQ(c.status == 0 ? static_cast<void*>(instance) : old_instance, bound);
        release(bound);
        if (c.status == 0) {
            EXPECT_EQ(c.slice, cframe_manager_view_index(manager, CFRAME_ATTACHMENT_COLOUR, 0, 0));
            // Binding the old target again puts the starting state back. It drops the manager's
            // reference to the new instance, so the count below matches the baseline, and the next
            // case starts from the same binding.
            ASSERT_EQ(0, cframe_set_render_target(manager, CFRAME_ATTACHMENT_COLOUR, 0, &old, 1, 0));
        }
        EXPECT_EQ(references, instance->refcount) << "no reference of a refused target is kept";
    }
    ASSERT_EQ(0, cframe_set_render_target(manager, CFRAME_ATTACHMENT_COLOUR, 0, nullptr, 0, 0));
    cobj_surface_instance_release(instance);
    cobj_surface_instance_release(old_instance);
}

// The table lists ids in neighbouring pairs: the first half answers 2 and the second half 1, as
// with 13 and 14. Ids just outside a pair, such as 12, 15, 97 and 100, have to answer 0.
TEST(FormatPairClass, FirstAndSecondHalvesOfTwoPartFormats)
{
    const struct {
        uint32_t id;
        uint32_t expected;
    } cases[] = {{13, 2}, {14, 1}, {20, 2}, {21, 1}, {41, 2}, {42, 1}, {48, 2},  {49, 1},  {74, 2},  {75, 1},
                 {81, 2}, {82, 1}, {95, 2}, {96, 1}, {98, 2}, {99, 1}, {101, 2}, {102, 1}, {107, 2}, {108, 1},
                 {12, 0}, {15, 0}, {37, 0}, {97, 0}, {100, 0}, {109, 0}, {129, 0}, {0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(c.expected, cframe_format_pair_class(static_cast<cobj_format>(c.id) << COBJ_FORMAT_ID_SHIFT));
    }
}

// The passes' render-target count follows the colour attachments bound:
// the highest bound index plus one, 1 with none.
TEST_F(Refresh, ThePassesRenderTargetCountFollowsTheColourBindings)
{
    // Passes are created for two layers, so that the checks can show the count reaching the
    // descriptor of every layer and not just the first.
    ASSERT_EQ(0, cframe_layer_passes_resize(&manager->layer_passes, 2));
    cdeps_tracker* tracker = NewTracker();
    cobj_surface* surface = Surface(37);
    cobj_surface_instance* instance = cobj_surface_get_instance(surface);
    const cframe_render_target target = {
        instance, [](void* i) { cobj_surface_instance_retain(static_cast<cobj_surface_instance*>(i)); },
        [](void* i) { cobj_surface_instance_release(static_cast<cobj_surface_instance*>(i)); }, tracker, 16, 8,
        static_cast<cobj_format>(37) << COBJ_FORMAT_ID_SHIFT, 1, surface};
    const auto count_is = [this](uint32_t expected) {
        for (uint32_t layer = 0; layer < 2; ++layer) {
            EXPECT_EQ(expected, cframe_desc_get(manager->layer_passes.passes[layer].fbd, Kmd::FBD_RT_NUMBER));
        }
    };
    // The mark is cleared by hand before each step that is checked, so that it shows whether that
    // one binding changed the passes.
    manager->layer_passes.passes_changed = 0;
    // Binding index 2 alone gives a count of 3, because unbound slots below the highest one are
    // counted too. Adding index 0 afterwards leaves it at 3.
    ASSERT_EQ(0, cframe_set_render_target(manager, CFRAME_ATTACHMENT_COLOUR, 2, &target, 1, 0));
    count_is(3);
    EXPECT_EQ(1, manager->layer_passes.passes_changed);
    manager->layer_passes.passes_changed = 0;
    ASSERT_EQ(0, cframe_set_render_target(manager, CFRAME_ATTACHMENT_COLOUR, 0, &target, 1, 0));
    count_is(3);
    EXPECT_EQ(0, manager->layer_passes.passes_changed) << "the count did not change";
    ASSERT_EQ(0, cframe_set_render_target(manager, CFRAME_ATTACHMENT_COLOUR, 2, nullptr, 0, 0));
    // Index 0 is now the highest one bound, so the count falls from 3 to 1. Unbinding that as well
    // leaves it at 1, since the count never goes down to 0.
    count_is(1);
    EXPECT_EQ(1, manager->layer_passes.passes_changed);
    ASSERT_EQ(0, cframe_set_render_target(manager, CFRAME_ATTACHMENT_COLOUR, 0, nullptr, 0, 0));
    count_is(1);
    cobj_surface_instance_release(instance);
}

TEST_F(Refresh, ChangedContentsOfKeptViewsArePreloaded)
{
    cobj_surface* colour = Surface(37);
    Bind(CFRAME_ATTACHMENT_COLOUR, colour, NewTracker());
    ASSERT_EQ(0, cframe_manager_refresh_attachments(manager, 0, 0));
    cframe_attachment_view& view = manager->attachments.colour[0].view;
    ASSERT_NE(nullptr, view.acquired) << "the first refresh acquires the instance";
    // The first refresh may have asked for loads of its own. The mask is cleared so that the
    // checks below see just what the later refreshes add.
    manager->attachments.preload_mask = 0;

    // Unchanged: nothing to load.
    ASSERT_EQ(0, cframe_manager_refresh_attachments(manager, 0, CFRAME_COLOUR_BITS(0)));
    EXPECT_EQ(0u, manager->attachments.preload_mask);
    // Written by someone else since: the kept view loads it.
    cobj_surface_instance* current = cobj_surface_get_instance(colour);
    // A raised version on the instance is how a write from elsewhere shows. The surface still has
    // the same instance, so the version is the only thing that differs from the last refresh.
    ++current->version;
    cobj_surface_instance_release(current);
    ASSERT_EQ(0, cframe_manager_refresh_attachments(manager, 0, CFRAME_COLOUR_BITS(0)));
    EXPECT_EQ(CFRAME_COLOUR_BITS(0), manager->attachments.preload_mask);
}

TEST_F(Refresh, AStencilWriteOfACombinedLayerRefreshesTheDepthView)
{
    cobj_surface* ds = Surface(129);
    cdeps_tracker* tracker = NewTracker();
    // Depth and stencil are bound one by one but with the same surface and tracker, which makes
    // them a combined layer.
    Bind(CFRAME_ATTACHMENT_DEPTH, ds, tracker);
    Bind(CFRAME_ATTACHMENT_STENCIL, ds, tracker);
    // Only stencil is named as written, yet the instance has to be acquired by the depth view, as
    // the checks below show.
    ASSERT_EQ(0, cframe_manager_refresh_attachments(manager, CFRAME_STENCIL_BITS, 0));
    EXPECT_NE(nullptr, manager->attachments.depth.view.acquired);
    EXPECT_EQ(nullptr, manager->attachments.stencil.view.instance) << "the depth view carries the layer";
    EXPECT_EQ(nullptr, manager->attachments.stencil.view.acquired);
    EXPECT_EQ(0u, manager->has_work) << "the combined path leaves the frame's work alone";
}

}  // namespace manager_test

namespace manager_test {

// Depth and stencil in one surface are recorded once, through the depth
// view, whichever half the frame writes: the stencil view gave up its
// instance to the combined view, and recording it alone would fail the
// flush.
TEST_F(Refresh, ACombinedDepthStencilPairIsRecordedThroughItsDepthView)
{
    const struct {
        const char* what;
        uint64_t writes;
    } cases[] = {{"depth written, stencil loaded", CFRAME_DEPTH_BIT},
                 {"stencil written, depth loaded", CFRAME_STENCIL_BITS},
                 {"both written", CFRAME_DEPTH_STENCIL_BITS}};
    cobj_surface* ds = Surface(129);
    cdeps_tracker* tracker = NewTracker();
    Bind(CFRAME_ATTACHMENT_DEPTH, ds, tracker);
    Bind(CFRAME_ATTACHMENT_STENCIL, ds, tracker);
    cframe_attachment_set& set = manager->attachments;
    // The tracker is shared by all cases and is not reset between them, so the expected writer
    // count rises by one each time and ends at 3.
    uint32_t writes = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both views are marked as having accesses still to record, as they would be for a new
        // frame. Without this, the second and third case would find nothing left to do.
        set.depth.view.pending_read = set.depth.view.pending_write = 1;
        set.stencil.view.pending_read = set.stencil.view.pending_write = 1;
        ASSERT_EQ(0, cframe_manager_refresh_attachments(manager, c.writes, 0));
        ASSERT_EQ(nullptr, set.stencil.view.instance);
        ASSERT_EQ(0, cframe_manager_record_attachments(manager, 1, CFRAME_DEPTH_STENCIL_BITS, c.writes, 1));
        EXPECT_EQ(++writes, tracker->writer_count) << "one write for the pair";
        EXPECT_EQ(0, set.depth.view.pending_write);
        EXPECT_EQ(0, set.stencil.view.pending_read);
        EXPECT_EQ(1, set.depth.written_this_frame);
        // The depth entry counts as written in all cases because it carries the pair. The stencil
        // entry's mark follows the written components, so it is 0 in the case that writes depth
        // alone.
        EXPECT_EQ((c.writes & CFRAME_STENCIL_BITS) != 0 ? 1 : 0, set.stencil.written_this_frame);
    }
}

// A view left without an instance cannot be kept for the frame: the
// recording fails with 3 and says why.
TEST_F(Refresh, RecordingAViewWithoutInstanceFailsAndSaysWhy)
{
    cobj_surface* colour = Surface(37);
    Bind(CFRAME_ATTACHMENT_COLOUR, colour, nullptr);
    cframe_attachment_view& view = manager->attachments.colour[0].view;
    // The instance is saved so that it can be put back after the call. The binding then looks
    // complete again when the manager is destroyed.
    void* instance = view.instance;
    view.instance = nullptr;
    testing::internal::CaptureStderr();
    // The status is stored and checked later, so the error output is collected and the instance
    // restored before any check can report a failure.
    const int status = cframe_manager_record_attachments(manager, 1, 0, CFRAME_COLOUR_BITS(0), 1);
    const std::string log = testing::internal::GetCapturedStderr();
    view.instance = instance;
    EXPECT_EQ(3, status);
    EXPECT_NE(std::string::npos, log.find("[ERROR]")) << log;
    EXPECT_NE(std::string::npos, log.find("has no instance to record as written")) << log;
}

TEST_F(Refresh, PendingAttachmentAccessesAreRecordedOncePerFrame)
{
    cobj_surface* colour = Surface(37);
    cdeps_tracker* tracker = NewTracker();
    Bind(CFRAME_ATTACHMENT_COLOUR, colour, tracker);
    cframe_attachment_entry& entry = manager->attachments.colour[0];
    ASSERT_EQ(0, cframe_manager_record_attachments(manager, 1, 0, CFRAME_COLOUR_BITS(0), 1));
    EXPECT_EQ(2, tracker->state);
    EXPECT_EQ(1u, tracker->writer_count);
    EXPECT_EQ(0, entry.view.pending_write);
    EXPECT_EQ(0, entry.view.pending_read);
    EXPECT_EQ(1, entry.written_this_frame);
    // Written attachments are kept in slot 2 of the render list, while the load at the end of this
    // test lands in slot 4.
    EXPECT_EQ(1u, Kept(2)) << "the written instance stays with the render list";
    // The pending marks were cleared by the first call. This one names the same components as
    // loaded and written and still must not add a reader or a second writer.
    ASSERT_EQ(0, cframe_manager_record_attachments(manager, 1, CFRAME_COLOUR_BITS(0), CFRAME_COLOUR_BITS(0), 1));
    EXPECT_EQ(1u, tracker->writer_count) << "recorded once until the views are marked again";
    EXPECT_EQ(0u, tracker->reader_count);

    // A load without a write records a read, kept with the render list's
    // inputs.
    entry.view.pending_read = 1;
    ASSERT_EQ(0, cframe_manager_record_attachments(manager, 0, CFRAME_COLOUR_BITS(0), 0, 1));
    EXPECT_EQ(0, entry.view.pending_read);
    // The mark describes the latest recording, so a call without writes takes it back to 0
    // although the one before had set it.
    EXPECT_EQ(0, entry.written_this_frame);
    EXPECT_EQ(1u, Kept(4));
}

}  // namespace manager_test
