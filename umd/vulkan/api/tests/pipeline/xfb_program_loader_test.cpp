// A pipeline whose vertex stage captures its outputs, made through the
// system's loader on the emulated device: the slots the compiler lays out
// for a capturing vertex stage reach the program's transform-feedback
// record where the recording reads them; a stage that captures nothing
// leaves the record off.
#include <gtest/gtest.h>

#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/capturing_vertex_spirv.h"
#include "umd/vulkan/api/tests/glsl_words.h"
#include "umd/vulkan/api/tests/loader_device.h"
#include "umd/vulkan/api/tests/pass_pipeline_info.h"
#include "umd/vulkan/pipeline/pipeline.h"
#include "umd/vulkan/shader/program.h"

namespace {

class XfbProgramLoaderTest : public LoaderDevice {
protected:
    void SetUp() override
    {
        LoaderDevice::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_NO_FATAL_FAILURE(CreateEmptyPass({64, 64}, 1, m_pass));
        VkPipelineLayoutCreateInfo layoutInfo{};
        layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        ASSERT_EQ(KREL_LOADER_FN(vkCreatePipelineLayout)(m_device, &layoutInfo, nullptr, &m_layout), VK_SUCCESS);
        const std::vector<uint32_t> fragment =
            GlslWords("#version 450\nlayout(location = 0) in vec4 captured;\nvoid main() {}\n", GLSLANG_STAGE_FRAGMENT);
        ASSERT_FALSE(fragment.empty());
        m_fragment = ShaderModule(fragment.data(), fragment.size() * 4, nullptr);
        ASSERT_NE(m_fragment, VK_NULL_HANDLE);
    }

    void TearDown() override
    {
        if (m_device != VK_NULL_HANDLE) {
            for (VkPipeline pipeline : m_pipelines) {
                KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, nullptr);
            }
            for (VkShaderModule module : m_modules) {
                KREL_LOADER_FN(vkDestroyShaderModule)(m_device, module, nullptr);
            }
            KREL_LOADER_FN(vkDestroyShaderModule)(m_device, m_fragment, nullptr);
            KREL_LOADER_FN(vkDestroyPipelineLayout)(m_device, m_layout, nullptr);
            KREL_LOADER_FN(vkDestroyFramebuffer)(m_device, m_pass.framebuffer, nullptr);
            KREL_LOADER_FN(vkDestroyRenderPass)(m_device, m_pass.pass, nullptr);
        }
        LoaderDevice::TearDown();
    }

    // The program of a pipeline over the vertex module of `bytes` bytes of
    // code and the fragment stage.
    const Core::Program* Program(const uint32_t* code, size_t bytes)
    {
        m_modules.push_back(ShaderModule(code, bytes, nullptr));
        EXPECT_NE(m_modules.back(), VK_NULL_HANDLE);
        PassPipelineInfo pipeline(m_pass.extent);
        pipeline.Stages(m_modules.back(), m_fragment);
        pipeline.info.layout = m_layout;
        pipeline.info.renderPass = m_pass.pass;
        const VkGraphicsPipelineCreateInfo& info = pipeline.info;
        VkPipeline made = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkCreateGraphicsPipelines)(m_device, VK_NULL_HANDLE, 1, &info, nullptr, &made),
                  VK_SUCCESS);
        if (made == VK_NULL_HANDLE) {
            return nullptr;
        }
        m_pipelines.push_back(made);
        // Test hook: the object behind the handle.
        return reinterpret_cast<const Core::Pipeline*>(made)->GetProgram();
    }

    EmptyPass m_pass;
    VkPipelineLayout m_layout = VK_NULL_HANDLE;
    VkShaderModule m_fragment = VK_NULL_HANDLE;
    std::vector<VkShaderModule> m_modules;
    std::vector<VkPipeline> m_pipelines;
};

}  // namespace

TEST_F(XfbProgramLoaderTest, ACapturingVertexStageGivesTheProgramItsSlots)
{
    const std::vector<uint32_t> plain =
        GlslWords("#version 450\nlayout(location = 0) out vec4 captured;\n"
                  "void main() { captured = vec4(1.0); gl_Position = vec4(0.0, 0.0, 0.0, 1.0); }\n",
                  GLSLANG_STAGE_VERTEX);
    ASSERT_FALSE(plain.empty());
    const Core::Program* none = Program(plain.data(), plain.size() * 4);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->GetInfo().xfb.enabled, 0u);

    const Core::Program* program = Program(kCapturingVertexSpirv, sizeof(kCapturingVertexSpirv));
    ASSERT_NE(program, nullptr);
    const Core::XfbInfo& xfb = program->GetInfo().xfb;
    EXPECT_EQ(xfb.enabled, 1u);
    const uint8_t used[4] = {1, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(xfb.bufferUsed, xfb.bufferUsed + 4), std::vector<uint8_t>(used, used + 4));
    // No uniforms: the address slot at the table's start, the stride slot
    // after it, the vertex capacity after that; the stride in bytes is the
    // buffer's value.
    EXPECT_EQ(xfb.bufferValue[0], 16u);
    EXPECT_EQ(xfb.bufferDecoration[0], 0u);
    EXPECT_EQ(xfb.stride[0], 8u);
    EXPECT_EQ(xfb.auxValue, 16u);
}
