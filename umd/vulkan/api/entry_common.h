// Helpers shared by the instance, physical-device and device entry points.
#ifndef UMD_VULKAN_API_ENTRY_COMMON_H
#define UMD_VULKAN_API_ENTRY_COMMON_H

#include <cstddef>

#include <vulkan/vulkan_core.h>

namespace Core {

// The callbacks behind an instance created without application callbacks.
void* VKAPI_PTR InstanceDefaultAllocFunc(void* userData, size_t size, size_t alignment,
                                         VkSystemAllocationScope scope);
void VKAPI_PTR InstanceDefaultFreeFunc(void* userData, void* memory);

}  // namespace Core

#endif
