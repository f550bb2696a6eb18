// The render-pass commands of a command buffer: begin, next subpass and end
// of render passes and dynamic renderings.  They drive the buffer's
// render-pass instance and, around it, close the draw-side work of each
// subpass, hand the buffer's state to the instance and finish the queries
// ended inside the subpass through the callbacks the instance runs at each
// subpass end.
//
// The frame-graph hooks and the query jobs are reached through
// render_pass_services.h.
#include <vulkan/vulkan_core.h>

#include "umd/desc/sync_channel.h"
#include "umd/utils/core/scope_guard.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/renderpass/jobs/transfer_hooks.h"
#include "umd/vulkan/cmdbuf/advanced_draw_manager.h"
#include "umd/vulkan/cmdlist/cache_flush_job.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/draw/enhance/enhance_job_builder.h"
#include "umd/vulkan/cmdbuf/render_pass_callbacks.h"
#include "umd/vulkan/cmdbuf/render_pass_services.h"
#include "umd/vulkan/cmdbuf/tree_renderer.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/renderpass/prerotation_manager.h"
#include "umd/vulkan/renderpass/render_pass.h"
#include "umd/vulkan/resource/framebuffer.h"

namespace Core {

namespace {

// A begin without its render pass or framebuffer.
constexpr ErrorCode EC_NO_RENDER_PASS_OBJECT = EC_RESERVED_5;
// Per-application attribute: binning work after a depth-only pass waits
// for the pass's fragment and transfer work.
constexpr uint32_t ATTRIBUTE_SYNC_AFTER_DEPTH_ONLY_PASS = 32;
constexpr uint64_t FRAGMENT_AND_TRANSFER_STAGES = 0x1080;

// The channel that takes the null job ahead of deferred lists.
constexpr int32_t DEFERRED_NULL_JOB_CHANNEL = Gpu::EMIT_CHANNEL_NULL;
// Every cache-flush flag up to the ray-tracing one: the base the
// subpass-shading flush clears its seven flags from.
constexpr uint32_t SUBPASS_SHADING_FLUSH_BASE = 0x3FFF;

uint32_t FragmentAndTransferChannels()
{
    static const uint32_t mask = SyncManager::VulkanStageMaskToSyncChannelMask(FRAGMENT_AND_TRANSFER_STAGES, false);
    return mask;
}

// Keeps the first failure of a callback for the command buffer.
void Record(ErrorCode* recorded, ErrorCode code)
{
    if (recorded != nullptr && *recorded == EC_SUCCESS) {
        *recorded = code;
    }
}

// A group for BuildQuerySync with room for `count` queries; null when host
// memory fails.
QueryList* NewQueryGroup(HostMemAllocator& allocator, uint64_t count)
{
    QueryList* group = allocator.NewObject<QueryList>(allocator);
    if (group != nullptr && !group->Reserve(count)) {
        allocator.DeleteObject(group);
        return nullptr;
    }
    return group;
}

// Hands a filled group to the command buffer's groups, which free it when
// the buffer is reset.  A group that is not kept goes back to the
// allocator: no sync may mark its queries available.
ErrorCode KeepQueryGroup(QueryGroups& groups, HostMemAllocator& allocator, QueryList* group, ErrorCode built)
{
    if (built == EC_SUCCESS && groups.PushBack(group)) {
        return EC_SUCCESS;
    }
    allocator.DeleteObject(group);
    return built != EC_SUCCESS ? built : EC_OUT_OF_HOST_MEMORY;
}

// Moves a list's queries into the group, each after its no-draws (or sum)
// job; the list is emptied once all have their job.
template <ErrorCode (*Build)(Query*, CommandListPool&, CommandMemAllocator&, uint32_t)>
ErrorCode MoveQueries(QueryList& list, QueryList& group, CommandListPool& pool, CommandMemAllocator& memory)
{
    for (uint64_t i = 0; i < list.Size(); ++i) {
        const ErrorCode built = Build(list[i], pool, memory, static_cast<uint32_t>(i));
        if (built != EC_SUCCESS) {
            return built;
        }
        (void)group.PushBack(list[i]);
    }
    list.Clear();
    return EC_SUCCESS;
}

ErrorCode MoveTimestamps(Utils::Vector<TimeStampQueryInfo>& list, QueryList& group, CommandListPool& pool,
                         CommandMemAllocator& memory)
{
    for (uint64_t i = 0; i < list.Size(); ++i) {
        const ErrorCode built = RenderPassServices::BuildTimeStampJob(list[i].query, pool, memory, list[i].stage);
        if (built != EC_SUCCESS) {
            return built;
        }
        (void)group.PushBack(list[i].query);
    }
    list.Clear();
    return EC_SUCCESS;
}

// The group a pass's end builds: its no-draw queries, a second list whose
// queries each take the job given, then its timestamps, kept with the
// command buffer's groups and synced.  A failure is recorded.
template <ErrorCode (*SecondJob)(Query*, CommandListPool&, CommandMemAllocator&, uint32_t), typename Info>
VkResult BuildEndQueryGroup(const Info& info, QueryList& second, CommandListPool& pool, CommandMemAllocator& memory)
{
    QueryList* group =
        NewQueryGroup(*info.hostAllocator, info.noDrawQueries->Size() + second.Size() + info.timestamps->Size());
    if (group == nullptr) {
        Record(info.recordedError, EC_OUT_OF_HOST_MEMORY);
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    ErrorCode built = MoveQueries<&RenderPassServices::BuildNoDrawsJob>(*info.noDrawQueries, *group, pool, memory);
    if (built == EC_SUCCESS) {
        built = MoveQueries<SecondJob>(second, *group, pool, memory);
    }
    if (built == EC_SUCCESS) {
        built = MoveTimestamps(*info.timestamps, *group, pool, memory);
    }
    const ErrorCode kept = KeepQueryGroup(*info.queryGroups, *info.hostAllocator, group, built);
    if (kept != EC_SUCCESS) {
        Record(info.recordedError, kept);
        return ConvertErrorCodeToVkResult(kept);
    }
    RenderPassServices::BuildQuerySync(pool, group, 0);
    return VK_SUCCESS;
}

// The transform-feedback queries' jobs were recorded when they ended; they
// only wait for the binning work and are synced as one group.
ErrorCode FlushXfbQueries(CommandListPool& pool, QueryList& xfb, QueryGroups& groups, HostMemAllocator& allocator)
{
    SyncManager::PipelineStageSync(pool, SYNC_CHANNEL_BINNING, SYNC_CHANNEL_FCP, false);
    QueryList* group = NewQueryGroup(allocator, xfb.Size());
    if (group == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    for (uint64_t i = 0; i < xfb.Size(); ++i) {
        (void)group->PushBack(xfb[i]);
    }
    const ErrorCode kept = KeepQueryGroup(groups, allocator, group, EC_SUCCESS);
    if (kept != EC_SUCCESS) {
        return kept;
    }
    xfb.Clear();
    RenderPassServices::BuildQuerySync(pool, group, 0);
    return EC_SUCCESS;
}

ErrorCode PreEmitQueries(CommandListPool& pool, CommandMemAllocator& memory, const CallBackEmitInfo& info)
{
    if (info.hasXfbQueries) {
        const ErrorCode flushed = FlushXfbQueries(pool, *info.xfbQueries, *info.queryGroups, *info.hostAllocator);
        if (flushed != EC_SUCCESS) {
            return flushed;
        }
    }
    if (info.hasQueries) {
        SyncManager::PipelineStageSync(pool, SYNC_CHANNEL_FCP, SYNC_CHANNEL_RENDERING, false);
    }
    if (!info.hasPrimitiveQueries) {
        return EC_SUCCESS;
    }
    SyncManager::PipelineStageSync(pool, SYNC_CHANNEL_BINNING, SYNC_CHANNEL_FCP, false);
    QueryList* group = NewQueryGroup(*info.hostAllocator, info.primitiveQueries->Size());
    if (group == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    const ErrorCode built =
        MoveQueries<&RenderPassServices::BuildNoDrawsJob>(*info.primitiveQueries, *group, pool, memory);
    const ErrorCode kept = KeepQueryGroup(*info.queryGroups, *info.hostAllocator, group, built);
    if (kept != EC_SUCCESS) {
        return kept;
    }
    RenderPassServices::BuildQuerySync(pool, group, info.apiMode == ApiMode::GLES ? SYNC_CHANNEL_RENDERING : 0);
    return EC_SUCCESS;
}

}  // namespace

VkResult PreEmitCallBack(CommandListPool& pool, CommandMemAllocator& memory, const void* user)
{
    const CallBackEmitInfo& info = *static_cast<const CallBackEmitInfo*>(user);
    if (info.hasBinningJobs) {
        CQ::EmitInternal(pool, Gpu::EMIT_CHANNEL_BINNING, info.binningRenderingCacheFlushJob, false, "");
    }
    if (info.deferringPool != nullptr && !info.deferringPool->Empty()) {
        // The deferred work runs after the binning work and before the
        // rendering jobs, behind a null job that ends its chain.
        SyncManager::PipelineStageSync(pool, SYNC_CHANNEL_BINNING, SYNC_CHANNEL_FCP, false);
        CQ::EmitInternal(*info.deferringPool, DEFERRED_NULL_JOB_CHANNEL, info.nullJob, true, "");
        pool.Splice(pool.EndPosition(), *info.deferringPool);
        SyncManager::PipelineStageSync(pool, SYNC_CHANNEL_FCP, SYNC_CHANNEL_RENDERING, false);
    }
    // A query step that fails ends early; the state bundle's sync follows
    // all the same.
    const ErrorCode queries = PreEmitQueries(pool, memory, info);
    Record(info.recordedError, queries);
    const ErrorCode bundle = info.stateBundle != nullptr ? info.stateBundle->BuildJobDoneSync(pool) : EC_SUCCESS;
    Record(info.recordedError, bundle);
    return ConvertErrorCodeToVkResult(bundle);
}

VkResult PostEmitCallBack(CommandListPool& pool, CommandMemAllocator& memory, const void* user)
{
    const CallBackEmitInfo& info = *static_cast<const CallBackEmitInfo*>(user);
    if (info.treeRenderer != nullptr) {
        info.treeRenderer->OnSubpassEnd();
    }
    if (info.subpassShadingFlush != nullptr && *info.subpassShadingFlush) {
        const CacheFlushEmitInfo flush{Gpu::EMIT_CHANNEL_RENDER, false, ""};
        const ErrorCode flushed = CacheFlushJobBuilder::Emit(
            flush, pool, memory, SUBPASS_SHADING_FLUSH_BASE, GpuCfdInvalidateTilerCache{}, GpuCfdCleanTilerCache{},
            GpuCfdCleanL2Ro{}, GpuCfdInvalidateL2Bypass{}, GpuCfdBinningEnable{}, GpuCfdRenderingEnable{},
            GpuCfdRaytracingEnable{});
        Record(info.recordedError, flushed);
        *info.subpassShadingFlush = false;
    }
    if (!info.hasQueries) {
        return VK_SUCCESS;
    }
    SyncManager::PipelineStageSync(pool, SYNC_CHANNEL_RENDERING, SYNC_CHANNEL_FCP, false);
    return BuildEndQueryGroup<&RenderPassServices::BuildQuerySumJob>(info, *info.summedQueries, pool, memory);
}

VkResult RetreatCallBack(CommandListPool& pool, CommandMemAllocator& memory, const void* user)
{
    const RetreatInfo& info = *static_cast<const RetreatInfo*>(user);
    CQ::EmitInternal(pool, Gpu::EMIT_CHANNEL_BINNING, info.binningOnlyCacheFlushJob, false, "");
    if (info.hasXfbQueries) {
        const ErrorCode flushed = FlushXfbQueries(pool, *info.xfbQueries, *info.queryGroups, *info.hostAllocator);
        if (flushed != EC_SUCCESS) {
            Record(info.recordedError, flushed);
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
    }
    if (!info.hasQueries) {
        return VK_SUCCESS;
    }
    // Nothing was drawn: the summed queries (ended only with draws) stay.
    return BuildEndQueryGroup<&RenderPassServices::BuildNoDrawsJob>(info, *info.primitiveQueries, pool, memory);
}

// ---- commands -------------------------------------------------------------------

void CommandBufferInternal::BeginRenderPass(const VkRenderPassBeginInfo* info)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    const RenderPass* renderPass = info != nullptr ? ApiObjectCast<RenderPass*>(info->renderPass) : nullptr;
    const Framebuffer* framebuffer = info != nullptr ? ApiObjectCast<Framebuffer*>(info->framebuffer) : nullptr;
    if (renderPass == nullptr || framebuffer == nullptr) {
        m_errorState = LogFail(EC_NO_RENDER_PASS_OBJECT, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                               "Renderpass or framebuffer is nullptr in renderpass.");
        return;
    }
    // One pass at a time: a second begin would overwrite the subpass state
    // of the open one.
    if (!m_renderPassInstance.HasEndRenderpass()) {
        m_errorState = LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                               "A renderpass is already begun in BeginRenderpass.");
        return;
    }
    RenderPassServices::InsertCmd(info->renderPass, *this);
    SetRenderTargetState(renderPass, framebuffer, 0, m_renderTargetState);
    PrerotationManager::RebuildRenderPassAttachments(*this, m_resourceState, framebuffer);
    JobIndex(Gpu::EMIT_CHANNEL_BINNING) = JOB_INDEX_START;
    m_errorState = m_renderPassInstance.Begin(info, m_mainPool, *m_cmdMemAllocator, *m_hostAllocator);
    if (m_errorState == EC_SUCCESS) {
        BeginRenderCommonSuffix();
    }
}

void CommandBufferInternal::BeginRendering(const SinglePassRenderingInfo& info)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    if (!m_renderPassInstance.HasEndRenderpass()) {
        m_errorState = LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                               "A renderpass is already begun in BeginRendering.");
        return;
    }
    SetRenderTargetState(info, m_renderTargetState);
    JobIndex(Gpu::EMIT_CHANNEL_BINNING) = JOB_INDEX_START;
    m_resourceState.forceVulkanSource = false;
    // A rendering resumed from another command buffer's suspended instance
    // reuses that instance's render command areas; the own instance still
    // holds its own.
    const RenderingHandle* handle = m_suspendingRenderPass != nullptr && m_suspendingRenderPass != &m_renderPassInstance
                                        ? &m_suspendingRenderPass->GetRenderingHandle()
                                        : nullptr;
    m_errorState = m_renderPassInstance.BeginRendering(info, m_mainPool, *m_cmdMemAllocator, *m_hostAllocator,
                                                       *m_device, handle);
    if (m_errorState != EC_SUCCESS) {
        return;
    }
    if (m_resumingRenderPass == nullptr && m_renderPassInstance.NeedPatchRenderingHandle()) {
        m_resumingRenderPass = &m_renderPassInstance;
    }
    m_suspendingRenderPass = m_renderPassInstance.HasRenderingHandle() ? &m_renderPassInstance : nullptr;
    BeginRenderCommonSuffix();
}

ErrorCode CommandBufferInternal::BuildReadbackAndClearAttachment()
{
    // Jobs ahead of the subpass's own binning work, counted with it.
    EnhanceJobBuilder enhance(*m_device, m_mainPool, *m_cmdMemAllocator, *m_hostAllocator,
                              m_renderPassInstance.GetImageViews());
    return enhance.BuildReadbackAndClearAttachment(
        m_renderPassInstance.GetRenderingInfo(), m_renderPassInstance.GetSubpassIndex(), m_renderPassInstance.GetFlags(),
        m_renderPassInstance.GetBoundBox(), m_renderPassInstance.GetClearValues(), JobIndex(Gpu::EMIT_CHANNEL_BINNING));
}

void CommandBufferInternal::BeginRenderCommonSuffix()
{
    m_resourceState.inRenderPass = true;
    m_resourceState.sampleCount = m_renderTargetState.sampleCount;
    m_errorState = BuildReadbackAndClearAttachment();
    if (m_errorState != EC_SUCCESS) {
        return;
    }
    EnableConditionalRendering(m_resourceState.conditionalRendering);
    // The blend constants and the depth-bias factor depend on the
    // attachment formats: the next bind writes them again.
    SetRebindFlag();
    m_feedbackLoop.Prepare(m_renderPassInstance);
    RenderPassServices::FindWriteImage(m_renderPassInstance.GetImageViews());
    const ErrorCode bundle = m_stateBundle.BeginSubpass(m_renderPassInstance);
    if (bundle != EC_SUCCESS) {
        m_errorState = bundle;
    }
}

void CommandBufferInternal::DummyDrawIfNeeded()
{
    if (NeedDummyDraw()) {
        m_resourceState.dummyDrawPending = true;
    }
    if (!m_resourceState.dummyDrawPending) {
        return;
    }
    // The bins of every dummy draw run on the GPU, those of an empty group
    // member and the one after a conditional pass's last render-enable
    // alike: the transfers' barrier draw carries the position buffer its
    // vertex stage reads, where the device's own dummy job names none and
    // the GPU would read its vertex table at address 0.
    const uint64_t job = Transfer::GetPipelineBarrierDummyDraw(*m_device, GetSampleCount());
    if (job == 0) {
        m_errorState = EC_OUT_OF_DEVICE_MEMORY;
        return;
    }
    m_mainEncoder.Emit(Gpu::EMIT_CHANNEL_BINNING, job, false, "", false);
    ++JobIndex(Gpu::EMIT_CHANNEL_BINNING);
    m_resourceState.dummyDrawPending = false;
}

void CommandBufferInternal::CreateCallBackEmitInfo(void* out)
{
    CallBackEmitInfo& info = *static_cast<CallBackEmitInfo*>(out);
    QueryInfo& queries = m_queryInfo;
    QueryList& noDraw = queries.occlusion[0];
    QueryList& summed = queries.occlusion[1];
    info.hasQueries = !noDraw.Empty() || !summed.Empty() || !queries.timestamps.Empty();
    info.hasPrimitiveQueries = !queries.primitives.Empty();
    info.hasBinningJobs = HasBinningJobs();
    info.treeRenderer = m_treeRenderer;
    info.primitiveQueries = &queries.primitives;
    info.hasXfbQueries = !queries.xfb.Empty();
    info.xfbQueries = &queries.xfb;
    info.deferringPool = &m_deferringPool;
    info.binningRenderingCacheFlushJob = GetCacheFlushJobForBinningRenderingChain(*m_device);
    info.nullJob = GetNullJob();
    info.stateBundle = &m_stateBundle;
    info.noDrawQueries = &noDraw;
    info.summedQueries = &summed;
    info.timestamps = &queries.timestamps;
    info.subpassShadingFlush = &m_resourceState.subpassShadingFlush;
    info.apiMode = m_apiMode;
}

void CommandBufferInternal::NextSubpass(uint32_t contents)
{
    (void)contents;
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    const uint32_t subpasses = m_renderPassInstance.GetNumSubpasses();
    if (subpasses == 0) {
        m_errorState = LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "No subpass.");
        return;
    }
    // The instance would move past its last subpass.
    const uint32_t current = m_renderPassInstance.GetSubpassIndex();
    if (current + 1 >= subpasses) {
        m_errorState = LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                               "No subpass after subpass(%u) of %u in NextSubpass.", current, subpasses);
        return;
    }
    AdvancedDrawManager::DrawAdvancedEndSubpassProc(*this);
    m_drawCallMerger.CompleteMergeDraw();
    m_drawCallMerger.ShowStatAndClear();
    DisableConditionalRendering(m_resourceState.conditionalRendering);
    if (m_resourceState.conditionalRendering) {
        PatchConditionalRenderingInner();
    }
    DummyDrawIfNeeded();
    // Without its callback the subpass's frame descriptors would render
    // without the state its draws were recorded for: the buffer fails.
    const ErrorCode registered = m_drawEnhance.Get().RegisterFbdCallback(m_mainEncoder, m_cmdMemAllocator,
                                                                         m_amendingPool, m_renderPassInstance,
                                                                         m_stateBundle);
    const ErrorCode bundle = m_stateBundle.EndSubpass(m_renderPassInstance);
    if (bundle != EC_SUCCESS) {
        m_errorState = bundle;
        return;
    }
    if (NeedSeparateTls()) {
        UpdateTsd(PIPELINE_KIND_GRAPHICS, true);
    }
    RenderPassState state = {};
    TransferToRenderPassState(state);
    m_feedbackLoop.Check(state.writeBackMask, m_renderPassInstance);

    // What the callbacks fail to finish is this buffer's error, whatever
    // the rest of the subpass change reports.
    ErrorCode callbackError = registered;
    Utils::ScopeGuard keep([this, &callbackError] {
        if (m_errorState == EC_SUCCESS) {
            m_errorState = callbackError;
        }
    });
    CallBackEmitInfo callbacks(m_queryInfo.ownedLists, *m_hostAllocator);
    CreateCallBackEmitInfo(&callbacks);
    callbacks.recordedError = &callbackError;
    ExtraEmitInfo extra = {&m_amendingPool, &m_deferringPool, &m_resumePool,
                           m_drawEnhance.Get().GetEnhanceInfo(DRAW_ENHANCE_BIN_SORT,
                                                              BinSortParam{m_renderPassInstance.IsInsideLocalGroup(), 0, false}),
                           0};
    EmitCallbackInfo emit = {&PreEmitCallBack, &PostEmitCallBack, &callbacks, &extra};
    m_errorState = m_renderPassInstance.Next(state, m_mainPool, *m_cmdMemAllocator, *m_hostAllocator, emit);
    if (m_errorState != EC_SUCCESS) {
        return;
    }
    SetRenderTargetState(m_renderPassInstance.GetRenderingInfo(), m_renderPassInstance.GetSubpassIndex(),
                         m_renderTargetState, m_renderPassInstance.GetFlags() != 0);
    m_resourceState.sampleCount = m_renderTargetState.sampleCount;
    SetRebindFlag();
    JobIndex(Gpu::EMIT_CHANNEL_BINNING) = JOB_INDEX_START;
    m_errorState = BuildReadbackAndClearAttachment();
    if (m_errorState != EC_SUCCESS) {
        return;
    }
    m_feedbackLoop.Prepare(m_renderPassInstance);
    m_errorState = m_stateBundle.BeginSubpass(m_renderPassInstance);
    if (m_errorState == EC_SUCCESS) {
        EnableConditionalRendering(m_resourceState.conditionalRendering);
    }
}

