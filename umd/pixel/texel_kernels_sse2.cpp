// The 128-bit vector kernels of the shared set, in the instructions every
// x86_64 processor has (no detection needed).  A block moves in two
// stages: the 16 rows of the square are converted into (or out of) a
// packed square of block texels on the stack, and the packed square is
// reordered into (or out of) the block by unit interleaves; the reorder
// alone is the plain copy of each size.  Runs and turns of 4-byte slots
// convert four texels per vector.  Addresses are valid; the table of
// texel_kernels.cpp decides which op uses which kernel.
#include "umd/pixel/texel_kernels_sse2.h"

#if defined(KREL_PIXEL_SSE2)

#include <emmintrin.h>
#include <xmmintrin.h>

#include "umd/pixel/texel_ops.h"
#include "umd/pixel/texel_order.h"

namespace Gpu {
namespace Pixel {
namespace Sse2 {

namespace {

using V = __m128i;

V Load(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const V*>(p));
}

V Load8(const uint8_t* p)
{
    return _mm_loadl_epi64(reinterpret_cast<const V*>(p));
}

void Store(uint8_t* p, V v)
{
    _mm_storeu_si128(reinterpret_cast<V*>(p), v);
}

uint8_t* Row(uint8_t* base, int64_t pitch, uint32_t y)
{
    return base + static_cast<int64_t>(y) * pitch;
}

const uint8_t* Row(const uint8_t* base, int64_t pitch, uint32_t y)
{
    return base + static_cast<int64_t>(y) * pitch;
}

// Byte offset in the block of the sub-block holding square texels
// (4 sx .. 4 sx + 3, 4 sy .. 4 sy + 3).
uint32_t SubBlock(uint32_t sx, uint32_t sy, uint32_t texel_bytes)
{
    return BLOCK_TEXEL_ORDER[64 * sy + 4 * sx] * texel_bytes;
}

// ---- Reorder between a linear square and a block, by texel size.  Inside
// a sub-block the texels run in pairs: the two-texel unit u of row r is
// unit (r / 2) * 4 + u * 2 + r % 2.

void ToBlock1(uint8_t* block, const uint8_t* linear, int64_t pitch)
{
    for (uint32_t sy = 0; sy < 4; ++sy) {
        const V r0 = Load(Row(linear, pitch, 4 * sy));
        const V r1 = Load(Row(linear, pitch, 4 * sy + 1));
        const V r2 = Load(Row(linear, pitch, 4 * sy + 2));
        const V r3 = Load(Row(linear, pitch, 4 * sy + 3));
        const V top_lo = _mm_unpacklo_epi16(r0, r1);
        const V bottom_lo = _mm_unpacklo_epi16(r2, r3);
        const V top_hi = _mm_unpackhi_epi16(r0, r1);
        const V bottom_hi = _mm_unpackhi_epi16(r2, r3);
        Store(block + SubBlock(0, sy, 1), _mm_unpacklo_epi64(top_lo, bottom_lo));
        Store(block + SubBlock(1, sy, 1), _mm_unpackhi_epi64(top_lo, bottom_lo));
        Store(block + SubBlock(2, sy, 1), _mm_unpacklo_epi64(top_hi, bottom_hi));
        Store(block + SubBlock(3, sy, 1), _mm_unpackhi_epi64(top_hi, bottom_hi));
    }
}

// Even 16-bit units to the low half, odd ones to the high half.
V Split16(V v)
{
    const int order = _MM_SHUFFLE(3, 1, 2, 0);
    return _mm_shuffle_epi32(_mm_shufflehi_epi16(_mm_shufflelo_epi16(v, order), order), order);
}

void FromBlock1(uint8_t* linear, const uint8_t* block, int64_t pitch)
{
    for (uint32_t sy = 0; sy < 4; ++sy) {
        const V s0 = Load(block + SubBlock(0, sy, 1));
        const V s1 = Load(block + SubBlock(1, sy, 1));
        const V s2 = Load(block + SubBlock(2, sy, 1));
        const V s3 = Load(block + SubBlock(3, sy, 1));
        const V top_lo = Split16(_mm_unpacklo_epi64(s0, s1));
        const V top_hi = Split16(_mm_unpacklo_epi64(s2, s3));
        const V bottom_lo = Split16(_mm_unpackhi_epi64(s0, s1));
        const V bottom_hi = Split16(_mm_unpackhi_epi64(s2, s3));
        Store(Row(linear, pitch, 4 * sy), _mm_unpacklo_epi64(top_lo, top_hi));
        Store(Row(linear, pitch, 4 * sy + 1), _mm_unpackhi_epi64(top_lo, top_hi));
        Store(Row(linear, pitch, 4 * sy + 2), _mm_unpacklo_epi64(bottom_lo, bottom_hi));
        Store(Row(linear, pitch, 4 * sy + 3), _mm_unpackhi_epi64(bottom_lo, bottom_hi));
    }
}

void ToBlock2(uint8_t* block, const uint8_t* linear, int64_t pitch)
{
    for (uint32_t sy = 0; sy < 4; ++sy) {
        for (uint32_t half = 0; half < 2; ++half) {
            const uint32_t x = 16 * half;
            const V r0 = Load(Row(linear, pitch, 4 * sy) + x);
            const V r1 = Load(Row(linear, pitch, 4 * sy + 1) + x);
            const V r2 = Load(Row(linear, pitch, 4 * sy + 2) + x);
            const V r3 = Load(Row(linear, pitch, 4 * sy + 3) + x);
            uint8_t* left = block + SubBlock(2 * half, sy, 2);
            uint8_t* right = block + SubBlock(2 * half + 1, sy, 2);
            Store(left, _mm_unpacklo_epi32(r0, r1));
            Store(left + 16, _mm_unpacklo_epi32(r2, r3));
            Store(right, _mm_unpackhi_epi32(r0, r1));
            Store(right + 16, _mm_unpackhi_epi32(r2, r3));
        }
    }
}

void FromBlock2(uint8_t* linear, const uint8_t* block, int64_t pitch)
{
    const int order = _MM_SHUFFLE(3, 1, 2, 0);
    for (uint32_t sy = 0; sy < 4; ++sy) {
        for (uint32_t half = 0; half < 2; ++half) {
            const uint8_t* left = block + SubBlock(2 * half, sy, 2);
            const uint8_t* right = block + SubBlock(2 * half + 1, sy, 2);
            const V top_l = _mm_shuffle_epi32(Load(left), order);
            const V bottom_l = _mm_shuffle_epi32(Load(left + 16), order);
            const V top_r = _mm_shuffle_epi32(Load(right), order);
            const V bottom_r = _mm_shuffle_epi32(Load(right + 16), order);
            const uint32_t x = 16 * half;
            Store(Row(linear, pitch, 4 * sy) + x, _mm_unpacklo_epi64(top_l, top_r));
            Store(Row(linear, pitch, 4 * sy + 1) + x, _mm_unpackhi_epi64(top_l, top_r));
            Store(Row(linear, pitch, 4 * sy + 2) + x, _mm_unpacklo_epi64(bottom_l, bottom_r));
            Store(Row(linear, pitch, 4 * sy + 3) + x, _mm_unpackhi_epi64(bottom_l, bottom_r));
        }
    }
}

// Put stores each 16-byte sub-block row: Store through the caches, or
// StreamStore past them (the block is then 16-byte aligned).
template <void (*Put)(uint8_t*, V)>
void ToBlock4With(uint8_t* block, const uint8_t* linear, int64_t pitch)
{
    for (uint32_t sy = 0; sy < 4; ++sy) {
        for (uint32_t sx = 0; sx < 4; ++sx) {
            const V r0 = Load(Row(linear, pitch, 4 * sy) + 16 * sx);
            const V r1 = Load(Row(linear, pitch, 4 * sy + 1) + 16 * sx);
            const V r2 = Load(Row(linear, pitch, 4 * sy + 2) + 16 * sx);
            const V r3 = Load(Row(linear, pitch, 4 * sy + 3) + 16 * sx);
            uint8_t* out = block + SubBlock(sx, sy, 4);
            Put(out, _mm_unpacklo_epi64(r0, r1));
            Put(out + 16, _mm_unpackhi_epi64(r0, r1));
            Put(out + 32, _mm_unpacklo_epi64(r2, r3));
            Put(out + 48, _mm_unpackhi_epi64(r2, r3));
        }
    }
}

void StreamStore(uint8_t* p, V v)
{
    _mm_stream_si128(reinterpret_cast<V*>(p), v);
}

void ToBlock4(uint8_t* block, const uint8_t* linear, int64_t pitch)
{
    ToBlock4With<Store>(block, linear, pitch);
}

void ToBlock4Streamed(uint8_t* block, const uint8_t* linear, int64_t pitch)
{
    ToBlock4With<StreamStore>(block, linear, pitch);
}

void FromBlock4(uint8_t* linear, const uint8_t* block, int64_t pitch)
{
    for (uint32_t sy = 0; sy < 4; ++sy) {
        for (uint32_t sx = 0; sx < 4; ++sx) {
            const uint8_t* in = block + SubBlock(sx, sy, 4);
            const V m0 = Load(in);
            const V m1 = Load(in + 16);
            const V m2 = Load(in + 32);
            const V m3 = Load(in + 48);
            Store(Row(linear, pitch, 4 * sy) + 16 * sx, _mm_unpacklo_epi64(m0, m1));
            Store(Row(linear, pitch, 4 * sy + 1) + 16 * sx, _mm_unpackhi_epi64(m0, m1));
            Store(Row(linear, pitch, 4 * sy + 2) + 16 * sx, _mm_unpacklo_epi64(m2, m3));
            Store(Row(linear, pitch, 4 * sy + 3) + 16 * sx, _mm_unpackhi_epi64(m2, m3));
        }
    }
}

// 8- and 16-byte texels: the two-texel units are whole vectors.
template <uint32_t Bytes>
void MoveUnits(uint8_t* block, uint8_t* linear, int64_t pitch, bool to_block)
{
    constexpr uint32_t kUnit = 2 * Bytes;
    for (uint32_t sy = 0; sy < 4; ++sy) {
        for (uint32_t sx = 0; sx < 4; ++sx) {
            uint8_t* sub = block + SubBlock(sx, sy, Bytes);
            for (uint32_t r = 0; r < 4; ++r) {
                uint8_t* line = Row(linear, pitch, 4 * sy + r) + 4 * sx * Bytes;
                for (uint32_t u = 0; u < 2; ++u) {
                    uint8_t* unit = sub + ((r / 2) * 4 + u * 2 + r % 2) * kUnit;
                    for (uint32_t v = 0; v < kUnit; v += 16) {
                        if (to_block) {
                            Store(unit + v, Load(line + u * kUnit + v));
                        } else {
                            Store(line + u * kUnit + v, Load(unit + v));
                        }
                    }
                }
            }
        }
    }
}

// ---- Texel conversions on vectors of four 4-byte texels.

V SwapRb(V v)
{
    const V keep = _mm_set1_epi32(static_cast<int>(0xFF00FF00u));
    const V low = _mm_set1_epi32(0xFF);
    const V high = _mm_set1_epi32(0xFF0000);
    return _mm_or_si128(_mm_and_si128(v, keep), _mm_or_si128(_mm_and_si128(_mm_srli_epi32(v, 16), low),
                                                              _mm_and_si128(_mm_slli_epi32(v, 16), high)));
}

V AlphaOne(V v)
{
    return _mm_or_si128(v, _mm_set1_epi32(static_cast<int>(0xFF000000u)));
}

// Bytes 0-2 from v, byte 3 from what the slot held.
V KeepByte3(V v, V old)
{
    const V rgb = _mm_set1_epi32(0x00FFFFFF);
    return _mm_or_si128(_mm_and_si128(v, rgb), _mm_andnot_si128(rgb, old));
}

// Four packed 12-byte groups out of 48 bytes (the bytes above 12 of the
// first three groups are left over from their neighbours).
void Split48(const uint8_t* p, V out[4])
{
    const V v0 = Load(p);
    const V v1 = Load(p + 16);
    const V v2 = Load(p + 32);
    out[0] = v0;
    out[1] = _mm_or_si128(_mm_srli_si128(v0, 12), _mm_slli_si128(v1, 4));
    out[2] = _mm_or_si128(_mm_srli_si128(v1, 8), _mm_slli_si128(v2, 8));
    out[3] = _mm_srli_si128(v2, 4);
}

// 48 bytes from four 12-byte groups whose top four bytes are zero.
void Join48(uint8_t* p, const V in[4])
{
    Store(p, _mm_or_si128(in[0], _mm_slli_si128(in[1], 12)));
    Store(p + 16, _mm_or_si128(_mm_srli_si128(in[1], 4), _mm_slli_si128(in[2], 8)));
    Store(p + 32, _mm_or_si128(_mm_srli_si128(in[2], 8), _mm_slli_si128(in[3], 4)));
}

// Four 3-byte texels (bytes 0-11) into 4-byte lanes with byte 3 zero.
V Widen3(V g)
{
    const V m = _mm_set_epi32(0, 0, 0, 0x00FFFFFF);
    const V p0 = _mm_and_si128(g, m);
    const V p1 = _mm_slli_si128(_mm_and_si128(_mm_srli_si128(g, 3), m), 4);
    const V p2 = _mm_slli_si128(_mm_and_si128(_mm_srli_si128(g, 6), m), 8);
    const V p3 = _mm_slli_si128(_mm_and_si128(_mm_srli_si128(g, 9), m), 12);
    return _mm_or_si128(_mm_or_si128(p0, p1), _mm_or_si128(p2, p3));
}

// Bytes 0-2 of four 4-byte lanes packed into bytes 0-11.
V Narrow3(V v)
{
    const V m = _mm_set_epi32(0, 0, 0, 0x00FFFFFF);
    const V p0 = _mm_and_si128(v, m);
    const V p1 = _mm_slli_si128(_mm_and_si128(_mm_srli_si128(v, 4), m), 3);
    const V p2 = _mm_slli_si128(_mm_and_si128(_mm_srli_si128(v, 8), m), 6);
    const V p3 = _mm_slli_si128(_mm_and_si128(_mm_srli_si128(v, 12), m), 9);
    return _mm_or_si128(_mm_or_si128(p0, p1), _mm_or_si128(p2, p3));
}

// Two 6-byte texels (bytes 0-11) into 8-byte lanes with bytes 6-7 zero.
V Widen6(V g)
{
    const V m = _mm_set_epi32(0, 0, 0xFFFF, -1);
    return _mm_or_si128(_mm_and_si128(g, m), _mm_slli_si128(_mm_and_si128(_mm_srli_si128(g, 6), m), 8));
}

V Narrow6(V v)
{
    const V m = _mm_set_epi32(0, 0, 0xFFFF, -1);
    return _mm_or_si128(_mm_and_si128(v, m), _mm_slli_si128(_mm_and_si128(_mm_srli_si128(v, 8), m), 6));
}

V Mask12()
{
    return _mm_set_epi32(0, -1, -1, -1);
}

// ---- One row of 16 texels between client bytes and block texels.

// Rows of 4-byte texels through a lane operation.
template <V (*Op)(V)>
void Row4(uint8_t* out, const uint8_t* in)
{
    for (uint32_t i = 0; i < 64; i += 16) {
        Store(out + i, Op(Load(in + i)));
    }
}

// 3-byte texels widened, byte 3 taken from `fourth`.
void Row3To4(uint8_t* out, const uint8_t* in, V fourth)
{
    V groups[4];
    Split48(in, groups);
    for (uint32_t g = 0; g < 4; ++g) {
        Store(out + 16 * g, _mm_or_si128(Widen3(groups[g]), fourth));
    }
}

void Row4To3(uint8_t* out, const uint8_t* in)
{
    V groups[4];
    for (uint32_t g = 0; g < 4; ++g) {
        groups[g] = Narrow3(Load(in + 16 * g));
    }
    Join48(out, groups);
}

void Row6To8(uint8_t* out, const uint8_t* in, V pad)
{
    for (uint32_t half = 0; half < 2; ++half) {
        V groups[4];
        Split48(in + 48 * half, groups);
        for (uint32_t g = 0; g < 4; ++g) {
            Store(out + 64 * half + 16 * g, _mm_or_si128(Widen6(groups[g]), pad));
        }
    }
}

void Row8To6(uint8_t* out, const uint8_t* in)
{
    for (uint32_t half = 0; half < 2; ++half) {
        V groups[4];
        for (uint32_t g = 0; g < 4; ++g) {
            groups[g] = Narrow6(Load(in + 64 * half + 16 * g));
        }
        Join48(out + 48 * half, groups);
    }
}

void Row12To16(uint8_t* out, const uint8_t* in, V pad)
{
    for (uint32_t quarter = 0; quarter < 4; ++quarter) {
        V groups[4];
        Split48(in + 48 * quarter, groups);
        for (uint32_t g = 0; g < 4; ++g) {
            Store(out + 64 * quarter + 16 * g, _mm_or_si128(_mm_and_si128(groups[g], Mask12()), pad));
        }
    }
}

void Row16To12(uint8_t* out, const uint8_t* in)
{
    for (uint32_t quarter = 0; quarter < 4; ++quarter) {
        V groups[4];
        for (uint32_t g = 0; g < 4; ++g) {
            groups[g] = _mm_and_si128(Load(in + 64 * quarter + 16 * g), Mask12());
        }
        Join48(out + 48 * quarter, groups);
    }
}

// The packed square on the stack: 16 rows of 16 block texels.
template <uint32_t Bytes>
struct Square {
    static constexpr int64_t kPitch = 16 * Bytes;
    alignas(16) uint8_t bytes[256 * Bytes];
};

enum class Conv { kSwap, kAlpha, kRgbAlpha, kPad24, kPad48, kPad96, kDrop24, kDrop48, kDrop96 };

template <Conv C>
void ConvertRow(uint8_t* out, const uint8_t* in, uint32_t pad)
{
    if constexpr (C == Conv::kSwap) {
        Row4<SwapRb>(out, in);
    } else if constexpr (C == Conv::kAlpha) {
        Row4<AlphaOne>(out, in);
    } else if constexpr (C == Conv::kRgbAlpha) {
        Row3To4(out, in, _mm_set1_epi32(static_cast<int>(0xFF000000u)));
    } else if constexpr (C == Conv::kPad24) {
        Row3To4(out, in, _mm_set1_epi32(static_cast<int>((pad & 0xFFu) << 24)));
    } else if constexpr (C == Conv::kPad48) {
        const int high = static_cast<int>((pad & 0xFFFFu) << 16);
        Row6To8(out, in, _mm_set_epi32(high, 0, high, 0));
    } else if constexpr (C == Conv::kPad96) {
        Row12To16(out, in, _mm_set_epi32(static_cast<int>(pad), 0, 0, 0));
    } else if constexpr (C == Conv::kDrop24) {
        Row4To3(out, in);
    } else if constexpr (C == Conv::kDrop48) {
        Row8To6(out, in);
    } else {
        Row16To12(out, in);
    }
}

template <uint32_t Bytes>
void Reorder(uint8_t* block, uint8_t* linear, int64_t pitch, bool to_block)
{
    if constexpr (Bytes == 1) {
        to_block ? ToBlock1(block, linear, pitch) : FromBlock1(linear, block, pitch);
    } else if constexpr (Bytes == 2) {
        to_block ? ToBlock2(block, linear, pitch) : FromBlock2(linear, block, pitch);
    } else if constexpr (Bytes == 4) {
        to_block ? ToBlock4(block, linear, pitch) : FromBlock4(linear, block, pitch);
    } else {
        MoveUnits<Bytes>(block, linear, pitch, to_block);
    }
}

// ---- Runs and squares of 4-byte destination slots.  Ops 0-4 as the
// table numbers them; op 3 keeps byte 3 of every destination slot.

constexpr uint32_t kSlot = 4;

constexpr uint32_t SourceBytes(uint32_t op)
{
    return op == OP_RGB_TO_RGBA ? 3 : 4;
}

// Four source texels as 4-byte lanes, converted.
template <uint32_t Op>
V FourTexels(const uint8_t* in)
{
    if constexpr (Op == OP_RGB_TO_RGBA) {
        // Twelve bytes only: the last group of a run must not read past it.
        const V low = Load8(in);
        const V high = _mm_cvtsi32_si128(static_cast<int>(static_cast<uint32_t>(in[8]) |
                                                          static_cast<uint32_t>(in[9]) << 8 |
                                                          static_cast<uint32_t>(in[10]) << 16 |
                                                          static_cast<uint32_t>(in[11]) << 24));
        return AlphaOne(Widen3(_mm_unpacklo_epi64(low, high)));
    } else if constexpr (Op == OP_SWAP_RB) {
        return SwapRb(Load(in));
    } else if constexpr (Op == OP_RGBX_TO_RGBA) {
        return AlphaOne(Load(in));
    } else {
        return Load(in);
    }
}

template <uint32_t Op>
void PutFour(uint8_t* out, V v)
{
    if constexpr (Op == OP_RGBX_TO_RGB) {
        Store(out, KeepByte3(v, Load(out)));
    } else {
        Store(out, v);
    }
}

V ReverseLanes(V v)
{
    return _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3));
}

// A streaming hint only: it never faults, so it may name bytes past the
// source's end.
void PrefetchStreaming(const uint8_t* base, uint64_t ahead)
{
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(base) + ahead), _MM_HINT_NTA);
}

