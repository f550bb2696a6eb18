// The per-device data of the driver's subsystems: one row of callbacks per
// slot, handed to every device the entry points create.
#ifndef UMD_VULKAN_API_DEVICE_DATA_SLOTS_H
#define UMD_VULKAN_API_DEVICE_DATA_SLOTS_H

#include "umd/vulkan/device/device.h"
#include "umd/vulkan/shader/compile/spv_binary.h"

namespace Core {

extern const DeviceDataCallbacks g_deviceDataCallbacks[DEVICE_DATA_SLOT_COUNT];

// The empty fragment shader's SPIR-V of a device, compiled on the first
// request; null for good once that compile failed.
inline const ShaderGenerator::SpvBinary* GetDummyFsBinary(const Device& device, unsigned index)
{
    auto* block = static_cast<ShaderGenerator::SpvBinary* const*>(device.GetDeferredData(index));
    return block == nullptr ? nullptr : *block;
}

}  // namespace Core

#endif
