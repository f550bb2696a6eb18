// Loader-facing lookups of entry points by name.
#ifndef UMD_VULKAN_API_PROC_ADDR_H
#define UMD_VULKAN_API_PROC_ADDR_H

#include <vulkan/vulkan_core.h>

extern "C" {
// Lowers the proposal in place to at most 5; null or anything below 3 fails.
VKAPI_ATTR VkResult VKAPI_CALL vk_icdNegotiateLoaderICDInterfaceVersion(uint32_t* pSupportedVersion);
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vk_icdGetInstanceProcAddr(VkInstance instance, const char* pName);
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetInstanceProcAddr(VkInstance instance, const char* pName);
// Finds core device commands even for a null device; extension commands need their extension
// enabled.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetDeviceProcAddr(VkDevice device, const char* pName);
}

#endif
