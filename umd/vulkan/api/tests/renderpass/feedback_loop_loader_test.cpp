// Feedback loops as an application records them, through the system
// loader: a secondary command buffer that continues a render pass over a
// framebuffer samples the pass's own colour attachment.  The device grants
// feedback-loop detection (per-application attribute 1) to no application,
// so the recorded buffers flag and log nothing; the detector itself, built
// with detection on, finds the loop through the secondary's continue form
// from the same render pass, framebuffer, program and descriptor set.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/pass_device.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/draw/enhance/draw_enhance_feedback.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/renderpass/render_pass.h"
#include "umd/vulkan/resource/descriptor_set.h"
#include "umd/vulkan/resource/framebuffer.h"
#include "umd/vulkan/resource/image_view.h"

namespace {

constexpr uint32_t kSize = 64;
constexpr uint32_t kSampledBinding = 2;
constexpr uint64_t kWaitNs = 20ull * 1000 * 1000 * 1000;

const char* const kVertex =
    "#version 450\n"
    "const vec2 corners[3] = vec2[3](vec2(-1.0, -1.0), vec2(3.0, -1.0), vec2(-1.0, 3.0));\n"
    "void main() { gl_Position = vec4(corners[gl_VertexIndex], 0.5, 1.0); }\n";
const char* const kFragment =
    "#version 450\n"
    "layout(set = 0, binding = 2) uniform texture2D attachment;\n"
    "layout(set = 0, binding = 3) uniform sampler linear;\n"
    "layout(location = 0) out vec4 colour;\n"
    "void main() { colour = texture(sampler2D(attachment, linear), vec2(0.5)) + vec4(0.25); }\n";

class FeedbackLoopLoaderTest : public PassDevice {
protected:
    void SetUp() override
    {
        // The test reads the driver's objects behind the handles, which a
        // validation layer would wrap.
        PassDevice::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_NO_FATAL_FAILURE(MakeTarget(VK_FORMAT_R8G8B8A8_UNORM, {kSize, kSize},
                                           VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                                           VK_IMAGE_ASPECT_COLOR_BIT));
        // One subpass writing the image as colour attachment 0, in the
        // general layout in which it may be sampled too.
        ASSERT_NO_FATAL_FAILURE(MakePass(false, VK_ATTACHMENT_LOAD_OP_LOAD, VK_IMAGE_LAYOUT_GENERAL,
                                         VK_IMAGE_LAYOUT_GENERAL, m_pass, m_framebuffer, VK_IMAGE_LAYOUT_GENERAL));
        ASSERT_NO_FATAL_FAILURE(MakeSet());
        ASSERT_NO_FATAL_FAILURE(MakeSampledPipeline());
    }

    void TearDown() override
    {
        if (m_device != VK_NULL_HANDLE) {
            (void)KREL_LOADER_FN(vkDeviceWaitIdle)(m_device);
            KREL_LOADER_FN(vkDestroyDescriptorPool)(m_device, m_descriptorPool, nullptr);
            KREL_LOADER_FN(vkDestroyDescriptorSetLayout)(m_device, m_setLayout, nullptr);
            KREL_LOADER_FN(vkDestroySampler)(m_device, m_sampler, nullptr);
        }
        PassDevice::TearDown();
    }

