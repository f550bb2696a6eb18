// Conditional dispatches through the system loader with the Khronos
// validation layer on, on the emulated device: the device reads the
// predicate when it runs the command buffer, so one recording runs or
// skips its dispatch by the value the host wrote before each submission.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "platform/kmd/kmd_model.h"
#include "umd/desc/jdh.h"
#include "validated_loader.h"

namespace conditional_loader {

constexpr uint64_t kFenceNs = 20'000'000'000ULL;
const char* const kCompute = "#version 450\nlayout(local_size_x = 4) in;\nvoid main() {}\n";

class ConditionalLoaderTest : public ValidatedLoader::Fixture {
protected:
    void SetUp() override
    {
        VkPhysicalDeviceConditionalRenderingFeaturesEXT conditional{};
        conditional.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CONDITIONAL_RENDERING_FEATURES_EXT;
        conditional.conditionalRendering = VK_TRUE;
        ASSERT_NO_FATAL_FAILURE(SetUpDevice({"VK_EXT_conditional_rendering"}, &conditional));
    }

    // A command buffer of one 2 x 3 x 1 dispatch under conditional
    // rendering from offset 8 of the predicate buffer.
    VkCommandBuffer Record(VkConditionalRenderingFlagsEXT flags)
    {
        const VkCommandBuffer cb = BegunWithPipeline(0);
        const VkConditionalRenderingBeginInfoEXT info{VK_STRUCTURE_TYPE_CONDITIONAL_RENDERING_BEGIN_INFO_EXT, nullptr,
                                                      m_buffer, 8, flags};
        Fn<PFN_vkCmdBeginConditionalRenderingEXT>("vkCmdBeginConditionalRenderingEXT")(cb, &info);
        Fn<PFN_vkCmdDispatch>("vkCmdDispatch")(cb, 2, 3, 1);
        Fn<PFN_vkCmdEndConditionalRenderingEXT>("vkCmdEndConditionalRenderingEXT")(cb);
        EXPECT_EQ(Fn<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(cb), VK_SUCCESS);
        return cb;
    }

    // Submits cb, waits for it and answers the jobs it ran.
    std::vector<KmdModelJob> Run(VkCommandBuffer cb)
    {
        const std::vector<KmdModelJob> before = Jobs();
        if (m_fence == VK_NULL_HANDLE) {
            const VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
            EXPECT_EQ(Fn<PFN_vkCreateFence>("vkCreateFence")(m_device, &fenceInfo, nullptr, &m_fence), VK_SUCCESS);
        } else {
            EXPECT_EQ(Fn<PFN_vkResetFences>("vkResetFences")(m_device, 1, &m_fence), VK_SUCCESS);
        }
        const VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &cb, 0, nullptr};
        EXPECT_EQ(Fn<PFN_vkQueueSubmit>("vkQueueSubmit")(m_queue, 1, &submit, m_fence), VK_SUCCESS);
        EXPECT_EQ(Fn<PFN_vkWaitForFences>("vkWaitForFences")(m_device, 1, &m_fence, VK_TRUE, kFenceNs), VK_SUCCESS);
        std::vector<KmdModelJob> jobs = Jobs();
        // The history keeps far more than these few submissions make.
        EXPECT_GE(jobs.size(), before.size());
        jobs.erase(jobs.begin(), jobs.begin() + static_cast<long>(std::min(before.size(), jobs.size())));
        return jobs;
    }

    uint8_t* m_predicate = nullptr;
};

}  // namespace conditional_loader

using conditional_loader::ConditionalLoaderTest;
using conditional_loader::kCompute;

// The same two recordings, plain and inverted, submitted after the host
// wrote each predicate: the compute job runs or is skipped (recorded as
// skipped, nothing read), and the null job after the pair always runs.
TEST_F(ConditionalLoaderTest, ADispatchRunsOrIsSkippedByThePredicateTheDeviceReads)
{
    ASSERT_NO_FATAL_FAILURE(HostVisibleBuffer(64, VK_BUFFER_USAGE_CONDITIONAL_RENDERING_BIT_EXT, m_predicate));
    ASSERT_NO_FATAL_FAILURE(ComputePipelineAndPool(kCompute));
    const VkCommandBuffer plain = Record(0);
    const VkCommandBuffer inverted = Record(VK_CONDITIONAL_RENDERING_INVERTED_BIT_EXT);
    ASSERT_FALSE(HasFailure());
    struct Case {
        const char* name;
        bool inverted;
        uint32_t predicate;
        bool runs;
    } cases[] = {
        {"zero", false, 0, false},
        {"non-zero", false, 5, true},
        {"only the high bit", false, 0x80000000U, true},
        {"inverted, zero", true, 0, true},
        {"inverted, non-zero", true, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The word before the predicate's is not read.
        memset(m_predicate, 0xFF, 8);
        memcpy(m_predicate + 8, &c.predicate, 4);
        const std::vector<KmdModelJob> jobs = Run(c.inverted ? inverted : plain);
        EXPECT_EQ(KmdModelQueueCpFault(QueueId()), 0u);
        std::vector<KmdModelJob> compute;
        size_t after = jobs.size();
        for (size_t i = 0; i < jobs.size(); ++i) {
            if (jobs[i].type == GPU_JDH_JOB_TYPE_COMPUTE) {
                compute.push_back(jobs[i]);
                after = i + 1;
            }
        }
        ASSERT_EQ(compute.size(), 1u);
        EXPECT_EQ(compute[0].skipped, c.runs ? 0u : 1u);
        if (c.runs) {
            EXPECT_EQ(compute[0].groups[0], 2u);
            EXPECT_EQ(compute[0].groups[1], 3u);
            EXPECT_NE(compute[0].followedCount, 0u);
        } else {
            EXPECT_EQ(compute[0].followedCount, 0u);
        }
        // Every job after the dispatch ran.
        ASSERT_LT(after, jobs.size());
        for (size_t i = after; i < jobs.size(); ++i) {
            EXPECT_EQ(jobs[i].skipped, 0u) << i;
        }
    }
    EXPECT_EQ(m_reports.errors, 0) << m_reports.first;
    EXPECT_EQ(m_reports.warnings, 0) << m_reports.first;
}
