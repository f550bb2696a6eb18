// Physical-device queries: every property and limit value, features and
// their checks, queue family, memory, device layers and extensions.
#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "umd/vulkan/api/tests/test_allocator.h"
#include "umd/utils/testsupport/environment.h"
#include "umd/utils/testsupport/vulkan_setup.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/common/vulkan_qorvix.h"
#include "umd/vulkan/device/physical_device.h"
#include "umd/vulkan/shader/cache/super_cache.h"

namespace {

// Pins what the driver reports about its physical device by calling the public Vulkan queries and
// comparing the answers with fixed numbers. The fixture creates an instance through a counting
// allocator and takes its one GPU handle; each fixture test fills a structure or a pNext chain
// from that handle, and the teardown checks that no allocation outlives the instance. Many outputs
// are first filled with a wrong value, so a member the driver leaves alone differs from one it
// writes. The standalone tests at the end create instances of their own, because what they vary,
// the kernel device and the super cache hooks, must be in place before an instance is created.
class PhysicalDeviceTest : public testing::Test {
protected:
    // Runs before each fixture test. A failed assertion here makes gtest skip the test body but
    // still run TearDown, which then destroys a null instance, something Vulkan allows.
    void SetUp() override
    {
        VkInstanceCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        // The layer name is asked for on purpose: DeviceLayersAndExtensions expects the device to
        // list this one layer because the instance enabled it.
        const char* layer = "dummy";
        info.enabledLayerCount = 1;
        info.ppEnabledLayerNames = &layer;
        ASSERT_EQ(vkCreateInstance(&info, &m_allocator.callbacks, &m_instance), VK_SUCCESS);
        // The capacity is one, and Vulkan returns VK_INCOMPLETE when more devices exist than fit.
        // Requiring VK_SUCCESS therefore also proves that there is no second GPU.
        uint32_t count = 1;
        ASSERT_EQ(vkEnumeratePhysicalDevices(m_instance, &count, &m_gpu), VK_SUCCESS);
    }
    // The physical device belongs to the instance and has no destroy call of its own. The destroy
    // call must get the same callbacks as the create call, and the live count means something only
    // after it, since until then the instance still holds its memory.
    void TearDown() override
    {
        vkDestroyInstance(m_instance, &m_allocator.callbacks);
        EXPECT_EQ(m_allocator.LiveCount(), 0u);
    }

