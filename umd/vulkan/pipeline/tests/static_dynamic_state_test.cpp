// A pipeline's static dynamic state: the setters writing into one prebuilt
// group of a payload list, run on the emulated command processor, give the
// exact descriptor fields, and the same bytes as the command-buffer form
// of the same setters (one group each).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "platform/kmd/kmd_cp.h"
#include "umd/desc/command_area_dirty.h"
#include "umd/utils/core/utils_math.h"
#include "umd/utils/testsupport/host_allocator.h"
#include "umd/vulkan/pipeline/dynamic_state.h"
#include "umd/vulkan/resource/format_query.h"

namespace StaticDynamicStateTest {

using Core::DynamicState;
using Encoder = Core::PayloadEncoder<1, Core::CommandPayloads>;
namespace Dyd = DescLayout::Dyd;
namespace Vpd = DescLayout::Vpd;
namespace Drd = DescLayout::Drd;

// Runs the dynamic-state setters through the emulated command processor and checks the descriptor
// fields they leave. A Writer wraps a setter and picks its form at run time: RunPrebuilt calls the
// writers inside one group it opens itself, RunEach lets each make its own, and both end in Run,
// which returns a copy of the descriptor bytes. The first test compares the two results byte for
// byte before checking values, and the viewport and scissor edge tests use the prebuilt form
// alone. The last test calls the mask, default-state and sample-location helpers directly, without
// a list.
constexpr unsigned DYD = Dyd::STATE_BASE_BIT;
constexpr unsigned DRD = 4608;
constexpr unsigned UNIFORM = 15360;
constexpr unsigned SAMPLE_WORD_BIT = 2496 * 8;

// One state setter in both forms: Cmd selects whether it writes its own
// group.
using Writer = std::function<void(Encoder&, bool cmd, uint32_t& dirty)>;

// The descriptor state after running a list on the command processor.
struct Tcm {
    std::vector<uint8_t> bytes;
    uint64_t Bits(unsigned bit, unsigned width) const { return DescLayout::GetBits(bytes.data(), bit, width); }
    // Takes a bit offset like Bits, so field offsets can be passed unchanged. The bits are copied
    // into the float, not converted.
    float Float(unsigned bit) const
    {
        const uint32_t bits = static_cast<uint32_t>(Bits(bit, 32));
        float value = 0.0f;
        std::memcpy(&value, &bits, sizeof(value));
        return value;
    }
    int32_t Int(unsigned bit) const { return static_cast<int32_t>(Bits(bit, 32)); }
};

// Addresses in the list are host pointers here: the memory callback hands an address back as a
// pointer and turns 0 into null. The list must therefore stay alive during the run. A fault fails
// the test through EXPECT, but the state reached so far is still returned.
Tcm Run(const Utils::Vector<unsigned int>& list)
{
    Kmd::CpMemory memory{nullptr, [](void*, uint64_t address, uint64_t) -> uint8_t* {
                             return address == 0 ? nullptr : reinterpret_cast<uint8_t*>(address);
                         }};
    Kmd::CommandProcessor cp;
    EXPECT_TRUE(cp.Run(reinterpret_cast<uint64_t>(list.Data()), static_cast<uint32_t>(list.Size()), memory))
        << cp.Fault() << " at " << cp.FaultWord();
    // The bytes are copied out because cp, which holds them, ends with this function.
    return Tcm{std::vector<uint8_t>(cp.Tcm(), cp.Tcm() + Kmd::CP_TCM_BYTES)};
}

// The pipeline form: every writer in one group the caller opens and
// closes, as pipeline creation builds its payload.
Tcm RunPrebuilt(const std::vector<Writer>& writers, uint32_t& dirty)
{
    Core::HostMemAllocator host;
    Utils::Vector<unsigned int> words(host);
    Core::CommandPayloads payloads(words);
    Encoder encoder(&payloads);
    encoder.BeginSetDesc(0);
    for (const Writer& w : writers) {
        w(encoder, false, dirty);
    }
    encoder.EndSetDesc();
    EXPECT_FALSE(payloads.HasError());
    // Compared after EndSetDesc, when the count is final. The first word has to be the header for
    // the total of all the writers' writes.
    EXPECT_EQ(words[0], Core::CQ::GetSetDescHeader(encoder.GetCount())) << "one group holds every write";
    return Run(words);
}

// The command-buffer form: each writer makes its own group.
Tcm RunEach(const std::vector<Writer>& writers)
{
    Core::HostMemAllocator host;
    Utils::Vector<unsigned int> words(host);
    Core::CommandPayloads payloads(words);
    Encoder encoder(&payloads);
    // Needed to call the writers, but dropped afterwards; only RunPrebuilt hands the dirty bits to
    // its caller.
    uint32_t dirty = 0;
    for (const Writer& w : writers) {
        w(encoder, true, dirty);
    }
    EXPECT_FALSE(payloads.HasError());
    return Run(words);
}

// The form is a template argument, so the run-time cmd has to choose between two instantiations.
// The viewport is captured by value, but collapsed is a borrowed pointer that must outlive the
// writer. It may be null, and each run overwrites its target.
Writer ViewportWriter(Core::Viewport v, bool zeroToOne, bool* collapsed)
{
    return [=](Encoder& e, bool cmd, uint32_t& dirty) {
        bool c = false;
        if (cmd) {
            DynamicState::SetViewport<true>(e, v, dirty, c, zeroToOne);
        } else {
            DynamicState::SetViewport<false>(e, v, dirty, c, zeroToOne);
        }
        if (collapsed != nullptr) {
            *collapsed = c;
        }
    };
}

Writer ScissorWriter(Rect2D r)
{
    return [=](Encoder& e, bool cmd, uint32_t& dirty) {
        cmd ? DynamicState::SetScissor<true>(e, r, dirty) : DynamicState::SetScissor<false>(e, r, dirty);
    };
}

Gpu::ViewFormat View(VkFormat format)
{
    return Core::FormatQuery::GetViewFormat(format);
}

// A pipeline's whole static state, against the same setters as command
// buffers run them.
TEST(StaticDynamicState, PrebuiltGroupMatchesTheCommandForm)
{
    // -1.0 lies outside the normalised range, so it tells the formats apart: it becomes 0 in the
    // 8-bit form and stays -1.0 as a half float.
    const float blend[4] = {1.0f, 0.5f, 0.0f, -1.0f};
    const Core::DepthBiasConfig bias{1.0f, 0.5f, std::numeric_limits<float>::denorm_min(), true};
    const uint32_t ops[2] = {0, 3};
    // The third location lies outside the pixel on both axes, to show that coordinates are clamped
    // before they are packed.
    const VkSampleLocationEXT locations[4] = {{0.5f, 0.5f}, {0.25f, 0.75f}, {-1.0f, 2.0f}, {0.9375f, 0.0f}};
    bool collapsed = false;
    std::vector<Writer> writers = {
        ViewportWriter({10.0f, 100.0f, 50.0f, -40.0f, 0.2f, 0.8f}, true, &collapsed),
        ScissorWriter({{4, 8}, {100, 9000}}),
        [&](Encoder& e, bool cmd, uint32_t& dirty) {
            if (cmd) {
                DynamicState::SetBlendConstants<true>(e, blend, dirty, View(VK_FORMAT_R8G8B8A8_UNORM), 0);
                DynamicState::SetBlendConstants<true>(e, blend, dirty, View(VK_FORMAT_R32G32B32A32_SFLOAT), 1);
                DynamicState::SetBlendConstants<true>(e, blend, dirty, View(VK_FORMAT_R16G16B16A16_SFLOAT), 2);
            } else {
                DynamicState::SetBlendConstants<false>(e, blend, dirty, View(VK_FORMAT_R8G8B8A8_UNORM), 0);
                DynamicState::SetBlendConstants<false>(e, blend, dirty, View(VK_FORMAT_R32G32B32A32_SFLOAT), 1);
                DynamicState::SetBlendConstants<false>(e, blend, dirty, View(VK_FORMAT_R16G16B16A16_SFLOAT), 2);
            }
        },
        [&](Encoder& e, bool cmd, uint32_t& dirty) {
            cmd ? DynamicState::SetDepthBias<true>(e, bias, dirty) : DynamicState::SetDepthBias<false>(e, bias, dirty);
        },
        [](Encoder& e, bool cmd, uint32_t& dirty) {
            cmd ? DynamicState::SetDepthBounds<true>(e, -0.5f, 2.0f, dirty)
                : DynamicState::SetDepthBounds<false>(e, -0.5f, 2.0f, dirty);
        },
        [](Encoder& e, bool cmd, uint32_t& dirty) {
            cmd ? DynamicState::SetLineWidth<true>(e, 2.5f, dirty) : DynamicState::SetLineWidth<false>(e, 2.5f, dirty);
        },
        [&](Encoder& e, bool cmd, uint32_t& dirty) {
            cmd ? DynamicState::SetShadingRate<true>(e, dirty, Extent2D{2, 8}, ops)
                : DynamicState::SetShadingRate<false>(e, dirty, Extent2D{2, 8}, ops);
        },
        [](Encoder& e, bool cmd, uint32_t& dirty) {
            // Built anew on each call, so the command form starts from the same values as the
            // prebuilt one even if the setter changes the status.
            Core::FragmentShadingRateEnableStatus status{0, 1, {}, 1};
            cmd ? DynamicState::SetShadingRateEnable<true>(e, dirty, status)
                : DynamicState::SetShadingRateEnable<false>(e, dirty, status);
            EXPECT_EQ(status.drawValueEnable, 0u);
            EXPECT_EQ(status.imageEnable, 0u);
        },
        [&](Encoder& e, bool cmd, uint32_t&) {
            const uint32_t word = Core::DynamicStateInternal::GetDydSampleLocation(4, 0, locations, Extent2D{1, 1});
            // The encode call below writes the field without a group header. The command form has
            // to add a header for one write itself; in the prebuilt form the group is already
            // open.
            if (cmd) {
                e.SetDescHeaderCount(1);
            }
            GpuSetSampleLocationWordEncode(e, word);
        },
    };
    uint32_t dirty = 0;
    const Tcm prebuilt = RunPrebuilt(writers, dirty);
    const Tcm each = RunEach(writers);
    // An exact comparison, so a writer that marks anything beyond VIEWPORT fails here.
    EXPECT_EQ(dirty, Core::CommandAreaDirty::VIEWPORT);
    EXPECT_FALSE(collapsed);
    // Compares the whole descriptor memory, so a stray write outside the fields checked below is
    // caught as well.
    EXPECT_EQ(prebuilt.bytes, each.bytes);

    const Tcm& t = prebuilt;
    // Flipped viewport: MinY from y + height, MaxY from y; centre offsets.
    EXPECT_EQ(t.Int(DYD + Vpd::MinX::offset), 10);
    EXPECT_EQ(t.Int(DYD + Vpd::MaxX::offset), 60);
    // The height is -40, so y runs from 100 - 40 = 60 to 100 and the centre is 100 - 20 = 80.
    // Minimum and maximum stay in order although the viewport is flipped.
    EXPECT_EQ(t.Int(DYD + Vpd::MinY::offset), 60);
    EXPECT_EQ(t.Int(DYD + Vpd::MaxY::offset), 100);
    EXPECT_FLOAT_EQ(t.Float(DYD + Vpd::XOffset::offset), 35.0f);
    EXPECT_FLOAT_EQ(t.Float(DYD + Vpd::YOffset::offset), 80.0f);
    EXPECT_FLOAT_EQ(t.Float(DYD + Vpd::ZOffset::offset), 0.2f) << "zero-to-one depth: offset minDepth";
    EXPECT_FLOAT_EQ(t.Float(DYD + Vpd::MinZ::offset), 0.2f);
    EXPECT_FLOAT_EQ(t.Float(DYD + Vpd::MaxZ::offset), 0.8f);
    EXPECT_EQ(t.Bits(DYD + Dyd::ZScaleBypass::offset, 16), 0u);
    // The scale words in the uniform block are half the width, 50 / 2 = 25, half the signed
    // height, and the depth range 0.8 - 0.2 = 0.6. The sign of the height is kept here, which is
    // what carries the flip.
    EXPECT_FLOAT_EQ(t.Float(UNIFORM + 0), 25.0f);
    EXPECT_FLOAT_EQ(t.Float(UNIFORM + 32), -20.0f) << "a negative half height";
    EXPECT_FLOAT_EQ(t.Float(UNIFORM + 64), 0.6f);
    EXPECT_EQ(t.Bits(UNIFORM + 96, 32), 0u);
    // Scissor: the height is cut to 8192; the maxima are stored minus one.
    EXPECT_EQ(t.Bits(DYD + Vpd::ScissorMinX::offset, 16), 4u);
    EXPECT_EQ(t.Bits(DYD + Vpd::ScissorMinY::offset, 16), 8u);
    EXPECT_EQ(t.Bits(DYD + Vpd::ScissorMaxX::offset, 16), 103u);
    // The limit applies to the far edge, offset included: 8 + 9000 = 9008 is cut to 8192 and
    // stored as 8191. For x, 4 + 100 - 1 = 103.
    EXPECT_EQ(t.Bits(DYD + Vpd::ScissorMaxY::offset, 16), 8191u);
    // Blend constants: 8-bit normalised for RGBA8 and RGBA32F, half floats
    // for RGBA16F.
    const uint64_t unorm8 = 0xFF00u | uint64_t{0x7F80} << 16 | uint64_t{0} << 32 | uint64_t{0} << 48;
    // The normalised value sits in the upper byte of 16 bits, scaled by 255 * 256 = 65280: 1.0
    // gives 0xFF00, 0.5 gives 0x7F80, and -1.0 is clamped to 0.
    EXPECT_EQ(t.Bits(GpuDydGetDbdArrayElemOffset(0, DYD), 64), unorm8);
    EXPECT_EQ(t.Bits(GpuDydGetDbdArrayElemOffset(1, DYD), 64), unorm8);
    EXPECT_EQ(t.Bits(GpuDydGetDbdArrayElemOffset(2, DYD), 64),
              0x3C00u | uint64_t{0x3800} << 16 | uint64_t{0} << 32 | uint64_t{0xBC00} << 48);
    // Depth bias: 1.0 on D16 is 256.0; a denormal slope is 0.
    EXPECT_FLOAT_EQ(t.Float(DRD + Drd::DepthBiasConstFactor::offset), 256.0f);
    EXPECT_FLOAT_EQ(t.Float(DRD + Drd::DepthBiasClamp::offset), 0.5f);
    // Compared as bits, because a denormal that slipped through would be hard to tell from zero in
    // a float comparison.
    EXPECT_EQ(t.Bits(DRD + Drd::DepthBiasSlopeFactor::offset, 32), 0u);
    // Depth bounds clamped to [0, 1].
    EXPECT_EQ(t.Bits(DYD + Dyd::MinDepthBound::offset, 32), F32ToU32(0.0f));
    EXPECT_EQ(t.Bits(DYD + Dyd::MaxDepthBound::offset, 32), F32ToU32(1.0f));
    EXPECT_FLOAT_EQ(t.Float(DYD + Dyd::LineWidth::offset), 2.5f);
    // Shading rate 2 x 8, the second combiner as merge mode; enables off
    // because the overall enable is 0.
    EXPECT_EQ(t.Bits(DYD + Dyd::VrsDrawValue::offset, 4), 10u);
    EXPECT_EQ(t.Bits(DYD + Dyd::VrsMergeMode::offset, 3), 3u);
    EXPECT_EQ(t.Bits(DYD + Dyd::VrsDrawValueEnable::offset, 1), 0u);
    EXPECT_EQ(t.Bits(DYD + Dyd::VrsDrawImageEnable::offset, 1), 0u);
    // One byte per location, y in the high and x in the low four bits. (0.5, 0.5) is 0x88, (0.25,
    // 0.75) is 0xC4, (-1.0, 2.0) is clamped to 0xF0, and (0.9375, 0.0) is 0x0F.
    EXPECT_EQ(t.Bits(SAMPLE_WORD_BIT, 32), 0x88u | 0xC4u << 8 | 0xF0u << 16 | 0x0Fu << 24);
}

TEST(StaticDynamicState, ViewportEdges)
{
    struct Case {
        const char* name;
        Core::Viewport v;
        bool zeroToOne;
        // Expected bounds are clamped at 0 and cut to whole pixels: x = -5.5 with width 20 ends at
        // 14.5, which is stored as 14.
        int32_t minX, minY, maxX, maxY;
        // With zero-to-one depth the offset is minDepth, otherwise the middle of the range: 0.75
        // and 0.25 give 0.5. The scale is maxDepth - minDepth in both modes, here -0.5.
        float zOffset, depthScale;
        uint32_t bypass;
    };
    const Case cases[] = {
        {"below zero", {-30.0f, -20.0f, 20.0f, 10.0f, 0.0f, 1.0f}, true, 0, 0, 0, 0, 0.0f, 1.0f, 0},
        {"straddling zero", {-5.5f, -2.0f, 20.0f, 10.0f, 0.0f, 1.0f}, false, 0, 0, 14, 8, 0.5f, 1.0f, 0},
        {"collapsed depth", {0.0f, 0.0f, 8.0f, 8.0f, 0.5f, 0.5f}, true, 0, 0, 8, 8, 0.0f, 1.0f, 1},
        {"swapped depth", {0.0f, 0.0f, 8.0f, 8.0f, 0.75f, 0.25f}, false, 0, 0, 8, 8, 0.5f, -0.5f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool collapsed = false;
        uint32_t dirty = 0;
        const Tcm t = RunPrebuilt({ViewportWriter(c.v, c.zeroToOne, &collapsed)}, dirty);
        EXPECT_EQ(t.Int(DYD + Vpd::MinX::offset), c.minX);
        EXPECT_EQ(t.Int(DYD + Vpd::MinY::offset), c.minY);
        EXPECT_EQ(t.Int(DYD + Vpd::MaxX::offset), c.maxX);
        EXPECT_EQ(t.Int(DYD + Vpd::MaxY::offset), c.maxY);
        EXPECT_FLOAT_EQ(t.Float(DYD + Vpd::ZOffset::offset), c.zOffset);
        EXPECT_FLOAT_EQ(t.Float(UNIFORM + 64), c.depthScale);
        EXPECT_EQ(t.Bits(DYD + Dyd::ZScaleBypass::offset, 16), c.bypass);
        // An empty depth range sets the bypass and is reported to the caller. Offset and scale are
        // then 0 and 1, not the 0.5 and 0 that the range itself would give.
        EXPECT_EQ(collapsed, c.bypass == 1);
        // The stored limits stay ordered even for the swapped range, where the scale is negative.
        EXPECT_LE(t.Float(DYD + Vpd::MinZ::offset), t.Float(DYD + Vpd::MaxZ::offset));
    }
}

// Maxima are stored minus one, so all zeros would still mean one pixel. An empty area is therefore
// stored with minimum 1 above maximum 0, whatever its offset was. A far edge past 65535, as in
// 65530 + 16 = 65546, is treated the same way. An ordinary one gives 3 + 7 - 1 = 9.
TEST(StaticDynamicState, ScissorEdges)
{
    struct Case {
        const char* name;
        Rect2D r;
        uint32_t minX, minY, maxX, maxY;  // maxima as stored (minus one)
    };
    const Case cases[] = {
        {"zero width", {{0, 0}, {0, 16}}, 1, 1, 0, 0},
        {"zero height", {{4, 4}, {16, 0}}, 1, 1, 0, 0},
        {"far edge past 65535", {{65530, 0}, {16, 16}}, 1, 1, 0, 0},
        {"wide extent cut to 8192", {{0, 0}, {10000, 20}}, 0, 0, 8191, 19},
        {"ordinary", {{3, 5}, {7, 9}}, 3, 5, 9, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t dirty = 0;
        const Tcm t = RunPrebuilt({ScissorWriter(c.r)}, dirty);
        EXPECT_EQ(t.Bits(DYD + Vpd::ScissorMinX::offset, 16), c.minX);
        EXPECT_EQ(t.Bits(DYD + Vpd::ScissorMinY::offset, 16), c.minY);
        EXPECT_EQ(t.Bits(DYD + Vpd::ScissorMaxX::offset, 16), c.maxX);
        EXPECT_EQ(t.Bits(DYD + Vpd::ScissorMaxY::offset, 16), c.maxY);
        EXPECT_EQ(dirty, Core::CommandAreaDirty::DYNAMIC_STATE);
    }
}

TEST(StaticDynamicState, MaskAndSampleLocations)
{
    // The logic operation is not among the states that have a mask bit, so asking for it gives 0,
    // as does a null create info.
    const VkDynamicState logicOp[] = {VK_DYNAMIC_STATE_LOGIC_OP_EXT};
    VkPipelineDynamicStateCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO, nullptr, 0, 1, logicOp};
    EXPECT_EQ(DynamicState::GetDynamicStateMask(&info), 0u);
    EXPECT_EQ(DynamicState::GetDynamicStateMask(nullptr), 0u);
    // Every state of the table has its own bit, 0 to 27 in table order.
    uint32_t all = 0;
    for (const Core::DynamicStateCommon::Entry& entry : Core::DynamicStateCommon::m_dynamicStateMask) {
        // Refills info inside the call with a list of one state, which points straight into the
        // table, so each entry is tested on its own.
        EXPECT_EQ(DynamicState::GetDynamicStateMask(&(info = {VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO,
                                                               nullptr, 0, 1, &entry.state})),
                  1u << entry.bit);
        all |= 1u << entry.bit;
    }
    // 28 ones: a gap among bits 0 to 27, or a bit above them, would change the sum.
    EXPECT_EQ(all, 0x0FFFFFFFu);

    // The start of a command buffer's dynamic state: one shared record, all
    // of it zero.
    const Core::Dynstate* start = DynamicState::GetDefaultDynState();
    // ASSERT and not EXPECT, because the lines below read through the pointer.
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start, DynamicState::GetDefaultDynState());
    EXPECT_EQ(start->topology, 0u);
    EXPECT_FALSE(start->primitiveRestartEnable);
    for (uint32_t stride : start->bindingStrides) {
        EXPECT_EQ(stride, 0u);
    }

    // Five locations: only four fit the word, none shifts into another.
    const VkSampleLocationEXT five[5] = {{0.0f, 0.0f}, {0.5f, 0.5f}, {0.0f, 0.0f}, {0.0f, 0.0f}, {0.9f, 0.9f}};
    // Just the second location, (0.5, 0.5), is non-zero among the first four, giving 0x88 in byte
    // 1. If the fifth, (0.9, 0.9), wrapped round, it would show up in the zero byte 0.
    EXPECT_EQ(Core::DynamicStateInternal::GetDydSampleLocation(5, 0, five, Extent2D{1, 1}), 0x88u << 8);
    // A null location array gives an empty word even when the count is not zero.
    EXPECT_EQ(Core::DynamicStateInternal::GetDydSampleLocation(2, 0, nullptr, Extent2D{1, 1}), 0u);
    // In sixteenths, x is 15 and goes to the low four bits, y is 1 and goes to the high four:
    // 0x1F. Unequal values show a swap of the axes.
    EXPECT_EQ(Core::DynamicStateInternal::ConvertSampleLocations(0.9375f, 0.0625f), 0x1Fu);
}

}  // namespace StaticDynamicStateTest
