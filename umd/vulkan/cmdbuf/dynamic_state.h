// Dynamic state: which states a pipeline leaves to vkCmdSet* (one mask bit
// per state, in the hardware's order, not Vulkan's), the tests built on the
// mask, and the writers of line width, depth-bias constant factor, blend
// constants and fragment shading rate into the command area's dynamic-state
// descriptor with their value conversions.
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
#include "umd/vulkan/resource/format_query.h"

namespace Core {

// Raised by every dynamic-state writer: a new dynamic-state copy needs a
// new draw-call descriptor pointing at it and a new binning job pointing
// at that.
constexpr uint32_t DYNAMIC_STATE_DIRTY = 0x13;
// The viewport also changes the internal uniform block the emulated stages
// read its extent from.
constexpr uint32_t VIEWPORT_DIRTY = DYNAMIC_STATE_DIRTY | 0x8000;

class DynamicStateCommon {
public:
    using Mask = uint32_t;

    struct Entry {
        VkDynamicState state;
        uint32_t bit;
    };
    // One bit per state the hardware can take dynamically; states not
    // listed are never dynamic.
    static constexpr Entry m_dynamicStateMask[] = {
        {VK_DYNAMIC_STATE_VIEWPORT, 0},
        {VK_DYNAMIC_STATE_SCISSOR, 1},
        {VK_DYNAMIC_STATE_DEPTH_BIAS, 2},
        {VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK, 3},
        {VK_DYNAMIC_STATE_STENCIL_WRITE_MASK, 4},
        {VK_DYNAMIC_STATE_STENCIL_REFERENCE, 5},
        {VK_DYNAMIC_STATE_BLEND_CONSTANTS, 6},
        {VK_DYNAMIC_STATE_LINE_WIDTH, 7},
        {VK_DYNAMIC_STATE_DEPTH_BOUNDS, 8},
        {VK_DYNAMIC_STATE_SAMPLE_LOCATIONS_EXT, 9},
        {VK_DYNAMIC_STATE_FRAGMENT_SHADING_RATE_KHR, 10},
        {VK_DYNAMIC_STATE_RAY_TRACING_PIPELINE_STACK_SIZE_KHR, 11},
        {VK_DYNAMIC_STATE_LINE_STIPPLE_EXT, 12},
        {VK_DYNAMIC_STATE_VIEWPORT_WITH_COUNT, 13},
        {VK_DYNAMIC_STATE_SCISSOR_WITH_COUNT, 14},
        {VK_DYNAMIC_STATE_CULL_MODE, 15},
        {VK_DYNAMIC_STATE_FRONT_FACE, 16},
        {VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY, 17},
        {VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE, 18},
        {VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE, 19},
        {VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE, 20},
        {VK_DYNAMIC_STATE_DEPTH_COMPARE_OP, 21},
        {VK_DYNAMIC_STATE_DEPTH_BOUNDS_TEST_ENABLE, 22},
        {VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE, 23},
        {VK_DYNAMIC_STATE_STENCIL_OP, 24},
        {VK_DYNAMIC_STATE_RASTERIZER_DISCARD_ENABLE, 25},
        {VK_DYNAMIC_STATE_DEPTH_BIAS_ENABLE, 26},
        {VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE, 27},
    };

    // The state's bit, or 0 for a state that is never dynamic.
    static constexpr Mask Bit(VkDynamicState state)
    {
        for (const Entry& entry : m_dynamicStateMask) {
            if (entry.state == state) {
                return 1U << entry.bit;
            }
        }
        return 0;
    }
    static Mask GetDynamicStateMaskInternal(const VkPipelineDynamicStateCreateInfo* info);
    static bool IsStateDynamic(Mask mask, VkDynamicState state) { return (mask & Bit(state)) != 0; }
};

class DynamicStateInternal {
public:
    static uint16_t ConvertBlendConst(float c, Gpu::ViewFormat format);
    static uint32_t InternalBufferFormat(Gpu::ViewFormat format);
    static uint32_t GetShadingRate(const Extent2D& size);
};

// The depth-bias constant factor as the hardware takes it: scaled by 256
// for a 16-bit depth buffer, denormals flushed to 0.
uint32_t CheckDenormalize(uint32_t bits);
uint32_t GetDepthBiasConstFactor(float factor, bool d16);

class DynamicState {
public:
    using Mask = DynamicStateCommon::Mask;

