// The driver's own programs (transfers, clears, resolves, read-backs, the
// dummy draws of barriers): each generator writes the GLSL of one family of
// internal shaders and derives from ProgramBuilder<Gen>, which turns the
// generator's parameters and the caller's pipeline state into a program.
// A program is built once per device and key, kept by the device's internal
// pipeline cache until the device is destroyed; every later request with
// the same key costs a key and one look-up.
//
// A generator replaces a default member of the builder by defining its
// own: the builder reaches every member through GetImpl().  The device is a
// template parameter, since the device lies above this layer.
#ifndef UMD_VULKAN_PIPELINE_INTERNAL_PROGRAM_BUILDER_H
#define UMD_VULKAN_PIPELINE_INTERNAL_PROGRAM_BUILDER_H

#include <vulkan/vulkan_core.h>

#include <cstdint>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/pipeline/blend_state.h"
#include "umd/vulkan/pipeline/internal_layouts.h"
#include "umd/vulkan/pipeline/internal_pipeline_cache.h"
#include "umd/vulkan/pipeline/pipeline.h"
#include "umd/vulkan/renderpass/subpass_info.h"
#include "umd/vulkan/shader/compile/compile_info.h"
#include "umd/vulkan/shader/compile/internal_pipeline_create_info.h"
#include "umd/vulkan/shader/compile/internal_program_key.h"
#include "umd/vulkan/shader/compile/internal_shader_source.h"

namespace Core {

class Program;
class Sampler;

// Attribute of devices that require subgroups of 32 invocations.
constexpr uint32_t DEVICE_ATTRIBUTE_SUBGROUP_SIZE_32 = 0x40;

// What a program's compile request takes of its device.
template <typename DeviceT>
CompileDeviceFacts GetCompileDeviceFacts(const DeviceT& device)
{
    CompileDeviceFacts facts;
    facts.device = &device;
    facts.devMemAllocator = device.GetDevMemAllocator();
    const auto* gpu = device.GetPhysicalDev();
    if (gpu != nullptr) {
        facts.euCount = gpu->GetEuNums();
        facts.maxRegisters = gpu->GetMaxRegisters();
    }
    facts.protectedMemory = device.IsProtectedMemoryEnabled();
    facts.subgroupSize32 = device.IsAttributeEnable(DEVICE_ATTRIBUTE_SUBGROUP_SIZE_32);
    facts.apiMode = device.GetApiMode();
    return facts;
}

namespace ShaderGenerator {

// Which generator a program comes from; 15 fixes the type's 4 bits in the
// key.  The geometry stage's CS3 program takes 0, the one value the
// transfer generators leave free, so that no other key changes.
enum ShaderType : uint32_t {
    SHADER_TYPE_GEOMETRY_CS3 = 0,
    SHADER_TYPE_CLEAR_ATTACHMENT = 1,
    SHADER_TYPE_BLIT_IMAGE = 2,
    SHADER_TYPE_READBACK = 3,
    SHADER_TYPE_COPY_IMAGE = 4,
    SHADER_TYPE_COPY_BUFFER_TO_IMAGE = 5,
    SHADER_TYPE_COPY_IMAGE_TO_BUFFER = 6,
    SHADER_TYPE_CONVERT_YUV_IMAGE = 7,
    SHADER_TYPE_RESOLVE_POST_FRAME = 8,
    SHADER_TYPE_YUV_POST_FRAME = 9,
    SHADER_TYPE_YUV_READBACK = 10,
    SHADER_TYPE_DUMMY = 11,
    SHADER_TYPE_COPY_BUFFER = 12,
    SHADER_TYPE_FILL_BUFFER = 13,
    SHADER_TYPE_GEN_MIPMAP = 14,
    SHADER_TYPE_BUILD_BINNING = 15,
};
constexpr uint32_t SHADER_TYPE_BITS = 4;

// 0 a draw with vertex and fragment stages; a frame shader (1 before the
// frame, 2 after it) has the fragment stage alone.
using FrameShaderMode = uint32_t;

// The pipeline-state part of a graphics key: the sample count (3 bits),
// each colour attachment's write mask (4 bits) and the blend state's flag
// (1 bit) when there is a colour-blend state, and the depth and stencil
// test enables (1 bit each).
void CheckPipelineCreatInfo(const GraphicsPipelineCreateInfo& createInfo);
void GetPipelineMultisampleStateKey(ProgramKey& key, const GraphicsPipelineCreateInfo& createInfo, uint32_t& cursor);
void GetPipelineColorBlendStateKey(ProgramKey& key, const GraphicsPipelineCreateInfo& createInfo, uint32_t& cursor);
void GetPipelineDepthStencilStateKey(ProgramKey& key, const GraphicsPipelineCreateInfo& createInfo, uint32_t& cursor);
// The three state keys in that order.
void GetPipelineCreatInfoKey(ProgramKey& key, const GraphicsPipelineCreateInfo& createInfo, uint32_t& cursor);

// The vertex stage of an internal draw that only places its position: with
// the multiview extension for a multiview subpass and, when layered, the
// instance as the layer (the binning draw starts at the layer's instance,
// and the index travels on with the primitive).
void AppendPositionVertexStage(SourceBuilderInternal<2048>& builder, bool multiview, bool layered);

template <typename Gen>
class ProgramBuilder {
public:
    ProgramBuilder(ShaderType type, uint32_t activeMask, FrameShaderMode frameShaderMode, bool constOutput)
        : m_shaderType(type), m_activeMask(activeMask), m_frameShaderMode(frameShaderMode), m_constOutput(constOutput)
    {
    }

