// The shared channel conversions against the worked examples of both
// drivers' descriptions, value for value.
#include <gtest/gtest.h>

#include <cstdint>

#include "umd/pixel/channel_convert.h"
#include "umd/utils/core/gpu_float.h"

namespace {

using namespace Gpu::Pixel;

// Feeds tables of channel pairs and raw values through the choice and then the application, and
// compares exact bits. The two adapters here wrap the GpuFloat helpers as a FloatCodec, so the
// float results also depend on that library. One test looks inside the record at the rescale
// constants, one checks only final values, one checks refused pairs, and the last calls
// RecodeFloat directly.
uint32_t ToSingle(uint32_t bits, uint32_t width)
{
    const auto narrow = static_cast<unsigned short>(bits);
    return width == 10 ? Utils::GpuFloat_5_5_To_1_8_23(narrow)
                       : width == 11 ? Utils::GpuFloat_5_6_To_1_8_23(narrow) : Utils::GpuFloat_1_5_10_To_1_8_23(narrow);
}

uint32_t FromSingle(uint32_t single, uint32_t width)
{
    // Any width other than 10 or 11 is taken as 16. That is enough because RecodeFloat handles 32
    // bits itself and calls the codec only for 10, 11 and 16.
    return width == 10 ? Utils::GpuFloat_1_8_23ToGpuFloat_5_5(single)
                       : width == 11 ? Utils::GpuFloat_1_8_23ToGpuFloat_5_6(single)
                                     : Utils::GpuFloat_1_8_23_To_1_5_10(single);
}

constexpr FloatCodec CODEC = {ToSingle, FromSingle};

ChannelDesc Desc(ChannelKind kind, uint8_t bits)
{
    // No fractional bits, so these tests cover plain channels and not the fixed-point shifts.
    return {kind, bits, 0};
}

// One rescale with the constants expected in the record. multiplier and shift are compared only
// when useDouble is false; the 24 to 32 bit row leaves them 0.
struct RescaleCase {
    uint8_t from;
    uint8_t to;
    bool useDouble;
    uint64_t multiplier;
    uint32_t shift;
    uint32_t in;
    uint32_t out;
};

TEST(ChannelConvertTest, UnormRescales)
{
    // Worked for 5 to 8 bits: h is 2 x 5 - 3 = 7, and 255 x 128 / 31 rounds up to 1053. Then 31 x
    // 1053 >> 7 is 255, and 16 x 1053 >> 7 is 131. Midrange inputs are there to show truncation,
    // which the full-scale ones cannot.
    const RescaleCase cases[] = {
        {16, 8, false, 65281, 24, 65535, 255}, {16, 8, false, 65281, 24, 32768, 127},
        {8, 16, false, 257, 0, 255, 65535},    {10, 8, false, 1021, 12, 1023, 255},
        {10, 8, false, 1021, 12, 512, 127},    {5, 8, false, 1053, 7, 31, 255},
        {5, 8, false, 1053, 7, 16, 131},       {2, 8, false, 85, 0, 3, 255},
        {6, 8, false, 4145, 10, 63, 255},      {24, 32, true, 0, 0, 16777215, 4294967295u},
    };
    for (const RescaleCase& r : cases) {
        // The casts make the widths print as numbers; a uint8_t would be streamed as a character.
        SCOPED_TRACE(testing::Message() << int(r.from) << " to " << int(r.to) << " bits, " << r.in);
        ChannelConversion c;
        // Asserted, because the record must not be read or applied after a refusal.
        ASSERT_TRUE(ChooseChannelConversion(c, Desc(ChannelKind::Unorm, r.from), Desc(ChannelKind::Unorm, r.to), false));
        EXPECT_EQ(c.op, ChannelOp::RescaleUnorm);
        EXPECT_EQ(c.useDouble, r.useDouble);
        if (!r.useDouble) {
            EXPECT_EQ(c.multiplier, r.multiplier);
            EXPECT_EQ(c.shift, r.shift);
        }
        EXPECT_EQ(ApplyChannelConversion(c, r.in, CODEC), r.out);
    }
}

// One raw input and its exact expected output. Floats are given as bit patterns, so NaN can be
// compared too, which float equality would not allow.
struct ValueCase {
    const char* what;
    ChannelDesc from;
    ChannelDesc to;
    bool clamp;
    uint32_t in;
    uint32_t out;
};

TEST(ChannelConvertTest, KindsAndClamps)
{
    const ChannelDesc f16 = Desc(ChannelKind::Float, 16);
    const ChannelDesc f32 = Desc(ChannelKind::Float, 32);
    const ChannelDesc u8 = Desc(ChannelKind::Unorm, 8);
    // Signed inputs are written as 16-bit patterns: 0x10000 - 300 is 65236, meaning -300. The
    // input 7 for a zero source shows that the raw value is ignored, while 77 into a constant
    // channel shows that the value passes through as a copy. The NaN rows differ by destination: 0
    // in a normalised channel, kept as NaN in a clamped float.
    const ValueCase cases[] = {
        {"float to unorm8 0.5", f32, u8, false, 0x3F000000, 128},
        {"float to unorm8 -1.0", f32, u8, false, 0xBF800000, 0},
        {"float to unorm8 1.5", f32, u8, false, 0x3FC00000, 255},
        {"float to unorm8 NaN", f32, u8, false, 0x7FC00000, 0},
        {"half to unorm8 NaN", f16, u8, false, 0x7E00, 0},
        {"half to unorm8 1.0", f16, u8, false, 0x3C00, 255},
        {"half to unorm8 0.5", f16, u8, false, 0x3800, 128},
        {"unorm8 to half 255", u8, f16, false, 255, 0x3C00},
        {"unorm8 to half 0", u8, f16, false, 0, 0},
        {"depth -0.5", f32, f32, true, 0xBF000000, 0},
        {"depth 2.0", f32, f32, true, 0x40000000, 0x3F800000},
        {"depth infinity", f32, f32, true, 0x7F800000, 0x3F800000},
        {"depth 0.25", f32, f32, true, 0x3E800000, 0x3E800000},
        {"depth NaN", f32, f32, true, 0x7FC00000, 0x7FC00000},
        {"depth from a half 2.0", f16, f32, true, 0x4000, 0x3F800000},
        {"depth from a half -1.0", f16, f32, true, 0xBC00, 0},
        {"float unclamped 2.0", f16, f32, false, 0x4000, 0x40000000},
        {"sint16 -300 to sint8", Desc(ChannelKind::Sint, 16), Desc(ChannelKind::Sint, 8), false, 0x10000 - 300, 0x80},
        {"sint16 300 to sint8", Desc(ChannelKind::Sint, 16), Desc(ChannelKind::Sint, 8), false, 300, 127},
        {"sint16 -5 to sint8", Desc(ChannelKind::Sint, 16), Desc(ChannelKind::Sint, 8), false, 0x10000 - 5, 0xFB},
        {"uint16 300 to uint8", Desc(ChannelKind::Uint, 16), Desc(ChannelKind::Uint, 8), false, 300, 255},
        {"one into unorm8", Desc(ChannelKind::One, 0), u8, false, 0, 255},
        {"one into snorm8", Desc(ChannelKind::One, 0), Desc(ChannelKind::Snorm, 8), false, 0, 127},
        {"one into half", Desc(ChannelKind::One, 0), f16, false, 0, 0x3C00},
        {"one into 11-bit float", Desc(ChannelKind::One, 0), Desc(ChannelKind::Float, 11), false, 0, 0x3C0},
        {"one into 10-bit float", Desc(ChannelKind::One, 0), Desc(ChannelKind::Float, 10), false, 0, 0x1E0},
        {"one into uint", Desc(ChannelKind::One, 0), Desc(ChannelKind::Uint, 8), false, 0, 1},
        {"zero into half", Desc(ChannelKind::Zero, 0), f16, false, 7, 0},
        {"into a constant channel", u8, Desc(ChannelKind::One, 0), false, 77, 77},
    };
    for (const ValueCase& v : cases) {
        SCOPED_TRACE(v.what);
        ChannelConversion c;
        // Most rows leave clamp false; float to unorm8 still limits -1.0 to 0 and 1.5 to 255,
        // because that operation clamps by itself.
        ASSERT_TRUE(ChooseChannelConversion(c, v.from, v.to, v.clamp));
        EXPECT_EQ(ApplyChannelConversion(c, v.in, CODEC), v.out);
    }
}

TEST(ChannelConvertTest, PairsThatDoNotConvert)
{
    const ChannelDesc u8 = Desc(ChannelKind::Unorm, 8);
    // Equal widths do not help when the kinds differ, and signed normalised is refused even for a
    // mere widening to 16 bits. A constant source has a value for the other kinds but is refused
    // for an undefined destination.
    const struct {
        ChannelDesc from;
        ChannelDesc to;
    } pairs[] = {
        {Desc(ChannelKind::Snorm, 8), u8},
        {Desc(ChannelKind::Snorm, 8), Desc(ChannelKind::Snorm, 16)},
        {Desc(ChannelKind::Uint, 8), u8},
        {Desc(ChannelKind::Sint, 8), Desc(ChannelKind::Uint, 8)},
        {u8, Desc(ChannelKind::Sint, 8)},
        {Desc(ChannelKind::Float, 32), Desc(ChannelKind::Sint, 32)},
        {Desc(ChannelKind::Undefined, 8), u8},
        {Desc(ChannelKind::One, 0), Desc(ChannelKind::Undefined, 8)},
    };
    for (const auto& p : pairs) {
        ChannelConversion c;
        // A scoped enum has no stream output of its own, hence the casts in the message.
        EXPECT_FALSE(ChooseChannelConversion(c, p.from, p.to, false))
            << static_cast<int>(p.from.kind) << " to " << static_cast<int>(p.to.kind);
    }
    // The identical signed normalised channel is a copy.
    ChannelConversion c;
    // The counterpart to the two refused signed normalised pairs above: kind and width both match,
    // so the early copy path accepts it.
    ASSERT_TRUE(ChooseChannelConversion(c, Desc(ChannelKind::Snorm, 8), Desc(ChannelKind::Snorm, 8), false));
    EXPECT_EQ(c.op, ChannelOp::Copy);
}

TEST(ChannelConvertTest, RecodeFloat)
{
    // 1.0 and 0.5 are exact in these encodings, so the expected bits do not depend on how the
    // codec rounds.
    EXPECT_EQ(RecodeFloat(0x3F800000, 32, 16, false, CODEC), 0x3C00u);
    EXPECT_EQ(RecodeFloat(0x3800, 16, 32, false, CODEC), 0x3F000000u);
    EXPECT_EQ(RecodeFloat(0x3F800000, 32, 11, false, CODEC), 0x3C0u);
    EXPECT_EQ(RecodeFloat(0x3F800000, 32, 10, false, CODEC), 0x1E0u);
    // 12 is not a float width, so the widened value is dropped and the original bits are returned,
    // not the single.
    EXPECT_EQ(RecodeFloat(0x1234, 16, 12, false, CODEC), 0x1234u) << "unknown destination keeps the input";
    // The clamp is on but plays no part: the unread source leaves zero, which is already within
    // range.
    EXPECT_EQ(RecodeFloat(0x40000000, 12, 32, true, CODEC), 0u) << "unknown source reads as 0";
}

}  // namespace
