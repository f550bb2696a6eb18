// Instance entry points: creation and destruction of the instance, the
// instance version, layers and extensions, and the physical device.
#include <new>

#include <vulkan/vulkan_core.h>

#include "umd/mmngr/mmngr_singleton.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/core/scope_guard.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/api/entry_common.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/device/instance.h"

namespace Core {

// Gives the common default allocator the signature of a Vulkan allocation callback, so an instance
// created without application callbacks takes the same path as one created with them.
void* VKAPI_PTR InstanceDefaultAllocFunc(void* userData, size_t size, size_t alignment,
                                         VkSystemAllocationScope scope)
{
    return HostMemAllocatorCommon::DefaultAllocFunc(userData, size, alignment, scope);
}

// Partner of InstanceDefaultAllocFunc. vkDestroyInstance names it directly when no callbacks are
// passed, so the two must keep working on the same heap.
void VKAPI_PTR InstanceDefaultFreeFunc(void* userData, void* memory)
{
    HostMemAllocatorCommon::DefaultFreeFunc(userData, memory);
}

}  // namespace Core

namespace {

using InstanceObject = Core::DispatchableObject<Core::Instance>;

// The object was built by placement new in callback memory, so the destructor is called by hand
// and the storage then goes back through the free callback. The callback and its user data come in
// as arguments, so nothing is read from the object once it is destroyed.
void DestroyInstanceObject(InstanceObject* object, PFN_vkFreeFunction freeFunc, void* userData)
{
    object->~InstanceObject();
    freeFunc(userData, object);
}

}  // namespace

