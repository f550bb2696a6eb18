// GPU memory that pipeline-side objects (programs, pipelines, blend
// shaders) fill once on the CPU and the GPU then only reads.  Nothing is
// freed one by one: every block lives until its owner is destroyed, and one
// Sync at the end of the owner's build makes what was written visible.
//
// The allocator is a template over the device-memory allocator so that the
// tests can count every allocation, sync and free; the driver uses
// PipelineMemoryAllocator, over Core::DevMemAllocator.
#ifndef UMD_VULKAN_SHADER_STAGE_PIPELINE_MEMORY_ALLOCATOR_H
#define UMD_VULKAN_SHADER_STAGE_PIPELINE_MEMORY_ALLOCATOR_H

#include <cstdint>
#include <utility>

#include "umd/mmngr/device_memory.h"
#include "umd/mmngr/device_memory_allocator.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/vector.h"
#include "umd/vulkan/common/error_code.h"

namespace Core {

// Blocks of the growable memory types (12 is also backed on first use)
// are never queued for Sync.

inline void SyncPipelineMemoryToGpu(const DevMemAllocator&, DeviceMemory& memory, uint32_t size)
{
    memory.DeviceMemRangeSyncToGpu(0, size);
}

template <typename DevMem>
class PipelineMemoryAllocatorBase {
public:
    // The host allocator backs the two lists; the device-memory allocator
    // is the device's, or null for a device without one (Init then fails).
    PipelineMemoryAllocatorBase(const HostMemAllocator& host, const DevMem* devMem)
        : m_source(devMem), m_allocations(host), m_pendingSync(host)
    {
    }
    PipelineMemoryAllocatorBase(const PipelineMemoryAllocatorBase&) = delete;
    PipelineMemoryAllocatorBase& operator=(const PipelineMemoryAllocatorBase&) = delete;

    ~PipelineMemoryAllocatorBase()
    {
        if (m_devMem == nullptr) {
            return;
        }
        for (uint64_t i = 0; i < m_allocations.Size(); ++i) {
            DeviceMemory* memory = m_allocations[i];
            DevMemAllocInfo info = {};
            info.usageType = memory->GetMemoryUsageType();
            m_devMem->Free(*memory, &info);
        }
    }

    // Whether the allocator was given a device-memory allocator at all: a
    // program made without a device has none.
    bool HasSource() const { return m_source != nullptr; }

    ErrorCode Init()
    {
        m_devMem = m_source;
        return m_devMem != nullptr ? EC_SUCCESS : EC_OUT_OF_HOST_MEMORY;
    }

    // A mapped block, or null: size 0, no Init, device memory exhausted, or
    // a list that could not grow.  A block that could not be queued for
    // Sync is still freed with the allocator.
    DeviceMemory* Alloc(uint32_t size, uint32_t alignment, DevMemTypes type, uint32_t usage)
    {
        ErrorCode error = EC_SUCCESS;
        return Alloc(size, alignment, type, usage, error);
    }

    // The same, with the reason of a null block: EC_OUT_OF_HOST_MEMORY when
    // a host allocation failed (the block's record or a list), else
    // EC_OUT_OF_DEVICE_MEMORY.
    DeviceMemory* Alloc(uint32_t size, uint32_t alignment, DevMemTypes type, uint32_t usage, ErrorCode& error)
    {
        error = EC_OUT_OF_DEVICE_MEMORY;
        if (size == 0 || m_devMem == nullptr) {
            return nullptr;
        }
        DevMemAllocInfo info = {};
        info.sysCache = 1;
        info.usageType = usage;
        DeviceMemory* memory = nullptr;
        const uint32_t result = m_devMem->Alloc(type, size, alignment, memory, &info);
        if (result != 0 || memory == nullptr) {
            error = result == EC_OUT_OF_HOST_MEMORY ? EC_OUT_OF_HOST_MEMORY : EC_OUT_OF_DEVICE_MEMORY;
            return nullptr;
        }
        memory->SetMemoryUsageType(usage);
        error = EC_OUT_OF_HOST_MEMORY;
        if (!m_allocations.PushBack(memory)) {
            DevMemAllocInfo none = {};
            m_devMem->Free(*memory, &none);
            return nullptr;
        }
        if (type != DEV_MEM_TYPE_LAZY && type != DEV_MEM_TYPE_GROWABLE &&
            !m_pendingSync.PushBack(std::pair<DeviceMemory*, uint32_t>(memory, size))) {
            return nullptr;
        }
        error = EC_SUCCESS;
        return memory;
    }

    // Cleans what was written since the last Sync out to the GPU.
    void Sync()
    {
        for (uint64_t i = 0; i < m_pendingSync.Size(); ++i) {
            SyncPipelineMemoryToGpu(*m_devMem, *m_pendingSync[i].first, m_pendingSync[i].second);
        }
        m_pendingSync.Clear();
    }

    uint64_t GetAllocationCount() const { return m_allocations.Size(); }
    // Blocks written but not yet synced: 0 once the owner's build ended.
    uint64_t GetPendingSyncCount() const { return m_pendingSync.Size(); }

private:
    const DevMem* m_source;
    const DevMem* m_devMem = nullptr;
    Utils::Vector<DeviceMemory*> m_allocations;
    Utils::Vector<std::pair<DeviceMemory*, uint32_t>> m_pendingSync;
};

extern template class PipelineMemoryAllocatorBase<DevMemAllocator>;
using PipelineMemoryAllocator = PipelineMemoryAllocatorBase<DevMemAllocator>;

}  // namespace Core

#endif
