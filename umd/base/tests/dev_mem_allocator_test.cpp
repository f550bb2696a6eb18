// The kernel context's allocator of 64-byte GPU-visible blocks: per-thread
// slabs of the memory manager over the context's device region context, on
// the emulated kernel device.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kmd/kmd_model.h"
#include "umd/base/dev_mem_allocator.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/base/tests/counting_host.h"
#include "umd/base/tests/kernel_fixture.h"
#include "umd/mmngr/mmngr_tls.h"

// The test binary is linked with malloc wrapped, so that a thread can be
// refused the C-heap record of its memory-manager slot.
namespace {
thread_local bool t_refuseMalloc = false;
}
extern "C" void* __real_malloc(size_t size);
extern "C" void* __wrap_malloc(size_t size)
{
    return t_refuseMalloc ? nullptr : __real_malloc(size);
}

namespace {

using SlabImpl = Mmngr::SlabAllocatorInternal<Mmngr::DevMemRegionContext>;


SlabImpl* SlabOf(const Mmngr::MemoryHandle& handle)
{
    return static_cast<SlabImpl*>(handle.allocator);
}

TEST_F(KernelFixture, BlocksAreCpuMappedGpuMemoryInPages)
{
    size_t kernelAllocations = KmdModelAllocationCount();
    size_t allocCommands = kmdLog.Count(Kmd::CMD_MEM_ALLOC);

    Mmngr::MemoryHandle first;
    ASSERT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_SEMAPHORE, first), 0u);
    EXPECT_EQ(first.size, 64u);
    EXPECT_EQ(first.gpuAddr % 64, 0u);
    EXPECT_EQ(first.cpuAddr, first.gpuAddr);  // mapped for the CPU at allocation
    EXPECT_EQ(first.context, allocator.GetDevMemCtx());
    ASSERT_NE(first.region, nullptr);
    EXPECT_EQ(first.region->memType, Core::DEV_MEM_TYPE_SEMAPHORE);
    EXPECT_EQ(first.region->properties, 2u);
    EXPECT_EQ(first.region->flags, 0x33u);
    Kmd::MemAlloc record = {};
    ASSERT_TRUE(kmdLog.LastRecord(Kmd::CMD_MEM_ALLOC, &record, sizeof(record)));
    EXPECT_EQ(record.mode, 2u);
    EXPECT_EQ(record.attrFlags, 0x33u);
    *reinterpret_cast<volatile uint64_t*>(first.cpuAddr) = 0x1122334455667788ULL;
    EXPECT_EQ(*reinterpret_cast<volatile uint64_t*>(first.cpuAddr), 0x1122334455667788ULL);

    // A 4 KiB page holds 64 blocks: the 65th takes a second page.
    std::vector<Mmngr::MemoryHandle> handles(1, first);
    for (int i = 1; i < 65; ++i) {
        Mmngr::MemoryHandle handle;
        ASSERT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_SEMAPHORE, handle), 0u);
        EXPECT_EQ(handle.allocator, first.allocator);  // the same thread's slab
        handles.push_back(handle);
    }
    std::set<uint64_t> blocks;
    for (const auto& h : handles) {
        blocks.insert(h.gpuAddr);
    }
    EXPECT_EQ(blocks.size(), 65u);
    for (auto it = std::next(blocks.begin()); it != blocks.end(); ++it) {
        EXPECT_GE(*it - *std::prev(it), 64u) << "blocks overlap";
    }
    EXPECT_EQ(kmdLog.Count(Kmd::CMD_MEM_ALLOC) - allocCommands, 2u);
    EXPECT_EQ(SlabOf(first)->GetUsedBlocks(), 65u);

    for (auto& h : handles) {
        allocator.Free(Core::DEV_MEM_TYPE_SEMAPHORE, h);
        EXPECT_EQ(h.block, nullptr);  // the record is cleared
    }
    EXPECT_EQ(SlabOf(first)->GetUsedBlocks(), 0u);
    allocator.Free(Core::DEV_MEM_TYPE_SEMAPHORE, handles[0]);  // a second free finds nothing
    EXPECT_EQ(SlabOf(first)->GetUsedBlocks(), 0u);

    // Blocks still out at Destroy go back with their pages; a second
    // Destroy (the fixture's) finds nothing left.
    Mmngr::MemoryHandle kept;
    ASSERT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_SEMAPHORE, kept), 0u);
    allocator.Destroy();
    EXPECT_EQ(allocator.GetDevMemBackend(), nullptr);
    EXPECT_EQ(allocator.GetDevMemCtx(), nullptr);
    EXPECT_EQ(KmdModelAllocationCount(), kernelAllocations);
    EXPECT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_SEMAPHORE, kept), 1u);
}

