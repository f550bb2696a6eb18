// VK_EXT_swapchain_colorspace through the system's loader with the
// validation layer on: the extension is offered and can be enabled, and a
// Wayland surface still reports its formats in sRGB non-linear alone, as
// the extension allows; a swapchain in that colour space is made.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "umd/wsi/present/tests/wsi_fixture.h"

namespace {

// Runs one test over a fixture whose constructor only adjusts inherited settings. The test first
// looks the extension up by name, then asks for one surface's formats through both the original
// query and its "2" form. The first format reported is carried on into the swapchain's create
// info, so creation uses a pair the driver itself named. Teardown runs in the test body, from
// swapchain to device to surface, and the validation messages are read last.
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
    // This is a global command, so it is looked up with a null instance.
    auto enumerate =
        Get<PFN_vkEnumerateInstanceExtensionProperties>(VK_NULL_HANDLE, "vkEnumerateInstanceExtensionProperties");
    ASSERT_NE(enumerate, nullptr);
    uint32_t count = 0;
    ASSERT_EQ(enumerate(nullptr, &count, nullptr), VK_SUCCESS);
    std::vector<VkExtensionProperties> offered(count);
    ASSERT_EQ(enumerate(nullptr, &count, offered.data()), VK_SUCCESS);
    // Stays 0 when the name is not found, so the one check below catches both a missing extension
    // and another revision.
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
    // Also guards list[0], which the swapchain below is made from.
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
    // Each element needs its sType set before the call; the query fills in only surfaceFormat.
    std::vector<VkSurfaceFormat2KHR> list2(count2, {VK_STRUCTURE_TYPE_SURFACE_FORMAT_2_KHR, nullptr, {}});
    ASSERT_EQ(formats2(m_gpu, &surfaceInfo, &count2, list2.data()), VK_SUCCESS);
    for (const VkSurfaceFormat2KHR& f : list2) {
        EXPECT_EQ(f.surfaceFormat.colorSpace, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR);
    }

    ASSERT_NO_FATAL_FAILURE(CreateSwapchainDevice());
    VkSwapchainCreateInfoKHR info =
        SwapchainInfo(surface, list[0].format, {32, 32}, 2, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    info.imageColorSpace = list[0].colorSpace;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    // A failure here does not end the test, so the device and surface below are still destroyed.
    EXPECT_EQ(Fn<PFN_vkCreateSwapchainKHR>("vkCreateSwapchainKHR")(m_device, &info, nullptr, &swapchain), VK_SUCCESS);
    if (swapchain != VK_NULL_HANDLE) {
        Fn<PFN_vkDestroySwapchainKHR>("vkDestroySwapchainKHR")(m_device, swapchain, nullptr);
    }
    DestroySwapchainDevice();
    DestroySurface(surface);
    // front() is evaluated only when the check fails, that is when the list has an element.
    EXPECT_TRUE(m_validationMessages.empty()) << m_validationMessages.front();
}

}  // namespace
