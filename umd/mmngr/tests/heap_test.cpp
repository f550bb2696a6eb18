#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "umd/mmngr/mmngr_heap.h"
#include "umd/mmngr/tests/mmngr_test_device.h"
#include "umd/mmngr/tests/mmngr_test_helpers.h"

using namespace Mmngr;

using DevContext = MemoryRegionContext<DevMemBackend, RawMetadata>;
using HostHeap = HeapAllocator<HostMemRegionContext, RawMetadata>;
using DevHeap = HeapAllocator<DevContext, RawMetadata>;

TEST(HeapAllocator, BinOfSize)
{
    struct {
        uint64_t size;
        uint32_t bin;
    } cases[] = {{0, 0},      {7, 0},      {8, 0},       {15, 0},          {16, 1},          {511, 62},
                 {512, 63},   {1023, 63},  {1024, 64},   {(1ULL << 31) - 1, 84}, {1ULL << 31, 85},
                 {4294967295ULL, 85}, {1ULL << 40, 85}};
    for (auto& c : cases) {
        EXPECT_EQ(HeapBinIndex(c.size), c.bin) << c.size;
    }
    EXPECT_EQ(HeapListIndex(HEAP_EXACT_LIST_LIMIT), HeapFirstListOfBin(HeapBinIndex(HEAP_EXACT_LIST_LIMIT)));
    EXPECT_EQ(HeapListIndex(HEAP_EXACT_LIST_LIMIT - 1) + 1, HeapListIndex(HEAP_EXACT_LIST_LIMIT));
}

// Both list geometries (host: 8-byte steps, device: 64-byte steps) split
// each bin in size order, never cross a bin, and below the exact limit hold
// one granule step of sizes per list.
template <typename Lists>
void CheckListGeometry()
{
    uint32_t lastList = 0;
    for (uint64_t size = 0; size < (1ULL << 34); size += 1 + size / 97) {
        uint32_t bin = HeapBinIndex(size);
        uint32_t list = Lists::Index(size);
        uint32_t nextBinFirst = bin + 1 < HEAP_BIN_COUNT ? Lists::FirstOfBin(bin + 1) : Lists::COUNT;
        ASSERT_GE(list, Lists::FirstOfBin(bin)) << size;
        ASSERT_LE(list, nextBinFirst) << size;
        if (Lists::GRANULE == 8 || size >= 512) {
            // Lists never straddle bins, except the device's 64-byte steps
            // over the 8-byte bins below 512 (the search filters those).
            ASSERT_LT(list, nextBinFirst) << size;
        }
        ASSERT_GE(list, lastList) << size;
        lastList = list;
    }
    EXPECT_EQ(Lists::Index(~0ULL), Lists::COUNT - 1);
    for (uint64_t size = Lists::GRANULE; size < HEAP_EXACT_LIST_LIMIT; ++size) {
        ASSERT_EQ(Lists::Index(size), size / Lists::GRANULE - 1 + Lists::ZERO_LIST) << size;
    }
    EXPECT_EQ(Lists::Index(HEAP_EXACT_LIST_LIMIT), Lists::FirstOfBin(HeapBinIndex(HEAP_EXACT_LIST_LIMIT)));
    EXPECT_EQ(Lists::Index(HEAP_EXACT_LIST_LIMIT - 1) + 1, Lists::Index(HEAP_EXACT_LIST_LIMIT));
}

TEST(HeapAllocator, ListGeometries)
{
    CheckListGeometry<HostHeapLists>();
    CheckListGeometry<DeviceHeapLists>();
    // The host keeps its historical geometry; a device heap's heads fit in
    // a few kilobytes.
    EXPECT_EQ(HostHeapLists::COUNT, HEAP_LIST_COUNT);
    EXPECT_LE(DeviceHeapLists::COUNT * sizeof(Utils::DlistLink), 8192u);
}

