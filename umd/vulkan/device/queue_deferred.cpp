// Submissions of API modes 1 and 2: one attempt under the queue lock, and
// the pending list of deep copies that the completion thread retries until
// each is queued or discarded.  Mode 2 also brackets the submission with the
// kernel's profiling marks.
#include "umd/desc/sync_channel.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/device/fence.h"
#include "umd/vulkan/device/queue.h"
#include "umd/vulkan/device/semaphore.h"
#include "umd/vulkan/device/sync_manager.h"

namespace Core {

namespace {

constexpr uint32_t BEGIN_MARK_CHANNEL = SYNC_CHANNEL_COMPUTE;
constexpr uint64_t EXTRA_BARRIER_STAGE = 8;
constexpr uint32_t EXTRA_BARRIER_CHANNELS = SYNC_CHANNEL_BINNING | SYNC_CHANNEL_RENDERING;
constexpr uint64_t COMMAND_BUFFER_ALIGNMENT = 64;

// Set while the completion thread retries: a wait there for the queue to go
// idle would wait for notifications that only this thread delivers.
thread_local bool t_resubmitting = false;

bool HasFirstSignal(const QueueSubmitInfo& record)
{
    return record.signalSemaphoreCount != 0 && record.signalSemaphores != nullptr &&
           record.signalSemaphores[0] != nullptr;
}

template <typename T>
bool CopyArray(const HostMemAllocator& host, const T* from, uint32_t count, T*& to)
{
    to = nullptr;
    if (count == 0 || from == nullptr) {
        return true;
    }
    to = host.NewArray<T>(count);
    if (to == nullptr) {
        return false;
    }
    (void)memcpy_s(to, sizeof(T) * count, from, sizeof(T) * count);
    return true;
}

template <typename T>
void FreeArray(const HostMemAllocator& host, T*& array, uint32_t count)
{
    if (array != nullptr) {
        host.DeleteArray(array, count);
        array = nullptr;
    }
}

}  // namespace

// ---- submit -------------------------------------------------------------------------

ErrorCode QueueInternal::Submit(QueueSubmitInfo& record)
{
    if (record.commandBufferCount != 0 && record.commandBuffers == nullptr) {
        return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_VK_QUEUE,
                       "Queue submit command buffers fail result %u.", EC_FAILURE);
    }
    // While earlier submissions wait, a new one joins them rather than
    // overtaking them.
    const bool pending = m_recordsKept.load(std::memory_order_acquire);
    ErrorCode result = EC_GPU_FAULT_DEVICE_LOST;
    if (!pending && !m_triQueue->IsLost()) {
        if (DataDependencyBroken(record)) {
            KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Data dependency error");
            result = EC_DEVICE_LOST;
        } else {
            result = SubmitInfo(record);
        }
    }
    if (result == EC_SUCCESS) {
        Complete(record);
        return EC_SUCCESS;
    }
    if (result == EC_DEVICE_LOST) {
        Discard(record);
        Complete(record);
        return EC_SUCCESS;
    }
    std::lock_guard<std::mutex> guard(m_pendingMutex);
    QueueSubmitInfo* copy = DeepCopy(record);
    if (copy == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    if (!m_pending.PushBack(copy)) {
        FreeCopy(copy);
        return EC_OUT_OF_HOST_MEMORY;
    }
    NoteKeptLists();
    return EC_SUCCESS;
}

bool QueueInternal::DataDependencyBroken(const QueueSubmitInfo& record)
{
    if (record.waitDependencyFlags == nullptr || record.waitSemaphores == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < record.waitSemaphoreCount; ++i) {
        Semaphore* semaphore = record.waitSemaphores[i];
        if (record.waitDependencyFlags[i] == 1 && semaphore != nullptr && semaphore->IsSignaled(nullptr) &&
            semaphore->GpuFaultHappened()) {
            return true;
        }
    }
    return false;
}

void QueueInternal::Discard(const QueueSubmitInfo& record)
{
    for (uint32_t i = 0; i < record.signalSemaphoreCount && record.signalSemaphores != nullptr; ++i) {
        Semaphore* semaphore = record.signalSemaphores[i];
        KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "%s, sem=%p.", "DiscardCommands", static_cast<void*>(semaphore));
        if (semaphore != nullptr) {
            (void)semaphore->HostSignal();
        }
    }
}

