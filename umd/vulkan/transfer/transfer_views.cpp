#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/resource/image_view.h"
#include "umd/vulkan/transfer/transfer_format.h"

namespace Core {

namespace {

constexpr uint32_t VIEW_TYPE_NONE = 0x7FFFFFFF;

uint32_t TransferViewType(uint32_t imageType)
{
    switch (imageType) {
    case VK_IMAGE_TYPE_1D:
        return VK_IMAGE_VIEW_TYPE_1D;
    case VK_IMAGE_TYPE_2D:
    case VK_IMAGE_TYPE_3D:
        return VK_IMAGE_VIEW_TYPE_2D;
    default:
        return VIEW_TYPE_NONE;
    }
}

}  // namespace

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
    return image.GetEnhanceInfo<bool>(ENHANCE_FLAG_VRLC_COMPRESS, mip, 0);
}

}  // namespace Core

namespace Core {

namespace {

constexpr uint32_t ASPECT_DEPTH_STENCIL = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
// View formats past the VRLC table have one-texel blocks.
constexpr uint32_t FIRST_NON_TABLE_VIEW_FORMAT = 256;
constexpr uint32_t VRLC_LAYOUT_32X4 = 3;
constexpr uint32_t VRLC_LAYOUT_16X8 = 4;

Dimensions ClumpOf(Format format, uint32_t aspect)
{
    return FormatQuery::GetClumpDimensions(FormatQuery::GetViewFormat(format), GetPlaneIndex(aspect));
}

// One side of a copy as its image gives it, before any adjustment.
TransferFormat SideOf(const Image& image, const VkImageSubresourceLayers& layers)
{
    TransferFormat side{};
    side.aspect = layers.aspectMask;
    side.format = side.viewFormat = side.shaderFormat = image.GetOriginFormat();
    side.vrlcEnabled = IsImageEnableVrlc(image, layers.mipLevel);
    return side;
}

uint32_t DivUpOrZero(uint32_t value, uint32_t by)
{
    return by == 0 ? 0 : (value + by - 1) / by;
}

}  // namespace

void AdjustRegionWidthAndHeight(const Image& image, uint32_t mip, const Dimensions& clump, uint32_t& width,
                                uint32_t& height)
{
    width = DivUpOrZero(image.GetWidth(mip), clump.width);
    height = DivUpOrZero(image.GetHeight(mip), clump.height);
}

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
    AdjustRange(info.srcRegion.range, info.region.srcOffset, info.extent, 1);
    AdjustRegionWidthAndHeight(src, region.srcSubresource.mipLevel, info.srcClumpDims, info.srcRegion.width,
                               info.srcRegion.height);
    if (src.GetImageType() == VK_IMAGE_TYPE_3D) {
        AdjustLayerByDepthFor3DImageType(info.extent, info.region.srcOffset, info.region.srcSubresource);
    }
}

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

// PLACEHOLDER (image enhancement): the VRLC block of a view format comes
// from the compression code's format table, which does not exist yet; the
// two fixed block layouts are known, every other view format is taken as
// one-texel blocks (nothing is read back).  VRLC is never on before that
// code lands.
Dimensions GetImageVrlcDimensions(const Image& image, uint32_t aspect, uint32_t mip)
{
    const Format format = image.GetOriginFormat();
    const uint32_t viewFormat = FormatQuery::GetViewFormat(format);
    const uint32_t layout = image.GetSurfaceLayout(format, aspect, mip, 0);
    Dimensions block{};
    block.width = block.height = block.depth = 1;
    if (viewFormat >= FIRST_NON_TABLE_VIEW_FORMAT) {
        return block;
    }
    if (layout == VRLC_LAYOUT_32X4) {
        block.width = 32;
        block.height = 4;
    } else if (layout == VRLC_LAYOUT_16X8) {
        block.width = 16;
        block.height = 8;
    }
    return block;
}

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

void AdjustYuvFormat(TransferFormat& side)
{
    side.viewFormat = side.format;
    side.shaderFormat =
        FakeViewFormatForImage(FormatQuery::GetCompatibleFormatForYuv(side.format, GetPlaneIndex(side.aspect)));
    side.fakeFormat = true;
}

}  // namespace Core
