// A Wayland surface on a compositor that lacks what the driver's swapchain
// needs (the driver's buffer-sharing protocol in the version it speaks), as
// any stock compositor does, through the system loader: the surface and
// the display are reported unsupported and offer no formats, so that an
// application can choose another path; on the driver's own compositor the
// same questions answer yes.
#include <gtest/gtest.h>

#include <vector>

#include <vulkan/vulkan_core.h>
#include <vulkan/vulkan_wayland.h>

#include "umd/utils/testsupport/vulkan_setup.h"
#include "umd/utils/testsupport/wayland_compositor.h"
#include "umd/wsi/present/tests/wsi_fixture.h"

namespace {

class StockCompositorLoaderTest : public TestSupport::VulkanLoaderTest {};

TEST_F(StockCompositorLoaderTest, ASurfaceWithoutTheBufferSharingGlobalIsUnsupportedAndHasNoFormats)
{
    // Version 5 is the driver's own; the others stand for a compositor that
    // serves no protocol the swapchain can use.
    for (uint32_t sharing : {0u, 4u, 6u}) {
        SCOPED_TRACE(sharing);
        TestSupport::WaylandTestCompositor compositor;
        ASSERT_TRUE(sharing == 0 ? compositor.Start() : compositor.StartWithForeignSharingVersion(sharing));
        WsiTest::WaylandApp app;
        ASSERT_TRUE(app.Connect(compositor.SocketName()));
        TestSupport::InstanceCreateInfo info(VK_API_VERSION_1_2);
        const std::vector<const char*> extensions = {"VK_KHR_surface", "VK_KHR_wayland_surface"};
        info.Extensions(extensions);
        VkInstance instance = VK_NULL_HANDLE;
        VkPhysicalDevice gpu = VK_NULL_HANDLE;
        ASSERT_NO_FATAL_FAILURE(CreateInstance(instance, gpu, &info.info));
        VkWaylandSurfaceCreateInfoKHR create{VK_STRUCTURE_TYPE_WAYLAND_SURFACE_CREATE_INFO_KHR, nullptr, 0,
                                             app.display, app.surface};
        VkSurfaceKHR surface = VK_NULL_HANDLE;
        ASSERT_EQ(Get<PFN_vkCreateWaylandSurfaceKHR>(instance, "vkCreateWaylandSurfaceKHR")(instance, &create, nullptr,
                                                                                            &surface),
                  VK_SUCCESS);
        const bool own = sharing == 0;
        VkBool32 supported = own ? VK_FALSE : VK_TRUE;
        EXPECT_EQ(Get<PFN_vkGetPhysicalDeviceSurfaceSupportKHR>(instance, "vkGetPhysicalDeviceSurfaceSupportKHR")(
                      gpu, 0, surface, &supported),
                  VK_SUCCESS);
        EXPECT_EQ(supported, own ? VK_TRUE : VK_FALSE);
        auto presentation = Get<PFN_vkGetPhysicalDeviceWaylandPresentationSupportKHR>(
            instance, "vkGetPhysicalDeviceWaylandPresentationSupportKHR");
        EXPECT_EQ(presentation(gpu, 0, app.display), own ? VK_TRUE : VK_FALSE);
        uint32_t formats = 99;
        EXPECT_EQ(Get<PFN_vkGetPhysicalDeviceSurfaceFormatsKHR>(instance, "vkGetPhysicalDeviceSurfaceFormatsKHR")(
                      gpu, surface, &formats, nullptr),
                  VK_SUCCESS);
        if (own) {
            EXPECT_GT(formats, 0u);
        } else {
            EXPECT_EQ(formats, 0u);
        }
        // The application's own connection still works after the probes.
        EXPECT_GE(wl_display_roundtrip(app.display), 0);
        Get<PFN_vkDestroySurfaceKHR>(instance, "vkDestroySurfaceKHR")(instance, surface, nullptr);
        Get<PFN_vkDestroyInstance>(instance, "vkDestroyInstance")(instance, nullptr);
        app.Disconnect();
        compositor.Stop();
    }
}

}  // namespace