TEST_F(KernelFixture, OnlyTheSemaphoreTypeHasBlocks)
{
    Mmngr::MemoryHandle held;
    ASSERT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_SEMAPHORE, held), 0u);
    // 284 would alias type 28 if it were cut to the pool's 8-bit type.
    for (Core::DevMemTypes type : {0u, 27u, 29u, 43u, 284u}) {
        Mmngr::MemoryHandle handle;
        EXPECT_EQ(allocator.Alloc(type, handle), 1u) << type;
        EXPECT_EQ(handle.block, nullptr) << type;
        Mmngr::MemoryHandle copy = held;
        allocator.Free(type, copy);
        EXPECT_EQ(SlabOf(held)->GetUsedBlocks(), 1u) << type;
    }
    allocator.Free(Core::DEV_MEM_TYPE_SEMAPHORE, held);

    Base::DevMemAllocator empty;
    Mmngr::MemoryHandle handle;
    EXPECT_EQ(empty.Alloc(Core::DEV_MEM_TYPE_SEMAPHORE, handle), 1u);
    empty.Free(Core::DEV_MEM_TYPE_SEMAPHORE, handle);
    EXPECT_EQ(empty.GetDevMemBackend(), nullptr);
    EXPECT_EQ(empty.GetDevMemCtx(), nullptr);
    empty.Destroy();
}

// One owner thread allocates a block and another thread frees it, while the
// owner lives (queued for the owner, who drains the queue when it ends) or
// after it has ended (released at once). Gives the owner's slot and whether
// that slot read as alive once the free was done.
struct CrossFree {
    SlabImpl* slab = nullptr;
    int32_t ownerSlot = -1;
    bool slotAliveAfterFree = false;
};

CrossFree FreeAcross(Base::DevMemAllocator& allocator, bool ownerAlive)
{
    CrossFree seen;
    std::mutex lock;
    std::condition_variable changed;
    bool allocated = false;
    bool freed = false;
    Mmngr::MemoryHandle theirs;
    uint32_t result = 1;
    std::thread owner([&] {
        result = allocator.Alloc(Core::DEV_MEM_TYPE_SEMAPHORE, theirs);
        std::unique_lock<std::mutex> guard(lock);
        seen.ownerSlot = Mmngr::MmngrTls::GetAllocatorTlsIndex();
        allocated = true;
        changed.notify_all();
        if (ownerAlive) {
            changed.wait(guard, [&] { return freed; });
        }
    });
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return allocated; });
    }
    if (result != 0) {
        ADD_FAILURE() << "the owner got no block";
        owner.join();
        return seen;
    }
    seen.slab = SlabOf(theirs);
    if (!ownerAlive) {
        owner.join();
    }
    allocator.Free(Core::DEV_MEM_TYPE_SEMAPHORE, theirs);
    seen.slotAliveAfterFree = Mmngr::MmngrTls::IsThreadAlive(seen.ownerSlot);
    {
        std::lock_guard<std::mutex> guard(lock);
        freed = true;
        changed.notify_all();
    }
    if (ownerAlive) {
        owner.join();
    }
    return seen;
}