    // Counts the allocations made through its callbacks. It must outlive the instance, which is
    // why TearDown destroys the instance explicitly while this member still exists.
    CountingAllocator m_allocator;
    // Starts as null so that TearDown can pass it on even when creation failed.
    VkInstance m_instance = VK_NULL_HANDLE;
    VkPhysicalDevice m_gpu = VK_NULL_HANDLE;
};

// Compares the whole limits table with exact numbers, not with the minimums Vulkan asks for, so a
// change to a single reported limit fails here under that limit's name.
TEST_F(PhysicalDeviceTest, PropertiesAndEveryLimit)
{
    VkPhysicalDeviceProperties p;
    // The 0xAB fill makes unwritten bytes visible. A limit expected to be zero, such as
    // maxFragmentDualSrcAttachments, passes only if the driver really stores the zero.
    std::memset(&p, 0xAB, sizeof(p));
    vkGetPhysicalDeviceProperties(m_gpu, &p);
    // Vulkan packs a version as major shifted left by 22, minor by 12, then the patch. 0x004020FA
    // is 0x00400000 plus 0x2000 plus 0xFA, which is version 1.2.250.
    EXPECT_EQ(p.apiVersion, 0x004020FAu);
    EXPECT_EQ(p.deviceType, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU);
    EXPECT_STREQ(p.deviceName, "Orvanta 520");
    // The name has 11 characters and a terminator, so it fills indices 0 to 11. Index 12 must
    // still hold the fill byte, which shows that the driver does not clear the rest of the array.
    EXPECT_EQ(static_cast<unsigned char>(p.deviceName[12]), 0xABu) << "only 12 bytes of the name are written";
    EXPECT_EQ(p.driverVersion, 0x8fad609cu);
    // The cache UUID is compared byte for byte. Applications use it to decide whether a stored
    // pipeline cache fits this driver, so a changed value makes caches saved earlier unusable.
    const uint8_t uuid[16] = {0x79, 0xcd, 0xb9, 0x72, 0x2a, 0xbc, 0x51, 0xac,
                              0x41, 0x0a, 0xa7, 0xc8, 0xb1, 0x58, 0x3e, 0x28};
    EXPECT_EQ(std::memcmp(p.pipelineCacheUUID, uuid, 16), 0);
    // A second query into a fresh structure must give the same driver version, so the value may
    // not depend on the call or on what the structure held before.
    VkPhysicalDeviceProperties again{};
    vkGetPhysicalDeviceProperties(m_gpu, &again);
    EXPECT_EQ(again.driverVersion, p.driverVersion);
    // The first four UUID bytes are copied out because the byte array cannot be compared with an
    // integer directly. They must differ from the driver version: the bytes 79 cd b9 72 read as
    // 0x72b9cd79 on a little-endian machine, against 0x8fad609c.
    uint32_t uuidHead = 0;
    std::memcpy(&uuidHead, p.pipelineCacheUUID, 4);
    EXPECT_NE(uuidHead, p.driverVersion);

    const VkPhysicalDeviceLimits& l = p.limits;
    // One limit with its name for the failure message. Double serves as the common type because it
    // holds each 32-bit integer and each float exactly, and the 64-bit limits expected here are
    // far below 2 to the 53rd, so exact comparison is sound.
    struct Row {
        const char* name;
        double actual;
        double expected;
    };
    // Two floats without a short decimal form are compared by bit pattern: 0x4402351F is about
    // 520.83 nanoseconds per timestamp tick, and 0x457FFF0A is about 4095.94 for the widest line.
    // The sample count rows are bit masks, so 7 means 1, 2 and 4 samples. Some rows depend on each
    // other: the viewport bounds of -16384 and 16383 are minus twice 8192 and twice 8192 less one,
    // so a change to the viewport size must move them too.
    const Row rows[] = {
        {"maxImageDimension1D", double(l.maxImageDimension1D), 8192},
        {"maxImageDimension2D", double(l.maxImageDimension2D), 8192},
        {"maxImageDimension3D", double(l.maxImageDimension3D), 2048},
        {"maxImageDimensionCube", double(l.maxImageDimensionCube), 8192},
        {"maxImageArrayLayers", double(l.maxImageArrayLayers), 2048},
        {"maxTexelBufferElements", double(l.maxTexelBufferElements), 0x10000000},
        {"maxUniformBufferRange", double(l.maxUniformBufferRange), 65536},
        {"maxStorageBufferRange", double(l.maxStorageBufferRange), 0x40000000},
        {"maxPushConstantsSize", double(l.maxPushConstantsSize), 256},
        {"maxMemoryAllocationCount", double(l.maxMemoryAllocationCount), 16384},
        {"maxSamplerAllocationCount", double(l.maxSamplerAllocationCount), 0x800000},
        {"bufferImageGranularity", double(l.bufferImageGranularity), 4096},
        {"sparseAddressSpaceSize", double(l.sparseAddressSpaceSize), 2147483648.0},
        {"maxBoundDescriptorSets", double(l.maxBoundDescriptorSets), 6},
        {"maxPerStageDescriptorSamplers", double(l.maxPerStageDescriptorSamplers), 500000},
        {"maxPerStageDescriptorUniformBuffers", double(l.maxPerStageDescriptorUniformBuffers), 500000},
        {"maxPerStageDescriptorStorageBuffers", double(l.maxPerStageDescriptorStorageBuffers), 500000},
        {"maxPerStageDescriptorSampledImages", double(l.maxPerStageDescriptorSampledImages), 500000},
        {"maxPerStageDescriptorStorageImages", double(l.maxPerStageDescriptorStorageImages), 500000},
        {"maxPerStageDescriptorInputAttachments", double(l.maxPerStageDescriptorInputAttachments), 8},
        {"maxPerStageResources", double(l.maxPerStageResources), 2000016},
        {"maxDescriptorSetSamplers", double(l.maxDescriptorSetSamplers), 500000},
        {"maxDescriptorSetUniformBuffers", double(l.maxDescriptorSetUniformBuffers), 500000},
        {"maxDescriptorSetUniformBuffersDynamic", double(l.maxDescriptorSetUniformBuffersDynamic), 8},
        {"maxDescriptorSetStorageBuffers", double(l.maxDescriptorSetStorageBuffers), 500000},
        {"maxDescriptorSetStorageBuffersDynamic", double(l.maxDescriptorSetStorageBuffersDynamic), 4},
        {"maxDescriptorSetSampledImages", double(l.maxDescriptorSetSampledImages), 500000},
        {"maxDescriptorSetStorageImages", double(l.maxDescriptorSetStorageImages), 500000},
        {"maxDescriptorSetInputAttachments", double(l.maxDescriptorSetInputAttachments), 8},
        {"maxVertexInputAttributes", double(l.maxVertexInputAttributes), 16},
        {"maxVertexInputBindings", double(l.maxVertexInputBindings), 16},
        {"maxVertexInputAttributeOffset", double(l.maxVertexInputAttributeOffset), 2047},
        {"maxVertexInputBindingStride", double(l.maxVertexInputBindingStride), 2048},
        {"maxVertexOutputComponents", double(l.maxVertexOutputComponents), 128},
        {"maxTessellationGenerationLevel", double(l.maxTessellationGenerationLevel), 64},
        {"maxTessellationPatchSize", double(l.maxTessellationPatchSize), 32},
        {"maxTessellationControlPerVertexInputComponents", double(l.maxTessellationControlPerVertexInputComponents), 128},
        {"maxTessellationControlPerVertexOutputComponents", double(l.maxTessellationControlPerVertexOutputComponents), 128},
        {"maxTessellationControlPerPatchOutputComponents", double(l.maxTessellationControlPerPatchOutputComponents), 120},
        {"maxTessellationControlTotalOutputComponents", double(l.maxTessellationControlTotalOutputComponents), 4096},
        {"maxTessellationEvaluationInputComponents", double(l.maxTessellationEvaluationInputComponents), 128},
        {"maxTessellationEvaluationOutputComponents", double(l.maxTessellationEvaluationOutputComponents), 128},
        {"maxGeometryShaderInvocations", double(l.maxGeometryShaderInvocations), 32},
        {"maxGeometryInputComponents", double(l.maxGeometryInputComponents), 128},
        {"maxGeometryOutputComponents", double(l.maxGeometryOutputComponents), 64},
        {"maxGeometryOutputVertices", double(l.maxGeometryOutputVertices), 256},
        {"maxGeometryTotalOutputComponents", double(l.maxGeometryTotalOutputComponents), 1024},
        {"maxFragmentInputComponents", double(l.maxFragmentInputComponents), 128},
        {"maxFragmentOutputAttachments", double(l.maxFragmentOutputAttachments), 8},
        {"maxFragmentDualSrcAttachments", double(l.maxFragmentDualSrcAttachments), 0},
        {"maxFragmentCombinedOutputResources", double(l.maxFragmentCombinedOutputResources), 500000},
        {"maxComputeSharedMemorySize", double(l.maxComputeSharedMemorySize), 32768},
        {"maxComputeWorkGroupCount[0]", double(l.maxComputeWorkGroupCount[0]), 65535},
        {"maxComputeWorkGroupCount[1]", double(l.maxComputeWorkGroupCount[1]), 65535},
        {"maxComputeWorkGroupCount[2]", double(l.maxComputeWorkGroupCount[2]), 65535},
        {"maxComputeWorkGroupInvocations", double(l.maxComputeWorkGroupInvocations), 512},
        {"maxComputeWorkGroupSize[0]", double(l.maxComputeWorkGroupSize[0]), 512},
        {"maxComputeWorkGroupSize[1]", double(l.maxComputeWorkGroupSize[1]), 512},
        {"maxComputeWorkGroupSize[2]", double(l.maxComputeWorkGroupSize[2]), 512},
        {"subPixelPrecisionBits", double(l.subPixelPrecisionBits), 8},
        {"subTexelPrecisionBits", double(l.subTexelPrecisionBits), 8},
        {"mipmapPrecisionBits", double(l.mipmapPrecisionBits), 6},
        {"maxDrawIndexedIndexValue", double(l.maxDrawIndexedIndexValue), 4294967295.0},
        {"maxDrawIndirectCount", double(l.maxDrawIndirectCount), 4294967295.0},
        {"maxSamplerLodBias", double(l.maxSamplerLodBias), 14.0},
        {"maxSamplerAnisotropy", double(l.maxSamplerAnisotropy), 16.0},
        {"maxViewports", double(l.maxViewports), 1},
        {"maxViewportDimensions[0]", double(l.maxViewportDimensions[0]), 8192},
        {"maxViewportDimensions[1]", double(l.maxViewportDimensions[1]), 8192},
        {"viewportBoundsRange[0]", double(l.viewportBoundsRange[0]), -16384.0},
        {"viewportBoundsRange[1]", double(l.viewportBoundsRange[1]), 16383.0},
        {"viewportSubPixelBits", double(l.viewportSubPixelBits), 0},
        {"minMemoryMapAlignment", double(l.minMemoryMapAlignment), 64},
        {"minTexelBufferOffsetAlignment", double(l.minTexelBufferOffsetAlignment), 256},
        {"minUniformBufferOffsetAlignment", double(l.minUniformBufferOffsetAlignment), 16},
        {"minStorageBufferOffsetAlignment", double(l.minStorageBufferOffsetAlignment), 256},
        {"minTexelOffset", double(l.minTexelOffset), -8},
        {"maxTexelOffset", double(l.maxTexelOffset), 7},
        {"minTexelGatherOffset", double(l.minTexelGatherOffset), -8},
        {"maxTexelGatherOffset", double(l.maxTexelGatherOffset), 7},
        {"minInterpolationOffset", double(l.minInterpolationOffset), -0.5},
        {"maxInterpolationOffset", double(l.maxInterpolationOffset), 0.4375},
        {"subPixelInterpolationOffsetBits", double(l.subPixelInterpolationOffsetBits), 4},
        {"maxFramebufferWidth", double(l.maxFramebufferWidth), 8192},
        {"maxFramebufferHeight", double(l.maxFramebufferHeight), 8192},
        {"maxFramebufferLayers", double(l.maxFramebufferLayers), 256},
        {"framebufferColorSampleCounts", double(l.framebufferColorSampleCounts), 7},
        {"framebufferDepthSampleCounts", double(l.framebufferDepthSampleCounts), 7},
        {"framebufferStencilSampleCounts", double(l.framebufferStencilSampleCounts), 7},
        {"framebufferNoAttachmentsSampleCounts", double(l.framebufferNoAttachmentsSampleCounts), 7},
        {"maxColorAttachments", double(l.maxColorAttachments), 8},
        {"sampledImageColorSampleCounts", double(l.sampledImageColorSampleCounts), 7},
        {"sampledImageIntegerSampleCounts", double(l.sampledImageIntegerSampleCounts), 7},
        {"sampledImageDepthSampleCounts", double(l.sampledImageDepthSampleCounts), 7},
        {"sampledImageStencilSampleCounts", double(l.sampledImageStencilSampleCounts), 7},
        {"storageImageSampleCounts", double(l.storageImageSampleCounts), 1},
        {"maxSampleMaskWords", double(l.maxSampleMaskWords), 1},
        {"timestampComputeAndGraphics", double(l.timestampComputeAndGraphics), 1},
        {"timestampPeriod bits", double(std::bit_cast<uint32_t>(l.timestampPeriod)), double(0x4402351F)},
        {"maxClipDistances", double(l.maxClipDistances), 8},
        {"maxCullDistances", double(l.maxCullDistances), 8},
        {"maxCombinedClipAndCullDistances", double(l.maxCombinedClipAndCullDistances), 8},
        {"discreteQueuePriorities", double(l.discreteQueuePriorities), 2},
        {"pointSizeRange[0]", double(l.pointSizeRange[0]), 1.0},
        {"pointSizeRange[1]", double(l.pointSizeRange[1]), 1024.0},
        {"lineWidthRange[0]", double(l.lineWidthRange[0]), 1.0},
        {"lineWidthRange[1] bits", double(std::bit_cast<uint32_t>(l.lineWidthRange[1])), double(0x457FFF0A)},
        {"pointSizeGranularity", double(l.pointSizeGranularity), 0.125},
        {"lineWidthGranularity", double(l.lineWidthGranularity), 0.125},
        {"strictLines", double(l.strictLines), 1},
        {"standardSampleLocations", double(l.standardSampleLocations), 1},
        {"optimalBufferCopyOffsetAlignment", double(l.optimalBufferCopyOffsetAlignment), 512},
        {"optimalBufferCopyRowPitchAlignment", double(l.optimalBufferCopyRowPitchAlignment), 512},
        {"nonCoherentAtomSize", double(l.nonCoherentAtomSize), 64},
        {"residencyStandard2DBlockShape", double(p.sparseProperties.residencyStandard2DBlockShape), 1},
        {"residencyStandard2DMultisampleBlockShape", double(p.sparseProperties.residencyStandard2DMultisampleBlockShape), 1},
        {"residencyStandard3DBlockShape", double(p.sparseProperties.residencyStandard3DBlockShape), 0},
        {"residencyAlignedMipSize", double(p.sparseProperties.residencyAlignedMipSize), 0},
        {"residencyNonResidentStrict", double(p.sparseProperties.residencyNonResidentStrict), 0},
    };
    // EXPECT instead of ASSERT lets the loop go on after a mismatch, so one run names each limit
    // that differs.
    for (const Row& row : rows) {
        EXPECT_EQ(row.actual, row.expected) << row.name;
    }
}

// Sends one chain through the query and checks that each structure in it is found and filled
// wherever it stands. The chain is built from its tail: props leads to m4, cluster, v13, v12, id
// and finally driver, so a walk that stopped early would leave the driver structure unfilled.
TEST_F(PhysicalDeviceTest, ChainedPropertyStructures)
{
    VkPhysicalDeviceDriverProperties driver{};
    driver.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES;
    // Filling the name with a visible letter shows below how far the driver writes: the string and
    // its terminator take 12 bytes and index 12 keeps its x.
    std::memset(driver.driverName, 'x', sizeof(driver.driverName));
    VkPhysicalDeviceIDProperties id{};
    id.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
    id.pNext = &driver;
    VkPhysicalDeviceVulkan12Properties v12{};
    v12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_PROPERTIES;
    v12.pNext = &id;
    VkPhysicalDeviceVulkan13Properties v13{};
    v13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_PROPERTIES;
    v13.pNext = &v12;
    // Preset to a number the driver would not report, so that the check below can tell a skipped
    // member from a written one. The same limit is reported through the maintenance 4 structure
    // instead.
    v13.maxBufferSize = 1234;
    VkPhysicalDeviceClusterCullingShaderPropertiesQORVIX cluster{};
    cluster.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CLUSTER_CULLING_SHADER_PROPERTIES_QORVIX;
    cluster.pNext = &v13;
    VkPhysicalDeviceMaintenance4Properties m4{};
    m4.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_PROPERTIES;
    m4.pNext = &cluster;
    VkPhysicalDeviceProperties2 props{};
    props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    props.pNext = &m4;
    vkGetPhysicalDeviceProperties2(m_gpu, &props);

    // The driver ID is compared by its number, hence the cast to the enumeration.
    EXPECT_EQ(driver.driverID, static_cast<VkDriverId>(9));
    EXPECT_STREQ(driver.driverName, "Orvanta 520");
    EXPECT_EQ(driver.driverName[12], 'x');
    EXPECT_STREQ(driver.driverInfo, "Z4N0");
    EXPECT_EQ(driver.conformanceVersion.major, 1);
    EXPECT_EQ(driver.conformanceVersion.minor, 2);
    EXPECT_EQ(driver.conformanceVersion.subminor, 3);
    EXPECT_EQ(driver.conformanceVersion.patch, 2);
    // The device UUID is simply the byte sequence 0 to 15, and the driver UUID is a one followed
    // by fifteen zeros. RemainingChainedPropertyStructures checks bytes of the same two values
    // through the 1.1 structure.
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(id.deviceUUID[i], i);
        EXPECT_EQ(id.driverUUID[i], i == 0 ? 1 : 0);
    }
    EXPECT_EQ(id.deviceLUIDValid, VK_FALSE);
    // The 1.2 structure repeats facts that also have structures of their own. Name, resource limit
    // and sample counts must agree with those, since an application may read either.
    EXPECT_STREQ(v12.driverName, "Orvanta 520");
    EXPECT_EQ(v12.maxTimelineSemaphoreValueDifference, UINT64_MAX);
    EXPECT_EQ(v12.maxPerStageUpdateAfterBindResources, 2000016u);
    EXPECT_EQ(v12.framebufferIntegerColorSampleCounts, 7u);
    EXPECT_EQ(v12.shaderDenormFlushToZeroFloat32, VK_TRUE);
    EXPECT_EQ(v12.shaderDenormFlushToZeroFloat16, VK_FALSE);
    EXPECT_EQ(v13.minSubgroupSize, 32u);
    // 0x30 combines the fragment bit 0x10 and the compute bit 0x20.
    EXPECT_EQ(v13.requiredSubgroupSizeStages, 0x30u);
    EXPECT_EQ(v13.maxInlineUniformTotalSize, 65536u);
    EXPECT_EQ(v13.uniformTexelBufferOffsetAlignmentBytes, 256u);
    EXPECT_EQ(v13.maxBufferSize, 1234u) << "maxBufferSize of the 1.3 structure is left alone";
    EXPECT_EQ(cluster.indirectBufferOffsetAlignment, 32u);
    // This is 4 GiB less 64 KiB, just below what 32 bits can hold.
    EXPECT_EQ(m4.maxBufferSize, 0xFFFF0000u);
}

