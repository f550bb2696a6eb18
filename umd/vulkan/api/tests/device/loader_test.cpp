// The driver as applications see it: through the system's Vulkan loader,
// with only our manifest visible, on the emulated GPU device.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>
#include <sys/wait.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/loader_device.h"
#include "umd/vulkan/api/tests/test_allocator.h"
#include "umd/utils/testsupport/environment.h"
#include "umd/utils/testsupport/vulkan_setup.h"
#include "umd/vulkan/api/tests/vulkaninfo_run.h"
#include "umd/vulkan/renderpass/render_pass.h"
#include "umd/vulkan/resource/framebuffer.h"

namespace {

// An instance with its one GPU and a device on it, made through the loader,
// and the device's command getter; the test destroys device and instance.
struct LoaderObjects {
    // The tests unpack this struct with structured bindings, which go by position: instance, gpu,
    // device, getter. Reordering the members would hand the tests the wrong handles.
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    PFN_vkGetDeviceProcAddr gdpa = nullptr;
};

// Adds one step to the base fixture, whose helpers make the instance and the device and look up
// commands: Open runs them in order and leaves the results in one struct.
class LoaderTest : public TestSupport::VulkanLoaderTest {
protected:
    // The device on `deviceCallbacks` where given.  Callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    static void Open(LoaderObjects& opened, const VkAllocationCallbacks* deviceCallbacks = nullptr)
    {
        // On a fatal failure this macro returns from Open only, not from the test. That is why
        // callers need the same macro around Open itself.
        ASSERT_NO_FATAL_FAILURE(CreateInstance(opened.instance, opened.gpu));
        // The callbacks reach the device alone; the instance above is made without them. A
        // counting allocator passed here therefore sees nothing of the instance.
        ASSERT_NO_FATAL_FAILURE(CreateDevice(opened.instance, opened.gpu, deviceCallbacks, opened.device));
        opened.gdpa = Get<PFN_vkGetDeviceProcAddr>(opened.instance, "vkGetDeviceProcAddr");
    }
};

// A device command of `device` from the loader's gdpa, in a local of the
// command's own name.
#define KREL_DEVICE_FN(name)                                         \
    auto name = reinterpret_cast<PFN_##name>(gdpa(device, #name)); \
    ASSERT_NE(name, nullptr)

// Goes through the creation steps by hand instead of calling Open, since it needs no device and
// checks the enumeration itself.
TEST_F(LoaderTest, OneIntegratedOrvantaWithTheDriverProperties)
{
    const TestSupport::InstanceCreateInfo info(VK_API_VERSION_1_2);
    VkInstance instance = VK_NULL_HANDLE;
    // Commands that exist before any instance are looked up with a null instance handle.
    auto createInstance = Get<PFN_vkCreateInstance>(VK_NULL_HANDLE, "vkCreateInstance");
    ASSERT_EQ(createInstance(&info.info, nullptr, &instance), VK_SUCCESS);

    auto enumerate = Get<PFN_vkEnumeratePhysicalDevices>(instance, "vkEnumeratePhysicalDevices");
    uint32_t count = 0;
    ASSERT_EQ(enumerate(instance, &count, nullptr), VK_SUCCESS);
    // This has to stop the test, because the next call uses the count as its capacity and has room
    // for a single handle.
    ASSERT_EQ(count, 1u) << "no other driver may be visible";
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    ASSERT_EQ(enumerate(instance, &count, &gpu), VK_SUCCESS);

    VkPhysicalDeviceDriverProperties driver{};
    driver.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES;
    VkPhysicalDeviceProperties2 props{};
    props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    // One query fills both structures: the driver properties are reached through pNext, which is
    // why their sType has to be set beforehand.
    props.pNext = &driver;
    Get<PFN_vkGetPhysicalDeviceProperties2>(instance, "vkGetPhysicalDeviceProperties2")(gpu, &props);
    EXPECT_STREQ(props.properties.deviceName, "Orvanta 520");
    EXPECT_EQ(props.properties.deviceType, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU);
    // The same 1.2.250 that vkEnumerateInstanceVersion reports, here built with the macro.
    EXPECT_EQ(props.properties.apiVersion, VK_MAKE_API_VERSION(0, 1, 2, 250));
    EXPECT_EQ(props.properties.driverVersion, 0x8fad609cu);
    EXPECT_EQ(driver.driverID, static_cast<VkDriverId>(9));
    EXPECT_STREQ(driver.driverName, "Orvanta 520");
    EXPECT_STREQ(driver.driverInfo, "Z4N0");
    EXPECT_EQ(driver.conformanceVersion.major, 1);
    EXPECT_EQ(driver.conformanceVersion.minor, 2);
    EXPECT_EQ(driver.conformanceVersion.subminor, 3);
    EXPECT_EQ(driver.conformanceVersion.patch, 2);

    uint32_t extensionCount = 0;
    auto deviceExtensions =
        Get<PFN_vkEnumerateDeviceExtensionProperties>(instance, "vkEnumerateDeviceExtensionProperties");
    ASSERT_EQ(deviceExtensions(gpu, nullptr, &extensionCount, nullptr), VK_SUCCESS);
    // An exact count, so enabling or dropping a device extension means changing this number too.
    EXPECT_EQ(extensionCount, 64u);  // the swapchain among them

    Get<PFN_vkDestroyInstance>(instance, "vkDestroyInstance")(instance, nullptr);
}

// The loader takes the driver without a word: a driver of Vulkan 1.2 that
// spoke an interface older than 5 drew a policy warning, which every
// application with a debug messenger printed.
TEST_F(LoaderTest, TheLoaderTakesTheDriverWithoutAWarning)
{
    // Has to outlive the instance: a messenger chained to the instance create info reports during
    // creation and again during destruction, and its callback appends here.
    std::vector<std::string> messages;
    VkDebugUtilsMessengerCreateInfoEXT messenger{};
    messenger.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    // Only warnings and errors are collected. An informational line that merely names the library
    // would otherwise trip the search at the end.
    messenger.messageSeverity =
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    messenger.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                            VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                            VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    // The lambda captures nothing, so it converts to the plain function pointer Vulkan expects;
    // the vector comes in through the user pointer instead.
    messenger.pfnUserCallback = [](VkDebugUtilsMessageSeverityFlagBitsEXT, VkDebugUtilsMessageTypeFlagsEXT,
                                   const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) -> VkBool32 {
        static_cast<std::vector<std::string>*>(user)->push_back(data->pMessage != nullptr ? data->pMessage : "");
        // VK_FALSE lets the Vulkan call that raised the message carry on.
        return VK_FALSE;
    };
    messenger.pUserData = &messages;
    TestSupport::InstanceCreateInfo info(VK_API_VERSION_1_2);
    const std::vector<const char*> extensions = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
    info.Extensions(extensions);
    // Chaining the create info is what covers vkCreateInstance itself; a messenger object could
    // only be made once the instance exists.
    info.info.pNext = &messenger;
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(Get<PFN_vkCreateInstance>(VK_NULL_HANDLE, "vkCreateInstance")(&info.info, nullptr, &instance),
              VK_SUCCESS);
    uint32_t count = 0;
    EXPECT_EQ(Get<PFN_vkEnumeratePhysicalDevices>(instance, "vkEnumeratePhysicalDevices")(instance, &count, nullptr),
              VK_SUCCESS);
    EXPECT_EQ(count, 1u);
    Get<PFN_vkDestroyInstance>(instance, "vkDestroyInstance")(instance, nullptr);
    // Read after destruction, so that messages from the teardown count too. Only those naming our
    // library fail the test; warnings about other things on the machine are ignored.
    for (const std::string& message : messages) {
        EXPECT_EQ(message.find("libkrel"), std::string::npos) << message;
    }
}

// The byte range from member `first` to member `last` of two structures
// that lay those members out alike.
#define KREL_SAME_MEMBERS(a, b, first, last)                                                               \
    do {                                                                                                  \
        const size_t size = offsetof(decltype(a), last) + sizeof(a.last) - offsetof(decltype(a), first); \
        ASSERT_EQ(size, offsetof(decltype(b), last) + sizeof(b.last) - offsetof(decltype(b), first));     \
        EXPECT_EQ(std::memcmp(&a.first, &b.first, size), 0) << #a "." #first " … " #last;                \
    } while (0)

// A value the Vulkan 1.0 limits, the Vulkan 1.1/1.2/1.3 structures and the
// individual property structures all report is the same in each.  The
// gathering structures start from other garbage than the individual ones,
// so agreement also shows that both sides wrote the member.
TEST_F(LoaderTest, CoreAndIndividualPropertyStructuresAgree)
{
    // The instance asks for Vulkan 1.2, yet the chain below also holds the 1.3 structure, which
    // the driver is expected to fill all the same.
    const TestSupport::InstanceCreateInfo info(VK_API_VERSION_1_2);
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(CreateInstance(instance, gpu, &info.info));

    std::vector<VkBaseOutStructure*> chain;
    // Prepares one output structure and notes its address for linking. The addresses must stay
    // valid until the query has run, so the structures are locals of the test. The cast to
    // VkBaseOutStructure works because each of them begins with sType and pNext.
    auto garbage = [&chain](auto& s, VkStructureType sType, unsigned char pattern) {
        // The fill comes first because it covers the whole structure; after the two assignments
        // below it would wipe them.
        std::memset(&s, pattern, sizeof(s));
        s.sType = sType;
        s.pNext = nullptr;
        chain.push_back(reinterpret_cast<VkBaseOutStructure*>(&s));
    };
    VkPhysicalDeviceProperties2 props2;
    // Filled by hand because this structure heads the query and is not part of the chain. The
    // pattern has to match the one used for `props` further down.
    std::memset(&props2, 0x44, sizeof(props2));
    props2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    VkPhysicalDeviceVulkan11Properties v11;
    VkPhysicalDeviceVulkan12Properties v12;
    VkPhysicalDeviceVulkan13Properties v13;
    VkPhysicalDeviceIDProperties id;
    VkPhysicalDeviceSubgroupProperties subgroup;
    VkPhysicalDevicePointClippingProperties clipping;
    VkPhysicalDeviceMultiviewProperties multiview;
    VkPhysicalDeviceProtectedMemoryProperties protectedMemory;
    VkPhysicalDeviceMaintenance3Properties maintenance3;
    VkPhysicalDeviceDriverProperties driver;
    VkPhysicalDeviceFloatControlsProperties floatControls;
    VkPhysicalDeviceDescriptorIndexingProperties indexing;
    VkPhysicalDeviceDepthStencilResolveProperties resolve;
    VkPhysicalDeviceSamplerFilterMinmaxProperties minmax;
    VkPhysicalDeviceTimelineSemaphoreProperties timeline;
    VkPhysicalDeviceSubgroupSizeControlProperties sizeControl;
    VkPhysicalDeviceInlineUniformBlockProperties inlineBlocks;
    VkPhysicalDeviceShaderIntegerDotProductProperties dotProduct;
    VkPhysicalDeviceTexelBufferAlignmentProperties texelAlignment;
    // The three gathering structures get 0x5A and the individual ones 0xA5. A 32-bit member that
    // neither side writes then reads 0x5A5A5A5A against 0xA5A5A5A5 and fails the comparison.
    garbage(v11, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_PROPERTIES, 0x5A);
    garbage(v12, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_PROPERTIES, 0x5A);
    garbage(v13, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_PROPERTIES, 0x5A);
    garbage(id, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES, 0xA5);
    garbage(subgroup, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES, 0xA5);
    garbage(clipping, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_POINT_CLIPPING_PROPERTIES, 0xA5);
    garbage(multiview, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MULTIVIEW_PROPERTIES, 0xA5);
    garbage(protectedMemory, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROTECTED_MEMORY_PROPERTIES, 0xA5);
    garbage(maintenance3, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES, 0xA5);
    garbage(driver, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES, 0xA5);
    garbage(floatControls, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FLOAT_CONTROLS_PROPERTIES, 0xA5);
    garbage(indexing, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_INDEXING_PROPERTIES, 0xA5);
    garbage(resolve, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_STENCIL_RESOLVE_PROPERTIES, 0xA5);
    garbage(minmax, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SAMPLER_FILTER_MINMAX_PROPERTIES, 0xA5);
    garbage(timeline, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_PROPERTIES, 0xA5);
    garbage(sizeControl, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_PROPERTIES, 0xA5);
    garbage(inlineBlocks, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_INLINE_UNIFORM_BLOCK_PROPERTIES, 0xA5);
    garbage(dotProduct, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_INTEGER_DOT_PRODUCT_PROPERTIES, 0xA5);
    garbage(texelAlignment, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TEXEL_BUFFER_ALIGNMENT_PROPERTIES, 0xA5);
    // Links each structure to the one registered after it. Writing i + 1 < size() avoids the
    // unsigned wrap of size() - 1, and the last structure keeps the null pNext that ends the
    // chain.
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
        chain[i]->pNext = chain[i + 1];
    }
    props2.pNext = chain.front();
    // A single call fills the whole chain, so both sides of the comparisons below come from the
    // same query.
    Get<PFN_vkGetPhysicalDeviceProperties2>(instance, "vkGetPhysicalDeviceProperties2")(gpu, &props2);
    // The limits hold padding, so both copies start from the same bytes;
    // every limit's own value is checked elsewhere.
    VkPhysicalDeviceProperties props;
    std::memset(&props, 0x44, sizeof(props));
    Get<PFN_vkGetPhysicalDeviceProperties>(instance, "vkGetPhysicalDeviceProperties")(gpu, &props);

