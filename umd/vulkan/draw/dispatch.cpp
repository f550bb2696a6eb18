// Dispatch recording: one compute job per dispatch, its descriptors set in
// the compute command area, the changed sub-areas stored to fresh memory,
// and the stored job emitted on the compute channel; an indirect dispatch
// adds an FCP job that patches the stored job's dimensions first.
#include "umd/desc/cjd.h"
#include "umd/desc/command_area_dirty.h"
#include "umd/desc/svd_cfd.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/mmngr/device_memory.h"
#include "umd/mmngr/device_memory_allocator.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/cmdlist/cache_flush_job.h"
#include "umd/vulkan/cmdbuf/cjd_spliter.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/cmdlist/fcp_operations.h"
#include "umd/vulkan/cmdbuf/sbd_builder.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/physical_device.h"
#include "umd/vulkan/device/sync_manager.h"

namespace Core {

namespace {

constexpr unsigned COMPUTE_BINDLESS_BIT = 6656;
constexpr uint32_t DISPATCH_FLUSH_BASE = 0x3FFF;
// Room for two 8-byte timestamps: ProfilingSetSvd writes the start at byte 0 and the end at byte
// 8.
constexpr uint32_t PROFILING_COUNTER_BYTES = 16;
constexpr uint64_t COMPUTE_STAGE = 0x800;   // VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT

bool AnyZero(uint32_t x, uint32_t y, uint32_t z)
{
    return x == 0 || y == 0 || z == 0;
}

}  // namespace

// ---- fronts ---------------------------------------------------------------------

template <typename Impl>
void CommandBufferCommon<Impl>::Dispatch(uint32_t baseX, uint32_t baseY, uint32_t baseZ, uint32_t countX,
                                         uint32_t countY, uint32_t countZ)
{
    // A group count of 0 is valid Vulkan: the dispatch does nothing.
    if (AnyZero(countX, countY, countZ)) {
        KREL_LOG_INFO(LOG_MODULE_CORE, "dispatch input group count is less than 1.");
        return;
    }
    DispatchParam param;
    param.baseGroup[0] = baseX;
    param.baseGroup[1] = baseY;
    param.baseGroup[2] = baseZ;
    param.groupCount[0] = countX;
    param.groupCount[1] = countY;
    param.groupCount[2] = countZ;
    GetImpl().DispatchBuild(param);
}

// The kernel front turns a range counted in work items into whole work groups, rounding up, and
// keeps the exact sizes in ClDispatchInfo. With a global size of 100, a local size of 32 and an
// offset of 70, one dimension gives 4 groups, a last group of 4 items and base group 2, while
// globalOffset still holds 70.
template <typename Impl>
void CommandBufferCommon<Impl>::Dispatch(const uint32_t (&globalOffset)[3], const uint32_t (&globalSize)[3],
                                         const uint32_t (&localSize)[3], const ClProfilingParam& profiling)
{
    ClDispatchInfo cl;
    DispatchParam param;
    for (uint32_t i = 0; i < 3; ++i) {
        // A local size of 0 would divide by zero; it counts as 1.
        const uint32_t local = localSize[i] == 0 ? 1 : localSize[i];
        const uint32_t remainder = globalSize[i] % local;
        cl.localSize[i] = local;
        // A remainder of 0 means that the last group is a full one, so it gets the local size and
        // not 0.
        cl.lastGroupSize[i] = remainder != 0 ? remainder : local;
        cl.globalOffset[i] = globalOffset[i];
        param.baseGroup[i] = globalOffset[i] / local;
        // An empty range gives 0 groups here. This front does not test for that itself;
        // DispatchBuild drops such a launch.
        param.groupCount[i] = Utils::DivCeil(globalSize[i], local);
    }
    cl.profiling = profiling;
    // The parameter only points at this local, so cl must outlive the call below. Code that keeps
    // the DispatchParam past DispatchBuild must copy what it points to.
    param.clInfo = &cl;
    GetImpl().DispatchBuild(param);
}

template <typename Impl>
void CommandBufferCommon<Impl>::DispatchIndirect(const Buffer& buffer, uint64_t offset)
{
    DispatchParam param;
    param.indirect = true;
    // The real counts lie in the buffer and are unknown while recording. These ones fill the job's
    // dimensions until the FCP job from BuildDispatchIndirect rewrites them in the stored copy.
    param.groupCount[0] = 1;
    param.groupCount[1] = 1;
    param.groupCount[2] = 1;
    param.indirectAddress = buffer.GetAddress() + offset;
    GetImpl().DispatchBuild(param);
}

template <typename Impl>
void CommandBufferCommon<Impl>::DrawCluster(uint32_t x, uint32_t y, uint32_t z)
{
    if (AnyZero(x, y, z)) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "dispatch input group count is less than 1.");
        return;
    }
    GetImpl().DrawClusterInternal(x, y, z);
}

