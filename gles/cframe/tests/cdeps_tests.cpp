// Dependency trackers and the flush policy over them, on a driver context
// whose dispatcher, surface and tracker modules run on the emulated device.
// Events are the dispatcher's own: bare events moved through their
// statuses, or jobs of the test executor held and then completed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "gles/cframe/deps/cdeps_tracker.h"
#include "gles/cframe/cframe_flush.h"
#include "gles/cframe/tests/dispatch_fixture.h"
#include "gles/cframe/tests/held_copy.h"
#include "gles/cobj/cobj_surface.h"
#include "umd/utils/core/layout.h"

namespace {

using cframe_test::Dispatcher;
using cframe_test::kBound;

constexpr uint64_t kHeapFlags = 0x200F;

// Blocks are listed from the head of the chain and slots from the highest down, the order in which
// a walk offers them. The pointers lead into the blocks themselves, so they hold only until the
// next add, visit or clear that may drop entries.
std::vector<cdeps_entry*> Entries(cdeps_tracker* tracker, bool readers)
{
    std::vector<cdeps_entry*> out;
    for (cdeps_block* block = readers ? tracker->readers : tracker->writers; block != nullptr; block = block->next) {
        // The test compares before it decrements, so the body sees slots 15 down to 0 and the
        // unsigned counter ends the loop without needing a negative value.
        for (uint32_t slot = CDEPS_BLOCK_SLOTS; slot-- > 0;) {
            // A set bit in the mask means a free slot, so a used slot is one whose bit is clear.
            if ((block->free_mask & (1u << slot)) == 0) {
                out.push_back(&block->entries[slot]);
            }
        }
    }
    return out;
}

// The sum runs over the pages of the slab shared by the whole context, so blocks of other trackers
// count too. Tests therefore take a figure beforehand and compare against it instead of expecting
// an absolute number.
uint32_t SlabItemsInUse(cctx_context* context)
{
    uint32_t used = 0;
    cmem_slab* slab = &cdeps_module_of(context)->block_slab;
    for (cutils_list_node* node = slab->pool.pages.first; node != nullptr; node = node->next) {
        used += CONTAINER_OF(node, cmem_slab_page, link)->used;
    }
    return used;
}

// A visit callback counting the entries it is offered.
int32_t CountVisits(cdeps_entry*, void* calls, int32_t)
{
    ++*static_cast<int*>(calls);
    // Zero lets the walk go on; anything else would end it early and spoil the count.
    return 0;
}

// A flush request as the frame flush's commit phase saw it.
using Flush = std::tuple<cframe_manager*, int, int, int>;

std::mutex g_commits_mutex;
// A multiset ignores the order in which managers are flushed but still counts duplicates, so a
// second request for the same manager makes the comparison fail.
std::multiset<Flush> g_commits;

void RecordCommit(const cframe_flush_request* request)
{
    std::lock_guard<std::mutex> lock(g_commits_mutex);
    g_commits.insert({request->manager, request->end_frame, request->store, request->invalidate_only});
}

// Only the commit hook is filled in; the two others stay null.
const cframe_flush_test_hooks kCommitHooks = {RecordCommit, nullptr, nullptr};

std::multiset<Flush> FlushesCommitted()
{
    // The set is copied out under the lock, so the caller compares a snapshot that later commits
    // cannot change.
    std::lock_guard<std::mutex> lock(g_commits_mutex);
    return g_commits;
}

void ResetCommits()
{
    std::lock_guard<std::mutex> lock(g_commits_mutex);
    g_commits.clear();
}

// Owns the trackers, events and managers its helpers hand out, so a test may use the raw pointers
// until it ends, even after a tracker has dropped its entry for an event. Commits are recorded
// through a hook that is global to the process, which is why both setup and teardown clear the
// record.
class Cdeps : public Dispatcher {
protected:
    const cctx_upper_modules* Modules() override { return cframe_test::WithSurfacesAndTrackers(); }
    void SetUp() override
    {
        // The base goes first because the helpers of this class create everything on its context.
        // The record is emptied before the hook goes in, so a test starts from zero commits.
        Dispatcher::SetUp();
        ResetCommits();
        cframe_flush_set_test_hooks(&kCommitHooks);
    }
    // Trackers go first, since their entries refer to events and managers; then the events, then
    // the managers. The hook comes out only once the managers are destroyed, and the record is
    // cleared after that. The base goes last, as all of these were created on its context.
    void TearDown() override
    {
        for (auto& tracker : trackers_) {
            cdeps_tracker_term(tracker.get());
        }
        trackers_.clear();
        for (cmar_event* event : events_) {
            cmar_event_release(event);
        }
        for (cframe_manager* manager : managers_) {
            cframe_manager_destroy(manager);
        }
        cframe_flush_set_test_hooks(nullptr);
        ResetCommits();
        Dispatcher::TearDown();
    }
    // Trackers are terminated children first: newest first.
    cdeps_tracker* Tracker(cdeps_tracker* parent = nullptr)
    {
        // A parent must exist before it can be passed in, so putting new trackers at the front
        // makes the forward loop in TearDown reach children before parents. Each tracker is
        // allocated on its own because linked trackers and the embedded blocks are reached by
        // address, which must not change when the vector shifts its elements.
        trackers_.insert(trackers_.begin(), std::make_unique<cdeps_tracker>());
        cdeps_tracker* tracker = trackers_.front().get();
        EXPECT_EQ(0, cdeps_tracker_init(tracker, context));
        if (parent != nullptr) {
            cdeps_tracker_link_child(parent, tracker);
        }
        return tracker;
    }
    // A bare event at a status: 3 unsubmitted, 2 submitted, 0 complete,
    // below 0 failed.
    cmar_event* Event(int32_t status = CMAR_EVENT_QUEUED)
    {
        cmar_event* event = cmar_event_create(context);
        EXPECT_NE(nullptr, event);
        events_.push_back(event);
        if (status != CMAR_EVENT_QUEUED) {
            cmar_event_set_status(event, status);
        }
        return event;
    }
    cframe_manager* Manager(uint32_t redraw_passes = 0)
    {
        cframe_manager* manager = cframe_manager_create(context, 0, 4);
        EXPECT_NE(nullptr, manager);
        // The count is written straight into the manager, with no frame recorded. The flush cases
        // rely on it: with 0 passes a slot 0 write leaves the frame open, with 1 the frame is
        // ended.
        manager->redraw_passes = redraw_passes;
        managers_.push_back(manager);
        return manager;
    }

private:
    std::vector<std::unique_ptr<cdeps_tracker>> trackers_;
    std::vector<cmar_event*> events_;
    std::vector<cframe_manager*> managers_;
};

// A read is dropped as a repeat only if it matches one of the two recorded last. In ABAB the third
// and fourth reads both match, leaving 2 entries. In ABCA the last two are B and C when A returns,
// so A is recorded again and there are 4.
TEST_F(Cdeps, RepeatedReadsAreSkippedThroughTheLastTwo)
{
    const struct {
        const char* reads;
        size_t entries;
    } cases[] = {{"AAA", 1}, {"ABAB", 2}, {"ABCA", 4}, {"ABCAB", 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reads);
        cdeps_tracker* tracker = Tracker();
        cframe_manager* manager = Manager();
        cmar_event* events[3] = {Event(), Event(), Event()};
        for (const char* r = c.reads; *r != '\0'; ++r) {
            // The letter picks the event, 'A' being index 0. Manager and kind stay the same
            // throughout a case, so the event alone decides whether two reads match.
            ASSERT_EQ(0, cdeps_add_reader(tracker, events[*r - 'A'], manager, CDEPS_ACCESS_RENDER_INPUT));
        }
        EXPECT_EQ(c.entries, tracker->reader_count);
        EXPECT_EQ(c.entries, Entries(tracker, true).size());
    }
    // The same event through another manager or kind is another access.
    cdeps_tracker* tracker = Tracker();
    cmar_event* event = Event();
    ASSERT_EQ(0, cdeps_add_reader(tracker, event, Manager(), CDEPS_ACCESS_SLOT0));
    ASSERT_EQ(0, cdeps_add_reader(tracker, event, nullptr, CDEPS_ACCESS_SLOT0));
    ASSERT_EQ(0, cdeps_add_reader(tracker, event, nullptr, CDEPS_ACCESS_OUTSIDE));
    EXPECT_EQ(3u, tracker->reader_count);
}

// Follows the chain through growth and shrinking: 16 readers fit the block embedded in the
// tracker, the next one needs a slab block, and a slab block goes back once its last entry is
// dropped. The embedded block is never given back, only relinked.
TEST_F(Cdeps, TheSeventeenthReaderTakesASlabBlockThatGoesBackOnceEmptied)
{
    cdeps_tracker* parent = Tracker();
    cdeps_tracker* tracker = Tracker(parent);
    const uint32_t before = SlabItemsInUse(context);
    std::vector<cmar_event*> events;
    for (int i = 0; i < 17; ++i) {
        events.push_back(Event());
        ASSERT_EQ(0, cdeps_add_reader(tracker, events.back(), nullptr, CDEPS_ACCESS_OUTSIDE));
        // For i from 0 to 15 the embedded block is enough; at i = 16 it is full and the slab count
        // goes up by one.
        EXPECT_EQ(before + (i < 16 ? 0u : 1u), SlabItemsInUse(context));
    }
    // The new block was put at the head of the chain, so the head is no longer the embedded one.
    EXPECT_EQ(0, tracker->readers->embedded);
    // Reads of a child are counted in its parent as well, and that count has to follow each add
    // and drop.
    EXPECT_EQ(17, parent->desc_reader_count);
    // Empty the slab block first, then the embedded one.
    cmar_event_set_status(events[16], CMAR_EVENT_COMPLETE);
    // The 17th event is alone in the slab block. The visit drops it as settled, offers the 16
    // others and hands the emptied block back.
    int calls = 0;
    EXPECT_EQ(0, cdeps_tracker_visit_readers(tracker, CountVisits, &calls));
    EXPECT_EQ(16, calls);
    EXPECT_EQ(before, SlabItemsInUse(context));
    EXPECT_EQ(&tracker->reader_block, tracker->readers);
    EXPECT_EQ(nullptr, tracker->readers->next);
    // Refill past the embedded block, then empty the embedded block while
    // the slab block stays: the embedded block moves back to the head.
    for (int i = 0; i < 16; ++i) {
        // Completing an event does not touch the tracker: all 16 slots stay taken until something
        // walks or purges the entries.
        cmar_event_set_status(events[i], CMAR_EVENT_COMPLETE);
    }
    std::vector<cmar_event*> more;
    for (int i = 0; i < 2; ++i) {
        more.push_back(Event());
    }
    // The first add purges nothing below the threshold; the visit below
    // drops the 16 completed entries.
    ASSERT_EQ(0, cdeps_add_reader(tracker, more[0], nullptr, CDEPS_ACCESS_OUTSIDE));
    // The embedded slots are still held by completed reads, so this one add needs a slab block
    // again.
    EXPECT_EQ(before + 1, SlabItemsInUse(context));
    calls = 0;
    EXPECT_EQ(0, cdeps_tracker_visit_readers(tracker, CountVisits, &calls));
    // Only more[0] is still pending, and it sits in the slab block. The embedded block, emptied by
    // the same visit, is back at the head for the next add to use.
    EXPECT_EQ(1, calls);
    EXPECT_EQ(&tracker->reader_block, tracker->readers);
    EXPECT_EQ(1u, tracker->reader_count);
    EXPECT_EQ(1, parent->desc_reader_count);
    ASSERT_EQ(0, cdeps_add_reader(tracker, more[1], nullptr, CDEPS_ACCESS_OUTSIDE));
    // The second read took the highest slot of the empty embedded block: bit 15 is cleared and the
    // mask is 0x7FFF.
    EXPECT_EQ(0xFFFF & ~(1u << 15), tracker->reader_block.free_mask);
    // Clearing drops pending reads too, so the slab block goes back and the parent's count returns
    // to 0 although neither event has completed.
    EXPECT_EQ(0, cdeps_tracker_clear(tracker));
    EXPECT_EQ(before, SlabItemsInUse(context));
    EXPECT_EQ(0, parent->desc_reader_count);
}

// Adding a reader purges completed reads only once the count reaches the threshold, which starts
// at 100. Afterwards the threshold is set to the number of survivors plus 100, so a tracker full
// of pending reads is not searched again on the next add.
TEST_F(Cdeps, TheReaderPurgeDropsCompleteReadsAtTheThresholdAndKeepsFailedOnes)
{
    cdeps_tracker* tracker = Tracker();
    std::vector<cmar_event*> events;
    for (int i = 0; i < 99; ++i) {
        events.push_back(Event());
        ASSERT_EQ(0, cdeps_add_reader(tracker, events.back(), nullptr, CDEPS_ACCESS_OUTSIDE));
    }
    for (int i = 0; i < 40; ++i) {
        // Completes the events at even indexes 0 to 78, which leaves gaps between pending entries
        // instead of one completed run.
        cmar_event_set_status(events[i * 2], CMAR_EVENT_COMPLETE);
    }
    // Nothing has been dropped yet, because no add or visit has run since the events completed.
    EXPECT_EQ(99u, tracker->reader_count);
    ASSERT_EQ(0, cdeps_add_reader(tracker, Event(), nullptr, CDEPS_ACCESS_OUTSIDE));
    // The 100th add reaches the threshold: 100 entries less 40 completed ones leaves 60, and the
    // next purge is due at 60 + 100 = 160.
    EXPECT_EQ(60u, tracker->reader_count);
    EXPECT_EQ(160u, tracker->reader_threshold);
    EXPECT_EQ(60u, Entries(tracker, true).size());
    EXPECT_EQ(0, cdeps_tracker_clear(tracker));
    EXPECT_EQ(0u, tracker->reader_count);
    EXPECT_EQ(100u, tracker->reader_threshold);

    // A failed read survives the add-time purge; the next visit drops it
    // without offering it.
    cdeps_tracker* other = Tracker();
    cmar_event* failed = Event(-1);
    ASSERT_EQ(0, cdeps_add_reader(other, failed, nullptr, CDEPS_ACCESS_OUTSIDE));
    for (int i = 0; i < 99; ++i) {
        ASSERT_EQ(0, cdeps_add_reader(other, Event(CMAR_EVENT_COMPLETE), nullptr, CDEPS_ACCESS_OUTSIDE));
    }
    // The failed read and 99 completed ones make 100. The purge takes out all the completed ones,
    // including the read just added, and keeps the failed one, so the threshold becomes 1 + 100 =
    // 101.
    ASSERT_EQ(1u, other->reader_count);
    EXPECT_EQ(101u, other->reader_threshold);
    EXPECT_EQ(failed, Entries(other, true).at(0)->event);
    int calls = 0;
    EXPECT_EQ(0, cdeps_tracker_visit_all(other, CountVisits, &calls));
    EXPECT_EQ(0, calls);
    EXPECT_EQ(0u, other->reader_count);
    // Writers are purged on every add, failed ones kept as well.
    ASSERT_EQ(0, cdeps_add_writer(other, Event(CMAR_EVENT_COMPLETE), nullptr, CDEPS_ACCESS_OUTSIDE));
    ASSERT_EQ(0, cdeps_add_writer(other, failed, nullptr, CDEPS_ACCESS_OUTSIDE));
    ASSERT_EQ(0, cdeps_add_writer(other, Event(), nullptr, CDEPS_ACCESS_OUTSIDE));
    // The completed write is gone after the three adds; the failed and the pending one remain, far
    // below any count that would purge readers.
    EXPECT_EQ(2u, other->writer_count);
}

// The walk order is the ancestors upwards, the tracker, then the
// descendants depth first; a nonzero callback result ends the walk.
TEST_F(Cdeps, VisitsWalkAncestorsTheTrackerThenDescendants)
{
    cdeps_tracker* root = Tracker();
    cdeps_tracker* middle = Tracker(root);
    cdeps_tracker* leaf_a = Tracker(middle);
    cdeps_tracker* leaf_b = Tracker(middle);
    cdeps_tracker* grandchild = Tracker(leaf_b);
    cmar_event* root_read = Event();
    cmar_event* middle_read = Event();
    cmar_event* middle_write = Event();
    cmar_event* a_read = Event();
    cmar_event* grandchild_write = Event();
    ASSERT_EQ(0, cdeps_add_reader(root, root_read, nullptr, CDEPS_ACCESS_OUTSIDE));
    ASSERT_EQ(0, cdeps_add_reader(middle, middle_read, nullptr, CDEPS_ACCESS_OUTSIDE));
    ASSERT_EQ(0, cdeps_add_writer(middle, middle_write, nullptr, CDEPS_ACCESS_OUTSIDE));
    ASSERT_EQ(0, cdeps_add_reader(leaf_a, a_read, nullptr, CDEPS_ACCESS_OUTSIDE));
    ASSERT_EQ(0, cdeps_add_writer(grandchild, grandchild_write, nullptr, CDEPS_ACCESS_OUTSIDE));
    // The counts cover descendants only. The read of root itself is left out, so 2 stands for the
    // reads of middle and leaf_a, and the 2 writes are those of middle and grandchild.
    EXPECT_EQ(2, root->desc_reader_count);
    EXPECT_EQ(2, root->desc_writer_count);
    struct Walk {
        std::vector<cmar_event*> seen;
        // Larger than the number of entries in the tree, so a walk runs to its end unless a test
        // lowers it.
        size_t stop_after = 100;
    };
    // The lambda captures nothing, so that it converts to the plain function pointer the visit
    // takes; its state travels through the data pointer.
    auto record = [](cdeps_entry* entry, void* data, int32_t) -> int32_t {
        Walk* walk = static_cast<Walk*>(data);
        walk->seen.push_back(entry->event);
        return walk->seen.size() >= walk->stop_after ? 7 : 0;
    };
    Walk all;
    EXPECT_EQ(0, cdeps_tracker_visit_all(middle, record, &all));
    // leaf_b was linked last, so it is first among middle's children.
    const std::vector<cmar_event*> expected = {root_read, middle_read, middle_write, grandchild_write, a_read};
    EXPECT_EQ(expected, all.seen);
    Walk readers_of_leaf;
    EXPECT_EQ(0, cdeps_tracker_visit_readers(leaf_a, record, &readers_of_leaf));
    // Ancestors come nearest first: middle, then root, and only then the tracker the visit was
    // started on.
    EXPECT_EQ((std::vector<cmar_event*>{middle_read, root_read, a_read}), readers_of_leaf.seen);
    Walk stopped;
    stopped.stop_after = 2;
    // The callback returns 7 at the second entry, and the visit passes that value back to its
    // caller unchanged.
    EXPECT_EQ(7, cdeps_tracker_visit_all(middle, record, &stopped));
    EXPECT_EQ(2u, stopped.seen.size());
}

// Inside a block the walk takes the used slots from the highest down,
// drops the settled entries it passes (and only those), and tells the
// callback each event's requested status.
TEST_F(Cdeps, AWalkPassesUsedSlotsHighestFirstAndDropsOnlyTheSettledItPasses)
{
    cdeps_tracker* tracker = Tracker();
    // Slot 15 is taken first; the statuses by slot from 15 down.
    const int32_t statuses[] = {CMAR_EVENT_QUEUED,    CMAR_EVENT_COMPLETE,  CMAR_EVENT_SUBMITTED, -1,
                                CMAR_EVENT_COMPLETE,  CMAR_EVENT_QUEUED,    CMAR_EVENT_COMPLETE,  CMAR_EVENT_QUEUED,
                                CMAR_EVENT_SUBMITTED, CMAR_EVENT_COMPLETE,  CMAR_EVENT_QUEUED,    CMAR_EVENT_COMPLETE};
    std::vector<cmar_event*> events;
    for (const int32_t status : statuses) {
        events.push_back(Event(status));
        ASSERT_EQ(0, cdeps_add_reader(tracker, events.back(), nullptr, CDEPS_ACCESS_OUTSIDE));
    }
    std::vector<cmar_event*> unsettled;
    for (size_t i = 0; i < events.size(); ++i) {
        // Statuses above 0 are pending. Complete (0) and failed (below 0) both count as settled
        // and are dropped without being offered.
        if (statuses[i] > 0) {
            unsettled.push_back(events[i]);
        }
    }
    struct Walk {
        std::vector<cmar_event*> seen;
        std::vector<int32_t> requested;
        size_t stop_after = 100;
    };
    auto record = [](cdeps_entry* entry, void* data, int32_t requested) -> int32_t {
        Walk* walk = static_cast<Walk*>(data);
        walk->seen.push_back(entry->event);
        walk->requested.push_back(requested);
        return walk->seen.size() >= walk->stop_after ? 9 : 0;
    };
    // Stopping at the third unsettled entry (slot 10) drops the three
    // settled ones above it (slots 14, 12 and 11) and leaves those below.
    Walk stopped;
    stopped.stop_after = 3;
    EXPECT_EQ(9, cdeps_tracker_visit_readers(tracker, record, &stopped));
    EXPECT_EQ(std::vector<cmar_event*>(unsettled.begin(), unsettled.begin() + 3), stopped.seen);
    // Twelve reads were added and three dropped, so 9 remain. The settled entries in slots 9, 6
    // and 4 lie beyond the stop and are still there.
    EXPECT_EQ(events.size() - 3, tracker->reader_count);
    EXPECT_EQ(events.size() - 3, Entries(tracker, true).size());
    Walk all;
    EXPECT_EQ(0, cdeps_tracker_visit_readers(tracker, record, &all));
    EXPECT_EQ(unsettled, all.seen);
    // No status change has been requested for these events, so each is reported with the value
    // that stands for no request.
    EXPECT_EQ(std::vector<int32_t>(unsettled.size(), CMAR_EVENT_PENDING_NONE), all.requested);
    EXPECT_EQ(unsettled.size(), tracker->reader_count);
    std::vector<cmar_event*> left;
    for (cdeps_entry* entry : Entries(tracker, true)) {
        left.push_back(entry->event);
    }
    // The full walk removed the three remaining settled entries and kept the 6 pending ones in
    // their slots, so their order is unchanged.
    EXPECT_EQ(unsettled, left);
    EXPECT_EQ(0, cdeps_tracker_clear(tracker));
}

TEST_F(Cdeps, WaitSkipsOnlyTheManagersOwnUnsubmittedWrite)
{
    cdeps_tracker* tracker = Tracker();
    cframe_manager* mine = Manager();
    cframe_manager* theirs = Manager();
    cmar_event* unsubmitted_mine = Event();
    cmar_event* submitted_mine = Event(CMAR_EVENT_SUBMITTED);
    cmar_event* unsubmitted_theirs = Event();
    ASSERT_EQ(0, cdeps_add_writer(tracker, unsubmitted_mine, mine, CDEPS_ACCESS_RENDER));
    ASSERT_EQ(0, cdeps_add_writer(tracker, unsubmitted_theirs, theirs, CDEPS_ACCESS_RENDER));
    ASSERT_EQ(0, cdeps_add_writer(tracker, submitted_mine, mine, CDEPS_ACCESS_RENDER));
    std::promise<void> started;
    // 99 is no event status, so a value the waiter never stored cannot pass for a result.
    std::atomic<int32_t> seen_theirs{99};
    std::atomic<int32_t> seen_submitted{99};
    auto waiter = std::async(std::launch::async, [&] {
        started.set_value();
        const int result = cdeps_tracker_wait(tracker, mine);
        // The statuses are sampled on the waiting thread as soon as the wait returns. Read later
        // by the test they would be complete in any case and would show nothing about when the
        // wait ended.
        seen_theirs = cmar_event_status(unsubmitted_theirs);
        seen_submitted = cmar_event_status(submitted_mine);
        return result;
    });
    // This only tells that the thread runs, not that it is already blocked. The checks hold
    // whichever of the wait and the completions comes first.
    started.get_future().wait();
    cmar_event_set_status(unsubmitted_theirs, CMAR_EVENT_COMPLETE);
    cmar_event_set_status(submitted_mine, CMAR_EVENT_COMPLETE);
    // The wait has a bound so that a tracker waiting for the manager's own unsubmitted write shows
    // up as a failed check here.
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(kBound));
    EXPECT_EQ(0, waiter.get());
    // It returned only once both writes it had to wait for were done, and
    // never for the one that would have waited for ever.
    EXPECT_EQ(CMAR_EVENT_COMPLETE, seen_theirs.load());
    EXPECT_EQ(CMAR_EVENT_COMPLETE, seen_submitted.load());
    EXPECT_EQ(CMAR_EVENT_QUEUED, cmar_event_status(unsubmitted_mine));

