// Vulkan submissions on a queue of the emulated device: the order in which
// a submission's entries reach the ring, failed submissions that give back
// what they wrote, and a GPU fault that wakes every waiter and resets the
// queue so that later work runs again.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/kmd/kmd_model.h"
#include "umd/base/base_context.h"
#include "umd/base/dev_mem_allocator.h"
#include "umd/desc/cq_entry.h"
#include "umd/utils/testsupport/host_allocator.h"
#include "umd/vulkan/device/cq_entries.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/fence.h"
#include "umd/vulkan/device/queue.h"
#include "umd/vulkan/device/semaphore.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/device/tests/queue_rig.h"
#include "umd/vulkan/device/tests/sync_test_fixture.h"
#include "umd/vulkan/device/tests/sync_test_values.h"

namespace {

using namespace QueueTest;

VkSemaphoreSubmitInfo SemInfo(Semaphore* semaphore, uint64_t value)
{
    return {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, reinterpret_cast<VkSemaphore>(semaphore), value,
            VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0};
}

VkCommandBufferSubmitInfo CmdInfo(uint64_t handle)
{
    return {VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, reinterpret_cast<VkCommandBuffer>(handle), 0};
}

VkSubmitInfo2 Batch(const std::vector<VkSemaphoreSubmitInfo>& waits, const std::vector<VkCommandBufferSubmitInfo>& cmds,
                    const std::vector<VkSemaphoreSubmitInfo>& signals)
{
    return {VK_STRUCTURE_TYPE_SUBMIT_INFO_2, nullptr, 0, static_cast<uint32_t>(waits.size()), waits.data(),
            static_cast<uint32_t>(cmds.size()), cmds.data(), static_cast<uint32_t>(signals.size()), signals.data()};
}

class QueueSubmitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("KREL_DEVICE", "emulated", 1);
        KmdModelReset();
        Core::SyncManager::SetHasWhitelistRenderAssemble(false);
        rig = std::make_unique<QueueRig>();
        ASSERT_TRUE(rig->ok);
    }
    void TearDown() override
    {
        Base::TriQueue::SetUnlockHook(nullptr);
        Core::SetQueueSwitches(Core::QueueSwitches{});
        rig.reset();
        KmdModelReset();
    }
    ErrorCode WaitFence(Fence& fence, uint64_t timeoutNs = kLongNs)
    {
        VkFence handle = Handle(fence);
        return Core::Fence::WaitForFences(1, &handle, 1, timeoutNs);
    }
    // Submits a consumer of `sem` with `fence` and finds on the ring its wait
    // on `word` after the producer's signal of it and before the fence's set.
    void SubmitConsumerAndExpectItWaits(const std::vector<VkSemaphoreSubmitInfo>& sem, uint64_t word, Fence& fence,
                                        const char* what)
    {
        const VkSubmitInfo2 consumer = Batch(sem, {}, {});
        ASSERT_EQ(rig->queue->Submit(1, &consumer, Handle(fence)), 0u);
        ASSERT_NE(fence.GetMsync(), nullptr);
        const std::vector<Entry> ring = rig->DumpRing();
        const size_t signalAt = IndexOf(ring, IsSetOf, word);
        ASSERT_NE(signalAt, SIZE_MAX);
        const size_t waitAt = IndexOf(ring, IsWaitOn, word, signalAt);
        ASSERT_NE(waitAt, SIZE_MAX) << what;
        EXPECT_LT(waitAt, IndexOf(ring, IsSetOf, fence.GetMsync()->GetSemAddress()));
    }
    // For a rig whose context's own objects come from the test: it outlives
    // the rig.
    TestSupport::HostAllocator contextHost;
    std::unique_ptr<QueueRig> rig;
};

// Resets a lost queue once, as a waiter on another thread that meets the
// loss may, in the window between the release of the queue's lock by the
// test's thread and whatever that call does next; with loseFirst, the loss
// itself comes in that window too (its flow forcing what the call waits
// for).
struct ResetAfterUnlock {
    static inline std::atomic<Base::TriQueue*> target{nullptr};
    static inline std::thread::id thread;
    static inline Base::BaseContext* context = nullptr;
    static inline bool loseFirst = false;
    static inline std::atomic<int> resets{0};

