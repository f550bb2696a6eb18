// The object behind a VkQueue: one kernel queue triple of the device's
// kernel context, set up and torn down with the device.
#ifndef UMD_VULKAN_DEVICE_QUEUE_H
#define UMD_VULKAN_DEVICE_QUEUE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "umd/base/base_context.h"
#include "umd/mmngr/device_memory_allocator.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/list.h"
#include "umd/utils/containers/vector.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/device/cl_profiling.h"
#include "umd/vulkan/device/queue_submit_info.h"
#include "umd/vulkan/device/semaphore.h"
#include "umd/vulkan/device/sync_param.h"
#include "umd/vulkan/device/wq_sync.h"

namespace Core {

class FrameGraph;
class QueueInternal;
struct QueueCreateInfo;
// The recording side: command buffers and their command lists are the
// recording layer's, and so are the functions that walk them at submission
// (cmdbuf/cl_submit.cpp).  This layer reaches them only through the
// QueueCommandBufferOps the queue is given at creation.
class CommandBuffer;
class CommandListPool;

// The completion thread's reset of a faulted queue of API modes 1 and 2.
void ExceptionRecoveryFunc(void* triQueue);

struct QueueInitInfo {
    uint32_t queueCount;
    const QueueCreateInfo* records;
    uint32_t index;
    bool lowerPriority;  // the lower-priority queue of an otherwise equal pair
    FrameGraph* frameGraph;
    // The recording layer's command-buffer operations; without them the
    // queue refuses submissions that carry command buffers.
    const QueueCommandBufferOps* commandBufferOps = nullptr;
};

// The steps of one submission, whichever way it came in (a Vulkan
// submission, or a record of API modes 1 and 2): each way answers every step
// for its own records, and QueueInternal::RunSubmission runs them in one
// order.  A step's failure stops the submission.
class SubmissionSteps {
public:
    // Refuses, before anything is queued, a submission the queue cannot run.
    virtual ErrorCode Check() = 0;
    virtual uint32_t BatchCount() const = 0;
    // Notes the state of every semaphore the submission waits for or
    // signals, so that a failed submission can put them back; false when
    // there is no memory for it.
    virtual bool SaveSemaphoreStates(SemaphoreStateSave& saved) const = 0;
    virtual ErrorCode WaitSemaphores(uint32_t batch) = 0;
    virtual ErrorCode PreSemaphoreBarrier(uint32_t batch) = 0;
    virtual ErrorCode SubmitCommandBuffers(uint32_t batch) = 0;
    virtual ErrorCode SignalSemaphores(uint32_t batch) = 0;
    virtual ErrorCode SignalFence() = 0;
    // What the command-buffer step is called in its failure message.
    virtual const char* CommandBuffersStepName() const = 0;
    // Undoes what the steps registered outside the ring, once what they
    // wrote into it has been taken back.
    virtual void TakenBack() {}

protected:
    ~SubmissionSteps() = default;
};

template <typename Impl>
class QueueCommon {
public:
    QueueCommon(Base::BaseContext* context, uint64_t devMemCtx, HostMemAllocator* hostAllocator,
                DevMemAllocator* devMemAllocator, ApiMode apiMode)
        : m_baseCtx(context),
          m_devMemCtx(devMemCtx),
          m_hostAllocator(hostAllocator),
          m_devMemAllocator(devMemAllocator),
          m_apiMode(apiMode),
          m_pending(hostAllocator != nullptr ? *hostAllocator : DefaultListAllocator()),
          m_vkPending(hostAllocator != nullptr ? *hostAllocator : DefaultListAllocator())
    {
    }

    Base::BaseContext* GetBaseCtx() const { return m_baseCtx; }
    uint64_t GetDevMemCtx() const { return m_devMemCtx; }
    HostMemAllocator* GetHostMemAllocator() const { return m_hostAllocator; }
    ApiMode GetApiMode() const { return m_apiMode; }

protected:
    static const HostMemAllocator& DefaultListAllocator()
    {
        static const HostMemAllocator allocator;
        return allocator;
    }

