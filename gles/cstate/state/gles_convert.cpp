// The converter matrix is generated from one template over (source,
// destination): the per-value rules below are written once each and the
// loops stay free of calls, so the compiler can vectorise them.
#include "gles/cstate/state/gles_convert.h"

#include <math.h>
#include <string.h>

#include <array>
#include <limits>
#include <type_traits>
#include <utility>

#include "gles/base/cdbg.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/secure/securec.h"

namespace {

// Converts arrays of values between eleven representations through a flat table of function
// pointers. gles_convert_value picks the entry for a (source, destination) pair, and MakeMatrix
// fills the table by instantiating Convert once for each index. Convert copies bytes when both
// types share a bit meaning and otherwise runs ConvertOne on each element, which selects its rule
// by destination first and then by source. Rules that start from a float or fixed value pass
// through a float, so they share the rounding, normalising and clamping helpers. Nothing here
// keeps mutable state.
template <uint32_t T>
struct Storage;
template <> struct Storage<GLES_VALUE_FLOAT> { using type = float; };
template <> struct Storage<GLES_VALUE_INT> { using type = int32_t; };
template <> struct Storage<GLES_VALUE_NORM_INT> { using type = int32_t; };
template <> struct Storage<GLES_VALUE_UINT> { using type = uint32_t; };
template <> struct Storage<GLES_VALUE_NORM_UINT> { using type = uint32_t; };
template <> struct Storage<GLES_VALUE_BOOLEAN> { using type = uint8_t; };
template <> struct Storage<GLES_VALUE_FIXED> { using type = int32_t; };
template <> struct Storage<GLES_VALUE_INT64> { using type = int64_t; };
template <> struct Storage<GLES_VALUE_NORM_INT64> { using type = int64_t; };
template <> struct Storage<GLES_VALUE_UINT64> { using type = uint64_t; };
template <> struct Storage<GLES_VALUE_NORM_UINT64> { using type = uint64_t; };

// The range tests here and in Is64BitInteger depend on the enum order: codes 1..4 are the 32-bit
// integers and 7..10 the 64-bit ones.
constexpr bool Is32BitInteger(uint32_t t)
{
    return t >= GLES_VALUE_INT && t <= GLES_VALUE_NORM_UINT;
}

constexpr bool Is64BitInteger(uint32_t t)
{
    return t >= GLES_VALUE_INT64 && t <= GLES_VALUE_NORM_UINT64;
}

constexpr bool IsNormalised(uint32_t t)
{
    return t == GLES_VALUE_NORM_INT || t == GLES_VALUE_NORM_UINT || t == GLES_VALUE_NORM_INT64 ||
           t == GLES_VALUE_NORM_UINT64;
}

// Both scales are doubles because a float cannot hold them: 2147483647 would round up to 2^31. The
// 64-bit normalised types use these same 32-bit scales.
constexpr double kNormSigned = INT32_MAX;
constexpr double kNormUnsigned = 4294967295.0;

// Column 0 of the matrix: the float value of one source value.
template <uint32_t S>
float ToFloat(typename Storage<S>::type v)
{
    if constexpr (S == GLES_VALUE_FLOAT) {
        return v;
    } else if constexpr (S == GLES_VALUE_NORM_INT || S == GLES_VALUE_NORM_INT64) {
        // INT32_MAX gives exactly 1.0. INT32_MIN gives a quotient just below -1 that the narrowing
        // to float rounds to -1.0.
        return static_cast<float>(static_cast<double>(v) / kNormSigned);
    } else if constexpr (S == GLES_VALUE_NORM_UINT || S == GLES_VALUE_NORM_UINT64) {
        return static_cast<float>(static_cast<double>(v) / kNormUnsigned);
    } else if constexpr (S == GLES_VALUE_BOOLEAN) {
        return v != 0 ? 1.0f : 0.0f;
    } else if constexpr (S == GLES_VALUE_FIXED) {
        return gles_fixed_to_float(v);
    } else {
        return static_cast<float>(v);
    }
}

// Rule F: float to a non-normalised integer type.
template <uint32_t D>
typename Storage<D>::type RoundToInteger(float v)
{
    using Out = typename Storage<D>::type;
    // Rounding comes before the range checks, so the limits are compared with the integer that
    // would be stored.
    const float r = gles_round_half_even(v);
    if constexpr (D == GLES_VALUE_INT || D == GLES_VALUE_INT64) {
        // The limits are powers of two because INT32_MAX and INT64_MAX have no exact float.
        // Comparing with 2^31 or 2^63 keeps the final cast in range, outside of which it would be
        // undefined. NaN takes the minimum.
        const float low = D == GLES_VALUE_INT ? -2147483648.0f : -9223372036854775808.0f;
        if (isnan(r) || r <= low) {
            return std::numeric_limits<Out>::min();
        }
        if (r >= -low) {
            return std::numeric_limits<Out>::max();
        }
        return static_cast<Out>(r);
    } else {
        // The same scheme with 2^32 or 2^64 as the exclusive upper bound; NaN and negative values
        // give 0.
        const float high = D == GLES_VALUE_UINT ? 4294967296.0f : 18446744073709551616.0f;
        if (isnan(r) || r <= 0.0f) {
            return 0;
        }
        if (r >= high) {
            return std::numeric_limits<Out>::max();
        }
        return static_cast<Out>(r);
    }
}

// Rule N: float to a normalised type, truncated toward zero.
template <uint32_t D>
typename Storage<D>::type Normalise(float v)
{
    using Out = typename Storage<D>::type;
    if (isnan(v)) {
        return 0;
    }
    if constexpr (D == GLES_VALUE_NORM_INT || D == GLES_VALUE_NORM_INT64) {
        if (v <= -1.0f) {
            // The lower end is -INT32_MAX, not INT32_MIN, so that -1.0 and 1.0 map symmetrically,
            // for the 64-bit type too.
            return -INT32_MAX;
        }
        if (v > 1.0f) {
            return INT32_MAX;
        }
        // 0.5 scales to 1073741823.5 and is stored as 1073741823. Exactly 1.0 also comes through
        // here and yields INT32_MAX.
        return static_cast<Out>(trunc(static_cast<double>(v) * kNormSigned));
    } else {
        if (v <= 0.0f) {
            return 0;
        }
        if (v > 1.0f) {
            return 4294967295u;
        }
        return static_cast<Out>(trunc(static_cast<double>(v) * kNormUnsigned));
    }
}

// Rule X: float to 16.16 fixed point.
int32_t FloatToFixed(float v)
{
    if (isnan(v)) {
        return 0;
    }
    // The product is exact in double, since a float has 24 significant bits and the factor is a
    // power of two: 1.5 becomes 98304. Infinities survive trunc and are caught by the two limits
    // below.
    const double t = trunc(static_cast<double>(v) * 65536.0);
    if (t <= INT32_MIN) {
        return std::numeric_limits<int32_t>::min();
    }
    if (t >= INT32_MAX) {
        return std::numeric_limits<int32_t>::max();
    }
    return static_cast<int32_t>(t);
}

// The end of Out's range on the side where the value fell out; for an unsigned Out the lower end
// is 0.
template <typename Out>
constexpr Out Saturated(bool below)
{
    return below ? std::numeric_limits<Out>::min() : std::numeric_limits<Out>::max();
}

// The order of the branches matters: float, boolean and fixed destinations are settled first, so
// the later branches see only integer destinations.
template <uint32_t S, uint32_t D>
typename Storage<D>::type ConvertOne(typename Storage<S>::type v)
{
    using Out = typename Storage<D>::type;
    if constexpr (D == GLES_VALUE_FLOAT) {
        return ToFloat<S>(v);
    } else if constexpr (D == GLES_VALUE_BOOLEAN) {
        if constexpr (S == GLES_VALUE_FLOAT) {
            return v == 0.0f ? 0 : 1;  // NaN gives 1
        } else {
            return v != 0 ? 1 : 0;
        }
    } else if constexpr (D == GLES_VALUE_FIXED) {
        if constexpr (S == GLES_VALUE_BOOLEAN) {
            return v != 0 ? 0x10000 : 0;
        } else if constexpr (S == GLES_VALUE_FIXED) {
            return v;
        } else {
            // An integer n becomes n * 65536, so 32768 and above saturate at INT32_MAX.
            return FloatToFixed(ToFloat<S>(v));
        }
    } else if constexpr (S == GLES_VALUE_FLOAT || S == GLES_VALUE_FIXED) {
        // A fixed source rounds like a float: 0x28000 is 2.5 and becomes the integer 2, the even
        // neighbour.
        const float f = ToFloat<S>(v);
        if constexpr (IsNormalised(D)) {
            return Normalise<D>(f);
        } else {
            return RoundToInteger<D>(f);
        }
    } else if constexpr (S == GLES_VALUE_BOOLEAN) {
        // True is 1 even for a normalised destination, not the type's maximum.
        return v != 0 ? 1 : 0;
    } else if constexpr (Is32BitInteger(S)) {
        // 32-bit words are copied; widening sign- or zero-extends by the
        // source's signedness.
        return static_cast<Out>(v);
    } else {
        // A 64-bit value the destination cannot hold reads as the nearest
        // one it can: a count past 2^31 is INT32_MAX to glGetIntegerv, not
        // a negative number.
        static_assert(Is64BitInteger(S));
        // The std comparisons work on mathematical values whatever the signedness, so an int64 of
        // -5 read as uint64 gives 0 and not a huge number.
        return std::in_range<Out>(v) ? static_cast<Out>(v) : Saturated<Out>(std::cmp_less(v, 0));
    }
}

// Copies the bytes of equal-width types that are not 32-bit words.
void CheckedCopy(void* destination, const void* source, size_t bytes)
{
    if (bytes == 0) {
        return;
    }
    // A failed copy is only reported; the caller gets no status.
    if (memcpy_sOptAsm(destination, bytes, source, bytes) != 0) {
        cdbg_report(CDBG_CHANNEL_ERROR, "ERROR", cdbg_module_name(CDBG_MODULE_SECUREC), "", "", "memcpy_sp failed");
    }
}

// The branch is chosen at compile time. INT64 to UINT64 is deliberately outside kSameBits, so it
// goes through the saturating path, while INT to UINT keeps the bits.
template <uint32_t S, uint32_t D>
void Convert(void* destination, const void* source, uint32_t count)
{
    using In = typename Storage<S>::type;
    using Out = typename Storage<D>::type;
    // 32-bit words are copied whatever their signedness (a mask of all ones
    // reads as -1); 64-bit values only between types of one signedness.
    constexpr bool kSameBits = (S == D) || (Is32BitInteger(S) && Is32BitInteger(D)) ||
                               (Is64BitInteger(S) && Is64BitInteger(D) &&
                                std::is_signed_v<In> == std::is_signed_v<Out>);
    if constexpr (kSameBits && sizeof(In) == 4) {
        memcpy(destination, source, static_cast<size_t>(count) * 4);
    } else if constexpr (kSameBits) {
        CheckedCopy(destination, source, static_cast<size_t>(count) * sizeof(In));
    } else {
        const In* in = static_cast<const In*>(source);
        Out* out = static_cast<Out*>(destination);
        for (uint32_t i = 0; i < count; ++i) {
            out[i] = ConvertOne<S, D>(in[i]);
        }
    }
}

template <size_t... I>
constexpr auto MakeMatrix(std::index_sequence<I...>)
{
    return std::array<gles_value_converter, sizeof...(I)>{
        Convert<static_cast<uint32_t>(I / GLES_VALUE_TYPE_COUNT), static_cast<uint32_t>(I % GLES_VALUE_TYPE_COUNT)>...};
}

}  // namespace