    static void Arm(Base::TriQueue& queue, Base::BaseContext& owner, bool lose)
    {
        thread = std::this_thread::get_id();
        context = &owner;
        loseFirst = lose;
        resets = 0;
        target = &queue;
        Base::TriQueue::SetUnlockHook(&Hook);
    }
    static void Hook(Base::TriQueue* queue)
    {
        Base::TriQueue* expected = queue;
        if (std::this_thread::get_id() != thread || !target.compare_exchange_strong(expected, nullptr)) {
            return;
        }
        if (loseFirst) {
            (void)Base::MsyncManager::MsyncDoErrFlow(context);
        }
        (void)Core::SyncManager::RecoverError(*queue, *context);
        ++resets;
    }
};

TEST_F(QueueSubmitTest, EntriesReachTheRingAsWaitsBarrierSignalsFenceAndRunOnceTheWaitIsMet)
{
    Semaphore* wait = rig->MakeSemaphore(Core::SEMAPHORE_TYPE_TIMELINE);
    Semaphore* signal = rig->MakeSemaphore(Core::SEMAPHORE_TYPE_TIMELINE);
    Fence& fence = rig->MakeFence();
    const uint64_t waitWord = wait->GetMsync()->GetSemAddress();
    const uint64_t signalWord = signal->GetMsync()->GetSemAddress();
    ASSERT_EQ(KmdModelPauseQueue(rig->id, 1), 1);

    const std::vector<VkSemaphoreSubmitInfo> waits = {SemInfo(wait, 3)};
    const std::vector<VkSemaphoreSubmitInfo> signals = {SemInfo(signal, 5)};
    const VkSubmitInfo2 batch = Batch(waits, {}, signals);
    ASSERT_EQ(rig->queue->Submit(1, &batch, Handle(fence)), 0u);
    ASSERT_NE(fence.GetMsync(), nullptr);
    const uint64_t fenceWord = fence.GetMsync()->GetSemAddress();

    // Everything is published (one dispatch) and nothing has run.
    const std::vector<Entry> ring = rig->DumpRing();
    const size_t waitAt = IndexOf(ring, IsWaitOn, waitWord);
    const size_t signalAt = IndexOf(ring, IsSetOf, signalWord);
    const size_t fenceAt = IndexOf(ring, IsSetOf, fenceWord);
    ASSERT_NE(waitAt, SIZE_MAX);
    ASSERT_NE(signalAt, SIZE_MAX);
    ASSERT_NE(fenceAt, SIZE_MAX);
    EXPECT_LT(signalAt, fenceAt);
    // The barrier: all channels write one msync, the assemble channel waits
    // for it, then the signals.
    size_t setAt = waitAt;
    while (setAt < ring.size() && (ring[setAt].chain || ring[setAt].op != Gpu::CQ_ENTRY_SEM_SET)) {
        ++setAt;
    }
    ASSERT_LT(setAt + 1, signalAt);
    const Entry& barrierSet = ring[setAt];
    const size_t barrierWait = IndexOf(ring, IsWaitOn, barrierSet.address, setAt);
    EXPECT_LT(barrierWait, signalAt);
    EXPECT_EQ(ring[barrierWait].value, barrierSet.value);

    // The queue holds at the wait until the host meets it; then the whole
    // submission runs and the fence signals.
    ASSERT_EQ(KmdModelPauseQueue(rig->id, 0), 1);
    EXPECT_EQ(WaitFence(fence, 0), EC_TIMEOUT);
    ASSERT_EQ(wait->HostSignal(3), 0u);
    EXPECT_EQ(WaitFence(fence), 0u);
    uint64_t value = 0;
    ASSERT_EQ(signal->GetPayloadValue(&value), 0u);
    EXPECT_EQ(value, 5u);
}

TEST_F(QueueSubmitTest, NoBatchesStillSignalTheFenceAndWaitIdleDrainsTheQueue)
{
    Fence& fence = rig->MakeFence();
    ASSERT_EQ(rig->queue->Submit(0, nullptr, Handle(fence)), 0u);
    EXPECT_EQ(WaitFence(fence), 0u);

    Fence& second = rig->MakeFence();
    const VkSubmitInfo2 batch = Batch({}, {}, {});
    ASSERT_EQ(rig->queue->Submit(1, &batch, Handle(second)), 0u);
    EXPECT_EQ(rig->queue->WaitIdle(), 0u);
    EXPECT_EQ(second.GetStatus(), 0u) << "idle means everything queued before has completed";
}

