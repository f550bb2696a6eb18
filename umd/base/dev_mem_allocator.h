// The kernel context's small allocator of 64-byte GPU-visible blocks (the
// semaphore words of msync objects made on demand).  Its Init also builds
// the device backend and device region context over the context, through
// which every other device-memory allocation of the Vulkan device goes.
#ifndef UMD_BASE_DEV_MEM_ALLOCATOR_H
#define UMD_BASE_DEV_MEM_ALLOCATOR_H

#include <cstdint>

#include "umd/mmngr/dev_mem_types.h"
#include "umd/mmngr/device_memory_allocator.h"
#include "umd/mmngr/error_code.h"
#include "umd/mmngr/memory_handle.h"
#include "umd/mmngr/mmngr_pool.h"
#include "umd/utils/containers/host_mem_allocator.h"

namespace Base {

class BaseContext;
class BaseMemory;

class DevMemAllocator {
public:
    // The three objects come from the driver's default host callbacks, or
    // from the allocator given.
    DevMemAllocator() = default;
    explicit DevMemAllocator(const Core::HostMemAllocator& hostAllocator) : m_hostAllocator(hostAllocator) {}
    ~DevMemAllocator();
    DevMemAllocator(const DevMemAllocator&) = delete;
    DevMemAllocator& operator=(const DevMemAllocator&) = delete;

    // 0 built, 1 as soon as one of the objects cannot be made (what was made
    // stays for Destroy).
    ErrorCode Init(BaseContext* context);
    // The same over a bare memory interface, for a memory side used without
    // its context.
    ErrorCode Init(BaseMemory* memory);
    void Destroy();
    ErrorCode Alloc(Core::DevMemTypes type, Mmngr::MemoryHandle& handle);
    void Free(Core::DevMemTypes type, Mmngr::MemoryHandle& handle);
    Mmngr::DevMemBackend* GetDevMemBackend() const { return m_backend; }
    Mmngr::DevMemRegionContext* GetDevMemCtx() const { return m_regionContext; }

private:
    using Slab = Mmngr::SlabAllocator<Mmngr::DevMemRegionContext>;

    ErrorCode InitCommon(Mmngr::DevMemBackend* backend);
    // The calling thread's slab of the type, null when the pool has none.
    Slab* GetSlab(Core::DevMemTypes type);

    Mmngr::DevMemBackend* m_backend = nullptr;
    Mmngr::DevMemRegionContext* m_regionContext = nullptr;
    Mmngr::DevMemAllocatorPool* m_pool = nullptr;
    Core::HostMemAllocator m_hostAllocator;
};

// Builds a Vulkan device's memory manager over the backend and region
// context of the context's own allocator: the memory manager's result, or
// 2 when the context has no allocator.
ErrorCode InitDeviceMemory(Core::DevMemAllocator& memory, Core::HostMemAllocator& host, BaseContext& context);

}  // namespace Base

#endif
