// A graphics create info as the driver keeps it: the application's
// arrays are copied during vkCreateGraphicsPipelines, so an application
// that frees them as soon as the call returns (under the address
// sanitizer) has a pipeline whose every derived field matches one made
// from arrays that stay, and that binds as well.  A pipeline without a
// render pass or rendering info is made with no attachment and a warning.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/glsl_words.h"
#include "umd/vulkan/api/tests/loader_device.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/pipeline/pipeline.h"

namespace {
// Its own namespace: the loader tests are compiled in batches.
namespace graphics_create_info_loader {

// The inputs match the attributes CreateInfoArrays describes: location 0 is a vec4 and location 1
// a vec2. kFragment reads vUv at location 0, so the two strings have to change together.
const char* const kVertex =
    "#version 450\nlayout(location = 0) in vec4 position;\nlayout(location = 1) in vec2 uv;\n"
    "layout(location = 0) out vec2 vUv;\nvoid main() { vUv = uv; gl_Position = position; }\n";
const char* const kFragment =
    "#version 450\nlayout(location = 0) in vec2 vUv;\nlayout(location = 0) out vec4 colour;\n"
    "void main() { colour = vec4(vUv, 0.0, 1.0); }\n";

// Everything a create info points at, in one heap block the test can free.
struct CreateInfoArrays {
    // The structures below point at one another's members, so an object must stay where it was
    // built. A copy's info would still lead into the first object's arrays.
    VkPipelineShaderStageCreateInfo stages[2]{};
    VkVertexInputBindingDescription bindings[2]{};
    VkVertexInputAttributeDescription attributes[2]{};
    VkVertexInputBindingDivisorDescriptionEXT divisor{};
    VkPipelineVertexInputDivisorStateCreateInfoEXT divisors{};
    VkPipelineVertexInputStateCreateInfo vertexInput{};
    VkPipelineInputAssemblyStateCreateInfo inputAssembly{};
    VkViewport viewport{};
    VkRect2D scissor{};
    VkPipelineViewportStateCreateInfo viewportState{};
    VkPipelineRasterizationDepthClipStateCreateInfoEXT depthClip{};
    VkPipelineRasterizationStateCreateInfo rasterization{};
    // A member of its own because the multisample state takes the mask by pointer. One 32-bit word
    // is enough for four samples.
    VkSampleMask sampleMask = 0;
    VkPipelineMultisampleStateCreateInfo multisample{};
    VkPipelineDepthStencilStateCreateInfo depthStencil{};
    VkPipelineColorBlendAttachmentState blendAttachment{};
    VkPipelineColorBlendStateCreateInfo colorBlend{};
    VkDynamicState dynamicStates[2]{};
    VkPipelineDynamicStateCreateInfo dynamic{};
    VkGraphicsPipelineCreateInfo info{};