// Samples the core features and then a chain in which some members start as true although the
// device lacks them. The query must overwrite these with false, not merely set the supported ones.
TEST_F(PhysicalDeviceTest, FeaturesAndChainedFeatureStructures)
{
    VkPhysicalDeviceFeatures f;
    // 0x5A5A5A5A is neither VK_TRUE nor VK_FALSE, so a feature the driver leaves unwritten fails
    // both kinds of check.
    std::memset(&f, 0x5A, sizeof(f));
    vkGetPhysicalDeviceFeatures(m_gpu, &f);
    EXPECT_EQ(f.independentBlend, VK_TRUE);
    EXPECT_EQ(f.geometryShader, VK_TRUE);
    EXPECT_EQ(f.tessellationShader, VK_TRUE);
    EXPECT_EQ(f.logicOp, VK_FALSE);
    EXPECT_EQ(f.shaderInt64, VK_FALSE);
    EXPECT_EQ(f.sparseResidencyAliased, VK_TRUE);
    EXPECT_EQ(f.inheritedQueries, VK_FALSE);

    // Transform feedback is offered with one stream: capture, no geometry
    // streams.
    VkPhysicalDeviceTransformFeedbackFeaturesEXT xfb{};
    xfb.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TRANSFORM_FEEDBACK_FEATURES_EXT;
    // The opposite of the expected answer, so the false read back at the end can only come from
    // the driver.
    xfb.geometryStreams = VK_TRUE;
    VkPhysicalDevicePipelineCreationCacheControlFeatures cacheControl{};
    cacheControl.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PIPELINE_CREATION_CACHE_CONTROL_FEATURES;
    cacheControl.pNext = &xfb;
    VkPhysicalDeviceVulkan13Features v13{};
    v13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    v13.pNext = &cacheControl;
    // Also preset to the wrong answer. The device reports the feature as absent, while
    // EnableFeatures accepts a request for it, as EnableFeaturesRefusesOnlyWhatTheDeviceLacks
    // shows.
    v13.dynamicRendering = VK_TRUE;
    VkPhysicalDeviceVulkan12Features v12{};
    v12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    v12.pNext = &v13;
    VkPhysicalDeviceFeatures2 f2{};
    f2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    f2.pNext = &v12;
    // A single call fills the 1.2 and 1.3 structures as well as the two extension structures
    // behind them.
    vkGetPhysicalDeviceFeatures2(m_gpu, &f2);
    EXPECT_EQ(v12.timelineSemaphore, VK_TRUE);
    EXPECT_EQ(v12.shaderOutputViewportIndex, VK_FALSE);
    EXPECT_EQ(v12.shaderOutputLayer, VK_TRUE);
    EXPECT_EQ(v13.dynamicRendering, VK_FALSE);
    EXPECT_EQ(v13.synchronization2, VK_TRUE);
    EXPECT_EQ(v13.maintenance4, VK_FALSE);
    // The cache-control flags work, so the feature reads true in both places.
    EXPECT_EQ(v13.pipelineCreationCacheControl, VK_TRUE);
    EXPECT_EQ(cacheControl.pipelineCreationCacheControl, VK_TRUE);
    EXPECT_EQ(xfb.transformFeedback, VK_TRUE);
    EXPECT_EQ(xfb.geometryStreams, VK_FALSE);
}