void QueueInternal::Complete(const QueueSubmitInfo& record)
{
    if (record.completion != nullptr) {
        record.completion(record.userData);
    }
    if (record.syncFdOut != nullptr) {
        // Nothing to export gives no descriptor rather than an old value.
        *record.syncFdOut = -1;
        if (HasFirstSignal(record)) {
            (void)record.signalSemaphores[0]->ExportFd(record.syncFdOut, VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT);
        }
    }
}

// ---- one attempt --------------------------------------------------------------------

namespace {

// The steps of a record of API modes 1 and 2: one batch, with a barrier
// semaphore before its command buffers and, for API mode 2, the kernel's
// profiling marks around them (whose failures do not stop the submission).
class RecordSubmission final : public SubmissionSteps {
public:
    RecordSubmission(QueueInternal& queue, QueueSubmitInfo& record, ClProfilingCallbackInfo& info)
        : m_queue(queue), m_record(record), m_info(info)
    {
    }

    ErrorCode Check() override { return EC_SUCCESS; }
    uint32_t BatchCount() const override { return 1; }
    bool SaveSemaphoreStates(SemaphoreStateSave& saved) const override
    {
        const uint32_t waits = m_record.waitSemaphores != nullptr ? m_record.waitSemaphoreCount : 0;
        const uint32_t signals = m_record.signalSemaphores != nullptr ? m_record.signalSemaphoreCount : 0;
        const uint64_t total = uint64_t{waits} + signals + (m_record.preBarrierSemaphore != nullptr ? 1U : 0U);
        if (total > UINT32_MAX || !saved.Reserve(static_cast<uint32_t>(total))) {
            return false;
        }
        for (uint32_t i = 0; i < waits; ++i) {
            saved.Add(m_record.waitSemaphores[i]);
        }
        saved.Add(m_record.preBarrierSemaphore);
        for (uint32_t i = 0; i < signals; ++i) {
            saved.Add(m_record.signalSemaphores[i]);
        }
        return true;
    }
    ErrorCode WaitSemaphores(uint32_t) override { return m_queue.WaitSemaphores(m_record); }
    ErrorCode PreSemaphoreBarrier(uint32_t) override { return m_queue.PreSemaphoreBarrier(m_record); }
    ErrorCode SubmitCommandBuffers(uint32_t) override
    {
        if (m_queue.GetApiMode() == ApiMode::COMPUTE) {
            (void)m_queue.ClSubmitPreProc(m_record, m_profiling, m_begin, m_info);
            m_registered = m_profiling ? m_queue.LastProfilingCopy() : nullptr;
        }
        if (m_record.commandBufferCount == 0) {
            return EC_SUCCESS;
        }
        const QueueCommandBufferOps* ops = m_queue.GetCommandBufferOps();
        if (ops == nullptr || ops->submit == nullptr || m_record.commandBuffers == nullptr) {
            return EC_FAILURE;
        }
        return ops->submit(m_queue, m_record);
    }
    ErrorCode SignalSemaphores(uint32_t) override
    {
        const ErrorCode result = m_queue.SignalSemaphores(m_record.signalSemaphores, m_record.signalSemaphoreCount,
                                                          m_record.signalStageMasks);
        if (result == EC_SUCCESS && m_queue.GetApiMode() == ApiMode::COMPUTE) {
            (void)m_queue.ClSubmitPostProc(m_record, m_profiling, m_begin, m_info);
        }
        return result;
    }
    ErrorCode SignalFence() override { return m_queue.SignalFence(m_record.fence); }
    const char* CommandBuffersStepName() const override { return "command buffers"; }
    void TakenBack() override
    {
        if (m_registered != nullptr && !ClProfiling::TakeBackNotifyCallback(m_record, m_registered)) {
            KREL_LOG_WARN(LOG_MODULE_CORE, "Take back callback of profiling fail.");
        }
    }

