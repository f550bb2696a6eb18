// The extension-structure slots of the converted create and query records:
// one walker over an application's pNext chain stores the address of each
// structure it knows in its slot.  Nothing is copied, so the slots are
// valid only while the application's chain is.
#ifndef UMD_VULKAN_API_EXT_STRUCTS_H
#define UMD_VULKAN_API_EXT_STRUCTS_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/resource/image.h"

namespace Core {

// The record whose slot array a walk fills.
enum ExtensionStructType : uint32_t {
    EXT_STRUCT_IMAGE_CREATE = 0,          // eight slots
    EXT_STRUCT_BIND_IMAGE = 1,            // two slots
    EXT_STRUCT_IMAGE_VIEW_CREATE = 2,     // four slots
    EXT_STRUCT_SAMPLER_CREATE = 3,        // four slots
    EXT_STRUCT_YCBCR_CONVERSION = 4,      // one slot
    EXT_STRUCT_MEMORY_REQUIREMENTS = 5,   // one slot
};

// Stores, for every structure of the chain whose (kind, sType) has a row,
// its address in that slot; a later structure of a type overwrites an
// earlier one, others are ignored.
void CollectExtStructs(const void* chain, const void** slots, ExtensionStructType kind);

// Fills a zeroed record from the application's create info: extent clamped
// to 8192 x 8192 x 2048, extension slots, apiCreated 1.
void ConvertVkImageInfoToCoreImageInfo(const VkImageCreateInfo* vkInfo, ImageCreateInfo& info);

}  // namespace Core

#endif
