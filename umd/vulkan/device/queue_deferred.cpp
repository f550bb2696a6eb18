// Submissions of API modes 1 and 2: one attempt under the queue lock, and
// the pending list of deep copies that the completion thread retries until
// each is queued or discarded.  Mode 2 also brackets the submission with the
// kernel's profiling marks.
#include <atomic>

#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/device/fence.h"
#include "umd/vulkan/device/queue.h"
#include "umd/vulkan/device/semaphore.h"
#include "umd/vulkan/device/sync_manager.h"

namespace Core {

namespace {

constexpr uint32_t ALL_CHANNELS = 0x1F;
constexpr uint32_t BEGIN_MARK_CHANNEL = 0x4;
constexpr uint64_t EXTRA_BARRIER_STAGE = 8;
constexpr uint32_t EXTRA_BARRIER_CHANNELS = 0x1 | 0x2;
constexpr uint64_t COMMAND_BUFFER_ALIGNMENT = 64;

std::atomic<const QueueCommandBufferOps*> g_commandBufferOps{nullptr};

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

void SetQueueCommandBufferOps(const QueueCommandBufferOps* ops)
{
    g_commandBufferOps.store(ops, std::memory_order_release);
}

const QueueCommandBufferOps* GetQueueCommandBufferOps()
{
    const QueueCommandBufferOps* ops = g_commandBufferOps.load(std::memory_order_acquire);
    return ops != nullptr ? ops : &RecordingCommandBufferOps();
}

// ---- submit -------------------------------------------------------------------------

ErrorCode QueueInternal::Submit(QueueSubmitInfo& record)
{
    if (record.commandBufferCount != 0 && record.commandBuffers == nullptr) {
        KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Queue submit command buffers fail result %u.", EC_FAILURE);
        return EC_FAILURE;
    }
    // While earlier submissions wait, a new one joins them rather than
    // overtaking them.
    bool pending = false;
    {
        std::lock_guard<std::mutex> guard(m_pendingMutex);
        pending = !m_pending.Empty();
    }
    ErrorCode result = EC_GPU_FAULT_DEVICE_LOST;
    if (!pending && !m_triQueue->IsFault()) {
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

ErrorCode QueueInternal::SubmitInfo(QueueSubmitInfo& record)
{
    ErrorCode result = Lock();
    if (result != EC_SUCCESS) {
        return result;
    }
    SemaphoreStateSave saved(m_hostAllocator);
    if (!SaveSemaphoreStates(record, saved)) {
        Unlock();
        return EC_OUT_OF_HOST_MEMORY;
    }
    const Base::TriQueue::EntryMark mark = m_triQueue->MarkEntries();
    bool profiling = false;
    Base::Msync* begin = nullptr;
    ClProfilingCallbackInfo info = {nullptr, nullptr, 0, m_hostAllocator, m_devMemAllocator};
    ClProfilingCallbackInfo* registered = nullptr;
    result = SubmitInfoSteps(record, profiling, begin, info, registered);
    if (profiling && registered == nullptr) {
        ClProfiling::Reset(info);   // never handed to a callback: the block and the array are still ours
    }
    if (result != EC_SUCCESS && result != EC_DEVICE_LOST) {
        // The whole record is tried again later: what this attempt wrote
        // goes, so that nothing of it runs twice.  Entries a ring
        // reservation already handed to the kernel cannot come back; the
        // record is then given up (discarded) rather than run again.
        if (!TakeBackEntries(mark)) {
            KREL_LOG_ERROR(LOG_MODULE_VK_QUEUE, "Queue submit fail after entries were dispatched, result %u.",
                           result);
            result = EC_DEVICE_LOST;
        } else {
            // The retry must find the semaphores as this attempt did: a
            // wait it took back is waited for again.
            saved.Restore();
            if (registered != nullptr && !ClProfiling::TakeBackNotifyCallback(record, registered)) {
                KREL_LOG_WARN(LOG_MODULE_CORE, "Take back callback of profiling fail.");
            }
        }
    }
    Unlock();
    if (result != EC_SUCCESS) {
        return result;
    }
    if (GetQueueSwitches().forceWaitIdle && !t_resubmitting) {
        KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Force wait idle is enabled.");
        // The work is queued whatever the wait gives: reported as a failure,
        // the submission would be kept and run a second time.
        const ErrorCode idle = WaitIdle();
        if (idle != EC_SUCCESS) {
            KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Queue wait idle fail result %u.", idle);
        }
    }
    return EC_SUCCESS;
}

bool QueueInternal::SaveSemaphoreStates(const QueueSubmitInfo& record, SemaphoreStateSave& saved)
{
    const uint32_t waits = record.waitSemaphores != nullptr ? record.waitSemaphoreCount : 0;
    const uint32_t signals = record.signalSemaphores != nullptr ? record.signalSemaphoreCount : 0;
    const uint64_t total = uint64_t{waits} + signals + (record.preBarrierSemaphore != nullptr ? 1U : 0U);
    if (total > UINT32_MAX || !saved.Reserve(static_cast<uint32_t>(total))) {
        return false;
    }
    for (uint32_t i = 0; i < waits; ++i) {
        saved.Add(record.waitSemaphores[i]);
    }
    saved.Add(record.preBarrierSemaphore);
    for (uint32_t i = 0; i < signals; ++i) {
        saved.Add(record.signalSemaphores[i]);
    }
    return true;
}

ErrorCode QueueInternal::SubmitInfoSteps(QueueSubmitInfo& record, bool& profiling, Base::Msync*& begin,
                                         ClProfilingCallbackInfo& info, ClProfilingCallbackInfo*& registered)
{
    ErrorCode result = WaitSemaphores(record);
    if (result != EC_SUCCESS) {
        KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Queue submit wait semaphores fail result %u.", result);
        return result;
    }
    result = PreSemaphoreBarrier(record);
    if (result != EC_SUCCESS) {
        KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Queue submit pre-semaphore barrier fail result %u.", result);
        return result;
    }
    if (m_apiMode == 2) {
        (void)ClSubmitPreProc(record, profiling, begin, info);
        registered = profiling ? m_lastProfilingCopy : nullptr;
    }
    result = SubmitRecordCommandBuffers(record);
    if (result != EC_SUCCESS) {
        KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Queue submit command buffers fail result %u.", result);
        return result;
    }
    result = SignalSemaphores(record.signalSemaphores, record.signalSemaphoreCount, record.signalStageMasks);
    if (result != EC_SUCCESS) {
        KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Queue submit signal semaphores fail result %u.", result);
        return result;
    }
    if (m_apiMode == 2) {
        (void)ClSubmitPostProc(record, profiling, begin, info);
    }
    result = SignalFence(record.fence);
    if (result != EC_SUCCESS) {
        KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Queue submit signal fence fail result %u.", result);
        return result;
    }
    result = Dispatch();
    if (result != EC_SUCCESS) {
        KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Queue submit dispatch fail result %u.", result);
    }
    return result;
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

ErrorCode QueueInternal::SubmitRecordCommandBuffers(const QueueSubmitInfo& record)
{
    if (record.commandBufferCount == 0) {
        return EC_SUCCESS;
    }
    const QueueCommandBufferOps* ops = GetQueueCommandBufferOps();
    if (ops == nullptr || ops->submit == nullptr || record.commandBuffers == nullptr) {
        return EC_FAILURE;
    }
    return ops->submit(*this, record);
}

ErrorCode QueueInternal::SignalSemaphores(Semaphore** semaphores, uint32_t count, const uint64_t* stageMasks)
{
    if (count == 0) {
        return EC_SUCCESS;
    }
    ErrorCode result = WaitCommands(ALL_CHANNELS);
    if (result != EC_SUCCESS) {
        KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Signal semaphores wait commands fail result %u.", result);
        return result;
    }
    for (uint32_t i = 0; i < count; ++i) {
        Semaphore* semaphore = semaphores != nullptr ? semaphores[i] : nullptr;
        if (semaphore == nullptr) {
            KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Signal semaphores sem is null.");
            return EC_OUT_OF_HOST_MEMORY;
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
            KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Signal semaphores device signal fail result %u.", result);
            return result;
        }
    }
    return EC_SUCCESS;
}

ErrorCode QueueInternal::SignalFence(Fence* fence)
{
    if (fence == nullptr) {
        return EC_SUCCESS;
    }
    ErrorCode result = FenceWorkQueueWait();
    if (result != EC_SUCCESS) {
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
        KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Get begin msync fail.");
        return EC_OUT_OF_HOST_MEMORY;
    }
    ErrorCode result = SyncManager::FreeItself(*m_baseCtx, begin);
    if (result != EC_SUCCESS) {
        SyncManager::ReleaseMsync(*m_baseCtx, begin, result);
        begin = nullptr;
        KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Set callback of begin msync to free it self fail.");
        return result;
    }
    // The start mark: the kernel samples the clocks when this token comes.
    result = SyncManager::Set(*m_baseCtx, *m_triQueue, BEGIN_MARK_CHANNEL, begin->GetSemAddress(), false,
                              begin->GetTarget(), true, begin->GetToken(), 0);
    if (result != EC_SUCCESS) {
        SyncManager::ReleaseMsync(*m_baseCtx, begin, result);
        begin = nullptr;
        KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Set nofity of begin msync fail.");
        return result;
    }
    profiling = ClProfiling::NeedProfiling(record.commandBuffers, record.commandBufferCount);
    if (profiling) {
        result = ClProfiling::Init(record.commandBuffers, record.commandBufferCount, info);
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
        KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Base context set cq freqhint fail.");
        return EC_FAILURE;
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
        KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Base context set cl profiling fail.");
        return EC_FAILURE;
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
    const QueueCommandBufferOps* ops = GetQueueCommandBufferOps();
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
        const QueueCommandBufferOps* ops = GetQueueCommandBufferOps();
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

void QueueInternal::ResubmitHook(void* queue)
{
    static_cast<QueueInternal*>(queue)->TryResubmit();
}

void QueueInternal::TryResubmit()
{
    if (m_triQueue == nullptr || m_triQueue->IsFault()) {
        KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "%s device error, return", "TryResubmit");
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
    for (;;) {
        QueueSubmitInfo* copy = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_pendingMutex);
            if (m_pending.Empty()) {
                return;
            }
            copy = m_pending.Front();
            m_pending.PopFront();
        }
        Discard(*copy);
        Complete(*copy);
        FreeCopy(copy);
    }
}

}  // namespace Core