    Base::BaseContext* m_baseCtx;
    uint64_t m_devMemCtx;
    HostMemAllocator* m_hostAllocator;
    DevMemAllocator* m_devMemAllocator;
    ApiMode m_apiMode;
    // Deep copies of the submissions of API modes 1 and 2 that wait to be
    // retried, in submission order.
    std::mutex m_pendingMutex;
    Utils::List<QueueSubmitInfo*> m_pending;
    // Vulkan submissions kept for later, in submission order, under the same
    // lock; the condition tells waiters that the list shrank.
    Utils::List<VulkanDeferredSubmission*> m_vkPending;
    std::condition_variable m_pendingShrank;
    // Whether each list holds anything, stored under the lock after every
    // change: the completion thread's passes and a submission's first look
    // read them without it, and take the lock only for a list that holds
    // something.  Only the submitting thread adds, so an empty list it sees
    // stays empty until it adds itself.
    std::atomic<bool> m_recordsKept{false};
    std::atomic<bool> m_vkKept{false};
    void NoteKeptLists()
    {
        m_recordsKept.store(!m_pending.Empty(), std::memory_order_release);
        m_vkKept.store(!m_vkPending.Empty(), std::memory_order_release);
    }
};

class QueueInternal : public QueueCommon<QueueInternal> {
public:
    QueueInternal(Base::BaseContext* context, uint64_t devMemCtx, HostMemAllocator* hostAllocator,
                  DevMemAllocator* devMemAllocator, ApiMode apiMode);
    ~QueueInternal();

    QueueInternal(const QueueInternal&) = delete;
    QueueInternal& operator=(const QueueInternal&) = delete;

    ErrorCode Init(const QueueInitInfo& info);
    // Drains the work queue, then frees the backup JIT memory and the
    // triple.  Memory the work queue may still write (its idle wait timed
    // out or could not be queued) is kept rather than freed.  The
    // destructor calls it with the full time-out; a second call does nothing.
    void Destroy(uint64_t wqIdleTimeoutNs = WqIdleTimeoutNs());
    // Waits until the work queue has run everything queued before (at most
    // timeoutNs): 0, or the failure; after a time-out the idle msync stays
    // allocated, since the work queue writes it once it gets there.
    ErrorCode WaitWqIdle(uint64_t timeoutNs = WqIdleTimeoutNs());
    static uint64_t WqIdleTimeoutNs();

    static Base::cq_priority ConvertCommonPriToCqPri(ApiMode apiMode, uint32_t globalPriority, float priority);

    // A Vulkan submission: per batch its waits, command buffers and
    // signals, then the fence and one dispatch.  The caller serialises the
    // queue.  A failure stops everything after it, and what the failed
    // submission already wrote is taken back so that it never runs later
    // without its fence.  A submission the ring has no room for while
    // earlier work is still to run (it may wait for a host signal this
    // very caller gives later) is kept as a copy instead, as is everything
    // submitted behind it, and queued from the completion thread.
    ErrorCode Submit(uint32_t count, const VkSubmitInfo2* batches, VkFence fence);
    // A submission of API modes 1 and 2: queued now, discarded (its signal
    // semaphores signalled from the host) when its data came from a faulted
    // queue, or kept as a deep copy and retried from the completion thread.
    // 0, or 2 when the copy cannot be made; 3 for a command-buffer count
    // without an array.
    ErrorCode Submit(QueueSubmitInfo& record);
    // One attempt under the queue lock.  A failed attempt takes back what it
    // wrote, so that the retry runs nothing twice.
    ErrorCode SubmitInfo(QueueSubmitInfo& record);
    // Retries the pending submissions in order, after every device poll
    // (idlePoll: one that read nothing).
    void TryResubmit(bool idlePoll = false);
    // Waits (at most timeoutNs) until no Vulkan submission is kept for
    // later; false on time-out.
    bool WaitDeferredQueued(uint64_t timeoutNs);
    // Waits (at most timeoutNs) until kept(object) reads false, checked
    // again whenever any queue queues or drops a kept submission: a signal
    // relayed through another queue's kept work may be held by either queue,
    // so no single queue's progress is enough to watch.  False on time-out.
    static bool WaitKeptQueued(uint64_t timeoutNs, bool (*kept)(const void* object), const void* object);
    // The semaphore is being destroyed: the submissions kept for later no
    // longer wait for it or signal it.
    void ForgetSemaphore(VkSemaphore semaphore);
    ErrorCode WaitSemaphores(QueueSubmitInfo& record);
    ErrorCode PreSemaphoreBarrier(const QueueSubmitInfo& record);
    ErrorCode SignalSemaphores(Semaphore** semaphores, uint32_t count, const uint64_t* stageMasks);
    ErrorCode SignalFence(Fence* fence);
    ErrorCode ClSubmitPreProc(const QueueSubmitInfo& record, bool& profiling, Base::Msync*& begin,
                              ClProfilingCallbackInfo& info);
    ErrorCode ClSubmitPostProc(const QueueSubmitInfo& record, bool& profiling, Base::Msync*& begin,
                               ClProfilingCallbackInfo& info);
    // Sparse binds on the work queue, between each batch's semaphore waits
    // and signals; then the fence and one dispatch.  Binds arriving while
    // submissions are kept, or short of room as a submission would be, are
    // kept in order with them.
    ErrorCode BindSparse(uint32_t count, const VkBindSparseInfo* infos, VkFence fence);
    // Waits until everything queued before has completed, at most
    // timeoutNs: a queue that does not drain in time gives 2.
    ErrorCode WaitIdle(uint64_t timeoutNs = WaitIdleTimeoutNs());
    static uint64_t WaitIdleTimeoutNs();
    ErrorCode Lock();
    void Unlock();
    ErrorCode Dispatch();
    // Commands queued after this start only once everything queued before
    // on the channels of mask has completed.
    ErrorCode WaitCommands(uint32_t mask);
    ErrorCode WaitSemaphores(const VkSemaphoreSubmitInfo* infos, uint32_t count);
    ErrorCode SignalSemaphores(const VkSemaphoreSubmitInfo* infos, uint32_t count);
    ErrorCode WaitNativeSemaphores(Semaphore& semaphore, SemaphoreType type, uint64_t stageMask, uint64_t value);
    ErrorCode SignalNativeSemaphores(Semaphore& semaphore, SemaphoreType type, uint64_t value);
    ErrorCode WaitHtsSemaphores(Semaphore& semaphore, uint64_t value);
    ErrorCode SignalHtsSemaphores(Semaphore& semaphore);
    ErrorCode SignalFence(VkFence fence);
    ErrorCode WqWaitSemaphores(const VkSemaphore* semaphores, uint32_t count, const void* pNext);
    ErrorCode WqSignalSemaphores(const VkSemaphore* semaphores, uint32_t count, const void* pNext);
    ErrorCode WqSignalFence(VkFence fence);

