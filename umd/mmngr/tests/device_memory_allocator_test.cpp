// The device-memory allocator and its objects on the emulated device:
// memory types and their table rows, backing on first use, whole-region
// types, histogram accounting, mappings and cache maintenance.
#include <errno.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kmd/kmd_model.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/mmngr/device_memory_allocator.h"
#include "umd/mmngr/mmngr_histogram.h"
#include "umd/mmngr/tests/mmngr_test_device.h"
#include "umd/mmngr/tests/mmngr_test_devmem.h"
#include "umd/mmngr/tests/mmngr_test_host.h"
#include "umd/utils/testsupport/workers.h"

using namespace Core;

namespace {

using Heap = DevMemAllocatorCommon::Heap;
using HeapImpl = Mmngr::HeapAllocatorInternal<Mmngr::DevMemRegionContext, Mmngr::MmngrMetadata>;
using GrowableImpl = Mmngr::GrowableAllocatorInternal<Mmngr::DevMemRegionContext, Mmngr::MmngrMetadata>;

// Adds up the bytes of all buckets in one cell of the shared histogram. The buckets are loaded one
// at a time, so the sum is exact only while no other thread allocates or frees. Without a
// histogram it returns 0, and checks that expect growth then fail.
uint64_t HistogramBytes(uint32_t usage, uint32_t channel = 0)
{
    Mmngr::ContextMemoryHistogram* h = Mmngr::GetContextMemoryHistogram();
    if (h == nullptr) {
        return 0;
    }
    const Mmngr::HistogramBucket* b = h->GetCell(channel, usage).GetHistogramRecord();
    uint64_t total = 0;
    for (uint32_t i = 0; i < Mmngr::HISTOGRAM_BUCKETS; ++i) {
        total += b[i].bytes.load();
    }
    return total;
}

// Covers channel 0 only. Tests use this total when bytes booked under the wrong usage should be
// noticed too.
uint64_t AllUsageBytes()
{
    uint64_t total = 0;
    for (uint32_t u = 0; u < Mmngr::MEM_USAGE_COUNT; ++u) {
        // Host memory of the bookkeeping comes and goes on its own.
        total += u == Mmngr::MEM_USAGE_HOST ? 0 : HistogramBytes(u);
    }
    return total;
}

using DevMemTest = DevMemFixture;

// Pins the parameter row of each type from 0 to 27, so that an accidental edit of the table shows
// up here. Types 28 and 29 have no row, and a later test expects them to be rejected as out of
// bounds.
TEST(DevMemTypeTable, RowsInEffect)
{
    const Mmngr::AllocatorParam* rows = GetDevAllocatorParam();
    // In the flags column the shift binds tighter than the bitwise or, so 0xb7 | 1ULL << 58 is
    // 0xb7 with bit 58 added.
    const struct {
        uint32_t type;
        uint8_t kind, properties;
        uint64_t flags, mapMode, order;
    } cases[] = {
        {0, 0, 2, 0xb3, 3, 12},
        {1, 0, 2, 0xb7, 7, 12},
        {2, 0, 2, 0xb7, 7, 12},
        {3, 0, 4, 0x33, 3, 21},
        {4, 0, 3, 0xb7, 7, 12},
        {5, 0, 3, 0xd7, 7, 12},
        {6, 0, 3, 0xb3, 7, 12},
        {7, 0, 3, 0x33, 7, 12},
        {8, 0, 2, 0xb0, 0, 12},
        {9, 0, 2, 0xb3, 3, 12},
        {10, 0, 2, 0x33, 3, 12},
        {11, 0, 2, 0x33, 7, 12},
        {12, 3, 2, 0x1b0, 0, 0},
        {13, 3, 2, 0x1b0, 0, 0},
        {14, 4, 6, 0xb0, 0, 0},
        {15, 4, 6, 0x30, 0, 0},
        {16, 4, 5, 0xb3, 7, 0},
        {17, 0, 2, 0x2b0, 0, 12},
        {18, 0, 3, 0xb7 | 1ULL << 58, 7, 12},
        {19, 0, 3, 0xd7 | 1ULL << 58, 7, 12},
        {20, 0, 3, 0xb3 | 1ULL << 58, 7, 12},
        {21, 0, 2, 0xb0 | 1ULL << 58, 7, 12},
        {22, 0, 2, 0xb3 | 1ULL << 58 | 1ULL << 55, 3, 12},
        {23, 0, 2, 0xb7 | 1ULL << 58 | 1ULL << 55, 7, 12},
        {24, 0, 2, 0xb3 | 1ULL << 58 | 1ULL << 55, 3, 12},
        {25, 0, 2, 0xb7 | 1ULL << 58 | 1ULL << 55, 7, 12},
        {26, 3, 2, 0x1b0 | 1ULL << 58 | 1ULL << 55, 0, 0},
        {27, 3, 2, 0x1b0 | 1ULL << 58 | 1ULL << 55, 0, 0},
    };
    // The type number doubles as the row index, so each row's own memType must repeat its
    // position. A row inserted in the middle would shift all later ones and fail here.
    for (const auto& c : cases) {
        const Mmngr::AllocatorParam& r = rows[c.type];
        EXPECT_EQ(r.memInfo.memType, c.type);
        EXPECT_EQ(r.kind, c.kind) << c.type;
        EXPECT_EQ(r.memInfo.properties, c.properties) << c.type;
        EXPECT_EQ(r.memInfo.flags, c.flags) << c.type;
        EXPECT_EQ(r.mapMode, c.mapMode) << c.type;
        EXPECT_EQ(r.order, c.order) << c.type;
        EXPECT_EQ(r.index, 0u);
        EXPECT_EQ(r.elemSize, 0u);
    }
    EXPECT_TRUE(DevMemAllocator::IsMemTypeCoherent(Core::DEV_MEM_TYPE_COHERENT));
    EXPECT_TRUE(DevMemAllocator::IsMemTypeCoherent(Core::DEV_MEM_TYPE_INTERNAL_COHERENT));
    EXPECT_FALSE(DevMemAllocator::IsMemTypeCoherent(Core::DEV_MEM_TYPE_CACHED));
}

// Walks deferred types through their whole life: allocation only notes the request, the first use
// obtains the memory, and the free takes the bytes out of the histogram again. Each case is backed
// under a different kind of use where the table asks for it.
TEST_F(DevMemTest, DeferredTypesAreBackedOnFirstMapOrBind)
{
    const struct {
        uint32_t type;
        uint32_t usage;  // 0 map, 5 buffer bind, 6 image bind
    } cases[] = {{Core::DEV_MEM_TYPE_COHERENT, 0}, {Core::DEV_MEM_TYPE_CACHED, 5}, {Core::DEV_MEM_TYPE_LARGE_PAGE, 6},
                 {Core::DEV_MEM_TYPE_LAZY, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        DeviceMemory* memory = nullptr;
        ASSERT_EQ(allocator.Alloc(c.type, 8192, 256, memory), 0u);
        ASSERT_NE(memory, nullptr);
        EXPECT_TRUE(memory->isPending());
        // A pending object reports size 0 and address 0, while the requested size and alignment
        // are kept apart, since the later backing needs them.
        EXPECT_EQ(memory->GetSize(), 0u);
        EXPECT_EQ(memory->GetGpuAddr(), 0u);
        EXPECT_EQ(memory->GetMemType(), c.type);
        EXPECT_EQ(memory->GetAllocationSize(), 8192u);
        EXPECT_EQ(memory->GetAlignmentSize(), 256u);
        EXPECT_EQ(memory->GetMapMode(), 0u);

        uint64_t before = HistogramBytes(c.usage);
        ASSERT_EQ(BackOnFirstUse(memory, c.usage), 0u);
        EXPECT_FALSE(memory->isPending());
        // The block may be larger than requested, but the histogram check below expects exactly
        // the 8192 requested bytes.
        EXPECT_GE(memory->GetSize(), 8192u);
        EXPECT_NE(memory->GetGpuAddr(), 0u);
        EXPECT_EQ(memory->GetGpuAddr() % 256, 0u);
        EXPECT_EQ(memory->GetMemType(), c.type);
        EXPECT_EQ(memory->GetMapMode(), GetDevAllocatorParam()[c.type].mapMode);
        // Growable memory is not counted.
        EXPECT_EQ(HistogramBytes(c.usage) - before, c.type == Core::DEV_MEM_TYPE_LAZY ? 0u : 8192u);

        if (c.type != Core::DEV_MEM_TYPE_LAZY) {
            void* cpu = nullptr;
            ASSERT_EQ(allocator.Map(memory, 0, 8192, &cpu), 0u);
            memset(cpu, 0x3C, 8192);
            allocator.UnMap(memory);
        }
        DevMemAllocInfo freeInfo = {};
        // The usage type is read back from the object before the free, so the bytes leave the same
        // histogram cell they entered.
        freeInfo.usageType = memory->GetMemoryUsageType();
        allocator.Free(*memory, &freeInfo);
        EXPECT_EQ(HistogramBytes(c.usage), before);
    }
    // The fixture's baseline of live host allocations must be reached again; an object that was
    // not released would leave the count above it.
    EXPECT_EQ(host.Live(), base);

    // A type that is not deferred is backed at once.
    DeviceMemory* memory = nullptr;
    ASSERT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_CACHED_ALT, 4096, 64, memory), 0u);
    EXPECT_FALSE(memory->isPending());
    allocator.Free(*memory);

