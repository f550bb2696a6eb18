// Makes and releases msync objects: a pool of 4095 objects with fixed tokens
// and semaphore words in one kernel-provided semaphore area, plus objects
// made on demand; turns completion records into callback deliveries and runs
// the device-loss flow.
#ifndef UMD_BASE_MSYNC_MANAGER_H
#define UMD_BASE_MSYNC_MANAGER_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "umd/base/msync.h"
#include "umd/mmngr/memory_handle.h"
#include "umd/utils/containers/host_mem_allocator.h"

namespace Base {

class BaseDevice;
class BaseMemory;

constexpr uint32_t MSYNC_POOL_TOKENS = 4096;          // token 0 is never used
constexpr uint32_t MSYNC_SEM_SLOT_BYTES = 32;
constexpr uint64_t MSYNC_GROWING_START = 0x3230303730383133ULL;
constexpr unsigned MSYNC_FLAG_CHECK = 1u << 0;
constexpr unsigned MSYNC_FLAG_ON_DEMAND = 1u << 1;

// A stack of free values that starts filled with first + i · step at entry
// i.  Entries below the fresh mark still hold that value unwritten: filling
// the stack writes nothing, a pop there computes the value, and a push of
// the value an entry started with extends the mark again.  A pool that
// hands out and takes back a few values leaves most of the array's pages
// untouched.
template <typename T, uint32_t N>
class FreshStack {
public:
    void Fill(uint32_t count, T first, T step)
    {
        m_first = first;
        m_step = step;
        m_size = count;
        m_fresh = count;
    }
    void Clear() { m_size = m_fresh = 0; }
    uint32_t Size() const { return m_size; }
    bool Pop(T& value)
    {
        if (m_size == 0) {
            return false;
        }
        uint32_t i = --m_size;
        if (i < m_fresh) {
            value = Initial(i);
            m_fresh = i;
        } else {
            value = m_entries[i];
        }
        return true;
    }
    bool Push(T value)
    {
        if (m_size >= N) {
            return false;
        }
        if (m_size == m_fresh && value == Initial(m_size)) {
            ++m_fresh;
        } else {
            m_entries[m_size] = value;
        }
        ++m_size;
        return true;
    }

private:
    T Initial(uint32_t i) const { return m_first + static_cast<T>(i) * m_step; }

    // Entries at and above the fresh mark are written before they are read.
    T m_entries[N];
    T m_first = 0;
    T m_step = 0;
    uint32_t m_size = 0;
    uint32_t m_fresh = 0;
};

class MsyncSemaphore {
public:
    MsyncSemaphore(BaseDevice*& device, BaseMemory*& memory);

    bool Init();
    void Destroy();
    bool AllocSemaphore(uint64_t& word);
    void FreeSemaphore(uint64_t word);
    bool AllocSemaphore(Mmngr::MemoryHandle& handle);
    void FreeSemaphore(Mmngr::MemoryHandle& handle);
    // The next target value, never all-ones; safe from any thread.
    uint64_t GetGrowingSemValue();
    uint64_t* GetArea() const { return m_area; }

private:
    BaseDevice*& m_semDevice;
    BaseMemory*& m_semMemory;
    uint64_t* m_area = nullptr;
    std::atomic<uint64_t> m_growing{MSYNC_GROWING_START};
    pthread_spinlock_t m_stackLock;
    bool m_lockReady = false;
    bool m_areaCreated = false;
    FreshStack<uint64_t, MSYNC_POOL_TOKENS> m_stack;
};

class MsyncToken {
public:
    bool Init();
    void Destroy() {}
    bool AllocToken(unsigned& token);
    void FreeToken(unsigned token);

private:
    std::mutex m_tokenMutex;
    FreshStack<uint32_t, MSYNC_POOL_TOKENS> m_tokens;
};

class EntryIdMap {
public:
    EntryIdMap();
    virtual ~EntryIdMap() = default;