// A fence after the work-queue wait: its payload is the hand-over itself
// (every channel writes its word, the assemble channel waits for that and
// asks for its report), so the submission asks for one report, the
// fence's; the wait's gate goes back to the pool once the fence has
// signalled, the payload once the fence is reset.
TEST_F(QueueSubmitTest, AFencesPayloadIsTheHandOverAfterTheWorkQueueWait)
{
    const size_t freeTokens = rig->FreeTokens();
    ASSERT_EQ(KmdModelPauseQueue(rig->id, 1), 1);
    Fence& fence = rig->MakeFence();
    const VkSubmitInfo2 batch = Batch({}, {}, {});
    ASSERT_EQ(rig->queue->Submit(1, &batch, Handle(fence)), 0u);
    ASSERT_NE(fence.GetMsync(), nullptr);
    const uint64_t word = fence.GetMsync()->GetSemAddress();
    std::vector<Gpu::CqCmdQEntry> raw(256);
    uint32_t bytes = 0;
    const size_t n = KmdModelDumpRing(rig->id, KMD_RING_COMMAND, raw.data(), raw.size(), &bytes);
    ASSERT_LE(n, raw.size());
    size_t groupSets = 0;
    size_t waits = 0;
    std::vector<uint32_t> reports;
    for (size_t i = 0; i < n; ++i) {
        const Entry e = Decode(raw[i]);
        if (IsSetOf(e, word) && DescLayout::Load<Gpu::CqEntryField::SetMode>(&raw[i]) == Gpu::CQ_SET_GROUP) {
            EXPECT_EQ(DescLayout::Load<Gpu::CqEntryField::GroupSizeMinusOne>(&raw[i]), 4u);
            EXPECT_EQ(e.value, fence.GetMsync()->GetTarget());
            ++groupSets;
        }
        waits += IsWaitOn(e, word) ? 1 : 0;
        uint32_t token = 0;
        if (Core::CqEntry::NotifyToken(raw[i], token)) {
            reports.push_back(token);
        }
    }
    EXPECT_EQ(groupSets, 5u) << "every channel writes the fence's word";
    EXPECT_EQ(waits, 1u);
    EXPECT_EQ(reports, std::vector<uint32_t>{fence.GetMsync()->GetToken()});
    EXPECT_EQ(rig->FreeTokens(), freeTokens - 2) << "the gate and the fence's payload";

    ASSERT_EQ(KmdModelPauseQueue(rig->id, 0), 1);
    EXPECT_EQ(WaitFence(fence), 0u);
    EXPECT_TRUE(Eventually([&] { return rig->FreeTokens() == freeTokens - 1; })) << rig->FreeTokens();
    ASSERT_EQ(fence.Reset(), 0u);
    // The completion thread may still hold the payload from running its
    // callbacks (the gate's release among them): the token goes back with
    // that last reference, a moment after the reset.
    EXPECT_TRUE(Eventually([&] { return rig->FreeTokens() == freeTokens; })) << rig->FreeTokens();
}

// A submission that fails partway leaves nothing behind: its waits and
// lists never run later without their fence.
TEST_F(QueueSubmitTest, FailedSubmissionTakesBackWhatItWrote)
{
    Semaphore* wait = rig->MakeSemaphore(Core::SEMAPHORE_TYPE_TIMELINE);
    Semaphore* signal = rig->MakeSemaphore(Core::SEMAPHORE_TYPE_TIMELINE);
    struct Case {
        const char* name;
        bool nullSignal;   // else: a command buffer, which a queue made without the recording layer refuses
        ErrorCode expected;
        const char* message;
    } cases[] = {
        {"null signal semaphore", true, EC_OUT_OF_HOST_MEMORY, "Queue submit signal semaphores fail result 2."},
        {"command buffer", false, EC_FAILURE, "Queue submit batches fail result 3."},
    };
    ASSERT_EQ(KmdModelPauseQueue(rig->id, 1), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fence& fence = rig->MakeFence();
        const uint32_t before = rig->WriteIndex();
        const size_t freeTokens = rig->FreeTokens();
        const std::vector<VkSemaphoreSubmitInfo> waits = {SemInfo(wait, 1)};
        const std::vector<VkCommandBufferSubmitInfo> cmds = {};
        const std::vector<VkCommandBufferSubmitInfo> oneCmd = {CmdInfo(0)};   // refused before it is read
        const std::vector<VkSemaphoreSubmitInfo> signals = {SemInfo(signal, 1), SemInfo(nullptr, 1)};
        const VkSubmitInfo2 batches[2] = {Batch(waits, {}, {}), Batch({}, c.nullSignal ? cmds : oneCmd, signals)};
        testing::internal::CaptureStderr();
        EXPECT_EQ(rig->queue->Submit(2, batches, Handle(fence)), c.expected);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_EQ(rig->WriteIndex(), before);
        EXPECT_TRUE(rig->DumpRing().empty());
        // The barrier's msync and the timeline signal's would have been
        // freed by notifications that are gone with their entries.
        EXPECT_EQ(rig->FreeTokens(), freeTokens);
    }

    // The queue goes on: the next submission runs alone, and its fence
    // signals without any wait of the failed ones holding it.
    ASSERT_EQ(KmdModelPauseQueue(rig->id, 0), 1);
    Fence& fence = rig->MakeFence();
    ASSERT_EQ(rig->queue->Submit(0, nullptr, Handle(fence)), 0u);
    EXPECT_EQ(WaitFence(fence), 0u);
    EXPECT_EQ(KmdModelQueueConsumed(rig->id), static_cast<uint64_t>(rig->WriteIndex()));
}

