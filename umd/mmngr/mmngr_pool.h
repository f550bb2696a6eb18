// Allocator pools: every thread slot gets its own allocators, built from a
// table of rows on the slot's first request, so that the hot allocation
// paths run without locks.  One pool per device-memory user, one host pool
// per process behind the default host allocation callbacks.
#ifndef UMD_MMNGR_MMNGR_POOL_H
#define UMD_MMNGR_MMNGR_POOL_H

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "umd/mmngr/memory_region_context.h"
#include "umd/mmngr/mmngr_chain.h"
#include "umd/mmngr/mmngr_container.h"
#include "umd/mmngr/mmngr_growable.h"
#include "umd/mmngr/mmngr_heap.h"
#include "umd/mmngr/mmngr_histogram.h"
#include "umd/mmngr/mmngr_metadata.h"
#include "umd/mmngr/mmngr_slab.h"
#include "umd/mmngr/mmngr_tls.h"
#include "umd/utils/core/bits.h"

namespace Mmngr {

enum AllocatorAlgo : uint8_t {
    ALLOCATOR_HEAP = 0,
    ALLOCATOR_SLAB = 1,
    ALLOCATOR_CHAIN = 2,
    ALLOCATOR_GROWABLE = 3,
    ALLOCATOR_BYPASS = 4,
};

struct AllocatorParam {
    uint8_t kind;
    uint32_t index;
    MemoryInfo memInfo;
    uint64_t mapMode;
    uint64_t order;
    uint64_t elemSize;
};

// Where a pool keeps its own objects: device pools in metadata blocks, the
// host pool in the C heap (it is what serves the metadata blocks).
struct PoolCHeap {
    static void* AllocMetadata(uint64_t size) { return malloc(size); }
    static void FreeMetadata(void* pointer) { free(pointer); }
};

template <typename Context, typename Store>
class MemoryAllocatorPoolInternal {
public:
    static constexpr bool HOST = Context::IS_DEVICE == false;
    static constexpr uint32_t TYPE_COUNT = HOST ? 1 : Core::DEV_MEM_TYPE_TOTAL;
    using Heap = HeapAllocator<Context, MmngrMetadata>;
    using Slab = SlabAllocator<Context>;
    using Chain = ChainAllocator<Context, MmngrMetadata>;
    using Growable = GrowableAllocator<Context, MmngrMetadata>;

    MemoryAllocatorPoolInternal(Context* context, const AllocatorParam* table, uint64_t rows)
        : m_context(context), m_table(table), m_rows(rows), m_perThread(64)
    {
        for (uint32_t& t : m_typeIndex) {
            t = 0;
        }
        ParseAllocatorParam();
        m_poolId = MmngrTls::AcquirePoolId();
        MmngrTls::RegisterThreadStsNotifier(m_poolId,
                                            [this](int slot, ThreadStsEvt event) { ThreadStsHandler(slot, event); });
    }
    ~MemoryAllocatorPoolInternal()
    {
        MmngrTls::UnregisterThreadStsNotifier(m_poolId);
        MmngrTls::ReleasePoolId(m_poolId);
        uint32_t capacity = m_perThread.GetCapacity();
        for (uint32_t slot = 0; slot < capacity; ++slot) {
            void*** entry = m_perThread.At(slot);
            if (entry != nullptr && *entry != nullptr) {
                DestroyAllocatorPerThread(*entry);
                *entry = nullptr;
            }
        }
        m_table = nullptr;
    }
    MemoryAllocatorPoolInternal(const MemoryAllocatorPoolInternal&) = delete;
    MemoryAllocatorPoolInternal& operator=(const MemoryAllocatorPoolInternal&) = delete;

    void ParseAllocatorParam()
    {
        if (m_rows == 0) {
            return;
        }
        uint8_t prevType = m_table[0].memInfo.memType;
        uint32_t runStart = 0;
        for (uint32_t r = 1; r < m_rows; ++r) {
            uint8_t type = m_table[r].memInfo.memType;
            if (type != prevType) {
                SetTypeIndex(prevType, runStart);
                prevType = type;
                runStart = r;
            }
        }
        SetTypeIndex(prevType, runStart);
    }

