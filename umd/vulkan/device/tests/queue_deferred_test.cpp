// Submissions of API modes 1 and 2 on the emulated device: a submission
// that cannot be queued now is kept and retried from the completion thread,
// in order and whole, without running anything twice; one whose data came
// from a faulted queue is discarded; mode 2 brackets the work with the
// kernel's profiling marks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/kmd/kmd_command_log.h"
#include "platform/kmd/kmd_model.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/vulkan/device/cq_entries.h"
#include "umd/vulkan/device/queue_submit_info.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/device/tests/completion_hold.h"
#include "umd/vulkan/device/tests/queue_rig.h"
#include "umd/vulkan/device/tests/sync_test_fixture.h"
#include "umd/vulkan/device/tests/sync_test_values.h"

namespace {

using namespace QueueTest;
using Core::QueueSubmitInfo;

constexpr uint64_t kAllStages = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
constexpr uint64_t kA1 = 0x7A1000, kA2 = 0x7A2000, kB1 = 0x7B1000, kP1 = 0x7C1000;

// Stands in for the recording layer's command buffer: one empty job chain
// named by its address, and the profiling record of a profiled dispatch.
struct alignas(64) TestBuffer {
    uint64_t chain;   // 0 once moved from
    Core::ClProfilingInfo profiling;
};

struct Script {
    std::atomic<uint64_t> failChain{0};   // submitting this chain fails with 3 ...
    std::atomic<int> failures{0};         // ... this many times
    std::atomic<int> destroyed{0};
    std::atomic<int> calls{0};            // attempts that reached the command buffers
};
Script g_script;

TestBuffer& At(const QueueSubmitInfo& record, uint32_t i)
{
    return *reinterpret_cast<TestBuffer*>(reinterpret_cast<char*>(record.commandBuffers) + sizeof(TestBuffer) * i);
}

ErrorCode SubmitBuffers(Core::QueueInternal& queue, const QueueSubmitInfo& record)
{
    g_script.calls.fetch_add(1);
    for (uint32_t i = 0; i < record.commandBufferCount; ++i) {
        const uint64_t chain = At(record, i).chain;
        if (chain == g_script.failChain.load() && g_script.failures.load() > 0) {
            g_script.failures.fetch_sub(1);
            return EC_FAILURE;
        }
        Gpu::CqCmdQEntry* entry = nullptr;
        const ErrorCode result = Core::SyncManager::GetCmdQueueEntry(*queue.GetTriQueue(), &entry, 1);
        if (result != EC_SUCCESS) {
            return result;
        }
        Core::CqEntry::FillJobChain(entry, chain, 0);
    }
    return EC_SUCCESS;
}

const Core::QueueCommandBufferOps kOps = {
    sizeof(TestBuffer),
    [](void* where, Core::CommandBuffer& from) {
        auto& source = reinterpret_cast<TestBuffer&>(from);
        ::new (where) TestBuffer(source);
        source.chain = 0;
    },
    [](Core::CommandBuffer&) { g_script.destroyed.fetch_add(1); },
    [](Core::CommandBuffer& buffer) { return reinterpret_cast<TestBuffer&>(buffer).profiling.counters != nullptr; },
    [](Core::CommandBuffer& buffer) { return reinterpret_cast<TestBuffer&>(buffer).profiling; },
    &SubmitBuffers,
    nullptr,
    nullptr,
};

// The completion callbacks, in the order they ran.
struct Completions {
    std::mutex lock;
    std::vector<char> order;
    static void Record(void* data)
    {
        auto* entry = static_cast<std::pair<Completions*, char>*>(data);
        std::lock_guard<std::mutex> guard(entry->first->lock);
        entry->first->order.push_back(entry->second);
    }
    std::vector<char> Get()
    {
        std::lock_guard<std::mutex> guard(lock);
        return order;
    }
};

size_t Count(const std::vector<Entry>& ring, uint64_t chain)
{
    size_t n = 0;
    for (const Entry& e : ring) {
        n += IsChain(e, chain) ? 1 : 0;
    }
    return n;
}

// The completion thread retries after each poll of the device that reports
// something: a record for no msync is enough.
void PokeCompletionThread()
{
    int fds[8] = {};
    const size_t n = KmdModelOpenDevices(fds, 8);
    for (size_t i = 0; i < n && i < 8; ++i) {
        (void)KmdModelPostRecord(fds[i], 1, 0);
    }
}

class QueueDeferredTest : public ::testing::Test {
protected:
    // The commands this test sends, counted from its fixture's start.
    KmdCommandLog kmdLog;

