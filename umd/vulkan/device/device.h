// The object behind a VkDevice.
#ifndef UMD_VULKAN_DEVICE_DEVICE_H
#define UMD_VULKAN_DEVICE_DEVICE_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include <vulkan/vulkan_core.h>

#include "umd/mmngr/device_memory_allocator.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/device/physical_device.h"
#include "umd/vulkan/device/private_data_slot.h"

namespace Base {
class BaseContext;
}

namespace Core {

class Queue;
class FrameGraph;
class Device;
struct QueueCommandBufferOps;

enum QueueGlobalPriority : uint32_t {
    QUEUE_GLOBAL_PRIORITY_LOW = 1,
    QUEUE_GLOBAL_PRIORITY_MEDIUM = 2,
    QUEUE_GLOBAL_PRIORITY_HIGH = 4,
    QUEUE_GLOBAL_PRIORITY_REALTIME = 8,
};

struct QueueCreateInfo {
    uint32_t queueFamilyIndex;
    uint32_t queueIndex;
    uint32_t flags;
    uint32_t globalPriority;
    float priority;
};

// The device has room for this many queues; device creation never hands
// over more records.
constexpr uint32_t MAX_DEVICE_QUEUES = 2;

struct EnabledFeatures {
    uint32_t privateDataSlotRequests;
    bool bufferDeviceAddress;
    bool bufferDeviceAddressCaptureReplay;
    bool protectedMemory;
};

// Per-device data of other subsystems: one row per slot, each owner keeping
// the slot number it is given.  Initialisers store their data through the
// reference; the deferred initialiser runs on the first GetDeferredData.
using DeviceDataInitFn = ErrorCode (*)(const Device& device, DevMemAllocator& devMemAllocator,
                                       HostMemAllocator& hostAllocator, unsigned slot, void*& data);
using DeviceDataDeInitFn = void (*)(const Device& device, DevMemAllocator& devMemAllocator,
                                    HostMemAllocator& hostAllocator, void* data);

struct DeviceDataCallbacks {
    DeviceDataInitFn init;
    DeviceDataInitFn deferredInit;
    DeviceDataDeInitFn deInit;
};

// The owners live above the device, so the table comes with the create
// info: DEVICE_DATA_SLOT_COUNT rows, or none.
constexpr uint32_t DEVICE_DATA_SLOT_COUNT = 9;

struct DeviceDataEntry {
    std::atomic<int32_t> state;  // 0 not made by the deferred path, 1 ready, 2 failed
    void* data;
};

// Words of the kernel context's configuration record for a device.
constexpr uint64_t CONFIG_CAPTURE_REPLAY_WORD = 0x300000000ULL;
constexpr uint32_t DEVICE_CONFIG_WORDS[6] = {0x8000000, 6, 0x2000000, 64, 0x80000, 128};

struct DeviceCreateInfo {
    PhysicalDevice* physicalDevice;
    const EnabledFeatures* enabledFeatures;
    const HostMemAllocator* allocator;
    uint32_t extensionCount;
    const uint32_t* extensionEntries;
    uint32_t queueCount;
    const QueueCreateInfo* queueCreateInfos;
    const DeviceDataCallbacks* dataCallbacks = nullptr;
    // The recording layer's command-buffer operations, which every queue of
    // the device is given; that layer lies above this one.
    const QueueCommandBufferOps* commandBufferOps = nullptr;
};

// Extension mapping entry: bits 0-23 the row, bits 24-31 the table.
constexpr uint32_t EXTENSION_TABLE_DEVICE = 0;
constexpr uint32_t EXTENSION_TABLE_WSI = 1;
constexpr uint32_t EXTENSION_TABLE_SHIFT = 24;
constexpr uint32_t EXTENSION_ROW_MASK = 0xFFFFFF;

template <typename Impl>
class DeviceCommon {
public:
    DeviceCommon(ApiMode apiMode, DeviceCommon* parent);
    ~DeviceCommon();

    DeviceCommon(const DeviceCommon&) = delete;
    DeviceCommon& operator=(const DeviceCommon&) = delete;

    ErrorCode Init(const DeviceCreateInfo& createInfo);

    static ErrorCode CheckEnabledExtensions(uint32_t count, const char* const* names, uint32_t* entries);
    bool IsExtensionEnabled(const char* name) const;
    VkQueue GetQueue(const VkDeviceQueueInfo2& info) const;
    HostMemAllocator ConstructHostMemoryAllocator(const VkAllocationCallbacks* callbacks,
                                                  VkSystemAllocationScope scope) const;
    // Kernel queue priority of a Vulkan global priority: 1 above MEDIUM
    // (HIGH, REALTIME), else 0.
    static uint32_t VulkanQPriorityToCqPriority(VkQueueGlobalPriorityKHR priority)
    {
        return static_cast<int32_t>(priority) > VK_QUEUE_GLOBAL_PRIORITY_MEDIUM_KHR ? 1 : 0;
    }

