// The per-texel converters and the plain kernels of the fast-path table,
// over the texel order and op sizes both drivers share.  The plain kernels fill every partial
// slot and the whole-unit slots that have no vector kernel; each is one
// loop with its op fixed at compile time.
#include <string.h>

#include <utility>

#include "gles/base/cdbg.h"
#include "gles/cobj/cobj_cpu.h"
#include "gles/cobj/cobj_kernels_simd.h"
#include "umd/pixel/texel_ops.h"
#include "umd/pixel/texel_order.h"
#include "umd/utils/secure/securec.h"

namespace {

// The GL ops are numbered as the shared set.
constexpr bool SameOps()
{
    const uint32_t gl[] = {COBJ_FASTPATH_SWAP_RB, COBJ_FASTPATH_RGBX_TO_RGBA, COBJ_FASTPATH_RGB_TO_RGBA,
                           COBJ_FASTPATH_RGBX_TO_RGB, COBJ_FASTPATH_COPY_32, COBJ_FASTPATH_COPY_8,
                           COBJ_FASTPATH_COPY_16, COBJ_FASTPATH_COPY_24, COBJ_FASTPATH_COPY_48,
                           COBJ_FASTPATH_COPY_64, COBJ_FASTPATH_COPY_96, COBJ_FASTPATH_COPY_128,
                           COBJ_FASTPATH_OPS};
    const uint32_t shared[] = {Gpu::Pixel::OP_SWAP_RB, Gpu::Pixel::OP_RGBX_TO_RGBA, Gpu::Pixel::OP_RGB_TO_RGBA,
                               Gpu::Pixel::OP_RGBX_TO_RGB, Gpu::Pixel::OP_COPY_32, Gpu::Pixel::OP_COPY_8,
                               Gpu::Pixel::OP_COPY_16, Gpu::Pixel::OP_COPY_24, Gpu::Pixel::OP_COPY_48,
                               Gpu::Pixel::OP_COPY_64, Gpu::Pixel::OP_COPY_96, Gpu::Pixel::OP_COPY_128,
                               Gpu::Pixel::TEXEL_OP_COUNT};
    for (uint32_t i = 0; i < sizeof(gl) / sizeof(gl[0]); ++i) {
        if (gl[i] != shared[i]) {
            return false;
        }
    }
    return true;
}
static_assert(SameOps());

constexpr const auto& kOrder = Gpu::Pixel::BLOCK_TEXEL_ORDER;

// The clump sizes of op k: source, linear destination, block slot.
constexpr uint32_t Src(uint32_t op)
{
    return Gpu::Pixel::SizesOf(op).src;
}

constexpr uint32_t Dst(uint32_t op)
{
    return Gpu::Pixel::SizesOf(op).dst;
}

constexpr uint32_t Slot(uint32_t op)
{
    return Gpu::Pixel::SizesOf(op).slot;
}

void LogSecure(const char* text)
{
    CDBG_ERROR(CDBG_MODULE_SECUREC, "%s", text);
}

}  // namespace

uint32_t cobj_fastpath_src_clump(uint32_t op)
{
    return Src(op);
}

uint32_t cobj_fastpath_dst_clump(uint32_t op)
{
    return Dst(op);
}

uint32_t cobj_fastpath_block_clump(uint32_t op)
{
    return Slot(op);
}

int cobj_texel_convert(uint8_t* d, const uint8_t* s, uint32_t op)
{
    if (d == nullptr || s == nullptr) {
        LogSecure("memcpy_sp failed");
        return 0;
    }
    switch (op) {
    case COBJ_FASTPATH_SWAP_RB: {
        const uint8_t t[4] = {s[2], s[1], s[0], s[3]};
        memcpy(d, t, 4);
        return 1;
    }
    case COBJ_FASTPATH_RGBX_TO_RGBA:
    case COBJ_FASTPATH_RGB_TO_RGBA:
        memmove(d, s, 3);
        d[3] = 0xFF;
        return 1;
    case COBJ_FASTPATH_RGBX_TO_RGB:
    case COBJ_FASTPATH_COPY_24:
        memmove(d, s, 3);
        return 1;
    case COBJ_FASTPATH_COPY_32:
    case COBJ_FASTPATH_COPY_8:
    case COBJ_FASTPATH_COPY_16:
    case COBJ_FASTPATH_COPY_48:
    case COBJ_FASTPATH_COPY_64:
    case COBJ_FASTPATH_COPY_96:
    case COBJ_FASTPATH_COPY_128:
        memmove(d, s, Src(op));
        return 1;
    default:
        return 0;
    }
}

