// The host backend: small runs of pages come out of shared arena mappings
// without overlapping, and an arena's pages go back to the system some time
// after its last run does, its addresses kept for the next arenas; large
// runs are mappings of their own.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "umd/mmngr/memory_backend.h"
#include "umd/mmngr/memory_hoard.h"

using namespace Mmngr;

namespace {

struct PageRun {
    uint64_t base;
    uint64_t pages;
    uint8_t fill;
};

PageRun Take(HostMemBackend* backend, uint64_t pages, uint8_t fill)
{
    BackendAddr addr;
    EXPECT_EQ(backend->AllocMemory(0, 0, pages, pages, addr), EC_SUCCESS) << pages;
    if (addr.baseAddr != 0) {
        EXPECT_EQ(addr.baseAddr % PAGE_SIZE, 0u);
        memset(reinterpret_cast<void*>(addr.baseAddr), fill, pages * PAGE_SIZE);
    }
    return PageRun{addr.baseAddr, pages, fill};
}

// Every byte of every run still holds its own run's fill: no two overlap.
void ExpectIntact(const std::vector<PageRun>& runs)
{
    for (const PageRun& r : runs) {
        const auto* p = reinterpret_cast<const uint8_t*>(r.base);
        for (uint64_t i = 0; i < r.pages * PAGE_SIZE; i += 512) {
            ASSERT_EQ(p[i], r.fill) << "run at " << std::hex << r.base << " overwritten at +" << i;
        }
    }
}

constexpr uint64_t kArenaBytes = HOST_ARENA_PAGES * PAGE_SIZE;

// The arena-aligned window an address lies in.
uint64_t ArenaOf(uint64_t addr)
{
    return addr & ~(kArenaBytes - 1);
}

bool Mapped(uint64_t addr)
{
    unsigned char vec = 0;
    return mincore(reinterpret_cast<void*>(addr & ~(PAGE_SIZE - 1)), PAGE_SIZE, &vec) == 0;
}

// Mapped, with the page holding addr in memory.
bool Resident(uint64_t addr)
{
    unsigned char vec = 0;
    return mincore(reinterpret_cast<void*>(addr & ~(PAGE_SIZE - 1)), PAGE_SIZE, &vec) == 0 && (vec & 1) != 0;
}

}  // namespace

TEST(HostBackend, SmallRunsShareArenasWithoutOverlap)
{
    HostMemBackend* backend = GetHostMemBackend();
    ASSERT_NE(backend, nullptr);
    const int64_t arenasBefore = HostMemBackend::GetArenaCount();
    const uint64_t pagesBefore = HostMemBackend::GetArenaPagesInUse();

    std::mt19937 rng(7);
    std::vector<PageRun> runs;
    uint64_t taken = 0;
    for (int i = 0; i < 400; ++i) {
        // Mostly single pages, as slab and heap chunks are, now and then a
        // longer run up to the arena limit.
        uint64_t pages = i % 10 == 0 ? 1 + rng() % HOST_ARENA_MAX_RUN : 1 + rng() % 4;
        runs.push_back(Take(backend, pages, static_cast<uint8_t>(i)));
        taken += pages;
    }
    ExpectIntact(runs);
    // About one mapping per arena's worth of pages instead of one per run.
    const int64_t arenasNow = HostMemBackend::GetArenaCount();
    EXPECT_LE(arenasNow - arenasBefore, static_cast<int64_t>(taken / (HOST_ARENA_PAGES - 1) + 3));

    // Free every other run and fill the holes again.
    std::shuffle(runs.begin(), runs.end(), rng);
    std::vector<PageRun> kept;
    for (size_t i = 0; i < runs.size(); ++i) {
        if (i % 2 == 0) {
            backend->FreeMemory(runs[i].base, runs[i].pages);
        } else {
            kept.push_back(runs[i]);
        }
    }
    for (int i = 0; i < 200; ++i) {
        kept.push_back(Take(backend, 1 + rng() % 8, static_cast<uint8_t>(0x80 + i % 0x7f)));
    }
    ExpectIntact(kept);
    for (const PageRun& r : kept) {
        backend->FreeMemory(r.base, r.pages);
    }
    // Other contexts' purges may free runs meanwhile, never take any.
    EXPECT_LE(HostMemBackend::GetArenaPagesInUse(), pagesBefore);
    EXPECT_LE(HostMemBackend::GetArenaCount(), arenasBefore);
}