// The group counts lie in the buffer, so unlike the direct form there is nothing to compare with 0
// here.
template <typename Impl>
void CommandBufferCommon<Impl>::DrawClusterIndirect(const Buffer& buffer, uint64_t offset)
{
    GetImpl().DrawClusterIndirectInternal(buffer.GetAddress() + offset);
}

// The template bodies stand in this source file, so other translation units can link only against
// the instantiations listed here. A new front defined above needs its own line.
template void CommandBufferCommon<CommandBufferInternal>::Dispatch(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                                                   uint32_t);
template void CommandBufferCommon<CommandBufferInternal>::Dispatch(const uint32_t (&)[3], const uint32_t (&)[3],
                                                                   const uint32_t (&)[3], const ClProfilingParam&);
template void CommandBufferCommon<CommandBufferInternal>::DispatchIndirect(const Buffer&, uint64_t);
template void CommandBufferCommon<CommandBufferInternal>::DrawCluster(uint32_t, uint32_t, uint32_t);
template void CommandBufferCommon<CommandBufferInternal>::DrawClusterIndirect(const Buffer&, uint64_t);

// Cluster draws are not settled for this GPU: nothing is recorded.
void CommandBufferInternal::DrawClusterInternal(uint32_t, uint32_t, uint32_t) {}
void CommandBufferInternal::DrawClusterIndirectInternal(uint64_t) {}

// ---- recording ------------------------------------------------------------------

void CommandBufferInternal::DispatchBuild(const DispatchParam& param)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    // A kernel launch of an empty range has no work group to run; its
    // dimension fields could not even hold the count.
    if (!param.indirect && AnyZero(param.groupCount[0], param.groupCount[1], param.groupCount[2])) {
        return;
    }
    // The compute list is obtained before the render pass test, so it is there even when the
    // dispatch is then dropped.
    m_mainEncoder.GetOrCreateCommandList(Gpu::EMIT_CHANNEL_COMPUTE);
    if (InRenderPass()) {
        return;
    }
    // The flag is read once, so that enabling, disabling and patching all act on the same value
    // whatever the recording between them does.
    const bool conditional = m_resourceState.conditionalRendering;
    ProfilingInit(param);
    // ProfilingInit comes first because it provides the counter memory that both ProfilingSetSvd
    // calls need; without that memory they record nothing. The two stamps enclose everything the
    // dispatch records, the conditional rendering commands included.
    ProfilingSetSvd(0);
    EnableConditionalRendering(conditional);
    const ErrorCode result = DispatchBuildInternal(param);
    if (result != EC_SUCCESS) {
        // The error is kept in the command buffer and the function goes on, so conditional
        // rendering opened above is closed again on the failure path too.
        m_errorState = result;
    }
    DisableConditionalRendering(conditional);
    if (conditional) {
        PatchConditionalRenderingInner();
    }
    ProfilingSetSvd(1);
}

