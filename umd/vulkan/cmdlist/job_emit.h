// Emit parameters of a job that stands alone: the channel it runs on, its
// index and dependency in the job chain, and its chain-end, barrier and
// prefetch flags.
#ifndef UMD_VULKAN_CMDLIST_JOB_EMIT_H
#define UMD_VULKAN_CMDLIST_JOB_EMIT_H

#include <cstdint>

#include "umd/desc/cq_format.h"

namespace Core {

struct JobEmitInfo {
    int32_t channel = Gpu::EMIT_CHANNEL_COMPUTE;
    uint32_t jobIndex = 0;
    uint32_t dependencyIndex = 0;
    bool chainEnd = false;
    bool jobBarrier = false;
    bool suppressPrefetch = false;
};

}  // namespace Core

#endif
