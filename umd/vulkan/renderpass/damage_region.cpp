/*
 * Limits rendering to damaged rectangles and sizes, allocates and addresses the command memory of
 * render and frame-shader areas. ReplaceDamageRenderArea comes first: it leaves clipped rectangles
 * in a list and their bounding box in the render area. DisposeTemConfig later takes that list,
 * allocates a zeroed tile mask and has WriteRect set the bits of each rectangle. The command-area
 * half holds no state: a size function gives the bytes, a Calloc function returns zeroed memory,
 * and the address helpers add fixed offsets to its start.
 */
#include "umd/vulkan/renderpass/damage_region.h"

#include <algorithm>

#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/renderpass/rendering_info.h"
#include "umd/vulkan/resource/framebuffer.h"

namespace Core {

namespace {

// Same-address command memory, in the system-cache variant of the type.
constexpr uint32_t TILE_MASK_ALIGNMENT = 64;

// Shared by the tile mask and both kinds of command area, so that all three are allocated with the
// same options.
DevMemAllocInfo SystemCacheInfo()
{
    DevMemAllocInfo info = SysCacheInfo();
    return info;
}

}  // namespace

ErrorCode DamageRegion::ReplaceDamageRenderArea(const RenderPassDamageRegionBeginInfo* info, uint32_t width,
                                                uint32_t height, Rect2D& renderArea, DamageRectVector& rects)
{
    // Leaves before the Clear below, so a call without rectangles keeps whatever the list already
    // held.
    if (info == nullptr || info->regionCount == 0 || info->pRegions == nullptr) {
        return EC_SUCCESS;
    }
    rects.Clear();
    uint32_t minX = INT32_MAX;
    uint32_t minY = INT32_MAX;
    uint32_t maxX = 0;
    uint32_t maxY = 0;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < info->regionCount; ++i) {
        const Rect2D& region = info->pRegions[i];
        // Negative offsets become 0 before the cast, which would otherwise turn them into huge
        // unsigned values.
        const uint32_t x = static_cast<uint32_t>(std::max(region.offset.x, 0));
        const uint32_t y = static_cast<uint32_t>(std::max(region.offset.y, 0));
        // Besides dropping rectangles beyond the frame buffer, this keeps width - x and height - y
        // below from wrapping.
        if (x >= width || y >= height) {
            continue;
        }
        const uint32_t w = std::min(region.extent.width, width - x);
        const uint32_t h = std::min(region.extent.height, height - y);
        // One full-size rectangle makes the others irrelevant. The area has not been written yet,
        // so leaving here returns it unchanged whatever came earlier in the loop.
        if (x == 0 && y == 0 && w >= width && h >= height) {
            // The whole frame buffer is damaged: render the area as given.
            rects.Clear();
            return EC_SUCCESS;
        }
        minX = std::min(minX, x);
        minY = std::min(minY, y);
        if (!rects.PushBack(Rect2D{{static_cast<int32_t>(x), static_cast<int32_t>(y)}, {w, h}})) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        maxX = std::max(maxX, x + w);
        maxY = std::max(maxY, y + h);
        ++kept;
    }
    // With every rectangle outside the frame buffer the area stays as given and the list ends
    // empty. Otherwise, in a 100 x 100 frame buffer, 30 x 30 at (10, 20) and 40 x 10 at (90, 50),
    // the latter clipped to 10 x 10, span (10, 20) to (100, 60): an area of 90 x 40.
    if (kept > 0) {
        renderArea = Rect2D{{static_cast<int32_t>(minX), static_cast<int32_t>(minY)}, {maxX - minX, maxY - minY}};
    }
    return EC_SUCCESS;
}

// Works on a converted copy of the area and writes it back after the call, since the other
// overload needs a Rect2D reference. When that call fails the copy is still unchanged, so the
// caller's area keeps its value.
ErrorCode DamageRegion::ReplaceDamageRenderArea(const VkRenderPassDamageRegionBeginInfo* info,
                                                const Framebuffer* framebuffer, VkRect2D& renderArea,
                                                DamageRectVector& rects)
{
    if (info == nullptr || framebuffer == nullptr) {
        return EC_SUCCESS;
    }
    // The rectangle array is reinterpreted in place rather than converted, so both types must have
    // the same size for the elements to line up.
    static_assert(sizeof(VkRect2D) == sizeof(Rect2D));
    const RenderPassDamageRegionBeginInfo internal = {info->regionCount,
                                                      reinterpret_cast<const Rect2D*>(info->pRegions)};
    Rect2D area = ToRect2D(renderArea);
    const ErrorCode result =
        ReplaceDamageRenderArea(&internal, framebuffer->GetWidth(), framebuffer->GetHeight(), area, rects);
    renderArea = ToVkRect2D(area);
    return result;
}

