// The parts of the simultaneous-use bracket that need nothing of the pool:
// the wait msync the work queue waits on, the entry that takes the atomic
// semaphore and opens the command queue, and the entries that give it back.
#include "umd/vulkan/device/wq_semaphore_emulation.h"

#include "umd/base/base_context.h"
#include "umd/base/wq_ctx.h"
#include "umd/utils/containers/host_mem_allocator.h"

namespace Core {

namespace {

// The records FreeMsyncCallback frees come from the driver's default host
// allocation.
const HostMemAllocator& CallbackHost()
{
    static const HostMemAllocator allocator;
    return allocator;
}

}  // namespace

ErrorCode QueueInternal::SimSyncFail() const
{
    return m_triQueue->IsLost() ? EC_DEVICE_LOST : EC_OUT_OF_HOST_MEMORY;
}

// W once the work queue's wait for it is queued, and the work that would
// free it after that wait (T1's notification) is not: W's own notification
// comes from the command ring, which may get there before the work queue
// has looked at its wait, and W freed then has its word reset, so that the
// wait never passes.  It is kept until the queue is next seen idle.  After
// a loss the rings are reset, and the loss flow owns it.
void QueueInternal::LetGoOfQueuedWait(Base::Msync* w, ErrorCode result)
{
    if (result == EC_DEVICE_LOST) {
        SyncManager::ReleaseMsync(*m_baseCtx, w, result);
    } else {
        KeepForWorkQueue(w);
    }
}

void QueueInternal::KeepForWorkQueue(Base::Msync* msync)
{
    std::lock_guard<std::mutex> guard(m_wqKeptMutex);
    if (!m_wqKept.PushBack(msync)) {
        // Never freed is one msync less; freed now, a stalled work queue.
        KREL_LOG_ERROR(LOG_MODULE_VK_QUEUE, "Keep msync %u for the work queue fail, it stays allocated.",
                       msync->GetToken());
    }
}

uint64_t QueueInternal::KeptForWorkQueue()
{
    std::lock_guard<std::mutex> guard(m_wqKeptMutex);
    return m_wqKept.Size();
}

void QueueInternal::ReleaseKeptForWorkQueue(uint64_t count)
{
    std::lock_guard<std::mutex> guard(m_wqKeptMutex);
    const uint64_t size = m_wqKept.Size();
    count = count < size ? count : size;
    for (uint64_t i = 0; i < count; ++i) {
        SyncManager::ReleaseMsync(*m_baseCtx, m_wqKept[i], EC_SUCCESS);
    }
    // Those kept after the idle wait was queued wait for the next one.
    for (uint64_t i = count; i < size; ++i) {
        m_wqKept[i - count] = m_wqKept[i];
    }
    (void)m_wqKept.Resize(size - count);
}

ErrorCode QueueInternal::SimSyncPreCommandWaitBinarySema(Base::Msync** w)
{
    Base::Msync* wait = SyncManager::GetMsync(*m_baseCtx, m_triQueue, 0);
    if (wait == nullptr) {
        return LogFail(SimSyncFail(), LOG_LEVEL_ERROR, LOG_MODULE_VK_QUEUE,
                       "Create wait semaphore msync(for simu) fail(%u).", m_triQueue->IsLost() ? 1U : 0U);
    }
    if (!wait->RegisterCallback(&SyncManager::HoldUntilNotified, nullptr, false, 0)) {
        SyncManager::ReleaseMsync(*m_baseCtx, wait, EC_SUCCESS);
        return EC_OUT_OF_HOST_MEMORY;
    }
    ErrorCode result = SyncManager::Set(*m_baseCtx, *m_triQueue, SYNC_CHANNEL_TRANSFER, wait->GetSemAddress(), true,
                                        wait->GetTarget(), true, wait->GetToken(), 0);
    if (result != EC_SUCCESS) {
        KREL_LOG_ERROR(LOG_MODULE_VK_QUEUE, "Set waitSemaMsync(for simu) fail.");
        SyncManager::ReleaseMsync(*m_baseCtx, wait, result);
        return result;
    }
    wq_work_entry* entry = nullptr;
    result = SyncManager::GetWorkQueueEntry(*m_triQueue, entry);
    if (result != EC_SUCCESS) {
        KREL_LOG_ERROR(LOG_MODULE_VK_QUEUE, "Get WQ entry fail.");
        SyncManager::ReleaseMsync(*m_baseCtx, wait, result);
        return result;
    }
    if (!Base::WqCtx::SetWqWaitSemaphore(entry, 0, *wait, wait->GetTarget())) {
        KREL_LOG_ERROR(LOG_MODULE_VK_QUEUE, "Wait semaphore msync(for simu) on WQ fail(%u).",
                       m_triQueue->IsLost() ? 1U : 0U);
        result = SimSyncFail();
        SyncManager::ReleaseMsync(*m_baseCtx, wait, result);
        return result;
    }
    *w = wait;
    return EC_SUCCESS;
}

// T1 and W are no longer the caller's once this is called: on success T1's
// callback frees both, on failure they go here or with that callback.
ErrorCode QueueInternal::SimSyncPreCommandWQEntry3(Base::Msync* t1, Base::Msync* w, Base::Msync* x,
                                                   Base::Msync* atomic)
{
    auto* record = CallbackHost().NewObject<FreeMsyncCallbackInfo>();
    if (record != nullptr) {
        record->context = m_baseCtx;
        record->first = w;
        record->second = t1;
        record->third = nullptr;
    }
    if (record == nullptr || !t1->RegisterCallback(&SyncManager::FreeMsyncCallback, record, false, 0)) {
        CallbackHost().DeleteObject(record);
        SyncManager::ReleaseMsync(*m_baseCtx, t1, EC_SUCCESS);
        LetGoOfQueuedWait(w, EC_OUT_OF_HOST_MEMORY);
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_VK_QUEUE,
                       "SimSyncPre tempMsync register callback fail.");
    }
    wq_work_entry* entry = nullptr;
    ErrorCode result = SyncManager::GetWorkQueueEntry(*m_triQueue, entry);
    if (result != EC_SUCCESS) {
        KREL_LOG_ERROR(LOG_MODULE_VK_QUEUE, "Get WQ entry fail.");
    } else {
        // The three slots go in together: a take of the atomic semaphore
        // without the set of X and T1's notification would hold it for good.
        const unsigned fault = m_triQueue->IsLost() ? 1U : 0U;
        const char* refused = nullptr;
        const bool filled = WqSync::FillEntry(
            entry,
            [&](wq_work_entry* e) {
                refused = "Wait WQ atomic semaphore fail(%u).";
                return Base::WqCtx::SetWqWaitAtomicSemaphore(e, 0, *atomic, 0, atomic->GetTarget());
            },
            [&](wq_work_entry* e) {
                refused = "Set CQ semaphore on WQ fail(%u).";
                return Base::WqCtx::SetWqSetSemaphore(e, 1, *x, x->GetTarget());
            },
            [&](wq_work_entry* e) {
                refused = "Notify tempMsync to free waitSemaMsync and tempMsync fail(%u).";
                return Base::WqCtx::SetWqSetSemaphoreAndNotify(e, 2, *t1, t1->GetTarget());
            });
        if (filled) {
            return EC_SUCCESS;
        }
        result = LogFail(SimSyncFail(), LOG_LEVEL_ERROR, LOG_MODULE_VK_QUEUE, refused, fault);
    }
    // Nothing will notify T1.  Unless a loss flow has run its callback or
    // will, it is taken back here and both go as it would free them, except
    // that without a loss W waits for the work queue (LetGoOfQueuedWait).
    if (SyncManager::TakeBackCallback(*m_triQueue, *m_baseCtx, *t1, &SyncManager::FreeMsyncCallback, record,
                                      result)) {
        if (result != EC_DEVICE_LOST) {
            record->first = nullptr;
            KeepForWorkQueue(w);
        }
        SyncManager::FreeMsyncCallback(record);
    }
    return result;
}

