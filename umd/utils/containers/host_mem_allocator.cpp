// Where the driver's default host callbacks are registered, and what stands
// for them until they are.
#include "umd/utils/containers/host_mem_allocator.h"

namespace Core {

namespace {

void* VKAPI_PTR RefuseAllocation(void*, size_t, size_t, VkSystemAllocationScope)
{
    return nullptr;
}

// Nothing was handed out, so only null can come back.
void VKAPI_PTR FreeNothing(void*, void*) {}

constexpr HostDefaultCallbacks kRefusingCallbacks = {&RefuseAllocation, &FreeNothing};

}  // namespace

constinit std::atomic<const HostDefaultCallbacks*> HostMemAllocatorCommon::s_defaultCallbacks{&kRefusingCallbacks};

void HostMemAllocatorCommon::RegisterDefaultCallbacks(const HostDefaultCallbacks* callbacks)
{
    s_defaultCallbacks.store(callbacks != nullptr ? callbacks : &kRefusingCallbacks, std::memory_order_release);
}

}  // namespace Core
