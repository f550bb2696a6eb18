#ifndef UMD_VULKAN_API_TESTS_RESOLVING_SUBPASS_GROUP_H
#define UMD_VULKAN_API_TESTS_RESOLVING_SUBPASS_GROUP_H

#include <vulkan/vulkan_core.h>

#include <stdint.h>

// A render pass of three subpasses, each rendering a four-sample colour
// attachment (0 to 2) that it stores and resolves into a single-sample one
// (3 to 5), each after the first reading its predecessor's colour as an
// input by region: one local group whose resolves all come at its tail.
struct ResolvingSubpassGroup {
    ResolvingSubpassGroup()
    {
        for (uint32_t a = 0; a < 6; ++a) {
            attachments[a].format = VK_FORMAT_R8G8B8A8_UNORM;
            attachments[a].samples = a < 3 ? VK_SAMPLE_COUNT_4_BIT : VK_SAMPLE_COUNT_1_BIT;
            attachments[a].loadOp = a < 3 ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
            attachments[a].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            attachments[a].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
            attachments[a].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
            attachments[a].finalLayout = VK_IMAGE_LAYOUT_GENERAL;
        }
        for (uint32_t k = 0; k < 3; ++k) {
            colors[k] = {k, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
            resolves[k] = {3 + k, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
            inputs[k] = {k == 0 ? 0 : k - 1, VK_IMAGE_LAYOUT_GENERAL};
            subpasses[k].pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
            subpasses[k].colorAttachmentCount = 1;
            subpasses[k].pColorAttachments = &colors[k];
            subpasses[k].pResolveAttachments = &resolves[k];
            if (k > 0) {
                subpasses[k].inputAttachmentCount = 1;
                subpasses[k].pInputAttachments = &inputs[k];
                dependencies[k - 1] = {k - 1, k, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                                       VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                                       VK_ACCESS_INPUT_ATTACHMENT_READ_BIT, VK_DEPENDENCY_BY_REGION_BIT};
            }
        }
        info = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO, nullptr, 0, 6, attachments, 3, subpasses, 2, dependencies};
    }
    // info points into this object.
    ResolvingSubpassGroup(const ResolvingSubpassGroup&) = delete;
    ResolvingSubpassGroup& operator=(const ResolvingSubpassGroup&) = delete;

    VkAttachmentDescription attachments[6] = {};
    VkAttachmentReference colors[3] = {};
    VkAttachmentReference resolves[3] = {};
    VkAttachmentReference inputs[3] = {};
    VkSubpassDescription subpasses[3] = {};
    VkSubpassDependency dependencies[2] = {};
    VkRenderPassCreateInfo info = {};
};

#endif  // UMD_VULKAN_API_TESTS_RESOLVING_SUBPASS_GROUP_H
