#include "umd/vulkan/device/instance.h"

#include <cstring>

#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/common/extension_record.h"
#include "umd/wsi/wsi.h"

namespace Core {

namespace {

constexpr char PLACEHOLDER_LAYER[] = "dummy";

// A first layer row named "dummy" stands for an empty layer list.
uint32_t ReportedLayerCount()
{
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
        KREL_LOG_WARN(LOG_MODULE_VK_INSTANCE, "Create instance alloc layer indices buffer failed.");
        return EC_OUT_OF_HOST_MEMORY;
    }
    m_layerCount = count;
    for (uint32_t i = 0; i < count; ++i) {
        if (names[i] == nullptr) {
            return EC_FAILURE;
        }
        if (std::strcmp(names[i], g_layers[0].layerName) != 0) {
            KREL_LOG_WARN(LOG_MODULE_VK_INSTANCE, "Instance layer (%s) is not supported.", names[i]);
            return EC_LAYER_NOT_PRESENT;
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
        KREL_LOG_WARN(LOG_MODULE_VK_INSTANCE, "Create instance alloc extension indices buffer failed.");
        return EC_OUT_OF_HOST_MEMORY;
    }
    m_extensionCount = count;
    for (uint32_t i = 0; i < count; ++i) {
        if (names[i] == nullptr) {
            return EC_FAILURE;
        }
        const uint32_t row = FindExtensionRow(g_instanceExtensions, INSTANCE_EXTENSION_COUNT, names[i]);
        if (row == INSTANCE_EXTENSION_COUNT) {
            KREL_LOG_WARN(LOG_MODULE_VK_INSTANCE, "Instance extension (%s) is not supported.", names[i]);
            return EC_EXTENSION_NOT_PRESENT;
        }
        m_extensionIndices[i] = row;
    }
    return EC_SUCCESS;
}

ErrorCode InstanceCommon::CheckApiVersion(const VkApplicationInfo* applicationInfo)
{
    (void)applicationInfo;
    return EC_SUCCESS;
}

VkResult InstanceCommon::EnumerateLayerProperties(uint32_t& count, VkLayerProperties* properties)
{
    const uint32_t n = ReportedLayerCount();
    if (properties == nullptr) {
        count = n;
        return VK_SUCCESS;
    }
    if (count < n) {
        return VK_INCOMPLETE;
    }
    for (uint32_t i = 0; i < n; ++i) {
        if (!CopyLayerProperties(properties[i], g_layers[i])) {
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
    }
    count = n;
    return VK_SUCCESS;
}

VkResult InstanceCommon::EnumerateExtensionProperties(const char* layerName, uint32_t& count,
                                                      VkExtensionProperties* properties)
{
    uint32_t n = 0;
    for (const ExtensionRecord& row : g_instanceExtensions) {
        n += RowInLayer(row, layerName) ? 1 : 0;
    }
    if (properties == nullptr) {
        count = n;
        return VK_SUCCESS;
    }
    VkResult result = VK_SUCCESS;
    if (n > count) {
        result = VK_INCOMPLETE;
    } else {
        count = n;
    }
    if (count == 0) {
        return result;
    }
    uint32_t written = 0;
    for (const ExtensionRecord& row : g_instanceExtensions) {
        if (RowInLayer(row, layerName)) {
            properties[written++] = row.properties;
            if (written == count) {
                break;
            }
        }
    }
    return result;
}

VkResult InstanceCommon::EnumeratePhysicalDevices(uint32_t& count, VkPhysicalDevice* devices)
{
    if (devices == nullptr) {
        count = 1;
        return VK_SUCCESS;
    }
    if (count == 0) {
        return VK_INCOMPLETE;
    }
    count = 1;
    devices[0] = GetPhysicalDeviceHandle();
    return VK_SUCCESS;
}

VkResult InstanceCommon::EnumeratePhysicalDeviceGroups(uint32_t& count, VkPhysicalDeviceGroupProperties* groups)
{
    if (groups == nullptr) {
        count = 1;
        return VK_SUCCESS;
    }
    if (count == 0) {
        return VK_INCOMPLETE;
    }
    count = 1;
    groups[0].physicalDeviceCount = 1;
    groups[0].physicalDevices[0] = GetPhysicalDeviceHandle();
    groups[0].subsetAllocation = VK_FALSE;
    return VK_SUCCESS;
}

bool InstanceCommon::IsExtensionEnabled(const char* name) const
{
    for (uint32_t i = 0; i < m_extensionCount; ++i) {
        if (m_extensionIndices[i] < INSTANCE_EXTENSION_COUNT &&
            std::strcmp(name, g_instanceExtensions[m_extensionIndices[i]].properties.extensionName) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace Core
