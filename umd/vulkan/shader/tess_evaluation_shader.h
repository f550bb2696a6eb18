// The tessellation-evaluation stage of a graphics program.  The compiler
// delivers it as one record whose executables are told apart by their
// keys: the evaluation program on its own, the one whose results a
// rendering program (RVS) reads, and the one with transform feedback; the
// rendering program comes with the latter two.  Init resolves the
// tessellator's modes against the control stage's, pre-encodes the
// tessellator state, the evaluation descriptor and, with a rendering
// program, its vertex descriptor and the vertex inputs through which it
// reads the evaluation results; it lays out the interface buffer between
// the stages.
#ifndef UMD_VULKAN_SHADER_TESS_EVALUATION_SHADER_H
#define UMD_VULKAN_SHADER_TESS_EVALUATION_SHADER_H

#include <cstdint>
#include <map>

#include "umd/desc/sbd.h"
#include "umd/desc/vib.h"
#include "umd/vulkan/shader/descriptor_setters.h"
#include "umd/vulkan/shader/tess_control_shader.h"

namespace Core {

// Executable keys of the evaluation stage.
constexpr uint32_t TES_EBIN_XFB = 0x20000;
constexpr uint32_t TES_EBIN_WITH_RVS = 0x100000;
constexpr uint32_t TES_EBIN_ALONE = 0x8000;
constexpr uint32_t TES_EBIN_RVS = 0x800000;
// Tessellation-mode codes of the compiler's records.
constexpr uint32_t TESS_MODE_ISOLINES = 1;
constexpr uint32_t TESS_MODE_TRIANGLES = 2;
constexpr uint32_t TESS_MODE_QUADS = 3;
// Outputs the rendering program reads of the evaluation stage.
constexpr uint32_t SEMANTIC_TES_RVS_FIRST = 166;
constexpr uint32_t SEMANTIC_TESS_COORD = 168;
// TLS-usage bit of a rendering program.
constexpr uint32_t TLS_USAGE_TES_RENDERING = 2;
// The rendering vertex inputs of one program.
constexpr uint32_t TES_MAX_RENDERING_VIBS = 16;

// The modes the tessellator runs with: the control stage's where it gives
// one, else the evaluation stage's; spacing and vertex order default to 1.
uint32_t GetAppPrimitiveMode(const cmpbe_chunk_MTSE& tes, const cmpbe_chunk_MTSE& tcs);
uint32_t GetAppVertexSpacing(const cmpbe_chunk_MTSE& tes, const cmpbe_chunk_MTSE& tcs);
uint32_t GetAppVertexOrder(const cmpbe_chunk_MTSE& tes, const cmpbe_chunk_MTSE& tcs);
bool GetAppPointMode(const cmpbe_chunk_MTSE& tes, const cmpbe_chunk_MTSE& tcs);
// The class of the primitives the stage emits, from its own record only.
uint32_t GetTesPrimitiveClass(const cmpbe_chunk_MTSE& tes);
// The fetch format of a rendering input of `components` 32-bit values.
constexpr GpuVibFormat GetTesRvsVibFormat(uint32_t components)
{
    return GpuVibTessOutputFormat(components);
}
constexpr bool IsTesRvsSemantic(uint32_t semantic)
{
    return semantic >= SEMANTIC_TES_RVS_FIRST && semantic <= SEMANTIC_TESS_COORD;
}

// The tessellator state (enable, domain, winding, point mode, spacing).
template <typename E>
void EncodeTessState(E& encoder, const cmpbe_chunk_MTSE& tes, bool domainOriginLowerLeft, const cmpbe_chunk_MTSE& tcs)
{
    const unsigned base = DescLayout::Tess::STATE_BASE_BIT;
    GpuTessSetTessOnEncode(encoder, GpuTessTessOn{1}, base);
    const uint32_t mode = GetAppPrimitiveMode(tes, tcs);
    const uint32_t topology = mode == TESS_MODE_ISOLINES ? 2U : mode == TESS_MODE_QUADS ? 1U : 0U;
    GpuTessSetPatchTopologyEncode(encoder, GpuTessPatchTopology{topology}, base);
    const bool orderIsOne = GetAppVertexOrder(tes, tcs) == 1;
    GpuTessSetVertexOrderEncode(encoder,
                                GpuTessVertexOrder{(domainOriginLowerLeft ? orderIsOne : !orderIsOne) ? 1U : 0U},
                                base);
    GpuTessSetPointModeEncode(encoder, GpuTessPointMode{GetAppPointMode(tes, tcs) ? 1U : 0U}, base);
    const uint32_t spacing = GetAppVertexSpacing(tes, tcs);
    GpuTessSetSpacingEncode(encoder, GpuTessSpacing{spacing == 2 ? 1U : spacing == 3 ? 2U : 0U}, base);
}

// The evaluation descriptor's output fields.
template <typename E>
void SetTesdOutputs(E& encoder, const VariableVector& outputs)
{
    const unsigned base = DescLayout::Tesd::STATE_BASE_BIT;
    uint32_t cull = 0;
    for (uint64_t i = 0; i < outputs.Size(); ++i) {
        cull += outputs[i].semantics == SEMANTIC_OUT_CULL_DISTANCE ? 1 : 0;
    }
    const bool pointSize = HasVariable(outputs, SEMANTIC_OUT_POINT_SIZE);
    GpuTesdSetOutputPointSizeEncode(encoder, GpuTesdOutputPointSize{pointSize ? 1U : 0U}, base);
    GpuTesdSetOutputCullDistanceEncode(encoder, GpuTesdOutputCullDistance{cull != 0 ? 1U : 0U}, base);
    // The count field holds up to 15.
    GpuTesdSetCullDistanceCountEncode(encoder, cull > 15 ? 15U : cull, base);
    GpuTesdSetOutputSizeEncode(encoder, pointSize || cull != 0 ? 2U : 1U, base);
}

// Slot -> bytes of the outputs a following reader takes.
using TesOutputMap = std::map<uint32_t, uint32_t>;

// The input table from the vertex and control stages' tables.
void FillTesInputTable(const InterfaceInfo& interface, InterfaceUbo& ubo, InternalBufferInfo& buffers,
                       ShaderExtraInfo& extra);
// The output table: every valid output for a following stage (all), else
// the outputs the rendering program reads.  false when host memory runs
// out.
bool FillTesOutputTable(const VariableVector& outputs, InterfaceUbo& ubo, InternalBufferInfo& buffers, bool all,
                        TesOutputMap& map);
// The tessellation coordinate of a domain other than triangles is read as
// two components.
void SetTessCoordSize(TesOutputMap& map, uint32_t primitiveMode, const VariableVector& outputs);
// The interface tables are storage buffers of the binning, control,
// evaluation and vertex stages.  The count is stored minus one: a program
// without tables has no count to write (0 would read as 16).
template <typename E>
void SetInterfaceUsharpCount(E& programEncoder, uint32_t count)
{
    if (count == 0) {
        return;
    }
    const unsigned area = DescLayout::Dsc::AREA_BIT;
    GpuSbdSetUsharpCountEncode(programEncoder, count, GpuDscGetBvsSbdOffset(area));
    GpuSbdSetUsharpCountEncode(programEncoder, count, GpuDscGetTcsSbdOffset(area));
    GpuSbdSetUsharpCountEncode(programEncoder, count, GpuDscGetTesSbdOffset(area));
    GpuSbdSetUsharpCountEncode(programEncoder, count, GpuDscGetVsSbdOffset(area));
}
// The main executable: with transform feedback, with a rendering program,
// or on its own.
const cmpbe_chunk_EBIN* FindTesEbin(const cmpbe_chunk_CMMN& common, bool xfb, bool rvs);

class TessellationEvaluationShader : public Shader {
public:
    static constexpr ShaderKind KIND = SHADER_KIND_TESS_EVALUATION;
    using StageEncoder = PayloadEncoder<1, CommandPayloads>;