void CommandBufferInternal::EndRenderPass()
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    if (m_renderPassInstance.HasEndRenderpass()) {
        m_errorState = LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "No renderpass to end.");
        return;
    }
    const uint32_t subpasses = m_renderPassInstance.GetNumSubpasses();
    if (subpasses == 0) {
        return;
    }
    for (uint32_t i = m_renderPassInstance.GetSubpassIndex() + 1; i < subpasses; ++i) {
        NextSubpass(VK_SUBPASS_CONTENTS_INLINE);
        if (m_errorState != EC_SUCCESS) {
            return;
        }
    }
    EndRender();
}

void CommandBufferInternal::EndRender()
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    if (m_renderPassInstance.HasEndRenderpass()) {
        m_errorState = LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "No renderpass to end.");
        return;
    }
    ++m_resourceState.graphicsBindingCounter;
    if (NeedSeparateTls()) {
        UpdateTsd(PIPELINE_KIND_GRAPHICS, true);
    }
    AdvancedDrawManager::DrawAdvancedEndSubpassProc(*this);
    m_drawCallMerger.CompleteMergeDraw();
    m_drawCallMerger.ShowStatAndClear();
    DisableConditionalRendering(m_resourceState.conditionalRendering);
    if (m_resourceState.conditionalRendering) {
        PatchConditionalRenderingInner();
    }
    if (m_apiMode == ApiMode::GLES && !HasBinningJobs()) {
        m_mainEncoder.Emit(Gpu::EMIT_CHANNEL_BINNING, GetNullJob(), false, "", false);
    }
    ErrorCode callbackError = EC_SUCCESS;
    if (HasNoRenderingJobToSubmit()) {
        // Nothing to render: the pass is abandoned, its tiling job never
        // runs, and the queries ended in it are finished without draws.
        QueryInfo& queries = m_queryInfo;
        RetreatInfo retreat(*m_hostAllocator, queries.ownedLists);
        retreat.binningOnlyCacheFlushJob = GetCacheFlushJobForBinningOnlyChain();
        retreat.hasQueries = !queries.occlusion[0].Empty() || !queries.occlusion[1].Empty() ||
                             !queries.primitives.Empty() || !queries.timestamps.Empty();
        retreat.hasXfbQueries = !queries.xfb.Empty();
        retreat.noDrawQueries = &queries.occlusion[0];
        retreat.primitiveQueries = &queries.primitives;
        retreat.xfbQueries = &queries.xfb;
        retreat.timestamps = &queries.timestamps;
        retreat.recordedError = &callbackError;
        m_errorState =
            m_renderPassInstance.Retreat(m_mainPool, *m_cmdMemAllocator, *m_hostAllocator, &RetreatCallBack, &retreat);
    } else {
        DummyDrawIfNeeded();
        // As in NextSubpass: a lost callback fails the buffer.
        callbackError = m_drawEnhance.Get().RegisterFbdCallback(m_mainEncoder, m_cmdMemAllocator, m_amendingPool,
                                                                m_renderPassInstance, m_stateBundle);
        const ErrorCode bundle = m_stateBundle.EndSubpass(m_renderPassInstance);
        if (bundle != EC_SUCCESS) {
            // The pass stays open and its render-target state with it.
            m_errorState = bundle;
            return;
        }
        RenderPassState state = {};
        TransferToRenderPassState(state);
        m_feedbackLoop.Check(state.writeBackMask, m_renderPassInstance);
        CallBackEmitInfo callbacks(m_queryInfo.ownedLists, *m_hostAllocator);
        CreateCallBackEmitInfo(&callbacks);
        callbacks.recordedError = &callbackError;
        ExtraEmitInfo extra = {
            &m_amendingPool, &m_deferringPool, &m_resumePool,
            m_drawEnhance.Get().GetEnhanceInfo(
                DRAW_ENHANCE_BIN_SORT,
                BinSortParam{m_renderPassInstance.IsInsideLocalGroup(), 0, m_renderPassInstance.GetResumeOrSuspend()}),
            m_drawEnhance.Get().GetEnhanceInfo<unsigned long>(DRAW_ENHANCE_DUMMY_FRAME_BUFFER)};
        EmitCallbackInfo emit = {&PreEmitCallBack, &PostEmitCallBack, &callbacks, &extra};
        m_errorState = m_renderPassInstance.End(state, m_mainPool, *m_cmdMemAllocator, *m_hostAllocator, emit);
    }
    if (m_errorState == EC_SUCCESS) {
        m_errorState = callbackError;
    }
    if (m_device->IsAttributeEnable(ATTRIBUTE_SYNC_AFTER_DEPTH_ONLY_PASS) &&
        m_renderTargetState.colorAttachmentCount == 0 && m_renderTargetState.depthFormat != 0) {
        SyncManager::PipelineStageSync(m_mainPool, FragmentAndTransferChannels(), SYNC_CHANNEL_BINNING, false);
    }
    (void)memset_s(&m_renderTargetState, sizeof(m_renderTargetState), 0, sizeof(m_renderTargetState));
    m_resourceState.inRenderPass = false;
}

