#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "umd/mmngr/host_callbacks.h"
#include "umd/mmngr/mmngr_histogram.h"
#include "umd/mmngr/mmngr_metadata.h"
#include "umd/mmngr/mmngr_pool.h"
#include "umd/mmngr/tests/mmngr_test_helpers.h"
#include "umd/utils/containers/host_mem_allocator.h"

using namespace Mmngr;

namespace {
using HostPool = MemoryAllocatorPool<HostMemRegionContext, PoolCHeap>;

// Host-memory cell of the process-wide histogram: bytes in a bucket.
uint64_t HostBucketBytes(uint64_t size)
{
    const Histogram& cell = GetContextMemoryHistogram()->GetCell(0, MEM_USAGE_HOST);
    return cell.GetHistogramRecord()[Histogram::HistogramMapLog2(size)].bytes.load();
}
}  // namespace

TEST(AllocatorPool, OneAllocatorPerThreadAndRow)
{
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    HostPool pool(&ctx, HOST_POOL_TABLE, 15);
    void* a = pool.GetTlsAllocator(0, 5);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(pool.GetTlsAllocator(0, 5), a);
    void* heap = pool.GetTlsAllocator(0, 13);
    void* chain = pool.GetTlsAllocator(0, 14);
    EXPECT_NE(heap, nullptr);
    EXPECT_NE(chain, nullptr);
    auto* slab = static_cast<SlabAllocator<HostMemRegionContext>*>(a);
    EXPECT_EQ(slab->GetImpl()->GetElemSize(), 128u);
    EXPECT_EQ(slab->GetImpl()->GetOwnerSlot(), MmngrTls::GetAllocatorTlsIndex());
    void* other = nullptr;
    std::thread([&] { other = pool.GetTlsAllocator(0, 5); }).join();
    EXPECT_NE(other, nullptr);
    EXPECT_NE(other, a);
    EXPECT_EQ(pool.GetTlsAllocator(1, 0), nullptr);  // no such memory type
}

TEST(AllocatorPool, TypeIndexAndUnbuiltKinds)
{
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    AllocatorParam table[] = {
        {ALLOCATOR_SLAB, 0, MemoryInfo{0, 0, 0}, 0, 16, 16},
        {ALLOCATOR_BYPASS, 1, MemoryInfo{0, 0, 0}, 0, 0, 0},
        {ALLOCATOR_GROWABLE, 2, MemoryInfo{0, 0, 0}, 0, 0, 0},
    };
    HostPool pool(&ctx, table, 3);
    EXPECT_NE(pool.GetTlsAllocator(0, 0), nullptr);
    EXPECT_EQ(pool.GetTlsAllocator(0, 1), nullptr);  // bypass rows build nothing
    EXPECT_EQ(pool.GetTlsAllocator(0, 2), nullptr);  // no growable host memory
    EXPECT_EQ(pool.GetTlsAllocator(0, 3), nullptr);  // beyond the rows

    // Device tables: the type index names the first row of a type's last run.
    using DevPool = MemoryAllocatorPoolInternal<DevMemRegionContext, MmngrMetadata>;
    AllocatorParam dev[] = {
        {ALLOCATOR_HEAP, 0, MemoryInfo{3, 1, 0}, 0, 20, 0},  {ALLOCATOR_HEAP, 0, MemoryInfo{5, 1, 0}, 0, 20, 0},
        {ALLOCATOR_HEAP, 1, MemoryInfo{5, 1, 0}, 0, 20, 0},  {ALLOCATOR_HEAP, 0, MemoryInfo{3, 1, 0}, 0, 20, 0},
        {ALLOCATOR_BYPASS, 0, MemoryInfo{7, 1, 0}, 0, 0, 0},
    };
    DevPool devPool(nullptr, dev, 5);
    EXPECT_EQ(devPool.GetTypeIndex(3), 3u);
    EXPECT_EQ(devPool.GetTypeIndex(5), 1u);
    EXPECT_EQ(devPool.GetTypeIndex(7), 4u);
    EXPECT_EQ(devPool.GetTlsAllocator(7, 0), nullptr);
}

