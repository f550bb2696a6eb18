// Image entry points: creation and destruction, the subresource layout,
// memory requirements and binding, and the sparse memory requirements.
#include <algorithm>
#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/mmngr/device_memory.h"
#include "umd/utils/core/ext_struct.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/api/ext_structs.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/resource/image.h"

namespace Core {
// Ties the structure to its sType value, which is what lets FindExtStruct in RequirementsPlane
// look for it by type; it has to stand before that use.
KREL_EXT_STRUCT_TYPE(VkImagePlaneMemoryRequirementsInfo, VK_STRUCTURE_TYPE_IMAGE_PLANE_MEMORY_REQUIREMENTS_INFO);
}  // namespace Core

namespace {

// Entry points that take the device through here test the cast result for null instead of the
// handle.
Core::Device* DeviceOf(VkDevice device)
{
    return Core::ApiObjectCast<Core::Device*>(device);
}

Core::Image* ImageOf(VkImage image)
{
    return Core::ApiObjectCast<Core::Image*>(image);
}

// A small bundle of what Init and BindMemory need from the device. Callers keep it in a local
// variable and pass its address, so it lives only as long as the entry point.
Core::ImageDeviceInfo DeviceInfoOf(const Core::Device& device)
{
    return {&device, device.GetDevMemAllocator(), device.GetApiMode()};
}

// The plane of a VkImagePlaneMemoryRequirementsInfo in the chain, else the
// whole image.
uint8_t RequirementsPlane(const void* chain)
{
    const auto* plane = Core::FindExtStruct<VkImagePlaneMemoryRequirementsInfo>(chain);
    return plane != nullptr ? Core::GetPlaneIndex(plane->planeAspect) : Core::IMAGE_PLANE_WHOLE;
}

// Collects the structures chained to an output, where the implementation writes. The collector
// fills slots of const pointers, so the const is cast away again; this is sound because the chain
// came in as writable memory. The slot stays null when the application chained no
// VkMemoryDedicatedRequirements.
Core::MemoryRequirementsExtension RequirementsExtension(void* chain)
{
    const void* slots[1] = {};
    Core::CollectExtStructs(chain, slots, Core::EXT_STRUCT_MEMORY_REQUIREMENTS);
    return {static_cast<VkMemoryDedicatedRequirements*>(const_cast<void*>(slots[0]))};
}

// Shared by the query on an existing image and the one on a create info. It follows Vulkan's
// two-call pattern: first the count alone, then the records, with *pCount as capacity on the way
// in and as the number written on the way out.
void SparseRequirementsFrom(const Core::ImageCreateInfo& info, uint32_t* pCount,
                            VkSparseImageMemoryRequirements2* pRequirements)
{
    if (pRequirements == nullptr) {
        // The count lands directly in the application's variable, as no array is there to limit
        // it.
        Core::Image::GetImageSparseMemoryRequirements(info, *pCount, nullptr);
        return;
    }
    // The records land in each element's memoryRequirements; its sType and
    // pNext stay the application's.
    Core::SparseImageMemoryRequirements records[Core::SPARSE_ASPECT_RECORDS] = {};
    // Bounds the count by the local array as well as by the application's. If
    // SPARSE_ASPECT_RECORDS were 3, a capacity of 10 would become 3, while a capacity of 1 would
    // stay 1.
    uint32_t count = std::min<uint32_t>(*pCount, Core::SPARSE_ASPECT_RECORDS);
    Core::Image::GetImageSparseMemoryRequirements(info, count, records);
    // By now count has been through the query, so only records that were produced are copied, not
    // the full capacity.
    for (uint32_t i = 0; i < count; ++i) {
        pRequirements[i].memoryRequirements = records[i];
    }
    *pCount = count;
}

}  // namespace

