// The GLES run list hands its draw, dispatch and FCP jobs to the job units:
// every record a binning or compute job names is read whole before the job
// completes and is recorded with it, an FCP DMA job copies, and a record
// that is missing faults the ring at its jump (the process goes on).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "platform/kmd/kmd_gles_queue.h"
#include "platform/kmd/tests/cp_test_support.h"
#include "platform/uapi/gles_job_chain.h"

// Named, and with using-declarations, so that the unity build's other
// tests' names do not meet these.
namespace gles_job_walk_test {

using CpTestSupport::Binning;
using CpTestSupport::Compute;
using CpTestSupport::Header;
using CpTestSupport::Low;
using CpTestSupport::Memory;
namespace At = CpTestSupport::At;

class GlesJobWalk : public ::testing::Test {
public:
    // The run list and the jobs sit where GLES wants them aligned; the
    // records the jobs name sit at CpTestSupport's At offsets.
    uint64_t Skew() const { return (64 - mem.Base() % 64) % 64; }
    uint64_t List() const { return mem.Base() + Skew() + 0xC000; }
    uint64_t JobAt(uint32_t i) const { return mem.Base() + Skew() + 0x9000 + i * 0x100; }
    uint8_t* Bytes(uint64_t address) { return mem.block.data() + (address - mem.Base()); }
    static constexpr uint64_t kDmaCommands = 0xB000;
    static constexpr uint64_t kDmaSource = 0xB100;
    static constexpr uint64_t kDmaTarget = 0xB200;

    void Entry(uint32_t i, uint64_t job, uint32_t slot, bool end)
    {
        uint8_t* e = Bytes(List() + i * Kmd::GLES_RUN_ENTRY_BYTES);
        Kmd::GlesCmdPut(e, Kmd::GLES_RUN_OPCODE, Kmd::GLES_RUN_OPCODE_RUN);
        Kmd::GlesCmdPut(e, Kmd::GLES_RUN_MARK, 1);
        Kmd::GlesCmdPut(e, Kmd::GLES_RUN_SLOT, slot);
        Kmd::GlesCmdPut(e, Kmd::GLES_RUN_CONSTANT, Kmd::GLES_RUN_CONSTANT_VALUE);
        Kmd::GlesCmdPut(e, Kmd::GLES_RUN_ADDRESS_LOW, job & 0xFFFFFFFFu);
        Kmd::GlesCmdPut(e, Kmd::GLES_RUN_ADDRESS_HIGH, job >> 32);
        Kmd::GlesCmdPut(e, Kmd::GLES_RUN_END, end ? 1 : 0);
    }

    // A draw's binning job (slot 1), a dispatch's compute job (slot 2) and
    // an FCP DMA job copying 24 bytes (slot 1), one list of 40 words.
    void Build()
    {
        mem.block.assign(mem.block.size(), 0);
        Binning(mem, JobAt(0) - mem.Base(), 1);
        Compute(mem, JobAt(1) - mem.Base(), 2);
        memset(mem.block.data() + At::CSD, 0, DescLayout::Csd::BYTES);
        for (uint32_t i = 0; i < 24; ++i) {
            mem.block[kDmaSource + i] = static_cast<uint8_t>(0xA0 + i);
        }
        GpuDmaCmd* cmd = reinterpret_cast<GpuDmaCmd*>(mem.block.data() + kDmaCommands);
        GpuDmaCmdSetDmaDstAddr(cmd, mem.Base() + kDmaTarget);
        GpuDmaCmdSetDmaSrcAddr(cmd, mem.Base() + kDmaSource);
        GpuDmaCmdSetDmaSize(cmd, 24);
        GpuJdh* dma = Header(mem, JobAt(2) - mem.Base(), GPU_JDH_JOB_TYPE_NULL, 3);
        using namespace DescLayout::Fcp;
        DescLayout::PutBits(dma, 0, 64,
                            Dma::Word0::Pack(GPU_FCP_CMD_ENABLED, GPU_FCP_CMD_DMA, (mem.Base() + kDmaCommands) >> 4));
        DescLayout::PutBits(dma, 64, 16, Dma::Word1::Pack(1));
        Entry(0, JobAt(0), 1, false);
        Entry(1, JobAt(1), 2, false);
        Entry(2, JobAt(2), 1, true);
    }

