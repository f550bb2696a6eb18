// Fences on the emulated device: signals from the queue, the work queue and
// the host; waits that sleep in ppoll with one time budget; sync files.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sync_test_fixture.h"
#include "umd/vulkan/device/fence.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/device/tests/sync_test_values.h"

namespace {

using Core::Fence;

class FenceTest : public SyncObjectTest {
protected:
    ErrorCode Make(Fence& fence, VkFenceCreateFlags flags = 0, const void* next = nullptr)
    {
        VkFenceCreateInfo info = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, next, flags};
        return fence.Init(context, host, info);
    }
    // A fence whose device signal is queued behind a held executor.
    void Pending(Fence& fence)
    {
        ASSERT_EQ(KmdModelPauseQueue(queueId, 1), 1);
        ASSERT_EQ(Make(fence), 0u);
        ASSERT_EQ(fence.DeviceSignal(*queue), 0u);
        Dispatch();
    }
    // Dispatch for tests whose threads must be joined on every path: a
    // failure is a result, not an ASSERT.
    bool Dispatched()
    {
        if (!queue->Lock()) {
            return false;
        }
        const bool done = queue->Dispatch() == 0u;
        queue->Unlock();
        return done;
    }
    Core::HostMemAllocator host;
};

TEST_F(FenceTest, CreationExportTypesAndTheSignalledBit)
{
    VkExportFenceCreateInfo syncFd = {VK_STRUCTURE_TYPE_EXPORT_FENCE_CREATE_INFO, nullptr,
                                      VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT};
    VkExportFenceCreateInfo opaque = {VK_STRUCTURE_TYPE_EXPORT_FENCE_CREATE_INFO, nullptr,
                                      VK_EXTERNAL_FENCE_HANDLE_TYPE_OPAQUE_FD_BIT};
    Fence exportable;
    ASSERT_EQ(Make(exportable, 0, &syncFd), 0u);
    EXPECT_EQ(exportable.GetExportHandleTypes(), static_cast<uint32_t>(VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT));
    EXPECT_EQ(exportable.GetStatus(), EC_NOT_READY);
    EXPECT_EQ(exportable.GetMsync(), nullptr) << "an unsignalled fence holds no msync";
    Fence refused;
    EXPECT_EQ(Make(refused, 0, &opaque), EC_OUT_OF_HOST_MEMORY);

    Fence signalled;
    ASSERT_EQ(Make(signalled, VK_FENCE_CREATE_SIGNALED_BIT), 0u);
    EXPECT_EQ(signalled.GetStatus(), 0u);
    EXPECT_EQ(signalled.GetInternal().GetWakeFd(), -1);
    VkFence handle = Handle(signalled);
    ScriptedPoll::Reset();
    EXPECT_EQ(Core::FenceInternal::WaitForFences(1, &handle, 1, kLongNs, ScriptedPoll::Ops()), 0u);
    EXPECT_EQ(Core::FenceInternal::WaitForFences(1, &handle, 0, kLongNs, ScriptedPoll::Ops()), 0u);
    EXPECT_EQ(ScriptedPoll::polls.load(), 0);
    EXPECT_EQ(signalled.Reset(), 0u);
    EXPECT_EQ(signalled.GetStatus(), EC_NOT_READY);
}

// The waiter sleeps in one ppoll until the device's signal arrives; the
// fence then reports signalled, and a second device signal queues nothing.
TEST_F(FenceTest, DeviceSignalWakesAWaiterSleepingInPoll)
{
    Fence fence;
    Pending(fence);
    EXPECT_EQ(fence.GetStatus(), EC_NOT_READY);
    const uint32_t index = WriteIndex();
    EXPECT_EQ(fence.DeviceSignal(*queue), 0u);
    EXPECT_EQ(WriteIndex(), index) << "an armed fence is not signalled twice";

    for (uint32_t waitAll : {1U, 0U}) {
        SCOPED_TRACE(waitAll);
        ScriptedPoll::Reset();
        VkFence handle = Handle(fence);
        std::atomic<uint32_t> result{99};
        std::thread waiter(
            [&] { result = Core::FenceInternal::WaitForFences(1, &handle, waitAll, kLongNs, ScriptedPoll::Ops()); });
        if (waitAll == 1) {
            EXPECT_TRUE(Eventually([] { return ScriptedPoll::inPoll.load(); }));
            EXPECT_EQ(KmdModelPauseQueue(queueId, 0), 1);
        }
        waiter.join();
        EXPECT_EQ(result.load(), 0u);
        // The wait for any comes after the signal: answered without a poll.
        EXPECT_EQ(ScriptedPoll::polls.load(), waitAll == 1 ? 1 : 0) << "one poll that slept until the signal";
    }
    EXPECT_EQ(fence.GetStatus(), 0u);
}

TEST_F(FenceTest, WorkQueueAndHostSignals)
{
    Fence wq;
    ASSERT_EQ(Make(wq), 0u);
    ASSERT_EQ(wq.WqSignal(*queue), 0u);
    Dispatch();
    VkFence handle = Handle(wq);
    EXPECT_EQ(Fence::WaitForFences(1, &handle, 1, kLongNs), 0u);

    Fence host;
    ASSERT_EQ(Make(host), 0u);
    host.HostSignalInternal();
    EXPECT_EQ(host.GetStatus(), 0u);
    // A pending device signal is completed by the host.
    Fence pending;
    Pending(pending);
    pending.HostSignalInternal();
    EXPECT_EQ(pending.GetStatus(), 0u);
}

// A wait for an unreached signal returns 14 after its time-out, measured
// on the monotonic clock.
TEST_F(FenceTest, WaitTimesOutAfterItsTimeOut)
{
    Fence fence;
    Pending(fence);
    VkFence handle = Handle(fence);
    constexpr uint64_t kTimeoutNs = 50000000ULL;
    for (uint32_t waitAll : {1U, 0U}) {
        SCOPED_TRACE(waitAll);
        const uint64_t start = Core::HostWait::SystemPollOps().now();
        EXPECT_EQ(Fence::WaitForFences(1, &handle, waitAll, kTimeoutNs), EC_TIMEOUT);
        EXPECT_GE(Core::HostWait::SystemPollOps().now() - start, kTimeoutNs);
    }
}

