#include "umd/vulkan/device/sync_manager.h"

namespace Core {

namespace {

// One row per Vulkan stage bit (synchronisation-2 bits included): the
// channels its work runs on as a source and as a destination.  Vertex
// processing waits on channel 0 but is waited for on channel 1.
struct StageRow {
    uint64_t stageBits;
    uint32_t asSource;
    uint32_t asDestination;
};

constexpr StageRow kStageRows[] = {
    {0x1ULL, 0, kSyncChannelAll},                          // top of pipe
    {0x2ULL, 0x15, 0x15},                                  // draw indirect
    {0x4ULL | 0x8ULL, 0x2, 0x1},                           // vertex input, vertex shader
    {0x10ULL | 0x20ULL | 0x40ULL, 0x1, 0x1},               // tessellation, geometry
    {0x80ULL | 0x100ULL | 0x200ULL | 0x400ULL, 0x2, 0x2},  // fragment stages, colour output
    {0x800ULL, 0x4, 0x4},                                  // compute
    {0x1000ULL, 0x8, 0x8},                                 // transfer
    {0x2000ULL, kSyncChannelAll, 0},                       // bottom of pipe
    {0x8000ULL, 0x3, 0x3},                                 // all graphics
    {0x10000ULL, kSyncChannelAll, kSyncChannelAll},        // all commands
    {0x40000ULL, 0, kSyncChannelCondRendering},            // conditional rendering
    {1ULL << 21, 0x10, 0x10},                              // ray-tracing shader
    {1ULL << 22, 0x2, 0x2},                                // fragment-shading-rate attachment
    {1ULL << 24, 0x1, 0x1},                                // transform feedback
    {1ULL << 25, 0x8, 0x8},                                // acceleration-structure build
    {0xFULL << 32, 0x8, 0x8},                              // copy, resolve, blit, clear
    {0x3ULL << 36, 0x2, 0x1},                              // index and vertex-attribute input
    {1ULL << 39, 0x2, 0x2},                                // subpass-shader stage
    {1ULL << 40, kSyncChannelAll, kSyncChannelAll},        // invocation-mask stage
    {1ULL << 41, 0x2, 0x1},                                // cluster-culling-shader stage
};

}  // namespace

uint32_t SyncManagerInternal::VulkanStageMaskToSyncChannelMask(uint64_t stageMask, bool isDestination)
{
    uint32_t mask = 0;
    for (const StageRow& row : kStageRows) {
        if ((stageMask & row.stageBits) == 0) {
            continue;
        }
        uint32_t channels = isDestination ? row.asDestination : row.asSource;
        if (channels == kSyncChannelAll) {
            return kSyncChannelAll;   // every channel: no conditional-rendering bit on top
        }
        mask |= channels;
    }
    return mask;
}

uint32_t SyncManagerInternal::CommonStageMaskToSyncChannelMask(uint32_t stageMask, bool isDestination)
{
    bool assemble = (stageMask & 0x8U) != 0;
    if (assemble && !isDestination) {
        return GetAssembleSyncChannel();
    }
    uint32_t mask = 0;
    if ((stageMask & 0x1U) != 0 || assemble) {
        mask |= 0x1U;
    }
    if ((stageMask & 0x2U) != 0 || assemble) {
        mask |= 0x2U;
    }
    if ((stageMask & 0x4U) != 0) {
        mask |= 0x4U;
    }
    return mask;
}

}  // namespace Core

namespace Core {

namespace {

bool Contains(uint32_t mask, uint32_t other)
{
    return (mask & other) == other;
}

}  // namespace

bool SyncManagerInternal::TryMergePipelineStageSync(SyncParam& current, const SyncParam& next)
{
    if (current.msync != next.msync || current.callback != next.callback || current.userData != next.userData ||
        current.flags != next.flags) {
        return false;
    }
    if (current.dstMask == next.dstMask) {
        current.srcMask |= next.srcMask;
        return true;
    }
    if (Contains(current.dstMask, next.dstMask) && Contains(current.srcMask, next.srcMask)) {
        return true;   // the next barrier adds nothing
    }
    if (Contains(next.dstMask, current.dstMask) && Contains(next.srcMask, current.srcMask)) {
        current.srcMask = next.srcMask;
        current.dstMask = next.dstMask;
        return true;
    }
    return false;
}

}  // namespace Core
