// The tessellation-evaluation stage of a graphics program.  The compiler
// delivers it as one record whose executables are told apart by their
// keys: the evaluation program on its own, the one whose results a
// rendering program (RVS) reads, and the one with transform feedback; the
// rendering program comes with the latter two.  Init resolves the
// tessellator's modes against the control stage's, pre-encodes the
// tessellator state, the evaluation descriptor and, with a rendering
// program, its vertex descriptor and the vertex inputs through which it
// reads the evaluation results; it lays out the interface buffer between
// the stages.  A GLES record with several executables builds each kind
// into a variant of its own, which draws choose by whether transform
// feedback is on; a separate stage keeps them all and each linking program
// takes the kind it needs.
#ifndef UMD_VULKAN_SHADER_TESS_EVALUATION_SHADER_H
#define UMD_VULKAN_SHADER_TESS_EVALUATION_SHADER_H

#include <cstdint>
#include <map>

#include "umd/desc/bjd.h"
#include "umd/desc/sbd.h"
#include "umd/desc/vib.h"
#include "umd/vulkan/shader/stage/descriptor_setters.h"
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
// TLS-usage bit of a rendering program.
constexpr uint32_t TLS_USAGE_TES_RENDERING = 2;
// The rendering vertex inputs of one program.
constexpr uint32_t TES_MAX_RENDERING_VIBS = 16;
// The program variants of the evaluation stage: feature 2, with the status
// of each kind of executable the kind itself.
constexpr uint32_t VARIANT_FEATURE_TES_XFB = 2;
constexpr uint32_t TES_VARIANT_WITH_RVS = 0;
constexpr uint32_t TES_VARIANT_XFB = 1;
constexpr uint32_t TES_VARIANT_ALONE = 2;
constexpr uint32_t TES_VARIANT_KINDS = 3;
constexpr uint8_t TES_VARIANT_NOT_BUILT = 0xFF;
constexpr uint32_t TES_VARIANT_KIND_NONE = UINT32_MAX;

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
    return cmpbe_semantics_is_tes_rendering(semantic);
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
        cull += outputs[i].semantics == CMPBE_SEMANTICS_CULL_DISTANCE ? 1 : 0;
    }
    const bool pointSize = HasVariable(outputs, CMPBE_SEMANTICS_POINT_SIZE);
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

    // One executable kind built on its own (GLES containers with several).
    struct VariantData {
        VariantData(const HostMemAllocator& allocator, ApiMode mode) : slices(allocator), outputs(allocator)
        {
            internalBuffers.apiMode = mode;
        }
        VariantData(VariantData&&) noexcept = default;
        VariantData& operator=(VariantData&&) noexcept = default;
        EbinInfo ebinInfo;
        RmuSliceVector slices;
        bool writesPosition = false;
        InternalBufferInfo internalBuffers;
        InterfaceUbo ubo;
        VariableVector outputs;
        uint32_t kind = TES_VARIANT_KIND_NONE;
        bool usesRvs = false;
    };

    // The variants and what a separate stage keeps for Link.
    struct SpData {
        explicit SpData(const HostMemAllocator& allocator)
            : inputs(allocator), variants(allocator), buildInfos(allocator)
        {
        }
        VariableVector inputs;
        Utils::Vector<VariantData> variants;
        VariantBuildList buildInfos;
        XfbInfo xfbInfo;
        uint8_t variantIndex[TES_VARIANT_KINDS] = {TES_VARIANT_NOT_BUILT, TES_VARIANT_NOT_BUILT,
                                                   TES_VARIANT_NOT_BUILT};
        bool pointMode = false;
        bool pointSizeWritten = false;
        uint32_t primitiveClass = 0;
        uint32_t clipInfo[2] = {};
        uint32_t cullInfo[2] = {};
        uint32_t rvsOutputStride = 0;
    };

    TessellationEvaluationShader() : TessellationEvaluationShader(HostMemAllocator(), ApiMode::VULKAN) {}
    TessellationEvaluationShader(const HostMemAllocator& allocator, ApiMode mode)
        : Shader(KIND, allocator, mode), m_spData(m_allocator)
    {
    }
    // The base frees its own folding chain; each variant's is the stage's.
    ~TessellationEvaluationShader()
    {
        for (uint64_t i = 0; i < m_spData.variants.Size(); ++i) {
            FreeConstFoldingNode(m_spData.variants[i].ebinInfo.constFoldingNode, m_allocator);
        }
        m_currentEbinInfo = nullptr;
    }
    TessellationEvaluationShader(const TessellationEvaluationShader&) = delete;
    TessellationEvaluationShader& operator=(const TessellationEvaluationShader&) = delete;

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

    // ---- the variant a draw runs ----
    template <typename Select>
    uint32_t GetVariant(const Select& select) const
    {
        return m_hasVariants
                   ? GetFeatureKey(VARIANT_FEATURE_TES_XFB, (select.selectFlags & VARIANT_SELECT_XFB) != 0 ? 1U : 0U)
                   : 0;
    }
    // The variant a key selects: the kind of its feature-2 status; null
    // without variants or when that kind was not built.
    const VariantData* GetVariantData(uint32_t featureKey) const
    {
        if (!m_hasVariants) {
            return nullptr;
        }
        const uint32_t kind = GetFeatureStatus(featureKey, VARIANT_FEATURE_TES_XFB);
        const uint8_t at = kind < TES_VARIANT_KINDS ? m_spData.variantIndex[kind] : TES_VARIANT_NOT_BUILT;
        return at < m_spData.variants.Size() ? &m_spData.variants[at] : nullptr;
    }
    const EbinInfo& GetEbinInfo(uint32_t featureKey) const
    {
        const VariantData* v = GetVariantData(featureKey);
        return v != nullptr ? v->ebinInfo : GetNonVariantEbinInfo();
    }
    // Without variants: the base's own record, or after Link of a separate
    // stage the chosen variant's.
    const EbinInfo& GetNonVariantEbinInfo() const
    {
        return m_currentEbinInfo != nullptr ? *m_currentEbinInfo : m_ebinInfo;
    }
    bool GetInfo(uint32_t featureKey) const
    {
        const VariantData* v = GetVariantData(featureKey);
        return v != nullptr ? v->writesPosition : m_writesPosition;
    }
    bool HasVariants() const { return m_hasVariants; }
    const SpData& GetSpData() const { return m_spData; }

    bool UsesRvs() const { return m_usesRvs; }
    bool WritesPosition() const { return m_writesPosition; }
    // The stage also runs as the rendering pass's vertex stage.
    bool renderingVariant = false;