    // Patches a pre-binning PSO copy (an encoder over the copy, based at
    // the PSO's command-area bit) with the dynamic topology and primitive
    // restart when the mask makes them dynamic.
    template <typename Encoder>
    static void BuildPsoForPreBinning(Encoder& encoder, Mask mask, const Dynstate& dynstate)
    {
        if ((mask & DynamicStateCommon::Bit(VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY)) != 0) {
            EncUtil::SetDesc<DescLayout::Pso::Topology>(encoder, dynstate.topology, CommandAreaBit::PSO);
        }
        if ((mask & DynamicStateCommon::Bit(VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE)) != 0) {
            EncUtil::SetDesc<DescLayout::Pso::PrimRestartEnable>(encoder, dynstate.primitiveRestartEnable ? 1U : 0U,
                                                                 CommandAreaBit::PSO);
        }
    }

    static Mask GetDynamicStateMask(const VkPipelineDynamicStateCreateInfo* info)
    {
        return DynamicStateCommon::GetDynamicStateMaskInternal(info);
    }
    static bool IsStateDynamic(Mask mask, VkDynamicState state) { return DynamicStateCommon::IsStateDynamic(mask, state); }
    static bool IsPrebinningDynamicState(Mask mask);
    static bool IsStateStaticForPso(Mask mask);

    // Viewport 0 and the block's extent and depth-scale words as one batch
    // of eight instructions.  depthRangeCollapsed reports an empty depth
    // range; zeroToOneDepth offsets depth by minDepth instead of the
    // middle of the range.  Cmd: the setter announces its own group,
    // else the instructions join the caller's open group.
    template <bool Cmd, typename Encoder>
    static void SetViewport(Encoder& encoder, const Viewport& viewport, uint32_t& dirty, bool& depthRangeCollapsed,
                            bool zeroToOneDepth)
    {
        dirty |= VIEWPORT_DIRTY;
        const Gpu::ViewportValues values =
            Gpu::MakeViewportValues(viewport.x, viewport.y, viewport.width, viewport.height, viewport.minDepth,
                                    viewport.maxDepth, !zeroToOneDepth);
        depthRangeCollapsed = values.zScaleBypass != 0;
        const auto words = Gpu::BuildViewportPayload(values);
        if constexpr (Cmd) {
            encoder.SetDescHeaderCount(words.size() / 3);
        }
        encoder.AppendPayload(words);
    }

    // The scissor minima and maxima as one batch of two instructions.
    template <bool Cmd, typename Encoder>
    static void SetScissor(Encoder& encoder, const Rect2D& rect, uint32_t& dirty)
    {
        using Prebuilt = PayloadEncoder<1, CommandPayloads>;
        namespace Vpd = DescLayout::Vpd;
        dirty |= DYNAMIC_STATE_DIRTY;
        const Gpu::ScissorBox box = Gpu::MakeScissorBox(rect.offset.x, rect.offset.y, rect.extent.width,
                                                        rect.extent.height);
        std::array<unsigned int, 6> words{};
        EncUtil::SetDesc<Prebuilt, 0, CommandAreaBit::DYD, Vpd::ScissorMin>(words, Vpd::ScissorMin::Pack(box.minX, box.minY));
        EncUtil::SetDesc<Prebuilt, 3, CommandAreaBit::DYD, Vpd::ScissorMax>(words, Vpd::ScissorMax::Pack(box.endX, box.endY));
        if constexpr (Cmd) {
            encoder.SetDescHeaderCount(2);
        }
        encoder.AppendPayload(words);
    }

