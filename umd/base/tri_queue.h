// The hardware queue triple every Vulkan queue submits through: a command
// ring the GPU consumes, a work queue the kernel consumes, and the context's
// one shared completion queue.
#ifndef UMD_BASE_TRI_QUEUE_H
#define UMD_BASE_TRI_QUEUE_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "umd/base/msync_manager.h"
#include "umd/base/wq_ctx.h"
#include "umd/mmngr/error_code.h"
#include "umd/utils/containers/host_mem_allocator.h"

namespace Gpu {
struct CqCmdQEntry {
    uint32_t words[8];
};
static_assert(sizeof(CqCmdQEntry) == 32);
}  // namespace Gpu

namespace Base {

class BaseDevice;
class BaseMemory;
class SoftQ;
class SoftQCreate;

using cq_priority = uint32_t;

enum WarpPriority : uint32_t {
    WARP_PRIORITY_DEFAULT = 0,
};

enum BaseTriqInitState : uint32_t {
    BASE_TRIQ_INIT_NONE = 0,
    BASE_TRIQ_INIT_WORK_QUEUE = 1,
    BASE_TRIQ_INIT_KERNEL_QUEUE = 2,
    BASE_TRIQ_INIT_HALVES = 3,
    BASE_TRIQ_INIT_DONE = 4,
};

// Results of taking entries and dispatching.
constexpr uint32_t TRIQ_SUCCESS = 0;
constexpr uint32_t TRIQ_FAILURE = 1;
constexpr uint32_t TRIQ_FULL = 4;
constexpr uint32_t TRIQ_GPU_FAULT = 6;

constexpr uint32_t CQ_WRITE_CTX_BYTES = 8192;
constexpr uint32_t CQ_WRITE_CTX_PAGES = 2;
constexpr uint32_t CQ_HW_RING_BYTES = 828992;
constexpr uint32_t CQ_HW_RING_PAGES = 203;

class CqCtxBase {
public:
    CqCtxBase(BaseDevice*& device, BaseMemory*& memory);

    // The command-queue half: its two GPU allocations and the driver page.
    bool Init();
    void Destroy();
    bool AllocCmdEntry(Gpu::CqCmdQEntry*& entry);
    bool AllocCmdEntries(Gpu::CqCmdQEntry** entries, unsigned n);
    uint32_t Dispatch();   // 0 or 1: sends the queue dispatch command
    void RecoverCqError();
    // Read on every ring reservation: inline, one load of the kernel's page.
    bool IsFault() const
    {
        return m_kernelPage != nullptr &&
               __atomic_load_n(reinterpret_cast<const uint32_t*>(m_kernelPage + Kmd::CQ_KPAGE_FAULT),
                               __ATOMIC_ACQUIRE) == 1;
    }

    void GetSWCtx(uint32_t& id, uint64_t& page) const;
    void GetCqCmdQEntries(uint64_t& buffer, uint32_t& writeIndex) const;
    void GetEntryLenAndGetIdx(uint32_t& readIndex, uint32_t& count) const;

protected:
    uint32_t ReadIndex() const;
    void PageStore32(uint32_t offset, uint32_t value);
    void PageStore64(uint32_t offset, uint64_t value);

    uint32_t m_queueId = 0;
    uint32_t m_priority = 0;
    uint32_t m_flags = 0;
    uint8_t* m_driverPage = nullptr;
    const uint8_t* m_kernelPage = nullptr;
    BaseDevice*& m_cqDevice;
    BaseMemory*& m_cqMemory;
    Gpu::CqCmdQEntry* m_entries = nullptr;
    uint8_t* m_writeCtx = nullptr;
    uint8_t* m_hwRing = nullptr;
    // Written under the triple's lock, always through these two (atomic
    // stores), so that the room the ring has can be read without the lock.
    void StoreWriteIndex(uint32_t index) { __atomic_store_n(&m_writeIndex, index, __ATOMIC_RELAXED); }
    void StoreDispatchedIndex(uint32_t index) { __atomic_store_n(&m_dispatchedIndex, index, __ATOMIC_RELAXED); }
    uint32_t m_writeIndex = 0;
    uint32_t m_dispatchedIndex = 0;
    // The kernel took m_dispatchedIndex: a dispatch with no entry written
    // since needs no call (an empty submission makes none).
    bool m_indexHanded = false;
};

class CqCtx : public CqCtxBase {
public:
    using CqCtxBase::CqCtxBase;
    virtual ~CqCtx() = default;
    // Accepted for the queues' settings; this GPU has no use for them.
    void SetCqDeferCsIssue(bool) {}
    void SetWarpPriority(unsigned) {}
};

class TriQueue : public CqCtx, public WqCtx {
public:
    TriQueue(BaseDevice*& device, BaseMemory*& memory, SoftQCreate*& softQCreator);
    ~TriQueue() override;

