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
constexpr uint32_t FLOAT10_ONE = 0x1E0;
constexpr uint32_t FLOAT11_ONE = 0x3C0;
constexpr uint32_t FLOAT16_ONE = 0x3C00;
constexpr uint32_t FLOAT32_ONE = 0x3F800000;
constexpr uint32_t FLOAT32_EXPONENT_ONE = 127;
constexpr uint32_t FLOAT32_EXPONENT_SPECIAL = 255;

// 2^bits - 1, all ones from 32 bits on.
uint32_t Ones(uint32_t bits)
{
    return bits >= FULL_WIDTH ? ~0u : (1u << bits) - 1;
}

uint64_t Ones64(uint32_t bits)
{
    return bits >= 64 ? ~0ull : (1ull << bits) - 1;
}

uint32_t FloatOne(uint32_t bits)
{
    switch (bits) {
        case 10:
            return FLOAT10_ONE;
        case 11:
            return FLOAT11_ONE;
        case 16:
            return FLOAT16_ONE;
        case 32:
            return FLOAT32_ONE;
        default:
            return ~0u;
    }
}

// v, a float of width a, as a float of width b; with clamp, non-NaN values
// limited to [0, 1] on the way.
uint32_t ConvertFloatBits(uint32_t v, uint32_t a, uint32_t b, bool clamp)
{
    uint32_t single = 0;
    switch (a) {
        case 10:
            single = Utils::GpuFloat_5_5_To_1_8_23(static_cast<unsigned short>(v));
            break;
        case 11:
            single = Utils::GpuFloat_5_6_To_1_8_23(static_cast<unsigned short>(v));
            break;
        case 16:
            single = Utils::GpuFloat_1_5_10_To_1_8_23(static_cast<unsigned short>(v));
            break;
        case 32:
            single = v;
            break;
        default:
            break;
    }
    if (clamp && !Utils::GpuFloat_1_8_23_IsNan(single)) {
        const uint32_t exponent = Utils::GpuFloat_1_8_23_GetExponent(single);
        if (Utils::GpuFloat_1_8_23_GetSign(single) != 0) {
            single = 0;
        } else if (exponent == FLOAT32_EXPONENT_SPECIAL || exponent >= FLOAT32_EXPONENT_ONE) {
            single = FLOAT32_ONE;
        }
    }
    switch (b) {
        case 10:
            return Utils::GpuFloat_1_8_23ToGpuFloat_5_5(single);
        case 11:
            return Utils::GpuFloat_1_8_23ToGpuFloat_5_6(single);
        case 16:
            return Utils::GpuFloat_1_8_23_To_1_5_10(single);
        case 32:
            return single;
        default:
            return v;
    }
}

uint32_t ResizeSint(uint32_t v, uint32_t srcBits, uint32_t dstBits)
{
    const uint64_t dstHalf = 1ull << (dstBits >= FULL_WIDTH ? FULL_WIDTH - 1 : dstBits - 1);
    const bool negative = srcBits != 0 && ((v >> (srcBits - 1)) & 1) != 0;
    if (!negative) {
        return static_cast<uint32_t>(v < dstHalf - 1 ? v : dstHalf - 1);
    }
    const uint32_t magnitude = srcBits >= FULL_WIDTH ? 0u - v : static_cast<uint32_t>((1ull << srcBits) - v);
    if (magnitude >= dstHalf) {
        return static_cast<uint32_t>(dstHalf);
    }
    return dstBits >= FULL_WIDTH ? 0u - magnitude : static_cast<uint32_t>((1ull << dstBits) - magnitude);
}