    // A sync command list of a submitted command buffer, by its type
    // (sync_command_list.cpp); a failure stops the command buffer.
    ErrorCode SubmitSyncCommand(uint32_t syncCommandType, const SyncParam& param);
    ErrorCode SubmitNativeSyncCommand(const SyncParam& param);
    ErrorCode SubmitSysCacheCommand(const SyncParam& param);
    ErrorCode SubmitHtsSyncCommand(const SyncParam& param);
    ErrorCode ProcDfxSyncCmdList(const SyncParam& param);

    // The recovery gates: 13 resets the faulted queue and stays 13; other
    // results pass unchanged.
    ErrorCode ExceptionRecoveryProc(ErrorCode result);
    ErrorCode BindSparseExceptionProc(ErrorCode result);
    ErrorCode WaitIdleExceptionProc(ErrorCode result);

    Base::TriQueue* GetTriQueue() const { return m_triQueue; }
    bool IsProtectedCapable() const { return m_protectedCapable; }
    FrameGraph* GetFrameGraph() const { return m_frameGraph; }
    DeviceMemory* GetBackupJitMem() const { return m_backupJitMem; }
    const QueueCommandBufferOps* GetCommandBufferOps() const { return m_commandBufferOps; }
    // The profiling callback the last ClSubmitPreProc registered, or null.
    ClProfilingCallbackInfo* LastProfilingCopy() const { return m_lastProfilingCopy; }

    // ---- what command-list submission keeps in the queue ----
    // The recording layer submits a batch's command lists with the
    // functions of cmdbuf/cl_submit.h, which take the queue first and keep
    // here what they need from one list to the next.
    bool InProtected() const { return m_inProtected; }
    void SetInProtected(bool value) { m_inProtected = value; }
    JobchainLifecycleProfiler& GetProfiler() { return m_profiler; }
    JitBackupSlots& GetJitBackup() { return m_jitBackup; }
    JitListSnapshot& GetLastJit() { return m_lastJit; }
    Utils::Vector<CommandListPool*>& GetHeldBackPools() { return m_heldBackPools; }