    TessellationEvaluationShader() : TessellationEvaluationShader(HostMemAllocator(), ApiMode::VULKAN) {}
    TessellationEvaluationShader(const HostMemAllocator& allocator, ApiMode mode) : Shader(KIND, allocator, mode) {}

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

    bool UsesRvs() const { return m_usesRvs; }
    bool WritesPosition() const { return m_writesPosition; }
    // The stage also runs as the rendering pass's vertex stage.
    bool renderingVariant = false;

private:
    struct InitInfo {
        const cmpbe_chunk_CTSE* ctse = nullptr;
        const cmpbe_chunk_EBIN* main = nullptr;
        const cmpbe_chunk_EBIN* rvs = nullptr;
        const InterfaceInfo* interface = nullptr;
        ProgramStageInfo* program = nullptr;
    };
    template <typename Memory>
    ErrorCode InitInternal(const InitInfo& info, StageEncoder& programEncoder, StageEncoder& stageEncoder,
                           Memory& memory, ShaderExtraInfo& extra);
    template <typename Memory>
    ErrorCode InitInterfaceInfo(const InitInfo& info, Memory& memory, ShaderExtraInfo& extra, TesOutputMap& map);
    template <typename Memory>
    ErrorCode InitRvs(const InitInfo& info, StageEncoder& stageEncoder, Memory& memory, ShaderExtraInfo& extra,
                      const TesOutputMap& map);
    template <typename Memory>
    ErrorCode InitTesd(const InitInfo& info, StageEncoder& stageEncoder, Memory& memory);

