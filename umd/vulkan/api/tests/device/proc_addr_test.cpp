// Name resolution and extension gating of the proc-address lookups, called
// directly (the loader hides most of this behind its own trampolines).
#include <gtest/gtest.h>

#include <cstring>

#include "umd/vulkan/api/tests/test_allocator.h"
#include "umd/vulkan/api/tests/test_device.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/api/proc_addr.h"
#include "umd/vulkan/common/vulkan_qorvix.h"
#include "umd/vulkan/device/device.h"

namespace {

// Looks up command names through the driver's instance and device lookups and compares each result
// with the address of the expected entry point, so a name bound to the wrong function fails as
// well as a missing one. The instance lookup gates instance extension commands on what the
// instance enabled but hands out device commands regardless; the device lookup gates them on what
// that device enabled. Tests that create objects count allocations, so devices must go before
// their instance, and the instance before the final live count.
#define AS_VOID(fn) reinterpret_cast<PFN_vkVoidFunction>(&fn)

// Creates an instance without application info, so no API version is asked for. A failure is only
// recorded and the test goes on with a null handle. The caller destroys the instance with the same
// allocator, which must outlive it.
VkInstance CreateInstance(CountingAllocator& allocator, std::initializer_list<const char*> extensions)
{
    std::vector<const char*> names(extensions);
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.enabledExtensionCount = static_cast<uint32_t>(names.size());
    info.ppEnabledExtensionNames = names.data();
    VkInstance instance = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateInstance(&info, &allocator.callbacks, &instance), VK_SUCCESS);
    return instance;
}

// The driver speaks interface versions 3 to 5: the loader's proposal is
// answered with the newer of the two it may use, and a loader too old for
// the driver's own surfaces is refused.
TEST(LoaderInterface, NegotiationAnswersTheNewestVersionBothSpeak)
{
    const struct {
        uint32_t proposed;
        VkResult result;
        uint32_t answered;
    } cases[] = {
        {7, VK_SUCCESS, 5}, {5, VK_SUCCESS, 5}, {4, VK_SUCCESS, 4}, {3, VK_SUCCESS, 3},
        {2, VK_ERROR_INCOMPATIBLE_DRIVER, 2}, {0, VK_ERROR_INCOMPATIBLE_DRIVER, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proposed);
        // The argument is both proposal and answer: 7 comes back as 5, while a refused 2 comes
        // back unchanged.
        uint32_t version = c.proposed;
        EXPECT_EQ(vk_icdNegotiateLoaderICDInterfaceVersion(&version), c.result);
        EXPECT_EQ(version, c.answered);
    }
    // A null pointer gets the same error as a loader that is too old.
    EXPECT_EQ(vk_icdNegotiateLoaderICDInterfaceVersion(nullptr), VK_ERROR_INCOMPATIBLE_DRIVER);
}

