// The source of memory regions for every allocator: hoarded regions first,
// new backend memory only when none fits.  One device context per kernel
// context, one host context per process.
#ifndef UMD_MMNGR_MEMORY_REGION_CONTEXT_H
#define UMD_MMNGR_MEMORY_REGION_CONTEXT_H

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#include "umd/mmngr/memory_backend.h"
#include "umd/mmngr/memory_hoard.h"
#include "umd/mmngr/memory_region.h"
#include "umd/mmngr/memory_registry.h"
#include "umd/mmngr/mmngr_singleton.h"
#include "umd/mmngr/mmngr_types.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"

namespace Mmngr {

// Records of the host context come straight from the C heap: the host
// allocators draw their regions from this context.
struct RawMetadata {
    static void* AllocMetadata(uint64_t size) { return malloc(size); }
    static void* AllocMetadataAligned(uint64_t size, uint64_t alignment)
    {
        // C11 aligned_alloc expects a size that is a multiple of the alignment, so 100 bytes at
        // alignment 64 become 128. The result can go to free, which lets one FreeMetadata serve
        // both ways of allocating.
        return aligned_alloc(alignment, Utils::Pow2U64RoundUp(size, alignment));
    }
    static void FreeMetadata(void* pointer) { free(pointer); }
};

// The hoards of a region context, one per memory type.  With LAZY a hoard is
// built in its place the first time a region of its type goes into it: a
// device context has 44 of them, over half a megabyte, and a device uses a
// handful of types, so the pages of the others are never written.  Until a
// hoard is built nothing of its type is hoarded.
template <uint32_t N, bool LAZY>
class RegionHoards;

template <uint32_t N>
class RegionHoards<N, false> {
public:
    MemoryRegionHoard* Data() { return m_hoards; }
    // Never null here, since these hoards are built with the context. Callers still test the
    // result, because the same code runs on the lazy variant.
    MemoryRegionHoard* Find(uint32_t t) { return &m_hoards[t]; }
    MemoryRegionHoard& Get(uint32_t t) { return m_hoards[t]; }

private:
    MemoryRegionHoard m_hoards[N];
};

template <uint32_t N>
class RegionHoards<N, true> {
public:
    // Being defaulted, it leaves m_storage unwritten when the object is default-initialised.
    // Value-initialising the object would zero the storage and touch every page of it.
    RegionHoards() = default;
    // The storage is raw bytes, so no destructor runs for the hoards by itself; the ones that were
    // built are ended here by hand.
    ~RegionHoards()
    {
        for (uint32_t t = 0; t < N; ++t) {
            if (MemoryRegionHoard* hoard = Find(t)) {
                hoard->~MemoryRegionHoard();
            }
        }
    }
    RegionHoards(const RegionHoards&) = delete;
    RegionHoards& operator=(const RegionHoards&) = delete;

    // Hoard t sits at Data() + t whether built or not; only built ones are
    // ever reached through it (a purge record names a hoard it was put in).
    MemoryRegionHoard* Data() { return std::launder(reinterpret_cast<MemoryRegionHoard*>(m_storage)); }
    // Null while hoard t is not built.
    MemoryRegionHoard* Find(uint32_t t)
    {
        // The acquire load pairs with the release store in Get: a thread that reads 1 also sees
        // everything the hoard's constructor wrote.
        return m_built[t].load(std::memory_order_acquire) != 0 ? Data() + t : nullptr;
    }
    MemoryRegionHoard& Get(uint32_t t)
    {
        if (MemoryRegionHoard* hoard = Find(t)) {
            return *hoard;
        }
        std::lock_guard<std::mutex> guard(m_buildLock);
        // Checked again under the lock, because another thread may have built the hoard between
        // the first look and the lock. Relaxed order is enough, as the mutex already orders the
        // two builders.
        if (m_built[t].load(std::memory_order_relaxed) == 0) {
            ::new (static_cast<void*>(m_storage + t * sizeof(MemoryRegionHoard))) MemoryRegionHoard();
            // Set only after the constructor has finished; set earlier, it would let a thread
            // without the lock reach a half-built hoard.
            m_built[t].store(1, std::memory_order_release);
        }
        return Data()[t];
    }

private:
    std::atomic<uint8_t> m_built[N] = {};
    std::mutex m_buildLock;
    alignas(MemoryRegionHoard) unsigned char m_storage[N * sizeof(MemoryRegionHoard)];
};

class MemoryRegionMapping {
public:
    // Only records a mapping and maps nothing itself. The offset and size are those of the span in
    // the region that the address covers, which for a backend mapping is wider than the bytes
    // asked for.
    void Init(MemoryRegion* region, void* cpuAddr, uint64_t offset, uint64_t size)
    {
        m_region = region;
        m_cpuAddr = cpuAddr;
        m_offset = offset;
        m_size = size;
    }
    // Forgets the mapping without undoing it. A backend mapping has to go through
    // UnMapMemoryRegion, which unmaps first and then calls this.
    void Terminate() { Init(nullptr, nullptr, 0, 0); }
    void* GetCpuAddr() const { return m_cpuAddr; }
    uint64_t GetOffSet() const { return m_offset; }
    uint64_t GetMappingSize() const { return m_size; }
    MemoryRegion* GetRegion() const { return m_region; }

private:
    MemoryRegion* m_region = nullptr;
    void* m_cpuAddr = nullptr;
    uint64_t m_offset = 0;
    uint64_t m_size = 0;
};

template <typename Backend, typename Metadata>
class MemoryRegionContext {
public:
    static constexpr bool IS_DEVICE = Backend::IS_DEVICE_CONTEXT;
    // The host context puts every type into a single hoard at index 0; on a device the memory type
    // is the index.
    static constexpr uint32_t HOARD_COUNT = IS_DEVICE ? Core::DEV_MEM_TYPE_TOTAL : 1;

