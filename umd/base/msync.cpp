#include "umd/base/msync.h"

#include <fcntl.h>
#include <string.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "umd/basedev/base_device.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"

namespace Base {

namespace {
constexpr uint64_t kNsPerSecond = 1000000000ULL;
constexpr uint64_t kNsPerMs = 1000000ULL;
}  // namespace

// ---- CPU side ---------------------------------------------------------------

void MsyncSync::WakeSleepers()
{
    // A sleeper holds the mutex from raising the bit until it sleeps:
    // taking it here means it either saw the flag or sleeps already and
    // gets the notification.
    { std::lock_guard<std::mutex> guard(m_syncMutex); }
    m_syncCond.notify_all();
}

void MsyncSync::SyncNotifyAll()
{
    if ((m_state.fetch_or(kSignaledBit) & kSleepersBit) != 0) {
        WakeSleepers();
    }
}

void MsyncSync::RaiseFlag(unsigned generation)
{
    uint64_t state = m_state.load();
    while (GenerationOf(state) == generation) {
        if (m_state.compare_exchange_weak(state, state | kSignaledBit)) {
            if ((state & kSleepersBit) != 0) {
                WakeSleepers();
            }
            return;
        }
    }
}

void MsyncSync::SignaledCallback(void* object)
{
    static_cast<MsyncSync*>(object)->SyncNotifyAll();
}

namespace {

// Counts a sleeper in (under the mutex) for as long as it lives.
class Sleeper {
public:
    Sleeper(std::atomic<uint64_t>& state, uint32_t& count, uint64_t bit) : m_state(state), m_count(count), m_bit(bit)
    {
        if (m_count++ == 0) {
            m_state.fetch_or(m_bit);
        }
    }
    ~Sleeper()
    {
        if (--m_count == 0) {
            m_state.fetch_and(~m_bit);
        }
    }
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;

private:
    std::atomic<uint64_t>& m_state;
    uint32_t& m_count;
    uint64_t m_bit;
};

}  // namespace

void MsyncSync::SyncWait()
{
    if (SyncSignaled()) {
        return;
    }
    std::unique_lock<std::mutex> lock(m_syncMutex);
    Sleeper sleeper(m_state, m_sleeperCount, kSleepersBit);
    m_syncCond.wait(lock, [this] { return SyncSignaled(); });
}

uint32_t MsyncSync::SyncWaitTimeout(uint64_t nanoseconds)
{
    // An object signalled before the wait has completed: that is never a
    // time-out.
    if (SyncSignaled()) {
        return MSYNC_WAIT_SUCCESS;
    }
    std::unique_lock<std::mutex> lock(m_syncMutex);
    Sleeper sleeper(m_state, m_sleeperCount, kSleepersBit);
    uint32_t result = MSYNC_WAIT_TIMEOUT;
    uint64_t remaining = nanoseconds;
    if (SyncSignaled()) {
        result = MSYNC_WAIT_SUCCESS;
    }
    while (result != MSYNC_WAIT_SUCCESS && remaining != 0) {
        uint64_t slice = remaining < kNsPerSecond ? remaining : kNsPerSecond;
        auto start = std::chrono::steady_clock::now();
        auto deadline = start + std::chrono::nanoseconds(slice);
        if (m_syncCond.wait_until(lock, deadline, [this] { return SyncSignaled(); })) {
            result = MSYNC_WAIT_SUCCESS;
        }
        remaining -= slice;
    }
    return result;
}

// ---- the object -----------------------------------------------------------------

Msync::Msync(BaseDevice*& device, const Core::HostMemAllocator& hostAllocator)
    : m_device(device), m_hostAllocator(hostAllocator)
{
}

Msync::Msync(BaseDevice*& device, unsigned token, uint64_t word, const Core::HostMemAllocator& hostAllocator)
    : m_device(device), m_hostAllocator(hostAllocator), m_semaphore(reinterpret_cast<uint64_t*>(word)),
      m_token(token)
{
}

Msync::~Msync()
{
    SyncNotifyAll();
    ClearCallbacks(false);
    m_device = nullptr;
    m_linked = nullptr;
}

bool Msync::Init(MsyncInitPara* para)
{
    if (para == nullptr || para->semaphore == nullptr) {
        return false;
    }
    m_token = para->token;
    m_semaphore = para->semaphore;
    m_target = para->target;
    return InitSoft(para);
}

bool Msync::InitSoft(MsyncInitPara* para)
{
    m_fenceFd = -1;
    m_fenceRefHeld.store(false, std::memory_order_relaxed);
    m_state.fetch_and(~kForcedBit, std::memory_order_relaxed);
    // Run-callbacks-once belongs to one use of an object, not to the next.
    m_once = false;
    m_check = para->check;
    m_release = para->release;
    m_releaseArg = para->releaseArg;
    m_refCount.store(1);
    if (para->token != 0) {
        m_token = para->token;
    }
    return true;
}

void Msync::Destroy()
{
    DeRefMsync();
}

void Msync::RefMsyc()
{
    m_refCount.fetch_add(1);
}

bool Msync::TryRefMsync()
{
    int32_t count = m_refCount.load();
    while (count > 0) {
        if (m_refCount.compare_exchange_weak(count, count + 1)) {
            return true;
        }
    }
    return false;
}

void Msync::DeRefMsync()
{
    if (m_refCount.fetch_sub(1) != 1) {
        return;
    }
    if (m_linked != nullptr) {
        m_linked->DeRefMsync();
    }
    if (m_release != nullptr) {
        m_release(m_releaseArg, this);
    }
}

uint64_t Msync::LoadWord() const
{
    return __atomic_load_n(m_semaphore, __ATOMIC_ACQUIRE);
}

bool Msync::IsSet()
{
    return m_semaphore != nullptr && LoadWord() >= m_target;
}

void Msync::SetListed(unsigned generation)
{
    uint64_t state = m_state.load();
    while ((state & kListedMask) == 0) {
        // Nothing to run: raise the flag unless a reset has begun the next
        // use.  A registration that did not see the flag up has counted
        // itself by now, fails the exchange and is delivered below.
        if (GenerationOf(state) != generation) {
            return;
        }
        if (m_state.compare_exchange_weak(state, state | kSignaledBit)) {
            if ((state & kSleepersBit) != 0) {
                WakeSleepers();
            }
            return;
        }
    }
    SignaledHandle();
}

void Msync::SetNoCallback()
{
    m_state.fetch_or(kForcedBit, std::memory_order_release);
    if (m_semaphore != nullptr) {
        __atomic_store_n(m_semaphore, m_target, __ATOMIC_RELEASE);
    }
}

Msync::Callback* Msync::DetachCallbacks()
{
    std::lock_guard<std::mutex> guard(m_callbackMutex);
    return DetachCallbacksLocked();
}

Msync::Callback* Msync::DetachCallbacksLocked()
{
    Callback* list = m_callbacks;
    m_callbacks = nullptr;
    m_callbacksTail = nullptr;
    return list;
}

void Msync::ClearCallbacks(bool dropReferences)
{
    FreeCallbacks(DetachCallbacks(), dropReferences);
}

Msync::Callback* Msync::NewCallback(MsyncCallbackFunc fn, void* arg)
{
    uint32_t used = m_inlineUsed.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < kInlineCallbacks; ++i) {
        const uint32_t bit = 1U << i;
        while ((used & bit) == 0) {
            if (m_inlineUsed.compare_exchange_weak(used, used | bit, std::memory_order_acquire)) {
                m_inlineCallbacks[i] = Callback{fn, arg, nullptr};
                return &m_inlineCallbacks[i];
            }
        }
    }
    return m_hostAllocator.NewObject<Callback>(Callback{fn, arg, nullptr});
}

