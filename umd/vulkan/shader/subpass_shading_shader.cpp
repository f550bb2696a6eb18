/*
 * Loads a subpass shading stage from its compute chunk and writes the descriptor words that run it
 * as a frame shader. Init checks the chunk, prepares what the executables share and picks them;
 * then it calls InitInternal once for a single executable, or goes through BuildAfVariant for a
 * plain and a filtered one. InitInternal places the code, encodes the state and fills the
 * m_records entry of its variant. It depends on the local size that Init stores beforehand.
 */
#include "umd/vulkan/shader/subpass_shading_shader.h"

#include "umd/desc/dsd.h"
#include "umd/desc/enc_util.h"
#include "umd/desc/pso.h"
#include "umd/desc/rsd.h"
#include "umd/desc/stage_desc.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/shader/compute_shader.h"
#include "umd/vulkan/shader/stage/instruction_buffer.h"
#include "umd/vulkan/shader/stage/stage_uniforms.h"

namespace Core {

SubpassShadingShader::SubpassShadingShader(const HostMemAllocator& allocator, const CompileDeviceFacts& device,
                                           ApiMode mode)
    : Shader(SHADER_KIND_SUBPASS_SHADING, allocator, mode),
      m_euCount(device.euCount),
      m_maxRegisters(device.maxRegisters),
      m_filteredSlices(m_allocator)
{
}

SubpassShadingShader::~SubpassShadingShader()
{
    // The filter info from Init and the filtered executable's const folding node belong to this
    // class and are released here.
    m_allocator.DeleteObject(m_filterInfo);
    FreeConstFoldingNode(m_filteredEbinInfo.constFoldingNode, m_allocator);
    m_filteredEbinInfo.constFoldingNode = nullptr;
}

ErrorCode SubpassShadingShader::Init(const cmpbe_chunk_DBS2& root, const LoadSubpassShadingShaderInfo& info)
{
    // These five are needed on every path. The flag words may be null, and the feature table is
    // checked only when there are variants to add.
    if (info.stageEncoder == nullptr || info.stateEncoder == nullptr || info.memory == nullptr ||
        info.programInfo == nullptr || info.tsd == nullptr) {
        return EC_FAILURE;
    }
    const cmpbe_chunk_CCOM* ccom = root.compute;
    // Every flavour needs the declared size: the frame runs no dispatch.
    ErrorCode result = CheckComputeChunk(ccom, true, "subpass shading");
    if (result != EC_SUCCESS) {
        return result;
    }
    // Copied before any code is placed, because InitInternal derives the group size field and the
    // warp count from it.
    for (uint32_t i = 0; i < 3; ++i) {
        m_localSize[i] = ccom->workgroup_size[i];
    }
    const cmpbe_chunk_CMMN& common = ccom->common;
    result = ProcInternalUniforms(common, *info.memory, *info.programInfo);
    if (result != EC_SUCCESS) {
        return result;
    }
    const cmpbe_chunk_EBIN* filtered = nullptr;
    const cmpbe_chunk_EBIN* plain = nullptr;
    PickComputeExecutables(common, filtered, plain);
    result = InitCsTsd(*info.tsd, ccom->wls_size);
    if (result != EC_SUCCESS) {
        return result;
    }
    // Set before the code is placed, so it stays set if a later step fails;
    // PROGRAM_FLAG2_FRAME_SHADER waits until the code is built.
    if (info.programFlags != nullptr) {
        *info.programFlags |= PROGRAM_FLAG_SUBPASS_SHADING;
    }
    if (filtered != nullptr) {
        result = BuildAdvancedTextureFilterInfo(common, filtered->catf, info.layout, m_filterInfo);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    // Two records need both executables. With the plain one missing, or no variant in the filter
    // info, the stage is built once and adds no feature.
    if (HasAfVariant(m_filterInfo) && plain != nullptr) {
        return BuildAfVariant(*filtered, *plain, *ccom, info);
    }
    CommonInitInfo<PipelineMemoryAllocator> init;
    init.common = &common;
    // A filtered executable standing alone takes the plain slot: it fills m_ebinInfo and is
    // recorded under AF_STATUS_PLAIN.
    init.executable = plain != nullptr ? plain : filtered;
    init.pipelineMemory = info.memory;
    init.programInfo = info.programInfo;
    init.target = &m_ebinInfo;
    init.targetSlices = &m_ebinSlices;
    init.tlsSize = &info.tsd->tlsSizeLog2;
    init.pipelineLayout = info.layout;
    result = InitInternal(init, *ccom, *info.stageEncoder, AF_STATUS_PLAIN, *info.stateEncoder);
    if (result == EC_SUCCESS && info.programFlags2 != nullptr) {
        *info.programFlags2 |= PROGRAM_FLAG2_FRAME_SHADER;
    }
    return result;
}

ErrorCode SubpassShadingShader::BuildAfVariant(const cmpbe_chunk_EBIN& filtered, const cmpbe_chunk_EBIN& plain,
                                               const cmpbe_chunk_CCOM& ccom, const LoadSubpassShadingShaderInfo& info)
{
    // The finished list has nowhere to go without a feature table, so this fails before anything
    // is built.
    if (info.features == nullptr) {
        return EC_FAILURE;
    }
    m_hasAfVariant = true;
    VariantBuildList list(m_allocator);
    // The plain record first: the reverse of the compute stage.
    const WorkGroupVariant variants[] = {{&plain, AF_STATUS_PLAIN, &m_ebinInfo, &m_ebinSlices},
                                         {&filtered, AF_STATUS_FILTERED, &m_filteredEbinInfo, &m_filteredSlices}};
    const ErrorCode result = BuildWorkGroupVariants(
        list, m_apiMode, variants, ccom.common, info.memory, info.programInfo, info.layout,
        [this, &ccom, &info](CommonInitInfo<PipelineMemoryAllocator>& init,
                             PayloadEncoder<1, CommandPayloads>& encoder, ProgramVariantBuildInfo&,
                             VariantFeatureAfStatus value) {
            // The encoder handed in receives this record's warp count, while the state words of
            // both records go to the one state encoder.
            return InitInternal(init, ccom, encoder, value, *info.stateEncoder);
        });
    if (result != EC_SUCCESS) {
        return result;
    }
    if (info.programFlags2 != nullptr) {
        *info.programFlags2 |= PROGRAM_FLAG2_FRAME_SHADER;
    }
    return AddFeature(*info.features, VARIANT_FEATURE_ADVANCED_FILTER, list, info.featureMask)
               ? EC_SUCCESS
               : EC_OUT_OF_HOST_MEMORY;
}

ErrorCode SubpassShadingShader::InitInternal(CommonInitInfo<PipelineMemoryAllocator>& common,
                                             const cmpbe_chunk_CCOM& ccom,
                                             PayloadEncoder<1, CommandPayloads>& stageEncoder,
                                             VariantFeatureAfStatus variant,
                                             PayloadEncoder<1, CommandPayloads>& stateEncoder)
{
    const cmpbe_chunk_EBIN& executable = *common.executable;
    // Placement comes first because the width, units, level and code address encoded below all
    // come from it.
    WorkGroupCode placed;
    const ErrorCode placement = PlaceWorkGroupCode(common, "Subpass shading", placed);
    if (placement != EC_SUCCESS) {
        return placement;
    }
    const bool wide = placed.wide;
    const uint32_t units = placed.units;
    const uint32_t level = placed.level;
    const uint64_t code = placed.code;
    constexpr unsigned fcsd = DescLayout::Fcsd::STATE_BASE_BIT;
    GpuFcsdSetFcsOnEncode(stateEncoder, GpuFcsdFcsOn{1}, fcsd);
    GpuFcsdSetSimdModeEncode(stateEncoder, GpuFcsdSimdMode{wide ? 1U : 0U}, fcsd);
    GpuFcsdSetTotalSizeEncode(stateEncoder, units, fcsd);
    GpuFcsdSetEnableFcsWorkGroupSizeEncode(stateEncoder, GpuFcsdEnableFcsWorkGroupSize{1}, fcsd);
    // Only the first dimension of the local size enters this field; the warp count below is given
    // all three.
    GpuFcsdSetFcsWorkGroupSizeEncode(stateEncoder, GpuFcsdFcsWorkGroupSize{GetFcsWorkGroupSize(m_localSize[0])},
                                     fcsd);
    GpuFcsdSetSubtileMaskEncode(stateEncoder, GpuFcsdSubtileMask{0}, fcsd);
    GpuFcsdSetIbCountEncode(stateEncoder, GetCsAndFcsIbCount(executable.code_size, ccom.wls_size), fcsd);
    GpuFcsdSetDynamicProgramControlLevelEncode(stateEncoder, GpuFcsdDynamicProgramControlLevel{level}, fcsd);
    GpuFcsdSetPcEncode(stateEncoder, static_cast<unsigned long>(code), fcsd);
    // The words for these other descriptors go into the same state encoder, each at its own base
    // bit.
    GpuPsoSetFcsEnableEncode(stateEncoder, GpuPsoFcsEnable{1}, DescLayout::Pso::STATE_BASE_BIT);
    GpuDsdSetFrameShaderEnableEncode(stateEncoder, GpuDsdFrameShaderEnable{1}, DescLayout::Dsd::STATE_BASE_BIT);
    GpuRsdSetSampleMaskEncode(stateEncoder, FRAME_SHADER_SAMPLE_MASK, DescLayout::Rsd::STATE_BASE_BIT);

    const uint32_t activeWarps = GetActiveWarpLimit(units, level, m_maxRegisters, m_euCount);
    const uint32_t warps = GetWarpCount(m_localSize, wide);
    SubpassShadingShaderInfo& record = m_records[variant];
    // How many whole groups fit in the active warps: 98 warps at 4 per group give 24, the
    // remainder dropped. A warp count of 0 gives 0 instead of a division by zero.
    record.concurrentWorkgroups = warps == 0 ? 0 : activeWarps / warps;
    record.flush = (executable.flags & EBIN_FLAG_CACHE_FLUSH) != 0;
    // The uniform's place is known in bytes and turned into bits for SetDesc; 32 is the width
    // written.
    stageEncoder.SetDesc(EncUtil::ToBits(COMMAND_AREA_COMPUTE_UNIFORM_BYTE + COMPUTE_UNIFORM_WARPS_BYTE), 32, warps);

    const ErrorCode result = CommonInit(common, nullptr);
    if (result != EC_SUCCESS) {
        return result;
    }
    // Filled last, so after a failed CommonInit the record holds its group count and flush flag
    // but not these two.
    GetNumWorkGroupsOffsetInRmu(executable, ccom.common.uniforms, record.numWorkgroupsOffset,
                                record.numWorkgroupsSize);
    return EC_SUCCESS;
}

}  // namespace Core