    // Vulkan 1.0, alone and inside the chained query.
    const VkPhysicalDeviceProperties& core = props2.properties;
    EXPECT_EQ(props.apiVersion, core.apiVersion);
    EXPECT_EQ(props.driverVersion, core.driverVersion);
    EXPECT_EQ(props.vendorID, core.vendorID);
    EXPECT_EQ(props.deviceID, core.deviceID);
    EXPECT_EQ(props.deviceType, core.deviceType);
    // Compared as strings, so what follows the terminating zero in the name array plays no part.
    EXPECT_STREQ(props.deviceName, core.deviceName);
    EXPECT_EQ(std::memcmp(props.pipelineCacheUUID, core.pipelineCacheUUID, VK_UUID_SIZE), 0);
    // The byte comparison covers the padding as well, and holds there only because both copies
    // began as 0x44 throughout.
    EXPECT_EQ(std::memcmp(&props.limits, &core.limits, sizeof(props.limits)), 0);
    EXPECT_EQ(std::memcmp(&props.sparseProperties, &core.sparseProperties, sizeof(props.sparseProperties)), 0);

    // Vulkan 1.1 and the structures it gathers.
    KREL_SAME_MEMBERS(v11, id, deviceUUID, deviceLUIDValid);
    // The 1.1 structure gives these members other names than the individual one does, such as
    // subgroupSupportedStages for supportedStages. The range macro needs the same names on both
    // sides, so they are compared singly.
    EXPECT_EQ(v11.subgroupSize, subgroup.subgroupSize);
    EXPECT_EQ(v11.subgroupSupportedStages, subgroup.supportedStages);
    EXPECT_EQ(v11.subgroupSupportedOperations, subgroup.supportedOperations);
    EXPECT_EQ(v11.subgroupQuadOperationsInAllStages, subgroup.quadOperationsInAllStages);
    EXPECT_EQ(v11.pointClippingBehavior, clipping.pointClippingBehavior);
    // Two adjacent 32-bit members: the offset difference of 4 plus the 4 bytes of the last one
    // makes a range of 8 bytes.
    KREL_SAME_MEMBERS(v11, multiview, maxMultiviewViewCount, maxMultiviewInstanceIndex);
    EXPECT_EQ(v11.protectedNoFault, protectedMemory.protectedNoFault);
    EXPECT_EQ(v11.maxPerSetDescriptors, maintenance3.maxPerSetDescriptors);
    EXPECT_EQ(v11.maxMemoryAllocationSize, maintenance3.maxMemoryAllocationSize);

