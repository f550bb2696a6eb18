// Transfer entry points of buffers: copies, updates and fills.  A call whose
// handles or pointers are null, or whose count or size is 0, is dropped
// without touching the command buffer; everything else is one transfer
// command of the command buffer.  The structure-based copies take their
// regions into a temporary array of the version-1 records, whose layout
// the command buffer reads.
#include <vulkan/vulkan_core.h>

#include "umd/utils/containers/fast_array.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/transfer/transfer_routing.h"

namespace {

using BufferCopyArray = Utils::FastArray<Core::BufferCopy, Core::HostMemAllocator, 8>;

Core::CommandBuffer* Cb(VkCommandBuffer commandBuffer)
{
    return Core::ApiObjectCast<Core::CommandBuffer*>(commandBuffer);
}

Core::Buffer* Buf(VkBuffer buffer)
{
    return Core::ApiObjectCast<Core::Buffer*>(buffer);
}

bool CopyInfoUsable(VkCommandBuffer commandBuffer, const VkCopyBufferInfo2* info)
{
    return commandBuffer != VK_NULL_HANDLE && info != nullptr && info->srcBuffer != VK_NULL_HANDLE &&
           info->dstBuffer != VK_NULL_HANDLE && info->regionCount != 0 && info->pRegions != nullptr;
}

}  // namespace

extern "C" {

VKAPI_ATTR void VKAPI_CALL vkCmdCopyBuffer(VkCommandBuffer commandBuffer, VkBuffer srcBuffer, VkBuffer dstBuffer,
                                           uint32_t regionCount, const VkBufferCopy* pRegions)
{
    Core::CommandBuffer* cb = Cb(commandBuffer);
    Core::Buffer* src = Buf(srcBuffer);
    Core::Buffer* dst = Buf(dstBuffer);
    if (cb == nullptr || src == nullptr || dst == nullptr || regionCount == 0 || pRegions == nullptr) {
        return;
    }
    Core::CopyBuffer(*cb, *src, *dst, regionCount, reinterpret_cast<const Core::BufferCopy*>(pRegions));
}

VKAPI_ATTR void VKAPI_CALL vkCmdCopyBuffer2KHR(VkCommandBuffer commandBuffer, const VkCopyBufferInfo2* pCopyBufferInfo)
{
    if (!CopyInfoUsable(commandBuffer, pCopyBufferInfo)) {
        return;
    }
    Core::CommandBuffer* cb = Cb(commandBuffer);
    const VkCopyBufferInfo2& info = *pCopyBufferInfo;
    BufferCopyArray regions(cb->GetHostMemAllocator());
    if (!regions.Alloc(info.regionCount)) {
        cb->SetErrorState(EC_OUT_OF_HOST_MEMORY);
        return;
    }
    // Neither the info's chain nor a region's is read.
    for (uint32_t i = 0; i < info.regionCount; ++i) {
        const VkBufferCopy2& region = info.pRegions[i];
        regions[i] = Core::BufferCopy{region.srcOffset, region.dstOffset, region.size};
    }
    Core::CopyBuffer(*cb, *Buf(info.srcBuffer), *Buf(info.dstBuffer), info.regionCount, regions.Data());
}

VKAPI_ATTR void VKAPI_CALL vkCmdCopyBuffer2(VkCommandBuffer commandBuffer, const VkCopyBufferInfo2* pCopyBufferInfo)
{
    if (!CopyInfoUsable(commandBuffer, pCopyBufferInfo)) {
        return;
    }
    vkCmdCopyBuffer2KHR(commandBuffer, pCopyBufferInfo);
}

VKAPI_ATTR void VKAPI_CALL vkCmdUpdateBuffer(VkCommandBuffer commandBuffer, VkBuffer dstBuffer, VkDeviceSize dstOffset,
                                             VkDeviceSize dataSize, const void* pData)
{
    Core::CommandBuffer* cb = Cb(commandBuffer);
    Core::Buffer* dst = Buf(dstBuffer);
    if (cb == nullptr || dst == nullptr || dataSize == 0 || pData == nullptr) {
        return;
    }
    const VkDeviceSize size = dataSize < Core::MAX_UPDATE_BUFFER_SIZE ? dataSize : Core::MAX_UPDATE_BUFFER_SIZE;
    Core::UpdateBuffer(*cb, *dst, dstOffset, size, pData);
}

// VK_WHOLE_SIZE reaches the command buffer unchanged.
VKAPI_ATTR void VKAPI_CALL vkCmdFillBuffer(VkCommandBuffer commandBuffer, VkBuffer dstBuffer, VkDeviceSize dstOffset,
                                           VkDeviceSize size, uint32_t data)
{
    Core::CommandBuffer* cb = Cb(commandBuffer);
    Core::Buffer* dst = Buf(dstBuffer);
    if (cb == nullptr || dst == nullptr || size == 0) {
        return;
    }
    Core::FillBuffer(*cb, *dst, dstOffset, size, data);
}

}  // extern "C"
