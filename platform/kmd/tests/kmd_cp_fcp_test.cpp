// The FCP unit's programs on the command processor: the query copy, the
// occlusion sum and the indirect-dispatch patch change memory as Vulkan
// defines their results, the geometry pass counters share a draw's
// primitives over its instances; every program's command data must be
// mapped, and data the unit cannot use faults the queue.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "cp_test_support.h"
#include "umd/desc/cjd.h"
#include "umd/desc/fcp.h"
#include "umd/desc/fcp_program.h"
#include "umd/utils/core/bits.h"

using namespace CpTestSupport;

namespace {

namespace Program = DescLayout::FcpProgram;

// A program job's command data as a test lays it out: entries {address,
// units}, packages {entry, offset, units}, the TCM it declares and one
// output.
struct ProgramLayout {
    GpuFcpFcpFcpType type;
    std::vector<std::pair<uint64_t, uint32_t>> entries;
    std::vector<std::array<uint32_t, 3>> packages;
    uint32_t totalUnits;
    uint64_t outAddress;
    uint32_t outTcmUnit;
    uint32_t outUnits;
};

// Where a program job's records lie from its header on.
namespace Rec {
constexpr uint64_t COMMAND = 0x40;
constexpr uint64_t OUTPUT = 0x50;
constexpr uint64_t CSHARP = 0x60;
constexpr uint64_t PACKAGES = 0xA0;
constexpr uint64_t SPAN = 0x100;
}  // namespace Rec

// A program job at `offset` with index `index`, its records behind it.
void PlaceProgram(Memory& mem, uint64_t offset, unsigned index, const ProgramLayout& p)
{
    using namespace DescLayout;
    memset(mem.block.data() + offset, 0, Rec::SPAN);
    GpuJdh* h = Header(mem, offset, GPU_JDH_JOB_TYPE_NULL, index);
    PutBits(h, 0, 32,
            Fcp::_Fcp::Word0::Pack(GPU_FCP_CMD_ENABLED, GPU_FCP_CMD_PROGRAM, p.type, 1U,
                                   static_cast<unsigned>(p.entries.size()), static_cast<unsigned>(p.packages.size())));
    Store<Fcp::_Fcp::FcpCmdAddr>(h, mem.Base() + offset + Rec::COMMAND);
    Store<Fcp::_Fcp::CsharpAddr>(h, mem.Base() + offset + Rec::CSHARP);
    Store<Fcp::_Fcp::PackCmdAddr>(h, mem.Base() + offset + Rec::PACKAGES);
    uint8_t* base = mem.block.data() + offset;
    unsigned input = 0;
    for (size_t k = 0; k < p.packages.size(); ++k) {
        uint8_t* package = base + Rec::PACKAGES + 4 * k;
        Store<FcpPkc::Index>(package, p.packages[k][0]);
        Store<FcpPkc::Offset>(package, p.packages[k][1]);
        Store<FcpPkc::Size>(package, p.packages[k][2]);
        input += p.packages[k][2];
    }
    for (size_t k = 0; k < p.entries.size(); ++k) {
        uint8_t* entry = base + Rec::CSHARP + 8 * k;
        Store<FcpCsharp::Address>(entry, p.entries[k].first);
        Store<FcpCsharp::Size>(entry, p.entries[k].second);
    }
    uint8_t* command = base + Rec::COMMAND;
    Store<FcpCmd::TotalSize>(command, p.totalUnits);
    Store<FcpCmd::InputSize>(command, input);
    Store<FcpCmd::NumOutput>(command, 1U);
    Store<FcpCmd::OutputCmdAddr>(command, mem.Base() + offset + Rec::OUTPUT);
    Store<FcpCmd::DmaOutSize>(command, p.outUnits);
    uint8_t* output = base + Rec::OUTPUT;
    Store<FcpOutCmd::DmaOutAddr>(output, p.outAddress / 16);
    Store<FcpOutCmd::FcpOutputTcmAddr>(output, p.outTcmUnit);
    Store<FcpOutCmd::DmaOutSize>(output, p.outUnits);
}

void Put64(Memory& mem, uint64_t offset, uint64_t value)
{
    memcpy(mem.block.data() + offset, &value, 8);
}

uint64_t Get64(const Memory& mem, uint64_t offset)
{
    uint64_t value = 0;
    memcpy(&value, mem.block.data() + offset, 8);
    return value;
}

// An occlusion sum over three clusters' counters: the layout the driver
// gives it, a parameter block at PARAMS, counters at PARTIALS, the slot at
// SLOT.
namespace Sum {
constexpr uint64_t JOB = 0x1000;
constexpr uint64_t PARAMS = 0x3000;
constexpr uint64_t PARTIALS = 0x3100;
constexpr uint64_t SLOT = 0x3400;
}  // namespace Sum

ProgramLayout OcclusionSum(Memory& mem)
{
    memset(mem.block.data() + Sum::PARAMS, 0, 16);
    DescLayout::Store<Program::OcclusionSum::GpcCount>(mem.block.data() + Sum::PARAMS, 3U);
    Put64(mem, Sum::PARTIALS, 5);
    Put64(mem, Sum::PARTIALS + 8, 7);
    Put64(mem, Sum::PARTIALS + 16, 11);
    Put64(mem, Sum::PARTIALS + 24, 1000);   // past the clusters: not counted
    memset(mem.block.data() + Sum::SLOT, 0xEE, 32);
    return ProgramLayout{GPU_FCP_TYPE_OCCLUSION_QUERY,
                         {{mem.Base() + Sum::PARAMS, 1}, {mem.Base() + Sum::PARTIALS, 16}},
                         {{0, 0, 1}, {1, 0, 16}},
                         65,
                         mem.Base() + Sum::SLOT,
                         Program::RESULT_TCM_UNIT,
                         1};
}

class FcpProgramTest : public CpTest {
protected:
    bool RunJob(uint64_t offset, uint32_t channel = 4)
    {
        return Run(Stream().Add(EmitWords(channel, mem.Base() + offset, true)));
    }
    // The patch job, then the compute job it patches, on the compute
    // channel.
    bool RunDispatch();
};

}  // namespace