    // Fills the members and links them from info down. The handles are stored as given and stay
    // the caller's. A null pass is allowed and gives a create info with neither a render pass nor
    // a pNext chain.
    CreateInfoArrays(VkShaderModule vertex, VkShaderModule fragment, VkPipelineLayout layout, VkRenderPass pass)
    {
        // The entry name "main" is a string literal, so it outlives the block. Freeing the block
        // takes away the structures and arrays but not the name.
        stages[0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT,
                     vertex, "main", nullptr};
        stages[1] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT,
                     fragment, "main", nullptr};
        // Bindings 3 and 5 leave gaps on purpose of the checks: a driver table indexed by binding
        // number has strides at 3 and 5, while one indexed by array position would have them at 0
        // and 1.
        bindings[0] = {3, 16, VK_VERTEX_INPUT_RATE_VERTEX};
        bindings[1] = {5, 8, VK_VERTEX_INPUT_RATE_INSTANCE};
        attributes[0] = {0, 3, VK_FORMAT_R32G32B32A32_SFLOAT, 0};
        attributes[1] = {1, 5, VK_FORMAT_R32G32_SFLOAT, 0};
        // Binding 5 steps once every 3 instances: counting from instance 0, instances 0 to 2 read
        // element 0 and 3 to 5 read element 1. Vulkan accepts a divisor for an instance-rate
        // binding, which binding 5 is.
        divisor = {5, 3};
        divisors = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_DIVISOR_STATE_CREATE_INFO_EXT, nullptr, 1, &divisor};
        vertexInput = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO, &divisors, 0, 2, bindings, 2,
                       attributes};
        inputAssembly = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO, nullptr, 0,
                         VK_PRIMITIVE_TOPOLOGY_LINE_STRIP, VK_TRUE};
        // The viewport spans x 2 to 42 and y 4 to 28 with depths 0.25 to 0.75. No two of its six
        // values are equal, so a swapped field shows in the checks.
        viewport = {2.0f, 4.0f, 40.0f, 24.0f, 0.25f, 0.75f};
        scissor = {{1, 3}, {30, 20}};
        viewportState = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO, nullptr, 0, 1, &viewport, 1,
                         &scissor};
        // Hangs on the rasterization state's pNext as the divisor state hangs on the vertex
        // input's, so the freed block also holds structures the driver can reach through a chain
        // alone.
        depthClip = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_DEPTH_CLIP_STATE_CREATE_INFO_EXT, nullptr, 0, VK_TRUE};
        rasterization = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO,
                         &depthClip,
                         0,
                         VK_FALSE,
                         VK_FALSE,
                         VK_POLYGON_MODE_FILL,
                         VK_CULL_MODE_BACK_BIT,
                         VK_FRONT_FACE_CLOCKWISE,
                         VK_TRUE,
                         1.5f,
                         0.0f,
                         2.0f,
                         1.0f};
        // 0x5 is binary 0101: samples 0 and 2 of the four are kept.
        sampleMask = 0x5;
        multisample = {VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO,
                       nullptr,
                       0,
                       VK_SAMPLE_COUNT_4_BIT,
                       VK_FALSE,
                       0.0f,
                       &sampleMask,
                       VK_TRUE,
                       VK_FALSE};
        depthStencil.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
        depthStencil.depthTestEnable = VK_TRUE;
        depthStencil.depthWriteEnable = VK_TRUE;
        depthStencil.depthCompareOp = VK_COMPARE_OP_LESS_OR_EQUAL;
        depthStencil.stencilTestEnable = VK_TRUE;
        // The order is fail, pass, depth-fail, compare, compare mask, write mask, reference. The
        // back face differs from the front in all seven, so the two can be told apart.
        depthStencil.front = {VK_STENCIL_OP_KEEP, VK_STENCIL_OP_REPLACE, VK_STENCIL_OP_KEEP, VK_COMPARE_OP_EQUAL,
                              0xF0, 0x0F, 7};
        depthStencil.back = {VK_STENCIL_OP_ZERO, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_INVERT, VK_COMPARE_OP_GREATER,
                             0xFF, 0x33, 9};
        // The write mask 0xB is red 1, green 2 and alpha 8; blue, 4, is left out.
        blendAttachment = {VK_TRUE,
                           VK_BLEND_FACTOR_SRC_ALPHA,
                           VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
                           VK_BLEND_OP_ADD,
                           VK_BLEND_FACTOR_ONE,
                           VK_BLEND_FACTOR_ZERO,
                           VK_BLEND_OP_ADD,
                           0xB};
        colorBlend = {VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO,
                      nullptr,
                      0,
                      VK_FALSE,
                      VK_LOGIC_OP_AND,
                      1,
                      &blendAttachment,
                      {0.125f, 0.25f, 0.5f, 1.0f}};
        // Neither state overlaps with the static viewport, scissor or blend constants, so those
        // keep the values given above, while the pipeline's dynamic mask still becomes non-zero.
        dynamicStates[0] = VK_DYNAMIC_STATE_LINE_WIDTH;
        dynamicStates[1] = VK_DYNAMIC_STATE_DEPTH_BOUNDS;
        dynamic = {VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO, nullptr, 0, 2, dynamicStates};
        info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
        info.stageCount = 2;
        info.pStages = stages;
        info.pVertexInputState = &vertexInput;
        info.pInputAssemblyState = &inputAssembly;
        info.pViewportState = &viewportState;
        info.pRasterizationState = &rasterization;
        info.pMultisampleState = &multisample;
        info.pDepthStencilState = &depthStencil;
        info.pColorBlendState = &colorBlend;
        info.pDynamicState = &dynamic;
        info.layout = layout;
        info.renderPass = pass;
    }
};

