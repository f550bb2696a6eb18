// Recorded command buffers submitted through the system's Vulkan loader: a
// buffer holding only a barrier orders the other queue's work through a
// binary semaphore, a long stream of submissions of one empty buffer
// completes in order, and one submission of batches chained through a
// timeline semaphore runs whatever its length.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "umd/vulkan/api/tests/loader_device.h"

namespace {

class ClSubmitLoaderTest : public LoaderDevice {
protected:
    void SetUp() override
    {
        LoaderDevice::SetUp();
        const VkCommandPoolCreateInfo info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
        ASSERT_EQ(KREL_LOADER_FN(vkCreateCommandPool)(m_device, &info, nullptr, &m_pool), VK_SUCCESS);
    }
    void TearDown() override
    {
        if (m_device != VK_NULL_HANDLE) {
            IdleAndDestroy();
            KREL_LOADER_FN(vkDestroyCommandPool)(m_device, m_pool, nullptr);
        }
        LoaderDevice::TearDown();
    }

    // A primary buffer recorded by record between begin and end.
    template <typename Recorder>
    VkCommandBuffer Record(Recorder record)
    {
        VkCommandBuffer cb = VK_NULL_HANDLE;
        BeginPrimary(m_pool, cb);   // a failure is the test's; the caller goes on
        record(cb);
        EXPECT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
        return cb;
    }
    static VkSemaphoreSubmitInfo SemInfo(VkSemaphore semaphore, uint64_t value = 0)
    {
        return {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, semaphore, value,
                VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0};
    }
    VkResult Submit(uint32_t queue, const std::vector<VkCommandBuffer>& buffers, VkFence fence,
                    const std::vector<VkSemaphoreSubmitInfo>& waits,
                    const std::vector<VkSemaphoreSubmitInfo>& signals)
    {
        std::vector<VkCommandBufferSubmitInfo> infos;
        const VkSubmitInfo2 batch = SubmitBatch(buffers, waits, signals, infos);
        return KREL_LOADER_FN(vkQueueSubmit2)(m_queues[queue], 1, &batch, fence);
    }
    VkResult Wait(VkFence fence, uint64_t timeoutNs = kBound)
    {
        return KREL_LOADER_FN(vkWaitForFences)(m_device, 1, &fence, VK_TRUE, timeoutNs);
    }
    uint64_t Value(VkSemaphore semaphore)
    {
        uint64_t value = 0;
        EXPECT_EQ(KREL_LOADER_FN(vkGetSemaphoreCounterValue)(m_device, semaphore, &value), VK_SUCCESS);
        return value;
    }

    // The calls that take a chain of batches.
    enum class Via { SUBMIT, SUBMIT2, BIND_SPARSE };
    static const char* Name(Via via)
    {
        return via == Via::SUBMIT ? "vkQueueSubmit" : via == Via::SUBMIT2 ? "vkQueueSubmit2" : "vkQueueBindSparse";
    }

    // One call of count batches chained through a timeline semaphore:
    // batch i waits for value i and signals i + 1, the one at gateAt also
    // waits for value 1 of gate (a host signal); buffers, when given, one
    // per batch (binds take none).
    VkResult SubmitChain(uint32_t count, const std::vector<VkCommandBuffer>& buffers, VkSemaphore chain, Via via,
                         VkFence fence, VkSemaphore gate = VK_NULL_HANDLE, uint32_t gateAt = 0)
    {
        const auto waitCount = [&](uint32_t i) { return gate != VK_NULL_HANDLE && i == gateAt ? 2U : 1U; };
        const uint32_t bufferCount = buffers.empty() ? 0 : 1;
        if (via == Via::SUBMIT2) {
            std::vector<std::array<VkSemaphoreSubmitInfo, 2>> waits(count);
            std::vector<VkSemaphoreSubmitInfo> signals(count);
            std::vector<VkCommandBufferSubmitInfo> infos(count);
            std::vector<VkSubmitInfo2> batches(count);
            for (uint32_t i = 0; i < count; ++i) {
                waits[i] = {SemInfo(chain, i), SemInfo(gate, 1)};
                signals[i] = SemInfo(chain, i + 1);
                infos[i] = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr,
                            buffers.empty() ? VK_NULL_HANDLE : buffers[i], 0};
                batches[i] = {VK_STRUCTURE_TYPE_SUBMIT_INFO_2, nullptr, 0, waitCount(i), waits[i].data(),
                              bufferCount, &infos[i], 1, &signals[i]};
            }
            return KREL_LOADER_FN(vkQueueSubmit2)(m_queues[0], count, batches.data(), fence);
        }
        const VkPipelineStageFlags stages[2] = {VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                                                VK_PIPELINE_STAGE_ALL_COMMANDS_BIT};
        std::vector<std::array<VkSemaphore, 2>> waits(count);
        std::vector<std::array<uint64_t, 2>> waitValues(count);
        std::vector<uint64_t> signalValues(count);
        std::vector<VkTimelineSemaphoreSubmitInfo> values(count);
        std::vector<VkSubmitInfo> batches(count);
        std::vector<VkBindSparseInfo> binds(count);
        for (uint32_t i = 0; i < count; ++i) {
            waits[i] = {chain, gate};
            waitValues[i] = {i, 1};
            signalValues[i] = i + 1;
            values[i] = {VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO, nullptr, waitCount(i), waitValues[i].data(),
                         1, &signalValues[i]};
            batches[i] = {VK_STRUCTURE_TYPE_SUBMIT_INFO, &values[i], waitCount(i), waits[i].data(), stages,
                          bufferCount, buffers.empty() ? nullptr : &buffers[i], 1, &chain};
            binds[i] = {VK_STRUCTURE_TYPE_BIND_SPARSE_INFO, &values[i], waitCount(i), waits[i].data(), 0, nullptr,
                        0, nullptr, 0, nullptr, 1, &chain};
        }
        if (via == Via::BIND_SPARSE) {
            return KREL_LOADER_FN(vkQueueBindSparse)(m_queues[0], count, binds.data(), fence);
        }
        return KREL_LOADER_FN(vkQueueSubmit)(m_queues[0], count, batches.data(), fence);
    }
    std::vector<VkCommandBuffer> EmptyBuffers(uint32_t count)
    {
        std::vector<VkCommandBuffer> buffers;
        for (uint32_t i = 0; i < count; ++i) {
            buffers.push_back(Record([](VkCommandBuffer) {}));
        }
        return buffers;
    }
    VkResult WaitValue(VkSemaphore semaphore, uint64_t value, uint64_t timeoutNs = kBound)
    {
        const VkSemaphoreWaitInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO, nullptr, 0, 1, &semaphore, &value};
        return KREL_LOADER_FN(vkWaitSemaphores)(m_device, &info, timeoutNs);
    }

    VkCommandPool m_pool = VK_NULL_HANDLE;
};

