// One submission of the API flavours other than Vulkan (API modes 1 and 2):
// its semaphores, its command buffers, its fence and what to call once it
// is queued or discarded.  Such a submission is never lost: when it cannot
// be queued now the queue keeps a deep copy and retries it later.
#ifndef UMD_VULKAN_DEVICE_QUEUE_SUBMIT_INFO_H
#define UMD_VULKAN_DEVICE_QUEUE_SUBMIT_INFO_H

#include <cstddef>
#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/device/cl_profiling.h"

namespace Core {

class CommandBuffer;
class Fence;
struct VulkanDeferredSubmission;
class QueueInternal;
class Semaphore;

using QueueSubmitCallback = void (*)(void* userData);

struct QueueSubmitInfo {
    uint32_t waitSemaphoreCount;
    Semaphore** waitSemaphores;
    uint64_t* waitStageMasks;
    // 1: a data dependency, discarded when that semaphore was signalled by
    // a queue that has faulted.  May be null (no dependencies).
    uint8_t* waitDependencyFlags;
    Semaphore* preBarrierSemaphore;   // signalled, then waited on, before the command buffers
    uint64_t preBarrierSignalStages;
    uint64_t preBarrierWaitStages;
    uint32_t commandBufferCount;
    CommandBuffer* commandBuffers;    // the objects themselves, QueueCommandBufferOps::size apart
    uint32_t signalSemaphoreCount;
    Semaphore** signalSemaphores;
    uint64_t* signalStageMasks;
    QueueSubmitCallback completion;   // once the submission is queued or discarded
    void* userData;
    int* syncFdOut;                   // receives a sync file of the first signal semaphore
    Fence* fence;
    uint32_t frequencyHint;
    bool isProtected;
};

// What the queue needs of the command buffers, which belong to the
// recording layer above it: that layer fills the table (cmdbuf's
// RecordingCommandBufferOps), and whoever creates a queue hands it over in
// QueueInitInfo.  A queue without one refuses command buffers.
struct QueueCommandBufferOps {
    size_t size;                                          // one object of the record's array, a multiple of 64
    void (*moveConstruct)(void* where, CommandBuffer& from);
    void (*destroy)(CommandBuffer& buffer);
    bool (*needClProfiling)(CommandBuffer& buffer);
    ClProfilingInfo (*getProfilingInfo)(CommandBuffer& buffer);
    // Turns the record's command lists into entries on the queue.
    ErrorCode (*submit)(QueueInternal& queue, const QueueSubmitInfo& record);
    // Turns the command buffers of one Vulkan batch into entries on the
    // queue; flags are the batch's VkSubmitFlags.
    ErrorCode (*submitBatch)(QueueInternal& queue, const VkCommandBufferSubmitInfo* infos, uint32_t count,
                             VkSubmitFlags flags);
    // How many command lists the command buffer queues; may be null.
    uint64_t (*listCount)(VkCommandBuffer buffer);
};

// Element i of a record's command-buffer array.
inline CommandBuffer& RecordCommandBuffer(const QueueSubmitInfo& record, const QueueCommandBufferOps& ops, uint32_t i)
{
    return *reinterpret_cast<CommandBuffer*>(reinterpret_cast<char*>(record.commandBuffers) + ops.size * i);
}

}  // namespace Core

#endif
