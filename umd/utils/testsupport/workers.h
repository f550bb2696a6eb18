// Threads in tests that fail instead of hanging.  A worker that stops at a
// failed ASSERT_* returns early; peers waiting for it at a rendezvous or a
// flag would wait for ever.  Workers started here abandon their rendezvous
// when they end with a fatal failure, every wait is bounded, and a call
// that never returns stops the test binary with a message.
#ifndef UMD_UTILS_TESTSUPPORT_WORKERS_H
#define UMD_UTILS_TESTSUPPORT_WORKERS_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace TestSupport {

// Longest any test waits for another thread; far beyond what a passing
// test needs, short enough that a broken one fails within seconds.
constexpr std::chrono::seconds WAIT_LIMIT{10};

enum class WaitResult { READY, ABANDONED, TIMED_OUT };

// A barrier for a fixed number of parties that can be abandoned: every
// waiter, present and future, is then released with ABANDONED.
class Rendezvous {
public:
    explicit Rendezvous(unsigned parties, std::chrono::milliseconds limit = WAIT_LIMIT);
    // READY once all parties arrived for this round; a timeout records a
    // test failure.
    WaitResult Arrive();
    // true when the round completed; the usual form in a worker:
    //   if (!rendezvous.Wait()) return;
    bool Wait() { return Arrive() == WaitResult::READY; }
    bool Abandoned();
    // A party that has ended: it will never arrive again, so a round that
    // waits for it, now or later, is abandoned.
    void Leave();

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    unsigned m_parties;
    unsigned m_arrived = 0;
    unsigned m_left = 0;
    uint64_t m_round = 0;
    bool m_abandoned = false;
    std::chrono::milliseconds m_limit;
};

// A one-shot flag one thread sets and others wait for, bounded.
class Signal {
public:
    void Set();
    bool IsSet();
    // false (and a recorded failure) when the limit passed first.
    bool WaitFor(std::chrono::milliseconds limit = WAIT_LIMIT);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_set = false;
};

// Starts one thread per body and joins them all; each body is one party
// of the rendezvous.  A body that ends (after a failed ASSERT_* too) leaves
// it, so peers waiting there for it are released at once instead of
// waiting for a party that is gone.
void RunWorkers(const std::vector<std::function<void()>>& bodies, Rendezvous* rendezvous = nullptr);
// The same body on n threads, given its index.
void RunWorkers(unsigned n, const std::function<void(unsigned)>& body, Rendezvous* rendezvous = nullptr);

// Waits until predicate() holds, polling; false (and a recorded failure)
// when the limit passed first.
bool WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds limit = WAIT_LIMIT);

// Runs call on its own thread.  When it has not returned within the limit
// (a deadlock) nothing can be cleaned up: the binary stops with a message
// naming what hung, so that the test run fails instead of hanging.
void FinishesWithin(const char* what, const std::function<void()>& call,
                    std::chrono::milliseconds limit = WAIT_LIMIT);

}  // namespace TestSupport

#endif
