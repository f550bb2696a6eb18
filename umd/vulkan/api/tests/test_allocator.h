// Application allocation callbacks that record every call, for tests that
// check which host memory goes through the application.
#ifndef UMD_VULKAN_API_TESTS_TEST_ALLOCATOR_H
#define UMD_VULKAN_API_TESTS_TEST_ALLOCATOR_H

#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include <vulkan/vulkan_core.h>

struct AllocationRecord {
    size_t size;
    size_t alignment;
    VkSystemAllocationScope scope;
};

class CountingAllocator {
public:
    CountingAllocator()
    {
        callbacks.pUserData = this;
        callbacks.pfnAllocation = &Allocate;
        callbacks.pfnReallocation = nullptr;
        callbacks.pfnFree = &Free;
        callbacks.pfnInternalAllocation = nullptr;
        callbacks.pfnInternalFree = nullptr;
    }

    size_t LiveCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return live.size();
    }

    VkAllocationCallbacks callbacks;
    std::mutex mutex;
    std::vector<AllocationRecord> allocations;
    std::map<void*, AllocationRecord> live;
    size_t frees = 0;
    size_t unknownFrees = 0;
    bool failAll = false;

private:
    static void* VKAPI_PTR Allocate(void* userData, size_t size, size_t alignment, VkSystemAllocationScope scope)
    {
        auto* self = static_cast<CountingAllocator*>(userData);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->allocations.push_back({size, alignment, scope});
        if (self->failAll) {
            return nullptr;
        }
        size_t align = alignment < sizeof(void*) ? sizeof(void*) : alignment;
        void* p = std::aligned_alloc(align, (size + align - 1) / align * align);
        self->live[p] = {size, alignment, scope};
        return p;
    }

    static void VKAPI_PTR Free(void* userData, void* memory)
    {
        auto* self = static_cast<CountingAllocator*>(userData);
        std::lock_guard<std::mutex> lock(self->mutex);
        if (memory == nullptr) {
            return;
        }
        ++self->frees;
        if (self->live.erase(memory) == 0) {
            ++self->unknownFrees;
            return;
        }
        std::free(memory);
    }
};

#endif
