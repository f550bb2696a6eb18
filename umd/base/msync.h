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
    MsyncSync() = default;
    virtual ~MsyncSync() = default;

    bool SyncSignaled();
    // Nobody waits for the flag to go down: no wake-up to give, and no read
    // after it to order.  A registration racing Msync::Reset is told apart
    // by the generation stored after this (sequentially consistent), not by
    // the flag.
    void SyncReset() { m_signaled.store(false, std::memory_order_release); }
    void SyncNotifyAll();
    static void SignaledCallback(void* object);
    void SyncWait();
    // 0 once the flag is set (already set on entry included), 5 on time-out.
    uint32_t SyncWaitTimeout(uint64_t nanoseconds);

protected:
    // The flag is read and changed without the mutex: host set and reset
    // of an event, and every signal of an msync nobody sleeps on, take no
    // lock here.  A waiter counts itself before it looks at the flag, and a
    // signal that sees a waiter passes through the mutex before notifying,
    // so no wake-up is lost between a waiter's look and its sleep.
    std::atomic<bool> m_signaled{false};
    std::atomic<uint32_t> m_sleepers{0};
    std::mutex m_syncMutex;
    std::condition_variable m_syncCond;
};

class Msync : public MsyncSync {
public:
    // Callback records come from the host allocator given, which must
    // outlive the object (its manager's).
    Msync(BaseDevice*& device, const Core::HostMemAllocator& hostAllocator);
    Msync(BaseDevice*& device, unsigned token, uint64_t word, const Core::HostMemAllocator& hostAllocator);
    ~Msync() override;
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
    bool Set() { return Set(m_target); }
    bool Set(uint64_t value);
    // Sets the word as the loss flow forces a pending object complete;
    // Forced tells so until the object is reset or handed out again.
    void SetNoCallback();
    bool Forced() const { return m_forced.load(std::memory_order_acquire); }
    bool Reset();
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
    unsigned GetGeneration() const { return m_generation.load(std::memory_order_acquire); }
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
    // The flag goes down and the generation moves on to the next use.
    void AdvanceGeneration();
    // Reset's part for an object with callbacks listed (or registering):
    // under the callback mutex, dropping them; advanced tells whether the
    // generation has moved on already.
    void ResetListed(bool advanced);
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
    Msync* m_linked = nullptr;
    // Deliveries running callbacks they took off the list; guarded by the
    // callback mutex.
    uint32_t m_running = 0;
    std::atomic<int32_t> m_refCount{0};
    MsyncReleaseFunc m_release = nullptr;
    void* m_releaseArg = nullptr;
    bool m_once = false;
    std::atomic<unsigned> m_generation{1};
    // Callbacks listed or taken by a delivery that has not yet run them.
    // Changed under the callback mutex, read without it: a Set or Reset
    // that finds it 0 takes no lock.  Set raises the word before it reads
    // the count, RegisterCallback raises the count before it reads the flag
    // and the word (all sequentially consistent), so that one of the two
    // always sees the other.
    std::atomic<uint32_t> m_listed{0};
    // Its work was dropped by a loss, not done: the word was forced.
    std::atomic<bool> m_forced{false};
};

}  // namespace Base

#endif
