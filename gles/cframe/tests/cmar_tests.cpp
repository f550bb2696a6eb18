// The job dispatcher through its real server thread: events, queues and
// jobs with the test executor, whose jobs the test holds and ends.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "gles/cframe/tests/dispatch_fixture.h"

namespace {

using cframe_test::Dispatcher;
using cframe_test::HeldJob;

// Collects the statuses a callback reports. Callbacks may run on the server thread while the test
// thread reads, so both methods take the mutex.
struct CallLog {
    std::mutex mutex;
    std::vector<int32_t> statuses;
    void Add(int32_t status)
    {
        std::lock_guard<std::mutex> lock(mutex);
        statuses.push_back(status);
    }
    // Returns a copy made under the lock, so a comparison in the test works on a list no later
    // callback can change.
    std::vector<int32_t> Get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return statuses;
    }
};

// Callback used by the tests here. The user data must point to a CallLog that lives until the last
// callback registered with it has run.
void Record(void*, int32_t status, void* log)
{
    static_cast<CallLog*>(log)->Add(status);
}

TEST_F(Dispatcher, CallbacksRunOncePerStatusInOrder)
{
    cmar_queue* queue = Queue(CMAR_QUEUE_OUT_OF_ORDER);
    CallLog log;
    cmar_callback_list* callbacks = cmar_callback_list_create(context);
    // Registered in the reverse order of the statuses they wait for.
    ASSERT_EQ(0, cmar_callback_list_add(callbacks, 2, Record, &log));
    ASSERT_EQ(0, cmar_callback_list_add(callbacks, 1, Record, &log));
    ASSERT_EQ(0, cmar_callback_list_add(callbacks, 0, Record, &log));
    cmar_event* event = Submit(queue, {}, callbacks);
    // The test drops its list before the job has even been flushed; the three callbacks must still
    // run, so a submitted job may not depend on the caller keeping the list.
    cmar_callback_list_release(callbacks);
    ASSERT_NE(nullptr, event);
    ASSERT_EQ(0, cmar_queue_flush(queue));
    // Held(0) throws on an empty list, so the job must have reached the executor before the test
    // can end it.
    ASSERT_TRUE(tests.WaitHeld(1));
    tests.Complete(tests.Held(0), 0);
    EXPECT_EQ(0, WaitBounded(event));
    // Statuses count down as a job advances: 2 submitted, 1 running, 0 complete. The log follows
    // that order and not the order of registration, with one entry for each status.
    EXPECT_EQ((std::vector<int32_t>{2, 1, 0}), log.Get());
    cmar_event_release(event);
    cmar_queue_release(queue);
}

TEST_F(Dispatcher, FifthCallbackIsAllocatedAndAllRun)
{
    cmar_event* event = cmar_event_create(context);
    ASSERT_NE(nullptr, event);
    CallLog log;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(0, cmar_event_add_callback_data(event, Record, nullptr, &log, CMAR_EVENT_COMPLETE));
    }
    // The event's inline slots are full at this point, and the log below shows that a callback
    // beyond them is neither lost nor run twice.
    EXPECT_EQ(CMAR_INLINE_CALLBACKS, event->inline_used);
    // No queue or server takes part here: the status is set on this thread and the log is read
    // straight afterwards, so the callbacks must have run before this call returns.
    ASSERT_EQ(0, cmar_event_set_status(event, 0));
    EXPECT_EQ((std::vector<int32_t>{0, 0, 0, 0, 0}), log.Get());
    cmar_event_release(event);
}

TEST_F(Dispatcher, EventsWaitReturnsTheLowestStatus)
{
    // Failures are negative, so the lowest status is the failure to report. In {0, -3, -4} the
    // result is -4, which tells the minimum apart from the first failure found, -3. An empty list
    // counts as success.
    const struct {
        std::vector<int32_t> statuses;
        int32_t expected;
    } cases[] = {
        {{0, -3, 0}, -3},
        {{0, -3, -4}, -4},
        {{0, 0}, 0},
        {{}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.statuses));
        std::vector<cmar_event*> events;
        for (int32_t status : c.statuses) {
            events.push_back(cmar_event_create(context));
            // Each event is ended before the wait starts, so the wait has nothing to block on and
            // only its result is tested.
            ASSERT_EQ(0, cmar_event_set_status(events.back(), status));
        }
        EXPECT_EQ(c.expected, cmar_events_wait(static_cast<uint32_t>(events.size()), events.data()));
        for (cmar_event* event : events) {
            cmar_event_release(event);
        }
    }
}

