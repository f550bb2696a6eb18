// Queries on one surface side of the CPU pixel engine.  Every fact of a
// view or API format comes from the resource layer's format tables.
#include "umd/vulkan/pixel/surface_format.h"

#include "umd/desc/gpu_view_format.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"

namespace Core {

// Answers questions about how one surface side is stored, by asking FormatQuery about its view
// format and supplying fixed answers where there is none. The block queries build on the clump
// queries: the layout gives a log2 shape, and bits per block are bits per clump shifted by it. The
// byte-layout tests start from the per-channel info that the caller has fetched with
// SurfaceFormatGetPixelInfo. The dimension helpers at the end work axis by axis and define a
// result for a zero divisor. Nothing here keeps state, so calls may come in any order.
Gpu::ViewFormat SurfaceFormatGetViewFormat(const SurfaceFormat& format)
{
    return format.viewFormat;
}

bool SurfaceFormatGetStencilEnable(const SurfaceFormat& format)
{
    return format.stencilEnable;
}

bool SurfaceFormatHasSharedExponent(const SurfaceFormat& format)
{
    return format.viewFormat == VIEW_FORMAT_E5B9G9R9;
}

bool SurfaceFormatIsIncomplete(const SurfaceFormat& format)
{
    return format.viewFormat >= VIEW_FORMAT_INCOMPLETE_FIRST && format.viewFormat <= VIEW_FORMAT_INCOMPLETE_LAST;
}

bool SurfaceFormatIsSupported(const SurfaceFormat& format)
{
    // The opaque 32-bit elements have a usage class, but no texel this
    // engine could convert.
    if (format.viewFormat != Gpu::VIEW_FORMAT_NONE && !SurfaceFormatIsIncomplete(format) &&
        FormatQuery::IsUsageSupported(format.viewFormat)) {
        return true;
    }
    // Reached for each kind of refusal: no view format, one of the incomplete range, or one
    // without a usage class. The test above short-circuits, so the usage query sees neither of the
    // first two.
    KREL_LOG_WARN(LOG_MODULE_CORE, "Bad view format %u", static_cast<unsigned>(format.viewFormat));
    return false;
}

void SurfaceFormatGetClumpDimensions(const SurfaceFormat& format, unsigned plane, Dimensions& out)
{
    if (format.viewFormat == Gpu::VIEW_FORMAT_NONE) {
        // Without a view format a clump counts as one texel, so dividing an origin or extent by it
        // changes nothing and never meets a zero.
        out = {1, 1, 1};
        return;
    }
    out = FormatQuery::GetClumpDimensions(format.viewFormat, static_cast<unsigned char>(plane));
}

uint32_t SurfaceFormatGetBitsPerClump(const SurfaceFormat& format, unsigned plane)
{
    if (format.viewFormat == Gpu::VIEW_FORMAT_NONE) {
        return 0;
    }
    return FormatQuery::GetViewBitsPerClump(format.viewFormat, plane, false);
}

uint32_t SurfaceFormatGetBitsPerClumpP2(const SurfaceFormat& format, unsigned plane)
{
    if (format.viewFormat == Gpu::VIEW_FORMAT_NONE) {
        return 0;
    }
    return FormatQuery::GetViewBitsPerClump(format.viewFormat, plane, true);
}

ErrorCode SurfaceFormatGetBlockDimensionsLog2(const SurfaceFormat& format, unsigned plane, const Dimensions* size,
                                              DimensionsLog2& out)
{
    // The shape is cleared before the layout is checked, so a refused layout still leaves a
    // defined value: 2^0 by 2^0, a single clump.
    out = {0, 0};
    if (format.layout > SURFACE_LAYOUT_LAST) {
        return EC_FAILURE;
    }
    // Both logarithms come packed in 16 bits, width in the low byte and height in the high byte:
    // 0x0405 unpacks to 5 and 4, a block of 32 by 16 clumps.
    const uint16_t log2 = FormatQuery::GetViewBlockDimensionsLog2(format.viewFormat, plane, format.layout, size);
    out = {static_cast<uint8_t>(log2 & 0xFF), static_cast<uint8_t>(log2 >> 8)};
    return EC_SUCCESS;
}

uint32_t SurfaceFormatGetBitsPerBlock(const SurfaceFormat& format, unsigned plane, const Dimensions* size,
                                      bool powerOfTwo)
{
    DimensionsLog2 shape{};
    if (SurfaceFormatGetBlockDimensionsLog2(format, plane, size, shape) != EC_SUCCESS) {
        return 0;
    }
    const uint32_t bits =
        powerOfTwo ? SurfaceFormatGetBitsPerClumpP2(format, plane) : SurfaceFormatGetBitsPerClump(format, plane);
    // Adding the logarithms multiplies the sides: 32-bit clumps in a 16x16 block give 32 << 8 =
    // 8192 bits, and 8-bit clumps in a 32x16 block give 8 << 9 = 4096.
    return bits << (shape.log2Width + shape.log2Height);
}

uint32_t SurfaceFormatGetFakeAlpha(const SurfaceFormat& format)
{
    return Gpu::GetViewFormatAlphaOne(format.viewFormat);
}

void SurfaceFormatGetPixelInfo(const SurfaceFormat& format, SurfaceFormatPixelInfo& out)
{
    out = FormatQuery::GetPixelInfo(format.format, format.viewFormat, format.swizzle);
}

// Compares only the total of the channel widths, not how they are split: 8+8+8+8 and 10+10+10+2
// both come to 32 and count as equal. A caller that needs the same channel order or widths has to
// test for that separately.
bool SurfaceFormatBitsCompareEqual(const SurfaceFormat& a, const SurfaceFormat& b)
{
    SurfaceFormatPixelInfo infos[2];
    SurfaceFormatGetPixelInfo(a, infos[0]);
    SurfaceFormatGetPixelInfo(b, infos[1]);
    uint32_t sums[2] = {0, 0};
    for (int side = 0; side < 2; ++side) {
        for (const PixelInfoSlot& channel : infos[side].channels) {
            sums[side] += channel.bits;
        }
    }
    return sums[0] == sums[1];
}

bool SurfaceFormatHasComponents(SurfaceFormatPixelInfo& info, const unsigned char (*elements)[4],
                                const unsigned char (*bits)[4])
{
    for (unsigned i = 0; i < 4; ++i) {
        const PixelInfoSlot& channel = info.channels[i];
        // The element is compared even for a channel of width 0, so such a channel must report
        // element 0 to match the tables below. A nonzero shift fails because a byte channel starts
        // at the bottom of its element.
        if (channel.element != (*elements)[i] || channel.shift != 0 || channel.bits != (*bits)[i]) {
            return false;
        }
    }
    return true;
}

namespace {

constexpr uint8_t BYTE_ELEMENTS_LOG2 = 3;

// One byte-layout test: byte elements of the count, then the channels at
// those elements with those widths (0: a constant or undefined channel).
struct ByteLayout {
    uint8_t elementCount;
    unsigned char elements[4];
    unsigned char bits[4];
};

constexpr ByteLayout R8G8B8A8 = {4, {0, 1, 2, 3}, {8, 8, 8, 8}};
constexpr ByteLayout R8G8B8X8 = {4, {0, 1, 2, 0}, {8, 8, 8, 0}};
constexpr ByteLayout B8G8R8A8 = {4, {2, 1, 0, 3}, {8, 8, 8, 8}};
constexpr ByteLayout B8G8R8X8 = {4, {2, 1, 0, 0}, {8, 8, 8, 0}};
// Its channels match those of R8G8B8X8; only the element count, 3 against 4, tells packed
// three-byte texels from padded ones.
constexpr ByteLayout R8G8B8 = {3, {0, 1, 2, 0}, {8, 8, 8, 0}};

bool HasByteLayout(SurfaceFormatPixelInfo& info, const ByteLayout& layout)
{
    return info.elementCount == layout.elementCount && info.elementLog2Bits == BYTE_ELEMENTS_LOG2 &&
           SurfaceFormatHasComponents(info, &layout.elements, &layout.bits);
}

}  // namespace

bool SurfaceFormatIsR8G8B8A8(SurfaceFormatPixelInfo& info)
{
    return HasByteLayout(info, R8G8B8A8);
}

bool SurfaceFormatIsR8G8B8X8(SurfaceFormatPixelInfo& info)
{
    return HasByteLayout(info, R8G8B8X8);
}

bool SurfaceFormatIsB8G8R8A8(SurfaceFormatPixelInfo& info)
{
    return HasByteLayout(info, B8G8R8A8);
}

bool SurfaceFormatIsB8G8R8X8(SurfaceFormatPixelInfo& info)
{
    return HasByteLayout(info, B8G8R8X8);
}

bool SurfaceFormatIsR8G8B8(SurfaceFormatPixelInfo& info)
{
    return HasByteLayout(info, R8G8B8);
}

namespace {

bool AxisIsDivisible(uint32_t a, uint32_t b)
{
    // The zero test comes first because a remainder by 0 is undefined in C++.
    return b == 0 ? a == 0 : a % b == 0;
}

uint32_t AxisDivide(uint32_t a, uint32_t b)
{
    return b == 0 ? 0 : a / b;
}

}  // namespace

bool DimensionsIsDivisible(const Dimensions& a, const Dimensions& b)
{
    return AxisIsDivisible(a.width, b.width) && AxisIsDivisible(a.height, b.height) &&
           AxisIsDivisible(a.depth, b.depth);
}

void DimensionsDivide(Dimensions& a, const Dimensions& b)
{
    // The three quotients are computed before the assignment, so a and b may be the same object.
    a = {AxisDivide(a.width, b.width), AxisDivide(a.height, b.height), AxisDivide(a.depth, b.depth)};
}

void DimensionsDivideRoundingUp(const Dimensions& a, const Dimensions& b, Dimensions& out)
{
    // A partly filled unit counts as a whole one: 17 texels over clumps of 4 give 5.
    out = {DivideRoundingUp(a.width, b.width), DivideRoundingUp(a.height, b.height),
           DivideRoundingUp(a.depth, b.depth)};
}

void DimensionsAdd(const Dimensions& a, const Dimensions& b, Dimensions& out)
{
    out = {a.width + b.width, a.height + b.height, a.depth + b.depth};
}

}  // namespace Core
