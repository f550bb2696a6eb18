// Recording through the encoders and executing on the emulated device: the
// command lists go through a hardware queue's ring like any submission, and
// the test reads back the queue's descriptor memory and GPU memory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <memory>

#include "platform/kmd/kmd_model.h"
#include "umd/base/base_context.h"
#include "umd/base/tri_queue.h"
#include "umd/desc/bjd.h"
#include "umd/desc/cjd.h"
#include "umd/desc/fcp.h"
#include "umd/desc/payload_encoder.h"
#include "umd/desc/svd_cfd.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/mmngr/tests/mmngr_test_device.h"
#include "umd/vulkan/cmdlist/command_list_pool.h"
#include "umd/vulkan/cmdlist/fcp_builder.h"
#include "umd/vulkan/cmdlist/set_value_job.h"
#include "umd/vulkan/cmdlist/tests/model_queue_fixture.h"

namespace {

using JobEncoder = Core::PayloadEncoder<2, Core::CommandListPool>;

class ModelExecution : public ModelQueueFixture {
protected:
    std::vector<uint8_t> Tcm(uint32_t offset, size_t size)
    {
        std::vector<uint8_t> out(size);
        EXPECT_TRUE(KmdModelQueueTcm(queueId, offset, out.data(), size));
        return out;
    }
};

}  // namespace

TEST_F(ModelExecution, RecordedInstructionsReachDescriptorMemoryAndGpuMemory)
{
    // Source bytes for a load into descriptor memory.
    for (int i = 0; i < 32; ++i) {
        Cpu(0x100)[i] = static_cast<uint8_t>(0xA0 + i);
    }
    // A binning job's fields in the command area at TCM bit 0, one group.
    enc->BeginSetDesc(4);
    GpuJdhSetJobIndexEncode(*enc, 11u, 0);
    GpuBjdSetDrawCountEncode(*enc, 1u, 0);
    EncUtil::SetDesc<DescLayout::Bjd::VertexCountFirstIndex>(
        *enc, DescLayout::Bjd::VertexCountFirstIndex::Pack(3, 5), 0);
    EncUtil::SetDesc<DescLayout::Bjd::FirstIndexVertexOffset>(
        *enc, DescLayout::Bjd::FirstIndexVertexOffset::Pack(5, 0xFFFFFFFFu), 0);
    enc->EndSetDesc();
    enc->LoadFromMem(gpu + 0x100, 1024, 32);
    enc->Barrier(Core::CQ::BARRIER_AFTER_LOAD);
    // Store the binning job out to memory, as the command area does before
    // emitting it.
    const auto store = Core::CQ::LdStWords(gpu + 0x1000, 0, DescLayout::Bjd::BYTES, false);
    pool->PutWords(store.data(), 4);
    enc->Barrier(Core::CQ::BARRIER_AFTER_STORE);
    pool->EndCommandList(true);
    Submit();

    EXPECT_EQ(KmdModelQueueCpFault(queueId), 0u);
    std::vector<uint8_t> header = Tcm(16, 8);
    EXPECT_EQ(header[2], 11u);   // JobIndex at bit 144
    std::vector<uint8_t> draw = Tcm(36, 32);
    const uint8_t expect[] = {1, 0, 0, 0};
    EXPECT_EQ(memcmp(draw.data(), expect, 4), 0);   // DrawCount at bit 288
    uint32_t words[4];
    memcpy(words, Tcm(56, 16).data(), 16);
    EXPECT_EQ(words[0], 3u);            // VertexCount
    EXPECT_EQ(words[1], 5u);            // FirstIndex
    EXPECT_EQ(words[2], 0xFFFFFFFFu);   // VertexOffset
    EXPECT_EQ(Tcm(1024, 32), std::vector<uint8_t>(Cpu(0x100), Cpu(0x100) + 32));
    // The stored copy in GPU memory has the same bytes as the TCM.
    EXPECT_EQ(std::vector<uint8_t>(Cpu(0x1000), Cpu(0x1000) + DescLayout::Bjd::BYTES),
              Tcm(0, DescLayout::Bjd::BYTES));
}