TEST_F(Dispatcher, FailedDependencyFailsTheJobByFlag)
{
    // Flag 1: the dependant fails with -3 and never reaches its executor;
    // flag 0 only orders: the dependant runs and reports its own status.
    const struct {
        uint8_t flag;
        int32_t expected;
        // Whether the job gets as far as the executor's Run, and so whether the test has to
        // complete it.
        bool launched;
    } cases[] = {{CMAR_WAIT_PROPAGATE, CMAR_EVENT_DEPENDENCY_FAILED, false}, {CMAR_WAIT_ORDER, 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.flag));
        cmar_queue* queue = Queue(CMAR_QUEUE_OUT_OF_ORDER);
        cmar_event* gate = cmar_event_create(context);
        // The executor never removes entries from its list of held jobs, so the count taken now is
        // the index the next job will get.
        const size_t before = tests.HeldCount();
        cmar_event* job = Submit(queue, {{gate, c.flag}});
        // Flushing before the gate ends hands the dispatcher a job that still has to wait, so the
        // gate's failure arrives through the dependency.
        ASSERT_EQ(0, cmar_queue_flush(queue));
        ASSERT_EQ(0, cmar_event_set_user_status(gate, -3));
        // A job that failed through its dependency is never held; waiting for it here would run
        // into the time-out.
        if (c.launched) {
            ASSERT_TRUE(tests.WaitHeld(before + 1));
            tests.Complete(tests.Held(before), 0);
        }
        EXPECT_EQ(c.expected, WaitBounded(job));
        EXPECT_EQ(c.launched, tests.WasHeld(job));
        cmar_event_release(job);
        cmar_event_release(gate);
        cmar_queue_release(queue);
    }
}

// A launch the executor refuses completes the job at once with its
// status, which counts as a failure of its queue.
TEST_F(Dispatcher, RefusedLaunchCompletesTheJobWithItsStatus)
{
    cmar_queue* queue = Queue(CMAR_QUEUE_OUT_OF_ORDER);
    // Must come before the flush: Run reads this status when it is given the job, passes it to
    // cmar_job_launched and then skips the list of held jobs.
    tests.RefuseLaunches(-7);
    cmar_event* job = Submit(queue);
    ASSERT_EQ(0, cmar_queue_flush(queue));
    EXPECT_EQ(-7, WaitBounded(job));
    EXPECT_FALSE(tests.WasHeld(job));
    EXPECT_EQ(1u, cmar_queue_failed(queue));
    // The job has left the outstanding count although no completion message was ever posted for
    // it.
    EXPECT_EQ(0, cmar_outstanding_jobs(context));
    cmar_event_release(job);
    cmar_queue_release(queue);
}

// Of three jobs flushed together the middle one waits for a gate. The other two must run and end
// around it, while the marker and the batch stay pending until the middle job has ended too.
TEST_F(Dispatcher, OutOfOrderQueueRunsAroundABlockedJobAndRetiresInOrder)
{
    cmar_queue* queue = Queue(CMAR_QUEUE_OUT_OF_ORDER);
    cmar_event* gate = cmar_event_create(context);
    cmar_event* first = Submit(queue);
    cmar_event* middle = Submit(queue, {{gate, CMAR_WAIT_PROPAGATE}});
    cmar_event* last = Submit(queue);
    // A marker without a wait list ends only once every earlier event did.
    cmar_event* marker = nullptr;
    ASSERT_EQ(0, cmar_enqueue_marker(queue, 0, nullptr, nullptr, &marker));
    ASSERT_EQ(0, cmar_queue_flush(queue));
    // Two jobs can be held while the gate is closed. Which of them comes first is left open, so
    // the checks below look up events instead of indexes.
    ASSERT_TRUE(tests.WaitHeld(2));
    EXPECT_TRUE(tests.WasHeld(first));
    EXPECT_TRUE(tests.WasHeld(last));
    EXPECT_FALSE(tests.WasHeld(middle));
    tests.Complete(tests.Held(0), 0);
    tests.Complete(tests.Held(1), 0);
    EXPECT_EQ(0, WaitBounded(first));
    EXPECT_EQ(0, WaitBounded(last));
    // A status above 0 means the event has not ended yet; 0 is success and a negative value is
    // failure.
    EXPECT_GT(cmar_event_status(marker), 0);
    // Two of the jobs are done, yet the queue still has work in flight because the middle job has
    // not ended. Nothing can change that before the gate is opened below.
    EXPECT_FALSE(queue->in_flight.first == nullptr);

    ASSERT_EQ(0, cmar_event_set_user_status(gate, 0));
    ASSERT_TRUE(tests.WaitHeld(3));
    // Completed jobs stay in the list at indexes 0 and 1, so the third job handed over is at index
    // 2.
    EXPECT_EQ(middle, tests.Held(2)->event);
    tests.Complete(tests.Held(2), 0);
    EXPECT_EQ(0, WaitBounded(middle));
    EXPECT_EQ(0, WaitBounded(marker));
    for (cmar_event* event : {first, middle, last, marker, gate}) {
        cmar_event_release(event);
    }
    cmar_queue_release(queue);
}

