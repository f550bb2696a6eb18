// The dynamic state's own conversions, without a command buffer: blend
// constants in the target's tile format, depth-bias factors, shading-rate
// codes, the dynamic-state masks and which draw-time judgements each state
// asks for, the state a pipeline writes into its payload, and the
// pre-binning state image's dynamic fields.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include <vulkan/vulkan_core.h>

#include "umd/desc/cmd_list_pool.h"
#include "umd/desc/command_area_dirty.h"
#include "umd/desc/cq_format.h"
#include "umd/desc/payload_encoder.h"
#include "umd/desc/pso.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/core/bits.h"
#include "umd/vulkan/pipeline/dynamic_state.h"
#include "umd/vulkan/resource/format_query.h"

namespace {

// The dynamic-state descriptor's first bit in the command area.
constexpr uint32_t DYD = 4096;

using Core::DynamicState;
using Core::DynamicStateInternal;

Gpu::ViewFormat View(VkFormat format)
{
    return Core::FormatQuery::GetViewFormat(format);
}

}  // namespace

TEST(DynamicStateConversion, BlendConstantsFollowTheTargetFormat)
{
    // A 10-bit lane target: its tile-buffer format is the 10-bit one.
    const Gpu::ViewFormat tenBit = View(VK_FORMAT_A2B10G10R10_UNORM_PACK32);
    ASSERT_EQ(static_cast<uint32_t>(
                  Core::FormatQuery::GetInternalBufferFormat(Core::FormatQuery::GetColorWriteFormat(tenBit))),
              1u);
    struct Case {
        float value;
        VkFormat format;
        uint16_t bits;
    };
    const Case cases[] = {
        {0.5f, VK_FORMAT_R8G8B8A8_UNORM, 0x7F80},
        {1.5f, VK_FORMAT_R8G8B8A8_UNORM, 0xFF00},
        {1.0f, VK_FORMAT_R8G8B8A8_UNORM, 0xFF00},
        {-1.0f, VK_FORMAT_R8G8B8A8_UNORM, 0},
        {std::numeric_limits<float>::quiet_NaN(), VK_FORMAT_R8G8B8A8_UNORM, 0},
        {1.0f, VK_FORMAT_A2B10G10R10_UNORM_PACK32, 0xFFC0},
        {0.5f, VK_FORMAT_A2B10G10R10_UNORM_PACK32, 0x7FE0},
        {1.0f, VK_FORMAT_R16G16B16A16_SFLOAT, 0x3C00},
        {-2.0f, VK_FORMAT_R16_SFLOAT, 0xC000},
        {0.5f, VK_FORMAT_B10G11R11_UFLOAT_PACK32, 0x3800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " format " + std::to_string(c.format));
        EXPECT_EQ(DynamicStateInternal::ConvertBlendConst(c.value, View(c.format)), c.bits);
    }
}

TEST(DynamicStateConversion, DepthBiasShadingRateAndMaskTests)
{
    EXPECT_EQ(Core::GetDepthBiasConstFactor(1.0f, true), 0x43800000u);
    EXPECT_EQ(Core::GetDepthBiasConstFactor(1.0f, false), 0x3F800000u);
    EXPECT_EQ(Core::GetDepthBiasConstFactor(std::numeric_limits<float>::denorm_min(), false), 0u);
    EXPECT_EQ(Core::CheckDenormalize(0x80000000u), 0x80000000u);
    EXPECT_EQ(Core::CheckDenormalize(0x807FFFFFu), 0u);   // a negative denormal

    struct Rate {
        uint32_t w, h, code;
    };
    const Rate rates[] = {{3, 3, 5}, {4, 1, 6}, {8, 8, 11}, {1, 8, 7}, {1, 1, 5}, {2, 1, 6}, {2, 2, 8}, {2, 8, 10}, {8, 2, 9}};
    for (const Rate& r : rates) {
        SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h));
        EXPECT_EQ(DynamicStateInternal::GetShadingRate(Extent2D{r.w, r.h}), r.code);
    }

    // The hardware order: depth bias is bit 2, line width bit 7.
    const VkDynamicState states[] = {VK_DYNAMIC_STATE_DEPTH_BIAS, VK_DYNAMIC_STATE_LINE_WIDTH,
                                     VK_DYNAMIC_STATE_LOGIC_OP_EXT, VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE};
    VkPipelineDynamicStateCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO, nullptr, 0, 4, states};
    EXPECT_EQ(DynamicState::GetDynamicStateMask(&info), (1u << 2) | (1u << 7) | (1u << 27));
    EXPECT_EQ(DynamicState::GetDynamicStateMask(nullptr), 0u);
    EXPECT_FALSE(DynamicState::IsStateDynamic(0xFFFFFFFFu, VK_DYNAMIC_STATE_LOGIC_OP_EXT));
    EXPECT_TRUE(DynamicState::IsStateStaticForPso(0x7FFF));
    EXPECT_FALSE(DynamicState::IsStateStaticForPso(1u << 15));   // cull mode
    EXPECT_FALSE(DynamicState::IsPrebinningDynamicState(0x7FFF));
    EXPECT_TRUE(DynamicState::IsPrebinningDynamicState(1u << 17));
    EXPECT_TRUE(DynamicState::IsPrebinningDynamicState(1u << 27));
}

