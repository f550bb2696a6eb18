#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "umd/mmngr/memory_backend.h"
#include "umd/mmngr/memory_hoard.h"
#include "umd/mmngr/memory_region_context.h"
#include "umd/mmngr/tests/mmngr_test_helpers.h"
#include "umd/mmngr/tests/purge_records.h"

using namespace Mmngr;

namespace {
using BulkPtr = std::unique_ptr<MemoryRegionBulk, BulkDeleter>;
BulkPtr MakeBulk(uint64_t base)
{
    void* mem = aligned_alloc(64, sizeof(MemoryRegionBulk));
    return BulkPtr(new (mem) MemoryRegionBulk(base, base, 64 * 4096, MemoryInfo{Core::DEV_MEM_TYPE_CMD_SMALL, 1, 3}));
}
}  // namespace

TEST(SmallPageHoard, GivesUpAWhollyFreeBulkOnlyBeyondAThousandOthers)
{
    for (int others : {1000, 1001}) {
        SmallPageHoard hoard;
        std::vector<BulkPtr> bulks;
        for (int i = 0; i < others; ++i) {
            bulks.push_back(MakeBulk(0x10000000 + i * 0x40000ULL));
            hoard.PutFreshBulk(bulks.back().get());
        }
        BulkPtr mine = MakeBulk(0x1000);
        mine->GetMasterRegion()->slabSlot = 77;
        hoard.PutFreshBulk(mine.get());
        MemoryRegion* sub = hoard.GetOne();
        ASSERT_EQ(sub, mine->GetRegion(0));
        HoardInfo info{30, 0, 0, 0};
        hoard.PutOne(sub, info);
        if (others == 1000) {
            EXPECT_EQ(info.hoardSlot, 0);
            EXPECT_EQ(hoard.GetBulkCount(), 1001u);
            EXPECT_EQ(hoard.GetOne(), mine->GetRegion(0));  // back at the front
        } else {
            EXPECT_EQ(info.hoardSlot, -1);
            EXPECT_EQ(info.sizeClass, 0u);
            EXPECT_EQ(info.regionSlot, 77u);
            EXPECT_EQ(hoard.GetBulkCount(), 1001u);
        }
        hoard.Drop();
    }
}

TEST(SmallPageHoard, EmptyHoardAndExhaustedSingleBulk)
{
    SmallPageHoard hoard;
    EXPECT_EQ(hoard.GetOne(), nullptr);
    BulkPtr bulk = MakeBulk(0x1000);
    hoard.PutFreshBulk(bulk.get());
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(hoard.GetOne(), bulk->GetRegion(i));
    }
    EXPECT_EQ(hoard.GetOne(), nullptr);
    EXPECT_EQ(hoard.GetBulkCount(), 1u);
    hoard.Drop();
}

TEST(MmngrLLPurgelist, ReleaseAndRefreshWalks)
{
    MmngrLLPurgelist<HoardInfo> list;
    ASSERT_EQ(list.Init(HoardInfo{0, 0, 0, 0}), EC_SUCCESS);
    for (uint32_t i = 1; i <= 5; ++i) {
        ASSERT_EQ(list.AtomicPushBack(HoardInfo{i, 0, 0, i}), EC_SUCCESS);
    }
    // Refresh drops stale records but never the last node.
    std::vector<uint32_t> seen;
    list.RefreshNodes([&](HoardInfo& r) {
        seen.push_back(r.regionSlot);
        return r.regionSlot % 2 == 0;
    });
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(list.CountRecords(), 3u);  // 1, 3, 5

    // Release from the front while accepted; the tail stays.
    seen.clear();
    list.ReleaseNodes(
        [&](HoardInfo& r) {
            seen.push_back(r.regionSlot);
            return true;
        },
        true);
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(list.CountRecords(), 1u);

    // One record left: kept when asked to, released otherwise.
    list.ReleaseNodes([](HoardInfo&) { return true; }, true);
    EXPECT_EQ(list.CountRecords(), 1u);
    list.ReleaseNodes([](HoardInfo&) { return false; }, false);
    EXPECT_EQ(list.CountRecords(), 1u);
    list.ReleaseNodes([](HoardInfo&) { return true; }, false);
    EXPECT_EQ(list.CountRecords(), 0u);
    EXPECT_EQ(list.GetTail(), list.GetHead());
    ASSERT_EQ(list.AtomicPushBack(HoardInfo{9, 0, 0, 9}), EC_SUCCESS);
    EXPECT_EQ(list.CountRecords(), 1u);

    MmngrLLPurgelist<HoardInfo> uninitialised;
    EXPECT_EQ(uninitialised.AtomicPushBack(HoardInfo{}), EC_FAILURE);
}

