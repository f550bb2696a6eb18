// The platform swapchain object behind a swapchain handle.
#ifndef UMD_WSI_PRESENT_SWAPCHAIN_DISPATCH_H
#define UMD_WSI_PRESENT_SWAPCHAIN_DISPATCH_H

#include <vulkan/vulkan_core.h>

#include "umd/wsi/present/display_swapchain.h"
#include "umd/wsi/present/wayland_swapchain.h"
#include "umd/wsi/present/wsi_handle.h"
#include "umd/wsi/present/x11_swapchain.h"

namespace Wsi {

// Calls fn with the platform swapchain object of the handle; a handle of a
// kind the driver never makes is the application's fault, not memory's.
template <typename Fn>
ErrorCode WithSwapchain(WsiHandle* handle, Fn&& fn)
{
    switch (handle->platform) {
        case PLATFORM_WAYLAND:
            return fn(*static_cast<WaylandSwapchain*>(handle->object));
        case PLATFORM_XCB:
        case PLATFORM_XLIB:
            return fn(*static_cast<X11Swapchain*>(handle->object));
        case PLATFORM_DISPLAY:
            return fn(*static_cast<DisplaySwapchain*>(handle->object));
        default:
            return EC_UNKNOWN;
    }
}

}  // namespace Wsi

#endif
