// Host allocation callbacks that count the blocks they hold and refuse one
// request on demand, for tests of what the kernel interface allocates.
#ifndef UMD_BASE_TESTS_COUNTING_HOST_H
#define UMD_BASE_TESTS_COUNTING_HOST_H

#include <stdlib.h>

#include <atomic>

#include "umd/utils/containers/host_mem_allocator.h"

struct CountingHost {
    static void* VKAPI_PTR Alloc(void* user, size_t size, size_t alignment, VkSystemAllocationScope)
    {
        auto* self = static_cast<CountingHost*>(user);
        if (self->failAfter.load() >= 0 && self->failAfter.fetch_sub(1) == 0) {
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
    std::atomic<int> live{0};
    std::atomic<int> failAfter{-1};  // after n more requests, one fails
    Core::HostMemAllocator allocator{this, &Alloc, &Free, VK_SYSTEM_ALLOCATION_SCOPE_DEVICE};
};

#endif
