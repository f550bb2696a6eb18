// Physical-device queries.
#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/dispatchable.h"
#include "umd/vulkan/device/physical_device.h"

namespace {

Core::PhysicalDevice* Cast(VkPhysicalDevice physicalDevice)
{
    return Core::ApiObjectCast<Core::PhysicalDevice*>(physicalDevice);
}

}  // namespace

extern "C" {

VKAPI_ATTR VkResult VKAPI_CALL vkEnumerateDeviceLayerProperties(VkPhysicalDevice physicalDevice,
                                                                uint32_t* pPropertyCount,
                                                                VkLayerProperties* pProperties)
{
    if (physicalDevice == VK_NULL_HANDLE || pPropertyCount == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    return Cast(physicalDevice)->EnumerateLayerProperties(*pPropertyCount, pProperties);
}

VKAPI_ATTR VkResult VKAPI_CALL vkEnumerateDeviceExtensionProperties(VkPhysicalDevice physicalDevice,
                                                                    const char* pLayerName,
                                                                    uint32_t* pPropertyCount,
                                                                    VkExtensionProperties* pProperties)
{
    if (physicalDevice == VK_NULL_HANDLE || pPropertyCount == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    return Cast(physicalDevice)->EnumerateExtensionProperties(pLayerName, *pPropertyCount, pProperties);
}

VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceFeatures(VkPhysicalDevice physicalDevice,
                                                       VkPhysicalDeviceFeatures* pFeatures)
{
    if (physicalDevice == VK_NULL_HANDLE || pFeatures == nullptr) {
        return;
    }
    Cast(physicalDevice)->GetFeatures(*pFeatures, nullptr);
}

VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceFeatures2(VkPhysicalDevice physicalDevice,
                                                        VkPhysicalDeviceFeatures2* pFeatures)
{
    if (physicalDevice == VK_NULL_HANDLE || pFeatures == nullptr) {
        return;
    }
    Cast(physicalDevice)->GetFeatures(pFeatures->features, pFeatures->pNext);
}

VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceFeatures2KHR(VkPhysicalDevice physicalDevice,
                                                           VkPhysicalDeviceFeatures2* pFeatures)
{
    vkGetPhysicalDeviceFeatures2(physicalDevice, pFeatures);
}

VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceProperties(VkPhysicalDevice physicalDevice,
                                                         VkPhysicalDeviceProperties* pProperties)
{
    if (physicalDevice == VK_NULL_HANDLE || pProperties == nullptr) {
        return;
    }
    Cast(physicalDevice)->GetProperties(*pProperties, nullptr);
}

VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceProperties2(VkPhysicalDevice physicalDevice,
                                                          VkPhysicalDeviceProperties2* pProperties)
{
    if (physicalDevice == VK_NULL_HANDLE || pProperties == nullptr) {
        return;
    }
    Cast(physicalDevice)->GetProperties(pProperties->properties, pProperties->pNext);
}

VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceProperties2KHR(VkPhysicalDevice physicalDevice,
                                                             VkPhysicalDeviceProperties2* pProperties)
{
    vkGetPhysicalDeviceProperties2(physicalDevice, pProperties);
}

VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceQueueFamilyProperties(VkPhysicalDevice physicalDevice,
                                                                    uint32_t* pQueueFamilyPropertyCount,
                                                                    VkQueueFamilyProperties* pQueueFamilyProperties)
{
    if (physicalDevice == VK_NULL_HANDLE || pQueueFamilyPropertyCount == nullptr) {
        return;
    }
    Cast(physicalDevice)->GetQueueFamilyProperties(*pQueueFamilyPropertyCount, pQueueFamilyProperties, nullptr);
}

// The device has one queue family, so the first element is all there is
// to fill.
VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceQueueFamilyProperties2(VkPhysicalDevice physicalDevice,
                                                                     uint32_t* pQueueFamilyPropertyCount,
                                                                     VkQueueFamilyProperties2* pQueueFamilyProperties)
{
    if (physicalDevice == VK_NULL_HANDLE || pQueueFamilyPropertyCount == nullptr) {
        return;
    }
    if (pQueueFamilyProperties == nullptr) {
        Cast(physicalDevice)->GetQueueFamilyProperties(*pQueueFamilyPropertyCount, nullptr, nullptr);
        return;
    }
    Cast(physicalDevice)
        ->GetQueueFamilyProperties(*pQueueFamilyPropertyCount, &pQueueFamilyProperties[0].queueFamilyProperties,
                                   pQueueFamilyProperties[0].pNext);
}

VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceQueueFamilyProperties2KHR(
    VkPhysicalDevice physicalDevice, uint32_t* pQueueFamilyPropertyCount,
    VkQueueFamilyProperties2* pQueueFamilyProperties)
{
    vkGetPhysicalDeviceQueueFamilyProperties2(physicalDevice, pQueueFamilyPropertyCount, pQueueFamilyProperties);
}

VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceMemoryProperties(VkPhysicalDevice physicalDevice,
                                                               VkPhysicalDeviceMemoryProperties* pMemoryProperties)
{
    if (physicalDevice == VK_NULL_HANDLE || pMemoryProperties == nullptr) {
        return;
    }
    Cast(physicalDevice)->GetMemoryProperties(*pMemoryProperties, nullptr);
}

VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceMemoryProperties2(VkPhysicalDevice physicalDevice,
                                                                VkPhysicalDeviceMemoryProperties2* pMemoryProperties)
{
    if (physicalDevice == VK_NULL_HANDLE || pMemoryProperties == nullptr) {
        return;
    }
    Cast(physicalDevice)->GetMemoryProperties(pMemoryProperties->memoryProperties, pMemoryProperties->pNext);
}

VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceMemoryProperties2KHR(
    VkPhysicalDevice physicalDevice, VkPhysicalDeviceMemoryProperties2* pMemoryProperties)
{
    vkGetPhysicalDeviceMemoryProperties2(physicalDevice, pMemoryProperties);
}

VKAPI_ATTR VkResult VKAPI_CALL vkGetPhysicalDeviceToolPropertiesEXT(VkPhysicalDevice physicalDevice,
                                                                    uint32_t* pToolCount,
                                                                    VkPhysicalDeviceToolProperties* pToolProperties)
{
    (void)pToolProperties;
    if (physicalDevice == VK_NULL_HANDLE || pToolCount == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    *pToolCount = 0;
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL vkGetPhysicalDeviceToolProperties(VkPhysicalDevice physicalDevice,
                                                                 uint32_t* pToolCount,
                                                                 VkPhysicalDeviceToolProperties* pToolProperties)
{
    return vkGetPhysicalDeviceToolPropertiesEXT(physicalDevice, pToolCount, pToolProperties);
}

}  // extern "C"
