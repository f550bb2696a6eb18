// What the instance, the physical device and the proc-address lookup use of
// the window-system layer.
#ifndef UMD_WSI_WSI_H
#define UMD_WSI_WSI_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/common/extension_record.h"

namespace Wsi {

// Creates the window-system instance data; leaves out null on any failure.
void InitWsi(void*& out, Core::HostMemAllocator& allocator);
void DestroyWsi(void*& instance, Core::HostMemAllocator& allocator);

// The device extensions the window-system layer provides (never null).
const Core::ExtensionRecord* GetExtensionProperties();
uint32_t GetExtensionCount();

// Property hook run on a VkPhysicalDeviceProperties2 chain.
void GetPropertiesExt(void* pNext);

// A window-system command by name, with the extension that provides it;
// null (and extensionName untouched) when the name is not one of them.
// Defined with the commands, in umd/wsi/present, which lies above the
// device and below the proc-address lookup that calls it.
PFN_vkVoidFunction GetProcAddr(const char* name, const char*& extensionName);

}  // namespace Wsi

#endif