    MemoryRegionContext(Backend* backend, uint32_t contextValue)
        : m_backend(backend), m_contextValue(contextValue), m_purge(m_hoards.Data(), &m_slabs),
          m_registry(this, nullptr)
    {
    }
    ~MemoryRegionContext();
    MemoryRegionContext(const MemoryRegionContext&) = delete;
    MemoryRegionContext& operator=(const MemoryRegionContext&) = delete;

    // ---- acquisition ----
    MemoryRegion* AcquireMemRegion(uint8_t type, uint8_t properties, uint64_t flags, uint64_t size)
    {
        // Unhoarded types skip the hoard lookup and do not start the purge. ReleaseMemoryRegion
        // makes the same test, so such a region never enters a hoard on its way back either.
        if (IS_DEVICE && IsUnhoardedMemType(type)) {
            BackendAddr hint;
            return AllocateMemoryRegionCommon(type, properties, flags, size, size, &hint);
        }
        return AcquireMemoryRegionCommon(type, properties, flags, size, size);
    }
    MemoryRegion* AcquireGrowableMemRegion(uint8_t type, uint8_t properties, uint64_t flags, uint64_t committed,
                                           uint64_t reserved)
    {
        if (!Backend::SUPPORT_GROWABLE) {
            return nullptr;
        }
        return AcquireMemoryRegionCommon(type, properties, flags, committed, reserved);
    }
    MemoryRegion* AcquireMemoryRegionCommon(uint8_t type, uint8_t properties, uint64_t flags, uint64_t committed,
                                            uint64_t reserved);
    MemoryRegion* AllocateMemoryRegion(uint8_t type, uint8_t properties, uint64_t flags, uint64_t committed,
                                       uint64_t reserved)
    {
        BackendAddr hint;
        return AllocateMemoryRegionCommon(type, properties, flags, committed, reserved, &hint);
    }
    MemoryRegion* AllocateSpecificMemoryRegion(uint8_t type, uint8_t properties, uint64_t flags, uint64_t committed,
                                               uint64_t reserved, uint64_t address)
    {
        // The address travels in as the base of the hint, and the same object carries back the
        // addresses from which the region is built.
        BackendAddr hint{address, 0};
        return AllocateMemoryRegionCommon(type, properties, flags, committed, reserved, &hint);
    }
    MemoryRegion* AllocateMemoryRegionCommon(uint8_t type, uint8_t properties, uint64_t flags, uint64_t committed,
                                             uint64_t reserved, BackendAddr* hint);
    MemoryRegion* AllocSubRegionFromBulk(uint8_t type, uint8_t properties, uint64_t flags, uint64_t bulkSize,
                                         uint64_t bulkPages);
    MemoryRegion* BypassAllocate(uint8_t type, uint8_t properties, uint64_t flags, uint64_t size, uint64_t address)
    {
        // A bypass allocation never looks into the hoards, even when a fitting region is kept
        // there.
        if (!Backend::SUPPORT_BYPASS) {
            return nullptr;
        }
        if (address != 0) {
            return AllocateSpecificMemoryRegion(type, properties, flags, size, size, address);
        }
        return AllocateMemoryRegion(type, properties, flags, size, size);
    }
    MemoryRegion* ImportMemory(int32_t descriptor, uint64_t size, uint64_t flags);

    // ---- release ----
    void ReleaseMemoryRegion(MemoryRegion* region);
    // Ends the region for good, while ReleaseMemoryRegion may keep it for reuse. The record is
    // freed too, so the pointer must not be used afterwards.
    void FreeMemoryRegion(MemoryRegion* region);
    void BypassFree(MemoryRegion* region)
    {
        if (Backend::SUPPORT_BYPASS) {
            FreeMemoryRegion(region);
        }
    }
    void ClearMemoryPool();
    void TermPurgeThread() { m_purge.MemoryPurgeStop(); }