// Reset empties only the lists in use, through the bitmap, and the heap
// works as new afterwards; a device heap gets its list heads with its first
// chunk only.
TEST(HeapAllocator, DeviceHeapResetKeepsTheBinsConsistent)
{
    TestDevice dev;
    DevMemBackend backend(&dev.memory);
    DevContext ctx(&backend, 0);
    DevHeap heap(&ctx, -1, false);
    ASSERT_EQ(heap.Init(3, 2, 3, 16), EC_SUCCESS);
    EXPECT_TRUE(heap.GetImpl()->BinsConsistent());
    heap.Reset();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::vector<MemoryHandle> handles(40);
        for (size_t i = 0; i < handles.size(); ++i) {
            ASSERT_EQ(heap.Allocate(handles[i], 64 + i * 200 + (i % 3) * 20000, static_cast<uint32_t>(i % 9)),
                      EC_SUCCESS);
            EXPECT_EQ(handles[i].gpuAddr % (1ULL << std::max<uint32_t>(6, i % 9)), 0u);
        }
        // Free every other one: free blocks spread over many lists.
        for (size_t i = 0; i < handles.size(); i += 2) {
            heap.Free(handles[i]);
        }
        ASSERT_TRUE(heap.GetImpl()->BinsConsistent());
        heap.Reset();
        EXPECT_EQ(heap.GetImpl()->GetChunkList().count, 0u);
        EXPECT_TRUE(heap.GetImpl()->BinsConsistent());
    }
}

// Free blocks of one size: the one freed last is handed out first.
TEST(HeapAllocator, EqualSizesHandOutTheNewestFirst)
{
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    HostHeap heap(&ctx, -1, true);
    ASSERT_EQ(heap.Init(0, 0, 0, 16), EC_SUCCESS);
    for (uint64_t size : {600ULL, 5000ULL, 20000ULL}) {
        SCOPED_TRACE(size);
        // In-use blocks between them keep the freed ones from merging.
        void* a = heap.Allocate(size, 3);
        void* gap1 = heap.Allocate(8, 3);
        void* b = heap.Allocate(size, 3);
        void* gap2 = heap.Allocate(8, 3);
        ASSERT_TRUE(a && gap1 && b && gap2);
        heap.Free(a);
        heap.Free(b);
        EXPECT_EQ(heap.Allocate(size, 3), b);
        EXPECT_EQ(heap.Allocate(size, 3), a);
        EXPECT_TRUE(heap.GetImpl()->BinsConsistent());
    }
    heap.Terminate();
}

// A chunk whose size is not a whole number of 8-byte steps (imported
// memory) leaves blocks of odd sizes: they share the lists of whole-step
// sizes, still in ascending order, and a request that needs such a block's
// exact size finds it.
TEST(HeapAllocator, OddSizedChunkKeepsItsBlocksInSizeOrder)
{
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    HostHeap heap(&ctx, -1, true);
    ASSERT_EQ(heap.Init(0, 0, 0, 12), EC_SUCCESS);
    auto* impl = heap.GetImpl();
    MemoryRegion* real = ctx.AcquireMemRegion(0, 0, 0, 16384);
    ASSERT_NE(real, nullptr);
    MemoryRegion odd = *real;
    odd.committedSize = 16381;
    HeapChunk* chunk = nullptr;
    ASSERT_EQ(impl->CreateChunk(odd, chunk), EC_SUCCESS);
    // The first block keeps the chunk's 5 odd bytes as tail slack; every
    // later piece starts 5 bytes past a step and is cut to whole steps.
    void* a = heap.Allocate(4184 - HEAP_HOST_HEADER, 3);        // extent [0, 4189)
    void* g = heap.Allocate(0, 3);                               // [4189, 4213)
    void* c = heap.Allocate(4176 - HEAP_HOST_HEADER, 3);        // [4213, 8397)
    void* h = heap.Allocate(4176 - HEAP_HOST_HEADER, 3);        // [8397, 12581)
    ASSERT_TRUE(a && g && c && h);
    EXPECT_EQ(reinterpret_cast<uint64_t>(a), odd.baseAddr + HEAP_HOST_HEADER);
    EXPECT_EQ(reinterpret_cast<uint64_t>(c), odd.baseAddr + 4216 + HEAP_HOST_HEADER);
    // A free block of 4184 bytes, then the larger 4189: one list, in order.
    heap.Free(c);
    heap.Free(a);
    EXPECT_TRUE(impl->BinsConsistent());
    // 4186 bytes fit only the odd block, which lies between two steps.
    EXPECT_EQ(heap.Allocate(4186 - HEAP_HOST_HEADER, 3), a);
    EXPECT_EQ(heap.Allocate(4176 - HEAP_HOST_HEADER, 3), c);
    EXPECT_TRUE(impl->BinsConsistent());
    EXPECT_EQ(impl->GetChunkList().count, 1u);
    // The chunk goes back to the context with the region it came from.
    chunk->region = real;
    heap.Terminate();
}

