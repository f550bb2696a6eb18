// X11 surfaces through the system's loader, on windows of a Xvfb of the
// test's own: formats and presentation support by the window's depth,
// composite alpha by its visual, extents by its size; and the same through
// an Xlib display.
#include <gtest/gtest.h>

#include <vector>

#include "umd/utils/testsupport/log_lines.h"
#include "umd/wsi/present/tests/x11_fixture.h"
#include "umd/wsi/present/tests/x11_swapchain_fixture.h"

// Last: Xlib's macros must not reach the headers above.
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <vulkan/vulkan_xlib.h>

namespace X11SurfaceTests {

// One screen per depth: 24, 16, 30 and 8.
class X11DepthTest : public X11Test::X11LoaderTest {
protected:
    void SetUp() override
    {
        // Must be set before the base SetUp, which starts the server with these arguments. The
        // screen numbers are the indices that MakeWindow takes.
        m_serverArguments = {"-screen", "0", "320x240x24", "-screen", "1", "320x240x16",
                             "-screen", "2", "320x240x30", "-screen", "3", "320x240x8"};
        X11LoaderTest::SetUp();
    }

    // Asks for the count, then for that many entries, and returns the formats in the driver's
    // order. With a count of 0, as for depth 8, data() may be null and the second call is then
    // just another count query; the result is an empty list.
    std::vector<VkFormat> Formats(VkSurfaceKHR surface)
    {
        auto get = Inst<PFN_vkGetPhysicalDeviceSurfaceFormatsKHR>("vkGetPhysicalDeviceSurfaceFormatsKHR");
        uint32_t count = 0;
        EXPECT_EQ(get(m_gpu, surface, &count, nullptr), VK_SUCCESS);
        std::vector<VkSurfaceFormatKHR> formats(count);
        EXPECT_EQ(get(m_gpu, surface, &count, formats.data()), VK_SUCCESS);
        std::vector<VkFormat> out;
        for (const VkSurfaceFormatKHR& f : formats) {
            EXPECT_EQ(f.colorSpace, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR);
            out.push_back(f.format);
        }
        return out;
    }
};

TEST_F(X11DepthTest, FormatsAndSupportFollowTheWindowDepth)
{
    // Each row gives a screen, its depth and what the driver must report. Depth 8 has no format
    // and no support, yet the queries themselves must still succeed.
    const struct {
        int screen;
        uint8_t depth;
        std::vector<VkFormat> formats;
        VkBool32 supported;
    } cases[] = {
        {0, 24, {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB}, VK_TRUE},
        {1, 16, {VK_FORMAT_R5G6B5_UNORM_PACK16}, VK_TRUE},
        {2, 30, {VK_FORMAT_A2R10G10B10_UNORM_PACK32}, VK_TRUE},
        {3, 8, {}, VK_FALSE},
    };
    auto support = Inst<PFN_vkGetPhysicalDeviceSurfaceSupportKHR>("vkGetPhysicalDeviceSurfaceSupportKHR");
    auto presentation = Inst<PFN_vkGetPhysicalDeviceXcbPresentationSupportKHR>(
        "vkGetPhysicalDeviceXcbPresentationSupportKHR");
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "depth " << static_cast<int>(c.depth));
        // The visual MakeWindow picked is kept because the xcb presentation query takes a visual
        // rather than a surface.
        xcb_visualid_t visual = 0;
        const xcb_window_t window = MakeWindow(c.screen, c.depth, 64, 48, &visual);
        ASSERT_NE(window, 0u) << "no visual of that depth";
        VkSurfaceKHR surface = VK_NULL_HANDLE;
        ASSERT_EQ(CreateSurface(window, surface), VK_SUCCESS);
        // Vectors compare element by element, so the order counts too: for depth 24, UNORM has to
        // come before SRGB.
        EXPECT_EQ(Formats(surface), c.formats);
        // Neither VK_TRUE nor VK_FALSE, so a call that returns success without writing the value
        // fails the next check.
        VkBool32 supported = 7;
        EXPECT_EQ(support(m_gpu, 0, surface, &supported), VK_SUCCESS);
        EXPECT_EQ(supported, c.supported);
        // Must agree with the surface query above: both are held to the same expected value.
        EXPECT_EQ(presentation(m_gpu, 0, m_connection, visual), c.supported);
        DestroySurface(surface);
    }
    // A visual no screen lists.
    EXPECT_EQ(presentation(m_gpu, 0, m_connection, 0xFFFFFF), VK_FALSE);
}

