// The Wayland half of a surface: the application's display connection and
// wl_surface, the formats the compositor can take by dma-buf and the
// present modes a Wayland swapchain offers.
#ifndef UMD_WSI_PRESENT_WAYLAND_SURFACE_H
#define UMD_WSI_PRESENT_WAYLAND_SURFACE_H

#include <libdrm/drm_fourcc.h>

#include <cstdint>

#include <wayland-client-core.h>

struct wl_surface;
#include <vulkan/vulkan_core.h>
#include <vulkan/vulkan_wayland.h>

#include "umd/wsi/present/surface.h"

namespace Wsi {

// The formats a Wayland surface offers, in the order they are reported;
// the DRM fourcc of each is the display allocator's (ConvertVkToDrmFormat).
inline constexpr VkFormat kWaylandFormats[] = {
    VK_FORMAT_R5G6B5_UNORM_PACK16, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8A8_UNORM,
    VK_FORMAT_B8G8R8A8_SRGB,       VK_FORMAT_R8G8B8A8_SRGB,  VK_FORMAT_A2B10G10R10_UNORM_PACK32,
};

// The DRM formats whose buffers are allocated VRLC-compressed.
inline constexpr uint32_t kWaylandCompressibleFormats[] = {DRM_FORMAT_ARGB8888, DRM_FORMAT_XBGR8888,
                                                           DRM_FORMAT_ABGR2101010};

inline constexpr VkPresentModeKHR kWaylandPresentModes[] = {VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_FIFO_KHR};

class WaylandSurface : public Surface<WaylandSurface> {
public:
    explicit WaylandSurface(const Core::HostMemAllocator& allocator) : Surface<WaylandSurface>(allocator) {}
    ~WaylandSurface()
    {
        m_display = nullptr;
        m_surface = nullptr;
    }
    WaylandSurface(const WaylandSurface&) = delete;
    WaylandSurface& operator=(const WaylandSurface&) = delete;

    ErrorCode InitSurfaceImpl(const VkWaylandSurfaceCreateInfoKHR& info);
    ErrorCode GetSupportImpl(Core::PhysicalDevice&, uint32_t, bool* supported);
    ErrorCode GetCapabilitiesImpl(Core::PhysicalDevice&, VkSurfaceCapabilitiesKHR*) { return EC_SUCCESS; }
    ErrorCode GetFormatImpl(Utils::Vector<VkFormat>& formats);
    ErrorCode GetPresentModeImpl(const VkPresentModeKHR** modes, uint32_t* count);
    static bool IsSupportedFormat(VkFormat format);
    static bool SupportVrlc(VkFormat format);

    wl_display* GetWaylandDisplay() const { return m_display; }
    wl_surface* GetWaylandSurface() const { return m_surface; }

private:
    wl_display* m_display = nullptr;
    wl_surface* m_surface = nullptr;
};

}  // namespace Wsi

#endif
