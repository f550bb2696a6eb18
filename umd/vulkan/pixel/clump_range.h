// A clump range walks the clumps of one region of a pixel array, x fastest,
// then y, then z, and gives the address of the current clump at every
// step.  A linear surface is walked with the array's own signed steps, so
// rotated and mirrored destinations work unchanged; a block-interleaved
// surface (layout 1 or 2) clump by clump, each address computed from the
// position on the grid of blocks (or tiles) the surface layout lays out.
// Two ranges over one extent, walked in lockstep, move texels between
// surfaces of different layouts.
#ifndef UMD_VULKAN_PIXEL_CLUMP_RANGE_H
#define UMD_VULKAN_PIXEL_CLUMP_RANGE_H

#include <cstdint>

#include "umd/vulkan/pixel/surface_format.h"

namespace Core {

struct TransferClumpRange {
    uint8_t* front;       // the current clump; null once the walk is done
    uint8_t* rowLast;     // linear: the last block of the current row
    uint8_t* sliceFirst;  // linear: the first block of the current slice
    uint8_t* sliceLast;   // linear: the last block of the current slice
    uint8_t* rangeLast;   // linear: the last block of the last slice
    int32_t rowSpan;      // blockStep * (blocks per row - 1)
    uint32_t bytesPerClump;
    int32_t blockStep;    // xStepBits / 8
    int32_t rowStride;    // yStepBits / 8
    int32_t sliceStride;  // zStepBytes
    bool interleaved;     // block addressing (layouts 1 and 2)
    bool tiled;           // at least 64 clumps wide and high
    bool padded;          // a clump takes other bytes in memory than bytesPerClump
    bool compressed;
    bool superblockLayout;  // layout 1
    uint8_t fakeAlphaBits;  // width of the filler component of a padded clump
    uint32_t storedClumpBytes;
    uint32_t fakeAlpha;
    Dimensions sizeInClumps;
    Dimensions start;
    Dimensions extent;
    Dimensions position;  // interleaved: the current clump
    int32_t log2BlockWidth;
    int32_t log2BlockHeight;
    uint8_t* base;
    SurfaceFormat format;
};

void ClumpRangeInfoInit(TransferClumpRange& a, TransferClumpRange& b, const PixelArray& arrayA,
                        const PixelArray& arrayB);
// EC_FAILURE when the array cannot be walked: bits per clump below 8 or not
// whole bytes, a step the region needs not in whole bytes, a layout other
// than 0, 1 or 2.  An extent with a 0 gives an empty walk (front null).
ErrorCode ClumpRangeInitFromArray(TransferClumpRange& range, const PixelArray& array, const Dimensions& extent);
uint8_t* ClumpRangeFront(const TransferClumpRange& range);
uint32_t ClumpRangeGetBytesPerClump(const TransferClumpRange& range);
void ClumpRangeAdvance(TransferClumpRange& range);
void ClumpRangeAdvanceRowLinear(TransferClumpRange& range);
void AdvanceInterleaved(TransferClumpRange& range);
// The current clump of src into the current clump of dst, widening an
// unpadded clump into a padded one with the destination's fake alpha.
void ClumpRangeCopyFirst(const TransferClumpRange& dst, const TransferClumpRange& src);

// In-block indexes of clump (x, y): in a 16x16 block, in a 32x16 block of
// 8-bit clumps, in a 64x64 tile.
uint32_t GetSwizzleUVInSuperblock(unsigned x, unsigned y);
uint32_t GetSwizzleUVInSuperblock8bpp(unsigned x, unsigned y);
uint32_t GetSwizzleUVInTile(unsigned x, unsigned y);

// Bytes of one slice of an interleaved range's surface: its grid of blocks
// rounded up to 4,096 bytes.
uint32_t ClumpRangeSliceBytes(const TransferClumpRange& range);

// Copies the region clump by clump between two arrays of the same API
// format.  EC_FAILURE, with nothing written, when either cannot be walked;
// an extent with a 0 writes nothing and gives EC_SUCCESS.
ErrorCode TransferReorder(const PixelArray& dst, const PixelArray& src, const Dimensions& extent);

}  // namespace Core

#endif
