// A thread's own host heap and the host pool's slabs keep the blocks their
// owner frees for its next allocations.  Cached blocks must serve only
// requests they fit (a heap block only requests of its size class), go
// back into the bins before the heap grows, and go back to their chunks on
// reset and when the owner exits; the counts of live blocks and the
// histogram stay exact throughout.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "umd/mmngr/mmngr_heap.h"
#include "umd/mmngr/mmngr_histogram.h"
#include "umd/mmngr/mmngr_metadata.h"
#include "umd/mmngr/mmngr_pool.h"
#include "umd/mmngr/mmngr_slab.h"
#include "umd/mmngr/tests/mmngr_test_device.h"
#include "umd/utils/containers/host_mem_allocator.h"

using namespace Mmngr;

namespace {
using HostHeap = HeapAllocator<HostMemRegionContext, RawMetadata>;
using HostSlabImpl = SlabAllocatorInternal<HostMemRegionContext>;

HostSlabImpl* ThreadSlab(uint32_t cls)
{
    return static_cast<SlabAllocator<HostMemRegionContext>*>(
               HostMemoryInternal::m_allocatorPool->GetTlsAllocator(0, cls))
        ->GetImpl();
}

// Bytes and blocks of the host-memory cell, summed over its buckets.
void HostTotals(uint64_t& bytes, uint64_t& count)
{
    const HistogramBucket* b = GetContextMemoryHistogram()->GetCell(0, MEM_USAGE_HOST).GetHistogramRecord();
    bytes = 0;
    count = 0;
    for (uint32_t k = 0; k < HISTOGRAM_BUCKETS; ++k) {
        bytes += b[k].bytes.load();
        count += b[k].count.load();
    }
}
}  // namespace

namespace {
struct BucketSnapshot {
    uint64_t count[HISTOGRAM_BUCKETS];
    uint64_t bytes[HISTOGRAM_BUCKETS];
};
BucketSnapshot HostBuckets()
{
    const HistogramBucket* b = GetContextMemoryHistogram()->GetCell(0, MEM_USAGE_HOST).GetHistogramRecord();
    BucketSnapshot s{};
    for (uint32_t k = 0; k < HISTOGRAM_BUCKETS; ++k) {
        s.count[k] = b[k].count.load();
        s.bytes[k] = b[k].bytes.load();
    }
    return s;
}
// The change from before to after in the bucket of a block of the given
// size: one block of that size, or a description of what it is instead.
// Only that bucket is looked at: a heap block may take or give back the
// heap's own records, which are host blocks of another bucket.
std::string OneBlockMore(const BucketSnapshot& before, const BucketSnapshot& after, uint64_t accounted)
{
    uint32_t k = Histogram::HistogramMapLog2(accounted);
    uint64_t count = after.count[k] - before.count[k];
    uint64_t bytes = after.bytes[k] - before.bytes[k];
    if (count == 1 && bytes == accounted) {
        return "";
    }
    return "bucket " + std::to_string(k) + ": " + std::to_string(count) + " blocks, " + std::to_string(bytes) +
           " bytes";
}
}  // namespace

TEST(HeapBlockCache, SizeClassesCoverEveryCachedExtentInEighthsOfTheirPowerOfTwo)
{
    struct Case {
        uint64_t extent;
        uint32_t cls;
        uint64_t classSize;
    } cases[] = {
        {1, 0, 16},     {16, 0, 16},      {17, 1, 24},      {64, 6, 64},      {65, 7, 72},
        {72, 7, 72},    {128, 14, 128},   {129, 15, 144},   {1016, 38, 1024}, {1024, 38, 1024},
        {1025, 39, 1152}, {4112, 55, 4608}, {8192, 62, 8192}, {8193, 63, HEAP_QUICK_MAX_EXTENT},
        {HEAP_QUICK_MAX_EXTENT, 63, HEAP_QUICK_MAX_EXTENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extent);
        EXPECT_EQ(HeapQuickCeilClass(c.extent), c.cls);
        EXPECT_EQ(HeapQuickClassSize(c.cls), c.classSize);
    }
    // Ascending, every size a multiple of 8 and at most an eighth above the
    // class below it.
    for (uint32_t cls = 1; cls < HEAP_QUICK_LISTS; ++cls) {
        SCOPED_TRACE(cls);
        uint64_t below = HeapQuickClassSize(cls - 1);
        uint64_t size = HeapQuickClassSize(cls);
        EXPECT_GT(size, below);
        EXPECT_EQ(size % 8, 0u);
        EXPECT_LE(size - below, std::max<uint64_t>(8, below / 8));
        EXPECT_EQ(HeapQuickCeilClass(size), cls);
        EXPECT_EQ(HeapQuickCeilClass(below + 1), cls);
        EXPECT_EQ(HeapQuickFloorClass(size), cls);
        EXPECT_EQ(HeapQuickFloorClass(size - 8), cls - 1);
    }
    EXPECT_EQ(HeapQuickFloorClass(16), 0u);
    EXPECT_EQ(HeapQuickFloorClass(1016), 37u);  // 960
}

