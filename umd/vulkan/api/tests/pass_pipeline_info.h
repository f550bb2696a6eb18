// The create info of a graphics pipeline for a pass without attachments:
// no vertex input, triangle lists, one viewport and scissor over the
// frame, one sample.  It points into itself, so it is neither copied nor
// moved; set the stages, layout and pass (and anything a test needs
// beyond these), then pass `info`.
#ifndef UMD_VULKAN_API_TESTS_PASS_PIPELINE_INFO_H
#define UMD_VULKAN_API_TESTS_PASS_PIPELINE_INFO_H

#include <vulkan/vulkan_core.h>

struct PassPipelineInfo {
    explicit PassPipelineInfo(VkExtent2D extent)
        : viewport{0.0f, 0.0f, static_cast<float>(extent.width), static_cast<float>(extent.height), 0.0f, 1.0f},
          scissor{{0, 0}, extent}
    {
        vertexInput.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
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
        info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
        info.pVertexInputState = &vertexInput;
        info.pInputAssemblyState = &inputAssembly;
        info.pViewportState = &viewportState;
        info.pRasterizationState = &rasterization;
        info.pMultisampleState = &multisample;
    }
    PassPipelineInfo(const PassPipelineInfo&) = delete;
    PassPipelineInfo& operator=(const PassPipelineInfo&) = delete;

    // One four-float attribute read from binding 0 at a stride of 16.
    void OneVec4Input()
    {
        vertexInput.vertexBindingDescriptionCount = 1;
        vertexInput.pVertexBindingDescriptions = &binding;
        vertexInput.vertexAttributeDescriptionCount = 1;
        vertexInput.pVertexAttributeDescriptions = &attribute;
    }

    // A vertex and a fragment stage, both entering at "main".
    void Stages(VkShaderModule vertex, VkShaderModule fragment)
    {
        for (int i = 0; i < 2; ++i) {
            stages[i] = {};
            stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
            stages[i].stage = i == 0 ? VK_SHADER_STAGE_VERTEX_BIT : VK_SHADER_STAGE_FRAGMENT_BIT;
            stages[i].module = i == 0 ? vertex : fragment;
            stages[i].pName = "main";
        }
        info.stageCount = 2;
        info.pStages = stages;
    }

    // One more stage entering at "main", between those Stages set and
    // after any added before it: tessellation control, then evaluation,
    // then geometry, as a pipeline lists them.
    void AddStage(VkShaderStageFlagBits stage, VkShaderModule module)
    {
        if (info.stageCount < 2 || info.stageCount >= MAX_STAGES) {
            return;
        }
        stages[info.stageCount] = stages[info.stageCount - 1];
        VkPipelineShaderStageCreateInfo& added = stages[info.stageCount - 1];
        added.stage = stage;
        added.module = module;
        ++info.stageCount;
    }

    // Patches of `points` control points in place of triangle lists.
    void Patches(uint32_t points)
    {
        inputAssembly.topology = VK_PRIMITIVE_TOPOLOGY_PATCH_LIST;
        tessellation.sType = VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO;
        tessellation.patchControlPoints = points;
        info.pTessellationState = &tessellation;
    }

    VkViewport viewport;
    VkRect2D scissor;
    VkVertexInputBindingDescription binding{0, 16, VK_VERTEX_INPUT_RATE_VERTEX};
    VkVertexInputAttributeDescription attribute{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0};
    // Vertex, tessellation control and evaluation, geometry, fragment.
    static constexpr uint32_t MAX_STAGES = 5;
    VkPipelineShaderStageCreateInfo stages[MAX_STAGES] = {};
    VkPipelineVertexInputStateCreateInfo vertexInput{};
    VkPipelineInputAssemblyStateCreateInfo inputAssembly{};
    VkPipelineTessellationStateCreateInfo tessellation{};
    VkPipelineViewportStateCreateInfo viewportState{};
    VkPipelineRasterizationStateCreateInfo rasterization{};
    VkPipelineMultisampleStateCreateInfo multisample{};
    VkGraphicsPipelineCreateInfo info{};
};

#endif
