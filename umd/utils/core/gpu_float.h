// The GPU's narrow number formats: field accessors of the single, half,
// 11-bit and 10-bit floats, and the conversions between the 32-bit float
// and the half, 11-bit and 10-bit floats, the sampler LOD fixed point and
// unorm words.  The field accessors here are the only ones in the driver;
// include this header instead of reading float fields by hand.
#ifndef UMD_UTILS_CORE_GPU_FLOAT_H
#define UMD_UTILS_CORE_GPU_FLOAT_H

#include "umd/utils/core/bits.h"

namespace Utils {

// Single precision: mantissa bits 0-22, exponent bits 23-30, sign bit 31.
inline unsigned int GpuFloat_1_8_23_GetMantissa(unsigned int bits)
{
    return ExtractBits<unsigned int>(bits, 0, 23);
}

inline unsigned int GpuFloat_1_8_23_GetExponent(unsigned int bits)
{
    return ExtractBits<unsigned int>(bits, 23, 8);
}

inline unsigned int GpuFloat_1_8_23_GetSign(unsigned int bits)
{
    return ExtractBits<unsigned int>(bits, 31, 1);
}

inline bool GpuFloat_1_8_23_IsNan(unsigned int bits)
{
    return GpuFloat_1_8_23_GetExponent(bits) == 255 && GpuFloat_1_8_23_GetMantissa(bits) != 0;
}

inline float GpuFloat_1_8_23_To_f32(unsigned int bits)
{
    return U32ToF32(bits);
}

inline void GpuFloat_1_8_23_SetMantissa(unsigned int& word, unsigned int value)
{
    word = SetBits<unsigned int>(word, value, 0, 23);
}

inline void GpuFloat_1_8_23_SetExponent(unsigned int& word, unsigned int value)
{
    word = SetBits<unsigned int>(word, value, 23, 8);
}

// Half precision: mantissa bits 0-9, exponent bits 10-14, sign bit 15.
inline unsigned short GpuFloat_1_5_10_GetMantissa(unsigned short h)
{
    return ExtractBits<unsigned short>(h, 0, 10);
}

inline unsigned short GpuFloat_1_5_10_GetExponent(unsigned short h)
{
    return ExtractBits<unsigned short>(h, 10, 5);
}

inline void GpuFloat_1_5_10_SetMantissa(unsigned short& word, unsigned int value)
{
    word = SetBits<unsigned short>(word, static_cast<unsigned short>(value), 0, 10);
}

inline void GpuFloat_1_5_10_SetExponent(unsigned short& word, unsigned int value)
{
    word = SetBits<unsigned short>(word, static_cast<unsigned short>(value), 10, 5);
}

// Unsigned 11-bit float: mantissa bits 0-5, exponent bits 6-10.
inline unsigned short GpuFloat_5_6_GetMantissa(unsigned short v)
{
    return ExtractBits<unsigned short>(v, 0, 6);
}

inline unsigned short GpuFloat_5_6_GetExponent(unsigned short v)
{
    return ExtractBits<unsigned short>(v, 6, 5);
}

inline void GpuFloat_5_6_SetMantissa(unsigned short& word, unsigned int value)
{
    word = SetBits<unsigned short>(word, static_cast<unsigned short>(value), 0, 6);
}

inline void GpuFloat_5_6_SetExponent(unsigned short& word, unsigned int value)
{
    word = SetBits<unsigned short>(word, static_cast<unsigned short>(value), 6, 5);
}

// Unsigned 10-bit float: mantissa bits 0-4, exponent bits 5-9.
inline unsigned short GpuFloat_5_5_GetMantissa(unsigned short v)
{
    return ExtractBits<unsigned short>(v, 0, 5);
}

inline unsigned short GpuFloat_5_5_GetExponent(unsigned short v)
{
    return ExtractBits<unsigned short>(v, 5, 5);
}

inline void GpuFloat_5_5_SetMantissa(unsigned short& word, unsigned int value)
{
    word = SetBits<unsigned short>(word, static_cast<unsigned short>(value), 0, 5);
}

inline void GpuFloat_5_5_SetExponent(unsigned short& word, unsigned int value)
{
    word = SetBits<unsigned short>(word, static_cast<unsigned short>(value), 5, 5);
}

// A single-precision pattern with subnormals flushed: exponent 0 with a
// mantissa gives +0 (all bits clear); every other pattern, -0, infinities
// and NaNs included, is kept.
inline unsigned int GpuFloat_1_8_23_FlushSubnormal(unsigned int bits)
{
    return GpuFloat_1_8_23_GetExponent(bits) == 0 && GpuFloat_1_8_23_GetMantissa(bits) != 0 ? 0U : bits;
}

// Conversions.  Every input, NaN and infinities included, has a defined
// result; finite values out of range saturate.
unsigned int F32ToGpuFloat_1_8_23(float x);
unsigned short GpuFloat_1_8_23_To_1_5_10(unsigned int bits);
unsigned short GpuFloat_1_8_23ToGpuFloat_5_6(unsigned int bits);
unsigned short GpuFloat_1_8_23ToGpuFloat_5_5(unsigned int bits);
unsigned int GpuFloat_1_5_10_To_1_8_23(unsigned short h);
unsigned int GpuFloat_5_6_To_1_8_23(unsigned short v);
unsigned int GpuFloat_5_5_To_1_8_23(unsigned short v);

// 11-bit two's complement in 1/64 units, limited to -14 .. +14.  The flag
// (set for the LOD bias) does not change the encoding.
unsigned short FloatLodToGpuFixed_5_x(float x, bool isBias);
// 16-bit unorm, rounded to nearest even.
unsigned short FloatToUnorm16(float x);
// n-bit unorm (n 1..16) left-aligned in 16 bits; the low 16 - n bits keep
// fraction bits of the same product.
unsigned int FloatToGpuUnorm(float x, unsigned int n);

}  // namespace Utils

// Sign fields of the half and single formats.
inline unsigned short GpuFloat_1_5_10_GetSign(unsigned short h)
{
    return Utils::ExtractBits<unsigned short>(h, 15, 1);
}

inline void GpuFloat_1_5_10_SetSign(unsigned short& word, unsigned int s)
{
    word = Utils::SetBits<unsigned short>(word, static_cast<unsigned short>(s & 1U), 15, 1);
}

inline void GpuFloat_1_8_23_SetSign(unsigned int& word, unsigned int s)
{
    word = Utils::SetBits<unsigned int>(word, s & 1U, 31, 1);
}

#endif
