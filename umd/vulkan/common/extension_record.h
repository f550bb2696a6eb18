// Rows of the driver's extension and layer tables.  The tables are constant
// data; the enumerations copy the VkExtensionProperties part of each row.
#ifndef UMD_VULKAN_COMMON_EXTENSION_RECORD_H
#define UMD_VULKAN_COMMON_EXTENSION_RECORD_H

#include <cstdint>

#include <cstring>

#include <vulkan/vulkan_core.h>

#include "umd/utils/secure/securec.h"

namespace Core {

struct ExtensionRecord {
    VkExtensionProperties properties;
    uint32_t nameLength;
    const char* layerName;   // "" for extensions of the driver itself
    uint64_t attributeMask;  // 0: always reported
    // An extension whose commands are still placeholders or missing: it is
    // neither reported nor accepted, and its feature bits read false, until
    // the work that builds the commands offers the row.
    bool withheld;
};

// One always-reported row of the driver's own extension tables.
#define KREL_EXT_ROW(name, revision) {{name, revision}, sizeof(name) - 1, "", 0, false}
// A row that is withheld until its commands work.
#define KREL_EXT_ROW_WITHHELD(name, revision) {{name, revision}, sizeof(name) - 1, "", 0, true}

constexpr uint32_t INSTANCE_EXTENSION_COUNT = 14;
constexpr uint32_t DEVICE_EXTENSION_COUNT = 62;
constexpr uint32_t LAYER_COUNT = 1;

extern const ExtensionRecord g_instanceExtensions[INSTANCE_EXTENSION_COUNT];
extern const ExtensionRecord g_deviceExtensions[DEVICE_EXTENSION_COUNT];
extern const VkLayerProperties g_layers[LAYER_COUNT];

// A row is listed for a layer query when it is offered and no layer is named
// or the names agree.
inline bool RowInLayer(const ExtensionRecord& row, const char* layerName)
{
    return !row.withheld && (layerName == nullptr || std::strcmp(layerName, row.layerName) == 0);
}

// Index of the offered row named name in rows[0..count), or count when
// none is (a withheld row is not found).
inline uint32_t FindExtensionRow(const ExtensionRecord* rows, uint32_t count, const char* name)
{
    uint32_t row = 0;
    while (row < count && (rows[row].withheld || std::strcmp(name, rows[row].properties.extensionName) != 0)) {
        ++row;
    }
    return row;
}

// Whether the device table offers the extension: a feature structure of an
// extension reads false while its row is withheld.
inline bool DeviceExtensionOffered(const char* name)
{
    return FindExtensionRow(g_deviceExtensions, DEVICE_EXTENSION_COUNT, name) < DEVICE_EXTENSION_COUNT;
}

// Fills one reported layer from its table row; false when a name does not fit.
inline bool CopyLayerProperties(VkLayerProperties& dst, const VkLayerProperties& src)
{
    if (strcpy_s(dst.layerName, VK_MAX_EXTENSION_NAME_SIZE, src.layerName) != 0 ||
        strcpy_s(dst.description, VK_MAX_DESCRIPTION_SIZE, src.description) != 0) {
        return false;
    }
    dst.specVersion = src.specVersion;
    dst.implementationVersion = src.implementationVersion;
    return true;
}

}  // namespace Core

#endif
