// Image views: the view format resolved against the image's format list,
// the resolved subresource range, and every descriptor the view can be
// bound as, built once at creation.
#include "umd/vulkan/resource/image_view.h"

#include <vulkan/vulkan_core.h>

#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/resource/image_layout.h"

namespace Core {
namespace {

constexpr Format FORMAT_D32S8 = VK_FORMAT_D32_SFLOAT_S8_UINT;
// The decode format of views that chain no decode mode.
constexpr Format DEFAULT_ASTC_DECODE = VK_FORMAT_R16G16B16A16_SFLOAT;
constexpr unsigned ASPECT_DEPTH = VK_IMAGE_ASPECT_DEPTH_BIT;
constexpr unsigned ASPECT_STENCIL = VK_IMAGE_ASPECT_STENCIL_BIT;

// A usage chained to the view overrides the image's. Otherwise a stencil-only view takes the
// image's stencil usage, and a view of both aspects takes what both usages allow. With image usage
// SAMPLED | DEPTH_STENCIL_ATTACHMENT and stencil usage SAMPLED, both of these get SAMPLED, while a
// depth-only view keeps the two bits. With a stencil usage of 0 the image usage applies.
uint32_t EffectiveUsage(const ImageViewCreateInfo& info, const Image& image)
{
    const auto* usage = static_cast<const VkImageViewUsageCreateInfo*>(info.extensions[IMAGE_VIEW_SLOT_USAGE]);
    if (usage != nullptr) {
        return usage->usage;
    }
    const uint32_t aspect = info.subresourceRange.aspectMask;
    if (aspect == ASPECT_STENCIL && image.GetStencilUsage() != 0) {
        return image.GetStencilUsage();
    }
    if ((aspect & (ASPECT_DEPTH | ASPECT_STENCIL)) == (ASPECT_DEPTH | ASPECT_STENCIL) && image.GetStencilUsage() != 0) {
        return image.GetStencilUsage() & image.GetUsage();
    }
    return image.GetUsage();
}

// Crop views are the GLES flavour's: the others never read cropEnable.
uint32_t HardwareViewType(const ImageViewCreateInfo& info, ApiMode apiMode)
{
    if (apiMode != ApiMode::GLES || info.cropEnable == 0) {
        return info.viewType;
    }
    switch (info.viewType) {
        case VK_IMAGE_VIEW_TYPE_2D:
        case VK_IMAGE_VIEW_TYPE_CUBE:
        case VK_IMAGE_VIEW_TYPE_2D_ARRAY:
        case VK_IMAGE_VIEW_TYPE_CUBE_ARRAY:
            return HW_VIEW_TYPE_2D_CROP;
        default:
            return info.viewType;
    }
}

}  // namespace

// Picks a format from the image's list when the requested one is not in it. The faked conversion
// comes last, since the list is compared with the format as requested. A null view or an image
// without a list goes straight to that conversion.
Format ImageView::ResolveViewFormat(const ImageViewCreateInfo& info) const
{
    Format format = info.format;
    const Image* image = info.image;
    if (info.isNullView == 0 && image != nullptr && image->GetViewFormatCount() != 0) {
        const Format* list = image->GetViewFormats();
        const uint32_t count = image->GetViewFormatCount();
        bool listed = false;
        for (uint32_t i = 0; i < count && !listed; ++i) {
            listed = list[i] == format;
        }
        if (!listed) {
            Format chosen = list[0];
            for (uint32_t i = 0; i < count; ++i) {
                const FormatCompatiableInfo compatible{format, image->GetImageTiling(), image->GetImageFlags(),
                                                       image->GetUsage()};
                // Each entry is tested alone, with a count of 1, so the answer tells which one
                // fits. If the second and third entries are both compatible, the second wins; if
                // none is, the first entry of the list stands.
                if (FormatQuery::IsImageFormatCompatible(compatible, &list[i], 1)) {
                    chosen = list[i];
                    KREL_LOG_WARN(LOG_MODULE_CORE, "use the compatiable format %u repalce original format!", chosen);
                    break;
                }
            }
            format = chosen;
        }
    }
    return ResourcesConstraint::ConvertFormatToFakedFormat(format);
}

ErrorCode ImageView::Init(const ImageViewCreateInfo& info, HostMemAllocator* allocator)
{
    ImageViewCreateInfo resolved = info;
    resolved.format = ResolveViewFormat(info);
    // What the view was asked for: the ASTC decode rule reads it, and a
    // rebuild resolves it again.
    m_requestedFormat = info.format;
    return InitCommon(resolved, allocator);
}

ErrorCode ImageView::InitInternal(const ImageViewCreateInfo& info, HostMemAllocator* allocator)
{
    m_requestedFormat = info.format;
    return InitCommon(info, allocator);
}

// Both entry points set m_requestedFormat before they call this, since the ASTC decode choice
// below reads it. The order inside matters too: descriptors are built from m_info, so each build
// sees the fields filled up to that point.
ErrorCode ImageView::InitCommon(const ImageViewCreateInfo& info, HostMemAllocator* allocator)
{
    if (allocator != nullptr) {
        m_allocator = *allocator;
    }
    if (info.isNullView != 0) {
        // The type stays 0 whatever was asked: the null descriptors are of
        // one shape.
        m_info.format = info.format;
        m_info.isNullView = 1;
        if (info.needImageDescriptor != 0) {
            BuildImageNullDescriptor();
        }
        TextureDescriptor::BuildImageViewNullTexture(m_info, m_textureDescs[0], m_apiMode);
        return EC_SUCCESS;
    }
    Image& image = *info.image;
    m_info.image = info.image;
    m_info.viewType = info.viewType;
    m_flags = info.flags;
    m_info.format = info.format;
    m_info.components = info.components;
    m_info.subRange = info.subresourceRange;
    KeepChained(info);
    m_enhanceInfo = info.enhanceInfo;

    // A base level or layer at the image's count leaves nothing to view:
    // refused like one past it.
    ImageSubresourceRange& range = m_info.subRange;
    // Stored resolved, so a later rebuild sees plain counts: base layer 2 of 6 gives 4. The test
    // before the subtraction keeps the unsigned result from wrapping. Counts given explicitly are
    // taken as they are.
    if (range.layerCount == ALL_REMAINING) {
        if (range.baseArrayLayer >= image.GetLayers()) {
            return EC_OUT_OF_DEVICE_MEMORY;
        }
        range.layerCount = image.GetLayers() - range.baseArrayLayer;
    }
    if (range.levelCount == ALL_REMAINING) {
        if (range.baseMipLevel >= image.GetMipLevels()) {
            return EC_OUT_OF_DEVICE_MEMORY;
        }
        range.levelCount = image.GetMipLevels() - range.baseMipLevel;
    }

    // A GLES view that asks for an image descriptor gets that one alone; no texture descriptor is
    // built and m_imageAddress is not set.
    if (m_apiMode == ApiMode::GLES && info.needImageDescriptor != 0) {
        BuildImageDescriptor();
        return EC_SUCCESS;
    }
    m_info.usage = EffectiveUsage(info, image);
    m_info.hwViewType = HardwareViewType(info, m_apiMode);
    if ((m_info.usage & VK_IMAGE_USAGE_STORAGE_BIT) != 0) {
        BuildImageDescriptor();
    }
    if (m_apiMode == ApiMode::GLES) {
        m_info.astcDecodeFormat = info.astcDecodeFormat;
        m_info.cropEnable = info.cropEnable;
        for (uint32_t i = 0; i < 4; ++i) {
            m_info.cropRect[i] = info.cropRect[i];
        }
        m_info.flexibleEnable = info.flexibleEnable;
        m_info.chromaSiting = info.chromaSiting;
        m_info.yuvConversionSwap = info.yuvConversionSwap;
    } else {
        const auto* decode =
            static_cast<const VkImageViewASTCDecodeModeEXT*>(info.extensions[IMAGE_VIEW_SLOT_ASTC_DECODE_MODE]);
        // The sRGB test uses the requested format, because m_info.format may hold a substitute or
        // faked one. For such formats a chained decode mode is ignored.
        m_info.astcDecodeFormat = decode == nullptr || FormatQuery::IsAstcFormatWithSrgb(m_requestedFormat)
                                      ? DEFAULT_ASTC_DECODE
                                      : static_cast<Format>(decode->decodeMode);
    }
    const auto* conversion =
        static_cast<const VkSamplerYcbcrConversionInfo*>(info.extensions[IMAGE_VIEW_SLOT_YCBCR_CONVERSION]);
    // The handle carries the address of the driver's own conversion object, so this cast turns it
    // back; the chained structure itself is not referenced.
    m_info.conversion =
        conversion == nullptr ? nullptr : reinterpret_cast<const SamplerYcbcrConversion*>(conversion->conversion);
    const unsigned addressAspect =
        FormatQuery::IsDepthStencilFormat(m_info.format) ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    m_imageAddress = GetImageAddressSlowPath(addressAspect);
    m_info.enhanceFlags = info.enhanceInfo;
    return BuildTextureDescriptor();
}

// The application's structures need not outlive view creation, so the view keeps copies for
// RebuildImageView. An absent structure leaves a zeroed copy, whose sType of 0 later marks it as
// not chained.
void ImageView::KeepChained(const ImageViewCreateInfo& info)
{
    const void* const* slots = info.extensions;
    // During a rebuild the slot already points at this member, and there is nothing to copy.
    if (slots[IMAGE_VIEW_SLOT_YCBCR_CONVERSION] != &m_conversionInfo) {
        const auto* chained = static_cast<const VkSamplerYcbcrConversionInfo*>(slots[IMAGE_VIEW_SLOT_YCBCR_CONVERSION]);
        m_conversionInfo = chained == nullptr ? VkSamplerYcbcrConversionInfo{} : *chained;
        m_conversionInfo.pNext = nullptr;
    }
    if (slots[IMAGE_VIEW_SLOT_ASTC_DECODE_MODE] != &m_decodeInfo) {
        const auto* chained = static_cast<const VkImageViewASTCDecodeModeEXT*>(slots[IMAGE_VIEW_SLOT_ASTC_DECODE_MODE]);
        m_decodeInfo = chained == nullptr ? VkImageViewASTCDecodeModeEXT{} : *chained;
        m_decodeInfo.pNext = nullptr;
    }
    if (slots[IMAGE_VIEW_SLOT_USAGE] != &m_usageInfo) {
        const auto* chained = static_cast<const VkImageViewUsageCreateInfo*>(slots[IMAGE_VIEW_SLOT_USAGE]);
        m_usageInfo = chained == nullptr ? VkImageViewUsageCreateInfo{} : *chained;
        m_usageInfo.pNext = nullptr;
    }
}

ErrorCode ImageView::BuildTextureDescriptor()
{
    // D32S8 images keep depth and stencil in separate surfaces, so both descriptors are built
    // whichever aspect the view names: depth in the slot of its plane, stencil in slot 1.
    const bool depth32Stencil8 = m_info.image->GetRealFormat() == FORMAT_D32S8;
    const unsigned aspect = depth32Stencil8 ? ASPECT_DEPTH : m_info.subRange.aspectMask;
    const uint8_t plane = GetPlaneIndex(aspect);
    TextureDescriptor::BuildImageView(m_info, aspect, m_textureDescs[plane], m_apiMode);
    const uint32_t planes = FormatQuery::GetNumberOfPlanes(m_info.format);
    // Later planes start as a copy of the first plane's descriptor and are then adjusted for their
    // own plane. PatchTextureInfo runs after this loop, so the copies are taken from an unpatched
    // descriptor.
    for (uint32_t i = plane + 1; i < planes && i < IMAGE_VIEW_PLANE_SLOTS; ++i) {
        (void)memcpy_s(m_textureDescs[i].descriptor, sizeof(m_textureDescs[i].descriptor),
                       m_textureDescs[plane].descriptor, sizeof(m_textureDescs[plane].descriptor));
        m_textureDescs[i].singleLevel = m_textureDescs[plane].singleLevel;
        TextureDescriptor::BuildImageViewMultiPlane(m_info, m_textureDescs[i], static_cast<unsigned char>(i),
                                                    m_apiMode);
    }
    const uint32_t usage = m_info.usage;
    // The extra record is allocated for sampled and input attachment use, and for YUV colour
    // attachments; other views get none.
    const bool needed = (usage & (VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT)) != 0 ||
                        (FormatQuery::IsYuv(m_info.format) && (usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) != 0);
    if (BuildTextureExtra(needed, m_textureDescs[plane]) != EC_SUCCESS) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    if (depth32Stencil8) {
        TextureDescriptor::BuildImageView(m_info, ASPECT_STENCIL, m_textureDescs[1], m_apiMode);
        if (BuildTextureExtra(needed, m_textureDescs[1]) != EC_SUCCESS) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        TextureDescriptor::PatchTextureInfo(m_textureDescs[1]);
    }
    for (uint32_t i = plane; i < planes && i < IMAGE_VIEW_PLANE_SLOTS; ++i) {
        TextureDescriptor::PatchTextureInfo(m_textureDescs[i]);
    }
    return EC_SUCCESS;
}

ErrorCode ImageView::BuildTextureExtra(bool needed, DescriptorInfo& slot)
{
    if (!needed) {
        return EC_SUCCESS;
    }
    // The record's own alignment: host memory it lives in, and every copy
    // of it goes to set memory, whose extra area the set layout aligns.
    // A stricter one would take the host allocator's slow path for every
    // view.
    TextureExtraInfo* extra = m_allocator.NewObject<TextureExtraInfo>();
    if (extra == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // The slot owns the record from here on and DestroyImageView frees it. It is attached before
    // the two builders run, as they are handed the slot and not the record.
    slot.extra = extra;
    TextureDescriptor::BuildExtraInfo(slot, 0);
    TextureDescriptor::BuildExtraYcbcrInfo(m_info, slot);
    return EC_SUCCESS;
}

void ImageView::BuildImageDescriptor()
{
    ImageDescriptor::BuildStorageImage(m_info, m_imageDesc, m_imageExtra);
}

void ImageView::BuildImageNullDescriptor()
{
    ImageDescriptor::BuildStorageNullImage(m_info, m_imageDesc);
}

// Refreshes the texture descriptors in place from m_info; the extra records and the storage
// descriptor stay as they were.
void ImageView::UpdateTextureInfo()
{
    const uint32_t planes = FormatQuery::GetNumberOfPlanes(m_info.format);
    for (uint32_t i = 0; i < planes && i < IMAGE_VIEW_PLANE_SLOTS; ++i) {
        TextureDescriptor::UpdateTextureInfo(m_info, *TextureDescriptor::Tsharp(m_textureDescs[i]));
    }
}

// The range is stored as given, so the caller passes real levels of the image and not
// ALL_REMAINING. A later rebuild starts from this range too.
void ImageView::UpdateTextureLevelInfo(uint32_t baseMipLevel, uint32_t levelCount)
{
    m_info.subRange.baseMipLevel = baseMipLevel;
    m_info.subRange.levelCount = levelCount;
    UpdateTextureInfo();
}

void ImageView::DestroyImageView()
{
    // Each pointer is cleared as its record goes, so a second release (a
    // rebuild that failed, then destruction) frees nothing twice.
    for (DescriptorInfo& slot : m_textureDescs) {
        if (slot.extra != nullptr) {
            m_allocator.DeleteObject(slot.extra);
            slot.extra = nullptr;
        }
    }
}

ErrorCode ImageView::RebuildImageView()
{
    // Must come before the slots are zeroed below, or the pointers to the extra records would be
    // lost.
    DestroyImageView();
    ImageViewCreateInfo info = {};
    info.flags = m_flags;
    info.image = m_info.image;
    info.viewType = m_info.viewType;
    // The requested format, not the resolved one, so that Init runs its choice against the image's
    // list again.
    info.format = m_requestedFormat;
    info.components = m_info.components;
    info.subresourceRange = m_info.subRange;
    // Points at the view's own copies, which KeepChained recognises and leaves alone; a zero sType
    // stands for a structure that was not chained.
    info.extensions[IMAGE_VIEW_SLOT_YCBCR_CONVERSION] = m_conversionInfo.sType != 0 ? &m_conversionInfo : nullptr;
    info.extensions[IMAGE_VIEW_SLOT_ASTC_DECODE_MODE] = m_decodeInfo.sType != 0 ? &m_decodeInfo : nullptr;
    info.extensions[IMAGE_VIEW_SLOT_USAGE] = m_usageInfo.sType != 0 ? &m_usageInfo : nullptr;
    info.enhanceInfo = m_enhanceInfo;
    // The descriptors are built afresh over zeroed slots.
    for (DescriptorInfo& slot : m_textureDescs) {
        slot = {};
    }
    m_imageDesc = {};
    m_imageExtra = {};
    // Init assigns its argument to m_allocator, so it gets a copy rather than the member itself.
    HostMemAllocator allocator = m_allocator;
    if (Init(info, &allocator) != EC_SUCCESS) {
        return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_VK, "rebuild imageview object failed.");
    }
    return EC_SUCCESS;
}

}  // namespace Core
