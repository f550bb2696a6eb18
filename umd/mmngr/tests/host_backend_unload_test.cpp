// The host backend at the library's unload: the arenas no run holds, the
// addresses kept for the next arenas and the address bitmap go back to the
// system, so that a process loading the driver again and again keeps none
// of them; an arena still holding a run stays, whole, for a thread that may
// still use it at process exit; and the backend works again afterwards.
#include <gtest/gtest.h>
#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "umd/mmngr/memory_backend.h"

using namespace Mmngr;

namespace host_backend_unload_test {

bool Mapped(uint64_t addr)
{
    return msync(reinterpret_cast<void*>(addr & ~(PAGE_SIZE - 1)), PAGE_SIZE, MS_ASYNC) == 0 || errno != ENOMEM;
}

uint64_t Take(HostMemBackend* backend, uint64_t pages, uint8_t fill)
{
    BackendAddr addr;
    EXPECT_EQ(backend->AllocMemory(0, 0, pages, pages, addr), EC_SUCCESS);
    if (addr.baseAddr != 0) {
        std::memset(reinterpret_cast<void*>(addr.baseAddr), fill, pages * PAGE_SIZE);
    }
    return addr.baseAddr;
}

// The host backend is the process's: runs other tests of this binary left
// live share its arenas, so the unload of one test's arenas is checked in a
// process of its own (a threadsafe death test runs the body in a new run of
// this binary, where nothing else has taken a run).
void UnloadGivesBackWhatNoRunHolds()
{
    HostMemBackend* backend = GetHostMemBackend();
    ASSERT_NE(backend, nullptr);
    // Arenas that held runs, emptied and kept, and addresses of arenas given
    // back before, kept for the next ones.
    HostMemBackend::HoldKeptArenas(true);
    std::vector<uint64_t> freed;
    for (int i = 0; i < 6; ++i) {
        freed.push_back(Take(backend, HOST_ARENA_MAX_RUN, static_cast<uint8_t>(i)));
    }
    const uint64_t live = Take(backend, 4, 0x5A);
    ASSERT_NE(live, 0u);
    for (uint64_t base : freed) {
        ASSERT_NE(base, 0u);
        backend->FreeMemory(base, HOST_ARENA_MAX_RUN);
    }
    HostMemBackend::HoldKeptArenas(false);
    EXPECT_GT(HostMemBackend::GetKeptArenaCount() + HostMemBackend::GetRetiredArenaCount(), 0u);

    HostMemBackend::ReleaseAtUnload();
    EXPECT_EQ(HostMemBackend::GetKeptArenaCount(), 0u);
    EXPECT_EQ(HostMemBackend::GetRetiredArenaCount(), 0u);
    for (uint64_t base : freed) {
        if (!HostMemBackend::InListedArena(base)) {
            EXPECT_FALSE(Mapped(base)) << std::hex << base;
        }
    }
    // The run still handed out keeps its arena and its bytes.
    EXPECT_TRUE(HostMemBackend::InListedArena(live));
    ASSERT_TRUE(Mapped(live));
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(live)[4 * PAGE_SIZE - 1], 0x5A);
    backend->FreeMemory(live, 4);

    // Once its run is freed, the unload gives that arena back too (and,
    // with no run left in the process, the bitmap); a later run (the next
    // load's) finds an arena again.
    HostMemBackend::ReleaseAtUnload();
    EXPECT_FALSE(HostMemBackend::InListedArena(live));
    const uint64_t again = Take(backend, 2, 0x77);
    ASSERT_NE(again, 0u);
    EXPECT_TRUE(HostMemBackend::InListedArena(again));
    backend->FreeMemory(again, 2);
    if (testing::Test::HasFailure()) {
        _exit(1);
    }
    _exit(0);
}

TEST(HostBackendUnload, EveryArenaWithoutRunsAndEveryKeptAddressGoBackAndALiveRunStays)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(UnloadGivesBackWhatNoRunHolds(), testing::ExitedWithCode(0), "");
}

}  // namespace host_backend_unload_test
