// Sparse binding: the memory binds of a sparse-binding submission become
// page bind (operation 3) and unbind (operation 4) entries of the queue's
// work queue, which map 4 KiB pages of a resource's reserved range.
#ifndef UMD_VULKAN_DEVICE_SPARSE_BINDER_H
#define UMD_VULKAN_DEVICE_SPARSE_BINDER_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/base/tri_queue.h"
#include "umd/mmngr/device_memory_allocator.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/core/layout.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/resource/format_query.h"

namespace Core {

class SparseBinder {
public:
    static uint64_t PageCount(uint64_t size) { return Utils::DivCeil(size, Utils::PAGE_SIZE); }

    static ErrorCode BindBuffer(Base::TriQueue* queue, VkBuffer buffer, uint32_t bindCount,
                                const VkSparseMemoryBind* binds, const DevMemAllocator& allocator);
    static ErrorCode BindImageOpaque(Base::TriQueue* queue, VkImage image, uint32_t bindCount,
                                     const VkSparseMemoryBind* binds, const DevMemAllocator& allocator);
    static ErrorCode BindImage(const HostMemAllocator& host, Base::TriQueue* queue, VkImage image, uint32_t bindCount,
                               const VkSparseImageMemoryBind* binds, const DevMemAllocator& allocator);

    // The tile walk of image binds for any image that answers the surface
    // queries (real format, samples, mip-0 size, surface addresses and
    // strides).  Each row of tiles is bound as one run of whole tiles;
    // rows, slices, samples and planes take consecutive parts of the memory.
    template <typename ImageT>
    static ErrorCode BindImageRegions(const HostMemAllocator& host, Base::TriQueue& queue, const ImageT& image,
                                      uint32_t bindCount, const VkSparseImageMemoryBind* binds,
                                      const DevMemAllocator& allocator);

    // The work entries BindImageRegions takes for one bind, one for each
    // row of tiles of each plane, sample and depth slice: what a bind kept
    // for later is to find room for.
    template <typename ImageT>
    static uint64_t ImageBindEntries(const ImageT& image, const VkSparseImageMemoryBind& bind);

