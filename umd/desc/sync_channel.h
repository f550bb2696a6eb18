// The GPU's sync channels as masks: bit i is channel i, numbered like the
// emit channels except that binning and rendering trade places.  Every
// recorder that orders work between channels names them from here, and so
// does the queue that turns the masks into command-queue entries; the
// header sits this low so that each of them can reach it.
#ifndef UMD_DESC_SYNC_CHANNEL_H
#define UMD_DESC_SYNC_CHANNEL_H

#include <cstdint>

namespace Core {

constexpr uint32_t SYNC_CHANNEL_NONE = 0x0U;
constexpr uint32_t SYNC_CHANNEL_BINNING = 0x1U;     // vertex work: emit channel 1
constexpr uint32_t SYNC_CHANNEL_RENDERING = 0x2U;   // fragment work: emit channel 0
constexpr uint32_t SYNC_CHANNEL_COMPUTE = 0x4U;     // emit channel 2
constexpr uint32_t SYNC_CHANNEL_TRANSFER = 0x8U;    // emit channel 3
// Emit channel 4: the FCP's query and DMA jobs, draw-indirect and
// ray-tracing stages, and fragment-shader constant folding.
constexpr uint32_t SYNC_CHANNEL_FCP = 0x10U;
constexpr uint32_t SYNC_CHANNEL_ALL = 0x1FU;
// Not a channel: only destination masks made from Vulkan stage masks carry
// it, and a wait that does waits once, off the channels.
constexpr uint32_t SYNC_CHANNEL_COND_RENDERING = 0x20U;

static_assert((SYNC_CHANNEL_BINNING | SYNC_CHANNEL_RENDERING | SYNC_CHANNEL_COMPUTE | SYNC_CHANNEL_TRANSFER |
               SYNC_CHANNEL_FCP) == SYNC_CHANNEL_ALL);

}  // namespace Core

#endif
