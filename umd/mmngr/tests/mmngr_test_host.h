// Host allocation callbacks that count what is live, and a log capture,
// for the tests of the device-memory side.
#ifndef UMD_MMNGR_TESTS_MMNGR_TEST_HOST_H
#define UMD_MMNGR_TESTS_MMNGR_TEST_HOST_H

#include <dirent.h>
#include <gtest/gtest.h>

#include <string>

#include "umd/utils/testsupport/host_allocator.h"

// The shared test allocator, by the name these tests know it.
using CountingHost = TestSupport::HostAllocator;

// Number of descriptors the process has open.
inline int OpenDescriptorCount()
{
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') {
            ++n;
        }
    }
    closedir(dir);
    return n - 1;  // the directory's own descriptor
}

// Log lines are echoed on standard error as they are written.
struct LogCapture {
    LogCapture() { testing::internal::CaptureStderr(); }
    std::string Take() { return testing::internal::GetCapturedStderr(); }
};

#endif