TEST_F(KernelFixture, ThreadsHaveTheirOwnSlabsAndFreeAcross)
{
    Mmngr::MemoryHandle mine;
    ASSERT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_SEMAPHORE, mine), 0u);

    CrossFree alive = FreeAcross(allocator, true);
    ASSERT_NE(alive.slab, nullptr);
    EXPECT_NE(alive.slab, SlabOf(mine));
    EXPECT_TRUE(alive.slotAliveAfterFree);
    EXPECT_EQ(alive.slab->GetUsedBlocks(), 0u);  // drained at the owner's exit

    // An ended owner's slot is recycled, and the next thread to start inherits
    // its slabs: a block freed while that newcomer holds the slot is rightly
    // queued for it. The memory manager's own threads (the purge thread this
    // test's first allocation started) may take the slot at any moment, so
    // only a free after which the slot still reads as ended shows the release
    // at once; a slot that was taken cannot be taken again while its thread
    // lives, so the next owner gets another slot and a few tries suffice.
    bool sawEndedOwner = false;
    for (int attempt = 0; attempt < 8 && !sawEndedOwner; ++attempt) {
        CrossFree ended = FreeAcross(allocator, false);
        ASSERT_NE(ended.slab, nullptr);
        EXPECT_NE(ended.slab, SlabOf(mine));
        if (!ended.slotAliveAfterFree) {
            sawEndedOwner = true;
            EXPECT_EQ(ended.slab->GetUsedBlocks(), 0u) << "slot " << ended.ownerSlot;
        }
    }
    EXPECT_TRUE(sawEndedOwner) << "every ended owner's slot was taken by another thread";
    EXPECT_EQ(SlabOf(mine)->GetUsedBlocks(), 1u);
    allocator.Free(Core::DEV_MEM_TYPE_SEMAPHORE, mine);
}

TEST_F(KernelFixture, ThreadWithoutSlotGetsNoBlock)
{
    uint32_t refused = 0;
    uint32_t later = 1;
    Mmngr::MemoryHandle handle;
    std::thread worker([&] {
        // The thread's first request needs its slot record from the C heap.
        t_refuseMalloc = true;
        refused = allocator.Alloc(Core::DEV_MEM_TYPE_SEMAPHORE, handle);
        t_refuseMalloc = false;
        EXPECT_EQ(handle.block, nullptr);
        later = allocator.Alloc(Core::DEV_MEM_TYPE_SEMAPHORE, handle);
        allocator.Free(Core::DEV_MEM_TYPE_SEMAPHORE, handle);
    });
    worker.join();
    EXPECT_EQ(refused, 1u);
    EXPECT_EQ(later, 0u);
}

TEST_F(KernelFixture, FailedInitLeavesOnlyWhatItMade)
{
    // Backend, region context and pool are made in that order.
    for (int made = 0; made < 3; ++made) {
        CountingHost host;
        Base::DevMemAllocator partial(host.allocator);
        host.FailAfter(made);
        EXPECT_EQ(partial.Init(&memory), 1u) << made;
        EXPECT_EQ(host.Live(), made);
        EXPECT_EQ(partial.GetDevMemBackend() != nullptr, made >= 1) << made;
        EXPECT_EQ(partial.GetDevMemCtx() != nullptr, made >= 2) << made;
        Mmngr::MemoryHandle handle;
        EXPECT_EQ(partial.Alloc(Core::DEV_MEM_TYPE_SEMAPHORE, handle), 1u) << made;
        partial.Destroy();
        EXPECT_EQ(host.Live(), 0) << made;
        EXPECT_EQ(partial.GetDevMemBackend(), nullptr);
        EXPECT_EQ(partial.GetDevMemCtx(), nullptr);
    }

    CountingHost host;
    {
        Base::DevMemAllocator whole(host.allocator);
        ASSERT_EQ(whole.Init(&memory), 0u);
        EXPECT_EQ(host.Live(), 3);
        EXPECT_EQ(whole.GetDevMemCtx()->GetBackend(), whole.GetDevMemBackend());
        EXPECT_EQ(whole.GetDevMemBackend()->GetBaseMemory(), &memory);
        EXPECT_EQ(whole.Init(&memory), 1u);  // built once
        EXPECT_EQ(host.Live(), 3);
        Mmngr::MemoryHandle handle;
        EXPECT_EQ(whole.Alloc(Core::DEV_MEM_TYPE_SEMAPHORE, handle), 0u);
        whole.Free(Core::DEV_MEM_TYPE_SEMAPHORE, handle);
    }  // the destructor destroys
    EXPECT_EQ(host.Live(), 0);
}

TEST_F(KernelFixture, OutOfKernelMemoryIsReported)
{
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, 1, ENOMEM);
    Mmngr::MemoryHandle handle;
    EXPECT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_SEMAPHORE, handle), 1u);
    EXPECT_EQ(handle.block, nullptr);
    EXPECT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_SEMAPHORE, handle), 0u);
    allocator.Free(Core::DEV_MEM_TYPE_SEMAPHORE, handle);
}

}  // namespace