    void PutEntryId(unsigned id);
    void SetBit(unsigned id);
    bool FfsAndClrBit(unsigned word, unsigned& id);
    bool GetNextSetBit(unsigned& id);
    int32_t FreeIdCount() const { return m_freeCount; }

private:
    static constexpr uint32_t kWords = 128;
    const uint32_t m_reserved[3] = {0, 12, 13};
    std::atomic<uint32_t> m_hint{0};
    std::mutex m_idMutex;
    int32_t m_freeCount = 4093;
    uint32_t m_bits[kWords];
};

using RecoveryProc = void (*)(void* queue);

class MsyncManager : public MsyncSemaphore, public MsyncToken, public EntryIdMap {
public:
    // Objects and their callback records come from the host allocator given,
    // or from the driver's default one.
    MsyncManager(BaseDevice*& device, BaseMemory*& memory,
                 const Core::HostMemAllocator& hostAllocator = Core::HostMemAllocator());
    ~MsyncManager() override;

    // False when the semaphore area cannot be created or mapped: a pool
    // without semaphore words could never hand out an object.
    bool Init();
    void Destroy();

    Msync* AllocMsync(unsigned flags, unsigned id);
    void FreeMsync(Msync* msync);
    // Pool objects free now, as a hint: it may be stale by the time it is
    // read.
    uint32_t FreePoolObjects() const
    {
        const int32_t free = m_freeObjects.load(std::memory_order_relaxed);
        return free > 0 ? static_cast<uint32_t>(free) : 0;
    }
    static void FreeMsyncCallback(Msync* msync);

    static bool MsyncDoCallBack(void* manager, void* record);
    static bool MsyncDoErrFlow(MsyncManager* manager);

    void SetMsyncsErrorClear(unsigned queueId, bool value);
    bool GetMsyncsErrorClear(unsigned queueId);

    // A device-loss record faults the whole context: every queue's work may
    // have been forced complete, whichever queue the GPU faulted on.  The
    // epoch counts the error flows run; a queue that has not been reset
    // since the current one is lost.  Until every queue of the context is
    // reset, the loss's tokens freed stay out of the pool, since a ring not
    // yet reset may still name them (and report them to their next user).
    uint64_t LossEpoch() const { return m_lossEpoch.load(std::memory_order_acquire); }
    // The epoch whose flow has forced every msync: until it equals
    // LossEpoch a flow is still walking the pool, and a queue reset now
    // would take new work whose msyncs the walk then forces.
    uint64_t LossEpochDone() const { return m_lossEpochDone.load(std::memory_order_acquire); }
    // A new queue starts at the current epoch, which it is given.
    uint64_t AttachQueue();
    // A queue reset (now at epoch to) or destroyed (null to) that was last
    // reset at epoch from.
    void QueueRecovered(uint64_t from, uint64_t to);
    void DetachQueue(uint64_t recoveredEpoch);
    // The completion thread's read passes (SoftQCreate::DrainHook): kept
    // tokens go back only once every record the kernel posted before the
    // last queue was reset has been read, so that a late record of a
    // token's former use never reaches its next user.
    static void CompletionReadPhase(void* manager, bool drained);
    // A loss flow has run and not every ring that may name its tokens has
    // been reset and drained: tokens freed now stay out of the pool, those
    // handed out since the loss excepted.
    bool KeepsFreedTokens();
    // The token's object is freed without its completion record (forced
    // after a loss): it stays out of the pool like the tokens of the loss,
    // as a record of it may still be on its way.
    void KeepTokenOnFree(unsigned token);

    void RegisterExceptionRecoveryProc(void* proc, void* queue);
    void UnregisterExceptionRecoveryProc(void* queue);

    bool AllocRefId(int id, unsigned& out);
    void FreeRefId(int id, unsigned token);

    static void DeleteMsyncAndToken(void* manager, Msync* msync);
    static void DeleteMsyncAndEntryId(void* manager, Msync* msync);

    Msync* GetPoolObject(unsigned token) const { return token < MSYNC_POOL_TOKENS ? PoolObject(token) : nullptr; }
    bool IsPoolObjectFree(unsigned token);

private:
    static constexpr uint32_t kFreeWords = MSYNC_POOL_TOKENS / 64;
    static constexpr uint32_t kRecoverySlots = 8;
    static constexpr uint32_t kErrorClearSlots = 256;