    void SetUp() override
    {
        setenv("KREL_DEVICE", "emulated", 1);
        KmdModelReset();
        Core::SyncManager::SetHasWhitelistRenderAssemble(false);
        g_script.failChain = 0;
        g_script.failures = 0;
        g_script.destroyed = 0;
        g_script.calls = 0;
    }
    void TearDown() override
    {
        Core::SetQueueSwitches(Core::QueueSwitches{});
        rig.reset();
        KmdModelReset();
    }
    void MakeRig(Core::ApiMode mode)
    {
        rig = std::make_unique<QueueRig>(mode, &kOps);
        ASSERT_TRUE(rig->ok);
    }
    ErrorCode WaitFence(Fence& fence, uint64_t timeoutNs = kLongNs)
    {
        VkFence handle = reinterpret_cast<VkFence>(&fence);
        return Core::Fence::WaitForFences(1, &handle, 1, timeoutNs);
    }
    std::unique_ptr<QueueRig> rig;
    Completions done;
};

struct RecordParts {
    std::vector<Semaphore*> waits;
    std::vector<uint64_t> waitStages;
    std::vector<uint8_t> dependencies;
    std::vector<Semaphore*> signals;
    std::vector<uint64_t> signalStages;
    std::pair<Completions*, char> tag;

    QueueSubmitInfo Make(TestBuffer* buffers, uint32_t count, Fence* fence)
    {
        QueueSubmitInfo record = {};
        record.waitSemaphoreCount = static_cast<uint32_t>(waits.size());
        record.waitSemaphores = waits.data();
        record.waitStageMasks = waitStages.data();
        record.waitDependencyFlags = dependencies.empty() ? nullptr : dependencies.data();
        record.commandBufferCount = count;
        record.commandBuffers = reinterpret_cast<Core::CommandBuffer*>(buffers);
        record.signalSemaphoreCount = static_cast<uint32_t>(signals.size());
        record.signalSemaphores = signals.data();
        record.signalStageMasks = signalStages.data();
        record.completion = &Completions::Record;
        record.userData = &tag;
        record.fence = fence;
        return record;
    }
};

// The first submission fails part-way (after one of its chains was
// written), so it and the one behind it wait; the first retry fails again.
// Then both run, once each and in order, and only after their wait is met.
TEST_F(QueueDeferredTest, DeferredSubmissionsRunOnceEachInOrderAfterTheirWait)
{
    MakeRig(Core::ApiMode::GLES);
    Semaphore* wait = rig->MakeSemaphore(Core::SEMAPHORE_TYPE_TIMELINE);
    Semaphore* signalA = rig->MakeSemaphore(Core::SEMAPHORE_TYPE_TIMELINE);
    Semaphore* signalB = rig->MakeSemaphore(Core::SEMAPHORE_TYPE_TIMELINE);
    Fence& fenceA = rig->MakeFence();
    ASSERT_EQ(KmdModelPauseQueue(rig->id, 1), 1);
    g_script.failChain = kA2;
    g_script.failures = 2;

    TestBuffer a[2] = {{kA1, {}}, {kA2, {}}};
    RecordParts partsA{{wait}, {kAllStages}, {}, {signalA}, {kAllStages}, {&done, 'A'}};
    QueueSubmitInfo recordA = partsA.Make(a, 2, &fenceA);
    ASSERT_EQ(rig->queue->Submit(recordA), 0u);
    EXPECT_TRUE(rig->DumpRing().empty()) << "the failed attempt took back its wait and its first chain";
    EXPECT_EQ(rig->WriteIndex(), 0u);
    EXPECT_EQ(a[0].chain, 0u) << "the kept copy owns the command buffers";

    // A signal stage of 8 puts a second barrier, on channels 1 and 2,
    // before that semaphore's signal.
    TestBuffer b[1] = {{kB1, {}}};
    RecordParts partsB{{}, {}, {}, {signalB}, {8}, {&done, 'B'}};
    QueueSubmitInfo recordB = partsB.Make(b, 1, nullptr);
    ASSERT_EQ(rig->queue->Submit(recordB), 0u);
    EXPECT_TRUE(rig->DumpRing().empty()) << "a submission behind a waiting one waits too";
    EXPECT_TRUE(done.Get().empty());

    PokeCompletionThread();
    ASSERT_TRUE(Eventually([] { return g_script.failures.load() == 0; }));
    PokeCompletionThread();
    ASSERT_TRUE(Eventually([&] { return done.Get().size() == 2; }));
    EXPECT_EQ(done.Get(), (std::vector<char>{'A', 'B'}));

    const std::vector<Entry> ring = rig->DumpRing();
    for (uint64_t chain : {kA1, kA2, kB1}) {
        SCOPED_TRACE(chain);
        EXPECT_EQ(Count(ring, chain), 1u);
    }
    const size_t waitAt = IndexOf(ring, IsWaitOn, wait->GetMsync()->GetSemAddress());
    const size_t a1 = IndexOf(ring, IsChain, kA1);
    const size_t a2 = IndexOf(ring, IsChain, kA2);
    const size_t b1 = IndexOf(ring, IsChain, kB1);
    const size_t signalAAt = IndexOf(ring, IsSetOf, signalA->GetMsync()->GetSemAddress());
    const size_t signalBAt = IndexOf(ring, IsSetOf, signalB->GetMsync()->GetSemAddress());
    ASSERT_NE(signalBAt, SIZE_MAX);
    EXPECT_LT(waitAt, a1);
    EXPECT_EQ(a1 + 1, a2);
    EXPECT_LT(a2, signalAAt);
    EXPECT_LT(signalAAt, b1);
    EXPECT_LT(b1, signalBAt);
    std::vector<uint64_t> barriers;
    for (size_t i = b1; i < signalBAt; ++i) {
        if (!ring[i].chain && ring[i].op == Gpu::CQ_ENTRY_SEM_WAIT) {
            barriers.push_back(ring[i].address);
        }
    }
    ASSERT_EQ(barriers.size(), 2u) << "all channels, then channels 1 and 2";
    EXPECT_NE(barriers[0], barriers[1]);

    // The queue holds at the wait until the host meets it.
    ASSERT_EQ(KmdModelPauseQueue(rig->id, 0), 1);
    EXPECT_EQ(WaitFence(fenceA, 0), EC_TIMEOUT);
    ASSERT_EQ(wait->HostSignal(), 0u);
    EXPECT_EQ(WaitFence(fenceA), 0u);
    EXPECT_TRUE(Eventually([&] { return signalB->IsSignaled(nullptr); }));
    EXPECT_EQ(g_script.destroyed.load(), 3) << "the copies' command buffers go with the copies";
}

// A consumer of a binary semaphore whose first attempt fails after writing
// its wait is retried with that wait again, before its chain: the take-back
// also gave the semaphore its pending signal back.
TEST_F(QueueDeferredTest, RetryWaitsAgainOnTheBinarySemaphoreItsFailedAttemptWaitedOn)
{
    MakeRig(Core::ApiMode::GLES);
    Semaphore* binary = rig->MakeSemaphore(Core::SEMAPHORE_TYPE_BINARY);
    const uint64_t word = binary->GetMsync()->GetSemAddress();
    ASSERT_EQ(KmdModelPauseQueue(rig->id, 1), 1);

    TestBuffer p[1] = {{kP1, {}}};
    RecordParts producer{{}, {}, {}, {binary}, {kAllStages}, {&done, 'P'}};
    QueueSubmitInfo recordP = producer.Make(p, 1, nullptr);
    ASSERT_EQ(rig->queue->Submit(recordP), 0u);
    ASSERT_EQ(done.Get(), (std::vector<char>{'P'}));

    g_script.failChain = kA1;
    g_script.failures = 1;
    TestBuffer a[1] = {{kA1, {}}};
    RecordParts consumer{{binary}, {kAllStages}, {}, {}, {}, {&done, 'A'}};
    Fence& fence = rig->MakeFence();
    QueueSubmitInfo recordA = consumer.Make(a, 1, &fence);
    ASSERT_EQ(rig->queue->Submit(recordA), 0u);
    EXPECT_EQ(g_script.failures.load(), 0);
    EXPECT_EQ(done.Get().size(), 1u) << "the consumer is kept for a retry";

    PokeCompletionThread();
    ASSERT_TRUE(Eventually([&] { return done.Get().size() == 2; }));
    const std::vector<Entry> ring = rig->DumpRing();
    const size_t signalAt = IndexOf(ring, IsSetOf, word);
    const size_t chainAt = IndexOf(ring, IsChain, kA1);
    ASSERT_NE(signalAt, SIZE_MAX);
    ASSERT_NE(chainAt, SIZE_MAX);
    EXPECT_LT(IndexOf(ring, IsChain, kP1), signalAt);
    const size_t waitAt = IndexOf(ring, IsWaitOn, word, signalAt);
    ASSERT_NE(waitAt, SIZE_MAX) << "the retry waits for the producer's signal";
    EXPECT_LT(waitAt, chainAt);
    EXPECT_EQ(Count(ring, kA1), 1u);

    ASSERT_EQ(KmdModelPauseQueue(rig->id, 0), 1);
    EXPECT_EQ(WaitFence(fence), 0u);
}

// A submission on a faulted queue is kept, not failed; the completion thread
// resets the queue and, once the fault is lifted, queues it.
TEST_F(QueueDeferredTest, SubmissionOnAFaultedQueueIsQueuedAfterRecovery)
{
    MakeRig(Core::ApiMode::GLES);
    CompletionThreadHold hold(rig->context);
    ASSERT_TRUE(hold.Hold());
    testing::internal::CaptureStderr();
    ASSERT_EQ(KmdModelSetQueueFault(rig->id, 1), 1);
    Fence& fence = rig->MakeFence();
    TestBuffer buffers[1] = {{kA1, {}}};
    RecordParts parts{{}, {}, {}, {}, {}, {&done, 'C'}};
    QueueSubmitInfo record = parts.Make(buffers, 1, &fence);
    ASSERT_EQ(rig->queue->Submit(record), 0u);
    EXPECT_TRUE(done.Get().empty());
    EXPECT_EQ(rig->WriteIndex(), 0u);

    // The completion thread's error flow resets the queue, which lifts the
    // fault, and the retry after that poll queues the submission.
    hold.Release();
    ASSERT_TRUE(Eventually([&] { return done.Get().size() == 1; }));
    EXPECT_EQ(WaitFence(fence), 0u);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Recover queue error. queueId=" + std::to_string(rig->id)), std::string::npos) << log;
}

// A wait marked as a data dependency on a semaphore signalled by a faulted
// queue discards the submission: its signals come from the host, its
// completion runs, nothing is queued.  Without the mark it runs.
TEST_F(QueueDeferredTest, DataFromAFaultedQueueDiscardsTheSubmission)
{
    MakeRig(Core::ApiMode::GLES);
    uint32_t otherId = 0;
    std::unique_ptr<Core::QueueInternal> other = rig->MakeQueue(Core::ApiMode::GLES, otherId);
    ASSERT_NE(other, nullptr);
    Semaphore* produced = rig->MakeSemaphore(Core::SEMAPHORE_TYPE_TIMELINE);
    RecordParts producer{{}, {}, {}, {produced}, {kAllStages}, {&done, 'P'}};
    TestBuffer p[1] = {{kP1, {}}};
    QueueSubmitInfo produce = producer.Make(p, 1, nullptr);
    ASSERT_EQ(other->Submit(produce), 0u);
    ASSERT_TRUE(Eventually([&] { return produced->IsSignaled(nullptr); }));
    // The producing queue faults after its signal landed: what it produced
    // is not to be trusted.
    CompletionThreadHold hold(rig->context);
    ASSERT_TRUE(hold.Hold());
    ASSERT_EQ(KmdModelSetQueueFault(otherId, 1), 1);
    ASSERT_TRUE(produced->GpuFaultHappened());

    struct Case {
        uint8_t dependency;
        bool discarded;
    } cases[] = {{1, true}, {0, false}};
    Fence* queued = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.dependency));
        Semaphore* result = rig->MakeSemaphore(Core::SEMAPHORE_TYPE_TIMELINE);
        Fence& fence = rig->MakeFence();
        RecordParts parts{{produced}, {kAllStages}, {c.dependency}, {result}, {kAllStages}, {&done, 'D'}};
        TestBuffer buffers[1] = {{kA1, {}}};
        QueueSubmitInfo record = parts.Make(buffers, 1, &fence);
        const uint32_t before = rig->WriteIndex();
        const size_t completed = done.Get().size();
        testing::internal::CaptureStderr();
        ASSERT_EQ(rig->queue->Submit(record), 0u);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(done.Get().size(), completed + 1);
        EXPECT_EQ(log.find("Data dependency error") != std::string::npos, c.discarded) << log;
        EXPECT_EQ(rig->WriteIndex() == before, c.discarded);
        if (c.discarded) {
            EXPECT_TRUE(result->IsSignaled(nullptr));
            EXPECT_NE(log.find("DiscardCommands, sem="), std::string::npos) << log;
        } else {
            queued = &fence;
        }
    }
    ASSERT_NE(queued, nullptr);
    // The loss flow the fault sends forces every queue's work complete: the
    // fence of the work queued here answers device loss too, to a wait that
    // began before the flow.  One that began after it (and after the reset
    // that follows it at once on this queue) counts the forced completion
    // as signalled, so the wait is in its poll before the thread goes on.
    VkFence handle = reinterpret_cast<VkFence>(queued);
    ScriptedPoll::Reset();
    std::atomic<uint32_t> waited{99};
    std::thread waiter(
        [&] { waited = Core::FenceInternal::WaitForFences(1, &handle, 1, kLongNs, ScriptedPoll::Ops()); });
    EXPECT_TRUE(Eventually([] { return ScriptedPoll::inPoll.load(); }));
    hold.Release();
    waiter.join();
    EXPECT_EQ(waited.load(), EC_DEVICE_LOST);
    other.reset();
}

