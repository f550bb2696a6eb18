/*
 * Supplies the parts of the internal program builder that do not depend on the generator: the GLSL
 * of a vertex stage that passes its position through, and the pipeline-state part of a program's
 * key. The key functions append fields through one shared cursor, so their order and widths decide
 * which requests share a cached program. State that none of them reads does not tell two requests
 * apart.
 */
#include "umd/vulkan/pipeline/internal_program_builder.h"

namespace Core {
namespace ShaderGenerator {

namespace {
constexpr uint32_t SAMPLE_COUNT_BITS = 3;  // the width of 4, the most samples
constexpr uint32_t WRITE_MASK_BITS = 4;
constexpr uint32_t MAX_KEY_SAMPLES = 4;

constexpr const char* POSITION_VERSION = "#version 320 es\n";
constexpr const char* POSITION_MULTIVIEW = "#extension GL_EXT_multiview : require\n";
constexpr const char* POSITION_INPUT = "layout(location = 0) in vec4 position;\n";
// This and POSITION_MAIN leave the body of main open; POSITION_END writes the position and closes
// it.
constexpr const char* POSITION_LAYERED_MAIN =
    "layout(location = 0) flat out highp int layer;\n"
    "void main()\n"
    "{\n"
    "   layer = gl_InstanceIndex;\n";
constexpr const char* POSITION_MAIN =
    "void main()\n"
    "{\n";
constexpr const char* POSITION_END =
    "   gl_Position = position;\n"
    "}\n";
}  // namespace

void AppendPositionVertexStage(SourceBuilderInternal<2048>& builder, bool multiview, bool layered)
{
    // GLSL wants the version line first and the extension directive ahead of the declarations, so
    // the order of these pieces matters.
    builder.AppendRaw(POSITION_VERSION);
    if (multiview) {
        builder.AppendRaw(POSITION_MULTIVIEW);
    }
    builder.AppendRaw(POSITION_INPUT);
    builder.AppendRaw(layered ? POSITION_LAYERED_MAIN : POSITION_MAIN);
    builder.AppendRaw(POSITION_END);
}

void CheckPipelineCreatInfo(const GraphicsPipelineCreateInfo&)
{
    // Every generator fills its own create info: nothing to refuse.
}

void GetPipelineMultisampleStateKey(ProgramKey& key, const GraphicsPipelineCreateInfo& createInfo, uint32_t& cursor)
{
    uint32_t samples = 0;
    if (createInfo.pMultisampleState != nullptr) {
        samples = createInfo.pMultisampleState->rasterizationSamples;
        // The clamp keeps the value inside its field: 4 is 0b100 and fits 3 bits, while 8 would
        // need a fourth. A count of 0 stands for no multisample state.
        samples = samples > MAX_KEY_SAMPLES ? MAX_KEY_SAMPLES : samples;
    }
    AddHashComponent(key, SAMPLE_COUNT_BITS, samples, cursor);
}

void GetPipelineColorBlendStateKey(ProgramKey& key, const GraphicsPipelineCreateInfo& createInfo, uint32_t& cursor)
{
    // Adds nothing without a blend state, so the width varies: two attachments give 4 + 4 + 1 = 9
    // bits. A null attachment array still adds the flag.
    if (const PipelineColorBlendStateCreateInfo* blend = createInfo.pColorBlendState; blend != nullptr) {
        for (uint32_t i = 0; blend->attachments != nullptr && i < blend->attachmentCount; ++i) {
            AddHashComponent(key, WRITE_MASK_BITS, blend->attachments[i].colorWriteMask, cursor);
        }
        AddHashComponent(key, 1, blend->converted, cursor);
    }
}

void GetPipelineDepthStencilStateKey(ProgramKey& key, const GraphicsPipelineCreateInfo& createInfo, uint32_t& cursor)
{
    const PipelineDepthStencilStateCreateInfo* depthStencil = createInfo.pDepthStencilState;
    // A missing state adds two zero bits, the same as both tests disabled, so this part is 2 bits
    // wide either way.
    AddHashComponent(key, 1, depthStencil != nullptr ? depthStencil->depthTestEnable : 0, cursor);
    AddHashComponent(key, 1, depthStencil != nullptr ? depthStencil->stencilTestEnable : 0, cursor);
}

void GetPipelineCreatInfoKey(ProgramKey& key, const GraphicsPipelineCreateInfo& createInfo, uint32_t& cursor)
{
    CheckPipelineCreatInfo(createInfo);
    GetPipelineMultisampleStateKey(key, createInfo, cursor);
    GetPipelineColorBlendStateKey(key, createInfo, cursor);
    GetPipelineDepthStencilStateKey(key, createInfo, cursor);
}

}  // namespace ShaderGenerator
}  // namespace Core
