// A thread's own host allocators keep a small reserve of emptied chunks
// instead of returning them to the region context on every last free, and
// give it back when the thread exits; allocators without an owner thread
// keep nothing.  The histogram's per-thread shards must sum exactly.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "umd/mmngr/mmngr_heap.h"
#include "umd/mmngr/mmngr_histogram.h"
#include "umd/mmngr/mmngr_slab.h"
#include "umd/mmngr/tests/mmngr_test_device.h"

using namespace Mmngr;

namespace {
using HostHeap = HeapAllocator<HostMemRegionContext, RawMetadata>;
using HostSlab = SlabAllocatorInternal<HostMemRegionContext>;
}  // namespace

TEST(AllocatorReserve, OwnedHostHeapKeepsEmptiedChunksUpToItsBudgetAndReturnsThemOnExit)
{
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    HostHeap heap(&ctx, MmngrTls::GetAllocatorTlsIndex());
    ASSERT_EQ(heap.Init(0, 0, 0, 12), EC_SUCCESS);
    auto* impl = heap.GetImpl();

    // One block per 64 KiB chunk: twice the budget in chunks.
    constexpr uint64_t kSize = 65536;
    std::vector<void*> blocks;
    for (uint64_t bytes = 0; bytes < 2 * HEAP_KEPT_EMPTY_BYTES; bytes += kSize) {
        blocks.push_back(heap.Allocate(kSize, 3));
        ASSERT_NE(blocks.back(), nullptr);
    }
    uint64_t chunks = impl->GetChunkList().count;
    EXPECT_EQ(chunks, blocks.size());
    EXPECT_EQ(impl->GetEmptyChunkBytes(), 0u);
    for (void* p : blocks) {
        heap.Free(p);
    }
    EXPECT_EQ(impl->GetLiveCount(), 0u);
    uint64_t kept = impl->GetChunkList().count;
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, chunks);  // beyond the budget chunks went back
    EXPECT_LE(impl->GetEmptyChunkBytes(), HEAP_KEPT_EMPTY_BYTES);
    uint64_t sum = 0;
    for (auto it = impl->GetChunkList().Begin(); it != impl->GetChunkList().End(); ++it) {
        sum += it->size;
    }
    EXPECT_EQ(impl->GetEmptyChunkBytes(), sum);
    // The records of the pieces merged back are kept for the next splits.
    EXPECT_GT(impl->GetKeptRecordCount(), 0u);
    EXPECT_LE(impl->GetKeptRecordCount(), HEAP_KEPT_RECORDS);

    // The reserve serves the next batch without new chunks.
    std::vector<void*> again;
    for (uint64_t i = 0; i < kept; ++i) {
        again.push_back(heap.Allocate(kSize, 3));
        ASSERT_NE(again.back(), nullptr);
    }
    EXPECT_EQ(impl->GetChunkList().count, kept);
    EXPECT_EQ(impl->GetEmptyChunkBytes(), 0u);
    for (void* p : again) {
        heap.Free(p);
    }

    // A live chunk stays; the thread's exit returns only the empty ones.
    void* live = heap.Allocate(100, 3);
    ASSERT_NE(live, nullptr);
    impl->OrphanStateChange(true);
    EXPECT_EQ(impl->GetChunkList().count, 1u);
    EXPECT_EQ(impl->GetEmptyChunkBytes(), 0u);
    EXPECT_EQ(impl->GetKeptRecordCount(), 0u);
    // The live block and the rest of its chunk are intact.
    memset(live, 0x5A, 100);
    auto& chunk = impl->GetChunkList().Front();
    EXPECT_EQ(chunk.liveCount, 1u);
    heap.Free(live);
    heap.Terminate();
    EXPECT_EQ(impl->GetEmptyChunkBytes(), 0u);
}

