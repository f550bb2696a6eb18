// Device loss as an application meets it through the Vulkan loader on the
// emulated GPU: a GPU fault injected on one queue ends every wait on the
// device with VK_ERROR_DEVICE_LOST in finite time, also on the other queue,
// and leaves the queues usable once reset; a stress run mixes submissions,
// waits and faults on both queues from many threads.
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/loader_device.h"
#include "platform/kmd/kmd_model.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/desc/desc_field.h"
#include "umd/utils/testsupport/thread_names.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/queue.h"
#include "umd/vulkan/device/tests/sync_test_fixture.h"

namespace {

constexpr uint64_t kLossWaitNs = 20ull * 1000 * 1000 * 1000;   // longer than any bound asserted below
// A recovery that polls its flag for a minute, or a wait that sleeps to its
// time-out, runs far past this; an answer in finite time comes well inside.
constexpr auto kAnswerBound = std::chrono::seconds(10);

pid_t ThreadId()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// The thread sleeps in ppoll (the system call the host waits make): the
// handshake that it has registered its wake-up and is waiting.
bool BlockedInPoll(pid_t tid)
{
    return TestSupport::ThreadSyscall(tid) == SYS_ppoll;
}

// The thread sleeps between two tries for an msync: the handshake that it
// found the pool empty and waits for it to refill.
bool SleepingInRetry(pid_t tid)
{
    const long number = TestSupport::ThreadSyscall(tid);
    return number == SYS_clock_nanosleep || number == SYS_nanosleep;
}

// The descriptors the process holds, less the memory blocks the memory
// manager keeps for later allocations.
size_t OpenDescriptors()
{
    size_t n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(dir)) {
            char target[256] = {};
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
            if (length > 0 && std::string(target, static_cast<size_t>(length)).find("krel-gpu-memory") ==
                                  std::string::npos) {
                ++n;
            }
        }
        closedir(dir);
    }
    return n;
}

class DeviceLossLoaderTest : public LoaderDevice {
protected:
    void TearDown() override
    {
        if (m_device != VK_NULL_HANDLE) {
            EXPECT_EQ(WaitIdleAfterTheLoss(), VK_SUCCESS);
            IdleAndDestroy();
        }
        LoaderDevice::TearDown();
    }

    // One batch without command buffers: wait (optional) for a timeline
    // value, signal (optional) a timeline value, then the fence.
    VkResult Submit(VkQueue queue, VkSemaphore wait, uint64_t waitValue, VkSemaphore signal, uint64_t signalValue,
                    VkFence fence, VkPipelineStageFlags2 waitStage = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT)
    {
        const VkSemaphoreSubmitInfo waitInfo{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, wait, waitValue,
                                             waitStage, 0};
        const VkSemaphoreSubmitInfo signalInfo{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, signal,
                                               signalValue, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0};
        VkSubmitInfo2 batch{};
        batch.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
        batch.waitSemaphoreInfoCount = wait != VK_NULL_HANDLE ? 1 : 0;
        batch.pWaitSemaphoreInfos = &waitInfo;
        batch.signalSemaphoreInfoCount = signal != VK_NULL_HANDLE ? 1 : 0;
        batch.pSignalSemaphoreInfos = &signalInfo;
        return KREL_LOADER_FN(vkQueueSubmit2)(queue, 1, &batch, fence);
    }
    VkResult WaitValues(const std::vector<VkSemaphore>& semaphores, const std::vector<uint64_t>& values, bool any,
                        uint64_t timeout = kLossWaitNs)
    {
        const VkSemaphoreWaitInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO, nullptr,
                                       any ? VkSemaphoreWaitFlags{VK_SEMAPHORE_WAIT_ANY_BIT} : 0,
                                       static_cast<uint32_t>(semaphores.size()), semaphores.data(), values.data()};
        return KREL_LOADER_FN(vkWaitSemaphores)(m_device, &info, timeout);
    }
    // count submissions to the first queue behind a wait for value 1 of
    // gate, each signalling done with its number; the last one also fence.
    testing::AssertionResult SubmitBehindGate(VkSemaphore gate, VkSemaphore done, uint64_t count,
                                              VkFence last = VK_NULL_HANDLE)
    {
        for (uint64_t i = 1; i <= count; ++i) {
            const VkResult r = Submit(m_queues[0], gate, 1, done, i, i == count ? last : VK_NULL_HANDLE);
            if (r != VK_SUCCESS) {
                return testing::AssertionFailure() << "submission " << i << " answered " << r;
            }
        }
        return testing::AssertionSuccess();
    }
    VkResult WaitFence(VkFence fence, uint64_t timeout = kLossWaitNs)
    {
        return KREL_LOADER_FN(vkWaitForFences)(m_device, 1, &fence, VK_TRUE, timeout);
    }
    // The loader hands out the driver's own queue object.
    static Core::Queue& DriverQueue(VkQueue queue) { return *Core::ApiObjectCast<Core::Queue*>(queue); }
    static uint32_t QueueId(VkQueue queue)
    {
        uint32_t id = 0;
        uint64_t page = 0;
        DriverQueue(queue).GetTriQueue()->GetSWCtx(id, page);
        return id;
    }
    Base::BaseContext& Context() { return *DriverQueue(m_queues[0]).GetBaseCtx(); }
    // Takes every token the pool has free, leaving it empty until they are
    // given back with ReturnTokens.
    std::vector<Base::Msync*> HoldAllTokens()
    {
        std::vector<Base::Msync*> held;
        while (Base::Msync* msync = Context().AllocMsync(0, 0)) {
            held.push_back(msync);
        }
        return held;
    }
    void ReturnTokens(std::vector<Base::Msync*>& held)
    {
        for (Base::Msync* msync : held) {
            Context().FreeMsync(msync);
        }
        held.clear();
    }
    size_t FreeTokens() { return FreePoolTokens(Context()); }
    // Every token the test found free is back in the pool, soon.
    testing::AssertionResult TokensBack(size_t freeAtStart)
    {
        if (Eventually([&] { return FreeTokens() >= freeAtStart; })) {
            return testing::AssertionSuccess();
        }
        return testing::AssertionFailure() << FreeTokens() << " of " << freeAtStart;
    }
    // A wait for idle after a loss: the first call may be the one that
    // meets the loss, reports it and resets every queue; the second finds
    // them working.
    VkResult WaitIdleAfterTheLoss()
    {
        VkResult idle = KREL_LOADER_FN(vkDeviceWaitIdle)(m_device);
        if (idle == VK_ERROR_DEVICE_LOST) {
            idle = KREL_LOADER_FN(vkDeviceWaitIdle)(m_device);
        }
        return idle;
    }

    // A fault on the first queue while a fence waits for it: the wait hears
    // of the loss and resets that queue, while the second queue stays lost
    // until a call on it meets the loss.
    void LoseTheFirstQueueOnce()
    {
        VkSemaphore gate = Timeline();   // never signalled
        VkFence fence = Fence();
        ASSERT_EQ(Submit(m_queues[0], gate, 1, VK_NULL_HANDLE, 0, fence), VK_SUCCESS);
        ASSERT_EQ(KmdModelSetQueueFault(QueueId(m_queues[0]), 1), 1);
        ASSERT_EQ(WaitFence(fence), VK_ERROR_DEVICE_LOST);
    }
    // call answers success or the loss, never a time-out, and well within
    // the bound.
    template <typename Call>
    testing::AssertionResult AnswersInTime(Call call)
    {
        const auto start = std::chrono::steady_clock::now();
        const VkResult result = call();
        const auto spent = std::chrono::steady_clock::now() - start;
        if (result != VK_SUCCESS && result != VK_ERROR_DEVICE_LOST) {
            return testing::AssertionFailure() << "answered " << result;
        }
        if (spent >= kAnswerBound) {
            return testing::AssertionFailure()
                   << "answered after " << std::chrono::duration_cast<std::chrono::milliseconds>(spent).count()
                   << " ms";
        }
        return testing::AssertionSuccess();
    }
    // One sparse bind without memory binds: waits (optional) for a binary
    // semaphore, signals (optional) a timeline value, then the fence.
    VkResult Bind(VkQueue queue, VkSemaphore wait, VkSemaphore signal, uint64_t signalValue, VkFence fence)
    {
        const uint64_t waitValue = 0;
        const VkTimelineSemaphoreSubmitInfo values{VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO, nullptr,
                                                   wait != VK_NULL_HANDLE ? 1U : 0U, &waitValue,
                                                   signal != VK_NULL_HANDLE ? 1U : 0U, &signalValue};
        const VkBindSparseInfo bind{VK_STRUCTURE_TYPE_BIND_SPARSE_INFO, &values, wait != VK_NULL_HANDLE ? 1U : 0U,
                                    &wait, 0, nullptr, 0, nullptr, 0, nullptr, signal != VK_NULL_HANDLE ? 1U : 0U,
                                    &signal};
        return KREL_LOADER_FN(vkQueueBindSparse)(queue, 1, &bind, fence);
    }
    // The first queue waits for a timeline value nobody signals, then
    // signals a binary semaphore; the second queue waits for that one and
    // signals a fence (and, bound, a timeline value), with a submission or
    // a sparse bind; then the first queue faults.  Every call answers
    // success or the loss in finite time: the submissions, the waits for the
    // fence and the value, and the waits for both queues and the device to
    // go idle.
    void RelayThenFault(bool bind = false)
    {
        VkSemaphore gate = Timeline();   // never signalled
        VkSemaphore relay = Semaphore();
        VkSemaphore done = Timeline();
        VkFence fence = Fence();
        EXPECT_TRUE(AnswersInTime([&] { return Submit(m_queues[0], gate, 1, relay, 0, VK_NULL_HANDLE); }));
        EXPECT_TRUE(AnswersInTime([&] {
            return bind ? Bind(m_queues[1], relay, done, 1, fence) : Submit(m_queues[1], relay, 0, done, 1, fence);
        }));
        ASSERT_EQ(KmdModelSetQueueFault(QueueId(m_queues[0]), 1), 1);
        EXPECT_TRUE(AnswersInTime([&] { return WaitFence(fence); })) << "the fence wait";
        EXPECT_TRUE(AnswersInTime([&] { return WaitValues({done}, {1}, false); })) << "the value wait";
        EXPECT_TRUE(AnswersInTime([&] { return KREL_LOADER_FN(vkQueueWaitIdle)(m_queues[0]); })) << "queue 0 idle";
        EXPECT_TRUE(AnswersInTime([&] { return KREL_LOADER_FN(vkQueueWaitIdle)(m_queues[1]); })) << "queue 1 idle";
        EXPECT_TRUE(AnswersInTime([&] { return KREL_LOADER_FN(vkDeviceWaitIdle)(m_device); })) << "device idle";
    }
    // Eight threads submitting and waiting on both queues while faults are
    // injected (see the tests that run it); bothQueues faults both at once.
    void Stress(int faults, bool bothQueues);

};

