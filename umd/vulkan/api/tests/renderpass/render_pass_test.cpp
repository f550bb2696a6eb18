// Render-pass and framebuffer entry points: argument checks, the model they
// build from both create-info versions, and every host allocation going
// back through the callbacks the object was made with.
#include <gtest/gtest.h>

#include <vector>

#include "umd/vulkan/api/tests/test_allocator.h"
#include "umd/vulkan/api/tests/test_device.h"
#include "umd/vulkan/renderpass/render_pass.h"
#include "umd/vulkan/renderpass/tests/create_infos.h"
#include "umd/vulkan/resource/framebuffer.h"

namespace {

// Reads the handle's value as the address of a Core::RenderPass, with no check. Pass only a handle
// that a create call returned with success, and drop the reference before vkDestroyRenderPass.
const Core::RenderPass& Model(VkRenderPass handle)
{
    return *reinterpret_cast<const Core::RenderPass*>(handle);
}

using RenderPassTest::DescribedAttachment;

// The counting allocator that the tests pass to the entry points comes from the base fixture.
// Tests compare its LiveCount with zero after a failed create or a destroy, so a leak shows up in
// the test that caused it.
class RenderPassEntryTest : public InstanceWithCountedAllocators {
protected:
    // Starts from a cleared m_subpass on each call, so tests fill in the subpass after calling
    // this, never before. The returned info keeps pointing at m_subpass and at the vector's data:
    // later edits to the member reach the info, and the vector must outlive it. An empty vector
    // gives a null array with a count of zero.
    VkRenderPassCreateInfo OneSubpass(const std::vector<VkAttachmentDescription>& attachments)
    {
        m_subpass = {};
        m_subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        return RenderPassTest::OneSubpassPass(attachments.empty() ? nullptr : attachments.data(),
                                              static_cast<uint32_t>(attachments.size()), m_subpass);
    }