void Msync::DeleteCallback(Callback* node)
{
    for (uint32_t i = 0; i < kInlineCallbacks; ++i) {
        if (node == &m_inlineCallbacks[i]) {
            m_inlineUsed.fetch_and(~(1U << i), std::memory_order_release);
            return;
        }
    }
    m_hostAllocator.DeleteObject(node);
}

void Msync::FreeCallbacks(Callback* list, bool dropReferences)
{
    while (list != nullptr) {
        Callback* next = list->next;
        DeleteCallback(list);
        m_state.fetch_sub(kListedOne);
        if (dropReferences) {
            DeRefMsync();
        }
        list = next;
    }
}

void Msync::ResetListed()
{
    Callback* dropped = nullptr;
    {
        // Callbacks a delivery already took run all the same; those still
        // listed are dropped.  The flag and the generation change together,
        // so that a delivery that was running raises no flag for this use;
        // a registration waiting for the mutex finds the next use.
        std::lock_guard<std::mutex> guard(m_callbackMutex);
        dropped = DetachCallbacksLocked();
        m_linked = nullptr;
        uint64_t state = m_state.load();
        while (!m_state.compare_exchange_weak(state, NextUse(state) & ~kLinkedBit)) {
        }
    }
    // A callback that had not run still holds its reference: kept, the
    // object would never go back to its pool.  Given back last, since the
    // last one may be what releases the object.
    FreeCallbacks(dropped, true);
}