// Eight waiters of every kind block on work a fault drops: each answers
// device loss soon after the fault, not after a recovery's minute of
// polling nor at its time-out; waits for the dropped value issued after
// the queue was reset answer it at once.
TEST_F(DeviceLossLoaderTest, EveryWaiterOfOneFaultAnswersDeviceLost)
{
    VkSemaphore gate = Timeline();    // never signalled: holds the batch
    VkSemaphore done = Timeline();
    VkSemaphore never = Timeline();   // a wait for any also lists one nobody signals
    VkFence fence = Fence();
    ASSERT_EQ(Submit(m_queues[0], gate, 1, done, 1, fence), VK_SUCCESS);

    enum Kind { FENCE, ALL, ANY };
    struct Waiter {
        Kind kind;
        std::atomic<pid_t> tid{0};
        std::atomic<int> result{VK_INCOMPLETE};
        std::chrono::steady_clock::time_point end;
    };
    std::array<Waiter, 8> waiters;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < waiters.size(); ++i) {
        Waiter& w = waiters[i];
        w.kind = static_cast<Kind>(i % 3);
        threads.emplace_back([&, fence, done, never] {
            w.tid = ThreadId();
            VkResult r = VK_INCOMPLETE;
            switch (w.kind) {
                case FENCE:
                    r = WaitFence(fence);
                    break;
                case ALL:
                    r = WaitValues({done}, {1}, false);
                    break;
                case ANY:
                    r = WaitValues({done, never}, {1, 1}, true);
                    break;
            }
            w.end = std::chrono::steady_clock::now();
            w.result = r;
        });
    }
    const bool allWaiting = Eventually(
        [&] {
            for (const Waiter& w : waiters) {
                if (w.tid.load() == 0 || !BlockedInPoll(w.tid.load())) {
                    return false;
                }
            }
            return true;
        },
        std::chrono::milliseconds(10000));
    EXPECT_TRUE(allWaiting);
    const auto faultAt = std::chrono::steady_clock::now();
    ASSERT_EQ(KmdModelSetQueueFault(QueueId(m_queues[0]), 1), 1);
    for (std::thread& t : threads) {
        t.join();
    }
    for (size_t i = 0; i < waiters.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "waiter " << i << " kind " << waiters[i].kind);
        EXPECT_EQ(waiters[i].result.load(), VK_ERROR_DEVICE_LOST);
        EXPECT_LT(waiters[i].end - faultAt, kAnswerBound);
    }

    // The queue has been reset by one of them; the value it owed is gone
    // with its ring, so new waits for it answer the loss, not a time-out.
    EXPECT_FALSE(DriverQueue(m_queues[0]).GetTriQueue()->IsLost());
    EXPECT_EQ(WaitValues({done}, {1}, false), VK_ERROR_DEVICE_LOST);
    EXPECT_EQ(WaitValues({done, never}, {1, 1}, true), VK_ERROR_DEVICE_LOST);
    // A value nothing queued is still the host's to signal.
    const VkSemaphoreSignalInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO, nullptr, never, 1};
    ASSERT_EQ(KREL_LOADER_FN(vkSignalSemaphore)(m_device, &signal), VK_SUCCESS);
    EXPECT_EQ(WaitValues({never}, {1}, false), VK_SUCCESS);

    // And the queue works again.
    VkFence after = Fence();
    ASSERT_EQ(Submit(m_queues[0], VK_NULL_HANDLE, 0, done, 2, after), VK_SUCCESS);
    EXPECT_EQ(WaitFence(after), VK_SUCCESS);
    EXPECT_EQ(WaitValues({done}, {2}, false), VK_SUCCESS);
}

