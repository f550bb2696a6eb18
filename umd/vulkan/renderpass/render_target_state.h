// A command buffer's summary of the current subpass's render targets, filled
// from whichever description of the rendering there is: a render pass, a
// rendering info, a dynamic rendering or the inheritance formats of a
// secondary command buffer.
#ifndef UMD_VULKAN_RENDERPASS_RENDER_TARGET_STATE_H
#define UMD_VULKAN_RENDERPASS_RENDER_TARGET_STATE_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/mmngr/dev_mem_types.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/renderpass/render_pass.h"
#include "umd/vulkan/resource/format_query.h"

namespace Core {

class Framebuffer;
class ImageView;
class RenderingInfo;
struct RenderPassDamageRegionBeginInfo;

// The shading-rate image of a dynamic rendering of the GLES flavour.
struct RenderingShadingRateAttachment {
    ImageView* imageView;
    uint32_t texelWidth;
    uint32_t texelHeight;
};

// One attachment of a dynamic rendering, as vkCmdBeginRendering converts it.
struct RenderingAttachmentInfo {
    ImageView* imageView;
    uint32_t imageLayout;
    uint32_t resolveMode;  // 0: none
    ImageView* resolveImageView;
    uint32_t resolveImageLayout;
    uint32_t loadOp;
    uint32_t storeOp;
    ClearValue clearValue;
    uint8_t renderTargetFlag;  // consulted only by the GLES flavour
};

// One dynamic rendering, as vkCmdBeginRendering converts it.
struct SinglePassRenderingInfo {
    const void* pNext;
    uint32_t flags;
    VkRect2D renderArea;
    uint32_t layerCount;
    uint32_t viewMask;
    uint32_t sampleCount;  // the GLES flavour's rasterisation sample count
    uint32_t colorAttachmentCount;
    const RenderingAttachmentInfo* pColorAttachments;
    const RenderingAttachmentInfo* pDepthAttachment;
    const RenderingAttachmentInfo* pStencilAttachment;
    uint8_t ditheringRequest;
    const RenderPassDamageRegionBeginInfo* pDamageRegion;
    ApiMode apiMode;
    uint32_t framebufferId;
    const RenderingShadingRateAttachment* pShadingRateAttachment;  // GLES flavour only
};

// The inheritance formats of a secondary command buffer: the members of
// VkCommandBufferInheritanceRenderingInfo after its chain header.
struct RenderTargetInfo {
    uint32_t flags;
    uint32_t viewMask;
    uint32_t colorAttachmentCount;
    const uint32_t* pColorAttachmentFormats;
    uint32_t depthAttachmentFormat;
    uint32_t stencilAttachmentFormat;
    uint32_t rasterizationSamples;
};

struct RenderTargetState {
    uint32_t viewMask;
    uint32_t sampleCount;
    uint32_t colorAttachmentCount;  // at most 8
    uint32_t colorFormats[MAX_COLOR_REFERENCES];  // 0 for an unused location
    uint32_t depthFormat;    // 0 without a depth aspect
    uint32_t stencilFormat;  // 0 without a stencil aspect
    uint32_t layerCount;
    bool hasSelfDependency;
    bool hasSubpassShading;
    bool hasRayTracing;
    bool valid;  // readers ignore a state that was never set
    // Kept by the prerotation manager; never touched here.
    uint32_t prerotationWidth;
    uint32_t prerotationHeight;
    uint32_t prerotationMode;
    // Set by every fill; binding a pipeline clears it.
    bool changed;
    bool suspendResume;
};
static_assert(sizeof(RenderTargetState) == 76);

void SetRenderTargetState(const RenderPass* renderPass, const Framebuffer* framebuffer, uint32_t subpass,
                          RenderTargetState& state);
// The bool is whether the instance has any rendering flag; the state keeps
// suspendResume cleared whatever it is.
void SetRenderTargetState(const RenderingInfo& renderingInfo, uint32_t subpass, RenderTargetState& state,
                          bool hasRenderingFlags);
void SetRenderTargetState(const SinglePassRenderingInfo& info, RenderTargetState& state);
void SetRenderTargetState(const RenderTargetInfo& info, RenderTargetState& state);

}  // namespace Core

#endif