    // Vulkan 1.2 and the structures it gathers; the names are copied up to
    // their terminating zero only.
    EXPECT_EQ(v12.driverID, driver.driverID);
    EXPECT_STREQ(v12.driverName, driver.driverName);
    EXPECT_STREQ(v12.driverInfo, driver.driverInfo);
    // First and last member are the same here, so the range is just the size of that one member.
    KREL_SAME_MEMBERS(v12, driver, conformanceVersion, conformanceVersion);
    KREL_SAME_MEMBERS(v12, floatControls, denormBehaviorIndependence, shaderRoundingModeRTZFloat64);
    KREL_SAME_MEMBERS(v12, indexing, maxUpdateAfterBindDescriptorsInAllPools,
                      maxDescriptorSetUpdateAfterBindInputAttachments);
    KREL_SAME_MEMBERS(v12, resolve, supportedDepthResolveModes, independentResolve);
    KREL_SAME_MEMBERS(v12, minmax, filterMinmaxSingleComponentFormats, filterMinmaxImageComponentMapping);
    EXPECT_EQ(v12.maxTimelineSemaphoreValueDifference, timeline.maxTimelineSemaphoreValueDifference);
    // None of the individual structures queried here has this member, so it is checked against the
    // core colour sample counts.
    EXPECT_EQ(v12.framebufferIntegerColorSampleCounts, core.limits.framebufferColorSampleCounts);

