// What the physical device answers about formats, image shapes, sparse
// blocks, sample locations, shading rates and external handles.
#include <cstring>

#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/common/out_array.h"
#include "umd/vulkan/device/physical_device.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/resource/image_layout.h"

namespace Core {

// Ties each struct to its sType, so that FindExtStruct can be asked for it by C++ type alone. A
// further struct looked up in a pNext chain here needs its own line.
KREL_EXT_STRUCT_TYPE(VkFormatProperties3, VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_3);
KREL_EXT_STRUCT_TYPE(VkImageStencilUsageCreateInfo, VK_STRUCTURE_TYPE_IMAGE_STENCIL_USAGE_CREATE_INFO);
KREL_EXT_STRUCT_TYPE(VkExternalImageFormatProperties, VK_STRUCTURE_TYPE_EXTERNAL_IMAGE_FORMAT_PROPERTIES);
KREL_EXT_STRUCT_TYPE(VkSamplerYcbcrConversionImageFormatProperties,
                     VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_IMAGE_FORMAT_PROPERTIES);

namespace {

// One answer about an external handle type. The fields are plain uint32_t because semaphores and
// fences share the layout while Vulkan gives them different flag types. handleType is the search
// key, and the other three values are copied unchanged into the caller's properties.
struct ExternalHandleRow {
    uint32_t handleType;
    uint32_t exportFromImported;
    uint32_t compatible;
    uint32_t features;
};

// Bit 0x1 is exportable and bit 0x2 importable, in the semaphore and the fence feature flags
// alike, so one constant serves both tables.
constexpr uint32_t EXPORTABLE_AND_IMPORTABLE = 0x3;

// Only sync fds can be shared, and only with themselves: the export and compatible masks name the
// row's own type. The all-zero rows give the same answer as a type that has no row.
constexpr ExternalHandleRow SEMAPHORE_HANDLES[] = {
    {VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT, 0, 0, 0},
    {VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_WIN32_BIT, 0, 0, 0},
    {VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_WIN32_KMT_BIT, 0, 0, 0},
    {VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_D3D12_FENCE_BIT, 0, 0, 0},
    {VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT, VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT,
     VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT, EXPORTABLE_AND_IMPORTABLE},
    {VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_ZIRCON_EVENT_BIT_FUCHSIA, 0, 0, 0},
};

// Same scheme as the semaphore table, but with the fence enum values. The two enums number their
// bits separately, so rows must not be copied from one table to the other.
constexpr ExternalHandleRow FENCE_HANDLES[] = {
    {VK_EXTERNAL_FENCE_HANDLE_TYPE_OPAQUE_FD_BIT, 0, 0, 0},
    {VK_EXTERNAL_FENCE_HANDLE_TYPE_OPAQUE_WIN32_BIT, 0, 0, 0},
    {VK_EXTERNAL_FENCE_HANDLE_TYPE_OPAQUE_WIN32_KMT_BIT, 0, 0, 0},
    {VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT, VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT,
     VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT, EXPORTABLE_AND_IMPORTABLE},
};

// A handle type without a row reports no support at all.
template <size_t N>
ExternalHandleRow FindHandleRow(const ExternalHandleRow (&rows)[N], uint32_t handleType)
{
    // Compares the whole value, not single bits, so a mask that combines two handle types matches
    // no row and falls through to the unsupported answer.
    for (const ExternalHandleRow& row : rows) {
        if (row.handleType == handleType) {
            return row;
        }
    }
    return ExternalHandleRow{handleType, 0, 0, 0};
}

// One entry of the fragment shading rate list: the fragment size in pixels and the mask of sample
// counts it may be used with.
struct ShadingRate {
    VkSampleCountFlags sampleCounts;
    VkExtent2D fragmentSize;
};
// Vulkan wants this list sorted by falling width, then falling height, and the rows are returned
// in table order, so a new rate has to go in its sorted place. The mask 0x1 allows one sample
// only, and 0x7 allows 1, 2 or 4. The 1x1 rate comes last with all bits set, as the standard
// requires of it.
constexpr ShadingRate SHADING_RATES[] = {
    {0x1, {4, 4}}, {0x1, {4, 2}}, {0x1, {2, 4}}, {0x7, {2, 2}}, {0x7, {2, 1}}, {0x7, {1, 2}}, {0xFFFFFFFF, {1, 1}},
};
constexpr uint32_t SHADING_RATE_COUNT = sizeof(SHADING_RATES) / sizeof(SHADING_RATES[0]);

// The mask is 0x7. Image queries, sparse queries and the sample location grid all test against it,
// so changing it changes all three answers together.
constexpr VkSampleCountFlags SUPPORTED_SAMPLES = VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_2_BIT |
                                                 VK_SAMPLE_COUNT_4_BIT;
constexpr VkDeviceSize MAX_RESOURCE_SIZE = 0x80000000;  // 2 GiB
constexpr uint32_t MAX_SPARSE_TEXEL_BITS = 128;

// A transient (tile-only) stencil may only be an attachment.
constexpr VkImageUsageFlags TRANSIENT_STENCIL_USAGES = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT |
                                                       VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT |
                                                       VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT;

// Refusals that follow from the format, the image type and the chained stencil usage. It runs
// before the compatibility check in GetImageFormatProperties, which then judges tiling, flags and
// usage as a whole.
bool FormatIsUsable(const VkPhysicalDeviceImageFormatInfo2& info)
{
    const Format format = info.format;
    // A view format of 0 means the format has no counterpart on the GPU, so no image of any shape
    // can be made from it.
    if (FormatQuery::GetViewFormat(format) == 0) {
        return false;
    }
    if (info.type == VK_IMAGE_TYPE_3D && (FormatQuery::IsYuv(format) || FormatQuery::IsCompressed(format) ||
                                          FormatQuery::IsDepthStencilFormat(format))) {
        return false;
    }
    // A format read through a Y'CbCr conversion makes only single 2D
    // images, and a linear one is never drawn to.
    if (FormatQuery::IsRequiringSamplerYCbCrConversion(format) &&
        (info.type != VK_IMAGE_TYPE_2D || (info.flags & VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT) != 0 ||
         (info.tiling == VK_IMAGE_TILING_LINEAR && (info.usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) != 0))) {
        return false;
    }
    // Without the struct there is no separate stencil usage and nothing more to check. With it,
    // only the two combined depth and stencil formats listed below pass; a stencil-only or colour
    // format is refused.
    const auto* stencil = FindExtStruct<VkImageStencilUsageCreateInfo>(info.pNext);
    if (stencil != nullptr) {
        if (format != VK_FORMAT_D24_UNORM_S8_UINT && format != VK_FORMAT_D32_SFLOAT_S8_UINT) {
            return false;
        }
        // The complement keeps the usages a transient stencil may not have. Transient (0x40) with
        // sampled (0x4) leaves 0x4 and is refused, while transient with depth-stencil attachment
        // (0x20) leaves 0 and passes. A stencil without the transient bit is not restricted here.
        if ((stencil->stencilUsage & VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT) != 0 &&
            (stencil->stencilUsage & ~TRANSIENT_STENCIL_USAGES) != 0) {
            return false;
        }
    }
    return true;
}

// The one rule of both queries for sparse residency: optimally tiled 2D
// or 3D images of a single-plane format whose texel block the sparse block
// table sizes (at most 128 bits, no three-component layout).
bool SparseResidencySupported(Format format, VkImageType type, VkImageTiling tiling)
{
    const Gpu::ViewFormat view = FormatQuery::GetViewFormat(format);
    // The three-component test is needed beside the size limit: a format of three 32-bit
    // components has 96 bits and would pass the 128-bit check on its own.
    return tiling == VK_IMAGE_TILING_OPTIMAL && type != VK_IMAGE_TYPE_1D && !FormatQuery::IsTrisection(format) &&
           FormatQuery::GetBits(view, 0) <= MAX_SPARSE_TEXEL_BITS && !FormatQuery::IsYuv(format);
}

}  // namespace

// Looks up the features through the GPU view format and writes them to the basic struct, then to
// VkFormatProperties3 if the caller chained one. SetImageFormatProperties also calls it, with a
// null chain, to learn whether a format can be an attachment.
void PhysicalDeviceCommon::GetFormatProperties(uint32_t format, VkFormatProperties& properties, void* pNext) const
{
    const Gpu::ViewFormat view = FormatQuery::GetViewFormat(format);
    properties.linearTilingFeatures = FormatQuery::GetLinearTilingFeatures(view);
    properties.optimalTilingFeatures = FormatQuery::GetOptimalTilingFeatures(view);
    properties.bufferFeatures = FormatQuery::GetBufferFeatures(view);
    auto* properties3 = FindExtStruct<VkFormatProperties3>(pNext);
    if (properties3 != nullptr) {
        // These fields are 64 bits wide but are filled from the 32-bit ones, so features that
        // exist only in the upper half are not reported.
        properties3->linearTilingFeatures = properties.linearTilingFeatures;
        properties3->optimalTilingFeatures = properties.optimalTilingFeatures;
        properties3->bufferFeatures = properties.bufferFeatures;
    }
}

// Decides whether an image can exist at all, then fills in its limits. The sparse query calls it
// too, so a rule added here also changes which formats report sparse blocks.
VkResult PhysicalDeviceCommon::GetImageFormatProperties(const VkPhysicalDeviceImageFormatInfo2& info,
                                                        VkImageFormatProperties& properties, void* pNext) const
{
    // No external memory handle type can back an image.
    auto* external = FindExtStruct<VkExternalImageFormatProperties>(pNext);
    // Done before any check, so the caller reads defined zeros here even when the image itself is
    // refused.
    if (external != nullptr) {
        external->externalMemoryProperties = VkExternalMemoryProperties{};
    }
    bool accepted = FormatIsUsable(info);
    if (accepted) {
        // Conditions that must all hold. Transient images need optimal tiling, cube-compatible
        // images must be 2D, and the sparse rule applies only if residency was requested. Each
        // "not (bit set and wrong shape)" term passes when its bit is clear.
        const FormatCompatiableInfo request{info.format, static_cast<uint32_t>(info.tiling), info.flags, info.usage};
        accepted = FormatQuery::IsImageFormatCompatible(request, nullptr, 0) &&
                   !((info.usage & VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT) != 0 &&
                     info.tiling != VK_IMAGE_TILING_OPTIMAL) &&
                   !((info.flags & VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT) != 0 && info.type != VK_IMAGE_TYPE_2D) &&
                   ((info.flags & VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT) == 0 ||
                    SparseResidencySupported(info.format, info.type, info.tiling));
    }
    if (!accepted) {
        // Vulkan asks for zeroed limits along with this error, so values left in the caller's
        // struct must not survive.
        properties = VkImageFormatProperties{};
        return VK_ERROR_FORMAT_NOT_SUPPORTED;
    }
    // The common limits are written first, so that the platform step finds them complete and may
    // adjust them. Its result becomes the result of the whole query.
    SetImageFormatProperties(info, properties, pNext);
    return SetImageFormatPropertiesForPlatform(info, properties, pNext);
}

// Fills the limits of an image that has already been accepted; it refuses nothing itself. Apart
// from the sample counts, the limits depend on the image type and on whether the format needs a
// Y'CbCr conversion.
void PhysicalDeviceCommon::SetImageFormatProperties(const VkPhysicalDeviceImageFormatInfo2& info,
                                                    VkImageFormatProperties& properties, void* pNext) const
{
    VkFormatProperties formatProperties{};
    GetFormatProperties(info.format, formatProperties, nullptr);
    const bool cube = (info.flags & VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT) != 0;
    // Only the optimal tiling features matter, because linear images are held to one sample below
    // whatever their format can do.
    const bool attachment = (formatProperties.optimalTilingFeatures &
                             (VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT | VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT)) != 0;
    const bool singleSampleUsage = (info.usage & (VK_IMAGE_USAGE_FRAGMENT_SHADING_RATE_ATTACHMENT_BIT_KHR |
                                                  VK_IMAGE_USAGE_FRAGMENT_DENSITY_MAP_BIT_EXT)) != 0;
    const bool conversion = FormatQuery::IsRequiringSamplerYCbCrConversion(info.format);
    // More than one sample is offered only for an optimally tiled, non-cube 2D image of an
    // attachment format, without storage or shading rate usage. An optimal 2D colour target
    // reports 0x7; adding storage usage brings it down to 0x1.
    if (info.tiling == VK_IMAGE_TILING_LINEAR || info.type != VK_IMAGE_TYPE_2D || cube || !attachment ||
        singleSampleUsage || conversion || (info.usage & VK_IMAGE_USAGE_STORAGE_BIT) != 0) {
        properties.sampleCounts = VK_SAMPLE_COUNT_1_BIT;
    } else {
        properties.sampleCounts = SUPPORTED_SAMPLES;
    }

    switch (info.type) {
        case VK_IMAGE_TYPE_1D:
            properties.maxExtent = {8192, 1, 1};
            // A full mip chain halves the longest side down to 1: 8192 is 2 to the 13th, which
            // gives 13 halvings plus the base level, so 14. Change the extent and the level count
            // together.
            properties.maxMipLevels = 14;
            properties.maxArrayLayers = 2048;
            break;
        case VK_IMAGE_TYPE_2D:
            properties.maxExtent = {8192, 8192, 1};
            // Formats that need a Y'CbCr conversion get a single level and a single layer, in
            // keeping with FormatIsUsable, which admits them only as plain 2D images.
            if (conversion) {
                properties.maxMipLevels = 1;
                properties.maxArrayLayers = 1;
            } else {
                properties.maxMipLevels = 14;
                properties.maxArrayLayers = 2048;
            }
            break;
        case VK_IMAGE_TYPE_3D:
            properties.maxExtent = {4096, 4096, 2048};
            // The longest side is 4096, 2 to the 12th, hence 13 levels; the smaller depth does not
            // shorten the chain.
            properties.maxMipLevels = 13;
            properties.maxArrayLayers = 1;
            break;
        default:
            // Not an image type: nothing can be made, and the application
            // reads defined zeros rather than what its memory held.
            properties.maxExtent = {0, 0, 0};
            properties.maxMipLevels = 0;
            properties.maxArrayLayers = 0;
            properties.maxResourceSize = 0;
            break;
    }
    // The size limit is the same for the three real image types. The test keeps the zero that the
    // default case wrote for any larger value.
    if (info.type <= VK_IMAGE_TYPE_3D) {
        properties.maxResourceSize = MAX_RESOURCE_SIZE;
    }

    auto* ycbcr = FindExtStruct<VkSamplerYcbcrConversionImageFormatProperties>(pNext);
    if (ycbcr != nullptr) {
        // One descriptor per plane, so a two-plane format reports 2.
        ycbcr->combinedImageSamplerDescriptorCount = FormatQuery::GetNumberOfPlanes(info.format);
    }
}

// Platform step of the image query. This version accepts the image and leaves the common limits as
// they are.
VkResult PhysicalDeviceCommon::SetImageFormatPropertiesForPlatform(const VkPhysicalDeviceImageFormatInfo2&,
                                                                   VkImageFormatProperties&, void*) const
{
    return VK_SUCCESS;
}

// Rewrites the sparse question as an ordinary image question, then lists the block size for each
// aspect. An unsupported combination is not an error; it yields zero entries.
void PhysicalDeviceCommon::GetDeviceSparseImageFormatProperties2(const VkPhysicalDeviceSparseImageFormatInfo2* info,
                                                                 uint32_t* count,
                                                                 VkSparseImageFormatProperties* properties) const
{
    VkPhysicalDeviceImageFormatInfo2 imageInfo{};
    imageInfo.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2;
    // The input chain goes along, so a stencil usage struct in it is judged by the same rules as
    // in an image query.
    imageInfo.pNext = info->pNext;
    imageInfo.format = info->format;
    imageInfo.type = info->type;
    imageInfo.tiling = info->tiling;
    imageInfo.usage = info->usage;
    // Asked as the image-format query is asked for a sparse resident image,
    // so that the two answer alike.
    imageInfo.flags = VK_IMAGE_CREATE_SPARSE_BINDING_BIT | VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT;
    VkImageFormatProperties imageProperties{};
    // The sample count must be one the image query allows and must hold no unsupported bit. For a
    // 3D image only 0x1 is allowed, so asking for 2 samples yields nothing. The last test catches
    // mixed masks: 0x9 shares bit 0x1 with the allowed counts but also carries 0x8.
    const bool supported = GetImageFormatProperties(imageInfo, imageProperties, nullptr) == VK_SUCCESS &&
                           (info->samples & imageProperties.sampleCounts) != 0 &&
                           (info->samples & ~SUPPORTED_SAMPLES) == 0;
    // One entry per aspect an image of the format lays out apart, each with
    // the blocks of its own surface, as the image's requirements report
    // them; none when sparse images of the format do not exist.
    ImageLayout::SparseAspect aspects[ImageLayout::MAX_SPARSE_ASPECTS] = {};
    const uint8_t aspectCount = ImageLayout::GetSparseAspects(info->format, aspects);
    (void)EnumerateOut(*count, properties, supported ? aspectCount : 0,
                       [info, &aspects](VkSparseImageFormatProperties& out, uint32_t i) {
                           out.aspectMask = aspects[i].aspect;
                           // Tells the application that all array layers share one mip tail region
                           // instead of having one each.
                           out.flags = VK_SPARSE_IMAGE_FORMAT_SINGLE_MIPTAIL_BIT;
                           // Marks 3D blocks as non-standard, so the application has to go by the
                           // granularity returned here rather than by Vulkan's standard block
                           // shapes.
                           if (info->type == VK_IMAGE_TYPE_3D) {
                               out.flags |= VK_SPARSE_IMAGE_FORMAT_NONSTANDARD_BLOCK_SIZE_BIT;
                           }
                           // Uses the aspect's own format, not info->format, because depth and
                           // stencil surfaces can have texels of different sizes and so different
                           // blocks.
                           const Gpu::Dimensions block =
                               FormatQuery::GetSparseImageBlockSize(aspects[i].format, info->samples);
                           out.imageGranularity = {block.width, block.height, block.depth};
                           return VK_SUCCESS;
                       });
}

VkResult PhysicalDeviceCommon::GetMultisampleProperties(VkSampleCountFlagBits samples,
                                                        VkMultisamplePropertiesEXT& properties) const
{
    // A supported count gets a 1x1 grid, meaning one set of sample locations for every pixel. An
    // unsupported one gets 0x0: for 8 samples, 8 & 0x7 is 0.
    const uint32_t grid = (samples & SUPPORTED_SAMPLES) != 0 ? 1 : 0;
    properties.maxSampleLocationGridSize = {grid, grid};
    return VK_SUCCESS;
}

ErrorCode PhysicalDeviceCommon::GetFragmentShadingRates(uint32_t* count,
                                                        VkPhysicalDeviceFragmentShadingRateKHR* rates) const
{
    const VkResult result =
        EnumerateOut(*count, rates, SHADING_RATE_COUNT, [](VkPhysicalDeviceFragmentShadingRateKHR& out, uint32_t i) {
            // Only these two fields are written, so the sType and pNext set by the caller stay
            // intact.
            out.sampleCounts = SHADING_RATES[i].sampleCounts;
            out.fragmentSize = SHADING_RATES[i].fragmentSize;
            return VK_SUCCESS;
        });
    // Writing a row cannot fail, so a short output array is the one outcome that needs translating
    // into the driver's own error codes.
    return result == VK_INCOMPLETE ? EC_INCOMPLETE : EC_SUCCESS;
}

void PhysicalDeviceCommon::GetExternalSemaphoreProperties(const VkPhysicalDeviceExternalSemaphoreInfo& info,
                                                          VkExternalSemaphoreProperties& properties) const
{
    // The row is returned by value, so an unknown type can be answered with a temporary row of
    // zeros without touching the table.
    const ExternalHandleRow row = FindHandleRow(SEMAPHORE_HANDLES, info.handleType);
    properties.exportFromImportedHandleTypes = row.exportFromImported;
    properties.compatibleHandleTypes = row.compatible;
    properties.externalSemaphoreFeatures = row.features;
}

void PhysicalDeviceCommon::GetExternalFenceProperties(const VkPhysicalDeviceExternalFenceInfo& info,
                                                      VkExternalFenceProperties& properties) const
{
    // Must search the fence table: the sync fd bit has another value here than among the semaphore
    // types.
    const ExternalHandleRow row = FindHandleRow(FENCE_HANDLES, info.handleType);
    properties.exportFromImportedHandleTypes = row.exportFromImported;
    properties.compatibleHandleTypes = row.compatible;
    properties.externalFenceFeatures = row.features;
}

// No external buffer handle type is reported as supported.
void PhysicalDeviceCommon::GetExternalBufferProperties(const VkPhysicalDeviceExternalBufferInfo&,
                                                       VkExternalBufferProperties& properties) const
{
    properties.externalMemoryProperties = VkExternalMemoryProperties{};
}

}  // namespace Core
