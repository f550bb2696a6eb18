// Conditional dispatches through the system loader with the Khronos
// validation layer on, on the emulated device: the device reads the
// predicate when it runs the command buffer, so one recording runs or
// skips its dispatch by the value the host wrote before each submission.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/empty_pass.h"
#include "umd/vulkan/api/tests/pass_pipeline_info.h"
#include "platform/kmd/kmd_model.h"
#include "umd/desc/jdh.h"
#include "umd/vulkan/api/tests/validated_loader.h"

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


// Draws of a pass under conditional rendering, begun before the pass or
// inside it: the device skips the binning job of the draw when the
// predicate fails and runs it when it holds.  The dummy draw the pass ends
// with comes after the last render-enable and runs either way, as do the
// jobs that perform the pass itself, without a fault.
TEST_F(ConditionalLoaderTest, ADrawInAPassRunsOrIsSkippedByThePredicate)
{
    ASSERT_NO_FATAL_FAILURE(HostVisibleBuffer(64, VK_BUFFER_USAGE_CONDITIONAL_RENDERING_BIT_EXT, m_predicate));
    ASSERT_NO_FATAL_FAILURE(ComputePipelineAndPool(kCompute));
    EmptyPass pass;
    ASSERT_NO_FATAL_FAILURE(::CreateEmptyPass(m_device, Fn<PFN_vkCreateRenderPass>("vkCreateRenderPass"),
                                              Fn<PFN_vkCreateFramebuffer>("vkCreateFramebuffer"), {64, 64}, 1, pass));
    const char* const sources[] = {"#version 450\nvoid main() { gl_Position = vec4(0.0, 0.0, 0.0, 1.0); }\n",
                                   "#version 450\nvoid main() {}\n"};
    const glslang_stage_t kinds[] = {GLSLANG_STAGE_VERTEX, GLSLANG_STAGE_FRAGMENT};
    VkShaderModule modules[2] = {};
    Core::HostMemAllocator host;
    for (int i = 0; i < 2; ++i) {
        Core::ShaderGenerator::SpvBinary* binary = Core::ShaderGenerator::ConvertGlslToSpv(sources[i], kinds[i], host);
        ASSERT_NE(binary, nullptr);
        const VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0,
                                            binary->GetSize(), binary->GetCode()};
        const VkResult made = Fn<PFN_vkCreateShaderModule>("vkCreateShaderModule")(m_device, &info, nullptr,
                                                                                     &modules[i]);
        host.DeleteObject(binary);
        ASSERT_EQ(made, VK_SUCCESS);
    }
    PassPipelineInfo pipelineInfo(pass.extent);
    pipelineInfo.Stages(modules[0], modules[1]);
    pipelineInfo.info.layout = m_layout;
    pipelineInfo.info.renderPass = pass.pass;
    VkPipeline graphics = VK_NULL_HANDLE;
    ASSERT_EQ(Fn<PFN_vkCreateGraphicsPipelines>("vkCreateGraphicsPipelines")(m_device, VK_NULL_HANDLE, 1,
                                                                            &pipelineInfo.info, nullptr, &graphics),
              VK_SUCCESS);

    const VkConditionalRenderingBeginInfoEXT condition{VK_STRUCTURE_TYPE_CONDITIONAL_RENDERING_BEGIN_INFO_EXT,
                                                       nullptr, m_buffer, 8, 0};
    auto beginConditional =
        Fn<PFN_vkCmdBeginConditionalRenderingEXT>("vkCmdBeginConditionalRenderingEXT");
    auto endConditional = Fn<PFN_vkCmdEndConditionalRenderingEXT>("vkCmdEndConditionalRenderingEXT");
    const VkRenderPassBeginInfo begin = pass.Begin();
    VkCommandBuffer recorded[2] = {};
    for (int inside = 0; inside < 2; ++inside) {
        const VkCommandBuffer cb = BegunWithPipeline(0);
        if (inside == 0) {
            beginConditional(cb, &condition);
        }
        Fn<PFN_vkCmdBeginRenderPass>("vkCmdBeginRenderPass")(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
        Fn<PFN_vkCmdBindPipeline>("vkCmdBindPipeline")(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, graphics);
        if (inside == 1) {
            beginConditional(cb, &condition);
        }
        Fn<PFN_vkCmdDraw>("vkCmdDraw")(cb, 3, 1, 0, 0);
        if (inside == 1) {
            endConditional(cb);
        }
        Fn<PFN_vkCmdEndRenderPass>("vkCmdEndRenderPass")(cb);
        if (inside == 0) {
            endConditional(cb);
        }
        EXPECT_EQ(Fn<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(cb), VK_SUCCESS);
        recorded[inside] = cb;
    }
    ASSERT_FALSE(HasFailure());
    for (int inside = 0; inside < 2; ++inside) {
        for (const uint32_t predicate : {0U, 7U}) {
            SCOPED_TRACE(std::string(inside != 0 ? "begun inside the pass" : "begun before the pass") +
                         (predicate != 0 ? ", non-zero" : ", zero"));
            memcpy(m_predicate + 8, &predicate, 4);
            const std::vector<KmdModelJob> jobs = Run(recorded[inside]);
            EXPECT_EQ(KmdModelQueueCpFault(QueueId()), 0u);
            std::vector<KmdModelJob> binning;
            uint32_t others = 0;
            for (const KmdModelJob& job : jobs) {
                if (job.type == GPU_JDH_JOB_TYPE_BINNING) {
                    binning.push_back(job);
                } else {
                    ++others;
                    EXPECT_EQ(job.skipped, 0u) << job.type;
                }
            }
            // The draw, then the dummy draw.
            ASSERT_EQ(binning.size(), 2u);
            EXPECT_EQ(binning[0].skipped, predicate != 0 ? 0u : 1u);
            EXPECT_EQ(binning[1].skipped, 0u);
            EXPECT_GE(others, 1u);
        }
    }
    (void)Fn<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle")(m_device);
    Fn<PFN_vkDestroyPipeline>("vkDestroyPipeline")(m_device, graphics, nullptr);
    for (VkShaderModule module : modules) {
        Fn<PFN_vkDestroyShaderModule>("vkDestroyShaderModule")(m_device, module, nullptr);
    }
    Fn<PFN_vkDestroyFramebuffer>("vkDestroyFramebuffer")(m_device, pass.framebuffer, nullptr);
    Fn<PFN_vkDestroyRenderPass>("vkDestroyRenderPass")(m_device, pass.pass, nullptr);
    EXPECT_EQ(m_reports.errors, 0) << m_reports.first;
    EXPECT_EQ(m_reports.warnings, 0) << m_reports.first;
}