    // The profiling records were never handed to a callback: the block and
    // the array are still the submission's own.
    bool ProfilingUnclaimed() const { return m_profiling && m_registered == nullptr; }

private:
    QueueInternal& m_queue;
    QueueSubmitInfo& m_record;
    ClProfilingCallbackInfo& m_info;
    bool m_profiling = false;
    Base::Msync* m_begin = nullptr;
    ClProfilingCallbackInfo* m_registered = nullptr;
};

}  // namespace

ErrorCode QueueInternal::SubmitInfo(QueueSubmitInfo& record)
{
    ErrorCode result = Lock();
    if (result != EC_SUCCESS) {
        return result;
    }
    ClProfilingCallbackInfo info = {nullptr, nullptr, 0, m_hostAllocator, m_devMemAllocator};
    RecordSubmission steps(*this, record, info);
    bool partlyQueued = false;
    result = RunSubmission(steps, partlyQueued);
    if (steps.ProfilingUnclaimed()) {
        ClProfiling::Reset(info);
    }
    // The whole record is tried again later, with nothing of this attempt
    // left to run twice.  Entries a ring reservation already handed to the
    // kernel cannot come back; the record is then given up (discarded)
    // rather than run again.
    if (partlyQueued) {
        KREL_LOG_ERROR(LOG_MODULE_VK_QUEUE, "Queue submit fail after entries were dispatched, result %u.", result);
        result = EC_DEVICE_LOST;
    }
    Unlock();
    if (result != EC_SUCCESS) {
        return result;
    }
    if (GetQueueSwitches().forceWaitIdle && !t_resubmitting) {
        // Reported as a failure, the submission would be kept and run a
        // second time.
        ForceWaitIdle();
    }
    return EC_SUCCESS;
}

