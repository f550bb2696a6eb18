// The window system's name table: per extension, the commands it brings,
// searched in row order by the driver's proc-address lookup after its own
// tables.
#include <cstring>
#include <string_view>

#include <wayland-client-core.h>
#include <vulkan/vulkan_core.h>
#include <vulkan/vulkan_wayland.h>
#include <xcb/xcb.h>
#include <vulkan/vulkan_xcb.h>
#include <X11/Xlib.h>
#include <vulkan/vulkan_xlib.h>

#include "umd/wsi/wsi.h"

namespace Wsi {

namespace {

struct NameEntry {
    // Views a string literal made by KREL_WSI_ENTRY, so it stays valid for the life of the
    // program.
    std::string_view name;
    PFN_vkVoidFunction function;
};

// Ties one extension to its commands. The entry arrays differ in length, so a row keeps a pointer
// and a count.
struct NameRow {
    const char* extension;
    const NameEntry* entries;
    size_t count;
};

// The name is made from the function's own identifier, so the two cannot drift apart. The cast
// drops the signature; whoever receives the pointer must cast it back to the right type before
// calling.
#define KREL_WSI_ENTRY(fn) NameEntry{#fn, reinterpret_cast<PFN_vkVoidFunction>(&fn)}

const NameEntry kSurfaceEntries[] = {
    KREL_WSI_ENTRY(vkDestroySurfaceKHR),
    KREL_WSI_ENTRY(vkGetPhysicalDeviceSurfaceCapabilitiesKHR),
    KREL_WSI_ENTRY(vkGetPhysicalDeviceSurfaceFormatsKHR),
    KREL_WSI_ENTRY(vkGetPhysicalDeviceSurfacePresentModesKHR),
    KREL_WSI_ENTRY(vkGetPhysicalDeviceSurfaceSupportKHR),
};

const NameEntry kWaylandSurfaceEntries[] = {
    KREL_WSI_ENTRY(vkCreateWaylandSurfaceKHR),
    KREL_WSI_ENTRY(vkGetPhysicalDeviceWaylandPresentationSupportKHR),
};

const NameEntry kXcbSurfaceEntries[] = {
    KREL_WSI_ENTRY(vkCreateXcbSurfaceKHR),
    KREL_WSI_ENTRY(vkGetPhysicalDeviceXcbPresentationSupportKHR),
};

const NameEntry kXlibSurfaceEntries[] = {
    KREL_WSI_ENTRY(vkCreateXlibSurfaceKHR),
    KREL_WSI_ENTRY(vkGetPhysicalDeviceXlibPresentationSupportKHR),
};

const NameEntry kCapabilities2Entries[] = {
    KREL_WSI_ENTRY(vkGetPhysicalDeviceSurfaceCapabilities2KHR),
    KREL_WSI_ENTRY(vkGetPhysicalDeviceSurfaceFormats2KHR),
};

// Both acquire commands and the present command stand here, so all of them are reported as part of
// VK_KHR_swapchain.
const NameEntry kSwapchainEntries[] = {
    KREL_WSI_ENTRY(vkAcquireNextImageKHR),
    KREL_WSI_ENTRY(vkCreateSwapchainKHR),
    KREL_WSI_ENTRY(vkDestroySwapchainKHR),
    KREL_WSI_ENTRY(vkGetSwapchainImagesKHR),
    KREL_WSI_ENTRY(vkAcquireNextImage2KHR),
    KREL_WSI_ENTRY(vkQueuePresentKHR),
};

// The display surface's create command belongs to this row and not to the surface row, although it
// is implemented beside the other surface commands.
const NameEntry kDisplayEntries[] = {
    KREL_WSI_ENTRY(vkGetPhysicalDeviceDisplayPropertiesKHR),
    KREL_WSI_ENTRY(vkGetDisplayModePropertiesKHR),
    KREL_WSI_ENTRY(vkGetPhysicalDeviceDisplayPlanePropertiesKHR),
    KREL_WSI_ENTRY(vkGetDisplayPlaneCapabilitiesKHR),
    KREL_WSI_ENTRY(vkCreateDisplayModeKHR),
    KREL_WSI_ENTRY(vkCreateDisplayPlaneSurfaceKHR),
    KREL_WSI_ENTRY(vkGetDisplayPlaneSupportedDisplaysKHR),
};

const NameEntry kDisplayProperties2Entries[] = {
    KREL_WSI_ENTRY(vkGetPhysicalDeviceDisplayProperties2KHR),
    KREL_WSI_ENTRY(vkGetDisplayModeProperties2KHR),
    KREL_WSI_ENTRY(vkGetPhysicalDeviceDisplayPlaneProperties2KHR),
    KREL_WSI_ENTRY(vkGetDisplayPlaneCapabilities2KHR),
};

const NameEntry kSurfaceCounterEntries[] = {
    KREL_WSI_ENTRY(vkGetPhysicalDeviceSurfaceCapabilities2EXT),
};

#undef KREL_WSI_ENTRY

// The count is taken with sizeof, so entries must be a real array; a pointer would give a wrong
// count.
#define KREL_WSI_ROW(extension, entries) NameRow{extension, entries, sizeof(entries) / sizeof(entries[0])}

// No command appears in two rows, so the order decides only how soon a name is found, not which
// extension is reported. A new array has no effect until it gets a row here.
const NameRow kNameRows[] = {
    KREL_WSI_ROW("VK_KHR_surface", kSurfaceEntries),
    KREL_WSI_ROW("VK_KHR_wayland_surface", kWaylandSurfaceEntries),
    KREL_WSI_ROW("VK_KHR_xcb_surface", kXcbSurfaceEntries),
    KREL_WSI_ROW("VK_KHR_xlib_surface", kXlibSurfaceEntries),
    KREL_WSI_ROW("VK_KHR_get_surface_capabilities2", kCapabilities2Entries),
    KREL_WSI_ROW("VK_KHR_swapchain", kSwapchainEntries),
    KREL_WSI_ROW("VK_KHR_display", kDisplayEntries),
    KREL_WSI_ROW("VK_KHR_get_display_properties2", kDisplayProperties2Entries),
    KREL_WSI_ROW("VK_EXT_display_surface_counter", kSurfaceCounterEntries),
};

#undef KREL_WSI_ROW

}  // namespace

// Looks a command up by its exact name and also reports the extension that brings it. Nothing is
// checked about whether that extension is enabled; the reported name lets the caller decide.
// extensionName is written only on a match, so it means nothing when null is returned.
PFN_vkVoidFunction GetProcAddr(const char* name, const char*& extensionName)
{
    if (name == nullptr) {
        return nullptr;
    }
    const std::string_view wanted(name);
    for (const NameRow& row : kNameRows) {
        for (size_t i = 0; i < row.count; ++i) {
            // The whole name is compared, so vkGetPhysicalDeviceSurfaceCapabilitiesKHR does not
            // match its longer relative ending in 2KHR.
            if (row.entries[i].name == wanted) {
                extensionName = row.extension;
                return row.entries[i].function;
            }
        }
    }
    return nullptr;
}

}  // namespace Wsi