int cobj_texel_convert_padded(uint8_t* d, const uint8_t* s, uint32_t op, uint32_t pad)
{
    if (d == nullptr || s == nullptr) {
        LogSecure("memcpy_sp failed");
        return 0;
    }
    switch (op) {
    case COBJ_FASTPATH_COPY_24:
        memmove(d, s, 3);
        d[3] = static_cast<uint8_t>(pad);
        return 1;
    case COBJ_FASTPATH_COPY_48: {
        memmove(d, s, 6);
        const uint16_t half = static_cast<uint16_t>(pad);
        memcpy(d + 6, &half, 2);
        return 1;
    }
    case COBJ_FASTPATH_COPY_96:
        memmove(d, s, 12);
        memcpy(d + 12, &pad, 4);
        return 1;
    default:
        return 0;
    }
}

namespace {

constexpr bool Padded(uint32_t op)
{
    return op == COBJ_FASTPATH_COPY_24 || op == COBJ_FASTPATH_COPY_48 || op == COBJ_FASTPATH_COPY_96;
}

constexpr bool PlainCopy(uint32_t op)
{
    return op == COBJ_FASTPATH_COPY_32 || op == COBJ_FASTPATH_COPY_8 || op == COBJ_FASTPATH_COPY_16 ||
           op == COBJ_FASTPATH_COPY_64 || op == COBJ_FASTPATH_COPY_128;
}

const char* RowCopyText(uint32_t op)
{
    switch (op) {
    case COBJ_FASTPATH_COPY_8:
        return "Neon 8b partial memcpy_sp failed";
    case COBJ_FASTPATH_COPY_16:
        return "Neon 16b partial memcpy_sp failed";
    case COBJ_FASTPATH_COPY_64:
        return "Neon 64b partial memcpy_sp failed";
    case COBJ_FASTPATH_COPY_128:
        return "Neon 128b partial memcpy_sp failed";
    default:
        return "Neon 32b partial memcpy_sp failed";
    }
}

// Converts one texel; 1 when a null address refused it.
template <uint32_t Op>
int Texel(uint8_t* d, const uint8_t* s)
{
    return cobj_texel_convert(d, s, Op) == 0 ? 1 : 0;
}

// One texel into a slot, widened with the pad for the padded ops; 1 when
// it was refused.
template <uint32_t Op>
int Put(uint8_t* slot, const uint8_t* texel, uint32_t pad)
{
    if constexpr (Padded(Op)) {
        return cobj_texel_convert_padded(slot, texel, Op, pad) == 0 ? 1 : 0;
    } else {
        return Texel<Op>(slot, texel);
    }
}

// B and P: a piece of a block from linear memory.
template <uint32_t Op>
int ToBlockPart(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t x0, uint32_t y0, uint32_t width,
                uint32_t height, uint32_t pad)
{
    int refused = 0;
    for (uint32_t j = 0; j < height; ++j) {
        const uint8_t* row = linear + static_cast<int64_t>(j) * pitch;
        for (uint32_t i = 0; i < width; ++i) {
            uint8_t* slot = block + Slot(Op) * kOrder[(y0 + j) * 16 + x0 + i];
            refused |= Put<Op>(slot, row + static_cast<uint64_t>(i) * Src(Op), pad);
        }
    }
    return refused;
}

template <uint32_t Op>
int ToBlockFull(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t pad)
{
    return ToBlockPart<Op>(block, linear, pitch, 0, 0, 16, 16, pad);
}

// L: a piece of a block into linear memory.
template <uint32_t Op>
int FromBlockPart(uint8_t* linear, const uint8_t* block, int64_t pitch, uint32_t x0, uint32_t y0, uint32_t width,
                  uint32_t height)
{
    int refused = 0;
    for (uint32_t j = 0; j < height; ++j) {
        uint8_t* row = linear + static_cast<int64_t>(j) * pitch;
        for (uint32_t i = 0; i < width; ++i) {
            const uint8_t* slot = block + Slot(Op) * kOrder[(y0 + j) * 16 + x0 + i];
            refused |= Texel<Op>(row + static_cast<uint64_t>(i) * Dst(Op), slot);
        }
    }
    return refused;
}

template <uint32_t Op>
int FromBlockFull(uint8_t* linear, const uint8_t* block, int64_t pitch)
{
    return FromBlockPart<Op>(linear, block, pitch, 0, 0, 16, 16);
}

// M, W and C: runs of texels.
template <uint32_t Op>
int Row(uint8_t* d, const uint8_t* s, uint32_t count, uint32_t pad)
{
    if constexpr (PlainCopy(Op)) {
        const uint32_t bytes = count * Src(Op);
        if (count != 0 && memcpy_s(d, bytes, s, bytes) != 0) {
            LogSecure(RowCopyText(Op));
            return 1;
        }
        return 0;
    } else {
        int refused = 0;
        for (uint32_t i = 0; i < count; ++i) {
            refused |= Put<Op>(d + static_cast<uint64_t>(i) * Slot(Op),
                               s + static_cast<uint64_t>(i) * Src(Op), pad);
        }
        return refused;
    }
}

// R: a reversed run, destination moving to lower addresses.
template <uint32_t Op>
int Reverse(uint8_t* d, const uint8_t* s, uint32_t count)
{
    int refused = 0;
    for (uint32_t i = 0; i < count; ++i) {
        refused |= Texel<Op>(d - static_cast<int64_t>(i) * Slot(Op), s + static_cast<uint64_t>(i) * Src(Op));
    }
    return refused;
}

// Q (sign 1) and Q' (sign -1): squares turned by 90 and 270 degrees.
template <uint32_t Op, int Sign>
int SquarePart(uint8_t* d, int64_t d_pitch, const uint8_t* s, int64_t s_pitch, uint32_t width, uint32_t height)
{
    int refused = 0;
    for (uint32_t j = 0; j < height && width != 0; ++j) {
        for (uint32_t i = 0; i < width; ++i) {
            uint8_t* to = d + Sign * (static_cast<int64_t>(i) * d_pitch - static_cast<int64_t>(j) * Slot(Op));
            refused |= Texel<Op>(to, s + static_cast<int64_t>(j) * s_pitch + static_cast<int64_t>(i) * Src(Op));
        }
    }
    return refused;
}

template <uint32_t Op, int Sign>
int SquareFull(uint8_t* d, int64_t d_pitch, const uint8_t* s, int64_t s_pitch)
{
    return SquarePart<Op, Sign>(d, d_pitch, s, s_pitch, 8, 8);
}

template <uint32_t... Ops>
constexpr cobj_fastpath_table MakeTable(std::integer_sequence<uint32_t, Ops...>)
{
    return cobj_fastpath_table{
        {{ToBlockFull<Ops>, ToBlockPart<Ops>}...},
        {{FromBlockFull<Ops>, FromBlockPart<Ops>}...},
        {{Row<Ops>, Row<Ops>}...},
        {{SquareFull<Ops, 1>, SquarePart<Ops, 1>}...},
        {{Reverse<Ops>, Reverse<Ops>}...},
        {{SquareFull<Ops, -1>, SquarePart<Ops, -1>}...},
    };
}

constexpr cobj_fastpath_table MakeKernels()
{
    cobj_fastpath_table t = MakeTable(std::make_integer_sequence<uint32_t, COBJ_FASTPATH_OPS>{});
#if defined(COBJ_KERNELS_SIMD)
    t.to_block[COBJ_FASTPATH_SWAP_RB].full = cobj_neon_linear_to_block_swap_rb;
    t.to_block[COBJ_FASTPATH_RGBX_TO_RGBA].full = cobj_neon_linear_to_block_rgbx_to_rgba;
    t.to_block[COBJ_FASTPATH_RGB_TO_RGBA].full = cobj_neon_linear_to_block_rgb_to_rgba;
    // RGBX to RGB keeps its plain kernel: the vector kernel of RGBX to RGBA
    // would also write byte 3 of each slot, which the partial kernel of the
    // block's edges leaves alone, and a block's bytes must not depend on
    // which kernel wrote them.
    t.to_block[COBJ_FASTPATH_COPY_32].full = cobj_neon_linear_to_block_copy_32;
    t.to_block[COBJ_FASTPATH_COPY_8].full = cobj_neon_linear_to_block_copy_8;
    t.to_block[COBJ_FASTPATH_COPY_16].full = cobj_neon_linear_to_block_copy_16;
    t.to_block[COBJ_FASTPATH_COPY_24].full = cobj_neon_linear_to_block_copy_24;
    t.to_block[COBJ_FASTPATH_COPY_48].full = cobj_neon_linear_to_block_copy_48;
    t.to_block[COBJ_FASTPATH_COPY_64].full = cobj_neon_linear_to_block_copy_64;
    t.to_block[COBJ_FASTPATH_COPY_96].full = cobj_neon_linear_to_block_copy_96;
    t.to_block[COBJ_FASTPATH_COPY_128].full = cobj_neon_linear_to_block_copy_128;

    t.from_block[COBJ_FASTPATH_SWAP_RB].full = cobj_neon_block_to_linear_swap_rb;
    t.from_block[COBJ_FASTPATH_RGBX_TO_RGBA].full = cobj_neon_block_to_linear_rgbx_to_rgba;
    t.from_block[COBJ_FASTPATH_RGB_TO_RGBA].full = cobj_neon_block_to_linear_rgbx_to_rgba;
    t.from_block[COBJ_FASTPATH_RGBX_TO_RGB].full = cobj_neon_block_to_linear_rgbx_to_rgb;
    t.from_block[COBJ_FASTPATH_COPY_32].full = cobj_neon_block_to_linear_copy_32;
    t.from_block[COBJ_FASTPATH_COPY_8].full = cobj_neon_block_to_linear_copy_8;
    t.from_block[COBJ_FASTPATH_COPY_16].full = cobj_neon_block_to_linear_copy_16;
    t.from_block[COBJ_FASTPATH_COPY_24].full = cobj_neon_block_to_linear_rgbx_to_rgb;
    t.from_block[COBJ_FASTPATH_COPY_48].full = cobj_neon_block_to_linear_copy_48;
    t.from_block[COBJ_FASTPATH_COPY_64].full = cobj_neon_block_to_linear_copy_64;
    t.from_block[COBJ_FASTPATH_COPY_96].full = cobj_neon_block_to_linear_copy_96;
    t.from_block[COBJ_FASTPATH_COPY_128].full = cobj_neon_block_to_linear_copy_128;

    t.rows[COBJ_FASTPATH_SWAP_RB].full = cobj_neon_row_swap_rb;
    t.rows[COBJ_FASTPATH_RGBX_TO_RGBA].full = cobj_neon_row_rgbx_to_rgba;
    t.rows[COBJ_FASTPATH_RGB_TO_RGBA].full = cobj_neon_row_rgb_to_rgba;
    t.rows[COBJ_FASTPATH_RGBX_TO_RGB].full = cobj_neon_row_rgbx_to_rgb;

    t.rotate180[COBJ_FASTPATH_SWAP_RB].full = cobj_neon_rotate180_row_swap_rb;
    t.rotate180[COBJ_FASTPATH_RGBX_TO_RGBA].full = cobj_neon_rotate180_row_rgbx_to_rgba;
    t.rotate180[COBJ_FASTPATH_RGB_TO_RGBA].full = cobj_neon_rotate180_row_rgb_to_rgba;
    t.rotate180[COBJ_FASTPATH_RGBX_TO_RGB].full = cobj_neon_rotate180_row_rgbx_to_rgb;
    t.rotate180[COBJ_FASTPATH_COPY_32].full = cobj_neon_rotate180_row_copy_32;

    t.rotate90[COBJ_FASTPATH_SWAP_RB].full = cobj_neon_rotate90_8x8_swap_rb;
    t.rotate90[COBJ_FASTPATH_RGBX_TO_RGBA].full = cobj_neon_rotate90_8x8_rgbx_to_rgba;
    t.rotate90[COBJ_FASTPATH_RGB_TO_RGBA].full = cobj_neon_rotate90_8x8_rgb_to_rgba;
    t.rotate90[COBJ_FASTPATH_RGBX_TO_RGB].full = cobj_neon_rotate90_8x8_rgbx_to_rgb;
    t.rotate90[COBJ_FASTPATH_COPY_32].full = cobj_neon_rotate90_8x8_copy_32;

    t.rotate270[COBJ_FASTPATH_SWAP_RB].full = cobj_neon_rotate270_8x8_swap_rb;
    t.rotate270[COBJ_FASTPATH_RGBX_TO_RGBA].full = cobj_neon_rotate270_8x8_rgbx_to_rgba;
    t.rotate270[COBJ_FASTPATH_RGB_TO_RGBA].full = cobj_neon_rotate270_8x8_rgb_to_rgba;
    t.rotate270[COBJ_FASTPATH_RGBX_TO_RGB].full = cobj_neon_rotate270_8x8_rgbx_to_rgb;
    t.rotate270[COBJ_FASTPATH_COPY_32].full = cobj_neon_rotate270_8x8_copy_32;
#endif
    return t;
}

}  // namespace

const cobj_fastpath_table cobj_fastpath_kernels = MakeKernels();
