// Counting the threads a test started, by name, when threads that earlier
// steps started name themselves late.
#include <sys/prctl.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "umd/utils/testsupport/thread_names.h"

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

}  // namespace
