// Buffer and buffer-view entry points, their memory requirements, binding
// and addresses: argument checks and result codes; the buffer objects do
// the work.
#include <vulkan/vulkan_core.h>

#include "umd/mmngr/device_memory.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/api/ext_structs.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/resource/buffer.h"
#include "umd/vulkan/resource/buffer_view.h"

namespace {

// The result can be null, and the entry points below that name their device test it before use;
// the requirement queries and vkBindBufferMemory leave the device unnamed and need no such test.
Core::Device* DeviceOf(VkDevice device)
{
    return Core::ApiObjectCast<Core::Device*>(device);
}

Core::Buffer* BufferOf(VkBuffer buffer)
{
    return Core::ApiObjectCast<Core::Buffer*>(buffer);
}

Core::DeviceMemory* MemoryOf(VkDeviceMemory memory)
{
    return Core::ApiObjectCast<Core::DeviceMemory*>(memory);
}

// The structures a requirements query fills beside its answer; a later
// structure of the same type replaces an earlier one.
Core::MemoryRequirementsExtension CollectRequirementsExtension(void* chain)
{
    // One slot is enough because one structure type is collected here. It stays null when the
    // chain has no such structure, and the returned record then carries a null pointer.
    const void* slots[1] = {};
    Core::CollectExtStructs(chain, slots, Core::EXT_STRUCT_MEMORY_REQUIREMENTS);
    // The cast restores the write access that the slot type dropped: the chain came in writable,
    // and the dedicated-requirements structure is an output of the query.
    return {static_cast<VkMemoryDedicatedRequirements*>(const_cast<void*>(slots[0]))};
}

// The application's view record as the driver's; the create flags are
// dropped and the storage request is the other API mode's.
void ConvertVkBufferViewInfoToCoreBufferViewInfo(const VkBufferViewCreateInfo* info, Core::BufferViewCreateInfo& out)
{
    out.format = static_cast<Core::Format>(info->format);
    out.buffer = BufferOf(info->buffer);
    out.offset = info->offset;
    // Copied as given, so VK_WHOLE_SIZE reaches the view unresolved.
    out.range = info->range;
    out.storage = false;
    out.extraInfo = nullptr;
}

// Shared by both bind entry points, which must check the two handles first, since it takes
// references. The buffer is handed the memory's GPU address, the offset as a separate value, and
// the memory object too; its result is cast back to ErrorCode so that it can be converted to a
// VkResult.
VkResult Bind(Core::Buffer& buffer, Core::DeviceMemory& memory, VkDeviceSize offset)
{
    return Core::ConvertErrorCodeToVkResult(
        static_cast<ErrorCode>(buffer.BindBufferMemory(memory.GetGpuAddr(), offset, &memory)));
}

// The start of a binding must lie strictly inside the allocation: with 4096 bytes, offset 4095
// passes and 4096 does not. Null memory fails as well, so a true result also means the pointer can
// be dereferenced.
bool OffsetInside(const Core::DeviceMemory* memory, VkDeviceSize offset)
{
    return memory != nullptr && offset < memory->GetAllocationSize();
}

}  // namespace