    // The update-after-bind limits are the core limits.
    const VkPhysicalDeviceLimits& l = core.limits;
    // These checks name only the individual structure. The range comparison above already ties the
    // 1.2 structure to it, so a wrong limit shows up for both.
    EXPECT_EQ(indexing.maxPerStageDescriptorUpdateAfterBindSamplers, l.maxPerStageDescriptorSamplers);
    EXPECT_EQ(indexing.maxPerStageDescriptorUpdateAfterBindUniformBuffers, l.maxPerStageDescriptorUniformBuffers);
    EXPECT_EQ(indexing.maxPerStageDescriptorUpdateAfterBindStorageBuffers, l.maxPerStageDescriptorStorageBuffers);
    EXPECT_EQ(indexing.maxPerStageDescriptorUpdateAfterBindSampledImages, l.maxPerStageDescriptorSampledImages);
    EXPECT_EQ(indexing.maxPerStageDescriptorUpdateAfterBindStorageImages, l.maxPerStageDescriptorStorageImages);
    EXPECT_EQ(indexing.maxPerStageDescriptorUpdateAfterBindInputAttachments,
              l.maxPerStageDescriptorInputAttachments);
    EXPECT_EQ(indexing.maxPerStageUpdateAfterBindResources, l.maxPerStageResources);
    EXPECT_EQ(indexing.maxDescriptorSetUpdateAfterBindSamplers, l.maxDescriptorSetSamplers);
    EXPECT_EQ(indexing.maxDescriptorSetUpdateAfterBindUniformBuffers, l.maxDescriptorSetUniformBuffers);
    EXPECT_EQ(indexing.maxDescriptorSetUpdateAfterBindUniformBuffersDynamic, l.maxDescriptorSetUniformBuffersDynamic);
    EXPECT_EQ(indexing.maxDescriptorSetUpdateAfterBindStorageBuffers, l.maxDescriptorSetStorageBuffers);
    EXPECT_EQ(indexing.maxDescriptorSetUpdateAfterBindStorageBuffersDynamic, l.maxDescriptorSetStorageBuffersDynamic);
    EXPECT_EQ(indexing.maxDescriptorSetUpdateAfterBindSampledImages, l.maxDescriptorSetSampledImages);
    EXPECT_EQ(indexing.maxDescriptorSetUpdateAfterBindStorageImages, l.maxDescriptorSetStorageImages);
    EXPECT_EQ(indexing.maxDescriptorSetUpdateAfterBindInputAttachments, l.maxDescriptorSetInputAttachments);

    // Vulkan 1.3 and the structures it gathers (its maxBufferSize is left
    // as the caller had it).
    KREL_SAME_MEMBERS(v13, sizeControl, minSubgroupSize, requiredSubgroupSizeStages);
    KREL_SAME_MEMBERS(v13, inlineBlocks, maxInlineUniformBlockSize, maxDescriptorSetUpdateAfterBindInlineUniformBlocks);
    // The range is a run of VkBool32 members without padding, so a byte comparison is exact.
    KREL_SAME_MEMBERS(v13, dotProduct, integerDotProduct8BitUnsignedAccelerated,
                      integerDotProductAccumulatingSaturating64BitMixedSignednessAccelerated);
    // Padding sits between these members, so they are compared one by one.
    EXPECT_EQ(v13.storageTexelBufferOffsetAlignmentBytes, texelAlignment.storageTexelBufferOffsetAlignmentBytes);
    // A 4-byte VkBool32 between 8-byte sizes leaves four unused bytes. Those may still hold 0x5A
    // on one side and 0xA5 on the other, so a range comparison could fail with every member equal.
    EXPECT_EQ(v13.storageTexelBufferOffsetSingleTexelAlignment,
              texelAlignment.storageTexelBufferOffsetSingleTexelAlignment);
    EXPECT_EQ(v13.uniformTexelBufferOffsetAlignmentBytes, texelAlignment.uniformTexelBufferOffsetAlignmentBytes);
    EXPECT_EQ(v13.uniformTexelBufferOffsetSingleTexelAlignment,
              texelAlignment.uniformTexelBufferOffsetSingleTexelAlignment);
    // Both alignments must equal the one core limit. Together with the comparisons above, this
    // ties the 1.0, 1.3 and individual values to each other.
    EXPECT_EQ(texelAlignment.storageTexelBufferOffsetAlignmentBytes, l.minTexelBufferOffsetAlignment);
    EXPECT_EQ(texelAlignment.uniformTexelBufferOffsetAlignmentBytes, l.minTexelBufferOffsetAlignment);

    Get<PFN_vkDestroyInstance>(instance, "vkDestroyInstance")(instance, nullptr);
}

// The smallest full life of a device: open it, fetch a queue, then destroy the device before the
// instance it belongs to.
TEST_F(LoaderTest, DeviceCreationAndTeardownOnTheEmulatedGpu)
{
    LoaderObjects opened;
    ASSERT_NO_FATAL_FAILURE(Open(opened));
    const auto [instance, gpu, device, getDeviceProcAddr] = opened;
    VkQueue queue = VK_NULL_HANDLE;
    reinterpret_cast<PFN_vkGetDeviceQueue>(getDeviceProcAddr(device, "vkGetDeviceQueue"))(device, 0, 0, &queue);
    EXPECT_NE(queue, VK_NULL_HANDLE);
    // The getter has to return null for a command whose extension was not enabled, even if the
    // driver implements it.
    EXPECT_EQ(getDeviceProcAddr(device, "vkGetFenceFdKHR"), nullptr) << "extension not enabled on this device";

    reinterpret_cast<PFN_vkDestroyDevice>(getDeviceProcAddr(device, "vkDestroyDevice"))(device, nullptr);
    Get<PFN_vkDestroyInstance>(instance, "vkDestroyInstance")(instance, nullptr);
}

