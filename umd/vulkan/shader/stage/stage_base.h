// The common base of every hardware stage: what all stages read of their
// chunk the same way (internal uniforms, resource-mapping slices, register
// figures, texture usage, the set layouts of callers without an
// application layout) and what they hand to the program and the table
// builders.  Stage classes add their own descriptors around CommonInit and
// shadow GetVariant and GetEbinInfo with variant-aware versions; the base
// has no virtual operations.
#ifndef UMD_VULKAN_SHADER_STAGE_STAGE_BASE_H
#define UMD_VULKAN_SHADER_STAGE_STAGE_BASE_H

#include <cstdint>

#include "platform/compiler/cmpbe_api.h"
#include "umd/mmngr/device_memory.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/shader/stage/const_folding.h"
#include "umd/vulkan/shader/stage/shader_kind.h"
#include "umd/vulkan/shader/stage/stage_interface.h"
#include "umd/vulkan/shader/stage/stage_records.h"
#include "umd/vulkan/shader/stage/stage_set_layouts.h"
#include "umd/vulkan/shader/stage/stage_textures.h"
#include "umd/vulkan/shader/stage/stage_uniforms.h"
#include "umd/vulkan/shader/stage/table_builders.h"

namespace Core {

class PipelineLayout;

// Ray-query usage of a stage.
struct RayQueryInfo {
    uint32_t hitNumPerRay = 0;
    uint8_t hitGroupIndicators = 0;
};

// Resource-mask bits of the GLES vertex and fragment stages that use
// registers.
constexpr uint32_t RESOURCE_MASK_GLES_VERTEX_REGISTERS = 0x20;
constexpr uint32_t RESOURCE_MASK_GLES_FRAGMENT_REGISTERS = 0x40;
// Where a copied interface uniform buffer lives in pipeline memory.
constexpr uint32_t INTERFACE_UBO_COPY_USAGE = 4;

// A register count as the stage descriptors hold it: a multiple of 8.
constexpr uint32_t GetNumRegister(uint32_t registerCount)
{
    return (registerCount + 7) & ~7U;
}

// Raises a TLS size kept as a base-2 logarithm to cover `tlsSize` bytes.
inline void UpdateTlsSize(uint32_t tlsSize, uint32_t& tlsSizeLog2)
{
    if (tlsSize == 0) {
        return;
    }
    uint32_t n = 0;
    while (n < 32 && (uint64_t{1} << n) < tlsSize) {
        ++n;
    }
    tlsSizeLog2 = n > tlsSizeLog2 ? n : tlsSizeLog2;
}

class Shader {
public:
    // What one CommonInit reads and fills; everything is borrowed.
    // `targetSlices` backs the target's slice list.
    template <typename Memory>
    struct CommonInitInfo {
        const cmpbe_chunk_CMMN* common = nullptr;
        const cmpbe_chunk_EBIN* executable = nullptr;
        Memory* pipelineMemory = nullptr;
        ProgramStageInfo* programInfo = nullptr;
        EbinInfo* target = nullptr;
        RmuSliceVector* targetSlices = nullptr;
        uint32_t* tlsSize = nullptr;
        const PipelineLayout* pipelineLayout = nullptr;
    };

    Shader(ShaderKind kind, const HostMemAllocator& allocator, ApiMode mode)
        : m_kind(kind),
          m_allocator(allocator),
          m_outputVariables(m_allocator),
          m_srvsOutputVariables(m_allocator),
          m_ebinSlices(m_allocator),
          m_apiMode(mode),
          m_textureUsageInfos(m_allocator)
    {
    }
    // The plain variant's folding chain is the base's; other variants'
    // chains belong to the stage that built them.
    ~Shader() { FreeConstFoldingNode(m_ebinInfo.constFoldingNode, m_allocator); }
    Shader(const Shader&) = delete;
    Shader& operator=(const Shader&) = delete;

    // The full form: set layouts (outside the Vulkan flavour), slices,
    // register figures, resource mask, TLS size and texture usage of one
    // executable.  Each step's error is returned at once; what was filled
    // stays for the destructor.
    template <typename Memory>
    ErrorCode CommonInit(const CommonInitInfo<Memory>& info, const PureSamplerInfo* pure);
    // The short form over the stage's own figures: internal uniforms first.
    template <typename Memory>
    ErrorCode CommonInit(const cmpbe_chunk_CMMN& common, const cmpbe_chunk_EBIN& executable, Memory& memory,
                         ProgramStageInfo& programInfo, uint32_t& tlsSizeLog2, const PipelineLayout* layout);
    // Reads the stage's internal uniforms and publishes their masks to the
    // program.
    template <typename Memory>
    ErrorCode ProcInternalUniforms(const cmpbe_chunk_CMMN& common, Memory& memory, ProgramStageInfo& programInfo);