    // Waiting for everything waits for reads too, here a real job's.
    cdeps_tracker* other = Tracker();
    cmar_queue* queue = Queue(0);
    cmar_event* job = Submit(queue);
    ASSERT_EQ(0, cmar_queue_flush(queue));
    // The flush submits the job and the executor then holds it, so the read recorded next belongs
    // to work that stays pending until Complete is called.
    ASSERT_TRUE(tests.WaitHeld(1));
    ASSERT_EQ(0, cdeps_add_reader(other, job, nullptr, CDEPS_ACCESS_OUTSIDE));
    std::atomic<int32_t> job_at_return{99};
    auto all = std::async(std::launch::async, [&] {
        const int result = cdeps_tracker_wait_all(other);
        job_at_return = cmar_event_status(job);
        return result;
    });
    tests.Complete(tests.Held(0), -1);
    ASSERT_EQ(std::future_status::ready, all.wait_for(kBound));
    // Failed before the walk reached it, the read is dropped as settled;
    // failed while waited for, the wait reports it.
    const int result = all.get();
    EXPECT_TRUE(result == GLES_STATUS_FAILED || result == GLES_STATUS_OK) << result;
    // Whichever result came back, the wait must not have returned before the job settled, and it
    // settled as failed.
    EXPECT_EQ(-1, job_at_return.load());
    // This event came from Submit and not from the Event helper, so TearDown does not release it
    // and the test has to.
    cmar_event_release(job);
    cmar_queue_release(queue);
}