ErrorCode QueueInternal::SimSyncPreAfterAtomic(Base::Msync* x, uint32_t mask, Base::Msync* atomic)
{
    Base::Msync* w = nullptr;
    ErrorCode result = SimSyncPreCommandWaitBinarySema(&w);
    if (result != EC_SUCCESS) {
        return result;
    }
    wq_work_entry* entry = nullptr;
    result = SyncManager::GetWorkQueueEntry(*m_triQueue, entry);
    if (result != EC_SUCCESS || !Base::WqCtx::SetWqBarrier(entry, 0)) {
        if (result == EC_SUCCESS) {
            KREL_LOG_ERROR(LOG_MODULE_VK_QUEUE, "Wait semaphore msync(for simu) on WQ fail(%u).",
                           m_triQueue->IsLost() ? 1U : 0U);
        } else {
            KREL_LOG_ERROR(LOG_MODULE_VK_QUEUE, "Get WQ entry fail.");
        }
        result = SimSyncFail();
        LetGoOfQueuedWait(w, result);
        return result;
    }
    Base::Msync* t1 = SyncManager::GetMsync(*m_baseCtx, m_triQueue, 0);
    if (t1 == nullptr) {
        KREL_LOG_ERROR(LOG_MODULE_VK_QUEUE, "Get msync fail.");
        result = SimSyncFail();
        LetGoOfQueuedWait(w, result);
        return result;
    }
    result = SimSyncPreCommandWQEntry3(t1, w, x, atomic);
    if (result != EC_SUCCESS) {
        return result;   // T1 and W went with it
    }
    // The buffer's channels start only once the work queue holds the
    // atomic semaphore and has set X.
    result = SyncManager::Wait(*m_baseCtx, *m_triQueue, mask, x->GetSemAddress(), x->GetTarget(), Gpu::CQ_SEM_OP_GE,
                               x->GetToken(), false);
    if (result != EC_SUCCESS) {
        KREL_LOG_ERROR(LOG_MODULE_VK_QUEUE, "Wait fail.");
    }
    return result;
}

