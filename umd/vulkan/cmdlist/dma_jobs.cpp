/*
 * Turns buffer copies into DMA jobs on a command-list pool. Dma and SimpleDmaCollector fill an
 * array of copy commands, then hand it to EmitDmaJobs, which splits it into jobs. Dma sizes its
 * array from its regions in one call, while SimpleDmaCollector needs Init first and then fills a
 * fixed capacity across AddRegion calls. IndirectDma reserves one job and its commands in Init,
 * and its callback fills them at Emit.
 */
#include "umd/vulkan/cmdlist/dma_jobs.h"

#include "umd/desc/jdh.h"
#include "umd/desc/payload_encoder.h"
#include "umd/utils/secure/securec.h"

namespace Core::Fcp {

namespace {

using JobEncoder = PayloadEncoder<2, CommandListPool>;
namespace DmaLayout = DescLayout::Fcp::Dma;

// The copy commands of one region, pieces of at most 0x8000000 bytes with
// both addresses advancing; returns the commands written.
uint64_t WriteRegion(GpuDmaCmd* out, uint64_t dst, uint64_t src, uint64_t size)
{
    uint64_t n = 0;
    // A size of 0x10000010 gives three commands of 0x8000000, 0x8000000 and 0x10 bytes; a size of
    // 0 gives none. The number must agree with DmaCommandCount, which callers use to reserve room
    // in the array.
    for (uint64_t done = 0; done < size; done += DMA_MAX_BYTES, ++n) {
        const uint64_t left = size - done;
        GpuDmaCmdSetDmaDstAddr(&out[n], dst + done);
        GpuDmaCmdSetDmaSrcAddr(&out[n], src + done);
        GpuDmaCmdSetDmaSize(&out[n], left < DMA_MAX_BYTES ? left : DMA_MAX_BYTES);
    }
    return n;
}

// One DMA command over a job whose header is written already.
void WriteDmaCommand(JobEncoder& encoder, uint64_t commands, uint32_t count)
{
    const unsigned bit = GpuJdhGetFcpCmdStOffset(0);
    // The array address is stored in OCTAWORD units, so it must be aligned to that size or its low
    // bits are lost.
    EncUtil::SetDesc<DmaLayout::Word0>(
        encoder, DmaLayout::Word0::Pack(GPU_FCP_CMD_ENABLED, GPU_FCP_CMD_DMA, commands / OCTAWORD), bit);
    EncUtil::SetDesc<DmaLayout::Word1>(encoder, DmaLayout::Word1::Pack(count), bit);
}

// Jobs of at most 1024 of the commands, in order; only the last may end
// the chain.
ErrorCode EmitDmaJobs(CommandMemAllocator& memory, CommandListPool& pool, const JobEmitInfo& emit,
                      const GpuDmaCmd* commands, uint64_t count, const char* label)
{
    // 2500 commands become jobs of 1024, 1024 and 452. A count of 0 emits no job, and therefore no
    // chain end either.
    for (uint64_t first = 0; first < count;) {
        const uint64_t n = count - first < DMA_MAX_COMMANDS ? count - first : DMA_MAX_COMMANDS;
        GpuJdh* job = AllocNullJob(memory, emit);
        if (job == nullptr) {
            return EC_OUT_OF_DEVICE_MEMORY;
        }
        JobEncoder encoder(&pool, job, NULL_JOB_BYTES, 0);
        WriteDmaCommand(encoder, reinterpret_cast<uint64_t>(commands + first), static_cast<uint32_t>(n));
        // Advancing here, after the command address was taken and before the Emit, is what makes
        // first == count true for the last job alone.
        first += n;
        encoder.Emit(emit.channel, reinterpret_cast<uint64_t>(job), first == count && emit.chainEnd, label, false);
    }
    return EC_SUCCESS;
}

GpuDmaCmd* AllocCommands(CommandMemAllocator& memory, uint64_t count, bool sysCache)
{
    const uint64_t bytes = count * DescLayout::DmaCmd::BYTES;
    // The allocator takes a 32-bit size, so a larger one would be truncated by the cast. At 16
    // bytes each, 0x10000000 commands are already refused, and callers report that as exhausted
    // memory.
    if (bytes > UINT32_MAX) {
        return nullptr;
    }
    return static_cast<GpuDmaCmd*>(AllocCommandData(memory, static_cast<uint32_t>(bytes), sysCache));
}

}  // namespace

ErrorCode Dma::Emit(CommandMemAllocator& memory, CommandListPool& pool, const JobEmitInfo& emit) const
{
    // Commands are counted over all regions first so that one array holds them all. Regions are
    // then packed back to back, and a job may contain commands of several regions.
    uint64_t count = 0;
    for (uint32_t r = 0; r < m_regionCount; ++r) {
        count += DmaCommandCount(m_regions[r].size);
    }
    if (count == 0) {
        return EC_SUCCESS;
    }
    GpuDmaCmd* commands = AllocCommands(memory, count, true);
    if (commands == nullptr) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    uint64_t n = 0;
    for (uint32_t r = 0; r < m_regionCount; ++r) {
        const BufferCopy& region = m_regions[r];
        n += WriteRegion(commands + n, m_dstAddress + region.dstOffset, m_srcAddress + region.srcOffset, region.size);
    }
    return EmitDmaJobs(memory, pool, emit, commands, count, m_label);
}

ErrorCode SimpleDmaCollector::Init(CommandMemAllocator& memory)
{
    m_commands = AllocCommands(memory, m_capacity, true);
    return m_commands == nullptr ? EC_OUT_OF_DEVICE_MEMORY : EC_SUCCESS;
}

ErrorCode SimpleDmaCollector::AddRegion(uint64_t dstAddress, uint64_t srcAddress, uint64_t size)
{
    const uint64_t needed = DmaCommandCount(size);
    // m_count never exceeds m_capacity, so the subtraction cannot wrap. With capacity 4 and 3
    // used, a region of 0x8000001 bytes needs 2 commands and is refused whole.
    if (m_commands == nullptr || needed > m_capacity - m_count) {
        // The refusal is permanent: later regions may still be added, but Emit fails from now on.
        m_refused = true;
        return EC_FAILURE;
    }
    m_count += static_cast<uint32_t>(WriteRegion(m_commands + m_count, dstAddress, srcAddress, size));
    return EC_SUCCESS;
}

ErrorCode SimpleDmaCollector::Emit(CommandMemAllocator& memory, CommandListPool& pool, const JobEmitInfo& emit) const
{
    if (m_refused) {
        return EC_FAILURE;
    }
    return EmitDmaJobs(memory, pool, emit, m_commands, m_count, m_label);
}

ErrorCode IndirectDma::Init(CommandMemAllocator& memory, const JobEmitInfo& emit, FillCallback fill, void* userData)
{
    // Only one job is reserved, so the count must fit in a single job.
    if (m_commandCount == 0 || m_commandCount > DMA_MAX_COMMANDS || fill == nullptr) {
        return EC_FAILURE;
    }
    m_fillCallback = fill;
    m_userData = userData;
    // The channel is fixed here; Emit ignores the channel it is given and takes only the
    // dependency index and chain end from its argument.
    m_channel = emit.channel;
    m_nullJob = AllocNullJob(memory, emit);
    if (m_nullJob == nullptr) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    m_commands = AllocCommands(memory, m_commandCount, false);
    return m_commands == nullptr ? EC_OUT_OF_DEVICE_MEMORY : EC_SUCCESS;
}

ErrorCode IndirectDma::Emit(CommandMemAllocator&, CommandListPool& pool, const JobEmitInfo& emit) const
{
    // Init stores the callback before it allocates, so having both allocations also means the
    // callback is set.
    if (m_nullJob == nullptr || m_commands == nullptr) {
        return EC_FAILURE;
    }
    // The callback runs before the dependency index and the DMA words are written, so those fields
    // get their values from here rather than from the callback. Each Emit refills the same job and
    // command array.
    m_fillCallback(reinterpret_cast<GpuFcp*>(GpuJdhGetFcpCmdSt(m_nullJob)), m_commands, m_commandCount, m_userData);
    JobEncoder encoder(&pool, m_nullJob, NULL_JOB_BYTES, 0);
    GpuJdhSetJobDependencyIndex1Encode(encoder, emit.dependencyIndex, 0);
    WriteDmaCommand(encoder, reinterpret_cast<uint64_t>(m_commands), m_commandCount);
    encoder.Emit(m_channel, reinterpret_cast<uint64_t>(m_nullJob), emit.chainEnd, m_label, false);
    return EC_SUCCESS;
}

}  // namespace Core::Fcp
