// Image views through the system's loader on the emulated device: the
// remaining levels and layers, refused ranges, descriptors by usage, and
// the host memory a view takes and gives back.
#include <gtest/gtest.h>

#include <string>

#include "umd/vulkan/api/tests/loader_device.h"
#include "umd/vulkan/api/tests/test_allocator.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/resource/image_view.h"

namespace {

// Makes image views through the loader's entry points and checks the resolved ranges, the result
// codes and the count of live host allocations. CreateImage builds an image with bound memory,
// ViewInfo describes a view of it, and DestroyImage releases both. The fixture keeps a single
// memory handle in m_memory, so an image must be destroyed before the next one is created. Images
// are made without the counting allocator, so the counts cover the views alone.
class ImageViewEntryTest : public LoaderDevice {
protected:
    // Failures here are recorded with EXPECT and do not stop the function, since it has to return
    // a handle; the caller gets whatever handle creation left, null included.
    VkImage CreateImage(VkFormat format, uint32_t levels, uint32_t layers, VkImageUsageFlags usage)
    {
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = format;
        info.extent = {64, 64, 1};
        info.mipLevels = levels;
        info.arrayLayers = layers;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = usage;
        VkImage image = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkCreateImage)(m_device, &info, nullptr, &image), VK_SUCCESS);
        VkMemoryRequirements requirements{};
        KREL_LOADER_FN(vkGetImageMemoryRequirements)(m_device, image, &requirements);
        // The size comes from the image's own requirements, so the allocation fits whatever
        // format, levels and layers the caller picked.
        VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, requirements.size, 0};
        EXPECT_EQ(KREL_LOADER_FN(vkAllocateMemory)(m_device, &alloc, nullptr, &m_memory), VK_SUCCESS);
        EXPECT_EQ(KREL_LOADER_FN(vkBindImageMemory)(m_device, image, m_memory, 0), VK_SUCCESS);
        return image;
    }
    // The image goes before the memory it is bound to.
    void DestroyImage(VkImage image)
    {
        KREL_LOADER_FN(vkDestroyImage)(m_device, image, nullptr);
        KREL_LOADER_FN(vkFreeMemory)(m_device, m_memory, nullptr);
    }
    // The view starts at layer 0 and takes all remaining layers, so on an image of three layers
    // its layer count must resolve to 3.
    static VkImageViewCreateInfo ViewInfo(VkImage image, VkFormat format, uint32_t baseLevel, uint32_t levels)
    {
        VkImageViewCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        info.image = image;
        info.viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
        info.format = format;
        info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, baseLevel, levels, 0, VK_REMAINING_ARRAY_LAYERS};
        return info;
    }
    VkDeviceMemory m_memory = VK_NULL_HANDLE;
};

TEST_F(ImageViewEntryTest, RemainingLevelsAndRefusedBases)
{
    CountingAllocator allocator;
    const VkImage image = CreateImage(VK_FORMAT_R8G8B8A8_UNORM, 5, 3, VK_IMAGE_USAGE_SAMPLED_BIT);
    auto create = KREL_LOADER_FN(vkCreateImageView);
    // Five levels seen from base level 2 leave levels 2, 3 and 4, hence the count of 3 expected
    // below.
    VkImageViewCreateInfo info = ViewInfo(image, VK_FORMAT_R8G8B8A8_UNORM, 2, VK_REMAINING_MIP_LEVELS);
    VkImageView view = VK_NULL_HANDLE;
    ASSERT_EQ(create(m_device, &info, &allocator.callbacks, &view), VK_SUCCESS);
    const auto* object = Core::ApiObjectCast<Core::ImageView*>(view);
    EXPECT_EQ(object->GetMipLevelCount(), 3u);
    EXPECT_EQ(object->GetLayerCount(), 3u);
    // The view object and the extra record of its sampled descriptor.
    EXPECT_EQ(allocator.LiveCount(), 2u);
    KREL_LOADER_FN(vkDestroyImageView)(m_device, view, &allocator.callbacks);
    EXPECT_EQ(allocator.LiveCount(), 0u);

    // The last level of the image is 4. Base 5 leaves nothing to view, and for base 6 a plain
    // unsigned 5 - 6 would wrap to 4294967295, so both must be refused.
    for (uint32_t base : {5u, 6u}) {
        SCOPED_TRACE(base);
        info = ViewInfo(image, VK_FORMAT_R8G8B8A8_UNORM, base, VK_REMAINING_MIP_LEVELS);
        view = VK_NULL_HANDLE;
        // Capturing around this one call keeps the log free of output from elsewhere in the test.
        testing::internal::CaptureStderr();
        EXPECT_EQ(create(m_device, &info, &allocator.callbacks, &view), VK_ERROR_OUT_OF_DEVICE_MEMORY);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("init imageview object failed."), std::string::npos) << log;
        EXPECT_EQ(view, VK_NULL_HANDLE);
        EXPECT_EQ(allocator.LiveCount(), 0u);
    }
    DestroyImage(image);
}

TEST_F(ImageViewEntryTest, RefusedArgumentsLeaveNothing)
{
    CountingAllocator allocator;
    const VkImage image = CreateImage(VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, 1, 1, VK_IMAGE_USAGE_SAMPLED_BIT);
    auto create = KREL_LOADER_FN(vkCreateImageView);
    VkImageView view = VK_NULL_HANDLE;
    VkImageViewCreateInfo info = ViewInfo(image, VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, 0, 1);
    // ViewInfo asks for an array view; this image has one layer and is viewed as plain 2D.
    info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    // A null create info or a null output pointer is answered with the device-memory code, unlike
    // the null conversion below, which gives the host-memory code.
    EXPECT_EQ(create(m_device, nullptr, nullptr, &view), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(create(m_device, &info, nullptr, nullptr), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    const VkSamplerYcbcrConversionInfo nullConversion{VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_INFO, nullptr,
                                                      VK_NULL_HANDLE};
    info.pNext = &nullConversion;
    EXPECT_EQ(create(m_device, &info, &allocator.callbacks, &view), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(view, VK_NULL_HANDLE);
    info.pNext = nullptr;
    // With every allocation refused, the view object itself cannot be had, which is the case that
    // logs the message checked below.
    allocator.FailAll(true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(create(m_device, &info, &allocator.callbacks, &view), VK_ERROR_OUT_OF_HOST_MEMORY);
    const std::string log = testing::internal::GetCapturedStderr();
    allocator.FailAll(false);
    EXPECT_NE(log.find("alloc imageview object failed."), std::string::npos) << log;
    // The extra record cannot be had: the view goes again.
    allocator.FailOnly(2);
    EXPECT_EQ(create(m_device, &info, &allocator.callbacks, &view), VK_ERROR_OUT_OF_HOST_MEMORY);
    allocator.FailNone();
    EXPECT_EQ(view, VK_NULL_HANDLE);
    // Zero after the failed second allocation shows that the view object, allocated first, was
    // given back.
    EXPECT_EQ(allocator.LiveCount(), 0u);
    KREL_LOADER_FN(vkDestroyImageView)(m_device, VK_NULL_HANDLE, nullptr);
    DestroyImage(image);
}

}  // namespace