TEST_F(ModelExecution, EmittedJobsCopyClearAndSetMemory)
{
    for (int i = 0; i < 64; ++i) {
        Cpu(0x2000)[i] = static_cast<uint8_t>(i + 1);
    }
    memset(Cpu(0x3000), 0x5A, 64);

    // An FCP DMA job: two copies in a 16-byte aligned command list.
    GpuDmaCmd* dma = reinterpret_cast<GpuDmaCmd*>(Cpu(0x400));
    GpuDmaCmdSetDmaDstAddr(&dma[0], gpu + 0x2800);
    GpuDmaCmdSetDmaSrcAddr(&dma[0], gpu + 0x2000);
    GpuDmaCmdSetDmaSize(&dma[0], 24);
    GpuDmaCmdSetDmaDstAddr(&dma[1], gpu + 0x2900);
    GpuDmaCmdSetDmaSrcAddr(&dma[1], gpu + 0x2020);
    GpuDmaCmdSetDmaSize(&dma[1], 8);
    using namespace DescLayout::Fcp;
    JobEncoder job(pool.get(), Cpu(0x500), DescLayout::Jdh::BYTES, 0);
    GpuJdhSetJobTypeEncode(job, GPU_JDH_JOB_TYPE_NULL, 0);
    GpuJdhSetJobIndexEncode(job, 10u, 0);
    EncUtil::SetDesc<Dma::Word0>(job, Dma::Word0::Pack(GPU_FCP_CMD_ENABLED, GPU_FCP_CMD_DMA, (gpu + 0x400) >> 4),
                                 GpuJdhGetFcpCmdStOffset(0));
    EncUtil::SetDesc<Dma::Word1>(job, Dma::Word1::Pack(2), GpuJdhGetFcpCmdStOffset(0));
    job.Emit(Gpu::EMIT_CHANNEL_TRANSFER, gpu + 0x500, false, "dma");

    // A buffer clear of five words, after the copy.
    job.SetCmdArea(Cpu(0x540), DescLayout::Jdh::BYTES, 0);
    GpuJdhSetJobIndexEncode(job, 11u, 0);
    GpuJdhSetJobDependencyIndex1Encode(job, 10u, 0);
    EncUtil::SetDesc<Bufclear::Word0>(
        job, Bufclear::Word0::Pack(GPU_FCP_CMD_ENABLED, GPU_FCP_CMD_BUFFER_CLEAR, (gpu + 0x3004) >> 2), 0);
    EncUtil::SetDesc<Bufclear::Word1>(job, Bufclear::Word1::Pack(0xDEADBEEFu, 5), 0);
    job.Emit(Gpu::EMIT_CHANNEL_TRANSFER, gpu + 0x540, false, "clear");

    // A set-value job writing an immediate value, then a cache flush.
    job.SetCmdArea(Cpu(0x600), DescLayout::Svd::BYTES, 0);
    GpuJdhSetJobTypeEncode(job, GPU_JDH_JOB_TYPE_SET_VALUE, 0);
    GpuJdhSetJobBarrierEncode(job, GPU_JDH_JOB_BARRIER_SET, 0);
    GpuSvdSetWritePointerEncode(job, gpu + 0x3800, 0);
    GpuSvdSetValueDescriptorEncode(job, GPU_SVD_VALUE_IMMEDIATE, 0);
    GpuSvdSetImmediateValueEncode(job, 0x0123456789ABCDEFUL, 0);
    job.Emit(Gpu::EMIT_CHANNEL_BINNING, gpu + 0x600, false, "set value");
    job.SetCmdArea(Cpu(0x640), DescLayout::Cfd::BYTES, 0);
    GpuJdhSetJobTypeEncode(job, GPU_JDH_JOB_TYPE_CACHE_FLUSH, 0);
    GpuJdhSetJobIndexEncode(job, 3u, 0);
    EncUtil::SetDesc<DescLayout::Cfd::Flags>(job, 0x100Cu, 0);
    job.Emit(Gpu::EMIT_CHANNEL_COMPUTE, gpu + 0x640, true, "flush");
    pool->EndCommandList(true);
    Submit();

    ASSERT_EQ(KmdModelQueueCpFault(queueId), 0u);
    EXPECT_EQ(memcmp(Cpu(0x2800), Cpu(0x2000), 24), 0);
    EXPECT_EQ(Cpu(0x2800)[24], 0u);
    EXPECT_EQ(memcmp(Cpu(0x2900), Cpu(0x2020), 8), 0);
    uint32_t cleared[7];
    memcpy(cleared, Cpu(0x3000), sizeof(cleared));
    EXPECT_EQ(cleared[0], 0x5A5A5A5Au);
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(cleared[i], 0xDEADBEEFu) << i;
    }
    EXPECT_EQ(cleared[6], 0x5A5A5A5Au);
    uint64_t value = 0;
    memcpy(&value, Cpu(0x3800), 8);
    EXPECT_EQ(value, 0x0123456789ABCDEFUL);

    KmdModelJob jobs[8];
    ASSERT_EQ(KmdModelQueueJobs(queueId, jobs, 8), 4u);
    EXPECT_EQ(jobs[0].channel, 3u);
    EXPECT_EQ(jobs[0].fcpCommand, 1u);
    EXPECT_EQ(jobs[1].fcpCommand, 2u);
    EXPECT_EQ(jobs[2].type, 1u);
    EXPECT_EQ(jobs[3].type, 2u);
    EXPECT_EQ(jobs[3].cacheFlushFlags, 0x100Cu);
    uint64_t addresses[4];
    int chainEnds[4];
    ASSERT_EQ(KmdModelQueueEmits(queueId, 3, addresses, chainEnds, 4), 2u);
    EXPECT_EQ(addresses[1], gpu + 0x540);
    // The pool ended the transfer chain when the channel changed.
    EXPECT_EQ(chainEnds[1], 1);
}

