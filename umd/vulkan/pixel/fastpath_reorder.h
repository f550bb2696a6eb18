// The reorder fast path: one 2-D region of texels moved between a linear
// surface and the GPU's block-interleaved surface (layout 2: 64x64-clump
// tiles of 4x4 blocks, or 16x16-clump blocks on a surface below 64 clumps
// in either direction), converting every texel with a fast-path op.  Whole
// 16x16 blocks go through one kernel per op; the ragged edges through a
// kernel that handles any sub-rectangle of one block.  A request outside
// what the fast path handles is declined with EC_FAILURE before anything is
// written, and the caller takes its generic path.
#ifndef UMD_VULKAN_PIXEL_FASTPATH_REORDER_H
#define UMD_VULKAN_PIXEL_FASTPATH_REORDER_H

#include <cstdint>

#include "umd/pixel/texel_order.h"
#include "umd/utils/core/clear_rect.h"
#include "umd/vulkan/pixel/fastpath_convert.h"
#include "umd/vulkan/pixel/surface_format.h"

namespace Core {

// What the fast-path entry decided for one region.
struct FastpathOperations {
    FastpathConversionOpType opType;
    // 0 linear to linear (rotation), 1 block-interleaved on both sides
    // (declined), 2 linear to block-interleaved, 3 block-interleaved to
    // linear, 4 no fast path.
    int32_t reorderType;
    // 0, 1, 2, 3: 0, 90, 180, 270 degrees; 4 no fast path.
    int32_t rotation;
};

enum FastpathReorderType : int32_t {
    FASTPATH_REORDER_LINEAR = 0,
    FASTPATH_REORDER_BLOCK_TO_BLOCK = 1,
    FASTPATH_REORDER_LINEAR_TO_BLOCK = 2,
    FASTPATH_REORDER_BLOCK_TO_LINEAR = 3,
    FASTPATH_REORDER_NONE = 4,
};

// A linear rectangle: its first texel and the signed distance of its rows.
struct NeonLinearDataInfo {
    unsigned char* data;
    int64_t pitch;
};

// One 16x16 block and the texel of it where a sub-rectangle starts.
struct NeonBlockDataInfo {
    unsigned char* data;
    uint32_t x;
    uint32_t y;
};

// A region cut at 16-texel boundaries: the piece up to the first boundary,
// the whole blocks, the piece after the last.
struct TransferNeonBlockSplit {
    uint32_t headWidth;
    uint32_t fullColumns;
    uint32_t tailWidth;
    uint32_t headHeight;
    uint32_t fullRows;
    uint32_t tailHeight;
};
struct TransferNeonTileSplit {
    uint32_t headWidth;
    uint32_t fullColumns;
    uint32_t tailWidth;
    uint32_t headHeight;
    uint32_t fullRows;
    uint32_t tailHeight;
};

// One side of a reorder.
struct TransferNeonConvertInfo {
    int32_t pitch;       // row pitch in bytes
    int32_t blockStep;   // xStepBits / 8
    uint32_t fakeAlpha;  // 0 unless the linear-to-block direction sets it
    SurfaceFormat format;
    uint32_t texelBytes;  // the slot on the block side, the texel on the linear side
};

struct TransferNeonSurfaceInfo {
    unsigned char* data;
    Dimensions origin;  // in clumps
    TransferNeonConvertInfo info;
};

// The walk through a tiled surface.
struct TransferNeonTileOffset {
    Dimensions inBlock;  // the origin inside its first block
    Dimensions block;    // that block's column and row inside its tile
    uint32_t xStep[4];   // bytes to the block to the right, by block column mod 4
    int32_t yStep[4];    // bytes to the block below, by block row mod 4
};

// Texel (x, y) of a 16x16 block lies in slot BLOCK_TEXEL_ORDER[y * 16 + x];
// block (bx, by) of a 64x64 tile is block TILE_BLOCK_ORDER[by * 4 + bx]
// (the orders both drivers share).
using Gpu::Pixel::BLOCK_TEXEL_ORDER;
using Gpu::Pixel::TILE_BLOCK_ORDER;

ErrorCode TransferDoFastpathReorder(const PixelArray& dst, const PixelArray& src, const FastpathOperations& ops,
                                    const Dimensions& extent);
ErrorCode ReorderFastpathBlockInterleavedToLinear(const PixelArray& dst, const PixelArray& src,
                                                  FastpathConversionOpType op, const Dimensions& extent);
ErrorCode ReorderFastpathLinearToBlockInterleaved(const PixelArray& dst, const PixelArray& src,
                                                  FastpathConversionOpType op, const Dimensions& extent);
uint32_t NeonReorderGetBlockSizeByClump(unsigned texelBytes);
uint32_t NeonReorderGetTileSizeByClump(unsigned texelBytes);
void NeonReorderBlockSplitInit(TransferNeonBlockSplit& split, const Dimensions& origin, const Dimensions& extent,
                               unsigned shift);
void NeonReorderTileSplitInit(TransferNeonTileSplit& split, const Dimensions& originInTile,
                              const Dimensions& extent);
// The width x height sub-rectangle of one block that starts at (src.x,
// src.y) into linear rows, and back.
void ReorderBlockToLinearGeneric_NxM(const NeonLinearDataInfo& dst, const NeonBlockDataInfo& src, unsigned width,
                                     unsigned height, FastpathConversionOpType op);
void NeonReorderLinearToBlock_Generic_NxM(const NeonBlockDataInfo& dst, const NeonLinearDataInfo& src,
                                          unsigned width, unsigned height, FastpathConversionOpType op);
void NeonReorderLinearToBlock_Fake_Generic_NxM(const NeonBlockDataInfo& dst, const NeonLinearDataInfo& src,
                                               Extent2D size, FastpathConversionOpType op, unsigned fakeAlpha);
void NeonReorderTileToLinearInitSrcTile(unsigned char** cursor, TransferNeonTileOffset& walk, unsigned char* tileBase,
                                        const Dimensions& originInTile, const TransferNeonConvertInfo& info);
void NeonReorderLinearToTileInitDstTile(unsigned char** cursor, TransferNeonTileOffset& walk, unsigned char* tileBase,
                                        const Dimensions& originInTile, const TransferNeonConvertInfo& info);

}  // namespace Core

