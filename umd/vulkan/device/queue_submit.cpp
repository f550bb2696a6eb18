// The Vulkan submission path of a queue down to the kernel dispatch, its
// semaphore and fence steps, the GPU-side command barrier, waiting for the
// queue to go idle and the recovery gates that reset a faulted queue.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "umd/desc/sync_channel.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/cq_entries.h"
#include "umd/vulkan/device/fence.h"
#include "umd/vulkan/device/queue.h"
#include "umd/vulkan/device/sparse_binder.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/device/wq_sync.h"
#include "umd/vulkan/resource/image.h"

namespace Core {

KREL_EXT_STRUCT_TYPE(VkTimelineSemaphoreSubmitInfo, VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO);

namespace {

// Beyond any wait a caller means; keeps the deadline within the clock.
constexpr uint64_t kMaxWaitNs = 1000000000000000000ULL;

}  // namespace

void ExceptionRecoveryFunc(void* triQueue)
{
    if (triQueue == nullptr) {
        KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "triQueue is null!");
        return;
    }
    auto* queue = static_cast<Base::TriQueue*>(triQueue);
    uint32_t queueId = 0;
    uint64_t page = 0;
    queue->GetSWCtx(queueId, page);
    (void)queue->RecoverError();
    KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Recover queue error. queueId=%d", static_cast<int>(queueId));
}

ErrorCode QueueInternal::Recover(ErrorCode result, const char* message)
{
    if (result != EC_DEVICE_LOST) {
        return result;
    }
    KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "%s", message);
    return SyncManager::RecoverError(*m_triQueue, *m_baseCtx);
}

namespace {

// The tokens of the notifications a failed submission took back.
struct TakenBackTokens {
    static constexpr size_t kMax = 64;
    uint32_t tokens[kMax];
    size_t count;
};

void CollectNotifyToken(const Gpu::CqCmdQEntry& entry, void* arg)
{
    auto* taken = static_cast<TakenBackTokens*>(arg);
    uint32_t token = 0;
    if (CqEntry::NotifyToken(entry, token) && taken->count < TakenBackTokens::kMax) {
        taken->tokens[taken->count++] = token;
    }
}

}  // namespace

bool QueueInternal::TakeBackEntries(const Base::TriQueue::EntryMark& mark)
{
    TakenBackTokens taken = {};
    const bool whole = m_triQueue->TakeBackEntries(mark, &CollectNotifyToken, &taken);
    // After a partial take-back, entries that went to the kernel may still
    // write the words of those msyncs: they stay allocated.
    if (whole) {
        SyncManager::ReleaseTakenBack(*m_baseCtx, taken.tokens, taken.count);
    }
    return whole;
}

ErrorCode QueueInternal::ExceptionRecoveryProc(ErrorCode result)
{
    return Recover(result, "Gpu is reset when queue submit. Recover queue error now.");
}

ErrorCode QueueInternal::BindSparseExceptionProc(ErrorCode result)
{
    return Recover(result, "Gpu is reset when bind sparse. Recover queue error now.");
}

ErrorCode QueueInternal::WaitIdleExceptionProc(ErrorCode result)
{
    return Recover(result, "Gpu is reset when wait idle. Recover queue error now.");
}

ErrorCode QueueInternal::Lock()
{
    if (m_apiMode == ApiMode::VULKAN) {
        return EC_SUCCESS;
    }
    return m_triQueue->Lock() ? EC_SUCCESS : EC_FAILURE;
}

void QueueInternal::Unlock()
{
    if (m_apiMode != ApiMode::VULKAN) {
        m_triQueue->Unlock();
    }
}

ErrorCode QueueInternal::Dispatch()
{
    const uint32_t result = m_triQueue->Dispatch();
    if (result == Base::TRIQ_SUCCESS) {
        return EC_SUCCESS;
    }
    return result == Base::TRIQ_GPU_FAULT ? EC_DEVICE_LOST : EC_FAILURE;
}

// ---- the one sequence of a submission -------------------------------------------------

namespace {

ErrorCode LogStep(const char* step, ErrorCode result)
{
    if (result != EC_SUCCESS) {
        KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Queue submit %s fail result %u.", step, result);
    }
    return result;
}

}  // namespace

ErrorCode QueueInternal::RunSubmitSteps(SubmissionSteps& steps)
{
    ErrorCode result = steps.Check();
    for (uint32_t i = 0; result == EC_SUCCESS && i < steps.BatchCount(); ++i) {
        result = LogStep("wait semaphores", steps.WaitSemaphores(i));
        if (result == EC_SUCCESS) {
            result = LogStep("pre-semaphore barrier", steps.PreSemaphoreBarrier(i));
        }
        if (result == EC_SUCCESS) {
            result = LogStep(steps.CommandBuffersStepName(), steps.SubmitCommandBuffers(i));
        }
        if (result == EC_SUCCESS) {
            result = LogStep("signal semaphores", steps.SignalSemaphores(i));
        }
    }
    if (result == EC_SUCCESS) {
        result = LogStep("signal fence", steps.SignalFence());
    }
    if (result == EC_SUCCESS) {
        result = LogStep("dispatch", Dispatch());
    }
    return result;
}

ErrorCode QueueInternal::RunSubmission(SubmissionSteps& steps, bool& partlyQueued)
{
    partlyQueued = false;
    SemaphoreStateSave saved(m_hostAllocator);
    if (!steps.SaveSemaphoreStates(saved)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    const Base::TriQueue::EntryMark mark = m_triQueue->MarkEntries();
    const ErrorCode result = RunSubmitSteps(steps);
    // Work of a failed submission must never run later without its fence:
    // what is still ours goes; after a fault the reset drops it anyway.
    // Its semaphores go back to where they were, so that a new submission
    // (or the retry of this one) waits for what this one would have waited
    // for.  A submission refused for the loss on a queue that works (it
    // waits for a value the loss dropped) is taken back as well: no reset
    // is to come that would drop it.
    if (result != EC_SUCCESS && (result != EC_DEVICE_LOST || !m_triQueue->IsLost())) {
        if (TakeBackEntries(mark)) {
            saved.Restore();
            steps.TakenBack();
        } else {
            partlyQueued = true;
        }
    }
    return result;
}

void QueueInternal::ForceWaitIdle()
{
    KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Force wait idle is enabled.");
    const ErrorCode idle = WaitIdle();
    if (idle != EC_SUCCESS) {
        KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Queue wait idle fail result %u.", idle);
    }
}

// ---- Vulkan submissions -----------------------------------------------------------

namespace {

// The steps of a Vulkan submission: its batches as vkQueueSubmit2 gives
// them (vkQueueSubmit converts its own first).
class VulkanSubmission final : public SubmissionSteps {
public:
    VulkanSubmission(QueueInternal& queue, uint32_t count, const VkSubmitInfo2* batches, VkFence fence)
        : m_queue(queue), m_count(count), m_batches(batches), m_fence(fence)
    {
    }

    ErrorCode Check() override
    {
        if (m_count != 0 && m_batches == nullptr) {
            return EC_FAILURE;
        }
        // A protected batch this queue cannot run fails the submission
        // before any batch has queued anything.
        for (uint32_t i = 0; i < m_count; ++i) {
            if ((m_batches[i].flags & VK_SUBMIT_PROTECTED_BIT) != 0 && !m_queue.IsProtectedCapable()) {
                return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK_QUEUE,
                               "Protected submission to a protected-unsupported queue is not permitted.");
            }
        }
        return EC_SUCCESS;
    }
    uint32_t BatchCount() const override { return m_count; }
    bool SaveSemaphoreStates(SemaphoreStateSave& saved) const override
    {
        if (m_batches == nullptr) {
            return true;
        }
        uint64_t total = 0;
        for (uint32_t i = 0; i < m_count; ++i) {
            total += uint64_t{m_batches[i].pWaitSemaphoreInfos != nullptr ? m_batches[i].waitSemaphoreInfoCount : 0U} +
                     (m_batches[i].pSignalSemaphoreInfos != nullptr ? m_batches[i].signalSemaphoreInfoCount : 0U);
        }
        if (total > UINT32_MAX || !saved.Reserve(static_cast<uint32_t>(total))) {
            return false;
        }
        for (uint32_t i = 0; i < m_count; ++i) {
            const VkSubmitInfo2& batch = m_batches[i];
            for (uint32_t w = 0; batch.pWaitSemaphoreInfos != nullptr && w < batch.waitSemaphoreInfoCount; ++w) {
                saved.Add(ApiObjectCast<Semaphore*>(batch.pWaitSemaphoreInfos[w].semaphore));
            }
            for (uint32_t s = 0; batch.pSignalSemaphoreInfos != nullptr && s < batch.signalSemaphoreInfoCount; ++s) {
                saved.Add(ApiObjectCast<Semaphore*>(batch.pSignalSemaphoreInfos[s].semaphore));
            }
        }
        return true;
    }
    ErrorCode WaitSemaphores(uint32_t batch) override
    {
        return m_queue.WaitSemaphores(m_batches[batch].pWaitSemaphoreInfos, m_batches[batch].waitSemaphoreInfoCount);
    }
    ErrorCode PreSemaphoreBarrier(uint32_t) override { return EC_SUCCESS; }
    ErrorCode SubmitCommandBuffers(uint32_t batch) override
    {
        const VkSubmitInfo2& info = m_batches[batch];
        if (info.commandBufferInfoCount == 0) {
            return EC_SUCCESS;
        }
        const QueueCommandBufferOps* ops = m_queue.GetCommandBufferOps();
        if (ops == nullptr || ops->submitBatch == nullptr) {
            return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_VK_QUEUE, "Queue has no command-buffer operations.");
        }
        return ops->submitBatch(m_queue, info.pCommandBufferInfos, info.commandBufferInfoCount, info.flags);
    }
    ErrorCode SignalSemaphores(uint32_t batch) override
    {
        return m_queue.SignalSemaphores(m_batches[batch].pSignalSemaphoreInfos,
                                        m_batches[batch].signalSemaphoreInfoCount);
    }
    ErrorCode SignalFence() override { return m_queue.SignalFence(m_fence); }
    const char* CommandBuffersStepName() const override { return "batches"; }

private:
    QueueInternal& m_queue;
    uint32_t m_count;
    const VkSubmitInfo2* m_batches;
    VkFence m_fence;
};

}  // namespace

