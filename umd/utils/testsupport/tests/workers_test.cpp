// The helpers must turn a broken worker into a prompt failure, never a
// hang.  Limits are set far beyond the test's own run time: a helper that
// failed to release its waiters would show as a hang of this binary (and
// its CTest timeout), never as a pass.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "umd/utils/testsupport/workers.h"

using TestSupport::Rendezvous;
using TestSupport::WaitResult;

namespace {

constexpr std::chrono::hours NEVER{1};

// Written by the workers of the statements below, which may name no
// locals (the failure-capturing macros' rule).
std::atomic<int> g_peerSaw{-1};
std::atomic<bool> g_failedWorkerWentOn{false};
void (*g_scenario)() = nullptr;

void WorkerAssertsBeforeItsPeerArrives()
{
    Rendezvous meet(2, NEVER);
    TestSupport::RunWorkers({[&] {
                                 ASSERT_TRUE(false) << "deliberate failure in a worker";
                                 g_failedWorkerWentOn = true;
                             },
                             [&] { g_peerSaw = static_cast<int>(meet.Arrive()); }},
                            &meet);
}

void WorkerAssertsWhileItsPeerWaits()
{
    Rendezvous meet(2, NEVER);
    std::atomic<bool> peerWaiting{false};
    TestSupport::RunWorkers({[&] {
                                 // Fail only once the peer is (about to be) inside the wait.
                                 while (!peerWaiting.load()) {
                                     std::this_thread::yield();
                                 }
                                 ASSERT_EQ(1, 2) << "deliberate failure in a worker";
                             },
                             [&] {
                                 peerWaiting = true;
                                 g_peerSaw = static_cast<int>(meet.Arrive());
                             }},
                            &meet);
}

void RendezvousNobodyCompletes()
{
    Rendezvous meet(2, std::chrono::milliseconds(20));
    g_peerSaw = static_cast<int>(meet.Arrive());
}

void SignalNobodySets()
{
    TestSupport::Signal signal;
    g_peerSaw = signal.WaitFor(std::chrono::milliseconds(20)) ? 1 : 0;
}

}  // namespace

TEST(TestSupportWorkers, AFailingAssertionInAWorkerReleasesItsPeer)
{
    struct Case {
        const char* name;
        void (*run)();
    } cases[] = {{"the worker fails before its peer arrives", &WorkerAssertsBeforeItsPeerArrives},
                 {"the worker fails while its peer waits", &WorkerAssertsWhileItsPeerWaits}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_peerSaw = -1;
        g_failedWorkerWentOn = false;
        g_scenario = c.run;
        EXPECT_FATAL_FAILURE_ON_ALL_THREADS(g_scenario(), "deliberate failure in a worker");
        EXPECT_EQ(g_peerSaw.load(), static_cast<int>(WaitResult::ABANDONED));
        EXPECT_FALSE(g_failedWorkerWentOn.load());
    }
}

TEST(TestSupportWorkers, PeersThatAllArriveMeetEveryRound)
{
    Rendezvous meet(4, NEVER);
    std::atomic<int> phase[3] = {};
    std::atomic<bool> early{false};
    TestSupport::RunWorkers(
        4,
        [&](unsigned) {
            for (int round = 0; round < 3; ++round) {
                ++phase[round];
                ASSERT_TRUE(meet.Wait());
                // Everybody finished this round's step before anyone left it.
                early = early || phase[round].load() != 4;
            }
        },
        &meet);
    EXPECT_FALSE(early.load());
    EXPECT_FALSE(meet.Abandoned());
}

TEST(TestSupportWorkers, BoundedWaitsFailInsteadOfHanging)
{
    g_peerSaw = -1;
    EXPECT_NONFATAL_FAILURE(RendezvousNobodyCompletes(), "was not complete within 20 ms");
    EXPECT_EQ(g_peerSaw.load(), static_cast<int>(WaitResult::TIMED_OUT));
    g_peerSaw = -1;
    EXPECT_NONFATAL_FAILURE(SignalNobodySets(), "was not set within 20 ms");
    EXPECT_EQ(g_peerSaw.load(), 0);
    EXPECT_NONFATAL_FAILURE(TestSupport::WaitUntil([] { return false; }, std::chrono::milliseconds(20)),
                            "did not hold within 20 ms");
    TestSupport::Signal set;
    set.Set();
    EXPECT_TRUE(set.WaitFor(NEVER));
}

TEST(TestSupportWorkersDeathTest, ACallThatNeverReturnsStopsTheBinaryWithItsName)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(TestSupport::FinishesWithin(
                    "the stuck call",
                    [] {
                        for (;;) {
                            std::this_thread::sleep_for(std::chrono::seconds(1));
                        }
                    },
                    std::chrono::milliseconds(20)),
                testing::ExitedWithCode(1), "the stuck call did not return within 20 ms");
    TestSupport::FinishesWithin("a call that returns", [] {}, NEVER);
}