    // ---- mapping, cache maintenance, kernel attributes ----
    void MapMemoryRegion(MemoryRegion* region, uint64_t offset, uint64_t size, MemoryRegionMapping& mapping,
                         uint64_t mapFlags);
    void* MapMemoryRegion(uint64_t address, uint64_t offset, uint64_t size, uint64_t mapFlags);
    void UnMapMemoryRegion(MemoryRegionMapping& mapping);
    void UnMapMemoryRegion(void* pointer, uint64_t size);
    // Whether the CPU caches the memory is the kernel's to say, by the flags
    // it keeps for the memory (bit 0x4): a map request carries only access
    // rights, and the kernel maps the memory as it keeps it.
    void SyncMemoryRegion(MemoryRegion* region, uint64_t cpuAddr, uint64_t size, uint64_t operation)
    {
        // The test reads the flags stored in the region, which on a device are the kernel's and
        // not those of the request. Without bit 0x4, or on the host, the call does nothing.
        if (IS_DEVICE && (region->flags & 4) != 0) {
            SyncMemory(cpuAddr, size, operation);
        }
    }
    void SyncMemory(uint64_t cpuAddr, uint64_t size, uint64_t operation)
    {
        if (Backend::SUPPORT_CACHE_MAINTENANCE) {
            m_backend->SyncMemory(cpuAddr, size, operation);
        }
    }
    uint64_t CalcCpuAddrByGpuAddr(const MemoryRegion* region, uint64_t gpuAddr) const
    {
        // Regions of these kinds have a second address range at auxAddr that runs parallel to
        // baseAddr. With a base of 0x100000 and an auxiliary address of 0x7f000000, address
        // 0x100040 gives 0x7f000040. For other regions the result is 0, meaning no CPU address;
        // gpuAddr is not checked against the region's bounds.
        if (IS_DEVICE && (region->properties == 2 || (region->properties == 3 && (region->flags & 3) != 0))) {
            return region->auxAddr + (gpuAddr - region->baseAddr);
        }
        return 0;
    }
    ErrorCode QueryPhySize(const MemoryRegion* region, uint64_t& size)
    {
        // On the host the output is left as it was, whereas a failed device query sets it to 0.
        if (!IS_DEVICE) {
            return EC_FAILURE;
        }
        uint64_t pages = 0;
        if (m_backend->QueryPhyPages(region->baseAddr, pages) != EC_SUCCESS) {
            size = 0;
            return EC_OUT_OF_DEVICE_MEMORY;
        }
        size = pages * PAGE_SIZE;
        return EC_SUCCESS;
    }
    ErrorCode BindSparse(const MemoryRegion* region, uint64_t offset, uint64_t size, const MemoryRegion* region2,
                         uint64_t offset2)
    {
        // The size is rounded up to whole pages, so 5000 bytes bind two 4 KiB pages. The two
        // offsets are passed on as they are.
        return m_backend->BindSparseMemory(region->baseAddr + offset, region2->baseAddr + offset2,
                                           Utils::Pow2U64RoundUp(size, PAGE_SIZE) / PAGE_SIZE);
    }
    ErrorCode UnBindSparse(const MemoryRegion* region, uint64_t offset, uint64_t size)
    {
        return m_backend->UnbindSparseMemory(region->baseAddr + offset,
                                             Utils::Pow2U64RoundUp(size, PAGE_SIZE) / PAGE_SIZE);
    }
    ErrorCode AdjustMemAttr(const MemoryRegion* region, uint64_t attribute)
    {
        return m_backend->ChangeMemoryAttribute(region->baseAddr, attribute);
    }
    ErrorCode AdjustPgidAttr(uint32_t first, uint32_t second) { return m_backend->ChangePGIDAttribute(first, second); }

    // ---- queries ----
    uint32_t GetCoherrentUnitSizeLog2() const { return Backend::COHERENCE_UNIT_LOG2; }
    bool IsSupportGrowableMem() const { return Backend::SUPPORT_GROWABLE; }
    bool IsHostMemCtx() const { return Backend::IS_HOST_CONTEXT; }
    bool IsDevMemCtx() const { return Backend::IS_DEVICE_CONTEXT; }
    Base::BaseContext* GetBaseContext() const { return m_backend != nullptr ? m_backend->GetBaseContext() : nullptr; }
    Backend* GetBackend() const { return m_backend; }

