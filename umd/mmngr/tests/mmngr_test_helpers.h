// Helpers that several memory-manager test files share.
#ifndef UMD_MMNGR_TESTS_MMNGR_TEST_HELPERS_H
#define UMD_MMNGR_TESTS_MMNGR_TEST_HELPERS_H

#include <fcntl.h>
#include <stdlib.h>

#include "umd/mmngr/memory_region.h"
#include "umd/utils/testsupport/buffer_sharing.h"

using TestSupport::IsOpen;

// Starts and stops the context's purge thread, so that no thread of the
// memory manager starts later and takes a slot the test watches.
template <typename Ctx>
void QuietPurge(Ctx& ctx)
{
    Mmngr::MemoryRegion* r = ctx.AcquireMemRegion(0, 0, 0, 4096);
    ctx.ReleaseMemoryRegion(r);
    ctx.TermPurgeThread();
}

// Destroys a region bulk that a test built in aligned_alloc memory.
struct BulkDeleter {
    void operator()(Mmngr::MemoryRegionBulk* b) const
    {
        b->~MemoryRegionBulk();
        free(b);
    }
};

#endif
