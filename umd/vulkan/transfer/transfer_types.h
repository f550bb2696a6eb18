// The regions and values the transfer commands of a command buffer take
// (BufferCopy with the DMA jobs that copy it),
// laid out like their Vulkan counterparts so that the entry points pass the
// application's arrays through unchanged.
#ifndef UMD_VULKAN_TRANSFER_TRANSFER_TYPES_H
#define UMD_VULKAN_TRANSFER_TRANSFER_TYPES_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/utils/core/clear_rect.h"
#include "umd/vulkan/cmdlist/dma_jobs.h"
#include "umd/vulkan/renderpass/attachment_clear_record.h"
#include "umd/vulkan/resource/format_query.h"

namespace Core {

using ImageCopy = VkImageCopy;
using BufferImageCopy = VkBufferImageCopy;
using ImageSubresourceRange = VkImageSubresourceRange;
using ImageResolve = VkImageResolve;
using ImageBlit = VkImageBlit;
using ImageLayout = VkImageLayout;
using Filter = VkFilter;

// The largest amount of data one buffer update writes.
constexpr uint64_t MAX_UPDATE_BUFFER_SIZE = 65536;

// A copy region that has bytes to move and lies inside both buffers; any
// other is skipped, whichever route records the copy.
constexpr bool IsValidBufferCopy(uint64_t srcSize, uint64_t dstSize, const BufferCopy& region)
{
    return region.size != 0 && region.srcOffset < srcSize && region.dstOffset < dstSize &&
           srcSize - region.srcOffset >= region.size && dstSize - region.dstOffset >= region.size;
}

// One region of a mipmap generation: the source aspect serves both views,
// the destination's layer count is the number of layers generated.
struct ImageGenMipmap {
    VkImageSubresourceLayers srcSubresource;
    VkImageSubresourceLayers dstSubresource;
    uint32_t components[4];  // swizzles, used when mappingFlag is set
    uint32_t mappingFlag;
    uint32_t srgbAsUnorm;    // sRGB images written through UNORM views, decode skipped
};

// One region of an image conversion, and the component mapping (Vulkan
// swizzles) its destination views take when mappingFlag is set.
struct ImageCopyInfo {
    ImageCopy region;
    uint32_t components[4];
    uint32_t mappingFlag;
};
// What a YUV conversion command gives: the conversion's model and range,
// and the flag its source views carry.
struct YuvImageConvertInfo {
    uint32_t ycbcrModel;
    uint32_t ycbcrRange;
    bool flag;
};
// The buffer side of a format-converting buffer/image copy.
struct ConvertExtraInfo {
    uint32_t bufferFormat;
    uint32_t bitsPerTexel;
    uint32_t rowStrideBits;
    uint32_t bytesPerTexel;
    uint32_t sliceStrideBytes;  // 0: derived from the rows
};

}  // namespace Core

#endif