// Interruptions and the polls of a wait for all share one budget: each
// poll gets what the earlier ones left, and a spent budget ends the wait
// without polling the next fence.
TEST_F(FenceTest, InterruptedPollsShareOneBudget)
{
    Fence a;
    Fence b;
    Pending(a);
    ASSERT_EQ(Make(b), 0u);
    ASSERT_EQ(b.DeviceSignal(*queue), 0u);
    Dispatch();
    VkFence handles[] = {Handle(a), Handle(b)};
    ScriptedPoll::Reset(3, 40000000ULL);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Core::FenceInternal::WaitForFences(2, handles, 1, 100000000ULL, ScriptedPoll::Ops()), EC_TIMEOUT);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ScriptedPoll::polls.load(), 3) << "the third interruption spent the budget";
    EXPECT_EQ(ScriptedPoll::timeouts[0], 100000000ULL);
    EXPECT_EQ(ScriptedPoll::timeouts[1], 60000000ULL);
    EXPECT_EQ(ScriptedPoll::timeouts[2], 20000000ULL);
    EXPECT_NE(log.find("Wait fence all time out(timeout:0, fenceIndex:0, fd:"), std::string::npos) << log;

    ScriptedPoll::Reset();
    EXPECT_EQ(Core::FenceInternal::WaitForFences(1, handles, 0, 0, ScriptedPoll::Ops()), EC_TIMEOUT);
    EXPECT_EQ(ScriptedPoll::polls.load(), 0) << "a budget of 0 never polls";
}

// A poll that fails ends the wait with a failure and says so, for all and
// for any.
TEST_F(FenceTest, FailedPollEndsTheWait)
{
    Fence fence;
    Pending(fence);
    VkFence handle = Handle(fence);
    const struct {
        uint32_t waitAll;
        const char* head;
        const char* tail;
    } cases[] = {
        {1, "Wait fence all ppoll fail(timeout:5000000000, fenceIndex:0, fd:", ", return:-1, errno:9)."},
        {0, "Wait fence any ppoll fail(timeout:5000000000, fenceCount:1, return:-1, errno:9).", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.waitAll);
        testing::internal::CaptureStderr();
        EXPECT_EQ(Core::FenceInternal::WaitForFences(1, &handle, c.waitAll, kLongNs, FailingPollOps()), EC_FAILURE);
        const std::string log = testing::internal::GetCapturedStderr();
        const size_t head = log.find(c.head);
        ASSERT_NE(head, std::string::npos) << log;
        EXPECT_NE(log.find(c.tail, head), std::string::npos) << log;
    }
}

// The largest time-out is one timespec of 18,446,744,073 s and
// 709,551,615 ns.
TEST(TimedPoll, EndlessTimeOutConvertsWhole)
{
    static struct timespec seen;
    Core::HostWait::PollOps ops = {[](struct pollfd*, nfds_t, const struct timespec* t, const sigset_t*) {
                                       seen = *t;
                                       return 1;
                                   },
                                   [] { return uint64_t{0}; }};
    uint64_t remaining = UINT64_MAX;
    EXPECT_EQ(Core::HostWait::TimedPoll(nullptr, 0, remaining, ops), 1);
    EXPECT_EQ(seen.tv_sec, 18446744073);
    EXPECT_EQ(seen.tv_nsec, 709551615);
    EXPECT_EQ(remaining, UINT64_MAX);
}

TEST_F(FenceTest, UnsubmittedFencesInAWait)
{
    Fence never;
    Fence done;
    ASSERT_EQ(Make(never), 0u);
    ASSERT_EQ(Make(done, VK_FENCE_CREATE_SIGNALED_BIT), 0u);
    VkFence handles[] = {Handle(never), Handle(done)};
    ScriptedPoll::Reset();
    EXPECT_EQ(Core::FenceInternal::WaitForFences(2, handles, 0, kLongNs, ScriptedPoll::Ops()), 0u);
    EXPECT_EQ(ScriptedPoll::polls.load(), 0);
    // A wait for all sleeps out its whole time-out on the unsubmitted
    // fence: the one poll, interrupted, takes the clock past the budget.
    ScriptedPoll::Reset(1, kLongNs);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Core::FenceInternal::WaitForFences(2, handles, 1, kLongNs, ScriptedPoll::Ops()), EC_TIMEOUT);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ScriptedPoll::polls.load(), 1);
    EXPECT_EQ(ScriptedPoll::timeouts[0], kLongNs);
    EXPECT_NE(log.find("The msync of the fence(fenceIdx:0, fd:-1) is null and timeout(5000000000)."),
              std::string::npos)
        << log;

    VkFence withNull[] = {Handle(done), VK_NULL_HANDLE};
    testing::internal::CaptureStderr();
    EXPECT_EQ(Fence::WaitForFences(2, withNull, 1, kLongNs), EC_OUT_OF_HOST_MEMORY);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("The fence is nullptr, fenceIdx is 1."), std::string::npos);
}

// Short waits in a loop leave one wake-up callback on the payload, however
// many there were.
TEST_F(FenceTest, RepeatedShortWaitsDoNotAddCallbacks)
{
    Fence fence;
    Pending(fence);
    VkFence handle = Handle(fence);
    ASSERT_EQ(Fence::WaitForFences(1, &handle, 1, 1000), EC_TIMEOUT);
    const int32_t refs = fence.GetMsync()->GetRefCount();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(Fence::WaitForFences(1, &handle, i % 2, 1000), EC_TIMEOUT);
    }
    EXPECT_EQ(fence.GetMsync()->GetRefCount(), refs);
    ASSERT_EQ(KmdModelPauseQueue(queueId, 0), 1);
    EXPECT_EQ(Fence::WaitForFences(1, &handle, 1, kLongNs), 0u);
}

