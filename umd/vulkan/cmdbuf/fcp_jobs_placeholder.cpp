#include "umd/vulkan/cmdbuf/fcp_jobs_placeholder.h"

#include "umd/desc/fcp.h"
#include "umd/desc/jdh.h"
#include "umd/desc/payload_encoder.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"

namespace Core::Fcp {

namespace {

using JobEncoder = PayloadEncoder<2, CommandListPool>;

constexpr uint64_t MAX_DMA_PIECES = 1024;
constexpr uint64_t OCTAWORD = 16;

void WriteHeader(JobEncoder& job, const JobEmitInfo& emit)
{
    GpuJdhSetJobTypeEncode(job, GPU_JDH_JOB_TYPE_NULL, 0);
    GpuJdhSetJobIndexEncode(job, emit.jobIndex, 0);
    GpuJdhSetJobDependencyIndex1Encode(job, emit.dependencyIndex, 0);
    GpuJdhSetJobBarrierEncode(job, emit.jobBarrier ? GPU_JDH_JOB_BARRIER_SET : GPU_JDH_JOB_BARRIER_NONE, 0);
    GpuJdhSetSuppressPrefetchEncode(job, emit.suppressPrefetch ? GPU_JDH_SUPPRESS_PREFETCH : GPU_JDH_PREFETCH, 0);
}

}  // namespace

uint64_t AllocNullJob(CommandMemAllocator& memory, const JobEmitInfo& emit)
{
    const uint64_t job = memory.AllocSameVa(NULL_JOB_BYTES, 64, 31);
    if (job == 0) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "Allocate nulljob memory failed.");
        return 0;
    }
    (void)memset_s(reinterpret_cast<void*>(job), NULL_JOB_BYTES, 0, NULL_JOB_BYTES);
    JobEncoder encoder(nullptr, reinterpret_cast<void*>(job), NULL_JOB_BYTES, 0);
    WriteHeader(encoder, emit);
    return job;
}

ErrorCode Dma::Emit(CommandMemAllocator& memory, CommandListPool& pool, const JobEmitInfo& emit) const
{
    const uint64_t pieces = (m_size + DescLayout::DmaCmd::MAX_BYTES - 1) / DescLayout::DmaCmd::MAX_BYTES;
    if (pieces == 0) {
        return EC_SUCCESS;
    }
    const uint64_t commands = memory.AllocSameVa(pieces * DescLayout::DmaCmd::BYTES, OCTAWORD, 31);
    if (commands == 0) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    GpuDmaCmd* list = reinterpret_cast<GpuDmaCmd*>(commands);
    (void)memset_s(list, pieces * DescLayout::DmaCmd::BYTES, 0, pieces * DescLayout::DmaCmd::BYTES);
    for (uint64_t i = 0; i < pieces; ++i) {
        const uint64_t done = i * DescLayout::DmaCmd::MAX_BYTES;
        const uint64_t left = m_size - done;
        GpuDmaCmdSetDmaDstAddr(&list[i], m_dst + done);
        GpuDmaCmdSetDmaSrcAddr(&list[i], m_src + done);
        GpuDmaCmdSetDmaSize(&list[i], left < DescLayout::DmaCmd::MAX_BYTES ? left : DescLayout::DmaCmd::MAX_BYTES);
    }
    namespace DmaLayout = DescLayout::Fcp::Dma;
    for (uint64_t first = 0; first < pieces; first += MAX_DMA_PIECES) {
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
        const bool last = first + count >= pieces;
        encoder.Emit(emit.channel, job, last && emit.chainEnd, m_name);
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
    const uint64_t records = memory.AllocSameVa(
        DescLayout::FcpCmd::BYTES + DescLayout::FcpOutCmd::BYTES + OCTAWORD + DescLayout::FcpCsharp::BYTES, OCTAWORD, 31);
    if (records == 0) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    const uint64_t recordBytes =
        DescLayout::FcpCmd::BYTES + DescLayout::FcpOutCmd::BYTES + OCTAWORD + DescLayout::FcpCsharp::BYTES;
    (void)memset_s(reinterpret_cast<void*>(records), recordBytes, 0, recordBytes);
    GpuFcpCmd* command = reinterpret_cast<GpuFcpCmd*>(records);
    GpuFcpOutCmd* output = reinterpret_cast<GpuFcpOutCmd*>(records + DescLayout::FcpCmd::BYTES);
    const uint64_t csharpAddress =
        (records + DescLayout::FcpCmd::BYTES + DescLayout::FcpOutCmd::BYTES + OCTAWORD - 1) / OCTAWORD * OCTAWORD;
    GpuFcpCsharp* csharp = reinterpret_cast<GpuFcpCsharp*>(csharpAddress);
    GpuFcpCsharpSetAddress(csharp, m_indirect);
    GpuFcpCsharpSetSize(csharp, 1);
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
    GpuFcpSetFcpCmdAddrEncode(encoder, ToLo32Bit(records), GpuJdhGetFcpCmdStOffset(0));
    GpuFcpSetCsharpAddrEncode(encoder, ToLo32Bit(csharpAddress), GpuJdhGetFcpCmdStOffset(0));
    encoder.Emit(emit.channel, job, emit.chainEnd, "dispatch indirect");
    return EC_SUCCESS;
}

}  // namespace Core::Fcp
