// The command-memory allocator on the emulated device: the fourteen slots
// and their allocator kinds, made on first use, bump allocation over chain
// segments, reset for reuse, and cache maintenance of the non-coherent
// chains.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "platform/kmd/kmd_command_log.h"
#include "platform/kmd/kmd_model.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/mmngr/tests/mmngr_test_device.h"
#include "umd/mmngr/tests/mmngr_test_host.h"

using namespace Core;

namespace {

using Heap = CommandMemAllocatorCommon::Heap;
using Chain = CommandMemAllocatorCommon::Chain;
using Growable = CommandMemAllocatorCommon::Growable;

class CommandMemTest : public ::testing::Test {
protected:
    // The commands this test sends, counted from its fixture's start.
    KmdCommandLog kmdLog;

    void SetUp() override
    {
        KmdModelReset();
        ASSERT_EQ(cmd.Init(), 0u);
    }
    void TearDown() override { KmdModelReset(); }

    Chain* ChainOf(uint32_t slot) { return static_cast<Chain*>(cmd.GetCommon().GetAllocator(slot)); }
    Heap* HeapOf(uint32_t slot) { return static_cast<Heap*>(cmd.GetCommon().GetAllocator(slot)); }
    Growable* GrowableOf(uint32_t slot) { return static_cast<Growable*>(cmd.GetCommon().GetAllocator(slot)); }

