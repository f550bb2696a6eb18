// The vertex stage's builds, templates over the pipeline memory they place
// code in.  Included by vertex_shader.h only.
#ifndef UMD_VULKAN_SHADER_VERTEX_SHADER_IMPL_H
#define UMD_VULKAN_SHADER_VERTEX_SHADER_IMPL_H

#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/shader/vertex_shader.h"

namespace Core {

namespace VertexDetail {

// The three values of an input's type: a vector directly, a matrix its
// column, an array its element, a structure its first member.  A chain
// deeper than any real type is cut off with the defaults.
struct TypeValues {
    // A component count of 0 means no type was resolved; CollectInputVars tests for it before
    // dividing by the count.
    uint8_t componentCount = 0;
    uint8_t typeFlag = 0;
    uint16_t baseType = 1;
};

// Walks down until it meets a scalar or vector record or a matrix column. An array of structures
// whose first member is a four-component vector takes two recursive steps and yields 4 components
// with that vector's tag and base kind. Only the first member of a structure counts; later members
// are not looked at.
inline TypeValues GetTypeValues(const cmpbe_chunk_type& type, uint32_t depth = 0)
{
    constexpr uint32_t MAX_DEPTH = 16;
    // The top-level type has depth 0, so depths 0 to 16 are examined and a seventeenth nested step
    // returns the defaults. This bounds the recursion on a type that refers to itself.
    if (depth > MAX_DEPTH) {
        return {};
    }
    if (type.scalar != nullptr) {
        return {type.scalar->component_count, type.scalar->tag, static_cast<uint16_t>(type.scalar->base_kind)};
    }
    // A matrix or array record without its inner type does not end the search: control falls
    // through to the tests below and finally to the defaults.
    if (type.matrix != nullptr && type.matrix->column != nullptr) {
        const cmpbe_chunk_scalar& column = *type.matrix->column;
        return {column.component_count, column.tag, static_cast<uint16_t>(column.base_kind)};
    }
    if (type.array != nullptr && type.array->element != nullptr) {
        return GetTypeValues(*type.array->element, depth + 1);
    }
    if (type.members != nullptr && type.members->member_count != 0 && type.members->members != nullptr) {
        return GetTypeValues(type.members->members[0].type, depth + 1);
    }
    return {};
}

using Core::HasVariable;

// Lets the builders write program facts without a null test at each place. With no program record
// the facts land in the caller's scratch and are dropped with it, so the returned reference must
// not outlive that scratch.
inline ProgramStageInfo& ProgramOf(ShaderExtraInfo& extra, ProgramStageInfo& scratch)
{
    return extra.programInfo != nullptr ? *extra.programInfo : scratch;
}

// Same arrangement as ProgramOf, for the thread-storage size: without a caller's word the value
// goes to the scratch.
inline uint32_t& TlsOf(ShaderExtraInfo& extra, uint32_t& scratch)
{
    return extra.tlsSizeLog2 != nullptr ? *extra.tlsSizeLog2 : scratch;
}

// Without state or subpass facts the mask is 0. InitSingleVariant does not use this function and
// passes a mask of 1 instead.
inline uint32_t ViewMaskOf(const ShaderExtraInfo& extra)
{
    return extra.stateInfo != nullptr && extra.stateInfo->subpassFacts != nullptr
               ? extra.stateInfo->subpassFacts->viewMask
               : 0;
}

inline const PipelineLayout* LayoutOf(const ShaderExtraInfo& extra)
{
    return extra.stateInfo != nullptr ? extra.stateInfo->pipelineLayout : nullptr;
}

// A single-instruction-warp bit of a thread-storage word.
template <typename Field>
void SetTsdBit(uint64_t& tsd)
{
    // The encoder is laid over the caller's 64-bit word, seen as two 32-bit payload words, so
    // setting one field leaves the bits that another program's build has set there.
    PayloadEncoder<2, CommandPayloads> word(nullptr, &tsd, sizeof(tsd), 0);
    EncUtil::SetDesc<Field>(word, 1U, 0);
}

}  // namespace VertexDetail

// Places one program's code and returns its GPU address. Callers must test the error and not the
// address: a return of 0 together with EC_SUCCESS is the valid result for memory that has no
// source.
template <typename Memory>
uint64_t VertexShader::Upload(StageBuildContext<Memory>& context, ErrorCode& error)
{
    const cmpbe_chunk_EBIN& ebin = *context.ebin;
    error = EC_SUCCESS;
    // A program made without a device has no pipeline memory to place code
    // in and no GPU address to name: its programs run nowhere.
    if (!context.desc->memory->HasSource()) {
        return 0;
    }
    // An executable without code gives address 0 here and is then handled like a failed placement.
    // An error that CreateInstBuffer reported is passed on as it is; only a silent 0 is turned
    // into EC_OUT_OF_DEVICE_MEMORY.
    const uint64_t address =
        ebin.code == nullptr ? 0
                             : CreateInstBuffer(*context.desc->memory, ebin.code_size, ebin.code, ebin.code_size,
                                                VS_CODE_ALIGNMENT, error);
    if (address == 0) {
        if (error == EC_SUCCESS) {
            error = EC_OUT_OF_DEVICE_MEMORY;
        }
        KREL_LOG_ERROR(LOG_MODULE_CORE, "Vertex program code of %u bytes cannot be placed.", ebin.code_size);
    }
    return address;
}

// Runs one of two paths. A GLES container with several variants goes to InitMultiVariants, which
// encodes into lists of its own and leaves the two encoders passed in here without program words.
// Any other container is built straight into those encoders, first by BuildAvs, then by BuildVs,
// then by CommonInit.
template <typename Memory>
ErrorCode VertexShader::Init(const cmpbe_chunk_DBS2& root, Encoder& jobEncoder, Encoder& stageEncoder,
                             Memory& memory, ShaderExtraInfo& extra)
{
    const cmpbe_chunk_CMMN* common = root.vertex != nullptr ? root.vertex->common : nullptr;
    // CommonInit runs on the last executable visited: without one there is
    // nothing to run it on.
    if (common == nullptr || common->ebin_count == 0 || common->ebins == nullptr) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Vertex shader has no executable.");
    }
    ProgramStageInfo scratch;
    ProgramStageInfo& program = VertexDetail::ProgramOf(extra, scratch);
    // Remembered because InitSingleVariant and InitMultiVariants branch on it: a separate stage
    // saves its facts for Link instead of registering its variants at once.
    m_seperate = program.separable;
    if (m_apiMode == ApiMode::GLES) {
        ClearVsBooleanFields(stageEncoder);
        if (HasMultiVariants(*common)) {
            return InitMultiVariants(*common, memory, extra);
        }
    }
    Utils::Vector<unsigned int> local(m_allocator);
    // Without a caller's list the words go to a local one that is gone when Init returns. The
    // local vector is declared first so that it outlives the list object that refers to it.
    CommandPayloads extraList(extra.pso2Payloads != nullptr ? *extra.pso2Payloads : local);
    Encoder extraEncoder(&extraList);
    // Opened once here and closed on both the failure path and the success path below. A new early
    // return between them must close it too.
    extraEncoder.BeginSetDesc(0);
    // The additional program goes first so that m_avsShaderInfo is already filled when BuildVs
    // calls SetAvsStatus after the binning build.
    ErrorCode result = BuildAvs(*common, jobEncoder, stageEncoder, memory, extra);
    if (result == EC_SUCCESS) {
        result = BuildVs(*common, jobEncoder, stageEncoder, memory, extra);
    }
    if (result != EC_SUCCESS) {
        extraEncoder.EndSetDesc();
        return result;
    }
    uint32_t tlsScratch = 0;
    // m_lastEbin cannot be null at this point: the container has at least one executable, and a
    // successful BuildVs sets the pointer for each one it visits.
    result = CommonInit(*common, *m_lastEbin, memory, program, VertexDetail::TlsOf(extra, tlsScratch),
                        VertexDetail::LayoutOf(extra));
    if (result == EC_SUCCESS && extra.programVariant != nullptr) {
        UpdateMaxMergeDrawCount(extra.programVariant->maxDrawMergeCount, *m_ebinInfo);
    }
    extraEncoder.EndSetDesc();
    if (m_ebinInfo->registerCount == 0) {
        using namespace DescLayout::Fcp::_Fcp;
        // With a register count of 0 the job gets an FCP word at offset 0 whose six fields are all
        // zero, the command enable among them.
        EncUtil::SetDesc<Word0>(jobEncoder,
                                Word0::Pack(GpuFcpFcpCmdEnable{0}, GpuFcpFcpCmdType{0}, GpuFcpFcpFcpType{0}, 0U, 0U, 0U),
                                0);
    }
    // A list that ran out of memory while it was being written is noticed only here, and its error
    // then replaces the result of CommonInit.
    return extraList.HasError() ? EC_OUT_OF_HOST_MEMORY : result;
}

