// An image view: the part of an image that a descriptor or an attachment
// names (its format, type, subresource range and component mapping), the
// image address it caches at creation, and the descriptors it prebuilds
// for updates to copy.
#ifndef UMD_VULKAN_RESOURCE_IMAGE_VIEW_H
#define UMD_VULKAN_RESOURCE_IMAGE_VIEW_H

#include <cstdint>

#include "umd/mmngr/dev_mem_types.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/resource/descriptor_types.h"
#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/resource/resource_descriptors.h"
#include "umd/vulkan/resource/sampler.h"

namespace Core {

// Vulkan's own, as the transfer types name it too.
using ImageSubresourceRange = VkImageSubresourceRange;

struct ComponentMapping {
    uint32_t r;
    uint32_t g;
    uint32_t b;
    uint32_t a;
};

// Extension slots of a view create info.
enum ImageViewExtensionSlot : uint32_t {
    IMAGE_VIEW_SLOT_YCBCR_CONVERSION = 0,
    IMAGE_VIEW_SLOT_ASTC_DECODE_MODE = 1,
    IMAGE_VIEW_SLOT_USAGE = 2,
    IMAGE_VIEW_SLOT_MIN_LOD = 3,
};
constexpr uint32_t IMAGE_VIEW_EXTENSION_SLOTS = 4;

struct ImageViewCreateInfo {
    uint32_t flags;
    Image* image;
    uint32_t viewType;
    Format format;
    ComponentMapping components;
    // A level or layer count of all ones: the rest of the image.
    ImageSubresourceRange subresourceRange;
    // The application's chained structures, valid during creation only.
    const void* extensions[IMAGE_VIEW_EXTENSION_SLOTS];
    uint64_t enhanceInfo;
    // Fields of the other API flavours; isNullView and needImageDescriptor
    // are honoured in every flavour, the rest only in flavour 1.
    Format astcDecodeFormat;
    uint8_t isNullView;
    uint8_t flexibleEnable;
    uint32_t cropEnable;
    uint32_t cropRect[4];  // S origin, T origin, S size, T size
    uint8_t needImageDescriptor;
    uint32_t chromaSiting;
    uint32_t yuvConversionSwap;
};

constexpr uint32_t IMAGE_VIEW_PLANE_SLOTS = 3;
// The hardware view type of a 2D crop view.
constexpr uint32_t HW_VIEW_TYPE_2D_CROP = 7;
constexpr uint32_t ALL_REMAINING = 0xFFFFFFFFu;

// The leading part of a view: all the descriptor builders read.
struct ImageViewInfo {
    Image* image;
    uint32_t viewType;
    Format format;  // after the view-format resolution
    ComponentMapping components;
    ImageSubresourceRange subRange;  // counts resolved
    Format astcDecodeFormat;
    const SamplerYcbcrConversion* conversion;
    uint32_t usage;
    uint8_t isNullView;
    uint8_t flexibleEnable;
    uint32_t cropEnable;
    uint32_t cropRect[4];
    uint32_t hwViewType;
    uint64_t enhanceFlags;
    uint32_t chromaSiting;
    uint32_t yuvConversionSwap;
};

class ImageView {
public:
    // A view of no image with the given format, sample count and size: all
    // that the render-pass queries and render-pass begin read of a view, for
    // the tests of those units.
    ImageView(uint32_t format, uint32_t samples, uint32_t width = 0, uint32_t height = 0)
        : m_samples(samples), m_width(width), m_height(height)
    {
        m_info.format = format;
    }
    explicit ImageView(ApiMode apiMode) : m_apiMode(apiMode) {}
    ~ImageView() { DestroyImageView(); }
    ImageView(const ImageView&) = delete;
    ImageView& operator=(const ImageView&) = delete;

    // Resolves the view format against the image's format list, then builds
    // every descriptor the view can be bound as.  Returns an ErrorCode.
    ErrorCode Init(const ImageViewCreateInfo& info, HostMemAllocator* allocator);
    // Driver-internal views: the requested format as it is.
    ErrorCode InitInternal(const ImageViewCreateInfo& info, HostMemAllocator* allocator);
    // Frees the extra records and builds the view again from what it was
    // created with (the image's layout was rebuilt).
    ErrorCode RebuildImageView();
    // Releases the extra records; run before the view's memory goes.
    void DestroyImageView();
    void UpdateTextureLevelInfo(uint32_t baseMipLevel, uint32_t levelCount);