    MemoryRegionPurge& GetPurge() { return m_purge; }
    MemoryRegionSlabs& GetSlabs() { return m_slabs; }
    MemoryRegionHoard& GetHoard(uint32_t type) { return m_hoards.Get(type); }
    // Stays true after TermPurgeThread, since nothing clears the flag. It tells that an
    // acquisition has set the purge up, not that its thread is running.
    bool IsPurgeStarted() const { return m_purgeStarted.load(std::memory_order_acquire) == 1; }

private:
    static bool IsSmallPageType(uint8_t type) { return IS_DEVICE && IsSmallPageMemType(type); }
    // Backend memory for a new region or bulk; false when none can be had.
    // On a device, flags become the ones the kernel keeps for the memory.
    bool ObtainMemory(uint8_t properties, uint64_t& flags, uint64_t committedPages, uint64_t reservedPages,
                      BackendAddr& addr);
    // Gives memory back to the backend.  On the host, an arena this empties
    // is kept until passes have aged it, or beyond the kept bound until the
    // purge thread's next pass; with no thread running passes (none
    // started, one stopped, or a forked child, whose thread stayed with the
    // parent), the excess goes back here.
    void FreeToBackend(uint64_t baseAddr, uint64_t pages)
    {
        m_backend->FreeMemory(baseAddr, pages);
        // Asked after the free, because that very free may have emptied an arena. The excess goes
        // back first, and the purge thread is woken only if kept arenas remain for it to age.
        if constexpr (Backend::IS_HOST_CONTEXT) {
            if (HostMemBackend::KeptArenasBeyondBound() && !m_purge.RunsPasses()) {
                (void)HostMemBackend::ReleaseArenasBeyondBound();
            }
            if (HostMemBackend::GetKeptArenaCount() != 0) {
                m_purge.PurgeThreadSignal();
            }
        }
    }
    void FreeRecord(MemoryRegion* region)
    {
        // For a region of a bulk the owner word leads to the bulk, whose record holds the master
        // and all 64 sub-regions, so all of them are gone after this call. An owner word of 0
        // gives null, and only the region's own record is freed.
        MemoryRegionBulk* bulk = MemoryRegionBulk::FromOwnerWord(region->ownerWord);
        if (bulk != nullptr) {
            bulk->~MemoryRegionBulk();
            Metadata::FreeMetadata(bulk);
        } else {
            region->~MemoryRegion();
            Metadata::FreeMetadata(region);
        }
    }

