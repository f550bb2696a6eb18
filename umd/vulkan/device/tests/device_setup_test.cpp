// What device creation derives from the create info before any kernel
// object exists: extension mapping, enabled features, allocators.
#include <gtest/gtest.h>

#include <string>

#include "umd/vulkan/common/extension_record.h"
#include "umd/vulkan/device/device.h"

namespace {

// The expected entries follow from where a name's row sits, so moving rows in the extension tables
// means changing the numbers here as well.
TEST(CheckEnabledExtensions, MapsBothTablesAndRefusesTheRest)
{
    const char* names[] = {"VK_KHR_driver_properties", "VK_QORVIX_partial_update", "VK_KHR_external_memory_fd"};
    uint32_t entries[3] = {};
    EXPECT_EQ(Core::Device::CheckEnabledExtensions(3, names, entries), EC_SUCCESS);
    EXPECT_EQ(entries[0], 0u);
    EXPECT_EQ(entries[1], 58u);
    EXPECT_EQ(entries[2], (1u << 24) | 1u);
    // With a count of 0 neither array is needed, so both may be null.
    EXPECT_EQ(Core::Device::CheckEnabledExtensions(0, nullptr, nullptr), EC_SUCCESS);

    // The first name is supported and the second is not: one bad name fails the whole call, and
    // the message must name that one.
    const char* unknown[] = {"VK_KHR_external_memory_fd", "VK_KHR_maintenance4"};
    testing::internal::CaptureStderr();
    EXPECT_EQ(Core::Device::CheckEnabledExtensions(2, unknown, entries), EC_FAILURE);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Device extension (VK_KHR_maintenance4) is not supported."), std::string::npos) << out;

    // The subpass-shading row is offered: it maps to its row.
    const char* shading[] = {"VK_QORVIX_subpass_shading"};
    EXPECT_EQ(Core::Device::CheckEnabledExtensions(1, shading, entries), EC_SUCCESS);
    EXPECT_EQ(entries[0], 50u);

    // A withheld row is refused like an unknown name.
    for (const Core::ExtensionRecord& row : Core::g_deviceExtensions) {
        // Walking the table itself covers rows withheld later without a change here. Each withheld
        // name is passed as an array of one.
        if (!row.withheld) {
            continue;
        }
        const char* withheld = row.properties.extensionName;
        testing::internal::CaptureStderr();
        EXPECT_EQ(Core::Device::CheckEnabledExtensions(1, &withheld, entries), EC_FAILURE) << withheld;
        out = testing::internal::GetCapturedStderr();
        EXPECT_NE(out.find(std::string("Device extension (") + withheld + ") is not supported."), std::string::npos)
            << out;
    }

    // A null entry fails the call as well, but without the message, as there is no name to put in
    // it.
    const char* nullName[] = {nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(Core::Device::CheckEnabledExtensions(1, nullName, entries), EC_FAILURE);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("is not supported"), std::string::npos);
}

TEST(VulkanQPriorityToCqPriority, OnlyPrioritiesAboveMediumRaiseTheKernelPriority)
{
    // 257 is no named priority; it lies just above MEDIUM, which is 256. It shows that the mapping
    // compares against MEDIUM instead of matching the known values, so a value between MEDIUM and
    // HIGH is raised too.
    const struct {
        VkQueueGlobalPriorityKHR priority;
        uint32_t expected;
    } cases[] = {
        {VK_QUEUE_GLOBAL_PRIORITY_LOW_KHR, 0},  {VK_QUEUE_GLOBAL_PRIORITY_MEDIUM_KHR, 0},
        {VK_QUEUE_GLOBAL_PRIORITY_HIGH_KHR, 1}, {VK_QUEUE_GLOBAL_PRIORITY_REALTIME_KHR, 1},
        {static_cast<VkQueueGlobalPriorityKHR>(257), 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Core::Device::VulkanQPriorityToCqPriority(c.priority), c.expected) << c.priority;
    }
}

TEST(InitEnabledFeatures, LaterBufferDeviceAddressStructureWinsAndSlotRequestsAddUp)
{
    // The chain is built from its tail: info leads to two, then three, then v12, then bda. The
    // buffer device address structure therefore comes after the Vulkan 1.2 one that holds the same
    // fields, and its values must win.
    VkPhysicalDeviceBufferDeviceAddressFeatures bda{};
    bda.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BUFFER_DEVICE_ADDRESS_FEATURES;
    VkPhysicalDeviceVulkan12Features v12{};
    v12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    v12.pNext = &bda;
    VkDevicePrivateDataCreateInfo three{};
    three.sType = VK_STRUCTURE_TYPE_DEVICE_PRIVATE_DATA_CREATE_INFO;
    three.pNext = &v12;
    three.privateDataSlotRequestCount = 3;
    VkDevicePrivateDataCreateInfo two{};
    two.sType = VK_STRUCTURE_TYPE_DEVICE_PRIVATE_DATA_CREATE_INFO;
    two.pNext = &three;
    two.privateDataSlotRequestCount = 2;
    VkDeviceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    info.pNext = &two;

    struct Case {
        VkBool32 v12CaptureReplay;
        VkBool32 bdaCaptureReplay;
        bool expected;
    };
    // The first two rows set the structures against each other, and the result follows bda both
    // times. In the third, 2 is not VK_TRUE and counts as off, so the feature is not simply any
    // non-zero value.
    const Case cases[] = {{VK_TRUE, VK_FALSE, false}, {VK_FALSE, VK_TRUE, true}, {VK_TRUE, 2, false}};
    for (const Case& c : cases) {
        v12.bufferDeviceAddressCaptureReplay = c.v12CaptureReplay;
        bda.bufferDeviceAddressCaptureReplay = c.bdaCaptureReplay;
        bda.bufferDeviceAddress = VK_TRUE;
        Core::EnabledFeatures features{};
        // Set beforehand although nothing in the chain asks for it: InitEnabledFeatures must clear
        // what the create info does not enable, not just add to it.
        features.protectedMemory = true;
        Core::InitEnabledFeatures(info, features);
        EXPECT_EQ(features.bufferDeviceAddressCaptureReplay, c.expected);
        EXPECT_TRUE(features.bufferDeviceAddress);
        EXPECT_FALSE(features.protectedMemory);
        // The two private data structures request 2 and 3 slots, and the requests are summed
        // instead of the last one winning.
        EXPECT_EQ(features.privateDataSlotRequests, 5u);
    }
}

// The four functions below serve as identities: the test compares their addresses and asks for no
// memory through them. The allocation functions return null, which Vulkan treats as a failed
// allocation.
void* VKAPI_PTR AppAlloc(void*, size_t, size_t, VkSystemAllocationScope)
{
    return nullptr;
}
void VKAPI_PTR AppFree(void*, void*) {}
void* VKAPI_PTR DeviceAlloc(void*, size_t, size_t, VkSystemAllocationScope)
{
    return nullptr;
}
void VKAPI_PTR DeviceFree(void*, void*) {}

TEST(ConstructHostMemoryAllocator, ApplicationCallbacksOnlyWhenBothFunctionsAreGiven)
{
    Core::DispatchableObject<Core::Device> device(Core::ApiMode::VULKAN, static_cast<Core::Device*>(nullptr));
    // Only the addresses of these two matter; they tell the device's user data from the
    // application's.
    int deviceData = 0;
    int appData = 0;
    const Core::HostMemAllocator deviceAllocator(&deviceData, &DeviceAlloc, &DeviceFree,
                                                 VK_SYSTEM_ALLOCATION_SCOPE_DEVICE);
    // The device's allocator is the one field that matters here. Init's result is dropped, but the
    // call has to come first, because the fallback checks below expect the allocator it was given.
    Core::DeviceCreateInfo createInfo = {nullptr, nullptr, &deviceAllocator, 0, nullptr, 0, nullptr};
    (void)device.GetObject()->Init(createInfo);

    VkAllocationCallbacks app{};
    app.pUserData = &appData;
    app.pfnAllocation = &AppAlloc;
    app.pfnFree = &AppFree;
    Core::HostMemAllocator chosen =
        device.GetObject()->ConstructHostMemoryAllocator(&app, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    EXPECT_EQ(chosen.GetUserData(), &appData);
    EXPECT_EQ(chosen.GetAllocationFunction(), &AppAlloc);

    // With the free function missing, the application's set is ignored as a whole: user data and
    // allocation function come from the device too. Mixing the two would let one side free what
    // the other allocated.
    app.pfnFree = nullptr;
    chosen = device.GetObject()->ConstructHostMemoryAllocator(&app, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    EXPECT_EQ(chosen.GetUserData(), &deviceData);
    EXPECT_EQ(chosen.GetAllocationFunction(), &DeviceAlloc);
    EXPECT_EQ(chosen.GetFreeFunction(), &DeviceFree);
    // A null callbacks pointer, which Vulkan allows, takes the same fallback.
    chosen = device.GetObject()->ConstructHostMemoryAllocator(nullptr, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    EXPECT_EQ(chosen.GetFreeFunction(), &DeviceFree);
}

}  // namespace
