// Physical-device queries.
#include <algorithm>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/common/out_array.h"
#include "umd/vulkan/device/physical_device.h"
#include "umd/vulkan/resource/image_layout.h"

namespace {

// The entry points here that reach the device go through this cast, and they do so after testing
// the handle against VK_NULL_HANDLE. Keep that order in a new entry point, because callers use the
// returned pointer at once without a further test.
Core::PhysicalDevice* Cast(VkPhysicalDevice physicalDevice)
{
    return Core::ApiObjectCast<Core::PhysicalDevice*>(physicalDevice);
}

}  // namespace

extern "C" {

// Follows Vulkan's two-call idiom: a null pProperties asks for the count alone, so it is a legal
// argument and is passed on untested. The count goes to the device by reference, which lets one
// variable carry the caller's capacity in and the answer out.
VKAPI_ATTR VkResult VKAPI_CALL vkEnumerateDeviceLayerProperties(VkPhysicalDevice physicalDevice,
                                                                uint32_t* pPropertyCount,
                                                                VkLayerProperties* pProperties)
{
    // pPropertyCount is dereferenced in the call below, so it has to be tested here. The queries
    // in this part of the API that return a VkResult answer a missing required argument with
    // VK_ERROR_OUT_OF_HOST_MEMORY.
    if (physicalDevice == VK_NULL_HANDLE || pPropertyCount == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    return Cast(physicalDevice)->EnumerateLayerProperties(*pPropertyCount, pProperties);
}

// pLayerName goes through as given. Vulkan allows it to be null, which asks for the extensions of
// the implementation itself, so it must not join the null test below.
VKAPI_ATTR VkResult VKAPI_CALL vkEnumerateDeviceExtensionProperties(VkPhysicalDevice physicalDevice,
                                                                    const char* pLayerName,
                                                                    uint32_t* pPropertyCount,
                                                                    VkExtensionProperties* pProperties)
{
    if (physicalDevice == VK_NULL_HANDLE || pPropertyCount == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    return Cast(physicalDevice)->EnumerateExtensionProperties(pLayerName, *pPropertyCount, pProperties);
}

// A void query has no way to report a bad argument: it returns early and leaves the application's
// structure exactly as it was.
VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceFeatures(VkPhysicalDevice physicalDevice,
                                                       VkPhysicalDeviceFeatures* pFeatures)
{
    if (physicalDevice == VK_NULL_HANDLE || pFeatures == nullptr) {
        return;
    }
    // The second argument is the head of an extension chain. VkPhysicalDeviceFeatures has no pNext
    // member, so the plain query passes null and only the core structure is requested.
    Cast(physicalDevice)->GetFeatures(*pFeatures, nullptr);
}

// Splits the extensible structure into its core part and its pNext chain, so that this query and
// the plain one are answered by the same device method and cannot disagree on the core features.
VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceFeatures2(VkPhysicalDevice physicalDevice,
                                                        VkPhysicalDeviceFeatures2* pFeatures)
{
    if (physicalDevice == VK_NULL_HANDLE || pFeatures == nullptr) {
        return;
    }
    Cast(physicalDevice)->GetFeatures(pFeatures->features, pFeatures->pNext);
}

// The KHR structure names are aliases of the core ones, so the suffixed entry point can forward
// its arguments unchanged. The null tests are left to the function it calls; the other KHR twins
// work the same way.
VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceFeatures2KHR(VkPhysicalDevice physicalDevice,
                                                           VkPhysicalDeviceFeatures2* pFeatures)
{
    vkGetPhysicalDeviceFeatures2(physicalDevice, pFeatures);
}

VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceProperties(VkPhysicalDevice physicalDevice,
                                                         VkPhysicalDeviceProperties* pProperties)
{
    if (physicalDevice == VK_NULL_HANDLE || pProperties == nullptr) {
        return;
    }
    // Same split as for the features: the core structure by reference, and null in place of the
    // chain that this older structure cannot carry.
    Cast(physicalDevice)->GetProperties(*pProperties, nullptr);
}

VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceProperties2(VkPhysicalDevice physicalDevice,
                                                          VkPhysicalDeviceProperties2* pProperties)
{
    if (physicalDevice == VK_NULL_HANDLE || pProperties == nullptr) {
        return;
    }
    // Only the embedded properties and the chain are handed over, so the outer structure's own
    // sType is out of the device method's reach through these arguments.
    Cast(physicalDevice)->GetProperties(pProperties->properties, pProperties->pNext);
}

VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceProperties2KHR(VkPhysicalDevice physicalDevice,
                                                             VkPhysicalDeviceProperties2* pProperties)
{
    vkGetPhysicalDeviceProperties2(physicalDevice, pProperties);
}

// pQueueFamilyProperties may be null for a count-only call and is therefore not part of the test;
// the count pointer is, since it is dereferenced for both kinds of call.
VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceQueueFamilyProperties(VkPhysicalDevice physicalDevice,
                                                                    uint32_t* pQueueFamilyPropertyCount,
                                                                    VkQueueFamilyProperties* pQueueFamilyProperties)
{
    if (physicalDevice == VK_NULL_HANDLE || pQueueFamilyPropertyCount == nullptr) {
        return;
    }
    Cast(physicalDevice)->GetQueueFamilyProperties(*pQueueFamilyPropertyCount, pQueueFamilyProperties, nullptr);
}

// The device has one queue family, so the first element is all there is
// to fill.
VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceQueueFamilyProperties2(VkPhysicalDevice physicalDevice,
                                                                     uint32_t* pQueueFamilyPropertyCount,
                                                                     VkQueueFamilyProperties2* pQueueFamilyProperties)
{
    if (physicalDevice == VK_NULL_HANDLE || pQueueFamilyPropertyCount == nullptr) {
        return;
    }
    // The count-only call must leave here, because the call below reads element 0's pNext and
    // would dereference the null array.
    if (pQueueFamilyProperties == nullptr) {
        Cast(physicalDevice)->GetQueueFamilyProperties(*pQueueFamilyPropertyCount, nullptr, nullptr);
        return;
    }
    // Element 0's inner member is passed as if it were an array of one. This holds only for a
    // single family: with 64-bit pointers an element is 40 bytes and its inner member fills bytes
    // 16 to 39, so a second plain record would land at byte 40, on element 1's sType, instead of
    // at byte 56. More families would need a local array and a copy, as in the sparse format
    // query.
    Cast(physicalDevice)
        ->GetQueueFamilyProperties(*pQueueFamilyPropertyCount, &pQueueFamilyProperties[0].queueFamilyProperties,
                                   pQueueFamilyProperties[0].pNext);
}

VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceQueueFamilyProperties2KHR(
    VkPhysicalDevice physicalDevice, uint32_t* pQueueFamilyPropertyCount,
    VkQueueFamilyProperties2* pQueueFamilyProperties)
{
    vkGetPhysicalDeviceQueueFamilyProperties2(physicalDevice, pQueueFamilyPropertyCount, pQueueFamilyProperties);
}

// Memory types and heaps sit in fixed-size arrays inside the structure, so there is no count to
// negotiate and a single call gives the full answer.
VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceMemoryProperties(VkPhysicalDevice physicalDevice,
                                                               VkPhysicalDeviceMemoryProperties* pMemoryProperties)
{
    if (physicalDevice == VK_NULL_HANDLE || pMemoryProperties == nullptr) {
        return;
    }
    Cast(physicalDevice)->GetMemoryProperties(*pMemoryProperties, nullptr);
}

VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceMemoryProperties2(VkPhysicalDevice physicalDevice,
                                                                VkPhysicalDeviceMemoryProperties2* pMemoryProperties)
{
    if (physicalDevice == VK_NULL_HANDLE || pMemoryProperties == nullptr) {
        return;
    }
    // The chain is passed beside the core structure so that extension structures linked to it can
    // be answered in the same call.
    Cast(physicalDevice)->GetMemoryProperties(pMemoryProperties->memoryProperties, pMemoryProperties->pNext);
}

VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceMemoryProperties2KHR(
    VkPhysicalDevice physicalDevice, VkPhysicalDeviceMemoryProperties2* pMemoryProperties)
{
    vkGetPhysicalDeviceMemoryProperties2(physicalDevice, pMemoryProperties);
}

// Nothing is added to the output array before Finish, so the result comes from an empty list
// whether the caller wants the count or the elements. The physical device is tested but not
// otherwise used.
VKAPI_ATTR VkResult VKAPI_CALL vkGetPhysicalDeviceToolPropertiesEXT(VkPhysicalDevice physicalDevice,
                                                                    uint32_t* pToolCount,
                                                                    VkPhysicalDeviceToolProperties* pToolProperties)
{
    if (physicalDevice == VK_NULL_HANDLE || pToolCount == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // The driver has no tools to report.
    return Core::OutArray<VkPhysicalDeviceToolProperties>(*pToolCount, pToolProperties).Finish();
}

// Here the core name forwards to the suffixed one, the reverse of the KHR pairs above; the
// structure type is shared, so no conversion is needed.
VKAPI_ATTR VkResult VKAPI_CALL vkGetPhysicalDeviceToolProperties(VkPhysicalDevice physicalDevice,
                                                                 uint32_t* pToolCount,
                                                                 VkPhysicalDeviceToolProperties* pToolProperties)
{
    return vkGetPhysicalDeviceToolPropertiesEXT(physicalDevice, pToolCount, pToolProperties);
}

}  // extern "C"

// Format and external-handle queries.
extern "C" {

// The format is not checked here; judging an unknown or unsupported value is left to the device
// method.
VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceFormatProperties(VkPhysicalDevice physicalDevice, VkFormat format,
                                                               VkFormatProperties* pFormatProperties)
{
    if (physicalDevice == VK_NULL_HANDLE || pFormatProperties == nullptr) {
        return;
    }
    Cast(physicalDevice)->GetFormatProperties(format, *pFormatProperties, nullptr);
}

VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceFormatProperties2(VkPhysicalDevice physicalDevice, VkFormat format,
                                                                VkFormatProperties2* pFormatProperties)
{
    if (physicalDevice == VK_NULL_HANDLE || pFormatProperties == nullptr) {
        return;
    }
    Cast(physicalDevice)->GetFormatProperties(format, pFormatProperties->formatProperties, pFormatProperties->pNext);
}

VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceFormatProperties2KHR(VkPhysicalDevice physicalDevice, VkFormat format,
                                                                   VkFormatProperties2* pFormatProperties)
{
    vkGetPhysicalDeviceFormatProperties2(physicalDevice, format, pFormatProperties);
}

// Packs the loose arguments into the structure that the newer query takes, so both versions go
// through one device method.
VKAPI_ATTR VkResult VKAPI_CALL vkGetPhysicalDeviceImageFormatProperties(
    VkPhysicalDevice physicalDevice, VkFormat format, VkImageType type, VkImageTiling tiling,
    VkImageUsageFlags usage, VkImageCreateFlags flags, VkImageFormatProperties* pImageFormatProperties)
{
    if (physicalDevice == VK_NULL_HANDLE || pImageFormatProperties == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // Value initialisation leaves pNext null, so the device method finds no extension input on
    // this path. Without the braces it would follow an indeterminate pointer.
    VkPhysicalDeviceImageFormatInfo2 info{};
    info.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2;
    info.format = format;
    info.type = type;
    info.tiling = tiling;
    info.usage = usage;
    info.flags = flags;
    // The null last argument stands for the output chain, which VkImageFormatProperties does not
    // have. The device's result is returned as it is, since an unsupported combination is reported
    // through it.
    return Cast(physicalDevice)->GetImageFormatProperties(info, *pImageFormatProperties, nullptr);
}

VKAPI_ATTR VkResult VKAPI_CALL vkGetPhysicalDeviceImageFormatProperties2(
    VkPhysicalDevice physicalDevice, const VkPhysicalDeviceImageFormatInfo2* pImageFormatInfo,
    VkImageFormatProperties2* pImageFormatProperties)
{
    // The input structure is dereferenced as well as the output, so all three pointers are
    // required here.
    if (physicalDevice == VK_NULL_HANDLE || pImageFormatInfo == nullptr || pImageFormatProperties == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // Two chains are in play: the input chain travels inside the info structure, while the output
    // chain is passed separately beside the core properties.
    return Cast(physicalDevice)
        ->GetImageFormatProperties(*pImageFormatInfo, pImageFormatProperties->imageFormatProperties,
                                   pImageFormatProperties->pNext);
}

VKAPI_ATTR VkResult VKAPI_CALL vkGetPhysicalDeviceImageFormatProperties2KHR(
    VkPhysicalDevice physicalDevice, const VkPhysicalDeviceImageFormatInfo2* pImageFormatInfo,
    VkImageFormatProperties2* pImageFormatProperties)
{
    return vkGetPhysicalDeviceImageFormatProperties2(physicalDevice, pImageFormatInfo, pImageFormatProperties);
}

// The plain elements lie back to back in the caller's array, so the device can write to it
// directly and no local copy is needed, unlike in the newer version below.
VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceSparseImageFormatProperties(
    VkPhysicalDevice physicalDevice, VkFormat format, VkImageType type, VkSampleCountFlagBits samples,
    VkImageUsageFlags usage, VkImageTiling tiling, uint32_t* pPropertyCount, VkSparseImageFormatProperties* pProperties)
{
    if (physicalDevice == VK_NULL_HANDLE || pPropertyCount == nullptr) {
        return;
    }
    // Assigning by member name keeps usage and tiling apart: this signature has usage before
    // tiling, while the image format query above has them the other way round.
    VkPhysicalDeviceSparseImageFormatInfo2 info{};
    info.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SPARSE_IMAGE_FORMAT_INFO_2;
    info.format = format;
    info.type = type;
    info.samples = samples;
    info.usage = usage;
    info.tiling = tiling;
    Cast(physicalDevice)->GetDeviceSparseImageFormatProperties2(&info, pPropertyCount, pProperties);
}

// The caller's array holds VkSparseImageFormatProperties2 elements, whose
// properties members lie a whole element apart: the plain answers are taken
// into a local array and copied member by member, so that every element's
// sType and pNext stay as the application set them.
VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceSparseImageFormatProperties2(
    VkPhysicalDevice physicalDevice, const VkPhysicalDeviceSparseImageFormatInfo2* pFormatInfo,
    uint32_t* pPropertyCount, VkSparseImageFormatProperties2* pProperties)
{
    if (physicalDevice == VK_NULL_HANDLE || pFormatInfo == nullptr || pPropertyCount == nullptr) {
        return;
    }
    // A count-only call hands the caller's counter straight to the device. It must not reach the
    // clamp below, because in such a call the counter's incoming value has no meaning and may be
    // uninitialised.
    if (pProperties == nullptr) {
        Cast(physicalDevice)->GetDeviceSparseImageFormatProperties2(pFormatInfo, pPropertyCount, nullptr);
        return;
    }
    // A fixed local array avoids an allocation, whose failure this void function could not report.
    VkSparseImageFormatProperties answers[Core::ImageLayout::MAX_SPARSE_ASPECTS] = {};
    // The capacity is the smaller of the caller's room and the local array: 1 stays 1, while
    // 0xFFFFFFFF becomes MAX_SPARSE_ASPECTS. Without the clamp the device would be told of more
    // room than answers has. The explicit uint32_t lets std::min compare the two whatever type the
    // constant has.
    uint32_t answered = std::min<uint32_t>(*pPropertyCount, Core::ImageLayout::MAX_SPARSE_ASPECTS);
    // answered goes in as the capacity and is read afterwards as the number of elements filled,
    // which bounds the copy and becomes the caller's count.
    Cast(physicalDevice)->GetDeviceSparseImageFormatProperties2(pFormatInfo, &answered, answers);
    for (uint32_t i = 0; i < answered; ++i) {
        pProperties[i].properties = answers[i];
    }
    *pPropertyCount = answered;
}

VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceSparseImageFormatProperties2KHR(
    VkPhysicalDevice physicalDevice, const VkPhysicalDeviceSparseImageFormatInfo2* pFormatInfo,
    uint32_t* pPropertyCount, VkSparseImageFormatProperties2* pProperties)
{
    vkGetPhysicalDeviceSparseImageFormatProperties2(physicalDevice, pFormatInfo, pPropertyCount, pProperties);
}

// The entry point returns void, so the device method's result is deliberately dropped; the
// application sees only what was written to the structure.
VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceMultisamplePropertiesEXT(
    VkPhysicalDevice physicalDevice, VkSampleCountFlagBits samples, VkMultisamplePropertiesEXT* pMultisampleProperties)
{
    if (physicalDevice == VK_NULL_HANDLE || pMultisampleProperties == nullptr) {
        return;
    }
    (void)Cast(physicalDevice)->GetMultisampleProperties(samples, *pMultisampleProperties);
}

VKAPI_ATTR VkResult VKAPI_CALL vkGetPhysicalDeviceFragmentShadingRatesKHR(
    VkPhysicalDevice physicalDevice, uint32_t* pFragmentShadingRateCount,
    VkPhysicalDeviceFragmentShadingRateKHR* pFragmentShadingRates)
{
    if (physicalDevice == VK_NULL_HANDLE || pFragmentShadingRateCount == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // The device method reports an ErrorCode, the driver's own type, so it is converted before it
    // crosses the API. It takes the count by pointer, not by reference as the enumeration methods
    // above do.
    return Core::ConvertErrorCodeToVkResult(
        Cast(physicalDevice)->GetFragmentShadingRates(pFragmentShadingRateCount, pFragmentShadingRates));
}

// A timeline semaphore never shares itself as a sync file.
VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceExternalSemaphoreProperties(
    VkPhysicalDevice physicalDevice, const VkPhysicalDeviceExternalSemaphoreInfo* pExternalSemaphoreInfo,
    VkExternalSemaphoreProperties* pExternalSemaphoreProperties)
{
    if (physicalDevice == VK_NULL_HANDLE || pExternalSemaphoreInfo == nullptr ||
        pExternalSemaphoreProperties == nullptr) {
        return;
    }
    // The device must fill the structure first: the loop below only takes bits away from its
    // answer, and masking done earlier would be overwritten.
    Cast(physicalDevice)->GetExternalSemaphoreProperties(*pExternalSemaphoreInfo, *pExternalSemaphoreProperties);
    // Any timeline type in the chain counts, not only the first type given.
    for (const auto* type = Core::FindExtStruct<VkSemaphoreTypeCreateInfo>(pExternalSemaphoreInfo->pNext);
         type != nullptr; type = Core::FindExtStruct<VkSemaphoreTypeCreateInfo>(type->pNext)) {
        // For a chain holding a binary type and then a timeline one, the first pass fails this
        // test, the search resumes at that structure's pNext, and the second pass clears the bits.
        // A chain without a timeline type leaves the device's answer unchanged.
        if (type->semaphoreType == VK_SEMAPHORE_TYPE_TIMELINE) {
            // The cast makes the complement an unsigned flags value that keeps every other handle
            // type. With opaque and sync file descriptors both set, 0x11 becomes 0x01.
            pExternalSemaphoreProperties->exportFromImportedHandleTypes &=
                ~static_cast<VkExternalSemaphoreHandleTypeFlags>(VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT);
            pExternalSemaphoreProperties->compatibleHandleTypes &=
                ~static_cast<VkExternalSemaphoreHandleTypeFlags>(VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT);
            // One timeline type settles the answer, and clearing the same bits again would change
            // nothing.
            break;
        }
    }
}

VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceExternalSemaphorePropertiesKHR(
    VkPhysicalDevice physicalDevice, const VkPhysicalDeviceExternalSemaphoreInfo* pExternalSemaphoreInfo,
    VkExternalSemaphoreProperties* pExternalSemaphoreProperties)
{
    vkGetPhysicalDeviceExternalSemaphoreProperties(physicalDevice, pExternalSemaphoreInfo,
                                                   pExternalSemaphoreProperties);
}

// Fences need no adjustment after the device's answer, since Vulkan's timeline type exists for
// semaphores alone.
VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceExternalFenceProperties(
    VkPhysicalDevice physicalDevice, const VkPhysicalDeviceExternalFenceInfo* pExternalFenceInfo,
    VkExternalFenceProperties* pExternalFenceProperties)
{
    if (physicalDevice == VK_NULL_HANDLE || pExternalFenceInfo == nullptr || pExternalFenceProperties == nullptr) {
        return;
    }
    Cast(physicalDevice)->GetExternalFenceProperties(*pExternalFenceInfo, *pExternalFenceProperties);
}

VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceExternalFencePropertiesKHR(
    VkPhysicalDevice physicalDevice, const VkPhysicalDeviceExternalFenceInfo* pExternalFenceInfo,
    VkExternalFenceProperties* pExternalFenceProperties)
{
    vkGetPhysicalDeviceExternalFenceProperties(physicalDevice, pExternalFenceInfo, pExternalFenceProperties);
}

// The info structure is passed whole, so the handle type, usage and flags, as well as its chain,
// are available to the device method.
VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceExternalBufferProperties(
    VkPhysicalDevice physicalDevice, const VkPhysicalDeviceExternalBufferInfo* pExternalBufferInfo,
    VkExternalBufferProperties* pExternalBufferProperties)
{
    if (physicalDevice == VK_NULL_HANDLE || pExternalBufferInfo == nullptr || pExternalBufferProperties == nullptr) {
        return;
    }
    Cast(physicalDevice)->GetExternalBufferProperties(*pExternalBufferInfo, *pExternalBufferProperties);
}

VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceExternalBufferPropertiesKHR(
    VkPhysicalDevice physicalDevice, const VkPhysicalDeviceExternalBufferInfo* pExternalBufferInfo,
    VkExternalBufferProperties* pExternalBufferProperties)
{
    vkGetPhysicalDeviceExternalBufferProperties(physicalDevice, pExternalBufferInfo, pExternalBufferProperties);
}

}  // extern "C"
