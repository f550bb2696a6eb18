// The application's vertex input as fetch slots: the records, the
// target-size and mapping words, the consecutive flag, the integer/scaled
// reconciliation and the slot limit, and the bits they leave in a
// pipeline-state image.
#include <gtest/gtest.h>

#include <vector>

#include "umd/desc/vertex_input.h"
#include "desc_recorder.h"

namespace {

constexpr unsigned VI_PSO = DescLayout::Pso::STATE_BASE_BIT;

Core::VibAttribute Attr(uint32_t location, uint32_t binding, uint32_t offset, GpuVibFormat format, uint32_t bytes)
{
    Core::VibAttribute a;
    a.location = location;
    a.binding = binding;
    a.offset = offset;
    a.format = format;
    a.formatBytes = bytes;
    return a;
}

uint64_t Record(uint32_t stride, uint32_t offset, uint32_t format, uint32_t consecutive, uint32_t divisor)
{
    return stride | offset << 12 | static_cast<uint64_t>(format) << 24 | static_cast<uint64_t>(consecutive) << 31 |
           static_cast<uint64_t>(divisor) << 32;
}

}  // namespace

TEST(VertexInput, SlotsFollowTheStageInputs)
{
    const Core::VibAttribute attributes[] = {
        Attr(0, 0, 0, GPU_VIB_FORMAT_R32G32B32_SFLOAT, 12),
        Attr(1, 0, 12, GPU_VIB_FORMAT_R8G8B8A8_UNORM, 4),
        Attr(2, 3, 4, GPU_VIB_FORMAT_R32_SFLOAT, 4),
        Attr(3, 3, 8, GPU_VIB_FORMAT_R32_SFLOAT, 0),   // size unknown
        Attr(5, 0, 16, GPU_VIB_FORMAT_R16G16_SFLOAT, 4),
    };
    const Core::VibBinding bindings[] = {{0, 20, false, 0}, {3, 8, true, 2}};
    const Core::VertexInputState state{attributes, 5, bindings, 2};
    // Stage order, not location order; location 4 has no attribute.
    const Core::VibShaderInput inputs[] = {{0, 3, false}, {1, 4, false}, {2, 1, false}, {3, 1, false},
                                           {5, 2, false}, {4, 2, false}};
    Core::VibSlots slots;
    ASSERT_EQ(Core::BuildVertexInputSlots(inputs, 6, state, false, slots), Core::DESC_SUCCESS);
    ASSERT_EQ(slots.count, 6u);
    const uint64_t expected[] = {
        Record(20, 0, 80, 1, 0),    // location 1 follows at 12 on binding 0
        Record(20, 12, 19, 0, 0),   // location 2 is on another binding
        Record(8, 4, 64, 1, 2),     // location 3 at 4 + 4 on binding 3
        Record(8, 8, 64, 0, 2),     // its size is unknown: never consecutive
        Record(20, 16, 43, 0, 0),
        0,                          // no attribute: fetches nothing
    };
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(slots.records[i], expected[i]) << "slot " << i;
    }
    EXPECT_TRUE(slots.instanced);
    EXPECT_EQ(slots.targetSizes, 2u | 3u << 2 | 0u << 4 | 0u << 6 | 1u << 8 | 1u << 10);
    EXPECT_EQ(slots.mapping, 3ULL << 8 | 3ULL << 12);

    // Into the rendering pass of an image: records at 25216 + 64 i, the
    // mapping at 4128, the target sizes at 4192.
    alignas(64) GpuPso pso{};
    Core::PayloadEncoder<2, Core::CommandPayloads> e(nullptr, &pso, sizeof(pso), VI_PSO);
    Core::GpuPsoWriteVertexInput(e, slots, true, VI_PSO);
    EXPECT_EQ(DescLayout::GetBits(pso.bytes, 25216 - VI_PSO, 64), expected[0]);
    EXPECT_EQ(DescLayout::GetBits(pso.bytes, 25216 + 4 * 64 - VI_PSO, 64), expected[4]);
    EXPECT_EQ(DescLayout::GetBits(pso.bytes, 4128, 64), slots.mapping);
    EXPECT_EQ(DescLayout::GetBits(pso.bytes, 4192, 32), slots.targetSizes);
    EXPECT_EQ(DescLayout::GetBits(pso.bytes, 128, 64), 0u);   // the binning pass untouched

    // As instructions into the binning pass: one 64-bit record per slot,
    // the mapping as two halves.
    InstructionRecorder r;
    Core::VibSlots one;
    ASSERT_EQ(Core::BuildVertexInputSlots(inputs, 1, state, false, one), Core::DESC_SUCCESS);
    Core::GpuPsoWriteVertexInput(r.encoder, one, false, VI_PSO);
    EXPECT_EQ(r.Words(), Cat({Inst(21120, 64, Record(20, 0, 80, 0, 0)), Inst(21024, 32, 0), Inst(21056, 32, 0),
                              Inst(21088, 32, 2)}));
}

