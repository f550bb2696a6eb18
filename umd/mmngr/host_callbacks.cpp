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

void* VKAPI_PTR HostMemAllocatorCommon::DefaultAllocFunc(void*, size_t size, size_t alignment,
                                                         VkSystemAllocationScope)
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
    if (block != nullptr) {
        MemoryHistogram::HistogramAdd(accounted, MEM_USAGE_HOST, 0);
    }
    return block;
}

void VKAPI_PTR HostMemAllocatorCommon::DefaultFreeFunc(void*, void* memory)
{
    using namespace Mmngr;
    if (memory == nullptr) {
        return;
    }
    const uint64_t* header = static_cast<const uint64_t*>(memory) - 2;
    uint64_t recorded = header[0];
    MemoryHistogram::HistogramSub(recorded, MEM_USAGE_HOST, 0);
    if ((header[1] & 7) == SLAB_TAG) {
        HostMemoryInternal::AllocateFreeBySlab(HostSlabClass(recorded), &memory, false);
    } else {
        HostMemoryInternal::AllocateFreeByHeap(0, 0, &memory, false);
    }
}

}  // namespace Core
