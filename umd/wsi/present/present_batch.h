// One vkQueuePresentKHR call's work on its queue: each swapchain presents
// its image, and with several swapchains the application's wait
// semaphores are waited for once, by a batch that signals one semaphore of
// each swapchain, which that swapchain's present then waits for.
#ifndef UMD_WSI_PRESENT_PRESENT_BATCH_H
#define UMD_WSI_PRESENT_PRESENT_BATCH_H

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/common/error_code.h"

namespace Wsi {

// Presents every swapchain of the info in order; calls result(i, code)
// with each swapchain's own result.
template <typename Result>
void PresentAll(VkQueue queue, const VkPresentInfoKHR& info, Result&& result);

// The shared wait of a present of several swapchains: the application's
// semaphores waited for by one batch signalling each swapchain's present
// semaphore.  Its result is the submission's (or the allocation's).
ErrorCode ShareWaitSemaphores(VkQueue queue, const VkPresentInfoKHR& info);

// One swapchain's present of the info: with a shared wait, its own present
// semaphore stands for the application's, and a present that fails before
// it waits consumes that semaphore's pending signal.
ErrorCode PresentOne(VkQueue queue, const VkPresentInfoKHR& info, uint32_t i, bool shared, ErrorCode sharedResult);

template <typename Result>
void PresentAll(VkQueue queue, const VkPresentInfoKHR& info, Result&& result)
{
    const bool shared = info.swapchainCount > 1 && info.waitSemaphoreCount != 0;
    const ErrorCode sharedResult = shared ? ShareWaitSemaphores(queue, info) : EC_SUCCESS;
    for (uint32_t i = 0; i < info.swapchainCount; ++i) {
        result(i, PresentOne(queue, info, i, shared, sharedResult));
    }
}

}  // namespace Wsi

#endif
