// PLACEHOLDER until the process-wide host allocator pool exists: the
// driver's default host allocation callbacks take blocks straight from the C
// library.  The real callbacks (per-thread slab and heap allocators with
// histogram accounting) replace this file; delete it when they land.
#include <cstdlib>

#include "umd/utils/containers/host_mem_allocator.h"

namespace Core {

void* VKAPI_PTR HostMemAllocatorCommon::DefaultAllocFunc(void*, size_t size, size_t alignment,
                                                         VkSystemAllocationScope)
{
    if (size == 0) {
        return nullptr;
    }
    if (alignment < sizeof(void*)) {
        alignment = sizeof(void*);
    }
    if ((alignment & (alignment - 1)) != 0) {
        return nullptr;
    }
    void* memory = nullptr;
    if (posix_memalign(&memory, alignment, size) != 0) {
        return nullptr;
    }
    return memory;
}

void VKAPI_PTR HostMemAllocatorCommon::DefaultFreeFunc(void*, void* memory)
{
    free(memory);
}

}  // namespace Core
