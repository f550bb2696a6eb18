// The driver's default host allocation callbacks: blocks of at most 512
// bytes (alignment up to 8) from the calling thread's host slab of their
// size class, everything else from its host heap, each counted in the
// histogram as host memory while it lives.  Kept in a file of its own so
// that a program providing its own callbacks does not pull this one in.
#include "umd/mmngr/mmngr_histogram.h"
#include "umd/mmngr/mmngr_metadata.h"
#include "umd/mmngr/mmngr_pool.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/core/bits.h"

namespace Core {

namespace {

// A slab request the calling thread's slab cache cannot serve at once: the
// first use of a class, a chunk to carve.  Out of line, so that the cached
// path needs no stack frame.
__attribute__((noinline)) void* DefaultAllocRoute(uint64_t n)
{
    using namespace Mmngr;
    void* block = nullptr;
    uint32_t cls = HostSlabClass(n);
    HostMemoryInternal::AllocateFreeBySlab(cls, &block, true);
    if (block != nullptr) {
        MemoryHistogram::HistogramAdd(HOST_SLAB_BLOCK_SIZE[cls], MEM_USAGE_HOST, 0);
    }
    return block;
}

// Every request above the slab sizes or alignments goes to the calling
// thread's heap.
__attribute__((noinline)) void* DefaultHeapAlloc(uint64_t n, uint64_t align)
{
    using namespace Mmngr;
    void* block = nullptr;
    HostMemoryInternal::AllocateFreeByHeap(n, align, &block, true);
    if (block != nullptr && !MemoryHistogram::TryHistogramAddInline(n + HEAP_HOST_HEADER, MEM_USAGE_HOST, 0)) {
        MemoryHistogram::HistogramAdd(n + HEAP_HOST_HEADER, MEM_USAGE_HOST, 0);
    }
    return block;
}

__attribute__((noinline)) void DefaultHeapFree(void* memory, uint64_t recorded)
{
    using namespace Mmngr;
    // Accounted before the block is released.
    if (!MemoryHistogram::TryHistogramSubInline(recorded, MEM_USAGE_HOST, 0)) {
        MemoryHistogram::HistogramSub(recorded, MEM_USAGE_HOST, 0);
    }
    HostMemoryInternal::AllocateFreeByHeap(0, 0, &memory, false);
}

// A slab block the calling thread's slab cache does not keep.
__attribute__((noinline)) void DefaultFreeRoute(void* memory, uint64_t recorded)
{
    // The class that owns a block of that size, so that a thread's own
    // block goes straight back to its own allocator.
    Mmngr::HostMemoryInternal::AllocateFreeBySlab(Mmngr::HostSlabClassOfBlock(recorded), &memory, false);
}

__attribute__((noinline)) void* AccountAllocated(void* block, uint64_t accounted)
{
    Mmngr::MemoryHistogram::HistogramAdd(accounted, Mmngr::MEM_USAGE_HOST, 0);
    return block;
}

__attribute__((noinline)) void AccountAndFree(void* memory, uint64_t recorded)
{
    Mmngr::MemoryHistogram::HistogramSub(recorded, Mmngr::MEM_USAGE_HOST, 0);
    if (Mmngr::HostMemoryInternal::PutCachedSlabBlock(Mmngr::HostSlabClassOfBlock(recorded), memory)) {
        return;
    }
    DefaultFreeRoute(memory, recorded);
}

}  // namespace

void* VKAPI_PTR HostMemAllocatorCommon::DefaultAllocFunc(void*, size_t size, size_t alignment,
                                                         VkSystemAllocationScope)
{
    using namespace Mmngr;
    // A zero size takes the smallest block and a zero alignment counts as
    // none, so that every request has a defined route and a defined free.
    uint64_t n = size == 0 ? 1 : size;
    uint64_t align = alignment == 0 ? 1 : alignment;
    if (align <= 8 && Utils::IsPow2(align) && n <= HOST_SLAB_MAX) {
        uint32_t cls = HostSlabClass(n);
        void* block = HostMemoryInternal::TakeCachedSlabBlock(cls);
        if (block != nullptr) {
            uint64_t accounted = HOST_SLAB_BLOCK_SIZE[cls];
            if (MemoryHistogram::TryHistogramAddInline(accounted, MEM_USAGE_HOST, 0)) {
                return block;
            }
            return AccountAllocated(block, accounted);
        }
        return DefaultAllocRoute(n);
    }
    return DefaultHeapAlloc(n, align);
}

void VKAPI_PTR HostMemAllocatorCommon::DefaultFreeFunc(void*, void* memory)
{
    using namespace Mmngr;
    if (memory == nullptr) {
        return;
    }
    const uint64_t* header = static_cast<const uint64_t*>(memory) - 2;
    uint64_t recorded = header[0];
    uint64_t tag = header[1];
    if ((tag & 7) != SLAB_TAG) {
        // The heap reads the block's record first: start loading it now.
        __builtin_prefetch(reinterpret_cast<const void*>(tag & ~7ULL));
        DefaultHeapFree(memory, recorded);
        return;
    }
    // Accounted before the block is released.
    if (!MemoryHistogram::TryHistogramSubInline(recorded, MEM_USAGE_HOST, 0)) {
        AccountAndFree(memory, recorded);
        return;
    }
    if (HostMemoryInternal::PutCachedSlabBlock(HostSlabClassOfBlock(recorded), memory)) {
        return;
    }
    DefaultFreeRoute(memory, recorded);
}

}  // namespace Core
