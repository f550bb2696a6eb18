/*
 * Generates the shader sources of a small internal program and the fixed pipeline state to draw it
 * with. The type given to Dummy selects between a barrier draw and a plain one, and that choice,
 * the layering and the view mask shape both the sources and the program key. DummyDrawCreateInfo
 * supplies the matching vertex layout of one four-float position.
 */
#include "umd/vulkan/cmdbuf/dummy_program.h"

namespace Core {
namespace ShaderGenerator {

namespace {

constexpr uint32_t VIEW_MASK_BITS = 6;
constexpr uint32_t QUAD_POSITION_BYTES = 16;  // four floats

// The fragment stage: G, then H for the barrier draw or I for the plain
// one.  Neither writes anything.
constexpr const char* FRAGMENT_G =
    "#version 320 es\n"
    "precision mediump float;\n";
constexpr const char* FRAGMENT_H =
    "void main()\n"
    "{\n"
    "}\n";
constexpr const char* FRAGMENT_I =
    "void main()\n"
    "{\n"
    "   discard;\n"
    "}\n";

}  // namespace

Dummy::Dummy(Type type, uint32_t viewMask, uint32_t layerCount)
    : ProgramBuilder(SHADER_TYPE_DUMMY, 1, 0, false), m_type(type), m_layered(layerCount > 1)
{
    // Layering overrides the mask: 4 layers with mask 6 store 1, while 1 layer keeps 6. Layered
    // programs therefore share one key per type.
    m_subpassInfo.viewMask = m_layered ? 1 : viewMask;
}

ErrorCode Dummy::BuildVertexShader(SourceBuilderInternal<2048>& builder)
{
    builder.Reset();
    // Only the barrier draw renders into the subpass's views and layers.
    const bool barrier = m_type == TYPE_PIPELINE_BARRIER;
    AppendPositionVertexStage(builder, barrier && m_subpassInfo.viewMask != 0, barrier && m_layered);
    return EC_SUCCESS;
}

ErrorCode Dummy::BuildFragmentShader(SourceBuilderInternal<2048>& builder, uint32_t& bindingCount)
{
    builder.Reset();
    builder.AppendRaw(FRAGMENT_G);
    builder.AppendRaw(m_type == TYPE_PIPELINE_BARRIER ? FRAGMENT_H : FRAGMENT_I);
    bindingCount = 0;
    return EC_SUCCESS;
}

// Whatever changes the generated source has to enter the key, or two different programs would
// share one. The type has a single bit, so a third type needs a wider field.
void Dummy::AddHashComponents(ProgramKey& key, uint32_t& cursor)
{
    AddHashComponent(key, 1, m_type, cursor);
    AddHashComponent(key, 1, m_layered ? 1 : 0, cursor);
    AddHashComponent(key, VIEW_MASK_BITS, m_subpassInfo.viewMask, cursor);
}

DummyDrawCreateInfo::DummyDrawCreateInfo(uint32_t samples)
{
    m_binding = {0, QUAD_POSITION_BYTES, 0, 0};
    m_attribute = {0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0};
    m_vertexInput = {1, &m_binding, 1, &m_attribute};
    m_inputAssembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    m_rasterization.polygonMode = VK_POLYGON_MODE_FILL;
    m_rasterization.cullMode = VK_CULL_MODE_NONE;
    m_rasterization.lineWidth = 1.0f;
    m_multisample.rasterizationSamples = samples;
    m_colorBlend.rasterizationSamples = static_cast<uint8_t>(samples);
    m_colorBlend.converted = 1;
    // These pointers refer to members of this same object, so it must outlive each use of m_info.
    m_info.pVertexInputState = &m_vertexInput;
    m_info.pInputAssemblyState = &m_inputAssembly;
    m_info.pRasterizationState = &m_rasterization;
    m_info.pMultisampleState = &m_multisample;
    m_info.pColorBlendState = &m_colorBlend;
}

}  // namespace ShaderGenerator
}  // namespace Core
