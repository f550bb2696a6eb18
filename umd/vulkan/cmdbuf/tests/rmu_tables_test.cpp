// The resource-mapping tables of compute dispatches, subpass shading and the
// geometry-emulation passes over real command lists and command memory: the
// slots each writes in the 36-byte record, the copies (split at 65,535
// bytes), the indirect group-count copy and the folding jobs the compute
// job waits for, the barriers, and the tables that cannot be described.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "umd/vulkan/cmdlist/tests/pool_fixture.h"
#include "umd/desc/cq_format.h"
#include "umd/desc/fcp.h"
#include "umd/desc/jdh.h"
#include "umd/desc/resource_desc.h"
#include "umd/desc/rmu.h"
#include "umd/desc/tests/job_decoder.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/cmdbuf/recording_layouts.h"
#include "umd/vulkan/cmdbuf/recording_state.h"
#include "umd/vulkan/cmdbuf/rmu_builder.h"
#include "umd/vulkan/shader/tests/compute_stage_test_access.h"
#include "umd/vulkan/shader/tests/shader_test_access.h"

namespace {

namespace CQ = Core::CQ;
namespace R = DescLayout::Rmu;
using Access = Core::ComputeStageTestAccess;

// The whole first word expected of an M2M instruction. Copies() compares all of it, so a change to
// any header bit shows up in every test that reads copies.
constexpr uint32_t M2M_HEADER = 0x4201E;
constexpr uint32_t BARRIER_M2M = CQ::BarrierWord(CQ::BARRIER_AFTER_M2M);
// Slice keys hold two halves. The upper one is 17 here and the lower one 0xFFFF, giving 0x11FFFF.
// Slices with this key are expected to be copied from the stage's interface memory, whereas the
// override test puts a set number in the lower half.
constexpr uint32_t INTERFACE_KEY = 17U << 16 | 0xFFFFU;

// One decoded M2M instruction. The defaulted comparison covers all three members, so a single
// EXPECT_EQ checks destination, source and size together.
struct Copy {
    uint64_t dst;
    uint64_t src;
    uint32_t size;
    bool operator==(const Copy&) const = default;
};

// Reads a field through its descriptor type. Where a test must also see the bits around a field,
// it reads the raw record with GetBits instead.
template <typename F>
uint64_t Field(const Core::GpuRmu& rmu)
{
    return DescLayout::Load<F>(rmu.bytes);
}

// Lends one compute stage and one geometry stage to the builders and decodes what they record. The
// builders write through encoder into the main pool. The merge information carries a second
// encoder on a separate pool, and the helpers below look only at the main pool.
class RmuTablesTest : public PoolFixture {
protected:
    void SetUp() override
    {
        PoolFixture::SetUp();
        // The second pool shares cmd with the table builders, so exhausting cmd affects both.
        deferring.SetCommandMemAllocator(&cmd);
        info.pipelineInfo = &state;
        // The builders receive pointers to these members. A test can therefore reset jobCounter or
        // slot between builds and read the results straight from them.
        info.jobCounter = &jobCounter;
        info.xfbRmuSlot = &slot;
        merge.encoder = &deferEncoder;
        Access::SetInterface(compute, interface.data(), sizeof(interface));
        // The geometry stage is given only the address, while the compute stage above also gets
        // the size, 1,024 words or 4,096 bytes.
        Core::ShaderTestAccess::SetInterfaceAddress(geometry, reinterpret_cast<uint64_t>(interface.data()));
    }
    void TearDown() override
    {
        // What the tests lent the stage stays theirs.
        Access::SetFolding(compute, nullptr);
        Access::SetFilter(compute, nullptr);
        PoolFixture::TearDown();
    }