// Rows are read once, front to back: the source three 16-texel steps
// ahead is asked for while the current step converts.
constexpr uint32_t kRowPrefetchSteps = 3;
// The 3-byte turns read each source row once, ahead of its neighbours.
constexpr uint32_t kTurnPrefetchBytes = 64;

void Transpose(V& a, V& b, V& c, V& d)
{
    const V t0 = _mm_unpacklo_epi32(a, b);
    const V t1 = _mm_unpacklo_epi32(c, d);
    const V t2 = _mm_unpackhi_epi32(a, b);
    const V t3 = _mm_unpackhi_epi32(c, d);
    a = _mm_unpacklo_epi64(t0, t1);
    b = _mm_unpackhi_epi64(t0, t1);
    c = _mm_unpacklo_epi64(t2, t3);
    d = _mm_unpackhi_epi64(t2, t3);
}

// Any byte table over a group of four texels; the baseline set has no
// byte shuffle, so the vector goes through memory.
V Shuffle(V v, const uint8_t* table)
{
    alignas(16) uint8_t in[16];
    alignas(16) uint8_t out[16];
    Store(in, v);
    for (uint32_t k = 0; k < 16; ++k) {
        out[k] = in[table[k] & 15];
    }
    return Load(out);
}

template <uint32_t Bytes>
void CopyToBlock(uint8_t* block, const uint8_t* linear, int64_t pitch)
{
    // Only read through `linear`; the shared routine takes both directions.
    Reorder<Bytes>(block, const_cast<uint8_t*>(linear), pitch, true);
}