    // The program of the generator's parameters on `device`, built and
    // cached at the first request; null with the failure's code otherwise.
    template <typename DeviceT>
    ErrorCode Build(const DeviceT& device, const GraphicsPipelineCreateInfo& createInfo, const Program*& out);
    template <typename DeviceT>
    ErrorCode Build(const DeviceT& device, const VkComputePipelineCreateInfo& createInfo, const Program*& out);

    // The key text; false for a key longer than the key can hold.
    bool GetPipelineKey(char (&text)[INTERNAL_PIPELINE_KEY_SIZE], const GraphicsPipelineCreateInfo& createInfo)
    {
        ProgramKey key = {};
        uint32_t cursor = 0;
        GetShaderKey(key, cursor);
        GetPipelineCreatInfoKey(key, createInfo, cursor);
        return FinishKey(key, cursor, text);
    }
    bool GetPipelineKey(char (&text)[INTERNAL_PIPELINE_KEY_SIZE], const VkComputePipelineCreateInfo&)
    {
        ProgramKey key = {};
        uint32_t cursor = 0;
        GetShaderKey(key, cursor);
        return FinishKey(key, cursor, text);
    }
    void GetShaderKey(ProgramKey& key, uint32_t& cursor)
    {
        AddHashComponent(key, SHADER_TYPE_BITS, m_shaderType, cursor);
        GetImpl().AddHashComponents(key, cursor);
    }

    Gen& GetImpl() { return static_cast<Gen&>(*this); }
    bool IsFrameShader() const { return m_frameShaderMode != 0; }
    uint32_t GetStencilMode() const { return m_stencilMode; }
    const Sampler* GetSampler() const { return nullptr; }
    uint32_t GetOutputRtMask() const { return m_activeMask; }
    bool IsFp16NeedSuppress() const { return true; }
    ErrorCode BuildVertexShader(SourceBuilderInternal<2048>& builder)
    {
        return BuildVertexShaderInternal(m_vertexInfo, builder);
    }

protected:
    ShaderType m_shaderType;
    uint32_t m_activeMask;
    FrameShaderMode m_frameShaderMode;
    bool m_constOutput;
    bool m_keepGlsl = false;
    // A compute program keeps its compiled container (GetKeptBinary).
    bool m_keepBinary = false;
    VertexInfo m_vertexInfo{};
    SubpassInfo m_subpassInfo{};
    uint32_t m_prefetchMode = INTERNAL_PREFETCH_NONE;
    // 2: the program writes stencil values read back, not fragment outputs.
    uint32_t m_stencilMode = 0;

private:
    static bool FinishKey(ProgramKey& key, uint32_t cursor, char (&text)[INTERNAL_PIPELINE_KEY_SIZE])
    {
        // The end marker: keys that differ only in trailing zero
        // components still differ.
        AddHashComponent(key, 1, 1, cursor);
        if (cursor > PROGRAM_KEY_BITS) {
            return false;
        }
        TransU64ArrToCharArr(key, text, cursor);
        return true;
    }

