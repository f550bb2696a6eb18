// Test access to the compute and subpass-shading stages' records: tests of
// the table builders give a stage internal uniforms, an advanced filter,
// table figures, an interface buffer and folding chain without a compiled
// chunk.
#ifndef UMD_VULKAN_SHADER_TESTS_COMPUTE_STAGE_TEST_ACCESS_H
#define UMD_VULKAN_SHADER_TESTS_COMPUTE_STAGE_TEST_ACCESS_H

#include <cstdint>

#include "umd/vulkan/shader/compute_shader.h"
#include "umd/vulkan/shader/subpass_shading_shader.h"

namespace Core {
struct ComputeStageTestAccess {
    template <typename Stage>
    static InternalUniformInfo& InternalUniforms(Stage& stage)
    {
        return stage.m_internalUniformInfo;
    }
    // Lends the stage a filter; the caller takes it back before the stage
    // goes, as the stage frees only its own.
    template <typename Stage>
    static void LendFilter(Stage& stage, AdvancedTextureFilterInfo* filter)
    {
        stage.m_filterInfo = filter;
    }
    static void SetFilter(ComputeShader& stage, AdvancedTextureFilterInfo* filter) { LendFilter(stage, filter); }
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
};
}  // namespace Core

#endif