// A fence reset after its payload signalled keeps its wake-up descriptor
// for the next payload, drained: the next submission makes none, and a wait
// on the next payload is not woken by the last one's wake-up, also when
// that wake-up was still to run at the reset and wrote it after.
TEST_F(FenceTest, AResetFenceKeepsItsWakeDescriptorDrained)
{
    Fence fence;
    ASSERT_EQ(Make(fence), 0u);
    VkFence handle = Handle(fence);
    // Signalled before anyone waits: no callback holds the descriptor.
    ASSERT_EQ(fence.DeviceSignal(*queue), 0u);
    const int fd = fence.GetInternal().GetWakeFd();
    ASSERT_GE(fd, 0);
    Dispatch();
    ASSERT_TRUE(Eventually([&] { return fence.GetStatus() == EC_SUCCESS; }));
    ASSERT_EQ(Fence::WaitForFences(1, &handle, 1, kLongNs), 0u);
    ASSERT_EQ(fence.Reset(), 0u);
    EXPECT_EQ(fence.GetInternal().GetWakeFd(), fd);
    ASSERT_EQ(fence.DeviceSignal(*queue), 0u);
    EXPECT_EQ(fence.GetInternal().GetWakeFd(), fd);

    // Reset while the delivery that raised the flag has yet to run the
    // wake-up (held behind a callback listed before it): the descriptor is
    // kept, written after the reset, and drained by the next payload, whose
    // waits it then wakes only for that payload.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool open = false;
        static void Hold(void* argument)
        {
            auto* gate = static_cast<Gate*>(argument);
            std::unique_lock<std::mutex> lock(gate->mutex);
            gate->entered = true;
            gate->changed.notify_all();
            gate->changed.wait(lock, [gate] { return gate->open; });
        }
        // Deferred as the wake-up is, and run before it: once the flag is up.
        static void HoldAfterSignal(void* argument) { Base::Msync::AfterSignal(&Hold, argument); }
    } gate;
    ASSERT_TRUE(fence.GetMsync()->RegisterCallback(&Gate::HoldAfterSignal, &gate, false, 0));
    ASSERT_EQ(KmdModelPauseQueue(queueId, 1), 1);
    Dispatch();
    ASSERT_EQ(Fence::WaitForFences(1, &handle, 1, 1000), EC_TIMEOUT);   // arms the wake-up
    ASSERT_EQ(KmdModelPauseQueue(queueId, 0), 1);
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(60), [&] { return gate.entered; }));
    }
    EXPECT_EQ(Fence::WaitForFences(1, &handle, 1, kLongNs), 0u);   // the flag is up
    EXPECT_EQ(fence.Reset(), 0u);
    EXPECT_EQ(fence.GetInternal().GetWakeFd(), fd) << "kept although the wake-up still holds it";
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.open = true;
    }
    gate.changed.notify_all();
    struct pollfd p = {fd, POLLIN, 0};
    ASSERT_TRUE(Eventually([&] { return poll(&p, 1, 0) == 1; })) << "the late wake-up writes it";
    ASSERT_EQ(KmdModelPauseQueue(queueId, 1), 1);
    ASSERT_EQ(fence.DeviceSignal(*queue), 0u);
    Dispatch();
    EXPECT_EQ(fence.GetInternal().GetWakeFd(), fd);
    p.revents = 0;
    EXPECT_EQ(poll(&p, 1, 0), 0) << "drained for the next payload";
    EXPECT_EQ(Fence::WaitForFences(1, &handle, 1, 1000), EC_TIMEOUT);
    ASSERT_EQ(KmdModelPauseQueue(queueId, 0), 1);
    EXPECT_EQ(Fence::WaitForFences(1, &handle, 1, kLongNs), 0u);
}

// A payload that signals after its fence was reset wakes nobody: its
// wake-up writes a descriptor of its own, not the fence's next one.
TEST_F(FenceTest, LatePayloadOfAResetFenceWakesNobody)
{
    Base::TriQueue* other = context.AllocTriQueue(2, 5);
    ASSERT_NE(other, nullptr);
    uint32_t otherId = 0;
    uint64_t page = 0;
    other->GetSWCtx(otherId, page);
    ASSERT_EQ(KmdModelPauseQueue(otherId, 1), 1);

    Fence fence;
    Pending(fence);
    VkFence handle = Handle(fence);
    ASSERT_EQ(Fence::WaitForFences(1, &handle, 1, 1000), EC_TIMEOUT);   // arms the old payload's wake-up
    const uint32_t oldToken = fence.GetMsync()->GetToken();
    ASSERT_EQ(fence.Reset(), 0u);
    ASSERT_EQ(fence.DeviceSignal(*other), 0u);
    ASSERT_TRUE(other->Lock());
    ASSERT_EQ(other->Dispatch(), 0u);
    other->Unlock();
    ASSERT_EQ(Fence::WaitForFences(1, &handle, 1, 1000), EC_TIMEOUT);   // arms the new one's

    ASSERT_EQ(KmdModelPauseQueue(queueId, 0), 1);
    EXPECT_TRUE(Eventually([&] { return context.IsPoolObjectFree(oldToken); })) << "the old payload signalled";
    struct pollfd p = {fence.GetInternal().GetWakeFd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    EXPECT_EQ(fence.GetStatus(), EC_NOT_READY);

    ASSERT_EQ(KmdModelPauseQueue(otherId, 0), 1);
    EXPECT_EQ(Fence::WaitForFences(1, &handle, 1, kLongNs), 0u);
    fence.Reset();
    context.FreeTriQueue(other);
}

size_t FenceTestOpenDescriptors()
{
    size_t count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return 0;
    }
    while (readdir(dir) != nullptr) {
        ++count;
    }
    closedir(dir);
    return count;
}