template <uint32_t Bytes>
void CopyFromBlock(uint8_t* linear, const uint8_t* block, int64_t pitch)
{
    Reorder<Bytes>(const_cast<uint8_t*>(block), linear, pitch, false);
}

template <uint32_t Bytes, Conv C>
void ConvertToBlock(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t pad)
{
    Square<Bytes> square;
    for (uint32_t y = 0; y < 16; ++y) {
        ConvertRow<C>(square.bytes + y * Square<Bytes>::kPitch, Row(linear, pitch, y), pad);
    }
    Reorder<Bytes>(block, square.bytes, Square<Bytes>::kPitch, true);
}

template <uint32_t Bytes, Conv C>
void ConvertFromBlock(uint8_t* linear, const uint8_t* block, int64_t pitch)
{
    Square<Bytes> square;
    Reorder<Bytes>(const_cast<uint8_t*>(block), square.bytes, Square<Bytes>::kPitch, false);
    for (uint32_t y = 0; y < 16; ++y) {
        ConvertRow<C>(Row(linear, pitch, y), square.bytes + y * Square<Bytes>::kPitch, 0);
    }
}

template <uint32_t Op>
void BulkRun(uint8_t* d, const uint8_t* s, uint32_t count)
{
    const uint32_t whole = count & ~15u;
    for (uint32_t i = 0; i < whole; i += 4) {
        if (i % 16 == 0) {
            PrefetchStreaming(s, static_cast<uint64_t>(i + 16 * kRowPrefetchSteps) * SourceBytes(Op));
        }
        PutFour<Op>(d + static_cast<uint64_t>(i) * kSlot, FourTexels<Op>(s + static_cast<uint64_t>(i) * SourceBytes(Op)));
    }
}

