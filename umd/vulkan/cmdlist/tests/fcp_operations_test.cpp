// The FCP program operations: the command data each lays out, read back
// through the descriptor tables, the jobs the query copy splits into, the
// sizes they refuse, and what the emulated device makes of their jobs.
#include <gtest/gtest.h>

#include <errno.h>

#include <array>
#include <cstring>
#include <vector>

#include "platform/kmd/kmd_model.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/desc/cq_format.h"
#include "umd/desc/fcp.h"
#include "umd/desc/fcp_program.h"
#include "umd/desc/jdh.h"
#include "umd/desc/tests/job_decoder.h"
#include "umd/vulkan/cmdlist/fcp_operations.h"
#include "umd/vulkan/cmdlist/tests/model_queue_fixture.h"
#include "umd/vulkan/cmdlist/tests/pool_fixture.h"

namespace {

namespace Program = DescLayout::FcpProgram;

// Every Emit of the pool's lists.
std::vector<JobDecoder::EmitRecord> Emits(Core::CommandListPool& pool)
{
    // Records are gathered list by list in pool order, so their positions in the result follow the
    // order of recording and back() is the latest job.
    std::vector<JobDecoder::EmitRecord> out;
    for (auto it = pool.Begin(); it != pool.End(); ++it) {
        // Just the lists of the normal type are read as CommandListImpl; the others are passed
        // over before GetImpl is called.
        if ((*it).GetType() != Core::CommandListBase::TYPE_NORMAL) {
            continue;
        }
        const Core::CommandListImpl* list = (*it).GetImpl<Core::CommandListImpl>();
        for (const JobDecoder::EmitRecord& e : JobDecoder::Emits(list->GetWords(), list->GetCount())) {
            out.push_back(e);
        }
    }
    return out;
}

// A program job read back: its header, FCP command and command data.
struct ProgramJob : JobDecoder::ProgramData {
    // Adds what stands in the job's header and FCP command to the command data that the decoder
    // gathers.
    uint32_t type = 0;
    uint32_t jobIndex = 0;
    uint32_t dependency = 0;
    const uint8_t* entry(size_t k) const { return Entry(k); }
};

ProgramJob ReadProgram(uint64_t address)
{
    ProgramJob p;
    // Assigns the base part alone, since the decoder returns the base type. The fields added here
    // are filled in further down.
    static_cast<JobDecoder::ProgramData&>(p) = JobDecoder::ReadProgram(address);
    const JobDecoder::Header header = JobDecoder::ReadHeader(address);
    const JobDecoder::FcpCommand command = JobDecoder::ReadFcp(address);
    // What the program jobs have in common is checked here once, so the tests compare only what
    // differs. The header's type is the null job's, because the work is described by the FCP
    // command and not by the type.
    EXPECT_EQ(header.jobType, static_cast<uint32_t>(GPU_JDH_JOB_TYPE_NULL));
    EXPECT_EQ(command.enable, 1u);
    EXPECT_EQ(command.type, static_cast<uint32_t>(GPU_FCP_CMD_PROGRAM));
    EXPECT_EQ(command.mcuEn, 1u);
    EXPECT_EQ(p.jumpEntries, 0u);
    EXPECT_EQ(p.instAddress, 0u);
    EXPECT_EQ(p.instUnits, 0u);
    p.type = command.fcpType;
    p.jobIndex = header.jobIndex;
    p.dependency = header.dependencyIndex;
    return p;
}

uint64_t Widen(uint64_t holder, uint64_t low)
{
    // The holder comes first here and the low half second, the reverse of the decoder's order.
    return JobDecoder::Widen(static_cast<uint32_t>(low), holder);
}

using Entries = std::vector<std::array<uint64_t, 2>>;
using Packages = std::vector<std::array<uint64_t, 3>>;

class FcpOperations : public ModelQueueFixture {
protected:
    // Operations take this by reference and move it on, so a test that looks at the index or
    // dependency afterwards has to keep it in a variable of its own. The 7 is a value the refusal
    // tests can recognise as untouched.
    Core::JobEmitInfo Emit(uint32_t jobIndex = 7)
    {
        Core::JobEmitInfo emit;
        emit.channel = Gpu::EMIT_CHANNEL_TRANSFER;
        emit.jobIndex = jobIndex;
        emit.dependencyIndex = 0;
        emit.chainEnd = false;
        emit.jobBarrier = true;
        emit.suppressPrefetch = true;
        return emit;
    }

