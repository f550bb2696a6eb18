// What an application sees of the work not built yet, through the system's
// loader: every recording command that records nothing fails the recording
// (vkEndCommandBuffer), and every extension the device or the instance
// offers has all its commands, none of them a placeholder.  The tables are
// the driver's own lists of placeholders, so a placeholder added to them is
// tested here without a change to this file, and a recording placeholder
// this file cannot record fails the test.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/loader_device.h"
#include "umd/utils/testsupport/vulkan_setup.h"
#include "umd/vulkan/common/extension_record.h"
#include "umd/vulkan/common/vulkan_qorvix.h"
#include "umd/vulkan/resource/buffer.h"

namespace {

// ---- the driver's lists ---------------------------------------------------------

// Calls a recording placeholder with its command buffer and every other
// argument zero: the placeholder reads none of them.
template <typename... Args>
void CallWithZeros(PFN_vkVoidFunction fn, VkCommandBuffer cb)
{
    reinterpret_cast<void(VKAPI_PTR*)(VkCommandBuffer, Args...)>(fn)(cb, Args{}...);
}

template <typename... Args>
struct ZeroCaller;
template <typename... Args>
struct ZeroCaller<void(VkCommandBuffer, Args...)> {
    static void Call(PFN_vkVoidFunction fn, VkCommandBuffer cb) { CallWithZeros<Args...>(fn, cb); }
};

struct PlaceholderEntry {
    const char* name;
    void (*call)(PFN_vkVoidFunction, VkCommandBuffer);
};

// The placeholder entry points that record; the list may be empty.
const std::vector<PlaceholderEntry> kCmdPlaceholders = {
#define KREL_PLACEHOLDER(ret, name, params, failure)
#define KREL_CMD_PLACEHOLDER(name, params) {#name, &ZeroCaller<void params>::Call},
#include "umd/vulkan/api/placeholder_entries.inc"
#undef KREL_CMD_PLACEHOLDER
#undef KREL_PLACEHOLDER
};

// Every placeholder entry point, recording or not.
std::set<std::string> AllPlaceholderEntries()
{
    std::set<std::string> names;
#define KREL_PLACEHOLDER(ret, name, params, failure) names.insert(#name);
#define KREL_CMD_PLACEHOLDER(name, params) names.insert(#name);
#include "umd/vulkan/api/placeholder_entries.inc"
#undef KREL_CMD_PLACEHOLDER
#undef KREL_PLACEHOLDER
    return names;
}

// The driver's command tables by extension, as names.
using ProcEntry = const char*;
struct ExtensionPair {
    const char* extension;
    const ProcEntry* entries;
    size_t count;
};
#define KREL_PROC(fn) #fn
#define KREL_EXT_PAIR(ext, entries) ExtensionPair{ext, entries, std::size(entries)}
#include "umd/vulkan/api/proc_tables.inc"
#undef KREL_PROC
#undef KREL_EXT_PAIR

// Commands of the standard that the driver's tables leave to the
// window-system layer.
const std::map<std::string, std::vector<std::string>> kWindowSystemCommands = {
    {"VK_KHR_swapchain",
     {"vkCreateSwapchainKHR", "vkDestroySwapchainKHR", "vkGetSwapchainImagesKHR", "vkAcquireNextImageKHR",
      "vkQueuePresentKHR"}},
    {"VK_KHR_surface",
     {"vkDestroySurfaceKHR", "vkGetPhysicalDeviceSurfaceSupportKHR", "vkGetPhysicalDeviceSurfaceCapabilitiesKHR",
      "vkGetPhysicalDeviceSurfaceFormatsKHR", "vkGetPhysicalDeviceSurfacePresentModesKHR"}},
    {"VK_KHR_wayland_surface",
     {"vkCreateWaylandSurfaceKHR", "vkGetPhysicalDeviceWaylandPresentationSupportKHR"}},
    {"VK_KHR_xcb_surface", {"vkCreateXcbSurfaceKHR", "vkGetPhysicalDeviceXcbPresentationSupportKHR"}},
    {"VK_KHR_xlib_surface", {"vkCreateXlibSurfaceKHR", "vkGetPhysicalDeviceXlibPresentationSupportKHR"}},
    {"VK_KHR_get_surface_capabilities2",
     {"vkGetPhysicalDeviceSurfaceCapabilities2KHR", "vkGetPhysicalDeviceSurfaceFormats2KHR"}},
    {"VK_KHR_display",
     {"vkGetPhysicalDeviceDisplayPropertiesKHR", "vkGetPhysicalDeviceDisplayPlanePropertiesKHR",
      "vkGetDisplayPlaneSupportedDisplaysKHR", "vkGetDisplayModePropertiesKHR", "vkCreateDisplayModeKHR",
      "vkGetDisplayPlaneCapabilitiesKHR", "vkCreateDisplayPlaneSurfaceKHR"}},
    {"VK_EXT_display_surface_counter", {"vkGetPhysicalDeviceSurfaceCapabilities2EXT"}},
    {"VK_KHR_get_display_properties2",
     {"vkGetPhysicalDeviceDisplayProperties2KHR", "vkGetPhysicalDeviceDisplayPlaneProperties2KHR",
      "vkGetDisplayModeProperties2KHR", "vkGetDisplayPlaneCapabilities2KHR"}},
};

std::vector<std::string> CommandsOf(const std::string& extension)
{
    std::vector<std::string> names;
    for (const ExtensionPair& pair : kDeviceExtensionPairs) {
        if (extension == pair.extension) {
            names.insert(names.end(), pair.entries, pair.entries + pair.count);
        }
    }
    for (const ExtensionPair& pair : kInstanceExtensionPairs) {
        if (extension == pair.extension) {
            names.insert(names.end(), pair.entries, pair.entries + pair.count);
        }
    }
    auto wsi = kWindowSystemCommands.find(extension);
    if (wsi != kWindowSystemCommands.end()) {
        names.insert(names.end(), wsi->second.begin(), wsi->second.end());
    }
    return names;
}

std::set<std::string> PlaceholderCommands()
{
    return AllPlaceholderEntries();
}

// ---- recording ----------------------------------------------------------------

class PlaceholderLoaderTest : public LoaderDevice {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(LoaderDevice::SetUp());
        VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                         VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT, 0};
        ASSERT_EQ(KREL_LOADER_FN(vkCreateCommandPool)(m_device, &poolInfo, nullptr, &m_pool), VK_SUCCESS);
        VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, m_pool,
                                          VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        ASSERT_EQ(KREL_LOADER_FN(vkAllocateCommandBuffers)(m_device, &alloc, &m_cb), VK_SUCCESS);
        // No buffer can be created yet: the commands that take one get a
        // stand-in of the driver's buffer object, as buffers will fill it.
        m_standIn.size = 4096;
        m_buffer = reinterpret_cast<VkBuffer>(&m_standIn);
    }
    void TearDown() override
    {
        if (m_pool != VK_NULL_HANDLE) {
            KREL_LOADER_FN(vkDestroyCommandPool)(m_device, m_pool, nullptr);
        }
        LoaderDevice::TearDown();
    }

    // The command as an application finds it: from the loader, or, for a
    // command of an extension the device does not offer, from the driver's
    // own export (the loader hands out none of those).
    PFN_vkVoidFunction Command(const char* name)
    {
        PFN_vkVoidFunction fn = m_gdpa(m_device, name);
        if (fn == nullptr) {
            fn = reinterpret_cast<PFN_vkVoidFunction>(dlsym(s_driver, name));
        }
        return fn;
    }

    // Begins a recording, records one command and ends it.
    VkResult RecordAlone(const std::function<void(VkCommandBuffer)>& record)
    {
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
        EXPECT_EQ(KREL_LOADER_FN(vkBeginCommandBuffer)(m_cb, &begin), VK_SUCCESS);
        record(m_cb);
        const VkResult result = KREL_LOADER_FN(vkEndCommandBuffer)(m_cb);
        EXPECT_EQ(KREL_LOADER_FN(vkResetCommandBuffer)(m_cb, 0), VK_SUCCESS);
        return result;
    }

    VkCommandPool m_pool = VK_NULL_HANDLE;
    VkCommandBuffer m_cb = VK_NULL_HANDLE;
    Core::Buffer m_standIn;
    VkBuffer m_buffer = VK_NULL_HANDLE;
};

