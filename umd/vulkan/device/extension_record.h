// Rows of the driver's extension and layer tables.  The tables are constant
// data; the enumerations copy the VkExtensionProperties part of each row.
#ifndef UMD_VULKAN_DEVICE_EXTENSION_RECORD_H
#define UMD_VULKAN_DEVICE_EXTENSION_RECORD_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

namespace Core {

struct ExtensionRecord {
    VkExtensionProperties properties;
    uint32_t nameLength;
    const char* layerName;   // "" for extensions of the driver itself
    uint64_t attributeMask;  // 0: always reported
};

// One always-reported row of the driver's own extension tables.
#define KREL_EXT_ROW(name, revision) {{name, revision}, sizeof(name) - 1, "", 0}

constexpr uint32_t INSTANCE_EXTENSION_COUNT = 14;
constexpr uint32_t DEVICE_EXTENSION_COUNT = 59;
constexpr uint32_t LAYER_COUNT = 1;

extern const ExtensionRecord g_instanceExtensions[INSTANCE_EXTENSION_COUNT];
extern const ExtensionRecord g_deviceExtensions[DEVICE_EXTENSION_COUNT];
extern const VkLayerProperties g_layers[LAYER_COUNT];

}  // namespace Core

#endif