ErrorCode QueueInternal::AttemptVulkan(uint32_t count, const VkSubmitInfo2* batches, VkFence fence,
                                      bool& partlyQueued)
{
    VulkanSubmission steps(*this, count, batches, fence);
    // The application serialises its submissions to the queue, but a loss
    // is recovered by whichever thread meets it, a fence or semaphore
    // waiter included: the queue is not reset while this writes its rings.
    (void)m_triQueue->Lock();
    ErrorCode result = RunSubmission(steps, partlyQueued);
    // A step that failed otherwise while the queue was lost (a fresh msync
    // the loss flow forced refuses its callback) failed for the loss.  Told
    // before the lock goes: a waiter that meets the loss resets the queue
    // as soon as it gets the lock, and the queue no longer tells then.
    if (result != EC_SUCCESS && result != EC_DEVICE_LOST && m_triQueue->IsLost()) {
        result = EC_DEVICE_LOST;
    }
    m_triQueue->Unlock();
    return result;
}

ErrorCode QueueInternal::Submit(uint32_t count, const VkSubmitInfo2* batches, VkFence fence)
{
    m_profiler.Begin();
    if (GetQueueSwitches().dumpCtsVector && m_devMemAllocator != nullptr) {
        m_devMemAllocator->RirarDumpMemory();
    }
    {
        VulkanSubmission steps(*this, count, batches, fence);
        const ErrorCode checked = steps.Check();
        if (checked != EC_SUCCESS) {
            return ExceptionRecoveryProc(checked);
        }
    }
    bool partlyQueued = false;
    bool keptWhole = false;
    const ErrorCode result = QueueOrKeep(count, batches, fence, partlyQueued, keptWhole);
    if (keptWhole) {
        return result;
    }
    if (result == EC_SUCCESS) {
        m_profiler.End();
        m_profiler.RecordSubmitTime(*m_baseCtx);
        if (GetQueueSwitches().forceWaitIdle) {
            ForceWaitIdle();
        }
        return EC_SUCCESS;
    }
    if (partlyQueued) {
        KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Queue submit fail after entries were dispatched, result %u.", result);
    }
    return ExceptionRecoveryProc(result);
}

// ---- Vulkan submissions kept for later ------------------------------------------------

// A copy of the batches and of the arrays they point to, in one block.
// pNext chains are not kept: the submission steps read none of them.
struct VulkanDeferredSubmission {
    uint32_t count;
    VkSubmitInfo2* batches;
    VkFence fence;
    uint64_t lossEpoch;   // a loss since it was kept means it never runs
    // A kept vkQueueBindSparse: count binds instead of batches.
    VkBindSparseInfo* binds = nullptr;
    bool sparse = false;
};

namespace {

// What one piece of a submission may take at most, generously: a kept
// submission that then needs more would wait for ring entries or msyncs on
// the completion thread, which frees msyncs itself.
constexpr uint64_t kEntriesPerSubmission = 32;
constexpr uint64_t kEntriesPerSemaphore = 24;
constexpr uint64_t kEntriesPerCommandBuffer = 32;
constexpr uint64_t kEntriesPerList = 12;
constexpr uint64_t kMsyncsPerSubmission = 8;
constexpr uint64_t kMsyncsPerSemaphore = 4;
constexpr uint64_t kMsyncsPerCommandBuffer = 8;
constexpr uint64_t kMsyncsPerList = 4;
constexpr uint64_t kEntriesPerSparseBind = 4;
// What the command ring holds when empty (one entry always stays free).
constexpr uint64_t kRingCapacity = Kmd::CQ_RING_ENTRIES - 1;

// A timeline wait whose value the semaphore has not reached yet: its
// signal may be one the host gives later.
bool TimelineUnreached(Semaphore* semaphore, uint64_t value)
{
    return semaphore != nullptr && semaphore->GetType() == SEMAPHORE_TYPE_TIMELINE && !semaphore->IsSignaled(&value);
}

// The semaphores a batch of vkQueueSubmit2 or a bind of vkQueueBindSparse
// waits for (signal: false) or signals, each with its timeline value (0
// where the bind gives none).
template <typename Visit>
void ForEachSemaphore(const VkSubmitInfo2& batch, bool signal, Visit&& visit)
{
    const VkSemaphoreSubmitInfo* infos = signal ? batch.pSignalSemaphoreInfos : batch.pWaitSemaphoreInfos;
    const uint32_t count = infos == nullptr ? 0 : signal ? batch.signalSemaphoreInfoCount : batch.waitSemaphoreInfoCount;
    for (uint32_t i = 0; i < count; ++i) {
        visit(infos[i].semaphore, infos[i].value);
    }
}

template <typename Visit>
void ForEachSemaphore(const VkBindSparseInfo& bind, bool signal, Visit&& visit)
{
    const VkSemaphore* handles = signal ? bind.pSignalSemaphores : bind.pWaitSemaphores;
    const uint32_t count = handles == nullptr ? 0 : signal ? bind.signalSemaphoreCount : bind.waitSemaphoreCount;
    const auto* timeline = FindExtStruct<VkTimelineSemaphoreSubmitInfo>(bind.pNext);
    const uint64_t* values = timeline == nullptr ? nullptr
                             : signal            ? timeline->pSignalSemaphoreValues
                                                 : timeline->pWaitSemaphoreValues;
    const uint32_t valueCount = values == nullptr ? 0
                                : signal          ? timeline->signalSemaphoreValueCount
                                                  : timeline->waitSemaphoreValueCount;
    for (uint32_t i = 0; i < count; ++i) {
        visit(handles[i], i < valueCount ? values[i] : 0);
    }
}

// The timeline values the batches of one submission signal before the
// batch being looked at: a wait one of them satisfies is the submission's
// own, not one the host must satisfy (a chain of batches, each waiting for
// the value the one before it signals).  The few semaphores a submission
// signals are kept with their largest value; past that, the earlier
// batches are searched.
template <typename Info>
class EarlierSignals {
public:
    explicit EarlierSignals(const Info* batches) : m_batches(batches) {}

