/*
 * Rounds sizes and addresses for the memory manager, and keeps a process-wide countdown that makes
 * a set number of allocation checks report failure.
 */
#include <atomic>

#include "umd/mmngr/mmngr_container.h"
#include "umd/mmngr/mmngr_types.h"
#include "umd/utils/core/bits.h"

namespace Mmngr {

namespace {
std::atomic<int> g_failNodeAllocs{0};
}

void MmngrLLlistFailNextAllocs(int n)
{
    g_failNodeAllocs.store(n, std::memory_order_release);
}

bool MmngrLLlistShouldFailAlloc()
{
    if (g_failNodeAllocs.load(std::memory_order_relaxed) <= 0) {
        return false;
    }
    // The value before the decrement decides: if two threads pass the load with 1 left, one gets 1
    // and returns true, the other gets 0 and returns false.
    return g_failNodeAllocs.fetch_sub(1, std::memory_order_acq_rel) > 0;
}

uint32_t Log2(uint32_t x)
{
    return x == 0 ? 0 : Utils::Pow2U32FloorLog2(x);
}

namespace MmngrUtils {

uint64_t AlignSizeToPages(uint64_t size, uint64_t& alignedSize, uint64_t order)
{
    uint64_t align = 1ULL << (order % 64);
    uint64_t sum = 0;
    if (__builtin_add_overflow(size, align - 1, &sum)) {
        // No multiple of the alignment holds the size: 0, which no caller
        // takes as a usable size or page count.
        alignedSize = 0;
        return 0;
    }
    alignedSize = sum & ~(align - 1);
    return alignedSize / PAGE_SIZE;
}

ErrorCode UtilsAlignWithOffset(uint64_t& address, uint64_t order, uint64_t offset)
{
    uint64_t align = 1ULL << (order % 64);
    uint64_t sum = 0;
    if (__builtin_add_overflow(address, offset, &sum) || __builtin_add_overflow(sum, align - 1, &sum)) {
        return EC_FAILURE;
    }
    uint64_t rounded = sum & ~(align - 1);
    // Address 0x1001 with offset 0x10 and order 12 rounds 0x1011 up to 0x2000 and yields 0x1ff0;
    // equality here would yield address 0.
    if (rounded == offset) {
        return EC_FAILURE;
    }
    address = rounded - offset;
    return EC_SUCCESS;
}

}  // namespace MmngrUtils
}  // namespace Mmngr
