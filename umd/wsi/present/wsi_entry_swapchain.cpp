// The swapchain and present commands: argument checks, the handle record,
// the choice of platform by the handle's kind, and the result conversion;
// the swapchain classes do the work.
#include <vulkan/vulkan_core.h>

#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/queue.h"
#include "umd/wsi/present/present_batch.h"
#include "umd/wsi/present/swapchain_dispatch.h"
#include "umd/wsi/present/wsi_argument.h"
#include "umd/wsi/wsi_buffer.h"

namespace {

using Wsi::Converted;
using Wsi::HandleOf;
using Wsi::WithSwapchain;

// Finds the buffer behind one image of a swapchain given as a plain 64-bit handle. The status of
// WithSwapchain is dropped, and null is the sole sign of failure: buffer stays null unless the
// swapchain object sets it, so callers must test the pointer.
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
    // The constructor runs during static initialisation, so no command has to install the lookup.
    // The object is named nowhere else, but removing it would remove the registration.
    LookupRegistration() { Wsi::RegisterSwapchainBufferLookup(&SwapchainBuffer); }
} g_lookupRegistration;

// The swapchain counterpart of CreateSurface: record first, then object, then initialisation, with
// everything given back on failure and out written only on success. It returns an ErrorCode, which
// vkCreateSwapchainKHR converts. The class must match kind, since later commands pick their cast
// by the kind in the record.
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
    // The object already exists when this fails, so the swapchain class must be able to clean up
    // after a partly finished initialisation. The object is deleted before its record, the reverse
    // of their making.
    const ErrorCode result = swapchain->InitSwapchain(createInfo);
    if (result != EC_SUCCESS) {
        allocator.DeleteObject(swapchain);
        allocator.Free(handle);
        return result;
    }
    // Until here the record's object pointer is null; the handle is published only once the
    // swapchain is usable.
    handle->object = swapchain;
    *out = reinterpret_cast<VkSwapchainKHR>(handle);
    return EC_SUCCESS;
}

}  // namespace

