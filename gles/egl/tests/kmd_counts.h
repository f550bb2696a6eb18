// Allocation counts of the emulated kernel for leak checks.  Contexts that
// earlier tests released may still be destroyed by the memory-report
// thread, which frees their memory a moment later; a count is taken once
// that has settled.
#ifndef GLES_EGL_TESTS_KMD_COUNTS_H
#define GLES_EGL_TESTS_KMD_COUNTS_H

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "platform/kmd/kmd_model.h"

namespace egl_test {

inline size_t SettledAllocationCount()
{
    size_t last = KmdModelAllocationCount();
    int steady = 0;
    for (int i = 0; i < 300 && steady < 5; ++i) {
        usleep(2000);
        size_t now = KmdModelAllocationCount();
        steady = now == last ? steady + 1 : 0;
        last = now;
    }
    return last;
}

// Waits (bounded) for the count to come back to `expected`.
inline size_t AllocationCountReturningTo(size_t expected)
{
    for (int i = 0; i < 500 && KmdModelAllocationCount() != expected; ++i) {
        usleep(10000);
    }
    return KmdModelAllocationCount();
}

// The GPU addresses of the live allocations, lowest first.
inline std::vector<uint64_t> LiveAllocations()
{
    std::vector<uint64_t> out(64);
    for (;;) {
        size_t n = KmdModelAllocations(out.data(), out.size());
        if (n <= out.size()) {
            out.resize(n);
            return out;
        }
        out.resize(n + 16);
    }
}

inline bool AllocationIsLive(uint64_t gpuAddress)
{
    std::vector<uint64_t> live = LiveAllocations();
    return std::binary_search(live.begin(), live.end(), gpuAddress);
}

// The live allocations that `before` (lowest first) does not hold.
inline std::vector<uint64_t> AllocationsAddedSince(const std::vector<uint64_t>& before)
{
    std::vector<uint64_t> added;
    std::vector<uint64_t> live = LiveAllocations();
    std::set_difference(live.begin(), live.end(), before.begin(), before.end(), std::back_inserter(added));
    return added;
}

}  // namespace egl_test

#endif
