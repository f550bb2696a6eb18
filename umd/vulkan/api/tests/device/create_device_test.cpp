// Checks of vkCreateDevice that come before the device is set up: feature
// structures, extensions and queue requests.
#include <gtest/gtest.h>

#include <string>

#include "umd/vulkan/api/tests/test_allocator.h"
#include "umd/utils/testsupport/vulkan_setup.h"

namespace {

// Feeds malformed or unsupported creation requests to vkCreateDevice and checks the result code,
// the output handle and the host allocations that remain. SetUp makes an instance and takes a
// physical device; a test then copies m_create.info, spoils one part of the copy and passes it to
// Create, which makes the call with the counting callbacks. Because the copies are shallow, the
// structures they point to must outlive the call. Tests that expect refusal before any allocation
// also require the allocator's request list to be empty at the end.
class CreateDeviceTest : public testing::Test {
protected:
    void SetUp() override
    {
        const TestSupport::InstanceCreateInfo info;
        // The instance is made without the counting callbacks, so its own allocations stay out of
        // the list that tests later expect to be empty.
        ASSERT_EQ(vkCreateInstance(&info.info, nullptr, &m_instance), VK_SUCCESS);
        // Room for one device only: with more present the call would return VK_INCOMPLETE and the
        // assertion would stop the test.
        uint32_t count = 1;
        ASSERT_EQ(vkEnumeratePhysicalDevices(m_instance, &count, &m_gpu), VK_SUCCESS);
        m_create.queue.pQueuePriorities = m_priorities;
    }
    // Runs even when an assertion in SetUp failed; m_instance is then still null, which
    // vkDestroyInstance accepts.
    void TearDown() override { vkDestroyInstance(m_instance, nullptr); }

    VkResult Create(const VkDeviceCreateInfo& info)
    {
        // An arbitrary non-null marker, so that a failure path that writes even VK_NULL_HANDLE to
        // the output is noticed.
        VkDevice device = reinterpret_cast<VkDevice>(0x5678);
        VkResult result = vkCreateDevice(m_gpu, &info, &m_allocator.callbacks, &device);
        if (result == VK_SUCCESS) {
            vkDestroyDevice(device, &m_allocator.callbacks);
        } else {
            EXPECT_EQ(device, reinterpret_cast<VkDevice>(0x5678)) << "a failed creation leaves the output alone";
        }
        // Reached on both paths: after a success it checks that destruction returned every block,
        // after a failure that the creation did.
        EXPECT_EQ(m_allocator.LiveCount(), 0u);
        return result;
    }

