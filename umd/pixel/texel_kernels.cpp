// The shared kernel set: the plain kernels, each one loop with its op
// fixed at compile time, and the table that gives each op the faster of
// its plain and vector kernels, as the pixel benchmarks measured them on
// the same inputs.
#include "umd/pixel/texel_kernels.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include "umd/pixel/texel_kernels_sse2.h"
#include "umd/pixel/texel_order.h"
#include "umd/utils/secure/securec.h"

namespace Gpu {
namespace Pixel {
namespace {

template <uint32_t OP>
constexpr uint32_t SRC = SizesOf(OP).src;
template <uint32_t OP>
constexpr uint32_t DST = SizesOf(OP).dst;
template <uint32_t OP>
constexpr uint32_t SLOT = SizesOf(OP).slot;

// One texel into its slot, with the pad for a widened op when PAD is set.
template <uint32_t OP, bool PAD>
inline void Put(uint8_t* slot, const uint8_t* texel, uint32_t pad)
{
    if constexpr (PAD && IsWidened(OP)) {
        ConvertPadded<OP>(slot, texel, pad);
    } else {
        Convert<OP>(slot, texel);
    }
}

// Texel m of a quad, in its 4x4 interleave: column and row.
constexpr uint32_t QuadColumn(uint32_t m)
{
    return (m & 1) | ((m >> 1) & 2);
}

constexpr uint32_t QuadRow(uint32_t m)
{
    return ((m >> 1) & 1) | ((m >> 2) & 2);
}

// A whole block into 16 rows: quad by quad in storage order, the sixteen
// texels of a quad in its interleave, so the block is read once from start
// to end.  Plain copies move two horizontally adjacent texels (adjacent
// slots of a quad) at once.
template <uint32_t OP>
void FromBlock16x16(uint8_t* linear, const uint8_t* block, int64_t pitch)
{
    constexpr uint32_t S = SLOT<OP>;
    constexpr uint32_t D = DST<OP>;
    for (uint32_t q = 0; q < 16; ++q) {
        const uint8_t* quad = block + q * 16 * S;
        uint8_t* corner = linear + QUAD_PLACES[q].row * 4 * pitch + QUAD_PLACES[q].column * 4 * D;
        if constexpr (IsPlainSlotCopy(OP)) {
            for (uint32_t m = 0; m < 16; m += 2) {
                memcpy(corner + QuadRow(m) * pitch + QuadColumn(m) * D, quad + m * S, 2 * S);
            }
        } else {
            for (uint32_t m = 0; m < 16; ++m) {
                Convert<OP>(corner + QuadRow(m) * pitch + QuadColumn(m) * D, quad + m * S);
            }
        }
    }
}

// 16 rows into a whole block, in the block's storage order.
template <uint32_t OP, bool PAD>
void ToBlock16x16(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t pad)
{
    constexpr uint32_t S = SLOT<OP>;
    constexpr uint32_t T = SRC<OP>;
    for (uint32_t q = 0; q < 16; ++q) {
        uint8_t* quad = block + q * 16 * S;
        const uint8_t* corner = linear + QUAD_PLACES[q].row * 4 * pitch + QUAD_PLACES[q].column * 4 * T;
        if constexpr (IsPlainSlotCopy(OP)) {
            for (uint32_t m = 0; m < 16; m += 2) {
                memcpy(quad + m * S, corner + QuadRow(m) * pitch + QuadColumn(m) * T, 2 * S);
            }
        } else {
            for (uint32_t m = 0; m < 16; ++m) {
                Put<OP, PAD>(quad + m * S, corner + QuadRow(m) * pitch + QuadColumn(m) * T, pad);
            }
        }
    }
}

template <uint32_t OP>
void FromBlockPiece(uint8_t* linear, const uint8_t* block, int64_t pitch, uint32_t x0, uint32_t y0, uint32_t width,
                    uint32_t height)
{
    for (uint32_t j = 0; j < height; ++j) {
        uint8_t* row = linear + static_cast<int64_t>(j) * pitch;
        const uint8_t* order = &BLOCK_TEXEL_ORDER[(y0 + j) * BLOCK_SIDE + x0];
        for (uint32_t i = 0; i < width; ++i) {
            Convert<OP>(row + i * DST<OP>, block + order[i] * SLOT<OP>);
        }
    }
}

template <uint32_t OP, bool PAD>
void ToBlockPiece(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t x0, uint32_t y0, uint32_t width,
                  uint32_t height, uint32_t pad)
{
    for (uint32_t j = 0; j < height; ++j) {
        const uint8_t* row = linear + static_cast<int64_t>(j) * pitch;
        const uint8_t* order = &BLOCK_TEXEL_ORDER[(y0 + j) * BLOCK_SIDE + x0];
        for (uint32_t i = 0; i < width; ++i) {
            Put<OP, PAD>(block + order[i] * SLOT<OP>, row + i * SRC<OP>, pad);
        }
    }
}

template <uint32_t OP>
void PlainRow(uint8_t* d, const uint8_t* s, uint32_t count, uint32_t pad)
{
    for (uint32_t j = 0; j < count; ++j) {
        Put<OP, true>(d + static_cast<uint64_t>(j) * SLOT<OP>, s + static_cast<uint64_t>(j) * SRC<OP>, pad);
    }
}

// The 0 degree run: the plain copies as one bounded copy, the others
// texel by texel, or through a vector kernel for the 16-texel multiple.
// BULK, when given, is a vector kernel for the 16-texel multiple of a run.
template <uint32_t OP, auto BULK = nullptr>
int Row(uint8_t* d, const uint8_t* s, uint32_t count, uint32_t pad)
{
    if constexpr (IsPlainSlotCopy(OP)) {
        const size_t bytes = static_cast<size_t>(count) * SLOT<OP>;
        return count == 0 ? 0 : memcpy_sOptAsm(d, bytes, s, bytes);
    } else {
        uint32_t done = 0;
        if constexpr (!std::is_same_v<decltype(BULK), std::nullptr_t>) {
            done = count & ~15u;
            BULK(d, s, done);
        }
        PlainRow<OP>(d + static_cast<uint64_t>(done) * SLOT<OP>, s + static_cast<uint64_t>(done) * SRC<OP>,
                     count - done, pad);
        return 0;
    }
}

template <uint32_t OP, auto BULK = nullptr>
void Reverse(uint8_t* d, const uint8_t* s, uint32_t count)
{
    uint32_t done = 0;
    if constexpr (!std::is_same_v<decltype(BULK), std::nullptr_t>) {
        done = count & ~15u;
        BULK(d, s, done);
    }
    for (uint32_t j = done; j < count; ++j) {
        Convert<OP>(d - static_cast<int64_t>(j) * SLOT<OP>, s + static_cast<uint64_t>(j) * SRC<OP>);
    }
}

// Source row j, column i of a width x height rectangle into d + i dPitch
// - j slots (90 degrees, SIGN 1) or d - i dPitch + j slots (270, -1).
template <uint32_t OP, int SIGN>
void TurnPiece(uint8_t* d, int64_t dPitch, const uint8_t* s, int64_t sPitch, uint32_t width, uint32_t height)
{
    for (uint32_t j = 0; j < height; ++j) {
        const uint8_t* row = s + static_cast<int64_t>(j) * sPitch;
        uint8_t* to = d - SIGN * static_cast<int64_t>(j) * SLOT<OP>;
        for (uint32_t i = 0; i < width; ++i) {
            Convert<OP>(to + SIGN * static_cast<int64_t>(i) * dPitch, row + i * SRC<OP>);
        }
    }
}

// 4-byte texels turned as four 4x4 transposes of 128-bit vectors (the
// compiler's generic vector extension: no instruction set is named), each
// destination row written as two vectors.
using Texels4 = uint32_t __attribute__((vector_size(16)));

inline Texels4 LoadTexels(const uint8_t* p)
{
    Texels4 v;
    memcpy(&v, p, sizeof(v));
    return v;
}

inline void StoreTexels(uint8_t* p, Texels4 v)
{
    memcpy(p, &v, sizeof(v));
}

// The op on four 4-byte texels at once.
template <uint32_t OP>
inline Texels4 ConvertTexels(Texels4 v)
{
    using Bytes16 = uint8_t __attribute__((vector_size(16)));
    if constexpr (OP == OP_SWAP_RB) {
        constexpr Bytes16 swap = {2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15};
        return reinterpret_cast<Texels4>(__builtin_shuffle(reinterpret_cast<Bytes16>(v), swap));
    } else if constexpr (OP == OP_RGBX_TO_RGBA) {
        return v | 0xFF000000u;
    } else {
        return v;
    }
}

// rows[0..3] become the columns of the 4x4 square they form.
inline void Transpose4(Texels4 (&r)[4])
{
    const Texels4 t0 = __builtin_shuffle(r[0], r[1], Texels4{0, 4, 1, 5});
    const Texels4 t1 = __builtin_shuffle(r[0], r[1], Texels4{2, 6, 3, 7});
    const Texels4 t2 = __builtin_shuffle(r[2], r[3], Texels4{0, 4, 1, 5});
    const Texels4 t3 = __builtin_shuffle(r[2], r[3], Texels4{2, 6, 3, 7});
    r[0] = __builtin_shuffle(t0, t2, Texels4{0, 1, 4, 5});
    r[1] = __builtin_shuffle(t0, t2, Texels4{2, 3, 6, 7});
    r[2] = __builtin_shuffle(t1, t3, Texels4{0, 1, 4, 5});
    r[3] = __builtin_shuffle(t1, t3, Texels4{2, 3, 6, 7});
}

// Source row i, column j to destination row j, column 7 - i (90 degrees)
// or row -j, column i (270 degrees): destination row j holds source column
// j, read from the bottom row up at 90 degrees and from the top down at 270.
template <uint32_t OP, int SIGN>
void TurnSquare4(uint8_t* dst, int64_t dPitch, const uint8_t* src, int64_t sPitch)
{
    for (uint32_t half = 0; half < 2; ++half) {  // source columns 0-3, then 4-7
        Texels4 upper[4];                         // source rows 0-3
        Texels4 lower[4];                         // source rows 4-7
        for (uint32_t i = 0; i < 4; ++i) {
            // Rows go in reversed at 90 degrees, so the transposes give
            // destination rows in column order.
            const uint32_t row = SIGN > 0 ? 3 - i : i;
            upper[i] = ConvertTexels<OP>(LoadTexels(src + int64_t(row) * sPitch + half * 16));
            lower[i] = ConvertTexels<OP>(LoadTexels(src + int64_t(row + 4) * sPitch + half * 16));
        }
        Transpose4(upper);
        Transpose4(lower);
        for (uint32_t k = 0; k < 4; ++k) {
            const uint32_t j = half * 4 + k;
            uint8_t* row = dst + SIGN * static_cast<int64_t>(j) * dPitch - (SIGN > 0 ? 7 * 4 : 0);
            StoreTexels(row, SIGN > 0 ? lower[k] : upper[k]);
            StoreTexels(row + 16, SIGN > 0 ? upper[k] : lower[k]);
        }
    }
}

// A whole 8x8 square is turned in a local copy of its eight destination
// rows, which then go out as eight runs of eight slots: a destination row
// is written once instead of a slot at a time from eight source rows.  Ops
// whose texel is smaller than its slot read the rows first, so the rest of
// each slot keeps its contents.
template <uint32_t OP, int SIGN>
void TurnSquare(uint8_t* dst, int64_t dPitch, const uint8_t* src, int64_t sPitch)
{
    if constexpr (SRC<OP> == 4 && SLOT<OP> == 4 && DST<OP> == 4) {
        TurnSquare4<OP, SIGN>(dst, dPitch, src, sPitch);
    } else {
        constexpr uint32_t SIDE = 8;
        constexpr uint32_t ROW_BYTES = SIDE * SLOT<OP>;
        // 90 degrees: source row i lands in column 7 - i of destination row
        // j; 270 degrees: in column i.
        auto rowStart = [&](uint32_t j) {
            return dst + SIGN * static_cast<int64_t>(j) * dPitch - (SIGN > 0 ? int64_t(SIDE - 1) * SLOT<OP> : 0);
        };
        alignas(16) uint8_t rows[SIDE][ROW_BYTES];
        if constexpr (DST<OP> != SLOT<OP>) {
            for (uint32_t j = 0; j < SIDE; ++j) {
                memcpy(rows[j], rowStart(j), ROW_BYTES);
            }
        }
        for (uint32_t i = 0; i < SIDE; ++i) {
            const uint8_t* s = src + static_cast<int64_t>(i) * sPitch;
            const uint32_t column = SIGN > 0 ? SIDE - 1 - i : i;
            for (uint32_t j = 0; j < SIDE; ++j) {
                Convert<OP>(&rows[j][column * SLOT<OP>], s + j * SRC<OP>);
            }
        }
        for (uint32_t j = 0; j < SIDE; ++j) {
            memcpy(rowStart(j), rows[j], ROW_BYTES);
        }
    }
}

// The plain kernels of op OP.
template <uint32_t OP>
constexpr TexelKernels Plain()
{
    return {ToBlock16x16<OP, true>,  ToBlock16x16<OP, false>, FromBlock16x16<OP>, ToBlockPiece<OP, true>,
            ToBlockPiece<OP, false>, FromBlockPiece<OP>,      Row<OP>,            Reverse<OP>,
            TurnSquare<OP, 1>,       TurnSquare<OP, -1>,      TurnPiece<OP, 1>,   TurnPiece<OP, -1>};
}

template <uint32_t... OPS>
constexpr std::array<TexelKernels, TEXEL_OP_COUNT> PlainTable(std::integer_sequence<uint32_t, OPS...>)
{
    return {Plain<OPS>()...};
}

// The faster kernel of each slot.  Where both implementations exist the
// pixel benchmarks timed them on the same 1024x1024-texel surfaces; the
// vector kernels won the slots set here, the plain ones every other (the
// ops without a vector kernel, and the 4-byte copy into linear rows, the
// 8-byte copy both ways, the 12- and 16-byte copies into linear rows, the
// 4-to-3-byte op into blocks and the 90 degree turns of ops 1 to 4 and
// 270 degree turns of ops 3 and 4).
constexpr std::array<TexelKernels, TEXEL_OP_COUNT> MakeTable()
{
    std::array<TexelKernels, TEXEL_OP_COUNT> t = PlainTable(std::make_integer_sequence<uint32_t, TEXEL_OP_COUNT>{});
#if defined(KREL_PIXEL_SSE2)
    t[OP_SWAP_RB].toBlock = Sse2::ToBlockSwapRb;
    t[OP_RGBX_TO_RGBA].toBlock = Sse2::ToBlockRgbxToRgba;
    t[OP_RGB_TO_RGBA].toBlock = Sse2::ToBlockRgbToRgba;
    t[OP_COPY_32].toBlock = Sse2::ToBlockCopy32;
    t[OP_COPY_8].toBlock = Sse2::ToBlockCopy8;
    t[OP_COPY_16].toBlock = Sse2::ToBlockCopy16;
    t[OP_COPY_24].toBlock = Sse2::ToBlockPad24;
    t[OP_COPY_48].toBlock = Sse2::ToBlockPad48;
    t[OP_COPY_96].toBlock = Sse2::ToBlockPad96;
    t[OP_COPY_128].toBlock = Sse2::ToBlockCopy128;
    for (uint32_t op = 0; op < TEXEL_OP_COUNT; ++op) {
        if (!IsWidened(op)) {
            t[op].toBlockUnpadded = t[op].toBlock;
        }
    }

    t[OP_SWAP_RB].fromBlock = Sse2::FromBlockSwapRb;
    t[OP_RGBX_TO_RGBA].fromBlock = Sse2::FromBlockRgbxToRgba;
    t[OP_RGB_TO_RGBA].fromBlock = Sse2::FromBlockRgbxToRgba;
    t[OP_RGBX_TO_RGB].fromBlock = Sse2::FromBlockRgbxToRgb;
    t[OP_COPY_8].fromBlock = Sse2::FromBlockCopy8;
    t[OP_COPY_16].fromBlock = Sse2::FromBlockCopy16;
    t[OP_COPY_24].fromBlock = Sse2::FromBlockRgbxToRgb;
    t[OP_COPY_48].fromBlock = Sse2::FromBlockDrop48;

    t[OP_SWAP_RB].row = Row<OP_SWAP_RB, Sse2::RunSwapRb>;
    t[OP_RGBX_TO_RGBA].row = Row<OP_RGBX_TO_RGBA, Sse2::RunRgbxToRgba>;
    t[OP_RGB_TO_RGBA].row = Row<OP_RGB_TO_RGBA, Sse2::RunRgbToRgba>;
    t[OP_RGBX_TO_RGB].row = Row<OP_RGBX_TO_RGB, Sse2::RunRgbxToRgb>;

    t[OP_SWAP_RB].reverse = Reverse<OP_SWAP_RB, Sse2::ReverseSwapRb>;
    t[OP_RGBX_TO_RGBA].reverse = Reverse<OP_RGBX_TO_RGBA, Sse2::ReverseRgbxToRgba>;
    t[OP_RGB_TO_RGBA].reverse = Reverse<OP_RGB_TO_RGBA, Sse2::ReverseRgbToRgba>;
    t[OP_RGBX_TO_RGB].reverse = Reverse<OP_RGBX_TO_RGB, Sse2::ReverseRgbxToRgb>;
    t[OP_COPY_32].reverse = Reverse<OP_COPY_32, Sse2::ReverseCopy32>;

    t[OP_SWAP_RB].turn90 = Sse2::Turn90SwapRb;
    t[OP_SWAP_RB].turn270 = Sse2::Turn270SwapRb;
    t[OP_RGBX_TO_RGBA].turn270 = Sse2::Turn270RgbxToRgba;
    t[OP_RGB_TO_RGBA].turn270 = Sse2::Turn270RgbToRgba;
#endif
    return t;
}

constexpr std::array<TexelKernels, TEXEL_OP_COUNT> TABLE = MakeTable();

}  // namespace

const TexelKernels TEXEL_KERNELS[TEXEL_OP_COUNT] = {
    TABLE[0], TABLE[1], TABLE[2], TABLE[3], TABLE[4],  TABLE[5],
    TABLE[6], TABLE[7], TABLE[8], TABLE[9], TABLE[10], TABLE[11],
};

const TexelKernels* KernelsOf(uint32_t op)
{
    return op < TEXEL_OP_COUNT ? &TEXEL_KERNELS[op] : nullptr;
}

#if defined(KREL_PIXEL_SSE2)
const ToBlockKernel TO_BLOCK_COPY_32_STREAMED = Sse2::ToBlockCopy32Streamed;

void StreamedStoresFence()
{
    Sse2::StreamFence();
}
#else
const ToBlockKernel TO_BLOCK_COPY_32_STREAMED = TABLE[OP_COPY_32].toBlock;

void StreamedStoresFence() {}
#endif

void Turn90Shuffled(uint8_t* destination, int64_t dPitch, const uint8_t* source, int64_t sPitch,
                    const uint8_t* table)
{
#if defined(KREL_PIXEL_SSE2)
    Sse2::Turn90Shuffled(destination, dPitch, source, sPitch, table);
#else
    // Destination row j ends at the texel that takes source (j, 0); its
    // four-texel groups hold source column j bottom to top.
    for (uint32_t j = 0; j < 8; ++j) {
        uint8_t* row = destination - 28 + static_cast<int64_t>(j) * dPitch;
        for (uint32_t g = 0; g < 2; ++g) {
            uint8_t in[16];
            for (uint32_t k = 0; k < 4; ++k) {
                memcpy(in + 4 * k, source + static_cast<int64_t>(4 * (1 - g) + k) * sPitch + 4 * j, 4);
            }
            for (uint32_t k = 0; k < 16; ++k) {
                row[16 * g + k] = in[table[k] & 15];
            }
        }
    }
#endif
}

}  // namespace Pixel
}  // namespace Gpu