TEST(AllocatorReserve, HeapsWithoutOwnerOrKeepingChunksFollowTheirOwnRule)
{
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    HostHeap shared(&ctx, -1);
    ASSERT_EQ(shared.Init(0, 0, 0, 12), EC_SUCCESS);
    void* a = shared.Allocate(1000, 3);
    void* b = shared.Allocate(1000, 3);
    shared.Free(a);
    shared.Free(b);
    EXPECT_EQ(shared.GetImpl()->GetChunkList().count, 0u);  // back at once
    EXPECT_EQ(shared.GetImpl()->GetKeptRecordCount(), 0u);
    shared.Terminate();

    HostHeap keep(&ctx, MmngrTls::GetAllocatorTlsIndex(), true);
    ASSERT_EQ(keep.Init(0, 0, 0, 12), EC_SUCCESS);
    keep.Free(keep.Allocate(1000, 3));
    keep.GetImpl()->OrphanStateChange(true);
    EXPECT_EQ(keep.GetImpl()->GetChunkList().count, 1u);  // a keep-chunks heap keeps all
    keep.Terminate();
}

TEST(AllocatorReserve, OwnedHostSlabKeepsOneSpareChunk)
{
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    HostSlab slab(&ctx, MmngrTls::GetAllocatorTlsIndex());
    ASSERT_EQ(slab.InitImpl(0, 0, 0, 48, 16), EC_SUCCESS);  // 62 blocks a chunk
    std::vector<void*> blocks;
    for (int i = 0; i < 3 * 62; ++i) {
        blocks.push_back(slab.AllocateImpl());
        ASSERT_NE(blocks.back(), nullptr);
    }
    EXPECT_EQ(slab.GetChunkList().count, 3u);
    for (void* p : blocks) {
        slab.FreeImpl(p);
    }
    // The first chunk to empty is kept, the others go back.
    ASSERT_EQ(slab.GetChunkList().count, 1u);
    SlabChunk* spare = slab.GetSpareChunk();
    ASSERT_EQ(spare, &slab.GetChunkList().Front());
    EXPECT_EQ(spare->used, 0u);

    // It serves the next blocks, every one of them distinct, and stops
    // being the spare while it holds any.
    void* a = slab.AllocateImpl();
    void* b = slab.AllocateImpl();
    ASSERT_TRUE(a && b && a != b);
    EXPECT_EQ(SlabChunkOf(static_cast<uint64_t*>(a)[-1]), spare);
    EXPECT_EQ(slab.GetSpareChunk(), nullptr);
    EXPECT_EQ(slab.GetChunkList().count, 1u);
    slab.FreeImpl(a);
    slab.FreeImpl(b);
    EXPECT_EQ(slab.GetSpareChunk(), spare);

    slab.OrphanStateChange(true);  // the owner exits: the spare goes back
    EXPECT_EQ(slab.GetChunkList().count, 0u);
    EXPECT_EQ(slab.GetSpareChunk(), nullptr);
    slab.TerminateImpl();
}

TEST(HistogramShards, UpdatesFromManyThreadsSumExactly)
{
    ContextMemoryHistogram h(false);
    // More threads than shards, so some share the locked shard, and frees
    // on other threads than their allocations.
    constexpr int kThreads = 2 * HISTOGRAM_SHARDS + 3;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&h, t] {
            for (int i = 0; i < kRounds; ++i) {
                h.HistogramAdd(100, MEM_USAGE_HOST, 0);
                h.HistogramAdd(5000, MEM_USAGE_HOST, 0);
                if (t % 2 == 0) {
                    h.HistogramSub(5000, MEM_USAGE_HOST, 0);
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    const HistogramBucket* b = h.GetCell(0, MEM_USAGE_HOST).GetHistogramRecord();
    EXPECT_EQ(b[7].count.load(), uint64_t(kThreads) * kRounds);
    EXPECT_EQ(b[7].bytes.load(), uint64_t(kThreads) * kRounds * 100);
    uint64_t oddThreads = kThreads / 2;
    EXPECT_EQ(b[13].count.load(), oddThreads * kRounds);
    EXPECT_EQ(b[13].bytes.load(), oddThreads * kRounds * 5000);

    // What one thread added, another takes off.
    std::thread([&h] { h.HistogramSub(100, MEM_USAGE_HOST, 0); }).join();
    h.HistogramSub(100, MEM_USAGE_HOST, 0);
    b = h.GetCell(0, MEM_USAGE_HOST).GetHistogramRecord();
    EXPECT_EQ(b[7].count.load(), uint64_t(kThreads) * kRounds - 2);
    EXPECT_EQ(b[7].bytes.load(), (uint64_t(kThreads) * kRounds - 2) * 100);
}
