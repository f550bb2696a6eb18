// Compile every allocator template once for both region contexts, so that
// the library itself checks them whether or not a caller exists yet.
#include "umd/mmngr/mmngr_chain.h"
#include "umd/mmngr/mmngr_growable.h"
#include "umd/mmngr/mmngr_heap.h"
#include "umd/mmngr/mmngr_slab.h"

namespace Mmngr {
using RawDevContext = MemoryRegionContext<DevMemBackend, RawMetadata>;
template class SlabAllocatorInternal<HostMemRegionContext>;
template class SlabAllocatorInternal<RawDevContext>;
template class HeapAllocatorInternal<HostMemRegionContext, RawMetadata>;
template class HeapAllocatorInternal<RawDevContext, RawMetadata>;
template class GrowableAllocatorInternal<RawDevContext, RawMetadata>;
template class ChainAllocatorInternal<HostMemRegionContext, RawMetadata>;
template class ChainAllocatorInternal<RawDevContext, RawMetadata>;
}  // namespace Mmngr
