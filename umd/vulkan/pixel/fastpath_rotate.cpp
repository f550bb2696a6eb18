// The rotation fast path between two linear surfaces.
#include "umd/vulkan/pixel/fastpath_rotate.h"

#include <cstring>

#include "umd/pixel/texel_kernels.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/pixel/texel_ops.h"

namespace Core {

using TexelOps::Op;

namespace {

// The shared kernels of a fast-path op (0..11).
template <Op OP>
const Gpu::Pixel::TexelKernels& Kernels()
{
    // An op without a table entry fails to compile here, so the lookup below needs no run-time
    // check. Ops that arrive as run-time values are checked by IsFastpathOp instead.
    static_assert(static_cast<int32_t>(OP) >= 0 && static_cast<int32_t>(OP) < FASTPATH_OP_COUNT);
    return Gpu::Pixel::TEXEL_KERNELS[static_cast<int32_t>(OP)];
}

// A dense run of a copy op: one bounded copy, whose refusal is logged.
template <Op OP>
void CopyRun(unsigned char* dst, const unsigned char* src, unsigned count, const char* failure)
{
    // The row kernel signals a refused copy with a nonzero result. The alpha argument is 0 because
    // a plain copy fills no extra channel.
    if (Kernels<OP>().row(dst, src, count, 0) != 0) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "%s", failure);
    }
}

// Shared by the converting ops, which pass 0 for fakeAlpha, and by the 24b, 48b and 96b copies,
// which pass on the value their caller looked up from the destination format.
template <Op OP>
void Row0(unsigned char* dst, const unsigned char* src, unsigned count, unsigned fakeAlpha)
{
    Kernels<OP>().row(dst, src, count, fakeAlpha);
}

// dst is the slot of the first source texel, not the lowest address written: src is read upwards
// while the output runs down from dst. NeonRotate180LinearGeneral relies on this when it continues
// a row below the slots already filled.
template <Op OP>
void Row180(unsigned char* dst, const unsigned char* src, unsigned count)
{
    Kernels<OP>().reverse(dst, src, count);
}

// SIGN is the turn direction, 1 for 90 degrees and -1 for 270, and it picks the kernel at compile
// time. The strides are signed byte distances between rows, and the direction is not encoded in
// them.
template <Op OP, int SIGN>
void TurnTile(unsigned char* dst, long dstStride, unsigned char* src, long srcStride)
{
    (SIGN > 0 ? Kernels<OP>().turn90 : Kernels<OP>().turn270)(dst, dstStride, src, srcStride);
}

// Handles the pieces that TurnTile cannot: width and height count source texels, and at least one
// of them is below 8 when the tile walk calls it. It takes the same corner pointers and strides as
// the tile kernel, so the two can be mixed freely within one walk.
template <Op OP, int SIGN>
void TurnRemainder(const NeonLinearDataInfo& dst, const NeonLinearDataInfo& src, unsigned width, unsigned height)
{
    (SIGN > 0 ? Kernels<OP>().turn90Piece : Kernels<OP>().turn270Piece)(dst.data, dst.pitch, src.data, src.pitch,
                                                                        width, height);
}

}  // namespace