    Backend* m_backend;
    uint32_t m_contextValue;
    RegionHoards<HOARD_COUNT, IS_DEVICE> m_hoards;
    MemoryRegionSlabs m_slabs;
    // Declared after the hoards and slabs because it is given their addresses. Members are built
    // in this order and destroyed in reverse, so both exist for as long as the purge does.
    MemoryRegionPurge m_purge;
    MemroyRegistryHelper m_registry;
    // Two threads may both see 0; the purge's own Init lets one start it.
    std::atomic<uint8_t> m_purgeStarted{0};
};

using HostMemRegionContext = MemoryRegionContext<HostMemBackend, RawMetadata>;

// The process's host region context; null when it cannot be created.
HostMemRegionContext* GetHostMemRegionCtx();

// ---- implementation -----------------------------------------------------------

template <typename Backend, typename Metadata>
MemoryRegionContext<Backend, Metadata>::~MemoryRegionContext()
{
    // Ended first, because the purge works on the same hoards and slabs that are taken apart
    // below.
    m_purge.Term();
    // Bulks are freed through their master regions below; unlink them from
    // the small-page lists first so that no list touches freed records.
    for (uint32_t t = 0; t < HOARD_COUNT; ++t) {
        if (MemoryRegionHoard* hoard = m_hoards.Find(t)) {
            hoard->DropSmallPages();
        }
    }
    MemoryRegion* region = nullptr;
    // Regions and bulk masters are entered in the slabs when they are made, so this loop reaches
    // the hoarded ones and also those that callers still hold. The callback copies the pointer out
    // of the slot, and the loop ends when no further region is found.
    while (m_slabs.GetOneMemoryRegion([&region](MemoryRegion*& slot) {
        region = slot;
        return true;
    }) == EC_SUCCESS) {
        if (region == nullptr) {
            continue;
        }
        if (m_backend != nullptr) {
            // The reserved size is used because the backend was asked for that whole range, of
            // which the committed part may be only the beginning.
            FreeToBackend(region->baseAddr, region->reservedSize / PAGE_SIZE);
        }
        FreeRecord(region);
    }
    m_backend = nullptr;
}

template <typename Backend, typename Metadata>
MemoryRegion* MemoryRegionContext<Backend, Metadata>::AcquireMemoryRegionCommon(uint8_t type, uint8_t properties,
                                                                                 uint64_t flags, uint64_t committed,
                                                                                 uint64_t reserved)
{
    // On a device the type is used as an index into the hoards, so a value past the last type must
    // stop here.
    if (IS_DEVICE && type >= Core::DEV_MEM_TYPE_TOTAL) {
        return nullptr;  // no hoard for it: not a memory type of the device
    }
    if (m_purgeStarted.load(std::memory_order_acquire) != 1) {
        // The first acquisition sets the purge up. Its callback frees through FreeMemoryRegion, so
        // a purged region leaves the slabs and the totals just as a directly freed one does.
        m_purge.Init([this](MemoryRegion* r) { FreeMemoryRegion(r); }, Backend::IS_HOST_CONTEXT);
        m_purgeStarted.store(1, std::memory_order_release);
    }
    m_purge.SetActiveStatus();
    uint32_t hoard = IS_DEVICE ? type : 0;
    // Find is used instead of Get, so that a mere lookup does not build a hoard that would be
    // empty anyway.
    MemoryRegionHoard* kept = m_hoards.Find(hoard);
    // The lookup goes by sizes within the hoard; the requested properties and flags play no part
    // in it. The values that hold for a reused region are the ones stored in it.
    MemoryRegion* region =
        kept != nullptr ? kept->GetFromHoard(m_slabs, committed, reserved, IsSmallPageType(type)) : nullptr;
    if (region != nullptr) {
        // The region is in use again, so its bytes leave the purgeable amount that
        // ReleaseMemoryRegion had set.
        m_purge.SetPurgeableSize(*region, 0);
        m_purge.PurgeThreadSignal();
        return region;
    }
    BackendAddr hint;
    return AllocateMemoryRegionCommon(type, properties, flags, committed, reserved, &hint);
}

template <typename Backend, typename Metadata>
bool MemoryRegionContext<Backend, Metadata>::ObtainMemory(uint8_t properties, uint64_t& flags, uint64_t committedPages,
                                                          uint64_t reservedPages, BackendAddr& addr)
{
    if constexpr (IS_DEVICE) {
        // Memory with this flag comes from the protect backend as descriptors, which are then
        // imported to get an address. The reserved page count is not used on this path.
        if ((flags & 0x200) != 0) {
            ProtectMemBackend& protect = m_backend->GetProtectBackend();
            uint64_t pages = committedPages;
            uint32_t count = 0;
            int* descriptors = protect.AllocMemory(pages, count);
            if (descriptors == nullptr) {
                return false;
            }
            ErrorCode ret = m_backend->ImportMemory(descriptors, count, flags, pages, addr);
            // The descriptors are given back before the import result is looked at, so the failing
            // path releases them as well.
            protect.FreeMemory(descriptors, count);
            if (ret != EC_SUCCESS) {
                return false;
            }
            flags = m_backend->ImportedKernelFlags(flags, addr.baseAddr);
            return true;
        }
        if (m_backend->AllocMemory(properties, flags, committedPages, reservedPages, addr) != EC_SUCCESS) {
            return false;
        }
        // The region must store the kernel's flags, since SyncMemoryRegion later decides by them
        // whether cache maintenance is needed.
        flags = m_backend->KernelFlags(flags, addr.baseAddr);
        return true;
    }
    return m_backend->AllocMemory(properties, flags, committedPages, reservedPages, addr) == EC_SUCCESS;
}

template <typename Backend, typename Metadata>
MemoryRegion* MemoryRegionContext<Backend, Metadata>::AllocateMemoryRegionCommon(uint8_t type, uint8_t properties,
                                                                                  uint64_t flags, uint64_t committed,
                                                                                  uint64_t reserved,
                                                                                  BackendAddr* hint)
{
    // The type is checked here again because AllocateMemoryRegion and its relatives come in
    // without passing through AcquireMemoryRegionCommon.
    if (m_backend == nullptr || (IS_DEVICE && type >= Core::DEV_MEM_TYPE_TOTAL)) {
        return nullptr;
    }
    uint64_t granule = 1ULL << MemoryRegion::GranuleShift(properties);
    // Both sizes grow to the granule of the properties: 3 MiB becomes 4 MiB for properties 4, and
    // 5000 bytes become 8192 for the others.
    uint64_t c = Utils::Pow2U64RoundUp(committed, granule);
    uint64_t r = Utils::Pow2U64RoundUp(reserved, granule);
    if (IsSmallPageType(type) && r <= SMALL_PAGE_LIMIT) {
        // The whole bulk is sized from one sub-region: a rounded request of 8192 bytes asks for
        // 524288 bytes, or 128 pages of 4 KiB, and yields 64 sub-regions of 8192 bytes. A bulk is
        // fully committed, so only the reserved size matters here.
        return AllocSubRegionFromBulk(type, properties, flags, r * MemoryRegionBulk::SUB_REGIONS,
                                      r / PAGE_SIZE * MemoryRegionBulk::SUB_REGIONS);
    }
    // The record is allocated before the backend memory, so running out of metadata leaves nothing
    // to give back.
    void* record = Metadata::AllocMetadata(sizeof(MemoryRegion));
    if (record == nullptr) {
        return nullptr;
    }
    BackendAddr local;
    BackendAddr& addr = hint != nullptr ? *hint : local;
    if (!ObtainMemory(properties, flags, c / PAGE_SIZE, r / PAGE_SIZE, addr)) {
        Metadata::FreeMetadata(record);
        return nullptr;
    }
    // The rounded sizes are stored, not the requested ones, so that a later free computes the same
    // page count as this allocation. The flags are already those ObtainMemory left.
    MemoryRegion* region = new (record) MemoryRegion(addr.baseAddr, addr.auxAddr, c, r, properties, flags, type);
    // A region missing from the slabs would be overlooked when the context is destroyed, so a
    // failed entry undoes the whole allocation.
    if (m_slabs.PutMemoryRegion(region) != EC_SUCCESS) {
        FreeToBackend(region->baseAddr, r / PAGE_SIZE);
        region->~MemoryRegion();
        Metadata::FreeMetadata(record);
        return nullptr;
    }
    // Unhoarded types stay out of the purge total. FreeMemoryRegion makes the same exception, and
    // changing only one of the two would let the total drift.
    if (!IS_DEVICE || !IsUnhoardedMemType(type)) {
        m_purge.UpdateTotalRegion(c);
    }
    return region;
}

template <typename Backend, typename Metadata>
MemoryRegion* MemoryRegionContext<Backend, Metadata>::AllocSubRegionFromBulk(uint8_t type, uint8_t properties,
                                                                              uint64_t flags, uint64_t bulkSize,
                                                                              uint64_t bulkPages)
{
    // The alignment is a requirement of the owner words, which keep the sub-region index in the
    // low six bits of the bulk's address.
    void* record = Metadata::AllocMetadataAligned(sizeof(MemoryRegionBulk), 64);
    if (record == nullptr) {
        return nullptr;
    }
    BackendAddr addr;
    if (!ObtainMemory(properties, flags, bulkPages, bulkPages, addr)) {
        Metadata::FreeMetadata(record);
        return nullptr;
    }
    MemoryRegionBulk* bulk =
        new (record) MemoryRegionBulk(addr.baseAddr, addr.auxAddr, bulkSize, MemoryInfo{type, properties, flags});
    // Only the master is entered. It spans the whole bulk, so entering sub-regions too would
    // return the same memory more than once at teardown.
    if (m_slabs.PutMemoryRegion(bulk->GetMasterRegion()) != EC_SUCCESS) {
        // The backend is called directly because small-page types exist only on a device, where
        // FreeToBackend would do nothing more.
        m_backend->FreeMemory(addr.baseAddr, bulkPages);
        bulk->~MemoryRegionBulk();
        Metadata::FreeMetadata(record);
        return nullptr;
    }
    // Taken while the bulk is still private. Once it is in the hoard other threads can draw from
    // it, and this caller could find none left.
    MemoryRegion* first = bulk->GetSubRegion();
    m_purge.UpdateTotalRegion(bulkSize);
    uint32_t hoard = IS_DEVICE ? type : 0;
    // The bulk is published last, after its bytes are in the total. Get builds the hoard if this
    // is the first bulk or region of its type.
    m_hoards.Get(hoard).PutIntoHoard(bulk);
    return first;
}

template <typename Backend, typename Metadata>
MemoryRegion* MemoryRegionContext<Backend, Metadata>::ImportMemory(int32_t descriptor, uint64_t size, uint64_t flags)
{
    if (!Backend::SUPPORT_IMPORT || m_backend == nullptr) {
        return nullptr;
    }
    void* record = Metadata::AllocMetadata(sizeof(MemoryRegion));
    if (record == nullptr) {
        return nullptr;
    }
    uint64_t pages = Utils::Pow2U64RoundUp(size, PAGE_SIZE) / PAGE_SIZE;
    BackendAddr addr;
    if (m_backend->ImportMemory(&descriptor, 1, flags, pages, addr) != EC_SUCCESS) {
        Metadata::FreeMetadata(record);
        return nullptr;
    }
    if constexpr (IS_DEVICE) {
        // Imported memory also takes the kernel's flags, so that SyncMemoryRegion treats it by how
        // the kernel caches it.
        flags = m_backend->ImportedKernelFlags(flags, addr.baseAddr);
    }
    MemoryRegion* region = new (record) MemoryRegion(addr.baseAddr, addr.auxAddr, size, size, 0, flags,
                                                     Core::DEV_MEM_TYPE_EXTERNAL);
    if (m_slabs.PutMemoryRegion(region) != EC_SUCCESS) {
        FreeMemoryRegion(region);
        return nullptr;
    }
    return region;
}

template <typename Backend, typename Metadata>
void MemoryRegionContext<Backend, Metadata>::ReleaseMemoryRegion(MemoryRegion* region)
{
    if (region == nullptr) {
        return;
    }
    uint8_t type = region->memType;
    if (IS_DEVICE && IsUnhoardedMemType(type)) {
        FreeMemoryRegion(region);
        return;
    }
    // The zeros are placeholders: PutIntoHoard fills in where the region went, and the steps after
    // it work from that.
    HoardInfo info{type, 0, 0, 0};
    uint32_t hoard = IS_DEVICE ? type : 0;
    // Sized before it is published: another thread may take it from the
    // hoard the moment it is in, and the purge total must not drift.
    m_purge.SetPurgeableSize(*region, region->committedSize);
    MemoryRegionHoard& kept = m_hoards.Get(hoard);
    // A region the hoard does not accept is freed at once, and FreeMemoryRegion takes back the
    // purgeable size set just before.
    if (kept.PutIntoHoard(region, info, IsSmallPageType(type)) != EC_SUCCESS) {
        FreeMemoryRegion(region);
        return;
    }
    // From here on only info is used, never the region, because another thread may already have
    // taken it out and even freed it.
    bool append = info.hoardSlot == -1;
    if (!append && info.sizeClass < HOARD_SIZE_CLASSES && info.hoardSlot < 64) {
        MemoryRegionHoard::SizeClassArray& array = kept.GetSizeClassArray(info.sizeClass);
        // For a size-class slot, a purge record is made only if the slot still holds this region;
        // if it was taken meanwhile, there is nothing left to purge. The range checks before this
        // keep both indexes inside their arrays. A hoardSlot of -1 skips the check and goes
        // straight on to NoteRecord.
        append = array.SlotHolds(static_cast<uint32_t>(info.hoardSlot), info.regionSlot);
    }
    uint64_t tag = 0;
    if (append) {
        // The hoard has its say before the list does: it can decline the record, and otherwise
        // supplies the tag that is pushed along with it.
        append = kept.NoteRecord(info, tag);
    }
    if (append && m_purge.GetPurgeList().AtomicPushBack(info, tag) != EC_SUCCESS) {
        // The note is withdrawn, or the hoard would count on a list entry that does not exist. The
        // region itself stays hoarded and can still be reused.
        kept.ForgetRecord(info, tag);
        KREL_LOG_WARN(LOG_MODULE_MMNGR, "Fail to add hoard info data to manifest list.");
    }
    m_purge.PurgeThreadSignal();
}

template <typename Backend, typename Metadata>
void MemoryRegionContext<Backend, Metadata>::FreeMemoryRegion(MemoryRegion* region)
{
    if (region == nullptr) {
        return;
    }
    (void)m_slabs.ReleaseMemoryRegionSlot(region);
    // Without a backend the memory cannot be given back, but the accounting and the record are
    // still settled.
    if (m_backend != nullptr) {
        FreeToBackend(region->baseAddr, region->reservedSize / PAGE_SIZE);
    }
    // The counterpart of the accounting at allocation and release. Clearing the purgeable size
    // also covers a region that was still hoarded when it was freed.
    if (!IS_DEVICE || !IsUnhoardedMemType(region->memType)) {
        m_purge.DecreaseTotalRegion(region->committedSize);
        m_purge.SetPurgeableSize(*region, 0);
    }
    // Must come last, since the steps above read the region's sizes and type from the record that
    // goes away here.
    FreeRecord(region);
}

template <typename Backend, typename Metadata>
void MemoryRegionContext<Backend, Metadata>::ClearMemoryPool()
{
    // Only hoarded regions are freed by this function; regions in callers' hands are untouched.
    // Going through FreeMemoryRegion keeps the slabs and the purge totals in step.
    auto release = [this](MemoryRegion* r) { FreeMemoryRegion(r); };
    uint64_t bytes = 0;
    for (uint32_t t = 0; t < HOARD_COUNT; ++t) {
        MemoryRegionHoard* hoard = m_hoards.Find(t);
        if (hoard == nullptr) {
            continue;
        }
        bytes += hoard->ReleaseHoardCommon(m_slabs, release);
        if (IsSmallPageType(static_cast<uint8_t>(t))) {
            bytes += hoard->ReleaseSmallPages(release);
        }
    }
    (void)bytes;
}

template <typename Backend, typename Metadata>
void MemoryRegionContext<Backend, Metadata>::MapMemoryRegion(MemoryRegion* region, uint64_t offset, uint64_t size,
                                                             MemoryRegionMapping& mapping, uint64_t mapFlags)
{
    // This return leaves the mapping as the caller passed it, so a null address signals failure
    // only if the record was empty before the call.
    if (!Backend::SUPPORT_MAP || region == nullptr) {
        return;
    }
    uint64_t inPage = offset % PAGE_SIZE;
    uint64_t span = 0;
    // The second test covers the rounding below: a span within one page of the 64-bit limit would
    // wrap to a tiny length when rounded up.
    if (__builtin_add_overflow(inPage, size, &span) || span > ~0ULL - (PAGE_SIZE - 1)) {
        KREL_LOG_WARN(LOG_MODULE_MMNGR, "The sum of offset and size for mapping memory region exceeds U64_MAX.");
        return;
    }
    uint64_t aligned = offset - inPage;
    // With 4 KiB pages, offset 0x1234 and size 0x2000 give a start of 0x1000, a span of 0x2234 and
    // a length of 0x3000.
    uint64_t length = Utils::Pow2U64RoundUp(span, PAGE_SIZE);
    void* cpu = m_backend->MapMemory(region->baseAddr + aligned, length / PAGE_SIZE, mapFlags);
    region->mapFlags = mapFlags;
    // Stored even when the address is null, which is how the caller learns of the failure. The
    // page-aligned offset lets it find its exact byte, and the length gives the later unmap its
    // page count.
    mapping.Init(region, cpu, aligned, length);
}

template <typename Backend, typename Metadata>
void* MemoryRegionContext<Backend, Metadata>::MapMemoryRegion(uint64_t address, uint64_t offset, uint64_t size,
                                                              uint64_t mapFlags)
{
    if (!Backend::SUPPORT_MAP) {
        return nullptr;
    }
    uint64_t v = address + offset;
    uint64_t b = v & ~(PAGE_SIZE - 1);
    // The bytes before the wanted address count too: address 0x100000, offset 0x1234 and size 0x10
    // start at page 0x101000, need 0x244 bytes and so map one page. The caller gets the mapped
    // address plus 0x234.
    uint64_t pages = Utils::Pow2U64RoundUp(size + (v - b), PAGE_SIZE) / PAGE_SIZE;
    void* cpu = m_backend->MapMemory(b, pages, mapFlags);
    if (cpu == nullptr) {
        return nullptr;
    }
    return static_cast<unsigned char*>(cpu) + (v - b);
}

template <typename Backend, typename Metadata>
void MemoryRegionContext<Backend, Metadata>::UnMapMemoryRegion(MemoryRegionMapping& mapping)
{
    if (!Backend::SUPPORT_MAP) {
        return;
    }
    // A failed mapping can still name its region, so the address and the region are tested
    // separately.
    if (mapping.GetCpuAddr() != nullptr) {
        (void)m_backend->UnmapMemory(mapping.GetCpuAddr(),
                                     Utils::Pow2U64RoundUp(mapping.GetMappingSize(), PAGE_SIZE) / PAGE_SIZE);
    }
    if (mapping.GetRegion() != nullptr) {
        mapping.GetRegion()->mapFlags = 0;
    }
    // Clearing the record turns a second unmap of it into a no-op.
    mapping.Terminate();
}

template <typename Backend, typename Metadata>
void MemoryRegionContext<Backend, Metadata>::UnMapMemoryRegion(void* pointer, uint64_t size)
{
    if (!Backend::SUPPORT_MAP || pointer == nullptr) {
        return;
    }
    uint64_t p = reinterpret_cast<uint64_t>(pointer);
    // Mapping keeps the position within the page, so rounding the pointer down finds the start of
    // the mapped pages. The size must be the one that was mapped: 0x10 bytes at 0x70001234 unmap
    // one page at 0x70001000.
    uint64_t inPage = p % PAGE_SIZE;
    (void)m_backend->UnmapMemory(reinterpret_cast<void*>(p - inPage),
                                 Utils::Pow2U64RoundUp(size + inPage, PAGE_SIZE) / PAGE_SIZE);
}

// Diagnostics shared by the allocators that keep a list of chunks or
// segments, each with its region (`it->region`).

// Committed bytes of the regions of [first, last); an entry without region
// is skipped with a warning.
template <typename It>
uint64_t CommittedSizeOfRegions(It first, It last)
{
    uint64_t total = 0;
    for (It it = first; it != last; ++it) {
        if (it->region == nullptr) {
            KREL_LOG_WARN(LOG_MODULE_MMNGR, "mr is nullptr");
            continue;
        }
        // Entries are not compared with each other, so a region named by two of them counts twice.
        total += it->region->committedSize;
    }
    return total;
}

// Maps each region of [first, last) whole for the CPU, has its caches
// cleaned towards the CPU and unmaps it again; stops at an entry without
// region or a region that does not map.  The memory-dump trace hook that
// would see each mapping records nothing in this system.
template <typename Context, typename It>
void DumpRegionsForCpu(Context* context, It first, It last)
{
    for (It it = first; it != last; ++it) {
        MemoryRegion* region = it->region;
        if (region == nullptr) {
            return;
        }
        // A new record for each region, because MapMemoryRegion can return without writing it and
        // an old address would then pass for success.
        MemoryRegionMapping mapping;
        context->MapMemoryRegion(region, 0, region->committedSize, mapping, 7);
        if (mapping.GetCpuAddr() == nullptr) {
            return;
        }
        context->SyncMemoryRegion(region, reinterpret_cast<uint64_t>(mapping.GetCpuAddr()),
                                  mapping.GetMappingSize(), 1);
        // Unmapped before the next region is mapped, so the walk holds at most one mapping at a
        // time.
        context->UnMapMemoryRegion(mapping);
    }
}

}  // namespace Mmngr

#endif