uint32_t Msync::Wait(uint64_t nanoseconds)
{
    if (SyncSignaled() && IsSet()) {
        return MSYNC_WAIT_SUCCESS;
    }
    if (m_fenceFd >= 0) {
        unsigned ms = nanoseconds == MSYNC_WAIT_FOREVER ? MSYNC_WAIT_FD_FOREVER
                      : nanoseconds / kNsPerMs >= MSYNC_WAIT_FD_FOREVER
                          ? MSYNC_WAIT_FD_FOREVER - 1
                          : static_cast<unsigned>(nanoseconds / kNsPerMs);
        return WaitFd(ms);
    }
    if (nanoseconds != MSYNC_WAIT_FOREVER) {
        return SyncWaitTimeout(nanoseconds);
    }
    SyncWait();
    return MSYNC_WAIT_SUCCESS;
}

bool Msync::RegisterCallback(MsyncCallbackFunc fn, void* arg, bool once, unsigned generation)
{
    if (fn == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> guard(m_callbackMutex);
    // Only registrations raise the count, all under this mutex: one that
    // would carry into the generation is refused as if memory had run out.
    if ((m_state.load(std::memory_order_relaxed) & kListedMask) == kListedMask) {
        return false;
    }
    // Counted in the same step that reads the flag and the generation, and
    // before the word is read: a Set whose exchange came first raised the
    // word before it (read below), one that comes later sees the count and
    // delivers this one.
    const uint64_t state = m_state.fetch_add(kListedOne);
    const auto refuse = [this](bool result) {
        m_state.fetch_sub(kListedOne);
        return result;
    };
    const bool signaled = (state & kSignaledBit) != 0;
    if (signaled && m_semaphore != nullptr && __atomic_load_n(m_semaphore, __ATOMIC_SEQ_CST) >= m_target) {
        return refuse(false);
    }
    if (generation != 0 && (generation != GenerationOf(state) || signaled)) {
        return refuse(false);
    }
    if (m_refCount.load() == 0) {
        return refuse(false);
    }
    if (once) {
        // One callback waiting to run is enough; no reference is taken for
        // the one not added.  Callbacks that already ran are off the list.
        if (m_callbacks != nullptr) {
            return refuse(true);
        }
    }
    Callback* node = NewCallback(fn, arg);
    if (node == nullptr) {
        return refuse(false);
    }
    m_refCount.fetch_add(1);
    if (m_callbacksTail != nullptr) {
        m_callbacksTail->next = node;
    } else {
        m_callbacks = node;
    }
    m_callbacksTail = node;
    return true;
}

bool Msync::HasOnlyCallbacks(bool (*allowed)(MsyncCallbackFunc fn, void* arg))
{
    std::lock_guard<std::mutex> guard(m_callbackMutex);
    bool any = false;
    for (Callback* cb = m_callbacks; cb != nullptr; cb = cb->next) {
        if (!allowed(cb->fn, cb->arg)) {
            return false;
        }
        any = true;
    }
    return any;
}

void Msync::UnRegisterAllCallbacks()
{
    ClearCallbacks(true);
}

bool Msync::UnregisterCallback(MsyncCallbackFunc fn, void* arg)
{
    Callback* found = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_callbackMutex);
        Callback* previous = nullptr;
        for (Callback* node = m_callbacks; node != nullptr; previous = node, node = node->next) {
            if (node->fn != fn || node->arg != arg) {
                continue;
            }
            (previous != nullptr ? previous->next : m_callbacks) = node->next;
            if (m_callbacksTail == node) {
                m_callbacksTail = previous;
            }
            found = node;
            break;
        }
    }
    if (found == nullptr) {
        return false;
    }
    DeleteCallback(found);
    m_state.fetch_sub(kListedOne);
    DeRefMsync();
    return true;
}

namespace {
std::atomic<Msync::DeliveryHook> g_deliveryHook{nullptr};
}  // namespace

void Msync::SetDeliveryHook(DeliveryHook hook)
{
    g_deliveryHook.store(hook);
}