void SetUpRescale(TransferChannelConversion& c)
{
    const uint32_t s = c.srcBits - c.srcFractionalBits;
    const uint32_t d = c.dstBits - c.dstFractionalBits;
    const uint64_t smax = s >= FULL_WIDTH ? 0xFFFFFFFFull : Ones64(s);
    const uint64_t dmax = d >= FULL_WIDTH ? 0xFFFFFFFFull : Ones64(d);
    const uint32_t r = s == 0 ? 0 : d % s;
    const uint32_t h = r == 0 ? 0 : 2 * s - r;
    if (c.dstBits + h > 64 || (c.dstBits + h == 64 && smax > 1)) {
        c.useDouble = true;
        const double num = static_cast<double>(dmax << c.dstFractionalBits);
        const double den = static_cast<double>(smax << c.srcFractionalBits);
        c.scale = smax == 0 ? 0.0 : num / den;
        return;
    }
    c.useDouble = false;
    c.shift = h + c.srcFractionalBits;
    if (smax == 0) {
        c.multiplier = 0;
        return;
    }
    const uint64_t num = dmax << (c.dstFractionalBits + h);
    c.multiplier = num / smax + (num % smax != 0 ? 1 : 0);
}

void ClearFactors(TransferChannelConversion& c)
{
    c.scale = 0;
    c.multiplier = 1;
    c.shift = 0;
    c.useDouble = false;
}

}  // namespace

ErrorCode TransferChooseChannelConversion(TransferChannelConversion& c, TransferConversionSummary& summary,
                                          const PixelInfoSlot& s, const PixelInfoSlot& d, bool clampToUnit)
{
    c = {};
    c.srcBits = s.bits;
    c.srcFractionalBits = s.fractionalBits;
    c.dstBits = d.bits;
    c.dstFractionalBits = d.fractionalBits;
    c.clampToUnit = clampToUnit;
    summary.op = ConvertOp::Copy;
    bool mixed = false;
    ConvertOp op = ConvertOp::Copy;
    if (d.type == Kind::Zero || d.type == Kind::One) {
        op = ConvertOp::Copy;  // the destination channel has no bits
    } else if (s.type == d.type && s.bits == d.bits && !(s.type == Kind::Float && clampToUnit)) {
        op = ConvertOp::Copy;
    } else {
        switch (s.type) {
            case Kind::Uint:
                if (d.type != Kind::Uint) {
                    return EC_FAILURE;
                }
                op = ConvertOp::ClampUint;
                break;
            case Kind::Sint:
                if (d.type != Kind::Sint) {
                    return EC_FAILURE;
                }
                op = ConvertOp::ResizeSint;
                break;
            case Kind::Unorm:
                if (d.type == Kind::Unorm) {
                    op = ConvertOp::RescaleUnorm;
                } else if (d.type == Kind::Float) {
                    op = ConvertOp::UnormToFloat;
                    const uint32_t max = Ones(s.bits);
                    c.scale = max == 0 ? 0.0 : 1.0 / static_cast<double>(max);
                    mixed = true;
                } else {
                    return EC_FAILURE;
                }
                break;
            case Kind::Float:
                if (d.type == Kind::Unorm) {
                    op = ConvertOp::FloatToUnorm;
                    c.scale = static_cast<double>(Ones(d.bits));
                    mixed = true;
                } else if (d.type == Kind::Float) {
                    op = ConvertOp::ConvertFloat;
                } else {
                    return EC_FAILURE;
                }
                break;
            case Kind::Zero:
            case Kind::One:
                if (d.type != Kind::Uint && d.type != Kind::Unorm && d.type != Kind::Sint && d.type != Kind::Snorm &&
                    d.type != Kind::Float) {
                    return EC_FAILURE;
                }
                op = ConvertOp::Constant;
                if (s.type == Kind::Zero) {
                    c.constant = 0;
                } else if (d.type == Kind::Unorm) {
                    c.constant = Ones(d.bits);
                } else if (d.type == Kind::Snorm) {
                    c.constant = d.bits == 0 ? 0 : Ones(d.bits - 1u);
                } else if (d.type == Kind::Float) {
                    c.constant = FloatOne(d.bits);
                } else {
                    c.constant = 1;
                }
                break;
            default:
                // Snorm converts only to the identical channel (a copy);
                // undefined channels never convert.
                return EC_FAILURE;
        }
    }
    c.op = op;
    summary.op = op;
    if (summary.uniformity == 0) {
        summary.uniformity = 1;
        summary.firstOp = op;
    } else if (summary.uniformity == 1 && op != summary.firstOp) {
        summary.uniformity = 2;
    }
    if (mixed) {
        summary.uniformity = 2;
    }
    const bool rescales = op == ConvertOp::RescaleUnorm &&
                          (c.srcBits != c.dstBits || c.srcFractionalBits != c.dstFractionalBits);
    if (rescales) {
        SetUpRescale(c);
    } else if (op != ConvertOp::UnormToFloat && op != ConvertOp::FloatToUnorm) {
        ClearFactors(c);
    }
    return EC_SUCCESS;
}