TEST_F(Dispatcher, InOrderQueueChainsItsJobs)
{
    // Mode 0 gives an in-order queue. Both jobs are submitted without waits, so the link between
    // them can come from nothing but the queue.
    cmar_queue* queue = Queue(0);
    cmar_event* first = Submit(queue);
    cmar_event* second = Submit(queue);
    ASSERT_EQ(0, cmar_queue_flush(queue));
    ASSERT_TRUE(tests.WaitHeld(1));
    EXPECT_EQ(first, tests.Held(0)->event);
    // A failure of the first fails the second through the queue's order.
    tests.Complete(tests.Held(0), -7);
    EXPECT_EQ(-7, WaitBounded(first));
    // The second job does not repeat the -7 of the first; it reports that something it depended on
    // failed.
    EXPECT_EQ(CMAR_EVENT_DEPENDENCY_FAILED, WaitBounded(second));
    // Checked after the second event has ended, so a late hand-over cannot slip past: the second
    // job never reached Run.
    EXPECT_EQ(1u, tests.HeldCount());
    // Two events ended below zero but the queue reports one failure, so this number is not a plain
    // count of failed events.
    EXPECT_EQ(1u, cmar_queue_failed(queue));
    cmar_event_release(first);
    cmar_event_release(second);
    cmar_queue_release(queue);
}

