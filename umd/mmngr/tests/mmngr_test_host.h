// Host allocation callbacks that count what is live, and a log capture,
// for the tests of the device-memory side.
#ifndef UMD_MMNGR_TESTS_MMNGR_TEST_HOST_H
#define UMD_MMNGR_TESTS_MMNGR_TEST_HOST_H

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "umd/utils/containers/host_mem_allocator.h"

struct CountingHost {
    static void* VKAPI_PTR Alloc(void* user, size_t size, size_t alignment, VkSystemAllocationScope)
    {
        auto* self = static_cast<CountingHost*>(user);
        if (self->failNext > 0) {
            --self->failNext;
            return nullptr;
        }
        if (self->failAfter >= 0 && self->failAfter-- == 0) {
            return nullptr;
        }
        void* p = aligned_alloc(alignment < 8 ? 8 : alignment, (size + 63) & ~size_t(63));
        if (p != nullptr) {
            ++self->live;
        }
        return p;
    }
    static void VKAPI_PTR Free(void* user, void* memory)
    {
        if (memory != nullptr) {
            --static_cast<CountingHost*>(user)->live;
            free(memory);
        }
    }
    CountingHost() : allocator(this, &Alloc, &Free, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT) {}
    std::atomic<int> live{0};
    int failNext = 0;    // the next n allocations fail
    int failAfter = -1;  // after n more allocations, one fails
    Core::HostMemAllocator allocator;
};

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
