// How the command buffers of a batch reach the queue: every command list of
// a buffer's pool becomes ring entries, render passes that an earlier buffer
// of the batch suspended are resumed, simultaneous-use buffers are kept from
// overlapping, protected job chains run in protected mode and just-in-time
// memory is allocated before and released after the lists that need it.
//
// They take the queue first: they walk the recording layer's command
// buffers and lists, and keep what they need between lists in the queue.
// The queue's own layer lies below this one and reaches them only through
// the QueueCommandBufferOps it is given at creation (queue_record_ops.cpp).
#include "umd/vulkan/cmdbuf/cl_submit.h"

#include <vulkan/vulkan_core.h>

#include "umd/base/base_context.h"
#include "umd/desc/sync_channel.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/cmdlist/command_list.h"
#include "umd/vulkan/cmdlist/command_list_pool.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/cq_entries.h"
#include "umd/vulkan/device/queue.h"
#include "umd/vulkan/device/sync_command_list.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/device/wq_semaphore_emulation.h"

namespace Core {

namespace {

// Bits of a secondary list's flags: its pools wait for the next release of
// just-in-time memory.
constexpr uint32_t SEC_LIST_HELD_BACK = 0x2;

// Just-in-time memory requirements of a list: allocated before it runs,
// freed by the list itself, freed for the last allocating list.
constexpr uint32_t JIT_ALLOC_BEFORE = 1;
constexpr uint32_t JIT_FREE_OWN = 2;
constexpr uint32_t JIT_FREE_LAST = 3;
static_assert(JIT_ENTRIES <= JitListSnapshot::kEntries, "the queue keeps every record of the last allocating list");

// Records that FreeMsyncCallback frees come from the driver's default host
// allocation.
const HostMemAllocator& CallbackHost()
{
    static const HostMemAllocator allocator;
    return allocator;
}

// Drops an msync the GPU will never notify: its callbacks go first, so the
// references they hold do not keep it.  After device loss the error flow
// owns it.
void DropUnnotified(Base::BaseContext& context, Base::Msync* msync, ErrorCode code)
{
    if (msync == nullptr || code == EC_DEVICE_LOST) {
        return;
    }
    msync->UnRegisterAllCallbacks();
    SyncManager::ReleaseMsync(context, msync, EC_SUCCESS);
}

// What the completion of a batch's resumed render passes frees.
struct FreeCommandMemAllocatorCallbackInfo {
    HostMemAllocator host;
    Base::BaseContext* context;
    Base::Msync* msync;
    CommandMemAllocator* allocator;
};

void FreeCommandMemAllocatorCallback(void* argument)
{
    auto* record = static_cast<FreeCommandMemAllocatorCallbackInfo*>(argument);
    const HostMemAllocator host = record->host;
    record->allocator->Reset();
    host.DeleteObject(record->allocator);
    Base::MsyncManager::FreeMsyncCallback(record->msync);
    host.DeleteObject(record);
}

// The command memory a batch's render-pass resumptions share: deleted with
// the batch unless it was handed to the completion callback.
class ResumeAllocatorGuard {
public:
    ResumeAllocatorGuard(const HostMemAllocator& host, CommandMemAllocator*& allocator)
        : m_host(host), m_allocator(allocator)
    {
    }
    ~ResumeAllocatorGuard()
    {
        if (!m_dismissed && m_allocator != nullptr) {
            m_allocator->Reset();
            m_host.DeleteObject(m_allocator);
            m_allocator = nullptr;
        }
    }
    ResumeAllocatorGuard(const ResumeAllocatorGuard&) = delete;
    ResumeAllocatorGuard& operator=(const ResumeAllocatorGuard&) = delete;