    bool m_usesRvs = true;
    bool m_writesPosition = false;
};

// ---- implementation ------------------------------------------------------------

template <typename Memory>
ErrorCode TessellationEvaluationShader::Init(const cmpbe_chunk_DBS2& root, StageEncoder& programEncoder,
                                             StageEncoder& stageEncoder, Memory& memory, ShaderExtraInfo& extra)
{
    const cmpbe_chunk_CTSE* ctse = root.tess_eval;
    if (ctse == nullptr) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Tessellation evaluation shader has no record.");
    }
    const cmpbe_chunk_CMMN& common = ctse->common;
    ProgramStageInfo scratch;
    ProgramStageInfo& program = TessDetail::ProgramOf(extra, scratch);
    extra.stageMask |= 1U << KIND;
    m_seperate = program.separable;
    // A stage whose inputs cannot be matched goes no further.
    InterfaceInfo interface(m_allocator, m_apiMode);
    ErrorCode result = interface.Init(common.inputs, extra.outputs, KIND);
    if (result != EC_SUCCESS) {
        return result;
    }
    const bool xfb = FindEbin(common.ebins, common.ebin_count, TES_EBIN_XFB) != nullptr;
    if (xfb) {
        LoadXfbInfo(common.uniforms, program.xfb);
    }
    program.pointMode = GetAppPointMode(ctse->modes, extra.tcsModes);
    program.primitiveClass = GetTesPrimitiveClass(ctse->modes);
    result = ProcInternalUniforms(common, memory, program);
    if (result != EC_SUCCESS) {
        return result;
    }
    InitInfo info;
    info.ctse = ctse;
    info.rvs = FindEbin(common.ebins, common.ebin_count, TES_EBIN_RVS);
    info.main = FindTesEbin(common, xfb, info.rvs != nullptr);
    info.interface = &interface;
    info.program = &program;
    if (info.main == nullptr) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Tessellation evaluation shader has no main executable.");
    }
    // The GLES containers with several executables are chosen among per
    // draw through the variant machinery, which this stage does not build.
    const bool variants = xfb || (info.rvs != nullptr && FindEbin(common.ebins, common.ebin_count,
                                  TES_EBIN_ALONE) != nullptr);
    if (m_apiMode == ApiMode::GLES && variants) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Tessellation evaluation variants are not supported.");
    }
    return InitInternal(info, programEncoder, stageEncoder, memory, extra);
}

// A stage built into its own program's lists has nothing to replay.  A
// separate stage is linked by choosing one of its variants; this stage
// builds none, so there is no kind to choose.
template <typename Memory>
ErrorCode TessellationEvaluationShader::Link(StageEncoder&, StageEncoder&, ShaderExtraInfo& extra, Memory&)
{
    if (!m_seperate) {
        extra.stageMask |= 1U << KIND;
        return EC_SUCCESS;
    }
    return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                   "Tessellation evaluation shader has no variant to link.");
}

