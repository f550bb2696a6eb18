// Index range scans: the lowest and highest index of an indexed draw,
// found on the CPU.  16 and 32-bit indices go through vector scanners over
// 64-byte aligned bodies, with plain loops for the unaligned head and the
// tail; the scanners use only the baseline x86-64 vector instructions
// (SSE2) and give the plain loops' result on every input.
#include <emmintrin.h>
#include <string.h>

#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/gles_vertex_array.h"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uintptr_t kBodyAlignment = 64;

// SSE2 has signed 16-bit min and max only: flipping the sign bit maps
// unsigned order onto signed order.
const __m128i kSign16 = _mm_set1_epi16(static_cast<short>(0x8000));
const __m128i kSign32 = _mm_set1_epi32(static_cast<int>(0x80000000u));

__m128i MinU32(__m128i a, __m128i b)
{
    const __m128i a_greater = _mm_cmpgt_epi32(_mm_xor_si128(a, kSign32), _mm_xor_si128(b, kSign32));
    return _mm_or_si128(_mm_and_si128(a_greater, b), _mm_andnot_si128(a_greater, a));
}

__m128i MaxU32(__m128i a, __m128i b)
{
    const __m128i a_greater = _mm_cmpgt_epi32(_mm_xor_si128(a, kSign32), _mm_xor_si128(b, kSign32));
    return _mm_or_si128(_mm_and_si128(a_greater, a), _mm_andnot_si128(a_greater, b));
}

// Lanes of sign-flipped 16-bit values: the unsigned minimum and maximum.
void MergeU16(__m128i flipped_min, __m128i flipped_max, uint32_t* min_io, uint32_t* max_io, bool restart)
{
    alignas(16) uint16_t lo[8];
    alignas(16) uint16_t hi[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(lo), _mm_xor_si128(flipped_min, kSign16));
    _mm_store_si128(reinterpret_cast<__m128i*>(hi), _mm_xor_si128(flipped_max, kSign16));
    uint32_t low = 0xFFFF;
    uint32_t high = 0;
    for (uint32_t i = 0; i < 8; ++i) {
        low = lo[i] < low ? lo[i] : low;
        high = hi[i] > high ? hi[i] : high;
    }
    // With restart a minimum of all ones means every index was a restart:
    // nothing was found.
    if (!(restart && low == 0xFFFF) && low < *min_io) {
        *min_io = low;
    }
    if (high > *max_io) {
        *max_io = high;
    }
}

void MergeU32(__m128i vmin, __m128i vmax, uint32_t* min_io, uint32_t* max_io)
{
    alignas(16) uint32_t lo[4];
    alignas(16) uint32_t hi[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lo), vmin);
    _mm_store_si128(reinterpret_cast<__m128i*>(hi), vmax);
    for (uint32_t i = 0; i < 4; ++i) {
        *min_io = lo[i] < *min_io ? lo[i] : *min_io;
        *max_io = hi[i] > *max_io ? hi[i] : *max_io;
    }
}

template <bool Restart>
void MinMaxU16(const uint16_t* indices, uint32_t n, uint32_t* min_io, uint32_t* max_io)
{
    const __m128i all_ones = _mm_set1_epi16(-1);
    __m128i vmin = _mm_set1_epi16(0x7FFF);  // flipped 0xFFFF
    __m128i vmax = _mm_set1_epi16(static_cast<short>(0x8000));  // flipped 0
    auto fold = [&](__m128i v) {
        vmin = _mm_min_epi16(vmin, _mm_xor_si128(v, kSign16));
        if constexpr (Restart) {
            v = _mm_andnot_si128(_mm_cmpeq_epi16(v, all_ones), v);
        }
        vmax = _mm_max_epi16(vmax, _mm_xor_si128(v, kSign16));
    };
    const auto* bytes = reinterpret_cast<const uint8_t*>(indices);
    uint32_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const auto* p = reinterpret_cast<const __m128i*>(bytes + i * 2);
        fold(_mm_loadu_si128(p));
        fold(_mm_loadu_si128(p + 1));
        fold(_mm_loadu_si128(p + 2));
        fold(_mm_loadu_si128(p + 3));
    }
    for (; i + 4 <= n; i += 4) {
        // The upper half repeats the lower so that it leaves both folds alone.
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + i * 2));
        fold(_mm_unpacklo_epi64(v, v));
    }
    MergeU16(vmin, vmax, min_io, max_io, Restart);
}

template <bool Restart>
void MinMaxU32(const uint32_t* indices, uint32_t n, uint32_t* min_io, uint32_t* max_io)
{
    const __m128i all_ones = _mm_set1_epi32(-1);
    __m128i vmin = all_ones;
    __m128i vmax = _mm_setzero_si128();
    auto fold = [&](__m128i v) {
        vmin = MinU32(vmin, v);
        if constexpr (Restart) {
            v = _mm_andnot_si128(_mm_cmpeq_epi32(v, all_ones), v);
        }
        vmax = MaxU32(vmax, v);
    };
    const auto* bytes = reinterpret_cast<const uint8_t*>(indices);
    uint32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const auto* p = reinterpret_cast<const __m128i*>(bytes + i * 4);
        fold(_mm_loadu_si128(p));
        fold(_mm_loadu_si128(p + 1));
        fold(_mm_loadu_si128(p + 2));
        fold(_mm_loadu_si128(p + 3));
    }
    for (; i + 4 <= n; i += 4) {
        fold(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i * 4)));
    }
    MergeU32(vmin, vmax, min_io, max_io);
}

