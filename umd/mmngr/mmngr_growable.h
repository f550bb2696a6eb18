// One growable device region per allocation: the caller states the size to
// commit and the most the region may grow to.  Regions freed by other
// threads wait for the owner, who reuses one of the same page-rounded
// reserved size before asking for a new one.
#ifndef UMD_MMNGR_MMNGR_GROWABLE_H
#define UMD_MMNGR_MMNGR_GROWABLE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>

#include "umd/mmngr/memory_handle.h"
#include "umd/mmngr/memory_region.h"
#include "umd/mmngr/memory_region_context.h"
#include "umd/mmngr/memory_registry.h"
#include "umd/mmngr/mmngr_container.h"
#include "umd/mmngr/mmngr_tls.h"
#include "umd/mmngr/mmngr_types.h"
#include "umd/utils/containers/dlist.h"
#include "umd/utils/core/bits.h"

namespace Mmngr {

// Serves each allocation with a device region of its own and keeps one chunk record per region on
// the allocator's list until the region is given back. An allocation first looks through the
// chunks other threads have freed, and only then acquires a new region from the context. A free on
// the owning allocator releases the region at once; a free from elsewhere queues the chunk for the
// owner, or parks it under the mutex when no queue node can be had. Once the owner thread is gone,
// such frees release the chunk directly, under that same mutex.
struct MmngrMetadata;

struct GrowableChunk {
    void* owner = nullptr;
    MemoryRegion* region = nullptr;
    // Copy of the region's reserved size, which a later request must match exactly to reuse the
    // chunk.
    uint64_t maxVaSize = 0;
    // Bytes of the reserved size beyond what the caller asked for: a request for 5000 that yields
    // a region of 8192 leaves 3192 here.
    uint64_t endWaste = 0;
    Utils::DlistLink chunkLink;
    // Links chunks freed under the mutex when no pending node could be had.
    GrowableChunk* stashNext = nullptr;

    uint64_t GetMaxVaSize() const { return maxVaSize; }
    uint64_t GetEndWaste() const { return endWaste; }
    MemoryRegion* GetMemRegion() const { return region; }
};

// The chunk list has no lock of its own. While the owner thread lives, other threads reach it only
// through the pending list and the stash; they unlink chunks themselves only after seeing, under
// the mutex, that it is gone. A negative owner slot stands for no owner thread, so frees from
// outside then take the mutex path.
template <typename Context, typename Records = MmngrMetadata>
class GrowableAllocatorInternal {
public:
    using ChunkList = Utils::Dlist<Utils::ListHelper<GrowableChunk, Utils::DlistLink, offsetof(GrowableChunk, chunkLink)>>;

    GrowableAllocatorInternal(Context* context, int32_t ownerSlot)
        : m_context(context), m_ownerSlot(ownerSlot), m_registry(context, this)
    {
    }
    // Chunks, handles and the registry helper all hold this object's address, so a copy would not
    // be the allocator they refer to.
    GrowableAllocatorInternal(const GrowableAllocatorInternal&) = delete;
    GrowableAllocatorInternal& operator=(const GrowableAllocatorInternal&) = delete;

    // Must run before the first allocation, since these values are passed on with every region
    // request.
    ErrorCode InitImpl(uint8_t memType, uint8_t properties, uint64_t flags)
    {
        m_memType = memType;
        m_properties = properties;
        m_flags = flags;
        return EC_SUCCESS;
    }

    // On failure the handle is left untouched. On success it records this allocator, which is how
    // a later free made through another allocator finds the owner.
    ErrorCode AllocateImpl(MemoryHandle& handle, uint64_t committed, uint64_t reserved)
    {
        GrowableChunk* chunk = nullptr;
        ErrorCode ret = GrowableAlloc(committed, reserved, chunk);
        if (ret != EC_SUCCESS) {
            return ret;
        }
        MemoryRegion* region = chunk->region;
        handle.allocator = this;
        handle.region = region;
        handle.block = chunk;
        handle.context = m_context;
        handle.gpuAddr = region->baseAddr;
        handle.cpuAddr = 0;
        // The CPU address stays 0 unless properties is 2, or is 3 with at least one of the two
        // lowest flag bits set; 3 with flags 4 gives 0.
        if (region->properties == 2 || (region->properties == 3 && (region->flags & 3) != 0)) {
            handle.cpuAddr = region->auxAddr;
        }
        handle.size = region->reservedSize;
        return EC_SUCCESS;
    }

    void FreeImpl(MemoryHandle& handle)
    {
        // A handle without a block is ignored, so freeing an empty handle does nothing.
        if (handle.block == nullptr) {
            return;
        }
        GrowableFree(static_cast<GrowableAllocatorInternal*>(handle.allocator),
                     static_cast<GrowableChunk*>(handle.block));
    }

