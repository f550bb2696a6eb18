// The threads of the test process by name, as /proc lists them: a test
// counts the threads a driver started or stopped, or waits until one of
// them sleeps where the test expects it to.
#ifndef UMD_UTILS_TESTSUPPORT_THREAD_NAMES_H
#define UMD_UTILS_TESTSUPPORT_THREAD_NAMES_H

#include <set>
#include <string>

namespace TestSupport {

// The ids of this process's threads that carry the name; empty when /proc
// cannot be read.
std::set<int> ThreadIdsNamed(const std::string& name);

// The ids of every thread of this process, whatever its name: what a test
// takes before it starts threads of its own.  A thread names itself only
// once it first runs, so on a loaded machine one that an earlier step
// started may still carry the process's name when the test looks, and a
// snapshot of one name would count it as the test's later.
std::set<int> ThreadIds();

// How many of the threads named `name` were not in `before` (ThreadIds
// taken earlier): the threads a test started itself.  Threads other tests
// left running, which may end at any time, count neither way.
int NewThreadsNamed(const std::string& name, const std::set<int>& before);

// NewThreadsNamed once it reads `expected`, or after ten seconds whatever it
// reads then.  A thread names itself after it starts, and a joined thread
// leaves /proc a moment after the join returns, so a count taken at once can
// be off either way.
int AwaitNewThreadsNamed(const std::string& name, const std::set<int>& before, int expected);

// The number of the system call the thread of this process is in, or -1
// while it runs, or when it cannot be read: the handshake that a thread has
// reached its blocking wait.
long ThreadSyscall(int tid);

// The scheduler's state letter of a thread of this process ('S' while it
// sleeps in a wait), or 0 when it cannot be read.
char ThreadState(int tid);

}  // namespace TestSupport

#endif