// Looks for the first executable that carries the additional key and builds only that one. A
// container without one is no error: m_avsInputs stays as it was and the method succeeds.
template <typename Memory>
ErrorCode VertexShader::BuildAvs(const cmpbe_chunk_CMMN& common, Encoder& jobEncoder, Encoder& stageEncoder,
                                 Memory& memory, ShaderExtraInfo& extra)
{
    ProgramStageInfo scratch;
    ProgramStageInfo& program = VertexDetail::ProgramOf(extra, scratch);
    if (extra.programVariant != nullptr) {
        extra.programVariant->flags |= PROGRAM_FLAG_VERTEX_INPUT;
    }
    // Starts with every flag false, so the merges after the loop add nothing when no additional
    // program is found.
    InputInfo kept;
    for (uint32_t i = 0; i < common.ebin_count; ++i) {
        const cmpbe_chunk_EBIN& ebin = common.ebins[i];
        if ((ebin.variant & VS_EBIN_ADDITIONAL) == 0) {
            continue;
        }
        DescInfo<Memory> desc{&common, &jobEncoder, &stageEncoder, &memory, &extra, m_apiMode};
        StageBuildContext<Memory> context(desc, ebin);
        const ErrorCode result = BuildAvsStage(context, m_avsInputs, m_avsShaderInfo);
        if (result != EC_SUCCESS) {
            return result;
        }
        kept = context.inputInfo;
        program.avs = m_avsShaderInfo;
        // Only one additional program is supported; a second would overwrite the same descriptor,
        // input list and output record.
        break;
    }
    // These flags are merged with OR, so a fact that is already recorded is never cleared by a
    // program that does not use the input.
    m_info.usesBaseParams |= kept.baseParams ? 1 : 0;
    m_info.avsUsesInstanceId |= kept.instanceId ? 1 : 0;
    m_info.usesDrawId |= kept.drawId ? 1 : 0;
    m_info.usesSemantic209 |= kept.semantic209 ? 1 : 0;
    return EC_SUCCESS;
}