// Takes pools of three kinds through allocation, recording, reset, trim and free with the
// application's callbacks on the device. The balance is drawn once at the end, when the device is
// gone.
TEST_F(LoaderTest, CommandPoolsAndBuffersReturnEveryHostAllocation)
{
    // Declared ahead of the device because the device keeps using these callbacks until it is
    // destroyed.
    CountingAllocator app;
    LoaderObjects opened;
    ASSERT_NO_FATAL_FAILURE(Open(opened, &app.callbacks));
    const auto [instance, gpu, device, gdpa] = opened;
    // The macro expects locals named `device` and `gdpa`, so the bindings above must use just
    // these names. It declares a local named after the command and ends the test if the command is
    // missing.
    KREL_DEVICE_FN(vkCreateCommandPool);
    KREL_DEVICE_FN(vkDestroyCommandPool);
    KREL_DEVICE_FN(vkResetCommandPool);
    KREL_DEVICE_FN(vkTrimCommandPool);
    KREL_DEVICE_FN(vkAllocateCommandBuffers);
    KREL_DEVICE_FN(vkFreeCommandBuffers);
    KREL_DEVICE_FN(vkBeginCommandBuffer);
    KREL_DEVICE_FN(vkEndCommandBuffer);
    KREL_DEVICE_FN(vkResetCommandBuffer);
    KREL_DEVICE_FN(vkCmdExecuteCommands);
    KREL_DEVICE_FN(vkDestroyDevice);

    // The unsigned{} around the flag bits gives all elements one type; a braced list mixing 0u
    // with enumerators would not compile in a range-for.
    for (VkCommandPoolCreateFlags flags : {0u, unsigned{VK_COMMAND_POOL_CREATE_TRANSIENT_BIT},
                                           unsigned{VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT}}) {
        SCOPED_TRACE(flags);
        VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, flags, 0};
        VkCommandPool pool = VK_NULL_HANDLE;
        ASSERT_EQ(vkCreateCommandPool(device, &poolInfo, &app.callbacks, &pool), VK_SUCCESS);
        VkCommandBuffer buffers[3] = {};
        VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                          VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        ASSERT_EQ(vkAllocateCommandBuffers(device, &alloc, &buffers[0]), VK_SUCCESS);
        alloc.level = VK_COMMAND_BUFFER_LEVEL_SECONDARY;
        // Two secondary buffers go into slots 1 and 2, behind the primary in slot 0.
        alloc.commandBufferCount = 2;
        ASSERT_EQ(vkAllocateCommandBuffers(device, &alloc, &buffers[1]), VK_SUCCESS);
        const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
        // Counts down so that both secondary buffers are recorded and ended before the primary,
        // handled last, executes them.
        for (int i = 2; i >= 0; --i) {
            ASSERT_EQ(vkBeginCommandBuffer(buffers[i], &begin), VK_SUCCESS);
            if (i == 0) {
                vkCmdExecuteCommands(buffers[0], 2, &buffers[1]);
            }
            EXPECT_EQ(vkEndCommandBuffer(buffers[i]), VK_SUCCESS);
        }
        EXPECT_EQ(vkResetCommandBuffer(buffers[0], VK_COMMAND_BUFFER_RESET_RELEASE_RESOURCES_BIT), VK_SUCCESS);
        // A buffer whose resources were released by the reset must accept a new recording.
        ASSERT_EQ(vkBeginCommandBuffer(buffers[0], &begin), VK_SUCCESS);
        EXPECT_EQ(vkEndCommandBuffer(buffers[0]), VK_SUCCESS);
        vkTrimCommandPool(device, pool, 0);
        EXPECT_EQ(vkResetCommandPool(device, pool, 0), VK_SUCCESS);
        // Only one of the three buffers is freed by hand. The other two are left to the pool, so
        // its destruction has to return their memory as well.
        vkFreeCommandBuffers(device, pool, 1, &buffers[2]);
        EXPECT_EQ(vkResetCommandPool(device, pool, VK_COMMAND_POOL_RESET_RELEASE_RESOURCES_BIT), VK_SUCCESS);
        // Destroyed without callbacks although it was created with them. The checks at the end
        // hold only if its memory still goes back to the application's allocator.
        vkDestroyCommandPool(device, pool, nullptr);
    }
    // The device took its own memory from the same callbacks, so it must be gone before the live
    // count can reach zero.
    vkDestroyDevice(device, &app.callbacks);
    Get<PFN_vkDestroyInstance>(instance, "vkDestroyInstance")(instance, nullptr);
    // Without this, a driver that ignored the callbacks would pass the two zero checks below.
    EXPECT_FALSE(app.Requests().empty());
    EXPECT_EQ(app.LiveCount(), 0u);
    EXPECT_EQ(app.UnknownFrees(), 0u);
}

// The driver's thread-locals (the host allocator's caches among them) are
// small enough for the dynamic loader to place them in the static TLS block
// when the Vulkan loader opens the driver; outside it every access to them
// is a call into the dynamic loader.  The static blocks lie next to the
// thread pointer (below it on x86-64, above it on AArch64); a block placed
// elsewhere is a dynamic one.
TEST_F(LoaderTest, TheDriversThreadLocalsSitInTheStaticTlsBlock)
{
#if !defined(__x86_64__) && !defined(__aarch64__)
    // Skipping returns from the test at once, before an instance or a device exists that would
    // need destroying.
    GTEST_SKIP() << "the static TLS layout of this architecture is not known here";
#endif
    // Device creation allocates host memory on this thread, so that even a
    // dynamic block would exist by now.
    LoaderObjects opened;
    ASSERT_NO_FATAL_FAILURE(Open(opened));
    const auto [instance, gpu, device, gdpa] = opened;

    std::string driver;
    // Walks the objects loaded in the process to find the path under which the loader opened the
    // driver. Returning 1 ends the walk; 0 goes on to the next object.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            const std::string suffix = "/libkrel.so";
            // The length is tested first, because the subtraction would wrap for a name shorter
            // than the suffix. The slash in the suffix keeps a library such as "otherlibkrel.so"
            // from matching.
            if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                *static_cast<std::string*>(out) = name;
                return 1;
            }
            return 0;
        },
        &driver);
    ASSERT_FALSE(driver.empty()) << "the loader did not open libkrel.so";
    // RTLD_NOLOAD yields a handle only for a library that is already loaded, so the copy examined
    // is the one the Vulkan loader uses. It still takes a reference, which the dlclose below gives
    // back.
    void* handle = dlopen(driver.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr) << dlerror();
    void* block = nullptr;
    // Reports the block of the calling thread, so it must run on the thread that created the
    // device. The result is null if this thread has no block for the library yet.
    EXPECT_EQ(dlinfo(handle, RTLD_DI_TLS_DATA, &block), 0) << dlerror();
    const auto threadPointer = reinterpret_cast<uintptr_t>(__builtin_thread_pointer());
    const auto address = reinterpret_cast<uintptr_t>(block);
    EXPECT_NE(block, nullptr);