    // Batch b's signals, once its waits have been looked at.
    void Add(uint32_t b)
    {
        ForEachSemaphore(m_batches[b], true, [this](VkSemaphore semaphore, uint64_t value) {
            Entry* entry = Find(semaphore);
            if (entry != nullptr) {
                entry->value = value > entry->value ? value : entry->value;
            } else if (m_count < kKept) {
                m_entries[m_count++] = {semaphore, value};
            } else {
                m_overflow = true;
            }
        });
    }
    // Whether a batch before `before` signals semaphore with value or more.
    bool Satisfy(VkSemaphore semaphore, uint64_t value, uint32_t before) const
    {
        const Entry* entry = Find(semaphore);
        if (entry != nullptr && entry->value >= value) {
            return true;
        }
        bool found = false;
        for (uint32_t b = 0; m_overflow && !found && b < before; ++b) {
            ForEachSemaphore(m_batches[b], true, [&](VkSemaphore signalled, uint64_t signalledValue) {
                found = found || (signalled == semaphore && signalledValue >= value);
            });
        }
        return found;
    }

private:
    struct Entry {
        VkSemaphore semaphore;
        uint64_t value;
    };
    static constexpr uint32_t kKept = 8;

    Entry* Find(VkSemaphore semaphore)
    {
        return const_cast<Entry*>(static_cast<const EarlierSignals*>(this)->Find(semaphore));
    }
    const Entry* Find(VkSemaphore semaphore) const
    {
        for (uint32_t i = 0; i < m_count; ++i) {
            if (m_entries[i].semaphore == semaphore) {
                return &m_entries[i];
            }
        }
        return nullptr;
    }

    const Info* m_batches;
    Entry m_entries[kKept] = {};
    uint32_t m_count = 0;
    bool m_overflow = false;
};

// Whether batch b waits for a timeline value that neither the semaphore
// has reached nor an earlier batch of the submission signals: a value the
// host may give only after the submission returns.
template <typename Info>
bool WaitsForTheHost(const Info* batches, uint32_t b, const EarlierSignals<Info>& earlier)
{
    bool waits = false;
    ForEachSemaphore(batches[b], false, [&](VkSemaphore semaphore, uint64_t value) {
        waits = waits || (TimelineUnreached(ApiObjectCast<Semaphore*>(semaphore), value) &&
                          !earlier.Satisfy(semaphore, value, b));
    });
    return waits;
}

// The first batch that waits for a timeline value neither reached nor
// signalled by an earlier batch of the submission (count: none).
template <typename Info>
uint32_t FirstHostWait(uint32_t count, const Info* batches)
{
    EarlierSignals<Info> earlier(batches);
    for (uint32_t b = 0; b < count; ++b) {
        if (WaitsForTheHost(batches, b, earlier)) {
            return b;
        }
        earlier.Add(b);
    }
    return count;
}

template <typename T>
T* CarveArray(char*& cursor, const T* from, uint32_t count)
{
    if (count == 0 || from == nullptr) {
        return nullptr;
    }
    T* to = reinterpret_cast<T*>(cursor);
    (void)memcpy_s(to, sizeof(T) * count, from, sizeof(T) * count);
    cursor += sizeof(T) * count;
    return to;
}

// Each semaphore the batches signal, with its value.
template <typename Info, typename Visit>
void ForEachSignal(uint32_t count, const Info* batches, Visit&& visit)
{
    for (uint32_t b = 0; batches != nullptr && b < count; ++b) {
        ForEachSemaphore(batches[b], true, [&visit](VkSemaphore handle, uint64_t value) {
            Semaphore* semaphore = ApiObjectCast<Semaphore*>(handle);
            if (semaphore != nullptr) {
                visit(*semaphore, value);
            }
        });
    }
}

template <typename Visit>
void ForEachSignal(const VulkanDeferredSubmission& copy, Visit&& visit)
{
    if (copy.sparse) {
        ForEachSignal(copy.count, copy.binds, visit);
    } else {
        ForEachSignal(copy.count, copy.batches, visit);
    }
}

}  // namespace

bool QueueInternal::SignalKeptElsewhere(const Semaphore& semaphore)
{
    // The semaphore remembers only the last queue that kept a signal of it:
    // a relay (this queue keeps a wait for it and a signal of it again)
    // would hide the other queue's signal that the wait is for.  Counted
    // instead: what this queue keeps, against what all queues keep.
    const uint32_t total = semaphore.DeferredSignalCount();
    if (total == 0) {
        return false;
    }
    uint32_t own = 0;
    for (auto it = m_vkPending.Begin(); it != m_vkPending.End() && own < total; ++it) {
        ForEachSignal(**it, [&semaphore, &own](Semaphore& signalled, uint64_t) {
            own += &signalled == &semaphore ? 1U : 0U;
        });
    }
    return total > own;
}

template <typename Info>
ErrorCode QueueInternal::QueueOrKeep(uint32_t count, const Info* batches, VkFence fence, bool& partlyQueued,
                                     bool& keptWhole)
{
    // The batches queued now; the rest, from the first that waits for the
    // host, is kept.
    uint32_t head = count;
    // Nothing kept, and nothing this submission must wait for: the list is
    // not locked, as no one but this thread adds to it.
    keptWhole = false;
    if (m_vkKept.load(std::memory_order_acquire) || (!m_triQueue->IsLost() && MustDefer(count, batches))) {
        // Only the caller's thread adds to the list; the completion thread
        // empties it, and queues what it takes before letting go of the lock.
        std::lock_guard<std::mutex> guard(m_pendingMutex);
        keptWhole = true;
        if (!m_vkPending.Empty()) {
            return DeferVulkan(count, batches, fence);
        }
        if (!m_triQueue->IsLost() && MustDefer(count, batches)) {
            // Kept whole, the batches before its first wait for the host
            // would wait with it, although nothing but room holds them.
            head = FirstHostWait(count, batches);
            if (head == 0 || head >= count || MustDefer(head, batches)) {
                return DeferVulkan(count, batches, fence);
            }
        }
        keptWhole = false;
    }
    ErrorCode result = AttemptVulkan(head, batches, head == count ? fence : VK_NULL_HANDLE, partlyQueued);
    uint32_t refusedFrom = 0;
    if (result == EC_SUCCESS && head < count) {
        refusedFrom = head;
        // Queued behind the head, now earlier work: kept unless the ring
        // has room for it.
        std::unique_lock<std::mutex> guard(m_pendingMutex);
        if (!m_triQueue->IsLost() && MustDefer(count - head, batches + head)) {
            result = DeferVulkan(count - head, batches + head, fence);
        } else {
            guard.unlock();
            result = AttemptVulkan(count - head, batches + head, fence, partlyQueued);
            partlyQueued = true;   // the head has gone to the kernel whatever the rest did
        }
    }
    if (result == EC_DEVICE_LOST) {
        RefuseVulkan(count - refusedFrom, batches + refusedFrom, fence);
    }
    return result;
}

template <typename Info>
void QueueInternal::RefuseVulkan(uint32_t count, const Info* batches, VkFence fence)
{
    // Refused for the loss (the queue was not reset since one, or was lost
    // while this was queued): nothing of it runs, and no loss flow is to
    // come that would force what it queued.  Its fence completes and the
    // timeline values it was to signal read as dropped, so that the waits
    // for them answer the loss rather than never.
    if (fence != VK_NULL_HANDLE) {
        ApiObjectCast<Fence*>(fence)->CompleteDropped(*m_triQueue);
    }
    ForEachSignal(count, batches, [](Semaphore& semaphore, uint64_t value) { semaphore.DropSignal(value); });
}

bool QueueInternal::MustDefer(uint32_t count, const VkSubmitInfo2* batches)
{
    uint64_t entries = kEntriesPerSubmission;
    uint64_t msyncs = kMsyncsPerSubmission;
    bool waitsUnreached = false;
    EarlierSignals<VkSubmitInfo2> earlier(batches);
    for (uint32_t b = 0; b < count; ++b) {
        const VkSubmitInfo2& batch = batches[b];
        const uint32_t waits = batch.pWaitSemaphoreInfos != nullptr ? batch.waitSemaphoreInfoCount : 0;
        for (uint32_t w = 0; w < waits; ++w) {
            Semaphore* semaphore = ApiObjectCast<Semaphore*>(batch.pWaitSemaphoreInfos[w].semaphore);
            if (semaphore != nullptr && semaphore->GetType() == SEMAPHORE_TYPE_BINARY &&
                SignalKeptElsewhere(*semaphore)) {
                return true;
            }
        }
        waitsUnreached = waitsUnreached || WaitsForTheHost(batches, b, earlier);
        earlier.Add(b);
        const uint64_t semaphores =
            uint64_t{waits} + (batch.pSignalSemaphoreInfos != nullptr ? batch.signalSemaphoreInfoCount : 0);
        entries += semaphores * kEntriesPerSemaphore;
        msyncs += semaphores * kMsyncsPerSemaphore;
        const uint32_t buffers = batch.pCommandBufferInfos != nullptr ? batch.commandBufferInfoCount : 0;
        for (uint32_t c = 0; c < buffers; ++c) {
            const uint64_t lists = m_commandBufferOps != nullptr && m_commandBufferOps->listCount != nullptr
                                       ? m_commandBufferOps->listCount(batch.pCommandBufferInfos[c].commandBuffer)
                                       : 0;
            entries += kEntriesPerCommandBuffer + lists * kEntriesPerList;
            msyncs += kMsyncsPerCommandBuffer + lists * kMsyncsPerList;
        }
    }
    return ShortOfRoom(entries, msyncs, waitsUnreached);
}