// A fault on one queue forces the other queue's pending work complete too:
// its fence waits and its wait-idle answer device loss (not success while
// its work is still blocked, not the wait-idle's bound), and the msyncs its
// ring still names stay out of the pool until it has been reset.
TEST_F(DeviceLossLoaderTest, FaultOnOneQueueLosesTheOtherQueuesWork)
{
    const uint32_t faulting = QueueId(m_queues[0]);
    const uint32_t other = QueueId(m_queues[1]);
    VkFence warm = Fence();
    ASSERT_EQ(Submit(m_queues[0], VK_NULL_HANDLE, 0, VK_NULL_HANDLE, 0, warm), VK_SUCCESS);
    ASSERT_EQ(WaitFence(warm), VK_SUCCESS);
    ASSERT_EQ(KREL_LOADER_FN(vkResetFences)(m_device, 1, &warm), VK_SUCCESS);
    const size_t freeAtStart = FreeTokens();

    struct Round {
        const char* name;
        bool waitIdle;
    };
    for (const Round& round : {Round{"a blocked fence wait", false}, Round{"a wait for the idle queue", true}}) {
        SCOPED_TRACE(round.name);
        VkSemaphore gate = Timeline();
        VkFence blocked = Fence();
        ASSERT_EQ(Submit(m_queues[1], gate, 1, VK_NULL_HANDLE, 0, blocked), VK_SUCCESS);
        KmdModelPump();
        // The tokens the other queue's unrun entries would report.
        std::vector<uint32_t> named;
        std::vector<Gpu::CqCmdQEntry> raw(256);
        uint32_t bytes = 0;
        const size_t n = KmdModelDumpRing(other, KMD_RING_COMMAND, raw.data(), raw.size(), &bytes);
        for (size_t i = 0; i < n && i < raw.size(); ++i) {
            const bool set = DescLayout::GetBits(&raw[i], 1, 1) == 1 && DescLayout::GetBits(&raw[i], 33, 10) == 3;
            if (set && DescLayout::GetBits(&raw[i], 112, 1) == 1) {
                named.push_back(static_cast<uint32_t>(DescLayout::GetBits(&raw[i], 114, 14)));
            }
        }
        ASSERT_FALSE(named.empty());

        const uint64_t epoch = Context().LossEpoch();
        VkResult result = VK_INCOMPLETE;
        std::chrono::steady_clock::time_point faultAt;
        std::chrono::steady_clock::time_point end;
        if (!round.waitIdle) {
            std::atomic<pid_t> tid{0};
            std::thread waiter([&] {
                tid = ThreadId();
                result = WaitFence(blocked);
                end = std::chrono::steady_clock::now();
            });
            EXPECT_TRUE(Eventually([&] { return tid.load() != 0 && BlockedInPoll(tid.load()); },
                                   std::chrono::milliseconds(10000)));
            faultAt = std::chrono::steady_clock::now();
            ASSERT_EQ(KmdModelSetQueueFault(faulting, 1), 1);
            waiter.join();
        } else {
            faultAt = std::chrono::steady_clock::now();
            ASSERT_EQ(KmdModelSetQueueFault(faulting, 1), 1);
            ASSERT_TRUE(Eventually([&] { return Context().LossEpoch() != epoch; }));
            // Forced complete and freed by their callbacks, but the ring
            // that names them is not reset yet: none is handed out again.
            EXPECT_TRUE(DriverQueue(m_queues[1]).GetTriQueue()->IsLost());
            for (uint32_t token : named) {
                EXPECT_FALSE(Context().IsPoolObjectFree(token)) << "token " << token;
            }
            result = KREL_LOADER_FN(vkQueueWaitIdle)(m_queues[1]);
            end = std::chrono::steady_clock::now();
        }
        EXPECT_EQ(result, VK_ERROR_DEVICE_LOST);
        EXPECT_LT(end - faultAt, kAnswerBound);
        EXPECT_NE(Context().LossEpoch(), epoch);
        // The call that met the loss reset the other queue; the faulted one
        // is reset by whichever call meets it next.
        EXPECT_FALSE(DriverQueue(m_queues[1]).GetTriQueue()->IsLost());
        EXPECT_TRUE(DriverQueue(m_queues[0]).GetTriQueue()->IsLost());
        EXPECT_EQ(KREL_LOADER_FN(vkQueueWaitIdle)(m_queues[0]), VK_ERROR_DEVICE_LOST);
        EXPECT_EQ(KREL_LOADER_FN(vkQueueWaitIdle)(m_queues[0]), VK_SUCCESS);
        EXPECT_EQ(KREL_LOADER_FN(vkQueueWaitIdle)(m_queues[1]), VK_SUCCESS);
        ASSERT_EQ(KREL_LOADER_FN(vkResetFences)(m_device, 1, &blocked), VK_SUCCESS);
        // Every queue reset: what was kept out goes back.
        EXPECT_TRUE(TokensBack(freeAtStart));
    }
}

// Only the faulted queue halts: the other one runs what its rings hold
// until it is reset.  Work published there before the fault, and run only
// after the loss flow has forced its msyncs and their owners freed them,
// writes the words of tokens kept out of the pool; once every queue is
// reset they are back, and no free pool object holds a written word for
// its next user to start from.
TEST_F(DeviceLossLoaderTest, WorkTheOtherQueueRunsAfterTheLossLeavesNoFreeWordWritten)
{
    const uint32_t faulting = QueueId(m_queues[0]);
    const uint32_t other = QueueId(m_queues[1]);
    const size_t freeAtStart = FreeTokens();
    VkSemaphore done = Timeline();
    VkFence fence = Fence();
    ASSERT_EQ(KmdModelPauseQueue(other, 1), 1);
    for (uint64_t value = 1; value <= 4; ++value) {
        ASSERT_EQ(Submit(m_queues[1], VK_NULL_HANDLE, 0, done, value, value == 4 ? fence : VK_NULL_HANDLE),
                  VK_SUCCESS);
    }
    auto published = [&] {
        uint32_t bytes = 0;
        return KmdModelDumpRing(other, KMD_RING_COMMAND, nullptr, 0, &bytes) +
               KmdModelDumpRing(other, KMD_RING_WORK, nullptr, 0, &bytes);
    };
    ASSERT_NE(published(), 0u);

    const uint64_t epoch = Context().LossEpoch();
    ASSERT_EQ(KmdModelSetQueueFault(faulting, 1), 1);
    ASSERT_TRUE(Eventually([&] { return Context().LossEpochDone() != epoch; }));
    ASSERT_EQ(KmdModelPauseQueue(other, 0), 1);
    ASSERT_TRUE(Eventually([&] { return published() == 0; }));

    EXPECT_EQ(WaitIdleAfterTheLoss(), VK_SUCCESS);
    ASSERT_EQ(KREL_LOADER_FN(vkResetFences)(m_device, 1, &fence), VK_SUCCESS);
    EXPECT_TRUE(TokensBack(freeAtStart));
    std::vector<unsigned> written;
    for (unsigned token = 1; token < 4096; ++token) {
        const Base::Msync* msync = Context().GetPoolObject(token);
        if (msync != nullptr && Context().IsPoolObjectFree(token) &&
            __atomic_load_n(msync->GetSemaphore(), __ATOMIC_ACQUIRE) != 0) {
            written.push_back(token);
        }
    }
    EXPECT_TRUE(written.empty()) << "free with a written word: token " << written.front() << " and "
                                 << written.size() - 1 << " more";
}

