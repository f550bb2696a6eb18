// A render pass of graphics subpasses without attachments, so that nothing
// needs allocating behind it, and a framebuffer of the given size on it: the
// pass the recording and drawing tests begin.  Made with the commands the
// caller passes, the driver's own where it is linked in or the loader's.
#ifndef UMD_VULKAN_API_TESTS_EMPTY_PASS_H
#define UMD_VULKAN_API_TESTS_EMPTY_PASS_H

#include <gtest/gtest.h>

#include <vector>

#include <vulkan/vulkan_core.h>

struct EmptyPass {
    VkRenderPass pass = VK_NULL_HANDLE;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    VkExtent2D extent{};

    // Begins the pass over the whole framebuffer, with no clear values.
    VkRenderPassBeginInfo Begin() const
    {
        return {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, pass, framebuffer, {{0, 0}, extent}, 0, nullptr};
    }
};

// The create info of the pass alone, which points into it: neither copied
// nor moved.
struct EmptyPassInfo {
    explicit EmptyPassInfo(uint32_t subpasses, const void* next = nullptr) : descriptions(subpasses)
    {
        for (VkSubpassDescription& d : descriptions) {
            d = {};
            d.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        }
        info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
        info.pNext = next;
        info.subpassCount = subpasses;
        info.pSubpasses = descriptions.data();
    }
    EmptyPassInfo(const EmptyPassInfo&) = delete;
    EmptyPassInfo& operator=(const EmptyPassInfo&) = delete;

    std::vector<VkSubpassDescription> descriptions;
    VkRenderPassCreateInfo info{};
};

// The fixed-function states of a pipeline drawn in the empty pass: one
// four-float attribute from binding 0 (stride 16), a triangle list, a
// viewport and scissor over the extent, one sample, no blending.  The
// states point into the record: neither copied nor moved.
struct EmptyPassDrawStates {
    explicit EmptyPassDrawStates(VkExtent2D extent)
        : viewport{0.0f, 0.0f, float(extent.width), float(extent.height), 0.0f, 1.0f}, scissor{{0, 0}, extent}
    {
        vertexInput.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
        vertexInput.vertexBindingDescriptionCount = 1;
        vertexInput.pVertexBindingDescriptions = &binding;
        vertexInput.vertexAttributeDescriptionCount = 1;
        vertexInput.pVertexAttributeDescriptions = &attribute;
        inputAssembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
        inputAssembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        viewportState.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
        viewportState.viewportCount = 1;
        viewportState.pViewports = &viewport;
        viewportState.scissorCount = 1;
        viewportState.pScissors = &scissor;
        rasterization.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
        rasterization.lineWidth = 1.0f;
        multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
        multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    }
    EmptyPassDrawStates(const EmptyPassDrawStates&) = delete;
    EmptyPassDrawStates& operator=(const EmptyPassDrawStates&) = delete;

    // Points the pipeline's create info at the states.
    void Apply(VkGraphicsPipelineCreateInfo& info) const
    {
        info.pVertexInputState = &vertexInput;
        info.pInputAssemblyState = &inputAssembly;
        info.pViewportState = &viewportState;
        info.pRasterizationState = &rasterization;
        info.pMultisampleState = &multisample;
        info.pColorBlendState = &blend;
    }

    VkVertexInputBindingDescription binding{0, 16, VK_VERTEX_INPUT_RATE_VERTEX};
    VkVertexInputAttributeDescription attribute{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0};
    VkViewport viewport;
    VkRect2D scissor;
    VkPipelineVertexInputStateCreateInfo vertexInput{};
    VkPipelineInputAssemblyStateCreateInfo inputAssembly{};
    VkPipelineViewportStateCreateInfo viewportState{};
    VkPipelineRasterizationStateCreateInfo rasterization{};
    VkPipelineMultisampleStateCreateInfo multisample{};
    VkPipelineColorBlendStateCreateInfo blend{};
};

// One subpass unless asked for more; next extends the pass's create info.
// Callers wrap it in ASSERT_NO_FATAL_FAILURE.
inline void CreateEmptyPass(VkDevice device, PFN_vkCreateRenderPass createRenderPass,
                            PFN_vkCreateFramebuffer createFramebuffer, VkExtent2D extent, uint32_t layers,
                            EmptyPass& out, uint32_t subpasses = 1, const void* next = nullptr)
{
    const EmptyPassInfo info(subpasses, next);
    ASSERT_EQ(createRenderPass(device, &info.info, nullptr, &out.pass), VK_SUCCESS);
    const VkFramebufferCreateInfo framebuffer{
        VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, out.pass, 0, nullptr, extent.width, extent.height,
        layers};
    ASSERT_EQ(createFramebuffer(device, &framebuffer, nullptr, &out.framebuffer), VK_SUCCESS);
    out.extent = extent;
}

#endif