bool QueueInternal::ShortOfRoom(uint64_t entries, uint64_t msyncs, bool waitsUnreached)
{
    // With nothing of earlier work left for the kernel to read, only this
    // submission itself can fill the ring: the kernel frees room as it
    // reads, unless the submission's own wait holds it, for a value the
    // caller may signal from the host only after this call returns.  Kept,
    // it is retried until its values are reached, and then waits for room
    // the kernel frees as it goes.
    // The ring's indices are read without its lock, which the attempt
    // takes after this look anyway: room found here may be gone by then
    // either way, and the attempt's own reservation answers that.  A reset
    // racing this (a waiter that meets a loss) only empties the ring, so a
    // stale read finds less room than there is, which at worst keeps the
    // submission for later.
    const bool earlierWork = m_triQueue->HasDispatchedWork();
    const uint32_t freeEntries = m_triQueue->FreeCmdEntries();
    if (!earlierWork) {
        return waitsUnreached && entries > kRingCapacity;
    }
    return freeEntries < entries || m_baseCtx->FreePoolObjects() < msyncs;
}

ErrorCode QueueInternal::DeferVulkan(uint32_t count, const VkSubmitInfo2* batches, VkFence fence)
{
    uint64_t bytes = sizeof(VulkanDeferredSubmission) + uint64_t{sizeof(VkSubmitInfo2)} * count;
    for (uint32_t b = 0; b < count; ++b) {
        const VkSubmitInfo2& batch = batches[b];
        bytes += sizeof(VkSemaphoreSubmitInfo) *
                     (uint64_t{batch.pWaitSemaphoreInfos != nullptr ? batch.waitSemaphoreInfoCount : 0U} +
                      (batch.pSignalSemaphoreInfos != nullptr ? batch.signalSemaphoreInfoCount : 0U)) +
                 sizeof(VkCommandBufferSubmitInfo) *
                     uint64_t{batch.pCommandBufferInfos != nullptr ? batch.commandBufferInfoCount : 0U};
    }
    void* block = m_hostAllocator->Allocate(bytes, alignof(VkSubmitInfo2));
    if (block == nullptr) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_VK_QUEUE,
                       "Keep queue submission for later fail, %llu bytes.", static_cast<unsigned long long>(bytes));
    }
    static_assert(sizeof(VulkanDeferredSubmission) % alignof(VkSubmitInfo2) == 0);
    auto* copy = ::new (block) VulkanDeferredSubmission{count, nullptr, fence, m_baseCtx->LossEpoch()};
    char* cursor = static_cast<char*>(block) + sizeof(VulkanDeferredSubmission);
    copy->batches = CarveArray(cursor, batches, count);
    for (uint32_t b = 0; b < count; ++b) {
        VkSubmitInfo2& batch = copy->batches[b];
        batch.pNext = nullptr;
        batch.pWaitSemaphoreInfos = CarveArray(cursor, batch.pWaitSemaphoreInfos, batch.waitSemaphoreInfoCount);
        batch.pCommandBufferInfos = CarveArray(cursor, batch.pCommandBufferInfos, batch.commandBufferInfoCount);
        batch.pSignalSemaphoreInfos =
            CarveArray(cursor, batch.pSignalSemaphoreInfos, batch.signalSemaphoreInfoCount);
        batch.waitSemaphoreInfoCount = batch.pWaitSemaphoreInfos != nullptr ? batch.waitSemaphoreInfoCount : 0;
        batch.commandBufferInfoCount = batch.pCommandBufferInfos != nullptr ? batch.commandBufferInfoCount : 0;
        batch.signalSemaphoreInfoCount = batch.pSignalSemaphoreInfos != nullptr ? batch.signalSemaphoreInfoCount : 0;
        for (uint32_t i = 0; i < batch.waitSemaphoreInfoCount; ++i) {
            const_cast<VkSemaphoreSubmitInfo&>(batch.pWaitSemaphoreInfos[i]).pNext = nullptr;
        }
        for (uint32_t i = 0; i < batch.commandBufferInfoCount; ++i) {
            const_cast<VkCommandBufferSubmitInfo&>(batch.pCommandBufferInfos[i]).pNext = nullptr;
        }
        for (uint32_t i = 0; i < batch.signalSemaphoreInfoCount; ++i) {
            const_cast<VkSemaphoreSubmitInfo&>(batch.pSignalSemaphoreInfos[i]).pNext = nullptr;
        }
    }
    if (!m_vkPending.PushBack(copy)) {
        FreeDeferred(copy);
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_VK_QUEUE,
                       "Keep queue submission for later fail, list full.");
    }
    NoteKeptLists();
    MarkDeferredSignals(*copy, true);
    return EC_SUCCESS;
}

void QueueInternal::MarkDeferredSignals(const VulkanDeferredSubmission& copy, bool kept)
{
    if (kept && copy.fence != VK_NULL_HANDLE) {
        ApiObjectCast<Fence*>(copy.fence)->NoteKept(this);
    }
    ForEachSignal(copy, [kept](Semaphore& semaphore, uint64_t value) {
        if (kept) {
            semaphore.NoteDeferredSignal(value);
        } else {
            semaphore.ClearDeferredSignal();
        }
    });
}

void QueueInternal::DropDeferred(VulkanDeferredSubmission& copy)
{
    if (copy.fence != VK_NULL_HANDLE) {
        ApiObjectCast<Fence*>(copy.fence)->CompleteDropped(*m_triQueue);
    }
}

void QueueInternal::FreeDeferred(VulkanDeferredSubmission* copy)
{
    copy->~VulkanDeferredSubmission();
    m_hostAllocator->Free(copy);
}

namespace {

// What every queue's kept list reports its progress to.  Never destroyed: a
// completion thread may still report while the process exits.
struct KeptProgress {
    std::mutex mutex;
    std::condition_variable changed;
};

KeptProgress& AllKeptProgress()
{
    static KeptProgress* progress = new KeptProgress();
    return *progress;
}

// After the kept state changed: a waiter that checked before the change is
// asleep by the time the lock is free, and one that checks after sees it.
void NoteKeptProgress()
{
    KeptProgress& progress = AllKeptProgress();
    {
        std::lock_guard<std::mutex> guard(progress.mutex);
    }
    progress.changed.notify_all();
}

}  // namespace

// A kept submission's caller was told it succeeded, and its fence and
// semaphores promise its work: a failure now can reach the application only
// as the loss of the device.  The loss flow every fault runs forces every
// pending payload (no waiter hangs), and moves the loss epoch, so that every
// queue answers its next submission or wait with the loss and timeline
// values this work owed read as dropped.  Runs on the completion thread,
// which is where the flow of a fault the kernel reports runs too.
void QueueInternal::LoseDeviceForKept(ErrorCode result)
{
    KREL_LOG_ERROR(LOG_MODULE_VK_QUEUE, "Queue submission kept for later fail result %u, device lost.", result);
    (void)Base::MsyncManager::MsyncDoErrFlow(m_baseCtx);
}

