// The X11 half of a surface, for windows named through xcb or Xlib: the
// application's connection and window, and what the window's visual allows
// (formats by depth, alpha by the visual's masks).  Nothing is cached: every
// query asks the server again, as the window may have changed.
#ifndef UMD_WSI_PRESENT_X11_SURFACE_H
#define UMD_WSI_PRESENT_X11_SURFACE_H

#include <cstdint>

#include <xcb/xcb.h>
#include <vulkan/vulkan_core.h>

#include "umd/wsi/present/surface.h"
#include "umd/wsi/present/wsi_handle.h"

// Xlib's own headers define macros (Status, None, Bool) that clash with
// driver code; only the few files that call Xlib include them.
typedef struct _XDisplay Display;

namespace Wsi {

// The one create-info record of both X11 create commands; only the part of
// the given kind is filled.
struct X11SurfaceCreateInfo {
    VkStructureType sType;
    const void* pNext;
    VkFlags xcbFlags;
    xcb_connection_t* xcbConnection;
    uint32_t xcbWindow;
    VkFlags xlibFlags;
    Display* xlibDisplay;
    uint64_t xlibWindow;
    uint32_t platform;
};

struct X11Format {
    VkFormat format;
    uint8_t depth;
};

// In the order the formats are reported.
inline constexpr X11Format kX11Formats[] = {
    {VK_FORMAT_R5G6B5_UNORM_PACK16, 16},       {VK_FORMAT_B8G8R8A8_UNORM, 24},
    {VK_FORMAT_B8G8R8A8_SRGB, 24},             {VK_FORMAT_A2R10G10B10_UNORM_PACK32, 30},
    {VK_FORMAT_B8G8R8A8_UNORM, 32},            {VK_FORMAT_B8G8R8A8_SRGB, 32},
};

inline constexpr VkPresentModeKHR kX11PresentModes[] = {VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_FIFO_KHR};

// Whether some row of the format table serves windows of this depth.
bool X11IsSupportedDepth(uint32_t depth);
// Whether a visual of this depth has a bit that none of its colour masks
// covers.
bool X11VisualHasAlpha(const xcb_visualtype_t& visual, uint32_t depth);
// The presentation-support query: the depth under which the first screen
// that lists the visual lists it must be supported.
bool X11IsSupportPresentation(xcb_connection_t* connection, uint32_t visualId);

// What the window lookup finds: the window's visual and the depth it is
// listed under.
struct X11WindowVisual {
    const xcb_visualtype_t* visual;
    uint32_t depth;
};

class X11Surface : public Surface<X11Surface> {
public:
    explicit X11Surface(const Core::HostMemAllocator& allocator) : Surface<X11Surface>(allocator) {}
    ~X11Surface()
    {
        m_display = nullptr;
        m_connection = nullptr;
    }
    X11Surface(const X11Surface&) = delete;
    X11Surface& operator=(const X11Surface&) = delete;

    ErrorCode InitSurfaceImpl(const X11SurfaceCreateInfo& info);
    ErrorCode GetPlatformResources(xcb_connection_t** connection, uint32_t* window) const;
    ErrorCode GetSupportImpl(Core::PhysicalDevice&, uint32_t, bool* supported);
    ErrorCode GetCapabilitiesImpl(Core::PhysicalDevice&, VkSurfaceCapabilitiesKHR* capabilities);
    ErrorCode GetFormatImpl(Utils::Vector<VkFormat>& formats);
    bool SupportFormat(VkFormat format);
    ErrorCode GetPresentModeImpl(const VkPresentModeKHR** modes, uint32_t* count);
    static bool SupportVrlc(VkFormat) { return false; }

    uint32_t GetPlatformKind() const { return m_platform; }

private:
    // False when the window has no visual the server lists.
    bool LookUpWindowVisual(X11WindowVisual& found) const;

    uint32_t m_platform = 0;
    Display* m_display = nullptr;
    xcb_connection_t* m_connection = nullptr;
    uint32_t m_window = 0;
};

}  // namespace Wsi

#endif