    ApiMode GetApiMode() const { return m_apiMode; }
    Base::BaseContext* GetBaseCtx() const { return m_baseContext; }
    PhysicalDevice* GetPhysicalDev() const { return m_physicalDevice; }
    DevMemAllocator* GetDevMemAllocator() const { return m_devMemAllocator; }
    Mmngr::DevMemRegionContext* GetDevMemoryCtx() const
    {
        return m_devMemAllocator != nullptr ? m_devMemAllocator->GetDevMemCtx() : nullptr;
    }
    HostMemAllocator& GetHostMemAllocator() { return m_allocator; }
    const HostMemAllocator& GetHostMemAllocator() const { return m_allocator; }
    FrameGraph* GetFrameGraph() const { return m_frameGraph; }
    const EnabledFeatures* GetEnabledFeatures() const { return &m_enabledFeatures; }
    bool IsProtectedMemoryEnabled() const { return m_enabledFeatures.protectedMemory; }
    bool IsAttributeEnable(uint32_t bits) const
    {
        return m_physicalDevice != nullptr && m_physicalDevice->IsAttributeEnable(bits);
    }
    uint32_t GetQueueCount() const { return m_queueCount; }
    // Waits for each queue in turn; the first failure is returned at once.
    ErrorCode WaitIdle();
    // Before a semaphore is destroyed: no queue's kept work refers to it.
    void ForgetSemaphore(VkSemaphore semaphore);
    void* GetData(uint32_t slot) const;
    void* GetDeferredData(uint32_t slot) const;

    ErrorCode CreatePrivateDataSlot(const VkAllocationCallbacks* callbacks, VkPrivateDataSlot* slot);
    ErrorCode SetPrivateData(VkPrivateDataSlot slot, VkObjectType type, uint64_t handle, uint64_t data);
    void GetPrivateData(VkPrivateDataSlot slot, VkObjectType type, uint64_t handle, uint64_t* data);

protected:
    ErrorCode InitPrivateDataSlot();

    bool SetupExtensionMappingIndices(const DeviceCreateInfo& createInfo);
    bool SetupBaseContext();
    ErrorCode InitDevMemAllocators();
    ErrorCode InitFrameGraph();
    ErrorCode InitQueues(const DeviceCreateInfo& createInfo);
    ErrorCode InitData();
    void DeInitData();
    void ReleaseBaseContext();
    Impl& Self() { return static_cast<Impl&>(*this); }
    const Device& Front() const;

    struct QueueSlot {
        DispatchableObject<Queue>* queue;
        QueueCreateInfo createInfo;
    };

    ApiMode m_apiMode;
    Base::BaseContext* m_baseContext;
    PhysicalDevice* m_physicalDevice;
    QueueSlot m_queues[MAX_DEVICE_QUEUES];
    uint32_t m_queueCount;
    DevMemAllocator* m_devMemAllocator;
    HostMemAllocator m_allocator;
    uint32_t m_extensionCount;
    uint32_t* m_extensionEntries;
    PrivateDataSlotList m_reservedSlots;
    EnabledFeatures m_enabledFeatures;
    FrameGraph* m_frameGraph;
    const DeviceDataCallbacks* m_dataCallbacks;
    uint32_t m_dataCount;
    DeviceDataEntry* m_data;
    // Held while a slot's deferred data is being built.
    mutable std::mutex m_mutex;
};

class DeviceInternal : public DeviceCommon<DeviceInternal> {
public:
    DeviceInternal(ApiMode apiMode, DeviceInternal* parent);
    ~DeviceInternal();

    uint32_t GetDataDriven2dScheme() const { return m_dataDriven2dScheme; }
    ErrorCode InitImpl();
    const DeviceDataCallbacks* GetCallbacks() const { return m_dataCallbacks; }
    uint32_t GetNumCallbacks() const { return DEVICE_DATA_SLOT_COUNT; }
    // 16 x 16 for a render pass whose subpass shading all runs inside local
    // groups on one sample, else 0 x 0.
    void GetDeviceSubpassShadingMaxWorkgroupSize(VkRenderPass renderPass, VkExtent2D* extent) const;

private:
    ErrorCode Init4GVAMemory();

    DeviceMemory* m_smallMemory;
    uint32_t m_dataDriven2dScheme;
};

class Device {
public:
    Device(ApiMode apiMode, Device* parent) : m_internal(apiMode, parent != nullptr ? &parent->m_internal : nullptr) {}

