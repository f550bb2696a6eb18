// The synchronisation object shared by the GPU, the kernel and the driver:
// a 64-bit semaphore word in GPU-visible memory that counts as set once it
// reaches the object's target value, a token by which completion records
// name it, callbacks run when it is signalled, and fence descriptors.
#ifndef UMD_BASE_MSYNC_H
#define UMD_BASE_MSYNC_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "umd/mmngr/memory_handle.h"
#include "umd/utils/containers/host_mem_allocator.h"

namespace Base {

class BaseDevice;
class Msync;

// Token protection values passed through to the kernel.
enum ProtectFlag : uint32_t {
    PROTECT_FLAG_DISABLE = 0,
    PROTECT_FLAG_ENABLE = 1,
};

using MsyncReleaseFunc = void (*)(void* argument, Msync* msync);
using MsyncCallbackFunc = void (*)(void* argument);

struct MsyncInitPara {
    uint64_t* semaphore;
    uint64_t target;
    uint32_t token;
    bool check;
    MsyncReleaseFunc release;
    void* releaseArg;
};

// Results of the waits.
constexpr uint32_t MSYNC_WAIT_SUCCESS = 0;
constexpr uint32_t MSYNC_WAIT_FAILURE = 1;
constexpr uint32_t MSYNC_WAIT_ERROR = 2;
constexpr uint32_t MSYNC_WAIT_BAD_ARGUMENT = 3;
constexpr uint32_t MSYNC_WAIT_TIMEOUT = 5;
constexpr uint64_t MSYNC_WAIT_FOREVER = UINT64_MAX;
constexpr unsigned MSYNC_WAIT_FD_FOREVER = UINT32_MAX;

class MsyncSync {
public:
    // Not virtual: only an Msync is ever destroyed, as itself.  Without a
    // table pointer the state word leads the object.
    MsyncSync() = default;
    ~MsyncSync() = default;
    MsyncSync(const MsyncSync&) = delete;
    MsyncSync& operator=(const MsyncSync&) = delete;

    bool SyncSignaled() const { return (m_state.load() & kSignaledBit) != 0; }
    // Raises the flag and wakes whoever sleeps on it.
    void SyncNotifyAll();
    static void SignaledCallback(void* object);
    void SyncWait();
    // 0 once the flag is set (already set on entry included), 5 on time-out.
    uint32_t SyncWaitTimeout(uint64_t nanoseconds);

protected:
    // One word holds what a set, a reset and a registration must see of each
    // other, so that each changes and reads it in one atomic step (one full
    // barrier): the flag, whether anyone sleeps on it, the forced and linked
    // marks, the count of callbacks listed or taken by a delivery that has
    // not yet run them (25 bits), and the generation: the use the object is
    // in, the 32 bits from bit 29 with the lowest always read as 1, so that
    // it is never 0 (which a registration passes for "any use") and wraps
    // without a test; carries past bit 60 are not read.
    static constexpr uint64_t kSignaledBit = 1;
    static constexpr uint64_t kSleepersBit = 2;
    static constexpr uint64_t kForcedBit = 4;
    static constexpr uint64_t kLinkedBit = 8;
    static constexpr uint64_t kListedOne = 16;
    static constexpr uint64_t kListedMask = 0x1FFFFFF0ULL;
    static constexpr unsigned kGenerationShift = 29;
    // Steps of 2 in the generation read, the lowest bit being forced.
    static constexpr uint64_t kGenerationStep = 2ULL << kGenerationShift;

    static unsigned GenerationOf(uint64_t state) { return static_cast<unsigned>(state >> kGenerationShift) | 1U; }
    // Raises the flag unless the generation has moved on from generation;
    // wakes the sleepers it finds.
    void RaiseFlag(unsigned generation);
    void WakeSleepers();

    std::atomic<uint64_t> m_state{0};
    // Threads asleep on the flag, under m_syncMutex; the first one in
    // raises kSleepersBit and the last one out lowers it, both under the
    // mutex, so that a signal that finds the bit down has no one to wake and
    // one that finds it up passes through the mutex before notifying.
    uint32_t m_sleeperCount = 0;
    std::mutex m_syncMutex;
    std::condition_variable m_syncCond;
};

class Msync : public MsyncSync {
public:
    // Callback records come from the host allocator given, which must
    // outlive the object (its manager's).
    Msync(BaseDevice*& device, const Core::HostMemAllocator& hostAllocator);
    Msync(BaseDevice*& device, unsigned token, uint64_t word, const Core::HostMemAllocator& hostAllocator);
    ~Msync();
    Msync(const Msync&) = delete;
    Msync& operator=(const Msync&) = delete;