// Discarding layer 1 of level 0 splits the read of the whole texture: it is pushed down along the
// path to that layer and recorded on the siblings beside the path. That takes level1 as a whole
// and layers 0 and 2, with nothing left on texture, level0 or the discarded layer.
TEST_F(Cdeps, DiscardingOneLayerMovesAWholeTextureReadToEveryOtherSubresource)
{
    cdeps_tracker* texture = Tracker();
    cdeps_tracker* level0 = Tracker(texture);
    cdeps_tracker* level1 = Tracker(texture);
    cdeps_tracker* layers[3];
    for (auto& layer : layers) {
        layer = Tracker(level0);
    }
    cdeps_tracker* level1_layer = Tracker(level1);
    cframe_manager* manager = Manager();
    cmar_event* read = Event();
    cmar_event* write = Event();
    ASSERT_EQ(0, cdeps_add_reader(texture, read, manager, CDEPS_ACCESS_RENDER_INPUT));
    ASSERT_EQ(0, cdeps_add_writer(texture, write, manager, CDEPS_ACCESS_RENDER));
    ASSERT_EQ(0, cdeps_tracker_discard(layers[1]));

    // A moved read must be the sole reader of its new tracker and keep its event, kind and
    // manager, since a later flush is decided from those.
    auto holds_read = [&](cdeps_tracker* t) {
        const std::vector<cdeps_entry*> entries = Entries(t, true);
        return entries.size() == 1 && entries[0]->event == read && entries[0]->kind == CDEPS_ACCESS_RENDER_INPUT &&
               cdeps_entry_manager(entries[0]) == manager;
    };
    EXPECT_EQ(0u, texture->reader_count);
    EXPECT_TRUE(holds_read(level1));
    EXPECT_EQ(0u, level0->reader_count);
    EXPECT_TRUE(holds_read(layers[0]));
    EXPECT_TRUE(holds_read(layers[2]));
    EXPECT_EQ(0u, layers[1]->reader_count);
    // The layer below level1 gets no copy, as the entry on level1 already covers it and visits
    // starting at the layer reach it as an ancestor.
    EXPECT_EQ(0u, level1_layer->reader_count);
    // Writes stay where they were recorded; the counts follow the moves.
    EXPECT_EQ(1u, texture->writer_count);
    // Three readers now sit below texture: level1, layer 0 and layer 2. Two of them are below
    // level0, and none is below level1, whose entry is its own.
    EXPECT_EQ(3, texture->desc_reader_count);
    EXPECT_EQ(2, level0->desc_reader_count);
    EXPECT_EQ(0, level1->desc_reader_count);
}