// A failed submission that had prepared a binary wait or signal leaves the
// semaphore as it found it: the next submission still waits for the
// producer's signal (on the external payload, for an exportable one), and
// a signal that was taken back is not awaited.
TEST_F(QueueSubmitTest, TakenBackSubmissionLeavesItsBinarySemaphoreAsItWas)
{
    ASSERT_EQ(KmdModelPauseQueue(rig->id, 1), 1);
    std::vector<Fence*> fences;
    for (const uint32_t exportTypes : {0U, uint32_t{VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT}}) {
        SCOPED_TRACE(exportTypes);
        Semaphore* binary = rig->MakeSemaphore(Core::SEMAPHORE_TYPE_BINARY, 0, exportTypes);
        const std::vector<VkSemaphoreSubmitInfo> sem = {SemInfo(binary, 0)};
        const std::vector<VkSemaphoreSubmitInfo> nullSignal = {SemInfo(nullptr, 0)};
        const VkSubmitInfo2 producer = Batch({}, {}, sem);
        ASSERT_EQ(rig->queue->Submit(1, &producer, VK_NULL_HANDLE), 0u);
        const uint32_t afterProducer = rig->WriteIndex();
        Base::Msync* payload = exportTypes != 0 ? binary->GetInternal().GetExternalMsync() : binary->GetMsync();
        ASSERT_NE(payload, nullptr);
        const uint64_t word = payload->GetSemAddress();

        // The consumer fails after its wait was written.
        const VkSubmitInfo2 failing[2] = {Batch(sem, {}, {}), Batch({}, {}, nullSignal)};
        testing::internal::CaptureStderr();
        EXPECT_EQ(rig->queue->Submit(2, failing, VK_NULL_HANDLE), EC_OUT_OF_HOST_MEMORY);
        (void)testing::internal::GetCapturedStderr();
        EXPECT_EQ(rig->WriteIndex(), afterProducer);
        EXPECT_TRUE(binary->GetInternal().IsSignalPending());
        EXPECT_EQ(binary->GetInternal().GetExternalMsync(), exportTypes != 0 ? payload : nullptr);

        Fence& fence = rig->MakeFence();
        fences.push_back(&fence);
        ASSERT_NO_FATAL_FAILURE(
            SubmitConsumerAndExpectItWaits(sem, word, fence, "the resubmitted consumer waits for the producer"));
        EXPECT_FALSE(binary->GetInternal().IsSignalPending());

        // A signal taken back leaves no signal to wait for.
        const std::vector<VkSemaphoreSubmitInfo> signals = {SemInfo(binary, 0), SemInfo(nullptr, 0)};
        const VkSubmitInfo2 failingSignal = Batch({}, {}, signals);
        const uint32_t afterConsumer = rig->WriteIndex();
        testing::internal::CaptureStderr();
        EXPECT_EQ(rig->queue->Submit(1, &failingSignal, VK_NULL_HANDLE), EC_OUT_OF_HOST_MEMORY);
        (void)testing::internal::GetCapturedStderr();
        EXPECT_EQ(rig->WriteIndex(), afterConsumer);
        EXPECT_FALSE(binary->GetInternal().IsSignalPending());
    }

    ASSERT_EQ(KmdModelPauseQueue(rig->id, 0), 1);
    for (Fence* fence : fences) {
        EXPECT_EQ(WaitFence(*fence), 0u);
    }
}

