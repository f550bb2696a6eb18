// The memory manager's default host allocation callbacks, which the host
// pool registers with the host allocators below this folder when it is
// created (host_mem_allocator.h).  Called directly, they are the same
// functions every allocator built without callbacks reaches.
#ifndef UMD_MMNGR_HOST_CALLBACKS_H
#define UMD_MMNGR_HOST_CALLBACKS_H

#include <vulkan/vulkan.h>

#include <cstddef>

#include "umd/utils/containers/host_mem_allocator.h"

namespace Mmngr {

void* VKAPI_PTR DefaultHostAlloc(void* userData, size_t size, size_t alignment, VkSystemAllocationScope scope);
void VKAPI_PTR DefaultHostFree(void* userData, void* memory);

extern const Core::HostDefaultCallbacks DEFAULT_HOST_CALLBACKS;

}  // namespace Mmngr

#endif