    // Emits an operation and reads its one job back.
    template <typename Op>
    ProgramJob EmitOne(Op&& op)
    {
        // A value too wide for its descriptor field is counted rather than reported by the call,
        // so an unchanged count shows that nothing was cut off while the job was written.
        const uint64_t misfits = DescLayout::FieldOverflowCount();
        Core::JobEmitInfo emit = Emit();
        EXPECT_EQ(op.Emit(cmd, *pool, emit), EC_SUCCESS);
        EXPECT_EQ(DescLayout::FieldOverflowCount(), misfits);
        const std::vector<JobDecoder::EmitRecord> emits = Emits(*pool);
        EXPECT_FALSE(emits.empty());
        // The expectation above does not end the function, so the empty case is caught here before
        // back() is used. With several jobs recorded, the last one is read.
        return emits.empty() ? ProgramJob{} : ReadProgram(emits.back().job);
    }

public:
    // The tables of cases below reach the fixture through these.
    using ModelQueueFixture::cmd;
    using ModelQueueFixture::pool;
    // The device's address of an offset into the test buffer. Cpu() with the same offset gives the
    // host's view of the same bytes.
    uint64_t At(uint64_t offset) const { return gpu + offset; }
};

// Describes a copy of occlusion queries, whose source slots are two 8-byte words each: the count
// and its availability. The source and destination addresses stay 0 for the caller to set.
Core::Fcp::QueryData Occlusion(uint32_t count, uint32_t stride, bool is32, bool availability, bool partial)
{
    Core::Fcp::QueryData data{};
    data.format.resultIs32Bit = is32 ? 1 : 0;
    // The field is the negative of the parameter: 1 means that availability is left out.
    data.format.withoutAvailability = availability ? 0 : 1;
    data.format.partialResults = partial ? 1 : 0;
    data.format.queryCount = count;
    data.format.stride = stride;
    // The source side, 16 bytes per query whatever the result's width. The destination space below
    // depends on the stride instead.
    data.resultBytes = count * 16;
    data.dstSpace = count * stride;
    data.queryType = Core::QUERY_TYPE_OCCLUSION;
    data.sourceValues = 2;
    // Counts the values without the availability word, hence 1 against the 2 source words.
    data.resultValues = 1;
    return data;
}

}  // namespace

// ---- the query copy's jobs --------------------------------------------------------

TEST_F(FcpOperations, ACopyOfQueriesSplitsIntoJobsEachAfterTheOneBefore)
{
    struct Case {
        const char* name;
        Core::Fcp::QueryData data;
        // The counts of a case add up to its 100 queries. With a stride of 24 the 16 bytes of each
        // result leave a gap of 8, and every query then gets a job of its own.
        std::vector<uint32_t> perJob;   // empty: 100 of one
    } cases[] = {
        {"occlusion, 64-bit with availability, packed", Occlusion(100, 16, false, true, false), {28, 28, 28, 16}},
        {"the same 24 bytes apart", Occlusion(100, 24, false, true, false), {}},
        {"a type of one word per query", Occlusion(100, 8, false, false, false), {60, 40}},
    };
    // The third case starts out as an occlusion copy and is turned into one with a single word per
    // query, so its source stride is 8 and not 16.
    cases[2].data.queryType = Core::QUERY_TYPE_TIMESTAMP;
    cases[2].data.sourceValues = 1;
    cases[2].data.resultValues = 1;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.perJob.empty()) {
            c.perJob.assign(100, 1);
        }
        pool->Clear();
        c.data.srcAddress = At(0x1000);
        c.data.dstAddress = At(0x4000);
        Core::JobEmitInfo emit = Emit(20);
        // Differs from 19, the index before the first job, so the check can tell a dependency that
        // was passed on from one that was worked out.
        emit.dependencyIndex = 3;
        ASSERT_EQ(Core::Fcp::CopyQueryPoolResults(c.data, "").Emit(cmd, *pool, emit), EC_SUCCESS);
        const std::vector<JobDecoder::EmitRecord> emits = Emits(*pool);
        ASSERT_EQ(emits.size(), c.perJob.size());
        uint32_t first = 0;
        for (size_t j = 0; j < emits.size(); ++j) {
            SCOPED_TRACE(j);
            const ProgramJob job = ReadProgram(emits[j].job);
            EXPECT_EQ(job.type, static_cast<uint32_t>(GPU_FCP_TYPE_COPY_QUERY_RESULTS));
            EXPECT_EQ(job.jobIndex, 20 + j);
            // The first job keeps the caller's dependency and each later one waits for its
            // predecessor, so job 22 depends on 21.
            EXPECT_EQ(job.dependency, j == 0 ? 3u : 20 + j - 1);
            // Only the last job may end the chain, although the caller passed chainEnd as false;
            // the check after the loop finds it changed to true in the caller's copy.
            EXPECT_EQ(emits[j].chainEnd, j + 1 == emits.size());
            EXPECT_EQ(emits[j].channel, static_cast<uint32_t>(Gpu::EMIT_CHANNEL_TRANSFER));
            EXPECT_EQ(DescLayout::Load<Program::CopyQuery::Count>(job.entry(0)), c.perJob[j]);
            // Each job starts at its first query, in source and destination.
            const uint64_t srcStride = c.data.sourceValues * 8;
            // An entry's address is rounded down to a 16-byte unit and the parameter block holds
            // the bytes left over, so the sum is compared. With a stride of 24, query 1 is written
            // at 16 + 8.
            EXPECT_EQ(job.entries[2][0] + DescLayout::Load<Program::CopyQuery::SrcOffset>(job.entry(0)),
                      c.data.srcAddress + first * srcStride);
            EXPECT_EQ(job.entries[3][0] + DescLayout::Load<Program::CopyQuery::DstOffset>(job.entry(0)),
                      c.data.dstAddress + uint64_t{first} * c.data.format.stride);
            // The input fits the program's input area, the result behind it.
            EXPECT_LE(job.inputUnits, Program::RESULT_TCM_UNIT);
            EXPECT_EQ(job.outTcmUnit, Program::RESULT_TCM_UNIT);
            first += c.perJob[j];
        }
        // The caller's structure is moved on past the jobs emitted. Four jobs from index 20 leave
        // 24 as the next free index and 23 as the job to wait for, so the caller can go on from
        // there.
        EXPECT_EQ(emit.jobIndex, 20 + emits.size());
        EXPECT_EQ(emit.dependencyIndex, 20 + emits.size() - 1);
        EXPECT_TRUE(emit.chainEnd);
    }
}

