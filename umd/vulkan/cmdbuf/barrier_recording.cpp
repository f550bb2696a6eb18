// Pipeline barriers and events.  The GPU orders work between sync
// channels, not between Vulkan stages: outside a render pass a barrier is
// one sync command between the channels of its two stage masks, or a
// cache-flush job when it only orders compute after compute on the compute
// chain.  Inside a render pass, whose tiled jobs are emitted only at the
// end of the subpass, a barrier that reaches past attachment memory of a
// subpass with a self-dependency splits the pass with a dummy draw (or a
// transfer-built barrier for layered and multiview subpasses).
#include "umd/desc/svd_cfd.h"
#include "umd/desc/sync_channel.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/vulkan/cmdbuf/advanced_draw_manager.h"
#include "umd/vulkan/cmdlist/cache_flush_job.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/cmdbuf/draw_services_placeholder.h"
#include "umd/vulkan/renderpass/jobs/transfer_hooks.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/event.h"
#include "umd/vulkan/device/sync_manager.h"

namespace Core {

namespace {

constexpr uint64_t STAGE_VERTEX_INPUT = VK_PIPELINE_STAGE_VERTEX_INPUT_BIT;      // 0x4
constexpr uint64_t STAGE_COMPUTE = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;         // 0x800
// Per-application attribute: a compute barrier that also names vertex
// input waits for compute only.
constexpr uint32_t ATTRIBUTE_COMPUTE_BARRIER_WITHOUT_VERTEX_INPUT = 0x2000;
constexpr uint32_t COMPUTE_FLUSH_BASE = 0x3FFF;
constexpr uint32_t SYNC_CHANNEL_CONST_FOLDING = SYNC_CHANNEL_FCP;
constexpr uint32_t ALL_LAYERS = 2048;

// Every access bit of the memory, buffer and image barriers lies in the
// attachment group.
bool OnlyAttachmentAccesses(const PipelineBarrierInfo& info)
{
    uint64_t bits = 0;
    for (uint32_t i = 0; i < info.memoryBarrierCount && info.memoryBarriers != nullptr; ++i) {
        bits |= info.memoryBarriers[i].srcAccessMask | info.memoryBarriers[i].dstAccessMask;
    }
    for (uint32_t i = 0; i < info.bufferBarrierCount && info.bufferBarriers != nullptr; ++i) {
        bits |= info.bufferBarriers[i].srcAccessMask | info.bufferBarriers[i].dstAccessMask;
    }
    for (uint32_t i = 0; i < info.imageBarrierCount && info.imageBarriers != nullptr; ++i) {
        bits |= info.imageBarriers[i].srcAccessMask | info.imageBarriers[i].dstAccessMask;
    }
    return (bits & ~BARRIER_ATTACHMENT_ACCESS) == 0;
}

// Destination channels of a barrier, with the channel fragment-shader
// constant folding needs added where it needs it.
uint32_t DestinationChannels(const PipelineBarrierInfo& info, bool writeThenRead)
{
    const uint32_t src = SyncManager::VulkanStageMaskToSyncChannelMask(info.srcStageMask, false);
    uint32_t dst = SyncManager::VulkanStageMaskToSyncChannelMask(info.dstStageMask, true);
    if (SyncManager::NeedExtraDependForFsConsFolding(src, dst, writeThenRead)) {
        SyncManager::AppendSyncChannel(dst, SYNC_CHANNEL_CONST_FOLDING);
    }
    return dst;
}

}  // namespace

bool IsWriteThenRead(const PipelineBarrierInfo& info)
{
    bool write = (info.srcAccessMask & BARRIER_WRITE_ACCESS) != 0;
    bool read = (info.dstAccessMask & BARRIER_READ_ACCESS) != 0;
    for (uint32_t i = 0; !write && i < info.memoryBarrierCount && info.memoryBarriers != nullptr; ++i) {
        write = (info.memoryBarriers[i].srcAccessMask & BARRIER_WRITE_ACCESS) != 0;
        read = read || (info.memoryBarriers[i].dstAccessMask & BARRIER_READ_ACCESS) != 0;
    }
    for (uint32_t i = 0; !write && i < info.bufferBarrierCount && info.bufferBarriers != nullptr; ++i) {
        write = (info.bufferBarriers[i].srcAccessMask & BARRIER_WRITE_ACCESS) != 0;
        read = read || (info.bufferBarriers[i].dstAccessMask & BARRIER_READ_ACCESS) != 0;
    }
    return write && read;
}

// The transfers keep the device's prebuilt barrier draws; recording reaches
// them through the hook table, as the transfers link above the command
// buffers.
uint64_t Transfer::GetPipelineBarrierDummyDraw(const Device& device, uint32_t sampleCount)
{
    const TransferHooks* hooks = GetTransferHooks();
    return hooks == nullptr || hooks->pipelineBarrierDummyDraw == nullptr
               ? 0
               : hooks->pipelineBarrierDummyDraw(device, sampleCount);
}

// ---- fronts ---------------------------------------------------------------------

template <typename Impl>
void CommandBufferCommon<Impl>::PipelineBarrier(uint32_t dependencyFlags, PipelineBarrierInfo& info)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    GetImpl().PipelineBarrierImpl(dependencyFlags, info, IsWriteThenRead(info));
}

