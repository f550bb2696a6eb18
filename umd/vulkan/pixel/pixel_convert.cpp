// Per-texel format conversion.
#include "umd/vulkan/pixel/pixel_convert.h"

#include <cmath>

#include "umd/pixel/le_units.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/core/gpu_float.h"
#include "umd/utils/dbg/dbg_log.h"

namespace Core {

namespace {

using Kind = TransferPixelChannelType;
using ConvertOp = TransferConvertOp;

constexpr uint32_t FULL_WIDTH = 32;
constexpr uint32_t ELEMENT_MAX_LOG2 = 5;

// 2^bits - 1, all ones from 32 bits on.
uint32_t Ones(uint32_t bits)
{
    // Shifting a 32-bit 1 by 32 or more is undefined in C++, so widths from 32 on take the
    // constant instead. For bits = 5 the shift gives 32 and the mask 31; for bits = 0 the result
    // is 0.
    return bits >= FULL_WIDTH ? ~0u : (1u << bits) - 1;
}

// DescOf casts the kind by its number alone, so both enums must keep the same values. Renumbering
// either one would otherwise turn one kind into another without a compile error.
static_assert(static_cast<uint32_t>(Kind::Uint) == static_cast<uint32_t>(Gpu::Pixel::ChannelKind::Uint) &&
              static_cast<uint32_t>(Kind::Unorm) == static_cast<uint32_t>(Gpu::Pixel::ChannelKind::Unorm) &&
              static_cast<uint32_t>(Kind::Sint) == static_cast<uint32_t>(Gpu::Pixel::ChannelKind::Sint) &&
              static_cast<uint32_t>(Kind::Snorm) == static_cast<uint32_t>(Gpu::Pixel::ChannelKind::Snorm) &&
              static_cast<uint32_t>(Kind::Float) == static_cast<uint32_t>(Gpu::Pixel::ChannelKind::Float) &&
              static_cast<uint32_t>(Kind::Zero) == static_cast<uint32_t>(Gpu::Pixel::ChannelKind::Zero) &&
              static_cast<uint32_t>(Kind::One) == static_cast<uint32_t>(Gpu::Pixel::ChannelKind::One) &&
              static_cast<uint32_t>(Kind::Undefined) == static_cast<uint32_t>(Gpu::Pixel::ChannelKind::Undefined));

Gpu::Pixel::ChannelDesc DescOf(const PixelInfoSlot& slot)
{
    // Element and shift are left behind: they matter to unpacking and packing, while the
    // conversion works on values already moved down to bit 0.
    return {static_cast<Gpu::Pixel::ChannelKind>(slot.type), static_cast<uint8_t>(slot.bits),
            static_cast<uint8_t>(slot.fractionalBits)};
}

// The driver's own float encodings (the runtime's GPU float routines).
uint32_t ToSingle(uint32_t bits, uint32_t width)
{
    // Nothing is lost by narrowing to 16 bits, as the three encodings handled here take 10, 11 or
    // 16 bits. A width other than 10 or 11 is read as the 16-bit form.
    const auto narrow = static_cast<unsigned short>(bits);
    switch (width) {
        case 10:
            return Utils::GpuFloat_5_5_To_1_8_23(narrow);
        case 11:
            return Utils::GpuFloat_5_6_To_1_8_23(narrow);
        default:
            return Utils::GpuFloat_1_5_10_To_1_8_23(narrow);
    }
}

// The inverse of ToSingle, split by width in the same way; a width added to one switch must be
// added to the other, or values would be decoded and encoded in different forms.
uint32_t FromSingle(uint32_t single, uint32_t width)
{
    switch (width) {
        case 10:
            return Utils::GpuFloat_1_8_23ToGpuFloat_5_5(single);
        case 11:
            return Utils::GpuFloat_1_8_23ToGpuFloat_5_6(single);
        default:
            return Utils::GpuFloat_1_8_23_To_1_5_10(single);
    }
}

constexpr Gpu::Pixel::FloatCodec FLOAT_CODEC = {ToSingle, FromSingle};

}  // namespace

// The summary builds up over calls: the caller passes the same one for all four channels and
// starts it with uniformity 0. After a failure its op is Copy and its uniformity is unchanged.
ErrorCode TransferChooseChannelConversion(TransferChannelConversion& c, TransferConversionSummary& summary,
                                          const PixelInfoSlot& s, const PixelInfoSlot& d, bool clampToUnit)
{
    summary.op = ConvertOp::Copy;
    if (!Gpu::Pixel::ChooseChannelConversion(c, DescOf(s), DescOf(d), clampToUnit)) {
        return EC_FAILURE;
    }
    const ConvertOp op = c.op;
    summary.op = op;
    // Uniformity moves only upwards, and 2 is final. Copy on all four channels leaves 1 with
    // firstOp Copy; Copy on R and another op on G gives 2, whatever B and A bring.
    if (summary.uniformity == 0) {
        summary.uniformity = 1;
        summary.firstOp = op;
    } else if (summary.uniformity == 1 && op != summary.firstOp) {
        summary.uniformity = 2;
    }
    // These two ops count as mixed even when all four channels share them, so a uniformity of 1
    // never stands for them.
    if (op == ConvertOp::UnormToFloat || op == ConvertOp::FloatToUnorm) {
        summary.uniformity = 2;
    }
    return EC_SUCCESS;
}

uint32_t TransferApplyChannelConversion(const TransferChannelConversion& c, uint32_t v)
{
    return Gpu::Pixel::ApplyChannelConversion(c, v, FLOAT_CODEC);
}

// The caller must have run ClumpRangeInfoInit on range.clumps first, as TransferConvert does.
// After EC_FAILURE the range may be partly filled and must not be walked.
ErrorCode PixelRangeInitFromArray(TransferPixelRange& range, const PixelArray& array, const Dimensions& extent)
{
    const SurfaceFormat& format = array.format;
    if (!SurfaceFormatIsSupported(format)) {
        return EC_FAILURE;
    }
    // Unpacking takes one shift and mask per channel, which needs each texel to own separate bit
    // fields. Compressed blocks code several texels together, and a shared exponent belongs to
    // three channels at once.
    if (FormatQuery::IsCompressed(format.format) || FormatQuery::IsYuv(format.format) ||
        SurfaceFormatHasSharedExponent(format)) {
        return EC_FAILURE;
    }
    const ErrorCode result = ClumpRangeInitFromArray(range.clumps, array, extent);
    if (result != EC_SUCCESS) {
        return result;
    }
    SurfaceFormatGetPixelInfo(format, range.pixelInfo);
    // Four elements of log2 size 3 make 4 * 8 = 32 bits. The texel must fill whole bytes, and an
    // element must fit the uint32_t it is loaded into, hence the limit of 5, or 32 bits.
    const uint32_t elementBits = range.pixelInfo.elementCount * (1u << range.pixelInfo.elementLog2Bits);
    if (elementBits % 8 != 0 || range.pixelInfo.elementLog2Bits > ELEMENT_MAX_LOG2) {
        return EC_FAILURE;
    }
    for (int i = 0; i < 4; ++i) {
        const PixelInfoSlot& channel = range.pixelInfo.channels[i];
        range.channelMask[i] = Ones(channel.bits);
        if (channel.type == Kind::Undefined) {
            KREL_LOG_WARN(LOG_MODULE_CORE, "Channel %d is undefined (bad swizzle)", i);
            return EC_FAILURE;
        }
    }
    return EC_SUCCESS;
}

namespace {

// Constant channels have no storage: the reader returns 0 for them, even for One, and the writer
// leaves them out.
bool HasBits(const PixelInfoSlot& channel)
{
    return channel.type != Kind::Zero && channel.type != Kind::One && channel.type != Kind::Undefined &&
           channel.bits != 0;
}

}  // namespace

void PixelRangeReadFirst(const TransferPixelRange& range, unsigned (&values)[4])
{
    const SurfaceFormatPixelInfo& info = range.pixelInfo;
    const uint32_t bytes = (1u << info.elementLog2Bits) / 8;
    uint32_t elements[4] = {};
    for (uint32_t e = 0; e < info.elementCount && e < 4; ++e) {
        elements[e] = Gpu::Pixel::LoadLe(range.clumps.front + e * bytes, bytes);
    }
    for (int i = 0; i < 4; ++i) {
        const PixelInfoSlot& channel = info.channels[i];
        // With a 16-bit element 0xF81F, a channel of 5 bits at shift 11 gives 0x1F, and one of 6
        // bits at shift 5 gives 0x7C0 & 0x3F = 0.
        values[i] = HasBits(channel) && channel.element < 4
                        ? (elements[channel.element] >> channel.shift) & range.channelMask[i]
                        : 0;
    }
}

void PixelRangeWriteFirst(const TransferPixelRange& range, const unsigned (&values)[4])
{
    const SurfaceFormatPixelInfo& info = range.pixelInfo;
    const uint32_t bytes = (1u << info.elementLog2Bits) / 8;
    // The elements start from zero and not from the destination's memory, so bits that no channel
    // covers are written as 0 and their old contents are lost.
    uint32_t elements[4] = {};
    // R last, so that where two channels cover the same bits R wins.
    for (int i = 3; i >= 0; --i) {
        const PixelInfoSlot& channel = info.channels[i];
        if (!HasBits(channel) || channel.element >= 4) {
            continue;
        }
        const uint32_t mask = range.channelMask[i] << channel.shift;
        uint32_t& element = elements[channel.element];
        // Clearing the field first lets a later channel replace an earlier one instead of being
        // ORed into it. A value too wide is cut to its low bits: 0x1FF in 8 bits at shift 8 stores
        // 0xFF00.
        element = (element & ~mask) | (((values[i] & range.channelMask[i]) << channel.shift) & mask);
    }
    for (uint32_t e = 0; e < info.elementCount && e < 4; ++e) {
        Gpu::Pixel::StoreLe(range.clumps.front + e * bytes, bytes, elements[e]);
    }
}

void PixelRangeAdvance(TransferPixelRange& range)
{
    ClumpRangeAdvance(range.clumps);
}

TransferPixelChannelType PixelRangeGetChannelType(const TransferPixelRange& range, TransferPixelChannel channel)
{
    return range.pixelInfo.channels[channel].type;
}

uint32_t PixelRangeGetChannelBits(const TransferPixelRange& range, TransferPixelChannel channel)
{
    return range.pixelInfo.channels[channel].bits;
}

uint32_t PixelRangeGetChannelFractionalBits(const TransferPixelRange& range, TransferPixelChannel channel)
{
    return range.pixelInfo.channels[channel].fractionalBits;
}

ErrorCode TransferConvert(const PixelArray& dst, const PixelArray& src, const Dimensions& extent)
{
    // Tested before the formats are looked at, so an empty region succeeds even for formats that
    // would be refused.
    if (extent.width == 0 || extent.height == 0 || extent.depth == 0) {
        return EC_SUCCESS;
    }
    TransferConversionSummary summary{ConvertOp::Copy, ConvertOp::Copy, 0};
    TransferPixelRange d{};
    TransferPixelRange s{};
    ClumpRangeInfoInit(d.clumps, s.clumps, dst, src);
    ErrorCode result = PixelRangeInitFromArray(s, src, extent);
    if (result == EC_SUCCESS) {
        result = PixelRangeInitFromArray(d, dst, extent);
    }
    TransferChannelConversion conversions[4] = {};
    for (uint32_t i = 0; i < 4 && result == EC_SUCCESS; ++i) {
        // Only R of a stencil destination asks for the clamp; the other three channels are
        // converted without it.
        const bool clampToUnit = dst.format.stencilEnable && i == TRANSFER_PIXEL_CHANNEL_R;
        result = TransferChooseChannelConversion(conversions[i], summary, s.pixelInfo.channels[i],
                                                 d.pixelInfo.channels[i], clampToUnit);
    }
    if (result != EC_SUCCESS) {
        return result;
    }
    // Raw values may go straight from reader to writer only if every channel is a plain copy; a
    // single differing channel sends all four through their conversions.
    const bool allCopy = summary.uniformity == 1 && summary.firstOp == ConvertOp::Copy;
    // Both ranges step together, one clump each per round, and the walk ends as soon as either
    // front becomes null.
    while (d.clumps.front != nullptr && s.clumps.front != nullptr) {
        unsigned values[4];
        PixelRangeReadFirst(s, values);
        if (!allCopy) {
            for (uint32_t i = 0; i < 4; ++i) {
                values[i] = TransferApplyChannelConversion(conversions[i], values[i]);
            }
        }
        PixelRangeWriteFirst(d, values);
        PixelRangeAdvance(s);
        PixelRangeAdvance(d);
    }
    return EC_SUCCESS;
}

}  // namespace Core
