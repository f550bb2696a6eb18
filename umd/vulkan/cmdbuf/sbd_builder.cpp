#include "umd/vulkan/cmdbuf/sbd_builder.h"

#include "umd/desc/sbd.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/cmdbuf/command_list_pool.h"
#include "umd/vulkan/cmdbuf/recording_layouts.h"
#include "umd/vulkan/cmdbuf/recording_state.h"
#include "umd/vulkan/cmdbuf/rmu_builder.h"

namespace Core {

namespace {

constexpr unsigned DSC_BIT = 2560;
constexpr unsigned VS_SBD_BIT = DSC_BIT + DescLayout::Dsc::VS_SBD;
constexpr unsigned FS_SBD_BIT = DSC_BIT + DescLayout::Dsc::FS_SBD;
constexpr unsigned BVS_SBD_BIT = DSC_BIT + DescLayout::Dsc::BVS_SBD;
constexpr unsigned TCS_SBD_BIT = DSC_BIT + DescLayout::Dsc::TCS_SBD;
constexpr unsigned TES_SBD_BIT = DSC_BIT + DescLayout::Dsc::TES_SBD;
// Binning job, draw-call descriptor and shader-binding descriptors.
constexpr uint32_t SBD_CHANGE_BITS = 0xB;
constexpr uint32_t VERTEX_AND_FRAGMENT = (1U << SHADER_KIND_VERTEX) | (1U << SHADER_KIND_FRAGMENT);
constexpr uint32_t TESS_CONTROL_BIT = 1U << SHADER_KIND_TESS_CONTROL;
constexpr uint32_t GLES_API_MODE = 1;
constexpr uint32_t CSHARP_TABLE_ALIGNMENT = 16;
constexpr DevMemTypes SAME_VA = 31;

BoundPipelineInfo& StateOf(ResourceInfo& info, BoundPipelineInfo& fallback)
{
    return info.pipelineInfo != nullptr ? *info.pipelineInfo : fallback;
}

// A tessellation stage's internal uniforms.
ErrorCode TessellationSbd(const GraphicsShader& stage, SbdEncoder& encoder, CommandMemAllocator& allocator,
                          uint32_t& changeMask, ResourceInfo& info, unsigned sbdBit)
{
    CsharpInfo csharp;
    const ErrorCode result =
        CommonBuildInternalUniforms(info, allocator, stage.kind, stage.GetInternalUniformInfo(), csharp);
    if (result != EC_SUCCESS) {
        return result;
    }
    UpdateCsharp(encoder, changeMask, csharp, sbdBit);
    return EC_SUCCESS;
}

}  // namespace

void UpdateCsharp(SbdEncoder& encoder, uint32_t& changeMask, const CsharpInfo& csharp, unsigned sbdBit)
{
    namespace Sbd = DescLayout::Sbd;
    if (csharp.count != -1) {
        changeMask |= SBD_CHANGE_BITS;
        if (csharp.count == 0) {
            // No buffer: the word 0 (address 0, one entry).
            EncUtil::SetDesc<Sbd::CsharpPacked>(encoder, 0U, sbdBit);
        } else if (csharp.address != -1) {
            EncUtil::SetDesc<Sbd::Csharp>(
                encoder,
                Sbd::Csharp::Pack(static_cast<unsigned>(csharp.address), static_cast<unsigned>(csharp.count)),
                sbdBit);
        } else {
            GpuSbdSetCsharpCountEncode(encoder, static_cast<unsigned>(csharp.count), sbdBit);
        }
    } else if (csharp.address != -1) {
        changeMask |= SBD_CHANGE_BITS;
        GpuSbdSetCsharpAddrEncode(encoder, static_cast<unsigned>(csharp.address), sbdBit);
    }
}

ErrorCode CommonBuildInternalUniforms(ResourceInfo& info, CommandMemAllocator& allocator, ShaderKind kind,
                                      const InternalUniformInfo& uniforms, CsharpInfo& csharp)
{
    BoundPipelineInfo fallback;
    BoundPipelineInfo& state = StateOf(info, fallback);
    const uint32_t count = uniforms.csharpCount;
    if (kind < state.internalUniformCounts.size() && state.internalUniformCounts[kind] != count) {
        state.internalUniformCounts[kind] = count;
        csharp.count = static_cast<int32_t>(count);
    }
    if (count == 0) {
        return EC_SUCCESS;
    }
    const uint64_t bytes = uint64_t{count} * CSHARP_BYTES;
    DevMemAllocInfo sysCache = {};
    sysCache.sysCache = 1;
    const uint64_t table = allocator.AllocSameVa(bytes, CSHARP_TABLE_ALIGNMENT, SAME_VA, &sysCache);
    if (table == 0) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    if (uniforms.csharp != 0) {
        (void)memcpy_s(reinterpret_cast<void*>(table), bytes, reinterpret_cast<const void*>(uniforms.csharp), bytes);
    } else {
        (void)memset_s(reinterpret_cast<void*>(table), bytes, 0, bytes);
    }
    csharp.address = static_cast<int32_t>(static_cast<uint32_t>(table >> 4));
    return EC_SUCCESS;
}

void SetupPrefetchTexture(SbdEncoder&, uint32_t&, const PrefetchTextureInfo&, ResourceInfo&, unsigned) {}

void BuildSbdGlesInternal(SbdEncoder&, uint32_t&, ResourceInfo&, ShaderKind) {}

ErrorCode BuildGraphicsSbd(const GraphicsStages& stages, uint32_t programStageMask, SbdEncoder& encoder,
                           CommandMemAllocator& allocator, uint32_t& changeMask, ResourceInfo& info)
{
    BoundPipelineInfo fallback;
    BoundPipelineInfo& state = StateOf(info, fallback);
    // Graphics programs always have both stages; a stand-in may lack one.
    if (const VertexShader* vertex = stages.vertex; vertex != nullptr) {
        if (vertex->GetApiMode() == GLES_API_MODE) {
            BuildSbdGlesInternal(encoder, changeMask, info, SHADER_KIND_VERTEX);
        } else {
            CsharpInfo csharp;
            const ErrorCode result = CommonBuildInternalUniforms(info, allocator, SHADER_KIND_VERTEX,
                                                                 vertex->GetInternalUniformInfo(), csharp);
            if (result != EC_SUCCESS) {
                return result;
            }
            UpdateCsharp(encoder, changeMask, csharp, BVS_SBD_BIT);
            if (vertex->HasRenderingVariant()) {
                UpdateCsharp(encoder, changeMask, csharp, VS_SBD_BIT);
            }
        }
    }
    if (const FragmentShader* fragment = stages.fragment; fragment != nullptr) {
        // The resource-mapping build may rewrite the filter fields, which
        // are stored only when their sub-area is marked.
        if (AfsharpIsDirty(fragment->GetAdvancedTextureFilterInfo(), state)) {
            changeMask |= SBD_CHANGE_BITS;
        }
        if (fragment->GetApiMode() == GLES_API_MODE) {
            BuildSbdGlesInternal(encoder, changeMask, info, SHADER_KIND_FRAGMENT);
        } else {
            SetupPrefetchTexture(encoder, changeMask, fragment->GetPrefetchTextureInfo(state.variant), info,
                                 FS_SBD_BIT);
            CsharpInfo csharp;
            const ErrorCode result = CommonBuildInternalUniforms(info, allocator, SHADER_KIND_FRAGMENT,
                                                                 fragment->GetInternalUniformInfo(), csharp);
            if (result != EC_SUCCESS) {
                return result;
            }
            UpdateCsharp(encoder, changeMask, csharp, FS_SBD_BIT);
        }
    }
    if (programStageMask != VERTEX_AND_FRAGMENT && (programStageMask & TESS_CONTROL_BIT) != 0) {
        if (stages.tessControl != nullptr) {
            const ErrorCode result = stages.tessControl->BuildSbd(encoder, allocator, changeMask, info);
            if (result != EC_SUCCESS) {
                return result;
            }
        }
        if (stages.tessEvaluation != nullptr) {
            const ErrorCode result = stages.tessEvaluation->BuildSbd(encoder, allocator, changeMask, info);
            if (result != EC_SUCCESS) {
                return result;
            }
        }
    }
    // The changed-set bits stay: the draw path clears those of the sets the
    // program uses, and the rest still concern the next program bound.
    return EC_SUCCESS;
}

ErrorCode TessellationControlShader::BuildSbd(PayloadEncoder<1, CommandListPool>& encoder,
                                              CommandMemAllocator& allocator, uint32_t& changeMask,
                                              ResourceInfo& info) const
{
    return TessellationSbd(*this, encoder, allocator, changeMask, info, TCS_SBD_BIT);
}

ErrorCode TessellationEvaluationShader::BuildSbd(PayloadEncoder<1, CommandListPool>& encoder,
                                                 CommandMemAllocator& allocator, uint32_t& changeMask,
                                                 ResourceInfo& info) const
{
    return TessellationSbd(*this, encoder, allocator, changeMask, info, TES_SBD_BIT);
}

template <PipelineKind K, typename P>
ErrorCode BuildProgramSbd(const P& program, SbdEncoder& encoder, CommandMemAllocator& allocator,
                          uint32_t& changeMask, ResourceInfo& info)
{
    if constexpr (K != PIPELINE_KIND_GRAPHICS) {
        // PLACEHOLDER (compute and subpass-shading stages): their
        // descriptors are built by their stages, which write nothing yet.
        return EC_SUCCESS;
    } else {
        GraphicsStages stages;
        stages.vertex = program.template GetGraphicShader<VertexShader>();
        stages.tessControl = program.template GetGraphicShader<TessellationControlShader>();
        stages.tessEvaluation = program.template GetGraphicShader<TessellationEvaluationShader>();
        stages.fragment = program.template GetGraphicShader<FragmentShader>();
        return BuildGraphicsSbd(stages, program.GetInfo().stageMask, encoder, allocator, changeMask, info);
    }
}

template <PipelineKind K>
ErrorCode Program::BuildSbd(SbdEncoder& encoder, CommandMemAllocator& allocator, uint32_t& changeMask,
                            ResourceInfo& info) const
{
    return BuildProgramSbd<K>(*this, encoder, allocator, changeMask, info);
}

template ErrorCode Program::BuildSbd<PIPELINE_KIND_GRAPHICS>(SbdEncoder&, CommandMemAllocator&, uint32_t&,
                                                             ResourceInfo&) const;
template ErrorCode Program::BuildSbd<PIPELINE_KIND_COMPUTE>(SbdEncoder&, CommandMemAllocator&, uint32_t&,
                                                            ResourceInfo&) const;
template ErrorCode Program::BuildSbd<PIPELINE_KIND_SUBPASS_SHADING>(SbdEncoder&, CommandMemAllocator&, uint32_t&,
                                                                    ResourceInfo&) const;

}  // namespace Core
