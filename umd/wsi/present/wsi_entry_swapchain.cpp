// The swapchain and present commands: argument checks, the handle record,
// the choice of platform by the handle's kind, and the result conversion;
// the swapchain classes do the work.
#include <vulkan/vulkan_core.h>

#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/queue.h"
#include "umd/wsi/present/display_swapchain.h"
#include "umd/wsi/present/wayland_swapchain.h"
#include "umd/wsi/present/wsi_handle.h"
#include "umd/wsi/present/x11_swapchain.h"
#include "umd/wsi/wsi_buffer.h"

namespace {

VkResult Converted(ErrorCode code)
{
    return Core::ConvertErrorCodeToVkResult(code);
}

Wsi::WsiHandle* HandleOf(VkSwapchainKHR swapchain)
{
    return Core::ApiObjectCast<Wsi::WsiHandle*>(swapchain);
}

// Calls fn with the platform swapchain object of the handle; a kind without
// a swapchain class answers 2.
template <typename Fn>
ErrorCode WithSwapchain(Wsi::WsiHandle* handle, Fn&& fn)
{
    switch (handle->platform) {
        case Wsi::PLATFORM_WAYLAND:
            return fn(*static_cast<Wsi::WaylandSwapchain*>(handle->object));
        case Wsi::PLATFORM_XCB:
        case Wsi::PLATFORM_XLIB:
            return fn(*static_cast<Wsi::X11Swapchain*>(handle->object));
        case Wsi::PLATFORM_DISPLAY:
            return fn(*static_cast<Wsi::DisplaySwapchain*>(handle->object));
        default:
            return EC_OUT_OF_HOST_MEMORY;
    }
}

const Core::DrmBuffer* SwapchainBuffer(uint64_t swapchain, uint32_t imageIndex)
{
    const Core::DrmBuffer* buffer = nullptr;
    (void)WithSwapchain(reinterpret_cast<Wsi::WsiHandle*>(swapchain), [&](auto& object) {
        object.GetSwapchainImageMemoryHandle(imageIndex, &buffer);
        return EC_SUCCESS;
    });
    return buffer;
}

// Images made from or bound to swapchain images find their buffers here.
const struct LookupRegistration {
    LookupRegistration() { Wsi::RegisterSwapchainBufferLookup(&SwapchainBuffer); }
} g_lookupRegistration;

template <typename SwapchainClass>
ErrorCode CreateSwapchain(const Core::HostMemAllocator& allocator, Core::Device& device, uint32_t kind,
                          const VkSwapchainCreateInfoKHR* createInfo, VkSwapchainKHR* out)
{
    auto* handle = static_cast<Wsi::WsiHandle*>(allocator.Allocate(sizeof(Wsi::WsiHandle), Wsi::WSI_HANDLE_ALIGNMENT));
    if (handle == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    handle->platform = kind;
    handle->object = nullptr;
    // The swapchain keeps its own copy of the allocator.
    Core::HostMemAllocator copy = allocator;
    SwapchainClass* swapchain = allocator.NewObject<SwapchainClass>(copy, device);
    if (swapchain == nullptr) {
        allocator.Free(handle);
        return EC_OUT_OF_HOST_MEMORY;
    }
    const ErrorCode result = swapchain->InitSwapchain(createInfo);
    if (result != EC_SUCCESS) {
        allocator.DeleteObject(swapchain);
        allocator.Free(handle);
        return result;
    }
    handle->object = swapchain;
    *out = reinterpret_cast<VkSwapchainKHR>(handle);
    return EC_SUCCESS;
}

}  // namespace

extern "C" {

VKAPI_ATTR VkResult VKAPI_CALL vkCreateSwapchainKHR(VkDevice device, const VkSwapchainCreateInfoKHR* pCreateInfo,
                                                    const VkAllocationCallbacks* pAllocator,
                                                    VkSwapchainKHR* pSwapchain)
{
    if (device == VK_NULL_HANDLE || pCreateInfo == nullptr || pSwapchain == nullptr ||
        pCreateInfo->surface == VK_NULL_HANDLE) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    Core::Device* dev = Core::ApiObjectCast<Core::Device*>(device);
    const uint32_t kind = Core::ApiObjectCast<Wsi::WsiHandle*>(pCreateInfo->surface)->platform;
    const Core::HostMemAllocator allocator =
        dev->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    ErrorCode result = EC_OUT_OF_HOST_MEMORY;
    switch (kind) {
        case Wsi::PLATFORM_WAYLAND:
            result = CreateSwapchain<Wsi::WaylandSwapchain>(allocator, *dev, kind, pCreateInfo, pSwapchain);
            break;
        case Wsi::PLATFORM_XCB:
        case Wsi::PLATFORM_XLIB:
            result = CreateSwapchain<Wsi::X11Swapchain>(allocator, *dev, kind, pCreateInfo, pSwapchain);
            break;
        case Wsi::PLATFORM_DISPLAY:
            result = Wsi::DisplaySwapchain::CheckPresentMode(pCreateInfo);
            if (result == EC_SUCCESS) {
                result = CreateSwapchain<Wsi::DisplaySwapchain>(allocator, *dev, kind, pCreateInfo, pSwapchain);
            }
            break;
        default:
            break;
    }
    return Converted(result);
}

VKAPI_ATTR void VKAPI_CALL vkDestroySwapchainKHR(VkDevice device, VkSwapchainKHR swapchain,
                                                 const VkAllocationCallbacks* pAllocator)
{
    if (device == VK_NULL_HANDLE || swapchain == VK_NULL_HANDLE) {
        return;
    }
    Core::Device* dev = Core::ApiObjectCast<Core::Device*>(device);
    if (dev == nullptr) {
        return;
    }
    const Core::HostMemAllocator allocator =
        dev->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    Wsi::WsiHandle* handle = HandleOf(swapchain);
    switch (handle->platform) {
        case Wsi::PLATFORM_WAYLAND:
            allocator.DeleteObject(static_cast<Wsi::WaylandSwapchain*>(handle->object));
            break;
        case Wsi::PLATFORM_XCB:
        case Wsi::PLATFORM_XLIB:
            allocator.DeleteObject(static_cast<Wsi::X11Swapchain*>(handle->object));
            break;
        case Wsi::PLATFORM_DISPLAY:
            allocator.DeleteObject(static_cast<Wsi::DisplaySwapchain*>(handle->object));
            break;
        default:
            // No swapchain of another kind is ever made.
            return;
    }
    allocator.Free(handle);
}

VKAPI_ATTR VkResult VKAPI_CALL vkGetSwapchainImagesKHR(VkDevice, VkSwapchainKHR swapchain,
                                                       uint32_t* pSwapchainImageCount, VkImage* pSwapchainImages)
{
    if (swapchain == VK_NULL_HANDLE || pSwapchainImageCount == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    return Converted(WithSwapchain(HandleOf(swapchain), [&](auto& object) {
        return object.GetSwapchainImages(pSwapchainImageCount, pSwapchainImages);
    }));
}

VKAPI_ATTR VkResult VKAPI_CALL vkAcquireNextImageKHR(VkDevice, VkSwapchainKHR swapchain, uint64_t timeout,
                                                     VkSemaphore semaphore, VkFence fence, uint32_t* pImageIndex)
{
    if (swapchain == VK_NULL_HANDLE || pImageIndex == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    return Converted(WithSwapchain(HandleOf(swapchain), [&](auto& object) {
        return object.AcquireImage(timeout, semaphore, fence, pImageIndex);
    }));
}

VKAPI_ATTR VkResult VKAPI_CALL vkAcquireNextImage2KHR(VkDevice device, const VkAcquireNextImageInfoKHR* pAcquireInfo,
                                                      uint32_t* pImageIndex)
{
    if (pAcquireInfo == nullptr || pImageIndex == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    return vkAcquireNextImageKHR(device, pAcquireInfo->swapchain, pAcquireInfo->timeout, pAcquireInfo->semaphore,
                                 pAcquireInfo->fence, pImageIndex);
}

VKAPI_ATTR VkResult VKAPI_CALL vkQueuePresentKHR(VkQueue queue, const VkPresentInfoKHR* pPresentInfo)
{
    if (queue == VK_NULL_HANDLE || pPresentInfo == nullptr ||
        (pPresentInfo->swapchainCount != 0 &&
         (pPresentInfo->pSwapchains == nullptr || pPresentInfo->pImageIndices == nullptr)) ||
        (pPresentInfo->waitSemaphoreCount != 0 && pPresentInfo->pWaitSemaphores == nullptr)) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    const uint32_t count = pPresentInfo->swapchainCount;
    // With several swapchains, one batch waits for the application's
    // semaphores (a binary semaphore can be waited for once) and signals
    // one semaphore of each swapchain, which its own present then waits for.
    bool shared = false;
    ErrorCode sharedResult = EC_SUCCESS;
    if (count > 1 && pPresentInfo->waitSemaphoreCount != 0) {
        shared = true;
        Core::Queue* object = Core::ApiObjectCast<Core::Queue*>(queue);
        const Core::HostMemAllocator& allocator = *object->GetHostMemAllocator();
        auto* infos = static_cast<VkSemaphoreSubmitInfo*>(allocator.Allocate(
            sizeof(VkSemaphoreSubmitInfo) * (static_cast<uint64_t>(pPresentInfo->waitSemaphoreCount) + count),
            alignof(VkSemaphoreSubmitInfo)));
        if (infos == nullptr) {
            sharedResult = EC_OUT_OF_HOST_MEMORY;
        } else {
            VkSemaphoreSubmitInfo* waits = infos;
            VkSemaphoreSubmitInfo* signals = infos + pPresentInfo->waitSemaphoreCount;
            for (uint32_t i = 0; i < pPresentInfo->waitSemaphoreCount; ++i) {
                waits[i] = {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, pPresentInfo->pWaitSemaphores[i], 0,
                            VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT, 0};
            }
            for (uint32_t i = 0; i < count && sharedResult == EC_SUCCESS; ++i) {
                VkSemaphore semaphore = VK_NULL_HANDLE;
                Wsi::WsiHandle* handle = HandleOf(pPresentInfo->pSwapchains[i]);
                sharedResult = WithSwapchain(handle, [&](auto& object) {
                    semaphore = object.GetPresentSemaphore();
                    return semaphore != VK_NULL_HANDLE ? EC_SUCCESS : EC_FAILURE;
                });
                signals[i] = {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, semaphore, 0,
                              VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0};
            }
            if (sharedResult == EC_SUCCESS) {
                const VkSubmitInfo2 batch{VK_STRUCTURE_TYPE_SUBMIT_INFO_2, nullptr, 0,       pPresentInfo->waitSemaphoreCount,
                                          waits, 0, nullptr, count, signals};
                sharedResult = object->Submit(1, &batch, VK_NULL_HANDLE);
            }
            allocator.Free(infos);
        }
    }
    VkResult first = VK_SUCCESS;
    for (uint32_t i = 0; i < count; ++i) {
        Wsi::WsiHandle* handle = HandleOf(pPresentInfo->pSwapchains[i]);
        ErrorCode result = EC_SUCCESS;
        if (shared && sharedResult != EC_SUCCESS) {
            // The wait could not be shared out: the image goes back free.
            result = WithSwapchain(handle, [&](auto& object) {
                Wsi::SwapchainImage* images = object.GetImages();
                const uint32_t index = pPresentInfo->pImageIndices[i];
                if (images->IsValidIndex(index) && images->GetImageStatus(index) == Wsi::PRESENT_IMAGE_ACQUIRED) {
                    images->ReleaseImage(index);
                }
                return LogFail(sharedResult, LOG_LEVEL_ERROR, LOG_MODULE_WSI, "Submit wait semaphore failed.");
            });
        } else {
            result = WithSwapchain(handle, [&](auto& object) {
                if (!shared) {
                    return object.Present(queue, pPresentInfo, pPresentInfo->pImageIndices[i]);
                }
                VkPresentInfoKHR own = *pPresentInfo;
                VkSemaphore semaphore = object.GetPresentSemaphore();
                own.waitSemaphoreCount = 1;
                own.pWaitSemaphores = &semaphore;
                const ErrorCode presented = object.Present(queue, &own, pPresentInfo->pImageIndices[i]);
                if (presented != EC_SUCCESS) {
                    // Every failed present returns before it waits, so the
                    // shared batch's signal is still pending: consume it
                    // here, or the next present would find the semaphore
                    // already signalled and show its frame too early.
                    const VkSemaphoreSubmitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, semaphore, 0,
                                                     VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT, 0};
                    const VkSubmitInfo2 drain{VK_STRUCTURE_TYPE_SUBMIT_INFO_2, nullptr, 0, 1, &wait, 0, nullptr, 0,
                                              nullptr};
                    if (Core::ApiObjectCast<Core::Queue*>(queue)->Submit(1, &drain, VK_NULL_HANDLE) != EC_SUCCESS) {
                        KREL_LOG_ERROR(LOG_MODULE_WSI, "Submit wait semaphore failed.");
                    }
                }
                return presented;
            });
        }
        const VkResult converted = Converted(result);
        if (pPresentInfo->pResults != nullptr) {
            pPresentInfo->pResults[i] = converted;
        }
        if (first == VK_SUCCESS && converted != VK_SUCCESS) {
            first = converted;
        }
    }
    return first;
}

}  // extern "C"
