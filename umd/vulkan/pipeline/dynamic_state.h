// Dynamic state: which states a pipeline leaves to vkCmdSet* (one mask bit
// per state, in the hardware's order, not Vulkan's), the tests built on the
// mask, and the writers of viewport, scissor, line width, depth bias, depth
// bounds, stencil values, blend constants, sample locations and fragment
// shading rate into the dynamic-state descriptor with their value
// conversions.  Pipelines write their static state with them into
// prebuilt payloads, command buffers their dynamic state into command
// lists; both get the same words.
#ifndef UMD_VULKAN_PIPELINE_DYNAMIC_STATE_H
#define UMD_VULKAN_PIPELINE_DYNAMIC_STATE_H

#include <array>
#include <cstddef>
#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/desc/command_area_dirty.h"
#include "umd/desc/ddd.h"
#include "umd/desc/drd_dbd.h"
#include "umd/desc/dyd.h"
#include "umd/desc/enc_util.h"
#include "umd/desc/payload_encoder.h"
#include "umd/desc/pso.h"
#include "umd/desc/sample_location.h"
#include "umd/desc/viewport_values.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/core/clear_rect.h"
#include "umd/utils/core/gpu_float.h"
#include "umd/utils/core/utils_math.h"
#include "umd/vulkan/resource/format_query.h"

namespace Core {

struct Viewport {
    float x;
    float y;
    float width;
    float height;
    float minDepth;
    float maxDepth;
};

constexpr uint32_t VERTEX_BINDINGS = 16;

// The dynamic states a pipeline declares, as its create info's copy holds
// them.
struct PipelineDynamicStateCreateInfo {
    uint32_t dynamicStateCount = 0;
    const VkDynamicState* pDynamicStates = nullptr;
};

// Fail, pass and depth-fail operation (VkStencilOp) and compare operation
// of one face.
struct DynstateStencilOps {
    uint32_t failOp = 0;
    uint32_t passOp = 0;
    uint32_t depthFailOp = 0;
    uint32_t compareOp = 0;
};

constexpr uint32_t STENCIL_FACE_FRONT = 1;
constexpr uint32_t STENCIL_FACE_BACK = 2;

// The effective values of the states that live in the PSO: a pipeline's
// static ones, or a command buffer's for its next PSO.  The fields after
// the binding strides always come from the bound pipeline.
struct Dynstate {
    uint32_t cullMode = 0;
    uint32_t frontFace = 0;
    uint32_t topology = 0;
    bool depthTestEnable = false;
    bool depthWriteEnable = false;
    bool depthBoundsTestEnable = false;
    bool stencilTestEnable = false;
    bool rasterizerDiscardEnable = false;
    bool depthBiasEnable = false;
    bool primitiveRestartEnable = false;
    uint32_t depthCompareOp = 0;
    // Bit 0 front, bit 1 back: the faces whose operations were set.
    uint32_t stencilFaceMask = 0;
    DynstateStencilOps front;
    DynstateStencilOps back;
    // Indexed by binding number.
    uint32_t bindingStrides[VERTEX_BINDINGS] = {};
    uint32_t primitiveClass = 0;  // 0 points, 1 lines, 2 triangles
    bool pointSizeWritten = false;
    bool hasDepth = false;
    bool hasStencil = false;
    bool binningNoPosition = false;
    uint32_t polygonMode = 0;
    uint32_t stageMask = 0;  // bit 0 vertex .. bit 3 geometry, bit 4 fragment
    uint32_t sampleMask = 0;
    float lineWidth = 0.0f;
    // Binding index of each attribute location.
    uint32_t attributeBindings[VERTEX_BINDINGS] = {};
};

// Overall enable (1: shading rates allowed), per-draw rate enable, two
// bytes the caller fills from the program, attachment rate enable.
struct FragmentShadingRateEnableStatus {
    uint8_t enable = 0;
    uint8_t drawValueEnable = 0;
    uint8_t programFlags[2] = {};
    uint8_t imageEnable = 0;
};

constexpr uint32_t STENCIL_VALUE_MASK = 0xFF;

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

    // All zero: the value a command buffer's dynamic state starts from.
    static constexpr Dynstate m_defaultDynstate{};
    static const Dynstate* GetDefaultDynState() { return &m_defaultDynstate; }
};