// API mode 2: the start mark before the work, the frequency hint and the
// profiling record for the kernel, and the dispatch times converted once
// the first signal semaphore signals, whatever its kind; the caller gets a
// sync file of an exportable one.
TEST_F(QueueDeferredTest, ModeTwoSendsTheProfilingMarksAndConvertsTheDispatchTimes)
{
    struct Case {
        const char* name;
        Core::SemaphoreType type;
        uint32_t exportTypes;
    } cases[] = {
        {"exportable binary", Core::SEMAPHORE_TYPE_BINARY, VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT},
        {"binary", Core::SEMAPHORE_TYPE_BINARY, 0},
        {"timeline", Core::SEMAPHORE_TYPE_TIMELINE, 0},
    };
    MakeRig(Core::ApiMode::COMPUTE);
    Core::DeviceMemory* counters = nullptr;
    ASSERT_EQ(rig->devMem->Alloc(Core::DEV_MEM_TYPE_INTERNAL_COHERENT, 16, 8, counters), 0u);
    auto* counterWords = reinterpret_cast<uint64_t*>(counters->GetCpuAddr());
    counterWords[0] = 150;
    counterWords[1] = 180;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t start = 0, end = 0;
        Semaphore* signal = rig->MakeSemaphore(c.type, 0, c.exportTypes);
        // Runs after the conversion, which the queue puts in front of it.
        static std::atomic<bool> converted{false};
        converted = false;
        ASSERT_EQ(signal->RegisterCallback([](void*) { converted.store(true, std::memory_order_release); }, nullptr,
                                           false),
                  0u);
        ASSERT_EQ(KmdModelPauseQueue(rig->id, 1), 1);
        TestBuffer buffers[2] = {{kA1, {&start, &end, counters}}, {kA2, {}}};
        RecordParts parts{{}, {}, {}, {signal}, {kAllStages}, {&done, 'M'}};
        QueueSubmitInfo record = parts.Make(buffers, 2, nullptr);
        record.frequencyHint = 7;
        int fd = -2;
        record.syncFdOut = &fd;
        const size_t completed = done.Get().size();
        ASSERT_EQ(rig->queue->Submit(record), 0u);
        EXPECT_EQ(done.Get().size(), completed + 1);
        EXPECT_EQ(fd >= 0, c.exportTypes != 0) << fd;

        Kmd::FreqHint hint = {};
        ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_FREQ_HINT, &hint, sizeof(hint)));
        Kmd::ProfilingConfig marks = {};
        ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_PROFILING_CONFIG, &marks, sizeof(marks)));
        EXPECT_EQ(hint.words[0], 7u);
        EXPECT_NE(hint.words[1], 0u) << "the begin token";
        EXPECT_EQ(hint.words[2], signal->GetMsyncToken());
        EXPECT_EQ(marks.wide[1], marks.wide[0] + 24);
        EXPECT_EQ(marks.words[0], hint.words[1]);
        EXPECT_EQ(marks.words[1], hint.words[2]);
        const std::vector<Entry> ring = rig->DumpRing();
        const size_t beginAt = IndexOf(ring, IsSetOf, marks.wide[2]);
        ASSERT_NE(beginAt, SIZE_MAX);
        EXPECT_EQ(ring[beginAt].value, marks.wide[3]);
        EXPECT_LT(beginAt, IndexOf(ring, IsChain, kA1)) << "the start mark comes before the work";

        // The kernel's two samples, then the work runs and the signal lands.
        auto* samples = reinterpret_cast<uint64_t*>(marks.wide[0]);
        samples[0] = 1000;
        samples[1] = 100;
        samples[3] = 3000;
        samples[4] = 200;
        ASSERT_EQ(KmdModelPauseQueue(rig->id, 0), 1);
        ASSERT_TRUE(Eventually([] { return converted.load(std::memory_order_acquire); }));
        EXPECT_EQ(start, 2000u);
        EXPECT_EQ(end, 2600u);
        if (fd >= 0) {
            (void)close(fd);
        }
        EXPECT_EQ(rig->queue->WaitIdle(), 0u);
    }
    rig->devMem->Free(*counters);
}