template <typename T>
T Load(const uint8_t* bytes, uint32_t i)
{
    T value;
    memcpy(&value, bytes + i * sizeof(T), sizeof(T));
    return value;
}

// The plain loop over [from, to), skipping the restart value when asked;
// each index is first offset by `add` (32-bit wrap).
template <typename T>
void PlainScan(const uint8_t* bytes, uint32_t from, uint32_t to, bool restart, uint32_t add, uint32_t* low,
               uint32_t* high)
{
    constexpr T kRestart = static_cast<T>(~T{0});
    for (uint32_t i = from; i < to; ++i) {
        const T index = Load<T>(bytes, i);
        if (restart && index == kRestart) {
            continue;
        }
        const uint32_t value = static_cast<uint32_t>(index) + add;
        *low = value < *low ? value : *low;
        *high = value > *high ? value : *high;
    }
}

// Head, vector body and tail of 16 or 32-bit indices.
template <typename T>
void VectorScan(const uint8_t* bytes, uint32_t count, bool restart, uint32_t* low, uint32_t* high)
{
    uint32_t head = 0;
    while (head < count && (reinterpret_cast<uintptr_t>(bytes + head * sizeof(T)) % kBodyAlignment) != 0) {
        ++head;
    }
    PlainScan<T>(bytes, 0, head, restart, 0, low, high);
    const uint32_t body = (count - head) & ~3u;
    if (body != 0) {
        const uint8_t* start = bytes + head * sizeof(T);
        if constexpr (sizeof(T) == 2) {
            const auto* p = reinterpret_cast<const uint16_t*>(start);
            restart ? gles_index_minmax_u16_restart(p, body, low, high) : gles_index_minmax_u16(p, body, low, high);
        } else {
            const auto* p = reinterpret_cast<const uint32_t*>(start);
            restart ? gles_index_minmax_u32_restart(p, body, low, high) : gles_index_minmax_u32(p, body, low, high);
        }
    }
    PlainScan<T>(bytes, head + body, count, restart, 0, low, high);
}

}  // namespace

void gles_index_minmax_u16(const uint16_t* indices, uint32_t n, uint32_t* min_io, uint32_t* max_io)
{
    MinMaxU16<false>(indices, n, min_io, max_io);
}

void gles_index_minmax_u16_restart(const uint16_t* indices, uint32_t n, uint32_t* min_io, uint32_t* max_io)
{
    MinMaxU16<true>(indices, n, min_io, max_io);
}

void gles_index_minmax_u32(const uint32_t* indices, uint32_t n, uint32_t* min_io, uint32_t* max_io)
{
    MinMaxU32<false>(indices, n, min_io, max_io);
}

void gles_index_minmax_u32_restart(const uint32_t* indices, uint32_t n, uint32_t* min_io, uint32_t* max_io)
{
    MinMaxU32<true>(indices, n, min_io, max_io);
}

int gles_index_range_scan(gles_context* context, const void* indices, uint32_t count, uint32_t type,
                          uint32_t range_out[2], int32_t base_vertex)
{
    const auto* bytes = static_cast<const uint8_t*>(indices);
    const bool restart = (type & GLES_INDEX_RESTART) != 0;
    const uint32_t kind = type & ~GLES_INDEX_RESTART;
    uint32_t low = kNone;
    uint32_t high = 0;
    switch (kind) {
    case GLES_INDEX_U8:
        PlainScan<uint8_t>(bytes, 0, count, restart, 0, &low, &high);
        break;
    case GLES_INDEX_U16:
        VectorScan<uint16_t>(bytes, count, restart, &low, &high);
        break;
    case GLES_INDEX_U32:
        VectorScan<uint32_t>(bytes, count, restart, &low, &high);
        break;
    default:
        return 0;
    }
    if (low > high) {
        // Nothing found: an empty range whatever the base vertex, which a
        // plain addition would turn into a small non-empty one.
        range_out[0] = kNone;
        range_out[1] = 0;
        return 1;
    }
    if (static_cast<int64_t>(low) + base_vertex < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_BASE_VERTEX_NEGATIVE);
        return 0;
    }
    const auto add = static_cast<uint32_t>(base_vertex);
    if (kind == GLES_INDEX_U32 && static_cast<int64_t>(high) + base_vertex >= (int64_t{1} << 32)) {
        // Some indices wrap past 2^32: the range is that of the wrapped values.
        low = kNone;
        high = 0;
        PlainScan<uint32_t>(bytes, 0, count, restart, add, &low, &high);
        range_out[0] = low;
        range_out[1] = high;
        return 1;
    }
    range_out[0] = low + add;
    range_out[1] = high + add;
    return 1;
}
