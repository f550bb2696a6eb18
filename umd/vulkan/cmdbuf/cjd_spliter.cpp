/*
 * Cuts a kernel dispatch that is too large for one compute job into pieces, and packs the
 * dimension words of a compute job, whether a piece or not. Split has to run first: it fills the
 * piece arrays and the count that BuildRestCjds and GetImplicitArgsBuffer work from, and while the
 * count is 0 both return at once. For each piece after the first, BuildRestCjds encodes the
 * dimensions through SetComputeDimension, stores the job and lists its address for the caller. The
 * DMA copies that fill the pieces' tables are gathered on the way and emitted after the loop.
 */
#include "umd/vulkan/cmdbuf/cjd_spliter.h"

#include <new>

#include "umd/desc/cjd.h"
#include "umd/desc/command_area_dirty.h"
#include "umd/desc/cq_format.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/cmdlist/dma_jobs.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/physical_device.h"

namespace Core {

namespace {

constexpr uint32_t ARENA_ALIGNMENT = 8;
// The mapping block holds the table address shifted right by 4, so the low four bits must be zero;
// an alignment of 32 guarantees that.
constexpr uint32_t TABLE_ALIGNMENT = 32;
// The binning-vertex, compute and ray-tracing table address of a
// resource-mapping block: a 32-bit span at bit 64 holding address >> 4.
constexpr uint32_t RMU_ADDRESS_SHIFT = 4;
// Task splits beyond this many tasks per core gain nothing.
constexpr uint64_t MAX_TASKS = 32;
constexpr uint32_t TASKS_PER_CORE = 4;
constexpr uint32_t MIN_WLS_SIZE = 16;

// Puts a whole list of copies into one DMA job on the compute channel, using up one compute job
// index. An empty list records nothing and uses no index.
ErrorCode EmitCopies(CommandBufferInternal& cmd, const Utils::Vector<BufferCopy>& copies)
{
    if (copies.Empty()) {
        return EC_SUCCESS;
    }
    JobEmitInfo emit;
    emit.channel = Gpu::EMIT_CHANNEL_COMPUTE;
    emit.jobIndex = cmd.JobIndex(Gpu::EMIT_CHANNEL_COMPUTE)++;
    emit.dependencyIndex = 0;
    emit.chainEnd = false;
    emit.jobBarrier = true;
    emit.suppressPrefetch = true;
    const Fcp::Dma dma(0, 0, static_cast<uint32_t>(copies.Size()), copies.Data(), "");
    return dma.Emit(*cmd.GetCommandMemAllocator(), *cmd.GetCommandListPool(), emit);
}

}  // namespace

// The dispatch is kept by reference, so it must outlive the splitter.
CjdSpliter::CjdSpliter(const DispatchParam& param, HostMemAllocator& allocator) : m_arena(allocator), m_param(param)
{
}

// A dispatch without kernel information is never split, whatever its counts, because the pieces
// are described through that information.
bool CjdSpliter::NeedSplit() const
{
    if (m_param.clInfo == nullptr) {
        return false;
    }
    return m_param.groupCount[0] > MAX_GROUPS || m_param.groupCount[1] > MAX_GROUPS ||
           m_param.groupCount[2] > MAX_GROUPS;
}

const DispatchParam* CjdSpliter::Split()
{
    if (!NeedSplit()) {
        return &m_param;
    }
    uint32_t n[3] = {};
    for (uint32_t d = 0; d < 3; ++d) {
        // Rounds up: 65536 groups give one piece, 65537 give two, and 0 groups give none, which
        // makes the product below 0.
        n[d] = Utils::DivCeil(m_param.groupCount[d], MAX_GROUPS);
    }
    // At most 65536 pieces per dimension: the product fits 64 bits, and a
    // count that does not fit 32 cannot be allocated anyway.
    const uint64_t count = static_cast<uint64_t>(n[0]) * n[1] * n[2];
    // A dimension without groups leaves no piece to cut; the caller still
    // builds its first job from the returned element.
    if (count == 0) {
        return &m_param;
    }
    // This bound also keeps the later cast of the count to 32 bits lossless.
    if (count > UINT32_MAX / sizeof(ClDispatchInfo)) {
        return nullptr;
    }
    void* subs = m_arena.Allocate(count * sizeof(DispatchParam), ARENA_ALIGNMENT);
    void* infos = m_arena.Allocate(count * sizeof(ClDispatchInfo), ARENA_ALIGNMENT);
    if (subs == nullptr || infos == nullptr) {
        return nullptr;
    }
    // The members are set only once both allocations have succeeded. After a failure the count is
    // still 0, so BuildRestCjds finds nothing to build.
    m_subs = static_cast<DispatchParam*>(subs);
    m_infos = static_cast<ClDispatchInfo*>(infos);
    m_count = static_cast<uint32_t>(count);
    const ClDispatchInfo& given = *m_param.clInfo;
    for (uint32_t i = 0; i < m_count; ++i) {
        // Unfolds the flat index with x fastest: with 2 x 3 x 1 pieces, piece 3 is x = 3 % 2 = 1,
        // y = (3 / 2) % 3 = 1, z = 3 / 6 = 0.
        const uint32_t index[3] = {i % n[0], (i / n[0]) % n[1], i / (n[0] * n[1])};
        ClDispatchInfo* info = new (&m_infos[i]) ClDispatchInfo();
        DispatchParam* sub = new (&m_subs[i]) DispatchParam();
        // The piece's counts are known here, so GetJobTaskSplit can derive its task split from
        // them instead of taking the indirect path.
        sub->indirect = false;
        for (uint32_t d = 0; d < 3; ++d) {
            // The groups covered by earlier pieces in this dimension. With 150000 groups, piece 2
            // starts at 131072 and keeps the remaining 18928. The product stays below 2^32, as the
            // index is at most 65535.
            const uint32_t done = MAX_GROUPS * index[d];
            const uint32_t left = m_param.groupCount[d] - done;
            sub->baseGroup[d] = m_param.baseGroup[d] + done;
            sub->groupCount[d] = left < MAX_GROUPS ? left : MAX_GROUPS;
            info->localSize[d] = given.localSize[d];
            // Only the piece at the end of a dimension can finish on a partial work group; the
            // others end on a full one.
            info->lastGroupSize[d] = index[d] + 1 == n[d] ? given.lastGroupSize[d] : given.localSize[d];
            // Global offsets count work items, not groups, hence the factor of the local size.
            info->globalOffset[d] = given.globalOffset[d] + given.localSize[d] * done;
        }
        sub->indirectAddress = 0;
        sub->clInfo = info;
    }
    return m_subs;
}

void CjdSpliter::FillTqflGlobalOffsetPlusHdsdvOffset(const DispatchParam& sub, uint32_t* out) const
{
    for (uint32_t d = 0; d < 3; ++d) {
        out[d] = sub.clInfo != nullptr ? sub.clInfo->globalOffset[d] : 0;
    }
}

// Recovers how many groups precede the piece from the distance between the two global offsets.
// With a local size of 8, the second piece lies 524288 items on, and 524288 / 8 = 65536 groups. A
// zero local size yields 0 rather than a division by zero.
void CjdSpliter::FillTqflGroupIdHdsdvOffset(const DispatchParam& sub, uint32_t* out) const
{
    for (uint32_t d = 0; d < 3; ++d) {
        out[d] = 0;
        if (sub.clInfo == nullptr || m_param.clInfo == nullptr || sub.clInfo->localSize[d] == 0) {
            continue;
        }
        out[d] = (sub.clInfo->globalOffset[d] - m_param.clInfo->globalOffset[d]) / sub.clInfo->localSize[d];
    }
}

uint64_t CjdSpliter::GetImplicitArgsBuffer(CommandMemAllocator& allocator) const
{
    if (m_count == 0) {
        return 0;
    }
    const uint64_t buffer = allocator.AllocSameVa(m_count * IMPLICIT_ARGS_BYTES, 4, DEV_MEM_TYPE_CMD_SAME_VA, nullptr);
    if (buffer == 0) {
        return 0;
    }
    // The memory is written by the CPU through the same address the copy jobs later read from.
    uint32_t* words = reinterpret_cast<uint32_t*>(buffer);
    for (uint32_t i = 0; i < m_count; ++i) {
        // Six words per piece, matching the 24 bytes BuildRestCjds steps by: piece 2 has its
        // global offset in words 12 to 14 and its group-id offset in words 15 to 17.
        FillTqflGlobalOffsetPlusHdsdvOffset(m_subs[i], words + 6 * i);
        FillTqflGroupIdHdsdvOffset(m_subs[i], words + 6 * i + 3);
    }
    return buffer;
}

ErrorCode CjdSpliter::BuildRestCjds(CommandBufferInternal& cmd, ResourceInfo& resources,
                                    Utils::Vector<uint64_t>& jobs)
{
    if (m_count == 0) {
        return EC_SUCCESS;
    }
    BoundPipelineInfo& record = cmd.GetPipelineInfo(PIPELINE_KIND_COMPUTE);
    const Program* program = record.program;
    const ComputeShader* compute = program != nullptr ? program->GetComputeShader() : nullptr;
    if (compute == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // The variant follows from the bound set addresses. The dimensions and the argument offsets
    // below must both come from this same variant.
    const uint32_t variant = program->GetVariant(record.setAddresses.data());
    CommandMemAllocator& memory = *cmd.GetCommandMemAllocator();
    const uint64_t args = GetImplicitArgsBuffer(memory);
    if (args == 0) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    const ComputeShaderInfo& info = compute->GetInfo(variant);
    HostMemAllocator& host = cmd.GetHostMemAllocator();
    Utils::Vector<BufferCopy> tableCopies(host);
    Utils::Vector<BufferCopy> argCopies(host);
    PayloadEncoder<1, CommandListPool>& encoder = cmd.GetMainEncoder();
    CommandListPool& pool = *cmd.GetCommandListPool();
    DevMemAllocInfo sysCache = SysCacheInfo();

    // Piece 0 is the job the caller builds, so the loop starts at 1, although the argument buffer
    // has an entry for piece 0 too.
    for (uint32_t i = 1; i < m_count; ++i) {
        cmd.CommandAreaDirtyMask() |= CommandAreaDirty::CJD;
        encoder.BeginSetDesc(0);
        // The dimensions of a sub-dispatch always fit: no error to handle.
        (void)SetComputeDimension(*compute, cmd.GetDevice(), encoder, m_subs[i], variant, nullptr);
        GpuJdhSetJobIndexEncode(encoder, cmd.JobIndex(Gpu::EMIT_CHANNEL_COMPUTE)++, CommandAreaBit::CJD);
        StoreToMemInfos stores;
        const uint64_t stored = cmd.UpdateDesc(CCA_AREA, stores);
        if (stored == 0) {
            encoder.EndSetDesc();
            return EC_OUT_OF_DEVICE_MEMORY;
        }
        const uint64_t rmu = memory.AllocSameVa(RMU_BYTES, RMU_ALIGNMENT, DEV_MEM_TYPE_CMD_SAME_VA, &sysCache);
        if (rmu == 0) {
            encoder.EndSetDesc();
            return EC_OUT_OF_HOST_MEMORY;
        }
        // Each job starts from the block of the job before it, so mappings other than the table
        // address carry over. A fresh block is needed because jobs recorded earlier still point at
        // theirs. After the loop the record refers to the last piece's block.
        if (record.currentRmu != nullptr) {
            (void)memcpy_s(reinterpret_cast<void*>(rmu), RMU_BYTES, record.currentRmu, RMU_BYTES);
        } else {
            (void)memset_s(reinterpret_cast<void*>(rmu), RMU_BYTES, 0, RMU_BYTES);
        }
        record.currentRmu = reinterpret_cast<GpuRmu*>(rmu);
        uint64_t table = 0;
        if (resources.tableSize != 0) {
            table = memory.AllocSameVa(resources.tableSize, TABLE_ALIGNMENT, DEV_MEM_TYPE_CMD_SAME_VA, nullptr);
            // The copy is only noted here. The table has its contents once the DMA job emitted
            // after the loop has run, so the CPU must not read or patch it now.
            if (table == 0 || !tableCopies.PushBack(BufferCopy{resources.tableAddress, table, resources.tableSize})) {
                encoder.EndSetDesc();
                return EC_OUT_OF_HOST_MEMORY;
            }
            GpuRmuSetBvsCsRtRmuAddr(record.currentRmu, static_cast<uint32_t>(table >> RMU_ADDRESS_SHIFT));
        }
        GpuCjdSetRmuPtrEncode(encoder, ToLo32Bit(rmu), CommandAreaBit::CJD);
        encoder.EndSetDesc();

        // The job's table reads its own global offset and group ids.
        const uint64_t ownArgs = args + static_cast<uint64_t>(IMPLICIT_ARGS_BYTES) * i;
        const uint16_t offsets[2] = {info.globalOffsetArg, info.groupIdArg};
        // Entry 0 is the global offset and entry 1 the group-id offset, 12 bytes apart in the
        // argument buffer. A kernel that lacks one of them, or a dispatch without a table, gets no
        // copy for it.
        for (uint32_t k = 0; k < 2 && table != 0; ++k) {
            if (offsets[k] == IMPLICIT_ARG_ABSENT) {
                continue;
            }
            if (!argCopies.PushBack(BufferCopy{ownArgs + IMPLICIT_ARG_BYTES * k, table + offsets[k],
                                               IMPLICIT_ARG_BYTES})) {
                return EC_OUT_OF_HOST_MEMORY;
            }
        }
        // The store commands go out only after the mapping pointer has been encoded, so the stored
        // job includes it. Moving them up would store the previous piece's pointer.
        for (uint32_t s = 0; s < stores.count; ++s) {
            const StoreToMemInfos::Entry& entry = stores.entries[s];
            const std::array<uint32_t, 4> words = CQ::LdStWords(entry.address, entry.offset, entry.size, false);
            pool.PutWords(words.data(), 4);
        }
        if (stores.count != 0) {
            encoder.Barrier(CQ::BARRIER_AFTER_STORE);
        }
        if (!jobs.PushBack(stored)) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    // The tables go first: the argument copies overwrite parts of them, and in the opposite order
    // the table copy would put the original arguments back.
    ErrorCode result = EmitCopies(cmd, tableCopies);
    if (result == EC_SUCCESS) {
        result = EmitCopies(cmd, argCopies);
    }
    // The copy jobs' own command memory is the only thing they can lack.
    return result == EC_SUCCESS ? EC_SUCCESS : EC_OUT_OF_HOST_MEMORY;
}

// ---- job dimension helpers -------------------------------------------------------

uint32_t GetJobTaskSplit(uint32_t base, const DispatchParam& dispatch, uint32_t coreCount, uint32_t maxSplit)
{
    // An indirect dispatch takes the largest split allowed, rounded down to a power of two: a
    // limit of 20 adds 4 to the base, for 16 tasks.
    if (dispatch.indirect) {
        return base + Utils::Pow2U32FloorLog2(maxSplit > 1 ? maxSplit : 1);
    }
    const uint64_t groups =
        static_cast<uint64_t>(dispatch.groupCount[0]) * dispatch.groupCount[1] * dispatch.groupCount[2];
    // With 1024 groups on 8 cores this gives 1024 / 32 = 32 tasks; a limit of 20 then lowers it to
    // 20, and the logarithm rounds that down to 16. A core count of 0 ends up as one task.
    uint64_t tasks = coreCount == 0 ? 0 : groups / (static_cast<uint64_t>(TASKS_PER_CORE) * coreCount);
    tasks = tasks < 1 ? 1 : tasks;
    tasks = tasks > MAX_TASKS ? MAX_TASKS : tasks;
    uint64_t split = maxSplit < tasks ? maxSplit : tasks;
    // A limit of 0 would otherwise reach the logarithm, which has no value for 0.
    split = split < 1 ? 1 : split;
    return base + Utils::Pow2U32FloorLog2(static_cast<uint32_t>(split));
}

// Each base group must fit 16 bits: 65535 does, 65536 does not. The second piece along x of a
// split dispatch with base 0 already exceeds this.
bool IsOffsetOverLimit(const DispatchParam& dispatch)
{
    return dispatch.baseGroup[0] > 0xFFFF || dispatch.baseGroup[1] > 0xFFFF || dispatch.baseGroup[2] > 0xFFFF;
}

// Packs the last group's size minus one per dimension. A last group of 8 x 4 x 1 with shifts 3 and
// 5 gives 7 | 3 << 3 | 0 = 31. Each size must be at least 1.
uint32_t GetClEndInvocationId(const DispatchParam& dispatch, uint32_t shift1, uint32_t shift2)
{
    if (dispatch.clInfo == nullptr) {
        return 0;
    }
    const uint32_t(&last)[3] = dispatch.clInfo->lastGroupSize;
    return (last[0] - 1) | (last[1] - 1) << shift1 | (last[2] - 1) << shift2;
}

// Packs what remains of the global offset once the base groups are taken out: offset 19 with local
// size 8 and base group 2 leaves 3. Split advances both by the same distance, so all pieces of a
// dispatch get the same value.
uint32_t GetClGlobalOffsetId(const DispatchParam& dispatch, uint32_t shift1, uint32_t shift2)
{
    if (dispatch.clInfo == nullptr) {
        return 0;
    }
    uint32_t id[3] = {};
    for (uint32_t d = 0; d < 3; ++d) {
        id[d] = dispatch.clInfo->globalOffset[d] - dispatch.clInfo->localSize[d] * dispatch.baseGroup[d];
    }
    return id[0] | id[1] << shift1 | id[2] << shift2;
}

// Shifting a 64-bit value by 64 or more is undefined in C++, so both the shift and the mask width
// are checked first.
uint64_t GetSplitValue(uint64_t value, uint32_t shift, uint32_t width)
{
    if (shift >= 64) {
        return 0;
    }
    const uint64_t field = value >> shift;
    return width >= 64 ? field : field & ((1ULL << width) - 1);
}

// Multiplies the three sizes back out of fields that hold size minus one. A field of no width
// counts as 1: packed 31 with shifts 3, 5 and 5 gives 8 * 4 * 1 = 32.
uint64_t GetWorkgroupTotalSize(uint64_t packed, uint32_t shift1, uint32_t shift2, uint32_t shift3)
{
    const uint64_t a = shift1 > 0 ? GetSplitValue(packed, 0, shift1) + 1 : 1;
    const uint64_t b = shift1 < shift2 ? GetSplitValue(packed, shift1, shift2 - shift1) + 1 : 1;
    const uint64_t c = shift2 < shift3 ? GetSplitValue(packed, shift2, shift3 - shift2) + 1 : 1;
    return a * b * c;
}

void ProgramConstraintInternal::PatchWlsSize(uint32_t& size)
{
    // Zero stays zero, so a shader without local storage is not given any; a size of 4 becomes 16.
    if (size != 0 && size < MIN_WLS_SIZE) {
        size = MIN_WLS_SIZE;
    }
}

uint32_t GetCoreCount(const Device& device)
{
    const PhysicalDevice* gpu = device.GetPhysicalDev();
    return gpu == nullptr ? 0 : gpu->GetCoreNums();
}

// ---- compute job dimensions -----------------------------------------------------

template <typename Encoder>
ErrorCode SetComputeDimension(const ComputeShader& shader, const Device& device, Encoder& encoder,
                              const DispatchParam& param, uint32_t variant, ClWorkgroupData* data)
{
    using namespace DescLayout::Cjd;
    const ComputeShaderInfo& record = shader.GetInfo(variant);
    const bool kernel = param.clInfo != nullptr;
    // A kernel brings its local size with the dispatch, while other shaders have it fixed in the
    // shader.
    const uint32_t(&local)[3] = kernel ? param.clInfo->localSize : shader.localSize;
    uint32_t limit = record.concurrentWorkgroups;
    if (kernel) {
        const uint32_t warps = GetWarpCount(local, record.wideWarps);
        // The warps the shader can keep active, divided by the warps of one group, give the groups
        // that can run at once: 64 active and 3 per group allow 21. A warp count of 0 gives limit
        // 0, which GetJobTaskSplit raises to one task.
        limit = warps == 0 ? 0 : record.activeWarps / warps;
    }
    Gpu::ComputeShape shape = {};
    // Checked before the first encode, so a failure leaves the command area as it was.
    if (!Gpu::GetComputeShape(local, param.groupCount, shape)) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Job deminsion exceeds maximum dimension bits which is %d.",
                       static_cast<int>(MAX_DIMENSION_BITS));
    }
    const uint32_t taskSplit = GetJobTaskSplit(JOB_X_SPLIT, param, GetCoreCount(device), limit);
    const bool overLimit = IsOffsetOverLimit(param);
    uint32_t endId = shape.endInvocationId;
    uint32_t globalOffsetId = 0;
    if (kernel) {
        endId = GetClEndInvocationId(param, shape.workgroupYsplit, shape.workgroupZsplit);
        globalOffsetId = GetClGlobalOffsetId(param, shape.workgroupYsplit, shape.workgroupZsplit);
    }
    GpuCjdSetJobDimensionsEncode(encoder, shape.jobDimensions, CommandAreaBit::CJD);
    EncUtil::SetDesc<Splits>(encoder,
                             Splits::Pack(shape.workgroupYsplit, shape.workgroupZsplit, shape.jobXsplit,
                                          shape.jobYsplit, shape.jobZsplit),
                             CommandAreaBit::CJD);
    // A base group beyond 16 bits cannot be stored: the kernel path
    // supplies it through its global offset instead.
    EncUtil::SetDesc<InvocationIds>(
        encoder, InvocationIds::Pack(overLimit ? 0U : globalOffsetId, endId, taskSplit), CommandAreaBit::CJD);
    EncUtil::SetDesc<WorkgroupOffset>(
        encoder,
        overLimit ? 0UL : WorkgroupOffset::Pack(param.baseGroup[0], param.baseGroup[1], param.baseGroup[2]),
        CommandAreaBit::CJD);
    // The work-group data is optional; BuildRestCjds passes null. The task count undoes the base
    // that was added to the split, so a split of JOB_X_SPLIT + 4 reads back as 16 tasks.
    if (data != nullptr) {
        data->taskCount = 1U << (taskSplit - JOB_X_SPLIT);
        data->invocations = static_cast<uint32_t>(
            GetWorkgroupTotalSize(shape.jobDimensions, shape.workgroupYsplit, shape.workgroupZsplit, JOB_X_SPLIT));
        data->barrier = record.clFlag != 0;
    }
    return EC_SUCCESS;
}

// The template is defined in this source file, so each encoder type used elsewhere needs an
// instantiation here or the link fails.
template ErrorCode SetComputeDimension(const ComputeShader&, const Device&, PayloadEncoder<1, CommandListPool>&,
                                       const DispatchParam&, uint32_t, ClWorkgroupData*);
template ErrorCode SetComputeDimension(const ComputeShader&, const Device&, PayloadEncoder<2, CommandPayloads>&,
                                       const DispatchParam&, uint32_t, ClWorkgroupData*);

template <typename Encoder>
ErrorCode BuildInternalComputeUniform(const ComputeShader& shader, Encoder& encoder, const DispatchParam& param,
                                      uint32_t blockByte)
{
    // The counts of an indirect dispatch come from a buffer the GPU reads, so there is nothing to
    // write from the CPU side.
    if (shader.GetApiMode() != ApiMode::VULKAN || param.indirect) {
        return EC_SUCCESS;
    }
    // x takes the low word and y the high one, so one 64-bit write covers both: counts 4 and 2
    // make 0x200000004. z follows in a 32-bit write of its own.
    const uint64_t xy = static_cast<uint64_t>(param.groupCount[1]) << 32 | param.groupCount[0];
    encoder.BeginSetDesc(2);
    encoder.SetDesc(EncUtil::ToBits(blockByte + COMPUTE_UNIFORM_GROUP_COUNT_BYTE), 64, static_cast<unsigned long>(xy));
    encoder.SetDesc(EncUtil::ToBits(blockByte + COMPUTE_UNIFORM_GROUP_COUNT_Z_BYTE), 32, param.groupCount[2]);
    encoder.EndSetDesc();
    return EC_SUCCESS;
}

template ErrorCode BuildInternalComputeUniform(const ComputeShader&, PayloadEncoder<1, CommandListPool>&,
                                               const DispatchParam&, uint32_t);
template ErrorCode BuildInternalComputeUniform(const ComputeShader&, PayloadEncoder<2, CommandPayloads>&,
                                               const DispatchParam&, uint32_t);

}  // namespace Core