TEST(MmngrLLPurgelist, AppendsDuringConsumptionAreNeverLost)
{
    MmngrLLPurgelist<HoardInfo> list;
    ASSERT_EQ(list.Init(HoardInfo{0, 0, 0, 0}), EC_SUCCESS);
    constexpr uint32_t kThreads = 4;
    constexpr uint32_t kPer = 3000;
    std::atomic<uint32_t> done{0};
    std::vector<std::thread> producers;
    for (uint32_t t = 0; t < kThreads; ++t) {
        producers.emplace_back([&, t] {
            for (uint32_t i = 0; i < kPer; ++i) {
                // Counted done even when a push fails, or the consumer
                // below would wait for ever.
                if (list.AtomicPushBack(HoardInfo{t, 0, 0, t * kPer + i}) != EC_SUCCESS) {
                    ADD_FAILURE() << "push " << i << " of producer " << t << " failed";
                    break;
                }
            }
            ++done;
        });
    }
    // Removed nodes carry the next appends: a node reused while an append
    // or the walk still held it would lose a record or deliver one twice.
    uint64_t consumed = 0;
    std::vector<uint8_t> seen(kThreads * kPer, 0);
    auto take = [&](HoardInfo& r) {
        ++consumed;
        if (r.regionSlot < seen.size() && seen[r.regionSlot]++ != 0) {
            ADD_FAILURE() << "record " << r.regionSlot << " delivered twice";
        }
        return true;
    };
    // Refresh walks, which unlink records from the middle, alternate with
    // release walks.
    auto takeOdd = [&](HoardInfo& r) { return r.regionSlot % 2 == 1 && take(r); };
    while (done.load() < kThreads) {
        list.RefreshNodes(takeOdd);
        list.ReleaseNodes(take, false);
    }
    for (auto& th : producers) {
        th.join();
    }
    for (int i = 0; i < 3; ++i) {
        list.ReleaseNodes(take, false);
    }
    EXPECT_EQ(consumed, uint64_t{kThreads} * kPer);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(kThreads * kPer));
    EXPECT_EQ(list.CountRecords(), 0u);
}

TEST(MmngrLLPurgelist, RemovedNodesCarryTheNextRecords)
{
    // Spare nodes are kept per processor: stay on one for the test.
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    struct Restore {
        cpu_set_t set;
        ~Restore() { (void)sched_setaffinity(0, sizeof(set), &set); }
    } restore{saved};

    MmngrLLPurgelist<HoardInfo> list;
    ASSERT_EQ(list.Init(HoardInfo{0, 0, 0, 0}), EC_SUCCESS);
    std::set<const void*> removed;
    for (uint32_t i = 1; i <= 4; ++i) {
        ASSERT_EQ(list.AtomicPushBack(HoardInfo{i, 0, 0, i}), EC_SUCCESS);
        if (i < 4) {
            removed.insert(list.GetTail());
        }
    }
    list.RefreshNodes([](HoardInfo&) { return true; });   // all but the last
    ASSERT_EQ(list.CountRecords(), 1u);
    for (uint32_t i = 5; i <= 7; ++i) {
        ASSERT_EQ(list.AtomicPushBack(HoardInfo{i, 0, 0, i}), EC_SUCCESS);
        EXPECT_EQ(removed.count(list.GetTail()), 1u) << "record " << i << " in a new node";
        EXPECT_EQ(list.GetTail()->record.regionSlot, i);
        EXPECT_EQ(list.GetTail()->next.load(), nullptr);
    }
    std::vector<uint32_t> order;
    list.ReleaseNodes(
        [&](HoardInfo& r) {
            order.push_back(r.regionSlot);
            return true;
        },
        false);
    EXPECT_EQ(order, (std::vector<uint32_t>{4, 5, 6}));
}

