/*
 * Bounds waits between threads and turns a missed one into a gtest failure. Rendezvous and Signal
 * each keep their state under their own mutex and wake waiters through a condition variable.
 * RunWorkers ties a Rendezvous to thread lifetime by calling Leave when a body returns.
 * FinishesWithin ends the process on timeout, because a stuck thread can be neither joined nor
 * stopped.
 */
#include "umd/utils/testsupport/workers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace TestSupport {

Rendezvous::Rendezvous(unsigned parties, std::chrono::milliseconds limit) : m_parties(parties), m_limit(limit) {}

WaitResult Rendezvous::Arrive()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Once a party has left, no later round can fill up, so the first arrival after that marks the
    // rendezvous abandoned for good.
    if (m_abandoned || m_left != 0) {
        m_abandoned = true;
        m_cv.notify_all();
        return WaitResult::ABANDONED;
    }
    // Remembered so that a waiter can tell its own round's completion from a later state. With 3
    // parties, two wait holding round 0; the third resets the count and moves m_round to 1, which
    // releases both.
    uint64_t round = m_round;
    if (++m_arrived == m_parties) {
        m_arrived = 0;
        ++m_round;
        m_cv.notify_all();
        return WaitResult::READY;
    }
    bool released = m_cv.wait_for(lock, m_limit, [&] { return m_round != round || m_abandoned; });
    // Tested before abandonment: a party may leave after the round completed but before this
    // waiter woke, and the round still counts as READY.
    if (m_round != round) {
        return WaitResult::READY;
    }
    if (released) {
        return WaitResult::ABANDONED;
    }
    // Nobody else will complete this round: release the others too.
    m_abandoned = true;
    m_cv.notify_all();
    ADD_FAILURE() << "a rendezvous of " << m_parties << " threads was not complete within " << m_limit.count()
                  << " ms";
    return WaitResult::TIMED_OUT;
}

void Rendezvous::Leave()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // With nobody waiting, Abandoned() may stay false here; the next Arrive sees m_left and
    // abandons then.
    ++m_left;
    // Those already waiting wait for this party in vain.
    if (m_arrived != 0) {
        m_abandoned = true;
        m_cv.notify_all();
    }
}

bool Rendezvous::Abandoned()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_abandoned;
}

void Signal::Set()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_set = true;
    m_cv.notify_all();
}

bool Signal::IsSet()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_set;
}

bool Signal::WaitFor(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is checked before sleeping, so a Set that came earlier is not lost.
    if (m_cv.wait_for(lock, limit, [&] { return m_set; })) {
        return true;
    }
    ADD_FAILURE() << "a signal was not set within " << limit.count() << " ms";
    return false;
}

void RunWorkers(const std::vector<std::function<void()>>& bodies, Rendezvous* rendezvous)
{
    std::vector<std::thread> threads;
    threads.reserve(bodies.size());
    for (const std::function<void()>& body : bodies) {
        threads.emplace_back([&body, rendezvous] {
            body();
            if (rendezvous != nullptr) {
                rendezvous->Leave();
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
}

void RunWorkers(unsigned n, const std::function<void(unsigned)>& body, Rendezvous* rendezvous)
{
    std::vector<std::function<void()>> bodies;
    for (unsigned i = 0; i < n; ++i) {
        bodies.emplace_back([&body, i] { body(i); });
    }
    // The lambdas refer to body and the vector is local; both stay valid because this call joins
    // every thread before it returns.
    RunWorkers(bodies, rendezvous);
}

bool WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    // The predicate runs on the calling thread and is tried at least once, even with a zero limit.
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= end) {
            ADD_FAILURE() << "a condition did not hold within " << limit.count() << " ms";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void FinishesWithin(const char* what, const std::function<void()>& call, std::chrono::milliseconds limit)
{
    // Shared with the thread: after a timeout it outlives this frame.
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto state = std::make_shared<State>();
    // call can be captured by reference because this function either joins the thread or ends the
    // process.
    std::thread thread([state, &call] {
        call();
        std::lock_guard<std::mutex> lock(state->mutex);
        state->done = true;
        state->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(state->mutex);
    if (state->cv.wait_for(lock, limit, [&] { return state->done; })) {
        lock.unlock();
        thread.join();
        return;
    }
    std::fprintf(stderr, "FAILED: %s did not return within %lld ms (a deadlock?); stopping the test binary\n", what,
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    // Skips static destructors and atexit handlers, which could block on or pull state from under
    // the thread still running.
    std::_Exit(1);
}

}  // namespace TestSupport