    CountingAllocator m_allocator;
    VkInstance m_instance = VK_NULL_HANDLE;
    VkPhysicalDevice m_gpu = VK_NULL_HANDLE;
    // Four entries cover the largest queueCount asked for here, 3, so the refusal cannot come from
    // a short priority array.
    float m_priorities[4] = {1.0f, 0.5f, 0.25f, 0.0f};
    TestSupport::DeviceCreateInfo m_create;
};

TEST_F(CreateDeviceTest, ArgumentChecks)
{
    VkDevice device = VK_NULL_HANDLE;
    // These three calls bypass Create, which would fill in the very argument that is null here.
    EXPECT_EQ(vkCreateDevice(VK_NULL_HANDLE, &m_create.info, nullptr, &device), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(vkCreateDevice(m_gpu, nullptr, nullptr, &device), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(vkCreateDevice(m_gpu, &m_create.info, nullptr, nullptr), VK_ERROR_OUT_OF_HOST_MEMORY);
    VkDeviceCreateInfo noQueues = m_create.info;
    noQueues.queueCreateInfoCount = 0;
    EXPECT_EQ(Create(noQueues), VK_ERROR_OUT_OF_HOST_MEMORY);
    VkDeviceCreateInfo noExtensionNames = m_create.info;
    noExtensionNames.enabledExtensionCount = 1;
    EXPECT_EQ(Create(noExtensionNames), VK_ERROR_OUT_OF_HOST_MEMORY);
    // Null priorities are refused in any create info, not only the first.
    VkDeviceQueueCreateInfo queues[2] = {m_create.queue, m_create.queue};
    queues[1].pQueuePriorities = nullptr;
    VkDeviceCreateInfo noPriorities = m_create.info;
    noPriorities.queueCreateInfoCount = 2;
    noPriorities.pQueueCreateInfos = queues;
    EXPECT_EQ(Create(noPriorities), VK_ERROR_OUT_OF_HOST_MEMORY);
    // The copy keeps the counting allocation callback, so an allocation made before the missing
    // pfnFree is noticed would show in the request list below.
    VkAllocationCallbacks noFree = m_allocator.callbacks;
    noFree.pfnFree = nullptr;
    EXPECT_EQ(vkCreateDevice(m_gpu, &m_create.info, &noFree, &device), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_TRUE(m_allocator.Requests().empty());
}

TEST_F(CreateDeviceTest, FeatureStructuresAreCheckedBeforeAnyAllocation)
{
    VkPhysicalDeviceFeatures core{};
    VkPhysicalDeviceFeatures2 features2{};
    features2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    VkDeviceCreateInfo info = m_create.info;
    info.pNext = &features2;
    // Both ways of passing core features at once are refused, although every feature in either
    // structure is still false.
    info.pEnabledFeatures = &core;
    EXPECT_EQ(Create(info), VK_ERROR_INITIALIZATION_FAILED);

    VkPhysicalDeviceExtendedDynamicState2FeaturesEXT eds2{};
    eds2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_2_FEATURES_EXT;
    eds2.extendedDynamicState2PatchControlPoints = VK_TRUE;
    info = m_create.info;
    info.pNext = &eds2;
    EXPECT_EQ(Create(info), VK_ERROR_FEATURE_NOT_PRESENT);
    // Cleared so that the logic op alone must cause the next refusal; info still points at eds2
    // and needs no rebuilding.
    eds2.extendedDynamicState2PatchControlPoints = VK_FALSE;
    eds2.extendedDynamicState2LogicOp = VK_TRUE;
    EXPECT_EQ(Create(info), VK_ERROR_FEATURE_NOT_PRESENT);

    info = m_create.info;
    core.logicOp = VK_TRUE;
    info.pEnabledFeatures = &core;
    EXPECT_EQ(Create(info), VK_ERROR_FEATURE_NOT_PRESENT);

    VkPhysicalDeviceVulkan11Features v11{};
    v11.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES;
    v11.multiviewGeometryShader = VK_TRUE;
    // Placed second in the chain, behind a features2 that enables nothing, so the refusal depends
    // on the walk going past the first structure.
    features2.pNext = &v11;
    info = m_create.info;
    info.pNext = &features2;
    EXPECT_EQ(Create(info), VK_ERROR_FEATURE_NOT_PRESENT);
    EXPECT_TRUE(m_allocator.Requests().empty());
}

TEST_F(CreateDeviceTest, UnknownExtensionIsLoggedAndRefused)
{
    const char* names[] = {"VK_KHR_external_memory_fd", "VK_KHR_not_an_extension"};
    VkDeviceCreateInfo info = m_create.info;
    info.enabledExtensionCount = 2;
    info.ppEnabledExtensionNames = names;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Create(info), VK_ERROR_EXTENSION_NOT_PRESENT);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Device extension (VK_KHR_not_an_extension) is not supported."), std::string::npos) << out;
    // The supported name comes first in the list, so its absence from the log shows that only the
    // refused one is reported.
    EXPECT_EQ(out.find("VK_KHR_external_memory_fd"), std::string::npos) << out;

    const char* nullName[] = {nullptr};
    // The count drops with the array, which has a single entry; a null name gives the same result
    // as an unknown one.
    info.enabledExtensionCount = 1;
    info.ppEnabledExtensionNames = nullName;
    EXPECT_EQ(Create(info), VK_ERROR_EXTENSION_NOT_PRESENT);
}

TEST_F(CreateDeviceTest, QueueRequestsBeyondTheDevicesTwoQueuesAreRefused)
{
    VkDeviceCreateInfo info = m_create.info;
    VkDeviceQueueCreateInfo three = m_create.queue;
    three.queueCount = 3;
    info.pQueueCreateInfos = &three;
    EXPECT_EQ(Create(info), VK_ERROR_OUT_OF_HOST_MEMORY);

    VkDeviceQueueCreateInfo zero = m_create.queue;
    zero.queueCount = 0;
    info.pQueueCreateInfos = &zero;
    EXPECT_EQ(Create(info), VK_ERROR_OUT_OF_HOST_MEMORY);

    // Two entries of two queues each would need four records; the array has
    // room for two, and nothing may be written past it.
    VkDeviceQueueCreateInfo pairs[2] = {m_create.queue, m_create.queue};
    // Each entry is within the limit of two by itself; only the running total, 2 + 2 = 4, exceeds
    // it.
    pairs[0].queueCount = 2;
    pairs[1].queueCount = 2;
    info.queueCreateInfoCount = 2;
    info.pQueueCreateInfos = pairs;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Create(info), VK_ERROR_OUT_OF_HOST_MEMORY);
    std::string out = testing::internal::GetCapturedStderr();
    // The result code is shared with other refusals, such as a zero queueCount, so the message is
    // what identifies this one.
    EXPECT_NE(out.find("Queue create infos ask for more than 2 queues."), std::string::npos) << out;
}

TEST_F(CreateDeviceTest, DestroyWithIncompleteCallbacksDoesNothing)
{
    VkDevice device = VK_NULL_HANDLE;
    vkDestroyDevice(device, nullptr);
    vkGetDeviceQueue(VK_NULL_HANDLE, 0, 0, nullptr);
    // Starts non-zero so that the zero checked below must have been written by the call, even for
    // a null device.
    VkPeerMemoryFeatureFlags peer = 0xFF;
    vkGetDeviceGroupPeerMemoryFeatures(VK_NULL_HANDLE, 0, 0, 1, &peer);
    EXPECT_EQ(peer, 0u);
}

}  // namespace