// Holds the modules, an empty layout and the pass that both tests build their create infos from,
// and the pipelines Create made, which live until TearDown.
class GraphicsCreateInfoLoaderTest : public LoaderDevice {
protected:
    void SetUp() override
    {
        // A fatal failure in the base SetUp returns from that function alone, so it is asked for
        // here before m_device is used.
        LoaderDevice::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        const std::vector<uint32_t> vertex = GlslWords(kVertex, GLSLANG_STAGE_VERTEX);
        const std::vector<uint32_t> fragment = GlslWords(kFragment, GLSLANG_STAGE_FRAGMENT);
        ASSERT_FALSE(vertex.empty());
        ASSERT_FALSE(fragment.empty());
        m_vertex = ShaderModule(vertex.data(), vertex.size() * 4, nullptr);
        m_fragment = ShaderModule(fragment.data(), fragment.size() * 4, nullptr);
        VkPipelineLayoutCreateInfo layout{};
        layout.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        ASSERT_EQ(KREL_LOADER_FN(vkCreatePipelineLayout)(m_device, &layout, nullptr, &m_layout), VK_SUCCESS);
        // One subpass with a four-sample colour and depth-stencil target.
        VkAttachmentDescription attachments[2] = {};
        attachments[0].format = VK_FORMAT_R8G8B8A8_UNORM;
        attachments[1].format = VK_FORMAT_D24_UNORM_S8_UINT;
        // initialLayout stays zero, which is undefined; that fits attachments whose old contents
        // are cleared. The four samples have to match the pipeline's multisample state.
        for (VkAttachmentDescription& a : attachments) {
            a.samples = VK_SAMPLE_COUNT_4_BIT;
            a.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
            a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
            a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_STORE;
            a.finalLayout = VK_IMAGE_LAYOUT_GENERAL;
        }
        const VkAttachmentReference colour{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        const VkAttachmentReference depth{1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
        VkSubpassDescription subpass{};
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        subpass.colorAttachmentCount = 1;
        subpass.pColorAttachments = &colour;
        subpass.pDepthStencilAttachment = &depth;
        const VkRenderPassCreateInfo pass{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO, nullptr, 0, 2, attachments, 1,
                                          &subpass, 0, nullptr};
        ASSERT_EQ(KREL_LOADER_FN(vkCreateRenderPass)(m_device, &pass, nullptr, &m_pass), VK_SUCCESS);
    }

    // Also runs after a SetUp that stopped halfway. Handles not yet made are still null, which the
    // destroy calls ignore. The base comes last, after the final use of m_device.
    void TearDown() override
    {
        if (m_device != VK_NULL_HANDLE) {
            for (VkPipeline pipeline : m_pipelines) {
                KREL_LOADER_FN(vkDestroyPipeline)(m_device, pipeline, nullptr);
            }
            KREL_LOADER_FN(vkDestroyRenderPass)(m_device, m_pass, nullptr);
            KREL_LOADER_FN(vkDestroyPipelineLayout)(m_device, m_layout, nullptr);
            KREL_LOADER_FN(vkDestroyShaderModule)(m_device, m_vertex, nullptr);
            KREL_LOADER_FN(vkDestroyShaderModule)(m_device, m_fragment, nullptr);
        }
        LoaderDevice::TearDown();
    }

    // Makes one pipeline and keeps it for TearDown. A failed creation is recorded without stopping
    // the test and returns null, so callers assert the handle before they look behind it.
    VkPipeline Create(const VkGraphicsPipelineCreateInfo& info)
    {
        VkPipeline pipeline = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkCreateGraphicsPipelines)(m_device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline),
                  VK_SUCCESS);
        if (pipeline != VK_NULL_HANDLE) {
            m_pipelines.push_back(pipeline);
        }
        return pipeline;
    }

