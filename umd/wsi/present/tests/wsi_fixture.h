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

class WsiLoaderTest : public TestSupport::VulkanLoaderTest {
protected:
    void SetUp() override
    {
        VulkanLoaderTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(m_compositor.Start(m_compositorNode));
        ASSERT_TRUE(m_app.Connect(m_compositor.SocketName()));
        TestSupport::InstanceCreateInfo info(VK_API_VERSION_1_2);
        const char* const layer = "VK_LAYER_KHRONOS_validation";
        VkDebugUtilsMessengerCreateInfoEXT messenger{};
        if (m_validation) {
            // The suite's loader set-up disables layers for everyone else.
            const char* disabled = getenv("VK_LOADER_LAYERS_DISABLE");
            m_layersDisabled = disabled != nullptr ? disabled : "";
            unsetenv("VK_LOADER_LAYERS_DISABLE");
            m_instanceExtensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
            info.info.enabledLayerCount = 1;
            info.info.ppEnabledLayerNames = &layer;
            messenger.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
            messenger.messageSeverity =
                VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
            messenger.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
            messenger.pfnUserCallback = &WsiLoaderTest::OnValidationMessage;
            messenger.pUserData = &m_validationMessages;
            info.info.pNext = &messenger;
        }
        info.Extensions(m_instanceExtensions);
        ASSERT_NO_FATAL_FAILURE(CreateInstance(m_instance, m_gpu, &info.info));
        if (m_validation) {
            ASSERT_EQ(Inst<PFN_vkCreateDebugUtilsMessengerEXT>("vkCreateDebugUtilsMessengerEXT")(
                          m_instance, &messenger, nullptr, &m_messenger),
                      VK_SUCCESS);
        }
    }

    static VKAPI_ATTR VkBool32 VKAPI_CALL OnValidationMessage(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                                              VkDebugUtilsMessageTypeFlagsEXT,
                                                              const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                              void* user)
    {
        static_cast<std::vector<std::string>*>(user)->push_back(data->pMessage != nullptr ? data->pMessage : "");
        return VK_FALSE;
    }

    void TearDown() override
    {
        if (m_messenger != VK_NULL_HANDLE) {
            Inst<PFN_vkDestroyDebugUtilsMessengerEXT>("vkDestroyDebugUtilsMessengerEXT")(m_instance, m_messenger,
                                                                                         nullptr);
        }
        if (m_validation && !m_layersDisabled.empty()) {
            setenv("VK_LOADER_LAYERS_DISABLE", m_layersDisabled.c_str(), 1);
        }
        if (m_instance != VK_NULL_HANDLE) {
            Get<PFN_vkDestroyInstance>(m_instance, "vkDestroyInstance")(m_instance, nullptr);
        }
        m_app.Disconnect();
        m_compositor.Stop();
    }

    template <typename F>
    F Inst(const char* name) const
    {
        auto fn = Get<F>(m_instance, name);
        EXPECT_NE(fn, nullptr) << name;
        return fn;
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

    std::vector<const char*> m_instanceExtensions = {"VK_KHR_surface", "VK_KHR_wayland_surface",
                                                     "VK_KHR_get_surface_capabilities2"};
    const char* m_compositorNode = "/dev/dri/renderD128";
    // Set before SetUp: the instance runs under the validation layer, whose
    // findings are kept.
    bool m_validation = false;
    std::string m_layersDisabled;
    std::vector<std::string> m_validationMessages;
    VkDebugUtilsMessengerEXT m_messenger = VK_NULL_HANDLE;
    TestSupport::WaylandTestCompositor m_compositor;
    WaylandApp m_app;
    VkInstance m_instance = VK_NULL_HANDLE;
    VkPhysicalDevice m_gpu = VK_NULL_HANDLE;
};

}  // namespace WsiTest

#endif
