// Logical devices and their kernel context.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "test_allocator.h"

namespace {

// Checks that creating a logical device without the kernel device fails cleanly. The fixture
// points KREL_DEVICE at the emulated device, creates an instance through a counting allocator and
// prepares a request for two queues; the test then removes the variable and passes that request to
// vkCreateDevice. TearDown destroys the instance before it counts live allocations, then puts the
// environment back.
class DeviceTest : public testing::Test {
protected:
    void SetUp() override
    {
        const char* saved = std::getenv("KREL_DEVICE");
        m_savedDevice = saved != nullptr ? saved : "";
        // Kept apart from the text, so that an unset variable is unset again and not left empty.
        m_hadDevice = saved != nullptr;
        setenv("KREL_DEVICE", "emulated", 1);
        VkInstanceCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        ASSERT_EQ(vkCreateInstance(&info, &m_allocator.callbacks, &m_instance), VK_SUCCESS);
        uint32_t count = 1;
        ASSERT_EQ(vkEnumeratePhysicalDevices(m_instance, &count, &m_gpu), VK_SUCCESS);
        m_queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        m_queue.queueCount = 2;
        // These pointers lead to members, so m_info stays valid in the test body.
        m_queue.pQueuePriorities = m_priorities;
        m_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        m_info.queueCreateInfoCount = 1;
        m_info.pQueueCreateInfos = &m_queue;
    }
    void TearDown() override
    {
        vkDestroyInstance(m_instance, &m_allocator.callbacks);
        EXPECT_EQ(m_allocator.LiveCount(), 0u);
        if (m_hadDevice) {
            setenv("KREL_DEVICE", m_savedDevice.c_str(), 1);
        } else {
            unsetenv("KREL_DEVICE");
        }
    }

    CountingAllocator m_allocator;
    std::string m_savedDevice;
    bool m_hadDevice = false;
    VkInstance m_instance = VK_NULL_HANDLE;
    VkPhysicalDevice m_gpu = VK_NULL_HANDLE;
    float m_priorities[2] = {1.0f, 0.5f};
    VkDeviceQueueCreateInfo m_queue{};
    VkDeviceCreateInfo m_info{};
};

TEST_F(DeviceTest, WithoutTheKernelDeviceCreationFailsAndFreesEverything)
{
    unsetenv("KREL_DEVICE");
    // Separate from the instance's allocator, so its count covers device creation alone.
    CountingAllocator deviceAllocator;
    // A recognisable value that the failed call must leave in place.
    VkDevice device = reinterpret_cast<VkDevice>(0x5678);
    testing::internal::CaptureStdout();
    EXPECT_EQ(vkCreateDevice(m_gpu, &m_info, &deviceAllocator.callbacks, &device), VK_ERROR_OUT_OF_HOST_MEMORY);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Init base context fail."), std::string::npos) << out;
    EXPECT_EQ(device, reinterpret_cast<VkDevice>(0x5678));
    // Shows that the failure came after something was allocated, so the zero live count below
    // proves a release.
    EXPECT_FALSE(deviceAllocator.allocations.empty());
    EXPECT_EQ(deviceAllocator.LiveCount(), 0u);
    setenv("KREL_DEVICE", "emulated", 1);
}

}  // namespace
