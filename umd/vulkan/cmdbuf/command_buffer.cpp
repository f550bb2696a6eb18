#include "umd/vulkan/cmdbuf/command_buffer.h"

#include <algorithm>
#include <atomic>

#include "umd/desc/command_area_dirty.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/cmdbuf/advanced_draw_manager.h"
#include "umd/vulkan/renderpass/jobs/transfer_hooks.h"
#include "umd/vulkan/cmdbuf/tree_renderer.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/renderpass/prerotation_manager.h"
#include "umd/vulkan/resource/framebuffer.h"

namespace Core {

namespace {

// Where the pipeline-state and dynamic-state areas lie in the command
// area, and so in a saved command-area image.
constexpr uint32_t PSO_AREA_BYTE = 2624;
constexpr uint32_t PSO_AREA_BYTES = 660;
constexpr uint32_t DYNAMIC_AREA_BYTE = 512;
constexpr uint32_t DYNAMIC_AREA_BYTES = 160;
// Usage bits under which a GLES-flavoured command buffer keeps the area it
// finds.
constexpr uint32_t USAGE_KEEP_COMMAND_AREA = 0x30000000;

void StoreToMemory(CommandListPool& pool, uint64_t address, uint32_t tcmByte, uint32_t size)
{
    const std::array<uint32_t, 4> words = CQ::LdStWords(address, tcmByte, size, false);
    pool.Put(words.data(), 4);
}

}  // namespace

// ---- lifecycle (common) -------------------------------------------------------

template <typename Impl>
CommandBufferCommon<Impl>::CommandBufferCommon(const Device& device, HostMemAllocator& allocator, ApiMode apiMode)
    : CommandBufferCommon(device, allocator, apiMode, CommandBufferInternal::GetNullJob(device))
{
}

template <typename Impl>
CommandBufferCommon<Impl>::CommandBufferCommon(const Device& device, HostMemAllocator& allocator, ApiMode apiMode,
                                               uint64_t nullJob)
    : m_apiMode(apiMode), m_hostAllocator(&allocator), m_device(&device), m_mainPool(allocator, nullJob, nullptr),
      m_amendingPool(allocator, nullJob, m_mainPool.GetFreeCommandListPool()),
      m_deferringPool(allocator, nullJob, m_mainPool.GetFreeCommandListPool())
{
}

template <typename Impl>
CommandBufferCommon<Impl>::CommandBufferCommon(CommandBufferCommon&& other)
    : m_apiMode(other.m_apiMode), m_hostAllocator(other.m_hostAllocator), m_cmdMemAllocator(other.m_cmdMemAllocator),
      m_device(other.m_device), m_mainPool(*m_hostAllocator, CommandBufferInternal::GetNullJob(*m_device), nullptr),
      m_amendingPool(*m_hostAllocator, CommandBufferInternal::GetNullJob(*m_device),
                     m_mainPool.GetFreeCommandListPool()),
      m_deferringPool(*m_hostAllocator, CommandBufferInternal::GetNullJob(*m_device),
                      m_mainPool.GetFreeCommandListPool()),
      m_recordState(other.m_recordState), m_errorState(other.m_errorState), m_primary(other.m_primary),
      m_protectedMode(other.m_protectedMode), m_commandPool(other.m_commandPool), m_usageFlags(other.m_usageFlags),
      m_externalCmdMemAllocator(other.m_externalCmdMemAllocator)
{
    m_mainPool.SetCommandMemAllocator(m_cmdMemAllocator);
    m_mainPool.SetUsageFlags(other.m_mainPool.GetUsageFlags());
    m_mainPool.Splice(m_mainPool.EndPosition(), other.m_mainPool);
    // One owner of the command memory: the source forgets it, so exactly
    // one of the two gives it back and it never sits twice on a spare list.
    other.m_cmdMemAllocator = nullptr;
    other.m_externalCmdMemAllocator = false;
    other.m_mainPool.SetCommandMemAllocator(nullptr);
    other.m_amendingPool.SetCommandMemAllocator(nullptr);
    other.m_deferringPool.SetCommandMemAllocator(nullptr);
}

template <typename Impl>
CommandBufferCommon<Impl>::~CommandBufferCommon()
{
    ReleaseCommandMemory();
    m_commandPool = nullptr;
}

template <typename Impl>
void CommandBufferCommon<Impl>::ReleaseCommandMemory()
{
    if (m_cmdMemAllocator != nullptr && !m_externalCmdMemAllocator) {
        m_cmdMemAllocator->Reset();
        if (m_commandPool != nullptr) {
            m_commandPool->ReleaseCommandMemAllocator(m_cmdMemAllocator, 0);
        }
    }
    m_cmdMemAllocator = nullptr;
    m_externalCmdMemAllocator = false;
}

template <typename Impl>
ErrorCode CommandBufferCommon<Impl>::Init(const CommandBufferAllocateInfo& info)
{
    m_commandPool = info.commandPool;
    m_primary = info.primary;
    // A buffer the pool kept after a free starts again from here as well.
    m_usageFlags = 0;
    if (m_commandPool != nullptr) {
        m_protectedMode = m_commandPool->IsProtected();
        if (m_protectedMode) {
            m_mainPool.EnableProtectedMode();
        }
    }
    return GetImpl().InitImpl();
}

template <typename Impl>
ErrorCode CommandBufferCommon<Impl>::PreCheckForCommandBuffer()
{
    m_recordingTouched = true;
    if (m_errorState != EC_SUCCESS) {
        return m_errorState;
    }
    if (m_cmdMemAllocator != nullptr) {
        return EC_SUCCESS;
    }
    m_errorState = EC_OUT_OF_HOST_MEMORY;
    return m_errorState;
}

template <typename Impl>
ErrorCode CommandBufferCommon<Impl>::Begin(const CommandBufferBeginInfo& info)
{
    if (m_recordState != COMMAND_BUFFER_STATE_INITIAL) {
        Reset(0);
    }
    if (info.cmdMemAllocator != nullptr) {
        if (m_cmdMemAllocator != nullptr && m_cmdMemAllocator != info.cmdMemAllocator) {
            ReleaseCommandMemory();
        }
        m_cmdMemAllocator = info.cmdMemAllocator;
        m_externalCmdMemAllocator = true;
    } else if (m_cmdMemAllocator == nullptr && m_commandPool != nullptr) {
        m_cmdMemAllocator = m_commandPool->ApplyCommandMemAllocator(0);
        if (m_cmdMemAllocator == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    m_usageFlags = info.usageFlags;
    const ErrorCode result = GetImpl().BeginImpl(info);
    if (result != EC_SUCCESS) {
        m_recordState = COMMAND_BUFFER_STATE_INVALID;
        return result;
    }
    m_recordState = COMMAND_BUFFER_STATE_RECORDING;
    return EC_SUCCESS;
}

template <typename Impl>
ErrorCode CommandBufferCommon<Impl>::End()
{
    GetImpl().EndImpl();
    if (m_cmdMemAllocator != nullptr) {
        // The command-memory allocators are made on first use: a request
        // that got nothing because one could not be made ran out of host
        // memory, whatever the command that asked made of it.
        if (!m_cmdMemAllocator->SyncMem(2) &&
            (m_errorState == EC_SUCCESS || m_errorState == EC_OUT_OF_DEVICE_MEMORY)) [[unlikely]] {
            m_errorState = EC_OUT_OF_HOST_MEMORY;
        }
        m_cmdMemAllocator->RirarDumpMemory();
    }
    m_recordState = COMMAND_BUFFER_STATE_EXECUTABLE;
    if (m_errorState == EC_SUCCESS && m_mainPool.HasError()) {
        m_errorState = m_mainPool.GetError();
    }
    return m_errorState;
}

template <typename Impl>
void CommandBufferCommon<Impl>::Reset(uint32_t flags)
{
    m_recordState = COMMAND_BUFFER_STATE_INITIAL;
    m_errorState = EC_SUCCESS;
    GetImpl().ResetImpl(flags);
    if (m_cmdMemAllocator == nullptr) {
        return;
    }
    if (m_externalCmdMemAllocator) {
        m_cmdMemAllocator = nullptr;
        m_externalCmdMemAllocator = false;
        return;
    }
    m_cmdMemAllocator->Reset();
    if ((flags & VK_COMMAND_BUFFER_RESET_RELEASE_RESOURCES_BIT) != 0 && m_commandPool != nullptr) {
        m_commandPool->ReleaseCommandMemAllocator(m_cmdMemAllocator, 0);
        m_cmdMemAllocator = nullptr;
    }
}

template class CommandBufferCommon<CommandBufferInternal>;

// ---- internal -----------------------------------------------------------------

CommandBufferInternal::CommandBufferInternal(const Device& device, HostMemAllocator& allocator, ApiMode apiMode)
    : Common(device, allocator, apiMode), m_resourceState(), m_mainEncoder(&m_mainPool),
      m_amendingEncoder(&m_amendingPool), m_deferringEncoder(&m_deferringPool),
      m_resumePool(allocator, m_mainPool.GetNullJob(), nullptr), m_ownedPools(allocator),
      m_renderPassInstance(allocator), m_queryInfo(allocator)
{
    m_subpassRecorder.Serve(m_renderPassInstance.GetImpl());
    m_subpassRecorder.SetDrawEnhance(&m_drawEnhance.Get());
}

CommandBufferInternal::CommandBufferInternal(CommandBufferInternal&& other)
    : Common(static_cast<Common&&>(other)), m_resourceState(), m_mainEncoder(&m_mainPool),
      m_amendingEncoder(&m_amendingPool), m_deferringEncoder(&m_deferringPool),
      m_resumePool(*m_hostAllocator, GetNullJob(*m_device), nullptr), m_ownedPools(*m_hostAllocator),
      m_renderPassInstance(*m_hostAllocator), m_queryInfo(*m_hostAllocator)
{
    m_subpassRecorder.Serve(m_renderPassInstance.GetImpl());
    m_subpassRecorder.SetDrawEnhance(&m_drawEnhance.Get());
    // The queue asks the moved buffer for its profiling counters.
    m_profilingMemory = other.m_profilingMemory;
    m_profilingStart = other.m_profilingStart;
    m_profilingEnd = other.m_profilingEnd;
    other.m_profilingMemory = nullptr;
    m_treeRenderer = other.m_treeRenderer;
    other.m_treeRenderer = nullptr;
    m_ownScratch = other.m_ownScratch;
    other.m_ownScratch = nullptr;
}

CommandBufferInternal::~CommandBufferInternal()
{
    // Nearly every buffer goes without profiling memory or folded-in pools.
    if (m_profilingMemory != nullptr) {
        ProfilingReset();
    }
    for (uint64_t i = 0; i < m_ownedPools.Size(); ++i) {
        m_hostAllocator->DeleteObject(m_ownedPools[i]);
    }
    TreeRenderer::DestroyInstance(*m_hostAllocator, m_treeRenderer);
    FreePipelineRecords();
    m_hostAllocator->DeleteObject(m_ownScratch);
}

void CommandBufferInternal::ReleaseForReuse()
{
    // In the order the destructors run.
    for (CommandListPool* pool : {&m_resumePool, &m_deferringPool, &m_amendingPool, &m_mainPool}) {
        pool->ReleaseHeld();
    }
    for (uint64_t i = 0; i < m_ownedPools.Size(); ++i) {
        m_hostAllocator->DeleteObject(m_ownedPools[i]);
    }
    m_ownedPools.Clear();
    TreeRenderer::DestroyInstance(*m_hostAllocator, m_treeRenderer);
    m_treeRenderer = nullptr;
}

// Loads the device's initial command-area image into the area.
void CommandBufferInternal::CommandAreaInit()
{
    if (m_apiMode == ApiMode::GLES && (m_usageFlags & USAGE_KEEP_COMMAND_AREA) != 0) {
        return;
    }
    const CommandBufferDeviceData* data = GetCommandAreaData();
    if (data == nullptr || data->commandAreaImage == 0) {
        // A device made without the shared records: nothing to load from.
        return;
    }
    m_mainEncoder.LoadFromMem(data->commandAreaImage, 0, COMMAND_AREA_BYTES);
    m_mainEncoder.Barrier(1);
}

void CommandBufferInternal::AppendPointers(const std::array<uint32_t, 12>& words, uint32_t fields)
{
    // One unit, so a list switch never separates the pointers of a block.
    switch (fields) {
    case 1:
        m_mainEncoder.AppendPayload(std::array<unsigned, 3>{words[0], words[1], words[2]});
        break;
    case 2:
        m_mainEncoder.AppendPayload(std::array<unsigned, 6>{words[0], words[1], words[2], words[3], words[4], words[5]});
        break;
    case 3: {
        std::array<unsigned, 9> unit;
        std::copy(words.begin(), words.begin() + 9, unit.begin());
        m_mainEncoder.AppendPayload(unit);
        break;
    }
    case 4:
        m_mainEncoder.AppendPayload(words);
        break;
    default:
        break;
    }
}

uint64_t CommandBufferInternal::UpdateDesc(const CommandAreaDesc& area, StoreToMemInfos& infos)
{
    AreaPointers pointers;
    const uint64_t block = UpdateDesc(area, infos, pointers);
    AppendPointers(pointers.words, pointers.fields);
    return block;
}

uint64_t CommandBufferInternal::UpdateDesc(const CommandAreaDesc& area, StoreToMemInfos& infos,
                                           AreaPointers& pointers)
{
    static_assert(std::tuple_size_v<decltype(area.rows)> * 3 - 6 <= std::tuple_size_v<decltype(pointers.words)>,
                  "every sub-area's pointer fits the pointer words");
    const uint32_t fieldMask = (1U << area.count) - 1U;
    const uint32_t changed = (m_resourceState.commandAreaDirtyMask >> area.base) & fieldMask;
    // The root is stored at every call; the leading run of changed
    // sub-areas goes with it in one block.
    uint32_t lead = CtzU64(~static_cast<uint64_t>(changed));
    lead = lead == 0 ? 1 : (lead > area.count ? area.count : lead);
    const SubAreaInfo* rows = area.rows.data();
    DevMemAllocInfo info = SysCacheInfo();
    const uint32_t size = rows[lead].offset - rows[0].offset;
    const uint64_t block =
        m_cmdMemAllocator == nullptr ? 0 : m_cmdMemAllocator->AllocGpuMem(size, 64, DEV_MEM_TYPE_CMD_SMALL, &info);
    if (block == 0) {
        return LogFail(0, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "Allcate command area memory failed for desc update.");
    }
    const auto addPointer = [&pointers](unsigned bit, unsigned address) {
        const auto w = CQ::SetDescWords(bit, 32, address);
        CQ::CopyWords(pointers.words.data() + 3 * pointers.fields, w);
        ++pointers.fields;
    };
    for (uint32_t i = 1; i < lead; ++i) {
        addPointer(rows[i].pointerBit, static_cast<unsigned>(block + rows[i].offset - rows[0].offset));
    }
    if (!infos.Append(rows[0].offset, size, block)) {
        return LogFail(0, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "too many command-area stores for one job");
    }
    // The changed sub-areas after the leading run, each stored alone; a
    // draw that changed only its job and draw-call descriptors has none.
    for (uint32_t rest = changed & ~((1U << lead) - 1U); rest != 0; rest &= rest - 1U) {
        const uint32_t i = CtzU64(rest);
        const uint64_t address =
            m_cmdMemAllocator->AllocGpuMem(rows[i].size, rows[i].alignment, DEV_MEM_TYPE_CMD_SMALL, &info);
        if (address == 0) {
            return LogFail(0, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "Allcate alignment memory failed for desc update.");
        }
        addPointer(rows[i].pointerBit, static_cast<unsigned>(address));
        if (!infos.Append(rows[i].offset, rows[i].size, address)) {
            return LogFail(0, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "too many command-area stores for one job");
        }
    }
    m_resourceState.commandAreaDirtyMask &= ~AreaDirtyBits(area);
    return block;
}

template <>
ErrorCode CommandBufferInternal::ResetState<false>()
{
    if (m_blankRecording) {
        // Everything below still holds what the reset before that
        // recording left.
        return EC_SUCCESS;
    }
    m_resourceState = ResourceState();
    m_resourceState.commandAreaDirtyMask |= CommandAreaDirty::ALL;
    m_resourceState.resourceChangeMask = UINT32_MAX;
    for (uint32_t& index : m_resourceState.jobIndex) {
        index = JOB_INDEX_START;
    }
    for (uint64_t i = 0; i < m_ownedPools.Size(); ++i) {
        m_hostAllocator->DeleteObject(m_ownedPools[i]);
    }
    m_ownedPools.Clear();
    m_queryInfo.Clear();
    m_drawCallMerger.Reset();
    m_stateBundle.Reset();
    m_drawEnhance.Get().Reset();
    m_feedbackLoop.Clear();
    m_renderTargetState = RenderTargetState();
    m_stateImageAddress = 0;
    m_resourceState.pushConstantChanged = 1;
    if (m_recordingTouched) {
        ResetRecordingState(false);
    } else {
        // Nothing recorded since the last full reset: the records (some
        // kilobytes) still hold what it wrote, and no profiling memory was
        // taken since it released any.
        ResetRecordingFlags();
    }
    return EC_SUCCESS;
}

template <>
ErrorCode CommandBufferInternal::ResetState<true>()
{
    // Only the binding state before the job-index counters goes; counters,
    // render-target and frame-start state stay.
    m_resourceState.commandAreaDirtyMask = CommandAreaDirty::ALL;
    m_resourceState.resourceChangeMask = UINT32_MAX;
    m_resourceState.pushConstantChanged = 0;
    ResetRecordingState(true);
    return EC_SUCCESS;
}

void CommandBufferInternal::OpenFirstList(void* buffer)
{
    static_cast<CommandBufferInternal*>(buffer)->OpenFirstList();
}

void CommandBufferInternal::OpenFirstList()
{
    const ErrorCode result = m_mainPool.PrepareNewCommandList(Gpu::EMIT_CHANNEL_BINNING);
    if (result != EC_SUCCESS) {
        // The pool keeps its error too: what the command writes is dropped.
        if (m_errorState == EC_SUCCESS) {
            m_errorState = result;
        }
        return;
    }
    if (!m_primary && (m_usageFlags & USAGE_RENDER_PASS_CONTINUE) != 0) {
        m_mainPool.SetEmitInfo(m_mainPool.GetEmitChannelType(), false);
    }
    WriteBeginWords();
}

// What a begin writes first: the device's initial command area (or a nop),
// then the pipeline and dynamic areas saved in the state image.
void CommandBufferInternal::WriteBeginWords()
{
    const bool areas = !(m_apiMode == ApiMode::GLES && !m_primary && InRenderPass());
    if (areas) {
        CommandAreaInit();
    } else {
        m_mainEncoder.SetNop();
    }
    if (m_stateImageAddress != 0) {
        m_mainEncoder.GetOrCreateCommandList(Gpu::EMIT_CHANNEL_BINNING);
        m_mainEncoder.LoadFromMem(m_stateImageAddress + PSO_AREA_BYTE, PSO_AREA_BYTE, PSO_AREA_BYTES);
        m_mainEncoder.LoadFromMem(m_stateImageAddress + DYNAMIC_AREA_BYTE, DYNAMIC_AREA_BYTE, DYNAMIC_AREA_BYTES);
        m_mainEncoder.Barrier(1);
    }
}

ErrorCode CommandBufferInternal::BeginImpl(const CommandBufferBeginInfo& info)
{
    m_mainPool.SetUsageFlags(m_usageFlags);
    for (CommandListPool* pool : {&m_mainPool, &m_amendingPool, &m_deferringPool, &m_resumePool}) {
        pool->SetCommandMemAllocator(m_cmdMemAllocator);
    }
    // A Vulkan buffer opens its first list, and writes the begin's words
    // into it, only when a command first writes: a buffer that records
    // nothing takes no list and loads no area.  A GLES buffer may keep the
    // area it finds, which the loads of an earlier empty buffer set up, so
    // it still opens at once.
    const bool deferOpen = m_apiMode == ApiMode::VULKAN;
    if (!deferOpen) {
        m_errorState = m_mainPool.PrepareNewCommandList(Gpu::EMIT_CHANNEL_BINNING);
        if (m_errorState != EC_SUCCESS) {
            return m_errorState;
        }
    }
    m_errorState = ResetState<false>();
    m_blankRecording = false;
    if (m_errorState != EC_SUCCESS) {
        return m_errorState;
    }
    if (!m_primary && (m_usageFlags & USAGE_RENDER_PASS_CONTINUE) != 0) {
        if (info.renderPassInheritance != nullptr) {
            const RenderPassInheritanceInfo& inherited = *info.renderPassInheritance;
            if (inherited.renderPass == nullptr) {
                m_errorState = EC_OUT_OF_HOST_MEMORY;
                return m_errorState;
            }
            SetRenderTargetState(inherited.renderPass, inherited.framebuffer, inherited.subpass, m_renderTargetState);
            // Without a framebuffer the sampled views are collected for the
            // primary to match when it executes this buffer.
            if (inherited.framebuffer != nullptr) {
                m_feedbackLoop.Prepare(*inherited.renderPass, inherited.subpass,
                                       inherited.framebuffer->GetAttachments());
            }
            PrerotationManager::SetRenderTargetPrerotationMask(inherited.framebuffer, m_renderTargetState);
        } else if (info.renderingInheritance != nullptr) {
            SetRenderTargetState(*info.renderingInheritance, m_renderTargetState);
        }
        if (info.renderPassInheritance != nullptr || info.renderingInheritance != nullptr) {
            m_resourceState.inRenderPass = true;
            m_resourceState.sampleCount = m_renderTargetState.sampleCount;
        }
        if (!deferOpen) {
            m_mainPool.SetEmitInfo(m_mainPool.GetEmitChannelType(), false);
        }
        m_deferringPool.SetEmitInfo(Gpu::EMIT_CHANNEL_NULL, false);
    }
    const bool areas = !(m_apiMode == ApiMode::GLES && !m_primary && InRenderPass());
    m_stateImageAddress = areas ? info.stateImageAddress : 0;
    if (deferOpen) {
        m_mainPool.DeferOpen(&CommandBufferInternal::OpenFirstList, this);
    } else {
        WriteBeginWords();
    }
    m_resourceState.xfbExternedMode = true;
    m_drawCallMerger.BeginCommandBuffer(info);
    m_drawEnhance.Get().InitStateBundleMode(false);
    return EC_SUCCESS;
}

void CommandBufferInternal::EndImpl()
{
    // Only a recording command opens a thread-storage descriptor; with none
    // since the records were cleared there is none to complete.
    if (m_recordingTouched) {
        CompleteAllTsds();
    }
    if (m_primary) {
        m_mainPool.Splice(m_mainPool.EndPosition(), m_deferringPool);
    } else {
        if (InRenderPass()) {
            // The subpass this buffer continues ends in the primary: the
            // tessellated draws still batched here go out now.
            AdvancedDrawManager::DrawAdvancedEndSubpassProc(*this);
            m_drawCallMerger.CompleteMergeDraw();
            m_drawCallMerger.ShowStatAndClear();
        }
        if (InRenderPass() && m_resourceState.dummyDrawPending) {
            // As at a primary's pass end: the barrier draw carries the
            // position buffer the device's own dummy job lacks.
            const uint64_t job = Transfer::GetPipelineBarrierDummyDraw(*m_device, GetSampleCount());
            if (job == 0) {
                m_errorState = EC_OUT_OF_DEVICE_MEMORY;
                return;
            }
            m_mainEncoder.Emit(Gpu::EMIT_CHANNEL_BINNING, job, false, "", false);
            m_resourceState.dummyDrawPending = false;
        }
        m_deferringPool.EndCommandList(false);
    }
    if (!m_resumePool.Empty()) {
        SecCommandListPool view;
        ErrorCode result = m_mainPool.PrepareSecCommandListPool(1, view, false, SEC_LIST_DEFERRED_SUBMIT);
        if (result == EC_SUCCESS) {
            result = view.AppendCommandListPool(&m_resumePool);
        }
        if (result != EC_SUCCESS) {
            m_errorState = result;
        }
    }
    if (m_stateImageAddress != 0) {
        m_mainEncoder.GetOrCreateCommandList(Gpu::EMIT_CHANNEL_BINNING);
        StoreToMemory(m_mainPool, m_stateImageAddress + PSO_AREA_BYTE, PSO_AREA_BYTE, PSO_AREA_BYTES);
        StoreToMemory(m_mainPool, m_stateImageAddress + DYNAMIC_AREA_BYTE, DYNAMIC_AREA_BYTE, DYNAMIC_AREA_BYTES);
        m_mainEncoder.Barrier(2);
    }
    const bool nothingWritten = m_mainPool.OpenDeferred();
    if (nothingWritten) {
        // The buffer stays without a list.
        m_mainPool.DropDeferredOpen();
    } else {
        m_mainPool.EndCommandList(m_primary || !InRenderPass());
    }
    m_drawCallMerger.ShowMemUsage();
    // No command since the state was last reset (each passes its pre-check
    // first), no word in any pool, and a begin that only reset: a plain
    // Vulkan begin, which set nothing a reset clears but what it sets again
    // at every begin (inheritance and the state image set more, and a GLES
    // buffer opens its list at its begin).
    m_blankRecording = nothingWritten && !m_recordingTouched && m_errorState == EC_SUCCESS &&
                       m_apiMode == ApiMode::VULKAN && (m_primary || (m_usageFlags & USAGE_RENDER_PASS_CONTINUE) == 0) &&
                       m_amendingPool.Empty() && m_deferringPool.Empty() && m_resumePool.Empty();
}

void CommandBufferInternal::ResetImpl(uint32_t flags)
{
    // A blank recording left the pools as their last clear did.
    if (!m_blankRecording) {
        m_mainPool.Clear();
        m_amendingPool.Clear();
        m_deferringPool.Clear();
    }
    // Render passes and profiling begin only through recording commands,
    // each of which marks the recording touched; untouched since the begin
    // that last cleared the mark, the instance is as the reset before that
    // begin (or its construction) left it and holds no profiling memory.
    if (m_recordingTouched) {
        ProfilingReset();
        m_renderPassInstance.Reset(*m_hostAllocator);
    }
    m_resumingRenderPass = nullptr;
    m_suspendingRenderPass = nullptr;
    // A recording begun for one submission or for simultaneous use makes
    // the next one neither.
    m_mainPool.ClearUsageFlags();
    if (m_treeRenderer != nullptr) {
        m_treeRenderer->Reset();
    }
    if ((flags & VK_COMMAND_BUFFER_RESET_RELEASE_RESOURCES_BIT) != 0) {
        for (CommandListPool* pool : {&m_mainPool, &m_amendingPool, &m_deferringPool, &m_resumePool}) {
            pool->SetCommandMemAllocator(nullptr);
        }
    }
}

// ---- secondary command buffers --------------------------------------------------

void CommandBufferInternal::ExecuteCommands(uint32_t count, CommandBuffer* const* secondaries)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS || count == 0 || secondaries == nullptr) {
        return;
    }
    // A primary referenced from a primary (the buffer itself, say) would
    // make the queue walk its lists without end at submission: refuse the
    // whole call before anything is linked in.
    for (uint32_t i = 0; i < count; ++i) {
        if (secondaries[i] == nullptr || secondaries[i]->IsPrimary()) {
            m_errorState = EC_FAILURE;
            LogFail(0, LOG_LEVEL_ERROR, LOG_MODULE_VK, "vkCmdExecuteCommands: command buffer %u is not secondary.", i);
            return;
        }
    }
    if (InRenderPass()) {
        // Each secondary's frame-start slot gets this pass's frame-start job
        // before its work runs, after any merged draw pending here.
        m_drawCallMerger.CompleteMergeDraw();
        m_errorState = PatchFrameStartJit(count, secondaries);
        if (m_errorState != EC_SUCCESS) {
            return;
        }
    } else {
        m_mainPool.EndCommandList(true);
    }
    bool anyBinningJobs = false;
    bool needSimultaneousUse = false;
    ErrorCode result = BuildSecCommandList(count, secondaries, anyBinningJobs, needSimultaneousUse);
    if (result != EC_SUCCESS) {
        m_errorState = result;
        return;
    }
    if (!InRenderPass()) {
        CommandListPool* last = &secondaries[count - 1]->GetImpl().m_mainPool;
        if (last->HasEmitJobs()) {
            m_mainPool.SetEmitInfo(last->GetEmitChannelType(), last->GetChainEnd());
        }
    }
    // The reset below forgets the open thread-storage descriptors: they get
    // their storage buffers now or never.
    CompleteAllTsds();
    result = ResetState<true>();
    if (result != EC_SUCCESS) {
        m_errorState = result;
        return;
    }
    if (InRenderPass() && anyBinningJobs) {
        ++m_resourceState.jobIndex[Gpu::EMIT_CHANNEL_BINNING];
    }
    if (needSimultaneousUse) {
        m_mainPool.SetUsageFlags(USAGE_SIMULTANEOUS_USE);
    }
}

ErrorCode CommandBufferInternal::BuildSecCommandList(uint32_t count, CommandBuffer* const* secondaries,
                                                     bool& anyBinningJobs, bool& needSimultaneousUse)
{
    const bool inRenderPass = InRenderPass();
    for (uint32_t i = 0; i < count; ++i) {
        CommandBufferInternal& secondary = secondaries[i]->GetImpl();
        // (No frame graph is kept on this device, so the secondary has none
        // to merge.)
        ErrorCode result = EC_SUCCESS;
        if (!inRenderPass) {
            result = ResumeRenderPassForSecCmdBuffer(secondaries[i]);
            if (result != EC_SUCCESS) {
                return result;
            }
            m_suspendingRenderPass = secondary.m_suspendingRenderPass;
        }
        SecCommandListPool node;
        result = m_mainPool.PrepareSecCommandListPool(1, node, inRenderPass, 0);
        if (result != EC_SUCCESS) {
            return result;
        }
        const bool include = !inRenderPass || secondary.HasBinningJobs() ||
                             (m_apiMode == ApiMode::GLES && !secondary.m_mainPool.Empty());
        result = node.AppendCommandListPool(include ? &secondary.m_mainPool : nullptr);
        if (result != EC_SUCCESS) {
            return result;
        }
        if (!secondary.m_amendingPool.Empty()) {
            if (!include) {
                KREL_LOG_WARN(LOG_MODULE_VK_PERF, "[Perf] No binning jobs but contains %s", "AmendingCommandList");
            }
            SecCommandListPool amending;
            result = m_amendingPool.PrepareSecCommandListPool(1, amending, false, 0);
            if (result == EC_SUCCESS) {
                result = amending.AppendCommandListPool(&secondary.m_amendingPool);
            }
            if (result != EC_SUCCESS) {
                m_errorState = result;
            }
        }
        anyBinningJobs = anyBinningJobs || secondary.HasBinningJobs();
        // A secondary with emulated draws, begun with usage flags, makes the
        // primary a simultaneous-use buffer: the queue keeps its executions
        // from overlapping on the GPU.
        needSimultaneousUse =
            needSimultaneousUse || (secondary.HasDrawAdvanced() && secondary.m_mainPool.GetUsageFlags() != 0);
        if (inRenderPass) {
            result = secondary.SecCommandQueryProc(m_queryInfo);
            if (result != EC_SUCCESS) {
                return result;
            }
            if (m_resourceState.sampleCount == 0) {
                m_resourceState.sampleCount = secondary.m_resourceState.sampleCount;
            }
            // The secondary's draws count in the primary's pass.
            m_drawEnhance.Get().SecCommandProc(&m_stateBundle, secondary.m_drawEnhance.Get().GetEnhancedState(),
                                               m_cmdMemAllocator);
        } else {
            m_mainPool.AppendEmitMask(secondary.m_mainPool);
            m_amendingPool.AppendEmitMask(secondary.m_amendingPool);
            m_deferringPool.AppendEmitMask(secondary.m_deferringPool);
        }
        for (uint32_t f = 0; f < 4; ++f) {
            m_featureFlags[f] = m_featureFlags[f] || secondary.m_featureFlags[f];
        }
        m_feedbackLoop.MergeFrom(secondary.m_feedbackLoop);
        if (!secondary.m_deferringPool.Empty()) {
            if (m_deferringPool.Empty()) {
                m_deferringEncoder.Emit(Gpu::EMIT_CHANNEL_NULL, GetNullJob(*m_device), false, "", false);
            }
            if (!include) {
                KREL_LOG_WARN(LOG_MODULE_VK_PERF, "[Perf] No binning jobs but contains %s", "DeferringCommandList");
            }
            SecCommandListPool deferring;
            result = m_deferringPool.PrepareSecCommandListPool(1, deferring, true, 0);
            if (result == EC_SUCCESS) {
                result = deferring.AppendCommandListPool(&secondary.m_deferringPool);
            }
            if (result != EC_SUCCESS) {
                m_errorState = result;
            }
        }
    }
    return EC_SUCCESS;
}

ErrorCode CommandBufferInternal::ResumeRenderPassForSecCmdBuffer(CommandBuffer* secondaryBuffer)
{
    CommandBufferInternal& secondary = secondaryBuffer->GetImpl();
    if (secondary.m_resumingRenderPass == nullptr) {
        return EC_SUCCESS;
    }
    if (m_suspendingRenderPass == nullptr) {
        // Nothing suspended here: the queue joins it to the buffer submitted
        // before this one.
        if (m_resumingRenderPass == nullptr) {
            m_resumingRenderPass = secondary.m_resumingRenderPass;
        }
        return EC_SUCCESS;
    }
    ErrorCode result = secondary.m_resumingRenderPass->PatchRenderingHandle(
        m_mainPool, *m_cmdMemAllocator, m_suspendingRenderPass->GetRenderingHandle());
    if (result != EC_SUCCESS || m_resumePool.Empty()) {
        return result;
    }
    // The suspended rendering's lists run before the resumed work.
    CommandListPool* pool = m_hostAllocator->NewObject<CommandListPool>(*m_hostAllocator, GetNullJob(), nullptr);
    if (pool == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    pool->SetCommandMemAllocator(m_cmdMemAllocator);
    pool->Splice(pool->EndPosition(), m_resumePool);
    if (!m_ownedPools.PushBack(pool)) {
        m_hostAllocator->DeleteObject(pool);
        return EC_OUT_OF_HOST_MEMORY;
    }
    SecCommandListPool node;
    result = m_mainPool.PrepareSecCommandListPool(1, node, false, SEC_LIST_DEFERRED_SUBMIT);
    if (result == EC_SUCCESS) {
        result = node.AppendCommandListPool(pool);
    }
    return result;
}

ErrorCode CommandBufferInternal::ResumeRenderPass(CommandListPool& pool, CommandMemAllocator& memory,
                                                 CommandBuffer& suspending)
{
    const RenderPassInstance* suspended = suspending.GetImpl().GetSuspendingRenderPass();
    if (m_resumingRenderPass == nullptr || suspended == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    return m_resumingRenderPass->PatchRenderingHandle(pool, memory, suspended->GetRenderingHandle());
}

ErrorCode CommandBufferInternal::PatchFrameStartJit(uint32_t count, CommandBuffer* const* secondaries)
{
    for (uint32_t i = 0; i < count; ++i) {
        const ErrorCode result = m_renderPassInstance.PatchFrameStartJit(
            m_mainPool, *m_cmdMemAllocator, secondaries[i]->GetImpl().m_resourceState.frameStartSlot);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    return EC_SUCCESS;
}

ErrorCode CommandBufferInternal::SecCommandQueryProc(QueryInfo& primaryInfo) const
{
    return m_queryInfo.AppendTo(primaryInfo);
}

ErrorCode CommandBufferInternal::FrameStart()
{
    if (m_primary || (m_usageFlags & USAGE_RENDER_PASS_CONTINUE) == 0) {
        return m_renderPassInstance.InitiateFrameStart(m_mainPool);
    }
    if (m_cmdMemAllocator == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    return m_renderPassInstance.InitiateFrameStart(m_mainPool, *m_cmdMemAllocator, m_resourceState.frameStartSlot);
}

void CommandBufferInternal::CopyQueryPoolResults(QueryPool& pool, const Buffer& buffer,
                                                 const QueryPoolResultsFormat& format, bool wait)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    const ErrorCode copied = pool.DeviceCopyResults(m_mainPool, *m_cmdMemAllocator, buffer, format, wait);
    if (copied != EC_SUCCESS) {
        SetErrorState(copied);
    }
}

}  // namespace Core
