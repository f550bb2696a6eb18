/*
 * Builds the vertex stage's records and encodes them into job and stage payloads for up to three
 * programs: binning, rendering and additional. System-value inputs set descriptor enables and
 * leave flags in an InputInfo; BuildVsExtra folds these into m_info, which the vertex-input update
 * reads through GetInfo, so it has to run first. Separately built variants are found through
 * m_spData.variantIndex, either to be looked up, copied into a build list, or made the stage's
 * only state. The remaining code lays out the outputs: byte offsets for the additional program and
 * the interface table for later stages.
 */
#include "umd/vulkan/shader/vertex_shader.h"

#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/shader/stage/const_folding.h"
#include "umd/vulkan/shader/tess_control_shader.h"

namespace Core {

namespace {

// One policy's system-value inputs: each enables its field of the
// program's own descriptor.
template <typename Vid, typename Iid, typename DrawId>
bool SpecialInput(uint32_t semantic, PayloadEncoder<1, CommandPayloads>& stage, unsigned base, InputInfo& info)
{
    switch (semantic) {
    case CMPBE_SEMANTICS_VERTEX_INDEX:
    case CMPBE_SEMANTICS_VERTEX_ID:
        EncUtil::SetDesc<Vid>(stage, typename Vid::FieldType{1}, base);
        return true;
    case CMPBE_SEMANTICS_INSTANCE_INDEX:
    case CMPBE_SEMANTICS_INSTANCE_ID:
        EncUtil::SetDesc<Iid>(stage, typename Iid::FieldType{1}, base);
        info.instanceId = true;
        return true;
    // No descriptor field is written for these two; only the flag is kept, and BuildVsExtra turns
    // it into a merge limit of one draw.
    case CMPBE_SEMANTICS_BASE_VERTEX:
    case CMPBE_SEMANTICS_BASE_INSTANCE:
        info.baseParams = true;
        return true;
    case CMPBE_SEMANTICS_DRAW_INDEX:
        EncUtil::SetDesc<DrawId>(stage, typename DrawId::FieldType{1}, base);
        info.drawId = true;
        return true;
    // Enables the same descriptor field as the plain draw index but records it under its own flag,
    // so drawId stays as it was.
    case CMPBE_SEMANTICS_DRAW_INDEX_ALT:
        EncUtil::SetDesc<DrawId>(stage, typename DrawId::FieldType{1}, base);
        info.semantic209 = true;
        return true;
    default:
        // False means nothing was encoded and no flag changed, so the input is not one of these
        // system values.
        return false;
    }
}

}  // namespace

bool BvsInput::IsSpecialInput(uint32_t semantic, PayloadEncoder<1, CommandPayloads>& stage,
                              PayloadEncoder<1, CommandPayloads>&, InputInfo& info)
{
    namespace D = DescLayout::Bvsd;
    // The three policies differ only in the descriptor namespace and base they pass on; the second
    // encoder is left unused.
    return SpecialInput<D::InputVid, D::InputIid, D::InputDrawId>(semantic, stage, STAGE_BASE, info);
}

bool AvsInput::IsSpecialInput(uint32_t semantic, PayloadEncoder<1, CommandPayloads>& stage,
                              PayloadEncoder<1, CommandPayloads>&, InputInfo& info)
{
    namespace D = DescLayout::Avsd;
    return SpecialInput<D::InputVid, D::InputIid, D::InputDrawId>(semantic, stage, STAGE_BASE, info);
}

bool RvsInput::IsSpecialInput(uint32_t semantic, PayloadEncoder<1, CommandPayloads>& stage,
                              PayloadEncoder<1, CommandPayloads>&, InputInfo& info)
{
    namespace D = DescLayout::Vsd;
    return SpecialInput<D::InputVid, D::InputIid, D::InputDrawId>(semantic, stage, STAGE_BASE, info);
}

VertexShader::VertexShader(const HostMemAllocator& allocator, ApiMode mode)
    : Shader(SHADER_KIND_VERTEX, allocator, mode),
      m_bvsInputs(m_allocator),
      m_rvsInputs(m_allocator),
      m_avsInputs(m_allocator),
      m_ebinInfo(&(Shader::m_ebinInfo)),
      m_spData(m_allocator)
{
    // The limit depends on the API mode as well as on the shader kind, so it is worked out per
    // stage object.
    m_constFoldingMaxMergeCount = GetConstFoldingMaxMergeCount(mode, SHADER_KIND_VERTEX);
}

VertexShader::~VertexShader()
{
    // The nodes are released by hand through m_allocator, and each pointer is cleared so that no
    // freed node stays reachable while the members are torn down.
    for (uint64_t i = 0; i < m_spData.variants.Size(); ++i) {
        FreeConstFoldingNode(m_spData.variants[i].ebinInfo.constFoldingNode, m_allocator);
        m_spData.variants[i].ebinInfo.constFoldingNode = nullptr;
    }
    m_lastEbin = nullptr;
    m_ebinInfo = nullptr;
}

const VertexShader::VariantData* VertexShader::GetVariantData(uint32_t featureKey) const
{
    const uint32_t kind = GetFeatureStatus(featureKey, VARIANT_FEATURE_XFB) != 0 ? VS_VARIANT_XFB : VS_VARIANT_NORMAL;
    const uint8_t at = m_spData.variantIndex[kind];
    // The sentinel and the bounds check both give null, so callers must handle a kind that was
    // never built. The result points into m_spData.variants and is good only while that list keeps
    // its storage.
    return at != VS_VARIANT_NOT_BUILT && at < m_spData.variants.Size() ? &m_spData.variants[at] : nullptr;
}

ErrorCode VertexShader::FillAvsShaderInfo(const cmpbe_chunk_EBIN& ebin, AvsShaderInfo& out)
{
    const uint32_t count = ebin.exports.entries != nullptr ? ebin.exports.count : 0;
    // Checked before the first write, so a failure leaves the caller's record untouched.
    if (count > AVS_MAX_OUTPUTS) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Additional vertex program has %u outputs, more than %u.", count, AVS_MAX_OUTPUTS);
    }
    out.outputCount = count;
    if (count == 0) {
        return EC_SUCCESS;
    }
    // Offsets advance by four times each size. Sizes 4, 2 and 1 give offsets 0, 16 and 24 and a
    // total of 28.
    uint32_t running = 0;
    for (uint32_t i = 0; i < count; ++i) {
        out.outputIndex[i] = i;
        out.outputOffset[i] = running;
        out.outputSize[i] = ebin.exports.entries[i].size;
        running += 4 * ebin.exports.entries[i].size;
    }
    out.totalSize = running;
    return EC_SUCCESS;
}

