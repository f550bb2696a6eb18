/*
 * Turns the compiler's compute chunk into placed code, a packed stage descriptor and a dispatch
 * record. Init checks the chunk, takes the work-group size from it and picks the executables; it
 * then either runs InitInternal straight into the program's word list or lets BuildAfVariant run
 * it once per variant, with words and usage bits going to that variant's own record. InitInternal
 * needs an open SetDesc group in its encoder and places the code first, because the descriptor
 * holds the code's address. Sampler info has to be filled before that, since InitInternal hands it
 * to CommonInit.
 */
#include "umd/vulkan/shader/compute_shader.h"

#include <cstring>

#include "umd/desc/cjd.h"
#include "umd/desc/enc_util.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/shader/stage/chunk_records.h"
#include "umd/vulkan/shader/stage/instruction_buffer.h"
#include "umd/vulkan/shader/stage/stage_uniforms.h"

namespace Core {

namespace {

constexpr uint32_t CODE_ALIGNMENT = 64;
constexpr char GLOBAL_OFFSET_NAME[] = "__tqfl_global_offset_plus_hdsdv_offset";
constexpr char GROUP_ID_NAME[] = "__tqfl_group_id_hardware_subdivision_offset";

// A symbol's name equals the literal: same length, same bytes.
template <size_t N>
bool NameIs(const cmpbe_chunk_SYMB& symbol, const char (&literal)[N])
{
    // N counts the literal's closing zero, so the text is N - 1 bytes: "ab" has N = 3 and matches
    // a name of length 2. Testing the length first keeps memcmp inside the name and stops a mere
    // prefix from matching.
    return symbol.name != nullptr && symbol.name_length == N - 1 &&
           std::memcmp(symbol.name, literal, N - 1) == 0;
}

}  // namespace

// Both outputs are reset, then the whole list is walked without an early exit, so of two symbols
// with the same name the later one counts. Locations keep their low 16 bits: 0x10004 is stored as
// 4.
void FindImplicitKernelArgs(const cmpbe_chunk_SSYM& symbols, uint16_t& globalOffset, uint16_t& groupId)
{
    globalOffset = 0xFFFF;
    groupId = 0xFFFF;
    for (uint32_t i = 0; i < symbols.count && symbols.symbols != nullptr; ++i) {
        const cmpbe_chunk_SYMB& symbol = symbols.symbols[i];
        if (NameIs(symbol, GLOBAL_OFFSET_NAME)) {
            globalOffset = static_cast<uint16_t>(symbol.location & 0xFFFF);
        } else if (NameIs(symbol, GROUP_ID_NAME)) {
            groupId = static_cast<uint16_t>(symbol.location & 0xFFFF);
        }
    }
}

// Walks the relocations rather than the symbols, since offset and size belong to the reference and
// the symbol gives just the built-in kind. Without a match the offset stays all ones and the size
// 0.
void GetNumWorkGroupsOffsetInRmu(const cmpbe_chunk_EBIN& executable, const cmpbe_chunk_SSYM& symbols,
                                 uint32_t& offset, uint64_t& size)
{
    offset = 0xFFFFFFFF;
    size = 0;
    for (uint32_t i = 0; i < executable.reloc_count && executable.relocs != nullptr; ++i) {
        const cmpbe_chunk_RLOC& reference = executable.relocs[i];
        // The index comes from the relocation record, so it is checked before it is used as a
        // subscript; a record that fails is passed over and the search goes on.
        if (reference.symbol_index >= symbols.count || symbols.symbols == nullptr) {
            continue;
        }
        if (symbols.symbols[reference.symbol_index].semantics == SYMB_BUILTIN_NUM_WORKGROUPS) {
            offset = reference.rmu_offset;
            size = reference.size;
            return;
        }
    }
}

ComputeShader::ComputeShader(const HostMemAllocator& allocator, ApiMode mode)
    : Shader(SHADER_KIND_COMPUTE, allocator, mode), m_filteredSlices(m_allocator)
{
}

ComputeShader::ComputeShader(const HostMemAllocator& allocator, const CompileDeviceFacts& device, ApiMode mode)
    : Shader(SHADER_KIND_COMPUTE, allocator, mode),
      m_device(device.device),
      m_euCount(device.euCount),
      m_maxRegisters(device.maxRegisters),
      m_filteredSlices(m_allocator)
{
}

ComputeShader::~ComputeShader()
{
    // The stage owns these three allocations. The constant-folding node hangs off the filtered
    // variant's table and is freed through its own helper; its pointer is cleared because member
    // destructors run after this body.
    m_allocator.DeleteObject(m_filterInfo);
    FreeConstFoldingNode(m_filteredEbinInfo.constFoldingNode, m_allocator);
    m_filteredEbinInfo.constFoldingNode = nullptr;
    m_allocator.Free(m_pureSamplerInfo);
}

ErrorCode ComputeShader::Init(const cmpbe_chunk_DBS2& root, const ComputeLoadInfo& load)
{
    // These four are dereferenced without further tests, so a missing one ends the load before
    // anything is written. The flag, usage and mask pointers are optional and tested where they
    // are used.
    if (load.encoder == nullptr || load.memory == nullptr || load.programInfo == nullptr || load.tsd == nullptr) {
        return EC_FAILURE;
    }
    const cmpbe_chunk_CCOM* ccom = root.compute;
    ErrorCode result = CheckComputeChunk(ccom, m_apiMode == ApiMode::VULKAN, "compute");
    if (result != EC_SUCCESS) {
        return result;
    }
    // A chunk without a declared size leaves localSize as it was; InitInternal later derives the
    // warps per work group from it.
    if (ccom->workgroup_size != nullptr) {
        for (uint32_t i = 0; i < 3; ++i) {
            localSize[i] = ccom->workgroup_size[i];
        }
    }
    const cmpbe_chunk_CMMN& common = ccom->common;
    if (m_apiMode == ApiMode::GLES && common.pure_samplers.count != 0) {
        result = FillPureSamplerInfo(m_allocator, common.pure_samplers, m_pureSamplerInfo);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    result = ProcInternalUniforms(common, *load.memory, *load.programInfo);
    if (result != EC_SUCCESS) {
        return result;
    }
    const cmpbe_chunk_EBIN* filtered = nullptr;
    const cmpbe_chunk_EBIN* plain = nullptr;
    PickComputeExecutables(common, filtered, plain);
    m_wlsSize = ccom->wls_size;
    result = InitCsTsd(*load.tsd, m_wlsSize);
    if (result != EC_SUCCESS) {
        return result;
    }
    if (load.programFlags != nullptr) {
        *load.programFlags |= PROGRAM_FLAG_COMPUTE;
    }
    if (filtered != nullptr) {
        result = BuildAdvancedTextureFilterInfo(common, filtered->catf, load.layout, m_filterInfo);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    // Two variants are built when the filter info calls for them and a plain executable exists as
    // well. Otherwise one executable is built into the plain slot, the record that RecordIndex
    // returns while m_hasAfVariant is false.
    if (HasAfVariant(m_filterInfo) && plain != nullptr) {
        return BuildAfVariant(filtered, plain, *ccom, load);
    }
    const cmpbe_chunk_EBIN* executable = plain != nullptr ? plain : filtered;
    // Receives the usage bits when the caller gave no place for them, so both updates below can
    // take a reference.
    uint32_t unusedMask = 0;
    UpdateTlsUsage(*executable, load.tlsUsage != nullptr ? *load.tlsUsage : unusedMask, TLS_USAGE_COMPUTE);
    UpdateLduboMask(*executable, load.lduboMask != nullptr ? *load.lduboMask : unusedMask, SHADER_KIND_COMPUTE);
    CommonInitInfo<PipelineMemoryAllocator> info;
    info.common = &common;
    info.executable = executable;
    info.pipelineMemory = load.memory;
    info.programInfo = load.programInfo;
    info.target = &m_ebinInfo;
    info.targetSlices = &m_ebinSlices;
    info.tlsSize = &load.tsd->tlsSizeLog2;
    info.pipelineLayout = load.layout;
    return InitInternal(info, *ccom, *load.encoder, AF_STATUS_PLAIN);
}

ErrorCode ComputeShader::BuildAfVariant(const cmpbe_chunk_EBIN* filtered, const cmpbe_chunk_EBIN* plain,
                                        const cmpbe_chunk_CCOM& ccom, const ComputeLoadInfo& load)
{
    // The finished list goes into this map at the very end; its absence is reported before any
    // code is placed.
    if (load.features == nullptr) {
        return EC_FAILURE;
    }
    m_hasAfVariant = true;
    VariantBuildList list(m_allocator);
    const WorkGroupVariant variants[] = {{filtered, AF_STATUS_FILTERED, &m_filteredEbinInfo, &m_filteredSlices},
                                         {plain, AF_STATUS_PLAIN, &m_ebinInfo, &m_ebinSlices}};
    const ErrorCode result = BuildWorkGroupVariants(
        list, m_apiMode, variants, ccom.common, load.memory, load.programInfo, load.layout,
        [this, &ccom](CommonInitInfo<PipelineMemoryAllocator>& info, PayloadEncoder<1, CommandPayloads>& encoder,
                      ProgramVariantBuildInfo& record, VariantFeatureAfStatus value) {
            // The two executables can differ in what they use, so their bits go to the variant's
            // record and not to the masks in load.
            UpdateTlsUsage(*info.executable, record.tlsUsage, TLS_USAGE_COMPUTE);
            UpdateLduboMask(*info.executable, record.mergeStageMask, SHADER_KIND_COMPUTE);
            return InitInternal(info, ccom, encoder, value);
        });
    if (result != EC_SUCCESS) {
        return result;
    }
    return AddFeature(*load.features, VARIANT_FEATURE_ADVANCED_FILTER, list, load.featureMask)
               ? EC_SUCCESS
               : EC_OUT_OF_HOST_MEMORY;
}

ErrorCode PlaceWorkGroupCode(const Shader::CommonInitInfo<PipelineMemoryAllocator>& common, const char* kind,
                             WorkGroupCode& out)
{
    const cmpbe_chunk_EBIN& executable = *common.executable;
    out.wide = (executable.flags & EBIN_FLAG_WIDE_WARPS) != 0;
    out.units = GetTotalSize(executable.total_size, out.wide);
    out.level = GetDynamicProgramControlLevel(executable);
    ErrorCode placed = EC_SUCCESS;
    // Address 0 is the failure mark. Empty or null code takes it without an allocation, which
    // leaves placed at EC_SUCCESS and so selects the device-memory error below.
    out.code = executable.code_size == 0 || executable.code == nullptr
                   ? 0
                   : CreateInstBuffer(*common.pipelineMemory, executable.code_size, executable.code,
                                      executable.code_size, CODE_ALIGNMENT, placed);
    if (out.code == 0) {
        // A refused host allocation stays one: only the device memory's own
        // shortage (or no code at all) is reported as device memory.
        return LogFail(placed != EC_SUCCESS ? placed : EC_OUT_OF_DEVICE_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "%s code of %u bytes cannot be placed.", kind, executable.code_size);
    }
    return EC_SUCCESS;
}

ErrorCode ComputeShader::InitInternal(CommonInitInfo<PipelineMemoryAllocator>& common, const cmpbe_chunk_CCOM& ccom,
                                      PayloadEncoder<1, CommandPayloads>& encoder, VariantFeatureAfStatus variant)
{
    const cmpbe_chunk_EBIN& executable = *common.executable;
    WorkGroupCode placed;
    const ErrorCode placement = PlaceWorkGroupCode(common, "Compute shader", placed);
    if (placement != EC_SUCCESS) {
        return placement;
    }
    const bool wide = placed.wide;
    const uint32_t units = placed.units;
    const uint32_t level = placed.level;
    const uint64_t code = placed.code;

    using namespace DescLayout::Csd;
    const uint32_t inputs = ccom.flags;
    // Reduces a chunk flag to the one-bit value a descriptor field takes: flags of 0x12 give 1 for
    // the sub-group ID and the Y dimension and 0 for the other four inputs.
    const auto bit = [inputs](uint32_t mask) { return (inputs & mask) != 0 ? 1U : 0U; };
    const unsigned long word = Word::Pack(
        GpuCsdCsOn{1}, GpuCsdSimdMode{wide ? 1U : 0U}, GpuCsdInputGid{bit(CCOM_INPUT_GID)}, units,
        GpuCsdIbPartition{IB_PARTITION}, GpuCsdInputSubGid{bit(CCOM_INPUT_SUB_GID)},
        GpuCsdInputLocalIndex{bit(CCOM_INPUT_LOCAL_INDEX)}, GpuCsdInputWorkgroupSize{bit(CCOM_INPUT_WORKGROUP_SIZE)},
        GpuCsdInputYdimension{bit(CCOM_INPUT_Y_DIMENSION)}, GpuCsdInputZdimension{bit(CCOM_INPUT_Z_DIMENSION)},
        GetCsAndFcsIbCount(executable.code_size, ccom.wls_size), GpuCsdDynamicProgramControlLevel{level}, code);
    EncUtil::SetDesc<Word>(encoder, word, COMMAND_AREA_BASE_BIT);

    const uint32_t activeWarps = GetActiveWarpLimit(units, level, m_maxRegisters, m_euCount);
    const uint32_t warps = GetWarpCount(localSize, wide);

    ComputeShaderInfo& record = m_records[variant];
    record.activeWarps = activeWarps;
    record.wideWarps = wide;
    record.flush = (executable.flags & EBIN_FLAG_CACHE_FLUSH) != 0;
    if (m_apiMode == ApiMode::VULKAN) {
        // Counts whole work groups: 100 active warps at 8 warps per group give 12. A warp count of
        // 0 yields 0 instead of a division by zero.
        record.concurrentWorkgroups = warps == 0 ? 0 : activeWarps / warps;
    } else if (m_apiMode == ApiMode::COMPUTE) {
        record.clFlag = executable.cl_flag;
        FindImplicitKernelArgs(ccom.common.uniforms, record.globalOffsetArg, record.groupIdArg);
    }
    // Lands at byte 1920 + 252 = 2172 of the command area, in the same SetDesc group as the
    // descriptor.
    encoder.SetDesc(EncUtil::ToBits(COMMAND_AREA_COMPUTE_UNIFORM_BYTE + COMPUTE_UNIFORM_WARPS_BYTE), 32, warps);

    const ErrorCode result = CommonInit(common, m_pureSamplerInfo);
    if (result != EC_SUCCESS) {
        return result;
    }
    GetNumWorkGroupsOffsetInRmu(executable, ccom.common.uniforms, record.numWorkgroupsOffset,
                                record.numWorkgroupsSize);
    // Read from the target table only after CommonInit, which was given that table, has succeeded.
    record.uniformRegisters = common.target->registerCount;
    return EC_SUCCESS;
}

}  // namespace Core
