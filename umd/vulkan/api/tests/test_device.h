// A device object built without the kernel context, for the parts of the
// device that need none of it (enabled extensions, private data).
#ifndef UMD_VULKAN_API_TESTS_TEST_DEVICE_H
#define UMD_VULKAN_API_TESTS_TEST_DEVICE_H

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "test_allocator.h"
#include "umd/vulkan/api/dispatchable.h"
#include "umd/vulkan/device/device.h"

// A device whose enabled-extension record is the given list; the lookups
// read nothing else of it.
class DeviceWithExtensions {
public:
    DeviceWithExtensions(VkPhysicalDevice physicalDevice, CountingAllocator& allocator,
                         std::initializer_list<const char*> extensions)
        : m_allocator(allocator.callbacks.pUserData, allocator.callbacks.pfnAllocation, allocator.callbacks.pfnFree,
                      VK_SYSTEM_ALLOCATION_SCOPE_DEVICE),
          m_object(Core::ApiMode{0}, static_cast<Core::Device*>(nullptr))
    {
        std::vector<const char*> names(extensions);
        std::vector<uint32_t> entries(names.size());
        EXPECT_EQ(Core::Device::CheckEnabledExtensions(static_cast<uint32_t>(names.size()), names.data(),
                                                       entries.data()),
                  EC_SUCCESS);
        Core::EnabledFeatures features{};
        Core::DeviceCreateInfo info = {Core::ApiObjectCast<Core::PhysicalDevice*>(physicalDevice),
                                       &features,
                                       &m_allocator,
                                       static_cast<uint32_t>(entries.size()),
                                       entries.data(),
                                       0,
                                       nullptr};
        (void)m_object.GetObject()->Init(info);
    }

    VkDevice Handle() { return reinterpret_cast<VkDevice>(&m_object); }

private:
    Core::HostMemAllocator m_allocator;
    Core::DispatchableObject<Core::Device> m_object;
};

#endif
