/*
 * Computes where each level, plane and layer of an image lies in memory and writes it into Surface
 * entries that the caller has allocated. CanLayOut is the gate before the rest, as it refuses
 * extents and counts of zero; GetSeparateSurfaces then tells how many surfaces the format needs,
 * and LayOut fills them. Formats pass through FakedFormat first, so the check, the surface split
 * and the tiling agree on one format. The functions keep no state: results travel in the entries
 * and in the running size and alignment.
 */
#include "umd/vulkan/resource/image_layout.h"

#include <algorithm>
#include <cstring>

#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/resource/format_query.h"

namespace Core {
namespace ImageLayout {

// Each call adds one to the entry's plane count, so an entry must start cleared and take one call
// per plane; a second layout over the same entry would count its planes twice. Planes of a
// disjoint image are bound to memory separately, so each one's offset starts from 0.
void InitNormalSurfaceCfg(Surface& entry, uint8_t plane, uint64_t offset, bool disjoint, uint32_t layout,
                          const MemoryLayoutInfo& info)
{
    entry.SetPlaneCount(static_cast<uint8_t>(entry.GetPlaneCount() + 1));
    entry.SetPlaneMemOffset(plane, disjoint ? 0 : offset);
    entry.SetPlaneRowStride(plane, info.rowStride);
    entry.SetPlaneLineRowStride(plane, info.lineRowStride);
    entry.SetPlaneSliceStride(plane, info.sliceStride);
    entry.SetPlaneSize(plane, info.size);
    entry.SetHdrStride(plane, info.hdrStride);
    entry.SetBlockSizeInBits(plane, info.blockSizeInBits);
    entry.SetSurfaceLayout(plane, layout);
}

uint32_t LevelExtent(uint32_t extent, uint32_t level)
{
    // Shifting a 32-bit value by 32 or more is undefined in C++, hence the test on level. An
    // extent of 5 gives 2 at level 1, and at level 3 the shift gives 0, which is raised to 1.
    return level >= 32 ? 1u : std::max(1u, extent >> level);
}

uint32_t SlotValue(const void* structure)
{
    constexpr size_t VALUE_OFFSET = 16;
    uint32_t value = 0;
    std::memcpy(&value, static_cast<const char*>(structure) + VALUE_OFFSET, sizeof(value));
    return value;
}

uint64_t EntryCount(const ImageCreateInfo& info)
{
    // Widened before the multiplication: 65536 levels of 65536 layers would wrap to 0 in 32 bits
    // and slip past the limit in CanLayOut.
    return static_cast<uint64_t>(info.mipLevels) * info.arrayLayers;
}

uint32_t ExternalFormat(const ImageCreateInfo& info)
{
    const void* slot = info.extensions[IMAGE_SLOT_EXTERNAL_FORMAT];
    return slot == nullptr ? 0 : SlotValue(slot);
}

Format FakedFormat(const ImageCreateInfo& info)
{
    const uint32_t external = ExternalFormat(info);
    // The external format is returned without conversion, and a create format other than 0 takes
    // precedence over it.
    if (info.format == 0 && external != 0) {
        return external;
    }
    return ResourcesConstraint::ConvertFormatToFakedFormat(info.format);
}

bool CanLayOut(const ImageCreateInfo& info)
{
    // Without levels, layers, texels or samples an image would have no
    // memory and alignment 0, and a format without a view format no
    // layout; an application dividing by that alignment or binding such an
    // image would fail far from its mistake.
    if (info.mipLevels == 0 || info.arrayLayers == 0 || info.width == 0 || info.height == 0 || info.depth == 0 ||
        info.samples == 0 || FormatQuery::GetViewFormat(FakedFormat(info)) == 0 || EntryCount(info) > UINT32_MAX) {
        return LogFail(false, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "image create info cannot be laid out: format %u extent %ux%ux%u levels %u "
                       "layers %u samples %u", info.format, info.width, info.height, info.depth, info.mipLevels,
                       info.arrayLayers, info.samples);
    }
    return true;
}

uint32_t AspectOf(Format format)
{
    if (!FormatQuery::IsDepthStencilFormat(format)) {
        return VK_IMAGE_ASPECT_COLOR_BIT;
    }
    uint32_t aspect = 0;
    if (FormatQuery::HasDepthComponent(format)) {
        aspect |= VK_IMAGE_ASPECT_DEPTH_BIT;
    }
    if (FormatQuery::HasStencilComponent(format)) {
        aspect |= VK_IMAGE_ASPECT_STENCIL_BIT;
    }
    return aspect;
}

SeparateSurfaces GetSeparateSurfaces(const ImageCreateInfo& info)
{
    return GetSeparateSurfaces(FakedFormat(info));
}

SeparateSurfaces GetSeparateSurfaces(Format fakedFormat)
{
    if (fakedFormat == FORMAT_D32_SFLOAT_S8_UINT) {
        return {2, {FORMAT_D32_SFLOAT, FORMAT_S8_UINT}};
    }
    return {1, {fakedFormat, 0}};
}

uint8_t GetSparseAspects(Format fakedFormat, SparseAspect (&aspects)[MAX_SPARSE_ASPECTS])
{
    const SeparateSurfaces set = GetSeparateSurfaces(fakedFormat);
    if (set.count == 1) {
        aspects[0] = {AspectOf(fakedFormat), fakedFormat};
        return 1;
    }
    aspects[0] = {VK_IMAGE_ASPECT_DEPTH_BIT, set.formats[0]};
    aspects[1] = {VK_IMAGE_ASPECT_STENCIL_BIT, set.formats[1]};
    return 2;
}

void LayOut(const ImageCreateInfo& info, const SeparateSurfaces& set, Surface* const* surfaces, uint64_t& size,
            uint32_t& alignment)
{
    // Tiling is chosen once, from the level 0 extent and the whole image's format, so separate
    // depth and stencil surfaces and all levels start from the same layout.
    const uint32_t layout =
        ImageBase::ConvertTiling({info.width, info.height, info.depth}, FakedFormat(info), info.tiling, info.usage);
    const bool disjoint = (info.flags & VK_IMAGE_CREATE_DISJOINT_BIT) != 0;
    const uint32_t layers = info.arrayLayers;
    const uint64_t entries = EntryCount(info);
    for (uint8_t s = 0; s < set.count; ++s) {
        Surface* surface = surfaces[s];
        const uint32_t planes = std::min<uint32_t>(FormatQuery::GetNumberOfPlanes(set.formats[s]), IMAGE_MAX_PLANES);
        SurfaceMemoryCreateInfo create = {};
        create.mipLevels = info.mipLevels;
        create.format = set.formats[s];
        create.layout = layout;
        create.fromBuffer = info.fromBuffer;
        create.bufferRowPitch = info.bufferRowPitch;
        for (uint32_t level = 0; level < info.mipLevels; ++level) {
            create.width = LevelExtent(info.width, level);
            create.height = LevelExtent(info.height, level);
            create.depth = LevelExtent(info.depth, level);
            create.mipLevel = level;
            for (uint8_t plane = 0; plane < planes; ++plane) {
                create.plane = plane;
                MemoryLayoutInfo result = {};
                ImageBase::GetSurfaceMemoryLayout(create, info.samples, result);
                const uint32_t planeLayout = ImageBase::ConvertLayoutForMultiPlane(create);
                uint64_t offset = size;
                for (uint32_t layer = 0; layer < layers; ++layer) {
                    // Entries are ordered by level, then layer: with 6 layers, layer 1 of level 2
                    // is entry 13. From offset 0, a layer of 5000 bytes at alignment 64 puts the
                    // next one at 5056.
                    InitNormalSurfaceCfg(surface[layer + layers * level], plane, offset, disjoint, planeLayout, result);
                    offset = Utils::Pow2U64RoundUp(offset + result.size, result.alignment);
                }
                if (level == 0) {
                    alignment = result.alignment;
                }
                // The next plane or level starts from size rather than offset, so layerStride has
                // to cover all that one layer takes up.
                size += result.layerStride * layers;
            }
        }
        // Provisional addresses: offsets inside the image's memory until
        // memory is bound.
        for (uint64_t e = 0; e < entries; ++e) {
            Surface& entry = surface[e];
            entry.SetPlaneAddr(0, entry.GetPlaneMemOffset(0));
            // The planes of a disjoint image have no common base, so only plane 0 gets a
            // provisional address.
            if (!disjoint) {
                for (uint8_t p = 1; p < entry.GetPlaneCount() && p < IMAGE_MAX_PLANES; ++p) {
                    entry.SetPlaneAddr(p, entry.GetPlaneMemOffset(p));
                }
            }
        }
    }
}

}  // namespace ImageLayout
}  // namespace Core