// Thousands of submissions queued ahead of a host signal that never comes,
// most of them kept back from the full ring: a fault drops them all, and
// every waiter of their fence or of a value they owed hears of the loss,
// also those that look after another waiter has already reset the queue.
// Nothing they held stays out of the pool.
TEST_F(DeviceLossLoaderTest, AFaultDropsSubmissionsKeptBehindAFullRing)
{
    const size_t freeAtStart = FreeTokens();
    VkSemaphore gate = Timeline();   // never signalled
    VkSemaphore done = Timeline();
    VkSemaphore never = Timeline();
    VkFence last = Fence();
    constexpr uint64_t kSubmissions = 2000;
    ASSERT_TRUE(SubmitBehindGate(gate, done, kSubmissions, last));
    enum Kind { FENCE_ALL, FENCE_ANY, VALUE_ALL, VALUE_ANY };
    struct Waiter {
        Kind kind;
        std::atomic<pid_t> tid{0};
        std::atomic<int> result{VK_INCOMPLETE};
        std::chrono::steady_clock::time_point end;
    };
    std::array<Waiter, 8> waiters;
    std::vector<std::thread> threads;
    VkFence unsubmitted = Fence();
    for (size_t i = 0; i < waiters.size(); ++i) {
        Waiter& w = waiters[i];
        w.kind = static_cast<Kind>(i % 4);
        threads.emplace_back([&] {
            w.tid = ThreadId();
            VkResult r = VK_INCOMPLETE;
            const VkFence both[2] = {last, unsubmitted};
            switch (w.kind) {
                case FENCE_ALL:
                    r = WaitFence(last);
                    break;
                case FENCE_ANY:
                    r = KREL_LOADER_FN(vkWaitForFences)(m_device, 2, both, VK_FALSE, kLossWaitNs);
                    break;
                case VALUE_ALL:
                    r = WaitValues({done}, {kSubmissions}, false);
                    break;
                case VALUE_ANY:
                    r = WaitValues({done, never}, {kSubmissions, 1}, true);
                    break;
            }
            w.end = std::chrono::steady_clock::now();
            w.result = r;
        });
    }
    EXPECT_TRUE(Eventually(
        [&] {
            for (const Waiter& w : waiters) {
                if (w.tid.load() == 0 || !BlockedInPoll(w.tid.load())) {
                    return false;
                }
            }
            return true;
        },
        std::chrono::milliseconds(10000)));
    const auto faultAt = std::chrono::steady_clock::now();
    ASSERT_EQ(KmdModelSetQueueFault(QueueId(m_queues[0]), 1), 1);
    for (std::thread& t : threads) {
        t.join();
    }
    for (size_t i = 0; i < waiters.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "waiter " << i << " kind " << waiters[i].kind);
        EXPECT_EQ(waiters[i].result.load(), VK_ERROR_DEVICE_LOST);
        EXPECT_LT(waiters[i].end - faultAt, kAnswerBound);
    }
    EXPECT_EQ(WaitValues({done}, {kSubmissions}, false), VK_ERROR_DEVICE_LOST);
    EXPECT_EQ(WaitIdleAfterTheLoss(), VK_SUCCESS);
    ASSERT_EQ(KREL_LOADER_FN(vkResetFences)(m_device, 1, &last), VK_SUCCESS);
    EXPECT_TRUE(TokensBack(freeAtStart));
    // And the queue works again.
    VkFence after = Fence();
    ASSERT_EQ(Submit(m_queues[0], VK_NULL_HANDLE, 0, done, kSubmissions + 1, after), VK_SUCCESS);
    EXPECT_EQ(WaitFence(after), VK_SUCCESS);
}

// The msync pool is empty when a fault drops submissions kept behind a full
// ring (a loss keeps the tokens it freed out of the pool for a while, and
// here the test holds the rest): the completion thread, which drops them and
// alone gives tokens back, does not wait for the pool to refill, and the
// fence of the last one answers the loss at once rather than never
// completing.  Once the tokens are back every one returns to the pool.
TEST_F(DeviceLossLoaderTest, KeptSubmissionsDroppedWithThePoolEmptyAnswerTheLoss)
{
    const size_t freeAtStart = FreeTokens();
    VkSemaphore gate = Timeline();   // never signalled
    VkSemaphore done = Timeline();
    VkFence last = Fence();
    constexpr uint64_t kSubmissions = 2000;
    ASSERT_TRUE(SubmitBehindGate(gate, done, kSubmissions, last));
    std::vector<Base::Msync*> held = HoldAllTokens();
    ASSERT_EQ(Context().AllocMsync(0, 0), nullptr);
    const auto faultAt = std::chrono::steady_clock::now();
    ASSERT_EQ(KmdModelSetQueueFault(QueueId(m_queues[0]), 1), 1);
    EXPECT_EQ(WaitFence(last), VK_ERROR_DEVICE_LOST);
    EXPECT_LT(std::chrono::steady_clock::now() - faultAt, kAnswerBound);
    EXPECT_EQ(KREL_LOADER_FN(vkGetFenceStatus)(m_device, last), VK_ERROR_DEVICE_LOST);
    ReturnTokens(held);
    EXPECT_EQ(WaitValues({done}, {kSubmissions}, false), VK_ERROR_DEVICE_LOST);
    // The other queue hears of the loss too, and is reset.
    EXPECT_EQ(Submit(m_queues[1], VK_NULL_HANDLE, 0, VK_NULL_HANDLE, 0, VK_NULL_HANDLE), VK_ERROR_DEVICE_LOST);

    EXPECT_EQ(WaitIdleAfterTheLoss(), VK_SUCCESS);
    ASSERT_EQ(KREL_LOADER_FN(vkResetFences)(m_device, 1, &last), VK_SUCCESS);
    EXPECT_TRUE(TokensBack(freeAtStart));
}

