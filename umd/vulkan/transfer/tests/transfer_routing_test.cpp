// Buffer copies, updates and fills recorded by a command buffer and run on
// the emulated command processor: the FCP jobs move exactly the bytes the
// command asks for; protected buffers go to the transfer builders; a fill
// outside its buffer is the buffer's error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "platform/kmd/kmd_model.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/desc/fcp.h"
#include "umd/desc/jdh.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/device/queue.h"
#include "umd/vulkan/transfer/buffer_transfer.h"
#include "umd/vulkan/transfer/tests/transfer_recording_fixture.h"
#include "umd/vulkan/transfer/tests/transfer_routing_fixture.h"
#include "umd/vulkan/transfer/transfer_routing.h"

namespace {

using TransferRoutingTests::UNTOUCHED;
using TransferRoutingTest = TransferRoutingTests::TransferRoutingRecording<TransferRecordingTest>;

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
        {"whole size of 10 bytes: 2 words", 10, 0, VK_WHOLE_SIZE, 0, 8},
    };
    std::vector<Core::Buffer> buffers;
    for (const Case& c : cases) {
        buffers.push_back(MakeBuffer(c.bufferSize));
        Core::FillBuffer(Front(), buffers.back(), c.offset, c.size, 0xA5A5A5A5U);
    }
    EXPECT_EQ(TransferEmits(), std::size(cases));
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
// update or fill, goes to the compute transfers: no further FCP job.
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
    // One compute job each, between a transfer-to-compute and a compute-
    // to-transfer sync.
    EXPECT_EQ(CountEmits(Gpu::EMIT_CHANNEL_COMPUTE), 4u);
    const std::vector<std::pair<uint32_t, uint32_t>> syncs = Syncs();
    EXPECT_EQ(std::count(syncs.begin(), syncs.end(), std::make_pair(8U, 4U)), 4);
    EXPECT_EQ(std::count(syncs.begin(), syncs.end(), std::make_pair(4U, 8U)), 4);
    EXPECT_EQ(Front().End(), EC_SUCCESS);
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
    EXPECT_EQ(Impl().JobIndex(Gpu::EMIT_CHANNEL_TRANSFER), Core::JOB_INDEX_START);
    EXPECT_EQ(Front().End(), EC_OUT_OF_DEVICE_MEMORY);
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
        ASSERT_EQ(Begin(), EC_SUCCESS);
        const Core::Buffer buffer = MakeBuffer(1000);
        Core::FillBuffer(Front(), buffer, c.offset, VK_WHOLE_SIZE, 0);
        EXPECT_EQ(Impl().GetErrorState(), c.error);
        const Core::BufferCopy region{0, 0, 16};
        Core::CopyBuffer(Front(), buffer, buffer, 1, &region);
        Core::FillBuffer(Front(), buffer, 0, 16, 0);
        EXPECT_EQ(TransferEmits(), 0u);
        EXPECT_EQ(Front().End(), c.error);
        EXPECT_EQ(Impl().GetRecordState(), Core::COMMAND_BUFFER_STATE_EXECUTABLE);
    }
}

// Each copy, update and fill takes the transfer channel's next job index,
// in recording order.
TEST_F(TransferRoutingTest, TransferJobsTakeConsecutiveIndicesOnChannel3)
{
    const Core::Buffer src = MakeBuffer(256);
    const Core::Buffer dst = MakeBuffer(256);
    const Core::BufferCopy first{0, 0, 16};
    const Core::BufferCopy second{16, 16, 16};
    const uint32_t word = 7;
    Core::CopyBuffer(Front(), src, dst, 1, &first);
    Core::CopyBuffer(Front(), src, dst, 1, &second);
    Core::UpdateBuffer(Front(), dst, 32, 4, &word);
    Core::FillBuffer(Front(), dst, 64, 16, 0);
    Run();
    KmdModelJob jobs[8] = {};
    ASSERT_EQ(KmdModelQueueJobs(m_queueId, jobs, 8), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(jobs[i].channel, 3u);
        EXPECT_EQ(jobs[i].index, Core::JOB_INDEX_START + i);
    }
}

// A copy region with nothing to move or outside either buffer is skipped;
// the others are copied, and no byte behind either buffer is written.
TEST_F(TransferRoutingTest, CopyRegionsOutsideEitherBufferAreSkipped)
{
    const Core::Buffer src = MakeBuffer(256, 0, 64);
    const Core::Buffer dst = MakeBuffer(256, 0, 64);
    for (uint32_t i = 0; i < 256 + 64; ++i) {
        Bytes(src)[i] = static_cast<uint8_t>(i + 1);
    }
    const Core::BufferCopy regions[] = {
        {0, 0, 16},     // copied
        {250, 100, 16}, // past the source's end
        {100, 250, 16}, // past the destination's end
        {256, 0, 1},    // starts at the source's end
        {0, 256, 1},    // starts at the destination's end
        {0, 32, 0},     // nothing to move
        {40, 40, 216},  // copied: ends exactly at both ends
    };
    Core::CopyBuffer(Front(), src, dst, std::size(regions), regions);
    EXPECT_EQ(TransferEmits(), 1u);
    Run();
    EXPECT_EQ(memcmp(Bytes(dst), Bytes(src), 16), 0);
    EXPECT_EQ(memcmp(Bytes(dst) + 40, Bytes(src) + 40, 216), 0);
    EXPECT_EQ(CountNot(dst, 16, 40, UNTOUCHED), 0u);
    EXPECT_EQ(CountNot(dst, 256, 256 + 64, UNTOUCHED), 0u);
    EXPECT_EQ(Impl().GetErrorState(), EC_SUCCESS);
}