    Kmd::GlesRingHost Host()
    {
        return Kmd::GlesRingHost{this,
                                 3,
                                 [](void* self, uint64_t address) {
                                     GlesJobWalk* t = static_cast<GlesJobWalk*>(self);
                                     return t->view.bytes(t->view.user, address, 8);
                                 },
                                 [](void*, int, uint64_t, uint64_t, uint32_t) {},
                                 [](void* self, uint64_t address, uint64_t size) {
                                     GlesJobWalk* t = static_cast<GlesJobWalk*>(self);
                                     return t->view.bytes(t->view.user, address, size);
                                 },
                                 [](void* self, const Kmd::GlesChainJob& job) {
                                     static_cast<GlesJobWalk*>(self)->ran.push_back(job);
                                 },
                                 &units};
    }

    Memory mem;
    Kmd::CpMemory view = mem.View();
    Kmd::CommandProcessor units;
    std::vector<Kmd::GlesChainJob> ran;
};

TEST_F(GlesJobWalk, EachJobReadsWhatItNamesAndRecordsIt)
{
    Build();
    ASSERT_TRUE(Kmd::GlesRunList(List(), 40, Host())) << units.Fault() << " " << units.FaultPointer();
    ASSERT_EQ(3u, ran.size());

    using namespace DescLayout;
    struct Pointer {
        Kmd::CpPointer what;
        uint64_t at;
        uint64_t bytes;
    };
    // The binning pass maps bindings 0 and 2 (three entries), the
    // rendering pass binding 1 (two); the fragment program is off.
    const std::vector<Pointer> binning = {
        {Kmd::CP_POINTER_DCD, At::DCD, Dcd::BYTES},
        {Kmd::CP_POINTER_DYD, At::DYD, Dyd::BYTES},
        {Kmd::CP_POINTER_SHADER_BINDINGS, At::DSC, Dsc::BYTES},
        {Kmd::CP_POINTER_RMU, At::RMU, Rmu::BYTES},
        {Kmd::CP_POINTER_BINDLESS, At::BINDLESS, Bindless::BYTES},
        {Kmd::CP_POINTER_TSD, At::TSD, Tsd::BYTES},
        {Kmd::CP_POINTER_PSO, At::PSO, Pso::BYTES},
        {Kmd::CP_POINTER_BINNING_VERTEX_BUFFERS, At::BINNING_VB, 3 * GPU_VBSHARP_BYTES},
        {Kmd::CP_POINTER_RENDERING_VERTEX_BUFFERS, At::RENDERING_VB, 2 * GPU_VBSHARP_BYTES},
    };
    const std::vector<Pointer> compute = {
        {Kmd::CP_POINTER_CSD, At::CSD, Csd::BYTES},
        {Kmd::CP_POINTER_TSD, At::TSD, Tsd::BYTES},
        {Kmd::CP_POINTER_RMU, At::RMU, Rmu::BYTES},
        {Kmd::CP_POINTER_BINDLESS, At::BINDLESS, Bindless::BYTES},
    };
    const struct {
        uint32_t type;
        uint32_t slot;
        const std::vector<Pointer>* pointers;
    } expected[] = {
        {Kmd::GLES_JOB_BINNING, 1, &binning},
        {Kmd::GLES_JOB_COMPUTE, 2, &compute},
        {Kmd::GLES_JOB_NULL, 1, nullptr},
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Kmd::GlesChainJob& job = ran[i];
        EXPECT_EQ(JobAt(static_cast<uint32_t>(i)), job.address);
        EXPECT_EQ(expected[i].type, job.type);
        EXPECT_EQ(expected[i].slot, job.slot);
        EXPECT_EQ(i + 1, job.index);
        const size_t count = expected[i].pointers == nullptr ? 0 : expected[i].pointers->size();
        ASSERT_EQ(count, job.followedCount);
        for (size_t k = 0; k < count; ++k) {
            const Pointer& p = (*expected[i].pointers)[k];
            EXPECT_EQ(p.what, job.followed[k].what) << k;
            EXPECT_EQ(mem.Base() + p.at, job.followed[k].address) << k;
            EXPECT_EQ(p.bytes, job.followed[k].bytes) << k;
        }
    }
    // The dispatch's counts are its dimensions word's (all zero: one group
    // each way); the DMA job copied its bytes.
    EXPECT_EQ((std::array<uint32_t, 3>{1, 1, 1}), ran[1].groups);
    EXPECT_EQ(static_cast<uint32_t>(GPU_FCP_CMD_DMA), ran[2].fcpCommand);
    EXPECT_EQ(0, memcmp(mem.block.data() + kDmaSource, mem.block.data() + kDmaTarget, 24));
    EXPECT_EQ(Kmd::CP_FAULT_NONE, units.LastFault());
}

TEST_F(GlesJobWalk, AMissingRecordFaultsTheRingAtItsJump)
{
    using namespace DescLayout;
    const uint64_t end = mem.block.size();
    struct Case {
        const char* what;
        size_t ranBefore;  // jobs of the list that ran before the bad one
        Kmd::CpFault fault;
        Kmd::CpPointer pointer;
        std::function<void(GlesJobWalk&)> damage;
    } cases[] = {
        {"draw without pipeline state", 0, Kmd::CP_FAULT_BAD_POINTER, Kmd::CP_POINTER_PSO,
         [](GlesJobWalk& t) { Store<Dcd::PsoPtr>(t.mem.block.data() + At::DCD, 0U); }},
        {"draw-call descriptor outside memory", 0, Kmd::CP_FAULT_BAD_POINTER, Kmd::CP_POINTER_DCD,
         [&](GlesJobWalk& t) { Store<Bjd::DcdPtr>(t.Bytes(t.JobAt(0)), Low(t.mem, end + 0x1000)); }},
        {"resource mapping outside memory", 0, Kmd::CP_FAULT_BAD_POINTER, Kmd::CP_POINTER_RMU,
         [&](GlesJobWalk& t) { Store<Dcd::RmuPtr>(t.mem.block.data() + At::DCD, Low(t.mem, end + 0x1000)); }},
        {"vertex stage's texture table runs past memory", 0, Kmd::CP_FAULT_BAD_POINTER, Kmd::CP_POINTER_SBD_TABLE,
         [&](GlesJobWalk& t) {
             // Four 32-byte entries from 16 bytes before the end.
             uint8_t* sbd = t.mem.block.data() + At::DSC + Dsc::VS_SBD / 8;
             PutBits(sbd, Sbd::TsharpAddr::offset, Sbd::TsharpAddr::width, Low(t.mem, end - 16) >> 4);
             PutBits(sbd, Sbd::TsharpCount::offset, Sbd::TsharpCount::width, 3);
         }},
        {"thread storage cut short", 0, Kmd::CP_FAULT_BAD_POINTER, Kmd::CP_POINTER_TSD,
         [&](GlesJobWalk& t) { Store<Dcd::TsdPtr>(t.mem.block.data() + At::DCD, Low(t.mem, end - Tsd::BYTES / 2)); }},
        {"vertex-buffer table cut short", 0, Kmd::CP_FAULT_BAD_POINTER, Kmd::CP_POINTER_BINNING_VERTEX_BUFFERS,
         [&](GlesJobWalk& t) {
             Store<Dcd::BinningVtxBufStPtr>(t.mem.block.data() + At::DCD, Low(t.mem, end - GPU_VBSHARP_BYTES));
         }},
        {"dispatch without shader descriptor", 1, Kmd::CP_FAULT_BAD_POINTER, Kmd::CP_POINTER_CSD,
         [](GlesJobWalk& t) { Store<Cjd::CsdPtr>(t.Bytes(t.JobAt(1)), 0U); }},
        {"DMA from outside memory", 2, Kmd::CP_FAULT_BAD_ADDRESS, Kmd::CP_POINTER_NONE,
         [&](GlesJobWalk& t) {
             GpuDmaCmdSetDmaSrcAddr(reinterpret_cast<GpuDmaCmd*>(t.mem.block.data() + kDmaCommands),
                                    t.mem.Base() + end);
         }},
        {"binning descriptor runs past memory", 0, Kmd::CP_FAULT_BAD_JOB, Kmd::CP_POINTER_NONE,
         [&](GlesJobWalk& t) {
             // The last aligned header that fits, with less than a whole
             // binning descriptor after it.
             const uint64_t last = (t.mem.Base() + end - Kmd::GLES_JOB_BYTES) & ~uint64_t{Kmd::GLES_JOB_BYTES - 1};
             Header(t.mem, last - t.mem.Base(), GPU_JDH_JOB_TYPE_BINNING, 1);
             t.Entry(0, last, 1, false);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ran.clear();
        units.Reset();
        Build();
        c.damage(*this);
        // The ring: a jump to the list.
        std::vector<uint8_t> ring(Kmd::GLES_RING_ENTRIES * Kmd::GLES_CMD_BYTES);
        Kmd::GlesCmdPut(ring.data(), Kmd::GLES_JUMP_ADDRESS_LOW, List() & 0xFFFFFFFFu);
        Kmd::GlesCmdPut(ring.data(), Kmd::GLES_JUMP_ADDRESS_HIGH, List() >> 32);
        Kmd::GlesCmdPut(ring.data(), Kmd::GLES_JUMP_LENGTH, 40);
        uint64_t consumed = 0;
        bool fault = false;
        EXPECT_EQ(0u, Kmd::GlesRunRing(ring.data(), 0, 1, Host(), &consumed, &fault));
        EXPECT_TRUE(fault);
        EXPECT_EQ(0u, consumed);
        EXPECT_EQ(c.ranBefore, ran.size());
        EXPECT_EQ(c.fault, units.LastFault());
        EXPECT_EQ(c.pointer, units.LastFaultPointer());
    }
    // The units stay faulted until the queue is reset; then the mended
    // list runs whole.
    Build();
    EXPECT_FALSE(Kmd::GlesRunList(List(), 40, Host()));
    units.Reset();
    ran.clear();
    EXPECT_TRUE(Kmd::GlesRunList(List(), 40, Host()));
    EXPECT_EQ(3u, ran.size());
}

// The thread-local and workgroup-local storage a job's Tsd names are read
// by its shader cores: each block with a base must lie whole in mapped
// memory at the size its code gives (32 KiB << code and 256 bytes <<
// code), or the ring faults at its jump; a block without a base is not
// read.  The dispatch's Tsd is its own, so its case leaves the draw's
// storage alone and the draw runs first.
TEST_F(GlesJobWalk, ThreadStorageMustLieWholeInMappedMemory)
{
    using namespace DescLayout;
    const uint64_t end = mem.block.size();  // 64 KiB
    constexpr uint64_t kComputeTsd = 0xAA00;
    struct Case {
        const char* what;
        bool dispatch;  // damage the dispatch's Tsd, not the draw's
        uint64_t tls;   // offset of the block, or none
        uint32_t tlsCode;
        uint64_t wls;
        uint32_t wlsCode;
        Kmd::CpPointer fault;  // CP_POINTER_NONE: the list runs
    } cases[] = {
        {"no storage", false, 0, 5, 0, 9, Kmd::CP_POINTER_NONE},
        {"32 KiB ending at the end", false, end - 0x8000, 0, 0, 0, Kmd::CP_POINTER_NONE},
        {"64 KiB, all of memory", false, 1, 1, 0, 0, Kmd::CP_POINTER_NONE},
        {"32 KiB from 16 KiB before the end", false, end - 0x4000, 0, 0, 0, Kmd::CP_POINTER_THREAD_STORAGE},
        {"128 KiB from the start", false, 1, 2, 0, 0, Kmd::CP_POINTER_THREAD_STORAGE},
        {"the highest code", false, 1, 31, 0, 0, Kmd::CP_POINTER_THREAD_STORAGE},
        {"thread storage outside memory", false, end + 0x1000, 0, 0, 0, Kmd::CP_POINTER_THREAD_STORAGE},
        {"256 bytes ending at the end", false, 0, 0, end - 256, 0, Kmd::CP_POINTER_NONE},
        {"workgroup storage, 64 KiB", false, 0, 0, 1, 8, Kmd::CP_POINTER_NONE},
        {"workgroup storage one code too large", false, 0, 0, 1, 9, Kmd::CP_POINTER_WORKGROUP_STORAGE},
        {"256 bytes from 128 before the end", false, 0, 0, end - 128, 0, Kmd::CP_POINTER_WORKGROUP_STORAGE},
        {"dispatch's thread storage outside memory", true, end + 0x1000, 0, 0, 0, Kmd::CP_POINTER_THREAD_STORAGE},
        {"dispatch's workgroup storage cut short", true, 0, 0, end - 128, 0, Kmd::CP_POINTER_WORKGROUP_STORAGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ran.clear();
        units.Reset();
        Build();
        // Offset 1 stands for the start of memory (0 is no block).
        const auto address = [&](uint64_t offset) { return offset == 0 ? 0 : mem.Base() + (offset == 1 ? 0 : offset); };
        uint8_t* tsd = mem.block.data() + At::TSD;
        if (c.dispatch) {
            tsd = mem.block.data() + kComputeTsd;
            Store<Cjd::TsdPtr>(Bytes(JobAt(1)), Low(mem, kComputeTsd));
        }
        Store<Tsd::TlsBasePtr>(tsd, address(c.tls));
        Store<Tsd::TlsSize>(tsd, c.tlsCode);
        Store<Tsd::WlsBasePtr>(tsd, address(c.wls));
        Store<Tsd::WlsSizeScale>(tsd, c.wlsCode);
        const bool runs = Kmd::GlesRunList(List(), 40, Host());
        if (c.fault == Kmd::CP_POINTER_NONE) {
            EXPECT_TRUE(runs) << units.Fault() << " " << units.FaultPointer();
            EXPECT_EQ(3u, ran.size());
            continue;
        }
        EXPECT_FALSE(runs);
        EXPECT_EQ(c.dispatch ? 1u : 0u, ran.size());
        EXPECT_EQ(Kmd::CP_FAULT_BAD_POINTER, units.LastFault());
        EXPECT_EQ(c.fault, units.LastFaultPointer());
    }
}

}  // namespace gles_job_walk_test
