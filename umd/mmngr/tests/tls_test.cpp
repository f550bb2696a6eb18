#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "umd/mmngr/mmngr_tls.h"

using namespace Mmngr;

TEST(MmngrTls, SlotIsStablePerThreadAndRecycledAfterExit)
{
    int32_t mine = MmngrTls::GetAllocatorTlsIndex();
    ASSERT_GE(mine, 0);
    EXPECT_EQ(MmngrTls::GetAllocatorTlsIndex(), mine);
    EXPECT_TRUE(MmngrTls::IsThreadAlive(mine));
    EXPECT_FALSE(MmngrTls::IsThreadAlive(-1));
    EXPECT_FALSE(MmngrTls::IsThreadAlive(1 << 20));  // never handed out

    int32_t ended = -1;
    std::thread([&] { ended = MmngrTls::GetAllocatorTlsIndex(); }).join();
    ASSERT_GE(ended, 0);
    EXPECT_NE(ended, mine);
    EXPECT_FALSE(MmngrTls::IsThreadAlive(ended));

    // Keep threads alive at once until the recycled number is taken again,
    // and more than one block of slots is needed.  Threads of earlier tests
    // (or earlier runs of this one) may have left more numbers in the bin
    // than any fixed count of threads would take: the bin never holds more
    // than the numbers handed out so far, so that many threads always reach
    // it.
    constexpr int kThreads = 70;
    const int limit = kThreads + MmngrTls::m_threadId.load() + 1;
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    bool release = false;
    std::vector<int32_t> slots;
    slots.reserve(limit);
    std::vector<std::thread> threads;
    for (int i = 0; i < limit; ++i) {
        slots.push_back(-1);
        threads.emplace_back([&, i] {
            int32_t slot = MmngrTls::GetAllocatorTlsIndex();
            std::unique_lock<std::mutex> lock(m);
            slots[i] = slot;
            ++arrived;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        });
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return arrived == i + 1; });
        if (i + 1 >= kThreads && std::find(slots.begin(), slots.end(), ended) != slots.end()) {
            break;
        }
    }
    EXPECT_NE(std::find(slots.begin(), slots.end(), ended), slots.end());
    EXPECT_TRUE(MmngrTls::IsThreadAlive(ended));
    std::vector<int32_t> sorted = slots;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a slot handed out twice";
    EXPECT_GE(MmngrTls::GetStatusCapacity(), 128u);
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    for (auto& th : threads) {
        th.join();
    }
    for (int32_t s : slots) {
        EXPECT_FALSE(MmngrTls::IsThreadAlive(s));
    }
}

TEST(MmngrTls, ThreadExitNotifiesRegisteredPoolsWhileSlotIsAlive)
{
    // Background threads of other tests may end meanwhile: look for our
    // thread's notice among all of them.
    uint32_t id = MmngrTls::AcquirePoolId();
    std::mutex lock;
    std::vector<std::pair<int, bool>> exits;
    MmngrTls::RegisterThreadStsNotifier(id, [&](int slot, ThreadStsEvt evt) {
        if (evt == THREAD_STS_EVT_EXIT) {
            bool alive = MmngrTls::IsThreadAlive(slot);
            std::lock_guard<std::mutex> guard(lock);
            exits.emplace_back(slot, alive);
        }
    });
    int32_t slot = -1;
    std::thread([&] { slot = MmngrTls::GetAllocatorTlsIndex(); }).join();
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = std::find_if(exits.begin(), exits.end(), [&](const auto& e) { return e.first == slot; });
        ASSERT_NE(it, exits.end());
        EXPECT_TRUE(it->second);
    }

    // Unregistered: no further calls; the id goes to the next pool.
    MmngrTls::UnregisterThreadStsNotifier(id);
    {
        std::lock_guard<std::mutex> guard(lock);
        exits.clear();
    }
    std::thread([] { (void)MmngrTls::GetAllocatorTlsIndex(); }).join();
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_TRUE(exits.empty());
    }
    MmngrTls::ReleasePoolId(id);
    EXPECT_EQ(MmngrTls::AcquirePoolId(), id);
    MmngrTls::ReleasePoolId(id);
}