TEST_F(Cdeps, StatePropagationNeverOverwritesADefinedRelative)
{
    cdeps_tracker* texture = Tracker();
    cdeps_tracker* level = Tracker(texture);
    cdeps_tracker* image_a = Tracker(level);
    cdeps_tracker* image_b = Tracker(level);
    cdeps_tracker* below_b = Tracker(image_b);
    cdeps_tracker_set_state(texture, CDEPS_STATE_DEFINED);
    cdeps_tracker_set_state(image_b, CDEPS_STATE_DEFINED);
    // The fields are written directly because cdeps_tracker_set_state would also spread each state
    // to relatives, and the test needs this exact mix to start from.
    image_a->state = CDEPS_STATE_UNKNOWN;
    below_b->state = CDEPS_STATE_UNKNOWN;
    level->state = CDEPS_STATE_DEFINED;
    cdeps_tracker_set_state(level, CDEPS_STATE_UNDEFINED);
    EXPECT_EQ(CDEPS_STATE_DEFINED, texture->state);
    EXPECT_EQ(CDEPS_STATE_UNDEFINED, level->state);
    // An unknown state takes the new value, while the defined states of the parent and of image_b
    // are kept. Only the tracker the call names, level, goes from defined to undefined.
    EXPECT_EQ(CDEPS_STATE_UNDEFINED, image_a->state);
    EXPECT_EQ(CDEPS_STATE_DEFINED, image_b->state);
    // The walk goes on below a defined tracker.
    EXPECT_EQ(CDEPS_STATE_UNDEFINED, below_b->state);
}