extern "C" {

// Allocates the object, initialises it and then publishes the handle, so *pBuffer is written on
// success alone and a failed call leaves the caller's variable as it was.
VKAPI_ATTR VkResult VKAPI_CALL vkCreateBuffer(VkDevice device, const VkBufferCreateInfo* pCreateInfo,
                                              const VkAllocationCallbacks* pAllocator, VkBuffer* pBuffer)
{
    Core::Device* dev = DeviceOf(device);
    if (dev == nullptr || pCreateInfo == nullptr || pBuffer == nullptr) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    const Core::HostMemAllocator allocator =
        dev->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    Core::Buffer* buffer = allocator.NewObject<Core::Buffer>();
    if (buffer == nullptr) {
        return LogFail(VK_ERROR_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK, "alloc buffer object failed.");
    }
    // Init already answers with a VkResult, so no conversion is needed as it is when binding. The
    // API mode comes from the device, while a buffer view is made with the Vulkan mode outright.
    const VkResult result = buffer->Init(*pCreateInfo, dev->GetDevMemAllocator(), dev->GetApiMode());
    if (result != VK_SUCCESS) {
        // The handle has not been handed out yet, so the object must be freed here, with the
        // allocator that made it.
        allocator.DeleteObject(buffer);
        return LogFail(result, LOG_LEVEL_WARNING, LOG_MODULE_VK, "init buffer object failed.");
    }
    *pBuffer = reinterpret_cast<VkBuffer>(buffer);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL vkDestroyBuffer(VkDevice device, VkBuffer buffer, const VkAllocationCallbacks* pAllocator)
{
    Core::Device* dev = DeviceOf(device);
    if (dev == nullptr || buffer == VK_NULL_HANDLE) {
        return;
    }
    // Rebuilt from this call's pAllocator, not remembered from creation. Vulkan requires the
    // callbacks of the two calls to be compatible, and this free depends on it.
    const Core::HostMemAllocator allocator =
        dev->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    allocator.DeleteObject(BufferOf(buffer));
}

VKAPI_ATTR VkResult VKAPI_CALL vkCreateBufferView(VkDevice device, const VkBufferViewCreateInfo* pCreateInfo,
                                                  const VkAllocationCallbacks* pAllocator, VkBufferView* pView)
{
    Core::Device* dev = DeviceOf(device);
    if (dev == nullptr || pCreateInfo == nullptr || pView == nullptr) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    Core::Buffer* buffer = BufferOf(pCreateInfo->buffer);
    // The view must start inside the buffer: for a buffer of 256 bytes, offset 255 is accepted and
    // 256 refused. The test comes before the allocation, so a refusal has nothing to undo.
    if (buffer == nullptr || pCreateInfo->offset >= buffer->GetSize()) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    const Core::HostMemAllocator allocator =
        dev->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    Core::BufferView* view = allocator.NewObject<Core::BufferView>(Core::ApiMode::VULKAN);
    if (view == nullptr) {
        return LogFail(VK_ERROR_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK,
                       "alloc bufferview object failed.");
    }
    // A local record that is gone when the call returns, so the view must not keep a pointer to
    // it.
    Core::BufferViewCreateInfo info{};
    ConvertVkBufferViewInfoToCoreBufferViewInfo(pCreateInfo, info);
    view->Init(info);
    *pView = reinterpret_cast<VkBufferView>(view);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL vkDestroyBufferView(VkDevice device, VkBufferView bufferView,
                                               const VkAllocationCallbacks* pAllocator)
{
    Core::Device* dev = DeviceOf(device);
    if (dev == nullptr || bufferView == VK_NULL_HANDLE) {
        return;
    }
    const Core::HostMemAllocator allocator =
        dev->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    allocator.DeleteObject(Core::ApiObjectCast<Core::BufferView*>(bufferView));
}

VKAPI_ATTR void VKAPI_CALL vkGetBufferMemoryRequirements(VkDevice, VkBuffer buffer,
                                                         VkMemoryRequirements* pMemoryRequirements)
{
    if (buffer == VK_NULL_HANDLE || pMemoryRequirements == nullptr) {
        return;
    }
    // The first version of the query has no pNext chain to fill, hence the null extension.
    BufferOf(buffer)->GetMemoryRequirements(*pMemoryRequirements, nullptr);
}

VKAPI_ATTR void VKAPI_CALL vkGetBufferMemoryRequirements2(VkDevice, const VkBufferMemoryRequirementsInfo2* pInfo,
                                                          VkMemoryRequirements2* pMemoryRequirements)
{
    if (pInfo == nullptr || pMemoryRequirements == nullptr || pInfo->buffer == VK_NULL_HANDLE) {
        return;
    }
    Core::MemoryRequirementsExtension extension = CollectRequirementsExtension(pMemoryRequirements->pNext);
    // Works from the create info kept in the buffer, through the same function as
    // vkGetDeviceBufferMemoryRequirements, so both queries agree when given the same create info
    // and chain.
    Core::Buffer::GetBufferMemoryRequirements(&BufferOf(pInfo->buffer)->GetCreateInfo(),
                                              pMemoryRequirements->memoryRequirements, &extension);
}

VKAPI_ATTR void VKAPI_CALL vkGetDeviceBufferMemoryRequirements(VkDevice, const VkDeviceBufferMemoryRequirements* pInfo,
                                                               VkMemoryRequirements2* pMemoryRequirements)
{
    if (pInfo == nullptr || pMemoryRequirements == nullptr) {
        return;
    }
    Core::MemoryRequirementsExtension extension = CollectRequirementsExtension(pMemoryRequirements->pNext);
    // No buffer object is needed: the answer comes from the create info alone.
    Core::Buffer::GetBufferMemoryRequirements(pInfo->pCreateInfo, pMemoryRequirements->memoryRequirements,
                                              &extension);
}

VKAPI_ATTR VkResult VKAPI_CALL vkBindBufferMemory(VkDevice, VkBuffer buffer, VkDeviceMemory memory,
                                                  VkDeviceSize memoryOffset)
{
    Core::DeviceMemory* object = MemoryOf(memory);
    // Memory is checked before the buffer, so with both handles null the caller gets the
    // device-memory code, not the host-memory one.
    if (!OffsetInside(object, memoryOffset)) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    if (buffer == VK_NULL_HANDLE) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    return Bind(*BufferOf(buffer), *object, memoryOffset);
}

VKAPI_ATTR VkResult VKAPI_CALL vkBindBufferMemory2(VkDevice device, uint32_t bindInfoCount,
                                                   const VkBindBufferMemoryInfo* pBindInfos)
{
    if (DeviceOf(device) == nullptr) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    // An empty batch is refused, not treated as a success with nothing to do.
    if (bindInfoCount == 0 || pBindInfos == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // In order; what is bound before a failing element stays bound.
    for (uint32_t i = 0; i < bindInfoCount; ++i) {
        const VkBindBufferMemoryInfo& info = pBindInfos[i];
        Core::DeviceMemory* object = MemoryOf(info.memory);
        // One code covers null memory, an offset outside it and a null buffer, where
        // vkBindBufferMemory reports the first two differently from the third.
        if (!OffsetInside(object, info.memoryOffset) || info.buffer == VK_NULL_HANDLE) {
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        const VkResult result = Bind(*BufferOf(info.buffer), *object, info.memoryOffset);
        if (result != VK_SUCCESS) {
            return result;
        }
    }
    return VK_SUCCESS;
}

VKAPI_ATTR VkDeviceAddress VKAPI_CALL vkGetBufferDeviceAddress(VkDevice device, const VkBufferDeviceAddressInfo* pInfo)
{
    if (DeviceOf(device) == nullptr || pInfo == nullptr || pInfo->buffer == VK_NULL_HANDLE) {
        // Zero is the failure answer, as the function has no result code to return.
        return 0;
    }
    return BufferOf(pInfo->buffer)->GetAddress();
}

VKAPI_ATTR uint64_t VKAPI_CALL vkGetBufferOpaqueCaptureAddress(VkDevice device, const VkBufferDeviceAddressInfo* pInfo)
{
    if (DeviceOf(device) == nullptr || pInfo == nullptr || pInfo->buffer == VK_NULL_HANDLE) {
        return 0;
    }
    const Core::Buffer* buffer = BufferOf(pInfo->buffer);
    // A non-zero replay address takes precedence. With zero, the ordinary address is returned, the
    // same value vkGetBufferDeviceAddress gives.
    return buffer->GetReplayAddress() != 0 ? buffer->GetReplayAddress() : buffer->GetAddress();
}

}  // extern "C"
