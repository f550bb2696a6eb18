// Conditional rendering: the command queue switches rendering off while a
// 32-bit value in memory says so.  What Vulkan conditions is bracketed by a
// SetRenderEnable with the stored mode and one with mode 1: inside a pass
// the binning jobs of draws and attachment clears (the pass's tiling and
// rendering jobs, which load, store and resolve the attachments, lie
// outside the bracket), outside passes each dispatch.  Copies, blits and
// image clears are never conditioned, so outside a pass begin and end
// append nothing.
#include <vulkan/vulkan_core.h>

#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/resource/buffer.h"

namespace Core {

namespace {

// Render-flag modes of SetRenderEnable: render unconditionally, render
// while the value is not 0, render while it is 0.
constexpr uint32_t RENDER_MODE_ALWAYS = 1;
constexpr uint32_t RENDER_MODE_IF_NOT_ZERO = 4;
constexpr uint32_t RENDER_MODE_IF_ZERO = 5;

}  // namespace

void CommandBufferInternal::BeginConditionalRendering(const VkConditionalRenderingBeginInfoEXT& info)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    const Buffer* buffer = ApiObjectCast<Buffer*>(info.buffer);
    m_resourceState.conditionalRendering = true;
    m_resourceState.conditionalPredicate = buffer->GetAddress() + info.offset;
    m_resourceState.conditionalRenderMode = info.flags != 0 ? RENDER_MODE_IF_ZERO : RENDER_MODE_IF_NOT_ZERO;
    EnableConditionalRendering(InRenderPass());
}

void CommandBufferInternal::EndConditionalRendering()
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    DisableConditionalRendering(InRenderPass());
    if (InRenderPass()) {
        PatchConditionalRenderingInner();
    }
    m_resourceState.conditionalRendering = false;
}

void CommandBufferInternal::EnableConditionalRendering(bool on)
{
    if (on) {
        m_mainEncoder.SetRenderEnable(m_resourceState.conditionalRenderMode, m_resourceState.conditionalPredicate, 0);
    }
}

void CommandBufferInternal::DisableConditionalRendering(bool on)
{
    if (on) {
        m_mainEncoder.SetRenderEnable(RENDER_MODE_ALWAYS, 0, 0);
    }
}

void CommandBufferInternal::PatchConditionalRenderingInner()
{
    if (InRenderPass()) {
        // The pass's binning jobs may all be skipped: a dummy draw outside
        // the bracket keeps the tiler's work well formed.
        if (HasBinningJobs()) {
            m_resourceState.dummyDrawPending = true;
        }
        return;
    }
    // The job after the mode-1 instruction closes what the skipped jobs
    // left of the chain.
    m_mainEncoder.Emit(m_mainPool.GetEmitChannelType(), GetNullJob(), m_mainPool.GetChainEnd(), "", false);
}

void CommandBufferInternal::SetOpaqueRegion(uint32_t, const Rect2D*)
{
    // A hint the GPU has no use for: nothing is recorded.
}

}  // namespace Core