    // A pending object is freed without ever being backed.
    ASSERT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_CACHED, 4096, 64, memory), 0u);
    size_t allocs = kmdLog.Count(Kmd::CMD_MEM_ALLOC);
    allocator.Free(*memory);
    EXPECT_EQ(kmdLog.Count(Kmd::CMD_MEM_ALLOC), allocs);
    EXPECT_EQ(host.Live(), base);
}

// Two threads making the first use of one pending object at once (a bind on
// one, a map on the other): it is backed once, and both see it backed.
TEST_F(DevMemTest, ConcurrentFirstUsesBackPendingMemoryOnce)
{
    // Read once for all rounds: every round must bring the cell back to this value, so a leak in
    // one round would disturb the next check.
    const uint64_t before = HistogramBytes(5);
    int backedTwice = 0;
    for (int round = 0; round < 100; ++round) {
        DeviceMemory* memory = nullptr;
        ASSERT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_COHERENT, 8192, 256, memory), 0u);
        ASSERT_TRUE(memory->isPending());
        memory->SetMemoryUsageType(5);
        // Acts as a start gate. Each thread counts itself in and spins until both have arrived, so
        // the two backing calls overlap as closely as possible. A single round could still miss a
        // race, hence the many repetitions.
        std::atomic<int> arrived{0};
        // Both slots start at 9, so a thread that never stored its result cannot pass for a
        // success.
        uint32_t results[2] = {9, 9};
        auto firstUse = [&](int i) {
            DevMemAllocInfo info = {};
            // Both threads give the same usage type, so the bytes land in the same cell whichever
            // thread does the backing.
            info.usageType = 5;
            ++arrived;
            while (arrived.load() < 2) {
            }
            results[i] = allocator.DeferAllocMemory(memory, &info);
        };
        std::thread a(firstUse, 0);
        std::thread b(firstUse, 1);
        a.join();
        b.join();
        EXPECT_EQ(results[0], 0u);
        EXPECT_EQ(results[1], 0u);
        EXPECT_FALSE(memory->isPending());
        // Backing the object twice would book 16384 bytes instead of 8192. The mismatch is only
        // noted here, so that the object is still freed before the loop stops.
        if (HistogramBytes(5) - before != 8192u) {
            ++backedTwice;
        }
        DevMemAllocInfo freeInfo = {};
        freeInfo.usageType = 5;
        allocator.Free(*memory, &freeInfo);
        if (backedTwice != 0) {
            break;
        }
    }
    EXPECT_EQ(backedTwice, 0);
    EXPECT_EQ(HistogramBytes(5), before);
    EXPECT_EQ(host.Live(), base);
}

