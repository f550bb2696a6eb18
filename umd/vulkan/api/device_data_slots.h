// The per-device data of the driver's subsystems: one row of callbacks per
// slot, handed to every device the entry points create.
#ifndef UMD_VULKAN_API_DEVICE_DATA_SLOTS_H
#define UMD_VULKAN_API_DEVICE_DATA_SLOTS_H

#include "umd/vulkan/device/device.h"

namespace Core {

extern const DeviceDataCallbacks g_deviceDataCallbacks[DEVICE_DATA_SLOT_COUNT];

}  // namespace Core

#endif
