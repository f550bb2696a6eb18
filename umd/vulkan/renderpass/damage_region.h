// Damage regions and the render command areas of a subpass.
//
// An application may restrict rendering to damaged rectangles: at begin the
// rectangles are clipped to the frame buffer and the render area shrinks to
// their bounding box; when a slice's rendering job is configured they
// become a tile-enable mask, one bit per tile, so that the GPU skips every
// tile no rectangle touches.
//
// A render command area is the block of command memory (same address for
// CPU and GPU) that holds one slice's job descriptors: the tiling job, the
// rendering job, the frame-buffer descriptor and the render-target
// descriptors, followed by a trailing record the caller sizes.
#ifndef UMD_VULKAN_RENDERPASS_DAMAGE_REGION_H
#define UMD_VULKAN_RENDERPASS_DAMAGE_REGION_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/desc/fbd.h"
#include "umd/desc/rtd.h"
#include "umd/utils/containers/vector.h"
#include "umd/utils/core/clear_rect.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/common/vulkan_qorvix.h"

namespace Core {

class CommandMemAllocator;
class Framebuffer;
class RenderingInfo;

// The damage region a dynamic rendering of the GLES flavour carries.
struct RenderPassDamageRegionBeginInfo {
    uint32_t regionCount;
    const Rect2D* pRegions;
};

using DamageRectVector = Utils::Vector<Rect2D>;

// A mask row is padded to this many bytes.
constexpr uint32_t TILE_MASK_ROW_ALIGNMENT = 64;

// The render area in the driver's own rectangle and back: the two share a
// shape but not a type, so a reference of one may not stand for the other.
inline Rect2D ToRect2D(const VkRect2D& r)
{
    return Rect2D{{r.offset.x, r.offset.y}, {r.extent.width, r.extent.height}};
}
inline VkRect2D ToVkRect2D(const Rect2D& r)
{
    return VkRect2D{{r.offset.x, r.offset.y}, {r.extent.width, r.extent.height}};
}

class DamageRegion {
public:
    // Zeroed by the caller before use.
    struct TemInfo {
        bool configured;
        uint32_t tilesAcross;
        uint32_t tileRows;
        uint32_t rowPitch;
        uint32_t tileWidth;
        uint32_t tileHeight;
        // Row-major: tile (x, y) is bit (x & 7) of byte y * rowPitch + (x >> 3).
        uint8_t* mask;
    };

    // Clips the rectangles to width x height and shrinks the render area to
    // their bounding box.  Nothing changes without rectangles; a rectangle
    // covering the whole frame buffer empties the list and keeps the area.
    // 2 when a rectangle cannot be kept.
    static ErrorCode ReplaceDamageRenderArea(const RenderPassDamageRegionBeginInfo* info, uint32_t width,
                                             uint32_t height, Rect2D& renderArea, DamageRectVector& rects);
    static ErrorCode ReplaceDamageRenderArea(const VkRenderPassDamageRegionBeginInfo* info,
                                             const Framebuffer* framebuffer, VkRect2D& renderArea,
                                             DamageRectVector& rects);

    // Builds the tile-enable mask of the rectangles over the rendering's
    // frame buffer, with the tiles of the subpass's effective tile size
    // (Gpu::FbdTileDimensions): whether any rectangle was written into it.
    // Without command memory for the mask the subpass renders every tile.
    static bool DisposeTemConfig(CommandMemAllocator& allocator, const RenderingInfo& renderingInfo,
                                 const DamageRectVector& rects, uint32_t tileSizeIndex, TemInfo& info);

    // One rectangle into a configured mask.
    static void WriteRect(const Rect2D& rect, TemInfo& info);
};

// One slice's descriptors; the offsets are fixed, the size depends on the
// render targets and the trailing record.
struct CommandAreaRender {
    static constexpr uint64_t TILING_JOB_OFFSET = 0;
    static constexpr uint64_t RENDERING_JOB_OFFSET = 64;
    static constexpr uint64_t FRAME_BUFFER_OFFSET = 128;
    static constexpr uint64_t RENDER_TARGET_OFFSET = 256;
    static constexpr uint64_t RENDER_TARGET_BYTES = 64;
    static constexpr uint64_t BASE_BYTES = 384;
    static constexpr uint32_t ALIGNMENT = 128;

    // Bytes of an area with n render targets (0 counts as 1) and e
    // trailing bytes: Core::GetCommandAreaRenderSize of the descriptor
    // layouts, with a trailing record of any size.
    static uint64_t GetCommandAreaRenderSize(uint32_t renderTargets, uint64_t extraBytes);
    // The bytes from one slice's area to the next when areas of areaSize
    // bytes are allocated for `slices` slices: every area starts on the
    // alignment, and an aligned size still grows by a whole step.
    static uint64_t GetAreaStride(uint64_t areaSize, uint32_t slices);

    uint8_t bytes[BASE_BYTES];
};

// A zero-filled area of size bytes, or null when command memory ran out.
CommandAreaRender* CallocCommandAreaRender(CommandMemAllocator& allocator, uint64_t size);
// Slice i of the areas that start at area, stride bytes apart (the
// stride they were allocated with, GetAreaStride).
CommandAreaRender* AdvanceCommandAreaRender(CommandAreaRender* area, uint32_t i, uint64_t stride);
uint64_t GetTilingEmitAddress(const CommandAreaRender* area);
uint64_t GetRenderingEmitAddress(const CommandAreaRender* area);
uint64_t GetFrameBufferAddress(const CommandAreaRender* area);
// The render-target record after the first ones: area + 384 + 64 x (i - 1)
// for i >= 1.
uint64_t GetSubsidiaryAddress(const CommandAreaRender* area, uint32_t i);

// The command area of a pre-frame or post-frame shader: 1376 bytes of fixed
// records, then n texture descriptors of 32 bytes.  Byte offsets of its
// records; each runs up to the next.
struct CommandAreaFrameShader {
    static constexpr uint32_t PRE_FRAME_DCD = 0;
    // The post-frame draw uses 40 bytes of its slot.
    static constexpr uint32_t POST_FRAME_DCD = 64;
    static constexpr uint32_t POST_FRAME_DCD_BYTES = 40;
    static constexpr uint32_t PSO = 128;
    static constexpr uint32_t DYD = 832;
    static constexpr uint32_t DSC = 992;
    static constexpr uint32_t RMU = 1184;
    static constexpr uint32_t BINDLESS = 1248;
    static constexpr uint32_t TSD = 1312;
    static constexpr uint32_t SAMPLER = 1344;
    static constexpr uint32_t TEXTURES = 1376;
    static constexpr uint32_t TEXTURE_BYTES = 32;
    static constexpr uint32_t ALIGNMENT = 64;

    static uint64_t GetCommandAreaFrameShaderSize(uint32_t textures);
};
uint64_t GetCommandAreaFrameShaderSize(uint32_t textures);
// A zero-filled frame-shader area for `textures` texture descriptors, from
// the memory and with the options of render command areas; null when
// command memory ran out.
CommandAreaFrameShader* CallocCommandAreaFrameShader(CommandMemAllocator& allocator, uint32_t textures);

}  // namespace Core

#endif
