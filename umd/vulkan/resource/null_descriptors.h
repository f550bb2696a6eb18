// The records that descriptor updates copy for a null view: one null image
// (storage) descriptor and one null texture descriptor per process, each
// built on first use and kept until the library unloads.
#ifndef UMD_VULKAN_RESOURCE_NULL_DESCRIPTORS_H
#define UMD_VULKAN_RESOURCE_NULL_DESCRIPTORS_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/resource/resource_descriptors.h"

namespace Core {

// The view format of VK_FORMAT_R16_SFLOAT, which a null texture names.
constexpr Gpu::ViewFormat NULL_TEXTURE_VIEW_FORMAT{VK_FORMAT_R16_SFLOAT};

class NullDescriptorImage {
public:
    // The 32-byte image descriptor, directly followed by its extra record.
    static const NullDescriptorImage* Get();

    GpuUsharp descriptor;
    ExtraSetting extra;
};
static_assert(sizeof(NullDescriptorImage) == 48, "the extra record follows the descriptor");

class NullDescriptorTexture {
public:
    // The descriptor, then the pointer to its extra record.
    static const DescriptorInfo* Get();
    // Fills a Tsharp in the null form (view type 2D, null texture, view
    // format 76); new set memory holds it in every texture slot.
    static void BuildNullTsharp(GpuTsharp& tsharp);
};

}  // namespace Core

#endif