    // Fixed samplers and filter info (the caller owns what they return).
    static ErrorCode FillPureSamplerInfo(const HostMemAllocator& allocator, const cmpbe_chunk_SSYM& pureSamplers,
                                         PureSamplerInfo*& out)
    {
        return Core::FillPureSamplerInfo(allocator, pureSamplers, out);
    }
    ErrorCode BuildAdvancedTextureFilterInfo(const cmpbe_chunk_CMMN& common, const cmpbe_chunk_CATF* catf,
                                             const PipelineLayout* layout, AdvancedTextureFilterInfo*& out) const
    {
        return Core::BuildAdvancedTextureFilterInfo(m_allocator, m_kind, m_apiMode, common, catf, layout, out);
    }
    ErrorCode GenerateDescriptorSetLayout(DescriptorSetLayout** (&table)[SHADER_KIND_COUNT],
                                          const cmpbe_chunk_CMMN& common, const PureSamplerInfo* pure,
                                          bool shortLocations) const
    {
        return Core::GenerateDescriptorSetLayout(m_allocator, m_kind, m_apiMode, table, common, pure,
                                                 shortLocations);
    }
    ErrorCode FillRmuSlices(const cmpbe_chunk_EBIN& executable, const cmpbe_chunk_SSYM& uniforms,
                            RmuSliceVector& out, ApiModeInfo mode, uint32_t* setMask) const
    {
        return Core::FillRmuSlices(executable, uniforms, m_kind, out, mode, setMask);
    }

    // Copies the interface buffer's image into a new pipeline-memory block
    // and points the buffer at it; 2 (buffer unchanged) when there is none.
    template <typename Memory>
    static ErrorCode ReAllocInterfaceUniform(Memory& memory, InterfaceUbo& ubo);

    const InterfaceUbo& GetInterfaceUbo() const { return m_interfaceUbo; }
    const VariableVector& GetOutputVariables() const { return m_outputVariables; }
    const VariableVector& GetSRVSOutputVariables() const { return m_srvsOutputVariables; }
    const InternalUniformInfo& GetInternalUniformInfo() const { return m_internalUniformInfo; }
    const EbinInfo& GetNonVariantEbinInfo() const { return m_ebinInfo; }
    const EbinInfo& GetEbinInfo(uint32_t) const { return m_ebinInfo; }
    template <typename Select>
    uint32_t GetVariant(const Select&) const
    {
        return 0;
    }
    RayQueryInfo GetRayQueryInfo() const { return m_rayQueryInfo; }
    const TextureUsageVector& GetTextureUsageInfos() const { return m_textureUsageInfos; }
    bool IsSeperate() const { return m_seperate; }
    ShaderKind GetKind() const { return m_kind; }
    ApiMode GetApiMode() const { return m_apiMode; }
    uint32_t GetResourceMask() const { return m_internalUniformInfo.resourceMask; }

protected:
    friend struct ShaderTestAccess;

