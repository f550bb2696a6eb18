// SPIR-V words of a GLSL shader, compiled with the driver's own glslang
// front end, for the tests that make shader modules through the loader.
// Empty when glslang refuses the text.
#ifndef UMD_VULKAN_API_TESTS_GLSL_WORDS_H
#define UMD_VULKAN_API_TESTS_GLSL_WORDS_H

#include <cstdint>
#include <vector>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/shader/compile/spv_binary.h"

inline std::vector<uint32_t> GlslWords(const char* glsl, glslang_stage_t stage)
{
    Core::HostMemAllocator host;
    Core::ShaderGenerator::SpvBinary* binary = Core::ShaderGenerator::ConvertGlslToSpv(glsl, stage, host);
    std::vector<uint32_t> words;
    if (binary != nullptr) {
        words.assign(binary->GetCode(), binary->GetCode() + binary->GetSize() / 4);
        host.DeleteObject(binary);
    }
    return words;
}

#endif