// Covers both outcomes of a refused kernel allocation: a large-page request that can be served
// from ordinary pages, and a request that has nowhere else to go.
TEST_F(DevMemTest, LargePageTypeFallsBackToOrdinaryPages)
{
    // A live type-0 block keeps a chunk with room, so the fallback needs no
    // kernel memory while the kernel refuses every allocation.
    DeviceMemory* keeper = nullptr;
    ASSERT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_COHERENT, 64, 64, keeper), 0u);
    ASSERT_EQ(BackOnFirstUse(keeper, 0), 0u);

    DeviceMemory* memory = nullptr;
    ASSERT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_LARGE_PAGE, 1024, 64, memory), 0u);
    // A count of -1 keeps the refusal active for every allocation command until the call with 0
    // lifts it. Lifting it right after the step under test keeps it from reaching later
    // allocations.
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, -1, ENOMEM);
    EXPECT_EQ(BackOnFirstUse(memory, 0), 0u);
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, 0, 0);
    // The object takes on the type that really served it, so a later free looks for the block
    // under the right type.
    EXPECT_EQ(memory->GetMemType(), Core::DEV_MEM_TYPE_COHERENT);
    EXPECT_FALSE(memory->isPending());
    // Three is the map mode of row 0, the row now in effect.
    EXPECT_EQ(memory->GetMapMode(), 3u);
    allocator.Free(*memory);
    allocator.Free(*keeper);

    // Without any memory the backing fails and the object stays pending.
    ASSERT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_CACHED, 1 << 20, 64, memory), 0u);
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, -1, ENOMEM);
    EXPECT_EQ(BackOnFirstUse(memory, 0), 1u);
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, 0, 0);
    // Staying pending keeps the object usable: the backing can be tried again, and a free has no
    // block to return.
    EXPECT_TRUE(memory->isPending());
    allocator.Free(*memory);
}

// Replay turns an ordinary request into a region of its own, whose address can be asked for again
// later. The second half shows sparse regions, whose pages are supplied by binding another object.
TEST_F(DevMemTest, ReplayAllocationsAreWholeRegionsAtTheirAddress)
{
    DevMemAllocInfo info = {};
    info.replay = 1;
    DeviceMemory* first = nullptr;
    // This type is normally deferred, but with the replay flag it comes back backed at once and
    // under the replay type. It belongs to no allocator, so its handle holds only a region.
    ASSERT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_COHERENT, 3 * 4096, 64, first, &info), 0u);
    EXPECT_EQ(first->GetMemType(), Core::DEV_MEM_TYPE_REPLAY);
    EXPECT_FALSE(first->isPending());
    EXPECT_EQ(first->GetHandle().allocator, nullptr);
    EXPECT_EQ(first->GetHandle().region->baseAddr, first->GetGpuAddr());
    EXPECT_EQ(first->GetMapMode(), 7u);
    // Saved before the free, because the object must not be read afterwards.
    uint64_t address = first->GetGpuAddr();
    allocator.Free(*first);

    // The second request names another ordinary type and still lands on the saved address, so the
    // replay flag decides the path, not the type passed in.
    info.replayAddress = address;
    DeviceMemory* again = nullptr;
    ASSERT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_CACHED, 3 * 4096, 64, again, &info), 0u);
    EXPECT_EQ(again->GetGpuAddr(), address);
    allocator.Free(*again);

    // Sparse memory is a whole region too, with no backing behind it yet.
    DeviceMemory* sparse = nullptr;
    ASSERT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_SPARSE, 1 << 20, 4096, sparse), 0u);
    EXPECT_EQ(sparse->GetHandle().region->baseAddr, sparse->GetGpuAddr());
    DeviceMemory* backing = nullptr;
    ASSERT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_CACHED_ALT, 8192, 4096, backing), 0u);
    // Binds two pages one page into the region: offset 4096 moves the sparse address by 4096, and
    // 8192 / 4096 gives the 2 pages expected in the record.
    EXPECT_EQ(allocator.BindSparse(*sparse, 4096, 8192, *backing, 0), 0u);
    Kmd::MemSparseBind bind = {};
    ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_MEM_SPARSE_BIND, &bind, sizeof(bind)));
    EXPECT_EQ(bind.sparseAddress, sparse->GetGpuAddr() + 4096);
    EXPECT_EQ(bind.backingAddress, backing->GetGpuAddr());
    EXPECT_EQ(bind.pages, 2u);
    // The range is unbound before its backing is freed, so the sparse region never refers to pages
    // that have already been given back.
    EXPECT_EQ(allocator.UnBindSparse(*sparse, 4096, 8192), 0u);
    allocator.Free(*backing);
    allocator.Free(*sparse);
    EXPECT_EQ(host.Live(), base);
}

