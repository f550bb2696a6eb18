// A colour target of RGBA8 layers, a pass whose one subpass depends on
// itself for shader writes read by later fragment shaders (the pass inside
// which a pipeline barrier is allowed), and a framebuffer over every layer,
// or, with a view mask, a multiview subpass over the image's layers and a
// framebuffer of one: what the barrier-draw tests record into.  Made and destroyed through the
// device commands the loader hands out.
#ifndef UMD_VULKAN_API_TESTS_SELF_DEPENDENT_PASS_H
#define UMD_VULKAN_API_TESTS_SELF_DEPENDENT_PASS_H

#include <gtest/gtest.h>

#include <vulkan/vulkan_core.h>

struct SelfDependentPass {
    static constexpr VkFormat FORMAT = VK_FORMAT_R8G8B8A8_UNORM;

    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkRenderPass pass = VK_NULL_HANDLE;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    VkExtent2D extent{};
    // What a barrier inside the subpass must name, as its self-dependency does.
    VkDependencyFlags dependencyFlags = VK_DEPENDENCY_BY_REGION_BIT;

    // Callers wrap it in ASSERT_NO_FATAL_FAILURE; Destroy undoes whatever
    // part of it was made.
    void Create(VkDevice device, PFN_vkGetDeviceProcAddr gdpa, VkExtent2D size, uint32_t layers,
                VkAttachmentLoadOp loadOp, VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT,
                uint32_t viewMask = 0)
    {
        extent = size;
        // A subpass of several views depends on itself view by view.
        const VkDependencyFlags viewLocal = VK_DEPENDENCY_VIEW_LOCAL_BIT;
        dependencyFlags = VK_DEPENDENCY_BY_REGION_BIT | (viewMask != 0 ? viewLocal : 0U);
        VkImageCreateInfo imageInfo{};
        imageInfo.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        imageInfo.imageType = VK_IMAGE_TYPE_2D;
        imageInfo.format = FORMAT;
        imageInfo.extent = {size.width, size.height, 1};
        imageInfo.mipLevels = 1;
        imageInfo.arrayLayers = layers;
        imageInfo.samples = samples;
        imageInfo.tiling = VK_IMAGE_TILING_OPTIMAL;
        imageInfo.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        ASSERT_EQ(Get<PFN_vkCreateImage>(device, gdpa, "vkCreateImage")(device, &imageInfo, nullptr, &image),
                  VK_SUCCESS);
        VkMemoryRequirements needs{};
        Get<PFN_vkGetImageMemoryRequirements>(device, gdpa, "vkGetImageMemoryRequirements")(device, image, &needs);
        ASSERT_NE(needs.memoryTypeBits, 0u);
        const uint32_t type = static_cast<uint32_t>(__builtin_ctz(needs.memoryTypeBits));
        const VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, needs.size, type};
        ASSERT_EQ(Get<PFN_vkAllocateMemory>(device, gdpa, "vkAllocateMemory")(device, &allocate, nullptr, &memory),
                  VK_SUCCESS);
        ASSERT_EQ(Get<PFN_vkBindImageMemory>(device, gdpa, "vkBindImageMemory")(device, image, memory, 0),
                  VK_SUCCESS);

        VkImageViewCreateInfo viewInfo{};
        viewInfo.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        viewInfo.image = image;
        viewInfo.viewType = layers > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
        viewInfo.format = FORMAT;
        viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, layers};
        ASSERT_EQ(Get<PFN_vkCreateImageView>(device, gdpa, "vkCreateImageView")(device, &viewInfo, nullptr, &view),
                  VK_SUCCESS);

        VkAttachmentDescription colour{};
        colour.format = FORMAT;
        colour.samples = samples;
        colour.loadOp = loadOp;
        colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        colour.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        colour.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        colour.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        colour.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        const VkAttachmentReference target{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        VkSubpassDescription subpass{};
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        subpass.colorAttachmentCount = 1;
        subpass.pColorAttachments = &target;
        const VkSubpassDependency self{0,
                                       0,
                                       VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                                       VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                                       VK_ACCESS_SHADER_WRITE_BIT,
                                       VK_ACCESS_SHADER_READ_BIT,
                                       dependencyFlags};
        const VkRenderPassMultiviewCreateInfo multiview{VK_STRUCTURE_TYPE_RENDER_PASS_MULTIVIEW_CREATE_INFO,
                                                        nullptr, 1, &viewMask, 0, nullptr, 0, nullptr};
        VkRenderPassCreateInfo passInfo{};
        passInfo.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
        passInfo.pNext = viewMask != 0 ? &multiview : nullptr;
        passInfo.attachmentCount = 1;
        passInfo.pAttachments = &colour;
        passInfo.subpassCount = 1;
        passInfo.pSubpasses = &subpass;
        passInfo.dependencyCount = 1;
        passInfo.pDependencies = &self;
        ASSERT_EQ(Get<PFN_vkCreateRenderPass>(device, gdpa, "vkCreateRenderPass")(device, &passInfo, nullptr, &pass),
                  VK_SUCCESS);
        const VkFramebufferCreateInfo framebufferInfo{
            VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, pass, 1, &view, size.width, size.height,
            viewMask != 0 ? 1U : layers};
        ASSERT_EQ(Get<PFN_vkCreateFramebuffer>(device, gdpa, "vkCreateFramebuffer")(device, &framebufferInfo,
                                                                                    nullptr, &framebuffer),
                  VK_SUCCESS);
    }

    void Destroy(VkDevice device, PFN_vkGetDeviceProcAddr gdpa)
    {
        Get<PFN_vkDestroyFramebuffer>(device, gdpa, "vkDestroyFramebuffer")(device, framebuffer, nullptr);
        Get<PFN_vkDestroyRenderPass>(device, gdpa, "vkDestroyRenderPass")(device, pass, nullptr);
        Get<PFN_vkDestroyImageView>(device, gdpa, "vkDestroyImageView")(device, view, nullptr);
        Get<PFN_vkDestroyImage>(device, gdpa, "vkDestroyImage")(device, image, nullptr);
        Get<PFN_vkFreeMemory>(device, gdpa, "vkFreeMemory")(device, memory, nullptr);
        *this = SelfDependentPass{};
    }

    // Begins the pass over the whole framebuffer.
    VkRenderPassBeginInfo Begin(uint32_t clearCount = 0, const VkClearValue* clears = nullptr) const
    {
        return {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, pass, framebuffer, {{0, 0}, extent}, clearCount,
                clears};
    }

private:
    template <typename F>
    static F Get(VkDevice device, PFN_vkGetDeviceProcAddr gdpa, const char* name)
    {
        auto fn = reinterpret_cast<F>(gdpa(device, name));
        EXPECT_NE(fn, nullptr) << name;
        return fn;
    }
};

#endif
