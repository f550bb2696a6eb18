/*
 * Creates and tears down the state behind a Vulkan instance and answers the queries made on it.
 * Init checks the requested layers and then the extensions against global tables, starts the
 * window-system part and finally initialises the physical device with the results. Enabled names
 * are kept as row indices into those tables, in arrays that the destructor frees. The enumeration
 * calls report the same tables and the instance's single physical device.
 */
#include "umd/vulkan/device/instance.h"

#include <cstring>

#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/common/extension_record.h"
#include "umd/vulkan/common/out_array.h"
#include "umd/wsi/wsi.h"

namespace Core {

namespace {

constexpr char PLACEHOLDER_LAYER[] = "dummy";

// A first layer row named "dummy" stands for an empty layer list.
uint32_t ReportedLayerCount()
{
    // With one row named "dummy" the count drops from 1 to 0, so applications never see the
    // placeholder.
    uint32_t n = LAYER_COUNT;
    if (std::strcmp(g_layers[0].layerName, PLACEHOLDER_LAYER) == 0) {
        --n;
    }
    return n;
}

}  // namespace

InstanceCommon::InstanceCommon()
    : m_allocator(),
      m_layerCount(0),
      m_layerIndices(nullptr),
      m_extensionCount(0),
      m_extensionIndices(nullptr),
      m_physicalDevice(),
      m_wsiInstance(nullptr)
{
}

InstanceCommon::~InstanceCommon()
{
    // Each member is tested on its own, since Init may have stopped after any step and left the
    // later ones null.
    if (m_layerIndices != nullptr) {
        m_allocator.DeleteArray(m_layerIndices, m_layerCount);
        m_layerIndices = nullptr;
    }
    if (m_extensionIndices != nullptr) {
        m_allocator.DeleteArray(m_extensionIndices, m_extensionCount);
        m_extensionIndices = nullptr;
    }
    if (m_wsiInstance != nullptr) {
        Wsi::DestroyWsi(m_wsiInstance, m_allocator);
    }
}

ErrorCode InstanceCommon::Init(const VkInstanceCreateInfo& createInfo, const HostMemAllocator& allocator)
{
    // Must come first: the index arrays and the window-system part are allocated through this
    // copy, and the destructor frees them through it.
    m_allocator = allocator;
    ErrorCode code = EnableAndVerifyLayers(createInfo.enabledLayerCount, createInfo.ppEnabledLayerNames);
    if (code != EC_SUCCESS) {
        return code;
    }
    code = EnableAndVerifyExtensions(createInfo.enabledExtensionCount, createInfo.ppEnabledExtensionNames);
    if (code != EC_SUCCESS) {
        return code;
    }
    Wsi::InitWsi(m_wsiInstance, m_allocator);

    // The device receives pointers to the instance's own allocator and layer array, so both have
    // to be final by this point.
    PhysicalDeviceInitInfo info = {&m_allocator, m_layerCount, m_layerIndices, m_wsiInstance};
    return GetPhysicalDevice()->Init(&info);
}

ErrorCode InstanceCommon::EnableAndVerifyLayers(uint32_t count, const char* const* names)
{
    if (count == 0) {
        return EC_SUCCESS;
    }
    m_layerIndices = m_allocator.NewArray<uint32_t>(count);
    if (m_layerIndices == nullptr) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK_INSTANCE,
                       "Create instance alloc layer indices buffer failed.");
    }
    // Set only once the array exists, so that the destructor passes DeleteArray the size that was
    // really allocated. An early return below leaves the array for the destructor.
    m_layerCount = count;
    for (uint32_t i = 0; i < count; ++i) {
        if (names[i] == nullptr) {
            return EC_FAILURE;
        }
        // Only the first table row can be enabled, which is why each stored index is 0. A name
        // given twice is stored twice.
        if (std::strcmp(names[i], g_layers[0].layerName) != 0) {
            return LogFail(EC_LAYER_NOT_PRESENT, LOG_LEVEL_WARNING, LOG_MODULE_VK_INSTANCE,
                           "Instance layer (%s) is not supported.", names[i]);
        }
        m_layerIndices[i] = 0;
    }
    return EC_SUCCESS;
}