// Uses one usage type for all cases and compares the total over all non-host usages, so bytes
// booked under a different usage are caught as well.
TEST_F(DevMemTest, HistogramCountsOnlyCountedTypes)
{
    const struct {
        uint32_t type;
        bool counted;
    } cases[] = {{Core::DEV_MEM_TYPE_CACHED_ALT, true},   {Core::DEV_MEM_TYPE_COHERENT_ALT, true},
                 {Core::DEV_MEM_TYPE_SC_COHERENT, true},  {Core::DEV_MEM_TYPE_GROWABLE, false},
                 {Core::DEV_MEM_TYPE_SPARSE, false},      {Core::DEV_MEM_TYPE_SPARSE_ALT, false},
                 {Core::DEV_MEM_TYPE_PROTECTED, false},   {Core::DEV_MEM_TYPE_SC_LAZY, false},
                 {Core::DEV_MEM_TYPE_SC_LAZY_ALT, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        DevMemAllocInfo info = {};
        info.usageType = Mmngr::MEM_USAGE_QUERY;
        uint64_t before = AllUsageBytes();
        DeviceMemory* memory = nullptr;
        ASSERT_EQ(allocator.Alloc(c.type, 1 << 16, 64, memory, &info), 0u);
        EXPECT_EQ(memory->GetMemType(), c.type);
        EXPECT_EQ(AllUsageBytes() - before, c.counted ? uint64_t{1 << 16} : 0u);
        // This check is absolute, not a difference: the query cell must be empty before each case.
        // Freeing with the same information below is what empties it again.
        EXPECT_EQ(HistogramBytes(Mmngr::MEM_USAGE_QUERY) > 0, c.counted);
        allocator.Free(*memory, &info);
        EXPECT_EQ(AllUsageBytes(), before);
    }
}

TEST_F(DevMemTest, ProtectedMemoryComesFromTheOrdinaryHeapAndGoesBackToIt)
{
    DeviceMemory* memory = nullptr;
    ASSERT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_PROTECTED, 4096, 64, memory), 0u);
    EXPECT_EQ(memory->GetMemType(), Core::DEV_MEM_TYPE_PROTECTED);
    EXPECT_EQ(memory->GetMapMode(), 0u);
    // Looked up after the allocation, when the calling thread's heap for type 0 has already been
    // created by serving it.
    auto* type0 = static_cast<Heap*>(allocator.GetCommon().GetPool()->GetTlsAllocator(0, 0));
    ASSERT_NE(type0, nullptr);
    // The handle stores the inner allocator, not its wrapper, so the comparison goes through
    // GetImpl.
    EXPECT_EQ(memory->GetHandle().allocator, type0->GetImpl());
    // A count of one means that the protected block is the only live one in this heap; another
    // type-0 allocation earlier in the test would break it.
    EXPECT_EQ(type0->GetImpl()->GetLiveCount(), 1u);
    allocator.Free(*memory);
    // The block waits on the owner's pending list until the owner's next
    // thread-exit or allocation drains it.
    type0->GetImpl()->OrphanStateChange(false);
    EXPECT_EQ(type0->GetImpl()->GetLiveCount(), 0u);
    EXPECT_EQ(host.Live(), base);
}

// An object has one built-in mapping at a time. The steps cover a partial mapping, a refused
// second one, a mapping of the whole object and a pending object.
TEST_F(DevMemTest, MappingRules)
{
    DeviceMemory* memory = nullptr;
    ASSERT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_CACHED_ALT, 8192, 64, memory), 0u);
    void* first = nullptr;
    // The pointer stands for offset 4096, so the byte written at its index 0 is byte 4096 of the
    // allocation, where the whole mapping finds it later.
    ASSERT_EQ(allocator.Map(memory, 4096, 4096, &first), 0u);
    static_cast<unsigned char*>(first)[0] = 0xAB;
    // A recognisable non-null value shows that a refused mapping leaves the caller's pointer
    // alone.
    void* second = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(allocator.Map(memory, 0, 4096, &second), 8u);
    EXPECT_EQ(second, reinterpret_cast<void*>(0x1));
    EXPECT_EQ(memory->GetMappingSize(), 4096u);
    EXPECT_EQ(memory->GetMappingGpuAddr(), memory->GetGpuAddr() + 4096);
    allocator.UnMap(memory);
    EXPECT_EQ(memory->GetMappingSize(), 0u);

    // The whole allocation, then a second view sees the byte written above.
    void* whole = nullptr;
    ASSERT_EQ(allocator.Map(memory, 0, Mmngr::MAP_WHOLE_SIZE, &whole), 0u);
    EXPECT_EQ(memory->GetMappingSize(), 8192u);
    EXPECT_EQ(static_cast<unsigned char*>(whole)[4096], 0xAB);
    // Freeing a mapped object unmaps it without a flush.
    allocator.Free(*memory);

    DeviceMemory* pending = nullptr;
    ASSERT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_COHERENT, 4096, 64, pending), 0u);
    void* none = nullptr;
    // Mapping does not back a pending object by itself; the caller has to do that first, otherwise
    // the request fails with 8.
    EXPECT_EQ(allocator.Map(pending, 0, 4096, &none), 8u);
    allocator.Free(*pending);
}

