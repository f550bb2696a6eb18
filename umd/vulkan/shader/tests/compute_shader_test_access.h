// Test access to a compute stage's records: tests give a stage its table
// figures, interface buffer and dispatch record without a compiled chunk.
#ifndef UMD_VULKAN_SHADER_TESTS_COMPUTE_SHADER_TEST_ACCESS_H
#define UMD_VULKAN_SHADER_TESTS_COMPUTE_SHADER_TEST_ACCESS_H

#include <cstdint>

#include "umd/vulkan/shader/compute_shader.h"

namespace Core {
struct ComputeShaderTestAccess {
    static void SetTable(ComputeShader& stage, uint32_t registers, const RmuSlice* slices, uint32_t count)
    {
        stage.m_ebinInfo.registerCount = registers;
        stage.m_ebinInfo.rmuSlices = slices;
        stage.m_ebinInfo.rmuSliceCount = count;
    }
    // The chain stays the test's: the stage's destructor must not free it.
    static void SetFolding(ComputeShader& stage, ConstFoldingNode* node) { stage.m_ebinInfo.constFoldingNode = node; }
    static void SetInterface(ComputeShader& stage, void* data, uint32_t size)
    {
        stage.m_interfaceUbo.data = data;
        stage.m_interfaceUbo.size = size;
    }
    static void SetFilter(ComputeShader& stage, AdvancedTextureFilterInfo* filter) { stage.m_filterInfo = filter; }
};
}  // namespace Core

#endif