// A submission that found the pool empty on a working queue sleeps between
// tries for an msync; when the device is lost meanwhile, nothing it waits
// for comes back until the queue is reset, which is the loss's answer: the
// submission answers VK_ERROR_DEVICE_LOST soon after the fault, not after
// its 100 s of tries, and a submission on the other queue, lost with it,
// answers at once.  Both queues work again afterwards.
TEST_F(DeviceLossLoaderTest, ASubmissionWaitingForAnMsyncHearsOfTheLoss)
{
    const size_t freeAtStart = FreeTokens();
    std::vector<Base::Msync*> held = HoldAllTokens();
    ASSERT_EQ(Context().AllocMsync(0, 0), nullptr);
    std::atomic<pid_t> tid{0};
    std::atomic<int> result{VK_INCOMPLETE};
    std::chrono::steady_clock::time_point end;
    VkFence fence = Fence();
    std::thread submitter([&] {
        tid = ThreadId();
        const VkResult r = Submit(m_queues[0], VK_NULL_HANDLE, 0, VK_NULL_HANDLE, 0, fence);
        end = std::chrono::steady_clock::now();
        result = r;
    });
    const bool sleeping = Eventually(
        [&] { return result.load() != VK_INCOMPLETE || (tid.load() != 0 && SleepingInRetry(tid.load())); },
        std::chrono::milliseconds(10000));
    EXPECT_TRUE(sleeping);
    EXPECT_EQ(result.load(), VK_INCOMPLETE) << "answered before the fault";
    const auto faultAt = std::chrono::steady_clock::now();
    ASSERT_EQ(KmdModelSetQueueFault(QueueId(m_queues[0]), 1), 1);
    submitter.join();
    EXPECT_EQ(result.load(), VK_ERROR_DEVICE_LOST);
    EXPECT_LT(end - faultAt, kAnswerBound);
    const auto otherAt = std::chrono::steady_clock::now();
    EXPECT_EQ(Submit(m_queues[1], VK_NULL_HANDLE, 0, VK_NULL_HANDLE, 0, VK_NULL_HANDLE), VK_ERROR_DEVICE_LOST);
    EXPECT_LT(std::chrono::steady_clock::now() - otherAt, kAnswerBound);
    ReturnTokens(held);

    EXPECT_EQ(WaitIdleAfterTheLoss(), VK_SUCCESS);
    for (VkQueue queue : {m_queues[0], m_queues[1]}) {
        ASSERT_EQ(KREL_LOADER_FN(vkResetFences)(m_device, 1, &fence), VK_SUCCESS);
        ASSERT_EQ(Submit(queue, VK_NULL_HANDLE, 0, VK_NULL_HANDLE, 0, fence), VK_SUCCESS);
        EXPECT_EQ(WaitFence(fence), VK_SUCCESS);
    }
    ASSERT_EQ(KREL_LOADER_FN(vkResetFences)(m_device, 1, &fence), VK_SUCCESS);
    EXPECT_TRUE(TokensBack(freeAtStart));
}

// After a loss the application goes on with one queue and never touches
// the other, which stays lost: the tokens the loss dropped stay out of the
// pool (that ring may still name them), but the work queued since gives its
// tokens back as it completes, however much of it there is.  Once the other
// queue is reset too, every token is back.
TEST_F(DeviceLossLoaderTest, WorkAfterALossGivesItsTokensBackWhileAQueueStaysLost)
{
    const size_t freeAtStart = FreeTokens();
    VkSemaphore gate = Timeline();   // never signalled
    VkFence fence = Fence();
    ASSERT_EQ(Submit(m_queues[0], gate, 1, VK_NULL_HANDLE, 0, fence), VK_SUCCESS);
    ASSERT_EQ(KmdModelSetQueueFault(QueueId(m_queues[0]), 1), 1);
    EXPECT_EQ(WaitFence(fence), VK_ERROR_DEVICE_LOST);
    ASSERT_EQ(KREL_LOADER_FN(vkResetFences)(m_device, 1, &fence), VK_SUCCESS);
    const size_t freeAfterLoss = FreeTokens();
    // More rounds than the pool has tokens: kept, they would drain it.
    constexpr int kRounds = 5000;
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_EQ(Submit(m_queues[0], VK_NULL_HANDLE, 0, VK_NULL_HANDLE, 0, fence), VK_SUCCESS) << "round " << round;
        ASSERT_EQ(WaitFence(fence), VK_SUCCESS) << "round " << round;
        ASSERT_EQ(KREL_LOADER_FN(vkResetFences)(m_device, 1, &fence), VK_SUCCESS);
    }
    EXPECT_TRUE(Eventually([&] { return FreeTokens() >= freeAfterLoss; }))
        << FreeTokens() << " of " << freeAfterLoss;
    EXPECT_LT(freeAfterLoss, freeAtStart) << "the dropped work's tokens were given back before the other queue's reset";

    EXPECT_EQ(Submit(m_queues[1], VK_NULL_HANDLE, 0, VK_NULL_HANDLE, 0, VK_NULL_HANDLE), VK_ERROR_DEVICE_LOST);
    EXPECT_TRUE(TokensBack(freeAtStart));
}

// A kept submission that fails when the completion thread queues it, for a
// reason other than a fault (here the kernel refuses its dispatch), was
// already answered with success: the device is lost instead.  Its fence
// and the timeline value it owed answer the loss, and keep answering it
// (the fence reads lost, not signalled, until reset); the other queue's next
// submission and wait hear of it too; the device works again afterwards and
// nothing stays out of the pool.
TEST_F(DeviceLossLoaderTest, AKeptSubmissionThatFailsWhenQueuedLosesTheDevice)
{
    const size_t freeAtStart = FreeTokens();
    VkSemaphore gate = Timeline();
    VkSemaphore done = Timeline();
    VkFence last = Fence();
    constexpr uint64_t kSubmissions = 2000;
    ASSERT_TRUE(SubmitBehindGate(gate, done, kSubmissions, last));
    ASSERT_EQ(KREL_LOADER_FN(vkGetFenceStatus)(m_device, last), VK_NOT_READY);
    // The next dispatch is the first kept submission's, once the host signal
    // makes room for it.
    KmdModelFailCommand(Kmd::CMD_QUEUE_DISPATCH, 1, EIO);
    const VkSemaphoreSignalInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO, nullptr, gate, 1};
    testing::internal::CaptureStderr();
    ASSERT_EQ(KREL_LOADER_FN(vkSignalSemaphore)(m_device, &signal), VK_SUCCESS);
    const auto signalledAt = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitFence(last), VK_ERROR_DEVICE_LOST);
    EXPECT_LT(std::chrono::steady_clock::now() - signalledAt, kAnswerBound);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Queue submission kept for later fail result 3, device lost."), std::string::npos) << log;
    KmdModelFailCommand(Kmd::CMD_QUEUE_DISPATCH, 0, 0);
    EXPECT_EQ(KREL_LOADER_FN(vkGetFenceStatus)(m_device, last), VK_ERROR_DEVICE_LOST);
    EXPECT_EQ(KREL_LOADER_FN(vkWaitForFences)(m_device, 1, &last, VK_TRUE, 0), VK_ERROR_DEVICE_LOST);
    EXPECT_EQ(WaitFence(last), VK_ERROR_DEVICE_LOST) << "a later wait read the dropped work as done";
    EXPECT_EQ(WaitValues({done}, {kSubmissions}, false), VK_ERROR_DEVICE_LOST);
    EXPECT_NE(WaitValues({done}, {kSubmissions}, true, 0), VK_SUCCESS) << "the owed value read as reached";
    // The other queue was not touched by any of it, and is lost all the same.
    VkFence other = Fence();
    EXPECT_EQ(Submit(m_queues[1], VK_NULL_HANDLE, 0, VK_NULL_HANDLE, 0, other), VK_ERROR_DEVICE_LOST);

    EXPECT_EQ(WaitIdleAfterTheLoss(), VK_SUCCESS);
    ASSERT_EQ(KREL_LOADER_FN(vkResetFences)(m_device, 1, &last), VK_SUCCESS);
    EXPECT_EQ(KREL_LOADER_FN(vkGetFenceStatus)(m_device, last), VK_NOT_READY);
    EXPECT_TRUE(TokensBack(freeAtStart));
    for (VkQueue queue : {m_queues[0], m_queues[1]}) {
        ASSERT_EQ(KREL_LOADER_FN(vkResetFences)(m_device, 1, &last), VK_SUCCESS);
        ASSERT_EQ(Submit(queue, VK_NULL_HANDLE, 0, VK_NULL_HANDLE, 0, last), VK_SUCCESS);
        EXPECT_EQ(WaitFence(last), VK_SUCCESS);
    }
}

