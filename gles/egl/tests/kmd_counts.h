// The emulated kernel's live allocations and the render node's live GEM
// handles, for leak checks.  Contexts that earlier tests released may still
// be destroyed by the memory-report thread, which frees their memory a
// moment later: a check compares the allocations by address, and the
// handles by serial, with those live at its start, never their count.
#ifndef GLES_EGL_TESTS_KMD_COUNTS_H
#define GLES_EGL_TESTS_KMD_COUNTS_H

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "platform/kmd/kmd_drm.h"
#include "platform/kmd/kmd_model.h"

namespace egl_test {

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

// Waits (bounded) until no allocation made since `before` is live, as a
// released context may be destroyed a moment later; returns those left.
inline std::vector<uint64_t> AllocationsLeftSince(const std::vector<uint64_t>& before)
{
    std::vector<uint64_t> left = AllocationsAddedSince(before);
    for (int i = 0; i < 500 && !left.empty(); ++i) {
        usleep(10000);
        left = AllocationsAddedSince(before);
    }
    return left;
}

// The serials of the live GEM handles, lowest first.
inline std::vector<uint64_t> LiveGems()
{
    std::vector<uint64_t> out(64);
    for (;;) {
        size_t n = KmdDrmLiveGems(out.data(), out.size());
        if (n <= out.size()) {
            out.resize(n);
            return out;
        }
        out.resize(n + 16);
    }
}

// The live GEM handles that `before` (lowest first) does not hold: those
// made since, which serials are never reused for.
inline std::vector<uint64_t> GemsAddedSince(const std::vector<uint64_t>& before)
{
    std::vector<uint64_t> added;
    std::vector<uint64_t> live = LiveGems();
    std::set_difference(live.begin(), live.end(), before.begin(), before.end(), std::back_inserter(added));
    return added;
}

}  // namespace egl_test

#endif
