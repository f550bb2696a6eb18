// The object behind a VkInstance: enabled layers and extensions, the
// window-system instance and the one physical device.
#ifndef UMD_VULKAN_DEVICE_INSTANCE_H
#define UMD_VULKAN_DEVICE_INSTANCE_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/device/physical_device.h"

namespace Core {

// Holds the state behind one VkInstance and does the work that Instance forwards to it. The static
// methods need no object, so they can answer before an instance exists; the others work on one
// instance.
class InstanceCommon {
public:
    InstanceCommon();
    ~InstanceCommon();

    // Copying is ruled out because the physical device handle is the address of a member: a copy
    // would hand out a different VkPhysicalDevice. The raw pointer members would also end up
    // shared by two objects.
    InstanceCommon(const InstanceCommon&) = delete;
    InstanceCommon& operator=(const InstanceCommon&) = delete;

    ErrorCode Init(const VkInstanceCreateInfo& createInfo, const HostMemAllocator& allocator);
    ErrorCode EnableAndVerifyLayers(uint32_t count, const char* const* names);
    ErrorCode EnableAndVerifyExtensions(uint32_t count, const char* const* names);

    static ErrorCode CheckApiVersion(const VkApplicationInfo* applicationInfo);
    static VkResult EnumerateLayerProperties(uint32_t& count, VkLayerProperties* properties);
    static VkResult EnumerateExtensionProperties(const char* layerName, uint32_t& count,
                                                 VkExtensionProperties* properties);

    VkResult EnumeratePhysicalDevices(uint32_t& count, VkPhysicalDevice* devices);
    VkResult EnumeratePhysicalDeviceGroups(uint32_t& count, VkPhysicalDeviceGroupProperties* groups);
    bool IsExtensionEnabled(const char* name) const;

    PhysicalDevice* GetPhysicalDevice() { return m_physicalDevice.GetObject(); }
    // The handle is the address of the dispatchable wrapper, not of the PhysicalDevice that
    // GetPhysicalDevice takes out of it. Repeated calls give the same value, and it stays valid
    // only while this object lives.
    VkPhysicalDevice GetPhysicalDeviceHandle() { return reinterpret_cast<VkPhysicalDevice>(&m_physicalDevice); }
    const HostMemAllocator& GetHostMemAllocator() const { return m_allocator; }

private:
    HostMemAllocator m_allocator;
    uint32_t m_layerCount;
    uint32_t* m_layerIndices;
    uint32_t m_extensionCount;
    uint32_t* m_extensionIndices;
    // The wrapper is held by value, so its lifetime is that of the instance and handles to it must
    // not be used after the instance is destroyed.
    DispatchableObject<PhysicalDevice> m_physicalDevice;
    void* m_wsiInstance;
};

// Adds no state of its own: each call passes its arguments unchanged to InstanceCommon and returns
// what comes back, so a change in behaviour belongs there.
class Instance {
public:
    ErrorCode Init(const VkInstanceCreateInfo& createInfo, const HostMemAllocator& allocator)
    {
        return m_common.Init(createInfo, allocator);
    }
    static ErrorCode CheckApiVersion(const VkApplicationInfo* info) { return InstanceCommon::CheckApiVersion(info); }
    static VkResult EnumerateLayerProperties(uint32_t& count, VkLayerProperties* properties)
    {
        return InstanceCommon::EnumerateLayerProperties(count, properties);
    }
    static VkResult EnumerateExtensionProperties(const char* layerName, uint32_t& count,
                                                 VkExtensionProperties* properties)
    {
        return InstanceCommon::EnumerateExtensionProperties(layerName, count, properties);
    }
    VkResult EnumeratePhysicalDevices(uint32_t& count, VkPhysicalDevice* devices)
    {
        return m_common.EnumeratePhysicalDevices(count, devices);
    }
    VkResult EnumeratePhysicalDeviceGroups(uint32_t& count, VkPhysicalDeviceGroupProperties* groups)
    {
        return m_common.EnumeratePhysicalDeviceGroups(count, groups);
    }
    bool IsExtensionEnabled(const char* name) const { return m_common.IsExtensionEnabled(name); }
    PhysicalDevice* GetPhysicalDevice() { return m_common.GetPhysicalDevice(); }
    VkPhysicalDevice GetPhysicalDeviceHandle() { return m_common.GetPhysicalDeviceHandle(); }

private:
    InstanceCommon m_common;
};

}  // namespace Core

#endif