// An emptied arena stays resident, and the next runs come out of it rather
// than out of new mappings, until age passes (or a trim) give its pages
// back; its addresses then serve the next arenas, with fresh pages.
TEST(HostBackend, EmptiedArenasServeTheNextRunsUntilTheyAge)
{
    HostMemBackend* backend = GetHostMemBackend();
    HostMemBackend::HoldKeptArenas(true);
    // So that no purge thread's trim unmaps the addresses given back here
    // before this test has looked at them.
    HostMemBackend::HoldRetiredArenas(true);
    const uint32_t arenasBefore = HostMemBackend::GetArenaCount();
    // Three runs of the longest size fill an arena: twelve need arenas of
    // their own, besides the three each live arena may still take.
    const uint32_t count = 12 + 3 * arenasBefore;
    std::vector<PageRun> runs;
    std::vector<uint64_t> arenas;
    for (uint32_t i = 0; i < count; ++i) {
        runs.push_back(Take(backend, HOST_ARENA_MAX_RUN, static_cast<uint8_t>(i + 1)));
        arenas.push_back(ArenaOf(runs.back().base));
    }
    ExpectIntact(runs);
    EXPECT_GE(HostMemBackend::GetArenaCount(), arenasBefore + 3);
    for (const PageRun& r : runs) {
        backend->FreeMemory(r.base, r.pages);
    }
    EXPECT_LE(HostMemBackend::GetArenaCount(), arenasBefore);
    // At most three runs a live arena: twelve or more filled arenas of
    // their own (kept ones or new ones), now kept.
    EXPECT_GE(HostMemBackend::GetKeptArenaCount(), 4u);
    for (const PageRun& r : runs) {
        EXPECT_TRUE(Resident(r.base));
    }

    // As many runs again: every one from an arena of the first ones.
    std::vector<PageRun> again;
    for (uint32_t i = 0; i < count; ++i) {
        again.push_back(Take(backend, HOST_ARENA_MAX_RUN, static_cast<uint8_t>(0x80 + i)));
        EXPECT_NE(std::find(arenas.begin(), arenas.end(), ArenaOf(again.back().base)), arenas.end());
    }
    ExpectIntact(again);
    for (const PageRun& r : again) {
        backend->FreeMemory(r.base, r.pages);
    }

    // Held, a pass leaves them; released, the first pass keeps what was
    // emptied since the last one and the second gives it back.
    EXPECT_EQ(HostMemBackend::AgeEmptyArenas(), 0u);
    HostMemBackend::HoldKeptArenas(false);
    (void)HostMemBackend::AgeEmptyArenas();
    (void)HostMemBackend::AgeEmptyArenas();
    // A purge thread's own pass may have given some back meanwhile, and be
    // giving back its pages still: held, all of them are.  Held, so that no
    // purge thread gives back more meanwhile either.
    HostMemBackend::HoldKeptArenas(true);
    // Another thread of the process (a purge thread, the C library) may
    // take a freed arena meanwhile, so half of them must read given back.
    // Given back, they keep their addresses, their pages gone.
    std::vector<uint64_t> released;
    for (const PageRun& r : runs) {
        if (HostMemBackend::InListedArena(r.base)) {
            continue;
        }
        const bool mapped = Mapped(r.base);
        const bool resident = Resident(r.base);
        if (HostMemBackend::InListedArena(r.base)) {
            continue;  // taken for another thread's arena while looked at
        }
        released.push_back(ArenaOf(r.base));
        EXPECT_TRUE(mapped) << std::hex << r.base;
        EXPECT_FALSE(resident) << std::hex << r.base;
    }
    EXPECT_GE(released.size(), count / 2);

    // The next arenas come out of the addresses given back before any new
    // mapping, the newest first, with fresh zero pages; those a purge thread
    // gave back after these (a test before may have left some) are taken
    // first.
    const uint32_t bound = 3 * (HostMemBackend::GetRetiredArenaCount() + HostMemBackend::GetArenaCount() + 4);
    size_t reused = 0;
    std::vector<PageRun> third;
    for (uint32_t i = 0; i < bound && reused < 3; ++i) {
        BackendAddr addr;
        ASSERT_EQ(backend->AllocMemory(0, 0, HOST_ARENA_MAX_RUN, HOST_ARENA_MAX_RUN, addr), EC_SUCCESS);
        third.push_back(PageRun{addr.baseAddr, HOST_ARENA_MAX_RUN, 0});
        if (std::find(released.begin(), released.end(), ArenaOf(addr.baseAddr)) != released.end()) {
            ++reused;
            const auto* p = reinterpret_cast<const uint8_t*>(addr.baseAddr);
            EXPECT_EQ(p[0], 0u);
            EXPECT_EQ(p[HOST_ARENA_MAX_RUN * PAGE_SIZE - 1], 0u);
        }
    }
    EXPECT_GE(reused, 3u);
    for (const PageRun& r : third) {
        backend->FreeMemory(r.base, r.pages);
    }
    // Once the context goes idle, its trim gives back the arenas and unmaps
    // every address given back.
    HostMemBackend::HoldKeptArenas(false);
    HostMemBackend::HoldRetiredArenas(false);
    (void)HostMemBackend::TrimArenas();
    for (uint64_t arena : released) {
        EXPECT_TRUE(!Mapped(arena) || HostMemBackend::InListedArena(arena)) << std::hex << arena;
    }

    const uint64_t inUse = HostMemBackend::GetArenaPagesInUse();
    PageRun large = Take(backend, HOST_ARENA_MAX_RUN + 1, 0x5A);
    ASSERT_NE(large.base, 0u);
    EXPECT_LE(HostMemBackend::GetArenaPagesInUse(), inUse);
    ExpectIntact({large});
    backend->FreeMemory(large.base, large.pages);
    EXPECT_FALSE(Mapped(large.base));

    BackendAddr none;
    EXPECT_NE(backend->AllocMemory(0, 0, 0, 0, none), EC_SUCCESS);
}

