// Where the objects of data-driven rendering (render-node trees,
// descriptor-set and pipeline tables) keep the arrays a renderer reads:
// the device's data-driven 2D scheme puts them in host memory (0, 1) or in
// device memory the GPU reads (2, 3); the objects refuse any other scheme.
#ifndef UMD_VULKAN_COMMON_DATA_DRIVEN_SCHEME_H
#define UMD_VULKAN_COMMON_DATA_DRIVEN_SCHEME_H

#include <cstdint>

#include "umd/vulkan/common/error_code.h"

namespace Core {

class DeviceMemory;
class DevMemAllocator;
struct DevMemAllocInfo;

// Host arrays are aligned for their 64-bit fields, device arrays to the
// GPU's 256-byte lines.
constexpr uint32_t DATA_DRIVEN_HOST_ALIGNMENT = 8;
constexpr uint32_t DATA_DRIVEN_DEVICE_ALIGNMENT = 256;

inline bool DataDrivenInHostMemory(uint32_t scheme)
{
    return scheme == 0 || scheme == 1;
}

inline bool DataDrivenInDeviceMemory(uint32_t scheme)
{
    return scheme == 2 || scheme == 3;
}

// Coherent device memory of `size` bytes for an array of a device-memory
// scheme.  An array the CPU writes needs a CPU mapping (`mapped`): memory
// without one is given back and reported as device memory that could not
// be had, as is a missing allocator.  `out` is set only on success.
ErrorCode DataDrivenDeviceAlloc(const DevMemAllocator* allocator, uint64_t size, const DevMemAllocInfo* info,
                                bool mapped, DeviceMemory*& out);

}  // namespace Core

#endif
