// Device-memory entry points: argument checks, the memory-type mapping and
// the result codes; the device-memory allocator does the work.
#include <fcntl.h>

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/mmngr/device_memory.h"
#include "umd/mmngr/device_memory_allocator.h"
#include "umd/mmngr/graphic_buffer_allocator.h"
#include "umd/utils/core/layout.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/device/device.h"

namespace Core {
// Ties each struct to its sType, which lets FindExtStruct pick it out of a pNext chain by C++ type
// alone in vkAllocateMemory.
KREL_EXT_STRUCT_TYPE(VkMemoryAllocateFlagsInfo, VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO);
KREL_EXT_STRUCT_TYPE(VkMemoryOpaqueCaptureAddressAllocateInfo,
                     VK_STRUCTURE_TYPE_MEMORY_OPAQUE_CAPTURE_ADDRESS_ALLOCATE_INFO);
}  // namespace Core

namespace {

// Vulkan memory-type index -> device-memory type.  Index 4, the protected
// kind, is taken although the physical device does not list it.
constexpr uint32_t kAllocationAlignment = Utils::PAGE_SIZE;
// Resource kind of mapped memory for the system-cache policy, carried in
// the upper half of the replay address.
constexpr uint64_t kMappedResourceKind = 16;
// 16 << 32 gives 0x1000000000, which leaves the lower 32 bits zero.
constexpr uint32_t kResourceKindShift = 32;
// vkGetMemoryFdKHR accepts a request that has at least one of these bits.
constexpr VkExternalMemoryHandleTypeFlags kFdHandleTypes =
    VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT | VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT;

Core::DeviceMemory* MemoryOf(VkDeviceMemory memory)
{
    return Core::ApiObjectCast<Core::DeviceMemory*>(memory);
}

// The memory manager returns plain uint32_t codes, and the cast gives the converter the enum it
// takes.
VkResult Converted(uint32_t code)
{
    return Core::ConvertErrorCodeToVkResult(static_cast<ErrorCode>(code));
}

// A replay allocation whose address the memory manager cannot give
// reports the invalid address rather than plain exhaustion.
VkResult AllocationFailureResult(uint32_t code, uint64_t replayAddress)
{
    // Zero stands for no requested address, as when the replay flag comes without a capture
    // struct. Such a failure, like any other code, takes the plain conversion.
    if (code == EC_OUT_OF_DEVICE_MEMORY && replayAddress != 0) {
        return VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS;
    }
    return Converted(code);
}

// Shared by flush and invalidate, with toGpu choosing the direction. Ranges are handled one by
// one; one with null memory or a start outside the current mapping is skipped, and the call still
// reports success.
VkResult SyncRanges(VkDevice device, uint32_t count, const VkMappedMemoryRange* ranges, bool toGpu)
{
    if (ranges == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    const Core::Device* dev = Core::ApiObjectCast<Core::Device*>(device);
    if (dev == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    const Core::DevMemAllocator* allocator = dev->GetDevMemAllocator();
    for (uint32_t i = 0; i < count; ++i) {
        Core::DeviceMemory* memory = MemoryOf(ranges[i].memory);
        if (memory == nullptr) {
            continue;
        }
        // Application offsets count from the allocation, the syncs from
        // the start of the current mapping.
        const uint64_t mappingOffset = memory->GetMappingGpuAddr() - memory->GetGpuAddr();
        const uint64_t size = memory->GetSize();
        const uint64_t mappingSize = memory->GetMappingSize();
        const uint64_t offset = ranges[i].offset;
        // The first test must come before the subtraction, which would otherwise wrap. With an
        // allocation of 0x10000 bytes mapped from 0x4000 for 0x8000 bytes, offsets 0x2000 and
        // 0xC000 are skipped while 0x5000 passes.
        if (offset < mappingOffset || offset >= size || offset - mappingOffset >= mappingSize) {
            continue;
        }
        const uint64_t relative = offset - mappingOffset;
        uint64_t length = ranges[i].size;
        // A range that runs to the end of the allocation is cut to the end of the mapping. In the
        // example above, offset 0x5000 gives relative 0x1000, and both VK_WHOLE_SIZE and 0xB000
        // become 0x7000. Other lengths are passed on as given.
        if (length == VK_WHOLE_SIZE || length == size - offset) {
            length = mappingSize - relative;
        }
        if (toGpu) {
            allocator->SyncToGpu(memory, relative, length);
        } else {
            allocator->SyncToCpu(memory, relative, length);
        }
    }
    return VK_SUCCESS;
}

}  // namespace

extern "C" {

// Graphics hardware buffers take a path of their own; everything else goes through Alloc, with an
// info record only when host callbacks or address replay call for one.
VKAPI_ATTR VkResult VKAPI_CALL vkAllocateMemory(VkDevice device, const VkMemoryAllocateInfo* pAllocateInfo,
                                                const VkAllocationCallbacks* pAllocator, VkDeviceMemory* pMemory)
{
    const Core::Device* dev = Core::ApiObjectCast<Core::Device*>(device);
    if (dev == nullptr || pAllocateInfo == nullptr || pMemory == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // Keeps the index inside DEV_MEM_TYPE_OF_INDEX, which is read further down without another
    // check.
    if (pAllocateInfo->memoryTypeIndex >= Core::DEV_MEM_TYPE_INDEX_COUNT) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    const Core::DevMemAllocator* allocator = dev->GetDevMemAllocator();
    Core::DeviceMemory* memory = nullptr;
    // This path hands over the whole allocate info, but neither the host callbacks nor a replay
    // address. The handle is stored before the code is looked at; memory starts null, so the
    // handle stays null unless the allocator sets it.
    if (Core::GraphicBufferAllocator::IsGraphicsHwBufAllocation(*pAllocateInfo)) {
        const uint32_t code = allocator->AllocateGraphicsHwBuf(pAllocateInfo, memory);
        *pMemory = reinterpret_cast<VkDeviceMemory>(memory);
        return Converted(code);
    }
    Core::DevMemAllocInfo info{};
    // Stays null for a plain allocation, so filling in info has no effect unless this pointer is
    // set too.
    const Core::DevMemAllocInfo* infoPointer = nullptr;
    // Declared outside the branch because info keeps its address until Alloc has run.
    Core::HostMemAllocator hostAllocator;
    if (pAllocator != nullptr) {
        hostAllocator = dev->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
        info.hostAllocator = &hostAllocator;
        infoPointer = &info;
    }
    const auto* flags = Core::FindExtStruct<VkMemoryAllocateFlagsInfo>(pAllocateInfo->pNext);
    // The replay flag decides: a capture struct without the flag is ignored, while the flag
    // without a struct still marks the allocation as replay but leaves the address at its initial
    // value.
    if (flags != nullptr && (flags->flags & VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_CAPTURE_REPLAY_BIT) != 0) {
        info.replay = 1;
        const auto* capture = Core::FindExtStruct<VkMemoryOpaqueCaptureAddressAllocateInfo>(pAllocateInfo->pNext);
        if (capture != nullptr) {
            info.replayAddress = capture->opaqueCaptureAddress;
        }
        infoPointer = &info;
    }
    const uint32_t code = allocator->Alloc(Core::DEV_MEM_TYPE_OF_INDEX[pAllocateInfo->memoryTypeIndex],
                                           pAllocateInfo->allocationSize, kAllocationAlignment, memory, infoPointer);
    if (code != EC_SUCCESS) {
        *pMemory = VK_NULL_HANDLE;
        // The address decides between an invalid capture address and plain exhaustion, so it is
        // read from info even when infoPointer was null.
        return AllocationFailureResult(code, info.replayAddress);
    }
    *pMemory = reinterpret_cast<VkDeviceMemory>(memory);
    return VK_SUCCESS;
}

// Unlike allocation, freeing always passes an info record, because the usage type is needed with
// or without host callbacks.
VKAPI_ATTR void VKAPI_CALL vkFreeMemory(VkDevice device, VkDeviceMemory memory,
                                        const VkAllocationCallbacks* pAllocator)
{
    const Core::Device* dev = Core::ApiObjectCast<Core::Device*>(device);
    Core::DeviceMemory* object = MemoryOf(memory);
    if (dev == nullptr || object == nullptr) {
        return;
    }
    Core::DevMemAllocInfo info{};
    Core::HostMemAllocator hostAllocator;
    if (pAllocator != nullptr) {
        hostAllocator = dev->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
        info.hostAllocator = &hostAllocator;
    }
    // Read from the object before Free, since the object must not be used afterwards.
    info.usageType = object->GetMemoryUsageType();
    dev->GetDevMemAllocator()->Free(*object, &info);
}

// Mapping may have to create the memory first: an object still pending gets its backing here,
// before the offset is checked and the range is mapped.
VKAPI_ATTR VkResult VKAPI_CALL vkMapMemory(VkDevice device, VkDeviceMemory memory, VkDeviceSize offset,
                                           VkDeviceSize size, VkMemoryMapFlags, void** ppData)
{
    const Core::Device* dev = Core::ApiObjectCast<Core::Device*>(device);
    if (dev == nullptr || ppData == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    Core::DeviceMemory* object = MemoryOf(memory);
    if (object == nullptr) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    // Tested before the pending case, so a refused request does not cause a backing to be
    // allocated.
    if (size == 0) {
        return VK_ERROR_MEMORY_MAP_FAILED;
    }
    const Core::DevMemAllocator* allocator = dev->GetDevMemAllocator();
    // The usage type is set to 0 in both the request and the object, and vkFreeMemory later reads
    // it back from the object. System cache is asked for along with the mapped resource kind,
    // which goes in through the replay address field.
    if (object->isPending()) {
        Core::DevMemAllocInfo info{};
        info.sysCache = 1;
        info.usageType = 0;
        info.replayAddress = kMappedResourceKind << kResourceKindShift;
        object->SetMemoryUsageType(0);
        const uint32_t code = allocator->DeferAllocMemory(object, &info);
        if (code != EC_SUCCESS) {
            return Converted(code);
        }
    }
    // With the offset below the size, the subtraction for VK_WHOLE_SIZE can neither wrap nor give
    // zero. An object of 0x3000 bytes mapped from 0x1000 yields 0x2000.
    if (offset >= object->GetSize()) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    if (size == VK_WHOLE_SIZE) {
        size = object->GetSize() - offset;
    }
    return Converted(allocator->Map(object, offset, size, ppData));
}

VKAPI_ATTR void VKAPI_CALL vkUnmapMemory(VkDevice device, VkDeviceMemory memory)
{
    const Core::Device* dev = Core::ApiObjectCast<Core::Device*>(device);
    Core::DeviceMemory* object = MemoryOf(memory);
    if (dev == nullptr || object == nullptr) {
        return;
    }
    dev->GetDevMemAllocator()->UnMap(object);
}

// Makes host writes visible to the GPU, so the ranges are synced towards it.
VKAPI_ATTR VkResult VKAPI_CALL vkFlushMappedMemoryRanges(VkDevice device, uint32_t memoryRangeCount,
                                                         const VkMappedMemoryRange* pMemoryRanges)
{
    return SyncRanges(device, memoryRangeCount, pMemoryRanges, true);
}

// The opposite direction: the host is about to read what the GPU wrote.
VKAPI_ATTR VkResult VKAPI_CALL vkInvalidateMappedMemoryRanges(VkDevice device, uint32_t memoryRangeCount,
                                                              const VkMappedMemoryRange* pMemoryRanges)
{
    return SyncRanges(device, memoryRangeCount, pMemoryRanges, false);
}

// Asking for the commitment can itself commit memory, because a pending object is given its
// backing before the size is queried.
VKAPI_ATTR void VKAPI_CALL vkGetDeviceMemoryCommitment(VkDevice device, VkDeviceMemory memory,
                                                       VkDeviceSize* pCommittedMemoryInBytes)
{
    const Core::Device* dev = Core::ApiObjectCast<Core::Device*>(device);
    Core::DeviceMemory* object = MemoryOf(memory);
    if (dev == nullptr || pCommittedMemoryInBytes == nullptr || object == nullptr) {
        return;
    }
    const Core::DevMemAllocator* allocator = dev->GetDevMemAllocator();
    if (object->isPending()) {
        // An empty record, so this backing is made without the system-cache request and resource
        // kind that vkMapMemory sets.
        const Core::DevMemAllocInfo info{};
        object->SetMemoryUsageType(0);
        // A backing that cannot be made shows as nothing committed.
        (void)allocator->DeferAllocMemory(object, &info);
    }
    // The result code of QuerySize is dropped; zero is what the application sees if the query
    // writes nothing.
    uint64_t size = 0;
    (void)allocator->QuerySize(object, &size);
    *pCommittedMemoryInBytes = size;
}

// The value is the allocation's GPU address, the one an application hands back in
// VkMemoryOpaqueCaptureAddressAllocateInfo and vkAllocateMemory passes on as the replay address.
// Zero is returned for null arguments.
VKAPI_ATTR uint64_t VKAPI_CALL vkGetDeviceMemoryOpaqueCaptureAddress(VkDevice device,
                                                                     const VkDeviceMemoryOpaqueCaptureAddressInfo* pInfo)
{
    if (device == VK_NULL_HANDLE || pInfo == nullptr || pInfo->memory == VK_NULL_HANDLE) {
        return 0;
    }
    return MemoryOf(pInfo->memory)->GetGpuAddr();
}

VKAPI_ATTR VkResult VKAPI_CALL vkGetMemoryFdKHR(VkDevice, const VkMemoryGetFdInfoKHR* pGetFdInfo, int* pFd)
{
    if (pGetFdInfo == nullptr || pGetFdInfo->memory == VK_NULL_HANDLE || pFd == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    if ((pGetFdInfo->handleType & kFdHandleTypes) == 0) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    const int fd = MemoryOf(pGetFdInfo->memory)->GetFd();
    *pFd = fd;
    // *pFd already holds -1 at this point, so the application does not see a stale number.
    // Returning here also keeps fcntl from being called on an invalid descriptor.
    if (fd == -1) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    // The application owns the duplicate; the object keeps its own.  A
    // duplicate the process has no room for is a failure, not a -1 to use.
    *pFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return *pFd == -1 ? VK_ERROR_TOO_MANY_OBJECTS : VK_SUCCESS;
}

// The descriptor itself is not examined; the answer depends on the handle type alone.
VKAPI_ATTR VkResult VKAPI_CALL vkGetMemoryFdPropertiesKHR(VkDevice, VkExternalMemoryHandleTypeFlagBits handleType,
                                                          int, VkMemoryFdPropertiesKHR* pMemoryFdProperties)
{
    // Vulkan does not allow this query for opaque descriptors, so only the dma-buf type passes,
    // although vkGetMemoryFdKHR exports both.
    if ((handleType & VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT) == 0) {
        return VK_ERROR_INVALID_EXTERNAL_HANDLE;
    }
    if (pMemoryFdProperties == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // Bit n stands for memory type n, so 0x2 offers index 1 only.
    pMemoryFdProperties->memoryTypeBits = 0x2;
    return VK_SUCCESS;
}

}  // extern "C"
