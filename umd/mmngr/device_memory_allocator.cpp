/*
 * Turns memory requests into device-memory objects and undoes that again, with a static table that
 * gives each device type its allocator kind, kernel flags and map mode. A request first settles
 * its final type, then goes by the kind in that type's row to the calling thread's heap or
 * growable allocator or to a region of its own. Some types come back pending and get their memory
 * later through DeferAllocMemory, under the object's own mutex. Shareable memory takes another
 * path: a buffer record, an imported chunk, then an object carved from that chunk. Free picks its
 * path from the type stored in the object, so whatever changes the type must do so before the
 * memory is obtained. InitInternal has to succeed before any allocation.
 */
#include "umd/mmngr/device_memory_allocator.h"

#include "umd/mmngr/external_allocator.h"
#include "umd/mmngr/graphic_buffer_allocator.h"
#include "umd/mmngr/mmngr_histogram.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/utils/core/ext_struct.h"

namespace Core {

KREL_EXT_STRUCT_TYPE(VkExportMemoryAllocateInfo, VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO);

namespace {

using Mmngr::AllocatorParam;
using Mmngr::MemoryInfo;

// The kind in a row decides both how DoAllocation obtains the memory and how Free returns it, so
// the two must agree on every row.
constexpr uint8_t HEAP = Mmngr::ALLOCATOR_HEAP;
constexpr uint8_t GROWABLE = Mmngr::ALLOCATOR_GROWABLE;
constexpr uint8_t BYPASS = Mmngr::ALLOCATOR_BYPASS;

// Rows: kind, index, {type, kernel properties, kernel attribute flags}, map
// mode, heap granule order.  Rows 18-27 are the policy's, copied in at load.
AllocatorParam g_devAllocatorParam[DEV_MEM_TYPE_DEVICE_COUNT] = {
    {HEAP, 0, MemoryInfo{DEV_MEM_TYPE_COHERENT, 2, 0xb3}, 3, 12, 0},
    {HEAP, 0, MemoryInfo{DEV_MEM_TYPE_CACHED, 2, 0xb7}, 7, 12, 0},
    {HEAP, 0, MemoryInfo{DEV_MEM_TYPE_CACHED_ALT, 2, 0xb7}, 7, 12, 0},
    {HEAP, 0, MemoryInfo{DEV_MEM_TYPE_LARGE_PAGE, 4, 0x33}, 3, 21, 0},
    {HEAP, 0, MemoryInfo{DEV_MEM_TYPE_INTERNAL, 3, 0xb7}, 7, 12, 0},
    {HEAP, 0, MemoryInfo{DEV_MEM_TYPE_SHADER_CODE, 3, 0xd7}, 7, 12, 0},
    {HEAP, 0, MemoryInfo{DEV_MEM_TYPE_INTERNAL_COHERENT, 3, 0xb3}, 7, 12, 0},
    {HEAP, 0, MemoryInfo{DEV_MEM_TYPE_INTERNAL_UNCACHED, 3, 0x33}, 7, 12, 0},
    {HEAP, 0, MemoryInfo{DEV_MEM_TYPE_INTERNAL_GPU_ONLY, 2, 0xb0}, 0, 12, 0},
    {HEAP, 0, MemoryInfo{DEV_MEM_TYPE_COHERENT_ALT, 2, 0xb3}, 3, 12, 0},
    {HEAP, 0, MemoryInfo{DEV_MEM_TYPE_UNCACHED, 2, 0x33}, 3, 12, 0},
    {HEAP, 0, MemoryInfo{DEV_MEM_TYPE_GPU_WRITTEN, 2, 0x33}, 7, 12, 0},
    {GROWABLE, 0, MemoryInfo{DEV_MEM_TYPE_LAZY, 2, 0x1b0}, 0, 0, 0},
    {GROWABLE, 0, MemoryInfo{DEV_MEM_TYPE_GROWABLE, 2, 0x1b0}, 0, 0, 0},
    {BYPASS, 0, MemoryInfo{DEV_MEM_TYPE_SPARSE, 6, 0xb0}, 0, 0, 0},
    {BYPASS, 0, MemoryInfo{DEV_MEM_TYPE_SPARSE_ALT, 6, 0x30}, 0, 0, 0},
    {BYPASS, 0, MemoryInfo{DEV_MEM_TYPE_REPLAY, 5, 0xb3}, 7, 0, 0},
    {HEAP, 0, MemoryInfo{DEV_MEM_TYPE_PROTECTED, 2, 0x2b0}, 0, 12, 0},
};

// Defined after the table so that, within this file, the table is initialised first and cannot
// overwrite the copied rows. The comma expression exists only to run the copy during static
// initialisation.
const bool g_devAllocatorParamPatched = (PatchDevAllocatorParam(), true);

// Flags for importing a shareable buffer, passed to Import in place of a table row's flags. The
// protected set is used when the requested memory type index maps to DEV_MEM_TYPE_PROTECTED.
constexpr uint64_t IMPORT_FLAGS_PROTECTED = 0x230;
constexpr uint64_t IMPORT_FLAGS = 0x33;
// The single attribute bit that AdjustMemAttr sets or clears. With it 0x33 becomes 0xb3; without
// it 0xb7 becomes 0x37.
constexpr uint64_t FLAG_CPU_CACHED_TOGGLE = 0x80;
// DeferAllocMemory reads the upper half of replayAddress as the resource kind: 0x0000000500001000
// gives kind 5.
constexpr uint32_t RESOURCE_KIND_SHIFT = 32;

// Indexes by type with no check, so the caller must have ruled out types from
// DEV_MEM_TYPE_DEVICE_COUNT up. It works only while the order of the rows matches the numeric
// values of the types.
const AllocatorParam& Row(DevMemTypes type)
{
    return g_devAllocatorParam[type];
}

}  // namespace

// Hands out the table itself, not a copy. The pool built in InitInternal receives this pointer.
const Mmngr::AllocatorParam* GetDevAllocatorParam()
{
    (void)g_devAllocatorParamPatched;
    return g_devAllocatorParam;
}

void PatchDevAllocatorParam()
{
    // With the first policy row at 18 and 28 rows in all, ten rows are open to the policy. That
    // room is the destination limit given to memcpy_s, which refuses a larger source instead of
    // writing past the table. A shorter source leaves the last rows as they were.
    constexpr uint32_t first = DEV_MEM_TYPE_SC_INTERNAL;
    constexpr uint32_t rows = DEV_MEM_TYPE_DEVICE_COUNT - first;
    (void)memcpy_s(&g_devAllocatorParam[first], rows * sizeof(AllocatorParam),
                   SysCachePolicyInternal::GetDevSysCacheAllocatorParam(),
                   SysCachePolicyInternal::GetDevSysCacheAllocatorCount() * sizeof(AllocatorParam));
}

// HistogramAdd and HistogramSub pass the channel on without a check, so the bound is enforced here
// at compile time for the compute mode.
static_assert(HistogramChannel(ApiMode::COMPUTE) < Mmngr::HISTOGRAM_CHANNELS);

DevMemAllocatorCommon::DevMemAllocatorCommon(ApiMode apiMode) : m_apiMode(apiMode) {}

// Does nothing to the parts unless InitInternal has stored a host allocator, since they were all
// created through it. The backend and region context are borrowed and stay untouched.
DevMemAllocatorCommon::~DevMemAllocatorCommon()
{
    if (m_hostAllocator != nullptr) {
        if (m_externalAllocator != nullptr) {
            // The external allocator must shut down its own state before the host allocator
            // deletes it.
            m_externalAllocator->Terminate();
            m_hostAllocator->DeleteObject(m_externalAllocator);
        }
        m_hostAllocator->DeleteObject(m_pool);
        m_hostAllocator->DeleteObject(m_graphicBufferAllocator);
    }
    m_externalAllocator = nullptr;
    m_pool = nullptr;
    m_graphicBufferAllocator = nullptr;
    m_hostAllocator = nullptr;
}

// Builds the parts in order and stops at the first that cannot be made. Parts already built stay
// in their members, and the destructor releases them, so a failed call needs no unwinding here.
ErrorCode DevMemAllocatorCommon::InitInternal(HostMemAllocator& allocator, Base::BaseContext* context,
                                              Mmngr::DevMemBackend* backend,
                                              Mmngr::DevMemRegionContext* regionContext)
{
    // Stored before any check, because the destructor relies on it to release a half-built
    // allocator.
    m_hostAllocator = &allocator;
    m_baseContext = context;
    // A missing backend or region context is reported with the same code as a lack of host memory,
    // so callers cannot tell the two apart.
    if (backend == nullptr || regionContext == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    m_devMemBackend = backend;
    m_regionContext = regionContext;
    // The pool gets one slot per table row, and later lookups pass the type as the slot number.
    m_pool = allocator.NewObject<Mmngr::DevMemAllocatorPool>(regionContext, GetDevAllocatorParam(),
                                                             uint64_t{DEV_MEM_TYPE_DEVICE_COUNT});
    if (m_pool == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    m_externalAllocator = allocator.NewObject<Mmngr::ExternalAllocator>(regionContext);
    if (m_externalAllocator == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    (void)m_externalAllocator->Init();
    m_graphicBufferAllocator = allocator.NewObject<GraphicBufferAllocator>(allocator, -1);
    if (m_graphicBufferAllocator == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    return EC_SUCCESS;
}

// A type counts as coherent if either the class table or the system-cache policy says so; the
// policy is asked because its types have rows of their own.
bool DevMemAllocatorCommon::IsMemTypeCoherent(DevMemTypes type)
{
    return IsMemTypeOfClass(type, DEV_MEM_CLASS_COHERENT) || SysCachePolicyInternal::IsMemTypeCoherent(type);
}

// A request may bring its own host allocator for the object, with the device's as the fallback.
// Free repeats this choice, so it must be given an info that leads to the allocator that made the
// object.
const HostMemAllocator* DevMemAllocatorCommon::ChooseHostAllocator(const DevMemAllocInfo* info) const
{
    if (info != nullptr && info->hostAllocator != nullptr) {
        return info->hostAllocator;
    }
    return m_hostAllocator;
}

// Counting is optional: without a histogram, or with a usage outside the known range, the call
// quietly does nothing.
void DevMemAllocatorCommon::HistogramAdd(uint64_t size, uint32_t usage) const
{
    Mmngr::ContextMemoryHistogram* histogram = Mmngr::GetContextMemoryHistogram();
    if (histogram != nullptr && usage < Mmngr::MEM_USAGE_COUNT) {
        histogram->HistogramAdd(size, static_cast<Mmngr::MemoryUsageType>(usage), HistogramChannel(m_apiMode));
    }
}

// Applies the same conditions as HistogramAdd, so a usage that was skipped when added is skipped
// here too.
void DevMemAllocatorCommon::HistogramSub(uint64_t size, uint32_t usage) const
{
    Mmngr::ContextMemoryHistogram* histogram = Mmngr::GetContextMemoryHistogram();
    if (histogram != nullptr && usage < Mmngr::MEM_USAGE_COUNT) {
        histogram->HistogramSub(size, static_cast<Mmngr::MemoryUsageType>(usage), HistogramChannel(m_apiMode));
    }
}

ErrorCode DevMemAllocatorCommon::Alloc(DevMemTypes type, uint64_t size, uint32_t alignment, DeviceMemory*& out,
                                       const DevMemAllocInfo* info) const
{
    return AllocInternal(type, size, alignment, out, info);
}

// Settles the type, then either leaves the object pending or backs it at once. The output is null
// after every failure. The range check looks at the requested type, before replay or system-cache
// handling may replace it.
ErrorCode DevMemAllocatorCommon::AllocInternal(DevMemTypes type, uint64_t size, uint32_t alignment,
                                               DeviceMemory*& out, const DevMemAllocInfo* info) const
{
    const HostMemAllocator* host = ChooseHostAllocator(info);
    out = nullptr;
    // No row, no memory: the kernel types and imported or command memory
    // are never allocated here.
    if (type >= DEV_MEM_TYPE_DEVICE_COUNT) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "type(%u) is out-of-bounds", type);
    }
    // An object is pending while its backing has size 0: a backed empty
    // allocation would pass for pending, and its block would never be freed.
    if (size == 0) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "type(%u) alloc size is 0", type);
    }
    if (host == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    DeviceMemory* object = host->NewObject<DeviceMemory>();
    if (object == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    out = object;
    // Passed to IsMemTypeDeferAlloc, which may set it. The process-group attribute is then changed
    // only after the memory has been obtained, and never for a replay request, which skips that
    // call.
    bool pgidRequest = false;
    if (info != nullptr && info->replay != 0) {
        // Replay wins over everything else: the requested type is dropped, and the request is
        // neither deferred nor moved to a system-cache type.
        type = DEV_MEM_TYPE_REPLAY;
    } else {
        if (IsMemTypeDeferAlloc(type, info, pgidRequest)) {
            // The object leaves with its size, alignment and type but no memory, map mode or
            // histogram entry. DeferAllocMemory supplies those at first use from the values stored
            // here.
            object->Init(type, size, alignment, IsMemTypeCoherent(type));
            return EC_SUCCESS;
        }
        // A type that already belongs to the system cache is kept; only an ordinary one is
        // translated, so the translation is not applied twice.
        if (!IsSysCacheMemType(type) && info != nullptr && info->sysCache != 0) {
            type = GetInternalSystemCacheType(type);
        }
    }
    if (DoAllocation(type, size, alignment, *object, info) != 0) {
        host->DeleteObject(object);
        out = nullptr;
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    // Uses the final type, so a replay request gets the replay row's mode 7 whatever type was
    // asked for.
    object->SetMapMode(Row(type).mapMode);
    object->Init(type, size, alignment, IsMemTypeCoherent(type));
    if (IsHistogramCountedMemType(type)) {
        // Without an info the usage counts as 0. Free reads the usage from its own info, so both
        // calls need the same one for the histogram to balance.
        HistogramAdd(size, info != nullptr ? info->usageType : 0);
    }
    if (pgidRequest && info != nullptr) {
        (void)AdjustPgidAttr(info->pgid0, info->pgid1);
    }
    return EC_SUCCESS;
}

// Chooses the allocation path for a type already checked against the table. A kind that fits no
// branch ends in EC_FAILURE, which AllocInternal reports as a lack of device memory.
ErrorCode DevMemAllocatorCommon::DoAllocation(DevMemTypes type, uint64_t size, uint32_t alignment,
                                              DeviceMemory& object, const DevMemAllocInfo* info) const
{
    // Heaps take alignment as a power of two: 4096 becomes order 12, and 2 MiB becomes order 21.
    uint32_t order = Mmngr::Log2(alignment);
    // Tested before the kind, because the protected row is also a HEAP row and would otherwise
    // take the ordinary heap path with the table's type.
    if (type == DEV_MEM_TYPE_PROTECTED) {
        return AllocateProtectedMem(size, order, object);
    }
    const AllocatorParam& row = Row(type);
    if (row.kind == HEAP) {
        return AllocateHeapMem(type, size, order, object);
    }
    if (row.kind == GROWABLE) {
        return AllocateGrowableMem(type, size, object);
    }
    if (row.kind == BYPASS && type == DEV_MEM_TYPE_REPLAY) {
        // A replay without an info asks for address 0, the same value sparse memory passes when it
        // has no address to request.
        return AllocateReplayMem(type, size, object, info != nullptr ? info->replayAddress : 0);
    }
    if (row.kind == BYPASS && IsSparseMemType(type)) {
        return AllocateSparseMem(type, size, object);
    }
    return EC_FAILURE;
}

ErrorCode DevMemAllocatorCommon::AllocateHeapMem(DevMemTypes type, uint64_t size, uint32_t order,
                                                 DeviceMemory& object) const
{
    // Each thread has its own heap per type, found through the pool. A null result means this
    // thread has none for the type, and the allocation fails; freeing copes with that case
    // differently.
    Heap* heap = static_cast<Heap*>(m_pool->GetTlsAllocator(static_cast<uint8_t>(type), 0));
    if (heap == nullptr) {
        return EC_FAILURE;
    }
    return heap->Allocate(object.GetHandle(), size, order);
}

// Takes no alignment, so the value stored in the object has no influence on where growable memory
// is placed.
ErrorCode DevMemAllocatorCommon::AllocateGrowableMem(DevMemTypes type, uint64_t size, DeviceMemory& object) const
{
    Growable* growable = static_cast<Growable*>(m_pool->GetTlsAllocator(static_cast<uint8_t>(type), 0));
    if (growable == nullptr) {
        return EC_FAILURE;
    }
    return growable->Allocate(object.GetHandle(), size, size);
}

// Gives the object a whole region from the region context, without a heap or growable allocator in
// between. Properties and flags come straight from the type's row.
ErrorCode DevMemAllocatorCommon::AllocateBypassMem(DevMemTypes type, uint64_t size, DeviceMemory& object,
                                                   uint64_t address) const
{
    const AllocatorParam& row = Row(type);
    Mmngr::MemoryRegion* region = m_regionContext->BypassAllocate(static_cast<uint8_t>(type),
                                                                  row.memInfo.properties, row.memInfo.flags, size,
                                                                  address);
    if (region == nullptr) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    Mmngr::MemoryHandle& handle = object.GetHandle();
    // Cleared first so that nothing from an earlier use survives. The object starts exactly at the
    // region's base, which is why BindSparse may add its offset to that base.
    handle = Mmngr::MemoryHandle();
    handle.gpuAddr = region->baseAddr;
    handle.size = size;
    handle.region = region;
    handle.context = m_regionContext;
    return EC_SUCCESS;
}

ErrorCode DevMemAllocatorCommon::AllocateReplayMem(DevMemTypes type, uint64_t size, DeviceMemory& object,
                                                   uint64_t address) const
{
    if (type == DEV_MEM_TYPE_LAZY || type == DEV_MEM_TYPE_PROTECTED) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    return AllocateBypassMem(type, size, object, address);
}

ErrorCode DevMemAllocatorCommon::AllocateSparseMem(DevMemTypes type, uint64_t size, DeviceMemory& object) const
{
    return AllocateBypassMem(type, size, object, 0);
}

// The backend, not the table, names the heap that serves protected memory.
ErrorCode DevMemAllocatorCommon::AllocateProtectedMem(uint64_t size, uint32_t order, DeviceMemory& object) const
{
    uint32_t type = m_devMemBackend->GetProtectBackend().GetMemoryType();
    return AllocateHeapMem(type, size, order, object);
}

// Gives a pending object its memory, once, however many first uses arrive together. The object
// mutex covers both the check and the allocation; checking outside it would let two threads each
// allocate a block. Free does not take this mutex, so no first use may still be running when the
// object is freed.
ErrorCode DevMemAllocatorCommon::DeferAllocMemory(DeviceMemory*& object, const DevMemAllocInfo* info) const
{
    if (object == nullptr) {
        return EC_FAILURE;
    }
    std::lock_guard<std::mutex> guard(object->BackingMutex());
    if (!object->isPending()) {
        return EC_SUCCESS;   // another first use backed it meanwhile
    }
    if (info != nullptr && info->sysCache != 0) {
        // The type is switched before the memory is obtained, since the row, the map mode and the
        // later release all follow the stored type.
        object->SetMemType(GetResourceSystemCacheType(
            object->GetMemType(), static_cast<uint32_t>(info->replayAddress >> RESOURCE_KIND_SHIFT)));
    }
    const ErrorCode ret = DeferAllocMemoryInternal(*object, info);
    if (ret != 0 && object->GetMemType() == DEV_MEM_TYPE_LARGE_PAGE) {
        // No 2 MiB pages to be had: ordinary pages serve as well.
        object->SetMemType(DEV_MEM_TYPE_COHERENT);
        // The changed type stays in the object, so Free returns the block to the coherent heap it
        // came from. Size and alignment are kept from the original request.
        return DeferAllocMemoryInternal(*object, info);
    }
    return ret;
}

// Does the allocation from the values stored in the object; the caller holds its mutex. Only HEAP
// and GROWABLE rows can be backed this way: for a BYPASS row the result keeps its starting value 1
// and the call reports a lack of device memory.
ErrorCode DevMemAllocatorCommon::DeferAllocMemoryInternal(DeviceMemory& object, const DevMemAllocInfo* info) const
{
    DevMemTypes type = object.GetMemType();
    uint64_t size = object.GetAllocationSize();
    uint64_t alignment = object.GetAlignmentSize();
    if (type >= DEV_MEM_TYPE_DEVICE_COUNT) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "type(%u) is out-of-bounds", type);
    }
    uint32_t order = Mmngr::Log2(static_cast<uint32_t>(alignment));
    const AllocatorParam& row = Row(type);
    uint32_t ret = 1;
    if (row.kind == HEAP) {
        ret = AllocateHeapMem(type, size, order, object);
    } else if (row.kind == GROWABLE) {
        ret = AllocateGrowableMem(type, size, object);
    }
    if (ret != 0) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    // AllocInternal returned before setting the mode for a deferred object, so it is set here from
    // the type that was really used.
    object.SetMapMode(row.mapMode);
    if (IsHistogramCountedMemType(type)) {
        HistogramAdd(size, info != nullptr ? info->usageType : 0);
    }
    return EC_SUCCESS;
}

// Returns the block through the calling thread's heap, which need not be the heap that handed it
// out.
void DevMemAllocatorCommon::FreeHeapMem(DevMemTypes type, DeviceMemory& object) const
{
    Mmngr::MemoryHandle& handle = object.GetHandle();
    Heap* heap = static_cast<Heap*>(m_pool->GetTlsAllocator(static_cast<uint8_t>(type), 0));
    if (heap != nullptr) {
        heap->Free(handle);
        return;
    }
    // Without a heap of its own the calling thread still follows the owner's
    // cross-thread rule: a live owner takes the block back itself, an exited
    // owner's block is released now, not when a thread inherits its slot.
    using HeapInternal = Mmngr::HeapAllocatorInternal<Mmngr::DevMemRegionContext, Mmngr::MmngrMetadata>;
    // The handle remembers the allocator and block it came from, which is enough to return the
    // block without a heap on this thread.
    auto* owner = static_cast<HeapInternal*>(handle.allocator);
    if (owner != nullptr && handle.block != nullptr) {
        HeapInternal::FreeToOwner(owner, static_cast<Mmngr::HeapBlock*>(handle.block));
    }
}

// The growable counterpart of FreeHeapMem; here the handle's block is a chunk.
void DevMemAllocatorCommon::FreeGrowableMem(DevMemTypes type, DeviceMemory& object) const
{
    Mmngr::MemoryHandle& handle = object.GetHandle();
    Growable* growable = static_cast<Growable*>(m_pool->GetTlsAllocator(static_cast<uint8_t>(type), 0));
    if (growable != nullptr) {
        growable->Free(handle);
        return;
    }
    // As for heap blocks: the owner's cross-thread rule, not a region kept
    // until the device goes.
    using GrowableInternal = Mmngr::GrowableAllocatorInternal<Mmngr::DevMemRegionContext, Mmngr::MmngrMetadata>;
    auto* owner = static_cast<GrowableInternal*>(handle.allocator);
    if (owner != nullptr && handle.block != nullptr) {
        GrowableInternal::GrowableFreeToOwner(owner, static_cast<Mmngr::GrowableChunk*>(handle.block));
    }
}

// A bypass object owns its region alone, so the whole region goes back at once.
void DevMemAllocatorCommon::FreeBypassMem(DeviceMemory& object) const
{
    m_regionContext->BypassFree(object.GetHandle().region);
}

void DevMemAllocatorCommon::FreeProtectedMem(DeviceMemory& object) const
{
    FreeHeapMem(DEV_MEM_TYPE_PROTECTED, object);
}

// Releases the mapping, the memory and then the object. The caller must not use the object
// afterwards.
void DevMemAllocatorCommon::Free(DeviceMemory& object, const DevMemAllocInfo* info) const
{
    const HostMemAllocator* host = ChooseHostAllocator(info);
    // Comes first, while the memory behind the mapping still exists, and for every type, so no
    // branch below has to deal with a mapping.
    object.DeviceMemImplicitUnmap();
    if (object.isPending()) {
        // A pending object was never backed or counted, so only the host object has to go.
        host->DeleteObject(&object);
        return;
    }
    DevMemTypes type = object.GetMemType();
    if (type == DEV_MEM_TYPE_EXTERNAL) {
        // Imported memory is counted under a fixed usage, matching the chunk form of Alloc, so the
        // info's usage is ignored here.
        HistogramSub(object.GetSize(), Mmngr::MEM_USAGE_EXTERNAL);
        m_externalAllocator->Free(object.GetHandle());
        // Set only for objects made by AllocateGraphicsHwBuf. For an object carved from a chunk
        // the caller imported, the chunk stays and the caller must give it back with Reset.
        if (object.GetExternalHnd() != nullptr) {
            DestroyGraphicsHwBuf(object.GetExternalHnd());
            object.SetExternalHnd(nullptr);
        }
        host->DeleteObject(&object);
        return;
    }
    if (type >= DEV_MEM_TYPE_DEVICE_COUNT) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "memType(%u) is out-of-bounds", type);
        return;
    }
    if (IsHistogramCountedMemType(type)) {
        HistogramSub(object.GetSize(), info != nullptr ? info->usageType : 0);
    }
    if (type == DEV_MEM_TYPE_PROTECTED) {
        FreeProtectedMem(object);
        host->DeleteObject(&object);
        return;
    }
    // The policy update needs the object's address and size, so it runs while the range still
    // belongs to the object. After the switch below the block could already serve another
    // allocation.
    if (IsResourceSysCacheMemType(type) &&
        SysCachePolicyInternal::UpdatePolicy(m_baseContext, object.GetGpuAddr(), object.GetSize(), 0, 0) != 0) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "memType(%u) UpdatePolicy failed", type);
        return;
    }
    switch (Row(type).kind) {
        case HEAP:
            FreeHeapMem(type, object);
            break;
        case GROWABLE:
            FreeGrowableMem(type, object);
            break;
        case BYPASS:
            FreeBypassMem(object);
            break;
        default:
            break;
    }
    // The handle lives inside the object, so the object can go only after its memory has been
    // returned.
    host->DeleteObject(&object);
}

