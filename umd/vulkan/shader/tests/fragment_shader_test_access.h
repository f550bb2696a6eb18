// Test access to a fragment stage's records: tests of the table builders
// and pipelines fill a stage's variant information without a compiled
// chunk.
#ifndef UMD_VULKAN_SHADER_TESTS_FRAGMENT_SHADER_TEST_ACCESS_H
#define UMD_VULKAN_SHADER_TESTS_FRAGMENT_SHADER_TEST_ACCESS_H

#include <cstdint>

#include "umd/vulkan/shader/fragment_shader.h"

namespace Core {
struct FragmentShaderTestAccess {
    // The record every key selects while the stage has no variants.
    static FragmentShader::Info& PlainInfo(FragmentShader& stage) { return stage.m_infos[AF_STATUS_PLAIN]; }
    static FragmentShader::Info& InfoOf(FragmentShader& stage, uint32_t status)
    {
        return stage.m_infos[status % FS_VARIANTS];
    }
    // The input list a separate stage's Link matches again.
    static VariableVector& LinkInputs(FragmentShader& stage, uint32_t status)
    {
        return stage.m_spData.variants[status % FS_VARIANTS].inputs;
    }
    static void SetApiMode(FragmentShader& stage, ApiMode mode) { stage.m_apiMode = mode; }
    // Lends the stage a filter for the guard's lifetime: the stage owns
    // and frees its own filter, never a borrowed one.
    class ScopedFilter {
    public:
        ScopedFilter(FragmentShader& stage, AdvancedTextureFilterInfo* filter) : m_stage(stage)
        {
            m_stage.m_afInfo = filter;
        }
        ~ScopedFilter() { m_stage.m_afInfo = nullptr; }
        ScopedFilter(const ScopedFilter&) = delete;
        ScopedFilter& operator=(const ScopedFilter&) = delete;

    private:
        FragmentShader& m_stage;
    };
};
}  // namespace Core

#endif
