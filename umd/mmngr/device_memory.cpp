/*
 * Maps ranges of one device allocation for the CPU and keeps CPU and GPU views of them in step.
 * Mapping goes through MapRange, which refuses pending or regionless memory, and fills either the
 * object's own m_mapHandle or a handle the caller supplies. Syncs that work on a map handle count
 * offsets from the start of that mapping, whereas the two-argument DeviceMemRangeSyncToGpu counts
 * from the start of the allocation and needs no earlier mapping.
 */
#include "umd/mmngr/device_memory.h"

#include "umd/mmngr/syscache_policy.h"
#include "umd/utils/dbg/dbg_log.h"

namespace Core {

namespace {

bool RangeInsideMapping(uint64_t offset, uint64_t size, uint64_t mapSize)
{
    // Subtracting avoids the wrap that offset + size could suffer: with mapSize 4096 and offset
    // 4000, a size of 96 passes and 97 fails. The first test keeps the subtraction from going
    // below zero.
    return offset <= mapSize && size <= mapSize - offset;
}

}  // namespace

DevMemTypes DeviceMemory::GetOrigMemType() const
{
    return SysCachePolicyInternal::GetOrigNonScMemType(m_memType);
}

uint32_t DeviceMemory::MapRange(uint64_t offset, uint64_t size, uint64_t mode, Mmngr::MemoryMapHandle& mapHandle)
{
    // Memory whose backing waits for first use has nothing to map, and a
    // range must start inside the allocation.
    if (isPending() || m_handle.region == nullptr || offset >= m_handle.size) {
        return EC_MEMORY_MAP_FAILED;
    }
    return mapHandle.RangeMapHandle(m_handle, offset, size, mode);
}

uint32_t DeviceMemory::DeviceMemRangeMap(uint64_t offset, uint64_t size, Mmngr::MemoryMapHandle& mapHandle)
{
    return MapRange(offset, size, m_mapMode, mapHandle);
}

void DeviceMemory::DeviceMemRangeUnmap(Mmngr::MemoryMapHandle& mapHandle)
{
    mapHandle.MapTermHandle(m_handle);
}

void* DeviceMemory::DeviceMemMap(uint64_t offset, uint64_t size, uint64_t mode)
{
    // m_mapHandle holds one mapping at a time, so a second map before an unmap gets null and
    // leaves the first untouched.
    if (m_mapHandle.GetCpuAddr() != nullptr) {
        return nullptr;
    }
    if (MapRange(offset, size, mode, m_mapHandle) != EC_SUCCESS) {
        return nullptr;
    }
    return m_mapHandle.GetCpuAddr();
}

void DeviceMemory::DeviceMemUnmap()
{
    // The sync comes first because it needs the mapping's address and size.
    DeviceMemSyncToGpu(0, m_mapHandle.GetMapSize());
    m_mapHandle.MapTermHandle(m_handle);
}

void DeviceMemory::DeviceMemImplicitUnmap()
{
    // Unlike DeviceMemUnmap, no sync is asked for here; a caller whose CPU writes need one must
    // request it beforehand.
    m_mapHandle.MapTermHandle(m_handle);
}

void DeviceMemory::DeviceMemSyncToGpu(uint64_t offset, uint64_t size)
{
    DeviceMemRangeSyncToGpu(offset, size, m_mapHandle, false);
}

void DeviceMemory::DeviceMemSyncToCpu(uint64_t offset, uint64_t size)
{
    DeviceMemRangeSyncToCpu(offset, size, m_mapHandle, false);
}

void DeviceMemory::DeviceMemRangeSyncToGpu(uint64_t offset, uint64_t size, Mmngr::MemoryMapHandle& mapHandle,
                                           bool unused)
{
    (void)unused;
    if (!RangeInsideMapping(offset, size, mapHandle.GetMapSize())) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "The sum of offset and size used for syncing to gpu exceeds the map size.");
        return;
    }
    uint64_t cpu = reinterpret_cast<uint64_t>(mapHandle.GetCpuAddr());
    // A null base is passed on as 0, not as a bare offset that would look like an address.
    mapHandle.SyncToMem(m_handle, cpu == 0 ? 0 : cpu + offset, size);
}

void DeviceMemory::DeviceMemRangeSyncToCpu(uint64_t offset, uint64_t size, Mmngr::MemoryMapHandle& mapHandle,
                                           bool unused)
{
    (void)unused;
    if (!RangeInsideMapping(offset, size, mapHandle.GetMapSize())) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "The sum of offset and size used for syncing to cpu exceeds the map size.");
        return;
    }
    uint64_t cpu = reinterpret_cast<uint64_t>(mapHandle.GetCpuAddr());
    mapHandle.SyncToCpu(m_handle, cpu == 0 ? 0 : cpu + offset, size);
}

void DeviceMemory::DeviceMemRangeSyncToGpu(uint64_t offset, uint64_t size)
{
    // Memory mapped for its whole life is cleaned through its own address:
    // a temporary mapping of it would only cost its setting up.
    if (m_handle.cpuAddr != 0) {
        if (isPending() || m_handle.region == nullptr || offset >= m_handle.size) {
            return;
        }
        // Cannot underflow, as offset is below the size here. For a 4096-byte allocation, offset
        // 1024 and an all-ones size sync 3072 bytes.
        const uint64_t remaining = m_handle.size - offset;
        m_mapHandle.SyncToMem(m_handle, m_handle.cpuAddr + offset, size > remaining ? remaining : size);
        return;
    }
    Mmngr::MemoryMapHandle temporary;
    if (MapRange(offset, size, m_mapMode, temporary) != EC_SUCCESS) {
        return;
    }
    // The temporary mapping already begins at offset, so the sync starts from 0; adding offset
    // again would miss the range.
    DeviceMemRangeSyncToGpu(0, temporary.GetMapSize(), temporary, false);
    temporary.MapTermHandle(m_handle);
}

}  // namespace Core