    // Set 0 holds the attachment's view at binding 2 and a fixed sampler at
    // binding 3.
    void MakeSet()
    {
        VkSamplerCreateInfo sampler{};
        sampler.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
        sampler.maxLod = 1.0f;
        ASSERT_EQ(KREL_LOADER_FN(vkCreateSampler)(m_device, &sampler, nullptr, &m_sampler), VK_SUCCESS);
        const VkDescriptorSetLayoutBinding bindings[] = {
            {kSampledBinding, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
            {kSampledBinding + 1, VK_DESCRIPTOR_TYPE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, &m_sampler},
        };
        const VkDescriptorSetLayoutCreateInfo layout{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0,
                                                     2, bindings};
        ASSERT_EQ(KREL_LOADER_FN(vkCreateDescriptorSetLayout)(m_device, &layout, nullptr, &m_setLayout), VK_SUCCESS);
        const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1}, {VK_DESCRIPTOR_TYPE_SAMPLER, 1}};
        const VkDescriptorPoolCreateInfo pool{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0, 1, 2, sizes};
        ASSERT_EQ(KREL_LOADER_FN(vkCreateDescriptorPool)(m_device, &pool, nullptr, &m_descriptorPool), VK_SUCCESS);
        const VkDescriptorSetAllocateInfo allocate{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr,
                                                   m_descriptorPool, 1, &m_setLayout};
        ASSERT_EQ(KREL_LOADER_FN(vkAllocateDescriptorSets)(m_device, &allocate, &m_set), VK_SUCCESS);
        const VkDescriptorImageInfo image{m_sampler, m_view, VK_IMAGE_LAYOUT_GENERAL};
        VkWriteDescriptorSet write{};
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = m_set;
        write.dstBinding = kSampledBinding;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        write.pImageInfo = &image;
        KREL_LOADER_FN(vkUpdateDescriptorSets)(m_device, 1, &write, 0, nullptr);
    }

    void MakeSampledPipeline()
    {
        const VkPipelineLayoutCreateInfo layout{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 1,
                                                &m_setLayout, 0, nullptr};
        ASSERT_EQ(KREL_LOADER_FN(vkCreatePipelineLayout)(m_device, &layout, nullptr, &m_layout), VK_SUCCESS);
        PassPipelineInfo create({kSize, kSize});
        create.Stages(GlslModule(kVertex, GLSLANG_STAGE_VERTEX), GlslModule(kFragment, GLSLANG_STAGE_FRAGMENT));
        VkPipelineColorBlendAttachmentState blend{};
        blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                               VK_COLOR_COMPONENT_A_BIT;
        VkPipelineColorBlendStateCreateInfo blendState{};
        blendState.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
        blendState.attachmentCount = 1;
        blendState.pAttachments = &blend;
        create.info.pColorBlendState = &blendState;
        m_pipeline = MakePipeline(create, m_pass);
        ASSERT_NE(m_pipeline, VK_NULL_HANDLE);
    }

    // A secondary continuing subpass 0 of the pass, over the framebuffer or
    // without one, that draws once sampling the attachment.
    VkCommandBuffer RecordSecondary(bool withFramebuffer)
    {
        const VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, m_pool,
                                                   VK_COMMAND_BUFFER_LEVEL_SECONDARY, 1};
        VkCommandBuffer cb = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkAllocateCommandBuffers)(m_device, &allocate, &cb), VK_SUCCESS);
        const VkCommandBufferInheritanceInfo inheritance{VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO,
                                                         nullptr,
                                                         m_pass,
                                                         0,
                                                         withFramebuffer ? m_framebuffer : VK_NULL_HANDLE,
                                                         VK_FALSE,
                                                         0,
                                                         0};
        const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                             VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT, &inheritance};
        EXPECT_EQ(KREL_LOADER_FN(vkBeginCommandBuffer)(cb, &begin), VK_SUCCESS);
        KREL_LOADER_FN(vkCmdBindPipeline)(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, m_pipeline);
        KREL_LOADER_FN(vkCmdBindDescriptorSets)(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, m_layout, 0, 1, &m_set, 0,
                                                nullptr);
        KREL_LOADER_FN(vkCmdDraw)(cb, 3, 1, 0, 0);
        EXPECT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
        return cb;
    }

    // The detector with detection on, fed what the secondary's recording
    // feeds it: the continue form over the framebuffer's attachments (or
    // nothing without a framebuffer), the fragment program's texture, the
    // bound set, one draw.  The texture is given as the record the program
    // would hold (set 0, binding 2): the stand-in compiler's programs list
    // no textures for the driver yet.
    void FeedAsTheSecondary(Core::FeedbackLoopDetectorInternal& detector, bool withFramebuffer)
    {
        if (withFramebuffer) {
            detector.Prepare(*Core::ApiObjectCast<Core::RenderPass*>(m_pass), 0,
                             Core::ApiObjectCast<Core::Framebuffer*>(m_framebuffer)->GetAttachments());
        }
        static const Core::TextureUsageInfo sampled = {0, static_cast<int32_t>(kSampledBinding), -1, 0, 0};
        detector.SetTextureUsage(&sampled, &sampled + 1);
        detector.UpdateBoundDescSet(0, Core::ApiObjectCast<Core::DescriptorSet*>(m_set));
        detector.AddTextures();
    }

    Core::ImageView& View() { return *Core::ApiObjectCast<Core::ImageView*>(m_view); }

    VkRenderPass m_pass = VK_NULL_HANDLE;
    VkFramebuffer m_framebuffer = VK_NULL_HANDLE;
    VkSampler m_sampler = VK_NULL_HANDLE;
    VkDescriptorSetLayout m_setLayout = VK_NULL_HANDLE;
    VkDescriptorPool m_descriptorPool = VK_NULL_HANDLE;
    VkDescriptorSet m_set = VK_NULL_HANDLE;
    VkPipeline m_pipeline = VK_NULL_HANDLE;
};