template <typename Memory>
ErrorCode VertexShader::BuildAvsStage(StageBuildContext<Memory>& context, InputVector& inputs, AvsShaderInfo& avs)
{
    const cmpbe_chunk_EBIN& ebin = *context.ebin;
    // The output layout is checked first: an additional program with more
    // outputs than the record holds writes nothing at all.
    AvsShaderInfo layout = avs;
    // Works on a copy. The caller's record is replaced, and marked present, only at the very end,
    // so a failed upload or input collection leaves it as it was.
    ErrorCode result = FillAvsShaderInfo(ebin, layout);
    if (result != EC_SUCCESS) {
        return result;
    }
    const uint64_t pc = Upload(context, result);
    if (result != EC_SUCCESS) {
        return result;
    }
    // The context rounds the code size up to 32-byte blocks: 8192 bytes make 256 blocks and keep
    // their count, while 8193 bytes make 257 and are given as 0, which turns prefetching off.
    const uint32_t ibCount = context.ibCount > VS_MAX_IB_COUNT ? 0 : context.ibCount;
    Encoder& stage = *context.desc->stageEncoder;
    constexpr unsigned base = DescLayout::Avsd::STATE_BASE_BIT;
    GpuAvsdSetVsOnEncode(stage, GpuAvsdVsOn{1}, base);
    GpuAvsdSetTotalSizeEncode(stage, context.totalSize, base);
    // The descriptor takes only the low 32 bits of the address.
    GpuAvsdSetPcEncode(stage, static_cast<unsigned>(pc & 0xFFFFFFFFULL), base);
    GpuAvsdSetOutputSizeEncode(stage, AVS_OUTPUT_SIZE, base);
    GpuAvsdSetIbCountEncode(stage, ibCount, base);
    GpuAvsdSetDynamicProgramControlLevelEncode(stage, GpuAvsdDynamicProgramControlLevel{context.controlLevel}, base);
    result = CollectInputVars<AvsInput>(inputs, context.inputInfo, context.desc->common->inputs, ebin, stage,
                                        *context.desc->jobEncoder);
    if (result != EC_SUCCESS) {
        return result;
    }
    avs = layout;
    avs.present = 1;
    return EC_SUCCESS;
}

// Visits the executables in container order and builds each as binning or rendering by its key.
// The additional program falls through both tests, since BuildAvs has handled it, yet it still
// counts for m_lastEbin and the resource mask. The input facts of both programs are gathered in
// locals because BuildVsExtra needs them together, after the loop.
template <typename Memory>
ErrorCode VertexShader::BuildVs(const cmpbe_chunk_CMMN& common, Encoder& jobEncoder, Encoder& stageEncoder,
                                Memory& memory, ShaderExtraInfo& extra)
{
    ProgramStageInfo scratch;
    ProgramStageInfo& program = VertexDetail::ProgramOf(extra, scratch);
    if (extra.programVariant != nullptr) {
        extra.programVariant->flags |= PROGRAM_FLAG_VERTEX_INPUT;
    }
    DescInfo<Memory> desc{&common, &jobEncoder, &stageEncoder, &memory, &extra, m_apiMode};
    VariableVector binningOutputs(m_allocator);
    VariableVector renderingOutputs(m_allocator);
    InputInfo binning;
    InputInfo rendering;
    for (uint32_t i = 0; i < common.ebin_count; ++i) {
        const cmpbe_chunk_EBIN& ebin = common.ebins[i];
        ErrorCode result = EC_SUCCESS;
        // A fresh context for each executable, so that its TLS bits, uniform mask and input flags
        // start empty and describe that program alone.
        StageBuildContext<Memory> context(desc, ebin);
        bool built = false;
        // The binning test comes first, so an executable that carries both a binning and the
        // rendering key is built as binning only.
        if (CheckIsBvsVariant(ebin)) {
            if ((ebin.variant & VS_EBIN_BINNING_XFB) != 0) {
                // Loaded ahead of the build because BuildBvsStage hands the program record, which
                // holds this data, to LoadBvsOutput.
                LoadXfbInfo(common.uniforms, program.xfb);
            }
            result = BuildBvsStage(context, binningOutputs, VertexDetail::ViewMaskOf(extra), m_bvsInputs);
            if (result == EC_SUCCESS) {
                SetAvsStatus(stageEncoder);
                // Every successful binning build replaces these facts and the contents of
                // m_bvsInputs, so with several binning executables those of the last one stand.
                m_info.bvsOutputSize = context.bvsOutputSize;
                m_info.bvsOutputsPosition = VertexDetail::HasVariable(binningOutputs, CMPBE_SEMANTICS_POSITION) ? 1 : 0;
                binning = context.inputInfo;
            }
            built = true;
        } else if ((ebin.variant & VS_EBIN_RENDERING) != 0 || ebin.variant == CMPBE_FSHA_VARIANT_PLAIN) {
            // An executable with the plain key counts as the rendering program too. The flag also
            // decides below whose outputs the stage publishes.
            m_hasRvs = true;
            result = BuildRvsStage(context, renderingOutputs, m_rvsInputs);
            rendering = context.inputInfo;
            built = true;
        }
        if (built) {
            program.tlsUsage |= context.tlsUsage;
            if (extra.programVariant != nullptr) {
                extra.programVariant->uniformStageMask |= context.lduboMask;
            }
        }
        if (result != EC_SUCCESS) {
            return result;
        }
        // Points into the container, not to a copy, so it may be followed only while the container
        // is alive.
        m_lastEbin = &ebin;
        if (ebin.resource_mask != nullptr) {
            program.ebinResourceMask |= *ebin.resource_mask;
        }
    }
    BuildVsExtra(jobEncoder, extra, binning, rendering);
    m_info.numBvsInputs = static_cast<uint32_t>(m_bvsInputs.Size());
    m_info.numRvsInputs = static_cast<uint32_t>(m_rvsInputs.Size());
    // With a rendering program the stage publishes that program's outputs; a binning-only stage
    // publishes those of its binning program. The chosen list is moved, so neither local may be
    // read after this line.
    m_outputVariables = m_hasRvs ? std::move(renderingOutputs) : std::move(binningOutputs);
    return EC_SUCCESS;
}