// Once the addresses given back are used up, a new mapping brings several
// arenas at once: the next arenas come out of it, whole and apart, with no
// mapping of their own.
TEST(HostBackend, ANewMappingBringsArenasForTheNextOnes)
{
    HostMemBackend* backend = GetHostMemBackend();
    HostMemBackend::HoldKeptArenas(true);
    std::vector<PageRun> runs;
    auto take = [&] {
        BackendAddr addr;
        EXPECT_EQ(backend->AllocMemory(0, 0, HOST_ARENA_MAX_RUN, HOST_ARENA_MAX_RUN, addr), EC_SUCCESS);
        runs.push_back(PageRun{addr.baseAddr, HOST_ARENA_MAX_RUN, 0});
        return addr.baseAddr;
    };
    // Runs never written while the waiting addresses are used up.  This
    // thread's emptied arenas still in its list take runs first, and the
    // purge threads of other contexts may free runs of its list meanwhile.
    auto bound = [] {
        return 3 * (HostMemBackend::GetRetiredArenaCount() + HostMemBackend::GetArenaCount() +
                    HostMemBackend::GetKeptArenaCount() + 16);
    };
    for (uint32_t i = 0, n = bound(); i < n && HostMemBackend::GetRetiredArenaCount() != 0; ++i) {
        (void)take();
    }
    EXPECT_EQ(HostMemBackend::GetRetiredArenaCount(), 0u);
    // Three runs fill an arena, and each new mapping brings as many arenas
    // as were mapped before it: within a few arenas, one leaves some
    // waiting, its first arena taken by the run that made it.
    uint64_t first = 0;
    for (int i = 0; i < 48 && HostMemBackend::GetRetiredArenaCount() == 0; ++i) {
        first = ArenaOf(take());
    }
    const uint32_t waiting = HostMemBackend::GetRetiredArenaCount();
    EXPECT_GE(waiting, 1u);
    // The next arenas are the mapping's others, side by side above the
    // first; the runs may also fill room that frees made in other arenas.
    std::vector<PageRun> filled;
    std::vector<uint64_t> others;
    for (uint32_t i = 0, n = bound(); i < n && HostMemBackend::GetRetiredArenaCount() != 0; ++i) {
        const uint64_t base = take();
        const uint64_t arena = ArenaOf(base);
        if (arena > first && arena <= first + waiting * kArenaBytes &&
            std::find(others.begin(), others.end(), arena) == others.end()) {
            others.push_back(arena);
        }
        memset(reinterpret_cast<void*>(base), static_cast<int>(i + 1), HOST_ARENA_MAX_RUN * PAGE_SIZE);
        filled.push_back(PageRun{base, HOST_ARENA_MAX_RUN, static_cast<uint8_t>(i + 1)});
    }
    EXPECT_EQ(HostMemBackend::GetRetiredArenaCount(), 0u);
    // Every one of them became an arena: this test's, or that of another
    // thread that took it meanwhile (held, no arena goes back).
    EXPECT_GE(others.size(), 1u);
    for (uint32_t w = 1; w <= waiting; ++w) {
        const uint64_t arena = first + w * kArenaBytes;
        EXPECT_TRUE(std::find(others.begin(), others.end(), arena) != others.end() ||
                    HostMemBackend::InListedArena(arena))
            << "arena " << w << " of the " << waiting << " the mapping brought served no one";
    }
    ExpectIntact(filled);
    for (const PageRun& r : runs) {
        backend->FreeMemory(r.base, r.pages);
    }
    HostMemBackend::HoldKeptArenas(false);
    (void)HostMemBackend::TrimArenas();
}