ErrorCode QueueInternal::WaitSemaphores(QueueSubmitInfo& record)
{
    if (record.waitSemaphoreCount != 0 && (record.waitSemaphores == nullptr || record.waitStageMasks == nullptr)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    for (uint32_t i = 0; i < record.waitSemaphoreCount; ++i) {
        Semaphore* semaphore = record.waitSemaphores[i];
        if (semaphore == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        const ErrorCode result = semaphore->DeviceWait(*m_triQueue, record.waitStageMasks[i]);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    return EC_SUCCESS;
}

ErrorCode QueueInternal::PreSemaphoreBarrier(const QueueSubmitInfo& record)
{
    if (record.preBarrierSemaphore == nullptr) {
        return EC_SUCCESS;
    }
    const ErrorCode result = record.preBarrierSemaphore->DeviceSignal(record.preBarrierSignalStages, *m_triQueue);
    if (result != EC_SUCCESS) {
        return result;
    }
    return record.preBarrierSemaphore->DeviceWait(*m_triQueue, record.preBarrierWaitStages);
}

ErrorCode QueueInternal::SignalSemaphores(Semaphore** semaphores, uint32_t count, const uint64_t* stageMasks)
{
    if (count == 0) {
        return EC_SUCCESS;
    }
    ErrorCode result = WaitCommands(SYNC_CHANNEL_ALL);
    if (result != EC_SUCCESS) {
        return LogFail(result, LOG_LEVEL_WARNING, LOG_MODULE_VK_QUEUE,
                       "Signal semaphores wait commands fail result %u.", result);
    }
    for (uint32_t i = 0; i < count; ++i) {
        Semaphore* semaphore = semaphores != nullptr ? semaphores[i] : nullptr;
        if (semaphore == nullptr) {
            return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK_QUEUE,
                           "Signal semaphores sem is null.");
        }
        const uint64_t stageMask = stageMasks != nullptr ? stageMasks[i] : 0;
        if (stageMask == EXTRA_BARRIER_STAGE) {
            result = WaitCommands(EXTRA_BARRIER_CHANNELS);
            if (result != EC_SUCCESS) {
                return result;
            }
        }
        result = semaphore->DeviceSignal(stageMask, *m_triQueue);
        if (result != EC_SUCCESS) {
            return LogFail(result, LOG_LEVEL_WARNING, LOG_MODULE_VK_QUEUE,
                           "Signal semaphores device signal fail result %u.", result);
        }
    }
    return EC_SUCCESS;
}

ErrorCode QueueInternal::SignalFence(Fence* fence)
{
    if (fence == nullptr) {
        return EC_SUCCESS;
    }
    bool signalled = false;
    ErrorCode result = FenceWorkQueueWait(fence, signalled);
    if (result != EC_SUCCESS || signalled) {
        return result;
    }
    result = fence->DeviceSignal(*m_triQueue);
    if (result != EC_SUCCESS) {
        KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Signal fence device signal not success return %u.", result);
    }
    return result;
}

// ---- profiling marks (API mode 2) -----------------------------------------------------------

ErrorCode QueueInternal::ClSubmitPreProc(const QueueSubmitInfo& record, bool& profiling, Base::Msync*& begin,
                                         ClProfilingCallbackInfo& info)
{
    m_lastProfilingCopy = nullptr;
    if (record.commandBufferCount == 0) {
        return EC_SUCCESS;
    }
    begin = SyncManager::GetMsync(*m_baseCtx, m_triQueue, 0);
    if (begin == nullptr) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK_QUEUE, "Get begin msync fail.");
    }
    ErrorCode result = SyncManager::FreeItself(*m_baseCtx, begin);
    if (result != EC_SUCCESS) {
        SyncManager::ReleaseMsync(*m_baseCtx, begin, result);
        begin = nullptr;
        return LogFail(result, LOG_LEVEL_WARNING, LOG_MODULE_VK_QUEUE,
                       "Set callback of begin msync to free it self fail.");
    }
    // The start mark: the kernel samples the clocks when this token comes.
    result = SyncManager::Set(*m_baseCtx, *m_triQueue, BEGIN_MARK_CHANNEL, begin->GetSemAddress(), false,
                              begin->GetTarget(), true, begin->GetToken(), 0);
    if (result != EC_SUCCESS) {
        SyncManager::ReleaseMsync(*m_baseCtx, begin, result);
        begin = nullptr;
        return LogFail(result, LOG_LEVEL_WARNING, LOG_MODULE_VK_QUEUE, "Set nofity of begin msync fail.");
    }
    profiling = m_commandBufferOps != nullptr &&
                ClProfiling::NeedProfiling(*m_commandBufferOps, record.commandBuffers, record.commandBufferCount);
    if (profiling) {
        result = ClProfiling::Init(*m_commandBufferOps, record.commandBuffers, record.commandBufferCount, info);
        if (result == EC_SUCCESS) {
            result = ClProfiling::BuildNotifyCallback(record, info, &m_lastProfilingCopy);
            if (result != EC_SUCCESS) {
                ClProfiling::Reset(info);
            }
        }
        profiling = result == EC_SUCCESS;
    }
    return EC_SUCCESS;
}

