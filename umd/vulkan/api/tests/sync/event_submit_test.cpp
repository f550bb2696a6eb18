// Events set and waited for by submitted command buffers, as an application
// sees them: through the Vulkan loader, on the emulated GPU.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/kernel_queue_id.h"
#include "umd/vulkan/api/tests/loader_device.h"
#include "platform/kmd/kmd_model.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/queue.h"

namespace {

class EventSubmitTest : public LoaderDevice {
protected:
    void SetUp() override
    {
        LoaderDevice::SetUp();
        VkCommandPoolCreateInfo info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
        ASSERT_EQ(KREL_LOADER_FN(vkCreateCommandPool)(m_device, &info, nullptr, &m_pool), VK_SUCCESS);
    }
    void TearDown() override
    {
        if (m_device != VK_NULL_HANDLE) {
            // A queue held by a wait of a failed test is let go first.
            for (VkEvent event : m_events) {
                (void)KREL_LOADER_FN(vkSetEvent)(m_device, event);
            }
            IdleAndDestroy();
            for (VkEvent event : m_events) {
                KREL_LOADER_FN(vkDestroyEvent)(m_device, event, nullptr);
            }
            if (m_pool != VK_NULL_HANDLE) {
                KREL_LOADER_FN(vkDestroyCommandPool)(m_device, m_pool, nullptr);
            }
        }
        LoaderDevice::TearDown();
    }

    VkEvent Event()
    {
        VkEventCreateInfo info{VK_STRUCTURE_TYPE_EVENT_CREATE_INFO, nullptr, 0};
        VkEvent event = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkCreateEvent)(m_device, &info, nullptr, &event), VK_SUCCESS);
        m_events.push_back(event);
        return event;
    }
    // A recorded primary command buffer: record() fills it between begin
    // and end.
    template <typename Record>
    VkCommandBuffer Recorded(Record record)
    {
        VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, m_pool,
                                          VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        VkCommandBuffer cmd = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkAllocateCommandBuffers)(m_device, &alloc, &cmd), VK_SUCCESS);
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                       VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
        EXPECT_EQ(KREL_LOADER_FN(vkBeginCommandBuffer)(cmd, &begin), VK_SUCCESS);
        record(cmd);
        EXPECT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cmd), VK_SUCCESS);
        return cmd;
    }
    VkResult Submit(VkQueue queue, VkCommandBuffer cmd, VkFence fence)
    {
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cmd;
        return KREL_LOADER_FN(vkQueueSubmit)(queue, 1, &submit, fence);
    }
    // The loader hands out the driver's own queue object: its kernel queue
    // is the one the emulated GPU reports on.
    static bool RingDrained(VkQueue queue)
    {
        const uint32_t id = KernelQueueId(queue);
        uint32_t read = 0, write = 0;
        EXPECT_EQ(KmdModelQueueIndices(id, &read, &write), 1);
        return read == write;
    }
    VkResult Status(VkEvent event) { return KREL_LOADER_FN(vkGetEventStatus)(m_device, event); }
    VkResult WaitFence(VkFence fence, uint64_t timeout = kBound)
    {
        return KREL_LOADER_FN(vkWaitForFences)(m_device, 1, &fence, VK_TRUE, timeout);
    }

    VkCommandPool m_pool = VK_NULL_HANDLE;
    std::vector<VkEvent> m_events;
};

TEST_F(EventSubmitTest, CommandBufferThatSetsAnEventLeavesItSetWhenItsFenceSignals)
{
    struct Case {
        const char* name;
        bool sync2;
        VkPipelineStageFlags2 stage;
    } cases[] = {
        {"vkCmdSetEvent after compute", false, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT},
        {"vkCmdSetEvent at the top of the pipe", false, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT},
        {"vkCmdSetEvent2 after all commands", true, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VkEvent event = Event();
        ASSERT_EQ(Status(event), VK_EVENT_RESET);
        VkCommandBuffer cmd = Recorded([&](VkCommandBuffer cb) {
            if (c.sync2) {
                VkMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2, nullptr, c.stage, 0, 0, 0};
                VkDependencyInfo dependency{};
                dependency.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
                dependency.memoryBarrierCount = 1;
                dependency.pMemoryBarriers = &barrier;
                KREL_LOADER_FN(vkCmdSetEvent2)(cb, event, &dependency);
            } else {
                KREL_LOADER_FN(vkCmdSetEvent)(cb, event, static_cast<VkPipelineStageFlags>(c.stage));
            }
        });
        VkFence fence = Fence();
        ASSERT_EQ(Submit(m_queues[0], cmd, fence), VK_SUCCESS);
        ASSERT_EQ(WaitFence(fence), VK_SUCCESS);
        EXPECT_EQ(Status(event), VK_EVENT_SET);

        // A command buffer that resets it leaves it reset.
        VkCommandBuffer reset = Recorded([&](VkCommandBuffer cb) {
            KREL_LOADER_FN(vkCmdResetEvent)(cb, event, VK_PIPELINE_STAGE_TRANSFER_BIT);
        });
        VkFence second = Fence();
        ASSERT_EQ(Submit(m_queues[0], reset, second), VK_SUCCESS);
        ASSERT_EQ(WaitFence(second), VK_SUCCESS);
        EXPECT_EQ(Status(event), VK_EVENT_RESET);
    }
}

