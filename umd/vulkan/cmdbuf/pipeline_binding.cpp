// Pipeline binding: which pipeline, program and variant the next draws or
// dispatches of each kind use, the pipeline's prebuilt words appended once
// per change, and the per-draw resource context and uniform resource table
// that the program's table builders read.
#include <algorithm>

#include "umd/desc/command_area_dirty.h"
#include "umd/desc/fcp.h"
#include "umd/desc/internal_uniform.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/core/layout.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/cmdbuf/advanced_draw_manager.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/cmdbuf/draw_services_placeholder.h"
#include "umd/vulkan/cmdbuf/dynamic_state.h"
#include "umd/vulkan/cmdbuf/rmu_builder.h"

namespace Core {

namespace {

constexpr uint32_t GRAPHICS_RESOURCES_ALL = 0xFFFFFFFFU;
constexpr uint32_t TESS_OR_GEOMETRY_STAGES = 0xE;
constexpr uint32_t EMULATED_STAGES = ~0x11U;
constexpr uint32_t GEOMETRY_STAGE = 1U << 3;
constexpr uint32_t SCRATCH_BLOCK_BYTES = InternalUniform::BLOCK_BYTES;
constexpr uint32_t GLES_DESCRIPTOR_TYPE_UNIFORM = 4;

// The areas PipelineDirtyCheck and BuildUrt store, in command-area bytes.
constexpr uint32_t PSO_BYTE = 2624;
constexpr uint32_t PSO_BYTES = 660;
constexpr uint32_t DYD_BYTE = 512;
constexpr uint32_t DYD_STORED_BYTES = 160;
constexpr uint32_t MISC_BYTE = 1920;
constexpr uint32_t MISC_BYTES = InternalUniform::BLOCK_BYTES;

void StoreArea(CommandListPool& pool, uint64_t address, uint32_t tcmByte, uint32_t size)
{
    const std::array<uint32_t, 4> words = CQ::LdStWords(address, tcmByte, size, false);
    pool.PutWords(words.data(), 4);
}

}  // namespace

PipelineKind CommandBufferInternal::BindPointToKind(PipelineBindPoint bindPoint)
{
    switch (bindPoint) {
    case VK_PIPELINE_BIND_POINT_GRAPHICS:
        return PIPELINE_KIND_GRAPHICS;
    case VK_PIPELINE_BIND_POINT_COMPUTE:
        return PIPELINE_KIND_COMPUTE;
    case VK_PIPELINE_BIND_POINT_RAY_TRACING_KHR:
        return PIPELINE_KIND_RAY_TRACING;
    case BIND_POINT_SUBPASS_SHADING:
        return PIPELINE_KIND_SUBPASS_SHADING;
    default:
        return PIPELINE_KIND_NONE;
    }
}

void CommandBufferInternal::BindPipeline(PipelineBindPoint bindPoint, Pipeline* pipeline)
{
    BindPipelineInternal(bindPoint, pipeline);
}

void CommandBufferInternal::BindPipelineInternal(PipelineBindPoint bindPoint, Pipeline* pipeline)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    if (pipeline == nullptr) {
        m_errorState = EC_FAILURE;
        return;
    }
    const PipelineInfo& info = pipeline->GetInfo();
    if (!m_resourceState.xfbExternedMode && pipeline->GetRecordingExtras().xfbExtended) {
        m_resourceState.xfbExternedMode = true;
    }
    const PipelineKind kind = BindPointToKind(bindPoint);
    if (kind == PIPELINE_KIND_NONE) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "Get invalid pipeline bind point when called BindPipeline.");
        m_errorState = EC_FAILURE;
        return;
    }
    const bool gles = m_apiMode == ApiMode::GLES;
    if (gles) {
        const ErrorCode result = pipeline->FlushState();
        if (result != EC_SUCCESS) {
            m_errorState = result;
            return;
        }
    }
    const Program* program = pipeline->GetProgram();
    if (program == nullptr || program->GetPipelineKind() != kind) {
        m_errorState = EC_FAILURE;
        return;
    }
    BoundPipelineInfo* const made = AcquirePipelineRecord(kind);
    if (made == nullptr) {
        return;
    }
    BoundPipelineInfo& record = *made;
    record.pipeline = pipeline;
    const uint32_t variant = info.variant;
    if (!m_rebindPipeline) {
        const bool sameVulkan = !gles && record.program == program && record.variant == variant;
        const bool cleanGles = gles && kind == PIPELINE_KIND_GRAPHICS && pipeline->GetDirtyFlag() == 0;
        if (sameVulkan || cleanGles) {
            return;
        }
    }
    m_rebindPipeline = false;
    m_drawCallMerger.CompleteMergeDraw();
    if (gles) {
        pipeline->FlushPayloads(m_mainEncoder);
    } else {
        m_mainEncoder.Encode(pipeline->GetPayloads());
    }
    BindPipelineInternal(kind, *program, variant);
    if (gles && kind == PIPELINE_KIND_GRAPHICS) {
        const ErrorCode result = PipelineDirtyCheck(*pipeline);
        if (result != EC_SUCCESS) {
            m_errorState = result;
            return;
        }
    }
    if (kind == PIPELINE_KIND_GRAPHICS && m_resourceState.sampleCount == 0 && InRenderPass()) {
        m_resourceState.sampleCount = info.sampleCount;
    }
}