// Maps only the first 4096 bytes of an 8192-byte object, so the limit checked below is the size of
// the mapping and not that of the allocation.
TEST_F(DevMemTest, SyncRangesStayInsideTheMapping)
{
    DeviceMemory* memory = nullptr;
    ASSERT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_CACHED_ALT, 8192, 64, memory), 0u);  // CPU-cached: flags 0xb7
    void* cpu = nullptr;
    ASSERT_EQ(allocator.Map(memory, 0, 4096, &cpu), 0u);
    // This local hides the fixture's member of the same name, which other tests compare with the
    // live host count. Such a check added to this test would need this->base.
    uint64_t base = reinterpret_cast<uint64_t>(cpu);

    // Invalidation reaches the kernel with exactly the bytes asked for.
    size_t syncs = kmdLog.Count(Kmd::CMD_MEM_SYNC);
    allocator.SyncToCpu(memory, 64, 16);
    ASSERT_EQ(kmdLog.Count(Kmd::CMD_MEM_SYNC), syncs + 1);
    Kmd::MemSync record = {};
    ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_MEM_SYNC, &record, sizeof(record)));
    EXPECT_EQ(record.address, base + 64);
    EXPECT_EQ(record.size, 16u);

    struct Case {
        uint64_t offset, size;
        bool warns;
    };
    // The limit is 4096. An empty range at the very end (4096 + 0) and the last byte (4095 + 1)
    // fit, while 4097 + 0 and 4000 + 97 go one past it. In the last case 1 + (2^64 - 1) wraps to
    // 0, so a plain comparison of the sum would let it through; the expected warning rules that
    // out.
    const Case cases[] = {
        {4096, 0, false}, {0, 4096, false}, {4095, 1, false}, {4097, 0, true}, {4000, 97, true}, {1, ~0ULL, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.size);
        // Each case gets a fresh capture, so a warning from one case cannot satisfy the next. The
        // text is taken once, after both calls, and searched for either message.
        LogCapture log;
        allocator.SyncToGpu(memory, c.offset, c.size);
        allocator.SyncToCpu(memory, c.offset, c.size);
        std::string text = log.Take();
        EXPECT_EQ(text.find("The sum of offset and size used for syncing to gpu exceeds the map size.") !=
                      std::string::npos,
                  c.warns);
        EXPECT_EQ(text.find("The sum of offset and size used for syncing to cpu exceeds the map size.") !=
                      std::string::npos,
                  c.warns);
    }
    allocator.UnMap(memory);

    // A range flushed through a temporary mapping leaves the built-in one
    // alone.
    LogCapture log;
    // The object is unmapped at this point, and the range flush must work all the same and leave
    // the mapping size at 0.
    memory->DeviceMemRangeSyncToGpu(64, 16);
    EXPECT_EQ(log.Take().find("exceeds"), std::string::npos);
    EXPECT_EQ(memory->GetMappingSize(), 0u);
    allocator.Free(*memory);

    // Memory that is not CPU-cached is never invalidated through the kernel.
    ASSERT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_UNCACHED, 4096, 64, memory), 0u);  // flags 0x33, map mode 3
    ASSERT_EQ(allocator.Map(memory, 0, 4096, &cpu), 0u);
    // A new baseline is needed, as the earlier calls have already added sync commands to the log.
    syncs = kmdLog.Count(Kmd::CMD_MEM_SYNC);
    allocator.SyncToCpu(memory, 0, 4096);
    EXPECT_EQ(kmdLog.Count(Kmd::CMD_MEM_SYNC), syncs);
    allocator.Free(*memory);
}