// The first queue holds at a timeline value only the host gives; its
// barrier-only buffer signals a binary semaphore that the second queue's
// submission waits for, so that submission's fence signals only after the
// host has let the first queue go.
TEST_F(ClSubmitLoaderTest, BarrierOnlyBufferSignalsASemaphoreTheOtherQueueWaitsFor)
{
    const VkCommandBuffer barrier = Record([&](VkCommandBuffer cb) {
        KREL_LOADER_FN(vkCmdPipelineBarrier)(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                             0, 0, nullptr, 0, nullptr, 0, nullptr);
    });
    const VkSemaphore gate = Semaphore(VK_SEMAPHORE_TYPE_TIMELINE);
    const VkSemaphore binary = Semaphore(VK_SEMAPHORE_TYPE_BINARY);
    const VkFence first = Fence();
    const VkFence second = Fence();
    ASSERT_EQ(Submit(0, {barrier}, first, {SemInfo(gate, 1)}, {SemInfo(binary)}), VK_SUCCESS);
    ASSERT_EQ(Submit(1, {}, second, {SemInfo(binary)}, {}), VK_SUCCESS);
    // Nothing has let the first queue past its gate.
    EXPECT_EQ(KREL_LOADER_FN(vkGetFenceStatus)(m_device, second), VK_NOT_READY);
    const VkSemaphoreSignalInfo open{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO, nullptr, gate, 1};
    ASSERT_EQ(KREL_LOADER_FN(vkSignalSemaphore)(m_device, &open), VK_SUCCESS);
    EXPECT_EQ(Wait(first), VK_SUCCESS);
    EXPECT_EQ(Wait(second), VK_SUCCESS);
}

// 2,000 submissions of one empty buffer, each signalling the next value of
// a timeline semaphore: every sampled fence finds all earlier values
// reached, and the last write is the last submission's.
TEST_F(ClSubmitLoaderTest, TwoThousandEmptySubmissionsCompleteInOrder)
{
    const VkCommandBuffer empty = Record([](VkCommandBuffer) {});
    const VkSemaphore timeline = Semaphore(VK_SEMAPHORE_TYPE_TIMELINE);
    constexpr uint64_t kSubmissions = 2000;
    constexpr uint64_t kSample = 250;
    std::vector<std::pair<VkFence, uint64_t>> samples;
    for (uint64_t i = 1; i <= kSubmissions; ++i) {
        const VkFence fence = i % kSample == 0 ? Fence() : VK_NULL_HANDLE;
        ASSERT_EQ(Submit(0, {empty}, fence, {}, {SemInfo(timeline, i)}), VK_SUCCESS) << i;
        if (fence != VK_NULL_HANDLE) {
            samples.emplace_back(fence, i);
        }
    }
    for (const auto& [fence, value] : samples) {
        SCOPED_TRACE(value);
        ASSERT_EQ(Wait(fence), VK_SUCCESS);
        EXPECT_GE(Value(timeline), value);
    }
    EXPECT_EQ(Value(timeline), kSubmissions);
}

