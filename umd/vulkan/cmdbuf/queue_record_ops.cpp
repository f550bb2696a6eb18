// What a queue needs of the command buffers: for a submission of API modes
// 1 and 2, moving them into the copy it keeps, destroying them with it and
// their profiling records; for either kind, queuing their lists.
#include "umd/vulkan/cmdbuf/queue_record_ops.h"

#include <new>

#include "umd/vulkan/cmdbuf/cl_submit.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/queue.h"

namespace Core {

namespace {

void MoveConstruct(void* where, CommandBuffer& from)
{
    ::new (where) CommandBuffer(static_cast<CommandBuffer&&>(from));
}

void Destroy(CommandBuffer& buffer)
{
    buffer.~CommandBuffer();
}

bool NeedClProfiling(CommandBuffer& buffer)
{
    return buffer.GetImpl().NeedClProfiling();
}

ClProfilingInfo GetProfilingInfo(CommandBuffer& buffer)
{
    return buffer.GetImpl().GetProfilingInfo();
}

ErrorCode SubmitRecord(QueueInternal& queue, const QueueSubmitInfo& record)
{
    return SubmitCommandBuffers(queue, record.commandBuffers, record.commandBufferCount, record.isProtected);
}

ErrorCode SubmitBatch(QueueInternal& queue, const VkCommandBufferSubmitInfo* infos, uint32_t count,
                      VkSubmitFlags flags)
{
    return SubmitCommandBuffers(queue, infos, count, flags);
}

uint64_t ListCount(VkCommandBuffer handle)
{
    CommandBuffer* buffer = ApiObjectCast<CommandBuffer*>(handle);
    CommandListPool* pool = buffer != nullptr ? buffer->GetCommandListPool() : nullptr;
    return pool != nullptr ? pool->GetNumCommandList() : 0;
}

static_assert(sizeof(CommandBuffer) % 64 == 0, "a record's command buffers lie 64-byte aligned side by side");

}  // namespace

const QueueCommandBufferOps& RecordingCommandBufferOps()
{
    static const QueueCommandBufferOps ops = {
        sizeof(CommandBuffer), &MoveConstruct, &Destroy, &NeedClProfiling, &GetProfilingInfo, &SubmitRecord,
        &SubmitBatch, &ListCount,
    };
    return ops;
}

}  // namespace Core
