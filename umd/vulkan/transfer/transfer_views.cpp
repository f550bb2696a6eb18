/*
 * Prepares what the transfer builders need to know of an image or buffer before recording a copy:
 * views, formats, extents, readback regions, surface addresses and mappings. The info structs are
 * filled in steps that build on each other. An image copy runs InitSrcImageInfo, then
 * InitDstImageInfo, and only then AdjustAspectMask and AdjustReadback; a buffer/image copy runs
 * InitImageInfo before InitBufferInfo. No state is kept between calls outside the struct the
 * caller passes. The surface helpers near the end address one surface at a time and read
 * layerCount as an index, unlike the functions before them.
 */
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/mmngr/device_memory.h"
#include "umd/mmngr/memory_map_handle.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/cmdbuf/crc_handler.h"
#include "umd/vulkan/resource/buffer.h"
#include "umd/vulkan/resource/buffer_view.h"
#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/resource/image_view.h"
#include "umd/vulkan/transfer/transfer_format.h"

namespace Core {

namespace {

// Matches no real Vulkan view type, so it marks an image type that transfers have no view for.
constexpr uint32_t VIEW_TYPE_NONE = 0x7FFFFFFF;

uint32_t TransferViewType(uint32_t imageType)
{
    switch (imageType) {
    case VK_IMAGE_TYPE_1D:
        return VK_IMAGE_VIEW_TYPE_1D;
    case VK_IMAGE_TYPE_2D:
    // A 3D image is viewed as 2D because its slices are addressed like array layers;
    // AdjustLayerByDepthFor3DImageType carries the depth part of a region over into the
    // subresource.
    case VK_IMAGE_TYPE_3D:
        return VK_IMAGE_VIEW_TYPE_2D;
    default:
        return VIEW_TYPE_NONE;
    }
}

}  // namespace

// Format 0 (VK_FORMAT_UNDEFINED) asks for the image's own origin format; any other value
// reinterprets the image. With reverseSwizzle the view reads the channels backwards, so a shader's
// r gets the stored alpha and its a the stored red.
ImageViewCreateInfo ConfigImageViewCommonInfo(const Image& image, const VkImageSubresourceRange& range, Format format,
                                              bool reverseSwizzle)
{
    ImageViewCreateInfo info{};
    // Views only read the image.
    info.image = const_cast<Image*>(&image);
    info.viewType = TransferViewType(image.GetImageType());
    info.format = format != 0 ? format : image.GetOriginFormat();
    info.components = reverseSwizzle
                          ? ComponentMapping{VK_COMPONENT_SWIZZLE_A, VK_COMPONENT_SWIZZLE_B, VK_COMPONENT_SWIZZLE_G,
                                             VK_COMPONENT_SWIZZLE_R}
                          : ComponentMapping{VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                                             VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};
    info.subresourceRange = range;
    info.flexibleEnable = image.IsExternalBuffer() ? 1 : 0;
    return info;
}

ErrorCode ConfigImageView(const Image& image, const VkImageSubresourceRange& range, ImageView& view,
                          HostMemAllocator& allocator, Format format)
{
    return view.InitInternal(ConfigImageViewCommonInfo(image, range, format, false), &allocator);
}

bool IsImageEnableVrlc(const Image& image, uint32_t mip)
{
    return image.GetEnhanceInfo<bool>(ENHANCE_FLAG_VRLC_ENABLE, mip, 0);
}

// Here layerCount is a true count. The base is checked against the layer total first, so the
// subtraction cannot wrap, and comparing with the remainder avoids overflowing base plus count.
// With 6 layers, base 4 and count 2 pass (2 <= 2), while count 3 fails; a count of 0 fails as
// well.
bool IsSubresourceInImage(const Image& image, const ImageSubresourceLayers& layers)
{
    return layers.mipLevel < image.GetMipLevels() && layers.layerCount != 0 &&
           layers.baseArrayLayer < image.GetLayers() && layers.layerCount <= image.GetLayers() - layers.baseArrayLayer;
}

}  // namespace Core