TEST(HeapAllocator, HostBlocksCarryTheirHeaderAndAlignment)
{
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    HostHeap heap(&ctx, -1);
    ASSERT_EQ(heap.Init(0, 0, 0, 16), EC_SUCCESS);
    struct {
        uint64_t size;
        uint32_t alignLog2;
    } cases[] = {{1, 0}, {600, 3}, {1000, 4}, {100, 6}, {4096, 12}, {70000, 5}};
    std::vector<void*> ptrs;
    for (auto& c : cases) {
        void* p = heap.Allocate(c.size, c.alignLog2);
        ASSERT_NE(p, nullptr);
        uint64_t align = std::max<uint64_t>(8, 1ULL << c.alignLog2);
        EXPECT_EQ(reinterpret_cast<uint64_t>(p) % align, 0u) << c.size;
        const uint64_t* header = static_cast<const uint64_t*>(p) - 2;
        EXPECT_EQ(header[0], c.size + 16);
        EXPECT_EQ(header[1] & 7, 0u);  // a heap block, not a slab block
        memset(p, 0x3C, c.size);
        ptrs.push_back(p);
    }
    EXPECT_EQ(heap.GetImpl()->GetLiveCount(), ptrs.size());
    for (void* p : ptrs) {
        heap.Free(p);
    }
    heap.Free(nullptr);
    EXPECT_EQ(heap.GetImpl()->GetChunkList().count, 0u);  // emptied chunks went back
    heap.Terminate();
}

TEST(HeapAllocator, ReleasedNeighboursMergeAndChunksReturn)
{
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    HostHeap heap(&ctx, -1);
    ASSERT_EQ(heap.Init(0, 0, 0, 16), EC_SUCCESS);
    void* a = heap.Allocate(1000, 3);
    void* b = heap.Allocate(1000, 3);
    void* c = heap.Allocate(1000, 3);
    ASSERT_TRUE(a && b && c);
    auto& chunk = heap.GetImpl()->GetChunkList().Front();
    EXPECT_EQ(chunk.blocks.count, 4u);  // three blocks and the free rest
    heap.Free(b);
    heap.Free(a);  // merges with b
    EXPECT_EQ(chunk.blocks.count, 3u);
    EXPECT_EQ(heap.Allocate(2000, 3), a);  // the merged space serves a larger block
    heap.Terminate();

    HostHeap keep(&ctx, -1, true);
    ASSERT_EQ(keep.Init(0, 0, 0, 16), EC_SUCCESS);
    void* p = keep.Allocate(64, 3);
    keep.Free(p);
    EXPECT_EQ(keep.GetImpl()->GetChunkList().count, 1u);  // keep-chunks heap keeps it
    EXPECT_EQ(keep.GetImpl()->GetMinSplitSize(), 1u);
    keep.Terminate();
}

