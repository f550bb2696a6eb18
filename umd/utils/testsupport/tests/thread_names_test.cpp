// Counting the threads a test started, by name, when threads that earlier
// steps started name themselves late; reading where a thread sleeps.
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "umd/utils/testsupport/thread_names.h"
#include "umd/utils/testsupport/thread_scan.h"

namespace {

// A thread that names itself when told to and ends when told to.
class LateNamer {
public:
    explicit LateNamer(const char* name)
        : m_thread([this, name] {
              std::unique_lock<std::mutex> lock(m_mutex);
              m_cv.wait(lock, [this] { return m_step >= 1; });
              prctl(PR_SET_NAME, name, 0, 0, 0);
              m_step = 2;
              m_cv.notify_all();
              m_cv.wait(lock, [this] { return m_step >= 3; });
          })
    {
    }
    ~LateNamer()
    {
        Step(3);
        m_thread.join();
    }
    // Names the thread and returns once it carries the name.
    void Name()
    {
        Step(1);
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_step >= 2; });
    }

private:
    void Step(int step)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_step = step;
        m_cv.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_step = 0;
    std::thread m_thread;
};

TEST(ThreadNames, AThreadAliveBeforeTheSnapshotIsNeverNewThoughNamedLater)
{
    auto early = std::make_unique<LateNamer>("tn-early");
    const std::set<int> before = TestSupport::ThreadIds();
    // The one-name snapshot misses it: it still carries the process's name.
    const std::set<int> named = TestSupport::ThreadIdsNamed("tn-early");
    early->Name();
    EXPECT_EQ(TestSupport::NewThreadsNamed("tn-early", before), 0);
    EXPECT_EQ(TestSupport::NewThreadsNamed("tn-early", named), 1);

    // One started after the snapshot is the test's, once it names itself.
    auto late = std::make_unique<LateNamer>("tn-late");
    EXPECT_EQ(TestSupport::NewThreadsNamed("tn-late", before), 0);
    late->Name();
    EXPECT_EQ(TestSupport::AwaitNewThreadsNamed("tn-late", before, 1), 1);
    late.reset();
    early.reset();
    EXPECT_EQ(TestSupport::AwaitNewThreadsNamed("tn-late", before, 0), 0);
    EXPECT_EQ(TestSupport::AwaitNewThreadsNamed("tn-early", {}, 0), 0);
}

// The loader client asks for whole names, the benchmarks' wait for the
// compiler warm-up for a prefix; the kernel keeps 15 characters of a name.
TEST(ThreadNames, ANameMatchesWholeOrByPrefixAsAsked)
{
    LateNamer thread("tn-scan-long-name-cut");
    thread.Name();
    const struct {
        const char* name;
        bool prefix;
        bool found;
    } cases[] = {
        {"tn-scan-long-na", false, true},
        {"tn-scan-long-name-cut", false, false},
        {"tn-scan", false, false},
        {"tn-scan", true, true},
        {"tn-scan-long-na", true, true},
        {"tn-scam", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TestSupport::HasThreadNamed(c.name, c.prefix), c.found) << c.name << " prefix " << c.prefix;
    }
    // The scan stops when asked to.
    int visited = 0;
    EXPECT_TRUE(TestSupport::VisitThreads([&](int, const char*) { return ++visited < 1; }));
    EXPECT_EQ(visited, 1);
}

// A thread that waits on a condition sleeps on a futex; the reads give
// nothing for a thread that does not exist.
TEST(ThreadNames, AWaitingThreadReadsAsSleepingInItsSystemCall)
{
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::atomic<int> tid{0};
    std::thread waiter([&] {
        tid.store(static_cast<int>(syscall(SYS_gettid)));
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return done; });
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool sleeping = false;
    while (!sleeping && std::chrono::steady_clock::now() < deadline) {
        const int id = tid.load();
        sleeping = id != 0 && TestSupport::ThreadSyscall(id) == SYS_futex && TestSupport::ThreadState(id) == 'S';
        if (!sleeping) {
            std::this_thread::yield();
        }
    }
    EXPECT_TRUE(sleeping);
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    cv.notify_all();
    waiter.join();

    // No thread of this process has a negative id.
    EXPECT_EQ(TestSupport::ThreadSyscall(-1), -1);
    EXPECT_EQ(TestSupport::ThreadState(-1), 0);
}

}  // namespace
