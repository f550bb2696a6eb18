// The part of the advanced draw manager that recording itself reaches: the
// bind, subpass-end and reset hooks, and the batch of stored tessellation
// passes with the cache flushes between them.  The draws themselves are
// recorded by the draw layer above (umd/vulkan/draw).
#include <atomic>

#include "umd/desc/bjd.h"
#include "umd/desc/command_area_dirty.h"
#include "umd/desc/cq_format.h"
#include "umd/desc/svd_cfd.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/cmdbuf/advanced_draw_manager.h"
#include "umd/vulkan/cmdlist/cache_flush_job.h"
#include "umd/vulkan/cmdbuf/command_area_init.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"

namespace Core {

namespace {

// A batch is emitted by the draw that brings it to this many draws.
constexpr uint32_t TS_BATCH_DRAWS = 3;
// The six emulation fields that a plain draw must find at 0.
constexpr unsigned EMULATION_FIELDS = 6;
constexpr uint32_t PASS_JOB_ALIGNMENT = 64;

// Null until RegisterTsXfbEmitter runs. FlushTs checks for that before it calls through the
// pointer.
std::atomic<TsXfbEmitter> g_tsXfbEmitter{nullptr};

// Zeroes the emulation fields of the binning job so that a later plain
// draw runs as an ordinary binning job.
void ClearEmulationFields(CommandBufferInternal& cb)
{
    using namespace DescLayout::Bjd;
    PayloadEncoder<1, CommandListPool>& encoder = cb.GetMainEncoder();
    // The count covers the setters that follow, so a field added to or taken from this list must
    // change EMULATION_FIELDS as well.
    encoder.SetDescHeaderCount(EMULATION_FIELDS);
    GpuBjdSetProcessingPassEncode(encoder, GPU_BJD_PASS_ORDINARY, CommandAreaBit::BJD);
    GpuBjdSetPrimitivesQueryEnableEncode(encoder, GpuBjdPrimitivesQueryEnable{0}, CommandAreaBit::BJD);
    GpuBjdSetOutputIndexEnableEncode(encoder, GpuBjdOutputIndexEnable{0}, CommandAreaBit::BJD);
    GpuBjdSetLevelFactorBufferPtrEncode(encoder, 0UL, CommandAreaBit::BJD);
    GpuBjdSetBtcAllocWarpBurstEncode(encoder, GPU_BJD_WARP_BURST_NONE, CommandAreaBit::BJD);
    GpuBjdSetBtcAllocPatchBurstEncode(encoder, GPU_BJD_PATCH_BURST_NONE, CommandAreaBit::BJD);
}

// Emits the jobs in the order they were stored and leaves the list filled; ResetTsInfo empties it
// once the whole batch is out.
void EmitJobs(CommandBufferInternal& cb, const Utils::Vector<JobInfo>& jobs)
{
    for (uint64_t i = 0; i < jobs.Size(); ++i) {
        cb.GetMainEncoder().Emit(Gpu::EMIT_CHANNEL_BINNING, reinterpret_cast<uint64_t>(jobs[i].job), false,
                                 jobs[i].name != nullptr ? jobs[i].name : "");
    }
}

}  // namespace

void RegisterTsXfbEmitter(TsXfbEmitter emitter)
{
    // The release store pairs with the acquire load in FlushTs, so a recording thread that sees
    // the pointer also sees what was written before it was registered.
    g_tsXfbEmitter.store(emitter, std::memory_order_release);
}

void AdvancedDrawManager::DrawAdvancedBindProc(CommandBufferInternal& cb, bool emulated)
{
    // Only the change from an emulated to a plain pipeline needs work. From one emulated pipeline
    // to another the batch goes on waiting, and from plain to emulated only the flag changes.
    if (cb.m_advancedPipelineBound && !emulated) {
        DrawAdvancedBindProcInner(cb, emulated);
    }
    cb.m_advancedPipelineBound = emulated;
}

void AdvancedDrawManager::DrawAdvancedBindProcInner(CommandBufferInternal& cb, bool emulated)
{
    (void)emulated;
    ClearEmulationFields(cb);
    cb.CommandAreaDirtyMask() |= CommandAreaDirty::VERTEX_BINDINGS;
    // Forced, because a batch of one or two draws would otherwise stay behind the plain draws that
    // follow.
    FlushTs(cb, true);
}

void AdvancedDrawManager::DrawAdvancedEndSubpassProc(CommandBufferInternal& cb)
{
    if (cb.m_tsPass1Jobs.Empty()) {
        return;
    }
    FlushTs(cb, true);
    if (cb.IsPrimary()) {
        return;
    }
    // The primary that executes this buffer goes on from the state it
    // leaves in the area.
    ClearEmulationFields(cb);
}

// Clears the count and the lists together, since an empty pass 1 list is the test used elsewhere
// for "no batch is waiting".
void AdvancedDrawManager::ResetTsInfo(CommandBufferInternal& cb)
{
    cb.m_pendingTsDrawCount = 0;
    cb.m_tsPass1Jobs.Clear();
    cb.m_tsPass2Jobs.Clear();
    cb.m_tsPass3Jobs.Clear();
    cb.m_tsXfbRmuAddrs.Clear();
}

void AdvancedDrawManager::UpdateTsState(CommandBufferInternal& cb)
{
    // Counts one more stored draw. An unforced FlushTs compares this number with TS_BATCH_DRAWS.
    ++cb.m_pendingTsDrawCount;
    cb.CommandAreaDirtyMask() &= ~CommandAreaDirty::INTERNAL_UNIFORM;
    // The stored passes took the internal uniforms with them; the next
    // draw gets a uniform table of its own.
    cb.m_resourceState.pushConstantChanged = 1;
}

// Emits the batch pass by pass rather than draw by draw: all first passes, a cache flush, all
// second passes, a flush, all third passes, a flush. Three waiting draws thus share 3 flushes,
// where flushing each draw alone would take 9. Errors go to the command buffer's error state, as
// nothing is returned.
void AdvancedDrawManager::FlushTs(CommandBufferInternal& cb, bool force)
{
    // With force false, a count of 2 returns here and a count of 3 goes on. With force true, any
    // stored pass 1 job is enough.
    if (cb.m_tsPass1Jobs.Empty() || (!force && cb.m_pendingTsDrawCount < TS_BATCH_DRAWS)) {
        return;
    }
    EmitJobs(cb, cb.m_tsPass1Jobs);
    // The flush separates the passes, so that what one pass wrote has left the caches before the
    // next pass's jobs.
    ErrorCode result = BuildAdvancedCfd(cb, "", Gpu::EMIT_CHANNEL_BINNING, false);
    if (result != EC_SUCCESS) {
        cb.SetErrorState(result);
        return;
    }
    EmitJobs(cb, cb.m_tsPass2Jobs);
    result = BuildAdvancedCfd(cb, "", Gpu::EMIT_CHANNEL_BINNING, false);
    if (result != EC_SUCCESS) {
        cb.SetErrorState(result);
        return;
    }
    if (cb.GetXfbState().active) {
        const TsXfbEmitter emitter = g_tsXfbEmitter.load(std::memory_order_acquire);
        // Checked only while transform feedback is active, so other batches work with no emitter
        // registered.
        if (emitter == nullptr) {
            // Without the transform-feedback layer the third passes would
            // run without their captures.
            cb.SetErrorState(LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                                     "No transform feedback for the tessellation passes."));
            return;
        }
        emitter(cb, cb.m_tsPass3Jobs, cb.m_tsXfbRmuAddrs);
    } else {
        EmitJobs(cb, cb.m_tsPass3Jobs);
    }
    result = BuildAdvancedCfd(cb, "", Gpu::EMIT_CHANNEL_BINNING, false);
    if (result != EC_SUCCESS) {
        cb.SetErrorState(result);
        return;
    }
    // Reached only after the last flush succeeded; the error returns above leave the lists and the
    // count as they were.
    ResetTsInfo(cb);
}