void QueueInternal::TryResubmitVulkan()
{
    if (!m_vkKept.load(std::memory_order_acquire)) {
        return;
    }
    for (;;) {
        std::unique_lock<std::mutex> guard(m_pendingMutex);
        if (m_vkPending.Empty()) {
            return;
        }
        VulkanDeferredSubmission* copy = m_vkPending.Front();
        ErrorCode result = EC_DEVICE_LOST;
        bool partlyQueued = false;
        if (copy->lossEpoch == m_baseCtx->LossEpoch() && !m_triQueue->IsLost()) {
            // This thread frees the msyncs: it never waits for one.
            SyncManager::NoMsyncWaitScope noWait;
            enum class Step { KEEP, HEAD_WENT, TRIED };
            const auto step = [&](auto*& batches) {
                if (!MustDefer(copy->count, batches)) {
                    result = AttemptVulkan(copy->count, batches, copy->fence, partlyQueued);
                    return Step::TRIED;
                }
                const uint32_t head = FirstHostWait(copy->count, batches);
                if (head == 0 || head >= copy->count || MustDefer(head, batches)) {
                    return Step::KEEP;
                }
                // The batches before its first wait for the host need not
                // wait with it: they go now, and the copy keeps the rest.
                result = AttemptVulkan(head, batches, VK_NULL_HANDLE, partlyQueued);
                if (result != EC_SUCCESS) {
                    return Step::TRIED;
                }
                VulkanDeferredSubmission gone = *copy;
                gone.count = head;
                gone.fence = VK_NULL_HANDLE;
                MarkDeferredSignals(gone, false);
                batches += head;
                copy->count -= head;
                return Step::HEAD_WENT;
            };
            const Step done = copy->sparse ? step(copy->binds) : step(copy->batches);
            if (done == Step::KEEP) {
                return;   // tried again after the next poll
            }
            if (done == Step::HEAD_WENT) {
                continue;
            }
            if (result == EC_OUT_OF_HOST_MEMORY && !partlyQueued) {
                return;   // taken back whole: tried again once msyncs came back
            }
        }
        m_vkPending.PopFront();
        // Cleared only now: a binary signal is in place, or gone for good.
        MarkDeferredSignals(*copy, false);
        Fence* fence = copy->fence != VK_NULL_HANDLE ? ApiObjectCast<Fence*>(copy->fence) : nullptr;
        if (result == EC_SUCCESS && fence != nullptr) {
            fence->NoteKept(nullptr);   // its payload is in place
        }
        NoteKeptLists();
        guard.unlock();
        m_pendingShrank.notify_all();
        NoteKeptProgress();
        if (result != EC_SUCCESS) {
            KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Queue submission kept for later dropped, result %u.", result);
            if (result != EC_DEVICE_LOST) {
                LoseDeviceForKept(result);
            } else if (copy->sparse) {
                // Refused on a queue that works: no loss flow drops the
                // values it owed.
                RefuseVulkan(copy->count, copy->binds, VK_NULL_HANDLE);
            } else {
                RefuseVulkan(copy->count, copy->batches, VK_NULL_HANDLE);
            }
            DropDeferred(*copy);
            if (fence != nullptr) {
                // An export that waited for it finds the completed payload.
                {
                    std::lock_guard<std::mutex> relock(m_pendingMutex);
                    fence->NoteKept(nullptr);
                }
                m_pendingShrank.notify_all();
                NoteKeptProgress();
            }
        }
        FreeDeferred(copy);
    }
}

namespace {

// Takes the semaphore out of a kept batch's list of waits or signals.
uint32_t StripInfos(const VkSemaphoreSubmitInfo* infos, uint32_t count, VkSemaphore gone)
{
    auto* list = const_cast<VkSemaphoreSubmitInfo*>(infos);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (list[i].semaphore != gone) {
            list[kept++] = list[i];
        }
    }
    return kept;
}

// The same for a kept bind's list and the timeline values beside it.
uint32_t StripHandles(const VkSemaphore* handles, uint32_t count, const uint64_t* values, uint32_t& valueCount,
                      VkSemaphore gone)
{
    auto* list = const_cast<VkSemaphore*>(handles);
    auto* numbers = const_cast<uint64_t*>(values);
    uint32_t kept = 0;
    uint32_t keptValues = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (list[i] == gone) {
            continue;
        }
        if (numbers != nullptr && i < valueCount) {
            numbers[keptValues++] = numbers[i];
        }
        list[kept++] = list[i];
    }
    valueCount = numbers != nullptr ? keptValues : valueCount;
    return kept;
}

}  // namespace

void QueueInternal::ForgetSemaphore(VkSemaphore semaphore)
{
    // A kept submission must never look at a semaphore that is gone: the
    // application may destroy one whose wait timed out.  Nothing can signal
    // it any more, so the kept work no longer waits for it (nor signals it),
    // and the queue goes on with what is kept behind.
    std::lock_guard<std::mutex> guard(m_pendingMutex);
    for (auto it = m_vkPending.Begin(); it != m_vkPending.End(); ++it) {
        VulkanDeferredSubmission& copy = **it;
        for (uint32_t b = 0; copy.sparse && b < copy.count; ++b) {
            VkBindSparseInfo& bind = copy.binds[b];
            auto* values = const_cast<VkTimelineSemaphoreSubmitInfo*>(
                FindExtStruct<VkTimelineSemaphoreSubmitInfo>(bind.pNext));
            uint32_t none = 0;
            bind.waitSemaphoreCount = StripHandles(
                bind.pWaitSemaphores, bind.waitSemaphoreCount, values != nullptr ? values->pWaitSemaphoreValues : nullptr,
                values != nullptr ? values->waitSemaphoreValueCount : none, semaphore);
            bind.signalSemaphoreCount = StripHandles(
                bind.pSignalSemaphores, bind.signalSemaphoreCount,
                values != nullptr ? values->pSignalSemaphoreValues : nullptr,
                values != nullptr ? values->signalSemaphoreValueCount : none, semaphore);
        }
        for (uint32_t b = 0; !copy.sparse && b < copy.count; ++b) {
            VkSubmitInfo2& batch = copy.batches[b];
            batch.waitSemaphoreInfoCount = StripInfos(batch.pWaitSemaphoreInfos, batch.waitSemaphoreInfoCount, semaphore);
            batch.signalSemaphoreInfoCount =
                StripInfos(batch.pSignalSemaphoreInfos, batch.signalSemaphoreInfoCount, semaphore);
        }
    }
}

bool QueueInternal::WaitDeferredQueued(uint64_t timeoutNs)
{
    std::unique_lock<std::mutex> guard(m_pendingMutex);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::nanoseconds(timeoutNs < kMaxWaitNs ? timeoutNs : kMaxWaitNs);
    return m_pendingShrank.wait_until(guard, deadline, [this] { return m_vkPending.Empty(); });
}

bool QueueInternal::WaitKeptQueued(uint64_t timeoutNs, bool (*kept)(const void*), const void* object)
{
    KeptProgress& progress = AllKeptProgress();
    std::unique_lock<std::mutex> guard(progress.mutex);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::nanoseconds(timeoutNs < kMaxWaitNs ? timeoutNs : kMaxWaitNs);
    return progress.changed.wait_until(guard, deadline, [&] { return !kept(object); });
}

