// Frame flushes, draw recording, clears and layer job chains over the real
// dispatcher, with a recording pass builder standing in for pass building.
#include <gtest/gtest.h>
#include <math.h>
#include <semaphore.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "gles/cframe/jobs/cframe_descriptors.h"
#include "gles/cframe/cframe_draw_intake.h"
#include "gles/cframe/cframe_frame_clears.h"
#include "gles/cframe/jobs/cframe_layers.h"
#include "gles/cframe/jobs/cframe_stores.h"
#include "gles/cframe/tests/frame_builder.h"

namespace flush_test {

using cframe_test::FrameBuilder;

// Drives a frame manager from draw recording and clears through flushes to completed jobs, and
// checks the masks, counters, job words and builder calls left behind. A test typically makes a
// manager, binds surfaces, adds draws and flushes. Jobs that go out are held until the test
// completes them, so an event from a frame with work finishes through Drain or CompleteNew and is
// released afterwards. The recording builder logs its passes for Calls(), and fields such as
// tile_code, target_count and descriptor_fill steer what it produces. Later tests take the same
// managers through region copies, snapshots and texture-level targets.
class Flush : public FrameBuilder {
protected:
    // A frame with a drawn colour target of 64 x 32.
    cframe_manager* DrawnFrame(uint32_t flags = CFRAME_MANAGER_SURFACE)
    {
        cframe_manager* manager = Make(flags);
        BindColour(manager, 64, 32);
        Draw draw(CFRAME_COLOUR_BITS(0));
        // EXPECT rather than ASSERT, because a fatal gtest assertion returns without a value and
        // cannot be used in a function that returns a pointer. If the draw is refused the failure
        // is recorded and the caller still gets the manager.
        EXPECT_EQ(0, cframe_add_draw(manager, &draw.record));
        return manager;
    }
    // Counts the jobs handed over so far, completed ones included, so the number can only be
    // compared against an earlier reading. Tests that reuse the fixture for several managers take
    // a "before" count first.
    size_t HeldCount() { return tests.HeldCount(); }
    // Completes every job handed over and not completed yet.
    void CompleteNew(int32_t status = 0)
    {
        // The count is read again on each pass, so a job that is handed over while an earlier one
        // is being completed is picked up by the same call.
        for (size_t i = 0; i < tests.HeldCount(); ++i) {
            cframe_test::HeldJob* held = tests.Held(i);
            // Insertion succeeds once per job, which is what keeps a job from being completed
            // twice: the walk starts from index 0 on each call and meets the finished jobs again.
            if (completed_.insert(held).second) {
                tests.Complete(held, status);
            }
        }
    }
    // Completes the test's jobs (with the status) as they arrive until the
    // event has its final status; the final status.
    int32_t Drain(cmar_event* event, int32_t status = 0)
    {
        const auto deadline = std::chrono::steady_clock::now() + cframe_test::kBound;
        // A status above zero means the event is still under way. Completion and the negative
        // failure statuses both end the loop, so a drain with status -1 stops as soon as the
        // failure reaches the event.
        while (cmar_event_status(event) > 0 && std::chrono::steady_clock::now() < deadline) {
            CompleteNew(status);
            std::this_thread::yield();
        }
        // The loop can also end on its deadline with the event still open, so the result comes
        // from a bounded wait on the event and not from the last status the loop saw.
        return WaitBounded(event);
    }
    // Shared by all managers a test makes, as is the list of held jobs that it mirrors.
    std::set<cframe_test::HeldJob*> completed_;
    // Polls the frame's in-flight count until it equals the value, and gives false after the
    // bound. A single comparison would not do: a caller that has just drained an event cannot
    // assume that the count has already been given back.
    bool WaitInFlight(cframe_manager* manager, uint32_t value)
    {
        const auto deadline = std::chrono::steady_clock::now() + cframe_test::kBound;
        while (cframe_frame_in_flight(manager->frame) != value) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    }
};

TEST_F(Flush, AnIdleFlushHandsBackTheLastEventOrANewCompleteOne)
{
    cframe_manager* manager = Make();
    cmar_event* first = nullptr;
    // The third argument tells whether the flush ends the frame and the fourth whether it releases
    // the contents. With 0 and 0 the frame stays open, and here there is no work in it.
    ASSERT_EQ(0, cframe_flush(manager, &first, 0, 0));
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(CMAR_EVENT_COMPLETE, cmar_event_status(first)) << "nothing was ever queued";
    EXPECT_EQ(first, manager->last_event);

    cmar_event* again = nullptr;
    ASSERT_EQ(0, cframe_flush(manager, &again, 0, 0));
    EXPECT_EQ(first, again) << "the last event is handed out again";
    EXPECT_EQ(0u, HeldCount()) << "an idle flush submits nothing";
    // Both flushes returned the same event, yet each call handed out its own reference, so it is
    // released once per flush.
    cmar_event_release(again);
    cmar_event_release(first);
}

// The frame's memory goes with the render list a flush closes, so the
// flush that the memory bound asks for leaves the frame under it again;
// compute managers never ask for one.
TEST_F(Flush, AFrameAtItsMemoryBoundIsDueAFlushThatLeavesItUnderTheBound)
{
    cframe_manager* manager = DrawnFrame(0);
    // Puts 4096 bytes into the frame's arena so that the usage has a part which visibly goes away
    // with the flush.
    ASSERT_NE(nullptr, cframe_frame_arena_alloc(manager->frame, 0, 4096));
    const uint64_t used = cframe_frame_memory_used(manager->frame);
    // The bound is inclusive. With usage U a threshold of U + 1 leaves the manager quiet, and a
    // threshold of U, set three lines further down, makes the flush due.
    manager->memory_threshold = used + 1;
    EXPECT_EQ(0, cframe_manager_check_memory(manager));
    EXPECT_EQ(0u, cframe_manager_flush_after_draw(manager)) << "below the bound";
    manager->memory_threshold = used;
    EXPECT_EQ(0, cframe_manager_check_memory(manager));
    EXPECT_EQ(1u, cframe_manager_flush_after_draw(manager)) << "at the bound";
    cmar_event* event = nullptr;
    ASSERT_EQ(0, cframe_flush(manager, &event, 1, 0));
    EXPECT_LT(cframe_frame_memory_used(manager->frame), used);
    // The check raises the mark but does not lower it: usage is now under the bound, the check
    // succeeds, and the mark read on the next line is still 1.
    EXPECT_EQ(0, cframe_manager_check_memory(manager));
    EXPECT_EQ(1u, cframe_manager_flush_after_draw(manager)) << "the draw that asked clears it, not the flush";
    EXPECT_EQ(CMAR_EVENT_COMPLETE, Drain(event));
    cmar_event_release(event);

    cframe_manager* compute = Make(CFRAME_MANAGER_COMPUTE);
    ASSERT_NE(nullptr, cframe_frame_arena_alloc(compute->frame, 0, 4096));
    // With 4096 bytes allocated a threshold of 1 is far exceeded, so the 0 read below comes from
    // the manager being a compute one and not from its usage.
    compute->memory_threshold = 1;
    EXPECT_EQ(0, cframe_manager_check_memory(compute));
    EXPECT_EQ(0u, cframe_manager_flush_after_draw(compute)) << "a compute frame is no draw's to flush";
}

TEST_F(Flush, ABackBufferedSwapLeavesEveryBoundComponentInvalid)
{
    cframe_manager* manager = DrawnFrame();
    const uint64_t bound = manager->attachments.bound_mask;
    ASSERT_EQ(CFRAME_COLOUR_BITS(0), bound);
    cmar_event* event = nullptr;
    // Ending and releasing in one flush gives the contents up: the components that were bound
    // become the invalid mask, and nothing is left to load for the next frame.
    ASSERT_EQ(0, cframe_flush(manager, &event, 1, 1));
    EXPECT_EQ(0u, manager->has_work);
    EXPECT_EQ(bound, manager->invalid_mask);
    EXPECT_EQ(0u, manager->attachments.preload_mask) << "the next frame loads nothing";
    EXPECT_EQ(CMAR_EVENT_COMPLETE, Drain(event));
    // Read after the drain, when the frame's event is final, so that the equality below compares
    // against a settled number of jobs.
    const size_t submitted = HeldCount();
    cmar_event_release(event);

    // The next frame has nothing to submit.
    cmar_event* idle = nullptr;
    ASSERT_EQ(0, cframe_flush(manager, &idle, 1, 1));
    EXPECT_EQ(submitted, HeldCount());
    cmar_event_release(idle);
}

TEST_F(Flush, AnEndedFlushThatKeepsContentsPreloadsWhatWasNotCleared)
{
    cframe_manager* manager = DrawnFrame(0);
    // Two samples, targets without the bind flag: the contents may be kept.
    cframe_manager_set_target_mode(manager, 1, 0);
    cmar_event* event = nullptr;
    ASSERT_EQ(0, cframe_flush(manager, &event, 1, 0));
    // A kept frame leaves has_work non-zero, unlike the released one in the test above, which goes
    // back to 0: contents that stay behind are still the manager's business.
    EXPECT_EQ(3u, manager->has_work);
    // The preload set is what is bound, less what the frame cleared and less what is invalid. With
    // only colour 0 bound and neither of the other masks set, that is exactly colour 0's
    // components.
    EXPECT_EQ(manager->attachments.bound_mask & ~(manager->frame_clear_mask | manager->invalid_mask),
              manager->attachments.preload_mask);
    EXPECT_EQ(CMAR_EVENT_COMPLETE, Drain(event));
    cmar_event_release(event);
}

// What the draws told the frame goes with it: the next frame's depth and
// stencil tests start trivial and its jobs ask for no storage yet; the
// sticky draw flag stays.
TEST_F(Flush, TheNextFrameStartsWithTrivialTestsAndNoStorage)
{
    cframe_manager* manager = DrawnFrame();
    // The trivial marks are combined by AND, so a single 0 from any draw holds for the rest of the
    // frame. The 1 read after the flush therefore has to come from the reset at the frame's end.
    cframe_manager_and_depth_trivial(manager, 0);
    cframe_manager_and_stencil_trivial(manager, 0);
    cframe_manager_note_draw_flag(manager, 1);
    // The storage sizes are set directly, standing in for draws that asked for them. Both have to
    // be back at 0 once the frame has ended.
    manager->thread_storage_size = 64;
    manager->workgroup_storage_size = 16;
    cmar_event* event = nullptr;
    ASSERT_EQ(0, cframe_flush(manager, &event, 1, 0));
    EXPECT_EQ(CMAR_EVENT_COMPLETE, Drain(event));
    cmar_event_release(event);
    EXPECT_EQ(1u, cframe_manager_depth_trivial(manager));
    EXPECT_EQ(1u, cframe_manager_stencil_trivial(manager));
    EXPECT_EQ(0u, manager->thread_storage_size);
    EXPECT_EQ(0u, manager->workgroup_storage_size);
    EXPECT_EQ(1u, cframe_manager_draw_flag(manager));
}

// The hook is a plain function pointer and can carry no state, so the count it reports goes
// through these globals. The mutex guards g_waited_at between the flushing thread and the test's
// thread.
std::mutex g_waits_mutex;
std::condition_variable g_waits_changed;
uint32_t g_waited_at = 0;

// Records the in-flight count that a flush reports when it is about to wait, and wakes the test.
// The count includes the list being flushed, which is why the test expects 61 with a limit of 60.
void NoteWait(cframe_manager*, uint32_t in_flight)
{
    std::lock_guard<std::mutex> lock(g_waits_mutex);
    g_waited_at = in_flight;
    g_waits_changed.notify_all();
}

TEST_F(Flush, TheFlushBeyondTheInFlightLimitWaitsForACompletion)
{
    static const cframe_flush_test_hooks hooks = {nullptr, nullptr, NoteWait};
    cframe_flush_set_test_hooks(&hooks);
    // Cleared before the thread starts, since 0 stands for "no wait yet" in the predicate below
    // and a value from an earlier run would end that wait at once.
    g_waited_at = 0;
    // An upload manager: limit 60, and its frame takes no device hand-off
    // slots, so only the frame's own limit holds the flushes back.
    cframe_manager* frame = Make(CFRAME_MANAGER_UPLOAD);
    ASSERT_EQ(CFRAME_IN_FLIGHT_LIMIT_BULK, frame->in_flight_limit);
    BindColour(frame, 16, 16);
    std::atomic<int> returned{0};
    std::atomic<int> failures{0};
    // The flushes run on their own thread because the 61st blocks until a list completes, and the
    // completions have to come from somewhere else, here the test's thread.
    std::thread flusher([&] {
        for (int i = 0; i < 61; ++i) {
            Draw draw(CFRAME_COLOUR_BITS(0));
            cmar_event* event = nullptr;
            // Failures are counted and judged after the join. A fatal assertion inside the lambda
            // would only leave the lambda, not the test.
            if (cframe_add_draw(frame, &draw.record) != 0 || cframe_flush(frame, &event, 1, 0) != 0) {
                failures.fetch_add(1);
            }
            cmar_event_release(event);
            returned.fetch_add(1);
        }
    });
    {
        std::unique_lock<std::mutex> lock(g_waits_mutex);
        EXPECT_TRUE(g_waits_changed.wait_for(lock, cframe_test::kBound, [] { return g_waited_at != 0; }));
        EXPECT_EQ(61u, g_waited_at) << "the 61st ended list waits";
    }
    // The hook fires inside the 61st flush, so by the time the wait above has ended the thread has
    // already counted its first 60 returns and cannot count another until a job is completed.
    EXPECT_EQ(60, returned.load()) << "60 flushes returned without waiting";
    EXPECT_TRUE(tests.WaitHeld(61)) << "every list's first job is out";
    // Completions let the waiting flush go.
    const auto deadline = std::chrono::steady_clock::now() + cframe_test::kBound;
    // Completes jobs repeatedly instead of once, because the waiting flush needs a whole list to
    // finish and further jobs may be handed over as earlier ones complete.
    while (returned.load() < 61 && std::chrono::steady_clock::now() < deadline) {
        CompleteNew();
        std::this_thread::yield();
    }
    flusher.join();
    EXPECT_EQ(61, returned.load());
    EXPECT_EQ(0, failures.load());
    const auto settle = std::chrono::steady_clock::now() + cframe_test::kBound;
    // The remaining lists still hold their counts after the join. Draining them to 0 shows that
    // each of the 61 ended lists gave back exactly what it took.
    while (cframe_frame_in_flight(frame->frame) != 0 && std::chrono::steady_clock::now() < settle) {
        CompleteNew();
        std::this_thread::yield();
    }
    EXPECT_EQ(0u, cframe_frame_in_flight(frame->frame));
}

// A failed render list gives its in-flight count and its device slots back
// as a completed one does, so no flush and no submission waits for ever.
TEST_F(Flush, AFailedRenderListReleasesItsInFlightSlot)
{
    cframe_manager* manager = DrawnFrame();
    cframe_module_state* state = cframe_module_of(context);
    int before = 0;
    // The free device slots are read before, during and after the flush. Comparing with the first
    // reading instead of a fixed number keeps the test independent of how many slots the device
    // has.
    ASSERT_EQ(0, sem_getvalue(&state->submit_slots, &before));
    cmar_event* event = nullptr;
    ASSERT_EQ(0, cframe_flush(manager, &event, 1, 1));
    EXPECT_EQ(1u, cframe_frame_in_flight(manager->frame));
    int during = 0;
    ASSERT_EQ(0, sem_getvalue(&state->submit_slots, &during));
    EXPECT_EQ(before - 1, during) << "a handed-off list holds a device slot";
    // Each held job is completed with -1, so the event must end with a negative status rather than
    // complete.
    EXPECT_GT(0, Drain(event, -1));
    // The in-flight count is awaited before the slots are read again, so the last comparison also
    // requires the slot to be back no later than the count.
    EXPECT_TRUE(WaitInFlight(manager, 0));
    int after = 0;
    ASSERT_EQ(0, sem_getvalue(&state->submit_slots, &after));
    EXPECT_EQ(before, after);
    cmar_event_release(event);
}

// A registration that cannot be made must not leave a count that nothing
// gives back.
int RefuseRegistration(cmar_event*, cmar_event_callback, void*)
{
    return 2;
}

TEST_F(Flush, AnUnregisteredCompletionLeavesNothingInFlight)
{
    static const cframe_flush_test_hooks hooks = {nullptr, RefuseRegistration, nullptr};
    cframe_manager* manager = DrawnFrame();
    cframe_flush_set_test_hooks(&hooks);
    cmar_event* event = nullptr;
    EXPECT_EQ(2, cframe_flush(manager, &event, 1, 1));
    EXPECT_EQ(nullptr, event);
    EXPECT_EQ(0u, cframe_frame_in_flight(manager->frame));
    // The hooks come off before the drain, so the refusal applies to the one flush under test and
    // to nothing that runs afterwards.
    cframe_flush_set_test_hooks(nullptr);
    // The ended list still runs; its completion is the frame's last closed.
    ASSERT_NE(nullptr, manager->frame->last_closed);
    EXPECT_EQ(CMAR_EVENT_COMPLETE, Drain(manager->frame->last_closed));
}

// A frame that wrote only the bound half of a packed surface gets its
// companion pass when it ends, by a flush or by ending its events.
// A flush whose queue flush fails reports it once and hands out no event;
// the frame it dropped leaves nothing for the next flush to flush again,
// and the frame after it runs.
int FailQueueFlush(cmar_queue*)
{
    return 3;
}

TEST_F(Flush, AFailedQueueFlushIsReportedOnceAndTheNextFrameRuns)
{
    static const cframe_test_hooks failing = {nullptr, FailQueueFlush};
    cframe_manager* manager = DrawnFrame();
    cframe_set_test_hooks(&failing);
    cmar_event* event = nullptr;
    // This flush does not end the frame, yet its failure still drops the work: has_work is 0
    // afterwards, and the draw recorded by DrawnFrame will not be sent by a later flush.
    EXPECT_EQ(3, cframe_flush(manager, &event, 0, 0));
    EXPECT_EQ(nullptr, event);
    EXPECT_EQ(0u, manager->has_work) << "the failed frame is dropped";
    // Calls the frame's queue flush directly, without cframe_flush around it, to show that the
    // hook sits at that level and is not used up by the first failure.
    EXPECT_EQ(3, cframe_frame_flush_queue(manager->frame)) << "every flush of the frame's queue can be made to fail";
    cframe_set_test_hooks(nullptr);
    EXPECT_EQ(0u, HeldCount()) << "nothing reached the executor while the flushes failed";

    cmar_event* idle = nullptr;
    EXPECT_EQ(0, cframe_flush(manager, &idle, 0, 0)) << "the next flush has nothing left to fail on";
    ASSERT_NE(nullptr, idle);
    EXPECT_EQ(CMAR_EVENT_COMPLETE, cmar_event_status(idle));
    cmar_event_release(idle);

    // A fresh draw is needed because the first one went with the dropped frame. It runs on the
    // same manager, which proves that the failure left no lasting state.
    Draw draw(CFRAME_COLOUR_BITS(0));
    ASSERT_EQ(0, cframe_add_draw(manager, &draw.record));
    cmar_event* next = nullptr;
    ASSERT_EQ(0, cframe_flush(manager, &next, 0, 0));
    ASSERT_NE(nullptr, next);
    EXPECT_EQ(CMAR_EVENT_COMPLETE, Drain(next));
    EXPECT_LE(1u, HeldCount());
    cmar_event_release(next);
}

TEST_F(Flush, AnEndingFrameAddsItsCompanionPass)
{
    const uint32_t selectors[4] = {0, 1, 2, 3};
    const cobj_format packed = cobj_format_make(129, selectors, 4, 0) | COBJ_FORMAT_VRLC_BIT;
    // The setting belongs to the context, which all managers of the test share, so the old value
    // is put back at the end.
    const uint8_t saved = context->settings.zent_disable_cz;
    context->settings.zent_disable_cz = 1;
    // There are two ways to end a frame, a flush that ends it and a release of its events. Both
    // have to add the companion pass, so the same setup runs once for each.
    for (const bool by_flush : {true, false}) {
        SCOPED_TRACE(by_flush ? "flush" : "events released");
        cframe_manager* manager = Make(0);
        cobj_surface* depth = Surface(packed, 16, 16);
        ASSERT_NE(nullptr, depth);
        Bind(manager, CFRAME_ATTACHMENT_DEPTH, 0, depth, 16, 16);
        // Nothing to load: the frame start leaves the companion to the end.
        ASSERT_EQ(0, cframe_clear_all(manager));
        Draw draw(CFRAME_DEPTH_BIT);
        ASSERT_EQ(0, cframe_add_draw(manager, &draw.record));
        // Checks the precondition: the companion pass has not been added at the frame start.
        // Otherwise the 1 expected after the frame's end would prove nothing about the ending.
        ASSERT_EQ(0u, manager->ds_preload_added);
        ClearCalls();
        cmar_event* event = nullptr;
        if (by_flush) {
            ASSERT_EQ(0, cframe_flush(manager, &event, 1, 0));
        } else {
            EXPECT_EQ(0, cframe_flush_release_events(manager));
        }
        uint32_t stencil_passes = 0;
        for (const cframe_test::BuilderCall& call : Calls()) {
            // Adds 1 only for a pass draw whose mask is exactly the stencil bits. A pass that
            // covered depth and stencil together would not be counted.
            stencil_passes += call.what == "pass draw" && call.mask == CFRAME_STENCIL_BITS ? 1u : 0u;
        }
        EXPECT_EQ(1u, stencil_passes) << "the stencil half is kept";
        EXPECT_EQ(1u, manager->ds_preload_added);
        // Only the flush path hands out an event. Releasing the events leaves the pointer null,
        // and there is nothing to drain.
        if (event != nullptr) {
            EXPECT_EQ(CMAR_EVENT_COMPLETE, Drain(event));
            cmar_event_release(event);
        }
    }
    context->settings.zent_disable_cz = saved;
}

TEST_F(Flush, DrawsAreCheckedAgainstTheRenderArea)
{
    // The right and bottom edges may equal the target's size: 64 across and 32 down are accepted
    // on a 64 x 32 target, 65 or 33 are refused with status 3. CFRAME_RECT_FULL on either axis is
    // accepted as unbounded and is not compared with the size.
    const struct {
        const char* name;
        cframe_rect rect;
        int status;
    } cases[] = {
        {"inside", {0, 0, 64, 32}, 0},
        {"unbounded across", {0, 0, CFRAME_RECT_FULL, 32}, 0},
        {"unbounded down", {0, 0, 64, CFRAME_RECT_FULL}, 0},
        {"past the width", {0, 0, 65, 32}, 3},
        {"past the height", {0, 0, 64, 33}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cframe_manager* manager = Make();
        BindColour(manager, 64, 32);
        Draw draw(CFRAME_COLOUR_BITS(0), c.rect);
        // A refused draw is not free of effects. It adds nothing to the frame's or the pass list's
        // count, but colour 0 is marked dirty all the same, so a caller cannot treat the refusal
        // as if the call had not happened.
        EXPECT_EQ(c.status, cframe_add_draw(manager, &draw.record));
        EXPECT_EQ(c.status == 0 ? 1u : 0u, manager->frame_draw_count);
        EXPECT_EQ(c.status == 0 ? 1u : 0u, manager->pass_list.sub[0].count);
        EXPECT_EQ(CFRAME_COLOUR_BITS(0), manager->attachments.dirty_mask) << "the masks merge either way";
    }
}

// When depth and stencil are one surface with one tracker, storing the stencil writes the pair
// back whole. cframe_add_draw therefore widens the caller's record in place: the depth bit joins
// the write mask, and also the read mask, so that the existing depth is loaded before it is stored
// again.
TEST_F(Flush, AStencilOnlyWriteToASharedDepthStencilPairAddsTheDepthBit)
{
    cframe_manager* manager = Make();
    cobj_surface* pair = Surface(Format(129), 16, 16);
    cdeps_tracker* tracker = Tracker();
    Bind(manager, CFRAME_ATTACHMENT_DEPTH, 0, pair, 16, 16, tracker);
    Bind(manager, CFRAME_ATTACHMENT_STENCIL, 0, pair, 16, 16, tracker);
    Draw draw(CFRAME_STENCIL_BITS);
    ASSERT_EQ(0, cframe_add_draw(manager, &draw.record));
    EXPECT_EQ(CFRAME_STENCIL_BITS | CFRAME_DEPTH_BIT, draw.record.write_mask);
    EXPECT_NE(0u, draw.record.read_mask & CFRAME_DEPTH_BIT);
}

// Copies the bits instead of casting the pointer, which would break the aliasing rules. WordOf is
// the exact inverse.
float FloatOf(uint32_t word)
{
    float value = 0;
    memcpy(&value, &word, sizeof(value));
    return value;
}

uint32_t WordOf(float value)
{
    uint32_t word = 0;
    memcpy(&word, &value, sizeof(word));
    return word;
}

TEST_F(Flush, ClearValuesAreQuantisedAndStencilIsMergedByItsMask)
{
    cframe_manager* manager = Make();
    const uint32_t rgb565_selectors[4] = {2, 1, 0, 5};
    const cobj_format rgb565 = cobj_format_make(4, rgb565_selectors, 4, 0);
    cobj_surface* colour = Surface(rgb565, 16, 16);
    Bind(manager, CFRAME_ATTACHMENT_COLOUR, 0, colour, 16, 16);
    cframe_clear_block values{};
    for (uint32_t c = 0; c < 4; ++c) {
        // The first three components get 0.5, a value that neither 5 nor 6 bits can hold exactly,
        // and the fourth gets 1.0.
        values.colour[0][c] = WordOf(c == 3 ? 1.0f : 0.5f);
    }
    const cframe_rect area = {0, 0, 16, 16};
    ASSERT_EQ(0, cframe_clear(manager, nullptr, CFRAME_COLOUR_BITS(0), &values, &area, nullptr));
    // Five bits give 31 steps: 0.5 x 31 = 15.5, which rounds up to 16. The second component has
    // six bits, and 0.5 x 63 = 31.5 rounds to 32. The manager keeps the rounded value, so it
    // equals what the surface can really hold.
    EXPECT_FLOAT_EQ(16.0f / 31.0f, FloatOf(manager->clear_values.colour[0][0]));
    EXPECT_FLOAT_EQ(32.0f / 63.0f, FloatOf(manager->clear_values.colour[0][1]));
    EXPECT_FLOAT_EQ(16.0f / 31.0f, FloatOf(manager->clear_values.colour[0][2]));

    cframe_manager* exact = Make();
    Bind(exact, CFRAME_ATTACHMENT_COLOUR, 0, colour, 16, 16);
    ASSERT_EQ(0, cframe_clear(exact, nullptr, CFRAME_COLOUR_BITS(0) | CFRAME_CLEAR_EXACT, &values, &area, nullptr));
    EXPECT_EQ(WordOf(0.5f), exact->clear_values.colour[0][0]) << "bit 41 stores the values as given";

    cframe_manager* stencil = Make();
    stencil->clear_values.stencil = 0x5C;
    cframe_clear_block s{};
    s.stencil = 0xAB;
    ASSERT_EQ(0, cframe_clear(stencil, nullptr, 0x0Full << 32, &s, &area, nullptr));
    // Stencil bits start at bit 32 of the mask, and here the low four are selected. The old value
    // keeps its high half, 0x5C & 0xF0 = 0x50, the new one gives 0xAB & 0x0F = 0x0B, and together
    // they make 0x5B.
    EXPECT_EQ(0x5B, stencil->clear_values.stencil);
}

TEST_F(Flush, AClearOfEveryBoundComponentDiscardsEarlierDraws)
{
    cframe_manager* manager = DrawnFrame();
    ASSERT_EQ(1u, manager->pass_list.sub[0].count);
    cframe_clear_block values{};
    const cframe_rect area = {0, 0, 64, 32};
    // The area is the whole 64 x 32 target and the mask names every bound component, so nothing
    // drawn before can still be seen. That is the condition for dropping the draws.
    ASSERT_EQ(0, cframe_clear(manager, nullptr, CFRAME_COLOUR_BITS(0), &values, &area, nullptr));
    EXPECT_EQ(0u, manager->pass_list.sub[0].count) << "the draws are dropped";
    EXPECT_EQ(0u, HeldCount()) << "and never submitted";
    EXPECT_EQ(CFRAME_COLOUR_BITS(0), manager->frame_clear_mask);
}

// A frame whose only work is a full clear is still run at its end: the
// cleared target's new instance must not read as preloaded (the frame
// would count as covered and be dropped, the clear never reaching memory),
// and once stored the target is clean, so a later flush has nothing to do.
TEST_F(Flush, AClearOnlyFrameRunsAtItsEndAndLeavesNothingDirty)
{
    // Keeping and releasing the contents are tried in turn, because both kinds of ending have to
    // run the clear and leave the target clean.
    for (const uint8_t release : {0, 1}) {
        SCOPED_TRACE(static_cast<int>(release));
        cframe_manager* manager = Make();
        BindColour(manager, 64, 32);
        cframe_clear_block values{};
        values.colour[0][0] = WordOf(1.0f);
        const cframe_rect area = {0, 0, 64, 32};
        ASSERT_EQ(0, cframe_clear(manager, nullptr, CFRAME_COLOUR_BITS(0), &values, &area, nullptr));
        // The clear makes a new instance for the target. If its bits stood in the preload mask the
        // frame would look as if it held nothing new.
        EXPECT_EQ(0u, manager->attachments.preload_mask & CFRAME_COLOUR_BITS(0));
        // Jobs from the first round stay in the count, so the growth is measured from here and not
        // from 0.
        const size_t before = HeldCount();
        cmar_event* event = nullptr;
        ASSERT_EQ(0, cframe_flush(manager, &event, 1, release));
        // Restricted to the bound components, since those are the ones this frame stores. Once
        // stored they are clean, which is what lets the second flush below find no work.
        EXPECT_EQ(0u, manager->attachments.dirty_mask & manager->attachments.bound_mask);
        ASSERT_NE(nullptr, event);
        EXPECT_EQ(CMAR_EVENT_COMPLETE, Drain(event));
        EXPECT_LT(before, HeldCount()) << "the clear's frame was dropped";
        cmar_event_release(event);
        const size_t stored = HeldCount();
        cmar_event* again = nullptr;
        ASSERT_EQ(0, cframe_flush(manager, &again, 1, release));
        EXPECT_EQ(stored, HeldCount()) << "a clean frame flushed again";
        cmar_event_release(again);
    }
}

// Giving up the only bound attachment makes the whole frame pointless, so the invalidation itself
// flushes it as a discard: no job goes out and has_work returns to 0. In a layer's discard marks,
// index 2 is colour 0; index 1 is depth, as the next test shows.
TEST_F(Flush, InvalidatingEveryLayerDiscardsTheFrame)
{
    cframe_manager* manager = DrawnFrame();
    cframe_invalidate_attachment(manager, CFRAME_ATTACHMENT_COLOUR, 0);
    EXPECT_EQ(CFRAME_COLOUR_BITS(0), manager->invalid_mask);
    EXPECT_EQ(1, manager->layers[0].discard[2]);
    EXPECT_EQ(0u, manager->has_work) << "the discard flush reset the frame";
    EXPECT_EQ(0u, HeldCount());
}

TEST_F(Flush, InvalidatingOneOfTwoLayersWaitsForTheOther)
{
    cframe_manager* manager = Make();
    cobj_surface* depth = Surface(Format(129), 16, 16);
    Bind(manager, CFRAME_ATTACHMENT_DEPTH, 0, depth, 16, 16);
    ASSERT_EQ(0, cframe_manager_set_layer_count(manager, 2));
    // The surface was bound with a single view, so the entry's view count is raised by hand to
    // match the frame's two layers. The component becomes invalid once as many layers as this are
    // discarded.
    manager->attachments.depth.view_count = 2;
    cframe_invalidate_attachment_layer(manager, CFRAME_ATTACHMENT_DEPTH, 0, 0);
    EXPECT_EQ(1, manager->layers[0].discard[1]);
    // After the first of two layers the discard is noted for that layer alone. Putting depth into
    // the invalid mask now would also throw away layer 1, whose contents are still wanted.
    EXPECT_EQ(0u, manager->invalid_mask & CFRAME_DEPTH_BIT);
    cframe_invalidate_attachment_layer(manager, CFRAME_ATTACHMENT_DEPTH, 0, 1);
    EXPECT_EQ(CFRAME_DEPTH_BIT, manager->invalid_mask & CFRAME_DEPTH_BIT);
    // Put back to the one view that was really bound, so that later users of the entry do not look
    // for a second.
    manager->attachments.depth.view_count = 1;
}

TEST_F(Flush, LayerJobsCarryTheirIndexTileBoxAndChainOrder)
{
    cframe_manager* manager = Make();
    BindColour(manager, 1920, 1080);
    // Tile code 3 stands for tiles of 32 x 16. The last pixel of a 1920 x 1080 target is (1919,
    // 1079), and 1919 / 32 gives tile 59 while 1079 / 16 gives tile 67, the inclusive maxima
    // checked below.
    tile_code = 3;
    uint8_t* head = nullptr;
    ASSERT_EQ(0, cframe_build_layer_jobs(manager, nullptr, -1, &head));
    ASSERT_NE(nullptr, head);
    EXPECT_EQ(5u, cframe_job_get(head, CFRAME_JOB_TYPE));
    EXPECT_EQ(10u, head[16]);
    EXPECT_EQ(0u, cframe_job_get(head, CFRAME_JOB_TILE_MIN_X));
    EXPECT_EQ(0u, cframe_job_get(head, CFRAME_JOB_TILE_MIN_Y));
    EXPECT_EQ(59u, cframe_job_get(head, CFRAME_JOB_TILE_MAX_X));
    EXPECT_EQ(67u, cframe_job_get(head, CFRAME_JOB_TILE_MAX_Y));
    EXPECT_EQ(1u, cframe_job_get(head, CFRAME_JOB_TARGET_COUNT));

    ASSERT_EQ(0, cframe_manager_set_layer_count(manager, 3));
    head = nullptr;
    ASSERT_EQ(0, cframe_build_layer_jobs(manager, nullptr, -1, &head));
    std::vector<uint64_t> indices;
    std::vector<uint64_t> layers;
    // Follows the chain through each job's next word, which can be used as a pointer here. A value
    // of 0 ends the chain.
    for (uint8_t* job = head; job != nullptr;
         job = reinterpret_cast<uint8_t*>(cframe_job_get(job, CFRAME_JOB_NEXT))) {
        indices.push_back(cframe_job_get(job, CFRAME_JOB_INDEX));
        layers.push_back(cframe_job_get(job, CFRAME_JOB_LAYER_SELECT));
    }
    // A job's index is 8 times its layer plus 1: 17, 9 and 1 for layers 2, 1 and 0. The chain runs
    // from the last layer down, so a walk from the head meets the layers in reverse.
    EXPECT_EQ((std::vector<uint64_t>{17, 9, 1}), indices) << "the head is layer 2's job";
    EXPECT_EQ((std::vector<uint64_t>{2, 1, 0}), layers);
}

// A layer description that asks for no resource record gets its frame
// descriptor as built: no instance is held for the stores and a discarded
// depth keeps its write-back bits.
TEST_F(Flush, ADescriptionWithoutAResourceRecordKeepsItsDescriptorAsBuilt)
{
    for (const uint8_t none : {0, 1}) {
        SCOPED_TRACE(int(none));
        cframe_manager* manager = Make();
        BindColour(manager, 64, 32);
        Bind(manager, CFRAME_ATTACHMENT_DEPTH, 0, Surface(Format(37), 64, 32), 64, 32);
        // Marks everything bound as dirty without drawing, so that the descriptor is built with
        // stores for both colour and depth.
        manager->attachments.dirty_mask = manager->attachments.bound_mask;
        // Depth of layer 0 is discarded. Whether this takes its write-back bits away is what
        // separates the two rounds.
        manager->layers[0].discard[1] = 1;
        cframe_target_description description{};
        cframe_describe_layer(&description, &manager->attachments, 0);
        description.no_resource_record = none;
        auto* colour = static_cast<cobj_surface_instance*>(description.slots[0].instance);
        ASSERT_NE(nullptr, colour);
        // Read just before the build, so that the comparison below sees the references of this one
        // call and not those of the binding.
        const int32_t before = __atomic_load_n(&colour->refcount, __ATOMIC_ACQUIRE);
        uint8_t* descriptor = nullptr;
        ASSERT_EQ(0, cframe_build_layer_descriptor(manager, &description, 0, &descriptor));
        ASSERT_NE(nullptr, descriptor);
        // The byte is 0x1C as built. With a resource record the discard removes bits 2 and 4,
        // worth 0x14, and leaves 0x08; without one the discard is not applied.
        EXPECT_EQ(none != 0 ? 0x1C : 0x08, descriptor[16]) << "depth write-back bits 2 and 4";
        EXPECT_EQ(none != 0 ? before : before + 1, __atomic_load_n(&colour->refcount, __ATOMIC_ACQUIRE))
            << "the resource record's reference";
        Destroy(manager);
    }
}

// The framebuffer's view mode picks the layer select of a three-layer
// frame's jobs; a device that renders the views together draws view mode 2
// with one job and lets view mode 1 share layer 0's frame descriptor.
TEST_F(Flush, ViewModesSelectTheLayersAndAMultiviewDeviceSharesTheFirst)
{
    struct Case {
        uint8_t view_mode;
        uint8_t multiview;
        std::vector<uint64_t> byte50;  // head first
        std::vector<uint64_t> selects;
        bool shared;
    };
    // Where each layer has its own job, byte 50 is twice the layer select: 4, 2, 0 for layers 2,
    // 1, 0. View mode 1 gives 0 in both for every job. View mode 2 on a multiview device collapses
    // the chain into one job with byte 50 set to 1, and mode 3 shares the descriptor while still
    // selecting each layer.
    const Case cases[] = {
        {0, 0, {4, 2, 0}, {2, 1, 0}, false},
        {0, 1, {4, 2, 0}, {2, 1, 0}, false},
        {1, 0, {0, 0, 0}, {0, 0, 0}, false},
        {1, 1, {0, 0, 0}, {0, 0, 0}, true},
        {2, 0, {4, 2, 0}, {2, 1, 0}, false},
        {2, 1, {1}, {0}, false},
        {3, 1, {4, 2, 0}, {2, 1, 0}, true},
    };
    cframe_module_state* state = context->cframe;
    ASSERT_NE(nullptr, state);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "view mode " << int(c.view_mode) << ", multiview " << int(c.multiview));
        cframe_manager* manager = Make();
        BindColour(manager, 64, 32);
        ASSERT_EQ(0, cframe_manager_set_layer_count(manager, 3));
        manager->multiview_mode = c.view_mode;
        state->multiview = c.multiview;
        uint8_t* head = nullptr;
        const int status = cframe_build_layer_jobs(manager, nullptr, -1, &head);
        // The flag lives in the module state shared by all managers of the context, so it is reset
        // straight after the build, before an assertion can leave the test.
        state->multiview = 0;
        ASSERT_EQ(0, status);
        std::vector<uint64_t> byte50;
        std::vector<uint64_t> selects;
        std::vector<uint64_t> descriptors;
        for (uint8_t* job = head; job != nullptr;
             job = reinterpret_cast<uint8_t*>(cframe_job_get(job, CFRAME_JOB_NEXT))) {
            byte50.push_back(job[50]);
            selects.push_back(cframe_job_get(job, CFRAME_JOB_LAYER_SELECT));
            descriptors.push_back(cframe_job_get(job, CFRAME_JOB_FRAME_DESCRIPTOR));
            // The single-layer word must be 0 where one job draws all views, and in view mode 1,
            // where the jobs do not stand for separate layers.
            if (c.selects.size() == 1 || c.view_mode == 1) {
                EXPECT_EQ(0u, cframe_job_get(job, CFRAME_JOB_SINGLE_LAYER));
            }
        }
        EXPECT_EQ(c.byte50, byte50);
        EXPECT_EQ(c.selects, selects);
        ASSERT_FALSE(descriptors.empty());
        // Each job is compared with the last in the chain, which is layer 0's. The bound is
        // written as i + 1 so that it cannot wrap, and a chain of one job makes no comparison, so
        // the shared column does not matter for that row.
        for (size_t i = 0; i + 1 < descriptors.size(); ++i) {
            EXPECT_EQ(c.shared, descriptors[i] == descriptors.back()) << "job " << i;
        }
        Destroy(manager);
    }
}