template <typename Impl>
void CommandBufferCommon<Impl>::WaitEvents(VkEvent_T* const* events, uint32_t count, const PipelineBarrierInfo& info,
                                           uint32_t mode)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    GetImpl().WaitEventsImpl(events, count, info, mode, IsWriteThenRead(info));
}

template <typename Impl>
void CommandBufferCommon<Impl>::SyncToMem(uint8_t mode)
{
    if (m_cmdMemAllocator != nullptr) {
        m_cmdMemAllocator->SyncMem(mode);
    }
}

template void CommandBufferCommon<CommandBufferInternal>::PipelineBarrier(uint32_t, PipelineBarrierInfo&);
template void CommandBufferCommon<CommandBufferInternal>::WaitEvents(VkEvent_T* const*, uint32_t,
                                                                     const PipelineBarrierInfo&, uint32_t);
template void CommandBufferCommon<CommandBufferInternal>::SyncToMem(uint8_t);

// ---- pipeline barriers ------------------------------------------------------------

void CommandBufferInternal::PipelineBarrierImpl(uint32_t dependencyFlags, PipelineBarrierInfo& info,
                                                bool writeThenRead)
{
    PipelineBarrierInternal(dependencyFlags, info, writeThenRead);
}

// The dependency flags do not change what is recorded.
void CommandBufferInternal::PipelineBarrierInternal(uint32_t, PipelineBarrierInfo& info, bool writeThenRead)
{
    if (m_device->IsAttributeEnable(ATTRIBUTE_COMPUTE_BARRIER_WITHOUT_VERTEX_INPUT) &&
        (info.srcStageMask & (STAGE_COMPUTE | STAGE_VERTEX_INPUT)) == (STAGE_COMPUTE | STAGE_VERTEX_INPUT) &&
        info.dstStageMask == STAGE_COMPUTE) {
        info.srcStageMask &= ~STAGE_VERTEX_INPUT;
    }
    if (InRenderPass()) {
        AdvancedDrawManager::FlushTsBeforeCommand(*this);
        PipelineBarrierInsideRenderpass(info);
        return;
    }
    if (info.imageBarrierCount != 0) {
        DrawServices::InvalidCrcInLayoutTransition(*m_cmdMemAllocator, m_deferringPool, m_deferringEncoder, info);
        DrawServices::ProcessTransferDstImage(*this, info);
    }
    // Compute after compute on the compute chain: a cache flush between the
    // two jobs orders them and makes the first one's writes visible.  When
    // the flush cannot be built the sync command below still orders them.
    if (info.srcStageMask == STAGE_COMPUTE && info.dstStageMask == STAGE_COMPUTE && m_mainPool.HasEmitJobs() &&
        m_mainPool.GetEmitChannelType() == Gpu::EMIT_CHANNEL_COMPUTE && !m_mainPool.GetChainEnd()) {
        CacheFlushEmitInfo flush;
        flush.channel = Gpu::EMIT_CHANNEL_COMPUTE;
        flush.chainEnd = false;
        if (CacheFlushJobBuilder::Emit(flush, m_mainPool, *m_cmdMemAllocator, COMPUTE_FLUSH_BASE,
                                       GpuCfdInvalidateTilerCache{}, GpuCfdCleanTilerCache{}, GpuCfdCleanL2Ro{},
                                       GpuCfdInvalidateL2Bypass{}) == EC_SUCCESS) {
            return;
        }
    }
    const uint32_t src = SyncManager::VulkanStageMaskToSyncChannelMask(info.srcStageMask, false);
    const uint32_t dst = DestinationChannels(info, writeThenRead);
    if (SyncManager::IsSyncChannelEmpty(src) || SyncManager::IsSyncChannelEmpty(dst)) {
        return;
    }
    SyncManager::PipelineStageSync(m_mainPool, src, dst, false);
}

