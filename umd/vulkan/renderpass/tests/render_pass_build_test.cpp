// The render-pass model built from either create-info version: what each
// attachment keeps of its description, the per-view use slots a multiview
// pass gets, the masks a dependency records (a chained VkMemoryBarrier2's
// in place of its own), and a refused dependency failing the build with
// nothing left allocated.
#include <gtest/gtest.h>

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/utils/testsupport/host_allocator.h"
#include "umd/vulkan/renderpass/render_pass.h"
#include "umd/vulkan/renderpass/render_pass_build.h"
#include "umd/vulkan/renderpass/tests/create_infos.h"

namespace {

using RenderPassTest::DescribedAttachment;
using RenderPassTest::OneSubpassPass;

// Passes Vulkan create infos to BuildRenderPass and reads the result back through the pass's
// attachments, subpasses and common data. The create infos only point at locals of the test, so
// those must live until the build returns. A successful build hands over an allocated pass, which
// the test gives back with DeleteObject on the same allocator; a refused one hands over nothing.
// The tests go from what one attachment keeps, through view slots and dependency masks, to the
// failure path.
TEST(RenderPassBuildTest, AttachmentsKeepTheOpsOfTheAspectsTheirFormatHas)
{
    // The described ops are the same in each case and only the format varies, so a difference
    // between rows comes from the aspects the format has. The expected values are Vulkan's own op
    // numbers, which the model's fields are compared with directly.
    struct Case {
        const char* name;
        VkFormat format;
        uint32_t loadOp, storeOp, stencilLoadOp, stencilStoreOp;
    } cases[] = {
        {"colour: as described", VK_FORMAT_R8G8B8A8_UNORM, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_STORE,
         VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE},
        {"depth and stencil: as described", VK_FORMAT_D24_UNORM_S8_UINT, VK_ATTACHMENT_LOAD_OP_CLEAR,
         VK_ATTACHMENT_STORE_OP_STORE, VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE},
        {"depth only: no stencil ops", VK_FORMAT_D32_SFLOAT, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_STORE,
         VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE},
        {"stencil only: no depth ops", VK_FORMAT_S8_UINT, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
         VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE},
    };
    const Core::HostMemAllocator host;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VkAttachmentDescription attachment = DescribedAttachment(c.format);
        // The subpass refers to no attachment, so the build has no use to record and the slot
        // checked below keeps its initial value.
        VkSubpassDescription subpass{};
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        const VkRenderPassCreateInfo info = OneSubpassPass(&attachment, 1, subpass);
        Core::RenderPass* pass = nullptr;
        ASSERT_EQ(Core::BuildRenderPass(host, info, false, pass), EC_SUCCESS);
        ASSERT_NE(pass, nullptr);
        const Core::AttachmentInfo& a = pass->GetAttachments()[0];
        EXPECT_EQ(a.format, static_cast<uint32_t>(c.format));
        EXPECT_EQ(a.samples, 1u);
        EXPECT_EQ(a.loadOp, c.loadOp);
        EXPECT_EQ(a.storeOp, c.storeOp);
        EXPECT_EQ(a.stencilLoadOp, c.stencilLoadOp);
        EXPECT_EQ(a.stencilStoreOp, c.stencilStoreOp);
        EXPECT_EQ(a.finalLayout, static_cast<uint32_t>(VK_IMAGE_LAYOUT_GENERAL));
        EXPECT_EQ(a.srgbClear, 1u);
        // One view: one use slot, not yet used.
        ASSERT_EQ(a.firstUse.Size(), 1u);
        EXPECT_EQ(a.firstUse[0], Core::ATTACHMENT_UNUSED);
        // Each case builds its own pass, so it is released inside the loop.
        host.DeleteObject(pass);
    }
}