    bool Init(MsyncInitPara* para);
    bool InitSoft(MsyncInitPara* para);
    void Destroy();

    void RefMsyc();
    // Takes a reference only while someone still holds one: false once the
    // count has reached 0 and the object is on its way back to the pool.
    bool TryRefMsync();
    void DeRefMsync();

    bool IsSet();
    bool Set()
    {
        const uint64_t target = m_target;
        return Set(target);
    }
    bool Set(uint64_t value)
    {
        if (m_semaphore == nullptr) {
            return false;
        }
        SetWord(value);
        return true;
    }
    // Set of an object that has its word (a host event's msync).  Inline up
    // to the one atomic step that raises the flag: a set of an object
    // nobody has listed a callback on or sleeps on takes no lock and no
    // call.  The generation is read before the word is raised, so that a
    // reset that begins the next use meanwhile keeps the flag down.
    void SetWord(uint64_t value)
    {
        const uint64_t target = m_target;
        uint64_t state = m_state.load(std::memory_order_relaxed);
        const uint64_t begun = state;
        __atomic_store_n(m_semaphore, value, __ATOMIC_RELEASE);
        if (value < target) {
            return;
        }
        // Seen by a registration that counts itself after this (it then
        // reads the word raised), or seen here failing the exchange.  A flag
        // already up takes the long way too: the exchange raises the bit.
        if ((state & (kListedMask | kSleepersBit | kSignaledBit)) == 0 &&
            m_state.compare_exchange_strong(state, state + kSignaledBit, std::memory_order_seq_cst,
                                            std::memory_order_relaxed)) {
            return;
        }
        SetListed(GenerationOf(begun));
    }
    // Sets the word as the loss flow forces a pending object complete;
    // Forced tells so until the object is reset or handed out again.
    void SetNoCallback();
    bool Forced() const { return (m_state.load(std::memory_order_acquire) & kForcedBit) != 0; }
    // The word goes down, then the flag and the forced mark in the step that
    // moves the generation on; an object with callbacks listed (or a linked
    // fence) takes the locked way.
    bool Reset()
    {
        if (m_semaphore != nullptr) {
            __atomic_store_n(m_semaphore, 0, __ATOMIC_RELEASE);
        }
        ResetState();
        return true;
    }
    // Reset of an object that has its word.
    void ResetWord()
    {
        __atomic_store_n(m_semaphore, 0, __ATOMIC_RELEASE);
        ResetState();
    }
    uint32_t Wait(uint64_t nanoseconds);

    bool RegisterCallback(MsyncCallbackFunc fn, void* arg, bool once, unsigned generation);
    void UnRegisterAllCallbacks();
    // Takes back one listed callback of fn with arg, and its reference:
    // false when none is listed (it ran, a delivery has taken it, or a
    // reset dropped it).  The caller must hold a reference of its own.
    bool UnregisterCallback(MsyncCallbackFunc fn, void* arg);
    // True when callbacks are still to run and allowed accepts each.
    bool HasOnlyCallbacks(bool (*allowed)(MsyncCallbackFunc fn, void* arg));
    void SetCallbackOnce() { m_once = true; }
    void DoCallback();
    void SignaledHandle();
    // For a callback that wakes a thread which then waits for the flag:
    // fn(arg) runs once the delivery that runs the callback has raised the
    // flag (or found it was not its to raise), so that the woken thread
    // finds it up instead of waking only to sleep on it.  Outside a
    // delivery it runs at once.
    static void AfterSignal(MsyncCallbackFunc fn, void* arg);
    // Tests: called by a delivery after each batch of callbacks has run and
    // before it looks for more (null: none).  Process-wide.
    using DeliveryHook = void (*)(Msync* msync);
    static void SetDeliveryHook(DeliveryHook hook);

    int TriggerFence(Msync* other, bool flag);
    uint32_t WaitFence(int fd);
    uint32_t WaitFd(unsigned milliseconds);
    static int DupFd(int fd);
    void CloseFd();
    uint32_t SetHoldEnToken(ProtectFlag flag);
    uint32_t SetTopNotify();