// Serves BuildVs and InitSingleVariant alike. The code is placed first because the descriptor
// needs its address; then follow the descriptor block, the inputs, the outputs and, for a pull
// program, the interface image. TLS use, uniform mask and output size are left in the context, and
// the caller merges them where they belong.
template <typename Memory>
ErrorCode VertexShader::BuildBvsStage(StageBuildContext<Memory>& context, VariableVector& outputs, uint32_t viewMask,
                                      InputVector& inputs)
{
    const cmpbe_chunk_EBIN& ebin = *context.ebin;
    ShaderExtraInfo& extra = *context.desc->extra;
    ProgramStageInfo scratch;
    ProgramStageInfo& program = VertexDetail::ProgramOf(extra, scratch);
    ErrorCode result = EC_SUCCESS;
    const uint64_t pc = Upload(context, result);
    if (result != EC_SUCCESS) {
        return result;
    }
    Encoder& stage = *context.desc->stageEncoder;
    namespace B = DescLayout::Bvsd;
    namespace P = DescLayout::Pso;
    constexpr unsigned base = B::STATE_BASE_BIT;
    // The binning program is never prefetched: its count is always 0.
    std::array<unsigned int, 15> block{};
    // Each group fills three words of the block, so the offsets 0, 3, 6, 9 and 12 use its 15 words
    // exactly. A further group needs both a new offset and a larger array.
    EncUtil::SetDesc<Encoder, 0, base, B::VsOnGroup>(block, B::VsOnGroup::Pack(GpuBvsdVsOn{1}));
    EncUtil::SetDesc<Encoder, 3, base, B::TotalSizeGroup>(block, B::TotalSizeGroup::Pack(context.totalSize));
    EncUtil::SetDesc<Encoder, 6, base, B::IbCountAndLevel>(
        block, B::IbCountAndLevel::Pack(0U, GpuBvsdDynamicProgramControlLevel{context.controlLevel}));
    EncUtil::SetDesc<Encoder, 9, base, B::PcGroup>(block,
                                                    B::PcGroup::Pack(static_cast<unsigned>(pc & 0xFFFFFFFFULL)));
    // This group belongs to the Pso and not to the binning descriptor, hence the other base. It
    // clears the binning disable in the same payload that switches the program on.
    EncUtil::SetDesc<Encoder, 12, P::STATE_BASE_BIT, P::BinningDisableGroup>(
        block, P::BinningDisableGroup::Pack(GpuPsoBinningDisable{0}));
    stage.AppendPayload(block);
    if ((ebin.flags & EBIN_FLAG_SINGLE_INST_WARP) != 0 && extra.programVariant != nullptr) {
        VertexDetail::SetTsdBit<DescLayout::Tsd::BinningSingleInstWarpEnable>(extra.programVariant->tsd);
    }
    result = CollectInputVars<BvsInput>(inputs, context.inputInfo, context.desc->common->inputs, ebin, stage,
                                        *context.desc->jobEncoder);
    if (result != EC_SUCCESS) {
        return result;
    }
    const unsigned count = static_cast<unsigned>(inputs.Size());
    // The same count serves twice: as the number of binning blocks and as the array position where
    // the additional program's blocks begin. With 3 binning inputs, entries 0 to 2 are theirs and
    // the additional program starts at entry 3.
    BvsInput::GpuPsoSetNumVibEncode(stage, count, P::STATE_BASE_BIT);
    BvsInput::GpuPsoSetAVibBaseEncode(stage, count, P::STATE_BASE_BIT);
    bool pointSize = false;
    // Also reports through pointSize what FillInterfaceTable needs to know further down, so the
    // outputs must be loaded before the table is filled.
    result = LoadVariables(outputs, context.desc->common->outputs, ebin.exports, false, m_apiMode, pointSize,
                           SHADER_STAGE_BINNING_VERTEX);
    if (result != EC_SUCCESS) {
        return result;
    }
    context.bvsOutputSize = LoadBvsOutput(outputs, stage, program, viewMask);
    // A program made without a device has no pipeline memory for the
    // interface image either: its programs run nowhere.
    if ((ebin.variant & VS_EBIN_BINNING_PULL) != 0 && context.desc->memory->HasSource()) {
        // The interface image has to exist before the table is filled. If it cannot be allocated
        // the build ends here and the table is left alone.
        result = AllocateInterfaceUbo(context.desc->common->uniforms, m_interfaceUbo, *context.desc->memory,
                                      ApiModeInfo{m_apiMode, program.shortLocations});
        if (result != EC_SUCCESS) {
            return result;
        }
        FillInterfaceTable(outputs, program, pointSize);
    }
    UpdateTlsUsage(ebin, context.tlsUsage, TLS_USAGE_BINNING_VERTEX);
    UpdateLduboMask(ebin, context.lduboMask, SHADER_KIND_VERTEX);
    return EC_SUCCESS;
}

// Parallels BuildBvsStage with three differences: the address is encoded on its own and not within
// the block, the prefetch count is kept, and the program is enabled in the Pso as the last
// descriptor step.
template <typename Memory>
ErrorCode VertexShader::BuildRvsStage(StageBuildContext<Memory>& context, VariableVector& outputs,
                                      InputVector& inputs)
{
    const cmpbe_chunk_EBIN& ebin = *context.ebin;
    ShaderExtraInfo& extra = *context.desc->extra;
    ErrorCode result = EC_SUCCESS;
    const uint64_t pc = Upload(context, result);
    if (result != EC_SUCCESS) {
        return result;
    }
    Encoder& stage = *context.desc->stageEncoder;
    namespace V = DescLayout::Vsd;
    constexpr unsigned base = V::STATE_BASE_BIT;
    GpuVsdSetPcEncode(stage, static_cast<unsigned>(pc & 0xFFFFFFFFULL), base);
    // A count of exactly 256 goes on as it is: the 8-bit field holds 0 then.
    const uint32_t ibCount = context.ibCount > VS_MAX_IB_COUNT ? 0 : context.ibCount;
    // The record receives the count before it is cut to the field's width, so 8192 bytes of code
    // leave 256 here.
    extra.renderingIbCount = ibCount;
    // Three groups of three words each, at offsets 0, 3 and 6, fill the nine words.
    std::array<unsigned int, 9> block{};
    EncUtil::SetDesc<Encoder, 0, base, V::VsOnGroup>(block, V::VsOnGroup::Pack(GpuVsdVsOn{1}));
    EncUtil::SetDesc<Encoder, 3, base, V::TotalSizeGroup>(block, V::TotalSizeGroup::Pack(context.totalSize));
    EncUtil::SetDesc<Encoder, 6, base, V::IbCountAndLevel>(
        block, V::IbCountAndLevel::Pack(ibCount, GpuVsdDynamicProgramControlLevel{context.controlLevel}));
    stage.AppendPayload(block);
    if ((ebin.flags & EBIN_FLAG_SINGLE_INST_WARP) != 0 && extra.programVariant != nullptr) {
        VertexDetail::SetTsdBit<DescLayout::Tsd::RenderingSingleInstWarpEnable>(extra.programVariant->tsd);
    }
    result = CollectInputVars<RvsInput>(inputs, context.inputInfo, context.desc->common->inputs, ebin, stage,
                                        *context.desc->jobEncoder);
    if (result != EC_SUCCESS) {
        return result;
    }
    RvsInput::GpuPsoSetNumVibEncode(stage, static_cast<unsigned>(inputs.Size()), DescLayout::Pso::STATE_BASE_BIT);
    result = LoadVariables(outputs, context.desc->common->outputs, ebin.exports, false, m_apiMode,
                           SHADER_STAGE_RENDERING_VERTEX);
    if (result != EC_SUCCESS) {
        return result;
    }
    LoadRvsOutput(outputs, stage, extra, context.outputSizeOverride, m_apiMode, false);
    // Reached only after the code, inputs and outputs have all succeeded, so a failed build never
    // writes this enable.
    GpuPsoSetVsEnableEncode(stage, GpuPsoVsEnable{1}, DescLayout::Pso::STATE_BASE_BIT);
    UpdateTlsUsage(ebin, context.tlsUsage, TLS_USAGE_RENDERING_VERTEX);
    UpdateLduboMask(ebin, context.lduboMask, SHADER_KIND_VERTEX);
    return EC_SUCCESS;
}

