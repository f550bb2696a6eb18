// A device on the emulated GPU made through the system's Vulkan loader,
// with only our manifest visible: the driver as an application reaches it.
// Commands come from the loader (vkGetDeviceProcAddr), never from the
// driver code linked into the test binary.
#ifndef UMD_VULKAN_API_TESTS_LOADER_DEVICE_H
#define UMD_VULKAN_API_TESTS_LOADER_DEVICE_H

#include <gtest/gtest.h>

#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/utils/testsupport/loaded_drivers.h"
#include "umd/utils/testsupport/vulkan_setup.h"

// One submission batch of buffers with its waits and signals.  The batch
// points into infos and into waits and signals, which the caller keeps
// until the batch is submitted.
inline VkSubmitInfo2 SubmitBatch(const std::vector<VkCommandBuffer>& buffers,
                                 const std::vector<VkSemaphoreSubmitInfo>& waits,
                                 const std::vector<VkSemaphoreSubmitInfo>& signals,
                                 std::vector<VkCommandBufferSubmitInfo>& infos, VkSubmitFlags flags = 0)
{
    infos.clear();
    for (VkCommandBuffer cb : buffers) {
        infos.push_back({VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, cb, 0});
    }
    return {VK_STRUCTURE_TYPE_SUBMIT_INFO_2,
            nullptr,
            flags,
            static_cast<uint32_t>(waits.size()),
            waits.data(),
            static_cast<uint32_t>(infos.size()),
            infos.data(),
            static_cast<uint32_t>(signals.size()),
            signals.data()};
}

class LoaderDevice : public TestSupport::VulkanLoaderTest {
protected:
    // An instance, its one GPU and a device with both queues of its family.
    void SetUp() override
    {
        VulkanLoaderTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        const TestSupport::InstanceCreateInfo info(VK_API_VERSION_1_2);
        ASSERT_NO_FATAL_FAILURE(CreateInstance(m_instance, m_gpu, &info.info, m_callbacks));
        VkPhysicalDeviceTimelineSemaphoreFeatures timeline{};
        timeline.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES;
        timeline.timelineSemaphore = VK_TRUE;
        VkPhysicalDeviceSynchronization2Features sync2{};
        sync2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES;
        sync2.pNext = &timeline;
        sync2.synchronization2 = VK_TRUE;
        // The extension commands the tests reach through the loader.
        const std::vector<const char*> extensions = {"VK_KHR_synchronization2",   "VK_KHR_timeline_semaphore",
                                                     "VK_KHR_external_fence",     "VK_KHR_external_fence_fd",
                                                     "VK_KHR_external_semaphore", "VK_KHR_external_semaphore_fd"};
        TestSupport::DeviceCreateInfo create(2);
        create.priorities[1] = 0.5f;
        create.info.pNext = &sync2;
        create.Extensions(extensions);
        ASSERT_EQ(InstanceFn<PFN_vkCreateDevice>("vkCreateDevice")(m_gpu, &create.info, DeviceCallbacks(), &m_device),
                  VK_SUCCESS);
        m_gdpa = InstanceFn<PFN_vkGetDeviceProcAddr>("vkGetDeviceProcAddr");
        ASSERT_NE(m_gdpa, nullptr);
        auto getQueue = Fn<PFN_vkGetDeviceQueue>("vkGetDeviceQueue");
        for (uint32_t i = 0; i < 2; ++i) {
            getQueue(m_device, 0, i, &m_queues[i]);
            ASSERT_NE(m_queues[i], VK_NULL_HANDLE);
        }
    }

    // Lets the device finish what the test queued, then destroys the fences
    // and semaphores the test made, which that work may still use.
    void IdleAndDestroy(const std::vector<VkFence>& fences, const std::vector<VkSemaphore>& semaphores)
    {
        EXPECT_EQ(Fn<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle")(m_device), VK_SUCCESS);
        for (VkFence fence : fences) {
            Fn<PFN_vkDestroyFence>("vkDestroyFence")(m_device, fence, nullptr);
        }
        for (VkSemaphore semaphore : semaphores) {
            Fn<PFN_vkDestroySemaphore>("vkDestroySemaphore")(m_device, semaphore, nullptr);
        }
    }

    void TearDown() override
    {
        if (m_device != VK_NULL_HANDLE) {
            Fn<PFN_vkDestroyDevice>("vkDestroyDevice")(m_device, DeviceCallbacks());
        }
        if (m_instance != VK_NULL_HANDLE) {
            InstanceFn<PFN_vkDestroyInstance>("vkDestroyInstance")(m_instance, m_callbacks);
        }
    }

    template <typename F>
    F InstanceFn(const char* name) const
    {
        return reinterpret_cast<F>(s_gipa(m_instance, name));
    }

    // A device command as the loader hands it out; the test fails when the
    // loader has none.
    template <typename F>
    F Fn(const char* name) const
    {
        auto fn = reinterpret_cast<F>(m_gdpa(m_device, name));
        EXPECT_NE(fn, nullptr) << name;
        return fn;
    }

    // The application's allocation callbacks for the instance and the
    // device, set by a fixture before SetUp; null for the driver's own.
    const VkAllocationCallbacks* m_callbacks = nullptr;
    // The device's alone, when set; m_callbacks otherwise.
    const VkAllocationCallbacks* m_deviceCallbacks = nullptr;
    const VkAllocationCallbacks* DeviceCallbacks() const
    {
        return m_deviceCallbacks != nullptr ? m_deviceCallbacks : m_callbacks;
    }
    VkInstance m_instance = VK_NULL_HANDLE;
    VkPhysicalDevice m_gpu = VK_NULL_HANDLE;
    VkDevice m_device = VK_NULL_HANDLE;
    VkQueue m_queues[2] = {};
    PFN_vkGetDeviceProcAddr m_gdpa = nullptr;
};

// A device command of the fixture's device, named as in the standard:
//   KREL_LOADER_FN(vkCreateFence)(m_device, ...)
#define KREL_LOADER_FN(name) Fn<PFN_##name>(#name)

#endif