// The fence of a command buffer that waits on an unset event stays
// unsignalled, and so does whatever the queue was given after it, until
// the host sets the event.
TEST_F(EventSubmitTest, CommandBufferThatWaitsOnAnEventHoldsItsQueueUntilTheHostSetsIt)
{
    VkEvent event = Event();
    VkCommandBuffer wait = Recorded([&](VkCommandBuffer cb) {
        KREL_LOADER_FN(vkCmdWaitEvents)(cb, 1, &event, VK_PIPELINE_STAGE_HOST_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                                        0, nullptr, 0, nullptr, 0, nullptr);
    });
    VkFence held = Fence();
    ASSERT_EQ(Submit(m_queues[0], wait, held), VK_SUCCESS);
    VkFence after = Fence();
    ASSERT_EQ(KREL_LOADER_FN(vkQueueSubmit)(m_queues[0], 0, nullptr, after), VK_SUCCESS);

    KmdModelPump();   // every queue has run as far as it can
    EXPECT_FALSE(RingDrained(m_queues[0])) << "the wait holds the queue";
    EXPECT_EQ(KREL_LOADER_FN(vkGetFenceStatus)(m_device, held), VK_NOT_READY);
    EXPECT_EQ(WaitFence(held, 0), VK_TIMEOUT);
    EXPECT_EQ(KREL_LOADER_FN(vkGetFenceStatus)(m_device, after), VK_NOT_READY);

    ASSERT_EQ(KREL_LOADER_FN(vkSetEvent)(m_device, event), VK_SUCCESS);
    EXPECT_EQ(WaitFence(held), VK_SUCCESS);
    EXPECT_EQ(WaitFence(after), VK_SUCCESS);
    EXPECT_TRUE(RingDrained(m_queues[0]));
    EXPECT_EQ(Status(event), VK_EVENT_SET);
}

// A wait recorded with vkCmdWaitEvents holds its queue even though another
// command buffer, never submitted, recorded vkCmdSetEvent2 on the event:
// what some other buffer recorded says nothing of this one's work.
TEST_F(EventSubmitTest, WaitHoldsItsQueueWhateverAnotherBufferRecordedOnTheEvent)
{
    VkEvent event = Event();
    (void)Recorded([&](VkCommandBuffer cb) {
        VkMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2, nullptr, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                                 0, 0, 0};
        VkDependencyInfo dependency{};
        dependency.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
        dependency.memoryBarrierCount = 1;
        dependency.pMemoryBarriers = &barrier;
        KREL_LOADER_FN(vkCmdSetEvent2)(cb, event, &dependency);
    });
    VkCommandBuffer wait = Recorded([&](VkCommandBuffer cb) {
        KREL_LOADER_FN(vkCmdWaitEvents)(cb, 1, &event, VK_PIPELINE_STAGE_HOST_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                                        0, nullptr, 0, nullptr, 0, nullptr);
    });
    VkFence held = Fence();
    ASSERT_EQ(Submit(m_queues[0], wait, held), VK_SUCCESS);
    KmdModelPump();
    EXPECT_FALSE(RingDrained(m_queues[0])) << "the wait holds the queue";
    EXPECT_EQ(KREL_LOADER_FN(vkGetFenceStatus)(m_device, held), VK_NOT_READY);

    ASSERT_EQ(KREL_LOADER_FN(vkSetEvent)(m_device, event), VK_SUCCESS);
    EXPECT_EQ(WaitFence(held), VK_SUCCESS);
    EXPECT_TRUE(RingDrained(m_queues[0]));
}

}  // namespace