TEST_F(X11DepthTest, ADestroyedWindowIsALostSurface)
{
    const xcb_window_t window = MakeWindow(0, 24, 64, 48);
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    ASSERT_EQ(CreateSurface(window, surface), VK_SUCCESS);
    xcb_destroy_window(m_connection, window);
    // Waits for a reply, so the server has destroyed the window before the driver, perhaps on
    // another thread or connection, asks about it.
    Sync();
    TestSupport::LogLines log;
    // Starts as VK_TRUE so that the check for VK_FALSE below proves the failing call wrote it.
    VkBool32 supported = VK_TRUE;
    EXPECT_EQ(Inst<PFN_vkGetPhysicalDeviceSurfaceSupportKHR>("vkGetPhysicalDeviceSurfaceSupportKHR")(
                  m_gpu, 0, surface, &supported),
              VK_ERROR_SURFACE_LOST_KHR);
    EXPECT_EQ(supported, VK_FALSE);
    VkSurfaceCapabilitiesKHR caps{};
    EXPECT_EQ(Inst<PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR>("vkGetPhysicalDeviceSurfaceCapabilitiesKHR")(
                  m_gpu, surface, &caps),
              VK_ERROR_SURFACE_LOST_KHR);
    // Two queries fail above, support and capabilities, so each message is expected twice.
    EXPECT_EQ(log.Count("WSI", "ERROR", "[X11 swapchain] Xcb xcb query tree reply info is null."), 2) << log.Text();
    EXPECT_EQ(log.Count("WSI", "ERROR", "[X11 swapchain] Get screen info failed."), 2);
    // The surface is an object of the instance and outlives its window, so it still has to be
    // destroyed before the instance is.
    DestroySurface(surface);
}

// One screen of depth 24, which also lists the depth-32 ARGB visual.
class X11VisualTest : public X11Test::X11LoaderTest {};

TEST_F(X11VisualTest, CompositeAlphaFollowsTheVisualAndExtentsTheWindowSize)
{
    // The sizes differ from each other and from the screen's 320x240, so an extent taken from the
    // wrong place would show.
    const struct {
        uint8_t depth;
        uint16_t width;
        uint16_t height;
        VkCompositeAlphaFlagsKHR alpha;
    } cases[] = {
        {32, 200, 150, VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR | VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR},
        {24, 77, 31, VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR | VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR},
    };
    auto capabilities =
        Inst<PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR>("vkGetPhysicalDeviceSurfaceCapabilitiesKHR");
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "depth " << static_cast<int>(c.depth));
        const xcb_window_t window = MakeWindow(0, c.depth, c.width, c.height);
        ASSERT_NE(window, 0u);
        VkSurfaceKHR surface = VK_NULL_HANDLE;
        ASSERT_EQ(CreateSurface(window, surface), VK_SUCCESS);
        VkSurfaceCapabilitiesKHR caps{};
        ASSERT_EQ(capabilities(m_gpu, surface, &caps), VK_SUCCESS);
        EXPECT_EQ(caps.supportedCompositeAlpha, c.alpha);
        // An X11 window dictates the swapchain size, so current, minimum and maximum extent are
        // all the window's: 200x150 in the first row, 77x31 in the second.
        for (const VkExtent2D& extent : {caps.currentExtent, caps.minImageExtent, caps.maxImageExtent}) {
            EXPECT_EQ(extent.width, c.width);
            EXPECT_EQ(extent.height, c.height);
        }
        EXPECT_EQ(caps.minImageCount, 2u);
        // Depth 32 serves the same formats as depth 24.
        uint32_t count = 0;
        EXPECT_EQ(Inst<PFN_vkGetPhysicalDeviceSurfaceFormatsKHR>("vkGetPhysicalDeviceSurfaceFormatsKHR")(
                      m_gpu, surface, &count, nullptr),
                  VK_SUCCESS);
        // Only the number is compared: 2, as many as the depth 24 row of
        // FormatsAndSupportFollowTheWindowDepth lists.
        EXPECT_EQ(count, 2u);
        DestroySurface(surface);
    }
}

class X11XlibTest : public X11Test::X11LoaderTest {};

TEST_F(X11XlibTest, AnXlibWindowIsReachedThroughItsXcbConnection)
{
    // A connection of Xlib's own, apart from the fixture's m_connection.
    Display* display = XOpenDisplay(m_server.Display().c_str());
    ASSERT_NE(display, nullptr);
    const int screen = DefaultScreen(display);
    // A simple window takes depth and visual from its parent, here the root of the default depth
    // 24 screen. That is why two formats are expected further down.
    const Window window =
        XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, 90, 60, 0, 0, 0);
    XMapWindow(display, window);
    // Xlib buffers its requests; this sends them and waits until the server has handled them, so
    // the window exists when the driver looks at it. False keeps queued events.
    XSync(display, False);
    VkXlibSurfaceCreateInfoKHR info{VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR, nullptr, 0, display, window};
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    ASSERT_EQ(Inst<PFN_vkCreateXlibSurfaceKHR>("vkCreateXlibSurfaceKHR")(m_instance, &info, nullptr, &surface),
              VK_SUCCESS);
    VkSurfaceCapabilitiesKHR caps{};
    EXPECT_EQ(Inst<PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR>("vkGetPhysicalDeviceSurfaceCapabilitiesKHR")(
                  m_gpu, surface, &caps),
              VK_SUCCESS);
    // The size given to XCreateSimpleWindow; its border width of 0 adds nothing.
    EXPECT_EQ(caps.currentExtent.width, 90u);
    EXPECT_EQ(caps.currentExtent.height, 60u);
    uint32_t count = 0;
    EXPECT_EQ(Inst<PFN_vkGetPhysicalDeviceSurfaceFormatsKHR>("vkGetPhysicalDeviceSurfaceFormatsKHR")(
                  m_gpu, surface, &count, nullptr),
              VK_SUCCESS);
    EXPECT_EQ(count, 2u);
    auto presentation = Inst<PFN_vkGetPhysicalDeviceXlibPresentationSupportKHR>(
        "vkGetPhysicalDeviceXlibPresentationSupportKHR");
    EXPECT_EQ(presentation(m_gpu, 0, display, XVisualIDFromVisual(DefaultVisual(display, screen))), VK_TRUE);
    // The surface refers to the display and the window, so it goes first. The display has to be
    // closed before TearDown stops the server, because Xlib ends the process when its server
    // disappears.
    DestroySurface(surface);
    XDestroyWindow(display, window);
    XCloseDisplay(display);
}