    // One bind (va to pa for size bytes) or unbind, each in a work entry of
    // its own.
    static ErrorCode Bind(Base::TriQueue& queue, uint64_t va, uint64_t pa, uint64_t size);
    static ErrorCode Unbind(Base::TriQueue& queue, uint64_t va, uint64_t size);
    // The GPU address of a memory, made now when its allocation was deferred.
    static ErrorCode BackingAddress(const DevMemAllocator& allocator, VkDeviceMemory memory, uint64_t& address);
    // The bind extent in blocks: the smallest power of two from 16 up that
    // is not below it; past 2,048 blocks the extent itself, so that a wide
    // region is bound whole.
    static uint32_t RoundExtent(uint32_t blocks);

private:
    // The tiles of an image's bound regions, in format blocks.
    struct TileGrid {
        uint32_t blockW;
        uint32_t blockH;
        uint32_t tile;   // tile width and height
        bool large;
    };
    template <typename ImageT>
    static TileGrid Grid(const ImageT& image);
    // The region's width and height in blocks, rounded as it is bound.
    static void RegionBlocks(const TileGrid& grid, const VkExtent3D& extent, uint32_t& w, uint32_t& h);
    static ErrorCode BindOpaque(Base::TriQueue& queue, uint64_t sparseAddr, uint32_t bindCount,
                                const VkSparseMemoryBind* binds, const DevMemAllocator& allocator);
};

template <typename ImageT>
SparseBinder::TileGrid SparseBinder::Grid(const ImageT& image)
{
    const Gpu::ViewFormat viewFormat = ResourcesConstraint::ConvertFormatToViewFormat(image.GetRealFormat());
    const Gpu::Dimensions block = FormatQuery::GetClumpDimensions(viewFormat, 0);
    TileGrid grid{};
    grid.blockW = block.width != 0 ? block.width : 1;
    grid.blockH = block.height != 0 ? block.height : 1;
    const uint32_t imageW = Utils::DivCeil(image.GetWidth(0), grid.blockW);
    const uint32_t imageH = Utils::DivCeil(image.GetHeight(0), grid.blockH);
    grid.large = imageW >= 64 && imageH >= 64;
    grid.tile = grid.large ? 64 : 16;
    return grid;
}

inline void SparseBinder::RegionBlocks(const TileGrid& grid, const VkExtent3D& extent, uint32_t& w, uint32_t& h)
{
    w = Utils::DivCeil(extent.width, grid.blockW);
    h = Utils::DivCeil(extent.height, grid.blockH);
    if (!grid.large) {
        w = RoundExtent(w);
        h = RoundExtent(h);
    }
}

template <typename ImageT>
uint64_t SparseBinder::ImageBindEntries(const ImageT& image, const VkSparseImageMemoryBind& bind)
{
    const TileGrid grid = Grid(image);
    uint32_t w = 0;
    uint32_t h = 0;
    RegionBlocks(grid, bind.extent, w, h);
    const uint64_t rows = Utils::DivCeil(h, grid.tile);
    uint64_t planes = 0;
    for (VkImageAspectFlags aspect : {VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_ASPECT_DEPTH_BIT,
                                      VK_IMAGE_ASPECT_STENCIL_BIT}) {
        planes += (bind.subresource.aspectMask & aspect) != 0 ? 1 : 0;
    }
    return planes * image.GetSamples() * bind.extent.depth * rows;
}

template <typename ImageT>
ErrorCode SparseBinder::BindImageRegions(const HostMemAllocator& host, Base::TriQueue& queue, const ImageT& image,
                                         uint32_t bindCount, const VkSparseImageMemoryBind* binds,
                                         const DevMemAllocator& allocator)
{
    const Format format = image.GetRealFormat();
    const TileGrid grid = Grid(image);
    const uint32_t bw = grid.blockW;
    const uint32_t bh = grid.blockH;
    const uint64_t bits = FormatQuery::GetBits(FormatQuery::GetViewFormat(format), 0);
    const uint32_t tileW = grid.tile;
    const uint32_t tileH = tileW;
    static constexpr VkImageAspectFlags kPlaneAspects[3] = {VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_ASPECT_DEPTH_BIT,
                                                             VK_IMAGE_ASPECT_STENCIL_BIT};
    for (uint32_t b = 0; b < bindCount; ++b) {
        const VkSparseImageMemoryBind& bind = binds[b];
        uint32_t w = 0;
        uint32_t h = 0;
        RegionBlocks(grid, bind.extent, w, h);
        const uint32_t xOffset = ((static_cast<uint32_t>(bind.offset.x) / bw) / tileW) * tileW;
        const uint32_t yOffset = ((static_cast<uint32_t>(bind.offset.y) / bh) / tileH) * tileH;
        uint64_t pa = 0;
        if (bind.memory != VK_NULL_HANDLE) {
            const ErrorCode result = BackingAddress(allocator, bind.memory, pa);
            if (result != EC_SUCCESS) {
                return result;
            }
        }
        uint64_t cursor = bind.memoryOffset;
        uint32_t planeCount = 0;
        VkImageAspectFlags* planes = host.NewArray<VkImageAspectFlags>(3);
        if (planes == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        for (VkImageAspectFlags aspect : kPlaneAspects) {
            if ((bind.subresource.aspectMask & aspect) != 0) {
                planes[planeCount++] = aspect;
            }
        }
        const uint64_t tileBytes = (static_cast<uint64_t>(tileW) * tileH * bits) >> 3;
        const uint64_t rowBytes = tileBytes * Utils::DivCeil(w, tileW);
        const uint32_t rows = Utils::DivCeil(h, tileH);
        ErrorCode result = EC_SUCCESS;
        for (uint32_t p = 0; p < planeCount && result == EC_SUCCESS; ++p) {
            const uint32_t mip = bind.subresource.mipLevel;
            const uint32_t layer = bind.subresource.arrayLayer;
            const uint64_t rowStride = image.GetPlaneRowStride(format, planes[p], mip, layer);
            const uint64_t surfaceStride = image.GetSurfaceStride(format, planes[p], mip, layer);
            for (uint32_t sample = 0; sample < image.GetSamples() && result == EC_SUCCESS; ++sample) {
                const uint64_t base = image.GetAddress(format, planes[p], mip, layer, sample);
                for (uint32_t z = 0; z < bind.extent.depth && result == EC_SUCCESS; ++z) {
                    // In 64 bits: the slices of a large 3D image reach past
                    // 4 GiB, and a wrapped offset binds another slice's tiles.
                    const uint64_t slice = surfaceStride * (z + static_cast<uint32_t>(bind.offset.z));
                    for (uint32_t i = 0; i < rows && result == EC_SUCCESS; ++i) {
                        const uint64_t offset =
                            slice + (xOffset / tileW) * tileBytes + rowStride * ((yOffset + i * tileH) / tileH);
                        if (bind.memory != VK_NULL_HANDLE) {
                            result = Bind(queue, base + offset, pa + cursor, rowBytes);
                            cursor += rowBytes;
                        } else {
                            result = Unbind(queue, base + offset, rowBytes);
                        }
                    }
                }
            }
        }
        host.DeleteArray(planes, 3);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    return EC_SUCCESS;
}

}  // namespace Core

#endif
