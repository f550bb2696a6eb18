// The render-pass commands of a command buffer: begin, next subpass and end
// of render passes and dynamic renderings, driving the buffer's render-pass
// instance.
//
// PLACEHOLDER (draw recording and its units): around the instance these
// commands also close the draw-side work of a subpass (merged draws,
// advanced-draw emulation, conditional rendering, dummy draws, draw
// enhancement and its frame-buffer callbacks, state bundles, feedback
// loops, the frame graph, prerotation), finish the queries ended inside a
// subpass through the callbacks the instance runs at each subpass end, and
// build the readback and clear jobs at each subpass start.  None of those
// units exists yet: the instance is given no callbacks, draw enhancement's
// state reads as "write back and read back everything", and the work of
// the missing units is left out.  The draw-recording work completes them.
#include <vulkan/vulkan_core.h>

#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/renderpass/render_pass.h"
#include "umd/vulkan/resource/framebuffer.h"

namespace Core {

namespace {

// A begin without its render pass or framebuffer.
constexpr ErrorCode EC_NO_RENDER_PASS_OBJECT = EC_RESERVED_5;
constexpr ApiMode API_MODE_GLES = 1;
// Per-application attribute: binning work after a depth-only pass waits
// for the pass's fragment and transfer work.
constexpr uint32_t ATTRIBUTE_SYNC_AFTER_DEPTH_ONLY_PASS = 32;
constexpr uint64_t FRAGMENT_AND_TRANSFER_STAGES = 0x1080;
constexpr uint32_t BINNING_CHANNEL_MASK = 0x1;

uint32_t FragmentAndTransferChannels()
{
    static const uint32_t mask = SyncManager::VulkanStageMaskToSyncChannelMask(FRAGMENT_AND_TRANSFER_STAGES, false);
    return mask;
}

}  // namespace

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
    SetRenderTargetState(renderPass, framebuffer, 0, m_renderTargetState);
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

void CommandBufferInternal::BeginRenderCommonSuffix()
{
    // PLACEHOLDER (draw enhancement, conditional rendering, feedback loops,
    // frame graph, state bundles): the readback and clear jobs of the first
    // subpass and the per-pass state of those units.
    m_resourceState.inRenderPass = true;
    m_resourceState.sampleCount = m_renderTargetState.sampleCount;
    // The blend constants and the depth-bias factor depend on the
    // attachment formats: the next bind writes them again.
    SetRebindFlag();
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
    RenderPassState state = {};
    TransferToRenderPassState(state);
    // PLACEHOLDER (subpass end): the post-emit pool and the pre- and
    // post-emit callbacks join with the queries and deferred work they
    // finish.
    ExtraEmitInfo extra = {&m_amendingPool, &m_deferringPool, nullptr, false, 0};
    EmitCallbackInfo emit = {nullptr, nullptr, nullptr, &extra};
    m_errorState = m_renderPassInstance.Next(state, m_mainPool, *m_cmdMemAllocator, *m_hostAllocator, emit);
    if (m_errorState != EC_SUCCESS) {
        return;
    }
    SetRenderTargetState(m_renderPassInstance.GetRenderingInfo(), m_renderPassInstance.GetSubpassIndex(),
                         m_renderTargetState, m_renderPassInstance.GetFlags() != 0);
    m_resourceState.sampleCount = m_renderTargetState.sampleCount;
    SetRebindFlag();
    JobIndex(Gpu::EMIT_CHANNEL_BINNING) = JOB_INDEX_START;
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
    // PLACEHOLDER (draw recording): the graphics binding counter and the
    // separate thread storage of protected work join with the draw path.
    if (m_apiMode == API_MODE_GLES && !HasBinningJobs()) {
        m_mainEncoder.Emit(Gpu::EMIT_CHANNEL_BINNING, GetNullJob(), false, "", false);
    }
    if (!HasBinningJobs() && !m_renderPassInstance.HasRenderingAction() && !m_renderPassInstance.IsInsideLocalGroup()) {
        // Nothing to render: the pass is abandoned.  PLACEHOLDER (queries):
        // the retreat callback that finishes the pass's queries.
        m_errorState = m_renderPassInstance.Retreat(m_mainPool, *m_cmdMemAllocator, *m_hostAllocator, nullptr, nullptr);
    } else {
        RenderPassState state = {};
        TransferToRenderPassState(state);
        ExtraEmitInfo extra = {&m_amendingPool, &m_deferringPool, nullptr, false, 0};
        EmitCallbackInfo emit = {nullptr, nullptr, nullptr, &extra};
        m_errorState = m_renderPassInstance.End(state, m_mainPool, *m_cmdMemAllocator, *m_hostAllocator, emit);
    }
    if (m_device->IsAttributeEnable(ATTRIBUTE_SYNC_AFTER_DEPTH_ONLY_PASS) &&
        m_renderTargetState.colorAttachmentCount == 0 && m_renderTargetState.depthFormat != 0) {
        SyncManager::PipelineStageSync(m_mainPool, FragmentAndTransferChannels(), BINNING_CHANNEL_MASK, false);
    }
    m_renderTargetState = RenderTargetState();
    m_resourceState.inRenderPass = false;
}

void CommandBufferInternal::TransferToRenderPassState(RenderPassState& state) const
{
    const Pipeline* graphics = GetPipeline(PIPELINE_KIND_GRAPHICS);
    state.sampleCount = graphics != nullptr ? graphics->GetInfo().sampleCount : m_renderTargetState.sampleCount;
    state.hasBinningJobs = HasBinningJobs();
    // PLACEHOLDER (draw enhancement): until it tracks what a pass may skip,
    // every attachment is written back and depth and stencil read back.
    state.writeBackMask = 0xFFFFFFFF;
    state.depthStencilReadback = true;
    // PLACEHOLDER (draw emulation, draw path): the GLES flavour keeps the
    // full tiler heap for emulated stages and large draws, which nothing
    // records yet.
    state.keepHeapSize = false;
    state.forceVulkan = false;
}

}  // namespace Core