    // The key of the create info and, on a hit, the cached program: true
    // when the build ends there, with `result` its code.
    template <typename DeviceT, typename CreateInfo>
    bool LookUp(const DeviceT& device, const CreateInfo& createInfo, char (&text)[INTERNAL_PIPELINE_KEY_SIZE],
                const Program*& out, ErrorCode& result)
    {
        out = nullptr;
        result = EC_FAILURE;
        if (!GetPipelineKey(text, createInfo)) {
            return true;
        }
        const void* hit = InternalPipelineCache::GetPipeline(device, text);
        if (hit == nullptr) {
            return false;
        }
        out = static_cast<const Pipeline*>(hit)->GetProgram();
        result = EC_SUCCESS;
        return true;
    }

    // What every internal create info takes from the builder.
    InternalPipelineCreateInfo CommonCreateInfo(const void* createInfo, PipelineLayout* layout)
    {
        InternalPipelineCreateInfo info;
        info.createInfo = createInfo;
        info.frameShaderMode = m_frameShaderMode;
        info.activeMask = m_activeMask;
        info.outputRtMask = GetImpl().GetOutputRtMask();
        info.subpassInfo = &m_subpassInfo;
        info.isGlsl = m_keepGlsl;
        info.layout = layout;
        info.stencilMode = m_stencilMode;
        info.keepBinary = m_keepBinary;
        return info;
    }

