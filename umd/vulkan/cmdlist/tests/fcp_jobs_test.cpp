// The FCP job builders as recorded: null jobs, program commands, buffer
// clears and DMA jobs, read back through the shared job decoder.
#include <gtest/gtest.h>

#include <errno.h>

#include <cstring>
#include <vector>

#include "platform/uapi/kmd_abi.h"
#include "pool_fixture.h"
#include "umd/desc/tests/job_decoder.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/cmdlist/dma_jobs.h"
#include "umd/vulkan/cmdlist/fcp_builder.h"

namespace {

// The literals 21, 20, 1 and 1 for job index, dependency, barrier and suppressed prefetch in the
// tests below are what TransferEmit puts in, along with the transfer channel. A change to that
// helper therefore shows up as failures across these tests.
class FcpJobsTest : public PoolFixture {
protected:
    static Core::JobEmitInfo Emit(bool chainEnd) { return TransferEmit(chainEnd); }
};

// An operation whose Build fills a config of two entries and two packages,
// or fails as told.
struct TestProgram : Core::Fcp::FcpBuilder<TestProgram> {
    explicit TestProgram(ErrorCode result) : FcpBuilder(GPU_FCP_TYPE_COPY_QUERY_RESULTS, ""), m_result(result) {}
    // Reached from the base's Emit, which knows this type through the template argument, so no
    // virtual function is involved. The config it fills is the one the base then turns into a job.
    ErrorCode Build(Core::CommandMemAllocator& memory, Core::CommandListPool&, const Core::JobEmitInfo&)
    {
        // Counted before the early return, so that a failing Build is counted as well.
        ++builds;
        if (m_result != EC_SUCCESS) {
            return m_result;
        }
        // Counts and block sizes belong together: 16 for two entries is 8 each, and 8 for two
        // packages is 4 each.
        config.csharpCount = 2;
        config.csharp = static_cast<GpuFcpCsharp*>(Core::Fcp::AllocCommandData(memory, 16, false));
        config.pkcCount = 2;
        config.pkc = static_cast<GpuFcpPkc*>(Core::Fcp::AllocCommandData(memory, 8, true));
        // In order: 3 input units, 2 output units, 5 units in total (3 + 2), one output, no output
        // command address, the output's address 0x1230 and its TCM unit 3. The 0 with a single
        // output is what makes the call build an output command of its own.
        return Core::Fcp::SetupOutputInternal(memory, config.fcpCmd, {3, 2, 5, 1, 0, 0x1230, 3});
    }
    ErrorCode m_result;
    int builds = 0;
};

}  // namespace

TEST_F(FcpJobsTest, ANullJobCarriesTheEmitsHeaderAndNothingElse)
{
    const GpuJdh* job = Core::Fcp::AllocNullJob(cmd, Emit(false));
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(reinterpret_cast<uint64_t>(job) % 64, 0u);
    const JobDecoder::Header h = JobDecoder::ReadHeader(job);
    EXPECT_EQ(h.jobType, 0u);
    EXPECT_EQ(h.jobIndex, 21u);
    EXPECT_EQ(h.dependencyIndex, 20u);
    EXPECT_EQ(h.jobBarrier, 1u);
    EXPECT_EQ(h.suppressPrefetch, 1u);
    // Every other bit of the 32 bytes is 0: the FCP command area included.
    uint8_t bytes[32];
    // The fields checked above are cleared in a copy, so whatever is still set afterwards is a bit
    // the null job should not carry.
    std::memcpy(bytes, job, sizeof(bytes));
    DescLayout::PutBits(bytes, DescLayout::Jdh::JobType::offset, 7, 0);
    DescLayout::PutBits(bytes, DescLayout::Jdh::JobBarrier::offset, 1, 0);
    DescLayout::PutBits(bytes, DescLayout::Jdh::SuppressPrefetch::offset, 1, 0);
    // The 32 bits from the index's offset take in the dependency too. Clearing the index alone
    // would leave the 20 behind and fail the comparison.
    DescLayout::PutBits(bytes, DescLayout::Jdh::JobIndex::offset, 32, 0);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 32), std::vector<uint8_t>(32, 0));
}

