// PLACEHOLDER (pipelines, programs, shader stages and descriptor sets): the
// objects that recording reads are built by later work.  Until then each is
// the thinnest record that answers the questions recording asks of it,
// with the members named as the recording code calls them; their creation,
// caching and table building come with their own subsystems, which replace
// this header.
#ifndef UMD_VULKAN_CMDBUF_PIPELINE_PLACEHOLDER_H
#define UMD_VULKAN_CMDBUF_PIPELINE_PLACEHOLDER_H

#include <array>
#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/desc/payload_encoder.h"
#include "umd/utils/core/clear_rect.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/vector.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/cmdbuf/recording_layouts.h"
#include "umd/vulkan/pipeline/dynamic_state.h"
#include "umd/vulkan/pipeline/pipeline_info.h"
#include "umd/vulkan/renderpass/subpass_info.h"
#include "umd/vulkan/resource/buffer.h"
#include "umd/vulkan/resource/descriptor_set.h"
#include "umd/vulkan/resource/pipeline_layout.h"
#include "umd/vulkan/shader/shader_kind.h"

namespace Core {

class CommandListPool;
class CommandMemAllocator;
class Device;
struct ResourceInfo;
struct ConstFoldingMergeInfo;
struct DispatchParam;

// Kinds of bound pipeline: 0 graphics, 1 compute, 2 ray tracing, 3
// subpass shading, 4 a record no bind point selects, 5 none.
enum PipelineKind : uint32_t {
    PIPELINE_KIND_GRAPHICS = 0,
    PIPELINE_KIND_COMPUTE = 1,
    PIPELINE_KIND_RAY_TRACING = 2,
    PIPELINE_KIND_SUBPASS_SHADING = 3,
    PIPELINE_KIND_UNSELECTED = 4,
    PIPELINE_KIND_NONE = 5,
};
constexpr uint32_t PIPELINE_KIND_RECORDS = 5;

using PipelineBindPoint = uint32_t;
constexpr PipelineBindPoint BIND_POINT_SUBPASS_SHADING = 1000369003;

// Graphics and compute stages of a program, in stage-mask bit order, are
// the first kinds of the program's shader kinds.
constexpr uint32_t SHADER_KINDS = SHADER_KIND_SUBPASS_SHADING;

// PLACEHOLDER (pipelines): what recording reads of a pipeline beyond its
// state record.  Pipeline creation decides these; the stand-in keeps them
// as plain fields until it does.
struct PipelineRecordingExtras {
    // The dynamic-state PSO words a pipeline whose dynamic states all
    // patch the PSO hands over at bind.
    uint32_t staticDynStateData[8] = {};
    bool xfbExtended = false;
};

struct FragmentShaderInfo {
    bool prefetch = false;
    bool forcesSampleShading = false;
    bool loadsTileData = false;
    uint8_t compressPrimitiveId = 0;
    bool attachmentRead = false;
};

struct ComputeShaderInfo {
    bool flush = false;
    // Byte offsets in the resource table of the implicit global-offset and
    // group-id kernel arguments; 0xFFFF when the kernel has none.
    uint16_t globalOffsetArg = 0xFFFF;
    uint16_t groupIdArg = 0xFFFF;
};

struct VertexShaderInfo {
    // The vertex stage reads the draw's parameters (base vertex, base
    // instance, draw index) from the internal uniform block.
    bool drawParameters = false;
};

struct RayQueryInfo {
    uint32_t hitNumPerRay = 0;
    uint8_t hitGroupIndicators = 0;
};

struct VariantInfo {
    uint32_t tlsSize = 0;
    uint32_t wlsSize = 0;
    uint64_t tsdWord = 0;
    uint32_t tlsUsage = 0;
    uint32_t stageMask = 0;
    uint64_t psoAddress = 0;
    FragmentShaderInfo fragment;
    ComputeShaderInfo compute;
    VertexShaderInfo vertex;
};

struct ProgramInfo {
    uint32_t stageMask = 0;
    uint32_t urtFlags = 0;            // bit 1 push constants, bit 2 miscellaneous block
    uint32_t variantPayloadFlag = 0;
    uint32_t generation = 0;
    uint32_t commandAreaDirtyBits = 0;
    uint8_t rayQuery = 0;
    uint64_t anyHitInfoAddress = 0;
    uint32_t descriptorSetMask = 0;
    uint8_t fsRateFlags[2] = {};
    // The program keeps its two highest vertex bindings for itself: draws
    // copy only the bindings below them.
    bool internalVertexBindings = false;
};

// What a compute dispatch learns of the workgroups it launches.
struct ClWorkgroupData {
    uint32_t taskCount = 0;
    uint32_t invocations = 0;
    bool barrier = false;
};

// One shader stage of a program.
class Shader {
public:
    RayQueryInfo GetRayQueryInfo() const { return rayQuery; }
    RayQueryInfo rayQuery;
};

class ComputeShader : public Shader {
public:
    // Writes the job's dimensions, split positions, task split and base
    // group into the command area's compute job: 3, with nothing written,
    // when the counts do not fit the dimensions word.
    ErrorCode SetComputeDimension(const Device& device, PayloadEncoder<1, CommandListPool>& encoder,
                                  const DispatchParam& param, uint32_t variant, ClWorkgroupData* data) const;
    // PLACEHOLDER (shader stages): the internal compute uniforms of a
    // dispatch are written by the compute stage; nothing yet.
    ErrorCode BuildInternalComputeUniform(PayloadEncoder<1, CommandListPool>&, const DispatchParam&) const
    {
        return EC_SUCCESS;
    }
    ComputeShaderInfo GetInfo(uint32_t variant) const;