// With "Queue.ForceWaitIdle" a submission returns once the queue has
// drained; a retry on the completion thread does not wait there, for
// notifications that only that thread delivers.
TEST_F(QueueDeferredTest, ForceWaitIdleDrainsDirectSubmissionsButNotRetries)
{
    MakeRig(Core::ApiMode::GLES);
    Core::SetQueueSwitches(Core::QueueSwitches{true, false, false, false});
    Fence& direct = rig->MakeFence();
    TestBuffer a[1] = {{kA1, {}}};
    RecordParts partsA{{}, {}, {}, {}, {}, {&done, 'D'}};
    QueueSubmitInfo first = partsA.Make(a, 1, &direct);
    ASSERT_EQ(rig->queue->Submit(first), 0u);
    EXPECT_EQ(direct.GetStatus(), 0u) << "the fence signalled before the submission returned";

    g_script.failChain = kB1;
    g_script.failures = 1;
    Fence& retried = rig->MakeFence();
    TestBuffer b[1] = {{kB1, {}}};
    RecordParts partsB{{}, {}, {}, {}, {}, {&done, 'R'}};
    QueueSubmitInfo second = partsB.Make(b, 1, &retried);
    ASSERT_EQ(rig->queue->Submit(second), 0u);
    PokeCompletionThread();
    ASSERT_TRUE(Eventually([&] { return done.Get().size() == 2; }));
    EXPECT_EQ(WaitFence(retried), 0u);
}