    // Records one bind of the pipeline; VK_SUCCESS from vkEndCommandBuffer
    // tells that the bind found its state.
    VkResult Bind(VkPipeline pipeline)
    {
        const VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
        VkCommandPool pool = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkCreateCommandPool)(m_device, &poolInfo, nullptr, &pool), VK_SUCCESS);
        VkCommandBuffer cb = VK_NULL_HANDLE;
        BeginPrimary(pool, cb);
        KREL_LOADER_FN(vkCmdBindPipeline)(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        // The result is taken before the pool goes, since destroying the pool frees the command
        // buffer with it.
        const VkResult result = KREL_LOADER_FN(vkEndCommandBuffer)(cb);
        KREL_LOADER_FN(vkDestroyCommandPool)(m_device, pool, nullptr);
        return result;
    }

    VkShaderModule m_vertex = VK_NULL_HANDLE;
    VkShaderModule m_fragment = VK_NULL_HANDLE;
    VkPipelineLayout m_layout = VK_NULL_HANDLE;
    VkRenderPass m_pass = VK_NULL_HANDLE;
    std::vector<VkPipeline> m_pipelines;
};

// Reads the driver's object straight from the handle, which holds as long as no layer wraps
// handles. The reference is good while the pipeline lives.
const Core::PipelineInfo& InfoOf(VkPipeline pipeline)
{
    return reinterpret_cast<const Core::Pipeline*>(pipeline)->GetInfo();
}

TEST_F(GraphicsCreateInfoLoaderTest, ArraysFreedRightAfterCreationLeaveEveryDerivedFieldAsGiven)
{
    // The application's block goes as soon as the call returns; the
    // sanitizer reports any later read of it.
    auto freed = std::make_unique<CreateInfoArrays>(m_vertex, m_fragment, m_layout, m_pass);
    // The order matters: the block is freed before anything of the early pipeline is inspected or
    // bound, so a pointer kept into it would be followed after its memory is gone.
    const VkPipeline early = Create(freed->info);
    freed.reset();
    const CreateInfoArrays kept(m_vertex, m_fragment, m_layout, m_pass);
    const VkPipeline late = Create(kept.info);
    ASSERT_NE(early, VK_NULL_HANDLE);
    ASSERT_NE(late, VK_NULL_HANDLE);

    const Core::PipelineInfo& info = InfoOf(early);
    // Traced from the arrays: bindings[0] is {3, 16}, so slot 3 holds 16; bindings[1] is {5, 8},
    // so slot 5 holds 8. Slot 0 was not described and holds the unused mark. attributeBinding is
    // indexed by location and holds the binding.
    EXPECT_EQ(info.bindingStride[3], 16u);
    EXPECT_EQ(info.bindingStride[5], 8u);
    EXPECT_EQ(info.bindingStride[0], Core::PIPELINE_SLOT_UNUSED);
    EXPECT_EQ(info.attributeBinding[0], 3u);
    EXPECT_EQ(info.attributeBinding[1], 5u);
    EXPECT_EQ(info.staticViewport.x, 2.0f);
    EXPECT_EQ(info.staticViewport.height, 24.0f);
    EXPECT_EQ(info.staticViewport.maxDepth, 0.75f);
    EXPECT_EQ(info.staticScissor.offset.y, 3);
    EXPECT_EQ(info.staticScissor.extent.width, 30u);
    const float constants[4] = {0.125f, 0.25f, 0.5f, 1.0f};
    EXPECT_EQ(std::memcmp(info.blendConstants, constants, sizeof(constants)), 0);
    EXPECT_EQ(info.sampleCount, 4u);
    EXPECT_EQ(info.primitiveRestartUsed, 1u);
    EXPECT_EQ(info.dsState.depthTestEnable, 1u);
    EXPECT_EQ(info.dsState.stencilTestEnable, 1u);
    EXPECT_EQ(info.dsState.depthCompareOp, uint32_t{VK_COMPARE_OP_LESS_OR_EQUAL});
    // Only non-zero is asked here; the exact mask is compared with the twin's below.
    EXPECT_NE(info.dynamicStateMask, 0u);

    // Every field the pipeline derived is the one a pipeline whose arrays
    // stay derives.
    const Core::PipelineInfo& twin = InfoOf(late);
    // Compares the whole arrays, unused slots included, so a stray value in a slot the create info
    // does not name is found too.
    EXPECT_EQ(std::memcmp(info.bindingStride, twin.bindingStride, sizeof(info.bindingStride)), 0);
    EXPECT_EQ(std::memcmp(info.attributeBinding, twin.attributeBinding, sizeof(info.attributeBinding)), 0);
    EXPECT_EQ(std::memcmp(&info.staticViewport, &twin.staticViewport, sizeof(info.staticViewport)), 0);
    EXPECT_EQ(std::memcmp(&info.staticScissor, &twin.staticScissor, sizeof(info.staticScissor)), 0);
    EXPECT_EQ(std::memcmp(info.blendConstants, twin.blendConstants, sizeof(info.blendConstants)), 0);
    EXPECT_EQ(info.dynamicStateMask, twin.dynamicStateMask);
    EXPECT_EQ(info.sampleMask, twin.sampleMask);
    EXPECT_EQ(info.cullMode, twin.cullMode);
    EXPECT_EQ(info.frontFace, twin.frontFace);
    EXPECT_EQ(info.topology, twin.topology);
    EXPECT_EQ(info.primitiveType, twin.primitiveType);
    EXPECT_EQ(info.depthBiasConstantFactor, twin.depthBiasConstantFactor);
    EXPECT_EQ(info.alphaToCoverage, twin.alphaToCoverage);
    EXPECT_EQ(info.dsState.stencilOps.front.compareOp, twin.dsState.stencilOps.front.compareOp);
    EXPECT_EQ(info.dsState.stencilOps.back.depthFailOp, twin.dsState.stencilOps.back.depthFailOp);
    EXPECT_EQ(info.preJudged.czFlags, twin.preJudged.czFlags);
    EXPECT_EQ(info.preJudged.czReasons, twin.preJudged.czReasons);
    EXPECT_EQ(info.ldStOp.writeBackMask, twin.ldStOp.writeBackMask);
    EXPECT_EQ(info.ldStOp.depthStencilReadBack, twin.ldStOp.depthStencilReadBack);
    EXPECT_EQ(info.GetVertexInputBindingNum(), twin.GetVertexInputBindingNum());
    // The bind-time words name the pipeline's own state image, the rest
    // are the same word for word.
    const auto& earlyWords = reinterpret_cast<const Core::Pipeline*>(early)->GetPso1Payloads();
    const auto& lateWords = reinterpret_cast<const Core::Pipeline*>(late)->GetPso1Payloads();
    // Equal sizes are asserted first, so the loop's index stays inside both lists.
    ASSERT_EQ(earlyWords.Size(), lateWords.Size());
    for (uint64_t i = 0; i < earlyWords.Size(); ++i) {
        EXPECT_EQ(earlyWords[i], lateWords[i]) << i;
    }
    // The bind comes last and runs with the application's block long freed.
    EXPECT_EQ(Bind(early), VK_SUCCESS);
}

