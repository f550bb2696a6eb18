// Test access to the compute and subpass-shading stages' records: tests of
// the table builders give a stage internal uniforms and an advanced filter
// without a compiled chunk.
#ifndef UMD_VULKAN_SHADER_TESTS_COMPUTE_STAGE_TEST_ACCESS_H
#define UMD_VULKAN_SHADER_TESTS_COMPUTE_STAGE_TEST_ACCESS_H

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
};
}  // namespace Core

#endif