ErrorCode QueueInternal::ClSubmitPostProc(const QueueSubmitInfo& record, bool& profiling, Base::Msync*& begin,
                                          ClProfilingCallbackInfo& info)
{
    if (!HasFirstSignal(record) || begin == nullptr) {
        return EC_SUCCESS;
    }
    const uint32_t endToken = record.signalSemaphores[0]->GetMsyncToken();
    Base::CqSetfreqhint hint = {record.frequencyHint, begin->GetToken(), endToken};
    if (!m_baseCtx->SetCqfreqhint(hint)) {
        return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_VK_QUEUE, "Base context set cq freqhint fail.");
    }
    if (!profiling || info.baseTime == nullptr) {
        return EC_SUCCESS;
    }
    const uint64_t samples = info.baseTime->GetCpuAddr();
    Base::ClSetProfiling marks = {samples,
                                  samples + ClProfiling::kSampleWords * sizeof(uint64_t),
                                  begin->GetSemAddress(),
                                  begin->GetTarget(),
                                  begin->GetToken(),
                                  endToken};
    if (!m_baseCtx->SetClProfiling(marks)) {
        return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_VK_QUEUE, "Base context set cl profiling fail.");
    }
    return EC_SUCCESS;
}

// ---- the pending list ---------------------------------------------------------------

QueueSubmitInfo* QueueInternal::DeepCopy(QueueSubmitInfo& record)
{
    const HostMemAllocator& host = *m_hostAllocator;
    auto* copy = host.NewObject<QueueSubmitInfo>();
    if (copy == nullptr) {
        return nullptr;
    }
    copy->waitSemaphoreCount = record.waitSemaphoreCount;
    copy->signalSemaphoreCount = record.signalSemaphoreCount;
    bool ok = CopyArray(host, record.waitSemaphores, record.waitSemaphoreCount, copy->waitSemaphores) &&
              CopyArray(host, record.waitStageMasks, record.waitSemaphoreCount, copy->waitStageMasks) &&
              CopyArray(host, record.waitDependencyFlags, record.waitSemaphoreCount, copy->waitDependencyFlags) &&
              CopyArray(host, record.signalSemaphores, record.signalSemaphoreCount, copy->signalSemaphores) &&
              CopyArray(host, record.signalStageMasks, record.signalSemaphoreCount, copy->signalStageMasks);
    const QueueCommandBufferOps* ops = m_commandBufferOps;
    // Command buffers this queue cannot move it cannot keep either.
    ok = ok && (record.commandBufferCount == 0 || ops != nullptr);
    if (ok && record.commandBufferCount != 0) {
        void* array = host.Allocate(ops->size * record.commandBufferCount, COMMAND_BUFFER_ALIGNMENT);
        ok = array != nullptr;
        if (ok) {
            copy->commandBuffers = static_cast<CommandBuffer*>(array);
            for (uint32_t i = 0; i < record.commandBufferCount; ++i) {
                ops->moveConstruct(static_cast<char*>(array) + ops->size * i, RecordCommandBuffer(record, *ops, i));
            }
            copy->commandBufferCount = record.commandBufferCount;
        }
    }
    if (!ok) {
        FreeCopy(copy);
        return nullptr;
    }
    copy->preBarrierSemaphore = record.preBarrierSemaphore;
    copy->preBarrierSignalStages = record.preBarrierSignalStages;
    copy->preBarrierWaitStages = record.preBarrierWaitStages;
    copy->completion = record.completion;
    copy->userData = record.userData;
    copy->syncFdOut = record.syncFdOut;
    copy->fence = record.fence;
    // A retried submission keeps its protection and its frequency hint:
    // protected work must never run unprotected.
    copy->frequencyHint = record.frequencyHint;
    copy->isProtected = record.isProtected;
    return copy;
}