class DynamicStateInternal {
public:
    static uint16_t ConvertBlendConst(float c, Gpu::ViewFormat format);
    static uint32_t InternalBufferFormat(Gpu::ViewFormat format);
    static uint32_t GetShadingRate(const Extent2D& size);
    // One sample's byte: x in the low nibble, y in the high nibble.
    static uint32_t ConvertSampleLocations(float x, float y) { return Gpu::SampleLocationByte(x, y); }
    // The word of the first four locations (a fifth has no room in it).
    static uint32_t GetDydSampleLocation(uint32_t count, uint32_t, const VkSampleLocationEXT* locations,
                                         Extent2D)
    {
        return locations == nullptr ? 0U : Gpu::PackSampleLocations(locations, count);
    }
};

// The depth-bias constant factor as the hardware takes it: scaled by 256
// for a 16-bit depth buffer, denormals flushed to 0.
uint32_t CheckDenormalize(uint32_t bits);
uint32_t GetDepthBiasConstFactor(float factor, bool d16);

// The static depth bias of a pipeline; d16: the depth attachment is
// VK_FORMAT_D16_UNORM.
struct DepthBiasConfig {
    float constantFactor;
    float clamp;
    float slopeFactor;
    bool d16;
};

// Every setter is a template over Cmd: true, the setter writes a group of
// its own (command-buffer recording); false, its instructions join the
// group the caller opened and closes (a pipeline's prebuilt payloads,
// which hold one group for all their static state).
class DynamicState {
public:
    using Mask = DynamicStateCommon::Mask;

    template <bool Cmd, typename Encoder>
    static void BeginOwnGroup(Encoder& encoder, unsigned writes)
    {
        if constexpr (Cmd) {
            encoder.BeginSetDesc(writes);
        }
    }
    template <bool Cmd, typename Encoder>
    static void EndOwnGroup(Encoder& encoder)
    {
        if constexpr (Cmd) {
            encoder.EndSetDesc();
        }
    }

    // Patches a pre-binning PSO copy (an encoder over the copy, based at
    // the PSO's command-area bit) with the dynamic topology and primitive
    // restart when the mask makes them dynamic.
    template <typename Encoder>
    static void BuildPsoForPreBinning(Encoder& encoder, Mask mask, const Dynstate& dynstate)
    {
        if ((mask & DynamicStateCommon::Bit(VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY)) != 0) {
            EncUtil::SetDesc<DescLayout::Pso::Topology>(encoder, dynstate.topology, DescLayout::Pso::STATE_BASE_BIT);
        }
        if ((mask & DynamicStateCommon::Bit(VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE)) != 0) {
            EncUtil::SetDesc<DescLayout::Pso::PrimRestartEnable>(encoder, dynstate.primitiveRestartEnable ? 1U : 0U,
                                                                 DescLayout::Pso::STATE_BASE_BIT);
        }
    }

    static Mask GetDynamicStateMask(const VkPipelineDynamicStateCreateInfo* info)
    {
        return DynamicStateCommon::GetDynamicStateMaskInternal(info);
    }
    static Mask GetDynamicStateMask(std::nullptr_t) { return 0; }
    static Mask GetDynamicStateMask(const PipelineDynamicStateCreateInfo* info)
    {
        if (info == nullptr) {
            return 0;
        }
        VkPipelineDynamicStateCreateInfo view{};
        view.dynamicStateCount = info->dynamicStateCount;
        view.pDynamicStates = info->pDynamicStates;
        return DynamicStateCommon::GetDynamicStateMaskInternal(&view);
    }
    static bool IsStateDynamic(Mask mask, VkDynamicState state) { return DynamicStateCommon::IsStateDynamic(mask, state); }
    static const Dynstate* GetDefaultDynState() { return DynamicStateCommon::GetDefaultDynState(); }
    static bool IsPrebinningDynamicState(Mask mask);
    static bool IsStateStaticForPso(Mask mask);
    // The depth-stencil stage placement depends on a dynamic state (cull
    // mode, topology, a depth or stencil enable or operation): draws decide
    // it, not the pipeline.
    static bool IsZsModeDynamicState(Mask mask);
    // The overdraw judgement depends on a dynamic depth test, compare op,
    // depth-bounds test or stencil test.
    static bool IsOverDrawDynamicState(Mask mask);
    // Whether attachments are written or depth and stencil read depends on
    // a dynamic state: stencil write mask, depth bounds, a depth or stencil
    // enable, the depth compare op or the stencil operation.
    static bool IsLdstOpDynamicState(Mask mask);
    // Coarse-Z eligibility depends on a dynamic state: the ZS-mode states,
    // rasterizer discard or depth-bias enable.
    static bool IsCoarseZDynamicState(Mask mask);

