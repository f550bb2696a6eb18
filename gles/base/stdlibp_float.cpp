/*
 * Moves floats between single precision and narrower formats by working on their bit fields.
 * Widening goes through small_to_f32, with the half's sign added afterwards. Narrowing has two
 * separate rules: the base_ half, 11-bit and 10-bit conversions round ties up and clamp finite
 * overflow, while the stdlibp_neon_ functions share f32_to_f16_nearest_even, which rounds ties to
 * even and overflows to infinity. The two paths can therefore give different halves for the same
 * input and are not interchangeable. No state is kept between calls.
 */
#include "gles/base/stdlibp_float.h"

#include <cstdint>

#include "umd/utils/core/bits.h"
#include "umd/utils/core/gpu_float.h"

using Utils::GpuFloat_1_8_23_GetExponent;
using Utils::GpuFloat_1_8_23_GetMantissa;
using Utils::GpuFloat_1_8_23_GetSign;

namespace {

constexpr uint32_t F32_INFINITY = 0x7f800000u;
constexpr uint32_t F32_QUIET_NAN = 0x7fc00000u;

// A small unsigned float (exponent bias 15, `mantissa_bits` wide mantissa)
// widened to single precision; the sign is the caller's business.
uint32_t small_to_f32(uint32_t exponent, uint32_t mantissa, uint32_t mantissa_bits)
{
    if (exponent == 31) {
        return mantissa == 0 ? F32_INFINITY : F32_QUIET_NAN;
    }
    if (exponent != 0) {
        // 0x38000000 is 112 << 23, the difference between the exponent biases 127 and 15. For the
        // half 0x3c00 the shifted fields give 0x07800000, and the sum is 0x3f800000, which is 1.0.
        return ((exponent << mantissa_bits | mantissa) << (23 - mantissa_bits)) + 0x38000000u;
    }
    if (mantissa == 0) {
        return 0;
    }
    // Denormal: the top set bit becomes the implicit one.
    uint32_t top = Utils::Pow2U32FloorLog2(mantissa);
    // With 10 mantissa bits the smallest half denormal, mantissa 1, has top 0 and gets exponent
    // 103, which is 2^-24.
    uint32_t f32_exponent = top + 113 - mantissa_bits;
    return f32_exponent << 23 | (mantissa ^ (1u << top)) << (23 - top);
}

// Unsigned 11- and 10-bit floats differ only in their mantissa width.
uint32_t f32_to_unsigned_small(uint32_t bits, uint32_t mantissa_bits)
{
    // Exponent 30 with a full mantissa: 0x7bf for 6 mantissa bits and 0x3df for 5. Exponent 31 is
    // reserved for infinity and NaN.
    const uint32_t largest = (30u << mantissa_bits) | ((1u << mantissa_bits) - 1);
    const uint32_t shift = 23 - mantissa_bits;
    uint32_t exponent = GpuFloat_1_8_23_GetExponent(bits);
    uint32_t mantissa = GpuFloat_1_8_23_GetMantissa(bits);
    uint32_t sign = GpuFloat_1_8_23_GetSign(bits);
    if (exponent == 0) {
        return 0;
    }
    if (exponent == 255) {
        // NaN is tested before the sign, so a negative NaN stays NaN, while negative infinity
        // becomes 0.
        if (mantissa != 0) {
            return (31u << mantissa_bits) | (1u << (mantissa_bits - 1));
        }
        return sign != 0 ? 0 : 31u << mantissa_bits;
    }
    if (sign != 0) {
        return 0;
    }
    int32_t d = static_cast<int32_t>(exponent) - 127;
    // Finite values from 65536 upwards clamp to the largest finite value; only a true infinity
    // produced one above.
    if (d > 15) {
        return largest;
    }
    if (exponent > 112) {
        // Adding half of the discarded range before the shift rounds ties up.
        uint32_t m = (mantissa + (1u << (shift - 1))) >> shift;
        // The rounding carried out of the mantissa, so the result is the next power of two with
        // mantissa 0. At d == 15 that would be the infinity pattern, hence the clamp.
        if (m == (1u << mantissa_bits)) {
            return d == 15 ? largest : (exponent - 111) << mantissa_bits;
        }
        return (exponent - 112) << mantissa_bits | m;
    }
    // Below the smallest normal: values under half the smallest denormal
    // step round to zero.
    if (d <= -static_cast<int32_t>(mantissa_bits) - 16) {
        return 0;
    }
    // The exponent is at most 112 here, so the implicit one is added and shifted down as well.
    // With 6 mantissa bits, right runs from 18 at d = -15 to 24 at d = -21, where exactly half a
    // step still rounds up to 1.
    uint32_t right = static_cast<uint32_t>(static_cast<int32_t>(shift) - 14 - d);
    uint32_t r = (mantissa + (1u << (right - 1)) + 0x800000u) >> right;
    // The largest denormals can round up to the smallest normal; the mask below would turn that
    // carry into 0.
    if ((r & (1u << mantissa_bits)) != 0) {
        return 1u << mantissa_bits;
    }
    return r & ((1u << mantissa_bits) - 1);
}

bool bits_is_nan(uint32_t b)
{
    return GpuFloat_1_8_23_GetExponent(b) == 255 && GpuFloat_1_8_23_GetMantissa(b) != 0;
}

// Exponent 0 covers denormals and both zeros; none of them packs to
// anything but 0.
bool bits_is_tiny(uint32_t b)
{
    return GpuFloat_1_8_23_GetExponent(b) == 0;
}

// IEEE narrowing with round to nearest even, as the vector instruction does
// under the default floating-point control settings.
uint16_t f32_to_f16_nearest_even(uint32_t bits)
{
    uint32_t sign = (bits >> 16) & 0x8000u;
    uint32_t magnitude = bits & 0x7fffffffu;
    if (magnitude > F32_INFINITY) {
        // Quiet the NaN and keep the top of its payload.
        return static_cast<uint16_t>(sign | 0x7e00u | ((magnitude >> 13) & 0x3ffu));
    }
    // 65520 lies midway between the largest half, 65504, and 65536, and the tie goes to the even
    // side, which is infinity.
    if (magnitude >= 0x477ff000u) {
        // 65520 and above (infinity included) round to infinity.
        return static_cast<uint16_t>(sign | 0x7c00u);
    }
    if (magnitude >= 0x38800000u) {
        uint32_t odd = (magnitude >> 13) & 1u;
        // A tie has 0x1000 in the 13 dropped bits. Adding 0xfff leaves it just short of a carry,
        // and the extra 1 for an odd kept bit completes it. A carry out of the mantissa raises the
        // exponent, as it should.
        magnitude += 0xfffu + odd;
        return static_cast<uint16_t>(sign | ((magnitude - 0x38000000u) >> 13));
    }
    uint32_t exponent = magnitude >> 23;
    // Below 2^-25, half the smallest denormal, only the sign is left. Exactly 2^-25 passes on and
    // becomes 0 through the tie rule.
    if (exponent < 102) {
        return static_cast<uint16_t>(sign);
    }
    // Half denormal: value / 2^-24 with the discarded bits rounded.
    uint32_t mantissa = (magnitude & 0x7fffffu) | 0x800000u;
    uint32_t shift = 126 - exponent;
    uint32_t q = mantissa >> shift;
    uint32_t rest = mantissa & ((1u << shift) - 1);
    uint32_t half = 1u << (shift - 1);
    if (rest > half || (rest == half && (q & 1u) != 0)) {
        // A q that reaches 0x400 is already the encoding of the smallest normal half, so it needs
        // no special case.
        ++q;
    }
    return static_cast<uint16_t>(sign | q);
}

}  // namespace