#if defined(__aarch64__)
    // The order is tested before the difference is taken, since the unsigned subtraction would
    // wrap for a block on the other side of the thread pointer.
    const bool nearThreadPointer = address > threadPointer && address - threadPointer < 64 * 1024;
#else
    // The mirror image for x86-64: a block 4096 bytes below the thread pointer passes, while one
    // 64 KiB (65536 bytes) or more below it fails.
    const bool nearThreadPointer = address < threadPointer && threadPointer - address < 64 * 1024;
#endif
    // Not an ASSERT, so that the handle, the device and the instance are still released when the
    // placement is wrong.
    EXPECT_TRUE(nearThreadPointer) << "the driver's TLS block is at " << block << ", the thread pointer at "
                                   << reinterpret_cast<void*>(threadPointer);
    dlclose(handle);

    Get<PFN_vkDestroyDevice>(instance, "vkDestroyDevice")(device, nullptr);
    Get<PFN_vkDestroyInstance>(instance, "vkDestroyInstance")(instance, nullptr);
}

// Follows one pool's memory through byte and allocation counts: what stays after a free, how much
// it may keep, and which calls give it back.
TEST_F(LoaderTest, AFreedCommandBufferIsMadeAfreshInStorageThePoolKeeps)
{
    CountingAllocator app;
    LoaderObjects opened;
    // The device is opened without the callbacks. The counter is handed only to the pool, so its
    // numbers are the pool's alone.
    ASSERT_NO_FATAL_FAILURE(Open(opened));
    const auto [instance, gpu, device, gdpa] = opened;
    KREL_DEVICE_FN(vkCreateCommandPool);
    KREL_DEVICE_FN(vkDestroyCommandPool);
    KREL_DEVICE_FN(vkResetCommandPool);
    KREL_DEVICE_FN(vkTrimCommandPool);
    KREL_DEVICE_FN(vkAllocateCommandBuffers);
    KREL_DEVICE_FN(vkFreeCommandBuffers);
    KREL_DEVICE_FN(vkBeginCommandBuffer);
    KREL_DEVICE_FN(vkEndCommandBuffer);
    KREL_DEVICE_FN(vkCmdExecuteCommands);
    KREL_DEVICE_FN(vkDestroyDevice);

    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
    VkCommandPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateCommandPool(device, &poolInfo, &app.callbacks, &pool), VK_SUCCESS);
    // The baseline: what the pool holds before its first command buffer.
    const uint64_t empty = app.LiveBytes();
    const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};

    // A recorded primary buffer, freed; its storage comes back as a
    // secondary buffer that must act as one.
    VkCommandBuffer first = VK_NULL_HANDLE;
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                      VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    ASSERT_EQ(vkAllocateCommandBuffers(device, &alloc, &first), VK_SUCCESS);
    ASSERT_EQ(vkBeginCommandBuffer(first, &begin), VK_SUCCESS);
    ASSERT_EQ(vkEndCommandBuffer(first), VK_SUCCESS);
    vkFreeCommandBuffers(device, pool, 1, &first);
    // More than the baseline after the only buffer was freed, so the pool kept storage instead of
    // returning it.
    EXPECT_GT(app.LiveBytes(), empty);
    VkCommandBuffer secondary = VK_NULL_HANDLE;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_SECONDARY;
    ASSERT_EQ(vkAllocateCommandBuffers(device, &alloc, &secondary), VK_SUCCESS);
    // An equal handle proves the reuse. It is certain only because a single freed buffer was
    // available at this point.
    EXPECT_EQ(secondary, first);
    VkCommandBuffer primary = VK_NULL_HANDLE;
    // The one kept buffer is in use again, so this primary needs storage of its own, and the pool
    // has two to keep later.
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ASSERT_EQ(vkAllocateCommandBuffers(device, &alloc, &primary), VK_SUCCESS);
    VkCommandBufferInheritanceInfo inheritance{};
    inheritance.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO;
    const VkCommandBufferBeginInfo beginSecondary{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0,
                                                  &inheritance};
    ASSERT_EQ(vkBeginCommandBuffer(secondary, &beginSecondary), VK_SUCCESS);
    ASSERT_EQ(vkEndCommandBuffer(secondary), VK_SUCCESS);
    ASSERT_EQ(vkBeginCommandBuffer(primary, &begin), VK_SUCCESS);
    // Executing the reused buffer inside a primary shows that it took on its new level and kept
    // nothing of its former life as a primary.
    vkCmdExecuteCommands(primary, 1, &secondary);
    EXPECT_EQ(vkEndCommandBuffer(primary), VK_SUCCESS);
    VkCommandBuffer both[2] = {secondary, primary};
    vkFreeCommandBuffers(device, pool, 2, both);

    // The pool keeps a bounded number of them: a second round of 300 holds
    // no more than the first.  A releasing reset gives them back.
    std::vector<VkCommandBuffer> many(300);
    // The level is still primary from the last allocation, so all 300 buffers are of one kind.
    alloc.commandBufferCount = static_cast<uint32_t>(many.size());
    uint64_t heldAfterMany = 0;
    const size_t before = app.LiveCount();  // two buffers kept so far
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(vkAllocateCommandBuffers(device, &alloc, many.data()), VK_SUCCESS);
        vkFreeCommandBuffers(device, pool, alloc.commandBufferCount, many.data());
        // `before` includes the two buffers already kept, so `before` - 2 stands for the pool
        // without any. Of the 300 freed, 256 stay and the remaining 44 go back at once.
        if (round == 0) {
            // 256 kept, give or take the pool's own lists growing.
            EXPECT_GE(app.LiveCount(), before - 2 + 256);
            EXPECT_LE(app.LiveCount(), before - 2 + 256 + 4);
        } else {
            // The second round can reuse the 256 kept buffers and needs only 44 new ones. After
            // the free it must end at the same number of bytes, so nothing grows from round to
            // round.
            EXPECT_EQ(app.LiveBytes(), heldAfterMany);
        }
        heldAfterMany = app.LiveBytes();
    }
    // A reset without the release flag leaves the kept storage alone, down to the byte.
    EXPECT_EQ(vkResetCommandPool(device, pool, 0), VK_SUCCESS);
    EXPECT_EQ(app.LiveBytes(), heldAfterMany);
    // Trimming gives the kept storage back as well, and the pool still
    // makes buffers afterwards.
    vkTrimCommandPool(device, pool, 0);
    // A bound instead of equality with the baseline, since the pool's own lists may have grown.
    // Less than one hundredth still rules out that the buffers are being held.
    EXPECT_LT(app.LiveBytes(), heldAfterMany / 100);
    ASSERT_EQ(vkAllocateCommandBuffers(device, &alloc, many.data()), VK_SUCCESS);
    vkFreeCommandBuffers(device, pool, alloc.commandBufferCount, many.data());
    // After a trim the pool keeps freed buffers as before. Half of the earlier amount is a loose
    // floor that does not depend on the size of its lists.
    EXPECT_GE(app.LiveBytes(), heldAfterMany / 2);
    EXPECT_EQ(vkResetCommandPool(device, pool, VK_COMMAND_POOL_RESET_RELEASE_RESOURCES_BIT), VK_SUCCESS);
    EXPECT_LT(app.LiveBytes(), heldAfterMany / 100);
    vkDestroyCommandPool(device, pool, &app.callbacks);
    // Checked before the device goes away: the pool alone used this allocator, so its destruction
    // must settle the account.
    EXPECT_EQ(app.LiveCount(), 0u);
    EXPECT_EQ(app.UnknownFrees(), 0u);
    vkDestroyDevice(device, nullptr);
    Get<PFN_vkDestroyInstance>(instance, "vkDestroyInstance")(instance, nullptr);
}