    ErrorCode Init(const DeviceCreateInfo& createInfo) { return m_internal.Init(createInfo); }
    static ErrorCode CheckEnabledExtensions(uint32_t count, const char* const* names, uint32_t* entries)
    {
        return DeviceInternal::CheckEnabledExtensions(count, names, entries);
    }
    bool IsExtensionEnabled(const char* name) const { return m_internal.IsExtensionEnabled(name); }
    VkQueue GetQueue(const VkDeviceQueueInfo2& info) const { return m_internal.GetQueue(info); }
    ErrorCode WaitIdle() { return m_internal.WaitIdle(); }
    void ForgetSemaphore(VkSemaphore semaphore) { m_internal.ForgetSemaphore(semaphore); }
    HostMemAllocator ConstructHostMemoryAllocator(const VkAllocationCallbacks* callbacks,
                                                  VkSystemAllocationScope scope) const
    {
        return m_internal.ConstructHostMemoryAllocator(callbacks, scope);
    }
    PhysicalDevice* GetPhysicalDev() const { return m_internal.GetPhysicalDev(); }
    Base::BaseContext* GetBaseCtx() const { return m_internal.GetBaseCtx(); }
    ApiMode GetApiMode() const { return m_internal.GetApiMode(); }
    DevMemAllocator* GetDevMemAllocator() const { return m_internal.GetDevMemAllocator(); }
    Mmngr::DevMemRegionContext* GetDevMemoryCtx() const { return m_internal.GetDevMemoryCtx(); }
    static uint32_t VulkanQPriorityToCqPriority(VkQueueGlobalPriorityKHR priority)
    {
        return DeviceInternal::VulkanQPriorityToCqPriority(priority);
    }
    HostMemAllocator& GetHostMemAllocator() { return m_internal.GetHostMemAllocator(); }
    const HostMemAllocator& GetHostMemAllocator() const { return m_internal.GetHostMemAllocator(); }
    FrameGraph* GetFrameGraph() const { return m_internal.GetFrameGraph(); }
    const EnabledFeatures* GetEnabledFeatures() const { return m_internal.GetEnabledFeatures(); }
    bool IsProtectedMemoryEnabled() const { return m_internal.IsProtectedMemoryEnabled(); }
    bool IsAttributeEnable(uint32_t bits) const { return m_internal.IsAttributeEnable(bits); }
    uint32_t GetDataDriven2dScheme() const { return m_internal.GetDataDriven2dScheme(); }
    void GetDeviceSubpassShadingMaxWorkgroupSize(VkRenderPass renderPass, VkExtent2D* extent) const
    {
        m_internal.GetDeviceSubpassShadingMaxWorkgroupSize(renderPass, extent);
    }
    void* GetData(uint32_t slot) const { return m_internal.GetData(slot); }
    void* GetDeferredData(uint32_t slot) const { return m_internal.GetDeferredData(slot); }
    ErrorCode CreatePrivateDataSlot(const VkAllocationCallbacks* callbacks, VkPrivateDataSlot* slot)
    {
        return m_internal.CreatePrivateDataSlot(callbacks, slot);
    }
    ErrorCode SetPrivateData(VkPrivateDataSlot slot, VkObjectType type, uint64_t handle, uint64_t data)
    {
        return m_internal.SetPrivateData(slot, type, handle, data);
    }
    void GetPrivateData(VkPrivateDataSlot slot, VkObjectType type, uint64_t handle, uint64_t* data)
    {
        m_internal.GetPrivateData(slot, type, handle, data);
    }

private:
    DeviceInternal m_internal;
};

// Reads the device create info's feature structures into features.
void InitEnabledFeatures(const VkDeviceCreateInfo& createInfo, EnabledFeatures& features);
void EnableBufferDeviceAddress(const VkDeviceCreateInfo& createInfo, EnabledFeatures& features);
void EnableProtectedMemory(const VkDeviceCreateInfo& createInfo, EnabledFeatures& features);
void EnablePrivateDataSlot(const VkDeviceCreateInfo& createInfo, EnabledFeatures& features);

// The device-data row functions of the per-device cache of the driver's own
// pipelines, which it deletes as vkDestroyPipeline deletes pipelines.
ErrorCode InitInternalPipelineCache(const Device& device, DevMemAllocator& devMemAllocator,
                                    HostMemAllocator& hostAllocator, unsigned slot, void*& data);
void DeInitInternalPipelineCache(const Device& device, DevMemAllocator& devMemAllocator,
                                 HostMemAllocator& hostAllocator, void* data);

}  // namespace Core

#endif