TEST_F(FcpJobsTest, AProgramJobNamesItsCommandDataByTheLow32Bits)
{
    TestProgram program(EC_SUCCESS);
    ASSERT_EQ(program.Emit(cmd, pool, Emit(true)), EC_SUCCESS);
    const auto emits = Emits();
    ASSERT_EQ(emits.size(), 1u);
    EXPECT_TRUE(emits[0].chainEnd);
    EXPECT_EQ(emits[0].channel, static_cast<uint32_t>(Gpu::EMIT_CHANNEL_TRANSFER));
    const uint64_t job = emits[0].job;
    // The first command word, as the unit reads it.
    uint32_t word0 = 0;
    std::memcpy(&word0, reinterpret_cast<const void*>(job), 4);
    // The shifts bind tighter than the ors. The 2s at bits 15 and 23 are the config's two counts,
    // and the operation's type, given to the constructor, sits at bit 8.
    EXPECT_EQ(word0, 1u | 0u << 1 | GPU_FCP_TYPE_COPY_QUERY_RESULTS << 8 | 1u << 14 | 2u << 15 | 2u << 23);
    const JobDecoder::FcpCommand c = JobDecoder::ReadFcp(job);
    // The command has room for just the low half of an address. Widen takes the high half from the
    // job's own address, so the job and its command data must lie in the same 4 GiB range.
    EXPECT_EQ(JobDecoder::Widen(c.fcpCmdAddr, job), reinterpret_cast<uint64_t>(program.config.fcpCmd));
    EXPECT_EQ(JobDecoder::Widen(c.csharpAddr, job), reinterpret_cast<uint64_t>(program.config.csharp));
    EXPECT_EQ(JobDecoder::Widen(c.pkcAddr, job), reinterpret_cast<uint64_t>(program.config.pkc));
    EXPECT_EQ(JobDecoder::ReadHeader(job).jobIndex, 21u);

    // The command record and its one output command.
    const GpuFcpCmd* record = program.config.fcpCmd;
    EXPECT_EQ(GpuFcpCmdGetInputSize(record), 3u);
    EXPECT_EQ(GpuFcpCmdGetTotalSize(record), 5u);
    EXPECT_EQ(DescLayout::Load<DescLayout::FcpCmd::NumOutput>(record), 1u);
    EXPECT_EQ(GpuFcpCmdGetDmaOutSize(record), 2u);
    EXPECT_EQ(DescLayout::Load<DescLayout::FcpCmd::FcpInstAddr>(record), 0u);
    // Build passed no output command address, so this one was allocated by SetupOutputInternal. It
    // is stored as a low half as well and widened in the same way.
    const uint64_t output = JobDecoder::Widen(static_cast<uint32_t>(GpuFcpCmdGetOutputCmdAddr(record)), job);
    const void* out = reinterpret_cast<const void*>(output);
    // Output addresses are held in units of 16 bytes: 0x1230 / 16 = 0x123. An address that is not
    // a multiple of 16 could not be expressed.
    EXPECT_EQ(DescLayout::Load<DescLayout::FcpOutCmd::DmaOutAddr>(out), 0x123u);
    EXPECT_EQ(DescLayout::Load<DescLayout::FcpOutCmd::FcpOutputTcmAddr>(out), 3u);
    EXPECT_EQ(DescLayout::Load<DescLayout::FcpOutCmd::DmaOutSize>(out), 2u);
}

