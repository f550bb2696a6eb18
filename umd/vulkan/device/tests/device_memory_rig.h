// The device memory of a Vulkan device over a kernel context, for tests that
// build the two by hand, and their teardown in the order a device uses.
#ifndef UMD_VULKAN_DEVICE_TESTS_DEVICE_MEMORY_RIG_H
#define UMD_VULKAN_DEVICE_TESTS_DEVICE_MEMORY_RIG_H

#include <optional>

#include "umd/base/base_context.h"
#include "umd/base/dev_mem_allocator.h"
#include "umd/mmngr/device_memory_allocator.h"
#include "umd/utils/containers/host_mem_allocator.h"

// Builds the device memory over an initialised context: the memory
// manager's result.
inline uint32_t OpenDeviceMemory(Base::BaseContext& context, Core::HostMemAllocator& host,
                                 std::optional<Core::DevMemAllocator>& devMem,
                                 Core::ApiMode apiMode = Core::ApiMode::VULKAN)
{
    devMem.emplace(apiMode);
    return Base::InitDeviceMemory(*devMem, host, context);
}

// The device memory goes before the context, as in a device's destruction:
// its per-thread allocators give their chunks back to the region context of
// the context's own allocator, which the context's Destroy deletes.
inline void ReleaseDeviceMemory(std::optional<Core::DevMemAllocator>& devMem)
{
    if (devMem.has_value()) {
        devMem->ClearMemoryPool();
        devMem.reset();
    }
}

// Everything that holds device memory or msyncs of the context must be gone
// before this.
inline void CloseDeviceMemory(Base::BaseContext& context, std::optional<Core::DevMemAllocator>& devMem)
{
    ReleaseDeviceMemory(devMem);
    context.Destroy();
}

#endif