TEST(VertexInput, ReconciledTypesSwapIntegerAndScaledCodes)
{
    const Core::VibAttribute attributes[] = {
        [] {
            Core::VibAttribute a = Attr(0, 0, 0, GPU_VIB_FORMAT_R8_UINT, 1);
            a.integerFormat = true;
            return a;
        }(),
        [] {
            Core::VibAttribute a = Attr(1, 0, 4, GPU_VIB_FORMAT_R16G16_SSCALED, 4);
            a.scaledFormat = true;
            return a;
        }(),
        [] {
            Core::VibAttribute a = Attr(2, 0, 8, GPU_VIB_FORMAT_R32_SINT, 4);
            a.integerFormat = true;
            return a;
        }(),
    };
    const Core::VibBinding bindings[] = {{0, 12, false, 0}};
    const Core::VertexInputState state{attributes, 3, bindings, 1};
    // float <- UINT, int <- SSCALED, int <- SINT.
    const Core::VibShaderInput inputs[] = {{0, 1, false}, {1, 2, true}, {2, 1, true}};
    struct Case {
        bool reconcile;
        unsigned codes[3];
    } cases[] = {{true, {3, 42, 63}}, {false, {5, 40, 63}}};
    for (const Case& c : cases) {
        Core::VibSlots slots;
        ASSERT_EQ(Core::BuildVertexInputSlots(inputs, 3, state, c.reconcile, slots), Core::DESC_SUCCESS);
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(slots.records[i] >> 24 & 0x7F, c.codes[i]) << (c.reconcile ? "reconciled " : "as given ") << i;
        }
        EXPECT_FALSE(slots.instanced);
    }
}

TEST(VertexInput, SixteenSlotsAndSixteenBindingsAtMost)
{
    std::vector<Core::VibAttribute> attributes;
    std::vector<Core::VibShaderInput> inputs;
    for (uint32_t i = 0; i < 17; ++i) {
        attributes.push_back(Attr(i, i % 4, 0, GPU_VIB_FORMAT_R32_SFLOAT, 4));
        inputs.push_back({i, 1, false});
    }
    const Core::VibBinding bindings[] = {{0, 4, false, 0}, {1, 4, false, 0}, {2, 4, false, 0}, {3, 4, false, 0}};
    const Core::VertexInputState state{attributes.data(), 17, bindings, 4};

    Core::VibSlots slots;
    EXPECT_EQ(Core::BuildVertexInputSlots(inputs.data(), 17, state, false, slots), Core::VIB_TOO_MANY_SLOTS);
    EXPECT_EQ(slots.count, 0u);
    ASSERT_EQ(Core::BuildVertexInputSlots(inputs.data(), 10, state, false, slots), Core::DESC_SUCCESS);
    // A second pass of inputs continues after the first slots and keeps
    // their words; past sixteen in all it is refused whole.
    const Core::VibSlots before = slots;
    EXPECT_EQ(Core::BuildVertexInputSlots(inputs.data() + 10, 7, state, false, slots), Core::VIB_TOO_MANY_SLOTS);
    EXPECT_EQ(slots.count, before.count);
    EXPECT_EQ(slots.mapping, before.mapping);
    ASSERT_EQ(Core::BuildVertexInputSlots(inputs.data() + 10, 6, state, false, slots), Core::DESC_SUCCESS);
    EXPECT_EQ(slots.count, 16u);
    EXPECT_EQ(slots.mapping & 0xFFFFFFFFFFULL, before.mapping);
    EXPECT_EQ(slots.mapping >> 60, 15u % 4);

    // A binding the 4-bit mapping field cannot name.
    const Core::VibAttribute far[] = {Attr(0, 16, 0, GPU_VIB_FORMAT_R32_SFLOAT, 4)};
    const Core::VibBinding farBinding[] = {{16, 4, false, 0}};
    Core::VibSlots refused;
    EXPECT_EQ(Core::BuildVertexInputSlots(inputs.data(), 1, Core::VertexInputState{far, 1, farBinding, 1}, false,
                                          refused),
              Core::VIB_TOO_MANY_SLOTS);
    EXPECT_EQ(refused.count, 0u);
}

