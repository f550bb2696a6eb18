// A draw with a pipeline the entry points created from a vertex and
// fragment pair (their conversion of the application's create info and
// the stand-in compiler behind it), in a render pass submitted to the
// emulated device: the draw runs and the fence signals.  The same pass
// with a stand-in program, and what its jobs hold, is the draw folder's
// own test.
#include <gtest/gtest.h>

#include <vector>

#include "platform/kmd/kmd_model.h"
#include "umd/vulkan/api/tests/recording_fixture.h"
#include "umd/desc/jdh.h"
#include "umd/vulkan/shader/compile/spv_binary.h"

namespace {

// Takes two small GLSL shaders all the way to a finished GPU job through the public Vulkan calls.
// The test opens a queue, makes the pass and fence, turns the shaders into SPIR-V modules and a
// pipeline, then records, submits and waits for one draw. Only after the wait has succeeded does
// it ask the KMD model about faults and jobs, so those answers describe completed work. Handles
// held by the fixture are released in TearDown, while those local to the test are destroyed at its
// end.
constexpr uint64_t DRAW_FENCE_WAIT_NS = 20ull * 1000 * 1000 * 1000;

class DrawModelTest : public RecordingTest {
protected:
    // Runs even when an assertion ended the test early, so each handle is checked in case MakePass
    // never filled it. The base TearDown goes last because the destroy calls still need m_device.
    void TearDown() override
    {
        if (m_pass.framebuffer != VK_NULL_HANDLE) {
            vkDestroyFramebuffer(m_device, m_pass.framebuffer, nullptr);
        }
        if (m_pass.pass != VK_NULL_HANDLE) {
            vkDestroyRenderPass(m_device, m_pass.pass, nullptr);
        }
        if (m_fence != VK_NULL_HANDLE) {
            vkDestroyFence(m_device, m_fence, nullptr);
        }
        RecordingTest::TearDown();
    }

    // One subpass without attachments over a 64 x 32 frame buffer.
    void MakePass()
    {
        // A fatal assertion inside a helper returns only from that helper; the wrapper makes this
        // function stop as well.
        ASSERT_NO_FATAL_FAILURE(CreateEmptyPass({64, 32}, 1, m_pass));
        // With flags 0 the fence starts unsignalled, so a later successful wait can come only from
        // the submission.
        const VkFenceCreateInfo fence{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
        ASSERT_EQ(vkCreateFence(m_device, &fence, nullptr, &m_fence), VK_SUCCESS);
    }

    EmptyPass m_pass;
    VkFence m_fence = VK_NULL_HANDLE;
};

}  // namespace

TEST_F(DrawModelTest, ADrawWithACreatedPipelineCompletesWithItsFence)
{
    VkQueue queue = VK_NULL_HANDLE;
    Base::TriQueue* triple = nullptr;
    uint32_t queueId = 0;
    ASSERT_NO_FATAL_FAILURE(OpenFirstQueue(queue, triple, queueId));
    ASSERT_NO_FATAL_FAILURE(MakePass());
    // All three vertices land on one point, so the triangle has no area. The test judges
    // completion, not pixels.
    const char* const sources[] = {"#version 450\nvoid main() { gl_Position = vec4(0.0, 0.0, 0.0, 1.0); }\n",
                                   "#version 450\nlayout(location = 0) out vec4 c;\nvoid main() { c = vec4(1.0); }\n"};
    const glslang_stage_t kinds[] = {GLSLANG_STAGE_VERTEX, GLSLANG_STAGE_FRAGMENT};
    VkShaderModule modules[2] = {};
    Core::HostMemAllocator host;
    for (int i = 0; i < 2; ++i) {
        Core::ShaderGenerator::SpvBinary* spirv = Core::ShaderGenerator::ConvertGlslToSpv(sources[i], kinds[i], host);
        ASSERT_NE(spirv, nullptr);
        const VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, spirv->GetSize(),
                                            spirv->GetCode()};
        ASSERT_EQ(vkCreateShaderModule(m_device, &info, nullptr, &modules[i]), VK_SUCCESS);
        // The SPIR-V can go at once, as Vulkan does not need the code after vkCreateShaderModule
        // returns.
        host.DeleteObject(spirv);
    }
    VkPipelineLayoutCreateInfo layoutInfo{};
    layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreatePipelineLayout(m_device, &layoutInfo, nullptr, &layout), VK_SUCCESS);
    VkPipelineShaderStageCreateInfo stages[2] = {};
    for (int i = 0; i < 2; ++i) {
        stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stages[i].stage = i == 0 ? VK_SHADER_STAGE_VERTEX_BIT : VK_SHADER_STAGE_FRAGMENT_BIT;
        stages[i].module = modules[i];
        stages[i].pName = "main";
    }
    // No bindings or attributes: the vertex shader reads no inputs, so no vertex buffer is bound
    // before the draw.
    VkPipelineVertexInputStateCreateInfo vertexInput{};
    vertexInput.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    VkPipelineInputAssemblyStateCreateInfo inputAssembly{};
    inputAssembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    inputAssembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineRasterizationStateCreateInfo rasterization{};
    rasterization.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    // Any width other than 1.0 would need the wideLines feature.
    rasterization.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{};
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkGraphicsPipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vertexInput;
    info.pInputAssemblyState = &inputAssembly;
    info.pRasterizationState = &rasterization;
    info.pMultisampleState = &multisample;
    info.layout = layout;
    info.renderPass = m_pass.pass;
    VkPipeline pipeline = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateGraphicsPipelines(m_device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline), VK_SUCCESS);

    const VkRenderPassBeginInfo begin = m_pass.Begin();
    // The test never begins m_cb itself, so the fixture must hand it over already recording.
    vkCmdBeginRenderPass(m_cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(m_cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdDraw(m_cb, 3, 1, 0, 0);
    vkCmdEndRenderPass(m_cb);
    ASSERT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
    const VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &m_cb, 0, nullptr};
    ASSERT_EQ(vkQueueSubmit(queue, 1, &submit, m_fence), VK_SUCCESS);
    // A hung job gives VK_TIMEOUT after 20 seconds, which fails here instead of blocking forever.
    ASSERT_EQ(vkWaitForFences(m_device, 1, &m_fence, VK_TRUE, DRAW_FENCE_WAIT_NS), VK_SUCCESS);
    EXPECT_EQ(KmdModelQueueCpFault(queueId), 0u);
    std::vector<KmdModelJob> jobs(256);
    // The call fills up to 256 entries and the resize drops the unused tail: a return of 5 leaves
    // 5 jobs to scan.
    jobs.resize(KmdModelQueueJobs(queueId, jobs.data(), jobs.size()));
    size_t binning = 0;
    for (const KmdModelJob& job : jobs) {
        binning += job.type == GPU_JDH_JOB_TYPE_BINNING ? 1 : 0;
    }
    // Other job types are not counted, so the check holds whatever else the pass submits: one
    // draw, one binning job.
    EXPECT_EQ(binning, 1u);

    // Destroying these is allowed because the signalled fence shows the command buffer is no
    // longer in use.
    vkDestroyPipeline(m_device, pipeline, nullptr);
    vkDestroyPipelineLayout(m_device, layout, nullptr);
    vkDestroyShaderModule(m_device, modules[0], nullptr);
    vkDestroyShaderModule(m_device, modules[1], nullptr);
}