TEST_F(FcpProgramTest, OcclusionSumWritesTheClustersCountAndAvailability)
{
    PlaceProgram(mem, Sum::JOB, 1, OcclusionSum(mem));
    ASSERT_TRUE(RunJob(Sum::JOB)) << cp.Fault();
    EXPECT_EQ(Get64(mem, Sum::SLOT), 23u);
    EXPECT_EQ(Get64(mem, Sum::SLOT + 8), 1u);
    // One unit out: nothing behind the slot changes.
    EXPECT_EQ(Get64(mem, Sum::SLOT + 16), 0xEEEEEEEEEEEEEEEEULL);
    ASSERT_EQ(cp.Jobs().size(), 1u);
    EXPECT_EQ(cp.Jobs()[0].fcpCommand, static_cast<uint32_t>(GPU_FCP_CMD_PROGRAM));
    EXPECT_EQ(cp.Jobs()[0].fcpProgram, static_cast<uint32_t>(GPU_FCP_TYPE_OCCLUSION_QUERY));
}

// A 32-bit pointer in the memory's 4 GiB window that misses every byte of
// it: below the block when the block does not start at the window's
// bottom (the heap of a sanitizer build may place it there), else past it.
static uint32_t UnmappedInWindow(const Memory& mem)
{
    const uint64_t base = mem.Base();
    if ((base & 0xFFFFFFFFULL) >= 0x1000) {
        return 0x10;
    }
    return static_cast<uint32_t>(base + mem.block.size() + 0x1000);
}

