/*
 * Copies an application's SPIR-V into memory from the object's own allocator and frees it on
 * destruction; m_code and m_codeSize are set only after the copy succeeds, so a failed Init leaves
 * both unchanged.
 */
#include "umd/vulkan/shader/compile/shader_module.h"

#include "umd/utils/secure/securec.h"

namespace Core {

ShaderModuleCommon::~ShaderModuleCommon()
{
    if (m_code != nullptr) {
        m_hostMemAllocator.Free(m_code);
    }
}

VkResult ShaderModuleCommon::Init(const VkShaderModuleCreateInfo& createInfo)
{
    // The limit itself passes: 0x8000000 bytes are accepted, 0x8000001 are not.
    if (createInfo.codeSize == 0 || createInfo.codeSize > MAX_SHADER_MODULE_SIZE) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    auto* code = static_cast<uint32_t*>(m_hostMemAllocator.Allocate(createInfo.codeSize, alignof(uint32_t)));
    if (code == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    if (memcpy_s(code, createInfo.codeSize, createInfo.pCode, createInfo.codeSize) != 0) {
        m_hostMemAllocator.Free(code);
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    m_code = code;
    m_codeSize = createInfo.codeSize;
    return VK_SUCCESS;
}

}  // namespace Core
