// Queries through the system's loader on the emulated device: an occlusion
// query around a render pass with nothing to render and a timestamp after
// it are recorded, submitted with a fence and run; the device's record
// shows the set-value jobs that finish them.
#include <gtest/gtest.h>

#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/loader_device.h"
#include "platform/kmd/kmd_model.h"
#include "umd/desc/cq_format.h"
#include "umd/desc/jdh.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/queue.h"

namespace {

class QueryLoaderTest : public LoaderDevice {};

}  // namespace

TEST_F(QueryLoaderTest, AnOcclusionQueryAroundAnEmptyPassAndATimestampCompleteWithTheirFence)
{
    VkQueryPoolCreateInfo occlusionInfo{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO, nullptr, 0, VK_QUERY_TYPE_OCCLUSION,
                                        2, 0};
    VkQueryPool occlusion = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_LOADER_FN(vkCreateQueryPool)(m_device, &occlusionInfo, nullptr, &occlusion), VK_SUCCESS);
    VkQueryPoolCreateInfo timestampInfo{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO, nullptr, 0, VK_QUERY_TYPE_TIMESTAMP,
                                        1, 0};
    VkQueryPool timestamps = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_LOADER_FN(vkCreateQueryPool)(m_device, &timestampInfo, nullptr, &timestamps), VK_SUCCESS);

    EmptyPass empty;
    ASSERT_NO_FATAL_FAILURE(CreateEmptyPass({64, 64}, 1, empty));

    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
    VkCommandPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_LOADER_FN(vkCreateCommandPool)(m_device, &poolInfo, nullptr, &pool), VK_SUCCESS);
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(pool, cb));
    KREL_LOADER_FN(vkCmdResetQueryPool)(cb, occlusion, 0, 2);
    KREL_LOADER_FN(vkCmdResetQueryPool)(cb, timestamps, 0, 1);
    const VkRenderPassBeginInfo passBegin = empty.Begin();
    KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &passBegin, VK_SUBPASS_CONTENTS_INLINE);
    KREL_LOADER_FN(vkCmdBeginQuery)(cb, occlusion, 1, VK_QUERY_CONTROL_PRECISE_BIT);
    KREL_LOADER_FN(vkCmdEndQuery)(cb, occlusion, 1);
    KREL_LOADER_FN(vkCmdEndRenderPass)(cb);
    KREL_LOADER_FN(vkCmdWriteTimestamp)(cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, timestamps, 0);
    ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);

    uint32_t queueId = 0;
    uint64_t page = 0;
    Core::ApiObjectCast<Core::Queue*>(m_queues[0])->GetTriQueue()->GetSWCtx(queueId, page);
    KmdModelResetLog();
    VkFence fence = Fence();
    ASSERT_EQ(SubmitAndWait(cb, fence, kBound), VK_SUCCESS);
    EXPECT_EQ(KmdModelQueueCpFault(queueId), 0u);

    // The abandoned pass marks the occlusion query available (value 1) and
    // the timestamp writes the device's time: two set-value jobs on the
    // query channel.
    std::vector<KmdModelJob> jobs(1024);
    jobs.resize(KmdModelQueueJobs(queueId, jobs.data(), jobs.size()));
    size_t available = 0;
    size_t times = 0;
    for (const KmdModelJob& job : jobs) {
        if (job.type != GPU_JDH_JOB_TYPE_SET_VALUE) {
            continue;
        }
        EXPECT_EQ(job.channel, static_cast<uint32_t>(Gpu::EMIT_CHANNEL_NULL));
        if (job.value == 1) {
            ++available;
        } else {
            ++times;
        }
    }
    EXPECT_EQ(available, 1u);
    EXPECT_EQ(times, 1u);
    KREL_LOADER_FN(vkDestroyCommandPool)(m_device, pool, nullptr);
    KREL_LOADER_FN(vkDestroyFramebuffer)(m_device, empty.framebuffer, nullptr);
    KREL_LOADER_FN(vkDestroyRenderPass)(m_device, empty.pass, nullptr);
    KREL_LOADER_FN(vkDestroyQueryPool)(m_device, timestamps, nullptr);
    KREL_LOADER_FN(vkDestroyQueryPool)(m_device, occlusion, nullptr);
}
