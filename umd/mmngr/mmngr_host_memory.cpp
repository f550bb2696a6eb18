// The process-wide host pool and what stands on it: the host memory access
// point, the metadata store and the driver's default host allocation
// callbacks with their histogram accounting.
#include <atomic>

#include "umd/mmngr/host_callbacks.h"
#include "umd/mmngr/mmngr_histogram.h"
#include "umd/mmngr/mmngr_metadata.h"
#include "umd/mmngr/mmngr_pool.h"
#include "umd/mmngr/mmngr_singleton.h"
#include "umd/utils/core/bits.h"

namespace Mmngr {

namespace {
constexpr AllocatorParam SlabRow(uint32_t index, uint64_t elemSize)
{
    return AllocatorParam{ALLOCATOR_SLAB, index, MemoryInfo{0, 0, 0}, 0, 16, elemSize};
}
}  // namespace

const AllocatorParam HOST_POOL_TABLE[15] = {
    SlabRow(0, 16),   SlabRow(1, 32),   SlabRow(2, 48),   SlabRow(3, 64),   SlabRow(4, 96),
    SlabRow(5, 128),  SlabRow(6, 160),  SlabRow(7, 192),  SlabRow(8, 256),  SlabRow(9, 320),
    SlabRow(10, 384), SlabRow(11, 448), SlabRow(12, 512),
    // 256 KiB chunks: with page-sized ones every block above a few
    // kilobytes took a chunk, and with it a region, of its own, so that a
    // program mixing such blocks went through the region hoard on nearly
    // every allocation and free.
    AllocatorParam{ALLOCATOR_HEAP, 13, MemoryInfo{0, 0, 0}, 0, 18, 0},
    AllocatorParam{ALLOCATOR_CHAIN, 14, MemoryInfo{0, 0, 0}, 0, 12, 0},
};

HostMemAllocatorPool* GetHostMemAllocatorPool(const AllocatorParam* table, uint64_t rows)
{
    HostMemRegionContext* context = GetHostMemRegionCtx();
    if (context == nullptr) {
        return nullptr;
    }
    return GetSingletonInstance<HostMemAllocatorPool>(context, table, rows);
}

HostMemAllocatorPool* HostMemoryInternal::m_allocatorPool = nullptr;

std::atomic<bool> HostMemoryInternal::m_poolGone{false};
__thread HostThreadCaches t_hostCaches;

namespace {
struct HostPoolInit {
    HostPoolInit()
    {
        HostMemoryInternal::m_allocatorPool = GetHostMemAllocatorPool(HOST_POOL_TABLE, 15);
        // From here on every host allocator built without callbacks takes
        // its blocks from this pool; the callbacks see for themselves
        // whether the pool could be made, and when it is gone.
        Core::HostMemAllocatorCommon::RegisterDefaultCallbacks(&DEFAULT_HOST_CALLBACKS);
    }
    ~HostPoolInit()
    {
        // No driver thread may allocate from the pool past this point.
        OsupStopDriverThreads();
        // A pool that stays serves the late callers as before.
        if (!GetProcessObjectClaims().MayGo()) {
            return;
        }
        MemoryHistogram::s_hostInlineOff.store(true, std::memory_order_release);
        HostMemoryInternal::m_poolGone.store(true, std::memory_order_release);
    }
};
// After the thread-slot containers (101) and the histogram table (102, 103).
__attribute__((init_priority(104))) HostPoolInit g_hostPoolInit;
}  // namespace

// Named by the library's link options (CMakeLists.txt), so that whatever
// links the memory manager links this file, and with it the registration
// of the default host callbacks, even when nothing else in it is called.
extern "C" const int krel_mmngr_host_pool = 1;

void HostMemoryInternal::AllocateFreeBySlabSlow(uint32_t sizeClass, void** block, bool allocate)
{
    HostSlab*& slab = t_hostCaches.slab[sizeClass];
    if (slab == nullptr && m_allocatorPool != nullptr && !m_poolGone.load(std::memory_order_acquire)) {
        slab = static_cast<HostSlab*>(m_allocatorPool->GetTlsAllocator(0, sizeClass));
    }
    if (slab == nullptr || m_poolGone.load(std::memory_order_relaxed)) {
        if (allocate) {
            *block = nullptr;
        }
        return;
    }
    if (allocate) {
        *block = slab->GetImpl()->AllocateImpl();
    } else {
        slab->GetImpl()->FreeImpl(*block);
    }
}

void HostMemoryInternal::AllocateFreeByHeapSlow(uint64_t size, uint64_t alignment, void** block, bool allocate)
{
    HostHeap*& heap = t_hostCaches.heap;
    if (heap == nullptr && m_allocatorPool != nullptr && !m_poolGone.load(std::memory_order_acquire)) {
        heap = static_cast<HostHeap*>(m_allocatorPool->GetTlsAllocator(0, HOST_HEAP_CLASS));
    }
    if (heap == nullptr || m_poolGone.load(std::memory_order_relaxed)) {
        if (allocate) {
            *block = nullptr;
        }
        return;
    }
    if (allocate) {
        *block = heap->Allocate(size, HeapAlignLog2(alignment));
    } else {
        heap->Free(*block);
    }
}

// ---- metadata store -------------------------------------------------------------

namespace {
// A record's bytes in the host-memory cell: straight into the calling
// thread's own buckets of it when it has them (what the histogram's own
// update would reach through its look-ups), else through the histogram.
inline void HostAccount(uint64_t bytes, bool sub)
{
    HistogramBucket* buckets = LiveThreadBuckets(t_hostCaches);
    if (buckets != nullptr) {
        uint32_t k = Histogram::HistogramMapLog2(bytes);
        if (sub) {
            MemoryHistogram::HostBucketSub(buckets, k, bytes);
        } else {
            MemoryHistogram::HostBucketAdd(buckets, k, bytes);
        }
    } else if (sub) {
        MemoryHistogram::HistogramSub(bytes, MEM_USAGE_HOST, 0);
    } else {
        MemoryHistogram::HistogramAdd(bytes, MEM_USAGE_HOST, 0);
    }
}
}  // namespace

void* MmngrMetadata::AllocMetadata(uint64_t size)
{
    // Most records are heap block records, made and dropped with every
    // split and merge: the slab's cached blocks serve them inline, as they
    // serve the default callbacks.
    if (size - 1 < HOST_SLAB_MAX) {
        void* cached = nullptr;
        if (HostMemoryInternal::PopCountedSlabBlock(HostSlabClass(size), cached)) {
            return cached;
        }
    }
    void* block = nullptr;
    uint64_t accounted = 0;
    if (size > HOST_SLAB_MAX) {
        HostMemoryInternal::AllocateFreeByHeap(size, 8, &block, true);
        accounted = size + HEAP_HOST_HEADER;
    } else {
        uint32_t cls = HostSlabClass(size == 0 ? 1 : size);
        HostMemoryInternal::AllocateFreeBySlab(cls, &block, true);
        accounted = HOST_SLAB_BLOCK_SIZE[cls];
    }
    // Only blocks really handed out are counted, or the free side could
    // never take them off again.
    if (block != nullptr) {
        HostAccount(accounted, false);
    }
    return block;
}

void* MmngrMetadata::AllocMetadataAligned(uint64_t size, uint64_t alignment)
{
    if (Utils::IsPow2(alignment) && alignment <= 8 && size <= HOST_SLAB_MAX) {
        return AllocMetadata(size);
    }
    void* block = nullptr;
    HostMemoryInternal::AllocateFreeByHeap(size, alignment, &block, true);
    if (block != nullptr) {
        HostAccount(size + HEAP_HOST_HEADER, false);
    }
    return block;
}

void MmngrMetadata::FreeMetadata(void* pointer)
{
    if (pointer == nullptr) {
        return;
    }
    const uint64_t* header = static_cast<const uint64_t*>(pointer) - 2;
    uint64_t recorded = header[0];
    uint64_t tag = header[1];
    if ((tag & 7) == SLAB_TAG && HostMemoryInternal::PushCountedSlabBlock(HostSlabClassOfBlock(recorded), pointer, tag)) {
        return;
    }
    HostAccount(recorded, true);
    if ((tag & 7) == SLAB_TAG) {
        HostMemoryInternal::AllocateFreeBySlab(HostSlabClassOfBlock(recorded), &pointer, false);
    } else {
        HostMemoryInternal::AllocateFreeByHeap(0, 0, &pointer, false);
    }
}

}  // namespace Mmngr