// A multiview pass, of either version, gives every attachment a use slot
// per view; the version-2 dependency takes a chained barrier's masks.
TEST(RenderPassBuildTest, MultiviewPassesGetASlotPerViewAndBarriersReplaceTheirMasks)
{
    const Core::HostMemAllocator host;
    const VkAttachmentDescription attachment = DescribedAttachment(VK_FORMAT_R8G8B8A8_UNORM);
    const VkAttachmentReference color{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &color;
    // Bits 0 and 1: the subpass renders views 0 and 1.
    const uint32_t viewMask = 0x3;
    const VkRenderPassMultiviewCreateInfo multiview{VK_STRUCTURE_TYPE_RENDER_PASS_MULTIVIEW_CREATE_INFO,
                                                    nullptr, 1, &viewMask, 0, nullptr, 0, nullptr};
    VkRenderPassCreateInfo one = OneSubpassPass(&attachment, 1, subpass);
    // Version 1 has no view mask in the subpass itself, so it comes in through the pNext chain.
    one.pNext = &multiview;
    Core::RenderPass* pass = nullptr;
    ASSERT_EQ(Core::BuildRenderPass(host, one, false, pass), EC_SUCCESS);
    // The slot count is the fixed maximum, not the two views the mask names, so a slot can be
    // indexed by view number.
    EXPECT_EQ(pass->GetAttachments()[0].firstUse.Size(), static_cast<size_t>(Core::MAX_VIEWS));
    EXPECT_EQ(pass->GetCommon().GetSubpassMultiviewViewMaskInSubpass(0), viewMask);
    // The same pointer receives the second build's result, so the first pass has to be released
    // before that.
    host.DeleteObject(pass);

    // The version-2 half describes the same one-colour pass, so the same slot count is expected.
    // Its load and store ops stay zero and are not checked.
    VkAttachmentDescription2 attachment2{};
    attachment2.sType = VK_STRUCTURE_TYPE_ATTACHMENT_DESCRIPTION_2;
    attachment2.format = VK_FORMAT_R8G8B8A8_UNORM;
    attachment2.samples = VK_SAMPLE_COUNT_1_BIT;
    const VkAttachmentReference2 color2{VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, nullptr, 0,
                                        VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT};
    VkSubpassDescription2 subpass2{};
    subpass2.sType = VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_2;
    subpass2.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    // Version 2 carries the mask in the subpass, so no multiview structure is chained here.
    subpass2.viewMask = viewMask;
    subpass2.colorAttachmentCount = 1;
    subpass2.pColorAttachments = &color2;
    // The masks come in the order source stage, source access, destination stage, destination
    // access. All four differ from those set in the dependencies below.
    const VkMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2, nullptr,
                                   VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                                   VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT};
    VkSubpassDependency2 dependencies[2] = {};
    // Both dependencies get identical contents, so any difference between the two recorded entries
    // can only come from the barrier chained to the second.
    for (VkSubpassDependency2& d : dependencies) {
        d.sType = VK_STRUCTURE_TYPE_SUBPASS_DEPENDENCY_2;
        // The source is external and the destination is subpass 0, so both are looked for among
        // that subpass's incoming dependencies.
        d.srcSubpass = VK_SUBPASS_EXTERNAL;
        d.dstSubpass = 0;
        d.srcStageMask = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
        d.dstStageMask = VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT;
        d.srcAccessMask = VK_ACCESS_MEMORY_READ_BIT;
        d.dstAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    }
    dependencies[1].pNext = &barrier;
    VkRenderPassCreateInfo2 two{};
    two.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO_2;
    two.attachmentCount = 1;
    two.pAttachments = &attachment2;
    two.subpassCount = 1;
    two.pSubpasses = &subpass2;
    two.dependencyCount = 2;
    two.pDependencies = dependencies;
    ASSERT_EQ(Core::BuildRenderPass(host, two, false, pass), EC_SUCCESS);
    EXPECT_EQ(pass->GetAttachments()[0].firstUse.Size(), static_cast<size_t>(Core::MAX_VIEWS));
    const Core::Subpass& built = pass->GetSubpasses()[0];
    // Both are kept as separate entries in the order given, although they join the same two ends.
    // The size is asserted first because the lines below index the list.
    ASSERT_EQ(built.incomingDependencies.Size(), 2u);
    EXPECT_EQ(built.incomingDependencies[0].subpass, Core::SUBPASS_EXTERNAL);
    // The first entry has no barrier and keeps its own 32-bit masks, widened to the 64 bits the
    // model stores.
    EXPECT_EQ(built.incomingDependencies[0].srcStageMask, static_cast<uint64_t>(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT));
    EXPECT_EQ(built.incomingDependencies[0].dstAccessMask, static_cast<uint64_t>(VK_ACCESS_MEMORY_WRITE_BIT));
    // The second entry shows none of its own masks: top of pipe has become the copy stage, and
    // memory read has become transfer write.
    EXPECT_EQ(built.incomingDependencies[1].srcStageMask, VK_PIPELINE_STAGE_2_COPY_BIT);
    EXPECT_EQ(built.incomingDependencies[1].srcAccessMask, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    EXPECT_EQ(built.incomingDependencies[1].dstStageMask, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT);
    EXPECT_EQ(built.incomingDependencies[1].dstAccessMask, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    host.DeleteObject(pass);
}

// A dependency whose both ends are external is refused: the build answers
// the refusal, leaves its output alone and frees everything it made.
TEST(RenderPassBuildTest, ARefusedDependencyFailsTheBuildAndFreesWhatItMade)
{
    // Counts allocations, so the test can tell afterwards whether the failed build left anything
    // behind.
    TestSupport::HostAllocator counting;
    const Core::HostMemAllocator host = counting.Allocator();
    const VkAttachmentDescription attachment = DescribedAttachment(VK_FORMAT_R8G8B8A8_UNORM);
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    // Stage and access masks stay zero; the two external ends set below are what the build
    // refuses.
    VkSubpassDependency dependency{};
    dependency.srcSubpass = VK_SUBPASS_EXTERNAL;
    dependency.dstSubpass = VK_SUBPASS_EXTERNAL;
    VkRenderPassCreateInfo info = OneSubpassPass(&attachment, 1, subpass);
    info.dependencyCount = 1;
    info.pDependencies = &dependency;
    // A marker address that is only compared, never read through. Unlike null, it would also
    // reveal a build that resets its output on failure.
    Core::RenderPass* const untouched = reinterpret_cast<Core::RenderPass*>(uintptr_t{0x10});
    Core::RenderPass* pass = untouched;
    // No allocation is made to fail here; this is the code the build answers for the refused
    // dependency.
    EXPECT_EQ(Core::BuildRenderPass(host, info, false, pass), EC_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(pass, untouched);
    // Shows that the build had allocated something before it gave up; without that, a live count
    // of 0 would prove nothing.
    EXPECT_GT(counting.Allocations(), 0u);
    EXPECT_EQ(counting.Live(), 0);
}

}  // namespace