namespace Core {

namespace {

constexpr uint32_t ASPECT_DEPTH_STENCIL = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;

// The aspect picks the plane, so the planes of a multi-planar format can each give their own clump
// size.
Dimensions ClumpOf(Format format, uint32_t aspect)
{
    return FormatQuery::GetClumpDimensions(FormatQuery::GetViewFormat(format), GetPlaneIndex(aspect));
}

// One side of a copy as its image gives it, before any adjustment.
TransferFormat SideOf(const Image& image, const VkImageSubresourceLayers& layers)
{
    TransferFormat side{};
    side.aspect = layers.aspectMask;
    // All three formats start out equal; later steps such as AdjustYuvFormat make the view and
    // shader formats differ while format keeps naming the image's own.
    side.format = side.viewFormat = side.shaderFormat = image.GetOriginFormat();
    side.vrlcEnabled = IsImageEnableVrlc(image, layers.mipLevel);
    return side;
}

// Rounds up so that a partly covered clump still counts: 10 texels in clumps of 4 give 3. A
// divisor of 0 gives 0 instead of a division fault.
uint32_t DivUpOrZero(uint32_t value, uint32_t by)
{
    return by == 0 ? 0 : (value + by - 1) / by;
}

}  // namespace

// Gives the size of the whole mip level in clumps, not that of the copied region. A 10x6 level
// with 4x4 clumps becomes 3x2.
void AdjustRegionWidthAndHeight(const Image& image, uint32_t mip, const Dimensions& clump, uint32_t& width,
                                uint32_t& height)
{
    width = DivUpOrZero(image.GetWidth(mip), clump.width);
    height = DivUpOrZero(image.GetHeight(mip), clump.height);
}

// Must run before InitDstImageInfo, which reuses the region copy and the extent stored here. The
// offsets in info.region are rewritten on the way, whereas the caller's region keeps the original
// values and still supplies the aspect and mip level.
void InitSrcImageInfo(ImageCopyTransferInfo& info, const Image& src, const Image& dst, const VkImageCopy& region)
{
    info.region = region;
    info.formatInfo.src = SideOf(src, region.srcSubresource);
    info.srcClumpDims = ClumpOf(src.GetOriginFormat(), region.srcSubresource.aspectMask);
    const Extent3D extent = {region.extent.width, region.extent.height, region.extent.depth};
    AdjustExtentForImage(extent, static_cast<VkImageType>(src.GetImageType()),
                         static_cast<VkImageType>(dst.GetImageType()), info.extent);
    if (IsBlockedImage(src.GetOriginFormat())) {
        AdjustExtentWithDimension(info.srcClumpDims, info.extent);
        AdjustOffsetWithDimension(info.srcClumpDims, info.region.srcOffset);
    }
    // Comes after the blocked-format adjustment, so that the range is in the same clump units as
    // the region's width and height set next.
    AdjustRange(info.srcRegion.range, info.region.srcOffset, info.extent, 1);
    AdjustRegionWidthAndHeight(src, region.srcSubresource.mipLevel, info.srcClumpDims, info.srcRegion.width,
                               info.srcRegion.height);
    if (src.GetImageType() == VK_IMAGE_TYPE_3D) {
        AdjustLayerByDepthFor3DImageType(info.extent, info.region.srcOffset, info.region.srcSubresource);
    }
}

// Relies on info.extent and info.region from InitSrcImageInfo. Only the offset is adjusted to the
// destination's clumps: the extent already went through the source's clumps, and adjusting it
// again would shrink a copy between two blocked formats twice.
void InitDstImageInfo(ImageCopyTransferInfo& info, const Image& dst, const VkImageCopy& region)
{
    info.dstProtected = dst.IsProtected();
    info.formatInfo.dst = SideOf(dst, region.dstSubresource);
    info.dstClumpDims = ClumpOf(dst.GetOriginFormat(), region.dstSubresource.aspectMask);
    if (IsBlockedImage(dst.GetOriginFormat())) {
        AdjustOffsetWithDimension(info.dstClumpDims, info.region.dstOffset);
    }
    AdjustRange(info.dstRegion.range, info.region.dstOffset, info.extent, 1);
    AdjustRegionWidthAndHeight(dst, region.dstSubresource.mipLevel, info.dstClumpDims, info.dstRegion.width,
                               info.dstRegion.height);
    if (dst.GetImageType() == VK_IMAGE_TYPE_3D) {
        AdjustLayerByDepthFor3DImageType(info.extent, info.region.dstOffset, info.region.dstSubresource);
    }
}

// Reads the formats of both sides, so both must be initialised. Depth and stencil are copied in
// two passes when either image keeps its stencil separate, except in the pre-frame mode. In the
// single-pass case passAspects[1] is left unwritten, so readers must go by passCount.
void AdjustAspectMask(ImageCopyTransferInfo& info, const VkImageCopy& region, TransferModeType modeType)
{
    const uint32_t aspect = region.srcSubresource.aspectMask;
    if (aspect == ASPECT_DEPTH_STENCIL && modeType != TRANSFER_MODE_TYPE_PRE_FRAME &&
        (FormatQuery::IsSeparateStencil(info.formatInfo.src.format) ||
         FormatQuery::IsSeparateStencil(info.formatInfo.dst.format))) {
        info.passCount = 2;
        info.passAspects[0] = VK_IMAGE_ASPECT_DEPTH_BIT;
        info.passAspects[1] = VK_IMAGE_ASPECT_STENCIL_BIT;
        return;
    }
    info.passCount = 1;
    info.passAspects[0] = aspect;
}

// The render region starts as the destination region and is only replaced when VRLC blocks call
// for a readback. Pass 1 exists only as the stencil half of a split copy and never asks for one.
// Needs dstRegion from InitDstImageInfo.
void AdjustReadback(ImageCopyTransferInfo& info, uint32_t pass, const Image& dst)
{
    info.needReadback = false;
    info.renderRegion = info.dstRegion;
    if (info.formatInfo.dst.vrlcEnabled && pass != 1) {
        info.needReadback = IsNeedReadbackAndSetReadbackRegion(dst, info.formatInfo.dst.aspect,
                                                               info.region.dstSubresource.mipLevel, info.dstRegion,
                                                               info.renderRegion);
    }
}

Dimensions GetImageVrlcDimensions(const Image& image, uint32_t aspect, uint32_t mip)
{
    const Format format = image.GetOriginFormat();
    const VrlcBlockSize size = ImageBlockCompress::GetVrlcBlockSize(FormatQuery::GetViewFormat(format),
                                                                    image.GetSurfaceLayout(format, aspect, mip, 0));
    Dimensions block{};
    block.width = size.width;
    block.height = size.height;
    block.depth = size.depth;
    return block;
}

// Writes `out` only when it returns true; on false the caller's region stays as it was, which is
// why AdjustReadback sets renderRegion beforehand.
bool IsNeedReadbackAndSetReadbackRegion(const Image& image, uint32_t aspect, uint32_t mip,
                                        const TransferRegion& region, TransferRegion& out)
{
    const Dimensions block = GetImageVrlcDimensions(image, aspect, mip);
    if (!IsVrlcNeedReadBack(region, block)) {
        return false;
    }
    SetVrlcReadbackRegion(region, block, out);
    return true;
}

// Needs side.aspect set, since the aspect selects the plane whose compatible format the shader
// uses. The view keeps the image's own format, and fakeFormat records that the two no longer
// agree.
void AdjustYuvFormat(TransferFormat& side)
{
    side.viewFormat = side.format;
    side.shaderFormat =
        FakeViewFormatForImage(FormatQuery::GetCompatibleFormatForYuv(side.format, GetPlaneIndex(side.aspect)));
    side.fakeFormat = true;
}

}  // namespace Core