// The wake-up descriptor is closed by the last of the fence and the
// callback armed on its payload to let go of it: round after round on one
// fence none is left behind but the one the fence keeps for its next
// payload (the woken waiter may reset the fence before the callback that
// woke it has let go, which then closes it), and that one goes with the
// fence.  A fence
// that lets go of a payload still pending (reset, destroyed, exported)
// takes its callback back: the descriptor and the callback's reference on
// the payload go at once, whether or not the payload ever signals.
TEST_F(FenceTest, WakeDescriptorClosesWithItsLastHolder)
{
    const size_t before = FenceTestOpenDescriptors();
    {
        Fence fence;
        ASSERT_EQ(Make(fence), 0u);
        VkFence handle = Handle(fence);
        for (int round = 0; round < 3; ++round) {
            ASSERT_EQ(fence.DeviceSignal(*queue), 0u);
            Dispatch();
            ASSERT_EQ(Fence::WaitForFences(1, &handle, 1, kLongNs), 0u);
            EXPECT_EQ(fence.GetStatus(), EC_SUCCESS);
            ASSERT_EQ(fence.Reset(), 0u);
            EXPECT_TRUE(Eventually([&] { return FenceTestOpenDescriptors() <= before + 1; })) << "round " << round;
        }
    }
    EXPECT_TRUE(Eventually([&] { return FenceTestOpenDescriptors() == before; }));
    enum class LetGo { Reset, Destroy, Export };
    struct Case {
        const char* name;
        LetGo how;
    };
    for (const Case& c : {Case{"reset", LetGo::Reset}, Case{"destroyed", LetGo::Destroy},
                          Case{"exported", LetGo::Export}}) {
        SCOPED_TRACE(c.name);
        auto fence = std::make_unique<Fence>();
        Pending(*fence);
        VkFence handle = Handle(*fence);
        ASSERT_EQ(Fence::WaitForFences(1, &handle, 1, 1000), EC_TIMEOUT);   // arms the wake-up
        const uint32_t token = fence->GetMsync()->GetToken();
        int file = -1;
        switch (c.how) {
            case LetGo::Reset:
                ASSERT_EQ(fence->Reset(), 0u);
                break;
            case LetGo::Destroy:
                fence.reset();
                break;
            case LetGo::Export:
                ASSERT_EQ(fence->ExportFd(VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT, &file), 0u);
                ASSERT_GE(file, 0);
                break;
        }
        // The queue is still held: the payload has not signalled, and stays
        // out of the pool until the kernel has reported it.
        if (c.how != LetGo::Export) {   // the sync file holds descriptors of its own
            EXPECT_EQ(FenceTestOpenDescriptors(), before) << "the descriptor went with the fence's hold";
        }
        EXPECT_FALSE(context.IsPoolObjectFree(token));
        ASSERT_EQ(KmdModelPauseQueue(queueId, 0), 1);
        EXPECT_TRUE(Eventually([&] { return context.IsPoolObjectFree(token); })) << "the payload signalled";
        if (file >= 0) {
            close(file);
        }
        EXPECT_TRUE(Eventually([&] { return FenceTestOpenDescriptors() == before; }));
    }
}

// A payload reset while still pending, with no wait armed on it, stays out
// of the pool until its report: the token's next user is not signalled by
// it.
TEST_F(FenceTest, PendingPayloadGivenUpWithoutAWaitKeepsItsTokenUntilReported)
{
    Fence fence;
    Pending(fence);
    const uint32_t token = fence.GetMsync()->GetToken();
    ASSERT_EQ(fence.Reset(), 0u);
    EXPECT_FALSE(context.IsPoolObjectFree(token));
    ASSERT_EQ(KmdModelPauseQueue(queueId, 0), 1);
    EXPECT_TRUE(Eventually([&] { return context.IsPoolObjectFree(token); }));
}

TEST_F(FenceTest, SyncFileExportAndImport)
{
    Fence none;
    ASSERT_EQ(Make(none), 0u);
    int fd = 7;
    EXPECT_EQ(none.ExportFd(VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT, &fd), EC_OUT_OF_HOST_MEMORY);

    Fence done;
    ASSERT_EQ(Make(done, VK_FENCE_CREATE_SIGNALED_BIT), 0u);
    ASSERT_EQ(done.ExportFd(VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT, &fd), 0u);
    EXPECT_EQ(fd, -1) << "the payload had signalled";
    EXPECT_EQ(done.GetStatus(), EC_NOT_READY) << "the export takes the payload";

    // A pending payload: the sync file becomes readable when it signals,
    // and a fence that imports it signals with it.
    Fence pending;
    Pending(pending);
    int file = -1;
    ASSERT_EQ(pending.ExportFd(VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT, &file), 0u);
    ASSERT_GE(file, 0);
    EXPECT_EQ(pending.GetStatus(), EC_NOT_READY);
    Fence importer;
    ASSERT_EQ(Make(importer), 0u);
    ASSERT_EQ(importer.ImportFd(dup(file), 0, VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT), 0u);
    EXPECT_EQ(importer.GetStatus(), EC_NOT_READY);
    struct pollfd p = {file, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    ASSERT_EQ(KmdModelPauseQueue(queueId, 0), 1);
    EXPECT_EQ(poll(&p, 1, 5000), 1);
    close(file);
    VkFence handle = Handle(importer);
    EXPECT_EQ(Fence::WaitForFences(1, &handle, 1, kLongNs), 0u);
    EXPECT_EQ(importer.GetStatus(), 0u);

    Fence imported;
    ASSERT_EQ(Make(imported), 0u);
    EXPECT_EQ(imported.ImportFd(-1, 0, VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT), 0u);
    EXPECT_EQ(imported.GetStatus(), 0u) << "-1 is a sync file that has signalled";
    EXPECT_EQ(imported.ImportFd(0, 0, VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT), EC_INVALID_EXTERNAL_HANDLE);
    EXPECT_EQ(imported.GetStatus(), EC_NOT_READY);
}

// Every msync an export takes goes back to the pool once the payload has
// signalled: the sync file's own msync signals with it.
TEST_F(FenceTest, ExportedPayloadsGoBackToThePool)
{
    const size_t baseline = FreeTokens();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Fence fence;
        Pending(fence);
        int file = -1;
        ASSERT_EQ(fence.ExportFd(VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT, &file), 0u);
        ASSERT_GE(file, 0);
        ASSERT_EQ(KmdModelPauseQueue(queueId, 0), 1);
        struct pollfd p = {file, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 5000), 1);
        close(file);
        EXPECT_TRUE(TokensBack(baseline));
    }
}

