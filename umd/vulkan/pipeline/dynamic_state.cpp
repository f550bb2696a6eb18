/*
 * Reduces a pipeline's dynamic state list to a bit mask and answers, for each consumer, whether
 * the mask touches a state it depends on. The mask is built first; the queries then test only it
 * and one switch, which makes them all answer as if state were dynamic. The sets are partly
 * nested: the over-draw states lie within the depth-stencil mode states, and those within the
 * coarse-Z ones. The remaining functions convert blend constants, shading rates and float bits
 * into encoded values.
 */
#include "umd/vulkan/pipeline/dynamic_state.h"

#include "umd/utils/config/mdc_switches.h"

namespace Core {

namespace {

// Prebinning jobs read the topology (bit 17) and the primitive-restart
// enable (bit 27) from their own PSO copy.
constexpr uint32_t PREBINNING_DYNAMIC_BITS = 0x8020000;
// Any of bits 15-27 dynamic means the PSO must be rebuilt per draw.
constexpr uint32_t PSO_DYNAMIC_BITS = 0xFFF8000;
// Same code as the 1x1 row, so an unlisted size is treated like 1x1.
constexpr uint32_t SHADING_RATE_DEFAULT = 5;

struct ShadingRateRow {
    uint32_t width;
    uint32_t height;
    uint32_t code;
};
// Sizes share codes: 1x2, 1x4 and 1x8 all give 7, so a code cannot be turned back into a size.
constexpr ShadingRateRow SHADING_RATES[] = {
    {1, 1, 5},  {1, 2, 7},  {1, 4, 7},  {1, 8, 7},  {2, 1, 6},  {4, 1, 6},  {8, 1, 6},  {2, 2, 8},
    {2, 4, 10}, {2, 8, 10}, {4, 2, 9},  {8, 2, 9},  {4, 4, 11}, {4, 8, 11}, {8, 4, 11}, {8, 8, 11},
};

}  // namespace

DynamicStateCommon::Mask DynamicStateCommon::GetDynamicStateMaskInternal(const VkPipelineDynamicStateCreateInfo* info)
{
    if (info == nullptr || info->pDynamicStates == nullptr) {
        return 0;
    }
    Mask mask = 0;
    for (uint32_t i = 0; i < info->dynamicStateCount; ++i) {
        // Or-ing makes the order of the list and any repeated entry irrelevant.
        mask |= Bit(info->pDynamicStates[i]);
    }
    return mask;
}

// Both bits lie within PSO_DYNAMIC_BITS, so whenever this is true, IsStateStaticForPso is false
// for the same mask.
bool DynamicState::IsPrebinningDynamicState(Mask mask)
{
    return Rirar::MdcIsSwitchOn(Rirar::kSwitchDisableDynStateOptimization) || (mask & PREBINNING_DYNAMIC_BITS) != 0;
}

// Asks the opposite question to its neighbours, so the switch has to give false here to mean
// dynamic.
bool DynamicState::IsStateStaticForPso(Mask mask)
{
    if (Rirar::MdcIsSwitchOn(Rirar::kSwitchDisableDynStateOptimization)) {
        return false;
    }
    return (mask & PSO_DYNAMIC_BITS) == 0;
}

bool DynamicState::IsZsModeDynamicState(Mask mask)
{
    constexpr Mask zsBits = DynamicStateCommon::Bit(VK_DYNAMIC_STATE_CULL_MODE) |
                            DynamicStateCommon::Bit(VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY) |
                            DynamicStateCommon::Bit(VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE) |
                            DynamicStateCommon::Bit(VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE) |
                            DynamicStateCommon::Bit(VK_DYNAMIC_STATE_DEPTH_COMPARE_OP) |
                            DynamicStateCommon::Bit(VK_DYNAMIC_STATE_DEPTH_BOUNDS_TEST_ENABLE) |
                            DynamicStateCommon::Bit(VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE) |
                            DynamicStateCommon::Bit(VK_DYNAMIC_STATE_STENCIL_OP);
    return Rirar::MdcIsSwitchOn(Rirar::kSwitchDisableDynStateOptimization) || (mask & zsBits) != 0;
}

bool DynamicState::IsOverDrawDynamicState(Mask mask)
{
    constexpr Mask overDrawBits = DynamicStateCommon::Bit(VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE) |
                                  DynamicStateCommon::Bit(VK_DYNAMIC_STATE_DEPTH_COMPARE_OP) |
                                  DynamicStateCommon::Bit(VK_DYNAMIC_STATE_DEPTH_BOUNDS_TEST_ENABLE) |
                                  DynamicStateCommon::Bit(VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE);
    return Rirar::MdcIsSwitchOn(Rirar::kSwitchDisableDynStateOptimization) || (mask & overDrawBits) != 0;
}

bool DynamicState::IsLdstOpDynamicState(Mask mask)
{
    // Compared with the set in IsZsModeDynamicState, this drops cull mode and topology and adds
    // the stencil write mask and depth bounds. With the switch off, a mask holding only topology
    // is dynamic there but not here.
    constexpr Mask ldStBits = DynamicStateCommon::Bit(VK_DYNAMIC_STATE_STENCIL_WRITE_MASK) |
                              DynamicStateCommon::Bit(VK_DYNAMIC_STATE_DEPTH_BOUNDS) |
                              DynamicStateCommon::Bit(VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE) |
                              DynamicStateCommon::Bit(VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE) |
                              DynamicStateCommon::Bit(VK_DYNAMIC_STATE_DEPTH_COMPARE_OP) |
                              DynamicStateCommon::Bit(VK_DYNAMIC_STATE_DEPTH_BOUNDS_TEST_ENABLE) |
                              DynamicStateCommon::Bit(VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE) |
                              DynamicStateCommon::Bit(VK_DYNAMIC_STATE_STENCIL_OP);
    return Rirar::MdcIsSwitchOn(Rirar::kSwitchDisableDynStateOptimization) || (mask & ldStBits) != 0;
}

bool DynamicState::IsCoarseZDynamicState(Mask mask)
{
    constexpr Mask extraBits = DynamicStateCommon::Bit(VK_DYNAMIC_STATE_RASTERIZER_DISCARD_ENABLE) |
                               DynamicStateCommon::Bit(VK_DYNAMIC_STATE_DEPTH_BIAS_ENABLE);
    // The first call already covers the switch, so it is not tested again.
    return IsZsModeDynamicState(mask) || (mask & extraBits) != 0;
}

uint32_t DynamicStateInternal::InternalBufferFormat(Gpu::ViewFormat format)
{
    return static_cast<uint32_t>(FormatQuery::GetInternalBufferFormat(FormatQuery::GetColorWriteFormat(format)));
}

uint16_t DynamicStateInternal::ConvertBlendConst(float c, Gpu::ViewFormat format)
{
    // The channel is encoded from both the view format and the internal format derived from it,
    // and only the low 16 bits are kept.
    return static_cast<uint16_t>(Gpu::BlendConstChannel(c, format, InternalBufferFormat(format)));
}

uint32_t DynamicStateInternal::GetShadingRate(const Extent2D& size)
{
    for (const ShadingRateRow& row : SHADING_RATES) {
        // Width and height must match exactly and in order: 2x4 gives 10, 4x2 gives 9, and 3x3
        // finds no row and ends at the default 5.
        if (row.width == size.width && row.height == size.height) {
            return row.code;
        }
    }
    return SHADING_RATE_DEFAULT;
}

uint32_t CheckDenormalize(uint32_t bits)
{
    // Takes and returns the raw bit pattern of a float, not a converted integer value.
    return Utils::GpuFloat_1_8_23_FlushSubnormal(bits);
}

uint32_t GetDepthBiasConstFactor(float factor, bool d16)
{
    // Only D16 is told apart; any other depth format is passed as 0.
    return Gpu::DepthBiasConstBits(factor, d16 ? Gpu::DEPTH_BIAS_D16_FORMAT : 0U);
}

}  // namespace Core
