// The channel conversions: a choice per channel, fixed before the first
// texel, and its application to one raw value.
#include "umd/pixel/channel_convert.h"

#include <cstring>

namespace Gpu {
namespace Pixel {
namespace {

// Turns a pair of channel descriptions into a small record, then runs raw values through it.
// ChooseChannelConversion picks the operation and precomputes its scale, multiplier and shift, or
// constant; ApplyChannelConversion only reads that record, which is valid only if the choice
// returned true. Float paths meet in IEEE single bits, where RecodeFloat widens through the
// caller's codec, clamps if asked and narrows again. No state is kept between calls.
constexpr uint32_t FULL_WIDTH = 32;
constexpr uint32_t FLOAT10_ONE = 0x1E0;
constexpr uint32_t FLOAT11_ONE = 0x3C0;
constexpr uint32_t FLOAT16_ONE = 0x3C00;
constexpr uint32_t FLOAT32_ONE = 0x3F800000;
constexpr uint32_t SINGLE_EXPONENT_ONE = 127;
constexpr uint32_t SINGLE_EXPONENT_SPECIAL = 255;
constexpr uint32_t SINGLE_SIGN = 0x80000000u;
constexpr uint32_t SINGLE_MANTISSA = 0x7FFFFF;

// 2^bits - 1, all ones from 32 bits on.
uint32_t Ones(uint32_t bits)
{
    // Shifting a 32-bit value by 32 is undefined in C++, hence the separate case.
    return bits >= FULL_WIDTH ? ~0u : (1u << bits) - 1;
}

uint64_t Ones64(uint32_t bits)
{
    return bits >= 64 ? ~0ull : (1ull << bits) - 1;
}

uint32_t Exponent(uint32_t single)
{
    return (single >> 23) & 0xFF;
}

bool IsNan(uint32_t single)
{
    // The mantissa test keeps infinity (0x7F800000) out, so that clamping can still turn it into
    // 1.0.
    return Exponent(single) == SINGLE_EXPONENT_SPECIAL && (single & SINGLE_MANTISSA) != 0;
}

bool IsFloatWidth(uint32_t bits)
{
    return bits == 10 || bits == 11 || bits == 16 || bits == FULL_WIDTH;
}

float ToFloat(uint32_t single)
{
    float f;
    memcpy(&f, &single, sizeof(f));
    return f;
}

uint32_t ToSingle(float f)
{
    uint32_t single;
    memcpy(&single, &f, sizeof(single));
    return single;
}

// A two's-complement value of srcBits bits as one of dstBits bits,
// saturated to its range.
uint32_t ResizeSint(uint32_t v, uint32_t srcBits, uint32_t dstBits)
{
    // The magnitude of the most negative destination value: 128 for 8 bits, giving the range -128
    // to 127.
    const uint64_t dstHalf = 1ull << (dstBits >= FULL_WIDTH ? FULL_WIDTH - 1 : dstBits - 1);
    const bool negative = srcBits != 0 && ((v >> (srcBits - 1)) & 1) != 0;
    if (!negative) {
        return static_cast<uint32_t>(v < dstHalf - 1 ? v : dstHalf - 1);
    }
    // Expects no stray bits above srcBits. For 16 bits, 65236 gives 65536 - 65236 = 300, that is
    // -300. At 32 bits the unsigned wrap-around does the same.
    const uint32_t magnitude = srcBits >= FULL_WIDTH ? 0u - v : static_cast<uint32_t>((1ull << srcBits) - v);
    if (magnitude >= dstHalf) {
        // The saturated minimum is its own bit pattern: -300 into 8 bits gives 128, or 0x80.
        return static_cast<uint32_t>(dstHalf);
    }
    // Back to two's complement in the new width: -5 into 8 bits is 256 - 5 = 0xFB.
    return dstBits >= FULL_WIDTH ? 0u - magnitude : static_cast<uint32_t>((1ull << dstBits) - magnitude);
}

// An unsigned normalised rescale without rounding: (v x multiplier) >>
// shift, where the multiplier carries enough extra bits (h) that every
// source value lands on the truncated exact quotient; through double
// precision where those bits do not fit in 64.
void SetUpRescale(ChannelConversion& c)
{
    const uint32_t s = c.srcBits - c.srcFractionalBits;
    const uint32_t d = c.dstBits - c.dstFractionalBits;
    const uint64_t smax = s >= FULL_WIDTH ? 0xFFFFFFFFull : Ones64(s);
    const uint64_t dmax = d >= FULL_WIDTH ? 0xFFFFFFFFull : Ones64(d);
    const uint32_t r = s == 0 ? 0 : d % s;
    // From 16 to 8 bits, r is 8 and h is 2 x 16 - 8 = 24. From 8 to 16 bits r is 0, so no extra
    // bits are needed and the multiplier is exactly 257.
    const uint32_t h = r == 0 ? 0 : 2 * s - r;
    // The numerator below takes dstBits + h bits. From 24 to 32 bits h is 40, and 72 bits do not
    // fit, so that pair goes through double.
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
    // Rounded up, because the shift truncates. From 16 to 8 bits the quotient is 65280 with a
    // remainder, so 65281 is used; with 65280 the full value 65535 would come out as 254 instead
    // of 255.
    c.multiplier = num / smax + (num % smax != 0 ? 1 : 0);
}

}  // namespace

uint32_t OneOf(ChannelKind kind, uint32_t bits)
{
    switch (kind) {
        case ChannelKind::Uint:
        case ChannelKind::Sint:
            return 1;
        case ChannelKind::Unorm:
            return Ones(bits);
        case ChannelKind::Snorm:
            // The largest positive value, with the sign bit clear: 127 for 8 bits.
            return bits == 0 ? 0 : Ones(bits - 1);
        case ChannelKind::Float:
            switch (bits) {
                case 10:
                    return FLOAT10_ONE;
                case 11:
                    return FLOAT11_ONE;
                case 16:
                    return FLOAT16_ONE;
                case FULL_WIDTH:
                    return FLOAT32_ONE;
                default:
                    return ~0u;
            }
        default:
            return ~0u;
    }
}

bool ChooseChannelConversion(ChannelConversion& c, const ChannelDesc& s, const ChannelDesc& d, bool clampToUnit)
{
    c = {};
    c.srcBits = s.bits;
    c.srcFractionalBits = s.fractionalBits;
    c.dstBits = d.bits;
    c.dstFractionalBits = d.fractionalBits;
    c.clampToUnit = clampToUnit;
    c.multiplier = 1;
    c.op = ChannelOp::Copy;
    // Tested before the source kind is looked at, so even an undefined source is accepted here.
    if (d.kind == ChannelKind::Zero || d.kind == ChannelKind::One) {
        return true;  // the destination keeps no bits of the channel
    }
    // A clamped float must not take this shortcut, or a depth of 2.0 would be copied unchanged.
    // This is also the one way a signed normalised source succeeds.
    if (s.kind == d.kind && s.bits == d.bits && !(s.kind == ChannelKind::Float && clampToUnit)) {
        return true;
    }
    switch (s.kind) {
        case ChannelKind::Uint:
            // The operation is set even when the kinds do not match and false is returned, so the
            // record alone does not show whether the pair converts.
            c.op = ChannelOp::ClampUint;
            return d.kind == ChannelKind::Uint;
        case ChannelKind::Sint:
            c.op = ChannelOp::ResizeSint;
            return d.kind == ChannelKind::Sint;
        case ChannelKind::Unorm:
            if (d.kind == ChannelKind::Unorm) {
                c.op = ChannelOp::RescaleUnorm;
                SetUpRescale(c);
                return true;
            }
            if (d.kind == ChannelKind::Float) {
                c.op = ChannelOp::UnormToFloat;
                const uint32_t max = Ones(s.bits);
                c.scale = max == 0 ? 0.0 : 1.0 / static_cast<double>(max);
                return true;
            }
            return false;
        case ChannelKind::Float:
            if (d.kind == ChannelKind::Unorm) {
                c.op = ChannelOp::FloatToUnorm;
                c.scale = static_cast<double>(Ones(d.bits));
                return true;
            }
            c.op = ChannelOp::ConvertFloat;
            return d.kind == ChannelKind::Float;
        case ChannelKind::Zero:
        case ChannelKind::One:
            if (d.kind == ChannelKind::Undefined) {
                return false;
            }
            c.op = ChannelOp::Constant;
            c.constant = s.kind == ChannelKind::Zero ? 0 : OneOf(d.kind, d.bits);
            return true;
        default:
            // Signed normalised converts only to the identical channel (a
            // copy); undefined channels never convert.
            return false;
    }
}

uint32_t RecodeFloat(uint32_t v, uint32_t from, uint32_t to, bool clamp, const FloatCodec& codec)
{
    uint32_t single = 0;
    if (from == FULL_WIDTH) {
        single = v;
    } else if (IsFloatWidth(from)) {
        single = codec.toSingle(v, from);
    }
    // NaN passes through the clamp unchanged, so callers that need a number must test for it
    // themselves.
    if (clamp && !IsNan(single)) {
        // Testing the sign bit alone also turns negative zero and negative infinity into plain
        // zero.
        if ((single & SINGLE_SIGN) != 0) {
            single = 0;
        } else if (Exponent(single) >= SINGLE_EXPONENT_ONE) {
            single = FLOAT32_ONE;  // 1.0 and above, infinity included
        }
    }
    if (to == FULL_WIDTH) {
        return single;
    }
    return IsFloatWidth(to) ? codec.fromSingle(single, to) : v;
}

uint32_t ApplyChannelConversion(const ChannelConversion& c, uint32_t v, const FloatCodec& codec)
{
    switch (c.op) {
        case ChannelOp::ClampUint: {
            const uint32_t max = Ones(c.dstBits);
            return v < max ? v : max;
        }
        case ChannelOp::ResizeSint:
            return ResizeSint(v, c.srcBits, c.dstBits);
        case ChannelOp::RescaleUnorm:
            if (c.useDouble) {
                return static_cast<uint32_t>(static_cast<double>(v) * c.scale);
            }
            // The product is formed in 64 bits and truncated, not rounded: 32768 from 16 to 8 bits
            // gives 127, although the exact quotient is just above 127.5.
            return static_cast<uint32_t>((static_cast<uint64_t>(v) * c.multiplier) >> c.shift);
        case ChannelOp::UnormToFloat: {
            const float f = static_cast<float>(static_cast<double>(v) * c.scale);
            return RecodeFloat(ToSingle(f), FULL_WIDTH, c.dstBits, false, codec);
        }
        case ChannelOp::FloatToUnorm: {
            // The clamp is always on here, whatever clampToUnit says, and keeps the scaled result
            // within the destination's range. NaN survives it and needs the check below, since
            // converting NaN to an integer is undefined.
            const uint32_t w = RecodeFloat(v, c.srcBits, FULL_WIDTH, true, codec);
            if (IsNan(w)) {
                return 0;
            }
            // Adding 0.5 rounds to nearest: 0.5 into 8 bits is 127.5 + 0.5 = 128. Double precision
            // is needed for wide channels, as a float cannot hold 4294967295 exactly.
            return static_cast<uint32_t>(static_cast<double>(ToFloat(w)) * c.scale + 0.5);
        }
        case ChannelOp::ConvertFloat:
            return RecodeFloat(v, c.srcBits, c.dstBits, c.clampToUnit, codec);
        case ChannelOp::Constant:
            return c.constant;
        case ChannelOp::Copy:
        default:
            return v;
    }
}

}  // namespace Pixel
}  // namespace Gpu
