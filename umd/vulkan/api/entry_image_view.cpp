// Image-view entry points: argument checks, the conversion of the create
// info into the driver's record, creation and destruction.
#include <vulkan/vulkan_core.h>

#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/api/ext_structs.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/resource/image_view.h"

namespace Core {

// Copied unchanged, VK_REMAINING_MIP_LEVELS and VK_REMAINING_ARRAY_LAYERS
// included; the view resolves them against its image.
void ConvertVkImageViewInfoToCoreImageViewInfo(const VkImageViewCreateInfo& info, ImageViewCreateInfo& out)
{
    out.flags = info.flags;
    // The handle is turned into the driver's own image pointer here, and vkCreateImageView tests
    // that pointer for null before Init can use it.
    out.image = ApiObjectCast<Image*>(info.image);
    out.viewType = info.viewType;
    out.format = info.format;
    out.components = {info.components.r, info.components.g, info.components.b, info.components.a};
    out.subresourceRange = {info.subresourceRange.aspectMask, info.subresourceRange.baseMipLevel,
                            info.subresourceRange.levelCount, info.subresourceRange.baseArrayLayer,
                            info.subresourceRange.layerCount};
    // The pNext chain is sorted into slots of out.extensions, and vkCreateImageView reads the
    // YCbCr conversion from its slot instead of walking the chain again.
    CollectExtStructs(info.pNext, out.extensions, EXT_STRUCT_IMAGE_VIEW_CREATE);
}

}  // namespace Core

extern "C" {

// The view object is allocated first, then the create info is converted and checked, and Init runs
// last. Each failure after the allocation must delete the view, and *pView is written only on
// success.
VKAPI_ATTR VkResult VKAPI_CALL vkCreateImageView(VkDevice device, const VkImageViewCreateInfo* pCreateInfo,
                                                 const VkAllocationCallbacks* pAllocator, VkImageView* pView)
{
    Core::Device* dev = Core::ApiObjectCast<Core::Device*>(device);
    if (dev == nullptr || pCreateInfo == nullptr || pView == nullptr) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    Core::HostMemAllocator allocator = dev->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    Core::ImageView* view = allocator.NewObject<Core::ImageView>(Core::ApiMode::VULKAN);
    if (view == nullptr) {
        return LogFail(VK_ERROR_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK,
                       "alloc imageview object failed.");
    }
    // Starts empty, so a chain without a YCbCr conversion struct shows up as a null slot in the
    // check below.
    Core::ImageViewCreateInfo info = {};
    Core::ConvertVkImageViewInfoToCoreImageViewInfo(*pCreateInfo, info);
    const auto* conversion =
        static_cast<const VkSamplerYcbcrConversionInfo*>(info.extensions[Core::IMAGE_VIEW_SLOT_YCBCR_CONVERSION]);
    // A missing conversion struct is fine; one that is present but carries a null conversion
    // handle is refused, as is a null image.
    if ((conversion != nullptr && conversion->conversion == VK_NULL_HANDLE) || info.image == nullptr) {
        allocator.DeleteObject(view);
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // Both info and allocator are locals, so the addresses given to Init are valid only until this
    // call returns.
    const uint32_t result = view->Init(info, &allocator);
    if (result != EC_SUCCESS) {
        allocator.DeleteObject(view);
        return LogFail(Core::ConvertErrorCodeToVkResult(static_cast<ErrorCode>(result)), LOG_LEVEL_WARNING,
                       LOG_MODULE_VK, "init imageview object failed.");
    }
    *pView = reinterpret_cast<VkImageView>(view);
    return VK_SUCCESS;
}

// The allocator is rebuilt from pAllocator rather than remembered from creation, so the callbacks
// must be compatible with those given to vkCreateImageView. A null handle is a no-op, as Vulkan
// requires.
VKAPI_ATTR void VKAPI_CALL vkDestroyImageView(VkDevice device, VkImageView imageView,
                                              const VkAllocationCallbacks* pAllocator)
{
    Core::Device* dev = Core::ApiObjectCast<Core::Device*>(device);
    if (dev == nullptr || imageView == VK_NULL_HANDLE) {
        return;
    }
    const Core::HostMemAllocator allocator =
        dev->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    allocator.DeleteObject(Core::ApiObjectCast<Core::ImageView*>(imageView));
}

}  // extern "C"