    // Reports the smaller of the physical size and the size asked for. With 8192 reserved and 3192
    // of waste, the asked size is 5000: a physical size of 4096 gives 4096, one of 8192 gives
    // 5000. The handle must carry a block, as it is not checked here.
    ErrorCode QuerySizeImpl(MemoryHandle& handle, uint64_t& size)
    {
        GrowableChunk* chunk = static_cast<GrowableChunk*>(handle.block);
        uint64_t phys = 0;
        ErrorCode ret = m_context->QueryPhySize(chunk->region, phys);
        if (ret != EC_SUCCESS) {
            size = 0;
            return ret;
        }
        uint64_t asked = chunk->region->reservedSize - chunk->endWaste;
        size = phys < asked ? phys : asked;
        return EC_SUCCESS;
    }

    void ResetImpl()
    {
        // The pending chunks go first because they are still on the chunk list too. In the other
        // order the pending nodes would point at chunks already destroyed.
        ReleaseDeferChunkList();
        ReleaseAllChunks();
    }
    void TerminateImpl() { ResetImpl(); }
    void OrphanStateChange(bool exiting)
    {
        if (exiting) {
            ReleaseDeferChunkList();
        } else {
            // The mutex keeps out threads that release chunks directly once they see the owner
            // gone. It is held across the whole release, so the callee must be told not to lock it
            // again.
            std::lock_guard<std::mutex> lock(m_mutex);
            ReleaseDeferChunkList(true);
        }
    }
    // The empty critical section waits for a thread still inside the mutex to finish and makes its
    // changes to the list visible to the caller.
    void Adopt() { std::lock_guard<std::mutex> lock(m_mutex); }
    // Regions held, whether in use or waiting on the pending list.
    uint64_t GetChunkCount() const { return m_chunks.count; }

    ErrorCode GrowableAlloc(uint64_t committed, uint64_t reserved, GrowableChunk*& chunk)
    {
        chunk = nullptr;
        if (m_ownerSlot >= 0) {
            chunk = AllocFromDeferedChunkList(reserved);
        }
        if (chunk != nullptr) {
            return EC_SUCCESS;
        }
        return GrowableAllocChunk(committed, reserved, chunk);
    }
    ErrorCode GrowableAllocChunk(uint64_t committed, uint64_t reserved, GrowableChunk*& chunk)
    {
        MemoryRegion* region = m_context->AcquireGrowableMemRegion(m_memType, m_properties, m_flags, committed,
                                                                   reserved);
        if (region == nullptr) {
            return EC_OUT_OF_DEVICE_MEMORY;
        }
        void* mem = Records::AllocMetadata(sizeof(GrowableChunk));
        if (mem == nullptr) {
            // The region is not on any list yet, so it must be given back here or nothing would
            // refer to it.
            m_context->ReleaseMemoryRegion(region);
            return EC_OUT_OF_HOST_MEMORY;
        }
        chunk = new (mem) GrowableChunk();
        chunk->owner = this;
        chunk->region = region;
        chunk->maxVaSize = region->reservedSize;
        chunk->endWaste = region->reservedSize - reserved;
        m_chunks.PushFront(chunk->chunkLink);
        return EC_SUCCESS;
    }
    GrowableChunk* AllocFromDeferedChunkList(uint64_t reserved)
    {
        uint64_t rounded = 0;
        (void)MmngrUtils::AlignSizeToPages(reserved, rounded, PAGE_SHIFT);
        // Draining first puts the parked chunks on the pending list in time for this walk.
        DrainStash(false);
        GrowableChunk* found = nullptr;
        auto* chain = m_pending.AtomicAcquireWhole();
        for (auto* node = chain; node != nullptr; node = node->next) {
            GrowableChunk* chunk = node->value;
            // The first chunk of equal size is kept and the rest are released, further matches
            // included. With 8192 wanted and 4096, 8192, 8192 pending, the second is reused and
            // the other two go back. The kept chunk never left the chunk list, so it is not linked
            // again.
            if (found == nullptr && chunk->maxVaSize == rounded) {
                found = chunk;
            } else {
                ReleaseChunk(chunk);
            }
        }
        MmngrLLlist<GrowableChunk*>::ReleaseNodes(chain);
        return found;
    }
    void ReleaseDeferChunkList(bool mutexHeld = false)
    {
        DrainStash(mutexHeld);
        auto* chain = m_pending.AtomicAcquireWhole();
        for (auto* node = chain; node != nullptr; node = node->next) {
            ReleaseChunk(node->value);
        }
        MmngrLLlist<GrowableChunk*>::ReleaseNodes(chain);
    }
    void GrowableFree(GrowableAllocatorInternal* owner, GrowableChunk* chunk)
    {
        if (owner == this) {
            GrowableFreeLocal(chunk);
            return;
        }
        GrowableFreeToOwner(owner, chunk);
    }
    // The free rule for any caller that is not the owner, including a thread
    // that has no growable allocator of its own to call it through.
    static void GrowableFreeToOwner(GrowableAllocatorInternal* owner, GrowableChunk* chunk)
    {
        // The push is tried only while the owner lives, since only the owner's later walk would
        // pick the chunk up. A failed push leaves the chunk unqueued, and the code below has to
        // deal with it.
        if (owner->m_ownerSlot >= 0 && MmngrTls::IsThreadAlive(owner->m_ownerSlot) &&
            owner->GrowableFreeDefered(owner, chunk) == EC_SUCCESS) {
            return;
        }
        std::lock_guard<std::mutex> lock(owner->m_mutex);
        // Liveness is tested again because the owner may have exited between the first test and
        // taking the mutex.
        if (owner->m_ownerSlot >= 0 && MmngrTls::IsThreadAlive(owner->m_ownerSlot)) {
            // No pending node: park it for the owner instead of losing it.
            chunk->stashNext = owner->m_stash;
            owner->m_stash = chunk;
            owner->m_stashCount.fetch_add(1, std::memory_order_release);
            return;
        }
        owner->GrowableFreeLocal(chunk);
    }
    ErrorCode GrowableFreeDefered(GrowableAllocatorInternal* owner, GrowableChunk* chunk)
    {
        return owner->m_pending.AtomicPushFront(chunk);
    }
    void GrowableFreeLocal(GrowableChunk* chunk) { ReleaseChunk(chunk); }
    void ReleaseChunk(GrowableChunk* chunk)
    {
        m_chunks.Erase(chunk->chunkLink);
        // The region pointer is read before the chunk is destroyed, as its record is freed before
        // the region is released.
        MemoryRegion* region = chunk->region;
        chunk->~GrowableChunk();
        Records::FreeMetadata(chunk);
        m_context->ReleaseMemoryRegion(region);
    }
    void ReleaseAllChunks()
    {
        // Each release unlinks the front chunk, which is what ends the loop. Chunks still in use
        // are released as well, so their handles must not be used afterwards.
        while (m_chunks.count != 0) {
            ReleaseChunk(&m_chunks.Front());
        }
    }
    void DumpMemory() { DumpRegionsForCpu(m_context, m_chunks.Begin(), m_chunks.End()); }

