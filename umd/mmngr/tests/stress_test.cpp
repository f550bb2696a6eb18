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
#include "umd/utils/containers/host_mem_allocator.h"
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
        ASSERT_EQ(slabs[t]->InitImpl(0, 0, 0, 48, 16), EC_SUCCESS);
        heaps[t].reset(new Heap(&ctx, slot));
        ASSERT_EQ(heaps[t]->Init(0, 0, 0, 16), EC_SUCCESS);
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

// The default callbacks from threads that end round after round, so that
// each round's threads inherit the slots, heaps and slabs of the last:
// blocks of every route (slab classes, cached and binned heap blocks,
// over-aligned ones) are freed by other threads, by the next round's
// threads and by their own.  Each block carries its own pattern from end
// to end while it is held: a block handed out twice, or memory given back
// while still in use, overwrites another's.
TEST(AllocatorStress, DefaultCallbacksAcrossThreadGenerationsHandOutEachBlockOnce)
{
    using Core::HostMemAllocatorCommon;
    constexpr int kThreads = 4;
    constexpr int kRounds = 4;
    constexpr int kSteps = 3000;
    struct Held {
        uint8_t* p;
        uint64_t size;
        uint8_t mark;
    };
    auto fill = [](const Held& h) { memset(h.p, h.mark, h.size); };
    auto intact = [](const Held& h) {
        for (uint64_t i = 0; i < h.size; i += 1 + i / 4) {
            if (h.p[i] != h.mark) {
                return false;
            }
        }
        return h.size == 0 || h.p[h.size - 1] == h.mark;
    };
    std::mutex qm;
    std::vector<Held> shared;
    std::atomic<int> broken{0};
    std::atomic<uint32_t> marks{1};
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                std::mt19937 rng(static_cast<unsigned>(round * 131 + t));
                std::vector<Held> mine;
                auto release = [&](const Held& h) {
                    if (!intact(h)) {
                        ++broken;
                    }
                    HostMemAllocatorCommon::DefaultFreeFunc(nullptr, h.p);
                };
                for (int i = 0; i < kSteps; ++i) {
                    static const uint64_t aligns[] = {1, 8, 8, 8, 16, 64, 4096};
                    uint64_t size = rng() % 4 == 0 ? rng() % 12000 : rng() % 700;
                    uint64_t align = aligns[rng() % 7];
                    void* p = HostMemAllocatorCommon::DefaultAllocFunc(nullptr, size, align,
                                                                        VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
                    if (p == nullptr || reinterpret_cast<uint64_t>(p) % align != 0) {
                        ++broken;
                        continue;
                    }
                    Held h{static_cast<uint8_t*>(p), size, static_cast<uint8_t>(marks.fetch_add(1) % 255 + 1)};
                    fill(h);
                    if (rng() % 3 == 0) {
                        std::lock_guard<std::mutex> lock(qm);
                        shared.push_back(h);
                    } else {
                        mine.push_back(h);
                    }
                    if (!mine.empty() && rng() % 2 == 0) {
                        size_t k = rng() % mine.size();
                        release(mine[k]);
                        mine[k] = mine.back();
                        mine.pop_back();
                    }
                    Held other{nullptr, 0, 0};
                    {
                        std::lock_guard<std::mutex> lock(qm);
                        if (shared.size() > 64 || (!shared.empty() && rng() % 4 == 0)) {
                            size_t k = rng() % shared.size();
                            other = shared[k];
                            shared[k] = shared.back();
                            shared.pop_back();
                        }
                    }
                    if (other.p != nullptr) {
                        release(other);
                    }
                }
                // Half of what is left outlives this thread.
                for (size_t k = 0; k < mine.size(); ++k) {
                    if (k % 2 == 0) {
                        release(mine[k]);
                    } else {
                        std::lock_guard<std::mutex> lock(qm);
                        shared.push_back(mine[k]);
                    }
                }
            });
        }
        for (std::thread& th : threads) {
            th.join();
        }
    }
    for (const Held& h : shared) {
        if (!intact(h)) {
            ++broken;
        }
        HostMemAllocatorCommon::DefaultFreeFunc(nullptr, h.p);
    }
    EXPECT_EQ(broken.load(), 0);
}
