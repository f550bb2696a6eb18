// PLACEHOLDER (hardware-constraint fronts): the swizzle conversion belongs
// to Core::ResourcesConstraintInternal::ConvertSwizzleToHalSwizzle, which
// the image-view work builds for the texture descriptor builder. Until it
// lands, pipeline layouts convert their Y'CbCr components here; when it
// does, call it instead and delete this file.
#ifndef UMD_VULKAN_RESOURCE_HAL_SWIZZLE_PLACEHOLDER_H
#define UMD_VULKAN_RESOURCE_HAL_SWIZZLE_PLACEHOLDER_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

namespace Core {

// Hardware swizzle codes: 0 R, 1 G, 2 B, 3 A, 4 zero, 5 one. channel is the
// component being described (0 R … 3 A), which identity keeps.
inline uint32_t PlaceholderHalSwizzle(uint32_t channel, uint32_t swizzle)
{
    switch (swizzle) {
        case VK_COMPONENT_SWIZZLE_IDENTITY:
            return channel;
        case VK_COMPONENT_SWIZZLE_ZERO:
            return 4;
        case VK_COMPONENT_SWIZZLE_ONE:
            return 5;
        case VK_COMPONENT_SWIZZLE_R:
            return 0;
        case VK_COMPONENT_SWIZZLE_G:
            return 1;
        case VK_COMPONENT_SWIZZLE_B:
            return 2;
        case VK_COMPONENT_SWIZZLE_A:
            return 3;
        default:
            return 0;
    }
}

}  // namespace Core

#endif
