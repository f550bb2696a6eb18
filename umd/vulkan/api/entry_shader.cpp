// Shader-module entry points: the module keeps a copy of the application's
// SPIR-V until the pipelines that name it are compiled.
#include <vulkan/vulkan_core.h>

#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/shader/compile/shader_module.h"

extern "C" {

VKAPI_ATTR VkResult VKAPI_CALL vkCreateShaderModule(VkDevice device, const VkShaderModuleCreateInfo* pCreateInfo,
                                                    const VkAllocationCallbacks* pAllocator,
                                                    VkShaderModule* pShaderModule)
{
    if (pCreateInfo == nullptr || pCreateInfo->pCode == nullptr || pCreateInfo->codeSize == 0 ||
        pCreateInfo->codeSize % 4 != 0 || pShaderModule == nullptr || device == VK_NULL_HANDLE) {
        return LogFail(VK_ERROR_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_VK,
                       "some param in vkCreateShaderModule is empty or not aligned");
    }
    Core::Device* dev = Core::ApiObjectCast<Core::Device*>(device);
    const Core::HostMemAllocator allocator =
        dev->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    // Modules made here are always of the Vulkan flavour.
    Core::ShaderModule* module = allocator.NewObject<Core::ShaderModule>(dev, allocator, Core::ApiMode::VULKAN);
    if (module == nullptr) {
        *pShaderModule = VK_NULL_HANDLE;
        return LogFail(VK_ERROR_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK,
                       "alloc shaderModule object failed.");
    }
    const VkResult result = module->Init(*pCreateInfo);
    if (result != VK_SUCCESS) {
        allocator.DeleteObject(module);
        *pShaderModule = VK_NULL_HANDLE;
        return result;
    }
    *pShaderModule = reinterpret_cast<VkShaderModule>(module);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL vkDestroyShaderModule(VkDevice device, VkShaderModule shaderModule,
                                                 const VkAllocationCallbacks* pAllocator)
{
    (void)pAllocator;
    if (device == VK_NULL_HANDLE || shaderModule == VK_NULL_HANDLE) {
        return;
    }
    // Freed through the callbacks it was made with, which valid use passes
    // again as pAllocator.
    Core::ShaderModule* module = Core::ApiObjectCast<Core::ShaderModule*>(shaderModule);
    const Core::HostMemAllocator allocator = module->GetAllocator();
    allocator.DeleteObject(module);
}

}  // extern "C"