    InterfaceUbo m_interfaceUbo;
    ShaderKind m_kind;
    HostMemAllocator m_allocator;
    VariableVector m_outputVariables;
    VariableVector m_srvsOutputVariables;
    InternalUniformInfo m_internalUniformInfo;
    EbinInfo m_ebinInfo;
    RmuSliceVector m_ebinSlices;
    RayQueryInfo m_rayQueryInfo;
    uint32_t m_constFoldingMaxMergeCount = 1;
    // The descriptor sets the folding programs read, by set number.
    unsigned m_constFoldingSetMask = 0;
    ApiMode m_apiMode;
    TextureUsageVector m_textureUsageInfos;
    bool m_hasVariants = false;
    bool m_seperate = false;
};

// ---- implementation ------------------------------------------------------------

template <typename Memory>
ErrorCode Shader::ProcInternalUniforms(const cmpbe_chunk_CMMN& common, Memory& memory, ProgramStageInfo& programInfo)
{
    const ErrorCode result = LoadInternalUniforms(m_kind, m_internalUniformInfo, common.uniforms, memory,
                                                  {m_apiMode, programInfo.shortLocations});
    if (result != EC_SUCCESS) {
        return result;
    }
    programInfo.programUrtMask |= m_internalUniformInfo.urtMask;
    if (m_internalUniformInfo.csharpCount != 0) {
        programInfo.hasConstantBuffers = true;
    }
    return EC_SUCCESS;
}

template <typename Memory>
ErrorCode Shader::CommonInit(const CommonInitInfo<Memory>& info, const PureSamplerInfo* pure)
{
    if (info.common == nullptr || info.executable == nullptr || info.programInfo == nullptr ||
        info.target == nullptr || info.targetSlices == nullptr || info.tlsSize == nullptr) {
        return EC_FAILURE;
    }
    const cmpbe_chunk_CMMN& common = *info.common;
    const cmpbe_chunk_EBIN& executable = *info.executable;
    ProgramStageInfo& program = *info.programInfo;
    ErrorCode result = EC_SUCCESS;
    if (m_apiMode != ApiMode::VULKAN && program.descriptorSetLayouts != nullptr) {
        result = GenerateDescriptorSetLayout(*program.descriptorSetLayouts, common, pure, program.shortLocations);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    result = FillRmuSlices(executable, common.uniforms, *info.targetSlices, {m_apiMode, program.shortLocations},
                           &m_internalUniformInfo.resourceMask);
    if (result != EC_SUCCESS) {
        return result;
    }
    info.target->rmuSlices = info.targetSlices->Data();
    info.target->rmuSliceCount = static_cast<uint32_t>(info.targetSlices->Size());
    info.target->registerCount = GetNumRegister(executable.register_count);
    if (info.pipelineMemory != nullptr) {
        // A target built before (a re-run on the same record) gives its
        // chain back first, so that none is lost.
        FreeConstFoldingNode(info.target->constFoldingNode, m_allocator);
        info.target->constFoldingNode = nullptr;
        BuildConstFoldingNodeInfo folding;
        folding.allocator = &m_allocator;
        folding.executable = &executable;
        folding.pipelineLayout = info.pipelineLayout;
        folding.setMask = &m_constFoldingSetMask;
        folding.kind = m_kind;
        folding.apiMode = m_apiMode;
        folding.mergeCount = m_constFoldingMaxMergeCount;
        unsigned registers = info.target->registerCount;
        result = BuildConstFoldingNode(folding, *info.pipelineMemory, info.target->constFoldingNode, registers);
        if (result != EC_SUCCESS) {
            return result;
        }
        info.target->registerCount = registers;
    }
    if (executable.resource_mask != nullptr) {
        program.ebinResourceMask |= *executable.resource_mask;
    }
    if (info.target->registerCount != 0) {
        m_internalUniformInfo.resourceMask |= RESOURCE_MASK_REGISTERS;
        if (m_apiMode == ApiMode::GLES && m_kind == SHADER_KIND_VERTEX) {
            m_internalUniformInfo.resourceMask |= RESOURCE_MASK_GLES_VERTEX_REGISTERS;
        } else if (m_apiMode == ApiMode::GLES && m_kind == SHADER_KIND_FRAGMENT) {
            m_internalUniformInfo.resourceMask |= RESOURCE_MASK_GLES_FRAGMENT_REGISTERS;
        }
    }
    UpdateTlsSize(executable.tls_size, *info.tlsSize);
    return LoadTextureUsageInfos(common.images, info.pipelineLayout, m_textureUsageInfos);
}

template <typename Memory>
ErrorCode Shader::CommonInit(const cmpbe_chunk_CMMN& common, const cmpbe_chunk_EBIN& executable, Memory& memory,
                             ProgramStageInfo& programInfo, uint32_t& tlsSizeLog2, const PipelineLayout* layout)
{
    const ErrorCode result = ProcInternalUniforms(common, memory, programInfo);
    if (result != EC_SUCCESS) {
        return result;
    }
    CommonInitInfo<Memory> info;
    info.common = &common;
    info.executable = &executable;
    info.pipelineMemory = &memory;
    info.programInfo = &programInfo;
    info.target = &m_ebinInfo;
    info.targetSlices = &m_ebinSlices;
    info.tlsSize = &tlsSizeLog2;
    info.pipelineLayout = layout;
    return CommonInit(info, nullptr);
}

template <typename Memory>
ErrorCode Shader::ReAllocInterfaceUniform(Memory& memory, InterfaceUbo& ubo)
{
    if (ubo.data == nullptr || ubo.size == 0) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    DeviceMemory* block = memory.Alloc(ubo.size, 4, DEV_MEM_TYPE_INTERNAL, INTERFACE_UBO_COPY_USAGE);
    if (block == nullptr || block->GetCpuAddr() == 0 ||
        memcpy_s(reinterpret_cast<void*>(block->GetCpuAddr()), ubo.size, ubo.data, ubo.size) != 0) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    ubo.data = reinterpret_cast<void*>(block->GetCpuAddr());
    return EC_SUCCESS;
}

}  // namespace Core

#endif