TEST_F(GraphicsCreateInfoLoaderTest, WithoutRenderPassOrRenderingInfoThePipelineHasNoAttachment)
{
    // The null pass, with info.pNext also null, leaves the driver no source for attachment
    // formats.
    CreateInfoArrays arrays(m_vertex, m_fragment, m_layout, VK_NULL_HANDLE);
    // Without attachments the depth-stencil and colour-blend states are
    // ignored, whatever they point at.
    arrays.info.pDepthStencilState = nullptr;
    arrays.info.pColorBlendState = nullptr;
    arrays.info.pMultisampleState = nullptr;
    // Made before the creation so that it catches the line the creation logs. The text below is
    // matched as the driver spells it, so the two have to change together.
    TestSupport::LogLines log;
    const VkPipeline pipeline = Create(arrays.info);
    ASSERT_NE(pipeline, VK_NULL_HANDLE);
    EXPECT_EQ(log.Count("VK", "WARNING", "VULKAN: no attachmnet in dynamic rendering."), 1) << log.Text();
    EXPECT_EQ(InfoOf(pipeline).subpass.colorAttachmentCount, 0u);
    EXPECT_FALSE(InfoOf(pipeline).subpass.hasDepth);
}

}  // namespace graphics_create_info_loader
}  // namespace