// A COMPLETE callback registered after the event failed must see the
// failure; one registered before sees it too.  SUBMITTED and RUNNING
// callbacks registered late still see their own stage.
TEST_F(Dispatcher, LateCallbackSeesTheFinalStatus)
{
    cmar_event* event = cmar_event_create(context);
    CallLog early;
    ASSERT_EQ(0, cmar_event_add_callback_data(event, Record, nullptr, &early, CMAR_EVENT_COMPLETE));
    ASSERT_EQ(0, cmar_event_set_status(event, -3));
    EXPECT_EQ((std::vector<int32_t>{-3}), early.Get());
    const struct {
        int32_t requested;
        int32_t seen;
    } cases[] = {{CMAR_EVENT_COMPLETE, -3}, {CMAR_EVENT_RUNNING, 1}, {CMAR_EVENT_SUBMITTED, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        // A new log for each case, so that exactly one entry shows the late callback ran once.
        CallLog late;
        ASSERT_EQ(0, cmar_event_add_callback_data(event, Record, nullptr, &late, c.requested));
        // The event ended long ago and nothing else will trigger the callback, so it has to run
        // inside the registering call itself.
        EXPECT_EQ((std::vector<int32_t>{c.seen}), late.Get());
    }
    cmar_event_release(event);
}

TEST_F(Dispatcher, EventListKeepsOnlyAnImmediateRepeat)
{
    cmar_event* a = cmar_event_create(context);
    cmar_event* b = cmar_event_create(context);
    cmar_event_list* list = cmar_event_list_create(context);
    ASSERT_EQ(0, cmar_event_list_add(list, a, CMAR_WAIT_INTERNAL));
    // Adding the same event twice in a row keeps one entry and raises its flag from INTERNAL to
    // PROPAGATE.
    ASSERT_EQ(0, cmar_event_list_add(list, a, CMAR_WAIT_PROPAGATE));
    ASSERT_EQ(1u, cmar_event_list_count(list));
    EXPECT_EQ(CMAR_WAIT_PROPAGATE, cmar_event_list_entries(list)[0].flag);
    // A weaker flag on a repeat does not lower the entry: it stays at PROPAGATE.
    ASSERT_EQ(0, cmar_event_list_add(list, a, CMAR_WAIT_ORDER));
    EXPECT_EQ(CMAR_WAIT_PROPAGATE, cmar_event_list_entries(list)[0].flag);
    ASSERT_EQ(0, cmar_event_list_add(list, b, CMAR_WAIT_ORDER));
    // The last entry is now b, so a is not an immediate repeat and gets a second entry. The list
    // is a, b, a: three entries.
    ASSERT_EQ(0, cmar_event_list_add(list, a, CMAR_WAIT_ORDER));
    EXPECT_EQ(3u, cmar_event_list_count(list));
    // Each entry holds a reference: the events outlive the creator's.
    cmar_event_release(a);
    cmar_event_release(b);
    // The creator's reference is gone, and a is in the list twice, which leaves a count of 2.
    // Releasing the list drops the last references, so neither event may be used after that.
    EXPECT_EQ(2, __atomic_load_n(&cmar_event_list_entries(list)[0].event->reference_count, __ATOMIC_ACQUIRE));
    cmar_event_list_release(list);
}

TEST_F(Dispatcher, UserStatusMovesOnlyDownward)
{
    cmar_event* event = cmar_event_create(context);
    EXPECT_EQ(0, cmar_event_set_user_status(event, 2));
    EXPECT_EQ(2, cmar_event_status(event));
    // 3 lies above the current status 2, so it would move the event backwards and is refused.
    EXPECT_EQ(GLES_STATUS_FAILED, cmar_event_set_user_status(event, 3));
    EXPECT_EQ(0, cmar_event_set_user_status(event, 0));
    // 0 has already ended the event, so even a lower value is refused. The wait below still
    // reports 0: a success cannot be turned into a failure afterwards.
    EXPECT_EQ(GLES_STATUS_FAILED, cmar_event_set_user_status(event, -1));
    EXPECT_EQ(0, cmar_event_wait(event));
    cmar_event_release(event);
}

TEST_F(Dispatcher, DependencyBlocksSpillPastTheInlineLinks)
{
    cmar_queue* queue = Queue(CMAR_QUEUE_OUT_OF_ORDER);
    std::vector<cmar_event*> gates;
    // One gate more than the job's inline block can hold, the smallest number that needs a second
    // block.
    for (uint32_t i = 0; i < CMAR_INLINE_LINKS + 1; ++i) {
        gates.push_back(cmar_event_create(context));
    }
    cmar_event* job = Submit(queue);
    // The job's record may be extended and read here because the queue has not been flushed, so
    // the dispatcher does not have the job yet.
    cmar_job* record = job->job;
    // The job was submitted without waits, so its inline block starts empty and this call fills it
    // exactly.
    ASSERT_EQ(0, cmar_job_add_dependencies(record, CMAR_INLINE_LINKS, gates.data(), CMAR_WAIT_ORDER));
    // The inline block has no room left, so this single link goes into a heap block, which the
    // job's block list then starts with.
    ASSERT_EQ(0, cmar_job_add_dependencies(record, 1, &gates.back(), CMAR_WAIT_ORDER));
    ASSERT_NE(nullptr, record->blocks);
    EXPECT_EQ(1u, record->blocks->heap);
    EXPECT_EQ(1u, record->blocks->count);
    EXPECT_EQ(CMAR_INLINE_LINKS, record->inline_block.count);
    ASSERT_EQ(0, cmar_queue_flush(queue));
    for (cmar_event* gate : gates) {
        // The gates behind the inline links and the one behind the heap block must all end before
        // the job can be handed over.
        ASSERT_EQ(0, cmar_event_set_user_status(gate, 0));
    }
    ASSERT_TRUE(tests.WaitHeld(1));
    tests.Complete(tests.Held(0), 0);
    EXPECT_EQ(0, WaitBounded(job));
    for (cmar_event* gate : gates) {
        cmar_event_release(gate);
    }
    cmar_event_release(job);
    cmar_queue_release(queue);
}

TEST_F(Dispatcher, QueueReleasedWithABatchInFlightLivesUntilItRetires)
{
    cmar_queue* queue = Queue(CMAR_QUEUE_OUT_OF_ORDER);
    cmar_event* job = Submit(queue);
    ASSERT_EQ(0, cmar_queue_flush(queue));
    EXPECT_EQ(0, cmar_queue_flush(queue));  // nothing current: nothing to do
    // The job cannot have ended yet, since that takes the Complete below. The test gives up its
    // reference here and must not touch the queue again; the batch in flight has to keep it alive.
    cmar_queue_release(queue);
    ASSERT_TRUE(tests.WaitHeld(1));
    tests.Complete(tests.Held(0), 0);
    EXPECT_EQ(0, WaitBounded(job));
    cmar_event_release(job);
}

// ---- the dispatcher context ---------------------------------------------------------

long TwoCpus()
{
    return 2;
}
// More CPUs than the upper limit of client threads, so the limit decides: 8 CPUs give 3 clients,
// whereas 2 CPUs give 2.
long EightCpus()
{
    return 8;
}

TEST(DispatcherThreads, ClientCountFollowsTheCpusUpToThree)
{
    const struct {
        long (*cpus)(void);
        int clients;
    } cases[] = {{TwoCpus, 2}, {EightCpus, 3}};
    setenv("KREL_DEVICE", "emulated", 1);
    // Only the dispatcher's init, term and stop entries are filled in; the context runs without
    // surfaces, GL device, frames and trackers.
    static const cctx_upper_modules modules = {nullptr,          nullptr,          nullptr,
                                               nullptr,          cmar_module_init, cmar_module_term,
                                               cmar_stop_server_thread, nullptr, nullptr, nullptr, nullptr};
    cctx_upper_modules_register(&modules);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clients);
        const cmar_test_hooks hooks = {c.cpus, 0};
        // Has to be set before the context is created, because creating it starts the client
        // threads whose number depends on the CPU count.
        cmar_set_test_hooks(&hooks);
        // Taken before the context exists, so that threads already running in the process are not
        // counted as its own.
        const auto before = TestSupport::ThreadIds();
        cctx_context* context = cctx_context_create(3, 0);
        ASSERT_NE(nullptr, context);
        EXPECT_EQ(static_cast<uint32_t>(c.clients), cmar_client_count(context));
        EXPECT_EQ(c.clients, TestSupport::AwaitNewThreadsNamed("gpu-work-client", before, c.clients));
        EXPECT_EQ(1, TestSupport::AwaitNewThreadsNamed("gpu-work-server", before, 1));
        cctx_context_release(context);
        // Releasing the context must end its threads: none that started after the snapshot may
        // remain.
        EXPECT_EQ(0, TestSupport::AwaitNewThreadsNamed("gpu-work-client", before, 0));
        EXPECT_EQ(0, TestSupport::AwaitNewThreadsNamed("gpu-work-server", before, 0));
        // The hooks are a local of this loop round, so the pointer is withdrawn before they go out
        // of scope.
        cmar_set_test_hooks(nullptr);
    }
    unsetenv("KREL_DEVICE");
}