// Every region invalid: nothing at all is recorded, and that is no error.
TEST_F(TransferRoutingTest, ACopyWithoutAValidRegionRecordsNothing)
{
    const Core::Buffer buffer = MakeBuffer(64);
    const Core::BufferCopy regions[] = {{0, 60, 8}, {64, 0, 4}};
    Core::CopyBuffer(Front(), buffer, buffer, std::size(regions), regions);
    EXPECT_EQ(TransferEmits(), 0u);
    EXPECT_EQ(Front().End(), EC_SUCCESS);
}

// An update whose data runs past the buffer's end records nothing, so it
// writes neither inside the buffer nor behind it.
TEST_F(TransferRoutingTest, AnUpdatePastTheBufferEndRecordsNothing)
{
    const struct {
        uint64_t offset, size;
    } cases[] = {{224, 64}, {256, 4}, {252, 8}, {0, 260}};
    std::vector<uint8_t> data(512, 0x5A);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        ASSERT_EQ(Begin(), EC_SUCCESS);
        const Core::Buffer buffer = MakeBuffer(256, 0, 256);
        Core::UpdateBuffer(Front(), buffer, c.offset, c.size, data.data());
        EXPECT_EQ(TransferEmits(), 0u);
        EXPECT_EQ(Front().End(), EC_SUCCESS);
    }
}

using SyncPair = std::pair<uint32_t, uint32_t>;

// Protected buffers take the compute route: a region outside either
// buffer is skipped there too, and the command still syncs transfer to
// compute and back.
TEST_F(TransferRoutingTest, ProtectedCopiesSkipRegionsOutsideTheBuffersAndStillSync)
{
    const Core::Buffer src = MakeBuffer(256, VK_BUFFER_CREATE_PROTECTED_BIT);
    const Core::Buffer dst = MakeBuffer(256, VK_BUFFER_CREATE_PROTECTED_BIT);
    const Core::BufferCopy regions[] = {{250, 0, 16}, {0, 250, 16}, {0, 0, 0}, {256, 0, 4}};
    Core::CopyBuffer(Front(), src, dst, std::size(regions), regions);
    EXPECT_EQ(Impl().GetErrorState(), EC_SUCCESS);
    EXPECT_EQ(Syncs(), (std::vector<SyncPair>{{8, 4}, {4, 8}}));
    EXPECT_EQ(TransferEmits(), 0u);
    EXPECT_EQ(Front().End(), EC_SUCCESS);
}

// A compute fill whose size or offset is not a whole number of words, or
// whose range is empty or leaves the buffer, is refused before anything
// is recorded, the sync included.
TEST_F(TransferRoutingTest, ComputeFillsRefuseBadRangesBeforeRecording)
{
    const Core::Buffer buffer = MakeBuffer(256, VK_BUFFER_CREATE_PROTECTED_BIT);
    const struct {
        uint64_t offset, size;
    } cases[] = {{0, 6}, {2, 8}, {0, 0}, {256, 4}, {252, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << " + " << c.size);
        EXPECT_EQ(Operation<Core::TransferType::FillBuffer>().Build(buffer, c.offset, c.size, 0), EC_FAILURE);
        EXPECT_TRUE(Syncs().empty());
    }
}

// The whole 65,536 bytes of a protected buffer may be updated from its
// start; from byte 4 the same update leaves the buffer and is refused
// with nothing recorded.
TEST_F(TransferRoutingTest, AProtectedUpdateMustLieInsideItsBuffer)
{
    const Core::Buffer buffer = MakeBuffer(65536, VK_BUFFER_CREATE_PROTECTED_BIT);
    const std::vector<uint8_t> data(65536, 0x42);
    EXPECT_EQ(Operation<Core::TransferType::CopyBuffer>().Build(buffer, 4, data.size(), data.data()), EC_FAILURE);
    EXPECT_TRUE(Syncs().empty());
    EXPECT_NE(Operation<Core::TransferType::CopyBuffer>().Build(buffer, 0, data.size(), data.data()), EC_FAILURE);
    ASSERT_FALSE(Syncs().empty());
    EXPECT_EQ(Syncs()[0], SyncPair(8, 4));
}

// The compute route's programs build on the device, once per element
// size: a second request is the cached program.
TEST_F(TransferRoutingTest, ComputeRouteProgramsBuildOnTheDevice)
{
    auto copy = Operation<Core::TransferType::CopyBuffer>();
    const Core::Program* words = nullptr;
    const Core::Program* bytes = nullptr;
    const Core::Program* again = nullptr;
    EXPECT_EQ(copy.GetProgram(words, VK_FORMAT_R32_UINT), EC_SUCCESS);
    EXPECT_EQ(copy.GetProgram(bytes, VK_FORMAT_R8_UINT), EC_SUCCESS);
    EXPECT_EQ(copy.GetProgram(again, VK_FORMAT_R32_UINT), EC_SUCCESS);
    EXPECT_NE(words, nullptr);
    EXPECT_NE(bytes, nullptr);
    EXPECT_NE(words, bytes);
    EXPECT_EQ(words, again);
    const Core::Program* fill = nullptr;
    EXPECT_EQ(Operation<Core::TransferType::FillBuffer>().GetProgram(fill), EC_SUCCESS);
    EXPECT_NE(fill, nullptr);
}

}  // namespace