ErrorCode InstanceCommon::EnableAndVerifyExtensions(uint32_t count, const char* const* names)
{
    if (count == 0) {
        return EC_SUCCESS;
    }
    m_extensionIndices = m_allocator.NewArray<uint32_t>(count);
    if (m_extensionIndices == nullptr) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK_INSTANCE,
                       "Create instance alloc extension indices buffer failed.");
    }
    m_extensionCount = count;
    for (uint32_t i = 0; i < count; ++i) {
        if (names[i] == nullptr) {
            return EC_FAILURE;
        }
        const uint32_t row = FindExtensionRow(g_instanceExtensions, INSTANCE_EXTENSION_COUNT, names[i]);
        // The table size doubles as the "not found" result, since valid rows end one below it.
        if (row == INSTANCE_EXTENSION_COUNT) {
            return LogFail(EC_EXTENSION_NOT_PRESENT, LOG_LEVEL_WARNING, LOG_MODULE_VK_INSTANCE,
                           "Instance extension (%s) is not supported.", names[i]);
        }
        m_extensionIndices[i] = row;
    }
    return EC_SUCCESS;
}

// Accepts every application, whatever API version it names and also when it passes no application
// info.
ErrorCode InstanceCommon::CheckApiVersion(const VkApplicationInfo* applicationInfo)
{
    (void)applicationInfo;
    return EC_SUCCESS;
}

VkResult InstanceCommon::EnumerateLayerProperties(uint32_t& count, VkLayerProperties* properties)
{
    return EnumerateOut(count, properties, ReportedLayerCount(), [](VkLayerProperties& out, uint32_t i) {
        return CopyLayerProperties(out, g_layers[i]) ? VK_SUCCESS : VK_ERROR_OUT_OF_HOST_MEMORY;
    });
}

VkResult InstanceCommon::EnumerateExtensionProperties(const char* layerName, uint32_t& count,
                                                      VkExtensionProperties* properties)
{
    OutArray<VkExtensionProperties> out(count, properties);
    for (const ExtensionRecord& row : g_instanceExtensions) {
        if (!RowInLayer(row, layerName)) {
            continue;
        }
        // A null element means there is no room to write this row. The loop still goes on, so that
        // OutArray is asked once for every matching row before Finish gives the result.
        if (VkExtensionProperties* element = out.Next()) {
            *element = row.properties;
        }
    }
    return out.Finish();
}

// One physical device, in one group of its own.
VkResult InstanceCommon::EnumeratePhysicalDevices(uint32_t& count, VkPhysicalDevice* devices)
{
    return EnumerateOut(count, devices, 1, [this](VkPhysicalDevice& out, uint32_t) {
        out = GetPhysicalDeviceHandle();
        return VK_SUCCESS;
    });
}

// The caller's sType and pNext stay as they were.
VkResult InstanceCommon::EnumeratePhysicalDeviceGroups(uint32_t& count, VkPhysicalDeviceGroupProperties* groups)
{
    return EnumerateOut(count, groups, 1, [this](VkPhysicalDeviceGroupProperties& out, uint32_t) {
        // The group holds one device, so only the first array slot is written, and there is no
        // smaller subset to allocate memory on.
        out.physicalDeviceCount = 1;
        out.physicalDevices[0] = GetPhysicalDeviceHandle();
        out.subsetAllocation = VK_FALSE;
        return VK_SUCCESS;
    });
}

bool InstanceCommon::IsExtensionEnabled(const char* name) const
{
    // Searches what the application enabled, not what the driver supports: a supported extension
    // that was not requested gives false.
    for (uint32_t i = 0; i < m_extensionCount; ++i) {
        // The range test must stay ahead of the comparison, because the index is used to read the
        // extension table.
        if (m_extensionIndices[i] < INSTANCE_EXTENSION_COUNT &&
            std::strcmp(name, g_instanceExtensions[m_extensionIndices[i]].properties.extensionName) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace Core
