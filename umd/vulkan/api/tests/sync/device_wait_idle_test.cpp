// vkDeviceWaitIdle on the emulated device: every queue drains, a faulted
// queue reports the device lost (and is reset), and a device made after a
// fault in the same process works.
#include <gtest/gtest.h>

#include <cstdlib>

#include "umd/vulkan/api/tests/kernel_queue_id.h"
#include "platform/kmd/kmd_model.h"
#include "umd/utils/testsupport/environment.h"
#include "umd/utils/testsupport/vulkan_setup.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/queue.h"

namespace {

// Drives vkDeviceWaitIdle through a queue fault and its removal, then on a fresh device. The
// fixture gives each test an instance and one GPU, from which the test makes its devices. A test
// must destroy those devices itself, since TearDown destroys only the instance.
class DeviceWaitIdleTest : public testing::Test {
protected:
    void SetUp() override
    {
        TestSupport::UseEmulatedDevice();
        const TestSupport::InstanceCreateInfo info;
        ASSERT_EQ(vkCreateInstance(&info.info, nullptr, &m_instance), VK_SUCCESS);
        uint32_t count = 1;
        // With room for one handle, a second GPU would give VK_INCOMPLETE and fail the set-up.
        ASSERT_EQ(vkEnumeratePhysicalDevices(m_instance, &count, &m_gpu), VK_SUCCESS);
    }
    void TearDown() override { vkDestroyInstance(m_instance, nullptr); }

    VkDevice MakeDevice()
    {
        const TestSupport::DeviceCreateInfo info(2);
        VkDevice device = VK_NULL_HANDLE;
        // ASSERT cannot be used in a function that returns a value, so callers check the handle
        // for null.
        EXPECT_EQ(vkCreateDevice(m_gpu, &info.info, nullptr, &device), VK_SUCCESS);
        return device;
    }
    static uint32_t QueueId(VkDevice device, uint32_t index)
    {
        VkQueue handle = VK_NULL_HANDLE;
        vkGetDeviceQueue(device, 0, index, &handle);
        return KernelQueueId(handle);
    }

    VkInstance m_instance = VK_NULL_HANDLE;
    VkPhysicalDevice m_gpu = VK_NULL_HANDLE;
};

TEST_F(DeviceWaitIdleTest, FaultedQueueReportsDeviceLostAndANewDeviceWorks)
{
    VkDevice device = MakeDevice();
    ASSERT_NE(device, VK_NULL_HANDLE);
    EXPECT_EQ(vkDeviceWaitIdle(device), VK_SUCCESS);

    const uint32_t second = QueueId(device, 1);
    // The fault is on index 1, so a wait that looked at the first queue alone would miss it.
    ASSERT_EQ(KmdModelSetQueueFault(second, 1), 1);
    EXPECT_EQ(vkDeviceWaitIdle(device), VK_ERROR_DEVICE_LOST);
    // The fault is cleared before the next wait, which must succeed on the same device: the loss
    // does not stick.
    ASSERT_EQ(KmdModelSetQueueFault(second, 0), 1);
    EXPECT_EQ(vkDeviceWaitIdle(device), VK_SUCCESS) << "the queue was reset";
    vkDestroyDevice(device, nullptr);

    device = MakeDevice();
    ASSERT_NE(device, VK_NULL_HANDLE);
    EXPECT_EQ(vkDeviceWaitIdle(device), VK_SUCCESS);
    vkDestroyDevice(device, nullptr);

    EXPECT_EQ(vkDeviceWaitIdle(VK_NULL_HANDLE), VK_ERROR_DEVICE_LOST);
}

}  // namespace