namespace {
// A purge over host regions whose thread is stopped, so that the test runs
// the passes itself.
struct PurgeFixture {
    HostMemRegionContext ctx{GetHostMemBackend(), 0};
    std::vector<MemoryRegion*> regions;

    explicit PurgeFixture(uint32_t count, uint64_t size)
    {
        for (uint32_t i = 0; i < count; ++i) {
            regions.push_back(ctx.AcquireMemRegion(0, 0, 0, size));
        }
        ctx.TermPurgeThread();
    }
    void ReleaseAll()
    {
        for (MemoryRegion* r : regions) {
            ctx.ReleaseMemoryRegion(r);
        }
    }
};
}  // namespace

TEST(MemoryRegionPurge, PolicyTargets)
{
    // Recently active, C = 64 MiB, P = 40 MiB: release (40 - 8) / 16 = 2 MiB.
    {
        PurgeFixture f(32, 2 << 20);
        MemoryRegion* extra = f.ctx.AllocateMemoryRegion(0, 0, 0, 0, 0);
        (void)extra;
        f.ReleaseAll();
        MemoryRegionPurge& p = f.ctx.GetPurge();
        p.SetCommittedSize(*f.regions[0], f.regions[0]->committedSize);  // no change
        ASSERT_EQ(p.GetTotalRegion(), 64u << 20);
        // Take 12 regions back, hoard them again behind the others and
        // take them back once more, so that 40 MiB stay purgeable and 24
        // records are stale: 12 in front, 12 behind the others.
        std::vector<MemoryRegion*> taken;
        for (int i = 0; i < 12; ++i) {
            taken.push_back(f.ctx.AcquireMemRegion(0, 0, 0, 2 << 20));
            ASSERT_NE(taken.back(), nullptr);
        }
        // In reverse, so that each lands in another slot than before and
        // needs a record of its own.
        for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
            f.ctx.ReleaseMemoryRegion(*it);
        }
        for (int i = 0; i < 12; ++i) {
            ASSERT_NE(f.ctx.AcquireMemRegion(0, 0, 0, 2 << 20), nullptr);
        }
        ASSERT_EQ(p.GetPurgeableTotal(), 40u << 20);
        ASSERT_EQ(p.GetPurgeList().CountRecords(), 44u);
        p.PurgeHandlePolicy(true);
        EXPECT_EQ(p.GetPurgeableTotal(), 38u << 20);
        EXPECT_EQ(p.GetTotalRegion(), 62u << 20);
        // The walk dropped the 12 stale records in front and released one
        // region; the stale ones behind went too, but for the last node:
        // 19 records of hoarded regions and one stale one are left.
        EXPECT_EQ(p.GetPurgeList().CountRecords(), 20u);
    }
    // Recently active just below the slack: only stale records go.
    {
        PurgeFixture f(4, 4096);
        f.ReleaseAll();
        MemoryRegionPurge& p = f.ctx.GetPurge();
        uint64_t before = p.GetPurgeableTotal();
        p.PurgeHandlePolicy(true);
        EXPECT_EQ(p.GetPurgeableTotal(), before);
        EXPECT_EQ(p.GetPurgeList().CountRecords(), 4u);
        // Reuse two: their records turn stale and a refresh drops them,
        // except the last node, which stays.
        ASSERT_NE(f.ctx.AcquireMemRegion(0, 0, 0, 4096), nullptr);
        ASSERT_NE(f.ctx.AcquireMemRegion(0, 0, 0, 4096), nullptr);
        p.PurgeRefreshNode();
        EXPECT_EQ(p.GetPurgeList().CountRecords(), 2u);
    }
    // Recently active beyond the prompt bound (256 MiB hoarded): everything
    // above the bound goes back in one pass, busy or not.
    {
        PurgeFixture f(34, 8 << 20);
        f.ReleaseAll();
        MemoryRegionPurge& p = f.ctx.GetPurge();
        ASSERT_EQ(p.GetPurgeableTotal(), 272u << 20);
        p.PurgeHandlePolicy(true);
        EXPECT_EQ(p.GetPurgeableTotal(), 256u << 20);
        EXPECT_EQ(p.GetTotalRegion(), 256u << 20);
        // At the bound the ordinary rule: (256 - 256 / 8) / 16 = 14 MiB, two
        // regions of 8 MiB.
        p.PurgeHandlePolicy(true);
        EXPECT_EQ(p.GetPurgeableTotal(), 240u << 20);
    }
    // Inactive: all of P; the walk leaves the last record for a pass of its
    // own, which may take it.
    {
        PurgeFixture f(3, 4096);
        f.ReleaseAll();
        MemoryRegionPurge& p = f.ctx.GetPurge();
        p.PurgeHandlePolicy(false);
        EXPECT_EQ(p.GetPurgeableTotal(), 4096u);
        p.PurgeHandlePolicy(false);
        EXPECT_EQ(p.GetPurgeableTotal(), 0u);
        EXPECT_EQ(p.GetTotalRegion(), 0u);
        EXPECT_EQ(p.GetPurgeList().CountRecords(), 0u);
    }
}