TEST(HeapAllocator, DeviceHandlesAndSplitRules)
{
    TestDevice dev;
    DevMemBackend backend(&dev.memory);
    DevContext ctx(&backend, 0);
    DevHeap heap(&ctx, -1);
    ASSERT_EQ(heap.Init(3, 2, 3, 22), EC_SUCCESS);  // 4 MiB chunks, CPU-visible

    MemoryHandle zero;
    ASSERT_EQ(heap.Allocate(zero, 0, 0), EC_SUCCESS);
    EXPECT_EQ(zero.gpuAddr % 64, 0u);
    EXPECT_EQ(zero.size, 0u);
    MemoryHandle odd;
    ASSERT_EQ(heap.Allocate(odd, 100, 0), EC_SUCCESS);
    EXPECT_EQ(odd.gpuAddr % 64, 0u);  // never below 64-byte alignment
    EXPECT_EQ(odd.cpuAddr, odd.gpuAddr);
    EXPECT_EQ(odd.region->GetMemType(), 3u);
    EXPECT_EQ(odd.context, &ctx);
    heap.Free(zero);
    heap.Free(odd);

    // After a 3 MiB allocation the minimum split size is 3 MiB - 1: a small
    // request placed in a free 2 MiB block keeps the whole block.
    MemoryHandle half;
    ASSERT_EQ(heap.Allocate(half, 2 << 20, 0), EC_SUCCESS);  // leaves a free 2 MiB block
    MemoryHandle big;
    ASSERT_EQ(heap.Allocate(big, 3 << 20, 0), EC_SUCCESS);
    EXPECT_EQ(heap.GetImpl()->GetMinSplitSize(), (3u << 20) - 1);
    MemoryHandle small;
    ASSERT_EQ(heap.Allocate(small, 1024, 0), EC_SUCCESS);
    auto* block = static_cast<HeapBlock*>(small.block);
    EXPECT_EQ(block->chunk, static_cast<HeapBlock*>(half.block)->chunk);
    EXPECT_EQ(block->size + block->headSlack + block->tailSlack, 2u << 20);
    heap.Free(small);
    heap.Free(big);
    heap.Free(half);
    heap.Terminate();

    // Exact placement for imported memory.
    DevHeap exact(&ctx, -1, true);
    ASSERT_EQ(exact.Init(3, 1, 3, 16), EC_SUCCESS);
    MemoryHandle first;
    ASSERT_EQ(exact.Allocate(first, 4096, 0), EC_SUCCESS);
    auto* impl = exact.GetImpl();
    HeapChunk* chunk = static_cast<HeapBlock*>(first.block)->chunk;
    EXPECT_EQ(impl->SearchBlock(100, 64, chunk), nullptr);  // overlaps a block in use
    HeapBlock* placed = impl->SearchBlock(8192, 4096, chunk);
    ASSERT_NE(placed, nullptr);
    EXPECT_EQ(placed->address, chunk->base + 8192);
    exact.Terminate();
}

TEST(HeapAllocator, ForeignFreesDeferWhileTheOwnerLives)
{
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    QuietPurge(ctx);
    HostHeap* owned = nullptr;
    std::vector<void*> ptrs;
    int32_t slot = -1;
    std::mutex m;
    std::condition_variable cv;
    int phase = 0;
    std::thread owner([&] {
        slot = MmngrTls::GetAllocatorTlsIndex();
        owned = new HostHeap(&ctx, slot);
        owned->Init(0, 0, 0, 16);
        for (int i = 0; i < 4; ++i) {
            ptrs.push_back(owned->Allocate(3000, 3));
        }
        std::unique_lock<std::mutex> lock(m);
        phase = 1;
        cv.notify_all();
        cv.wait(lock, [&] { return phase == 2; });
        // A miss in the bins drains the pending frees.
        void* big = owned->Allocate(64 * 1024 * 4, 3);
        EXPECT_TRUE(owned->GetImpl()->BinsConsistent());
        owned->Free(big);
        phase = 3;
        cv.notify_all();
        cv.wait(lock, [&] { return phase == 4; });
        owned->GetImpl()->OrphanStateChange(true);
    });
    HostHeap mine(&ctx, MmngrTls::GetAllocatorTlsIndex());
    mine.Init(0, 0, 0, 16);
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return phase == 1; });
    }
    mine.Free(ptrs[0]);
    MmngrLLlistFailNextAllocs(1);
    mine.Free(ptrs[1]);  // no node: parked under the mutex, not lost
    MmngrLLlistFailNextAllocs(0);
    EXPECT_EQ(owned->GetImpl()->GetLiveCount(), 4u);
    {
        std::unique_lock<std::mutex> lock(m);
        phase = 2;
        cv.notify_all();
        cv.wait(lock, [&] { return phase == 3; });
    }
    EXPECT_EQ(owned->GetImpl()->GetLiveCount(), 2u);
    {
        std::unique_lock<std::mutex> lock(m);
        phase = 4;
        cv.notify_all();
    }
    owner.join();
    mine.Free(ptrs[2]);  // owner gone: released at once under its mutex
    EXPECT_EQ(owned->GetImpl()->GetLiveCount(), 1u);
    owned->Terminate();
    delete owned;
    mine.Terminate();
}