// A sparse bind that fails after writing its wait on a binary semaphore
// gives the semaphore its pending signal back: the next submission still
// waits for the producer's signal.
TEST_F(QueueSubmitTest, TakenBackSparseBindLeavesItsBinarySemaphorePending)
{
    ASSERT_EQ(KmdModelPauseQueue(rig->id, 1), 1);
    Semaphore* binary = rig->MakeSemaphore(Core::SEMAPHORE_TYPE_BINARY);
    const uint64_t word = binary->GetMsync()->GetSemAddress();
    const std::vector<VkSemaphoreSubmitInfo> sem = {SemInfo(binary, 0)};
    const VkSubmitInfo2 producer = Batch({}, {}, sem);
    ASSERT_EQ(rig->queue->Submit(1, &producer, VK_NULL_HANDLE), 0u);
    const uint32_t afterProducer = rig->WriteIndex();
    ASSERT_TRUE(binary->GetInternal().IsSignalPending());

    // The bind's wait is written, then its null signal semaphore fails it.
    const VkSemaphore waits[1] = {reinterpret_cast<VkSemaphore>(binary)};
    const VkSemaphore signals[1] = {VK_NULL_HANDLE};
    VkBindSparseInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_BIND_SPARSE_INFO;
    info.waitSemaphoreCount = 1;
    info.pWaitSemaphores = waits;
    info.signalSemaphoreCount = 1;
    info.pSignalSemaphores = signals;
    testing::internal::CaptureStderr();
    EXPECT_EQ(rig->queue->BindSparse(1, &info, VK_NULL_HANDLE), EC_OUT_OF_HOST_MEMORY);
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(rig->WriteIndex(), afterProducer);
    EXPECT_TRUE(binary->GetInternal().IsSignalPending());

    Fence& fence = rig->MakeFence();
    ASSERT_NO_FATAL_FAILURE(SubmitConsumerAndExpectItWaits(sem, word, fence, "the consumer waits for the producer"));

    ASSERT_EQ(KmdModelPauseQueue(rig->id, 0), 1);
    EXPECT_EQ(WaitFence(fence), 0u);
}

// Whichever batch asks for protection, the submission fails before any
// batch has written anything to either ring.
TEST_F(QueueSubmitTest, ProtectedBatchOnUnprotectedQueueFailsBeforeAnythingIsQueued)
{
    Semaphore* wait = rig->MakeSemaphore(Core::SEMAPHORE_TYPE_TIMELINE);
    Fence& fence = rig->MakeFence();
    ASSERT_EQ(KmdModelPauseQueue(rig->id, 1), 1);
    const uint32_t before = rig->WriteIndex();
    const std::vector<VkSemaphoreSubmitInfo> waits = {SemInfo(wait, 1)};
    VkSubmitInfo2 batches[2] = {Batch(waits, {}, {}), Batch(waits, {}, {})};
    batches[1].flags = VK_SUBMIT_PROTECTED_BIT;
    testing::internal::CaptureStderr();
    EXPECT_EQ(rig->queue->Submit(2, batches, Handle(fence)), EC_OUT_OF_HOST_MEMORY);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Protected submission to a protected-unsupported queue is not permitted."), std::string::npos)
        << log;
    EXPECT_EQ(rig->WriteIndex(), before);
    EXPECT_TRUE(rig->DumpRing().empty());
    std::vector<uint8_t> work(1 << 16);
    uint32_t bytes = 0;
    EXPECT_EQ(KmdModelDumpRing(rig->id, KMD_RING_WORK, work.data(), 1, &bytes), 0u);
    EXPECT_NE(fence.GetStatus(), 0u) << "the fence is not signalled";
}

TEST_F(QueueSubmitTest, HardwareTimelineWaitFailsBeforeAnythingIsQueued)
{
    Semaphore none(&rig->context, &rig->host);   // never initialised: not a native semaphore
    const uint32_t before = rig->WriteIndex();
    const std::vector<VkSemaphoreSubmitInfo> waits = {SemInfo(&none, 0)};
    const std::vector<VkCommandBufferSubmitInfo> cmds = {CmdInfo(0)};   // 2 if it were reached
    const VkSubmitInfo2 batch = Batch(waits, cmds, {});
    testing::internal::CaptureStderr();
    EXPECT_EQ(rig->queue->Submit(1, &batch, VK_NULL_HANDLE), EC_FAILURE);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Queue submit wait semaphores fail result 3."), std::string::npos) << log;
    EXPECT_EQ(rig->WriteIndex(), before);
}

