/*
 * Builds a RenderPass from either version of the Vulkan create info. Both public overloads run one
 * template, which fills the attachments first, then the subpasses, which are handed those
 * attachments, and then adds the dependencies to the finished subpasses. Only after that do both
 * vectors move into a new object, which is initialised before the caller sees it. The overloads
 * differ only in where the multiview data comes from.
 */
#include "umd/vulkan/renderpass/render_pass_build.h"

#include <utility>

#include "umd/utils/core/ext_struct.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/resource/format_query.h"

namespace Core {

namespace {

// Serves both description versions, whose fields share their names. False means that one of the
// per-view arrays could not be allocated, and the caller reports it as host memory exhaustion.
template <typename Description>
bool FillAttachment(AttachmentInfo& info, const Description& description, uint32_t viewSlots)
{
    info.flags = description.flags;
    info.format = static_cast<uint32_t>(description.format);
    info.samples = GetSupportedSamples(static_cast<uint32_t>(description.samples));
    info.loadOp = static_cast<uint32_t>(description.loadOp);
    info.storeOp = static_cast<uint32_t>(description.storeOp);
    info.stencilLoadOp = static_cast<uint32_t>(description.stencilLoadOp);
    info.stencilStoreOp = static_cast<uint32_t>(description.stencilStoreOp);
    info.initialLayout = static_cast<uint32_t>(description.initialLayout);
    info.finalLayout = static_cast<uint32_t>(description.finalLayout);
    info.srgbClear = 1;
    info.depthAspectAbsent = 0;
    info.stencilAspectAbsent = 0;
    // Each array gets one entry per view slot: a single one without multiview, MAX_VIEWS with it.
    if (!info.firstUse.Assign(viewSlots, ATTACHMENT_UNUSED) || !info.lastUse.Assign(viewSlots, 0u)) {
        return false;
    }
    // An aspect the format lacks is neither loaded nor stored.
    if (FormatQuery::IsDepthStencilFormat(info.format)) {
        // For example, VK_FORMAT_S8_UINT loses its depth operations here and keeps its stencil
        // ones, VK_FORMAT_D32_SFLOAT does the reverse below, and a combined format keeps both
        // pairs.
        if (!FormatQuery::HasDepthComponent(info.format)) {
            info.loadOp = ATTACHMENT_LOAD_OP_DONT_CARE;
            info.storeOp = ATTACHMENT_STORE_OP_DONT_CARE;
        }
        if (!FormatQuery::HasStencilComponent(info.format)) {
            info.stencilLoadOp = ATTACHMENT_LOAD_OP_DONT_CARE;
            info.stencilStoreOp = ATTACHMENT_STORE_OP_DONT_CARE;
        }
    }
    return true;
}

DependencyInfo MasksOf(const VkSubpassDependency& dependency)
{
    // SUBPASS_EXTERNAL only fills the first member here; the real source and destination subpasses
    // go to AddSubpassDependency as separate arguments.
    return {SUBPASS_EXTERNAL, dependency.srcStageMask, dependency.dstStageMask, dependency.srcAccessMask,
            dependency.dstAccessMask};
}

// A chained VkMemoryBarrier2 supplies all four masks instead.
DependencyInfo MasksOf(const VkSubpassDependency2& dependency)
{
    const auto* barrier = FindExtStruct<VkMemoryBarrier2>(dependency.pNext);
    if (barrier != nullptr) {
        return {SUBPASS_EXTERNAL, barrier->srcStageMask, barrier->dstStageMask, barrier->srcAccessMask,
                barrier->dstAccessMask};
    }
    return {SUBPASS_EXTERNAL, dependency.srcStageMask, dependency.dstStageMask, dependency.srcAccessMask,
            dependency.dstAccessMask};
}

// Writes out only at the very end, so each failing return leaves the caller's pointer as it was.
template <typename CreateInfo, typename MultiviewSource>
ErrorCode Build(const HostMemAllocator& allocator, const CreateInfo& createInfo, const MultiviewSource* multiview,
                bool allowWritableDepthStencil, RenderPass*& out)
{
    // A version-2 description passes itself as the source, so it gets MAX_VIEWS slots even if its
    // view masks are all zero. Version 1 gets them only with the multiview structure chained.
    const uint32_t viewSlots = multiview != nullptr ? MAX_VIEWS : 1;

    AttachmentVector attachments(allocator);
    if (!attachments.Reserve(createInfo.attachmentCount)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    for (uint32_t i = 0; i < createInfo.attachmentCount; ++i) {
        // The order matters: the short circuit keeps Size() - 1 from being used as an index when
        // the append has failed.
        if (!attachments.EmplaceBack(allocator) ||
            !FillAttachment(attachments[attachments.Size() - 1], createInfo.pAttachments[i], viewSlots)) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }

    SubpassVector subpasses(allocator);
    if (!subpasses.Reserve(createInfo.subpassCount)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    for (uint32_t i = 0; i < createInfo.subpassCount; ++i) {
        if (!subpasses.EmplaceBack(allocator)) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        // A subpass takes the whole attachment vector and its own index, so the loop above must
        // have finished. Its error code is passed on unchanged.
        const ErrorCode result =
            subpasses[i].Initialize(allocator, createInfo.pSubpasses[i], multiview, attachments, i);
        if (result != EC_SUCCESS) {
            return result;
        }
    }

    for (uint32_t i = 0; i < createInfo.dependencyCount; ++i) {
        const auto& dependency = createInfo.pDependencies[i];
        const ErrorCode result =
            AddSubpassDependency(subpasses, MasksOf(dependency), dependency.srcSubpass, dependency.dstSubpass);
        if (result != EC_SUCCESS) {
            return result;
        }
    }

    // The two local vectors are given away here and must not be read afterwards.
    RenderPass* renderPass = allocator.NewObject<RenderPass>(allocator, std::move(attachments), std::move(subpasses));
    if (renderPass == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    const ErrorCode result = renderPass->Init(allocator, allowWritableDepthStencil);
    if (result != EC_SUCCESS) {
        // No caller has seen the object yet, so it has to be deleted here.
        allocator.DeleteObject(renderPass);
        return result;
    }
    out = renderPass;
    return EC_SUCCESS;
}

}  // namespace

ErrorCode BuildRenderPass(const HostMemAllocator& allocator, const VkRenderPassCreateInfo& info,
                          bool allowWritableDepthStencil, RenderPass*& out)
{
    return Build(allocator, info, FindExtStruct<VkRenderPassMultiviewCreateInfo>(info.pNext),
                 allowWritableDepthStencil, out);
}

ErrorCode BuildRenderPass(const HostMemAllocator& allocator, const VkRenderPassCreateInfo2& info,
                          bool allowWritableDepthStencil, RenderPass*& out)
{
    // Version 2 carries its view masks in the subpass descriptions and its correlation masks in
    // the create info, so no chained structure is looked up.
    return Build(allocator, info, &info, allowWritableDepthStencil, out);
}

}  // namespace Core
