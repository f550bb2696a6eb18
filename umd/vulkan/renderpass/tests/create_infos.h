// Render-pass create infos as the tests describe them, for the builder's
// tests and the entry points' alike.
#ifndef UMD_VULKAN_RENDERPASS_TESTS_CREATE_INFOS_H
#define UMD_VULKAN_RENDERPASS_TESTS_CREATE_INFOS_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

namespace RenderPassTest {

// Cleared and stored, its stencil loaded and stored, from undefined to
// general: every op differs from what an aspect the format lacks gets.
inline VkAttachmentDescription DescribedAttachment(VkFormat format,
                                                   VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT)
{
    VkAttachmentDescription a{};
    a.format = format;
    a.samples = samples;
    a.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_STORE;
    a.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    a.finalLayout = VK_IMAGE_LAYOUT_GENERAL;
    return a;
}

// A version-1 pass of these attachments and the one subpass, which must
// outlive it.
inline VkRenderPassCreateInfo OneSubpassPass(const VkAttachmentDescription* attachments, uint32_t attachmentCount,
                                             const VkSubpassDescription& subpass)
{
    VkRenderPassCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    info.attachmentCount = attachmentCount;
    info.pAttachments = attachments;
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    return info;
}

}  // namespace RenderPassTest

#endif