template <typename Memory>
ErrorCode TessellationEvaluationShader::InitInternal(const InitInfo& info, StageEncoder& programEncoder,
                                                     StageEncoder& stageEncoder, Memory& memory, ShaderExtraInfo& extra)
{
    ProgramStageInfo& program = *info.program;
    const cmpbe_chunk_CTSE& ctse = *info.ctse;
    m_usesRvs = info.rvs != nullptr;
    renderingVariant = m_usesRvs;
    TesOutputMap map;
    ErrorCode result = InitInterfaceInfo(info, memory, extra, map);
    if (result != EC_SUCCESS) {
        return result;
    }
    if (!m_seperate) {
        SetInterfaceUsharpCount(programEncoder, program.internalBuffers.usedCount);
    }
    m_writesPosition = HasVariable(m_outputVariables, SEMANTIC_OUT_POSITION);
    const bool lowerLeft = extra.stateInfo != nullptr && extra.stateInfo->tessDomainOriginLowerLeft;
    EncodeTessState(stageEncoder, ctse.modes, lowerLeft, extra.tcsModes);
    uint32_t unusedMask = 0;
    uint32_t& lduboMask = TessDetail::LduboOf(extra, unusedMask);
    if (m_usesRvs) {
        SetTessCoordSize(map, ctse.modes.primitive_mode, m_outputVariables);
        result = InitRvs(info, stageEncoder, memory, extra, map);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    UpdateTlsUsage(*info.main, program.tlsUsage, TLS_USAGE_TESSELLATION);
    UpdateLduboMask(*info.main, lduboMask, KIND);
    result = InitTesd(info, stageEncoder, memory);
    if (result != EC_SUCCESS) {
        return result;
    }
    uint32_t unusedTls = 0;
    CommonInitInfo<Memory> common;
    common.common = &ctse.common;
    common.executable = info.main;
    common.pipelineMemory = &memory;
    common.programInfo = &program;
    common.target = &m_ebinInfo;
    common.targetSlices = &m_ebinSlices;
    common.tlsSize = &TessDetail::TlsOf(extra, unusedTls);
    common.pipelineLayout = TessDetail::LayoutOf(extra);
    return CommonInit(common, nullptr);
}

template <typename Memory>
ErrorCode TessellationEvaluationShader::InitInterfaceInfo(const InitInfo& info, Memory& memory,
                                                          ShaderExtraInfo& extra, TesOutputMap& map)
{
    ProgramStageInfo& program = *info.program;
    ErrorCode result = AllocateInterfaceUbo(info.ctse->common.uniforms, m_interfaceUbo, memory,
                                            {m_apiMode, program.shortLocations});
    if (result != EC_SUCCESS) {
        return result;
    }
    if (!m_seperate) {
        FillTesInputTable(*info.interface, m_interfaceUbo, program.internalBuffers, extra);
    }
    result = LoadVariables(m_outputVariables, info.ctse->common.outputs, false, m_apiMode,
                           m_usesRvs ? SHADER_KIND_VERTEX : KIND);
    if (result != EC_SUCCESS) {
        return result;
    }
    return FillTesOutputTable(m_outputVariables, m_interfaceUbo, program.internalBuffers, !m_usesRvs, map)
               ? EC_SUCCESS
               : EC_OUT_OF_HOST_MEMORY;
}

template <typename Memory>
ErrorCode TessellationEvaluationShader::InitRvs(const InitInfo& info, StageEncoder& stageEncoder, Memory& memory,
                                                ShaderExtraInfo& extra, const TesOutputMap& map)
{
    ProgramStageInfo& program = *info.program;
    const cmpbe_chunk_EBIN& rvs = *info.rvs;
    // The rendering program reads at most 16 inputs: more cannot be
    // described.
    if (map.size() > TES_MAX_RENDERING_VIBS) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Tessellation evaluation shader hands %zu outputs to its rendering program.", map.size());
    }
    if (m_seperate) {
        program.writesPointSize = false;
    }
    LoadRvsOutput(m_outputVariables, stageEncoder, extra, rvs.output_size, m_apiMode, false);
    const unsigned vsd = DescLayout::Vsd::STATE_BASE_BIT;
    GpuVsdSetTotalSizeEncode(stageEncoder, GetTotalSize(rvs.total_size, false), vsd);
    GpuVsdSetDynamicProgramControlLevelEncode(
        stageEncoder, GpuVsdDynamicProgramControlLevel{GetDynamicProgramControlLevel(rvs)}, vsd);
    GpuVsdSetVsOnEncode(stageEncoder, GpuVsdVsOn{1}, vsd);
    GpuVsdSetInputVidEncode(stageEncoder, GpuVsdInputVid{0}, vsd);
    GpuVsdSetInputIidEncode(stageEncoder, GpuVsdInputIid{0}, vsd);
    GpuVsdSetInputDrawIdEncode(stageEncoder, GpuVsdInputDrawId{0}, vsd);
    SetVsdEntryPcAndIbCountImp(stageEncoder, &rvs, extra.renderingIbCount);
    ErrorCode error = EC_SUCCESS;
    const uint64_t pc = TessDetail::PlaceCode(memory, rvs, error);
    if (error != EC_SUCCESS) {
        return LogFail(error, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Tessellation rendering program code of %u bytes cannot be placed.", rvs.code_size);
    }
    if (pc != 0) {
        GpuVsdSetPcEncode(stageEncoder, static_cast<unsigned int>(pc), vsd);
    }
    const unsigned pso = DescLayout::Pso::STATE_BASE_BIT;
    GpuPsoSetNumRenderingVibEncode(stageEncoder, static_cast<unsigned int>(map.size()), pso);
    uint64_t mapping = 0;
    uint64_t sizes = 0;
    VibScratchEncoder mappingEncoder(nullptr, &mapping, sizeof(mapping), 0);
    VibScratchEncoder sizeEncoder(nullptr, &sizes, sizeof(sizes), 0);
    const uint32_t stride = program.internalBuffers.entries[INTERNAL_BUFFER_TES_RENDERING].total;
    uint32_t i = 0;
    for (const auto& [slot, bytes] : map) {
        const uint32_t components = bytes / 4;
        const uint32_t offset = m_interfaceUbo.Get(m_interfaceUbo.outAttr.outputOffsetTable + 4LL * slot);
        const auto record = DescLayout::Vib::LowWord::Pack(stride, offset, GetTesRvsVibFormat(components),
                                                           GpuVibConsecutive{1});
        EncUtil::SetDesc<DescLayout::Vib::LowWord>(stageEncoder, record,
                                                   GpuPsoGetRenderingVibArrayElemOffset(i, pso));
        SetVbm(mappingEncoder, i, 0, 0);
        SetVts(sizeEncoder, i, components, 0);
        ++i;
    }
    GpuPsoSetRenderingVbMappingEncode(stageEncoder, static_cast<unsigned long>(mapping), pso);
    GpuPsoSetRenderingVibTargetSizeEncode(stageEncoder, static_cast<unsigned int>(sizes), pso);
    GpuPsoSetVsEnableEncode(stageEncoder, GpuPsoVsEnable{1}, pso);
    uint32_t unusedMask = 0;
    UpdateTlsUsage(rvs, program.tlsUsage, TLS_USAGE_TES_RENDERING);
    UpdateLduboMask(rvs, TessDetail::LduboOf(extra, unusedMask), KIND);
    return EC_SUCCESS;
}

template <typename Memory>
ErrorCode TessellationEvaluationShader::InitTesd(const InitInfo& info, StageEncoder& stageEncoder, Memory& memory)
{
    const cmpbe_chunk_EBIN& main = *info.main;
    const unsigned base = DescLayout::Tesd::STATE_BASE_BIT;
    GpuTesdSetTesOnEncode(stageEncoder, GpuTesdTesOn{1}, base);
    GpuTesdSetTesModeEncode(stageEncoder, GpuTesdTesMode{1}, base);
    const bool triangles = info.ctse->modes.primitive_mode == TESS_MODE_TRIANGLES;
    GpuTesdSetTessCoordDimensionEncode(stageEncoder, GpuTesdTessCoordDimension{triangles ? 1U : 0U}, base);
    GpuTesdSetTotalSizeEncode(stageEncoder, GetTotalSize(main.total_size, false), base);
    SetTesdEntryPcAndIbCountImp(stageEncoder, main, base);
    GpuTesdSetDynamicProgramControlLevelEncode(
        stageEncoder, GpuTesdDynamicProgramControlLevel{GetDynamicProgramControlLevel(main)}, base);
    ErrorCode error = EC_SUCCESS;
    const uint64_t pc = TessDetail::PlaceCode(memory, main, error);
    if (error != EC_SUCCESS) {
        return LogFail(error, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Tessellation evaluation program code of %u bytes cannot be placed.", main.code_size);
    }
    if (pc != 0) {
        GpuTesdSetPcEncode(stageEncoder, static_cast<unsigned int>(pc), base);
    }
    const bool primitiveId = HasVariable(info.interface->GetInputs(), SEMANTIC_IN_PRIMITIVE_ID);
    GpuTesdSetInputPidEncode(stageEncoder, GpuTesdInputPid{primitiveId ? 1U : 0U}, base);
    SetTesdOutputs(stageEncoder, m_outputVariables);
    return EC_SUCCESS;
}

}  // namespace Core

#endif
