// The tessellation-control stage of a graphics program.  The GPU runs it
// through the emulation of the draw path: Init pre-encodes its stage
// descriptor, the tessellator's patch count and the stage enables, writes
// the stage's internal uniforms and lays out the interface buffer through
// which it reads the vertex stage's outputs and hands its own (per vertex,
// per patch and the tessellation levels) to the evaluation stage.  Outputs
// the program only copies from an input are not computed: their table
// entries are the input's.  The stage's tessellation modes travel to the
// evaluation stage in the shader extra info.
#ifndef UMD_VULKAN_SHADER_TESS_CONTROL_SHADER_H
#define UMD_VULKAN_SHADER_TESS_CONTROL_SHADER_H

#include <cstdint>
#include <map>
#include <string>

#include "platform/compiler/cmpbe_api.h"
#include "umd/desc/enc_util.h"
#include "umd/desc/internal_uniform_writers.h"
#include "umd/desc/payload_encoder.h"
#include "umd/desc/pso.h"
#include "umd/desc/stage_desc.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/vector.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/shader/stage/build_records.h"
#include "umd/vulkan/shader/stage/chunk_records.h"
#include "umd/vulkan/shader/compile/compile_info.h"
#include "umd/vulkan/shader/stage_lists.h"
#include "umd/vulkan/shader/stage/instruction_buffer.h"
#include "umd/vulkan/shader/stage/program_variants.h"
#include "umd/vulkan/shader/stage/stage_base.h"
#include "umd/vulkan/shader/stage/stage_outputs.h"
#include "umd/vulkan/shader/stage/stage_uniforms.h"
#include "umd/vulkan/shader/stage/stage_variables.h"

namespace Core {

// Compiler semantics the emulated stages read.
// The program flag of a program with an emulated stage (tessellation
// control or geometry): its draws read the stage words of the internal
// uniform block.
constexpr uint32_t PROGRAM_FLAG_EMULATED_STAGE = 0x8000;
// The storage-class bits of a scalar's auxiliary qualifier and the class
// of a per-patch output.
constexpr uint32_t AUX_QUALIFIER_STORAGE_SHIFT = 3;
constexpr uint32_t AUX_QUALIFIER_STORAGE_MASK = 7;
constexpr uint32_t AUX_STORAGE_PATCH = 1;
// The internal buffers of the tessellation stages' interface tables.
constexpr uint32_t INTERNAL_BUFFER_VERTEX_OUTPUTS = 0;
constexpr uint32_t INTERNAL_BUFFER_TCS_VERTEX = 1;
constexpr uint32_t INTERNAL_BUFFER_TCS_PATCH = 2;
constexpr uint32_t INTERNAL_BUFFER_TESS_LEVELS = 3;
constexpr uint32_t INTERNAL_BUFFER_TES_RENDERING = 4;
constexpr uint32_t INTERNAL_BUFFER_TES_OUTPUTS = 5;
// TLS-usage bit of the tessellation programs.
constexpr uint32_t TLS_USAGE_TESSELLATION = 1;
// Emulated-stage code is placed on 64-byte boundaries.
constexpr uint32_t TESS_CODE_ALIGNMENT = 64;
// The tessellator handles up to 32 control points per patch.
constexpr uint32_t TESS_MAX_PATCH_VERTICES = 32;

inline bool HasVariable(const VariableVector& vars, uint32_t semantic)
{
    for (uint64_t i = 0; i < vars.Size(); ++i) {
        if (vars[i].semantics == semantic) {
            return true;
        }
    }
    return false;
}

inline bool IsTessLevelSemantic(uint32_t semantic)
{
    return semantic == CMPBE_SEMANTICS_TESS_LEVEL_OUTER || semantic == CMPBE_SEMANTICS_TESS_LEVEL_INNER;
}

inline bool IsPerPatch(const Variable& v)
{
    return ((v.scalarType.aux_qualifier >> AUX_QUALIFIER_STORAGE_SHIFT) & AUX_QUALIFIER_STORAGE_MASK) ==
           AUX_STORAGE_PATCH;
}

// The table entry count an output takes: its element count, or its
// components where the compiler gave none.
inline uint32_t GetInterfaceValue(const Variable& v)
{
    return v.elementCount >= 0 ? static_cast<uint32_t>(v.elementCount) : v.scalarType.component_count;
}

// Patches the tessellator handles together: 32 over the output vertices
// per patch (0 for none, which pipeline creation never lets through).
constexpr uint32_t GetTessPatchNum(uint32_t outputVertices)
{
    return outputVertices == 0 ? 0 : TESS_MAX_PATCH_VERTICES / outputVertices;
}

// The size of one output control point in four-component units: the
// position's components, 4 more for a point size or cull distances, at
// least 1.
uint32_t GetTcsOcpSize(const VariableVector& outputs);

// Output slot -> input slot of the outputs the program copies from an
// input, by location (Vulkan) or by name (GLES).
using BypassMap = std::map<uint32_t, uint32_t>;
using PassThroughNames = std::map<std::string, std::string>;
uint32_t FindInputSlotByLocation(const VariableVector& inputs, uint32_t location);
uint32_t FindInputSlotByName(const VariableVector& inputs, std::string_view name);
BypassMap GetMapBypassInfoFromLocation(const VariableVector& outputs, const VariableVector& inputs,
                                       const cmpbe_chunk_EBIN& executable);
PassThroughNames GetPassThroughNames(const cmpbe_chunk_EBIN& executable);
BypassMap GetMapBypassInfoFromName(const VariableVector& outputs, const VariableVector& inputs,
                                   const PassThroughNames& names);

// The input table: the previous stage's entries, and its size word from
// the vertex stage's output table.
void FillTcsInputTable(const InterfaceInfo& interface, InterfaceUbo& ubo, InternalBufferInfo& buffers,
                       ShaderExtraInfo& extra);
// The three output tables (per vertex, per patch, tessellation levels);
// pass-through outputs take their input's entries instead.  false when
// host memory runs out.
bool FillTcsOutputTables(const VariableVector& outputs, InterfaceUbo& ubo, InternalBufferInfo& buffers,
                         const BypassMap& bypass);

class TessellationControlShader : public Shader {
public:
    static constexpr ShaderKind KIND = SHADER_KIND_TESS_CONTROL;
    using StageEncoder = PayloadEncoder<1, CommandPayloads>;