    // Both bounds clamped to [0, 1] as one 64-bit word.
    template <bool Cmd, typename Encoder>
    static void SetDepthBounds(Encoder& encoder, float minBound, float maxBound, uint32_t& dirty)
    {
        dirty |= DYNAMIC_STATE_DIRTY;
        if constexpr (Cmd) {
            encoder.SetDescHeaderCount(1);
        }
        EncUtil::SetDesc<DescLayout::Dyd::DepthBounds>(
            encoder, DescLayout::Dyd::DepthBounds::Pack(Gpu::DepthBoundBits(minBound), Gpu::DepthBoundBits(maxBound)),
            CommandAreaBit::DYD);
    }

    template <bool Cmd, typename Encoder>
    static void SetLineWidth(Encoder& encoder, float width, uint32_t& dirty)
    {
        dirty |= DYNAMIC_STATE_DIRTY;
        encoder.BeginSetDesc(1);
        GpuDydSetLineWidthEncode(encoder, Utils::F32ToGpuFloat_1_8_23(width), CommandAreaBit::DYD);
        encoder.EndSetDesc();
    }

    template <typename Encoder>
    static void SetDepthBiasConstFactor(Encoder& encoder, float factor, bool d16, uint32_t& dirty)
    {
        dirty |= DYNAMIC_STATE_DIRTY;
        encoder.BeginSetDesc(1);
        GpuDrdWriteDepthBiasConstant(encoder, factor, d16 ? Gpu::DEPTH_BIAS_D16_FORMAT : 0U);
        encoder.EndSetDesc();
    }

    // Writes the attachment's blend-constant descriptor.  The caller opens
    // and closes the SetDesc group when it writes several.
    template <bool Cmd, typename Encoder>
    static void SetBlendConstantsField(Encoder& encoder, const float (&constants)[4], uint32_t& dirty,
                                       Gpu::ViewFormat format, uint32_t attachment)
    {
        dirty |= DYNAMIC_STATE_DIRTY;
        GpuDbdWriteBlendConstants(
            encoder, Gpu::PackBlendConstants(constants, format, DynamicStateInternal::InternalBufferFormat(format)),
            GpuDydGetDbdArrayElemOffset(attachment, CommandAreaBit::DYD));
    }

    template <bool Cmd, typename Encoder>
    static void SetBlendConstants(Encoder& encoder, const float (&constants)[4], uint32_t& dirty,
                                  Gpu::ViewFormat format, uint32_t attachment)
    {
        encoder.BeginSetDesc(1);
        SetBlendConstantsField<Cmd>(encoder, constants, dirty, format, attachment);
        encoder.EndSetDesc();
    }

    template <bool Cmd, typename Encoder>
    static void SetShadingRate(Encoder& encoder, uint32_t& dirty, const Extent2D& size, const uint32_t (&ops)[2])
    {
        dirty |= DYNAMIC_STATE_DIRTY;
        encoder.BeginSetDesc(2);
        EncUtil::SetDesc<DescLayout::Dyd::VrsDrawValue>(encoder, DynamicStateInternal::GetShadingRate(size),
                                                        CommandAreaBit::DYD);
        EncUtil::SetDesc<DescLayout::Dyd::VrsMergeMode>(encoder, ops[1], CommandAreaBit::DYD);
        encoder.EndSetDesc();
    }

    template <bool Cmd, typename Encoder>
    static void SetShadingRateEnable(Encoder& encoder, uint32_t& dirty, FragmentShadingRateEnableStatus& status)
    {
        dirty |= DYNAMIC_STATE_DIRTY;
        if (status.enable != 1) {
            status.drawValueEnable = 0;
            status.imageEnable = 0;
        }
        encoder.BeginSetDesc(2);
        EncUtil::SetDesc<DescLayout::Dyd::VrsDrawValueEnable>(encoder, static_cast<unsigned>(status.drawValueEnable),
                                                              CommandAreaBit::DYD);
        EncUtil::SetDesc<DescLayout::Dyd::VrsDrawImageEnable>(encoder, static_cast<unsigned>(status.imageEnable),
                                                              CommandAreaBit::DYD);
        encoder.EndSetDesc();
    }
};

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

}  // namespace Core

#endif
