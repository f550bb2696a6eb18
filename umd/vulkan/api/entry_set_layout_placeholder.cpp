// PLACEHOLDER (descriptor entry points): the thinnest set-layout creation
// and destruction that lets pipeline layouts be made through the loader.
// The descriptor entry-point work builds these two commands in full (the
// support query, its log lines and the rest of their checks); when it
// lands, this file goes.
#include <vulkan/vulkan_core.h>

#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/resource/descriptor_set_layout.h"

extern "C" {

// Creates and destroys descriptor set layouts. Creation translates the application's bindings into
// a temporary array of driver records, picks the binding flags out of the pNext chain, and lets
// the layout's Init build itself from both. The temporary array is released whether or not Init
// succeeds, and the handle is written only on success.
VKAPI_ATTR VkResult VKAPI_CALL vkCreateDescriptorSetLayout(VkDevice device,
                                                           const VkDescriptorSetLayoutCreateInfo* pCreateInfo,
                                                           const VkAllocationCallbacks* pAllocator,
                                                           VkDescriptorSetLayout* pSetLayout)
{
    Core::Device* dev = Core::ApiObjectCast<Core::Device*>(device);
    if (dev == nullptr || pCreateInfo == nullptr || pSetLayout == nullptr ||
        (pCreateInfo->bindingCount != 0 && pCreateInfo->pBindings == nullptr)) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    const Core::HostMemAllocator allocator =
        dev->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    const uint32_t count = pCreateInfo->bindingCount;
    Core::DescriptorSetLayoutBindingInfo* bindings =
        count == 0 ? nullptr : allocator.NewArray<Core::DescriptorSetLayoutBindingInfo>(count);
    // A null array is an error only when bindings were asked for; an empty layout is valid and
    // goes on with none.
    if (count != 0 && bindings == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const VkDescriptorSetLayoutBinding& in = pCreateInfo->pBindings[i];
        // The core types, 0 to 10, serve directly as the driver's index, so a uniform buffer stays
        // 6. Extension types have values above a billion and need mapping; the two supported ones
        // must be tested before the range check, which would otherwise mark them invalid too.
        Core::DescriptorTypeIndex type = static_cast<uint32_t>(in.descriptorType);
        if (in.descriptorType == VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK) {
            type = Core::DESCRIPTOR_INDEX_INLINE_UNIFORM_BLOCK;
        } else if (in.descriptorType == VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR) {
            type = Core::DESCRIPTOR_INDEX_ACCELERATION_STRUCTURE;
        } else if (static_cast<int32_t>(in.descriptorType) > VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT) {
            type = Core::DESCRIPTOR_INDEX_INVALID;
        }
        // A sampler handle is the address of a Core::Sampler, so the application's handle array is
        // viewed as an array of driver pointers without copying it.
        bindings[i] = {in.binding, type, in.descriptorCount, in.stageFlags,
                       reinterpret_cast<const Core::Sampler* const*>(in.pImmutableSamplers)};
    }
    // The flags array is read where the application keeps it, during Init.
    Core::DescriptorSetLayoutBindingFlagsCreateInfo flags{};
    bool hasFlags = false;
    // The walk does not stop at the first match, so if the struct appears twice the last one
    // counts.
    for (auto* s = static_cast<const VkBaseInStructure*>(pCreateInfo->pNext); s != nullptr; s = s->pNext) {
        if (s->sType == VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO) {
            const auto* in = reinterpret_cast<const VkDescriptorSetLayoutBindingFlagsCreateInfo*>(s);
            flags = {in->bindingCount, in->pBindingFlags};
            hasFlags = true;
        }
    }
    // A null flags pointer means no struct was chained, which stays distinct from a struct with a
    // count of 0.
    const Core::DescriptorSetLayoutCreateInfo info{pCreateInfo->flags, count, bindings, hasFlags ? &flags : nullptr};
    auto* layout = allocator.NewObject<Core::DescriptorSetLayout>();
    // A failed allocation becomes an error code here instead of returning at once, so that the
    // bindings array below is still released.
    const ErrorCode result = layout == nullptr ? EC_OUT_OF_HOST_MEMORY : static_cast<ErrorCode>(layout->Init(&info, allocator));
    // Freed as soon as Init is done, so the layout must not keep pointers into it.
    if (bindings != nullptr) {
        allocator.DeleteArray(bindings, count);
    }
    if (result != EC_SUCCESS) {
        allocator.DeleteObject(layout);
        return Core::ConvertErrorCodeToVkResult(result);
    }
    *pSetLayout = reinterpret_cast<VkDescriptorSetLayout>(layout);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL vkDestroyDescriptorSetLayout(VkDevice device, VkDescriptorSetLayout descriptorSetLayout,
                                                        const VkAllocationCallbacks* pAllocator)
{
    Core::Device* dev = Core::ApiObjectCast<Core::Device*>(device);
    if (dev == nullptr || descriptorSetLayout == VK_NULL_HANDLE) {
        return;
    }
    // Built from this call's pAllocator, which has to be compatible with the one the layout was
    // created with.
    const Core::HostMemAllocator allocator =
        dev->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    allocator.DeleteObject(Core::ApiObjectCast<Core::DescriptorSetLayout*>(descriptorSetLayout));
}

}  // extern "C"
