#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "umd/mmngr/dev_mem_types.h"
#include "umd/mmngr/mmngr_pool.h"
#include "umd/mmngr/tests/mmngr_test_device.h"

using namespace Mmngr;

// The device stack as a Vulkan device builds it: backend, device region
// context with its records in the metadata store, and a pool of heap,
// slab, chain and growable rows.
TEST(DeviceAllocatorPool, AllocatesThroughEveryRowKind)
{
    TestDevice dev;
    size_t live = KmdModelAllocationCount();
    {
        DevMemBackend backend(&dev.memory);
        DevMemRegionContext ctx(&backend, 0);
        const AllocatorParam table[] = {
            {ALLOCATOR_HEAP, 0, MemoryInfo{Core::DEV_MEM_TYPE_COHERENT, 1, 3}, 0, 16, 0},
            {ALLOCATOR_SLAB, 0, MemoryInfo{Core::DEV_MEM_TYPE_SEMAPHORE, 2, 0x33}, 3, 0, 64},
            {ALLOCATOR_CHAIN, 0, MemoryInfo{Core::DEV_MEM_TYPE_CMD_SMALL, 1, 3}, 0, 12, 0},
            {ALLOCATOR_GROWABLE, 0, MemoryInfo{Core::DEV_MEM_TYPE_CMD_GROWABLE, 1, 3}, 0, 0, 0},
        };
        DevMemAllocatorPool pool(&ctx, table, 4);

        auto* heap = static_cast<HeapAllocator<DevMemRegionContext, MmngrMetadata>*>(
            pool.GetTlsAllocator(Core::DEV_MEM_TYPE_COHERENT, 0));
        ASSERT_NE(heap, nullptr);
        MemoryHandle h;
        ASSERT_EQ(heap->Allocate(h, 1000, 8), EC_SUCCESS);
        EXPECT_EQ(h.gpuAddr % 256, 0u);
        EXPECT_EQ(h.size, 1000u);

        auto* slab = static_cast<SlabAllocator<DevMemRegionContext>*>(
            pool.GetTlsAllocator(Core::DEV_MEM_TYPE_SEMAPHORE, 0));
        ASSERT_NE(slab, nullptr);
        MemoryHandle s;
        ASSERT_EQ(slab->GetImpl()->AllocateImpl(s), EC_SUCCESS);
        EXPECT_EQ(s.gpuAddr % 64, 0u);
        EXPECT_EQ(s.cpuAddr, s.gpuAddr);  // properties 2: CPU-visible
        *reinterpret_cast<volatile uint64_t*>(s.cpuAddr) = 7;

        // Small-page chain segments: one bulk, its records from the
        // metadata store's heap (64-byte aligned).
        auto* chain = static_cast<ChainAllocator<DevMemRegionContext, MmngrMetadata>*>(
            pool.GetTlsAllocator(Core::DEV_MEM_TYPE_CMD_SMALL, 0));
        ASSERT_NE(chain, nullptr);
        uint64_t a = chain->GetImpl()->AllocateDevMemImpl(100, 6);
        ASSERT_NE(a, 0u);
        EXPECT_EQ(a % 64, 0u);
        MemoryRegion* seg = chain->GetImpl()->GetCurrentChain()->segments.Front().region;
        MemoryRegionBulk* bulk = MemoryRegionBulk::FromOwnerWord(seg->ownerWord);
        ASSERT_NE(bulk, nullptr);
        EXPECT_EQ(reinterpret_cast<uint64_t>(bulk) % 64, 0u);

        auto* growable = static_cast<GrowableAllocator<DevMemRegionContext, MmngrMetadata>*>(
            pool.GetTlsAllocator(Core::DEV_MEM_TYPE_CMD_GROWABLE, 0));
        ASSERT_NE(growable, nullptr);
        MemoryHandle g;
        ASSERT_EQ(growable->Allocate(g, 64 * 1024, 64 * 1024), EC_SUCCESS);
        EXPECT_EQ(g.size, 64u * 1024u);

        // Another thread frees into this thread's heap: deferred, drained
        // at the next miss.
        std::thread([&] {
            auto* theirs = static_cast<HeapAllocator<DevMemRegionContext, MmngrMetadata>*>(
                pool.GetTlsAllocator(Core::DEV_MEM_TYPE_COHERENT, 0));
            ASSERT_NE(theirs, nullptr);
            EXPECT_NE(theirs, heap);
            theirs->Free(h);
        }).join();
        EXPECT_EQ(heap->GetImpl()->GetLiveCount(), 1u);
        heap->GetImpl()->OrphanStateChange(false);
        EXPECT_EQ(heap->GetImpl()->GetLiveCount(), 0u);

        slab->GetImpl()->FreeImpl(s);
        growable->Free(g);
        ctx.TermPurgeThread();
    }
    EXPECT_EQ(KmdModelAllocationCount(), live);  // pool and context gave everything back
}
