// Buffer copies, updates and fills recorded by a command buffer and run on
// the emulated command processor: the FCP jobs move exactly the bytes the
// command asks for; protected buffers go to the transfer builders; a fill
// outside its buffer is the buffer's error.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/kmd/kmd_model.h"
#include "platform/uapi/kmd_abi.h"
#include "recording_fixture.h"
#include "umd/desc/fcp.h"
#include "umd/desc/jdh.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/vulkan/device/queue.h"
#include "umd/vulkan/transfer/transfer_routing.h"

namespace {

constexpr uint8_t UNTOUCHED = 0xEE;

class TransferRoutingTest : public RecordingTest {
protected:
    void SetUp() override
    {
        RecordingTest::SetUp();
        VkQueue queue = VK_NULL_HANDLE;
        ASSERT_NO_FATAL_FAILURE(OpenFirstQueue(queue, m_triple, m_queueId));
    }

    // A buffer in GPU memory the test reads through the same address,
    // filled with UNTOUCHED.
    Core::Buffer MakeBuffer(uint64_t size, uint32_t createFlags = 0)
    {
        Core::Buffer buffer;
        buffer.address = Impl().GetCommandMemAllocator()->AllocSameVa(size, 64, Core::DEV_MEM_TYPE_CMD_SAME_VA);
        EXPECT_NE(buffer.address, 0u);
        buffer.size = size;
        buffer.createFlags = createFlags;
        if (buffer.address != 0) {
            memset(Bytes(buffer), UNTOUCHED, size);
        }
        return buffer;
    }
    static uint8_t* Bytes(const Core::Buffer& buffer) { return reinterpret_cast<uint8_t*>(buffer.address); }

    // Ends the buffer and runs it on the device queue.
    void Run()
    {
        ASSERT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
        SubmitToRing(*Impl().GetCommandListPool(), *m_triple);
        ASSERT_EQ(KmdModelQueueCpFault(m_queueId), 0u);
    }

    // Bytes [from, to) of the buffer that differ from `value`.
    static size_t CountNot(const Core::Buffer& buffer, uint64_t from, uint64_t to, uint8_t value)
    {
        size_t n = 0;
        for (uint64_t i = from; i < to; ++i) {
            n += Bytes(buffer)[i] != value ? 1 : 0;
        }
        return n;
    }

    size_t TransferEmits() { return CountEmits(3); }
    size_t CountEmits(uint32_t channel)
    {
        size_t n = 0;
        for (const Instruction& inst : Recorded()) {
            n += inst.opCode == Core::CQ::Cmd::Emit::opCode &&
                         Core::CQ::GetField<Core::CQ::Cmd::Header::SubChannelType>(inst.words[0]) == channel
                     ? 1
                     : 0;
        }
        return n;
    }

    Base::TriQueue* m_triple = nullptr;
    uint32_t m_queueId = 0;
};

TEST_F(TransferRoutingTest, AnUpdateWritesAtMost65536Bytes)
{
    const Core::Buffer buffer = MakeBuffer(80000);
    std::vector<uint8_t> data(70000);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    Core::UpdateBuffer(Front(), buffer, 0, data.size(), data.data());
    EXPECT_EQ(TransferEmits(), 1u);
    EXPECT_EQ(Impl().JobIndex(Gpu::EMIT_CHANNEL_TRANSFER), Core::JOB_INDEX_START + 1);
    Run();

    EXPECT_EQ(memcmp(Bytes(buffer), data.data(), 65536), 0);
    EXPECT_EQ(CountNot(buffer, 65536, 80000, UNTOUCHED), 0u);
    KmdModelJob jobs[4] = {};
    ASSERT_EQ(KmdModelQueueJobs(m_queueId, jobs, 4), 1u);
    EXPECT_EQ(jobs[0].channel, 3u);
    EXPECT_EQ(jobs[0].index, Core::JOB_INDEX_START);
    EXPECT_EQ(jobs[0].fcpCommand, static_cast<uint32_t>(GPU_FCP_CMD_DMA));
}

TEST_F(TransferRoutingTest, FillsCoverWhatTheyAskForRoundedToWords)
{
    struct Case {
        const char* name;
        uint64_t bufferSize, offset, size, filledFrom, filledTo;
    } cases[] = {
        {"whole size of 1,023 bytes", 1023, 0, VK_WHOLE_SIZE, 0, 1020},
        {"100 bytes at 952 of 1,000: the 48 left", 1000, 952, 100, 952, 1000},
        {"whole size at 952 of 1,002", 1002, 952, VK_WHOLE_SIZE, 952, 1000},
        {"a size within the buffer is used as given", 1000, 8, 40, 8, 48},
    };
    std::vector<Core::Buffer> buffers;
    for (const Case& c : cases) {
        buffers.push_back(MakeBuffer(c.bufferSize));
        Core::FillBuffer(Front(), buffers.back(), c.offset, c.size, 0xA5A5A5A5U);
    }
    EXPECT_EQ(TransferEmits(), 4u);
    Run();
    for (size_t i = 0; i < buffers.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CountNot(buffers[i], c.filledFrom, c.filledTo, 0xA5), 0u);
        EXPECT_EQ(CountNot(buffers[i], 0, c.filledFrom, UNTOUCHED), 0u);
        EXPECT_EQ(CountNot(buffers[i], c.filledTo, c.bufferSize, UNTOUCHED), 0u);
    }
}