TEST_F(FeedbackLoopLoaderTest, ASecondaryThatSamplesItsOwnAttachmentIsFoundOnlyWithDetectionOn)
{
    const struct {
        const char* name;
        bool framebuffer;
    } cases[] = {{"continuing over the framebuffer", true}, {"continuing without a framebuffer", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        View().SetEnhanceInfo<bool>(Core::ENHANCE_FLAG_VRLC_FEEDBACK, false);
        {
            // Recorded and run through the loader: no application is granted
            // detection, so nothing is flagged or logged.
            TestSupport::LogLines log;
            const VkCommandBuffer secondary = RecordSecondary(c.framebuffer);
            VkCommandBuffer primary = VK_NULL_HANDLE;
            ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_pool, primary));
            const VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, m_pass,
                                              m_framebuffer, {{0, 0}, {kSize, kSize}}, 0, nullptr};
            KREL_LOADER_FN(vkCmdBeginRenderPass)(primary, &begin, VK_SUBPASS_CONTENTS_SECONDARY_COMMAND_BUFFERS);
            KREL_LOADER_FN(vkCmdExecuteCommands)(primary, 1, &secondary);
            KREL_LOADER_FN(vkCmdEndRenderPass)(primary);
            ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(primary), VK_SUCCESS);
            EXPECT_EQ(SubmitAndWait(primary, Fence(), kWaitNs), VK_SUCCESS);
            EXPECT_EQ(Core::ApiObjectCast<Core::CommandBuffer*>(secondary)->GetImpl().GetFeedbackLoop().GetHitMask(),
                      0u);
            EXPECT_FALSE(View().GetEnhanceInfo<bool>(Core::ENHANCE_FLAG_VRLC_FEEDBACK));
            EXPECT_EQ(log.Text().find("[Feedback Loop]"), std::string::npos);
            const VkCommandBuffer both[] = {primary, secondary};
            KREL_LOADER_FN(vkFreeCommandBuffers)(m_device, m_pool, 2, both);
        }

        // With detection on: over the framebuffer the secondary matches the
        // attachment itself; without one it keeps the sampled view for the
        // primary to match.  Either way the primary's subpass holds one hit.
        const Core::HostMemAllocator host;
        Core::FeedbackLoopDetectorInternal secondary(true, host);
        FeedAsTheSecondary(secondary, c.framebuffer);
        EXPECT_EQ(secondary.GetHitMask(), c.framebuffer ? 1u : 0u);
        EXPECT_EQ(secondary.GetAttachmentCount(), c.framebuffer ? 1u : 0u);
        Core::FeedbackLoopDetectorInternal primary(true, host);
        primary.Prepare(*Core::ApiObjectCast<Core::RenderPass*>(m_pass), 0,
                        Core::ApiObjectCast<Core::Framebuffer*>(m_framebuffer)->GetAttachments());
        primary.MergeFrom(secondary);
        ASSERT_EQ(primary.GetHitMask(), 1u);

        char expected[160];
        (void)snprintf(expected, sizeof(expected),
                       "[Feedback Loop] addr = %" PRIx64 ", subpass = 0, RT = 0, format = %u, width = %u, height = %u",
                       static_cast<uint64_t>(View().GetImageAddress(VK_IMAGE_ASPECT_COLOR_BIT)),
                       static_cast<unsigned>(VK_FORMAT_R8G8B8A8_UNORM), kSize, kSize);
        {
            // Nothing writes colour attachment 0: no report.
            TestSupport::LogLines log;
            primary.CheckInternal(0xFFFFFFFEu, 0);
            EXPECT_EQ(log.Count("CORE", "WARNING", expected), 0);
            EXPECT_FALSE(View().GetEnhanceInfo<bool>(Core::ENHANCE_FLAG_VRLC_FEEDBACK));
        }
        TestSupport::LogLines log;
        primary.CheckInternal(0xFFFFFFFFu, 0);
        EXPECT_EQ(log.Count("CORE", "WARNING", expected), 1);
        EXPECT_TRUE(View().GetEnhanceInfo<bool>(Core::ENHANCE_FLAG_VRLC_FEEDBACK));
    }
}

