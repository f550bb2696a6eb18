// Instance entry points: argument checks, allocation through the
// application's callbacks, layers, extensions and enumeration counts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "umd/vulkan/api/tests/default_callbacks.h"
#include "umd/vulkan/api/tests/test_allocator.h"
#include "umd/vulkan/device/instance.h"

namespace {

// The vectors must outlive the create info.
VkInstanceCreateInfo MakeInfo(const std::vector<const char*>& layers, const std::vector<const char*>& extensions)
{
    // Value-initialisation leaves pNext, flags and pApplicationInfo null or zero, so a test that
    // wants application info sets it on the returned struct.
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.enabledLayerCount = static_cast<uint32_t>(layers.size());
    // An empty list becomes a null pointer, so MakeInfo({}, {}) keeps nothing of its temporary
    // vectors, and a test can raise the count afterwards to get a non-zero count with a null
    // array.
    info.ppEnabledLayerNames = layers.empty() ? nullptr : layers.data();
    info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.empty() ? nullptr : extensions.data();
    return info;
}

// Breaks one argument at a time and puts it right before the next call, so each refusal has a
// single cause. One allocator and one handle serve all the calls, and the checks at the end cover
// them together.
TEST(CreateInstance, RejectedArgumentsAllocateNothing)
{
    CountingAllocator allocator;
    // A made-up handle that is only compared, never dereferenced: finding it unchanged at the end
    // shows that no refused call wrote to the output.
    VkInstance instance = reinterpret_cast<VkInstance>(0x1234);
    VkInstanceCreateInfo info = MakeInfo({}, {});

    EXPECT_EQ(vkCreateInstance(nullptr, &allocator.callbacks, &instance), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(vkCreateInstance(&info, &allocator.callbacks, nullptr), VK_ERROR_OUT_OF_HOST_MEMORY);
    // Two layers are announced while the name array is still null.
    info.enabledLayerCount = 2;
    EXPECT_EQ(vkCreateInstance(&info, &allocator.callbacks, &instance), VK_ERROR_OUT_OF_HOST_MEMORY);
    info.enabledLayerCount = 0;
    info.enabledExtensionCount = 1;
    EXPECT_EQ(vkCreateInstance(&info, &allocator.callbacks, &instance), VK_ERROR_OUT_OF_HOST_MEMORY);
    // Both counts are back at zero, so from here on the missing callback is the only thing wrong.
    info.enabledExtensionCount = 0;

    // The copy keeps the other callbacks and the user data, so an allocation made before the check
    // would still be recorded by the allocator.
    VkAllocationCallbacks noFree = allocator.callbacks;
    noFree.pfnFree = nullptr;
    EXPECT_EQ(vkCreateInstance(&info, &noFree, &instance), VK_ERROR_OUT_OF_HOST_MEMORY);
    VkAllocationCallbacks noAlloc = allocator.callbacks;
    noAlloc.pfnAllocation = nullptr;
    EXPECT_EQ(vkCreateInstance(&info, &noAlloc, &instance), VK_ERROR_OUT_OF_HOST_MEMORY);

    EXPECT_TRUE(allocator.Requests().empty());
    EXPECT_EQ(instance, reinterpret_cast<VkInstance>(0x1234));
}

TEST(CreateInstance, EveryHostAllocationGoesThroughTheApplicationsCallbacks)
{
    // The first instance of a process also makes what every later instance
    // shares (the shader super cache); that lives until the library is
    // unloaded, so it cannot come from one instance's callbacks.  Make it
    // first, so that this test counts only the instance's own allocations
    // whichever test ran before it.
    {
        VkInstanceCreateInfo info = MakeInfo({}, {});
        VkInstance first = VK_NULL_HANDLE;
        ASSERT_EQ(vkCreateInstance(&info, nullptr, &first), VK_SUCCESS);
        vkDestroyInstance(first, nullptr);
    }
    CountingAllocator allocator;
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    // Both rounds share the allocator. The request list is cleared at the end of a round, so that
    // front() is again the first request of the new instance.
    for (uint32_t apiVersion : {VK_API_VERSION_1_0, VK_API_VERSION_1_3}) {
        app.apiVersion = apiVersion;
        const std::vector<const char*> layers = {"dummy"};
        const std::vector<const char*> extensions = {"VK_KHR_get_physical_device_properties2", "VK_KHR_device_group_creation"};
        VkInstanceCreateInfo info = MakeInfo(layers, extensions);
        info.pApplicationInfo = &app;
        VkInstance instance = VK_NULL_HANDLE;
        // Taken before creation and compared after destruction, so a fallback in either of the two
        // would show.
        const uint64_t defaultsBefore = g_defaultAllocations.load();
        ASSERT_EQ(vkCreateInstance(&info, &allocator.callbacks, &instance), VK_SUCCESS);

        // The instance object itself: alignment 8, instance scope, and its
        // address is the handle.
        ASSERT_FALSE(allocator.Requests().empty());
        // This relies on the instance object being requested before the layer and extension index
        // arrays; allocating those first would change what front() returns.
        EXPECT_EQ(allocator.Requests().front().alignment, 8u);
        EXPECT_EQ(allocator.Requests().front().scope, VK_SYSTEM_ALLOCATION_SCOPE_INSTANCE);
        EXPECT_TRUE(allocator.IsLive(instance));
        // The bytes are copied out because the handle's type is opaque. Reading all eight also
        // checks that the upper half of the word is zero.
        uint64_t word = 0;
        std::memcpy(&word, instance, sizeof(word));
        EXPECT_EQ(word, 0x01CDC0DEULL);
        // Layer and extension index arrays come from the same callbacks.
        EXPECT_GE(allocator.LiveCount(), 3u);

        // Destruction without pfnAllocation still happens through pfnFree.
        VkAllocationCallbacks freeOnly = allocator.callbacks;
        freeOnly.pfnAllocation = nullptr;
        vkDestroyInstance(instance, &freeOnly);
        EXPECT_EQ(allocator.LiveCount(), 0u);
        EXPECT_EQ(g_defaultAllocations.load(), defaultsBefore) << "nothing fell back on the default callbacks";
        EXPECT_EQ(allocator.UnknownFrees(), 0u);
        allocator.ClearRequests();
    }

    VkInstanceCreateInfo info = MakeInfo({}, {});
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateInstance(&info, &allocator.callbacks, &instance), VK_SUCCESS);
    VkAllocationCallbacks noFree = allocator.callbacks;
    noFree.pfnFree = nullptr;
    vkDestroyInstance(instance, &noFree);  // refused: the instance lives on
    EXPECT_TRUE(allocator.IsLive(instance));
    // The second call, with complete callbacks, must still find a whole instance to destroy; only
    // then does the live count fall to zero.
    vkDestroyInstance(instance, &allocator.callbacks);
    EXPECT_EQ(allocator.LiveCount(), 0u);
}

TEST(CreateInstance, UnsupportedLayersAndExtensionsFailAndFreeEverything)
{
    // One failing request with its expected result. A null `logged` means that the row makes no
    // demand on what is written to stderr.
    struct Case {
        std::vector<const char*> layers;
        std::vector<const char*> extensions;
        VkResult result;
        const char* logged;
    };
    // The second and later rows with two names put an accepted one first, so the failure comes
    // after a name has already matched. A null name gives VK_ERROR_OUT_OF_HOST_MEMORY, not one of
    // the "not present" results.
    const Case cases[] = {
        {{"VK_LAYER_KHRONOS_validation"}, {}, VK_ERROR_LAYER_NOT_PRESENT,
         "Instance layer (VK_LAYER_KHRONOS_validation) is not supported."},
        {{}, {"VK_KHR_device_group_creation", "VK_EXT_debug_utils"}, VK_ERROR_EXTENSION_NOT_PRESENT,
         "Instance extension (VK_EXT_debug_utils) is not supported."},
        {{}, {"VK_KHR_device_group_creation", nullptr}, VK_ERROR_OUT_OF_HOST_MEMORY, nullptr},
        {{"dummy", nullptr}, {}, VK_ERROR_OUT_OF_HOST_MEMORY, nullptr},
    };
    for (const Case& c : cases) {
        // A new allocator for each row keeps the requests of one case out of the counts of the
        // next.
        CountingAllocator allocator;
        VkInstanceCreateInfo info = MakeInfo(c.layers, c.extensions);
        VkInstance instance = reinterpret_cast<VkInstance>(0x1234);
        // Capturing has to start before the call that logs. The check in between is an EXPECT, so
        // a wrong result still reaches the line that ends the capture.
        testing::internal::CaptureStderr();
        EXPECT_EQ(vkCreateInstance(&info, &allocator.callbacks, &instance), c.result);
        std::string out = testing::internal::GetCapturedStderr();
        if (c.logged != nullptr) {
            EXPECT_NE(out.find(c.logged), std::string::npos) << out;
        }
        EXPECT_EQ(instance, reinterpret_cast<VkInstance>(0x1234));
        // Unlike the argument checks above, these failures come after something was allocated,
        // which is what gives the zero live count below its meaning.
        EXPECT_FALSE(allocator.Requests().empty());
        EXPECT_EQ(allocator.LiveCount(), 0u);
    }
}

TEST(InstanceQueries, VersionLayersAndExtensions)
{
    uint32_t version = 0;
    EXPECT_EQ(vkEnumerateInstanceVersion(&version), VK_SUCCESS);
    // The packed form of 1.2.250: (1 << 22) + (2 << 12) + 250 = 4194304 + 8192 + 250 = 4202746.
    EXPECT_EQ(version, 4202746u);
    EXPECT_EQ(vkEnumerateInstanceVersion(nullptr), VK_ERROR_OUT_OF_HOST_MEMORY);

    // Starts at a non-zero value, so the zero checked below must have been written by the call.
    uint32_t count = 5;
    EXPECT_EQ(vkEnumerateInstanceLayerProperties(&count, nullptr), VK_SUCCESS);
    EXPECT_EQ(count, 0u);
    VkLayerProperties layer{};
    // The count is zero here, yet the result is VK_SUCCESS and not VK_INCOMPLETE, because there is
    // no layer that could have been left out.
    EXPECT_EQ(vkEnumerateInstanceLayerProperties(&count, &layer), VK_SUCCESS);
    EXPECT_EQ(vkEnumerateInstanceLayerProperties(nullptr, nullptr), VK_ERROR_OUT_OF_HOST_MEMORY);

    // Every window system's surface extensions are offered.
    const char* expected[14] = {"VK_KHR_get_physical_device_properties2", "VK_KHR_external_semaphore_capabilities",
                                "VK_KHR_external_fence_capabilities", "VK_KHR_external_memory_capabilities",
                                "VK_KHR_device_group_creation", "VK_KHR_wayland_surface", "VK_KHR_xcb_surface",
                                "VK_KHR_xlib_surface", "VK_KHR_surface", "VK_KHR_get_surface_capabilities2",
                                "VK_KHR_display", "VK_EXT_swapchain_colorspace", "VK_EXT_display_surface_counter",
                                "VK_KHR_get_display_properties2"};
    // Matched with `expected` by index, so an extension added, removed or moved must change in
    // both arrays, as must the 14s below.
    const uint32_t specs[14] = {2, 1, 1, 1, 1, 6, 6, 6, 25, 1, 23, 4, 1, 1};
    for (const char* layerName : {static_cast<const char*>(nullptr), ""}) {
        count = 0;
        EXPECT_EQ(vkEnumerateInstanceExtensionProperties(layerName, &count, nullptr), VK_SUCCESS);
        ASSERT_EQ(count, 14u);
        VkExtensionProperties props[16] = {};
        // The capacity is larger than the list, so the call has to lower it from 16 to the 14
        // entries it wrote.
        count = 16;
        EXPECT_EQ(vkEnumerateInstanceExtensionProperties(layerName, &count, props), VK_SUCCESS);
        EXPECT_EQ(count, 14u);
        for (uint32_t i = 0; i < 14; ++i) {
            EXPECT_STREQ(props[i].extensionName, expected[i]);
            EXPECT_EQ(props[i].specVersion, specs[i]);
        }
    }
    // An unknown layer is not an error: the call succeeds and brings the count from 7 down to 0.
    count = 7;
    EXPECT_EQ(vkEnumerateInstanceExtensionProperties("VK_LAYER_other", &count, nullptr), VK_SUCCESS);
    EXPECT_EQ(count, 0u);

    // One element more than the capacity passed in; the fourth must stay zeroed, which shows that
    // the call stops at three.
    VkExtensionProperties three[4] = {};
    count = 3;
    EXPECT_EQ(vkEnumerateInstanceExtensionProperties(nullptr, &count, three), VK_INCOMPLETE);
    EXPECT_EQ(count, 3u);
    EXPECT_STREQ(three[2].extensionName, expected[2]);
    EXPECT_EQ(three[3].extensionName[0], '\0');
}

// Runs both enumerations against one instance: the count query, a capacity that is too small, one
// that is too large, and the null arguments.
TEST(InstanceQueries, OnePhysicalDeviceAndOneGroup)
{
    CountingAllocator allocator;
    VkInstanceCreateInfo info = MakeInfo({}, {});
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateInstance(&info, &allocator.callbacks, &instance), VK_SUCCESS);

