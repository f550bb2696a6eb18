// Memory of command lists, job chains and the descriptors recording writes
// straight into GPU memory: one fixed set of fourteen allocators, one per
// command-memory type, over the device region context.  Recording bumps
// through chain segments; a whole allocator set is emptied at once.  Each
// allocator is made the first time its type is asked for and kept until
// Destroy: a command buffer that records nothing holds none of them.
#ifndef UMD_MMNGR_COMMAND_MEMORY_ALLOCATOR_H
#define UMD_MMNGR_COMMAND_MEMORY_ALLOCATOR_H

#include <cstddef>
#include <cstdint>

#include "umd/mmngr/api_mode.h"
#include "umd/mmngr/dev_mem_types.h"
#include "umd/mmngr/error_code.h"
#include "umd/mmngr/memory_handle.h"
#include "umd/mmngr/mmngr_pool.h"
#include "umd/mmngr/syscache_policy.h"
#include "umd/utils/containers/host_mem_allocator.h"

namespace Core {

// The command-memory type table, rows for types 30-43 (rows 39-43 come
// from the system-cache policy at load).
const Mmngr::AllocatorParam* GetCmdAllocatorParam();
void PatchCmdAllocatorParam();

class CommandMemAllocatorCommon : public SysCachePolicyInternal {
public:
    using Context = Mmngr::DevMemRegionContext;
    using Heap = Mmngr::HeapAllocator<Context, Mmngr::MmngrMetadata>;
    using Chain = Mmngr::ChainAllocator<Context, Mmngr::MmngrMetadata>;
    using Growable = Mmngr::GrowableAllocator<Context, Mmngr::MmngrMetadata>;
    using SubAllocator = Chain::Internal::SubAllocator;
    static constexpr uint32_t SLOT_COUNT = DEV_MEM_TYPE_CMD_COUNT;
    static_assert(SLOT_COUNT < 31, "a bit above the slots notes a failed creation");

    // regionContext: the device region context, as a 64-bit value.  Command
    // memory is not counted in the histogram, so the mode is not kept.  The
    // allocators themselves come from `host`.
    CommandMemAllocatorCommon(uint64_t regionContext, ApiMode apiMode,
                              const HostMemAllocator& host = HostMemAllocator());
    ~CommandMemAllocatorCommon();
    CommandMemAllocatorCommon(const CommandMemAllocatorCommon&) = delete;
    CommandMemAllocatorCommon& operator=(const CommandMemAllocatorCommon&) = delete;

    // Classifies the slots; the allocators are made on first use.  Until the
    // next Init after a Destroy every request is refused.
    ErrorCode Init();
    void Destroy();
    void* CreateAllocator(const Mmngr::AllocatorParam& row);
    void DestroyAllocator(const Mmngr::AllocatorParam& row);
    void* CreateHeapAllocator(const Mmngr::AllocatorParam& row);
    void* CreateChainAllocator(uint32_t index, const Mmngr::AllocatorParam& row);
    void* CreateGrowableAllocator(const Mmngr::AllocatorParam& row);
    template <uint8_t Kind>
    void DeinitAllocator(void* allocator);

    // Also forgets a failed creation: the next recording tries again.
    void Reset();
    // An allocator could not be made since the last Reset (its host memory
    // ran out): the requests that needed it got nothing.
    bool CreationFailed() const { return (m_usedSlots & CREATION_FAILED) != 0; }
    // 1: GPU writes become visible to the CPU; 2: CPU writes to the GPU.
    // A chain not handed out since the last reset holds no segment in its
    // current chain: there is nothing of it to sync, and every end of a
    // recording that wrote only coherent memory asks for nothing.  False
    // when CreationFailed: the end of a recording learns it on the path it
    // takes anyway.
    bool SyncMem(uint8_t direction)
    {
        if ((m_syncSlots & m_usedSlots) != 0) {
            return SyncUsedChains(direction);
        }
        return true;
    }
    static bool IsMemCoherent(DevMemTypes type, uint64_t flags);
    uint32_t GrowableAllocate(Mmngr::MemoryHandle& handle, uint8_t index, uint64_t size, uint32_t alignment);

    // GPU address of a bump allocation from the type's chain, or 0.
    uint64_t AllocSameVa(uint64_t size, uint32_t alignment, DevMemTypes type, const DevMemAllocInfo* info);
    // GPU address from the type's allocator of whatever kind, or 0.
    uint64_t AllocGpuMem(uint64_t size, uint32_t alignment, DevMemTypes type, const DevMemAllocInfo* info);

    void* Map(uint64_t address, uint64_t offset, uint64_t size, uint64_t mapFlags);
    void Unmap(void* address, uint64_t size);
    void SyncToGpu(uint64_t address, uint64_t offset, uint64_t size);
    void SyncToCpu(uint64_t address, uint64_t offset, uint64_t size);
    void RirarDumpMemory() const {}
    Base::BaseContext* GetBaseContext() const { return nullptr; }

