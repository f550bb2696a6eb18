// The surface commands: argument checks, the handle record, the choice of
// platform by the handle's kind, and the result conversion; the surface
// classes do the work.
#include <cstring>

#include <wayland-client-core.h>
#include <vulkan/vulkan_core.h>
#include <vulkan/vulkan_wayland.h>

#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/common/out_array.h"
#include "umd/vulkan/device/physical_device.h"
#include "umd/wsi/present/display_surface.h"
#include "umd/wsi/present/wayland_surface.h"
#include "umd/wsi/present/wayland_swapchain.h"
#include "umd/wsi/present/wsi_argument.h"
#include "umd/wsi/present/wsi_handle.h"
#include "umd/wsi/present/x11_surface.h"

// Last: Xlib's macros must not reach the driver headers above.
#include <X11/Xlib-xcb.h>
#include <vulkan/vulkan_xcb.h>
#include <vulkan/vulkan_xlib.h>

namespace {

using Wsi::Converted;
using Wsi::HandleOf;

// Turns the API handle into the driver's object for the surface queries below. The result is
// dereferenced at once, so a caller must have refused VK_NULL_HANDLE first; the query commands do
// so in their argument checks.
Core::PhysicalDevice& PhysicalOf(VkPhysicalDevice physicalDevice)
{
    return *Core::ApiObjectCast<Core::PhysicalDevice*>(physicalDevice);
}

// Calls fn with the platform surface object of the handle; a handle of a
// kind the driver never makes is the application's fault, not memory's.
template <typename Fn>
ErrorCode WithSurface(VkSurfaceKHR surface, Fn&& fn)
{
    // The object pointer is a void pointer, so the kind in the record is all that tells its type.
    // Each cast must name the very class that CreateSurface stored under that kind. The call to fn
    // is compiled for all three surface classes, which is why callers pass generic lambdas and why
    // a method used in one must exist in each class.
    Wsi::WsiHandle* handle = HandleOf(surface);
    switch (handle->platform) {
        case Wsi::PLATFORM_WAYLAND:
            return fn(*static_cast<Wsi::WaylandSurface*>(handle->object));
        // Both X11 kinds share one class: the XCB and the Xlib command each store an X11Surface in
        // the record.
        case Wsi::PLATFORM_XCB:
        case Wsi::PLATFORM_XLIB:
            return fn(*static_cast<Wsi::X11Surface*>(handle->object));
        case Wsi::PLATFORM_DISPLAY:
            return fn(*static_cast<Wsi::DisplaySurface*>(handle->object));
        default:
            return EC_UNKNOWN;
    }
}

// The application's callbacks must come whole: a surface freed with a
// missing callback would be lost.
bool IncompleteCallbacks(const VkAllocationCallbacks* callbacks)
{
    // Null callbacks count as complete, since SurfaceAllocator then takes the default functions.
    // The reallocation callback is not tested because it is not passed on either.
    return callbacks != nullptr && (callbacks->pfnAllocation == nullptr || callbacks->pfnFree == nullptr);
}

// The instance's own callbacks are never used for surfaces.
Core::HostMemAllocator SurfaceAllocator(const VkAllocationCallbacks* callbacks)
{
    // No check is made here: CreateSurface runs IncompleteCallbacks before it asks for an
    // allocator, so neither function pointer can be null at this point.
    if (callbacks != nullptr) {
        return Core::HostMemAllocator(callbacks->pUserData, callbacks->pfnAllocation, callbacks->pfnFree,
                                      VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    }
    // The defaults run with a null user pointer. vkDestroySurfaceKHR falls back to the same
    // DefaultFreeFunc, so a surface made without callbacks must also be destroyed without them.
    return Core::HostMemAllocator(nullptr, &Core::HostMemAllocatorCommon::DefaultAllocFunc,
                                  &Core::HostMemAllocatorCommon::DefaultFreeFunc, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
}

// Builds a surface from two allocations, the record whose address becomes the VkSurfaceKHR and the
// platform object it points to, and then lets the object initialise itself. On a failure, what was
// made so far is given back and out stays unwritten, so the application gets a complete surface or
// none. SurfaceClass must fit kind, because WithSurface and vkDestroySurfaceKHR later cast by the
// kind alone.
template <typename SurfaceClass, typename CreateInfo>
VkResult CreateSurface(const char* command, Wsi::PlatformKind kind, const CreateInfo* createInfo,
                       const VkAllocationCallbacks* callbacks, VkSurfaceKHR* out)
{
    // This must come before the allocator is built, which takes the callbacks unchecked. The
    // command name goes along so that the refusal is tied to the entry point the application
    // called.
    if (createInfo == nullptr || out == nullptr || IncompleteCallbacks(callbacks)) {
        return Wsi::InvalidArgument(command);
    }
    const Core::HostMemAllocator allocator = SurfaceAllocator(callbacks);
    // The record is 16 bytes aligned to 8. It is allocated before the object, so running out of
    // memory here leaves nothing to undo.
    auto* handle = static_cast<Wsi::WsiHandle*>(allocator.Allocate(sizeof(Wsi::WsiHandle), Wsi::WSI_HANDLE_ALIGNMENT));
    if (handle == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // Allocate returns raw memory and no constructor runs on it, so both fields have to be set by
    // hand.
    handle->platform = kind;
    handle->object = nullptr;
    SurfaceClass* surface = allocator.NewObject<SurfaceClass>(allocator);
    if (surface == nullptr) {
        allocator.Free(handle);
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // InitSurfaceImpl takes the platform's own create structure, so CreateInfo must be a type that
    // SurfaceClass accepts.
    const ErrorCode result = surface->InitSurfaceImpl(*createInfo);
    if (result != EC_SUCCESS) {
        // The object goes first and the record second, the reverse of their making. The object has
        // failed halfway through its initialisation here, so the surface class must be able to
        // clean up from such a state.
        allocator.DeleteObject(surface);
        allocator.Free(handle);
        return Converted(result);
    }
    // The record is tied to its object and handed out only after initialisation has succeeded; a
    // handle the application holds therefore always has an object behind it.
    handle->object = surface;
    *out = reinterpret_cast<VkSurfaceKHR>(handle);
    return VK_SUCCESS;
}

}  // namespace

extern "C" {

// The create structure is passed on as it came, unread, so CreateSurface's null check is enough
// here. The X11 commands need a check of their own.
VKAPI_ATTR VkResult VKAPI_CALL vkCreateWaylandSurfaceKHR(VkInstance, const VkWaylandSurfaceCreateInfoKHR* pCreateInfo,
                                                         const VkAllocationCallbacks* pAllocator,
                                                         VkSurfaceKHR* pSurface)
{
    return CreateSurface<Wsi::WaylandSurface>("vkCreateWaylandSurfaceKHR", Wsi::PLATFORM_WAYLAND, pCreateInfo,
                                              pAllocator, pSurface);
}

// Translates the XCB structure into X11SurfaceCreateInfo, the common form in which X11Surface
// takes both XCB and Xlib windows.
VKAPI_ATTR VkResult VKAPI_CALL vkCreateXcbSurfaceKHR(VkInstance, const VkXcbSurfaceCreateInfoKHR* pCreateInfo,
                                                     const VkAllocationCallbacks* pAllocator, VkSurfaceKHR* pSurface)
{
    // The fields are read before CreateSurface is reached, and CreateSurface would only see the
    // address of the local record, which is never null. Without this check a null pointer would be
    // dereferenced below.
    if (pCreateInfo == nullptr) {
        return Wsi::InvalidArgument("vkCreateXcbSurfaceKHR");
    }
    // Value initialisation leaves the Xlib members zero; platform then tells the surface which set
    // of members was filled.
    Wsi::X11SurfaceCreateInfo info{};
    info.sType = pCreateInfo->sType;
    info.pNext = pCreateInfo->pNext;
    info.xcbFlags = pCreateInfo->flags;
    info.xcbConnection = pCreateInfo->connection;
    info.xcbWindow = pCreateInfo->window;
    info.platform = Wsi::PLATFORM_XCB;
    // The record lives only until this command returns, so X11Surface must take what it needs from
    // it during InitSurfaceImpl and keep no reference to it.
    return CreateSurface<Wsi::X11Surface>("vkCreateXcbSurfaceKHR", Wsi::PLATFORM_XCB, &info, pAllocator, pSurface);
}

// The Xlib twin of vkCreateXcbSurfaceKHR: it fills the Xlib members of the same record and leaves
// the XCB members zero.
VKAPI_ATTR VkResult VKAPI_CALL vkCreateXlibSurfaceKHR(VkInstance, const VkXlibSurfaceCreateInfoKHR* pCreateInfo,
                                                      const VkAllocationCallbacks* pAllocator, VkSurfaceKHR* pSurface)
{
    if (pCreateInfo == nullptr) {
        return Wsi::InvalidArgument("vkCreateXlibSurfaceKHR");
    }
    Wsi::X11SurfaceCreateInfo info{};
    info.sType = pCreateInfo->sType;
    info.pNext = pCreateInfo->pNext;
    info.xlibFlags = pCreateInfo->flags;
    info.xlibDisplay = pCreateInfo->dpy;
    info.xlibWindow = pCreateInfo->window;
    // The kind is given twice, here for the surface object and below for the handle record. The
    // two must agree.
    info.platform = Wsi::PLATFORM_XLIB;
    return CreateSurface<Wsi::X11Surface>("vkCreateXlibSurfaceKHR", Wsi::PLATFORM_XLIB, &info, pAllocator, pSurface);
}

VKAPI_ATTR VkResult VKAPI_CALL vkCreateDisplayPlaneSurfaceKHR(VkInstance,
                                                              const VkDisplaySurfaceCreateInfoKHR* pCreateInfo,
                                                              const VkAllocationCallbacks* pAllocator,
                                                              VkSurfaceKHR* pSurface)
{
    // The surface's kind is PLATFORM_DISPLAY, which later sends vkCreateSwapchainKHR to the
    // display swapchain with its separate present mode check.
    return CreateSurface<Wsi::DisplaySurface>("vkCreateDisplayPlaneSurfaceKHR", Wsi::PLATFORM_DISPLAY, pCreateInfo,
                                              pAllocator, pSurface);
}

// Undoes CreateSurface without building an allocator: it runs the destructor by hand and passes
// the memory to the free function. Vulkan asks for callbacks compatible with those given at
// creation, and nothing in the record would reveal a mismatch.
VKAPI_ATTR void VKAPI_CALL vkDestroySurfaceKHR(VkInstance, VkSurfaceKHR surface,
                                               const VkAllocationCallbacks* pAllocator)
{
    // Destroying a null handle is allowed by Vulkan and does nothing. Only pfnFree matters here,
    // since nothing is allocated.
    if (surface == VK_NULL_HANDLE || (pAllocator != nullptr && pAllocator->pfnFree == nullptr)) {
        return;
    }
    void* userData = pAllocator != nullptr ? pAllocator->pUserData : nullptr;
    PFN_vkFreeFunction freeFn =
        pAllocator != nullptr ? pAllocator->pfnFree : &Core::HostMemAllocatorCommon::DefaultFreeFunc;
    Wsi::WsiHandle* handle = HandleOf(surface);
    // The destructor is called on the exact class because the record holds a void pointer. The
    // same pointer then goes to the free function, which relies on the object lying at the very
    // start of its allocation.
    switch (handle->platform) {
        case Wsi::PLATFORM_WAYLAND: {
            auto* object = static_cast<Wsi::WaylandSurface*>(handle->object);
            object->~WaylandSurface();
            freeFn(userData, object);
            break;
        }
        case Wsi::PLATFORM_XCB:
        case Wsi::PLATFORM_XLIB: {
            auto* object = static_cast<Wsi::X11Surface*>(handle->object);
            object->~X11Surface();
            freeFn(userData, object);
            break;
        }
        case Wsi::PLATFORM_DISPLAY: {
            auto* object = static_cast<Wsi::DisplaySurface*>(handle->object);
            object->~DisplaySurface();
            freeFn(userData, object);
            break;
        }
        default:
            // No object of another kind is ever made.
            break;
    }
    // The record goes last, since the kind and the object pointer are read from it above.
    freeFn(userData, handle);
}

// Asks the platform object whether the given queue family can present to the surface, and turns
// the answer into a VkBool32.
VKAPI_ATTR VkResult VKAPI_CALL vkGetPhysicalDeviceSurfaceSupportKHR(VkPhysicalDevice physicalDevice,
                                                                    uint32_t queueFamilyIndex, VkSurfaceKHR surface,
                                                                    VkBool32* pSupported)
{
    if (physicalDevice == VK_NULL_HANDLE || surface == VK_NULL_HANDLE || pSupported == nullptr) {
        return Wsi::InvalidArgument("vkGetPhysicalDeviceSurfaceSupportKHR");
    }
    // The answer is written whatever the result, so this starting value is what the application
    // reads when the object sets nothing or the kind is unknown.
    bool supported = false;
    const ErrorCode result = WithSurface(surface, [&](auto& object) {
        return object.GetSupport(PhysicalOf(physicalDevice), queueFamilyIndex, &supported);
    });
    *pSupported = supported ? VK_TRUE : VK_FALSE;
    return Converted(result);
}

// The base of the capability queries: both extended forms and the present rectangle command call
// it, so a change to its checks or results reaches them too.
VKAPI_ATTR VkResult VKAPI_CALL vkGetPhysicalDeviceSurfaceCapabilitiesKHR(
    VkPhysicalDevice physicalDevice, VkSurfaceKHR surface, VkSurfaceCapabilitiesKHR* pSurfaceCapabilities)
{
    if (physicalDevice == VK_NULL_HANDLE || surface == VK_NULL_HANDLE || pSurfaceCapabilities == nullptr) {
        return Wsi::InvalidArgument("vkGetPhysicalDeviceSurfaceCapabilitiesKHR");
    }
    // The object writes straight into the application's structure. For an unknown kind no object
    // is called and the structure stays as it was.
    return Converted(WithSurface(surface, [&](auto& object) {
        return object.GetCapabilities(PhysicalOf(physicalDevice), pSurfaceCapabilities);
    }));
}

// Fills the nested basic structure through vkGetPhysicalDeviceSurfaceCapabilitiesKHR and then
// answers the chained question about protected surfaces.
VKAPI_ATTR VkResult VKAPI_CALL vkGetPhysicalDeviceSurfaceCapabilities2KHR(
    VkPhysicalDevice physicalDevice, const VkPhysicalDeviceSurfaceInfo2KHR* pSurfaceInfo,
    VkSurfaceCapabilities2KHR* pSurfaceCapabilities)
{
    if (physicalDevice == VK_NULL_HANDLE || pSurfaceInfo == nullptr || pSurfaceCapabilities == nullptr) {
        return Wsi::InvalidArgument("vkGetPhysicalDeviceSurfaceCapabilities2KHR");
    }
    // A null surface is not tested above; this call refuses it, under its own command name.
    const VkResult result = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physicalDevice, pSurfaceInfo->surface,
                                                                      &pSurfaceCapabilities->surfaceCapabilities);
    if (result != VK_SUCCESS) {
        return result;
    }
    // Only the first structure of the chain is looked at.
    auto* next = static_cast<VkBaseOutStructure*>(pSurfaceCapabilities->pNext);
    if (next != nullptr && next->sType == VK_STRUCTURE_TYPE_SURFACE_PROTECTED_CAPABILITIES_KHR) {
        // The answer is the same for every platform and does not depend on the surface.
        reinterpret_cast<VkSurfaceProtectedCapabilitiesKHR*>(next)->supportsProtected = VK_TRUE;
    }
    return VK_SUCCESS;
}

// Runs the basic query into a local structure and copies the result over. The two structures
// cannot share memory, because the EXT one begins with sType and pNext.
VKAPI_ATTR VkResult VKAPI_CALL vkGetPhysicalDeviceSurfaceCapabilities2EXT(
    VkPhysicalDevice physicalDevice, VkSurfaceKHR surface, VkSurfaceCapabilities2EXT* pSurfaceCapabilities)
{
    if (physicalDevice == VK_NULL_HANDLE || surface == VK_NULL_HANDLE || pSurfaceCapabilities == nullptr) {
        return Wsi::InvalidArgument("vkGetPhysicalDeviceSurfaceCapabilities2EXT");
    }
    VkSurfaceCapabilitiesKHR capabilities{};
    const VkResult result = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physicalDevice, surface, &capabilities);
    if (result != VK_SUCCESS) {
        return result;
    }
    // Member by member, the copy leaves the application's sType and pNext untouched. A failed
    // query returns before this point, so the output is then not written at all.
    VkSurfaceCapabilities2EXT& out = *pSurfaceCapabilities;
    out.minImageCount = capabilities.minImageCount;
    out.maxImageCount = capabilities.maxImageCount;
    out.currentExtent = capabilities.currentExtent;
    out.minImageExtent = capabilities.minImageExtent;
    out.maxImageExtent = capabilities.maxImageExtent;
    out.maxImageArrayLayers = capabilities.maxImageArrayLayers;
    out.supportedTransforms = capabilities.supportedTransforms;
    out.currentTransform = capabilities.currentTransform;
    out.supportedCompositeAlpha = capabilities.supportedCompositeAlpha;
    out.supportedUsageFlags = capabilities.supportedUsageFlags;
    // No surface of this system has counters.
    out.supportedSurfaceCounters = 0;
    return VK_SUCCESS;
}

// The format array may be null, since Vulkan applications first call with a null array to learn
// the count; only the count pointer is required.
VKAPI_ATTR VkResult VKAPI_CALL vkGetPhysicalDeviceSurfaceFormatsKHR(VkPhysicalDevice physicalDevice,
                                                                    VkSurfaceKHR surface,
                                                                    uint32_t* pSurfaceFormatCount,
                                                                    VkSurfaceFormatKHR* pSurfaceFormats)
{
    if (physicalDevice == VK_NULL_HANDLE || surface == VK_NULL_HANDLE || pSurfaceFormatCount == nullptr) {
        return Wsi::InvalidArgument("vkGetPhysicalDeviceSurfaceFormatsKHR");
    }
    return Converted(WithSurface(surface, [&](auto& object) {
        return object.GetFormat(PhysicalOf(physicalDevice), pSurfaceFormatCount, pSurfaceFormats);
    }));
}

VKAPI_ATTR VkResult VKAPI_CALL vkGetPhysicalDeviceSurfaceFormats2KHR(
    VkPhysicalDevice physicalDevice, const VkPhysicalDeviceSurfaceInfo2KHR* pSurfaceInfo,
    uint32_t* pSurfaceFormatCount, VkSurfaceFormat2KHR* pSurfaceFormats)
{
    // Unlike the second capabilities query, this one does not go through the older command, so it
    // has to test the surface inside pSurfaceInfo itself before WithSurface reads the record.
    if (physicalDevice == VK_NULL_HANDLE || pSurfaceInfo == nullptr || pSurfaceFormatCount == nullptr ||
        pSurfaceInfo->surface == VK_NULL_HANDLE) {
        return Wsi::InvalidArgument("vkGetPhysicalDeviceSurfaceFormats2KHR");
    }
    return Converted(WithSurface(pSurfaceInfo->surface, [&](auto& object) {
        // The same method name as in the older command, but with VkSurfaceFormat2KHR elements; the
        // surface classes must accept both element types.
        return object.GetFormat(PhysicalOf(physicalDevice), pSurfaceFormatCount, pSurfaceFormats);
    }));
}

// Follows the same count and array convention as the format query: a null pPresentModes passes the
// check, a null count does not.
VKAPI_ATTR VkResult VKAPI_CALL vkGetPhysicalDeviceSurfacePresentModesKHR(VkPhysicalDevice physicalDevice,
                                                                         VkSurfaceKHR surface,
                                                                         uint32_t* pPresentModeCount,
                                                                         VkPresentModeKHR* pPresentModes)
{
    if (physicalDevice == VK_NULL_HANDLE || surface == VK_NULL_HANDLE || pPresentModeCount == nullptr) {
        return Wsi::InvalidArgument("vkGetPhysicalDeviceSurfacePresentModesKHR");
    }
    return Converted(WithSurface(surface, [&](auto& object) {
        return object.GetPresentMode(PhysicalOf(physicalDevice), pPresentModeCount, pPresentModes);
    }));
}

// Reports a single rectangle through EnumerateOut, which is given the fixed count 1 and a callback
// that fills the element.
VKAPI_ATTR VkResult VKAPI_CALL vkGetPhysicalDevicePresentRectanglesKHR(VkPhysicalDevice physicalDevice,
                                                                       VkSurfaceKHR surface, uint32_t* pRectCount,
                                                                       VkRect2D* pRects)
{
    if (physicalDevice == VK_NULL_HANDLE || surface == VK_NULL_HANDLE || pRectCount == nullptr) {
        return Wsi::InvalidArgument("vkGetPhysicalDevicePresentRectanglesKHR");
    }
    // The one rectangle covers the surface's current extent.
    return Core::EnumerateOut(*pRectCount, pRects, 1, [&](VkRect2D& rect, uint32_t) {
        // The extent is asked for inside the callback. If that query fails, the rectangle stays
        // unwritten and the failure is passed back through EnumerateOut.
        VkSurfaceCapabilitiesKHR capabilities{};
        const VkResult result = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physicalDevice, surface, &capabilities);
        if (result == VK_SUCCESS) {
            rect.offset = {0, 0};
            rect.extent = capabilities.currentExtent;
        }
        return result;
    });
}

// Depends on the compositor alone: the physical device and the queue family are ignored, so the
// answer is the same for all of them.
VKAPI_ATTR VkBool32 VKAPI_CALL vkGetPhysicalDeviceWaylandPresentationSupportKHR(VkPhysicalDevice, uint32_t,
                                                                                wl_display* display)
{
    return Wsi::CompositorTakesSwapchains(display) ? VK_TRUE : VK_FALSE;
}

// The answer rests on the connection and the visual; the device and queue family play no part.
VKAPI_ATTR VkBool32 VKAPI_CALL vkGetPhysicalDeviceXcbPresentationSupportKHR(VkPhysicalDevice, uint32_t,
                                                                            xcb_connection_t* connection,
                                                                            xcb_visualid_t visual_id)
{
    return Wsi::X11IsSupportPresentation(connection, visual_id) ? VK_TRUE : VK_FALSE;
}

VKAPI_ATTR VkBool32 VKAPI_CALL vkGetPhysicalDeviceXlibPresentationSupportKHR(VkPhysicalDevice, uint32_t,
                                                                             Display* dpy, VisualID visualID)
{
    // XGetXCBConnection reads from the display, so a null one has to be answered before the call.
    if (dpy == nullptr) {
        return VK_FALSE;
    }
    // Xlib's display is reduced to its XCB connection so that both X11 commands share one test.
    // VisualID is an unsigned long, while XCB's visual ids have 32 bits; X11 resource ids fit in
    // 32 bits, so the cast loses nothing.
    return Wsi::X11IsSupportPresentation(XGetXCBConnection(dpy), static_cast<uint32_t>(visualID)) ? VK_TRUE
                                                                                                   : VK_FALSE;
}

}  // extern "C"
