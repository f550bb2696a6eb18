// Test access to the records every stage keeps in its stage base: tests of
// the table builders fill a stage's executable figures, uniforms and
// interface buffer without a compiled chunk.
#ifndef UMD_VULKAN_SHADER_TESTS_SHADER_TEST_ACCESS_H
#define UMD_VULKAN_SHADER_TESTS_SHADER_TEST_ACCESS_H

#include <cstdint>

#include "umd/vulkan/shader/stage/stage_base.h"

namespace Core {
struct ShaderTestAccess {
    // The base's own executable record, which draws without variants read.
    static EbinInfo& Ebin(Shader& stage) { return stage.m_ebinInfo; }
    static InternalUniformInfo& Uniforms(Shader& stage) { return stage.m_internalUniformInfo; }
    // The interface buffer at a GPU address the test names; nothing is
    // read through it.
    static void SetInterfaceAddress(Shader& stage, uint64_t address)
    {
        stage.m_interfaceUbo.data = reinterpret_cast<void*>(address);
    }
    static void SetApiMode(Shader& stage, ApiMode mode) { stage.m_apiMode = mode; }
};
}  // namespace Core

#endif
