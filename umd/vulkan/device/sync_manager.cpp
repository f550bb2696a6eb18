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

constexpr uint32_t BIN = SYNC_CHANNEL_BINNING;
constexpr uint32_t REN = SYNC_CHANNEL_RENDERING;
constexpr uint32_t CMP = SYNC_CHANNEL_COMPUTE;
constexpr uint32_t XFR = SYNC_CHANNEL_TRANSFER;
constexpr uint32_t FCP = SYNC_CHANNEL_FCP;
constexpr uint32_t ALL = SYNC_CHANNEL_ALL;

constexpr StageRow kStageRows[] = {
    {0x1ULL, 0, ALL},                                      // top of pipe
    {0x2ULL, BIN | CMP | FCP, BIN | CMP | FCP},            // draw indirect
    {0x4ULL | 0x8ULL, REN, BIN},                           // vertex input, vertex shader
    {0x10ULL | 0x20ULL | 0x40ULL, BIN, BIN},               // tessellation, geometry
    {0x80ULL | 0x100ULL | 0x200ULL | 0x400ULL, REN, REN},  // fragment stages, colour output
    {0x800ULL, CMP, CMP},                                  // compute
    {0x1000ULL, XFR, XFR},                                 // transfer
    {0x2000ULL, ALL, 0},                                   // bottom of pipe
    {0x8000ULL, BIN | REN, BIN | REN},                     // all graphics
    {0x10000ULL, ALL, ALL},                                // all commands
    {0x40000ULL, 0, SYNC_CHANNEL_COND_RENDERING},          // conditional rendering
    {1ULL << 21, FCP, FCP},                                // ray-tracing shader
    {1ULL << 22, REN, REN},                                // fragment-shading-rate attachment
    {1ULL << 24, BIN, BIN},                                // transform feedback
    {1ULL << 25, XFR, XFR},                                // acceleration-structure build
    {0xFULL << 32, XFR, XFR},                              // copy, resolve, blit, clear
    {0x3ULL << 36, REN, BIN},                              // index and vertex-attribute input
    {1ULL << 39, REN, REN},                                // subpass-shader stage
    {1ULL << 40, ALL, ALL},                                // invocation-mask stage
    {1ULL << 41, REN, BIN},                                // cluster-culling-shader stage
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
        if (channels == SYNC_CHANNEL_ALL) {
            return SYNC_CHANNEL_ALL;   // every channel: no conditional-rendering bit on top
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
        mask |= SYNC_CHANNEL_BINNING;
    }
    if ((stageMask & 0x2U) != 0 || assemble) {
        mask |= SYNC_CHANNEL_RENDERING;
    }
    if ((stageMask & 0x4U) != 0) {
        mask |= SYNC_CHANNEL_COMPUTE;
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
