#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "umd/mmngr/mmngr_chain.h"
#include "umd/mmngr/mmngr_growable.h"
#include "umd/mmngr/mmngr_heap.h"
#include "umd/mmngr/tests/mmngr_test_device.h"

using namespace Mmngr;

using DevContext = MemoryRegionContext<DevMemBackend, RawMetadata>;
using DevGrowable = GrowableAllocator<DevContext, RawMetadata>;
using DevHeap = HeapAllocator<DevContext, RawMetadata>;
using HostChain = ChainAllocator<HostMemRegionContext, RawMetadata>;

TEST(GrowableAllocator, ReusesAForeignFreedRegionOfTheSameRoundedSize)
{
    TestDevice dev;
    DevMemBackend backend(&dev.memory);
    DevContext ctx(&backend, 0);
    DevGrowable g(&ctx, MmngrTls::GetAllocatorTlsIndex());
    ASSERT_EQ(g.Init(14, 1, 3), EC_SUCCESS);

    MemoryHandle h;
    ASSERT_EQ(g.Allocate(h, 5000, 5000), EC_SUCCESS);
    auto* chunk = static_cast<GrowableChunk*>(h.block);
    EXPECT_EQ(h.size, 8192u);
    EXPECT_EQ(chunk->GetMaxVaSize(), 8192u);
    EXPECT_EQ(chunk->GetEndWaste(), 3192u);
    EXPECT_EQ(h.gpuAddr, h.region->baseAddr);
    uint64_t size = 0;
    ASSERT_EQ(g.QuerySize(h, size), EC_SUCCESS);
    EXPECT_EQ(size, 5000u);  // never more than asked, though 8 KiB are committed

    // Freed by another thread while the owner lives: parked for reuse.
    std::thread([&] {
        DevGrowable other(&ctx, MmngrTls::GetAllocatorTlsIndex());
        other.Init(14, 1, 3);
        other.Free(h);
    }).join();
    EXPECT_EQ(g.GetImpl()->GetChunkList().count, 1u);
    MemoryHandle again;
    ASSERT_EQ(g.Allocate(again, 8000, 8000), EC_SUCCESS);  // 4097..8192 reuses it
    EXPECT_EQ(again.block, chunk);
    ASSERT_EQ(g.QuerySize(again, size), EC_SUCCESS);
    EXPECT_EQ(size, 5000u);  // the end waste of the request that made it

    std::thread([&] {
        DevGrowable other(&ctx, MmngrTls::GetAllocatorTlsIndex());
        other.Init(14, 1, 3);
        other.Free(again);
    }).join();
    MemoryHandle small;
    ASSERT_EQ(g.Allocate(small, 4096, 4096), EC_SUCCESS);  // different size: new region
    EXPECT_EQ(g.GetImpl()->GetChunkList().count, 1u);  // the parked one went back
    EXPECT_EQ(small.size, 4096u);
    g.Free(small);
    EXPECT_EQ(g.GetImpl()->GetChunkList().count, 0u);

    DevGrowable noOwner(&ctx, -1);
    noOwner.Init(20, 1, 3);
    MemoryHandle a;
    ASSERT_EQ(noOwner.Allocate(a, 4096, 64 * 1024), EC_SUCCESS);
    EXPECT_EQ(a.size, 64u * 1024u);
    noOwner.Terminate();
    g.Terminate();

    HostMemRegionContext host(GetHostMemBackend(), 0);
    GrowableAllocator<HostMemRegionContext, RawMetadata> hg(&host, -1);
    hg.Init(0, 0, 0);
    MemoryHandle none;
    EXPECT_EQ(hg.Allocate(none, 4096, 4096), EC_OUT_OF_DEVICE_MEMORY);  // no growable host memory
}

TEST(ChainAllocator, BumpsThroughSegmentsAndRecyclesThemFirstFitAfterAReset)
{
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    HostChain chain(&ctx);
    ASSERT_EQ(chain.Init(MemoryInfo{0, 0, 0}, 12, true, nullptr), EC_SUCCESS);
    auto* impl = chain.GetImpl();

    uint64_t a = impl->AllocateHostMemImpl(100, 6);
    ASSERT_NE(a, 0u);
    EXPECT_EQ(a % 64, 0u);
    ChainAllocatorInternalSegment* s1 = &impl->GetCurrentChain()->segments.Front();
    EXPECT_EQ(a, s1->region->baseAddr);  // segment start, already aligned
    EXPECT_EQ(s1->region->committedSize, 4096u);
    EXPECT_EQ(impl->AllocateHostMemImpl(100, 0), a + 100);
    // Does not fit in the rest: a new segment, the tail is abandoned.
    uint64_t b = impl->AllocateHostMemImpl(4000, 0);
    ChainAllocatorInternalSegment* s2 = &impl->GetCurrentChain()->segments.Front();
    EXPECT_NE(s2, s1);
    EXPECT_EQ(b, s2->region->baseAddr);
    (void)b;
    uint64_t c = impl->AllocateHostMemImpl(20000, 3);
    ChainAllocatorInternalSegment* s3 = &impl->GetCurrentChain()->segments.Front();
    EXPECT_EQ(s3->region->committedSize, 20480u);  // 20000 + 7 rounded to pages
    EXPECT_EQ(c, s3->region->baseAddr);
    EXPECT_EQ(impl->GetMemorySize(), 4096u + 4096u + 20480u);
    EXPECT_EQ(impl->GetCurrentChain()->requestedBytes, 4096u + 4096u + 20007u);

    // Reset with reuse: every segment on the free list, newest first.
    chain.Reset();
    ASSERT_EQ(impl->GetFreeSegments().count, 3u);
    EXPECT_EQ(&impl->GetFreeSegments().Front(), s3);
    EXPECT_EQ(impl->AllocateHostMemImpl(16000, 0), s3->region->baseAddr);
    // The next 16000 bytes fit in no free segment: the two small ones are
    // skipped (kept, not released) and a new region is taken.
    uint64_t fresh = impl->AllocateHostMemImpl(16000, 0);
    ASSERT_NE(fresh, 0u);
    ChainAllocatorInternalSegment* s4 = &impl->GetCurrentChain()->segments.Front();
    EXPECT_NE(s4, s1);
    EXPECT_NE(s4, s2);
    EXPECT_EQ(impl->GetFreeSegments().count, 2u);
    // A small request that overflows s4 takes the first free one that fits.
    EXPECT_EQ(impl->AllocateHostMemImpl(4000, 0), s2->region->baseAddr);
    EXPECT_EQ(&impl->GetFreeSegments().Front(), s1);

    // Without reuse a reset releases everything and leaves one empty chain.
    HostChain plain(&ctx);
    ASSERT_EQ(plain.Init(MemoryInfo{0, 0, 0}, 12, false, nullptr), EC_SUCCESS);
    ASSERT_NE(plain.GetImpl()->AllocateHostMemImpl(10, 0), 0u);
    plain.GetImpl()->CreateChain();
    ASSERT_NE(plain.GetImpl()->AllocateHostMemImpl(10, 0), 0u);
    EXPECT_EQ(plain.GetImpl()->GetChains().count, 1u);
    plain.Reset();
    EXPECT_EQ(plain.GetImpl()->GetChains().count, 0u);
    EXPECT_EQ(plain.GetImpl()->GetFreeSegments().count, 0u);
    ASSERT_NE(plain.GetImpl()->GetCurrentChain(), nullptr);
    EXPECT_EQ(plain.GetImpl()->GetCurrentChain()->segments.count, 0u);
    plain.Terminate();
    chain.Terminate();
}

