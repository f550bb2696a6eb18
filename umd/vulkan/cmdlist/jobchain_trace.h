// Hooks that bracket a job chain with set-value jobs and synchronisation
// commands for an outside trace tool: the begin writes a time stamp before
// the chain's first job, the end a time stamp and an end mark after its
// last.  With tracing off (the context's value 0, the default) no trace
// job is recorded.
#ifndef UMD_VULKAN_CMDLIST_JOBCHAIN_TRACE_H
#define UMD_VULKAN_CMDLIST_JOBCHAIN_TRACE_H

#include <cstdint>

#include "umd/desc/svd_cfd.h"

namespace Core {

// One traced chain, in command memory: its three set-value jobs, the block
// their values land in (begin time, end time, end mark) and its channel.
struct JobchainLifecycleRecord {
    GpuSvd* beginSvd;
    GpuSvd* endSvd;
    GpuSvd* endFreeSvd;
    uint64_t* values;
    int32_t channel;
};

class JobchainLifecycleTrace {
public:
    static constexpr uint32_t VALUE_BYTES = 24;

    // `context` is the trace helper's CommandListTraceContext.
    static void JobchainBegin(void* context, int32_t channel, const char* label);
    static void JobchainEnd(void* context, int32_t channel);
};

}  // namespace Core

#endif