    // What a separate stage keeps for Link.
    struct SpData {
        explicit SpData(const HostMemAllocator& allocator) : inputs(allocator), words(allocator), psoWords(allocator)
        {
        }
        VariableVector inputs;
        Utils::Vector<unsigned int> words;
        Utils::Vector<unsigned int> psoWords;
        PassThroughNames passThroughNames;
        uint32_t outputTableSizes[3] = {};
        uint32_t outputVertices = 0;
        cmpbe_chunk_MTSE mtse{};
        uint32_t tlsSizeLog2 = 0;
        uint32_t tlsUsage = 0;
        uint32_t lduboMask = 0;
    };

    TessellationControlShader() : TessellationControlShader(HostMemAllocator(), ApiMode::VULKAN) {}
    TessellationControlShader(const HostMemAllocator& allocator, ApiMode mode)
        : Shader(KIND, allocator, mode), m_spData(m_allocator)
    {
    }

    template <typename Memory>
    ErrorCode Init(const cmpbe_chunk_DBS2& root, StageEncoder& programEncoder, StageEncoder& stageEncoder,
                   Memory& memory, ShaderExtraInfo& extra);
    template <typename Memory>
    ErrorCode Link(StageEncoder& programEncoder, StageEncoder& stageEncoder, ShaderExtraInfo& extra, Memory& memory);

    // This stage's resource-mapping table and shader-binding descriptor
    // for the draw being recorded (table_builders.h).
    template <typename E>
    ErrorCode BuildRmu(GpuRmu& rmu, E& encoder, ResourceInfo& info, CommandMemAllocator& allocator,
                       ConstFoldingMergeInfo* merge) const;
    template <typename E>
    ErrorCode BuildSbd(E& encoder, CommandMemAllocator& allocator, uint32_t& changeMask, ResourceInfo& info) const;

    const SpData& GetSpData() const { return m_spData; }

private:
    template <typename Memory>
    ErrorCode InitInterfaceInfo(const cmpbe_chunk_CMMN& common, const cmpbe_chunk_EBIN& executable, Memory& memory,
                                InternalBufferInfo& buffers, const InterfaceInfo& interface, ShaderExtraInfo& extra,
                                ApiModeInfo mode);
    void InitInternalUniform(StageEncoder& programEncoder, const ProgramStageInfo& program, ShaderExtraInfo& extra);
    template <typename Memory>
    ErrorCode InitTcsd(StageEncoder& stageEncoder, const cmpbe_chunk_EBIN& executable, Memory& memory,
                       const VariableVector& inputs, uint32_t outputVertices);