// A build while the flush preserves the frame records what the chain
// head's (the last layer's) frame descriptor says of its tile buffer; a
// build that preserves nothing leaves the record alone.
TEST_F(Flush, APreservingBuildRecordsTheChainHeadsTileBuffer)
{
    cframe_manager* manager = Make();
    BindColour(manager, 1920, 1080);
    ASSERT_EQ(0, cframe_manager_set_layer_count(manager, 2));
    tile_code = 5;
    target_count = 1;
    // Gives the two layers different descriptors, so the record shows which one it was read from.
    // Width and height are stored less one: 1919 and 1079 have to come back as 1920 and 1080.
    descriptor_fill = [](uint8_t* fd, uint32_t layer) {
        cframe_desc_put(fd, Kmd::FBD_WIDTH, 1919);
        cframe_desc_put(fd, Kmd::FBD_HEIGHT, 1079);
        cframe_desc_put(fd, Kmd::FBD_HEAP_PTR, 0x1234500 + layer);
        cframe_desc_put(fd, Kmd::FBD_NO_DEPTH, layer == 1 ? 1 : 0);
        cframe_desc_put(fd, Kmd::FBD_PRE_FRAME, layer == 1 ? 5 : 0);
        cframe_desc_put(fd, Kmd::FBD_LD_ATTACHMENT_ENABLE, layer == 1 ? 1 : 0);
    };
    const struct {
        uint32_t state;
        bool recorded;
    } cases[] = {{0, false}, {3, false}, {1, true}, {2, true}};
    // States 1 and 2 record the tile buffer; 0 and 3 build the same jobs and leave the record as
    // it was.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        // Cleared for each case. Otherwise what one case recorded would still be there for a case
        // that must record nothing.
        manager->preserve_surface = cframe_preserve_surface{};
        manager->preserve_state = c.state;
        uint8_t* head = nullptr;
        ASSERT_EQ(0, cframe_build_layer_jobs(manager, nullptr, -1, &head));
        const cframe_preserve_surface& p = manager->preserve_surface;
        if (!c.recorded) {
            EXPECT_EQ(0u, p.width);
            EXPECT_EQ(0u, p.heap_pointer);
            continue;
        }
        EXPECT_EQ(1920u, p.width);
        EXPECT_EQ(1080u, p.height);
        EXPECT_EQ(1u, p.target_count);
        EXPECT_EQ(5u, p.tile_mode);
        EXPECT_EQ(0x1234501u, p.heap_pointer) << "layer 1's job heads the chain";
        EXPECT_EQ(1u, p.no_depth);
        EXPECT_EQ(5u, p.pre_frame);
        EXPECT_EQ(1u, p.load_attachment);
    }
    // Disarmed at the end, so that nothing done with this manager afterwards acts on the last
    // case's state.
    manager->preserve_state = 0;
}

