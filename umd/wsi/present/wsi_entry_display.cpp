// The display commands: argument checks, the direct-display instance of the
// physical device, and the result conversion; the display classes do the
// work.  Without an open card node every command that needs the instance
// fails with VK_ERROR_OUT_OF_HOST_MEMORY; a null argument is
// VK_ERROR_UNKNOWN.
#include <vulkan/vulkan_core.h>

#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/device/physical_device.h"
#include "umd/wsi/drm_display.h"
#include "umd/wsi/present/wsi_argument.h"

namespace {

using Wsi::Converted;

// The instance, or null when it is unavailable.
Wsi::DrmInstance* InstanceOf(VkPhysicalDevice physicalDevice)
{
    // The static_cast checks nothing at run time, so whatever GetWsiData hands back must really be
    // a Wsi::DrmInstance. The handle is dereferenced here without a test; callers rule out
    // VK_NULL_HANDLE first.
    auto* physical = Core::ApiObjectCast<Core::PhysicalDevice*>(physicalDevice);
    auto* instance = static_cast<Wsi::DrmInstance*>(physical->GetWsiData());
    // Two different states, no WSI data at all and an instance that reports itself unavailable,
    // become the same null, so callers need one test and give one error for both.
    return instance != nullptr && instance->IsAvaliable() ? instance : nullptr;
}

// Does no null check of its own: each command that takes a display rejects VK_NULL_HANDLE before
// it gets here.
Wsi::DrmDisplay* DisplayOf(VkDisplayKHR display)
{
    return Core::ApiObjectCast<Wsi::DrmDisplay*>(display);
}

// The two-structure queries: the one-structure query into a scratch array,
// then each element's inner structure, leaving sType and pNext alone.
template <typename Outer, typename Inner, typename Query, typename Member>
VkResult QueryInto(uint32_t* count, Outer* out, Query&& query, Member&& member)
{
    const Core::HostMemAllocator scratch;
    // On entry *count is the caller's capacity, which sizes the scratch array. A capacity of zero
    // allocates nothing, so a null inner is not yet a failure.
    Inner* inner = *count != 0 ? scratch.NewArray<Inner>(*count) : nullptr;
    // Testing the count again separates a failed allocation from the empty request, which is legal
    // and goes on to the query.
    if (*count != 0 && inner == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // Stands in for the array when the capacity is zero. In Vulkan's two-call idiom a null array
    // asks for the count, so the query is given a real address instead.
    Inner none{};
    // The query receives the count pointer and may overwrite it, so the capacity is kept for the
    // copy bound and for releasing the array.
    const uint32_t asked = *count;
    const ErrorCode result = query(count, inner != nullptr ? inner : &none);
    // An incomplete result still carries valid elements, so it is copied like a success. On any
    // other result the caller's array stays untouched.
    if (result == EC_SUCCESS || result == EC_INCOMPLETE) {
        // Both bounds matter. With a capacity of 4 and a count of 1 after the query, one element
        // is copied; with a capacity of 2 and a count of 3, the loop stops at two, inside both
        // arrays. With a capacity of 0 it never runs, so the null inner is not read.
        for (uint32_t i = 0; i < *count && i < asked; ++i) {
            // The member callable has to return a reference into the caller's element. If it
            // returned by value, the assignment would land in a temporary and be lost.
            member(out[i]) = inner[i];
        }
    }
    // Reached after a failed query too, so the array is released on every path. Its size is the
    // saved capacity, as *count may differ by now.
    if (inner != nullptr) {
        scratch.DeleteArray(inner, asked);
    }
    return Converted(result);
}

}  // namespace

extern "C" {

VKAPI_ATTR VkResult VKAPI_CALL vkGetPhysicalDeviceDisplayPropertiesKHR(VkPhysicalDevice physicalDevice,
                                                                       uint32_t* pPropertyCount,
                                                                       VkDisplayPropertiesKHR* pProperties)
{
    // Must come before InstanceOf, which dereferences the physical device.
    if (physicalDevice == VK_NULL_HANDLE || pPropertyCount == nullptr) {
        return Wsi::InvalidArgument("vkGetPhysicalDeviceDisplayPropertiesKHR");
    }
    Wsi::DrmInstance* instance = InstanceOf(physicalDevice);
    // Tested ahead of the count request, so asking for the number of displays also fails when
    // there is no usable instance.
    if (instance == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    if (pProperties == nullptr) {
        *pPropertyCount = instance->GetDisplayPropertyCount();
        return VK_SUCCESS;
    }
    // The count pointer goes down unchanged: it carries the capacity in and the instance's answer
    // out.
    return Converted(instance->GetDisplayProperties(pPropertyCount, pProperties));
}

VKAPI_ATTR VkResult VKAPI_CALL vkGetPhysicalDeviceDisplayProperties2KHR(VkPhysicalDevice physicalDevice,
                                                                        uint32_t* pPropertyCount,
                                                                        VkDisplayProperties2KHR* pProperties)
{
    if (physicalDevice == VK_NULL_HANDLE || pPropertyCount == nullptr) {
        return Wsi::InvalidArgument("vkGetPhysicalDeviceDisplayProperties2KHR");
    }
    Wsi::DrmInstance* instance = InstanceOf(physicalDevice);
    if (instance == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    if (pProperties == nullptr) {
        *pPropertyCount = instance->GetDisplayPropertyCount();
        return VK_SUCCESS;
    }
    // Inner appears in no function parameter and cannot be deduced, so the structure types are
    // spelled out; the types of the two lambdas are deduced.
    return QueryInto<VkDisplayProperties2KHR, VkDisplayPropertiesKHR>(
        pPropertyCount, pProperties,
        [instance](uint32_t* count, VkDisplayPropertiesKHR* inner) {
            return instance->GetDisplayProperties(count, inner);
        },
        [](VkDisplayProperties2KHR& out) -> VkDisplayPropertiesKHR& { return out.displayProperties; });
}

// Works on the display object alone. The physical device is only tested for null and InstanceOf is
// not called, so the instance's availability plays no part here.
VKAPI_ATTR VkResult VKAPI_CALL vkGetDisplayModePropertiesKHR(VkPhysicalDevice physicalDevice, VkDisplayKHR display,
                                                             uint32_t* pPropertyCount,
                                                             VkDisplayModePropertiesKHR* pProperties)
{
    if (physicalDevice == VK_NULL_HANDLE || display == VK_NULL_HANDLE || pPropertyCount == nullptr) {
        return Wsi::InvalidArgument("vkGetDisplayModePropertiesKHR");
    }
    if (pProperties == nullptr) {
        *pPropertyCount = DisplayOf(display)->GetDisplayModeNum();
        return VK_SUCCESS;
    }
    return Converted(DisplayOf(display)->GetDisplayModeProperties(pPropertyCount, pProperties));
}

// Does not go through QueryInto: the display class has its own query that fills the two-structure
// form directly.
VKAPI_ATTR VkResult VKAPI_CALL vkGetDisplayModeProperties2KHR(VkPhysicalDevice physicalDevice, VkDisplayKHR display,
                                                              uint32_t* pPropertyCount,
                                                              VkDisplayModeProperties2KHR* pProperties)
{
    if (physicalDevice == VK_NULL_HANDLE || display == VK_NULL_HANDLE || pPropertyCount == nullptr) {
        return Wsi::InvalidArgument("vkGetDisplayModeProperties2KHR");
    }
    if (pProperties == nullptr) {
        *pPropertyCount = DisplayOf(display)->GetDisplayModeNum();
        return VK_SUCCESS;
    }
    return Converted(DisplayOf(display)->GetDisplayModeProperties2(pPropertyCount, pProperties));
}

VKAPI_ATTR VkResult VKAPI_CALL vkGetPhysicalDeviceDisplayPlanePropertiesKHR(VkPhysicalDevice physicalDevice,
                                                                            uint32_t* pPropertyCount,
                                                                            VkDisplayPlanePropertiesKHR* pProperties)
{
    if (physicalDevice == VK_NULL_HANDLE || pPropertyCount == nullptr) {
        return Wsi::InvalidArgument("vkGetPhysicalDeviceDisplayPlanePropertiesKHR");
    }
    Wsi::DrmInstance* instance = InstanceOf(physicalDevice);
    if (instance == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // The plane count is a constant, yet the instance test above still comes first, so without an
    // instance even this request fails.
    if (pProperties == nullptr) {
        *pPropertyCount = 1;
        return VK_SUCCESS;
    }
    return Converted(instance->GetDisplayPlaneProperties(pPropertyCount, pProperties));
}

VKAPI_ATTR VkResult VKAPI_CALL vkGetPhysicalDeviceDisplayPlaneProperties2KHR(VkPhysicalDevice physicalDevice,
                                                                             uint32_t* pPropertyCount,
                                                                             VkDisplayPlaneProperties2KHR* pProperties)
{
    if (pProperties == nullptr) {
        if (pPropertyCount == nullptr) {
            return Wsi::InvalidArgument("vkGetPhysicalDeviceDisplayPlaneProperties2KHR");
        }
        *pPropertyCount = 1;
        return VK_SUCCESS;
    }
    if (physicalDevice == VK_NULL_HANDLE || pPropertyCount == nullptr) {
        return Wsi::InvalidArgument("vkGetPhysicalDeviceDisplayPlaneProperties2KHR");
    }
    Wsi::DrmInstance* instance = InstanceOf(physicalDevice);
    if (instance == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // Same route as the display properties: the one-structure plane query fills the scratch array,
    // and each result is copied into displayPlaneProperties.
    return QueryInto<VkDisplayPlaneProperties2KHR, VkDisplayPlanePropertiesKHR>(
        pPropertyCount, pProperties,
        [instance](uint32_t* count, VkDisplayPlanePropertiesKHR* inner) {
            return instance->GetDisplayPlaneProperties(count, inner);
        },
        [](VkDisplayPlaneProperties2KHR& out) -> VkDisplayPlanePropertiesKHR& { return out.displayPlaneProperties; });
}

// The plane index is left unnamed because it changes nothing: the driver reports a single plane,
// so 0 is the only valid index.
VKAPI_ATTR VkResult VKAPI_CALL vkGetDisplayPlaneSupportedDisplaysKHR(VkPhysicalDevice physicalDevice, uint32_t,
                                                                     uint32_t* pDisplayCount, VkDisplayKHR* pDisplays)
{
    if (physicalDevice == VK_NULL_HANDLE || pDisplayCount == nullptr) {
        return Wsi::InvalidArgument("vkGetDisplayPlaneSupportedDisplaysKHR");
    }
    Wsi::DrmInstance* instance = InstanceOf(physicalDevice);
    if (instance == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // This count comes from GetDisplayNum, not from GetDisplayPropertyCount, which the display
    // property commands use. The list that follows holds handles, not property structures.
    if (pDisplays == nullptr) {
        *pDisplayCount = instance->GetDisplayNum();
        return VK_SUCCESS;
    }
    return Converted(instance->GetDisplayPlaneSupportedDisplays(pDisplayCount, pDisplays));
}

// The answer depends on the mode alone; the plane index is ignored. The cast is unchecked, so the
// handle must stand for a Wsi::DrmDisplayMode.
VKAPI_ATTR VkResult VKAPI_CALL vkGetDisplayPlaneCapabilitiesKHR(VkPhysicalDevice physicalDevice,
                                                                VkDisplayModeKHR mode, uint32_t,
                                                                VkDisplayPlaneCapabilitiesKHR* pCapabilities)
{
    if (physicalDevice == VK_NULL_HANDLE || mode == VK_NULL_HANDLE || pCapabilities == nullptr) {
        return Wsi::InvalidArgument("vkGetDisplayPlaneCapabilitiesKHR");
    }
    Wsi::DrmInstance* instance = InstanceOf(physicalDevice);
    if (instance == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    return Converted(
        instance->GetDisplayPlaneCapabilities(Core::ApiObjectCast<Wsi::DrmDisplayMode*>(mode), pCapabilities));
}

VKAPI_ATTR VkResult VKAPI_CALL vkGetDisplayPlaneCapabilities2KHR(VkPhysicalDevice physicalDevice,
                                                                 const VkDisplayPlaneInfo2KHR* pDisplayPlaneInfo,
                                                                 VkDisplayPlaneCapabilities2KHR* pCapabilities)
{
    if (physicalDevice == VK_NULL_HANDLE || pDisplayPlaneInfo == nullptr || pCapabilities == nullptr) {
        return Wsi::InvalidArgument("vkGetDisplayPlaneCapabilities2KHR");
    }
    // Only the inner structure is passed on, so sType and pNext of the caller's output are not
    // written. A null mode is caught by the called command and logged under that command's name.
    return vkGetDisplayPlaneCapabilitiesKHR(physicalDevice, pDisplayPlaneInfo->mode, pDisplayPlaneInfo->planeIndex,
                                            &pCapabilities->capabilities);
}

// The display object makes the mode; the physical device is only tested for null. The handle
// written to pMode must stand for a Wsi::DrmDisplayMode, since vkGetDisplayPlaneCapabilitiesKHR
// casts it back to that type.
VKAPI_ATTR VkResult VKAPI_CALL vkCreateDisplayModeKHR(VkPhysicalDevice physicalDevice, VkDisplayKHR display,
                                                      const VkDisplayModeCreateInfoKHR* pCreateInfo,
                                                      const VkAllocationCallbacks*, VkDisplayModeKHR* pMode)
{
    if (physicalDevice == VK_NULL_HANDLE || display == VK_NULL_HANDLE || pCreateInfo == nullptr ||
        pMode == nullptr) {
        return Wsi::InvalidArgument("vkCreateDisplayModeKHR");
    }
    return Converted(DisplayOf(display)->CreateDisplayMode(pCreateInfo, pMode));
}

}  // extern "C"