    uint32_t count = 0;
    EXPECT_EQ(vkEnumeratePhysicalDevices(instance, &count, nullptr), VK_SUCCESS);
    EXPECT_EQ(count, 1u);
    VkPhysicalDevice devices[5] = {};
    // With an array but no room, one device is left out, so the result is VK_INCOMPLETE and the
    // array stays untouched. The null array above asks for the count instead and succeeds.
    count = 0;
    EXPECT_EQ(vkEnumeratePhysicalDevices(instance, &count, devices), VK_INCOMPLETE);
    EXPECT_EQ(devices[0], VK_NULL_HANDLE);
    count = 5;
    EXPECT_EQ(vkEnumeratePhysicalDevices(instance, &count, devices), VK_SUCCESS);
    EXPECT_EQ(count, 1u);
    // An ASSERT, since the memcpy below reads through this handle.
    ASSERT_NE(devices[0], VK_NULL_HANDLE);
    VkPhysicalDevice again = VK_NULL_HANDLE;
    count = 1;
    EXPECT_EQ(vkEnumeratePhysicalDevices(instance, &count, &again), VK_SUCCESS);
    // Asking again gives the same handle, so enumeration does not make a new object on each call.
    EXPECT_EQ(again, devices[0]);
    uint64_t word = 0;
    std::memcpy(&word, devices[0], sizeof(word));
    EXPECT_EQ(word, 0x01CDC0DEULL);
    EXPECT_EQ(vkEnumeratePhysicalDevices(VK_NULL_HANDLE, &count, devices), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(vkEnumeratePhysicalDevices(instance, nullptr, devices), VK_ERROR_OUT_OF_HOST_MEMORY);

    VkPhysicalDeviceGroupProperties group{};
    group.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GROUP_PROPERTIES;
    // Set to the opposite of the expected answer, so that the VK_FALSE checked below can only come
    // from the driver.
    group.subsetAllocation = VK_TRUE;
    count = 0;
    EXPECT_EQ(vkEnumeratePhysicalDeviceGroups(instance, &count, &group), VK_INCOMPLETE);
    EXPECT_EQ(vkEnumeratePhysicalDeviceGroups(instance, &count, nullptr), VK_SUCCESS);
    EXPECT_EQ(count, 1u);
    count = 3;
    EXPECT_EQ(vkEnumeratePhysicalDeviceGroups(instance, &count, &group), VK_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(group.sType, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GROUP_PROPERTIES);
    EXPECT_EQ(group.physicalDeviceCount, 1u);
    EXPECT_EQ(group.physicalDevices[0], devices[0]);
    EXPECT_EQ(group.subsetAllocation, VK_FALSE);

    vkDestroyInstance(instance, &allocator.callbacks);
    EXPECT_EQ(allocator.LiveCount(), 0u);
}

}  // namespace