// A GPU fault: a fence already waited on reports the loss instead of
// hanging, the queue's next submission reports it and resets the queue, and
// work submitted after that runs.  A new context in the same process works.
TEST_F(QueueSubmitTest, GpuFaultWakesWaitersFailsTheNextSubmissionAndTheQueueRecovers)
{
    // Fences waited on when the fault comes: the wait ends with the loss
    // (and resets the queue).
    Fence& first = rig->MakeFence();
    Fence& second = rig->MakeFence();
    ASSERT_EQ(KmdModelPauseQueue(rig->id, 1), 1);
    ASSERT_EQ(rig->queue->Submit(0, nullptr, Handle(first)), 0u);
    ASSERT_EQ(rig->queue->Submit(0, nullptr, Handle(second)), 0u);
    ErrorCode waited = EC_SUCCESS;
    ScriptedPoll::Reset();
    VkFence handles[2] = {Handle(first), Handle(second)};
    std::thread waiter(
        [&] { waited = Core::FenceInternal::WaitForFences(2, handles, 1, kLongNs, ScriptedPoll::Ops()); });
    ASSERT_TRUE(Eventually([] { return ScriptedPoll::inPoll.load(); }));
    ASSERT_EQ(KmdModelSetQueueFault(rig->id, 1), 1);
    waiter.join();
    EXPECT_EQ(waited, EC_DEVICE_LOST);
    ASSERT_EQ(KmdModelSetQueueFault(rig->id, 0), 1);

    // A fault nobody waits for: the queue's next submission meets it,
    // reports the loss and resets the queue, dropping what it had queued.
    Fence& dropped = rig->MakeFence();
    ASSERT_EQ(rig->queue->Submit(0, nullptr, Handle(dropped)), 0u);
    ASSERT_EQ(KmdModelSetQueueFault(rig->id, 1), 1);
    Fence& next = rig->MakeFence();
    testing::internal::CaptureStderr();
    EXPECT_EQ(rig->queue->Submit(0, nullptr, Handle(next)), EC_DEVICE_LOST);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Gpu is reset when queue submit. Recover queue error now."), std::string::npos) << log;
    EXPECT_EQ(rig->WriteIndex(), 0u) << "the reset drops the ring";

    // The kernel lifts the fault once it has processed the reset.
    ASSERT_EQ(KmdModelSetQueueFault(rig->id, 0), 1);
    ASSERT_EQ(KmdModelPauseQueue(rig->id, 0), 1);
    Fence& after = rig->MakeFence();
    ASSERT_EQ(rig->queue->Submit(0, nullptr, Handle(after)), 0u);
    EXPECT_EQ(WaitFence(after), 0u);

    // A fresh context and queue in the same process.
    rig.reset();
    rig = std::make_unique<QueueRig>();
    ASSERT_TRUE(rig->ok);
    Fence& fresh = rig->MakeFence();
    const VkSubmitInfo2 batch = Batch({}, {}, {});
    ASSERT_EQ(rig->queue->Submit(1, &batch, Handle(fresh)), 0u);
    EXPECT_EQ(WaitFence(fresh), 0u);
}

// A call that met the loss answers it even when a waiter on another thread
// has reset the queue by the time the call decides what failed: a step
// that failed for another reason while the queue was lost (here a command
// buffer or a signal semaphore the queue refuses), or a wait for idle
// (the queue's or its work queue's) whose msyncs the loss forced complete.
TEST_F(QueueSubmitTest, ALossMetUnderTheLockIsAnsweredAfterAResetOnAnotherThread)
{
    const std::vector<VkCommandBufferSubmitInfo> refused = {CmdInfo(0)};   // no command-buffer operations
    const VkSubmitInfo2 batch = Batch({}, refused, {});
    const VkSemaphore nullSignal[1] = {VK_NULL_HANDLE};
    VkBindSparseInfo bind = {};
    bind.sType = VK_STRUCTURE_TYPE_BIND_SPARSE_INFO;
    bind.signalSemaphoreCount = 1;
    bind.pSignalSemaphores = nullSignal;
    struct Case {
        const char* name;
        bool lostBefore;   // else the loss comes once the call has queued its work
        std::function<ErrorCode()> call;
    } cases[] = {
        {"submission", true, [&] { return rig->queue->Submit(1, &batch, VK_NULL_HANDLE); }},
        {"sparse bind", true, [&] { return rig->queue->BindSparse(1, &bind, VK_NULL_HANDLE); }},
        {"wait for idle", false, [&] { return rig->queue->WaitIdle(); }},
        {"wait for the idle work queue", false, [&] { return rig->queue->WaitWqIdle(); }},
    };
    Base::TriQueue& queue = *rig->queue->GetTriQueue();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.lostBefore) {
            ASSERT_TRUE(Base::MsyncManager::MsyncDoErrFlow(&rig->context));
            ASSERT_TRUE(queue.IsLost());
        }
        ResetAfterUnlock::Arm(queue, rig->context, !c.lostBefore);
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.call(), EC_DEVICE_LOST);
        (void)testing::internal::GetCapturedStderr();
        Base::TriQueue::SetUnlockHook(nullptr);
        EXPECT_EQ(ResetAfterUnlock::resets.load(), 1) << "the window was not met";
        EXPECT_FALSE(queue.IsLost());
    }
    // The queue works again.
    Fence& fence = rig->MakeFence();
    ASSERT_EQ(rig->queue->Submit(0, nullptr, Handle(fence)), 0u);
    EXPECT_EQ(WaitFence(fence), 0u);
}