// A structure of type S, cleared, with its type and the next one of the
// chain.
template <typename S>
S Chained(VkStructureType type, void* next)
{
    // Clearing gives a skipped member the value zero, which a check for false or zero could not
    // tell from an answer. Tests therefore preset such members to something else after this call.
    // The structure keeps only a pointer to the next one, so the caller must keep that one alive
    // until the query has run.
    S s{};
    s.sType = type;
    s.pNext = next;
    return s;
}

// Checks the core feature set in both directions. Whatever is in the list must read true and
// whatever is not must read false, and device creation must then agree with the report. Offering a
// new feature means adding it to this list.
TEST_F(PhysicalDeviceTest, CoreFeaturesAreExactlyTheListedOnes)
{
    // Starts all false, so a member missing from the list below is expected to be absent. The
    // pointers name members and not positions, which keeps the list independent of the order in
    // the Vulkan header.
    VkPhysicalDeviceFeatures expected{};
    for (VkBool32* member : {&expected.robustBufferAccess, &expected.fullDrawIndexUint32, &expected.imageCubeArray,
                             &expected.independentBlend, &expected.tessellationShader,
                             &expected.sampleRateShading, &expected.multiDrawIndirect,
                             &expected.drawIndirectFirstInstance, &expected.depthClamp, &expected.depthBiasClamp,
                             &expected.geometryShader,
                             &expected.fillModeNonSolid, &expected.depthBounds, &expected.wideLines,
                             &expected.largePoints, &expected.alphaToOne, &expected.samplerAnisotropy,
                             &expected.textureCompressionETC2, &expected.textureCompressionASTC_LDR,
                             &expected.occlusionQueryPrecise, &expected.fragmentStoresAndAtomics,
                             &expected.shaderImageGatherExtended,
                             &expected.shaderStorageImageExtendedFormats,
                             &expected.shaderStorageImageReadWithoutFormat,
                             &expected.shaderStorageImageWriteWithoutFormat,
                             &expected.shaderUniformBufferArrayDynamicIndexing,
                             &expected.shaderSampledImageArrayDynamicIndexing,
                             &expected.shaderStorageBufferArrayDynamicIndexing,
                             &expected.shaderStorageImageArrayDynamicIndexing, &expected.shaderClipDistance,
                             &expected.shaderCullDistance, &expected.shaderInt16, &expected.shaderResourceResidency,
                             &expected.sparseBinding, &expected.sparseResidencyBuffer,
                             &expected.sparseResidencyImage2D, &expected.sparseResidencyImage3D,
                             &expected.sparseResidency2Samples, &expected.sparseResidency4Samples,
                             &expected.sparseResidencyAliased}) {
        *member = VK_TRUE;
    }
    VkPhysicalDeviceFeatures actual;
    std::memset(&actual, 0x5A, sizeof(actual));
    vkGetPhysicalDeviceFeatures(m_gpu, &actual);
    // VkPhysicalDeviceFeatures consists of VkBool32 members only, so it can be walked as an array.
    // The index printed on failure is the position in the header: 0 is robustBufferAccess and 8 is
    // logicOp.
    const auto* want = reinterpret_cast<const VkBool32*>(&expected);
    const auto* got = reinterpret_cast<const VkBool32*>(&actual);
    for (size_t i = 0; i < sizeof(expected) / sizeof(VkBool32); ++i) {
        EXPECT_EQ(got[i], want[i]) << "member " << i;
    }

    // Device creation refuses each member the device does not report.
    const auto* gpu = Core::ApiObjectCast<Core::PhysicalDevice*>(m_gpu);
    // Each round requests exactly one feature, so a wrong result points at one member. At index 0,
    // robustBufferAccess is in the list and the call succeeds; at index 8, logicOp is not, and the
    // call must return VK_ERROR_FEATURE_NOT_PRESENT.
    for (size_t i = 0; i < sizeof(expected) / sizeof(VkBool32); ++i) {
        VkPhysicalDeviceFeatures request{};
        reinterpret_cast<VkBool32*>(&request)[i] = VK_TRUE;
        EXPECT_EQ(gpu->EnableFeatures(&request, nullptr),
                  want[i] == VK_TRUE ? VK_SUCCESS : VK_ERROR_FEATURE_NOT_PRESENT)
            << "member " << i;
    }
}

