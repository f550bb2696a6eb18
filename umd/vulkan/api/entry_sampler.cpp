// Sampler and Y'CbCr conversion entry points: argument checks, the
// conversion of the create infos into the driver's records, and the
// objects' creation and destruction.
#include <vulkan/vulkan_core.h>

#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/api/ext_structs.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/resource/sampler.h"

namespace Core {

// Creates and destroys samplers and Y'CbCr conversions. Each create command allocates the driver
// object, fills a zeroed record on the stack from the application's struct through one of the two
// converters, and passes the record to the object's Init. The converters also sort the pNext chain
// into the record's extension slots, and sampler creation then looks up the conversion struct by
// its slot. The destroy commands rebuild the allocator from the pAllocator they are given, so it
// has to be compatible with the one used at creation, as Vulkan requires.
void ConvertVkSamplerInfoToCoreSamplerInfo(const VkSamplerCreateInfo* info, SamplerCreateInfo& out)
{
    out.flags = info->flags;
    out.mipmapMode = info->mipmapMode;
    out.mipLodBias = info->mipLodBias;
    out.addressModeU = info->addressModeU;
    out.addressModeV = info->addressModeV;
    out.addressModeW = info->addressModeW;
    out.anisotropyEnable = info->anisotropyEnable;
    out.maxAnisotropy = info->maxAnisotropy;
    out.compareOp = info->compareOp;
    out.compareEnable = info->compareEnable;
    out.magFilter = info->magFilter;
    out.minFilter = info->minFilter;
    out.minLod = info->minLod;
    out.maxLod = info->maxLod;
    out.borderColor = info->borderColor;
    out.unnormalizedCoordinates = info->unnormalizedCoordinates;
    // Files the chained structs into slots of the record, so later code finds one by index instead
    // of walking the chain again. The slots hold untyped pointers, which the reader must cast to
    // the struct belonging to that slot.
    CollectExtStructs(info->pNext, out.extensions, EXT_STRUCT_SAMPLER_CREATE);
}

void ConvertVkSamplerConversionToCoreSamplerConversion(const VkSamplerYcbcrConversionCreateInfo* info,
                                                       SamplerYcbcrConversionCreateInfo& out)
{
    out.format = info->format;
    // The swizzle becomes an array in the order r, g, b, a at indices 0 to 3, and whoever reads
    // the record has to use the same order.
    out.components[0] = info->components.r;
    out.components[1] = info->components.g;
    out.components[2] = info->components.b;
    out.components[3] = info->components.a;
    out.ycbcrModel = info->ycbcrModel;
    out.ycbcrRange = info->ycbcrRange;
    out.chromaFilter = info->chromaFilter;
    out.xChromaOffset = info->xChromaOffset;
    out.yChromaOffset = info->yChromaOffset;
    out.forceExplicitReconstruction = info->forceExplicitReconstruction;
    // The same sorting as for samplers, but with the conversion's own chain kind, so the slot
    // numbers of the two records must not be mixed.
    CollectExtStructs(info->pNext, out.extensions, EXT_STRUCT_YCBCR_CONVERSION);
}

}  // namespace Core

namespace {

Core::Device* DeviceOf(VkDevice device)
{
    return Core::ApiObjectCast<Core::Device*>(device);
}

}  // namespace

extern "C" {

VKAPI_ATTR VkResult VKAPI_CALL vkCreateSampler(VkDevice device, const VkSamplerCreateInfo* pCreateInfo,
                                               const VkAllocationCallbacks* pAllocator, VkSampler* pSampler)
{
    if (pCreateInfo == nullptr || pSampler == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    Core::Device* dev = DeviceOf(device);
    if (dev == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    const Core::HostMemAllocator allocator =
        dev->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    // The object is allocated before the create info is examined further, so a later rejection has
    // to delete it again.
    Core::Sampler* sampler = allocator.NewObject<Core::Sampler>();
    if (sampler == nullptr) {
        // Only a failed allocation is logged; the argument checks return their error silently.
        return LogFail(VK_ERROR_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK, "alloc sampler object failed.");
    }
    // Zeroed so that fields the converter does not set have a known value.
    Core::SamplerCreateInfo info = {};
    Core::ConvertVkSamplerInfoToCoreSamplerInfo(pCreateInfo, info);
    // This cast is right only for this slot index, as each slot stands for one struct type.
    const auto* conversion =
        static_cast<const VkSamplerYcbcrConversionInfo*>(info.extensions[Core::SAMPLER_SLOT_YCBCR_CONVERSION]);
    // An absent struct simply means an ordinary sampler. If the struct is present it must name a
    // conversion, and a null one fails the call after the sampler allocated above is released.
    if (conversion != nullptr && conversion->conversion == VK_NULL_HANDLE) {
        allocator.DeleteObject(sampler);
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    sampler->Init(info);
    *pSampler = reinterpret_cast<VkSampler>(sampler);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL vkDestroySampler(VkDevice device, VkSampler sampler, const VkAllocationCallbacks* pAllocator)
{
    Core::Device* dev = DeviceOf(device);
    // Covers both a null device, which could supply no allocator, and a null sampler, which Vulkan
    // allows as a no-op.
    if (dev == nullptr || sampler == VK_NULL_HANDLE) {
        return;
    }
    const Core::HostMemAllocator allocator =
        dev->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    allocator.DeleteObject(Core::ApiObjectCast<Core::Sampler*>(sampler));
}

VKAPI_ATTR VkResult VKAPI_CALL vkCreateSamplerYcbcrConversion(VkDevice device,
                                                              const VkSamplerYcbcrConversionCreateInfo* pCreateInfo,
                                                              const VkAllocationCallbacks* pAllocator,
                                                              VkSamplerYcbcrConversion* pYcbcrConversion)
{
    if (pCreateInfo == nullptr || pYcbcrConversion == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    Core::Device* dev = DeviceOf(device);
    if (dev == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // Object scope tells the application's callbacks that the memory lives as long as the
    // conversion, not just for this command.
    const Core::HostMemAllocator allocator =
        dev->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    Core::SamplerYcbcrConversion* conversion = allocator.NewObject<Core::SamplerYcbcrConversion>();
    if (conversion == nullptr) {
        return LogFail(VK_ERROR_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK,
                       "alloc YcbcrConversion object failed.");
    }
    Core::SamplerYcbcrConversionCreateInfo info = {};
    Core::ConvertVkSamplerConversionToCoreSamplerConversion(pCreateInfo, info);
    // The record is a local, so Init must take what it keeps before this function returns.
    conversion->Init(info);
    *pYcbcrConversion = reinterpret_cast<VkSamplerYcbcrConversion>(conversion);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL vkDestroySamplerYcbcrConversion(VkDevice device, VkSamplerYcbcrConversion ycbcrConversion,
                                                           const VkAllocationCallbacks* pAllocator)
{
    Core::Device* dev = DeviceOf(device);
    if (dev == nullptr || ycbcrConversion == VK_NULL_HANDLE) {
        return;
    }
    // The allocator comes from this call's pAllocator and not from the object, so the callbacks
    // must match those given at creation.
    const Core::HostMemAllocator allocator =
        dev->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    allocator.DeleteObject(Core::ApiObjectCast<Core::SamplerYcbcrConversion*>(ycbcrConversion));
}

}  // extern "C"