// The whole-block kernels, exported under these plain names.  A
// block-to-linear kernel writes 16 rows of 16 texels from one block; a
// linear-to-block kernel fills one block from 16 rows.
extern "C" {
#define KREL_REORDER_KERNELS(form)                                                                            \
    void NeonReorderBlockToLinear_##form##_16x16(unsigned char* dst, const unsigned char* block, int64_t pitch); \
    void NeonReorderLinearToBlock_##form##_16x16(unsigned char* block, const unsigned char* src, int64_t pitch);
KREL_REORDER_KERNELS(B8G8R8A8_ToAndFrom_R8G8B8A8)
KREL_REORDER_KERNELS(R8G8B8X8_To_R8G8B8A8)
KREL_REORDER_KERNELS(R8G8B8_To_R8G8B8A8)
KREL_REORDER_KERNELS(R8G8B8X8_To_R8G8B8)
KREL_REORDER_KERNELS(32b)
KREL_REORDER_KERNELS(8b)
KREL_REORDER_KERNELS(16b)
KREL_REORDER_KERNELS(24b)
KREL_REORDER_KERNELS(48b)
KREL_REORDER_KERNELS(64b)
KREL_REORDER_KERNELS(96b)
KREL_REORDER_KERNELS(128b)
#undef KREL_REORDER_KERNELS
// The widened copies with the destination's fake alpha in every slot.
void NeonReorderLinearToBlock_Fake_24b_16x16(unsigned char* block, const unsigned char* src, int64_t pitch,
                                             uint32_t fakeAlpha);
void NeonReorderLinearToBlock_Fake_48b_16x16(unsigned char* block, const unsigned char* src, int64_t pitch,
                                             uint32_t fakeAlpha);
void NeonReorderLinearToBlock_Fake_96b_16x16(unsigned char* block, const unsigned char* src, int64_t pitch,
                                             uint32_t fakeAlpha);
}

#endif