// A wait blocked on a fence whose queue faults ends with device loss once
// the forced completion arrives.
TEST_F(FenceTest, FaultedQueueEndsTheWaitWithDeviceLoss)
{
    Fence fence;
    Pending(fence);
    VkFence handle = Handle(fence);
    ScriptedPoll::Reset();
    std::atomic<uint32_t> result{99};
    std::thread waiter(
        [&] { result = Core::FenceInternal::WaitForFences(1, &handle, 1, kLongNs, ScriptedPoll::Ops()); });
    EXPECT_TRUE(Eventually([] { return ScriptedPoll::inPoll.load(); }));
    EXPECT_EQ(KmdModelSetQueueFault(queueId, 1), 1);
    waiter.join();
    EXPECT_EQ(result.load(), EC_DEVICE_LOST);
    EXPECT_EQ(fence.GetStatus(), 0u) << "the forced completion signalled it";

    // Forced complete before the wait began, while its queue is still to
    // be reset: its work was dropped, and the wait says so (and resets the
    // queue); once the queue is back it still says so, until the fence is
    // reset: the work never ran.
    Fence second;
    ASSERT_EQ(Make(second), 0u);
    ASSERT_EQ(second.DeviceSignal(*queue), 0u);
    Dispatch();
    EXPECT_EQ(KmdModelSetQueueFault(queueId, 1), 1);
    EXPECT_TRUE(Eventually([&] { return second.GetStatus() == 0u; }));
    handle = Handle(second);
    EXPECT_EQ(Fence::WaitForFences(1, &handle, 1, kLongNs), EC_DEVICE_LOST);
    EXPECT_FALSE(queue->IsLost());
    EXPECT_EQ(Fence::WaitForFences(1, &handle, 1, kLongNs), EC_DEVICE_LOST);
    EXPECT_EQ(Fence::WaitForFences(1, &handle, 0, kLongNs), EC_DEVICE_LOST);
    // Reset and signalled again, it is the new work's.
    ASSERT_EQ(KmdModelPauseQueue(queueId, 0), 1);
    ASSERT_EQ(second.Reset(), 0u);
    ASSERT_EQ(second.DeviceSignal(*queue), 0u);
    Dispatch();
    EXPECT_EQ(Fence::WaitForFences(1, &handle, 1, kLongNs), 0u);
}

// A wait for several fences takes its poll set from the first fence's
// allocator and gives all of it back, however many fences it looks at and
// however it ends; when that allocator has nothing, the wait fails before
// it polls.
TEST_F(FenceTest, WaitMemoryComesFromTheFirstFenceAndGoesBack)
{
    struct Ledger {
        int live = 0;
        bool refuse = false;
    };
    Ledger ledger;
    Core::HostMemAllocator counted(
        &ledger,
        [](void* user, size_t size, size_t alignment, VkSystemAllocationScope) -> void* {
            auto* book = static_cast<Ledger*>(user);
            if (book->refuse) {
                return nullptr;
            }
            void* memory = aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
            book->live += memory != nullptr ? 1 : 0;
            return memory;
        },
        [](void* user, void* memory) {
            if (memory != nullptr) {
                --static_cast<Ledger*>(user)->live;
                free(memory);
            }
        },
        VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    Fence never;
    Fence idle;
    Fence done;
    Fence queued;
    VkFenceCreateInfo info = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
    ASSERT_EQ(never.Init(context, counted, info), 0u);
    ASSERT_EQ(idle.Init(context, counted, info), 0u);
    ASSERT_EQ(Make(done, VK_FENCE_CREATE_SIGNALED_BIT), 0u);
    ASSERT_EQ(Make(queued), 0u);
    ASSERT_EQ(queued.DeviceSignal(*queue), 0u);
    Dispatch();
    // Odd counts and mixed states: each fence's slot in the poll set and
    // beside it is written and read.
    VkFence anyOf[] = {Handle(never), Handle(queued), Handle(done)};
    ScriptedPoll::Reset();
    EXPECT_EQ(Core::FenceInternal::WaitForFences(3, anyOf, 0, kLongNs, ScriptedPoll::Ops()), 0u);
    EXPECT_EQ(ledger.live, 0);
    never.HostSignalInternal();
    VkFence allOf[] = {Handle(never), Handle(queued), Handle(done), Handle(queued), Handle(never)};
    EXPECT_EQ(Fence::WaitForFences(5, allOf, 1, kLongNs), 0u);
    EXPECT_EQ(ledger.live, 0);

    ledger.refuse = true;
    ScriptedPoll::Reset();
    // Every fence has signalled: the wait needs no poll set, so it asks
    // for no memory.
    EXPECT_EQ(Core::FenceInternal::WaitForFences(3, anyOf, 1, kLongNs, ScriptedPoll::Ops()), 0u);
    testing::internal::CaptureStderr();
    VkFence withIdle[] = {Handle(idle), Handle(queued), Handle(done)};
    EXPECT_EQ(Core::FenceInternal::WaitForFences(3, withIdle, 1, kLongNs, ScriptedPoll::Ops()),
              EC_OUT_OF_HOST_MEMORY);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Fail to contruct the fds."), std::string::npos) << log;
    EXPECT_EQ(ScriptedPoll::polls.load(), 0);
    // A fence made with another allocator first: the wait takes none of
    // this one's memory (it times out on the idle fence at once, rather
    // than failing for the refused allocation).
    VkFence doneFirst[] = {Handle(done), Handle(idle)};
    ledger.refuse = true;
    EXPECT_EQ(Fence::WaitForFences(2, doneFirst, 1, 0), EC_TIMEOUT);
    // A wait for one fence keeps its poll set on the stack.
    VkFence alone = Handle(idle);
    EXPECT_EQ(Fence::WaitForFences(1, &alone, 1, 0), EC_TIMEOUT);
    ledger.refuse = false;
    EXPECT_EQ(ledger.live, 0);
}

}  // namespace

