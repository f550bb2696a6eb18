// Fence and semaphore entry points: argument checks, handle casts, the
// semaphore create-info conversion, the zero time-out answers from status,
// and the result codes; the fence and semaphore objects do the work.
#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/fence.h"
#include "umd/vulkan/device/semaphore.h"

namespace Core {
// Pairs the export structure with its sType value. Structures in a pNext chain are told apart by
// sType, and ConvertSemaphoreCreateInfo looks this one up by its C++ type, so both arguments must
// name the same structure.
KREL_EXT_STRUCT_TYPE(VkExportSemaphoreCreateInfo, VK_STRUCTURE_TYPE_EXPORT_SEMAPHORE_CREATE_INFO);
}  // namespace Core

namespace {

// These objects refuse callbacks given with a missing function instead of
// falling back to the device's.
bool IncompleteCallbacks(const VkAllocationCallbacks* callbacks)
{
    // A null pointer means the caller gave no callbacks, and it passes. When a structure is given
    // both functions must be set, because an object allocated through it has to be freed through
    // it: pfnAllocation without pfnFree is refused. Its other members are not looked at.
    return callbacks != nullptr && (callbacks->pfnAllocation == nullptr || callbacks->pfnFree == nullptr);
}

// There is no null test here. The callers compare the handle with VK_NULL_HANDLE before they cast,
// and a new caller has to do the same.
Core::Fence* FenceOf(VkFence fence)
{
    return Core::ApiObjectCast<Core::Fence*>(fence);
}

// Like FenceOf, this leaves the null test to the caller.
Core::Semaphore* SemaphoreOf(VkSemaphore semaphore)
{
    return Core::ApiObjectCast<Core::Semaphore*>(semaphore);
}

// Takes the codes that come back from the fence and semaphore objects. Argument failures found in
// the entry points are VkResult values already and do not pass through here.
VkResult Converted(ErrorCode code)
{
    return Core::ConvertErrorCodeToVkResult(code);
}

// -1 (out of host memory) for an export type other than sync files.
VkResult ConvertSemaphoreCreateInfo(const VkSemaphoreCreateInfo& createInfo, Core::SemaphoreInitInfo& info)
{
    // The fields are set before the chain is read, so a create info without extensions yields a
    // binary semaphore with value 0 and no export types.
    info = Core::SemaphoreInitInfo{Core::SEMAPHORE_TYPE_BINARY, 0, 0};
    const auto* type = Core::FindExtStruct<VkSemaphoreTypeCreateInfo>(createInfo.pNext);
    // initialValue is taken for timeline semaphores only. A chained structure that says binary
    // with an initialValue of 5 still leaves info.initialValue at 0.
    if (type != nullptr && type->semaphoreType == VK_SEMAPHORE_TYPE_TIMELINE) {
        info.type = Core::SEMAPHORE_TYPE_TIMELINE;
        info.initialValue = type->initialValue;
    }
    const auto* exported = Core::FindExtStruct<VkExportSemaphoreCreateInfo>(createInfo.pNext);
    if (exported != nullptr) {
        // Masking out the sync-file bit leaves whatever else was asked for. For sync file plus
        // opaque fd, 0x11, the rest is 0x01 and creation is refused; for 0x10 alone, or for 0,
        // nothing is left and the value is stored.
        if ((exported->handleTypes & ~VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT) != 0) {
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        info.exportHandleTypes = exported->handleTypes;
    }
    return VK_SUCCESS;
}

// Answers a zero time-out from the fences' statuses without waiting.
VkResult FenceStatusAnswer(uint32_t count, const VkFence* fences, bool waitAll)
{
    // The loop stops at the first fence that settles the answer. With waitAll and the states
    // signalled, unsignalled, signalled it returns VK_TIMEOUT at index 1 and does not look at
    // index 2. A null handle or a lost device is therefore reported only if the loop gets that
    // far.
    for (uint32_t i = 0; i < count; ++i) {
        if (fences[i] == VK_NULL_HANDLE) {
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        const ErrorCode status = FenceOf(fences[i])->GetWaitStatus();
        if (status == EC_DEVICE_LOST) {
            return VK_ERROR_DEVICE_LOST;
        }
        // A status other than success or device loss counts as not signalled.
        const bool signalled = status == EC_SUCCESS;
        if (signalled && !waitAll) {
            return VK_SUCCESS;
        }
        if (!signalled && waitAll) {
            return VK_TIMEOUT;
        }
    }
    // At the end of the loop no fence has settled the answer: with waitAll they were all
    // signalled, otherwise none was.
    return waitAll ? VK_SUCCESS : VK_TIMEOUT;
}

// Answers a zero time-out from the semaphores' counters without waiting.
VkResult SemaphoreCounterAnswer(const VkSemaphoreWaitInfo& info, bool waitAny)
{
    for (uint32_t i = 0; i < info.semaphoreCount; ++i) {
        if (info.pSemaphores[i] == VK_NULL_HANDLE) {
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        uint64_t counter = 0;
        // The counter starts at 0, so going on after a failed read would compare a value the
        // semaphore never reported.
        if (SemaphoreOf(info.pSemaphores[i])->GetPayloadValue(&counter) != EC_SUCCESS) {
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        // The counter may already be past the wanted value, hence >= and not equality: a counter
        // of 7 satisfies a wait for 5 but not one for 8.
        const bool reached = counter >= info.pValues[i];
        if (reached && waitAny) {
            return VK_SUCCESS;
        }
        if (!reached && !waitAny) {
            return VK_TIMEOUT;
        }
    }
    return waitAny ? VK_TIMEOUT : VK_SUCCESS;
}

}  // namespace

extern "C" {

VKAPI_ATTR VkResult VKAPI_CALL vkCreateFence(VkDevice device, const VkFenceCreateInfo* pCreateInfo,
                                             const VkAllocationCallbacks* pAllocator, VkFence* pFence)
{
    if (device == VK_NULL_HANDLE || pCreateInfo == nullptr || pFence == nullptr || IncompleteCallbacks(pAllocator)) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    const Core::Device* dev = Core::ApiObjectCast<Core::Device*>(device);
    // The fence keeps a copy for what it allocates later.
    Core::HostMemAllocator allocator = dev->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    Core::Fence* fence = allocator.NewObject<Core::Fence>();
    if (fence == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    const ErrorCode result = fence->Init(*dev, allocator, *pCreateInfo);
    if (result != EC_SUCCESS) {
        // The object exists although Init failed, so it goes back through the allocator that made
        // it. Init must therefore leave the fence fit for destruction at whatever step it stops.
        allocator.DeleteObject(fence);
        *pFence = VK_NULL_HANDLE;
        return Converted(result);
    }
    *pFence = reinterpret_cast<VkFence>(fence);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL vkDestroyFence(VkDevice device, VkFence fence, const VkAllocationCallbacks* pAllocator)
{
    // Vulkan allows destroying a null fence, which does nothing.
    if (device == VK_NULL_HANDLE || fence == VK_NULL_HANDLE || IncompleteCallbacks(pAllocator)) {
        return;
    }
    const Core::Device* dev = Core::ApiObjectCast<Core::Device*>(device);
    // The allocator is rebuilt from this call's callbacks, so the application has to pass
    // callbacks compatible with those it gave to vkCreateFence, as Vulkan requires.
    dev->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT).DeleteObject(FenceOf(fence));
}

VKAPI_ATTR VkResult VKAPI_CALL vkGetFenceStatus(VkDevice device, VkFence fence)
{
    if (device == VK_NULL_HANDLE || fence == VK_NULL_HANDLE) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    return Converted(FenceOf(fence)->GetStatus());
}

VKAPI_ATTR VkResult VKAPI_CALL vkResetFences(VkDevice device, uint32_t fenceCount, const VkFence* pFences)
{
    if (device == VK_NULL_HANDLE || fenceCount == 0 || pFences == nullptr) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    for (uint32_t i = 0; i < fenceCount; ++i) {
        if (pFences[i] == VK_NULL_HANDLE) {
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        // Fences are reset in order and nothing is rolled back: if the third of four fails, the
        // first two stay reset and the fourth is not touched.
        const ErrorCode result = FenceOf(pFences[i])->Reset();
        if (result != EC_SUCCESS) {
            return Converted(result);
        }
    }
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL vkWaitForFences(VkDevice device, uint32_t fenceCount, const VkFence* pFences,
                                               VkBool32 waitAll, uint64_t timeout)
{
    if (device == VK_NULL_HANDLE || fenceCount == 0 || pFences == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    if (timeout == 0) {
        // A poll is answered here and does not enter WaitForFences. Comparing with VK_FALSE makes
        // any nonzero waitAll count as true.
        return FenceStatusAnswer(fenceCount, pFences, waitAll != VK_FALSE);
    }
    return Converted(Core::Fence::WaitForFences(fenceCount, pFences, waitAll, timeout));
}

VKAPI_ATTR VkResult VKAPI_CALL vkGetFenceFdKHR(VkDevice device, const VkFenceGetFdInfoKHR* pGetFdInfo, int* pFd)
{
    if (device == VK_NULL_HANDLE || pGetFdInfo == nullptr || pFd == nullptr || pGetFdInfo->fence == VK_NULL_HANDLE) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    return Converted(FenceOf(pGetFdInfo->fence)->ExportFd(pGetFdInfo->handleType, pFd));
}

VKAPI_ATTR VkResult VKAPI_CALL vkImportFenceFdKHR(VkDevice device, const VkImportFenceFdInfoKHR* pImportFenceFdInfo)
{
    if (device == VK_NULL_HANDLE || pImportFenceFdInfo == nullptr || pImportFenceFdInfo->fence == VK_NULL_HANDLE) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    const VkExternalFenceHandleTypeFlagBits type = pImportFenceFdInfo->handleType;
    // The type is tested before the fence is touched, so a refused import leaves its payload
    // alone. Vulkan hands the descriptor over only on success, so after a refusal it still belongs
    // to the application.
    if (type != VK_EXTERNAL_FENCE_HANDLE_TYPE_OPAQUE_FD_BIT && type != VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT) {
        return VK_ERROR_INVALID_EXTERNAL_HANDLE;
    }
    return Converted(FenceOf(pImportFenceFdInfo->fence)
                         ->ImportFd(pImportFenceFdInfo->fd, pImportFenceFdInfo->flags, type));
}

VKAPI_ATTR VkResult VKAPI_CALL vkCreateSemaphore(VkDevice device, const VkSemaphoreCreateInfo* pCreateInfo,
                                                 const VkAllocationCallbacks* pAllocator, VkSemaphore* pSemaphore)
{
    if (device == VK_NULL_HANDLE || pCreateInfo == nullptr || pSemaphore == nullptr ||
        IncompleteCallbacks(pAllocator)) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    Core::SemaphoreInitInfo info{};
    // Converting before allocating means a refused create info leaves nothing to undo.
    const VkResult converted = ConvertSemaphoreCreateInfo(*pCreateInfo, info);
    if (converted != VK_SUCCESS) {
        return converted;
    }
    Core::Device* dev = Core::ApiObjectCast<Core::Device*>(device);
    // The object's storage comes from the call's callbacks; what the
    // semaphore allocates later, from the device's.
    const Core::HostMemAllocator allocator =
        dev->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    // The semaphore receives a pointer to the device's allocator, not a copy, so the device has to
    // outlive it.
    Core::Semaphore* semaphore = allocator.NewObject<Core::Semaphore>(dev->GetBaseCtx(), &dev->GetHostMemAllocator());
    if (semaphore == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    const ErrorCode result = semaphore->Init(info);
    if (result != EC_SUCCESS) {
        // Must use the call's allocator, which supplied the storage, and not the device's one that
        // was handed to the constructor.
        allocator.DeleteObject(semaphore);
        *pSemaphore = VK_NULL_HANDLE;
        return Converted(result);
    }
    *pSemaphore = reinterpret_cast<VkSemaphore>(semaphore);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL vkDestroySemaphore(VkDevice device, VkSemaphore semaphore,
                                              const VkAllocationCallbacks* pAllocator)
{
    if (device == VK_NULL_HANDLE || semaphore == VK_NULL_HANDLE || IncompleteCallbacks(pAllocator)) {
        return;
    }
    Core::Device* dev = Core::ApiObjectCast<Core::Device*>(device);
    // The device has to drop the semaphore before it is deleted. Afterwards the handle would name
    // freed memory, and a later semaphore could be given the same address.
    dev->ForgetSemaphore(semaphore);
    dev->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT)
        .DeleteObject(SemaphoreOf(semaphore));
}

VKAPI_ATTR VkResult VKAPI_CALL vkGetSemaphoreCounterValue(VkDevice device, VkSemaphore semaphore, uint64_t* pValue)
{
    if (device == VK_NULL_HANDLE || semaphore == VK_NULL_HANDLE || pValue == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    return Converted(SemaphoreOf(semaphore)->GetPayloadValue(pValue));
}

VKAPI_ATTR VkResult VKAPI_CALL vkWaitSemaphores(VkDevice device, const VkSemaphoreWaitInfo* pWaitInfo,
                                                uint64_t timeout)
{
    if (device == VK_NULL_HANDLE || pWaitInfo == nullptr || pWaitInfo->semaphoreCount == 0 ||
        pWaitInfo->pSemaphores == nullptr || pWaitInfo->pValues == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // Without the flag the wait is for all semaphores to reach their values.
    const bool waitAny = (pWaitInfo->flags & VK_SEMAPHORE_WAIT_ANY_BIT) != 0;
    if (timeout == 0) {
        return SemaphoreCounterAnswer(*pWaitInfo, waitAny);
    }
    const uint32_t count = pWaitInfo->semaphoreCount;
    // Waits on a few semaphores, the common case, keep their lists on the
    // stack; only long lists cost an allocation.
    constexpr uint32_t kInlineWaits = 8;
    Core::Semaphore* inlineSemaphores[kInlineWaits];
    uint64_t inlineValues[kInlineWaits];
    const Core::Device* dev = Core::ApiObjectCast<Core::Device*>(device);
    const Core::HostMemAllocator allocator = dev->GetHostMemAllocator();
    // A count of 8 still fits on the stack; 9 is the first to take the heap.
    const bool onHeap = count > kInlineWaits;
    // The lists start out pointing at the stack arrays and are replaced only for a long wait, so
    // the code below fills them the same way in both cases.
    Core::SemaphoreWaitInfo info{waitAny, count, inlineSemaphores, inlineValues};
    if (onHeap) {
        info.semaphores = allocator.NewArray<Core::Semaphore*>(count);
        info.values = allocator.NewArray<uint64_t>(count);
    }
    VkResult result = VK_SUCCESS;
    // Either allocation can fail alone. The failure is recorded instead of returned, so that
    // control reaches the frees below and the list that was obtained is released.
    if (info.semaphores == nullptr || info.values == nullptr) {
        result = VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    for (uint32_t i = 0; result == VK_SUCCESS && i < count; ++i) {
        if (pWaitInfo->pSemaphores[i] == VK_NULL_HANDLE) {
            result = VK_ERROR_OUT_OF_HOST_MEMORY;
            break;
        }
        info.semaphores[i] = SemaphoreOf(pWaitInfo->pSemaphores[i]);
        info.values[i] = pWaitInfo->pValues[i];
    }
    if (result == VK_SUCCESS) {
        // Reached only when both lists are completely filled. The time-out is nonzero here, as
        // zero was answered above.
        result = Converted(Core::Semaphore::HostWait(timeout, info));
    }
    // The onHeap test matters: in a short wait these pointers refer to the stack arrays, which
    // must not be given to the allocator.
    if (onHeap && info.semaphores != nullptr) {
        allocator.DeleteArray(info.semaphores, count);
    }
    if (onHeap && info.values != nullptr) {
        allocator.DeleteArray(info.values, count);
    }
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL vkSignalSemaphore(VkDevice device, const VkSemaphoreSignalInfo* pSignalInfo)
{
    if (device == VK_NULL_HANDLE || pSignalInfo == nullptr || pSignalInfo->semaphore == VK_NULL_HANDLE) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    return Converted(SemaphoreOf(pSignalInfo->semaphore)->HostSignal(pSignalInfo->value));
}

VKAPI_ATTR VkResult VKAPI_CALL vkGetSemaphoreFdKHR(VkDevice device, const VkSemaphoreGetFdInfoKHR* pGetFdInfo,
                                                   int* pFd)
{
    if (device == VK_NULL_HANDLE || pGetFdInfo == nullptr || pGetFdInfo->semaphore == VK_NULL_HANDLE ||
        pFd == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // The arguments are in the opposite order to Fence::ExportFd, which takes the handle type
    // first.
    return Converted(SemaphoreOf(pGetFdInfo->semaphore)->ExportFd(pFd, pGetFdInfo->handleType));
}

VKAPI_ATTR VkResult VKAPI_CALL vkImportSemaphoreFdKHR(VkDevice device,
                                                      const VkImportSemaphoreFdInfoKHR* pImportSemaphoreFdInfo)
{
    if (device == VK_NULL_HANDLE || pImportSemaphoreFdInfo == nullptr ||
        pImportSemaphoreFdInfo->semaphore == VK_NULL_HANDLE) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    const VkExternalSemaphoreHandleTypeFlagBits type = pImportSemaphoreFdInfo->handleType;
    // As with fences, the type is tested before the semaphore is touched.
    if (type != VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT && type != VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT) {
        return VK_ERROR_INVALID_EXTERNAL_HANDLE;
    }
    return Converted(SemaphoreOf(pImportSemaphoreFdInfo->semaphore)
                         ->ImportFd(pImportSemaphoreFdInfo->fd, pImportSemaphoreFdInfo->flags, type,
                                    Core::FD_IMPORTED_BY_APP));
}

}  // extern "C"