// Mixed sizes, frees in random order, new chunks, chunk returns and a
// reset: every allocation takes the smallest free block that holds it from
// the bin of its padded size upwards, and the free lists stay sorted and
// marked non-empty exactly when they hold blocks.
TEST(HeapAllocator, SearchTakesTheSmallestFittingBlockThroughChurnAndReset)
{
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    HostHeap heap(&ctx, -1);
    ASSERT_EQ(heap.Init(0, 0, 0, 14), EC_SUCCESS);
    auto* impl = heap.GetImpl();
    std::mt19937 rng(7);
    std::vector<void*> live;
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE(step);
        if (step == 1500) {
            heap.Reset();
            live.clear();
            ASSERT_TRUE(impl->BinsConsistent());
        }
        if (live.empty() || rng() % 5 < 3) {
            uint64_t n = rng() % 4 == 0 ? 1 + rng() % 20000 : 1 + rng() % 3000;
            uint64_t need = n + 16;
            uint32_t startBin = HeapBinIndex(need + 7);
            uint64_t best = ~0ULL;
            std::vector<uint64_t> bestAddrs;
            for (auto c = impl->GetChunkList().Begin(); c != impl->GetChunkList().End(); ++c) {
                for (auto b = c->blocks.Begin(); b != c->blocks.End(); ++b) {
                    if (b->free == 0 || b->size < need || HeapBinIndex(b->size) < startBin || b->size > best) {
                        continue;
                    }
                    if (b->size < best) {
                        best = b->size;
                        bestAddrs.clear();
                    }
                    bestAddrs.push_back(b->address);
                }
            }
            void* p = heap.Allocate(n, 3);
            ASSERT_NE(p, nullptr);
            uint64_t at = reinterpret_cast<uint64_t>(p) - 16;
            if (!bestAddrs.empty()) {
                EXPECT_NE(std::find(bestAddrs.begin(), bestAddrs.end(), at), bestAddrs.end()) << n;
            }
            live.push_back(p);
        } else {
            size_t i = rng() % live.size();
            heap.Free(live[i]);
            live[i] = live.back();
            live.pop_back();
        }
        ASSERT_TRUE(impl->BinsConsistent());
    }
    for (void* p : live) {
        heap.Free(p);
    }
    EXPECT_EQ(impl->GetChunkList().count, 0u);
    EXPECT_TRUE(impl->BinsConsistent());
    heap.Terminate();
    EXPECT_TRUE(impl->BinsConsistent());
}

TEST(HeapAllocator, HostChunksStartTheirBlocksOnDifferentCacheLinesWhereTheRequestLeavesRoom)
{
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    HostHeap heap(&ctx, -1);
    ASSERT_EQ(heap.Init(0, 0, 0, 12), EC_SUCCESS);
    // Blocks of 3000 bytes: two never share a 4 KiB chunk, so each one
    // takes a chunk of its own, and eight chunks in a row start at eight
    // different cache lines of their page.
    std::vector<void*> blocks;
    std::vector<uint64_t> offsets;
    for (int i = 0; i < 8; ++i) {
        void* p = heap.Allocate(3000, 3);
        ASSERT_NE(p, nullptr);
        memset(p, 0x5A, 3000);
        offsets.push_back((reinterpret_cast<uint64_t>(p) - HEAP_HOST_HEADER) % 4096);
        blocks.push_back(p);
    }
    std::sort(offsets.begin(), offsets.end());
    EXPECT_EQ(std::unique(offsets.begin(), offsets.end()) - offsets.begin(), 8);
    for (uint64_t offset : offsets) {
        EXPECT_EQ(offset % 64, 0u);
    }
    // A request that needs its whole region still gets it, at the region's
    // start, whichever offset the chunk's turn would give.
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        void* p = heap.Allocate(8192 - HEAP_HOST_HEADER - 7, 3);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ((reinterpret_cast<uint64_t>(p) - HEAP_HOST_HEADER) % 4096, 0u);
        memset(p, 0x5A, 8192 - HEAP_HOST_HEADER - 7);
        blocks.push_back(p);
    }
    for (void* p : blocks) {
        heap.Free(p);
    }
    EXPECT_TRUE(heap.GetImpl()->BinsConsistent());
    heap.Terminate();
}

