// The counting listener on which acquires and the page-flip thread wait,
// and the time-out conversion in front of it.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "umd/wsi/present/swapchain_image.h"

namespace {

TEST(ListenerTimeout, NanosecondsBecomeMicrosecondsWithoutWrapping)
{
    const struct {
        uint64_t ns;
        int64_t us;
    } cases[] = {
        {UINT64_MAX, Wsi::WAIT_FOREVER_US},
        {0, 0},
        {999, 0},  // below a microsecond: no wait at all
        {1000, 1},
        {1999, 1},
        {33ULL * 1000 * 1000, 33 * 1000},
        // Past 2^31 microseconds a 32-bit number would turn negative, that
        // is into "no limit" or into a wait of no time.
        {(1ULL << 31) * 1000, 1LL << 31},
        {1ULL << 52, static_cast<int64_t>((1ULL << 52) / 1000)},
        {UINT64_MAX - 1, static_cast<int64_t>((UINT64_MAX - 1) / 1000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ns);
        EXPECT_EQ(Wsi::NanosecondsToListenerTimeout(c.ns), c.us);
    }
}

TEST(ResListener, TakesWhatIsCountedAndTimesOutWithoutIt)
{
    Wsi::ResListener listener;
    listener.Init(2);
    EXPECT_EQ(listener.WaitForRes(0), EC_SUCCESS);
    EXPECT_EQ(listener.WaitForRes(0), EC_SUCCESS);
    EXPECT_EQ(listener.WaitForRes(0), EC_TIMEOUT);
    EXPECT_EQ(listener.WaitForRes(1000), EC_TIMEOUT);
    listener.Notify();
    EXPECT_EQ(listener.Count(), 1);
    EXPECT_EQ(listener.WaitForRes(1000), EC_SUCCESS);
    EXPECT_EQ(listener.Count(), 0);
    // A resource destroyed while none was counted is owed.
    listener.DestroyOneRes();
    listener.Notify();
    EXPECT_EQ(listener.WaitForRes(0), EC_TIMEOUT);
}

TEST(ResListener, ANotifyWakesAWaiterWithoutLimitAndOneWithAHugeLimit)
{
    for (int64_t timeout : {Wsi::WAIT_FOREVER_US, static_cast<int64_t>((1ULL << 52) / 1000)}) {
        SCOPED_TRACE(timeout);
        Wsi::ResListener listener;
        listener.Init(0);
        ErrorCode result = EC_FAILURE;
        std::thread waiter([&] { result = listener.WaitForRes(timeout); });
        listener.Notify();
        waiter.join();
        EXPECT_EQ(result, EC_SUCCESS);
        EXPECT_EQ(listener.Count(), 0);
    }
}

// Closing wakes a waiter without limit (the page-flip thread of a stopping
// swapchain) and ends later waits at once, while what is still counted can
// be taken.
TEST(ResListener, CloseEndsWaitsThatFindNothingCounted)
{
    Wsi::ResListener listener;
    listener.Init(0);
    ErrorCode result = EC_SUCCESS;
    std::thread waiter([&] { result = listener.WaitForRes(Wsi::WAIT_FOREVER_US); });
    listener.Close();
    waiter.join();
    EXPECT_EQ(result, EC_TIMEOUT);
    EXPECT_EQ(listener.WaitForRes(Wsi::WAIT_FOREVER_US), EC_TIMEOUT);
    listener.Notify();
    EXPECT_EQ(listener.WaitForRes(Wsi::WAIT_FOREVER_US), EC_SUCCESS);
    EXPECT_EQ(listener.WaitForRes(Wsi::WAIT_FOREVER_US), EC_TIMEOUT);
}

}  // namespace
