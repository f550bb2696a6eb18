/*
 * Answers an application's questions about the physical device (properties, limits, features,
 * queues, memory, layers and extensions) and checks the features it asks to enable. Most answers
 * are constants; the device id, core mask and memory size come from the driver facts that Init
 * reads, so Init must run before the queries. Property and feature queries fill the core structure
 * first and then walk the pNext chain, choosing a filler by sType and leaving unknown structures
 * untouched. The feature check runs the same fillers as the feature query, so what is reported and
 * what is accepted come from one table.
 */
#include "umd/vulkan/device/physical_device.h"

#include <cstring>

#include "umd/desc/svd_cfd.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/core/sha1.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/common/vulkan_qorvix.h"
#include "umd/vulkan/common/extension_record.h"
#include "umd/vulkan/common/out_array.h"
#include "umd/vulkan/device/feature_rows.inc"
#include "umd/vulkan/shader/cache/super_cache.h"
#include "umd/wsi/wsi.h"

namespace Core {

namespace {

// The GPU maker's PCI vendor id.
constexpr uint32_t GPU_VENDOR_ID = 0x1D17;
// VkPhysicalDeviceFeatures holds nothing but VkBool32 members, so its size divided by four is the
// member count: 220 / 4 = 55. EnableFeatures relies on this to treat the structure as an array.
constexpr uint32_t PHYSICAL_DEVICE_FEATURE_COUNT = sizeof(VkPhysicalDeviceFeatures) / sizeof(VkBool32);
// Reported both as the device name and as the driver name. The copies take sizeof, so the
// terminating zero goes with the text: 11 characters, 12 bytes.
constexpr char DEVICE_NAME[] = "Orvanta 520";
constexpr char DRIVER_INFO[] = "Z4N0";
// The two tags are the whole input of the hash behind driverVersion and pipelineCacheUUID.
// Changing either one changes both values, and applications then see their saved pipeline caches
// as belonging to another driver.
constexpr char HASH_PLATFORM[] = "K7X1";
constexpr char HASH_BUILD[] = "DRV-2.7.1-b0417";

// Values that the core limits, the Vulkan 1.1/1.2/1.3 property structures
// and the individual property structures report alike: each is set here
// once, and every structure that reports it reads it from here.
constexpr uint32_t PER_STAGE_DESCRIPTORS = 500000;
// Equals 4 * 500000 + 8 + 8: uniform buffers, storage buffers, sampled images and storage images
// at their per-stage limit, then the 8 input attachments and 8 color attachments. Keep the sum in
// step when one of those limits changes.
constexpr uint32_t PER_STAGE_RESOURCES = 2000016;
constexpr uint32_t INPUT_ATTACHMENTS = 8;
constexpr uint32_t DYNAMIC_UNIFORM_BUFFERS = 8;
constexpr uint32_t DYNAMIC_STORAGE_BUFFERS = 4;
// Framebuffer, sampled image and sample location answers share this mask. It agrees with the core
// features, where sparse residency is reported for 2 and 4 samples but not for 8 or 16.
constexpr VkSampleCountFlags SAMPLE_COUNTS = VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_2_BIT | VK_SAMPLE_COUNT_4_BIT;
constexpr VkDeviceSize TEXEL_BUFFER_OFFSET_ALIGNMENT = 256;
constexpr uint32_t SUBGROUP_SIZE = 64;
constexpr VkShaderStageFlags SUBGROUP_STAGES = VK_SHADER_STAGE_COMPUTE_BIT;
// Sets the low eight bits of VkSubgroupFeatureFlagBits, which run from basic to quad operations.
constexpr VkSubgroupFeatureFlags SUBGROUP_OPERATIONS = 0xFF;
constexpr VkBool32 SUBGROUP_QUAD_IN_ALL_STAGES = VK_FALSE;
constexpr uint32_t MAX_MULTIVIEW_VIEWS = 6;
constexpr uint32_t MAX_MULTIVIEW_INSTANCE_INDEX = 0xFFFFFFFFu;
// 1 GiB, reported through the maintenance3 structure and the Vulkan 1.1 structure alike.
constexpr VkDeviceSize MAX_MEMORY_ALLOCATION_SIZE = 0x40000000;
constexpr uint32_t INLINE_UNIFORM_BLOCK_SIZE = 65536;
constexpr uint32_t INLINE_UNIFORM_BLOCKS = 64;

// Listed from lowest to highest, since Vulkan wants the reported priorities as an ascending
// sequence. The number of entries is repeated as priorityCount in GetQueueFamilyProperties, so the
// two must change together.
constexpr VkQueueGlobalPriorityKHR kGlobalPriorities[4] = {
    VK_QUEUE_GLOBAL_PRIORITY_LOW_KHR,
    VK_QUEUE_GLOBAL_PRIORITY_MEDIUM_KHR,
    VK_QUEUE_GLOBAL_PRIORITY_HIGH_KHR,
    VK_QUEUE_GLOBAL_PRIORITY_REALTIME_KHR,
};

// Every feature structure is the two-member header followed by VkBool32
// members only.
constexpr size_t FEATURE_HEADER_SIZE = offsetof(VkPhysicalDevice16BitStorageFeatures, storageBuffer16BitAccess);

// Steps over sType and pNext and views the rest as an array of VkBool32. With 64-bit pointers the
// header is 4 bytes of sType, 4 of padding and 8 of pNext, so the members start at byte 16.
VkBool32* FeatureMembers(void* structure)
{
    return reinterpret_cast<VkBool32*>(static_cast<unsigned char*>(structure) + FEATURE_HEADER_SIZE);
}

const VkBool32* FeatureMembers(const void* structure)
{
    return reinterpret_cast<const VkBool32*>(static_cast<const unsigned char*>(structure) + FEATURE_HEADER_SIZE);
}

// Sets the first count members to one value and leaves the header alone, so the structure stays
// linked in its chain. The count must not exceed the number of VkBool32 members in S, because
// nothing here compares the two.
template <typename S>
void FillFeatureMembers(S& s, uint32_t count, VkBool32 value)
{
    // Stops the build if pNext does not end where the members are expected to start. It says
    // nothing about the types of the members that follow.
    static_assert(offsetof(S, pNext) + sizeof(void*) == FEATURE_HEADER_SIZE);
    VkBool32* members = FeatureMembers(&s);
    for (uint32_t i = 0; i < count; ++i) {
        members[i] = value;
    }
}

// One entry of the feature table. GetFeatures needs only the filler; EnableFeatures uses all three
// members.
struct FeatureRow {
    // Number of VkBool32 members after the header, used both as the fill length and as the compare
    // length.
    uint32_t memberCount;
    // When false, EnableFeatures does not compare the structure with the supported values, though
    // GetFeatures still fills it.
    bool checked;
    // Writes the supported values into a structure of the matching type. The pointer must address
    // the start of the structure, header included.
    void (*fill)(void* structure);
};

// The row of a feature structure type, or null for types the device does
// not answer.
const FeatureRow* FindFeatureRow(VkStructureType sType)
{
    // Switching on the plain number lets a row use a type value that is not an enumerator of
    // VkStructureType. Two rows with the same value would be duplicate case labels and fail to
    // compile.
    switch (static_cast<uint32_t>(sType)) {
// Each row becomes a case with its own static FeatureRow, so the returned pointer stays valid for
// the rest of the run. The filler first gives every counted member the default and then runs the
// exception statements on s; the other order would overwrite the exceptions.
#define KREL_FEATURE_ROW(st, S, count, dflt, chk, exceptions)          \
    case st: {                                                          \
        static const FeatureRow row = {count, chk, [](void* p) {        \
            S& s = *static_cast<S*>(p);                                 \
            FillFeatureMembers(s, count, dflt);                         \
            exceptions                                                  \
        }};                                                             \
        return &row;                                                    \
    }
        // Expands to the cases, so KREL_FEATURE_ROW has to be defined at this point and with these
        // parameters.
        KREL_FEATURE_ROWS
#undef KREL_FEATURE_ROW
        default:
            return nullptr;
    }
}

void FillCoreFeatures(VkPhysicalDeviceFeatures& f)
{
    // Clearing first makes every feature not named below read VK_FALSE, among them dualSrcBlend,
    // multiViewport, shaderFloat64 and shaderStorageImageMultisample. Several limits depend on
    // those being off.
    std::memset(&f, 0, sizeof(f));
    f.robustBufferAccess = VK_TRUE;
    // Goes with maxDrawIndexedIndexValue, which reports the full 32-bit range; without this
    // feature a lower value would be allowed there.
    f.fullDrawIndexUint32 = VK_TRUE;
    f.imageCubeArray = VK_TRUE;
    f.independentBlend = VK_TRUE;
    f.geometryShader = VK_TRUE;
    f.tessellationShader = VK_TRUE;
    // Both stages run through the draw emulation.  Point size in them reads
    // false: the emulation does not carry it.
    f.sampleRateShading = VK_TRUE;
    // Goes with maxDrawIndirectCount, which would have to be 1 if this feature were off.
    f.multiDrawIndirect = VK_TRUE;
    f.drawIndirectFirstInstance = VK_TRUE;
    f.depthClamp = VK_TRUE;
    f.depthBiasClamp = VK_TRUE;
    f.fillModeNonSolid = VK_TRUE;
    f.depthBounds = VK_TRUE;
    f.wideLines = VK_TRUE;
    f.largePoints = VK_TRUE;
    f.alphaToOne = VK_TRUE;
    f.samplerAnisotropy = VK_TRUE;
    f.textureCompressionETC2 = VK_TRUE;
    f.textureCompressionASTC_LDR = VK_TRUE;
    f.occlusionQueryPrecise = VK_TRUE;
    f.fragmentStoresAndAtomics = VK_TRUE;
    f.shaderImageGatherExtended = VK_TRUE;
    f.shaderStorageImageExtendedFormats = VK_TRUE;
    f.shaderStorageImageReadWithoutFormat = VK_TRUE;
    f.shaderStorageImageWriteWithoutFormat = VK_TRUE;
    f.shaderUniformBufferArrayDynamicIndexing = VK_TRUE;
    f.shaderSampledImageArrayDynamicIndexing = VK_TRUE;
    f.shaderStorageBufferArrayDynamicIndexing = VK_TRUE;
    f.shaderStorageImageArrayDynamicIndexing = VK_TRUE;
    // Clip and cull distances each have a limit of 8 in FillLimits, and the combined limit is also
    // 8, so a shader using 6 clip distances has 2 left for culling.
    f.shaderClipDistance = VK_TRUE;
    f.shaderCullDistance = VK_TRUE;
    f.shaderInt16 = VK_TRUE;
    f.shaderResourceResidency = VK_TRUE;
    f.sparseBinding = VK_TRUE;
    f.sparseResidencyBuffer = VK_TRUE;
    f.sparseResidencyImage2D = VK_TRUE;
    f.sparseResidencyImage3D = VK_TRUE;
    // Only the sample counts in SAMPLE_COUNTS are claimed; the 8 and 16 sample members keep the
    // cleared value.
    f.sparseResidency2Samples = VK_TRUE;
    f.sparseResidency4Samples = VK_TRUE;
    f.sparseResidencyAliased = VK_TRUE;
}

// Assigns every member one by one and clears nothing beforehand, so a limit without a line here
// would keep whatever the caller's memory held.
void FillLimits(VkPhysicalDeviceLimits& l)
{
    l.maxImageDimension1D = 8192;
    l.maxImageDimension2D = 8192;
    l.maxImageDimension3D = 2048;
    l.maxImageDimensionCube = 8192;
    l.maxImageArrayLayers = 2048;
    l.maxTexelBufferElements = 0x10000000;
    l.maxUniformBufferRange = 65536;
    l.maxStorageBufferRange = 0x40000000;
    l.maxPushConstantsSize = 256;
    l.maxMemoryAllocationCount = 16384;
    l.maxSamplerAllocationCount = 0x800000;
    l.bufferImageGranularity = 4096;
    // 2 GiB of address space for all sparse resources together.
    l.sparseAddressSpaceSize = 0x80000000ULL;
    l.maxBoundDescriptorSets = 6;
    l.maxPerStageDescriptorSamplers = PER_STAGE_DESCRIPTORS;
    l.maxPerStageDescriptorUniformBuffers = PER_STAGE_DESCRIPTORS;
    l.maxPerStageDescriptorStorageBuffers = PER_STAGE_DESCRIPTORS;
    l.maxPerStageDescriptorSampledImages = PER_STAGE_DESCRIPTORS;
    l.maxPerStageDescriptorStorageImages = PER_STAGE_DESCRIPTORS;
    // Input attachments follow the number of color attachments, 8, and not the large descriptor
    // limit used for the other kinds.
    l.maxPerStageDescriptorInputAttachments = INPUT_ATTACHMENTS;
    l.maxPerStageResources = PER_STAGE_RESOURCES;
    l.maxDescriptorSetSamplers = PER_STAGE_DESCRIPTORS;
    l.maxDescriptorSetUniformBuffers = PER_STAGE_DESCRIPTORS;
    l.maxDescriptorSetUniformBuffersDynamic = DYNAMIC_UNIFORM_BUFFERS;
    l.maxDescriptorSetStorageBuffers = PER_STAGE_DESCRIPTORS;
    l.maxDescriptorSetStorageBuffersDynamic = DYNAMIC_STORAGE_BUFFERS;
    l.maxDescriptorSetSampledImages = PER_STAGE_DESCRIPTORS;
    l.maxDescriptorSetStorageImages = PER_STAGE_DESCRIPTORS;
    l.maxDescriptorSetInputAttachments = INPUT_ATTACHMENTS;
    l.maxVertexInputAttributes = 16;
    l.maxVertexInputBindings = 16;
    l.maxVertexInputAttributeOffset = 2047;
    l.maxVertexInputBindingStride = 2048;
    l.maxVertexOutputComponents = 128;
    l.maxTessellationGenerationLevel = 64;
    l.maxTessellationPatchSize = 32;
    l.maxTessellationControlPerVertexInputComponents = 128;
    l.maxTessellationControlPerVertexOutputComponents = 128;
    l.maxTessellationControlPerPatchOutputComponents = 120;
    l.maxTessellationControlTotalOutputComponents = 4096;
    l.maxTessellationEvaluationInputComponents = 128;
    l.maxTessellationEvaluationOutputComponents = 128;
    l.maxGeometryShaderInvocations = 32;
    l.maxGeometryInputComponents = 128;
    // The emitted vertices reach the binning and rendering programs through
    // the sixteen four-component vertex-input slots, one for each output
    // and one for the position: 64 components, the position among them,
    // fill them.  The total over all vertices an invocation emits stays at
    // Vulkan's minimum.
    l.maxGeometryOutputComponents = 64;
    l.maxGeometryOutputVertices = 256;
    l.maxGeometryTotalOutputComponents = 1024;
    l.maxFragmentInputComponents = 128;
    l.maxFragmentOutputAttachments = 8;
    // Zero because dualSrcBlend is not among the reported core features.
    l.maxFragmentDualSrcAttachments = 0;
    l.maxFragmentCombinedOutputResources = PER_STAGE_DESCRIPTORS;
    l.maxComputeSharedMemorySize = 32768;
    for (uint32_t i = 0; i < 3; ++i) {
        l.maxComputeWorkGroupCount[i] = 65535;
        l.maxComputeWorkGroupSize[i] = 512;
    }
    // Caps the product of the three sizes, not just each one: 512 x 1 x 1 and 8 x 8 x 8 both reach
    // the limit, while 512 x 2 x 1 passes the per-axis test and exceeds this one.
    l.maxComputeWorkGroupInvocations = 512;
    l.subPixelPrecisionBits = 8;
    l.subTexelPrecisionBits = 8;
    l.mipmapPrecisionBits = 6;
    l.maxDrawIndexedIndexValue = 0xFFFFFFFFu;
    l.maxDrawIndirectCount = 0xFFFFFFFFu;
    l.maxSamplerLodBias = 14.0f;
    l.maxSamplerAnisotropy = 16.0f;
    // A single viewport, in line with multiViewport reading VK_FALSE.
    l.maxViewports = 1;
    l.maxViewportDimensions[0] = 8192;
    l.maxViewportDimensions[1] = 8192;
    // The range follows from the 8192 viewport size: Vulkan asks for at least -2 * 8192 = -16384
    // up to 2 * 8192 - 1 = 16383. Raising maxViewportDimensions means widening it too.
    l.viewportBoundsRange[0] = -16384.0f;
    l.viewportBoundsRange[1] = 16383.0f;
    l.viewportSubPixelBits = 0;
    l.minMemoryMapAlignment = 64;
    l.minTexelBufferOffsetAlignment = TEXEL_BUFFER_OFFSET_ALIGNMENT;
    l.minUniformBufferOffsetAlignment = 16;
    l.minStorageBufferOffsetAlignment = 256;
    l.minTexelOffset = -8;
    l.maxTexelOffset = 7;
    l.minTexelGatherOffset = -8;
    l.maxTexelGatherOffset = 7;
    l.minInterpolationOffset = -0.5f;
    // One step below 0.5 at the 4 fractional bits reported next: 0.5 - 1/16 = 0.4375. The two
    // values have to change together.
    l.maxInterpolationOffset = 0.4375f;
    l.subPixelInterpolationOffsetBits = 4;
    l.maxFramebufferWidth = 8192;
    l.maxFramebufferHeight = 8192;
    l.maxFramebufferLayers = 256;
    l.framebufferColorSampleCounts = SAMPLE_COUNTS;
    l.framebufferDepthSampleCounts = SAMPLE_COUNTS;
    l.framebufferStencilSampleCounts = SAMPLE_COUNTS;
    l.framebufferNoAttachmentsSampleCounts = SAMPLE_COUNTS;
    l.maxColorAttachments = 8;
    l.sampledImageColorSampleCounts = SAMPLE_COUNTS;
    l.sampledImageIntegerSampleCounts = SAMPLE_COUNTS;
    l.sampledImageDepthSampleCounts = SAMPLE_COUNTS;
    l.sampledImageStencilSampleCounts = SAMPLE_COUNTS;
    // Only single-sample storage images, which is the value Vulkan expects while
    // shaderStorageImageMultisample is off.
    l.storageImageSampleCounts = 0x1;
    l.maxSampleMaskWords = 1;
    l.timestampComputeAndGraphics = VK_TRUE;
    l.timestampPeriod = U32ToF32(GPU_TIMESTAMP_PERIOD_NS_BITS);
    l.maxClipDistances = 8;
    l.maxCullDistances = 8;
    l.maxCombinedClipAndCullDistances = 8;
    l.discreteQueuePriorities = 2;
    l.pointSizeRange[0] = 1.0f;
    l.pointSizeRange[1] = 1024.0f;
    l.lineWidthRange[0] = 1.0f;
    // Read as an IEEE single-precision value, the word 0x457FFF0A is about 4095.94, just under
    // 4096. Writing the bits keeps the exact value without decimal rounding.
    l.lineWidthRange[1] = U32ToF32(0x457FFF0Au);
    l.pointSizeGranularity = 0.125f;
    l.lineWidthGranularity = 0.125f;
    l.strictLines = VK_TRUE;
    l.standardSampleLocations = VK_TRUE;
    l.optimalBufferCopyOffsetAlignment = 512;
    l.optimalBufferCopyRowPitchAlignment = 512;
    // Applications must round flush and invalidate ranges to this size when they map the
    // host-cached memory type, the host-visible type in GetMemoryProperties without the coherent
    // bit.
    l.nonCoherentAtomSize = 64;
}

// ---- property structures of the chain ----

void FillDeviceUuid(uint8_t uuid[VK_UUID_SIZE])
{
    // The bytes are 0, 1, 2 up to 15 and do not depend on the hardware, so the same UUID comes
    // back in each process and after each restart.
    for (uint32_t i = 0; i < VK_UUID_SIZE; ++i) {
        uuid[i] = static_cast<uint8_t>(i);
    }
}

void FillDriverUuid(uint8_t uuid[VK_UUID_SIZE])
{
    // A constant as well: 1 followed by fifteen zero bytes. It does not follow the build tag,
    // unlike the pipeline cache UUID.
    std::memset(uuid, 0, VK_UUID_SIZE);
    uuid[0] = 1;
}

// The structures below share member names between their individual form
// and the Vulkan 1.1/1.2 structure that gathers them, so one template fills
// both.
template <typename S>
void FillIdProperties(S& p)
{
    FillDeviceUuid(p.deviceUUID);
    FillDriverUuid(p.driverUUID);
    // With deviceLUIDValid false, applications have to ignore both the LUID and the node mask;
    // they are zeroed so that the output does not carry old memory contents.
    std::memset(p.deviceLUID, 0, VK_LUID_SIZE);
    p.deviceNodeMask = 0;
    p.deviceLUIDValid = VK_FALSE;
}

// False when a copy failed; the structure is then left partly filled.
bool FillDriverIdentity(VkDriverId& driverID, char* driverName, char* driverInfo, VkConformanceVersion& version)
{
    driverID = static_cast<VkDriverId>(9);
    // Copies 12 bytes, terminator included, and leaves the rest of the destination as it was.
    // memcpy_s returns non-zero if the destination is too small, and then the driver info and
    // version are not written.
    errno_t err = memcpy_s(driverName, VK_MAX_DRIVER_NAME_SIZE, DEVICE_NAME, sizeof(DEVICE_NAME));
    if (err != 0) {
        return LogFail(false, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Get driver properties copy driver name failed and err is %d", err);
    }
    err = memcpy_s(driverInfo, VK_MAX_DRIVER_INFO_SIZE, DRIVER_INFO, sizeof(DRIVER_INFO));
    if (err != 0) {
        return LogFail(false, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Get driver properties copy driver info failed and err is %d", err);
    }
    // Order is major, minor, subminor, patch. Being written last, it is set only when both copies
    // succeeded.
    version = {1, 2, 3, 2};
    return true;
}

template <typename S>
void FillMaintenance3(S& p)
{
    // Applies across all binding types of one set, and equals the limit that FillLimits gives for
    // a single type.
    p.maxPerSetDescriptors = PER_STAGE_DESCRIPTORS;
    p.maxMemoryAllocationSize = MAX_MEMORY_ALLOCATION_SIZE;
}

template <typename S>
void FillMultiview(S& p)
{
    p.maxMultiviewViewCount = MAX_MULTIVIEW_VIEWS;
    p.maxMultiviewInstanceIndex = MAX_MULTIVIEW_INSTANCE_INDEX;
}

template <typename S>
void FillPointClipping(S& p)
{
    p.pointClippingBehavior = VK_POINT_CLIPPING_BEHAVIOR_ALL_CLIP_PLANES;
}

template <typename S>
void FillProtectedMemory(S& p)
{
    p.protectedNoFault = VK_FALSE;
}

template <typename S>
void FillSamplerFilterMinmax(S& p)
{
    p.filterMinmaxSingleComponentFormats = VK_TRUE;
    p.filterMinmaxImageComponentMapping = VK_TRUE;
}

template <typename S>
void FillTimelineSemaphore(S& p)
{
    // The largest possible value, so a wait or signal can be any distance from the current
    // semaphore value.
    p.maxTimelineSemaphoreValueDifference = UINT64_MAX;
}

template <typename S>
void FillFloatControls(S& p)
{
    // Independence for all widths means that a shader may pick denormal and rounding modes for 16,
    // 32 and 64 bits separately. The 64-bit members below are all false, matching the missing
    // shaderFloat64 feature.
    p.denormBehaviorIndependence = VK_SHADER_FLOAT_CONTROLS_INDEPENDENCE_ALL;
    p.roundingModeIndependence = VK_SHADER_FLOAT_CONTROLS_INDEPENDENCE_ALL;
    p.shaderSignedZeroInfNanPreserveFloat16 = VK_TRUE;
    p.shaderSignedZeroInfNanPreserveFloat32 = VK_TRUE;
    p.shaderSignedZeroInfNanPreserveFloat64 = VK_FALSE;
    p.shaderDenormPreserveFloat16 = VK_FALSE;
    p.shaderDenormPreserveFloat32 = VK_FALSE;
    p.shaderDenormPreserveFloat64 = VK_FALSE;
    p.shaderDenormFlushToZeroFloat16 = VK_FALSE;
    p.shaderDenormFlushToZeroFloat32 = VK_TRUE;
    p.shaderDenormFlushToZeroFloat64 = VK_FALSE;
    p.shaderRoundingModeRTEFloat16 = VK_TRUE;
    p.shaderRoundingModeRTEFloat32 = VK_TRUE;
    p.shaderRoundingModeRTEFloat64 = VK_FALSE;
    p.shaderRoundingModeRTZFloat16 = VK_FALSE;
    p.shaderRoundingModeRTZFloat32 = VK_FALSE;
    p.shaderRoundingModeRTZFloat64 = VK_FALSE;
}

template <typename S>
void FillDescriptorIndexing(S& p)
{
    p.maxUpdateAfterBindDescriptorsInAllPools = 0xFFFFFFFFu;
    // The five Native members are false, telling applications that non-uniform indexing may cost
    // extra instructions. Whether it can be used at all is decided by the feature structures, not
    // here.
    p.shaderUniformBufferArrayNonUniformIndexingNative = VK_FALSE;
    p.shaderSampledImageArrayNonUniformIndexingNative = VK_FALSE;
    p.shaderStorageBufferArrayNonUniformIndexingNative = VK_FALSE;
    p.shaderStorageImageArrayNonUniformIndexingNative = VK_FALSE;
    p.shaderInputAttachmentArrayNonUniformIndexingNative = VK_FALSE;
    p.robustBufferAccessUpdateAfterBind = VK_TRUE;
    p.quadDivergentImplicitLod = VK_FALSE;
    // The update-after-bind limits reuse the constants of the ordinary descriptor limits, so
    // choosing update-after-bind gives an application no larger counts and no smaller ones.
    p.maxPerStageDescriptorUpdateAfterBindSamplers = PER_STAGE_DESCRIPTORS;
    p.maxPerStageDescriptorUpdateAfterBindUniformBuffers = PER_STAGE_DESCRIPTORS;
    p.maxPerStageDescriptorUpdateAfterBindStorageBuffers = PER_STAGE_DESCRIPTORS;
    p.maxPerStageDescriptorUpdateAfterBindSampledImages = PER_STAGE_DESCRIPTORS;
    p.maxPerStageDescriptorUpdateAfterBindStorageImages = PER_STAGE_DESCRIPTORS;
    p.maxPerStageDescriptorUpdateAfterBindInputAttachments = INPUT_ATTACHMENTS;
    p.maxPerStageUpdateAfterBindResources = PER_STAGE_RESOURCES;
    p.maxDescriptorSetUpdateAfterBindSamplers = PER_STAGE_DESCRIPTORS;
    p.maxDescriptorSetUpdateAfterBindUniformBuffers = PER_STAGE_DESCRIPTORS;
    p.maxDescriptorSetUpdateAfterBindUniformBuffersDynamic = DYNAMIC_UNIFORM_BUFFERS;
    p.maxDescriptorSetUpdateAfterBindStorageBuffers = PER_STAGE_DESCRIPTORS;
    p.maxDescriptorSetUpdateAfterBindStorageBuffersDynamic = DYNAMIC_STORAGE_BUFFERS;
    p.maxDescriptorSetUpdateAfterBindSampledImages = PER_STAGE_DESCRIPTORS;
    p.maxDescriptorSetUpdateAfterBindStorageImages = PER_STAGE_DESCRIPTORS;
    p.maxDescriptorSetUpdateAfterBindInputAttachments = INPUT_ATTACHMENTS;
}

template <typename S>
void FillDepthStencilResolve(S& p)
{
    // Taking sample zero is the only resolve mode. Both independence members are false, so depth
    // and stencil must be resolved with the same mode.
    p.supportedDepthResolveModes = VK_RESOLVE_MODE_SAMPLE_ZERO_BIT;
    p.supportedStencilResolveModes = VK_RESOLVE_MODE_SAMPLE_ZERO_BIT;
    p.independentResolveNone = VK_FALSE;
    p.independentResolve = VK_FALSE;
}

template <typename S>
void FillInlineUniformBlock(S& p)
{
    p.maxInlineUniformBlockSize = INLINE_UNIFORM_BLOCK_SIZE;
    p.maxPerStageDescriptorInlineUniformBlocks = INLINE_UNIFORM_BLOCKS;
    p.maxPerStageDescriptorUpdateAfterBindInlineUniformBlocks = INLINE_UNIFORM_BLOCKS;
    p.maxDescriptorSetInlineUniformBlocks = INLINE_UNIFORM_BLOCKS;
    p.maxDescriptorSetUpdateAfterBindInlineUniformBlocks = INLINE_UNIFORM_BLOCKS;
}

template <typename S>
void FillSubgroupSizeControl(S& p)
{
    p.minSubgroupSize = 32;
    p.maxSubgroupSize = 64;
    // Matches the core limits: 512 invocations divided by the smallest subgroup size, 32, gives 16
    // subgroups. A change to either number has to be carried over here.
    p.maxComputeWorkgroupSubgroups = 16;
    p.requiredSubgroupSizeStages = VK_SHADER_STAGE_FRAGMENT_BIT | VK_SHADER_STAGE_COMPUTE_BIT;
}

template <typename S>
void FillTexelBufferAlignment(S& p)
{
    // The single-texel members are false, so this alignment applies in full whatever the texel
    // size. It equals minTexelBufferOffsetAlignment, which reads the same constant.
    p.storageTexelBufferOffsetAlignmentBytes = TEXEL_BUFFER_OFFSET_ALIGNMENT;
    p.storageTexelBufferOffsetSingleTexelAlignment = VK_FALSE;
    p.uniformTexelBufferOffsetAlignmentBytes = TEXEL_BUFFER_OFFSET_ALIGNMENT;
    p.uniformTexelBufferOffsetSingleTexelAlignment = VK_FALSE;
}

// The 30 integer dot-product members are consecutive VkBool32 values.
template <typename S>
void ClearIntegerDotProduct(S& p)
{
    // Walks by address from the first member to the last, both included, instead of naming all 30.
    // This works only while no other member sits between them, in the Vulkan 1.3 structure as well
    // as in the individual one.
    VkBool32* first = &p.integerDotProduct8BitUnsignedAccelerated;
    VkBool32* last = &p.integerDotProductAccumulatingSaturating64BitMixedSignednessAccelerated;
    for (VkBool32* m = first; m <= last; ++m) {
        *m = VK_FALSE;
    }
}

// Fills one structure of a property chain, chosen by its sType. Only members after the header are
// written, since the caller still needs pNext to reach the next structure. Types without a case
// are left as the application passed them.
void FillProperty(VkBaseOutStructure* s)
{
    switch (static_cast<uint32_t>(s->sType)) {
        case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES:
            FillIdProperties(*reinterpret_cast<VkPhysicalDeviceIDProperties*>(s));
            break;
        case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES:
            FillMaintenance3(*reinterpret_cast<VkPhysicalDeviceMaintenance3Properties*>(s));
            break;
        case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MULTIVIEW_PROPERTIES:
            FillMultiview(*reinterpret_cast<VkPhysicalDeviceMultiviewProperties*>(s));
            break;
        case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_POINT_CLIPPING_PROPERTIES:
            FillPointClipping(*reinterpret_cast<VkPhysicalDevicePointClippingProperties*>(s));
            break;
        case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROTECTED_MEMORY_PROPERTIES:
            FillProtectedMemory(*reinterpret_cast<VkPhysicalDeviceProtectedMemoryProperties*>(s));
            break;
        case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES: {
            // The Vulkan 1.1 structure names these members with a subgroup prefix.
            auto& p = *reinterpret_cast<VkPhysicalDeviceSubgroupProperties*>(s);
            p.subgroupSize = SUBGROUP_SIZE;
            p.supportedStages = SUBGROUP_STAGES;
            p.supportedOperations = SUBGROUP_OPERATIONS;
            p.quadOperationsInAllStages = SUBGROUP_QUAD_IN_ALL_STAGES;
            break;
        }
        case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES: {
            // The result is dropped because the Vulkan property query returns void. A failed copy
            // shows up only in the log, and the walk goes on with the next structure.
            auto& p = *reinterpret_cast<VkPhysicalDeviceDriverProperties*>(s);
            (void)FillDriverIdentity(p.driverID, p.driverName, p.driverInfo, p.conformanceVersion);
            break;
        }
        case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_STENCIL_RESOLVE_PROPERTIES:
            FillDepthStencilResolve(*reinterpret_cast<VkPhysicalDeviceDepthStencilResolveProperties*>(s));
            break;
        case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_INDEXING_PROPERTIES:
            FillDescriptorIndexing(*reinterpret_cast<VkPhysicalDeviceDescriptorIndexingProperties*>(s));
            break;
        case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_PROPERTIES:
            FillTimelineSemaphore(*reinterpret_cast<VkPhysicalDeviceTimelineSemaphoreProperties*>(s));
            break;
        case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FLOAT_CONTROLS_PROPERTIES:
            FillFloatControls(*reinterpret_cast<VkPhysicalDeviceFloatControlsProperties*>(s));
            break;
        case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SAMPLER_FILTER_MINMAX_PROPERTIES:
            FillSamplerFilterMinmax(*reinterpret_cast<VkPhysicalDeviceSamplerFilterMinmaxProperties*>(s));
            break;
        case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_INLINE_UNIFORM_BLOCK_PROPERTIES:
            FillInlineUniformBlock(*reinterpret_cast<VkPhysicalDeviceInlineUniformBlockProperties*>(s));
            break;
        // Built from the same fillers as the individual structures, so both ways of asking agree.
        // The subgroup members are assigned by hand because their names differ between the two
        // forms.
        case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_PROPERTIES: {
            auto& p = *reinterpret_cast<VkPhysicalDeviceVulkan11Properties*>(s);
            FillIdProperties(p);
            p.subgroupSize = SUBGROUP_SIZE;
            p.subgroupSupportedStages = SUBGROUP_STAGES;
            p.subgroupSupportedOperations = SUBGROUP_OPERATIONS;
            p.subgroupQuadOperationsInAllStages = SUBGROUP_QUAD_IN_ALL_STAGES;
            FillPointClipping(p);
            FillMultiview(p);
            FillProtectedMemory(p);
            FillMaintenance3(p);
            break;
        }
        case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_PROPERTIES: {
            auto& p = *reinterpret_cast<VkPhysicalDeviceVulkan12Properties*>(s);
            // Leaving early keeps every member after the driver identity as the application passed
            // it, including the float control and descriptor indexing values.
            if (!FillDriverIdentity(p.driverID, p.driverName, p.driverInfo, p.conformanceVersion)) {
                break;
            }
            FillFloatControls(p);
            FillDescriptorIndexing(p);
            FillDepthStencilResolve(p);
            FillSamplerFilterMinmax(p);
            FillTimelineSemaphore(p);
            // Has no counterpart among the individual structures handled here, so it is set
            // directly.
            p.framebufferIntegerColorSampleCounts = SAMPLE_COUNTS;
            break;
        }
        case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_PROPERTIES: {
            auto& p = *reinterpret_cast<VkPhysicalDeviceVulkan13Properties*>(s);
            FillSubgroupSizeControl(p);
            FillInlineUniformBlock(p);
            // Covers all inline uniform blocks of a pipeline layout together. One block of the
            // full 65536 bytes uses it up; 64 blocks fit when they average 1024 bytes.
            p.maxInlineUniformTotalSize = 65536;
            ClearIntegerDotProduct(p);
            FillTexelBufferAlignment(p);
            break;
        }
        case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SAMPLE_LOCATIONS_PROPERTIES_EXT: {
            auto& p = *reinterpret_cast<VkPhysicalDeviceSampleLocationsPropertiesEXT*>(s);
            p.sampleLocationSampleCounts = SAMPLE_COUNTS;
            p.maxSampleLocationGridSize = {1, 1};
            p.sampleLocationCoordinateRange[0] = 0.0f;
            // One step below 1.0 with the 4 sub-pixel bits given next: 1 - 1/16 = 0.9375. Sample
            // positions therefore lie on a 16 by 16 grid inside the pixel.
            p.sampleLocationCoordinateRange[1] = 0.9375f;
            p.sampleLocationSubPixelBits = 4;
            p.variableSampleLocations = VK_TRUE;
            break;
        }
        case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADING_RATE_PROPERTIES_KHR: {
            auto& p = *reinterpret_cast<VkPhysicalDeviceFragmentShadingRatePropertiesKHR*>(s);
            // Texel sizes run from 8 x 8 to 32 x 32, and the aspect ratio of 1 leaves only square
            // ones, such as 16 x 16.
            p.minFragmentShadingRateAttachmentTexelSize = {8, 8};
            p.maxFragmentShadingRateAttachmentTexelSize = {32, 32};
            p.maxFragmentShadingRateAttachmentTexelSizeAspectRatio = 1;
            p.primitiveFragmentShadingRateWithMultipleViewports = VK_FALSE;
            p.layeredShadingRateAttachments = VK_TRUE;
            p.fragmentShadingRateNonTrivialCombinerOps = VK_TRUE;
            // Together with the aspect ratio of 2, this allows fragments of 2 x 4 or 4 x 4 pixels
            // but rules out 1 x 4.
            p.maxFragmentSize = {4, 4};
            p.maxFragmentSizeAspectRatio = 2;
            // Coverage counts pixels times samples: a 4 x 4 fragment with one sample gives 16, and
            // so does a 2 x 2 fragment with four.
            p.maxFragmentShadingRateCoverageSamples = 16;
            p.maxFragmentShadingRateRasterizationSamples = VK_SAMPLE_COUNT_4_BIT;
            p.fragmentShadingRateWithShaderDepthStencilWrites = VK_TRUE;
            p.fragmentShadingRateWithSampleMask = VK_TRUE;
            p.fragmentShadingRateWithShaderSampleMask = VK_TRUE;
            p.fragmentShadingRateWithConservativeRasterization = VK_FALSE;
            p.fragmentShadingRateWithFragmentShaderInterlock = VK_FALSE;
            p.fragmentShadingRateWithCustomSampleLocations = VK_TRUE;
            p.fragmentShadingRateStrictMultiplyCombiner = VK_TRUE;
            break;
        }
        case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TRANSFORM_FEEDBACK_PROPERTIES_EXT: {
            auto& p = *reinterpret_cast<VkPhysicalDeviceTransformFeedbackPropertiesEXT*>(s);
            // Only one vertex stream, which fits the stream selection member below being false.
            // Queries and draws from a feedback counter are reported as unsupported too.
            p.maxTransformFeedbackStreams = 1;
            p.maxTransformFeedbackBuffers = 4;
            p.maxTransformFeedbackBufferSize = 0x10000000;
            p.maxTransformFeedbackStreamDataSize = 512;
            p.maxTransformFeedbackBufferDataSize = 512;
            p.maxTransformFeedbackBufferDataStride = 512;
            p.transformFeedbackQueries = VK_FALSE;
            p.transformFeedbackStreamsLinesTriangles = VK_FALSE;
            p.transformFeedbackRasterizationStreamSelect = VK_FALSE;
            p.transformFeedbackDraw = VK_FALSE;
            break;
        }
        case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_LINE_RASTERIZATION_PROPERTIES_EXT:
            reinterpret_cast<VkPhysicalDeviceLineRasterizationPropertiesEXT*>(s)->lineSubPixelPrecisionBits = 8;
            break;
        case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_ATTRIBUTE_DIVISOR_PROPERTIES_EXT:
            reinterpret_cast<VkPhysicalDeviceVertexAttributeDivisorPropertiesEXT*>(s)->maxVertexAttribDivisor = 1;
            break;
        case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CLUSTER_CULLING_SHADER_PROPERTIES_QORVIX: {
            auto& p = *reinterpret_cast<VkPhysicalDeviceClusterCullingShaderPropertiesQORVIX*>(s);
            // All work group and output maxima are reported as zero; the indirect buffer alignment
            // is still a real, non-zero value.
            for (uint32_t i = 0; i < 3; ++i) {
                p.maxWorkGroupCount[i] = 0;
                p.maxWorkGroupSize[i] = 0;
            }
            p.maxOutputClusterCount = 0;
            p.indirectBufferOffsetAlignment = 32;
            break;
        }
        case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBPASS_SHADING_PROPERTIES_QORVIX:
            // The work group the device query gives is square (16 x 16).
            reinterpret_cast<VkPhysicalDeviceSubpassShadingPropertiesQORVIX*>(s)
                ->maxSubpassShadingWorkgroupSizeAspectRatio = 1;
            break;
        case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_PROPERTIES_EXT: {
            auto& p = *reinterpret_cast<VkPhysicalDeviceRobustness2PropertiesEXT*>(s);
            // With robustBufferAccess2, buffer ranges are rounded up to these sizes before the
            // bounds check. A range of 18 bytes is checked as 20 for a storage buffer and as 32
            // for a uniform buffer.
            p.robustStorageBufferAccessSizeAlignment = 4;
            p.robustUniformBufferAccessSizeAlignment = 16;
            break;
        }
        case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TEXEL_BUFFER_ALIGNMENT_PROPERTIES:
            FillTexelBufferAlignment(*reinterpret_cast<VkPhysicalDeviceTexelBufferAlignmentProperties*>(s));
            break;
        case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_INTEGER_DOT_PRODUCT_PROPERTIES:
            ClearIntegerDotProduct(*reinterpret_cast<VkPhysicalDeviceShaderIntegerDotProductProperties*>(s));
            break;
        case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_PROPERTIES:
            FillSubgroupSizeControl(*reinterpret_cast<VkPhysicalDeviceSubgroupSizeControlProperties*>(s));
            break;
        case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_PROPERTIES:
            // 4 GiB less 64 KiB, so the size still fits in 32 bits.
            reinterpret_cast<VkPhysicalDeviceMaintenance4Properties*>(s)->maxBufferSize = 0xFFFF0000ULL;
            break;
        // Also reached by the window-system structures, which GetProperties passes to Wsi
        // afterwards.
        default:
            break;
    }
}

// SHA-1 over the platform and build tags; the state words afterwards.
void HashDriverTags(Utils::Sha1Context& ctx, bool withTerminators)
{
    // Decides whether the zero byte after each tag is hashed. With terminators the input is 5 + 16
    // = 21 bytes, without them 4 + 15 = 19, so the two callers get different digests from the same
    // tags.
    const unsigned extra = withTerminators ? 1 : 0;
    Utils::Sha1Init(&ctx);
    Utils::Sha1ProcessData(&ctx, reinterpret_cast<const unsigned char*>(HASH_PLATFORM),
                           static_cast<unsigned>(sizeof(HASH_PLATFORM) - 1 + extra));
    Utils::Sha1ProcessData(&ctx, reinterpret_cast<const unsigned char*>(HASH_BUILD),
                           static_cast<unsigned>(sizeof(HASH_BUILD) - 1 + extra));
    Utils::Sha1Finish(&ctx);
}

}  // namespace

// Folds all five SHA-1 words into one by XOR. The result is stable for a given pair of tags but
// has no order: a later build can give a smaller number, so it can only be compared for equality.
uint32_t CalcDriverVersion()
{
    Utils::Sha1Context ctx;
    HashDriverTags(ctx, true);
    return ctx.state[0] ^ ctx.state[1] ^ ctx.state[2] ^ ctx.state[3] ^ ctx.state[4];
}

// Writes the first four hash words, 4 * 4 = 16 bytes, lowest byte first, and leaves the fifth
// unused. A word 0x11223344 becomes 44 33 22 11. Shifting instead of copying memory makes the
// bytes independent of the host's byte order.
void CalcPipelineCacheUuid(uint8_t uuid[VK_UUID_SIZE])
{
    Utils::Sha1Context ctx;
    HashDriverTags(ctx, false);
    for (uint32_t word = 0; word < 4; ++word) {
        for (uint32_t byte = 0; byte < 4; ++byte) {
            uuid[word * 4 + byte] = static_cast<uint8_t>(ctx.state[word] >> (8 * byte));
        }
    }
}

// Sets values that hold even if Init gets no info: a layer count of zero means the null index
// array is never read, and zeroed driver facts stand until a read succeeds.
PhysicalDeviceCommon::PhysicalDeviceCommon()
    : m_allocator(),
      m_layerCount(0),
      m_layerIndices(nullptr),
      m_memorySize(0),
      m_driverFacts{},
      m_whiteList(),
      m_wsiData(nullptr)
{
}

// Takes over the instance's settings, reads the driver facts and starts the cache. It returns
// EC_SUCCESS even if the facts cannot be read; on a fresh object the device id, core mask and
// memory size are then zero.
ErrorCode PhysicalDeviceCommon::Init(const PhysicalDeviceInitInfo* info)
{
    if (info != nullptr) {
        // Without an allocator in the info, the one set up by the constructor stays in use.
        if (info->allocator != nullptr) {
            m_allocator = *info->allocator;
        }
        m_layerCount = info->layerCount;
        // Only the pointer is kept, so the array has to outlive this object;
        // EnumerateLayerProperties reads through it later.
        m_layerIndices = info->layerIndices;
        m_wsiData = info->wsiData;
    } else {
        m_allocator = HostMemAllocator();
    }

    // Comes before the cache setup below, which reads the attribute from this list.
    // EnumerateExtensionProperties depends on it as well.
    m_whiteList.Init();

    // Read into a local first, so a read that fails halfway cannot leave partial values in the
    // member.
    DriverFacts facts{};
    if (ReadDriverFacts(facts)) {
        m_driverFacts = facts;
    }

    // After this the budget is ACCEPTED_REGISTER_BUDGET in every case, whether the driver gave
    // another value or the read failed and left zero.
    if (m_driverFacts.registerBudget != ACCEPTED_REGISTER_BUDGET) {
        m_driverFacts.registerBudget = ACCEPTED_REGISTER_BUDGET;
    }
    // Copied after the facts are settled; GetMemoryProperties reports this value as the size of
    // the heap.
    m_memorySize = m_driverFacts.memorySize;

    // Passes the attributes along with a callback that turns a name into the first word of its
    // hash. This is done before the cache is started on the next statement.
    SuperCacheSetAppAttributes(m_whiteList.GetAttribute(), [](const char* name) {
        Utils::Sha1Context ctx;
        CalcProcessObfuscationHash(ctx, name);
        return ctx.state[0];
    });
    SuperCacheStartIfUsed();
    return EC_SUCCESS;
}

// Counts the set bits, so gaps in the mask do not matter: a mask of 0xB (binary 1011) gives 3
// cores.
uint32_t PhysicalDeviceCommon::GetCoreNums() const
{
    return PopCount(m_driverFacts.coreMask);
}

// Gives the position of the highest set bit plus one, so gaps are counted. For mask 0xB, 28
// leading zeros give 32 - 28 = 4, while GetCoreNums gives 3. Use this one to size anything indexed
// by core number.
uint32_t PhysicalDeviceCommon::GetAllGpcNums() const
{
    return 32U - Utils::Pow2U32Clz(m_driverFacts.coreMask);
}

// Fills the core structure, then each structure of the chain, and last lets the window system add
// its own. The chain may be null; the core part is complete without it.
void PhysicalDeviceCommon::GetProperties(VkPhysicalDeviceProperties& properties, void* pNext) const
{
    properties.apiVersion = API_VERSION;
    properties.driverVersion = CalcDriverVersion();
    properties.vendorID = GPU_VENDOR_ID;
    // Comes from the driver facts, so it is zero when Init could not read them.
    properties.deviceID = m_driverFacts.gpuId;
    properties.deviceType = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    (void)memcpy_s(properties.deviceName, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE, DEVICE_NAME, sizeof(DEVICE_NAME));
    CalcPipelineCacheUuid(properties.pipelineCacheUUID);
    FillLimits(properties.limits);
    properties.sparseProperties.residencyStandard2DBlockShape = VK_TRUE;
    properties.sparseProperties.residencyStandard2DMultisampleBlockShape = VK_TRUE;
    // False although sparse 3D images are supported: applications must ask for the block size of
    // each format instead of assuming the standard one. Strict non-resident access is false as
    // well, so reads from unbound ranges have no defined value.
    properties.sparseProperties.residencyStandard3DBlockShape = VK_FALSE;
    properties.sparseProperties.residencyAlignedMipSize = VK_FALSE;
    properties.sparseProperties.residencyNonResidentStrict = VK_FALSE;

    // The link to the next structure is read after the current one has been filled, which is why
    // the fillers must leave the header alone.
    for (auto* s = static_cast<VkBaseOutStructure*>(pNext); s != nullptr; s = s->pNext) {
        FillProperty(s);
    }
    Wsi::GetPropertiesExt(pNext);
}

// Reports the supported features. EnableFeatures calls it with a null chain to get the core set
// for its comparison.
void PhysicalDeviceCommon::GetFeatures(VkPhysicalDeviceFeatures& features, void* pNext) const
{
    FillCoreFeatures(features);
    for (auto* s = static_cast<VkBaseOutStructure*>(pNext); s != nullptr; s = s->pNext) {
        const FeatureRow* row = FindFeatureRow(s->sType);
        // A structure without a row keeps the values the application put in it; nothing marks it
        // as unanswered.
        if (row != nullptr) {
            row->fill(s);
        }
    }
}

// Checks a device creation request against the supported features and stops at the first one that
// is missing. Nothing is stored here, so calling it has no lasting effect.
VkResult PhysicalDeviceCommon::EnableFeatures(const VkPhysicalDeviceFeatures* requested, void* pNext) const
{
    // Applications may leave the core features null, for example when they pass them in the chain;
    // the core comparison is then skipped.
    if (requested != nullptr) {
        VkPhysicalDeviceFeatures supported;
        GetFeatures(supported, nullptr);
        const auto* want = reinterpret_cast<const VkBool32*>(requested);
        const auto* have = reinterpret_cast<const VkBool32*>(&supported);
        for (uint32_t i = 0; i < PHYSICAL_DEVICE_FEATURE_COUNT; ++i) {
            // Only a member that is exactly VK_TRUE counts as a request. Asking for less than is
            // supported always passes.
            if (want[i] == VK_TRUE && have[i] == VK_FALSE) {
                return VK_ERROR_FEATURE_NOT_PRESENT;
            }
        }
    }

    for (auto* s = static_cast<const VkBaseInStructure*>(pNext); s != nullptr; s = s->pNext) {
        const FeatureRow* row = FindFeatureRow(s->sType);
        // A device creation chain also carries structures that are not about features. Those have
        // no row and are passed over, as are rows with checked set to false.
        if (row == nullptr || !row->checked) {
            continue;
        }
        // The largest feature structure has 47 members.
        alignas(8) unsigned char supported[FEATURE_HEADER_SIZE + 64 * sizeof(VkBool32)] = {};
        // Runs the filler that answers queries on a zeroed scratch buffer, so both sides use the
        // same values. With a 16-byte header the buffer has 16 + 64 * 4 = 272 bytes; a row with
        // more than 64 members would need it enlarged.
        row->fill(supported);
        const VkBool32* want = FeatureMembers(s);
        const VkBool32* have = FeatureMembers(static_cast<const void*>(supported));
        // Same test as for the core features, limited to the row's member count so that padding at
        // the end is not compared.
        for (uint32_t i = 0; i < row->memberCount; ++i) {
            if (want[i] == VK_TRUE && have[i] == VK_FALSE) {
                return VK_ERROR_FEATURE_NOT_PRESENT;
            }
        }
    }
    return VK_SUCCESS;
}

// Reports the one queue family. Called with null properties it only gives the count; otherwise it
// fills the entry and, if present in the chain, the global priorities. The enumeration result is
// dropped because the Vulkan call returns void.
void PhysicalDeviceCommon::GetQueueFamilyProperties(uint32_t& count, VkQueueFamilyProperties* properties,
                                                    void* pNext) const
{
    (void)EnumerateOut(count, properties, 1, [](VkQueueFamilyProperties& out, uint32_t) {
        out.queueFlags = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT |
                         VK_QUEUE_SPARSE_BINDING_BIT | VK_QUEUE_PROTECTED_BIT;
        out.queueCount = 2;
        // All 64 bits of a timestamp are meaningful, so applications need not mask the value.
        out.timestampValidBits = 64;
        // One texel in each direction, so image copies on these queues may start and end anywhere.
        out.minImageTransferGranularity = {1, 1, 1};
        return VK_SUCCESS;
    });
    // A count query ends here; the chain is not looked at.
    if (properties == nullptr) {
        return;
    }
    auto* priorities = FindExtStruct<VkQueueFamilyGlobalPriorityPropertiesKHR>(pNext);
    if (priorities != nullptr) {
        // Set before the copy, so the count is reported even if the copy fails, in which case only
        // a warning is logged. Entries beyond the fourth are not written.
        priorities->priorityCount = 4;
        errno_t err = memcpy_s(priorities->priorities, sizeof(priorities->priorities), kGlobalPriorities,
                               sizeof(kGlobalPriorities));
        if (err != 0) {
            KREL_LOG_WARN(LOG_MODULE_CORE, "Get queue family priorities copy mem failed, ret %d", err);
        }
    }
}

void PhysicalDeviceCommon::GetMemoryProperties(VkPhysicalDeviceMemoryProperties& properties, void* pNext) const
{
    (void)pNext;
    // The position in this table is the memory type index that applications allocate with. Types 0
    // and 2 carry the same flags, so a search for the first match ends at 0. Type 1 is cached but
    // not coherent and needs explicit flushes; type 3 cannot be mapped.
    static constexpr VkMemoryPropertyFlags kTypes[4] = {
        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT,
        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT,
    };
    properties.memoryTypeCount = 4;
    for (uint32_t i = 0; i < 4; ++i) {
        properties.memoryTypes[i].propertyFlags = kTypes[i];
        // All four types draw on the single heap below, so an allocation from one reduces what is
        // left for the others.
        properties.memoryTypes[i].heapIndex = 0;
    }
    properties.memoryHeapCount = 1;
    properties.memoryHeaps[0].size = m_memorySize;
    properties.memoryHeaps[0].flags = VK_MEMORY_HEAP_DEVICE_LOCAL_BIT;
}

VkResult PhysicalDeviceCommon::EnumerateLayerProperties(uint32_t& count, VkLayerProperties* properties)
{
    // Each position in the result is mapped through the index array to a row of g_layers, so the
    // application sees only the layers handed over in Init. A failed copy is reported as an
    // out-of-memory error.
    return EnumerateOut(count, properties, m_layerCount, [this](VkLayerProperties& out, uint32_t i) {
        return CopyLayerProperties(out, g_layers[m_layerIndices[i]]) ? VK_SUCCESS : VK_ERROR_OUT_OF_HOST_MEMORY;
    });
}

// Offers the device extensions and then the window-system ones, each filtered by layer name. The
// order is the same on every call, so a count query and the fill that follows it agree.
VkResult PhysicalDeviceCommon::EnumerateExtensionProperties(const char* layerName, uint32_t& count,
                                                            VkExtensionProperties* properties)
{
    const ExtensionRecord* wsiRows = Wsi::GetExtensionProperties();
    const uint32_t wsiCount = Wsi::GetExtensionCount();
    const uint32_t attribute = m_whiteList.GetAttribute();
    OutArray<VkExtensionProperties> out(count, properties);
    auto offer = [&](const ExtensionRecord& row) {
        // Next can return null, and then the row's properties are not copied, though the row has
        // still been offered.
        if (VkExtensionProperties* element = out.Next()) {
            *element = row.properties;
        }
    };
    // Device rows are tested with attribute 0, so only their mask counts.
    for (const ExtensionRecord& row : g_deviceExtensions) {
        if (row.attributeMask == 0 && RowInLayer(row, layerName)) {
            offer(row);
        }
    }
    for (uint32_t i = 0; i < wsiCount; ++i) {
        const ExtensionRecord& row = wsiRows[i];
        // A zero mask means the row is for every application; otherwise it needs a bit in common
        // with the attribute. A mask of 0x6 matches attribute 0x2 but not 0x1.
        if ((row.attributeMask == 0 || (row.attributeMask & attribute) != 0) && RowInLayer(row, layerName)) {
            offer(row);
        }
    }
    // Must come after every row has been offered, since it gives the result for the whole
    // enumeration.
    return out.Finish();
}

}  // namespace Core