// Answers only for growable memory that already has its backing; a null argument, another type or
// a pending object gives EC_FAILURE. The answer comes from the calling thread's growable
// allocator.
ErrorCode DevMemAllocatorCommon::QuerySize(DeviceMemory*& object, uint64_t* out) const
{
    if (object == nullptr || out == nullptr || !IsGrowableMemType(object->GetMemType()) ||
        object->GetMemType() >= DEV_MEM_TYPE_DEVICE_COUNT || object->isPending()) {
        return EC_FAILURE;
    }
    Growable* growable =
        static_cast<Growable*>(m_pool->GetTlsAllocator(static_cast<uint8_t>(object->GetMemType()), 0));
    if (growable == nullptr) {
        return EC_FAILURE;
    }
    return growable->QuerySize(object->GetHandle(), *out);
}

// Uses the object's built-in mapping, so a second Map without an UnMap fails. The output is
// written only on success. This call does not back pending memory; that is the job of
// DeferAllocMemory.
ErrorCode DevMemAllocatorCommon::Map(DeviceMemory*& object, uint64_t offset, uint64_t size, void** out) const
{
    DevMemTypes type = object->GetMemType();
    uint64_t mode = 0;
    if (type == DEV_MEM_TYPE_EXTERNAL) {
        // External memory has no table row, so its mode is fixed here to the same 3 that the chunk
        // form of Alloc stores in the object.
        mode = 3;
    } else if (type >= DEV_MEM_TYPE_DEVICE_COUNT) {
        return EC_MEMORY_MAP_FAILED;
    } else {
        mode = Row(type).mapMode;
    }
    void* address = object->DeviceMemMap(offset, size, mode);
    if (address == nullptr) {
        return EC_MEMORY_MAP_FAILED;
    }
    *out = address;
    return EC_SUCCESS;
}