private:
    // What the build steps of one executable share, and where they put
    // what they build: the stage's own members and the program's records
    // for a stage built whole, a variant's members and its build info's
    // fields for one of several.
    struct InitInfo {
        const cmpbe_chunk_CTSE* ctse = nullptr;
        const cmpbe_chunk_EBIN* main = nullptr;
        const cmpbe_chunk_EBIN* rvs = nullptr;
        const InterfaceInfo* interface = nullptr;
        ProgramStageInfo* program = nullptr;
        InternalBufferInfo* buffers = nullptr;
        InterfaceUbo* ubo = nullptr;
        VariableVector* outputs = nullptr;
        EbinInfo* ebinInfo = nullptr;
        RmuSliceVector* slices = nullptr;
        uint32_t* tlsSize = nullptr;
        uint32_t* tlsUsage = nullptr;
        uint32_t* lduboMask = nullptr;
        bool* writesPosition = nullptr;
        bool* usesRvs = nullptr;
        uint32_t kind = TES_VARIANT_KIND_NONE;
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
    template <typename Memory>
    ErrorCode InitMultiVariants(const cmpbe_chunk_CTSE& ctse, Memory& memory, ShaderExtraInfo& extra,
                                const InterfaceInfo& interface);
    template <typename Memory>
    ErrorCode InitSingleVariant(const cmpbe_chunk_CTSE& ctse, const cmpbe_chunk_EBIN& main,
                                const cmpbe_chunk_EBIN* rvs, Memory& memory, ShaderExtraInfo& extra,
                                const InterfaceInfo& interface, uint32_t kind);
    // The slot of a built kind; TES_VARIANT_NOT_BUILT otherwise.
    uint8_t BuiltSlot(uint32_t kind) const
    {
        const uint8_t at = kind < TES_VARIANT_KINDS ? m_spData.variantIndex[kind] : TES_VARIANT_NOT_BUILT;
        return at < m_spData.variants.Size() && m_spData.variants[at].kind == kind ? at : TES_VARIANT_NOT_BUILT;
    }
    // Makes the kind's variant the stage's own view; false when host memory
    // runs out.
    bool CopyVariantDataToDefault(uint32_t kind);
    // A copy of the kind's build info appended to `list`; false when the
    // kind was not built or host memory runs out.
    bool CopyVariant(VariantBuildList& list, uint32_t kind) const;

    SpData m_spData;
    const EbinInfo* m_currentEbinInfo = nullptr;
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
    const bool variants = xfb || (FindEbin(common.ebins, common.ebin_count, TES_EBIN_WITH_RVS) != nullptr &&
                                  FindEbin(common.ebins, common.ebin_count, TES_EBIN_ALONE) != nullptr);
    if (m_apiMode == ApiMode::GLES && variants) {
        return InitMultiVariants(*ctse, memory, extra, interface);
    }
    uint32_t unusedTls = 0;
    uint32_t unusedMask = 0;
    InitInfo info;
    info.ctse = ctse;
    info.rvs = FindEbin(common.ebins, common.ebin_count, TES_EBIN_RVS);
    info.main = FindTesEbin(common, xfb, info.rvs != nullptr);
    info.interface = &interface;
    info.program = &program;
    info.buffers = &program.internalBuffers;
    info.ubo = &m_interfaceUbo;
    info.outputs = &m_outputVariables;
    info.ebinInfo = &m_ebinInfo;
    info.slices = &m_ebinSlices;
    info.tlsSize = &TessDetail::TlsOf(extra, unusedTls);
    info.tlsUsage = &program.tlsUsage;
    info.lduboMask = &TessDetail::LduboOf(extra, unusedMask);
    info.writesPosition = &m_writesPosition;
    info.usesRvs = &m_usesRvs;
    if (info.main == nullptr) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Tessellation evaluation shader has no main executable.");
    }
    result = InitInternal(info, programEncoder, stageEncoder, memory, extra);
    renderingVariant = m_usesRvs;
    return result;
}

