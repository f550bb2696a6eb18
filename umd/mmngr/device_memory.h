// The object behind a VkDeviceMemory handle and behind every internal piece
// of GPU memory of the Vulkan side: its type, the allocation backing it
// (none while its backing waits for first use), one built-in CPU mapping,
// and the pieces shareable memory needs.  The device-memory allocator makes,
// backs and deletes it; the object frees nothing itself.
#ifndef UMD_MMNGR_DEVICE_MEMORY_H
#define UMD_MMNGR_DEVICE_MEMORY_H

#include <cstdint>
#include <mutex>

#include "umd/mmngr/dev_mem_types.h"
#include "umd/mmngr/error_code.h"
#include "umd/mmngr/memory_handle.h"
#include "umd/mmngr/memory_map_handle.h"

namespace Core {

struct GraphicBuffer;

class DeviceMemory {
public:
    DeviceMemory() = default;
    ~DeviceMemory() { m_externalHnd = nullptr; }
    DeviceMemory(const DeviceMemory&) = delete;
    DeviceMemory& operator=(const DeviceMemory&) = delete;

    ErrorCode Init(DevMemTypes type, uint64_t allocationSize, uint64_t alignment, bool coherent)
    {
        m_memType = type;
        m_allocationSize = allocationSize;
        m_alignment = alignment;
        m_coherent = coherent;
        return EC_SUCCESS;
    }

    DevMemTypes GetMemType() const { return m_memType; }
    void SetMemType(DevMemTypes type) { m_memType = type; }
    uint32_t GetMemoryUsageType() const { return m_usageType; }
    void SetMemoryUsageType(uint32_t usage) { m_usageType = usage; }
    bool GetFirstBind() const { return m_firstBind; }
    void SetFirstBind(bool value) { m_firstBind = value; }
    GraphicBuffer* GetExternalHnd() const { return m_externalHnd; }
    void SetExternalHnd(GraphicBuffer* buffer) { m_externalHnd = buffer; }
    int32_t GetFd() const { return m_fd; }
    void SetFd(int32_t fd) { m_fd = fd; }
    uint64_t GetAllocationSize() const { return m_allocationSize; }
    uint64_t GetAlignmentSize() const { return m_alignment; }
    bool IsCoherent() const { return m_coherent; }
    uint64_t GetMapMode() const { return m_mapMode; }
    void SetMapMode(uint64_t mode) { m_mapMode = mode; }

    uint64_t GetGpuAddr() const { return m_handle.GetGpuAddr(); }
    uint64_t GetCpuAddr() const { return m_handle.GetCpuAddr(); }
    uint64_t GetSize() const { return m_handle.GetSize(); }
    bool isPending() const { return GetSize() == 0; }
    uint64_t GetMappingSize() const { return m_mapHandle.GetMapSize(); }
    uint64_t GetMappingGpuAddr() const { return m_mapHandle.GetGpuAddr(); }
    DevMemTypes GetOrigMemType() const;

    // Held while pending memory is being backed: two first uses on two
    // threads (a bind and a map, two binds) must back it once.
    std::mutex& BackingMutex() { return m_backingMutex; }

    Mmngr::MemoryHandle& GetHandle() { return m_handle; }
    const Mmngr::MemoryHandle& GetHandle() const { return m_handle; }

    // Built-in mapping, one at a time: null when already mapped or when no
    // CPU address can be had.
    void* DeviceMemMap(uint64_t offset, uint64_t size, uint64_t mode);
    // Flushes the whole mapping to the GPU, then unmaps.
    void DeviceMemUnmap();
    // Unmaps without flushing (the memory is being freed).
    void DeviceMemImplicitUnmap();
    void DeviceMemSyncToGpu(uint64_t offset, uint64_t size);
    void DeviceMemSyncToCpu(uint64_t offset, uint64_t size);

    // Caller-held mappings.  Map offsets are relative to the allocation,
    // sync offsets to the mapping.
    uint32_t DeviceMemRangeMap(uint64_t offset, uint64_t size, Mmngr::MemoryMapHandle& mapHandle);
    void DeviceMemRangeUnmap(Mmngr::MemoryMapHandle& mapHandle);
    void DeviceMemRangeSyncToGpu(uint64_t offset, uint64_t size, Mmngr::MemoryMapHandle& mapHandle, bool unused);
    void DeviceMemRangeSyncToCpu(uint64_t offset, uint64_t size, Mmngr::MemoryMapHandle& mapHandle, bool unused);
    // Flushes the range of the allocation to the GPU: through the
    // allocation's own CPU address when it has one, else through a mapping
    // of the range made for it.
    void DeviceMemRangeSyncToGpu(uint64_t offset, uint64_t size);

private:
    uint32_t MapRange(uint64_t offset, uint64_t size, uint64_t mode, Mmngr::MemoryMapHandle& mapHandle);

    bool m_coherent = false;
    Mmngr::MemoryHandle m_handle;
    Mmngr::MemoryMapHandle m_mapHandle;
    DevMemTypes m_memType = 0;
    uint32_t m_usageType = 0;
    bool m_firstBind = true;
    uint64_t m_mapMode = 0;
    GraphicBuffer* m_externalHnd = nullptr;
    uint64_t m_allocationSize = 0;
    uint64_t m_alignment = 0;
    int32_t m_fd = -1;
    std::mutex m_backingMutex;
};

}  // namespace Core

#endif
