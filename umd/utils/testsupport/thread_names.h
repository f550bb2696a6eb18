// The threads of the test process by name, as /proc lists them: a test
// counts the threads a driver started or stopped.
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

}  // namespace TestSupport

#endif