    void Dismiss() { m_dismissed = true; }

private:
    bool m_dismissed = false;
    HostMemAllocator m_host;
    CommandMemAllocator*& m_allocator;
};

// The secondary pools held back until the last list that frees
// just-in-time memory.
ErrorCode SubmitHeldBackPools(QueueInternal& queue, CommandList& list)
{
    ErrorCode result = EC_SUCCESS;
    if (list.Has<JIT_FREE_LAST>() && queue.GetHeldBackPools().Size() != 0) {
        for (uint64_t i = 0; result == EC_SUCCESS && i < queue.GetHeldBackPools().Size(); ++i) {
            if (queue.GetHeldBackPools()[i] != nullptr) {
                result = SubmitSecondaryPool(queue, *queue.GetHeldBackPools()[i]);
            }
        }
        queue.GetHeldBackPools().Clear();
    }
    return result;
}

}  // namespace

ErrorCode SubmitCommandBuffers(QueueInternal& queue, const VkCommandBufferSubmitInfo* infos, uint32_t count,
                               VkSubmitFlags flags)
{
    const bool protectedBatch = (flags & VK_SUBMIT_PROTECTED_BIT) != 0;
    if (protectedBatch && !queue.IsProtectedCapable()) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK_QUEUE,
                       "Protected submission to a protected-unsupported queue is not permitted.");
    }
    if (count != 0 && infos == nullptr) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_VK_QUEUE, "CommandBuffer is null.");
    }
    CommandMemAllocator* resumeAllocator = nullptr;
    ResumeAllocatorGuard guard(*queue.GetHostMemAllocator(), resumeAllocator);
    CommandBuffer* suspending = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        if (infos[i].commandBuffer == VK_NULL_HANDLE) {
            return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_VK_QUEUE, "CommandBuffer is null.");
        }
        CommandBuffer& buffer = *ApiObjectCast<CommandBuffer*>(infos[i].commandBuffer);
        // The device has no frame graph, so its update hook has nothing to do.
        queue.GetProfiler().RecordCmdBufferTime(*queue.GetBaseCtx(), buffer);
        ErrorCode result = EC_SUCCESS;
        if (buffer.NeedResumeRenderPass()) {
            result = ResumeRenderPass(queue, buffer, suspending, resumeAllocator);
            if (result != EC_SUCCESS) {
                return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_VK_QUEUE, "Resume renderpass fail(%u).", result);
            }
        }
        if (buffer.HasSuspendingRenderPass()) {
            suspending = &buffer;
        }
        CommandListPool& pool = *buffer.GetCommandListPool();
        Base::Msync* x = nullptr;
        uint32_t mask = 0;
        result = queue.SimSyncPreProc(pool, x, mask);
        if (result != EC_SUCCESS) {
            return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_VK_QUEUE, "Process pre sync fail(%u).", result);
        }
        const bool inProtected = protectedBatch && buffer.IsProtected();
        if (inProtected) {
            KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Protect submission and command buffer is protected begin");
        }
        result = SubmitBufferLists(queue, pool, inProtected);
        if (result != EC_SUCCESS) {
            return result;
        }
        result = queue.SimSyncPostProc(pool, x, mask);
        if (result != EC_SUCCESS) {
            return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_VK_QUEUE, "Process post sync fail(%u).", result);
        }
    }
    if (resumeAllocator != nullptr) {
        // The resumed lists are queued and read this memory until they have
        // run: it goes with their completion, or is kept when that cannot
        // be arranged, never freed under them.
        if (SubmitResumeRenderPass(queue, resumeAllocator) != EC_SUCCESS) {
            KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Resume renderpass memory kept, its release could not be queued.");
        }
        guard.Dismiss();
    }
    return EC_SUCCESS;
}

ErrorCode SubmitCommandBuffers(QueueInternal& queue, CommandBuffer* buffers, uint32_t count, bool isProtected)
{
    if (count == 0 || buffers == nullptr) {
        return EC_SUCCESS;
    }
    if (isProtected) {
        KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Protect submission and command buffer is protected begin");
    }
    ErrorCode result = EC_SUCCESS;
    for (uint32_t i = 0; i < count && result == EC_SUCCESS; ++i) {
        result = SubmitBufferLists(queue, *buffers[i].GetCommandListPool(), isProtected);
    }
    return result;
}