TEST_F(FcpOperations, ACopysPackagesAndOutputCoverItsQueriesExactly)
{
    // Entries are {offset in the buffer, 16-byte units} and packages are {entry, first unit,
    // units}. In mid-line, 32 bytes written from byte 8 end at byte 40 and touch 3 units. In
    // 32-bit form two queries of 8 bytes fill a single unit.
    struct Case {
        const char* name;
        Core::Fcp::QueryData data;
        uint64_t dstOffset;
        Entries entries23;     // the source and destination entries
        Packages packages;     // from the third on
        uint64_t outUnits;
    } cases[] = {
        // 2 x 16 bytes, all written: no need to read the destination.
        {"64-bit, partial, aligned, whole units", Occlusion(2, 16, false, true, true), 0,
         {{0x1000, 2}, {0x4000, 2}}, {{2, 0, 2}}, 2},
        // A 32-bit copy reads the destination it overlays.
        {"32-bit", Occlusion(2, 8, true, true, true), 0, {{0x1000, 2}, {0x4000, 1}}, {{2, 0, 2}, {3, 0, 1}}, 1},
        // Bytes 8.. of a line: one unit more to cover the start.
        {"64-bit, partial, destination in mid-line", Occlusion(2, 16, false, true, true), 8,
         {{0x1000, 2}, {0x4000, 3}}, {{2, 0, 2}, {3, 0, 3}}, 3},
        {"64-bit without partial results", Occlusion(1, 16, false, true, false), 0, {{0x1000, 1}, {0x4000, 1}},
         {{2, 0, 1}, {3, 0, 1}}, 1},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        pool->Clear();
        c.data.srcAddress = At(0x1000);
        c.data.dstAddress = At(0x4000) + c.dstOffset;
        const ProgramJob job = EmitOne(Core::Fcp::CopyQueryPoolResults(c.data, ""));
        ASSERT_EQ(job.entries.size(), 4u);
        EXPECT_EQ(job.entries[0][1], 1u);
        EXPECT_EQ(job.entries[1][1], 1u);
        // The extra parentheses keep the preprocessor from taking the commas inside the braces as
        // separators of the macro's arguments.
        EXPECT_EQ(job.entries[2], (std::array<uint64_t, 2>{At(c.entries23[0][0]), c.entries23[0][1]}));
        EXPECT_EQ(job.entries[3], (std::array<uint64_t, 2>{At(c.entries23[1][0]), c.entries23[1][1]}));
        // The two parameter blocks, one unit each, go in first in all four cases. The source
        // follows, and the destination only where its old bytes have to survive.
        Packages expected = {{0, 0, 1}, {1, 0, 1}};
        expected.insert(expected.end(), c.packages.begin(), c.packages.end());
        EXPECT_EQ(job.packages, expected);
        // Two units of parameters, the source, and the destination if it is read: the 32-bit case
        // gives 2 + 2 + 1 = 5.
        EXPECT_EQ(job.inputUnits, 2 + c.packages[0][2] + (c.packages.size() > 1 ? c.packages[1][2] : 0));
        // The output sits at unit 64 however little input there is, so the total is counted from
        // there and not from the end of the input.
        EXPECT_EQ(job.totalUnits, 64 + c.outUnits);
        EXPECT_EQ(job.numOutput, 1u);
        EXPECT_EQ(job.dmaOutUnits, c.outUnits);
        EXPECT_EQ(job.outUnits, c.outUnits);
        EXPECT_EQ(job.outTcmUnit, 64u);
        // Output is written in whole units from the aligned address, even for the destination at
        // byte 8. The bytes in front of it keep their values because they were read in first.
        EXPECT_EQ(job.outAddress, At(0x4000));
        // The parameter blocks.
        const uint8_t* p = job.entry(0);
        EXPECT_EQ(DescLayout::Load<Program::CopyQuery::DstOffset>(p), c.dstOffset);
        EXPECT_EQ(DescLayout::Load<Program::CopyQuery::ResultIs32Bit>(p), c.data.format.resultIs32Bit);
        EXPECT_EQ(DescLayout::Load<Program::CopyQuery::WithoutAvailability>(p), 0u);
        EXPECT_EQ(DescLayout::Load<Program::CopyQuery::PartialResults>(p), c.data.format.partialResults);
        EXPECT_EQ(DescLayout::Load<Program::CopyQuery::SourceValues>(p), 2u);
        EXPECT_EQ(DescLayout::Load<Program::CopyQueryStride::DstStride>(job.entry(1)), c.data.format.stride);
        EXPECT_EQ(DescLayout::Load<Program::CopyQueryStride::SrcStride>(job.entry(1)), 16u);
    }
}