TEST(MemoryRegionPurge, ThreadReturnsHoardedMemoryOfAnIdleContext)
{
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    std::vector<MemoryRegion*> regions;
    for (int i = 0; i < 8; ++i) {
        regions.push_back(ctx.AcquireMemRegion(0, 0, 0, 64 * 1024));
    }
    for (MemoryRegion* r : regions) {
        ctx.ReleaseMemoryRegion(r);
    }
    // Idle passes, one per ~100 ms, release a quarter at a time.
    for (int i = 0; i < 100 && ctx.GetPurge().GetPurgeableTotal() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(ctx.GetPurge().GetPurgeableTotal(), 0u);
    EXPECT_EQ(ctx.GetPurge().GetTotalRegion(), 0u);
    EXPECT_TRUE(ctx.GetPurge().IsThreadRunning());
    ctx.TermPurgeThread();
    ctx.TermPurgeThread();  // a second stop does nothing
    EXPECT_FALSE(ctx.GetPurge().IsThreadRunning());
}

// The arenas an idle context's regions emptied are not kept for runs that
// never come: the purge thread's passes give them back with nothing
// else happening in the process.
TEST(MemoryRegionPurge, ThreadGivesBackTheArenasAnIdleContextEmptied)
{
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    std::vector<uint64_t> bases;
    std::vector<MemoryRegion*> regions;
    // A quarter of an arena each: twelve fill three arenas of their own,
    // besides what arenas of earlier tests still take.
    const uint32_t count = 12 + 3 * HostMemBackend::GetArenaCount();
    for (uint32_t i = 0; i < count; ++i) {
        MemoryRegion* r = ctx.AcquireMemRegion(0, 0, 0, HOST_ARENA_MAX_RUN * PAGE_SIZE);
        ASSERT_NE(r, nullptr);
        bases.push_back(r->baseAddr);
        regions.push_back(r);
    }
    for (MemoryRegion* r : regions) {
        ctx.ReleaseMemoryRegion(r);
    }
    auto givenBack = [&] {
        size_t n = 0;
        for (uint64_t base : bases) {
            n += HostMemBackend::InListedArena(base) ? 0 : 1;
        }
        return n;
    };
    // Another thread may take a freed arena meanwhile: half.
    for (int i = 0; i < 200 && (givenBack() < bases.size() / 2 || ctx.GetPurge().GetTotalRegion() != 0); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(givenBack(), bases.size() / 2);
    EXPECT_EQ(ctx.GetPurge().GetTotalRegion(), 0u);
}

// Arenas emptied beyond the bound a busy program keeps: with the context's
// purge thread running, its passes give back the excess; without one, the
// thread that frees does, before its free returns.  Aging and the trim of
// an idle pass would give them back too, but later and all of them: held
// here, so that the bound is the only way back.  Counted on this test's
// own arenas (arenas sit in windows of their own size, so a run's window
// names its arena): any of them may also hold runs of other threads, which
// keep it in use, and other threads' arenas count against the bound too.
TEST(MemoryRegionPurge, ArenasEmptiedBeyondTheBoundGoBackWithOrWithoutAThread)
{
    const uint64_t arenaBytes = HOST_ARENA_PAGES * PAGE_SIZE;
    const uint32_t bound = static_cast<uint32_t>(PURGE_PROMPT_BYTES / arenaBytes);
    struct Hold {
        void (*set)(bool);
        explicit Hold(void (*s)(bool)) : set(s) { set(true); }
        ~Hold() { set(false); }
    };
    Hold noAging(HostMemBackend::HoldAgedArenas);
    for (bool purgeThread : {true, false}) {
        SCOPED_TRACE(purgeThread ? "purge thread" : "no purge thread");
        HostMemRegionContext ctx(GetHostMemBackend(), 0);
        if (purgeThread) {
            // Acquiring starts the purge; the region goes back to the hoard.
            ctx.ReleaseMemoryRegion(ctx.AcquireMemRegion(0, 0, 0, PAGE_SIZE));
            ASSERT_TRUE(ctx.GetPurge().RunsPasses());
        } else {
            ASSERT_FALSE(ctx.GetPurge().RunsPasses());
        }
        // Runs never written: the arenas cost address space only.  Three
        // fill an arena of their own: at least eight of them beyond the
        // bound, whatever other arenas hold runs.
        std::vector<MemoryRegion*> regions;
        std::set<uint64_t> arenas;
        const uint32_t count = 3 * (bound + 8 + HostMemBackend::GetArenaCount());
        for (uint32_t i = 0; i < count; ++i) {
            MemoryRegion* r = ctx.AllocateMemoryRegion(0, 0, 0, HOST_ARENA_MAX_RUN * PAGE_SIZE,
                                                       HOST_ARENA_MAX_RUN * PAGE_SIZE);
            ASSERT_NE(r, nullptr);
            regions.push_back(r);
            arenas.insert(r->baseAddr / arenaBytes * arenaBytes);
        }
        auto keptOfOurs = [&] {
            uint32_t n = 0;
            for (uint64_t arena : arenas) {
                n += HostMemBackend::InKeptArena(arena) ? 1 : 0;
            }
            return n;
        };
        auto givenBack = [&] {
            uint32_t n = 0;
            for (uint64_t arena : arenas) {
                n += HostMemBackend::InListedArena(arena) ? 0 : 1;
            }
            return n;
        };
        if (purgeThread) {
            uint32_t emptied = 0;
            {
                // Held while this thread frees, nothing goes back before the
                // last free, however long the frees take.
                Hold hold(HostMemBackend::HoldKeptArenas);
                for (MemoryRegion* r : regions) {
                    ctx.FreeMemoryRegion(r);
                }
                emptied = keptOfOurs();
                ASSERT_GT(emptied, bound) << "the frees emptied too few arenas to go beyond the bound";
                EXPECT_TRUE(HostMemBackend::KeptArenasBeyondBound());
            }
            // The thread, woken by the frees, wakes itself again while any
            // arena is kept; each wake and each pass gives back the excess.
            // A loaded machine may keep it from running for a while, never
            // for this long.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (keptOfOurs() > bound && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            const uint32_t kept = keptOfOurs();
            ASSERT_LE(kept, bound) << "the purge thread left the excess kept for 60 s";
            // Given back, unless another thread's run took one meanwhile:
            // more of them in use than when they were emptied.
            const uint32_t gone = givenBack();
            const uint32_t inUse = static_cast<uint32_t>(arenas.size()) - kept - gone;
            const uint32_t inUseBefore = static_cast<uint32_t>(arenas.size()) - emptied;
            const uint32_t taken = inUse > inUseBefore ? inUse - inUseBefore : 0;
            EXPECT_GE(gone + taken, emptied - bound);
        } else {
            // Each free that goes beyond the bound brings the kept arenas
            // back within it before it returns.
            for (MemoryRegion* r : regions) {
                ctx.FreeMemoryRegion(r);
                ASSERT_LE(keptOfOurs(), bound) << "a free left arenas kept beyond the bound";
            }
            ASSERT_GT(keptOfOurs() + givenBack(), bound) << "the frees emptied too few arenas to go beyond the bound";
        }
    }
}

TEST(MemoryRegionPurge, TotalsStayExactWhileRegionsMoveBetweenThreads)
{
    // Regions released on one thread are taken from the hoard on another,
    // so each thread's share of a total may run below zero; a sum read
    // meanwhile must never do so, and the totals end exact.
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    ctx.ReleaseMemoryRegion(ctx.AcquireMemRegion(0, 0, 0, 4096));
    ctx.TermPurgeThread();
    constexpr int kThreads = 6;
    constexpr int kRounds = 3000;
    constexpr uint64_t kWrapped = 1ULL << 63;
    std::atomic<int> running{kThreads};
    std::atomic<uint64_t> worst{0};
    std::thread reader([&] {
        while (running.load() > 0) {
            worst.store(std::max({worst.load(), ctx.GetPurge().GetPurgeableTotal(), ctx.GetPurge().GetTotalRegion()}));
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                MemoryRegion* a = ctx.AcquireMemRegion(0, 0, 0, 4096 * (1 + (i + t) % 3));
                MemoryRegion* b = ctx.AcquireMemRegion(0, 0, 0, 4096);
                ctx.ReleaseMemoryRegion(b);
                ctx.ReleaseMemoryRegion(a);
            }
            --running;
        });
    }
    for (std::thread& w : workers) {
        w.join();
    }
    reader.join();
    EXPECT_LT(worst.load(), kWrapped);

    uint64_t hoarded = 0;
    uint64_t live = 0;
    (void)ctx.GetSlabs().GetOneMemoryRegion([&](MemoryRegion*& r) {
        ++live;
        hoarded += r->purgeableSize;
        EXPECT_EQ(r->purgeableSize, r->committedSize);  // every live region is back in the hoard
        return false;
    });
    EXPECT_GT(live, 0u);
    EXPECT_EQ(ctx.GetPurge().GetPurgeableTotal(), hoarded);
    ctx.ClearMemoryPool();
    EXPECT_EQ(ctx.GetPurge().GetPurgeableTotal(), 0u);
    EXPECT_EQ(ctx.GetPurge().GetTotalRegion(), 0u);
}

TEST(MemoryRegionPurge, ARegionBackInItsSlotSharesItsWaitingRecord)
{
    const uint32_t s0 = MemoryRegionHoard::ThreadFirstSlot();
    PurgeFixture f(2, 4096);
    MemoryRegionPurge& p = f.ctx.GetPurge();
    MemoryRegionHoard& hoard = f.ctx.GetHoard(0);
    const uint32_t a = static_cast<uint32_t>(f.regions[0]->slabSlot);
    const uint32_t b = static_cast<uint32_t>(f.regions[1]->slabSlot);

    // In and out of the thread's first slot five times: the first record
    // serves them all.
    for (int i = 0; i < 5; ++i) {
        f.ctx.ReleaseMemoryRegion(f.regions[0]);
        ASSERT_EQ(f.ctx.AcquireMemRegion(0, 0, 0, 4096), f.regions[0]);
    }
    f.ctx.ReleaseMemoryRegion(f.regions[0]);
    EXPECT_EQ(p.GetPurgeList().CountRecords(), 1u);
    EXPECT_NE(hoard.GetRecordTag(0, s0, a), 0u);

    // Another region in the same slot while that record waits: a record of
    // its own.
    ASSERT_EQ(f.ctx.AcquireMemRegion(0, 0, 0, 4096), f.regions[0]);
    f.ctx.ReleaseMemoryRegion(f.regions[1]);
    EXPECT_EQ(p.GetPurgeList().CountRecords(), 2u);
    EXPECT_TRUE(HasRecord(p.GetPurgeList(), 0, s0, b));
    EXPECT_NE(hoard.GetRecordTag(0, s0, b), 0u);

    // A refresh drops the record of the region that is out and clears the
    // count; the region's next stay then appends again.
    f.ctx.ReleaseMemoryRegion(f.regions[0]);  // the next slot
    p.PurgeRefreshNode();
    EXPECT_FALSE(HasRecord(p.GetPurgeList(), 0, s0, a));
    EXPECT_EQ(hoard.GetRecordTag(0, s0, a), 0u);
    EXPECT_TRUE(HasRecord(p.GetPurgeList(), 0, s0, b));
    EXPECT_TRUE(HasRecord(p.GetPurgeList(), 0, s0 + 1, a));

    // An idle pass releases both regions through their records.
    p.PurgeHandlePolicy(false);
    p.PurgeHandlePolicy(false);
    EXPECT_EQ(p.GetPurgeableTotal(), 0u);
    EXPECT_EQ(p.GetTotalRegion(), 0u);
}

TEST(MemoryRegionPurge, ARegionTakesOverTheWordOfAStaleRecord)
{
    const uint32_t s0 = MemoryRegionHoard::ThreadFirstSlot();
    // Two regions that share a slot's word: the second one in the slot
    // takes the word over, and dropping the first one's stale record
    // leaves the second one's alone.
    PurgeFixture f(MemoryRegionHoard::RECORD_TAG_WAYS + 1, 4096);
    MemoryRegion* a = f.regions.front();
    MemoryRegion* c = f.regions.back();
    ASSERT_EQ((c->slabSlot - a->slabSlot) % MemoryRegionHoard::RECORD_TAG_WAYS, 0);
    MemoryRegionHoard& hoard = f.ctx.GetHoard(0);
    MemoryRegionPurge& p = f.ctx.GetPurge();
    const uint32_t as = static_cast<uint32_t>(a->slabSlot);
    const uint32_t cs = static_cast<uint32_t>(c->slabSlot);
    f.ctx.ReleaseMemoryRegion(a);
    ASSERT_EQ(f.ctx.AcquireMemRegion(0, 0, 0, 4096), a);
    f.ctx.ReleaseMemoryRegion(c);
    const uint64_t tag = hoard.GetRecordTag(0, s0, cs);
    EXPECT_NE(tag, 0u);
    EXPECT_EQ(hoard.GetRecordTag(0, s0, as), 0u);
    ASSERT_EQ(p.GetPurgeList().CountRecords(), 2u);
    f.ctx.ReleaseMemoryRegion(a);  // the next slot, a record of its own
    p.PurgeRefreshNode();          // a's record for the first slot goes
    EXPECT_FALSE(HasRecord(p.GetPurgeList(), 0, s0, as));
    EXPECT_TRUE(HasRecord(p.GetPurgeList(), 0, s0, cs));
    EXPECT_EQ(hoard.GetRecordTag(0, s0, cs), tag);
}

TEST(MemoryRegionPurge, ARecordFoundStaleStaysWhenItsRegionIsBackBeforeItGoes)
{
    const uint32_t s0 = MemoryRegionHoard::ThreadFirstSlot();
    // The pass finds the record's region out of its slot; before the
    // record goes, the region is put back and its owner, finding the
    // record waiting, appends none.  The record must stay.
    PurgeFixture f(1, 4096);
    MemoryRegion* r = f.regions[0];
    MemoryRegionHoard& hoard = f.ctx.GetHoard(0);
    const HoardInfo info{0, 0, static_cast<int32_t>(s0), static_cast<uint32_t>(r->slabSlot)};
    f.ctx.ReleaseMemoryRegion(r);
    ASSERT_EQ(f.ctx.AcquireMemRegion(0, 0, 0, 4096), r);  // the pass would find it out now
    f.ctx.ReleaseMemoryRegion(r);
    ASSERT_EQ(f.ctx.GetPurge().GetPurgeList().CountRecords(), 1u);
    const uint64_t tag = hoard.GetRecordTag(0, s0, info.regionSlot);
    ASSERT_NE(tag, 0u);
    EXPECT_FALSE(hoard.DropRecord(info, tag));
    EXPECT_EQ(hoard.GetRecordTag(0, s0, info.regionSlot), tag);
    // Out again: now it goes.
    ASSERT_EQ(f.ctx.AcquireMemRegion(0, 0, 0, 4096), r);
    EXPECT_TRUE(hoard.DropRecord(info, tag));
    EXPECT_EQ(hoard.GetRecordTag(0, s0, info.regionSlot), 0u);
}

TEST(MemoryRegionPurge, EveryHoardedRegionKeepsARecordWhilePassesDropOthers)
{
    // Threads put regions into the hoard and take them out again while
    // passes drop the records of regions that are out: a region put back
    // just as its waiting record goes must not be left without one.
    HostMemRegionContext ctx(GetHostMemBackend(), 0);
    ctx.ReleaseMemoryRegion(ctx.AcquireMemRegion(0, 0, 0, 4096));
    ctx.TermPurgeThread();
    MemoryRegionPurge& p = ctx.GetPurge();
    constexpr int kThreads = 4;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < 4000; ++i) {
                MemoryRegion* r = ctx.AcquireMemRegion(0, 0, 0, 4096);
                ctx.ReleaseMemoryRegion(r);
            }
            --running;
        });
    }
    while (running.load() > 0) {
        p.PurgeRefreshNode();
        // A release pass whose target is below one region: it drops the
        // leading records of regions that are out, up to the first region
        // still hoarded, which it releases.
        p.PurgeRegion(1, true);
    }
    for (std::thread& w : workers) {
        w.join();
    }
    MemoryRegionHoard::SizeClassArray& array = ctx.GetHoard(0).GetSizeClassArray(0);
    for (uint32_t s = 0; s < 64; ++s) {
        if (array.GetStatus(s) == MemoryRegionHoard::SizeClassArray::SLOT_VALID) {
            EXPECT_TRUE(HasRecord(p.GetPurgeList(), 0, s, array[s])) << "slot " << s;
        }
    }
    // Idle passes give every region back through the records alone.
    for (int i = 0; i < 200 && p.GetTotalRegion() != 0; ++i) {
        p.PurgeHandlePolicy(false);
    }
    EXPECT_EQ(p.GetTotalRegion(), 0u);
    EXPECT_EQ(p.GetPurgeableTotal(), 0u);
}