// Turns an executable's input records into a dense list ordered by hardware slot. The slot number
// itself is dropped and only the order survives: slots 4, 0 and 2 become entries 2, 0 and 1.
// System values do not enter the list; the policy handles them.
template <typename Policy>
ErrorCode VertexShader::CollectInputVars(InputVector& inputs, InputInfo& inputInfo, const cmpbe_chunk_SSYM& symbols,
                                         const cmpbe_chunk_EBIN& ebin, Encoder& stageEncoder,
                                         Encoder& jobEncoder) const
{
    inputInfo.instanceId = false;
    // (slot, input) pairs kept in ascending slot order.
    struct Slot {
        uint32_t slot;
        InputVarInfo input;
    };
    Utils::Vector<Slot> slots(m_allocator);
    // An executable without an input list counts as one with no inputs: the loop does not run and
    // the result is an empty list.
    const auto* list = static_cast<const cmpbe_chunk_VINL*>(ebin.vertex_inputs);
    const uint32_t count = list != nullptr ? list->count : 0;
    const cmpbe_chunk_VINP* records = list != nullptr ? cmpbe_vertex_inputs(list) : nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        const cmpbe_chunk_VINP& record = records[i];
        // The symbol index comes from the container and is checked before it is used. A register
        // index of -1 also means that there is nothing to fetch for the record.
        if (record.symbol_index >= symbols.count || symbols.symbols == nullptr || record.register_index == -1) {
            continue;
        }
        const cmpbe_chunk_SYMB& symbol = symbols.symbols[record.symbol_index];
        // IsSpecialInput is more than a test: it receives both encoders and the flags to record
        // what it recognises. The flags test must stay in front of it so that a symbol with zero
        // flags never gets that far.
        if (symbol.flags == 0 || Policy::IsSpecialInput(symbol.semantics, stageEncoder, jobEncoder, inputInfo)) {
            continue;
        }
        const uint32_t location = GetSymbLocation(m_apiMode, symbol, true);
        const VertexDetail::TypeValues type = VertexDetail::GetTypeValues(symbol.type);
        for (uint32_t s = 0; s < record.slot_count && record.slots != nullptr; ++s) {
            const cmpbe_chunk_VINS& slotRecord = record.slots[s];
            // Finds the first entry whose slot is not below the new one: either the same slot, to
            // be merged, or the place for the insertion.
            uint64_t at = 0;
            while (at < slots.Size() && slots[at].slot < slotRecord.slot) {
                ++at;
            }
            if (at < slots.Size() && slots[at].slot == slotRecord.slot) {
                // Two inputs share a slot. The larger component count wins and the type flag of
                // the later record is taken, while location and base type stay those of the first.
                // A two-component input followed by a four-component one leaves a single entry of
                // 4 components.
                InputVarInfo& known = slots[at].input;
                if (type.componentCount > known.componentCount) {
                    known.componentCount = type.componentCount;
                }
                known.typeFlag = type.typeFlag;
                continue;
            }
            InputVarInfo input;
            // An input that spans several locations is split by component offset. With 4
            // components per location, offset 8 gives the base location plus 2. A count of 0 would
            // divide by zero, so such an input keeps the base location.
            input.location =
                location + (type.componentCount != 0 ? slotRecord.component_offset / type.componentCount : 0);
            input.componentCount = type.componentCount;
            input.typeFlag = type.typeFlag;
            input.baseType = type.baseType;
            if (!slots.PushBack(Slot{slotRecord.slot, input})) {
                return EC_OUT_OF_HOST_MEMORY;
            }
            // The new entry was appended and is now swapped down to its place. Inserting slot 2
            // into 0, 4, 6 gives 0, 4, 6, 2, then 0, 4, 2, 6, then 0, 2, 4, 6.
            for (uint64_t k = slots.Size() - 1; k > at; --k) {
                const Slot moved = slots[k - 1];
                slots[k - 1] = slots[k];
                slots[k] = moved;
            }
        }
    }
    inputs.Clear();
    // The caller's list is untouched until the collection has succeeded. Space for all entries is
    // reserved at once, which is why the results of the pushes below can be ignored.
    if (!inputs.Reserve(slots.Size())) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    for (uint64_t i = 0; i < slots.Size(); ++i) {
        (void)inputs.PushBack(slots[i].input);
    }
    return EC_SUCCESS;
}