TEST_F(FcpJobsTest, AnOutputArrayGivenOrSeveralOutputsTakeNoOutputCommand)
{
    struct Case {
        uint32_t numOutput;
        uint64_t outputCmdAddr;
    };
    // One output with a command address given, several outputs without one, and several with one.
    // The remaining combination, one output and address 0, is the one that TestProgram uses.
    for (const Case& c : {Case{1, 0x7654320}, Case{2, 0}, Case{3, 0x1000}}) {
        SCOPED_TRACE(c.numOutput);
        GpuFcpCmd* record = nullptr;
        ASSERT_EQ(Core::Fcp::SetupOutputInternal(cmd, record, {1, 1, 2, c.numOutput, c.outputCmdAddr, 0x5000, 0}),
                  EC_SUCCESS);
        ASSERT_NE(record, nullptr);
        // The caller's address goes into the record unchanged. With two outputs even 0 stays 0,
        // where a single output would have had a command allocated for it.
        EXPECT_EQ(DescLayout::Load<DescLayout::FcpCmd::OutputCmdAddr>(record), c.outputCmdAddr);
        EXPECT_EQ(DescLayout::Load<DescLayout::FcpCmd::NumOutput>(record), c.numOutput);
    }
}

TEST_F(FcpJobsTest, AFailedBuildEmitsNothing)
{
    TestProgram program(EC_FAILURE);
    EXPECT_EQ(program.Emit(cmd, pool, Emit(true)), EC_FAILURE);
    // Build ran once, so the error comes from it and it was not tried again.
    EXPECT_EQ(program.builds, 1);
    EXPECT_TRUE(Emits().empty());
}

TEST_F(FcpJobsTest, WithoutCommandMemoryNoJobIsEmittedAndTheNullJobWarnsOnce)
{
    // The pool's list exists before memory runs out.
    ASSERT_EQ(pool.PrepareNewCommandList(Gpu::EMIT_CHANNEL_NONE), 0u);
    // Allocation requests to the kernel driver's model fail from here until the call with two
    // zeros below takes the failure back.
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, -1, ENOMEM);
    // Memory the allocator already holds could still serve a small block without asking the
    // driver, so it has to be used up as well.
    UseUpSameVaMemory(cmd);
    // The config needs no command data, which leaves the job itself as the one block EmitFcp has
    // to allocate.
    const Core::Fcp::Config config = {GPU_FCP_TYPE_CRC_FLAG, nullptr, nullptr, 0, nullptr, 0};
    {
        // The scope limits the captured log to the EmitFcp call, so that the count of 1 cannot
        // include lines from the clear or the copy after it.
        TestSupport::LogLines log;
        EXPECT_EQ(Core::Fcp::EmitFcp(cmd, pool, config, Emit(true), ""), EC_OUT_OF_DEVICE_MEMORY);
        EXPECT_EQ(log.Count("CORE", "WARNING", "Allocate nulljob memory failed."), 1) << log.Text();
    }
    EXPECT_EQ(Core::Fcp::BufferClear(0, 0x10000, 64, "").Emit(cmd, pool, Emit(true)), EC_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(Core::Fcp::Dma(0x10000, 0x20000, 64, "").Emit(cmd, pool, Emit(true)), EC_OUT_OF_DEVICE_MEMORY);
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, 0, 0);
    EXPECT_TRUE(Emits().empty());
    // Running out of memory is reported by the return value alone. The pool is not put into an
    // error state and can go on recording.
    EXPECT_FALSE(pool.HasError());
}

// ---- buffer clear ---------------------------------------------------------------------

namespace {

// Expected values of one clear job. The length is in 4-byte words as a plain count, while the
// job's field stores it less one.
struct ClearJob {
    uint64_t address;
    uint64_t words;
    bool chainEnd;
};

// The clears are listed in emit order. The partial words, at most one at each end of the range,
// share a single DMA job that follows them.
struct ClearCase {
    const char* name;
    uint64_t dst;
    uint64_t bytes;
    std::vector<ClearJob> clears;
    // The partial words, copied from the pattern block: {dst, offset into
    // the pattern, bytes}.
    std::vector<JobDecoder::DmaCommand> partial;
};

}  // namespace

