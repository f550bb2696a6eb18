// What the rest of the driver reads of images, image views and their
// surfaces: level extents, plane addresses, strides and layouts, and the
// prebuilt descriptors of views.
#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/resource/image_view.h"

#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/resource/image_layout.h"

namespace Core {
namespace {

constexpr unsigned ASPECT_STENCIL = VK_IMAGE_ASPECT_STENCIL_BIT;
// Aspects whose address a view caches at creation.
constexpr unsigned CACHED_ASPECTS =
    VK_IMAGE_ASPECT_COLOR_BIT | VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_PLANE_0_BIT;
// Shifting a 32-bit value by 32 or more is undefined in C++, so 31 is the largest shift
// LevelExtent may perform.
constexpr uint32_t MAX_LEVEL = 31;

// Halves the extent once per level, rounding down, and never answers below 1. An extent of 20
// gives 2 at level 3 and, since 20 >> 5 is 0, gives 1 at level 5. Levels above MAX_LEVEL also give
// 1 without shifting.
uint32_t LevelExtent(uint32_t extent, uint32_t level)
{
    const uint32_t value = level > MAX_LEVEL ? 0 : extent >> level;
    return value == 0 ? 1 : value;
}

}  // namespace

// ---- images -----------------------------------------------------------------------

template <typename Impl>
uint32_t ImageCommon<Impl>::GetWidth(uint32_t level) const
{
    return LevelExtent(m_width, level);
}

template <typename Impl>
uint32_t ImageCommon<Impl>::GetHeight(uint32_t level) const
{
    return LevelExtent(m_height, level);
}

template <typename Impl>
uint32_t ImageCommon<Impl>::GetDepth(uint32_t level) const
{
    return LevelExtent(m_depth, level);
}

// Past the image's levels and layers, or before it has surfaces, these
// answer 0 like the other per-subresource queries.
template <typename Impl>
uint32_t ImageCommon<Impl>::GetLineRowStride(Format format, uint32_t aspect, uint32_t mip, uint32_t layer) const
{
    // Entries are ordered by level, then by layer within a level: with 6 layers, level 2 and layer
    // 3 give entry 3 + 6 * 2 = 15.
    const Surface* surface = GetSurface(format, aspect, GetSurfaceIdx(m_arrayLayers, mip, layer));
    // The plane index is 0 for every aspect but PLANE_1 and PLANE_2. Depth and stencil therefore
    // both read plane 0, and the aspect passed to GetSurface is what tells them apart.
    return surface == nullptr ? 0 : surface->GetPlaneLineRowStride(GetPlaneIndex(aspect));
}

// The distance between depth slices of one surface; the view's slow address path multiplies it by
// the slice number.
template <typename Impl>
uint32_t ImageCommon<Impl>::GetSurfaceStride(Format format, uint32_t aspect, uint32_t mip, uint32_t layer) const
{
    const Surface* surface = GetSurface(format, aspect, GetSurfaceIdx(m_arrayLayers, mip, layer));
    return surface == nullptr ? 0 : surface->GetPlaneSliceStride(GetPlaneIndex(aspect));
}

template <typename Impl>
uint32_t ImageCommon<Impl>::GetSurfaceLayout(Format format, uint32_t aspect, uint32_t mip, uint32_t layer) const
{
    const Surface* surface = GetSurface(format, aspect, GetSurfaceIdx(m_arrayLayers, mip, layer));
    return surface == nullptr ? 0 : surface->GetSurfaceLayout(GetPlaneIndex(aspect));
}

// The template bodies live in this source file, so other translation units can link against them
// only through these explicit instantiations. A new accessor defined here needs its own line.
template uint32_t ImageCommon<ImageInternal>::GetWidth(uint32_t) const;
template uint32_t ImageCommon<ImageInternal>::GetHeight(uint32_t) const;
template uint32_t ImageCommon<ImageInternal>::GetDepth(uint32_t) const;
template uint32_t ImageCommon<ImageInternal>::GetLineRowStride(Format, uint32_t, uint32_t, uint32_t) const;
template uint32_t ImageCommon<ImageInternal>::GetSurfaceStride(Format, uint32_t, uint32_t, uint32_t) const;
template uint32_t ImageCommon<ImageInternal>::GetSurfaceLayout(Format, uint32_t, uint32_t, uint32_t) const;

// ---- tile readback ----------------------------------------------------------------

// Tile readback reads one layer of an attachment through a copy of its
// view's texture descriptor.
void ResourcesConstraint::PatchTsharpForReadback(GpuTsharp& tsharp, unsigned layer, const ImageView& view)
{
    // The field is three unsigned bits: no view type reads negative.
    const GpuTsharpViewType viewType = GpuTsharpGetViewType(&tsharp);
    // View types ordered after 2D, cube excepted, keep their descriptor unchanged, so the layer
    // argument has no effect on them.
    if (viewType > GPU_TSHARP_VIEW_TYPE_2D && viewType != GPU_TSHARP_VIEW_TYPE_CUBE) {
        return;
    }
    if (viewType == GPU_TSHARP_VIEW_TYPE_CUBE) {
        GpuTsharpSetViewType(&tsharp, GPU_TSHARP_VIEW_TYPE_2D);
        // A cube view read as 2D is addressed by face, six to a cube: a depth of 2 becomes 12. The
        // cast widens the product to 64 bits.
        GpuTsharpSetDepth(&tsharp, static_cast<uint64_t>(GpuTsharpGetDepth(&tsharp)) * 6);
    }
    // For a volume, the level-0 depth replaces whatever depth the descriptor held, including the
    // value set just above.
    if (view.GetImage()->GetImageType() == VK_IMAGE_TYPE_3D) {
        GpuTsharpSetDepth(&tsharp, view.GetImage()->GetDepth(0));
    }
    // The layer counts from the view's own base: base 4 and layer 2 select layer 6. Because the
    // base is read back and increased, each layer needs a fresh copy of the descriptor; patching
    // one copy twice would add both layers.
    GpuTsharpSetBaseArrayLayer(&tsharp, GpuTsharpGetBaseArrayLayer(&tsharp) + layer);
    GpuTsharpSetLayerCount(&tsharp, 1);
}

// ---- image views ----------------------------------------------------------------

uint32_t ImageView::GetInternalBaseArrayLayer() const
{
    // A volume's base layer names a depth slice, not an array layer, so its surfaces are looked up
    // with layer 0.
    return m_info.image->GetImageType() == VK_IMAGE_TYPE_3D ? 0 : m_info.subRange.baseArrayLayer;
}

uint64_t ImageView::GetImageAddress(unsigned aspect) const
{
    // One uncached bit is enough to leave the fast path: depth alone uses the cached address,
    // depth with stencil does not.
    if ((aspect & ~CACHED_ASPECTS) == 0) {
        return m_imageAddress;
    }
    return GetImageAddressSlowPath(aspect);
}

uint64_t ImageView::GetImageAddressSlowPath(unsigned aspect) const
{
    // With a slice stride of 0x10000000, slice 20 starts 0x140000000 bytes in, which no longer
    // fits 32 bits.
    if (m_info.image->GetImageType() == VK_IMAGE_TYPE_3D) {
        // The base layer names a depth slice; slices of a large volume lie
        // gigabytes apart, so the offset is taken in 64 bits.
        return m_info.image->GetAddress(m_info.format, aspect, m_info.subRange.baseMipLevel, 0, 0) +
               static_cast<uint64_t>(m_info.subRange.baseArrayLayer) * GetSurfaceStride(aspect);
    }
    return m_info.image->GetAddress(m_info.format, aspect, m_info.subRange.baseMipLevel, m_info.subRange.baseArrayLayer, 0);
}

uint32_t ImageView::GetLineRowStride(unsigned aspect) const
{
    return m_info.image->GetLineRowStride(m_info.format, aspect, m_info.subRange.baseMipLevel, GetInternalBaseArrayLayer());
}

uint32_t ImageView::GetSurfaceStride(unsigned aspect) const
{
    return m_info.image->GetSurfaceStride(m_info.format, aspect, m_info.subRange.baseMipLevel, GetInternalBaseArrayLayer());
}

uint32_t ImageView::GetSurfaceLayout(unsigned aspect) const
{
    return m_info.image->GetSurfaceLayout(m_info.format, aspect, m_info.subRange.baseMipLevel, GetInternalBaseArrayLayer());
}

const DescriptorInfo* ImageView::GetTextureDescAddress() const
{
    // PLANE_1 and PLANE_2 views use descriptors 1 and 2, all others descriptor 0.
    return &m_textureDescs[GetPlaneIndex(m_info.subRange.aspectMask)];
}

const DescriptorInfo* ImageView::GetStencilTextureDescAddress() const
{
    // The image may be null, so that test must come before the format is read.
    const bool depth32Stencil8 =
        m_info.image != nullptr && m_info.image->GetRealFormat() == ImageLayout::FORMAT_D32_SFLOAT_S8_UINT;
    return depth32Stencil8 ? &m_textureDescs[1] : GetTextureDescAddress();
}

// Unlike GetStencilTextureDescAddress, this picks the stencil descriptor only if the view's own
// mask includes stencil. A mask with both depth and stencil gets stencil.
const DescriptorInfo* ImageView::GetAddressByAspect() const
{
    if (m_info.image != nullptr && m_info.image->GetRealFormat() == ImageLayout::FORMAT_D32_SFLOAT_S8_UINT &&
        (m_info.subRange.aspectMask & ASPECT_STENCIL) != 0) {
        return &m_textureDescs[1];
    }
    return GetTextureDescAddress();
}

// Follows the same choice as GetAddressByAspect, but returns the extra pointer held in the chosen
// descriptor.
const TextureExtraInfo* ImageView::GetExtraAddressByAspect() const
{
    if (m_info.image == nullptr || m_info.image->GetRealFormat() != ImageLayout::FORMAT_D32_SFLOAT_S8_UINT) {
        return m_textureDescs[GetPlaneIndex(m_info.subRange.aspectMask)].extra;
    }
    return (m_info.subRange.aspectMask & ASPECT_STENCIL) != 0 ? m_textureDescs[1].extra : m_textureDescs[0].extra;
}

}  // namespace Core
