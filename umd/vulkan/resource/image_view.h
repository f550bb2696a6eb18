// An image view: the part of an image that a descriptor or an attachment
// names (its format, type, subresource range and component mapping), the
// image address it caches at creation, and the descriptors it prebuilds
// for updates to copy.
#ifndef UMD_VULKAN_RESOURCE_IMAGE_VIEW_H
#define UMD_VULKAN_RESOURCE_IMAGE_VIEW_H

#include <cstdint>

#include "umd/mmngr/dev_mem_types.h"
#include "umd/vulkan/resource/descriptor_types.h"
#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/resource/resource_descriptors.h"

namespace Core {

class HostMemAllocator;

struct ImageSubresourceRange {
    uint32_t aspectMask;
    uint32_t baseMipLevel;
    uint32_t levelCount;
    uint32_t baseArrayLayer;
    uint32_t layerCount;
};

struct ComponentMapping {
    uint32_t r;
    uint32_t g;
    uint32_t b;
    uint32_t a;
};

// PLACEHOLDER (image views): the fields view creation records; the full
// record (extension slots, conversion, flexible strides) comes with views.
struct ImageViewCreateInfo {
    uint32_t flags;
    Image* image;
    uint32_t viewType;
    Format format;
    ComponentMapping components;
    ImageSubresourceRange subresourceRange;
};

constexpr uint32_t IMAGE_VIEW_PLANE_SLOTS = 3;

class ImageView {
public:
    // PLACEHOLDER (render passes): a view of no image with the given format,
    // sample count and size, which the render-pass queries and render-pass
    // begin read.
    ImageView(uint32_t format, uint32_t samples, uint32_t width = 0, uint32_t height = 0)
        : m_format(format), m_samples(samples), m_width(width), m_height(height)
    {
    }
    explicit ImageView(ApiMode apiMode) : m_apiMode(apiMode) {}

    // PLACEHOLDER (image views): records the view and caches its image
    // address; the texture and storage descriptors are built with views
    // proper, until then their slots hold zeros.  Returns an ErrorCode.
    uint32_t InitInternal(const ImageViewCreateInfo& info, HostMemAllocator* allocator);

    const Image* GetImage() const { return m_image; }
    uint32_t GetFormat() const { return m_format; }
    uint32_t GetSamples() const { return m_image != nullptr ? m_image->GetSamples() : m_samples; }
    // The image's extent at the view's base level.
    uint32_t GetWidth() const { return m_image != nullptr ? m_image->GetWidth(m_subRange.baseMipLevel) : m_width; }
    uint32_t GetHeight() const { return m_image != nullptr ? m_image->GetHeight(m_subRange.baseMipLevel) : m_height; }
    uint32_t GetViewType() const { return m_viewType; }
    uint32_t GetAspect() const { return m_subRange.aspectMask; }
    uint32_t GetBaseMipLevel() const { return m_subRange.baseMipLevel; }
    uint32_t GetMipLevelCount() const { return m_subRange.levelCount; }
    uint32_t GetBaseArrayLayer() const { return m_subRange.baseArrayLayer; }
    uint32_t GetLayerCount() const { return m_subRange.layerCount; }
    ImageSubresourceRange GetSubRange() const { return m_subRange; }
    ComponentMapping GetComponents() const { return m_components; }
    bool GetFlexibleEnable() const { return m_flexibleEnable; }
    uint32_t GetYuvConversionSwap() const { return m_yuvConversionSwap; }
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
        return m_image->GetEnhanceInfo<T>(flag, m_subRange.baseMipLevel, GetInternalBaseArrayLayer());
    }
    template <typename T>
    void SetEnhanceInfo(EnhanceFlag flag, T value)
    {
        m_image->SetEnhanceInfo<T>(flag, value);
    }

    // Prebuilt descriptors: one texture slot per plane; D32_SFLOAT_S8_UINT
    // keeps its stencil descriptor in the second.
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
    friend struct ViewDescriptorPlaceholder;

    Image* m_image = nullptr;
    uint32_t m_viewType = 0;
    uint32_t m_format = 0;
    uint32_t m_samples = 0;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    ComponentMapping m_components = {};
    ImageSubresourceRange m_subRange = {};
    bool m_flexibleEnable = false;
    uint32_t m_yuvConversionSwap = 0;
    ApiMode m_apiMode = 0;
    uint64_t m_imageAddress = 0;
    DescriptorInfo m_textureDescs[IMAGE_VIEW_PLANE_SLOTS] = {};
    GpuUsharp m_imageDesc = {};
    ExtraSetting m_imageExtra = {};
};

}  // namespace Core

#endif
