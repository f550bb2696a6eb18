/*
 * Builds FCP command jobs in command memory and hands them to the command-list pool. A job starts
 * as a zeroed null job from AllocNullJob; EmitFcp or BufferClear::Emit then encodes a program or a
 * buffer-clear command into it through a second encoder that carries the pool, and emits it. The
 * blocks a program command points to come zeroed from AllocCommandData. A failed allocation ends
 * the call with EC_OUT_OF_DEVICE_MEMORY.
 */
#include "umd/vulkan/cmdlist/fcp_builder.h"

#include "umd/desc/jdh.h"
#include "umd/desc/payload_encoder.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/cmdlist/dma_jobs.h"

namespace Core::Fcp {

namespace {

using JobEncoder = PayloadEncoder<2, CommandListPool>;

// Returns the block's address as an integer, or 0 on failure. The same value serves as the CPU
// pointer cleared here and as the address later put into commands, so the memory must be of the
// same-address type. Clearing matters because callers set only some of the fields and the rest
// must read as zero.
uint64_t AllocZeroed(CommandMemAllocator& memory, uint32_t bytes, uint32_t alignment, bool sysCache)
{
    DevMemAllocInfo info = SysCacheInfo();
    const uint64_t block = memory.AllocSameVa(bytes, alignment, DEV_MEM_TYPE_CMD_SAME_VA, sysCache ? &info : nullptr);
    if (block != 0) {
        (void)memset_s(reinterpret_cast<void*>(block), bytes, 0, bytes);
    }
    return block;
}

// The pattern a partial word takes its bytes from: the value at every word
// of a block at least as long as the widest partial piece plus its offset.
constexpr uint32_t PATTERN_BYTES = OCTAWORD;

}  // namespace

void* AllocCommandData(CommandMemAllocator& memory, uint32_t bytes, bool sysCache)
{
    return reinterpret_cast<void*>(AllocZeroed(memory, bytes, OCTAWORD, sysCache));
}

GpuJdh* AllocNullJob(CommandMemAllocator& memory, const JobEmitInfo& emit)
{
    const uint64_t job = AllocZeroed(memory, NULL_JOB_BYTES, NULL_JOB_ALIGNMENT, true);
    if (job == 0) {
        return LogFail<GpuJdh*>(nullptr, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "Allocate nulljob memory failed.");
    }
    // This encoder gets no pool because it only writes fields; the caller emits the job through an
    // encoder of its own.
    JobEncoder encoder(nullptr, reinterpret_cast<void*>(job), NULL_JOB_BYTES, 0);
    GpuJdhSetJobTypeEncode(encoder, GPU_JDH_JOB_TYPE_NULL, 0);
    GpuJdhSetJobDependencyIndex1Encode(encoder, emit.dependencyIndex, 0);
    GpuJdhSetJobIndexEncode(encoder, emit.jobIndex, 0);
    GpuJdhSetJobBarrierEncode(encoder, emit.jobBarrier ? GPU_JDH_JOB_BARRIER_SET : GPU_JDH_JOB_BARRIER_NONE, 0);
    GpuJdhSetSuppressPrefetchEncode(encoder, emit.suppressPrefetch ? GPU_JDH_SUPPRESS_PREFETCH : GPU_JDH_PREFETCH, 0);
    return reinterpret_cast<GpuJdh*>(job);
}

ErrorCode EmitFcp(CommandMemAllocator& memory, CommandListPool& pool, const Config& config, const JobEmitInfo& emit,
                  const char* label)
{
    GpuJdh* job = AllocNullJob(memory, emit);
    if (job == nullptr) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    namespace Program = DescLayout::Fcp::_Fcp;
    // Offset of the FCP command within the null job; each encode below is shifted by it.
    const unsigned bit = GpuJdhGetFcpCmdStOffset(0);
    JobEncoder encoder(&pool, job, NULL_JOB_BYTES, 0);
    EncUtil::SetDesc<Program::Word0>(encoder,
                                     Program::Word0::Pack(GPU_FCP_CMD_ENABLED, GPU_FCP_CMD_PROGRAM, config.fcpType, 1U,
                                                          config.csharpCount, config.pkcCount),
                                     bit);
    GpuFcpSetFcpCmdAddrEncode(encoder, ToLo32Bit(reinterpret_cast<uint64_t>(config.fcpCmd)), bit);
    GpuFcpSetCsharpAddrEncode(encoder, ToLo32Bit(reinterpret_cast<uint64_t>(config.csharp)), bit);
    GpuFcpSetPackCmdAddrEncode(encoder, ToLo32Bit(reinterpret_cast<uint64_t>(config.pkc)), bit);
    encoder.Emit(emit.channel, reinterpret_cast<uint64_t>(job), emit.chainEnd, label, false);
    return EC_SUCCESS;
}

ErrorCode SetupOutputInternal(CommandMemAllocator& memory, GpuFcpCmd*& out, const fcpCmdParam& param)
{
    GpuFcpCmd* command = static_cast<GpuFcpCmd*>(AllocCommandData(memory, DescLayout::FcpCmd::BYTES, true));
    if (command == nullptr) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    // Set before the output command is allocated, so a caller may rely on the record only when
    // EC_SUCCESS is returned.
    out = command;
    GpuFcpCmdSetInputSize(command, param.inputSize);
    GpuFcpCmdSetTotalSize(command, param.totalSize);
    GpuFcpCmdSetDmaOutSize(command, param.dmaOutSize);
    GpuFcpCmdSetNumOutput(command, param.numOutput);
    // An output command is built here only for exactly one output without a given address. In the
    // other cases the caller's address is stored as it is, even when it is 0.
    if (param.numOutput != 1 || param.outputCmdAddr != 0) {
        GpuFcpCmdSetOutputCmdAddr(command, param.outputCmdAddr);
        return EC_SUCCESS;
    }
    GpuFcpOutCmd* output = static_cast<GpuFcpOutCmd*>(AllocCommandData(memory, DescLayout::FcpOutCmd::BYTES, true));
    if (output == nullptr) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    GpuFcpOutCmdSetDmaOutSize(output, param.dmaOutSize);
    GpuFcpOutCmdSetFcpOutputTcmAddr(output, param.fcpOutputTcmAddr);
    // The field counts 16-byte units, so byte address 0x1230 is stored as 0x123. The low four bits
    // are lost, hence the destination must be 16-byte aligned.
    GpuFcpOutCmdSetDmaOutAddr(output, param.dmaOutAddr / OCTAWORD);
    GpuFcpCmdSetOutputCmdAddr(command, reinterpret_cast<uint64_t>(output));
    return EC_SUCCESS;
}

ErrorCode BufferClear::Emit(CommandMemAllocator& memory, CommandListPool& pool, const JobEmitInfo& emit) const
{
    if (m_sizeInBytes == 0) {
        return EC_SUCCESS;
    }
    // Bytes before the first whole word and after the last one.
    const uint64_t end = m_dstAddress + m_sizeInBytes;
    const uint64_t misalign = m_dstAddress % 4;
    // Capped at the size for a range that ends inside its first word. Address 6 with 9 bytes gives
    // head 2, one whole word at 8 and tail 3 at 12; address 5 with 2 bytes gives head 2 and
    // neither words nor tail.
    const uint64_t head = misalign == 0 ? 0 : (4 - misalign < m_sizeInBytes ? 4 - misalign : m_sizeInBytes);
    const uint64_t first = m_dstAddress + head;
    const uint64_t words = (end - first) / 4;
    const uint64_t tail = end - first - words * 4;

    namespace Clear = DescLayout::Fcp::Bufclear;
    const unsigned bit = GpuJdhGetFcpCmdStOffset(0);
    // Runs zero times when the range holds no whole word. For 0x2000001 words it emits two jobs,
    // of 0x2000000 words and of 1, both with the index and dependency from `emit`.
    for (uint64_t done = 0; done < words;) {
        const uint64_t piece = words - done < MAX_WORDS ? words - done : MAX_WORDS;
        GpuJdh* job = AllocNullJob(memory, emit);
        if (job == nullptr) {
            return EC_OUT_OF_DEVICE_MEMORY;
        }
        JobEncoder encoder(&pool, job, NULL_JOB_BYTES, 0);
        // The command takes a word address, not a byte address; `first` is a multiple of 4
        // whenever there are whole words.
        EncUtil::SetDesc<Clear::Word0>(
            encoder, Clear::Word0::Pack(GPU_FCP_CMD_ENABLED, GPU_FCP_CMD_BUFFER_CLEAR, first / 4 + done), bit);
        EncUtil::SetDesc<Clear::Word1>(encoder, Clear::Word1::Pack(m_value, static_cast<unsigned>(piece)), bit);
        done += piece;
        // With a head or tail still to come, the DMA job below has to end the chain instead.
        const bool last = done == words && head == 0 && tail == 0;
        encoder.Emit(emit.channel, reinterpret_cast<uint64_t>(job), last && emit.chainEnd, m_label, false);
    }
    if (head == 0 && tail == 0) {
        return EC_SUCCESS;
    }
    // The buffer-clear command writes whole words only: the partial ones
    // are copied from the value laid out as memory holds it, each byte from
    // the pattern byte of the same position in its word.
    uint32_t* pattern = static_cast<uint32_t*>(AllocCommandData(memory, PATTERN_BYTES, true));
    if (pattern == nullptr) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    for (uint32_t i = 0; i < PATTERN_BYTES / 4; ++i) {
        pattern[i] = m_value;
    }
    BufferCopy regions[2] = {};
    uint32_t count = 0;
    // The source offset equals the misalignment, so a head at address 6 reads pattern bytes 2 and
    // 3. The tail starts on a word boundary and therefore reads from offset 0.
    if (head != 0) {
        regions[count++] = {misalign, m_dstAddress, head};
    }
    if (tail != 0) {
        regions[count++] = {0, end - tail, tail};
    }
    return Dma(0, reinterpret_cast<uint64_t>(pattern), count, regions, m_label).Emit(memory, pool, emit);
}

}  // namespace Core::Fcp
