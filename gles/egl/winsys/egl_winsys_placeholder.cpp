// PLACEHOLDER back-end table.  The Wayland back end (wl_egl_window, the
// buffer-sharing protocol) is built later; until then this table stands in
// for it with only the slots that displays and configs need.  The Wayland stand-in connects to no compositor: its
// connection is a token, and it has no window-surface slots, so window
// surfaces are refused through the empty-slot fallbacks.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <stdlib.h>

#include "gles/egl/winsys/egl_winsys.h"
#include "gles/egl/winsys/winsys_dmabuf_import.h"

namespace {

struct placeholder_connection {
    void* native_display;
    egl_display* display;
};

void* wayland_connect(void* native_display, egl_display* display, const EGLint*)
{
    auto* connection = static_cast<placeholder_connection*>(calloc(1, sizeof(placeholder_connection)));
    if (connection != nullptr) {
        connection->native_display = native_display;
        connection->display = display;
    }
    return connection;
}

// The Wayland back end serves dma-buf images as the GBM one does.
EGLint wayland_create_image_from_buffer(void* winsys_display, EGLenum target, egl_context*, EGLClientBuffer buffer,
                                        const EGLint* attributes, egl_color_buffer** out)
{
    auto* connection = static_cast<placeholder_connection*>(winsys_display);
    if (target != EGL_LINUX_DMA_BUF_EXT || connection == nullptr) {
        *out = nullptr;
        return EGL_BAD_PARAMETER;
    }
    return winsys_import_dmabuf_image(connection->display, buffer, attributes, out);
}

void wayland_disconnect(void* winsys_display)
{
    free(winsys_display);
}

EGLint find_value(const EGLint* list, EGLint attribute, EGLint** where)
{
    for (EGLint* pair = const_cast<EGLint*>(list); pair[0] != EGL_NONE; pair += 2) {
        if (pair[0] == attribute) {
            *where = &pair[1];
            return 1;
        }
    }
    return 0;
}

// The Wayland back end's rule: configs of the window formats it can present
// get the window bits unless the config is marked pbuffer-only (attribute
// 0x328D bit 0).
void wayland_adjust_configs(void*, EGLint** lists, uint32_t count)
{
    static const EGLint window_sizes[][4] = {
        {0, 5, 6, 5}, {0, 8, 8, 8}, {4, 4, 4, 4}, {8, 8, 8, 8}, {2, 10, 10, 10},
    };
    for (uint32_t i = 0; i < count; ++i) {
        EGLint* list = lists[i];
        EGLint* surface_type = nullptr;
        if (list == nullptr || list[0] == EGL_NONE || !find_value(list, EGL_SURFACE_TYPE, &surface_type)) {
            return;
        }
        EGLint *red, *green, *blue, *alpha, *exclusion;
        if (!find_value(list, EGL_RED_SIZE, &red) || !find_value(list, EGL_GREEN_SIZE, &green) ||
            !find_value(list, EGL_BLUE_SIZE, &blue) || !find_value(list, EGL_ALPHA_SIZE, &alpha)) {
            continue;
        }
        int window_format = 0;
        for (const auto& row : window_sizes) {
            if (*alpha == row[0] && *red == row[1] && *green == row[2] && *blue == row[3]) {
                window_format = 1;
            }
        }
        int excluded = find_value(list, 0x328D, &exclusion) && (*exclusion & 1);
        if (window_format && (*surface_type & EGL_PBUFFER_BIT) && !excluded) {
            *surface_type |= EGL_WINDOW_BIT | EGL_SWAP_BEHAVIOR_PRESERVED_BIT;
        }
    }
}

const char* wayland_extensions(void)
{
    return "EGL_KHR_partial_update EGL_EXT_swap_buffers_with_damage EGL_KHR_swap_buffers_with_damage";
}

const egl_winsys_ops g_wayland_placeholder = {
    nullptr,              // probe_display: only the default display
    wayland_connect,      // connect_display
    nullptr,              // get_extra_config_attributes
    wayland_disconnect,   // disconnect_display
    wayland_adjust_configs,
    wayland_extensions,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    wayland_create_image_from_buffer,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    winsys_check_dmabuf_image_attribute,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

} // namespace

const egl_winsys_ops* egl_winsys_get_implementation_wayland(void)
{
    return &g_wayland_placeholder;
}