// Covers the property structures that ChainedPropertyStructures leaves out, linked into one long
// chain. Each structure points to the one declared before it, so the declarations must keep this
// order, and the walk runs from the last declared back to m3.
TEST_F(PhysicalDeviceTest, RemainingChainedPropertyStructures)
{
    auto m3 = Chained<VkPhysicalDeviceMaintenance3Properties>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES, nullptr);
    auto multiview = Chained<VkPhysicalDeviceMultiviewProperties>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MULTIVIEW_PROPERTIES, &m3);
    auto clipping = Chained<VkPhysicalDevicePointClippingProperties>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_POINT_CLIPPING_PROPERTIES, &multiview);
    // The expected behaviour, ALL_CLIP_PLANES, has the value zero and would pass on a merely
    // cleared structure. Presetting the other value makes the check depend on the driver's write.
    clipping.pointClippingBehavior = VK_POINT_CLIPPING_BEHAVIOR_USER_CLIP_PLANES_ONLY;
    auto protectedMemory = Chained<VkPhysicalDeviceProtectedMemoryProperties>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROTECTED_MEMORY_PROPERTIES, &clipping);
    // Preset to true because false is expected; a cleared member would prove nothing.
    protectedMemory.protectedNoFault = VK_TRUE;
    auto subgroup = Chained<VkPhysicalDeviceSubgroupProperties>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES, &protectedMemory);
    auto resolve = Chained<VkPhysicalDeviceDepthStencilResolveProperties>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_STENCIL_RESOLVE_PROPERTIES, &subgroup);
    auto indexing = Chained<VkPhysicalDeviceDescriptorIndexingProperties>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_INDEXING_PROPERTIES, &resolve);
    auto floats = Chained<VkPhysicalDeviceFloatControlsProperties>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FLOAT_CONTROLS_PROPERTIES, &indexing);
    auto minmax = Chained<VkPhysicalDeviceSamplerFilterMinmaxProperties>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SAMPLER_FILTER_MINMAX_PROPERTIES, &floats);
    auto inlineBlocks = Chained<VkPhysicalDeviceInlineUniformBlockProperties>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_INLINE_UNIFORM_BLOCK_PROPERTIES, &minmax);
    auto v11 = Chained<VkPhysicalDeviceVulkan11Properties>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_PROPERTIES, &inlineBlocks);
    auto locations = Chained<VkPhysicalDeviceSampleLocationsPropertiesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SAMPLE_LOCATIONS_PROPERTIES_EXT, &v11);
    auto shadingRate = Chained<VkPhysicalDeviceFragmentShadingRatePropertiesKHR>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADING_RATE_PROPERTIES_KHR, &locations);
    auto xfb = Chained<VkPhysicalDeviceTransformFeedbackPropertiesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TRANSFORM_FEEDBACK_PROPERTIES_EXT, &shadingRate);
    // Expected to come back false, so it starts as true.
    xfb.transformFeedbackDraw = VK_TRUE;
    auto lines = Chained<VkPhysicalDeviceLineRasterizationPropertiesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_LINE_RASTERIZATION_PROPERTIES_EXT, &xfb);
    auto divisor = Chained<VkPhysicalDeviceVertexAttributeDivisorPropertiesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_ATTRIBUTE_DIVISOR_PROPERTIES_EXT, &lines);
    auto robustness = Chained<VkPhysicalDeviceRobustness2PropertiesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_PROPERTIES_EXT, &divisor);
    auto texel = Chained<VkPhysicalDeviceTexelBufferAlignmentProperties>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TEXEL_BUFFER_ALIGNMENT_PROPERTIES, &robustness);
    // Also starts as the opposite of the expected false.
    texel.storageTexelBufferOffsetSingleTexelAlignment = VK_TRUE;
    auto dot = Chained<VkPhysicalDeviceShaderIntegerDotProductProperties>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_INTEGER_DOT_PRODUCT_PROPERTIES, &texel);
    // Fills only from the first property member to the end of the structure. The type and next
    // pointer in front must survive, or the walk could neither recognise this structure nor reach
    // those behind it. The checks below take the first member and one near the end, both expected
    // false.
    std::memset(&dot.integerDotProduct8BitUnsignedAccelerated, 0x5A,
                sizeof(dot) - offsetof(VkPhysicalDeviceShaderIntegerDotProductProperties,
                                       integerDotProduct8BitUnsignedAccelerated));
    auto sizeControl = Chained<VkPhysicalDeviceSubgroupSizeControlProperties>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_PROPERTIES, &dot);
    auto timeline = Chained<VkPhysicalDeviceTimelineSemaphoreProperties>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_PROPERTIES, &sizeControl);
    auto props = Chained<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &timeline);
    vkGetPhysicalDeviceProperties2(m_gpu, &props);

    EXPECT_EQ(m3.maxPerSetDescriptors, 500000u);
    // 1 GiB, which the 1.1 structure must repeat further down.
    EXPECT_EQ(m3.maxMemoryAllocationSize, 0x40000000u);
    EXPECT_EQ(multiview.maxMultiviewViewCount, 6u);
    EXPECT_EQ(multiview.maxMultiviewInstanceIndex, 0xFFFFFFFFu);
    EXPECT_EQ(clipping.pointClippingBehavior, VK_POINT_CLIPPING_BEHAVIOR_ALL_CLIP_PLANES);
    EXPECT_EQ(protectedMemory.protectedNoFault, VK_FALSE);
    EXPECT_EQ(subgroup.subgroupSize, 64u);
    // 0x20 is the compute stage alone, while the 0xFF below sets the eight core operation bits
    // from basic to quad.
    EXPECT_EQ(subgroup.supportedStages, 0x20u);
    EXPECT_EQ(subgroup.supportedOperations, 0xFFu);
    EXPECT_EQ(subgroup.quadOperationsInAllStages, VK_FALSE);
    // Bit 0x1 is the mode that takes sample zero, the only one offered for depth and for stencil.
    EXPECT_EQ(resolve.supportedDepthResolveModes, 0x1u);
    EXPECT_EQ(resolve.supportedStencilResolveModes, 0x1u);
    EXPECT_EQ(indexing.maxUpdateAfterBindDescriptorsInAllPools, 0xFFFFFFFFu);
    EXPECT_EQ(indexing.robustBufferAccessUpdateAfterBind, VK_TRUE);
    EXPECT_EQ(indexing.maxPerStageDescriptorUpdateAfterBindInputAttachments, 8u);
    // The update-after-bind limits must follow the plain limits in PropertiesAndEveryLimit:
    // 2000016 resources per stage, 8 dynamic uniform buffers, 4 dynamic storage buffers and 500000
    // sampled images. A change to one table needs the same change in the other.
    EXPECT_EQ(indexing.maxPerStageUpdateAfterBindResources, 2000016u);
    EXPECT_EQ(indexing.maxDescriptorSetUpdateAfterBindUniformBuffersDynamic, 8u);
    EXPECT_EQ(indexing.maxDescriptorSetUpdateAfterBindStorageBuffersDynamic, 4u);
    EXPECT_EQ(indexing.maxDescriptorSetUpdateAfterBindSampledImages, 500000u);
    EXPECT_EQ(floats.denormBehaviorIndependence, VK_SHADER_FLOAT_CONTROLS_INDEPENDENCE_ALL);
    EXPECT_EQ(floats.roundingModeIndependence, VK_SHADER_FLOAT_CONTROLS_INDEPENDENCE_ALL);
    EXPECT_EQ(floats.shaderSignedZeroInfNanPreserveFloat16, VK_TRUE);
    EXPECT_EQ(floats.shaderRoundingModeRTEFloat32, VK_TRUE);
    EXPECT_EQ(floats.shaderRoundingModeRTZFloat32, VK_FALSE);
    EXPECT_EQ(minmax.filterMinmaxSingleComponentFormats, VK_TRUE);
    EXPECT_EQ(minmax.filterMinmaxImageComponentMapping, VK_TRUE);
    EXPECT_EQ(inlineBlocks.maxInlineUniformBlockSize, 65536u);
    EXPECT_EQ(inlineBlocks.maxDescriptorSetUpdateAfterBindInlineUniformBlocks, 64u);
    // From here the 1.1 structure must give the same answers as the separate structures above for
    // subgroup, point clipping, multiview and maintenance 3, and as the ID structure of the
    // earlier test.
    EXPECT_EQ(v11.deviceUUID[15], 15u);
    EXPECT_EQ(v11.driverUUID[0], 1u);
    EXPECT_EQ(v11.subgroupSupportedStages, 0x20u);
    EXPECT_EQ(v11.pointClippingBehavior, VK_POINT_CLIPPING_BEHAVIOR_ALL_CLIP_PLANES);
    EXPECT_EQ(v11.maxMultiviewViewCount, 6u);
    EXPECT_EQ(v11.maxMemoryAllocationSize, 0x40000000u);
    EXPECT_EQ(locations.sampleLocationSampleCounts, 0x7u);
    EXPECT_EQ(locations.maxSampleLocationGridSize.width, 1u);
    // With 4 subpixel bits a position moves in steps of one sixteenth, so the largest coordinate
    // below 1 is 15/16, or 0.9375. The range and the bit count must change together.
    EXPECT_EQ(locations.sampleLocationCoordinateRange[1], 0.9375f);
    EXPECT_EQ(locations.sampleLocationSubPixelBits, 4u);
    EXPECT_EQ(locations.variableSampleLocations, VK_TRUE);
    EXPECT_EQ(shadingRate.minFragmentShadingRateAttachmentTexelSize.width, 8u);
    EXPECT_EQ(shadingRate.maxFragmentShadingRateAttachmentTexelSize.height, 32u);
    EXPECT_EQ(shadingRate.maxFragmentSize.width, 4u);
    EXPECT_EQ(shadingRate.maxFragmentSizeAspectRatio, 2u);
    EXPECT_EQ(shadingRate.maxFragmentShadingRateCoverageSamples, 16u);
    EXPECT_EQ(shadingRate.maxFragmentShadingRateRasterizationSamples, VK_SAMPLE_COUNT_4_BIT);
    EXPECT_EQ(shadingRate.fragmentShadingRateWithConservativeRasterization, VK_FALSE);
    EXPECT_EQ(shadingRate.fragmentShadingRateStrictMultiplyCombiner, VK_TRUE);
    // One stream fits the feature report, where geometryStreams is false.
    EXPECT_EQ(xfb.maxTransformFeedbackStreams, 1u);
    EXPECT_EQ(xfb.maxTransformFeedbackBuffers, 4u);
    EXPECT_EQ(xfb.maxTransformFeedbackBufferSize, 0x10000000u);
    EXPECT_EQ(xfb.maxTransformFeedbackBufferDataStride, 512u);
    EXPECT_EQ(xfb.transformFeedbackDraw, VK_FALSE);
    EXPECT_EQ(lines.lineSubPixelPrecisionBits, 8u);
    EXPECT_EQ(divisor.maxVertexAttribDivisor, 1u);
    EXPECT_EQ(robustness.robustStorageBufferAccessSizeAlignment, 4u);
    EXPECT_EQ(robustness.robustUniformBufferAccessSizeAlignment, 16u);
    EXPECT_EQ(texel.storageTexelBufferOffsetAlignmentBytes, 256u);
    EXPECT_EQ(texel.storageTexelBufferOffsetSingleTexelAlignment, VK_FALSE);
    EXPECT_EQ(dot.integerDotProduct8BitUnsignedAccelerated, VK_FALSE);
    EXPECT_EQ(dot.integerDotProductAccumulatingSaturating64BitMixedSignednessAccelerated, VK_FALSE);
    EXPECT_EQ(sizeControl.minSubgroupSize, 32u);
    EXPECT_EQ(sizeControl.maxSubgroupSize, 64u);
    // The numbers fit together: a workgroup holds at most 512 invocations, and at the smallest
    // subgroup size of 32 that makes 16 subgroups.
    EXPECT_EQ(sizeControl.maxComputeWorkgroupSubgroups, 16u);
    EXPECT_EQ(sizeControl.requiredSubgroupSizeStages, 0x30u);
    EXPECT_EQ(timeline.maxTimelineSemaphoreValueDifference, UINT64_MAX);
}