    // Viewport 0 and the block's extent and depth-scale words as one batch
    // of eight instructions.  depthRangeCollapsed reports an empty depth
    // range; zeroToOneDepth offsets depth by minDepth instead of the
    // middle of the range.  Cmd: the setter announces its own group,
    // else the instructions join the caller's open group.
    template <bool Cmd, typename Encoder>
    static void SetViewport(Encoder& encoder, const Viewport& viewport, uint32_t& dirty, bool& depthRangeCollapsed,
                            bool zeroToOneDepth)
    {
        dirty |= CommandAreaDirty::VIEWPORT;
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
        dirty |= CommandAreaDirty::DYNAMIC_STATE;
        const Gpu::ScissorBox box = Gpu::MakeScissorBox(rect.offset.x, rect.offset.y, rect.extent.width,
                                                        rect.extent.height);
        std::array<unsigned int, 6> words{};
        EncUtil::SetDesc<Prebuilt, 0, DescLayout::Dyd::STATE_BASE_BIT, Vpd::ScissorMin>(words, Vpd::ScissorMin::Pack(box.minX, box.minY));
        EncUtil::SetDesc<Prebuilt, 3, DescLayout::Dyd::STATE_BASE_BIT, Vpd::ScissorMax>(words, Vpd::ScissorMax::Pack(box.endX, box.endY));
        if constexpr (Cmd) {
            encoder.SetDescHeaderCount(2);
        }
        encoder.AppendPayload(words);
    }

    // Both bounds clamped to [0, 1] as one 64-bit word.
    template <bool Cmd, typename Encoder>
    static void SetDepthBounds(Encoder& encoder, float minBound, float maxBound, uint32_t& dirty)
    {
        dirty |= CommandAreaDirty::DYNAMIC_STATE;
        if constexpr (Cmd) {
            encoder.SetDescHeaderCount(1);
        }
        EncUtil::SetDesc<DescLayout::Dyd::DepthBounds>(
            encoder, DescLayout::Dyd::DepthBounds::Pack(Gpu::DepthBoundBits(minBound), Gpu::DepthBoundBits(maxBound)),
            DescLayout::Dyd::STATE_BASE_BIT);
    }

    template <bool Cmd, typename Encoder>
    static void SetLineWidth(Encoder& encoder, float width, uint32_t& dirty)
    {
        dirty |= CommandAreaDirty::DYNAMIC_STATE;
        BeginOwnGroup<Cmd>(encoder, 1);
        GpuDydSetLineWidthEncode(encoder, Utils::F32ToGpuFloat_1_8_23(width), DescLayout::Dyd::STATE_BASE_BIT);
        EndOwnGroup<Cmd>(encoder);
    }

    template <typename Encoder>
    static void SetDepthBiasConstFactor(Encoder& encoder, float factor, bool d16, uint32_t& dirty)
    {
        dirty |= CommandAreaDirty::DYNAMIC_STATE;
        encoder.BeginSetDesc(1);
        GpuDrdWriteDepthBiasConstant(encoder, factor, d16 ? Gpu::DEPTH_BIAS_D16_FORMAT : 0U);
        encoder.EndSetDesc();
    }

    // Constant factor with clamp, then the slope factor.
    template <bool Cmd, typename Encoder>
    static void SetDepthBias(Encoder& encoder, const DepthBiasConfig& config, uint32_t& dirty)
    {
        dirty |= CommandAreaDirty::DYNAMIC_STATE;
        BeginOwnGroup<Cmd>(encoder, 2);
        GpuDrdWriteDepthBias(encoder, config.constantFactor, config.clamp, config.slopeFactor,
                             config.d16 ? Gpu::DEPTH_BIAS_D16_FORMAT : 0U);
        EndOwnGroup<Cmd>(encoder);
    }

    // Writes the attachment's blend-constant descriptor.  The caller opens
    // and closes the SetDesc group when it writes several.
    template <bool Cmd, typename Encoder>
    static void SetBlendConstantsField(Encoder& encoder, const float (&constants)[4], uint32_t& dirty,
                                       Gpu::ViewFormat format, uint32_t attachment)
    {
        dirty |= CommandAreaDirty::DYNAMIC_STATE;
        GpuDbdWriteBlendConstants(
            encoder, Gpu::PackBlendConstants(constants, format, DynamicStateInternal::InternalBufferFormat(format)),
            GpuDydGetDbdArrayElemOffset(attachment, DescLayout::Dyd::STATE_BASE_BIT));
    }