    TestDevice dev;
    Mmngr::DevMemBackend backend{&dev.memory};
    Mmngr::DevMemRegionContext context{&backend, 0};
    CommandMemAllocator cmd{reinterpret_cast<uint64_t>(&context), Core::ApiMode::VULKAN};
};

TEST(CommandMemTypeTable, RowsInEffect)
{
    const Mmngr::AllocatorParam* rows = GetCmdAllocatorParam();
    const struct {
        uint8_t kind, properties;
        uint64_t flags, order;
    } expected[14] = {
        {2, 3, 0xb2, 15}, {2, 3, 0xb7, 15}, {2, 3, 0xb2, 12}, {2, 3, 0x37, 12}, {0, 2, 0xb0, 12},
        {0, 2, 0x30, 12}, {0, 2, 0x33, 12}, {0, 2, 0x2b0, 12}, {3, 2, 0x1b0, 0}, {2, 3, 0xb0 | 1ULL << 58, 12},
        {2, 3, 0xb7 | 1ULL << 58, 12}, {0, 2, 0xb0 | 1ULL << 58, 12}, {0, 2, 0x30 | 1ULL << 58, 12},
        {3, 2, 0x1b0 | 1ULL << 58, 0},
    };
    for (uint32_t i = 0; i < 14; ++i) {
        EXPECT_EQ(rows[i].memInfo.memType, DEV_MEM_TYPE_CMD_FIRST + i);
        EXPECT_EQ(rows[i].kind, expected[i].kind) << DEV_MEM_TYPE_CMD_FIRST + i;
        EXPECT_EQ(rows[i].memInfo.properties, expected[i].properties) << DEV_MEM_TYPE_CMD_FIRST + i;
        EXPECT_EQ(rows[i].memInfo.flags, expected[i].flags) << DEV_MEM_TYPE_CMD_FIRST + i;
        EXPECT_EQ(rows[i].order, expected[i].order) << DEV_MEM_TYPE_CMD_FIRST + i;
    }
    EXPECT_TRUE(CommandMemAllocator::IsMemCoherent(DEV_MEM_TYPE_CMD_SMALL, 0xb2));
    EXPECT_FALSE(CommandMemAllocator::IsMemCoherent(DEV_MEM_TYPE_CMD_SAME_VA, 0xb7));
}

TEST_F(CommandMemTest, SlotsHoldTheirAllocatorKinds)
{
    // Chains: 0-3 and 9-10.  Consecutive bump allocations are adjacent in
    // one segment, and the slot's sub-allocator carries the cursor.
    for (uint32_t slot : {0u, 1u, 2u, 3u, 9u, 10u}) {
        SCOPED_TRACE(slot);
        ASSERT_NE(ChainOf(slot), nullptr);
        uint64_t a = cmd.AllocSameVa(100, 64, DEV_MEM_TYPE_CMD_FIRST + slot);
        uint64_t b = cmd.AllocSameVa(8, 8, DEV_MEM_TYPE_CMD_FIRST + slot);
        ASSERT_NE(a, 0u);
        EXPECT_EQ(a % 64, 0u);
        EXPECT_EQ(b, a + 104);
        EXPECT_EQ(cmd.GetCommon().GetSubAllocator(slot).cursor, b + 8);
        EXPECT_EQ(ChainOf(slot)->GetImpl()->GetCurrentChain()->segments.count, 1u);
        EXPECT_EQ(cmd.AllocGpuMem(16, 16, DEV_MEM_TYPE_CMD_FIRST + slot), b + 8);
    }
    // Heaps: 4-7 and 11-12.  The protected heap (slot 7) has no protected
    // memory to draw from in this system.
    ASSERT_NE(HeapOf(7), nullptr);
    EXPECT_EQ(cmd.AllocGpuMem(256, 256, DEV_MEM_TYPE_CMD_PROTECTED), 0u);
    for (uint32_t slot : {4u, 5u, 6u, 11u, 12u}) {
        SCOPED_TRACE(slot);
        ASSERT_NE(HeapOf(slot), nullptr);
        uint64_t a = cmd.AllocGpuMem(256, 256, DEV_MEM_TYPE_CMD_FIRST + slot);
        EXPECT_NE(a, 0u);
        EXPECT_EQ(a % 256, 0u);
        EXPECT_EQ(HeapOf(slot)->GetImpl()->GetLiveCount(), 1u);
        EXPECT_EQ(cmd.AllocSameVa(16, 16, DEV_MEM_TYPE_CMD_FIRST + slot), 0u);  // no bump pointer on a heap
    }
    // Growables: 8 and 13.
    for (uint32_t slot : {8u, 13u}) {
        SCOPED_TRACE(slot);
        ASSERT_NE(GrowableOf(slot), nullptr);
        Mmngr::MemoryHandle handle;
        ASSERT_EQ(cmd.GrowableAllocate(handle, static_cast<uint8_t>(slot), 1 << 16, 4096), 0u);
        EXPECT_EQ(handle.allocator, GrowableOf(slot)->GetImpl());
        EXPECT_NE(cmd.AllocGpuMem(4096, 64, DEV_MEM_TYPE_CMD_FIRST + slot), 0u);
        EXPECT_EQ(GrowableOf(slot)->GetImpl()->GetChunkList().count, 2u);
    }
    Mmngr::MemoryHandle handle;
    EXPECT_NE(cmd.GrowableAllocate(handle, 0, 4096, 64), 0u);
    EXPECT_EQ(cmd.AllocGpuMem(64, 64, DEV_MEM_TYPE_EXTERNAL), 0u);
    EXPECT_EQ(cmd.AllocGpuMem(64, 64, DEV_MEM_TYPE_TOTAL), 0u);
    // Same-VA memory comes only from chains: heap, growable and foreign
    // types are refused, whatever the system-cache request.
    DevMemAllocInfo info = {};
    info.sysCache = 1;
    for (uint32_t type : {0u, 29u, 34u, 37u, 38u, 41u, 43u, 44u, 255u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(cmd.AllocSameVa(64, 64, type), 0u);
        EXPECT_EQ(cmd.AllocSameVa(64, 64, type, &info), 0u);
    }
}

TEST_F(CommandMemTest, ChainGrowsIntoNewSegmentsAndSystemCacheKeepsTheType)
{
    // A request larger than the segment left gets a segment of its own.
    uint64_t first = cmd.AllocSameVa(4000, 64, DEV_MEM_TYPE_CMD_LIST);
    ASSERT_NE(first, 0u);
    uint64_t big = cmd.AllocSameVa(3 * 4096, 4096, DEV_MEM_TYPE_CMD_LIST);
    ASSERT_NE(big, 0u);
    EXPECT_EQ(big % 4096, 0u);
    EXPECT_EQ(ChainOf(2)->GetImpl()->GetCurrentChain()->segments.count, 2u);

    DevMemAllocInfo info = {};
    info.sysCache = 1;
    uint64_t sc = cmd.AllocSameVa(64, 64, DEV_MEM_TYPE_CMD_SMALL, &info);
    EXPECT_NE(sc, 0u);
    EXPECT_EQ(cmd.GetCommon().GetSubAllocator(0).cursor, sc + 64);
    EXPECT_EQ(cmd.GetCommon().GetSubAllocator(9).cursor, 0u);
}

TEST_F(CommandMemTest, ResetLeavesEveryAllocatorUsable)
{
    uint64_t chainAddress = cmd.AllocSameVa(512, 64, DEV_MEM_TYPE_CMD_SAME_VA);
    ASSERT_NE(chainAddress, 0u);
    ASSERT_NE(cmd.AllocGpuMem(512, 64, DEV_MEM_TYPE_CMD_STORAGE), 0u);
    ASSERT_NE(cmd.AllocGpuMem(512, 64, DEV_MEM_TYPE_CMD_GROWABLE), 0u);

    cmd.Reset();
    EXPECT_EQ(cmd.GetCommon().GetSubAllocator(1).cursor, 0u);
    EXPECT_EQ(ChainOf(1)->GetImpl()->GetFreeSegments().count, 1u);
    EXPECT_EQ(HeapOf(4)->GetImpl()->GetChunkList().count, 0u);
    EXPECT_EQ(GrowableOf(8)->GetImpl()->GetChunkList().count, 0u);

    // The chain reuses its segment without asking for memory.
    size_t allocs = kmdLog.Count(Kmd::CMD_MEM_ALLOC);
    EXPECT_EQ(cmd.AllocSameVa(512, 64, DEV_MEM_TYPE_CMD_SAME_VA), chainAddress);
    EXPECT_EQ(kmdLog.Count(Kmd::CMD_MEM_ALLOC), allocs);
    EXPECT_NE(cmd.AllocGpuMem(512, 64, DEV_MEM_TYPE_CMD_STORAGE), 0u);
    EXPECT_NE(cmd.AllocGpuMem(512, 64, DEV_MEM_TYPE_CMD_GROWABLE), 0u);

    cmd.Destroy();
    for (uint32_t slot = 0; slot < 14; ++slot) {
        EXPECT_EQ(cmd.GetCommon().GetAllocator(slot), nullptr);
    }
    // Everything went back to the region context.
    context.ClearMemoryPool();
    EXPECT_EQ(cmd.AllocSameVa(64, 64, DEV_MEM_TYPE_CMD_SMALL), 0u);
    EXPECT_EQ(cmd.Init(), 0u);
}

// Each command buffer holds one allocator set: its host footprint is the
// fourteen allocators' own state, the list heads of a heap coming only with
// the heap's first chunk, and a reset of heaps that hold nothing finds
// nothing to do.
TEST_F(CommandMemTest, AllocatorSetStaysSmallUntilAHeapIsUsed)
{
    EXPECT_LE(sizeof(CommandMemAllocator), 8192u);
    for (int round = 0; round < 3; ++round) {
        ASSERT_NE(cmd.AllocGpuMem(512, 64, DEV_MEM_TYPE_CMD_STORAGE), 0u);
        ASSERT_NE(cmd.AllocGpuMem(70000, 256, DEV_MEM_TYPE_CMD_STORAGE), 0u);
        ASSERT_NE(cmd.AllocGpuMem(4096, 64, DEV_MEM_TYPE_CMD_GPU_BUFFER), 0u);
        EXPECT_TRUE(HeapOf(4)->GetImpl()->BinsConsistent());
        cmd.Reset();
        for (uint32_t slot : {4u, 5u, 6u, 7u, 11u, 12u}) {
            EXPECT_EQ(HeapOf(slot)->GetImpl()->GetChunkList().count, 0u) << slot;
            EXPECT_TRUE(HeapOf(slot)->GetImpl()->BinsConsistent()) << slot;
        }
    }
}

// Each allocator is made from the set's host allocator the first time its
// type is asked for, kept across resets and given back at Destroy; a set
// that was never asked for anything holds none.
TEST_F(CommandMemTest, AllocatorsAreMadeOnFirstUseAndKeptUntilDestroy)
{
    TestSupport::HostAllocator host;
    CommandMemAllocator set{reinterpret_cast<uint64_t>(&context), Core::ApiMode::VULKAN, host.Allocator()};
    ASSERT_EQ(set.Init(), 0u);
    EXPECT_EQ(host.LiveCount(), 0u);
    set.Reset();
    EXPECT_TRUE(set.SyncMem(1));
    for (uint32_t slot = 0; slot < CommandMemAllocatorCommon::SLOT_COUNT; ++slot) {
        EXPECT_FALSE(set.GetCommon().HoldsAllocator(slot)) << slot;
    }

    // One request of each kind makes its slot's allocator and no other.
    const uint64_t chain = set.AllocSameVa(64, 64, DEV_MEM_TYPE_CMD_SAME_VA);
    ASSERT_NE(chain, 0u);
    ASSERT_NE(set.AllocGpuMem(64, 64, DEV_MEM_TYPE_CMD_STORAGE), 0u);
    Mmngr::MemoryHandle handle;
    ASSERT_EQ(set.GrowableAllocate(handle, DEV_MEM_TYPE_CMD_GROWABLE - DEV_MEM_TYPE_CMD_FIRST, 4096, 64), 0u);
    for (uint32_t slot = 0; slot < CommandMemAllocatorCommon::SLOT_COUNT; ++slot) {
        EXPECT_EQ(set.GetCommon().HoldsAllocator(slot), slot == 1 || slot == 4 || slot == 8) << slot;
    }
    const size_t made = host.LiveCount();
    EXPECT_GE(made, 3u);

    // A reset keeps them: the next recording asks the host for nothing.
    set.Reset();
    const uint64_t requests = host.Allocations();
    EXPECT_EQ(set.AllocSameVa(64, 64, DEV_MEM_TYPE_CMD_SAME_VA), chain);
    ASSERT_NE(set.AllocGpuMem(64, 64, DEV_MEM_TYPE_CMD_STORAGE), 0u);
    EXPECT_EQ(host.Allocations(), requests);
    EXPECT_EQ(host.LiveCount(), made);

    // Destroy gives all back, and nothing is made again before an Init.
    set.Destroy();
    EXPECT_EQ(host.LiveCount(), 0u);
    EXPECT_EQ(set.AllocSameVa(64, 64, DEV_MEM_TYPE_CMD_SAME_VA), 0u);
    EXPECT_EQ(set.AllocGpuMem(64, 64, DEV_MEM_TYPE_CMD_STORAGE), 0u);
    EXPECT_FALSE(set.CreationFailed());
    EXPECT_EQ(host.LiveCount(), 0u);
}

// An allocator that cannot be made gives nothing to any kind of request,
// and the set says so (SyncMem too, which the end of a recording calls)
// until the next Reset; the next request tries again.
TEST_F(CommandMemTest, AnAllocatorThatCannotBeMadeIsNotedUntilTheNextReset)
{
    TestSupport::HostAllocator host;
    CommandMemAllocator set{reinterpret_cast<uint64_t>(&context), Core::ApiMode::VULKAN, host.Allocator()};
    ASSERT_EQ(set.Init(), 0u);
    const uint8_t growable = DEV_MEM_TYPE_CMD_GROWABLE - DEV_MEM_TYPE_CMD_FIRST;
    const struct {
        const char* name;
        DevMemTypes type;
        bool sameVa;
    } cases[] = {
        {"chain, bump", DEV_MEM_TYPE_CMD_SAME_VA, true},
        {"chain, typed", DEV_MEM_TYPE_CMD_LIST, false},
        {"heap", DEV_MEM_TYPE_CMD_STORAGE, false},
        {"growable", DEV_MEM_TYPE_CMD_GROWABLE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t slot = c.type - DEV_MEM_TYPE_CMD_FIRST;
        const size_t live = host.LiveCount();
        host.FailAll(true);
        EXPECT_EQ(c.sameVa ? set.AllocSameVa(64, 64, c.type) : set.AllocGpuMem(64, 64, c.type), 0u);
        if (c.type == DEV_MEM_TYPE_CMD_GROWABLE) {
            Mmngr::MemoryHandle handle;
            EXPECT_EQ(set.GrowableAllocate(handle, growable, 4096, 64), static_cast<uint32_t>(EC_OUT_OF_HOST_MEMORY));
        }
        host.FailAll(false);
        EXPECT_FALSE(set.GetCommon().HoldsAllocator(slot));
        EXPECT_TRUE(set.CreationFailed());
        EXPECT_FALSE(set.SyncMem(2));
        EXPECT_EQ(host.LiveCount(), live);

        // Asked again with memory to spare, the allocator is made; the
        // failure stays noted for the recording that met it.
        EXPECT_NE(c.sameVa ? set.AllocSameVa(64, 64, c.type) : set.AllocGpuMem(64, 64, c.type), 0u);
        EXPECT_TRUE(set.GetCommon().HoldsAllocator(slot));
        EXPECT_TRUE(set.CreationFailed());
        set.Reset();
        EXPECT_FALSE(set.CreationFailed());
        EXPECT_TRUE(set.SyncMem(2));
    }
    set.Destroy();
    EXPECT_EQ(host.LiveCount(), 0u);
}

TEST_F(CommandMemTest, SyncMemTouchesOnlyTheCpuCachedChains)
{
    std::set<uint64_t> cached;
    for (uint32_t slot : {0u, 1u, 2u, 3u, 9u, 10u}) {
        ASSERT_NE(cmd.AllocSameVa(64, 64, DEV_MEM_TYPE_CMD_FIRST + slot), 0u);
        Mmngr::MemoryRegion* region = ChainOf(slot)->GetImpl()->GetCurrentChain()->segments.Front().region;
        // A mapping flag of the region alone would make any chain cached;
        // a coherent chain must not be asked at all.
        region->mapFlags |= 0x4;
        if (slot == 1 || slot == 3 || slot == 10) {
            cached.insert(region->baseAddr);
        }
    }
    size_t syncs = kmdLog.Count(Kmd::CMD_MEM_SYNC);
    cmd.SyncMem(1);
    ASSERT_EQ(kmdLog.Count(Kmd::CMD_MEM_SYNC), syncs + 3);
    std::set<uint64_t> seen;
    for (size_t n = 0; n < 3; ++n) {
        uint32_t word = 0;
        uint32_t low = 0;
        ASSERT_TRUE(kmdLog.Recent(n, &word, &low));
        EXPECT_EQ(word, Kmd::CMD_MEM_SYNC);
        seen.insert(low);
    }
    std::set<uint64_t> expectedLow;
    for (uint64_t a : cached) {
        expectedLow.insert(static_cast<uint32_t>(a));
    }
    EXPECT_EQ(seen, expectedLow);
}

// End syncs what recording wrote since the buffer began: a cached chain
// allocated from after the last reset is synced, one left alone is not,
// whatever path (bump or typed allocation) handed its memory out.
TEST_F(CommandMemTest, SyncAfterResetCoversTheChainsAllocatedFromSinceIt)
{
    const struct {
        const char* name;
        std::vector<DevMemTypes> sameVaTypes;
        std::vector<DevMemTypes> gpuMemTypes;
        size_t syncs;
    } rounds[] = {
        {"all three cached chains",
         {DEV_MEM_TYPE_CMD_SAME_VA, DEV_MEM_TYPE_CMD_STATE},
         {DEV_MEM_TYPE_CMD_SC_SAME_VA},
         3},
        {"nothing allocated", {}, {}, 0},
        {"a coherent chain only", {DEV_MEM_TYPE_CMD_SMALL, DEV_MEM_TYPE_CMD_LIST}, {DEV_MEM_TYPE_CMD_SC_SMALL}, 0},
        {"one cached chain by typed allocation", {}, {DEV_MEM_TYPE_CMD_STATE}, 1},
        {"one cached chain by bump, twice", {DEV_MEM_TYPE_CMD_SAME_VA, DEV_MEM_TYPE_CMD_SAME_VA}, {}, 1},
    };
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.name);
        cmd.Reset();
        for (uint32_t type : round.sameVaTypes) {
            ASSERT_NE(cmd.AllocSameVa(64, 64, type), 0u);
        }
        for (uint32_t type : round.gpuMemTypes) {
            ASSERT_NE(cmd.AllocGpuMem(64, 64, type), 0u);
        }
        // Direction 1 is the one that reaches the kernel.
        size_t before = kmdLog.Count(Kmd::CMD_MEM_SYNC);
        cmd.SyncMem(1);
        EXPECT_EQ(kmdLog.Count(Kmd::CMD_MEM_SYNC) - before, round.syncs);
    }
}

TEST_F(CommandMemTest, SyncOfAnOverflowingRangeOnlyWarns)
{
    uint64_t address = cmd.AllocSameVa(256, 64, DEV_MEM_TYPE_CMD_SAME_VA);
    ASSERT_NE(address, 0u);
    size_t syncs = kmdLog.Count(Kmd::CMD_MEM_SYNC);
    cmd.SyncToCpu(address, 64, 32);
    ASSERT_EQ(kmdLog.Count(Kmd::CMD_MEM_SYNC), syncs + 1);
    Kmd::MemSync record = {};
    ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_MEM_SYNC, &record, sizeof(record)));
    EXPECT_EQ(record.address, address + 64);
    EXPECT_EQ(record.size, 32u);

    LogCapture log;
    cmd.SyncToCpu(~0ULL - 8, 16, 32);
    cmd.SyncToGpu(~0ULL - 8, 16, 32);
    std::string text = log.Take();
    EXPECT_NE(text.find("The sum of offset and cpu address for syncing to cpu exceeds U64_MAX."), std::string::npos);
    EXPECT_NE(text.find("The sum of offset and cpu address for syncing to gpu exceeds U64_MAX."), std::string::npos);
    EXPECT_EQ(kmdLog.Count(Kmd::CMD_MEM_SYNC), syncs + 1);

    // The CPU view of command memory.
    auto* cpu = static_cast<unsigned char*>(cmd.Map(address, 16, 64, 7));
    ASSERT_NE(cpu, nullptr);
    cpu[0] = 0x42;
    auto* again = static_cast<unsigned char*>(cmd.Map(address, 0, 4096, 7));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again[16], 0x42);
    cmd.Unmap(cpu, 64);
    cmd.Unmap(again, 4096);
}

}  // namespace
