// A large compute dispatch through the system loader on the emulated
// device: recorded, submitted with a fence and run to completion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/kernel_queue_id.h"
#include "umd/vulkan/api/tests/loader_device.h"
#include "platform/kmd/kmd_model.h"
#include "umd/desc/cjd.h"
#include "umd/desc/jdh.h"
#include "umd/utils/testsupport/probe_shaders.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/cmdbuf/cjd_spliter.h"
#include "umd/vulkan/device/queue.h"

namespace {

class DispatchLoaderTest : public LoaderDevice {
protected:
    static uint32_t QueueId(VkQueue queue)
    {
        return KernelQueueId(queue);
    }

    VkDescriptorSetLayout SetLayout(VkDescriptorType type, uint32_t binding)
    {
        const VkDescriptorSetLayoutBinding entry{binding, type, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
        VkDescriptorSetLayoutCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        info.bindingCount = 1;
        info.pBindings = &entry;
        VkDescriptorSetLayout layout = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkCreateDescriptorSetLayout)(m_device, &info, nullptr, &layout), VK_SUCCESS);
        return layout;
    }

    // The probe compute shader's module and pipeline over the layout.
    VkPipeline ProbePipeline(VkPipelineLayout layout, VkShaderModule& module)
    {
        module = ShaderModule(TestSupport::kProbeComputeSpirv, sizeof(TestSupport::kProbeComputeSpirv), nullptr);
        VkPipeline pipeline = VK_NULL_HANDLE;
        EXPECT_EQ(CreateComputePipeline(module, layout, nullptr, &pipeline), VK_SUCCESS);
        return pipeline;
    }

    // A begun primary buffer of a new pool, with the pipeline bound.
    VkCommandBuffer BegunBuffer(VkCommandPool& pool, VkPipeline pipeline)
    {
        VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
        EXPECT_EQ(KREL_LOADER_FN(vkCreateCommandPool)(m_device, &poolInfo, nullptr, &pool), VK_SUCCESS);
        VkCommandBuffer cb = VK_NULL_HANDLE;
        BeginPrimary(pool, cb);   // a failure is the test's; the caller goes on
        KREL_LOADER_FN(vkCmdBindPipeline)(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        return cb;
    }

    // Submits the buffer on queue 0 with a new fence, which the fixture
    // keeps, and waits for it.
    void SubmitAndWait(VkCommandBuffer cb)
    {
        EXPECT_EQ(LoaderDevice::SubmitAndWait(cb, Fence(), kBound), VK_SUCCESS);
    }
};

}  // namespace

