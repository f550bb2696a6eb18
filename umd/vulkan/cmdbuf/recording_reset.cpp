// The recording state a command buffer starts again from at each reset.
#include "umd/mmngr/device_memory_allocator.h"
#include "umd/vulkan/cmdbuf/advanced_draw_manager.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/cmdbuf/command_pool.h"
#include "umd/vulkan/device/device.h"

namespace Core {

// ---- the bound-pipeline records ------------------------------------------------------

const BoundPipelineInfo& CommandBufferInternal::UnboundRecord()
{
    static const BoundPipelineInfo unbound = [] {
        BoundPipelineInfo record;
        record.lastTsdValue = UINT64_MAX;
        return record;
    }();
    return unbound;
}

BoundPipelineInfo* CommandBufferInternal::AcquirePipelineRecord(PipelineKind kind)
{
    BoundPipelineInfo*& slot = m_pipelines[kind % PIPELINE_KIND_RECORDS];
    if (slot == nullptr) [[unlikely]] {
        slot = m_hostAllocator->NewObject<BoundPipelineInfo>(UnboundRecord());
        if (slot == nullptr) {
            if (m_errorState == EC_SUCCESS) {
                m_errorState = EC_OUT_OF_HOST_MEMORY;
            }
            return nullptr;
        }
    }
    return slot;
}

BoundPipelineInfo* CommandBufferInternal::AcquireOrScratchRecord(PipelineKind kind)
{
    BoundPipelineInfo* record = AcquirePipelineRecord(kind);
    if (record != nullptr) {
        return record;
    }
    // The recording has failed; what is written here is dropped.  Not a
    // thread-local record: the library's thread-locals fit the loader's
    // static TLS room only while they are small, and outside it every
    // access to them (the host allocator's on each allocation) is a call
    // into the dynamic loader.
    BoundPipelineInfo* scratch = m_ownScratch != nullptr ? m_ownScratch : m_commandPool->GetScratchRecord();
    *scratch = UnboundRecord();
    return scratch;
}

ErrorCode CommandBufferInternal::InitScratchRecord()
{
    // A pool that was never initialised has none to lend.
    if (m_ownScratch != nullptr || (m_commandPool != nullptr && m_commandPool->GetScratchRecord() != nullptr)) {
        return EC_SUCCESS;
    }
    m_ownScratch = m_hostAllocator->NewObject<BoundPipelineInfo>();
    return m_ownScratch != nullptr ? EC_SUCCESS : EC_OUT_OF_HOST_MEMORY;
}

void CommandBufferInternal::FreePipelineRecords()
{
    for (BoundPipelineInfo*& record : m_pipelines) {
        m_hostAllocator->DeleteObject(record);
        record = nullptr;
    }
}

// ---- the recording state at reset --------------------------------------------------

void CommandBufferInternal::ResetRecordingState(bool partial)
{
    // Both resets clear the bound-pipeline records, and the next storage
    // update of every kind writes a fresh descriptor.
    for (BoundPipelineInfo* record : m_pipelines) {
        if (record != nullptr) {
            *record = UnboundRecord();
        }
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
    m_preJudgedChanged = true;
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

// The dispatch profiling counters go with the recording that timed them.
void CommandBufferInternal::ProfilingReset()
{
    if (m_profilingMemory != nullptr) {
        DevMemAllocator* allocator = m_device->GetDevMemAllocator();
        if (allocator != nullptr) {
            allocator->Free(*m_profilingMemory);
        }
        m_profilingMemory = nullptr;
    }
    m_profilingStart = nullptr;
    m_profilingEnd = nullptr;
}

}  // namespace Core
