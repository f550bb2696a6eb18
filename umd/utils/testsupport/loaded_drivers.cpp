/*
 * Confines the Vulkan loader to one driver through environment variables, opens the libraries with
 * dlopen, and gives tests their instances and devices. Whatever the Vulkan fixture calls goes
 * through s_gipa, so suite setup has to succeed before a test creates anything. The library
 * handles are static and shared by the suites of a binary.
 */
#include "umd/utils/testsupport/loaded_drivers.h"

#include <stdlib.h>

#include "umd/utils/testsupport/environment.h"
#include "umd/utils/testsupport/vulkan_setup.h"

namespace TestSupport {

std::string KrelLibraryPath()
{
    return BinaryDir() + "/lib/libkrel.so";
}

std::string KrelManifestPath()
{
    return BinaryDir() + "/lib/krel_icd.json";
}

std::string ZentglLibraryPath()
{
    return BinaryDir() + "/lib/libzentgl.so";
}

void* OnlyOurVulkanDriver()
{
    const std::string manifest = KrelManifestPath();
    // Loaders differ in which of the two variables they read, VK_DRIVER_FILES being the newer
    // name, so both get the same manifest.
    setenv("VK_ICD_FILENAMES", manifest.c_str(), 1);
    setenv("VK_DRIVER_FILES", manifest.c_str(), 1);
    UseEmulatedDevice();
    unsetenv("VK_LOADER_DEBUG");
    unsetenv("VK_INSTANCE_LAYERS");
    // Unsetting VK_INSTANCE_LAYERS drops only layers requested by name; this filter also keeps out
    // implicit layers installed on the machine.
    setenv("VK_LOADER_LAYERS_DISABLE", "~all~", 1);
    return dlopen(KrelLibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
}

void VulkanLoaderTest::SetUpTestSuite()
{
    // s_gipa is assigned last, so a non-null value means that both libraries were opened as well.
    if (s_gipa != nullptr) {
        return;  // another suite of the binary has set the loader up
    }
    s_driver = OnlyOurVulkanDriver();
    ASSERT_NE(s_driver, nullptr) << dlerror();
    s_loader = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(s_loader, nullptr) << dlerror();
    s_gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(s_loader, "vkGetInstanceProcAddr"));
    ASSERT_NE(s_gipa, nullptr);
}

void VulkanLoaderTest::SetUp()
{
    ASSERT_NE(s_gipa, nullptr) << "the loader was not set up";
    // A test before this one may have moved the device elsewhere.
    UseEmulatedDevice();
}

void VulkanLoaderTest::CreateInstance(VkInstance& instance, VkPhysicalDevice& gpu, const VkInstanceCreateInfo* info,
                                      const VkAllocationCallbacks* callbacks)
{
    const InstanceCreateInfo plain;
    ASSERT_EQ(Get<PFN_vkCreateInstance>(VK_NULL_HANDLE, "vkCreateInstance")(info != nullptr ? info : &plain.info,
                                                                            callbacks, &instance),
              VK_SUCCESS);
    // The count goes in as the capacity of gpu: a second device would give VK_INCOMPLETE and fail
    // the assertion.
    uint32_t count = 1;
    ASSERT_EQ(Get<PFN_vkEnumeratePhysicalDevices>(instance, "vkEnumeratePhysicalDevices")(instance, &count, &gpu),
              VK_SUCCESS);
}

void VulkanLoaderTest::CreateDevice(VkInstance instance, VkPhysicalDevice gpu, const VkAllocationCallbacks* callbacks,
                                    VkDevice& device)
{
    const DeviceCreateInfo create;
    ASSERT_EQ(Get<PFN_vkCreateDevice>(instance, "vkCreateDevice")(gpu, &create.info, callbacks, &device), VK_SUCCESS);
}

void* ZentglLibrary()
{
    UseEmulatedDevice();
    // The static initializer runs dlopen on the first call only, after the device is chosen; a
    // null result is kept too, not retried.
    static void* library = dlopen(ZentglLibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    return library;
}

void ZentglLibraryTest::SetUpTestSuite()
{
    s_library = ZentglLibrary();
    ASSERT_NE(s_library, nullptr) << dlerror();
}

void ZentglLibraryTest::SetUp()
{
    ASSERT_NE(s_library, nullptr) << "libzentgl.so was not loaded";
    UseEmulatedDevice();
}

}  // namespace TestSupport