    template <bool Cmd, typename Encoder>
    static void SetBlendConstants(Encoder& encoder, const float (&constants)[4], uint32_t& dirty,
                                  Gpu::ViewFormat format, uint32_t attachment)
    {
        BeginOwnGroup<Cmd>(encoder, 1);
        SetBlendConstantsField<Cmd>(encoder, constants, dirty, format, attachment);
        EndOwnGroup<Cmd>(encoder);
    }

    // The front field for bit 0 of the face mask, the back field for bit 1,
    // in one group; a mask naming neither face leaves no group.  Stencil
    // buffers have 8 bits: applications pass masks such as 0xFFFFFFFF, of
    // which only the low 8 bits count and fit the fields.
    template <bool Cmd, typename Encoder>
    static void SetStencilCompareMask(Encoder& encoder, uint32_t faceMask, uint32_t mask, uint32_t& dirty)
    {
        static_assert(Cmd, "a pipeline writes its static stencil values as one descriptor");
        dirty |= CommandAreaDirty::DYNAMIC_STATE;
        GpuDddWriteStencilFaces(encoder, Gpu::StencilValueKind::CompareMask, faceMask, mask & STENCIL_VALUE_MASK);
    }
    template <bool Cmd, typename Encoder>
    static void SetStencilWriteMask(Encoder& encoder, uint32_t faceMask, uint32_t mask, uint32_t& dirty)
    {
        static_assert(Cmd, "a pipeline writes its static stencil values as one descriptor");
        dirty |= CommandAreaDirty::DYNAMIC_STATE;
        GpuDddWriteStencilFaces(encoder, Gpu::StencilValueKind::WriteMask, faceMask, mask & STENCIL_VALUE_MASK);
    }
    template <bool Cmd, typename Encoder>
    static void SetStencilReference(Encoder& encoder, uint32_t faceMask, uint32_t reference, uint32_t& dirty)
    {
        static_assert(Cmd, "a pipeline writes its static stencil values as one descriptor");
        dirty |= CommandAreaDirty::DYNAMIC_STATE;
        GpuDddWriteStencilFaces(encoder, Gpu::StencilValueKind::Reference, faceMask, reference & STENCIL_VALUE_MASK);
    }

    // The hardware rasterises no stippled lines: the pattern is accepted
    // and dropped.
    template <bool Cmd, typename Encoder>
    static void SetLineStippleEXT(Encoder&, uint32_t, uint16_t)
    {
    }

    // The word of the first four locations, staged beside the internal
    // uniforms; the draw copies it into the dynamic state when the bound
    // pipeline takes sample locations dynamically, and marks the areas then.
    template <bool Cmd, typename Encoder, typename Locations>
    static void SetSampleLocations(Encoder& encoder, const Locations& info)
    {
        static_assert(Cmd, "a pipeline's sample locations live in its own word");
        GpuWriteDynamicSampleLocations(encoder, info.sampleLocations,
                                       info.sampleLocations == nullptr ? 0U : info.sampleLocationsCount);
    }

    template <bool Cmd, typename Encoder>
    static void SetShadingRate(Encoder& encoder, uint32_t& dirty, const Extent2D& size, const uint32_t (&ops)[2])
    {
        dirty |= CommandAreaDirty::DYNAMIC_STATE;
        BeginOwnGroup<Cmd>(encoder, 2);
        EncUtil::SetDesc<DescLayout::Dyd::VrsDrawValue>(encoder, DynamicStateInternal::GetShadingRate(size),
                                                        DescLayout::Dyd::STATE_BASE_BIT);
        EncUtil::SetDesc<DescLayout::Dyd::VrsMergeMode>(encoder, ops[1], DescLayout::Dyd::STATE_BASE_BIT);
        EndOwnGroup<Cmd>(encoder);
    }

    template <bool Cmd, typename Encoder>
    static void SetShadingRateEnable(Encoder& encoder, uint32_t& dirty, FragmentShadingRateEnableStatus& status)
    {
        dirty |= CommandAreaDirty::DYNAMIC_STATE;
        if (status.enable != 1) {
            status.drawValueEnable = 0;
            status.imageEnable = 0;
        }
        BeginOwnGroup<Cmd>(encoder, 2);
        EncUtil::SetDesc<DescLayout::Dyd::VrsDrawValueEnable>(encoder, static_cast<unsigned>(status.drawValueEnable),
                                                              DescLayout::Dyd::STATE_BASE_BIT);
        EncUtil::SetDesc<DescLayout::Dyd::VrsDrawImageEnable>(encoder, static_cast<unsigned>(status.imageEnable),
                                                              DescLayout::Dyd::STATE_BASE_BIT);
        EndOwnGroup<Cmd>(encoder);
    }
};

}  // namespace Core

#endif
