// An application on an X server of the test's own (Xvfb): its xcb
// connection, windows of the depths a test asks for, and an instance made
// through the system's loader with the X11 surface extensions on the
// emulated device.  A second connection watches the Present events of a
// window as any other client could.
#ifndef UMD_WSI_PRESENT_TESTS_X11_FIXTURE_H
#define UMD_WSI_PRESENT_TESTS_X11_FIXTURE_H

#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <xcb/present.h>
#include <xcb/xcb.h>
#include <vulkan/vulkan_core.h>
#include <vulkan/vulkan_xcb.h>

#include "umd/utils/testsupport/loaded_drivers.h"
#include "umd/utils/testsupport/vulkan_setup.h"
#include "umd/utils/testsupport/xvfb_server.h"
#include "umd/wsi/present/tests/surface_instance_fixture.h"

namespace X11Test {

// How long a test waits for work that must end: far beyond what it takes.
constexpr auto kWaitBound = std::chrono::seconds(20);

// Waits, up to the bound, until the condition holds; whether it did.
template <typename Condition>
bool WaitUntil(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// The first visual of the screen listed under this depth (for depth 32 the
// one with the usual colour masks), or 0.
inline xcb_visualid_t VisualOfDepth(const xcb_screen_t& screen, uint8_t depth)
{
    for (xcb_depth_iterator_t d = xcb_screen_allowed_depths_iterator(&screen); d.rem != 0; xcb_depth_next(&d)) {
        if (d.data->depth != depth) {
            continue;
        }
        for (xcb_visualtype_iterator_t v = xcb_depth_visuals_iterator(d.data); v.rem != 0; xcb_visualtype_next(&v)) {
            if (depth != 32 || (v.data->red_mask == 0xFF0000 && v.data->green_mask == 0xFF00 &&
                                v.data->blue_mask == 0xFF)) {
                return v.data->visual_id;
            }
        }
    }
    return 0;
}

inline const xcb_screen_t* ScreenAt(xcb_connection_t* connection, int index)
{
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < index && it.rem != 0; ++i) {
        xcb_screen_next(&it);
    }
    return it.rem != 0 ? it.data : nullptr;
}

// Present events of one window, read on a connection of their own.
class PresentWatcher {
public:
    bool Watch(const std::string& display, xcb_window_t window)
    {
        m_connection = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(m_connection) != 0) {
            return false;
        }
        const uint32_t id = xcb_generate_id(m_connection);
        xcb_present_select_input(m_connection, id, window,
                                 XCB_PRESENT_EVENT_MASK_COMPLETE_NOTIFY | XCB_PRESENT_EVENT_MASK_CONFIGURE_NOTIFY);
        m_events = xcb_register_for_special_xge(m_connection, &xcb_present_id, id, nullptr);
        free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
        return m_events != nullptr;
    }
    ~PresentWatcher()
    {
        if (m_events != nullptr) {
            xcb_unregister_for_special_event(m_connection, m_events);
        }
        if (m_connection != nullptr) {
            xcb_disconnect(m_connection);
        }
    }

    // Reads completions until one of this serial arrived or the bound passed;
    // every pixmap completion's serial is kept in order.
    bool WaitForSerial(uint32_t serial)
    {
        const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
        while (!Seen(serial)) {
            while (xcb_generic_event_t* event = xcb_poll_for_special_event(m_connection, m_events)) {
                const auto* generic = reinterpret_cast<xcb_present_generic_event_t*>(event);
                if (generic->evtype == XCB_PRESENT_COMPLETE_NOTIFY) {
                    const auto* complete = reinterpret_cast<xcb_present_complete_notify_event_t*>(event);
                    if (complete->kind == XCB_PRESENT_COMPLETE_KIND_PIXMAP) {
                        serials.push_back(complete->serial);
                    }
                }
                free(event);
            }
            if (Seen(serial)) {
                break;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || xcb_connection_has_error(m_connection) != 0) {
                return false;
            }
            pollfd fd{xcb_get_file_descriptor(m_connection), POLLIN, 0};
            (void)poll(&fd, 1, static_cast<int>(left.count()));
        }
        return true;
    }