TEST_F(PlaceholderLoaderTest, EveryPlaceholderEntryFailsTheRecording)
{
    if (kCmdPlaceholders.empty()) {
        GTEST_SKIP() << "no recording command is a placeholder";
    }
    for (const PlaceholderEntry& entry : kCmdPlaceholders) {
        SCOPED_TRACE(entry.name);
        const PFN_vkVoidFunction fn = Command(entry.name);
        ASSERT_NE(fn, nullptr);
        EXPECT_EQ(RecordAlone([&](VkCommandBuffer cb) { entry.call(fn, cb); }), VK_ERROR_OUT_OF_HOST_MEMORY);
    }
}

TEST_F(PlaceholderLoaderTest, APlaceholderKeepsAnEarlierFailureAndTheNextRecordingStartsClean)
{
    // A render pass without its begin record fails the recording; the
    // draw and push constants after it keep that failure.
    const VkResult result = RecordAlone([&](VkCommandBuffer cb) {
        KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, nullptr, VK_SUBPASS_CONTENTS_INLINE);
        KREL_LOADER_FN(vkCmdDraw)(cb, 3, 1, 0, 0);
        KREL_LOADER_FN(vkCmdEndRenderPass)(cb);
        KREL_LOADER_FN(vkCmdPushConstants)(cb, VK_NULL_HANDLE, VK_SHADER_STAGE_VERTEX_BIT, 0, 4, nullptr);
    });
    EXPECT_EQ(result, VK_ERROR_OUT_OF_HOST_MEMORY);
    // A reset recording of work that exists ends in success.
    EXPECT_EQ(RecordAlone([&](VkCommandBuffer cb) { KREL_LOADER_FN(vkCmdDispatch)(cb, 1, 1, 1); }), VK_SUCCESS);
}

