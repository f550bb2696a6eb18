// Application allocation callbacks that record every call, for tests that
// check which host memory goes through the application: the shared test
// allocator, by the name these tests know it.
#ifndef UMD_VULKAN_API_TESTS_TEST_ALLOCATOR_H
#define UMD_VULKAN_API_TESTS_TEST_ALLOCATOR_H

#include "umd/utils/testsupport/host_allocator.h"

using CountingAllocator = TestSupport::HostAllocator;

#endif