// A loss drops a kept submission while host memory has run out: the fence
// it was to signal gets no payload, yet it answers the loss to the waits
// already asleep on it (for all and for any), to later waits and to a
// status query, until it is reset; the device then works again.
TEST_F(QueueSubmitTest, FenceOfWorkDroppedWithoutHostMemoryAnswersTheLoss)
{
    rig.reset();
    rig = std::make_unique<QueueRig>(Core::ApiMode::VULKAN, nullptr, contextHost.Allocator());
    ASSERT_TRUE(rig->ok);
    Fence& dropped = rig->MakeFence();
    Fence& unsubmitted = rig->MakeFence();
    VkFence both[2] = {Handle(dropped), Handle(unsubmitted)};
    ScriptedPoll::Reset();
    ErrorCode results[2] = {EC_SUCCESS, EC_SUCCESS};
    std::thread waitAll([&] { results[0] = Core::FenceInternal::WaitForFences(1, both, 1, kLongNs, ScriptedPoll::Ops()); });
    std::thread waitAny([&] { results[1] = Core::FenceInternal::WaitForFences(2, both, 0, kLongNs, ScriptedPoll::Ops()); });
    // Both found no payload and sleep on the fences' state.
    EXPECT_TRUE(Eventually([] { return ScriptedPoll::polls.load() >= 2; }));

    ASSERT_TRUE(Base::MsyncManager::MsyncDoErrFlow(&rig->context));
    contextHost.FailAll(true);
    // Payloads kept from earlier use need no memory: none is left.
    std::vector<Base::Msync*> spares;
    while (Base::Msync* spare = rig->context.AllocMsync(Base::MSYNC_FLAG_ON_DEMAND, 0)) {
        spares.push_back(spare);
    }
    testing::internal::CaptureStderr();
    {
        Core::SyncManager::NoMsyncWaitScope noWait;   // as on the completion thread, which drops kept work
        dropped.CompleteDropped(*rig->queue->GetTriQueue());
    }
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(dropped.GetMsync(), nullptr) << "the drop found memory for a payload";
    waitAll.join();
    waitAny.join();
    EXPECT_EQ(results[0], EC_DEVICE_LOST);
    EXPECT_EQ(results[1], EC_DEVICE_LOST);
    EXPECT_EQ(dropped.GetStatus(), EC_DEVICE_LOST);
    EXPECT_EQ(Core::FenceInternal::WaitForFences(1, both, 1, 0), EC_DEVICE_LOST);
    EXPECT_EQ(Core::FenceInternal::WaitForFences(2, both, 0, 0), EC_DEVICE_LOST);

    contextHost.FailAll(false);
    for (Base::Msync* spare : spares) {
        rig->context.FreeMsync(spare);
    }
    ASSERT_EQ(dropped.Reset(), 0u);
    EXPECT_EQ(dropped.GetStatus(), EC_NOT_READY);
    EXPECT_EQ(Core::FenceInternal::WaitForFences(1, both, 1, 0), EC_TIMEOUT);
    EXPECT_FALSE(rig->queue->GetTriQueue()->IsLost()) << "a wait that answered the loss reset the queue";
    ASSERT_EQ(rig->queue->Submit(0, nullptr, Handle(dropped)), 0u);
    EXPECT_EQ(WaitFence(dropped), 0u);
}