// The completion thread takes copies off the list while the application
// submits more: each submission runs once and the ring keeps their order.
// Under ThreadSanitizer this also finds a look at the list outside its lock.
TEST_F(QueueDeferredTest, SubmissionsRacingTheRetriesRunOnceInOrder)
{
    MakeRig(Core::ApiMode::GLES);
    constexpr uint32_t kRounds = 40;
    constexpr uint64_t kBase = 0x7E0000;
    std::vector<TestBuffer> buffers(kRounds);
    std::vector<RecordParts> parts(kRounds);
    ASSERT_EQ(KmdModelPauseQueue(rig->id, 1), 1);
    g_script.failChain = kBase;
    g_script.failures = 1;
    for (uint32_t i = 0; i < kRounds; ++i) {
        buffers[i] = {kBase + 0x1000 * i, {}};
        parts[i].tag = {&done, static_cast<char>(i)};
        QueueSubmitInfo record = parts[i].Make(&buffers[i], 1, nullptr);
        ASSERT_EQ(rig->queue->Submit(record), 0u);
        PokeCompletionThread();
    }
    ASSERT_TRUE(Eventually([&] { return done.Get().size() == kRounds; }));
    const std::vector<Entry> ring = rig->DumpRing();
    size_t last = 0;
    for (uint32_t i = 0; i < kRounds; ++i) {
        SCOPED_TRACE(i);
        const uint64_t chain = kBase + 0x1000 * i;
        EXPECT_EQ(Count(ring, chain), 1u);
        const size_t at = IndexOf(ring, IsChain, chain);
        if (i != 0) {
            EXPECT_LT(last, at);
        }
        last = at;
    }
    ASSERT_EQ(KmdModelPauseQueue(rig->id, 0), 1);
    EXPECT_EQ(rig->queue->WaitIdle(), 0u);
}

