/*
 * Pins the layout of the depth-stencil and rasterizer descriptors, the packing of their grouped
 * fields and the prebuilt batches that carry them. Values are packed into a field or group and
 * then go through an encoder: a recorder yields instruction words, a Pso in memory yields the
 * changed bytes, and a write-listing encoder shows splits at 64-bit words. Batches are compared as
 * words, and some are replayed into a state image to see where the bits end up. The expected
 * numbers are spelled out, so a moved field fails here even if packer and setter still agree with
 * each other.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>

#include "umd/desc/ddd.h"
#include "umd/desc/dsd.h"
#include "umd/desc/rsd.h"
#include "desc_recorder.h"
#include "test_support.h"

using PsoEncoder = Core::PayloadEncoder<2, Core::CommandPayloads>;
namespace Dsd = DescLayout::Dsd;
namespace Rsd = DescLayout::Rsd;

namespace {

// Both bases are state-bit addresses. The Pso starts at 20992, so the depth-stencil part lies 1696
// bits into it and the rasterizer part 1568, the literals used by the direct-write tests.
constexpr unsigned DSD = Dsd::STATE_BASE_BIT;
constexpr unsigned RSD = Rsd::STATE_BASE_BIT;

// A Pso image read by the offsets of its depth-stencil and rasterizer parts.
struct PsoStates : PsoImage {
    // Callers give offsets inside the descriptor and the state base is added here, so a test can
    // use the same offsets as the field definitions.
    uint64_t DsdBits(unsigned offset, unsigned width) const { return Bits(DSD + offset, width); }
    uint64_t RsdBits(unsigned offset, unsigned width) const { return Bits(RSD + offset, width); }
};

}  // namespace

TEST(Dsd, SingleFieldsAreOneInstructionEach)
{
    EXPECT_EQ(DSD, 22688u);
    // Base for a Pso placed at byte 128 of a command area: 1024 + 1696 = 2720.
    EXPECT_EQ(Dsd::AREA_BASE_BIT, 2720u);
    struct Case {
        const char* name;
        std::function<void(InstructionRecorder&)> write;
        // One instruction is three words. Its address is the descriptor base plus the field
        // offset, as in 22688 + 53 = 22741 for FsOutputSize.
        std::vector<uint32_t> expected;
    } cases[] = {
        {"DepthTestEnable", [](auto& r) { GpuDsdSetDepthTestEnableEncode(r.encoder, GpuDsdDepthTestEnable{1}, DSD); },
         Inst(22688, 1, 1)},
        {"DepthBiasEnable", [](auto& r) { GpuDsdSetDepthBiasEnableEncode(r.encoder, GpuDsdDepthBiasEnable{1}, DSD); },
         Inst(22720, 1, 1)},
        {"ZsOpMode", [](auto& r) { GpuDsdSetZsOpModeEncode(r.encoder, GPU_DSD_ZS_OP_BOTH, DSD); }, Inst(22724, 2, 3)},
        {"FsOutputSize", [](auto& r) { GpuDsdSetFsOutputSizeEncode(r.encoder, 6u, DSD); }, Inst(22741, 7, 6)},
        {"PreCoverageNeeded",
         [](auto& r) { GpuDsdSetPreCoverageNeededEncode(r.encoder, GpuDsdPreCoverageNeeded{1}, DSD); },
         Inst(22751, 1, 1)},
        {"StencilBackCmprOp",
         [](auto& r) { GpuDsdSetStencilBackCmprOpEncode(r.encoder, GpuDsdStencilBackCmprOp{5}, DSD); },
         Inst(22716, 3, 5)},
        {"ODepthEnable", [](auto& r) { GpuDsdSetODepthEnableEncode(r.encoder, GpuDsdODepthEnable{1}, DSD); },
         Inst(22728, 1, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstructionRecorder r;
        c.write(r);
        EXPECT_EQ(r.Words(), c.expected);
    }
}

TEST(Dsd, GroupsPackTheirMembers)
{
    // The first two members are single bits and the compare op follows at bit 2: 1 | 1 << 1 | 3 <<
    // 2 = 0x0F.
    EXPECT_EQ(Gpu::PackDsdDepthTest({1, 1, GPU_DSD_COMPARE_LESS_OR_EQUAL, 0, 0}), 0x0Fu);
    EXPECT_EQ(Gpu::PackDsdDepthTest({0, 0, GPU_DSD_COMPARE_ALWAYS, 0, 0}), 0x1Cu);
    EXPECT_EQ(Gpu::PackDsdDepthTest({1, 1, 7, 1, 1}), 0x7Fu);
    // A value wider than its member is cut inside the group.
    EXPECT_EQ(Gpu::PackDsdDepthTest({2, 0, 8, 0, 0}), 0x00u);
    EXPECT_EQ(AsVector(Gpu::BuildDsdDepthTestPayload({1, 1, 3, 0, 0})), Inst(22688, 7, 0x0F));

    const Gpu::DsdStencilFace keep{GPU_DSD_STENCIL_KEEP, GPU_DSD_STENCIL_KEEP, GPU_DSD_STENCIL_KEEP,
                                   GPU_DSD_COMPARE_ALWAYS};
    // A face takes twelve bits: three operations and the compare op, three bits each. Keep is 0
    // and always is 7, so one face gives 7 << 9 = 0xE00 and the back face repeats it twelve bits
    // higher.
    EXPECT_EQ(Gpu::PackDsdStencilOps(keep, keep), 0xE00E00u);
    EXPECT_EQ(AsVector(Gpu::BuildDsdStencilOpPayload(keep, keep)), Inst(22695, 24, 0xE00E00u));
    // The values differ from member to member, so two swapped members or faces would change the
    // packed result.
    const Gpu::DsdStencilFace front{1, 2, 3, 4};
    const Gpu::DsdStencilFace back{5, 6, 7, 0};
    EXPECT_EQ(Gpu::PackDsdStencilOps(front, back), 1u | 2u << 3 | 3u << 6 | 4u << 9 | 5u << 12 | 6u << 15 | 7u << 18);

    using namespace Dsd;
    // The first argument lands in the lowest bit, so the binary literal reads from right to left
    // against the argument list.
    EXPECT_EQ(OutputFlagGroup::Pack(GpuDsdPixelKillEnable{1}, GpuDsdOMaskEnable{0}, GpuDsdODepthEnable{1},
                                    GpuDsdPrefetchAttrEnable{1}, GpuDsdNormalAttrEnable{0}),
              0b01101u);
    // The depth source is two bits wide and its default is 2; the two end-pipe flags follow at
    // bits 2 and 3, which gives 2 | 1 << 3.
    EXPECT_EQ(DepthSourceGroup::Pack(GPU_DSD_DEPTH_SOURCE_DEFAULT, GpuDsdEzEndPipe{0}, GpuDsdLzEndPipe{1}), 0b1010u);
    EXPECT_EQ(LoadGroup::Pack(GpuDsdOStencilEnable{1}, GpuDsdLoadCmdEnable{1}, GpuDsdLoadDepthEnable{0}), 0b011u);
    // Bit 47 lies between the depth-source group (43-46) and the load group (48-50) and belongs to
    // neither, so the two cannot be written as one run of adjacent members.
    static_assert(OutputFlagGroup::offset == 38 && OutputFlagGroup::width == 5);
    static_assert(DepthSourceGroup::offset == 43 && DepthSourceGroup::width == 4);
    static_assert(LoadGroup::offset == 48 && LoadGroup::width == 3);
    static_assert(StencilOpGroup::offset == 7 && StencilOpGroup::width == 24);
}

TEST(Dsd, PayloadSlots)
{
    std::array<unsigned int, 15> mode{};
    // Only the first nine words, three instructions, are filled in. The depth-source group reads 2
    // | 1 << 2 = 0b0110, this time with the early flag set.
    Gpu::SetDsdModeSlots(mode, GPU_DSD_ZS_OP_EARLY, GPU_DSD_DEPTH_SOURCE_DEFAULT, GpuDsdEzEndPipe{1},
                         GpuDsdLzEndPipe{0}, GpuDsdOqInEzStage{1});
    EXPECT_EQ(std::vector<uint32_t>(mode.begin(), mode.begin() + 9),
              Cat({Inst(22724, 2, 1), Inst(22731, 4, 0b0110), Inst(22749, 1, 1)}));
    // The six words behind the mode slots must stay untouched, since the caller may keep other
    // instructions there.
    EXPECT_EQ(std::vector<uint32_t>(mode.begin() + 9, mode.end()), std::vector<uint32_t>(6, 0));
    std::array<unsigned int, 12> shortMode{};
    Gpu::SetDsdModeSlots(shortMode, GPU_DSD_ZS_OP_EARLY, GPU_DSD_DEPTH_SOURCE_DEFAULT, GpuDsdEzEndPipe{1},
                         GpuDsdLzEndPipe{0}, GpuDsdOqInEzStage{1});
    // The shorter array gets the same leading words, so the slot positions do not depend on the
    // array size.
    EXPECT_TRUE(std::equal(shortMode.begin(), shortMode.end(), mode.begin()));

    std::array<unsigned int, 9> shading{};
    Gpu::SetDsdSampleShadingSlot(shading, GpuDsdSampleShading{1});
    EXPECT_EQ(std::vector<uint32_t>(shading.begin(), shading.begin() + 3), Inst(22739, 1, 1));
    std::array<unsigned int, 6> size{};
    Gpu::SetDsdFsOutputSizeSlot(size, 8);
    EXPECT_EQ(std::vector<uint32_t>(size.begin(), size.begin() + 3), Inst(22741, 7, 8));
    std::array<unsigned int, 24> output{};
    Gpu::SetDsdOutputSlots(output, 0x1F, 0x7);
    // The output flags and the load group take the third and fourth instruction slot, words 6 to
    // 11, and not the start of the array.
    EXPECT_EQ(std::vector<uint32_t>(output.begin() + 6, output.begin() + 12),
              Cat({Inst(22726, 5, 0x1F), Inst(22736, 3, 0x7)}));
}

TEST(Dsd, DirectWritesIntoAPsoChangeOnlyTheirBits)
{
    // Groups written straight into a Pso in memory: each changes exactly
    // its bits, including the output-flag group, which crosses a byte.
    struct Case {
        const char* name;
        std::function<void(PsoEncoder&)> write;
        unsigned offset;
        unsigned width;
        unsigned value;
    } cases[] = {
        {"depth-test group",
         [](PsoEncoder& e) { EncUtil::SetDesc<Core::MergeDesc<Dsd::DepthTestGroup>, PsoEncoder, unsigned>(e, 0x55, DSD); },
         0, 7, 0x55},
        {"stencil-op group",
         [](PsoEncoder& e) {
             EncUtil::SetDesc<Core::MergeDesc<Dsd::StencilOpGroup>, PsoEncoder, unsigned>(e, 0xABCDEF, DSD);
         },
         7, 24, 0xABCDEF},
        {"output-flag group",
         [](PsoEncoder& e) { EncUtil::SetDesc<Core::MergeDesc<Dsd::OutputFlagGroup>, PsoEncoder, unsigned>(e, 0x15, DSD); },
         38, 5, 0x15},
        {"depth-source group",
         [](PsoEncoder& e) { EncUtil::SetDesc<Core::MergeDesc<Dsd::DepthSourceGroup>, PsoEncoder, unsigned>(e, 0xA, DSD); },
         43, 4, 0xA},
        {"ZsOpMode wrapper",
         [](PsoEncoder& e) { EncUtil::SetDesc<Dsd::Wrapped<Dsd::ZsOpMode>, PsoEncoder, unsigned>(e, 2, DSD); }, 36, 2,
         2},
        {"FsOutputSize", [](PsoEncoder& e) { GpuDsdSetFsOutputSizeEncode(e, 0x55u, DSD); }, 53, 7, 0x55},
        {"DepthClampEnable", [](PsoEncoder& e) { GpuDsdSetDepthClampEnableEncode(e, GpuDsdDepthClampEnable{0}, DSD); },
         33, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PsoStates p;
        // Starting from ones, a write that strays clears bits somewhere. Comparing the whole Pso
        // catches that at any distance, not just beside the field.
        std::memset(&p.pso, 0xFF, sizeof(p.pso));
        GpuPso expected = p.pso;
        c.write(p.enc);
        // The reference is built by a plain bit write at the offset inside the Pso, without the
        // encoder. For the output flags that is 1696 + 38, the last two bits of one byte and the
        // first three of the next.
        DescLayout::PutBits(expected.bytes, 1696 + c.offset, c.width, c.value);
        EXPECT_EQ(std::memcmp(&p.pso, &expected, sizeof(expected)), 0);
    }
    // Bits 34 and 35 are never written: in a zero-filled area they read 0.
    PsoStates zero;
    EncUtil::SetDesc<Core::MergeDesc<Dsd::DepthTestGroup>, PsoEncoder, unsigned>(zero.enc, 0x7F, DSD);
    GpuDsdSetDepthClampEnableEncode(zero.enc, GpuDsdDepthClampEnable{1}, DSD);
    EncUtil::SetDesc<Dsd::Wrapped<Dsd::ZsOpMode>, PsoEncoder, unsigned>(zero.enc, 3, DSD);
    EXPECT_EQ(zero.DsdBits(34, 2), 0u);
    EXPECT_EQ(zero.DsdBits(33, 1), 1u);
    EXPECT_EQ(zero.DsdBits(36, 2), 3u);
}

TEST(Dsd, AFieldAcrossAWordIsSplit)
{
    // A base no writer uses puts DepthCmprOp at bit 63 of a word.
    RecordingEncoder<1> r;
    // The field sits at offset 2, so base 61 puts its first bit at 63. The value 5 (0b101) leaves
    // its low bit 1 there, and the remaining 0b10 goes to bit 64 as 2.
    GpuDsdSetDepthCmprOpEncode(r, GpuDsdDepthCmprOp{5}, 61);
    EXPECT_EQ(r.writes, (std::vector<Write>{{63, 1, 1, 64}, {64, 2, 2, 64}}));
    // At the bases in use no field or group is split.
    for (unsigned base : {22688u, 2720u}) {
        SCOPED_TRACE(base);
        RecordingEncoder<1> g;
        EncUtil::SetDesc<Core::MergeDesc<Dsd::StencilOpGroup>, RecordingEncoder<1>, unsigned>(g, 0, base);
        GpuDsdSetPreCoverageNeededEncode(g, GpuDsdPreCoverageNeeded{1}, base);
        EXPECT_EQ(g.writes.size(), 2u);
    }
}

TEST(Dsd, FragmentOutputSizeOfReadbackAndTransfers)
{
    // The results fit 4 times the first argument plus 8 times the second, 2 more for the first
    // flag, and 2 for the second flag unless the last argument is 129. The last row gives 8 + 8 +
    // 0 + 2 = 18.
    EXPECT_EQ(Gpu::DsdFsOutputSize(1, 0, true, true, 129), 6u);
    EXPECT_EQ(Gpu::DsdFsOutputSize(0, 1, false, false, 0), 8u);
    EXPECT_EQ(Gpu::DsdFsOutputSize(0, 0, true, true, 130), 4u);
    EXPECT_EQ(Gpu::DsdFsOutputSize(0, 0, true, false, 129), 2u);
    EXPECT_EQ(Gpu::DsdFsOutputSize(2, 1, false, true, 127), 18u);
}

// ---- raster state ------------------------------------------------------------

TEST(Rsd, SevenBitGroupAndCutMembers)
{
    EXPECT_EQ(RSD, 22560u);
    // Polygon mode and cull mode take two bits each, then come the front face and two flags: 2 | 1
    // << 2 | 1 << 4 | 1 << 5 = 0x36.
    EXPECT_EQ(Gpu::PackRsdRaster(GPU_RSD_POLYGON_POINT, GPU_RSD_CULL_FRONT, GPU_RSD_FRONT_FACE_CW, 1, 0), 0x36u);
    // PolygonMode 4 is cut to 0 and does not reach CullMode.
    EXPECT_EQ(Gpu::PackRsdRaster(GpuRsdPolygonMode{4}, GPU_RSD_CULL_NONE, GPU_RSD_FRONT_FACE_CCW, 0, 0), 0u);
    // The polygon mode is cut to two bits before packing. Without that, 4 would set bit 2 and
    // change the cull mode next to it.
    EXPECT_EQ(Rsd::PolygonCullGroup::Pack(GpuRsdPolygonMode{4}, GPU_RSD_CULL_BACK), 0x8u);

    InstructionRecorder r;
    EncUtil::SetDesc<Core::MergeDesc<Rsd::RasterGroup>, decltype(r.encoder), unsigned>(r.encoder, 0x36, RSD);
    EXPECT_EQ(r.Words(), Inst(22560, 7, 0x36));
    // Byte 2820 is 22560 / 8, the first byte of the rasterizer state.
    StateImage<16> state(2820, 0xFF);
    state.ReplayFields(r.Words());
    EXPECT_EQ(state.Byte(2820), 0xB6u);   // bit 7 (MsaaMode's first bit) kept
}

TEST(Rsd, SingleFieldInstructions)
{
    struct Case {
        const char* name;
        std::function<void(InstructionRecorder&)> write;
        std::vector<uint32_t> expected;
    } cases[] = {
        {"SampleMask", [](auto& r) { GpuRsdSetSampleMaskEncode(r.encoder, 0xFFFFu, RSD); }, Inst(22576, 16, 0xFFFF)},
        {"NumPebComp", [](auto& r) { GpuRsdSetNumPebCompEncode(r.encoder, 2u, RSD); }, Inst(22608, 8, 2)},
        {"PrimitiveType", [](auto& r) { GpuRsdSetPrimitiveTypeEncode(r.encoder, GPU_RSD_PRIMITIVE_TRIANGLES, RSD); },
         Inst(22570, 2, 2)},
        {"CullMode", [](auto& r) { GpuRsdSetCullModeEncode(r.encoder, GPU_RSD_CULL_BACK, RSD); }, Inst(22562, 2, 2)},
        {"InputPointSize", [](auto& r) { GpuRsdSetInputPointSizeEncode(r.encoder, GpuRsdInputPointSize{1}, RSD); },
         Inst(22572, 1, 1)},
        {"DepthBiasEnable", [](auto& r) { GpuRsdSetDepthBiasEnableEncode(r.encoder, GpuRsdDepthBiasEnable{1}, RSD); },
         Inst(22566, 1, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstructionRecorder r;
        c.write(r);
        EXPECT_EQ(r.Words(), c.expected);
    }
    // At a base 56 modulo 64 MsaaMode (offset 7, width 3) is split 1 + 2.
    RecordingEncoder<1> split;
    // The 4x code is 2, so its low bit 0 goes to bit 63 and the remaining 1 is written at bit 64.
    GpuRsdSetMsaaModeEncode(split, GPU_RSD_MSAA_4X, 56);
    EXPECT_EQ(split.writes, (std::vector<Write>{{63, 1, 0, 64}, {64, 2, 1, 64}}));
}

TEST(Rsd, PrebuiltBatches)
{
    // The first five members form the raster group: the 0x36 from the packing test plus bit 6 for
    // depth bias gives 0x76.
    const Gpu::RsdRasterState s{GPU_RSD_POLYGON_POINT, GPU_RSD_CULL_FRONT, GPU_RSD_FRONT_FACE_CW, 1, 1, 1,
                                GPU_RSD_PROVOKING_VERTEX_DEFAULT, Rsd::SMALL_TRIANGLE_SIZE_DEFAULT};
    // The raster batch carries the depth-stencil twins of depth clipping
    // and depth-bias enable with the same values.
    EXPECT_EQ(AsVector(Gpu::BuildRsdRasterPayload(s)),
              Cat({Inst(22560, 7, 0x76), Inst(22573, 1, 1), Inst(22575, 1, 1), Inst(22592, 16, 1), Inst(22719, 1, 1),
                   Inst(22720, 1, 1)}));
    // Just the four bits of polygon and cull mode are written, 1 | 2 << 2 = 9. The front face and
    // the flags above them in the raster group keep their earlier values.
    EXPECT_EQ(AsVector(Gpu::BuildRsdTopologyPayload(GPU_RSD_POLYGON_LINE, GPU_RSD_CULL_BACK, GpuRsdInputPointSize{1})),
              Cat({Inst(22560, 4, 0x9), Inst(22572, 1, 1)}));
    std::array<unsigned int, 9> ms{};
    // The sample mask is cut to sixteen bits, so 0x1234F goes out as 0x234F.
    Gpu::SetRsdMultisampleSlots(ms, GPU_RSD_MSAA_4X, 0x1234F);
    EXPECT_EQ(std::vector<uint32_t>(ms.begin(), ms.begin() + 6), Cat({Inst(22567, 3, 2), Inst(22576, 16, 0x234F)}));

    // A flat varying in slot 0 sets bit 1 of the flat mask: state bit 22625.
    std::array<unsigned int, 24> varying{};
    // Slot n is marked at bit n + 1 of a mask, so 0x6 becomes 0xC and bit 0 stays clear in both
    // masks.
    Gpu::SetRsdVaryingSlots(varying, Gpu::RsdVaryingMask(0x1), Gpu::RsdVaryingMask(0x6));
    EXPECT_EQ(std::vector<uint32_t>(varying.begin(), varying.begin() + 6),
              Cat({Inst(22624, 32, 0x2), Inst(22656, 32, 0xC)}));
    StateImage<16> state(2820);
    state.ReplayFields(std::vector<uint32_t>(varying.begin(), varying.begin() + 6));
    EXPECT_EQ(state.Bits(22625, 1), 1u);
    EXPECT_EQ(state.Bits(22624, 1), 0u);
    EXPECT_EQ(state.Bits(22656, 1), 0u);
}

TEST(Rsd, DirectWritesAndTheScissorBit)
{
    PsoStates p;
    std::memset(&p.pso, 0xFF, sizeof(p.pso));
    GpuPso expected = p.pso;
    GpuRsdSetMsaaModeEncode(p.enc, GPU_RSD_MSAA_2X, RSD);
    GpuRsdSetReadBackDrawEncode(p.enc, 0u, RSD);
    // On a background of ones the default provoking vertex changes nothing, which is why the
    // reference below has no matching bit write for it.
    GpuRsdSetProvokingVertexEncode(p.enc, GPU_RSD_PROVOKING_VERTEX_DEFAULT, RSD);
    GpuRsdSetSampleMaskEncode(p.enc, 0x00F0u, RSD);
    EncUtil::SetDesc<Core::MergeDesc<Rsd::PolygonCullGroup>, PsoEncoder, unsigned>(p.enc, 0x6, RSD);
    DescLayout::PutBits(expected.bytes, 1568 + 7, 3, 1);
    DescLayout::PutBits(expected.bytes, 1568 + 14, 1, 0);
    DescLayout::PutBits(expected.bytes, 1568 + 16, 16, 0x00F0);
    DescLayout::PutBits(expected.bytes, 1568, 4, 0x6);
    EXPECT_EQ(std::memcmp(&p.pso, &expected, sizeof(expected)), 0);

    // The in-memory Rsd starts at byte 196 of the Pso; ScissorMode is bit 0
    // of its byte 7.
    GpuRsd* rsd = GpuPsoGetRsd(&p.pso);
    // Byte 196 is 1568 / 8. This setter works on a pointer to the descriptor in memory and takes
    // neither an encoder nor a base.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(rsd), p.pso.bytes + 196);
    p.pso.bytes[203] = 0xA4;
    // Only the lowest bit of the argument counts: 3 sets bit 0 and turns 0xA4 into 0xA5, and 2
    // clears it again. The other seven bits and the bytes on either side stay as they are.
    GpuRsdSetScissorMode(rsd, 3);
    EXPECT_EQ(p.pso.bytes[203], 0xA5u);
    GpuRsdSetScissorMode(rsd, 2);
    EXPECT_EQ(p.pso.bytes[203], 0xA4u);
    EXPECT_EQ(p.pso.bytes[202], 0xFFu);
    EXPECT_EQ(p.pso.bytes[204], 0xFFu);
}

TEST(FieldHolders, CarryPackedValuesToTheirBase)
{
    // Holders tag a packed single-field value with its descriptor's state
    // base; the builder writes them as one announced group.
    using Holder = Core::GetDesc<22688, Dsd::One<Dsd::ZsOpMode>>;
    InstructionRecorder r;
    // The base is part of the holder's type, so fields of different descriptors can share one call
    // without passing addresses. The header announces three instructions, and the last one goes to
    // 4736 + 40 = 4776.
    EncUtil::SetPrepacked(r.encoder, Holder(Dsd::One<Dsd::ZsOpMode>::Pack(GPU_DSD_ZS_OP_LATE)),
                          Core::GetDesc<22560, Rsd::One<Rsd::SampleMask>>(0xFFFFu),
                          Core::GetDesc<4736, Core::MergeDesc<DescLayout::Ddd::StencilBackReference>>(7u));
    EXPECT_EQ(r.Words(), Cat({{Core::CQ::GetSetDescHeader(3)}, Inst(22724, 2, 2), Inst(22576, 16, 0xFFFF),
                              Inst(4776, 8, 7)}));
}
