// The CPU pixel engine's entry: refusals, then fast path, row copy,
// reorder and per-texel conversion in that order.
#include "umd/vulkan/pixel/pixel_transfer.h"

#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/pixel/clump_range.h"
#include "umd/vulkan/pixel/fastpath_rotate.h"
#include "umd/vulkan/pixel/pixel_convert.h"

namespace Core {

namespace {

using Op = FastpathConversionOpType;
using LayoutTest = bool (*)(SurfaceFormatPixelInfo&);

constexpr uint32_t BITS_PER_BYTE = 8;
constexpr Gpu::ViewFormat VIEW_R8G8B8_UNORM = static_cast<Gpu::ViewFormat>(23);
constexpr Gpu::ViewFormat VIEW_R8G8B8A8_UNORM = static_cast<Gpu::ViewFormat>(37);

// R8G8B8 into R8G8B8A8: which of the two ops depends on whether the source
// texels sit in 4-byte steps; resolved against the destination's flag.
constexpr Op OP_RGB_TO_RGBA_BY_FLAG = Op::None;

// One row of the format-pair table: for the first destination test that
// passes, its source tests are tried in order.
struct FastpathPair {
    // The test's address also serves as the key of its group: GetFastpathOpType compares it with
    // the test it has chosen, so rows of one destination layout must name the same function.
    LayoutTest dst;
    LayoutTest src;
    Op op;
    // When set, op is only a placeholder, and GetFastpathOpType takes the op from the
    // destination's readRgbAsRgbx.
    bool byFlag;
};

// Row order matters for a destination that passes more than one test: the first passing test wins,
// and rows of the others are not tried even if no source test in its group passes. RGBA into RGBX
// is a plain 32-bit copy as the fourth byte carries no meaning there, while RGBX into RGBA needs
// its own op.
constexpr FastpathPair FASTPATH_PAIRS[] = {
    {SurfaceFormatIsR8G8B8, SurfaceFormatIsR8G8B8A8, Op::R8G8B8X8_To_R8G8B8, false},
    {SurfaceFormatIsR8G8B8, SurfaceFormatIsR8G8B8X8, Op::R8G8B8X8_To_R8G8B8, false},
    {SurfaceFormatIsR8G8B8A8, SurfaceFormatIsR8G8B8, OP_RGB_TO_RGBA_BY_FLAG, true},
    {SurfaceFormatIsR8G8B8A8, SurfaceFormatIsB8G8R8A8, Op::B8G8R8A8_ToAndFrom_R8G8B8A8, false},
    {SurfaceFormatIsR8G8B8A8, SurfaceFormatIsR8G8B8X8, Op::R8G8B8X8_To_R8G8B8A8, false},
    {SurfaceFormatIsR8G8B8X8, SurfaceFormatIsR8G8B8, Op::R8G8B8_To_R8G8B8A8, false},
    {SurfaceFormatIsR8G8B8X8, SurfaceFormatIsB8G8R8A8, Op::B8G8R8A8_ToAndFrom_R8G8B8A8, false},
    {SurfaceFormatIsR8G8B8X8, SurfaceFormatIsB8G8R8X8, Op::B8G8R8A8_ToAndFrom_R8G8B8A8, false},
    {SurfaceFormatIsR8G8B8X8, SurfaceFormatIsR8G8B8A8, Op::Copy32b, false},
    {SurfaceFormatIsB8G8R8A8, SurfaceFormatIsR8G8B8A8, Op::B8G8R8A8_ToAndFrom_R8G8B8A8, false},
    {SurfaceFormatIsB8G8R8X8, SurfaceFormatIsR8G8B8A8, Op::B8G8R8A8_ToAndFrom_R8G8B8A8, false},
    {SurfaceFormatIsB8G8R8X8, SurfaceFormatIsR8G8B8X8, Op::B8G8R8A8_ToAndFrom_R8G8B8A8, false},
    {SurfaceFormatIsB8G8R8X8, SurfaceFormatIsB8G8R8A8, Op::Copy32b, false},
};

// The copy of a texel of the width, for the same API format on both sides.
Op CopyOpOfWidth(uint32_t bits)
{
    // A width without a copy op gives None, which is not yet a refusal: GetFastpathOpType then
    // goes on to the format-pair table.
    switch (bits) {
        case 8:
            return Op::Copy8b;
        case 16:
            return Op::Copy16b;
        case 24:
            return Op::Copy24b;
        case 32:
            return Op::Copy32b;
        case 48:
            return Op::Copy48b;
        case 64:
            return Op::Copy64b;
        case 96:
            return Op::Copy96b;
        case 128:
            return Op::Copy128b;
        default:
            return Op::None;
    }
}

// reorderType by source layout (rows) and destination layout (columns):
// linear, block-interleaved, anything else.
constexpr int32_t REORDER_TYPES[3][3] = {
    {FASTPATH_REORDER_LINEAR, FASTPATH_REORDER_LINEAR_TO_BLOCK, FASTPATH_REORDER_NONE},
    {FASTPATH_REORDER_BLOCK_TO_LINEAR, FASTPATH_REORDER_BLOCK_TO_BLOCK, FASTPATH_REORDER_NONE},
    {FASTPATH_REORDER_NONE, FASTPATH_REORDER_NONE, FASTPATH_REORDER_NONE},
};

// Used for the column as well as the row of REORDER_TYPES. Index 2 stands for every other layout,
// and each table entry it reaches is FASTPATH_REORDER_NONE.
uint32_t LayoutRow(uint32_t layout)
{
    return layout == SURFACE_LAYOUT_LINEAR ? 0 : layout == SURFACE_LAYOUT_TILED ? 1 : 2;
}

int32_t GetReorderType(const PixelArray& dst, const PixelArray& src)
{
    return REORDER_TYPES[LayoutRow(src.format.layout)][LayoutRow(dst.format.layout)];
}

// Compares signed steps with the texel size in bits; only the destination may be turned. For
// 32-bit texels an x step of 32 means 0 degrees and -32 means 180, while a y step of -32 means 90
// and 32 means 270.
int32_t GetRotation(const PixelArray& dst, const PixelArray& src, int32_t reorderType)
{
    const bool fromBlock = reorderType == FASTPATH_REORDER_BLOCK_TO_LINEAR;
    const int64_t sb = fromBlock ? SurfaceFormatGetBitsPerBlock(src.format, 0, &src.size, true)
                                 : SurfaceFormatGetBitsPerBlock(src.format, 0, nullptr, false);
    const int64_t db = fromBlock ? SurfaceFormatGetBitsPerBlock(dst.format, 0, nullptr, false)
                                 : SurfaceFormatGetBitsPerBlock(dst.format, 0, &dst.size, true);
    // R8G8B8 texels read as 4-byte RGBX are the one source whose step is
    // not its texel.
    const bool rgbAsRgbx = dst.format.viewFormat == VIEW_R8G8B8A8_UNORM &&
                           src.format.viewFormat == VIEW_R8G8B8_UNORM &&
                           reorderType == FASTPATH_REORDER_LINEAR && dst.readRgbAsRgbx;
    // Source texels must lie next to each other in x. The exception lets 24-bit texels through
    // although their step differs from sb, for instance 32 bits.
    if (src.xStepBits != sb && !rgbAsRgbx) {
        return FASTPATH_ROTATE_NONE;
    }
    // Tested before the y steps because a destination one texel wide can have rows one texel
    // apart: with both steps at 32 it would otherwise be taken for 270 degrees.
    if (dst.xStepBits == db) {
        return FASTPATH_ROTATE_0;
    }
    if (dst.yStepBits == -db) {
        return FASTPATH_ROTATE_90;
    }
    if (dst.xStepBits == -db) {
        return FASTPATH_ROTATE_180;
    }
    if (dst.yStepBits == db) {
        return FASTPATH_ROTATE_270;
    }
    return FASTPATH_ROTATE_NONE;
}

// Byte alignment of the source and of the destination by op group
// (rows) and reorderType (columns: 0 and 1, 2, 3).
struct SideAlignment {
    uint32_t src;
    uint32_t dst;
};

// A 32-bit copy from blocks to a linear surface uses row 0, column 2: the source must be aligned
// to 4 bytes and the destination to 1. An alignment of 1 accepts any address but still demands row
// steps of whole bytes.
constexpr SideAlignment ALIGNMENTS[3][3] = {
    {{1, 1}, {1, 4}, {4, 1}},  // the 4-byte ops and the power-of-two copies
    {{1, 1}, {1, 1}, {1, 1}},  // the ops whose texels take 3, 6 or 12 bytes
    {{1, 1}, {4, 4}, {4, 4}},  // 16-byte copies
};

// R8G8B8_To_R8G8B8A8 falls into group 0 although its source texels take 3 bytes, so it is held to
// the 4-byte rules on the block side.
uint32_t AlignmentGroup(Op op)
{
    switch (op) {
        case Op::R8G8B8X8_To_R8G8B8:
        case Op::Copy24b:
        case Op::Copy48b:
        case Op::Copy96b:
            return 1;
        case Op::Copy128b:
            return 2;
        default:
            return 0;
    }
}

// With the first address and the row step both multiples of the alignment, every row start is
// aligned too. The signed 64-bit remainder also works for the negative steps of a turned
// destination: for 4 bytes, -256 % 32 is 0.
bool IsAligned(const PixelArray& side, uint32_t bytes)
{
    return reinterpret_cast<uintptr_t>(side.data) % bytes == 0 &&
           static_cast<int64_t>(side.yStepBits) % (int64_t{BITS_PER_BYTE} * bytes) == 0;
}

bool SidesAreAligned(const PixelArray& dst, const PixelArray& src, Op op, int32_t reorderType)
{
    const uint32_t column = reorderType == FASTPATH_REORDER_LINEAR_TO_BLOCK   ? 1
                            : reorderType == FASTPATH_REORDER_BLOCK_TO_LINEAR ? 2
                                                                              : 0;
    const SideAlignment& a = ALIGNMENTS[AlignmentGroup(op)][column];
    return IsAligned(src, a.src) && IsAligned(dst, a.dst);
}

bool IsSrgb(const PixelArray& side)
{
    // A side without a view format counts as not sRGB, so pairing it with an sRGB view is refused
    // by TransferConvertPixels.
    return side.format.viewFormat != Gpu::VIEW_FORMAT_NONE && FormatQuery::IsSrgb(side.format.viewFormat);
}

bool IsBlockCompressed(const PixelArray& side)
{
    return FormatQuery::IsCompressed(side.format.format);
}

}  // namespace

FastpathConversionOpType GetFastpathOpType(const PixelArray& dst, const PixelArray& src)
{
    // Equal API formats need no look at the channels: the clump is moved as raw bits, which also
    // covers compressed blocks of 64 or 128 bits.
    if (dst.format.format == src.format.format) {
        const Op copy = CopyOpOfWidth(SurfaceFormatGetBitsPerClump(dst.format, 0));
        if (copy != Op::None) {
            return copy;
        }
    }
    SurfaceFormatPixelInfo d{};
    SurfaceFormatPixelInfo s{};
    SurfaceFormatGetPixelInfo(dst.format, d);
    SurfaceFormatGetPixelInfo(src.format, s);
    LayoutTest chosen = nullptr;
    for (const FastpathPair& pair : FASTPATH_PAIRS) {
        if (chosen == nullptr && pair.dst(d)) {
            chosen = pair.dst;
        }
        // Until a destination test passes, chosen is null and each row is skipped here; afterwards
        // only rows with the chosen test go on to their source test.
        if (pair.dst != chosen || !pair.src(s)) {
            continue;
        }
        if (pair.byFlag) {
            // With the flag set the source is read as 4-byte texels, the same case for which
            // GetRotation accepts a source step that is not the texel size.
            return dst.readRgbAsRgbx ? Op::R8G8B8X8_To_R8G8B8A8 : Op::R8G8B8_To_R8G8B8A8;
        }
        return pair.op;
    }
    return Op::None;
}

// Fills ops step by step, each choice resting on the one before: the rotation needs the reorder
// type, and the alignment needs both op and reorder type. After EC_FAILURE ops may hold a partial
// choice and must not be used.
ErrorCode ChooseFastpathOperations(const PixelArray& dst, const PixelArray& src, const Dimensions& extent,
                                   FastpathOperations& ops)
{
    ops = {Op::None, FASTPATH_REORDER_NONE, FASTPATH_ROTATE_NONE};
    // The fast path handles a single slice at depth 0; anything deeper is left to the slower
    // paths.
    if (FormatQuery::IsYuv(dst.format.format) || FormatQuery::IsYuv(src.format.format) || dst.origin.depth != 0 ||
        src.origin.depth != 0 || extent.depth != 1) {
        return EC_FAILURE;
    }
    ops.opType = GetFastpathOpType(dst, src);
    if (ops.opType == Op::None) {
        return EC_FAILURE;
    }
    ops.reorderType = GetReorderType(dst, src);
    if (ops.reorderType == FASTPATH_REORDER_NONE) {
        return EC_FAILURE;
    }
    ops.rotation = GetRotation(dst, src, ops.reorderType);
    // Turning is offered only between two linear surfaces. A reorder to or from blocks must be
    // upright.
    if (ops.rotation == FASTPATH_ROTATE_NONE ||
        (ops.rotation != FASTPATH_ROTATE_0 && ops.reorderType != FASTPATH_REORDER_LINEAR)) {
        return EC_FAILURE;
    }
    // Compressed sources in block-interleaved layout are refused here; with equal formats
    // TransferConvertPixels then tries TransferReorder.
    if (IsBlockCompressed(src) && ops.reorderType != FASTPATH_REORDER_LINEAR &&
        ops.reorderType != FASTPATH_REORDER_LINEAR_TO_BLOCK) {
        return EC_FAILURE;
    }
    return SidesAreAligned(dst, src, ops.opType, ops.reorderType) ? EC_SUCCESS : EC_FAILURE;
}

ErrorCode ConvertPixelsWithNeon(const PixelArray& dst, const PixelArray& src, const Dimensions& extent)
{
    FastpathOperations ops{};
    if (ChooseFastpathOperations(dst, src, extent, ops) != EC_SUCCESS) {
        return EC_FAILURE;
    }
    // An upright linear copy also goes to the rotation code, as a turn by 0 degrees.
    if (ops.reorderType != FASTPATH_REORDER_LINEAR) {
        return TransferDoFastpathReorder(dst, src, ops, extent);
    }
    return TransferDoFastpathRotate(dst, src, ops, extent);
}

ErrorCode TransferCopyPixelsLinear(const PixelArray& dst, const PixelArray& src, const Dimensions& extent)
{
    const uint32_t bits = SurfaceFormatGetBitsPerClump(src.format, 0);
    const auto step = static_cast<int32_t>(bits);
    // Both x steps must equal the clump size, so that a row is one unbroken run of bytes on each
    // side. A destination mirrored in x is refused, but negative y steps pass and walk the rows
    // upwards.
    if (bits == 0 || bits % BITS_PER_BYTE != 0 || src.xStepBits != step || dst.xStepBits != step ||
        src.yStepBits % static_cast<int32_t>(BITS_PER_BYTE) != 0 ||
        dst.yStepBits % static_cast<int32_t>(BITS_PER_BYTE) != 0) {
        return EC_FAILURE;
    }
    const uint64_t n = bits / BITS_PER_BYTE;
    const uint64_t rowBytes = n * extent.width;
    // 64-bit offsets: a large surface's far rows must not wrap round to
    // somewhere inside it.
    const auto start = [n](const PixelArray& side) {
        // Origins count clumps, x and y steps are in bits and the z step is in bytes. With 32-bit
        // clumps, a row step of 2048 bits and origin (3, 2, 0), the start is 4 * 3 + 256 * 2 = 524
        // bytes past data.
        return side.data + static_cast<int64_t>(n * side.origin.width) +
               int64_t{side.yStepBits / static_cast<int32_t>(BITS_PER_BYTE)} * side.origin.height +
               int64_t{side.zStepBytes} * side.origin.depth;
    };
    uint8_t* dstSlice = start(dst);
    const uint8_t* srcSlice = start(src);
    for (uint32_t z = 0; z < extent.depth; ++z) {
        uint8_t* dstRow = dstSlice;
        const uint8_t* srcRow = srcSlice;
        for (uint32_t y = 0; y < extent.height; ++y) {
            // Rows before the failing one are already written when this returns, so the caller may
            // treat the region as done only after a full rewrite.
            if (memcpy_s(dstRow, rowBytes, srcRow, rowBytes) != SECUREC_EOK) {
                return LogFail(EC_TRANSFER_COPY_FAILED, LOG_LEVEL_WARNING, LOG_MODULE_CORE,
                               "Linear row copy failed at row %u of slice %u.", y, z);
            }
            dstRow += dst.yStepBits / static_cast<int32_t>(BITS_PER_BYTE);
            srcRow += src.yStepBits / static_cast<int32_t>(BITS_PER_BYTE);
        }
        // Slices advance from their own start, not from the row pointers, which the inner loop has
        // left past the last row.
        dstSlice += dst.zStepBytes;
        srcSlice += src.zStepBytes;
    }
    return EC_SUCCESS;
}

// The origins of dst and src are changed in place from texels to clumps, so a caller must not
// reuse them as texel positions or pass the same arrays again. The extent is a copy and stays as
// it was for the caller. Refusals up to the grid check leave the origins untouched.
ErrorCode TransferConvertPixels(PixelArray& dst, PixelArray& src, Dimensions extent)
{
    if (FormatQuery::GetNumberOfPlanes(dst.format.format) > 1 || FormatQuery::GetNumberOfPlanes(src.format.format) > 1) {
        return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "Multi-planar formats %u and %u not transferable.",
                       static_cast<uint32_t>(dst.format.format), static_cast<uint32_t>(src.format.format));
    }
    // An incomplete destination format has no texel layout to write: the
    // region cannot be transferred, and the caller must not think it was.
    if (SurfaceFormatIsIncomplete(dst.format)) {
        return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "Incomplete destination view format %u.",
                       static_cast<uint32_t>(dst.format.viewFormat));
    }
    // No path below applies the sRGB curve: the per-texel conversion sees only a channel's kind
    // and bit counts. Mixing the two would therefore store values that the destination view reads
    // wrongly.
    if (IsSrgb(dst) != IsSrgb(src)) {
        return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "sRGB and linear view formats %u and %u mixed.",
                       static_cast<uint32_t>(dst.format.viewFormat), static_cast<uint32_t>(src.format.viewFormat));
    }
    Dimensions clump{};
    SurfaceFormatGetClumpDimensions(src.format, 0, clump);
    // The source's clump size measures both sides. For a 4x4 block format an extent of 16x8 passes
    // and becomes 4x2 clumps, while 6x8 is refused because it would cut through blocks.
    if (!DimensionsIsDivisible(extent, clump) || !DimensionsIsDivisible(src.origin, clump) ||
        !DimensionsIsDivisible(dst.origin, clump)) {
        return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "Region off the %ux%ux%u clump grid.",
                       clump.width, clump.height, clump.depth);
    }
    DimensionsDivide(extent, clump);
    DimensionsDivide(src.origin, clump);
    DimensionsDivide(dst.origin, clump);
    ErrorCode result = EC_FAILURE;
    // Stencil sides skip the raw copies and go to TransferConvert, which clamps the R channel for
    // a stencil destination.
    if (!dst.format.stencilEnable && !src.format.stencilEnable) {
        result = ConvertPixelsWithNeon(dst, src, extent);
        // The fallbacks move raw texels without looking at channels, so they are valid only when
        // both sides have the same API format.
        if (result != EC_SUCCESS && dst.format.format == src.format.format) {
            // Three-component view formats do not take the row copy; they go straight on to the
            // reorder, as do regions with a side that is not linear.
            if (dst.format.layout == SURFACE_LAYOUT_LINEAR && src.format.layout == SURFACE_LAYOUT_LINEAR &&
                FormatQuery::GetComponents(dst.format.viewFormat) != 3) {
                result = TransferCopyPixelsLinear(dst, src, extent);
            }
            // A failed row copy is not final: the reorder rewrites the
            // whole region.
            if (result != EC_SUCCESS) {
                result = TransferReorder(dst, src, extent);
            }
        }
    }
    if (result == EC_SUCCESS) {
        return EC_SUCCESS;
    }
    // Tested only now because compressed data can still be moved as raw blocks by the paths above.
    // What remains would need decoding, which the per-texel conversion does not offer.
    if (IsBlockCompressed(dst) || IsBlockCompressed(src)) {
        return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_CORE,
                       "Compressed formats %u and %u need a conversion.", static_cast<uint32_t>(dst.format.format),
                       static_cast<uint32_t>(src.format.format));
    }
    // Reached by stencil regions, by format pairs without a fast path, and by equal formats whose
    // raw copies failed. Its result is final.
    return TransferConvert(dst, src, extent);
}

}  // namespace Core