    template <typename DeviceT>
    ErrorCode CreateAndCache(const DeviceT& device, const char (&text)[INTERNAL_PIPELINE_KEY_SIZE],
                             const InternalPipelineCreateInfo& info, PipelineLayout* layout, const Program*& out);
};

template <typename Gen>
template <typename DeviceT>
ErrorCode ProgramBuilder<Gen>::CreateAndCache(const DeviceT& device, const char (&text)[INTERNAL_PIPELINE_KEY_SIZE],
                                              const InternalPipelineCreateInfo& info, PipelineLayout* layout,
                                              const Program*& out)
{
    const HostMemAllocator& allocator = device.GetHostMemAllocator();
    Pipeline* pipeline = allocator.template NewObject<Pipeline>(GetCompileDeviceFacts(device),
                                                                GetBlendDeviceFacts(device), allocator, nullptr,
                                                                ApiMode::VULKAN);
    if (pipeline == nullptr) {
        DestroyPipelineLayout(layout, allocator);
        return EC_OUT_OF_HOST_MEMORY;
    }
    // The pipeline owns the layout from here on, whatever Init says.
    ErrorCode result = pipeline->Init(info);
    if (result != EC_SUCCESS) {
        allocator.DeleteObject(pipeline);
        return result;
    }
    void* cached = pipeline;
    result = InternalPipelineCache::SetPipeline(device, text, cached);
    if (result != EC_SUCCESS) {
        allocator.DeleteObject(pipeline);
        return result;
    }
    // Another thread may have stored the key first: the cache then hands
    // back its pipeline and deleted this one.
    out = static_cast<Pipeline*>(cached)->GetProgram();
    return EC_SUCCESS;
}

template <typename Gen>
template <typename DeviceT>
ErrorCode ProgramBuilder<Gen>::Build(const DeviceT& device, const GraphicsPipelineCreateInfo& createInfo,
                                     const Program*& out)
{
    char text[INTERNAL_PIPELINE_KEY_SIZE] = {};
    if (ErrorCode found = EC_SUCCESS; LookUp(device, createInfo, text, out, found)) {
        return found;
    }
    const HostMemAllocator scratch;
    SourceBuilderInternal<2048> fragmentBuilder(scratch);
    uint32_t bindingCount = 0;
    ErrorCode result = GetImpl().BuildFragmentShader(fragmentBuilder, bindingCount);
    if (result != EC_SUCCESS) {
        return result;
    }
    InternalPipelineStage stages[2] = {{VK_SHADER_STAGE_FRAGMENT_BIT, nullptr, 0},
                                       {VK_SHADER_STAGE_VERTEX_BIT, nullptr, 0}};
    SpvBinary* vertexBinary = nullptr;
    SpvBinary* fragmentBinary = nullptr;
    // The binaries live until the pipeline has taken their code.
    const Cleanup cleanup(scratch, vertexBinary, fragmentBinary);
    OutputInfo fragmentOut = {&fragmentBinary, &stages[0].code, &stages[0].codeSize};
    result = GetSource(m_keepGlsl, scratch, fragmentBuilder, GLSLANG_STAGE_FRAGMENT, fragmentOut);
    if (result != EC_SUCCESS) {
        return result;
    }
    uint32_t stageCount = 1;
    SourceBuilderInternal<2048> vertexBuilder(scratch);
    if (!GetImpl().IsFrameShader()) {
        result = GetImpl().BuildVertexShader(vertexBuilder);
        if (result != EC_SUCCESS) {
            return result;
        }
        stageCount = 2;
        OutputInfo vertexOut = {&vertexBinary, &stages[1].code, &stages[1].codeSize};
        result = GetSource(m_keepGlsl, scratch, vertexBuilder, GLSLANG_STAGE_VERTEX, vertexOut);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    const HostMemAllocator& allocator = device.GetHostMemAllocator();
    PipelineLayout* layout = nullptr;
    if (bindingCount != 0) {
        layout = m_shaderType == SHADER_TYPE_CONVERT_YUV_IMAGE || m_shaderType == SHADER_TYPE_YUV_READBACK
                     ? CreatePipelineLayoutForYuv(allocator, GetImpl().GetSampler())
                     : CreatePipelineLayout(allocator, bindingCount);
        if (layout == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    InternalPipelineCreateInfo info = CommonCreateInfo(&createInfo, layout);
    info.pipelineKind = PROGRAM_KIND_GRAPHICS;
    info.stageCount = stageCount;
    info.stages = stages;
    info.readbackDraw = m_shaderType == SHADER_TYPE_READBACK;
    info.fp16Suppress = GetImpl().IsFp16NeedSuppress();
    info.resolvePostFrame = m_shaderType == SHADER_TYPE_RESOLVE_POST_FRAME;
    info.constOutput = m_constOutput;
    info.graphicsInternal = true;
    info.prefetchMode = m_prefetchMode;
    return CreateAndCache(device, text, info, layout, out);
}

template <typename Gen>
template <typename DeviceT>
ErrorCode ProgramBuilder<Gen>::Build(const DeviceT& device, const VkComputePipelineCreateInfo& createInfo,
                                     const Program*& out)
{
    char text[INTERNAL_PIPELINE_KEY_SIZE] = {};
    if (ErrorCode found = EC_SUCCESS; LookUp(device, createInfo, text, out, found)) {
        return found;
    }
    const HostMemAllocator scratch;
    SourceBuilderInternal<2048> builder(scratch);
    ErrorCode result = GetImpl().BuildComputeShader(builder);
    if (result != EC_SUCCESS) {
        return result;
    }
    InternalPipelineStage stage = {VK_SHADER_STAGE_COMPUTE_BIT, nullptr, 0};
    SpvBinary* binary = nullptr;
    const Cleanup cleanup(scratch, binary);
    OutputInfo output = {&binary, &stage.code, &stage.codeSize};
    result = GetSource(m_keepGlsl, scratch, builder, GLSLANG_STAGE_COMPUTE, output);
    if (result != EC_SUCCESS) {
        return result;
    }
    const HostMemAllocator& allocator = device.GetHostMemAllocator();
    PipelineLayout* layout = m_shaderType == SHADER_TYPE_BUILD_BINNING
                                 ? CreatePipelineLayoutForBuildBinning(allocator)
                                 : CreatePipelineLayout(allocator);
    if (layout == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    InternalPipelineCreateInfo info = CommonCreateInfo(&createInfo, layout);
    info.pipelineKind = PROGRAM_KIND_COMPUTE;
    info.stageCount = 1;
    info.stages = &stage;
    return CreateAndCache(device, text, info, layout, out);
}

}  // namespace ShaderGenerator
}  // namespace Core

#endif