// A freed run keeps its pages resident for the next run of its arena until
// a trim gives them back; the trim leaves the live runs around it alone,
// and a run taken from trimmed pages reads as fresh zero pages.
TEST(HostBackend, TrimGivesBackTheFreePagesOfLiveArenas)
{
    HostMemBackend* backend = GetHostMemBackend();
    PageRun before = Take(backend, 4, 0x11);
    PageRun freed = Take(backend, 8, 0x22);
    PageRun after = Take(backend, 4, 0x33);
    ASSERT_NE(freed.base, 0u);
    auto resident = [](uint64_t base, uint64_t pages) {
        std::vector<unsigned char> vec(pages);
        EXPECT_EQ(mincore(reinterpret_cast<void*>(base), pages * PAGE_SIZE, vec.data()), 0);
        uint64_t n = 0;
        for (unsigned char v : vec) {
            n += v & 1;
        }
        return n;
    };
    backend->FreeMemory(freed.base, freed.pages);
    EXPECT_EQ(resident(freed.base, freed.pages), freed.pages);
    EXPECT_GE(HostMemBackend::GetArenaDirtyPages(), freed.pages);
    EXPECT_GE(HostMemBackend::TrimArenas(), freed.pages);
    EXPECT_EQ(resident(freed.base, freed.pages), 0u);
    ExpectIntact({before, after});

    BackendAddr again;
    ASSERT_EQ(backend->AllocMemory(0, 0, freed.pages, freed.pages, again), EC_SUCCESS);
    if (again.baseAddr == freed.base) {
        const auto* p = reinterpret_cast<const uint8_t*>(again.baseAddr);
        EXPECT_EQ(p[0], 0u);
        EXPECT_EQ(p[freed.pages * PAGE_SIZE - 1], 0u);
    }
    backend->FreeMemory(again.baseAddr, freed.pages);
    backend->FreeMemory(before.base, before.pages);
    backend->FreeMemory(after.base, after.pages);
}

