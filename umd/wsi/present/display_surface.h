// The direct-display half of a surface: a plane of a display showing one
// of its modes, recorded as the Vulkan ICD interface records a display
// surface.  Images are scanned out linear, in a format the primary plane
// takes, at the mode's size.
#ifndef UMD_WSI_PRESENT_DISPLAY_SURFACE_H
#define UMD_WSI_PRESENT_DISPLAY_SURFACE_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/wsi/drm_display.h"
#include "umd/wsi/present/surface.h"

namespace Wsi {

// The ICD interface's display surface, platform kind first.
struct DisplaySurfaceRecord {
    uint32_t platform;
    VkDisplayModeKHR displayMode;
    uint32_t planeIndex;
    uint32_t planeStackIndex;
    VkSurfaceTransformFlagBitsKHR transform;
    float globalAlpha;
    VkDisplayPlaneAlphaFlagBitsKHR alphaMode;
    VkExtent2D imageExtent;
};

// The formats the primary plane scans out (the buffer allocator gives both
// the DRM format ARGB8888).
inline constexpr VkFormat kDisplayFormats[] = {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB};
inline constexpr VkPresentModeKHR kDisplayPresentModes[] = {VK_PRESENT_MODE_FIFO_KHR};

class DisplaySurface : public Surface<DisplaySurface> {
public:
    explicit DisplaySurface(const Core::HostMemAllocator& allocator) : Surface<DisplaySurface>(allocator) {}
    ~DisplaySurface() = default;
    DisplaySurface(const DisplaySurface&) = delete;
    DisplaySurface& operator=(const DisplaySurface&) = delete;

    ErrorCode InitSurfaceImpl(const VkDisplaySurfaceCreateInfoKHR& info);
    ErrorCode GetSupportImpl(Core::PhysicalDevice&, uint32_t, bool* supported)
    {
        *supported = true;
        return EC_SUCCESS;
    }
    ErrorCode GetCapabilitiesImpl(Core::PhysicalDevice&, VkSurfaceCapabilitiesKHR* capabilities);
    ErrorCode GetFormatImpl(Utils::Vector<VkFormat>& formats);
    ErrorCode GetPresentModeImpl(const VkPresentModeKHR** modes, uint32_t* count);
    static bool SupportVrlc(VkFormat) { return false; }
    static bool IsSupportedFormat(VkFormat format);

    DisplaySurfaceRecord GetIcdSurface() const { return m_record; }
    DrmDisplayMode* GetDisplayMode() const { return reinterpret_cast<DrmDisplayMode*>(m_record.displayMode); }

private:
    DisplaySurfaceRecord m_record{};
};

}  // namespace Wsi

#endif
