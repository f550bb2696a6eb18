// Helpers that several memory-manager test files share.
#ifndef UMD_MMNGR_TESTS_MMNGR_TEST_HELPERS_H
#define UMD_MMNGR_TESTS_MMNGR_TEST_HELPERS_H

#include <fcntl.h>
#include <stdlib.h>

#include <string>

#include "umd/mmngr/memory_region.h"
#include "umd/mmngr/mmngr_histogram.h"
#include "umd/utils/testsupport/buffer_sharing.h"

using TestSupport::IsOpen;

// The histogram's last report, copied under its dump lock: the histogram's
// own thread may write the next report meanwhile.
inline std::string DumpText(Mmngr::ContextMemoryHistogram& h)
{
    std::string text(h.GetDumpCapacity(), '\0');
    text.resize(h.CopyDump(text.data(), text.size()));
    return text;
}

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
