// The model's executors.  Each hardware queue has one thread, started with
// the queue and stopped with it, that runs the queue's work queue and command
// ring as the GPU's front end would.  A dispatch only wakes it; it never runs
// work on the caller's thread, so a wait entry blocks its queue and not the
// driver.  A blocked wait is re-checked on a short poll as well as on every
// wake-up, so a host write of the awaited word releases it without any
// further call into the model; an executor with nothing left sleeps until
// the next dispatch.  Sync files and imported fences, which belong
// to no queue, are watched by one more thread while any is pending.
#include <pthread.h>
#include <unistd.h>

#include <chrono>

#include "platform/kmd/kmd_model_state.h"

namespace Kmd {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(1);
constexpr auto kSettleLimit = std::chrono::seconds(5);

// Runs the queue as far as it goes; true when published work is left
// (a wait that has not come true, or a queue halted by a fault).
bool RunQueue(Model& m, HwQueue& q)
{
    bool left = false;
    auto ctx = m.contexts.find(q.ownerFd);
    if (ctx != m.contexts.end()) {
        auto sq = ctx->second.softQueues.find(q.workSq);
        if (sq != ctx->second.softQueues.end() && sq->second.direction == SOFTQ_DIR_TO_KERNEL) {
            SoftQueue& work = sq->second;
            RunWorkQueue(m, q.ownerFd, work);
            const uint8_t* ctrl = AreaView(m, work.ctrlOffset);
            const uint8_t* user = AreaView(m, work.userOffset);
            if (ctrl != nullptr && user != nullptr) {
                left = Load<uint32_t>(ctrl, SQ_CTRL_CONSUMER) !=
                       (Load<uint32_t>(user, SQ_USER_PRODUCER) & (work.count - 1));
            }
        }
    }
    const uint64_t consumed = q.consumed;
    RunRing(m, q);
    if (q.consumed != consumed) {
        ++m.progress;
    }
    if (const uint8_t* page = AreaView(m, q.driverPage)) {
        const uint32_t published =
            q.workSq == UINT32_MAX ? q.dispatchedWrite : Load<uint32_t>(page, CQ_PAGE_WRITE_INDEX);
        left = left || Load<uint32_t>(page, CQ_PAGE_READ_INDEX) % CQ_RING_ENTRIES != published % CQ_RING_ENTRIES;
    }
    FireSyncFiles(m);
    return left;
}

void ExecutorMain(uint32_t queueId, std::shared_ptr<Executor> self)
{
    // Named, so that measurements of the driver's own threads can leave
    // the stand-in kernel's out.
    (void)pthread_setname_np(pthread_self(), "kmd-queue");
    Model& m = M();
    WakeScope wakes;
    std::unique_lock<std::mutex> lock(m.lock);
    while (!self->stop) {
        self->kicked = false;
        bool stalled = false;
        auto it = m.queues.find(queueId);
        if (it != m.queues.end() && it->second.executor == self && !self->paused) {
            stalled = RunQueue(m, it->second);
        }
        self->stalled = stalled;
        ++self->passes;
        m.passDone.notify_all();
        if (wakes.Pending()) {
            // Executors this run kicked take the lock first thing: they are
            // woken once the run has let go of it.
            lock.unlock();
            wakes.Flush();
            lock.lock();
        }
        // Idle, it sleeps until the next dispatch; stalled, it looks again
        // shortly, since the word it waits for may be written by the host.
        auto woken = [&] { return self->kicked || self->stop; };
        if (stalled) {
            self->wake.wait_for(lock, kPoll, woken);
        } else {
            self->wake.wait(lock, woken);
        }
    }
    ++self->passes;
    m.passDone.notify_all();
}

void WatcherMain()
{
    (void)pthread_setname_np(pthread_self(), "kmd-watch");
    Model& m = M();
    std::unique_lock<std::mutex> lock(m.lock);
    while (WaitsPending(m)) {
        PumpWaits(m);
        m.passDone.wait_for(lock, kPoll);
    }
    m.watcherRunning = false;
}

// Threads do not survive a fork: a child must neither join nor wait for
// the parent's executors, and the lock they may have held is its own again.
void ForkPrepare()
{
    M().lock.lock();
}

void ForkParent()
{
    M().lock.unlock();
}

void ForkChild()
{
    Model& m = M();
    for (auto& entry : m.queues) {
        if (entry.second.executor != nullptr) {
            // The thread object names a thread of the parent: keep it from
            // ever being joined or destroyed here.
            new std::thread(std::move(entry.second.executor->thread));
            entry.second.executor = nullptr;
        }
    }
    for (auto& e : m.stopping) {
        new std::thread(std::move(e->thread));
    }
    m.stopping.clear();
    m.watcherRunning = false;
    m.pid = getpid();
    m.lock.unlock();
}

}  // namespace