void CommandBufferInternal::BindPipelineInternal(PipelineKind kind, const Program& program, uint32_t variant)
{
    m_drawCallMerger.CompleteMergeDraw();
    BoundPipelineInfo& record = PipelineRecord(kind);
    const ProgramInfo& programInfo = program.GetInfo();
    const bool gles = m_apiMode == ApiMode::GLES;
    const bool unchanged = !gles && record.program == &program &&
                           record.programGeneration == programInfo.generation && record.variant == variant;
    // A bind may write into the command area what the last draw's tables
    // were built against, even for the same program.
    record.tablesCurrent = false;
    record.sbdCurrent = false;
    if (!unchanged) {
        ++record.changeCount;
        if (kind == PIPELINE_KIND_GRAPHICS) {
            m_resourceState.resourceChangeMask = GRAPHICS_RESOURCES_ALL;
        }
        record.currentRmu = nullptr;
    }
    if (programInfo.variantPayloadFlag != 0) {
        m_mainEncoder.Encode(program.GetVariantPayloads(variant));
    }
    if (record.pipeline != nullptr) {
        m_resourceState.commandAreaDirtyMask |= record.pipeline->GetInfo().descriptorDirtyMask;
    }
    if (kind == PIPELINE_KIND_GRAPHICS && record.pipeline != nullptr) {
        const Pipeline& pipeline = *record.pipeline;
        const PipelineInfo& info = pipeline.GetInfo();
        const FragmentShaderInfo fs = program.GetFragmentShaderInfo(variant);
        ApplyStaticDynamicState(pipeline, record, fs);
        if (!gles) {
            ApplyShadingRateAtBind(pipeline, program, variant);
        }
        m_preJudgedDrawInfo = info.preJudged;
        m_preJudgedChanged = true;
        DrawServices::EncodeStateBundle(m_mainEncoder, 1, info.stateBundle);
        m_mainEncoder.Barrier(CQ::BARRIER_AFTER_LOAD);
        DrawServices::SetProgram(*this, program);
        AdvancedDrawManager::DrawAdvancedBindProc(*this, (programInfo.stageMask & EMULATED_STAGES) != 0);
        DrawServices::FillInfoWithProgram(*this, pipeline.IsBlendEnable(), fs.attachmentRead, info.ldStOp);
        m_attachmentReadFlags = m_attachmentReadFlags || fs.attachmentRead;
        PipelineConstraintCfgInfo cfg;
        cfg.apiMode = m_apiMode;
        cfg.program = &program;
        cfg.variant = variant;
        cfg.pipelineInfo = &info;
        const ErrorCode constraint = m_constraint.BindGraphicPipeline(cfg, m_cmdMemAllocator, m_mainEncoder,
                                                                      &m_resourceState.commandAreaDirtyMask);
        if (constraint != EC_SUCCESS) {
            m_errorState = constraint;
        }
        m_drawCallMerger.SetPipeline(pipeline, variant);
        if (gles) {
            m_glesPipelineFlag = info.glesBindFlag;
        }
        if (m_constFoldingMerge.pending) {
            m_mainEncoder.BeginSetDesc(1);
            EncUtil::SetDesc<DescLayout::Fcp::_Fcp::Word0>(m_mainEncoder, 0U, CommandAreaBit::BJD);
            m_mainEncoder.EndSetDesc();
            m_constFoldingMerge.pending = false;
        }
        m_dynamic.pipelineDynStateMask = info.dynamicStateMask;
        m_dynamic.dynStateValid = true;
        m_dynamic.rebuildPending = true;
        if (DynamicState::IsStateStaticForPso(info.dynamicStateMask)) {
            m_dynamic.staticPsoData = pipeline.GetRecordingExtras().staticDynStateData;
            m_dynamic.staticPso = true;
            m_dynamic.needDynPso = false;
            m_dynamic.copySource = &info;
            m_dynamic.copyPending = true;
        } else {
            m_dynamic.needDynPso = true;
        }
    }
    record.variant = variant;
    record.program = &program;
    record.variantProgram = &program;
    record.variantKey = variant;
    record.variantInfo = &program.GetVariantInfo(variant);
    record.programGeneration = programInfo.generation;
    record.bound = true;
    if (gles) {
        const uint32_t stages = program.GetVariantInfo(variant).stageMask;
        const uint32_t changed = stages ^ record.m_uniformStageMask;
        if ((changed & stages) != 0) {
            for (uint32_t bits = changed; bits != 0; bits &= bits - 1) {
                m_glesSetStateArray[GetSetIndex(CtzU64(bits), GLES_DESCRIPTOR_TYPE_UNIFORM) % GLES_SET_SLOTS].dirty = 1;
            }
        }
        record.m_uniformStageMask = stages;
    }
    if (m_apiMode != ApiMode::COMPUTE) {
        UpdateTsd(kind, false);
    }
}