TEST_F(DispatchLoaderTest, SeventyThousandSquaredGroupsCompleteWithTheirFence)
{
    // The probe shader's interface.
    VkDescriptorSetLayout sets[2] = {SetLayout(VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1),
                                     SetLayout(VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 0)};
    const VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, 16};
    VkPipelineLayoutCreateInfo layoutInfo{};
    layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layoutInfo.setLayoutCount = 2;
    layoutInfo.pSetLayouts = sets;
    layoutInfo.pushConstantRangeCount = 1;
    layoutInfo.pPushConstantRanges = &push;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_LOADER_FN(vkCreatePipelineLayout)(m_device, &layoutInfo, nullptr, &layout), VK_SUCCESS);
    VkShaderModule module = VK_NULL_HANDLE;
    const VkPipeline pipeline = ProbePipeline(layout, module);
    VkCommandPool pool = VK_NULL_HANDLE;
    const VkCommandBuffer cb = BegunBuffer(pool, pipeline);
    KREL_LOADER_FN(vkCmdDispatch)(cb, 70000, 70000, 1);
    ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);

    const uint32_t queueId = QueueId(m_queues[0]);
    KmdModelResetLog();
    SubmitAndWait(cb);
    EXPECT_EQ(KmdModelQueueCpFault(queueId), 0u);

    // A Vulkan dispatch carries no kernel work-group information, so it is
    // never split: one job holds all 70000 x 70000 groups.
    std::vector<KmdModelJob> jobs(64);
    jobs.resize(KmdModelQueueJobs(queueId, jobs.data(), jobs.size()));
    std::vector<KmdModelJob> compute;
    for (const KmdModelJob& job : jobs) {
        if (job.type == GPU_JDH_JOB_TYPE_COMPUTE) {
            compute.push_back(job);
        }
    }
    ASSERT_EQ(compute.size(), 1u);
    EXPECT_EQ(compute[0].channel, 2u);
    const void* cjd = reinterpret_cast<const void*>(compute[0].address);
    const uint64_t dims = DescLayout::Load<DescLayout::Cjd::JobDimensions>(cjd);
    const uint32_t xSplit = DescLayout::Load<DescLayout::Cjd::JobXsplit>(cjd);
    const uint32_t ySplit = DescLayout::Load<DescLayout::Cjd::JobYsplit>(cjd);
    const uint32_t zSplit = DescLayout::Load<DescLayout::Cjd::JobZsplit>(cjd);
    EXPECT_EQ(Core::GetSplitValue(dims, xSplit, ySplit - xSplit) + 1, 70000u);
    EXPECT_EQ(Core::GetSplitValue(dims, ySplit, zSplit - ySplit) + 1, 70000u);
    KREL_LOADER_FN(vkDestroyCommandPool)(m_device, pool, nullptr);
    KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, nullptr);
    KREL_LOADER_FN(vkDestroyShaderModule)(m_device, module, nullptr);
    KREL_LOADER_FN(vkDestroyPipelineLayout)(m_device, layout, nullptr);
    for (VkDescriptorSetLayout set : sets) {
        KREL_LOADER_FN(vkDestroyDescriptorSetLayout)(m_device, set, nullptr);
    }
}

// A dispatch with a group count of 0 is valid and does nothing: it records
// no job, logs nothing above INFO (the log file takes only the warning and
// error lines echoed to standard error, so the capture covers it; the file
// itself is shared with other test processes of the folder), and the
// command buffer runs to its fence.
TEST_F(DispatchLoaderTest, EmptyDispatchesAreSilentNoOps)
{
    VkPipelineLayoutCreateInfo layoutInfo{};
    layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_LOADER_FN(vkCreatePipelineLayout)(m_device, &layoutInfo, nullptr, &layout), VK_SUCCESS);
    VkShaderModule module = VK_NULL_HANDLE;
    const VkPipeline pipeline = ProbePipeline(layout, module);
    VkCommandPool pool = VK_NULL_HANDLE;
    const VkCommandBuffer cb = BegunBuffer(pool, pipeline);

    testing::internal::CaptureStderr();
    KREL_LOADER_FN(vkCmdDispatch)(cb, 0, 1, 1);
    KREL_LOADER_FN(vkCmdDispatch)(cb, 1, 0, 1);
    KREL_LOADER_FN(vkCmdDispatch)(cb, 1, 1, 0);
    KREL_LOADER_FN(vkCmdDispatchBase)(cb, 2, 0, 0, 0, 1, 1);
    const VkResult ended = KREL_LOADER_FN(vkEndCommandBuffer)(cb);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(ended, VK_SUCCESS);
    EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;

    const uint32_t queueId = QueueId(m_queues[0]);
    KmdModelResetLog();
    SubmitAndWait(cb);
    EXPECT_EQ(KmdModelQueueCpFault(queueId), 0u);
    std::vector<KmdModelJob> jobs(64);
    jobs.resize(KmdModelQueueJobs(queueId, jobs.data(), jobs.size()));
    for (const KmdModelJob& job : jobs) {
        EXPECT_NE(job.type, static_cast<uint32_t>(GPU_JDH_JOB_TYPE_COMPUTE));
    }

    KREL_LOADER_FN(vkDestroyCommandPool)(m_device, pool, nullptr);
    KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, nullptr);
    KREL_LOADER_FN(vkDestroyShaderModule)(m_device, module, nullptr);
    KREL_LOADER_FN(vkDestroyPipelineLayout)(m_device, layout, nullptr);
}
