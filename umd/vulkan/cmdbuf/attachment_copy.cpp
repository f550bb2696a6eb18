// The copy of a render-pass attachment into or out of the regular fake that
// stands in for it, recorded as an image copy transfer.
#include "umd/vulkan/cmdbuf/subpass_recorder.h"
#include "umd/vulkan/cmdbuf/crc_handler.h"
#include "umd/vulkan/renderpass/jobs/transfer_hooks.h"
#include "umd/utils/dbg/dbg_log.h"

namespace Core {

ErrorCode SubpassRecorder::RecordAttachmentCopy(CommandListPool& pool, CommandMemAllocator& memory,
                                                HostMemAllocator& host, const Device* device,
                                                const AttachmentCopy& copy)
{
    if (device == nullptr || copy.source == nullptr || copy.destination == nullptr) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Copy of an attachment without image.");
    }
    const TransferHooks* hooks = GetTransferHooks();
    if (hooks == nullptr) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Copy of an attachment without transfers.");
    }
    VkImageCopy region = {};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, copy.sourceMip, copy.sourceLayer, 1};
    region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, copy.destinationMip, copy.destinationLayer, 1};
    region.srcOffset = {static_cast<int32_t>(copy.area.x0), static_cast<int32_t>(copy.area.y0), 0};
    region.dstOffset = region.srcOffset;
    region.extent = {copy.area.x1 - copy.area.x0, copy.area.y1 - copy.area.y0, 1};
    // The copy changes the destination's pixels behind its tile CRCs.
    CrcHandler::InvalidCrcWithImage(memory, pool, *copy.destination, copy.destinationMip, CRC_TRANSFER_CHANNEL);
    return hooks->copyImage(*device, host, memory, pool, *copy.source, *copy.destination, region);
}

}  // namespace Core