    ErrorCode Init(cq_priority priority, unsigned flags);
    void Destroy();
    void StateDestroy(BaseTriqInitState state);
    bool Lock();
    void Unlock();
    // Tests: called by Unlock once the lock is let go, on the unlocking
    // thread (null: none), so that a test can reset the queue in the window
    // between a caller's unlock and what it does next.  Process-wide.
    using UnlockHook = void (*)(TriQueue* queue);
    static void SetUnlockHook(UnlockHook hook);

    uint32_t GetEntry(Gpu::CqCmdQEntry** entries, unsigned n);
    uint32_t GetEntry(wq_work_entry*& entry);
    uint32_t GetEntry(Gpu::CqCmdQEntry*& cmdEntry, wq_work_entry*& workEntry);
    uint32_t Dispatch();
    // Entries handed to the kernel that it has not read yet: they still
    // free room in the ring as it gets to them.  Without the lock too: the
    // answer may then be stale.
    bool HasDispatchedWork() const
    {
        return m_driverPage != nullptr && ReadIndex() != __atomic_load_n(&m_dispatchedIndex, __ATOMIC_RELAXED);
    }
    // Command entries that can be reserved now (one always stays free);
    // without the lock too, as HasDispatchedWork.
    uint32_t FreeCmdEntries() const;
    // Resets the queue once it is lost; true when this call did it.
    bool RecoverError();
    // The GPU faulted on this queue, or the context's device-loss flow ran
    // since the queue was last reset: its work may have been forced
    // complete, so nothing more runs on it until it is reset.
    bool IsLost() const
    {
        return IsFault() || (m_lossSource != nullptr &&
                             m_lossSource->LossEpoch() != m_recoveredEpoch.load(std::memory_order_acquire));
    }
    // Joins the loss accounting of the context's msync manager.
    void AttachLossSource(MsyncManager* manager);
    void DetachLossSource();
    uint64_t GetRecoveredEpoch() const { return m_recoveredEpoch.load(std::memory_order_acquire); }
    // Lost now, or reset since GetRecoveredEpoch read recovered: a reset
    // follows a loss, so a caller that waited after letting go of the lock
    // still tells the loss once another thread has reset the queue.
    bool LostSince(uint64_t recovered) const { return IsLost() || GetRecoveredEpoch() != recovered; }
    // Where the queue's producers stand, so that a submission that fails
    // halfway can give back what it wrote (TakeBackEntries): entries not yet
    // handed to the kernel are dropped, both rings; entries a dispatch since
    // the mark handed over stay with the kernel.  True when everything
    // written since the mark was taken back.
    struct EntryMark {
        uint32_t cqWriteIndex;
        uint64_t dispatches;
    };
    EntryMark MarkEntries() const { return {m_writeIndex, m_dispatches}; }
    // visit, when given, sees each command entry taken back before it goes.
    using EntryVisitor = void (*)(const Gpu::CqCmdQEntry& entry, void* arg);
    bool TakeBackEntries(const EntryMark& mark, EntryVisitor visit = nullptr, void* arg = nullptr);

    void RegisterResubmitInfo(void* proc, void* queue);
    void UnregisterResubmitInfo(void* queue);
    void SetDeferCsIssue(bool value) { SetCqDeferCsIssue(value); }
    void SetWarpPriority(WarpPriority value) { CqCtx::SetWarpPriority(value); }
    void SetBaseCtx(void* context) { m_baseCtx = context; }
    uint32_t GetQueueId() const { return m_queueId; }

private:
    void UnmapKernelAreas();

    BaseDevice*& m_device;
    SoftQCreate*& m_softQCreator;
    std::mutex m_mutex;
    void* m_baseCtx = nullptr;
    BaseMemory*& m_memory;
    Gpu::CqCmdQEntry* m_ring = nullptr;
    uint64_t m_dispatches = 0;
    MsyncManager* m_lossSource = nullptr;
    std::atomic<uint64_t> m_recoveredEpoch{0};
};

class TriQueueCreater {
public:
    // Triples come from the host allocator given, or from the driver's
    // default one.
    TriQueueCreater(BaseMemory*& memory, BaseDevice*& device, SoftQCreate*& softQCreator,
                    MsyncManager*& msyncManager,
                    const Core::HostMemAllocator& hostAllocator = Core::HostMemAllocator());
    virtual ~TriQueueCreater() = default;

    TriQueue* AllocTriQueue(cq_priority priority, unsigned flags);
    void FreeTriQueue(TriQueue* triple);
    SoftQ* GetCompletionQueue() const { return m_completionQueue; }
    int32_t GetLiveQueues() const { return m_liveQueues.load(); }

private:
    void FreeCompletionQueue();

    BaseMemory*& m_tqMemory;
    BaseDevice*& m_tqDevice;
    SoftQCreate*& m_tqSoftQCreator;
    MsyncManager*& m_tqMsyncManager;
    Core::HostMemAllocator m_tqHostAllocator;
    SoftQ* m_completionQueue = nullptr;
    std::atomic<int32_t> m_liveQueues{0};
};

}  // namespace Base

#endif