// A busy program keeps at most the bound its hoards keep of emptied
// arenas: a free that empties one beyond it leaves giving it back to the
// next purge pass, which gives back the excess and nothing more.
TEST(HostBackend, EmptiedArenasBeyondTheBoundStayResidentUntilTheNextPass)
{
    HostMemBackend* backend = GetHostMemBackend();
    const uint32_t bound = static_cast<uint32_t>(PURGE_PROMPT_BYTES / kArenaBytes);
    // Runs taken and never written: the arenas cost address space only.
    std::vector<uint64_t> bases;
    const uint32_t runs = 3 * (bound + 8 + HostMemBackend::GetArenaCount());
    for (uint32_t i = 0; i < runs; ++i) {
        BackendAddr addr;
        ASSERT_EQ(backend->AllocMemory(0, 0, HOST_ARENA_MAX_RUN, HOST_ARENA_MAX_RUN, addr), EC_SUCCESS);
        bases.push_back(addr.baseAddr);
    }
    auto givenBack = [&] {
        size_t n = 0;
        for (uint64_t base : bases) {
            n += HostMemBackend::InListedArena(base) ? 0 : 1;
        }
        return n;
    };
    // Held, so that no purge thread of the process gives anything back
    // meanwhile.
    HostMemBackend::HoldKeptArenas(true);
    for (uint64_t base : bases) {
        backend->FreeMemory(base, HOST_ARENA_MAX_RUN);
    }
    const uint32_t kept = HostMemBackend::GetKeptArenaCount();
    EXPECT_GT(kept, bound);
    EXPECT_TRUE(HostMemBackend::KeptArenasBeyondBound());
    EXPECT_EQ(givenBack(), 0u);
    EXPECT_EQ(HostMemBackend::ReleaseArenasBeyondBound(), 0u);
    HostMemBackend::HoldKeptArenas(false);

    // The excess and no more (a purge thread may have taken part of it).
    EXPECT_LE(HostMemBackend::ReleaseArenasBeyondBound(), kept - bound);
    EXPECT_LE(HostMemBackend::GetKeptArenaCount(), bound);
    EXPECT_FALSE(HostMemBackend::KeptArenasBeyondBound());
    // Eight or more arenas beyond the bound, three runs each; another thread
    // may take a freed arena meanwhile.
    EXPECT_GE(givenBack(), 3u * 4);
    EXPECT_EQ(HostMemBackend::ReleaseArenasBeyondBound(), 0u);
    (void)HostMemBackend::TrimArenas();
}

// Threads take runs from lists of their own and free them on other threads:
// every run stays whole while it lives, a run is found again from its
// address whichever thread frees it, and the arenas all go back.  A free of
// an address inside a run that is not its start gives nothing back.
TEST(HostBackend, RunsTakenOnManyThreadsComeBackWhenOtherThreadsFreeThem)
{
    HostMemBackend* backend = GetHostMemBackend();
    const uint64_t pagesBefore = HostMemBackend::GetArenaPagesInUse();
    const uint32_t arenasBefore = HostMemBackend::GetArenaCount();
    constexpr int kThreads = 8;
    std::vector<std::vector<PageRun>> runs(kThreads);
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t) {
        pool.emplace_back([&, t] {
            std::mt19937 rng(100 + t);
            for (int i = 0; i < 150; ++i) {
                uint64_t pages = i % 25 == 0 ? HOST_ARENA_MAX_RUN + 1 + rng() % 8
                                 : i % 7 == 0 ? 1 + rng() % HOST_ARENA_MAX_RUN
                                              : 1 + rng() % 4;
                runs[t].push_back(Take(backend, pages, static_cast<uint8_t>(t * 16 + i % 16)));
            }
        });
    }
    for (std::thread& th : pool) {
        th.join();
    }
    pool.clear();
    for (const std::vector<PageRun>& mine : runs) {
        ExpectIntact(mine);
    }
    const PageRun& inner = runs[0][1];
    ASSERT_GE(inner.pages, 1u);
    if (inner.pages > 1) {
        backend->FreeMemory(inner.base + PAGE_SIZE, inner.pages - 1);
        ExpectIntact({inner});
    }
    for (int t = 0; t < kThreads; ++t) {
        pool.emplace_back([&, t] {
            for (const PageRun& r : runs[(t + 1) % kThreads]) {
                backend->FreeMemory(r.base, r.pages);
            }
        });
    }
    for (std::thread& th : pool) {
        th.join();
    }
    EXPECT_LE(HostMemBackend::GetArenaPagesInUse(), pagesBefore);
    EXPECT_LE(HostMemBackend::GetArenaCount(), arenasBefore);
}