ErrorCode QueueInternal::SimSyncPostAfterWait(Base::Msync* x, Base::Msync* atomic)
{
    if (x == nullptr || atomic == nullptr ||
        !x->RegisterCallback(&SyncManager::HoldUntilNotified, nullptr, false, 0)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // X drops back to 0 once the buffer's channels are done; the work queue
    // waits for that before it gives the atomic semaphore back.
    ErrorCode result = SyncManager::Set(*m_baseCtx, *m_triQueue, SyncManager::GetAssembleSyncChannel(),
                                        x->GetSemAddress(), true, 0, true, x->GetToken(), 0);
    if (result != EC_SUCCESS) {
        return result;
    }
    Base::Msync* t2 = SyncManager::GetMsync(*m_baseCtx, m_triQueue, 0);
    if (t2 == nullptr) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_VK_QUEUE, "Get msync fail.");
    }
    auto* record = CallbackHost().NewObject<FreeMsyncCallbackInfo>();
    if (record == nullptr) {
        SyncManager::ReleaseMsync(*m_baseCtx, t2, EC_SUCCESS);
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_VK_QUEUE, "Allocate aligned fail.");
    }
    record->context = m_baseCtx;
    record->first = x;
    record->second = t2;
    record->third = nullptr;
    if (!t2->RegisterCallback(&SyncManager::FreeMsyncCallback, record, false, 0)) {
        SyncManager::ReleaseMsync(*m_baseCtx, t2, EC_SUCCESS);
        CallbackHost().DeleteObject(record);
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_VK_QUEUE, "Msync register callback fail.");
    }
    wq_work_entry* entry = nullptr;
    result = SyncManager::GetWorkQueueEntry(*m_triQueue, entry);
    const char* refused = "Get WQ entry fail(%u).";
    if (result == EC_SUCCESS &&
        !WqSync::FillEntry(
            entry,
            [&](wq_work_entry* e) {
                refused = "Wait WQ semaphore fail.";
                return Base::WqCtx::SetWqWaitSemaphore(e, 0, *x, 0);
            },
            [&](wq_work_entry* e) {
                refused = "Set WQ semaphore and nodify fail.";
                return Base::WqCtx::SetWqSetSemaphoreAndNotify(e, 1, *t2, t2->GetTarget());
            },
            [&](wq_work_entry* e) {
                refused = "Set WQ AS and nodify fail.";
                return Base::WqCtx::SetWqSetASAndNotify(e, 2, *atomic, 0);
            })) {
        result = SimSyncFail();
    }
    if (result != EC_SUCCESS) {
        // Nothing will notify T2 now.  Unless a loss flow has run its
        // callback or will, it is taken back here: after a loss X, whose
        // set is queued, is forced and both go as the flow would free them;
        // otherwise X stays the caller's.
        if (SyncManager::TakeBackCallback(*m_triQueue, *m_baseCtx, *t2, &SyncManager::FreeMsyncCallback, record,
                                          result)) {
            if (result == EC_DEVICE_LOST) {
                SyncManager::ReleaseMsync(*m_baseCtx, x, EC_DEVICE_LOST);
                SyncManager::FreeMsyncCallback(record);
            } else {
                CallbackHost().DeleteObject(record);
                SyncManager::ReleaseMsync(*m_baseCtx, t2, EC_SUCCESS);
            }
        }
        return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_VK_QUEUE, refused, result);
    }
    wq_work_entry* barrier = nullptr;
    result = SyncManager::GetWorkQueueEntry(*m_triQueue, barrier);
    if (result != EC_SUCCESS) {
        // The entry before already notifies T2, whose callback frees it:
        // T2 is not released here as well.
        KREL_LOG_ERROR(LOG_MODULE_VK_QUEUE, "Get WQ entry fail(%u).", result);
        return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_VK_QUEUE, "Set barrierF fail(%u).", result);
    }
    if (!Base::WqCtx::SetWqBarrier(barrier, 0)) {
        return LogFail(SimSyncFail(), LOG_LEVEL_ERROR, LOG_MODULE_VK_QUEUE, "Set WQ barrier fail.");
    }
    return EC_SUCCESS;
}

}  // namespace Core
