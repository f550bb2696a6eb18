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

#include "umd/vulkan/renderpass/tests/colour_pass_info.h"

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
        const VkImageCreateInfo imageInfo =
            ImageInfo2D(FORMAT, size, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, layers, samples);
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

        const VkImageViewCreateInfo viewInfo = ColourViewInfo(image, FORMAT, layers);
        ASSERT_EQ(Get<PFN_vkCreateImageView>(device, gdpa, "vkCreateImageView")(device, &viewInfo, nullptr, &view),
                  VK_SUCCESS);

        ColourPassInfo passInfo(FORMAT, loadOp, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                                samples);
        passInfo.SelfDependency(VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                                VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT, dependencyFlags);
        const VkRenderPassMultiviewCreateInfo multiview{VK_STRUCTURE_TYPE_RENDER_PASS_MULTIVIEW_CREATE_INFO,
                                                        nullptr, 1, &viewMask, 0, nullptr, 0, nullptr};
        passInfo.info.pNext = viewMask != 0 ? &multiview : nullptr;
        ASSERT_EQ(
            Get<PFN_vkCreateRenderPass>(device, gdpa, "vkCreateRenderPass")(device, &passInfo.info, nullptr, &pass),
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
