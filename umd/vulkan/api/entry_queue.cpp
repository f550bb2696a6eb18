// Queue entry points: argument checks, the conversion of Vulkan 1.0 batches
// into the synchronisation-2 form the queue takes, and the result codes.
#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/submit_conversion.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/device/queue.h"

namespace {

// Callers test the handle against VK_NULL_HANDLE before they use the result, because each one
// calls through the returned pointer at once.
Core::Queue* QueueOf(VkQueue queue)
{
    return Core::ApiObjectCast<Core::Queue*>(queue);
}

// A zero count makes the pointer irrelevant, so (0, nullptr) passes while (2, nullptr) is reported
// as missing.
bool ArrayMissing(uint32_t count, const void* array)
{
    return count != 0 && array == nullptr;
}

}  // namespace

extern "C" {

VKAPI_ATTR VkResult VKAPI_CALL vkQueueSubmit(VkQueue queue, uint32_t submitCount, const VkSubmitInfo* pSubmits,
                                             VkFence fence)
{
    // This has to precede the loop, which indexes pSubmits. A refused argument returns the same
    // code as the failed allocation further down, so the caller cannot tell the two apart.
    if (queue == VK_NULL_HANDLE || ArrayMissing(submitCount, pSubmits)) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    for (uint32_t i = 0; i < submitCount; ++i) {
        const VkSubmitInfo& batch = pSubmits[i];
        // Each wait needs its stage mask: a missing array is refused like
        // the others rather than read.
        if (ArrayMissing(batch.waitSemaphoreCount, batch.pWaitSemaphores) ||
            ArrayMissing(batch.waitSemaphoreCount, batch.pWaitDstStageMask) ||
            ArrayMissing(batch.commandBufferCount, batch.pCommandBuffers) ||
            ArrayMissing(batch.signalSemaphoreCount, batch.pSignalSemaphores)) {
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
    }
    // No batches and no fence leaves nothing to do. With a fence, an empty submission still goes
    // to the queue, since Vulkan lets it signal the fence alone.
    if (submitCount == 0 && fence == VK_NULL_HANDLE) {
        return VK_SUCCESS;
    }
    Core::Queue* object = QueueOf(queue);
    // The converted batches live in this local object, which draws on the queue's host allocator,
    // so the array from Batches() must not be used after this function returns.
    Core::ConvertedSubmission converted(*object->GetHostMemAllocator());
    // Allocation sees all batches before any is filled, so a failure here returns with nothing
    // submitted. Fill must come second.
    if (!converted.Allocate(submitCount, pSubmits)) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    converted.Fill(submitCount, pSubmits);
    return Core::ConvertErrorCodeToVkResult(object->Submit(submitCount, converted.Batches(), fence));
}

VKAPI_ATTR VkResult VKAPI_CALL vkQueueSubmit2(VkQueue queue, uint32_t submitCount, const VkSubmitInfo2* pSubmits,
                                              VkFence fence)
{
    if (queue == VK_NULL_HANDLE || ArrayMissing(submitCount, pSubmits)) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    if (submitCount == 0 && fence == VK_NULL_HANDLE) {
        return VK_SUCCESS;
    }
    // These batches already have the form Submit takes, so once their arrays are checked the
    // application's own pSubmits is handed over without a copy.
    for (uint32_t i = 0; i < submitCount; ++i) {
        const VkSubmitInfo2& batch = pSubmits[i];
        if (ArrayMissing(batch.waitSemaphoreInfoCount, batch.pWaitSemaphoreInfos) ||
            ArrayMissing(batch.commandBufferInfoCount, batch.pCommandBufferInfos) ||
            ArrayMissing(batch.signalSemaphoreInfoCount, batch.pSignalSemaphoreInfos)) {
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
    }
    return Core::ConvertErrorCodeToVkResult(QueueOf(queue)->Submit(submitCount, pSubmits, fence));
}

VKAPI_ATTR VkResult VKAPI_CALL vkQueueWaitIdle(VkQueue queue)
{
    if (queue == VK_NULL_HANDLE) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    return Core::ConvertErrorCodeToVkResult(QueueOf(queue)->WaitIdle());
}

VKAPI_ATTR VkResult VKAPI_CALL vkQueueBindSparse(VkQueue queue, uint32_t bindInfoCount,
                                                 const VkBindSparseInfo* pBindInfo, VkFence fence)
{
    if (queue == VK_NULL_HANDLE || ArrayMissing(bindInfoCount, pBindInfo)) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // As with the submits, a fence without binds still reaches the queue.
    if (bindInfoCount == 0 && fence == VK_NULL_HANDLE) {
        return VK_SUCCESS;
    }
    return Core::ConvertErrorCodeToVkResult(QueueOf(queue)->BindSparse(bindInfoCount, pBindInfo, fence));
}

}  // extern "C"
