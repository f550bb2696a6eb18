// Conversions between the 32-bit float and the GPU's narrow encodings.
#include "umd/utils/core/gpu_float.h"

#include <cmath>

namespace {

struct GpuFloatParams {
    int minExponent;      // unbiased exponent of the smallest normal number
    int maxExponent;      // unbiased exponent of the largest normal number
    int specialExponent;  // exponent field of infinities and NaNs
    int bias;
    unsigned int mantissaBits;
};

// The three formats share a 5-bit exponent with bias 15 and differ only in mantissa width, so one
// pair of routines serves them all.
constexpr GpuFloatParams kParams_1_5_10 = {-14, 15, 31, 15, 10};
constexpr GpuFloatParams kParams_5_6 = {-14, 15, 31, 15, 6};
constexpr GpuFloatParams kParams_5_5 = {-14, 15, 31, 15, 5};

constexpr unsigned int kF32MantissaBits = 23;
constexpr unsigned int kF32SpecialExponent = 255;
constexpr int kF32Bias = 127;

// Single-precision exponent field and mantissa to those of a narrow format.
// Ties round up; finite values never become infinity.
void GpuFloatNarrow(unsigned int& exponent, unsigned int& mantissa, const GpuFloatParams& p)
{
    const unsigned int w = p.mantissaBits;
    if (exponent == kF32SpecialExponent) {
        exponent = static_cast<unsigned int>(p.specialExponent);
        if (mantissa != 0) {
            // Keep the top of the payload but make sure it stays a NaN.
            mantissa = (mantissa >> (kF32MantissaBits - w)) | (1U << (w - 1));
        }
        return;
    }
    // Single-precision zeros and subnormals lie far below the smallest narrow subnormal, so they
    // become zero.
    if (exponent == 0) {
        mantissa = 0;
        return;
    }
    int b = static_cast<int>(exponent) - kF32Bias;
    if (b < p.minExponent) {
        exponent = 0;
        // Below half the smallest narrow subnormal the result is zero. For the half format that
        // subnormal is 2^-24, so exponents under -25 stop here, which also limits k to 24.
        if (b < p.minExponent - static_cast<int>(w) - 1) {
            mantissa = 0;
            return;
        }
        // k is the shift that turns the 24-bit significand, implicit one included, into units of
        // the narrow subnormal. For the half format, b = -15 gives 14 and b = -25 gives 24.
        const unsigned int k =
            static_cast<unsigned int>(static_cast<int>(kF32MantissaBits) + p.minExponent - static_cast<int>(w) - b);
        mantissa = ((mantissa | (1U << kF32MantissaBits)) + (1U << (k - 1))) >> k;
        // Rounding carried into the implicit-one position, so the value is now the smallest normal
        // number: mantissa 0 and exponent field 1.
        if ((mantissa & (1U << w)) != 0) {
            mantissa = 0;
            exponent = static_cast<unsigned int>(p.minExponent + p.bias);
        }
        return;
    }
    // Finite overflow saturates at the largest finite value, one exponent field below the special
    // one; for the half format that is 65504.
    if (b > p.maxExponent) {
        exponent = static_cast<unsigned int>(p.specialExponent - 1);
        mantissa = (1U << w) - 1;
        return;
    }
    // Adding half of the last kept place before the shift rounds to nearest. A mantissa of
    // 0x7FFFFF at width 10 becomes 0x400, a carry that the next test moves into the exponent.
    mantissa = (mantissa + (1U << (kF32MantissaBits - 1 - w))) >> (kF32MantissaBits - w);
    if ((mantissa & (1U << w)) != 0) {
        if (b < p.maxExponent) {
            mantissa = 0;
            ++b;
        } else {
            // A carry at the top exponent would produce infinity, so the largest mantissa is kept:
            // 65520 narrows to 65504 in the half format.
            mantissa = (1U << w) - 1;
        }
    }
    exponent = static_cast<unsigned int>(b + p.bias);
}

// Narrow exponent field and mantissa to single precision; exact for every
// finite value, NaNs become the quiet NaN without payload.
void GpuFloatWiden(unsigned int& exponent, unsigned int& mantissa, const GpuFloatParams& p)
{
    const unsigned int w = p.mantissaBits;
    if (exponent == 0 && mantissa == 0) {
        return;
    }
    if (exponent == 0) {
        // q is how far the highest set bit must move up to reach the implicit-one position. The
        // half subnormal 1 has q = 10, which gives mantissa 0 and exponent field 103, that is
        // 2^-24. The mask below drops the bit that became implicit.
        const unsigned int q = Clz(mantissa) + w - 31;
        mantissa = (mantissa << (q - w + kF32MantissaBits)) & ~(1U << kF32MantissaBits);
        exponent = static_cast<unsigned int>(p.minExponent + kF32Bias - static_cast<int>(q));
        return;
    }
    if (exponent == static_cast<unsigned int>(p.specialExponent)) {
        exponent = kF32SpecialExponent;
        mantissa = mantissa != 0 ? 0x400000U : 0U;
        return;
    }
    mantissa <<= kF32MantissaBits - w;
    // Rebiasing adds 112 here, so the exponent field 15 of 1.0 becomes 127.
    exponent = static_cast<unsigned int>(static_cast<int>(exponent) - p.bias + kF32Bias);
}

// Split a single-precision word and narrow it.  Unsigned formats turn
// negative normals and -inf into zero; a negative NaN stays a NaN.
void NarrowFromF32(unsigned int bits, const GpuFloatParams& p, bool isSigned, unsigned int& e, unsigned int& m)
{
    const unsigned int s = Utils::GpuFloat_1_8_23_GetSign(bits);
    e = Utils::GpuFloat_1_8_23_GetExponent(bits);
    m = Utils::GpuFloat_1_8_23_GetMantissa(bits);
    // Negative zeros and subnormals need no case here, because GpuFloatNarrow flushes them to
    // zero. The sign is not handed back; a signed caller must take it from bits itself.
    if (!isSigned && s == 1 &&
        ((e != 0 && e != kF32SpecialExponent) || (e == kF32SpecialExponent && m == 0))) {
        e = 0;
        m = 0;
        return;
    }
    GpuFloatNarrow(e, m, p);
}

unsigned int AssembleF32(unsigned int e, unsigned int m, unsigned int s)
{
    unsigned int word = 0;
    Utils::GpuFloat_1_8_23_SetMantissa(word, m);
    Utils::GpuFloat_1_8_23_SetExponent(word, e);
    GpuFloat_1_8_23_SetSign(word, s);
    return word;
}

}  // namespace