TEST(MemoryRegionPurge, AnIdlePassFreesTheSpareNodesAndTrimsTheCHeapOnlyAfterFreeingRecords)
{
    PurgeFixture f(8, 4096);
    MemoryRegionPurge& p = f.ctx.GetPurge();
    f.ReleaseAll();
    // Half of them taken out again: their records turn stale, and a refresh
    // keeps the nodes it removes as spares for the next appends.
    for (int i = 0; i < 4; ++i) {
        ASSERT_NE(f.ctx.AcquireMemRegion(0, 0, 0, 4096), nullptr);
    }
    p.PurgeRefreshNode();
    const uint64_t spares = p.GetPurgeList().CountSpares();
    ASSERT_GT(spares, 0u);
    const uint64_t trims = p.GetCHeapTrims();

    // A busy pass keeps them.
    p.PurgeHandlePolicy(true);
    EXPECT_GE(p.GetPurgeList().CountSpares(), spares);
    EXPECT_EQ(p.GetCHeapTrims(), trims);

    // Idle passes leave nothing hoarded, no record and no spare node, and
    // have the C heap give back what those left.
    p.PurgeHandlePolicy(false);
    p.PurgeHandlePolicy(false);
    EXPECT_EQ(p.GetPurgeableTotal(), 0u);
    EXPECT_EQ(p.GetTotalRegion(), 4u * 4096);  // the four taken out
    EXPECT_EQ(p.GetPurgeList().CountRecords(), 0u);
    EXPECT_EQ(p.GetPurgeList().CountSpares(), 0u);
    EXPECT_GT(p.GetCHeapTrims(), trims);

    // An idle pass that frees nothing does not walk the C heap again.
    const uint64_t after = p.GetCHeapTrims();
    p.PurgeHandlePolicy(false);
    EXPECT_EQ(p.GetCHeapTrims(), after);
}
