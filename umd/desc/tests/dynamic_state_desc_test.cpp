/*
 * Checks the bits that depth bias, blend constants, stencil values and sample locations produce on
 * their way into the dynamic state. Many tests let a Gpu function write through an
 * InstructionRecorder and compare its words with Inst(bit, width, value) entries joined by Cat.
 * Some replay the words into a StateImage prefilled with a pattern, which shows the neighbouring
 * bits that survive. The transfer tests use no instructions and write straight into a 512-byte
 * area through a target-2 encoder. Bit positions count from the start of the whole state, so a
 * StateImage is built with the byte at which it begins.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "umd/desc/ddd.h"
#include "umd/desc/drd_dbd.h"
#include "umd/desc/pso.h"
#include "umd/desc/sample_location.h"
#include "desc_recorder.h"
#include "test_support.h"

using Gpu::StencilValueKind;
using Gpu::ViewFormat;

namespace {

// The depth bias code picks its scale by these numbers: with 124 the constant is multiplied by
// 256, with 126 it is kept as given.
constexpr uint32_t D16 = 124;
constexpr uint32_t D32 = 126;
// Format 97 makes the blend code store half floats; format 37 makes it store a clamped value in
// steps of 1/256 of an 8-bit level.
constexpr ViewFormat RGBA16F{97};
constexpr ViewFormat RGBA8{37};

}  // namespace

// An offset is the parent's base bit plus a fixed distance, so the same helper serves both the
// command area (4096) and the binning area (2048). Ddd lies 640 bits into Dyd and the Dbd array
// 704 bits in, with 64 bits per element: 704 + 7 * 64 = 1152. In Pso, Dsd lies 1696 bits in, so
// base 1024 gives 2720. The Pfd array starts 64 bits into Isd and also advances by 64.
TEST(DescriptorPlacement, OffsetsInsideTheStateDescriptors)
{
    EXPECT_EQ(GpuDydGetDddOffset(4096), 4736u);
    EXPECT_EQ(GpuDydGetDddOffset(2048), 2688u);
    EXPECT_EQ(GpuDydGetDbdArrayElemOffset(0, 4096), 4800u);
    EXPECT_EQ(GpuDydGetDbdArrayElemOffset(7, 0), 1152u);
    EXPECT_EQ(GpuDydGetDbdArrayElemOffset(7, 4096), 5248u);
    EXPECT_EQ(DescLayout::Drd::STATE_BASE_BIT, 4608u);
    EXPECT_EQ(GpuPsoGetRsdOffset(20992), 22560u);
    EXPECT_EQ(GpuPsoGetDsdOffset(20992), 22688u);
    EXPECT_EQ(GpuPsoGetDsdOffset(1024), 2720u);
    const unsigned isd = EncUtil::GetOffset<DescLayout::Pso::Isd>(20992);
    EXPECT_EQ(isd, 22880u);
    EXPECT_EQ(GpuIsdGetPfdArrayElemOffset(0, isd), 22944u);
    EXPECT_EQ(GpuIsdGetPfdArrayElemOffset(7, isd), 23392u);
}

// ---- depth bias ------------------------------------------------------------

TEST(DepthBias, FullUpdateIsConstantAndClampThenSlope)
{
    // Constant and clamp share one 64-bit write, constant in the low half: 1.0 is 0x3F800000 and
    // the clamp of 0.0 leaves the high half zero. The slope, -2.5 or 0xC0200000, follows in a
    // 32-bit write of its own.
    InstructionRecorder r;
    GpuDrdWriteDepthBias(r.encoder, 1.0F, 0.0F, -2.5F, D32);
    EXPECT_EQ(r.Words(), Cat({Inst(4608, 64, 0x000000003F800000UL), Inst(4672, 32, 0xC0200000u)}));

    // Replayed into the descriptor state, the three words sit at Dyd bits
    // 512, 544 and 576 and the 32 bits behind them are untouched.
    StateImage<160> state(512, 0xEE);
    // The image begins at byte 512, which is bit 4096, so bit 4608 is its byte 64. The 0xEE fill
    // would be lost at bit 4704 if the slope were written 64 bits wide.
    state.ReplayFields(r.Words());
    EXPECT_EQ(state.Bits(4608, 32), 0x3F800000u);
    EXPECT_EQ(state.Bits(4640, 32), 0u);
    EXPECT_EQ(state.Bits(4672, 32), 0xC0200000u);
    EXPECT_EQ(state.Bits(4704, 32), 0xEEEEEEEEu);
}

// 1.0 * 256 is 256.0, or 0x43800000, in the low half. Clamp and slope stay 0x3F800000, because the
// scale belongs to the constant alone.
TEST(DepthBias, D16ScalesTheConstantOnly)
{
    InstructionRecorder r;
    GpuDrdWriteDepthBias(r.encoder, 1.0F, 1.0F, 1.0F, D16);
    EXPECT_EQ(r.Words(), Cat({Inst(4608, 64, 0x3F80000043800000UL), Inst(4672, 32, 0x3F800000u)}));

    // Updating the constant alone must use a 32-bit write; a 64-bit one would also replace the
    // clamp at bit 4640.
    InstructionRecorder constantOnly;
    GpuDrdWriteDepthBiasConstant(constantOnly.encoder, 1.0F, D16);
    EXPECT_EQ(constantOnly.Words(), Inst(4608, 32, 0x43800000u));
}

// A subnormal loses its sign too, so -1e-40 gives 0, while -0.0 is not subnormal and keeps
// 0x80000000. Scaling comes before the flush: 1e-40 * 256 is about 2.56e-38, above the smallest
// normal of about 1.18e-38, so with D16 that constant survives.
TEST(DepthBias, SubnormalsBecomeZeroEverythingElseIsKept)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        float value;
        unsigned expected;
    } cases[] = {
        {"1e-40", 1e-40F, 0},
        {"negative subnormal", -1e-40F, 0},
        {"largest subnormal", std::bit_cast<float>(0x007FFFFFu), 0},
        {"smallest normal", std::numeric_limits<float>::min(), 0x00800000u},
        {"-0.0", -0.0F, 0x80000000u},
        {"infinity", inf, 0x7F800000u},
        {"-infinity", -inf, 0xFF800000u},
        {"NaN", nan, F32ToU32(nan)},
        {"-2.5", -2.5F, 0xC0200000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Gpu::DepthBiasBits(c.value), c.expected);
        InstructionRecorder r;
        GpuDrdWriteDepthBias(r.encoder, c.value, c.value, c.value, D32);
        // One input goes into all three places, so constant, clamp and slope are held to the same
        // flush rule.
        const unsigned long v = c.expected;
        EXPECT_EQ(r.Words(), Cat({Inst(4608, 64, v | v << 32), Inst(4672, 32, v)}));
    }
    // A constant that becomes subnormal only after scaling is not one before.
    EXPECT_EQ(Gpu::DepthBiasConstBits(1e-40F, D16), F32ToU32(1e-40F * 256.0F));
}

// ---- blend constants -------------------------------------------------------

TEST(BlendConstants, ChannelEncodings)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Fixed-point formats store the clamped value times the channel maximum, shifted to the top of
    // 16 bits. For 8 bits, 0.3 * 255 * 256 = 19584 = 0x4C80, so the fraction below a whole level
    // is kept. For 10 bits, 0.3 * 1023 * 64 = 19641.6, which rounds to 19642 = 0x4CBA. Values
    // above 1 clamp to 1; negative values and NaN become 0. Half floats are not clamped: -2.0
    // stays 0xC000.
    struct Case {
        const char* name;
        ViewFormat format;
        uint32_t tileFormat;
        float c;
        unsigned expected;
    } cases[] = {
        {"half 1.0", RGBA16F, 0, 1.0F, 0x3C00},
        {"half 0.5", RGBA16F, 1, 0.5F, 0x3800},
        {"half -2", ViewFormat{76}, 0, -2.0F, 0xC000},
        {"11-11-10 float", ViewFormat{122}, 0, 0.25F, 0x3400},
        {"8-bit 1.0", RGBA8, 0, 1.0F, 0xFF00},
        {"8-bit 2.0", RGBA8, 0, 2.0F, 0xFF00},
        {"8-bit 0.5", RGBA8, 0, 0.5F, 0x7F80},
        {"8-bit 0.3", RGBA8, 0, 0.3F, 0x4C80},
        {"8-bit 0.25", RGBA8, 0, 0.25F, 0x3FC0},
        {"8-bit 0.0", RGBA8, 0, 0.0F, 0},
        {"8-bit negative", RGBA8, 0, -0.5F, 0},
        {"8-bit NaN", RGBA8, 0, nan, 0},
        {"10-bit 1.0", ViewFormat{4}, 1, 1.0F, 0xFFC0},
        {"10-bit 0.3", ViewFormat{4}, 1, 0.3F, 0x4CBA},
        {"10-bit 0.25", ViewFormat{4}, 1, 0.25F, 0x3FF0},
        {"10-bit NaN", ViewFormat{4}, 1, nan, 0},
        {"integer format takes the unorm rule", ViewFormat{41}, 2, 0.5F, 0x7F80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Gpu::BlendConstChannel(c.c, c.format, c.tileFormat), c.expected);
    }
}

// Red takes the lowest 16 bits and alpha the highest, so {1, 0.5, 0, 1} as half floats reads
// 0x3C00, 0x0000, 0x3800, 0x3C00 from the top down. With the 8-bit format the alpha of 2.0 clamps
// to 0xFF00.
TEST(BlendConstants, DbdValueAndItsWrite)
{
    const float a[4] = {1.0F, 0.5F, 0.0F, 1.0F};
    EXPECT_EQ(Gpu::PackBlendConstants(a, RGBA16F, 0), 0x3C00000038003C00UL);
    const float b[4] = {1.0F, 0.5F, 0.0F, 2.0F};
    EXPECT_EQ(Gpu::PackBlendConstants(b, RGBA8, 0), 0xFF0000007F80FF00UL);

    // One 64-bit instruction per attachment, at its element.
    InstructionRecorder r;
    // The first and last elements are used: 4800 and 4800 + 7 * 64 = 5248, both on a 64-bit
    // boundary, so each value goes out whole.
    for (unsigned i : {0u, 7u}) {
        GpuDbdWriteBlendConstants(r.encoder, Gpu::PackBlendConstants(a, RGBA16F, 0), GpuDydGetDbdArrayElemOffset(i, 4096));
    }
    EXPECT_EQ(r.Words(), Cat({Inst(4800, 64, 0x3C00000038003C00UL), Inst(5248, 64, 0x3C00000038003C00UL)}));

    // Sixteen bits past a word boundary the group no longer fits: the low
    // 48 bits (R, G, B) first, then A.
    RecordingEncoder<1> split;
    // Bit 4816 leaves 48 bits before the next 64-bit boundary at 4864, where alpha's 0x3C00 starts
    // a second write.
    GpuDbdWriteBlendConstants(split, 0x3C00000038003C00UL, 4800 + 16);
    EXPECT_EQ(split.writes, (std::vector<Write>{{4816, 48, 0x000038003C00UL, 64}, {4864, 16, 0x3C00, 64}}));
}

// Here the constants stay 32-bit floats, two to an instruction: the first at bit 15616 in the low
// half, the second above it, and the other pair at 15680. No format is passed, so nothing is
// clamped either.
TEST(BlendConstants, MiscAreaHoldsTheUnconvertedFloats)
{
    const float c[4] = {1.0F, 0.0F, 0.0F, 1.0F};
    const auto expected = Cat({Inst(15616, 64, 0x000000003F800000UL), Inst(15680, 64, 0x3F80000000000000UL)});
    InstructionRecorder r;
    GpuMiscWriteBlendConstants(r.encoder, c);
    EXPECT_EQ(r.Words(), expected);
    // The prebuilt form carries the same two instructions in slots 0 and 3.
    EXPECT_EQ(AsVector(Gpu::BuildMiscBlendConstPayload(c)), expected);

    // Floats are taken bit for bit: nothing is flushed or converted.
    const float odd[4] = {1e-40F, -0.0F, std::numeric_limits<float>::infinity(), -3.5F};
    // Byte 1952 is bit 15616, so the image starts at the first constant.
    StateImage<64> state(1952);
    state.ReplayFields(AsVector(Gpu::BuildMiscBlendConstPayload(odd)));
    for (unsigned i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(state.Bits(15616 + 32 * i, 32), F32ToU32(odd[i]));
    }
}

TEST(BlendConstants, DirectChannelWritesOfATransfer)
{
    // A transfer's binning area holds the dynamic-state descriptor at bit
    // 2048; its channels are written one by one into 16-bit units.
    std::array<uint8_t, 512> area;
    area.fill(0x11);
    Core::PayloadEncoder<2, Core::CommandPayloads> e(nullptr, area.data(), area.size(), 0);
    const uint16_t channels[4] = {0xFF00, 0x7F80, 0x0000, 0xFFC0};
    // Element 2 lies at 2048 + 704 + 2 * 64 = 2880, which is byte 360 of the area.
    const unsigned base = GpuDydGetDbdArrayElemOffset(2, DescLayout::Dyd::BINNING_AREA_BASE_BIT);
    GpuDbdWriteChannels(e, channels, base);
    // The units are little-endian, so 0xFF00 is stored as the bytes 00 FF.
    const uint8_t expected[8] = {0x00, 0xFF, 0x80, 0x7F, 0x00, 0x00, 0xC0, 0xFF};
    EXPECT_EQ(std::memcmp(area.data() + base / 8, expected, 8), 0);
    // The bytes just before and just after the eight channel bytes must keep the fill.
    EXPECT_EQ(area[base / 8 - 1], 0x11u);
    EXPECT_EQ(area[base / 8 + 8], 0x11u);
}

// ---- dynamic stencil -------------------------------------------------------

TEST(DynamicStencil, SingleFieldsChangeOnlyTheirByte)
{
    using Setter = void (*)(Core::PayloadEncoder<2, Core::CommandPayloads>&, unsigned, unsigned);
    // The setters share one signature, so a table of function pointers can drive them; byte is the
    // field's place inside the Ddd.
    struct Case {
        const char* name;
        Setter set;
        unsigned byte;
    } cases[] = {
        {"front compare mask", GpuDddSetStencilFrontCmprMaskEncode, 0},
        {"front write mask", GpuDddSetStencilFrontWriteMaskEncode, 1},
        {"front reference", GpuDddSetStencilFrontReferenceEncode, 2},
        {"back compare mask", GpuDddSetStencilBackCmprMaskEncode, 3},
        {"back write mask", GpuDddSetStencilBackWriteMaskEncode, 4},
        {"back reference", GpuDddSetStencilBackReferenceEncode, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The Ddd of a transfer's binning area, at bit 2688.
        std::array<uint8_t, 512> area;
        area.fill(0xA5);
        Core::PayloadEncoder<2, Core::CommandPayloads> e(nullptr, area.data(), area.size(), 0);
        const unsigned base = GpuDydGetDddOffset(DescLayout::Dyd::BINNING_AREA_BASE_BIT);
        // Only the low 8 bits may reach memory. An unmasked value would spill into the following
        // fields and change their 0xA5.
        c.set(e, 0xFFFFFFFFu, base);
        for (unsigned b = 0; b < 8; ++b) {
            EXPECT_EQ(area[base / 8 + b], b == c.byte ? 0xFFu : 0xA5u) << b;
        }
        // 256 has no bit in its low byte, so it is stored as 0: the value is cut, not clamped to
        // 255.
        c.set(e, 256u, base);
        EXPECT_EQ(area[base / 8 + c.byte], 0u);
    }
}

// Bit 0 of the mask selects the front face and bit 1 the back. The header must announce exactly
// the writes that follow, two for mask 3 and one for masks 1 and 2. Masks 0 and 4 name no known
// face and emit nothing, not even a header.
TEST(DynamicStencil, FaceMaskDecidesTheGroup)
{
    struct Case {
        uint32_t faceMask;
        std::vector<uint32_t> expected;
    } cases[] = {
        {3, Cat({{Core::CQ::GetSetDescHeader(2)}, Inst(4752, 8, 7), Inst(4776, 8, 7)})},
        {1, Cat({{Core::CQ::GetSetDescHeader(1)}, Inst(4752, 8, 7)})},
        {2, Cat({{Core::CQ::GetSetDescHeader(1)}, Inst(4776, 8, 7)})},
        {0, {}},
        {4, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faceMask);
        InstructionRecorder r;
        GpuDddWriteStencilFaces(r.encoder, StencilValueKind::Reference, c.faceMask, 7);
        EXPECT_EQ(r.Words(), c.expected);
    }
    // Each call opens its own group, so two kinds for both faces give two headers with two writes
    // behind each.
    InstructionRecorder masks;
    GpuDddWriteStencilFaces(masks.encoder, StencilValueKind::CompareMask, 3, 0x0F);
    GpuDddWriteStencilFaces(masks.encoder, StencilValueKind::WriteMask, 3, 0xF0);
    const uint32_t h = Core::CQ::GetSetDescHeader(2);
    EXPECT_EQ(masks.Words(), Cat({{h}, Inst(4736, 8, 0x0F), Inst(4760, 8, 0x0F), {h}, Inst(4744, 8, 0xF0),
                                  Inst(4768, 8, 0xF0)}));
}

TEST(DynamicStencil, PipelinePayloads)
{
    using Whole = DescLayout::Ddd::Whole;
    // The order is front compare mask, write mask and reference, then the same for back, one byte
    // each from the lowest up. In the second pack 0x1FF is cut to 0xFF and 0x1234 to 0x34, so an
    // oversized argument cannot reach its neighbour.
    EXPECT_EQ(Whole::Pack(1, 2, 3, 4, 5, 6), 0x0000060504030201UL);
    EXPECT_EQ(Whole::Pack(0x1FF, 0x100, 0xFFFFFFFF, 0, 0, 0x1234), 0x0000340000FF00FFUL);

    // All static: one 64-bit instruction whose bits 48-63 are zero, which
    // clears what the state held there.
    const uint32_t front[3] = {1, 2, 3};
    const uint32_t back[3] = {4, 5, 6};
    const auto whole = AsVector(Gpu::BuildDddWholePayload(front, back));
    EXPECT_EQ(whole, Inst(4736, 64, 0x0000060504030201UL));
    // The 0xCC fill makes the clearing visible: the last two bytes must turn to 0 although no
    // stencil field covers them.
    StateImage<8> state(592, 0xCC);
    state.ReplayFields(whole);
    const uint8_t expected[8] = {1, 2, 3, 4, 5, 6, 0, 0};
    EXPECT_EQ(std::memcmp(state.bytes.data(), expected, 8), 0);

    // One static kind among dynamic ones: front in slot 0, back in slot 3.
    struct Case {
        StencilValueKind kind;
        unsigned frontBit;
        unsigned backBit;
    } cases[] = {{StencilValueKind::CompareMask, 4736, 4760},
                 {StencilValueKind::WriteMask, 4744, 4768},
                 {StencilValueKind::Reference, 4752, 4776}};
    // Back lies three bytes behind front for each kind, hence the 24-bit distance, as in 4736 and
    // 4760. 0x1AB is cut to 0xAB here as well.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frontBit);
        EXPECT_EQ(AsVector(Gpu::BuildDddFacePayload(c.kind, 0x1AB, 0xCD)),
                  Cat({Inst(c.frontBit, 8, 0xAB), Inst(c.backBit, 8, 0xCD)}));
    }
    // A single-field write keeps the other fields and bits 48-63.
    StateImage<8> kept(592, 0xCC);
    // Write masks are bytes 1 and 4 of the Ddd, so only these two turn to 0.
    kept.ReplayFields(AsVector(Gpu::BuildDddFacePayload(StencilValueKind::WriteMask, 0, 0)));
    const uint8_t keptBytes[8] = {0xCC, 0, 0xCC, 0xCC, 0, 0xCC, 0xCC, 0xCC};
    EXPECT_EQ(std::memcmp(kept.bytes.data(), keptBytes, 8), 0);
}

// Bytes 6 and 7 keep 0x77 in each case, so unlike the whole-descriptor payload these writers touch
// just the six stencil bytes.
TEST(DynamicStencil, TransferBinningJobs)
{
    struct Case {
        const char* name;
        bool clear;
        bool gles;
        uint8_t expected[8];
    } cases[] = {
        {"defaults", false, false, {0xFF, 0xFF, 0, 0xFF, 0xFF, 0, 0x77, 0x77}},
        {"stencil clear", true, false, {0xFF, 0xFF, 0x42, 0xFF, 0xFF, 0x42, 0x77, 0x77}},
        {"stencil clear, GLES", true, true, {0xFF, 0x0F, 0x42, 0xFF, 0x0F, 0x42, 0x77, 0x77}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<uint8_t, 512> area;
        area.fill(0x77);
        Core::PayloadEncoder<2, Core::CommandPayloads> e(nullptr, area.data(), area.size(), 0);
        const unsigned base = GpuDydGetDddOffset(DescLayout::Dyd::BINNING_AREA_BASE_BIT);
        GpuDddWriteBinningDefaults(e, base);
        // The clear has to follow the defaults, which set both references to 0 and would wipe out
        // its 0x42. Its mask argument 0x0F takes effect only with the GLES flag; otherwise the
        // write masks stay 0xFF from the defaults.
        if (c.clear) {
            GpuDddWriteStencilClear(e, base, 0x42, 0x0F, c.gles);
        }
        EXPECT_EQ(std::memcmp(area.data() + base / 8, c.expected, 8), 0);
    }
}

// ---- custom sample locations -----------------------------------------------

namespace {
// A sample position as a fraction of the pixel; the packers turn each coordinate into steps of
// 1/16.
struct Loc {
    float x;
    float y;
};
}  // namespace

// A location takes one byte, x in the low four bits and y in the high four, and the first location
// is the lowest byte. {0.25, 0.75} gives x 4 and y 12, or 0xC4; {0.75, 0.25} gives 0x4C; together
// 0x4CC4 = 19652. Steps are cut down, so 0.9374 * 16 = 14.998 becomes 14. Results are limited to 0
// to 15, and NaN becomes 0.
TEST(SampleLocations, PositionBytesAndWords)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<Loc> locations;
        uint32_t word;
    } cases[] = {
        {"centre", {{0.5F, 0.5F}}, 136},
        {"right edge", {{1.0F, 0.0F}}, 15},
        {"clamped both ways", {{-0.25F, 0.99F}}, 240},
        {"just below the last step", {{0.9374F, 0.0625F}}, 0x1E},
        {"NaN", {{nan, nan}}, 0},
        {"two", {{0.25F, 0.75F}, {0.75F, 0.25F}}, 19652},
        {"four", {{0.375F, 0.125F}, {0.875F, 0.375F}, {0.125F, 0.625F}, {0.625F, 0.875F}}, 0xEAA26E26},
        {"none", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Gpu::PackSampleLocations(c.locations.data(), static_cast<uint32_t>(c.locations.size())), c.word);
    }
}

TEST(SampleLocations, CountIsLimitedToFourOnEveryPath)
{
    // The fifth location differs from the rest and would pack to 0xFF, so reading beyond four
    // entries would have something to show.
    std::vector<Loc> eight(8, Loc{0.5F, 0.5F});
    eight[4] = {0.9375F, 0.9375F};
    const uint32_t four = 0x88888888u;
    EXPECT_EQ(Gpu::PackSampleLocations(eight.data(), 8), four);
    // The limit must apply before the array is read, since a count this large reaches far past the
    // eight entries.
    EXPECT_EQ(Gpu::PackSampleLocations(eight.data(), 0xFFFFFFFFu), four);
    EXPECT_EQ(Gpu::PackPipelineSampleLocations(eight.data(), 8, 16), four);
    // The pipeline form takes the smallest of the location count, the last argument and four: 8
    // and 2 give two bytes, 1 and 4 give one.
    EXPECT_EQ(Gpu::PackPipelineSampleLocations(eight.data(), 8, 2), 0x8888u);
    EXPECT_EQ(Gpu::PackPipelineSampleLocations(eight.data(), 1, 4), 0x88u);

    // The dynamic command: a header for one instruction, then the word at
    // state bit 19968.
    InstructionRecorder r;
    GpuWriteDynamicSampleLocations(r.encoder, eight.data(), 8);
    EXPECT_EQ(r.Words(), Cat({{Core::CQ::GetSetDescHeader(1)}, Inst(19968, 32, four)}));
    const Loc two[] = {{0.25F, 0.75F}, {0.75F, 0.25F}};
    InstructionRecorder d;
    GpuWriteDynamicSampleLocations(d.encoder, two, 2);
    EXPECT_EQ(d.Words(), Cat({{Core::CQ::GetSetDescHeader(1)}, Inst(19968, 32, 19652)}));
    // Byte 2496 is bit 19968. Replay is used because these words begin with a group header;
    // ReplayFields takes bare instructions.
    StateImage<8> state(2496);
    state.Replay(d.Words());
    EXPECT_EQ(state.Bits(19968, 32), 19652u);
}