    struct ErrorClear {
        uint32_t queueId;
        bool value;
        bool used;
    };

    void SetFreeBit(unsigned token);
    // retried: a pool object found written was cleared and given back once.
    Msync* AllocMsyncOnce(unsigned flags, unsigned id, bool retried);
    // An on-demand object given back keeps its semaphore memory and waits
    // among the spares to be handed out again; false when there is no room.
    bool KeepSpare(Msync* msync);
    Msync* TakeSpare();
    void DropSpares();
    Msync* RefPoolObjectInUse(unsigned token);
    Msync* BuildPoolObject(unsigned token);
    // The pool object of a token, null while it is not built.
    Msync* PoolObject(unsigned token) const
    {
        uint64_t bit = 1ULL << (token % 64);
        return (m_built[token / 64].load(std::memory_order_acquire) & bit) != 0 ? &m_poolStorage[token - 1] : nullptr;
    }
    uint64_t PoolWord(unsigned token) const;
    ErrorClear* FindErrorClear(unsigned queueId, bool add);

    BaseDevice*& m_device;
    Core::HostMemAllocator m_hostAllocator;
    // Destroys the pool's objects and gives their storage back.
    void ReleasePool();

    // A pool object is built in its slot the first time its token is handed
    // out, under its free-bits word lock: a context that uses a few dozen
    // objects never writes the pages of the other four thousand.  Until
    // then its bit here is clear and the token counts as free, as it is.
    std::atomic<uint64_t> m_built[kFreeWords] = {};
    // The area slot each token took at Init, plus one (0: none); two bytes
    // a token keep the table to two pages.
    uint16_t m_poolSlots[MSYNC_POOL_TOKENS] = {};
    // The pool's objects live side by side in one block (token t in slot
    // t - 1): one allocation and one free per context instead of thousands.
    Msync* m_poolStorage = nullptr;
    uint64_t m_freeBits[kFreeWords] = {};
    std::atomic<int32_t> m_freeObjects{0};   // the bits set in m_freeBits
    std::mutex m_wordLocks[kFreeWords];
    std::mutex m_errorClearMutex;
    ErrorClear m_errorClear[kErrorClearSlots] = {};
    // A queue takes and gives back an on-demand object for every barrier
    // it submits: kept here, they cost no host memory after the first.
    static constexpr uint32_t kSpareObjects = 32;
    std::mutex m_spareMutex;
    Msync* m_spares[kSpareObjects] = {};
    uint32_t m_spareCount = 0;
    // Returns every kept token to the pool once no queue owes a reset.
    void ReleaseQuarantineLocked();
    std::atomic<uint64_t> m_lossEpoch{0};
    std::atomic<uint64_t> m_lossEpochDone{0};
    std::mutex m_lossMutex;
    uint32_t m_queues = 0;        // attached queues
    uint32_t m_owingQueues = 0;   // of them, not reset since the current epoch
    enum QuarantineRelease : uint32_t { RELEASE_NONE, RELEASE_DUE, RELEASE_ARMED };
    // Written under m_lossMutex; read without it by the completion
    // thread's read passes, which take the lock only when a release is due
    // or armed.
    std::atomic<QuarantineRelease> m_release{RELEASE_NONE};
    uint64_t m_quarantine[kFreeWords] = {};
    // The loss epoch each token was handed out in (EpochTag), or kKeptTag;
    // a token handed out while a flow walks the pool counts as one of the
    // flow's loss, since the walk may force it (and its callback free it)
    // under its taker.  Only rings not reset since a loss can name a token
    // of that loss: one handed out later went to no such ring (they take no
    // entries), so it goes back to the pool when freed, also while the
    // loss's tokens are kept.
    static constexpr uint32_t kKeptTag = 0x80000000u;
    static uint32_t EpochTag(uint64_t epoch) { return static_cast<uint32_t>(epoch) & ~kKeptTag; }
    std::atomic<uint32_t> m_tokenEpoch[MSYNC_POOL_TOKENS] = {};
    std::mutex m_recoveryLock;
    void* m_recoveryQueues[kRecoverySlots] = {};
    RecoveryProc m_recoveryProc = nullptr;
};

}  // namespace Base

#endif