void VertexShader::ClearVsBooleanFields(Encoder& stageEncoder)
{
    namespace B = DescLayout::Bvsd;
    namespace V = DescLayout::Vsd;
    namespace A = DescLayout::Avsd;
    namespace P = DescLayout::Pso;
    using TcsOn = Core::MergeDesc<DescLayout::Tcsd::TcsOn>;
    using TesOn = Core::MergeDesc<DescLayout::Tesd::TesOn>;
    using TessOn = Core::MergeDesc<DescLayout::Tess::TessOn>;
    // Eleven groups take three words each, at word positions 0, 3, 6 and so on up to 30, which
    // fills all 33. Another group needs three more words here and the next free position.
    std::array<unsigned int, 33> block{};
    EncUtil::SetDesc<Encoder, 0, B::STATE_BASE_BIT, B::InputEnables>(block, 0U);
    EncUtil::SetDesc<Encoder, 3, B::STATE_BASE_BIT, B::OutputEnables>(block, 0U);
    EncUtil::SetDesc<Encoder, 6, DescLayout::Tcsd::STATE_BASE_BIT, TcsOn>(block, 0U);
    EncUtil::SetDesc<Encoder, 9, DescLayout::Tesd::STATE_BASE_BIT, TesOn>(block, 0U);
    EncUtil::SetDesc<Encoder, 12, A::STATE_BASE_BIT, A::Enables>(block, 0U);
    EncUtil::SetDesc<Encoder, 15, A::STATE_BASE_BIT, A::InputDrawIdGroup>(block, 0U);
    EncUtil::SetDesc<Encoder, 18, P::STATE_BASE_BIT, P::TessEnables>(block, 0U);
    EncUtil::SetDesc<Encoder, 21, DescLayout::Tess::STATE_BASE_BIT, TessOn>(block, 0U);
    EncUtil::SetDesc<Encoder, 24, P::STATE_BASE_BIT, P::FsEnableGroup>(block, 0U);
    EncUtil::SetDesc<Encoder, 27, V::STATE_BASE_BIT, V::InputEnables>(block, 0U);
    EncUtil::SetDesc<Encoder, 30, V::STATE_BASE_BIT, V::OutputEnables>(block, 0U);
    stageEncoder.AppendPayload(block);
    ClearBooleanFieldImpVs(stageEncoder);
}