ErrorCode CommandBufferInternal::PipelineDirtyCheck(Pipeline& pipeline)
{
    const uint32_t dirty = pipeline.GetDirtyFlag();
    if ((dirty & (CommandAreaDirty::DYD | CommandAreaDirty::PSO)) != 0) {
        m_mainEncoder.Encode(pipeline.GetPsoPayloads());
    }
    const DevMemAllocInfo info = SysCacheInfo();
    if ((dirty & CommandAreaDirty::DRAW_PSO) == CommandAreaDirty::DRAW_PSO) {
        const uint64_t pso = m_cmdMemAllocator->AllocGpuMem(PSO_BYTES, 64, DEV_MEM_TYPE_CMD_SMALL, &info);
        if (pso == 0) {
            return EC_OUT_OF_DEVICE_MEMORY;
        }
        StoreArea(m_mainPool, pso, PSO_BYTE, PSO_BYTES);
        m_mainEncoder.BeginSetDesc(1);
        GpuDcdSetPsoPtrEncode(m_mainEncoder, ToLo32Bit(pso), CommandAreaBit::DCD);
        m_mainEncoder.EndSetDesc();
        m_psoMemory = pso;
        const Program* program = pipeline.GetProgram();
        if (program != nullptr && (program->GetInfo().stageMask & GEOMETRY_STAGE) != 0) {
            const uint64_t copy = m_cmdMemAllocator->AllocSameVa(PSO_BYTES, 64, DEV_MEM_TYPE_CMD_SAME_VA, &info);
            if (copy == 0) {
                return EC_OUT_OF_DEVICE_MEMORY;
            }
            (void)memcpy_s(reinterpret_cast<void*>(copy), PSO_BYTES, pipeline.GetPreBinningPso(), PSO_BYTES);
            m_preBinningPsoCopy = copy;
        }
    }
    if ((dirty & CommandAreaDirty::DYNAMIC_STATE) == CommandAreaDirty::DYNAMIC_STATE) {
        const uint64_t dyd = m_cmdMemAllocator->AllocGpuMem(DYD_STORED_BYTES, 64, DEV_MEM_TYPE_CMD_SMALL, &info);
        if (dyd == 0) {
            return EC_OUT_OF_DEVICE_MEMORY;
        }
        StoreArea(m_mainPool, dyd, DYD_BYTE, DYD_STORED_BYTES);
        m_mainEncoder.BeginSetDesc(1);
        GpuDcdSetDydPtrEncode(m_mainEncoder, ToLo32Bit(dyd), CommandAreaBit::DCD);
        m_mainEncoder.EndSetDesc();
        m_dynStateMemory = dyd;
    }
    m_resourceState.commandAreaDirtyMask &= ~CommandAreaDirty::DYNAMIC_STATE;
    pipeline.CleanDirtyFlag(0xFFFFFFFFU);
    return EC_SUCCESS;
}

ResourceInfo CommandBufferInternal::CreateResourceInfo(PipelineKind kind, Gpu::CqInstSubChannelType subChannel)
{
    BoundPipelineInfo& record = PipelineRecord(kind);
    ResourceInfo info;
    info.pipelineInfo = &record;
    // The GLES set states are one array for every pipeline kind.
    record.m_glesSetStates = m_glesSetStateArray.data();
    info.resourceState = &m_resourceState;
    info.jobCounter = &JobIndex(subChannel);
    if (record.program != nullptr) {
        info.pipelineLayout = record.program->GetPipelineLayout();
        info.stageMask = record.program->GetInfo().stageMask;
    }
    info.resourceChangeMask = &m_resourceState.resourceChangeMask;
    info.xfbRmuSlot = &m_xfbRmuSlot;
    m_scratchBlock = 0;
    if (m_apiMode == ApiMode::GLES && (info.stageMask & TESS_OR_GEOMETRY_STAGES) != 0 && m_cmdMemAllocator != nullptr) {
        // A missing scratch block is not an error: the emulation that
        // reads it finds none and does its own allocation.
        m_scratchBlock = m_cmdMemAllocator->AllocSameVa(SCRATCH_BLOCK_BYTES, Utils::PAGE_SIZE,
                                                        DEV_MEM_TYPE_CMD_SAME_VA);
    }
    info.scratchBlock = m_scratchBlock;
    // The tables read the push constants and the miscellaneous block
    // through the URT that BuildUrt made current for this draw.
    info.urtAddresses = m_urt.targets;
    info.urtAddressCount = URT_TARGETS;
    return info;
}