    SpData m_spData;
};

// ---- implementation ------------------------------------------------------------

namespace TessDetail {

inline ProgramStageInfo& ProgramOf(ShaderExtraInfo& extra, ProgramStageInfo& scratch)
{
    return extra.programInfo != nullptr ? *extra.programInfo : scratch;
}

inline uint32_t& TlsOf(ShaderExtraInfo& extra, uint32_t& scratch)
{
    return extra.tlsSizeLog2 != nullptr ? *extra.tlsSizeLog2 : scratch;
}

inline uint32_t& LduboOf(ShaderExtraInfo& extra, uint32_t& scratch)
{
    return extra.programVariant != nullptr ? extra.programVariant->uniformStageMask : scratch;
}

inline const PipelineLayout* LayoutOf(const ShaderExtraInfo& extra)
{
    return extra.stateInfo != nullptr ? extra.stateInfo->pipelineLayout : nullptr;
}

// Places an emulated stage's code; its GPU address, or 0 with `error`
// set.  A program made without a device has nowhere to place code: its
// stages run nowhere and name no address.
template <typename Memory>
uint64_t PlaceCode(Memory& memory, const cmpbe_chunk_EBIN& executable, ErrorCode& error)
{
    error = EC_SUCCESS;
    if (!memory.HasSource()) {
        return 0;
    }
    const uint64_t address =
        executable.code == nullptr || executable.code_size == 0
            ? 0
            : CreateInstBuffer(memory, executable.code_size, executable.code, executable.code_size,
                               TESS_CODE_ALIGNMENT, error);
    if (address == 0) {
        error = EC_OUT_OF_HOST_MEMORY;
    }
    return address;
}

}  // namespace TessDetail

template <typename Memory>
ErrorCode TessellationControlShader::Init(const cmpbe_chunk_DBS2& root, StageEncoder& programEncoder,
                                          StageEncoder& stageEncoder, Memory& memory, ShaderExtraInfo& extra)
{
    const cmpbe_chunk_TCS* record = root.tess_control;
    const cmpbe_chunk_CMMN* common = record != nullptr ? &record->common : nullptr;
    const cmpbe_chunk_EBIN* executable =
        common != nullptr ? FindEbin(common->ebins, common->ebin_count, CMPBE_FSHA_VARIANT_PLAIN) : nullptr;
    if (executable == nullptr) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Tessellation control shader has no executable.");
    }
    // The tessellator takes 1 to 32 output vertices; Vulkan allows no other
    // count, so a record with another is malformed.
    const uint32_t outputVertices = record->program_word;
    if (outputVertices == 0 || outputVertices > TESS_MAX_PATCH_VERTICES) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Tessellation control shader has %u output vertices.", outputVertices);
    }
    ProgramStageInfo scratch;
    ProgramStageInfo& program = TessDetail::ProgramOf(extra, scratch);
    extra.stageMask |= 1U << KIND;
    m_seperate = program.separable;
    program.tessOutputVertices = outputVertices;
    if (record->modes != nullptr) {
        extra.tcsModes = *record->modes;
    }
    InterfaceInfo interface(m_allocator, m_apiMode);
    ErrorCode result = interface.Init(common->inputs, extra.outputs, KIND);
    if (result != EC_SUCCESS) {
        return result;
    }
    result = LoadVariables(m_outputVariables, common->outputs, false, m_apiMode, KIND);
    if (result != EC_SUCCESS) {
        return result;
    }
    result = InitInterfaceInfo(*common, *executable, memory, program.internalBuffers, interface, extra,
                               {m_apiMode, program.shortLocations});
    if (result != EC_SUCCESS) {
        return result;
    }
    // A separate stage keeps its words for Link.
    StageLists lists(m_spData.words, m_spData.psoWords, programEncoder, stageEncoder);
    uint32_t unusedMask = 0;
    uint32_t unusedTls = 0;
    uint32_t& lduboMask = TessDetail::LduboOf(extra, unusedMask);
    uint32_t& tlsSizeLog2 = TessDetail::TlsOf(extra, unusedTls);
    if (m_seperate) {
        lists.Keep();
        tlsSizeLog2 = 0;
        program.tlsUsage = 0;
        lduboMask = 0;
    }
    InitInternalUniform(lists.Program(), program, extra);
    result = InitTcsd(lists.Stage(), *executable, memory, interface.GetInputs(), outputVertices);
    if (result == EC_SUCCESS) {
        GpuTessSetPatchNumEncode(lists.Stage(), GetTessPatchNum(outputVertices), DescLayout::Tess::STATE_BASE_BIT);
        GpuPsoSetTcsEnableEncode(lists.Stage(), GpuPsoTcsEnable{1}, DescLayout::Pso::STATE_BASE_BIT);
        GpuPsoSetTesEnableEncode(lists.Stage(), GpuPsoTesEnable{1}, DescLayout::Pso::STATE_BASE_BIT);
        result = CommonInit(*common, *executable, memory, program, tlsSizeLog2, TessDetail::LayoutOf(extra));
    }
    if (result == EC_SUCCESS) {
        UpdateTlsUsage(*executable, program.tlsUsage, TLS_USAGE_TESSELLATION);
        UpdateLduboMask(*executable, lduboMask, KIND);
    }
    lists.Close();
    if (result != EC_SUCCESS) {
        return result;
    }
    if (m_seperate) {
        if (!m_spData.inputs.Assign(interface.GetInputs().Begin(), interface.GetInputs().End()) ||
            lists.HasError()) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        m_spData.outputVertices = outputVertices;
        m_spData.mtse = extra.tcsModes;
        m_spData.tlsSizeLog2 = tlsSizeLog2;
        m_spData.tlsUsage = program.tlsUsage;
        m_spData.lduboMask = lduboMask;
    }
    return EC_SUCCESS;
}

