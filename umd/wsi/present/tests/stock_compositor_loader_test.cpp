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

class StockCompositorLoaderTest : public WsiTest::OwnCompositorTest {};

TEST_F(StockCompositorLoaderTest, ASurfaceWithoutTheBufferSharingGlobalIsUnsupportedAndHasNoFormats)
{
    // Version 5 is the driver's own; the others stand for a compositor that
    // serves no protocol the swapchain can use.
    for (uint32_t sharing : {0u, 4u, 6u}) {
        SCOPED_TRACE(sharing);
        ASSERT_NO_FATAL_FAILURE(OpenSurface(sharing));
        const bool own = sharing == 0;
        VkBool32 supported = own ? VK_FALSE : VK_TRUE;
        EXPECT_EQ(Inst<PFN_vkGetPhysicalDeviceSurfaceSupportKHR>("vkGetPhysicalDeviceSurfaceSupportKHR")(
                      m_gpu, 0, m_surface, &supported),
                  VK_SUCCESS);
        EXPECT_EQ(supported, own ? VK_TRUE : VK_FALSE);
        auto presentation = Inst<PFN_vkGetPhysicalDeviceWaylandPresentationSupportKHR>(
            "vkGetPhysicalDeviceWaylandPresentationSupportKHR");
        EXPECT_EQ(presentation(m_gpu, 0, m_app.display), own ? VK_TRUE : VK_FALSE);
        uint32_t formats = 99;
        EXPECT_EQ(Inst<PFN_vkGetPhysicalDeviceSurfaceFormatsKHR>("vkGetPhysicalDeviceSurfaceFormatsKHR")(
                      m_gpu, m_surface, &formats, nullptr),
                  VK_SUCCESS);
        if (own) {
            EXPECT_GT(formats, 0u);
        } else {
            EXPECT_EQ(formats, 0u);
        }
        // The application's own connection still works after the probes.
        EXPECT_GE(wl_display_roundtrip(m_app.display), 0);
        CloseSurface();
    }
}

}  // namespace