namespace {

// What the callbacks of the delivery running on this thread asked to run
// once it is over (Msync::AfterSignal); deliveries nest when a callback
// signals another msync.
struct AfterSignalList {
    static constexpr uint32_t kSlots = 4;
    struct Item {
        MsyncCallbackFunc fn;
        void* arg;
    };
    Item items[kSlots];
    uint32_t count = 0;
    AfterSignalList* outer = nullptr;
};

thread_local AfterSignalList* t_afterSignal = nullptr;

// Held in a variable declared before the callback mutex's lock, so that
// what it keeps runs once the delivery has raised the flag and let go of
// the mutex.
class AfterSignalScope {
public:
    AfterSignalScope()
    {
        m_list.outer = t_afterSignal;
        t_afterSignal = &m_list;
    }
    ~AfterSignalScope()
    {
        t_afterSignal = m_list.outer;
        for (uint32_t i = 0; i < m_list.count; ++i) {
            m_list.items[i].fn(m_list.items[i].arg);
        }
    }
    AfterSignalScope(const AfterSignalScope&) = delete;
    AfterSignalScope& operator=(const AfterSignalScope&) = delete;

private:
    AfterSignalList m_list;
};

}  // namespace

void Msync::AfterSignal(MsyncCallbackFunc fn, void* arg)
{
    AfterSignalList* list = t_afterSignal;
    if (list == nullptr || list->count == AfterSignalList::kSlots) {
        fn(arg);
        return;
    }
    list->items[list->count++] = {fn, arg};
}

// Callbacks run outside the callback mutex: they free other msyncs and take
// the locks of their owners (a command-list pool's, a semaphore's), whose
// holders in turn reset msyncs; run under it, each such pair is a lock-order
// inversion.  A registration that arrives while a batch runs joins the list
// and is run by the next round; the flag goes up in the critical section
// that finds the list empty, so no registration is accepted once no round
// will come to run it.  The caller holds a reference for the whole delivery.
void Msync::SignaledHandle()
{
    // Opened before the first callback runs and closed after the lock is
    // let go; a delivery with no callback runs no code that could defer
    // work to it, and so leaves the thread's list alone.
    std::optional<AfterSignalScope> after;
    std::unique_lock<std::mutex> lock(m_callbackMutex);
    const unsigned generation = GetGeneration();
    for (;;) {
        Callback* batch = DetachCallbacksLocked();
        if (batch == nullptr) {
            // A delivery running on another thread raises the flag when
            // its batch is done; a reset since this one began wants none.
            if (m_running == 0) {
                RaiseFlag(generation);
            }
            return;
        }
        if (!after.has_value()) {
            after.emplace();
        }
        ++m_running;
        lock.unlock();
        while (batch != nullptr) {
            Callback* next = batch->next;
            const MsyncCallbackFunc fn = batch->fn;
            void* const arg = batch->arg;
            DeleteCallback(batch);
            fn(arg);
            m_state.fetch_sub(kListedOne);
            DeRefMsync();
            batch = next;
        }
        if (DeliveryHook hook = g_deliveryHook.load(std::memory_order_relaxed)) {
            hook(this);
        }
        lock.lock();
        --m_running;
    }
}

void Msync::DoCallback()
{
    if (m_check && !IsSet()) {
        return;
    }
    bool dropFenceReference = false;
    if (m_fenceRefHeld.load(std::memory_order_relaxed)) {
        std::lock_guard<std::recursive_mutex> guard(m_fenceMutex);
        if (m_fenceFd >= 0 && m_fenceRefHeld.load(std::memory_order_relaxed)) {
            m_fenceRefHeld.store(false, std::memory_order_relaxed);
            dropFenceReference = true;
        }
    }
    if (dropFenceReference) {
        DeRefMsync();
    }
    SignaledHandle();
}

