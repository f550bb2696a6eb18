// A free another thread could only park under the owner's mutex (no
// deferred node to be had), then the owner's drain with that mutex held:
// the drain must not take the mutex a second time.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "umd/mmngr/mmngr_growable.h"
#include "umd/mmngr/mmngr_heap.h"
#include "umd/mmngr/mmngr_slab.h"
#include "umd/mmngr/tests/mmngr_test_device.h"
#include "umd/utils/testsupport/workers.h"

using namespace Mmngr;

namespace {

using HostSlab = SlabAllocatorInternal<HostMemRegionContext>;
using HostHeap = HeapAllocator<HostMemRegionContext, RawMetadata>;
using DevContext = MemoryRegionContext<DevMemBackend, RawMetadata>;
using DevGrowable = GrowableAllocator<DevContext, RawMetadata>;

// Frees on a thread of its own, with the deferred node refused so the
// block is parked for the owner, which stays alive throughout.
void ParkedForeignFree(const std::function<void()>& freeCall)
{
    // The join means the block is already parked when this returns, so the drain that follows
    // can't race with the free. The last call clears the refusal, in case the free didn't use it
    // up.
    std::thread([&] {
        MmngrLLlistFailNextAllocs(1);
        freeCall();
        MmngrLLlistFailNextAllocs(0);
    }).join();
}

}  // namespace

TEST(OrphanStateChange, DrainsAParkedForeignFreeWithoutTakingItsMutexTwice)
{
    struct Case {
        const char* allocator;
        // Sets up, parks one foreign free, and hands back the owner's drain
        // and the count that must drop by one after it.
        std::function<void(std::function<void()>&, std::function<uint64_t()>&, std::function<void()>&)> run;
    };
    // The contexts and backend are declared before the allocators built on them, and so are
    // destroyed after them.
    HostMemRegionContext host(GetHostMemBackend(), 0);
    TestDevice dev;
    DevMemBackend backend(&dev.memory);
    DevContext devContext(&backend, 0);
    const int32_t mySlot = MmngrTls::GetAllocatorTlsIndex();

    // Each pair shares a context: the owner has this thread's slot, while the other, with slot -1,
    // serves as the allocator the foreign thread frees through.
    auto slabOwner = std::make_unique<HostSlab>(&host, mySlot);
    auto slabOther = std::make_unique<HostSlab>(&host, -1);
    auto heapOwner = std::make_unique<HostHeap>(&host, mySlot);
    auto heapOther = std::make_unique<HostHeap>(&host, -1);
    auto growOwner = std::make_unique<DevGrowable>(&devContext, mySlot);
    auto growOther = std::make_unique<DevGrowable>(&devContext, -1);
    MemoryHandle grown;

    const Case cases[] = {
        {"slab",
         [&](auto& drain, auto& used, auto& done) {
             ASSERT_EQ(slabOwner->InitImpl(0, 0, 0, 48, 16), EC_SUCCESS);
             ASSERT_EQ(slabOther->InitImpl(0, 0, 0, 48, 16), EC_SUCCESS);
             // Stays allocated across the drain, so the count goes from 2 to 1 and the drain
             // doesn't empty the owner.
             void* keep = slabOwner->AllocateImpl();
             void* block = slabOwner->AllocateImpl();
             ASSERT_NE(block, nullptr);
             ParkedForeignFree([&] { slabOther->FreeImpl(block); });
             drain = [&] { slabOwner->OrphanStateChange(false); };
             used = [&] { return slabOwner->GetUsedBlocks(); };
             // keep is captured by value because it is a local of this lambda, and done runs after
             // the lambda has returned. The block goes back before its owner is terminated.
             done = [&, keep] {
                 slabOwner->FreeImpl(keep);
                 slabOwner->TerminateImpl();
                 slabOther->TerminateImpl();
             };
         }},
        {"heap",
         [&](auto& drain, auto& used, auto& done) {
             ASSERT_EQ(heapOwner->Init(0, 0, 0, 16), EC_SUCCESS);
             ASSERT_EQ(heapOther->Init(0, 0, 0, 16), EC_SUCCESS);
             void* keep = heapOwner->Allocate(3000, 3);
             void* block = heapOwner->Allocate(3000, 3);
             ASSERT_NE(block, nullptr);
             ParkedForeignFree([&] { heapOther->Free(block); });
             drain = [&] { heapOwner->GetImpl()->OrphanStateChange(false); };
             used = [&] { return heapOwner->GetImpl()->GetLiveCount(); };
             done = [&, keep] {
                 heapOwner->Free(keep);
                 heapOwner->Terminate();
                 heapOther->Terminate();
             };
         }},
        {"growable",
         [&](auto& drain, auto& used, auto& done) {
             ASSERT_EQ(growOwner->Init(14, 1, 3), EC_SUCCESS);
             ASSERT_EQ(growOther->Init(14, 1, 3), EC_SUCCESS);
             ASSERT_EQ(growOwner->Allocate(grown, 5000, 5000), EC_SUCCESS);
             ParkedForeignFree([&] { growOther->Free(grown); });
             drain = [&] { growOwner->GetImpl()->OrphanStateChange(false); };
             // Counts chunks rather than blocks. Nothing else is allocated here, so the drain has
             // to give back the whole chunk of the one allocation for the count to drop.
             used = [&] { return growOwner->GetImpl()->GetChunkCount(); };
             done = [&] {
                 growOwner->Terminate();
                 growOther->Terminate();
             };
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.allocator);
        std::function<void()> drain;
        std::function<uint64_t()> used;
        std::function<void()> done;
        c.run(drain, used, done);
        // An ASSERT inside a case returns from that case's lambda only, which can leave drain and
        // used empty, and calling an empty std::function throws.
        ASSERT_FALSE(HasFatalFailure());
        // Read after the foreign free: a parked block still counts as used until the owner drains
        // it.
        uint64_t before = used();
        // Taking a mutex already held would hang rather than fail, so the drain runs under a time
        // limit.
        TestSupport::FinishesWithin("the owner's drain after a parked foreign free", drain);
        // Returning in time isn't enough: a drain that skipped the parked block would do that too,
        // and only the count tells them apart.
        EXPECT_EQ(used(), before - 1) << "the parked block went back";
        done();
    }
}
