// Test access to a vertex stage's records: tests fill a stage's inputs
// and variants without a compiled chunk.
#ifndef UMD_VULKAN_SHADER_TESTS_VERTEX_SHADER_TEST_ACCESS_H
#define UMD_VULKAN_SHADER_TESTS_VERTEX_SHADER_TEST_ACCESS_H

#include <cstdint>
#include <initializer_list>

#include "umd/vulkan/shader/vertex_shader.h"

namespace Core {
struct VertexShaderTestAccess {
    static void SetRenderingVariant(VertexShader& stage, bool on) { stage.m_hasRvs = on; }
    // The facts of the stage's single build.
    static VertexShader::Info& InfoOf(VertexShader& stage) { return stage.m_info; }
    static void SetAvs(VertexShader& stage, bool on) { stage.m_avsShaderInfo.present = on ? 1 : 0; }
    static void SetLocations(VertexShader::InputVector& list, std::initializer_list<uint32_t> locations)
    {
        list.Clear();
        for (const uint32_t location : locations) {
            VertexShader::InputVarInfo input;
            input.location = location;
            input.componentCount = 4;
            (void)list.PushBack(input);
        }
    }
    static void SetBinningLocations(VertexShader& stage, std::initializer_list<uint32_t> locations)
    {
        SetLocations(stage.m_bvsInputs, locations);
    }
    static void SetRenderingLocations(VertexShader& stage, std::initializer_list<uint32_t> locations)
    {
        SetLocations(stage.m_rvsInputs, locations);
    }
};
}  // namespace Core

#endif
