// Image entry points.  PLACEHOLDER: they serve the stand-in image object of
// umd/vulkan/resource/image.h until images are built.
#include <vulkan/vulkan_core.h>

#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/resource/image.h"

namespace {

Core::Device* DeviceOf(VkDevice device)
{
    return Core::ApiObjectCast<Core::Device*>(device);
}

}  // namespace

extern "C" {

VKAPI_ATTR VkResult VKAPI_CALL vkCreateImage(VkDevice device, const VkImageCreateInfo* pCreateInfo,
                                             const VkAllocationCallbacks* pAllocator, VkImage* pImage)
{
    if (device == VK_NULL_HANDLE || pCreateInfo == nullptr || pImage == nullptr) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    const Core::HostMemAllocator allocator =
        DeviceOf(device)->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    Core::Image* image = allocator.NewObject<Core::Image>();
    if (image == nullptr) {
        return LogFail(VK_ERROR_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK, "alloc image object failed.");
    }
    image->Init(*pCreateInfo);
    *pImage = reinterpret_cast<VkImage>(image);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL vkDestroyImage(VkDevice device, VkImage image, const VkAllocationCallbacks* pAllocator)
{
    if (device == VK_NULL_HANDLE || image == VK_NULL_HANDLE) {
        return;
    }
    const Core::HostMemAllocator allocator =
        DeviceOf(device)->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    allocator.DeleteObject(reinterpret_cast<Core::Image*>(image));
}

VKAPI_ATTR void VKAPI_CALL vkGetImageMemoryRequirements(VkDevice device, VkImage image,
                                                        VkMemoryRequirements* pMemoryRequirements)
{
    if (device == VK_NULL_HANDLE || image == VK_NULL_HANDLE || pMemoryRequirements == nullptr) {
        return;
    }
    reinterpret_cast<const Core::Image*>(image)->GetMemoryRequirements(*pMemoryRequirements);
}

}  // extern "C"
