// The create info of an image as the API makes it: one sample, optimal
// tiling, sampled, of the given type, format and size.  Tests change what
// they need beyond that.
#ifndef UMD_VULKAN_RESOURCE_TESTS_IMAGE_INFO_H
#define UMD_VULKAN_RESOURCE_TESTS_IMAGE_INFO_H

#include <cstdint>

#include "umd/vulkan/resource/image.h"

inline Core::ImageCreateInfo ImageInfo(uint32_t type, Core::Format format, uint32_t width, uint32_t height,
                                       uint32_t depth = 1, uint32_t levels = 1, uint32_t layers = 1)
{
    Core::ImageCreateInfo info = {};
    info.imageType = type;
    info.format = format;
    info.width = width;
    info.height = height;
    info.depth = depth;
    info.mipLevels = levels;
    info.arrayLayers = layers;
    info.samples = 1;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    info.apiCreated = 1;
    return info;
}

#endif