// The emulated stages' passes: binding 0, 32-bit records that keep the
// divisor, fetch codes from the output's type and size.
TEST(VertexInput, EmulatedStageOutputsWriteOnlyTheLowWord)
{
    const Core::VibStageOutput outputs[] = {{0, 4, 1, 2}, {16, 2, 2, 1}, {20, 3, 3, 2}, {32, 1, 1, 3}};
    Core::VibSlots geometry;
    ASSERT_EQ(Core::BuildGeometryOutputSlots(outputs, 4, 48, geometry), Core::DESC_SUCCESS);
    const uint64_t expected[] = {Record(48, 0, 88, 0, 0), Record(48, 16, 42, 0, 0), Record(48, 20, 78, 0, 0),
                                 Record(48, 32, 121, 0, 0)};
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(geometry.records[i], expected[i]) << i;
    }
    EXPECT_EQ(geometry.mapping, 0u);
    EXPECT_EQ(geometry.targetSizes, 3u | 1u << 2 | 2u << 4 | 0u << 6);

    // Tessellation: consecutive, 1-4 components by their own codes (one is
    // the integer primitive ID, four are four floats).
    const Core::VibStageOutput tess[] = {{0, 1}, {4, 2}, {12, 3}, {24, 4}};
    Core::VibSlots rendering;
    ASSERT_EQ(Core::BuildTessOutputSlots(tess, 4, 40, rendering), Core::DESC_SUCCESS);
    EXPECT_EQ(rendering.records[0], Record(40, 0, 62, 1, 0));
    EXPECT_EQ(rendering.records[1], Record(40, 4, 72, 1, 0));
    EXPECT_EQ(rendering.records[2], Record(40, 12, 80, 1, 0));
    EXPECT_EQ(rendering.records[3], Record(40, 24, 88, 1, 0));
    EXPECT_EQ(rendering.targetSizes, 0u | 1u << 2 | 2u << 4 | 3u << 6);

    // Written over an element that holds a divisor: the divisor stays.
    alignas(64) GpuPso pso{};
    Core::PayloadEncoder<2, Core::CommandPayloads> e(nullptr, &pso, sizeof(pso), VI_PSO);
    const unsigned slot0 = GpuPsoGetRenderingVibArrayElemOffset(0, VI_PSO);
    EncUtil::SetDesc<DescLayout::Vib::Record>(e, Record(1, 1, 1, 0, 9), slot0);
    Core::GpuPsoWriteVertexInput(e, rendering, true, VI_PSO);
    EXPECT_EQ(DescLayout::GetBits(pso.bytes, slot0 - VI_PSO, 64), Record(40, 0, 62, 1, 9));
    InstructionRecorder r;
    Core::GpuPsoWriteVertexInput(r.encoder, geometry, false, VI_PSO);
    const std::vector<uint32_t> words = r.Words();
    ASSERT_GE(words.size(), 3u);
    EXPECT_EQ(std::vector<uint32_t>(words.begin(), words.begin() + 3), Inst(21120, 32, expected[0]));

    std::vector<Core::VibStageOutput> many(17);
    Core::VibSlots full;
    EXPECT_EQ(Core::BuildGeometryOutputSlots(many.data(), 17, 4, full), Core::VIB_TOO_MANY_SLOTS);
    EXPECT_EQ(full.count, 0u);
}