void CommandBufferInternal::PipelineBarrierInsideRenderpass(PipelineBarrierInfo& info)
{
    if (!m_renderTargetState.hasSelfDependency || OnlyAttachmentAccesses(info)) {
        return;
    }
    // The next draw emits its pipeline state again.
    if (m_pipelines[PIPELINE_KIND_GRAPHICS] != nullptr) {
        ++m_pipelines[PIPELINE_KIND_GRAPHICS]->changeCount;
    }
    const uint32_t sampleCount = GetSampleCountForPipelineBarrier();
    if (sampleCount == 0) {
        return;
    }
    m_drawCallMerger.CompleteMergeDraw();
    uint32_t layers = 0;
    uint32_t viewMask = 0;
    GetMulitLayerAndViewMaskForPipelineBarrier(layers, viewMask);
    if (viewMask != 0 || layers > 1) {
        const TransferHooks* hooks = GetTransferHooks();
        const ErrorCode result =
            hooks == nullptr ? EC_OUT_OF_HOST_MEMORY
                             : hooks->pipelineBarrier(*m_device, *m_hostAllocator, *m_cmdMemAllocator, m_mainPool,
                                                      sampleCount, viewMask, layers);
        if (result != EC_SUCCESS) {
            m_errorState = result;
            return;
        }
    } else {
        const uint64_t dummyDraw = Transfer::GetPipelineBarrierDummyDraw(*m_device, sampleCount);
        if (dummyDraw == 0) {
            m_errorState = EC_OUT_OF_DEVICE_MEMORY;
            return;
        }
        m_mainEncoder.Emit(Gpu::EMIT_CHANNEL_BINNING, dummyDraw, false, "");
    }
    ++JobIndex(Gpu::EMIT_CHANNEL_BINNING);
}

uint32_t CommandBufferInternal::GetSampleCountForPipelineBarrier() const
{
    const RenderTargetState& target = m_renderTargetState;
    if (target.colorAttachmentCount != 0 || target.depthFormat != 0 || target.stencilFormat != 0) {
        return target.sampleCount;
    }
    if (HasBinningJobs()) {
        const Pipeline* pipeline = BoundRecord(PIPELINE_KIND_GRAPHICS).pipeline;
        return pipeline == nullptr ? 0 : pipeline->GetInfo().sampleCount;
    }
    return 0;
}

uint32_t CommandBufferInternal::GetSampleCount() const
{
    const uint32_t forBarrier = GetSampleCountForPipelineBarrier();
    if (forBarrier != 0) {
        return forBarrier;
    }
    // The subpass's own count: that of its render targets, or what binding
    // and executed secondaries learnt of it.
    const uint32_t subpass =
        m_renderTargetState.sampleCount != 0 ? m_renderTargetState.sampleCount : m_resourceState.sampleCount;
    return subpass != 0 ? subpass : 1;
}

void CommandBufferInternal::GetMulitLayerAndViewMaskForPipelineBarrier(uint32_t& layers, uint32_t& viewMask) const
{
    viewMask = m_renderTargetState.viewMask;
    if (viewMask != 0) {
        layers = 1;
    } else {
        layers = m_renderTargetState.layerCount != 0 ? m_renderTargetState.layerCount : ALL_LAYERS;
    }
}

// ---- events -----------------------------------------------------------------------

// The event records its set, reset and wait as sync commands on its own
// msync; a wait for an event last set by the other form of the set
// command records nothing.
void CommandBufferInternal::SetEvent(Event& event, uint64_t stageMask, bool set, uint32_t mode)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    event.DeviceSet(stageMask, set, m_mainPool, mode);
}

void CommandBufferInternal::WaitEventsImpl(VkEvent_T* const* events, uint32_t count, const PipelineBarrierInfo& info,
                                           uint32_t mode, bool writeThenRead)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS || events == nullptr) {
        return;
    }
    const uint32_t dst = DestinationChannels(info, writeThenRead);
    // Inside a render pass the waits go with the pass's amending work.
    const bool inRenderPass = InRenderPass();
    CommandListPool& pool = inRenderPass ? m_amendingPool : m_mainPool;
    for (uint32_t i = 0; i < count; ++i) {
        if (info.imageBarrierCount != 0 && !InRenderPass()) {
            DrawServices::InvalidCrcInLayoutTransition(*m_cmdMemAllocator, m_deferringPool, m_deferringEncoder, info);
            DrawServices::ProcessTransferDstImage(*this, info);
        }
        Event* event = ApiObjectCast<Event*>(events[i]);
        if (event != nullptr) {
            event->DeviceWait(dst, pool, mode);
        }
    }
}

}  // namespace Core
