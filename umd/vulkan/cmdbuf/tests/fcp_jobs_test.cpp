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
#include "umd/vulkan/cmdbuf/dma_jobs.h"
#include "umd/vulkan/cmdbuf/fcp_builder.h"

namespace {

// Records FCP jobs into a command list pool and reads them back from the recorded words, so
// nothing runs on a device. A test passes fixed emit options to a builder, which writes the job
// into command memory and its emit into the pool; the pool's lists are then scanned for job
// addresses and the memory behind them is decoded. The CPU dereferences those addresses, so
// command memory has to be mapped at the same address for both sides. The pool gathers all that a
// test emits, so a test that emits in a loop has to clear it between cases.
class FcpJobsTest : public PoolFixture {
protected:
    // The Emits recorded so far, over every list of the pool.
    std::vector<JobDecoder::EmitRecord> Emits()
    {
        std::vector<JobDecoder::EmitRecord> out;
        // Lists are walked in pool order and their emits appended in turn, so tests can index the
        // result by recording order.
        for (uint64_t i = 0; i < pool.GetNumCommandList(); ++i) {
            for (const JobDecoder::EmitRecord& e : JobDecoder::Emits(AllWords(NthList(pool, i)))) {
                // An emit of NULL_JOB has no job memory to decode, and counting it would upset the
                // tests that expect an exact number of jobs.
                if (e.job != NULL_JOB) {
                    out.push_back(e);
                }
            }
        }
        return out;
    }
    // The indices and flags are nonzero so that a field the builder fails to carry over reads back
    // as 0 and is noticed. The end of the chain is the one option a test chooses.
    static Core::JobEmitInfo Emit(bool chainEnd)
    {
        Core::JobEmitInfo emit;
        emit.channel = Gpu::EMIT_CHANNEL_TRANSFER;
        emit.jobIndex = 21;
        emit.dependencyIndex = 20;
        emit.chainEnd = chainEnd;
        emit.jobBarrier = true;
        emit.suppressPrefetch = true;
        return emit;
    }
};

// An operation whose Build fills a config of two entries and two packages,
// or fails as told.
struct TestProgram : Core::Fcp::FcpBuilder<TestProgram> {
    explicit TestProgram(ErrorCode result) : FcpBuilder(GPU_FCP_TYPE_COPY_QUERY_RESULTS, ""), m_result(result) {}
    ErrorCode Build(Core::CommandMemAllocator& memory, Core::CommandListPool&, const Core::JobEmitInfo&)
    {
        ++builds;
        // The failure comes before any allocation, so config is left as the base set it up.
        if (m_result != EC_SUCCESS) {
            return m_result;
        }
        config.csharpCount = 2;
        config.csharp = static_cast<GpuFcpCsharp*>(Core::Fcp::AllocCommandData(memory, 16, false));
        config.pkcCount = 2;
        config.pkc = static_cast<GpuFcpPkc*>(Core::Fcp::AllocCommandData(memory, 8, true));
        // One output with an output command address of 0 makes the setup write an output command
        // of its own, which the program test reads back through the record.
        return Core::Fcp::SetupOutputInternal(memory, config.fcpCmd, {3, 2, 5, 1, 0, 0x1230, 3});
    }
    ErrorCode m_result;
    // Lets a test tell a Build that ran and failed from one that was never called.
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
    std::memcpy(bytes, job, sizeof(bytes));
    // The fields checked above are zeroed in the copy, so the single comparison below covers all
    // the remaining bits.
    DescLayout::PutBits(bytes, DescLayout::Jdh::JobType::offset, 7, 0);
    DescLayout::PutBits(bytes, DescLayout::Jdh::JobBarrier::offset, 1, 0);
    DescLayout::PutBits(bytes, DescLayout::Jdh::SuppressPrefetch::offset, 1, 0);
    // The 32 bits cover the dependency index as well as the job index; clearing the job index
    // alone would leave the 20 behind and fail the comparison.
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
    // The enable flag is bit 0, the type starts at bit 8, and the two entry counts, both 2 here,
    // start at bits 15 and 23.
    EXPECT_EQ(word0, 1u | 0u << 1 | GPU_FCP_TYPE_COPY_QUERY_RESULTS << 8 | 1u << 14 | 2u << 15 | 2u << 23);
    const JobDecoder::FcpCommand c = JobDecoder::ReadFcp(job);
    // The command keeps 32 bits of each address and Widen takes the upper half from the job's own
    // address, so the match holds only if the data lies in the same 4 GiB range as the job.
    EXPECT_EQ(JobDecoder::Widen(c.fcpCmdAddr, job), reinterpret_cast<uint64_t>(program.config.fcpCmd));
    EXPECT_EQ(JobDecoder::Widen(c.csharpAddr, job), reinterpret_cast<uint64_t>(program.config.csharp));
    EXPECT_EQ(JobDecoder::Widen(c.pkcAddr, job), reinterpret_cast<uint64_t>(program.config.pkc));
    EXPECT_EQ(JobDecoder::ReadHeader(job).jobIndex, 21u);

