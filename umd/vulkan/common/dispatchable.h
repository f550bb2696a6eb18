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
    // For an object handed out again: the loader keeps its table in the
    // word the magic was in.
    void RestoreLoaderMagic() { m_loaderSlot = Vulkan::Loader::GetDispatchMagic(); }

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

KREL_EXT_STRUCT_TYPE(VkPipelineVertexInputDivisorStateCreateInfoEXT,
                     VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_DIVISOR_STATE_CREATE_INFO_EXT);
KREL_EXT_STRUCT_TYPE(VkPipelineRasterizationDepthClipStateCreateInfoEXT,
                     VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_DEPTH_CLIP_STATE_CREATE_INFO_EXT);
KREL_EXT_STRUCT_TYPE(VkPipelineRasterizationLineStateCreateInfoEXT,
                     VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_LINE_STATE_CREATE_INFO_EXT);
KREL_EXT_STRUCT_TYPE(VkPipelineSampleLocationsStateCreateInfoEXT,
                     VK_STRUCTURE_TYPE_PIPELINE_SAMPLE_LOCATIONS_STATE_CREATE_INFO_EXT);
KREL_EXT_STRUCT_TYPE(VkPipelineTessellationDomainOriginStateCreateInfo,
                     VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_DOMAIN_ORIGIN_STATE_CREATE_INFO);
KREL_EXT_STRUCT_TYPE(VkPipelineRenderingCreateInfo, VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO);
KREL_EXT_STRUCT_TYPE(VkPipelineCreationFeedbackCreateInfo, VK_STRUCTURE_TYPE_PIPELINE_CREATION_FEEDBACK_CREATE_INFO);
KREL_EXT_STRUCT_TYPE(VkPipelineShaderStageRequiredSubgroupSizeCreateInfo,
                     VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_REQUIRED_SUBGROUP_SIZE_CREATE_INFO);
KREL_EXT_STRUCT_TYPE(VkFramebufferAttachmentsCreateInfo, VK_STRUCTURE_TYPE_FRAMEBUFFER_ATTACHMENTS_CREATE_INFO);
KREL_EXT_STRUCT_TYPE(VkRenderPassMultiviewCreateInfo, VK_STRUCTURE_TYPE_RENDER_PASS_MULTIVIEW_CREATE_INFO);
KREL_EXT_STRUCT_TYPE(VkMemoryBarrier2, VK_STRUCTURE_TYPE_MEMORY_BARRIER_2);
KREL_EXT_STRUCT_TYPE(VkPhysicalDeviceFeatures2, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
KREL_EXT_STRUCT_TYPE(VkPhysicalDeviceExtendedDynamicState2FeaturesEXT,
                     VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_2_FEATURES_EXT);
KREL_EXT_STRUCT_TYPE(VkDeviceQueueGlobalPriorityCreateInfoKHR,
                     VK_STRUCTURE_TYPE_DEVICE_QUEUE_GLOBAL_PRIORITY_CREATE_INFO_KHR);
KREL_EXT_STRUCT_TYPE(VkSemaphoreTypeCreateInfo, VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO);
KREL_EXT_STRUCT_TYPE(VkQueueFamilyGlobalPriorityPropertiesKHR,
                     VK_STRUCTURE_TYPE_QUEUE_FAMILY_GLOBAL_PRIORITY_PROPERTIES_KHR);
KREL_EXT_STRUCT_TYPE(VkPhysicalDeviceVulkan12Features, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
KREL_EXT_STRUCT_TYPE(VkPhysicalDeviceBufferDeviceAddressFeatures,
                     VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BUFFER_DEVICE_ADDRESS_FEATURES);
KREL_EXT_STRUCT_TYPE(VkDevicePrivateDataCreateInfo, VK_STRUCTURE_TYPE_DEVICE_PRIVATE_DATA_CREATE_INFO);
KREL_EXT_STRUCT_TYPE(VkExportFenceCreateInfo, VK_STRUCTURE_TYPE_EXPORT_FENCE_CREATE_INFO);

}  // namespace Core

#endif
