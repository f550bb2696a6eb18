// The driver's default host callbacks as seen by these tests: plain heap
// memory with a count of calls, so that a test can show that an object made
// with application callbacks never falls back on the defaults, and of the
// blocks and bytes live, so that a test can show the driver holds no more.
// They are registered in place of the memory manager's, after it registered
// its own and before any test runs.
#include <malloc.h>

#include <cstdlib>

#include "default_callbacks.h"
#include "umd/utils/containers/host_mem_allocator.h"

std::atomic<uint64_t> g_defaultAllocations{0};
std::atomic<int64_t> g_defaultLiveBlocks{0};
std::atomic<int64_t> g_defaultLiveBytes{0};

namespace {

void* VKAPI_PTR CountedAlloc(void*, size_t size, size_t alignment, VkSystemAllocationScope)
{
    ++g_defaultAllocations;
    size_t align = alignment < sizeof(void*) ? sizeof(void*) : alignment;
    void* memory = std::aligned_alloc(align, (size + align - 1) / align * align);
    if (memory != nullptr) {
        ++g_defaultLiveBlocks;
        g_defaultLiveBytes += static_cast<int64_t>(malloc_usable_size(memory));
    }
    return memory;
}

void VKAPI_PTR CountedFree(void*, void* memory)
{
    if (memory != nullptr) {
        --g_defaultLiveBlocks;
        g_defaultLiveBytes -= static_cast<int64_t>(malloc_usable_size(memory));
    }
    std::free(memory);
}

const Core::HostDefaultCallbacks kCounted = {&CountedAlloc, &CountedFree};

// Right after the memory manager's host pool (104) registered its own, and
// before any object of ordinary priority can allocate through either.
struct RegisterCounted {
    RegisterCounted() { Core::HostMemAllocatorCommon::RegisterDefaultCallbacks(&kCounted); }
};
__attribute__((init_priority(105))) RegisterCounted g_registerCounted;

}  // namespace
