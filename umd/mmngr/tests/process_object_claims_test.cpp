// The claims that decide whether the static teardown destroys the memory
// manager's process-wide objects.  Each case uses a claims object of its
// own: the library's one decides only once per process.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "umd/mmngr/mmngr_singleton.h"

using Mmngr::ProcessObjectClaims;

TEST(ProcessObjectClaims, TheFirstTeardownDecidesFromTheClaimsThenHeld)
{
    struct Case {
        const char* name;
        int holds;
        int releases;
        bool go;
    };
    const Case cases[] = {
        {"never claimed", 0, 0, true},
        {"claimed and given back", 3, 3, true},
        {"one claim still held", 1, 0, false},
        {"one of two given back", 2, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessObjectClaims claims;
        for (int i = 0; i < c.holds; ++i) {
            ASSERT_TRUE(claims.Hold());
        }
        for (int i = 0; i < c.releases; ++i) {
            claims.Release();
        }
        EXPECT_EQ(claims.MayGo(), c.go);
        // Every later teardown gets the same answer, whatever happens to
        // the claims meanwhile.
        for (int i = c.releases; i < c.holds; ++i) {
            claims.Release();
        }
        EXPECT_EQ(claims.MayGo(), c.go);
        // Objects that stay serve new claims; objects that go serve none.
        EXPECT_EQ(claims.Hold(), !c.go);
        EXPECT_EQ(claims.MayGo(), c.go);
    }
}

// Threads claim and give back while the teardown decides: a claim granted
// before the decision keeps the objects, and none is granted once they go.
TEST(ProcessObjectClaims, NoClaimIsHeldWhenTheObjectsGo)
{
    constexpr int kThreads = 4;
    for (int round = 0; round < 50; ++round) {
        ProcessObjectClaims claims;
        std::atomic<bool> goDecided{false};
        std::atomic<bool> heldAfterGo{false};
        std::atomic<int> granted{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 2000; ++i) {
                    if (!claims.Hold()) {
                        break;
                    }
                    granted.fetch_add(1, std::memory_order_relaxed);
                    if (goDecided.load(std::memory_order_acquire)) {
                        heldAfterGo.store(true);
                    }
                    claims.Release();
                }
            });
        }
        // Decide once some claims have come and gone, or at once on a
        // machine too loaded for the threads to have started.
        for (int spins = 0; spins < 100000 && granted.load(std::memory_order_relaxed) < kThreads; ++spins) {
            std::this_thread::yield();
        }
        const bool go = claims.MayGo();
        if (go) {
            goDecided.store(true, std::memory_order_release);
        }
        for (std::thread& t : threads) {
            t.join();
        }
        EXPECT_FALSE(heldAfterGo.load()) << "round " << round;
        EXPECT_EQ(claims.MayGo(), go);
        if (go) {
            EXPECT_FALSE(claims.Hold());
        }
    }
}