// Which dynamic states make a draw re-decide the depth-stencil placement,
// re-judge coarse Z or ask the overdraw unit, one bit at a time.
TEST(DynamicStateConversion, DrawTimeJudgementsFollowTheirStates)
{
    constexpr uint32_t zsMode = 0x01FA8000;     // cull, topology, depth and stencil tests and ops
    constexpr uint32_t overDraw = 0x00E80000;   // depth test, compare op, bounds test, stencil test
    constexpr uint32_t coarseZ = 0x07FA8000;    // the ZS states, rasterizer discard, depth-bias enable
    for (uint32_t bit = 0; bit < 28; ++bit) {
        SCOPED_TRACE(bit);
        const uint32_t mask = 1u << bit;
        EXPECT_EQ(DynamicState::IsZsModeDynamicState(mask), (zsMode & mask) != 0);
        EXPECT_EQ(DynamicState::IsOverDrawDynamicState(mask), (overDraw & mask) != 0);
        EXPECT_EQ(DynamicState::IsCoarseZDynamicState(mask), (coarseZ & mask) != 0);
    }
    EXPECT_FALSE(DynamicState::IsCoarseZDynamicState(0));
}

// Pipeline creation writes the same state into its payload, inside a group
// it opened itself; without a zero-to-one depth range the depth offset is
// the middle of the range.
TEST(DynamicStateConversion, PipelinePayloadsJoinTheOpenGroup)
{
    Core::HostMemAllocator host;
    Utils::Vector<unsigned int> words(host);
    Core::CommandPayloads payloads(words);
    Core::PayloadEncoder<1, Core::CommandPayloads> e(&payloads);
    uint32_t dirty = 0;
    bool collapsed = true;
    e.BeginSetDesc(11);
    DynamicState::SetViewport<false>(e, Core::Viewport{0.0f, 0.0f, 8.0f, 8.0f, 0.25f, 0.75f}, dirty, collapsed, false);
    DynamicState::SetScissor<false>(e, Rect2D{{0, 0}, {8, 8}}, dirty);
    DynamicState::SetDepthBounds<false>(e, 0.0f, 1.0f, dirty);
    e.EndSetDesc();
    ASSERT_EQ(words.Size(), 1u + 3u * 11u);
    EXPECT_EQ(words[0], Core::CQ::GetSetDescHeader(11));
    EXPECT_FALSE(collapsed);
    EXPECT_EQ(dirty, Core::CommandAreaDirty::VIEWPORT);
    EXPECT_EQ(words[1 + 3 + 1], F32ToU32(0.5f));                 // ZOffset: the middle of 0.25..0.75
    EXPECT_EQ(words[1 + 3 * 9 + 1], 7u | 7u << 16);               // scissor maxima 8 - 1
    EXPECT_EQ(words[1 + 3 * 10], (DYD + 448) | 63u << 16);        // the bounds pair, one 64-bit field
}

TEST(DynamicStateConversion, PreBinningPsoTakesOnlyTheDynamicTopologyAndRestart)
{
    struct Case {
        uint32_t mask;
        uint64_t topology;
        uint64_t restart;
    };
    const Case cases[] = {
        {0, 0xF, 1},                       // nothing dynamic: the copy keeps its bits
        {1u << 17, 5, 1},                  // topology only
        {1u << 27, 0xF, 0},                // restart only
        {(1u << 17) | (1u << 27), 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        uint8_t pso[660];
        memset(pso, 0xFF, sizeof(pso));
        Core::PayloadEncoder<2, void> encoder(nullptr, pso, sizeof(pso), 20992);
        Core::Dynstate state;
        state.topology = 5;
        state.primitiveRestartEnable = false;
        DynamicState::BuildPsoForPreBinning(encoder, c.mask, state);
        EXPECT_EQ(DescLayout::Load<DescLayout::Pso::Topology>(pso), c.topology);
        EXPECT_EQ(DescLayout::Load<DescLayout::Pso::PrimRestartEnable>(pso), c.restart);
        EXPECT_EQ(DescLayout::GetBits(pso, 1505, 1), 1u);   // the neighbours stay
        EXPECT_EQ(DescLayout::GetBits(pso, 1511, 1), 1u);
    }
}
