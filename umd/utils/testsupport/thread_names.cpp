#include "umd/utils/testsupport/thread_names.h"

#include <time.h>

#include <chrono>
#include <fstream>

#include "umd/utils/testsupport/thread_scan.h"

namespace TestSupport {

namespace {

// Every thread when `name` is null, else those that carry it.
std::set<int> ThreadIdsOf(const std::string* name)
{
    std::set<int> ids;
    VisitThreads(
        [&](int id, const char* comm) {
            if (name == nullptr || *name == comm) {
                ids.insert(id);
            }
            return true;
        },
        name != nullptr);
    return ids;
}

}  // namespace

std::set<int> ThreadIdsNamed(const std::string& name)
{
    return ThreadIdsOf(&name);
}

std::set<int> ThreadIds()
{
    return ThreadIdsOf(nullptr);
}

int NewThreadsNamed(const std::string& name, const std::set<int>& before)
{
    int count = 0;
    for (int id : ThreadIdsNamed(name)) {
        if (before.count(id) == 0) {
            ++count;
        }
    }
    return count;
}

int AwaitNewThreadsNamed(const std::string& name, const std::set<int>& before, int expected)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const int count = NewThreadsNamed(name, before);
        if (count == expected || std::chrono::steady_clock::now() >= deadline) {
            return count;
        }
        const timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

long ThreadSyscall(int tid)
{
    // "running" when the thread is on a processor: no number to read.
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return file >> number ? number : -1;
}

char ThreadState(int tid)
{
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(file, line);
    // The name in parentheses may hold spaces: the state follows the last.
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

}  // namespace TestSupport
