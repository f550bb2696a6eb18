/*
 * Emits work for the FCP as null jobs that carry an FCP command: memory copies, buffer fills and
 * the patch of a stored compute job for an indirect dispatch. Each Emit takes its job from
 * AllocNullJob, which zeroes it and writes the header, then encodes the command words through a
 * second encoder that holds the command list pool, and emits it on the caller's channel. Copies
 * and fills too large for one job are split, and only the last job may end the chain. The memory
 * has the same address for CPU and GPU, so allocated addresses are written through directly.
 */
#include "umd/vulkan/cmdbuf/fcp_jobs_placeholder.h"

#include "umd/desc/fcp.h"
#include "umd/desc/jdh.h"
#include "umd/desc/payload_encoder.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"

namespace Core::Fcp {

namespace {

using JobEncoder = PayloadEncoder<2, CommandListPool>;

// The largest number of copy commands one job runs: 2500 pieces become jobs of 1024, 1024 and 452.
constexpr uint64_t MAX_DMA_PIECES = 1024;
// Both the alignment of the command lists and the unit in which their addresses and sizes are
// encoded.
constexpr uint64_t OCTAWORD = 16;

// The job type is null because the work sits in the FCP command words, which the callers of
// AllocNullJob add after the header.
void WriteHeader(JobEncoder& job, const JobEmitInfo& emit)
{
    GpuJdhSetJobTypeEncode(job, GPU_JDH_JOB_TYPE_NULL, 0);
    GpuJdhSetJobIndexEncode(job, emit.jobIndex, 0);
    GpuJdhSetJobDependencyIndex1Encode(job, emit.dependencyIndex, 0);
    GpuJdhSetJobBarrierEncode(job, emit.jobBarrier ? GPU_JDH_JOB_BARRIER_SET : GPU_JDH_JOB_BARRIER_NONE, 0);
    GpuJdhSetSuppressPrefetchEncode(job, emit.suppressPrefetch ? GPU_JDH_SUPPRESS_PREFETCH : GPU_JDH_PREFETCH, 0);
}

}  // namespace

// Returns 0 on failure, which the Emit methods turn into EC_OUT_OF_DEVICE_MEMORY. The job is
// cleared first, so fields that no later encode sets read as zero.
uint64_t AllocNullJob(CommandMemAllocator& memory, const JobEmitInfo& emit)
{
    const uint64_t job = memory.AllocSameVa(NULL_JOB_BYTES, 64, DEV_MEM_TYPE_CMD_SAME_VA);
    if (job == 0) {
        return LogFail(0, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "Allocate nulljob memory failed.");
    }
    (void)memset_s(reinterpret_cast<void*>(job), NULL_JOB_BYTES, 0, NULL_JOB_BYTES);
    // Needs no pool, as this encoder only fills in the header and never emits.
    JobEncoder encoder(nullptr, reinterpret_cast<void*>(job), NULL_JOB_BYTES, 0);
    WriteHeader(encoder, emit);
    return job;
}

ErrorCode Dma::Emit(CommandMemAllocator& memory, CommandListPool& pool, const JobEmitInfo& emit) const
{
    constexpr uint64_t piece = DescLayout::DmaCmd::MAX_BYTES;
    uint64_t pieces = 0;
    for (uint32_t r = 0; r < m_count; ++r) {
        // Rounds up per region: a region of two and a half pieces counts 3, an empty one 0. The
        // total must equal the number of commands the loop below writes, because it sizes the
        // list.
        pieces += m_regions[r].size / piece + (m_regions[r].size % piece != 0 ? 1 : 0);
    }
    // With nothing to copy no job is emitted, so emit.chainEnd has no effect in that case.
    if (pieces == 0) {
        return EC_SUCCESS;
    }
    const uint64_t commands = memory.AllocSameVa(pieces * DescLayout::DmaCmd::BYTES, OCTAWORD,
                                                 DEV_MEM_TYPE_CMD_SAME_VA);
    if (commands == 0) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    GpuDmaCmd* list = reinterpret_cast<GpuDmaCmd*>(commands);
    (void)memset_s(list, pieces * DescLayout::DmaCmd::BYTES, 0, pieces * DescLayout::DmaCmd::BYTES);
    // Runs on across regions, so the commands lie densely in one list that can be cut into jobs
    // without regard to region borders.
    uint64_t n = 0;
    for (uint32_t r = 0; r < m_count; ++r) {
        const BufferCopy& region = m_regions[r];
        for (uint64_t done = 0; done < region.size; done += piece, ++n) {
            const uint64_t left = region.size - done;
            GpuDmaCmdSetDmaDstAddr(&list[n], m_dst + region.dstOffset + done);
            GpuDmaCmdSetDmaSrcAddr(&list[n], m_src + region.srcOffset + done);
            GpuDmaCmdSetDmaSize(&list[n], left < piece ? left : piece);
        }
    }
    namespace DmaLayout = DescLayout::Fcp::Dma;
    for (uint64_t first = 0; first < pieces; first += MAX_DMA_PIECES) {
        // Each job points at its own slice of the list. Stepping by one octaword per piece relies
        // on a copy command being exactly 16 bytes.
        const uint64_t count = pieces - first < MAX_DMA_PIECES ? pieces - first : MAX_DMA_PIECES;
        const uint64_t job = AllocNullJob(memory, emit);
        if (job == 0) {
            return EC_OUT_OF_DEVICE_MEMORY;
        }
        JobEncoder encoder(&pool, reinterpret_cast<void*>(job), NULL_JOB_BYTES, 0);
        EncUtil::SetDesc<DmaLayout::Word0>(
            encoder, DmaLayout::Word0::Pack(GPU_FCP_CMD_ENABLED, GPU_FCP_CMD_DMA, (commands + first * OCTAWORD) / OCTAWORD),
            GpuJdhGetFcpCmdStOffset(0));
        EncUtil::SetDesc<DmaLayout::Word1>(encoder, DmaLayout::Word1::Pack(static_cast<unsigned>(count)),
                                     GpuJdhGetFcpCmdStOffset(0));
        // Earlier jobs must not end the chain, or the remaining pieces would fall outside it.
        const bool last = first + count >= pieces;
        encoder.Emit(emit.channel, job, last && emit.chainEnd, m_name);
    }
    return EC_SUCCESS;
}

ErrorCode BufferClear::Emit(CommandMemAllocator& memory, CommandListPool& pool, const JobEmitInfo& emit) const
{
    namespace Clear = DescLayout::Fcp::Bufclear;
    // Fills whole words only: a size of 10 bytes gives 2 words and leaves the last 2 bytes alone,
    // and a size below 4 emits no job.
    const uint64_t words = m_size / 4;
    for (uint64_t done = 0; done < words; done += Clear::MAX_WORDS) {
        const uint64_t count = words - done < Clear::MAX_WORDS ? words - done : Clear::MAX_WORDS;
        const uint64_t job = AllocNullJob(memory, emit);
        if (job == 0) {
            return EC_OUT_OF_DEVICE_MEMORY;
        }
        JobEncoder encoder(&pool, reinterpret_cast<void*>(job), NULL_JOB_BYTES, 0);
        // The destination is encoded in words, so it must be four-byte aligned; the division would
        // drop any lower bits.
        EncUtil::SetDesc<Clear::Word0>(
            encoder, Clear::Word0::Pack(GPU_FCP_CMD_ENABLED, GPU_FCP_CMD_BUFFER_CLEAR, (m_dst + done * 4) / 4),
            GpuJdhGetFcpCmdStOffset(0));
        EncUtil::SetDesc<Clear::Word1>(encoder, Clear::Word1::Pack(m_value, static_cast<unsigned>(count)),
                                       GpuJdhGetFcpCmdStOffset(0));
        const bool last = done + count >= words;
        encoder.Emit(emit.channel, job, last && emit.chainEnd, "fill buffer");
    }
    return EC_SUCCESS;
}

ErrorCode DispatchIndirect::Emit(CommandMemAllocator& memory, CommandListPool& pool, const JobEmitInfo& emit) const
{
    // PLACEHOLDER (FCP job builders): the records the FCP reads for this
    // function (its input buffer, the dimension computation over the core
    // count and the output placement) are the FCP builders' to fix; the
    // job carries the function, one input of the three counts and one
    // output over the stored job's dimension words.
    const uint64_t job = AllocNullJob(memory, emit);
    if (job == 0) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    // One block holds the command, its output record and the input descriptor. The extra octaword
    // leaves room for rounding the descriptor's address up.
    const uint64_t records = memory.AllocSameVa(
        DescLayout::FcpCmd::BYTES + DescLayout::FcpOutCmd::BYTES + OCTAWORD + DescLayout::FcpCsharp::BYTES, OCTAWORD,
        DEV_MEM_TYPE_CMD_SAME_VA);
    if (records == 0) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    const uint64_t recordBytes =
        DescLayout::FcpCmd::BYTES + DescLayout::FcpOutCmd::BYTES + OCTAWORD + DescLayout::FcpCsharp::BYTES;
    (void)memset_s(reinterpret_cast<void*>(records), recordBytes, 0, recordBytes);
    GpuFcpCmd* command = reinterpret_cast<GpuFcpCmd*>(records);
    GpuFcpOutCmd* output = reinterpret_cast<GpuFcpOutCmd*>(records + DescLayout::FcpCmd::BYTES);
    // If the two records end 8 bytes past a 16-byte boundary, the descriptor starts 8 bytes
    // further on, still within the spare octaword.
    const uint64_t csharpAddress =
        Utils::Pow2U64RoundUp(records + DescLayout::FcpCmd::BYTES + DescLayout::FcpOutCmd::BYTES, OCTAWORD);
    GpuFcpCsharp* csharp = reinterpret_cast<GpuFcpCsharp*>(csharpAddress);
    GpuFcpCsharpSetAddress(csharp, m_indirect);
    GpuFcpCsharpSetSize(csharp, 1);
    // Address and size are in octawords, so the stored job must be 16-byte aligned. The patch
    // begins one octaword into it and covers 32 / 16 = 2, which makes the total size below 1 + 2 =
    // 3.
    GpuFcpOutCmdSetDmaOutAddr(output, (m_storedCjd + PATCH_OFFSET) / OCTAWORD);
    GpuFcpOutCmdSetDmaOutSize(output, PATCH_BYTES / OCTAWORD);
    GpuFcpCmdSetInputSize(command, 1);
    GpuFcpCmdSetNumOutput(command, 1);
    GpuFcpCmdSetDmaOutSize(command, PATCH_BYTES / OCTAWORD);
    GpuFcpCmdSetTotalSize(command, 1 + PATCH_BYTES / OCTAWORD);
    GpuFcpCmdSetOutputCmdAddr(command, reinterpret_cast<uint64_t>(output));
    (void)m_coreCount;

    namespace Program = DescLayout::Fcp::_Fcp;
    JobEncoder encoder(&pool, reinterpret_cast<void*>(job), NULL_JOB_BYTES, 0);
    EncUtil::SetDesc<Program::Word0>(encoder,
                                  Program::Word0::Pack(GPU_FCP_CMD_ENABLED, GPU_FCP_CMD_PROGRAM,
                                                    GPU_FCP_TYPE_DISPATCH_INDIRECT, 1U, 1U, 0U),
                                  GpuJdhGetFcpCmdStOffset(0));
    // The job words take only the low 32 bits of the two record addresses.
    GpuFcpSetFcpCmdAddrEncode(encoder, ToLo32Bit(records), GpuJdhGetFcpCmdStOffset(0));
    GpuFcpSetCsharpAddrEncode(encoder, ToLo32Bit(csharpAddress), GpuJdhGetFcpCmdStOffset(0));
    // A single job does the whole patch, so the caller's chain end applies to it directly.
    encoder.Emit(emit.channel, job, emit.chainEnd, "dispatch indirect");
    return EC_SUCCESS;
}

}  // namespace Core::Fcp