bool VertexShader::HasMultiVariants(const cmpbe_chunk_CMMN& common)
{
    const auto has = [&common](uint32_t key) { return FindEbin(common.ebins, common.ebin_count, key) != nullptr; };
    // A transform-feedback binary is enough by itself; otherwise the plain and the pull binning
    // binaries must both be there.
    return has(VS_EBIN_BINNING_XFB) || (has(VS_EBIN_BINNING) && has(VS_EBIN_BINNING_PULL));
}

void VertexShader::BuildVsExtra(Encoder& jobEncoder, ShaderExtraInfo& extra, const InputInfo& binning,
                                const InputInfo& rendering)
{
    const bool baseParams = m_info.usesBaseParams != 0 || binning.baseParams || rendering.baseParams;
    const bool drawId = m_info.usesDrawId != 0 || binning.drawId || rendering.drawId;
    // Draws whose parameters the shader reads are never merged.
    if ((baseParams || drawId) && extra.programVariant != nullptr) {
        extra.programVariant->maxDrawMergeCount = 1;
    }
    // Base-parameter and instance-id use accumulate over what m_info already held, while the
    // rendering program's instance-id fact is replaced by this build's value.
    m_info.usesBaseParams = baseParams ? 1 : 0;
    m_info.usesInstanceId |= binning.instanceId || rendering.instanceId ? 1 : 0;
    m_info.rvsUsesInstanceId = rendering.instanceId ? 1 : 0;
    GpuBjdSetCompressDrawParametersEncode(jobEncoder, GpuBjdCompressDrawParameters{drawId ? 1U : 0U}, 0);
}

void VertexShader::SetAvsStatus(Encoder& stageEncoder)
{
    if (m_avsShaderInfo.present != 1) {
        return;
    }
    GpuBvsdSetOutputIntermediateDataEncode(stageEncoder, GpuBvsdOutputIntermediateData{1},
                                           DescLayout::Bvsd::STATE_BASE_BIT);
    // The additional program's blocks follow the binning ones: with 3 binning and 2 additional
    // inputs the count is 5 and the additional blocks start at 3. Both lists must therefore be
    // filled before this call.
    GpuPsoSetNumBinningAvibEncode(stageEncoder, static_cast<unsigned>(m_bvsInputs.Size() + m_avsInputs.Size()),
                                  DescLayout::Pso::STATE_BASE_BIT);
    GpuPsoSetBinningAvibBaseEncode(stageEncoder, 0U, DescLayout::Pso::STATE_BASE_BIT);
}