    // ---- work-queue semaphore emulation (wq_semaphore_emulation.h) ----
    // Keeps executions of a simultaneous-use pool from overlapping; Pool is
    // the command-list pool type.  The caller passes x null and mask 0.
    template <typename Pool>
    ErrorCode SimSyncPreProc(Pool& pool, Base::Msync*& x, uint32_t& mask);
    template <typename Pool>
    ErrorCode SimSyncPostProc(Pool& pool, Base::Msync* x, uint32_t mask);
    template <typename Pool>
    ErrorCode BuildSimSyncPreCommand(Pool& pool, Base::Msync* x, uint32_t mask);
    template <typename Pool>
    ErrorCode BuildSimSyncPostCommand(Pool& pool, Base::Msync* x, uint32_t mask);
    ErrorCode SimSyncPreCommandWaitBinarySema(Base::Msync** w);
    ErrorCode SimSyncPreCommandWQEntry3(Base::Msync* t1, Base::Msync* w, Base::Msync* x, Base::Msync* atomic);

private:
    ErrorCode BackupJitMemInit();
    // The one sequence of a submission: for each batch its waits, barrier,
    // command buffers and signals, then the fence and one dispatch.  What a
    // failed sequence wrote is taken back and its semaphores restored;
    // partlyQueued tells when entries had gone to the kernel already and
    // could not come back.
    ErrorCode RunSubmission(SubmissionSteps& steps, bool& partlyQueued);
    ErrorCode RunSubmitSteps(SubmissionSteps& steps);
    // "Queue.ForceWaitIdle": the work is queued whatever the wait gives.
    void ForceWaitIdle();
    bool SaveSemaphoreStates(uint32_t count, const VkBindSparseInfo* infos, SemaphoreStateSave& saved);
    ErrorCode SimSyncPreAfterAtomic(Base::Msync* x, uint32_t mask, Base::Msync* atomic);
    ErrorCode SimSyncPostAfterWait(Base::Msync* x, Base::Msync* atomic);
    ErrorCode SimSyncFail() const;
    void LetGoOfQueuedWait(Base::Msync* w, ErrorCode result);
    // Keeps an msync that a work-queue wait still queued may name, once the
    // work that would have freed it after that wait was refused: freed when
    // the queue is next seen idle (everything queued before has run) or the
    // triple is gone.  Freed before, its word could be reset ahead of the
    // wait, which would then never pass.
    void KeepForWorkQueue(Base::Msync* msync);
    // How many are kept; the first count of them go (everything, by
    // default): a wait for idle queued after they were kept has passed.
    uint64_t KeptForWorkQueue();
    void ReleaseKeptForWorkQueue(uint64_t count = UINT64_MAX);
    ErrorCode BindSparseBatches(uint32_t count, const VkBindSparseInfo* infos, VkFence fence);
    ErrorCode WqSemaphores(const VkSemaphore* semaphores, uint32_t count, const void* pNext, bool signal);
    ErrorCode Recover(ErrorCode result, const char* message);
    // Takes back what a failed submission wrote since mark, and frees the
    // msyncs that only its taken-back notifications would have freed.  True
    // when everything since mark came back.
    bool TakeBackEntries(const Base::TriQueue::EntryMark& mark);
    // The wait for the work queue's earlier operations that a fence
    // signal follows.  Given the fence, its signal is folded into the
    // hand-over where it can be (signalled then tells so); else the caller
    // signals it after.
    ErrorCode FenceWorkQueueWait(Fence* fence, bool& signalled);
    // The fence's signal after everything queued before it.
    ErrorCode SignalQueuedFence(Fence& fence);
    bool DataDependencyBroken(const QueueSubmitInfo& record);
    void Discard(const QueueSubmitInfo& record);
    static void Complete(const QueueSubmitInfo& record);
    QueueSubmitInfo* DeepCopy(QueueSubmitInfo& record);
    void FreeCopy(QueueSubmitInfo* copy);
    static void ResubmitHook(void* queue, bool idlePoll);
    void DropPendingSubmissions();
    // One attempt of a Vulkan submission under the ring lock.
    ErrorCode AttemptVulkan(uint32_t count, const VkSubmitInfo2* batches, VkFence fence, bool& partlyQueued);
    // Whether a Vulkan submission had better wait in the list: a binary
    // semaphore it waits for is signalled by a submission another queue
    // still keeps, or the ring or the msync pool is short of what it may
    // take while earlier work, which may wait for the host, still holds them,
    // or it needs more than the whole ring while a timeline value it waits
    // for is not reached yet.
    bool MustDefer(uint32_t count, const VkSubmitInfo2* batches);
    // Queues the batches (of vkQueueSubmit2, or the binds of
    // vkQueueBindSparse), or keeps them from their first wait for the host
    // on when the ring has no room; keptWhole: nothing was queued, and the
    // answer is the keeping's.  Refused for the loss, they are refused whole.
    template <typename Info>
    ErrorCode QueueOrKeep(uint32_t count, const Info* batches, VkFence fence, bool& partlyQueued, bool& keptWhole);
    // Completes the fence of a submission refused for the loss and drops
    // the timeline values its batches were to signal.
    template <typename Info>
    void RefuseVulkan(uint32_t count, const Info* batches, VkFence fence);
    // Whether a queue other than this one keeps a signal of the binary
    // semaphore (m_pendingMutex held).
    bool SignalKeptElsewhere(const Semaphore& semaphore);
    // Copies the submission to the end of the list (m_pendingMutex held).
    ErrorCode DeferVulkan(uint32_t count, const VkSubmitInfo2* batches, VkFence fence);
    // The same for sparse binds: what the bind steps read is copied.
    bool MustDefer(uint32_t count, const VkBindSparseInfo* infos);
    ErrorCode DeferVulkan(uint32_t count, const VkBindSparseInfo* infos, VkFence fence);
    ErrorCode AttemptVulkan(uint32_t count, const VkBindSparseInfo* infos, VkFence fence, bool& partlyQueued);
    // Whether the ring or the msync pool has less than this while earlier
    // work still holds them, or, with waitsUnreached (the submission's own
    // waits are not satisfied yet), whether the whole ring holds less.
    bool ShortOfRoom(uint64_t entries, uint64_t msyncs, bool waitsUnreached);
    void TryResubmitVulkan();
    // A kept submission failed for a reason other than the loss: the
    // device is lost (see queue_submit.cpp).
    void LoseDeviceForKept(ErrorCode result);
    void TryResubmitRecords();
    // A kept submission that will never be queued (a loss came first):
    // its fence completes for its waiters, who hear of the loss.
    void DropDeferred(VulkanDeferredSubmission& copy);
    void MarkDeferredSignals(const VulkanDeferredSubmission& copy, bool kept);
    void FreeDeferred(VulkanDeferredSubmission* copy);