    uint32_t localSize[3] = {1, 1, 1};
    bool barrier = false;
    const class Program* program = nullptr;
};

constexpr uint32_t PLACEHOLDER_VARIANTS = 4;

// What a draw selects its program variant from: the bound sets' selection
// data and a flag byte (bit 0 the pipeline blends in its shader, bit 1
// transform feedback runs).
struct VariantSelectInfo {
    const void* data = nullptr;
    uint8_t flags = 0;
};

class Program {
public:
    explicit Program(HostMemAllocator& allocator)
        : m_payloads{Utils::Vector<unsigned int>(allocator), Utils::Vector<unsigned int>(allocator),
                     Utils::Vector<unsigned int>(allocator), Utils::Vector<unsigned int>(allocator)}
    {
        compute.program = this;
    }

    const ProgramInfo& GetInfo() const { return info; }
    PipelineKind GetPipelineKind() const { return kind; }
    PipelineLayout* GetPipelineLayout() const { return layout; }
    // PLACEHOLDER (programs): variant selection from the bound sets comes
    // with the programs; the selected variant is a plain field.
    uint32_t GetVariant(const void*) const { return selectedVariant; }
    uint32_t GetVariant(const VariantSelectInfo&) const { return selectedVariant; }
    const VariantInfo& GetVariantInfo(uint32_t variant) const { return variants[variant % PLACEHOLDER_VARIANTS]; }
    const Utils::Vector<unsigned int>& GetVariantPayloads(uint32_t variant) const
    {
        return m_payloads[variant % PLACEHOLDER_VARIANTS];
    }
    Utils::Vector<unsigned int>& VariantPayloads(uint32_t variant) { return m_payloads[variant % PLACEHOLDER_VARIANTS]; }
    FragmentShaderInfo GetFragmentShaderInfo(uint32_t variant) const { return GetVariantInfo(variant).fragment; }
    VertexShaderInfo GetVertexShaderInfo(uint32_t variant) const { return GetVariantInfo(variant).vertex; }
    const ComputeShader* GetComputeShader() const { return kind == PIPELINE_KIND_COMPUTE ? &compute : nullptr; }
    const Shader* GetGraphicShader(ShaderKind stage) const
    {
        return stage < SHADER_KIND_COMPUTE && (info.stageMask & (1U << stage)) != 0 ? &stages[stage] : nullptr;
    }

    // PLACEHOLDER (programs): the resource-mapping and shader-binding
    // tables of a kind are built by the program; nothing is written yet.
    template <PipelineKind K>
    ErrorCode BuildRmu(GpuRmu&, PayloadEncoder<1, CommandListPool>&, ResourceInfo&, CommandMemAllocator&,
                       ConstFoldingMergeInfo&) const
    {
        return EC_SUCCESS;
    }
    template <PipelineKind K>
    ErrorCode BuildSbd(PayloadEncoder<1, CommandListPool>&, CommandMemAllocator&, uint32_t&, ResourceInfo&) const
    {
        return EC_SUCCESS;
    }

    ProgramInfo info;
    PipelineKind kind = PIPELINE_KIND_GRAPHICS;
    PipelineLayout* layout = nullptr;
    uint32_t selectedVariant = 0;
    std::array<VariantInfo, PLACEHOLDER_VARIANTS> variants{};
    std::array<Shader, SHADER_KIND_COMPUTE> stages{};
    ComputeShader compute;

private:
    Utils::Vector<unsigned int> m_payloads[PLACEHOLDER_VARIANTS];
};

class Pipeline {
public:
    explicit Pipeline(HostMemAllocator& allocator) : m_payloads(allocator), m_psoPayloads(allocator) {}

    const Utils::Vector<unsigned int>& GetPayloads() const { return m_payloads; }
    const Utils::Vector<unsigned int>& GetPsoPayloads() const { return m_psoPayloads; }
    Utils::Vector<unsigned int>& Payloads() { return m_payloads; }
    Utils::Vector<unsigned int>& PsoPayloads() { return m_psoPayloads; }
    const Program* GetProgram() const { return program; }
    const PipelineInfo& GetInfo() const { return info; }
    const PipelineRecordingExtras& GetRecordingExtras() const { return extras; }
    bool IsBlendEnable() const { return blendEnable; }
    // The pipeline blends in its fragment shader.
    bool HasBlendShader() const { return blendShader; }
    // PLACEHOLDER (pipelines): selecting a variant rebuilds the pipeline's
    // per-variant state; the stand-in only remembers the variant.
    void UpdateVariant(uint32_t variant) { info.variant = variant; }
    uint32_t GetDirtyFlag() const { return dirty; }
    void CleanDirtyFlag(uint32_t mask) { dirty &= ~mask; }
    void SetDirty() { dirty |= 0x40013U; }
    const void* GetPreBinningPso() const { return preBinningPso; }
    // PLACEHOLDER (pipelines): the GLES pipeline state is refreshed and
    // its words appended by the pipeline; both do nothing yet.
    ErrorCode FlushState() { return EC_SUCCESS; }
    template <typename Encoder>
    void FlushPayloads(Encoder&) const
    {
    }

    PipelineInfo info;
    PipelineRecordingExtras extras;
    const Program* program = nullptr;
    bool blendEnable = false;
    bool blendShader = false;
    uint32_t dirty = 0;
    uint8_t preBinningPso[660] = {};

private:
    Utils::Vector<unsigned int> m_payloads;
    Utils::Vector<unsigned int> m_psoPayloads;
};

}  // namespace Core

#endif
