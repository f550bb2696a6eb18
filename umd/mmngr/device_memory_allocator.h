// The device's one source of GPU memory for objects that live as long as an
// API object: application memory and the internal buffers of the other
// subsystems.  A request becomes a device-memory object backed by the
// calling thread's allocator of the memory type, by a whole region (sparse
// and replay memory), or, for shareable memory, by an imported dma-buf.
// Four application types are backed only on first use.
#ifndef UMD_MMNGR_DEVICE_MEMORY_ALLOCATOR_H
#define UMD_MMNGR_DEVICE_MEMORY_ALLOCATOR_H

#include <vulkan/vulkan_core.h>

#include <cstdint>

#include "umd/mmngr/api_mode.h"
#include "umd/mmngr/dev_mem_types.h"
#include "umd/mmngr/device_memory.h"
#include "umd/mmngr/error_code.h"
#include "umd/mmngr/mmngr_pool.h"
#include "umd/mmngr/syscache_policy.h"
#include "umd/utils/containers/host_mem_allocator.h"

namespace Base {
// Declared only, since this header just stores and passes on a pointer to it.
class BaseContext;
}

namespace Mmngr {
class ExternalAllocator;
}

namespace Core {

class GraphicBufferAllocator;

// Ties shareable device memory to its outside buffer; owns neither.
struct GraphicBuffer {
    // The record filled in by CreateGraphicsHwBuf; it is released through the graphic buffer
    // allocator.
    void* drmBuffer;
    // The result of importing the buffer's descriptor; it is given back through Reset, before the
    // record is destroyed.
    void* chunk;
};

// The device-memory type table, rows 0-27 (rows 18-27 come from the
// system-cache policy at load).
const Mmngr::AllocatorParam* GetDevAllocatorParam();
// Runs once during static initialisation in the source file, and writes only the policy's rows.
void PatchDevAllocatorParam();

// Does the real work behind DevMemAllocator. The allocation methods are const because they change
// the pool, the backend and the object, not the pointers held here, which are set in InitInternal
// and cleared in the destructor.
class DevMemAllocatorCommon : public SysCachePolicyInternal {
public:
    using Heap = Mmngr::HeapAllocator<Mmngr::DevMemRegionContext, Mmngr::MmngrMetadata>;
    using Growable = Mmngr::GrowableAllocator<Mmngr::DevMemRegionContext, Mmngr::MmngrMetadata>;

    // apiMode: the device's; its memory is counted on the mode's histogram
    // channel.
    explicit DevMemAllocatorCommon(ApiMode apiMode);
    ~DevMemAllocatorCommon();
    // A copy would hold the same pool and allocators, and both destructors would delete them.
    DevMemAllocatorCommon(const DevMemAllocatorCommon&) = delete;
    DevMemAllocatorCommon& operator=(const DevMemAllocatorCommon&) = delete;

    // The backend and region context come from the kernel context's
    // allocator (Base::DevMemAllocator), which sits above the memory manager;
    // the context itself is only handed on to the system-cache policy.
    ErrorCode InitInternal(HostMemAllocator& allocator, Base::BaseContext* context, Mmngr::DevMemBackend* backend,
                           Mmngr::DevMemRegionContext* regionContext);

    // Success does not mean that memory is there: the object may be pending. Callers check
    // isPending and call DeferAllocMemory before they use its address.
    ErrorCode Alloc(DevMemTypes type, uint64_t size, uint32_t alignment, DeviceMemory*& out,
                    const DevMemAllocInfo* info) const;
    // Harmless on an object that already has its memory: it returns success and changes nothing.
    // After a failure the object still exists and has to be freed.
    ErrorCode DeferAllocMemory(DeviceMemory*& object, const DevMemAllocInfo* info) const;
    // The info should match the one used for allocation, because it selects the host allocator and
    // the histogram usage.
    void Free(DeviceMemory& object, const DevMemAllocInfo* info) const;
    ErrorCode QuerySize(DeviceMemory*& object, uint64_t* out) const;
    // The range is relative to the object. There is one mapping per object, and UnMap ends it.
    ErrorCode Map(DeviceMemory*& object, uint64_t offset, uint64_t size, void** out) const;
    void UnMap(DeviceMemory*& object) const;
    void SyncToGpu(DeviceMemory*& object, uint64_t offset, uint64_t size) const;
    void SyncToCpu(DeviceMemory*& object, uint64_t offset, uint64_t size) const;

    // These calls handle a chunk separately from the objects on it: Import makes it, the chunk
    // form of Alloc carves an object from it, and Reset gives it back once those objects are
    // freed.
    void* Import(int32_t fd, uint64_t size, uint64_t flags) const;
    void Reset(const void* chunk) const;
    ErrorCode Alloc(void* chunk, uint64_t offset, uint64_t size, DeviceMemory*& out) const;
    // Bundles import, allocation and the link to the buffer into one call. Freeing the resulting
    // object also releases the chunk and the buffer record, so the caller must not reset the chunk
    // itself.
    ErrorCode AllocateGraphicsHwBuf(const VkMemoryAllocateInfo* info, DeviceMemory*& out) const;
    void DestroyGraphicsHwBuf(const GraphicBuffer* buffer) const;