// A fence whose work a fault dropped answers the loss to every wait, for
// all or for any, not only to the first: the first wait resets the queue,
// and a later one must not read the forced completion as work done.  Once
// reset, the fence and its queue answer normally again.
TEST_F(DeviceLossLoaderTest, EveryWaitForADroppedFenceAnswersTheLossUntilItIsReset)
{
    struct Case {
        VkBool32 firstAll;
        std::array<VkBool32, 3> laterAll;
    };
    const Case cases[] = {
        {VK_TRUE, {VK_TRUE, VK_FALSE, VK_TRUE}},
        {VK_FALSE, {VK_FALSE, VK_TRUE, VK_FALSE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "first wait for all: " << c.firstAll);
        VkSemaphore gate = Timeline();   // never signalled
        VkFence fence = Fence();
        ASSERT_EQ(Submit(m_queues[0], gate, 1, VK_NULL_HANDLE, 0, fence), VK_SUCCESS);
        ASSERT_EQ(KmdModelSetQueueFault(QueueId(m_queues[0]), 1), 1);
        ASSERT_EQ(KREL_LOADER_FN(vkWaitForFences)(m_device, 1, &fence, c.firstAll, kLossWaitNs),
                  VK_ERROR_DEVICE_LOST);
        for (size_t i = 0; i < c.laterAll.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "later wait " << i << " for all: " << c.laterAll[i]);
            EXPECT_EQ(KREL_LOADER_FN(vkWaitForFences)(m_device, 1, &fence, c.laterAll[i], kLossWaitNs),
                      VK_ERROR_DEVICE_LOST);
            EXPECT_EQ(KREL_LOADER_FN(vkWaitForFences)(m_device, 1, &fence, c.laterAll[i], 0), VK_ERROR_DEVICE_LOST);
        }
        // Listed beside a fence that did its work, it still tells the loss.
        VkFence done = Fence(true);
        const VkFence both[] = {done, fence};
        EXPECT_EQ(KREL_LOADER_FN(vkWaitForFences)(m_device, 2, both, VK_TRUE, kLossWaitNs), VK_ERROR_DEVICE_LOST);

        EXPECT_EQ(WaitIdleAfterTheLoss(), VK_SUCCESS);
        ASSERT_EQ(KREL_LOADER_FN(vkResetFences)(m_device, 1, &fence), VK_SUCCESS);
        ASSERT_EQ(Submit(m_queues[0], VK_NULL_HANDLE, 0, VK_NULL_HANDLE, 0, fence), VK_SUCCESS);
        EXPECT_EQ(KREL_LOADER_FN(vkWaitForFences)(m_device, 1, &fence, c.firstAll, kLossWaitNs), VK_SUCCESS);
        EXPECT_EQ(KREL_LOADER_FN(vkWaitForFences)(m_device, 1, &fence, !c.firstAll, kLossWaitNs), VK_SUCCESS);
    }
}

// A sparse bind kept behind submissions that wait for a host signal owes
// its timeline value and its fence as they do: a fault drops it with them,
// its fence and a wait for its value answer the loss, and nothing it held
// stays out of the pool.
TEST_F(DeviceLossLoaderTest, AFaultDropsABindKeptBehindSubmissions)
{
    const size_t freeAtStart = FreeTokens();
    VkSemaphore gate = Timeline();   // never signalled
    VkSemaphore done = Timeline();
    constexpr uint64_t kSubmissions = 2000;
    ASSERT_TRUE(SubmitBehindGate(gate, done, kSubmissions));
    VkFence bound = Fence();
    const uint64_t signalValue = kSubmissions + 1;
    const VkTimelineSemaphoreSubmitInfo values{VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO, nullptr, 0, nullptr,
                                               1, &signalValue};
    const VkBindSparseInfo bind{VK_STRUCTURE_TYPE_BIND_SPARSE_INFO, &values, 0, nullptr, 0, nullptr, 0, nullptr,
                                0, nullptr, 1, &done};
    // On a thread of its own: a bind that waited for the kept submissions
    // is ended by the fault below instead of hanging the test.
    auto bindSparse = KREL_LOADER_FN(vkQueueBindSparse);
    std::atomic<int> bindResult{VK_INCOMPLETE};
    std::thread binder([&] { bindResult = bindSparse(m_queues[0], 1, &bind, bound); });
    EXPECT_TRUE(Eventually([&] { return bindResult.load() != VK_INCOMPLETE; }, std::chrono::milliseconds(10000)))
        << "the bind waited for the kept submissions";
    EXPECT_EQ(KREL_LOADER_FN(vkGetFenceStatus)(m_device, bound), VK_NOT_READY);

    std::atomic<pid_t> tids[2] = {0, 0};
    std::atomic<int> results[2] = {VK_INCOMPLETE, VK_INCOMPLETE};
    std::thread fenceWaiter([&] {
        tids[0] = ThreadId();
        results[0] = WaitFence(bound);
    });
    std::thread valueWaiter([&] {
        tids[1] = ThreadId();
        results[1] = WaitValues({done}, {signalValue}, false);
    });
    EXPECT_TRUE(Eventually(
        [&] {
            return tids[0].load() != 0 && BlockedInPoll(tids[0].load()) && tids[1].load() != 0 &&
                   BlockedInPoll(tids[1].load());
        },
        std::chrono::milliseconds(10000)));
    const auto faultAt = std::chrono::steady_clock::now();
    EXPECT_EQ(KmdModelSetQueueFault(QueueId(m_queues[0]), 1), 1);
    binder.join();
    fenceWaiter.join();
    valueWaiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - faultAt, kAnswerBound);
    EXPECT_EQ(bindResult.load(), VK_SUCCESS);
    EXPECT_EQ(results[0].load(), VK_ERROR_DEVICE_LOST);
    EXPECT_EQ(results[1].load(), VK_ERROR_DEVICE_LOST);
    EXPECT_EQ(WaitIdleAfterTheLoss(), VK_SUCCESS);
    ASSERT_EQ(KREL_LOADER_FN(vkResetFences)(m_device, 1, &bound), VK_SUCCESS);
    EXPECT_TRUE(TokensBack(freeAtStart));
    // And binds work again.
    ASSERT_EQ(bindSparse(m_queues[0], 0, nullptr, bound), VK_SUCCESS);
    EXPECT_EQ(WaitFence(bound), VK_SUCCESS);
}

