// The create infos of the instance and device most Vulkan tests begin with,
// whichever way a test then reaches the driver (through the loader, linked
// in, or by dlsym).  Each keeps the arrays its info points into, so it is
// neither copied nor moved: fill in what a test needs beyond the defaults,
// then pass `info`.
#ifndef UMD_UTILS_TESTSUPPORT_VULKAN_SETUP_H
#define UMD_UTILS_TESTSUPPORT_VULKAN_SETUP_H

#include <cstdint>
#include <vector>

#include <vulkan/vulkan_core.h>

namespace TestSupport {

// No layers and no extensions; with an apiVersion, an application info
// that asks for it.
struct InstanceCreateInfo {
    explicit InstanceCreateInfo(uint32_t apiVersion = 0)
    {
        app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        app.apiVersion = apiVersion;
        info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        info.pApplicationInfo = apiVersion != 0 ? &app : nullptr;
    }
    InstanceCreateInfo(const InstanceCreateInfo&) = delete;
    InstanceCreateInfo& operator=(const InstanceCreateInfo&) = delete;

    // Enables the given extensions, which the caller keeps.
    void Extensions(const std::vector<const char*>& names)
    {
        info.enabledExtensionCount = static_cast<uint32_t>(names.size());
        info.ppEnabledExtensionNames = names.data();
    }
    void Extensions(std::vector<const char*>&&) = delete;

    VkApplicationInfo app{};
    VkInstanceCreateInfo info{};
};

// One queue create info of the GPU's one family with `queues` queues (at
// most two, the family's count), all at priority 1 unless a test sets
// priorities.
struct DeviceCreateInfo {
    explicit DeviceCreateInfo(uint32_t queues = 1)
    {
        queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        queue.queueCount = queues;
        queue.pQueuePriorities = priorities;
        info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        info.queueCreateInfoCount = 1;
        info.pQueueCreateInfos = &queue;
    }
    DeviceCreateInfo(const DeviceCreateInfo&) = delete;
    DeviceCreateInfo& operator=(const DeviceCreateInfo&) = delete;

    // Enables the given extensions, which the caller keeps.
    void Extensions(const std::vector<const char*>& names)
    {
        info.enabledExtensionCount = static_cast<uint32_t>(names.size());
        info.ppEnabledExtensionNames = names.data();
    }
    void Extensions(std::vector<const char*>&&) = delete;

    float priorities[2] = {1.0f, 1.0f};
    VkDeviceQueueCreateInfo queue{};
    VkDeviceCreateInfo info{};
};

}  // namespace TestSupport

#endif