ErrorCode QueueInternal::WaitSemaphores(const VkSemaphoreSubmitInfo* infos, uint32_t count)
{
    if (GetQueueSwitches().kmdBypass || count == 0) {
        return EC_SUCCESS;
    }
    if (infos == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    for (uint32_t i = 0; i < count; ++i) {
        Semaphore* semaphore = ApiObjectCast<Semaphore*>(infos[i].semaphore);
        if (semaphore == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        const SemaphoreType type = semaphore->GetType();
        ErrorCode result = EC_SUCCESS;
        if (!IsNativeSemaphoreType(type)) {
            result = WaitHtsSemaphores(*semaphore, infos[i].value);
        } else if (semaphore->NeedPollImportedFd()) {
            continue;   // its imported payload was found signalled already
        } else {
            const uint64_t value = type == SEMAPHORE_TYPE_TIMELINE ? infos[i].value
                                   : semaphore->GetMsync() != nullptr ? semaphore->GetMsync()->GetTarget()
                                                                      : 0;
            result = WaitNativeSemaphores(*semaphore, type, infos[i].stageMask, value);
        }
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    return EC_SUCCESS;
}

ErrorCode QueueInternal::SignalSemaphores(const VkSemaphoreSubmitInfo* infos, uint32_t count)
{
    if (count == 0) {
        return EC_SUCCESS;
    }
    if (infos == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    const bool bypass = GetQueueSwitches().kmdBypass;
    if (bypass) {
        bool timeline = false;
        for (uint32_t i = 0; i < count; ++i) {
            const Semaphore* semaphore = ApiObjectCast<Semaphore*>(infos[i].semaphore);
            timeline = timeline || (semaphore != nullptr && semaphore->GetType() == SEMAPHORE_TYPE_TIMELINE);
        }
        if (!timeline) {
            return EC_SUCCESS;
        }
    }
    ErrorCode result = WaitCommands(SYNC_CHANNEL_ALL);
    if (result != EC_SUCCESS) {
        return result;
    }
    for (uint32_t i = 0; i < count; ++i) {
        Semaphore* semaphore = ApiObjectCast<Semaphore*>(infos[i].semaphore);
        if (semaphore == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        const SemaphoreType type = semaphore->GetType();
        if (!IsNativeSemaphoreType(type)) {
            result = SignalHtsSemaphores(*semaphore);
        } else if (type == SEMAPHORE_TYPE_BINARY && bypass) {
            continue;
        } else {
            const uint64_t value = type == SEMAPHORE_TYPE_TIMELINE ? infos[i].value
                                   : semaphore->GetMsync() != nullptr ? semaphore->GetMsync()->GetTarget()
                                                                      : 0;
            result = SignalNativeSemaphores(*semaphore, type, value);
        }
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    return EC_SUCCESS;
}

ErrorCode QueueInternal::WaitNativeSemaphores(Semaphore& semaphore, SemaphoreType type, uint64_t stageMask,
                                              uint64_t value)
{
    if (type != SEMAPHORE_TYPE_BINARY && type != SEMAPHORE_TYPE_TIMELINE) {
        return EC_FAILURE;
    }
    return semaphore.DeviceWait(*m_triQueue, stageMask, value);
}

ErrorCode QueueInternal::SignalNativeSemaphores(Semaphore& semaphore, SemaphoreType type, uint64_t value)
{
    if (type != SEMAPHORE_TYPE_BINARY && type != SEMAPHORE_TYPE_TIMELINE) {
        return EC_FAILURE;
    }
    return semaphore.DeviceSignal(*m_triQueue, value);
}

// Hardware-timeline semaphores are never made by this driver.
ErrorCode QueueInternal::WaitHtsSemaphores(Semaphore&, uint64_t)
{
    return EC_FAILURE;
}

ErrorCode QueueInternal::SignalHtsSemaphores(Semaphore&)
{
    return EC_FAILURE;
}

ErrorCode QueueInternal::WaitCommands(uint32_t mask)
{
    if (mask == 0) {
        return EC_SUCCESS;
    }
    Base::Msync* msync = SyncManager::GetMsync(*m_baseCtx, m_triQueue, 0);
    if (msync == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    ErrorCode result = SyncManager::FreeItself(*m_baseCtx, msync);
    if (result != EC_SUCCESS) {
        SyncManager::ReleaseMsync(*m_baseCtx, msync, EC_SUCCESS);
        return result;
    }
    const uint32_t assemble = SyncManager::GetAssembleSyncChannel();
    const uint64_t address = msync->GetSemAddress();
    const uint64_t value = msync->GetTarget();
    result = SyncManager::Set(*m_baseCtx, *m_triQueue, mask, address, true, value, false, 0, 0);
    if (result == EC_SUCCESS) {
        result = SyncManager::Wait(*m_baseCtx, *m_triQueue, assemble, address, value, Gpu::CQ_SEM_OP_GE,
                                   msync->GetToken(), false);
    }
    if (result == EC_SUCCESS) {
        result = SyncManager::Set(*m_baseCtx, *m_triQueue, assemble, address, false, value, true, msync->GetToken(),
                                  0);
    }
    if (result != EC_SUCCESS) {
        SyncManager::ReleaseMsync(*m_baseCtx, msync, result);
    }
    return result;
}

// The fence follows every work-queue operation queued before it; the msync
// is freed once all channels have passed.
ErrorCode QueueInternal::FenceWorkQueueWait(Fence* fence, bool& signalled)
{
    signalled = false;
    Base::Msync* msync = SyncManager::GetMsync(*m_baseCtx, m_triQueue, 0);
    if (msync == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    ErrorCode result = WqSync::WaitWq(*m_triQueue, *msync);
    if (result != EC_SUCCESS) {
        // No callback owns it yet, so the loss flow would force it and
        // leave it held for good: it goes now.  What names it is either
        // never run (a faulted queue) or reset before its token is reused.
        SyncManager::ReleaseMsync(*m_baseCtx, msync, EC_SUCCESS);
        return result;
    }
    // The fence's own payload is the hand-over's msync: one msync and one
    // report fewer.  Where it cannot be (an armed fence, an empty pool, a
    // refused reservation) the hand-over goes as without a fence, and meets
    // what refused the fold.
    if (fence != nullptr && fence->DeviceSignalAfterChannels(*m_triQueue, *msync) == EC_SUCCESS) {
        signalled = true;
        return EC_SUCCESS;
    }
    result = SyncManager::WaitAndFreeMsync(*m_triQueue, *m_baseCtx, msync, SYNC_CHANNEL_ALL);
    if (result != EC_SUCCESS && result != EC_DEVICE_LOST) {
        // After a loss it went with the hand-over's own msync.
        SyncManager::ReleaseMsync(*m_baseCtx, msync, result);
    }
    return result;
}

ErrorCode QueueInternal::SignalQueuedFence(Fence& fence)
{
    bool signalled = false;
    if (!GetQueueSwitches().kmdBypass) {
        const ErrorCode result = FenceWorkQueueWait(&fence, signalled);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    const ErrorCode result = signalled ? EC_SUCCESS : fence.DeviceSignal(*m_triQueue);
    if (result != EC_SUCCESS) {
        KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Signal fence device signal not success return %u.", result);
    }
    return result;
}

ErrorCode QueueInternal::SignalFence(VkFence fence)
{
    return fence == VK_NULL_HANDLE ? EC_SUCCESS : SignalQueuedFence(*ApiObjectCast<Fence*>(fence));
}

ErrorCode QueueInternal::WaitIdle(uint64_t timeoutNs)
{
    // Submissions kept for later are work queued before this call.
    const auto start = std::chrono::steady_clock::now();
    const uint64_t epoch = m_baseCtx->LossEpoch();
    if (!WaitDeferredQueued(timeoutNs)) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK_QUEUE,
                       "Queue wait idle fail, submissions still kept for later.");
    }
    // A loss meanwhile may have dropped them, and another waiter may have
    // reset this queue since: the queue no longer tells.
    if (m_baseCtx->LossEpoch() != epoch) {
        return WaitIdleExceptionProc(EC_DEVICE_LOST);
    }
    const uint64_t spent = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    timeoutNs = spent < timeoutNs ? timeoutNs - spent : 0;
    Base::Msync* cq = SyncManager::GetMsync(*m_baseCtx, m_triQueue, 0);
    Base::Msync* wq = cq != nullptr ? SyncManager::GetMsync(*m_baseCtx, m_triQueue, 0) : nullptr;
    if (wq == nullptr) {
        if (cq != nullptr) {
            m_baseCtx->FreeMsync(cq);
        }
        // Once the completion thread has run the device-loss flow, no msync
        // is handed out until the queue recovers: the fault is what failed,
        // not host memory.
        return m_triQueue->IsLost() ? WaitIdleExceptionProc(EC_DEVICE_LOST) : EC_OUT_OF_HOST_MEMORY;
    }
    const uint64_t kept = KeptForWorkQueue();
    ErrorCode result = SyncManager::WaitIdle(*m_baseCtx, *m_triQueue, *cq, *wq, timeoutNs);
    if (result == EC_TIMEOUT) {
        // Both are still owed their writes: freed now, their tokens could
        // go to new msyncs that the late notifications would then signal.
        for (Base::Msync* msync : {cq, wq}) {
            if (SyncManager::FreeItself(*m_baseCtx, msync) != EC_SUCCESS) {
                m_baseCtx->FreeMsync(msync);   // it signalled meanwhile
            }
        }
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK_QUEUE,
                       "Queue wait idle fail result %u.", EC_OUT_OF_HOST_MEMORY);
    }
    m_baseCtx->FreeMsync(cq);
    m_baseCtx->FreeMsync(wq);
    if (result == EC_SUCCESS) {
        ReleaseKeptForWorkQueue(kept);
    }
    return result == EC_SUCCESS ? EC_SUCCESS : WaitIdleExceptionProc(result);
}

ErrorCode QueueInternal::BindSparse(uint32_t count, const VkBindSparseInfo* infos, VkFence fence)
{
    if (count != 0 && infos == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if ((infos[i].bufferBindCount != 0 && infos[i].pBufferBinds == nullptr) ||
            (infos[i].imageOpaqueBindCount != 0 && infos[i].pImageOpaqueBinds == nullptr) ||
            (infos[i].imageBindCount != 0 && infos[i].pImageBinds == nullptr)) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    // Binds keep their place behind kept submissions, as a submission
    // does, rather than wait for them: the work they wait for may need a
    // host signal this very caller gives later.
    bool partlyQueued = false;
    bool keptWhole = false;
    const ErrorCode result = QueueOrKeep(count, infos, fence, partlyQueued, keptWhole);
    return result == EC_SUCCESS || keptWhole ? result : BindSparseExceptionProc(result);
}

ErrorCode QueueInternal::AttemptVulkan(uint32_t count, const VkBindSparseInfo* infos, VkFence fence,
                                      bool& partlyQueued)
{
    partlyQueued = false;
    SemaphoreStateSave saved(m_hostAllocator);
    if (!SaveSemaphoreStates(count, infos, saved)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // Not reset by a waiter that meets a loss while this writes the rings.
    (void)m_triQueue->Lock();
    const Base::TriQueue::EntryMark mark = m_triQueue->MarkEntries();
    ErrorCode result = BindSparseBatches(count, infos, fence);
    if (result == EC_SUCCESS) {
        result = WqSignalFence(fence);
    }
    if (result == EC_SUCCESS) {
        result = Dispatch();
    }
    // As for a submission: the semaphores of binds taken back go back to
    // where they were, so that the next wait on a binary one still waits.
    if (result != EC_SUCCESS && result != EC_DEVICE_LOST) {
        if (TakeBackEntries(mark)) {
            saved.Restore();
        } else {
            partlyQueued = true;
            KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Bind sparse fail after entries were dispatched, result %u.", result);
        }
    }
    // As for a submission, told before a reset can take the lock.
    if (result != EC_SUCCESS && result != EC_DEVICE_LOST && m_triQueue->IsLost()) {
        result = EC_DEVICE_LOST;
    }
    m_triQueue->Unlock();
    return result;
}

bool QueueInternal::MustDefer(uint32_t count, const VkBindSparseInfo* infos)
{
    uint64_t entries = kEntriesPerSubmission;
    uint64_t msyncs = kMsyncsPerSubmission;
    bool waitsUnreached = false;
    EarlierSignals<VkBindSparseInfo> earlier(infos);
    for (uint32_t i = 0; i < count; ++i) {
        const VkBindSparseInfo& info = infos[i];
        const uint32_t waits = info.pWaitSemaphores != nullptr ? info.waitSemaphoreCount : 0;
        for (uint32_t w = 0; w < waits; ++w) {
            Semaphore* semaphore = ApiObjectCast<Semaphore*>(info.pWaitSemaphores[w]);
            if (semaphore != nullptr && semaphore->GetType() == SEMAPHORE_TYPE_BINARY &&
                SignalKeptElsewhere(*semaphore)) {
                return true;
            }
        }
        waitsUnreached = waitsUnreached || WaitsForTheHost(infos, i, earlier);
        earlier.Add(i);
        const uint64_t semaphores =
            uint64_t{waits} + (info.pSignalSemaphores != nullptr ? info.signalSemaphoreCount : 0);
        // Each memory bind takes entries of its own, not each resource.
        uint64_t binds = 0;
        for (uint32_t b = 0; info.pBufferBinds != nullptr && b < info.bufferBindCount; ++b) {
            binds += info.pBufferBinds[b].bindCount;
        }
        for (uint32_t b = 0; info.pImageOpaqueBinds != nullptr && b < info.imageOpaqueBindCount; ++b) {
            binds += info.pImageOpaqueBinds[b].bindCount;
        }
        // An image bind takes an entry for each row of tiles it covers.
        for (uint32_t b = 0; info.pImageBinds != nullptr && b < info.imageBindCount; ++b) {
            const VkSparseImageMemoryBindInfo& imageBind = info.pImageBinds[b];
            binds += imageBind.bindCount;
            const Image* image = ApiObjectCast<Image*>(imageBind.image);
            for (uint32_t r = 0; imageBind.pBinds != nullptr && image != nullptr && r < imageBind.bindCount; ++r) {
                entries += SparseBinder::ImageBindEntries(*image, imageBind.pBinds[r]);
            }
        }
        entries += semaphores * kEntriesPerSemaphore + binds * kEntriesPerSparseBind;
        msyncs += semaphores * kMsyncsPerSemaphore;
    }
    return ShortOfRoom(entries, msyncs, waitsUnreached);
}

namespace {

// Each piece of a kept bind is carved from one block, which starts aligned
// for the widest of them: every piece keeps the next one aligned.
static_assert(sizeof(VkBindSparseInfo) % 8 == 0 && sizeof(VkSemaphore) % 8 == 0 &&
              sizeof(VkTimelineSemaphoreSubmitInfo) % 8 == 0 && sizeof(VkSparseBufferMemoryBindInfo) % 8 == 0 &&
              sizeof(VkSparseImageOpaqueMemoryBindInfo) % 8 == 0 && sizeof(VkSparseImageMemoryBindInfo) % 8 == 0 &&
              sizeof(VkSparseMemoryBind) % 8 == 0 && sizeof(VkSparseImageMemoryBind) % 8 == 0);
static_assert(alignof(VkBindSparseInfo) <= 8 && alignof(VkSparseMemoryBind) <= 8 &&
              alignof(VkSparseImageMemoryBind) <= 8 && alignof(VkTimelineSemaphoreSubmitInfo) <= 8);

uint32_t CountOr0(const void* array, uint32_t count)
{
    return array != nullptr ? count : 0;
}

// The bytes of a bind's arrays (Carve: false) or their copies into cursor,
// read by the bind steps only: the semaphores, the timeline values and the
// three kinds of memory binds.
template <bool Carve>
uint64_t CopyBindArrays(VkBindSparseInfo& info, char*& cursor)
{
    uint64_t bytes = sizeof(VkSemaphore) * (uint64_t{CountOr0(info.pWaitSemaphores, info.waitSemaphoreCount)} +
                                            CountOr0(info.pSignalSemaphores, info.signalSemaphoreCount));
    const auto* timeline = FindExtStruct<VkTimelineSemaphoreSubmitInfo>(info.pNext);
    if (timeline != nullptr) {
        bytes += sizeof(VkTimelineSemaphoreSubmitInfo) +
                 sizeof(uint64_t) *
                     (uint64_t{CountOr0(timeline->pWaitSemaphoreValues, timeline->waitSemaphoreValueCount)} +
                      CountOr0(timeline->pSignalSemaphoreValues, timeline->signalSemaphoreValueCount));
    }
    bytes += sizeof(VkSparseBufferMemoryBindInfo) * uint64_t{info.bufferBindCount} +
             sizeof(VkSparseImageOpaqueMemoryBindInfo) * uint64_t{info.imageOpaqueBindCount} +
             sizeof(VkSparseImageMemoryBindInfo) * uint64_t{info.imageBindCount};
    for (uint32_t b = 0; b < info.bufferBindCount; ++b) {
        bytes += sizeof(VkSparseMemoryBind) * uint64_t{CountOr0(info.pBufferBinds[b].pBinds,
                                                                info.pBufferBinds[b].bindCount)};
    }
    for (uint32_t b = 0; b < info.imageOpaqueBindCount; ++b) {
        bytes += sizeof(VkSparseMemoryBind) * uint64_t{CountOr0(info.pImageOpaqueBinds[b].pBinds,
                                                                info.pImageOpaqueBinds[b].bindCount)};
    }
    for (uint32_t b = 0; b < info.imageBindCount; ++b) {
        bytes += sizeof(VkSparseImageMemoryBind) * uint64_t{CountOr0(info.pImageBinds[b].pBinds,
                                                                     info.pImageBinds[b].bindCount)};
    }
    if constexpr (Carve) {
        info.pNext = nullptr;
        info.pWaitSemaphores = CarveArray(cursor, info.pWaitSemaphores, info.waitSemaphoreCount);
        info.pSignalSemaphores = CarveArray(cursor, info.pSignalSemaphores, info.signalSemaphoreCount);
        if (timeline != nullptr) {
            VkTimelineSemaphoreSubmitInfo* values = CarveArray(cursor, timeline, 1);
            values->pNext = nullptr;
            values->pWaitSemaphoreValues =
                CarveArray(cursor, timeline->pWaitSemaphoreValues, timeline->waitSemaphoreValueCount);
            values->pSignalSemaphoreValues =
                CarveArray(cursor, timeline->pSignalSemaphoreValues, timeline->signalSemaphoreValueCount);
            values->waitSemaphoreValueCount = CountOr0(values->pWaitSemaphoreValues, values->waitSemaphoreValueCount);
            values->signalSemaphoreValueCount =
                CountOr0(values->pSignalSemaphoreValues, values->signalSemaphoreValueCount);
            info.pNext = values;
        }
        auto* buffers = CarveArray(cursor, info.pBufferBinds, info.bufferBindCount);
        for (uint32_t b = 0; b < info.bufferBindCount; ++b) {
            buffers[b].pBinds = CarveArray(cursor, buffers[b].pBinds, buffers[b].bindCount);
        }
        info.pBufferBinds = buffers;
        auto* opaque = CarveArray(cursor, info.pImageOpaqueBinds, info.imageOpaqueBindCount);
        for (uint32_t b = 0; b < info.imageOpaqueBindCount; ++b) {
            opaque[b].pBinds = CarveArray(cursor, opaque[b].pBinds, opaque[b].bindCount);
        }
        info.pImageOpaqueBinds = opaque;
        auto* images = CarveArray(cursor, info.pImageBinds, info.imageBindCount);
        for (uint32_t b = 0; b < info.imageBindCount; ++b) {
            images[b].pBinds = CarveArray(cursor, images[b].pBinds, images[b].bindCount);
        }
        info.pImageBinds = images;
    }
    return bytes;
}

}  // namespace

ErrorCode QueueInternal::DeferVulkan(uint32_t count, const VkBindSparseInfo* infos, VkFence fence)
{
    uint64_t bytes = sizeof(VulkanDeferredSubmission) + uint64_t{sizeof(VkBindSparseInfo)} * count;
    char* none = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        VkBindSparseInfo info = infos[i];
        bytes += CopyBindArrays<false>(info, none);
    }
    void* block = m_hostAllocator->Allocate(bytes, alignof(VkBindSparseInfo));
    if (block == nullptr) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_VK_QUEUE,
                       "Keep queue bind sparse for later fail, %llu bytes.", static_cast<unsigned long long>(bytes));
    }
    static_assert(sizeof(VulkanDeferredSubmission) % alignof(VkBindSparseInfo) == 0);
    auto* copy = ::new (block) VulkanDeferredSubmission{count, nullptr, fence, m_baseCtx->LossEpoch()};
    copy->sparse = true;
    char* cursor = static_cast<char*>(block) + sizeof(VulkanDeferredSubmission);
    copy->binds = CarveArray(cursor, infos, count);
    for (uint32_t i = 0; i < count; ++i) {
        (void)CopyBindArrays<true>(copy->binds[i], cursor);
    }
    if (!m_vkPending.PushBack(copy)) {
        FreeDeferred(copy);
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_VK_QUEUE,
                       "Keep queue bind sparse for later fail, list full.");
    }
    NoteKeptLists();
    MarkDeferredSignals(*copy, true);
    return EC_SUCCESS;
}

bool QueueInternal::SaveSemaphoreStates(uint32_t count, const VkBindSparseInfo* infos, SemaphoreStateSave& saved)
{
    if (infos == nullptr) {
        return true;
    }
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        total += uint64_t{infos[i].pWaitSemaphores != nullptr ? infos[i].waitSemaphoreCount : 0U} +
                 (infos[i].pSignalSemaphores != nullptr ? infos[i].signalSemaphoreCount : 0U);
    }
    if (total > UINT32_MAX || !saved.Reserve(static_cast<uint32_t>(total))) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        for (uint32_t w = 0; infos[i].pWaitSemaphores != nullptr && w < infos[i].waitSemaphoreCount; ++w) {
            saved.Add(ApiObjectCast<Semaphore*>(infos[i].pWaitSemaphores[w]));
        }
        for (uint32_t s = 0; infos[i].pSignalSemaphores != nullptr && s < infos[i].signalSemaphoreCount; ++s) {
            saved.Add(ApiObjectCast<Semaphore*>(infos[i].pSignalSemaphores[s]));
        }
    }
    return true;
}

ErrorCode QueueInternal::BindSparseBatches(uint32_t count, const VkBindSparseInfo* infos, VkFence)
{
    for (uint32_t i = 0; i < count; ++i) {
        const VkBindSparseInfo& info = infos[i];
        ErrorCode result = WqWaitSemaphores(info.pWaitSemaphores, info.waitSemaphoreCount, info.pNext);
        for (uint32_t b = 0; result == EC_SUCCESS && b < info.bufferBindCount; ++b) {
            const VkSparseBufferMemoryBindInfo& bind = info.pBufferBinds[b];
            result = SparseBinder::BindBuffer(m_triQueue, bind.buffer, bind.bindCount, bind.pBinds,
                                              *m_devMemAllocator);
        }
        for (uint32_t b = 0; result == EC_SUCCESS && b < info.imageOpaqueBindCount; ++b) {
            const VkSparseImageOpaqueMemoryBindInfo& bind = info.pImageOpaqueBinds[b];
            result = SparseBinder::BindImageOpaque(m_triQueue, bind.image, bind.bindCount, bind.pBinds,
                                                   *m_devMemAllocator);
        }
        for (uint32_t b = 0; result == EC_SUCCESS && b < info.imageBindCount; ++b) {
            const VkSparseImageMemoryBindInfo& bind = info.pImageBinds[b];
            result = SparseBinder::BindImage(*m_hostAllocator, m_triQueue, bind.image, bind.bindCount, bind.pBinds,
                                             *m_devMemAllocator);
        }
        if (result == EC_SUCCESS) {
            result = WqSignalSemaphores(info.pSignalSemaphores, info.signalSemaphoreCount, info.pNext);
        }
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    return EC_SUCCESS;
}

ErrorCode QueueInternal::WqWaitSemaphores(const VkSemaphore* semaphores, uint32_t count, const void* pNext)
{
    return WqSemaphores(semaphores, count, pNext, false);
}

ErrorCode QueueInternal::WqSignalSemaphores(const VkSemaphore* semaphores, uint32_t count, const void* pNext)
{
    return WqSemaphores(semaphores, count, pNext, true);
}

ErrorCode QueueInternal::WqSemaphores(const VkSemaphore* semaphores, uint32_t count, const void* pNext, bool signal)
{
    if (count == 0) {
        return EC_SUCCESS;
    }
    if (semaphores == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    const auto* timeline = FindExtStruct<VkTimelineSemaphoreSubmitInfo>(pNext);
    const uint64_t* values = nullptr;
    uint32_t valueCount = 0;
    if (timeline != nullptr) {
        values = signal ? timeline->pSignalSemaphoreValues : timeline->pWaitSemaphoreValues;
        valueCount = signal ? timeline->signalSemaphoreValueCount : timeline->waitSemaphoreValueCount;
    }
    for (uint32_t i = 0; i < count; ++i) {
        Semaphore* semaphore = ApiObjectCast<Semaphore*>(semaphores[i]);
        if (semaphore == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        uint64_t value = semaphore->GetMsync() != nullptr ? semaphore->GetMsync()->GetTarget() : 0;
        if (semaphore->GetType() == SEMAPHORE_TYPE_TIMELINE) {
            // A value array shorter than the semaphore list names no value
            // for the rest: refused rather than read past its end.
            if (values == nullptr || i >= valueCount) {
                return EC_OUT_OF_HOST_MEMORY;
            }
            value = values[i];
        }
        const ErrorCode result = signal ? semaphore->WqSignal(*m_triQueue, value)
                                        : semaphore->WqWait(*m_triQueue, value);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    return EC_SUCCESS;
}

ErrorCode QueueInternal::WqSignalFence(VkFence fence)
{
    if (fence == VK_NULL_HANDLE) {
        return EC_SUCCESS;
    }
    return ApiObjectCast<Fence*>(fence)->WqSignal(*m_triQueue);
}

}  // namespace Core
