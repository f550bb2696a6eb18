// The Vulkan buffer: a GPU address range of a given size and usage.  It
// reports its memory requirements by usage, binds to device memory (backing
// memory whose allocation was deferred on its first bind), reserves its own
// range when it is sparse, and keeps the opaque capture address it was
// made with.  This is the one Core::Buffer: every folder that names buffers
// uses this class.
#ifndef UMD_VULKAN_RESOURCE_BUFFER_H
#define UMD_VULKAN_RESOURCE_BUFFER_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/mmngr/dev_mem_types.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/resource/descriptor_types.h"
#include "umd/vulkan/resource/memory_requirements.h"
#include "umd/vulkan/resource/resource_descriptors.h"

namespace Core {

class DeviceMemory;
class DevMemAllocator;

// Alignment rules and the descriptor class of buffers.
class BufferBase {
public:
    static uint64_t GetHalMemAddrAlign(uint64_t usage);
    // Also raises sizeAlignment as the usage needs.
    static uint64_t GetMemoryAlignment(uint64_t usage, uint64_t& sizeAlignment);
    static void GetMemorySizeAndAlignment(VkMemoryRequirements& requirements, uint64_t size, uint64_t usage);
    // Storage buffers (plain and dynamic) take the image class, the other
    // buffer types the uniform class.
    static DescriptorType GetDescriptorType(DescriptorTypeIndex type);
};

// The descriptors descriptor updates build straight into set memory for
// buffers; a dynamic index of NO_DYNAMIC_INDEX means none.
class BufferInternal : public BufferBase {
public:
    static void BuildUniformDescriptor(uint8_t* dst, uint64_t address, uint32_t size)
    {
        UniformDescriptor::Build(dst, address, size);
    }
    static void BuildUniformDescriptor(uint8_t* dst, uint64_t address, uint32_t size, uint32_t dynIndex)
    {
        UniformDescriptor::Build(dst, address, size, dynIndex);
    }
    static void UpdateUniformDynOffset(uint8_t* dst, uint32_t dynIndex)
    {
        UniformDescriptor::UpdateUniformDynOffset(dst, dynIndex);
    }
    static void BuildStorageBuffer(uint8_t* dst, uint64_t address, uint32_t size)
    {
        ImageDescriptor::BuildStorageBuffer(dst, address, size);
    }
    static void BuildStorageBuffer(uint8_t* dst, uint64_t address, uint32_t size, uint32_t dynIndex)
    {
        ImageDescriptor::BuildStorageBuffer(dst, address, size, dynIndex);
    }
    static void UpdateStorageBufferDynOffset(uint8_t* dst, uint32_t dynIndex)
    {
        ImageDescriptor::UpdateStorageBufferDynOffset(dst, dynIndex);
    }
    static void SetStorgeBufferSize(uint8_t* dst, uint32_t size) { ImageDescriptor::SetStorgeBufferSize(dst, size); }
};

class Buffer {
public:
    Buffer() = default;
    // Frees the reserved sparse range; bound memory is the application's.
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    // The reserved range moves with the buffer.
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;

    // allocator and apiMode are the device's; a sparse buffer reserves its
    // range from that allocator.  VK_ERROR_INITIALIZATION_FAILED for a sparse
    // protected buffer, VK_ERROR_OUT_OF_DEVICE_MEMORY when the range cannot
    // be reserved.
    VkResult Init(const VkBufferCreateInfo& createInfo, const DevMemAllocator* allocator, ApiMode apiMode);

    // Records the size reported.
    void GetMemoryRequirements(VkMemoryRequirements& requirements, MemoryRequirementsExtension* extension);
    static void GetBufferMemoryRequirements(const VkBufferCreateInfo* createInfo, VkMemoryRequirements& requirements,
                                            MemoryRequirementsExtension* extension);
    // base is the memory's GPU address (or, without memory, the address to
    // use).  Returns an ErrorCode.
    uint32_t BindBufferMemory(uint64_t base, uint64_t offset, DeviceMemory* memory);
    void BindBufferMemoryInternal(uint64_t gpuAddress, uint64_t bytes)
    {
        address = gpuAddress;
        size = bytes;
    }

    uint64_t GetAddress() const { return address; }
    uint64_t GetSize() const { return size; }
    uint64_t GetReplayAddress() const { return m_replayAddress; }
    uint64_t GetRequiredSize() const { return m_requiredSize; }
    const VkBufferCreateInfo& GetCreateInfo() const { return m_createInfo; }
    uint64_t GetUsage() const { return m_usage; }
    void SetUsage(uint64_t usage) { m_usage = usage; }
    uint32_t GetFlags() const { return createFlags; }
    DeviceMemory* GetDeviceMemory() const { return m_deviceMemory; }
    void SetSparseAddr(uint64_t sparseAddress) { m_sparseAddr = sparseAddress; }
    uint64_t GetSparseAddr() const { return m_sparseAddr; }
    // All bits of the protected create flag are set.
    bool IsProtected() const
    {
        return (createFlags & VK_BUFFER_CREATE_PROTECTED_BIT) == VK_BUFFER_CREATE_PROTECTED_BIT;
    }

    // Internal buffers over command memory (transfers, result dumps) and
    // their tests set these three directly, as BindBufferMemoryInternal does.
    uint64_t address = 0;
    uint64_t size = 0;
    uint32_t createFlags = 0;

private:
    uint64_t m_replayAddress = 0;
    uint64_t m_requiredSize = 0;
    uint64_t m_usage = 0;
    VkBufferCreateInfo m_createInfo = {};
    DeviceMemory* m_deviceMemory = nullptr;
    // Owned: the range a sparse buffer reserved.
    DeviceMemory* m_sparseMemory = nullptr;
    uint64_t m_sparseAddr = 0;
    const DevMemAllocator* m_allocator = nullptr;
    ApiMode m_apiMode = ApiMode::VULKAN;
};

}  // namespace Core

#endif
