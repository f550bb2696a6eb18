// GLSL of the driver's own shaders turned into SPIR-V by glslang: the
// program's empty fragment shader, and the internal shaders' sources.
#ifndef UMD_VULKAN_SHADER_COMPILE_SPV_BINARY_H
#define UMD_VULKAN_SHADER_COMPILE_SPV_BINARY_H

#include <glslang/Include/glslang_c_interface.h>
#include <glslang/Public/ShaderLang.h>

#include <cstddef>
#include <cstdint>

#include "umd/utils/containers/host_mem_allocator.h"

namespace Core {
namespace ShaderGenerator {

// One compiled stage, with the glslang objects that made it.
class SpvBinary {
public:
    SpvBinary(glslang_stage_t stage, const HostMemAllocator& allocator);
    ~SpvBinary();
    SpvBinary(const SpvBinary&) = delete;
    SpvBinary& operator=(const SpvBinary&) = delete;

    const uint32_t* GetCode() const { return m_code; }
    size_t GetSize() const { return m_size; }

private:
    friend SpvBinary* ConvertGlslToSpv(const char*, glslang_stage_t, const HostMemAllocator&);

    HostMemAllocator m_allocator;
    uint32_t* m_code = nullptr;  // the words, from m_allocator
    size_t m_size = 0;           // bytes
    glslang::TShader m_shader;
    // Declared after the shader: destroyed before it.
    glslang::TProgram m_program;
};

// A new SpvBinary of the GLSL text for a Vulkan 1.0 client and a SPIR-V 1.0
// target, or null; glslang's messages go to the log.  Delete it with
// allocator.DeleteObject.  Any number of threads may compile at once.
SpvBinary* ConvertGlslToSpv(const char* glsl, glslang_stage_t stage, const HostMemAllocator& allocator);

}  // namespace ShaderGenerator
}  // namespace Core

#endif
