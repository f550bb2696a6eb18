// Command-buffer side of the dynamic state: the blend constants of a
// subpass's colour attachments, the shading-rate enable decision and the
// scissor of a prerotated render target.  The mask and the setters
// themselves are the pipelines' (they write a pipeline's static state too).
#ifndef UMD_VULKAN_CMDBUF_DYNAMIC_STATE_H
#define UMD_VULKAN_CMDBUF_DYNAMIC_STATE_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/desc/enc_util.h"
#include "umd/desc/viewport_values.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/core/clear_rect.h"
#include "umd/utils/core/gpu_float.h"
#include "umd/utils/core/utils_math.h"
#include "umd/vulkan/cmdbuf/recording_layouts.h"
#include "umd/vulkan/cmdbuf/recording_state.h"
#include "umd/vulkan/pipeline/dynamic_state.h"
#include "umd/vulkan/resource/format_query.h"

namespace Core {

class CommandBufferInternal;
struct RenderTargetState;

// The colour attachments of a subpass that take blend constants: those
// with a format.
inline uint32_t BlendConstantTargets(const SubpassInfo& subpass)
{
    const uint32_t count =
        subpass.colorAttachmentCount < MAX_COLOR_ATTACHMENTS ? subpass.colorAttachmentCount : MAX_COLOR_ATTACHMENTS;
    uint32_t fields = 0;
    for (uint32_t i = 0; i < count; ++i) {
        fields += subpass.colorFormats[i] != VK_FORMAT_UNDEFINED ? 1 : 0;
    }
    return fields;
}

// Writes the blend constants of every colour attachment of a subpass into
// the caller's open SetDesc group, from the pipeline's static constants or
// the dynamic ones.
template <bool Cmd, typename Encoder>
void WriteBlendConstantFields(Encoder& encoder, DynamicValues& values, uint32_t& dirty, const float (&pipeline)[4],
                              const SubpassInfo& subpass)
{
    const float (&source)[4] = values.blendConstantsFromPipeline ? pipeline : values.blendConstants;
    const uint32_t count =
        subpass.colorAttachmentCount < MAX_COLOR_ATTACHMENTS ? subpass.colorAttachmentCount : MAX_COLOR_ATTACHMENTS;
    for (uint32_t i = 0; i < count; ++i) {
        if (subpass.colorFormats[i] != VK_FORMAT_UNDEFINED) {
            DynamicState::SetBlendConstantsField<Cmd>(encoder, source, dirty,
                                                      FormatQuery::GetViewFormat(subpass.colorFormats[i]), i);
        }
    }
    values.blendConstantsChanged = false;
}

// Blend constants for every colour attachment of a subpass in one SetDesc
// group; nothing for a subpass without colour attachments.
template <bool Cmd, typename Encoder>
void SetBlendConstantsInternal(Encoder& encoder, DynamicValues& values, uint32_t& dirty, const float (&pipeline)[4],
                               const SubpassInfo& subpass)
{
    if (subpass.colorAttachmentCount == 0) {
        return;
    }
    const uint32_t fields = BlendConstantTargets(subpass);
    if (fields != 0) {
        encoder.BeginSetDesc(fields);
        WriteBlendConstantFields<Cmd>(encoder, values, dirty, pipeline, subpass);
        encoder.EndSetDesc();
    }
    values.blendConstantsChanged = false;
}

// Clears the status's enable unless the pipeline allows a shading rate for
// the variant, the draw value is enabled and the rate can change it.
void AdjustFragmentShadingRateEnable(const PipelineInfo& info, const Program& program, uint32_t variant,
                                     FragmentShadingRateEnableStatus& status, const uint32_t (&ops)[2]);

// The scissor of a prerotated render target, rotated into the stored
// orientation and written through the command buffer's scissor writer
// (prerotation_manager.cpp).
void SetPrerotationScissor(CommandBufferInternal& commandBuffer, const Rect2D& scissor, RenderTargetState& state,
                           uint32_t& dirty);

}  // namespace Core

#endif
