// An application's side of a Wayland connection, as a window-system client
// holds one: its own connection, a wl_compositor and a wl_surface.  Header
// only: whoever includes it links libwayland-client (the test helpers
// themselves serve the other side).
#ifndef UMD_UTILS_TESTSUPPORT_WAYLAND_APP_H
#define UMD_UTILS_TESTSUPPORT_WAYLAND_APP_H

#include <cstring>
#include <string>

#include <wayland-client.h>
#include <wayland-client-core.h>

namespace TestSupport {

struct WaylandApp {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_compositor* compositor = nullptr;
    wl_surface* surface = nullptr;

    // Connects to the compositor on socket (WAYLAND_DISPLAY's when null)
    // and makes a surface: nullptr once it has one, else what is missing.
    const char* Open(const char* socket)
    {
        display = wl_display_connect(socket);
        if (display == nullptr) {
            return "no Wayland compositor (WAYLAND_DISPLAY)";
        }
        registry = wl_display_get_registry(display);
        static const wl_registry_listener listener = {
            [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
                auto* app = static_cast<WaylandApp*>(data);
                if (std::strcmp(interface, "wl_compositor") == 0 && app->compositor == nullptr) {
                    app->compositor =
                        static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
                }
            },
            [](void*, wl_registry*, uint32_t) {}};
        wl_registry_add_listener(registry, &listener, this);
        if (wl_display_roundtrip(display) < 0 || compositor == nullptr) {
            return "the compositor offers no wl_compositor";
        }
        surface = wl_compositor_create_surface(compositor);
        return surface != nullptr && wl_display_roundtrip(display) >= 0 ? nullptr : "no wl_surface";
    }

    bool Connect(const std::string& socket) { return Open(socket.c_str()) == nullptr; }

    // Whatever Open made, in reverse; safe after a failed or no Open.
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

}  // namespace TestSupport

#endif