// Which frame managers an operation flushes, and how: one request per
// manager, its kind merged over the manager's unsubmitted entries.
TEST_F(Cdeps, FlushRequestsAreMergedPerManagerByKind)
{
    enum Op { WRITE, READ, WRITERS, ACCESSORS };
    struct Access {
        int manager;  // 0 the caller's own, 1 and 2 others, -1 none
        // As the case names use them, 9 is slot 0, 10 is slot 1, 11 is render, 12 is render input
        // and 13 is outside any frame.
        int32_t kind;
        bool writer;
        int32_t status;
    };
    struct Expected {
        int manager;
        int end_frame;
        int store;
        int invalidate_only;
    };
    // Slot kinds alone ask for invalidation only, and a single render access of the same manager
    // turns that into a full flush. A render input asks for a store, which a slot write cancels.
    // Entries that are submitted, settled, outside any frame or the caller's own ask for nothing.
    // An operation that reads looks at writers only.
    const struct {
        const char* name;
        Op op;
        std::vector<Access> accesses;
        std::vector<Expected> flushes;
    } cases[] = {
        {"render then its input", WRITE, {{1, 11, true, 3}, {1, 12, false, 3}}, {{1, 1, 1, 0}}},
        {"input then render", WRITE, {{1, 12, false, 3}, {1, 11, true, 3}}, {{1, 1, 1, 0}}},
        {"slot 1 then render", WRITE, {{1, 10, true, 3}, {1, 11, true, 3}}, {{1, 1, 0, 0}}},
        {"render then slot 0", WRITE, {{1, 11, true, 3}, {1, 9, true, 3}}, {{1, 1, 0, 0}}},
        {"slot 0 without redraw pass", WRITE, {{1, 9, true, 3}}, {{1, 0, 0, 1}}},
        {"slot 1 with redraw pass", WRITE, {{2, 10, true, 3}}, {{2, 1, 0, 1}}},
        {"two managers", ACCESSORS, {{1, 11, true, 3}, {2, 12, false, 3}}, {{1, 1, 0, 0}, {2, 1, 1, 0}}},
        {"outside any frame", WRITE, {{1, 13, true, 3}, {2, 13, false, 3}}, {}},
        {"submitted", WRITE, {{1, 11, true, 2}, {2, 12, false, 0}}, {}},
        {"the caller's own", WRITE, {{0, 11, true, 3}, {0, 12, false, 3}}, {}},
        {"reads need no flush before a read", READ, {{1, 12, false, 3}}, {}},
        {"writers before a read", READ, {{1, 12, false, 3}, {1, 11, true, 3}}, {{1, 1, 0, 0}}},
        {"flush writers, own write only", WRITERS, {{0, 11, true, 3}}, {}},
        {"flush writers", WRITERS, {{2, 9, true, 3}, {1, 12, false, 3}}, {{2, 1, 0, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetCommits();
        // Index 0 is the caller. Managers 1 and 2 differ in redraw passes, so a slot access by 1
        // is expected with end_frame 0 and one by 2 with end_frame 1.
        cframe_manager* managers[3] = {Manager(), Manager(0), Manager(1)};
        cdeps_tracker* parent = Tracker();
        cdeps_tracker* tracker = Tracker(parent);
        for (const Access& a : c.accesses) {
            cframe_manager* manager = a.manager < 0 ? nullptr : managers[a.manager];
            // Alternate between the tracker and its parent: both count.
            cdeps_tracker* target = (&a - c.accesses.data()) % 2 == 0 ? tracker : parent;
            cmar_event* event = Event(a.status);
            ASSERT_EQ(0, a.writer ? cdeps_add_writer(target, event, manager, a.kind)
                                  : cdeps_add_reader(target, event, manager, a.kind));
        }
        // Both counts are of the tracker alone. The new access must be recorded there even when
        // the entry that caused the flush sits on the parent.
        const uint32_t writers_before = tracker->writer_count;
        const uint32_t readers_before = tracker->reader_count;
        cmar_event_list* list = cmar_event_list_create(context);
        cmar_event* event = Event();
        int result = 0;
        switch (c.op) {
        case WRITE:
            result = cdeps_write_with_flush(tracker, list, event, managers[0], CDEPS_ACCESS_RENDER);
            break;
        case READ:
            result = cdeps_read_with_flush(tracker, list, event, managers[0], CDEPS_ACCESS_RENDER_INPUT);
            break;
        case WRITERS:
            result = cdeps_flush_writers(tracker, managers[0]);
            break;
        case ACCESSORS:
            result = cdeps_flush_accessors(tracker, managers[0]);
            break;
        }
        // A dependency flush commits the manager's preserve state first,
        // which hands an ended frame's contents off: the request commits
        // with store 0 whatever kind asked for it.
        std::multiset<Flush> expected;
        for (const Expected& e : c.flushes) {
            // A row such as {1, 1, 1, 0} is thus compared as end_frame 1, store 0 and
            // invalidate_only 0. The store column keeps what the merged kinds ask for.
            expected.insert({managers[e.manager], e.end_frame, e.end_frame != 0 ? 0 : e.store, e.invalidate_only});
        }
        EXPECT_EQ(expected, FlushesCommitted());
        // The managers have nothing recorded: their flushes succeed and
        // the access is recorded after them.
        EXPECT_EQ(0, result);
        const bool recorded = c.op == WRITE || c.op == READ;
        EXPECT_EQ(writers_before + (recorded && c.op == WRITE ? 1u : 0u), tracker->writer_count);
        EXPECT_EQ(readers_before + (recorded && c.op == READ ? 1u : 0u), tracker->reader_count);
        // The mark must be back at 0 when the operation returns, whether or not it had to flush.
        EXPECT_EQ(0, tracker->busy);
        cmar_event_list_release(list);
    }
}

// Without a flush to run, a recorded access depends on every other
// access it must follow, skipping the caller's own unsubmitted work.
TEST_F(Cdeps, RecordingAnAccessDependsOnTheEntriesItFollows)
{
    cdeps_tracker* tracker = Tracker();
    cframe_manager* mine = Manager();
    cframe_manager* theirs = Manager();
    cmar_event* their_write = Event(CMAR_EVENT_SUBMITTED);
    cmar_event* my_unsubmitted_read = Event();
    cmar_event* my_submitted_read = Event(CMAR_EVENT_SUBMITTED);
    // An unsubmitted read without a manager has no frame to flush, yet a following write still has
    // to depend on it.
    cmar_event* outside_read = Event();
    cmar_event* done_write = Event(CMAR_EVENT_COMPLETE);
    ASSERT_EQ(0, cdeps_add_writer(tracker, done_write, theirs, CDEPS_ACCESS_RENDER));
    ASSERT_EQ(0, cdeps_add_writer(tracker, their_write, theirs, CDEPS_ACCESS_RENDER));
    ASSERT_EQ(0, cdeps_add_reader(tracker, my_unsubmitted_read, mine, CDEPS_ACCESS_RENDER_INPUT));
    ASSERT_EQ(0, cdeps_add_reader(tracker, my_submitted_read, mine, CDEPS_ACCESS_RENDER_INPUT));
    ASSERT_EQ(0, cdeps_add_reader(tracker, outside_read, nullptr, CDEPS_ACCESS_OUTSIDE));

    // Collected as a set, because the order of the entries in the list is not part of what is
    // checked.
    auto listed = [](cmar_event_list* list) {
        std::set<cmar_event*> out;
        for (uint32_t i = 0; i < cmar_event_list_count(list); ++i) {
            out.insert(cmar_event_list_entries(list)[i].event);
        }
        return out;
    };
    cmar_event_list* read_list = cmar_event_list_create(context);
    cmar_event* read = Event();
    ASSERT_EQ(0, cdeps_read_with_flush(tracker, read_list, read, mine, CDEPS_ACCESS_RENDER_INPUT));
    // A read follows writes only, so none of the three reads is listed. The completed write is
    // settled and needs no dependency either.
    EXPECT_EQ((std::set<cmar_event*>{their_write}), listed(read_list));

    cmar_event_list* write_list = cmar_event_list_create(context);
    cmar_event* write = Event();
    ASSERT_EQ(0, cdeps_write_with_flush(tracker, write_list, write, mine, CDEPS_ACCESS_RENDER));
    // The write follows reads as well. Left out are the caller's own unsubmitted read and the one
    // recorded just above, which is also its own and unsubmitted.
    EXPECT_EQ((std::set<cmar_event*>{their_write, my_submitted_read, outside_read}), listed(write_list));
    bool write_recorded = false;
    for (cdeps_entry* entry : Entries(tracker, false)) {
        write_recorded = write_recorded || (entry->event == write && entry->kind == CDEPS_ACCESS_RENDER &&
                                            cdeps_entry_manager(entry) == mine);
        // The completed write was dropped on the way, so it must not turn up among the remaining
        // writers.
        EXPECT_NE(done_write, entry->event);
    }
    EXPECT_TRUE(write_recorded);
    // The other manager's write is already submitted and the rest is the caller's own or outside
    // any frame, so no manager had to be flushed.
    EXPECT_TRUE(FlushesCommitted().empty());
    cmar_event_list_release(write_list);
    cmar_event_list_release(read_list);
}

// The statistics are set when one manager uses the tracker twice, at least one of the uses is a
// write, and the first use is still unsubmitted at the second. Each negative case breaks one of
// these conditions.
TEST_F(Cdeps, RepeatedSlotOneUseWithAWriteSetsTheManagersStatistics)
{
    const struct {
        const char* name;
        bool first_write;
        bool second_write;
        bool same_manager;
        int32_t first_status;
        bool stats;
    } cases[] = {
        {"read then write", false, true, true, CMAR_EVENT_QUEUED, true},
        {"write then read", true, false, true, CMAR_EVENT_QUEUED, true},
        {"two reads", false, false, true, CMAR_EVENT_QUEUED, false},
        {"another manager", true, true, false, CMAR_EVENT_QUEUED, false},
        {"first use submitted", true, true, true, CMAR_EVENT_SUBMITTED, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cdeps_tracker* tracker = Tracker();
        cframe_manager* manager = Manager();
        cmar_event* first = Event(c.first_status);
        cmar_event* second = Event();
        cdeps_tracker_note_depth_use(tracker, manager, first, c.first_write);
        cdeps_tracker_note_depth_use(tracker, c.same_manager ? manager : Manager(), second, c.second_write);
        // The statistics are read from the manager of the first use, also in the case where the
        // second use belongs to another one.
        EXPECT_EQ(c.stats ? 1 : 0, cframe_manager_get_tracker_stats(manager));
        // The last use replaces the remembered one whatever the outcome, so the next call compares
        // against it.
        EXPECT_EQ(second, tracker->depth_event);
        EXPECT_EQ(c.second_write ? 1 : 0, tracker->depth_write);
    }
}

// Adds access to the bytes of an instance through a mapped memory copy. Both helpers cast the
// instance to a buffer instance, so they may be given only instances of buffer surfaces.
class CdepsSurfaces : public Cdeps {
protected:
    void Fill(cobj_surface_instance* instance, uint8_t seed)
    {
        auto* buffer = reinterpret_cast<cobj_buffer_instance*>(instance);
        cobj_memory_copy* map = nullptr;
        const cobj_memory_range range{&buffer->memory, static_cast<int64_t>(buffer->offset),
                                      static_cast<int64_t>(buffer->size)};
        ASSERT_EQ(0, cobj_memory_copy_create(&map, instance, &range));
        for (uint64_t i = 0; i < buffer->size; ++i) {
            // The value wraps at 256: with seed 0x40, byte 0xC0 becomes 0. Within 256 bytes no
            // value occurs twice, so a copy landing at the wrong offset would be noticed.
            map->mapping.cpu[i] = static_cast<uint8_t>(seed + i);
        }
        // The mark must come before the release, which ends this test's use of the mapping.
        cobj_memory_copy_mark_written(map);
        cobj_memory_copy_release(map);
    }
    std::vector<uint8_t> Read(cobj_surface_instance* instance)
    {
        auto* buffer = reinterpret_cast<cobj_buffer_instance*>(instance);
        cobj_memory_copy* map = nullptr;
        const cobj_memory_range range{&buffer->memory, static_cast<int64_t>(buffer->offset),
                                      static_cast<int64_t>(buffer->size)};
        EXPECT_EQ(0, cobj_memory_copy_create(&map, instance, &range));
        // ASSERT macros need a function returning void, so a failed mapping is handled by hand
        // here. The empty result then fails the size check in the caller.
        if (map == nullptr) {
            return {};
        }
        // The bytes are copied while the mapping is still held; the pointer must not be used after
        // the release.
        std::vector<uint8_t> bytes(map->mapping.cpu, map->mapping.cpu + buffer->size);
        cobj_memory_copy_release(map);
        return bytes;
    }
};

TEST_F(CdepsSurfaces, APartialWriteUnderAPendingReadGetsAFreshInstanceFilledByACopyJob)
{
    cobj_surface* buffer = cobj_buffer_create(context, kHeapFlags, 256, 6);
    ASSERT_NE(nullptr, buffer);
    // This reference keeps the old instance alive after the surface has moved on to the fresh one,
    // so its bytes can be compared at the end.
    cobj_surface_instance* old_instance = cobj_surface_get_instance(buffer);
    Fill(old_instance, 0x40);
    cdeps_tracker* tracker = Tracker();
    cframe_manager* reader = Manager();
    ASSERT_EQ(0, cdeps_add_reader(tracker, Event(), reader, CDEPS_ACCESS_RENDER_INPUT));
    // Submitted but not complete, so the copy job has something to wait for until the test
    // completes it.
    cmar_event* earlier_write = Event(CMAR_EVENT_SUBMITTED);
    ASSERT_EQ(0, cdeps_add_writer(tracker, earlier_write, reader, CDEPS_ACCESS_RENDER));

    // Byte 16 onwards for 32 bytes: the writer will replace bytes 16 to 47, and the copy has to
    // bring over the rest.
    const uint64_t region[3] = {16, 32, 0};
    cobj_surface_instance* fresh = nullptr;
    ASSERT_EQ(0, cdeps_surface_acquire_write(tracker, buffer, &fresh, region));
    ASSERT_NE(nullptr, fresh);
    EXPECT_NE(old_instance, fresh);
    EXPECT_EQ(fresh, buffer->instance);
    // The tracker now holds exactly the copy job, as a writer outside any
    // frame; the write that follows waits for it like any other writer.
    ASSERT_EQ(0u, tracker->reader_count);
    ASSERT_EQ(1u, tracker->writer_count);
    cdeps_entry* copy = Entries(tracker, false).at(0);
    EXPECT_EQ(CDEPS_ACCESS_OUTSIDE, copy->kind);
    EXPECT_EQ(nullptr, copy->handle);
    cmar_event* copy_event = copy->event;
    // The wait below may drop the tracker's entry for the settled copy, so the test takes a
    // reference of its own first.
    cmar_event_retain(copy_event);
    // The copy follows the write recorded before it.
    EXPECT_EQ(CMAR_EVENT_QUEUED, cmar_event_status(copy_event));
    cmar_event_set_status(earlier_write, CMAR_EVENT_COMPLETE);
    int32_t status = 99;
    ASSERT_EQ(0, cmar_event_wait_timeout(copy_event, &status, 20000000000ull));
    EXPECT_EQ(0, status);
    cmar_event_release(copy_event);
    EXPECT_EQ(0, cdeps_tracker_wait_all(tracker));
    const std::vector<uint8_t> before = Read(old_instance);
    const std::vector<uint8_t> after = Read(fresh);
    ASSERT_EQ(256u, after.size());
    for (size_t i = 0; i < after.size(); ++i) {
        // The bytes inside the region are left unchecked, as the writer is about to replace them
        // and their contents are not promised.
        if (i < 16 || i >= 48) {
            ASSERT_EQ(before[i], after[i]) << i;
        }
    }
    cobj_surface_instance_release(fresh);
    cobj_surface_instance_release(old_instance);

    // With pending writers only, the writer gets the current instance.
    cdeps_tracker* written = Tracker();
    ASSERT_EQ(0, cdeps_add_writer(written, Event(), reader, CDEPS_ACCESS_RENDER));
    cobj_surface_instance* current = nullptr;
    ASSERT_EQ(0, cdeps_surface_acquire_write(written, buffer, &current, region));
    EXPECT_EQ(buffer->instance, current);
    // No copy job was added as a second writer: the write can simply be ordered after the pending
    // one on the same instance.
    EXPECT_EQ(1u, written->writer_count);
    cobj_surface_instance_release(current);
    cobj_surface_release(buffer);
}

TEST_F(CdepsSurfaces, AWriteOfEverythingRenamesOnlyWhatIsInUse)
{
    cobj_surface* buffer = cobj_buffer_create(context, kHeapFlags, 64, 6);
    ASSERT_NE(nullptr, buffer);
    // A surface wrapped around an existing instance cannot make a new one, so a discard has to
    // hand back the instance it has even while a read is pending.
    cobj_surface* fixed = cobj_surface_wrap_instance(context, buffer->instance);
    ASSERT_NE(nullptr, fixed);
    const struct {
        const char* name;
        cobj_surface* surface;
        int32_t state;
        int32_t entry_status;  // 99: no entry
        bool renamed;
    } cases[] = {
        {"idle", buffer, CDEPS_STATE_DEFINED, 99, false},
        {"pending read", buffer, CDEPS_STATE_DEFINED, CMAR_EVENT_QUEUED, true},
        {"finished read", buffer, CDEPS_STATE_DEFINED, CMAR_EVENT_COMPLETE, false},
        {"undefined contents", buffer, CDEPS_STATE_UNDEFINED, 99, true},
        {"no regenerate callback", fixed, CDEPS_STATE_DEFINED, CMAR_EVENT_QUEUED, false},
        {"no regenerate callback, undefined", fixed, CDEPS_STATE_UNDEFINED, CMAR_EVENT_QUEUED, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cdeps_tracker* tracker = Tracker();
        tracker->state = c.state;
        if (c.entry_status != 99) {
            ASSERT_EQ(0, cdeps_add_reader(tracker, Event(c.entry_status), nullptr, CDEPS_ACCESS_OUTSIDE));
        }
        // The current instance is fetched anew for each case, since an earlier case may already
        // have renamed the buffer. The reference also keeps its address from being reused, which
        // makes the comparison below meaningful.
        cobj_surface_instance* current = cobj_surface_get_instance(c.surface);
        cobj_surface_instance* out = nullptr;
        ASSERT_EQ(0, cdeps_surface_acquire_discard(tracker, c.surface, &out));
        EXPECT_EQ(c.renamed, out != current);
        EXPECT_EQ(c.surface->instance, out);
        // A discard means everything will be written, so the tracker ends as defined, including
        // the cases that started undefined.
        EXPECT_EQ(CDEPS_STATE_DEFINED, tracker->state);
        if (c.renamed) {
            // The pending reads belong to the instance left behind; the new one starts with no
            // readers.
            EXPECT_EQ(0u, tracker->reader_count);
        }
        cobj_surface_instance_release(out);
        cobj_surface_instance_release(current);
    }
    cobj_surface_release(fixed);
    cobj_surface_release(buffer);
}

// A rename happens where another manager's work on the instance is unsubmitted and is either an
// input read or a slot 0 write. Submitted work, slot 1 and render writes, and the caller's own
// accesses leave the instance in place.
TEST_F(CdepsSurfaces, AnAttachmentIsRenamedForAnotherManagersPendingWork)
{
    cobj_surface* buffer = cobj_buffer_create(context, kHeapFlags, 64, 6);
    ASSERT_NE(nullptr, buffer);
    const struct {
        const char* name;
        bool mine;
        bool writer;
        int32_t kind;
        int32_t status;
        bool renamed;
    } cases[] = {
        {"own unsubmitted read", true, false, 12, CMAR_EVENT_QUEUED, false},
        {"another's unsubmitted read", false, false, 12, CMAR_EVENT_QUEUED, true},
        {"another's submitted read", false, false, 12, CMAR_EVENT_SUBMITTED, false},
        {"another's slot-1 write", false, true, 10, CMAR_EVENT_QUEUED, false},
        {"another's render write", false, true, 11, CMAR_EVENT_QUEUED, false},
        {"another's slot-0 write", false, true, 9, CMAR_EVENT_QUEUED, true},
        {"own slot-0 write", true, true, 9, CMAR_EVENT_QUEUED, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cframe_manager* mine = Manager();
        cdeps_tracker* tracker = Tracker();
        tracker->state = CDEPS_STATE_DEFINED;
        // Any nonzero value will do: the call has to reset it to 0 whether or not the instance is
        // replaced.
        tracker->memo_serial = 5;
        cframe_manager* owner = c.mine ? mine : Manager();
        cmar_event* event = Event(c.status);
        ASSERT_EQ(0, c.writer ? cdeps_add_writer(tracker, event, owner, c.kind)
                              : cdeps_add_reader(tracker, event, owner, c.kind));
        cobj_surface_instance* held = cobj_surface_get_instance(buffer);
        // A plain copy of the address without a reference. The call may give up the reference in
        // held, so this pointer is only compared and never followed.
        cobj_surface_instance* before = held;
        // Neither 0 nor 1, so a call that failed to write the flag would be caught.
        uint8_t replaced = 7;
        ASSERT_EQ(0, cdeps_surface_acquire_attachment(tracker, buffer, &held, &replaced, mine));
        EXPECT_EQ(c.renamed ? 1 : 0, replaced);
        EXPECT_EQ(c.renamed, held != before);
        EXPECT_EQ(buffer->instance, held);
        EXPECT_EQ(0u, tracker->memo_serial);
        // A rename empties the tracker, as its entry concerned the old instance. Otherwise the
        // single entry stays.
        EXPECT_EQ(c.renamed ? 0u : 1u, tracker->reader_count + tracker->writer_count);
        cobj_surface_instance_release(held);
    }
    cobj_surface_release(buffer);
}

// A target bound without a surface of ours, or without its tracker, keeps
// the instance it holds: nothing is renewed, renamed or read.
TEST_F(CdepsSurfaces, AnAttachmentWithoutSurfaceOrTrackerKeepsItsInstance)
{
    cobj_surface* buffer = cobj_buffer_create(context, kHeapFlags, 64, 6);
    ASSERT_NE(nullptr, buffer);
    cframe_manager* mine = Manager();
    cdeps_tracker* tracker = Tracker();
    const struct {
        const char* name;
        cdeps_tracker* tracker;
        cobj_surface* surface;
    } cases[] = {{"no surface", tracker, nullptr}, {"no tracker", nullptr, buffer}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cobj_surface_instance* held = cobj_surface_get_instance(buffer);
        cobj_surface_instance* before = held;
        uint8_t replaced = 7;
        // Either pointer may be null. The call then succeeds, and it still writes 0 to the flag
        // instead of leaving it as it was.
        EXPECT_EQ(0, cdeps_surface_acquire_attachment(c.tracker, c.surface, &held, &replaced, mine));
        EXPECT_EQ(before, held);
        EXPECT_EQ(0, replaced);
        cobj_surface_instance_release(held);
    }
    cobj_surface_release(buffer);
}

// No tracker, event or manager may be created in this test: it releases the context itself, and
// TearDown would end them after the context is gone.
TEST_F(Cdeps, TearDownWaitsForACopyStillRunning)
{
    cframe_test::HeldCopy held;
    cobj_surface_instance* from = cframe_test::HeldCopy::Instance(context);
    cobj_surface_instance* to = cframe_test::HeldCopy::Instance(context);
    ASSERT_EQ(0, cdeps_copy_job_submit(context, from, to, nullptr, nullptr, nullptr));
    // The test drops its references right after submitting, so the job has to keep both instances
    // alive for the copy.
    cobj_surface_instance_release(from);
    cobj_surface_instance_release(to);
    // The teardown must start while the copy is under way; without this wait it could begin before
    // the copy has been entered.
    ASSERT_TRUE(held.WaitEntered(kBound));
    cctx_context* dying = context;
    // The fixture's pointer is cleared because the test gives up this reference itself, and the
    // fixture must not release it a second time.
    context = nullptr;
    std::atomic<bool> copy_done_at_return{false};
    auto teardown = std::async(std::launch::async, [&] {
        cctx_context_release(dying);
        // Sampled on the thread that released the context, directly after the release returns, so
        // that a copy finishing later cannot hide a release that did not wait.
        copy_done_at_return = held.Finished();
    });
    held.Release();
    ASSERT_EQ(std::future_status::ready, teardown.wait_for(kBound));
    EXPECT_TRUE(copy_done_at_return.load());
}

}  // namespace