TEST_F(FcpProgramTest, CommandDataOutsideMappedMemoryOrUnusableFaultsTheQueue)
{
    using namespace DescLayout;
    const uint32_t unmapped = UnmappedInWindow(mem);
    struct Case {
        const char* name;
        void (*damage)(Memory& mem, uint8_t* job, uint32_t unmapped);
        Kmd::CpFault fault;
        Kmd::CpPointer pointer;
    } cases[] = {
        {"command record unmapped", [](Memory&, uint8_t* job, uint32_t u) { Store<Fcp::_Fcp::FcpCmdAddr>(job, u); },
         Kmd::CP_FAULT_BAD_POINTER, Kmd::CP_POINTER_FCP_COMMAND},
        {"entries unmapped", [](Memory&, uint8_t* job, uint32_t u) { Store<Fcp::_Fcp::CsharpAddr>(job, u); },
         Kmd::CP_FAULT_BAD_POINTER, Kmd::CP_POINTER_FCP_CSHARP},
        {"packages unmapped", [](Memory&, uint8_t* job, uint32_t u) { Store<Fcp::_Fcp::PackCmdAddr>(job, u); },
         Kmd::CP_FAULT_BAD_POINTER, Kmd::CP_POINTER_FCP_PACKAGES},
        {"output command unmapped",
         [](Memory&, uint8_t* job, uint32_t u) { Store<FcpCmd::OutputCmdAddr>(job + Rec::COMMAND, u); },
         Kmd::CP_FAULT_BAD_POINTER, Kmd::CP_POINTER_FCP_OUTPUT},
        {"an entry's buffer unmapped",
         [](Memory&, uint8_t* job, uint32_t u) { Store<FcpCsharp::Address>(job + Rec::CSHARP + 8, uint64_t{u}); },
         Kmd::CP_FAULT_BAD_POINTER, Kmd::CP_POINTER_FCP_INPUT},
        {"destination unmapped",
         [](Memory&, uint8_t* job, uint32_t u) { Store<FcpOutCmd::DmaOutAddr>(job + Rec::OUTPUT, uint64_t{u} / 16); },
         Kmd::CP_FAULT_BAD_POINTER, Kmd::CP_POINTER_FCP_DESTINATION},
        {"no output", [](Memory&, uint8_t* job, uint32_t) { Store<FcpCmd::NumOutput>(job + Rec::COMMAND, 0U); },
         Kmd::CP_FAULT_BAD_JOB, Kmd::CP_POINTER_NONE},
        {"package past its entry",
         [](Memory&, uint8_t* job, uint32_t) { Store<FcpPkc::Offset>(job + Rec::PACKAGES + 4, 1U); },
         Kmd::CP_FAULT_BAD_JOB, Kmd::CP_POINTER_NONE},
        {"package of an entry the job lacks",
         [](Memory&, uint8_t* job, uint32_t) { Store<FcpPkc::Index>(job + Rec::PACKAGES + 4, 2U); },
         Kmd::CP_FAULT_BAD_JOB, Kmd::CP_POINTER_NONE},
        {"input size not the packages'",
         [](Memory&, uint8_t* job, uint32_t) { Store<FcpCmd::InputSize>(job + Rec::COMMAND, 16U); },
         Kmd::CP_FAULT_BAD_JOB, Kmd::CP_POINTER_NONE},
        {"TCM too small for the result",
         [](Memory&, uint8_t* job, uint32_t) { Store<FcpCmd::TotalSize>(job + Rec::COMMAND, 20U); },
         Kmd::CP_FAULT_BAD_JOB, Kmd::CP_POINTER_NONE},
        {"output past the TCM",
         [](Memory&, uint8_t* job, uint32_t) { Store<FcpOutCmd::FcpOutputTcmAddr>(job + Rec::OUTPUT, 65U); },
         Kmd::CP_FAULT_BAD_JOB, Kmd::CP_POINTER_NONE},
        {"fewer counters than clusters",
         [](Memory& m, uint8_t*, uint32_t) { Store<Program::OcclusionSum::GpcCount>(m.block.data() + Sum::PARAMS, 33U); },
         Kmd::CP_FAULT_BAD_JOB, Kmd::CP_POINTER_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cp.Reset();
        PlaceProgram(mem, Sum::JOB, 1, OcclusionSum(mem));
        c.damage(mem, mem.block.data() + Sum::JOB, unmapped);
        EXPECT_FALSE(RunJob(Sum::JOB));
        EXPECT_EQ(cp.Fault(), c.fault);
        EXPECT_EQ(cp.FaultPointer(), c.pointer);
        EXPECT_TRUE(cp.Jobs().empty());
        // Nothing was written.
        EXPECT_EQ(Get64(mem, Sum::SLOT), 0xEEEEEEEEEEEEEEEEULL);
    }
}

// A program the model does not perform completes as recorded, once its
// command data is there; without it, it faults like any other.
TEST_F(FcpProgramTest, OtherProgramsCompleteWithoutEffectButNeedTheirCommandData)
{
    ProgramLayout crc = OcclusionSum(mem);
    crc.type = GPU_FCP_TYPE_CRC_FLAG;
    PlaceProgram(mem, Sum::JOB, 1, crc);
    ASSERT_TRUE(RunJob(Sum::JOB)) << cp.Fault();
    ASSERT_EQ(cp.Jobs().size(), 1u);
    EXPECT_EQ(cp.Jobs()[0].fcpProgram, static_cast<uint32_t>(GPU_FCP_TYPE_CRC_FLAG));
    EXPECT_EQ(Get64(mem, Sum::SLOT), 0xEEEEEEEEEEEEEEEEULL);

    cp.Reset();
    DescLayout::Store<DescLayout::Fcp::_Fcp::PackCmdAddr>(mem.block.data() + Sum::JOB, UnmappedInWindow(mem));
    EXPECT_FALSE(RunJob(Sum::JOB));
    EXPECT_EQ(cp.Fault(), Kmd::CP_FAULT_BAD_POINTER);
    EXPECT_EQ(cp.FaultPointer(), Kmd::CP_POINTER_FCP_PACKAGES);
}

// ---- indirect dispatch --------------------------------------------------------

namespace {

namespace Patch {
constexpr uint64_t JOB = 0x1000;
constexpr uint64_t COMPUTE = 0x1200;
constexpr uint64_t PARAMS = 0x3000;
constexpr uint64_t INDIRECT = 0x3100;
}  // namespace Patch

// A compute job of local size 8 x 4 x 2 recorded for one group, waiting on
// the patch job (index 1), and the patch job the driver lays out for
// parameters at `offset` of a line.
void PlaceDispatch(Memory& mem, uint32_t offset, const std::array<uint32_t, 3>& counts)
{
    using namespace DescLayout;
    GpuJdh* compute = Compute(mem, Patch::COMPUTE, 2, 1);
    const unsigned local[3] = {8, 4, 2};
    const unsigned one[3] = {1, 1, 1};
    Gpu::ComputeShape shape{};
    ASSERT_TRUE(Gpu::GetComputeShape(local, one, shape));
    Store<Cjd::JobDimensions>(compute, shape.jobDimensions);
    Store<Cjd::WorkgroupYsplit>(compute, shape.workgroupYsplit);
    Store<Cjd::WorkgroupZsplit>(compute, shape.workgroupZsplit);
    Store<Cjd::JobXsplit>(compute, shape.jobXsplit);
    Store<Cjd::JobYsplit>(compute, shape.jobYsplit);
    Store<Cjd::JobZsplit>(compute, shape.jobZsplit);
    Store<Cjd::EndInvocationId>(compute, shape.endInvocationId);
    Store<Cjd::JobTaskSplit>(compute, shape.jobXsplit);

    memset(mem.block.data() + Patch::PARAMS, 0, 16);
    Store<Program::DispatchIndirect::IndirectOffset>(mem.block.data() + Patch::PARAMS, offset);
    Store<Program::DispatchIndirect::CoreCount>(mem.block.data() + Patch::PARAMS, 4U);
    memset(mem.block.data() + Patch::INDIRECT, 0xAB, 32);
    memcpy(mem.block.data() + Patch::INDIRECT + offset, counts.data(), 12);
    const uint32_t lineUnits = (offset + 27) / 16;
    PlaceProgram(mem, Patch::JOB, 1,
                 ProgramLayout{GPU_FCP_TYPE_DISPATCH_INDIRECT,
                               {{mem.Base() + Patch::PARAMS, 1},
                                {mem.Base() + Patch::COMPUTE, 5},
                                {mem.Base() + Patch::INDIRECT, lineUnits}},
                               {{0, 0, 1}, {1, 1, 2}, {2, 0, lineUnits}},
                               3 + lineUnits + 2,
                               mem.Base() + Patch::COMPUTE + 16,
                               1,
                               2});
}

}  // namespace

bool FcpProgramTest::RunDispatch()
{
    return Run(Stream()
                   .Add(EmitWords(2, mem.Base() + Patch::JOB, false))
                   .Add(EmitWords(2, mem.Base() + Patch::COMPUTE, true)));
}

TEST_F(FcpProgramTest, DispatchPatchRewritesTheComputeJobForTheIndirectCounts)
{
    struct Case {
        uint32_t offset;
        std::array<uint32_t, 3> counts;
    } cases[] = {
        {0, {3, 5, 7}}, {4, {1, 1, 1}}, {8, {65535, 2, 1}}, {12, {16, 16, 16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        cp.Reset();
        ASSERT_NO_FATAL_FAILURE(PlaceDispatch(mem, c.offset, c.counts));
        const std::vector<uint8_t> before(mem.block.begin() + Patch::COMPUTE, mem.block.begin() + Patch::COMPUTE + 80);
        ASSERT_TRUE(RunDispatch()) << cp.Fault();
        ASSERT_EQ(cp.Jobs().size(), 2u);
        const Kmd::CpJob& job = cp.Jobs()[1];
        EXPECT_EQ(job.type, static_cast<uint32_t>(GPU_JDH_JOB_TYPE_COMPUTE));
        EXPECT_EQ(job.groups, c.counts);
        // The dimensions are those a direct dispatch of the counts has.
        const unsigned local[3] = {8, 4, 2};
        Gpu::ComputeShape shape{};
        ASSERT_TRUE(Gpu::GetComputeShape(local, c.counts.data(), shape));
        const uint8_t* compute = mem.block.data() + Patch::COMPUTE;
        EXPECT_EQ(DescLayout::Load<DescLayout::Cjd::JobDimensions>(compute), shape.jobDimensions);
        EXPECT_EQ(DescLayout::Load<DescLayout::Cjd::JobZsplit>(compute), shape.jobZsplit);
        // Only the two units from byte 16 were written; the header's
        // index and the pointers behind stay.
        EXPECT_EQ(memcmp(compute, before.data(), 16), 0);
        EXPECT_EQ(memcmp(compute + 48, before.data() + 48, 32), 0);
        EXPECT_EQ(DescLayout::Load<DescLayout::Jdh::JobIndex>(compute), 2u);
    }
}

TEST_F(FcpProgramTest, ADispatchOfZeroGroupsCompletesWithoutRunningItsJob)
{
    for (const std::array<uint32_t, 3>& counts : {std::array<uint32_t, 3>{0, 4, 4}, std::array<uint32_t, 3>{4, 4, 0}}) {
        cp.Reset();
        ASSERT_NO_FATAL_FAILURE(PlaceDispatch(mem, 8, counts));
        ASSERT_TRUE(RunDispatch()) << cp.Fault();
        ASSERT_EQ(cp.Jobs().size(), 2u);
        const Kmd::CpJob& job = cp.Jobs()[1];
        EXPECT_EQ(job.address, mem.Base() + Patch::COMPUTE);
        EXPECT_EQ(job.type, static_cast<uint32_t>(GPU_JDH_JOB_TYPE_NULL));
        EXPECT_EQ(job.followedCount, 0u);
        EXPECT_EQ(job.index, 2u);
    }
}

TEST_F(FcpProgramTest, CountsBeyondTheDimensionsWordFaultTheQueue)
{
    ASSERT_NO_FATAL_FAILURE(PlaceDispatch(mem, 0, {0x100000, 0x100000, 0x100000}));
    EXPECT_FALSE(RunDispatch());
    EXPECT_EQ(cp.Fault(), Kmd::CP_FAULT_BAD_JOB);
}

// ---- query copy ---------------------------------------------------------------

namespace {

namespace Copy {
constexpr uint64_t JOB = 0x1000;
constexpr uint64_t P = 0x3000;
constexpr uint64_t Q = 0x3010;
constexpr uint64_t SOURCE = 0x3100;
constexpr uint64_t DESTINATION = 0x3400;
constexpr uint8_t UNTOUCHED = 0xEE;
}  // namespace Copy

struct CopyCase {
    const char* name;
    uint32_t sourceValues;         // V
    uint32_t resultValues;         // A, 0 for the default
    uint32_t srcStride;            // 0 for V x 8
    uint32_t srcOffset;            // source address mod 16
    uint32_t dstOffset;            // destination address mod 16
    uint32_t dstStride;
    bool is32;
    bool withAvailability;
    bool partial;
    bool overlay;                  // the destination's bytes packed as a fourth package
    std::vector<uint64_t> source;  // the slots' words, back to back
    uint32_t count;
    std::vector<uint8_t> expected; // from the destination line's first byte
};

std::vector<uint8_t> Bytes(std::initializer_list<std::pair<uint64_t, uint32_t>> values, size_t lead = 0)
{
    std::vector<uint8_t> out(lead, Copy::UNTOUCHED);
    for (const auto& [value, width] : values) {
        for (uint32_t b = 0; b < width; ++b) {
            out.push_back(static_cast<uint8_t>(value >> (8 * b)));
        }
    }
    return out;
}

std::vector<uint8_t> Untouched(size_t n)
{
    return std::vector<uint8_t>(n, Copy::UNTOUCHED);
}

std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void PlaceCopy(Memory& mem, const CopyCase& c)
{
    using namespace DescLayout;
    uint8_t* p = mem.block.data() + Copy::P;
    uint8_t* q = mem.block.data() + Copy::Q;
    memset(p, 0, 32);
    Store<Program::CopyQuery::Count>(p, c.count);
    Store<Program::CopyQuery::DstOffset>(p, c.dstOffset);
    Store<Program::CopyQuery::SrcOffset>(p, c.srcOffset);
    Store<Program::CopyQuery::ResultIs32Bit>(p, c.is32 ? 1U : 0U);
    Store<Program::CopyQuery::WithoutAvailability>(p, c.withAvailability ? 0U : 1U);
    Store<Program::CopyQuery::PartialResults>(p, c.partial ? 1U : 0U);
    Store<Program::CopyQuery::SourceValues>(p, c.sourceValues);
    Store<Program::CopyQueryStride::DstStride>(q, c.dstStride);
    Store<Program::CopyQueryStride::ResultValues>(q, c.resultValues);
    Store<Program::CopyQueryStride::SrcStride>(q, c.srcStride);
    memset(mem.block.data() + Copy::SOURCE, 0, 0x300);
    memcpy(mem.block.data() + Copy::SOURCE + c.srcOffset, c.source.data(), c.source.size() * 8);
    memset(mem.block.data() + Copy::DESTINATION, Copy::UNTOUCHED, 0x100);
    const uint32_t srcStride = c.srcStride != 0 ? c.srcStride : c.sourceValues * 8;
    const uint32_t srcUnits = Utils::DivCeil(c.srcOffset + c.count * srcStride, 16U);
    const uint32_t outUnits = Utils::DivCeil(static_cast<uint32_t>(c.expected.size()), 16U);
    ProgramLayout layout{GPU_FCP_TYPE_COPY_QUERY_RESULTS,
                         {{mem.Base() + Copy::P, 1},
                          {mem.Base() + Copy::Q, 1},
                          {mem.Base() + Copy::SOURCE, srcUnits},
                          {mem.Base() + Copy::DESTINATION, outUnits}},
                         {{0, 0, 1}, {1, 0, 1}, {2, 0, srcUnits}},
                         Program::RESULT_TCM_UNIT + outUnits,
                         mem.Base() + Copy::DESTINATION,
                         Program::RESULT_TCM_UNIT,
                         outUnits};
    if (c.overlay) {
        layout.packages.push_back({3, 0, outUnits});
    }
    PlaceProgram(mem, Copy::JOB, 1, layout);
}

constexpr uint64_t kBig = 0x100000005ULL;   // beyond 32 bits

}  // namespace

TEST_F(FcpProgramTest, QueryCopyWritesValuesAndAvailabilityAsVulkanDefinesThem)
{
    const CopyCase cases[] = {
        {"occlusion, 64-bit with availability, one unavailable: its value untouched",
         2, 0, 0, 0, 0, 16, false, true, false, true, {10, 1, 20, 0}, 2,
         Join(Bytes({{10, 8}, {1, 8}}), Join(Untouched(8), Bytes({{0, 8}})))},
        {"the same with partial results: the unavailable value written",
         2, 0, 0, 0, 0, 16, false, true, true, false, {10, 1, 20, 0}, 2,
         Bytes({{10, 8}, {1, 8}, {20, 8}, {0, 8}})},
        {"32-bit saturates, into the second half of a line",
         2, 0, 0, 8, 8, 8, true, true, false, true, {kBig, 1}, 1,
         Bytes({{0xFFFFFFFF, 4}, {1, 4}}, 8)},
        {"without availability, packed 4 bytes apart",
         2, 0, 0, 0, 4, 4, true, false, false, true, {3, 1, 4, 1, 5, 1}, 3,
         Bytes({{3, 4}, {4, 4}, {5, 4}}, 4)},
        {"a timestamp with availability: its value and 1",
         1, 1, 0, 8, 0, 16, false, true, false, true, {0x1234, 0x5678}, 2,
         Bytes({{0x1234, 8}, {1, 8}, {0x5678, 8}, {1, 8}})},
        {"a timestamp not yet written: untouched, availability 0",
         1, 1, 0, 0, 0, 16, false, true, false, true, {0}, 1, Join(Untouched(8), Bytes({{0, 8}}))},
        {"primitives generated: one value of a 32-byte slot, availability its third word",
         3, 1, 32, 0, 0, 16, false, true, false, true, {7, 99, 1, 0xDEAD, 8, 98, 0, 0xDEAD}, 2,
         Join(Bytes({{7, 8}, {1, 8}}), Join(Untouched(8), Bytes({{0, 8}})))},
        {"transform-feedback stream: two values and availability",
         3, 2, 0, 0, 0, 24, false, true, false, true, {6, 9, 1}, 1, Join(Bytes({{6, 8}, {9, 8}, {1, 8}}), Untouched(8))},
    };
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.name);
        cp.Reset();
        PlaceCopy(mem, c);
        ASSERT_TRUE(RunJob(Copy::JOB)) << cp.Fault();
        const std::vector<uint8_t> got(mem.block.begin() + Copy::DESTINATION,
                                       mem.block.begin() + Copy::DESTINATION + c.expected.size());
        EXPECT_EQ(got, c.expected);
        // Nothing past the units written changes.
        const size_t end = Utils::DivCeil(c.expected.size(), size_t{16}) * 16;
        EXPECT_EQ(mem.block[Copy::DESTINATION + end], Copy::UNTOUCHED);
    }
}

TEST_F(FcpProgramTest, AQueryCopyReadingPastItsPackagesFaultsTheQueue)
{
    // Two occlusion slots from the second half of a line need three units;
    // the job packs two.
    CopyCase c{"", 2, 0, 0, 8, 0, 16, false, true, false, true, {10, 1, 20, 1}, 2,
               Bytes({{10, 8}, {1, 8}, {20, 8}, {1, 8}})};
    PlaceCopy(mem, c);
    DescLayout::Store<DescLayout::FcpPkc::Size>(mem.block.data() + Copy::JOB + Rec::PACKAGES + 8, 2U);
    DescLayout::Store<DescLayout::FcpCmd::InputSize>(mem.block.data() + Copy::JOB + Rec::COMMAND, 2U + 2U + 2U);
    EXPECT_FALSE(RunJob(Copy::JOB));
    EXPECT_EQ(cp.Fault(), Kmd::CP_FAULT_BAD_JOB);
    EXPECT_EQ(mem.block[Copy::DESTINATION], Copy::UNTOUCHED);
}

// ---- geometry pass counters ---------------------------------------------------

namespace {

namespace Pass = DescLayout::FcpProgram::GeometryPass;

namespace Geo {
constexpr uint64_t JOB = 0x1000;
constexpr uint64_t INPUT = 0x3000;
constexpr uint64_t COUNTS = 0x3100;
constexpr uint64_t OUTPUT = 0x3400;
// The output record as it stands before the job: a seed per word.
constexpr uint32_t SEED = 0x5EED0000;
constexpr uint8_t UNTOUCHED = 0xEE;
}  // namespace Geo

// The job the driver lays out for a draw: the input record, the first unit
// of the 256-byte count-query block and the output record, packed in that
// order; the output written back from where the third package landed.
void PlaceGeometryPass(Memory& mem, uint32_t maxVertices, uint32_t tableWord, uint32_t instances, uint64_t made,
                       uint64_t written)
{
    using namespace DescLayout;
    uint8_t* input = mem.block.data() + Geo::INPUT;
    memset(input, 0, Pass::INPUT_BYTES);
    Store<Pass::Input::MaxVertices>(input, maxVertices);
    Store<Pass::Input::TableWord>(input, tableWord);
    Store<Pass::Input::InstanceCount>(input, instances);
    memset(mem.block.data() + Geo::COUNTS, 0, Pass::COUNT_QUERY_BYTES);
    Put64(mem, Geo::COUNTS, made);
    Put64(mem, Geo::COUNTS + 8, written);
    for (uint32_t word = 0; word < Pass::OUTPUT_BYTES / 4; ++word) {
        const uint32_t seed = Geo::SEED + word;
        memcpy(mem.block.data() + Geo::OUTPUT + 4 * word, &seed, 4);
    }
    memset(mem.block.data() + Geo::OUTPUT + Pass::OUTPUT_BYTES, Geo::UNTOUCHED, 16);
    constexpr uint32_t inUnits = Pass::INPUT_BYTES / Program::UNIT;
    constexpr uint32_t outUnits = Pass::OUTPUT_BYTES / Program::UNIT;
    PlaceProgram(mem, Geo::JOB, 1,
                 ProgramLayout{GPU_FCP_TYPE_GEOMETRY_PATCH,
                               {{mem.Base() + Geo::INPUT, inUnits},
                                {mem.Base() + Geo::COUNTS, Pass::COUNT_QUERY_BYTES / Program::UNIT},
                                {mem.Base() + Geo::OUTPUT, outUnits}},
                               {{0, 0, inUnits}, {1, 0, 1}, {2, 0, outUnits}},
                               inUnits + 1 + outUnits,
                               mem.Base() + Geo::OUTPUT,
                               inUnits + 1,
                               outUnits});
}

// The seeded output record with the words the program rewrites; a word
// given as `kKept` keeps its seed.
constexpr uint64_t kKept = ~uint64_t{0};

std::vector<uint8_t> SeededOutputWith(uint32_t perInstance, uint64_t vertexCount = kKept)
{
    std::vector<uint8_t> out(Pass::OUTPUT_BYTES);
    for (uint32_t word = 0; word < Pass::OUTPUT_BYTES / 4; ++word) {
        const uint32_t seed = Geo::SEED + word;
        memcpy(out.data() + 4 * word, &seed, 4);
    }
    memcpy(out.data() + Pass::ByteOf<Pass::Output::PrimitivesPerInstance>(), &perInstance, 4);
    if (vertexCount != kKept) {
        const auto count = static_cast<uint32_t>(vertexCount);
        memcpy(out.data() + Pass::ByteOf<Pass::Output::VertexCount>(), &count, 4);
    }
    return out;
}

}  // namespace

// The primitives per instance follow from the pre-binning pass's count and
// the instance count; with an output table (a nonzero table word) the
// binning draw's vertex count is the room of every primitive made
// (maximum vertices x table word x primitives); every other word of the
// record comes back as it stood, and nothing past the record changes.
TEST_F(FcpProgramTest, GeometryPassSharesThePreBinningCountOverTheInstances)
{
    struct Case {
        const char* name;
        uint32_t maxVertices;
        uint32_t tableWord;
        uint32_t instances;
        uint64_t made;
        uint32_t perInstance;
        uint64_t vertexCount;
    } cases[] = {
        {"12 primitives of 3 instances", 3, 2, 3, 12, 4, 3 * 2 * 12},
        {"one instance takes the whole count", 4, 1, 1, 7, 7, 28},
        {"a count that does not share out evenly truncates", 3, 6, 2, 7, 3, 126},
        {"no primitives", 3, 2, 4, 0, 0, 0},
        {"no instances (an indirect record of none)", 3, 2, 0, 9, 0, 54},
        {"without an output table the vertex count is the pass's to write", 3, 0, 3, 12, 4, kKept},
        {"a vertex count beyond 32 bits saturates", 256, 2, 1, 0x01000000ULL, 0x01000000u, 0xFFFFFFFFu},
        {"both factors at their widest saturate", 0xFFFFFFFFu, 0xFFFFFFFFu, 1, 1, 1, 0xFFFFFFFFu},
        {"a count beyond 32 bits saturates", 3, 2, 1, 0x300000000ULL, 0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cp.Reset();
        PlaceGeometryPass(mem, c.maxVertices, c.tableWord, c.instances, c.made, 999);
        const std::vector<uint8_t> input(mem.block.begin() + Geo::INPUT, mem.block.begin() + Geo::INPUT + 16);
        ASSERT_TRUE(RunJob(Geo::JOB)) << cp.Fault();
        const std::vector<uint8_t> got(mem.block.begin() + Geo::OUTPUT,
                                       mem.block.begin() + Geo::OUTPUT + Pass::OUTPUT_BYTES);
        EXPECT_EQ(got, SeededOutputWith(c.perInstance, c.vertexCount));
        EXPECT_EQ(mem.block[Geo::OUTPUT + Pass::OUTPUT_BYTES], Geo::UNTOUCHED);
        // The inputs are read, never written.
        EXPECT_TRUE(std::equal(input.begin(), input.end(), mem.block.begin() + Geo::INPUT));
        EXPECT_EQ(Get64(mem, Geo::COUNTS), c.made);
        ASSERT_EQ(cp.Jobs().size(), 1u);
        EXPECT_EQ(cp.Jobs()[0].fcpProgram, static_cast<uint32_t>(GPU_FCP_TYPE_GEOMETRY_PATCH));
    }
}

// A package shorter than the record the program reads or rewrites stops
// the queue before anything is written back.
TEST_F(FcpProgramTest, AGeometryPassWithATruncatedPackageFaultsTheQueue)
{
    using namespace DescLayout;
    struct Case {
        const char* name;
        uint32_t package;
        uint32_t units;
    } cases[] = {
        {"no input record", 0, 0},
        {"no counts", 1, 0},
        {"half an output record", 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cp.Reset();
        PlaceGeometryPass(mem, 3, 0, 3, 12, 0);
        uint8_t* job = mem.block.data() + Geo::JOB;
        const uint32_t before = static_cast<uint32_t>(Load<FcpPkc::Size>(job + Rec::PACKAGES + 4 * c.package));
        Store<FcpPkc::Size>(job + Rec::PACKAGES + 4 * c.package, c.units);
        // The job stays consistent otherwise: its input is the packages'.
        Store<FcpCmd::InputSize>(job + Rec::COMMAND, 4U - before + c.units);
        EXPECT_FALSE(RunJob(Geo::JOB));
        EXPECT_EQ(cp.Fault(), Kmd::CP_FAULT_BAD_JOB);
        EXPECT_TRUE(cp.Jobs().empty());
        const std::vector<uint8_t> got(mem.block.begin() + Geo::OUTPUT,
                                       mem.block.begin() + Geo::OUTPUT + Pass::OUTPUT_BYTES);
        EXPECT_EQ(got, SeededOutputWith(Geo::SEED + 4));
    }
}