    // The first offset counts from the start of the sparse region, the second from the start of
    // the backing object. Neither is checked against the object's size here.
    ErrorCode BindSparse(DeviceMemory& sparse, uint64_t offset, uint64_t size, DeviceMemory& backing,
                         uint64_t backingOffset) const;
    ErrorCode UnBindSparse(DeviceMemory& sparse, uint64_t offset, uint64_t size) const;
    // Accepts only DEV_MEM_ATTR_SET and DEV_MEM_ATTR_CLEAR, and only for backed memory of a type
    // with a table row.
    ErrorCode AdjustMemAttr(DeviceMemory& object, DevMemAttrOper operation) const;
    ErrorCode AdjustPgidAttr(uint32_t a, uint32_t b) const;
    // Hides the base class function of the same name and fills in the stored context, so callers
    // need not have it.
    uint32_t UpdatePolicy(uint64_t gpuAddress, uint64_t size, uint32_t a, uint32_t b) const
    {
        return SysCachePolicyInternal::UpdatePolicy(m_baseContext, gpuAddress, size, a, b);
    }

    static bool IsMemTypeCoherent(DevMemTypes type);
    void ClearMemoryPool();
    void RirarDumpMemory() const {}
    Base::BaseContext* GetBaseContext() const { return nullptr; }
    Mmngr::DevMemRegionContext* GetDevMemCtx() const { return m_regionContext; }

    // The three getters lend out pointers that stay owned here. They are null until InitInternal
    // has created the parts.
    Mmngr::DevMemAllocatorPool* GetPool() const { return m_pool; }
    Mmngr::ExternalAllocator* GetExternalAllocator() const { return m_externalAllocator; }
    GraphicBufferAllocator* GetGraphicBufferAllocator() const { return m_graphicBufferAllocator; }

private:
    // Used for the object only; the parts created in InitInternal always come from the device's
    // own host allocator.
    const HostMemAllocator* ChooseHostAllocator(const DevMemAllocInfo* info) const;
    ErrorCode AllocInternal(DevMemTypes type, uint64_t size, uint32_t alignment, DeviceMemory*& out,
                            const DevMemAllocInfo* info) const;
    // Expects a type already checked against the table and fills the handle in the given object.
    // Deleting the object after a failure is left to the caller.
    ErrorCode DoAllocation(DevMemTypes type, uint64_t size, uint32_t alignment, DeviceMemory& object,
                           const DevMemAllocInfo* info) const;
    // Call it with the object's backing mutex held, as DeferAllocMemory does; it takes no lock
    // itself.
    ErrorCode DeferAllocMemoryInternal(DeviceMemory& object, const DevMemAllocInfo* info) const;
    ErrorCode AllocateHeapMem(DevMemTypes type, uint64_t size, uint32_t order, DeviceMemory& object) const;
    ErrorCode AllocateGrowableMem(DevMemTypes type, uint64_t size, DeviceMemory& object) const;
    ErrorCode AllocateReplayMem(DevMemTypes type, uint64_t size, DeviceMemory& object, uint64_t address) const;
    ErrorCode AllocateSparseMem(DevMemTypes type, uint64_t size, DeviceMemory& object) const;
    // Shared by replay and sparse memory. Address 0 stands for no particular address, while a
    // replay passes on the one it was given.
    ErrorCode AllocateBypassMem(DevMemTypes type, uint64_t size, DeviceMemory& object, uint64_t address) const;
    ErrorCode AllocateProtectedMem(uint64_t size, uint32_t order, DeviceMemory& object) const;
    // The type has to be the one the block was allocated under, because it selects the thread's
    // heap.
    void FreeHeapMem(DevMemTypes type, DeviceMemory& object) const;
    void FreeGrowableMem(DevMemTypes type, DeviceMemory& object) const;
    void FreeBypassMem(DeviceMemory& object) const;
    void FreeProtectedMem(DeviceMemory& object) const;
    void HistogramAdd(uint64_t size, uint32_t usage) const;
    void HistogramSub(uint64_t size, uint32_t usage) const;
    // Releases a buffer record of a failed shareable allocation; an
    // imported descriptor stays the application's.
    void DropDrmBuffer(void* record, const VkMemoryAllocateInfo& info) const;

