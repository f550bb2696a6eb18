// The create info of a pass of one graphics subpass on one attachment:
// a colour attachment of one format, loaded as the test asks, stored, its
// stencil not kept, used by the subpass as its colour attachment. It points
// into itself, so it is neither copied nor moved; change what a test needs
// (the reference's layout, a self-dependency, a pNext) before passing
// `info`. And the create infos of a 2D image and of a colour view over its
// layers.
#ifndef UMD_VULKAN_RENDERPASS_TESTS_COLOUR_PASS_INFO_H
#define UMD_VULKAN_RENDERPASS_TESTS_COLOUR_PASS_INFO_H

#include <vulkan/vulkan_core.h>

struct ColourPassInfo {
    ColourPassInfo(VkFormat format, VkAttachmentLoadOp load, VkImageLayout initial = VK_IMAGE_LAYOUT_UNDEFINED,
                   VkImageLayout finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                   VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT)
    {
        attachment.format = format;
        attachment.samples = samples;
        attachment.loadOp = load;
        attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        attachment.initialLayout = initial;
        attachment.finalLayout = finalLayout;
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        subpass.colorAttachmentCount = 1;
        subpass.pColorAttachments = &target;
        info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
        info.attachmentCount = 1;
        info.pAttachments = &attachment;
        info.subpassCount = 1;
        info.pSubpasses = &subpass;
    }
    ColourPassInfo(const ColourPassInfo&) = delete;
    ColourPassInfo& operator=(const ColourPassInfo&) = delete;

    // The subpass uses the attachment as its depth/stencil attachment, in
    // `layout`, in place of a colour one.
    void AsDepth(VkImageLayout layout)
    {
        target.layout = layout;
        subpass.colorAttachmentCount = 0;
        subpass.pColorAttachments = nullptr;
        subpass.pDepthStencilAttachment = &target;
    }

    // The subpass's one dependency on itself.
    void SelfDependency(VkPipelineStageFlags srcStages, VkPipelineStageFlags dstStages, VkAccessFlags srcAccess,
                        VkAccessFlags dstAccess, VkDependencyFlags flags)
    {
        self = {0, 0, srcStages, dstStages, srcAccess, dstAccess, flags};
        info.dependencyCount = 1;
        info.pDependencies = &self;
    }

    VkAttachmentDescription attachment{};
    VkAttachmentReference target{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    VkSubpassDependency self{};
    VkRenderPassCreateInfo info{};
};

// A 2D image of `format`, one level and `layers` layers of `samples`, in
// optimal tiling, for `usage`.
inline VkImageCreateInfo ImageInfo2D(VkFormat format, VkExtent2D extent, VkImageUsageFlags usage,
                                     uint32_t layers = 1, VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT)
{
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {extent.width, extent.height, 1};
    info.mipLevels = 1;
    info.arrayLayers = layers;
    info.samples = samples;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    return info;
}

// A colour view of `format` over the first level and `layers` layers of
// `image`: an array view when there are several.
inline VkImageViewCreateInfo ColourViewInfo(VkImage image, VkFormat format, uint32_t layers = 1)
{
    VkImageViewCreateInfo view{};
    view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view.image = image;
    view.viewType = layers > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    view.format = format;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, layers};
    return view;
}

#endif