namespace Utils {

unsigned int F32ToGpuFloat_1_8_23(float x)
{
    return F32ToU32(x);
}

// The sign is copied from the input whatever the magnitude does, so a tiny negative value becomes
// -0. 1.0 (0x3F800000) gives 0x3C00.
unsigned short GpuFloat_1_8_23_To_1_5_10(unsigned int bits)
{
    unsigned int e = 0;
    unsigned int m = 0;
    NarrowFromF32(bits, kParams_1_5_10, true, e, m);
    unsigned short word = 0;
    GpuFloat_1_5_10_SetMantissa(word, m);
    GpuFloat_1_5_10_SetExponent(word, e);
    GpuFloat_1_5_10_SetSign(word, GpuFloat_1_8_23_GetSign(bits));
    return word;
}

// There is no sign field, so -1.0 gives 0, while 1.0 gives 0x3C0.
unsigned short GpuFloat_1_8_23ToGpuFloat_5_6(unsigned int bits)
{
    unsigned int e = 0;
    unsigned int m = 0;
    NarrowFromF32(bits, kParams_5_6, false, e, m);
    unsigned short word = 0;
    GpuFloat_5_6_SetMantissa(word, m);
    GpuFloat_5_6_SetExponent(word, e);
    return word;
}

// Same path as the 11-bit form with one mantissa bit less: 1.0 gives 0x1E0.
unsigned short GpuFloat_1_8_23ToGpuFloat_5_5(unsigned int bits)
{
    unsigned int e = 0;
    unsigned int m = 0;
    NarrowFromF32(bits, kParams_5_5, false, e, m);
    unsigned short word = 0;
    GpuFloat_5_5_SetMantissa(word, m);
    GpuFloat_5_5_SetExponent(word, e);
    return word;
}

unsigned int GpuFloat_1_5_10_To_1_8_23(unsigned short h)
{
    unsigned int e = GpuFloat_1_5_10_GetExponent(h);
    unsigned int m = GpuFloat_1_5_10_GetMantissa(h);
    GpuFloatWiden(e, m, kParams_1_5_10);
    return AssembleF32(e, m, GpuFloat_1_5_10_GetSign(h));
}

unsigned int GpuFloat_5_6_To_1_8_23(unsigned short v)
{
    unsigned int e = GpuFloat_5_6_GetExponent(v);
    unsigned int m = GpuFloat_5_6_GetMantissa(v);
    GpuFloatWiden(e, m, kParams_5_6);
    return AssembleF32(e, m, 0);
}

unsigned int GpuFloat_5_5_To_1_8_23(unsigned short v)
{
    unsigned int e = GpuFloat_5_5_GetExponent(v);
    unsigned int m = GpuFloat_5_5_GetMantissa(v);
    GpuFloatWiden(e, m, kParams_5_5);
    return AssembleF32(e, m, 0);
}

unsigned short FloatLodToGpuFixed_5_x(float x, bool /*isBias*/)
{
    constexpr int kMaxUnits = 896;  // 14 in 1/64 units
    // This also catches +inf before the integer conversion, which would be undefined for it.
    if (x > 14.0F) {
        return static_cast<unsigned short>(kMaxUnits);
    }
    if (x >= 0.0F) {
        // Adding 0.5 before truncation rounds to the nearest unit, so 1.5 becomes 96.
        const int a = static_cast<int>(x * 64.0F + 0.5F);
        return static_cast<unsigned short>(a < kMaxUnits ? a : kMaxUnits);
    }
    // Negative values and NaN.  Large magnitudes are limited before the
    // integer conversion so that -inf and NaN convert without overflow.
    const float v = (-x) * 64.0F + 0.5F;
    int a = 0;
    // NaN fails both range comparisons above and arrives here, where it becomes LOD 0.
    if (std::isnan(v)) {
        a = 0;
    } else if (v >= static_cast<float>(kMaxUnits)) {
        a = kMaxUnits;
    } else {
        a = static_cast<int>(v);
    }
    // The magnitude was rounded first, so ties move away from zero. Masking the negated value
    // gives the 11-bit two's complement: -1.0 is 64 units and becomes 0x7C0.
    return static_cast<unsigned short>(static_cast<unsigned int>(-a) & 0x7FFU);
}

unsigned short FloatToUnorm16(float x)
{
    const unsigned int bits = F32ToU32(x);
    const unsigned int e = GpuFloat_1_8_23_GetExponent(bits);
    const unsigned int m = GpuFloat_1_8_23_GetMantissa(bits);
    const bool isNan = e == kF32SpecialExponent && m != 0;
    if (isNan || e == 0 || GpuFloat_1_8_23_GetSign(bits) != 0) {
        return 0;
    }
    // Everything from 1.0 upwards, +inf included, gives the maximum.
    if (e > 126) {
        return 0xFFFF;
    }
    const unsigned int d = 127 - e;
    // Here x is below 2^-17, so x * 65535 is below one half and rounds to 0. The test also bounds
    // the shift below.
    if (d > 17) {
        return 0;
    }
    // x * 65535 with 24 fraction bits, then rounded to nearest even.
    const unsigned long significand = m | (1UL << kF32MantissaBits);
    // The product needs up to 40 bits, so unsigned long must be 64 bits wide.
    const unsigned long t = (significand * 65535UL) >> (d - 1);
    // The added constant is just under one half, and the odd bit completes it, so an exact tie
    // rises only from an odd integer. For 0.5 the product is 32767.5, which becomes 32768.
    return static_cast<unsigned short>((t + 0x7FFFFFUL + ((t >> 24) & 1UL)) >> 24);
}

unsigned int FloatToGpuUnorm(float x, unsigned int n)
{
    const unsigned int maxValue = (1U << n) - 1U;
    if (x >= 1.0F) {
        return maxValue << (16 - n);
    }
    // Written as a negation so that NaN also gives 0, along with zeros and negative values.
    if (!(x > 0.0F)) {
        return 0;
    }
    const float p = static_cast<float>(maxValue) * x;
    // Rounding applies to the 16-bit result, not to the top n bits. With n = 8 and x = 0.5, p is
    // 127.5 and the result is 0x7F80: 0x7F above the fraction 0x80.
    const float scaled = p * static_cast<float>(1U << (16 - n)) + 0.5F;
    return static_cast<unsigned int>(scaled);
}

}  // namespace Utils