void VertexShader::FillInterfaceTable(const VariableVector& outputs, ProgramStageInfo& program, bool withPointSize)
{
    if (m_interfaceUbo.data == nullptr || m_interfaceUbo.size == 0) {
        return;
    }
    InterfaceSlotCounts slots(m_allocator);
    uint32_t pointLocation = 0;
    uint32_t positionLocation = 0;
    for (uint64_t i = 0; i < outputs.Size(); ++i) {
        const Variable& v = outputs[i];
        if (v.location == 0xFFFF) {
            continue;
        }
        // Point size takes no slot here; its location is kept for the separate point entry written
        // below. Without withPointSize it is treated like any other output.
        if (withPointSize && v.semantics == CMPBE_SEMANTICS_POINT_SIZE) {
            pointLocation = v.location;
            continue;
        }
        if (v.semantics == CMPBE_SEMANTICS_POSITION) {
            positionLocation = v.location;
        }
        // Finds the sorted place for the location. When two outputs share a location, the first
        // one's component count stands.
        uint64_t at = 0;
        while (at < slots.Size() && slots[at].first < v.location) {
            ++at;
        }
        if (at < slots.Size() && slots[at].first == v.location) {
            continue;
        }
        // If the list cannot grow, the table and the program's sizes are left as they were.
        if (!slots.PushBack(std::pair<uint32_t, uint32_t>(v.location, v.scalarType.component_count))) {
            return;
        }
        // Moves the appended slot down into place: adding 3 to 0, 2, 5 gives at = 2, and one swap
        // yields 0, 2, 3, 5.
        for (uint64_t k = slots.Size() - 1; k > at; --k) {
            std::swap(slots[k - 1], slots[k]);
        }
    }
    const uint32_t total = FillOutInterfaceTable(slots, &m_interfaceUbo, m_interfaceUbo.outAttr,
                                                 program.internalBuffers, 0);
    if (withPointSize) {
        FillPointOutInterfaceTable(pointLocation, positionLocation, &m_interfaceUbo, m_interfaceUbo.outAttr);
    }
    m_interfaceUbo.Set(m_interfaceUbo.vertexWord, total);
    program.interfaceTableSize = total;
    // The draw sizes the vertex outputs' internal buffer from this entry,
    // and the later stages read a vertex's bytes from it: left at 0, the
    // outputs would get no room at all.
    program.internalBuffers.entries[INTERNAL_BUFFER_VERTEX_OUTPUTS].total = total;
}

bool VertexShader::CopyNoVariant(Encoder& jobEncoder, Encoder& stageEncoder, const VariantData& v,
                                 const ProgramVariantBuildInfo& build, ProgramVariantInfo* program)
{
    m_hasVariants = false;
    // A failed copy returns before any payload is encoded, but lists assigned earlier in the chain
    // have already changed.
    if (!m_bvsInputs.Assign(v.bvsInputs.Begin(), v.bvsInputs.End()) ||
        !m_rvsInputs.Assign(v.rvsInputs.Begin(), v.rvsInputs.End()) ||
        !m_outputVariables.Assign(v.outputs.Begin(), v.outputs.End())) {
        return false;
    }
    m_info = v.info;
    // This points into the caller's variant rather than copying it, so the variant must outlive
    // the stage's use of it.
    m_ebinInfo = &v.ebinInfo;
    jobEncoder.Encode(build.payloads);
    stageEncoder.Encode(build.psoPayloads);
    // Bit 0 of tsdFlags is for binning and bit 1 for rendering, so a value of 3 sets both.
    if (program != nullptr && (build.tsdFlags & 1U) != 0) {
        VertexDetail::SetTsdBit<DescLayout::Tsd::BinningSingleInstWarpEnable>(program->tsd);
    }
    if (program != nullptr && (build.tsdFlags & 2U) != 0) {
        VertexDetail::SetTsdBit<DescLayout::Tsd::RenderingSingleInstWarpEnable>(program->tsd);
    }
    return true;
}

bool VertexShader::CopyVariant(VariantBuildList& list, VsVariantKind kind) const
{
    // The same index serves variants in GetVariantData and buildInfos here, so the two lists must
    // keep the same order.
    const uint8_t at = m_spData.variantIndex[kind];
    if (at == VS_VARIANT_NOT_BUILT || at >= m_spData.buildInfos.Count()) {
        return false;
    }
    ProgramVariantBuildInfo* copy = list.Add(kind, m_apiMode);
    // The entry has already been added when the copy fails, so on false the list may hold an
    // incomplete one.
    return copy != nullptr && CopyVariantBuildInfo(*copy, m_spData.buildInfos[at]);
}

}  // namespace Core
