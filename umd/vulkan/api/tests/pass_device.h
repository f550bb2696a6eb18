// A loader device with what a draw test renders with: attachment images and
// their views, render passes over them with their framebuffers, GLSL shader
// modules, graphics pipelines, a command pool, and the jobs the emulated
// device ran for one submission.  Everything made here is destroyed in
// TearDown, after the device has finished with it.
#ifndef UMD_VULKAN_API_TESTS_PASS_DEVICE_H
#define UMD_VULKAN_API_TESTS_PASS_DEVICE_H

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "platform/kmd/kmd_model.h"
#include "umd/vulkan/api/tests/glsl_words.h"
#include "umd/vulkan/api/tests/kernel_queue_id.h"
#include "umd/vulkan/api/tests/loader_device.h"
#include "umd/vulkan/api/tests/pass_pipeline_info.h"

class PassDevice : public LoaderDevice {
protected:
    void SetUp() override
    {
        LoaderDevice::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        const VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
        ASSERT_EQ(KREL_LOADER_FN(vkCreateCommandPool)(m_device, &pool, nullptr, &m_pool), VK_SUCCESS);
    }

    void TearDown() override
    {
        if (m_device != VK_NULL_HANDLE) {
            (void)KREL_LOADER_FN(vkDeviceWaitIdle)(m_device);
            for (VkPipeline p : m_pipelines) {
                KREL_LOADER_FN(vkDestroyPipeline)(m_device, p, nullptr);
            }
            for (VkShaderModule m : m_modules) {
                KREL_LOADER_FN(vkDestroyShaderModule)(m_device, m, nullptr);
            }
            KREL_LOADER_FN(vkDestroyPipelineLayout)(m_device, m_layout, nullptr);
            for (VkFramebuffer f : m_framebuffers) {
                KREL_LOADER_FN(vkDestroyFramebuffer)(m_device, f, nullptr);
            }
            for (VkRenderPass p : m_passes) {
                KREL_LOADER_FN(vkDestroyRenderPass)(m_device, p, nullptr);
            }
            for (const Attachment& a : m_attachments) {
                KREL_LOADER_FN(vkDestroyImageView)(m_device, a.view, nullptr);
                KREL_LOADER_FN(vkDestroyImage)(m_device, a.image, nullptr);
                KREL_LOADER_FN(vkFreeMemory)(m_device, a.memory, nullptr);
            }
            KREL_LOADER_FN(vkDestroyCommandPool)(m_device, m_pool, nullptr);
        }
        LoaderDevice::TearDown();
    }

    // An attachment of its own: a 2D image of one level and layer in
    // device memory of its own and its view of `aspects`, kept until
    // TearDown.  The view, or null after a failure (the test has failed
    // then); the image through *image when asked.
    VkImageView AttachmentView(VkFormat format, VkExtent2D extent, VkImageUsageFlags usage,
                               VkImageAspectFlags aspects, VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT,
                               VkImage* image = nullptr)
    {
        Attachment a;
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = format;
        info.extent = {extent.width, extent.height, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = samples;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = usage;
        EXPECT_EQ(KREL_LOADER_FN(vkCreateImage)(m_device, &info, nullptr, &a.image), VK_SUCCESS);
        if (a.image == VK_NULL_HANDLE) {
            return VK_NULL_HANDLE;
        }
        m_attachments.push_back(a);
        Attachment& kept = m_attachments.back();
        VkMemoryRequirements needs{};
        KREL_LOADER_FN(vkGetImageMemoryRequirements)(m_device, kept.image, &needs);
        const VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, needs.size, 0};
        EXPECT_EQ(KREL_LOADER_FN(vkAllocateMemory)(m_device, &alloc, nullptr, &kept.memory), VK_SUCCESS);
        if (kept.memory == VK_NULL_HANDLE ||
            KREL_LOADER_FN(vkBindImageMemory)(m_device, kept.image, kept.memory, 0) != VK_SUCCESS) {
            ADD_FAILURE() << "the attachment's memory";
            return VK_NULL_HANDLE;
        }
        VkImageViewCreateInfo view{};
        view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        view.image = kept.image;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = format;
        view.subresourceRange = {aspects, 0, 1, 0, 1};
        EXPECT_EQ(KREL_LOADER_FN(vkCreateImageView)(m_device, &view, nullptr, &kept.view), VK_SUCCESS);
        if (image != nullptr) {
            *image = kept.image;
        }
        return kept.view;
    }

    // The target: an attachment (as above) that m_image and m_view name,
    // which the one-attachment passes below draw into.  Callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    void MakeTarget(VkFormat format, VkExtent2D extent, VkImageUsageFlags usage, VkImageAspectFlags aspects)
    {
        m_format = format;
        m_extent = extent;
        m_view = AttachmentView(format, extent, usage, aspects, VK_SAMPLE_COUNT_1_BIT, &m_image);
        ASSERT_NE(m_view, VK_NULL_HANDLE);
    }

