#include "umd/vulkan/renderpass/subpass_info.h"

#include "umd/vulkan/resource/format_query.h"

namespace Core {

namespace {

void SetDepthStencil(SubpassInfo& info, uint32_t depthFormat, uint32_t stencilFormat)
{
    info.depthStencilFormat = depthFormat != VK_FORMAT_UNDEFINED ? depthFormat : stencilFormat;
}

// Colour formats and map bytes of a dynamic-rendering source; slots from
// the count on keep format 0 and map byte 255.
void SetColorSlots(SubpassInfo& info, uint32_t count, const uint32_t* formats, bool outputIndices)
{
    info.colorAttachmentCount = count;
    for (uint32_t i = 0; i < MAX_COLOR_ATTACHMENTS; ++i) {
        const uint32_t format = i < count && formats != nullptr ? formats[i] : uint32_t{VK_FORMAT_UNDEFINED};
        info.colorFormats[i] = format;
        info.attachmentMap.colorOutputMap[i] =
            format != VK_FORMAT_UNDEFINED ? static_cast<uint8_t>(i) : SUBPASS_MAP_UNUSED;
        if (outputIndices && i < count) {
            info.outputAttachmentIndices[i] = i;
        }
    }
}

// The rendering create info and the inheritance formats: depth and stencil
// are told by their own formats.
template <typename Source>
SubpassInfo FromFormats(const Source& source, const uint32_t* colorFormats)
{
    SubpassInfo info;
    if (source.colorAttachmentCount > MAX_COLOR_ATTACHMENTS) {
        return info;
    }
    SetColorSlots(info, source.colorAttachmentCount, colorFormats, true);
    const uint32_t depth = static_cast<uint32_t>(source.depthAttachmentFormat);
    const uint32_t stencil = static_cast<uint32_t>(source.stencilAttachmentFormat);
    SetDepthStencil(info, depth, stencil);
    info.hasDepth = depth != VK_FORMAT_UNDEFINED && FormatQuery::HasDepthComponent(depth);
    info.hasStencil = stencil != VK_FORMAT_UNDEFINED && FormatQuery::HasStencilComponent(stencil);
    info.viewMask = source.viewMask;
    return info;
}

}  // namespace

SubpassInfo GetSubpassInfo(const RenderPass* renderPass, uint32_t subpass)
{
    SubpassInfo info;
    if (renderPass == nullptr) {
        return info;
    }
    const uint32_t count = renderPass->GetNumColorAttachmentsInSubpass(subpass);
    info.colorAttachmentCount = count < MAX_COLOR_ATTACHMENTS ? count : MAX_COLOR_ATTACHMENTS;
    info.hasStencil = renderPass->HasStencilAttachmentInSubpass(subpass);
    info.hasDepth = renderPass->HasDepthAttachmentInSubpass(subpass);
    info.shadingRateInfo = &renderPass->GetShadingRateInfoInSubpass(subpass);
    info.depthStencilFormat = renderPass->GetDepthStencilAttachmentFormatInSubpass(subpass);
    info.hasStoreOpForColor = renderPass->HasStoreOpForColorAttachmentInSubpass(subpass);
    info.hasStoreOpForDepth = renderPass->HasStoreOpForDepthAttachmentInSubpass(subpass);
    const Subpass& description = renderPass->GetSubpass(subpass);
    for (uint32_t i = 0; i < info.colorAttachmentCount; ++i) {
        info.colorFormats[i] = renderPass->GetColorAttachmentFormatInSubpass(i, subpass);
        info.outputAttachmentIndices[i] = description.GetOutputAttachmentIndex(i);
    }
    info.viewMask = renderPass->GetSubpassMultiviewViewMaskInSubpass(subpass);
    info.attachmentMap = renderPass->GetSubpassAttachmentMapInSubpass(subpass);
    info.insideLocalGroup = renderPass->IsInsideLocalGroup(subpass);
    info.subpassCount = renderPass->GetSubpassNumber();
    info.sampleCount = renderPass->GetSampleCountInSubpass(subpass);
    return info;
}

// The command buffer's state holds eight formats; a count past them would
// read beyond its arrays, so it gives the zero record like the create-info
// source does.
SubpassInfo GetSubpassInfo(const RenderTargetState& state)
{
    SubpassInfo info;
    if (!state.valid || state.colorAttachmentCount > MAX_COLOR_ATTACHMENTS) {
        return info;
    }
    SetColorSlots(info, state.colorAttachmentCount, state.colorFormats, false);
    SetDepthStencil(info, state.depthFormat, state.stencilFormat);
    const uint32_t format = info.depthStencilFormat;
    info.hasDepth = format != VK_FORMAT_UNDEFINED && FormatQuery::HasDepthComponent(format);
    info.hasStencil = format != VK_FORMAT_UNDEFINED && FormatQuery::HasStencilComponent(format);
    info.viewMask = state.viewMask;
    return info;
}

SubpassInfo GetSubpassInfo(const VkPipelineRenderingCreateInfo& info)
{
    return FromFormats(info, reinterpret_cast<const uint32_t*>(info.pColorAttachmentFormats));
}

// The inheritance formats come from the application as well, so their
// count is held to the eight slots the same way.
SubpassInfo GetSubpassInfo(const RenderTargetInfo& info)
{
    return FromFormats(info, info.pColorAttachmentFormats);
}

}  // namespace Core
