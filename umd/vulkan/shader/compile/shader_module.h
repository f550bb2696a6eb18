// The shader module: a copy of an application's SPIR-V kept for the
// compiles of the pipelines that name it.
#ifndef UMD_VULKAN_SHADER_COMPILE_SHADER_MODULE_H
#define UMD_VULKAN_SHADER_COMPILE_SHADER_MODULE_H

#include <vulkan/vulkan_core.h>

#include <cstdint>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/common/api_mode.h"

namespace Core {

class Device;

// The largest module a device keeps: 128 MiB.
constexpr uint64_t MAX_SHADER_MODULE_SIZE = 0x8000000;

class ShaderModuleCommon {
public:
    ShaderModuleCommon(const Device* device, const HostMemAllocator& allocator, ApiMode apiMode)
        : m_device(device), m_hostMemAllocator(allocator), m_apiMode(apiMode)
    {
    }
    ~ShaderModuleCommon();
    ShaderModuleCommon(const ShaderModuleCommon&) = delete;
    ShaderModuleCommon& operator=(const ShaderModuleCommon&) = delete;

    // 0, or -1 (VK_ERROR_OUT_OF_HOST_MEMORY) for a size of 0 or above the
    // limit and for a copy that cannot be allocated.
    VkResult Init(const VkShaderModuleCreateInfo& createInfo);

    const uint32_t* GetCode() const { return m_code; }
    uint64_t GetCodeSize() const { return m_codeSize; }
    ApiMode GetApiMode() const { return m_apiMode; }
    const HostMemAllocator& GetAllocator() const { return m_hostMemAllocator; }

private:
    const Device* m_device;
    HostMemAllocator m_hostMemAllocator;
    uint32_t* m_code = nullptr;
    uint64_t m_codeSize = 0;
    ApiMode m_apiMode;
};

class ShaderModule {
public:
    ShaderModule(const Device* device, const HostMemAllocator& allocator, ApiMode apiMode)
        : m_common(device, allocator, apiMode)
    {
    }

    VkResult Init(const VkShaderModuleCreateInfo& createInfo) { return m_common.Init(createInfo); }
    const uint32_t* GetCode() const { return m_common.GetCode(); }
    uint64_t GetCodeSize() const { return m_common.GetCodeSize(); }
    ApiMode GetApiMode() const { return m_common.GetApiMode(); }
    const HostMemAllocator& GetAllocator() const { return m_common.GetAllocator(); }

private:
    ShaderModuleCommon m_common;
};

}  // namespace Core

#endif