    void* GetTlsAllocator(uint8_t memType, uint32_t index)
    {
        int32_t slot = MmngrTls::GetAllocatorTlsIndex();
        if (slot < 0 || memType >= TYPE_COUNT) {
            return nullptr;
        }
        void** array = GetTlsAllocators(slot, true);
        if (array == nullptr) {
            return nullptr;
        }
        uint64_t r = static_cast<uint64_t>(index) + m_typeIndex[memType];
        if (r >= m_rows) {
            return nullptr;
        }
        AdoptIfInherited(array);
        if (array[r] != nullptr) {
            return array[r];
        }
        void* allocator = nullptr;
        if (m_failCreations.load(std::memory_order_relaxed) > 0 &&
            m_failCreations.fetch_sub(1, std::memory_order_acq_rel) > 0) {
            return nullptr;
        }
        switch (m_table[r].kind) {
            case ALLOCATOR_HEAP:
                allocator = CreateHeapAllocator(memType, r, slot);
                break;
            case ALLOCATOR_SLAB:
                allocator = CreateSlabAllocator(memType, r, slot);
                break;
            case ALLOCATOR_CHAIN:
                allocator = CreateChainAllocator(memType, r);
                break;
            case ALLOCATOR_GROWABLE:
                allocator = CreateGrowableAllocator(memType, r, slot);
                break;
            default:
                break;
        }
        array[r] = allocator;
        return allocator;
    }

    // The slot's allocator array: one pointer per row, then the adopting
    // thread's token.
    void** GetTlsAllocators(int32_t slot, bool create)
    {
        void*** entry = create ? m_perThread.At(static_cast<uint32_t>(slot))
                               : (static_cast<uint32_t>(slot) < m_perThread.GetCapacity()
                                      ? m_perThread.At(static_cast<uint32_t>(slot))
                                      : nullptr);
        if (entry == nullptr) {
            return nullptr;
        }
        if (*entry == nullptr && create && m_rows != 0) {
            uint64_t bytes = (m_rows + 1) * sizeof(void*);
            void* mem = Store::AllocMetadata(bytes);
            if (mem == nullptr) {
                return nullptr;
            }
            memset(mem, 0, bytes);
            *entry = static_cast<void**>(mem);
            (*entry)[m_rows] = ThreadToken();
        }
        return *entry;
    }

    void* CreateHeapAllocator(uint8_t memType, uint64_t r, int32_t slot)
    {
        void* mem = Store::AllocMetadata(sizeof(Heap));
        if (mem == nullptr) {
            return nullptr;
        }
        Heap* heap = new (mem) Heap(m_context, slot, false);
        const AllocatorParam& row = m_table[r];
        if (heap->Init(memType, row.memInfo.properties, row.memInfo.flags, static_cast<uint32_t>(row.order)) !=
            EC_SUCCESS) {
            heap->~Heap();
            Store::FreeMetadata(mem);
            return nullptr;
        }
        return heap;
    }
    void* CreateSlabAllocator(uint8_t memType, uint64_t r, int32_t slot)
    {
        void* mem = Store::AllocMetadata(sizeof(Slab));
        if (mem == nullptr) {
            return nullptr;
        }
        Slab* slab = new (mem) Slab(m_context, slot);
        const AllocatorParam& row = m_table[r];
        if (slab->Init(memType, row.memInfo.properties, row.memInfo.flags, row.elemSize, row.order) !=
            EC_SUCCESS) {
            slab->~Slab();
            Store::FreeMetadata(mem);
            return nullptr;
        }
        if constexpr (HOST) {
            // Each size class carves its chunks from its own page offset.
            slab->GetImpl()->EnableBlockCache(SlabColourOffset(static_cast<uint32_t>(r), HOST_SLAB_CLASSES));
        }
        return slab;
    }
    void* CreateChainAllocator(uint8_t memType, uint64_t r)
    {
        void* mem = Store::AllocMetadata(sizeof(Chain));
        if (mem == nullptr) {
            return nullptr;
        }
        Chain* chain = new (mem) Chain(m_context);
        const AllocatorParam& row = m_table[r];
        MemoryInfo info{memType, row.memInfo.properties, row.memInfo.flags};
        if (chain->Init(info, static_cast<uint32_t>(row.order), false, nullptr) != EC_SUCCESS) {
            chain->~Chain();
            Store::FreeMetadata(mem);
            return nullptr;
        }
        return chain;
    }
    void* CreateGrowableAllocator(uint8_t memType, uint64_t r, int32_t slot)
    {
        if constexpr (HOST) {
            (void)memType;
            (void)r;
            (void)slot;
            return nullptr;
        } else {
            void* mem = Store::AllocMetadata(sizeof(Growable));
            if (mem == nullptr) {
                return nullptr;
            }
            Growable* g = new (mem) Growable(m_context, slot);
            const AllocatorParam& row = m_table[r];
            if (g->Init(memType, row.memInfo.properties, row.memInfo.flags) != EC_SUCCESS) {
                g->~Growable();
                Store::FreeMetadata(mem);
                return nullptr;
            }
            return g;
        }
    }