int Msync::TriggerFence(Msync* other, bool flag)
{
    std::lock_guard<std::recursive_mutex> guard(m_fenceMutex);
    if (m_fenceFd >= 0) {
        return m_fenceFd;
    }
    if (m_device == nullptr) {
        return 1;
    }
    RefMsyc();
    // Raised before the kernel can signal this msync: a delivery that
    // reads it then waits for the lock and drops the reference taken
    // here; one that read it down ran wholly before the fence existed.
    m_fenceRefHeld.store(true, std::memory_order_relaxed);
    const auto fail = [this] {
        m_fenceRefHeld.store(false, std::memory_order_relaxed);
        DeRefMsync();
        return 1;
    };
    Kmd::FenceTrigger record;
    (void)memset_s(&record, sizeof(record), 0, sizeof(record));
    record.flag = flag ? 1 : 0;
    if (other != nullptr) {
        if (m_linked != nullptr) {
            return fail();
        }
        record.semAddress = other->GetSemAddress();
        record.target = other->GetTarget();
        record.otherToken = other->GetToken();
        record.token = m_token;
        if (m_device->BaseIoctlDevice(Kmd::CMD_FENCE_TRIGGER_CHAINED, &record) != 0) {
            return fail();
        }
        m_linked = other;
        m_state.fetch_or(kLinkedBit);
        other->RefMsyc();
    } else {
        record.semAddress = GetSemAddress();
        record.target = m_target;
        record.otherToken = m_token;
        record.token = Kmd::FENCE_NO_TOKEN;
        if (m_device->BaseIoctlDevice(Kmd::CMD_FENCE_TRIGGER, &record) != 0) {
            return fail();
        }
    }
    int32_t fd = 0;
    (void)memcpy_s(&fd, sizeof(fd), &record, sizeof(fd));
    m_fenceFd = fd;
    return fd;
}

uint32_t Msync::WaitFence(int fd)
{
    std::lock_guard<std::recursive_mutex> guard(m_fenceMutex);
    if (fd < 1 || m_fenceFd >= 0) {
        return MSYNC_WAIT_BAD_ARGUMENT;
    }
    if (m_device == nullptr) {
        return MSYNC_WAIT_FAILURE;
    }
    m_fenceFd = fd;
    m_fenceRefHeld.store(true, std::memory_order_relaxed);
    RefMsyc();
    Kmd::FenceWait record = {GetSemAddress(), m_target, m_token, fd};
    if (m_device->BaseIoctlDevice(Kmd::CMD_FENCE_WAIT, &record) != 0) {
        m_fenceRefHeld.store(false, std::memory_order_relaxed);
        DeRefMsync();
        m_fenceFd = -1;
        return MSYNC_WAIT_FAILURE;
    }
    return MSYNC_WAIT_SUCCESS;
}

uint32_t Msync::WaitFd(unsigned milliseconds)
{
    if (m_fenceFd < 0) {
        return MSYNC_WAIT_FAILURE;
    }
    struct pollfd pfd = {m_fenceFd, POLLIN, 0};
    struct timespec timeout = {static_cast<time_t>(milliseconds / 1000),
                               static_cast<long>((milliseconds % 1000) * kNsPerMs)};
    int ret = ppoll(&pfd, 1, milliseconds == MSYNC_WAIT_FD_FOREVER ? nullptr : &timeout, nullptr);
    if (ret <= 0) {
        return MSYNC_WAIT_TIMEOUT;
    }
    if ((pfd.revents & (POLLERR | POLLNVAL)) != 0) {
        return MSYNC_WAIT_ERROR;
    }
    if (m_semaphore != nullptr) {
        __atomic_store_n(m_semaphore, m_target, __ATOMIC_RELEASE);
    }
    return MSYNC_WAIT_SUCCESS;
}

int Msync::DupFd(int fd)
{
    return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

void Msync::CloseFd()
{
    if (m_fenceFd >= 0) {
        close(m_fenceFd);
    }
}

uint32_t Msync::SetHoldEnToken(ProtectFlag flag)
{
    if (m_device == nullptr) {
        return 1;
    }
    Kmd::TokenProtect record = {m_token, static_cast<uint32_t>(flag)};
    return m_device->BaseIoctlDevice(Kmd::CMD_TOKEN_PROTECT, &record) != 0 ? 1 : 0;
}

uint32_t Msync::SetTopNotify()
{
    Kmd::TopNotify record = {m_token};
    if (m_device == nullptr || m_device->BaseIoctlDevice(Kmd::CMD_TOP_NOTIFY, &record) != 0) {
        return LogFail(1, LOG_LEVEL_WARNING, LOG_MODULE_BASE, "%s set top notify error=%d.", "SetTopNotify", 1);
    }
    return 0;
}

void Msync::SetBacktrace(const char* text)
{
    if (text == nullptr) {
        m_backtrace[0] = '\0';
        return;
    }
    size_t length = strlen(text);
    if (length >= sizeof(m_backtrace)) {
        KREL_LOG_WARN(LOG_MODULE_BASE, "Msync %u backtrace of %zu characters cut to its first %zu.", m_token, length,
                      sizeof(m_backtrace) - 1);
    }
    if (strncpy_s(m_backtrace, sizeof(m_backtrace), text, sizeof(m_backtrace) - 1) != 0) {
        m_backtrace[0] = '\0';
    }
}

}  // namespace Base
