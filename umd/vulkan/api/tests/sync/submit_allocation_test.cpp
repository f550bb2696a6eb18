// Host memory of a submission, counted through the application's allocation
// callbacks on a device made through the system's Vulkan loader: a submission
// of a few batches with a few command buffers and semaphores each takes none,
// and one too large for the queue's stack arrays takes some and still runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "umd/vulkan/api/tests/loader_device.h"

namespace {

// Callbacks that count every allocation and reallocation and keep the
// blocks they handed out, with a reallocation of their own: the loader
// reallocates its instance arrays and needs one.
class CountingCallbacks {
public:
    CountingCallbacks()
    {
        callbacks.pUserData = this;
        callbacks.pfnAllocation = &Allocate;
        callbacks.pfnReallocation = &Reallocate;
        callbacks.pfnFree = &Free;
        callbacks.pfnInternalAllocation = nullptr;
        callbacks.pfnInternalFree = nullptr;
    }
    ~CountingCallbacks()
    {
        for (auto& [block, size] : m_live) {
            std::free(block);
        }
    }
    CountingCallbacks(const CountingCallbacks&) = delete;
    CountingCallbacks& operator=(const CountingCallbacks&) = delete;

    uint64_t Allocations() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_allocations;
    }
    size_t Live() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_live.size();
    }

    VkAllocationCallbacks callbacks;

private:
    static void* VKAPI_PTR Allocate(void* user, size_t size, size_t alignment, VkSystemAllocationScope)
    {
        auto* self = static_cast<CountingCallbacks*>(user);
        const size_t align = alignment < sizeof(void*) ? sizeof(void*) : alignment;
        void* block = std::aligned_alloc(align, (size + align - 1) / align * align);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        ++self->m_allocations;
        if (block != nullptr) {
            self->m_live[block] = size;
        }
        return block;
    }
    static void* VKAPI_PTR Reallocate(void* user, void* old, size_t size, size_t alignment,
                                      VkSystemAllocationScope scope)
    {
        auto* self = static_cast<CountingCallbacks*>(user);
        if (old == nullptr) {
            return Allocate(user, size, alignment, scope);
        }
        if (size == 0) {
            Free(user, old);
            return nullptr;
        }
        void* block = Allocate(user, size, alignment, scope);
        if (block != nullptr) {
            size_t oldSize = 0;
            {
                std::lock_guard<std::mutex> lock(self->m_mutex);
                oldSize = self->m_live[old];
            }
            std::memcpy(block, old, oldSize < size ? oldSize : size);
            Free(user, old);
        }
        return block;
    }
    static void VKAPI_PTR Free(void* user, void* block)
    {
        if (block == nullptr) {
            return;
        }
        auto* self = static_cast<CountingCallbacks*>(user);
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            EXPECT_EQ(self->m_live.erase(block), 1u) << "free of a block not handed out: " << block;
        }
        std::free(block);
    }

    mutable std::mutex m_mutex;
    std::map<void*, size_t> m_live;
    uint64_t m_allocations = 0;
};

class SubmitAllocationTest : public LoaderDevice {
protected:
    SubmitAllocationTest() { m_callbacks = &m_counter.callbacks; }

    void SetUp() override
    {
        LoaderDevice::SetUp();
        const VkCommandPoolCreateInfo info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
        ASSERT_EQ(KREL_LOADER_FN(vkCreateCommandPool)(m_device, &info, m_callbacks, &m_pool), VK_SUCCESS);
    }
    void TearDown() override
    {
        if (m_device != VK_NULL_HANDLE) {
            IdleAndDestroy();
            KREL_LOADER_FN(vkDestroyCommandPool)(m_device, m_pool, m_callbacks);
        }
        LoaderDevice::TearDown();
        EXPECT_EQ(m_counter.Live(), 0u) << "every block given back";
    }

