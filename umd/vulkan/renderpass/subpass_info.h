// The flat description of the target a graphics pipeline is built for: one
// subpass of a render pass, or one set of dynamic-rendering formats.  The
// pipeline, its blend state, its program and command-buffer recording read
// this record instead of the render pass.
#ifndef UMD_VULKAN_RENDERPASS_SUBPASS_INFO_H
#define UMD_VULKAN_RENDERPASS_SUBPASS_INFO_H

#include <array>
#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/renderpass/render_pass.h"
#include "umd/vulkan/renderpass/render_target_state.h"

namespace Core {

constexpr uint32_t MAX_COLOR_ATTACHMENTS = MAX_COLOR_REFERENCES;
// Attachment-map byte of a colour slot without an attachment.
constexpr uint8_t SUBPASS_MAP_UNUSED = 255;

struct SubpassInfo {
    uint32_t colorAttachmentCount = 0;  // at most 8
    std::array<uint32_t, MAX_COLOR_ATTACHMENTS> colorFormats{};  // 0: slot without attachment
    uint32_t depthStencilFormat = 0;  // the depth format, else the stencil format
    bool hasDepth = false;
    bool hasStencil = false;
    const ShadingRateInfo* shadingRateInfo = nullptr;  // render passes only
    uint32_t viewMask = 0;
    SubpassAttachmentMap attachmentMap{};
    std::array<uint32_t, MAX_COLOR_ATTACHMENTS> outputAttachmentIndices{};
    bool insideLocalGroup = false;
    uint32_t subpassCount = 0;
    uint32_t sampleCount = 0;
    bool hasStoreOpForColor = false;
    bool hasStoreOpForDepth = false;
};

// All four start from the all-zero record.  A null render pass, a state
// never set and more than eight colour attachments give that record.
SubpassInfo GetSubpassInfo(const RenderPass* renderPass, uint32_t subpass);
SubpassInfo GetSubpassInfo(const RenderTargetState& state);
SubpassInfo GetSubpassInfo(const VkPipelineRenderingCreateInfo& info);
SubpassInfo GetSubpassInfo(const RenderTargetInfo& info);

}  // namespace Core

#endif