    // Also tells the destructor whether InitInternal ever ran: while it is null there is nothing
    // to release.
    HostMemAllocator* m_hostAllocator = nullptr;
    Base::BaseContext* m_baseContext = nullptr;
    // Borrowed, as is the region context below; both must outlive this allocator, whose parts
    // still use them.
    Mmngr::DevMemBackend* m_devMemBackend = nullptr;
    Mmngr::DevMemRegionContext* m_regionContext = nullptr;
    // Created here and deleted in the destructor, like the external and graphic buffer allocators.
    Mmngr::DevMemAllocatorPool* m_pool = nullptr;
    Mmngr::ExternalAllocator* m_externalAllocator = nullptr;
    // Has no default, so the constructor must supply it. It only selects the histogram channel.
    ApiMode m_apiMode;
    GraphicBufferAllocator* m_graphicBufferAllocator = nullptr;
};

// The interface the rest of the driver uses. It adds no logic or state of its own: each call goes
// straight to the common allocator held by value, so the rules given there apply here too.
class DevMemAllocator {
public:
    explicit DevMemAllocator(ApiMode apiMode) : m_common(apiMode) {}

    // Call once, before anything else. After a failure the object can only be destroyed.
    ErrorCode Init(HostMemAllocator& allocator, Base::BaseContext* context, Mmngr::DevMemBackend* backend,
                   Mmngr::DevMemRegionContext* regionContext)
    {
        return m_common.InitInternal(allocator, context, backend, regionContext);
    }
    // The default of no info means the device's host allocator, usage 0, and no replay or
    // system-cache request. Free has the same default, so a pair of calls without an info matches.
    ErrorCode Alloc(DevMemTypes type, uint64_t size, uint32_t alignment, DeviceMemory*& out,
                    const DevMemAllocInfo* info = nullptr) const
    {
        return m_common.Alloc(type, size, alignment, out, info);
    }
    ErrorCode DeferAllocMemory(DeviceMemory*& object, const DevMemAllocInfo* info) const
    {
        return m_common.DeferAllocMemory(object, info);
    }
    void Free(DeviceMemory& object, const DevMemAllocInfo* info = nullptr) const { m_common.Free(object, info); }
    ErrorCode QuerySize(DeviceMemory*& object, uint64_t* out) const { return m_common.QuerySize(object, out); }
    ErrorCode Map(DeviceMemory*& object, uint64_t offset, uint64_t size, void** out) const
    {
        return m_common.Map(object, offset, size, out);
    }
    void UnMap(DeviceMemory*& object) const { m_common.UnMap(object); }
    void SyncToGpu(DeviceMemory*& object, uint64_t offset, uint64_t size) const
    {
        m_common.SyncToGpu(object, offset, size);
    }
    void SyncToCpu(DeviceMemory*& object, uint64_t offset, uint64_t size) const
    {
        m_common.SyncToCpu(object, offset, size);
    }
    void* Import(int32_t fd, uint64_t size, uint64_t flags) const { return m_common.Import(fd, size, flags); }
    void Reset(const void* chunk) const { m_common.Reset(chunk); }
    // An overload for imported chunks. It is told apart from the ordinary Alloc by its first
    // argument and takes no info, so the object always comes from the device's host allocator.
    ErrorCode Alloc(void* chunk, uint64_t offset, uint64_t size, DeviceMemory*& out) const
    {
        return m_common.Alloc(chunk, offset, size, out);
    }
    ErrorCode AllocateGraphicsHwBuf(const VkMemoryAllocateInfo* info, DeviceMemory*& out) const
    {
        return m_common.AllocateGraphicsHwBuf(info, out);
    }
    void DestroyGraphicsHwBuf(const GraphicBuffer* buffer) const { m_common.DestroyGraphicsHwBuf(buffer); }
    ErrorCode BindSparse(DeviceMemory& sparse, uint64_t offset, uint64_t size, DeviceMemory& backing,
                         uint64_t backingOffset) const
    {
        return m_common.BindSparse(sparse, offset, size, backing, backingOffset);
    }
    ErrorCode UnBindSparse(DeviceMemory& sparse, uint64_t offset, uint64_t size) const
    {
        return m_common.UnBindSparse(sparse, offset, size);
    }
    ErrorCode AdjustMemAttr(DeviceMemory& object, DevMemAttrOper operation) const
    {
        return m_common.AdjustMemAttr(object, operation);
    }
    ErrorCode AdjustPgidAttr(uint32_t a, uint32_t b) const { return m_common.AdjustPgidAttr(a, b); }
    uint32_t UpdatePolicy(uint64_t gpuAddress, uint64_t size, uint32_t a, uint32_t b) const
    {
        return m_common.UpdatePolicy(gpuAddress, size, a, b);
    }
    static bool IsMemTypeCoherent(DevMemTypes type) { return DevMemAllocatorCommon::IsMemTypeCoherent(type); }
    void ClearMemoryPool() { m_common.ClearMemoryPool(); }
    void RirarDumpMemory() const { m_common.RirarDumpMemory(); }
    Base::BaseContext* GetBaseContext() const { return m_common.GetBaseContext(); }
    Mmngr::DevMemRegionContext* GetDevMemCtx() const { return m_common.GetDevMemCtx(); }
    // Gives access to the members that have no forwarding call here, such as the pool.
    DevMemAllocatorCommon& GetCommon() { return m_common; }

private:
    // Held by value, so destroying this object also tears down the pool and the other parts.
    DevMemAllocatorCommon m_common;
};

}  // namespace Core

#endif
