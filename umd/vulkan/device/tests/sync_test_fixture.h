// A kernel context and one queue triple on the emulated device, for the
// fences, semaphores and waits that the queues signal.
#ifndef UMD_VULKAN_DEVICE_TESTS_SYNC_TEST_FIXTURE_H
#define UMD_VULKAN_DEVICE_TESTS_SYNC_TEST_FIXTURE_H

#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/kmd/kmd_model.h"
#include "umd/vulkan/device/tests/emulated_context.h"
#include "umd/base/base_context.h"
#include "umd/vulkan/device/fence.h"
#include "umd/vulkan/device/host_wait.h"

// Token msyncs free in the context's pool (token 0 is never handed out).
inline size_t FreePoolTokens(Base::BaseContext& context)
{
    size_t n = 0;
    for (unsigned token = 1; token < Base::MSYNC_POOL_TOKENS; ++token) {
        n += context.IsPoolObjectFree(token) ? 1 : 0;
    }
    return n;
}

class SyncObjectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(OpenEmulatedContext(context), 0u);
        queue = context.AllocTriQueue(2, 5);
        ASSERT_NE(queue, nullptr);
        uint64_t page = 0;
        queue->GetSWCtx(queueId, page);
        // As a queue does: the completion thread's error flow marks it.
        context.SetMsyncsErrorClear(queueId, false);
    }
    // Fixtures built on this one let go of what they made from the context
    // (msyncs, device memory) before calling this: their members outlive it.
    void TearDown() override
    {
        KmdModelPauseQueue(queueId, 0);
        if (queue != nullptr) {
            context.FreeTriQueue(queue);
        }
        context.Destroy();
        KmdModelReset();
    }
    void Dispatch()
    {
        ASSERT_TRUE(queue->Lock());
        ASSERT_EQ(queue->Dispatch(), 0u);
        queue->Unlock();
    }
    // Token msyncs free in the context's pool.
    size_t FreeTokens() { return FreePoolTokens(context); }
    // The pool holds baseline free tokens again, soon (what the test's
    // msyncs took has come back).
    testing::AssertionResult TokensBack(size_t baseline);
    uint32_t WriteIndex()
    {
        uint64_t ring = 0;
        uint32_t index = 0;
        queue->GetCqCmdQEntries(ring, index);
        return index;
    }
    Base::BaseContext context;
    Base::TriQueue* queue = nullptr;
    uint32_t queueId = 0;
};

// Waits (bounded) until pred holds; false when it never did.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

inline testing::AssertionResult SyncObjectTest::TokensBack(size_t baseline)
{
    if (Eventually([&] { return FreeTokens() == baseline; })) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << FreeTokens() << " of " << baseline;
}

// Poll operations that count the polls and can fake an interrupted poll on
// a fake clock (each interruption advances it by a fixed step).
struct ScriptedPoll {
    static inline std::atomic<int> polls{0};
    static inline std::atomic<bool> inPoll{false};
    static inline int interruptions = 0;   // polls answered EINTR before the real ones
    static inline uint64_t step = 0;
    static inline uint64_t fakeNow = 0;
    static inline uint64_t timeouts[16] = {};

    static void Reset(int interrupts = 0, uint64_t stepNs = 0)
    {
        polls = 0;
        inPoll = false;
        interruptions = interrupts;
        step = stepNs;
        fakeNow = 0;
        for (uint64_t& t : timeouts) {
            t = 0;
        }
    }
    static int Poll(struct pollfd* entries, nfds_t count, const struct timespec* timeout, const sigset_t* mask)
    {
        int n = polls++;
        if (n < 16) {
            timeouts[n] = static_cast<uint64_t>(timeout->tv_sec) * 1000000000ULL + timeout->tv_nsec;
        }
        if (interruptions > 0) {
            --interruptions;
            fakeNow += step;
            errno = EINTR;
            return -1;
        }
        inPoll = true;
        int r = ppoll(entries, count, timeout, mask);
        inPoll = false;
        return r;
    }
    static uint64_t Now()
    {
        if (step != 0) {
            return fakeNow;
        }
        return Core::HostWait::SystemPollOps().now();
    }
    static const Core::HostWait::PollOps& Ops()
    {
        static const Core::HostWait::PollOps ops = {&Poll, &Now};
        return ops;
    }
};

// Poll operations whose every poll fails for a bad descriptor, on a clock
// that stands still, so the budget a failure reports is the whole of it.
inline const Core::HostWait::PollOps& FailingPollOps()
{
    static const Core::HostWait::PollOps ops = {[](struct pollfd*, nfds_t, const struct timespec*, const sigset_t*) {
                                                    errno = EBADF;
                                                    return -1;
                                                },
                                                [] { return uint64_t{0}; }};
    return ops;
}

// The handle an application holds for a fence.
inline VkFence Handle(Core::Fence& fence)
{
    return reinterpret_cast<VkFence>(&fence);
}

#endif
