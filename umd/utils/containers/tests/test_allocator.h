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
class LogCapture {
public:
    LogCapture() { testing::internal::CaptureStderr(); }
    ~LogCapture()
    {
        if (!m_stopped) {
            (void)testing::internal::GetCapturedStderr();
        }
    }

    std::string Stop()
    {
        m_stopped = true;
        m_text = testing::internal::GetCapturedStderr();
        return m_text;
    }

    // Number of lines that are UTILS warnings carrying message.
    int Count(const std::string& message)
    {
        if (!m_stopped) {
            Stop();
        }
        int n = 0;
        size_t start = 0;
        while (start < m_text.size()) {
            size_t end = m_text.find('\n', start);
            if (end == std::string::npos) {
                end = m_text.size();
            }
            const std::string line = m_text.substr(start, end - start);
            if (line.find("WARNING") != std::string::npos && line.find("<UTILS>") != std::string::npos &&
                line.size() >= message.size() && line.compare(line.size() - message.size(), message.size(), message) == 0) {
                ++n;
            }
            start = end + 1;
        }
        return n;
    }

private:
    bool m_stopped = false;
    std::string m_text;
};

inline const char* const kHeapFailed = "Heap allocation failed.";

}  // namespace ContainerTest

#endif