    void DestroyAllocator(uint8_t kind, void* allocator)
    {
        switch (kind) {
            case ALLOCATOR_HEAP: {
                Heap* heap = static_cast<Heap*>(allocator);
                heap->Terminate();
                heap->~Heap();
                break;
            }
            case ALLOCATOR_SLAB: {
                Slab* slab = static_cast<Slab*>(allocator);
                slab->Terminate();
                slab->~Slab();
                break;
            }
            case ALLOCATOR_CHAIN: {
                Chain* chain = static_cast<Chain*>(allocator);
                chain->Terminate();
                chain->~Chain();
                break;
            }
            case ALLOCATOR_GROWABLE:
                if constexpr (!HOST) {
                    Growable* g = static_cast<Growable*>(allocator);
                    g->Terminate();
                    g->~Growable();
                }
                break;
            default:
                break;
        }
        Store::FreeMetadata(allocator);
    }
    void DestroyAllocatorPerThread(void** array)
    {
        for (uint64_t i = m_rows; i-- > 0;) {
            uint64_t r = m_table[i].index + m_typeIndex[TypeSlot(m_table[i].memInfo.memType)];
            if (r < m_rows && array[r] != nullptr) {
                DestroyAllocator(m_table[r].kind, array[r]);
                array[r] = nullptr;
            }
        }
        Store::FreeMetadata(array);
    }

    void ThreadStsHandler(int slot, ThreadStsEvt event)
    {
        if (slot < 0 || static_cast<uint32_t>(slot) >= m_perThread.GetCapacity()) {
            return;
        }
        void** array = GetTlsAllocators(slot, false);
        if (array == nullptr) {
            return;
        }
        bool exiting = event == THREAD_STS_EVT_EXIT;
        if (exiting) {
            // A thread that inherited the slot but never allocated from this
            // pool has not yet waited for frees others began under the
            // allocators' mutexes while the slot read as exited; its exit
            // walks below run without those mutexes.
            AdoptIfInherited(array);
        }
        for (uint64_t i = 0; i < m_rows; ++i) {
            uint64_t r = m_table[i].index + m_typeIndex[TypeSlot(m_table[i].memInfo.memType)];
            if (r >= m_rows || array[r] == nullptr) {
                continue;
            }
            switch (m_table[r].kind) {
                case ALLOCATOR_HEAP:
                    static_cast<Heap*>(array[r])->GetImpl()->OrphanStateChange(exiting);
                    break;
                case ALLOCATOR_SLAB:
                    static_cast<Slab*>(array[r])->GetImpl()->OrphanStateChange(exiting);
                    break;
                case ALLOCATOR_GROWABLE:
                    GrowableOrphanStateChange(array[r], event);
                    break;
                default:
                    break;
            }
        }
    }
    void GrowableOrphanStateChange(void* allocator, ThreadStsEvt event)
    {
        if constexpr (!HOST) {
            static_cast<Growable*>(allocator)->GetImpl()->OrphanStateChange(event == THREAD_STS_EVT_EXIT);
        } else {
            (void)allocator;
            (void)event;
        }
    }