// ---- variants --------------------------------------------------------------------

template <typename Memory>
ErrorCode VertexShader::InitMultiVariants(const cmpbe_chunk_CMMN& common, Memory& memory, ShaderExtraInfo& extra)
{
    ProgramStageInfo scratch;
    ProgramStageInfo& program = VertexDetail::ProgramOf(extra, scratch);
    // From here on the queries that take a feature key look into the variant store and fall back
    // on the base members only when the key selects nothing.
    m_hasVariants = true;
    m_spData.variants.Clear();
    // Creates a slot for every kind, filled or not; unfilled ones keep the placeholder kind.
    // InitSingleVariant refuses to build beyond this size.
    if (!m_spData.variants.Resize(VS_VARIANT_KINDS, m_allocator)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // Every variant's tables read the stage's internal uniforms.
    ErrorCode result = ProcInternalUniforms(common, memory, program);
    if (result != EC_SUCCESS) {
        return result;
    }
    // Transform feedback, normal, pull: the order fixes the positions.
    result = InitXfbVariant(common, memory, extra);
    // Positions are handed out by build order and not by kind. With transform feedback the normal
    // variant gets position 1 and the pull one 2; without it they get 0 and 1. Look positions up
    // through variantIndex and do not use the kind as an index.
    if (result == EC_SUCCESS) {
        result = InitNormalVariant(common, memory, extra);
    }
    if (result == EC_SUCCESS) {
        result = InitPullVariant(common, memory, extra);
    }
    if (result != EC_SUCCESS) {
        return result;
    }
    // A separate stage does not yet know which stage follows it. The output facts that the builds
    // left in program and extra are saved here for Link to write back, and no feature is
    // registered until then.
    if (m_seperate) {
        m_spData.pointSizeWritten = program.writesPointSize ? 1 : 0;
        m_spData.clipDistances[0] = extra.auxDistanceOffset;
        m_spData.clipDistances[1] = extra.auxDistanceCount;
        m_spData.cullDistances[0] = extra.cullDistanceOffset;
        m_spData.cullDistances[1] = extra.cullDistanceCount;
        m_spData.hasSemantic197 = program.hasSemantics197Output ? 1 : 0;
        return EC_SUCCESS;
    }
    // The map is passed as an untyped pointer and has to be a VariantBuildInfoMap. A null map
    // gives the same error as a failed insertion.
    auto* features = static_cast<VariantBuildInfoMap*>(extra.variantBuildInfos);
    if (features == nullptr || !AddFeature(*features, VARIANT_FEATURE_XFB, m_spData.buildInfos, extra.featureMask)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    if (extra.featureKey != nullptr) {
        *extra.featureKey |= GetFeatureKey(VARIANT_FEATURE_XFB, 1);
    }
    m_hasRvs = true;
    // Position 0 is the transform-feedback variant if there is one, otherwise the normal one; both
    // take the executable from RenderingEbin. The list is moved out, so the outputs stored in
    // variant 0 must not be read afterwards.
    m_outputVariables = std::move(m_spData.variants[0].outputs);
    return EC_SUCCESS;
}

namespace VertexDetail {

// The rendering executable every variant but the pull one renders with.
inline const cmpbe_chunk_EBIN* RenderingEbin(const cmpbe_chunk_CMMN& common)
{
    // The result is null when neither key is present; InitSingleVariant then publishes the binning
    // program's outputs.
    const cmpbe_chunk_EBIN* rendering = FindEbin(common.ebins, common.ebin_count, VS_EBIN_RENDERING);
    return rendering != nullptr ? rendering : FindEbin(common.ebins, common.ebin_count, CMPBE_FSHA_VARIANT_PLAIN);
}

}  // namespace VertexDetail

template <typename Memory>
ErrorCode VertexShader::InitXfbVariant(const cmpbe_chunk_CMMN& common, Memory& memory, ShaderExtraInfo& extra)
{
    const cmpbe_chunk_EBIN* xfb = FindEbin(common.ebins, common.ebin_count, VS_EBIN_BINNING_XFB);
    // Having no such program is no error. No position is used up, and variantIndex keeps its
    // not-built mark for this kind.
    if (xfb == nullptr) {
        return EC_SUCCESS;
    }
    ProgramStageInfo scratch;
    ProgramStageInfo& program = VertexDetail::ProgramOf(extra, scratch);
    LoadXfbInfo(common.uniforms, program.xfb);
    // Kept apart from the program record because Link restores it only when it registers the
    // transform-feedback variant.
    if (m_seperate) {
        m_spData.xfbInfo = program.xfb;
    }
    return InitSingleVariant(common, *xfb, VertexDetail::RenderingEbin(common), memory, extra, VS_VARIANT_XFB);
}

template <typename Memory>
ErrorCode VertexShader::InitNormalVariant(const cmpbe_chunk_CMMN& common, Memory& memory, ShaderExtraInfo& extra)
{
    // Every container with variants has a normal binning program; the
    // transform-feedback one alone is no whole stage.
    const cmpbe_chunk_EBIN* normal = FindEbin(common.ebins, common.ebin_count, VS_EBIN_BINNING);
    if (normal == nullptr) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Vertex shader has variants but no normal binning program.");
    }
    return InitSingleVariant(common, *normal, VertexDetail::RenderingEbin(common), memory, extra, VS_VARIANT_NORMAL);
}

template <typename Memory>
ErrorCode VertexShader::InitPullVariant(const cmpbe_chunk_CMMN& common, Memory& memory, ShaderExtraInfo& extra)
{
    const cmpbe_chunk_EBIN* pull = FindEbin(common.ebins, common.ebin_count, VS_EBIN_BINNING_PULL);
    // A pull variant is built without a rendering program, which is why Link clears m_hasRvs when
    // it chooses this one.
    return pull == nullptr ? EC_SUCCESS : InitSingleVariant(common, *pull, nullptr, memory, extra, VS_VARIANT_PULL);
}

template <typename Memory>
ErrorCode VertexShader::InitSingleVariant(const cmpbe_chunk_CMMN& common, const cmpbe_chunk_EBIN& binning,
                                          const cmpbe_chunk_EBIN* rendering, Memory& memory,
                                          ShaderExtraInfo& extra, VsVariantKind kind)
{
    ProgramStageInfo scratch;
    ProgramStageInfo& program = VertexDetail::ProgramOf(extra, scratch);
    // The build list and the variant store are indexed by the same position, so the next free
    // position is the current length of the list. The two stay in step because a failed build is
    // dropped from the list again.
    const uint32_t position = m_spData.buildInfos.Count();
    if (position >= m_spData.variants.Size()) {
        return EC_FAILURE;
    }
    ProgramVariantBuildInfo* build = m_spData.buildInfos.Add(kind, m_apiMode);
    if (build == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    StageLists lists(build->payloads, build->psoPayloads);
    Encoder& stageEncoder = lists.Stage();
    Encoder& jobEncoder = lists.Program();
    // Every return after this point has to go through here. The lists are closed before their
    // error state is read, and a failed variant gives its position back.
    const auto close = [&](ErrorCode result) {
        lists.Close();
        if (result == EC_SUCCESS && lists.HasError()) {
            result = EC_OUT_OF_HOST_MEMORY;
        }
        if (result != EC_SUCCESS) {
            m_spData.buildInfos.DropLast();
        }
        return result;
    };
    DescInfo<Memory> desc{&common, &jobEncoder, &stageEncoder, &memory, &extra, m_apiMode};
    VariantData& v = m_spData.variants[position];
    v.kind = kind;
    // The builds add to these shared words with OR. They are cleared for each variant of a
    // separate stage so that what is read back below describes this variant and not one built
    // earlier.
    if (m_seperate) {
        if (extra.tlsSizeLog2 != nullptr) {
            *extra.tlsSizeLog2 = 0;
        }
        if (extra.programVariant != nullptr) {
            extra.programVariant->tsd = 0;
        }
        program.tlsUsage = 0;
        ClearVsBooleanFields(stageEncoder);
    }
    StageBuildContext<Memory> binningContext(desc, binning);
    VariableVector binningOutputs(m_allocator);
    ErrorCode result = BuildBvsStage(binningContext, binningOutputs, 1, v.bvsInputs);
    if (result != EC_SUCCESS) {
        return close(result);
    }
    v.info.bvsOutputSize = binningContext.bvsOutputSize;
    // Saved at once, because the program record is shared and the next variant's build may change
    // it; Link restores it for the pull variant.
    v.interfaceTableSize = program.interfaceTableSize;
    // Use is recorded with the variant and not in the program record, since it only counts if the
    // variant is chosen.
    build->tlsUsage |= binningContext.tlsUsage;
    build->mergeStageMask |= binningContext.lduboMask;
    InputInfo renderingInputs;
    if (rendering != nullptr) {
        StageBuildContext<Memory> renderingContext(desc, *rendering);
        result = BuildRvsStage(renderingContext, v.outputs, v.rvsInputs);
        if (result != EC_SUCCESS) {
            return close(result);
        }
        renderingInputs = renderingContext.inputInfo;
        build->tlsUsage |= renderingContext.tlsUsage;
        build->mergeStageMask |= renderingContext.lduboMask;
    } else if (!v.outputs.Assign(binningOutputs.Begin(), binningOutputs.End())) {
        return close(EC_OUT_OF_HOST_MEMORY);
    }
    const InputInfo& b = binningContext.inputInfo;
    // One draw serves both programs, so a draw id read by either of them sets the field. It is
    // written as 0 too, so each variant states its own value.
    GpuBjdSetCompressDrawParametersEncode(
        jobEncoder, GpuBjdCompressDrawParameters{b.drawId || renderingInputs.drawId ? 1U : 0U}, 0);
    GpuBjdSetTransformFeedbackEnableEncode(jobEncoder,
                                           GpuBjdTransformFeedbackEnable{kind == VS_VARIANT_XFB ? 1U : 0U}, 0);
    v.info.usesBaseParams = b.baseParams || renderingInputs.baseParams ? 1 : 0;
    v.info.usesInstanceId = b.instanceId || renderingInputs.instanceId ? 1 : 0;
    v.info.rvsUsesInstanceId = renderingInputs.instanceId ? 1 : 0;
    v.info.numBvsInputs = static_cast<uint32_t>(v.bvsInputs.Size());
    v.info.numRvsInputs = static_cast<uint32_t>(v.rvsInputs.Size());
    v.info.bvsOutputsPosition = VertexDetail::HasVariable(binningOutputs, CMPBE_SEMANTICS_POSITION) ? 1 : 0;
    if (m_seperate) {
        v.rvsOutputStride = extra.outputBytes[0];
        const uint64_t tsd = extra.programVariant != nullptr ? extra.programVariant->tsd : 0;
        // Packs the two single-instruction-warp bits: 1 for the binning program, 2 for the
        // rendering program, 3 when both have it. The word was cleared above, so bits of other
        // variants cannot appear here.
        build->tsdFlags = static_cast<uint8_t>(
            (DescLayout::Load<DescLayout::Tsd::BinningSingleInstWarpEnable>(&tsd) != 0 ? 1U : 0U) |
            (DescLayout::Load<DescLayout::Tsd::RenderingSingleInstWarpEnable>(&tsd) != 0 ? 2U : 0U));
    }
    CommonInitInfo<Memory> info;
    info.common = &common;
    info.executable = &binning;
    info.pipelineMemory = &memory;
    info.programInfo = &program;
    // Results go to the variant's own records and the TLS size to its build info, so that several
    // variants can be initialised without overwriting one another.
    info.target = &v.ebinInfo;
    info.targetSlices = &v.slices;
    info.tlsSize = &build->mergeTlsSizeLog2;
    info.pipelineLayout = VertexDetail::LayoutOf(extra);
    // CommonInit runs before the lists are closed, because it is evaluated as the argument of
    // close; its failure therefore also drops the build info.
    result = close(CommonInit(info, nullptr));
    if (result == EC_SUCCESS) {
        // Published only after everything has succeeded, so Link never finds a half-built variant.
        m_spData.variantIndex[kind] = static_cast<uint8_t>(position);
    }
    return result;
}

// Completes a separate stage once the following stages are known. Tessellation control or geometry
// selects the pull variant; otherwise the normal variant is used, together with the
// transform-feedback one if it was built. What InitMultiVariants and InitSingleVariant saved is
// then written into the caller's records.
template <typename Memory>
ErrorCode VertexShader::Link(Encoder& jobEncoder, Encoder& stageEncoder, ShaderExtraInfo& extra, Memory&)
{
    // A stage built as one program already wrote its words into its own
    // program: there is nothing to choose.
    if (!m_hasVariants) {
        return EC_SUCCESS;
    }
    if (extra.programInfo == nullptr) {
        return EC_FAILURE;
    }
    ProgramStageInfo& program = *extra.programInfo;
    // Maps a kind to its position. The position is checked against both the variant store and the
    // build list because the callers index both with it.
    const auto built = [this](uint32_t kind) {
        const uint8_t at = m_spData.variantIndex[kind];
        return at != VS_VARIANT_NOT_BUILT && at < m_spData.variants.Size() && at < m_spData.buildInfos.Count()
                   ? at
                   : VS_VARIANT_NOT_BUILT;
    };
    // Either bit is enough: a stage mask with 0x8 set selects the pull variant even if 0x2 is
    // clear.
    const bool pull = (extra.stageMask & (STAGE_BIT_TESS_CONTROL | STAGE_BIT_GEOMETRY)) != 0;
    if (pull) {
        const uint8_t p = built(VS_VARIANT_PULL);
        if (p == VS_VARIANT_NOT_BUILT) {
            return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                           "Vertex shader has no pull variant for the stage after it.");
        }
        m_hasRvs = false;
        const ProgramVariantBuildInfo& build = m_spData.buildInfos[p];
        if (!CopyNoVariant(jobEncoder, stageEncoder, m_spData.variants[p], build, extra.programVariant)) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        program.interfaceTableSize = m_spData.variants[p].interfaceTableSize;
        // The size is only ever raised, as other stages share the word: a variant with 3 leaves a
        // present 5 alone, and one with 6 replaces it.
        if (extra.tlsSizeLog2 != nullptr && build.mergeTlsSizeLog2 > *extra.tlsSizeLog2) {
            *extra.tlsSizeLog2 = build.mergeTlsSizeLog2;
        }
        program.tlsUsage |= build.tlsUsage;
        if (extra.programVariant != nullptr) {
            extra.programVariant->uniformStageMask |= build.mergeStageMask;
        }
        (void)ApplyForGlesUsharpIndex(0, program.internalBuffers);
    } else {
        const uint8_t n = built(VS_VARIANT_NORMAL);
        if (n == VS_VARIANT_NOT_BUILT) {
            return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Vertex shader has no normal variant.");
        }
        m_hasRvs = true;
        const uint8_t x = built(VS_VARIANT_XFB);
        const VariantData& normal = m_spData.variants[n];
        if (x != VS_VARIANT_NOT_BUILT && m_spData.variants[x].kind == VS_VARIANT_XFB) {
            m_hasVariants = true;
            VariantBuildList list(m_allocator);
            auto* features = static_cast<VariantBuildInfoMap*>(extra.variantBuildInfos);
            // Both variants are copied into a list of their own, so the pull variant is not
            // registered and the store keeps its build infos. An empty feature map pointer is
            // reported like a failed copy.
            if (!CopyVariant(list, VS_VARIANT_NORMAL) || !CopyVariant(list, VS_VARIANT_XFB) || features == nullptr ||
                !AddFeature(*features, VARIANT_FEATURE_XFB, list, extra.featureMask)) {
                return EC_OUT_OF_HOST_MEMORY;
            }
            if (extra.featureKey != nullptr) {
                *extra.featureKey |= GetFeatureKey(VARIANT_FEATURE_XFB, 1);
            }
            // Copied and not moved, so the variant in the store keeps its outputs.
            if (!m_outputVariables.Assign(normal.outputs.Begin(), normal.outputs.End())) {
                return EC_OUT_OF_HOST_MEMORY;
            }
            program.xfb = m_spData.xfbInfo;
            extra.outputBytes[0] = normal.rvsOutputStride;
        } else {
            const ProgramVariantBuildInfo& build = m_spData.buildInfos[n];
            if (!CopyNoVariant(jobEncoder, stageEncoder, normal, build, extra.programVariant)) {
                return EC_OUT_OF_HOST_MEMORY;
            }
            extra.outputBytes[0] = normal.rvsOutputStride;
            if (extra.tlsSizeLog2 != nullptr && build.mergeTlsSizeLog2 > *extra.tlsSizeLog2) {
                *extra.tlsSizeLog2 = build.mergeTlsSizeLog2;
            }
        }
        if (extra.programVariant != nullptr) {
            extra.programVariant->uniformStageMask |= m_spData.buildInfos[n].mergeStageMask;
        }
        // Restored only when neither tessellation control nor geometry follows; on the pull path
        // these fields keep what the caller had in them.
        program.writesPointSize = m_spData.pointSizeWritten != 0;
        extra.auxDistanceOffset = m_spData.clipDistances[0];
        extra.auxDistanceCount = m_spData.clipDistances[1];
        extra.cullDistanceOffset = m_spData.cullDistances[0];
        extra.cullDistanceCount = m_spData.cullDistances[1];
    }
    program.hasSemantics197Output = m_spData.hasSemantic197 != 0;
    return EC_SUCCESS;
}

}  // namespace Core

#endif
