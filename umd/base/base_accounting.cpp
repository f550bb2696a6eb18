/*
 * Adds and subtracts byte counts in the process's context memory histogram under one fixed usage
 * and channel. The terminated flag is tested before the histogram is fetched, and a set flag or a
 * null histogram drops the count silently.
 */
#include "umd/base/base_accounting.h"

#include "umd/mmngr/mmngr_histogram.h"

namespace Base {

namespace {
constexpr uint32_t kKernelChannel = 0;
}

void KernelMemAdd(uint64_t size)
{
    if (Mmngr::ContextMemoryHistogram::isTerminated.load() != 0) {
        return;
    }
    if (Mmngr::ContextMemoryHistogram* histogram = Mmngr::GetContextMemoryHistogram()) {
        histogram->HistogramAdd(size, Mmngr::MEM_USAGE_CQ, kKernelChannel);
    }
}

void KernelMemSub(uint64_t size)
{
    if (Mmngr::ContextMemoryHistogram::isTerminated.load() != 0) {
        return;
    }
    if (Mmngr::ContextMemoryHistogram* histogram = Mmngr::GetContextMemoryHistogram()) {
        histogram->HistogramSub(size, Mmngr::MEM_USAGE_CQ, kKernelChannel);
    }
}

}  // namespace Base
