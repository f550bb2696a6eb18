// The driver's default host callbacks as seen by these tests: plain heap
// memory with a count of calls, so that a test can show that an object made
// with application callbacks never falls back on the defaults.
#include <cstdlib>

#include "default_callbacks.h"
#include "umd/utils/containers/host_mem_allocator.h"

std::atomic<uint64_t> g_defaultAllocations{0};

void* VKAPI_PTR Core::HostMemAllocatorCommon::DefaultAllocFunc(void*, size_t size, size_t alignment,
                                                               VkSystemAllocationScope)
{
    ++g_defaultAllocations;
    size_t align = alignment < sizeof(void*) ? sizeof(void*) : alignment;
    return std::aligned_alloc(align, (size + align - 1) / align * align);
}

void VKAPI_PTR Core::HostMemAllocatorCommon::DefaultFreeFunc(void*, void* memory)
{
    std::free(memory);
}
