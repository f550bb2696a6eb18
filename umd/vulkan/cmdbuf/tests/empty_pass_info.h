// The create info of a render pass of graphics subpasses without
// attachments, so that nothing needs allocating behind it: the pass the
// recording and drawing tests begin, below the entry points and through
// them.
#ifndef UMD_VULKAN_CMDBUF_TESTS_EMPTY_PASS_INFO_H
#define UMD_VULKAN_CMDBUF_TESTS_EMPTY_PASS_INFO_H

#include <vector>

#include <vulkan/vulkan_core.h>

// The create info points into the object: neither copied nor moved.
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

#endif
