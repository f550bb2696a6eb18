// Recorded command buffers submitted through the system's Vulkan loader: a
// buffer holding only a barrier orders the other queue's work through a
// binary semaphore, and a long stream of submissions of one empty buffer
// completes in order.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "loader_device.h"

namespace {

constexpr uint64_t kLongNs = 10000000000ULL;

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
            IdleAndDestroy(m_fences, m_semaphores);
            KREL_LOADER_FN(vkDestroyCommandPool)(m_device, m_pool, nullptr);
        }
        LoaderDevice::TearDown();
    }

    // A primary buffer recorded by record between begin and end.
    template <typename Recorder>
    VkCommandBuffer Record(Recorder record)
    {
        VkCommandBuffer cb = VK_NULL_HANDLE;
        const VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, m_pool,
                                                VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        EXPECT_EQ(KREL_LOADER_FN(vkAllocateCommandBuffers)(m_device, &alloc, &cb), VK_SUCCESS);
        const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
        EXPECT_EQ(KREL_LOADER_FN(vkBeginCommandBuffer)(cb, &begin), VK_SUCCESS);
        record(cb);
        EXPECT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
        return cb;
    }
    VkFence Fence()
    {
        const VkFenceCreateInfo info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
        VkFence fence = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkCreateFence)(m_device, &info, nullptr, &fence), VK_SUCCESS);
        m_fences.push_back(fence);
        return fence;
    }
    VkSemaphore Semaphore(VkSemaphoreType type)
    {
        const VkSemaphoreTypeCreateInfo typeInfo{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO, nullptr, type, 0};
        const VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &typeInfo, 0};
        VkSemaphore semaphore = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkCreateSemaphore)(m_device, &info, nullptr, &semaphore), VK_SUCCESS);
        m_semaphores.push_back(semaphore);
        return semaphore;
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
    VkResult Wait(VkFence fence, uint64_t timeoutNs = kLongNs)
    {
        return KREL_LOADER_FN(vkWaitForFences)(m_device, 1, &fence, VK_TRUE, timeoutNs);
    }
    uint64_t Value(VkSemaphore semaphore)
    {
        uint64_t value = 0;
        EXPECT_EQ(KREL_LOADER_FN(vkGetSemaphoreCounterValue)(m_device, semaphore, &value), VK_SUCCESS);
        return value;
    }

    VkCommandPool m_pool = VK_NULL_HANDLE;
    std::vector<VkFence> m_fences;
    std::vector<VkSemaphore> m_semaphores;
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

}  // namespace