// Both queues keep thousands of submissions and drain them once the host
// signals; a fault on one queue meanwhile drops what either still keeps.  A
// wait for the other queue to go idle that was waiting for its kept
// submissions hears of the loss, even when a fence waiter has reset that
// queue first; every fence answers success or the loss, and nothing stays
// out of the pool or open once the fences are gone.
TEST_F(DeviceLossLoaderTest, AWaitForIdleThatWaitedForKeptSubmissionsHearsOfTheLoss)
{
    const size_t freeAtStart = FreeTokens();
    const size_t descriptorsAtStart = OpenDescriptors();
    VkSemaphore gate = Timeline();
    VkSemaphore done[2] = {Timeline(), Timeline()};
    std::vector<VkFence> fences;
    constexpr uint64_t kSubmissions = 6000;
    for (uint64_t i = 1; i <= kSubmissions; ++i) {
        for (int q = 0; q < 2; ++q) {
            VkFence fence = VK_NULL_HANDLE;
            if (i % 500 == 0) {
                fence = Fence();
                fences.push_back(fence);
            }
            ASSERT_EQ(Submit(m_queues[q], gate, 1, done[q], i, fence), VK_SUCCESS) << "submission " << i;
        }
    }
    const VkSemaphoreSignalInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO, nullptr, gate, 1};
    ASSERT_EQ(KREL_LOADER_FN(vkSignalSemaphore)(m_device, &signal), VK_SUCCESS);
    std::atomic<int> idle{VK_INCOMPLETE};
    std::thread idler([&] { idle = KREL_LOADER_FN(vkQueueWaitIdle)(m_queues[1]); });
    ASSERT_TRUE(Eventually([&] {
        uint64_t value = 0;
        return KREL_LOADER_FN(vkGetSemaphoreCounterValue)(m_device, done[0], &value) == VK_SUCCESS && value > 100;
    }));
    ASSERT_EQ(KmdModelSetQueueFault(QueueId(m_queues[0]), 1), 1);
    for (VkFence fence : fences) {
        const VkResult result = WaitFence(fence);
        EXPECT_TRUE(result == VK_SUCCESS || result == VK_ERROR_DEVICE_LOST) << result;
    }
    idler.join();
    EXPECT_EQ(idle.load(), VK_ERROR_DEVICE_LOST);
    EXPECT_EQ(WaitValues({done[0], done[1]}, {kSubmissions, kSubmissions}, false), VK_ERROR_DEVICE_LOST);
    VkResult result = KREL_LOADER_FN(vkDeviceWaitIdle)(m_device);
    if (result == VK_ERROR_DEVICE_LOST) {
        result = KREL_LOADER_FN(vkDeviceWaitIdle)(m_device);
    }
    EXPECT_EQ(result, VK_SUCCESS);
    for (VkFence fence : fences) {
        KREL_LOADER_FN(vkDestroyFence)(m_device, fence, nullptr);
        m_fences.erase(std::find(m_fences.begin(), m_fences.end(), fence));
    }
    EXPECT_TRUE(TokensBack(freeAtStart));
    EXPECT_EQ(OpenDescriptors(), descriptorsAtStart);
}

// Eight threads submit to both queues with fences and timeline semaphores
// (pairs of them waiting for and signalling one semaphore from the two
// queues at once) and wait on the host, while the test injects faults on
// either queue, each once the threads have done a batch of waits since the
// one before.  Every wait ends in success or device loss, never in a
// time-out or another error; once the faults stop and the device is idle,
// every msync is back in the pool and no descriptor is left open.
TEST_F(DeviceLossLoaderTest, SubmittersWaitersAndFaultsOnBothQueues)
{
    Stress(24, false);
}

// The same with both queues faulted at once, on a fresh device and again
// after that loss: every thread goes on answering, and the device is idle
// and torn down within seconds.
TEST_F(DeviceLossLoaderTest, SubmittersWaitersAndBothQueuesFaultedAtOnce)
{
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "alone" : "after an earlier loss");
        Stress(1, true);
    }
}

// A second queue that has not been reset since a loss refuses the next
// submission: its fence completes and answers the loss (it was never
// signalled, and a wait without limit never returned), alone on a fresh
// device and after earlier losses; waits for idle answer at once.
TEST_F(DeviceLossLoaderTest, ARelayThroughABinarySemaphoreAnswersTheLoss)
{
    RelayThenFault();
}

TEST_F(DeviceLossLoaderTest, ARelayAfterEarlierLossesAnswersTheLoss)
{
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        ASSERT_NO_FATAL_FAILURE(LoseTheFirstQueueOnce());
        RelayThenFault();
    }
}

// The same with a sparse bind on the second queue: a bind refused for the
// loss completes its fence and drops the value it was to signal, as a
// refused submission does.
TEST_F(DeviceLossLoaderTest, ARelayThroughABindAnswersTheLoss)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        if (round != 0) {
            ASSERT_NO_FATAL_FAILURE(LoseTheFirstQueueOnce());
        }
        RelayThenFault(true);
    }
}

// A bind on a queue that has not been reset since a loss is refused: its
// fence and a wait for the value it was to signal answer the loss at once.
TEST_F(DeviceLossLoaderTest, ABindRefusedForAnEarlierLossEndsItsWaits)
{
    ASSERT_NO_FATAL_FAILURE(LoseTheFirstQueueOnce());
    ASSERT_TRUE(DriverQueue(m_queues[1]).GetTriQueue()->IsLost());
    VkSemaphore done = Timeline();
    VkFence fence = Fence();
    EXPECT_EQ(Bind(m_queues[1], VK_NULL_HANDLE, done, 1, fence), VK_ERROR_DEVICE_LOST);
    EXPECT_TRUE(AnswersInTime([&] { return WaitFence(fence); })) << "the fence wait";
    EXPECT_EQ(WaitFence(fence, 0), VK_ERROR_DEVICE_LOST);
    EXPECT_TRUE(AnswersInTime([&] { return WaitValues({done}, {1}, false); })) << "the value wait";
    EXPECT_EQ(WaitValues({done}, {1}, false), VK_ERROR_DEVICE_LOST);
}

// A wait the first queue (reset since the loss) has queued on the device
// for a timeline value that a submission or bind on the second queue (not
// reset yet) was to signal: that one is refused for the loss, and the
// queued wait no longer holds the first queue for good.  Its fence answers
// in finite time, and the first queue takes work again.
TEST_F(DeviceLossLoaderTest, AQueuedWaitForAValueARefusalDroppedEndsInTheLoss)
{
    for (bool bind : {false, true}) {
        SCOPED_TRACE(bind ? "a refused bind" : "a refused submission");
        ASSERT_NO_FATAL_FAILURE(LoseTheFirstQueueOnce());
        ASSERT_TRUE(DriverQueue(m_queues[1]).GetTriQueue()->IsLost());
        VkSemaphore value = Timeline();
        VkFence waiting = Fence();
        ASSERT_EQ(Submit(m_queues[0], value, 1, VK_NULL_HANDLE, 0, waiting), VK_SUCCESS);
        EXPECT_TRUE(AnswersInTime([&] {
            return bind ? Bind(m_queues[1], VK_NULL_HANDLE, value, 1, VK_NULL_HANDLE)
                        : Submit(m_queues[1], VK_NULL_HANDLE, 0, value, 1, VK_NULL_HANDLE);
        }));
        EXPECT_TRUE(AnswersInTime([&] { return WaitFence(waiting); })) << "the queued wait's fence";
        EXPECT_EQ(WaitIdleAfterTheLoss(), VK_SUCCESS);
        VkFence after = Fence();
        ASSERT_EQ(Submit(m_queues[0], VK_NULL_HANDLE, 0, VK_NULL_HANDLE, 0, after), VK_SUCCESS);
        EXPECT_EQ(WaitFence(after), VK_SUCCESS);
    }
}