template <PipelineKind K>
ErrorCode CommandBufferInternal::BuildRmu(GpuRmu& rmu, const Program& program, ResourceInfo& info)
{
    // Fragment folding jobs go to the deferring pool.
    m_constFoldingMerge.encoder = &m_deferringEncoder;
    return program.BuildRmu<K>(rmu, m_mainEncoder, info, *m_cmdMemAllocator, &m_constFoldingMerge);
}

template ErrorCode CommandBufferInternal::BuildRmu<PIPELINE_KIND_GRAPHICS>(GpuRmu&, const Program&, ResourceInfo&);
template ErrorCode CommandBufferInternal::BuildRmu<PIPELINE_KIND_COMPUTE>(GpuRmu&, const Program&, ResourceInfo&);
template ErrorCode CommandBufferInternal::BuildRmu<PIPELINE_KIND_SUBPASS_SHADING>(GpuRmu&, const Program&,
                                                                                  ResourceInfo&);
template ErrorCode CommandBufferInternal::BuildRmu<PIPELINE_KIND_NONE>(GpuRmu&, const Program&, ResourceInfo&);

ErrorCode CommandBufferInternal::BuildUrt(PipelineKind kind)
{
    if (m_apiMode == ApiMode::GLES) {
        return EC_SUCCESS;
    }
    const Program* program = BoundRecord(kind).program;
    if (program == nullptr) {
        return m_errorState;
    }
    const uint32_t flags = program->GetInfo().urtFlags;
    const bool misc = (flags & URT_FLAG_MISC_BLOCK) != 0 && (m_resourceState.commandAreaDirtyMask & CommandAreaDirty::INTERNAL_UNIFORM) != 0;
    const bool push = (flags & URT_FLAG_PUSH_CONSTANTS) != 0 && m_resourceState.pushConstantChanged != 0;
    if (!misc && !push) {
        return EC_SUCCESS;
    }
    return StoreUrt(misc, push);
}

// Out of line: most draws and dispatches change neither block and return
// before it, without the saves its stores need.
ErrorCode CommandBufferInternal::StoreUrt(bool misc, bool push)
{
    const DevMemAllocInfo info = SysCacheInfo();
    const uint64_t urt = m_cmdMemAllocator->AllocSameVa(URT_BYTES, 32, DEV_MEM_TYPE_CMD_SAME_VA, &info);
    if (urt == 0) {
        m_errorState = EC_OUT_OF_DEVICE_MEMORY;
        return m_errorState;
    }
    // Entries not renewed keep naming the previous table's buffers.
    GpuCsharp* entries = reinterpret_cast<GpuCsharp*>(urt);
    if (m_urt.current != 0) {
        (void)memcpy_s(entries, URT_BYTES, reinterpret_cast<const void*>(m_urt.current), URT_BYTES);
    } else {
        (void)memset_s(entries, URT_BYTES, 0, URT_BYTES);
    }
    m_urt.current = urt;
    if (misc) {
        const uint64_t block = m_cmdMemAllocator->AllocGpuMem(MISC_BYTES, 16, DEV_MEM_TYPE_CMD_SMALL, &info);
        if (block == 0) {
            m_errorState = EC_OUT_OF_DEVICE_MEMORY;
            return m_errorState;
        }
        GpuCsharpSetAddress(&entries[2], block);
        GpuCsharpSetSize(&entries[2], MISC_BYTES);
        m_urt.targets[2] = block;
        StoreArea(m_mainPool, block, MISC_BYTE, MISC_BYTES);
        m_resourceState.commandAreaDirtyMask &= ~CommandAreaDirty::INTERNAL_UNIFORM;
    }
    if (push) {
        const uint64_t block = m_cmdMemAllocator->AllocSameVa(PUSH_CONSTANT_BYTES, 16, DEV_MEM_TYPE_CMD_SAME_VA, &info);
        if (block == 0) {
            m_errorState = EC_OUT_OF_DEVICE_MEMORY;
            return m_errorState;
        }
        GpuCsharpSetAddress(&entries[1], block);
        GpuCsharpSetSize(&entries[1], PUSH_CONSTANT_BYTES);
        m_urt.targets[1] = block;
        (void)memcpy_s(reinterpret_cast<void*>(block), PUSH_CONSTANT_BYTES, m_pushConstants.data(),
                       PUSH_CONSTANT_BYTES);
        m_resourceState.pushConstantChanged = 0;
    }
    m_mainEncoder.Barrier(CQ::BARRIER_AFTER_STORE);
    return m_errorState;
}

}  // namespace Core
