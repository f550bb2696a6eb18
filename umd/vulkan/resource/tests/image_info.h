// The create info of an image as the API makes it: one sample, optimal
// tiling, sampled, of the given type, format and size.  Tests change what
// they need beyond that.  And such an image bound with a view of it.
#ifndef UMD_VULKAN_RESOURCE_TESTS_IMAGE_INFO_H
#define UMD_VULKAN_RESOURCE_TESTS_IMAGE_INFO_H

#include <gtest/gtest.h>

#include <cstdint>

#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/resource/image_view.h"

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

// An image bound at a GPU address and a 2D view of one aspect of its first
// level and layer, as the API makes them, without a device.  Tests that
// change the bound image's surfaces do so in prepare, before the view reads
// them.
struct BoundView {
    template <typename Prepare>
    BoundView(const Core::ImageCreateInfo& info, uint32_t aspect, uint64_t address, Prepare prepare)
    {
        EXPECT_EQ(image.Init(info, Core::HostMemAllocator(), nullptr), EC_SUCCESS);
        EXPECT_EQ(image.BindMemory(nullptr, address, nullptr, nullptr), EC_SUCCESS);
        prepare(image);
        Core::ImageViewCreateInfo viewInfo{};
        viewInfo.image = &image;
        viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
        viewInfo.format = info.format;
        viewInfo.subresourceRange = {aspect, 0, 1, 0, 1};
        EXPECT_EQ(view.InitInternal(viewInfo, nullptr), 0u);
    }
    BoundView(const Core::ImageCreateInfo& info, uint32_t aspect, uint64_t address = 0x10000000)
        : BoundView(info, aspect, address, [](Core::Image&) {})
    {
    }
    BoundView(const BoundView&) = delete;
    BoundView& operator=(const BoundView&) = delete;

    Core::Image image;
    Core::ImageView view{Core::ApiMode::VULKAN};
};

#endif
