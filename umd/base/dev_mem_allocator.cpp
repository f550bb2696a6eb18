#include "umd/base/dev_mem_allocator.h"

#include "umd/base/base_context.h"
#include "umd/basedev/base_memory.h"

namespace Base {

namespace {
// One slab row: 64-byte blocks of CPU-mapped memory (properties 2) under
// the semaphore type.
const Mmngr::AllocatorParam SEMAPHORE_POOL_TABLE[1] = {
    {Mmngr::ALLOCATOR_SLAB, 0, {Core::DEV_MEM_TYPE_SEMAPHORE, 2, 0x33}, 3, 0, 64},
};
}  // namespace

DevMemAllocator::~DevMemAllocator()
{
    Destroy();
}

ErrorCode DevMemAllocator::Init(BaseContext* context)
{
    if (context == nullptr || m_backend != nullptr) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    return InitCommon(m_hostAllocator.NewObject<Mmngr::DevMemBackend>(static_cast<BaseMemory*>(context), context));
}

ErrorCode DevMemAllocator::Init(BaseMemory* memory)
{
    if (memory == nullptr || m_backend != nullptr) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    return InitCommon(m_hostAllocator.NewObject<Mmngr::DevMemBackend>(memory));
}

ErrorCode DevMemAllocator::InitCommon(Mmngr::DevMemBackend* backend)
{
    m_backend = backend;
    if (m_backend == nullptr) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    m_regionContext = m_hostAllocator.NewObject<Mmngr::DevMemRegionContext>(m_backend, 0U);
    if (m_regionContext == nullptr) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    m_pool = m_hostAllocator.NewObject<Mmngr::DevMemAllocatorPool>(m_regionContext, SEMAPHORE_POOL_TABLE,
                                                                   uint64_t{1});
    return m_pool == nullptr ? EC_OUT_OF_DEVICE_MEMORY : EC_SUCCESS;
}

void DevMemAllocator::Destroy()
{
    // The pool's slabs give their regions back to the region context, which
    // returns every region to the backend before the backend goes.
    m_hostAllocator.DeleteObject(m_pool);
    m_pool = nullptr;
    m_hostAllocator.DeleteObject(m_regionContext);
    m_regionContext = nullptr;
    m_hostAllocator.DeleteObject(m_backend);
    m_backend = nullptr;
}

DevMemAllocator::Slab* DevMemAllocator::GetSlab(Core::DevMemTypes type)
{
    // Only the semaphore type has a row: the pool would answer any other
    // type with that row's allocator.
    if (m_pool == nullptr || type != Core::DEV_MEM_TYPE_SEMAPHORE) {
        return nullptr;
    }
    return static_cast<Slab*>(m_pool->GetTlsAllocator(static_cast<uint8_t>(type), 0));
}

ErrorCode DevMemAllocator::Alloc(Core::DevMemTypes type, Mmngr::MemoryHandle& handle)
{
    Slab* slab = GetSlab(type);
    if (slab == nullptr) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    return slab->GetImpl()->AllocateImpl(handle);
}

void DevMemAllocator::Free(Core::DevMemTypes type, Mmngr::MemoryHandle& handle)
{
    Slab* slab = GetSlab(type);
    if (slab == nullptr) {
        return;
    }
    slab->GetImpl()->FreeImpl(handle);
    // A second free through the same record finds nothing to free.
    handle = Mmngr::MemoryHandle{};
}

ErrorCode InitDeviceMemory(Core::DevMemAllocator& memory, Core::HostMemAllocator& host, BaseContext& context)
{
    const DevMemAllocator* kernelAllocator = context.GetMemoryAllocator();
    if (kernelAllocator == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    return memory.Init(host, &context, kernelAllocator->GetDevMemBackend(), kernelAllocator->GetDevMemCtx());
}

}  // namespace Base
