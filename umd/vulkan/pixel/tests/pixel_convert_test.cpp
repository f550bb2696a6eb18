// Per-texel conversion: the channel conversions and their constants, and
// whole regions between formats through the real format tables.
#include <gtest/gtest.h>
#include <vulkan/vulkan_core.h>

#include <cmath>
#include <limits>
#include <vector>

#include "umd/utils/core/bits.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/pixel/pixel_convert.h"
#include "umd/vulkan/pixel/tests/pixel_test_support.h"

namespace {

using Core::TransferConvertOp;
using Kind = Core::TransferPixelChannelType;

// Only the width and the kind matter to the channel tests, so the other slot fields stay 0.
Core::PixelInfoSlot Channel(Kind kind, uint8_t bits)
{
    return {0, 0, bits, 0, kind};
}

// Runs the chooser for one channel pair, checks its return code against the expected one and hands
// back the conversion. When a failure is expected the returned value carries no meaning. The check
// is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
Core::TransferChannelConversion Choose(Core::PixelInfoSlot s, Core::PixelInfoSlot d, bool clamp = false,
                                       ErrorCode expected = EC_SUCCESS)
{
    Core::TransferChannelConversion c{};
    // The chooser requires a summary, but these tests look only at the conversion itself, so it is
    // dropped on return.
    Core::TransferConversionSummary summary{TransferConvertOp::Copy, TransferConvertOp::Copy, 0};
    EXPECT_EQ(Core::TransferChooseChannelConversion(c, summary, s, d, clamp), expected);
    return c;
}

TEST(PixelConvertTest, UnormRescales)
{
    const struct {
        uint8_t from, to;
        bool useDouble;
        // The expected values equal (value * multiplier) >> shift with the fraction cut off. From
        // 16 to 8 bits, 257 * 65281 = 2^24 + 1 gives 1, and 32768 gives 127.5 and so 127. From 8
        // to 16 bits the factor 65535 / 255 = 257 is exact and needs no shift.
        uint64_t multiplier;
        uint32_t shift;
        std::vector<std::pair<uint32_t, uint32_t>> values;
    } cases[] = {
        {16, 8, false, 65281, 24, {{65535, 255}, {32768, 127}, {0, 0}, {257, 1}}},
        {8, 16, false, 257, 0, {{255, 65535}, {1, 257}, {128, 32896}}},
        {10, 8, false, 1021, 12, {{1023, 255}, {512, 127}}},
        {5, 8, false, 1053, 7, {{31, 255}, {16, 131}, {0, 0}}},
        {2, 8, false, 85, 0, {{3, 255}, {1, 85}}},
        {24, 32, true, 0, 0, {{16777215, 4294967295u}, {0, 0}}},
        {32, 24, true, 0, 0, {{4294967295u, 16777215}, {0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.from) << " to " << int(c.to));
        const Core::TransferChannelConversion conversion =
            Choose(Channel(Kind::Unorm, c.from), Channel(Kind::Unorm, c.to));
        EXPECT_EQ(conversion.op, TransferConvertOp::RescaleUnorm);
        EXPECT_EQ(conversion.useDouble, c.useDouble);
        // Pairs that go through double have no integer constants to compare, and the zeros in
        // their table rows are only fillers.
        if (!c.useDouble) {
            EXPECT_EQ(conversion.multiplier, c.multiplier);
            EXPECT_EQ(conversion.shift, c.shift);
        }
        for (const auto& [in, out] : c.values) {
            EXPECT_EQ(Core::TransferApplyChannelConversion(conversion, in), out) << in;
        }
    }
}

// Channel values enter and leave a conversion as raw bits in a uint32_t, so float cases can share
// one table with the integer ones.
uint32_t F32(float f)
{
    return F32ToU32(f);
}

TEST(PixelConvertTest, FloatAndIntegerConversions)
{
    // A quiet NaN. It must become 0 on the way to unorm, but pass through the depth clamp with its
    // bits unchanged.
    const uint32_t nan = 0x7FC00000;
    const struct {
        const char* name;
        Core::PixelInfoSlot src, dst;
        // The flag changes which op is chosen: a 32-bit float to a 32-bit float is a plain Copy
        // without it and a ConvertFloat with it.
        bool clamp;
        TransferConvertOp op;
        // Float to unorm rounds instead of truncating: 0.5 * 255 = 127.5 gives 128, and half
        // 0x3800 (0.5) gives 32768. Signed values are read at their own width: 0x80 as sint8 is
        // -128 and widens to 0xFF80, while 0x10000 - 300 as sint16 is -300 and clamps to 0x80. The
        // value 1.0 in the small floats is an exponent of 15 above the mantissa, so 15 << 10 =
        // 0x3C00, 15 << 6 = 0x3C0 and 15 << 5 = 0x1E0.
        std::vector<std::pair<uint32_t, uint32_t>> values;
    } cases[] = {
        {"float to unorm8", Channel(Kind::Float, 32), Channel(Kind::Unorm, 8), false, TransferConvertOp::FloatToUnorm,
         {{F32(0.5f), 128}, {F32(-1.0f), 0}, {F32(1.5f), 255}, {nan, 0}, {F32(0.0f), 0}, {F32(1.0f), 255}}},
        {"half to unorm16", Channel(Kind::Float, 16), Channel(Kind::Unorm, 16), false, TransferConvertOp::FloatToUnorm,
         {{0x3C00, 65535}, {0x3800, 32768}, {0xBC00, 0}}},
        {"unorm8 to half", Channel(Kind::Unorm, 8), Channel(Kind::Float, 16), false, TransferConvertOp::UnormToFloat,
         {{255, 0x3C00}, {0, 0}}},
        {"unorm8 to float", Channel(Kind::Unorm, 8), Channel(Kind::Float, 32), false, TransferConvertOp::UnormToFloat,
         {{255, F32(1.0f)}, {51, F32(0.2f)}}},
        {"float to half", Channel(Kind::Float, 32), Channel(Kind::Float, 16), false, TransferConvertOp::ConvertFloat,
         {{F32(1.0f), 0x3C00}, {F32(-2.0f), 0xC000}}},
        {"half to float", Channel(Kind::Float, 16), Channel(Kind::Float, 32), false, TransferConvertOp::ConvertFloat,
         {{0x3C00, F32(1.0f)}}},
        {"11-bit to float", Channel(Kind::Float, 11), Channel(Kind::Float, 32), false, TransferConvertOp::ConvertFloat,
         {{0x3C0, F32(1.0f)}}},
        {"10-bit to float", Channel(Kind::Float, 10), Channel(Kind::Float, 32), false, TransferConvertOp::ConvertFloat,
         {{0x1E0, F32(1.0f)}}},
        // Depth of a depth/stencil destination: clamped even at equal width.
        {"depth clamp", Channel(Kind::Float, 32), Channel(Kind::Float, 32), true, TransferConvertOp::ConvertFloat,
         {{F32(-0.5f), 0},
          {F32(2.0f), F32(1.0f)},
          {F32(std::numeric_limits<float>::infinity()), F32(1.0f)},
          {F32(0.25f), F32(0.25f)},
          {nan, nan}}},
        {"float copy", Channel(Kind::Float, 32), Channel(Kind::Float, 32), false, TransferConvertOp::Copy,
         {{F32(-0.5f), F32(-0.5f)}}},
        {"uint 16 to 8", Channel(Kind::Uint, 16), Channel(Kind::Uint, 8), false, TransferConvertOp::ClampUint,
         {{300, 255}, {7, 7}}},
        {"uint 8 to 32", Channel(Kind::Uint, 8), Channel(Kind::Uint, 32), false, TransferConvertOp::ClampUint,
         {{255, 255}}},
        {"sint 8 to 16", Channel(Kind::Sint, 8), Channel(Kind::Sint, 16), false, TransferConvertOp::ResizeSint,
         {{0xFF, 0xFFFF}, {0x80, 0xFF80}, {0x7F, 0x7F}}},
        {"sint 16 to 8", Channel(Kind::Sint, 16), Channel(Kind::Sint, 8), false, TransferConvertOp::ResizeSint,
         {{0x10000 - 300, 0x80}, {300, 127}, {0xFFFF, 0xFF}, {0xFF80, 0x80}}},
        {"sint 32 to 8", Channel(Kind::Sint, 32), Channel(Kind::Sint, 8), false, TransferConvertOp::ResizeSint,
         {{0xFFFFFFFF, 0xFF}, {0x80000000, 0x80}, {5, 5}}},
        {"sint 8 to 32", Channel(Kind::Sint, 8), Channel(Kind::Sint, 32), false, TransferConvertOp::ResizeSint,
         {{0xFE, 0xFFFFFFFE}, {0x80, 0xFFFFFF80}}},
        {"snorm copy", Channel(Kind::Snorm, 8), Channel(Kind::Snorm, 8), false, TransferConvertOp::Copy, {{0x81, 0x81}}},
        {"one into snorm8", Channel(Kind::One, 0), Channel(Kind::Snorm, 8), false, TransferConvertOp::Constant,
         {{0, 127}}},
        {"one into unorm10", Channel(Kind::One, 0), Channel(Kind::Unorm, 10), false, TransferConvertOp::Constant,
         {{0, 1023}}},
        {"one into unorm32", Channel(Kind::One, 0), Channel(Kind::Unorm, 32), false, TransferConvertOp::Constant,
         {{0, 0xFFFFFFFF}}},
        {"one into uint", Channel(Kind::One, 0), Channel(Kind::Uint, 16), false, TransferConvertOp::Constant, {{0, 1}}},
        {"one into half", Channel(Kind::One, 0), Channel(Kind::Float, 16), false, TransferConvertOp::Constant,
         {{0, 0x3C00}}},
        {"one into 11-bit float", Channel(Kind::One, 0), Channel(Kind::Float, 11), false, TransferConvertOp::Constant,
         {{0, 0x3C0}}},
        {"one into 10-bit float", Channel(Kind::One, 0), Channel(Kind::Float, 10), false, TransferConvertOp::Constant,
         {{0, 0x1E0}}},
        {"one into float", Channel(Kind::One, 0), Channel(Kind::Float, 32), false, TransferConvertOp::Constant,
         {{0, 0x3F800000}}},
        {"zero into sint", Channel(Kind::Zero, 0), Channel(Kind::Sint, 8), false, TransferConvertOp::Constant,
         {{0, 0}}},
        {"into a constant channel", Channel(Kind::Float, 32), Channel(Kind::One, 0), false, TransferConvertOp::Copy,
         {{5, 5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Core::TransferChannelConversion conversion = Choose(c.src, c.dst, c.clamp);
        EXPECT_EQ(conversion.op, c.op);
        for (const auto& [in, out] : c.values) {
            // For a One or Zero source the input plays no part, and the table passes 0. One
            // becomes the largest value of a normalized channel, such as 127 for snorm8, but the
            // plain integer 1 for a uint channel.
            EXPECT_EQ(Core::TransferApplyChannelConversion(conversion, in), out) << std::hex << in;
        }
    }
}

// Equal width is not enough for a raw copy: uint8 to unorm8 is refused although both hold 8 bits.
// The pairs mix integer with normalized or float kinds, or signed with unsigned, start from an
// undefined kind, or resize snorm, which is accepted only as a copy at equal width in the test
// above.
TEST(PixelConvertTest, UnsupportedChannelPairs)
{
    const struct {
        Kind src;
        uint8_t srcBits;
        Kind dst;
        uint8_t dstBits;
    } cases[] = {
        {Kind::Uint, 8, Kind::Unorm, 8},  {Kind::Sint, 8, Kind::Snorm, 8},  {Kind::Snorm, 8, Kind::Snorm, 16},
        {Kind::Unorm, 8, Kind::Uint, 8},  {Kind::Float, 32, Kind::Sint, 32}, {Kind::Undefined, 8, Kind::Unorm, 8},
        {Kind::Unorm, 8, Kind::Snorm, 8}, {Kind::Sint, 8, Kind::Uint, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.src) << "/" << int(c.srcBits) << " to " << int(c.dst) << "/"
                                        << int(c.dstBits));
        // Choose() itself checks for EC_FAILURE, so its result is ignored here.
        Choose(Channel(c.src, c.srcBits), Channel(c.dst, c.dstBits), false, EC_FAILURE);
    }
}

// The array's data pointer refers into the bytes vector of the same object. Moving a Side keeps
// the pointer valid because the vector's heap buffer moves along. A copied Side would still point
// at the original's buffer, and resizing bytes could leave the pointer dangling.
struct Side {
    Core::PixelArray array;
    std::vector<uint8_t> bytes;
};

// Builds a surface with tightly packed rows around the given bytes. It does not check that they
// are enough for width x height texels, so the caller has to size them or convert a smaller
// extent.
Side Linear(VkFormat format, uint32_t width, uint32_t height, std::vector<uint8_t> bytes)
{
    Side s{};
    s.bytes = std::move(bytes);
    // The pointer has to be taken after the move, from the vector that the returned Side owns.
    s.array.data = s.bytes.data();
    s.array.format = PixelTest::FormatOf(format, 0);
    if (Core::FormatQuery::IsDepthStencilFormat(format)) {
        // The copies pass their own swizzle for a depth or stencil aspect.
        const uint32_t oneComponent[4] = {0, 4, 4, 5};
        std::memcpy(s.array.format.swizzle, oneComponent, sizeof(oneComponent));
    }
    // This is 0 for a format without a clump size, and then both steps become 0 as well. The
    // refusal test below replaces the steps in that case.
    const uint32_t texel = Core::SurfaceFormatGetBitsPerClump(s.array.format, 0) / 8;
    s.array.xStepBits = static_cast<int32_t>(texel * 8);
    s.array.blockBytes = texel;
    // There is no row padding: a 20-texel RGBA8 row steps 80 bytes, given here as 640 bits.
    s.array.yStepBits = static_cast<int32_t>(texel * width * 8);
    s.array.size = {width, height, 1};
    return s;
}

TEST(PixelConvertTest, RegionsBetweenFormats)
{
    const struct {
        const char* name;
        VkFormat src;
        std::vector<uint8_t> in;
        VkFormat dst;
        // The bytes are in memory order. Magenta in R5G6B5 is 0xF81F and so reads 1F F8, and green
        // is 0x07E0. Widening R8 fills green and blue with 0 and alpha with 255. The UINT input 2C
        // 01 is 300, which clamps to 255.
        std::vector<uint8_t> out;
    } cases[] = {
        {"RGBA8 to BGRA8", VK_FORMAT_R8G8B8A8_UNORM, {1, 2, 3, 4, 5, 6, 7, 8}, VK_FORMAT_B8G8R8A8_UNORM,
         {3, 2, 1, 4, 7, 6, 5, 8}},
        {"R8 to RGBA8", VK_FORMAT_R8_UNORM, {9, 200}, VK_FORMAT_R8G8B8A8_UNORM, {9, 0, 0, 255, 200, 0, 0, 255}},
        {"RGBA8 to R5G6B5", VK_FORMAT_R8G8B8A8_UNORM, {255, 0, 255, 9, 0, 255, 0, 9}, VK_FORMAT_R5G6B5_UNORM_PACK16,
         {0x1F, 0xF8, 0xE0, 0x07}},
        {"RGBA8 to half RGBA", VK_FORMAT_R8G8B8A8_UNORM, {255, 0, 255, 0}, VK_FORMAT_R16G16B16A16_SFLOAT,
         {0x00, 0x3C, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x00}},
        {"R16 UINT to R8 UINT", VK_FORMAT_R16_UINT, {0x2C, 0x01, 0x07, 0x00}, VK_FORMAT_R8_UINT, {255, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Side src = Linear(c.src, 2, 1, c.in);
        const uint32_t dstTexel = Core::SurfaceFormatGetBitsPerClump(PixelTest::FormatOf(c.dst, 0), 0) / 8;
        Side dst = Linear(c.dst, 2, 1, std::vector<uint8_t>(2 * dstTexel, 0xEE));
        // Some inputs hold fewer than the two texels the surface declares. The half-float case has
        // 4 bytes of RGBA8, which is one texel, so the extent shrinks to 1 and the source is not
        // read past its end.
        const uint32_t texels = std::min<uint32_t>(2, static_cast<uint32_t>(c.in.size()) /
                                                           (Core::SurfaceFormatGetBitsPerClump(src.array.format, 0) / 8));
        ASSERT_EQ(Core::TransferConvert(dst.array, src.array, {texels, 1, 1}), EC_SUCCESS);
        // Only the converted texels are compared, as a second destination texel may still hold the
        // 0xEE fill.
        std::vector<uint8_t> got(dst.bytes.begin(), dst.bytes.begin() + texels * dstTexel);
        EXPECT_EQ(got, c.out);
    }
}

// X8_D24 written from a float depth: the X byte is written as 0.
TEST(PixelConvertTest, UncoveredBitsAreWrittenAsZero)
{
    const float depth = 1.0f;
    std::vector<uint8_t> in(4);
    std::memcpy(in.data(), &depth, 4);
    Side src = Linear(VK_FORMAT_D32_SFLOAT, 1, 1, in);
    Side dst = Linear(VK_FORMAT_X8_D24_UNORM_PACK32, 1, 1, std::vector<uint8_t>(4, 0xEE));
    ASSERT_EQ(Core::TransferConvert(dst.array, src.array, {1, 1, 1}), EC_SUCCESS);
    // Depth 1.0 becomes 0xFFFFFF in the low 24 bits, which are the first three bytes in
    // little-endian memory. The last byte is the X part, and its change from 0xEE to 0 shows that
    // it is written and not preserved.
    EXPECT_EQ(dst.bytes, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0x00}));
}

TEST(PixelConvertTest, DepthIsClampedIntoADepthStencilDestination)
{
    // One value below the range, one above, one inside that must pass unchanged, and infinity,
    // which must end at 1.
    const float in[4] = {-0.5f, 2.0f, 0.25f, std::numeric_limits<float>::infinity()};
    Side src = Linear(VK_FORMAT_D32_SFLOAT, 4, 1,
                      std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(in), reinterpret_cast<const uint8_t*>(in) + 16));
    src.array.format.stencilEnable = true;
    Side dst = Linear(VK_FORMAT_D32_SFLOAT, 4, 1, std::vector<uint8_t>(16, 0xEE));
    // Source and destination are the same 32-bit float format, a pair that the channel test copies
    // unchanged when no clamp is asked for. The out-of-range values below therefore show whether
    // the clamp was applied.
    dst.array.format.stencilEnable = true;
    ASSERT_EQ(Core::TransferConvert(dst.array, src.array, {4, 1, 1}), EC_SUCCESS);
    float out[4];
    std::memcpy(out, dst.bytes.data(), 16);
    EXPECT_EQ(out[0], 0.0f);
    // Negative zero compares equal to 0.0f, so the check above would let it pass. The sign bit has
    // to be clear as well.
    EXPECT_FALSE(std::signbit(out[0]));
    EXPECT_EQ(out[1], 1.0f);
    EXPECT_EQ(out[2], 0.25f);
    EXPECT_EQ(out[3], 1.0f);
}

// Every refusal comes before the first write.
TEST(PixelConvertTest, RefusedRegionsWriteNothing)
{
    const struct {
        const char* name;
        VkFormat src;
        VkFormat dst;
        const char* warning;  // null: none expected
    } cases[] = {
        {"uint to unorm", VK_FORMAT_R8G8B8A8_UINT, VK_FORMAT_R8G8B8A8_UNORM, nullptr},
        {"sint to snorm", VK_FORMAT_R8G8B8A8_SINT, VK_FORMAT_R8G8B8A8_SNORM, nullptr},
        {"snorm 8 to 16", VK_FORMAT_R8_SNORM, VK_FORMAT_R16_SNORM, nullptr},
        {"R64", VK_FORMAT_R64_UINT, VK_FORMAT_R64_UINT, nullptr},
        {"scaled source", VK_FORMAT_R8G8B8A8_USCALED, VK_FORMAT_R8G8B8A8_UNORM, "Channel 0 is undefined (bad swizzle)"},
        {"scaled destination", VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SSCALED,
         "Channel 0 is undefined (bad swizzle)"},
        {"compressed", VK_FORMAT_BC1_RGBA_UNORM_BLOCK, VK_FORMAT_R8G8B8A8_UNORM, nullptr},
        {"shared exponent", VK_FORMAT_E5B9G9R9_UFLOAT_PACK32, VK_FORMAT_R8G8B8A8_UNORM, nullptr},
        {"no view format", VK_FORMAT_UNDEFINED, VK_FORMAT_R8G8B8A8_UNORM, "Bad view format 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 256 bytes give each of the 16 texels 16 bytes, more than the 8 that the largest format
        // in the table needs.
        Side src = Linear(c.src, 4, 4, PixelTest::RandomBytes(256, 3));
        // A format without a clump size would leave zero steps. Ordinary 32-bit steps keep the
        // geometry plausible, so that the format is what sets the case apart.
        if (Core::SurfaceFormatGetBitsPerClump(src.array.format, 0) == 0) {
            src.array.xStepBits = 32;
            src.array.yStepBits = 4 * 32;
        }
        Side dst = Linear(c.dst, 4, 4, std::vector<uint8_t>(256, 0xEE));
        TestSupport::LogLines lines;
        EXPECT_EQ(Core::TransferConvert(dst.array, src.array, {4, 4, 1}), EC_FAILURE);
        // The whole buffer is compared, so a conversion that wrote some texels before noticing the
        // bad channel would fail here.
        EXPECT_EQ(dst.bytes, std::vector<uint8_t>(256, 0xEE));
        // Cases with a null warning are checked by return code and bytes alone.
        if (c.warning != nullptr) {
            EXPECT_EQ(lines.Count("CORE", "WARNING", c.warning), 1);
        }
    }

    // A zero extent writes nothing and succeeds, whatever the formats.
    Side src = Linear(VK_FORMAT_R8G8B8A8_UINT, 4, 4, PixelTest::RandomBytes(64, 4));
    Side dst = Linear(VK_FORMAT_R8G8B8A8_UINT, 4, 4, std::vector<uint8_t>(64, 0xEE));
    // Each axis is zero in turn, depth included. The calls can share one destination because none
    // of them may change it.
    for (const Dimensions extent : {Dimensions{0, 4, 1}, Dimensions{4, 0, 1}, Dimensions{4, 4, 0}}) {
        EXPECT_EQ(Core::TransferConvert(dst.array, src.array, extent), EC_SUCCESS);
        EXPECT_EQ(dst.bytes, std::vector<uint8_t>(64, 0xEE));
    }
}

// A conversion between a block layout and linear rows walks both with
// the clump ranges: the texels land where the reorder puts them.
TEST(PixelConvertTest, ConvertsIntoABlockLayout)
{
    const std::vector<uint8_t> rgba = PixelTest::RandomBytes(20 * 18 * 4, 5);
    Side src = Linear(VK_FORMAT_R8G8B8A8_UNORM, 20, 18, rgba);
    Side dst{};
    // 20x18 texels touch 2x2 blocks of 16x16 texels, and each block takes 16 * 16 * 4 = 1024
    // bytes. That makes 4096 bytes, so the buffer has room to spare.
    dst.bytes.assign(4 * 4096, 0xEE);
    dst.array.data = dst.bytes.data();
    dst.array.format = PixelTest::FormatOf(VK_FORMAT_B8G8R8A8_UNORM, 1);
    // In a block layout a step covers a whole block and not a texel: 32 * 256 bits are 1024 bytes,
    // the same as blockBytes. The y step is one row of two blocks, 2048 bytes, where the linear
    // source steps a single texel row.
    dst.array.xStepBits = 32 * 256;
    dst.array.blockBytes = 1024;
    dst.array.yStepBits = 2 * 1024 * 8;
    dst.array.size = {20, 18, 1};
    ASSERT_EQ(Core::TransferConvert(dst.array, src.array, {20, 18, 1}), EC_SUCCESS);
    for (uint32_t y = 0; y < 18; ++y) {
        for (uint32_t x = 0; x < 20; ++x) {
            // The address is the block row, then the block column, then the texel's slot within
            // the block. Texel (17, 16) lies in block (1, 1), which starts at 2048 + 1024 = byte
            // 3072.
            const size_t at = (y / 16) * 2048 + (x / 16) * 1024 + PixelTest::BlockSlot(x, y) * 4;
            const uint8_t* s = &rgba[(y * 20 + x) * 4];
            // RGBA to BGRA swaps the first and third bytes, so the test covers the channel
            // reordering and the block addressing together.
            const uint8_t expected[4] = {s[2], s[1], s[0], s[3]};
            ASSERT_EQ(0, std::memcmp(&dst.bytes[at], expected, 4)) << x << "," << y;
        }
    }
}

}  // namespace