uint32_t base_float_is_nan(const uint32_t* bits)
{
    // With the sign masked off, the NaNs are exactly the patterns above infinity, so one integer
    // comparison is enough.
    return (*bits & 0x7fffffffu) > 0x7f800000u ? 1 : 0;
}

uint32_t base_f16_is_nan(const uint16_t* bits)
{
    return (*bits & 0x7fffu) > 0x7c00u ? 1 : 0;
}

uint32_t base_uf11_is_nan(const uint16_t* bits)
{
    // This format has no sign bit; the mask only drops the bits above the 11 that belong to the
    // value.
    return (*bits & 0x7ffu) > 0x7c0u ? 1 : 0;
}

uint32_t base_uf10_is_nan(const uint16_t* bits)
{
    return (*bits & 0x3ffu) > 0x3e0u ? 1 : 0;
}

uint32_t base_f16_to_f32(const uint16_t* bits)
{
    uint16_t h = *bits;
    uint32_t magnitude = small_to_f32(Utils::GpuFloat_1_5_10_GetExponent(h), Utils::GpuFloat_1_5_10_GetMantissa(h), 10);
    return magnitude | static_cast<uint32_t>(GpuFloat_1_5_10_GetSign(h)) << 31;
}

uint32_t base_uf11_to_f32(const uint16_t* bits)
{
    uint16_t v = *bits;
    return small_to_f32(Utils::GpuFloat_5_6_GetExponent(v), Utils::GpuFloat_5_6_GetMantissa(v), 6);
}

uint32_t base_uf10_to_f32(const uint16_t* bits)
{
    uint16_t v = *bits;
    return small_to_f32(Utils::GpuFloat_5_5_GetExponent(v), Utils::GpuFloat_5_5_GetMantissa(v), 5);
}