// Collects the cases where a request is turned down, and checks after them that no object is lost
// and no kernel memory was taken. Result 3 is the answer to a type or size that cannot be served.
TEST_F(DevMemTest, FreeRefusesTypesWithoutRowsAndResourceTypesAskThePolicy)
{
    DeviceMemory* memory = nullptr;
    ASSERT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_SC_COHERENT, 4096, 64, memory), 0u);
    EXPECT_EQ(memory->GetOrigMemType(), 0u);
    // The policy is set for exactly the address and size of the object, before the free that
    // consults it.
    EXPECT_EQ(allocator.UpdatePolicy(memory->GetGpuAddr(), 4096, 0, 0), 0u);
    allocator.Free(*memory);  // the policy agrees, so the memory is freed
    EXPECT_EQ(host.Live(), base);

    ASSERT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_CACHED_ALT, 4096, 64, memory), 0u);
    // Retagging a live object is how the test reaches a type without a row. The free then only
    // logs, so the proper type has to be put back before the memory can be released.
    memory->SetMemType(Core::DEV_MEM_TYPE_SEMAPHORE);
    LogCapture log;
    allocator.Free(*memory);
    EXPECT_NE(log.Take().find("memType(28) is out-of-bounds"), std::string::npos);
    EXPECT_EQ(host.Live(), base + 1);  // kept alive
    memory->SetMemType(Core::DEV_MEM_TYPE_CACHED_ALT);
    allocator.Free(*memory);

    ASSERT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_COHERENT, 4096, 64, memory), 0u);
    memory->SetMemType(Core::DEV_MEM_TYPE_EXTERNAL);
    LogCapture deferLog;
    EXPECT_EQ(allocator.DeferAllocMemory(memory, nullptr), 3u);
    EXPECT_NE(deferLog.Take().find("type(29) is out-of-bounds"), std::string::npos);
    // Here the type is not put back. The object is still pending and has no block to return, and
    // the live count checked further down shows that its host memory is released nevertheless.
    allocator.Free(*memory);

    DeviceMemory* none = reinterpret_cast<DeviceMemory*>(0x1);
    // A refused allocation clears the output pointer, unlike a refused mapping, which leaves it as
    // it was.
    EXPECT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_CMD_SMALL, 4096, 64, none), 3u);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(host.Live(), base);

    // An empty allocation would look pending for its whole life, so that
    // its free would leave its block behind: it is refused for every kind
    // of type, deferred, heap, growable, whole-region and replay.
    size_t kernelAllocations = KmdModelAllocationCount();
    for (DevMemTypes type : {Core::DEV_MEM_TYPE_COHERENT, Core::DEV_MEM_TYPE_CACHED_ALT, Core::DEV_MEM_TYPE_GROWABLE,
                             Core::DEV_MEM_TYPE_SPARSE, Core::DEV_MEM_TYPE_REPLAY}) {
        SCOPED_TRACE(type);
        DevMemAllocInfo replay = {};
        // The flag is set for the replay case only, since with it the other types would take the
        // replay path too and their own paths would go untested.
        replay.replay = type == Core::DEV_MEM_TYPE_REPLAY;
        none = reinterpret_cast<DeviceMemory*>(0x1);
        LogCapture sizeLog;
        EXPECT_EQ(allocator.Alloc(type, 0, 64, none, &replay), 3u);
        EXPECT_NE(sizeLog.Take().find("alloc size is 0"), std::string::npos);
        EXPECT_EQ(none, nullptr);
    }
    EXPECT_EQ(KmdModelAllocationCount(), kernelAllocations);
    EXPECT_EQ(host.Live(), base);
}

// Shows where the host memory of an object comes from, and which result each kind of shortage
// gives: 2 when host memory runs out, 1 when device memory does.
TEST_F(DevMemTest, HostAllocatorOfTheInformationAndHostFailure)
{
    CountingHost other;
    DevMemAllocInfo info = {};
    info.hostAllocator = &other.allocator;
    DeviceMemory* memory = nullptr;
    ASSERT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_CACHED_ALT, 4096, 64, memory, &info), 0u);
    EXPECT_EQ(other.Live(), 1);
    EXPECT_EQ(host.Live(), base);
    // The same information goes to the free, so the object returns to the host allocator it was
    // taken from. The fixture's own allocator sees neither step.
    allocator.Free(*memory, &info);
    EXPECT_EQ(other.Live(), 0);

    host.FailNext(1);
    EXPECT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_CACHED_ALT, 4096, 64, memory), 2u);
    // The pointer still held the address of the object freed above, so finding null here proves
    // that the failed call overwrote it.
    EXPECT_EQ(memory, nullptr);

    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, -1, ENOMEM);
    // 64 MiB is far more than the 4096-byte block just freed could supply, so the request has to
    // go to the kernel and meet the refusal.
    EXPECT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_CACHED_ALT, 64 << 20, 64, memory), 1u);
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, 0, 0);
    EXPECT_EQ(memory, nullptr);
    // Any host memory taken on the way to the failed device allocation must have been given back.
    EXPECT_EQ(host.Live(), base);
}

// The committed size can be queried for a growable object, where it matches the 1 MiB requested;
// the same query on a heap object is turned down with 3 at the end.
TEST_F(DevMemTest, GrowableSizeAndAttributes)
{
    DeviceMemory* memory = nullptr;
    ASSERT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_GROWABLE, 1 << 20, 64, memory), 0u);
    uint64_t committed = 0;
    EXPECT_EQ(allocator.QuerySize(memory, &committed), 0u);
    EXPECT_EQ(committed, uint64_t{1} << 20);
    const struct {
        DevMemAttrOper op;
        uint64_t flags;
    } ops[] = {{DEV_MEM_ATTR_SET, 0x1b0}, {DEV_MEM_ATTR_CLEAR, 0x130}};
    // The two operations send flags that differ in a single bit: 0x1b0 without 0x80 is 0x130. Each
    // must name the object's own address.
    for (const auto& o : ops) {
        EXPECT_EQ(allocator.AdjustMemAttr(*memory, o.op), 0u);
        Kmd::MemAttrChange change = {};
        ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_MEM_ATTR_CHANGE, &change, sizeof(change)));
        EXPECT_EQ(change.gpuAddress, memory->GetGpuAddr());
        EXPECT_EQ(change.attrFlags, o.flags);
    }
    allocator.Free(*memory);

    EXPECT_EQ(allocator.AdjustPgidAttr(5, 9), 0u);
    Kmd::MemPgidAttr pgid = {};
    ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_MEM_PGID_ATTR, &pgid, sizeof(pgid)));
    EXPECT_EQ(pgid.first, 5u);
    EXPECT_EQ(pgid.second, 9u);

    ASSERT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_CACHED_ALT, 4096, 64, memory), 0u);
    EXPECT_EQ(allocator.QuerySize(memory, &committed), 3u);
    EXPECT_EQ(allocator.AdjustMemAttr(*memory, static_cast<DevMemAttrOper>(2)), 3u);
    allocator.Free(*memory);
}

}  // namespace

