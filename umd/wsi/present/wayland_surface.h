// The Wayland half of a surface: the application's display connection and
// wl_surface, the formats the compositor can take by dma-buf and the
// present modes a Wayland swapchain offers.
#ifndef UMD_WSI_PRESENT_WAYLAND_SURFACE_H
#define UMD_WSI_PRESENT_WAYLAND_SURFACE_H

#include <cstdint>

#include <wayland-client-core.h>

struct wl_surface;
#include <vulkan/vulkan_core.h>
#include <vulkan/vulkan_wayland.h>

#include "umd/wsi/present/surface.h"

namespace Wsi {

// A Wayland format: the VkFormat and the DRM fourcc of the same layout.
struct WaylandFormat {
    VkFormat format;
    uint32_t drmFormat;
};

constexpr uint32_t WaylandFourcc(char a, char b, char c, char d)
{
    return static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 8 | static_cast<uint32_t>(c) << 16 |
           static_cast<uint32_t>(d) << 24;
}
constexpr uint32_t DRM_FOURCC_RGB565 = WaylandFourcc('R', 'G', '1', '6');
constexpr uint32_t DRM_FOURCC_ABGR8888 = WaylandFourcc('A', 'B', '2', '4');
constexpr uint32_t DRM_FOURCC_ARGB8888 = WaylandFourcc('A', 'R', '2', '4');
constexpr uint32_t DRM_FOURCC_XBGR8888 = WaylandFourcc('X', 'B', '2', '4');
constexpr uint32_t DRM_FOURCC_ABGR2101010 = WaylandFourcc('A', 'B', '3', '0');

// In the order the formats are reported.
inline constexpr WaylandFormat kWaylandFormats[] = {
    {VK_FORMAT_R5G6B5_UNORM_PACK16, DRM_FOURCC_RGB565},
    {VK_FORMAT_R8G8B8A8_UNORM, DRM_FOURCC_ABGR8888},
    {VK_FORMAT_B8G8R8A8_UNORM, DRM_FOURCC_ARGB8888},
    {VK_FORMAT_B8G8R8A8_SRGB, DRM_FOURCC_ARGB8888},
    {VK_FORMAT_R8G8B8A8_SRGB, DRM_FOURCC_ABGR8888},
    {VK_FORMAT_A2B10G10R10_UNORM_PACK32, DRM_FOURCC_ABGR2101010},
};

// The DRM formats whose buffers are allocated VRLC-compressed.
inline constexpr uint32_t kWaylandCompressibleFormats[] = {DRM_FOURCC_ARGB8888, DRM_FOURCC_XBGR8888,
                                                           DRM_FOURCC_ABGR2101010};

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