    JobchainLifecycleProfiler m_profiler;
    const QueueCommandBufferOps* m_commandBufferOps = nullptr;
    Base::TriQueue* m_triQueue = nullptr;
    bool m_protectedCapable = false;
    bool m_inProtected = false;
    FrameGraph* m_frameGraph = nullptr;
    DeviceMemory* m_backupJitMem = nullptr;
    JitBackupSlots m_jitBackup;
    // The last list that allocated just-in-time memory, as it was then.
    JitListSnapshot m_lastJit;
    Utils::Vector<CommandListPool*> m_heldBackPools;
    std::mutex m_wqKeptMutex;
    Utils::Vector<Base::Msync*> m_wqKept;
    // The profiling callback the last ClSubmitPreProc registered, taken
    // back when its attempt fails.
    ClProfilingCallbackInfo* m_lastProfilingCopy = nullptr;
};

class Queue {
public:
    Queue(Base::BaseContext* context, uint64_t devMemCtx, HostMemAllocator* hostAllocator,
          DevMemAllocator* devMemAllocator, ApiMode apiMode)
        : m_internal(context, devMemCtx, hostAllocator, devMemAllocator, apiMode)
    {
    }

    ErrorCode Init(const QueueInitInfo& info) { return m_internal.Init(info); }
    ErrorCode Submit(uint32_t count, const VkSubmitInfo2* batches, VkFence fence)
    {
        return m_internal.Submit(count, batches, fence);
    }
    ErrorCode BindSparse(uint32_t count, const VkBindSparseInfo* infos, VkFence fence)
    {
        return m_internal.BindSparse(count, infos, fence);
    }
    ErrorCode WaitIdle() { return m_internal.WaitIdle(); }
    ErrorCode Submit(QueueSubmitInfo& record) { return m_internal.Submit(record); }
    void TryResubmit() { m_internal.TryResubmit(); }
    QueueInternal& GetInternal() { return m_internal; }
    Base::BaseContext* GetBaseCtx() const { return m_internal.GetBaseCtx(); }
    HostMemAllocator* GetHostMemAllocator() const { return m_internal.GetHostMemAllocator(); }
    Base::TriQueue* GetTriQueue() const { return m_internal.GetTriQueue(); }
    bool IsProtectedCapable() const { return m_internal.IsProtectedCapable(); }

private:
    QueueInternal m_internal;
};

// Process-wide queue switches, read by every queue's Init.
struct QueueSwitches {
    bool forceWaitIdle;
    bool wfiAfterCmdlist;
    bool kmdBypass;
    bool dumpCtsVector;
};
const QueueSwitches& GetQueueSwitches();
// Sets what the queues' Init read, until the next Init reads them again.
void SetQueueSwitches(const QueueSwitches& switches);

}  // namespace Core

#endif