// Both kinds of batch end here for each command buffer: its lists in order,
// in protected mode when the buffer runs protected.
ErrorCode SubmitBufferLists(QueueInternal& queue, CommandListPool& pool, bool inProtected)
{
    queue.SetInProtected(inProtected);
    const ErrorCode result = SubmitPoolLists(queue, pool);
    queue.SetInProtected(false);
    return result;
}

ErrorCode SubmitPoolLists(QueueInternal& queue, CommandListPool& pool)
{
    for (auto it = pool.Begin(); it != pool.End(); ++it) {
        ErrorCode result = SubmitCommandList(queue, *it);
        if (result != EC_SUCCESS) {
            return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_VK_QUEUE, "Submit commandlist fail(%u).", result);
        }
        if (GetQueueSwitches().wfiAfterCmdlist) {
            WfiInfo info{SYNC_CHANNEL_ALL, queue.GetBaseCtx()};
            result = FillWfi(*queue.GetTriQueue(), info);
            if (result != EC_SUCCESS) {
                return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_VK_QUEUE, "Fill WFI fail(%u).", result);
            }
        }
    }
    return EC_SUCCESS;
}

ErrorCode SubmitCommandList(QueueInternal& queue, CommandListBase& list)
{
    switch (list.GetType()) {
        case CommandListBase::TYPE_SYNC:
            return SubmitInternal(queue, *list.GetImpl<SyncCommandList>());
        case CommandListBase::TYPE_NORMAL:
            return SubmitInternal(queue, *list.GetImpl<CommandList>());
        default:
            return SubmitInternal(queue, *list.GetImpl<SecCommandList>());
    }
}

ErrorCode SubmitInternal(QueueInternal& queue, CommandList& list)
{
    const bool bypass = GetQueueSwitches().kmdBypass;
    ErrorCode result = EC_SUCCESS;
    if (list.Has<JIT_ALLOC_BEFORE>() && !bypass) {
        queue.GetLastJit().Take(list);
        Base::Msync* msync = SyncManager::GetMsync(*queue.GetBaseCtx(), queue.GetTriQueue(), 0);
        if (msync == nullptr) {
            return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_VK_QUEUE, "Get msync fail.");
        }
        result = SyncManager::FreeItself(*queue.GetBaseCtx(), msync);
        if (result != EC_SUCCESS) {
            SyncManager::ReleaseMsync(*queue.GetBaseCtx(), msync, EC_SUCCESS);
            return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_VK_QUEUE, "Free msync mem fail(%u).", result);
        }
        result =
            SyncManager::JitMemAllocSync(*queue.GetBaseCtx(), list, *queue.GetTriQueue(), *msync, queue.GetJitBackup());
        // Again, with the backup slots the allocation gave the records.
        queue.GetLastJit().Take(list);
        if (result != EC_SUCCESS) {
            SyncManager::ReleaseMsync(*queue.GetBaseCtx(), msync, result);
            return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_VK_QUEUE, "Alloc Jit mem fail(%u).", result);
        }
    }
    result = NeedExecuteProtectedJobChain(queue, list) ? ExecuteJobChainInProtectedMode(queue, list)
                                                       : FillQEntry(queue, *queue.GetTriQueue(), list);
    if (result != EC_SUCCESS) {
        return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_VK_QUEUE, "Process CQ entry fail.");
    }
    if ((list.Has<JIT_FREE_OWN>() || list.Has<JIT_FREE_LAST>()) && !bypass) {
        result = ReleaseJitMemFreeSync(queue, list);
        if (result != EC_SUCCESS) {
            KREL_LOG_ERROR(LOG_MODULE_CORE, "Release jit mem free sync fail.");
        }
    }
    return result;
}

