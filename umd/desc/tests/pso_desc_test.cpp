/*
 * Pins down the bit layout of the pipeline state descriptor and the descriptors embedded in it,
 * together with the encodings that write them. The setters are templates over an encoder: with a
 * recorder they yield three-word instruction records, and with an image encoder they change bits
 * of a byte buffer in place. The tests drive both forms and compare exact records, bit ranges or
 * whole images. Offsets are absolute bit positions, so each setter takes the base bit of its
 * descriptor, and embedded parts get theirs from the offset helpers. One test also runs recorded
 * writes through the command processor and expects the same bytes as the image.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/kmd/kmd_cp.h"
#include "umd/desc/dcd.h"
#include "umd/desc/dsd.h"
#include "umd/desc/pso.h"
#include "umd/desc/rsd.h"
#include "desc_recorder.h"
#include "test_support.h"

namespace Pso = DescLayout::Pso;
namespace Isd = DescLayout::Isd;
namespace Bsd = DescLayout::Bsd;
namespace Vib = DescLayout::Vib;

namespace {

using PsoImageEncoder = Core::PayloadEncoder<2, Core::CommandPayloads>;
// By the offsets checked below this is bit 20992: the Isd at 22880 lies 1888 bits into the Pso. It
// is a multiple of 64, so a field crosses a 64-bit word here exactly when its offset inside the
// Pso does.
constexpr unsigned PSO = Pso::STATE_BASE_BIT;
// Written as a literal rather than computed, so the offset test compares the helper with an
// independent number.
constexpr unsigned ISD = 22880;

}  // namespace

// The expected offsets are literals, so a part that moves or changes size shows up here even if
// the helpers still agree with each other. The parts chain together: Nad 31 starts at 24448 and is
// 32 bits long, which ends at 24480, where the Vsd begins.
TEST(PsoLayout, OffsetsOfTheEmbeddedParts)
{
    struct Case {
        const char* what;
        unsigned got;
        unsigned want;
    } cases[] = {
        {"binning vib 0", GpuPsoGetBinningVibArrayElemOffset(0, PSO), 21120},
        {"binning vib 15", GpuPsoGetBinningVibArrayElemOffset(15, PSO), 22080},
        {"tess", GpuPsoGetTessOffset(PSO), 22528},
        {"rsd", GpuPsoGetRsdOffset(PSO), 22560},
        {"dsd", GpuPsoGetDsdOffset(PSO), 22688},
        {"fsd", GpuPsoGetFsdOffset(PSO), 22784},
        {"isd", GpuPsoGetIsdOffset(PSO), ISD},
        {"vsd", GpuPsoGetVsdOffset(PSO), 24480},
        {"bsd 0", GpuPsoGetBsdArrayElemOffset(0, PSO), 24608},
        {"bsd 7", GpuPsoGetBsdArrayElemOffset(7, PSO), 25056},
        {"rendering vib 0", GpuPsoGetRenderingVibArrayElemOffset(0, PSO), 25216},
        {"rendering vib 15", GpuPsoGetRenderingVibArrayElemOffset(15, PSO), 26176},
        {"isd at a frame-shader base", GpuPsoGetIsdOffset(Pso::AREA_BASE_BIT), 1024 + 1888},
        {"pfd 7", GpuIsdGetPfdArrayElemOffset(7, ISD), 23392},
        {"nad 0", GpuIsdGetNadArrayElemOffset(0, ISD), 23456},
        {"nad 31", GpuIsdGetNadArrayElemOffset(31, ISD), 24448},
        {"bvsd", PSO + Pso::Bvsd::offset, 22144},
        {"tcsd", PSO + Pso::Tcsd::offset, 22240},
        {"tesd", PSO + Pso::Tesd::offset, 22336},
        {"avsd", PSO + Pso::Avsd::offset, 22432},
        {"fcsd", PSO + Pso::Fcsd::offset, 24544},
    };
    // The name is streamed into the failure message, because all rows share one source line and
    // could not be told apart otherwise.
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.want) << c.what;
    }
    // In a memory image the raster and depth-stencil descriptors sit at
    // bytes 196 and 212.
    GpuPso pso{};
    // Byte and bit offsets must agree: the Rsd is at (22560 - 20992) / 8 = 196 and the Dsd at
    // (22688 - 20992) / 8 = 212.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(GpuPsoGetRsd(&pso)), pso.bytes + 196);
    EXPECT_EQ(DescLayout::Rsd::PSO_BYTE, 196u);
    EXPECT_EQ(Pso::Dsd::offset / 8, 212u);
    // 660 bytes are 5280 bits, so the 32-bit group written at bit 5248 in the image test below is
    // the last word of the Pso.
    EXPECT_EQ(sizeof(GpuPso), 660u);
}

// A record is a header and two value words, low half first. The header holds the width minus one
// in its upper 16 bits and the first bit in its lower 16: 0x000657E9 means 7 bits from 0x57E9 =
// 22505, which is PSO + 1513.
TEST(PsoLayout, SingleFieldInstructionsCoverTheirSpan)
{
    // Some fields are written wider than their value needs, so the expected width is that of the
    // write; the extra upper bits go out as zero. The two mapping words start 32 bits into a
    // 64-bit word and are 64 bits long, so each becomes two 32-bit records, low half at the lower
    // offset.
    struct Case {
        const char* what;
        // The function type names one concrete encoder, while the lambdas take auto& and are
        // instantiated for it on assignment.
        std::function<void(Core::PayloadEncoder<1, Core::CommandPayloads>&)> write;
        std::vector<uint32_t> want;
    } cases[] = {
        {"NumVp", [](auto& e) { GpuPsoSetNumVpEncode(e, 1u, PSO); }, {0x000657E9, 1, 0}},
        {"FcsEnable clears 1763-1767", [](auto& e) { GpuPsoSetFcsEnableEncode(e, GpuPsoFcsEnable{1}, PSO); },
         Inst(PSO + 1762, 6, 1)},
        {"NumRenderingVib clears to 1775", [](auto& e) { GpuPsoSetNumRenderingVibEncode(e, 16u, PSO); },
         Inst(PSO + 1768, 8, 16)},
        {"BinningAvibBase clears bit 15", [](auto& e) { GpuPsoSetBinningAvibBaseEncode(e, 3u, PSO); },
         Inst(PSO + 10, 6, 3)},
        {"Topology", [](auto& e) { GpuPsoSetTopologyEncode(e, GPU_PSO_TOPOLOGY_PATCH_LIST, PSO); },
         Inst(PSO + 1507, 4, 10)},
        {"BinningVbMapping is always two halves",
         [](auto& e) { GpuPsoSetBinningVbMappingEncode(e, 0x0000000100000002UL, PSO); },
         Cat({{0x001F5220, 2, 0}, {0x001F5240, 1, 0}})},
        {"RenderingVbMapping is always two halves",
         [](auto& e) { GpuPsoSetRenderingVbMappingEncode(e, 0x89ABCDEF01234567UL, PSO); },
         Cat({Inst(PSO + 4128, 32, 0x01234567), Inst(PSO + 4160, 32, 0x89ABCDEF)})},
        {"target-size word", [](auto& e) { GpuPsoSetRenderingVibTargetSizeEncode(e, 0xC0000003u, PSO); },
         Inst(PSO + 4192, 32, 0xC0000003)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh recorder for each row keeps the records of one case out of the next comparison.
        InstructionRecorder r;
        c.write(r.encoder);
        EXPECT_EQ(r.Words(), c.want);
    }
}

// Starting from all ones makes a cleared neighbour visible; in a zeroed image a write that spills
// zeros past its span would go unnoticed.
TEST(PsoLayout, ImageWritesChangeOnlyTheirBits)
{
    PsoImage p;
    memset(p.pso.bytes, 0xFF, sizeof(p.pso.bytes));
    GpuPsoSetNumVpEncode(p.enc, 1u, PSO);
    // Bits 1513-1519 hold 1,0,0,0,0,0,0; 1512 and 1520 keep their value.
    EXPECT_EQ(p.Bits(PSO + 1513, 7), 1u);
    // The bits directly below and above the 7-bit span are the ones a wrong offset or width would
    // hit first.
    EXPECT_EQ(p.Bits(PSO + 1512, 1), 1u);
    EXPECT_EQ(p.Bits(PSO + 1520, 1), 1u);

    GpuPsoSetBinningVbMappingEncode(p.enc, 0x0123456789ABCDEFUL, PSO);
    // The image encoder also handles the mapping as two halves, so reading all 64 bits back checks
    // that they join in the right order. The words on either side, 0-31 and 96-127, must keep
    // their ones.
    EXPECT_EQ(p.Bits(PSO + 32, 64), 0x0123456789ABCDEFUL);
    EXPECT_EQ(p.Bits(PSO + 0, 32), 0xFFFFFFFFu);
    EXPECT_EQ(p.Bits(PSO + 96, 32), 0xFFFFFFFFu);

    EncUtil::SetDesc<Pso::RvsPerspProtectMaskGroup>(p.enc, 0x6u, PSO);
    // This group takes a full 32 bits, so the ones above the value 6 are cleared, while the word
    // before it at 5216 stays as it was.
    EXPECT_EQ(p.Bits(PSO + 5248, 32), 6u);
    EXPECT_EQ(p.Bits(PSO + 5216, 32), 0xFFFFFFFFu);
}

// A pipeline-like image without input-assembly state: the creation path
// stores topology 3, no restart, one viewport.
TEST(PsoLayout, PipelineImageWithoutInputAssembly)
{
    PsoImage p;
    GpuPsoSetTopologyEncode(p.enc, GPU_PSO_TOPOLOGY_TRIANGLE_LIST, PSO);
    GpuPsoSetPrimRestartEnableEncode(p.enc, GpuPsoPrimRestartEnable{0}, PSO);
    GpuPsoSetNumVpEncode(p.enc, 1u, PSO);
    GpuPsoSetFsEnableEncode(p.enc, GpuPsoFsEnable{1}, PSO);
    // Byte 188 holds bits 1504-1511 and the topology starts at 1507, hence the shift by 3. Byte
    // 189 starts at bit 1512 and NumVp at 1513, hence the shift by 1.
    EXPECT_EQ((p.pso.bytes[188] >> 3) & 0xF, 3);
    EXPECT_EQ(p.pso.bytes[189] >> 1, 1);
    // Comparing the whole bytes also shows that the other bits in them, the restart flag included,
    // are zero.
    EXPECT_EQ(p.pso.bytes[188], 3 << 3);
    EXPECT_EQ(p.pso.bytes[189], 2);
    EXPECT_EQ(p.pso.bytes[220], 2);   // FsEnable, bit 1761
    EXPECT_EQ(GpuPsoGetTopology(&p.pso), 3u);
    EXPECT_EQ(GpuPsoGetNumVp(&p.pso), 1u);

    // The direct setters work on the struct without an encoder and a base; they must produce the
    // same bytes as the encoder path.
    GpuPso direct{};
    GpuPsoSetTopology(&direct, GPU_PSO_TOPOLOGY_TRIANGLE_LIST);
    GpuPsoSetNumVp(&direct, 1u);
    EXPECT_EQ(direct.bytes[188], p.pso.bytes[188]);
    EXPECT_EQ(direct.bytes[189], p.pso.bytes[189]);
}

// Flags that lie next to each other are written as one group. Pack places the members from bit 0
// upward, and the group supplies the offset and the total width.
TEST(PsoLayout, MergedFlagGroups)
{
    EXPECT_EQ(Pso::TessEnables::Pack(GpuPsoTcsEnable{1}, GpuPsoTesEnable{1}), 3u);
    EXPECT_EQ(Pso::TessEnables::Pack(GpuPsoTcsEnable{3}, GpuPsoTesEnable{0}), 1u);   // each member cut to its bit
    InstructionRecorder r;
    EncUtil::SetDesc<Pso::TessEnables>(r.encoder, Pso::TessEnables::Pack(GpuPsoTcsEnable{1}, GpuPsoTesEnable{1}), PSO);
    EncUtil::SetDesc<Pso::BinningDisableGroup>(r.encoder, GpuPsoBinningDisable{0}, PSO);
    // The two enables share one 2-bit record at 1511. Binning disable sits at 1504, not next to
    // them, and needs a record of its own.
    EXPECT_EQ(r.Words(), Cat({Inst(PSO + 1511, 2, 3), Inst(PSO + 1504, 1, 0)}));

    // Here the base is a template argument and the value is kept for later, so the record can be
    // built into a plain array instead of going through an encoder object.
    const Core::GetDesc<PSO, Pso::FsEnableGroup> held(1u);
    std::array<unsigned int, 3> payload{};
    EncUtil::SetDesc<Core::PayloadEncoder<1, Core::CommandPayloads>, 0, PSO, Pso::FsEnableGroup>(payload, held.value);
    EXPECT_EQ(AsVector(payload), Inst(PSO + 1761, 1, 1));
}

// The 8-bit register address occupies bits 22906-22913 and crosses the 64-bit boundary at 22912,
// so it is written in two parts. 0xC5 is 11000101 in binary: the low six bits give 5 and the high
// two give 3.
TEST(Isd, HeaderFieldsAndTheSplitRegisterAddress)
{
    InstructionRecorder r;
    GpuIsdSetNormalVgprAddrEncode(r.encoder, 0xC5UL, ISD);
    EXPECT_EQ(r.Words(), Cat({Inst(22906, 6, 5), Inst(22912, 2, 3)}));

    // Replayed into the state the two parts make the whole value.
    StateImage<8> state(22880 / 8);
    // The window covers the 8 header bytes from bit 22880. Applying the records there shows that
    // the parts join to the original value, which comparing the records alone does not.
    state.ReplayFields(r.Words());
    EXPECT_EQ(state.Bits(22906, 8), 0xC5u);

    // The same split through a memory image of the Pso.
    PsoImage p;
    GpuIsdSetNormalVgprAddrEncode(p.enc, 0xC5UL, ISD);
    EXPECT_EQ(p.Bits(22906, 8), 0xC5u);
    // The 26 header bits below the address and the 30 above it must remain zero, so neither half
    // of the split reaches past its part.
    EXPECT_EQ(p.Bits(22880, 26), 0u);
    EXPECT_EQ(p.Bits(22914, 30), 0u);

    InstructionRecorder h;
    GpuIsdSetNumPebCompEncode(h.encoder, 7u, ISD);
    GpuIsdSetPointCoordInPebEncode(h.encoder, GpuIsdPointCoordInPeb{1}, ISD);
    GpuIsdSetSampleMaskEncode(h.encoder, 0xFFFFu, ISD);
    // These three fields each lie inside one 64-bit word and therefore take a single record.
    EXPECT_EQ(h.Words(), Cat({Inst(ISD + 10, 8, 7), Inst(ISD + 40, 1, 1), Inst(ISD + 48, 16, 0xFFFF)}));
}

// Checks packed group values first, then the same groups as records at fixed places in a payload
// array, and last as writes into an image.
TEST(Isd, GroupsAndPrebuiltPayloads)
{
    const unsigned counts = Isd::AttrCounts::Pack(3u, 5u);
    const unsigned samples = Isd::Samples::Pack(GPU_ISD_MSAA_4X, 0xFu);
    // 3 in the low four bits and 5 in the six bits above them give 3 + 5 * 16 = 0x53. For the
    // samples the mode 2 takes three bits and the mask follows: 2 + 0xF * 8 = 0x7A.
    EXPECT_EQ(counts, 0x53u);
    EXPECT_EQ(samples, 0x7Au);
    EXPECT_EQ(Isd::Samples::Pack(GPU_ISD_MSAA_4X, 0xFFFFu), 2u | 0xFFFFu << 3);
    EXPECT_EQ(Isd::PebContents::Pack(GpuIsdWInPeb{1}, GpuIsdZInPeb{0}, GpuIsdPidInPeb{1}, GpuIsdPointCoordInPeb{0},
                                     GpuIsdSingleInstWarpEnable{1}),
              0x15u);

    using E = Core::PayloadEncoder<1, Core::CommandPayloads>;
    // The second template argument is the index of the first word of the record in the array. One
    // record is three words, so the second group goes to 15 + 3 = 18, and words 21-23 must still
    // be zero.
    std::array<unsigned int, 24> big{};
    EncUtil::SetDesc<E, 15, ISD, Isd::AttrCounts>(big, counts);
    EncUtil::SetDesc<E, 18, ISD, Isd::PebContents>(big, 0x15u);
    EXPECT_EQ(std::vector<uint32_t>(big.begin() + 15, big.end()),
              Cat({Inst(ISD, 10, 0x53), Inst(ISD + 37, 5, 0x15), {0, 0, 0}}));
    std::array<unsigned int, 9> small{};
    EncUtil::SetDesc<E, 6, ISD, Isd::Samples>(small, samples);
    EXPECT_EQ(std::vector<uint32_t>(small.begin() + 6, small.end()), Inst(ISD + 45, 19, 0x7A));

    // Whole groups into a memory image: the rest of the header stays.
    PsoImage p;
    memset(p.pso.bytes, 0xFF, sizeof(p.pso.bytes));
    // The group covers bits 45-63 of the header, mode and mask together, so the old ones in the
    // mask are replaced: mode 1 plus 3 shifted by 3. Bit 44 is cleared by its own write, and bits
    // 0-43 and the byte after the header stay set.
    EncUtil::SetDesc<Isd::Samples>(p.enc, Isd::Samples::Pack(GPU_ISD_MSAA_2X, 0x3u), ISD);
    EncUtil::SetDesc<Isd::SampleShadingGroup>(p.enc, GpuIsdSampleShading{0}, ISD);
    EXPECT_EQ(p.Bits(ISD + 45, 19), 1u | 3u << 3);
    EXPECT_EQ(p.Bits(ISD + 44, 1), 0u);
    EXPECT_EQ(p.Bits(ISD + 0, 44), DescLayout::LowMask<44>());
    EXPECT_EQ(p.Bits(ISD + 64, 8), 0xFFu);
}

// The elements are 32 bits apart and the first begins at 23456, which is 32 modulo 64. Even
// elements therefore sit in the upper half of a 64-bit word and odd ones in the lower half, so
// both positions are tried.
TEST(Nad, ElementFieldsAtBothParities)
{
    const unsigned last = GpuIsdGetNadArrayElemOffset(31, ISD);
    InstructionRecorder r;
    // The size is stored minus one in two bits: 4 becomes 3 and 1 becomes 0. This lets sizes 1 to
    // 4 fit.
    GpuNadSetElementSizeEncode(r.encoder, static_cast<unsigned short>(4), last);
    GpuNadSetElementSizeEncode(r.encoder, static_cast<unsigned short>(1), last);
    GpuNadSetInsertRcpWEncode(r.encoder, GpuNadInsertRcpW{1}, last);
    GpuNadSetSubWaitStationIdEncode(r.encoder, static_cast<unsigned short>(15), GpuIsdGetNadArrayElemOffset(0, ISD));
    EXPECT_EQ(r.Words(),
              Cat({Inst(24456, 2, 3), Inst(24456, 2, 0), Inst(24471, 1, 1), Inst(23456 + 18, 4, 15)}));

    // Element 0 (32 mod 64) and element 1 (0 mod 64) in an image.
    PsoImage p;
    for (unsigned i = 0; i < 2; ++i) {
        const unsigned base = GpuIsdGetNadArrayElemOffset(i, ISD);
        GpuNadSetAttrIndexEncode(p.enc, static_cast<unsigned short>(128), base);
        GpuNadSetElementSizeEncode(p.enc, static_cast<unsigned short>(2), base);
        GpuNadSetInterpolationModeEncode(p.enc, GPU_NAD_INTERPOLATION_LINEAR, base);
        GpuNadSetInterpolationLocationEncode(p.enc, GPU_NAD_LOCATION_CENTER, base);
        GpuNadSetTargetVgprSizeEncode(p.enc, GpuNadTargetVgprSize{1}, base);
        GpuNadSetWaitStationFlagEncode(p.enc, GpuNadWaitStationFlag{1}, base);
        // The attribute index 128 fits in the low byte, and the element size 2 appears as 1 at bit
        // 8. Comparing the full 32 bits also catches a setter that touches a bit outside its
        // field.
        EXPECT_EQ(p.Bits(base, 32), 128u | 1u << 8 | 1u << 12 | 1u << 16 | 1u << 22) << i;
    }
}

// The elements are 64 bits apart. The colour solution takes bits 2-13, the alpha solution bits
// 14-25 and the write mask bits 26-29; the suppress field is written as five bits from bit 35.
TEST(Bsd, ElementFieldsAndSolutionGroups)
{
    const unsigned e7 = GpuPsoGetBsdArrayElemOffset(7, PSO);
    InstructionRecorder r;
    GpuBsdSetFp16SuppressEnableEncode(r.encoder, GpuBsdFp16SuppressEnable{1}, e7);
    GpuBsdSetColorWriteMaskEncode(r.encoder, 0xFu, e7);
    EXPECT_EQ(r.Words(), Cat({Inst(25091, 5, 1), Inst(25056 + 26, 4, 15)}));

    const unsigned colour = Bsd::ColorSolution::Pack(GpuBsdColorBlendSourceA{1}, GpuBsdColorBlendNegateA{0},
                                                     GpuBsdColorBlendSourceB{2}, GpuBsdColorBlendNegateB{0},
                                                     GpuBsdColorBlendSourceC{1}, GpuBsdColorBlendFunctionC{0});
    // The sources are at bits 0, 3 and 6, so 1 + 2 * 8 + 1 * 64 = 81 = 0x51.
    EXPECT_EQ(colour, 0x51u);
    // A solution word of the blend table splits into the same members.
    EXPECT_EQ(Bsd::AlphaSolution::Pack(GpuBsdAlphaBlendSourceA{82 & 3}, GpuBsdAlphaBlendNegateA{(82 >> 2) & 1},
                                       GpuBsdAlphaBlendSourceB{(82 >> 3) & 3}, GpuBsdAlphaBlendNegateB{(82 >> 5) & 1},
                                       GpuBsdAlphaBlendSourceC{(82 >> 6) & 7}, GpuBsdAlphaBlendFunctionC{82 >> 9}),
              82u);

    PsoImage p;
    memset(p.pso.bytes, 0xFF, sizeof(p.pso.bytes));
    EncUtil::SetDesc<Bsd::ColorSolution>(p.enc, colour, e7);
    EncUtil::SetDesc<Bsd::AlphaSolution>(p.enc, 82u, e7);
    EXPECT_EQ(p.Bits(e7 + 2, 12), 0x51u);
    EXPECT_EQ(p.Bits(e7 + 14, 12), 82u);
    // The bits just outside the two solutions, the mode below and the write mask and flags above,
    // must survive both group writes.
    EXPECT_EQ(p.Bits(e7, 2), 3u);
    EXPECT_EQ(p.Bits(e7 + 26, 6), 0x3Fu);

    // An element past the attachments: no blending, no constant, no sRGB.
    GpuBsdReset(p.enc, e7);
    EXPECT_EQ(p.Bits(e7, 2), 0u);
    EXPECT_EQ(p.Bits(e7 + 33, 1), 0u);
    EXPECT_EQ(p.Bits(e7 + 30, 1), 0u);
    EXPECT_EQ(p.Bits(e7 + 31, 1), 1u);
    EXPECT_EQ(p.Bits(e7 + 32, 1), 1u);

    // Writing 1 also clears bits 36-39 of the element, because the span is five bits wide; bit 40
    // is the first one left alone.
    GpuBsdSetFp16SuppressEnableEncode(p.enc, GpuBsdFp16SuppressEnable{1}, e7);
    EXPECT_EQ(p.Bits(25091, 5), 1u);
    EXPECT_EQ(p.Bits(25096, 1), 1u);
}

// One element from a blend decision, the reset of the elements past the
// attachments and the alpha-to-one rule of element 0.
TEST(Bsd, ElementsFromBlendDecisions)
{
    // A decision goes in and the complete 64-bit element is expected, written as a sum of shifted
    // fields. The first row shows the cuts: 0x1ABC keeps its low 12 bits, 0xABC, and the write
    // mask 0xF is reduced by the available channels 0x7 to 7.
    struct Case {
        const char* what;
        GpuBsdBlendDecision d;
        uint64_t element;
    } cases[] = {
        {"fixed function, sRGB, no alpha channel",
         {GPU_BSD_BLEND_FIXED, 0x1ABC, 0x051, true, 0xF, 0x7, true},
         1ULL | 0xABCULL << 2 | 0x51ULL << 14 | 7ULL << 26 | 1ULL << 30 | 1ULL << 32 | 1ULL << 35},
        {"fixed function without the destination", {GPU_BSD_BLEND_FIXED, 0x082, 0x082, false, 0x5, 0xF, false},
         1ULL | 0x82ULL << 2 | 0x82ULL << 14 | 5ULL << 26 | 1ULL << 35},
        {"blend shader: reads the destination, never sRGB", {GPU_BSD_BLEND_SHADER, 0xFFF, 0xFFF, false, 0xF, 0xF, true},
         2ULL | 0xFULL << 26 | 1ULL << 32 | 1ULL << 35},
        {"off", {GPU_BSD_BLEND_NONE, 0xFFF, 0xFFF, true, 0x3, 0xF, true}, 3ULL << 26 | 1ULL << 35},
    };
    // Bit 35 is set in all four results, also with blending off. The last two rows pass solutions
    // of 0xFFF that must not reach the element, since solutions are written for fixed-function
    // blending and not for the other two modes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PsoImage p;
        const unsigned e2 = GpuPsoGetBsdArrayElemOffset(2, PSO);
        GpuBsdWriteBlend(p.enc, c.d, e2);
        EXPECT_EQ(p.Bits(e2, 64), c.element);
    }

    // Three attachments: elements 3-7 lose mode, constant and sRGB, and
    // keep everything else; element 2 is not touched.
    PsoImage p;
    memset(p.pso.bytes, 0xFF, sizeof(p.pso.bytes));
    GpuPsoResetBsdFrom(p.enc, 3, PSO);
    // The index passed to the reset is the first element to be cleared, so with 3 attachments
    // element 2 must come through untouched.
    EXPECT_EQ(p.Bits(GpuPsoGetBsdArrayElemOffset(2, PSO), 64), ~0ULL);
    for (unsigned i = 3; i < 8; ++i) {
        EXPECT_EQ(p.Bits(GpuPsoGetBsdArrayElemOffset(i, PSO), 64), ~(3ULL | 1ULL << 30 | 1ULL << 33)) << i;
    }
    // Index 8 is past the array on purpose: it addresses 25120, the rendering mapping words
    // directly after element 7, and proves that the loop stops in time.
    EXPECT_EQ(p.Bits(GpuPsoGetBsdArrayElemOffset(8, PSO), 64), ~0ULL);   // the rendering header after them

    // The order of the conditions matters. Without multisampling or without attachment 0 the bit
    // is written as 0 even when the flag is set; for an integer attachment nothing is written;
    // otherwise the flag decides.
    struct AlphaToOne {
        bool multisample, attachment0, integer, flag;
        int written;   // -1: left unwritten
    } alphas[] = {{false, true, false, true, 0}, {true, false, false, true, 0}, {true, true, true, true, -1},
                  {true, true, false, true, 1},  {true, true, false, false, 0}};
    for (const AlphaToOne& a : alphas) {
        InstructionRecorder r;
        const unsigned e0 = GpuPsoGetBsdArrayElemOffset(0, PSO);
        GpuBsdWriteAlphaToOne(r.encoder, a.multisample, a.attachment0, a.integer, a.flag, e0);
        const std::vector<uint32_t> expected =
            a.written < 0 ? std::vector<uint32_t>{} : Inst(e0 + 34, 1, static_cast<unsigned long>(a.written));
        // An empty list and a written zero are different results: an empty one leaves whatever the
        // state held before.
        EXPECT_EQ(r.Words(), expected) << a.multisample << a.attachment0 << a.integer << a.flag;
    }
}

// A record is 64 bits: stride in bits 0-11, offset in 12-23, format in 24-30, the consecutive flag
// in 31 and the divisor in the upper 32.
TEST(Vib, PackedRecordsAndTheirForms)
{
    const unsigned long rec = Vib::Record::Pack(20u, 12u, GPU_VIB_FORMAT_R32_SFLOAT, GpuVibConsecutive{1}, 0u);
    EXPECT_EQ(rec, 0x00000000C000C014UL);
    EXPECT_EQ(rec, 20UL | 12UL << 12 | 64UL << 24 | 1UL << 31);
    EXPECT_EQ(Vib::Record::Pack(20u, 12u, GPU_VIB_FORMAT_R32_SFLOAT, GpuVibConsecutive{1}, 1u),
              0x00000001C000C014UL);
    // All members at their maximum give all ones, so the members neither overlap nor leave a gap
    // in the 64 bits.
    EXPECT_EQ(Vib::Record::Pack(4095u, 4095u, GpuVibFormat{127}, GpuVibConsecutive{1}, 0xFFFFFFFFu), ~0UL);

    // The 32-bit form leaves the divisor; the stride form only the stride.
    PsoImage p;
    const unsigned slot15 = GpuPsoGetRenderingVibArrayElemOffset(15, PSO);
    // The full record is written first to give the divisor 3 something to lose. The narrower forms
    // follow in order, and after each of them the divisor must still be 3.
    EncUtil::SetDesc<Vib::Record>(p.enc, Vib::Record::Pack(16u, 4u, GPU_VIB_FORMAT_R32G32_SFLOAT,
                                                           GpuVibConsecutive{0}, 3u),
                                  slot15);
    EncUtil::SetDesc<Vib::LowWord>(p.enc, Vib::LowWord::Pack(20u, 12u, GPU_VIB_FORMAT_R32_SFLOAT,
                                                             GpuVibConsecutive{1}),
                                   slot15);
    EXPECT_EQ(p.Bits(slot15, 64), 0x00000003C000C014UL);
    EncUtil::SetDesc<Vib::StrideOnly>(p.enc, 40u, slot15);
    // Only the low 12 bits change here, from 20 (0x014) to 40 (0x028); offset, format and flag
    // keep the values of the 32-bit form.
    EXPECT_EQ(p.Bits(slot15, 64), 0x00000003C000C028UL);

    InstructionRecorder r;
    EncUtil::SetDesc<Vib::Record>(r.encoder, rec, GpuPsoGetBinningVibArrayElemOffset(0, PSO));
    EncUtil::SetDesc<Vib::LowWord>(r.encoder, static_cast<unsigned>(rec), GpuPsoGetBinningVibArrayElemOffset(1, PSO));
    EncUtil::SetDesc<Vib::StrideOnly>(r.encoder, 20u, GpuPsoGetBinningVibArrayElemOffset(2, PSO));
    // These elements start on a 64-bit boundary, so the whole record goes out as one 64-bit
    // instruction and needs no split, unlike the mapping words.
    EXPECT_EQ(r.Words(), Cat({Inst(21120, 64, rec), Inst(21184, 32, 0xC000C014u), Inst(21248, 12, 20)}));
}

// Each slot has two bits in the target-size word and four in the mapping word, so 16 slots fill 32
// and 64 bits. Target sizes are stored minus one, mapping values as they are.
TEST(Vib, TargetSizeAndMappingWordsBySlot)
{
    uint64_t vts = 0;
    uint64_t vbm = 0;
    // The scratch encoders write to local variables at base 0, so the words can be assembled slot
    // by slot and then stored in one go.
    Core::VibScratchEncoder ts(nullptr, &vts, sizeof(vts), 0);
    Core::VibScratchEncoder map(nullptr, &vbm, sizeof(vbm), 0);
    // Slot 15 is the top of the word: size 4 becomes 3 at bit 30. Size 1 in slot 0 becomes 0, and
    // size 3 in slot 1 becomes 2 at bit 2.
    Core::SetVts(ts, 15, 4, 0);
    Core::SetVts(ts, 0, 1, 0);
    Core::SetVts(ts, 1, 3, 0);
    Core::SetVbm(map, 15, 7, 0);
    Core::SetVbm(map, 0, 2, 0);
    EXPECT_EQ(vts >> 30, 3u);
    EXPECT_EQ(vts & 3, 0u);
    EXPECT_EQ(vts, 3UL << 30 | 2UL << 2);
    EXPECT_EQ(vbm >> 60, 7u);
    EXPECT_EQ(vbm, 7UL << 60 | 2UL);

    // Stored whole into the Pso's words.
    PsoImage p;
    GpuPsoSetBinningVbMappingEncode(p.enc, vbm, PSO);
    // The scratch word has 64 bits but the field 32; the cast loses nothing because slot 15 ends
    // at bit 31.
    GpuPsoSetBinningVibTargetSizeEncode(p.enc, static_cast<unsigned>(vts), PSO);
    GpuPsoSetNumBinningVibEncode(p.enc, 16u, PSO);
    EXPECT_EQ(p.Bits(PSO + 32, 64), vbm);
    EXPECT_EQ(p.Bits(PSO + 96, 32), vts);
    EXPECT_EQ(p.Bits(PSO, 5), 16u);
}

TEST(DrawCall, BindTimePointerAndMergedWords)
{
    InstructionRecorder r;
    GpuDcdSetPsoPtrEncode(r.encoder, 0x0000004012345640UL, 1536);
    // Only the low 32 bits of the address are stored, at bit 96 of the draw-call descriptor: 1536
    // + 96 = 1632 = 0x660. The upper half, 0x40, is dropped and has to come from elsewhere when
    // the pointer is read.
    EXPECT_EQ(r.Words(), (std::vector<uint32_t>{0x001F0660, 0x12345640, 0}));

    namespace Dcd = DescLayout::Dcd;
    const uint64_t result = 0x0000000712345678UL;
    // The address is stored without its two lowest bits in 30 bits, and the query mode follows
    // from bit 30. Bits above the 30 are masked off first.
    EXPECT_EQ(Dcd::OcclusionQuery::Pack(static_cast<unsigned>(result >> 2) & 0x3FFFFFFFu, GPU_DCD_OCCLUSION_QUERY_ON),
              ((result >> 2) & 0x3FFFFFFF) | 1u << 30);
    EXPECT_EQ(Dcd::DrawEnables::Pack({}, {}, {}, {}, GpuDcdDrawDiscardEnable{1}), 16u);
    EXPECT_EQ(Dcd::DrawEnables::Pack(GpuDcdCzEnable{1}, GpuDcdRczTestEnable{1}, GpuDcdBczTestEnable{1},
                                     GpuDcdBczUpdateEnable{1}, GpuDcdDrawDiscardEnable{1}),
              31u);
}

// The command processor applies split and span writes to the descriptor
// state exactly as a memory image receives them.
TEST(PsoLayout, CommandProcessorStateMatchesTheImage)
{
    // The image and the recorder use different encoder types, so each write is a generic lambda.
    // The image side runs at once, while a copy is kept for the recorder until the fill is in the
    // list.
    std::vector<std::function<void(Core::PayloadEncoder<1, Core::CommandPayloads>&)>> asInstructions;
    // Both sides start with every bit set, so that the zero fill of a span
    // and the bits a split leaves alone are compared too.
    PsoImage p;
    memset(p.pso.bytes, 0xFF, sizeof(p.pso.bytes));
    auto both = [&](auto write) {
        write(p.enc);
        asInstructions.emplace_back([write](Core::PayloadEncoder<1, Core::CommandPayloads>& e) { write(e); });
    };
    both([](auto& e) { GpuPsoSetNumVpEncode(e, 1u, PSO); });
    both([](auto& e) { GpuPsoSetFcsEnableEncode(e, GpuPsoFcsEnable{1}, PSO); });
    both([](auto& e) { GpuPsoSetTopologyEncode(e, GPU_PSO_TOPOLOGY_TRIANGLE_STRIP, PSO); });
    both([](auto& e) { GpuPsoSetBinningVbMappingEncode(e, 0xFEDCBA9876543210UL, PSO); });
    both([](auto& e) { GpuPsoSetRenderingVbMappingEncode(e, 0x0123456789ABCDEFUL, PSO); });
    both([](auto& e) { GpuIsdSetNormalVgprAddrEncode(e, 0xC5UL, ISD); });
    both([](auto& e) { GpuIsdSetNumPebCompEncode(e, 9u, ISD); });
    both([](auto& e) {
        GpuBsdSetFp16SuppressEnableEncode(e, GpuBsdFp16SuppressEnable{1}, GpuPsoGetBsdArrayElemOffset(7, PSO));
    });
    both([](auto& e) {
        GpuNadSetInsertRcpWEncode(e, GpuNadInsertRcpW{1}, GpuIsdGetNadArrayElemOffset(30, ISD));
    });
    both([](auto& e) {
        EncUtil::SetDesc<Vib::Record>(e, 0x00000001C000C014UL, GpuPsoGetRenderingVibArrayElemOffset(15, PSO));
    });

    std::vector<uint32_t> fill;
    // One 32-bit record of ones for each word of the Pso gives the command processor the same
    // starting state as the memset gives the image.
    for (unsigned bit = PSO; bit < PSO + Pso::BITS; bit += 32) {
        const std::vector<uint32_t> ones = Inst(bit, 32, 0xFFFFFFFFu);
        fill.insert(fill.end(), ones.begin(), ones.end());
    }
    // The header takes the number of records, not of words, hence the division by 3. The fill has
    // to come before the field writes, or it would overwrite them.
    std::vector<uint32_t> list{Core::CQ::GetSetDescHeader(static_cast<unsigned>(fill.size() / 3))};
    list.insert(list.end(), fill.begin(), fill.end());
    InstructionRecorder r;
    for (auto& write : asInstructions) {
        write(r.encoder);
    }
    list.push_back(Core::CQ::GetSetDescHeader(static_cast<unsigned>(r.Words().size() / 3)));
    // Kept in a local so that both iterators of the insertion below belong to the same vector.
    const std::vector<uint32_t> fields = r.Words();
    list.insert(list.end(), fields.begin(), fields.end());

    // The resolver treats an address as a host pointer, which lets the processor read the list
    // directly from the vector; address 0 resolves to nothing.
    Kmd::CpMemory memory{nullptr, [](void*, uint64_t address, uint64_t) -> uint8_t* {
                             return address == 0 ? nullptr : reinterpret_cast<uint8_t*>(address);
                         }};
    Kmd::CommandProcessor cp;
    // The list must not grow after this point, since its data pointer is passed as the address. A
    // failed run stops the test here, because the state compared below would mean nothing.
    ASSERT_TRUE(cp.Run(reinterpret_cast<uint64_t>(list.data()), static_cast<uint32_t>(list.size()), memory))
        << cp.Fault() << " at " << cp.FaultWord();
    // The processor's state is indexed in bytes from state bit 0, so the Pso begins at byte PSO /
    // 8 = 2624.
    EXPECT_EQ(memcmp(cp.Tcm() + PSO / 8, p.pso.bytes, sizeof(p.pso.bytes)), 0);
    // Topology 4 among the set bits of its byte; NumVp's span cleared 1514-1519.
    EXPECT_EQ(cp.Tcm()[PSO / 8 + 188], 0xA7);
    EXPECT_EQ(cp.Tcm()[PSO / 8 + 189], 0x03);
    EXPECT_EQ(DescLayout::GetBits(cp.Tcm(), 22906, 8), 0xC5u);
}

// Walks the field table with the width that is actually written, not just the value range, and
// collects the masks. Two rows that share a bit fail at once; a bit without a row shows up in the
// final comparison.
TEST(Isd, EveryHeaderBitButBit42IsAField)
{
    uint64_t covered = 0;
    for (const DescLayout::FieldRow& row : Isd::kFields) {
        const uint64_t mask = DescLayout::LowMaskOf(row.writeWidth) << row.offset;
        EXPECT_EQ(covered & mask, 0u) << row.name;
        covered |= mask;
    }
    EXPECT_EQ(covered, ~(1ULL << 42));

    // Every setter and group at its widest, into a zeroed image: bit 42
    // stays clear.
    GpuPso image{};
    // The last argument is the bit position of the image's first byte. With PSO there, absolute
    // offsets from the helpers land at the right place in a buffer that starts with the Pso.
    PsoImageEncoder e(nullptr, &image, sizeof(image), PSO);
    GpuIsdSetNumPrefetchAttrEncode(e, 15u, ISD);
    GpuIsdSetNumNormalAttrEncode(e, 63u, ISD);
    GpuIsdSetNumPebCompEncode(e, 255u, ISD);
    GpuIsdSetPrefetchVgprAddrEncode(e, 255u, ISD);
    GpuIsdSetNormalVgprAddrEncode(e, 255UL, ISD);
    GpuIsdSetResolveEnableEncode(e, 1u, ISD);
    GpuIsdSetLoadTileEnableEncode(e, 1u, ISD);
    GpuIsdSetLoadAttachmentEnableEncode(e, 1u, ISD);
    EncUtil::SetDesc<Isd::PebContents>(e, 0x1Fu, ISD);
    GpuIsdSetBypassEnableEncode(e, GpuIsdBypassEnable{1}, ISD);
    GpuIsdSetSampleShadingEncode(e, GpuIsdSampleShading{1}, ISD);
    EncUtil::SetDesc<Isd::Samples>(e, Isd::Samples::Pack(GpuIsdMsaaMode{7}, 0xFFFFu), ISD);
    // GetBits reads relative to the buffer, so the base is subtracted: the header is at bit 1888
    // of the image.
    EXPECT_EQ(DescLayout::GetBits(image.bytes, ISD - PSO, 64), ~(1ULL << 42));

    // The mask alone leaves the mode; at base 0 sample shading is bit 12 of
    // the second word.
    InstructionRecorder r;
    GpuIsdSetSampleMaskEncode(r.encoder, 0xFFFFu, ISD);
    EXPECT_EQ(r.Words(), Inst(22928, 16, 0xFFFF));
    std::array<uint32_t, 2> words{};
    PsoImageEncoder at0(nullptr, words.data(), sizeof(words), 0);
    GpuIsdSetSampleShadingEncode(at0, GpuIsdSampleShading{1}, 0);
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(words[1], 1u << 12);
}

// A stored pointer has only 32 bits, so the reader takes the upper half from the address of the
// descriptor that holds it. Both must therefore lie in the same 4 GiB window, which the second
// half of the test checks on the encoder.
TEST(DrawCall, PointersAreRebuiltFromTheHolderWindow)
{
    const uint64_t holder = 0x0000004100001000UL;
    const uint64_t pso = 0x00000041ABCD0040UL;
    GpuDcd dcd{};
    Core::PayloadEncoder<2, Core::CommandPayloads> e(nullptr, &dcd, sizeof(dcd), 0);
    GpuDcdSetPsoPtrEncode(e, pso, 0);
    EXPECT_EQ(GpuDcdGetPsoPtr(&dcd), 0xABCD0040UL);
    EXPECT_EQ(Utils::GpuDescriptorAddrGet64addrFrom32addr(holder, static_cast<uint32_t>(GpuDcdGetPsoPtr(&dcd))), pso);

    // The overflow counter keeps running across tests, so only differences are compared. A failed
    // window check raises it in builds without NDEBUG.
    const uint64_t before = DescLayout::FieldOverflowCount();
    EXPECT_TRUE(DescLayout::PointerInWindow(holder, pso));
    EXPECT_EQ(DescLayout::FieldOverflowCount(), before);
    EXPECT_FALSE(DescLayout::PointerInWindow(holder, 0x0000004200000000UL));
#ifndef NDEBUG
    EXPECT_EQ(DescLayout::FieldOverflowCount(), before + 1);
#endif

    // An encoder told where its image lies in GPU memory refuses a target
    // outside the window of the record that holds the pointer; the window
    // is that of the holder, not of the image's first byte.
    struct Case {
        const char* what;
        uint64_t image;     // GPU address of the image
        uint64_t target;
        bool written;
    } cases[] = {
        {"same window", holder, pso, true},
        {"next window", holder, 0x0000004200000040UL, false},
        {"window below", holder, 0x0000004000000040UL, false},
        {"holder past the image's window", 0x00000041FFFFFFF0UL, 0x0000004200000080UL, true},
        {"image's window, not the holder's", 0x00000041FFFFFFF0UL, 0x00000041FFFFFF00UL, false},
        {"null pointer: no target", holder, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The Dcd sits 64 bytes into the image: the holder is image + 64
        // and its PsoPtr word image + 76.
        std::array<uint8_t, 128> image{};
        Core::PayloadEncoder<2, Core::CommandPayloads> mem(nullptr, image.data(), image.size(), 0);
        mem.SetGpuAddress(c.image);
        // Taken anew for each row, so that one refused target does not count against the next.
        const uint64_t misfits = DescLayout::FieldOverflowCount();
        // Bit 512 is byte 64. In the fourth row the image starts at 0x41FFFFFFF0, so the holder is
        // at 0x4200000030, and a target at 0x4200000080 fits although the image begins one window
        // lower.
        GpuDcdSetPsoPtrEncode(mem, c.target, 512);
        uint32_t word = 0;
        memcpy(&word, image.data() + 64 + 12, 4);
        // A refused pointer leaves the word as it was, here zero from the initialisation. The null
        // target is accepted and also gives zero, so the counter is what separates the two
        // outcomes.
        EXPECT_EQ(word, c.written ? static_cast<uint32_t>(c.target) : 0u);
#ifndef NDEBUG
        EXPECT_EQ(DescLayout::FieldOverflowCount() - misfits, c.written ? 0u : 1u);
#else
        (void)misfits;
#endif
    }

    // Without an address, and through instructions, nothing is checked.
    GpuDcd host{};
    Core::PayloadEncoder<2, Core::CommandPayloads> unknown(nullptr, &host, sizeof(host), 0);
    // Without an address the encoder has no window to compare with and simply stores the low 32
    // bits, 0x40.
    GpuDcdSetPsoPtrEncode(unknown, 0x0000004200000040UL, 0);
    EXPECT_EQ(GpuDcdGetPsoPtr(&host), 0x40u);
    InstructionRecorder r;
    GpuDcdSetPsoPtrEncode(r.encoder, 0x0000004200000040UL, 1536);
    EXPECT_EQ(r.Words(), Inst(1536 + 96, 32, 0x40));
}

// Covers the mapping between scaled and integer codes, and the codes chosen for geometry and
// tessellation outputs, including the fallbacks for inputs outside their tables.
TEST(Vib, FormatCodesOfTheEmulatedStages)
{
    // Codes with no partner, such as 0, 64 and 92, must come back unchanged.
    struct Swap {
        unsigned from, to;
    } swaps[] = {{3, 5}, {5, 3}, {28, 91}, {90, 29}, {60, 62}, {87, 85}, {64, 64}, {1, 1}, {0, 0}, {92, 92}, {121, 121}};
    for (const Swap& s : swaps) {
        EXPECT_EQ(GpuVibSwapIntegerScaled(static_cast<GpuVibFormat>(s.from)), s.to) << s.from;
    }
    // The swap is its own inverse over the whole table.
    for (unsigned code = 0; code < 92; ++code) {
        const GpuVibFormat c = static_cast<GpuVibFormat>(code);
        EXPECT_EQ(GpuVibSwapIntegerScaled(GpuVibSwapIntegerScaled(c)), c) << code;
    }

    // Precision 1 selects 16-bit and precision 2 32-bit components. An unsupported type, component
    // count or precision gives 121, as the rows with precision 3, type 4 and five components show.
    struct Output {
        uint32_t type, components, precision;
        unsigned code;
    } outputs[] = {{1, 1, 2, 64}, {1, 4, 2, 88}, {2, 3, 2, 79}, {3, 2, 2, 70}, {1, 2, 1, 43},
                   {2, 4, 1, 56}, {3, 1, 1, 34}, {1, 1, 3, 121}, {4, 1, 2, 121}, {1, 5, 2, 121}};
    for (const Output& o : outputs) {
        EXPECT_EQ(GpuVibGeometryOutputFormat(o.type, o.components, o.precision), o.code)
            << o.type << " " << o.components << " " << o.precision;
    }
    EXPECT_EQ(GpuVibTessOutputFormat(1), 62u);
    EXPECT_EQ(GpuVibTessOutputFormat(2), 72u);
    EXPECT_EQ(GpuVibTessOutputFormat(3), 80u);
    // Four components read as four floats; other counts fall back.
    EXPECT_EQ(GpuVibTessOutputFormat(4), 88u);
    // Unlike the geometry path, an unsupported count here falls back to the code for one
    // component.
    EXPECT_EQ(GpuVibTessOutputFormat(0), 62u);
    EXPECT_EQ(GpuVibTessOutputFormat(5), 62u);
}

TEST(PsoLayout, SameBytesAtEveryBase)
{
    // Takes the base as a parameter and derives the embedded offsets from it, so the same writes
    // can be aimed at either place.
    auto fill = [](auto& e, unsigned base) {
        GpuPsoSetNumVpEncode(e, 1u, base);
        GpuPsoSetTopologyEncode(e, GPU_PSO_TOPOLOGY_LINE_STRIP, base);
        GpuPsoSetFsEnableEncode(e, GpuPsoFsEnable{1}, base);
        GpuPsoSetNumRenderingVibEncode(e, 3u, base);
        GpuPsoSetBinningVbMappingEncode(e, 0x1111222233334444UL, base);
        GpuIsdSetNormalVgprAddrEncode(e, 0x7FUL, GpuPsoGetIsdOffset(base));
        EncUtil::SetDesc<Bsd::ColorSolution>(e, 0xABCu, GpuPsoGetBsdArrayElemOffset(2, base));
        EncUtil::SetDesc<Vib::Record>(e, 0x0000000512345678UL, GpuPsoGetRenderingVibArrayElemOffset(3, base));
    };
    PsoImage standard;
    fill(standard.enc, PSO);

    // A frame-shader block: the draw-call descriptor, then the Pso at 1024.
    std::array<uint8_t, 128 + 660> block{};
    PsoImageEncoder area(nullptr, block.data(), block.size(), 0);
    fill(area, Pso::AREA_BASE_BIT);
    // Both images start zeroed and both bases are multiples of 64, so fields split at the same
    // points and the bytes must match exactly. The block holds 128 bytes of draw-call descriptor
    // before the Pso.
    EXPECT_EQ(memcmp(block.data() + 128, standard.pso.bytes, 660), 0);
    EXPECT_EQ(standard.Bits(GpuPsoGetBsdArrayElemOffset(2, PSO) + 2, 12), 0xABCu);

    // A base that puts NumVp across a 64-bit word: split, only its five bits
    // change, and the mapping word still lands at 32..95.
    const unsigned odd = 20;
    std::array<uint8_t, 704> image{};
    image.fill(0xFF);
    PsoImageEncoder e(nullptr, image.data(), image.size(), 0);
    InstructionRecorder r;
    GpuPsoSetNumVpEncode(r.encoder, 1u, odd);
    // NumVp now starts at bit 20 + 1513 = 1533, three bits before the boundary at 1536, which
    // gives parts of 3 and 2 bits. A split writes the bare field and does not clear the bits above
    // it.
    EXPECT_EQ(r.Words(), Cat({Inst(odd + 1513, 3, 1), Inst(odd + 1516, 2, 0)}));
    GpuPsoSetNumVpEncode(e, 1u, odd);
    EXPECT_EQ(DescLayout::GetBits(image.data(), odd + 1512, 8), 0xC3u);   // 1512 and 1518-1519 kept
    GpuPsoSetBinningVbMappingEncode(e, 0x0123456789ABCDEFUL, odd);
    EXPECT_EQ(DescLayout::GetBits(image.data(), odd + 32, 64), 0x0123456789ABCDEFUL);
    // The neighbours at 31 and 96 keep their ones, so the mapping stays within its 64 bits at this
    // base too.
    EXPECT_EQ(DescLayout::GetBits(image.data(), odd + 31, 1), 1u);
    EXPECT_EQ(DescLayout::GetBits(image.data(), odd + 96, 1), 1u);
}

// The named codes follow the families of the hardware table: each scaled
// code swaps with the integer code of its own family.
TEST(Vib, NamedFormatFamiliesSwapScaledWithInteger)
{
    struct Family {
        const char* layout;
        GpuVibFormat uscaled, sscaled, uint, sint;
    } families[] = {
        {"R8", GPU_VIB_FORMAT_R8_USCALED, GPU_VIB_FORMAT_R8_SSCALED, GPU_VIB_FORMAT_R8_UINT, GPU_VIB_FORMAT_R8_SINT},
        {"R8G8", GPU_VIB_FORMAT_R8G8_USCALED, GPU_VIB_FORMAT_R8G8_SSCALED, GPU_VIB_FORMAT_R8G8_UINT,
         GPU_VIB_FORMAT_R8G8_SINT},
        {"R8G8B8", GPU_VIB_FORMAT_R8G8B8_USCALED, GPU_VIB_FORMAT_R8G8B8_SSCALED, GPU_VIB_FORMAT_R8G8B8_UINT,
         GPU_VIB_FORMAT_R8G8B8_SINT},
        {"R8G8B8A8", GPU_VIB_FORMAT_R8G8B8A8_USCALED, GPU_VIB_FORMAT_R8G8B8A8_SSCALED, GPU_VIB_FORMAT_R8G8B8A8_UINT,
         GPU_VIB_FORMAT_R8G8B8A8_SINT},
        {"A2R10G10B10", GPU_VIB_FORMAT_A2R10G10B10_USCALED, GPU_VIB_FORMAT_A2R10G10B10_SSCALED,
         GPU_VIB_FORMAT_A2R10G10B10_UINT, GPU_VIB_FORMAT_A2R10G10B10_SINT},
        {"R16", GPU_VIB_FORMAT_R16_USCALED, GPU_VIB_FORMAT_R16_SSCALED, GPU_VIB_FORMAT_R16_UINT,
         GPU_VIB_FORMAT_R16_SINT},
        {"R16G16", GPU_VIB_FORMAT_R16G16_USCALED, GPU_VIB_FORMAT_R16G16_SSCALED, GPU_VIB_FORMAT_R16G16_UINT,
         GPU_VIB_FORMAT_R16G16_SINT},
        {"R16G16B16", GPU_VIB_FORMAT_R16G16B16_USCALED, GPU_VIB_FORMAT_R16G16B16_SSCALED,
         GPU_VIB_FORMAT_R16G16B16_UINT, GPU_VIB_FORMAT_R16G16B16_SINT},
        {"R16G16B16A16", GPU_VIB_FORMAT_R16G16B16A16_USCALED, GPU_VIB_FORMAT_R16G16B16A16_SSCALED,
         GPU_VIB_FORMAT_R16G16B16A16_UINT, GPU_VIB_FORMAT_R16G16B16A16_SINT},
        {"R32", GPU_VIB_FORMAT_R32_USCALED, GPU_VIB_FORMAT_R32_SSCALED, GPU_VIB_FORMAT_R32_UINT,
         GPU_VIB_FORMAT_R32_SINT},
        {"R32G32", GPU_VIB_FORMAT_R32G32_USCALED, GPU_VIB_FORMAT_R32G32_SSCALED, GPU_VIB_FORMAT_R32G32_UINT,
         GPU_VIB_FORMAT_R32G32_SINT},
        {"R32G32B32", GPU_VIB_FORMAT_R32G32B32_USCALED, GPU_VIB_FORMAT_R32G32B32_SSCALED,
         GPU_VIB_FORMAT_R32G32B32_UINT, GPU_VIB_FORMAT_R32G32B32_SINT},
        {"R32G32B32A32", GPU_VIB_FORMAT_R32G32B32A32_USCALED, GPU_VIB_FORMAT_R32G32B32A32_SSCALED,
         GPU_VIB_FORMAT_R32G32B32A32_UINT, GPU_VIB_FORMAT_R32G32B32A32_SINT},
    };
    for (const Family& f : families) {
        SCOPED_TRACE(f.layout);
        // One direction is enough here, because the previous Vib test already shows that applying
        // the swap twice returns the original code.
        EXPECT_EQ(GpuVibSwapIntegerScaled(f.uscaled), f.uint);
        EXPECT_EQ(GpuVibSwapIntegerScaled(f.sscaled), f.sint);
    }
    // The emulated stages' float codes are the named SFLOAT ones.
    EXPECT_EQ(GpuVibGeometryOutputFormat(1, 3, 1), GPU_VIB_FORMAT_R16G16B16_SFLOAT);
    EXPECT_EQ(GpuVibGeometryOutputFormat(1, 4, 2), GPU_VIB_FORMAT_R32G32B32A32_SFLOAT);
    EXPECT_EQ(GpuVibGeometryOutputFormat(2, 2, 1), GPU_VIB_FORMAT_R16G16_SINT);
}
