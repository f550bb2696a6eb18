// The kernel's number of the software context behind a Vulkan queue: the
// queue the emulated device's records and ring indices are kept under.
#ifndef UMD_VULKAN_API_TESTS_KERNEL_QUEUE_ID_H
#define UMD_VULKAN_API_TESTS_KERNEL_QUEUE_ID_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/queue.h"

inline uint32_t KernelQueueId(VkQueue queue)
{
    uint32_t id = 0;
    uint64_t page = 0;
    Core::ApiObjectCast<Core::Queue*>(queue)->GetTriQueue()->GetSWCtx(id, page);
    return id;
}

#endif