    std::vector<uint32_t> serials;

private:
    bool Seen(uint32_t serial) const
    {
        for (uint32_t s : serials) {
            if (s == serial) {
                return true;
            }
        }
        return false;
    }

    xcb_connection_t* m_connection = nullptr;
    xcb_special_event_t* m_events = nullptr;
};

class X11LoaderTest : public WsiTest::SurfaceInstanceTest {
protected:
    X11LoaderTest()
    {
        m_instanceExtensions = {"VK_KHR_surface", "VK_KHR_xcb_surface", "VK_KHR_xlib_surface",
                                "VK_KHR_get_surface_capabilities2"};
    }

    void SetUp() override
    {
        VulkanLoaderTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        if (TestSupport::XvfbServer::Binary().empty()) {
            GTEST_SKIP() << "Xvfb is not installed (Debian package " << TestSupport::XvfbServer::kPackage << ")";
        }
        ASSERT_TRUE(m_server.Start(m_serverArguments)) << m_server.Error();
        m_connection = xcb_connect(m_server.Display().c_str(), nullptr);
        ASSERT_EQ(xcb_connection_has_error(m_connection), 0);
        ASSERT_NO_FATAL_FAILURE(CreateSurfaceInstance());
    }

    void TearDown() override
    {
        DestroySurfaceInstance();
        CloseClients();
        if (m_connection != nullptr) {
            xcb_disconnect(m_connection);
        }
        m_server.Stop();
    }

    // Connections of the test's own that must close before the server
    // stops (Xlib ends the process when its server goes away).
    virtual void CloseClients() {}

    // A mapped window of this depth on a screen, 0 when the screen has no
    // visual of it.
    xcb_window_t MakeWindow(int screenIndex, uint8_t depth, uint16_t width, uint16_t height,
                            xcb_visualid_t* visualOut = nullptr)
    {
        const xcb_screen_t* screen = ScreenAt(m_connection, screenIndex);
        if (screen == nullptr) {
            return 0;
        }
        const xcb_visualid_t visual = VisualOfDepth(*screen, depth);
        if (visual == 0) {
            return 0;
        }
        xcb_colormap_t colormap = screen->default_colormap;
        if (visual != screen->root_visual) {
            colormap = xcb_generate_id(m_connection);
            xcb_create_colormap(m_connection, XCB_COLORMAP_ALLOC_NONE, colormap, screen->root, visual);
        }
        const xcb_window_t window = xcb_generate_id(m_connection);
        const uint32_t values[] = {0xFF00FF, 0, colormap};
        xcb_create_window(m_connection, depth, window, screen->root, 0, 0, width, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_COLORMAP, values);
        xcb_map_window(m_connection, window);
        Sync();
        if (visualOut != nullptr) {
            *visualOut = visual;
        }
        return window;
    }

    // Every request so far has reached the server, and every event it sent
    // before the reply has been read.
    void Sync() { free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr)); }

    VkResult CreateSurface(xcb_window_t window, VkSurfaceKHR& surface)
    {
        VkXcbSurfaceCreateInfoKHR info{VK_STRUCTURE_TYPE_XCB_SURFACE_CREATE_INFO_KHR, nullptr, 0, m_connection, window};
        return Inst<PFN_vkCreateXcbSurfaceKHR>("vkCreateXcbSurfaceKHR")(m_instance, &info, nullptr, &surface);
    }
    void DestroySurface(VkSurfaceKHR surface)
    {
        Inst<PFN_vkDestroySurfaceKHR>("vkDestroySurfaceKHR")(m_instance, surface, nullptr);
    }

    std::vector<std::string> m_serverArguments = {"-screen", "0", "320x240x24"};
    TestSupport::XvfbServer m_server;
    xcb_connection_t* m_connection = nullptr;
};

}  // namespace X11Test

#endif
