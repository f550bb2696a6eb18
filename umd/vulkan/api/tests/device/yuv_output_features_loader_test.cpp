// What the device offers of the two Y'CbCr formats a render pass can write
// as a YUV output, through the system loader: linear tiling of either
// format lists no colour-attachment features, and the image query refuses
// a linear colour attachment.  A YUV output, whose two planes must be laid
// out linearly, is reached only through an image the application makes
// outside what the device offers, as the render-pass tests of it do
// without the layer.
#include <gtest/gtest.h>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/loader_device.h"

namespace {

using YuvOutputFeaturesTest = LoaderDevice;

TEST_F(YuvOutputFeaturesTest, LinearTilingOffersNoYuvColourAttachment)
{
    auto properties2 = InstanceFn<PFN_vkGetPhysicalDeviceFormatProperties2>("vkGetPhysicalDeviceFormatProperties2");
    auto image = InstanceFn<PFN_vkGetPhysicalDeviceImageFormatProperties>("vkGetPhysicalDeviceImageFormatProperties");
    ASSERT_NE(properties2, nullptr);
    ASSERT_NE(image, nullptr);
    constexpr VkFormatFeatureFlags ATTACHMENT =
        VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT | VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT;
    for (const VkFormat format :
         {VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, VK_FORMAT_G10X6_B10X6R10X6_2PLANE_420_UNORM_3PACK16}) {
        SCOPED_TRACE(format);
        VkFormatProperties2 out{VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_2, nullptr, {}};
        properties2(m_gpu, format, &out);
        // Sampled through a conversion, the formats are offered at all.
        EXPECT_NE(out.formatProperties.linearTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT, 0u);
        EXPECT_EQ(out.formatProperties.linearTilingFeatures & ATTACHMENT, 0u);
        VkImageFormatProperties shape{};
        EXPECT_EQ(image(m_gpu, format, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_LINEAR, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                        0, &shape),
                  VK_ERROR_FORMAT_NOT_SUPPORTED);
    }
}

}  // namespace