bool DamageRegion::DisposeTemConfig(CommandMemAllocator& allocator, const RenderingInfo& renderingInfo,
                                    const DamageRectVector& rects, uint32_t tileSizeIndex, TemInfo& info)
{
    // A zero tile dimension would divide by zero in the tile counts below, so such an index is
    // refused first.
    const Gpu::TileDimensions tile = Gpu::FbdTileDimensions(static_cast<GpuFbdEffectiveTileSize>(tileSizeIndex));
    if (tile.width == 0 || tile.height == 0) {
        return LogFail(false, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Invalid tile size index(%u) for the damage region.",
                       tileSizeIndex);
    }
    info.tileWidth = tile.width;
    info.tileHeight = tile.height;
    const uint32_t tilesAcross = Utils::DivCeil(renderingInfo.GetFrameBufferWidth(), info.tileWidth);
    const uint32_t tileRows = Utils::DivCeil(renderingInfo.GetFrameBufferHeight(), info.tileHeight);
    // Rows are padded to whole 64-byte steps: 100 tiles across give a pitch of 128.
    const uint32_t rowPitch = Utils::Pow2U32RoundUp(tilesAcross, TILE_MASK_ROW_ALIGNMENT);
    const uint64_t bytes = static_cast<uint64_t>(rowPitch) * tileRows;
    if (bytes == 0) {
        // An empty frame buffer has no tile to enable.
        return false;
    }
    const DevMemAllocInfo memoryInfo = SystemCacheInfo();
    const uint64_t mask = allocator.AllocSameVa(bytes, TILE_MASK_ALIGNMENT, DEV_MEM_TYPE_CMD_SAME_VA, &memoryInfo);
    if (mask == 0) {
        return LogFail(false, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Alloc tem memory failed.");
    }
    // Filled in only once the allocation has succeeded; WriteRect reads the pitch, the row count
    // and the mask pointer from here.
    info.tilesAcross = tilesAcross;
    info.tileRows = tileRows;
    info.rowPitch = rowPitch;
    info.mask = reinterpret_cast<uint8_t*>(mask);
    (void)memset_s(info.mask, bytes, 0, bytes);
    for (uint64_t i = 0; i < rects.Size(); ++i) {
        WriteRect(rects[i], info);
    }
    // Set only by WriteRect, so an empty list returns the false the caller zeroed it to, even
    // though a mask was allocated.
    return info.configured;
}

// Sets the bits of every tile the rectangle touches, partly covered ones included. With 32-pixel
// tiles, x = 40 and width 300 touch tiles 1 to 10: byte 0 gets 0xFE and byte 1 gets 0x07.
void DamageRegion::WriteRect(const Rect2D& rect, TemInfo& info)
{
    if (info.mask == nullptr || info.tileWidth == 0 || info.tileHeight == 0 || rect.extent.width == 0 ||
        rect.extent.height == 0 || rect.offset.x < 0 || rect.offset.y < 0) {
        return;
    }
    // Widened to 64 bits so that offset plus extent cannot wrap.
    const uint64_t x = static_cast<uint64_t>(rect.offset.x);
    const uint64_t y = static_cast<uint64_t>(rect.offset.y);
    const uint32_t x0 = static_cast<uint32_t>(x / info.tileWidth);
    const uint32_t y0 = static_cast<uint32_t>(y / info.tileHeight);
    // The last tile is inclusive, hence the - 1: a rectangle ending exactly on a tile border does
    // not enable the next tile. Zero extents, which would wrap here, were turned away above.
    const uint32_t x1 = static_cast<uint32_t>((x + rect.extent.width - 1) / info.tileWidth);
    const uint32_t y1 = static_cast<uint32_t>((y + rect.extent.height - 1) / info.tileHeight);
    uint8_t firstMask = static_cast<uint8_t>(0xFFU << (x0 & 7U));
    const uint8_t lastMask = static_cast<uint8_t>((1U << ((x1 & 7U) + 1U)) - 1U);
    const uint32_t firstByte = x0 >> 3;
    const uint32_t lastByte = x1 >> 3;
    const bool oneByte = firstByte == lastByte;
    // When both ends share a byte, only bits in both masks may be set: tiles 2 to 4 give 0xFC &
    // 0x1F = 0x1C.
    if (oneByte) {
        firstMask &= lastMask;
    }
    const uint32_t start = std::min(info.rowPitch, firstByte + 1);
    const uint32_t end = std::min(info.rowPitch, lastByte);
    // Whole bytes strictly between the two edge bytes. In the one-byte case end is below start,
    // and the test keeps the unsigned difference from wrapping.
    const uint32_t count = end >= start ? end - start : 0;
    for (uint32_t row = y0; row <= y1 && row < info.tileRows; ++row) {
        uint8_t* bytes = info.mask + static_cast<uint64_t>(row) * info.rowPitch;
        for (uint32_t b = 0; b < count; ++b) {
            bytes[start + b] = 0xFF;
        }
        if (firstByte < info.rowPitch) {
            // The edge bytes are ORed because another rectangle may already have set neighbouring
            // tiles in them.
            bytes[firstByte] |= firstMask;
        }
        if (!oneByte && lastByte < info.rowPitch) {
            bytes[lastByte] |= lastMask;
        }
    }
    info.configured = true;
}

uint64_t CommandAreaRender::GetCommandAreaRenderSize(uint32_t renderTargets, uint64_t extraBytes)
{
    // The Core:: qualifier is needed: inside this member the plain name finds the member itself
    // and would recurse without end.
    return extraBytes + Core::GetCommandAreaRenderSize(renderTargets, 0);
}

CommandAreaRender* CallocCommandAreaRender(CommandMemAllocator& allocator, uint64_t size)
{
    const DevMemAllocInfo info = SystemCacheInfo();
    const uint64_t address = allocator.AllocSameVa(size, CommandAreaRender::ALIGNMENT, DEV_MEM_TYPE_CMD_SAME_VA, &info);
    if (address == 0) {
        return nullptr;
    }
    (void)memset_s(reinterpret_cast<void*>(address), size, 0, size);
    return reinterpret_cast<CommandAreaRender*>(address);
}

uint64_t CommandAreaRender::GetAreaStride(uint64_t areaSize, uint32_t slices)
{
    // For several slices, 448 bytes become a stride of 512, and 512 become 640. The mask is
    // widened before it is inverted, so the upper half of a 64-bit size survives.
    return slices > 1 ? (areaSize & ~static_cast<uint64_t>(ALIGNMENT - 1)) + ALIGNMENT : areaSize;
}

// Computed on integers because pointer arithmetic would step by the 384 bytes of the struct
// instead of the stride.
CommandAreaRender* AdvanceCommandAreaRender(CommandAreaRender* area, uint32_t i, uint64_t stride)
{
    return reinterpret_cast<CommandAreaRender*>(reinterpret_cast<uint64_t>(area) + stride * i);
}

// The area's CPU pointer serves directly as the GPU address, as the memory is mapped at the same
// address on both sides.
uint64_t GetTilingEmitAddress(const CommandAreaRender* area)
{
    return reinterpret_cast<uint64_t>(area) + CommandAreaRender::TILING_JOB_OFFSET;
}

uint64_t GetRenderingEmitAddress(const CommandAreaRender* area)
{
    return reinterpret_cast<uint64_t>(area) + CommandAreaRender::RENDERING_JOB_OFFSET;
}

uint64_t GetFrameBufferAddress(const CommandAreaRender* area)
{
    return reinterpret_cast<uint64_t>(area) + CommandAreaRender::FRAME_BUFFER_OFFSET;
}

// i = 1 lands on 384, right behind the fixed base, and i = 2 on 448.
uint64_t GetSubsidiaryAddress(const CommandAreaRender* area, uint32_t i)
{
    // 384 + 64 x (i - 1), written so that i = 0 cannot wrap.
    return reinterpret_cast<uint64_t>(area) + CommandAreaRender::BASE_BYTES - CommandAreaRender::RENDER_TARGET_BYTES +
           CommandAreaRender::RENDER_TARGET_BYTES * i;
}

// The fixed records count as 1376 / 32 = 43 texture slots, so 2 textures take 32 x 45 = 1440
// bytes. The division must stay exact: a TEXTURES offset that is no multiple of 32 would make the
// area too small.
uint64_t GetCommandAreaFrameShaderSize(uint32_t textures)
{
    return static_cast<uint64_t>(CommandAreaFrameShader::TEXTURE_BYTES) *
           (static_cast<uint64_t>(textures) + CommandAreaFrameShader::TEXTURES / CommandAreaFrameShader::TEXTURE_BYTES);
}

CommandAreaFrameShader* CallocCommandAreaFrameShader(CommandMemAllocator& allocator, uint32_t textures)
{
    const uint64_t size = GetCommandAreaFrameShaderSize(textures);
    const DevMemAllocInfo info = SystemCacheInfo();
    const uint64_t address =
        allocator.AllocSameVa(size, CommandAreaFrameShader::ALIGNMENT, DEV_MEM_TYPE_CMD_SAME_VA, &info);
    if (address == 0) {
        return nullptr;
    }
    (void)memset_s(reinterpret_cast<void*>(address), size, 0, size);
    return reinterpret_cast<CommandAreaFrameShader*>(address);
}

uint64_t CommandAreaFrameShader::GetCommandAreaFrameShaderSize(uint32_t textures)
{
    return Core::GetCommandAreaFrameShaderSize(textures);
}

}  // namespace Core
