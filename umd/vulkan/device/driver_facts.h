// The facts of the GPU description that the physical device keeps, read
// once from the kernel driver.
#ifndef UMD_VULKAN_DEVICE_DRIVER_FACTS_H
#define UMD_VULKAN_DEVICE_DRIVER_FACTS_H

#include <cstdint>

namespace Core {

struct DriverFacts {
    uint32_t gpuId;
    uint32_t euNums;
    uint32_t coreMask;
    uint32_t registerBudget;
    uint64_t memorySize;
};

// Opens "/dev/krel0", copies the driver information and closes the device
// again.  False, with the facts left zero, when the kernel device cannot
// be used.
bool ReadDriverFacts(DriverFacts& facts);

}  // namespace Core

#endif
