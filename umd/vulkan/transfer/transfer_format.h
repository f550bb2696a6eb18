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

#include "umd/mmngr/api_mode.h"
#include "umd/utils/core/clear_rect.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/resource/surface_layout.h"
#include "umd/vulkan/transfer/transfer_build_info.h"

namespace Mmngr {
class MemoryMapHandle;
}

namespace Core {

class Buffer;
class BufferView;
class CommandListPool;
class CommandMemAllocator;
class DeviceMemory;
class Image;
class ImageView;
struct BlitImageTransferInfo;
struct ImageViewCreateInfo;

using Offset3D = VkOffset3D;

// The hardware addresses at most 8192 x 8192 texels; the depth and z of a
// region are not limited.
template <>
inline bool CheckOffsetValidUsage<Offset3D>(Offset3D offset)
{
    return CheckOffsetValidUsage(Offset2D{offset.x, offset.y});
}

template <>
inline bool CheckExtentValidUsage<VkExtent3D>(VkExtent3D extent)
{
    return CheckExtentValidUsage(Extent2D{extent.width, extent.height});
}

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

// The two sides of a buffer/image copy.  The buffer side has no VRLC or
// decompression of its own: its three flags stay 0.
struct BufferImageTransferFormatInfo {
    uint32_t bufferAspect;
    Format bufferFormat;
    Format bufferViewFormat;
    Format bufferShaderFormat;
    bool bufferVrlcEnabled;
    bool bufferFakeFormat;
    bool bufferNeedDecompress;
    uint32_t imageAspect;
    Format imageFormat;
    Format imageViewFormat;
    Format imageShaderFormat;
    bool vrlcEnabled;
    bool fakeFormat;
    bool needDecompress;
    bool toImage;
    // As in ImageTransferFormatInfo: 7 depth, 8 stencil, else 0.
    uint32_t writeMask;
    // One aspect of a packed depth/stencil image is a channel of a colour
    // format.
    bool packedDepthStencil;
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

// Buffer/image copies.  Three-channel buffer formats keep their own format
// in the shader on the buffer's side of the copy.
void AdjustInternalShaderFormatForBufferAndImage(BufferImageTransferFormatInfo& info);
void AdjustDepthStencilFormatBetweenBufferAndImage(BufferImageTransferFormatInfo& info, bool& needReadback);
void AdjustDepthStencilFormatBetweenBufferAndImageForGles(BufferImageTransferFormatInfo& info, bool& needReadback);
void AdjustFormatForCopyBetweenBufferAndImageWithYuv(BufferImageTransferFormatInfo& info);
void AdjustFormatForBufferAndImage(BufferImageTransferFormatInfo& info, bool& needReadback, ApiMode mode);

// Pre-rotation masks (1 identity, 2 a quarter turn, 4 a half turn, 8
// three quarters) and their angles in quarter turns.
uint32_t TransformRotationMaskToAngle(uint32_t mask);
uint32_t TransformRotationAngleToMask(uint32_t quarterTurns);
// The turn from the source's stored orientation to the destination's.
uint32_t GetRotationMaskFromSrcAndDst(uint32_t srcMask, uint32_t dstMask);

// How a copy draws: a pre-frame load of whole surfaces (no program), or a
// binning-and-rendering draw of a textured quad.
enum TransferModeType : uint32_t {
    TRANSFER_MODE_TYPE_NONE = 0,
    TRANSFER_MODE_TYPE_PRE_FRAME = 1,
    TRANSFER_MODE_TYPE_BINNING_RENDERING = 3,
};

// The working record of one image-to-image region, zero-filled by the
// operation before each region; rectangles in clumps.
template <typename Region, typename FormatInfo>
struct TransferCommonInfo {
    bool needReadback;
    bool dstProtected;
    TransferRegion srcRegion;
    TransferRegion dstRegion;
    // dstRegion, widened to VRLC block bounds when needReadback.
    TransferRegion renderRegion;
    FormatInfo formatInfo;
    Region region;  // offsets and layers adjusted
    TransferModeType modeType;
    Extent3D extent;  // in clumps of the source
    Dimensions srcClumpDims;
    Dimensions dstClumpDims;
    uint32_t passCount;
    uint32_t passAspects[2];
    uint32_t samples;  // the source's
    CompressMode compressMode;
};
using ImageCopyTransferInfo = TransferCommonInfo<VkImageCopy, ImageTransferFormatInfo>;

// How a buffer/image copy draws.
enum BufferImageDrawMode : uint32_t {
    BUFFER_IMAGE_DRAW_FRAME_SHADER = 2,
    BUFFER_IMAGE_DRAW_BINNING_RENDERING = 3,
};

// The working record of one buffer/image region, zero-filled by the
// operation before each region; rectangles and extents in clumps.
struct BufferImageCopyTransferInfo {
    bool needReadback;
    bool isProtected;
    TransferRegion texRegion;
    TransferRegion drawRange;
    TransferRegion renderRegion;
    BufferImageTransferFormatInfo formatInfo;
    VkBufferImageCopy region;  // offsets and layers adjusted
    uint32_t drawMode;
    Extent3D imageExtent;
    // Buffer texels per image texel along x: 1, 2 or 3.
    uint32_t texelFactor;
    Extent3D bufferExtent;  // row length, image height, depth
    Dimensions clumpDims;
    uint32_t samples;
    uint64_t bufferEnd;  // size plus baseMisalign
    uint32_t slicePitch;
    uint32_t bytesPerTexel;
    uint32_t layerOffset;
    uint32_t texelOffset;
    uint32_t rowPitch;
    uint32_t baseMisalign;  // buffer address modulo 512
    bool bufferAligned;
    bool hasTailRow;
    uint32_t tailStart;
    uint32_t tailLength;
    uint32_t rowOffset;
};

// The image side first: the buffer side reads its format and clumps.
void InitImageInfo(BufferImageCopyTransferInfo& info, const Image& image, const VkBufferImageCopy& region);
// In the GLES flavour the region's row length is given in bytes.
void InitBufferInfo(BufferImageCopyTransferInfo& info, const Buffer& buffer, const VkBufferImageCopy& region,
                    Format bufferFormat, ApiMode mode);
// Pre-rotation does not move a transfer's texels: the range stays.
void AdjustPrerotationRange(const Image& image, TransferRegion& range, const Offset3D& offset, const Extent3D& extent,
                            uint32_t rotation);
// Nor a blit's: its rectangles stay as the offsets give them.
void AdjustPrerotationBlitRange(BlitImageTransferInfo& info, const Image& src, const Image& dst,
                                const VkImageBlit& region);

// The mip level's size in clumps; a zero clump dimension gives 0.
void AdjustRegionWidthAndHeight(const Image& image, uint32_t mip, const Dimensions& clump, uint32_t& width,
                                uint32_t& height);
// The source side first: the destination side uses its extent.
void InitSrcImageInfo(ImageCopyTransferInfo& info, const Image& src, const Image& dst, const VkImageCopy& region);
void InitDstImageInfo(ImageCopyTransferInfo& info, const Image& dst, const VkImageCopy& region);
// Depth and stencil in passes of their own when either side keeps stencil
// apart and the copy draws.
void AdjustAspectMask(ImageCopyTransferInfo& info, const VkImageCopy& region, TransferModeType modeType);
// The region rendered for a pass, and whether the destination's partly
// covered VRLC blocks must be read back first (never in the second pass).
void AdjustReadback(ImageCopyTransferInfo& info, uint32_t pass, const Image& dst);
Dimensions GetImageVrlcDimensions(const Image& image, uint32_t aspect, uint32_t mip);
bool IsNeedReadbackAndSetReadbackRegion(const Image& image, uint32_t aspect, uint32_t mip,
                                        const TransferRegion& region, TransferRegion& out);
// A YUV side is viewed in its own format and read as the raw format of
// its plane.
void AdjustYuvFormat(TransferFormat& side);

// The view a transfer reads or writes one subresource range through:
// 3D images as 2D views whose layers are the slices; format 0 is the
// image's origin format; `reverseSwizzle` reads the channels as A, B, G, R.
ImageViewCreateInfo ConfigImageViewCommonInfo(const Image& image, const VkImageSubresourceRange& range, Format format,
                                              bool reverseSwizzle);
ErrorCode ConfigImageView(const Image& image, const VkImageSubresourceRange& range, ImageView& view,
                          HostMemAllocator& allocator, Format format);
ErrorCode ConfigBufferView(Buffer& buffer, BufferView& view, uint64_t offset, uint64_t range, Format format);

// One surface of an image for the CPU paths: layer = baseArrayLayer +
// layerCount (the index within the range).  1 when the image has no device
// memory or the surface lies below it; `memory` is the memory mapped.
ErrorCode MapImageMem(const Image& image, const ImageSubresourceLayers& layers, DeviceMemory*& memory,
                      Mmngr::MemoryMapHandle& handle);
// The surface's bytes, and its address in the GPU's view of the image's
// whole memory.
uint64_t SurfaceStride(const Image& image, const ImageSubresourceLayers& layers);
uint64_t SurfaceAddress(const Image& image, const ImageSubresourceLayers& layers);
// The same surface through command memory; null without an allocator.
void* MapImageMem(const Image& image, const ImageSubresourceLayers& layers, CommandMemAllocator* allocator);
// The transfer is about to change the mip level's contents: its stored
// tile CRCs no longer hold.
void DisableCrc(const Image& image, uint32_t mip, CommandMemAllocator& allocator, CommandListPool& pool);
// VRLC compression of one mip level.
bool IsImageEnableVrlc(const Image& image, uint32_t mip);
// The subresource names texels of the image: its mip level exists and its
// layers (at least one) lie within the image's.  A region that names
// others would draw through a surface address of 0.
bool IsSubresourceInImage(const Image& image, const ImageSubresourceLayers& layers);

}  // namespace Core

#endif
