/*
 * Answers the surface queries for a display: it records the creation parameters, reports the
 * mode's size as the sole image extent, and takes formats and present modes from fixed tables.
 */
#include "umd/wsi/present/display_surface.h"

#include <iterator>

#include "umd/wsi/present/wsi_handle.h"

namespace Wsi {

ErrorCode DisplaySurface::InitSurfaceImpl(const VkDisplaySurfaceCreateInfoKHR& info)
{
    m_record.platform = PLATFORM_DISPLAY;
    // The mode handle is stored as given, so the display that owns the mode must outlive its use
    // through this surface.
    m_record.displayMode = info.displayMode;
    m_record.planeIndex = info.planeIndex;
    m_record.planeStackIndex = info.planeStackIndex;
    m_record.transform = info.transform;
    m_record.globalAlpha = info.globalAlpha;
    m_record.alphaMode = info.alphaMode;
    m_record.imageExtent = info.imageExtent;
    return EC_SUCCESS;
}

ErrorCode DisplaySurface::GetCapabilitiesImpl(Core::PhysicalDevice&, VkSurfaceCapabilitiesKHR* capabilities)
{
    // The plane scans out the mode's whole visible region, opaque: what a
    // display swapchain accepts, so that a swapchain made from these
    // capabilities is one it can serve.
    const DrmDisplayMode* mode = GetDisplayMode();
    // Without a mode the three extents keep whatever the caller put there, and the call still
    // succeeds.
    if (mode != nullptr) {
        VkExtent2D extent{};
        mode->GetResolution(extent);
        capabilities->currentExtent = extent;
        capabilities->minImageExtent = extent;
        capabilities->maxImageExtent = extent;
    }
    capabilities->supportedCompositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    return EC_SUCCESS;
}

ErrorCode DisplaySurface::GetFormatImpl(Utils::Vector<VkFormat>& formats)
{
    for (VkFormat format : kDisplayFormats) {
        // If the vector can't grow, the formats already added stay in it.
        if (!formats.PushBack(format)) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    return EC_SUCCESS;
}

// Gives out the table itself, not a copy, so the caller must not free it.
ErrorCode DisplaySurface::GetPresentModeImpl(const VkPresentModeKHR** modes, uint32_t* count)
{
    *modes = kDisplayPresentModes;
    *count = static_cast<uint32_t>(std::size(kDisplayPresentModes));
    return EC_SUCCESS;
}

// Searches the table that GetFormatImpl lists, so the formats reported and accepted agree.
bool DisplaySurface::IsSupportedFormat(VkFormat format)
{
    for (VkFormat row : kDisplayFormats) {
        if (row == format) {
            return true;
        }
    }
    return false;
}

}  // namespace Wsi
