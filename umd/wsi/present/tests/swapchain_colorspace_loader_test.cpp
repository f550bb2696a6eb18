// VK_EXT_swapchain_colorspace through the system's loader with the
// validation layer on: the extension is offered and can be enabled, and a
// Wayland surface still reports its formats in sRGB non-linear alone, as
// the extension allows; a swapchain in that colour space is made.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "umd/wsi/present/tests/wsi_fixture.h"

namespace {

class SwapchainColorspaceTest : public WsiTest::WsiLoaderTest {
protected:
    SwapchainColorspaceTest()
    {
        m_validation = true;
        m_instanceExtensions.push_back("VK_EXT_swapchain_colorspace");
    }
};

TEST_F(SwapchainColorspaceTest, TheExtensionIsEnabledAndSurfacesKeepToSrgbNonLinear)
{
    auto enumerate =
        Get<PFN_vkEnumerateInstanceExtensionProperties>(VK_NULL_HANDLE, "vkEnumerateInstanceExtensionProperties");
    ASSERT_NE(enumerate, nullptr);
    uint32_t count = 0;
    ASSERT_EQ(enumerate(nullptr, &count, nullptr), VK_SUCCESS);
    std::vector<VkExtensionProperties> offered(count);
    ASSERT_EQ(enumerate(nullptr, &count, offered.data()), VK_SUCCESS);
    uint32_t revision = 0;
    for (const VkExtensionProperties& p : offered) {
        if (std::strcmp(p.extensionName, "VK_EXT_swapchain_colorspace") == 0) {
            revision = p.specVersion;
        }
    }
    EXPECT_EQ(revision, 4u);

    VkSurfaceKHR surface = VK_NULL_HANDLE;
    ASSERT_EQ(CreateSurface(surface), VK_SUCCESS);
    auto formats = Inst<PFN_vkGetPhysicalDeviceSurfaceFormatsKHR>("vkGetPhysicalDeviceSurfaceFormatsKHR");
    count = 0;
    ASSERT_EQ(formats(m_gpu, surface, &count, nullptr), VK_SUCCESS);
    ASSERT_GT(count, 0u);
    std::vector<VkSurfaceFormatKHR> list(count);
    ASSERT_EQ(formats(m_gpu, surface, &count, list.data()), VK_SUCCESS);
    for (const VkSurfaceFormatKHR& f : list) {
        SCOPED_TRACE(f.format);
        EXPECT_EQ(f.colorSpace, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR);
    }
    auto formats2 = Inst<PFN_vkGetPhysicalDeviceSurfaceFormats2KHR>("vkGetPhysicalDeviceSurfaceFormats2KHR");
    const VkPhysicalDeviceSurfaceInfo2KHR surfaceInfo{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SURFACE_INFO_2_KHR, nullptr,
                                                      surface};
    uint32_t count2 = 0;
    ASSERT_EQ(formats2(m_gpu, &surfaceInfo, &count2, nullptr), VK_SUCCESS);
    ASSERT_EQ(count2, count);
    std::vector<VkSurfaceFormat2KHR> list2(count2, {VK_STRUCTURE_TYPE_SURFACE_FORMAT_2_KHR, nullptr, {}});
    ASSERT_EQ(formats2(m_gpu, &surfaceInfo, &count2, list2.data()), VK_SUCCESS);
    for (const VkSurfaceFormat2KHR& f : list2) {
        EXPECT_EQ(f.surfaceFormat.colorSpace, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR);
    }

    TestSupport::DeviceCreateInfo create;
    const std::vector<const char*> extensions = {"VK_KHR_swapchain"};
    create.Extensions(extensions);
    VkDevice device = VK_NULL_HANDLE;
    ASSERT_EQ(Inst<PFN_vkCreateDevice>("vkCreateDevice")(m_gpu, &create.info, nullptr, &device), VK_SUCCESS);
    auto gdpa = Inst<PFN_vkGetDeviceProcAddr>("vkGetDeviceProcAddr");
    VkSwapchainCreateInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    info.surface = surface;
    info.minImageCount = 2;
    info.imageFormat = list[0].format;
    info.imageColorSpace = list[0].colorSpace;
    info.imageExtent = {32, 32};
    info.imageArrayLayers = 1;
    info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.preTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    info.presentMode = VK_PRESENT_MODE_FIFO_KHR;
    info.clipped = VK_TRUE;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    EXPECT_EQ(reinterpret_cast<PFN_vkCreateSwapchainKHR>(gdpa(device, "vkCreateSwapchainKHR"))(device, &info, nullptr,
                                                                                             &swapchain),
              VK_SUCCESS);
    if (swapchain != VK_NULL_HANDLE) {
        reinterpret_cast<PFN_vkDestroySwapchainKHR>(gdpa(device, "vkDestroySwapchainKHR"))(device, swapchain, nullptr);
    }
    reinterpret_cast<PFN_vkDestroyDevice>(gdpa(device, "vkDestroyDevice"))(device, nullptr);
    DestroySurface(surface);
    EXPECT_TRUE(m_validationMessages.empty()) << m_validationMessages.front();
}

}  // namespace
