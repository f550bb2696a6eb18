// The CPU view of a byte range of one memory-manager allocation: maps it,
// hands out its address, keeps caches coherent over parts of it, unmaps it.
// Two handles on one allocation hold two independent mappings.
#ifndef UMD_MMNGR_MEMORY_MAP_HANDLE_H
#define UMD_MMNGR_MEMORY_MAP_HANDLE_H

#include <cstdint>

#include "umd/mmngr/mem_sync.h"
#include "umd/mmngr/memory_handle.h"
#include "umd/mmngr/memory_region.h"
#include "umd/mmngr/memory_region_context.h"
#include "umd/mmngr/memory_registry.h"

namespace Mmngr {

// The name alone is enough here, because the alias needs no members of the metadata type until a
// context function that makes or frees a record is instantiated.
struct MmngrMetadata;
using DevMemRegionContext = MemoryRegionContext<DevMemBackend, MmngrMetadata>;

constexpr uint64_t MAP_WHOLE_SIZE = ~0ULL;

// The mapping record describes the span that was really mapped, while the three plain fields
// describe the exact bytes asked for. The handle keeps no reference to the allocation, so the
// caller must pass the same one again to sync or unmap.
class MemoryMapHandle {
public:
    // Maps [offset, offset + size) of the allocation (size all ones: to the
    // end); 8 when no CPU address could be had.
    template <typename Context = DevMemRegionContext>
    ErrorCode RangeMapHandle(MemoryHandle& allocation, uint64_t offset, uint64_t size, uint64_t mapFlags)
    {
        // Vulkan rules keep the offset inside the allocation; anything else
        // maps nothing rather than a range before or beyond it.
        if (allocation.region == nullptr || (offset >= allocation.size && !(offset == 0 && allocation.size == 0))) {
            m_cpuAddr = nullptr;
            return EC_MEMORY_MAP_FAILED;
        }
        uint64_t remaining = allocation.size - offset;
        // A size past the end is cut, not refused: for a 0x3000-byte allocation, offset 0x1000 and
        // size 0x5000 give a length of 0x2000.
        uint64_t length = (size == MAP_WHOLE_SIZE || size > remaining) ? remaining : size;
        MemoryRegion* region = allocation.region;
        // An allocation may start inside its region, so the offset is rebased: one that begins
        // 0x10000 into the region, mapped at offset 0x234, gives 0x10234.
        uint64_t inRegion = offset + (allocation.gpuAddr - region->baseAddr);
        if (allocation.cpuAddr != 0) {
            m_mapping.Init(region, reinterpret_cast<void*>(allocation.gpuAddr + offset), inRegion, length);
        } else {
            CreateRegionMap<Context>(allocation, inRegion, length, mapFlags);
        }
        // The mapping calls return nothing, so a null address in the record is the one sign that
        // they failed.
        if (m_mapping.GetCpuAddr() == nullptr) {
            m_cpuAddr = nullptr;
            return EC_MEMORY_MAP_FAILED;
        }
        // The backend maps whole pages, so the start inside the first page is added back: with 4
        // KiB pages, 0x10234 is mapped from 0x10000 and the address moves up by 0x234. In the
        // branch without a backend mapping the difference is zero.
        m_cpuAddr = static_cast<unsigned char*>(m_mapping.GetCpuAddr()) + (inRegion - m_mapping.GetOffSet());
        m_gpuAddr = allocation.gpuAddr + offset;
        m_mapSize = length;
        return EC_SUCCESS;
    }

    template <typename Context = DevMemRegionContext>
    void CreateRegionMap(MemoryHandle& allocation, uint64_t offsetInRegion, uint64_t length, uint64_t mapFlags)
    {
        Context* context = static_cast<Context*>(allocation.context);
        if (context == nullptr) {
            m_mapping.Terminate();
            return;
        }
        context->MapMemoryRegion(allocation.region, offsetInRegion, length, m_mapping, mapFlags);
    }

    template <typename Context = DevMemRegionContext>
    void MapTermHandle(MemoryHandle& allocation)
    {
        // A failed map leaves the address null, so ending such a handle, or ending one twice, does
        // nothing.
        if (m_cpuAddr == nullptr) {
            return;
        }
        m_cpuAddr = nullptr;
        m_mapSize = 0;
        m_gpuAddr = 0;
        Context* context = static_cast<Context*>(allocation.context);
        // No backend mapping was made for an allocation that already had a CPU address, so its
        // record is only cleared and no unmap is issued.
        if (allocation.cpuAddr != 0 || context == nullptr) {
            m_mapping.Terminate();
        } else {
            context->UnMapMemoryRegion(m_mapping);
        }
    }

    template <typename Context = DevMemRegionContext>
    void SyncToMem(MemoryHandle& allocation, uint64_t cpuAddr, uint64_t length)
    {
        Sync<Context>(allocation, cpuAddr, length, SYNC_TO_MEM);
    }
    template <typename Context = DevMemRegionContext>
    void SyncToCpu(MemoryHandle& allocation, uint64_t cpuAddr, uint64_t length)
    {
        Sync<Context>(allocation, cpuAddr, length, SYNC_TO_CPU);
    }
    void MapValidateSyncRegion(uint64_t cpuAddr, uint64_t length)
    {
        (void)cpuAddr;
        (void)length;
    }

    void* GetCpuAddr() const { return m_cpuAddr; }
    uint64_t GetGpuAddr() const { return m_gpuAddr; }
    uint64_t GetMapSize() const { return m_mapSize; }
    const MemoryRegionMapping& GetMapping() const { return m_mapping; }

private:
    template <typename Context>
    void Sync(MemoryHandle& allocation, uint64_t cpuAddr, uint64_t length, uint64_t direction)
    {
        Context* context = static_cast<Context*>(allocation.context);
        if (cpuAddr == 0 || length == 0 || context == nullptr) {
            return;
        }
        context->SyncMemoryRegion(allocation.region, cpuAddr, length, direction);
    }

    void* m_cpuAddr = nullptr;
    uint64_t m_mapSize = 0;
    uint64_t m_gpuAddr = 0;
    MemoryRegionMapping m_mapping;
    MemroyRegistryHelper m_registry;
};

}  // namespace Mmngr

#endif