// Registered as the model comes into being, before any driver's own
// handlers: the child's handlers run in registration order, and a driver's
// (which closes its devices through the model) needs the model's lock given
// back first.  Prepare handlers run in the reverse order, so the lock is
// taken last, after every driver's own preparation.
void RegisterForkHandlers()
{
    pthread_atfork(ForkPrepare, ForkParent, ForkChild);
}

void StartExecutor(Model& m, HwQueue& q)
{
    if (m.pid == 0) {
        m.pid = getpid();
    }
    auto executor = std::make_shared<Executor>();
    executor->thread = std::thread(ExecutorMain, q.id, executor);
    q.executor = executor;
}

void StopExecutor(Model& m, HwQueue& q)
{
    if (q.executor == nullptr) {
        return;
    }
    q.executor->stop = true;
    q.executor->wake.notify_all();
    m.stopping.push_back(q.executor);
    q.executor = nullptr;
}

void KickExecutor(HwQueue& q)
{
    if (q.executor == nullptr || q.executor->kicked) {
        // Kicked already: the notification given (or kept to be given)
        // then is still ahead of its next look at the flag.  Another one
        // would cost a system call while it wakes up from the first.
        return;
    }
    q.executor->kicked = true;
    if (WakeScope* scope = WakeScope::Current()) {
        scope->Kick(q.executor);
    } else {
        q.executor->wake.notify_all();
    }
}

void KickStalledExecutors(Model& m)
{
    for (auto& entry : m.queues) {
        if (entry.second.executor != nullptr && entry.second.executor->stalled) {
            KickExecutor(entry.second);
        }
    }
}

void ReapExecutors(Model& m)
{
    std::vector<std::shared_ptr<Executor>> stopped;
    {
        std::lock_guard<std::mutex> guard(m.lock);
        stopped.swap(m.stopping);
    }
    for (auto& e : stopped) {
        if (e->thread.joinable()) {
            e->thread.join();
        }
    }
}

void EnsureWatcher(Model& m)
{
    if (m.watcherRunning || !WaitsPending(m)) {
        return;
    }
    m.watcherRunning = true;
    std::thread(WatcherMain).detach();
}

void SettleExecutors(Model& m, std::unique_lock<std::mutex>& lock)
{
    // One run of each queue is not enough: a queue's ring may set the word
    // its own work queue waits on, or another queue's run may release it, and
    // that work only moves at a later run.  Rounds go on until one in which
    // every executor ran and nothing moved anywhere: then no queue can go
    // further without something from outside.
    const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
    for (;;) {
        PumpWaits(m);
        const uint64_t before = m.progress;
        std::vector<std::pair<std::shared_ptr<Executor>, uint64_t>> kicked;
        for (auto& entry : m.queues) {
            if (entry.second.executor != nullptr) {
                kicked.emplace_back(entry.second.executor, entry.second.executor->passes);
                KickExecutor(entry.second);
            }
        }
        for (auto& k : kicked) {
            m.passDone.wait_until(lock, deadline, [&] { return k.first->stop || k.first->passes > k.second; });
        }
        PumpWaits(m);
        if (m.progress == before || std::chrono::steady_clock::now() >= deadline) {
            return;
        }
    }
}

}  // namespace Kmd