    const char* GetBacktrace() const { return m_backtrace; }
    void SetBacktrace(const char* text);

    uint32_t GetToken() const { return m_token; }
    uint64_t GetTarget() const { return m_target; }
    void SetTarget(uint64_t target) { m_target = target; }
    uint64_t* GetSemaphore() const { return m_semaphore; }
    uint64_t GetSemAddress() const { return reinterpret_cast<uint64_t>(m_semaphore); }
    int GetFenceFd() const { return m_fenceFd; }
    unsigned GetGeneration() const { return GenerationOf(m_state.load(std::memory_order_acquire)); }
    int32_t GetRefCount() const { return m_refCount.load(); }
    Msync* GetLinked() const { return m_linked; }
    Mmngr::MemoryHandle& GetSemaphoreMemory() { return m_semMemory; }

private:
    struct Callback {
        MsyncCallbackFunc fn;
        void* arg;
        Callback* next;   // every listed record holds a reference until it ran
    };

    uint64_t LoadWord() const;
    // The state of the next use: flag and forced mark down, the generation
    // one on; the rest as it is.
    static uint64_t NextUse(uint64_t state) { return (state & ~(kSignaledBit | kForcedBit)) + kGenerationStep; }
    void ResetState()
    {
        uint64_t state = m_state.load(std::memory_order_relaxed);
        if ((state & (kListedMask | kLinkedBit)) == 0 &&
            m_state.compare_exchange_strong(state, NextUse(state), std::memory_order_seq_cst,
                                            std::memory_order_relaxed)) {
            return;
        }
        ResetListed();
    }
    // Set's part once callbacks are listed or someone sleeps on the flag
    // (or the exchange lost a race): generation is the use the set began in.
    void SetListed(unsigned generation);
    // Reset's part for an object with callbacks listed (or registering) or
    // a linked fence: under the callback mutex, dropping them.
    void ResetListed();
    // A callback record: one of the object's own while one is free, else
    // from the host allocator; DeleteCallback gives either back.
    Callback* NewCallback(MsyncCallbackFunc fn, void* arg);
    void DeleteCallback(Callback* node);
    Callback* DetachCallbacks();
    Callback* DetachCallbacksLocked();
    void ClearCallbacks(bool dropReferences);
    // Deletes the records of a detached list; dropReferences gives back the
    // reference each holds.
    void FreeCallbacks(Callback* list, bool dropReferences);

    static constexpr size_t kBacktraceSize = 256;
    // An msync rarely carries more than two callbacks at a time (a queue's
    // own msyncs one; a semaphore's payload one per pending wait): their
    // records live in the object, so that a submission takes no host memory
    // for them.
    static constexpr uint32_t kInlineCallbacks = 2;

    BaseDevice* m_device;
    const Core::HostMemAllocator& m_hostAllocator;
    Mmngr::MemoryHandle m_semMemory;
    uint64_t* m_semaphore = nullptr;
    uint64_t m_target = 0;
    uint32_t m_token = 0;
    char m_backtrace[kBacktraceSize] = {};
    int m_fenceFd = -1;
    // The reference of the open fence is still to be dropped.  Written
    // under m_fenceMutex; read without it first, so that a signal of an
    // msync that never had a fence takes no lock for it.
    std::atomic<bool> m_fenceRefHeld{false};
    bool m_check = false;
    std::recursive_mutex m_fenceMutex;
    std::mutex m_callbackMutex;
    Callback* m_callbacks = nullptr;
    Callback* m_callbacksTail = nullptr;
    Callback m_inlineCallbacks[kInlineCallbacks] = {};
    // Bit i: m_inlineCallbacks[i] is on a list.  Records are taken under
    // the callback mutex but given back outside it, after detaching.
    std::atomic<uint32_t> m_inlineUsed{0};
    // Set with kLinkedBit, under m_fenceMutex; cleared by a reset.
    Msync* m_linked = nullptr;
    // Deliveries running callbacks they took off the list; guarded by the
    // callback mutex.
    uint32_t m_running = 0;
    std::atomic<int32_t> m_refCount{0};
    MsyncReleaseFunc m_release = nullptr;
    void* m_releaseArg = nullptr;
    bool m_once = false;
};

}  // namespace Base

#endif