// Exercises the check of requested features directly on the driver's object, without creating a
// device. Most steps reuse a structure that was just accepted and change one member, so a new
// result is due to that member.
TEST_F(PhysicalDeviceTest, EnableFeaturesRefusesOnlyWhatTheDeviceLacks)
{
    // Turns the public handle into the driver's own object, since EnableFeatures is not a Vulkan
    // entry point.
    const auto* gpu = Core::ApiObjectCast<Core::PhysicalDevice*>(m_gpu);

    VkPhysicalDeviceFeatures core{};
    core.independentBlend = VK_TRUE;
    EXPECT_EQ(gpu->EnableFeatures(&core, nullptr), VK_SUCCESS);
    // independentBlend stays requested, so one unsupported member is enough to refuse the whole
    // request.
    core.logicOp = VK_TRUE;
    EXPECT_EQ(gpu->EnableFeatures(&core, nullptr), VK_ERROR_FEATURE_NOT_PRESENT);
    core.logicOp = 2;  // only VK_TRUE counts as a request
    EXPECT_EQ(gpu->EnableFeatures(&core, nullptr), VK_SUCCESS);
    // Both arguments may be null, which stands for a request without features and succeeds.
    EXPECT_EQ(gpu->EnableFeatures(nullptr, nullptr), VK_SUCCESS);

    VkPhysicalDeviceVulkan11Features v11{};
    v11.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES;
    v11.multiview = VK_TRUE;
    EXPECT_EQ(gpu->EnableFeatures(nullptr, &v11), VK_SUCCESS);
    // The supported multiview member remains set, so the refusal comes from the geometry shader
    // variant alone.
    v11.multiviewGeometryShader = VK_TRUE;
    EXPECT_EQ(gpu->EnableFeatures(nullptr, &v11), VK_ERROR_FEATURE_NOT_PRESENT);

    VkPhysicalDeviceVulkan13Features v13{};
    v13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    v13.dynamicRendering = VK_TRUE;
    EXPECT_EQ(gpu->EnableFeatures(nullptr, &v13), VK_SUCCESS) << "the 1.3 structure is not checked";

    VkPhysicalDeviceClusterCullingShaderFeaturesQORVIX cluster{};
    cluster.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CLUSTER_CULLING_SHADER_FEATURES_QORVIX;
    // The accepted 1.3 structure stays in the chain behind this one. The first call shows that the
    // pair passes, so the refusal after the next change belongs to the cluster structure.
    cluster.pNext = &v13;
    EXPECT_EQ(gpu->EnableFeatures(nullptr, &cluster), VK_SUCCESS);
    cluster.multiviewClusterCullingShader = VK_TRUE;
    EXPECT_EQ(gpu->EnableFeatures(nullptr, &cluster), VK_ERROR_FEATURE_NOT_PRESENT);
    // The rule that only VK_TRUE is a request holds for chained structures too, not just for the
    // core ones.
    cluster.multiviewClusterCullingShader = 2;
    EXPECT_EQ(gpu->EnableFeatures(nullptr, &cluster), VK_SUCCESS);

    VkPhysicalDeviceVulkan12Features v12{};
    v12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    v12.bufferDeviceAddress = VK_TRUE;
    // Setting a supported feature at the end of the structure checks that the comparison stays in
    // step with the members up to the last; a shifted index would compare it with the wrong one.
    v12.vulkanMemoryModelAvailabilityVisibilityChains = VK_TRUE;  // the last member
    EXPECT_EQ(gpu->EnableFeatures(nullptr, &v12), VK_SUCCESS);
    // The feature query reports this member as false, so the request has to fail.
    v12.shaderOutputViewportIndex = VK_TRUE;
    EXPECT_EQ(gpu->EnableFeatures(nullptr, &v12), VK_ERROR_FEATURE_NOT_PRESENT);

    VkPhysicalDeviceTransformFeedbackFeaturesEXT xfb{};
    xfb.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TRANSFORM_FEEDBACK_FEATURES_EXT;
    xfb.transformFeedback = VK_TRUE;
    EXPECT_EQ(gpu->EnableFeatures(nullptr, &xfb), VK_SUCCESS);
    // Capture alone was accepted above. The device has a single stream, so asking for geometry
    // streams must be refused.
    xfb.geometryStreams = VK_TRUE;
    EXPECT_EQ(gpu->EnableFeatures(nullptr, &xfb), VK_ERROR_FEATURE_NOT_PRESENT);
}