template <uint32_t Op>
void BulkReversedRun(uint8_t* d, const uint8_t* s, uint32_t count)
{
    const uint32_t whole = count & ~15u;
    // Texels i .. i + 3 land in the four slots ending at slot -i.
    for (uint32_t i = 0; i < whole; i += 4) {
        uint8_t* out = d - static_cast<int64_t>(i + 3) * kSlot;
        PutFour<Op>(out, ReverseLanes(FourTexels<Op>(s + static_cast<uint64_t>(i) * SourceBytes(Op))));
    }
}

// Sign 1: turned by 90 degrees (destination row j at + j pitches, holding
// source column j from row 7 up, ending at the destination address);
// sign -1: by 270 (row j at - j pitches, column j from row 0 down,
// starting at the destination address).
template <uint32_t Op, int Sign>
void Turn(uint8_t* d, int64_t d_pitch, const uint8_t* s, int64_t s_pitch)
{
    // columns[h][r]: texels 4h .. 4h + 3 of source row r.
    V columns[2][8];
    for (uint32_t r = 0; r < 8; ++r) {
        const uint8_t* row = Row(s, s_pitch, r);
        if constexpr (Op == OP_RGB_TO_RGBA || Op == OP_RGBX_TO_RGB) {
            PrefetchStreaming(row, kTurnPrefetchBytes);
        }
        columns[0][r] = FourTexels<Op>(row);
        columns[1][r] = FourTexels<Op>(row + 4 * SourceBytes(Op));
    }
    for (uint32_t h = 0; h < 2; ++h) {
        Transpose(columns[h][0], columns[h][1], columns[h][2], columns[h][3]);
        Transpose(columns[h][4], columns[h][5], columns[h][6], columns[h][7]);
    }
    // Now columns[h][k] holds source column 4h + k % 4 over rows
    // 4 (k / 4) .. 4 (k / 4) + 3.
    for (uint32_t j = 0; j < 8; ++j) {
        const V upper = columns[j / 4][j % 4];
        const V lower = columns[j / 4][4 + j % 4];
        if constexpr (Sign > 0) {
            uint8_t* out = d - 7 * static_cast<int64_t>(kSlot) + static_cast<int64_t>(j) * d_pitch;
            PutFour<Op>(out, ReverseLanes(lower));
            PutFour<Op>(out + 16, ReverseLanes(upper));
        } else {
            uint8_t* out = d - static_cast<int64_t>(j) * d_pitch;
            PutFour<Op>(out, upper);
            PutFour<Op>(out + 16, lower);
        }
    }
}

}  // namespace

