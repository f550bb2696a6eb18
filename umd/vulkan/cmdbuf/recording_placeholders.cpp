// PLACEHOLDER (draw path, render-pass state, fixed-function state, vertex
// input, conditional rendering, queries): the recording operations the
// entry points call whose work belongs to later subsystems.  Each checks
// the command buffer like every recording command and records nothing yet;
// their subsystems fill these bodies in.
#include "umd/vulkan/cmdbuf/command_buffer.h"

namespace Core {

void CommandBufferInternal::DrawInternal(uint32_t, uint32_t, uint32_t, int32_t, uint32_t, bool)
{
    (void)PreCheckForCommandBuffer();
}

void CommandBufferInternal::DrawIndirect(const Buffer&, uint64_t, uint32_t, uint32_t, bool, const Buffer*, uint64_t)
{
    (void)PreCheckForCommandBuffer();
}

void CommandBufferInternal::BindIndexBuffer(const Buffer*, uint64_t, uint32_t) { (void)PreCheckForCommandBuffer(); }
void CommandBufferInternal::SetViewportInternal(const Viewport&) { (void)PreCheckForCommandBuffer(); }
void CommandBufferInternal::SetScissorInternal(const Rect2D&) { (void)PreCheckForCommandBuffer(); }

void CommandBufferInternal::SetDepthBias(float constantFactor, float, float)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    // The constant factor is kept for the next graphics bind, which writes
    // it when the bound pipeline takes depth bias dynamically; the clamp,
    // the slope and the write of the depth-bias descriptor come with the
    // fixed-function state.
    m_dynamic.depthBiasConstFactor = constantFactor;
    m_dynamic.depthBiasChanged = true;
}

void CommandBufferInternal::SetDepthBounds(float, float) { (void)PreCheckForCommandBuffer(); }

// PLACEHOLDER (query pools): the timestamp job and its query come with the
// query subsystem; until then a timestamp checks the command buffer and
// records nothing.
void CommandBufferInternal::WriteTimestamp(uint64_t, QueryPool&, uint32_t) { (void)PreCheckForCommandBuffer(); }
void CommandBufferInternal::SetStencilCompareMask(uint32_t, uint32_t) { (void)PreCheckForCommandBuffer(); }
void CommandBufferInternal::SetStencilWriteMask(uint32_t, uint32_t) { (void)PreCheckForCommandBuffer(); }
void CommandBufferInternal::SetStencilReference(uint32_t, uint32_t) { (void)PreCheckForCommandBuffer(); }
void CommandBufferInternal::SetLineStippleEXT(uint32_t, uint16_t) { (void)PreCheckForCommandBuffer(); }
void CommandBufferInternal::SetCullMode(uint32_t) { (void)PreCheckForCommandBuffer(); }
void CommandBufferInternal::SetFrontFace(uint32_t) { (void)PreCheckForCommandBuffer(); }
void CommandBufferInternal::SetDepthTestEnable(bool) { (void)PreCheckForCommandBuffer(); }
void CommandBufferInternal::SetDepthWriteEnable(bool) { (void)PreCheckForCommandBuffer(); }
void CommandBufferInternal::SetDepthCompareOp(uint32_t) { (void)PreCheckForCommandBuffer(); }
void CommandBufferInternal::SetDepthBoundsTestEnable(bool) { (void)PreCheckForCommandBuffer(); }
void CommandBufferInternal::SetStencilTestEnable(bool) { (void)PreCheckForCommandBuffer(); }
void CommandBufferInternal::SetStencilOp(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t)
{
    (void)PreCheckForCommandBuffer();
}
void CommandBufferInternal::SetRasterizerDiscardEnable(bool) { (void)PreCheckForCommandBuffer(); }
void CommandBufferInternal::SetDepthBiasEnable(bool) { (void)PreCheckForCommandBuffer(); }

// The values are kept for the pre-binning PSO copies; the per-draw PSO
// rebuild that also reads them comes with the draw path.
void CommandBufferInternal::SetPrimitiveTopology(uint32_t topology)
{
    if (PreCheckForCommandBuffer() == EC_SUCCESS) {
        m_dynamic.dynstate.topology = topology;
    }
}

void CommandBufferInternal::SetPrimitiveRestartEnable(bool enable)
{
    if (PreCheckForCommandBuffer() == EC_SUCCESS) {
        m_dynamic.dynstate.primitiveRestartEnable = enable;
    }
}
void CommandBufferInternal::SetOpaqueRegion(uint32_t, const Rect2D*) { (void)PreCheckForCommandBuffer(); }
void CommandBufferInternal::SetSampleLocations(const SampleLocationsInfo&) { (void)PreCheckForCommandBuffer(); }
void CommandBufferInternal::BindVertexBuffers(uint32_t, uint32_t, Buffer* const*, const uint64_t*)
{
    (void)PreCheckForCommandBuffer();
}
void CommandBufferInternal::BindVertexBuffers2(uint32_t, uint32_t, Buffer* const*, const uint64_t*, const uint64_t*,
                                               const uint64_t*)
{
    (void)PreCheckForCommandBuffer();
}
void CommandBufferInternal::BeginConditionalRendering(const VkConditionalRenderingBeginInfoEXT&)
{
    (void)PreCheckForCommandBuffer();
}
void CommandBufferInternal::EndConditionalRendering() { (void)PreCheckForCommandBuffer(); }

// ---- the recording state at reset --------------------------------------------------

void CommandBufferInternal::ResetRecordingState(bool partial)
{
    // Both resets clear the bound-pipeline records, and the next storage
    // update of every kind writes a fresh descriptor.
    for (BoundPipelineInfo& record : m_pipelines) {
        record = BoundPipelineInfo();
        record.lastTsdValue = UINT64_MAX;
    }
    m_tlsUsageMask = 0;
    m_rebindPipeline = false;
    if (partial) {
        // Executed secondaries keep the storage buffers their descriptors
        // point at.
        return;
    }
    m_dynamic = DynamicValues();
    m_urt = UrtRecord();
    m_pushConstants.fill(0);
    m_glesSetSlots.fill(GlesSetSlot());
    m_constFoldingMerge = ConstFoldingMergeInfo();
    m_attachmentReadFlags = false;
    m_glesPipelineFlag = 0;
    m_psoMemory = 0;
    m_preBinningPsoCopy = 0;
    m_dynStateMemory = 0;
    m_scratchBlock = 0;
    m_xfbRmuSlot = 0;
    m_xfb = XfbState();
    m_tlsBuffer = BufferInfo();
    m_wlsBuffer = BufferInfo();
    m_separatedTlsBuffer = BufferInfo();
    m_separatedTlsSize = 0;
    ProfilingReset();
}

}  // namespace Core