// A host heap keeps splitting after a block above 2 MiB: small blocks still
// share one chunk instead of taking a chunk each.
TEST(HeapAllocator, HostHeapKeepsSplittingAfterALargeBlock)
{
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    HostHeap heap(&ctx, -1, false);
    ASSERT_EQ(heap.Init(0, 0, 0, 18), EC_SUCCESS);
    void* big = heap.Allocate(3 << 20, 3);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(heap.GetImpl()->GetMinSplitSize(), 8u);
    std::vector<void*> small;
    for (int i = 0; i < 16; ++i) {
        small.push_back(heap.Allocate(600, 3));
        ASSERT_NE(small.back(), nullptr);
    }
    // The big block's chunk and one shared chunk.
    EXPECT_EQ(heap.GetImpl()->GetChunkList().count, 2u);
    for (void* p : small) {
        heap.Free(p);
    }
    heap.Free(big);
    EXPECT_EQ(heap.GetImpl()->GetChunkList().count, 0u);
    heap.Terminate();
}

// A heap outlives its owner thread in its slot: once it has no owner and
// no chunk it holds no memory of its own but its record, and it serves
// again when a thread allocates from it.
TEST(HeapAllocator, AnOrphanGivesBackItsEmptiedChunksAndListHeads)
{
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    QuietPurge(ctx);
    HostHeap heap(&ctx, MmngrTls::GetAllocatorTlsIndex());
    heap.Init(0, 0, 0, 18);
    auto* impl = heap.GetImpl();
    EXPECT_FALSE(impl->HasBinHeads());  // nothing before the first chunk

    void* a = heap.Allocate(3000, 3);
    void* b = heap.Allocate(600, 3);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    heap.Free(a);
    EXPECT_TRUE(impl->HasBinHeads());

    // The owner leaves with a block still out: the chunk and the heads stay.
    impl->OrphanStateChange(true);
    EXPECT_EQ(impl->GetChunkList().count, 1u);
    EXPECT_TRUE(impl->HasBinHeads());
    MemoryRegionPurge& purge = ctx.GetPurge();
    const uint64_t hoarded = purge.GetPurgeableTotal();

    // Its last free (here by the exiting owner, after its exit handling)
    // returns the chunk at once, not into a reserve nobody would use.
    heap.Free(b);
    EXPECT_EQ(impl->GetChunkList().count, 0u);
    EXPECT_EQ(impl->GetEmptyChunkBytes(), 0u);
    EXPECT_FALSE(impl->HasBinHeads());
    EXPECT_EQ(impl->GetKeptRecordCount(), 0u);
    EXPECT_EQ(impl->GetQuickBlockCount(), 0u);
    EXPECT_EQ(purge.GetPurgeableTotal(), hoarded + (1u << 18));
    // and the context's idle pass gives everything back.
    purge.PurgeHandlePolicy(false);
    purge.PurgeHandlePolicy(false);
    EXPECT_EQ(purge.GetTotalRegion(), 0u);

    // A thread that adopts the heap allocates from it as before.
    impl->Adopt();
    void* c = heap.Allocate(5000, 4);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % 16, 0u);
    EXPECT_TRUE(impl->HasBinHeads());
    EXPECT_TRUE(impl->BinsConsistent());
    heap.Free(c);
    heap.Terminate();
}
