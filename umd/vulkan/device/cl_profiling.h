// Command-list profiling: the CPU times at which profiled dispatches started
// and ended on the GPU, derived from two CPU-time/GPU-counter samples that
// the kernel takes at the start and the end of a submission.
#ifndef UMD_VULKAN_DEVICE_CL_PROFILING_H
#define UMD_VULKAN_DEVICE_CL_PROFILING_H

#include <cstdint>

#include "umd/mmngr/device_memory_allocator.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/common/error_code.h"

namespace Base {
class BaseContext;
}  // namespace Base

namespace Core {

class CommandBuffer;
class Semaphore;
struct QueueCommandBufferOps;
struct QueueSubmitInfo;
struct SyncParam;

// One command buffer's profiled dispatch: where its start and end times go
// and the 16-byte block the GPU stores its counter in (start, then end).
struct ClProfilingInfo {
    uint64_t* startTime;
    uint64_t* endTime;
    DeviceMemory* counters;
};

// One submission's profiling.
struct ClProfilingCallbackInfo {
    DeviceMemory* baseTime;   // two samples {CPU time, GPU counter, unused} at bytes 0 and 24
    ClProfilingInfo* array;
    uint32_t count;
    HostMemAllocator* host;
    DevMemAllocator* devMem;
};

class ClProfiling {
public:
    static constexpr uint64_t kBaseTimeBytes = 48;
    static constexpr uint32_t kBaseTimeAlignment = 8;
    static constexpr uint32_t kSampleWords = 3;

    template <typename CommandBufferT>
    static bool NeedProfiling(CommandBufferT* const* commandBuffers, uint32_t count)
    {
        for (uint32_t i = 0; i < count; ++i) {
            if (commandBuffers[i] != nullptr && commandBuffers[i]->NeedClProfiling()) {
                return true;
            }
        }
        return false;
    }

    // Copies every command buffer's record (all null for an unprofiled
    // one) and allocates the base-time block: 0, 2 without host memory, 1
    // without the block.
    template <typename CommandBufferT>
    static ErrorCode Init(CommandBufferT* const* commandBuffers, uint32_t count, ClProfilingCallbackInfo& info)
    {
        if (!InitArray(count, info)) {
            return FailAlloc();
        }
        for (uint32_t i = 0; i < count; ++i) {
            info.array[i] = commandBuffers[i] != nullptr ? commandBuffers[i]->GetProfilingInfo()
                                                         : ClProfilingInfo{nullptr, nullptr, nullptr};
        }
        return InitBaseTime(info);
    }
    // The same for the array of command-buffer objects of a submission
    // record, read through the queue's command-buffer operations.
    static bool NeedProfiling(const QueueCommandBufferOps& ops, CommandBuffer* commandBuffers, uint32_t count);
    static ErrorCode Init(const QueueCommandBufferOps& ops, CommandBuffer* commandBuffers, uint32_t count,
                          ClProfilingCallbackInfo& info);

    // Hands what info holds over to a callback on the submission's first
    // signal semaphore, which converts the samples when it signals; info
    // still names the block (its samples go to the kernel) but no longer
    // owns it.  Without a signal semaphore nothing is registered and info
    // keeps what it holds.  registered, when given, receives the callback's
    // copy (null when none was registered).
    static ErrorCode BuildNotifyCallback(const QueueSubmitInfo& submission, ClProfilingCallbackInfo& info,
                                         ClProfilingCallbackInfo** registered = nullptr);
    // Takes back the callback of a submission that was not queued after
    // all, when it has not moved on from the semaphore's pending list:
    // true when it was taken back and freed.
    static bool TakeBackNotifyCallback(const QueueSubmitInfo& submission, ClProfilingCallbackInfo* registered);
    static void Reset(ClProfilingCallbackInfo& info);

    // The conversion, run when the submission's first signal semaphore
    // signals; frees the copy and what it owns.
    static void NotifyCallback(void* copy);
    // Length of one GPU counter tick in CPU time; 0 for samples that do not
    // move forward.
    static uint64_t TickLength(uint64_t c0, uint64_t g0, uint64_t c1, uint64_t g1);
    static uint64_t CounterToTime(uint64_t c0, uint64_t g0, uint64_t tick, uint64_t counter);

private:
    static bool InitArray(uint32_t count, ClProfilingCallbackInfo& info);
    static ErrorCode FailAlloc();
    static ErrorCode InitBaseTime(ClProfilingCallbackInfo& info);
};

// Submission-time hooks that record nothing in this driver.
class JobchainLifecycleProfiler {
public:
    void Init(Base::BaseContext&) {}
    void Begin() {}
    void End() {}
    void RecordSubmitTime(Base::BaseContext&) {}
    template <typename CommandBufferT>
    void RecordCmdBufferTime(Base::BaseContext&, CommandBufferT&)
    {
    }
    ErrorCode JobchainLifecycleProc(Base::BaseContext&, HostMemAllocator&, const SyncParam&) { return EC_SUCCESS; }
};

}  // namespace Core

#endif
