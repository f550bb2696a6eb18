// How one plane of one mip level of an image lies in GPU memory: the
// hardware layout it uses, its strides, size, layer stride, alignment and
// layout block.  Pure integer arithmetic over the format's clumps; it
// allocates nothing and keeps no state between calls except what it writes
// back into the caller's SurfaceMemoryCreateInfo for the later levels.
#ifndef UMD_VULKAN_RESOURCE_SURFACE_LAYOUT_H
#define UMD_VULKAN_RESOURCE_SURFACE_LAYOUT_H

#include <cstdint>

#include "umd/desc/gpu_constants.h"
#include "umd/vulkan/resource/format_tables.h"

namespace Core {

struct Extent3D {
    uint32_t width;
    uint32_t height;
    uint32_t depth;
};

// One surface being laid out; the caller fills it once and this code
// updates it from level to level.
struct SurfaceMemoryCreateInfo {
    uint32_t width;
    uint32_t height;
    uint32_t depth;
    // Power-of-two base extent whose shifts give the layer strides of
    // mipmapped images.
    uint32_t pow2Width;
    uint32_t pow2Height;
    uint32_t pow2Depth;
    // The level at which layout 2 was lowered to layout 1.
    uint32_t switchLevel;
    uint32_t mipLevel;
    uint32_t mipLevels;
    uint8_t plane;
    Format format;
    uint32_t layout;
    uint8_t rowStrideGiven;
    uint32_t rowStride;
    uint32_t hdrStride;
    uint8_t fromBuffer;
    uint32_t bufferRowPitch;
};

struct LayoutConfigInfo {
    uint32_t width;
    uint32_t height;
    uint32_t depth;
    // The extent whose size is the layer stride, when layerDimsValid.
    uint32_t layerWidth;
    uint32_t layerHeight;
    uint32_t layerDepth;
    uint8_t layerDimsValid;
    Gpu::ViewFormat viewFormat;
    uint32_t layout;
    uint8_t plane;
    uint8_t pow2Bits;
    uint8_t rowStrideGiven;
    uint32_t rowStride;
    uint32_t hdrStride;
    uint8_t fromBuffer;
    uint32_t bufferRowPitch;
};

struct MemoryLayoutInfo {
    uint32_t rowStride;      // bytes per row of blocks
    uint32_t lineRowStride;  // bytes per row of clumps
    uint32_t sliceStride;    // bytes per depth slice or sample
    uint32_t alignment;
    uint64_t layerStride;
    uint64_t size;
    uint32_t hdrStride;
    uint32_t blockSizeInBits;
};

class SurfaceLayout {
public:
    static void GetMemoryLayout(LayoutConfigInfo& config, MemoryLayoutInfo& result);
};

class ImageBase {
public:
    // The layout of level 0, plane 0 of an image.
    static uint32_t ConvertTiling(const Extent3D& extent, Format format, uint32_t tiling, uint32_t usage);
    // Lays out the level and plane the create info names; may lower the
    // layout of this and the later levels from 2 to 1.
    static void GetSurfaceMemoryLayout(SurfaceMemoryCreateInfo& info, uint32_t samples, MemoryLayoutInfo& result);
    // The layout code recorded for the plane just laid out.
    static uint32_t ConvertLayoutForMultiPlane(const SurfaceMemoryCreateInfo& info);
};

}  // namespace Core

#endif