// 100 occlusion queries copied on the emulated device, every other one
// available: each output holds its query's count and availability, the
// unavailable counts left as they were.
TEST_F(FcpOperations, CopiedResultsReachTheBufferOnTheDevice)
{
    constexpr uint32_t QUERIES = 100;
    for (bool is32 : {false, true}) {
        SCOPED_TRACE(is32 ? "32-bit" : "64-bit");
        pool->Clear();
        for (uint32_t q = 0; q < QUERIES; ++q) {
            // Even queries are available, odd ones are not. Counts from 1000 up differ from one
            // query to the next, so a result in the wrong place is noticed.
            const uint64_t slot[2] = {1000 + q, q % 2 == 0 ? 1u : 0u};
            memcpy(Cpu(0x1000 + 16 * q), slot, 16);
        }
        // A known fill shows which bytes the copy leaves alone. The longest copy is 1600 bytes
        // from offset 4, well within the 4096 filled.
        memset(Cpu(0x3000), 0xEE, 0x1000);
        const uint32_t width = is32 ? 4 : 8;
        Core::Fcp::QueryData data = Occlusion(QUERIES, 2 * width, is32, true, false);
        data.srcAddress = At(0x1000);
        data.dstAddress = At(0x3004);   // inside a unit
        Core::JobEmitInfo emit = Emit(1);
        ASSERT_EQ(Core::Fcp::CopyQueryPoolResults(data, "").Emit(cmd, *pool, emit), EC_SUCCESS);
        // The list has to be closed before Submit hands it to the emulated device.
        pool->EndCommandList(true);
        ASSERT_NO_FATAL_FAILURE(Submit());
        ASSERT_EQ(KmdModelQueueCpFault(queueId), 0u);
        // The last byte before the destination. It shares a 16-byte unit with the first result, so
        // it survives only if the unit was read before being written back.
        EXPECT_EQ(Cpu(0x3000)[3], 0xEE);
        for (uint32_t q = 0; q < QUERIES; ++q) {
            SCOPED_TRACE(q);
            // Starts at zero because a 32-bit result fills just the low four bytes.
            uint64_t value = 0;
            uint64_t available = 0;
            memcpy(&value, Cpu(0x3004 + 2 * width * q), width);
            memcpy(&available, Cpu(0x3004 + 2 * width * q + width), width);
            EXPECT_EQ(available, q % 2 == 0 ? 1u : 0u);
            // Without partial results an unavailable count is not written: query 1 still shows the
            // fill, while its availability word is written as 0.
            EXPECT_EQ(value, q % 2 == 0 ? 1000 + q : (is32 ? 0xEEEEEEEEULL : 0xEEEEEEEEEEEEEEEEULL));
        }
        // The first byte after the last result, which must survive in the same way as the one in
        // front.
        EXPECT_EQ(Cpu(0x3004 + 2 * width * QUERIES)[0], 0xEE);
    }
}

// ---- the other operations' layouts ------------------------------------------------