// Waits on one thread while another resets the fence once it has
// signalled and signals it anew (what Vulkan allows: only the reset is
// externally synchronised): a wait holds the payload it looked at, so the
// reset neither pulls it from under the wait nor lets the wait take up an
// object already back in the pool.
TEST_F(FenceTest, WaitsRaceResetsOfTheSignalledFence)
{
    Fence fence;
    ASSERT_EQ(Make(fence), 0u);
    VkFence handle = Handle(fence);
    const size_t baseline = FreeTokens();
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> unexpected{0};
    std::thread waiter([&] {
        for (uint32_t waitAll = 0; !stop.load(); waitAll ^= 1) {
            const ErrorCode result = Fence::WaitForFences(1, &handle, waitAll, 200000);
            if (result != EC_SUCCESS && result != EC_TIMEOUT) {
                unexpected = result;
            }
        }
    });
    // No ASSERT while the waiter runs: it must be joined on every path.
    for (int round = 0; round < 2000; ++round) {
        const bool signalled = fence.DeviceSignal(*queue) == 0u && Dispatched() &&
                               Eventually([&] { return fence.GetStatus() == 0u; });
        EXPECT_TRUE(signalled) << "round " << round;
        EXPECT_EQ(fence.Reset(), 0u);
        if (!signalled) {
            break;
        }
    }
    stop = true;
    waiter.join();
    EXPECT_EQ(unexpected.load(), 0u);
    EXPECT_TRUE(TokensBack(baseline));
}

namespace {

// Poll operations whose first poll has the fence exported (on the waiting
// thread, so that it lands exactly between the wait's look at the fence
// and its sleep) before it polls; with reuse, the number of the descriptor
// the export closed then names a readable descriptor of someone else's.
struct ExportBeforePoll {
    static inline Fence* fence = nullptr;
    static inline int file = -1;
    static inline ErrorCode exported = EC_FAILURE;
    static inline int polls = 0;
    static inline bool reuse = false;
    static inline int reused = -1;
    static int Poll(struct pollfd* entries, nfds_t count, const struct timespec* timeout, const sigset_t* mask)
    {
        if (polls++ == 0) {
            exported = fence->ExportFd(VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT, &file);
            if (reuse) {
                const int other = eventfd(1, EFD_CLOEXEC);   // most likely the very number
                reused = other == entries[0].fd ? other : dup2(other, entries[0].fd);
                if (other != reused) {
                    close(other);
                }
            }
        }
        return ppoll(entries, count, timeout, mask);
    }
    static const Core::HostWait::PollOps& Ops()
    {
        static const Core::HostWait::PollOps ops = {&Poll, Core::HostWait::SystemPollOps().now};
        return ops;
    }
};

// An export takes a pending payload away from under a wait that has looked
// at it, and with it the descriptor the wait was about to sleep on: the
// wait then waits for the fence as it is now (no payload), and ends on its
// time-out, not when the GPU reaches the exported payload, and not at once
// as signalled when the closed descriptor's number is reused.
TEST_F(FenceTest, WaitOutlivesAnExportOfThePayloadItLookedAt)
{
    constexpr uint64_t kTimeoutNs = 20000000ULL;
    struct Case {
        uint32_t waitAll;
        bool reuse;
    };
    for (const Case& c : {Case{1, false}, Case{0, false}, Case{1, true}, Case{0, true}}) {
        SCOPED_TRACE(testing::Message() << "waitAll " << c.waitAll << " reuse " << c.reuse);
        const size_t baseline = FreeTokens();
        Fence fence;
        Pending(fence);
        VkFence handle = Handle(fence);
        ExportBeforePoll::fence = &fence;
        ExportBeforePoll::file = -1;
        ExportBeforePoll::exported = EC_FAILURE;
        ExportBeforePoll::polls = 0;
        ExportBeforePoll::reuse = c.reuse;
        ExportBeforePoll::reused = -1;
        std::atomic<bool> done{false};
        std::atomic<uint32_t> result{99};
        std::thread waiter([&] {
            result = Core::FenceInternal::WaitForFences(1, &handle, c.waitAll, kTimeoutNs, ExportBeforePoll::Ops());
            done = true;
        });
        const bool ended = Eventually([&] { return done.load(); });
        EXPECT_TRUE(ended) << "the wait outlived its time-out until the exported payload signalled";
        EXPECT_EQ(KmdModelPauseQueue(queueId, 0), 1);   // no ASSERT before the join
        waiter.join();
        EXPECT_EQ(ExportBeforePoll::exported, 0u);
        EXPECT_GE(ExportBeforePoll::file, 0);
        EXPECT_EQ(result.load(), EC_TIMEOUT);
        EXPECT_EQ(fence.GetStatus(), EC_NOT_READY);
        if (ExportBeforePoll::file >= 0) {
            close(ExportBeforePoll::file);
        }
        if (c.reuse) {
            EXPECT_GE(ExportBeforePoll::reused, 0);
            close(ExportBeforePoll::reused);
        }
        EXPECT_TRUE(TokensBack(baseline));
    }
}

}  // namespace

namespace {

// Exports on one thread take pending payloads away while another thread
// waits for any of the fence: nothing ever signals (the queue is held), so
// no wait may report the fence signalled, whichever step of the wait the
// export lands on.  Unsubmitted fences after it in the wait widen the gap
// between the wait's look at its payload and the arming of its wake-up.
TEST_F(FenceTest, WaitForAnyNeverSeesAPayloadExportedPendingAsSignalled)
{
    const size_t baseline = FreeTokens();
    ASSERT_EQ(KmdModelPauseQueue(queueId, 1), 1);
    Fence fence;
    ASSERT_EQ(Make(fence), 0u);
    constexpr uint32_t kUnsubmitted = 255;
    std::vector<std::unique_ptr<Fence>> others;
    std::vector<VkFence> handles = {Handle(fence)};
    for (uint32_t i = 0; i < kUnsubmitted; ++i) {
        others.push_back(std::make_unique<Fence>());
        ASSERT_EQ(Make(*others.back()), 0u);
        handles.push_back(Handle(*others.back()));
    }
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> signalled{0};
    std::thread waiter([&] {
        while (!stop.load()) {
            if (Fence::WaitForFences(static_cast<uint32_t>(handles.size()), handles.data(), 0, 100000) ==
                EC_SUCCESS) {
                ++signalled;
            }
        }
    });
    // No ASSERT while the waiter runs: it must be joined on every path.
    for (int round = 0; round < 300; ++round) {
        int file = -1;
        const bool exported = fence.DeviceSignal(*queue) == 0u && Dispatched() &&
                              fence.ExportFd(VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT, &file) == 0u;
        EXPECT_TRUE(exported) << "round " << round;
        if (file >= 0) {
            close(file);
        }
        if (!exported) {
            break;
        }
    }
    stop = true;
    waiter.join();
    EXPECT_EQ(signalled.load(), 0u);
    ASSERT_EQ(KmdModelPauseQueue(queueId, 0), 1);
    EXPECT_TRUE(TokensBack(baseline));
}

}  // namespace