// One submission of batches chained through one timeline semaphore, each
// waiting for the value the batch before it signals, needs more ring
// entries than the ring has from a few dozen batches on (sparse binds from
// a hundred): every wait is satisfied within the submission, so it runs at
// once rather than being kept for a host signal that never comes.  Each row
// completes with its fence and leaves the counter at its last value.
TEST_F(ClSubmitLoaderTest, BatchesChainedThroughOneTimelineRun)
{
    constexpr uint32_t kMost = 200;
    const std::vector<VkCommandBuffer> buffers = EmptyBuffers(kMost);
    for (uint32_t count : {32U, 40U, 64U, 100U, 200U}) {
        for (bool withBuffers : {false, true}) {
            for (Via via : {Via::SUBMIT, Via::SUBMIT2, Via::BIND_SPARSE}) {
                if (withBuffers && via == Via::BIND_SPARSE) {
                    continue;   // binds carry no command buffers
                }
                SCOPED_TRACE(testing::Message() << count << " batches, " << (withBuffers ? "a buffer each" : "no buffer")
                                                << ", " << Name(via));
                const VkSemaphore chain = Semaphore(VK_SEMAPHORE_TYPE_TIMELINE);
                const VkFence fence = Fence();
                ASSERT_EQ(SubmitChain(count, withBuffers ? buffers : std::vector<VkCommandBuffer>{}, chain, via,
                                      fence),
                          VK_SUCCESS);
                // A bound only a hang reaches: the rows stop at the first.
                ASSERT_EQ(Wait(fence), VK_SUCCESS);
                EXPECT_EQ(Value(chain), count);
            }
        }
    }
}

// A chain whose last batch also waits for a host signal: the batches before
// it run at once, up to the value the last one waits for; the host signal
// then releases the rest.
TEST_F(ClSubmitLoaderTest, AChainEndingInAHostWaitRunsUpToIt)
{
    constexpr uint32_t kCount = 100;
    const std::vector<VkCommandBuffer> buffers = EmptyBuffers(kCount);
    for (Via via : {Via::SUBMIT, Via::SUBMIT2, Via::BIND_SPARSE}) {
        SCOPED_TRACE(Name(via));
        const VkSemaphore chain = Semaphore(VK_SEMAPHORE_TYPE_TIMELINE);
        const VkSemaphore gate = Semaphore(VK_SEMAPHORE_TYPE_TIMELINE);
        const VkFence fence = Fence();
        ASSERT_EQ(SubmitChain(kCount, via == Via::BIND_SPARSE ? std::vector<VkCommandBuffer>{} : buffers, chain, via,
                              fence, gate, kCount - 1),
                  VK_SUCCESS);
        ASSERT_EQ(WaitValue(chain, kCount - 1), VK_SUCCESS);
        EXPECT_EQ(Value(chain), kCount - 1);
        EXPECT_EQ(KREL_LOADER_FN(vkGetFenceStatus)(m_device, fence), VK_NOT_READY);
        const VkSemaphoreSignalInfo open{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO, nullptr, gate, 1};
        ASSERT_EQ(KREL_LOADER_FN(vkSignalSemaphore)(m_device, &open), VK_SUCCESS);
        ASSERT_EQ(Wait(fence), VK_SUCCESS);
        EXPECT_EQ(Value(chain), kCount);
    }
}

// A submission too large for the ring that waits for a host signal first is
// kept whole; the application's wait for its fence times out and it
// destroys the semaphore the host was to signal.  The queue never looks at
// the destroyed semaphore again (it did on every poll of the device): the
// kept work no longer waits for it, runs and signals its fence.
TEST_F(ClSubmitLoaderTest, AKeptSubmissionOutlivesTheSemaphoreItWaitedFor)
{
    constexpr uint32_t kCount = 100;
    const std::vector<VkCommandBuffer> buffers = EmptyBuffers(kCount);
    const VkSemaphore chain = Semaphore(VK_SEMAPHORE_TYPE_TIMELINE);
    const VkSemaphore gate = Semaphore(VK_SEMAPHORE_TYPE_TIMELINE);
    const VkFence fence = Fence();
    ASSERT_EQ(SubmitChain(kCount, buffers, chain, Via::SUBMIT2, fence, gate, 0), VK_SUCCESS);
    ASSERT_EQ(Wait(fence, 1000000), VK_TIMEOUT);
    KREL_LOADER_FN(vkDestroySemaphore)(m_device, gate, nullptr);
    m_semaphores.erase(std::find(m_semaphores.begin(), m_semaphores.end(), gate));
    // Work on the other queue makes the device report, and the queue look at
    // what it keeps.
    const VkFence other = Fence();
    ASSERT_EQ(Submit(1, {}, other, {}, {}), VK_SUCCESS);
    EXPECT_EQ(Wait(other), VK_SUCCESS);
    ASSERT_EQ(Wait(fence), VK_SUCCESS);
    EXPECT_EQ(Value(chain), kCount);
}

}  // namespace
