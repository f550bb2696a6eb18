// Every command name of the driver's lookup tables, resolved through the
// built library's own exports: each name yields the export of the same
// name, by the route its table allows (no instance for the global
// commands, an instance for the instance commands, no device for the core
// device commands) and only when its extension is enabled where the
// extension gates it.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/utils/testsupport/environment.h"
#include "umd/utils/testsupport/vulkan_setup.h"

namespace {

// Ties a set of command names to the one extension that gates them. The same string is passed to
// instance creation or looked up among the enabled device extensions, so it must match the
// registered extension name exactly.
struct ExtensionGroup {
    const char* extension;
    // Must not repeat a name from another group or list, because the test collects them all into
    // one set and fails on the second insertion. The pointers refer to string literals, so they
    // stay valid for the whole run.
    std::vector<const char*> names;
};

// Commands that must resolve with a null instance as well as with a live one, and that
// vkGetDeviceProcAddr must refuse even on a device with every reported extension enabled.
const char* const kGlobalNames[] = {
    "vkCreateInstance", "vkEnumerateInstanceExtensionProperties", "vkEnumerateInstanceLayerProperties",
    "vkEnumerateInstanceVersion", "vkGetInstanceProcAddr",
};

// Commands that need an instance but no extension. With a null instance the lookup must give null,
// and so must a lookup through a device, since they belong to the instance or the physical device.
const char* const kInstanceNames[] = {
    "vkCreateDevice", "vkDestroyInstance", "vkEnumerateDeviceExtensionProperties",
    "vkEnumerateDeviceLayerProperties", "vkEnumeratePhysicalDeviceGroups", "vkEnumeratePhysicalDevices",
    "vkGetPhysicalDeviceExternalBufferProperties", "vkGetPhysicalDeviceExternalFenceProperties",
    "vkGetPhysicalDeviceExternalSemaphoreProperties", "vkGetPhysicalDeviceFeatures",
    "vkGetPhysicalDeviceFeatures2", "vkGetPhysicalDeviceFormatProperties",
    "vkGetPhysicalDeviceFormatProperties2", "vkGetPhysicalDeviceImageFormatProperties",
    "vkGetPhysicalDeviceImageFormatProperties2", "vkGetPhysicalDeviceMemoryProperties",
    "vkGetPhysicalDeviceMemoryProperties2", "vkGetPhysicalDeviceProperties", "vkGetPhysicalDeviceProperties2",
    "vkGetPhysicalDeviceQueueFamilyProperties", "vkGetPhysicalDeviceQueueFamilyProperties2",
    "vkGetPhysicalDeviceSparseImageFormatProperties", "vkGetPhysicalDeviceSparseImageFormatProperties2",
    "vkGetPhysicalDeviceToolProperties",
};

// Device commands that no extension gates: they must resolve on a device created without
// extensions and even with a null device. The three vendor-suffixed names here follow the same
// rule, so the suffix alone does not put a command into an extension group; what decides is
// whether the lookup depends on the extension.
const char* const kDeviceNames[] = {
    "vkAllocateCommandBuffers", "vkAllocateDescriptorSets", "vkAllocateMemory", "vkBeginCommandBuffer",
    "vkBindBufferMemory", "vkBindBufferMemory2", "vkBindImageMemory", "vkBindImageMemory2", "vkCmdBeginQuery",
    "vkCmdBeginRenderPass", "vkCmdBeginRenderPass2", "vkCmdBindDescriptorSets", "vkCmdBindIndexBuffer",
    "vkCmdBindPipeline", "vkCmdBindVertexBuffers", "vkCmdBlitImage", "vkCmdBlitImage2",
    "vkCmdClearAttachments", "vkCmdClearColorImage", "vkCmdClearDepthStencilImage", "vkCmdCopyBuffer",
    "vkCmdCopyBuffer2", "vkCmdCopyBufferToImage", "vkCmdCopyBufferToImage2", "vkCmdCopyImage",
    "vkCmdCopyImage2", "vkCmdCopyImageToBuffer", "vkCmdCopyImageToBuffer2", "vkCmdCopyQueryPoolResults",
    "vkCmdDispatch", "vkCmdDispatchBase", "vkCmdDispatchIndirect", "vkCmdDraw", "vkCmdDrawIndexed",
    "vkCmdDrawIndexedIndirect", "vkCmdDrawIndexedIndirectCount", "vkCmdDrawIndirect", "vkCmdDrawIndirectCount",
    "vkCmdEndQuery", "vkCmdEndRenderPass", "vkCmdEndRenderPass2", "vkCmdExecuteCommands", "vkCmdFillBuffer",
    "vkCmdNextSubpass", "vkCmdNextSubpass2", "vkCmdPipelineBarrier", "vkCmdPushConstants", "vkCmdResetEvent",
    "vkCmdResetQueryPool", "vkCmdResolveImage", "vkCmdResolveImage2", "vkCmdSetBlendConstants",
    "vkCmdSetDepthBias", "vkCmdSetDepthBounds", "vkCmdSetDeviceMask", "vkCmdSetEvent", "vkCmdSetLineWidth",
    "vkCmdSetScissor", "vkCmdSetOpaqueRegionQORVIX", "vkCmdSetStencilCompareMask", "vkCmdSetStencilReference",
    "vkCmdSetStencilWriteMask", "vkCmdSetViewport", "vkCmdUpdateBuffer", "vkCmdWaitEvents",
    "vkCmdWriteTimestamp", "vkCreateBuffer", "vkCreateBufferView", "vkCreateCommandPool",
    "vkCreateComputePipelines", "vkCreateDescriptorPool", "vkCreateDescriptorSetLayout",
    "vkCreateDescriptorUpdateTemplate", "vkCreateEvent", "vkCreateFence", "vkCreateFramebuffer",
    "vkCreateGraphicsPipelines", "vkCreateImage", "vkCreateImageView", "vkCreatePipelineCache",
    "vkCreatePipelineLayout", "vkCreateQueryPool", "vkCreateRenderPass", "vkCreateRenderPass2",
    "vkCreateSampler", "vkCreateSamplerYcbcrConversion", "vkCreateSemaphore", "vkCreateShaderModule",
    "vkDestroyBuffer", "vkDestroyBufferView", "vkDestroyCommandPool", "vkDestroyDescriptorPool",
    "vkDestroyDescriptorSetLayout", "vkDestroyDescriptorUpdateTemplate", "vkDestroyDevice", "vkDestroyEvent",
    "vkDestroyFence", "vkDestroyFramebuffer", "vkDestroyImage", "vkDestroyImageView", "vkDestroyPipeline",
    "vkDestroyPipelineCache", "vkDestroyPipelineLayout", "vkDestroyQueryPool", "vkDestroyRenderPass",
    "vkDestroySampler", "vkDestroySamplerYcbcrConversion", "vkDestroySemaphore", "vkDestroyShaderModule",
    "vkDeviceWaitIdle", "vkEndCommandBuffer", "vkFlushMappedMemoryRanges", "vkFreeCommandBuffers",
    "vkFreeDescriptorSets", "vkFreeMemory", "vkGetBufferDeviceAddress", "vkGetBufferMemoryRequirements",
    "vkGetBufferMemoryRequirements2", "vkGetDeviceBufferMemoryRequirements", "vkGetBufferOpaqueCaptureAddress",
    "vkGetDescriptorSetLayoutSupport", "vkGetDeviceGroupPeerMemoryFeatures", "vkGetDeviceMemoryCommitment",
    "vkGetDeviceMemoryOpaqueCaptureAddress", "vkGetDeviceProcAddr", "vkGetDeviceQueue", "vkGetDeviceQueue2",
    "vkGetEventStatus", "vkGetFenceStatus", "vkGetImageMemoryRequirements", "vkGetImageMemoryRequirements2",
    "vkGetDeviceImageMemoryRequirements", "vkGetImageSparseMemoryRequirements",
    "vkGetImageSparseMemoryRequirements2", "vkGetDeviceImageSparseMemoryRequirements",
    "vkGetImageSubresourceLayout", "vkGetPipelineCacheData", "vkGetQueryPoolResults",
    "vkGetRenderAreaGranularity", "vkGetSemaphoreCounterValue", "vkInvalidateMappedMemoryRanges",
    "vkMapMemory", "vkMergePipelineCaches", "vkQueueBindSparse", "vkQueueSubmit", "vkQueueWaitIdle",
    "vkResetCommandBuffer", "vkResetCommandPool", "vkResetDescriptorPool", "vkResetEvent", "vkResetFences",
    "vkResetQueryPool", "vkSetEvent", "vkSignalSemaphore", "vkTrimCommandPool", "vkUnmapMemory",
    "vkUpdateDescriptorSets", "vkUpdateDescriptorSetWithTemplate", "vkWaitForFences", "vkWaitSemaphores",
    "vkSetDeviceCacheDirQORVIX", "vkSetDevicePackageDirQORVIX", "vkCreatePrivateDataSlot",
    "vkDestroyPrivateDataSlot", "vkSetPrivateData", "vkGetPrivateData", "vkCmdSetEvent2", "vkCmdResetEvent2",
    "vkCmdWaitEvents2", "vkCmdPipelineBarrier2", "vkCmdWriteTimestamp2", "vkQueueSubmit2",
    "vkCmdBeginRendering", "vkCmdEndRendering", "vkCmdSetCullMode", "vkCmdSetFrontFace",
    "vkCmdSetPrimitiveTopology", "vkCmdSetViewportWithCount", "vkCmdSetScissorWithCount",
    "vkCmdBindVertexBuffers2", "vkCmdSetDepthTestEnable", "vkCmdSetDepthWriteEnable", "vkCmdSetDepthCompareOp",
    "vkCmdSetDepthBoundsTestEnable", "vkCmdSetStencilTestEnable", "vkCmdSetStencilOp",
    "vkCmdSetRasterizerDiscardEnable", "vkCmdSetDepthBiasEnable", "vkCmdSetPrimitiveRestartEnable",
};

// Each extension appears once, because the test passes the whole column of names to a single
// vkCreateInstance call. The commands must stay hidden from an instance that did not enable their
// extension.
const ExtensionGroup kInstanceExtensionGroups[] = {
    {"VK_KHR_get_physical_device_properties2",
     {"vkGetPhysicalDeviceFeatures2KHR", "vkGetPhysicalDeviceFormatProperties2KHR",
      "vkGetPhysicalDeviceImageFormatProperties2KHR", "vkGetPhysicalDeviceMemoryProperties2KHR",
      "vkGetPhysicalDeviceProperties2KHR", "vkGetPhysicalDeviceQueueFamilyProperties2KHR",
      "vkGetPhysicalDeviceSparseImageFormatProperties2KHR"}},
    {"VK_KHR_external_fence_capabilities",
     {"vkGetPhysicalDeviceExternalFencePropertiesKHR"}},
    {"VK_KHR_external_memory_capabilities",
     {"vkGetPhysicalDeviceExternalBufferPropertiesKHR"}},
    {"VK_KHR_external_semaphore_capabilities",
     {"vkGetPhysicalDeviceExternalSemaphorePropertiesKHR"}},
    {"VK_KHR_device_group_creation",
     {"vkEnumeratePhysicalDeviceGroupsKHR"}},
};

// An extension may head several groups, as VK_KHR_maintenance4 does, because each group is looked
// up on its own and only the command names must be unique. Some entries are vkGetPhysicalDevice
// commands, yet they are held to the device rules: vkGetDeviceProcAddr must return them once the
// extension is enabled. Extensions the device does not report may stay in the list, since the test
// then expects null from the device lookup.
const ExtensionGroup kDeviceExtensionGroups[] = {
    {"VK_KHR_device_group",
     {"vkCmdDispatchBaseKHR", "vkCmdSetDeviceMaskKHR", "vkGetDeviceGroupPeerMemoryFeaturesKHR"}},
    {"VK_EXT_extended_dynamic_state",
     {"vkCmdSetCullModeEXT", "vkCmdSetFrontFaceEXT", "vkCmdSetPrimitiveTopologyEXT",
      "vkCmdSetViewportWithCountEXT", "vkCmdSetScissorWithCountEXT", "vkCmdBindVertexBuffers2EXT",
      "vkCmdSetDepthTestEnableEXT", "vkCmdSetDepthWriteEnableEXT", "vkCmdSetDepthCompareOpEXT",
      "vkCmdSetDepthBoundsTestEnableEXT", "vkCmdSetStencilTestEnableEXT", "vkCmdSetStencilOpEXT"}},
    {"VK_EXT_extended_dynamic_state2",
     {"vkCmdSetRasterizerDiscardEnableEXT", "vkCmdSetDepthBiasEnableEXT", "vkCmdSetPrimitiveRestartEnableEXT",
      "vkCmdSetPatchControlPointsEXT", "vkCmdSetLogicOpEXT"}},
    {"VK_KHR_bind_memory2",
     {"vkBindBufferMemory2KHR", "vkBindImageMemory2KHR"}},
    {"VK_KHR_create_renderpass2",
     {"vkCmdBeginRenderPass2KHR", "vkCmdEndRenderPass2KHR", "vkCmdNextSubpass2KHR", "vkCreateRenderPass2KHR"}},
    {"VK_KHR_dynamic_rendering",
     {"vkCmdBeginRenderingKHR", "vkCmdEndRenderingKHR"}},
    {"VK_EXT_transform_feedback",
     {"vkCmdBeginQueryIndexedEXT", "vkCmdEndQueryIndexedEXT", "vkCmdBindTransformFeedbackBuffersEXT",
      "vkCmdBeginTransformFeedbackEXT", "vkCmdEndTransformFeedbackEXT", "vkCmdDrawIndirectByteCountEXT"}},
    {"VK_EXT_line_rasterization",
     {"vkCmdSetLineStippleEXT"}},
    {"VK_AMD_draw_indirect_count",
     {"vkCmdDrawIndexedIndirectCountAMD", "vkCmdDrawIndirectCountAMD"}},
    {"VK_KHR_draw_indirect_count",
     {"vkCmdDrawIndexedIndirectCountKHR", "vkCmdDrawIndirectCountKHR"}},
    {"VK_KHR_descriptor_update_template",
     {"vkCreateDescriptorUpdateTemplateKHR", "vkDestroyDescriptorUpdateTemplateKHR",
      "vkUpdateDescriptorSetWithTemplateKHR"}},
    {"VK_KHR_sampler_ycbcr_conversion",
     {"vkCreateSamplerYcbcrConversionKHR", "vkDestroySamplerYcbcrConversionKHR"}},
    {"VK_KHR_buffer_device_address",
     {"vkGetBufferDeviceAddressKHR", "vkGetBufferOpaqueCaptureAddressKHR",
      "vkGetDeviceMemoryOpaqueCaptureAddressKHR"}},
    {"VK_KHR_get_memory_requirements2",
     {"vkGetBufferMemoryRequirements2KHR", "vkGetImageMemoryRequirements2KHR",
      "vkGetImageSparseMemoryRequirements2KHR"}},
    {"VK_KHR_maintenance3",
     {"vkGetDescriptorSetLayoutSupportKHR"}},
    {"VK_KHR_maintenance4",
     {"vkGetDeviceBufferMemoryRequirementsKHR"}},
    {"VK_KHR_maintenance4",
     {"vkGetDeviceImageMemoryRequirementsKHR"}},
    {"VK_KHR_maintenance4",
     {"vkGetDeviceImageSparseMemoryRequirementsKHR"}},
    {"VK_KHR_external_fence_fd",
     {"vkGetFenceFdKHR", "vkImportFenceFdKHR"}},
    {"VK_KHR_timeline_semaphore",
     {"vkGetSemaphoreCounterValueKHR", "vkSignalSemaphoreKHR", "vkWaitSemaphoresKHR"}},
    {"VK_KHR_external_semaphore_fd",
     {"vkGetSemaphoreFdKHR", "vkImportSemaphoreFdKHR"}},
    {"VK_EXT_host_query_reset",
     {"vkResetQueryPoolEXT"}},
    {"VK_EXT_conditional_rendering",
     {"vkCmdBeginConditionalRenderingEXT", "vkCmdEndConditionalRenderingEXT"}},
    {"VK_KHR_synchronization2",
     {"vkCmdPipelineBarrier2KHR", "vkCmdResetEvent2KHR", "vkCmdSetEvent2KHR", "vkCmdWaitEvents2KHR",
      "vkCmdWriteTimestamp2KHR", "vkQueueSubmit2KHR"}},
    {"VK_KHR_fragment_shading_rate",
     {"vkCmdSetFragmentShadingRateKHR", "vkGetPhysicalDeviceFragmentShadingRatesKHR"}},
    {"VK_EXT_sample_locations",
     {"vkCmdSetSampleLocationsEXT", "vkGetPhysicalDeviceMultisamplePropertiesEXT"}},
    {"VK_QORVIX_subpass_shading",
     {"vkCmdSubpassShadingQORVIX", "vkGetDeviceSubpassShadingMaxWorkgroupSizeQORVIX"}},
    {"VK_KHR_swapchain",
     {"vkGetDeviceGroupPresentCapabilitiesKHR", "vkGetDeviceGroupSurfacePresentModesKHR",
      "vkGetPhysicalDevicePresentRectanglesKHR"}},
    {"VK_KHR_maintenance1",
     {"vkTrimCommandPoolKHR"}},
    {"VK_KHR_copy_commands2",
     {"vkCmdBlitImage2KHR", "vkCmdCopyBuffer2KHR", "vkCmdCopyBufferToImage2KHR", "vkCmdCopyImage2KHR",
      "vkCmdCopyImageToBuffer2KHR", "vkCmdResolveImage2KHR"}},
    {"VK_EXT_tooling_info",
     {"vkGetPhysicalDeviceToolPropertiesEXT"}},
    {"VK_QORVIX_cluster_culling_shader",
     {"vkCmdDrawClusterQORVIX", "vkCmdDrawClusterIndirectQORVIX"}},
    {"VK_EXT_private_data",
     {"vkCreatePrivateDataSlotEXT", "vkDestroyPrivateDataSlotEXT", "vkSetPrivateDataEXT",
      "vkGetPrivateDataEXT"}},
    {"VK_KHR_external_memory_fd",
     {"vkGetMemoryFdKHR", "vkGetMemoryFdPropertiesKHR"}},
};

// Loads the driver directly with dlopen, so calls reach its exports without the system's Vulkan
// loader in between. That makes the addresses comparable: what a lookup returns can be checked
// against what dlsym finds for the same name.
class ProcTablesTest : public testing::Test {
protected:
    // GoogleTest runs this once before the first fixture object is built, so the library is
    // already loaded when m_emulated is constructed.
    static void SetUpTestSuite()
    {
        // RTLD_NOW makes an unresolved symbol fail here and not at some later call. RTLD_LOCAL
        // keeps the driver's symbols out of the global scope, so they have to be looked up through
        // this handle. RTLD_NODELETE keeps the code mapped even after a dlclose, so function
        // pointers taken from it stay valid.
        s_driver = dlopen(KREL_DRIVER_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        ASSERT_NE(s_driver, nullptr) << dlerror();
    }

    // The two lookup functions under test come from dlsym themselves, so that finding them does
    // not depend on the tables being tested.
    void SetUp() override
    {
        m_gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(Export("vkGetInstanceProcAddr"));
        m_gdpa = reinterpret_cast<PFN_vkGetDeviceProcAddr>(Export("vkGetDeviceProcAddr"));
        ASSERT_NE(m_gipa, nullptr);
        ASSERT_NE(m_gdpa, nullptr);
    }

    // Gives the reference address for a name, independent of the driver's tables, or null when the
    // library has no such symbol.
    static PFN_vkVoidFunction Export(const char* name)
    {
        return reinterpret_cast<PFN_vkVoidFunction>(dlsym(s_driver, name));
    }

    // F has to be the PFN type that belongs to the name, because the cast is not checked. The
    // result may be null for a name that is not exported, so this is meant for commands the driver
    // is known to export.
    template <typename F>
    F Call(const char* name)
    {
        return reinterpret_cast<F>(Export(name));
    }

    // Uses EXPECT because ASSERT returns without a value and does not compile in a function that
    // returns one. On failure the handle comes back as it stands, so the caller has to check for
    // VK_NULL_HANDLE before using it. An empty list gives an instance with no extensions.
    VkInstance CreateInstance(const std::vector<const char*>& extensions)
    {
        TestSupport::InstanceCreateInfo info;
        info.Extensions(extensions);
        VkInstance instance = VK_NULL_HANDLE;
        EXPECT_EQ(Call<PFN_vkCreateInstance>("vkCreateInstance")(&info.info, nullptr, &instance), VK_SUCCESS);
        return instance;
    }

    // Same contract as CreateInstance: a failure is recorded here, and the caller checks the
    // handle. The device belongs to the instance that gpu was enumerated from and must be
    // destroyed before it.
    VkDevice CreateDevice(VkPhysicalDevice gpu, const std::vector<const char*>& extensions)
    {
        TestSupport::DeviceCreateInfo info;
        info.Extensions(extensions);
        VkDevice device = VK_NULL_HANDLE;
        EXPECT_EQ(Call<PFN_vkCreateDevice>("vkCreateDevice")(gpu, &info.info, nullptr, &device), VK_SUCCESS);
        return device;
    }

    // Static because SetUpTestSuite and Export have no fixture object to work on; the handle is
    // shared by the tests of the suite.
    static void* s_driver;
    PFN_vkGetInstanceProcAddr m_gipa = nullptr;
    PFN_vkGetDeviceProcAddr m_gdpa = nullptr;
    // As a member it is constructed before SetUp and destroyed after the test body, so it spans
    // the creation and destruction of every instance and device the test makes.
    TestSupport::ScopedKrelDevice m_emulated;
};

void* ProcTablesTest::s_driver = nullptr;

// Works with two instances and two devices, one of each bare and one with extensions, so that a
// gated name can be seen both refused and granted. Each list is then walked with the expectations
// of its table. The checks in the loops are EXPECTs, so one run reports every wrong name and not
// just the first.
TEST_F(ProcTablesTest, EveryNameResolvesToItsOwnExportByTheRouteOfItsTable)
{
    std::vector<const char*> instanceExtensions;
    for (const ExtensionGroup& group : kInstanceExtensionGroups) {
        instanceExtensions.push_back(group.extension);
    }
    // The counterpart to extended: it shows that instance-extension commands are refused when
    // nothing is enabled. The devices are also created from it.
    VkInstance plain = CreateInstance({});
    VkInstance extended = CreateInstance(instanceExtensions);
    ASSERT_NE(plain, VK_NULL_HANDLE);
    ASSERT_NE(extended, VK_NULL_HANDLE);
    // Goes in as the room for one handle. If there were more physical devices the call would
    // return VK_INCOMPLETE, and the assertion below would fail.
    uint32_t count = 1;
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    ASSERT_EQ(Call<PFN_vkEnumeratePhysicalDevices>("vkEnumeratePhysicalDevices")(plain, &count, &gpu), VK_SUCCESS);

    // A device with every extension the device reports: a device-extension
    // command resolves on it exactly when its extension is among them.
    uint32_t extensionCount = 0;
    auto enumerate = Call<PFN_vkEnumerateDeviceExtensionProperties>("vkEnumerateDeviceExtensionProperties");
    // With a null array the call only writes the number of extensions, which then sizes the vector
    // for the second call.
    ASSERT_EQ(enumerate(gpu, nullptr, &extensionCount, nullptr), VK_SUCCESS);
    std::vector<VkExtensionProperties> reported(extensionCount);
    ASSERT_EQ(enumerate(gpu, nullptr, &extensionCount, reported.data()), VK_SUCCESS);
    std::vector<const char*> deviceExtensions;
    std::set<std::string> enabled;
    // The loop variable must stay a reference: the pointers stored below point into the elements
    // of reported. A copy would leave them dangling after each iteration, and so would resizing
    // reported before the full device is created.
    for (const VkExtensionProperties& p : reported) {
        deviceExtensions.push_back(p.extensionName);
        // Stored as std::string so that the later lookup compares the text; a set of const char*
        // would compare addresses and miss equal names.
        enabled.insert(p.extensionName);
    }
    VkDevice bare = CreateDevice(gpu, {});
    VkDevice full = CreateDevice(gpu, deviceExtensions);
    ASSERT_NE(bare, VK_NULL_HANDLE);
    ASSERT_NE(full, VK_NULL_HANDLE);

    std::set<std::string> seen;
    // Run once for each name before its lookups. The null check matters for the comparisons that
    // follow: if a name were neither exported nor in a table, both sides would be null and
    // EXPECT_EQ would pass.
    auto exported = [&](const char* name) {
        // insert reports false in second when the name is already there, so this catches a repeat
        // within a list as well as across lists.
        EXPECT_TRUE(seen.insert(name).second) << name << " is listed twice";
        PFN_vkVoidFunction fn = Export(name);
        EXPECT_NE(fn, nullptr) << name << " is not exported";
        return fn;
    };

    for (const char* name : kGlobalNames) {
        PFN_vkVoidFunction fn = exported(name);
        EXPECT_EQ(m_gipa(VK_NULL_HANDLE, name), fn) << name;
        EXPECT_EQ(m_gipa(plain, name), fn) << name;
        // Asked on the device with the most extensions, so a null here cannot be put down to an
        // extension that was not enabled.
        EXPECT_EQ(m_gdpa(full, name), nullptr) << name;
    }
    for (const char* name : kInstanceNames) {
        PFN_vkVoidFunction fn = exported(name);
        EXPECT_EQ(m_gipa(VK_NULL_HANDLE, name), nullptr) << name;
        EXPECT_EQ(m_gipa(plain, name), fn) << name;
        EXPECT_EQ(m_gdpa(full, name), nullptr) << name;
    }
    for (const ExtensionGroup& group : kInstanceExtensionGroups) {
        for (const char* name : group.names) {
            PFN_vkVoidFunction fn = exported(name);
            EXPECT_EQ(m_gipa(VK_NULL_HANDLE, name), nullptr) << name;
            // The pair of checks isolates the extension: both instances come from the same helper
            // and differ only in the extension list.
            EXPECT_EQ(m_gipa(plain, name), nullptr) << name << " without " << group.extension;
            EXPECT_EQ(m_gipa(extended, name), fn) << name << " with " << group.extension;
            EXPECT_EQ(m_gdpa(full, name), nullptr) << name;
        }
    }
    for (const char* name : kDeviceNames) {
        PFN_vkVoidFunction fn = exported(name);
        EXPECT_EQ(m_gipa(VK_NULL_HANDLE, name), nullptr) << name;
        // A core device command can also be fetched through an instance, even one without
        // extensions.
        EXPECT_EQ(m_gipa(plain, name), fn) << name;
        // The driver's table answers core device commands without looking at a device, so a null
        // handle has to give the same address as a live one.
        EXPECT_EQ(m_gdpa(VK_NULL_HANDLE, name), fn) << name;
        EXPECT_EQ(m_gdpa(bare, name), fn) << name;
    }
    for (const ExtensionGroup& group : kDeviceExtensionGroups) {
        // False when the device does not report the extension. It could not be enabled then, so
        // the full device must return null just as the bare one does.
        const bool canEnable = enabled.count(group.extension) != 0;
        for (const char* name : group.names) {
            PFN_vkVoidFunction fn = exported(name);
            // Instance lookup does not apply the extension gate to device commands: plain has no
            // extensions, and the name must resolve even if the device does not report its
            // extension.
            EXPECT_EQ(m_gipa(plain, name), fn) << name << " reaches an instance whatever is enabled";
            EXPECT_EQ(m_gdpa(VK_NULL_HANDLE, name), nullptr) << name;
            EXPECT_EQ(m_gdpa(bare, name), nullptr) << name << " without " << group.extension;
            // For a reported extension the bare device gives null and the full one gives fn; for
            // an unreported one both give null, while the export and the instance lookup above
            // must still work.
            EXPECT_EQ(m_gdpa(full, name), canEnable ? fn : nullptr) << name << " with " << group.extension;
        }
    }
    // The sum of the lists: 5 global, 24 instance, 189 core device, 11 instance-extension and 95
    // device-extension names make 324. It catches a name dropped from a list, which the loops
    // cannot notice. Adding or removing a name means changing this number too; a duplicate does
    // not raise it.
    EXPECT_EQ(seen.size(), 324u);

    auto destroyDevice = Call<PFN_vkDestroyDevice>("vkDestroyDevice");
    // Both devices were created from plain, so they have to go before it. The allocator is null
    // here because it was null at creation, and Vulkan requires the two to be compatible.
    destroyDevice(full, nullptr);
    destroyDevice(bare, nullptr);
    auto destroyInstance = Call<PFN_vkDestroyInstance>("vkDestroyInstance");
    destroyInstance(extended, nullptr);
    destroyInstance(plain, nullptr);
}

}  // namespace