void AdvancedDrawManager::FlushTsBeforeCommand(CommandBufferInternal& cb)
{
    if (!cb.m_tsPass1Jobs.Empty()) {
        FlushTs(cb, true);
    }
}

ErrorCode AdvancedDrawManager::BuildAdvancedCfd(CommandBufferInternal& cb, const char* name,
                                                Gpu::EmitChannel channel, bool chainEnd)
{
    // The flags are positional: the tiler cache is cleaned, while L2 read-write invalidation and
    // the L2 bypass clean stay off.
    return EmitEmulationCfd(cb, name, channel, chainEnd, EmulationCfdFlags{1, 0, 0});
}

ErrorCode AdvancedDrawManager::EmitEmulationCfd(CommandBufferInternal& cb, const char* name, Gpu::EmitChannel channel,
                                                bool chainEnd, const EmulationCfdFlags& flags)
{
    CacheFlushEmitInfo info;
    info.channel = channel;
    info.chainEnd = chainEnd;
    info.name = name;
    return CacheFlushJobBuilder::Emit(
        info, *cb.GetCommandListPool(), *cb.GetCommandMemAllocator(), 0, GpuCfdInvalidateGpcrwCache{1},
        GpuCfdInvalidateGpcroCache{0}, GpuCfdInvalidateTilerCache{0}, GpuCfdCleanTilerCache{flags.cleanTilerCache},
        GpuCfdInvalidateL2Rw{flags.invalidateL2Rw}, GpuCfdCleanL2Rw{1}, GpuCfdInvalidateL2Ro{0}, GpuCfdCleanL2Ro{0},
        GpuCfdInvalidateL2Bypass{0}, GpuCfdCleanL2Bypass{flags.cleanL2Bypass}, GpuCfdBinningEnable{1},
        GpuCfdRenderingEnable{1}, GpuCfdComputeEnable{1}, GpuCfdRaytracingEnable{1}, GpuCfdInvalidateBvhCache{0},
        GpuCfdCleanBvhCache{0});
}