namespace {

// Status queries on one thread while another takes the fence's payload away
// in every way it can (reset, export, an import replacing it) and gives it a
// new one (device, host and imported signals): a query never reads a payload
// already on its way back to the pool, nor the flags of the next one.
TEST_F(FenceTest, StatusQueriesRaceEveryWayThePayloadGoes)
{
    Fence fence;
    ASSERT_EQ(Make(fence), 0u);
    const size_t baseline = FreeTokens();
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> unexpected{0};
    std::thread asker([&] {
        while (!stop.load()) {
            const ErrorCode status = fence.GetStatus();
            if (status != EC_SUCCESS && status != EC_NOT_READY) {
                unexpected = status;
            }
        }
    });
    auto signalled = [&] { return Eventually([&] { return fence.GetStatus() == EC_SUCCESS; }); };
    // No ASSERT while the asker runs: it must be joined on every path.
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        int file = -1;
        bool ok = false;
        switch (round % 4) {
            case 0:   // device signal, reset once it has signalled
                ok = fence.DeviceSignal(*queue) == 0u && Dispatched() && signalled() && fence.Reset() == 0u;
                break;
            case 1:   // host signal, then reset
                fence.HostSignalInternal();
                ok = fence.GetStatus() == EC_SUCCESS && fence.Reset() == 0u;
                break;
            case 2:   // device signal, exported whether or not it has signalled
                ok = fence.DeviceSignal(*queue) == 0u && Dispatched() &&
                     fence.ExportFd(VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT, &file) == 0u;
                break;
            case 3:   // an imported signal replaced by another import, then reset
                ok = fence.ImportFd(-1, 0, VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT) == 0u &&
                     fence.ImportFd(-1, 0, VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT) == 0u && signalled() &&
                     fence.Reset() == 0u;
                break;
        }
        if (file >= 0) {
            close(file);
        }
        EXPECT_TRUE(ok);
        if (!ok) {
            break;
        }
    }
    stop = true;
    asker.join();
    EXPECT_EQ(unexpected.load(), 0u);
    EXPECT_TRUE(TokensBack(baseline));
}

}  // namespace

namespace {

// An export that cannot have a token for its sync file fails and leaves the
// fence as it was: armed with its payload (imported or not), which the next
// signal leaves alone and the next reset gives back once, with the sync-file
// descriptor of an imported one.  Nothing of it stays behind.
TEST_F(FenceTest, FailedExportLeavesTheFenceItsPayload)
{
    enum class Then { SignalAgain, Reset };
    struct Case {
        const char* name;
        bool imported;
        Then then;
    };
    for (const Case& c : {Case{"device payload, signalled again", false, Then::SignalAgain},
                          Case{"device payload, reset", false, Then::Reset},
                          Case{"imported payload, signalled again", true, Then::SignalAgain},
                          Case{"imported payload, reset", true, Then::Reset}}) {
        SCOPED_TRACE(c.name);
        const size_t baseline = FreeTokens();
        const size_t descriptors = FenceTestOpenDescriptors();
        // Destroyed before the descriptors are counted again: each keeps
        // its wake-up descriptor until then.
        auto fenceObject = std::make_unique<Fence>();
        auto sourceObject = std::make_unique<Fence>();
        Fence& fence = *fenceObject;
        Fence& source = *sourceObject;   // exports the sync file the fence imports
        if (c.imported) {
            Pending(source);
            int file = -1;
            ASSERT_EQ(source.ExportFd(VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT, &file), 0u);
            ASSERT_GE(file, 0);
            ASSERT_EQ(Make(fence), 0u);
            ASSERT_EQ(fence.ImportFd(file, 0, VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT), 0u);
        } else {
            Pending(fence);
        }
        Base::Msync* payload = fence.GetMsync();
        ASSERT_NE(payload, nullptr);

        std::vector<Base::Msync*> hoard;
        for (Base::Msync* m = nullptr; hoard.size() < 8192 && (m = context.AllocMsync(0, 0)) != nullptr;) {
            hoard.push_back(m);
        }
        int fd = 7;
        ErrorCode exported = EC_SUCCESS;
        {
            Core::SyncManager::NoMsyncWaitScope noWait;
            exported = fence.ExportFd(VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT, &fd);
        }
        for (Base::Msync* m : hoard) {
            context.FreeMsync(m);
        }
        EXPECT_EQ(exported, EC_OUT_OF_HOST_MEMORY);
        EXPECT_EQ(fd, 7) << "no sync file was handed out";
        EXPECT_EQ(fence.GetMsync(), payload);
        EXPECT_TRUE(fence.GetInternal().IsArmed());

        if (c.then == Then::SignalAgain) {
            const uint32_t before = WriteIndex();
            EXPECT_EQ(fence.DeviceSignal(*queue), 0u);
            EXPECT_EQ(WriteIndex(), before) << "an armed fence is not signalled again";
            EXPECT_EQ(fence.GetMsync(), payload);
        }
        ASSERT_EQ(KmdModelPauseQueue(queueId, 0), 1);
        VkFence handle = Handle(fence);
        EXPECT_EQ(Fence::WaitForFences(1, &handle, 1, kLongNs), 0u) << "the export did not take the payload";
        EXPECT_EQ(fence.GetStatus(), 0u);
        EXPECT_EQ(fence.Reset(), 0u);
        EXPECT_EQ(fence.GetMsync(), nullptr);
        EXPECT_TRUE(TokensBack(baseline));
        fenceObject.reset();
        sourceObject.reset();
        EXPECT_TRUE(Eventually([&] { return FenceTestOpenDescriptors() == descriptors; }));
    }
}

}  // namespace

