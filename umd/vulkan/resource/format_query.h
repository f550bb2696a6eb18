// Format queries of the resource subsystem.
//
// PLACEHOLDER: the resource subsystem's format table is not there yet.  This
// header answers only the bits per pixel of the plain colour formats that
// window-system and shareable buffers use; every other format answers 0.
// The full table replaces it.
#ifndef UMD_VULKAN_RESOURCE_FORMAT_QUERY_H
#define UMD_VULKAN_RESOURCE_FORMAT_QUERY_H

#include <vulkan/vulkan_core.h>

#include <cstdint>

namespace Core {

class FormatQuery {
public:
    static uint32_t GetBitsPerPixel(VkFormat format)
    {
        switch (format) {
            case VK_FORMAT_R4G4B4A4_UNORM_PACK16:
            case VK_FORMAT_B4G4R4A4_UNORM_PACK16:
            case VK_FORMAT_R5G6B5_UNORM_PACK16:
            case VK_FORMAT_B5G6R5_UNORM_PACK16:
            case VK_FORMAT_R5G5B5A1_UNORM_PACK16:
            case VK_FORMAT_B5G5R5A1_UNORM_PACK16:
            case VK_FORMAT_A1R5G5B5_UNORM_PACK16:
                return 16;
            case VK_FORMAT_R8G8B8_UNORM:
            case VK_FORMAT_R8G8B8_SRGB:
            case VK_FORMAT_B8G8R8_UNORM:
            case VK_FORMAT_B8G8R8_SRGB:
                return 24;
            case VK_FORMAT_R8G8B8A8_UNORM:
            case VK_FORMAT_R8G8B8A8_SRGB:
            case VK_FORMAT_B8G8R8A8_UNORM:
            case VK_FORMAT_B8G8R8A8_SRGB:
            case VK_FORMAT_A8B8G8R8_UNORM_PACK32:
            case VK_FORMAT_A8B8G8R8_SRGB_PACK32:
            case VK_FORMAT_A2R10G10B10_UNORM_PACK32:
            case VK_FORMAT_A2B10G10R10_UNORM_PACK32:
                return 32;
            case VK_FORMAT_R16G16B16A16_UNORM:
            case VK_FORMAT_R16G16B16A16_SFLOAT:
                return 64;
            default:
                return 0;
        }
    }
};

}  // namespace Core

#endif
