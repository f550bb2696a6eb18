// The per-texel converters and the fast-path table, over the op sizes and
// the kernel set both drivers share: every slot of the table is a shared
// kernel behind the GL engine's null-address check and logging.
#include <string.h>

#include <utility>

#include "gles/base/cdbg.h"
#include "gles/cobj/cobj_cpu.h"
#include "gles/cobj/cobj_kernels_simd.h"
#include "umd/pixel/texel_kernels.h"
#include "umd/pixel/texel_ops.h"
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
    // The two op counts are compared as the last pair, so an op added to one set but not the other
    // fails here as surely as two ops in a different order.
    for (uint32_t i = 0; i < sizeof(gl) / sizeof(gl[0]); ++i) {
        if (gl[i] != shared[i]) {
            return false;
        }
    }
    return true;
}
// Op numbers pass unchanged into SizesOf, Dispatch and TEXEL_KERNELS. If the numbering drifted
// apart, a caller's op would silently pick another op's sizes and kernel, so a mismatch stops the
// build.
static_assert(SameOps());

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

// The shared one-texel rules; the source texel is read first, so a
// destination that overlaps it gets the converted texel.
int cobj_texel_convert(uint8_t* d, const uint8_t* s, uint32_t op)
{
    // Addresses are tested before the op, so a null address is logged even when the op is out of
    // range; an unknown op alone returns 0 without a log line. Here 1 means converted, the reverse
    // of the table's kernels, where 0 is success.
    if (d == nullptr || s == nullptr) {
        LogSecure("memcpy_sp failed");
        return 0;
    }
    if (op >= COBJ_FASTPATH_OPS) {
        return 0;
    }
    // Sixteen bytes hold the largest source texel, that of the 128-bit copy. Only Src(op) bytes
    // are filled and read.
    uint8_t texel[16];
    memcpy(texel, s, Src(op));
    // Dispatch turns the run-time op into a type whose value is a compile-time constant, which
    // Convert needs as its template argument.
    Gpu::Pixel::Dispatch(op, [&](auto c) { Gpu::Pixel::Convert<decltype(c)::value>(d, texel); });
    return 1;
}

int cobj_texel_convert_padded(uint8_t* d, const uint8_t* s, uint32_t op, uint32_t pad)
{
    if (d == nullptr || s == nullptr) {
        LogSecure("memcpy_sp failed");
        return 0;
    }
    // Only widened ops have a destination byte to take the pad from the caller; the others return
    // 0 without a log line and leave d untouched.
    if (!Gpu::Pixel::IsWidened(op)) {
        return 0;
    }
    uint8_t texel[16];
    memcpy(texel, s, Src(op));
    Gpu::Pixel::Dispatch(op, [&](auto c) {
        // The lambda is compiled for ops that Dispatch can choose, including those without a
        // padded form. The compile-time test keeps ConvertPadded from being instantiated for them;
        // at run time the check above has already turned them away.
        if constexpr (Gpu::Pixel::IsWidened(decltype(c)::value)) {
            Gpu::Pixel::ConvertPadded<decltype(c)::value>(d, texel, pad);
        }
    });
    return 1;
}

