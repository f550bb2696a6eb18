// The kernel context's small allocator of 64-byte GPU-visible blocks (the
// semaphore words of msync objects made on demand).
//
// PLACEHOLDER: the memory manager's allocator pool, slab allocator and
// device region context, which this allocator is to be built on, are not
// there yet.  Until they are, blocks come from whole pages that this object
// allocates and maps through the context's memory commands itself; the
// interface (Init, Destroy, Alloc, Free by memory type) is the final one.
#ifndef UMD_BASE_DEV_MEM_ALLOCATOR_H
#define UMD_BASE_DEV_MEM_ALLOCATOR_H

#include <cstdint>
#include <mutex>

#include "umd/mmngr/memory_handle.h"

namespace Base {

class BaseContext;
class BaseMemory;

// The memory type of the kernel interface's semaphore blocks.
constexpr uint32_t DEV_MEM_TYPE_SEMAPHORE = 28;

class DevMemAllocator {
public:
    DevMemAllocator() = default;
    ~DevMemAllocator();

    uint32_t Init(BaseContext* context);
    uint32_t Init(BaseMemory* memory);
    void Destroy();
    uint32_t Alloc(uint32_t type, Mmngr::MemoryHandle& handle);
    void Free(uint32_t type, Mmngr::MemoryHandle& handle);
    void* GetDevMemBackend() const { return nullptr; }
    void* GetDevMemCtx() const { return nullptr; }
    bool IsInitialised() const { return m_memory != nullptr; }

private:
    static constexpr uint32_t kBlockSize = 64;
    static constexpr uint32_t kMaxPages = 64;

    BaseMemory* m_memory = nullptr;
    std::mutex m_lock;
    uint64_t m_pages[kMaxPages] = {};
    uint32_t m_pageCount = 0;
    uint64_t m_freeList = 0;   // CPU address of the first free block; each free block links the next
};

}  // namespace Base

#endif