void Turn90Shuffled(uint8_t* d, int64_t d_pitch, const uint8_t* s, int64_t s_pitch, const uint8_t* table)
{
    V columns[2][8];
    for (uint32_t r = 0; r < 8; ++r) {
        columns[0][r] = Load(Row(s, s_pitch, r));
        columns[1][r] = Load(Row(s, s_pitch, r) + 16);
    }
    for (uint32_t h = 0; h < 2; ++h) {
        Transpose(columns[h][0], columns[h][1], columns[h][2], columns[h][3]);
        Transpose(columns[h][4], columns[h][5], columns[h][6], columns[h][7]);
    }
    for (uint32_t j = 0; j < 8; ++j) {
        uint8_t* out = d - 7 * static_cast<int64_t>(kSlot) + static_cast<int64_t>(j) * d_pitch;
        Store(out, Shuffle(columns[j / 4][4 + j % 4], table));
        Store(out + 16, Shuffle(columns[j / 4][j % 4], table));
    }
}

void ToBlockCopy8(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t)
{
    CopyToBlock<1>(block, linear, pitch);
}

void FromBlockCopy8(uint8_t* linear, const uint8_t* block, int64_t pitch)
{
    CopyFromBlock<1>(linear, block, pitch);
}

void ToBlockCopy16(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t)
{
    CopyToBlock<2>(block, linear, pitch);
}