TEST_F(FcpJobsTest, ClearsSplitIntoWholeWordJobsAndPartialWordCopies)
{
    constexpr uint64_t B = 0x200000000ULL;   // never written: the jobs are only recorded
    // Counted in words: 0x2000000 words are 0x8000000 bytes, or 128 MiB, for one clear job.
    constexpr uint64_t MAX = 0x2000000;
    // In "both ends", 13 bytes from B + 2 split into 2 bytes up to the word boundary at B + 4, two
    // whole words, and 3 bytes from B + 12: 2 + 8 + 3 = 13. A range lying inside one word is a
    // single copy, without a head and a tail.
    const std::vector<ClearCase> cases = {
        {"nothing", B, 0, {}, {}},
        {"one word", B, 4, {{B, 1, true}}, {}},
        {"seven words", B + 4, 28, {{B + 4, 7, true}}, {}},
        {"the most one job takes", B, MAX * 4, {{B, MAX, true}}, {}},
        {"one word more", B, MAX * 4 + 4, {{B, MAX, false}, {B + MAX * 4, 1, true}}, {}},
        {"one byte", B, 1, {}, {{B, 0, 1}}},
        {"three bytes", B + 8, 3, {}, {{B + 8, 0, 3}}},
        {"inside one word", B + 1, 2, {}, {{B + 1, 1, 2}}},
        {"unaligned start", B + 3, 9, {{B + 4, 2, false}}, {{B + 3, 3, 1}}},
        {"unaligned end", B, 10, {{B, 2, false}}, {{B + 8, 0, 2}}},
        {"both ends", B + 2, 13, {{B + 4, 2, false}}, {{B + 2, 2, 2}, {B + 12, 0, 3}}},
        {"both ends, no whole word", B + 3, 3, {}, {{B + 3, 3, 1}, {B + 4, 0, 2}}},
    };
    for (const ClearCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Lists pile up in the pool, so without this Emits would also return the jobs of the
        // earlier cases.
        pool.Clear();
        ASSERT_EQ(Core::Fcp::BufferClear(0xA1B2C3D4, c.dst, c.bytes, "").Emit(cmd, pool, Emit(true)),
                  EC_SUCCESS);
        const auto emits = Emits();
        // Two partial words still add just one job, since both are commands of the same DMA job.
        ASSERT_EQ(emits.size(), c.clears.size() + (c.partial.empty() ? 0 : 1));
        for (size_t i = 0; i < c.clears.size(); ++i) {
            const JobDecoder::FcpCommand f = JobDecoder::ReadFcp(emits[i].job);
            EXPECT_EQ(JobDecoder::ReadHeader(emits[i].job).jobType, 0u);
            EXPECT_EQ(JobDecoder::ReadHeader(emits[i].job).jobIndex, 21u);
            EXPECT_EQ(f.enable, 1u);
            EXPECT_EQ(f.type, 2u);
            EXPECT_EQ(f.clearAddress, c.clears[i].address);
            // The field holds the word count less one, so one word is stored as 0 and the largest
            // job as 0x1FFFFFF.
            EXPECT_EQ(DescLayout::Load<DescLayout::Fcp::Bufclear::BufSize>(reinterpret_cast<const void*>(emits[i].job)),
                      c.clears[i].words - 1);
            EXPECT_EQ(f.clearValue, 0xA1B2C3D4u);
            // When a copy job follows, even the last clear leaves the chain open, because the end
            // mark belongs to the last job emitted.
            EXPECT_EQ(emits[i].chainEnd, c.clears[i].chainEnd);
        }
        if (c.partial.empty()) {
            continue;
        }
        const JobDecoder::EmitRecord& copy = emits.back();
        EXPECT_TRUE(copy.chainEnd);
        EXPECT_EQ(JobDecoder::ReadFcp(copy.job).type, 1u);
        const auto commands = JobDecoder::DmaCommands(copy.job);
        ASSERT_EQ(commands.size(), c.partial.size());
        // Every command reads the one pattern block, at the byte of its
        // destination's position in a word.
        const uint64_t pattern = commands[0].src - c.partial[0].src;
        uint32_t words[4];
        std::memcpy(words, reinterpret_cast<const void*>(pattern), sizeof(words));
        for (uint32_t w : words) {
            EXPECT_EQ(w, 0xA1B2C3D4u);
        }
        for (size_t i = 0; i < commands.size(); ++i) {
            EXPECT_EQ(commands[i], (JobDecoder::DmaCommand{c.partial[i].dst, pattern + c.partial[i].src,
                                                           c.partial[i].size}));
            // A byte must come from the same place in the word as it goes to. In memory the value
            // reads D4 C3 B2 A1, so the byte at B + 3 is copied from offset 3 and becomes A1, just
            // as a whole-word clear would leave it.
            EXPECT_EQ(commands[i].dst % 4, c.partial[i].src);
        }
    }
}