    // Every instruction of the main pool's lists, in order.
    std::vector<JobDecoder::Instruction> Instructions()
    {
        // Each call decodes all lists again from the first, so results accumulate over a test.
        // Tests that build more than once must note a count beforehand and look only at what
        // follows it.
        std::vector<JobDecoder::Instruction> out;
        for (uint64_t i = 0; NthList(pool, i) != nullptr; ++i) {
            for (const JobDecoder::Instruction& inst : JobDecoder::Instructions(AllWords(NthList(pool, i)))) {
                out.push_back(inst);
            }
        }
        return out;
    }
    std::vector<Copy> Copies()
    {
        std::vector<Copy> out;
        for (const JobDecoder::Instruction& inst : Instructions()) {
            if (inst.opCode != CQ::Cmd::M2M::opCode) {
                continue;
            }
            EXPECT_EQ(inst.words[0], M2M_HEADER);
            // Both addresses are 48 bits wide: a full low word, then the lower half of the next
            // word. The upper half of word 2 is the size, which limits one copy to 65,535 bytes.
            // For destination 0x4000200008, word 1 is 0x00200008 and the lower half of word 2 is
            // 0x0040.
            out.push_back({inst.words[1] | uint64_t{inst.words[2] & 0xFFFFU} << 32,
                           inst.words[3] | uint64_t{inst.words[4] & 0xFFFFU} << 32, inst.words[2] >> 16});
        }
        return out;
    }
    size_t Barriers()
    {
        size_t n = 0;
        for (const JobDecoder::Instruction& inst : Instructions()) {
            // The conditional applies to the whole && expression, so an instruction adds 1 only if
            // it is a barrier and its first word is exactly the after-M2M one. Other barriers are
            // not counted.
            n += inst.opCode == CQ::Cmd::Barrier::opCode && inst.words[0] == BARRIER_M2M ? 1 : 0;
        }
        return n;
    }
    // Drains cmd until it returns 0 even for 32 bytes, the size of the smallest table (8
    // registers). The 1 MiB requests come first to get through most of the memory quickly.
    void UseUpCommandMemory()
    {
        while (cmd.AllocSameVa(1U << 20, 32, Core::DEV_MEM_TYPE_CMD_SAME_VA) != 0) {
        }
        // The failed large request may leave up to almost 1 MiB free. Without this second loop a
        // small table could still be allocated and the failure tests would see success.
        while (cmd.AllocSameVa(32, 32, Core::DEV_MEM_TYPE_CMD_SAME_VA) != 0) {
        }
    }