    uint32_t GetTypeIndex(uint8_t memType) const { return m_typeIndex[TypeSlot(memType)]; }
    uint32_t GetPerThreadCapacity() const { return m_perThread.GetCapacity(); }
    uint32_t GetPoolId() const { return m_poolId; }
    // Fault injection for the tests: the next n allocators this pool would
    // build for a thread are not built, as when their records run out.
    void FailNextAllocatorCreations(int n) { m_failCreations.store(n, std::memory_order_release); }

private:
    static uint32_t TypeSlot(uint8_t memType) { return memType < TYPE_COUNT ? memType : TYPE_COUNT - 1; }
    void SetTypeIndex(uint8_t memType, uint32_t row)
    {
        if (memType < TYPE_COUNT) {
            m_typeIndex[memType] = row;
        }
    }
    // A token unique to the calling thread for the life of the process
    // (thread-local addresses are reused by later threads).
    static void* ThreadToken()
    {
        static std::atomic<uint64_t> next{1};
        static thread_local uint64_t token = next.fetch_add(1, std::memory_order_relaxed);
        return reinterpret_cast<void*>(token);
    }
    // A thread that receives a recycled slot takes each inherited
    // allocator's mutex once, so that a free another thread is still making
    // under it (owner judged dead) ends before the new owner's lock-free use.
    void AdoptIfInherited(void** array)
    {
        void* token = ThreadToken();
        if (array[m_rows] == token) {
            return;
        }
        for (uint64_t r = 0; r < m_rows; ++r) {
            if (array[r] == nullptr) {
                continue;
            }
            switch (m_table[r].kind) {
                case ALLOCATOR_HEAP:
                    static_cast<Heap*>(array[r])->GetImpl()->Adopt();
                    break;
                case ALLOCATOR_SLAB:
                    static_cast<Slab*>(array[r])->GetImpl()->Adopt();
                    break;
                case ALLOCATOR_GROWABLE:
                    if constexpr (!HOST) {
                        static_cast<Growable*>(array[r])->GetImpl()->Adopt();
                    }
                    break;
                default:
                    break;
            }
        }
        array[m_rows] = token;
    }

    Context* m_context;
    const AllocatorParam* m_table;
    uint64_t m_rows;
    uint32_t m_poolId = 0;
    MmngrIdxedContainer<void**, 64> m_perThread;
    uint32_t m_typeIndex[TYPE_COUNT];
    std::atomic<int> m_failCreations{0};
};

template <typename Context, typename Store>
class MemoryAllocatorPool {
public:
    MemoryAllocatorPool(Context* context, const AllocatorParam* table, uint64_t rows) : m_impl(context, table, rows) {}
    void* GetTlsAllocator(uint8_t memType, uint32_t index) { return m_impl.GetTlsAllocator(memType, index); }
    MemoryAllocatorPoolInternal<Context, Store>* GetImpl() { return &m_impl; }

private:
    MemoryAllocatorPoolInternal<Context, Store> m_impl;
};

using HostMemAllocatorPool = MemoryAllocatorPool<HostMemRegionContext, PoolCHeap>;
using DevMemRegionContext = MemoryRegionContext<DevMemBackend, MmngrMetadata>;
using DevMemAllocatorPool = MemoryAllocatorPool<DevMemRegionContext, MmngrMetadata>;

extern const AllocatorParam HOST_POOL_TABLE[15];

// The process's host pool; null when it cannot be created.
HostMemAllocatorPool* GetHostMemAllocatorPool(const AllocatorParam* table, uint64_t rows);

// The host memory access point of the default host callbacks and of the
// metadata store: the calling thread's host slabs and heap, cached.
// The calling thread's cached host allocators (null until first use) and
// its own histogram buckets of host memory (see MemoryHistogram), in one
// thread-local block: one look-up finds what a call needs.
struct HostThreadCaches {
    SlabAllocator<HostMemRegionContext>* slab[HOST_SLAB_CLASSES];
    HeapAllocator<HostMemRegionContext, MmngrMetadata>* heap;
    HistogramBucket* buckets;
};
extern __thread HostThreadCaches t_hostCaches;

// The calling thread's own buckets of host memory, when it has them and
// may use them and its cached allocators without a further test: neither
// the pool nor the histogram is gone.
inline __attribute__((always_inline)) HistogramBucket* LiveThreadBuckets(const HostThreadCaches& caches)
{
    HistogramBucket* buckets = caches.buckets;
    if (buckets == nullptr || MemoryHistogram::s_hostInlineOff.load(std::memory_order_relaxed)) {
        return nullptr;
    }
    return buckets;
}

class HostMemoryInternal {
public:
    using HostSlab = SlabAllocator<HostMemRegionContext>;
    using HostHeap = HeapAllocator<HostMemRegionContext, MmngrMetadata>;