    const ImageViewInfo& GetInfo() const { return m_info; }
    const Image* GetImage() const { return m_info.image; }
    uint32_t GetFormat() const { return m_info.format; }
    uint32_t GetSamples() const { return m_info.image != nullptr ? m_info.image->GetSamples() : m_samples; }
    // The image's extent at the view's base level.
    uint32_t GetWidth() const
    {
        return m_info.image != nullptr ? m_info.image->GetWidth(m_info.subRange.baseMipLevel) : m_width;
    }
    uint32_t GetHeight() const
    {
        return m_info.image != nullptr ? m_info.image->GetHeight(m_info.subRange.baseMipLevel) : m_height;
    }
    uint32_t GetDepth() const
    {
        return m_info.image != nullptr ? m_info.image->GetDepth(m_info.subRange.baseMipLevel) : 1;
    }
    uint32_t GetViewType() const { return m_info.viewType; }
    uint32_t GetAspect() const { return m_info.subRange.aspectMask; }
    bool HasColorAspect() const { return (m_info.subRange.aspectMask & 1u) != 0; }
    bool HasDepthAspect() const { return (m_info.subRange.aspectMask & 2u) != 0; }
    bool HasStencilAspect() const { return (m_info.subRange.aspectMask & 4u) != 0; }
    bool Is2DImageCropViewType() const { return m_info.hwViewType == HW_VIEW_TYPE_2D_CROP; }
    bool IsNullView() const { return m_info.isNullView != 0; }
    uint32_t GetUsage() const { return m_info.usage; }
    const SamplerYcbcrConversion* GetSamplerYcbcrConversion() const { return m_info.conversion; }
    uint32_t GetBaseMipLevel() const { return m_info.subRange.baseMipLevel; }
    uint32_t GetMipLevelCount() const { return m_info.subRange.levelCount; }
    uint32_t GetBaseArrayLayer() const { return m_info.subRange.baseArrayLayer; }
    uint32_t GetLayerCount() const { return m_info.subRange.layerCount; }
    ImageSubresourceRange GetSubRange() const { return m_info.subRange; }
    ComponentMapping GetComponents() const { return m_info.components; }
    bool GetFlexibleEnable() const { return m_info.flexibleEnable != 0; }
    uint32_t GetYuvConversionSwap() const { return m_info.yuvConversionSwap; }
    ApiMode GetApiMode() const { return m_apiMode; }
    // 0 for a three-dimensional image, whose base layer names a depth slice.
    uint32_t GetInternalBaseArrayLayer() const;
    // The cached address for colour, depth and plane-0 aspects.
    uint64_t GetImageAddress(unsigned aspect) const;
    uint64_t GetImageAddressSlowPath(unsigned aspect) const;
    uint32_t GetLineRowStride(unsigned aspect) const;
    uint32_t GetSurfaceStride(unsigned aspect) const;
    uint32_t GetSurfaceLayout(unsigned aspect) const;
    // The flag of the view's first subresource; setting sets it image-wide,
    // shared with the image's other views.
    template <typename T>
    T GetEnhanceInfo(EnhanceFlag flag) const
    {
        return m_info.image->GetEnhanceInfo<T>(flag, m_info.subRange.baseMipLevel, GetInternalBaseArrayLayer());
    }
    template <typename T>
    void SetEnhanceInfo(EnhanceFlag flag, T value)
    {
        m_info.image->SetEnhanceInfo<T>(flag, value);
    }
    // A range query (VrlcBlockAligned) against the blocks of the surface
    // layout of one aspect at the view's first subresource.
    bool GetEnhanceInfo(EnhanceFlag flag, unsigned aspect, const Range2D& range) const
    {
        return m_info.image->GetEnhanceInfo(flag, GetSurfaceLayout(aspect), range);
    }

    // Prebuilt descriptors: one texture slot per plane; D32_SFLOAT_S8_UINT
    // keeps its stencil descriptor in the second.  A descriptor write copies
    // a slot's descriptor (32 bytes, 64 in the expanded form) and the 72
    // bytes its extra pointer names; a storage write copies the storage
    // descriptor and the 16-byte record after it.
    const DescriptorInfo* GetTextureDescAddress() const;
    const DescriptorInfo* GetStencilTextureDescAddress() const;
    const DescriptorInfo* GetAddressByPlaneIndex(uint32_t plane) const { return &m_textureDescs[plane]; }
    const DescriptorInfo* GetAddressByAspect() const;
    const TextureExtraInfo* GetExtraAddressByAspect() const;
    const GpuUsharp* GetImageDescAddress() const { return &m_imageDesc; }
    const ExtraSetting* GetImageDescExtraAddress() const { return &m_imageExtra; }
    static DescriptorType GetDescriptorType(DescriptorTypeIndex type)
    {
        return type == DESCRIPTOR_INDEX_STORAGE_IMAGE ? DESCRIPTOR_TYPE_IMAGE : DESCRIPTOR_TYPE_TEXTURE;
    }

private:
    friend struct ViewDescriptorTestAccess;

    ErrorCode InitCommon(const ImageViewCreateInfo& info, HostMemAllocator* allocator);
    Format ResolveViewFormat(const ImageViewCreateInfo& info) const;
    void KeepChained(const ImageViewCreateInfo& info);
    ErrorCode BuildTextureDescriptor();
    ErrorCode BuildTextureExtra(bool needed, DescriptorInfo& slot);
    void BuildImageDescriptor();
    void BuildImageNullDescriptor();
    void UpdateTextureInfo();

    ImageViewInfo m_info = {};
    // The view's own part.
    HostMemAllocator m_allocator;
    uint32_t m_flags = 0;
    Format m_requestedFormat = 0;
    // Copies of the chained structures the view was created with, for
    // rebuilding after the application's chain is gone; sType 0 when absent.
    VkSamplerYcbcrConversionInfo m_conversionInfo = {};
    VkImageViewASTCDecodeModeEXT m_decodeInfo = {};
    VkImageViewUsageCreateInfo m_usageInfo = {};
    uint64_t m_enhanceInfo = 0;
    uint32_t m_samples = 0;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    ApiMode m_apiMode = ApiMode::VULKAN;
    uint64_t m_imageAddress = 0;
    DescriptorInfo m_textureDescs[IMAGE_VIEW_PLANE_SLOTS] = {};
    GpuUsharp m_imageDesc = {};
    ExtraSetting m_imageExtra = {};
};

}  // namespace Core

#endif