TEST(ChainAllocator, BumpStepLimits)
{
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    HostChain chain(&ctx);
    ASSERT_EQ(chain.Init(MemoryInfo{0, 0, 0}, 12, true, nullptr), EC_SUCCESS);
    using Sub = ChainAllocatorInternal<HostMemRegionContext, RawMetadata>::SubAllocator;
    Sub sub;
    EXPECT_EQ(chain.GetImpl()->SubAllocate(0, 0, sub), 0u);  // nothing attached
    sub.cursor = 0x1000;
    sub.limit = 0x2000;
    EXPECT_EQ(chain.GetImpl()->SubAllocate(0x1000, 0, sub), 0x1000u);
    EXPECT_EQ(chain.GetImpl()->SubAllocate(0, 0, sub), 0u);  // aligned start at the end
    sub.cursor = ~0ULL - 2;
    sub.limit = ~0ULL;
    EXPECT_EQ(chain.GetImpl()->SubAllocate(1, 4, sub), 0u);  // rounding wraps
    EXPECT_EQ(chain.GetImpl()->CalcSegmentSize(100, 6), 4096u);
    EXPECT_EQ(chain.GetImpl()->CalcSegmentSize(5000, 6), 5063u);
    chain.Terminate();
}

// DumpMemory maps each chunk's region whole and has it cleaned towards the
// CPU, one kernel sync per chunk of CPU-cached memory, and stops at the
// first chunk without a region; the mappings are gone again afterwards.
template <typename Allocator, typename Allocate>
void ExpectDumpSyncsEachChunkUntilOneHasNoRegion(Allocator& allocator, Allocate&& allocate)
{
    MemoryHandle a;
    MemoryHandle b;
    ASSERT_EQ(allocate(a), EC_SUCCESS);
    ASSERT_EQ(allocate(b), EC_SUCCESS);
    auto& chunks = allocator.GetImpl()->GetChunkList();
    ASSERT_EQ(chunks.count, 2u);

    KmdCommandLog log;
    allocator.GetImpl()->DumpMemory();
    EXPECT_EQ(log.Count(Kmd::CMD_MEM_SYNC), 2u);
    for (auto it = chunks.Begin(); it != chunks.End(); ++it) {
        EXPECT_EQ(it->region->mapFlags, 0u);
    }

    // A chunk without region ends the walk before the chunk behind it.
    auto second = chunks.Begin();
    ++second;
    MemoryRegion* region = second->region;
    second->region = nullptr;
    log.Restart();
    allocator.GetImpl()->DumpMemory();
    EXPECT_EQ(log.Count(Kmd::CMD_MEM_SYNC), 1u);
    second->region = region;

    allocator.Free(a);
    allocator.Free(b);
}

TEST(DumpMemory, SyncsEachChunkRegionUntilOneHasNone)
{
    TestDevice dev;
    DevMemBackend backend(&dev.memory);
    DevContext ctx(&backend, 0);
    {
        SCOPED_TRACE("growable");
        DevGrowable growable(&ctx, -1);
        ASSERT_EQ(growable.Init(3, 2, 7), EC_SUCCESS);
        ExpectDumpSyncsEachChunkUntilOneHasNoRegion(
            growable, [&](MemoryHandle& h) { return growable.Allocate(h, 4096, 64 * 1024); });
        growable.Terminate();
    }
    {
        SCOPED_TRACE("heap");
        DevHeap heap(&ctx, -1);
        ASSERT_EQ(heap.Init(3, 2, 7, 16), EC_SUCCESS);  // 64 KiB chunks, CPU-visible and cached
        ExpectDumpSyncsEachChunkUntilOneHasNoRegion(heap,
                                                     [&](MemoryHandle& h) { return heap.Allocate(h, 48 * 1024, 0); });
        heap.Terminate();
    }
}
