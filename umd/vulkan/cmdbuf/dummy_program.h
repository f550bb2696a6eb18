// The program of the dummy draws: an empty draw of a full-screen quad that
// writes nothing, which splits a render pass at a pipeline barrier (type
// 1) or stands in where a pass needs a draw (type 0).  Built once per
// device and variant through the internal program builder.
#ifndef UMD_VULKAN_CMDBUF_DUMMY_PROGRAM_H
#define UMD_VULKAN_CMDBUF_DUMMY_PROGRAM_H

#include <cstdint>

#include "umd/vulkan/pipeline/internal_program_builder.h"

namespace Core {
namespace ShaderGenerator {

class Dummy : public ProgramBuilder<Dummy> {
public:
    enum Type : uint32_t {
        TYPE_PLAIN = 0,
        TYPE_PIPELINE_BARRIER = 1,
    };

    // A layered draw (more than one layer) is drawn once per layer, the
    // layer given by the instance; its subpass then has view mask 1.
    Dummy(Type type, uint32_t viewMask, uint32_t layerCount);

    ErrorCode BuildVertexShader(SourceBuilderInternal<2048>& builder);
    // No bindings: the program has no pipeline layout.
    ErrorCode BuildFragmentShader(SourceBuilderInternal<2048>& builder, uint32_t& bindingCount);
    // The type (1 bit), the layered flag (1 bit) and the view mask (6 bits).
    void AddHashComponents(ProgramKey& key, uint32_t& cursor);

private:
    Type m_type;
    bool m_layered;
};

// The graphics state every dummy draw of a sample count is built for: a
// strip of four four-float positions, no attachment, no test.
class DummyDrawCreateInfo {
public:
    explicit DummyDrawCreateInfo(uint32_t samples);
    DummyDrawCreateInfo(const DummyDrawCreateInfo&) = delete;
    DummyDrawCreateInfo& operator=(const DummyDrawCreateInfo&) = delete;

    const GraphicsPipelineCreateInfo& Get() const { return m_info; }

private:
    VertexInputBindingDescription m_binding{};
    VertexInputAttributeDescription m_attribute{};
    PipelineVertexInputStateCreateInfo m_vertexInput{};
    PipelineInputAssemblyStateCreateInfo m_inputAssembly{};
    PipelineRasterizationStateCreateInfo m_rasterization{};
    PipelineMultisampleStateCreateInfo m_multisample{};
    PipelineColorBlendStateCreateInfo m_colorBlend{};
    GraphicsPipelineCreateInfo m_info{};
};

}  // namespace ShaderGenerator
}  // namespace Core

#endif
