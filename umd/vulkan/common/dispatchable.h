// Handles and the Core objects behind them.  A dispatchable handle is the
// address of a wrapper whose first word belongs to the Vulkan loader; the
// Core object follows at its own alignment.  Every other handle is the Core
// object's address itself.
#ifndef UMD_VULKAN_COMMON_DISPATCHABLE_H
#define UMD_VULKAN_COMMON_DISPATCHABLE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include <vulkan/vulkan_core.h>

#include "umd/utils/core/ext_struct.h"

namespace Vulkan {
namespace Loader {

// The loader–driver interface's magic: the loader checks it in the first
// word of every dispatchable object before it stores its own table there.
constexpr uint64_t GetDispatchMagic()
{
    return 0x01CDC0DEULL;
}

}  // namespace Loader
}  // namespace Vulkan

namespace Core {

// Whether the wrapper clears T's storage before building T.  A type whose
// constructor sets every member itself says no, so that its storage is not
// written twice; whether the compiler drops the clear on its own depends
// on the object's tail padding.
template <typename T>
inline constexpr bool CLEAR_STORAGE_BEFORE_BUILD = true;

template <typename T>
class DispatchableObject {
public:
    // Offset of the Core object from the handle address.
    static constexpr size_t ObjectOffset()
    {
        return alignof(T) > sizeof(uint64_t) ? alignof(T) : sizeof(uint64_t);
    }

    // The object's storage is cleared before T is built in it (unless T
    // says otherwise, above), and the magic goes into the loader word only
    // once T exists.
    template <typename... Args>
    explicit DispatchableObject(Args&&... args)
    {
        if constexpr (CLEAR_STORAGE_BEFORE_BUILD<T>) {
            std::memset(static_cast<void*>(&m_object), 0, sizeof(T));
        }
        ::new (static_cast<void*>(&m_object)) T(std::forward<Args>(args)...);
        m_loaderSlot = Vulkan::Loader::GetDispatchMagic();
    }

    ~DispatchableObject() { m_object.~T(); }

    DispatchableObject(const DispatchableObject&) = delete;
    DispatchableObject& operator=(const DispatchableObject&) = delete;

    T* GetObject() { return &m_object; }
    const T* GetObject() const { return &m_object; }

private:
    uint64_t m_loaderSlot;
    union {
        T m_object;
    };
};

template <typename H>
constexpr bool IsDispatchable()
{
    return std::is_same_v<H, VkInstance> || std::is_same_v<H, VkPhysicalDevice> ||
           std::is_same_v<H, VkDevice> || std::is_same_v<H, VkQueue> ||
           std::is_same_v<H, VkCommandBuffer>;
}

// Handle -> Core object.  Never reads the loader word, never validates.
template <typename TPtr, typename H>
inline TPtr ApiObjectCast(H handle)
{
    using T = std::remove_cv_t<std::remove_pointer_t<TPtr>>;
    if constexpr (IsDispatchable<H>()) {
        if (handle == nullptr) {
            return nullptr;
        }
        return reinterpret_cast<TPtr>(reinterpret_cast<uintptr_t>(handle) +
                                      DispatchableObject<T>::ObjectOffset());
    } else if constexpr (std::is_pointer_v<H>) {
        return reinterpret_cast<TPtr>(handle);
    } else {
        return reinterpret_cast<TPtr>(static_cast<uintptr_t>(handle));
    }
}

// Handle -> the wrapper that owns the Core object (the same address).
template <typename T, typename H>
inline DispatchableObject<T>* ApiObjectCastDispatchable(H handle)
{
    static_assert(IsDispatchable<H>(), "only dispatchable handles have wrappers");
    return reinterpret_cast<DispatchableObject<T>*>(handle);
}

KREL_EXT_STRUCT_TYPE(VkPipelineVertexInputDivisorStateCreateInfoEXT, 1000190001);
KREL_EXT_STRUCT_TYPE(VkPipelineRasterizationDepthClipStateCreateInfoEXT, 1000102001);
KREL_EXT_STRUCT_TYPE(VkPipelineRasterizationLineStateCreateInfoEXT, 1000259001);
KREL_EXT_STRUCT_TYPE(VkPipelineSampleLocationsStateCreateInfoEXT, 1000143002);
KREL_EXT_STRUCT_TYPE(VkPipelineTessellationDomainOriginStateCreateInfo, 1000117003);
KREL_EXT_STRUCT_TYPE(VkPipelineRenderingCreateInfo, 1000044002);
KREL_EXT_STRUCT_TYPE(VkPipelineCreationFeedbackCreateInfo, 1000192000);
KREL_EXT_STRUCT_TYPE(VkPipelineShaderStageRequiredSubgroupSizeCreateInfo, 1000225001);
KREL_EXT_STRUCT_TYPE(VkFramebufferAttachmentsCreateInfo, 1000108001);
KREL_EXT_STRUCT_TYPE(VkRenderPassMultiviewCreateInfo, 1000053000);
KREL_EXT_STRUCT_TYPE(VkMemoryBarrier2, 1000314000);
KREL_EXT_STRUCT_TYPE(VkPhysicalDeviceFeatures2, 1000059000);
KREL_EXT_STRUCT_TYPE(VkPhysicalDeviceExtendedDynamicState2FeaturesEXT, 1000377000);
KREL_EXT_STRUCT_TYPE(VkDeviceQueueGlobalPriorityCreateInfoKHR, 1000174000);
KREL_EXT_STRUCT_TYPE(VkSemaphoreTypeCreateInfo, 1000207002);
KREL_EXT_STRUCT_TYPE(VkQueueFamilyGlobalPriorityPropertiesKHR, 1000388001);
KREL_EXT_STRUCT_TYPE(VkPhysicalDeviceVulkan12Features, 51);
KREL_EXT_STRUCT_TYPE(VkPhysicalDeviceBufferDeviceAddressFeatures, 1000257000);
KREL_EXT_STRUCT_TYPE(VkDevicePrivateDataCreateInfo, 1000295001);

}  // namespace Core

#endif