    Core::CommandListPool deferring{host, NULL_JOB, nullptr};
    Core::PayloadEncoder<1, Core::CommandListPool> encoder{&pool};
    Core::PayloadEncoder<1, Core::CommandListPool> deferEncoder{&deferring};
    Core::BoundPipelineInfo state;
    Core::ResourceInfo info;
    Core::ConstFoldingMergeInfo merge;
    // Starting at 20 makes the expected job indices easy to recognise: the first job recorded gets
    // 20, the next 21.
    uint32_t jobCounter = 20;
    uint64_t slot = 0;
    // Source memory for the interface slices. The tests compare its address and offsets but not
    // its contents, so slices longer than the array can be used in the splitting test.
    alignas(16) std::array<uint32_t, 1024> interface{};
    Core::ComputeShader compute{host, Core::ApiMode::VULKAN};
    Core::GeometryShader geometry;
    Core::GpuRmu rmu{};
};

// ---- the compute stage ----------------------------------------------------------------------

TEST_F(RmuTablesTest, ComputeTableSizesAndSlots)
{
    // A slice lists its key, source offset, destination offset and size. The second one takes 8
    // bytes from byte 64 of the interface and puts them at byte 32 of the table.
    const std::vector<Core::RmuSlice> slices = {{INTERFACE_KEY, 0, 0, 16}, {INTERFACE_KEY, 64, 32, 8}};
    struct Case {
        const char* name;
        uint32_t registers;
        ErrorCode result;
        uint64_t storedCount;   // raw field; ~0 when nothing is written
        uint32_t tableBytes;
    };
    // A table is counted in units of 8 registers, or 32 bytes, and the record stores the count
    // less one. 12 registers round up to 2 units, stored as 1, with a table of 64 bytes. 1,032
    // registers would need 129 units, stored as 128, which does not fit in 7 bits.
    const Case cases[] = {
        {"32 registers: count 4 stored as 3", 32, EC_SUCCESS, 3, 128},
        {"1,024 registers (128 units) stored as 127", 1024, EC_SUCCESS, 127, 4096},
        {"a size short of a unit is rounded up", 12, EC_SUCCESS, 1, 64},
        {"no registers: no table and no count", 0, EC_SUCCESS, ~uint64_t{0}, 0},
        {"beyond 1,024 registers cannot be described", 1032, EC_FAILURE, ~uint64_t{0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rmu = {};
        // A pattern that is neither 0 nor a valid result shows which bytes were left alone. It
        // also has its top bits set, so a merge that failed to clear them would be visible: a
        // count of 3 would read back as 0x83.
        std::memset(rmu.bytes, 0xEE, sizeof(rmu.bytes));
        slot = 0;
        info.tableAddress = 0;
        info.tableSize = 0;
        Access::SetTable(compute, c.registers, slices.data(), static_cast<uint32_t>(slices.size()));
        const size_t copiesBefore = Copies().size();
        ASSERT_EQ(compute.BuildRmu(rmu, encoder, info, cmd, &merge), c.result);
        // The empty table and the one that is too large differ only in the returned code. Neither
        // may touch the record, record a copy or publish a table address.
        if (c.storedCount == ~uint64_t{0}) {
            EXPECT_EQ(DescLayout::GetBits(rmu.bytes, R::BvsCsRtRmuCount::offset, 8), 0xEEu) << "count byte untouched";
            EXPECT_EQ(DescLayout::GetBits(rmu.bytes, R::BvsCsRtRmuAddr::offset, 32), 0xEEEEEEEEu)
                << "address untouched";
            EXPECT_EQ(Copies().size(), copiesBefore);
            EXPECT_EQ(slot, 0u);
            continue;
        }
        ASSERT_NE(slot, 0u);
        EXPECT_EQ(slot % 32, 0u);
        EXPECT_EQ(DescLayout::GetBits(rmu.bytes, R::BvsCsRtRmuCount::offset, 8), c.storedCount)
            << "merged: 7 bits, top bit 0";
        // The field holds bits 4 to 31 of the address. A table at 0x4000100000 is stored as
        // 0x00010000, and the bits from 32 upwards do not appear here.
        EXPECT_EQ(DescLayout::GetBits(rmu.bytes, R::BvsCsRtRmuAddr::offset, 32), (slot >> 4) & 0x0FFFFFFFu)
            << "merged: 28 bits, top bits 0";
        EXPECT_EQ(info.tableAddress, slot);
        EXPECT_EQ(info.tableSize, c.tableBytes);
        // Other slots and the unnamed byte keep the copied record's bytes.
        EXPECT_EQ(DescLayout::GetBits(rmu.bytes, R::FsRmuCount::offset, 8), 0xEEu);
        EXPECT_EQ(DescLayout::GetBits(rmu.bytes, 56, 8), 0xEEu);
        const std::vector<Copy> copies = Copies();
        ASSERT_EQ(copies.size(), copiesBefore + 2) << "one copy per slice";
        const uint64_t base = reinterpret_cast<uint64_t>(interface.data());
        EXPECT_EQ(copies[copiesBefore], (Copy{slot, base, 16}));
        EXPECT_EQ(copies[copiesBefore + 1], (Copy{slot + 32, base + 64, 8}));
    }
}

// Checks the order of three kinds of work: the copy of the group counts into the table, the
// folding jobs that follow it, and the compute job that must wait for both.
TEST_F(RmuTablesTest, IndirectCountsAndFoldingJobsChainAheadOfTheComputeJob)
{
    // 16 registers give a table of 64 bytes, with room for 12 bytes of counts at offset 32.
    // Without slices, the counts are the only data copied into it.
    Access::SetTable(compute, 16, nullptr, 0);
    compute.MutableInfo(0).numWorkgroupsOffset = 32;
    compute.MutableInfo(0).numWorkgroupsSize = 12;
    std::array<Core::ConstFoldingNode, 2> nodes{};
    for (uint32_t i = 0; i < 2; ++i) {
        DescLayout::PutBits(nodes[i].fcpRecord.bytes, 0, 32, 0x00800001ULL);
        DescLayout::PutBits(nodes[i].fcpCommand.bytes, 0, 44, 0x400070000ULL + 0x10 * i);
    }
    // The nodes form a linked list, and the jobs are expected in list order. The array belongs to
    // this test, so the stage's pointer has to be cleared before the stage is destroyed.
    nodes[0].next = &nodes[1];
    Access::SetFolding(compute, &nodes[0]);
    alignas(16) static uint32_t arguments[3] = {4, 5, 6};
    // Only this address is compared, as the source of the DMA command. The three values behind it
    // are not checked.
    info.indirectAddress = reinterpret_cast<uint64_t>(arguments);
    // The protected channel (10) is not told apart here: an Emit header
    // keeps three bits of the channel.
    struct Case {
        const char* name;
        bool isProtected;
    };
    for (const Case& c : {Case{"unprotected", false}, Case{"protected", true}}) {
        SCOPED_TRACE(c.name);
        info.isProtected = c.isProtected;
        // The counter is shared by both cases, so it goes back to 20 to let them expect the same
        // indices.
        jobCounter = 20;
        const size_t emitsBefore = Emits().size();
        const size_t instructionsBefore = Instructions().size();
        ASSERT_EQ(compute.BuildRmu(rmu, encoder, info, cmd, &merge), EC_SUCCESS);
        std::vector<JobDecoder::EmitRecord> emits = Emits();
        emits.erase(emits.begin(), emits.begin() + static_cast<long>(emitsBefore));
        ASSERT_EQ(emits.size(), 3u) << "the count copy, then one job per node";
        if (!c.isProtected) {
            EXPECT_EQ(emits[0].channel, 2u);
        }
        EXPECT_EQ(JobDecoder::ReadHeader(emits[0].job).jobIndex, 20u);
        const std::vector<JobDecoder::DmaCommand> dma = JobDecoder::DmaCommands(emits[0].job);
        ASSERT_EQ(dma.size(), 1u);
        EXPECT_EQ(dma[0].dst, slot + 32);
        EXPECT_EQ(dma[0].src, info.indirectAddress);
        EXPECT_EQ(dma[0].size, 12u);
        // Every job depends on the one before it: 21 waits for the count copy, 20, and 22 waits
        // for 21. The folding jobs therefore run after the counts have reached the table.
        for (uint32_t i = 0; i < 2; ++i) {
            EXPECT_EQ(emits[1 + i].channel, 2u);
            EXPECT_EQ(JobDecoder::ReadHeader(emits[1 + i].job).jobIndex, 21u + i);
            EXPECT_EQ(JobDecoder::ReadHeader(emits[1 + i].job).dependencyIndex, 20u + i);
        }
        EXPECT_EQ(jobCounter, 23u);
        // The compute job waits first for the copy, then for the last job.
        std::vector<uint64_t> waits;
        const std::vector<JobDecoder::Instruction> all = Instructions();
        for (size_t k = instructionsBefore; k < all.size(); ++k) {
            const JobDecoder::Instruction& inst = all[k];
            // Picks out the writes to the first dependency index among the descriptor writes, in
            // recorded order. The lower half of word 1 says where the write goes and word 2 holds
            // the value.
            if (inst.opCode == CQ::Cmd::SetDesc::opCode && inst.words.size() == 4 &&
                (inst.words[1] & 0xFFFFU) == 5632 + DescLayout::Jdh::JobDependencyIndex1::offset) {
                waits.push_back(inst.words[2]);
            }
        }
        // 21 is missing because 22 already depends on it, so waiting for the last job covers the
        // whole chain.
        EXPECT_EQ(waits, (std::vector<uint64_t>{20, 22}));
    }
}

// An indirect address alone is not enough for a copy. The stage's group-count offset and size keep
// their defaults here, so no job is emitted and no index is used up.
TEST_F(RmuTablesTest, IndirectDispatchOfAStageNotReadingTheCountsEmitsNoCopy)
{
    Access::SetTable(compute, 8, nullptr, 0);
    info.indirectAddress = 0x4000001000ULL;
    const size_t before = Emits().size();
    ASSERT_EQ(compute.BuildRmu(rmu, encoder, info, cmd, &merge), EC_SUCCESS);
    EXPECT_EQ(Emits().size(), before);
    EXPECT_EQ(jobCounter, 20u);
}

TEST_F(RmuTablesTest, ComputeProgramWalkEndsWithOneBarrier)
{
    Access::SetTable(compute, 8, nullptr, 0);
    Core::Program program(host);
    program.kind = Core::PIPELINE_KIND_COMPUTE;
    Access::SetTable(program.compute, 8, nullptr, 0);
    ASSERT_EQ(program.BuildRmu<Core::PIPELINE_KIND_COMPUTE>(rmu, encoder, info, cmd, &merge), EC_SUCCESS);
    EXPECT_EQ(Barriers(), 1u);
    EXPECT_EQ(Field<R::BvsCsRtRmuCount>(rmu), 0u);
    // One unit is stored as 0, which an untouched record would show as well. The nonzero address
    // is what proves that the table was described.
    EXPECT_NE(Field<R::BvsCsRtRmuAddr>(rmu), 0u);
    // Kind 5 follows the program's own kind.
    ASSERT_EQ(program.BuildRmu<Core::PIPELINE_KIND_NONE>(rmu, encoder, info, cmd, &merge), EC_SUCCESS);
    // The count runs on from the first build, so 2 means that this build added one barrier of its
    // own.
    EXPECT_EQ(Barriers(), 2u);
}

TEST_F(RmuTablesTest, FailedTableAllocationFailsTheDispatch)
{
    Access::SetTable(compute, 8, nullptr, 0);
    UseUpCommandMemory();
    std::memset(rmu.bytes, 0xEE, sizeof(rmu.bytes));
    // The allocation has to succeed before the record is changed, so on failure the count byte
    // still holds the fill pattern.
    EXPECT_EQ(compute.BuildRmu(rmu, encoder, info, cmd, &merge), EC_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(DescLayout::GetBits(rmu.bytes, R::BvsCsRtRmuCount::offset, 8), 0xEEu);
}

// ---- the geometry-emulation passes ----------------------------------------------------------

TEST_F(RmuTablesTest, GeometryCopiesSplitLongSlices)
{
    const uint64_t table = 0x4000100000ULL;
    const uint64_t base = reinterpret_cast<uint64_t>(interface.data());
    struct Case {
        const char* name;
        int32_t size;
        std::vector<uint32_t> sizes;
    };
    // 140,000 less two full copies of 65,535 leaves 8,930. An exact multiple gets no empty copy at
    // the end, yet an empty slice still records one copy of size 0.
    const Case cases[] = {
        {"140,000 bytes", 140000, {65535, 65535, 8930}},
        {"131,070 bytes", 131070, {65535, 65535}},
        {"0 bytes", 0, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = Copies().size();
        const Core::RmuSlice slice{INTERFACE_KEY, 4, 8, c.size};
        const Core::RmuSliceInfo slices{&slice, 1, 200000};
        ASSERT_EQ(Core::BuildGeometryRmuInternal(encoder, info, table, slices, base), EC_SUCCESS);
        std::vector<Copy> copies = Copies();
        copies.erase(copies.begin(), copies.begin() + static_cast<long>(before));
        ASSERT_EQ(copies.size(), c.sizes.size());
        uint64_t done = 0;
        for (size_t i = 0; i < copies.size(); ++i) {
            // Both addresses advance by the bytes already copied, so the pieces join without a
            // gap. The second piece of a long slice starts at table + 8 + 65,535.
            EXPECT_EQ(copies[i], (Copy{table + 8 + done, base + 4 + done, c.sizes[i]})) << i;
            done += c.sizes[i];
        }
    }
}

// Follows an override table through two builds: the first uses it for all sets and clears the
// pointer, so the second reads the tables of the sets themselves.
TEST_F(RmuTablesTest, GeometryOverrideTableServesEverySetOnce)
{
    alignas(16) uint8_t override[32] = {};
    alignas(16) uint8_t set0[32] = {};
    DescLayout::Store<DescLayout::Csharp::Address>(override + 16, 0x4000200000ULL);
    DescLayout::Store<DescLayout::Csharp::Address>(set0 + 16, 0x4000300000ULL);
    state.setAddresses[0] = reinterpret_cast<uint64_t>(set0);
    state.setAddresses[3] = reinterpret_cast<uint64_t>(set0);
    // Both keys have 1 in the upper half and differ only in the set number, 0 and 3. The address
    // their copies start from is the one stored 16 bytes into the table in use.
    const std::vector<Core::RmuSlice> slices = {{1U << 16 | 0U, 0, 0, 4}, {1U << 16 | 3U, 8, 4, 4}};
    const Core::RmuSliceInfo list{slices.data(), 2, 64};
    const uint64_t table = 0x4000100000ULL;
    state.overrideCsharpTable = override;
    ASSERT_EQ(Core::BuildGeometryRmuInternal(encoder, info, table, list, 0), EC_SUCCESS);
    EXPECT_EQ(state.overrideCsharpTable, nullptr);
    ASSERT_EQ(Core::BuildGeometryRmuInternal(encoder, info, table, list, 0), EC_SUCCESS);
    const std::vector<Copy> copies = Copies();
    ASSERT_EQ(copies.size(), 4u);
    EXPECT_EQ(copies[0].src, 0x4000200000ULL);
    EXPECT_EQ(copies[1].src, 0x4000200008ULL) << "whatever the set number";
    EXPECT_EQ(copies[2].src, 0x4000300000ULL) << "the sets' own tables afterwards";
    EXPECT_EQ(copies[3].src, 0x4000300008ULL);
    EXPECT_EQ(Barriers(), 2u);
}

TEST_F(RmuTablesTest, GeometryPassesWriteTheirSlots)
{
    const std::vector<Core::RmuSlice> slices = {{INTERFACE_KEY, 0, 0, 8}};
    // All passes get the same 16 registers, 2 units stored as 1, so the cases differ only in which
    // slots they write and whether they publish the table.
    for (Core::EbinInfo* pass : {&geometry.m_cs2EbinInfo, &geometry.m_cs3EbinInfo, &geometry.m_bvsEbinInfo, &geometry.m_rvsEbinInfo}) {
        pass->registerCount = 16;
        pass->rmuSlices = slices.data();
        pass->rmuSliceCount = 1;
    }
    using Member = ErrorCode (*)(const Core::GeometryShader&, Core::GpuRmu&, Core::RmuEncoder&, Core::ResourceInfo&,
                                 Core::CommandMemAllocator&);
    // rendering selects the vertex slots of the record instead of those shared by binning and
    // compute. keepsTable tells whether the pass leaves its table address in slot.
    struct Case {
        const char* name;
        Member member;
        bool rendering;
        bool keepsTable;
    };
    const Case cases[] = {
        {"second compute pass", &Core::BuildCs2Rmu, false, false},
        {"third compute pass", &Core::BuildCs3Rmu, false, false},
        {"binning-vertex pass", &Core::BuildCbvsRmu, false, true},
        {"rendering-vertex pass", &Core::BuildCrvsRmu, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rmu = {};
        slot = 0;
        const size_t barriers = Barriers();
        ASSERT_EQ(c.member(geometry, rmu, encoder, info, cmd), EC_SUCCESS);
        EXPECT_EQ(Barriers(), barriers + 2) << "one after the copies, one after the build";
        const uint64_t count = c.rendering ? Field<R::VsRmuCount>(rmu) : Field<R::BvsCsRtRmuCount>(rmu);
        const unsigned addressBit = c.rendering ? R::VsRmuAddr::offset : R::BvsCsRtRmuAddr::offset;
        EXPECT_EQ(count, 1u);
        // The compute passes leave slot at 0, so the table is found through the last copy. The
        // only slice goes to offset 0, which makes its destination the start of the table.
        const uint64_t table = Copies().back().dst;
        EXPECT_EQ(DescLayout::GetBits(rmu.bytes, addressBit, 32), (table >> 4) & 0x0FFFFFFFu)
            << "the whole slot: 28 address bits, the top four 0";
        EXPECT_EQ(c.rendering ? Field<R::BvsCsRtRmuCount>(rmu) : Field<R::VsRmuCount>(rmu), 0u);
        EXPECT_EQ(slot, c.keepsTable ? table : 0u);
    }
    // The fourth pass is the stage's own executable, built the shared way.
    Core::ShaderTestAccess::Ebin(geometry) = geometry.m_cs2EbinInfo;
    rmu = {};
    const size_t barriers = Barriers();
    ASSERT_EQ(Core::BuildCs4Rmu(geometry, rmu, encoder, info, cmd), EC_SUCCESS);
    EXPECT_EQ(Barriers(), barriers + 1);
    EXPECT_EQ(Field<R::BvsCsRtRmuCount>(rmu), 1u);
    // A pass without registers writes nothing.
    geometry.m_cs2EbinInfo.registerCount = 0;
    // The previous build left a count of 1 in the record. Clearing it makes the 0 below show that
    // this pass wrote nothing.
    rmu = {};
    const size_t copies = Copies().size();
    ASSERT_EQ(Core::BuildCs2Rmu(geometry, rmu, encoder, info, cmd), EC_SUCCESS);
    EXPECT_EQ(Copies().size(), copies);
    EXPECT_EQ(Field<R::BvsCsRtRmuCount>(rmu), 0u);
}

TEST_F(RmuTablesTest, GeometryPassFailuresAreReported)
{
    geometry.m_cs3EbinInfo.registerCount = 1032;  // 129 units: beyond the 7-bit count
    EXPECT_EQ(Core::BuildCs3Rmu(geometry, rmu, encoder, info, cmd), EC_FAILURE);
    // Back to a size that can be described, so that the next failure can come only from the
    // allocation.
    geometry.m_cs3EbinInfo.registerCount = 8;
    UseUpCommandMemory();
    EXPECT_EQ(Core::BuildCs3Rmu(geometry, rmu, encoder, info, cmd), EC_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(Field<R::BvsCsRtRmuCount>(rmu), 0u);
}

// ---- the record ------------------------------------------------------------------------------

TEST(RmuRecordTest, SplitJobAddressKeepsTheTopBits)
{
    // The setter changes only bits 64 to 91. Starting from all ones shows what it leaves alone:
    // bytes 7 and 12 on either side, and the upper half of byte 11. The table builders differ, as
    // their tests expect those four top bits to be 0.
    Core::GpuRmu rmu{};
    std::memset(rmu.bytes, 0xFF, sizeof(rmu.bytes));
    GpuRmuSetBvsCsRtRmuAddr(&rmu, 0xF1234567U);
    // The getter returns 28 bits, so the top digit of 0xF1234567 is dropped. The lowest byte,
    // 0x67, lands in byte 8.
    EXPECT_EQ(GpuRmuGetBvsCsRtRmuAddr(&rmu), 0x01234567u);
    EXPECT_EQ(rmu.bytes[8], 0x67);
    EXPECT_EQ(rmu.bytes[11], 0xF1) << "bits 92-95 keep what the record held";
    EXPECT_EQ(rmu.bytes[7], 0xFF);
    EXPECT_EQ(rmu.bytes[12], 0xFF);
}

}  // namespace