TEST_F(FcpOperations, OcclusionSumLaysOutItsClustersAndSumsThemOnTheDevice)
{
    for (int i = 0; i < 4; ++i) {
        // 10, 20, 30 and 40, one counter for each of the four clusters, 8 bytes apart, for a sum
        // of 100.
        const uint64_t counter = 10 * (i + 1);
        memcpy(Cpu(0x2000 + 8 * i), &counter, 8);
    }
    memset(Cpu(0x3000), 0xEE, 32);
    // Four clusters, 256 bytes of counters and 16 bytes of result. In units of 16 bytes that is 16
    // to read and 1 to write.
    const Core::Fcp::ProcessQueryPoolResultsInfo info{4, 256, 16, At(0x2000), At(0x3000)};
    const ProgramJob job = EmitOne(Core::Fcp::ProcessOcclusionQuery(info));
    EXPECT_EQ(job.type, static_cast<uint32_t>(GPU_FCP_TYPE_OCCLUSION_QUERY));
    EXPECT_EQ(job.entries[1], (std::array<uint64_t, 2>{At(0x2000), 16}));
    EXPECT_EQ(job.entries[0][1], 1u);
    EXPECT_EQ(DescLayout::Load<Program::OcclusionSum::GpcCount>(job.entry(0)), 4u);
    EXPECT_EQ(job.packages, (Packages{{0, 0, 1}, {1, 0, 16}}));
    // One unit of parameters and 16 of counters. The total below is 65 because the result stands
    // at unit 64, not right after the input.
    EXPECT_EQ(job.inputUnits, 17u);
    EXPECT_EQ(job.totalUnits, 65u);
    EXPECT_EQ(job.dmaOutUnits, 1u);
    EXPECT_EQ(job.outAddress, At(0x3000));
    EXPECT_EQ(job.outTcmUnit, 64u);
    EXPECT_EQ(job.outUnits, 1u);

    pool->EndCommandList(true);
    ASSERT_NO_FATAL_FAILURE(Submit());
    ASSERT_EQ(KmdModelQueueCpFault(queueId), 0u);
    uint64_t slot[3] = {};
    memcpy(slot, Cpu(0x3000), sizeof(slot));
    EXPECT_EQ(slot[0], 100u);
    EXPECT_EQ(slot[1], 1u);
    // The result is one 16-byte unit, sum and availability, so the third word keeps its fill.
    EXPECT_EQ(slot[2], 0xEEEEEEEEEEEEEEEEULL);
}