ErrorCode SubmitInternal(QueueInternal& queue, SyncCommandList& list)
{
    return SubmitSyncCommandList(queue, list);
}

// The pools of a secondary list run where the list stands, unless they are
// held back until the next release of just-in-time memory.
ErrorCode SubmitInternal(QueueInternal& queue, SecCommandList& list)
{
    CommandListPool** pools = list.GetCommandListPool();
    const uint32_t count = pools != nullptr ? list.GetNumCommandListPool() : 0;
    if ((list.GetFlags() & SEC_LIST_HELD_BACK) != 0) {
        for (uint32_t i = 0; i < count; ++i) {
            if (pools[i] != nullptr && !queue.GetHeldBackPools().PushBack(pools[i])) {
                return EC_OUT_OF_HOST_MEMORY;
            }
        }
        return EC_SUCCESS;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (pools[i] == nullptr) {
            continue;
        }
        const ErrorCode result = SubmitSecondaryPool(queue, *pools[i]);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    return EC_SUCCESS;
}

ErrorCode SubmitSecondaryPool(QueueInternal& queue, CommandListPool& pool)
{
    Base::Msync* x = nullptr;
    uint32_t mask = 0;
    ErrorCode result = queue.SimSyncPreProc(pool, x, mask);
    for (auto it = pool.Begin(); result == EC_SUCCESS && it != pool.End(); ++it) {
        // By kind: a secondary pool may itself hold a list of pools.
        result = SubmitCommandList(queue, *it);
    }
    if (result == EC_SUCCESS) {
        result = queue.SimSyncPostProc(pool, x, mask);
    }
    return result;
}

bool NeedExecuteProtectedJobChain(const QueueInternal& queue, CommandList& list)
{
    const int32_t jobType = list.GetJobType();
    return queue.InProtected() && (jobType == 0 || jobType == 2);
}

// The chain runs between a switch out of and back into the queue's mode;
// a switch that fails fails the submission, and a chain that cannot be
// queued still gets the switch back.
ErrorCode ExecuteJobChainInProtectedMode(QueueInternal& queue, CommandList& list)
{
    ErrorCode result = ChangeGpuProtectedMode(queue, Base::PROTECT_FLAG_DISABLE);
    if (result != EC_SUCCESS) {
        return result;
    }
    result = FillQEntry(queue, *queue.GetTriQueue(), list);
    const ErrorCode back = ChangeGpuProtectedMode(queue, Base::PROTECT_FLAG_ENABLE);
    return result != EC_SUCCESS ? result : back;
}

ErrorCode ChangeGpuProtectedMode(QueueInternal& queue, Base::ProtectFlag flag)
{
    Base::Msync* msync = SyncManager::GetMsync(*queue.GetBaseCtx(), queue.GetTriQueue(), 0);
    if (msync == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    ErrorCode result = SyncManager::FreeItself(*queue.GetBaseCtx(), msync);
    if (result != EC_SUCCESS) {
        SyncManager::ReleaseMsync(*queue.GetBaseCtx(), msync, EC_SUCCESS);
        return result;
    }
    const Base::TriQueue::EntryMark mark = queue.GetTriQueue()->MarkEntries();
    result = SyncManager::SwitchGpuProtectedMode(*queue.GetBaseCtx(), *queue.GetTriQueue(), *msync, flag);
    // A switch the kernel refused fails the submission, which takes back
    // what it wrote: once the switch's own entries are gone nothing will
    // notify its msync, so the host signals it and it frees itself.
    if (result != EC_SUCCESS && result != EC_DEVICE_LOST && queue.GetTriQueue()->TakeBackEntries(mark)) {
        (void)msync->Set();
    }
    return result;
}

namespace {

// The release of just-in-time memory refused: its work entry (the wait for
// first, the notification of second) is not queued, so nothing will run
// second's callback, which frees both.  Unless a loss flow has run it or
// will, it is taken back and both go.  First keeps its hold while the
// command ring's set of it is queued (its notification lets it go, or the
// submission's take-back runs it); a set that never reached the ring
// leaves nothing to let it go, and it goes now.  13 when the flow owns
// them.
ErrorCode AbandonJitFree(QueueInternal& queue, Base::Msync& first, Base::Msync& second,
                         FreeMsyncCallbackInfo* record, bool setQueued, ErrorCode result)
{
    Base::TriQueue& triQueue = *queue.GetTriQueue();
    Base::BaseContext& context = *queue.GetBaseCtx();
    if (!SyncManager::TakeBackCallback(triQueue, context, second, &SyncManager::FreeMsyncCallback, record, result)) {
        return EC_DEVICE_LOST;
    }
    if (!setQueued) {
        (void)SyncManager::TakeBackCallback(triQueue, context, first, &SyncManager::HoldUntilNotified, nullptr,
                                            result);
    }
    SyncManager::FreeMsyncCallback(record);
    return result;
}

}  // namespace

ErrorCode ReleaseJitMemFreeSync(QueueInternal& queue, CommandList& list)
{
    const bool own = list.Has<JIT_FREE_OWN>();
    if (!own && !queue.GetLastJit().Taken()) {
        // Nothing was allocated before: there is no memory to free, and no
        // msync to take for a handshake that will never be notified.
        KREL_LOG_WARN(LOG_MODULE_CORE, "Release jit mem without an allocating command list.");
        return SubmitHeldBackPools(queue, list);
    }
    Base::Msync* first = SyncManager::GetMsync(*queue.GetBaseCtx(), queue.GetTriQueue(), 0);
    if (first == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    if (!first->RegisterCallback(&SyncManager::HoldUntilNotified, nullptr, false, 0)) {
        SyncManager::ReleaseMsync(*queue.GetBaseCtx(), first, EC_SUCCESS);
        return EC_OUT_OF_HOST_MEMORY;
    }
    Base::Msync* second = SyncManager::GetMsync(*queue.GetBaseCtx(), queue.GetTriQueue(), 0);
    auto* record = second != nullptr ? CallbackHost().NewObject<FreeMsyncCallbackInfo>() : nullptr;
    if (record != nullptr) {
        record->context = queue.GetBaseCtx();
        record->first = first;
        record->second = second;
        record->third = nullptr;
    }
    if (record == nullptr || !second->RegisterCallback(&SyncManager::FreeMsyncCallback, record, false, 0)) {
        CallbackHost().DeleteObject(record);
        DropUnnotified(*queue.GetBaseCtx(), second, EC_SUCCESS);
        DropUnnotified(*queue.GetBaseCtx(), first, EC_SUCCESS);
        return EC_OUT_OF_HOST_MEMORY;
    }
    Base::TriQueue& triQueue = *queue.GetTriQueue();
    const uint32_t ringBefore = triQueue.MarkEntries().cqWriteIndex;
    ErrorCode result = own ? SyncManager::JitMemFreeSync(list, triQueue, *first, *second, queue.GetJitBackup())
                           : SyncManager::JitMemFreeSync(queue.GetLastJit(), triQueue, *first, *second,
                                                         queue.GetJitBackup());
    if (result != EC_SUCCESS) {
        return AbandonJitFree(queue, *first, *second, record, triQueue.MarkEntries().cqWriteIndex != ringBefore,
                              result);
    }
    return SubmitHeldBackPools(queue, list);
}

ErrorCode ResumeRenderPass(QueueInternal& queue, CommandBuffer& resuming, CommandBuffer* suspending,
                           CommandMemAllocator*& allocator)
{
    if (allocator == nullptr) {
        allocator = queue.GetHostMemAllocator()->NewObject<CommandMemAllocator>(queue.GetDevMemCtx(), ApiMode::VULKAN,
                                                                               *queue.GetHostMemAllocator());
        if (allocator == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        const ErrorCode result = allocator->Init();
        if (result != EC_SUCCESS) {
            return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_VK_QUEUE, "Allocator init fail.");
        }
    }
    // The lists close with the device's null job, as the buffer's own do.
    CommandListPool pool(*queue.GetHostMemAllocator(), resuming.GetImpl().GetNullJob(), nullptr);
    pool.SetCommandMemAllocator(allocator);
    if (suspending == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    ErrorCode result = resuming.ResumeRenderPass(pool, *allocator, *suspending);
    if (result != EC_SUCCESS) {
        return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_VK_QUEUE, "Resume rendering fail.");
    }
    pool.EndCommandList(true);
    allocator->SyncMem(2);
    for (auto it = pool.Begin(); it != pool.End(); ++it) {
        result = SubmitCommandList(queue, *it);
        if (result != EC_SUCCESS) {
            return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_VK_QUEUE, "Submit commandlist fail.");
        }
        if (GetQueueSwitches().wfiAfterCmdlist) {
            WfiInfo info{SYNC_CHANNEL_ALL, queue.GetBaseCtx()};
            result = FillWfi(*queue.GetTriQueue(), info);
            if (result != EC_SUCCESS) {
                return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_VK_QUEUE, "Fill WFI fail.");
            }
        }
    }
    return EC_SUCCESS;
}

ErrorCode SubmitResumeRenderPass(QueueInternal& queue, CommandMemAllocator* allocator)
{
    Base::Msync* msync = SyncManager::GetMsync(*queue.GetBaseCtx(), queue.GetTriQueue(), 0);
    if (msync == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    ErrorCode result = queue.WaitCommands(SYNC_CHANNEL_ALL);
    if (result != EC_SUCCESS) {
        SyncManager::ReleaseMsync(*queue.GetBaseCtx(), msync, result);
        return result;
    }
    auto* record = queue.GetHostMemAllocator()->NewObject<FreeCommandMemAllocatorCallbackInfo>(
        FreeCommandMemAllocatorCallbackInfo{*queue.GetHostMemAllocator(), queue.GetBaseCtx(), msync, allocator});
    if (record == nullptr) {
        SyncManager::ReleaseMsync(*queue.GetBaseCtx(), msync, EC_SUCCESS);
        return EC_OUT_OF_HOST_MEMORY;
    }
    if (!msync->RegisterCallback(&FreeCommandMemAllocatorCallback, record, false, 0)) {
        SyncManager::ReleaseMsync(*queue.GetBaseCtx(), msync, EC_SUCCESS);
        queue.GetHostMemAllocator()->DeleteObject(record);
        return EC_OUT_OF_HOST_MEMORY;
    }
    result = SyncManager::Set(*queue.GetBaseCtx(), *queue.GetTriQueue(), SyncManager::GetAssembleSyncChannel(),
                              msync->GetSemAddress(), false, 0, true, msync->GetToken(), 0);
    if (result == EC_SUCCESS) {
        return EC_SUCCESS;
    }
    // Nothing will notify the msync.  A loss flow forces it, and its
    // callback then frees the allocator, the msync and the record: after a
    // loss, or once the flow has run it, they are the callback's.  Taken
    // back without a loss, the record and the msync go and the allocator is
    // kept, since the lists queued before may still read it.
    if (!SyncManager::TakeBackCallback(*queue.GetTriQueue(), *queue.GetBaseCtx(), *msync,
                                       &FreeCommandMemAllocatorCallback, record, result)) {
        return EC_DEVICE_LOST;
    }
    if (result == EC_DEVICE_LOST) {
        // The queue runs nothing more until it is reset: the allocator goes
        // as the flow would free it.
        FreeCommandMemAllocatorCallback(record);
        return result;
    }
    SyncManager::ReleaseMsync(*queue.GetBaseCtx(), msync, EC_SUCCESS);
    queue.GetHostMemAllocator()->DeleteObject(record);
    return result;
}

}  // namespace Core