// Checks the one queue family, the four memory types on their single heap, and the empty tool
// list, including how each count parameter is read and written back.
TEST_F(PhysicalDeviceTest, QueueFamilyAndMemory)
{
    uint32_t count = 0;
    // A null array asks only for the count, which the driver stores without using the zero passed
    // in.
    vkGetPhysicalDeviceQueueFamilyProperties(m_gpu, &count, nullptr);
    EXPECT_EQ(count, 1u);
    VkQueueFamilyProperties families[3] = {};
    // Offers more room than needed. The driver must lower the count from 3 to 1 and leave the
    // other entries alone, which the zero queue count of entry 1 confirms.
    count = 3;
    vkGetPhysicalDeviceQueueFamilyProperties(m_gpu, &count, families);
    EXPECT_EQ(count, 1u);
    // 0x1F sets the five lowest queue bits: graphics, compute, transfer, sparse binding and
    // protected.
    EXPECT_EQ(families[0].queueFlags, 0x1Fu);
    EXPECT_EQ(families[0].queueCount, 2u);
    EXPECT_EQ(families[0].timestampValidBits, 64u);
    EXPECT_EQ(families[0].minImageTransferGranularity.depth, 1u);
    EXPECT_EQ(families[1].queueCount, 0u);

    // The second form of the query returns the same family and also fills the structure chained
    // behind it. The four priorities run from low to realtime, so checking the first and the last
    // covers both ends.
    VkQueueFamilyGlobalPriorityPropertiesKHR priorities{};
    priorities.sType = VK_STRUCTURE_TYPE_QUEUE_FAMILY_GLOBAL_PRIORITY_PROPERTIES_KHR;
    VkQueueFamilyProperties2 family2{};
    family2.sType = VK_STRUCTURE_TYPE_QUEUE_FAMILY_PROPERTIES_2;
    family2.pNext = &priorities;
    count = 1;
    vkGetPhysicalDeviceQueueFamilyProperties2(m_gpu, &count, &family2);
    EXPECT_EQ(family2.queueFamilyProperties.queueCount, 2u);
    EXPECT_EQ(priorities.priorityCount, 4u);
    EXPECT_EQ(priorities.priorities[0], VK_QUEUE_GLOBAL_PRIORITY_LOW_KHR);
    EXPECT_EQ(priorities.priorities[3], VK_QUEUE_GLOBAL_PRIORITY_REALTIME_KHR);

    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(m_gpu, &memory);
    ASSERT_EQ(memory.memoryTypeCount, 4u);
    // In Vulkan's property bits, 0x7 is device-local, host-visible and coherent, 0xB is
    // device-local, host-visible and cached, and 0x11 is device-local and lazily allocated. The
    // order matters because applications name a memory type by its index.
    const uint32_t flags[4] = {0x7, 0xB, 0x7, 0x11};
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(memory.memoryTypes[i].propertyFlags, flags[i]);
        EXPECT_EQ(memory.memoryTypes[i].heapIndex, 0u);
    }
    EXPECT_EQ(memory.memoryHeapCount, 1u);
    EXPECT_EQ(memory.memoryHeaps[0].flags, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT);
    // The size is compared with the driver's own figure instead of a constant, since it depends on
    // the kernel device. PhysicalDeviceFacts checks the actual numbers.
    EXPECT_EQ(memory.memoryHeaps[0].size, Core::ApiObjectCast<Core::PhysicalDevice*>(m_gpu)->GetMemorySize());

    // Starts at 9 so that the zero afterwards must have been written by the driver. A null count
    // pointer is answered with an error code instead of being written through.
    count = 9;
    EXPECT_EQ(vkGetPhysicalDeviceToolProperties(m_gpu, &count, nullptr), VK_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(vkGetPhysicalDeviceToolProperties(m_gpu, nullptr, nullptr), VK_ERROR_OUT_OF_HOST_MEMORY);
}

// Checks the lists of layers and extensions, above all that the extension rows keep their order
// and that an array too short by one is filled only as far as it reaches.
TEST_F(PhysicalDeviceTest, DeviceLayersAndExtensions)
{
    uint32_t count = 0;
    EXPECT_EQ(vkEnumerateDeviceLayerProperties(m_gpu, &count, nullptr), VK_SUCCESS);
    EXPECT_EQ(count, 1u) << "the instance enabled the placeholder layer";
    VkLayerProperties layer{};
    EXPECT_EQ(vkEnumerateDeviceLayerProperties(m_gpu, &count, &layer), VK_SUCCESS);
    EXPECT_STREQ(layer.layerName, "dummy");
    // 0x400000 is a one shifted left by 22, which is version 1.0.0 in Vulkan's packing.
    EXPECT_EQ(layer.specVersion, 0x400000u);

    EXPECT_EQ(vkEnumerateDeviceExtensionProperties(m_gpu, nullptr, &count, nullptr), VK_SUCCESS);
    // The rows whose commands are placeholders are withheld; the others
    // keep their table order, the window system's two rows last.
    ASSERT_EQ(count, 64u);
    std::vector<VkExtensionProperties> all(64);
    EXPECT_EQ(vkEnumerateDeviceExtensionProperties(m_gpu, nullptr, &count, all.data()), VK_SUCCESS);
    // The checked positions cover the start, the middle and the end of the table. A row added,
    // withheld or moved shifts those after it, so the indices and the total of 64 have to be
    // updated together.
    EXPECT_STREQ(all[0].extensionName, "VK_KHR_driver_properties");
    EXPECT_STREQ(all[1].extensionName, "VK_KHR_draw_indirect_count");
    EXPECT_STREQ(all[2].extensionName, "VK_EXT_sample_locations");
    EXPECT_STREQ(all[3].extensionName, "VK_EXT_index_type_uint8");
    EXPECT_STREQ(all[4].extensionName, "VK_EXT_conditional_rendering");
    EXPECT_STREQ(all[50].extensionName, "VK_QORVIX_subpass_shading");
    EXPECT_EQ(all[50].specVersion, 2u);
    EXPECT_STREQ(all[58].extensionName, "VK_QORVIX_partial_update");
    EXPECT_STREQ(all[59].extensionName, "VK_EXT_pipeline_creation_feedback");
    EXPECT_EQ(all[59].specVersion, 1u);
    EXPECT_STREQ(all[60].extensionName, "VK_EXT_pipeline_creation_cache_control");
    EXPECT_EQ(all[60].specVersion, 3u);
    EXPECT_STREQ(all[61].extensionName, "VK_EXT_transform_feedback");
    EXPECT_EQ(all[61].specVersion, 1u);
    EXPECT_STREQ(all[62].extensionName, "VK_KHR_swapchain");
    EXPECT_EQ(all[62].specVersion, 70u);
    EXPECT_STREQ(all[63].extensionName, "VK_KHR_external_memory_fd");

    std::vector<VkExtensionProperties> short1(64);
    // One slot less than needed. The driver must return VK_INCOMPLETE, fill indices 0 to 62 and
    // leave index 63 cleared, so the last row, VK_KHR_external_memory_fd, is the one that falls
    // away.
    count = 63;
    EXPECT_EQ(vkEnumerateDeviceExtensionProperties(m_gpu, nullptr, &count, short1.data()), VK_INCOMPLETE);
    EXPECT_EQ(count, 63u);
    EXPECT_STREQ(short1[62].extensionName, "VK_KHR_swapchain");
    EXPECT_EQ(short1[63].extensionName[0], '\0');

    // An unknown layer name is not an error here: the call succeeds and replaces the earlier 63
    // with a count of zero.
    EXPECT_EQ(vkEnumerateDeviceExtensionProperties(m_gpu, "VK_LAYER_other", &count, nullptr), VK_SUCCESS);
    EXPECT_EQ(count, 0u);
}

}  // namespace