TEST_F(ModelExecution, MalformedListFaultsTheQueueNotTheProcess)
{
    const uint32_t bad[] = {Core::CQ::GetSetDescHeader(1), Core::CQ::SetDescWords(60, 8, 1U)[0], 1, 0};
    pool->PutWords(bad, 4);
    pool->EndCommandList(true);
    Submit();
    EXPECT_EQ(KmdModelQueueCpFault(queueId), 5u);   // a field across a 64-bit word
    uint32_t readIndex = 0;
    uint32_t writeIndex = 0;
    ASSERT_TRUE(KmdModelQueueIndices(queueId, &readIndex, &writeIndex));
    EXPECT_NE(readIndex, writeIndex);   // the faulting entry is not consumed
    // The driver's recovery restarts the queue and its front end.
    triple->RecoverError();
    KmdModelPump();
    EXPECT_EQ(KmdModelQueueCpFault(queueId), 0u);
}

// A clear's partial words at either end are copied from a pattern block:
// on the device, every byte of the range takes the value's byte of its
// position in a word and no byte around it changes.
TEST_F(ModelExecution, UnalignedClearsWriteTheirRangeAndNothingAroundIt)
{
    struct Case {
        uint64_t offset;
        uint64_t bytes;
    };
    const uint32_t value = 0xA1B2C3D4u;
    uint8_t pattern[4];
    memcpy(pattern, &value, 4);
    const Case cases[] = {{0x3001, 1}, {0x3102, 2}, {0x3203, 3}, {0x3301, 3}, {0x3403, 9},
                          {0x3500, 10}, {0x3602, 13}, {0x3703, 3}, {0x3804, 8}};
    memset(Cpu(0x3000), 0xEE, 0x1000);
    Core::JobEmitInfo emit;
    emit.channel = Gpu::EMIT_CHANNEL_TRANSFER;
    for (const Case& c : cases) {
        ASSERT_EQ(Core::Fcp::BufferClear(value, gpu + c.offset, c.bytes, "").Emit(cmd, *pool, emit), EC_SUCCESS);
    }
    pool->EndCommandList(true);
    Submit();
    ASSERT_EQ(KmdModelQueueCpFault(queueId), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        const uint64_t area = c.offset & ~0xFFULL;
        for (uint64_t at = area; at < area + 0x40; ++at) {
            const bool inside = at >= c.offset && at < c.offset + c.bytes;
            EXPECT_EQ(Cpu(at)[0], inside ? pattern[at % 4] : 0xEE) << "byte " << at - area;
        }
    }
}

TEST_F(ModelExecution, ASetValueJobWritesItsImmediateValue)
{
    memset(Cpu(0x3900), 0xEE, 16);
    const Core::SetValueJobBuilder::Config config = {gpu + 0x3904, GPU_SVD_VALUE_IMMEDIATE, 1, GPU_SVD_INTERRUPT_OFF,
                                                     0};
    Core::JobEmitInfo emit;
    emit.channel = Gpu::EMIT_CHANNEL_TRANSFER;
    emit.jobIndex = 7;
    emit.chainEnd = true;
    ASSERT_EQ(Core::SetValueJobBuilder(config, "").Emit(emit, *pool, cmd), EC_SUCCESS);
    pool->EndCommandList(true);
    Submit();
    ASSERT_EQ(KmdModelQueueCpFault(queueId), 0u);
    uint64_t value = 0;
    memcpy(&value, Cpu(0x3904), 8);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(Cpu(0x3903)[0], 0xEE);
    EXPECT_EQ(Cpu(0x390C)[0], 0xEE);
    KmdModelJob jobs[2];
    ASSERT_EQ(KmdModelQueueJobs(queueId, jobs, 2), 1u);
    EXPECT_EQ(jobs[0].type, 1u);
}