uint32_t base_f32_to_f16(const uint32_t* bits)
{
    uint32_t b = *bits;
    uint32_t exponent = GpuFloat_1_8_23_GetExponent(b);
    uint32_t mantissa = GpuFloat_1_8_23_GetMantissa(b);
    uint32_t magnitude;
    int32_t d = static_cast<int32_t>(exponent) - 127;
    if (exponent == 0) {
        magnitude = 0;
    } else if (exponent == 255) {
        magnitude = mantissa == 0 ? 0x7c00u : 0x7e00u;
    } else if (d > 15) {
        // Finite overflow clamps to 65504, whereas infinity was kept as 0x7c00 above.
        magnitude = 0x7bffu;
    } else if (d >= -14) {
        uint32_t m = (mantissa + 0x1000u) >> 13;
        if (m == 0x400u) {
            magnitude = d == 15 ? 0x7bffu : (exponent - 111) << 10;
        } else {
            magnitude = (exponent - 112) << 10 | m;
        }
    } else if (d >= -25) {
        // The added bit is half of the last kept place. For 2^-25, d is -25 and r is 1, where the
        // nearest-even conversion returns 0.
        uint32_t r = ((mantissa | 0x800000u) + (1u << (-d - 2))) >> (-d - 1);
        magnitude = r == 0x400u ? 0x400u : (r & 0x3ffu);
    } else {
        magnitude = 0;
    }
    return magnitude | GpuFloat_1_8_23_GetSign(b) << 15;
}

uint32_t base_f32_to_uf11(const uint32_t* bits)
{
    return f32_to_unsigned_small(*bits, 6);
}

uint32_t base_f32_to_uf10(const uint32_t* bits)
{
    return f32_to_unsigned_small(*bits, 5);
}

uint32_t base_f32_to_unorm16(const float* value)
{
    uint32_t b = F32ToU32(*value);
    uint32_t exponent = GpuFloat_1_8_23_GetExponent(b);
    if (bits_is_nan(b) || exponent == 0 || GpuFloat_1_8_23_GetSign(b) != 0) {
        return 0;
    }
    if (exponent > 126) {
        return 0xffffu;
    }
    // Below 2^-17 the product with 65535 is under one half and rounds to 0.
    if (127 - exponent > 17) {
        return 0;
    }
    // The product is scaled to 24 fraction bits. The next line rounds it to nearest with ties to
    // even: 0.5 gives 32767.5, the odd integer part adds the last unit, and the result is 32768.
    uint64_t t = (static_cast<uint64_t>(GpuFloat_1_8_23_GetMantissa(b) | 0x800000u) * 65535u) >> (126 - exponent);
    uint64_t r = t + 0x7fffffu + ((t >> 24) & 1u);
    if (r > 0xffffffffffull) {
        return 0xffffu;
    }
    return static_cast<uint32_t>(r >> 24) & 0xffffu;
}

int32_t base_f32_bits_to_s16_sat(float value)
{
    uint32_t b = F32ToU32(value);
    if (bits_is_nan(b) || bits_is_tiny(b)) {
        return 0;
    }
    // As a signed integer, a pattern above 0x4effffff is a positive float of 2^31 or more. The
    // test further down catches -2^31 and below.
    if (static_cast<int32_t>(b) > 0x4effffff) {
        return 0x7fff;
    }
    if (b > 0xceffffffu) {
        return -32768;
    }
    // The float's sign moves to bit 15 over the low 15 bits of the pattern, so -1.0, 0xbf800000,
    // packs to -32768.
    return static_cast<int16_t>(static_cast<uint16_t>(((b >> 16) & 0x8000u) | (b & 0x7fffu)));
}

uint32_t base_f32_bits_to_u16_sat(float value)
{
    uint32_t b = F32ToU32(value);
    if (bits_is_nan(b) || bits_is_tiny(b) || GpuFloat_1_8_23_GetSign(b) != 0) {
        return 0;
    }
    // Patterns above 0x4f7fffff are floats of 2^32 or more, infinity included; smaller ones give
    // the low half of their pattern.
    return b > 0x4f7fffffu ? 0xffffu : (b & 0xffffu);
}

uint32_t base_f32_bits_to_s32_sat(float value)
{
    uint32_t b = F32ToU32(value);
    if (bits_is_nan(b) || bits_is_tiny(b)) {
        return 0;
    }
    if (static_cast<int32_t>(b) > 0x4effffff) {
        return static_cast<uint32_t>(INT32_MAX);
    }
    if (b > 0xceffffffu) {
        return static_cast<uint32_t>(INT32_MIN);
    }
    return b;
}

uint32_t base_f32_bits_to_u32_sat(float value)
{
    uint32_t b = F32ToU32(value);
    if (bits_is_nan(b) || bits_is_tiny(b) || GpuFloat_1_8_23_GetSign(b) != 0) {
        return 0;
    }
    return b > 0x4f7fffffu ? 0xffffffffu : b;
}

extern "C" {

uint32_t stdlibp_neon_hard_f32_to_f16(float value)
{
    return f32_to_f16_nearest_even(F32ToU32(value));
}

uint32_t stdlibp_neon_soft_f32_to_f16(float value)
{
    return f32_to_f16_nearest_even(F32ToU32(value));
}

void stdlibp_neon_f32x4_to_f16x4(uint16_t* destination, const float* source)
{
    for (int i = 0; i < 4; ++i) {
        destination[i] = f32_to_f16_nearest_even(F32ToU32(source[i]));
    }
}

void stdlibp_neon_f32x16_to_f16x16(uint16_t* destination, const float* source)
{
    for (int i = 0; i < 16; i += 4) {
        stdlibp_neon_f32x4_to_f16x4(destination + i, source + i);
    }
}

}  // extern "C"
