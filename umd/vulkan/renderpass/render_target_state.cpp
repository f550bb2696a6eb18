/*
 * Converts four kinds of rendering description into one RenderTargetState record. The render-pass
 * and rendering-info overloads check the subpass index and then share FillFromSubpass, which puts
 * the same per-subpass queries to either source; the dynamic-rendering and inheritance overloads
 * read their structures directly. A fill that goes through marks the state valid and changed and
 * rewrites all colour slots, so formats from an earlier fill cannot linger. A bad subpass index is
 * logged and leaves the state alone.
 */
#include "umd/vulkan/renderpass/render_target_state.h"

#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/renderpass/rendering_info.h"
#include "umd/vulkan/resource/framebuffer.h"
#include "umd/vulkan/resource/image_view.h"

namespace Core {

namespace {

// Tested for a non-zero overlap, not for equality, so a rendering that only suspends sets
// suspendResume just as one that both suspends and resumes does.
constexpr uint32_t SUSPEND_OR_RESUME = VK_RENDERING_SUSPENDING_BIT | VK_RENDERING_RESUMING_BIT;

// The slots are 8; a source never has more, and more are not copied.
uint32_t CappedColorCount(uint32_t count)
{
    return count < MAX_COLOR_REFERENCES ? count : MAX_COLOR_REFERENCES;
}

// The shared steps of the render-pass and rendering-info sources, which
// answer the same per-subpass queries.
template <typename Source>
void FillFromSubpass(const Source& source, const Subpass& subpass, uint32_t index, RenderTargetState& state)
{
    // The index must already be in range: both callers check it against the subpass count before
    // they fetch the subpass and come here.
    state.viewMask = source.GetSubpassMultiviewViewMaskInSubpass(index);
    state.sampleCount = source.GetSampleCountInSubpass(index);
    state.colorAttachmentCount = CappedColorCount(source.GetNumColorAttachmentsInSubpass(index));
    for (uint32_t location = 0; location < MAX_COLOR_REFERENCES; ++location) {
        // The loop covers the unused slots too. A fill with two colours after one with four writes
        // slots 0 and 1 and zeroes the rest, which removes the stale formats in 2 and 3.
        state.colorFormats[location] =
            location < state.colorAttachmentCount ? source.GetColorAttachmentFormatInSubpass(location, index) : 0;
    }
    // Both aspects share one attachment and so one format; the two aspect queries decide which
    // fields receive it. A combined format with only its depth aspect present gives depthFormat
    // that format and stencilFormat 0.
    const uint32_t depthStencilFormat = source.GetDepthStencilAttachmentFormatInSubpass(index);
    state.depthFormat = source.HasDepthAttachmentInSubpass(index) ? depthStencilFormat : 0;
    state.stencilFormat = source.HasStencilAttachmentInSubpass(index) ? depthStencilFormat : 0;
    state.hasSelfDependency = source.HasSelfDependencyInSubpass(index);
    state.hasSubpassShading = subpass.HasSubpassShading();
    state.hasRayTracing = subpass.HasRayTracingSubpass();
    state.valid = true;
    state.changed = true;
    state.suspendResume = false;
}

uint32_t ViewFormat(const RenderingAttachmentInfo* attachment)
{
    // An absent attachment and an attachment without a view both give 0, the value the state uses
    // for an unused location or a missing aspect.
    return attachment != nullptr && attachment->imageView != nullptr ? attachment->imageView->GetFormat() : 0;
}

uint32_t ViewSamples(const RenderingAttachmentInfo* attachment)
{
    return attachment != nullptr && attachment->imageView != nullptr ? attachment->imageView->GetSamples() : 0;
}

}  // namespace

void SetRenderTargetState(const RenderPass* renderPass, const Framebuffer* framebuffer, uint32_t subpass,
                          RenderTargetState& state)
{
    // Returning here keeps the previous contents, including valid and changed, so a failed call
    // does not look like a new fill.
    if (renderPass == nullptr || subpass >= renderPass->GetSubpassNumber()) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "No subpass(%u) to take the render target state from.", subpass);
        return;
    }
    FillFromSubpass(*renderPass, renderPass->GetSubpass(subpass), subpass, state);
    // With no framebuffer the layer count from the previous fill stays in place.
    if (framebuffer != nullptr) {
        state.layerCount = framebuffer->GetNumLayers();
    }
}