TEST_F(QueueSubmitTest, FaultedQueueWaitIdleReportsDeviceLostAndResets)
{
    ASSERT_EQ(KmdModelSetQueueFault(rig->id, 1), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(rig->queue->WaitIdle(), EC_DEVICE_LOST);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Gpu is reset when wait idle. Recover queue error now."), std::string::npos) << log;
}

// A queue that does not drain ends the wait with a failure instead of
// holding the caller; the queue goes on once it drains.
TEST_F(QueueSubmitTest, WaitIdleIsBoundedAndTheQueueGoesOnAfterwards)
{
    Fence& fence = rig->MakeFence();
    ASSERT_EQ(KmdModelPauseQueue(rig->id, 1), 1);
    ASSERT_EQ(rig->queue->Submit(0, nullptr, Handle(fence)), 0u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(rig->queue->WaitIdle(20000000), EC_OUT_OF_HOST_MEMORY);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Wait idle timeout."), std::string::npos) << log;

    ASSERT_EQ(KmdModelPauseQueue(rig->id, 0), 1);
    EXPECT_EQ(WaitFence(fence), 0u);
    EXPECT_EQ(rig->queue->WaitIdle(), 0u);
}

// With "Queue.ForceWaitIdle" every successful submission returns only once
// the queue has drained.
TEST_F(QueueSubmitTest, ForceWaitIdleDrainsBeforeTheSubmissionReturns)
{
    Core::SetQueueSwitches(Core::QueueSwitches{true, false, false, false});
    Fence& fence = rig->MakeFence();
    const VkSubmitInfo2 batch = Batch({}, {}, {});
    testing::internal::CaptureStderr();
    ASSERT_EQ(rig->queue->Submit(1, &batch, Handle(fence)), 0u);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Force wait idle is enabled."), std::string::npos) << log;
    EXPECT_EQ(fence.GetStatus(), 0u) << "the fence signalled before the submission returned";
}

// With "Queue.KmdBypass" binary semaphores queue nothing and the fence needs
// no work-queue wait; a timeline semaphore in the signal list still gets the
// barrier and its signal.
TEST_F(QueueSubmitTest, KmdBypassSkipsBinarySemaphoresAndTheFenceWorkQueueWait)
{
    Core::SetQueueSwitches(Core::QueueSwitches{false, false, true, false});
    Semaphore* binaryWait = rig->MakeSemaphore(Core::SEMAPHORE_TYPE_BINARY);
    Semaphore* binarySignal = rig->MakeSemaphore(Core::SEMAPHORE_TYPE_BINARY);
    Semaphore* timeline = rig->MakeSemaphore(Core::SEMAPHORE_TYPE_TIMELINE);
    const uint64_t binaryWaitWord = binaryWait->GetMsync()->GetSemAddress();
    const uint64_t binarySignalWord = binarySignal->GetMsync()->GetSemAddress();
    const uint64_t timelineWord = timeline->GetMsync()->GetSemAddress();
    ASSERT_EQ(KmdModelPauseQueue(rig->id, 1), 1);

    // Only binary semaphores: the fence's own set, nothing else.
    Fence& fence = rig->MakeFence();
    const std::vector<VkSemaphoreSubmitInfo> waits = {SemInfo(binaryWait, 0)};
    const std::vector<VkSemaphoreSubmitInfo> binaryOnly = {SemInfo(binarySignal, 0)};
    const VkSubmitInfo2 first = Batch(waits, {}, binaryOnly);
    ASSERT_EQ(rig->queue->Submit(1, &first, Handle(fence)), 0u);
    ASSERT_NE(fence.GetMsync(), nullptr);
    std::vector<Entry> ring = rig->DumpRing();
    ASSERT_EQ(ring.size(), 1u);
    EXPECT_TRUE(IsSetOf(ring[0], fence.GetMsync()->GetSemAddress()));
    EXPECT_EQ(IndexOf(ring, IsWaitOn, binaryWaitWord), SIZE_MAX);
    EXPECT_EQ(IndexOf(ring, IsSetOf, binarySignalWord), SIZE_MAX);

    // A timeline among them: the barrier, then the timeline's signal only.
    const size_t before = ring.size();
    const std::vector<VkSemaphoreSubmitInfo> mixed = {SemInfo(binarySignal, 0), SemInfo(timeline, 4)};
    const VkSubmitInfo2 second = Batch({}, {}, mixed);
    ASSERT_EQ(rig->queue->Submit(1, &second, VK_NULL_HANDLE), 0u);
    ring = rig->DumpRing();
    const size_t timelineAt = IndexOf(ring, IsSetOf, timelineWord, before);
    ASSERT_NE(timelineAt, SIZE_MAX);
    ASSERT_GT(ring.size(), before);
    EXPECT_EQ(ring[before].op, Gpu::CQ_ENTRY_SEM_SET) << "the barrier comes first";
    EXPECT_NE(IndexOf(ring, IsWaitOn, ring[before].address, before), SIZE_MAX);
    EXPECT_EQ(IndexOf(ring, IsSetOf, binarySignalWord, before), SIZE_MAX);

    ASSERT_EQ(KmdModelPauseQueue(rig->id, 0), 1);
    EXPECT_EQ(WaitFence(fence), 0u);
    EXPECT_EQ(rig->queue->WaitIdle(), 0u);
    uint64_t value = 0;
    ASSERT_EQ(timeline->GetPayloadValue(&value), 0u);
    EXPECT_EQ(value, 4u);
}

}  // namespace
