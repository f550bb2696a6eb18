/*
 * Checks the numbers computed from scissor rectangles, viewports, draw parameters and sample
 * counts, and the bits they leave in the dynamic state and the internal uniform block. Value
 * checks compare computed results with hand-worked ones. Encoding checks then pass such results
 * through payload words or an encoder and look at the bits by state position, so a wrong position
 * or width shows up as well as a wrong value. The tests keep no state between them and share only
 * the two base-bit constants.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "umd/desc/gpu_constants.h"
#include "umd/desc/viewport_values.h"
#include "umd/utils/core/bits.h"
#include "desc_recorder.h"

namespace {

constexpr unsigned DYD_BIT = DescLayout::Dyd::STATE_BASE_BIT;
constexpr unsigned MISC_BIT = Core::InternalUniform::COMMAND_AREA_BASE_BIT;

}  // namespace

TEST(ScissorValues, LimitsAndTheEmptyRectangle)
{
    // Ends are exclusive, and an end is tested against 0xFFFF before the clamp to 8192. 0xFFF0 +
    // 100 = 65620 is past it, so the box becomes the empty one, 1 to 1 on both axes. 57343 + 8192
    // = 65535 just passes, and then both its origin and its end clamp to 8192.
    struct Case {
        const char* what;
        int32_t x, y;
        uint32_t w, h;
        uint32_t minX, minY, endX, endY;
    } cases[] = {
        {"whole surface held to 8192", 0, 0, 10000, 10000, 0, 0, 8192, 8192},
        {"zero extent is empty", 0, 0, 0, 0, 1, 1, 1, 1},
        {"one empty axis empties both", 10, 10, 100, 0, 1, 1, 1, 1},
        {"plain", 16, 32, 64, 8, 16, 32, 80, 40},
        {"end past 0xFFFF is empty", 0xFFF0, 0, 100, 10, 1, 1, 1, 1},
        {"origin past the limit is clamped", 8000, 0, 500, 1, 8000, 0, 8192, 1},
        {"negative origin reads as past 0xFFFF", -1, 0, 100, 100, 1, 1, 1, 1},
        {"negative y origin", 0, -50, 100, 100, 1, 1, 1, 1},
        {"end exactly 0xFFFF is kept, then clamped", 0xFFFE - 8191, 0, 8192, 1, 8192, 0, 8192, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Gpu::ScissorBox box = Gpu::MakeScissorBox(c.x, c.y, c.w, c.h);
        EXPECT_EQ(box.minX, c.minX);
        EXPECT_EQ(box.minY, c.minY);
        EXPECT_EQ(box.endX, c.endX);
        EXPECT_EQ(box.endY, c.endY);
        // Stored through the record: the ends minus one.
        GpuVpd vpd{};
        GpuVpdSetScissorMaxX(&vpd, box.endX);
        GpuVpdSetScissorMaxY(&vpd, box.endY);
        EXPECT_EQ(vpd.scissor_max_x, c.endX - 1);
        EXPECT_EQ(vpd.scissor_max_y, c.endY - 1);
    }
    // An end of 0 wraps to 0xFFFF in the 16-bit field, which is the widest bound and not an empty
    // one. The empty box avoids this with ends of 1: they store a maximum of 0, below the minimum
    // of 1.
    GpuVpd vpd{};
    GpuVpdSetScissorMaxX(&vpd, 0);
    EXPECT_EQ(vpd.scissor_max_x, 0xFFFF);
}

TEST(ViewportValues, EdgesDepthAndTheUniformWords)
{
    // x = -10 gives MinX 0: every edge is clamped at 0.
    Gpu::ViewportValues v = Gpu::MakeViewportValues(-10.0F, 20.5F, 100.0F, -30.0F, 1.0F, 0.0F);
    // The x edges are -10 and -10 + 100 = 90. The negative height puts the y edges at 20.5 and
    // 20.5 - 30 = -9.5, so they are ordered before use, and the upper one loses its fraction.
    EXPECT_EQ(v.minX, 0);
    EXPECT_EQ(v.maxX, 90);
    EXPECT_EQ(v.minY, 0);   // floor(-9.5) clamped
    EXPECT_EQ(v.maxY, 20);
    // Offsets are the centre, origin plus half the extent: -10 + 50 = 40 and 20.5 - 15 = 5.5. They
    // come from the unclamped origin, unlike the edges.
    EXPECT_EQ(v.xOffset, F32ToU32(40.0F));
    EXPECT_EQ(v.yOffset, F32ToU32(5.5F));
    EXPECT_EQ(v.minZ, F32ToU32(0.0F));   // swapped
    EXPECT_EQ(v.maxZ, F32ToU32(1.0F));
    EXPECT_EQ(v.zScaleBypass, 0u);
    // Only minZ and maxZ are put in order. The offset and the scale keep the direction of the
    // depth range, here from 1 to 0, so the scale is 0 - 1 = -1. The half height keeps its sign
    // too.
    EXPECT_EQ(v.zOffset, F32ToU32(1.0F));
    EXPECT_EQ(v.depthScale, -1.0F);
    EXPECT_EQ(v.halfWidth, 50.0F);
    EXPECT_EQ(v.halfHeight, -15.0F);

    // Equal ends: bypass, no offset, a scale of 1.0 and a zero word 12.
    v = Gpu::MakeViewportValues(0.0F, 0.0F, 64.0F, 64.0F, 0.25F, 0.25F);
    EXPECT_EQ(v.zScaleBypass, 1u);
    EXPECT_EQ(v.zOffset, 0u);
    EXPECT_EQ(v.depthScale, 1.0F);
    EXPECT_EQ(v.zero, 0.0F);

    // A denormal depth end counts as 0, so both ends are equal.
    v = Gpu::MakeViewportValues(0.0F, 0.0F, 1.0F, 1.0F, std::numeric_limits<float>::denorm_min(), 0.0F);
    EXPECT_EQ(v.minZ, 0u);
    EXPECT_EQ(v.zScaleBypass, 1u);

    // With the last argument set the offset is no longer an end of the range: 0.25 and 0.75 give
    // 0.5, where the first case gave its end 1.0.
    v = Gpu::MakeViewportValues(0.0F, 0.0F, 1.0F, 1.0F, 0.25F, 0.75F, true);
    EXPECT_EQ(v.zOffset, F32ToU32(0.5F));

    // Depth bounds are held to 0 through 1 and a denormal becomes 0. The packed pair has the
    // minimum in the low 32 bits and the maximum in the high ones.
    EXPECT_EQ(Gpu::DepthBoundBits(1.5F), F32ToU32(1.0F));
    EXPECT_EQ(Gpu::DepthBoundBits(-0.5F), 0u);
    EXPECT_EQ(Gpu::DepthBoundBits(std::numeric_limits<float>::denorm_min()), 0u);
    EXPECT_EQ(DescLayout::Dyd::DepthBounds::Pack(Gpu::DepthBoundBits(0.0F), Gpu::DepthBoundBits(2.0F)),
              uint64_t{F32ToU32(1.0F)} << 32);
}

TEST(ViewportValues, PayloadLandsInTheDynamicStateAndTheUniformBlock)
{
    // Equal depth ends turn the bypass on, so the 16-bit write at +608 has a nonzero value to
    // check.
    const Gpu::ViewportValues v = Gpu::MakeViewportValues(8.0F, 4.0F, 32.0F, 16.0F, 0.5F, 0.5F);
    const auto words = Gpu::BuildViewportPayload(v);
    // A write takes three words, a header and room for 64 data bits. The header holds the state
    // bit, with the width minus one from bit 16 up. Four 64-bit writes cover the first 256 bits,
    // which puts the 32-bit write at word 12 and the next headers at 15, 18 and 21.
    EXPECT_EQ(words[0], DYD_BIT | 63u << 16);
    EXPECT_EQ(words[12], (DYD_BIT + 256) | 31u << 16);
    EXPECT_EQ(words[15], (DYD_BIT + 608) | 15u << 16);
    EXPECT_EQ(words[18], MISC_BIT | 63u << 16);
    EXPECT_EQ(words[21], (MISC_BIT + 64) | 63u << 16);

    // Replayed: the Dyd image and the block's words 0-12.
    StateImage<3328> state(0);
    state.ReplayFields(AsVector(words));
    GpuDyd expected{};
    GpuVpd* vpd = GpuDydGetVpd0(&expected);
    GpuVpdSetXOffset(vpd, F32ToU32(24.0F));
    GpuVpdSetYOffset(vpd, F32ToU32(12.0F));
    GpuVpdSetMinX(vpd, 8);
    GpuVpdSetMinY(vpd, 4);
    GpuVpdSetMaxX(vpd, 40);
    GpuVpdSetMaxY(vpd, 20);
    GpuVpdSetMinZ(vpd, F32ToU32(0.5F));
    GpuVpdSetMaxZ(vpd, F32ToU32(0.5F));
    // The image starts at state bit 0, so byte 512 is bit 4096. The 36 bytes are the four 64-bit
    // writes and the 32-bit one, 4 x 8 + 4; the bypass at +608 lies beyond them and is read
    // separately.
    EXPECT_EQ(memcmp(state.bytes.data() + 512, expected.bytes, 36), 0);
    EXPECT_EQ(state.Bits(DYD_BIT + 608, 16), 1u);
    EXPECT_EQ(state.Bits(MISC_BIT + 0, 32), F32ToU32(16.0F));
    EXPECT_EQ(state.Bits(MISC_BIT + 32, 32), F32ToU32(8.0F));
    EXPECT_EQ(state.Bits(MISC_BIT + 64, 32), F32ToU32(1.0F));
    EXPECT_EQ(state.Bits(MISC_BIT + 96, 32), 0u);
}

TEST(InternalUniform, WordAtByte458AndPrimitiveCounts)
{
    // A 32-bit word at an offset that is 2 modulo 4.
    std::array<uint8_t, 704> block{};
    // The nonzero fill makes a write that spills into bytes 457 or 462 visible. Byte 458 is bit
    // 458 x 8 = 3664 of the block, and the value is stored low byte first.
    block.fill(0xEE);
    Core::PayloadEncoder<2, Core::CommandPayloads> e(nullptr, block.data(), block.size(), MISC_BIT);
    EncUtil::SetDesc<Core::MergeDesc<Core::InternalUniform::GsValue458>>(e, 0x04030201u, MISC_BIT);
    EXPECT_EQ(block[457], 0xEE);
    EXPECT_EQ(block[458], 1);
    EXPECT_EQ(block[461], 4);
    EXPECT_EQ(block[462], 0xEE);
    InstructionRecorder r;
    EncUtil::SetDesc<Core::MergeDesc<Core::InternalUniform::GsValue458>>(r.encoder, 1u, MISC_BIT);
    EXPECT_EQ(r.Words(), Inst(MISC_BIT + 3664, 32, 1));

    using Core::InternalUniform::GetInputPrimitiveCount;
    // Partial primitives are dropped and too few vertices give 0 instead of wrapping. Topology 5
    // with 5 vertices and 2 instances gives (5 - 2) x 2 = 6, and topology 9 with 9 vertices gives
    // (9 - 4) / 2 = 2. Topology 10 makes 9 / 3 = 3 patches and counts 0x2000 for each; a zero
    // patch size or gsVerts gives 0 there.
    struct Case {
        uint32_t topology, n, instances, patch, gsVerts;
        uint64_t primitives;
    } cases[] = {
        {4, 2, 1, 0, 3, 0},   {4, 1, 1, 0, 3, 0},   {5, 5, 2, 0, 3, 6},   {0, 7, 3, 0, 1, 21},
        {11, 7, 1, 0, 1, 7},  {1, 7, 1, 0, 2, 3},   {2, 0, 1, 0, 2, 0},   {2, 5, 1, 0, 2, 4},
        {3, 8, 1, 0, 3, 2},   {6, 9, 1, 0, 4, 2},   {7, 2, 1, 0, 4, 0},   {8, 13, 1, 0, 6, 2},
        {9, 3, 1, 0, 6, 0},   {9, 9, 1, 0, 6, 2},   {10, 9, 1, 3, 3, 0x6000}, {10, 9, 1, 0, 3, 0},
        {10, 9, 1, 3, 0, 0},  {12, 100, 1, 0, 3, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetInputPrimitiveCount(c.topology, c.n, c.instances, c.patch, c.gsVerts), c.primitives)
            << "topology " << c.topology << " n " << c.n;
    }
}

TEST(InternalUniform, StandardSamplePositions)
{
    // googletest allows one stderr capture at a time, so this one must be fetched before the next
    // begins.
    testing::internal::CaptureStderr();
    const Gpu::SamplePositions four = Gpu::GetStandardSamplePositions(4);
    const Gpu::SamplePositions two = Gpu::GetStandardSamplePositions(2);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("Not supported samples"), std::string::npos);
    EXPECT_EQ(four.xy[1][0], 0.875F);
    EXPECT_EQ(four.xy[3][1], 0.875F);
    EXPECT_EQ(two.xy[0][0], 0.75F);
    // Entries past the sample count stay zero, as they also do after the fallback to a single
    // centred sample.
    EXPECT_EQ(two.xy[2][0], 0.0F);

    testing::internal::CaptureStderr();
    const Gpu::SamplePositions eight = Gpu::GetStandardSamplePositions(8);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Not supported samples: 8, fallback to SAMPLE_COUNT_1_BIT"), std::string::npos) << out;
    EXPECT_EQ(eight.xy[0][0], 0.5F);
    EXPECT_EQ(eight.xy[0][1], 0.5F);
    EXPECT_EQ(eight.xy[1][0], 0.0F);

    // As the 12-word payload of the pipeline: samples at slots 0, 3, 6, 9.
    using E = Core::PayloadEncoder<1, Core::CommandPayloads>;
    namespace Iu = Core::InternalUniform;
    // Four samples at three words each, a header and the two floats x and y. Sample 3 goes to
    // words 9 to 11 and to byte 152 + 3 x 8 = 176 of the block, with x in the low half.
    std::array<unsigned int, 12> words{};
    EncUtil::SetDesc<E, 0, MISC_BIT, Iu::SamplePosition<0>>(words, Iu::SamplePosition<0>::Pack(four.xy[0][0], four.xy[0][1]));
    EncUtil::SetDesc<E, 9, MISC_BIT, Iu::SamplePosition<3>>(words, Iu::SamplePosition<3>::Pack(four.xy[3][0], four.xy[3][1]));
    EXPECT_EQ(std::vector<uint32_t>(words.begin(), words.begin() + 3),
              Inst(MISC_BIT + 8 * 152, 64, uint64_t{F32ToU32(0.125F)} << 32 | F32ToU32(0.375F)));
    EXPECT_EQ(std::vector<uint32_t>(words.begin() + 9, words.end()),
              Inst(MISC_BIT + 8 * 176, 64, uint64_t{F32ToU32(0.875F)} << 32 | F32ToU32(0.625F)));
}