    // A primary buffer; every other one holds a pipeline barrier, so that
    // the batches carry recorded lists as well as empty buffers.
    VkCommandBuffer Buffer()
    {
        VkCommandBuffer cb = VK_NULL_HANDLE;
        BeginPrimary(m_pool, cb);   // a failure is the test's; the caller goes on
        if (m_buffers++ % 2 == 1) {
            KREL_LOADER_FN(vkCmdPipelineBarrier)(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                                 VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 0, nullptr);
        }
        EXPECT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
        return cb;
    }
    std::vector<VkCommandBuffer> Buffers(uint32_t n)
    {
        std::vector<VkCommandBuffer> buffers;
        for (uint32_t i = 0; i < n; ++i) {
            buffers.push_back(Buffer());
        }
        return buffers;
    }
    std::vector<VkSemaphore> Semaphores(VkSemaphoreType type, uint32_t n)
    {
        std::vector<VkSemaphore> semaphores;
        for (uint32_t i = 0; i < n; ++i) {
            semaphores.push_back(Semaphore(type));
        }
        return semaphores;
    }
    VkResult Wait(VkFence fence)
    {
        return KREL_LOADER_FN(vkWaitForFences)(m_device, 1, &fence, VK_TRUE, kBound);
    }
    uint64_t Value(VkSemaphore semaphore)
    {
        uint64_t value = 0;
        EXPECT_EQ(KREL_LOADER_FN(vkGetSemaphoreCounterValue)(m_device, semaphore, &value), VK_SUCCESS);
        return value;
    }

    CountingCallbacks m_counter;
    VkCommandPool m_pool = VK_NULL_HANDLE;
    uint32_t m_buffers = 0;
};