    // Inline: every default host allocation and metadata record passes
    // here; the first use of a class and the calls after the pool's
    // teardown take the out-of-line path.
    __attribute__((always_inline)) static void AllocateFreeBySlab(uint32_t sizeClass, void** block, bool allocate)
    {
        HostSlab* slab = t_hostCaches.slab[sizeClass];
        if (slab == nullptr || m_poolGone.load(std::memory_order_relaxed)) {
            AllocateFreeBySlabSlow(sizeClass, block, allocate);
        } else if (allocate) {
            *block = slab->GetImpl()->AllocateImpl();
        } else {
            slab->GetImpl()->FreeImpl(*block);
        }
    }
    __attribute__((always_inline)) static void AllocateFreeByHeap(uint64_t size, uint64_t alignment, void** block, bool allocate)
    {
        HostHeap* heap = t_hostCaches.heap;
        if (heap == nullptr || m_poolGone.load(std::memory_order_relaxed)) {
            AllocateFreeByHeapSlow(size, alignment, block, allocate);
        } else if (allocate) {
            *block = heap->Allocate(size, HeapAlignLog2(alignment));
        } else {
            heap->Free(*block);
        }
    }

    // The calling thread's own freed block of the class kept by its slab,
    // or null (then AllocateFreeBySlab does the whole work).
    static void* TakeCachedSlabBlock(uint32_t sizeClass)
    {
        HostSlab* slab = t_hostCaches.slab[sizeClass];
        if (slab == nullptr || m_poolGone.load(std::memory_order_relaxed)) {
            return nullptr;
        }
        return slab->GetImpl()->TakeCachedBlock();
    }
    // Keeps a block of the class that the calling thread's slab of that
    // class owns for its next allocation; false when it cannot (then
    // AllocateFreeBySlab does the whole work).
    static bool PutCachedSlabBlock(uint32_t sizeClass, void* block)
    {
        return PutCachedSlabBlock(sizeClass, block, static_cast<uint64_t*>(block)[-1]);
    }
    // The same, given the block word its header holds.
    static bool PutCachedSlabBlock(uint32_t sizeClass, void* block, uint64_t word)
    {
        HostSlab* slab = t_hostCaches.slab[sizeClass];
        if (slab == nullptr || m_poolGone.load(std::memory_order_relaxed)) {
            return false;
        }
        return slab->GetImpl()->PutCachedBlock(block, word);
    }

    // The inline route of a slab block: one of the class's blocks that the
    // calling thread's slab keeps in its block cache, counted by its class
    // in the thread's own histogram shard; false when the cache is empty or
    // the thread has no live buckets (then the whole route is taken).
    __attribute__((always_inline)) static bool PopCountedSlabBlock(uint64_t sizeClass, void*& block)
    {
        HostThreadCaches& caches = t_hostCaches;
        HostSlab* slab = caches.slab[sizeClass];
        HistogramBucket* buckets = LiveThreadBuckets(caches);
        if (slab == nullptr || buckets == nullptr || slab->GetImpl()->GetCachedBlockCount() == 0) {
            return false;
        }
        block = slab->GetImpl()->PopCachedBlock();
        MemoryHistogram::HostSlabBlockAdd(buckets, sizeClass);
        return true;
    }
    // Its free: a block of the calling thread's own slab of the class (tag:
    // the block word its header holds) into a block cache with room,
    // counted off; false when the whole route must free it.
    __attribute__((always_inline)) static bool PushCountedSlabBlock(uint64_t sizeClass, void* block, uint64_t tag)
    {
        HostThreadCaches& caches = t_hostCaches;
        HostSlab* slab = caches.slab[sizeClass];
        HistogramBucket* buckets = LiveThreadBuckets(caches);
        if (slab == nullptr || buckets == nullptr || !slab->GetImpl()->PutCachedBlock(block, tag)) {
            return false;
        }
        MemoryHistogram::HostSlabBlockSub(buckets, sizeClass);
        return true;
    }

    static HostMemAllocatorPool* m_allocatorPool;
    // Set once the static teardown destroys the host pool (at unload, or at
    // process exit with no claim on it): the threads' cached allocators are
    // gone with it, so late callers get no memory and late frees are dropped.
    static std::atomic<bool> m_poolGone;

private:
    // log2 of the largest power of two not above the alignment (0 for 0).
    static uint32_t HeapAlignLog2(uint64_t alignment)
    {
        return alignment == 0 ? 0 : Utils::Pow2U64FloorLog2(alignment);
    }
    static void AllocateFreeBySlabSlow(uint32_t sizeClass, void** block, bool allocate);
    static void AllocateFreeByHeapSlow(uint64_t size, uint64_t alignment, void** block, bool allocate);
};

}  // namespace Mmngr

#endif