TEST_F(FcpJobsTest, AClearLeavesTheChainOpenWhenTheCallerDoes)
{
    // The range is chosen to give all three kinds of job: 2 bytes up to the word boundary, then
    // 0x8000004 bytes, which are 0x2000001 words and so one more than a clear job takes. That
    // makes two clears and one copy, ending on a word boundary.
    ASSERT_EQ(Core::Fcp::BufferClear(0, 0x200000002ULL, 0x8000006, "").Emit(cmd, pool, Emit(false)),
              EC_SUCCESS);
    const auto emits = Emits();
    ASSERT_EQ(emits.size(), 3u);
    for (const JobDecoder::EmitRecord& e : emits) {
        EXPECT_FALSE(e.chainEnd);
    }
}

// ---- DMA jobs -------------------------------------------------------------------------

TEST_F(FcpJobsTest, RegionsSplitIntoCommandsOfAtMost0x8000000Bytes)
{
    constexpr uint64_t D = 0x300000000ULL;
    constexpr uint64_t S = 0x500000000ULL;
    constexpr uint64_t MAX = 0x8000000;
    using Cmd = JobDecoder::DmaCommand;
    // A region is {source offset, destination offset, size}, while a decoded command is
    // {destination, source, size}, so the first two values change places between the lists.
    struct Case {
        const char* name;
        std::vector<Core::BufferCopy> regions;
        std::vector<Cmd> commands;
    };
    // In the mixed case the empty region adds no command and the one of 2 * MAX + 3 bytes adds
    // three, which makes 1 + 0 + 3 + 1 = 5.
    const std::vector<Case> cases = {
        {"empty", {{0, 0, 0}}, {}},
        {"one byte", {{8, 16, 1}}, {{D + 16, S + 8, 1}}},
        {"the most one command takes", {{0, 0, MAX}}, {{D, S, MAX}}},
        {"one byte more", {{0, 0, MAX + 1}}, {{D, S, MAX}, {D + MAX, S + MAX, 1}}},
        {"above 4 GiB", {{0, 0, 32 * MAX + 5}}, {}},
        {"mixed, in region order",
         {{0x10, 0x20, 4}, {0, 0, 0}, {0x100, 0x200, 2 * MAX + 3}, {0x40, 0x80, 8}},
         {{D + 0x20, S + 0x10, 4}, {D + 0x200, S + 0x100, MAX}, {D + 0x200 + MAX, S + 0x100 + MAX, MAX},
          {D + 0x200 + 2 * MAX, S + 0x100 + 2 * MAX, 3}, {D + 0x80, S + 0x40, 8}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pool.Clear();
        ASSERT_EQ(Core::Fcp::Dma(D, S, static_cast<uint32_t>(c.regions.size()), c.regions.data(), "")
                      .Emit(cmd, pool, Emit(true)),
                  EC_SUCCESS);
        const auto emits = Emits();
        const bool empty = c.regions[0].size == 0 && c.regions.size() == 1;
        // A copy of nothing succeeds without emitting a job. No chain end is written then either,
        // although the caller asked for one.
        ASSERT_EQ(emits.size(), empty ? 0u : 1u);
        if (empty) {
            continue;
        }
        EXPECT_TRUE(emits[0].chainEnd);
        const JobDecoder::FcpCommand f = JobDecoder::ReadFcp(emits[0].job);
        EXPECT_EQ(f.enable, 1u);
        EXPECT_EQ(f.type, 1u);
        // The command array must start on a 16-byte boundary, the size of one command.
        EXPECT_EQ(f.dmaCommands % 16, 0u);
        const auto commands = JobDecoder::DmaCommands(emits[0].job);
        // An empty list for a region that is not empty stands for the 4 GiB case, where the count
        // and the last command are checked instead of 33 written-out entries.
        if (c.commands.empty()) {
            // 4 GiB + 5 bytes: 33 commands, the last of 5 bytes, none lost
            // to a 32-bit count.
            ASSERT_EQ(commands.size(), 33u);
            EXPECT_EQ(commands.back(), (Cmd{D + 32 * MAX, S + 32 * MAX, 5}));
            continue;
        }
        EXPECT_EQ(commands, c.commands);
    }
}

TEST_F(FcpJobsTest, TheSingleRegionFormCopiesFromBaseToBase)
{
    // The bases are given as destination, then source, and the region starts at offset 0 of both.
    // One byte above the limit makes a second command, 0x8000000 further on at both ends.
    ASSERT_EQ(Core::Fcp::Dma(0x300000040ULL, 0x300001000ULL, 0x8000001, "").Emit(cmd, pool, Emit(false)),
              EC_SUCCESS);
    const auto emits = Emits();
    ASSERT_EQ(emits.size(), 1u);
    EXPECT_FALSE(emits[0].chainEnd);
    // The size is stored less one, so the largest command holds 0x7FFFFFF.
    EXPECT_EQ(DescLayout::Load<DescLayout::DmaCmd::DmaSize>(
                  reinterpret_cast<const void*>(JobDecoder::ReadFcp(emits[0].job).dmaCommands)),
              0x7FFFFFFu);
    EXPECT_EQ(JobDecoder::DmaCommands(emits[0].job),
              (std::vector<JobDecoder::DmaCommand>{{0x300000040ULL, 0x300001000ULL, 0x8000000},
                                                   {0x308000040ULL, 0x308001000ULL, 1}}));
}

TEST_F(FcpJobsTest, AJobRunsAtMost1024Commands)
{
    for (uint32_t count : {1024u, 1025u, 2049u}) {
        SCOPED_TRACE(count);
        pool.Clear();
        std::vector<Core::BufferCopy> regions;
        for (uint32_t i = 0; i < count; ++i) {
            // Sources advance by 16 bytes and destinations by 32, so a command that mixed up the
            // two offsets or skipped a region would show in its address.
            regions.push_back({i * 16ULL, i * 32ULL, 16});
        }
        ASSERT_EQ(Core::Fcp::Dma(0x300000000ULL, 0x400000000ULL, count, regions.data(), "").Emit(cmd, pool, Emit(true)),
                  EC_SUCCESS);
        const auto emits = Emits();
        // Rounds up: 1025 commands give 2048 / 1024 = 2 jobs and 2049 give 3.
        ASSERT_EQ(emits.size(), (count + 1023) / 1024);
        const uint64_t first = JobDecoder::ReadFcp(emits[0].job).dmaCommands;
        for (size_t j = 0; j < emits.size(); ++j) {
            const JobDecoder::FcpCommand f = JobDecoder::ReadFcp(emits[j].job);
            // Jobs before the last one are full and the last takes the rest: for 2049 commands,
            // 2049 - 2048 = 1.
            const uint32_t expected = j + 1 < emits.size() ? 1024 : count - 1024 * static_cast<uint32_t>(j);
            EXPECT_EQ(DescLayout::Load<DescLayout::Fcp::Dma::NumDma>(reinterpret_cast<const void*>(emits[j].job)),
                      expected - 1);
            // One array, each job 16 KiB further on.
            EXPECT_EQ(f.dmaCommands, first + j * 16 * 1024);
            EXPECT_EQ(emits[j].chainEnd, j + 1 == emits.size());
            // Splitting does not advance the index: the jobs of one copy all carry the caller's
            // 21.
            EXPECT_EQ(JobDecoder::ReadHeader(emits[j].job).jobIndex, 21u);
            const auto commands = JobDecoder::DmaCommands(emits[j].job);
            // The last command of job j is region 1024 * j + expected - 1. With 2049 regions the
            // third job ends at region 2048, whose destination is 2048 * 32 bytes in.
            EXPECT_EQ(commands.back().dst, 0x300000000ULL + (1024 * j + expected - 1) * 32);
        }
    }
}

TEST_F(FcpJobsTest, ACollectorEmitsItsRegionsInTheOrderAdded)
{
    // Room for four commands, of which three are used, so the job's count has to come from the
    // regions added and not from the capacity.
    Core::Fcp::SimpleDmaCollector collector(4, "");
    // Init takes the command array from command memory and has to come before the first AddRegion,
    // which writes straight into it.
    ASSERT_EQ(collector.Init(cmd), EC_SUCCESS);
    ASSERT_EQ(collector.AddRegion(0x300000100ULL, 0x300000200ULL, 12), EC_SUCCESS);
    ASSERT_EQ(collector.AddRegion(0x300000000ULL, 0x300000400ULL, 4), EC_SUCCESS);
    ASSERT_EQ(collector.AddRegion(0x300000080ULL, 0x300000800ULL, 64), EC_SUCCESS);
    ASSERT_EQ(collector.Emit(cmd, pool, Emit(true)), EC_SUCCESS);
    const auto emits = Emits();
    ASSERT_EQ(emits.size(), 1u);
    // Three commands, stored as the count less one.
    EXPECT_EQ(DescLayout::Load<DescLayout::Fcp::Dma::NumDma>(reinterpret_cast<const void*>(emits[0].job)), 2u);
    EXPECT_EQ(JobDecoder::DmaCommands(emits[0].job),
              (std::vector<JobDecoder::DmaCommand>{{0x300000100ULL, 0x300000200ULL, 12},
                                                   {0x300000000ULL, 0x300000400ULL, 4},
                                                   {0x300000080ULL, 0x300000800ULL, 64}}));
}

TEST_F(FcpJobsTest, ACollectorSplitsLargeRegionsAndRefusesWhatDoesNotFit)
{
    Core::Fcp::SimpleDmaCollector collector(3, "");
    // Not initialised: no array to write into.
    EXPECT_EQ(collector.AddRegion(0x300000000ULL, 0x400000000ULL, 4), EC_FAILURE);
    Core::Fcp::SimpleDmaCollector split(3, "");
    ASSERT_EQ(split.Init(cmd), EC_SUCCESS);
    // One byte over a command's limit takes two of the three slots.
    ASSERT_EQ(split.AddRegion(0x300000000ULL, 0x400000000ULL, 0x8000001), EC_SUCCESS);
    EXPECT_EQ(split.GetCount(), 2u);
    // An empty region is accepted but uses no slot.
    EXPECT_EQ(split.AddRegion(0x300000000ULL, 0x400000000ULL, 0), EC_SUCCESS);
    EXPECT_EQ(split.GetCount(), 2u);
    // Two more commands do not fit the one slot left: nothing is written
    // and the copy is not recorded with a piece missing.
    EXPECT_EQ(split.AddRegion(0x310000000ULL, 0x410000000ULL, 0x8000002), EC_FAILURE);
    EXPECT_EQ(split.GetCount(), 2u);
    // The refusal is remembered: Emit fails even though two complete commands are stored, so a
    // caller that checks only Emit still learns of it.
    EXPECT_EQ(split.Emit(cmd, pool, Emit(true)), EC_FAILURE);
    EXPECT_TRUE(Emits().empty());
}

namespace {

// State shared between a test and the callback, handed over through the userData pointer. The
// object must outlive the Emit that calls Fill.
struct IndirectFill {
    uint64_t dst = 0;
    unsigned int count = 0;
    GpuFcp* fcp = nullptr;

    // Static, so that it can be passed as a plain function pointer.
    static void Fill(GpuFcp* fcp, GpuDmaCmd* commands, unsigned int count, const void* userData)
    {
        // Casting away const is allowed here because the object the tests pass was not declared
        // const.
        IndirectFill* self = static_cast<IndirectFill*>(const_cast<void*>(userData));
        self->fcp = fcp;
        self->count = count;
        for (unsigned int i = 0; i < count; ++i) {
            GpuDmaCmdSetDmaDstAddr(&commands[i], self->dst + i * 8);
            GpuDmaCmdSetDmaSrcAddr(&commands[i], self->dst + 0x1000 + i * 8);
            GpuDmaCmdSetDmaSize(&commands[i], 8);
        }
        // Whatever it leaves in the command's own fields is overwritten.
        std::memset(fcp, 0xFF, DescLayout::Fcp::BYTES);
        // A wrong type on purpose: the finished job must still come out as a DMA command.
        GpuFcpSetFcpCmdType(fcp, GPU_FCP_CMD_BUFFER_CLEAR);
    }
};

}  // namespace

TEST_F(FcpJobsTest, AnIndirectDmaIsFilledJustBeforeItsJobIsEmitted)
{
    IndirectFill fill;
    fill.dst = 0x300000000ULL;
    Core::Fcp::IndirectDma dma(3, "");
    Core::JobEmitInfo init = Emit(false);
    // Init and Emit get different channels, chain ends and dependencies, so the checks can tell
    // which call each value was taken from.
    init.channel = Gpu::EMIT_CHANNEL_COMPUTE;
    ASSERT_EQ(dma.Init(cmd, init, &IndirectFill::Fill, &fill), EC_SUCCESS);
    // Init only stores the callback. It runs during Emit, so it can use values that are not known
    // before then.
    EXPECT_EQ(fill.count, 0u);
    Core::JobEmitInfo emit = Emit(true);
    emit.dependencyIndex = 7;
    ASSERT_EQ(dma.Emit(cmd, pool, emit), EC_SUCCESS);
    EXPECT_EQ(fill.count, 3u);
    const auto emits = Emits();
    ASSERT_EQ(emits.size(), 1u);
    // Channel from Init, chain end and dependency from Emit.
    EXPECT_EQ(emits[0].channel, static_cast<uint32_t>(Gpu::EMIT_CHANNEL_COMPUTE));
    EXPECT_TRUE(emits[0].chainEnd);
    // The callback worked on the emitted job itself, not on a copy, which is why fill.fcp can be
    // read back below.
    EXPECT_EQ(reinterpret_cast<uint64_t>(fill.fcp), emits[0].job);
    EXPECT_EQ(GpuFcpGetFcpCmdEnable(fill.fcp), 1u);
    EXPECT_EQ(GpuFcpGetFcpCmdType(fill.fcp), static_cast<uint64_t>(GPU_FCP_CMD_DMA));
    const JobDecoder::Header h = JobDecoder::ReadHeader(emits[0].job);
    EXPECT_EQ(h.dependencyIndex, 7u);
    EXPECT_EQ(h.jobIndex, 21u);
    const JobDecoder::FcpCommand f = JobDecoder::ReadFcp(emits[0].job);
    EXPECT_EQ(f.enable, 1u);
    EXPECT_EQ(f.type, 1u);
    EXPECT_EQ(JobDecoder::DmaCommands(emits[0].job),
              (std::vector<JobDecoder::DmaCommand>{{fill.dst, fill.dst + 0x1000, 8},
                                                   {fill.dst + 8, fill.dst + 0x1008, 8},
                                                   {fill.dst + 16, fill.dst + 0x1010, 8}}));
}

TEST_F(FcpJobsTest, AnIndirectDmaRefusesCountsOneJobCannotRun)
{
    IndirectFill fill;
    // Just outside the range of 1 to 1024. The job's field holds the count less one, so 0 commands
    // cannot be expressed.
    for (uint32_t count : {0u, 1025u}) {
        Core::Fcp::IndirectDma dma(count, "");
        EXPECT_EQ(dma.Init(cmd, Emit(false), &IndirectFill::Fill, &fill), EC_FAILURE) << count;
        // After a failed Init, Emit must fail as well and not run the callback on an array that
        // was never set up.
        EXPECT_EQ(dma.Emit(cmd, pool, Emit(true)), EC_FAILURE) << count;
    }
    EXPECT_TRUE(Emits().empty());
}