TEST_F(FcpOperations, DispatchPatchReadsTheLinesHoldingTheParameters)
{
    struct Case {
        uint64_t offset;
        uint64_t lineUnits;
    } cases[] = {{0, 1}, {4, 1}, {8, 2}, {12, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        pool->Clear();
        const ProgramJob job = EmitOne(Core::Fcp::DispatchIndirect(At(0x2000) + c.offset, Cpu(0x3000), 6));
        EXPECT_EQ(job.type, static_cast<uint32_t>(GPU_FCP_TYPE_DISPATCH_INDIRECT));
        EXPECT_EQ(DescLayout::Load<Program::DispatchIndirect::IndirectOffset>(job.entry(0)), c.offset);
        EXPECT_EQ(DescLayout::Load<Program::DispatchIndirect::CoreCount>(job.entry(0)), 6u);
        // The operation is given the record's host pointer, while the entry holds the device
        // address of the same bytes.
        EXPECT_EQ(job.entries[1], (std::array<uint64_t, 2>{At(0x3000), 5}));
        EXPECT_EQ(job.entries[2], (std::array<uint64_t, 2>{At(0x2000), c.lineUnits}));
        // Five units of the record are described but just units 1 and 2 are loaded, right after
        // the parameter block at unit 0.
        EXPECT_EQ(job.packages, (Packages{{0, 0, 1}, {1, 1, 2}, {2, 0, c.lineUnits}}));
        EXPECT_EQ(job.totalUnits, 3 + c.lineUnits + 2);
        EXPECT_EQ(job.dmaOutUnits, 2u);
        // The output goes back to the record's unit 1 at 0x3010 and is taken from TCM unit 1,
        // where those bytes were loaded. The program patches them in place, and the rest of the
        // record is not rewritten.
        EXPECT_EQ(job.outAddress, At(0x3010));
        EXPECT_EQ(job.outTcmUnit, 1u);
        EXPECT_EQ(job.outUnits, 2u);
    }
}

TEST_F(FcpOperations, CrcFlagReadsTheAlignedUnitBelowAnUnalignedFlag)
{
    // The flag at 0x3008 is in the middle of a unit, so its entry starts at 0x3000.
    const ProgramJob job = EmitOne(Core::Fcp::CrcFlag(true, At(0x2000), At(0x3008)));
    EXPECT_EQ(job.type, static_cast<uint32_t>(GPU_FCP_TYPE_CRC_FLAG));
    EXPECT_EQ(DescLayout::Load<Program::CrcFlag::Whole>(job.entry(0)), 1u);
    EXPECT_EQ(job.entries[1], (std::array<uint64_t, 2>{At(0x2000), 4}));
    EXPECT_EQ(job.entries[2], (std::array<uint64_t, 2>{At(0x3000), 32}));
    EXPECT_EQ(job.packages, (Packages{{0, 0, 1}, {1, 0, 1}, {2, 0, 1}}));
    EXPECT_EQ(job.inputUnits, 3u);
    EXPECT_EQ(job.totalUnits, 4u);
    EXPECT_EQ(job.outAddress, At(0x2000));
    // The unit read from 0x2000 lies at TCM unit 1, after the parameters, and is written back from
    // there. The total of 4 is the 3 input units and 1 of output.
    EXPECT_EQ(job.outTcmUnit, 1u);
    EXPECT_EQ(job.outUnits, 1u);
}

TEST_F(FcpOperations, GeometryAndTransformFeedbackPatchesOverlayTheirRecords)
{
    const Core::Fcp::GeometryPassRecords gs{16, At(0x2000), 32, At(0x2100), 256, At(0x2200)};
    ProgramJob job = EmitOne(Core::Fcp::PatchGeometryPass(gs));
    EXPECT_EQ(job.type, static_cast<uint32_t>(GPU_FCP_TYPE_GEOMETRY_PATCH));
    // The entries do not follow the order of the record structure: the 32-byte output record comes
    // last. Its package then starts at unit 2, which is also where the output is taken from.
    EXPECT_EQ(job.entries, (Entries{{At(0x2000), 1}, {At(0x2200), 16}, {At(0x2100), 2}}));
    // The second entry describes 16 units but only its first is loaded, so the input is 1 + 1 + 2
    // = 4 units.
    EXPECT_EQ(job.packages, (Packages{{0, 0, 1}, {1, 0, 1}, {2, 0, 2}}));
    EXPECT_EQ(job.totalUnits, 4u);
    EXPECT_EQ(job.outAddress, At(0x2100));
    EXPECT_EQ(job.outTcmUnit, 2u);
    EXPECT_EQ(job.outUnits, 2u);

    pool->Clear();
    const Core::XfbData xfb{64, At(0x3000), 32, At(0x3100), 16, At(0x3200)};
    job = EmitOne(Core::Fcp::PatchXfbPosition(xfb));
    EXPECT_EQ(job.type, static_cast<uint32_t>(GPU_FCP_TYPE_XFB_POSITION_PATCH));
    // 64, 32 and 16 bytes become 4, 2 and 1 units. The output covers the first record, at unit 0,
    // so there is no separate parameter block in front of it.
    EXPECT_EQ(job.entries, (Entries{{At(0x3000), 4}, {At(0x3100), 2}, {At(0x3200), 1}}));
    EXPECT_EQ(job.packages, (Packages{{0, 0, 4}, {1, 0, 2}, {2, 0, 1}}));
    EXPECT_EQ(job.inputUnits, 7u);
    EXPECT_EQ(job.totalUnits, 11u);
    EXPECT_EQ(job.outAddress, At(0x3000));
    EXPECT_EQ(job.outTcmUnit, 0u);
    EXPECT_EQ(job.outUnits, 4u);
}

// 8 x 8 bins of two slices: 64 bins, 512 bytes skipped, 1024 bytes of bins.
TEST_F(FcpOperations, BinSortCopiesTheBinDataAddressIntoItsEntryFirst)
{
    const uint64_t binData = At(0x5000);
    memcpy(Cpu(0x2028), &binData, 8);   // byte 40 of a tiling job
    // The 7s are the bins in each direction less one, and the 8s the bins themselves. The address
    // of the bin data is not passed as a value but as the place where it can be read, 0x2028.
    Core::Fcp::BinSortInfo info{2, 7, 7, 8, 8, At(0x2028), At(0x6000)};
    Core::JobEmitInfo emit = Emit();
    ASSERT_EQ(Core::Fcp::BinPrimitiveSortBuilder(info).Emit(cmd, *pool, emit), EC_SUCCESS);
    const std::vector<JobDecoder::EmitRecord> emits = Emits(*pool);
    // The order matters: the DMA job has to fill in the entry before the program job reads it.
    ASSERT_EQ(emits.size(), 2u);
    // The DMA job: on the binning channel, index 4, barrier, no prefetch.
    const uint8_t* dma = reinterpret_cast<const uint8_t*>(emits[0].job);
    EXPECT_EQ(emits[0].channel, static_cast<uint32_t>(Gpu::EMIT_CHANNEL_BINNING));
    EXPECT_EQ(DescLayout::Load<DescLayout::Fcp::FcpCmdType>(dma), static_cast<uint64_t>(GPU_FCP_CMD_DMA));
    EXPECT_EQ(DescLayout::Load<DescLayout::Jdh::JobIndex>(dma), 4u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Jdh::JobBarrier>(dma), 1u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Jdh::SuppressPrefetch>(dma), 1u);
    // The array's address is stored in units of 16 bytes, hence the multiplication.
    const uint8_t* copy =
        reinterpret_cast<const uint8_t*>(DescLayout::Load<DescLayout::Fcp::Dma::DmaCmdAddr>(dma) * 16);
    EXPECT_EQ(DescLayout::Load<DescLayout::DmaCmd::DmaSrcAddr>(copy), At(0x2028));
    // Six bytes carry 48 bits of address. Copying all 8 would also write over the part of the
    // entry that holds its size.
    EXPECT_EQ(DescLayout::Load<DescLayout::DmaCmd::DmaSize>(copy) + 1, 6u);

    const ProgramJob job = ReadProgram(emits[1].job);
    EXPECT_EQ(job.type, static_cast<uint32_t>(GPU_FCP_TYPE_BIN_PRIMITIVE_SORT));
    // The copy lands on the second entry's address field.
    EXPECT_EQ(DescLayout::Load<DescLayout::DmaCmd::DmaDstAddr>(copy),
              Widen(emits[1].job, DescLayout::Load<DescLayout::Fcp::_Fcp::CsharpAddr>(
                                          reinterpret_cast<const uint8_t*>(emits[1].job))) +
                  DescLayout::FcpCsharp::BYTES);
    // As recorded the address is still 0, while the size is already final: 512 bytes skipped and
    // 1024 read are 32 + 64 = 96 units.
    EXPECT_EQ(job.entries[1], (std::array<uint64_t, 2>{0, 96}));
    EXPECT_EQ(DescLayout::Load<Program::BinSort::Slices>(job.entry(0)), 2u);
    EXPECT_EQ(DescLayout::Load<Program::BinSort::BinsX>(job.entry(0)), 7u);
    EXPECT_EQ(DescLayout::Load<Program::BinSort::BinsY>(job.entry(0)), 7u);
    // The package starts at unit 32, so the 512 skipped bytes are never loaded. One unit of
    // parameters and 64 of bins put the output at unit 65.
    EXPECT_EQ(job.packages, (Packages{{0, 0, 1}, {1, 32, 64}}));
    EXPECT_EQ(job.totalUnits, 65u + 8u);
    EXPECT_EQ(job.outAddress, At(0x6000));
    EXPECT_EQ(job.outTcmUnit, 65u);
    EXPECT_EQ(job.outUnits, 8u);

    // On the device the DMA job fills the entry in before the program runs.
    pool->EndCommandList(true);
    ASSERT_NO_FATAL_FAILURE(Submit());
    ASSERT_EQ(KmdModelQueueCpFault(queueId), 0u);
    // The same job is decoded again after the run. Its entry, 0 before, now holds the address that
    // was stored at 0x2028.
    EXPECT_EQ(ReadProgram(emits[1].job).entries[1][0], binData);
}

// ---- sizes that do not fit --------------------------------------------------------

TEST_F(FcpOperations, SizesBeyondTheirFieldsAreRefusedWithNothingRecorded)
{
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas below capture nothing and get the fixture as a
        // parameter.
        ErrorCode (*emit)(FcpOperations& t, Core::JobEmitInfo& emit);
    } cases[] = {
        {"counters beyond a package's 12 bits",
         [](FcpOperations& t, Core::JobEmitInfo& e) {
             // 4096 units, one more than the 4095 that 12 bits can hold.
             const Core::Fcp::ProcessQueryPoolResultsInfo info{4, 4096 * 16, 16, t.At(0x2000), t.At(0x3000)};
             return Core::Fcp::ProcessOcclusionQuery(info).Emit(t.cmd, *t.pool, e);
         }},
        {"counters running into the result area",
         [](FcpOperations& t, Core::JobEmitInfo& e) {
             // 64 units after the one of parameters make 65, which would reach into the result
             // area at unit 64.
             const Core::Fcp::ProcessQueryPoolResultsInfo info{4, 64 * 16, 16, t.At(0x2000), t.At(0x3000)};
             return Core::Fcp::ProcessOcclusionQuery(info).Emit(t.cmd, *t.pool, e);
         }},
        {"a result beyond the TCM's 10 bits",
         [](FcpOperations& t, Core::JobEmitInfo& e) {
             // 960 units from unit 64 end at 1024, one above the largest 10-bit value, 1023.
             const Core::Fcp::ProcessQueryPoolResultsInfo info{4, 256, 960 * 16, t.At(0x2000), t.At(0x3000)};
             return Core::Fcp::ProcessOcclusionQuery(info).Emit(t.cmd, *t.pool, e);
         }},
        {"a state block beyond an entry's 13 bits",
         [](FcpOperations& t, Core::JobEmitInfo& e) {
             // 8192 units, one more than the 8191 that 13 bits can hold.
             const Core::XfbData xfb{8192 * 16, t.At(0x3000), 32, t.At(0x3100), 16, t.At(0x3200)};
             return Core::Fcp::PatchXfbPosition(xfb).Emit(t.cmd, *t.pool, e);
         }},
        {"a geometry output record beyond the TCM",
         [](FcpOperations& t, Core::JobEmitInfo& e) {
             // The output record is 1023 units and stands behind two units of other input, which
             // makes 1025 in all.
             const Core::Fcp::GeometryPassRecords gs{16, t.At(0x2000), 1023 * 16, t.At(0x2100), 256, t.At(0x2200)};
             return Core::Fcp::PatchGeometryPass(gs).Emit(t.cmd, *t.pool, e);
         }},
        {"bins beyond the entry and package fields",
         [](FcpOperations& t, Core::JobEmitInfo& e) {
             // 256 x 256 bins are 65536. At the 8 bytes skipped per bin, the skipped part alone is
             // 32768 units.
             Core::Fcp::BinSortInfo info{1, 255, 255, 256, 256, t.At(0x2028), t.At(0x6000)};
             return Core::Fcp::BinPrimitiveSortBuilder(info).Emit(t.cmd, *t.pool, e);
         }},
        {"a copy of queries without source words",
         [](FcpOperations& t, Core::JobEmitInfo& e) {
             Core::Fcp::QueryData data = Occlusion(4, 16, false, true, false);
             // Without source words the source stride would be 0, so there is no slot size to
             // split the copy by.
             data.sourceValues = 0;
             return Core::Fcp::CopyQueryPoolResults(data, "").Emit(t.cmd, *t.pool, e);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pool->Clear();
        Core::JobEmitInfo emit = Emit();
        EXPECT_EQ(c.emit(*this, emit), EC_FAILURE);
        EXPECT_TRUE(Emits(*pool).empty());
        // The caller's index must stay as it was: no job exists with that number, so the next
        // operation has to be able to use it.
        EXPECT_EQ(emit.jobIndex, 7u);
    }
}

// Without command memory every operation fails with 1 and emits nothing:
// a job is emitted only once all of its blocks exist.
TEST_F(FcpOperations, WithoutCommandMemoryNothingIsEmitted)
{
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, -1, ENOMEM);
    // As long as the allocator has memory of its own left, a small block would not reach the
    // failing driver call.
    UseUpSameVaMemory(cmd);
    Core::JobEmitInfo emit = Emit();
    // Enough queries for four jobs, so the index checked below would have moved had the operation
    // counted jobs before it had their memory.
    Core::Fcp::QueryData data = Occlusion(100, 16, false, true, false);
    data.srcAddress = At(0x1000);
    data.dstAddress = At(0x4000);
    Core::Fcp::BinSortInfo bins{2, 7, 7, 8, 8, At(0x2028), At(0x6000)};
    const Core::Fcp::ProcessQueryPoolResultsInfo sum{4, 256, 16, At(0x2000), At(0x3000)};
    EXPECT_EQ(Core::Fcp::CopyQueryPoolResults(data, "").Emit(cmd, *pool, emit), EC_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(emit.jobIndex, 7u);
    EXPECT_EQ(Core::Fcp::ProcessOcclusionQuery(sum).Emit(cmd, *pool, emit), EC_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(Core::Fcp::DispatchIndirect(At(0x2000), Cpu(0x3000), 1).Emit(cmd, *pool, emit), EC_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(Core::Fcp::CrcFlag(false, At(0x2000), At(0x3000)).Emit(cmd, *pool, emit), EC_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(Core::Fcp::BinPrimitiveSortBuilder(bins).Emit(cmd, *pool, emit), EC_OUT_OF_DEVICE_MEMORY);
    // Takes the failure back before the test ends, so that later allocations from the model work
    // again.
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, 0, 0);
    EXPECT_TRUE(Emits(*pool).empty());
}