namespace {

// Picks the log text by the width of the copy. Ops without a case of their own share the 32b text,
// so that text in a log doesn't prove that the op was COPY_32.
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

// The table's kernels of op Op are the shared ones; a null address is
// refused here, logged once, before the shared kernel (which takes valid
// addresses only) is called.
template <uint32_t Op>
constexpr const Gpu::Pixel::TexelKernels& Shared()
{
    return Gpu::Pixel::TEXEL_KERNELS[Op];
}

// Gives the table's failure result. Callers return it directly, so one refused call makes one log
// line.
int Refused()
{
    LogSecure("memcpy_sp failed");
    return 1;
}

template <uint32_t Op>
int ToBlockFull(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t pad)
{
    if (block == nullptr || linear == nullptr) {
        return Refused();
    }
    Shared<Op>().toBlock(block, linear, pitch, pad);
    return 0;
}

// The null test comes before any look at the piece's size, so an empty piece with a null address
// still returns 1. SquarePart tests in the other order.
template <uint32_t Op>
int ToBlockPart(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t x0, uint32_t y0, uint32_t width,
                uint32_t height, uint32_t pad)
{
    if (block == nullptr || linear == nullptr) {
        return Refused();
    }
    Shared<Op>().toBlockPiece(block, linear, pitch, x0, y0, width, height, pad);
    return 0;
}

template <uint32_t Op>
int FromBlockFull(uint8_t* linear, const uint8_t* block, int64_t pitch)
{
    if (block == nullptr || linear == nullptr) {
        return Refused();
    }
    Shared<Op>().fromBlock(linear, block, pitch);
    return 0;
}

template <uint32_t Op>
int FromBlockPart(uint8_t* linear, const uint8_t* block, int64_t pitch, uint32_t x0, uint32_t y0, uint32_t width,
                  uint32_t height)
{
    if (block == nullptr || linear == nullptr) {
        return Refused();
    }
    Shared<Op>().fromBlockPiece(linear, block, pitch, x0, y0, width, height);
    return 0;
}

// Runs: a plain copy's refused bounded copy logs the copy's own text.
template <uint32_t Op>
int Row(uint8_t* d, const uint8_t* s, uint32_t count, uint32_t pad)
{
    // Plain copies hand their addresses over unchecked, because the shared row does its own
    // bounded copy and reports a refusal. Any nonzero result becomes 1 here.
    if constexpr (Gpu::Pixel::IsPlainSlotCopy(Op)) {
        if (Shared<Op>().row(d, s, count, pad) != 0) {
            LogSecure(RowCopyText(Op));
            return 1;
        }
        return 0;
    }
    // For converting rows a null address with a count of 0 is no work and succeeds; with texels to
    // move it is refused before the shared kernel could read it.
    if (d == nullptr || s == nullptr) {
        return count == 0 ? 0 : Refused();
    }
    Shared<Op>().row(d, s, count, pad);
    return 0;
}

// Unlike Row, this has no branch for plain copies: the result of the shared reverse isn't looked
// at, so a null address is the one failure reported.
template <uint32_t Op>
int Reverse(uint8_t* d, const uint8_t* s, uint32_t count)
{
    if (d == nullptr || s == nullptr) {
        return count == 0 ? 0 : Refused();
    }
    Shared<Op>().reverse(d, s, count);
    return 0;
}

// Sign 1: turned by 90 degrees; -1: by 270.
template <uint32_t Op, int Sign>
int SquareFull(uint8_t* d, int64_t d_pitch, const uint8_t* s, int64_t s_pitch)
{
    if (d == nullptr || s == nullptr) {
        return Refused();
    }
    (Sign > 0 ? Shared<Op>().turn90 : Shared<Op>().turn270)(d, d_pitch, s, s_pitch);
    return 0;
}

template <uint32_t Op, int Sign>
int SquarePart(uint8_t* d, int64_t d_pitch, const uint8_t* s, int64_t s_pitch, uint32_t width, uint32_t height)
{
    // An empty piece succeeds whatever its addresses are, so the size is tested first. With width
    // 0 and a null d the result is 0, with width 1 it is 1.
    if (width == 0 || height == 0) {
        return 0;
    }
    if (d == nullptr || s == nullptr) {
        return Refused();
    }
    (Sign > 0 ? Shared<Op>().turn90Piece : Shared<Op>().turn270Piece)(d, d_pitch, s, s_pitch, width, height);
    return 0;
}

// Expands each group in op order, so entry k of a group belongs to op k. The groups are matched to
// the members of cobj_fastpath_table by position and must stay in their order. Rows and reversed
// rows have no separate partial form, so both of their slots hold the same function.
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

}  // namespace

// Indexed by op number; callers must keep the op below COBJ_FASTPATH_OPS, since the kernels are
// reached by plain indexing with no range check.
const cobj_fastpath_table cobj_fastpath_kernels = MakeTable(std::make_integer_sequence<uint32_t, COBJ_FASTPATH_OPS>{});

#if defined(COBJ_KERNELS_SIMD)
// With any null address the call goes to the plain 8 by 8 turn of 4-byte texels. That turn refuses
// a null d or s with 1, but a null table alone still gets the square turned, without the shuffle,
// and returns 0.
int cobj_neon_rotate90_8x8_shuffled(uint8_t* d, int64_t d_pitch, const uint8_t* s, int64_t s_pitch,
                                    const uint8_t* table)
{
    if (d == nullptr || s == nullptr || table == nullptr) {
        return cobj_fastpath_kernels.rotate90[COBJ_FASTPATH_COPY_32].partial(d, d_pitch, s, s_pitch, 8, 8);
    }
    Gpu::Pixel::Turn90Shuffled(d, d_pitch, s, s_pitch, table);
    return 0;
}
#endif