// ---- what is offered ----------------------------------------------------------

TEST_F(PlaceholderLoaderTest, EveryOfferedDeviceExtensionHasAllItsCommands)
{
    uint32_t count = 0;
    auto enumerate = InstanceFn<PFN_vkEnumerateDeviceExtensionProperties>("vkEnumerateDeviceExtensionProperties");
    ASSERT_EQ(enumerate(m_gpu, nullptr, &count, nullptr), VK_SUCCESS);
    std::vector<VkExtensionProperties> offered(count);
    ASSERT_EQ(enumerate(m_gpu, nullptr, &count, offered.data()), VK_SUCCESS);
    std::vector<const char*> names;
    for (const VkExtensionProperties& e : offered) {
        names.push_back(e.extensionName);
    }
    // A device with every offered extension enabled.
    TestSupport::DeviceCreateInfo create;
    create.Extensions(names);
    VkDevice device = VK_NULL_HANDLE;
    ASSERT_EQ(InstanceFn<PFN_vkCreateDevice>("vkCreateDevice")(m_gpu, &create.info, nullptr, &device), VK_SUCCESS);
    auto gdpa = InstanceFn<PFN_vkGetDeviceProcAddr>("vkGetDeviceProcAddr");
    const std::set<std::string> placeholders = PlaceholderCommands();
    for (const VkExtensionProperties& e : offered) {
        for (const std::string& command : CommandsOf(e.extensionName)) {
            SCOPED_TRACE(std::string(e.extensionName) + ": " + command);
            // Device commands come from the device, the physical-device
            // commands of a device extension from the instance.
            PFN_vkVoidFunction fn = gdpa(device, command.c_str());
            if (fn == nullptr) {
                fn = s_gipa(m_instance, command.c_str());
            }
            EXPECT_NE(fn, nullptr);
            EXPECT_EQ(placeholders.count(command), 0u) << "offered with a placeholder";
        }
    }
    reinterpret_cast<PFN_vkDestroyDevice>(gdpa(device, "vkDestroyDevice"))(device, nullptr);
}