void DevMemAllocatorCommon::UnMap(DeviceMemory*& object) const
{
    object->DeviceMemUnmap();
}

void DevMemAllocatorCommon::SyncToGpu(DeviceMemory*& object, uint64_t offset, uint64_t size) const
{
    object->DeviceMemSyncToGpu(offset, size);
}

void DevMemAllocatorCommon::SyncToCpu(DeviceMemory*& object, uint64_t offset, uint64_t size) const
{
    object->DeviceMemSyncToCpu(offset, size);
}

// Imports the descriptor as a chunk from which objects can then be carved. Null means the import
// failed; otherwise the chunk has to be given back with Reset.
void* DevMemAllocatorCommon::Import(int32_t fd, uint64_t size, uint64_t flags) const
{
    return m_externalAllocator->ImportMem(fd, size, flags);
}

// Ends an import and accepts null. Objects carved from the chunk must be freed first, the order
// Free itself follows.
void DevMemAllocatorCommon::Reset(const void* chunk) const
{
    if (chunk != nullptr) {
        m_externalAllocator->DeImportMem(const_cast<void*>(chunk));
    }
}

// Makes an object over part of an imported chunk, starting at the given offset. The chunk is not
// taken over: on failure it is still the caller's to reset, as AllocateGraphicsHwBuf does.
ErrorCode DevMemAllocatorCommon::Alloc(void* chunk, uint64_t offset, uint64_t size, DeviceMemory*& out) const
{
    DeviceMemory* object = m_hostAllocator->NewObject<DeviceMemory>();
    if (object == nullptr) {
        out = nullptr;
        return EC_OUT_OF_HOST_MEMORY;
    }
    if (m_externalAllocator->PartitionMem(offset, size, object->GetHandle(), chunk) != 0) {
        m_hostAllocator->DeleteObject(object);
        out = nullptr;
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    object->SetMapMode(3);
    // The type is what later sends Free and Map down their external branches. No alignment is
    // recorded, and the object is marked as not coherent.
    object->Init(DEV_MEM_TYPE_EXTERNAL, size, 0, false);
    HistogramAdd(size, Mmngr::MEM_USAGE_EXTERNAL);
    out = object;
    return EC_SUCCESS;
}

void DevMemAllocatorCommon::DropDrmBuffer(void* record, const VkMemoryAllocateInfo& info) const
{
    if (FindExtStruct<VkExportMemoryAllocateInfo>(info.pNext) == nullptr) {
        // Without an export request the descriptor is treated as imported. Replacing it with -1
        // hides it from the destroy call that follows, which would otherwise find it in the
        // record.
        static_cast<DrmBuffer*>(record)->bufferFd = -1;
    }
    m_graphicBufferAllocator->DestroyGraphicHwBuffer(record);
}

// Creates or imports a buffer, imports its descriptor as a chunk, carves one object over the whole
// chunk and ties them together. Each step that fails undoes the earlier ones in reverse order, and
// the output stays null until all have succeeded.
ErrorCode DevMemAllocatorCommon::AllocateGraphicsHwBuf(const VkMemoryAllocateInfo* info, DeviceMemory*& out) const
{
    out = nullptr;
    // The index is used below to look up the device type, so it is checked before anything is
    // created.
    if (info == nullptr || info->memoryTypeIndex >= DEV_MEM_TYPE_INDEX_COUNT) {
        return EC_FAILURE;
    }
    int fd = -1;
    uint64_t size = 0;
    void* record = nullptr;
    ErrorCode ret = m_graphicBufferAllocator->CreateGraphicsHwBuf(*info, fd, size, record);
    if (ret != 0) {
        return ret;
    }
    DevMemTypes type = DEV_MEM_TYPE_OF_INDEX[info->memoryTypeIndex];
    uint64_t flags = type == DEV_MEM_TYPE_PROTECTED ? IMPORT_FLAGS_PROTECTED : IMPORT_FLAGS;
    void* chunk = Import(fd, size, flags);
    if (chunk == nullptr) {
        DropDrmBuffer(record, *info);
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    DeviceMemory* object = nullptr;
    // The object covers the size reported for the buffer, not the size in the application's
    // request.
    ret = Alloc(chunk, 0, size, object);
    if (ret != 0) {
        Reset(chunk);
        DropDrmBuffer(record, *info);
        return ret;
    }
    GraphicBuffer* buffer = m_hostAllocator->NewObject<GraphicBuffer>(GraphicBuffer{record, chunk});
    if (buffer == nullptr) {
        // The external handle is not set yet, so this Free releases only the object and its part
        // of the chunk. The chunk and the record are therefore released by hand afterwards.
        Free(*object, nullptr);
        Reset(chunk);
        DropDrmBuffer(record, *info);
        return EC_OUT_OF_HOST_MEMORY;
    }
    object->SetExternalHnd(buffer);
    object->SetFd(fd);
    out = object;
    return EC_SUCCESS;
}

// Undoes the import before destroying the buffer record it was made from, then deletes the link.
// The link is always made with the device's host allocator, so that one deletes it, whatever
// allocator the caller of Free chose.
void DevMemAllocatorCommon::DestroyGraphicsHwBuf(const GraphicBuffer* buffer) const
{
    if (buffer == nullptr) {
        return;
    }
    Reset(buffer->chunk);
    m_graphicBufferAllocator->DestroyGraphicHwBuffer(buffer->drmBuffer);
    m_hostAllocator->DeleteObject(const_cast<GraphicBuffer*>(buffer));
}

// Maps part of the backing memory into a sparse object's address range. Both objects must already
// have a region, so a pending backing has to go through DeferAllocMemory first. The backend counts
// in pages, and a size that comes to no pages is refused.
ErrorCode DevMemAllocatorCommon::BindSparse(DeviceMemory& sparse, uint64_t offset, uint64_t size,
                                            DeviceMemory& backing, uint64_t backingOffset) const
{
    const Mmngr::MemoryHandle& s = sparse.GetHandle();
    const Mmngr::MemoryHandle& b = backing.GetHandle();
    if (s.region == nullptr || b.region == nullptr) {
        return EC_FAILURE;
    }
    uint64_t aligned = 0;
    uint64_t pages = Mmngr::MmngrUtils::AlignSizeToPages(size, aligned, Mmngr::PAGE_SHIFT);
    if (pages == 0) {
        return EC_FAILURE;
    }
    // The backing may sit inside a shared region, so its distance from the base is added back.
    // With a base of 0x100000, an address of 0x103000 and a backing offset of 0x1000, the distance
    // is 0x3000 and the bound address is 0x104000.
    uint64_t inRegion = b.gpuAddr - b.region->baseAddr;
    if (m_devMemBackend->BindSparseMemory(s.region->baseAddr + offset, b.region->baseAddr + inRegion + backingOffset,
                                          pages) != 0) {
        return EC_FAILURE;
    }
    return EC_SUCCESS;
}

// Works out the page count exactly as BindSparse does, so the same offset and size undo a bind.
// The backing is not needed.
ErrorCode DevMemAllocatorCommon::UnBindSparse(DeviceMemory& sparse, uint64_t offset, uint64_t size) const
{
    const Mmngr::MemoryHandle& s = sparse.GetHandle();
    if (s.region == nullptr) {
        return EC_FAILURE;
    }
    uint64_t aligned = 0;
    uint64_t pages = Mmngr::MmngrUtils::AlignSizeToPages(size, aligned, Mmngr::PAGE_SHIFT);
    if (pages == 0) {
        return EC_FAILURE;
    }
    if (m_devMemBackend->UnbindSparseMemory(s.region->baseAddr + offset, pages) != 0) {
        return EC_FAILURE;
    }
    return EC_SUCCESS;
}

// Starts from the flags in the type's row and not from the current state, so repeated calls do not
// add up: for a coherent row with 0xb3, setting gives 0xb3 and clearing gives 0x33.
ErrorCode DevMemAllocatorCommon::AdjustMemAttr(DeviceMemory& object, DevMemAttrOper operation) const
{
    DevMemTypes type = object.GetMemType();
    if (type >= DEV_MEM_TYPE_DEVICE_COUNT || object.GetHandle().region == nullptr) {
        return EC_FAILURE;
    }
    uint64_t flags = Row(type).memInfo.flags;
    if (operation == DEV_MEM_ATTR_SET) {
        flags |= FLAG_CPU_CACHED_TOGGLE;
    } else if (operation == DEV_MEM_ATTR_CLEAR) {
        flags &= ~FLAG_CPU_CACHED_TOGGLE;
    } else {
        return EC_FAILURE;
    }
    // The backend is given the base of the region, not the object's own address, so the change is
    // not confined to one block of a shared region.
    if (m_devMemBackend->ChangeMemoryAttribute(object.GetHandle().region->baseAddr, flags) != 0) {
        return EC_FAILURE;
    }
    return EC_SUCCESS;
}

// Passes both values to the backend unchanged. AllocInternal ignores the result, so a failure here
// does not fail the allocation.
ErrorCode DevMemAllocatorCommon::AdjustPgidAttr(uint32_t a, uint32_t b) const
{
    if (m_devMemBackend == nullptr || m_devMemBackend->ChangePGIDAttribute(a, b) != 0) {
        return EC_FAILURE;
    }
    return EC_SUCCESS;
}

// May be called before InitInternal or after it failed; without a region context there is nothing
// to clear.
void DevMemAllocatorCommon::ClearMemoryPool()
{
    if (m_regionContext != nullptr) {
        m_regionContext->ClearMemoryPool();
    }
}

}  // namespace Core