// bits goes into both the function name and the log text, so the 8b instance logs "Neon 8b partial
// memcpy_sp failed".
#define KREL_COPY_ROW(bits, op)                                                                  \
    void NeonRotate_##bits(unsigned char* dst, const unsigned char* src, unsigned count)         \
    {                                                                                            \
        CopyRun<op>(dst, src, count, "Neon " #bits " partial memcpy_sp failed");                 \
    }
KREL_COPY_ROW(8b, Op::Copy8b)
KREL_COPY_ROW(16b, Op::Copy16b)
KREL_COPY_ROW(32b, Op::Copy32b)
KREL_COPY_ROW(64b, Op::Copy64b)
KREL_COPY_ROW(128b, Op::Copy128b)
#undef KREL_COPY_ROW

#define KREL_PARTIAL_ROW(form)                                                                          \
    void NeonRotate_##form##_Partial(unsigned char* dst, const unsigned char* src, unsigned count)      \
    {                                                                                                   \
        Row0<Op::form>(dst, src, count, 0);                                                             \
    }
KREL_PARTIAL_ROW(B8G8R8A8_ToAndFrom_R8G8B8A8)
KREL_PARTIAL_ROW(R8G8B8X8_To_R8G8B8A8)
KREL_PARTIAL_ROW(R8G8B8_To_R8G8B8A8)
KREL_PARTIAL_ROW(R8G8B8X8_To_R8G8B8)
#undef KREL_PARTIAL_ROW

#define KREL_FAKE_ROW(bits, op)                                                                                  \
    void NeonRotate_Fake_##bits(unsigned char* dst, const unsigned char* src, unsigned count, unsigned fakeAlpha) \
    {                                                                                                            \
        Row0<op>(dst, src, count, fakeAlpha);                                                                    \
    }
KREL_FAKE_ROW(24b, Op::Copy24b)
KREL_FAKE_ROW(48b, Op::Copy48b)
KREL_FAKE_ROW(96b, Op::Copy96b)
#undef KREL_FAKE_ROW

#define KREL_ROW_180(bits, op)                                                                        \
    void NeonRotate180Linear_##bits(unsigned char* dst, const unsigned char* src, unsigned count)     \
    {                                                                                                 \
        Row180<op>(dst, src, count);                                                                  \
    }
KREL_ROW_180(8b, Op::Copy8b)
KREL_ROW_180(16b, Op::Copy16b)
KREL_ROW_180(24b, Op::Copy24b)
KREL_ROW_180(48b, Op::Copy48b)
KREL_ROW_180(64b, Op::Copy64b)
KREL_ROW_180(96b, Op::Copy96b)
KREL_ROW_180(128b, Op::Copy128b)
#undef KREL_ROW_180

#define KREL_TILES(form, op)                                                                                     \
    void NeonRotate90Linear_##form##_8x8(unsigned char* dst, long dstStride, unsigned char* src, long srcStride)  \
    {                                                                                                            \
        TurnTile<op, 1>(dst, dstStride, src, srcStride);                                                         \
    }                                                                                                            \
    void NeonRotate270Linear_##form##_8x8(unsigned char* dst, long dstStride, unsigned char* src, long srcStride) \
    {                                                                                                            \
        TurnTile<op, -1>(dst, dstStride, src, srcStride);                                                        \
    }
KREL_TILES(8b, Op::Copy8b)
KREL_TILES(16b, Op::Copy16b)
KREL_TILES(24b, Op::Copy24b)
KREL_TILES(48b, Op::Copy48b)
KREL_TILES(64b, Op::Copy64b)
KREL_TILES(96b, Op::Copy96b)
KREL_TILES(128b, Op::Copy128b)

}  // namespace Core

extern "C" {

// These functions sit at global scope with C linkage, so the templates need the Core:: prefix; the
// unnamed namespace inside Core is still reachable from this source file. The unrotated form
// forwards to the _Partial function, so the bulk of a row and its remainder are converted
// identically.
#define KREL_FULL_ROW(form)                                                                   \
    void NeonRotate_##form(unsigned char* dst, const unsigned char* src, unsigned count)      \
    {                                                                                         \
        Core::NeonRotate_##form##_Partial(dst, src, count);                                   \
    }                                                                                         \
    void NeonRotate180Linear_##form(unsigned char* dst, const unsigned char* src, unsigned count) \
    {                                                                                         \
        Core::Row180<Core::Op::form>(dst, src, count);                                        \
    }
KREL_FULL_ROW(B8G8R8A8_ToAndFrom_R8G8B8A8)
KREL_FULL_ROW(R8G8B8X8_To_R8G8B8A8)
KREL_FULL_ROW(R8G8B8_To_R8G8B8A8)
KREL_FULL_ROW(R8G8B8X8_To_R8G8B8)
#undef KREL_FULL_ROW

void NeonRotate180Linear_32b(unsigned char* dst, const unsigned char* src, unsigned count)
{
    // The 32-bit copy is exported under a plain name like the converting ops, while the other copy
    // sizes have their 180 degree functions inside Core. ROTATE_180 finds both kinds by
    // unqualified lookup.
    Core::Row180<Core::Op::Copy32b>(dst, src, count);
}

// Same pairs as KREL_TILES, but expanded at global scope, where TurnTile must be written with
// Core:: because its arguments are plain pointers and integers that bring in no namespace.
#define KREL_PLAIN_TILES(form, op)                                                                               \
    void NeonRotate90Linear_##form##_8x8(unsigned char* dst, long dstStride, unsigned char* src, long srcStride)  \
    {                                                                                                            \
        Core::TurnTile<op, 1>(dst, dstStride, src, srcStride);                                                   \
    }                                                                                                            \
    void NeonRotate270Linear_##form##_8x8(unsigned char* dst, long dstStride, unsigned char* src, long srcStride) \
    {                                                                                                            \
        Core::TurnTile<op, -1>(dst, dstStride, src, srcStride);                                                  \
    }
KREL_PLAIN_TILES(B8G8R8A8_ToAndFrom_R8G8B8A8, Core::Op::B8G8R8A8_ToAndFrom_R8G8B8A8)
KREL_PLAIN_TILES(R8G8B8X8_To_R8G8B8A8, Core::Op::R8G8B8X8_To_R8G8B8A8)
KREL_PLAIN_TILES(R8G8B8_To_R8G8B8A8, Core::Op::R8G8B8_To_R8G8B8A8)
KREL_PLAIN_TILES(R8G8B8X8_To_R8G8B8, Core::Op::R8G8B8X8_To_R8G8B8)
KREL_PLAIN_TILES(32b, Core::Op::Copy32b)
#undef KREL_PLAIN_TILES
}