template <typename Memory>
ErrorCode TessellationControlShader::InitInterfaceInfo(const cmpbe_chunk_CMMN& common,
                                                       const cmpbe_chunk_EBIN& executable, Memory& memory,
                                                       InternalBufferInfo& buffers, const InterfaceInfo& interface,
                                                       ShaderExtraInfo& extra, ApiModeInfo mode)
{
    const ErrorCode result = AllocateInterfaceUbo(common.uniforms, m_interfaceUbo, memory, mode);
    if (result != EC_SUCCESS) {
        return result;
    }
    if (!m_seperate) {
        FillTcsInputTable(interface, m_interfaceUbo, buffers, extra);
    }
    if (m_apiMode == ApiMode::VULKAN) {
        const BypassMap bypass = GetMapBypassInfoFromLocation(m_outputVariables, interface.GetInputs(), executable);
        return FillTcsOutputTables(m_outputVariables, m_interfaceUbo, buffers, bypass) ? EC_SUCCESS
                                                                                       : EC_OUT_OF_HOST_MEMORY;
    }
    PassThroughNames names = GetPassThroughNames(executable);
    const BypassMap bypass = GetMapBypassInfoFromName(m_outputVariables, interface.GetInputs(), names);
    if (!FillTcsOutputTables(m_outputVariables, m_interfaceUbo, buffers, bypass)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    if (m_seperate) {
        m_spData.passThroughNames = std::move(names);
        m_spData.outputTableSizes[0] = buffers.entries[INTERNAL_BUFFER_TCS_VERTEX].total;
        m_spData.outputTableSizes[1] = buffers.entries[INTERNAL_BUFFER_TCS_PATCH].total;
        m_spData.outputTableSizes[2] = buffers.entries[INTERNAL_BUFFER_TESS_LEVELS].total;
    }
    return EC_SUCCESS;
}

inline void TessellationControlShader::InitInternalUniform(StageEncoder& programEncoder,
                                                           const ProgramStageInfo& program,
                                                           ShaderExtraInfo& extra)
{
    uint32_t dirty = 0;
    InternalUniform::WriteTcsInternalUniform(programEncoder, program.tessOutputVertices,
                                             program.internalBuffers.entries[INTERNAL_BUFFER_TCS_PATCH].total, dirty);
    if (extra.programVariant != nullptr) {
        extra.programVariant->flags |= PROGRAM_FLAG_EMULATED_STAGE;
    }
}

template <typename Memory>
ErrorCode TessellationControlShader::InitTcsd(StageEncoder& stageEncoder, const cmpbe_chunk_EBIN& executable,
                                              Memory& memory, const VariableVector& inputs, uint32_t outputVertices)
{
    const unsigned base = DescLayout::Tcsd::STATE_BASE_BIT;
    GpuTcsdSetTcsOnEncode(stageEncoder, GpuTcsdTcsOn{1}, base);
    GpuTcsdSetInputPidEncode(stageEncoder, GpuTcsdInputPid{HasVariable(inputs, CMPBE_SEMANTICS_PRIMITIVE_ID) ? 1U : 0U},
                             base);
    GpuTcsdSetOcpSizeEncode(stageEncoder, GetTcsOcpSize(m_outputVariables), base);
    GpuTcsdSetNumOcpsEncode(stageEncoder, outputVertices, base);
    GpuTcsdSetPatchConstSizeEncode(stageEncoder, 1U, base);
    GpuTcsdSetTcsModeEncode(stageEncoder, GpuTcsdTcsMode{1}, base);
    GpuTcsdSetTotalSizeEncode(stageEncoder, GetTotalSize(executable.total_size, false), base);
    GpuTcsdSetIbCountEncode(stageEncoder, GetIbCount(executable.code_size, SHADER_KIND_TESS_CONTROL), base);
    GpuTcsdSetDynamicProgramControlLevelEncode(
        stageEncoder, GpuTcsdDynamicProgramControlLevel{GetDynamicProgramControlLevel(executable)}, base);
    ErrorCode error = EC_SUCCESS;
    const uint64_t pc = TessDetail::PlaceCode(memory, executable, error);
    if (error != EC_SUCCESS) {
        return LogFail(error, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Tessellation control program code of %u bytes cannot be placed.", executable.code_size);
    }
    if (pc != 0) {
        GpuTcsdSetPcEncode(stageEncoder, static_cast<unsigned int>(pc), base);
    }
    return EC_SUCCESS;
}

template <typename Memory>
ErrorCode TessellationControlShader::Link(StageEncoder& programEncoder, StageEncoder& stageEncoder,
                                          ShaderExtraInfo& extra,
                                          Memory& memory)
{
    // A stage built into its own program's lists saved nothing to replay.
    if (!m_seperate) {
        extra.stageMask |= 1U << KIND;
        return EC_SUCCESS;
    }
    stageEncoder.Encode(m_spData.psoWords);
    programEncoder.Encode(m_spData.words);
    ProgramStageInfo scratch;
    ProgramStageInfo& program = TessDetail::ProgramOf(extra, scratch);
    uint32_t unusedMask = 0;
    uint32_t unusedTls = 0;
    uint32_t& tlsSizeLog2 = TessDetail::TlsOf(extra, unusedTls);
    extra.stageMask |= 1U << KIND;
    program.tessOutputVertices = m_spData.outputVertices;
    extra.tcsModes = m_spData.mtse;
    tlsSizeLog2 = tlsSizeLog2 > m_spData.tlsSizeLog2 ? tlsSizeLog2 : m_spData.tlsSizeLog2;
    program.tlsUsage |= m_spData.tlsUsage;
    TessDetail::LduboOf(extra, unusedMask) |= m_spData.lduboMask;
    if (m_interfaceUbo.data == nullptr) {
        return EC_SUCCESS;
    }
    InterfaceInfo interface(m_allocator, m_apiMode);
    ErrorCode result = interface.Init(m_spData.inputs, extra.outputs, KIND);
    if (result != EC_SUCCESS) {
        return result;
    }
    result = ReAllocInterfaceUniform(memory, m_interfaceUbo);
    if (result != EC_SUCCESS) {
        return result;
    }
    InternalBufferInfo& buffers = program.internalBuffers;
    FillTcsInputTable(interface, m_interfaceUbo, buffers, extra);
    if (!m_spData.passThroughNames.empty()) {
        const BypassMap bypass =
            GetMapBypassInfoFromName(m_outputVariables, interface.GetInputs(), m_spData.passThroughNames);
        if (!FillTcsOutputTables(m_outputVariables, m_interfaceUbo, buffers, bypass)) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    const uint32_t types[3] = {INTERNAL_BUFFER_TCS_VERTEX, INTERNAL_BUFFER_TCS_PATCH, INTERNAL_BUFFER_TESS_LEVELS};
    for (uint32_t i = 0; i < 3; ++i) {
        buffers.entries[types[i]].total = m_spData.outputTableSizes[i];
        if (m_spData.outputTableSizes[i] != 0) {
            ApplyForGlesUsharpIndex(types[i], buffers);
        }
    }
    return EC_SUCCESS;
}

}  // namespace Core

#endif