    // The pass of `info` and its framebuffer of `views` over `extent`, both
    // kept until TearDown.  Callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void MakePass(const VkRenderPassCreateInfo& info, const std::vector<VkImageView>& views, VkExtent2D extent,
                  VkRenderPass& pass, VkFramebuffer& framebuffer)
    {
        pass = VK_NULL_HANDLE;
        framebuffer = VK_NULL_HANDLE;
        ASSERT_EQ(KREL_LOADER_FN(vkCreateRenderPass)(m_device, &info, nullptr, &pass), VK_SUCCESS);
        m_passes.push_back(pass);
        const VkFramebufferCreateInfo fb{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO,
                                         nullptr,
                                         0,
                                         pass,
                                         static_cast<uint32_t>(views.size()),
                                         views.data(),
                                         extent.width,
                                         extent.height,
                                         1};
        ASSERT_EQ(KREL_LOADER_FN(vkCreateFramebuffer)(m_device, &fb, nullptr, &framebuffer), VK_SUCCESS);
        m_framebuffers.push_back(framebuffer);
    }

    // A one-subpass pass whose one attachment is the target, as its colour
    // attachment or (when `depth`) its depth/stencil attachment, stored at
    // the end and left in `finalLayout`; the attachment's stencil is not
    // kept.  The subpass uses it in `subpassLayout`, by default the
    // attachment layout of its kind.  The pass and its framebuffer over the
    // whole target.
    void MakePass(bool depth, VkAttachmentLoadOp load, VkImageLayout initialLayout, VkImageLayout finalLayout,
                  VkRenderPass& pass, VkFramebuffer& framebuffer,
                  VkImageLayout subpassLayout = VK_IMAGE_LAYOUT_UNDEFINED)
    {
        if (subpassLayout == VK_IMAGE_LAYOUT_UNDEFINED) {
            subpassLayout = depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                                  : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        }
        VkAttachmentDescription attachment{};
        attachment.format = m_format;
        attachment.samples = VK_SAMPLE_COUNT_1_BIT;
        attachment.loadOp = load;
        attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        attachment.initialLayout = initialLayout;
        attachment.finalLayout = finalLayout;
        const VkAttachmentReference reference{0, subpassLayout};
        VkSubpassDescription subpass{};
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        if (depth) {
            subpass.pDepthStencilAttachment = &reference;
        } else {
            subpass.colorAttachmentCount = 1;
            subpass.pColorAttachments = &reference;
        }
        const VkRenderPassCreateInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO, nullptr, 0, 1, &attachment, 1,
                                          &subpass, 0, nullptr};
        MakePass(info, {m_view}, m_extent, pass, framebuffer);
    }

    // A shader module of GLSL text, compiled here to SPIR-V.
    VkShaderModule GlslModule(const char* glsl, glslang_stage_t stage)
    {
        const std::vector<uint32_t> words = GlslWords(glsl, stage);
        EXPECT_FALSE(words.empty());
        if (words.empty()) {
            return VK_NULL_HANDLE;
        }
        const VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0,
                                            words.size() * 4, words.data()};
        VkShaderModule module = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkCreateShaderModule)(m_device, &info, nullptr, &module), VK_SUCCESS);
        m_modules.push_back(module);
        return module;
    }

    // The pipeline of `create` (a pass pipeline over the target, its
    // stages and state set by the caller) for `pass`, with an empty layout.
    VkPipeline MakePipeline(PassPipelineInfo& create, VkRenderPass pass)
    {
        if (m_layout == VK_NULL_HANDLE) {
            VkPipelineLayoutCreateInfo layout{};
            layout.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
            EXPECT_EQ(KREL_LOADER_FN(vkCreatePipelineLayout)(m_device, &layout, nullptr, &m_layout), VK_SUCCESS);
        }
        create.info.layout = m_layout;
        create.info.renderPass = pass;
        VkPipeline pipeline = VK_NULL_HANDLE;
        EXPECT_EQ(
            KREL_LOADER_FN(vkCreateGraphicsPipelines)(m_device, VK_NULL_HANDLE, 1, &create.info, nullptr, &pipeline),
            VK_SUCCESS);
        m_pipelines.push_back(pipeline);
        return pipeline;
    }

    // Submits the ended cb alone and waits for it; the jobs the device ran
    // for it, in the order it ran them, and no CP fault.  The buffer goes
    // back to the pool.
    std::vector<KmdModelJob> RunJobs(VkCommandBuffer cb, uint64_t timeout = kBound)
    {
        const uint32_t queue = KernelQueueId(m_queues[0]);
        std::vector<KmdModelJob> jobs(8192);
        // Only this submission's jobs count.
        const size_t before = KmdModelQueueJobs(queue, jobs.data(), jobs.size());
        EXPECT_EQ(SubmitAndWait(cb, Fence(), timeout), VK_SUCCESS);
        EXPECT_EQ(KmdModelQueueCpFault(queue), 0u);
        jobs.resize(KmdModelQueueJobs(queue, jobs.data(), jobs.size()));
        KREL_LOADER_FN(vkFreeCommandBuffers)(m_device, m_pool, 1, &cb);
        if (jobs.size() < before) {
            ADD_FAILURE() << "the device forgot jobs";
            return {};
        }
        return std::vector<KmdModelJob>(jobs.begin() + static_cast<std::ptrdiff_t>(before), jobs.end());
    }

    VkCommandPool m_pool = VK_NULL_HANDLE;
    VkFormat m_format = VK_FORMAT_UNDEFINED;
    VkExtent2D m_extent = {};
    VkImage m_image = VK_NULL_HANDLE;
    VkImageView m_view = VK_NULL_HANDLE;
    VkPipelineLayout m_layout = VK_NULL_HANDLE;

private:
    struct Attachment {
        VkImage image = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        VkImageView view = VK_NULL_HANDLE;
    };
    std::vector<Attachment> m_attachments;
    std::vector<VkRenderPass> m_passes;
    std::vector<VkFramebuffer> m_framebuffers;
    std::vector<VkShaderModule> m_modules;
    std::vector<VkPipeline> m_pipelines;
};

#endif