// The completion thread is what frees msyncs: a retry there that finds none
// fails at once and waits for a later poll, instead of holding that thread
// (and the queue) while it waits for msyncs only that thread can free.
TEST_F(QueueDeferredTest, RetryOutOfMsyncsLeavesTheCompletionThreadFree)
{
    MakeRig(Core::ApiMode::GLES);
    Fence& fence = rig->MakeFence();
    ASSERT_EQ(KmdModelPauseQueue(rig->id, 1), 1);
    g_script.failChain = kA1;
    g_script.failures = 1;
    TestBuffer buffers[1] = {{kA1, {}}};
    RecordParts parts{{}, {}, {}, {}, {}, {&done, 'E'}};
    QueueSubmitInfo record = parts.Make(buffers, 1, &fence);
    ASSERT_EQ(rig->queue->Submit(record), 0u);
    ASSERT_TRUE(done.Get().empty());

    std::vector<Base::Msync*> taken;
    for (Base::Msync* m = rig->context.AllocMsync(0, 0); m != nullptr; m = rig->context.AllocMsync(0, 0)) {
        taken.push_back(m);
    }
    ASSERT_FALSE(taken.empty());
    const int calls = g_script.calls.load();
    PokeCompletionThread();
    ASSERT_TRUE(Eventually([&] { return g_script.calls.load() > calls; })) << "the retry reached its chain";
    // The thread is back at its polls once it reports one of our msyncs.
    static std::atomic<bool> reported{false};
    reported = false;
    Base::Msync* probe = taken.back();
    ASSERT_TRUE(probe->RegisterCallback([](void*) { reported.store(true); }, nullptr, false, 0));
    (void)KmdModelSignal(probe->GetSemAddress(), probe->GetTarget(), probe->GetToken());
    ASSERT_TRUE(Eventually([] { return reported.load(); })) << "the completion thread is stuck in the retry";
    EXPECT_TRUE(done.Get().empty()) << "kept for a later poll";
    EXPECT_EQ(Count(rig->DumpRing(), kA1), 0u) << "the failed retry took its chain back";

    for (Base::Msync* m : taken) {
        rig->context.FreeMsync(m);
    }
    PokeCompletionThread();
    ASSERT_TRUE(Eventually([&] { return done.Get().size() == 1; }));
    EXPECT_EQ(Count(rig->DumpRing(), kA1), 1u);
    ASSERT_EQ(KmdModelPauseQueue(rig->id, 0), 1);
    EXPECT_EQ(WaitFence(fence), 0u);
}

// A queue going away gives up its waiting submissions: their signals come
// from the host and their completions run, rather than leaving waiters.
TEST_F(QueueDeferredTest, DestroyingTheQueueDiscardsWhatStillWaits)
{
    MakeRig(Core::ApiMode::GLES);
    Semaphore* signal = rig->MakeSemaphore(Core::SEMAPHORE_TYPE_TIMELINE);
    g_script.failChain = kA1;
    g_script.failures = 1000;
    TestBuffer buffers[1] = {{kA1, {}}};
    RecordParts parts{{}, {}, {}, {signal}, {kAllStages}, {&done, 'X'}};
    QueueSubmitInfo record = parts.Make(buffers, 1, nullptr);
    ASSERT_EQ(rig->queue->Submit(record), 0u);
    EXPECT_TRUE(done.Get().empty());
    rig->queue->Destroy();
    EXPECT_EQ(done.Get(), std::vector<char>{'X'});
    EXPECT_TRUE(signal->IsSignaled(nullptr));
    EXPECT_EQ(g_script.destroyed.load(), 1);
}

}  // namespace
