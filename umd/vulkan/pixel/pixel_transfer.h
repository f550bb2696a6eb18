// The one entry of the CPU pixel engine.  The buffer/image copies and the
// image conversions map both sides, describe them as pixel arrays and call
// it once per layer or slice; it picks the cheapest path that can move the
// region: a fast-path op (rotation between linear surfaces, reorder between
// linear and block-interleaved ones), a row copy or clump-by-clump reorder
// between surfaces of one format, and last the per-texel conversion.
#ifndef UMD_VULKAN_PIXEL_PIXEL_TRANSFER_H
#define UMD_VULKAN_PIXEL_PIXEL_TRANSFER_H

#include "umd/vulkan/pixel/fastpath_reorder.h"
#include "umd/vulkan/pixel/surface_format.h"

namespace Core {

// What the fast path would do for the pair: opType None, reorderType or
// rotation 4 when it declines at that step; EC_FAILURE whenever it
// declines.  Nothing is written.
ErrorCode ChooseFastpathOperations(const PixelArray& dst, const PixelArray& src, const Dimensions& extent,
                                   FastpathOperations& ops);
// The whole-texel op of a format pair (None when the table has none).
FastpathConversionOpType GetFastpathOpType(const PixelArray& dst, const PixelArray& src);

// EC_SUCCESS when a fast path moved the region, EC_FAILURE when it
// declined (nothing written).  Extent and origins are in clumps.
ErrorCode ConvertPixelsWithNeon(const PixelArray& dst, const PixelArray& src, const Dimensions& extent);
// Row by row between two linear surfaces of the same texel size:
// EC_FAILURE when declined, EC_TRANSFER_COPY_FAILED when a bounded row copy
// failed (the rows before it are written).
ErrorCode TransferCopyPixelsLinear(const PixelArray& dst, const PixelArray& src, const Dimensions& extent);
// The region of `extent` texels from src to dst.  Both origins are divided
// by the clump size in place.  EC_FAILURE, with nothing written, when the
// pair cannot be transferred.
ErrorCode TransferConvertPixels(PixelArray& dst, PixelArray& src, Dimensions extent);

}  // namespace Core

#endif