uint32_t TransferApplyChannelConversion(const TransferChannelConversion& c, uint32_t v)
{
    switch (c.op) {
        case ConvertOp::ClampUint: {
            const uint32_t max = Ones(c.dstBits);
            return v < max ? v : max;
        }
        case ConvertOp::ResizeSint:
            return ResizeSint(v, c.srcBits, c.dstBits);
        case ConvertOp::RescaleUnorm:
            if (c.useDouble) {
                return static_cast<uint32_t>(static_cast<double>(v) * c.scale);
            }
            return static_cast<uint32_t>((static_cast<uint64_t>(v) * c.multiplier) >> c.shift);
        case ConvertOp::UnormToFloat: {
            const float f = static_cast<float>(static_cast<double>(v) * c.scale);
            return ConvertFloatBits(F32ToU32(f), FULL_WIDTH, c.dstBits, false);
        }
        case ConvertOp::FloatToUnorm: {
            const uint32_t w = ConvertFloatBits(v, c.srcBits, FULL_WIDTH, true);
            if (Utils::GpuFloat_1_8_23_IsNan(w)) {
                return 0;
            }
            return static_cast<uint32_t>(static_cast<double>(Utils::GpuFloat_1_8_23_To_f32(w)) * c.scale + 0.5);
        }
        case ConvertOp::ConvertFloat:
            return ConvertFloatBits(v, c.srcBits, c.dstBits, c.clampToUnit);
        case ConvertOp::Constant:
            return c.constant;
        case ConvertOp::Copy:
        default:
            return v;
    }
}

ErrorCode PixelRangeInitFromArray(TransferPixelRange& range, const PixelArray& array, const Dimensions& extent)
{
    const SurfaceFormat& format = array.format;
    if (!SurfaceFormatIsSupported(format)) {
        return EC_FAILURE;
    }
    if (FormatQuery::IsCompressed(format.format) || FormatQuery::IsYuv(format.format) ||
        SurfaceFormatHasSharedExponent(format)) {
        return EC_FAILURE;
    }
    const ErrorCode result = ClumpRangeInitFromArray(range.clumps, array, extent);
    if (result != EC_SUCCESS) {
        return result;
    }
    SurfaceFormatGetPixelInfo(format, range.pixelInfo);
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
        values[i] = HasBits(channel) && channel.element < 4
                        ? (elements[channel.element] >> channel.shift) & range.channelMask[i]
                        : 0;
    }
}

void PixelRangeWriteFirst(const TransferPixelRange& range, const unsigned (&values)[4])
{
    const SurfaceFormatPixelInfo& info = range.pixelInfo;
    const uint32_t bytes = (1u << info.elementLog2Bits) / 8;
    uint32_t elements[4] = {};
    // R last, so that where two channels cover the same bits R wins.
    for (int i = 3; i >= 0; --i) {
        const PixelInfoSlot& channel = info.channels[i];
        if (!HasBits(channel) || channel.element >= 4) {
            continue;
        }
        const uint32_t mask = range.channelMask[i] << channel.shift;
        uint32_t& element = elements[channel.element];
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
        const bool clampToUnit = dst.format.stencilEnable && i == TRANSFER_PIXEL_CHANNEL_R;
        result = TransferChooseChannelConversion(conversions[i], summary, s.pixelInfo.channels[i],
                                                 d.pixelInfo.channels[i], clampToUnit);
    }
    if (result != EC_SUCCESS) {
        return result;
    }
    const bool allCopy = summary.uniformity == 1 && summary.firstOp == ConvertOp::Copy;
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