    // The command record and its one output command.
    const GpuFcpCmd* record = program.config.fcpCmd;
    EXPECT_EQ(DescLayout::Load<DescLayout::FcpCmd::InputSize>(record), 3u);
    EXPECT_EQ(DescLayout::Load<DescLayout::FcpCmd::TotalSize>(record), 5u);
    EXPECT_EQ(DescLayout::Load<DescLayout::FcpCmd::NumOutput>(record), 1u);
    EXPECT_EQ(DescLayout::Load<DescLayout::FcpCmd::DmaOutSize>(record), 2u);
    EXPECT_EQ(DescLayout::Load<DescLayout::FcpCmd::FcpInstAddr>(record), 0u);
    const uint64_t output = JobDecoder::Widen(
        static_cast<uint32_t>(DescLayout::Load<DescLayout::FcpCmd::OutputCmdAddr>(record)), job);
    const void* out = reinterpret_cast<const void*>(output);
    // The address is stored in units of 16 bytes: 0x1230 becomes 0x123.
    EXPECT_EQ(DescLayout::Load<DescLayout::FcpOutCmd::DmaOutAddr>(out), 0x123u);
    EXPECT_EQ(DescLayout::Load<DescLayout::FcpOutCmd::FcpOutputTcmAddr>(out), 3u);
    EXPECT_EQ(DescLayout::Load<DescLayout::FcpOutCmd::DmaOutSize>(out), 2u);
}

// An output command is generated for exactly one output with no address given. Otherwise the
// record keeps the caller's address unchanged, even when that is 0, as with two outputs.
TEST_F(FcpJobsTest, AnOutputArrayGivenOrSeveralOutputsTakeNoOutputCommand)
{
    struct Case {
        uint32_t numOutput;
        uint64_t outputCmdAddr;
    };
    for (const Case& c : {Case{1, 0x7654320}, Case{2, 0}, Case{3, 0x1000}}) {
        SCOPED_TRACE(c.numOutput);
        GpuFcpCmd* record = nullptr;
        ASSERT_EQ(Core::Fcp::SetupOutputInternal(cmd, record, {1, 1, 2, c.numOutput, c.outputCmdAddr, 0x5000, 0}),
                  EC_SUCCESS);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(DescLayout::Load<DescLayout::FcpCmd::OutputCmdAddr>(record), c.outputCmdAddr);
        EXPECT_EQ(DescLayout::Load<DescLayout::FcpCmd::NumOutput>(record), c.numOutput);
    }
}

TEST_F(FcpJobsTest, AFailedBuildEmitsNothing)
{
    TestProgram program(EC_FAILURE);
    EXPECT_EQ(program.Emit(cmd, pool, Emit(true)), EC_FAILURE);
    EXPECT_EQ(program.builds, 1);
    EXPECT_TRUE(Emits().empty());
}

TEST_F(FcpJobsTest, WithoutCommandMemoryNoJobIsEmittedAndTheNullJobWarnsOnce)
{
    // The pool's list exists before memory runs out.
    ASSERT_EQ(pool.PrepareNewCommandList(Gpu::EMIT_CHANNEL_NONE), 0u);
    // The failure stays set for all the calls below until it is taken back with a count of 0.
    // Memory the allocator already holds could still serve a small job, so that is used up next.
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, -1, ENOMEM);
    UseUpSameVaMemory(cmd);
    const Core::Fcp::Config config = {GPU_FCP_TYPE_CRC_FLAG, nullptr, nullptr, 0, nullptr, 0};
    {
        // The capture is scoped to this one call, so warnings from the clear and the copy below
        // are not counted.
        TestSupport::LogLines log;
        EXPECT_EQ(Core::Fcp::EmitFcp(cmd, pool, config, Emit(true), ""), EC_OUT_OF_DEVICE_MEMORY);
        EXPECT_EQ(log.Count("CORE", "WARNING", "Allocate nulljob memory failed."), 1) << log.Text();
    }
    EXPECT_EQ(Core::Fcp::BufferClear(0, 0x10000, 64, "").Emit(cmd, pool, Emit(true)), EC_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(Core::Fcp::Dma(0x10000, 0x20000, 64, "").Emit(cmd, pool, Emit(true)), EC_OUT_OF_DEVICE_MEMORY);
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, 0, 0);
    EXPECT_TRUE(Emits().empty());
    // The shortage is reported through the return code alone; the pool itself is not marked as
    // failed.
    EXPECT_FALSE(pool.HasError());
}

