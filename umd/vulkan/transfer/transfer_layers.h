// The layer walk of image-to-image transfers: copies and resolves draw
// each layer of a region on its own, through a view pair in the pass's
// formats.
#ifndef UMD_VULKAN_TRANSFER_TRANSFER_LAYERS_H
#define UMD_VULKAN_TRANSFER_TRANSFER_LAYERS_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/resource/image_view.h"
#include "umd/vulkan/transfer/transfer_format.h"
#include "umd/vulkan/transfer/transfer_sync.h"

namespace Core {

// `build(srcView, dstView)` runs once per layer; the first failure, of a
// view or of a build, ends the walk and is returned.
template <typename Build>
ErrorCode ForEachLayerViewPair(ApiMode mode, HostMemAllocator& allocator, const Image& src, const Image& dst,
                               const VkImageSubresourceLayers& from, const VkImageSubresourceLayers& to,
                               const TransferFormat& s, const TransferFormat& d, Build&& build)
{
    for (uint32_t i = 0; i < from.layerCount; ++i) {
        ImageView srcView(mode);
        ImageView dstView(mode);
        const VkImageSubresourceRange srcRange = {s.aspect, from.mipLevel, 1, from.baseArrayLayer + i, 1};
        const VkImageSubresourceRange dstRange = {d.aspect, to.mipLevel, 1, to.baseArrayLayer + i, 1};
        ErrorCode result = ConfigImageView(src, srcRange, srcView, allocator, s.viewFormat);
        if (result == EC_SUCCESS) {
            result = ConfigImageView(dst, dstRange, dstView, allocator, d.viewFormat);
        }
        if (result == EC_SUCCESS) {
            result = build(srcView, dstView);
        }
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    return EC_SUCCESS;
}

// One aspect pass of the image-to-image transfer `info` describes: a sync
// first when the pass reads back or decompresses (its draws read what that
// work wrote), then the layer walk over the pass's region.
template <typename Info, typename Build>
ErrorCode BuildPassLayers(ApiMode mode, HostMemAllocator& allocator, CommandListPool& pool, const Info& info,
                          const Image& src, const Image& dst, Build&& build)
{
    const TransferFormat& s = info.formatInfo.src;
    const TransferFormat& d = info.formatInfo.dst;
    if (info.needReadback || s.needDecompress || d.needDecompress) {
        TransferSync(pool, SYNC_CHANNEL_RENDERING, SYNC_CHANNEL_RENDERING);
    }
    return ForEachLayerViewPair(mode, allocator, src, dst, info.region.srcSubresource, info.region.dstSubresource, s,
                                d, build);
}

}  // namespace Core

#endif