void SetRenderTargetState(const RenderingInfo& renderingInfo, uint32_t subpass, RenderTargetState& state,
                          bool hasRenderingFlags)
{
    (void)hasRenderingFlags;
    if (subpass >= renderingInfo.GetCommon().GetSubpassCount()) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "No subpass(%u) to take the render target state from.", subpass);
        return;
    }
    FillFromSubpass(renderingInfo, renderingInfo.GetSubpass(subpass), subpass, state);
    state.layerCount = renderingInfo.GetFrameBufferNumLayers();
}

void SetRenderTargetState(const SinglePassRenderingInfo& info, RenderTargetState& state)
{
    state.viewMask = info.viewMask;
    // A count without an array is taken as no colours, which keeps the loop below from indexing
    // through a null pointer.
    state.colorAttachmentCount =
        info.colorAttachmentCount != 0 && info.pColorAttachments != nullptr ? CappedColorCount(info.colorAttachmentCount)
                                                                            : 0;
    uint32_t maxSamples = 0;
    for (uint32_t location = 0; location < MAX_COLOR_REFERENCES; ++location) {
        const RenderingAttachmentInfo* attachment =
            location < state.colorAttachmentCount ? &info.pColorAttachments[location] : nullptr;
        state.colorFormats[location] = ViewFormat(attachment);
        maxSamples = ViewSamples(attachment) > maxSamples ? ViewSamples(attachment) : maxSamples;
    }
    state.depthFormat = ViewFormat(info.pDepthAttachment);
    state.stencilFormat = ViewFormat(info.pStencilAttachment);
    // Depth and stencil views raise the same running maximum as the colours: colour views with 1
    // sample and a depth view with 4 give 4, and no views at all give 0.
    for (const RenderingAttachmentInfo* attachment : {info.pDepthAttachment, info.pStencilAttachment}) {
        maxSamples = ViewSamples(attachment) > maxSamples ? ViewSamples(attachment) : maxSamples;
    }
    // Only the GLES flavour takes the count from the info, with 0 raised to 1. Otherwise the views
    // decide.
    if (info.apiMode == ApiMode::GLES) {
        state.sampleCount = info.sampleCount != 0 ? info.sampleCount : 1;
    } else {
        state.sampleCount = maxSamples;
    }
    state.layerCount = info.layerCount;
    state.hasSelfDependency = false;
    state.hasSubpassShading = false;
    state.hasRayTracing = false;
    state.valid = true;
    state.changed = true;
    state.suspendResume = (info.flags & SUSPEND_OR_RESUME) != 0;
}

void SetRenderTargetState(const RenderTargetInfo& info, RenderTargetState& state)
{
    state.viewMask = info.viewMask;
    state.sampleCount = info.rasterizationSamples;
    state.colorAttachmentCount = info.colorAttachmentCount != 0 && info.pColorAttachmentFormats != nullptr
                                     ? CappedColorCount(info.colorAttachmentCount)
                                     : 0;
    for (uint32_t location = 0; location < MAX_COLOR_REFERENCES; ++location) {
        state.colorFormats[location] =
            location < state.colorAttachmentCount ? info.pColorAttachmentFormats[location] : 0;
    }
    // These formats are copied as given, with no check of their aspects, because there is no view
    // or attachment to consult.
    state.depthFormat = info.depthAttachmentFormat;
    state.stencilFormat = info.stencilAttachmentFormat;
    // The inheritance formats carry no layer count, so 0 replaces whatever an earlier fill left.
    state.layerCount = 0;
    state.hasSelfDependency = false;
    state.hasSubpassShading = false;
    state.hasRayTracing = false;
    state.valid = true;
    state.changed = true;
    state.suspendResume = (info.flags & SUSPEND_OR_RESUME) != 0;
}

}  // namespace Core
