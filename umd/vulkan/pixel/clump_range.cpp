// Clump ranges and the clump-by-clump reorder.
#include "umd/vulkan/pixel/clump_range.h"

#include "umd/pixel/le_units.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/pixel/texel_order.h"

namespace Core {

namespace {

// Slices of a block-interleaved surface start on 4,096-byte boundaries.
constexpr uint32_t SLICE_ALIGNMENT = 4096;
constexpr uint32_t BYTE_BITS = 8;

bool HasZeroAxis(const Dimensions& d)
{
    return d.width == 0 || d.height == 0 || d.depth == 0;
}

// Zero and powers of two come back unchanged; anything else goes up, so 5 has a ceiling log of 3
// and gives 8. Zero is tested first because it has no logarithm.
uint32_t NextPow2(uint32_t x)
{
    return x == 0 || Utils::IsPow2(x) ? x : 1u << Utils::Pow2U32CeilLog2(x);
}

// Blocks (or tiles) across and down one slice of an interleaved range:
// block layouts round both counts up to powers of two, the tiled layout
// keeps them.
void GridCounts(const TransferClumpRange& range, uint32_t& across, uint32_t& down)
{
    // With 16x16 blocks, a surface of 40x20 clumps needs 3 by 2 blocks, and the row count of 3
    // then grows to 4. A tiled surface of 130x70 clumps keeps its 3 by 2 tiles. The address and
    // the slice size both use these counts, so they have to agree.
    across = DivideRoundingUp(range.sizeInClumps.width, 1u << range.log2BlockWidth);
    down = DivideRoundingUp(range.sizeInClumps.height, 1u << range.log2BlockHeight);
    if (!range.tiled) {
        across = NextPow2(across);
        down = NextPow2(down);
    }
}

uint32_t InBlockIndex(const TransferClumpRange& range, uint32_t x, uint32_t y)
{
    if (range.tiled) {
        return Gpu::Pixel::InTile(x, y);
    }
    // A block width of 32 is set for 8-bit clumps alone, so the shift is enough to tell the two
    // block orders apart.
    if (range.log2BlockWidth == 5) {
        return Gpu::Pixel::InBlock8bpp(x, y);
    }
    return Gpu::Pixel::InBlock(x, y);
}

// The address of the range's position on its grid; the first clump of a
// walk and every later one come from here.
uint8_t* InterleavedAddress(const TransferClumpRange& range)
{
    uint32_t across = 0;
    uint32_t down = 0;
    GridCounts(range, across, down);
    const Dimensions& p = range.position;
    const uint32_t blockShift = static_cast<uint32_t>(range.log2BlockWidth + range.log2BlockHeight);
    // Blocks are numbered row by row. With 16x16 blocks, 4 across, clump (20, 35) lies in column 1
    // of row 2, which is block 9, so 9 * 256 = 2304 clumps come before its block. The order inside
    // the block is added after that.
    const uint32_t blockPart = ((p.width >> range.log2BlockWidth) + across * (p.height >> range.log2BlockHeight))
                               << blockShift;
    const uint64_t clumps = static_cast<uint64_t>(blockPart) + InBlockIndex(range, p.width, p.height);
    // Sizes here use the stored bytes of a clump, not its texel bytes, because padded clumps are
    // spaced by their slot.
    return range.base + clumps * range.storedClumpBytes + static_cast<uint64_t>(p.depth) * ClumpRangeSliceBytes(range);
}

void SetUpInterleaved(TransferClumpRange& range, const PixelArray& array, const Dimensions& extent)
{
    const Dimensions& size = range.sizeInClumps;
    // Only the tiled layout uses tiles; a block layout keeps its blocks
    // however large the surface.
    range.tiled = !range.superblockLayout && size.width >= Gpu::Pixel::TILE_SIDE &&
                  size.height >= Gpu::Pixel::TILE_SIDE;
    if (range.tiled) {
        range.log2BlockWidth = 6;
        range.log2BlockHeight = 6;
    } else {
        const bool eightBit = SurfaceFormatGetBitsPerClump(range.format, 0) == BYTE_BITS;
        range.log2BlockWidth = eightBit ? 5 : 4;
        range.log2BlockHeight = 4;
    }
    range.interleaved = true;
    range.extent = extent;
    range.base = array.data;
    range.start = array.origin;
    range.position = array.origin;
    range.storedClumpBytes = range.bytesPerClump;
    // The array's x step covers a whole block or tile, so dividing it by the clumps in one gives
    // the slot size. A 3-byte texel with a step of 1024 bytes per 16x16 block gives 1024 >> 8 = 4,
    // so it is padded. Compressed formats keep their clump size whatever the step says.
    const uint32_t stored = static_cast<uint32_t>(range.blockStep) >> (range.log2BlockWidth + range.log2BlockHeight);
    if (stored != range.bytesPerClump && !range.compressed) {
        range.padded = true;
        range.storedClumpBytes = stored;
    }
    // This comes last because the address needs the block shape, the tiled flag, the base, the
    // position and the final slot size set above.
    range.front = InterleavedAddress(range);
}

}  // namespace

// Has to run before ClumpRangeInitFromArray on a range that is not zeroed: that function raises
// padded but does not lower it, so a flag left from an earlier walk would survive.
void ClumpRangeInfoInit(TransferClumpRange& a, TransferClumpRange& b, const PixelArray&, const PixelArray&)
{
    for (TransferClumpRange* range : {&a, &b}) {
        range->interleaved = false;
        range->padded = false;
        range->superblockLayout = false;
    }
}

ErrorCode ClumpRangeInitFromArray(TransferClumpRange& range, const PixelArray& array, const Dimensions& extent)
{
    const uint32_t bits = SurfaceFormatGetBitsPerClump(array.format, 0);
    if (bits < BYTE_BITS || bits % BYTE_BITS != 0) {
        return EC_FAILURE;
    }
    DimensionsLog2 shape{};
    if (SurfaceFormatGetBlockDimensionsLog2(array.format, 0, &array.size, shape) != EC_SUCCESS ||
        array.format.layout > SURFACE_LAYOUT_TILED) {
        return EC_FAILURE;
    }
    range.format = array.format;
    range.bytesPerClump = bits / BYTE_BITS;
    // These divisions drop odd bits. The checks further down refuse such a step only when the
    // region really moves along that axis.
    range.blockStep = array.xStepBits / 8;
    range.rowStride = array.yStepBits / 8;
    range.sliceStride = array.zStepBytes;
    range.compressed = FormatQuery::IsCompressed(array.format.format);
    // Leaving here also keeps the "end - 1" sums below from wrapping around on an extent of 0. The
    // other walk fields stay unset, which is fine for ClumpRangeAdvance, as it returns at once on
    // a null front.
    if (HasZeroAxis(extent)) {
        // Nothing to walk: no address is formed from an empty region.
        range.front = nullptr;
        return EC_SUCCESS;
    }

    const uint32_t lw = shape.log2Width;
    const uint32_t lh = shape.log2Height;
    const Dimensions& o = array.origin;
    // A region may start part-way into a format block, and that offset decides how many blocks it
    // touches. With blocks 4 wide, origin 6 and extent 5, head is 2 and end is 7, so last is 6 >>
    // 2 = 1 and first is 1: the walk covers block columns 1 and 2.
    const Dimensions head{o.width & ((1u << lw) - 1), o.height & ((1u << lh) - 1), 0};
    const Dimensions end{head.width + extent.width, head.height + extent.height, head.depth + extent.depth};
    const Dimensions last{(end.width - 1) >> lw, (end.height - 1) >> lh, end.depth - 1};
    const Dimensions first{o.width >> lw, o.height >> lh, o.depth};
    if ((last.width != 0 || first.width != 0) && array.xStepBits % 8 != 0) {
        return EC_FAILURE;
    }
    if ((last.height != 0 || first.height != 0) && array.yStepBits % 8 != 0) {
        return EC_FAILURE;
    }

    // The counts are unsigned and the strides signed, so a product with a negative stride wraps.
    // The cast to int32_t brings the sign back, and mirrored surfaces then step backwards. Each
    // offset has to fit in 32 signed bits.
    range.front = array.data + static_cast<int32_t>(first.depth * range.sliceStride) +
                  static_cast<int32_t>(first.height * range.rowStride) +
                  static_cast<int32_t>(first.width * range.blockStep);
    range.rowSpan = static_cast<int32_t>(range.blockStep * last.width);
    range.rowLast = range.front + range.rowSpan;
    range.sliceLast = range.rowLast + static_cast<int32_t>(range.rowStride * last.height);
    range.sliceFirst = range.front;
    range.rangeLast = range.sliceLast + static_cast<int32_t>(last.depth * range.sliceStride);

    if (array.format.layout == SURFACE_LAYOUT_LINEAR) {
        range.interleaved = false;
        range.storedClumpBytes = range.bytesPerClump;
        if (array.blockBytes != range.bytesPerClump) {
            range.padded = true;
            range.storedClumpBytes = array.blockBytes;
        }
    } else {
        // Set before SetUpInterleaved, which reads it to choose between blocks and tiles.
        range.superblockLayout = array.format.layout == SURFACE_LAYOUT_BLOCK;
        Dimensions clump{};
        SurfaceFormatGetClumpDimensions(array.format, 0, clump);
        // A format that reports no clump size is taken as one clump per texel, which also avoids
        // dividing by zero.
        if (clump.width == 0 || clump.height == 0 || clump.depth == 0) {
            range.sizeInClumps = array.size;
        } else {
            DimensionsDivideRoundingUp(array.size, clump, range.sizeInClumps);
        }
        SetUpInterleaved(range, array, extent);
    }
    if (range.padded) {
        const uint32_t components = FormatQuery::GetComponents(array.format.viewFormat);
        // The filler is as wide as one real component: 6 bytes over 3 components is 2 bytes, so 16
        // bits. A format with no components gets a width of 0 instead of a division by zero.
        range.fakeAlphaBits = static_cast<uint8_t>(components == 0 ? 0 : range.bytesPerClump / components * 8);
        range.fakeAlpha = SurfaceFormatGetFakeAlpha(range.format);
    }
    return EC_SUCCESS;
}

uint8_t* ClumpRangeFront(const TransferClumpRange& range)
{
    return range.front;
}

uint32_t ClumpRangeGetBytesPerClump(const TransferClumpRange& range)
{
    return range.bytesPerClump;
}

void ClumpRangeAdvanceRowLinear(TransferClumpRange& range)
{
    // Ends are found by equality with the stored last addresses, not by order, because the strides
    // may be negative and a later row may lie at a lower address.
    if (range.rowLast == range.sliceLast) {
        if (range.rowLast == range.rangeLast) {
            range.front = nullptr;
            return;
        }
        range.sliceFirst += range.sliceStride;
        range.sliceLast += range.sliceStride;
        range.rowLast = range.sliceFirst + range.rowSpan;
        range.front = range.sliceFirst;
        return;
    }
    range.rowLast += range.rowStride;
    range.front = range.rowLast - range.rowSpan;
}

void AdvanceInterleaved(TransferClumpRange& range)
{
    Dimensions& p = range.position;
    // The position counts from the region's origin, so each axis wraps back to its start, not to
    // 0. The address is then rebuilt in full, since neighbouring clumps have no fixed distance in
    // the block order.
    if (++p.width == range.start.width + range.extent.width) {
        p.width = range.start.width;
        if (++p.height == range.start.height + range.extent.height) {
            p.height = range.start.height;
            if (++p.depth == range.start.depth + range.extent.depth) {
                range.front = nullptr;
                return;
            }
        }
    }
    range.front = InterleavedAddress(range);
}

void ClumpRangeAdvance(TransferClumpRange& range)
{
    // A finished walk stays finished, so extra calls do nothing.
    if (range.front == nullptr) {
        return;
    }
    if (range.interleaved) {
        AdvanceInterleaved(range);
    } else if (range.front != range.rowLast) {
        range.front += range.blockStep;
    } else {
        ClumpRangeAdvanceRowLinear(range);
    }
}

void ClumpRangeCopyFirst(const TransferClumpRange& dst, const TransferClumpRange& src)
{
    const uint32_t n = dst.bytesPerClump;
    errno_t result = 0;
    // Two padded clumps copy the whole slot, filler included. A padded destination alone takes the
    // texel and then its filler. In the last case a padded source loses its filler, since just the
    // destination's n bytes are copied.
    if (dst.padded && src.padded) {
        result = memcpy_s(dst.front, dst.storedClumpBytes, src.front, src.storedClumpBytes);
    } else if (dst.padded) {
        result = memcpy_s(dst.front, dst.storedClumpBytes, src.front, n);
        if (result == 0) {
            Gpu::Pixel::StorePadAfterTexel(dst.front, dst.storedClumpBytes, n, dst.fakeAlphaBits, dst.fakeAlpha);
        }
    } else {
        result = memcpy_s(dst.front, n, src.front, n);
    }
    if (result != 0) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "memcpy_sp failed");
    }
}