TEST(AllocatorPool, ANewThreadInheritsAnExitedThreadsDrainedAllocators)
{
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    QuietPurge(ctx);
    (void)GetContextMemoryHistogram();  // its thread, too, starts now or never
    HostPool pool(&ctx, HOST_POOL_TABLE, 15);
    using Slab = SlabAllocator<HostMemRegionContext>;
    Slab* first = nullptr;
    int32_t firstSlot = -1;
    void* block = nullptr;
    std::barrier<> sync(2);
    std::thread a([&] {
        firstSlot = MmngrTls::GetAllocatorTlsIndex();
        first = static_cast<Slab*>(pool.GetTlsAllocator(0, 2));
        block = first->GetImpl()->AllocateImpl();
        sync.arrive_and_wait();  // main frees the block: deferred
        sync.arrive_and_wait();
    });
    sync.arrive_and_wait();
    Slab* mine = static_cast<Slab*>(pool.GetTlsAllocator(0, 2));
    mine->GetImpl()->FreeImpl(block);
    EXPECT_EQ(first->GetImpl()->GetUsedBlocks(), 1u);
    sync.arrive_and_wait();
    a.join();  // exit: the pool drains the slot's pending frees
    EXPECT_EQ(first->GetImpl()->GetUsedBlocks(), 0u);

    // Threads that stay alive until one of them receives the recycled slot:
    // earlier tests may have left other recycled slots ahead of it, so the
    // number needed is not known in advance.
    std::vector<std::thread> threads;
    std::atomic<int> inherited{0};
    std::atomic<int> gotFirstSlot{0};
    std::mutex lock;
    std::condition_variable wake;
    bool release = false;
    for (int i = 0; i < 1024 && gotFirstSlot.load() == 0; ++i) {
        std::atomic<bool> started{false};
        threads.emplace_back([&] {
            if (MmngrTls::GetAllocatorTlsIndex() == firstSlot) {
                ++gotFirstSlot;
                if (pool.GetTlsAllocator(0, 2) == first) {
                    ++inherited;
                }
            }
            started = true;
            std::unique_lock<std::mutex> guard(lock);
            wake.wait(guard, [&] { return release; });
        });
        while (!started.load()) {
            std::this_thread::yield();
        }
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        release = true;
    }
    wake.notify_all();
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(gotFirstSlot.load(), 1);
    EXPECT_EQ(inherited.load(), 1);
}

TEST(DefaultHostCallbacks, SizeClassRouting)
{
    struct {
        uint64_t size;
        uint32_t cls;
    } cases[] = {{1, 0},   {16, 0},  {17, 1},  {64, 3},  {65, 4},  {96, 4},  {97, 5},  {192, 7},
                 {193, 8}, {224, 8}, {225, 9}, {256, 9}, {257, 9}, {320, 9}, {321, 10}, {512, 12}};
    for (auto& c : cases) {
        EXPECT_EQ(HostSlabClass(c.size), c.cls) << c.size;
    }
}

// The host pool registered the memory manager's callbacks when it was
// created, before any test: every allocator built without callbacks, and
// every direct default request, reaches them.
TEST(DefaultHostCallbacks, TheHostPoolRegisteredThemAsTheDefaults)
{
    using Core::HostMemAllocatorCommon;
    EXPECT_EQ(HostMemAllocatorCommon::DefaultCallbacks(), &Mmngr::DEFAULT_HOST_CALLBACKS);
    const Core::HostMemAllocator allocator;
    EXPECT_EQ(allocator.GetAllocationFunction(), &Mmngr::DefaultHostAlloc);
    EXPECT_EQ(allocator.GetFreeFunction(), &Mmngr::DefaultHostFree);
    uint64_t* block = allocator.NewObject<uint64_t>();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(static_cast<const uint64_t*>(static_cast<void*>(block))[-2], 16u) << "a 16-byte slab block";
    allocator.DeleteObject(block);
}