const std::array<gles_value_converter, GLES_VALUE_TYPE_COUNT * GLES_VALUE_TYPE_COUNT> gles_value_converters =
    MakeMatrix(std::make_index_sequence<GLES_VALUE_TYPE_COUNT * GLES_VALUE_TYPE_COUNT>{});

// The destination type comes before the source type in the arguments, but the source selects the
// row. Neither code is range-checked here.
void gles_convert_value(void* destination, uint32_t destination_type, const void* source, uint32_t count,
                        uint32_t source_type)
{
    gles_value_converters[source_type * GLES_VALUE_TYPE_COUNT + destination_type](destination, source, count);
}

uint32_t gles_value_type_size(uint32_t type)
{
    if (type == GLES_VALUE_BOOLEAN) {
        return 1;
    }
    return Is64BitInteger(type) ? 8 : 4;
}

float gles_fixed_to_float(int32_t x)
{
    if (x == 0) {
        // Zero has no leading one to normalise, so it cannot go through the steps below.
        return 0.0f;
    }
    const uint32_t bits = static_cast<uint32_t>(x);
    const uint32_t sign = bits & 0x80000000u;
    // Negating as unsigned avoids signed overflow for INT32_MIN, whose magnitude 2^31 fits in 32
    // bits.
    const uint32_t m = sign != 0 ? 0u - bits : bits;  // 0x80000000 stays
    const uint32_t n = Clz(m);
    // The leading one is at bit 31 - n and weighs 2^(15 - n) in 16.16, so the biased exponent is
    // 127 + 15 - n. For 0x18000 (1.5) n is 15 and the exponent 127.
    const uint32_t exponent = 142u - n;
    const uint32_t rest = m & ~(0x80000000u >> n);
    // The bits after the leading one are aligned to the 23-bit mantissa. With n below 8 the right
    // shift drops the excess bits, which is the truncation toward zero. For 0x18000 the rest
    // 0x8000 shifts left by 7 to 0x400000, the half of 1.5.
    const uint32_t mantissa = n >= 8 ? rest << (n - 8) : rest >> (8 - n);
    return U32ToF32(sign | (exponent << 23) | mantissa);
}

float gles_round_half_even(float v)
{
    // From 2^23 up every float is an integer (and NaN and the infinities
    // pass through).
    if (!(fabsf(v) < 8388608.0f)) {
        return v;
    }
    const float t = truncf(v);
    const float rest = fabsf(v - t);  // exact below 2^23
    const float away = t + (v < 0.0f ? -1.0f : 1.0f);
    if (rest > 0.5f) {
        return away;
    }
    // A tie moves away from zero only if the truncated value is odd: 2.5 stays 2, 3.5 becomes 4
    // and -1.5 becomes -2.
    if (rest == 0.5f && fmodf(t, 2.0f) != 0.0f) {
        return away;
    }
    return t;
}