    // A member and not a local of OneSubpass, because the create info still points here when the
    // helper has returned.
    VkSubpassDescription m_subpass{};
};

// Each rejected call here is expected to give the same result, VK_ERROR_OUT_OF_HOST_MEMORY,
// whatever the argument at fault. The handle starts as 0x1234, a value no call may overwrite on
// failure.
TEST_F(RenderPassEntryTest, ArgumentsAreChecked)
{
    DeviceWithExtensions device(m_gpu, m_deviceAllocator, {});
    const std::vector<VkAttachmentDescription> none;
    VkRenderPassCreateInfo info = OneSubpass(none);
    VkRenderPass renderPass = reinterpret_cast<VkRenderPass>(0x1234);
    // Runs from subpass 0 to subpass 0 with empty masks. It is not submitted itself; the two bad
    // dependencies below are copies with their subpass indices changed.
    const VkSubpassDependency dependency{0, 0, 0, 0, 0, 0, 0};

    struct Case {
        const char* name;
        void (*change)(VkRenderPassCreateInfo&);
    };
    // Each entry breaks one field of an info that is otherwise accepted. The info starts with no
    // attachments and no dependencies, so raising a count alone is enough to leave it without its
    // array.
    const Case cases[] = {
        {"no subpass", [](VkRenderPassCreateInfo& i) { i.subpassCount = 0; }},
        {"no subpass array", [](VkRenderPassCreateInfo& i) { i.pSubpasses = nullptr; }},
        {"dependencies without array", [](VkRenderPassCreateInfo& i) { i.dependencyCount = 1; }},
        {"attachments without array", [](VkRenderPassCreateInfo& i) { i.attachmentCount = 2; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case keeps the broken field of one case from reaching the next.
        VkRenderPassCreateInfo bad = info;
        c.change(bad);
        EXPECT_EQ(vkCreateRenderPass(device.Handle(), &bad, &m_appAllocator.callbacks, &renderPass),
                  VK_ERROR_OUT_OF_HOST_MEMORY);
    }
    // A missing device, a missing create info and a missing place for the result are each refused,
    // the last one without a write through the null pointer.
    EXPECT_EQ(vkCreateRenderPass(VK_NULL_HANDLE, &info, nullptr, &renderPass), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(vkCreateRenderPass(device.Handle(), nullptr, nullptr, &renderPass), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(vkCreateRenderPass(device.Handle(), &info, nullptr, nullptr), VK_ERROR_OUT_OF_HOST_MEMORY);

    // A dependency running backwards, or from outside to outside, fails the
    // whole render pass and leaves nothing behind.
    VkSubpassDependency backwards = dependency;
    backwards.srcSubpass = 1;
    backwards.dstSubpass = 0;
    // With two subpasses both indices of the 1 to 0 dependency are in range, so it is the
    // direction that gets refused and not an index past the end.
    VkSubpassDescription two[2] = {m_subpass, m_subpass};
    info.subpassCount = 2;
    info.pSubpasses = two;
    info.dependencyCount = 1;
    info.pDependencies = &backwards;
    EXPECT_EQ(vkCreateRenderPass(device.Handle(), &info, &m_appAllocator.callbacks, &renderPass),
              VK_ERROR_OUT_OF_HOST_MEMORY);
    VkSubpassDependency outside = dependency;
    outside.srcSubpass = VK_SUBPASS_EXTERNAL;
    outside.dstSubpass = VK_SUBPASS_EXTERNAL;
    info.pDependencies = &outside;
    EXPECT_EQ(vkCreateRenderPass(device.Handle(), &info, &m_appAllocator.callbacks, &renderPass),
              VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(renderPass, reinterpret_cast<VkRenderPass>(0x1234)) << "the handle is not written on failure";
    EXPECT_EQ(m_appAllocator.LiveCount(), 0u);

    VkRenderPassCreateInfo2 info2{};
    info2.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO_2;
    VkSubpassDescription2 subpass2{};
    subpass2.sType = VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_2;
    info2.subpassCount = 1;
    info2.pSubpasses = &subpass2;
    // The mask array stays null from the value initialisation, so a count of one claims a mask
    // that is not there. The subpass is otherwise a plain empty one.
    info2.correlatedViewMaskCount = 1;
    EXPECT_EQ(vkCreateRenderPass2(device.Handle(), &info2, nullptr, &renderPass), VK_ERROR_OUT_OF_HOST_MEMORY);

    // Destroying a null render pass must do nothing. The second call passes 0x1234, which is no
    // object at all, so the null device has to end the call before the handle is read.
    vkDestroyRenderPass(device.Handle(), VK_NULL_HANDLE, nullptr);
    vkDestroyRenderPass(VK_NULL_HANDLE, renderPass, nullptr);
}

// Creates one render pass per format and reads back the attachment record. Operations for an
// aspect the format lacks must turn into "don't care", while those for an aspect it has stay as
// given.
TEST_F(RenderPassEntryTest, AttachmentRecordsAndDepthStencilFixUp)
{
    DeviceWithExtensions device(m_gpu, m_deviceAllocator, {});
    struct Case {
        const char* name;
        VkFormat format;
        bool depth;    // keeps its depth operations
        bool stencil;  // keeps its stencil operations
    };
    const Case cases[] = {
        {"D16_UNORM", VK_FORMAT_D16_UNORM, true, false},
        {"X8_D24_UNORM_PACK32", VK_FORMAT_X8_D24_UNORM_PACK32, true, false},
        {"D32_SFLOAT", VK_FORMAT_D32_SFLOAT, true, false},
        {"S8_UINT", VK_FORMAT_S8_UINT, false, true},
        {"D16_UNORM_S8_UINT", VK_FORMAT_D16_UNORM_S8_UINT, true, true},
        {"D24_UNORM_S8_UINT", VK_FORMAT_D24_UNORM_S8_UINT, true, true},
        {"D32_SFLOAT_S8_UINT", VK_FORMAT_D32_SFLOAT_S8_UINT, true, true},
        {"colour keeps everything", VK_FORMAT_R8G8B8A8_UNORM, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<VkAttachmentDescription> attachments{DescribedAttachment(c.format, VK_SAMPLE_COUNT_16_BIT)};
        VkRenderPassCreateInfo info = OneSubpass(attachments);
        VkRenderPass renderPass = VK_NULL_HANDLE;
        ASSERT_EQ(vkCreateRenderPass(device.Handle(), &info, &m_appAllocator.callbacks, &renderPass), VK_SUCCESS);
        // Shows that creation really went through the counted callbacks. Without this, the zero
        // count after the destroy would also hold for an object allocated elsewhere.
        EXPECT_GT(m_appAllocator.LiveCount(), 0u);
        const Core::AttachmentInfo& a = Model(renderPass).GetAttachmentDescription(0);
        EXPECT_EQ(a.format, static_cast<uint32_t>(c.format));
        EXPECT_EQ(a.samples, 4u) << "16 samples are rendered with 4";
        // The numbers are Vulkan's own: load operations are 0 load, 1 clear, 2 don't care, and
        // store operations are 0 store, 1 don't care. For D16_UNORM the four checks expect 1, 0,
        // 2, 1; for S8_UINT they expect 2, 1, 0, 0. A colour format has no depth or stencil
        // aspect, yet it keeps all four as given.
        EXPECT_EQ(a.loadOp, c.depth ? 1u : 2u);
        EXPECT_EQ(a.storeOp, c.depth ? 0u : 1u);
        EXPECT_EQ(a.stencilLoadOp, c.stencil ? 0u : 2u);
        EXPECT_EQ(a.stencilStoreOp, c.stencil ? 0u : 1u);
        EXPECT_EQ(a.initialLayout, static_cast<uint32_t>(VK_IMAGE_LAYOUT_UNDEFINED));
        EXPECT_EQ(a.finalLayout, static_cast<uint32_t>(VK_IMAGE_LAYOUT_GENERAL));
        EXPECT_EQ(a.srgbClear, 1);
        EXPECT_EQ(a.depthAspectAbsent, 0);
        EXPECT_EQ(a.stencilAspectAbsent, 0);
        EXPECT_EQ(a.firstUse.Size(), 1u) << "no multiview information";
        // No callbacks are passed here, so the count can return to zero only if the render pass
        // remembers the ones from its creation.
        vkDestroyRenderPass(device.Handle(), renderPass, nullptr);
        EXPECT_EQ(m_appAllocator.LiveCount(), 0u) << "freed through the callbacks it was made with";
    }
}

// Follows view masks and dependencies from the create info into the model, first through the
// chained multiview record of version 1, then through the fields of version 2.
TEST_F(RenderPassEntryTest, MultiviewAndVersion2)
{
    DeviceWithExtensions device(m_gpu, m_deviceAllocator, {});
    const std::vector<VkAttachmentDescription> attachments{DescribedAttachment(VK_FORMAT_R8G8B8A8_UNORM)};
    VkAttachmentReference color{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkRenderPassCreateInfo info = OneSubpass(attachments);
    // Set after OneSubpass, which clears m_subpass. The info already points at the member, so it
    // sees the colour reference without being rebuilt.
    m_subpass.colorAttachmentCount = 1;
    m_subpass.pColorAttachments = &color;
    // Bits 1 and 2, so the subpass renders to views 1 and 2.
    const uint32_t viewMask = 0x6;
    VkRenderPassMultiviewCreateInfo multiview{VK_STRUCTURE_TYPE_RENDER_PASS_MULTIVIEW_CREATE_INFO, nullptr, 1,
                                              &viewMask, 0, nullptr, 0, nullptr};
    info.pNext = &multiview;
    VkRenderPass renderPass = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateRenderPass(device.Handle(), &info, nullptr, &renderPass), VK_SUCCESS);
    // With view masks the first-use list has one entry for each of six views, against a single
    // entry when the pass has no multiview information.
    EXPECT_EQ(Model(renderPass).GetAttachmentDescription(0).firstUse.Size(), 6u);
    EXPECT_EQ(Model(renderPass).GetSubpassMultiviewViewMaskInSubpass(0), 0x6u);
    vkDestroyRenderPass(device.Handle(), renderPass, nullptr);

    // A multiview record with no masks turns multiview off.
    multiview.subpassCount = 0;
    multiview.pViewMasks = nullptr;
    ASSERT_EQ(vkCreateRenderPass(device.Handle(), &info, nullptr, &renderPass), VK_SUCCESS);
    EXPECT_EQ(Model(renderPass).GetSubpassMultiviewViewMaskInSubpass(0), 0u);
    EXPECT_EQ(Model(renderPass).GetAttachmentDescription(0).firstUse[0], 0u);
    vkDestroyRenderPass(device.Handle(), renderPass, nullptr);

    // Version 2: six per-view entries always, the masks from the subpasses,
    // and a chained VkMemoryBarrier2 in place of the dependency's masks.
    VkAttachmentDescription2 attachment2{};
    attachment2.sType = VK_STRUCTURE_TYPE_ATTACHMENT_DESCRIPTION_2;
    attachment2.format = VK_FORMAT_S8_UINT;
    attachment2.samples = VK_SAMPLE_COUNT_2_BIT;
    VkAttachmentReference2 depth{VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, nullptr, 0,
                                 VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, 0};
    // Both subpasses use attachment 0 as their depth-stencil attachment, so its first and last use
    // can differ from view to view.
    VkSubpassDescription2 subpasses[2] = {};
    for (VkSubpassDescription2& s : subpasses) {
        s.sType = VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_2;
        s.pDepthStencilAttachment = &depth;
    }
    // Bits 0 and 5. Subpass 0 keeps a mask of 0, which the expected lists below count as a use of
    // view 0 only.
    subpasses[1].viewMask = 0x21;
    // Both stage masks have only bit 32 set, so a stage mask cut to 32 bits anywhere on the way
    // would arrive as 0 and fail the checks.
    const VkMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2, nullptr, 0x100000000ull, 0x2, 0x200000000ull,
                                   0x4};
    VkSubpassDependency2 dependencies[2] = {};
    for (VkSubpassDependency2& d : dependencies) {
        d.sType = VK_STRUCTURE_TYPE_SUBPASS_DEPENDENCY_2;
        d.srcSubpass = 0;
        d.dstSubpass = 1;
        d.srcAccessMask = 0x40;
        d.dstAccessMask = 0x20;
    }
    // Only the second dependency gets the barrier. The first keeps 0x40 and 0x20 from its own
    // fields, while the second must show the barrier's values in place of the same two.
    dependencies[1].pNext = &barrier;
    VkRenderPassCreateInfo2 info2{};
    info2.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO_2;
    info2.attachmentCount = 1;
    info2.pAttachments = &attachment2;
    info2.subpassCount = 2;
    info2.pSubpasses = subpasses;
    info2.dependencyCount = 2;
    info2.pDependencies = dependencies;
    ASSERT_EQ(vkCreateRenderPass2(device.Handle(), &info2, &m_appAllocator.callbacks, &renderPass), VK_SUCCESS);
    const Core::RenderPass& model = Model(renderPass);
    const Core::AttachmentInfo& a = model.GetAttachmentDescription(0);
    // Subpass 0 reaches view 0 first, giving 0 there. Subpass 1 covers views 0 and 5: view 0 has
    // its first use already, and view 5 gets 1. Views 1 to 4 are never touched and stay
    // VK_ATTACHMENT_UNUSED.
    EXPECT_EQ(std::vector<uint32_t>(a.firstUse.Begin(), a.firstUse.End()),
              (std::vector<uint32_t>{0, VK_ATTACHMENT_UNUSED, VK_ATTACHMENT_UNUSED, VK_ATTACHMENT_UNUSED,
                                     VK_ATTACHMENT_UNUSED, 1}));
    // Views 0 and 5 are last used by subpass 1. An untouched view holds 0 here, the same as a view
    // last used by subpass 0, so only the first-use list tells whether a view is used.
    EXPECT_EQ(std::vector<uint32_t>(a.lastUse.Begin(), a.lastUse.End()), (std::vector<uint32_t>{1, 0, 0, 0, 0, 1}));
    EXPECT_EQ(a.samples, 2u);
    EXPECT_EQ(a.loadOp, 2u) << "stencil-only: depth operations do not apply";
    const Core::Subpass& second = model.GetSubpass(1);
    // Must stop the test on a mismatch, since the lines below index both entries. They also rely
    // on the incoming list keeping the order of the create info.
    ASSERT_EQ(second.incomingDependencies.Size(), 2u);
    EXPECT_EQ(second.incomingDependencies[0].srcAccessMask, 0x40u);
    EXPECT_EQ(second.incomingDependencies[0].dstAccessMask, 0x20u);
    EXPECT_EQ(second.incomingDependencies[1].srcStageMask, 0x100000000ull);
    EXPECT_EQ(second.incomingDependencies[1].srcAccessMask, 0x2u);
    EXPECT_EQ(second.incomingDependencies[1].dstStageMask, 0x200000000ull);
    EXPECT_EQ(second.incomingDependencies[1].dstAccessMask, 0x4u);
    // The same two dependencies are recorded at both ends: outgoing at subpass 0 and incoming at
    // subpass 1.
    EXPECT_EQ(model.GetSubpass(0).outgoingDependencies.Size(), 2u);

    VkExtent2D granularity{};
    vkGetRenderAreaGranularity(device.Handle(), renderPass, &granularity);
    EXPECT_EQ(granularity.width, 128u);
    EXPECT_EQ(granularity.height, 64u);
    vkDestroyRenderPass(device.Handle(), renderPass, nullptr);
    EXPECT_EQ(m_appAllocator.LiveCount(), 0u);
}

// The first colour reference is good and the second names attachment 5 of only three. One bad
// reference must fail the whole pass, be named in the log and leave no memory behind.
TEST_F(RenderPassEntryTest, BadAttachmentReferenceFailsTheRenderPass)
{
    DeviceWithExtensions device(m_gpu, m_deviceAllocator, {});
    const std::vector<VkAttachmentDescription> attachments(3, DescribedAttachment(VK_FORMAT_R8G8B8A8_UNORM));
    VkAttachmentReference colors[2] = {{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL},
                                       {5, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL}};
    VkRenderPassCreateInfo info = OneSubpass(attachments);
    m_subpass.colorAttachmentCount = 2;
    m_subpass.pColorAttachments = colors;
    VkRenderPass renderPass = VK_NULL_HANDLE;
    // Capturing begins just before the call and ends with GetCapturedStderr, so the searched text
    // is what was written during this one create.
    testing::internal::CaptureStderr();
    EXPECT_EQ(vkCreateRenderPass(device.Handle(), &info, &m_appAllocator.callbacks, &renderPass),
              VK_ERROR_OUT_OF_HOST_MEMORY);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("ERROR: invalid color attachment(5).\n"), std::string::npos) << log;
    EXPECT_EQ(renderPass, VK_NULL_HANDLE);
    EXPECT_EQ(m_appAllocator.LiveCount(), 0u);
}

// One render pass without attachments serves every framebuffer here and is destroyed last. The
// first part checks sizes, the rest changes a single create info step by step from one refused
// state to the next until it is accepted.
TEST_F(RenderPassEntryTest, FramebuffersAreClampedAndImagelessOnesChecked)
{
    DeviceWithExtensions device(m_gpu, m_deviceAllocator, {});
    const std::vector<VkAttachmentDescription> none;
    VkRenderPassCreateInfo info = OneSubpass(none);
    VkRenderPass renderPass = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateRenderPass(device.Handle(), &info, nullptr, &renderPass), VK_SUCCESS);

    struct Case {
        uint32_t width, height, layers;
        uint32_t expectWidth, expectHeight, expectLayers;
    };
    // Width and height stop at 8192 and layers at 2048, each clamped on its own: 10000 by 300 with
    // 4096 layers becomes 8192 by 300 with 2048. Values exactly at a limit stay as they are, 8193
    // drops by one, and a width of 0 is kept and not raised to 1.
    const Case cases[] = {
        {10000, 300, 4096, 8192, 300, 2048},
        {0, 8192, 2048, 0, 8192, 2048},
        {8193, 9000, 1, 8192, 8192, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        VkFramebufferCreateInfo fb{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, renderPass, 0, nullptr,
                                   c.width, c.height, c.layers};
        VkFramebuffer framebuffer = VK_NULL_HANDLE;
        ASSERT_EQ(vkCreateFramebuffer(device.Handle(), &fb, &m_appAllocator.callbacks, &framebuffer), VK_SUCCESS);
        const auto* object = reinterpret_cast<const Core::Framebuffer*>(framebuffer);
        EXPECT_EQ(object->GetWidth(), c.expectWidth);
        EXPECT_EQ(object->GetHeight(), c.expectHeight);
        EXPECT_EQ(object->GetNumLayers(), c.expectLayers);
        EXPECT_TRUE(object->GetAttachments().Empty());
        vkDestroyFramebuffer(device.Handle(), framebuffer, nullptr);
        EXPECT_EQ(m_appAllocator.LiveCount(), 0u);
    }

    // The attachment count of 2 stays in force for all calls below. The handle value 0x1234 is
    // checked once, after the last refused call, and so covers them all.
    VkFramebufferCreateInfo fb{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, renderPass, 2, nullptr, 64, 64, 1};
    VkFramebuffer framebuffer = reinterpret_cast<VkFramebuffer>(0x1234);
    EXPECT_EQ(vkCreateFramebuffer(device.Handle(), &fb, nullptr, &framebuffer), VK_ERROR_OUT_OF_HOST_MEMORY)
        << "attachments without an array";
    const VkImageView views[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
    fb.pAttachments = views;
    EXPECT_EQ(vkCreateFramebuffer(device.Handle(), &fb, &m_appAllocator.callbacks, &framebuffer),
              VK_ERROR_OUT_OF_HOST_MEMORY)
        << "a null view";
    EXPECT_EQ(m_appAllocator.LiveCount(), 0u);
    fb.renderPass = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateFramebuffer(device.Handle(), &fb, nullptr, &framebuffer), VK_ERROR_OUT_OF_HOST_MEMORY);
    // Puts the valid render pass back, so that the imageless failures below cannot come from the
    // null one.
    fb.renderPass = renderPass;

    // Imageless: the attachment-image record must be there and match.
    fb.flags = VK_FRAMEBUFFER_CREATE_IMAGELESS_BIT;
    fb.pAttachments = nullptr;
    EXPECT_EQ(vkCreateFramebuffer(device.Handle(), &fb, nullptr, &framebuffer), VK_ERROR_OUT_OF_HOST_MEMORY);
    VkFramebufferAttachmentsCreateInfo images{VK_STRUCTURE_TYPE_FRAMEBUFFER_ATTACHMENTS_CREATE_INFO, nullptr, 1,
                                              nullptr};
    fb.pNext = &images;
    EXPECT_EQ(vkCreateFramebuffer(device.Handle(), &fb, nullptr, &framebuffer), VK_ERROR_OUT_OF_HOST_MEMORY)
        << "count differs from the attachment count";
    // The count now agrees with the framebuffer's 2, which leaves the null image-info array as the
    // reason for the refusal.
    images.attachmentImageInfoCount = 2;
    EXPECT_EQ(vkCreateFramebuffer(device.Handle(), &fb, nullptr, &framebuffer), VK_ERROR_OUT_OF_HOST_MEMORY)
        << "no image-info array";
    EXPECT_EQ(framebuffer, reinterpret_cast<VkFramebuffer>(0x1234));
    // A count of zero is accepted although the framebuffer still asks for 2 attachments. The
    // result is a framebuffer with an empty attachment list, so zero is exempt from the comparison
    // that refused a count of 1.
    images.attachmentImageInfoCount = 0;
    ASSERT_EQ(vkCreateFramebuffer(device.Handle(), &fb, nullptr, &framebuffer), VK_SUCCESS);
    EXPECT_TRUE(reinterpret_cast<const Core::Framebuffer*>(framebuffer)->GetAttachments().Empty());
    vkDestroyFramebuffer(device.Handle(), framebuffer, nullptr);
    vkDestroyFramebuffer(device.Handle(), VK_NULL_HANDLE, nullptr);
    vkDestroyRenderPass(device.Handle(), renderPass, nullptr);
}

// Whichever host allocation fails while a render pass is built, the call
// reports it and gives back everything it had taken.
TEST_F(RenderPassEntryTest, EveryFailedAllocationIsReportedAndUndone)
{
    DeviceWithExtensions device(m_gpu, m_deviceAllocator, {});
    VkAttachmentDescription2 attachments[3] = {};
    for (VkAttachmentDescription2& a : attachments) {
        a.sType = VK_STRUCTURE_TYPE_ATTACHMENT_DESCRIPTION_2;
        a.format = VK_FORMAT_R8G8B8A8_UNORM;
        a.samples = VK_SAMPLE_COUNT_1_BIT;
    }
    attachments[2].format = VK_FORMAT_D24_UNORM_S8_UINT;
    VkAttachmentReference2 refs[3];
    for (uint32_t i = 0; i < 3; ++i) {
        refs[i] = {VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, nullptr, i, VK_IMAGE_LAYOUT_GENERAL, 0};
    }
    const uint32_t preserve = 1;
    VkSubpassDescription2 subpasses[2] = {};
    for (VkSubpassDescription2& s : subpasses) {
        s.sType = VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_2;
        s.pDepthStencilAttachment = &refs[2];
    }
    // Between them the two subpasses fill the colour, input, depth-stencil and preserve lists, so
    // that building each of these lists is part of the run. Subpass 0 takes attachments 0 and 1 as
    // colour, and both subpasses share attachment 2 for depth and stencil.
    subpasses[0].colorAttachmentCount = 2;
    subpasses[0].pColorAttachments = refs;
    subpasses[0].viewMask = 0x3;
    subpasses[1].inputAttachmentCount = 2;
    subpasses[1].pInputAttachments = refs;
    subpasses[1].colorAttachmentCount = 1;
    subpasses[1].pColorAttachments = &refs[1];
    subpasses[1].preserveAttachmentCount = 1;
    subpasses[1].pPreserveAttachments = &preserve;
    subpasses[1].viewMask = 0x3;
    VkSubpassDependency2 dependencies[3] = {};
    for (VkSubpassDependency2& d : dependencies) {
        d.sType = VK_STRUCTURE_TYPE_SUBPASS_DEPENDENCY_2;
        d.srcSubpass = 0;
        d.dstSubpass = 1;
    }
    // The three dependencies now run from 0 to 1, from outside to 1, and from 0 to itself. Two of
    // them end at subpass 1, which is the count checked once creation succeeds.
    dependencies[1].srcSubpass = VK_SUBPASS_EXTERNAL;
    dependencies[2].dstSubpass = 0;
    dependencies[2].srcSubpass = 0;
    VkRenderPassCreateInfo2 info{};
    info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO_2;
    info.attachmentCount = 3;
    info.pAttachments = attachments;
    info.subpassCount = 2;
    info.pSubpasses = subpasses;
    info.dependencyCount = 3;
    info.pDependencies = dependencies;

    uint64_t failed = 0;
    // Each turn makes the same call with a failure set for a later request. The first success
    // means n has passed the last request the call makes, and the loop ends there; 200 only bounds
    // the search.
    for (uint64_t n = 1; n < 200; ++n) {
        SCOPED_TRACE(n);
        m_appAllocator.FailOnly(n);
        VkRenderPass renderPass = reinterpret_cast<VkRenderPass>(0x1234);
        const VkResult result = vkCreateRenderPass2(device.Handle(), &info, &m_appAllocator.callbacks, &renderPass);
        // The failure is switched off and the requests are cleared straight after the call, so the
        // checks and the destroy run normally and the next turn starts afresh.
        m_appAllocator.FailNone();
        m_appAllocator.ClearRequests();
        if (result == VK_SUCCESS) {
            EXPECT_EQ(Model(renderPass).GetSubpass(1).incomingDependencies.Size(), 2u);
            vkDestroyRenderPass(device.Handle(), renderPass, nullptr);
            EXPECT_EQ(m_appAllocator.LiveCount(), 0u);
            break;
        }
        ++failed;
        EXPECT_EQ(result, VK_ERROR_OUT_OF_HOST_MEMORY);
        EXPECT_EQ(renderPass, reinterpret_cast<VkRenderPass>(0x1234));
        // Stops the test at the first leak, because blocks left behind would stay in the count and
        // make every later turn fail as well.
        ASSERT_EQ(m_appAllocator.LiveCount(), 0u);
    }
    // Guards against the loop ending too soon. If creation ignored a failed request and returned
    // success on the first turn, the failure count would be 0 and the checks inside the loop would
    // have proved nothing.
    EXPECT_GT(failed, 10u) << "every vector, the object and the dictionary take host memory";
}

}  // namespace