TEST(DefaultHostCallbacks, BlocksAreAccountedAndRoutedByTheirHeader)
{
    using Core::HostMemAllocatorCommon;
    struct {
        size_t size, alignment;
        bool slab;
        uint64_t accounted;
    } cases[] = {{200, 8, true, 256}, {300, 8, true, 320},  {1000, 8, false, 1016}, {513, 8, false, 529},
                 {16, 16, false, 32}, {200, 12, false, 216}, {48, 1, true, 48},     {128, 64, false, 144},
                 // Heap blocks recorded below the heap cache's smallest extent.
                 {1, 16, false, 17},  {15, 16, false, 31}};
    // (Heap cases stay out of the 64-127 byte bucket, where the heap's own
    // block records are counted.)
    for (auto& c : cases) {
        uint64_t before = HostBucketBytes(c.accounted);
        void* p = HostMemAllocatorCommon::DefaultAllocFunc(nullptr, c.size, c.alignment,
                                                           VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
        ASSERT_NE(p, nullptr) << c.size;
        uint64_t effective = c.alignment == 12 ? 8 : c.alignment;
        EXPECT_EQ(reinterpret_cast<uint64_t>(p) % std::max<uint64_t>(8, effective), 0u);
        const uint64_t* header = static_cast<const uint64_t*>(p) - 2;
        EXPECT_EQ((header[1] & 7) == 1, c.slab) << c.size;
        EXPECT_EQ(header[0], c.slab ? c.accounted : c.size + 16);
        memset(p, 0x77, c.size);
        EXPECT_EQ(HostBucketBytes(c.accounted), before + c.accounted) << c.size;
        HostMemAllocatorCommon::DefaultFreeFunc(nullptr, p);
        EXPECT_EQ(HostBucketBytes(c.accounted), before) << c.size;
    }
    HostMemAllocatorCommon::DefaultFreeFunc(nullptr, nullptr);

    // A 256-byte block goes back to the thread's own 256-byte allocator at
    // once (no deferred node), never into a 320 chunk; freed on another
    // thread it waits on its owner's deferred list as any foreign free.
    void* p256 = HostMemAllocatorCommon::DefaultAllocFunc(nullptr, 200, 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    auto* owner = static_cast<SlabAllocatorInternal<HostMemRegionContext>*>(
        SlabChunkOf(static_cast<uint64_t*>(p256)[-1])->owner);
    EXPECT_EQ(owner->GetElemSize(), 256u);
    auto threadSlab = [](uint32_t cls) {
        return static_cast<SlabAllocator<HostMemRegionContext>*>(
                   HostMemoryInternal::m_allocatorPool->GetTlsAllocator(0, cls))
            ->GetImpl();
    };
    EXPECT_EQ(owner, threadSlab(8));
    // Frees of this thread's blocks that other threads (earlier tests' or
    // the memory manager's own) left on its deferred list go back first:
    // the drain below would otherwise count them as well.
    owner->OrphanStateChange(false);
    uint64_t used = owner->GetUsedBlocks();
    HostMemAllocatorCommon::DefaultFreeFunc(nullptr, p256);
    EXPECT_EQ(owner->GetUsedBlocks(), used - 1);
    auto* other = threadSlab(9);
    uint64_t otherUsed = other->GetUsedBlocks();
    void* again = HostMemAllocatorCommon::DefaultAllocFunc(nullptr, 224, 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    EXPECT_EQ(again, p256);  // the thread's own last free serves it
    std::thread([&] { HostMemAllocatorCommon::DefaultFreeFunc(nullptr, again); }).join();
    EXPECT_EQ(owner->GetUsedBlocks(), used);  // deferred to the owner
    owner->OrphanStateChange(false);          // the owner's next drain
    // Fewer still if another thread deferred a free of ours meanwhile.
    EXPECT_LE(owner->GetUsedBlocks(), used - 1);
    EXPECT_EQ(other->GetUsedBlocks(), otherUsed);
}

TEST(DefaultHostCallbacks, CrossThreadFreesThroughTheHostPool)
{
    using Core::HostMemAllocatorCommon;
    std::vector<void*> blocks;
    std::thread([&] {
        for (int i = 0; i < 100; ++i) {
            blocks.push_back(HostMemAllocatorCommon::DefaultAllocFunc(nullptr, 24 + i * 40, 8,
                                                                      VK_SYSTEM_ALLOCATION_SCOPE_OBJECT));
        }
    }).join();
    for (void* p : blocks) {
        ASSERT_NE(p, nullptr);
        HostMemAllocatorCommon::DefaultFreeFunc(nullptr, p);  // owner gone: freed at once
    }
}

TEST(MmngrMetadata, RecordsComeFromTheThreadsHostAllocators)
{
    struct {
        uint64_t size, alignment;
        bool slab;
        uint64_t accounted;
    } cases[] = {{88, 0, true, 96}, {513, 0, false, 529}, {256, 0, true, 320}, {224, 0, true, 256},
                 {200, 16, false, 216}, {48, 8, true, 48}, {sizeof(MemoryRegionBulk), 64, false, sizeof(MemoryRegionBulk) + 16}};
    for (auto& c : cases) {
        uint64_t before = HostBucketBytes(c.accounted);
        void* p = c.alignment == 0 ? MmngrMetadata::AllocMetadata(c.size)
                                   : MmngrMetadata::AllocMetadataAligned(c.size, c.alignment);
        ASSERT_NE(p, nullptr);
        if (c.alignment != 0) {
            EXPECT_EQ(reinterpret_cast<uint64_t>(p) % c.alignment, 0u);
        }
        EXPECT_EQ((static_cast<uint64_t*>(p)[-1] & 7) == 1, c.slab) << c.size;
        EXPECT_EQ(HostBucketBytes(c.accounted), before + c.accounted) << c.size;
        MmngrMetadata::FreeMetadata(p);
        EXPECT_EQ(HostBucketBytes(c.accounted), before);
    }
    MmngrMetadata::FreeMetadata(nullptr);
}

// A thread that allocates small blocks with larger ones between them,
// frees half the small ones and all the large ones, takes sizes the holes
// cannot hold, frees everything and ends: its allocators hold nothing, and
// once the context's idle pass has run neither does the context.
TEST(AllocatorPool, AThreadThatFreedEverythingLeavesNothingHeldOnceIdle)
{
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    QuietPurge(ctx);
    HostPool pool(&ctx, HOST_POOL_TABLE, 15);
    using Slab = SlabAllocator<HostMemRegionContext>;
    using Heap = HostMemoryInternal::HostHeap;
    Heap* heap = nullptr;
    std::vector<Slab*> slabs;
    std::thread worker([&] {
        heap = static_cast<Heap*>(pool.GetTlsAllocator(0, HOST_HEAP_CLASS));
        for (uint32_t c = 0; c < HOST_SLAB_CLASSES; ++c) {
            slabs.push_back(static_cast<Slab*>(pool.GetTlsAllocator(0, c)));
        }
        if (heap == nullptr || std::find(slabs.begin(), slabs.end(), nullptr) != slabs.end()) {
            return;
        }
        constexpr size_t kSmall = 6000;
        auto classOf = [](size_t i) { return HostSlabClass(16 + (i * 37) % 241); };
        std::vector<void*> small(kSmall), large, medium;
        for (size_t i = 0; i < kSmall; ++i) {
            small[i] = slabs[classOf(i)]->GetImpl()->AllocateImpl();
            if (i % 16 == 0) {
                large.push_back(heap->Allocate(4096 + (i * 613) % 61440, 3));
            }
        }
        for (size_t i = 0; i < kSmall; i += 2) {
            slabs[classOf(i)]->GetImpl()->FreeImpl(small[i]);
        }
        for (void* p : large) {
            heap->Free(p);
        }
        for (size_t i = 0; i < kSmall / 4; ++i) {
            medium.push_back(heap->Allocate(300 + (i * 211) % 3800, 3));
        }
        for (size_t i = 1; i < kSmall; i += 2) {
            slabs[classOf(i)]->GetImpl()->FreeImpl(small[i]);
        }
        for (void* p : medium) {
            heap->Free(p);
        }
    });
    worker.join();  // exit: the pool's handler orphans the thread's allocators
    ASSERT_NE(heap, nullptr);
    ASSERT_EQ(slabs.size(), HOST_SLAB_CLASSES);
    auto* h = heap->GetImpl();
    EXPECT_EQ(h->GetChunkList().count, 0u);
    EXPECT_EQ(h->GetEmptyChunkBytes(), 0u);
    EXPECT_EQ(h->GetQuickBlockCount(), 0u);
    EXPECT_EQ(h->GetKeptRecordCount(), 0u);
    EXPECT_FALSE(h->HasBinHeads());
    for (uint32_t c = 0; c < HOST_SLAB_CLASSES; ++c) {
        SCOPED_TRACE(c);
        ASSERT_NE(slabs[c], nullptr);
        EXPECT_EQ(slabs[c]->GetImpl()->GetUsedBlocks(), 0u);
        EXPECT_EQ(slabs[c]->GetImpl()->GetCachedBlockCount(), 0u);
        EXPECT_EQ(slabs[c]->GetImpl()->GetSpareChunk(), nullptr);
    }
    // What they gave back waits in the hoard until the idle pass (which the
    // purge thread would run a few passes after the last allocation).
    MemoryRegionPurge& purge = ctx.GetPurge();
    purge.PurgeHandlePolicy(false);
    purge.PurgeHandlePolicy(false);
    EXPECT_EQ(purge.GetTotalRegion(), 0u);
    EXPECT_EQ(purge.GetPurgeableTotal(), 0u);
    EXPECT_EQ(purge.GetPurgeList().CountRecords(), 0u);
    EXPECT_EQ(purge.GetPurgeList().CountSpares(), 0u);
}