namespace {

// An instance made straight through the driver, and its one GPU.  Callers
// wrap it in ASSERT_NO_FATAL_FAILURE.
void CreateInstanceAndGpu(CountingAllocator& allocator, VkInstance& instance, VkPhysicalDevice& gpu)
{
    // The function returns nothing because the ASSERT macros leave it with a plain return. That
    // return ends only this helper, which is why the caller needs the wrapper to stop as well.
    const TestSupport::InstanceCreateInfo info;
    ASSERT_EQ(vkCreateInstance(&info.info, &allocator.callbacks, &instance), VK_SUCCESS);
    uint32_t count = 1;
    ASSERT_EQ(vkEnumeratePhysicalDevices(instance, &count, &gpu), VK_SUCCESS);
}

// The GPU description is read once, at instance creation, from the kernel
// device; without one every fact is zero but the register budget.
TEST(PhysicalDeviceFacts, ReadFromTheKernelDeviceOrZeroWithoutIt)
{
    // One setting of the kernel device with the facts expected from it.
    struct Case {
        const char* device;  // KREL_DEVICE, null: unset
        uint32_t deviceID;
        uint64_t heapSize;
        uint32_t euNums;
        uint32_t coreNums;
        uint32_t gpcNums;
    };
    // The first row is the run without a device, where the facts are zero. The second is the
    // emulated device, whose heap of 0x100000000 bytes is 4 GiB.
    const Case cases[] = {
        {nullptr, 0, 0, 0, 0, 0},
        {"emulated", 0x10001000u, 0x100000000ULL, 0x800, 1, 11},
    };
    for (const Case& c : cases) {
        // Must come before the instance is created, because the facts are read at that moment and
        // a later change would not reach this GPU. A new object in each round keeps the cases
        // apart.
        const TestSupport::ScopedKrelDevice device(c.device);
        CountingAllocator allocator;
        VkInstance instance = VK_NULL_HANDLE;
        VkPhysicalDevice gpu = VK_NULL_HANDLE;
        ASSERT_NO_FATAL_FAILURE(CreateInstanceAndGpu(allocator, instance, gpu));

        VkPhysicalDeviceProperties props{};
        vkGetPhysicalDeviceProperties(gpu, &props);
        VkPhysicalDeviceMemoryProperties memory{};
        vkGetPhysicalDeviceMemoryProperties(gpu, &memory);
        const auto* object = Core::ApiObjectCast<Core::PhysicalDevice*>(gpu);
        // The device name may be null, so the messages need a substitute to tell the first case
        // from the second.
        const char* label = c.device != nullptr ? c.device : "no device";
        EXPECT_EQ(props.deviceID, c.deviceID) << label;
        EXPECT_EQ(memory.memoryHeaps[0].size, c.heapSize) << label;
        EXPECT_EQ(object->GetEuNums(), c.euNums) << label;
        EXPECT_EQ(object->GetCoreNums(), c.coreNums) << label;
        EXPECT_EQ(object->GetAllGpcNums(), c.gpcNums) << label;
        // The register budget is 0x8000 in both cases, so it has no column in the table.
        EXPECT_EQ(object->GetMaxRegisters(), 0x8000u) << label;

        // Destroys the instance inside the loop, so a leak is reported with the case that caused
        // it.
        vkDestroyInstance(instance, &allocator.callbacks);
        EXPECT_EQ(allocator.LiveCount(), 0u) << label;
    }
}

// The super cache's directory is made when a physical device starts, but
// only while the compiler uses the cache: under the default, where it is
// dormant, nothing is created in the shared temporary directory.
TEST(PhysicalDeviceSuperCache, ADormantCacheCreatesNoDirectory)
{
    // A writable array and not a string literal, because mkdtemp replaces the six X characters in
    // place with the name it has chosen.
    char pattern[] = "/tmp/krel_suc_start_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    // The three strings live outside the loop because the hooks hold plain pointers into them. The
    // slash belongs to the prefix, since the path below is built by joining the program name
    // directly to it.
    const std::string prefix = root + "/";
    const std::string preset = root + "/preset";
    // The order matters: the dormant case runs first, while the root is still empty, because its
    // check demands an empty root and the second case leaves a directory behind. A null inUse
    // keeps the compiler's default, and the lambda captures nothing, so it converts to a plain
    // function pointer.
    const struct {
        const char* name;
        bool (*inUse)();
        bool made;
    } cases[] = {
        {"the compiler's default", nullptr, false},
        {"in use", [] { return true; }, true},
    };
    for (const auto& c : cases) {
        // Adds the case name to failures in this round, including those reported from within
        // CreateInstanceAndGpu.
        SCOPED_TRACE(c.name);
        SuperCacheTesting::Hooks hooks;
        hooks.tmpPrefix = prefix.c_str();
        hooks.systemPrefix = "/nonexistent/system/";
        hooks.presetPath = preset.c_str();
        hooks.inUse = c.inUse;
        // The hooks must be installed before the instance is created, since the directory is made
        // when the physical device starts.
        SuperCacheTesting::Reset(hooks);
        const TestSupport::ScopedKrelDevice device("emulated");
        CountingAllocator allocator;
        VkInstance instance = VK_NULL_HANDLE;
        VkPhysicalDevice gpu = VK_NULL_HANDLE;
        ASSERT_NO_FATAL_FAILURE(CreateInstanceAndGpu(allocator, instance, gpu));
        vkDestroyInstance(instance, &allocator.callbacks);

        // For a program named tests this gives the temporary root followed by
        // /tests/code_cache/super_cache. The program name is the short one from the C library,
        // without its directory.
        const std::string dir = prefix + program_invocation_short_name + "/code_cache/super_cache";
        struct stat st {};
        EXPECT_EQ(stat(dir.c_str(), &st) == 0, c.made);
        if (c.made) {
            // The mask drops the file type bits and leaves the permissions. 0700 means that only
            // the owner can read, write or enter the cache directory.
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        } else {
            // Looking at the root itself also catches a parent directory made on the way, which
            // the missing final path alone would not show.
            EXPECT_TRUE(std::filesystem::is_empty(root)) << "nothing made at all";
        }
        // The ready state must agree with what is on disk, and it is still readable after the
        // instance is gone.
        EXPECT_EQ(SuperCacheIsReady(), c.made);
    }
    // Puts the default hooks back before the strings go out of scope, as the installed ones point
    // into them and later tests in this process share the same state.
    SuperCacheTesting::Reset(SuperCacheTesting::Hooks{});
    // With an error code, a failed removal does not throw, so cleaning up cannot turn a passed
    // test into a failure.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace
