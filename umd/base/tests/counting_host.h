// Host allocation callbacks that count the blocks they hold and refuse one
// request on demand, for tests of what the kernel interface allocates.
#ifndef UMD_BASE_TESTS_COUNTING_HOST_H
#define UMD_BASE_TESTS_COUNTING_HOST_H

#include "umd/utils/testsupport/host_allocator.h"

// The shared test allocator with the device scope these tests expect.
struct CountingHost : TestSupport::HostAllocator {
    CountingHost() : HostAllocator(VK_SYSTEM_ALLOCATION_SCOPE_DEVICE) {}
};

#endif