namespace Core {

namespace {

constexpr uint32_t BUFFER_BASE_ALIGNMENT = 512;
constexpr uint64_t COMMAND_MAP_FLAGS = 7;
constexpr uint32_t THREE_CHANNELS = 3;
constexpr uint32_t TWO_WORDS = 2;

}  // namespace

// The one surface `layers` names: base layer plus the index within the
// range, which callers pass in layerCount.
static uint32_t SurfaceLayer(const ImageSubresourceLayers& layers)
{
    // Base 2 with layerCount 3 names layer 5, not layers 2 to 4. Layers in this form must not go
    // through IsSubresourceInImage, which takes layerCount as a count and would reject index 0.
    return layers.baseArrayLayer + layers.layerCount;
}

// Serves both as the distance between the slices of a 3D image and as the number of bytes
// MapImageMem maps. It is always taken from layer 0 of the mip level.
uint64_t SurfaceStride(const Image& image, const ImageSubresourceLayers& layers)
{
    return image.GetSurfaceStride(image.GetRealFormat(), layers.aspectMask, layers.mipLevel, 0);
}

// Where the surface starts in the GPU's view of the image's whole memory.
uint64_t SurfaceAddress(const Image& image, const ImageSubresourceLayers& layers)
{
    const uint32_t layer = SurfaceLayer(layers);
    const Format format = image.GetRealFormat();
    // For a 3D image the layer is a depth slice, reached by stepping from the start of the level:
    // slice 3 with a stride of 0x1000 lies 0x3000 bytes in.
    if (image.GetImageType() == VK_IMAGE_TYPE_3D) {
        return image.GetAddress(format, layers.aspectMask, layers.mipLevel, 0, 0) + layer * SurfaceStride(image, layers);
    }
    return image.GetAddress(format, layers.aspectMask, layers.mipLevel, layer, 0);
}

// Fills the image half and the region copy that InitBufferInfo then reads and changes. It does not
// set formatInfo.toImage, which the caller must have done before InitBufferInfo runs.
void InitImageInfo(BufferImageCopyTransferInfo& info, const Image& image, const VkBufferImageCopy& region)
{
    info.region = region;
    info.isProtected = image.IsProtected();
    info.samples = image.GetSamples();
    BufferImageTransferFormatInfo& f = info.formatInfo;
    const Format origin = image.GetOriginFormat();
    f.imageAspect = region.imageSubresource.aspectMask;
    f.imageFormat = f.imageViewFormat = origin;
    f.imageShaderFormat = GetFormatForAspect(origin, f.imageAspect);
    f.vrlcEnabled = IsImageEnableVrlc(image, region.imageSubresource.mipLevel);
    f.fakeFormat = f.needDecompress = false;
    info.clumpDims = ClumpOf(origin, f.imageAspect);
    const auto type = static_cast<VkImageType>(image.GetImageType());
    const Extent3D extent = {region.imageExtent.width, region.imageExtent.height, region.imageExtent.depth};
    // Only one image takes part, so its type stands for both source and destination.
    AdjustExtentForImage(extent, type, type, info.imageExtent);
    if (IsBlockedImage(origin)) {
        AdjustExtentWithDimension(info.clumpDims, info.imageExtent);
        AdjustOffsetWithDimension(info.clumpDims, info.region.imageOffset);
    }
    if (type == VK_IMAGE_TYPE_3D) {
        AdjustLayerByDepthFor3DImageType(info.imageExtent, info.region.imageOffset, info.region.imageSubresource);
    }
}

void InitBufferInfo(BufferImageCopyTransferInfo& info, const Buffer& buffer, const VkBufferImageCopy& region,
                    Format bufferFormat, ApiMode mode)
{
    BufferImageTransferFormatInfo& f = info.formatInfo;
    const uint32_t aspect = region.imageSubresource.aspectMask;
    // A copy from an image into a depth/stencil buffer format takes the Vulkan path even in the
    // other API mode, so its buffer format follows from the image and aspect instead of from
    // bufferFormat.
    const bool vulkanSide = mode == ApiMode::VULKAN || (FormatQuery::IsDepthStencilFormat(bufferFormat) && !f.toImage);
    if (vulkanSide) {
        const Format format = aspect == VK_IMAGE_ASPECT_STENCIL_BIT ? Format{VK_FORMAT_S8_UINT}
                                                                    : GetFormatForAspect(f.imageFormat, aspect);
        f.bufferAspect = aspect;
        f.bufferFormat = f.bufferViewFormat = f.bufferShaderFormat = format;
        info.texelFactor = FormatQuery::IsTrisection(format) ? THREE_CHANNELS : 1;
    } else {
        // texelFactor is the number of buffer view texels that make up one image texel.
        // Three-channel formats are viewed one channel at a time (3), and D32_SFLOAT_S8_UINT as
        // 32-bit floats (2).
        Format view = bufferFormat;
        info.texelFactor = 1;
        if (FormatQuery::IsTrisection(bufferFormat)) {
            view = FakeTrisectionChannelFormat(bufferFormat);
            info.texelFactor = THREE_CHANNELS;
        } else if (bufferFormat == VK_FORMAT_D32_SFLOAT_S8_UINT) {
            view = VK_FORMAT_D32_SFLOAT;
            info.texelFactor = TWO_WORDS;
        }
        f.bufferAspect = aspect;
        f.bufferFormat = f.bufferShaderFormat = bufferFormat;
        f.bufferViewFormat = view;
        // GLES gives the row length in bytes.
        const uint32_t texelBytes = FormatQuery::GetBitsPerClump(view, 0, false) / 8;
        // A row of 1024 bytes with a 4-byte view texel becomes 256 texels. For compressed images
        // the division yields clumps, so the clump width turns them back into texels: 512 bytes of
        // 8-byte, 4-wide clumps are 64 clumps, or 256 texels. A result of 0 counts as no row
        // length given.
        uint32_t rowLength = texelBytes == 0 ? 0 : info.region.bufferRowLength / texelBytes;
        if (FormatQuery::IsCompressed(f.imageFormat)) {
            rowLength *= info.clumpDims.width;
        }
        info.region.bufferRowLength = rowLength;
    }
    // Offsets are counted from the buffer address rounded down to 512 bytes, so the end moves by
    // the same amount. A 1000-byte buffer at 0x10240 has a misalignment of 64 and ends at 1064.
    info.baseMisalign = static_cast<uint32_t>(buffer.GetAddress() % BUFFER_BASE_ALIGNMENT);
    info.bufferEnd = buffer.GetSize() + info.baseMisalign;
    const Extent3D extent = {region.imageExtent.width, region.imageExtent.height, region.imageExtent.depth};
    AdjustExtentForBuffer(extent, info.region.bufferRowLength, info.region.bufferImageHeight, info.bufferExtent);
    // A row length of the caller's counts texels of the buffer view already
    // (GLES gives bytes, converted above); the region's width, which stands
    // in for a missing one, counts image texels.
    if (mode == ApiMode::VULKAN || info.region.bufferRowLength == 0) {
        info.bufferExtent.width *= info.texelFactor;
    }
    if (IsBlockedImage(f.imageFormat)) {
        AdjustExtentWithDimension(info.clumpDims, info.bufferExtent);
    }
}

void AdjustPrerotationRange(const Image&, TransferRegion&, const Offset3D&, const Extent3D&, uint32_t) {}

void AdjustPrerotationBlitRange(BlitImageTransferInfo&, const Image&, const Image&, const VkImageBlit&) {}

ErrorCode ConfigBufferView(Buffer& buffer, BufferView& view, uint64_t offset, uint64_t range, Format format)
{
    view.InitInternal(buffer, offset, range, format);
    return EC_SUCCESS;
}

// Maps exactly one surface stride. Memory bound to the single surface is preferred, with the
// image's whole memory as fallback. `memory` receives the object the handle was mapped from. It
// can be non-null after a failure, so callers must go by the returned code.
ErrorCode MapImageMem(const Image& image, const ImageSubresourceLayers& layers, DeviceMemory*& memory,
                      Mmngr::MemoryMapHandle& handle)
{
    const uint32_t layer = SurfaceLayer(layers);
    const bool is3d = image.GetImageType() == VK_IMAGE_TYPE_3D;
    // Entries run layer by layer within each mip level: with 6 layers, mip 2 and layer 3 give
    // index 15. The slices of a 3D level share one entry, so the slice goes into the byte offset
    // below instead.
    const uint32_t index = image.GetLayers() * layers.mipLevel + (is3d ? 0 : layer);
    const uint64_t stride = SurfaceStride(image, layers);
    memory = image.GetDeviceMemory(index);
    if (memory != nullptr) {
        const uint64_t offset = (is3d ? layer * stride : 0) +
                                image.GetSurfaceOffsetInDevMem(image.GetRealFormat(), index, layers.aspectMask);
        return static_cast<ErrorCode>(memory->DeviceMemRangeMap(offset, stride, handle));
    }
    memory = image.GetDeviceMemory();
    if (memory == nullptr) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "a transfer maps an image without memory");
    }
    const uint64_t address = SurfaceAddress(image, layers);
    // The addresses are unsigned, so without this check the subtraction below would wrap into a
    // huge offset.
    if (address < memory->GetGpuAddr()) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "an image surface lies below its memory");
    }
    return static_cast<ErrorCode>(memory->DeviceMemRangeMap(address - memory->GetGpuAddr(), stride, handle));
}

// Maps the same surface by its GPU address through the command allocator, without looking up a
// DeviceMemory. Without an allocator the result is null, so callers must check it before writing.
void* MapImageMem(const Image& image, const ImageSubresourceLayers& layers, CommandMemAllocator* allocator)
{
    if (allocator == nullptr) {
        return nullptr;
    }
    return allocator->Map(SurfaceAddress(image, layers), 0, SurfaceStride(image, layers), COMMAND_MAP_FLAGS);
}

// Covers the one mip level passed in; a transfer that touches several levels needs a call for
// each.
void DisableCrc(const Image& image, uint32_t mip, CommandMemAllocator& memory, CommandListPool& pool)
{
    CrcHandler::InvalidCrcWithImage(memory, pool, image, mip, CRC_TRANSFER_CHANNEL);
}

}  // namespace Core
