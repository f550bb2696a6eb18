// A transfer region restated in the GPU's terms: rectangles in clumps
// (texels, or blocks of compressed and packed 4:2:2 formats) with
// inclusive maxima, 3D slices as layers, raw unsigned-integer formats in
// place of depth/stencil ones, substitutes for three-channel formats, and
// the part of a VRLC-compressed target that must be read back before a
// draw covers its blocks only partly.
#ifndef UMD_VULKAN_TRANSFER_TRANSFER_FORMAT_H
#define UMD_VULKAN_TRANSFER_TRANSFER_FORMAT_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/resource/surface_layout.h"
#include "umd/vulkan/transfer/transfer_build_info.h"

namespace Core {

using Offset3D = VkOffset3D;
using ImageSubresourceLayers = VkImageSubresourceLayers;

// One side of a transfer.
struct TransferFormat {
    uint32_t aspect;
    Format format;        // the image's origin format, or the buffer's
    Format viewFormat;    // of the view made for this side
    Format shaderFormat;  // what the internal shader reads or writes
    bool vrlcEnabled;
    bool fakeFormat;      // the view format stands in for the real one
    bool needDecompress;  // decompressed before (and recompressed after)
};

struct ImageTransferFormatInfo {
    TransferFormat src;
    TransferFormat dst;
    // 0, or the one render target's write mask when one aspect of a packed
    // depth/stencil image is written as colour: 7 depth, 8 stencil.
    uint32_t writeMask;
};

// The draw leaves no VRLC block of `region` partly covered: every edge
// lies on a block boundary or on the surface's edge.
bool IsVrlcNeedReadBack(const TransferRegion& region, const Dimensions& block);
// `region` widened to whole blocks, clipped to the surface.
void SetVrlcReadbackRegion(const TransferRegion& region, const Dimensions& block, TransferRegion& out);
bool IsImageWholeRegion(const TransferRegion& region);

// x scaled by m (texels per buffer texel), y as given; maxima inclusive.
void AdjustRange(Range2D& range, const Offset3D& offset, const Extent3D& extent, uint32_t m);
void AdjustExtentForImage(const Extent3D& in, VkImageType srcType, VkImageType dstType, Extent3D& out);
// Buffer rows as an extent: row length and image height (0: the extent's).
void AdjustExtentForBuffer(const Extent3D& extent, uint32_t rowLength, uint32_t imageHeight, Extent3D& out);
void AdjustExtentWithDimension(const Dimensions& clump, Extent3D& extent);
void AdjustOffsetWithDimension(const Dimensions& clump, Offset3D& offset);
// A 3D image's slices are drawn as layers.
void AdjustLayerByDepthFor3DImageType(const Extent3D& extent, const Offset3D& offset, ImageSubresourceLayers& layers);

// Depth or stencil alone of a format that keeps them apart.
Format GetFormatForAspect(Format format, uint32_t aspect);
bool IsYuvFormatWithSinglePlaneAnd422UNORM(Format format);
bool IsBlockedImage(Format format);
// The unsigned-integer colour format of the same texel size, 0 for none.
Format FakeViewFormatForImage(Format format);
// A three-channel format read as three one-channel texels, 0 for none.
Format FakeTrisectionChannelFormat(Format format);
Format FakeTrisectionChannelFormatForBuffer(Format format);
Format FakeFormatForImageBufferWithVrlc(Format format);
Format FakeTrisectionChannelFormatForImageWithVrlc(Format format);
Format FakeTrisectionChannelFormatForBufferWithVrlc(Format format);

// A copy of depth or stencil between images becomes a raw colour copy;
// `needReadback` is set when one aspect of a packed target is written.
void AdjustDepthStencilFormatBetweenImageAndImage(ImageTransferFormatInfo& info, bool notWhole, bool& needReadback);
void AdjustFormatForCopyImageWithVrlc(ImageTransferFormatInfo& info);

// Pre-rotation masks (1 identity, 2 a quarter turn, 4 a half turn, 8
// three quarters) and their angles in quarter turns.
uint32_t TransformRotationMaskToAngle(uint32_t mask);
uint32_t TransformRotationAngleToMask(uint32_t quarterTurns);
// The turn from the source's stored orientation to the destination's.
uint32_t GetRotationMaskFromSrcAndDst(uint32_t srcMask, uint32_t dstMask);

}  // namespace Core

#endif
