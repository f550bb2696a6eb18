#include "umd/vulkan/device/device.h"

#include <cstring>

#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/device/extension_record.h"
#include "umd/wsi/wsi.h"

namespace Core {

namespace {

const char* ExtensionName(uint32_t entry)
{
    const uint32_t table = entry >> EXTENSION_TABLE_SHIFT;
    const uint32_t row = entry & EXTENSION_ROW_MASK;
    if (table == EXTENSION_TABLE_DEVICE && row < DEVICE_EXTENSION_COUNT) {
        return g_deviceExtensions[row].properties.extensionName;
    }
    if (table == EXTENSION_TABLE_WSI && row < Wsi::GetExtensionCount()) {
        return Wsi::GetExtensionProperties()[row].properties.extensionName;
    }
    return nullptr;
}

}  // namespace

template <typename Impl>
DeviceCommon<Impl>::DeviceCommon(ApiMode apiMode, DeviceCommon* parent)
    : m_apiMode(apiMode),
      m_baseContext(nullptr),
      m_physicalDevice(nullptr),
      m_queues{},
      m_queueCount(1),
      m_devMemAllocator(nullptr),
      m_allocator(),
      m_extensionCount(0),
      m_extensionEntries(nullptr),
      m_reservedSlots(),
      m_enabledFeatures{},
      m_frameGraph(nullptr),
      m_dataCount(0),
      m_data(nullptr),
      m_mutex()
{
    // Sharing a parent's kernel context comes with the kernel context work;
    // no entry point passes a parent.
    (void)parent;
}

template <typename Impl>
DeviceCommon<Impl>::~DeviceCommon()
{
    if (m_extensionEntries != nullptr) {
        m_allocator.DeleteArray(m_extensionEntries, m_extensionCount);
        m_extensionEntries = nullptr;
    }
    m_reservedSlots.Clear([this](PrivateDataSlot& slot) { m_allocator.DeleteObject(&slot); });
}

template <typename Impl>
ErrorCode DeviceCommon<Impl>::InitPrivateDataSlot()
{
    for (uint32_t i = 0; i < m_enabledFeatures.privateDataSlotRequests; ++i) {
        PrivateDataSlot* slot = m_allocator.NewObject<PrivateDataSlot>(m_allocator);
        if (slot == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        if (!slot->Init()) {
            KREL_LOG_WARN(LOG_MODULE_VK_DEVICE, "Create resPrivateDataSlot alloc init not succ.");
            m_allocator.DeleteObject(slot);
            return EC_OUT_OF_HOST_MEMORY;
        }
        m_reservedSlots.PushBack(slot->m_link);
    }
    return EC_SUCCESS;
}

template <typename Impl>
ErrorCode DeviceCommon<Impl>::CreatePrivateDataSlot(const VkAllocationCallbacks* callbacks, VkPrivateDataSlot* out)
{
    if (out == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    if (callbacks == nullptr && m_reservedSlots.Begin() != m_reservedSlots.End()) {
        PrivateDataSlot& reserved = m_reservedSlots.Front();
        m_reservedSlots.PopFront();
        *out = reinterpret_cast<VkPrivateDataSlot>(&reserved);
        return EC_SUCCESS;
    }
    const HostMemAllocator allocator = ConstructHostMemoryAllocator(callbacks, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    PrivateDataSlot* slot = allocator.NewObject<PrivateDataSlot>(allocator);
    if (slot == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    if (!slot->Init()) {
        KREL_LOG_WARN(LOG_MODULE_VK_DEVICE, "Create PrivateDataSlot alloc init not succ.");
        allocator.DeleteObject(slot);
        return EC_OUT_OF_HOST_MEMORY;
    }
    *out = reinterpret_cast<VkPrivateDataSlot>(slot);
    return EC_SUCCESS;
}

template <typename Impl>
ErrorCode DeviceCommon<Impl>::SetPrivateData(VkPrivateDataSlot slot, VkObjectType type, uint64_t handle,
                                             uint64_t data)
{
    (void)type;
    // A value that cannot be stored for want of memory reads back as 0.
    if (!ApiObjectCast<PrivateDataSlot*>(slot)->Set(handle, data)) {
        KREL_LOG_WARN(LOG_MODULE_VK_DEVICE, "Set private data alloc not succ.");
        return EC_OUT_OF_HOST_MEMORY;
    }
    return EC_SUCCESS;
}

template <typename Impl>
void DeviceCommon<Impl>::GetPrivateData(VkPrivateDataSlot slot, VkObjectType type, uint64_t handle, uint64_t* data)
{
    (void)type;
    if (data == nullptr) {
        return;
    }
    *data = ApiObjectCast<PrivateDataSlot*>(slot)->Get(handle);
}

template <typename Impl>
ErrorCode DeviceCommon<Impl>::Init(const DeviceCreateInfo& createInfo)
{
    m_physicalDevice = createInfo.physicalDevice;
    if (createInfo.enabledFeatures != nullptr) {
        m_enabledFeatures = *createInfo.enabledFeatures;
    }
    m_allocator = *createInfo.allocator;
    if (!SetupExtensionMappingIndices(createInfo)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    if (!SetupBaseContext()) {
        return EC_FAILURE;
    }
    return EC_SUCCESS;
}

template <typename Impl>
bool DeviceCommon<Impl>::SetupExtensionMappingIndices(const DeviceCreateInfo& createInfo)
{
    if (createInfo.extensionEntries == nullptr || createInfo.extensionCount == 0) {
        return true;
    }
    m_extensionEntries = m_allocator.NewArray<uint32_t>(createInfo.extensionCount);
    if (m_extensionEntries == nullptr) {
        return false;
    }
    m_extensionCount = createInfo.extensionCount;
    (void)memcpy_s(m_extensionEntries, sizeof(uint32_t) * m_extensionCount, createInfo.extensionEntries,
                   sizeof(uint32_t) * m_extensionCount);
    return true;
}

// PLACEHOLDER until the kernel context exists: a device cannot be set up
// yet, which reads like a system without the kernel device node.
template <typename Impl>
bool DeviceCommon<Impl>::SetupBaseContext()
{
    if (m_baseContext != nullptr) {
        return true;
    }
    KREL_LOG_WARN(LOG_MODULE_CORE, "Init base context fail.");
    return false;
}

template <typename Impl>
ErrorCode DeviceCommon<Impl>::CheckEnabledExtensions(uint32_t count, const char* const* names, uint32_t* entries)
{
    const ExtensionRecord* wsiRows = Wsi::GetExtensionProperties();
    const uint32_t wsiCount = Wsi::GetExtensionCount();
    for (uint32_t i = 0; i < count; ++i) {
        const char* name = names[i];
        if (name == nullptr) {
            return EC_FAILURE;
        }
        uint32_t row = 0;
        while (row < DEVICE_EXTENSION_COUNT && std::strcmp(name, g_deviceExtensions[row].properties.extensionName) != 0) {
            ++row;
        }
        if (row < DEVICE_EXTENSION_COUNT) {
            entries[i] = row | (EXTENSION_TABLE_DEVICE << EXTENSION_TABLE_SHIFT);
            continue;
        }
        row = 0;
        while (row < wsiCount && std::strcmp(name, wsiRows[row].properties.extensionName) != 0) {
            ++row;
        }
        if (row < wsiCount) {
            entries[i] = row | (EXTENSION_TABLE_WSI << EXTENSION_TABLE_SHIFT);
            continue;
        }
        KREL_LOG_WARN(LOG_MODULE_VK_DEVICE, "Device extension (%s) is not supported.", name);
        return EC_FAILURE;
    }
    return EC_SUCCESS;
}

template <typename Impl>
bool DeviceCommon<Impl>::IsExtensionEnabled(const char* name) const
{
    for (uint32_t i = 0; i < m_extensionCount; ++i) {
        const char* enabled = ExtensionName(m_extensionEntries[i]);
        if (enabled != nullptr && std::strcmp(enabled, name) == 0) {
            return true;
        }
    }
    return false;
}

template <typename Impl>
VkQueue DeviceCommon<Impl>::GetQueue(const VkDeviceQueueInfo2& info) const
{
    for (uint32_t i = 0; i < MAX_DEVICE_QUEUES; ++i) {
        const QueueSlot& slot = m_queues[i];
        if (slot.queue == nullptr) {
            continue;
        }
        if (slot.createInfo.queueFamilyIndex == info.queueFamilyIndex &&
            slot.createInfo.queueIndex == info.queueIndex && slot.createInfo.flags == info.flags) {
            return reinterpret_cast<VkQueue>(slot.queue);
        }
    }
    return VK_NULL_HANDLE;
}

template <typename Impl>
HostMemAllocator DeviceCommon<Impl>::ConstructHostMemoryAllocator(const VkAllocationCallbacks* callbacks,
                                                                  VkSystemAllocationScope scope) const
{
    if (callbacks != nullptr && callbacks->pfnAllocation != nullptr && callbacks->pfnFree != nullptr) {
        return HostMemAllocator(callbacks->pUserData, callbacks->pfnAllocation, callbacks->pfnFree, scope);
    }
    return HostMemAllocator(m_allocator.GetUserData(), m_allocator.GetAllocationFunction(),
                            m_allocator.GetFreeFunction(), scope);
}

template class DeviceCommon<DeviceInternal>;

DeviceInternal::DeviceInternal(ApiMode apiMode, DeviceInternal* parent)
    : DeviceCommon<DeviceInternal>(apiMode, parent), m_smallMemory(nullptr), m_dataDriven2dScheme(2)
{
}

DeviceInternal::~DeviceInternal() = default;

void EnableBufferDeviceAddress(const VkDeviceCreateInfo& createInfo, EnabledFeatures& features)
{
    const auto* v12 = FindExtStruct<VkPhysicalDeviceVulkan12Features>(createInfo.pNext);
    if (v12 != nullptr) {
        features.bufferDeviceAddress = v12->bufferDeviceAddress == VK_TRUE;
        features.bufferDeviceAddressCaptureReplay = v12->bufferDeviceAddressCaptureReplay == VK_TRUE;
    }
    const auto* bda = FindExtStruct<VkPhysicalDeviceBufferDeviceAddressFeatures>(createInfo.pNext);
    if (bda != nullptr) {
        features.bufferDeviceAddress = bda->bufferDeviceAddress == VK_TRUE;
        features.bufferDeviceAddressCaptureReplay = bda->bufferDeviceAddressCaptureReplay == VK_TRUE;
    }
}

void EnableProtectedMemory(const VkDeviceCreateInfo& createInfo, EnabledFeatures& features)
{
    (void)createInfo;
    features.protectedMemory = false;
}

void EnablePrivateDataSlot(const VkDeviceCreateInfo& createInfo, EnabledFeatures& features)
{
    for (auto* s = static_cast<const VkBaseInStructure*>(createInfo.pNext); s != nullptr; s = s->pNext) {
        if (s->sType == VK_STRUCTURE_TYPE_DEVICE_PRIVATE_DATA_CREATE_INFO) {
            features.privateDataSlotRequests +=
                reinterpret_cast<const VkDevicePrivateDataCreateInfo*>(s)->privateDataSlotRequestCount;
        }
    }
}

void InitEnabledFeatures(const VkDeviceCreateInfo& createInfo, EnabledFeatures& features)
{
    EnableBufferDeviceAddress(createInfo, features);
    EnableProtectedMemory(createInfo, features);
    EnablePrivateDataSlot(createInfo, features);
}

}  // namespace Core