// Damage rectangles become a map of one byte per tile in rows of 64 that
// the layer's job names; without rectangles the job has no map.
TEST_F(Flush, DamageRectanglesBecomeTheLayerJobsTileMap)
{
    cframe_manager* manager = Make();
    BindColour(manager, 64, 32);
    tile_code = 0;  // 8 x 8 tiles: 8 across, 4 down
    uint8_t* head = nullptr;
    ASSERT_EQ(0, cframe_build_layer_jobs(manager, nullptr, -1, &head));
    ASSERT_NE(nullptr, head);
    EXPECT_EQ(0u, cframe_job_get(head, CFRAME_JOB_DAMAGE_ENABLE));
    EXPECT_EQ(0u, cframe_job_get(head, CFRAME_JOB_DAMAGE_MAP));
    EXPECT_EQ(0u, cframe_job_get(head, CFRAME_JOB_DAMAGE_STRIDE));

    // Corners are inclusive pixels, divided by the tile size of 8. The second rectangle covers x
    // 20 to 30, tiles 2 to 3, and y 9 to 20, tiles 1 to 2. The third starts in tile (7, 3) and
    // reaches past the target, so it is cut off at that last tile.
    const cframe_rect rects[] = {{0, 0, 7, 7}, {20, 9, 30, 20}, {60, 30, 200, 200}};
    ASSERT_EQ(0, cframe_set_damage_region(manager, 3, rects));
    head = nullptr;
    ASSERT_EQ(0, cframe_build_layer_jobs(manager, nullptr, -1, &head));
    ASSERT_NE(nullptr, head);
    EXPECT_EQ(1u, cframe_job_get(head, CFRAME_JOB_DAMAGE_ENABLE));
    EXPECT_EQ(64u, cframe_job_get(head, CFRAME_JOB_DAMAGE_STRIDE));
    const uint64_t low = cframe_job_get(head, CFRAME_JOB_DAMAGE_MAP);
    ASSERT_NE(0u, low);
    // The job holds just the low 32 bits of the map's address. The upper half is taken from the
    // job's own address, which works because both lie in the same 4 GiB range.
    const auto* map =
        reinterpret_cast<const uint8_t*>((reinterpret_cast<uint64_t>(head) & ~0xFFFFFFFFull) | low);
    std::vector<std::string> rows;
    for (uint32_t y = 0; y < 4; ++y) {
        std::string row;
        for (uint32_t x = 0; x < 64; ++x) {
            // All 64 bytes of a row are checked, not just the 8 real tiles. A mark beyond them
            // lengthens the string with an exclamation mark, so the comparison fails and shows the
            // row.
            if (x < 8) {
                row += map[y * 64 + x] != 0 ? '1' : '0';
            } else if (map[y * 64 + x] != 0) {
                row += '!';  // past the tiles across
            }
        }
        rows.push_back(row);
    }
    EXPECT_EQ((std::vector<std::string>{"10000000", "00110000", "00110000", "00000001"}), rows);
    ASSERT_EQ(0, cframe_clear_damage_region(manager));
}

