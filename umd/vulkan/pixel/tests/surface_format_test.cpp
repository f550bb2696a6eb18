// Surface formats: the per-channel layout of the surface formats, the block
// shapes of every layout, the fake alpha, and the dimension arithmetic.
#include <gtest/gtest.h>
#include <vulkan/vulkan_core.h>

#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/pixel/surface_format.h"
#include "umd/vulkan/pixel/tests/pixel_test_support.h"

namespace {

using Core::DimensionsLog2;
using Core::SurfaceFormat;
using Core::SurfaceFormatPixelInfo;
using Kind = Core::TransferPixelChannelType;

// Where one channel is expected to sit: which element of the texel, how far up inside that
// element, how wide, and how it is read. Red of R5G6B5 is {0, 11, 5, U}, the top five bits of the
// only element, while green of R8G8 is {1, 0, 8, U}, all of the second byte.
struct ChannelCase {
    uint8_t element;
    uint8_t shift;
    uint8_t bits;
    Kind type;
};

// A channel that takes no bits from the texel. The position fields are compared like those of any
// other channel, so the query has to report element, shift and width as 0 here, not just the right
// kind.
constexpr ChannelCase Constant(Kind kind)
{
    return {0, 0, 0, kind};
}

// The pixel info of each format with its view format's default swizzle.
TEST(SurfaceFormatTest, PixelInfoOfTheDefaultSwizzle)
{
    const Kind U = Kind::Unorm;
    const Kind F = Kind::Float;
    const struct {
        VkFormat format;
        uint8_t count;
        // Log2 of the bits in one element, so 3 is a byte and 5 a 32-bit word. Count and log2
        // together give the texel size: R8G8B8 is 3 elements of 1 << 3 bits, 24 in all.
        uint8_t log2;
        // Listed as red, green, blue, alpha after the swizzle, not in memory order. That is why
        // B8G8R8A8 starts with element 2: its red is the third byte.
        ChannelCase channels[4];
    } cases[] = {
        {VK_FORMAT_R5G6B5_UNORM_PACK16, 1, 4, {{0, 11, 5, U}, {0, 5, 6, U}, {0, 0, 5, U}, Constant(Kind::One)}},
        {VK_FORMAT_A1R5G5B5_UNORM_PACK16, 1, 4, {{0, 10, 5, U}, {0, 5, 5, U}, {0, 0, 5, U}, {0, 15, 1, U}}},
        {VK_FORMAT_R4G4B4A4_UNORM_PACK16, 1, 4, {{0, 12, 4, U}, {0, 8, 4, U}, {0, 4, 4, U}, {0, 0, 4, U}}},
        {VK_FORMAT_A2R10G10B10_UNORM_PACK32, 1, 5, {{0, 20, 10, U}, {0, 10, 10, U}, {0, 0, 10, U}, {0, 30, 2, U}}},
        {VK_FORMAT_A2B10G10R10_UNORM_PACK32, 1, 5, {{0, 0, 10, U}, {0, 10, 10, U}, {0, 20, 10, U}, {0, 30, 2, U}}},
        {VK_FORMAT_R8G8_UNORM, 2, 3, {{0, 0, 8, U}, {1, 0, 8, U}, Constant(Kind::Zero), Constant(Kind::One)}},
        {VK_FORMAT_R8G8B8_UNORM, 3, 3, {{0, 0, 8, U}, {1, 0, 8, U}, {2, 0, 8, U}, Constant(Kind::One)}},
        {VK_FORMAT_B8G8R8A8_UNORM, 4, 3, {{2, 0, 8, U}, {1, 0, 8, U}, {0, 0, 8, U}, {3, 0, 8, U}}},
        {VK_FORMAT_R16G16B16A16_SFLOAT, 4, 4, {{0, 0, 16, F}, {1, 0, 16, F}, {2, 0, 16, F}, {3, 0, 16, F}}},
        {VK_FORMAT_R32G32B32_SFLOAT, 3, 5, {{0, 0, 32, F}, {1, 0, 32, F}, {2, 0, 32, F}, Constant(Kind::One)}},
        {VK_FORMAT_B10G11R11_UFLOAT_PACK32, 1, 5, {{0, 0, 11, F}, {0, 11, 11, F}, {0, 22, 10, F}, Constant(Kind::One)}},
        // Scaled formats have no kind the engine converts.
        {VK_FORMAT_R8G8B8A8_USCALED, 4, 3,
         {{0, 0, 8, Kind::Undefined}, {1, 0, 8, Kind::Undefined}, {2, 0, 8, Kind::Undefined},
          {3, 0, 8, Kind::Undefined}}},
        // Depth/stencil formats have no default swizzle: the callers pass theirs.
        {VK_FORMAT_D24_UNORM_S8_UINT, 1, 5,
         {Constant(Kind::Undefined), Constant(Kind::Undefined), Constant(Kind::Undefined),
          Constant(Kind::Undefined)}},
        {VK_FORMAT_D32_SFLOAT_S8_UINT, 1, 5,
         {Constant(Kind::Undefined), Constant(Kind::Undefined), Constant(Kind::Undefined),
          Constant(Kind::Undefined)}},
        // One 64-bit element, which the per-texel path refuses.
        {VK_FORMAT_R64_UINT, 1, 6, {{0, 0, 64, Kind::Uint}, Constant(Kind::Zero), Constant(Kind::Zero),
                                    Constant(Kind::One)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        const SurfaceFormat format = PixelTest::FormatOf(c.format, 0);
        // Value-initialised, so a field the query leaves alone compares as zero and not as an
        // indeterminate value.
        SurfaceFormatPixelInfo info{};
        Core::SurfaceFormatGetPixelInfo(format, info);
        EXPECT_EQ(info.elementCount, c.count);
        EXPECT_EQ(info.elementLog2Bits, c.log2);
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(info.channels[i].element, c.channels[i].element);
            EXPECT_EQ(info.channels[i].shift, c.channels[i].shift);
            EXPECT_EQ(info.channels[i].bits, c.channels[i].bits);
            // The same for each format in the table, so it has no column of its own.
            EXPECT_EQ(info.channels[i].fractionalBits, 0);
            EXPECT_EQ(info.channels[i].type, c.channels[i].type);
        }
    }
}

// The depth/stencil words: the image format and the two buffer-side ones,
// with the swizzle the copies pass.
TEST(SurfaceFormatTest, PixelInfoOfDepthStencilWords)
{
    const struct {
        // The raw view number is part of the case because the API format alone doesn't settle the
        // layout: 129 and 259 both go with D24_UNORM_S8_UINT, yet put depth at bit 0 and at bit 8.
        uint32_t view;
        VkFormat format;
        // View 260 is the only one here with two elements: depth fills the first 32-bit word, and
        // stencil is the low 8 bits of the second, hence element 1 with shift 0.
        uint8_t count;
        ChannelCase r;
        ChannelCase g;
    } cases[] = {
        {129, VK_FORMAT_D24_UNORM_S8_UINT, 1, {0, 0, 24, Kind::Unorm}, {0, 24, 8, Kind::Uint}},
        // Swizzle codes of 259 count from the top: depth above the stencil byte.
        {259, VK_FORMAT_D24_UNORM_S8_UINT, 1, {0, 8, 24, Kind::Unorm}, {0, 0, 8, Kind::Uint}},
        {260, VK_FORMAT_D32_SFLOAT_S8_UINT, 2, {0, 0, 32, Kind::Float}, {1, 0, 8, Kind::Uint}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.view);
        // Filled in by hand because FormatOf would derive the view format and swizzle from the API
        // format, and this test has to choose both. Codes 0 and 1 pick depth and stencil; the two
        // 4s are the channels expected to be Zero below.
        SurfaceFormat format{c.format, static_cast<Gpu::ViewFormat>(c.view), 0, {0, 1, 4, 4}, true};
        SurfaceFormatPixelInfo info{};
        Core::SurfaceFormatGetPixelInfo(format, info);
        EXPECT_EQ(info.elementCount, c.count);
        EXPECT_EQ(info.elementLog2Bits, 5);
        // Pointers to the two named expectations, so that one loop can index red and green
        // together with info.channels.
        const ChannelCase* expected[2] = {&c.r, &c.g};
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(info.channels[i].element, expected[i]->element);
            EXPECT_EQ(info.channels[i].shift, expected[i]->shift);
            EXPECT_EQ(info.channels[i].bits, expected[i]->bits);
            EXPECT_EQ(info.channels[i].type, expected[i]->type);
        }
        EXPECT_EQ(info.channels[2].type, Kind::Zero);
        // Alpha is Zero here, not One, because its swizzle code is 4. The one-component formats
        // below pass 5 in that place and get One.
        EXPECT_EQ(info.channels[3].type, Kind::Zero);
    }

    // The one-component depth and stencil formats, with the swizzle of one
    // component (the view-format table gives these formats none).
    const struct {
        // Width and element size are separate expectations: X8_D24 has a 32-bit element (log2 5)
        // of which only the low 24 bits belong to a channel.
        VkFormat format;
        uint8_t log2;
        ChannelCase r;
    } single[] = {
        {VK_FORMAT_X8_D24_UNORM_PACK32, 5, {0, 0, 24, Kind::Unorm}},
        {VK_FORMAT_D16_UNORM, 4, {0, 0, 16, Kind::Unorm}},
        {VK_FORMAT_S8_UINT, 3, {0, 0, 8, Kind::Uint}},
    };
    for (const auto& c : single) {
        SCOPED_TRACE(c.format);
        SurfaceFormat format = PixelTest::FormatOf(c.format, 0);
        // Code 0 selects the first component, 4 gives constant zero and 5 constant one. It must
        // replace the swizzle from FormatOf before the query runs, since the channels are resolved
        // through it.
        const uint32_t oneComponent[4] = {0, 4, 4, 5};
        std::memcpy(format.swizzle, oneComponent, sizeof(oneComponent));
        SurfaceFormatPixelInfo info{};
        Core::SurfaceFormatGetPixelInfo(format, info);
        EXPECT_EQ(info.elementCount, 1);
        EXPECT_EQ(info.elementLog2Bits, c.log2);
        EXPECT_EQ(info.channels[0].element, c.r.element);
        EXPECT_EQ(info.channels[0].shift, c.r.shift);
        EXPECT_EQ(info.channels[0].bits, c.r.bits);
        EXPECT_EQ(info.channels[0].type, c.r.type);
        EXPECT_EQ(info.channels[1].type, Kind::Zero);
        EXPECT_EQ(info.channels[3].type, Kind::One);
    }

    // The shared exponent format has no element addressing.
    SurfaceFormatPixelInfo e5{};
    Core::SurfaceFormatGetPixelInfo(PixelTest::FormatOf(VK_FORMAT_E5B9G9R9_UFLOAT_PACK32, 0), e5);
    // An element count of 0 is how a caller can tell that the positions below mean nothing. All
    // three colours report element 0 and shift 0, which taken literally would make them overlap;
    // only the width of 9 and the Float kind describe the format.
    EXPECT_EQ(e5.elementCount, 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(e5.channels[i].element, 0);
        EXPECT_EQ(e5.channels[i].shift, 0);
        EXPECT_EQ(e5.channels[i].bits, 9);
        EXPECT_EQ(e5.channels[i].type, Kind::Float);
    }
    EXPECT_EQ(e5.channels[3].type, Kind::One);
}

// The five predicates work on the queried pixel info, not on the format's name. UNORM, UINT and
// SRGB therefore all count as RGBA, while A2B10G10R10 fails in spite of its 0, 1, 2, 3 swizzle
// because its channels aren't bytes of their own.
TEST(SurfaceFormatTest, ByteLayoutTestsLookAtPositionsAndWidthsOnly)
{
    const struct {
        VkFormat format;
        uint32_t swizzle[4];
        // At most one of these is true per row. Changing the last swizzle code from 3 to 5 makes
        // alpha a constant and moves a four-byte format from its A form to its X form; R8G8B8 also
        // has a constant alpha, but its three elements make it rgb and not rgbx.
        bool rgba, rgbx, bgra, bgrx, rgb;
    } cases[] = {
        {VK_FORMAT_R8G8B8A8_UNORM, {0, 1, 2, 3}, true, false, false, false, false},
        {VK_FORMAT_R8G8B8A8_UINT, {0, 1, 2, 3}, true, false, false, false, false},
        {VK_FORMAT_R8G8B8A8_SRGB, {0, 1, 2, 3}, true, false, false, false, false},
        {VK_FORMAT_R8G8B8A8_UNORM, {0, 1, 2, 5}, false, true, false, false, false},
        {VK_FORMAT_B8G8R8A8_UNORM, {2, 1, 0, 3}, false, false, true, false, false},
        {VK_FORMAT_B8G8R8A8_UNORM, {2, 1, 0, 5}, false, false, false, true, false},
        {VK_FORMAT_R8G8B8_UNORM, {0, 1, 2, 5}, false, false, false, false, true},
        {VK_FORMAT_R16G16_UNORM, {0, 1, 4, 5}, false, false, false, false, false},
        {VK_FORMAT_A2B10G10R10_UNORM_PACK32, {0, 1, 2, 3}, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        SurfaceFormat format = PixelTest::FormatOf(c.format, 0);
        std::memcpy(format.swizzle, c.swizzle, sizeof(c.swizzle));
        SurfaceFormatPixelInfo info{};
        Core::SurfaceFormatGetPixelInfo(format, info);
        EXPECT_EQ(Core::SurfaceFormatIsR8G8B8A8(info), c.rgba);
        EXPECT_EQ(Core::SurfaceFormatIsR8G8B8X8(info), c.rgbx);
        EXPECT_EQ(Core::SurfaceFormatIsB8G8R8A8(info), c.bgra);
        EXPECT_EQ(Core::SurfaceFormatIsB8G8R8X8(info), c.bgrx);
        EXPECT_EQ(Core::SurfaceFormatIsR8G8B8(info), c.rgb);
    }
    // Only the total size counts: 8-8-8-8 and 10-10-10-2 differ in every channel but both take 32
    // bits. R8G8B8 has 24 and so compares unequal.
    EXPECT_TRUE(Core::SurfaceFormatBitsCompareEqual(PixelTest::FormatOf(VK_FORMAT_R8G8B8A8_UNORM, 0),
                                                    PixelTest::FormatOf(VK_FORMAT_A2B10G10R10_UNORM_PACK32, 0)));
    EXPECT_FALSE(Core::SurfaceFormatBitsCompareEqual(PixelTest::FormatOf(VK_FORMAT_R8G8B8A8_UNORM, 0),
                                                     PixelTest::FormatOf(VK_FORMAT_R8G8B8_UNORM, 0)));
}

// Bits per block are the clumps in the block times the bits per clump. A 64x64 tile of 32-bit
// texels has 4096 * 32 = 131072 bits; a 16x16 block has 256 * 32, written 32 << 8.
TEST(SurfaceFormatTest, BlockShapesAndBitsPerBlock)
{
    const Dimensions big{100, 100, 1};
    // Narrower than the 64 clumps of a tile, which makes layout 2 fall back to the block shape of
    // layout 1: 16x16 for R8G8B8A8 and 32x16 for R8.
    const Dimensions narrow{40, 100, 1};
    const struct {
        VkFormat format;
        uint32_t layout;
        // Null means that no surface size is known. Layout 2 then keeps its full 64x64 shape, as
        // it does for the big surface.
        const Dimensions* size;
        uint8_t log2Width, log2Height;
        uint32_t bitsPerBlock;    // exact bits per clump
        // Differs from the exact figure only for R8G8B8, whose 24-bit clumps sit in 32-bit slots:
        // 24 << 8 is 6144 bits, while the padded block has 32 << 8 = 8192.
        uint32_t bitsPerBlockP2;  // power-of-two bits per clump
    } cases[] = {
        {VK_FORMAT_R8G8B8A8_UNORM, 0, nullptr, 0, 0, 32, 32},
        {VK_FORMAT_R8G8B8A8_UNORM, 1, nullptr, 4, 4, 32 << 8, 32 << 8},
        {VK_FORMAT_R8G8B8A8_UNORM, 2, &big, 6, 6, 131072, 131072},
        {VK_FORMAT_R8G8B8A8_UNORM, 2, &narrow, 4, 4, 32 << 8, 32 << 8},
        {VK_FORMAT_R8G8B8A8_UNORM, 2, nullptr, 6, 6, 131072, 131072},
        {VK_FORMAT_R8_UNORM, 1, nullptr, 5, 4, 8 << 9, 8 << 9},
        {VK_FORMAT_R8_UNORM, 2, &narrow, 5, 4, 8 << 9, 8 << 9},
        {VK_FORMAT_R8G8B8_UNORM, 1, nullptr, 4, 4, 24 << 8, 8192},
        {VK_FORMAT_R8G8B8A8_UNORM, 3, nullptr, 5, 2, 32 << 7, 32 << 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " layout " << c.layout);
        const SurfaceFormat format = PixelTest::FormatOf(c.format, c.layout);
        // No case expects 9, so a call that returned success without writing the shape would be
        // caught.
        DimensionsLog2 shape{9, 9};
        EXPECT_EQ(Core::SurfaceFormatGetBlockDimensionsLog2(format, 0, c.size, shape), EC_SUCCESS);
        EXPECT_EQ(shape.log2Width, c.log2Width);
        EXPECT_EQ(shape.log2Height, c.log2Height);
        EXPECT_EQ(Core::SurfaceFormatGetBitsPerBlock(format, 0, c.size, false), c.bitsPerBlock);
        EXPECT_EQ(Core::SurfaceFormatGetBitsPerBlock(format, 0, c.size, true), c.bitsPerBlockP2);
    }

    // Layouts beyond the five the hardware has are refused.
    for (uint32_t layout : {5u, 6u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(layout);
        const SurfaceFormat format = PixelTest::FormatOf(VK_FORMAT_R8G8B8A8_UNORM, layout);
        DimensionsLog2 shape{9, 9};
        EXPECT_EQ(Core::SurfaceFormatGetBlockDimensionsLog2(format, 0, &big, shape), EC_FAILURE);
        // A refusal still writes its output: the 9s must be gone and both logs 0. Since 0 is also
        // the valid shape of layout 0, a caller has to look at the returned code, not at the
        // shape.
        EXPECT_EQ(shape.log2Width, 0);
        EXPECT_EQ(shape.log2Height, 0);
        // This call returns the size itself and no error code, so 0 bits is the sign of a refused
        // layout.
        EXPECT_EQ(Core::SurfaceFormatGetBitsPerBlock(format, 0, &big, false), 0u);
    }
}

// A clump is the unit that is moved whole: one texel, or a 4x4 block of BC1 with its 64 bits. The
// power-of-two size rounds three-component clumps up to their slot, 24 to 32, 48 to 64 and 96 to
// 128, and leaves 0 at 0.
TEST(SurfaceFormatTest, BitsPerClump)
{
    const struct {
        VkFormat format;
        uint32_t bits, bitsP2;
    } cases[] = {
        {VK_FORMAT_R8G8B8_UNORM, 24, 32},        {VK_FORMAT_R16G16B16_UNORM, 48, 64},
        {VK_FORMAT_R32G32B32_SFLOAT, 96, 128},   {VK_FORMAT_R8G8B8A8_UNORM, 32, 32},
        {VK_FORMAT_D32_SFLOAT_S8_UINT, 32, 32},  {VK_FORMAT_BC1_RGB_UNORM_BLOCK, 64, 64},
        {VK_FORMAT_UNDEFINED, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        const SurfaceFormat format = PixelTest::FormatOf(c.format, 0);
        EXPECT_EQ(Core::SurfaceFormatGetBitsPerClump(format, 0), c.bits);
        EXPECT_EQ(Core::SurfaceFormatGetBitsPerClumpP2(format, 0), c.bitsP2);
    }
    Dimensions clump{};
    // An undefined format has 0 bits per clump but still a clump one texel wide and deep, so
    // dividing an extent by these dimensions doesn't divide by zero.
    Core::SurfaceFormatGetClumpDimensions(PixelTest::FormatOf(VK_FORMAT_UNDEFINED, 0), 0, clump);
    EXPECT_EQ(clump.width, 1u);
    EXPECT_EQ(clump.depth, 1u);
    Core::SurfaceFormatGetClumpDimensions(PixelTest::FormatOf(VK_FORMAT_BC1_RGB_UNORM_BLOCK, 0), 0, clump);
    EXPECT_EQ(clump.width, 4u);
    EXPECT_EQ(clump.height, 4u);
}

// The fill for the unused fourth channel when three components are widened to a four-component
// slot. For the float views it is the bit pattern of 1.0: 0x3C00 in half precision, 0x3F800000 in
// single.
TEST(SurfaceFormatTest, FakeAlpha)
{
    const struct {
        uint32_t view;
        uint32_t alpha;
    } cases[] = {
        {23, 255}, {26, 255}, {30, 255}, {33, 255}, {84, 255}, {87, 255},  // UNORM, SNORM, scaled; 16-bit too
        {27, 1},   {29, 1},   {34, 1},   {36, 1},   {88, 1},   {89, 1},    // UINT, SINT, sRGB
        {104, 1},  {105, 1},  {116, 1},  {117, 1},
        {90, 0x3C00},  {106, 0x3F800000},
        {0, 0},    {22, 0},   {37, 0},   {91, 0},   {107, 0},  {118, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.view);
        // Only the view format is set and the rest stays value-initialised, so the answer has to
        // come from the view format alone.
        SurfaceFormat format{};
        format.viewFormat = static_cast<Gpu::ViewFormat>(c.view);
        EXPECT_EQ(Core::SurfaceFormatGetFakeAlpha(format), c.alpha);
    }
}

TEST(SurfaceFormatTest, SupportAndItsWarning)
{
    SurfaceFormat format = PixelTest::FormatOf(VK_FORMAT_R8G8B8A8_UNORM, 0);
    EXPECT_TRUE(Core::SurfaceFormatIsSupported(format));
    for (uint32_t view : {0u, 256u, 257u}) {
        SCOPED_TRACE(view);
        format.viewFormat = static_cast<Gpu::ViewFormat>(view);
        TestSupport::LogLines lines;
        EXPECT_FALSE(Core::SurfaceFormatIsSupported(format));
        // Exactly one warning per refused query, with the view number in decimal, for example "Bad
        // view format 256".
        EXPECT_EQ(lines.Count("CORE", "WARNING", "Bad view format " + std::to_string(view)), 1);
    }
    format.viewFormat = static_cast<Gpu::ViewFormat>(256);
    EXPECT_TRUE(Core::SurfaceFormatIsIncomplete(format));
    // The API format is still R8G8B8A8 here. Both answers follow the view format that was just
    // set, not the format it was built from.
    format.viewFormat = static_cast<Gpu::ViewFormat>(123);
    EXPECT_TRUE(Core::SurfaceFormatHasSharedExponent(format));
    EXPECT_FALSE(Core::SurfaceFormatIsIncomplete(format));
}

// All three axes are handled independently, and a zero divisor is allowed: it gives 0 on that
// axis, rounded up or not, instead of trapping.
TEST(SurfaceFormatTest, DimensionArithmetic)
{
    const struct {
        Dimensions a, b;
        // True only if every axis divides evenly, so 6x8 by 4x4 fails on its width. With a zero
        // divisor just a zero counts as divisible: 0 by 0 passes, 1 by 0 does not.
        bool divisible;
        // For 100x50x3 by 64x64x2 the plain quotient is 1x0x1 and the rounded one 2x1x2: a partly
        // filled unit is dropped by the first and counted by the second.
        Dimensions quotient, roundedUp;
    } cases[] = {
        {{8, 8, 1}, {4, 4, 1}, true, {2, 2, 1}, {2, 2, 1}},
        {{6, 8, 1}, {4, 4, 1}, false, {1, 2, 1}, {2, 2, 1}},
        {{0, 0, 0}, {0, 0, 0}, true, {0, 0, 0}, {0, 0, 0}},
        {{1, 1, 1}, {0, 1, 1}, false, {0, 1, 1}, {0, 1, 1}},
        {{100, 50, 3}, {64, 64, 2}, false, {1, 0, 1}, {2, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a.width << "x" << c.a.height << "x" << c.a.depth);
        EXPECT_EQ(Core::DimensionsIsDivisible(c.a, c.b), c.divisible);
        // The plain division overwrites its first argument, so it works on a copy; the rounding
        // one takes a separate output.
        Dimensions q = c.a;
        Core::DimensionsDivide(q, c.b);
        EXPECT_EQ(q.width, c.quotient.width);
        EXPECT_EQ(q.height, c.quotient.height);
        EXPECT_EQ(q.depth, c.quotient.depth);
        Dimensions up{};
        Core::DimensionsDivideRoundingUp(c.a, c.b, up);
        EXPECT_EQ(up.width, c.roundedUp.width);
        EXPECT_EQ(up.height, c.roundedUp.height);
        EXPECT_EQ(up.depth, c.roundedUp.depth);
    }
    Dimensions sum{};
    // Different numbers on each axis, so that a swapped axis would change the sums.
    Core::DimensionsAdd({1, 2, 3}, {10, 20, 30}, sum);
    EXPECT_EQ(sum.width, 11u);
    EXPECT_EQ(sum.height, 22u);
    EXPECT_EQ(sum.depth, 33u);
}

}  // namespace