TEST_F(TransferRoutingTest, CopiesOfUnprotectedBuffersAreOneDmaJobForAllRegions)
{
    const Core::Buffer src = MakeBuffer(4096);
    const Core::Buffer dst = MakeBuffer(4096);
    for (uint32_t i = 0; i < 4096; ++i) {
        Bytes(src)[i] = static_cast<uint8_t>(i);
    }
    const Core::BufferCopy regions[] = {{0, 100, 16}, {1000, 2000, 300}, {7, 7, 0}};
    Core::CopyBuffer(Front(), src, dst, 3, regions);
    EXPECT_EQ(TransferEmits(), 1u);
    Run();
    EXPECT_EQ(memcmp(Bytes(dst) + 100, Bytes(src), 16), 0);
    EXPECT_EQ(memcmp(Bytes(dst) + 2000, Bytes(src) + 1000, 300), 0);
    EXPECT_EQ(CountNot(dst, 0, 100, UNTOUCHED) + CountNot(dst, 116, 2000, UNTOUCHED) +
                  CountNot(dst, 2300, 4096, UNTOUCHED),
              0u);
}

// A fill of 4 GiB or more goes out as clears the 32-bit counts can hold,
// together covering the whole range once.
TEST_F(TransferRoutingTest, AFillOfFiveGiBIsClearedWhole)
{
    Core::Buffer huge;
    huge.address = 0x10000000000ULL;   // never run: only the recorded jobs are read
    huge.size = 5ULL << 30;
    Core::FillBuffer(Front(), huge, 0, VK_WHOLE_SIZE, 0x01020304U);
    EXPECT_EQ(Impl().GetErrorState(), EC_SUCCESS);
    uint64_t next = huge.address;
    size_t jobs = 0;
    for (const Instruction& inst : Recorded()) {
        if (inst.opCode != Core::CQ::Cmd::Emit::opCode ||
            Core::CQ::GetField<Core::CQ::Cmd::Header::SubChannelType>(inst.words[0]) != 3) {
            continue;
        }
        const void* job = reinterpret_cast<const void*>(EmitAddress(inst));
        namespace Clear = DescLayout::Fcp::Bufclear;
        EXPECT_EQ(DescLayout::Load<Clear::BufDstAddr>(job) << 2, next) << jobs;
        EXPECT_EQ(DescLayout::Load<Clear::BufClearValue>(job), 0x01020304u);
        next += (DescLayout::Load<Clear::BufSize>(job) + 1) * 4;
        ++jobs;
    }
    EXPECT_EQ(next, huge.address + huge.size);
    EXPECT_EQ(jobs, 40u);   // 128 MiB per job
}

// A protected buffer on either side, or a protected destination of an
// update or fill, goes to the transfer builders: no further FCP job.
// Those builders record nothing yet, so the recording fails.
TEST_F(TransferRoutingTest, ProtectedBuffersTakeTheTransferBuilders)
{
    const Core::Buffer plain = MakeBuffer(256);
    const Core::Buffer guarded = MakeBuffer(256, VK_BUFFER_CREATE_PROTECTED_BIT);
    const Core::BufferCopy region{0, 0, 64};
    const uint32_t word = 1;
    Core::CopyBuffer(Front(), plain, plain, 1, &region);
    EXPECT_EQ(TransferEmits(), 1u);
    Core::CopyBuffer(Front(), guarded, plain, 1, &region);
    Core::CopyBuffer(Front(), plain, guarded, 1, &region);
    Core::UpdateBuffer(Front(), guarded, 0, 4, &word);
    Core::FillBuffer(Front(), guarded, 0, 64, 0);
    EXPECT_EQ(TransferEmits(), 1u);
    EXPECT_EQ(Impl().JobIndex(Gpu::EMIT_CHANNEL_TRANSFER), Core::JOB_INDEX_START + 1);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_ERROR_OUT_OF_HOST_MEMORY);
}

// An update whose data cannot be staged in command memory is error 1.
TEST_F(TransferRoutingTest, AnUpdateWithoutCommandMemoryIsError1)
{
    const Core::Buffer buffer = MakeBuffer(256);
    const std::vector<uint8_t> data(256, 1);
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, -1, ENOMEM);
    UseUpCommandMemory(*Impl().GetCommandMemAllocator());
    Core::UpdateBuffer(Front(), buffer, 0, data.size(), data.data());
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, 0, 0);
    EXPECT_EQ(Impl().GetErrorState(), EC_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(TransferEmits(), 0u);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_ERROR_OUT_OF_DEVICE_MEMORY);
}

// A fill that starts at or past the end of its buffer, or inside a word
// (whose clear would start at the word and write the bytes before the
// offset), is the buffer's error: End reports it, the buffer is still
// executable, and nothing later is recorded.
TEST_F(TransferRoutingTest, AFillOutsideTheBufferOrInsideAWordIsReportedByEnd)
{
    const struct {
        uint64_t offset;
        ErrorCode error;
    } cases[] = {{1000, EC_OUT_OF_HOST_MEMORY}, {1004, EC_OUT_OF_HOST_MEMORY}, {950, EC_FAILURE}, {1, EC_FAILURE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        ASSERT_EQ(Begin(), VK_SUCCESS);
        const Core::Buffer buffer = MakeBuffer(1000);
        Core::FillBuffer(Front(), buffer, c.offset, VK_WHOLE_SIZE, 0);
        EXPECT_EQ(Impl().GetErrorState(), c.error);
        const Core::BufferCopy region{0, 0, 16};
        Core::CopyBuffer(Front(), buffer, buffer, 1, &region);
        Core::FillBuffer(Front(), buffer, 0, 16, 0);
        EXPECT_EQ(TransferEmits(), 0u);
        EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_ERROR_OUT_OF_HOST_MEMORY);
        EXPECT_EQ(Impl().GetRecordState(), Core::COMMAND_BUFFER_STATE_EXECUTABLE);
    }
}

}  // namespace
