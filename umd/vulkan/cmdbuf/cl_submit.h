// Command-list submission: the recording layer's part of a queue's
// submission.  Each function takes the queue first; the queue lies below
// this layer and reaches them only through the QueueCommandBufferOps it is
// given at creation (queue_record_ops.cpp).
#ifndef UMD_VULKAN_CMDBUF_CL_SUBMIT_H
#define UMD_VULKAN_CMDBUF_CL_SUBMIT_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/base/msync.h"
#include "umd/vulkan/common/error_code.h"

namespace Core {

class CommandBuffer;
class CommandList;
class CommandListBase;
class CommandListPool;
class CommandMemAllocator;
class QueueInternal;
class SecCommandList;
class SyncCommandList;

// The command buffers of one Vulkan batch, each command list one or more
// ring entries; flags are the batch's VkSubmitFlags.
ErrorCode SubmitCommandBuffers(QueueInternal& queue, const VkCommandBufferSubmitInfo* infos, uint32_t count,
                               VkSubmitFlags flags);
// The command buffers of a submission of API modes 1 and 2: an array of
// count objects, all run in protected mode when isProtected; no semaphore
// emulation, render-pass resumption or profiler hooks.
ErrorCode SubmitCommandBuffers(QueueInternal& queue, CommandBuffer* buffers, uint32_t count, bool isProtected);
// A buffer's lists in order, in protected mode when inProtected.
ErrorCode SubmitBufferLists(QueueInternal& queue, CommandListPool& pool, bool inProtected);
ErrorCode SubmitPoolLists(QueueInternal& queue, CommandListPool& pool);
// One list, by kind.
ErrorCode SubmitCommandList(QueueInternal& queue, CommandListBase& list);
ErrorCode SubmitInternal(QueueInternal& queue, CommandList& list);
ErrorCode SubmitInternal(QueueInternal& queue, SyncCommandList& list);
ErrorCode SubmitInternal(QueueInternal& queue, SecCommandList& list);
ErrorCode SubmitSecondaryPool(QueueInternal& queue, CommandListPool& pool);
// Joins the rendering `suspending` left suspended to the one `resuming`
// resumes, in lists of the batch's resume memory (made on first use).
ErrorCode ResumeRenderPass(QueueInternal& queue, CommandBuffer& resuming, CommandBuffer* suspending,
                           CommandMemAllocator*& allocator);
// Frees the batch's resume memory once the lists that read it have run.
ErrorCode SubmitResumeRenderPass(QueueInternal& queue, CommandMemAllocator* allocator);
ErrorCode ReleaseJitMemFreeSync(QueueInternal& queue, CommandList& list);
ErrorCode ChangeGpuProtectedMode(QueueInternal& queue, Base::ProtectFlag flag);
ErrorCode ExecuteJobChainInProtectedMode(QueueInternal& queue, CommandList& list);
bool NeedExecuteProtectedJobChain(const QueueInternal& queue, CommandList& list);

}  // namespace Core

#endif
