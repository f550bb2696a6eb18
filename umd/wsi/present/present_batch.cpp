/*
 * Does the queue submissions around a present of one or several swapchains. ShareWaitSemaphores
 * must come first: its batch turns the application's waits into one signal per swapchain, and its
 * result goes to each PresentOne call. PresentOne then presents with a private copy of the info
 * that waits for the swapchain's own semaphore, or gives the image back if the batch failed.
 */
#include "umd/wsi/present/present_batch.h"

#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/device/queue.h"
#include "umd/wsi/present/swapchain_dispatch.h"

namespace Wsi {

ErrorCode ShareWaitSemaphores(VkQueue queue, const VkPresentInfoKHR& info)
{
    const uint32_t count = info.swapchainCount;
    Core::Queue* object = Core::ApiObjectCast<Core::Queue*>(queue);
    const Core::HostMemAllocator& allocator = *object->GetHostMemAllocator();
    // One allocation serves both arrays, waits first: 2 waits and 3 swapchains make 5 elements,
    // with the signals starting at element 2. The sum is taken in 64 bits so that it cannot wrap.
    auto* infos = static_cast<VkSemaphoreSubmitInfo*>(
        allocator.Allocate(sizeof(VkSemaphoreSubmitInfo) * (static_cast<uint64_t>(info.waitSemaphoreCount) + count),
                           alignof(VkSemaphoreSubmitInfo)));
    if (infos == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    VkSemaphoreSubmitInfo* waits = infos;
    VkSemaphoreSubmitInfo* signals = infos + info.waitSemaphoreCount;
    for (uint32_t i = 0; i < info.waitSemaphoreCount; ++i) {
        waits[i] = {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, info.pWaitSemaphores[i], 0,
                    VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT, 0};
    }
    ErrorCode result = EC_SUCCESS;
    // Stops at the first swapchain without a semaphore. Nothing has been submitted by then, so no
    // semaphore is left signalled.
    for (uint32_t i = 0; i < count && result == EC_SUCCESS; ++i) {
        VkSemaphore semaphore = VK_NULL_HANDLE;
        result = WithSwapchain(HandleOf(info.pSwapchains[i]), [&](auto& swapchain) {
            semaphore = swapchain.GetPresentSemaphore();
            return semaphore != VK_NULL_HANDLE ? EC_SUCCESS : EC_FAILURE;
        });
        signals[i] = {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, semaphore, 0,
                      VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0};
    }
    if (result == EC_SUCCESS) {
        const VkSubmitInfo2 batch{VK_STRUCTURE_TYPE_SUBMIT_INFO_2, nullptr, 0, info.waitSemaphoreCount, waits, 0,
                                  nullptr, count, signals};
        result = object->Submit(1, &batch, VK_NULL_HANDLE);
    }
    allocator.Free(infos);
    return result;
}

ErrorCode PresentOne(VkQueue queue, const VkPresentInfoKHR& info, uint32_t i, bool shared, ErrorCode sharedResult)
{
    const uint32_t index = info.pImageIndices[i];
    return WithSwapchain(HandleOf(info.pSwapchains[i]), [&](auto& swapchain) {
        if (!shared) {
            return swapchain.Present(queue, &info, index);
        }
        if (sharedResult != EC_SUCCESS) {
            // The wait could not be shared out: the image goes back free.
            SwapchainImage* images = swapchain.GetImages();
            // Only an acquired image is given back; a bad index or an image in another state is
            // left alone.
            if (images->IsValidIndex(index) && images->GetImageStatus(index) == PRESENT_IMAGE_ACQUIRED) {
                images->ReleaseImage(index);
            }
            return LogFail(sharedResult, LOG_LEVEL_ERROR, LOG_MODULE_WSI, "Submit wait semaphore failed.");
        }
        // A shallow copy, so the application's struct stays unchanged. The semaphore it points to
        // is a local that outlives the Present call.
        VkPresentInfoKHR own = info;
        VkSemaphore semaphore = swapchain.GetPresentSemaphore();
        own.waitSemaphoreCount = 1;
        own.pWaitSemaphores = &semaphore;
        const ErrorCode presented = swapchain.Present(queue, &own, index);
        if (presented != EC_SUCCESS) {
            // Every failed present returns before it waits, so the shared
            // batch's signal is still pending: consume it here, or the next
            // present would find the semaphore already signalled and show
            // its frame too early.
            const VkSemaphoreSubmitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, semaphore, 0,
                                             VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT, 0};
            // Waits only, with no commands, signals or fence: its sole effect is to return the
            // semaphore to unsignalled.
            const VkSubmitInfo2 drain{VK_STRUCTURE_TYPE_SUBMIT_INFO_2, nullptr, 0, 1, &wait, 0, nullptr, 0, nullptr};
            if (Core::ApiObjectCast<Core::Queue*>(queue)->Submit(1, &drain, VK_NULL_HANDLE) != EC_SUCCESS) {
                KREL_LOG_ERROR(LOG_MODULE_WSI, "Submit wait semaphore failed.");
            }
        }
        // The present's own error is reported, even when the drain failed too.
        return presented;
    });
}

}  // namespace Wsi