TEST(InstanceLookup, WithoutInstanceOnlyTheGlobalCommandsResolve)
{
    EXPECT_EQ(vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkCreateInstance"), AS_VOID(vkCreateInstance));
    EXPECT_EQ(vk_icdGetInstanceProcAddr(VK_NULL_HANDLE, "vkEnumerateInstanceVersion"),
              AS_VOID(vkEnumerateInstanceVersion));
    EXPECT_EQ(vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkGetInstanceProcAddr"), AS_VOID(vkGetInstanceProcAddr));
    EXPECT_EQ(vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkCreateDevice"), nullptr);
    EXPECT_EQ(vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkQueueSubmit"), nullptr);
    // Names are matched with case, so this spelling of a global command finds nothing.
    EXPECT_EQ(vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkcreateinstance"), nullptr);
}

// The two instances differ in a single enabled extension, so any difference between their answers
// comes from it.
TEST(InstanceLookup, InstanceExtensionCommandsNeedTheExtensionDeviceCommandsDoNot)
{
    CountingAllocator allocator;
    VkInstance plain = CreateInstance(allocator, {});
    VkInstance withProps2 = CreateInstance(allocator, {"VK_KHR_get_physical_device_properties2"});

    EXPECT_EQ(vkGetInstanceProcAddr(plain, "vkGetPhysicalDeviceProperties2KHR"), nullptr);
    EXPECT_EQ(vkGetInstanceProcAddr(withProps2, "vkGetPhysicalDeviceProperties2KHR"),
              AS_VOID(vkGetPhysicalDeviceProperties2KHR));
    // The core name resolves on the plain instance, where the KHR name of the same command is
    // refused.
    EXPECT_EQ(vkGetInstanceProcAddr(plain, "vkGetPhysicalDeviceProperties2"), AS_VOID(vkGetPhysicalDeviceProperties2));
    // Enabling one instance extension opens its own commands only; this one belongs to another.
    EXPECT_EQ(vkGetInstanceProcAddr(withProps2, "vkEnumeratePhysicalDeviceGroupsKHR"), nullptr);
    EXPECT_EQ(vkGetInstanceProcAddr(plain, "vkCreateDevice"), AS_VOID(vkCreateDevice));

    // Device-level names come back from an instance whatever is enabled.
    EXPECT_EQ(vkGetInstanceProcAddr(plain, "vkQueueSubmit"), AS_VOID(vkQueueSubmit));
    EXPECT_EQ(vkGetInstanceProcAddr(plain, "vkGetDeviceProcAddr"), AS_VOID(vkGetDeviceProcAddr));
    // A non-null pointer from an instance does not mean that a device can use the command: the
    // device lookup returns null for this name and the next on both devices of the last test.
    EXPECT_EQ(vkGetInstanceProcAddr(plain, "vkCmdDrawClusterQORVIX"), AS_VOID(vkCmdDrawClusterQORVIX));
    EXPECT_EQ(vkGetInstanceProcAddr(plain, "vkGetDeviceImageSparseMemoryRequirementsKHR"),
              AS_VOID(vkGetDeviceImageSparseMemoryRequirementsKHR));
    // The window system's table holds it (its last row), whatever is enabled.
    EXPECT_EQ(vkGetInstanceProcAddr(plain, "vkGetPhysicalDeviceSurfaceCapabilities2EXT"),
              AS_VOID(vkGetPhysicalDeviceSurfaceCapabilities2EXT));
    EXPECT_EQ(vkGetInstanceProcAddr(plain, "vkNoSuchCommand"), nullptr);

    vkDestroyInstance(withProps2, &allocator.callbacks);
    vkDestroyInstance(plain, &allocator.callbacks);
    EXPECT_EQ(allocator.LiveCount(), 0u);
}

TEST(DeviceLookup, CoreCommandsResolveEvenWithoutDevice)
{
    EXPECT_EQ(vkGetDeviceProcAddr(VK_NULL_HANDLE, "vkQueueSubmit"), AS_VOID(vkQueueSubmit));
    EXPECT_EQ(vkGetDeviceProcAddr(VK_NULL_HANDLE, "vkCmdSetPrimitiveRestartEnable"),
              AS_VOID(vkCmdSetPrimitiveRestartEnable));
    // Without a device there are no enabled extensions, so an extension command is refused while
    // core commands resolve.
    EXPECT_EQ(vkGetDeviceProcAddr(VK_NULL_HANDLE, "vkGetFenceFdKHR"), nullptr);
    // The instance lookup gives this global command even without an instance; the device lookup
    // never treats it as its own.
    EXPECT_EQ(vkGetDeviceProcAddr(VK_NULL_HANDLE, "vkCreateInstance"), nullptr);
}

TEST(DeviceLookup, ExtensionCommandsFollowTheDevicesEnabledExtensions)
{
    CountingAllocator allocator;
    VkInstance instance = CreateInstance(allocator, {});
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    // There is room for one handle, so a system with a second physical device would answer
    // VK_INCOMPLETE and stop the test here.
    uint32_t count = 1;
    ASSERT_EQ(vkEnumeratePhysicalDevices(instance, &count, &physicalDevice), VK_SUCCESS);
    {
        // Both devices live only inside this block, because they have to be gone before the
        // instance is destroyed below.
        DeviceWithExtensions plain(physicalDevice, allocator, {});
        // Fence and memory file descriptors are enabled but the semaphore one is not, which is why
        // vkGetSemaphoreFdKHR stays null in the table.
        DeviceWithExtensions extended(physicalDevice, allocator,
                                      {"VK_KHR_timeline_semaphore", "VK_KHR_external_fence_fd", "VK_KHR_external_memory_fd"});

        // Holds the pointer expected from each device for one name, where null means the lookup
        // must refuse it. Instance and physical-device commands are null in both columns, since
        // the device lookup serves device commands only.
        struct Case {
            const char* name;
            PFN_vkVoidFunction plain;
            PFN_vkVoidFunction extended;
        };
        const Case cases[] = {
            {"vkGetDeviceProcAddr", AS_VOID(vkGetDeviceProcAddr), AS_VOID(vkGetDeviceProcAddr)},
            {"vkQueueSubmit", AS_VOID(vkQueueSubmit), AS_VOID(vkQueueSubmit)},
            // The maintenance4 pairs gate on an extension no device can enable.
            {"vkGetDeviceImageSparseMemoryRequirementsKHR", nullptr, nullptr},
            {"vkGetSemaphoreCounterValueKHR", nullptr, AS_VOID(vkGetSemaphoreCounterValueKHR)},
            {"vkWaitSemaphoresKHR", nullptr, AS_VOID(vkWaitSemaphoresKHR)},
            {"vkGetFenceFdKHR", nullptr, AS_VOID(vkGetFenceFdKHR)},
            {"vkImportFenceFdKHR", nullptr, AS_VOID(vkImportFenceFdKHR)},
            {"vkGetSemaphoreFdKHR", nullptr, nullptr},
            {"vkCmdDrawClusterQORVIX", nullptr, nullptr},
            // An extension of the window-system table also gates commands of
            // the device table; the swapchain is not offered, so its
            // commands stay out of reach.
            {"vkGetMemoryFdKHR", nullptr, AS_VOID(vkGetMemoryFdKHR)},
            {"vkGetDeviceGroupPresentCapabilitiesKHR", nullptr, nullptr},
            {"vkCreateInstance", nullptr, nullptr},
            {"vkGetInstanceProcAddr", nullptr, nullptr},
            {"vkGetPhysicalDeviceFeatures", nullptr, nullptr},
            {"vkGetPhysicalDeviceProperties2KHR", nullptr, nullptr},
        };
        // Both devices exist at the same time, so the answer has to follow the handle passed in
        // and not some state shared by the driver.
        for (const Case& c : cases) {
            EXPECT_EQ(vkGetDeviceProcAddr(plain.Handle(), c.name), c.plain) << c.name;
            EXPECT_EQ(vkGetDeviceProcAddr(extended.Handle(), c.name), c.extended) << c.name;
        }
    }
    vkDestroyInstance(instance, &allocator.callbacks);
    // The instance and both devices used this one allocator, so zero covers all three.
    EXPECT_EQ(allocator.LiveCount(), 0u);
}

}  // namespace