// The code, five-word and value submissions hand their record to the job
// in slots 3, 5 and 6: the record's payload area becomes the job's
// payload, and the record goes when the job completes.
TEST_F(Dispatcher, SlotSubmissionsGiveTheJobTheirRecord)
{
    // The last word has bits in its upper half only, so a copy cut to 32 bits would fail the
    // comparison below.
    static const uint64_t kWords[5] = {1, 2, 3, 4, 0xFEEDull << 32};
    int data = 0;
    const struct {
        const char* name;
        uint32_t slot;
        uint16_t code;  // slot 3
    } cases[] = {{"code 517", 3, 517}, {"code 518", 3, 518}, {"code 519", 3, 519}, {"five words", 5, 0},
                 {"value", 6, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cmar_queue* queue = Queue(CMAR_QUEUE_OUT_OF_ORDER);
        cmar_event* gate = cmar_event_create(context);
        cmar_event_list* waits = cmar_event_list_create(context);
        ASSERT_EQ(0, cmar_event_list_add(waits, gate, CMAR_WAIT_ORDER));
        cmar_event* event = nullptr;
        // Each round leaves one more job in the executor's list, so this value runs from 0 to 4
        // and is the index of this round's job.
        const size_t before = tests.HeldCount();
        if (c.slot == 3) {
            ASSERT_EQ(0, cmar_job_submit_code(queue, tests.executor(), nullptr, waits, &data, c.code, &event));
        } else if (c.slot == 5) {
            ASSERT_EQ(0, cmar_job_submit_slot5(queue, tests.executor(), nullptr, waits, kWords, &event));
        } else {
            ASSERT_EQ(0, cmar_job_submit_value(queue, tests.executor(), nullptr, waits, 0xC0DEu, &event));
        }
        cmar_event_list_release(waits);
        // Not flushed yet: the job is the test's to read.
        cmar_job* job = event->job;
        ASSERT_NE(nullptr, job);
        EXPECT_EQ(0, job->kind);
        // Exactly one slot may be filled, the one belonging to this way of submitting.
        for (uint32_t slot = 0; slot < CMAR_SIGNAL_SLOTS; ++slot) {
            EXPECT_EQ(slot == c.slot, job->slots[slot] != nullptr) << slot;
        }
        EXPECT_EQ(c.slot == 3 ? 1 : 0, job->direct_payload);
        EXPECT_EQ(0, cmar_job_is_fence_job(job));
        if (c.slot == 3) {
            const cmar_code_record* record = static_cast<const cmar_code_record*>(job->slots[3]);
            EXPECT_EQ(&data, record->data);
            EXPECT_EQ(c.code, record->code);
            // The payload points into the record itself and is no separate allocation, so the
            // record has to live as long as the job uses its payload.
            EXPECT_EQ(&record->payload, job->payload);
            EXPECT_EQ(0, cmar_job_keeps_cpu_wait(job));
        } else if (c.slot == 5) {
            const cmar_slot5_record* record = static_cast<const cmar_slot5_record*>(job->slots[5]);
            EXPECT_EQ(0, memcmp(kWords, record->words, sizeof(kWords)));
            EXPECT_EQ(&record->payload, job->payload);
        } else {
            const cmar_value_record* record = static_cast<const cmar_value_record*>(job->slots[6]);
            EXPECT_EQ(0xC0DEu, record->value);
            EXPECT_EQ(&record->payload, job->payload);
        }
        ASSERT_EQ(0, cmar_queue_flush(queue));
        ASSERT_EQ(0, cmar_event_set_status(gate, 0));
        ASSERT_TRUE(tests.WaitHeld(before + 1));
        tests.Complete(tests.Held(before), 0);
        EXPECT_EQ(0, WaitBounded(event));
        cmar_event_release(event);
        cmar_event_release(gate);
        cmar_queue_release(queue);
    }
    // Only the three codes are carried: 526 would change how the GPU
    // executor orders the job's dependants.
    cmar_queue* queue = Queue(CMAR_QUEUE_OUT_OF_ORDER);
    cmar_event* event = nullptr;
    EXPECT_EQ(GLES_STATUS_FAILED, cmar_job_submit_code(queue, tests.executor(), nullptr, nullptr, &data,
                                                   CMAR_SLOT3_SAME_EXECUTOR_CPU_WAIT, &event));
    // A refused submission leaves the event pointer null, so there is no event to wait for or
    // release.
    EXPECT_EQ(nullptr, event);
    cmar_queue_release(queue);
}

// With a fence record in slot 2 and a record in slot 3, the higher slot
// gives the job its payload: it is not a fence job.
TEST_F(Dispatcher, HighestSlotRecordGivesThePayload)
{
    cmar_queue* queue = Queue(CMAR_QUEUE_OUT_OF_ORDER);
    cmar_fence_op* fence = static_cast<cmar_fence_op*>(cmar_queue_alloc(queue, sizeof(cmar_fence_op)));
    ASSERT_NE(nullptr, fence);
    fence->operation = 2;
    cmar_code_record* code = static_cast<cmar_code_record*>(calloc(1, sizeof(cmar_code_record)));
    code->code = 517;
    cmar_signal_set* signals = cmar_signal_set_create();
    ASSERT_EQ(0, cmar_signal_set_store(signals, 2, fence));
    ASSERT_EQ(0, cmar_signal_set_store(signals, 3, code));
    cmar_event* event = nullptr;
    ASSERT_EQ(0, cmar_job_submit(queue, tests.executor(), nullptr, nullptr, nullptr, signals, &event));
    // The job has taken over the slots by now, so the test can drop its set and still read both
    // records through its own pointers. It frees neither of them.
    cmar_signal_set_release(signals);
    EXPECT_EQ(&code->payload, event->job->payload);
    EXPECT_EQ(0, cmar_job_is_fence_job(event->job));
    // The fence record's own payload area stays unused, because the job's payload lies in the slot
    // 3 record.
    EXPECT_EQ(nullptr, fence->payload.event);
    ASSERT_EQ(0, cmar_queue_flush(queue));
    ASSERT_TRUE(tests.WaitHeld(1));
    tests.Complete(tests.Held(0), 0);
    EXPECT_EQ(0, WaitBounded(event));
    cmar_event_release(event);
    cmar_queue_release(queue);
}

// Runs the same fixture with the second hook field set to 1. SetUp installs the hooks before it
// creates the context, so the context starts in direct-processing mode.
class DirectProcessing : public Dispatcher {
protected:
    const cmar_test_hooks* Hooks() override
    {
        // Static because the caller receives a pointer that must stay valid after this method has
        // returned.
        static const cmar_test_hooks hooks = {nullptr, 1};
        return &hooks;
    }
};

// In direct-processing mode the flushing thread handles its batch and
// runs the executor itself, through the deferred list.
TEST_F(DirectProcessing, FlushingThreadRunsTheBatch)
{
    cmar_queue* queue = Queue(CMAR_QUEUE_OUT_OF_ORDER);
    cmar_event* job = Submit(queue);
    ASSERT_EQ(0, cmar_queue_flush(queue));
    // There is no WaitHeld here on purpose: the flush runs the executor on this thread, so the job
    // must be held by the time the flush returns.
    ASSERT_EQ(1u, tests.HeldCount());
    // Run stores the id of the thread it is called on, which here has to be the test's own.
    EXPECT_EQ(std::this_thread::get_id(), tests.Held(0)->runner);
    tests.Complete(tests.Held(0), 0);
    EXPECT_EQ(0, WaitBounded(job));
    cmar_event_release(job);
    cmar_queue_release(queue);
}

// Batches take pooled messages only while more than 36 stay free; the
// extra messages allocated past the pool are freed when they come back.
TEST_F(Dispatcher, BatchPostsKeepTheMessageReserve)
{
    cmar_context* d = cmar_context_of(context);
    std::vector<cmar_message*> taken;
    pthread_mutex_lock(&d->pool_mutex);
    // Empties the pool down to the reserve, so that the next batch may not take a pooled message.
    while (d->free_count > CMAR_MESSAGE_RESERVE) {
        taken.push_back(reinterpret_cast<cmar_message*>(cutils_list_pop_front(&d->free_messages)));
        --d->free_count;
        // The list, the count and the semaphore describe the same free messages and must move
        // together; without this step the semaphore would promise messages that are no longer in
        // the list.
        sem_trywait(&d->pool_semaphore);
    }
    pthread_mutex_unlock(&d->pool_mutex);
    cmar_queue* queue = Queue(CMAR_QUEUE_OUT_OF_ORDER);
    cmar_event* job = Submit(queue);
    ASSERT_EQ(0, cmar_queue_flush(queue));
    ASSERT_TRUE(tests.WaitHeld(1));
    // The batch's message came from the heap and went back to it.
    EXPECT_EQ(CMAR_MESSAGE_POOL, cmar_message_pool_allocated(context));
    EXPECT_EQ(CMAR_MESSAGE_RESERVE, cmar_message_pool_free(context));
    for (cmar_message* message : taken) {
        // These messages were pulled from the list by hand and never posted, so they get a type
        // before they are given back.
        message->type = CMAR_MSG_BATCH;
        cmar_message_free(d, message);
    }
    // With the borrowed messages returned, the whole pool is free again, and the heap message has
    // not been added to it.
    EXPECT_EQ(CMAR_MESSAGE_POOL, cmar_message_pool_free(context));
    tests.Complete(tests.Held(0), 0);
    EXPECT_EQ(0, WaitBounded(job));
    cmar_event_release(job);
    cmar_queue_release(queue);
}

// Several threads flushing batches and posting completions at once, while
// the server takes its inbox between their posts: whichever post wrote the
// wake, every job reaches the executor and every completion is served.
TEST_F(Dispatcher, ConcurrentPostsLoseNoMessage)
{
    constexpr size_t kThreads = 4;
    constexpr size_t kJobsEach = 150;
    std::vector<cmar_queue*> queues;
    for (size_t t = 0; t < kThreads; ++t) {
        queues.push_back(Queue(CMAR_QUEUE_OUT_OF_ORDER));
    }
    // Sized up front, so each thread appends to its own inner vector and the outer one never
    // changes while they run. That is why no lock is needed.
    std::vector<std::vector<cmar_event*>> events(kThreads);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (size_t i = 0; i < kJobsEach; ++i) {
                events[t].push_back(Submit(queues[t]));
                EXPECT_EQ(0, cmar_queue_flush(queues[t]));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // All 600 jobs must be held before the next threads start, because they index the list up to
    // 599 and Held throws beyond its end.
    ASSERT_TRUE(tests.WaitHeld(kThreads * kJobsEach));
    // Completions come as worker threads post them, waiting for a message.
    cmar_context* d = cmar_context_of(context);
    // The joined thread objects are removed so that the vector can take the second set of threads.
    threads.clear();
    for (size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Steps of kThreads from a different start give every job to exactly one thread:
            // thread 1 takes 1, 5, 9 and so on up to 597. Completing a job twice would break the
            // count of outstanding jobs.
            for (size_t i = t; i < kThreads * kJobsEach; i += kThreads) {
                // The same payload that Complete builds, executor first and held job second. The
                // status is not set here, so each job ends with the 0 that Run stored.
                const uint64_t payload[5] = {reinterpret_cast<uint64_t>(tests.executor()),
                                             reinterpret_cast<uint64_t>(tests.Held(i)), 0, 0, 0};
                EXPECT_EQ(0, cmar_post_wait(d, CMAR_MSG_COMPLETE, payload, 0));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (size_t t = 0; t < kThreads; ++t) {
        for (cmar_event* event : events[t]) {
            EXPECT_EQ(0, WaitBounded(event));
            cmar_event_release(event);
        }
        cmar_queue_release(queues[t]);
    }
    EXPECT_EQ(0, cmar_outstanding_jobs(context));
}

// Stopping while a job is outstanding: the server takes the stop, serves on
// until the job has completed, and only then ends.
TEST_F(Dispatcher, StopWithAnOutstandingJobServesUntilItCompletes)
{
    cmar_queue* queue = Queue(CMAR_QUEUE_OUT_OF_ORDER);
    cmar_event* job = Submit(queue);
    ASSERT_EQ(0, cmar_queue_flush(queue));
    ASSERT_TRUE(tests.WaitHeld(1));
    cmar_context* d = cmar_context_of(context);
    std::atomic<bool> stopped{false};
    // The stop does not return before the job has ended, and it is this thread that ends the job,
    // so the stop needs a thread of its own.
    std::thread stopper([&] {
        cmar_stop_server_thread(context);
        stopped = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + cframe_test::kBound;
    // Makes sure the stop has been requested before the job is completed; otherwise the job might
    // end first and the test would show nothing. The deadline keeps a missing stop from hanging
    // the test.
    while (__atomic_load_n(&d->stopping, __ATOMIC_ACQUIRE) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_NE(0, __atomic_load_n(&d->stopping, __ATOMIC_ACQUIRE));
    EXPECT_FALSE(stopped.load());
    EXPECT_EQ(1, cmar_outstanding_jobs(context));
    tests.Complete(tests.Held(0), 0);
    EXPECT_EQ(0, WaitBounded(job));
    stopper.join();
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(0, cmar_outstanding_jobs(context));
    // The server has ended without keeping a message: every pooled one has come back.
    EXPECT_EQ(CMAR_MESSAGE_POOL, cmar_message_pool_free(context));
    cmar_event_release(job);
    cmar_queue_release(queue);
}

TEST(GpuTimes, FrequencyNeedsBothDeltasAndNeverOverflows)
{
    const struct {
        // CPU time in nanoseconds and GPU ticks at a first moment, then both at a second one.
        uint64_t c0, g0, c1, g1;
        uint64_t frequency;
    } cases[] = {
        {1000, 500, 1000, 900, 0},                           // no CPU time passed
        {1000, 500, 2000, 500, 0},                           // no GPU ticks passed
        {0, 0, 0, 0, 0},                                     // not calibrated
        {1000000000, 1, 2000000000, 50000001, 50000000},     // 50 MHz
        {1, 1, 1000001, (1ull << 40) + 1, 1000ull << 40},     // (2^40 x 10^9) needs more than 64 bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frequency);
        // The frequency is ticks times 10^9 over nanoseconds. For the 50 MHz row 50000000 ticks
        // pass in 10^9 ns, which gives 50000000. In the last row 2^40 ticks pass in 10^6 ns, which
        // gives 1000 x 2^40.
        EXPECT_EQ(c.frequency, cmar_gpu_frequency(c.c0, c.g0, c.c1, c.g1));
    }
    // Times convert back onto the CPU clock; before the calibration: 0.
    EXPECT_EQ(1000000000ull + 20000, cmar_gpu_to_cpu_time(1001, 1000000000ull, 1, 50000000));
    // Tick 0 lies before the base tick 1; the result is 0 and not a wrapped unsigned difference.
    EXPECT_EQ(0u, cmar_gpu_to_cpu_time(0, 5, 1, 50000000));
    // A frequency of 0 is what the function above returns when it has no usable deltas; it gives 0
    // here instead of a division by zero.
    EXPECT_EQ(0u, cmar_gpu_to_cpu_time(10, 5, 1, 0));
}

}  // namespace
