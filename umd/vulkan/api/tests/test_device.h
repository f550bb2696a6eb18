// A device object built without the kernel context, for the parts of the
// device that need none of it (enabled extensions, private data).
#ifndef UMD_VULKAN_API_TESTS_TEST_DEVICE_H
#define UMD_VULKAN_API_TESTS_TEST_DEVICE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "test_allocator.h"
#include "umd/utils/testsupport/environment.h"
#include "umd/utils/testsupport/vulkan_setup.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/device.h"

// A device whose enabled-extension record is the given list; the lookups
// read nothing else of it.
class DeviceWithExtensions {
public:
    DeviceWithExtensions(VkPhysicalDevice physicalDevice, CountingAllocator& allocator,
                         std::initializer_list<const char*> extensions)
        : m_allocator(allocator.callbacks.pUserData, allocator.callbacks.pfnAllocation, allocator.callbacks.pfnFree,
                      VK_SYSTEM_ALLOCATION_SCOPE_DEVICE),
          m_object(Core::ApiMode::VULKAN, static_cast<Core::Device*>(nullptr))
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

// An instance made with counting callbacks and its one GPU; both counters
// must be back at zero when the test is done.
class InstanceWithCountedAllocators : public testing::Test {
protected:
    void SetUp() override
    {
        const TestSupport::InstanceCreateInfo info;
        ASSERT_EQ(vkCreateInstance(&info.info, &m_deviceAllocator.callbacks, &m_instance), VK_SUCCESS);
        uint32_t count = 1;
        ASSERT_EQ(vkEnumeratePhysicalDevices(m_instance, &count, &m_gpu), VK_SUCCESS);
    }
    void TearDown() override
    {
        vkDestroyInstance(m_instance, &m_deviceAllocator.callbacks);
        EXPECT_EQ(m_deviceAllocator.LiveCount(), 0u);
        EXPECT_EQ(m_appAllocator.LiveCount(), 0u);
    }

    CountingAllocator m_deviceAllocator;
    CountingAllocator m_appAllocator;
    VkInstance m_instance = VK_NULL_HANDLE;
    VkPhysicalDevice m_gpu = VK_NULL_HANDLE;
};

// The emulated device's instance, its one GPU and a one-queue device on it,
// the device made with the given callbacks. Call through
// ASSERT_NO_FATAL_FAILURE.
inline void CreateEmulatedDevice(const VkAllocationCallbacks* deviceCallbacks, VkInstance& instance,
                                 VkPhysicalDevice& gpu, VkDevice& device)
{
    TestSupport::UseEmulatedDevice();
    const TestSupport::InstanceCreateInfo info;
    ASSERT_EQ(vkCreateInstance(&info.info, nullptr, &instance), VK_SUCCESS);
    uint32_t count = 1;
    ASSERT_EQ(vkEnumeratePhysicalDevices(instance, &count, &gpu), VK_SUCCESS);
    const TestSupport::DeviceCreateInfo create;
    ASSERT_EQ(vkCreateDevice(gpu, &create.info, deviceCallbacks, &device), VK_SUCCESS);
}

// A primary command buffer of pool, begun for recording.  Callers wrap it
// in ASSERT_NO_FATAL_FAILURE.
inline void BeginPrimary(VkDevice device, VkCommandPool pool, VkCommandBuffer& cb)
{
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                      VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    ASSERT_EQ(vkAllocateCommandBuffers(device, &alloc, &cb), VK_SUCCESS);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
    ASSERT_EQ(vkBeginCommandBuffer(cb, &begin), VK_SUCCESS);
}

// The inherited dynamic rendering of a secondary buffer that draws into one
// colour attachment of *colour.
inline VkCommandBufferInheritanceRenderingInfo OneColourRendering(const VkFormat* colour,
                                                                  VkSampleCountFlagBits samples)
{
    VkCommandBufferInheritanceRenderingInfo rendering{};
    rendering.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_RENDERING_INFO;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachmentFormats = colour;
    rendering.rasterizationSamples = samples;
    return rendering;
}

#endif
