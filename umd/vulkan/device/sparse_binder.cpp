/*
 * Turns sparse memory binds into bind and unbind entries on a work queue. The buffer and opaque
 * image entry points check their arguments, look up the resource's sparse base address and share
 * BindOpaque, which walks the binds in order. Image region binds go to the tile walk in
 * BindImageRegions instead. Both paths resolve a memory handle through BackingAddress before they
 * queue a bind, and end in Bind or Unbind, which take one work entry per call.
 */
#include "umd/vulkan/device/sparse_binder.h"

#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/wq_sync.h"
#include "umd/vulkan/resource/buffer.h"
#include "umd/vulkan/resource/image.h"

namespace Core {

uint32_t SparseBinder::RoundExtent(uint32_t blocks)
{
    constexpr uint32_t kWidest = 2048;
    // This test also bounds the loop below: for a count above 2^31 the shift would wrap extent to
    // 0 and the loop would not end.
    if (blocks > kWidest) {
        return blocks;
    }
    // Counts of 0 to 16 give 16; 17 doubles once to 32, and 2,048 is reached after seven
    // doublings.
    uint32_t extent = 16;
    while (extent < blocks) {
        extent <<= 1;
    }
    return extent;
}

ErrorCode SparseBinder::Bind(Base::TriQueue& queue, uint64_t va, uint64_t pa, uint64_t size)
{
    wq_work_entry* entry = nullptr;
    const ErrorCode result = WqSync::GetEntry(queue, entry);
    if (result != EC_SUCCESS) {
        return result;
    }
    // The size goes in as whole pages, rounded up: with 4 KiB pages, 4,097 bytes map two.
    return WqSync::Slot(Base::WqCtx::SetWqBindSparseMemory(entry, 0, va, pa, PageCount(size)));
}

ErrorCode SparseBinder::Unbind(Base::TriQueue& queue, uint64_t va, uint64_t size)
{
    wq_work_entry* entry = nullptr;
    const ErrorCode result = WqSync::GetEntry(queue, entry);
    if (result != EC_SUCCESS) {
        return result;
    }
    return WqSync::Slot(Base::WqCtx::SetWqUnbindSparseMemory(entry, 0, va, PageCount(size)));
}

ErrorCode SparseBinder::BackingAddress(const DevMemAllocator& allocator, VkDeviceMemory memory, uint64_t& address)
{
    DeviceMemory* object = ApiObjectCast<DeviceMemory*>(memory);
    // A deferred allocation must be made before the address is read; if that fails, address is
    // left unwritten.
    if (object->isPending()) {
        const uint32_t result = allocator.DeferAllocMemory(object, nullptr);
        if (result != 0) {
            return static_cast<ErrorCode>(result);
        }
    }
    address = object->GetGpuAddr();
    return EC_SUCCESS;
}

ErrorCode SparseBinder::BindOpaque(Base::TriQueue& queue, uint64_t sparseAddr, uint32_t bindCount,
                                   const VkSparseMemoryBind* binds, const DevMemAllocator& allocator)
{
    // The first failure ends the walk. Entries queued for earlier binds are not taken back, so a
    // failed call may have applied part of the list.
    for (uint32_t i = 0; i < bindCount; ++i) {
        const VkSparseMemoryBind& bind = binds[i];
        const uint64_t va = sparseAddr + bind.resourceOffset;
        ErrorCode result = EC_SUCCESS;
        // A null memory unbinds the range, and memoryOffset is then ignored.
        if (bind.memory != VK_NULL_HANDLE) {
            uint64_t pa = 0;
            result = BackingAddress(allocator, bind.memory, pa);
            if (result == EC_SUCCESS) {
                result = Bind(queue, va, pa + bind.memoryOffset, bind.size);
            }
        } else {
            result = Unbind(queue, va, bind.size);
        }
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    return EC_SUCCESS;
}

ErrorCode SparseBinder::BindBuffer(Base::TriQueue* queue, VkBuffer buffer, uint32_t bindCount,
                                   const VkSparseMemoryBind* binds, const DevMemAllocator& allocator)
{
    // Null binds pass only with a count of 0, when the loop in BindOpaque reads none and the call
    // succeeds.
    if (queue == nullptr || buffer == VK_NULL_HANDLE || (bindCount != 0 && binds == nullptr)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    return BindOpaque(*queue, ApiObjectCast<Buffer*>(buffer)->GetSparseAddr(), bindCount, binds, allocator);
}

ErrorCode SparseBinder::BindImageOpaque(Base::TriQueue* queue, VkImage image, uint32_t bindCount,
                                        const VkSparseMemoryBind* binds, const DevMemAllocator& allocator)
{
    if (queue == nullptr || image == VK_NULL_HANDLE || (bindCount != 0 && binds == nullptr)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    return BindOpaque(*queue, ApiObjectCast<Image*>(image)->GetSparseAddr(), bindCount, binds, allocator);
}

ErrorCode SparseBinder::BindImage(const HostMemAllocator& host, Base::TriQueue* queue, VkImage image,
                                  uint32_t bindCount, const VkSparseImageMemoryBind* binds,
                                  const DevMemAllocator& allocator)
{
    // Checked here because BindImageRegions takes the queue and image by reference.
    if (queue == nullptr || image == VK_NULL_HANDLE || (bindCount != 0 && binds == nullptr)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    return BindImageRegions(host, *queue, *ApiObjectCast<Image*>(image), bindCount, binds, allocator);
}

}  // namespace Core
