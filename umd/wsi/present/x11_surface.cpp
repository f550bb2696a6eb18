#include "umd/wsi/present/x11_surface.h"

#include <cstdlib>
#include <iterator>

#include "umd/utils/dbg/dbg_log.h"

// Last: Xlib's macros must not reach the driver headers above.
#include <X11/Xlib-xcb.h>

namespace Wsi {

namespace {

// The bits of a pixel of this depth: all 32 for depth 32 (a shift by 32
// would be undefined).
uint32_t DepthMask(uint32_t depth)
{
    if (depth == 0) {
        return 0;
    }
    return depth >= 32 ? 0xFFFFFFFFu : 0xFFFFFFFFu >> (32 - depth);
}

// The first screen of the setup whose root is root, or null.
const xcb_screen_t* ScreenOfRoot(xcb_connection_t* connection, xcb_window_t root)
{
    for (xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection)); it.rem != 0;
         xcb_screen_next(&it)) {
        if (it.data->root == root) {
            return it.data;
        }
    }
    return nullptr;
}

// The visual of the screen with this id and the depth it is listed under.
bool FindVisual(const xcb_screen_t& screen, xcb_visualid_t id, X11WindowVisual& found)
{
    for (xcb_depth_iterator_t depth = xcb_screen_allowed_depths_iterator(&screen); depth.rem != 0;
         xcb_depth_next(&depth)) {
        for (xcb_visualtype_iterator_t visual = xcb_depth_visuals_iterator(depth.data); visual.rem != 0;
             xcb_visualtype_next(&visual)) {
            if (visual.data->visual_id == id) {
                found.visual = visual.data;
                found.depth = depth.data->depth;
                return true;
            }
        }
    }
    return false;
}

}  // namespace

bool X11IsSupportedDepth(uint32_t depth)
{
    for (const X11Format& row : kX11Formats) {
        if (row.depth == depth) {
            return true;
        }
    }
    return false;
}

bool X11VisualHasAlpha(const xcb_visualtype_t& visual, uint32_t depth)
{
    const uint32_t colour = visual.red_mask | visual.green_mask | visual.blue_mask;
    return (DepthMask(depth) & ~colour) != 0;
}

bool X11IsSupportPresentation(xcb_connection_t* connection, uint32_t visualId)
{
    if (connection == nullptr) {
        return false;
    }
    uint32_t depth = 0;
    for (xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection)); it.rem != 0;
         xcb_screen_next(&it)) {
        X11WindowVisual found{};
        if (FindVisual(*it.data, visualId, found)) {
            depth = found.depth;
            break;
        }
    }
    return X11IsSupportedDepth(depth);
}

ErrorCode X11Surface::InitSurfaceImpl(const X11SurfaceCreateInfo& info)
{
    m_platform = info.platform;
    switch (info.platform) {
        case PLATFORM_XCB:
            m_display = nullptr;
            m_connection = info.xcbConnection;
            m_window = info.xcbWindow;
            return EC_SUCCESS;
        case PLATFORM_XLIB:
            m_display = info.xlibDisplay;
            m_connection = info.xlibDisplay != nullptr ? XGetXCBConnection(info.xlibDisplay) : nullptr;
            m_window = static_cast<uint32_t>(info.xlibWindow);
            return EC_SUCCESS;
        default:
            return EC_OUT_OF_HOST_MEMORY;
    }
}

ErrorCode X11Surface::GetPlatformResources(xcb_connection_t** connection, uint32_t* window) const
{
    *connection = m_connection;
    *window = m_window;
    return m_connection != nullptr && m_window != 0 ? EC_SUCCESS : EC_SURFACE_LOST;
}

bool X11Surface::LookUpWindowVisual(X11WindowVisual& found) const
{
    if (m_connection == nullptr) {
        return false;
    }
    const xcb_screen_t* screen = nullptr;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, m_window), nullptr);
    if (tree == nullptr) {
        KREL_LOG_ERROR(LOG_MODULE_WSI, "[X11 swapchain] Xcb xcb query tree reply info is null.");
    } else {
        screen = ScreenOfRoot(m_connection, tree->root);
        free(tree);
    }
    if (screen == nullptr) {
        KREL_LOG_ERROR(LOG_MODULE_WSI, "[X11 swapchain] Get screen info failed.");
        return false;
    }
    xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
        m_connection, xcb_get_window_attributes(m_connection, m_window), nullptr);
    if (attributes == nullptr) {
        KREL_LOG_ERROR(LOG_MODULE_WSI, "[X11 swapchain] Xcb window attribure is null.");
        KREL_LOG_ERROR(LOG_MODULE_WSI, "[X11 swapchain] Get visualId failed.");
        return false;
    }
    const xcb_visualid_t id = attributes->visual;
    free(attributes);
    return FindVisual(*screen, id, found);
}

ErrorCode X11Surface::GetSupportImpl(Core::PhysicalDevice&, uint32_t, bool* supported)
{
    *supported = false;
    X11WindowVisual found{};
    if (!LookUpWindowVisual(found)) {
        return EC_SURFACE_LOST;
    }
    *supported = X11IsSupportedDepth(found.depth);
    return EC_SUCCESS;
}

ErrorCode X11Surface::GetCapabilitiesImpl(Core::PhysicalDevice&, VkSurfaceCapabilitiesKHR* capabilities)
{
    if (m_connection != nullptr) {
        xcb_get_geometry_reply_t* geometry =
            xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, m_window), nullptr);
        if (geometry != nullptr) {
            const VkExtent2D extent = {geometry->width, geometry->height};
            capabilities->currentExtent = extent;
            capabilities->minImageExtent = extent;
            capabilities->maxImageExtent = extent;
            free(geometry);
        }
    }
    X11WindowVisual found{};
    if (!LookUpWindowVisual(found) || found.depth == 0) {
        return EC_SURFACE_LOST;
    }
    if (X11VisualHasAlpha(*found.visual, found.depth)) {
        capabilities->supportedCompositeAlpha =
            VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR | VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;
    }
    return EC_SUCCESS;
}

ErrorCode X11Surface::GetFormatImpl(Utils::Vector<VkFormat>& formats)
{
    X11WindowVisual found{};
    if (!LookUpWindowVisual(found)) {
        return EC_SURFACE_LOST;
    }
    for (const X11Format& row : kX11Formats) {
        if (row.depth == found.depth && !formats.PushBack(row.format)) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    return EC_SUCCESS;
}

bool X11Surface::SupportFormat(VkFormat format)
{
    X11WindowVisual found{};
    if (!LookUpWindowVisual(found)) {
        return false;
    }
    for (const X11Format& row : kX11Formats) {
        if (row.depth == found.depth && row.format == format) {
            return true;
        }
    }
    return false;
}

ErrorCode X11Surface::GetPresentModeImpl(const VkPresentModeKHR** modes, uint32_t* count)
{
    *modes = kX11PresentModes;
    *count = static_cast<uint32_t>(std::size(kX11PresentModes));
    return EC_SUCCESS;
}

}  // namespace Wsi