namespace {

// Frees run on threads that did not make the objects, after the makers have ended. Both the
// histogram total and the live host count must still come back to where they started.
TEST_F(DevMemTest, ObjectsMadeOnOneThreadAreFreedOnAnother)
{
    constexpr int THREADS = 4;
    constexpr int PER_THREAD = 40;
    uint64_t before = AllUsageBytes();
    // Sized up front so that each maker appends only to its own inner list. The outer vector never
    // changes while threads run, so no lock is needed.
    std::vector<std::vector<DeviceMemory*>> made(THREADS);
    std::vector<std::thread> makers;
    for (int t = 0; t < THREADS; ++t) {
        makers.emplace_back([this, &made, t] {
            for (int i = 0; i < PER_THREAD; ++i) {
                DeviceMemory* memory = nullptr;
                // A failed allocation is left out of the list instead of stopping the thread; it
                // shows up later as a total below 4 * 40 = 160. Sizes cycle through 256, 512, 768,
                // 1024 and 1280 bytes.
                if (allocator.Alloc(Core::DEV_MEM_TYPE_CACHED_ALT, 256 * (i % 5 + 1), 64, memory) == 0) {
                    made[t].push_back(memory);
                }
            }
        });
    }
    // All makers are joined first, so the lists are complete and no longer written to when the
    // freeing threads read them.
    for (std::thread& th : makers) {
        th.join();
    }
    std::vector<std::thread> freers;
    for (int t = 0; t < THREADS; ++t) {
        freers.emplace_back([this, &made, t] {
            // Each thread frees what the next one made.
            for (DeviceMemory* memory : made[(t + 1) % THREADS]) {
                allocator.Free(*memory);
            }
        });
    }
    for (std::thread& th : freers) {
        th.join();
    }
    size_t count = 0;
    for (const auto& list : made) {
        count += list.size();
    }
    EXPECT_EQ(count, size_t{THREADS * PER_THREAD});
    EXPECT_EQ(AllUsageBytes(), before);
    EXPECT_EQ(host.Live(), base);
}

}  // namespace

namespace {

// Counts the thread slots in use at the moment of the call. Threads may come and go while it runs,
// so callers use it to wait for a change, not as an exact figure.
size_t AliveSlots()
{
    size_t n = 0;
    for (uint32_t i = 0; i < Mmngr::MmngrTls::GetStatusCapacity(); ++i) {
        n += Mmngr::MmngrTls::IsThreadAlive(static_cast<int32_t>(i)) ? 1 : 0;
    }
    return n;
}

// A thread that cannot build an allocator of its own for a type still frees
// by the owner's cross-thread rule: an exited owner's memory goes back at
// once instead of waiting for a thread to inherit the slot or for the device
// to go.
TEST_F(DevMemTest, FreeWithoutOwnAllocatorReleasesAnExitedOwnersMemoryAtOnce)
{
    // One heap type and one growable type, because the two keep their books in different classes
    // and are checked separately below.
    const struct {
        uint32_t type;
        uint64_t size;
    } cases[] = {{2, 1 << 20}, {13, 1 << 20}};
    // This thread holds its own slot, so it cannot inherit the maker's.
    int32_t slot = Mmngr::MmngrTls::GetAllocatorTlsIndex();
    ASSERT_GE(slot, 0);
    // The context's purge thread starts with its first region and takes a
    // slot of its own: let it take one before the maker's is recycled, or
    // it would become the owner of the maker's allocators.
    size_t alive = AliveSlots();
    DeviceMemory* warm = nullptr;
    ASSERT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_COHERENT_ALT, 4096, 64, warm), 0u);
    allocator.Free(*warm);
    // Empties the hoards, so that the warm-up leaves no spare region behind. The maker's request
    // must then raise the kernel's allocation count, as checked below.
    allocator.GetCommon().ClearMemoryPool();
    // Waits for at most about 2 s and then carries on without an error, because the count does not
    // move if the purge thread already had its slot.
    for (int i = 0; i < 2000 && AliveSlots() == alive; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        size_t before = KmdModelAllocationCount();
        DeviceMemory* memory = nullptr;
        // A failed ASSERT inside the lambda leaves only the lambda, so the null check after the
        // join is what stops the test itself.
        std::thread maker([&] { ASSERT_EQ(allocator.Alloc(c.type, c.size, 64, memory), 0u); });
        maker.join();
        ASSERT_NE(memory, nullptr);
        EXPECT_GT(KmdModelAllocationCount(), before);
        // Kept as a plain pointer because the object is gone after the free, while its allocator
        // outlives both the object and the thread that made it.
        void* owner = memory->GetHandle().allocator;
        if (c.type == Core::DEV_MEM_TYPE_CACHED_ALT) {
            ASSERT_NE(static_cast<HeapImpl*>(owner)->GetOwnerSlot(), slot);
        }
        // Makes this thread's next attempt to build an allocator fail, which pushes the free onto
        // the path for threads without one. Setting the count to 0 afterwards clears a failure
        // that was not used up.
        allocator.GetCommon().GetPool()->GetImpl()->FailNextAllocatorCreations(1);
        allocator.Free(*memory);
        allocator.GetCommon().GetPool()->GetImpl()->FailNextAllocatorCreations(0);
        // The owner is held as an untyped pointer, so the cast has to match the type of the case.
        // A heap is empty when it has no live blocks, a growable allocator when it has no chunks.
        if (c.type == Core::DEV_MEM_TYPE_CACHED_ALT) {
            EXPECT_EQ(static_cast<HeapImpl*>(owner)->GetLiveCount(), 0u);
        } else {
            EXPECT_EQ(static_cast<GrowableImpl*>(owner)->GetChunkCount(), 0u);
        }
        // Back in the region context: emptying its hoards returns it to the
        // kernel while the device lives.
        allocator.GetCommon().ClearMemoryPool();
        EXPECT_EQ(KmdModelAllocationCount(), before);
    }
    EXPECT_EQ(host.Live(), base);
}