extern "C" {

// Arguments and API version are checked first, then the process claim is taken, the storage
// allocated and the instance initialised. Later steps are undone in reverse order on failure, and
// *pInstance is written only on success.
VKAPI_ATTR VkResult VKAPI_CALL vkCreateInstance(const VkInstanceCreateInfo* pCreateInfo,
                                                const VkAllocationCallbacks* pAllocator, VkInstance* pInstance)
{
    // A null name array is accepted as long as its count is zero.
    if (pCreateInfo == nullptr ||
        (pCreateInfo->enabledLayerCount != 0 && pCreateInfo->ppEnabledLayerNames == nullptr) ||
        (pCreateInfo->enabledExtensionCount != 0 && pCreateInfo->ppEnabledExtensionNames == nullptr) ||
        pInstance == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // Allocation and free are both needed, because the instance's allocator is built from this
    // pair; the reallocation callback is not used here.
    if (pAllocator != nullptr && (pAllocator->pfnAllocation == nullptr || pAllocator->pfnFree == nullptr)) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // Runs before the claim and the first allocation, so a rejected version has nothing to undo.
    ErrorCode check = Core::Instance::CheckApiVersion(pCreateInfo->pApplicationInfo);
    if (check != EC_SUCCESS) {
        return static_cast<VkResult>(check);
    }

    // An instance is how application threads reach the memory manager's
    // process-wide objects: its claim keeps them through the process's exit
    // while the instance lives.  Taken before the instance's first
    // allocation, given back after its last free.
    Mmngr::ProcessObjectClaims& claims = Mmngr::GetProcessObjectClaims();
    // A failed Hold returns before the guard exists, so no claim is released that was not taken.
    if (!claims.Hold()) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // Gives the claim back on each failure return below. The guard runs as the function is left,
    // after DestroyInstanceObject has freed the storage, which keeps the release behind the last
    // free.
    Utils::ScopeGuard releaseClaim([&claims] { claims.Release(); });

    const Core::HostMemAllocator allocator =
        pAllocator != nullptr
            ? Core::HostMemAllocator(pAllocator->pUserData, pAllocator->pfnAllocation, pAllocator->pfnFree,
                                     VK_SYSTEM_ALLOCATION_SCOPE_INSTANCE)
            : Core::HostMemAllocator(nullptr, &Core::InstanceDefaultAllocFunc, &Core::InstanceDefaultFreeFunc,
                                     VK_SYSTEM_ALLOCATION_SCOPE_INSTANCE);

    // Raw storage straight from the callback, matched by the bare free call in
    // DestroyInstanceObject.
    void* storage = allocator.GetAllocationFunction()(allocator.GetUserData(), sizeof(InstanceObject), 8,
                                                      VK_SYSTEM_ALLOCATION_SCOPE_INSTANCE);
    if (storage == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // The handle is the address of this wrapper, not of the Core::Instance that GetObject returns;
    // vkDestroyInstance casts it back to the wrapper.
    auto* object = ::new (storage) InstanceObject();
    VkResult result = Core::ConvertErrorCodeToVkResult(object->GetObject()->Init(*pCreateInfo, allocator));
    // The destructor also runs after a failed Init, so it has to cope with an instance that was
    // only partly set up.
    if (result != VK_SUCCESS) {
        DestroyInstanceObject(object, allocator.GetFreeFunction(), allocator.GetUserData());
        return result;
    }
    *pInstance = reinterpret_cast<VkInstance>(object);
    // From here the claim belongs to the instance, and vkDestroyInstance releases it. Without the
    // dismissal it would be released twice.
    releaseClaim.Dismiss();
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL vkDestroyInstance(VkInstance instance, const VkAllocationCallbacks* pAllocator)
{
    // Returns before anything is touched, so the claim is released only when the object is really
    // destroyed.
    if (instance == VK_NULL_HANDLE || (pAllocator != nullptr && pAllocator->pfnFree == nullptr)) {
        return;
    }
    auto* object = Core::ApiObjectCastDispatchable<Core::Instance>(instance);
    if (pAllocator != nullptr) {
        // Uses the callbacks passed now, not those from creation, so they must be compatible with
        // the ones given to vkCreateInstance.
        DestroyInstanceObject(object, pAllocator->pfnFree, pAllocator->pUserData);
    } else {
        // The null user data matches what vkCreateInstance gives the default functions.
        DestroyInstanceObject(object, &Core::InstanceDefaultFreeFunc, nullptr);
    }
    // Must stay last: the destructor and the free above may still need the process-wide objects
    // that the claim keeps.
    Mmngr::GetProcessObjectClaims().Release();
}

VKAPI_ATTR VkResult VKAPI_CALL vkEnumerateInstanceVersion(uint32_t* pApiVersion)
{
    if (pApiVersion == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    *pApiVersion = Core::API_VERSION;
    return VK_SUCCESS;
}

// The count is handed on by reference because in Vulkan's two-call pattern it is the array's
// capacity on input and the number written on output. A null pProperties is a valid question for
// the count alone, so it is not rejected here.
VKAPI_ATTR VkResult VKAPI_CALL vkEnumerateInstanceLayerProperties(uint32_t* pPropertyCount,
                                                                  VkLayerProperties* pProperties)
{
    if (pPropertyCount == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    return Core::Instance::EnumerateLayerProperties(*pPropertyCount, pProperties);
}

// A null pLayerName is legal in Vulkan and asks for the implementation's own extensions, so it is
// passed on untested.
VKAPI_ATTR VkResult VKAPI_CALL vkEnumerateInstanceExtensionProperties(const char* pLayerName,
                                                                      uint32_t* pPropertyCount,
                                                                      VkExtensionProperties* pProperties)
{
    if (pPropertyCount == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    return Core::Instance::EnumerateExtensionProperties(pLayerName, *pPropertyCount, pProperties);
}

// Follows the same two-call pattern, so only the handle and the count pointer are required;
// pPhysicalDevices may be null.
VKAPI_ATTR VkResult VKAPI_CALL vkEnumeratePhysicalDevices(VkInstance instance, uint32_t* pPhysicalDeviceCount,
                                                          VkPhysicalDevice* pPhysicalDevices)
{
    if (instance == VK_NULL_HANDLE || pPhysicalDeviceCount == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    return Core::ApiObjectCast<Core::Instance*>(instance)->EnumeratePhysicalDevices(*pPhysicalDeviceCount,
                                                                                    pPhysicalDevices);
}

VKAPI_ATTR VkResult VKAPI_CALL vkEnumeratePhysicalDeviceGroups(VkInstance instance,
                                                               uint32_t* pPhysicalDeviceGroupCount,
                                                               VkPhysicalDeviceGroupProperties* pGroups)
{
    if (instance == VK_NULL_HANDLE || pPhysicalDeviceGroupCount == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    return Core::ApiObjectCast<Core::Instance*>(instance)->EnumeratePhysicalDeviceGroups(*pPhysicalDeviceGroupCount,
                                                                                         pGroups);
}

// The extension was promoted to core Vulkan with identical types, so both names share one
// implementation.
VKAPI_ATTR VkResult VKAPI_CALL vkEnumeratePhysicalDeviceGroupsKHR(VkInstance instance,
                                                                  uint32_t* pPhysicalDeviceGroupCount,
                                                                  VkPhysicalDeviceGroupProperties* pGroups)
{
    return vkEnumeratePhysicalDeviceGroups(instance, pPhysicalDeviceGroupCount, pGroups);
}

}  // extern "C"
