/*
 * Generates the GLSL text of two compute shaders, one copying buffer elements and one filling
 * them. BuildComputeShader clears the builder and appends the fragments in order, putting in the
 * work group size and, for the copy, the element type. AddHashComponents puts those same values
 * into the program key, so a new value that changes the text has to be added there as well, or
 * different shaders would share a key.
 */
#include "umd/vulkan/transfer/buffer_programs.h"

namespace Core {
namespace ShaderGenerator {

namespace {

constexpr uint32_t LOCAL_SIZE_BITS = 31;

// The copy: A, B with the local sizes, then C and D with the element
// type.  The source is read through its texel format, the destination
// written as an array of the element type.
constexpr const char* COPY_A =
    "#version 320 es\n"
    "#extension GL_EXT_shader_8bit_storage : require\n"
    "precision highp float;\n"
    "precision highp int;\n";
constexpr const char* COPY_B = "layout(local_size_x = %u, local_size_y = %u, local_size_z = %u) in;\n";
// The three words are matched by position with the m_params that CopyBufferInternal fills. The
// sampler yields a uint for either element width, and std430 packs the uint8_t elements one byte
// apart.
constexpr const char* COPY_C =
    "layout(set = 0, binding = 0) uniform highp usamplerBuffer source;\n"
    "layout(std430, set = 2, binding = 0) buffer Destination\n"
    "{\n"
    "   %s elements[];\n"
    "} destination;\n"
    "layout(push_constant) uniform Parameters\n"
    "{\n"
    "   uint sourceOffset;\n"
    "   uint destinationOffset;\n"
    "   uint count;\n"
    "} parameters;\n";
// The placeholder is a conversion from the fetched uint to the element type, so it has to name the
// same type as the array in COPY_C.
constexpr const char* COPY_D =
    "void main()\n"
    "{\n"
    "   uint i = gl_GlobalInvocationID.x;\n"
    "   if (i >= parameters.count) {\n"
    "      return;\n"
    "   }\n"
    "   uint element = texelFetch(source, int(parameters.sourceOffset + i)).x;\n"
    "   destination.elements[parameters.destinationOffset + i] = %s(element);\n"
    "}\n";

// The fill: E, F with the local sizes, G.
constexpr const char* FILL_E =
    "#version 320 es\n"
    "precision highp float;\n"
    "precision highp int;\n";
constexpr const char* FILL_F = COPY_B;
// The order differs from the copy's: offset, count, value.
constexpr const char* FILL_G =
    "layout(std430, set = 2, binding = 0) buffer Destination\n"
    "{\n"
    "   uint elements[];\n"
    "} destination;\n"
    "layout(push_constant) uniform Parameters\n"
    "{\n"
    "   uint offset;\n"
    "   uint count;\n"
    "   uint value;\n"
    "} parameters;\n"
    "void main()\n"
    "{\n"
    "   uint i = gl_GlobalInvocationID.x;\n"
    "   if (i < parameters.count) {\n"
    "      destination.elements[parameters.offset + i] = parameters.value;\n"
    "   }\n"
    "}\n";

// Anything but R32_UINT is treated as bytes, so callers should pass only the two formats that
// GetBufferElements returns.
const char* ElementType(Format format)
{
    return format == VK_FORMAT_R32_UINT ? "uint" : "uint8_t";
}

}  // namespace

VkComputePipelineCreateInfo BufferProgramCreateInfo()
{
    VkComputePipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    return info;
}

CopyBuffer::CopyBuffer(uint32_t localSizeX, uint32_t localSizeY, uint32_t localSizeZ, Format elementFormat)
    : ProgramBuilder(SHADER_TYPE_COPY_BUFFER, 1, 0, false), m_localSize{localSizeX, localSizeY, localSizeZ},
      m_elementFormat(elementFormat)
{
}

ErrorCode CopyBuffer::BuildComputeShader(SourceBuilderInternal<2048>& builder)
{
    // Clears text left from an earlier use of the builder.
    builder.Reset();
    builder.AppendRaw(COPY_A);
    builder.Append(COPY_B, m_localSize[0], m_localSize[1], m_localSize[2]);
    builder.Append(COPY_C, ElementType(m_elementFormat));
    builder.Append(COPY_D, ElementType(m_elementFormat));
    // The appends are not tested one by one; a failure in any of them shows up here.
    return builder.IsFailed() ? EC_OUT_OF_HOST_MEMORY : EC_SUCCESS;
}

void CopyBuffer::AddHashComponents(ProgramKey& key, uint32_t& cursor)
{
    // The cursor is passed by reference from one component to the next, so the order fixes where
    // each value lands in the key.
    for (uint32_t size : m_localSize) {
        AddHashComponent(key, LOCAL_SIZE_BITS, size, cursor);
    }
    AddHashComponentForViewFormat(key, m_elementFormat, cursor);
}

FillBuffer::FillBuffer(uint32_t localSizeX, uint32_t localSizeY, uint32_t localSizeZ)
    : ProgramBuilder(SHADER_TYPE_FILL_BUFFER, 1, 0, false), m_localSize{localSizeX, localSizeY, localSizeZ}
{
}

ErrorCode FillBuffer::BuildComputeShader(SourceBuilderInternal<2048>& builder)
{
    builder.Reset();
    // Needs no 8-bit storage extension, because the fill writes only 32-bit elements.
    builder.AppendRaw(FILL_E);
    builder.Append(FILL_F, m_localSize[0], m_localSize[1], m_localSize[2]);
    builder.AppendRaw(FILL_G);
    return builder.IsFailed() ? EC_OUT_OF_HOST_MEMORY : EC_SUCCESS;
}

void FillBuffer::AddHashComponents(ProgramKey& key, uint32_t& cursor)
{
    for (uint32_t size : m_localSize) {
        AddHashComponent(key, LOCAL_SIZE_BITS, size, cursor);
    }
}

}  // namespace ShaderGenerator
}  // namespace Core
