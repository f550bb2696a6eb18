// Device entry points: creation and destruction of the logical device and
// the queue getters.
#include <new>

#include <vulkan/vulkan_core.h>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/core/scope_guard.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/api/device_data_slots.h"
#include "umd/vulkan/cmdbuf/advanced_draw_manager.h"
#include "umd/vulkan/cmdbuf/queue_record_ops.h"
#include "umd/vulkan/renderpass/jobs/transfer_hooks.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/common/vulkan_qorvix.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/draw/xfb_manager.h"
#include "umd/vulkan/transfer/transfer_routing.h"

namespace {

using DeviceObject = Core::DispatchableObject<Core::Device>;

// Undoes the placement construction done in vkCreateDevice: the destructor is called by hand, then
// the raw storage goes back through the free callback. Plain delete would be wrong, as the storage
// came from an allocation callback. The object must not be null, and freeFunc with userData must
// match the callbacks that allocated it.
void DestroyDeviceObject(DeviceObject* object, PFN_vkFreeFunction freeFunc, void* userData)
{
    object->~DeviceObject();
    freeFunc(userData, object);
}

// Maps the Vulkan enum onto the Core values handed on in each queue record. A value outside the
// four named cases falls to LOW, whereas a queue with no priority structure at all gets MEDIUM
// from the caller.
uint32_t PriorityClass(VkQueueGlobalPriorityKHR priority)
{
    switch (priority) {
        case VK_QUEUE_GLOBAL_PRIORITY_LOW_KHR:
            return Core::QUEUE_GLOBAL_PRIORITY_LOW;
        case VK_QUEUE_GLOBAL_PRIORITY_MEDIUM_KHR:
            return Core::QUEUE_GLOBAL_PRIORITY_MEDIUM;
        case VK_QUEUE_GLOBAL_PRIORITY_HIGH_KHR:
            return Core::QUEUE_GLOBAL_PRIORITY_HIGH;
        case VK_QUEUE_GLOBAL_PRIORITY_REALTIME_KHR:
            return Core::QUEUE_GLOBAL_PRIORITY_REALTIME;
        default:
            return Core::QUEUE_GLOBAL_PRIORITY_LOW;
    }
}

// One record per requested queue into records (room for MAX_DEVICE_QUEUES).
// The total over all create infos is bounded as well as each count, so a
// request for more queues than the device has is refused before any
// record is written past the array.
VkResult ConvertQueueCreateInfos(const VkDeviceCreateInfo& createInfo, Core::QueueCreateInfo* records,
                                 uint32_t& recordCount)
{
    // The count restarts here and grows with each record written, so after a failure it may be
    // nonzero while the records are incomplete. Callers should read it only on VK_SUCCESS.
    recordCount = 0;
    for (uint32_t i = 0; i < createInfo.queueCreateInfoCount; ++i) {
        const VkDeviceQueueCreateInfo& info = createInfo.pQueueCreateInfos[i];
        // MEDIUM stands unless this create info chains its own global priority structure. The
        // variable is set anew for each create info, so one family's priority does not carry over
        // to the next.
        VkQueueGlobalPriorityKHR priority = VK_QUEUE_GLOBAL_PRIORITY_MEDIUM_KHR;
        const auto* global = Core::FindExtStruct<VkDeviceQueueGlobalPriorityCreateInfoKHR>(info.pNext);
        if (global != nullptr) {
            priority = global->globalPriority;
        }
        // A zero count is refused as well as one that is too large. Passing this check alone is
        // not enough, since earlier create infos may already have used part of the array.
        if (info.queueCount == 0 || info.queueCount > Core::MAX_DEVICE_QUEUES) {
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        // recordCount never exceeds MAX_DEVICE_QUEUES, so the subtraction cannot wrap below zero.
        // With one slot left, a request for 2 queues fails here and a request for 1 passes and
        // fills the array.
        if (info.queueCount > Core::MAX_DEVICE_QUEUES - recordCount) {
            return LogFail(VK_ERROR_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK,
                           "Queue create infos ask for more than %u queues.", Core::MAX_DEVICE_QUEUES);
        }
        const uint32_t priorityClass = PriorityClass(priority);
        for (uint32_t k = 0; k < info.queueCount; ++k) {
            // k restarts at 0 for each create info while recordCount runs on. Two create infos
            // asking for 1 and 2 queues give queue indices 0, then 0 and 1, in records 0 to 2.
            // Flags and priority class are shared by a create info's queues; only the index and
            // the pQueuePriorities entry differ.
            records[recordCount++] = {info.queueFamilyIndex, k, info.flags, priorityClass, info.pQueuePriorities[k]};
        }
    }
    return VK_SUCCESS;
}

}  // namespace

extern "C" {

// Works in two stages: arguments and features are checked first, while nothing is allocated and a
// plain return is enough; then a scope guard is set up and the temporary arrays and the device are
// made under it. pDevice is written only after Init succeeds.
VKAPI_ATTR VkResult VKAPI_CALL vkCreateDevice(VkPhysicalDevice physicalDevice, const VkDeviceCreateInfo* pCreateInfo,
                                              const VkAllocationCallbacks* pAllocator, VkDevice* pDevice)
{
    // Name arrays may be null only when their count is zero. Application callbacks must supply
    // both allocation and free, because both are called directly later on. Bad arguments are
    // reported with the same code as a failed allocation.
    if (physicalDevice == VK_NULL_HANDLE || pCreateInfo == nullptr || pDevice == nullptr ||
        pCreateInfo->queueCreateInfoCount == 0 || pCreateInfo->pQueueCreateInfos == nullptr ||
        (pCreateInfo->enabledLayerCount != 0 && pCreateInfo->ppEnabledLayerNames == nullptr) ||
        (pCreateInfo->enabledExtensionCount != 0 && pCreateInfo->ppEnabledExtensionNames == nullptr) ||
        (pAllocator != nullptr && (pAllocator->pfnAllocation == nullptr || pAllocator->pfnFree == nullptr))) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // ConvertQueueCreateInfos indexes pQueuePriorities without a null check, so this has to come
    // first. It relies on the check above having established that pQueueCreateInfos is not null.
    for (uint32_t i = 0; i < pCreateInfo->queueCreateInfoCount; ++i) {
        if (pCreateInfo->pQueueCreateInfos[i].pQueuePriorities == nullptr) {
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
    }

    // Stays null when the chain holds no VkPhysicalDeviceFeatures2, in which case pEnabledFeatures
    // supplies the core features below.
    const VkPhysicalDeviceFeatures2* features2 = nullptr;
    for (auto* s = static_cast<const VkBaseInStructure*>(pCreateInfo->pNext); s != nullptr; s = s->pNext) {
        if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2) {
            // Vulkan lets an application give core features through pEnabledFeatures or through
            // the chained structure, not both, so having both is refused instead of picking one.
            if (pCreateInfo->pEnabledFeatures != nullptr) {
                return VK_ERROR_INITIALIZATION_FAILED;
            }
            features2 = reinterpret_cast<const VkPhysicalDeviceFeatures2*>(s);
        } else if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_2_FEATURES_EXT) {
            // Only the logic op and patch control point features are refused here. A request for
            // just the base extendedDynamicState2 feature goes on to EnableFeatures with the rest
            // of the chain.
            const auto* eds2 = reinterpret_cast<const VkPhysicalDeviceExtendedDynamicState2FeaturesEXT*>(s);
            if (eds2->extendedDynamicState2LogicOp == VK_TRUE ||
                eds2->extendedDynamicState2PatchControlPoints == VK_TRUE) {
                return VK_ERROR_FEATURE_NOT_PRESENT;
            }
        }
    }

    Core::PhysicalDevice* physical = Core::ApiObjectCast<Core::PhysicalDevice*>(physicalDevice);
    // Feature structures may sit anywhere in the create info's chain, with
    // or without a VkPhysicalDeviceFeatures2: every one of them is checked.
    VkResult featureResult =
        physical->EnableFeatures(features2 != nullptr ? &features2->features : pCreateInfo->pEnabledFeatures,
                                 const_cast<void*>(pCreateInfo->pNext));
    // Nothing has been allocated yet, so this return has nothing to give back.
    if (featureResult != VK_SUCCESS) {
        return featureResult;
    }

    const Core::HostMemAllocator& physicalAllocator = physical->GetHostMemAllocator();
    // The application's callbacks win; otherwise the physical device's callbacks are reused, but
    // with device scope. vkDestroyDevice makes the same choice from its own pAllocator, so the two
    // calls must be given compatible callbacks.
    const Core::HostMemAllocator allocator =
        pAllocator != nullptr
            ? Core::HostMemAllocator(pAllocator->pUserData, pAllocator->pfnAllocation, pAllocator->pfnFree,
                                     VK_SYSTEM_ALLOCATION_SCOPE_DEVICE)
            : Core::HostMemAllocator(physicalAllocator.GetUserData(), physicalAllocator.GetAllocationFunction(),
                                     physicalAllocator.GetFreeFunction(), VK_SYSTEM_ALLOCATION_SCOPE_DEVICE);

    // Whatever the steps below made is given back on every return; a device
    // handed to the application is no longer the guard's.
    const uint32_t extensionCount = pCreateInfo->enabledExtensionCount;
    // The three pointers start null so that the guard can tell which steps were reached. They must
    // be declared before it, as it captures them by reference and looks at their values only when
    // it runs.
    uint32_t* extensionEntries = nullptr;
    Core::QueueCreateInfo* queueRecords = nullptr;
    DeviceObject* object = nullptr;
    // Runs on success too: the two arrays are temporary and are released on every path, while the
    // device is released only if object is still set.
    Utils::ScopeGuard unwind([&]() {
        if (extensionEntries != nullptr) {
            allocator.DeleteArray(extensionEntries, extensionCount);
        }
        if (queueRecords != nullptr) {
            // The count is the allocated size, MAX_DEVICE_QUEUES, and not the number of records
            // filled in.
            allocator.DeleteArray(queueRecords, Core::MAX_DEVICE_QUEUES);
        }
        if (object != nullptr) {
            DestroyDeviceObject(object, allocator.GetFreeFunction(), allocator.GetUserData());
        }
    });

    // With no extensions the array stays null, and the check below still runs with a count of
    // zero.
    if (extensionCount != 0) {
        extensionEntries = allocator.NewArray<uint32_t>(extensionCount);
        if (extensionEntries == nullptr) {
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
    }
    // Any failure of this check is reported as a missing extension, whatever error code it gave.
    // The entries array is later passed to Init through deviceInfo.
    if (Core::Device::CheckEnabledExtensions(extensionCount, pCreateInfo->ppEnabledExtensionNames,
                                             extensionEntries) != EC_SUCCESS) {
        return VK_ERROR_EXTENSION_NOT_PRESENT;
    }

    // The callback is called directly, which pairs with the direct free call in
    // DestroyDeviceObject. The guard does not know about this storage until object is assigned, so
    // no return may be added between the null check and the construction.
    void* storage = allocator.GetAllocationFunction()(allocator.GetUserData(), sizeof(DeviceObject), 8,
                                                      VK_SYSTEM_ALLOCATION_SCOPE_DEVICE);
    if (storage == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    object = ::new (storage) DeviceObject(Core::ApiMode::VULKAN, static_cast<Core::Device*>(nullptr));

    Core::EnabledFeatures enabledFeatures{};
    Core::InitEnabledFeatures(*pCreateInfo, enabledFeatures);

    // Allocated at the full limit whatever the request, because ConvertQueueCreateInfos checks
    // against that same limit and not against a size passed in.
    queueRecords = allocator.NewArray<Core::QueueCreateInfo>(Core::MAX_DEVICE_QUEUES);
    if (queueRecords == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    uint32_t queueCount = 0;
    const VkResult result = ConvertQueueCreateInfos(*pCreateInfo, queueRecords, queueCount);
    if (result != VK_SUCCESS) {
        return result;
    }

    // Both registrations are made before Init, and neither takes the device. The guard does not
    // undo them if Init then fails.
    Core::RegisterTransferHooks(&Core::RecordingTransferHooks());
    Core::RegisterTsXfbEmitter(&Core::XfbManager::ProcessTSXfb);
    // This structure points at locals and at the temporary arrays, all gone once this function
    // returns. Init has to copy whatever the device needs to keep.
    Core::DeviceCreateInfo deviceInfo = {physical,         &enabledFeatures, &allocator,  extensionCount,
                                         extensionEntries, queueCount,       queueRecords, Core::g_deviceDataCallbacks,
                                         &Core::RecordingCommandBufferOps()};
    // Every Init failure becomes VK_ERROR_OUT_OF_HOST_MEMORY. The guard then runs the destructor
    // on a device whose Init did not finish, so that destructor must cope with partial setup.
    if (object->GetObject()->Init(deviceInfo) != EC_SUCCESS) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    *pDevice = reinterpret_cast<VkDevice>(object);
    // Clearing the pointer hands ownership to the application. Without it the guard would destroy
    // the device just returned.
    object = nullptr;
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL vkDestroyDevice(VkDevice device, const VkAllocationCallbacks* pAllocator)
{
    // A null device is a no-op. Callbacks lacking either function also end the call here, with the
    // device left as it was.
    if (device == VK_NULL_HANDLE ||
        (pAllocator != nullptr && (pAllocator->pfnAllocation == nullptr || pAllocator->pfnFree == nullptr))) {
        return;
    }
    auto* object = Core::ApiObjectCastDispatchable<Core::Device>(device);
    // Read through the device, so it must happen before the device is destroyed.
    Core::PhysicalDevice* physical = object->GetObject()->GetPhysicalDev();
    if (pAllocator != nullptr) {
        DestroyDeviceObject(object, pAllocator->pfnFree, pAllocator->pUserData);
    } else {
        // Same fallback as in vkCreateDevice. The allocator belongs to the physical device, and
        // its function and user data are read as arguments before the device's destructor runs.
        const Core::HostMemAllocator& allocator = physical->GetHostMemAllocator();
        DestroyDeviceObject(object, allocator.GetFreeFunction(), allocator.GetUserData());
    }
}

VKAPI_ATTR VkResult VKAPI_CALL vkDeviceWaitIdle(VkDevice device)
{
    if (device == VK_NULL_HANDLE) {
        return LogFail(VK_ERROR_DEVICE_LOST, LOG_LEVEL_ERROR, LOG_MODULE_VK_DEVICE,
                       "Device wait idle with a null device.");
    }
    return Core::ConvertErrorCodeToVkResult(Core::ApiObjectCast<Core::Device*>(device)->WaitIdle());
}

VKAPI_ATTR void VKAPI_CALL vkGetDeviceQueue(VkDevice device, uint32_t queueFamilyIndex, uint32_t queueIndex,
                                            VkQueue* pQueue)
{
    if (device == VK_NULL_HANDLE || pQueue == nullptr) {
        return;
    }
    // This older entry has no flags parameter, so it asks with flags 0. In Vulkan, queues created
    // with nonzero flags are fetched through vkGetDeviceQueue2.
    const VkDeviceQueueInfo2 info = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_INFO_2, nullptr, 0, queueFamilyIndex, queueIndex};
    *pQueue = Core::ApiObjectCast<Core::Device*>(device)->GetQueue(info);
}

VKAPI_ATTR void VKAPI_CALL vkGetDeviceQueue2(VkDevice device, const VkDeviceQueueInfo2* pQueueInfo, VkQueue* pQueue)
{
    if (device == VK_NULL_HANDLE || pQueueInfo == nullptr || pQueue == nullptr) {
        return;
    }
    *pQueue = Core::ApiObjectCast<Core::Device*>(device)->GetQueue(*pQueueInfo);
}

VKAPI_ATTR void VKAPI_CALL vkGetDeviceGroupPeerMemoryFeatures(VkDevice device, uint32_t heapIndex,
                                                              uint32_t localDeviceIndex, uint32_t remoteDeviceIndex,
                                                              VkPeerMemoryFeatureFlags* pPeerMemoryFeatures)
{
    (void)device;
    (void)heapIndex;
    (void)localDeviceIndex;
    (void)remoteDeviceIndex;
    // The answer is an empty mask for any heap and any pair of device indices: no peer memory
    // access is offered.
    if (pPeerMemoryFeatures != nullptr) {
        *pPeerMemoryFeatures = 0;
    }
}

VKAPI_ATTR void VKAPI_CALL vkGetDeviceGroupPeerMemoryFeaturesKHR(VkDevice device, uint32_t heapIndex,
                                                                 uint32_t localDeviceIndex,
                                                                 uint32_t remoteDeviceIndex,
                                                                 VkPeerMemoryFeatureFlags* pPeerMemoryFeatures)
{
    vkGetDeviceGroupPeerMemoryFeatures(device, heapIndex, localDeviceIndex, remoteDeviceIndex, pPeerMemoryFeatures);
}

VKAPI_ATTR void VKAPI_CALL vkSetDevicePackageDirQORVIX(VkDevice device, const char* path)
{
    if (device == VK_NULL_HANDLE || path == nullptr) {
        return;
    }
}

}  // extern "C"

extern "C" {

VKAPI_ATTR VkResult VKAPI_CALL vkCreatePrivateDataSlot(VkDevice device, const VkPrivateDataSlotCreateInfo* pCreateInfo,
                                                       const VkAllocationCallbacks* pAllocator,
                                                       VkPrivateDataSlot* pPrivateDataSlot)
{
    // The structure type is checked explicitly, and flags must be 0 because Vulkan reserves them.
    // As in vkCreateDevice, bad arguments and failed allocation share one error code.
    if (device == VK_NULL_HANDLE || pCreateInfo == nullptr ||
        pCreateInfo->sType != VK_STRUCTURE_TYPE_PRIVATE_DATA_SLOT_CREATE_INFO || pCreateInfo->flags != 0 ||
        (pAllocator != nullptr && (pAllocator->pfnAllocation == nullptr || pAllocator->pfnFree == nullptr))) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    return Core::ConvertErrorCodeToVkResult(
        Core::ApiObjectCast<Core::Device*>(device)->CreatePrivateDataSlot(pAllocator, pPrivateDataSlot));
}

VKAPI_ATTR void VKAPI_CALL vkDestroyPrivateDataSlot(VkDevice device, VkPrivateDataSlot privateDataSlot,
                                                    const VkAllocationCallbacks* pAllocator)
{
    if (device == VK_NULL_HANDLE || privateDataSlot == VK_NULL_HANDLE ||
        (pAllocator != nullptr && (pAllocator->pfnAllocation == nullptr || pAllocator->pfnFree == nullptr))) {
        return;
    }
    // The device builds the allocator from pAllocator, which may be null here. Vulkan requires
    // callbacks compatible with those given when the slot was created.
    const Core::HostMemAllocator allocator = Core::ApiObjectCast<Core::Device*>(device)->ConstructHostMemoryAllocator(
        pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    allocator.DeleteObject(Core::ApiObjectCast<Core::PrivateDataSlot*>(privateDataSlot));
}

VKAPI_ATTR VkResult VKAPI_CALL vkSetPrivateData(VkDevice device, VkObjectType objectType, uint64_t objectHandle,
                                                VkPrivateDataSlot privateDataSlot, uint64_t data)
{
    if (device == VK_NULL_HANDLE || privateDataSlot == VK_NULL_HANDLE) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // The object type and handle are passed on unchecked; only the device and the slot are tested
    // for null here.
    return Core::ConvertErrorCodeToVkResult(
        Core::ApiObjectCast<Core::Device*>(device)->SetPrivateData(privateDataSlot, objectType, objectHandle, data));
}

VKAPI_ATTR void VKAPI_CALL vkGetPrivateData(VkDevice device, VkObjectType objectType, uint64_t objectHandle,
                                            VkPrivateDataSlot privateDataSlot, uint64_t* pData)
{
    // On this early return pData is left untouched, so the caller sees whatever it held before.
    if (device == VK_NULL_HANDLE || privateDataSlot == VK_NULL_HANDLE) {
        return;
    }
    Core::ApiObjectCast<Core::Device*>(device)->GetPrivateData(privateDataSlot, objectType, objectHandle, pData);
}

VKAPI_ATTR VkResult VKAPI_CALL vkCreatePrivateDataSlotEXT(VkDevice device,
                                                          const VkPrivateDataSlotCreateInfo* pCreateInfo,
                                                          const VkAllocationCallbacks* pAllocator,
                                                          VkPrivateDataSlot* pPrivateDataSlot)
{
    // The EXT entry points forward to the core ones, so checks and error codes stay the same under
    // both names.
    return vkCreatePrivateDataSlot(device, pCreateInfo, pAllocator, pPrivateDataSlot);
}

VKAPI_ATTR void VKAPI_CALL vkDestroyPrivateDataSlotEXT(VkDevice device, VkPrivateDataSlot privateDataSlot,
                                                       const VkAllocationCallbacks* pAllocator)
{
    vkDestroyPrivateDataSlot(device, privateDataSlot, pAllocator);
}

VKAPI_ATTR VkResult VKAPI_CALL vkSetPrivateDataEXT(VkDevice device, VkObjectType objectType, uint64_t objectHandle,
                                                   VkPrivateDataSlot privateDataSlot, uint64_t data)
{
    return vkSetPrivateData(device, objectType, objectHandle, privateDataSlot, data);
}

VKAPI_ATTR void VKAPI_CALL vkGetPrivateDataEXT(VkDevice device, VkObjectType objectType, uint64_t objectHandle,
                                               VkPrivateDataSlot privateDataSlot, uint64_t* pData)
{
    vkGetPrivateData(device, objectType, objectHandle, privateDataSlot, pData);
}

// One device in the group: it presents its own images only.
VKAPI_ATTR VkResult VKAPI_CALL vkGetDeviceGroupPresentCapabilitiesKHR(
    VkDevice device, VkDeviceGroupPresentCapabilitiesKHR* pDeviceGroupPresentCapabilities)
{
    if (device == VK_NULL_HANDLE || pDeviceGroupPresentCapabilities == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // The size is taken from the structure's member, which is an array. sizeof(mask) would give
    // only the size of a pointer and leave most of the entries uncleared.
    uint32_t* mask = pDeviceGroupPresentCapabilities->presentMask;
    (void)memset_s(mask, sizeof(pDeviceGroupPresentCapabilities->presentMask), 0,
                   sizeof(pDeviceGroupPresentCapabilities->presentMask));
    // Bit j of entry i says that device i can present images from device j. The value 1 in entry 0
    // therefore means device 0 presents its own images, and the zeroed entries mark devices that
    // are not there.
    mask[0] = 1;
    pDeviceGroupPresentCapabilities->modes = VK_DEVICE_GROUP_PRESENT_MODE_LOCAL_BIT_KHR;
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL vkGetDeviceGroupSurfacePresentModesKHR(VkDevice device, VkSurfaceKHR surface,
                                                                      VkDeviceGroupPresentModeFlagsKHR* pModes)
{
    // The surface is only tested for null. The mode reported is the same for every surface and
    // matches the one in vkGetDeviceGroupPresentCapabilitiesKHR; the two should be changed
    // together.
    if (device == VK_NULL_HANDLE || surface == VK_NULL_HANDLE || pModes == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    *pModes = VK_DEVICE_GROUP_PRESENT_MODE_LOCAL_BIT_KHR;
    return VK_SUCCESS;
}

}  // extern "C"
