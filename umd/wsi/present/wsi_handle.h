// The record behind every VkSurfaceKHR and VkSwapchainKHR: which platform
// made it and the platform object.  A swapchain's record carries the kind
// of the surface it was made for, so one switch serves both.
#ifndef UMD_WSI_PRESENT_WSI_HANDLE_H
#define UMD_WSI_PRESENT_WSI_HANDLE_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/common/dispatchable.h"

namespace Wsi {

enum PlatformKind : uint32_t {
    PLATFORM_WAYLAND = 1,
    PLATFORM_XCB = 3,
    PLATFORM_XLIB = 4,
    PLATFORM_DISPLAY = 8,
};

struct WsiHandle {
    uint32_t platform;
    void* object;
};
static_assert(sizeof(WsiHandle) == 16, "the handle record is 16 bytes");

constexpr uint64_t WSI_HANDLE_ALIGNMENT = 8;

inline WsiHandle* HandleOf(VkSurfaceKHR surface)
{
    return Core::ApiObjectCast<WsiHandle*>(surface);
}

inline WsiHandle* HandleOf(VkSwapchainKHR swapchain)
{
    return Core::ApiObjectCast<WsiHandle*>(swapchain);
}

}  // namespace Wsi

#endif