TEST(HeapBlockCache, ServesEveryRequestOfItsClassAndKeepsTheClassExtent)
{
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    // A request of 1000 bytes needs 1016 with its header; its block is
    // carved with the extent of the class, 1024, which serves every need
    // above 960.
    struct Case {
        uint64_t size;
        uint32_t alignLog2;
        bool reused;
    } cases[] = {
        {1000, 3, true},   // the same request
        {1008, 3, true},   // needs the whole class extent
        {945, 3, true},    // needs 961, just above the class below
        {944, 3, false},   // needs 960: the class below
        {1009, 3, false},  // needs 1025: the class above
        {1000, 4, false},  // 16-byte alignment never takes a cached block
        {100, 3, false},   // far smaller
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " alignment " << (1u << c.alignLog2));
        HostHeap heap(&ctx, MmngrTls::GetAllocatorTlsIndex());
        ASSERT_EQ(heap.Init(0, 0, 0, 16), EC_SUCCESS);
        auto* impl = heap.GetImpl();
        void* keep = heap.Allocate(64, 3);  // the chunk stays
        void* a = heap.Allocate(1000, 3);
        ASSERT_NE(a, nullptr);
        const auto* first = reinterpret_cast<const HeapBlock*>(static_cast<const uint64_t*>(a)[-1]);
        EXPECT_EQ(first->size, 1016u);
        EXPECT_EQ(first->tailSlack, 8u);
        heap.Free(a);
        ASSERT_EQ(impl->GetQuickBlockCount(), 1u);
        ASSERT_EQ(impl->GetQuickBytes(), 1024u);
        EXPECT_EQ(impl->GetLiveCount(), 1u);

        void* p = heap.Allocate(c.size, c.alignLog2);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p == a, c.reused);
        const uint64_t* header = static_cast<const uint64_t*>(p) - 2;
        EXPECT_EQ(header[0], c.size + 16);
        auto* block = reinterpret_cast<HeapBlock*>(header[1]);
        EXPECT_EQ(block->size, c.size + 16);
        EXPECT_EQ(block->address + 16, reinterpret_cast<uint64_t>(p));
        EXPECT_EQ(reinterpret_cast<uint64_t>(p) % (1ULL << c.alignLog2), 0u);
        if (c.reused) {
            // The rest of the extent stays with the block as slack.
            EXPECT_EQ(block->tailSlack, 1024 - (c.size + 16));
            EXPECT_EQ(impl->GetQuickBlockCount(), 0u);
        }
        memset(p, 0x3C, c.size);
        heap.Free(p);
        if (c.reused) {
            // Back in its own list, whole.
            EXPECT_EQ(impl->GetQuickBlockCount(), 1u);
            EXPECT_EQ(impl->GetQuickBytes(), 1024u);
            EXPECT_EQ(heap.Allocate(1000, 3), a);
            heap.Free(a);
        }
        EXPECT_EQ(impl->GetLiveCount(), 1u);

        // Reset takes everything back, cached blocks included.
        heap.Free(keep);
        heap.Reset();
        EXPECT_EQ(impl->GetQuickBlockCount(), 0u);
        EXPECT_EQ(impl->GetQuickBytes(), 0u);
        EXPECT_EQ(impl->GetChunkList().count, 0u);
        heap.Terminate();
    }
}

