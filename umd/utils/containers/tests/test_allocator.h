// Application-style allocation callbacks for the container tests: they
// record every request, can be told to fail from a given allocation on,
// keep track of live blocks (so leaks and double frees show), and fill new
// blocks with garbage so that missing initialisation shows too.
#ifndef UMD_UTILS_CONTAINERS_TESTS_TEST_ALLOCATOR_H
#define UMD_UTILS_CONTAINERS_TESTS_TEST_ALLOCATOR_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/testsupport/host_allocator.h"
#include "umd/utils/testsupport/log_lines.h"

namespace ContainerTest {

// The shared test allocator; a container test also fails when it leaves a
// block behind.
class TestAllocator : public TestSupport::HostAllocator {
public:
    using HostAllocator::HostAllocator;
    ~TestAllocator() { EXPECT_EQ(Live(), 0) << "block(s) leaked"; }
};

// Captures the terminal echo of the log and counts the warnings of the
// UTILS module that carry a given message.
class LogCapture : public TestSupport::LogLines {
public:
    int Count(const std::string& message) { return LogLines::Count("<UTILS>", "WARNING", message); }
    std::string Stop() { return Text(); }
};

inline const char* const kHeapFailed = "Heap allocation failed.";

}  // namespace ContainerTest

#endif
