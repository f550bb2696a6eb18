#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "umd/mmngr/mmngr_heap.h"
#include "umd/mmngr/mmngr_slab.h"
#include "umd/utils/testsupport/workers.h"

using namespace Mmngr;

// Eight threads allocate from their own slab and heap and free each other's
// blocks while the owners keep allocating; some deferred nodes fail on the
// way.  At the end every allocator's own counts must be back to zero.
TEST(AllocatorStress, CrossThreadFreesLoseNothing)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 3000;
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    using Slab = SlabAllocatorInternal<HostMemRegionContext>;
    using Heap = HeapAllocator<HostMemRegionContext, RawMetadata>;
    std::vector<std::unique_ptr<Slab>> slabs(kThreads);
    std::vector<std::unique_ptr<Heap>> heaps(kThreads);

    std::mutex qm;
    std::vector<std::pair<void*, bool>> queue;  // block, from a slab
    // One rendezvous for both meeting points: a worker that stops at a
    // failed assertion abandons it, so the others are released at once.
    TestSupport::Rendezvous meet(kThreads);
    std::atomic<int> done{0};

    auto body = [&](int t) {
        int32_t slot = MmngrTls::GetAllocatorTlsIndex();
        slabs[t].reset(new Slab(&ctx, slot));
        ASSERT_EQ(slabs[t]->InitImpl(0, 0, 0, 48, 16), MMNGR_SUCCESS);
        heaps[t].reset(new Heap(&ctx, slot));
        ASSERT_EQ(heaps[t]->Init(0, 0, 0, 16), MMNGR_SUCCESS);
        std::mt19937 rng(static_cast<unsigned>(t * 7919 + 1));
        std::vector<std::pair<void*, bool>> mine;
        for (int i = 0; i < kRounds; ++i) {
            bool fromSlab = (rng() % 2) == 0;
            void* p = fromSlab ? slabs[t]->AllocateImpl() : heaps[t]->Allocate(64 + rng() % 4000, rng() % 7);
            ASSERT_NE(p, nullptr);
            memset(p, t, fromSlab ? 48 : 64);
            if (rng() % 4 == 0) {
                mine.push_back({p, fromSlab});
            } else {
                std::lock_guard<std::mutex> lock(qm);
                queue.push_back({p, fromSlab});
            }
            if (t == 0 && i % 97 == 0) {
                MmngrLLlistFailNextAllocs(2);
            }
            // Free someone's block through this thread's allocators.
            std::pair<void*, bool> victim{nullptr, false};
            {
                std::lock_guard<std::mutex> lock(qm);
                if (!queue.empty()) {
                    size_t k = rng() % queue.size();
                    victim = queue[k];
                    queue[k] = queue.back();
                    queue.pop_back();
                }
            }
            if (victim.first != nullptr) {
                if (victim.second) {
                    slabs[t]->FreeImpl(victim.first);
                } else {
                    heaps[t]->Free(victim.first);
                }
            }
            if (!mine.empty() && rng() % 3 == 0) {
                auto own = mine.back();
                mine.pop_back();
                if (own.second) {
                    slabs[t]->FreeImpl(own.first);
                } else {
                    heaps[t]->Free(own.first);
                }
            }
        }
        for (auto& own : mine) {
            if (own.second) {
                slabs[t]->FreeImpl(own.first);
            } else {
                heaps[t]->Free(own.first);
            }
        }
        if (++done == kThreads) {
            MmngrLLlistFailNextAllocs(0);
        }
        // Whoever finishes takes what is left in the queue.
        for (;;) {
            std::pair<void*, bool> victim{nullptr, false};
            {
                std::lock_guard<std::mutex> lock(qm);
                if (queue.empty()) {
                    break;
                }
                victim = queue.back();
                queue.pop_back();
            }
            if (victim.second) {
                slabs[t]->FreeImpl(victim.first);
            } else {
                heaps[t]->Free(victim.first);
            }
        }
        if (!meet.Wait()) {
            return;
        }
        // What the pool does when a thread exits: drain the pending frees.
        slabs[t]->OrphanStateChange(true);
        heaps[t]->GetImpl()->OrphanStateChange(true);
        (void)meet.Wait();
    };
    TestSupport::RunWorkers(kThreads, [&](unsigned t) { body(static_cast<int>(t)); }, &meet);
    MmngrLLlistFailNextAllocs(0);
    ASSERT_FALSE(HasFatalFailure());
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(slabs[t]->GetUsedBlocks(), 0u) << t;
        EXPECT_EQ(slabs[t]->GetChunkList().count, 0u) << t;
        EXPECT_EQ(heaps[t]->GetImpl()->GetLiveCount(), 0u) << t;
        EXPECT_EQ(heaps[t]->GetImpl()->GetChunkList().count, 0u) << t;
        slabs[t]->TerminateImpl();
        heaps[t]->Terminate();
    }
}