using TestSupport::RunVulkaninfo;

TEST_F(LoaderTest, VulkaninfoSummaryListsTheGpu)
{
    std::string out;
    int status = 0;
    // A false return means that the tool could not be run and skips the test; a failing report
    // comes back through the status instead.
    if (!RunVulkaninfo("--summary", out, status)) {
        GTEST_SKIP() << "vulkaninfo is not installed";
    }
    // The exit code means something only for a process that ended normally, so WIFEXITED has to be
    // tested first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    // Finding GPU0 but no GPU1 amounts to exactly one device in the list.
    EXPECT_NE(out.find("GPU0:"), std::string::npos) << out;
    EXPECT_EQ(out.find("GPU1:"), std::string::npos) << out;
    // The spaces before the equals sign belong to the tool's column layout, and the search needs
    // them exactly as printed.
    EXPECT_NE(out.find("deviceName         = Orvanta 520"), std::string::npos) << out;
    EXPECT_NE(out.find("PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU"), std::string::npos) << out;
    EXPECT_NE(out.find("apiVersion         = 1.2.250"), std::string::npos) << out;
    EXPECT_NE(out.find("driverName         = Orvanta 520"), std::string::npos) << out;
    EXPECT_NE(out.find("driverInfo         = Z4N0"), std::string::npos) << out;
    EXPECT_NE(out.find("conformanceVersion = 1.2.3.2"), std::string::npos) << out;
}

// The full report walks every query of the physical device (creating a
// device and images of the depth formats on the way), and with
// --show-formats the format properties of every format.
TEST_F(LoaderTest, VulkaninfoFullReportRunsToTheEnd)
{
    std::string out;
    int status = 0;
    if (!RunVulkaninfo("--show-formats", out, status)) {
        GTEST_SKIP() << "vulkaninfo is not installed";
    }
    // Prints at most the last 4000 characters: a report of 5000 starts at 1000, one of 300 at 0.
    // The comparison keeps the unsigned subtraction from wrapping.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
    EXPECT_NE(out.find("VkPhysicalDeviceVulkanMemoryModelFeatures"), std::string::npos);
    EXPECT_NE(out.find("Format Properties:"), std::string::npos);
    // The leading tab and the newline make this match a complete line, not a longer format name or
    // a mention within other text.
    const size_t rgba = out.find("\tFORMAT_R8G8B8A8_UNORM\n");
    ASSERT_NE(rgba, std::string::npos);
    // Searching from the entry found above keeps earlier mentions of the flag, under formats
    // listed before it, from satisfying the check.
    EXPECT_NE(out.find("FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT", rgba), std::string::npos);
    EXPECT_NE(out.find("FORMAT_FEATURE_STORAGE_TEXEL_BUFFER_BIT", rgba), std::string::npos);
    // The driver prints this text when a query has no implementation, so one such line anywhere in
    // the report fails the test.
    EXPECT_EQ(out.find("is not implemented yet"), std::string::npos) << "a query still reaches a placeholder";
}