namespace {

// Poll operations whose first poll has an export of the fence fail for
// want of a token (on the waiting thread, after the wait armed its
// wake-up and before it sleeps), then lets the GPU reach the payload.
struct FailedExportBeforePoll {
    static inline Fence* fence = nullptr;
    static inline Base::BaseContext* context = nullptr;
    static inline uint32_t queueId = 0;
    static inline ErrorCode exported = EC_SUCCESS;
    static inline int polls = 0;
    static int Poll(struct pollfd* entries, nfds_t count, const struct timespec* timeout, const sigset_t* mask)
    {
        if (polls++ == 0) {
            std::vector<Base::Msync*> hoard;
            for (Base::Msync* m = nullptr; hoard.size() < 8192 && (m = context->AllocMsync(0, 0)) != nullptr;) {
                hoard.push_back(m);
            }
            int file = -1;
            {
                Core::SyncManager::NoMsyncWaitScope noWait;
                exported = fence->ExportFd(VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT, &file);
            }
            for (Base::Msync* m : hoard) {
                context->FreeMsync(m);
            }
            (void)KmdModelPauseQueue(queueId, 0);
        }
        return ppoll(entries, count, timeout, mask);
    }
    static const Core::HostWait::PollOps& Ops()
    {
        static const Core::HostWait::PollOps ops = {&Poll, Core::HostWait::SystemPollOps().now};
        return ops;
    }
};

// An export that fails while a wait sleeps on the fence leaves that wait
// its wake-up: the wait ends when the payload signals, not on its time-out.
TEST_F(FenceTest, FailedExportLeavesASleepingWaitItsWakeUp)
{
    constexpr uint64_t kSleepNs = 30000000000ULL;   // far beyond Eventually's bound
    for (uint32_t waitAll : {1u, 0u}) {
        SCOPED_TRACE(testing::Message() << "waitAll " << waitAll);
        const size_t baseline = FreeTokens();
        Fence fence;
        Pending(fence);
        VkFence handle = Handle(fence);
        FailedExportBeforePoll::fence = &fence;
        FailedExportBeforePoll::context = &context;
        FailedExportBeforePoll::queueId = queueId;
        FailedExportBeforePoll::exported = EC_SUCCESS;
        FailedExportBeforePoll::polls = 0;
        std::atomic<bool> done{false};
        std::atomic<uint32_t> result{99};
        std::thread waiter([&] {
            result = Core::FenceInternal::WaitForFences(1, &handle, waitAll, kSleepNs, FailedExportBeforePoll::Ops());
            done = true;
        });
        EXPECT_TRUE(Eventually([&] { return done.load(); })) << "the wait lost its wake-up to the failed export";
        // No ASSERT before the join: a lost wake-up is given by hand.
        if (!done.load()) {
            (void)eventfd_write(fence.GetInternal().GetWakeFd(), 1);
        }
        waiter.join();
        EXPECT_EQ(FailedExportBeforePoll::exported, EC_OUT_OF_HOST_MEMORY);
        EXPECT_EQ(result.load(), 0u);
        EXPECT_EQ(fence.GetStatus(), EC_SUCCESS);
        EXPECT_EQ(fence.Reset(), 0u);
        EXPECT_TRUE(TokensBack(baseline));
    }
}

}  // namespace

namespace {

// A wait for all woken by a stale write of its descriptor (the payload has
// not signalled, and the fence still holds it) still ends on its time-out,
// in bounded time.  The wait runs on a thread of its own; should it hang,
// the signal releases it so that the suite goes on.
TEST_F(FenceTest, AStaleWakeUpLeavesAWaitForAllItsTimeOut)
{
    Fence fence;
    Pending(fence);
    VkFence handle = Handle(fence);
    const int fd = fence.GetInternal().GetWakeFd();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Core::HostWait::Wake(fd));
    constexpr uint64_t kTimeoutNs = 50000000ULL;
    std::atomic<uint32_t> result{99};
    std::atomic<bool> done{false};
    const uint64_t start = Core::HostWait::SystemPollOps().now();
    std::atomic<uint64_t> took{0};
    std::thread waiter([&] {
        result = Fence::WaitForFences(1, &handle, 1, kTimeoutNs);
        took = Core::HostWait::SystemPollOps().now() - start;
        done = true;
    });
    const bool ended = Eventually([&] { return done.load(); }, std::chrono::milliseconds(10000));
    EXPECT_TRUE(ended) << "the wait slept past its time-out";
    EXPECT_EQ(KmdModelPauseQueue(queueId, 0), 1);   // the rescue, and the signal the fence waits for
    waiter.join();
    if (ended) {
        EXPECT_EQ(result.load(), EC_TIMEOUT);
        EXPECT_GE(took.load(), kTimeoutNs) << "the stale wake-up ended the wait early";
    }
    EXPECT_EQ(Fence::WaitForFences(1, &handle, 1, kLongNs), 0u);
}

// The loss completes a kept submission's fence on the thread that drops
// it, while the application's thread resets the fence (it heard of the
// loss): the fence then holds either no descriptor or an open one, never
// a number the reset closed, and signals again afterwards.
TEST_F(FenceTest, ALossCompletingAFenceRacesItsReset)
{
    Fence fence;
    ASSERT_EQ(Make(fence), 0u);
    VkFence handle = Handle(fence);
    for (int round = 0; round < 200; ++round) {
        // A descriptor kept from a signalled payload, no payload.
        ASSERT_EQ(fence.DeviceSignal(*queue), 0u);
        Dispatch();
        ASSERT_EQ(Fence::WaitForFences(1, &handle, 1, kLongNs), 0u);
        ASSERT_EQ(fence.Reset(), 0u);
        std::atomic<bool> go{false};
        std::thread dropper([&] {
            while (!go.load()) {
            }
            fence.CompleteDropped(*queue);
        });
        go = true;
        const ErrorCode reset = fence.Reset();
        dropper.join();
        EXPECT_EQ(reset, 0u);
        const int fd = fence.GetInternal().GetWakeFd();
        EXPECT_TRUE(fd == -1 || fcntl(fd, F_GETFD) != -1) << "round " << round << ": fd " << fd << " was closed";
        ASSERT_EQ(fence.Reset(), 0u);
        if (HasFailure()) {
            break;
        }
    }
    ASSERT_EQ(fence.DeviceSignal(*queue), 0u);
    Dispatch();
    EXPECT_EQ(Fence::WaitForFences(1, &handle, 1, kLongNs), 0u);
}

}  // namespace