// A subpass whose every attachment is the pass's one colour view: `colours`
// colour attachments, each with a resolve, and a depth-stencil attachment
// with its resolve, numbered in that order.
struct EveryAttachmentIsTheView {
    uint32_t colours;
    uint32_t GetNumColorAttachmentsInSubpass(uint32_t) const { return colours; }
    uint32_t GetColorAttachmentInSubpass(uint32_t i, uint32_t) const { return 2 * i; }
    uint32_t GetResolveAttachmentInSubpass(uint32_t i, uint32_t) const { return 2 * i + 1; }
    uint32_t GetDepthStencilAttachmentInSubpass(uint32_t) const { return 2 * colours; }
    uint32_t GetDepthStencilResolveAttachmentInSubpass(uint32_t) const { return 2 * colours + 1; }
};

// Mend: eight colour attachments with resolves and a depth-stencil
// attachment with its resolve are 18 entries for a table of 17.  Recording
// stops at the last slot (nothing is written past the table) and the full
// table matches nothing, so the sampled view is neither flagged nor
// reported; one entry fewer matches every entry.
TEST_F(FeedbackLoopLoaderTest, AFullAttachmentTableMatchesNothing)
{
    const Core::HostMemAllocator host;
    Core::ImageViewVector views(host);
    for (uint32_t i = 0; i < 18; ++i) {
        ASSERT_TRUE(views.PushBack(&View()));
    }
    const struct {
        const char* name;
        uint32_t colours;
        uint32_t entries;
        uint32_t hits;
    } cases[] = {
        {"seven colour attachments: 16 entries", 7, 16, 0xFFFFu},
        {"eight colour attachments: 17 entries, the 18th unrecorded", 8, 17, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        View().SetEnhanceInfo<bool>(Core::ENHANCE_FLAG_VRLC_FEEDBACK, false);
        Core::FeedbackLoopDetectorInternal detector(true, host);
        detector.PrepareInternal(EveryAttachmentIsTheView{c.colours}, 0, views);
        EXPECT_EQ(detector.GetAttachmentCount(), c.entries);
        static const Core::TextureUsageInfo sampled = {0, static_cast<int32_t>(kSampledBinding), -1, 0, 0};
        detector.SetTextureUsage(&sampled, &sampled + 1);
        detector.UpdateBoundDescSet(0, Core::ApiObjectCast<Core::DescriptorSet*>(m_set));
        detector.AddTextures();
        EXPECT_EQ(detector.GetHitMask(), c.hits);
        TestSupport::LogLines log;
        detector.CheckInternal(0xFFFFFFFFu, 0);
        EXPECT_EQ(log.Text().find("[Feedback Loop]") != std::string::npos, c.hits != 0);
        EXPECT_EQ(View().GetEnhanceInfo<bool>(Core::ENHANCE_FLAG_VRLC_FEEDBACK), c.hits != 0);
    }
}

}  // namespace