void FromBlockCopy16(uint8_t* linear, const uint8_t* block, int64_t pitch)
{
    CopyFromBlock<2>(linear, block, pitch);
}

void ToBlockCopy32(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t)
{
    CopyToBlock<4>(block, linear, pitch);
}

void ToBlockCopy32Streamed(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t)
{
    ToBlock4Streamed(block, linear, pitch);
}

void StreamFence()
{
    _mm_sfence();
}

void ToBlockCopy128(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t)
{
    CopyToBlock<16>(block, linear, pitch);
}

void ToBlockPad24(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t pad)
{
    ConvertToBlock<4, Conv::kPad24>(block, linear, pitch, pad);
}

void ToBlockPad48(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t pad)
{
    ConvertToBlock<8, Conv::kPad48>(block, linear, pitch, pad);
}

void ToBlockPad96(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t pad)
{
    ConvertToBlock<16, Conv::kPad96>(block, linear, pitch, pad);
}

void ToBlockSwapRb(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t pad)
{
    ConvertToBlock<4, Conv::kSwap>(block, linear, pitch, pad);
}

void ToBlockRgbxToRgba(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t pad)
{
    ConvertToBlock<4, Conv::kAlpha>(block, linear, pitch, pad);
}

void ToBlockRgbToRgba(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t pad)
{
    ConvertToBlock<4, Conv::kRgbAlpha>(block, linear, pitch, pad);
}