// Sets the job's fields in the compute command area, has the changed parts stored to memory and
// emits the stored copy. Between BeginSetDesc and EndSetDesc a descriptor group is open, so an
// early return added there must close it first, as the present ones do. Errors are returned, and
// DispatchBuild turns them into the buffer's error state.
ErrorCode CommandBufferInternal::DispatchBuildInternal(const DispatchParam& param)
{
    BoundPipelineInfo& record = PipelineRecord(PIPELINE_KIND_COMPUTE);
    if (record.program == nullptr) {
        // A dispatch with no compute program bound records no job and is not an error.
        return EC_SUCCESS;
    }
    const Program& program = *record.program;
    // The variant depends on the descriptor sets bound now, which may have changed since the
    // program was bound. The rebind must come before the steps below, which read record.variant
    // for the dimensions and the flush decision.
    const uint32_t variant = program.GetVariant(record.setAddresses.data());
    if (variant != record.variant) {
        BindPipelineInternal(PIPELINE_KIND_COMPUTE, program, variant);
    }
    const ComputeShader* compute = program.GetComputeShader();
    if (compute == nullptr) {
        return EC_FAILURE;
    }
    // A kernel dispatch of more groups than one job holds becomes several
    // jobs: this one builds the first, the splitter the others.
    CjdSpliter spliter(param, GetHostMemAllocator());
    const DispatchParam* split = spliter.Split();
    if (split == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // From here on the job built in this function takes its groups from the first part. The whole
    // parameter is used only for the indirect flag and address and for the patch job.
    const DispatchParam& first = split[0];
    ErrorCode result = BuildInternalComputeUniform(*compute, m_mainEncoder, first, COMMAND_AREA_COMPUTE_UNIFORM_BYTE);
    if (result != EC_SUCCESS) {
        return result;
    }
    // A reference to the member, so the bits added below accumulate in the command buffer's own
    // mask and are not lost with a local copy.
    uint32_t& dirty = m_resourceState.commandAreaDirtyMask;
    dirty |= CommandAreaDirty::INTERNAL_UNIFORM;
    result = BuildUrt(PIPELINE_KIND_COMPUTE);
    if (result != EC_SUCCESS) {
        return result;
    }
    // Marked on each dispatch, since the job index at least is new each time and the job has to be
    // stored afresh.
    dirty |= CommandAreaDirty::CJD;

    m_mainEncoder.BeginSetDesc(0);
    // Indices are handed out by counting up, and the patch job takes its own after the dispatch.
    // With the counter at 5, an indirect dispatch is job 5, its patch is job 6, and job 5 is made
    // dependent on 6. The patch is nevertheless emitted first, further down.
    const uint32_t jobIndex = JobIndex(Gpu::EMIT_CHANNEL_COMPUTE)++;
    GpuJdhSetJobIndexEncode(m_mainEncoder, jobIndex, CommandAreaBit::CJD);
    uint32_t patchIndex = 0;
    if (param.indirect) {
        patchIndex = JobIndex(Gpu::EMIT_CHANNEL_COMPUTE)++;
        GpuJdhSetJobDependencyIndex2Encode(m_mainEncoder, patchIndex, CommandAreaBit::CJD);
    }
    ClWorkgroupData workgroups;
    result = SetComputeDimension(*compute, *m_device, m_mainEncoder, first, record.variant, &workgroups);
    if (result != EC_SUCCESS) {
        m_mainEncoder.EndSetDesc();
        return result;
    }
    UpdateTsdForOpenCL(workgroups);
    DevMemAllocInfo info = SysCacheInfo();
    // Each dispatch gets a fresh block, because jobs recorded earlier still point at theirs and
    // run only after submission; rewriting a shared block would change their resources. CPU and
    // GPU use the same address, so the value serves both as a pointer for the copy and as the
    // job's table address.
    const uint64_t rmu = m_cmdMemAllocator->AllocSameVa(RMU_BYTES, 32, DEV_MEM_TYPE_CMD_SAME_VA, &info);
    if (rmu == 0) {
        // Command memory ran out, as for every other recorded block.
        m_mainEncoder.EndSetDesc();
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    // The next table starts from the previous one of the same program.
    if (record.currentRmu != nullptr) {
        (void)memcpy_s(reinterpret_cast<void*>(rmu), RMU_BYTES, record.currentRmu, RMU_BYTES);
    } else {
        (void)memset_s(reinterpret_cast<void*>(rmu), RMU_BYTES, 0, RMU_BYTES);
    }
    // Replaced only after the copy above has read the previous block. BuildRmu fills the new block
    // later through this pointer, and the next dispatch starts from it.
    record.currentRmu = reinterpret_cast<GpuRmu*>(rmu);
    GpuCjdSetRmuPtrEncode(m_mainEncoder, ToLo32Bit(rmu), CommandAreaBit::CJD);
    ResourceInfo resources = CreateResourceInfo(PIPELINE_KIND_COMPUTE, Gpu::CQ_SUB_CHANNEL_2);
    result = program.BuildSbd<PIPELINE_KIND_COMPUTE>(m_mainEncoder, *m_cmdMemAllocator, dirty, resources);
    if (result != EC_SUCCESS) {
        m_mainEncoder.EndSetDesc();
        return result;
    }
    // Only sets that the program uses count as consumed; changes to others stay pending for a
    // later program. With used sets 0b0011 and changed sets 0b0110, set 1 is handled and cleared,
    // and 0b0100 remains.
    const uint32_t changedSets = program.GetInfo().descriptorSetMask & record.setChangedMask;
    if (changedSets != 0) {
        dirty |= CommandAreaDirty::COMP_BINDLESS;
        record.setChangedMask &= ~changedSets;
    }
    FlushDynamicOffsets(PIPELINE_KIND_COMPUTE, COMPUTE_BINDLESS_BIT);
    StoreToMemInfos stores;
    // Returns the address of the stored job, or 0 when memory ran out. The copies themselves are
    // only listed in stores; the loop further down writes them as commands.
    const uint64_t stored = UpdateDesc(CCA_AREA, stores);
    if (stored == 0) {
        m_mainEncoder.EndSetDesc();
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    m_mainEncoder.EndSetDesc();
    // These two fields are filled in after BuildSbd and before BuildRmu, and the splitter's
    // remaining jobs receive the same values.
    resources.indirectAddress = param.indirectAddress;
    resources.isProtected = IsProtected();
    result = BuildRmu<PIPELINE_KIND_COMPUTE>(*record.currentRmu, program, resources);
    if (result != EC_SUCCESS) {
        return result;
    }
    // The stores must precede the indirect patch in the stream. The patch rewrites dimensions in
    // the stored copy, and a store that landed after it would put the placeholder counts back.
    for (uint32_t i = 0; i < stores.count; ++i) {
        const StoreToMemInfos::Entry& entry = stores.entries[i];
        const std::array<uint32_t, 4> words = CQ::LdStWords(entry.address, entry.offset, entry.size, false);
        m_mainPool.PutWords(words.data(), 4);
    }
    // The job must not start before its descriptors have left the command area. With nothing
    // stored there is nothing to wait for, and the barrier is left out.
    if (stores.count != 0) {
        m_mainEncoder.Barrier(CQ::BARRIER_AFTER_STORE);
    }
    Utils::Vector<uint64_t> rest(GetHostMemAllocator());
    // The jobs for the remaining groups are built here but emitted only after the first one, in
    // the order the splitter lists them. A failure here returns before any dispatch job is
    // emitted.
    result = spliter.BuildRestCjds(*this, resources, rest);
    if (result != EC_SUCCESS) {
        return result;
    }
    if (param.indirect) {
        result = BuildDispatchIndirect(param, patchIndex, reinterpret_cast<void*>(stored));
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    m_mainEncoder.Emit(Gpu::EMIT_CHANNEL_COMPUTE, stored, false, "dispatch");
    for (uint64_t i = 0; i < rest.Size(); ++i) {
        m_mainEncoder.Emit(Gpu::EMIT_CHANNEL_COMPUTE, rest[i], false, "dispatch");
    }
    // The chosen shader variant decides whether a cache flush follows. It comes after the last of
    // the split jobs so that it covers them all, and its result becomes the result of the
    // dispatch.
    if (compute->GetInfo(record.variant).flush) {
        CacheFlushEmitInfo flush;
        flush.channel = Gpu::EMIT_CHANNEL_COMPUTE;
        flush.chainEnd = false;
        return CacheFlushJobBuilder::Emit(flush, m_mainPool, *m_cmdMemAllocator, DISPATCH_FLUSH_BASE,
                                          GpuCfdInvalidateTilerCache{}, GpuCfdCleanTilerCache{}, GpuCfdCleanL2Ro{},
                                          GpuCfdInvalidateL2Bypass{});
    }
    return EC_SUCCESS;
}

// Emits the FCP job that takes the group counts from the indirect address and writes them into the
// stored compute job. The index passed in is the patch job's own; it is called a dependency
// because the compute job waits on it.
ErrorCode CommandBufferInternal::BuildDispatchIndirect(const DispatchParam& param, uint32_t dependencyIndex,
                                                       void* storedArea)
{
    JobEmitInfo emit;
    emit.channel = IsProtected() ? Gpu::EMIT_CHANNEL_GEOMETRY_COMPUTE : Gpu::EMIT_CHANNEL_COMPUTE;
    emit.jobIndex = dependencyIndex;
    emit.dependencyIndex = 0;
    emit.chainEnd = false;
    emit.jobBarrier = false;
    emit.suppressPrefetch = true;
    const ErrorCode result =
        Fcp::DispatchIndirect(param.indirectAddress, storedArea, GetCoreCount(*m_device))
            .Emit(*m_cmdMemAllocator, m_mainPool, emit);
    if (IsProtected()) {
        // The patch runs on the protected geometry channel: the compute
        // job must not start before it has rewritten the dimensions.
        SyncManager::PipelineStageSync(m_mainPool, COMPUTE_STAGE, COMPUTE_STAGE);
    }
    return result;
}

// ---- profiling ------------------------------------------------------------------

void CommandBufferInternal::ProfilingInit(const DispatchParam& param)
{
    // Both destinations are needed: with either one null, the dispatch is recorded without setting
    // up profiling.
    if (param.clInfo == nullptr || !param.clInfo->profiling.enabled || param.clInfo->profiling.startTime == nullptr ||
        param.clInfo->profiling.endTime == nullptr) {
        return;
    }
    m_profilingStart = param.clInfo->profiling.startTime;
    m_profilingEnd = param.clInfo->profiling.endTime;
    // The destinations above are replaced for each profiled dispatch, but the counter memory is
    // allocated once and reused, so a later dispatch overwrites the earlier stamps.
    if (m_profilingMemory != nullptr) {
        return;
    }
    DevMemAllocator* allocator = m_device->GetDevMemAllocator();
    DeviceMemory* memory = nullptr;
    if (allocator == nullptr ||
        allocator->Alloc(DEV_MEM_TYPE_INTERNAL_COHERENT, PROFILING_COUNTER_BYTES, 8, memory) != EC_SUCCESS ||
        memory == nullptr) {
        // A failure in this function costs only the measurement: it is logged as a warning, and
        // the dispatch is still recorded.
        KREL_LOG_WARN(LOG_MODULE_CORE, "Alloc dispatch gpu counter memory failed.");
        return;
    }
    void* cpu = reinterpret_cast<void*>(memory->GetCpuAddr());
    if (cpu == nullptr) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "Get cpu addr of dispatch gpu counter failed.");
        // The member does not hold the memory yet, so this is the last place that can release it.
        allocator->Free(*memory);
        return;
    }
    (void)memset_s(cpu, PROFILING_COUNTER_BYTES, 0, PROFILING_COUNTER_BYTES);
    // Set last, so a non-null member means memory that is mapped and zeroed; ProfilingSetSvd tests
    // nothing else before asking for its GPU address.
    m_profilingMemory = memory;
}

// Records a small job that makes the GPU write a timestamp when it runs, not when it is recorded.
// Stage 0 is the start and any other value the end.
void CommandBufferInternal::ProfilingSetSvd(uint32_t stage)
{
    if (m_profilingMemory == nullptr) {
        return;
    }
    const uint64_t counter = m_profilingMemory->GetGpuAddr();
    if (counter == 0) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "Get gpu addr of dispatch gpu counter failed.");
        return;
    }
    const uint64_t job = m_cmdMemAllocator->AllocSameVa(DescLayout::Svd::BYTES, 64, DEV_MEM_TYPE_CMD_SMALL);
    if (job == 0) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "Alloc svd memory for profiling failed.");
        return;
    }
    (void)memset_s(reinterpret_cast<void*>(job), DescLayout::Svd::BYTES, 0, DescLayout::Svd::BYTES);
    PayloadEncoder<2, CommandListPool> encoder(&m_mainPool, reinterpret_cast<void*>(job), DescLayout::Svd::BYTES, 0);
    GpuJdhSetJobTypeEncode(encoder, GPU_JDH_JOB_TYPE_SET_VALUE, 0);
    GpuJdhSetJobBarrierEncode(encoder, GPU_JDH_JOB_BARRIER_SET, 0);
    GpuSvdSetValueDescriptorEncode(encoder, GPU_SVD_VALUE_TIMESTAMP, 0);
    // For a counter at 0x1000, the start goes to 0x1000 and the end to 0x1008, which fills the 16
    // bytes exactly.
    GpuSvdSetWritePointerEncode(encoder, counter + (stage == 0 ? 0 : 8), 0);
    encoder.Emit(Gpu::EMIT_CHANNEL_COMPUTE, job, false, "");
}

}  // namespace Core