// ---- buffer clear ---------------------------------------------------------------------

namespace {

// One expected whole-word clear. The length is the real word count, not the stored form, and
// chainEnd is false whenever another job of the same clear follows.
struct ClearJob {
    uint64_t address;
    uint64_t words;
    bool chainEnd;
};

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
    // The base lies above 4 GiB, so a clear address cut to 32 bits would not compare equal.
    constexpr uint64_t B = 0x200000000ULL;   // never written: the jobs are only recorded
    constexpr uint64_t MAX = 0x2000000;
    // For "both ends", 13 bytes from B + 2 stop at B + 15: 2 bytes reach the word boundary at B +
    // 4, two whole words run to B + 12, and 3 bytes remain. "inside one word" never reaches a
    // boundary and needs a single copy command.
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
        pool.Clear();
        ASSERT_EQ(Core::Fcp::BufferClear(0xA1B2C3D4, c.dst, c.bytes, "").Emit(cmd, pool, Emit(true)),
                  EC_SUCCESS);
        const auto emits = Emits();
        // Head and tail share one DMA job, so partial words add at most one emit.
        ASSERT_EQ(emits.size(), c.clears.size() + (c.partial.empty() ? 0 : 1));
        for (size_t i = 0; i < c.clears.size(); ++i) {
            const JobDecoder::FcpCommand f = JobDecoder::ReadFcp(emits[i].job);
            EXPECT_EQ(JobDecoder::ReadHeader(emits[i].job).jobType, 0u);
            EXPECT_EQ(JobDecoder::ReadHeader(emits[i].job).jobIndex, 21u);
            EXPECT_EQ(f.enable, 1u);
            EXPECT_EQ(f.type, 2u);
            EXPECT_EQ(f.clearAddress, c.clears[i].address);
            // The size is stored minus one: a single word is 0, and the largest job of 0x2000000
            // words is 0x1FFFFFF.
            EXPECT_EQ(DescLayout::Load<DescLayout::Fcp::Bufclear::BufSize>(reinterpret_cast<const void*>(emits[i].job)),
                      c.clears[i].words - 1);
            EXPECT_EQ(f.clearValue, 0xA1B2C3D4u);
            EXPECT_EQ(emits[i].chainEnd, c.clears[i].chainEnd);
        }
        if (c.partial.empty()) {
            continue;
        }
        // The copy is emitted after the clears, so it is the one that closes the chain, and the
        // clears before it leave the chain open.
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
            // Matching byte positions keep the pattern in phase: a byte at B + 3 is read from
            // offset 3, which holds 0xA1 of 0xA1B2C3D4 in little-endian order.
            EXPECT_EQ(commands[i].dst % 4, c.partial[i].src);
        }
    }
}

TEST_F(FcpJobsTest, AClearLeavesTheChainOpenWhenTheCallerDoes)
{
    // The first 2 bytes reach the word boundary, leaving 0x8000004 bytes or 0x2000001 words. That
    // is one word more than a job takes, so there are two clears and one copy.
    ASSERT_EQ(Core::Fcp::BufferClear(0, 0x200000002ULL, 0x8000006, "").Emit(cmd, pool, Emit(false)),
              EC_SUCCESS);
    const auto emits = Emits();
    ASSERT_EQ(emits.size(), 3u);
    for (const JobDecoder::EmitRecord& e : emits) {
        EXPECT_FALSE(e.chainEnd);
    }
}
