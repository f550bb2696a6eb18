// The surfaces of an image create info and their layout in memory, shared
// by image initialisation and the requirement queries that lay out a
// temporary image.
#ifndef UMD_VULKAN_RESOURCE_IMAGE_LAYOUT_H
#define UMD_VULKAN_RESOURCE_IMAGE_LAYOUT_H

#include <cstdint>

#include "umd/vulkan/resource/image.h"

namespace Core {
namespace ImageLayout {

constexpr Format FORMAT_D32_SFLOAT = 126;
constexpr Format FORMAT_S8_UINT = 127;
constexpr Format FORMAT_D32_SFLOAT_S8_UINT = 130;

struct SeparateSurfaces {
    uint8_t count;
    Format formats[2];
};

// A level's extent along one axis: the level-0 extent shifted by the
// level, at least 1.
uint32_t LevelExtent(uint32_t extent, uint32_t level);
// One plane of a surface entry from its memory layout.
void InitNormalSurfaceCfg(Surface& entry, uint8_t plane, uint64_t offset, bool disjoint, uint32_t layout,
                          const MemoryLayoutInfo& info);
// The 32-bit value the structures of image slots 2 and 6 keep after their
// header.
uint32_t SlotValue(const void* structure);
// Surface entries of a create info: levels x layers, in 64 bits.
uint64_t EntryCount(const ImageCreateInfo& info);
// The external format of slot 2, 0 without one.
uint32_t ExternalFormat(const ImageCreateInfo& info);
// The format the hardware lays out: the faked create format, or the
// external format when the create format is 0.
Format FakedFormat(const ImageCreateInfo& info);
// Whether the create info can be laid out at all: it has levels, layers,
// texels and samples, a format the tables know, and no more surface entries
// than an image counts.  A refused create info is logged here.
bool CanLayOut(const ImageCreateInfo& info);
// DEPTH and/or STENCIL for a depth-stencil format, else COLOR.
uint32_t AspectOf(Format format);
// D32_SFLOAT_S8_UINT is held as a depth and a stencil surface; every other
// format as one surface of its own.
SeparateSurfaces GetSeparateSurfaces(const ImageCreateInfo& info);
SeparateSurfaces GetSeparateSurfaces(Format fakedFormat);
// What a sparse resident image of the format answers for, one entry per
// separate surface: its aspect and the format whose texels size its sparse
// blocks (depth and stencil apart for D32_SFLOAT_S8_UINT).
struct SparseAspect {
    uint32_t aspect;
    Format format;
};
constexpr uint8_t MAX_SPARSE_ASPECTS = 2;
uint8_t GetSparseAspects(Format fakedFormat, SparseAspect (&aspects)[MAX_SPARSE_ASPECTS]);
// Lays every level, plane and layer of every separate surface out from the
// running size on: per surface level after level, within a level plane
// after plane, within a plane layer after layer.  alignment takes the
// alignment of the last plane of level 0.
void LayOut(const ImageCreateInfo& info, const SeparateSurfaces& set, Surface* const* surfaces, uint64_t& size,
            uint32_t& alignment);

}  // namespace ImageLayout
}  // namespace Core

#endif