extern "C" {

// Chooses the swapchain class by the kind of the surface and stores that kind in the new record. A
// surface made through Xlib has kind 4, for instance, so its swapchain is an X11Swapchain whose
// record also says 4.
VKAPI_ATTR VkResult VKAPI_CALL vkCreateSwapchainKHR(VkDevice device, const VkSwapchainCreateInfoKHR* pCreateInfo,
                                                    const VkAllocationCallbacks* pAllocator,
                                                    VkSwapchainKHR* pSwapchain)
{
    if (device == VK_NULL_HANDLE || pCreateInfo == nullptr || pSwapchain == nullptr ||
        pCreateInfo->surface == VK_NULL_HANDLE) {
        return Wsi::InvalidArgument("vkCreateSwapchainKHR");
    }
    Core::Device* dev = Core::ApiObjectCast<Core::Device*>(device);
    // Only the kind is read here. The surface object itself is left to InitSwapchain, which gets
    // the whole create structure.
    const uint32_t kind = Core::ApiObjectCast<Wsi::WsiHandle*>(pCreateInfo->surface)->platform;
    // The device builds the allocator from the application's callbacks, whereas the surface
    // commands build theirs without asking any parent object.
    const Core::HostMemAllocator allocator =
        dev->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    // A surface of a kind the driver never makes.
    ErrorCode result = EC_UNKNOWN;
    switch (kind) {
        case Wsi::PLATFORM_WAYLAND:
            result = CreateSwapchain<Wsi::WaylandSwapchain>(allocator, *dev, kind, pCreateInfo, pSwapchain);
            break;
        case Wsi::PLATFORM_XCB:
        case Wsi::PLATFORM_XLIB:
            result = CreateSwapchain<Wsi::X11Swapchain>(allocator, *dev, kind, pCreateInfo, pSwapchain);
            break;
        case Wsi::PLATFORM_DISPLAY:
            // The present mode is checked before anything is allocated, so a refusal leaves
            // nothing to undo. Only the display platform has this step ahead of creation.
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

// Deletes the platform object and then its record. The allocator is built as in
// vkCreateSwapchainKHR, so pAllocator must be compatible with the one used at creation.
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
    // Each cast must repeat the class chosen for that kind in vkCreateSwapchainKHR, because
    // DeleteObject learns the type from the cast alone.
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
    // The record is freed after the switch because the kind and the object pointer come from it.
    allocator.Free(handle);
}

// A null image array passes the check, since Vulkan applications use one to ask for the count
// alone.
VKAPI_ATTR VkResult VKAPI_CALL vkGetSwapchainImagesKHR(VkDevice, VkSwapchainKHR swapchain,
                                                       uint32_t* pSwapchainImageCount, VkImage* pSwapchainImages)
{
    if (swapchain == VK_NULL_HANDLE || pSwapchainImageCount == nullptr) {
        return Wsi::InvalidArgument("vkGetSwapchainImagesKHR");
    }
    return Converted(WithSwapchain(HandleOf(swapchain), [&](auto& object) {
        return object.GetSwapchainImages(pSwapchainImageCount, pSwapchainImages);
    }));
}

// The semaphore, the fence and the timeout go to the swapchain object unchecked and unchanged;
// only the handle and the index pointer are tested here.
VKAPI_ATTR VkResult VKAPI_CALL vkAcquireNextImageKHR(VkDevice, VkSwapchainKHR swapchain, uint64_t timeout,
                                                     VkSemaphore semaphore, VkFence fence, uint32_t* pImageIndex)
{
    if (swapchain == VK_NULL_HANDLE || pImageIndex == nullptr) {
        return Wsi::InvalidArgument("vkAcquireNextImageKHR");
    }
    return Converted(WithSwapchain(HandleOf(swapchain), [&](auto& object) {
        return object.AcquireImage(timeout, semaphore, fence, pImageIndex);
    }));
}

VKAPI_ATTR VkResult VKAPI_CALL vkAcquireNextImage2KHR(VkDevice device, const VkAcquireNextImageInfoKHR* pAcquireInfo,
                                                      uint32_t* pImageIndex)
{
    if (pAcquireInfo == nullptr || pImageIndex == nullptr) {
        return Wsi::InvalidArgument("vkAcquireNextImage2KHR");
    }
    // The swapchain is not tested above: a null one is refused by the called command, under that
    // command's name.
    return vkAcquireNextImageKHR(device, pAcquireInfo->swapchain, pAcquireInfo->timeout, pAcquireInfo->semaphore,
                                 pAcquireInfo->fence, pImageIndex);
}

// Hands the whole batch to PresentAll and gathers the results it reports per swapchain. The
// callback writes each into pResults, if the application gave that array, and keeps one for the
// return value.
VKAPI_ATTR VkResult VKAPI_CALL vkQueuePresentKHR(VkQueue queue, const VkPresentInfoKHR* pPresentInfo)
{
    // The arrays are required only when their counts are not zero, so a call with no swapchains or
    // no wait semaphores may leave the pointers null.
    if (queue == VK_NULL_HANDLE || pPresentInfo == nullptr ||
        (pPresentInfo->swapchainCount != 0 &&
         (pPresentInfo->pSwapchains == nullptr || pPresentInfo->pImageIndices == nullptr)) ||
        (pPresentInfo->waitSemaphoreCount != 0 && pPresentInfo->pWaitSemaphores == nullptr)) {
        return Wsi::InvalidArgument("vkQueuePresentKHR");
    }
    VkResult first = VK_SUCCESS;
    Wsi::PresentAll(queue, *pPresentInfo, [&](uint32_t i, ErrorCode result) {
        const VkResult converted = Converted(result);
        if (pPresentInfo->pResults != nullptr) {
            pPresentInfo->pResults[i] = converted;
        }
        // The first result other than VK_SUCCESS is kept and later ones do not replace it. If the
        // callback sees success, VK_ERROR_OUT_OF_DATE_KHR and VK_ERROR_DEVICE_LOST in that order,
        // the command returns VK_ERROR_OUT_OF_DATE_KHR, and the third shows only in pResults.
        if (first == VK_SUCCESS && converted != VK_SUCCESS) {
            first = converted;
        }
    });
    return first;
}

}  // extern "C"