    // Whoever takes an allocator may allocate from it: the slot counts as
    // used until the next Reset.  Made here when it was not yet.
    void* GetAllocator(uint32_t index)
    {
        if (index >= SLOT_COUNT) {
            return nullptr;
        }
        m_usedSlots |= 1U << index;
        return SlotAllocator(index);
    }
    // Whether the slot's allocator has been made (nothing is made here).
    bool HoldsAllocator(uint32_t index) const { return index < SLOT_COUNT && m_allocators[index] != nullptr; }
    SubAllocator& GetSubAllocator(uint32_t index)
    {
        m_usedSlots |= index < SLOT_COUNT ? 1U << index : 0;
        return m_subAllocators[index];
    }

private:
    // Slot of a command type after the system-cache choice; -1 for others.
    int32_t SlotOf(DevMemTypes type, const DevMemAllocInfo* info) const
    {
        if (info != nullptr && info->sysCache != 0) {
            type = GetInternalSystemCacheType(type);
        }
        uint32_t index = type - DEV_MEM_TYPE_CMD_FIRST;
        return index < SLOT_COUNT ? static_cast<int32_t>(index) : -1;
    }
    // The slot's allocator, made now if it was not; null when it cannot be
    // (noted for CreationFailed) or before Init.
    void* SlotAllocator(uint32_t index)
    {
        void* allocator = m_allocators[index];
        return allocator != nullptr ? allocator : CreateSlot(index);
    }
    void* CreateSlot(uint32_t index);
    bool SyncUsedChains(uint8_t direction);
    bool IsChainType(DevMemTypes type) const;
    bool IsHeapType(DevMemTypes type) const;

    SubAllocator m_subAllocators[SLOT_COUNT];
    Context* m_regionContext;
    HostMemAllocator m_host;
    // Each made allocator lives in memory of its own from `m_host`.
    void* m_allocators[SLOT_COUNT];
    // Set by Init: each slot's reset by its type, and one bit per chain
    // slot whose memory needs cache maintenance.
    uint8_t m_resetKinds[SLOT_COUNT] = {};
    uint32_t m_syncSlots = 0;
    // One bit per slot whose table row makes it a chain.
    uint32_t m_chainSlots = 0;
    // One bit per slot allocated from (or handed out) since the last Reset,
    // and CREATION_FAILED (also in m_syncSlots).
    static constexpr uint32_t CREATION_FAILED = 1U << 31;
    uint32_t m_usedSlots = 0;
    bool m_initialised = false;
};

class CommandMemAllocator {
public:
    CommandMemAllocator(uint64_t regionContext, ApiMode apiMode, const HostMemAllocator& host = HostMemAllocator())
        : m_common(regionContext, apiMode, host)
    {
    }

    ErrorCode Init() { return m_common.Init(); }
    void Destroy() { m_common.Destroy(); }
    void Reset() { m_common.Reset(); }
    bool SyncMem(uint8_t direction) { return m_common.SyncMem(direction); }
    bool CreationFailed() const { return m_common.CreationFailed(); }
    // The error of a request that got nothing: host memory when an
    // allocator could not be made for it, device memory otherwise.
    ErrorCode AllocationError() const
    {
        return m_common.CreationFailed() ? EC_OUT_OF_HOST_MEMORY : EC_OUT_OF_DEVICE_MEMORY;
    }
    static bool IsMemCoherent(DevMemTypes type, uint64_t flags)
    {
        return CommandMemAllocatorCommon::IsMemCoherent(type, flags);
    }
    uint32_t GrowableAllocate(Mmngr::MemoryHandle& handle, uint8_t index, uint64_t size, uint32_t alignment)
    {
        return m_common.GrowableAllocate(handle, index, size, alignment);
    }
    uint64_t AllocSameVa(uint64_t size, uint32_t alignment, DevMemTypes type, const DevMemAllocInfo* info = nullptr)
    {
        return m_common.AllocSameVa(size, alignment, type, info);
    }
    uint64_t AllocGpuMem(uint64_t size, uint32_t alignment, DevMemTypes type, const DevMemAllocInfo* info = nullptr)
    {
        return m_common.AllocGpuMem(size, alignment, type, info);
    }
    void* Map(uint64_t address, uint64_t offset, uint64_t size, uint64_t mapFlags)
    {
        return m_common.Map(address, offset, size, mapFlags);
    }
    void Unmap(void* address, uint64_t size) { m_common.Unmap(address, size); }
    void SyncToGpu(uint64_t address, uint64_t offset, uint64_t size) { m_common.SyncToGpu(address, offset, size); }
    void SyncToCpu(uint64_t address, uint64_t offset, uint64_t size) { m_common.SyncToCpu(address, offset, size); }
    void RirarDumpMemory() const { m_common.RirarDumpMemory(); }
    Base::BaseContext* GetBaseContext() const { return m_common.GetBaseContext(); }
    CommandMemAllocatorCommon& GetCommon() { return m_common; }

private:
    CommandMemAllocatorCommon m_common;
};

}  // namespace Core

#endif