void FromBlockDrop48(uint8_t* linear, const uint8_t* block, int64_t pitch)
{
    ConvertFromBlock<8, Conv::kDrop48>(linear, block, pitch);
}

void FromBlockRgbxToRgb(uint8_t* linear, const uint8_t* block, int64_t pitch)
{
    ConvertFromBlock<4, Conv::kDrop24>(linear, block, pitch);
}

void FromBlockSwapRb(uint8_t* linear, const uint8_t* block, int64_t pitch)
{
    ConvertFromBlock<4, Conv::kSwap>(linear, block, pitch);
}

void FromBlockRgbxToRgba(uint8_t* linear, const uint8_t* block, int64_t pitch)
{
    ConvertFromBlock<4, Conv::kAlpha>(linear, block, pitch);
}

void RunSwapRb(uint8_t* destination, const uint8_t* source, uint32_t count)
{
    BulkRun<OP_SWAP_RB>(destination, source, count);
}

void RunRgbxToRgba(uint8_t* destination, const uint8_t* source, uint32_t count)
{
    BulkRun<OP_RGBX_TO_RGBA>(destination, source, count);
}

void RunRgbToRgba(uint8_t* destination, const uint8_t* source, uint32_t count)
{
    BulkRun<OP_RGB_TO_RGBA>(destination, source, count);
}

