// The driver's default host allocation callbacks: blocks of at most 512
// bytes (alignment up to 8) from the calling thread's host slab of their
// size class, everything else from its host heap, each counted in the
// histogram as host memory while it lives.  The blocks the slabs' and the
// heap's caches keep for the calling thread are handed out and taken back
// inline; everything else takes one out-of-line path.  The host pool
// registers them as the default callbacks of every host allocator built
// without callbacks of its own.
#include "umd/mmngr/host_callbacks.h"

#include "umd/mmngr/mmngr_histogram.h"
#include "umd/mmngr/mmngr_metadata.h"
#include "umd/mmngr/mmngr_pool.h"
#include "umd/utils/core/bits.h"

namespace Mmngr {

namespace {

// Everything the inline paths leave: first uses, empty or full block
// caches, heap blocks, a thread without buckets of its own, the time after
// the pool or the histogram is gone.  Each starts over from the caller's
// arguments, so that the inline paths keep nothing for it.  They take the
// callbacks' own arguments, so that the inline paths reach them with the
// registers as they came.
__attribute__((noipa)) void* DefaultAllocSlow(void*, uint64_t size, uint64_t alignment)
{
    using namespace Mmngr;
    // A zero size takes the smallest block and a zero alignment counts as
    // none, so that every request has a defined route and a defined free.
    uint64_t n = size == 0 ? 1 : size;
    uint64_t align = alignment == 0 ? 1 : alignment;
    void* block = nullptr;
    uint64_t accounted = 0;
    if (align <= 8 && Utils::IsPow2(align) && n <= HOST_SLAB_MAX) {
        uint32_t cls = HostSlabClass(n);
        HostMemoryInternal::AllocateFreeBySlab(cls, &block, true);
        accounted = HOST_SLAB_BLOCK_SIZE[cls];
    } else {
        HostMemoryInternal::AllocateFreeByHeap(n, align, &block, true);
        accounted = n + HEAP_HOST_HEADER;
    }
    // A failed attempt is not entered.
    if (block == nullptr) {
        return nullptr;
    }
    HistogramBucket* buckets = LiveThreadBuckets(t_hostCaches);
    if (buckets != nullptr) {
        MemoryHistogram::HostBucketAdd(buckets, Histogram::HistogramMapLog2(accounted), accounted);
    } else {
        MemoryHistogram::HostAccountAdd(accounted);
    }
    return block;
}

__attribute__((noipa)) void DefaultFreeSlow(void*, void* memory)
{
    using namespace Mmngr;
    const uint64_t* header = static_cast<const uint64_t*>(memory) - 2;
    uint64_t recorded = header[0];
    uint64_t tag = header[1];
    bool slab = (tag & 7) == SLAB_TAG;
    if (!slab) {
        // The heap reads the block's record first: start loading it now.
        __builtin_prefetch(reinterpret_cast<const void*>(tag & ~7ULL));
    }
    // Accounted before the block is released.
    HistogramBucket* buckets = LiveThreadBuckets(t_hostCaches);
    if (buckets != nullptr) {
        MemoryHistogram::HostBucketSub(buckets, Histogram::HistogramMapLog2(recorded), recorded);
    } else {
        MemoryHistogram::HostAccountSub(recorded);
    }
    if (!slab) {
        HostMemoryInternal::AllocateFreeByHeap(0, 0, &memory, false);
        return;
    }
    // The class that owns a block of that size, so that a thread's own
    // block goes straight back to its own allocator.
    uint32_t cls = HostSlabClassOfBlock(recorded);
    if (!HostMemoryInternal::PutCachedSlabBlock(cls, memory, tag)) {
        HostMemoryInternal::AllocateFreeBySlab(cls, &memory, false);
    }
}

}  // namespace

void* VKAPI_PTR DefaultHostAlloc(void* userData, size_t size, size_t alignment, VkSystemAllocationScope)
{
    using namespace Mmngr;
    // A slab request (1 to 512 bytes, a power-of-two alignment up to 8)
    // that the calling thread's slab of its class serves from its block
    // cache, counted by its class in the thread's own histogram shard.
    uint64_t step = (size - 1) >> 4;
    // Every cached block, slab or heap, is 8-aligned.
    const bool cacheAligned = alignment <= 8 && (alignment & (alignment - 1)) == 0;
    if (step < HOST_SLAB_MAX / 16 && cacheAligned) {
        void* block = nullptr;
        if (HostMemoryInternal::PopCountedSlabBlock(HOST_SLAB_CLASS_TABLE.ofStep[step], block)) {
            return block;
        }
    } else if (size - (HOST_SLAB_MAX + 1) <= HEAP_QUICK_MAX_EXTENT - HEAP_HOST_HEADER - (HOST_SLAB_MAX + 1) &&
               cacheAligned) {
        // A heap request that a block the calling thread's heap keeps serves.
        HostThreadCaches& caches = t_hostCaches;
        HostMemoryInternal::HostHeap* heap = caches.heap;
        HistogramBucket* buckets = LiveThreadBuckets(caches);
        if (heap != nullptr && buckets != nullptr) {
            void* block = heap->GetImpl()->TakeCachedBlock(size);
            if (block != nullptr) {
                uint64_t accounted = size + HEAP_HOST_HEADER;
                MemoryHistogram::HostBucketAdd(buckets, Histogram::HistogramMapLog2(accounted), accounted);
                return block;
            }
        }
    }
    return DefaultAllocSlow(userData, size, alignment);
}

void VKAPI_PTR DefaultHostFree(void* userData, void* memory)
{
    using namespace Mmngr;
    if (memory == nullptr) {
        return;
    }
    // A slab block of the calling thread's own that its slab's block cache
    // takes, counted off by its class in the thread's own histogram shard.
    const uint64_t* header = static_cast<const uint64_t*>(memory) - 2;
    const uint64_t recorded = header[0];
    uint64_t tag = header[1];
    if ((tag & 7) == SLAB_TAG) {
        if (HostMemoryInternal::PushCountedSlabBlock(HostSlabClassOfBlock(recorded), memory, tag)) {
            return;
        }
    } else if (HeapQuickExtentInRange(recorded)) {
        // A heap block of the calling thread's own that its heap keeps (its
        // recorded size, header included, is within the cached extents; a
        // smaller one seldom has an extent the cache takes).
        HostThreadCaches& caches = t_hostCaches;
        HostMemoryInternal::HostHeap* heap = caches.heap;
        HistogramBucket* buckets = LiveThreadBuckets(caches);
        if (heap != nullptr && buckets != nullptr &&
            heap->GetImpl()->CacheFreedBlock(reinterpret_cast<HeapBlock*>(tag & ~7ULL))) {
            MemoryHistogram::HostBucketSub(buckets, Histogram::HistogramMapLog2(recorded), recorded);
            return;
        }
    }
    DefaultFreeSlow(userData, memory);
}

const Core::HostDefaultCallbacks DEFAULT_HOST_CALLBACKS = {&DefaultHostAlloc, &DefaultHostFree};

}  // namespace Mmngr