TEST_F(Flush, TileBoxesFollowTheTileCode)
{
    // Areas and boxes both have inclusive corners. With code 0 and its 8 x 8 tiles, pixels 8 to 15
    // are exactly tile 1. Code 7 takes 128 x 64 pixels into a single tile, and code 9 has tiles
    // large enough that pixel (100, 100) is still in tile 0.
    const struct {
        uint32_t area[4];
        uint32_t code;
        uint32_t box[4];
    } cases[] = {
        {{0, 0, 1919, 1079}, 3, {0, 0, 59, 67}},
        {{8, 8, 15, 15}, 0, {1, 1, 1, 1}},
        {{0, 0, 127, 63}, 7, {0, 0, 0, 0}},
        {{0, 0, 100, 100}, 9, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        uint32_t box[4];
        cframe_tile_box(c.area, c.code, box);
        EXPECT_EQ(0, memcmp(c.box, box, sizeof(box)));
    }
}

TEST_F(Flush, AStoreOfTheClearValueTheInstanceRecordsIsDropped)
{
    cframe_manager* manager = Make();
    cobj_surface* colour = BindColour(manager, 16, 16);
    // The refresh gives the view the instance that the loop below writes its record into.
    ASSERT_EQ(0, cframe_manager_refresh_attachments(manager, CFRAME_COLOUR_BITS(0), 0));
    cframe_attachment_entry& entry = manager->attachments.colour[0];
    const uint32_t value[4] = {WordOf(0.25f), WordOf(0.5f), WordOf(0.75f), WordOf(1.0f)};
    memcpy(manager->clear_values.colour[0], value, sizeof(value));
    manager->frame_clear_mask = CFRAME_COLOUR_BITS(0);

    const struct {
        const char* name;
        bool records_value;
        uint64_t dirty_after;
    } cases[] = {
        {"instance holds another value", false, CFRAME_COLOUR_BITS(0)},
        {"instance records the clear value", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cobj_write_desc write{};
        write.written = 0xF;
        write.valid = 0xF;
        write.cleared = 0xF;
        for (uint32_t i = 0; i < 4; ++i) {
            // One is added to each word of the record, so the instance then holds a clear value
            // that differs from the manager's in all four components.
            write.clear_values[i] = static_cast<int32_t>(c.records_value ? value[i] : value[i] + 1);
        }
        cobj_version_pair before{};
        cobj_version_pair after{};
        cobj_surface_instance_record_write(entry.view.acquired, &write, &before, &after);
        // Set again for each case, because a dropped store takes these bits away.
        manager->attachments.dirty_mask = CFRAME_COLOUR_BITS(0);
        // The store is redundant when the frame clears the attachment to the very value its
        // instance already records as its contents. In that case the dirty bits go, and otherwise
        // they have to stay or the clear would be lost.
        cframe_attachment_drop_clear_store(&entry, manager);
        EXPECT_EQ(c.dirty_after, manager->attachments.dirty_mask);
    }
    (void)colour;
}

// A preserved tile buffer is reused only by attachments that would get its
// tile mode: same size, a depth or stencil buffer, and the mode that the
// targets' pixel size and colour 0's layout give.
TEST_F(Flush, APreservedTileBufferFitsOnlyAttachmentsOfItsTileMode)
{
    const cobj_format tiled32x4 =
        Format(37) | static_cast<cobj_format>(COBJ_LAYOUT_TILED_32X4) << COBJ_FORMAT_LAYOUT_SHIFT;
    cframe_format_description wide;
    cframe_format_description_decode(&wide, Format(109));
    // Guards the last row of the table: its expected mode rests on this format taking 128 bits per
    // pixel.
    ASSERT_EQ(128u, cframe_tile_format_bits(wide.tile_format)) << "id 109 is a 128-bit target";
    const struct {
        const char* name;
        cobj_format colour;
        bool depth;
        uint32_t width;
        uint8_t mode;
        int matches;
    } cases[] = {
        {"same size and mode", Format(37), true, 64, 7, 1},
        {"another recorded mode", Format(37), true, 64, 6, 0},
        {"another width", Format(37), true, 65, 7, 0},
        {"no depth or stencil buffer", Format(37), false, 64, 7, 0},
        {"32x4 colour 0 counts mode 7 as 6", tiled32x4, true, 64, 6, 1},
        {"32x4 colour 0 never mode 7", tiled32x4, true, 64, 7, 0},
        {"128-bit pixels take mode 5", Format(109), true, 64, 5, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cframe_manager* manager = Make();
        Bind(manager, CFRAME_ATTACHMENT_COLOUR, 0, Surface(c.colour, 64, 32), 64, 32);
        if (c.depth) {
            Bind(manager, CFRAME_ATTACHMENT_DEPTH, 0, Surface(Format(125), 64, 32), 64, 32);
        }
        manager->preserve_surface = cframe_preserve_surface{};
        manager->preserve_surface.width = c.width;
        manager->preserve_surface.height = 32;
        manager->preserve_surface.tile_mode = c.mode;
        EXPECT_EQ(c.matches, cframe_tile_class_matches(manager));
    }
}

// An armed preserve state keeps the tiles for the next frame when they fit:
// the restore flag is set and the request's reload stays; tiles that no
// longer fit hand the contents off by the fallback values.
TEST_F(Flush, AnArmedPreserveKeepsTheTilesOnlyWhenTheirModeStillFits)
{
    const struct {
        const char* name;
        uint8_t mode;
        uint8_t restored;
        uint8_t reload;
    } cases[] = {
        // Target mode 1 renders two samples: mode 6.
        {"tiles fit", 6, 1, 1},
        {"tiles no longer fit", 7, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cframe_manager* manager = Make(0);
        BindColour(manager, 64, 32);
        Bind(manager, CFRAME_ATTACHMENT_DEPTH, 0, Surface(Format(125), 64, 32), 64, 32);
        cframe_manager_set_target_mode(manager, 1, 0);
        Draw draw(CFRAME_COLOUR_BITS(0));
        ASSERT_EQ(0, cframe_add_draw(manager, &draw.record));
        manager->preserve_surface = cframe_preserve_surface{};
        manager->preserve_surface.width = 64;
        manager->preserve_surface.height = 32;
        manager->preserve_surface.tile_mode = c.mode;
        cmar_event* event = nullptr;
        cframe_flush_request request;
        cframe_flush_request_init(&request, manager, &event, 1, 0, 0, 0);
        // These two lines fix the starting point: the request wants a reload and its fallback does
        // not, so the reload value after the prepare tells which of the two was taken.
        ASSERT_EQ(1u, request.reload);
        ASSERT_EQ(0u, request.fallback_reload);
        // Armed by hand between the request's setup and its prepare step, as if the frame before
        // had kept its tiles. The prepare step is where the recorded mode is compared with what
        // the attachments need.
        manager->preserve_state = 2;
        ASSERT_EQ(0, cframe_flush_prepare(&request));
        EXPECT_EQ(c.restored, manager->restore_flag);
        EXPECT_EQ(c.reload, request.reload);
        // Cleared before the commit so that its layer build does not record a tile buffer, which
        // happens in states 1 and 2. The case is decided by then.
        manager->preserve_state = 0;
        ASSERT_EQ(0, cframe_flush_commit(&request));
        ASSERT_NE(nullptr, event);
        EXPECT_EQ(CMAR_EVENT_COMPLETE, Drain(event));
        cmar_event_release(event);
    }
}

// An ended flush that keeps its contents keeps its reload only over a tile
// buffer its own build recorded as keepable from the chain head's frame
// descriptor; any other record takes the fallback values.
namespace {
// Lives outside the test so that the descriptor lambda, which captures nothing, can read the
// values that each case changes.
cframe_preserve_surface g_recorded;
}  // namespace

TEST_F(Flush, OnlyAKeepableTileBufferKeepsTheEndedFramesReload)
{
    // The values are positional, so they must follow the order of the struct's fields. Each case
    // alters one field of this record, which shows that every one of the conditions alone is
    // enough to lose the reload.
    const cframe_preserve_surface keepable = {0, 0, 1, 7, 64, 32, 0x100000, 0};
    const struct {
        const char* name;
        void (*change)(cframe_preserve_surface&);
        uint8_t reload;
    } cases[] = {
        {"keepable", [](cframe_preserve_surface&) {}, 1},
        {"pre-frame work", [](cframe_preserve_surface& p) { p.pre_frame = 1; }, 0},
        {"two render targets", [](cframe_preserve_surface& p) { p.target_count = 2; }, 0},
        {"no depth", [](cframe_preserve_surface& p) { p.no_depth = 1; }, 0},
        {"no tiler heap", [](cframe_preserve_surface& p) { p.heap_pointer = 0; }, 0},
        {"attachment loads", [](cframe_preserve_surface& p) { p.load_attachment = 1; }, 0},
    };
    descriptor_fill = [](uint8_t* fd, uint32_t) {
        cframe_desc_put(fd, Kmd::FBD_WIDTH, g_recorded.width - 1);
        cframe_desc_put(fd, Kmd::FBD_HEIGHT, g_recorded.height - 1);
        cframe_desc_put(fd, Kmd::FBD_HEAP_PTR, g_recorded.heap_pointer);
        cframe_desc_put(fd, Kmd::FBD_NO_DEPTH, g_recorded.no_depth);
        cframe_desc_put(fd, Kmd::FBD_PRE_FRAME, g_recorded.pre_frame);
        cframe_desc_put(fd, Kmd::FBD_LD_ATTACHMENT_ENABLE, g_recorded.load_attachment);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cframe_manager* manager = DrawnFrame(0);
        cframe_manager_set_target_mode(manager, 1, 0);
        g_recorded = keepable;
        c.change(g_recorded);
        // The number of render targets does not pass through the descriptor lambda, so it is
        // handed to the builder separately.
        target_count = g_recorded.target_count;
        cmar_event* event = nullptr;
        cframe_flush_request request;
        cframe_flush_request_init(&request, manager, &event, 1, 0, 0, 0);
        ASSERT_EQ(0u, request.release);
        ASSERT_EQ(0u, request.fallback_reload);
        ASSERT_EQ(0, cframe_flush_prepare(&request));
        // The layer jobs are built in the commit, so the record, and with it the final reload
        // value, is known only after this call. The request has to be read after the commit and
        // not after the prepare.
        ASSERT_EQ(0, cframe_flush_commit(&request));
        EXPECT_EQ(c.reload, request.reload);
        // The record is written in the refused cases too. What changes is whether it may be
        // reused, not whether it is made.
        EXPECT_EQ(g_recorded.heap_pointer, manager->preserve_surface.heap_pointer);
        ASSERT_NE(nullptr, event);
        EXPECT_EQ(CMAR_EVENT_COMPLETE, Drain(event));
        cmar_event_release(event);
    }
}

// A flush that keeps its contents arms its preserve request once its passes
// go out, so its build records the tile buffer it ends with; a released
// frame or a refused pass list arms nothing.  The armed state lasts into the
// next frame until a commit hands the contents off.
TEST_F(Flush, AKeptFrameArmsItsPreserveRequestWhenItsPassesGoOut)
{
    const struct {
        const char* name;
        uint8_t release;
        int refuse;
        uint32_t state;
        uint8_t recorded_targets;
    } cases[] = {
        {"kept contents", 0, 0, 2, 1},
        {"released contents", 1, 0, 0, 0},
        {"refused pass list", 0, 3, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cframe_manager* manager = DrawnFrame(0);
        cframe_manager_set_target_mode(manager, 1, 0);
        // Makes the builder refuse the pass list with this status; 0 lets it through.
        fail_pass_list = c.refuse;
        cmar_event* event = nullptr;
        cframe_flush_request request;
        cframe_flush_request_init(&request, manager, &event, 1, c.release, 0, 0);
        const int prepared = cframe_flush_prepare(&request);
        EXPECT_EQ(c.refuse, prepared);
        // The state is read between the two steps to show that arming belongs to the prepare step:
        // 2 for kept contents, 0 when the contents are released or the passes did not go out.
        EXPECT_EQ(c.state, manager->preserve_state);
        fail_pass_list = 0;
        if (prepared == 0) {
            ASSERT_EQ(0, cframe_flush_commit(&request));
            EXPECT_EQ(c.recorded_targets, manager->preserve_surface.target_count);
            EXPECT_EQ(c.state, manager->preserve_state);
        } else {
            // A request that failed to prepare is not committed. The frame is still there, and
            // with the refusal lifted an ordinary flush takes it out, so this case has an event to
            // drain as well.
            ASSERT_EQ(0, cframe_flush(manager, &event, 1, c.release));
        }
        ASSERT_NE(nullptr, event);
        EXPECT_EQ(CMAR_EVENT_COMPLETE, Drain(event));
        cmar_event_release(event);
    }

    // The next frame's request leaves the armed state as it is; the commit
    // that precedes a flush of several managers makes it a hand-off.
    cframe_manager* manager = DrawnFrame(0);
    cframe_manager_set_target_mode(manager, 1, 0);
    cmar_event* event = nullptr;
    ASSERT_EQ(0, cframe_flush(manager, &event, 1, 0));
    EXPECT_EQ(CMAR_EVENT_COMPLETE, Drain(event));
    cmar_event_release(event);
    event = nullptr;
    ASSERT_EQ(2u, manager->preserve_state);
    Draw draw(CFRAME_COLOUR_BITS(0));
    ASSERT_EQ(0, cframe_add_draw(manager, &draw.record));
    cframe_flush_request request;
    cframe_flush_request_init(&request, manager, &event, 1, 0, 0, 0);
    EXPECT_EQ(2u, manager->preserve_state);
    EXPECT_EQ(0u, request.release);
    EXPECT_EQ(1u, request.reload);
    // Zeroed first, so that bit 0 found set below can only come from the preserve commit.
    manager->layer_refresh.words[0] = 0;
    cframe_manager_preserve_commit(manager);
    EXPECT_EQ(3u, manager->preserve_state);
    EXPECT_EQ(1u, manager->layer_refresh.words[0] & 1u);
    // Setting up a request again is enough to see the new decision. The request asked for release
    // 0, and state 3 turns that into 1.
    cframe_flush_request_init(&request, manager, &event, 1, 0, 0, 0);
    EXPECT_EQ(1u, request.release) << "a committed preserve state hands the contents off";
    EXPECT_EQ(1u, request.reload);

    // So does a list that must stay whole.
    manager->preserve_state = 0;
    ASSERT_NE(nullptr, manager->frame->current);
    manager->frame->current->pinned = 1;
    cframe_flush_request_init(&request, manager, &event, 1, 0, 0, 0);
    EXPECT_EQ(1u, request.release) << "a list that must stay whole hands the contents off";
    EXPECT_EQ(1u, request.reload);
    EXPECT_EQ(0u, manager->preserve_state);
    ASSERT_EQ(0, cframe_flush(manager, &event, 1, 0));
    ASSERT_NE(nullptr, event);
    EXPECT_EQ(CMAR_EVENT_COMPLETE, Drain(event));
    cmar_event_release(event);
}

TEST_F(Flush, PublishingAClearedDepthLayerRecordsTheAbsentWord)
{
    cframe_manager* manager = Make();
    cobj_surface* pair = Surface(Format(129), 16, 16);
    cdeps_tracker* tracker = Tracker();
    Bind(manager, CFRAME_ATTACHMENT_DEPTH, 0, pair, 16, 16, tracker);
    Bind(manager, CFRAME_ATTACHMENT_STENCIL, 0, pair, 16, 16, tracker);
    manager->clear_values.depth = 0.5f;
    manager->clear_values.stencil = 7;
    const struct {
        const char* name;
        uint64_t cleared;
        uint32_t word1;
    } cases[] = {
        {"depth and all stencil bits", CFRAME_DEPTH_STENCIL_BITS, 7},
        {"depth only", CFRAME_DEPTH_BIT, CFRAME_CLEAR_VALUE_UNKNOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manager->frame_clear_mask = c.cleared;
        // The same components are marked dirty and cleared, as a frame leaves them when its clear
        // is its own write.
        manager->attachments.dirty_mask = c.cleared;
        uint32_t record[4];
        // For a depth entry the first word is the depth value and the second the stencil. The
        // stencil counts as known only if the clear covered it; otherwise the unknown marker is
        // written instead of the manager's 7, which that clear did not put into the surface. The
        // last two words have no meaning for depth and are marked unknown too.
        ASSERT_EQ(1, cframe_attachment_clear_record(manager, &manager->attachments.depth, 0, record, 1));
        EXPECT_EQ(WordOf(0.5f), record[0]);
        EXPECT_EQ(c.word1, record[1]);
        EXPECT_EQ(CFRAME_CLEAR_VALUE_UNKNOWN, record[2]);
        EXPECT_EQ(CFRAME_CLEAR_VALUE_UNKNOWN, record[3]);
    }
}

TEST_F(Flush, BuiltInPassQuadsAreInClipSpace)
{
    const struct {
        const char* name;
        uint32_t sample_code;
        cframe_rect rect;
        float left;
        float right;
    } cases[] = {
        {"half of 128", 0, {0, 0, 64, 64}, -1.0f, 0.0f},
        {"four samples shift", 2, {0, 0, 64, 64}, -1.0f - 1.0f / 32.0f * 2.0f / 128.0f,
         0.0f - 1.0f / 32.0f * 2.0f / 128.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cframe_target_description description{};
        description.width = 128;
        description.height = 128;
        description.sample_code = c.sample_code;
        float quad[4][4];
        cframe_pass_quad(&description, &c.rect, quad);
        // The rectangle and the target are both square, so x and y agree at the first and last
        // corner. The fourth component of a vertex is 1, which leaves the positions unscaled.
        EXPECT_FLOAT_EQ(c.left, quad[0][0]);
        EXPECT_FLOAT_EQ(c.left, quad[0][1]);
        EXPECT_FLOAT_EQ(c.right, quad[3][0]);
        EXPECT_FLOAT_EQ(c.right, quad[3][1]);
        EXPECT_FLOAT_EQ(1.0f, quad[2][3]);
    }
}

TEST_F(Flush, APassOfKindFiveHasNoProgramAndRecordsNothing)
{
    cframe_manager* manager = Make();
    BindColour(manager, 16, 16);
    cframe_target_description description{};
    cframe_describe_layer(&description, &manager->attachments, 0);
    cframe_pass_draw pass{};
    pass.description = &description;
    pass.kind = CFRAME_PASS_SAMPLE_MASK;
    pass.rect = {0, 0, 16, 16};
    cstate_draw_layer_entry entries[1];
    cstate_draw_record draw;
    cstate_draw_record_init(&draw, entries, 1);
    // The kind is refused with status 2 before anything is recorded: the draw gains no layer entry
    // and the builder sees no call.
    EXPECT_EQ(2, cframe_record_builtin_pass_draw(manager, &pass, &draw, nullptr));
    EXPECT_EQ(0u, draw.layer_entry_count);
    EXPECT_TRUE(Calls().empty());
}

TEST_F(Flush, QuadVertexBuffersFollowTheirRecordLayout)
{
    cframe_manager* manager = Make();
    for (const bool with_depth : {false, true}) {
        SCOPED_TRACE(with_depth);
        cframe_quad_vertices quad{};
        quad.with_depth = with_depth ? 1 : 0;
        quad.depth = 0.25f;
        const cframe_rect rect = {0, 0, 8, 8};
        cframe_target_description description{};
        description.width = 16;
        description.height = 16;
        cframe_pass_quad(&description, &rect, quad.vertices);
        // Uses values that differ between corners and axes, so that swapped vertices or a wrong
        // stride show up when the buffer is read back.
        const float coords[4][2] = {{1, 2}, {1, 6}, {5, 2}, {5, 6}};
        memcpy(quad.coords, coords, sizeof(coords));
        ASSERT_EQ(0, cframe_write_quad_vertices(&quad, manager->frame, 4));
        const uint32_t components = with_depth ? 3 : 2;
        // Four positions of four floats take 64 bytes. Then come four source coordinates of 2
        // floats, or 3 with depth, which is 16 bytes per component: 96 bytes in all, or 112 with
        // depth. The attribute's stride is therefore 8 or 12, and its offset 64.
        EXPECT_EQ(64u + 16u * components, quad.buffer_size);
        EXPECT_EQ(4u * components, cframe_job_get(quad.attribute, CFRAME_ATTR_STRIDE));
        EXPECT_EQ(64u, cframe_job_get(quad.attribute, CFRAME_ATTR_OFFSET));
        EXPECT_EQ(with_depth ? 80u : 72u, quad.attribute[3]);
        EXPECT_EQ(0x10u, cframe_job_get(quad.attribute, CFRAME_ATTR_THIRD));
        EXPECT_EQ(88u, quad.attribute[11]);
        EXPECT_EQ(quad.buffer, cframe_job_get(quad.buffer_record, CFRAME_BUFFER_ADDRESS));
        // The vertex data, then where each vertex reads its source.
        const float* data = reinterpret_cast<const float*>(quad.buffer);
        EXPECT_EQ(0, memcmp(quad.vertices, data, sizeof(quad.vertices)));
        // Sixteen floats are the 64 bytes of positions, so this is where the attribute's offset
        // points.
        const float* read = data + 16;
        for (uint32_t v = 0; v < 4; ++v) {
            SCOPED_TRACE(v);
            EXPECT_EQ(coords[v][0], read[v * components]);
            EXPECT_EQ(coords[v][1], read[v * components + 1]);
            if (with_depth) {
                // The third component is not the depth as given: 0.25 is read back as 0.75.
                EXPECT_FLOAT_EQ(0.75f, read[v * components + 2]);
            }
        }
    }
}

TEST_F(Flush, RectanglesBecomeQuadCorners)
{
    float out[8];
    const cframe_rect rect = {1, 2, 3, 4};
    cframe_rect_to_quad(out, &rect);
    // The corners go down the left side first and then down the right: (x0, y0), (x0, y1), (x1,
    // y0), (x1, y1). Swapping the middle two would turn the quad inside out.
    const float expected[8] = {1, 2, 1, 4, 3, 2, 3, 4};
    EXPECT_EQ(0, memcmp(expected, out, sizeof(out)));
}

// Frame start: snapshot restores, then preloads, then the pending clear.
TEST_F(Flush, TheFrameStartLoadsBeforeItClears)
{
    cframe_manager* manager = Make(0);
    BindColour(manager, 16, 16);
    cframe_target_description description{};
    cframe_describe_layer(&description, &manager->attachments, 0);
    manager->layers[0].snapshot = cframe_snapshot_create(context, manager->layout_words, &description);
    ASSERT_NE(nullptr, manager->layers[0].snapshot);
    manager->attachments.preload_mask = CFRAME_COLOUR_BITS(0);
    manager->pending_clear_mask = CFRAME_DEPTH_BIT;
    Draw draw(CFRAME_COLOUR_BITS(0));
    // The draw has to read colour 0. Old contents are brought in for what a draw reads, and here
    // both the snapshot and the preload offer them.
    draw.record.read_mask = CFRAME_COLOUR_BITS(0);
    ASSERT_EQ(0, cframe_add_draw(manager, &draw.record));
    std::vector<std::string> order;
    for (const cframe_test::BuilderCall& call : Calls()) {
        order.push_back(call.what);
    }
    // The snapshot restore shows up as a pass draw. Its place before the load matters because both
    // supply earlier contents, and the clear comes last so that neither can overwrite it.
    EXPECT_EQ((std::vector<std::string>{"pass draw", "load", "clear pass"}), order);
    EXPECT_EQ(nullptr, manager->layers[0].snapshot) << "the restore took the snapshot";
}

// The frame start drops what it loaded from the preload mask, unless the
// tile-state load asked it to keep it.
TEST_F(Flush, TheFrameStartKeepsItsPreloadsWhenTheLoadAsks)
{
    for (const uint8_t keep : {0, 1}) {
        SCOPED_TRACE(int(keep));
        cframe_manager* manager = Make(0);
        BindColour(manager, 16, 16);
        manager->attachments.preload_mask = CFRAME_COLOUR_BITS(0);
        load_keeps = keep;
        ClearCalls();
        Draw draw(CFRAME_COLOUR_BITS(0));
        draw.record.read_mask = CFRAME_COLOUR_BITS(0);
        const int status = cframe_add_draw(manager, &draw.record);
        // Reset before the status is checked, so a failed draw cannot carry the setting over into
        // later work of the fixture.
        load_keeps = 0;
        ASSERT_EQ(0, status);
        bool loaded = false;
        for (const cframe_test::BuilderCall& call : Calls()) {
            loaded = loaded || call.what == "load";
        }
        EXPECT_TRUE(loaded);
        EXPECT_EQ(keep != 0 ? CFRAME_COLOUR_BITS(0) : 0u, manager->attachments.preload_mask);
        // The loaded mask gets the bits in both rounds. Keeping the preload changes what is asked
        // for later, not the fact that this frame has loaded it.
        EXPECT_EQ(CFRAME_COLOUR_BITS(0), manager->attachments.loaded_mask & CFRAME_COLOUR_BITS(0));
    }
}

// A layered frame restores from a snapshot only the layer that holds one;
// the others keep the ordinary load.
TEST_F(Flush, OnlyTheLayerWithASnapshotIsRestoredFromIt)
{
    cframe_manager* manager = Make(0);
    BindLayers(manager, CFRAME_ATTACHMENT_COLOUR, {Surface(Format(37), 16, 16), Surface(Format(37), 16, 16)}, 16, 16);
    ASSERT_EQ(2u, manager->layer_count);
    cframe_target_description description{};
    cframe_describe_layer(&description, &manager->attachments, 1);
    // Just layer 1 is given a snapshot, although colour 0 is due to be loaded in both layers. The
    // description it is made from must be that layer's own.
    manager->layers[1].snapshot = cframe_snapshot_create(context, cframe_manager_frame_state(manager), &description);
    ASSERT_NE(nullptr, manager->layers[1].snapshot);
    manager->attachments.preload_mask = CFRAME_COLOUR_BITS(0);
    Draw draw(CFRAME_COLOUR_BITS(0));
    draw.record.read_mask = CFRAME_COLOUR_BITS(0);
    ClearCalls();
    ASSERT_EQ(0, cframe_add_draw(manager, &draw.record));
    std::vector<uint32_t> restored;
    std::vector<uint32_t> loaded;
    for (const cframe_test::BuilderCall& call : Calls()) {
        if (call.what == "pass draw") {
            restored.push_back(call.layer);
        } else if (call.what == "load") {
            loaded.push_back(call.layer);
        }
    }
    EXPECT_EQ(std::vector<uint32_t>{1}, restored);
    EXPECT_EQ(1u, manager->layers[1].bytes[0]) << "layer 1's colour is restored";
    EXPECT_EQ(0u, manager->layers[0].bytes[0]);
    EXPECT_EQ(nullptr, manager->layers[1].snapshot);
    ASSERT_FALSE(loaded.empty());
    // Layer 0 has no snapshot, so it must appear in the ordinary loads, and as the first of them.
    EXPECT_EQ(0u, loaded[0]) << "layer 0 is loaded as usual";
}

// A layer snapshot remembers the frame it was taken from: the frame
// state's two words as they were when the preserving flush made it.
TEST_F(Flush, LayerSnapshotsRecordTheFrameTheyWereTakenFrom)
{
    cframe_manager* manager = DrawnFrame();
    const uint32_t* state = cframe_manager_frame_state(manager);
    ASSERT_NE(nullptr, state);
    // The two words are copied out before the snapshots are made, because the state they come from
    // belongs to the manager and may move on.
    const uint32_t key[2] = {state[0], state[1]};
    ASSERT_EQ(0, cframe_flush_layer_snapshots(manager));
    const cframe_attachment_snapshot* snapshot = manager->layers[0].snapshot;
    ASSERT_NE(nullptr, snapshot);
    EXPECT_EQ(key[0], snapshot->frame_identity[0]);
    EXPECT_EQ(key[1], snapshot->frame_identity[1]);
    // The snapshot also keeps a pointer to the manager's frame state itself. Together with the
    // copied words this allows a later comparison of the frame then with the frame now.
    EXPECT_EQ(state, snapshot->frame_state);
    cmar_event* event = nullptr;
    // The frame still holds its draw after the snapshots are taken, so it is ended here and its
    // jobs are drained before the test finishes.
    ASSERT_EQ(0, cframe_flush(manager, &event, 1, 1));
    EXPECT_EQ(CMAR_EVENT_COMPLETE, Drain(event));
    cmar_event_release(event);
}

// The view index of each kind's views is the slice each layer was bound
// with; a view beyond the entry's views, or a kind without an entry, is 0.
TEST_F(Flush, ViewIndexesAreTheSlicesTheLayersWereBoundWith)
{
    cframe_manager* manager = Make(0);
    std::vector<cframe_render_target> targets;
    cobj_surface* deep = Surface(Format(37), 16, 16, 8);
    cobj_surface_instance* instance = cobj_surface_get_instance(deep);
    // The slices are out of order and differ from the view numbers, so returning the view's
    // position instead of its slice would be noticed.
    for (uint32_t slice : {5u, 2u, 7u}) {
        cframe_render_target target = {
            instance, [](void* p) { cobj_surface_instance_retain(static_cast<cobj_surface_instance*>(p)); },
            [](void* p) { cobj_surface_instance_release(static_cast<cobj_surface_instance*>(p)); },
            Tracker(), 16, 16, cobj_surface_get_format(deep), 1, deep};
        target.slice = slice;
        targets.push_back(target);
    }
    ASSERT_EQ(0, cframe_set_render_target(manager, CFRAME_ATTACHMENT_COLOUR, 3, targets.data(), 3, 0));
    targets[0].slice = 4;
    ASSERT_EQ(0, cframe_set_render_target(manager, CFRAME_ATTACHMENT_DEPTH_STENCIL, 0, targets.data(), 1, 0));
    // The targets carried retain and release functions for the instance, so the bindings hold
    // references of their own and the test's can go.
    cobj_surface_instance_release(instance);
    const struct {
        uint32_t kind;
        uint32_t index;
        uint32_t view;
        uint32_t expected;
    } cases[] = {
        {CFRAME_ATTACHMENT_COLOUR, 3, 0, 5},
        {CFRAME_ATTACHMENT_COLOUR, 3, 1, 2},
        {CFRAME_ATTACHMENT_COLOUR, 3, 2, 7},
        {CFRAME_ATTACHMENT_COLOUR, 3, 3, 0},
        {CFRAME_ATTACHMENT_COLOUR, 0, 0, 0},
        {CFRAME_ATTACHMENT_COLOUR, CFRAME_COLOUR_ATTACHMENTS, 0, 0},
        {CFRAME_ATTACHMENT_DEPTH_STENCIL, 0, 0, 4},
        {CFRAME_ATTACHMENT_DEPTH, 0, 0, 4},
        {CFRAME_ATTACHMENT_STENCIL, 0, 0, 4},  // a depth-stencil binding binds both halves
        {CFRAME_ATTACHMENT_STENCIL, 0, 1, 0},
        {7, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " index " << c.index << " view " << c.view);
        EXPECT_EQ(c.expected, cframe_manager_view_index(manager, c.kind, c.index, c.view));
    }
}

// An instance's auxiliary record is asked for by element size: the address
// is that of the record's memory; a size with no record leaves out alone.
TEST_F(Flush, AuxiliaryAddressesAreThoseOfTheInstancesRecord)
{
    cobj_surface* surface = Surface(Format(37), 64, 32);
    cobj_surface_instance* instance = cobj_surface_get_instance(surface);
    uint64_t address = 0;
    // A null instance and a null output are both refused with status 3.
    EXPECT_EQ(3, cframe_instance_aux_address(nullptr, 32, &address));
    EXPECT_EQ(3, cframe_instance_aux_address(instance, 32, nullptr));
    ASSERT_EQ(0, cframe_instance_aux_address(instance, 32, &address));
    cobj_crc_buffer* record = nullptr;
    // Asks the surface module for the same record directly, so that the address can be compared
    // with the memory behind it.
    ASSERT_EQ(0, cobj_surface_instance_get_aux(instance, 32, &record));
    ASSERT_NE(nullptr, record);
    EXPECT_NE(0u, address);
    EXPECT_EQ(record->memory.address, address);
    uint64_t again = 0;
    ASSERT_EQ(0, cframe_instance_aux_address(instance, 32, &again));
    EXPECT_EQ(address, again) << "the record is made once";
    cobj_surface* other = Surface(Format(37), 64, 32);
    cobj_surface_instance* odd = cobj_surface_get_instance(other);
    // Filled with a marker beforehand, because an element size without a record still returns 0
    // for success. A caller has to preset the address to notice that none was written.
    uint64_t untouched = 0x1234;
    EXPECT_EQ(0, cframe_instance_aux_address(odd, 24, &untouched)) << "no record for 24-bit elements";
    EXPECT_EQ(0x1234u, untouched);
    cobj_surface_instance_release(odd);
    cobj_surface_instance_release(instance);
}

TEST_F(Flush, NineTargetsLoadColourInSeparatePasses)
{
    cframe_manager* manager = Make(0);
    // Fills all eight colour slots. With the depth bound below that makes nine targets to load in
    // one frame.
    for (uint32_t i = 0; i < CFRAME_COLOUR_ATTACHMENTS; ++i) {
        Bind(manager, CFRAME_ATTACHMENT_COLOUR, i, Surface(Format(37), 16, 16), 16, 16);
    }
    Bind(manager, CFRAME_ATTACHMENT_DEPTH, 0, Surface(Format(129), 16, 16), 16, 16);
    ASSERT_EQ(0, cframe_manager_refresh_attachments(manager, 0, 0));
    manager->attachments.preload_mask = manager->attachments.bound_mask;
    Draw draw(CFRAME_COLOUR_BITS(0));
    draw.record.read_mask = manager->attachments.bound_mask;
    ASSERT_EQ(0, cframe_add_draw(manager, &draw.record));
    uint32_t separate = 0;
    uint64_t loaded = 0;
    for (const cframe_test::BuilderCall& call : Calls()) {
        if (call.what == "pass draw") {
            ++separate;
            // The mask is still 0 for as long as no tile load has been seen, so this fails if any
            // colour pass comes after it.
            EXPECT_EQ(0u, loaded) << "colour passes come before the tile load";
        } else if (call.what == "load") {
            loaded = call.mask;
        }
    }
    EXPECT_EQ(8u, separate);
    EXPECT_EQ(CFRAME_DEPTH_BIT, loaded & CFRAME_ALL_COMPONENTS) << "depth loads through the tile state";
}

}  // namespace flush_test

#include "gles/cframe/transfer/cframe_copy_region.h"

namespace flush_test {

TEST_F(Flush, RegionCopiesGetSurfacesOfWholeTilesInAPlainFormat)
{
    // A side is rounded up to a multiple of 32: 1 becomes 32, 33 becomes 64, and exact multiples
    // stay as they are.
    const struct {
        uint32_t side;
        uint32_t extent;
    } sides[] = {{33, 64}, {1, 32}, {32, 32}, {64, 64}};
    for (const auto& c : sides) {
        EXPECT_EQ(c.extent, cframe_copy_surface_extent(c.side)) << c.side;
    }
    const uint32_t selectors[4] = {0, 1, 2, 3};
    // Some formats are copied as a plainer one, 213 as 64 and 203 as 37, while 37 is already plain
    // and is left alone.
    const struct {
        uint32_t source;
        uint32_t copied;
    } formats[] = {{213, 64}, {203, 37}, {37, 37}};
    for (const auto& c : formats) {
        const cobj_format source = cobj_format_make(c.source, selectors, 4, 0);
        EXPECT_EQ(c.copied, cobj_format_id(cframe_copy_format(source, 0))) << c.source;
    }
    // Whatever layout the source has, the copy is linear and uncompressed;
    // keeping the compression keeps the layout and the VRLC bit.
    const uint64_t vrlc = 1ull << 33;
    for (uint32_t layout : {0u, 1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(layout);
        const cobj_format source = cobj_format_make(37, selectors, 4, layout) | vrlc;
        const cobj_format plain = cframe_copy_format(source, 0);
        EXPECT_EQ(0u, cobj_format_layout(plain));
        EXPECT_EQ(0u, plain & vrlc);
        EXPECT_EQ(37u, cobj_format_id(plain));
        EXPECT_EQ(source, cframe_copy_format(source, 1));
    }
}

TEST_F(Flush, ARegionCopyIntoAFreshSurfaceCompletesWithItsEvent)
{
    cframe_manager* manager = Make(0);
    BindColour(manager, 64, 32);
    const cframe_copy_region region = {0, 0, 33, 1};
    cmar_event* event = nullptr;
    // After the region come the attachment's kind and index, then the layer, then whether the
    // compression is kept. The last flag before the event asks for a single attachment. The caller
    // receives a reference to both the copy and the event and releases each.
    cobj_surface_instance* copy =
        cframe_copy_region_pass(manager, &region, CFRAME_ATTACHMENT_COLOUR, 0, 0, 0, 0, 0, &event);
    ASSERT_NE(nullptr, copy);
    ASSERT_NE(nullptr, event);
    cobj_surface_body* body = cobj_surface_instance_body(copy);
    ASSERT_NE(nullptr, body);
    // The region is 33 x 1 pixels, and each side is rounded up to whole tiles by itself, which
    // gives 64 x 32.
    EXPECT_EQ(64u, body->width);
    EXPECT_EQ(32u, body->height);
    EXPECT_EQ(CMAR_EVENT_COMPLETE, Drain(event));
    cmar_event_release(event);
    cobj_surface_instance_release(copy);

    // A source in 16 x 16 tiles still gives a linear copy.
    cframe_manager* tiled = Make(0);
    const uint32_t selectors[4] = {0, 1, 2, 3};
    Bind(tiled, CFRAME_ATTACHMENT_COLOUR, 0, Surface(cobj_format_make(37, selectors, 4, 1), 64, 32), 64, 32);
    copy = cframe_copy_region_pass(tiled, &region, CFRAME_ATTACHMENT_COLOUR, 0, 0, 0, 0, 0, &event);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(0u, cobj_format_layout(cobj_surface_instance_body(copy)->format));
    EXPECT_EQ(CMAR_EVENT_COMPLETE, Drain(event));
    cmar_event_release(event);
    cobj_surface_instance_release(copy);
}

// A clear that restarts coarse Z under a depth function that needs the
// restart counted tells the owner framebuffer's context, through the hook
// the GL state registers; a manager without an owner tells nobody.
struct OwnerChange {
    void* owner;
    uint32_t kind;
};
// The registered function has no captures, so the changes it is told about are collected here.
std::vector<OwnerChange> g_owner_changes;

TEST_F(Flush, AClearsCoarseZRestartCountsAChangeInTheOwnersContext)
{
    const cframe_owner_change_fn previous =
        cframe_owner_change_register([](void* owner, uint32_t kind) { g_owner_changes.push_back({owner, kind}); });
    int framebuffer = 0;
    const cframe_rect scissor = {0, 0, 8, 8};
    const struct {
        uint8_t func;
        bool owned;
        bool scissored;
        uint64_t mask;
        bool counted;
    } cases[] = {
        {1, true, false, CFRAME_COLOUR_BITS(0), true},  {3, true, false, CFRAME_COLOUR_BITS(0), true},
        {4, true, false, CFRAME_COLOUR_BITS(0), true},  {6, true, false, CFRAME_COLOUR_BITS(0), true},
        {2, true, false, CFRAME_COLOUR_BITS(0), false}, {5, true, false, CFRAME_COLOUR_BITS(0), false},
        {1, true, true, CFRAME_DEPTH_BIT, true},        {1, true, true, CFRAME_COLOUR_BITS(0), false},
        {1, false, false, CFRAME_COLOUR_BITS(0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "func " << int(c.func) << ", owned " << c.owned << ", scissored "
                                        << c.scissored << ", mask " << std::hex << c.mask);
        cframe_manager* manager = Make(0);
        BindColour(manager, 64, 32);
        Bind(manager, CFRAME_ATTACHMENT_DEPTH, 0, Surface(Format(37), 64, 32), 64, 32);
        manager->owner_framebuffer = c.owned ? &framebuffer : nullptr;
        manager->cz_state.cz_func = c.func;
        // Emptied after the binding and before the clear, so that the size checked below is that
        // of the clear alone.
        g_owner_changes.clear();
        const cframe_clear_block values{};
        EXPECT_EQ(0, cframe_clear_rect(manager, nullptr, c.mask, &values, c.scissored ? &scissor : nullptr, nullptr));
        // Fatal on purpose, since the lines below read the first entry. It also demands exactly
        // one change, not one for each attachment.
        ASSERT_EQ(c.counted ? 1u : 0u, g_owner_changes.size());
        if (c.counted) {
            EXPECT_EQ(static_cast<void*>(&framebuffer), g_owner_changes[0].owner);
            EXPECT_EQ(0u, g_owner_changes[0].kind);
        }
        // The owner is a local variable of the test, so the pointer to it is taken out of the
        // manager, which is not destroyed here.
        manager->owner_framebuffer = nullptr;
    }
    // The registration is global, so the function found at the start is put back for other users.
    cframe_owner_change_register(previous);
}

// A target asked for writing is the instance its tracker hands a writer
// that overwrites it all (a new one over undefined contents), and the ask
// resets a damage box that reaches past the render area, even when
// nothing is bound there.
TEST_F(Flush, ATargetForWritingComesFromItsTrackerAndResetsTheDamageBox)
{
    cframe_manager* manager = Make(0);
    cobj_surface* surface = Surface(Format(37), 64, 32);
    cdeps_tracker* tracker = Tracker();
    Bind(manager, CFRAME_ATTACHMENT_COLOUR, 0, surface, 64, 32, tracker);
    const cframe_rect inside[] = {{4, 4, 9, 9}};
    // An unset region reads as 0 to 0xFFFF, which reaches past a 64 x 32 target. Asking for
    // writing cuts it to the inclusive box 0..63 by 0..31, also in the row where colour 1 is
    // unbound and the call fails with 3. Reading leaves the box alone, and so does a box that
    // already fits.
    const struct {
        const char* name;
        bool cleared_region;  // else a region inside the area
        uint32_t index;
        int for_writing;
        int status;
        cframe_rect box;
    } cases[] = {
        {"read", true, 0, 0, 0, {0, 0, 0xFFFF, 0xFFFF}},
        {"written", true, 0, 1, 0, {0, 0, 63, 31}},
        {"written, nothing bound", true, 1, 1, 3, {0, 0, 63, 31}},
        {"written, box inside", false, 0, 1, 0, {4, 4, 9, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The region is set anew for each case, as the case before may have changed the box.
        if (c.cleared_region) {
            ASSERT_EQ(0, cframe_clear_damage_region(manager));
        } else {
            ASSERT_EQ(0, cframe_set_damage_region(manager, 1, inside));
        }
        void* instance = nullptr;
        EXPECT_EQ(c.status, cframe_get_render_target(manager, CFRAME_ATTACHMENT_COLOUR, c.index, &instance, nullptr,
                                                     c.for_writing));
        const cframe_rect box = cframe_manager_get_damage_bounds(manager);
        EXPECT_EQ(c.box.x0, box.x0);
        EXPECT_EQ(c.box.y0, box.y0);
        EXPECT_EQ(c.box.x1, box.x1);
        EXPECT_EQ(c.box.y1, box.y1);
        if (instance != nullptr) {
            cobj_surface_instance_release(static_cast<cobj_surface_instance*>(instance));
        }
    }

    // Over undefined contents the writer gets a fresh instance, which the
    // surface then holds; a reader gets the bound view's.
    cobj_surface_instance* bound = cobj_surface_get_instance(surface);
    // With undefined contents there is nothing a writer would have to keep, and this is what
    // allows the tracker to hand out a new instance.
    cdeps_tracker_set_state(tracker, CDEPS_STATE_UNDEFINED);
    void* read = nullptr;
    // The reader has to ask first. The writer's request replaces the instance the surface holds,
    // and the old one would then no longer be compared under the same conditions.
    ASSERT_EQ(0, cframe_get_render_target(manager, CFRAME_ATTACHMENT_COLOUR, 0, &read, nullptr, 0));
    EXPECT_EQ(bound, read);
    void* written = nullptr;
    cdeps_tracker* handed = nullptr;
    ASSERT_EQ(0, cframe_get_render_target(manager, CFRAME_ATTACHMENT_COLOUR, 0, &written, &handed, 1));
    EXPECT_EQ(tracker, handed);
    ASSERT_NE(nullptr, written);
    EXPECT_NE(bound, written);
    cobj_surface_instance* current = cobj_surface_get_instance(surface);
    EXPECT_EQ(current, written);
    // Four references are given back in all: those of the two lookups on the surface and those of
    // the two render target requests, each of which the caller owns.
    cobj_surface_instance_release(current);
    cobj_surface_instance_release(static_cast<cobj_surface_instance*>(written));
    cobj_surface_instance_release(static_cast<cobj_surface_instance*>(read));
    cobj_surface_instance_release(bound);
}

// A copy that keeps a multisampled source's compression stores every
// sample into a surface with a layer for each, laid out as the device's
// two tiling options choose and still compressed; without either the
// copy is a plain single-sample one.
TEST_F(Flush, ACompressionKeepingCopyOfAMultisampledSourceKeepsItsSamples)
{
    const uint32_t selectors[4] = {0, 1, 2, 3};
    const cobj_format source = cobj_format_make(37, selectors, 4, COBJ_LAYOUT_ADAPTIVE_64) | COBJ_FORMAT_VRLC_BIT;
    const struct {
        int keep;
        uint32_t samples_mode;
        uint8_t options[2];
        uint32_t layout;
        bool vrlc;
        uint32_t storage_mode;
        uint32_t samples;
    } cases[] = {
        {1, 2, {0, 1}, COBJ_LAYOUT_TILED_32X4, true, 3, 4},
        {1, 2, {2, 1}, COBJ_LAYOUT_TILED_32X4, true, 3, 4},
        {1, 2, {1, 1}, COBJ_LAYOUT_ADAPTIVE_64, true, 3, 4},
        {1, 2, {0, 0}, COBJ_LAYOUT_ADAPTIVE_64, true, 3, 4},
        {1, 1, {0, 1}, COBJ_LAYOUT_TILED_32X4, true, 3, 2},
        {1, 0, {0, 1}, COBJ_LAYOUT_ADAPTIVE_64, true, 0, 1},
        {0, 2, {0, 1}, COBJ_LAYOUT_LINEAR, false, 0, 1},
    };
    cframe_module_state* module = cframe_module_of(context);
    ASSERT_NE(nullptr, module);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "keep " << c.keep << ", samples mode " << c.samples_mode << ", options "
                                        << int(c.options[0]) << int(c.options[1]));
        cframe_manager* manager = Make(0);
        Bind(manager, CFRAME_ATTACHMENT_COLOUR, 0, Surface(source, 64, 64), 64, 64);
        ASSERT_EQ(0, cframe_manager_set_target_mode(manager, c.samples_mode, 0));
        module->tiling_options[0] = c.options[0];
        module->tiling_options[1] = c.options[1];
        const cframe_copy_region region = {0, 0, 16, 16};
        cmar_event* event = nullptr;
        cobj_surface_instance* copy =
            cframe_copy_region_pass(manager, &region, CFRAME_ATTACHMENT_COLOUR, 0, 0, c.keep, 0, 0, &event);
        // The options belong to the module state and would also change later copies, so they are
        // reset before the first assertion that can end the test.
        module->tiling_options[0] = 0;
        module->tiling_options[1] = 0;
        ASSERT_NE(nullptr, copy);
        const cobj_surface_body* body = cobj_surface_instance_body(copy);
        ASSERT_NE(nullptr, body);
        EXPECT_EQ(32u, body->width);
        EXPECT_EQ(32u, body->height);
        EXPECT_EQ(c.samples, body->layers) << "a layer per sample kept";
        EXPECT_EQ(c.layout, cobj_format_layout(body->format));
        EXPECT_EQ(c.vrlc, (body->format & COBJ_FORMAT_VRLC_BIT) != 0);
        // What the copy's frame descriptor is built from.
        EXPECT_EQ(copy, last_description.slots[0].instance);
        EXPECT_EQ(body->format, last_description.slots[0].format);
        EXPECT_EQ(c.storage_mode, last_description.mode);
        // The sample code remains the source's in every case, even where the copy stores one
        // sample: rendering still runs with all samples, and only the storage mode tells whether
        // they are kept.
        EXPECT_EQ(c.samples_mode, last_description.sample_code);
        EXPECT_EQ(CMAR_EVENT_COMPLETE, Drain(event));
        cmar_event_release(event);
        cobj_surface_instance_release(copy);
    }
}

// A framebuffer's clear draw takes the view value of the last attachment
// it clears as the view mode, and a view mode clears one layer for all.
TEST_F(Flush, AFramebuffersClearDrawTakesTheViewModeOfItsLastAttachment)
{
    int framebuffer = 0;
    const struct {
        bool owned;
        int32_t colour_value;
        int32_t depth_value;
        uint64_t mask;
        uint8_t view_mode;
        uint32_t layers;
    } cases[] = {
        {false, 2, 0, CFRAME_COLOUR_BITS(0), 0, 2},
        {true, 2, 0, CFRAME_COLOUR_BITS(0), 2, 1},
        {true, -1, 0, CFRAME_COLOUR_BITS(0), 0, 2},
        {true, 1, 0, CFRAME_COLOUR_BITS(0) | CFRAME_DEPTH_BIT, 1, 1},
        {true, 0, 2, CFRAME_DEPTH_BIT, 2, 1},
        {true, 0, 2, CFRAME_COLOUR_BITS(0) | CFRAME_DEPTH_BIT, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "owned " << c.owned << ", mask " << std::hex << c.mask);
        cframe_manager* manager = Make(0);
        BindLayers(manager, CFRAME_ATTACHMENT_COLOUR, {Surface(Format(37), 64, 32), Surface(Format(37), 64, 32)},
                   64, 32);
        BindLayers(manager, CFRAME_ATTACHMENT_DEPTH, {Surface(Format(37), 64, 32), Surface(Format(37), 64, 32)},
                   64, 32);
        ASSERT_EQ(2u, manager->layer_count);
        manager->owner_framebuffer = c.owned ? &framebuffer : nullptr;
        manager->attachments.colour[0].view_value = c.colour_value;
        manager->attachments.depth.view_value = c.depth_value;
        ClearCalls();
        const cframe_clear_block values{};
        const cframe_rect scissor = {0, 0, 8, 8};
        ASSERT_EQ(0, cframe_clear_rect(manager, nullptr, c.mask, &values, &scissor, nullptr));
        EXPECT_EQ(c.view_mode, manager->multiview_mode);
        std::vector<uint32_t> layers;
        for (const cframe_test::BuilderCall& call : Calls()) {
            if (call.what == "clear pass") {
                layers.push_back(call.layer);
            }
        }
        // For a clear pass the recorded layer number is the count of layers it covers. The
        // comparison also demands a single pass for the whole clear.
        EXPECT_EQ(std::vector<uint32_t>{c.layers}, layers);
        manager->owner_framebuffer = nullptr;
    }
}

// A region copy of a frame whose colour 0 is marked for redrawing redraws
// that view in every layer and submits the redraw before the copy's chain.
TEST_F(Flush, ARegionCopyRedrawsAMarkedColourViewBeforeItsChain)
{
    for (const uint8_t marked : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "marked " << int(marked));
        cframe_manager* manager = Make(0);
        BindLayers(manager, CFRAME_ATTACHMENT_COLOUR, {Surface(Format(37), 64, 32), Surface(Format(37), 64, 32)},
                   64, 32);
        ASSERT_EQ(2u, manager->layer_count);
        manager->attachments.colour[0].redraw = marked;
        Draw draw(CFRAME_COLOUR_BITS(0));
        ASSERT_EQ(0, cframe_add_draw(manager, &draw.record));
        // Drops the calls made while the frame was recorded, so that each pass draw seen below
        // belongs to the copy.
        ClearCalls();
        const cframe_copy_region region = {0, 0, 16, 16};
        cmar_event* event = nullptr;
        cobj_surface_instance* copy =
            cframe_copy_region_pass(manager, &region, CFRAME_ATTACHMENT_COLOUR, 0, 1, 0, 0, 0, &event);
        ASSERT_NE(nullptr, copy);
        EXPECT_EQ(CMAR_EVENT_COMPLETE, Drain(event));
        cmar_event_release(event);
        cobj_surface_instance_release(copy);
        std::vector<uint32_t> redrawn;
        size_t redraw_list = 0;
        size_t last_chain = 0;
        const std::vector<cframe_test::BuilderCall> calls = Calls();
        for (size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].what == "pass draw") {
                redrawn.push_back(calls[i].layer);
            } else if (calls[i].what == "pass list" && !redrawn.empty() && redraw_list == 0) {
                redraw_list = i;
            } else if (calls[i].what == "chain") {
                last_chain = i;
            }
        }
        if (marked == 0) {
            EXPECT_TRUE(redrawn.empty());
            continue;
        }
        // The copy asks for layer 1 alone, yet the marked view is redrawn in both layers.
        EXPECT_EQ((std::vector<uint32_t>{0, 1}), redrawn);
        EXPECT_NE(0u, redraw_list) << "the redraw's pass list is submitted";
        EXPECT_LT(redraw_list, last_chain) << "before the copy's chain";
    }
}

// A region copy describes every bound attachment, or only the copied one
// when the copy or the attachment set asks for a single attachment: a
// single colour attachment becomes the copy frame's colour 0, stored in
// full.  The description is marked as a copy, whose colour 0 loads from
// the copied slot, unless the copy's frame stores another colour: a copy
// of colour 1 beside the frame's own colour 0, or a colour the frame wrote.
TEST_F(Flush, ARegionCopyDescribesOnlyItsAttachmentWhenSingleIsAsked)
{
    const struct {
        int single;
        uint8_t set_single;
        uint32_t kind;
        uint32_t index;
        bool colour1_written;
        uint32_t slot;  // where the description names the copy
        bool depth_described;
        uint8_t marked;
    } cases[] = {
        {0, 0, CFRAME_ATTACHMENT_COLOUR, 0, false, 0, true, 1},
        {0, 0, CFRAME_ATTACHMENT_COLOUR, 0, true, 0, true, 0},
        {1, 0, CFRAME_ATTACHMENT_COLOUR, 0, true, 0, false, 1},
        {0, 1, CFRAME_ATTACHMENT_COLOUR, 0, false, 0, false, 1},
        {1, 0, CFRAME_ATTACHMENT_COLOUR, 1, false, 0, false, 1},
        {0, 1, CFRAME_ATTACHMENT_COLOUR, 1, true, 0, false, 1},
        {0, 0, CFRAME_ATTACHMENT_COLOUR, 1, false, 1, true, 0},
        {1, 0, CFRAME_ATTACHMENT_DEPTH, 0, true, CFRAME_SLOT_DEPTH, true, 1},
        {0, 0, CFRAME_ATTACHMENT_DEPTH, 0, false, CFRAME_SLOT_DEPTH, true, 1},
        {0, 0, CFRAME_ATTACHMENT_DEPTH, 0, true, CFRAME_SLOT_DEPTH, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "single " << c.single << ", set " << int(c.set_single) << ", kind "
                                        << c.kind << ", index " << c.index << ", colour 1 written "
                                        << c.colour1_written);
        cframe_manager* manager = Make(0);
        BindColour(manager, 64, 32);
        Bind(manager, CFRAME_ATTACHMENT_COLOUR, 1, Surface(Format(37), 64, 32), 64, 32);
        Bind(manager, CFRAME_ATTACHMENT_DEPTH, 0, Surface(Format(37), 64, 32), 64, 32);
        manager->attachments.copies_single = c.set_single;
        if (c.colour1_written) {
            // Marks colour 1 as written without recording a draw; the dirty bit is what the copy
            // looks at.
            manager->attachments.dirty_mask |= CFRAME_COLOUR_BITS(1);
        }
        const cframe_copy_region region = {0, 0, 16, 16};
        cmar_event* event = nullptr;
        cobj_surface_instance* copy =
            cframe_copy_region_pass(manager, &region, c.kind, c.index, 0, 0, 0, c.single, &event);
        ASSERT_NE(nullptr, copy);
        const cframe_target_description& d = last_description;
        EXPECT_EQ(copy, d.slots[c.slot].instance) << "the copy's own description";
        EXPECT_EQ(c.depth_described, d.slots[CFRAME_SLOT_DEPTH].instance != nullptr);
        const bool single = c.single != 0 || c.set_single != 0;
        if (single && c.kind == CFRAME_ATTACHMENT_COLOUR) {
            EXPECT_EQ(CFRAME_COLOUR_BITS(0), d.slots[0].store_mask) << "the kind's colour-0 mask";
            EXPECT_EQ(1u, d.colour_count);
            EXPECT_EQ(nullptr, d.slots[1].instance);
        }
        EXPECT_EQ(c.marked, d.copy_source);
        if (c.marked != 0) {
            // The slot to load from is the original attachment's. A single copy of colour 1 is
            // stored through slot 0 while this still says 1, and for a depth copy it is 0.
            EXPECT_EQ(c.kind == CFRAME_ATTACHMENT_COLOUR ? c.index : 0u, d.copy_slot);
        }
        EXPECT_EQ(CMAR_EVENT_COMPLETE, Drain(event));
        cmar_event_release(event);
        cobj_surface_instance_release(copy);
    }
}

// A copy of one layer of a layered target reads that layer's surface: the
// read is ordered in that layer's tracker, not in another layer's.
TEST_F(Flush, ARegionCopyOfALayerIsReadThroughThatLayersTracker)
{
    cframe_manager* manager = Make(0);
    cobj_surface* surfaces[2] = {Surface(Format(37), 64, 32), Surface(Format(37), 64, 32)};
    cdeps_tracker* trackers[2] = {Tracker(), Tracker()};
    for (cobj_surface* surface : surfaces) {
        ASSERT_NE(nullptr, surface);
    }
    BindLayers(manager, CFRAME_ATTACHMENT_COLOUR, {surfaces[0], surfaces[1]}, 64, 32, {trackers[0], trackers[1]});
    // The binding may already have registered readers, so the counts are compared with these and
    // not with 0.
    const uint32_t readers[2] = {trackers[0]->reader_count, trackers[1]->reader_count};
    const cframe_copy_region region = {0, 0, 16, 16};
    cmar_event* event = nullptr;
    cobj_surface_instance* copy =
        cframe_copy_region_pass(manager, &region, CFRAME_ATTACHMENT_COLOUR, 0, 1, 0, 0, 0, &event);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(readers[0], trackers[0]->reader_count) << "layer 0 is not read";
    EXPECT_EQ(readers[1] + 1, trackers[1]->reader_count) << "layer 1 is read by the copy";
    EXPECT_EQ(CMAR_EVENT_COMPLETE, Drain(event));
    cmar_event_release(event);
    cobj_surface_instance_release(copy);
    // A non-null value that is not an event and is not to be used as one. Finding null afterwards
    // proves that the failing call wrote the output.
    event = reinterpret_cast<cmar_event*>(&event);
    EXPECT_EQ(nullptr, cframe_copy_region_pass(manager, &region, CFRAME_ATTACHMENT_COLOUR, 0, 2, 0, 0, 0, &event))
        << "a layer the target does not have";
    EXPECT_EQ(nullptr, event);
}

// With no component to copy, the surface made for the copy goes again
// with every reference taken for it.
TEST_F(Flush, ACopyWithNothingToCopyLeavesNoSurfaceBehind)
{
    cframe_manager* manager = Make(0);
    BindColour(manager, 64, 32);
    // Warm the frame and the surface pools so the count below only sees
    // the copy's own surface.
    const cframe_copy_region region = {0, 0, 16, 16};
    cmar_event* event = nullptr;
    cobj_surface_instance* warm =
        cframe_copy_region_pass(manager, &region, CFRAME_ATTACHMENT_COLOUR, 0, 0, 0, 0, 0, &event);
    ASSERT_NE(nullptr, warm);
    Drain(event);
    cmar_event_release(event);
    cobj_surface_instance_release(warm);
    // Counted after the first copy has been finished and released, so that memory which the pools
    // keep for reuse is already included.
    const size_t before = KmdModelAllocationCount();
    // With no component bound there is nothing to copy, although the attachment's entry is still
    // in place. The call gets as far as making its surface and then has to undo that.
    manager->attachments.bound_mask = 0;
    event = reinterpret_cast<cmar_event*>(&event);
    EXPECT_EQ(nullptr, cframe_copy_region_pass(manager, &region, CFRAME_ATTACHMENT_COLOUR, 0, 0, 0, 0, 0, &event));
    EXPECT_EQ(nullptr, event);
    EXPECT_EQ(before, KmdModelAllocationCount());
    manager->attachments.bound_mask = CFRAME_COLOUR_BITS(0);
}

// A frame after one whose tiles it keeps loads nothing for its pending
// clears, but the depth that a stencil-only clear of a shared depth-stencil
// pair stores with it is still loaded: it is written back whole, and no
// draw of this frame wrote it.
TEST_F(Flush, KeptTilesStillLoadTheDepthAStencilClearStores)
{
    const struct {
        const char* name;
        uint64_t clear;
        uint64_t loaded;
    } cases[] = {
        {"colour cleared", CFRAME_COLOUR_BITS(0), 0},
        {"stencil cleared, depth paired", CFRAME_STENCIL_BITS, CFRAME_DEPTH_BIT},
    };
    // Describes a tile buffer that can be kept: 16 x 16, stored as 15 and 15, with a heap, and
    // without pre-frame work or attachment loads.
    descriptor_fill = [](uint8_t* fd, uint32_t) {
        cframe_desc_put(fd, Kmd::FBD_WIDTH, 15);
        cframe_desc_put(fd, Kmd::FBD_HEIGHT, 15);
        cframe_desc_put(fd, Kmd::FBD_HEAP_PTR, 0x100000);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cframe_manager* manager = Make(0);
        BindColour(manager, 16, 16);
        cobj_surface* pair = Surface(Format(129), 16, 16);
        cdeps_tracker* tracker = Tracker();
        Bind(manager, CFRAME_ATTACHMENT_DEPTH, 0, pair, 16, 16, tracker);
        Bind(manager, CFRAME_ATTACHMENT_STENCIL, 0, pair, 16, 16, tracker);
        cframe_manager_set_target_mode(manager, 1, 0);
        Draw draw(CFRAME_COLOUR_BITS(0) | CFRAME_DEPTH_BIT | CFRAME_STENCIL_BITS);
        ASSERT_EQ(0, cframe_add_draw(manager, &draw.record));
        cmar_event* event = nullptr;
        ASSERT_EQ(0, cframe_flush(manager, &event, 1, 0));
        EXPECT_EQ(CMAR_EVENT_COMPLETE, Drain(event));
        cmar_event_release(event);
        event = nullptr;
        ASSERT_EQ(2u, manager->preserve_state);
        // The recording builder writes no tile mode: give the record the
        // one these attachments get, so the tiles fit.
        for (uint8_t mode = 0; mode < 8 && cframe_tile_class_matches(manager) == 0; ++mode) {
            manager->preserve_surface.tile_mode = mode;
        }
        ASSERT_EQ(1, cframe_tile_class_matches(manager));
        cframe_clear_block values{};
        const cframe_rect area = {0, 0, 16, 16};
        ClearCalls();
        ASSERT_EQ(0, cframe_clear(manager, nullptr, c.clear, &values, &area, nullptr));
        ASSERT_EQ(0, cframe_flush(manager, &event, 1, 0));
        uint64_t loaded = 0;
        bool cleared = false;
        for (const cframe_test::BuilderCall& call : Calls()) {
            // Collects the components of all loads in the frame, so an unexpected load in any pass
            // shows up in the final comparison.
            loaded |= call.what == "load" ? call.mask : 0;
            cleared = cleared || call.what == "clear pass";
        }
        EXPECT_EQ(c.loaded, loaded);
        EXPECT_TRUE(cleared);
        EXPECT_EQ(1u, manager->restore_flag) << "the tiles are kept either way";
        ASSERT_NE(nullptr, event);
        EXPECT_EQ(CMAR_EVENT_COMPLETE, Drain(event));
        cmar_event_release(event);
    }
}

// A texture level a frame renders into, as the GL layer describes it.
struct TargetLevel {
    bool has_level = true;
    cframe_target_texture_level level = {};
    cobj_surface* surface = nullptr;
    cdeps_tracker* tracker = nullptr;
    int described = 0;
};
// The first callback describes the level and the second hands out its instance and tracker. Each
// returns 0 when the level exists and 1 when it does not. The instance comes with a reference,
// which passes to the caller.
const cframe_target_texture_ops kTargetLevelOps = {
    [](void* texture, uint32_t, cframe_target_texture_level* out) {
        auto* t = static_cast<TargetLevel*>(texture);
        t->described += 1;
        if (!t->has_level) {
            return 1;
        }
        *out = t->level;
        return 0;
    },
    [](void* texture, uint32_t, cobj_surface_instance** instance, cdeps_tracker** tracker) {
        auto* t = static_cast<TargetLevel*>(texture);
        *instance = t->has_level ? cobj_surface_get_instance(t->surface) : nullptr;
        *tracker = t->tracker;
        return *instance != nullptr ? 0 : 1;
    },
};

// A frame that renders into a texture level has its target description
// refreshed from the level when its layer jobs are built, and reads the
// level's contents in its render slot, held until the frame is done.  A
// texture that lost the level ends the rendering into it; a frame that
// does not render into a texture never asks.  Every flush ends the
// frame's request.
TEST_F(Flush, AFrameRenderingIntoATextureLevelFollowsAndReadsTheLevel)
{
    const cframe_target_texture_ops* previous = cframe_target_texture_ops_register(&kTargetLevelOps);
    const struct {
        const char* name;
        uint8_t requested;
        bool has_level;
    } cases[] = {{"rendering into a level", 1, true}, {"level gone", 1, false}, {"not rendering into one", 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TargetLevel texture;
        texture.has_level = c.has_level;
        // Width, height, multisampling and layer count, all different from the 64 x 32 frame, so
        // the values checked later cannot have come from the frame's own target.
        texture.level = {48, 24, 1, 3};
        texture.surface = Surface(Format(37), 48, 24);
        texture.tracker = Tracker();
        cobj_surface_instance* contents = cobj_surface_get_instance(texture.surface);
        ASSERT_NE(nullptr, contents);
        // Includes the reference just taken by the test. The frame's hold is measured as one more
        // than this, and it has to be gone again at the end.
        const int32_t held = contents->refcount;
        cframe_manager* manager = DrawnFrame(0);
        manager->target_texture = {c.requested, 1, &texture, 2, {}};
        cmar_event* event = nullptr;
        ASSERT_EQ(0, cframe_flush(manager, &event, 1, 0));
        // The level is read only if the frame asked for it and the texture still has it. In the
        // other two cases the description stays all zero and neither a reader nor a reference is
        // added.
        const bool reads = c.requested != 0 && c.has_level;
        EXPECT_EQ(c.requested != 0, texture.described != 0);
        EXPECT_EQ(reads ? 48u : 0u, manager->target_texture.description.width);
        EXPECT_EQ(reads ? 24u : 0u, manager->target_texture.description.height);
        EXPECT_EQ(reads ? 1 : 0, manager->target_texture.description.multisampled);
        EXPECT_EQ(reads ? 3u : 0u, manager->target_texture.description.layers);
        // The mark starts at 1 and is cleared only by a request that found the level gone. A frame
        // that does not ask leaves it as it was.
        EXPECT_EQ(c.requested != 0 && !c.has_level ? 0 : 1, manager->target_texture.has_level);
        EXPECT_EQ(0, manager->target_texture.requested) << "the flush ends the request";
        EXPECT_EQ(reads ? 1u : 0u, texture.tracker->reader_count) << "the frame's read of the level";
        EXPECT_EQ(reads ? held + 1 : held, contents->refcount) << "held by the frame";
        EXPECT_EQ(CMAR_EVENT_COMPLETE, Drain(event));
        cmar_event_release(event);
        // The frame keeps its reference to the level beyond the event's completion, so the manager
        // is destroyed before the count is compared. It also has to go before the texture, which
        // is local to this round.
        Destroy(manager);
        EXPECT_EQ(held, contents->refcount) << "let go with the frame";
        cobj_surface_instance_release(contents);
    }
    // The table is registered globally, so the one found at the start is put back.
    cframe_target_texture_ops_register(previous);
}

}  // namespace flush_test