extern "C" {

// Creates the object, translates the Vulkan create info into the driver's own and lets Init do the
// rest. pImage is written only once Init has succeeded. No memory is attached yet; that is the
// work of the bind entry points.
VKAPI_ATTR VkResult VKAPI_CALL vkCreateImage(VkDevice device, const VkImageCreateInfo* pCreateInfo,
                                             const VkAllocationCallbacks* pAllocator, VkImage* pImage)
{
    Core::Device* dev = DeviceOf(device);
    if (dev == nullptr || pCreateInfo == nullptr || pImage == nullptr) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    const Core::HostMemAllocator allocator =
        dev->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    Core::Image* image = allocator.NewObject<Core::Image>(allocator, Core::ApiMode::VULKAN);
    if (image == nullptr) {
        return LogFail(VK_ERROR_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK, "alloc image object failed.");
    }
    Core::ImageCreateInfo info = {};
    Core::ConvertVkImageInfoToCoreImageInfo(pCreateInfo, info);
    const Core::ImageDeviceInfo deviceInfo = DeviceInfoOf(*dev);
    // Init gets the allocator too, since an image may need host memory beyond the object itself.
    const ErrorCode result = image->Init(info, allocator, &deviceInfo);
    if (result != EC_SUCCESS) {
        // The application never receives a handle to this object, so it has to be destroyed here
        // with the allocator that made it.
        allocator.DeleteObject(image);
        return LogFail(Core::ConvertErrorCodeToVkResult(result), LOG_LEVEL_WARNING, LOG_MODULE_VK,
                       "init image object failed.");
    }
    // The frame graph's registration hook (AssignGid) does nothing.
    *pImage = reinterpret_cast<VkImage>(image);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL vkDestroyImage(VkDevice device, VkImage image, const VkAllocationCallbacks* pAllocator)
{
    Core::Device* dev = DeviceOf(device);
    // A null image is a valid argument in Vulkan and is ignored.
    if (dev == nullptr || image == VK_NULL_HANDLE) {
        return;
    }
    const Core::HostMemAllocator allocator =
        dev->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    // The allocator is rebuilt from pAllocator, so the callbacks must be compatible with those
    // passed to vkCreateImage. The VkDeviceMemory bound to the image is an object of its own, and
    // the application frees it separately.
    allocator.DeleteObject(ImageOf(image));
}

VKAPI_ATTR void VKAPI_CALL vkGetImageSubresourceLayout(VkDevice, VkImage image, const VkImageSubresource* pSubresource,
                                                       VkSubresourceLayout* pLayout)
{
    if (pSubresource == nullptr || pLayout == nullptr || image == VK_NULL_HANDLE) {
        return;
    }
    // The layout comes from the image alone, which is why the device parameter has no name.
    ImageOf(image)->GetSubresourceLayout(*pSubresource, *pLayout);
}

VKAPI_ATTR void VKAPI_CALL vkGetImageMemoryRequirements(VkDevice, VkImage image,
                                                        VkMemoryRequirements* pMemoryRequirements)
{
    if (image == VK_NULL_HANDLE || pMemoryRequirements == nullptr) {
        return;
    }
    // The 1.0 query has no chains, so it can ask neither for a single plane nor for the dedicated
    // requirements: hence the whole image and the null extension.
    ImageOf(image)->GetMemoryRequirements(*pMemoryRequirements, Core::IMAGE_PLANE_WHOLE, nullptr);
}

VKAPI_ATTR void VKAPI_CALL vkGetImageMemoryRequirements2(VkDevice, const VkImageMemoryRequirementsInfo2* pInfo,
                                                         VkMemoryRequirements2* pMemoryRequirements)
{
    if (pInfo == nullptr || pMemoryRequirements == nullptr || pInfo->image == VK_NULL_HANDLE) {
        return;
    }
    // Only the stored create info and external type flags are taken from the image. The
    // calculation is static, so vkGetDeviceImageMemoryRequirements can use it without an image,
    // and both queries go through the same code.
    const Core::Image* image = ImageOf(pInfo->image);
    // Two chains are in play: this one hangs on the output and is written to, while the plane is
    // read from the chain of pInfo.
    const Core::MemoryRequirementsExtension ext = RequirementsExtension(pMemoryRequirements->pNext);
    Core::Image::GetImageMemoryRequirements(image->GetCreateInfo(), image->GetExternalTypeFlags(),
                                            RequirementsPlane(pInfo->pNext), pMemoryRequirements->memoryRequirements,
                                            &ext);
}

VKAPI_ATTR void VKAPI_CALL vkGetDeviceImageMemoryRequirements(VkDevice, const VkDeviceImageMemoryRequirements* pInfo,
                                                              VkMemoryRequirements2* pMemoryRequirements)
{
    if (pInfo == nullptr || pMemoryRequirements == nullptr || pInfo->pCreateInfo == nullptr) {
        return;
    }
    Core::ImageCreateInfo info = {};
    Core::ConvertVkImageInfoToCoreImageInfo(pInfo->pCreateInfo, info);
    // Here the plane is a plain field and not a chained structure; 0 means that no plane was
    // named, and the whole image is meant.
    const uint8_t plane = pInfo->planeAspect != 0 ? Core::GetPlaneIndex(pInfo->planeAspect) : Core::IMAGE_PLANE_WHOLE;
    const Core::MemoryRequirementsExtension ext = RequirementsExtension(pMemoryRequirements->pNext);
    // Without an image there are no stored external type flags, so 0 is passed in their place.
    Core::Image::GetImageMemoryRequirements(info, 0, plane, pMemoryRequirements->memoryRequirements, &ext);
}

VKAPI_ATTR VkResult VKAPI_CALL vkBindImageMemory(VkDevice device, VkImage image, VkDeviceMemory memory,
                                                 VkDeviceSize memoryOffset)
{
    if (image == VK_NULL_HANDLE) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    Core::Device* dev = DeviceOf(device);
    if (dev == nullptr) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    Core::DeviceMemory* object = Core::ApiObjectCast<Core::DeviceMemory*>(memory);
    // The offset must fall inside the allocation. For a size of 0x10000, an offset of 0x10000 is
    // refused and 0xF000 goes on to BindMemory.
    if (object == nullptr || memoryOffset >= object->GetAllocationSize()) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    const Core::ImageDeviceInfo deviceInfo = DeviceInfoOf(*dev);
    // The image is bound to a GPU address, the start of the memory plus the offset: 0x400000 and
    // 0x2000 give 0x402000. The null extension means neither a plane nor a swapchain was named.
    return Core::ConvertErrorCodeToVkResult(
        ImageOf(image)->BindMemory(&deviceInfo, object->GetGpuAddr() + memoryOffset, object, nullptr));
}

// Binds the elements in order and stops at the first that fails. With three elements and an error
// in the second, the first stays bound and the third is never looked at.
VKAPI_ATTR VkResult VKAPI_CALL vkBindImageMemory2(VkDevice device, uint32_t bindInfoCount,
                                                  const VkBindImageMemoryInfo* pBindInfos)
{
    if (bindInfoCount == 0 || pBindInfos == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    Core::Device* dev = DeviceOf(device);
    if (dev == nullptr) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    // Built once, because the device is the same for the whole list.
    const Core::ImageDeviceInfo deviceInfo = DeviceInfoOf(*dev);
    for (uint32_t i = 0; i < bindInfoCount; ++i) {
        const VkBindImageMemoryInfo& bind = pBindInfos[i];
        if (bind.image == VK_NULL_HANDLE) {
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        const void* slots[2] = {};
        // EXT_STRUCT_BIND_IMAGE decides which structure goes to which slot. The casts below rely
        // on slot 0 holding the plane and slot 1 the swapchain, so the table and these indices
        // must change together.
        Core::CollectExtStructs(bind.pNext, slots, Core::EXT_STRUCT_BIND_IMAGE);
        const Core::BindImageExtension ext = {static_cast<const VkBindImagePlaneMemoryInfo*>(slots[0]),
                                              static_cast<const VkBindImageMemorySwapchainInfoKHR*>(slots[1])};
        Core::DeviceMemory* object = Core::ApiObjectCast<Core::DeviceMemory*>(bind.memory);
        if (object == nullptr) {
            // Without memory the image takes the buffer of the swapchain's
            // image: accepted unbound, it would be drawn and copied into at
            // address 0.  Only an image made for a swapchain is laid out to
            // take one.
            if (ext.swapchain == nullptr) {
                return VK_ERROR_OUT_OF_HOST_MEMORY;
            }
            Core::Image* target = ImageOf(bind.image);
            if (!target->IsPresentImage()) {
                return VK_ERROR_OUT_OF_HOST_MEMORY;
            }
            // The swapchain handle is passed on as a 64-bit number, and imageIndex picks the image
            // whose buffer is taken over.
            const VkResult result = Core::ConvertErrorCodeToVkResult(target->BindSwapchainMemory(
                reinterpret_cast<uint64_t>(ext.swapchain->swapchain), ext.swapchain->imageIndex));
            if (result != VK_SUCCESS) {
                return result;
            }
            // The image is bound now, and the code below would dereference the null memory object.
            continue;
        }
        if (bind.memoryOffset >= object->GetAllocationSize()) {
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        // Unlike vkBindImageMemory, this passes the extension, so BindMemory learns which plane
        // the memory is for.
        const VkResult result = Core::ConvertErrorCodeToVkResult(
            ImageOf(bind.image)->BindMemory(&deviceInfo, object->GetGpuAddr() + bind.memoryOffset, object, &ext));
        if (result != VK_SUCCESS) {
            return result;
        }
    }
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL vkGetImageSparseMemoryRequirements(VkDevice, VkImage image,
                                                              uint32_t* pSparseMemoryRequirementCount,
                                                              VkSparseImageMemoryRequirements* pSparseMemoryRequirements)
{
    if (image == VK_NULL_HANDLE || pSparseMemoryRequirementCount == nullptr) {
        return;
    }
    // The count serves as both input and output, and the array may be null when only the count is
    // wanted. The 1.0 records need no unwrapping, so SparseRequirementsFrom is not involved.
    ImageOf(image)->GetSparseMemoryRequirements(*pSparseMemoryRequirementCount, pSparseMemoryRequirements);
}

VKAPI_ATTR void VKAPI_CALL vkGetImageSparseMemoryRequirements2(
    VkDevice, const VkImageSparseMemoryRequirementsInfo2* pInfo, uint32_t* pSparseMemoryRequirementCount,
    VkSparseImageMemoryRequirements2* pSparseMemoryRequirements)
{
    if (pInfo == nullptr || pInfo->image == VK_NULL_HANDLE || pSparseMemoryRequirementCount == nullptr) {
        return;
    }
    // Only the create info of the image matters here, so an image and a bare create info with the
    // same contents go through the same code.
    SparseRequirementsFrom(ImageOf(pInfo->image)->GetCreateInfo(), pSparseMemoryRequirementCount,
                           pSparseMemoryRequirements);
}

VKAPI_ATTR void VKAPI_CALL vkGetDeviceImageSparseMemoryRequirements(
    VkDevice, const VkDeviceImageMemoryRequirements* pInfo, uint32_t* pSparseMemoryRequirementCount,
    VkSparseImageMemoryRequirements2* pSparseMemoryRequirements)
{
    if (pInfo == nullptr || pInfo->pCreateInfo == nullptr || pSparseMemoryRequirementCount == nullptr) {
        return;
    }
    Core::ImageCreateInfo info = {};
    // The conversion puts the Vulkan create info into the form an existing image already stores,
    // which is what the shared helper expects.
    Core::ConvertVkImageInfoToCoreImageInfo(pInfo->pCreateInfo, info);
    SparseRequirementsFrom(info, pSparseMemoryRequirementCount, pSparseMemoryRequirements);
}

VKAPI_ATTR void VKAPI_CALL vkGetImageSparseMemoryRequirements2KHR(
    VkDevice device, const VkImageSparseMemoryRequirementsInfo2* pInfo, uint32_t* pSparseMemoryRequirementCount,
    VkSparseImageMemoryRequirements2* pSparseMemoryRequirements)
{
    // Keeps the two-call pattern intact: the count pointer and a null array go through unchanged.
    vkGetImageSparseMemoryRequirements2(device, pInfo, pSparseMemoryRequirementCount, pSparseMemoryRequirements);
}

VKAPI_ATTR void VKAPI_CALL vkGetDeviceImageSparseMemoryRequirementsKHR(
    VkDevice device, const VkDeviceImageMemoryRequirements* pInfo, uint32_t* pSparseMemoryRequirementCount,
    VkSparseImageMemoryRequirements2* pSparseMemoryRequirements)
{
    // Needs no image under this name either; the null checks are those of the core command.
    vkGetDeviceImageSparseMemoryRequirements(device, pInfo, pSparseMemoryRequirementCount, pSparseMemoryRequirements);
}

}  // extern "C"