// While the owner lives, such a free is handed to the owner, which releases
// it at its next drain.
TEST_F(DevMemTest, FreeWithoutOwnAllocatorDefersToALiveOwner)
{
    // The two workers meet twice. The first meeting tells the second worker that the object and
    // its owner are set, and the next tells the first worker that the free has happened. The
    // owner's thread stays alive in between, which is the condition under test.
    TestSupport::Rendezvous meet(2);
    DeviceMemory* memory = nullptr;
    HeapImpl* owner = nullptr;
    TestSupport::RunWorkers(
        {[&] {
             ASSERT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_CACHED_ALT, 4096, 64, memory), 0u);
             owner = static_cast<HeapImpl*>(memory->GetHandle().allocator);
             // Passes both meetings in one condition and gives up if either fails, so the drain is
             // not run before the other worker has freed the object.
             if (!meet.Wait() || !meet.Wait()) {
                 return;
             }
             // The owner's next drain releases what the other thread handed over.
             owner->OrphanStateChange(false);
             EXPECT_EQ(owner->GetLiveCount(), 0u);
         },
         [&] {
             if (!meet.Wait()) {
                 return;
             }
             allocator.GetCommon().GetPool()->GetImpl()->FailNextAllocatorCreations(1);
             allocator.Free(*memory);
             allocator.GetCommon().GetPool()->GetImpl()->FailNextAllocatorCreations(0);
             // The count is still one, which shows that the block was only queued for its owner
             // and not released by this thread.
             EXPECT_EQ(owner->GetLiveCount(), 1u);
             (void)meet.Wait();
         }},
        &meet);
    EXPECT_EQ(host.Live(), base);
}

// Sizes within an alignment of 2^64 have no rounded size: sparse binds of
// them are refused instead of binding a wrapped, tiny page count.
TEST_F(DevMemTest, SparseBindOfAnUnroundableSizeIsRefused)
{
    DeviceMemory* sparse = nullptr;
    ASSERT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_SPARSE, 1 << 20, 4096, sparse), 0u);
    DeviceMemory* backing = nullptr;
    ASSERT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_CACHED_ALT, 8192, 4096, backing), 0u);
    // The log counts prove that a refused size is stopped before any command reaches the kernel,
    // which the result code alone would not show.
    size_t binds = kmdLog.Count(Kmd::CMD_MEM_SPARSE_BIND);
    size_t unbinds = kmdLog.Count(Kmd::CMD_MEM_SPARSE_UNBIND);
    // Rounding up to 4096 adds 4095 first. The second size, 2^64 - 4095, is the smallest for which
    // that sum reaches 2^64 and wraps to 0; 2^64 - 4096 is already a multiple and would still
    // round.
    for (uint64_t size : {~uint64_t{0}, ~uint64_t{0} - 4094}) {
        EXPECT_EQ(allocator.BindSparse(*sparse, 0, size, *backing, 0), 3u);
        EXPECT_EQ(allocator.UnBindSparse(*sparse, 0, size), 3u);
    }
    EXPECT_EQ(kmdLog.Count(Kmd::CMD_MEM_SPARSE_BIND), binds);
    EXPECT_EQ(kmdLog.Count(Kmd::CMD_MEM_SPARSE_UNBIND), unbinds);
    // A growable request of such a size fails like any too-large request.
    DeviceMemory* growable = nullptr;
    // Only failure is required, not a particular code. The size is 2^64 - 101, and rounding it up
    // to whole 4096-byte pages would give 2^64, which does not fit in 64 bits.
    EXPECT_NE(allocator.Alloc(Core::DEV_MEM_TYPE_GROWABLE, ~uint64_t{0} - 100, 64, growable), 0u);
    allocator.Free(*backing);
    allocator.Free(*sparse);
    EXPECT_EQ(host.Live(), base);
}

}  // namespace