AdvancedDrawManager::DrawParam AdvancedDrawManager::MakeDrawParam(CommandBufferInternal& cb)
{
    DrawParam param;
    BoundPipelineInfo& state = cb.GetProgramState(PIPELINE_KIND_GRAPHICS);
    // Points into the command buffer's own state, so later changes to that state show through it,
    // whereas m_program is a copy of the pointer as it is now.
    param.m_programState = &state;
    param.m_program = state.program;
    param.m_resourceInfo = cb.CreateResourceInfo(PIPELINE_KIND_GRAPHICS, Gpu::CQ_SUB_CHANNEL_1);
    param.m_pipeline = cb.GetPipeline(PIPELINE_KIND_GRAPHICS);
    return param;
}

void AdvancedDrawManager::StoreBjd(CommandBufferInternal& cb, uint64_t block)
{
    // The store is a command in the list, so it captures the descriptor fields set by earlier
    // commands and none set later.
    const std::array<uint32_t, 4> store = CQ::LdStWords(block, 0, DescLayout::Bjd::BYTES, false);
    cb.GetCommandListPool()->PutWords(store.data(), static_cast<uint32_t>(store.size()));
    // Holds back later commands that depend on the block until the store is done.
    cb.GetMainEncoder().Barrier(CQ::BARRIER_AFTER_STORE);
}

ErrorCode AdvancedDrawManager::AllocTsPassJobs(CommandBufferInternal& cb, uint64_t& pass2, uint64_t& pass3)
{
    CommandMemAllocator& memory = *cb.GetCommandMemAllocator();
    const DevMemAllocInfo sysCache = SysCacheInfo();
    pass2 = memory.AllocGpuMem(DescLayout::Bjd::BYTES, PASS_JOB_ALIGNMENT, DEV_MEM_TYPE_CMD_SMALL, &sysCache);
    pass3 = memory.AllocGpuMem(DescLayout::Bjd::BYTES, PASS_JOB_ALIGNMENT, DEV_MEM_TYPE_CMD_SMALL, &sysCache);
    // A zero address means the allocation failed, and one failure fails both. The outputs are
    // written even then, so callers must check the returned code before using them.
    if (pass2 == 0 || pass3 == 0) {
        cb.SetErrorState(EC_OUT_OF_DEVICE_MEMORY);
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    return EC_SUCCESS;
}

}  // namespace Core
