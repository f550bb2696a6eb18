// An application on the test compositor, as a Vulkan window-system client
// is one: its own connection, a wl_compositor and a wl_surface, and an
// instance made through the system's loader with the surface extensions
// on the emulated device.
#ifndef UMD_WSI_PRESENT_TESTS_WSI_FIXTURE_H
#define UMD_WSI_PRESENT_TESTS_WSI_FIXTURE_H

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include <wayland-client.h>
#include <wayland-client-core.h>
#include <vulkan/vulkan_core.h>
#include <vulkan/vulkan_wayland.h>

#include "umd/utils/testsupport/loaded_drivers.h"
#include "umd/utils/testsupport/vulkan_setup.h"
#include "umd/utils/testsupport/wayland_compositor.h"
#include "umd/wsi/present/tests/surface_instance_fixture.h"

namespace WsiTest {

// How long a test waits for work that must end: far beyond what it takes.
constexpr uint64_t kWaitBound = 10ull * 1000 * 1000 * 1000;

// The application's side of the connection.
struct WaylandApp {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_compositor* compositor = nullptr;
    wl_surface* surface = nullptr;

    bool Connect(const std::string& socket)
    {
        display = wl_display_connect(socket.c_str());
        if (display == nullptr) {
            return false;
        }
        registry = wl_display_get_registry(display);
        static const wl_registry_listener listener = {
            [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
                auto* app = static_cast<WaylandApp*>(data);
                if (strcmp(interface, "wl_compositor") == 0 && app->compositor == nullptr) {
                    app->compositor =
                        static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
                }
            },
            [](void*, wl_registry*, uint32_t) {}};
        wl_registry_add_listener(registry, &listener, this);
        if (wl_display_roundtrip(display) < 0 || compositor == nullptr) {
            return false;
        }
        surface = wl_compositor_create_surface(compositor);
        return surface != nullptr && wl_display_roundtrip(display) >= 0;
    }

    void Disconnect()
    {
        if (surface != nullptr) {
            wl_surface_destroy(surface);
        }
        if (compositor != nullptr) {
            wl_compositor_destroy(compositor);
        }
        if (registry != nullptr) {
            wl_registry_destroy(registry);
        }
        if (display != nullptr) {
            wl_display_disconnect(display);
        }
        *this = WaylandApp{};
    }
};

class WsiLoaderTest : public SurfaceInstanceTest {
protected:
    WsiLoaderTest()
    {
        m_instanceExtensions = {"VK_KHR_surface", "VK_KHR_wayland_surface", "VK_KHR_get_surface_capabilities2"};
    }

    void SetUp() override
    {
        VulkanLoaderTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(m_compositor.Start(m_compositorNode));
        ASSERT_TRUE(m_app.Connect(m_compositor.SocketName()));
        ASSERT_NO_FATAL_FAILURE(CreateSurfaceInstance());
    }

    void TearDown() override
    {
        DestroySurfaceInstance();
        m_app.Disconnect();
        m_compositor.Stop();
    }

    VkResult CreateSurface(VkSurfaceKHR& surface, const VkAllocationCallbacks* callbacks = nullptr)
    {
        VkWaylandSurfaceCreateInfoKHR info{VK_STRUCTURE_TYPE_WAYLAND_SURFACE_CREATE_INFO_KHR, nullptr, 0,
                                           m_app.display, m_app.surface};
        return Inst<PFN_vkCreateWaylandSurfaceKHR>("vkCreateWaylandSurfaceKHR")(m_instance, &info, callbacks,
                                                                                &surface);
    }
    void DestroySurface(VkSurfaceKHR surface, const VkAllocationCallbacks* callbacks = nullptr)
    {
        Inst<PFN_vkDestroySurfaceKHR>("vkDestroySurfaceKHR")(m_instance, surface, callbacks);
    }

    const char* m_compositorNode = "/dev/dri/renderD128";
    TestSupport::WaylandTestCompositor m_compositor;
    WaylandApp m_app;
};

}  // namespace WsiTest

#endif