TEST_F(PlaceholderLoaderTest, WithheldExtensionsAreNeitherOfferedNorAcceptedAndTheirFeaturesReadFalse)
{
    uint32_t count = 0;
    auto enumerate = InstanceFn<PFN_vkEnumerateDeviceExtensionProperties>("vkEnumerateDeviceExtensionProperties");
    ASSERT_EQ(enumerate(m_gpu, nullptr, &count, nullptr), VK_SUCCESS);
    std::vector<VkExtensionProperties> offered(count);
    ASSERT_EQ(enumerate(m_gpu, nullptr, &count, offered.data()), VK_SUCCESS);
    std::set<std::string> offeredNames;
    for (const VkExtensionProperties& e : offered) {
        offeredNames.insert(e.extensionName);
    }
    // The driver's own table: every withheld row is absent, and refused
    // by device creation; every other row present.
    for (const Core::ExtensionRecord& row : Core::g_deviceExtensions) {
        SCOPED_TRACE(row.properties.extensionName);
        EXPECT_EQ(offeredNames.count(row.properties.extensionName), row.withheld ? 0u : 1u);
        if (!row.withheld) {
            continue;
        }
        const std::vector<const char*> names = {row.properties.extensionName};
        TestSupport::DeviceCreateInfo create;
        create.Extensions(names);
        VkDevice device = VK_NULL_HANDLE;
        EXPECT_EQ(InstanceFn<PFN_vkCreateDevice>("vkCreateDevice")(m_gpu, &create.info, nullptr, &device),
                  VK_ERROR_EXTENSION_NOT_PRESENT);
    }
    // The feature bits follow the extensions.
    VkPhysicalDeviceSubpassShadingFeaturesQORVIX subpass{};
    subpass.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBPASS_SHADING_FEATURES_QORVIX;
    VkPhysicalDeviceConditionalRenderingFeaturesEXT conditional{};
    conditional.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CONDITIONAL_RENDERING_FEATURES_EXT;
    conditional.pNext = &subpass;
    conditional.conditionalRendering = VK_TRUE;
    conditional.inheritedConditionalRendering = VK_TRUE;
    subpass.subpassShading = VK_TRUE;
    VkPhysicalDeviceFeatures2 features{};
    features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    features.pNext = &conditional;
    InstanceFn<PFN_vkGetPhysicalDeviceFeatures2>("vkGetPhysicalDeviceFeatures2")(m_gpu, &features);
    EXPECT_EQ(conditional.conditionalRendering == VK_TRUE, offeredNames.count("VK_EXT_conditional_rendering") == 1);
    EXPECT_EQ(conditional.inheritedConditionalRendering, VK_FALSE);
    EXPECT_EQ(subpass.subpassShading == VK_TRUE, offeredNames.count("VK_QORVIX_subpass_shading") == 1);
}

TEST_F(PlaceholderLoaderTest, EveryOfferedInstanceExtensionHasAllItsCommands)
{
    uint32_t count = 0;
    auto enumerate =
        Get<PFN_vkEnumerateInstanceExtensionProperties>(VK_NULL_HANDLE, "vkEnumerateInstanceExtensionProperties");
    ASSERT_EQ(enumerate(nullptr, &count, nullptr), VK_SUCCESS);
    std::vector<VkExtensionProperties> offered(count);
    ASSERT_EQ(enumerate(nullptr, &count, offered.data()), VK_SUCCESS);
    std::vector<const char*> names;
    for (const VkExtensionProperties& e : offered) {
        names.push_back(e.extensionName);
    }
    // The loader adds extensions of its own; those of this driver are the
    // rows of its table.
    std::set<std::string> ours;
    for (const Core::ExtensionRecord& row : Core::g_instanceExtensions) {
        ours.insert(row.properties.extensionName);
    }
    TestSupport::InstanceCreateInfo info(VK_API_VERSION_1_2);
    info.Extensions(names);
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(Get<PFN_vkCreateInstance>(VK_NULL_HANDLE, "vkCreateInstance")(&info.info, nullptr, &instance),
              VK_SUCCESS);
    const std::set<std::string> placeholders = PlaceholderCommands();
    for (const VkExtensionProperties& e : offered) {
        if (ours.count(e.extensionName) == 0) {
            continue;
        }
        for (const std::string& command : CommandsOf(e.extensionName)) {
            SCOPED_TRACE(std::string(e.extensionName) + ": " + command);
            EXPECT_NE(s_gipa(instance, command.c_str()), nullptr);
            EXPECT_EQ(placeholders.count(command), 0u);
        }
    }
    Get<PFN_vkDestroyInstance>(instance, "vkDestroyInstance")(instance, nullptr);
}

}  // namespace