TEST_F(X11XlibTest, TheSurfaceExtensionsAreAdvertised)
{
    uint32_t count = 0;
    // A global command, looked up with a null instance because it can be called before any
    // instance exists.
    auto enumerate = Get<PFN_vkEnumerateInstanceExtensionProperties>(nullptr, "vkEnumerateInstanceExtensionProperties");
    ASSERT_EQ(enumerate(nullptr, &count, nullptr), VK_SUCCESS);
    std::vector<VkExtensionProperties> properties(count);
    ASSERT_EQ(enumerate(nullptr, &count, properties.data()), VK_SUCCESS);
    int found = 0;
    for (const VkExtensionProperties& p : properties) {
        if (std::string(p.extensionName) == "VK_KHR_xcb_surface" ||
            std::string(p.extensionName) == "VK_KHR_xlib_surface") {
            // Both extensions have to report specification version 6.
            EXPECT_EQ(p.specVersion, 6u);
            ++found;
        }
    }
    // One hit for each name; a missing entry or a single one listed twice would change the sum.
    EXPECT_EQ(found, 2);
}

// A swapchain on an Xlib surface presents like one on xcb.
class X11XlibSwapchainTest : public X11Test::X11SwapchainTest {
protected:
    // Called from X11SwapchainTest::SetUp in place of the xcb version. It has to fill m_window and
    // m_surface, which the rest of the fixture uses.
    void MakeWindowSurface() override
    {
        // Kept in a member because the surface needs the display open until TearDown has destroyed
        // it.
        m_display = XOpenDisplay(m_server.Display().c_str());
        ASSERT_NE(m_display, nullptr);
        const int screen = DefaultScreen(m_display);
        const Window window = XCreateSimpleWindow(m_display, RootWindow(m_display, screen), 0, 0, m_extent.width,
                                                  m_extent.height, 0, 0, 0);
        XMapWindow(m_display, window);
        XSync(m_display, False);
        // Xlib holds ids in an unsigned long, but X ids fit in 32 bits, so the cast loses nothing.
        // The id names the same window on other connections, which lets PresentWatcher watch it.
        m_window = static_cast<xcb_window_t>(window);
        VkXlibSurfaceCreateInfoKHR info{VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR, nullptr, 0, m_display, window};
        ASSERT_EQ(Inst<PFN_vkCreateXlibSurfaceKHR>("vkCreateXlibSurfaceKHR")(m_instance, &info, nullptr, &m_surface),
                  VK_SUCCESS);
    }
    void CloseClients() override
    {
        // Runs from X11LoaderTest::TearDown, after the instance is gone and before the server
        // stops. The display is null if SetUp ended before opening it.
        if (m_display != nullptr) {
            XCloseDisplay(m_display);
            m_display = nullptr;
        }
    }

    Display* m_display = nullptr;
};

TEST_F(X11XlibSwapchainTest, FramesCompleteOnAnXlibWindow)
{
    X11Test::PresentWatcher watcher;
    // Watching starts before the swapchain exists, so no completion can be missed.
    ASSERT_TRUE(watcher.Watch(m_server.Display(), m_window));
    ASSERT_NO_FATAL_FAILURE(MakeSwapchain());
    // Four frames on three images, so at least one image has to come back from the server and be
    // used again.
    for (uint32_t frame = 0; frame < 4; ++frame) {
        ASSERT_EQ(Frame(), VK_SUCCESS) << "frame " << frame;
    }
    // Serial 4 belongs to the last frame, as the driver is expected to count from 1. Waiting for
    // it gathers the earlier completions as well.
    ASSERT_TRUE(watcher.WaitForSerial(4));
    // The exact list shows that no frame was dropped, repeated or completed out of order.
    EXPECT_EQ(watcher.serials, (std::vector<uint32_t>{1, 2, 3, 4}));
}

}  // namespace X11SurfaceTests