namespace Core {
namespace {

using RowKernel = void (*)(unsigned char*, const unsigned char*, unsigned, unsigned);
using Row180Kernel = void (*)(unsigned char*, const unsigned char*, unsigned);

// Adapts a kernel with three parameters to RowKernel, so that ROTATE_0 can hold all ops in one
// table. The kernel is a template argument, which gives each one its own adapter and lets the
// table stay constexpr.
template <void (*K)(unsigned char*, const unsigned char*, unsigned)>
void WithoutAlpha(unsigned char* dst, const unsigned char* src, unsigned count, unsigned)
{
    // The fourth argument is dropped on purpose; NeonRotate0LinearGeneral passes 0 there for ops
    // that are not widened.
    K(dst, src, count);
}

// full is called with a multiple of 16 texels, remainder with the 1 to 15 left over. Both take the
// fake alpha, whether or not the op uses it.
struct Rotate0Row {
    RowKernel full;
    RowKernel remainder;
};

// Indexed by op.  The copy ops' remainder is the same bounded copy, the
// widened ones' the same per-texel copy.
constexpr Rotate0Row ROTATE_0[FASTPATH_OP_COUNT] = {
    {WithoutAlpha<NeonRotate_B8G8R8A8_ToAndFrom_R8G8B8A8>, WithoutAlpha<NeonRotate_B8G8R8A8_ToAndFrom_R8G8B8A8_Partial>},
    {WithoutAlpha<NeonRotate_R8G8B8X8_To_R8G8B8A8>, WithoutAlpha<NeonRotate_R8G8B8X8_To_R8G8B8A8_Partial>},
    {WithoutAlpha<NeonRotate_R8G8B8_To_R8G8B8A8>, WithoutAlpha<NeonRotate_R8G8B8_To_R8G8B8A8_Partial>},
    {WithoutAlpha<NeonRotate_R8G8B8X8_To_R8G8B8>, WithoutAlpha<NeonRotate_R8G8B8X8_To_R8G8B8_Partial>},
    {WithoutAlpha<NeonRotate_32b>, WithoutAlpha<NeonRotate_32b>},
    {WithoutAlpha<NeonRotate_8b>, WithoutAlpha<NeonRotate_8b>},
    {WithoutAlpha<NeonRotate_16b>, WithoutAlpha<NeonRotate_16b>},
    {NeonRotate_Fake_24b, NeonRotate_Fake_24b},
    {NeonRotate_Fake_48b, NeonRotate_Fake_48b},
    {WithoutAlpha<NeonRotate_64b>, WithoutAlpha<NeonRotate_64b>},
    {NeonRotate_Fake_96b, NeonRotate_Fake_96b},
    {WithoutAlpha<NeonRotate_128b>, WithoutAlpha<NeonRotate_128b>},
};

// The remainder of a 180 degree row is the same kernel.
constexpr Row180Kernel ROTATE_180[FASTPATH_OP_COUNT] = {
    NeonRotate180Linear_B8G8R8A8_ToAndFrom_R8G8B8A8,
    NeonRotate180Linear_R8G8B8X8_To_R8G8B8A8,
    NeonRotate180Linear_R8G8B8_To_R8G8B8A8,
    NeonRotate180Linear_R8G8B8X8_To_R8G8B8,
    NeonRotate180Linear_32b,
    NeonRotate180Linear_8b,
    NeonRotate180Linear_16b,
    NeonRotate180Linear_24b,
    NeonRotate180Linear_48b,
    NeonRotate180Linear_64b,
    NeonRotate180Linear_96b,
    NeonRotate180Linear_128b,
};

// tile is only called for full 8x8 source tiles. remainder gets 1 to 8 texels in each direction,
// but never 8 in both.
struct TurnRow {
    NeonRotateTileKernel tile;
    NeonRotateRemainderKernel remainder;
};

// The sign must agree with the angle of the tile kernel next to it, 1 for 90 and -1 for 270. Both
// kernels write parts of the same region, so a mismatch would turn the edges the other way from
// the middle.
#define KREL_TURN_ROW(degrees, tile, op, sign) {tile, TurnRemainder<op, sign>}
constexpr TurnRow ROTATE_90[FASTPATH_OP_COUNT] = {
    KREL_TURN_ROW(90, NeonRotate90Linear_B8G8R8A8_ToAndFrom_R8G8B8A8_8x8, Op::B8G8R8A8_ToAndFrom_R8G8B8A8, 1),
    KREL_TURN_ROW(90, NeonRotate90Linear_R8G8B8X8_To_R8G8B8A8_8x8, Op::R8G8B8X8_To_R8G8B8A8, 1),
    KREL_TURN_ROW(90, NeonRotate90Linear_R8G8B8_To_R8G8B8A8_8x8, Op::R8G8B8_To_R8G8B8A8, 1),
    KREL_TURN_ROW(90, NeonRotate90Linear_R8G8B8X8_To_R8G8B8_8x8, Op::R8G8B8X8_To_R8G8B8, 1),
    KREL_TURN_ROW(90, NeonRotate90Linear_32b_8x8, Op::Copy32b, 1),
    KREL_TURN_ROW(90, NeonRotate90Linear_8b_8x8, Op::Copy8b, 1),
    KREL_TURN_ROW(90, NeonRotate90Linear_16b_8x8, Op::Copy16b, 1),
    KREL_TURN_ROW(90, NeonRotate90Linear_24b_8x8, Op::Copy24b, 1),
    KREL_TURN_ROW(90, NeonRotate90Linear_48b_8x8, Op::Copy48b, 1),
    KREL_TURN_ROW(90, NeonRotate90Linear_64b_8x8, Op::Copy64b, 1),
    KREL_TURN_ROW(90, NeonRotate90Linear_96b_8x8, Op::Copy96b, 1),
    KREL_TURN_ROW(90, NeonRotate90Linear_128b_8x8, Op::Copy128b, 1),
};
// Same op order as ROTATE_90. Turn picks one of the two tables by its sign and indexes either with
// the same op value, so a new op needs an entry at the same position in both.
constexpr TurnRow ROTATE_270[FASTPATH_OP_COUNT] = {
    KREL_TURN_ROW(270, NeonRotate270Linear_B8G8R8A8_ToAndFrom_R8G8B8A8_8x8, Op::B8G8R8A8_ToAndFrom_R8G8B8A8, -1),
    KREL_TURN_ROW(270, NeonRotate270Linear_R8G8B8X8_To_R8G8B8A8_8x8, Op::R8G8B8X8_To_R8G8B8A8, -1),
    KREL_TURN_ROW(270, NeonRotate270Linear_R8G8B8_To_R8G8B8A8_8x8, Op::R8G8B8_To_R8G8B8A8, -1),
    KREL_TURN_ROW(270, NeonRotate270Linear_R8G8B8X8_To_R8G8B8_8x8, Op::R8G8B8X8_To_R8G8B8, -1),
    KREL_TURN_ROW(270, NeonRotate270Linear_32b_8x8, Op::Copy32b, -1),
    KREL_TURN_ROW(270, NeonRotate270Linear_8b_8x8, Op::Copy8b, -1),
    KREL_TURN_ROW(270, NeonRotate270Linear_16b_8x8, Op::Copy16b, -1),
    KREL_TURN_ROW(270, NeonRotate270Linear_24b_8x8, Op::Copy24b, -1),
    KREL_TURN_ROW(270, NeonRotate270Linear_48b_8x8, Op::Copy48b, -1),
    KREL_TURN_ROW(270, NeonRotate270Linear_64b_8x8, Op::Copy64b, -1),
    KREL_TURN_ROW(270, NeonRotate270Linear_96b_8x8, Op::Copy96b, -1),
    KREL_TURN_ROW(270, NeonRotate270Linear_128b_8x8, Op::Copy128b, -1),
};
#undef KREL_TURN_ROW

// Guards every table lookup made with a run-time op. Both ends are tested because the value is
// compared as a signed number, and a negative one would otherwise index in front of the table.
bool IsFastpathOp(FastpathConversionOpType op)
{
    return static_cast<int32_t>(op) >= 0 && static_cast<int32_t>(op) < FASTPATH_OP_COUNT;
}

// Surface addresses travel as 64-bit integers in the rotate info. Going through uintptr_t gives
// the integer the width of a pointer before the cast.
unsigned char* Address(uint64_t data)
{
    return reinterpret_cast<unsigned char*>(static_cast<uintptr_t>(data));
}

// Rows of 16 texels go to the full kernel, the rest of a row to the
// remainder kernel.
constexpr uint32_t ROW_BULK = 16;

}  // namespace

// Copies or converts the region row by row without turning it. Each run is cut into a bulk of
// whole 16-texel groups and a rest. An empty region calls no kernel and still returns EC_SUCCESS.
ErrorCode NeonRotate0LinearGeneral(TransferNeonRotateDataInfo& dst, TransferNeonRotateDataInfo& src,
                                   const Dimensions& extent, FastpathConversionOpType op,
                                   const SurfaceFormat& dstFormat)
{
    if (!IsFastpathOp(op)) {
        return EC_FAILURE;
    }
    const Rotate0Row& row = ROTATE_0[static_cast<int32_t>(op)];
    // Only widened ops have a channel to fill that the source lacks, so the destination format is
    // asked for its alpha just for them.
    const unsigned fake = TexelOps::IsWidened(op) ? SurfaceFormatGetFakeAlpha(dstFormat) : 0;
    // Source and destination advance by different amounts, since an op may change the texel size.
    // The 64-bit types also keep the offset products below out of 32-bit arithmetic.
    const int64_t srcTexel = NeonGetSrcClumpSize(op);
    const int64_t slot = NeonGetDstClumpSizeP2(op);
    const int64_t srcPitch = src.stride;
    const int64_t dstPitch = dst.stride;
    const unsigned char* s = Address(src.data) + src.origin.height * srcPitch + src.origin.width * srcTexel;
    unsigned char* d = Address(dst.data) + dst.origin.height * dstPitch + dst.origin.width * slot;
    // Both surfaces dense over the region: one run of all its texels.
    const bool dense = srcPitch == srcTexel * extent.width && dstPitch == slot * extent.width;
    // Example with 4-byte texels on both sides, a 100x3 region and both pitches 400: one run of
    // 300 texels, split into 288 and 12. With either pitch at 512 there are 3 runs of 100, each
    // split into 96 and 4.
    const uint32_t runs = dense ? 1 : extent.height;
    const uint32_t count = dense ? extent.width * extent.height : extent.width;
    const uint32_t bulk = count & ~(ROW_BULK - 1);
    for (uint32_t r = 0; r < runs; ++r) {
        if (bulk > 0) {
            row.full(d, s, bulk, fake);
        }
        if (count > bulk) {
            row.remainder(d + bulk * slot, s + bulk * srcTexel, count - bulk, fake);
        }
        d += dstPitch;
        s += srcPitch;
    }
    return EC_SUCCESS;
}

// Reads the source forwards and writes the destination backwards in both directions. dst.data is
// the slot that receives texel (0, 0) of the unturned region, and dst.stride is the distance that
// each further source row moves down in memory.
ErrorCode NeonRotate180LinearGeneral(TransferNeonRotateDataInfo& dst, TransferNeonRotateDataInfo& src,
                                     const Dimensions& extent, FastpathConversionOpType op)
{
    if (!IsFastpathOp(op)) {
        return EC_FAILURE;
    }
    const Row180Kernel kernel = ROTATE_180[static_cast<int32_t>(op)];
    const int64_t srcTexel = NeonGetSrcClumpSize(op);
    const int64_t slot = NeonGetDstClumpSizeP2(op);
    const int64_t srcPitch = src.stride;
    const int64_t p = dst.stride;
    const unsigned char* s = Address(src.data) + src.origin.height * srcPitch + src.origin.width * srcTexel;
    // The origin is subtracted because the destination axes run backwards. With a stride of 400
    // and 4-byte slots, origin (2, 3) starts 3 * 400 + 2 * 4 = 1208 bytes below dst.data.
    unsigned char* d = Address(dst.data) - dst.origin.height * p - dst.origin.width * slot;
    const uint32_t bulk = extent.width & ~(ROW_BULK - 1);
    for (uint32_t r = 0; r < extent.height; ++r) {
        if (bulk > 0) {
            kernel(d, s, bulk);
        }
        if (extent.width > bulk) {
            // The rest of the source row lies above the bulk, but its output lies below it. For a
            // width of 20 and 4-byte slots, the last 4 texels are read from texel 16 on and
            // written starting 64 bytes below d.
            kernel(d - bulk * slot, s + bulk * srcTexel, extent.width - bulk);
        }
        s += srcPitch;
        d -= p;
    }
    return EC_SUCCESS;
}

namespace {

// 90 degrees (SIGN 1) and 270 (SIGN -1): the walk of 8x8 source tiles.
template <int SIGN>
ErrorCode Turn(TransferNeonRotateDataInfo& dst, TransferNeonRotateDataInfo& src, const Dimensions& extent,
               FastpathConversionOpType op)
{
    if (!IsFastpathOp(op)) {
        return EC_FAILURE;
    }
    const TurnRow& row = (SIGN > 0 ? ROTATE_90 : ROTATE_270)[static_cast<int32_t>(op)];
    // Kept as signed 32-bit values because the steps below are negated; in unsigned arithmetic a
    // negative step would wrap to a huge positive one.
    const int32_t srcTexel = static_cast<int32_t>(NeonGetSrcClumpSize(op));
    const int32_t slot = static_cast<int32_t>(NeonGetDstClumpSizeP2(op));
    const int32_t srcPitch = src.stride;
    const int32_t p = dst.stride;
    // The origin is widened before multiplying, since a row number times a pitch can exceed 32
    // bits: 40000 rows of 65536 bytes are already over 2^31.
    unsigned char* s = Address(src.data) + static_cast<int64_t>(src.origin.height) * srcPitch +
                       static_cast<int64_t>(src.origin.width) * srcTexel;
    // A step in x moves the destination by a whole row and a step in y by one slot, in opposite
    // directions. With p 400, 4-byte slots and origin (2, 3), 90 degrees starts at 800 - 12 = +788
    // bytes and 270 degrees at -788.
    unsigned char* d = Address(dst.data) + SIGN * (static_cast<int64_t>(dst.origin.width) * p -
                                                   static_cast<int64_t>(dst.origin.height) * slot);
    // Values are the start, the row stride, and the steps to the next tile in x and in y. With p
    // 400 and 4-byte slots the destination steps are +3200 and -32 for 90 degrees, -3200 and +32
    // for 270. The stride itself keeps its sign, because the chosen kernel already knows the
    // direction.
    TransferNeonRotateParam srcWalk{s, srcPitch, 8 * srcTexel, 8 * srcPitch};
    TransferNeonRotateParam dstWalk{d, p, SIGN * 8 * p, -SIGN * 8 * slot};
    NeonRotate_90_270_linear(dstWalk, srcWalk, extent, row.tile, row.remainder);
    return EC_SUCCESS;
}

}  // namespace

ErrorCode NeonRotate90_Linear_General(TransferNeonRotateDataInfo& dst, TransferNeonRotateDataInfo& src,
                                      const Dimensions& extent, FastpathConversionOpType op)
{
    return Turn<1>(dst, src, extent, op);
}

ErrorCode NeonRotate270LinearGeneral(TransferNeonRotateDataInfo& dst, TransferNeonRotateDataInfo& src,
                                     const Dimensions& extent, FastpathConversionOpType op)
{
    return Turn<-1>(dst, src, extent, op);
}

void NeonRotate_90_270_linear(TransferNeonRotateParam& dst, TransferNeonRotateParam& src, const Dimensions& extent,
                              NeonRotateTileKernel tileKernel, NeonRotateRemainderKernel remainderKernel)
{
    constexpr uint32_t TILE = 8;
    const uint32_t tilesAcross = extent.width / TILE;
    const uint32_t restWidth = extent.width % TILE;
    const uint32_t bands = extent.height / TILE;
    const uint32_t restHeight = extent.height % TILE;
    if (extent.width == 0 || extent.height == 0) {
        return;
    }
    unsigned char* sBand = src.data;
    unsigned char* dBand = dst.data;
    // The extra pass after the whole bands takes the last restHeight rows. A 20x13 region gives
    // one band of two 8x8 tiles and a 4x8 piece, then a band of two 8x5 pieces and a 4x5 corner.
    for (uint32_t band = 0; band <= bands; ++band) {
        const uint32_t height = band < bands ? TILE : restHeight;
        if (height == 0) {
            break;
        }
        unsigned char* s = sBand;
        unsigned char* d = dBand;
        for (uint32_t t = 0; t < tilesAcross; ++t) {
            // In the short last band even a piece of full width goes to the remainder kernel, as
            // the tile kernel would read and write 8 rows.
            if (height == TILE) {
                tileKernel(d, dst.stride, s, src.stride);
            } else {
                remainderKernel({d, dst.stride}, {s, src.stride}, TILE, height);
            }
            s += src.step8X;
            d += dst.step8X;
        }
        if (restWidth > 0) {
            remainderKernel({d, dst.stride}, {s, src.stride}, restWidth, height);
        }
        // The band cursors move only when another band follows, so they are not pushed past the
        // region after the last one; the destination cursor may be moving towards lower addresses.
        if (band + 1 < bands || (band + 1 == bands && restHeight > 0)) {
            sBand += src.step8Y;
            dBand += dst.step8Y;
        }
    }
}

// Chooses the walk from ops.rotation alone and does not look at ops.reorderType, so the caller
// must already know that both surfaces are linear. Each case hands over the destination stride in
// the sign its walk expects.
ErrorCode TransferDoFastpathRotate(const PixelArray& dst, const PixelArray& src, const FastpathOperations& ops,
                                   const Dimensions& extent)
{
    // The pixel arrays give their steps in bits, while the walks count in bytes.
    const int32_t srcPitch = src.yStepBits / 8;
    const int32_t dstPitch = dst.yStepBits / 8;
    TransferNeonRotateDataInfo s{reinterpret_cast<uintptr_t>(src.data), src.origin, srcPitch};
    TransferNeonRotateDataInfo d{reinterpret_cast<uintptr_t>(dst.data), dst.origin, 0};
    switch (ops.rotation) {
        case FASTPATH_ROTATE_0:
            d.stride = dstPitch;
            return NeonRotate0LinearGeneral(d, s, extent, ops.opType, dst.format);
        case FASTPATH_ROTATE_90:
            // Turned by 90 degrees, a step in x on the destination crosses a memory row, so the x
            // step serves as the row stride.
            d.stride = dst.xStepBits / 8;
            return NeonRotate90_Linear_General(d, s, extent, ops.opType);
        case FASTPATH_ROTATE_180:
            // The 180 degree walk subtracts its stride per row, so the y step is negated here to
            // cancel that. A y step of -8192 bits gives a stride of 1024, and the walk moves 1024
            // bytes down per row.
            d.stride = -dstPitch;
            return NeonRotate180LinearGeneral(d, s, extent, ops.opType);
        case FASTPATH_ROTATE_270:
            // The 270 degree walk multiplies its x movement by -1, so the x step is negated first
            // and the destination still moves by its own x step.
            d.stride = (-dst.xStepBits) / 8;
            return NeonRotate270LinearGeneral(d, s, extent, ops.opType);
        // Any other rotation value, including 4, is declined before a texel is written.
        default:
            return EC_FAILURE;
    }
}

}  // namespace Core
