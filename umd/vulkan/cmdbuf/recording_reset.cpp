// The recording state a command buffer starts again from at each reset.
#include "umd/vulkan/cmdbuf/advanced_draw_manager.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"

namespace Core {

// ---- the recording state at reset --------------------------------------------------

void CommandBufferInternal::ResetRecordingState(bool partial)
{
    // Both resets clear the bound-pipeline records, and the next storage
    // update of every kind writes a fresh descriptor.
    for (BoundPipelineInfo& record : m_pipelines) {
        record = BoundPipelineInfo();
        record.lastTsdValue = UINT64_MAX;
    }
    ResetRecordingFlags();
    AdvancedDrawManager::ResetTsInfo(*this);
    m_hasDrawAdvanced = false;
    if (partial) {
        // Executed secondaries keep the storage buffers their descriptors
        // point at.
        return;
    }
    m_dynamic = DynamicValues();
    m_constraint = CommandBufferConstraintInternal();
    m_urt = UrtRecord();
    m_pushConstants.fill(0);
    m_glesSetStateArray.fill(GlesSetState());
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
    m_largeDraw = false;
    m_drawInsideQuery = false;
    m_drawEnhanceBuildInfo = DrawEnhanceBuildInfo();
    m_flatDynamicViewport = false;
    // The last bound pipeline's judgement (less or equal as its depth
    // compare) must not outlive the recording that bound it.
    m_preJudgedDrawInfo = PreJudgedDrawInfo();
    ProfilingReset();
    m_recordingTouched = false;
}

void CommandBufferInternal::ResetRecordingFlags()
{
    m_tlsUsageMask = 0;
    m_rebindPipeline = false;
    m_lastVertexBindingCount = 0;
    m_advancedPipelineBound = false;
}

}  // namespace Core
