// A render pass of graphics subpasses without attachments, so that nothing
// needs allocating behind it, and a framebuffer of the given size on it: the
// pass the recording and drawing tests begin.  Made with the commands the
// caller passes, the driver's own where it is linked in or the loader's.
#ifndef UMD_VULKAN_API_TESTS_EMPTY_PASS_H
#define UMD_VULKAN_API_TESTS_EMPTY_PASS_H

#include <gtest/gtest.h>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/cmdbuf/tests/empty_pass_info.h"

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
