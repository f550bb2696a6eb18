// The platform-independent half of every surface object: the defaults, the
// count-and-array protocol and the colour space that are the same on every
// platform; the platform class (reached through GetImpl) says what differs.
#ifndef UMD_WSI_PRESENT_SURFACE_H
#define UMD_WSI_PRESENT_SURFACE_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/mmngr/error_code.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/vector.h"
#include "umd/vulkan/common/out_array.h"

namespace Core {
// Passed on by reference only, so a declaration is enough here.
class PhysicalDevice;
}

namespace Wsi {

// What every surface reports before its platform adjusts it.
constexpr uint32_t SURFACE_MIN_IMAGE_COUNT = 2;
constexpr uint32_t SURFACE_MAX_IMAGE_COUNT = 0;  // no limit
// In currentExtent, Vulkan reads this value in both fields as a surface whose size follows the
// swapchain's extent.
constexpr uint32_t SURFACE_EXTENT_SET_BY_SWAPCHAIN = 0xFFFFFFFFu;
constexpr uint32_t SURFACE_MAX_EXTENT = 8192;
constexpr VkCompositeAlphaFlagsKHR SURFACE_COMPOSITE_ALPHA =
    VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR | VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;
constexpr VkImageUsageFlags SURFACE_USAGE =
    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
    VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT;

// T must derive from Surface<T> and supply GetSupportImpl, GetCapabilitiesImpl, GetFormatImpl and
// GetPresentModeImpl. The calls are bound at compile time, without virtual functions.
template <typename T>
class Surface {
public:
    explicit Surface(const Core::HostMemAllocator& allocator) : m_allocator(allocator) {}

    // The cast is unchecked: it holds only while the object really is a T.
    T& GetImpl() { return static_cast<T&>(*this); }
    const Core::HostMemAllocator& GetAllocator() const { return m_allocator; }

    ErrorCode GetSupport(Core::PhysicalDevice& physicalDevice, uint32_t queueFamilyIndex, bool* supported)
    {
        return GetImpl().GetSupportImpl(physicalDevice, queueFamilyIndex, supported);
    }

    ErrorCode GetCapabilities(Core::PhysicalDevice& physicalDevice, VkSurfaceCapabilitiesKHR* capabilities)
    {
        // The defaults are written before the platform's turn, so GetCapabilitiesImpl need only
        // overwrite the fields that differ. The other order would wipe out its changes.
        capabilities->minImageCount = SURFACE_MIN_IMAGE_COUNT;
        capabilities->maxImageCount = SURFACE_MAX_IMAGE_COUNT;
        capabilities->currentExtent = {SURFACE_EXTENT_SET_BY_SWAPCHAIN, SURFACE_EXTENT_SET_BY_SWAPCHAIN};
        capabilities->minImageExtent = {1, 1};
        capabilities->maxImageExtent = {SURFACE_MAX_EXTENT, SURFACE_MAX_EXTENT};
        capabilities->maxImageArrayLayers = 1;
        capabilities->supportedTransforms = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
        capabilities->currentTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
        capabilities->supportedCompositeAlpha = SURFACE_COMPOSITE_ALPHA;
        capabilities->supportedUsageFlags = SURFACE_USAGE;
        return GetImpl().GetCapabilitiesImpl(physicalDevice, capabilities);
    }

    ErrorCode GetFormat(Core::PhysicalDevice&, uint32_t* count, VkSurfaceFormatKHR* formats)
    {
        // The lambda tells EnumerateFormats where the format sits in an element; here the element
        // is the format itself.
        return EnumerateFormats(count, formats, [](VkSurfaceFormatKHR& out) -> VkSurfaceFormatKHR& { return out; });
    }

    // Only each element's surfaceFormat is written: its sType and pNext are
    // the application's.
    ErrorCode GetFormat(Core::PhysicalDevice&, uint32_t* count, VkSurfaceFormat2KHR* formats)
    {
        return EnumerateFormats(count, formats,
                                [](VkSurfaceFormat2KHR& out) -> VkSurfaceFormatKHR& { return out.surfaceFormat; });
    }

    ErrorCode GetPresentMode(Core::PhysicalDevice&, uint32_t* count, VkPresentModeKHR* modes)
    {
        // The platform hands out a pointer to its own list, which is copied from here and not
        // freed.
        const VkPresentModeKHR* list = nullptr;
        uint32_t length = 0;
        if (GetImpl().GetPresentModeImpl(&list, &length) != EC_SUCCESS) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        const VkResult result = Core::EnumerateOut(*count, modes, length, [list](VkPresentModeKHR& out, uint32_t i) {
            out = list[i];
            return VK_SUCCESS;
        });
        // An array too short for the list gives EC_INCOMPLETE, which tells the application to ask
        // again with more room.
        return result == VK_INCOMPLETE ? EC_INCOMPLETE : EC_SUCCESS;
    }

private:
    // Shared body of both GetFormat overloads. The member callable returns a reference to the
    // VkSurfaceFormatKHR inside an element, so the same loop fills plain and extended structs.
    template <typename Element, typename Member>
    ErrorCode EnumerateFormats(uint32_t* count, Element* formats, Member member)
    {
        // Built afresh on each call and gone on return, so the call that asks for the count and
        // the one that fills the array each query the platform.
        Utils::Vector<VkFormat> list(m_allocator);
        if (GetImpl().GetFormatImpl(list) != EC_SUCCESS) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        const VkResult result = Core::EnumerateOut(
            *count, formats, static_cast<uint32_t>(list.Size()), [&list, member](Element& out, uint32_t i) {
                VkSurfaceFormatKHR& format = member(out);
                format.format = list[i];
                // Every format is paired with this one colour space, so the number of entries
                // equals the number of formats.
                format.colorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
                return VK_SUCCESS;
            });
        return result == VK_INCOMPLETE ? EC_INCOMPLETE : EC_SUCCESS;
    }

    // Held by value, so the allocator object given to the constructor need not outlive the
    // surface.
    Core::HostMemAllocator m_allocator;
};

}  // namespace Wsi

#endif