template <typename Memory>
ErrorCode TessellationEvaluationShader::InitMultiVariants(const cmpbe_chunk_CTSE& ctse, Memory& memory,
                                                          ShaderExtraInfo& extra, const InterfaceInfo& interface)
{
    ProgramStageInfo scratch;
    ProgramStageInfo& program = TessDetail::ProgramOf(extra, scratch);
    m_hasVariants = true;
    m_spData.variants.Clear();
    if (!m_spData.variants.Resize(TES_VARIANT_KINDS, m_allocator, m_apiMode)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    const cmpbe_chunk_CMMN& common = ctse.common;
    const cmpbe_chunk_EBIN* rvs = FindEbin(common.ebins, common.ebin_count, TES_EBIN_RVS);
    // Transform feedback, with a rendering program, alone: the order fixes
    // the slots.
    const struct {
        uint32_t key;
        uint32_t kind;
        const cmpbe_chunk_EBIN* rvs;
    } kinds[TES_VARIANT_KINDS] = {{TES_EBIN_XFB, TES_VARIANT_XFB, rvs},
                                  {TES_EBIN_WITH_RVS, TES_VARIANT_WITH_RVS, rvs},
                                  {TES_EBIN_ALONE, TES_VARIANT_ALONE, nullptr}};
    for (const auto& k : kinds) {
        const cmpbe_chunk_EBIN* main = FindEbin(common.ebins, common.ebin_count, k.key);
        if (main == nullptr) {
            continue;
        }
        const ErrorCode result = InitSingleVariant(ctse, *main, k.rvs, memory, extra, interface, k.kind);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    if (m_seperate) {
        if (!m_spData.inputs.Assign(interface.GetInputs().Begin(), interface.GetInputs().End())) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        m_spData.pointMode = program.pointMode;
        m_spData.xfbInfo = program.xfb;
        m_spData.pointSizeWritten = program.writesPointSize;
        m_spData.primitiveClass = program.primitiveClass;
        m_spData.clipInfo[0] = extra.auxDistanceOffset;
        m_spData.clipInfo[1] = extra.auxDistanceCount;
        m_spData.cullInfo[0] = extra.cullDistanceOffset;
        m_spData.cullInfo[1] = extra.cullDistanceCount;
        m_spData.rvsOutputStride = extra.outputBytes[0];
        return EC_SUCCESS;
    }
    // The program starts from the transform-feedback variant: a container
    // without one has no variant to start from.
    const uint8_t start = BuiltSlot(TES_VARIANT_XFB);
    if (start == TES_VARIANT_NOT_BUILT) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Tessellation evaluation shader has no transform feedback variant.");
    }
    auto* features = static_cast<VariantBuildInfoMap*>(extra.variantBuildInfos);
    if (features == nullptr ||
        !AddFeature(*features, VARIANT_FEATURE_TES_XFB, m_spData.buildInfos, extra.featureMask)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    if (extra.featureKey != nullptr) {
        *extra.featureKey |= GetFeatureKey(VARIANT_FEATURE_TES_XFB, 1);
    }
    if (!CopyVariantDataToDefault(TES_VARIANT_XFB)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    program.internalBuffers = m_spData.variants[start].internalBuffers;
    return EC_SUCCESS;
}

template <typename Memory>
ErrorCode TessellationEvaluationShader::InitSingleVariant(const cmpbe_chunk_CTSE& ctse, const cmpbe_chunk_EBIN& main,
                                                          const cmpbe_chunk_EBIN* rvs, Memory& memory,
                                                          ShaderExtraInfo& extra, const InterfaceInfo& interface,
                                                          uint32_t kind)
{
    ProgramStageInfo scratch;
    ProgramStageInfo& program = TessDetail::ProgramOf(extra, scratch);
    const uint32_t slot = m_spData.buildInfos.Count();
    if (slot >= m_spData.variants.Size()) {
        return EC_FAILURE;
    }
    ProgramVariantBuildInfo* build = m_spData.buildInfos.Add(kind, m_apiMode);
    if (build == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    StageLists lists(build->payloads, build->psoPayloads);
    StageEncoder& programEncoder = lists.Program();
    StageEncoder& stageEncoder = lists.Stage();
    VariantData& v = m_spData.variants[slot];
    v.kind = kind;
    if (m_seperate) {
        BuildDefaultInternalBuffer(v.internalBuffers, ApiMode::GLES);
    } else {
        v.internalBuffers = program.internalBuffers;
    }
    InitInfo info;
    info.ctse = &ctse;
    info.main = &main;
    info.rvs = rvs;
    info.interface = &interface;
    info.program = &program;
    info.buffers = &v.internalBuffers;
    info.ubo = &v.ubo;
    info.outputs = &v.outputs;
    info.ebinInfo = &v.ebinInfo;
    info.slices = &v.slices;
    info.tlsSize = &build->mergeTlsSizeLog2;
    info.tlsUsage = &build->tlsUsage;
    info.lduboMask = &build->mergeStageMask;
    info.writesPosition = &v.writesPosition;
    info.usesRvs = &v.usesRvs;
    info.kind = kind;
    ErrorCode result = InitInternal(info, programEncoder, stageEncoder, memory, extra);
    GpuBjdSetTransformFeedbackEnableEncode(
        programEncoder, GpuBjdTransformFeedbackEnable{kind == TES_VARIANT_XFB ? 1U : 0U}, 0);
    lists.Close();
    if (result == EC_SUCCESS && lists.HasError()) {
        result = EC_OUT_OF_HOST_MEMORY;
    }
    if (result != EC_SUCCESS) {
        v.kind = TES_VARIANT_KIND_NONE;
        m_spData.buildInfos.DropLast();
        return result;
    }
    m_spData.variantIndex[kind] = static_cast<uint8_t>(slot);
    return EC_SUCCESS;
}

// A stage built into its own program's lists has nothing to replay.  A
// separate stage is linked by choosing the variant the linking program
// needs: on its own before a geometry stage, else with its rendering
// program (and the transform-feedback one beside it when built).
template <typename Memory>
ErrorCode TessellationEvaluationShader::Link(StageEncoder& programEncoder, StageEncoder& stageEncoder,
                                             ShaderExtraInfo& extra, Memory& memory)
{
    extra.stageMask |= 1U << KIND;
    if (!m_seperate) {
        return EC_SUCCESS;
    }
    if (m_spData.variants.Size() == 0) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Tessellation evaluation shader has no variant to link.");
    }
    m_hasVariants = false;
    InterfaceInfo interface(m_allocator, m_apiMode);
    ErrorCode result = interface.Init(m_spData.inputs, extra.outputs, KIND);
    if (result != EC_SUCCESS) {
        return result;
    }
    const bool alone = extra.hasGeometryShader;
    const uint32_t kind = alone ? TES_VARIANT_ALONE : TES_VARIANT_WITH_RVS;
    const uint32_t type = alone ? INTERNAL_BUFFER_TES_OUTPUTS : INTERNAL_BUFFER_TES_RENDERING;
    const uint8_t at = BuiltSlot(kind);
    if (at == TES_VARIANT_NOT_BUILT || at >= m_spData.buildInfos.Count()) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Tessellation evaluation shader has no variant of kind %u to link.", kind);
    }
    ProgramStageInfo scratch;
    ProgramStageInfo& program = TessDetail::ProgramOf(extra, scratch);
    uint32_t unusedTls = 0;
    uint32_t unusedMask = 0;
    uint32_t& tlsSizeLog2 = TessDetail::TlsOf(extra, unusedTls);
    const auto replay = [&](const ProgramVariantBuildInfo& build) {
        stageEncoder.Encode(build.psoPayloads);
        programEncoder.Encode(build.payloads);
        tlsSizeLog2 = tlsSizeLog2 > build.mergeTlsSizeLog2 ? tlsSizeLog2 : build.mergeTlsSizeLog2;
        program.tlsUsage |= build.tlsUsage;
        TessDetail::LduboOf(extra, unusedMask) |= build.mergeStageMask;
    };
    if (kind == TES_VARIANT_WITH_RVS) {
        if (BuiltSlot(TES_VARIANT_XFB) != TES_VARIANT_NOT_BUILT) {
            m_hasVariants = true;
            VariantBuildList list(m_allocator);
            auto* features = static_cast<VariantBuildInfoMap*>(extra.variantBuildInfos);
            if (!CopyVariant(list, TES_VARIANT_XFB) || !CopyVariant(list, TES_VARIANT_WITH_RVS) ||
                features == nullptr || !AddFeature(*features, VARIANT_FEATURE_TES_XFB, list, extra.featureMask)) {
                return EC_OUT_OF_HOST_MEMORY;
            }
            if (extra.featureKey != nullptr) {
                *extra.featureKey |= GetFeatureKey(VARIANT_FEATURE_TES_XFB, 1);
            }
            program.xfb = m_spData.xfbInfo;
        } else {
            replay(m_spData.buildInfos[at]);
        }
        program.writesPointSize = m_spData.pointSizeWritten;
        program.primitiveClass = m_spData.primitiveClass;
        extra.auxDistanceOffset = m_spData.clipInfo[0];
        extra.auxDistanceCount = m_spData.clipInfo[1];
        extra.cullDistanceOffset = m_spData.cullInfo[0];
        extra.cullDistanceCount = m_spData.cullInfo[1];
        extra.outputBytes[0] = m_spData.rvsOutputStride;
    } else {
        replay(m_spData.buildInfos[at]);
    }
    VariantData& v = m_spData.variants[at];
    InternalBufferInfo& buffers = program.internalBuffers;
    if (v.ubo.data != nullptr) {
        result = ReAllocInterfaceUniform(memory, v.ubo);
        if (result != EC_SUCCESS) {
            return result;
        }
        FillTesInputTable(interface, v.ubo, buffers, extra);
        buffers.usedCount = buffers.usedCount > v.internalBuffers.usedCount ? buffers.usedCount
                                                                            : v.internalBuffers.usedCount;
        buffers.entries[type].total = v.internalBuffers.entries[type].total;
        if (buffers.entries[type].total != 0) {
            ApplyForGlesUsharpIndex(type, buffers);
        }
    }
    if (!CopyVariantDataToDefault(kind)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    program.pointMode = m_spData.pointMode;
    programEncoder.BeginSetDesc(0);
    SetInterfaceUsharpCount(programEncoder, buffers.usedCount);
    programEncoder.EndSetDesc();
    return EC_SUCCESS;
}

template <typename Memory>
ErrorCode TessellationEvaluationShader::InitInternal(const InitInfo& info, StageEncoder& programEncoder,
                                                     StageEncoder& stageEncoder, Memory& memory, ShaderExtraInfo& extra)
{
    const cmpbe_chunk_CTSE& ctse = *info.ctse;
    *info.usesRvs = info.rvs != nullptr;
    TesOutputMap map;
    ErrorCode result = InitInterfaceInfo(info, memory, extra, map);
    if (result != EC_SUCCESS) {
        return result;
    }
    if (!m_seperate) {
        SetInterfaceUsharpCount(programEncoder, info.buffers->usedCount);
    }
    *info.writesPosition = HasVariable(*info.outputs, CMPBE_SEMANTICS_POSITION);
    const bool lowerLeft = extra.stateInfo != nullptr && extra.stateInfo->tessDomainOriginLowerLeft;
    EncodeTessState(stageEncoder, ctse.modes, lowerLeft, extra.tcsModes);
    if (*info.usesRvs) {
        SetTessCoordSize(map, ctse.modes.primitive_mode, *info.outputs);
        result = InitRvs(info, stageEncoder, memory, extra, map);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    UpdateTlsUsage(*info.main, *info.tlsUsage, TLS_USAGE_TESSELLATION);
    UpdateLduboMask(*info.main, *info.lduboMask, KIND);
    result = InitTesd(info, stageEncoder, memory);
    if (result != EC_SUCCESS) {
        return result;
    }
    CommonInitInfo<Memory> common;
    common.common = &ctse.common;
    common.executable = info.main;
    common.pipelineMemory = &memory;
    common.programInfo = info.program;
    common.target = info.ebinInfo;
    common.targetSlices = info.slices;
    common.tlsSize = info.tlsSize;
    common.pipelineLayout = TessDetail::LayoutOf(extra);
    return CommonInit(common, nullptr);
}

template <typename Memory>
ErrorCode TessellationEvaluationShader::InitInterfaceInfo(const InitInfo& info, Memory& memory,
                                                          ShaderExtraInfo& extra, TesOutputMap& map)
{
    ProgramStageInfo& program = *info.program;
    ErrorCode result = AllocateInterfaceUbo(info.ctse->common.uniforms, *info.ubo, memory,
                                            {m_apiMode, program.shortLocations});
    if (result != EC_SUCCESS) {
        return result;
    }
    if (!m_seperate) {
        FillTesInputTable(*info.interface, *info.ubo, *info.buffers, extra);
    }
    result = LoadVariables(*info.outputs, info.ctse->common.outputs, false, m_apiMode,
                           *info.usesRvs ? SHADER_KIND_VERTEX : KIND);
    if (result != EC_SUCCESS) {
        return result;
    }
    return FillTesOutputTable(*info.outputs, *info.ubo, *info.buffers, !*info.usesRvs, map) ? EC_SUCCESS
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
    LoadRvsOutput(*info.outputs, stageEncoder, extra, rvs.output_size, m_apiMode, false);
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
    const uint32_t stride = info.buffers->entries[INTERNAL_BUFFER_TES_RENDERING].total;
    uint32_t i = 0;
    for (const auto& [slot, bytes] : map) {
        const uint32_t components = bytes / 4;
        const uint32_t offset = info.ubo->Get(info.ubo->outAttr.outputOffsetTable + 4LL * slot);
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
    UpdateTlsUsage(rvs, *info.tlsUsage, TLS_USAGE_TES_RENDERING);
    UpdateLduboMask(rvs, *info.lduboMask, KIND);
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
    const bool primitiveId = HasVariable(info.interface->GetInputs(), CMPBE_SEMANTICS_PRIMITIVE_ID);
    GpuTesdSetInputPidEncode(stageEncoder, GpuTesdInputPid{primitiveId ? 1U : 0U}, base);
    SetTesdOutputs(stageEncoder, *info.outputs);
    return EC_SUCCESS;
}

}  // namespace Core

#endif
