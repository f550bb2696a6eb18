// Memory the driver did not allocate from its own regions (a dma-buf from
// the DRM render node or from the application) made usable as device
// memory: each import becomes one region of the kernel context, and a heap
// of its own partitions it into byte ranges.
#ifndef UMD_MMNGR_EXTERNAL_ALLOCATOR_H
#define UMD_MMNGR_EXTERNAL_ALLOCATOR_H

#include <cstdint>
#include <mutex>

#include "umd/mmngr/memory_handle.h"
#include "umd/mmngr/mmngr_heap.h"
#include "umd/mmngr/mmngr_metadata.h"
#include "umd/mmngr/mmngr_pool.h"
#include "umd/mmngr/mmngr_types.h"

namespace Mmngr {

class ExternalAllocator {
public:
    using Heap = HeapAllocatorInternal<DevMemRegionContext, MmngrMetadata>;

    explicit ExternalAllocator(DevMemRegionContext* context);
    ~ExternalAllocator();
    ExternalAllocator(const ExternalAllocator&) = delete;
    ExternalAllocator& operator=(const ExternalAllocator&) = delete;

    ErrorCode Init();
    void Terminate();
    // The import as one chunk of the heap, or null.
    void* ImportMem(int32_t fd, uint64_t size, uint64_t flags);
    void DeImportMem(void* chunk);
    // Makes exactly [offset, offset + size) of the chunk one allocation;
    // 1 when any of it is already taken or outside the chunk.
    ErrorCode PartitionMem(uint64_t offset, uint64_t size, MemoryHandle& handle, void* chunk);
    void Free(MemoryHandle& handle);

    Heap& GetHeap() { return m_heap; }

private:
    Heap m_heap;
    DevMemRegionContext* m_regionContext;
    std::mutex m_mutex;
};

}  // namespace Mmngr

#endif
