// The shipped drivers of this build, reached as an application reaches
// them: libkrel.so through the system's Vulkan loader with only our
// manifest visible, libzentgl.so loaded with dlopen.  Both run on the
// emulated device.  One fixture for each, shared by every test that loads a
// driver, so that where the drivers lie and how they are loaded is said
// once.
#ifndef UMD_UTILS_TESTSUPPORT_LOADED_DRIVERS_H
#define UMD_UTILS_TESTSUPPORT_LOADED_DRIVERS_H

#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>
#include <vulkan/vulkan_core.h>

namespace TestSupport {

// The built libraries and the Vulkan driver manifest, in lib/ of BinaryDir().
std::string KrelLibraryPath();
std::string KrelManifestPath();
std::string ZentglLibraryPath();

// Points the system's loader at our manifest alone, with no layers, on the
// emulated device.  The emulated kernel keeps process-lifetime state inside
// the driver library; the driver mapping returned here stays after the
// loader lets go of the library, which keeps that state reachable.  Null,
// with the reason in dlerror(), when the library cannot be mapped.
void* OnlyOurVulkanDriver();

// Suites that reach libkrel.so through the system's loader.
class VulkanLoaderTest : public testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;

    // An instance-level (or global, for a null instance) command from the
    // loader.
    template <typename F>
    static F Get(VkInstance instance, const char* name)
    {
        return reinterpret_cast<F>(s_gipa(instance, name));
    }

    // Through the loader: an instance of info (by default, InstanceCreateInfo's)
    // and its one GPU, and a device of DeviceCreateInfo's one queue on a GPU.
    // Callers wrap them in ASSERT_NO_FATAL_FAILURE.
    static void CreateInstance(VkInstance& instance, VkPhysicalDevice& gpu, const VkInstanceCreateInfo* info = nullptr,
                               const VkAllocationCallbacks* callbacks = nullptr);
    static void CreateDevice(VkInstance instance, VkPhysicalDevice gpu, const VkAllocationCallbacks* callbacks,
                             VkDevice& device);

    static inline void* s_driver = nullptr;
    static inline void* s_loader = nullptr;
    static inline PFN_vkGetInstanceProcAddr s_gipa = nullptr;
};

// libzentgl.so, loaded once for the process and never unloaded (its
// emulated kernel and EGL displays live as long as the process).  Null,
// with the reason in dlerror(), when it cannot be loaded.
void* ZentglLibrary();

// Suites that reach libzentgl.so through its exports.
class ZentglLibraryTest : public testing::Test {
protected:
    // A suite that resolves its own exports calls this first and stops on
    // a fatal failure.
    static void SetUpTestSuite();
    void SetUp() override;

    static void* Library() { return s_library; }
    // Resolves an export into slot; the test fails when it is missing.
    template <typename T>
    static void Resolve(T& slot, const char* name)
    {
        slot = reinterpret_cast<T>(dlsym(s_library, name));
        ASSERT_NE(slot, nullptr) << name;
    }

private:
    static inline void* s_library = nullptr;
};

}  // namespace TestSupport

#endif