void RunRgbxToRgb(uint8_t* destination, const uint8_t* source, uint32_t count)
{
    BulkRun<OP_RGBX_TO_RGB>(destination, source, count);
}

void ReverseSwapRb(uint8_t* destination, const uint8_t* source, uint32_t count)
{
    BulkReversedRun<OP_SWAP_RB>(destination, source, count);
}

void ReverseRgbxToRgba(uint8_t* destination, const uint8_t* source, uint32_t count)
{
    BulkReversedRun<OP_RGBX_TO_RGBA>(destination, source, count);
}

void ReverseRgbToRgba(uint8_t* destination, const uint8_t* source, uint32_t count)
{
    BulkReversedRun<OP_RGB_TO_RGBA>(destination, source, count);
}

void ReverseRgbxToRgb(uint8_t* destination, const uint8_t* source, uint32_t count)
{
    BulkReversedRun<OP_RGBX_TO_RGB>(destination, source, count);
}

void ReverseCopy32(uint8_t* destination, const uint8_t* source, uint32_t count)
{
    BulkReversedRun<OP_COPY_32>(destination, source, count);
}

void Turn90SwapRb(uint8_t* destination, int64_t dPitch, const uint8_t* source, int64_t sPitch)
{
    Turn<OP_SWAP_RB, 1>(destination, dPitch, source, sPitch);
}

void Turn270SwapRb(uint8_t* destination, int64_t dPitch, const uint8_t* source, int64_t sPitch)
{
    Turn<OP_SWAP_RB, -1>(destination, dPitch, source, sPitch);
}

void Turn270RgbxToRgba(uint8_t* destination, int64_t dPitch, const uint8_t* source, int64_t sPitch)
{
    Turn<OP_RGBX_TO_RGBA, -1>(destination, dPitch, source, sPitch);
}

void Turn270RgbToRgba(uint8_t* destination, int64_t dPitch, const uint8_t* source, int64_t sPitch)
{
    Turn<OP_RGB_TO_RGBA, -1>(destination, dPitch, source, sPitch);
}

}  // namespace Sse2
}  // namespace Pixel
}  // namespace Gpu

#endif