// Three queries that need a physical device but no logical one: format features, shading rates and
// image limits.
TEST_F(LoaderTest, FormatQueriesThroughTheLoader)
{
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(CreateInstance(instance, gpu));

    auto formatProperties = Get<PFN_vkGetPhysicalDeviceFormatProperties>(instance, "vkGetPhysicalDeviceFormatProperties");
    for (VkFormat format : {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_A8B8G8R8_UNORM_PACK32}) {
        SCOPED_TRACE(format);
        VkFormatProperties properties{};
        formatProperties(gpu, format, &properties);
        // Both tilings must report the same mask, and the two formats of the loop share all three
        // values.
        EXPECT_EQ(properties.linearTilingFeatures, 0x1DD83u);
        EXPECT_EQ(properties.optimalTilingFeatures, 0x1DD83u);
        EXPECT_EQ(properties.bufferFeatures, 0x58u);
    }

    auto shadingRates =
        Get<PFN_vkGetPhysicalDeviceFragmentShadingRatesKHR>(instance, "vkGetPhysicalDeviceFragmentShadingRatesKHR");
    ASSERT_NE(shadingRates, nullptr);
    uint32_t count = 0;
    ASSERT_EQ(shadingRates(gpu, &count, nullptr), VK_SUCCESS);
    EXPECT_EQ(count, 7u);
    VkPhysicalDeviceFragmentShadingRateKHR rates[7] = {};
    // Each element is an extensible structure, so its sType has to be set before the driver writes
    // to the array.
    for (auto& r : rates) {
        r.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADING_RATE_KHR;
    }
    // Room for three of the seven rates: the call fills those, leaves the count at 3 and says that
    // the list is incomplete.
    count = 3;
    EXPECT_EQ(shadingRates(gpu, &count, rates), VK_INCOMPLETE);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(rates[2].fragmentSize.width, 2u);
    EXPECT_EQ(rates[2].fragmentSize.height, 4u);
    // The count has to be raised again, since the partial query left it at 3.
    count = 7;
    EXPECT_EQ(shadingRates(gpu, &count, rates), VK_SUCCESS);
    // The seventh entry is reached only by the full query; the partial one stopped after index 2.
    EXPECT_EQ(rates[6].sampleCounts, 0xFFFFFFFFu);

    auto imageProperties =
        Get<PFN_vkGetPhysicalDeviceImageFormatProperties>(instance, "vkGetPhysicalDeviceImageFormatProperties");
    const VkImageFormatProperties zero{};
    for (VkFormat format : {VK_FORMAT_BC1_RGBA_UNORM_BLOCK, VK_FORMAT_D32_SFLOAT, VK_FORMAT_G8B8G8R8_422_UNORM}) {
        SCOPED_TRACE(format);
        VkImageFormatProperties out;
        // Filled with non-zero bytes, so the zeros expected below must come from the driver: an
        // unsupported format has to clear the output as well as return the error.
        std::memset(&out, 0xAB, sizeof(out));
        EXPECT_EQ(imageProperties(gpu, format, VK_IMAGE_TYPE_3D, VK_IMAGE_TILING_OPTIMAL, VK_IMAGE_USAGE_SAMPLED_BIT, 0,
                                  &out),
                  VK_ERROR_FORMAT_NOT_SUPPORTED);
        // The structure is 12 + 4 + 4 + 4 + 8 = 32 bytes without padding, so comparing raw bytes
        // is the same as comparing the members.
        EXPECT_EQ(std::memcmp(&out, &zero, sizeof(out)), 0);
    }

    Get<PFN_vkDestroyInstance>(instance, "vkDestroyInstance")(instance, nullptr);
}

// An application's render pass and an oversized framebuffer: the loader
// hands back our own objects, and the framebuffer keeps the clamped size.
TEST_F(LoaderTest, RenderPassAndClampedFramebufferThroughTheLoader)
{
    // Passed to the render pass and the framebuffer but not to the device, so the live count can
    // be checked while the device still exists.
    CountingAllocator app;
    LoaderObjects opened;
    ASSERT_NO_FATAL_FAILURE(Open(opened));
    const auto [instance, gpu, device, gdpa] = opened;
    KREL_DEVICE_FN(vkCreateRenderPass);
    KREL_DEVICE_FN(vkDestroyRenderPass);
    KREL_DEVICE_FN(vkCreateFramebuffer);
    KREL_DEVICE_FN(vkDestroyFramebuffer);
    KREL_DEVICE_FN(vkGetRenderAreaGranularity);
    KREL_DEVICE_FN(vkDestroyDevice);

    // Members not set here stay zero, which means an undefined initial layout and, for the stencil
    // part, a load operation of VK_ATTACHMENT_LOAD_OP_LOAD.
    VkAttachmentDescription attachment{};
    attachment.format = VK_FORMAT_B8G8R8A8_UNORM;
    attachment.samples = VK_SAMPLE_COUNT_1_BIT;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachment.finalLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    const VkAttachmentReference color{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &color;
    const VkRenderPassCreateInfo renderPassInfo{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO, nullptr, 0, 1, &attachment,
                                                1, &subpass, 0, nullptr};
    VkRenderPass renderPass = VK_NULL_HANDLE;
    // Capturing starts before the first object is made and ends after the last one is destroyed,
    // so the log check below covers all the calls in between.
    testing::internal::CaptureStderr();
    ASSERT_EQ(vkCreateRenderPass(device, &renderPassInfo, &app.callbacks, &renderPass), VK_SUCCESS);
    VkExtent2D granularity{};
    vkGetRenderAreaGranularity(device, renderPass, &granularity);
    EXPECT_EQ(granularity.width, 128u);
    EXPECT_EQ(granularity.height, 64u);

    // No attachments are given, so the size comes from these numbers alone: width 10000, height
    // 300 and 4096 layers.
    const VkFramebufferCreateInfo framebufferInfo{
        VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, renderPass, 0, nullptr, 10000, 300, 4096};
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateFramebuffer(device, &framebufferInfo, &app.callbacks, &framebuffer), VK_SUCCESS);
    // The cast relies on the loader passing this handle through unchanged and on the driver using
    // the object's address as the handle.
    const auto* object = reinterpret_cast<const Core::Framebuffer*>(framebuffer);
    // The width is cut from 10000 to 8192 and the layers from 4096 to 2048, while the height of
    // 300 lies within the limit and stays.
    EXPECT_EQ(object->GetWidth(), 8192u);
    EXPECT_EQ(object->GetHeight(), 300u);
    EXPECT_EQ(object->GetNumLayers(), 2048u);
    // Subpass 0, colour slot 0: the format must be the one of the attachment description that the
    // reference points to.
    EXPECT_EQ(reinterpret_cast<const Core::RenderPass*>(renderPass)->GetColorAttachmentFormatInSubpass(0, 0),
              static_cast<uint32_t>(VK_FORMAT_B8G8R8A8_UNORM));
    // Shows that the two objects did use the callbacks; otherwise the zero after their destruction
    // would prove nothing.
    EXPECT_GT(app.LiveCount(), 0u);
    vkDestroyFramebuffer(device, framebuffer, &app.callbacks);
    vkDestroyRenderPass(device, renderPass, &app.callbacks);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("is not implemented yet"), std::string::npos) << log;
    EXPECT_EQ(app.LiveCount(), 0u);
    EXPECT_EQ(app.UnknownFrees(), 0u);
    vkDestroyDevice(device, nullptr);
    Get<PFN_vkDestroyInstance>(instance, "vkDestroyInstance")(instance, nullptr);
}

}  // namespace

#undef KREL_DEVICE_FN
