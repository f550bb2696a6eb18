// The single home of the driver's small bit and integer helpers: bit counts,
// float reinterpretation, bit-field extraction and insertion, power-of-two
// arithmetic and flag tests.  Every subsystem includes this header instead
// of writing its own copy; add a helper here rather than beside its caller.
#ifndef UMD_UTILS_CORE_BITS_H
#define UMD_UTILS_CORE_BITS_H

#include <bit>
#include <cstdint>
#include <type_traits>

// Leading zero bits of a 32-bit value; 32 for 0.
inline unsigned int Clz(unsigned int x)
{
    return x == 0 ? 32U : static_cast<unsigned int>(__builtin_clz(x));
}

// Leading zero bits of a 64-bit value; 64 for 0.
inline unsigned int ClzU64(unsigned long x)
{
    return x == 0 ? 64U : static_cast<unsigned int>(__builtin_clzl(x));
}

// Trailing zero bits of a 64-bit value; 64 for 0.
inline unsigned int CtzU64(unsigned long x)
{
    return x == 0 ? 64U : static_cast<unsigned int>(__builtin_ctzl(x));
}

// Set bits of a 64-bit value.
inline unsigned int PopCountU64(unsigned long x)
{
    return static_cast<unsigned int>(__builtin_popcountl(x));
}

// The IEEE-754 single-precision bit pattern of f, bit for bit.
inline unsigned int F32ToU32(float f)
{
    return std::bit_cast<unsigned int>(f);
}

// The float whose IEEE-754 single-precision bit pattern is u, bit for bit:
// the inverse of F32ToU32.
inline float U32ToF32(unsigned int u)
{
    return std::bit_cast<float>(u);
}

extern "C" {
// Trailing zero bits of x; 0 (not 32) for x = 0.
unsigned int Ctz(unsigned int x);
// Set bits of x.
unsigned int PopCount(unsigned int x);
}

// Flag tests on 32-bit flag words.
inline bool HasAnyBits(unsigned int flags, unsigned int mask)
{
    return (flags & mask) != 0;
}

inline bool HasAllBits(unsigned int flags, unsigned int mask)
{
    return (flags & mask) == mask;
}

namespace Utils {

namespace BitsDetail {
// Small types are shifted in unsigned int so that no shift happens in a
// signed promoted type.
template <typename T>
using Wide = std::conditional_t<(sizeof(T) < sizeof(unsigned int)), unsigned int, T>;
}  // namespace BitsDetail

// The width bits of value starting at bit shift, moved down to bit 0; the
// value itself when width is the full width of T.
template <typename T>
inline T ExtractBits(T value, unsigned int shift, unsigned int width)
{
    static_assert(std::is_unsigned_v<T>);
    using W = BitsDetail::Wide<T>;
    constexpr unsigned int bits = sizeof(T) * 8;
    if (width == bits) {
        return value;
    }
    const W mask = (static_cast<W>(1) << width) - 1;
    return static_cast<T>((static_cast<W>(value) >> shift) & mask);
}

// dst with bits [shift, shift + width) replaced by the low width bits of
// value.  width is 1 .. bits of T and shift below that; a field reaching past
// the top of T is cut off.  A full-width field returns value unchanged.
template <typename T>
inline T SetBits(T dst, T value, unsigned int shift, unsigned int width)
{
    static_assert(std::is_unsigned_v<T>);
    using W = BitsDetail::Wide<T>;
    constexpr unsigned int bits = sizeof(T) * 8;
    if (width == bits) {
        return value;
    }
    const W ones = static_cast<W>(static_cast<T>(~static_cast<T>(0)));
    const T mask = static_cast<T>((ones >> (bits - width)) << shift);
    return static_cast<T>((dst & static_cast<T>(~mask)) | (static_cast<T>(static_cast<W>(value) << shift) & mask));
}

inline unsigned int Pow2U32Clz(unsigned int x)
{
    return Clz(x);
}

inline unsigned int Pow2U64Clz(unsigned long x)
{
    return ClzU64(x);
}

// Position of the highest set bit; 0xFFFFFFFF for 0.
inline unsigned int Pow2U32FloorLog2(unsigned int x)
{
    return 31U - Pow2U32Clz(x);
}

inline unsigned int Pow2U64FloorLog2(unsigned long x)
{
    return 63U - Pow2U64Clz(x);
}

// Smallest k with 2^k >= x; 0 for 0 and 1.
inline unsigned int Pow2U32CeilLog2(unsigned int x)
{
    return x <= 1 ? 0U : 32U - Pow2U32Clz(x - 1);
}

inline unsigned int Pow2U64CeilLog2(unsigned long x)
{
    return x <= 1 ? 0U : 64U - Pow2U64Clz(x - 1);
}

// value rounded up to a power-of-two alignment; wraps like the hardware
// address arithmetic it serves.
constexpr unsigned int Pow2U32RoundUp(unsigned int value, unsigned int alignment)
{
    return (value + alignment - 1U) & (0U - alignment);
}

constexpr unsigned long Pow2U64RoundUp(unsigned long value, unsigned long alignment)
{
    return (value + alignment - 1UL) & (0UL - alignment);
}

// value / divisor rounded up, for any divisor (not only powers of two),
// without the wrap of value + divisor - 1 near the top of T; 0 for a 0
// divisor.  DivCeil(v, a) * a rounds up to a multiple that is no power of two.
template <typename T>
constexpr T DivCeil(T value, std::type_identity_t<T> divisor)
{
    static_assert(std::is_unsigned_v<T>);
    if (divisor == 0) {
        return 0;
    }
    return static_cast<T>(value / divisor + (value % divisor != 0 ? 1 : 0));
}

template <typename T, bool RejectZero = true>
inline bool IsPow2(T x)
{
    static_assert(std::is_unsigned_v<T>);
    if (RejectZero && x == 0) {
        return false;
    }
    return (x & (x - 1)) == 0;
}

// 0 when n is 0; n when bit n - 1 of x is set; else the count below it.
inline unsigned int GetBitNumInternal(unsigned int n, unsigned int x)
{
    for (; n != 0; --n) {
        if (((x >> (n - 1)) & 1U) != 0) {
            return n;
        }
    }
    return 0;
}

// Significant bits of x: position of the highest set bit plus one.
inline unsigned int GetBitNum(unsigned int x)
{
    return GetBitNumInternal(32, x);
}

// Whole bytes in a bit count, rounding down.
template <typename T>
inline T BitsToBytes(T bits)
{
    return static_cast<T>(bits >> 3);
}

template <typename T>
inline T BytesToBits(T bytes)
{
    return static_cast<T>(bytes << 3);
}

// A 32-bit descriptor address field joined to the upper half of a known
// address in the same 4 GiB GPU window.
inline unsigned long GpuDescriptorAddrGet64addrFrom32addr(unsigned long reference, unsigned int low)
{
    return (reference & 0xFFFFFFFF00000000UL) | low;
}

}  // namespace Utils

#endif