// The largest requests the cache takes are carved to the last class; one
// past it, a block keeps its own extent and goes to the bins when freed.
TEST(HeapBlockCache, TheLastClassEndsTheCachedRange)
{
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    struct Case {
        uint64_t size;
        uint64_t extent;
        bool cached;
    } cases[] = {
        {8176, 8192, true},
        {8177, HEAP_QUICK_MAX_EXTENT, true},
        {8192, HEAP_QUICK_MAX_EXTENT, true},
        {8193, 8216, false},
        {9000, 9016, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        HostHeap heap(&ctx, MmngrTls::GetAllocatorTlsIndex());
        ASSERT_EQ(heap.Init(0, 0, 0, 16), EC_SUCCESS);
        auto* impl = heap.GetImpl();
        void* keep = heap.Allocate(64, 3);
        void* p = heap.Allocate(c.size, 3);
        ASSERT_NE(p, nullptr);
        const auto* record = reinterpret_cast<const HeapBlock*>(static_cast<const uint64_t*>(p)[-1]);
        EXPECT_EQ(record->size, c.size + 16);
        EXPECT_EQ(record->size + record->tailSlack, c.extent);
        memset(p, 0x6B, c.size);
        heap.Free(p);
        EXPECT_EQ(impl->GetQuickBlockCount(), c.cached ? 1u : 0u);
        EXPECT_EQ(impl->GetQuickBytes(), c.cached ? c.extent : 0u);
        if (c.cached) {
            EXPECT_EQ(heap.Allocate(c.size, 3), p);
            heap.Free(p);
        }
        EXPECT_TRUE(impl->BinsConsistent());
        heap.Free(keep);
        heap.Reset();
        EXPECT_EQ(impl->GetChunkList().count, 0u);
        heap.Terminate();
    }
}

// A block carved without its class's size (a request aligned beyond 8
// bytes) goes to the list of the largest class it holds whole, and serves
// that class only.
TEST(HeapBlockCache, ABlockBetweenTwoClassesServesTheLowerOne)
{
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    HostHeap heap(&ctx, MmngrTls::GetAllocatorTlsIndex());
    ASSERT_EQ(heap.Init(0, 0, 0, 16), EC_SUCCESS);
    auto* impl = heap.GetImpl();
    void* keep = heap.Allocate(64, 3);
    void* odd = heap.Allocate(1000, 4);  // extent 1016, between 960 and 1024
    ASSERT_NE(odd, nullptr);
    const auto* record = reinterpret_cast<const HeapBlock*>(static_cast<const uint64_t*>(odd)[-1]);
    ASSERT_EQ(record->size + record->tailSlack, 1016u);
    heap.Free(odd);
    ASSERT_EQ(impl->GetQuickBytes(), 1016u);
    // Needs 1016, of class 1024: the block holds it but not its class.
    void* above = heap.Allocate(1000, 3);
    EXPECT_NE(above, odd);
    // Needs 946, of class 960.
    void* below = heap.Allocate(930, 3);
    EXPECT_EQ(below, odd);
    EXPECT_EQ(impl->GetQuickBlockCount(), 0u);
    heap.Free(below);
    EXPECT_EQ(impl->GetQuickBytes(), 1016u);
    for (void* p : {above, keep}) {
        heap.Free(p);
    }
    heap.Reset();
    EXPECT_EQ(impl->GetChunkList().count, 0u);
    heap.Terminate();
}

TEST(HeapBlockCache, TheDefaultCallbacksTakeAndKeepTheThreadsOwnBlocksAndCountTheRequestedSize)
{
    using Core::HostMemAllocatorCommon;
    void* fromOther = nullptr;
    // The other thread lives until this test is done with its block: a
    // thread started after it ended could receive its slot, and with it
    // the very same heap.
    std::promise<void> allocated;
    std::promise<void> done;
    std::thread other([&] {
        fromOther = HostMemAllocatorCommon::DefaultAllocFunc(nullptr, 3000, 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
        allocated.set_value();
        done.get_future().wait_for(std::chrono::seconds(60));
    });
    const bool ready = allocated.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(ready);
    EXPECT_NE(fromOther, nullptr);
    if (ready && fromOther != nullptr) {
        std::thread([&] {
            void* a = HostMemAllocatorCommon::DefaultAllocFunc(nullptr, 1000, 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
            ASSERT_NE(a, nullptr);
            auto* heap = t_hostCaches.heap->GetImpl();
            HostMemAllocatorCommon::DefaultFreeFunc(nullptr, a);
            ASSERT_EQ(heap->GetQuickBytes(), 1024u);

            BucketSnapshot before = HostBuckets();
            void* p = HostMemAllocatorCommon::DefaultAllocFunc(nullptr, 950, 4, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
            EXPECT_EQ(p, a);
            EXPECT_EQ(heap->GetQuickBytes(), 0u);
            BucketSnapshot during = HostBuckets();
            EXPECT_EQ(OneBlockMore(before, during, 966), "");
            memset(p, 0x5A, 950);
            HostMemAllocatorCommon::DefaultFreeFunc(nullptr, p);
            EXPECT_EQ(OneBlockMore(HostBuckets(), during, 966), "");
            EXPECT_EQ(heap->GetQuickBytes(), 1024u);

            // A block of another heap is never kept by this one: it goes back
            // to its own heap.
            HostMemAllocatorCommon::DefaultFreeFunc(nullptr, fromOther);
            EXPECT_EQ(heap->GetQuickBytes(), 1024u);
            EXPECT_EQ(heap->GetQuickBlockCount(), 1u);
        }).join();
    }
    done.set_value();
    other.join();
}

TEST(HeapBlockCache, AListHandsOutEachBlockNewestFirstAndReleasesWhatItStillHolds)
{
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    HostHeap heap(&ctx, MmngrTls::GetAllocatorTlsIndex());
    ASSERT_EQ(heap.Init(0, 0, 0, 16), EC_SUCCESS);
    auto* impl = heap.GetImpl();
    void* keep = heap.Allocate(64, 3);
    void* a[3];
    for (void*& p : a) {
        p = heap.Allocate(1000, 3);
        ASSERT_NE(p, nullptr);
    }
    for (void* p : a) {
        heap.Free(p);
    }
    ASSERT_EQ(impl->GetQuickBlockCount(), 3u);
    // Emptied, the list sends the next request of its extent to the bins.
    EXPECT_EQ(heap.Allocate(1000, 3), a[2]);
    EXPECT_EQ(heap.Allocate(1000, 3), a[1]);
    EXPECT_EQ(heap.Allocate(1000, 3), a[0]);
    void* fresh = heap.Allocate(1000, 3);
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(fresh != a[0] && fresh != a[1] && fresh != a[2]);
    EXPECT_EQ(impl->GetQuickBlockCount(), 0u);

    // Refilled and partly taken again, two lists give back every block they
    // still hold.
    void* other = heap.Allocate(2000, 3);
    for (void* p : a) {
        heap.Free(p);
    }
    heap.Free(fresh);
    heap.Free(other);
    ASSERT_EQ(impl->GetQuickBlockCount(), 5u);
    EXPECT_EQ(heap.Allocate(1000, 3), fresh);
    impl->ReleaseQuickBlocks();
    EXPECT_EQ(impl->GetQuickBlockCount(), 0u);
    EXPECT_EQ(impl->GetQuickBytes(), 0u);
    EXPECT_EQ(impl->GetLiveCount(), 2u);
    heap.Free(fresh);
    EXPECT_EQ(heap.Allocate(1000, 3), fresh);
    heap.Free(fresh);
    heap.Free(keep);
    heap.Reset();
    EXPECT_EQ(impl->GetChunkList().count, 0u);
    heap.Terminate();
}

TEST(HeapBlockCache, CachedBlocksMergeBackBeforeTheHeapGrowsAndOnExit)
{
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    HostHeap heap(&ctx, MmngrTls::GetAllocatorTlsIndex());
    ASSERT_EQ(heap.Init(0, 0, 0, 16), EC_SUCCESS);  // 64 KiB chunks
    auto* impl = heap.GetImpl();
    std::vector<void*> blocks;
    for (int i = 0; i < 40; ++i) {
        blocks.push_back(heap.Allocate(1500, 3));
        ASSERT_NE(blocks.back(), nullptr);
    }
    ASSERT_EQ(impl->GetChunkList().count, 1u);
    for (void* p : blocks) {
        heap.Free(p);
    }
    EXPECT_EQ(impl->GetQuickBlockCount(), 40u);
    EXPECT_EQ(impl->GetLiveCount(), 0u);
    // Only the merged free space holds this: no second chunk.
    void* big = heap.Allocate(50000, 3);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(impl->GetChunkList().count, 1u);
    EXPECT_EQ(impl->GetQuickBlockCount(), 0u);
    heap.Free(big);

    // Frees beyond the budget take the ordinary path.
    constexpr uint64_t kExtent = 4608;  // 4096 bytes and the header, carved to the class
    std::vector<void*> many;
    for (uint64_t bytes = 0; bytes < 2 * HEAP_QUICK_BYTES; bytes += kExtent) {
        many.push_back(heap.Allocate(4096, 3));
        ASSERT_NE(many.back(), nullptr);
    }
    for (void* p : many) {
        heap.Free(p);
    }
    EXPECT_LE(impl->GetQuickBytes(), HEAP_QUICK_BYTES);
    EXPECT_GT(impl->GetQuickBytes(), HEAP_QUICK_BYTES - kExtent);
    EXPECT_EQ(impl->GetLiveCount(), 0u);

    impl->OrphanStateChange(true);  // the owner exits: nothing stays
    EXPECT_EQ(impl->GetQuickBlockCount(), 0u);
    EXPECT_EQ(impl->GetChunkList().count, 0u);
    // What the exiting thread still frees is not held back either, until a
    // thread adopts the heap.
    heap.Free(heap.Allocate(1000, 3));
    EXPECT_EQ(impl->GetQuickBlockCount(), 0u);
    impl->Adopt();
    void* p = heap.Allocate(1000, 3);
    heap.Free(p);
    EXPECT_EQ(impl->GetQuickBlockCount(), 1u);
    EXPECT_EQ(heap.Allocate(1000, 3), p);
    heap.Free(p);
    heap.Terminate();
}

// Blocks of a size the program stopped asking for go back to the bins once
// a whole pass of HEAP_QUICK_EPOCH blocks taken by the cache went by
// without a request for them (the pass runs at the next request the cache
// cannot serve); a list that serves requests keeps its blocks.
TEST(HeapBlockCache, AListThatServesNothingForAWholePassGoesBackToTheBins)
{
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    HostHeap heap(&ctx, MmngrTls::GetAllocatorTlsIndex());
    ASSERT_EQ(heap.Init(0, 0, 0, 18), EC_SUCCESS);
    auto* impl = heap.GetImpl();
    void* keep = heap.Allocate(64, 3);
    // Three idle blocks, each between live neighbours so that its release
    // shows as a free block of its own extent.
    void* idle[3];
    void* fence[3];
    for (int i = 0; i < 3; ++i) {
        idle[i] = heap.Allocate(3000, 3);
        fence[i] = heap.Allocate(64, 3);
        ASSERT_TRUE(idle[i] != nullptr && fence[i] != nullptr);
    }
    for (void* p : idle) {
        heap.Free(p);
    }
    ASSERT_EQ(impl->GetQuickBlockCount(), 3u);
    // A busy size: each round takes its block from the cache and gives it
    // back, one block taken by the cache per round.
    void* busy = heap.Allocate(1000, 3);
    ASSERT_NE(busy, nullptr);
    // Cached blocks still count in their chunks; released ones no longer.
    auto heldInChunks = [&] { return impl->GetLiveCount() + impl->GetQuickBlockCount(); };
    const uint64_t heldWithIdle = heldInChunks();
    // A pass of rounds, then a request no cached block serves.
    std::vector<void*> uncached;
    auto pass = [&] {
        for (uint32_t i = 0; i < HEAP_QUICK_EPOCH; ++i) {
            heap.Free(busy);
            void* again = heap.Allocate(1000, 3);
            ASSERT_EQ(again, busy);
        }
        uncached.push_back(heap.Allocate(6000, 3));
        ASSERT_NE(uncached.back(), nullptr);
    };
    // Taken blocks alone run no pass.
    for (uint32_t i = 0; i < 2 * HEAP_QUICK_EPOCH; ++i) {
        heap.Free(busy);
        ASSERT_EQ(heap.Allocate(1000, 3), busy);
    }
    EXPECT_EQ(impl->GetQuickBlockCount(), 3u);
    // The first pass only notes which lists hold blocks: the idle ones have
    // not been idle for a whole pass yet.
    pass();
    EXPECT_EQ(impl->GetQuickBlockCount(), 3u);
    // The second finds them idle since the first and releases them whole.
    pass();
    EXPECT_EQ(impl->GetQuickBlockCount(), 0u);
    EXPECT_EQ(impl->GetQuickBytes(), 0u);
    EXPECT_EQ(heldInChunks(), heldWithIdle - 3 + uncached.size());
    EXPECT_TRUE(impl->BinsConsistent());
    // The busy list still serves: its block stays cached across the pass.
    heap.Free(busy);
    EXPECT_EQ(impl->GetQuickBlockCount(), 1u);
    // The released blocks are ordinary free space again: a request of their
    // size that is no cache's is carved from one of them.
    void* aligned = heap.Allocate(2990, 4);
    ASSERT_NE(aligned, nullptr);
    auto inIdleBlock = [&](const void* p) {
        for (void* q : idle) {
            if (p >= q && p <= static_cast<char*>(q) + 8) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(inIdleBlock(aligned)) << aligned;
    heap.Free(aligned);
    for (void* p : uncached) {
        heap.Free(p);
    }
    for (void* p : fence) {
        heap.Free(p);
    }
    heap.Free(keep);
    heap.Reset();
    EXPECT_EQ(impl->GetChunkList().count, 0u);
    heap.Terminate();
}

// A request larger than any chunk the heap holds cannot be served by merging
// cached blocks: the heap takes its chunk and keeps its cache.
TEST(HeapBlockCache, ARequestBeyondEveryChunkLeavesTheCacheAlone)
{
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    HostHeap heap(&ctx, MmngrTls::GetAllocatorTlsIndex());
    ASSERT_EQ(heap.Init(0, 0, 0, 16), EC_SUCCESS);  // 64 KiB chunks
    auto* impl = heap.GetImpl();
    void* keep = heap.Allocate(64, 3);
    void* a = heap.Allocate(1000, 3);
    void* b = heap.Allocate(1000, 3);
    heap.Free(a);
    heap.Free(b);
    ASSERT_EQ(impl->GetQuickBlockCount(), 2u);
    void* big = heap.Allocate(100000, 3);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(impl->GetChunkList().count, 2u);
    EXPECT_EQ(impl->GetQuickBlockCount(), 2u);
    EXPECT_EQ(heap.Allocate(1000, 3), b);
    // Once the heap holds that chunk, a request it could hold after merging
    // empties the cache before the heap grows again.
    void* second = heap.Allocate(90000, 3);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(impl->GetQuickBlockCount(), 0u);
    for (void* p : {big, second, b, keep}) {
        heap.Free(p);
    }
    heap.Reset();
    EXPECT_EQ(impl->GetChunkList().count, 0u);
    heap.Terminate();
}

// A heap holding little keeps little idle: HEAP_QUICK_CHUNK_BYTES of
// cached blocks per chunk it holds, up to HEAP_QUICK_BYTES.
TEST(HeapBlockCache, TheCacheBudgetGrowsWithTheChunksTheHeapHolds)
{
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    HostHeap heap(&ctx, MmngrTls::GetAllocatorTlsIndex());
    ASSERT_EQ(heap.Init(0, 0, 0, 18), EC_SUCCESS);  // host-sized 256 KiB chunks
    auto* impl = heap.GetImpl();
    constexpr uint64_t kSmall = 2000;
    constexpr uint64_t kExtent = 2048;  // with the header, carved to the class
    auto budget = [&] {
        return std::min<uint64_t>(HEAP_QUICK_BYTES, impl->GetChunkList().count * HEAP_QUICK_CHUNK_BYTES);
    };
    struct Case {
        uint32_t bigLive;    // blocks of 200,000 bytes held live, a chunk each
        uint32_t minChunks;  // chunks the heap holds once the small blocks are in
        uint64_t maxBudget;
    };
    const Case cases[] = {
        {0, 1, HEAP_QUICK_CHUNK_BYTES},
        {2, 3, 4 * HEAP_QUICK_CHUNK_BYTES},
        {8, 8, HEAP_QUICK_BYTES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bigLive);
        std::vector<void*> big;
        for (uint32_t i = 0; i < c.bigLive; ++i) {
            big.push_back(heap.Allocate(200000, 3));
            ASSERT_NE(big.back(), nullptr);
        }
        // More small blocks than the cache may take.
        std::vector<void*> small;
        while (small.size() * kExtent <= budget() + 2 * kExtent) {
            small.push_back(heap.Allocate(kSmall, 3));
            ASSERT_NE(small.back(), nullptr);
        }
        ASSERT_GE(impl->GetChunkList().count, c.minChunks);
        const uint64_t expected = budget() / kExtent * kExtent;
        EXPECT_LE(expected, c.maxBudget);
        for (void* p : small) {
            heap.Free(p);
        }
        EXPECT_EQ(impl->GetQuickBytes(), expected);
        EXPECT_EQ(impl->GetQuickBlockCount(), expected / kExtent);
        // The newest cached block serves the next request of its size.
        void* again = heap.Allocate(kSmall, 3);
        EXPECT_NE(again, nullptr);
        EXPECT_EQ(impl->GetQuickBytes(), expected - kExtent);
        heap.Free(again);
        for (void* p : big) {
            heap.Free(p);
        }
        heap.Reset();
        EXPECT_EQ(impl->GetQuickBlockCount(), 0u);
        EXPECT_EQ(impl->GetChunkList().count, 0u);
    }
    heap.Terminate();
}

TEST(HeapBlockCache, HeapsWithoutOwnerCacheNothing)
{
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    HostHeap shared(&ctx, -1);
    ASSERT_EQ(shared.Init(0, 0, 0, 16), EC_SUCCESS);
    void* a = shared.Allocate(1000, 3);
    void* b = shared.Allocate(1000, 3);
    shared.Free(a);
    EXPECT_EQ(shared.GetImpl()->GetQuickBlockCount(), 0u);
    shared.Free(b);
    EXPECT_EQ(shared.GetImpl()->GetChunkList().count, 0u);
    shared.Terminate();
}

TEST(SlabBlockCache, PoolSlabsReuseTheirOwnersFreesAndGiveThemBackOnExit)
{
    // Directly built slabs keep none: their frees reach the chunk at once.
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    HostSlabImpl plain(&ctx, MmngrTls::GetAllocatorTlsIndex());
    ASSERT_EQ(plain.InitImpl(0, 0, 0, 48, 16), EC_SUCCESS);
    plain.FreeImpl(plain.AllocateImpl());
    EXPECT_EQ(plain.GetCachedBlockCount(), 0u);
    plain.TerminateImpl();

    HostSlabImpl* slab = nullptr;
    uint64_t usedAtExit = 1;
    size_t chunksAtExit = 1;
    std::thread([&] {
        slab = ThreadSlab(2);
        std::vector<void*> blocks;
        for (uint32_t i = 0; i < SLAB_CACHED_BLOCKS + 10; ++i) {
            blocks.push_back(slab->AllocateImpl());
            ASSERT_NE(blocks.back(), nullptr);
        }
        uint64_t used = slab->GetUsedBlocks();
        for (void* p : blocks) {
            slab->FreeImpl(p);
            EXPECT_LE(slab->GetCachedBlockCount(), SLAB_CACHED_BLOCKS);
        }
        EXPECT_GT(slab->GetCachedBlockCount(), 0u);
        EXPECT_EQ(slab->GetUsedBlocks(), used - blocks.size());
        // Last cached, first served, header intact.
        void* p = slab->AllocateImpl();
        EXPECT_EQ(p, blocks.back());
        const uint64_t* header = static_cast<const uint64_t*>(p) - 2;
        EXPECT_EQ(header[0], 48u);
        EXPECT_EQ(header[1] & 7, SLAB_TAG);
        slab->FreeImpl(p);
    }).join();
    // The thread's exit handed every cached block back to its chunk, and
    // the emptied chunks to the region context.
    usedAtExit = slab->GetUsedBlocks();
    chunksAtExit = slab->GetChunkList().count;
    EXPECT_EQ(slab->GetCachedBlockCount(), 0u);
    EXPECT_EQ(usedAtExit, 0u);
    EXPECT_EQ(chunksAtExit, 0u);
}

TEST(SlabBlockCache, AnEmptyCacheTakesABatchOfItsWordAndAFullOneGivesItsOldestBack)
{
    // A pool of its own: a slot of the process's pool that a thread of an
    // earlier test used may still hold blocks others have not freed yet.
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    MemoryAllocatorPool<HostMemRegionContext, PoolCHeap> pool(&ctx, HOST_POOL_TABLE, 15);
    auto poolSlab = [&pool](uint32_t cls) {
        return static_cast<SlabAllocator<HostMemRegionContext>*>(pool.GetTlsAllocator(0, cls))->GetImpl();
    };
    std::thread([&poolSlab] {
        // Class 0 (16 bytes): 125 blocks in a chunk, two bitmap words.
        HostSlabImpl* slab = poolSlab(0);
        ASSERT_EQ(slab->GetCachedBlockCount(), 0u);
        ASSERT_EQ(slab->GetUsedBlocks(), 0u);
        std::vector<void*> blocks;
        const uint32_t n = 3 * SLAB_CACHED_BLOCKS;
        for (uint32_t i = 0; i < n; ++i) {
            void* p = slab->AllocateImpl();
            ASSERT_NE(p, nullptr);
            const uint64_t* header = static_cast<const uint64_t*>(p) - 2;
            EXPECT_EQ(header[0], 16u);
            EXPECT_EQ(header[1] & 7, SLAB_TAG);
            // The block its header names is the block handed out.
            uint64_t word = header[1] & ~7ULL;
            SlabChunk* chunk = SlabChunkOf(word);
            EXPECT_EQ(chunk->firstBlock + SlabIndexOf(word) * 32 + 16, reinterpret_cast<uint64_t>(p));
            EXPECT_LE(slab->GetCachedBlockCount(), SLAB_CACHE_BATCH);
            // Only what was handed out counts as used.
            EXPECT_EQ(slab->GetUsedBlocks(), i + 1u);
            std::memset(p, 0xA5, 16);
            blocks.push_back(p);
        }
        // The batch the first allocation took is served upward, block after
        // block of its chunk, and no block is handed out twice.
        EXPECT_EQ(static_cast<char*>(blocks[1]) - static_cast<char*>(blocks[0]), 32);
        std::vector<void*> sorted = blocks;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());

        // Frees fill the cache; once it is full the oldest half goes back
        // to the chunks and the newest freed block stays first in line.
        for (uint32_t i = 0; i < n; ++i) {
            slab->FreeImpl(blocks[i]);
            EXPECT_LE(slab->GetCachedBlockCount(), SLAB_CACHED_BLOCKS);
            EXPECT_EQ(slab->GetUsedBlocks(), n - i - 1u);
        }
        void* again = slab->AllocateImpl();
        EXPECT_EQ(again, blocks.back());
        slab->FreeImpl(again);
        EXPECT_EQ(slab->GetUsedBlocks(), 0u);

        // A batch is at most a page of blocks: the 512-byte class (stride
        // 528) takes at most seven beside the one handed out.
        HostSlabImpl* big = poolSlab(12);
        ASSERT_EQ(big->GetCachedBlockCount(), 0u);
        void* one = big->AllocateImpl();
        ASSERT_NE(one, nullptr);
        EXPECT_GT(big->GetCachedBlockCount(), 0u);
        EXPECT_LE(big->GetCachedBlockCount(), 4096u / 528u);
        EXPECT_EQ(big->GetUsedBlocks(), 1u);
        big->FreeImpl(one);
    }).join();
}

TEST(SlabBlockCache, HistogramStaysExactThroughTheCaches)
{
    using Core::HostMemAllocatorCommon;
    // The first round also builds the thread's allocators and the heap's
    // records (host blocks themselves); later rounds must come back to
    // exactly where the first one ended, and count exactly their blocks.
    std::vector<uint64_t> after;
    std::vector<uint64_t> during;
    std::vector<uint64_t> expected;
    std::thread([&] {
        const uint64_t sizes[] = {16, 200, 224, 300, 512, 513, 1000, 4096, 8192, 20000};
        for (int round = 0; round < 4; ++round) {
            uint64_t b0 = 0;
            uint64_t c0 = 0;
            HostTotals(b0, c0);
            std::vector<void*> blocks;
            uint64_t sum = 0;
            for (uint64_t s : sizes) {
                void* p = HostMemAllocatorCommon::DefaultAllocFunc(nullptr, s, 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
                ASSERT_NE(p, nullptr);
                memset(p, 0x11, s);
                sum += static_cast<uint64_t*>(p)[-2];
                blocks.push_back(p);
            }
            uint64_t b = 0;
            uint64_t c = 0;
            HostTotals(b, c);
            during.push_back(b - b0);
            expected.push_back(sum);
            for (void* p : blocks) {
                HostMemAllocatorCommon::DefaultFreeFunc(nullptr, p);
            }
            HostTotals(b, c);
            after.push_back(b);
            after.push_back(c);
        }
    }).join();
    ASSERT_EQ(after.size(), 8u);
    for (int round = 1; round < 4; ++round) {
        EXPECT_EQ(during[round], expected[round]) << round;
        EXPECT_EQ(after[2 * round], after[0]) << round;
        EXPECT_EQ(after[2 * round + 1], after[1]) << round;
    }
}

TEST(SlabBlockCache, AChunkGivenBackIsNotTakenForOwnWhenAnotherSlabHasIt)
{
    // Two slabs of one class on this thread; the first carves a block and
    // gives its chunk back, the second gets that same region as its chunk.
    // A block of the second handed to the first must go to its real owner
    // (through its deferred stack), whichever entry the first is given.
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    const int32_t slot = MmngrTls::GetAllocatorTlsIndex();
    for (bool throughCache : {true, false}) {
        SCOPED_TRACE(throughCache ? "PutCachedBlock" : "FreeImpl");
        HostSlabImpl first(&ctx, slot);
        HostSlabImpl second(&ctx, slot);
        ASSERT_EQ(first.InitImpl(0, 0, 0, 48, 16), EC_SUCCESS);
        ASSERT_EQ(second.InitImpl(0, 0, 0, 48, 16), EC_SUCCESS);
        first.EnableBlockCache();
        void* p = first.AllocateImpl();
        ASSERT_NE(p, nullptr);
        SlabChunk* given = SlabChunkOf(static_cast<uint64_t*>(p)[-1]);
        EXPECT_EQ(first.GetHotChunk(), given);
        first.FreeImpl(p);
        first.ReleaseCachedBlocks();
        first.ReleaseSpareChunk();
        EXPECT_EQ(first.GetChunkList().count, 0u);
        EXPECT_EQ(first.GetHotChunk(), nullptr);

        void* q = second.AllocateImpl();
        ASSERT_NE(q, nullptr);
        ASSERT_EQ(SlabChunkOf(static_cast<uint64_t*>(q)[-1]), given) << "the hoard handed out another region";
        if (throughCache) {
            EXPECT_FALSE(first.PutCachedBlock(q));
        }
        first.FreeImpl(q);
        EXPECT_EQ(first.GetCachedBlockCount(), 0u);
        EXPECT_EQ(first.GetChunkList().count, 0u);
        EXPECT_EQ(given->used, 1u);  // waits on the second slab's deferred stack
        EXPECT_EQ(second.HandleDeferedElement(), 1u);
        EXPECT_EQ(second.GetUsedBlocks(), 0u);
        first.TerminateImpl();
        second.TerminateImpl();
    }
}


TEST(SlabBlockCache, OnlyItsOwnBlocksAreTakenWhicheverChunkIsHot)
{
    // The first slab carves blocks until it has moved on to a second chunk,
    // so that its hot chunk is not the one its first block came from.  Its
    // own blocks of either chunk are taken into its cache; a block of the
    // other slab is refused, whether that slab's block shares nothing with
    // the first's hot chunk or the first has no hot chunk at all.
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    const int32_t slot = MmngrTls::GetAllocatorTlsIndex();
    HostSlabImpl first(&ctx, slot);
    HostSlabImpl other(&ctx, slot);
    ASSERT_EQ(first.InitImpl(0, 0, 0, 48, 16), EC_SUCCESS);
    ASSERT_EQ(other.InitImpl(0, 0, 0, 48, 16), EC_SUCCESS);
    first.EnableBlockCache();
    auto chunkOf = [](void* p) { return SlabChunkOf(static_cast<uint64_t*>(p)[-1]); };
    std::vector<void*> blocks{first.AllocateImpl()};
    ASSERT_NE(blocks[0], nullptr);
    SlabChunk* older = chunkOf(blocks[0]);
    while (chunkOf(blocks.back()) == older) {
        blocks.push_back(first.AllocateImpl());
        ASSERT_NE(blocks.back(), nullptr);
        ASSERT_LT(blocks.size(), 100000u);
    }
    SlabChunk* hot = chunkOf(blocks.back());
    ASSERT_EQ(first.GetHotChunk(), hot);
    // The batch the last carve took into the cache goes back first.
    first.ReleaseCachedBlocks();
    ASSERT_EQ(first.GetHotChunk(), hot);
    void* foreign = other.AllocateImpl();
    ASSERT_NE(foreign, nullptr);
    ASSERT_NE(chunkOf(foreign), hot);
    ASSERT_NE(chunkOf(foreign), older);

    EXPECT_FALSE(first.PutCachedBlock(foreign));
    EXPECT_TRUE(first.PutCachedBlock(blocks[0]));  // own, older chunk
    EXPECT_TRUE(first.PutCachedBlock(blocks.back()));  // own, hot chunk
    EXPECT_EQ(first.GetCachedBlockCount(), 2u);
    EXPECT_EQ(first.PopCachedBlock(), blocks.back());
    EXPECT_EQ(first.PopCachedBlock(), blocks[0]);
    // With every block back, a foreign block is still refused and a new
    // block of the first's own is taken.
    for (void* p : blocks) {
        first.FreeImpl(p);
    }
    first.ReleaseCachedBlocks();
    EXPECT_FALSE(first.PutCachedBlock(foreign));
    EXPECT_EQ(first.GetCachedBlockCount(), 0u);
    void* again = first.AllocateImpl();
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(first.PutCachedBlock(again));
    first.ReleaseCachedBlocks();
    other.FreeImpl(foreign);
    first.TerminateImpl();
    other.TerminateImpl();
    EXPECT_EQ(first.GetUsedBlocks(), 0u);
    EXPECT_EQ(other.GetUsedBlocks(), 0u);
}

TEST(DefaultCallbacksAccounting, EveryRouteCountsItsBlockInItsBucketAndTakesItOffAgain)
{
    using Core::HostMemAllocatorCommon;
    struct Case {
        uint64_t size;
        uint64_t alignment;
        uint64_t accounted;
    } cases[] = {
        {0, 8, 16},      {16, 8, 16},    {17, 8, 32},     {200, 8, 256},    {224, 8, 256},
        {225, 8, 320},   {256, 8, 320},  {300, 4, 320},   {512, 1, 512},    {100, 0, 128},
        {513, 8, 529},   {1000, 8, 1016}, {4096, 8, 4112}, {16, 16, 32},    {200, 12, 216},
    };
    // On a thread of its own, whose first blocks give it its own buckets;
    // each case is run three times, so that the later rounds take blocks
    // that the caches kept from the earlier ones.
    std::thread([&] {
        void* warm = HostMemAllocatorCommon::DefaultAllocFunc(nullptr, 40, 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
        HostMemAllocatorCommon::DefaultFreeFunc(nullptr, warm);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "size " << c.size << " alignment " << c.alignment);
            for (int round = 0; round < 3; ++round) {
                BucketSnapshot before = HostBuckets();
                void* p = HostMemAllocatorCommon::DefaultAllocFunc(nullptr, c.size, c.alignment,
                                                                   VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
                ASSERT_NE(p, nullptr);
                BucketSnapshot during = HostBuckets();
                EXPECT_EQ(OneBlockMore(before, during, c.accounted), "") << "round " << round;
                HostMemAllocatorCommon::DefaultFreeFunc(nullptr, p);
                BucketSnapshot after = HostBuckets();
                EXPECT_EQ(OneBlockMore(after, during, c.accounted), "") << "round " << round;
            }
        }
    }).join();
}

TEST(DefaultCallbacksAccounting, BlocksFreedOnAnotherThreadOrAfterTheirThreadEndedLeaveTheTotalsExact)
{
    using Core::HostMemAllocatorCommon;
    // Slab sizes only, and only the buckets of their blocks are summed: the
    // heaps' own records (96-byte blocks) come and go as a heap keeps or
    // gives back chunks, also when a thread that inherited one ends.
    const uint64_t sizes[] = {16, 48, 200, 256, 300, 512};
    bool counted[HISTOGRAM_BUCKETS] = {};
    for (uint64_t s : sizes) {
        counted[Histogram::HistogramMapLog2(HOST_SLAB_BLOCK_SIZE[HostSlabClass(s)])] = true;
    }
    ASSERT_FALSE(counted[Histogram::HistogramMapLog2(HOST_SLAB_BLOCK_SIZE[HostSlabClass(sizeof(HeapBlock))])]);
    auto totals = [&counted](uint64_t& bytes, uint64_t& count) {
        BucketSnapshot now = HostBuckets();
        bytes = 0;
        count = 0;
        for (uint32_t k = 0; k < HISTOGRAM_BUCKETS; ++k) {
            if (counted[k]) {
                bytes += now.bytes[k];
                count += now.count[k];
            }
        }
    };
    uint64_t bytes0 = 0;
    uint64_t count0 = 0;
    std::vector<void*> blocks;
    uint64_t sum = 0;
    // Allocated on a thread that ends before they are freed: its buckets
    // go to the next thread that takes its shard.
    std::thread([&] {
        totals(bytes0, count0);
        for (int i = 0; i < 50; ++i) {
            for (uint64_t s : sizes) {
                void* p = HostMemAllocatorCommon::DefaultAllocFunc(nullptr, s, 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
                ASSERT_NE(p, nullptr);
                sum += static_cast<uint64_t*>(p)[-2];
                blocks.push_back(p);
            }
        }
    }).join();
    uint64_t bytes = 0;
    uint64_t count = 0;
    totals(bytes, count);
    EXPECT_EQ(bytes - bytes0, sum);
    EXPECT_EQ(count - count0, blocks.size());
    // Half freed on this thread, half on another that allocates meanwhile.
    size_t half = blocks.size() / 2;
    std::thread([&] {
        for (size_t i = half; i < blocks.size(); ++i) {
            HostMemAllocatorCommon::DefaultFreeFunc(nullptr, blocks[i]);
            void* p = HostMemAllocatorCommon::DefaultAllocFunc(nullptr, 48, 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
            HostMemAllocatorCommon::DefaultFreeFunc(nullptr, p);
        }
    }).join();
    for (size_t i = 0; i < half; ++i) {
        HostMemAllocatorCommon::DefaultFreeFunc(nullptr, blocks[i]);
    }
    totals(bytes, count);
    EXPECT_EQ(bytes, bytes0);
    EXPECT_EQ(count, count0);
}