void CommandBufferInternal::TransferToRenderPassState(RenderPassState& state) const
{
    const Pipeline* graphics = GetPipeline(PIPELINE_KIND_GRAPHICS);
    state.sampleCount = graphics != nullptr ? graphics->GetInfo().sampleCount : m_renderTargetState.sampleCount;
    state.hasBinningJobs = HasBinningJobs();
    state.writeBackMask = m_drawEnhance.Get().GetEnhanceInfo<unsigned int>(DRAW_ENHANCE_WRITE_BACK_MASK);
    state.depthStencilReadback = m_drawEnhance.Get().GetEnhanceInfo<bool>(DRAW_ENHANCE_DEPTH_STENCIL_READ_BACK);
    // The GLES flavour keeps the full tiler heap for emulated stages and
    // large draws, whose binning it cannot bound.
    state.keepHeapSize =
        m_apiMode == ApiMode::GLES && (m_advancedPipelineBound || m_largeDraw);
    state.forceVulkan = m_resourceState.forceVulkanSource;
}

// ---- what the render-pass commands ask ------------------------------------------------------

bool CommandBufferInternal::HasSubpassShading() const
{
    return m_renderTargetState.valid && m_renderTargetState.hasSubpassShading;
}

bool CommandBufferInternal::HasRayTracingSubpass() const
{
    return m_renderTargetState.valid && m_renderTargetState.hasRayTracing;
}

bool CommandBufferInternal::HasNoRenderingJobToSubmit() const
{
    return !HasBinningJobs() && !m_renderPassInstance.HasRenderingAction() && !m_renderPassInstance.IsInsideLocalGroup();
}

bool CommandBufferInternal::NeedDummyDraw() const
{
    return !HasBinningJobs() && m_renderPassInstance.IsInsideLocalGroup() && !HasSubpassShading() &&
           !HasRayTracingSubpass();
}

}  // namespace Core