// The batches of one vkQueueSubmit call, in the Vulkan 1.0 form: batch i
// waits for what batch i - 1 signalled (the first for the binary semaphores
// a previous call signalled, when given), and signals its own binary
// semaphores and the timeline semaphore's value i + 1 + base.
struct Submission {
    Submission(uint32_t batches, const std::vector<VkCommandBuffer>& buffers, const std::vector<VkSemaphore>& binary,
               VkSemaphore timeline, uint64_t base, const std::vector<VkSemaphore>* firstWaits)
    {
        const uint32_t perBatchBuffers = static_cast<uint32_t>(buffers.size()) / batches;
        const uint32_t perBatchBinary = static_cast<uint32_t>(binary.size()) / batches;
        waits.resize(batches);
        stages.resize(batches);
        signals.resize(batches);
        waitValues.resize(batches);
        signalValues.resize(batches);
        timelineInfos.resize(batches);
        for (uint32_t i = 0; i < batches; ++i) {
            const VkSemaphore* previous = i != 0 ? &binary[(i - 1) * perBatchBinary]
                                                 : (firstWaits != nullptr ? firstWaits->data() : nullptr);
            for (uint32_t s = 0; previous != nullptr && s < perBatchBinary; ++s) {
                waits[i].push_back(previous[s]);
                waitValues[i].push_back(0);
            }
            waits[i].push_back(timeline);   // reached already: the driver still queues the wait
            waitValues[i].push_back(base);
            for (uint32_t s = 0; s < perBatchBinary; ++s) {
                signals[i].push_back(binary[i * perBatchBinary + s]);
                signalValues[i].push_back(0);
            }
            signals[i].push_back(timeline);
            signalValues[i].push_back(base + i + 1);
            stages[i].assign(waits[i].size(), VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
            timelineInfos[i] = {VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO,
                                nullptr,
                                static_cast<uint32_t>(waitValues[i].size()),
                                waitValues[i].data(),
                                static_cast<uint32_t>(signalValues[i].size()),
                                signalValues[i].data()};
            infos.push_back({VK_STRUCTURE_TYPE_SUBMIT_INFO, &timelineInfos[i], static_cast<uint32_t>(waits[i].size()),
                             waits[i].data(), stages[i].data(), perBatchBuffers, &buffers[i * perBatchBuffers],
                             static_cast<uint32_t>(signals[i].size()), signals[i].data()});
        }
    }

    std::vector<std::vector<VkSemaphore>> waits;
    std::vector<std::vector<VkPipelineStageFlags>> stages;
    std::vector<std::vector<VkSemaphore>> signals;
    std::vector<std::vector<uint64_t>> waitValues;
    std::vector<std::vector<uint64_t>> signalValues;
    std::vector<VkTimelineSemaphoreSubmitInfo> timelineInfos;
    std::vector<VkSubmitInfo> infos;
};

// Two batches of three command buffers, each with binary and timeline
// waits and signals, and a fence: no host allocation, through vkQueueSubmit
// and vkQueueSubmit2 alike.  Only the first call is let off: the first
// barriers a device queues take their sync objects from host memory, which
// are kept for the barriers after them.
TEST_F(SubmitAllocationTest, SmallSubmissionTakesNoHostMemory)
{
    const std::vector<VkCommandBuffer> buffers = Buffers(6);
    const std::vector<VkSemaphore> first = Semaphores(VK_SEMAPHORE_TYPE_BINARY, 4);
    const std::vector<VkSemaphore> second = Semaphores(VK_SEMAPHORE_TYPE_BINARY, 4);
    const VkSemaphore timeline = Semaphore(VK_SEMAPHORE_TYPE_TIMELINE);
    const VkFence fences[3] = {Fence(), Fence(), Fence()};

    // The second call waits for the binary semaphores the first one's last
    // batch signalled.
    const Submission one(2, buffers, first, timeline, 0, nullptr);
    const std::vector<VkSemaphore> lastOfFirst(first.begin() + 2, first.end());
    const Submission two(2, buffers, second, timeline, 2, &lastOfFirst);
    ASSERT_EQ(KREL_LOADER_FN(vkQueueSubmit)(m_queues[0], 2, one.infos.data(), fences[0]), VK_SUCCESS);
    ASSERT_EQ(Wait(fences[0]), VK_SUCCESS);
    uint64_t before = m_counter.Allocations();
    ASSERT_EQ(KREL_LOADER_FN(vkQueueSubmit)(m_queues[0], 2, two.infos.data(), fences[1]), VK_SUCCESS);
    EXPECT_EQ(m_counter.Allocations(), before) << "vkQueueSubmit";
    ASSERT_EQ(Wait(fences[1]), VK_SUCCESS);
    EXPECT_EQ(Value(timeline), 4u);

    // The same in the synchronisation-2 form, waiting for the binary
    // semaphores the second call's last batch signalled.
    std::vector<VkSemaphoreSubmitInfo> waits;
    for (size_t i = 2; i < second.size(); ++i) {
        waits.push_back({VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, second[i], 0,
                         VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0});
    }
    const std::vector<VkSemaphoreSubmitInfo> signals = {
        {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, timeline, 5, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0}};
    std::vector<VkCommandBufferSubmitInfo> infos[2];
    const VkSubmitInfo2 batches[2] = {
        SubmitBatch({buffers[0], buffers[1], buffers[2]}, waits, {}, infos[0]),
        SubmitBatch({buffers[3], buffers[4], buffers[5]}, {}, signals, infos[1]),
    };
    before = m_counter.Allocations();
    ASSERT_EQ(KREL_LOADER_FN(vkQueueSubmit2)(m_queues[1], 2, batches, fences[2]), VK_SUCCESS);
    EXPECT_EQ(m_counter.Allocations(), before) << "vkQueueSubmit2";
    ASSERT_EQ(Wait(fences[2]), VK_SUCCESS);
    EXPECT_EQ(Value(timeline), 5u);
}

// Many batches, command buffers and semaphores: more than the stack arrays
// hold, so the conversion takes its arrays from the device's callbacks, and
// the work still runs in order to its fence.
TEST_F(SubmitAllocationTest, LargeSubmissionStillRuns)
{
    constexpr uint32_t kBatches = 12;
    const std::vector<VkCommandBuffer> buffers = Buffers(kBatches * 4);
    const std::vector<VkSemaphore> binary = Semaphores(VK_SEMAPHORE_TYPE_BINARY, kBatches * 6);
    const VkSemaphore timeline = Semaphore(VK_SEMAPHORE_TYPE_TIMELINE);
    const VkFence fence = Fence();
    const Submission large(kBatches, buffers, binary, timeline, 0, nullptr);
    const uint64_t before = m_counter.Allocations();
    ASSERT_EQ(KREL_LOADER_FN(vkQueueSubmit)(m_queues[0], kBatches, large.infos.data(), fence), VK_SUCCESS);
    EXPECT_GT(m_counter.Allocations(), before);
    ASSERT_EQ(Wait(fence), VK_SUCCESS);
    EXPECT_EQ(Value(timeline), kBatches);
}

}  // namespace
