// The threads of the test process by name, as /proc lists them: a test
// counts the threads a driver started or stopped.
#ifndef UMD_UTILS_TESTSUPPORT_THREAD_NAMES_H
#define UMD_UTILS_TESTSUPPORT_THREAD_NAMES_H

#include <string>

namespace TestSupport {

// How many threads of this process carry the name; -1 when /proc cannot
// be read.
int ThreadsNamed(const std::string& name);

}  // namespace TestSupport

#endif