void QueueInternal::FreeCopy(QueueSubmitInfo* copy)
{
    const HostMemAllocator& host = *m_hostAllocator;
    if (copy->commandBuffers != nullptr) {
        const QueueCommandBufferOps* ops = m_commandBufferOps;
        for (uint32_t i = 0; i < copy->commandBufferCount; ++i) {
            ops->destroy(RecordCommandBuffer(*copy, *ops, i));
        }
        host.Free(copy->commandBuffers);
    }
    FreeArray(host, copy->waitSemaphores, copy->waitSemaphoreCount);
    FreeArray(host, copy->waitStageMasks, copy->waitSemaphoreCount);
    FreeArray(host, copy->waitDependencyFlags, copy->waitSemaphoreCount);
    FreeArray(host, copy->signalSemaphores, copy->signalSemaphoreCount);
    FreeArray(host, copy->signalStageMasks, copy->signalSemaphoreCount);
    host.DeleteObject(copy);
}

void QueueInternal::ResubmitHook(void* queue, bool idlePoll)
{
    auto* self = static_cast<QueueInternal*>(queue);
    // Most polls find nothing kept: they leave the thread's state alone.
    if (!self->m_vkKept.load(std::memory_order_acquire) &&
        (idlePoll || !self->m_recordsKept.load(std::memory_order_acquire))) {
        return;
    }
    // The completion thread runs the hook, and it alone gives msyncs back
    // and returns the tokens a loss kept: a wait here for the pool to
    // refill, when a kept submission is queued or dropped, waits on itself.
    SyncManager::NoMsyncWaitScope noWait;
    self->TryResubmit(idlePoll);
}

void QueueInternal::TryResubmit(bool idlePoll)
{
    if (m_triQueue == nullptr) {
        return;
    }
    // A kept Vulkan submission waits for room that earlier work frees as
    // the kernel reads it, which need not post anything to read; the other
    // flavours' records are retried after what the kernel posts.
    TryResubmitVulkan();
    if (!idlePoll) {
        TryResubmitRecords();
    }
}

void QueueInternal::TryResubmitRecords()
{
    if (!m_recordsKept.load(std::memory_order_acquire)) {
        return;
    }
    for (;;) {
        QueueSubmitInfo* copy = nullptr;
        ErrorCode result = EC_SUCCESS;
        {
            std::lock_guard<std::mutex> guard(m_pendingMutex);
            if (m_pending.Empty()) {
                return;
            }
            if (m_triQueue->IsLost()) {
                KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "%s device error, return", "TryResubmit");
                return;
            }
            copy = m_pending.Front();
            t_resubmitting = true;
            {
                // This thread frees the msyncs: when they run out, the
                // attempt fails and the copy waits for the next poll.
                SyncManager::NoMsyncWaitScope noWait;
                result = SubmitInfo(*copy);
            }
            t_resubmitting = false;
            if (result != EC_SUCCESS && result != EC_DEVICE_LOST) {
                return;   // stays at the front, tried again after the next poll
            }
            m_pending.PopFront();
            NoteKeptLists();
        }
        // The caller's callbacks run without the list lock, so that they
        // may submit again.
        if (result == EC_DEVICE_LOST) {
            Discard(*copy);
        }
        Complete(*copy);
        FreeCopy(copy);
        if (result == EC_DEVICE_LOST) {
            return;
        }
    }
}

// A queue going away gives up what still waits: its signal semaphores are
// signalled from the host so that no waiter hangs, and its caller hears of
// it through the completion callback.
void QueueInternal::DropPendingSubmissions()
{
    // Kept Vulkan submissions name application objects that may be gone by
    // now (the queue goes with its device): only their copies are freed.
    for (;;) {
        VulkanDeferredSubmission* copy = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_pendingMutex);
            if (m_vkPending.Empty()) {
                break;
            }
            copy = m_vkPending.Front();
            m_vkPending.PopFront();
            NoteKeptLists();
        }
        FreeDeferred(copy);
    }
    for (;;) {
        QueueSubmitInfo* copy = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_pendingMutex);
            if (m_pending.Empty()) {
                return;
            }
            copy = m_pending.Front();
            m_pending.PopFront();
            NoteKeptLists();
        }
        Discard(*copy);
        Complete(*copy);
        FreeCopy(copy);
    }
}

}  // namespace Core