    ChunkList& GetChunkList() { return m_chunks; }
    int32_t GetOwnerSlot() const { return m_ownerSlot; }

private:
    // Chunks parked under the mutex join the owner's next walk of its
    // pending chunks.  mutexHeld: the caller already holds the mutex that
    // guards them (std::mutex is not recursive).
    void DrainStash(bool mutexHeld)
    {
        // The count lets the owner skip the mutex on the usual path, when nothing is parked. A
        // chunk parked just after this look waits for the next drain.
        if (m_stashCount.load(std::memory_order_acquire) == 0) {
            return;
        }
        GrowableChunk* chunk = nullptr;
        {
            std::unique_lock<std::mutex> lock(m_mutex, std::defer_lock);
            if (!mutexHeld) {
                lock.lock();
            }
            // The stash is detached as a whole under the mutex, so the loop below walks a chain no
            // other thread can reach.
            chunk = m_stash;
            m_stash = nullptr;
            m_stashCount.store(0, std::memory_order_release);
        }
        while (chunk != nullptr) {
            GrowableChunk* next = chunk->stashNext;
            // The next pointer is saved and cleared before the push, which may fail and lead to
            // the chunk being destroyed.
            chunk->stashNext = nullptr;
            if (m_pending.AtomicPushFront(chunk) != EC_SUCCESS) {
                ReleaseChunk(chunk);
            }
            chunk = next;
        }
    }

    uint8_t m_memType = 0;
    uint8_t m_properties = 0;
    uint64_t m_flags = 0;
    Context* m_context;
    ChunkList m_chunks;
    std::mutex m_mutex;
    int32_t m_ownerSlot;
    MmngrLLlist<GrowableChunk*> m_pending;
    MemroyRegistryHelper m_registry;
    std::atomic<uint64_t> m_stashCount{0};
    GrowableChunk* m_stash = nullptr;
};

// Forwards to the inner allocator. Handles store the inner object's address, not this wrapper's,
// and a free casts it back to the inner type.
template <typename Context, typename Records = MmngrMetadata>
class GrowableAllocator {
public:
    GrowableAllocator(Context* context, int32_t ownerSlot) : m_impl(context, ownerSlot) {}
    ErrorCode Init(uint8_t memType, uint8_t properties, uint64_t flags)
    {
        return m_impl.InitImpl(memType, properties, flags);
    }
    ErrorCode Allocate(MemoryHandle& handle, uint64_t committed, uint64_t reserved)
    {
        return m_impl.AllocateImpl(handle, committed, reserved);
    }
    void Free(MemoryHandle& handle) { m_impl.FreeImpl(handle); }
    ErrorCode QuerySize(MemoryHandle& handle, uint64_t& size) { return m_impl.QuerySizeImpl(handle, size); }
    void Reset() { m_impl.ResetImpl(); }
    void Terminate() { m_impl.TerminateImpl(); }
    GrowableAllocatorInternal<Context, Records>* GetImpl() { return &m_impl; }

private:
    GrowableAllocatorInternal<Context, Records> m_impl;
};

}  // namespace Mmngr

#endif
