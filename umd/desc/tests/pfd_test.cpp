/*
 * Pins the bit layout of the 64-bit Pfd elements and the translations that produce their field
 * values. The setters take the element's base in bits, so the same code serves state addresses and
 * a Pso inside a command area. They run against an instruction recorder, which shows address,
 * width and value; against memory filled with ones, which shows what survives around a field; and
 * against an encoder that lists its writes, which shows whether a field was split. The translators
 * are checked on plain numbers.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <limits>

#include "umd/desc/pfd.h"
#include "desc_recorder.h"
#include "test_support.h"

using PfdEncoder = Core::PayloadEncoder<2, Core::CommandPayloads>;
namespace Pfd = DescLayout::Pfd;

namespace {

// Element 0 starts 64 bits into the Isd: 22880 + 64 = 22944.
constexpr unsigned PFD0 = Pfd::STATE_BASE_BIT;

// The Pfd array of a readback command area's Pso (at byte 128), one
// element filled with a pattern.
struct Element {
    std::array<uint8_t, 1024> area;
    PfdEncoder enc{nullptr, area.data(), area.size(), 0};
    // Element 3 has neighbours on both sides, so reading a few bits past a field stays in filled
    // memory. Its base is 1024 + 1888 + 64 + 3 * 64 = 3168, counted from the start of the area
    // because the encoder's base is 0.
    unsigned base = GpuIsdGetPfdArrayElemOffset(3, 1024 + DescLayout::Pso::Isd::offset);
    explicit Element(uint8_t fill) { area.fill(fill); }
    uint64_t Bits(unsigned offset, unsigned width) const
    {
        return DescLayout::GetBits(area.data(), base + offset, width);
    }
};

}  // namespace

TEST(Pfd, EveryFieldIsOneInstructionAtItsBits)
{
    EXPECT_EQ(PFD0, 22944u);
    struct Case {
        const char* name;
        std::function<void(InstructionRecorder&, unsigned)> write;
        unsigned offset;
        // Width of the write, which can exceed the field. ReductOp is a two-bit value but is
        // written seven bits wide, up to the end of the element.
        unsigned writeWidth;
        unsigned value;
    } cases[] = {
        {"AttrIndex", [](auto& r, unsigned b) { GpuPfdSetAttrIndexEncode(r.encoder, 5u, b); }, 0, 8, 5},
        {"SampleOp", [](auto& r, unsigned b) { GpuPfdSetSampleOpEncode(r.encoder, GPU_PFD_SAMPLE_OP_LOAD, b); }, 8, 4, 3},
        {"InterpolationMode",
         [](auto& r, unsigned b) { GpuPfdSetInterpolationModeEncode(r.encoder, GPU_PFD_INTERPOLATION_LINEAR, b); }, 12, 2,
         1},
        {"InterpolationLocation",
         [](auto& r, unsigned b) { GpuPfdSetInterpolationLocationEncode(r.encoder, GPU_PFD_LOCATION_SAMPLE, b); }, 14, 2,
         2},
        {"WaitStationFlag",
         [](auto& r, unsigned b) { GpuPfdSetWaitStationFlagEncode(r.encoder, GpuPfdWaitStationFlag{3}, b); }, 16, 2, 3},
        {"SubWaitStationId", [](auto& r, unsigned b) { GpuPfdSetSubWaitStationIdEncode(r.encoder, 6u, b); }, 18, 3, 6},
        {"TargetVgprSize",
         [](auto& r, unsigned b) { GpuPfdSetTargetVgprSizeEncode(r.encoder, GPU_PFD_VGPR_32BIT, b); }, 22, 2, 1},
        {"Tsharp", [](auto& r, unsigned b) { GpuPfdSetTsharpEncode(r.encoder, 9u, b); }, 24, 4, 9},
        {"Ssharp", [](auto& r, unsigned b) { GpuPfdSetSsharpEncode(r.encoder, 15u, b); }, 28, 4, 15},
        {"BypassDestination",
         [](auto& r, unsigned b) { GpuPfdSetBypassDestinationEncode(r.encoder, GPU_PFD_BYPASS_STENCIL, b); }, 32, 2, 3},
        {"WriteMask", [](auto& r, unsigned b) { GpuPfdSetWriteMaskEncode(r.encoder, 15u, b); }, 34, 4, 15},
        {"Imms", [](auto& r, unsigned b) { GpuPfdSetImmsEncode(r.encoder, 1024u, b); }, 39, 11, 1024},
        {"ReuseMode", [](auto& r, unsigned b) { GpuPfdSetReuseModeEncode(r.encoder, GpuPfdReuseMode{2}, b); }, 55, 2, 2},
        {"ReductOp", [](auto& r, unsigned b) { GpuPfdSetReductOpEncode(r.encoder, GpuPfdReductOp{3}, b); }, 57, 7, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first and the eighth element, at 22944 and 23392, so a wrong stride would show.
        for (unsigned element : {0u, 7u}) {
            InstructionRecorder r;
            const unsigned base = GpuIsdGetPfdArrayElemOffset(element, 22880);
            c.write(r, base);
            EXPECT_EQ(r.Words(), Inst(base + c.offset, c.writeWidth, c.value)) << element;
        }
    }
}

TEST(Pfd, WriteSpansAndCuts)
{
    struct Case {
        const char* name;
        std::function<void(PfdEncoder&, unsigned)> write;
        unsigned offset;
        unsigned width;
        uint64_t expected;
    } cases[] = {
        // 128 keeps bits 0-6 at 0 and sets reserved bit 7.
        {"AttrIndex 128", [](PfdEncoder& e, unsigned b) { GpuPfdSetAttrIndexEncode(e, 128u, b); }, 0, 8, 0x80},
        {"AttrIndex 127", [](PfdEncoder& e, unsigned b) { GpuPfdSetAttrIndexEncode(e, Pfd::ATTR_INDEX_NONE, b); }, 0, 8,
         0x7F},
        // Only the field's 3 bits: 8 becomes 0, reserved bit 21 stays.
        {"SubWaitStationId 8", [](PfdEncoder& e, unsigned b) { GpuPfdSetSubWaitStationIdEncode(e, 8u, b); }, 18, 4,
         0x8},
        {"TargetVgprSize", [](PfdEncoder& e, unsigned b) { GpuPfdSetTargetVgprSizeEncode(e, GPU_PFD_VGPR_16BIT, b); },
         22, 2, 0},
        {"InterpolationMode",
         [](PfdEncoder& e, unsigned b) { GpuPfdSetInterpolationModeEncode(e, GPU_PFD_INTERPOLATION_FLAT, b); }, 8, 8,
         0xCF},
        {"WriteMask 1", [](PfdEncoder& e, unsigned b) { GpuPfdSetWriteMaskEncode(e, 1u, b); }, 32, 8, 0xC7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Ones all around make a write that is too wide visible as cleared bits. For example
        // WriteMask 1 clears bits 34-37 and sets 34 again, which turns the byte at 32 from 0xFF
        // into 0xC7.
        Element el(0xFF);
        c.write(el.enc, el.base);
        EXPECT_EQ(el.Bits(c.offset, c.width), c.expected);
        EXPECT_EQ(el.Bits(c.offset + c.width, 8), 0xFFu);
        // AttrIndex starts at bit 0, where the eight bits below belong to element 2, so only
        // fields from bit 8 on get the lower check.
        if (c.offset >= 8) {
            EXPECT_EQ(el.Bits(c.offset - 8, 8), 0xFFu);
        }
    }
}

TEST(Pfd, ReuseAndReductionClearTheReservedTail)
{
    // ReuseMode takes the low two bits and ReductOp the next two: 3 | 2 << 2 = 11.
    EXPECT_EQ(Pfd::ReuseReduct::Pack(GpuPfdReuseMode{3}, GpuPfdReductOp{2}), 11u);
    static_assert(Pfd::ReuseReduct::offset == 55 && Pfd::ReuseReduct::width == 4 && Pfd::ReuseReduct::writeWidth == 9);

    InstructionRecorder r;
    // The order matters. The group write clears bits 55-63, reserved tail included, and would wipe
    // out a reduction op written before it.
    EncUtil::SetDesc<Core::MergeDesc<Pfd::ReuseReduct>, decltype(r.encoder), unsigned>(r.encoder, 0u, PFD0);
    GpuPfdSetReductOpEncode(r.encoder, GpuPfdReductOp{3}, PFD0);
    EXPECT_EQ(r.Words(), Cat({Inst(22999, 9, 0), Inst(23001, 7, 3)}));
    StateImage<8> state(22944 / 8, 0xFF);
    state.ReplayFields(r.Words());
    // After the replay only ReductOp is left, two bits above the start of the group: 3 << 2 = 12.
    // The five ones below bit 55 show that the clearing did not reach down.
    EXPECT_EQ(state.Bits(22944 + 55, 9), 3u << 2);
    EXPECT_EQ(state.Bits(22944 + 50, 5), 0x1Fu);

    EXPECT_EQ(Gpu::PfdFilterCode(3), 3u);
    // Codes above 3 do not fit the field and fall back to 0 instead of being cut.
    EXPECT_EQ(Gpu::PfdFilterCode(4), 0u);
    EXPECT_EQ(Gpu::PfdFilterCode(0), 0u);
}

TEST(Pfd, ImmediateOperands)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float v;
        unsigned field;
    } cases[] = {
        {0.5F, 32},    {-20.0F, 1024}, {15.99F, 1023}, {-16.0F, 1024}, {15.984375F, 1023}, {-0.5F, 0x7E0},
        {-0.01F, 0},   {0.0F, 0},      {1e30F, 1023},  {-1e30F, 1024}, {nan, 0},
    };
    // The field is an 11-bit two's complement number with six fraction bits: 0.5 * 64 = 32, and
    // -0.5 gives 2048 - 32 = 0x7E0. Values are clamped to -1024..1023 before encoding, -0.01 is
    // truncated toward zero, and NaN becomes 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(Gpu::PfdImmsFromFloat(c.v), c.field);
    }
}

TEST(Pfd, SampleOpTranslation)
{
    // Indexed by the program's code. The two numberings differ, so code 2 becomes 3, the load
    // operation, and a code past the table gives 0.
    const unsigned expected[] = {0, 5, 3, 4, 1, 2, 6};
    for (unsigned code = 0; code < 7; ++code) {
        SCOPED_TRACE(code);
        EXPECT_EQ(Gpu::PfdSampleOpFromProgram(code), expected[code]);
    }
    EXPECT_EQ(Gpu::PfdSampleOpFromProgram(7), 0u);
}

TEST(Pfd, NoFieldSplitsAtTheBasesInUse)
{
    // Ssharp ends exactly on a word boundary at a base 32 past one.
    for (unsigned base : {PFD0, PFD0 + 64 * 7, 1024u + 1888u + 64u}) {
        SCOPED_TRACE(base);
        RecordingEncoder<2> r;
        GpuPfdSetSsharpEncode(r, 15u, base);
        GpuPfdSetImmsEncode(r, 1023u, base);
        GpuPfdSetReductOpEncode(r, GpuPfdReductOp{1}, base);
        // Three setters and three writes: a split field would have added a fourth.
        ASSERT_EQ(r.writes.size(), 3u);
        EXPECT_EQ(r.writes[0].carrierBits, 8u);
    }
}
