/*
 * Answers the queries on a Wayland surface from fixed tables, after asking the compositor for
 * support and formats whether it can take the driver's buffers at all. The display and wl_surface
 * come from the application and are only borrowed, so nothing here disconnects or destroys them.
 */
#include "umd/wsi/present/wayland_surface.h"

#include <iterator>

#include "umd/mmngr/graphic_buffer_allocator.h"
#include "umd/wsi/present/wayland_swapchain.h"

namespace Wsi {

ErrorCode WaylandSurface::InitSurfaceImpl(const VkWaylandSurfaceCreateInfoKHR& info)
{
    m_display = info.display;
    m_surface = info.surface;
    return EC_SUCCESS;
}

// A surface whose compositor cannot take the driver's buffers is not
// supported and has no formats, so that an application can choose another
// path before a swapchain fails.
ErrorCode WaylandSurface::GetSupportImpl(Core::PhysicalDevice&, uint32_t, bool* supported)
{
    *supported = CompositorTakesSwapchains(m_display);
    return EC_SUCCESS;
}

ErrorCode WaylandSurface::GetFormatImpl(Utils::Vector<VkFormat>& formats)
{
    if (!CompositorTakesSwapchains(m_display)) {
        return EC_SUCCESS;
    }
    for (VkFormat row : kWaylandFormats) {
        if (!formats.PushBack(row)) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    return EC_SUCCESS;
}

// Hands out a pointer to the constant table, not a copy, so the caller must not free it. The
// compositor is not asked.
ErrorCode WaylandSurface::GetPresentModeImpl(const VkPresentModeKHR** modes, uint32_t* count)
{
    *modes = kWaylandPresentModes;
    *count = static_cast<uint32_t>(std::size(kWaylandPresentModes));
    return EC_SUCCESS;
}

bool WaylandSurface::IsSupportedFormat(VkFormat format)
{
    for (VkFormat row : kWaylandFormats) {
        if (row == format) {
            return true;
        }
    }
    return false;
}

// Compared by DRM fourcc, not by VkFormat, so two offered formats that convert to one fourcc get
// the same answer.
bool WaylandSurface::SupportVrlc(VkFormat format)
{
    if (!IsSupportedFormat(format)) {
        return false;
    }
    const uint32_t fourcc = Core::ConvertVkToDrmFormat(format);
    for (uint32_t compressible : kWaylandCompressibleFormats) {
        if (compressible == fourcc) {
            return true;
        }
    }
    return false;
}

}  // namespace Wsi