uint32_t GetSwizzleUVInSuperblock(unsigned x, unsigned y)
{
    return Gpu::Pixel::InBlock(x, y);
}

uint32_t GetSwizzleUVInSuperblock8bpp(unsigned x, unsigned y)
{
    return Gpu::Pixel::InBlock8bpp(x, y);
}

uint32_t GetSwizzleUVInTile(unsigned x, unsigned y)
{
    return Gpu::Pixel::InTile(x, y);
}

uint32_t ClumpRangeSliceBytes(const TransferClumpRange& range)
{
    uint32_t across = 0;
    uint32_t down = 0;
    GridCounts(range, across, down);
    // With 4-byte clumps, 40x20 clumps in 16x16 blocks make a 4 by 2 grid of 2048 clumps, or 8192
    // bytes, already a multiple of 4096. A single such block takes 1024 bytes and is rounded up to
    // 4096.
    const uint32_t bytes = (across * down << (range.log2BlockWidth + range.log2BlockHeight)) * range.storedClumpBytes;
    return Utils::Pow2U32RoundUp(bytes, SLICE_ALIGNMENT);
}

ErrorCode TransferReorder(const PixelArray& dst, const PixelArray& src, const Dimensions& extent)
{
    // Tested before the arrays are looked at, so an empty region succeeds even for a format that
    // cannot be walked.
    if (HasZeroAxis(extent)) {
        return EC_SUCCESS;
    }
    TransferClumpRange d{};
    TransferClumpRange s{};
    ClumpRangeInfoInit(d, s, dst, src);
    d.format = dst.format;
    s.format = src.format;
    // Both ranges are set up before the first copy, so a failure on either side leaves the
    // destination untouched.
    ErrorCode result = ClumpRangeInitFromArray(s, src, extent);
    if (result == EC_SUCCESS) {
        result = ClumpRangeInitFromArray(d, dst, extent);
    }
    if (result != EC_SUCCESS) {
        return result;
    }
    while (s.front != nullptr && d.front != nullptr) {
        ClumpRangeCopyFirst(d, s);
        ClumpRangeAdvance(s);
        ClumpRangeAdvance(d);
    }
    return EC_SUCCESS;
}

}  // namespace Core