// How long a run of the stress goes on injecting faults: by default until
// its count of faults is in; KREL_LOSS_STRESS_SECONDS lengthens it by hand.
std::chrono::seconds StressDuration()
{
    const char* text = getenv("KREL_LOSS_STRESS_SECONDS");
    return std::chrono::seconds(text != nullptr ? atoi(text) : 0);
}

void DeviceLossLoaderTest::Stress(int faults, bool bothQueues)
{
    constexpr int kThreads = 8;
    const int kFaults = faults;
    const auto until = std::chrono::steady_clock::now() + StressDuration();
    constexpr long kWaitsBetweenFaults = 48;
    // Each thread's rounds after it saw the last fault go in: the loss it
    // brings, the reset and work on the queues reset after it.
    constexpr int kRoundsAfterTheFaults = 12;
    constexpr uint64_t kWaitNs = 5ull * 1000 * 1000 * 1000;
    // The threads' batch of waits between two faults, however loaded the
    // machine; one that never comes is a wait or a submission stuck.
    constexpr auto kBatchBound = std::chrono::seconds(60);
    const uint32_t queueIds[2] = {QueueId(m_queues[0]), QueueId(m_queues[1])};
    const size_t freeAtStart = FreeTokens();
    const size_t descriptorsAtStart = OpenDescriptors();

    std::vector<VkSemaphore> own(kThreads);
    std::vector<VkSemaphore> shared(kThreads / 2);
    std::vector<VkFence> fences(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        own[t] = Timeline();
        fences[t] = Fence();
    }
    for (VkSemaphore& semaphore : shared) {
        semaphore = Timeline();
    }
    // Submissions to one queue are the application's to serialise.
    std::mutex queueLocks[2];
    std::atomic<bool> faultsDone{false};
    std::atomic<int> unexpected{0};
    std::atomic<long> waits{0};
    std::atomic<long> lost{0};
    auto note = [&](VkResult r, const char* what) {
        if (r == VK_ERROR_DEVICE_LOST) {
            ++lost;
        } else if (r != VK_SUCCESS) {
            if (unexpected.fetch_add(1) < 5) {
                ADD_FAILURE() << what << " answered " << r;
            }
        }
    };
    auto submitQueue = PFN_vkQueueSubmit2(KREL_LOADER_FN(vkQueueSubmit2));
    auto resetFences = KREL_LOADER_FN(vkResetFences);
    auto counter = KREL_LOADER_FN(vkGetSemaphoreCounterValue);

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const int q = t % 2;
            VkSemaphore mine = own[t];
            VkSemaphore pair = shared[t / 2];
            uint64_t value = 0;
            uint64_t pairSignal = 0;
            int roundsLeft = kRoundsAfterTheFaults;
            for (uint64_t round = 0; !faultsDone.load() || roundsLeft-- > 0; ++round) {
                ++value;
                // The pair's odd thread signals its semaphore from one queue
                // while the even one waits for it from the other, for a
                // value it has reached (a wait that cannot block the queue).
                const bool signalsPair = (t % 2) != 0;
                uint64_t pairValue = 0;
                (void)counter(m_device, pair, &pairValue);
                VkSemaphoreSubmitInfo waitInfo{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, pair, pairValue,
                                               VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0};
                VkSemaphoreSubmitInfo signals[2] = {
                    {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, mine, value,
                     VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0},
                    {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, pair, ++pairSignal,
                     VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0}};
                VkSubmitInfo2 batch{};
                batch.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
                batch.waitSemaphoreInfoCount = signalsPair ? 0 : 1;
                batch.pWaitSemaphoreInfos = &waitInfo;
                batch.signalSemaphoreInfoCount = signalsPair ? 2 : 1;
                batch.pSignalSemaphoreInfos = signals;
                VkResult submitted = VK_SUCCESS;
                {
                    std::lock_guard<std::mutex> guard(queueLocks[q]);
                    submitted = submitQueue(m_queues[q], 1, &batch, fences[t]);
                }
                note(submitted, "vkQueueSubmit2");
                if (submitted == VK_SUCCESS) {
                    VkResult r = VK_SUCCESS;
                    switch (round % 3) {
                        case 0:
                            r = WaitFence(fences[t], kWaitNs);
                            break;
                        case 1:
                            r = WaitValues({mine}, {value}, false, kWaitNs);
                            break;
                        default:
                            r = WaitValues({mine, pair}, {value, ~0ull}, true, kWaitNs);
                            break;
                    }
                    ++waits;
                    note(r, round % 3 == 0 ? "a fence wait" : round % 3 == 1 ? "a wait for all" : "a wait for any");
                    // The fence may still be pending after a semaphore wait.
                    note(WaitFence(fences[t], kWaitNs), "vkWaitForFences");
                }
                note(resetFences(m_device, 1, &fences[t]), "vkResetFences");
            }
        });
    }
    std::mt19937 random(12345);
    int injected = 0;
    for (long mark = 0; injected < kFaults || std::chrono::steady_clock::now() < until; ++injected) {
        if (!Eventually([&] { return waits.load() >= mark + kWaitsBetweenFaults; }, kBatchBound)) {
            break;
        }
        mark = waits.load();
        if (bothQueues) {
            (void)KmdModelSetQueueFault(queueIds[0], 1);
            (void)KmdModelSetQueueFault(queueIds[1], 1);
        } else {
            (void)KmdModelSetQueueFault(queueIds[random() % 2], 1);
        }
    }
    const auto faultsEnd = std::chrono::steady_clock::now();
    faultsDone = true;
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_GE(injected, kFaults) << "the threads stalled after " << waits.load() << " waits";
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_GT(waits.load(), 0);
    EXPECT_GT(lost.load(), 0) << "the faults reached the waits";

    EXPECT_EQ(WaitIdleAfterTheLoss(), VK_SUCCESS);
    // The threads' last rounds and the wait for idle: seconds, however
    // long the run.
    EXPECT_LT(std::chrono::steady_clock::now() - faultsEnd, kBatchBound);
    EXPECT_TRUE(TokensBack(freeAtStart));
    // Each fence keeps its wake-up descriptor for as long as it lives.
    for (VkFence fence : fences) {
        KREL_LOADER_FN(vkDestroyFence)(m_device, fence, nullptr);
        m_fences.erase(std::find(m_fences.begin(), m_fences.end(), fence));
    }
    EXPECT_EQ(OpenDescriptors(), descriptorsAtStart);
}

}  // namespace
