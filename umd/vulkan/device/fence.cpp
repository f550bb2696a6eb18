#include "umd/vulkan/device/fence.h"

#include <errno.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/queue.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/device/wq_sync.h"

namespace Core {

namespace {

constexpr uint32_t kMsyncOnSignal = 0;          // signalled whenever the kernel reports its token
constexpr uint32_t kMsyncOnWord = 1;            // signalled once its word reached the target
constexpr uint32_t kMsyncOnMemory = 2;          // on semaphore memory of its own, without a token

// Callback records outlive the fence that made them (they run when the GPU
// gets there), so they come from the default host allocation rather than
// from an allocator the application may have retired with the fence.
HostMemAllocator& RecordHost()
{
    static HostMemAllocator allocator;
    return allocator;
}

void WakeNow(void* argument)
{
    auto* link = static_cast<FenceWakeLink*>(argument);
    if (!HostWait::Wake(link->fd)) {
        const int error = errno;
        KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Fence callback write fd %d not success errno %d(%s).", link->fd, error,
                      strerror(error));
    }
    if (link->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // The fence let go of it first.
        close(link->fd);
        RecordHost().DeleteObject(link);
    }
}

// Runs on the thread that signals the payload.  A waiter woken by the
// descriptor goes on to wait for the payload's flag, which the delivery
// raises after its callbacks: the descriptor is written once it is up.
void WakeCallback(void* argument)
{
    Base::Msync::AfterSignal(&WakeNow, argument);
}

void ExportReleaseCallback(void* argument)
{
    auto* info = static_cast<ExportFenceCallBackInfo*>(argument);
    Base::MsyncManager::FreeMsyncCallback(info->msync);
    info->allocator->DeleteObject(info);
}

FenceInternal* InternalOf(VkFence handle)
{
    Fence* fence = ApiObjectCast<Fence*>(handle);
    return fence == nullptr ? nullptr : &fence->GetInternal();
}

}  // namespace

// ---- life ----------------------------------------------------------------------

template <typename Impl>
ErrorCode FenceCommon<Impl>::Init(Base::BaseContext& context, HostMemAllocator& allocator,
                                  const VkFenceCreateInfo& info)
{
    if (const auto* exportInfo = FindExtStruct<VkExportFenceCreateInfo>(info.pNext); exportInfo != nullptr) {
        const uint32_t types = exportInfo->handleTypes;
        if ((types & ~static_cast<uint32_t>(VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT)) != 0) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        m_exportHandleTypes = types;
    }
    return Impl::InitImpl(context, allocator, info);
}

template class FenceCommon<FenceInternal>;

ErrorCode Fence::Init(const Device& device, HostMemAllocator& allocator, const VkFenceCreateInfo& info)
{
    Base::BaseContext* context = device.GetBaseCtx();
    return context == nullptr ? EC_FAILURE : m_common.Init(*context, allocator, info);
}

ErrorCode FenceInternal::InitImpl(Base::BaseContext& context, HostMemAllocator& allocator,
                                  const VkFenceCreateInfo& info)
{
    m_context = &context;
    m_allocator = allocator;
    m_msync = nullptr;
    if ((info.flags & VK_FENCE_CREATE_SIGNALED_BIT) != 0) {
        m_msync = SyncManager::GetMsync(context, nullptr, kMsyncOnWord);
        if (m_msync == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        (void)m_msync->Set();
        m_armed.store(true, std::memory_order_release);
    }
    return EC_SUCCESS;
}

FenceInternal::~FenceInternal()
{
    DropPayload();
    CloseWakeFd();
    if (m_stateFd != -1) {
        close(m_stateFd);
    }
    if (m_link != nullptr) {
        RecordHost().DeleteObject(m_link);   // spare: CloseWakeFd let go of it
    }
}

void FenceInternal::DropPayload()
{
    if (m_msync == nullptr) {
        return;
    }
    if (m_imported) {
        m_msync->CloseFd();
    }
    // A payload still pending is reported by the kernel later: it stays
    // out of the pool until then, so that the report cannot reach the
    // token's next user.  The wake-up callback that kept it so far (when a
    // wait had armed one) is then taken back, and with it the descriptor.
    bool kept = Signalled();
    if (!kept) {
        m_msync->RefMsyc();   // for FreeItself to give back once it signals
        kept = SyncManager::FreeItself(*m_context, m_msync) == EC_SUCCESS;
        if (!kept) {
            m_msync->DeRefMsync();   // signalled meanwhile, or no memory: the callback stays
        }
    }
    if (kept) {
        DisarmWakeUp();
    }
    ReleasePayload();
}

void FenceInternal::ReleasePayload()
{
    // Out of the fence first: a wait on another thread takes a reference
    // on what it finds there, which must not be an object already back in
    // the pool.
    Base::Msync* payload = m_msync;
    ForgetPayload();
    SyncManager::ReleaseMsync(*m_context, payload, EC_SUCCESS);
}

void FenceInternal::ForgetPayload()
{
    std::lock_guard<std::mutex> guard(m_wakeMutex);
    m_msync = nullptr;
    m_dropped.store(false, std::memory_order_release);
    m_lostPayload.store(nullptr, std::memory_order_release);
    m_imported = false;
    m_wakeArmed = false;
    DrainStateFd();
}

int FenceInternal::LetGoWakeFd()
{
    const int fd = m_wakeFd;
    m_wakeFd = -1;
    m_wakeFdStale = false;
    if (!m_linkShared) {
        return fd;
    }
    m_linkShared = false;
    if (m_link->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        return fd;   // every callback has run: the link is spare again
    }
    m_link = nullptr;   // the last callback to run closes the descriptor and frees the link
    return -1;
}

bool FenceInternal::WakeFdUnheld() const
{
    return m_wakeFd >= 0 && (!m_linkShared || m_link->refs.load(std::memory_order_acquire) == 1);
}

int FenceInternal::KeepWakeFd()
{
    if (m_wakeFd < 0) {
        return LetGoWakeFd();
    }
    if (!WakeFdUnheld()) {
        // The delivery that signalled the payload still runs its wake-up,
        // whose write may come after any drain here.  Kept all the same:
        // by the next payload that callback has let go, and the descriptor
        // is drained then; a new one is taken only if it still holds it.
        m_wakeFdStale = true;
        return -1;
    }
    HostWait::Drain(m_wakeFd);
    m_wakeFdStale = false;
    return -1;
}

void FenceInternal::CloseWakeFd()
{
    int fd = -1;
    {
        std::lock_guard<std::mutex> guard(m_wakeMutex);
        fd = LetGoWakeFd();
        DrainStateFd();
    }
    if (fd != -1) {
        close(fd);
    }
}

void FenceInternal::DrainStateFd()
{
    // Without a payload again: a later wait must sleep on it, not find the
    // wake-up of a payload that has gone.
    if (m_stateFd != -1) {
        HostWait::Drain(m_stateFd);
    }
}

void FenceInternal::Publish(Base::Msync* msync, int wakeFd, bool imported)
{
    int old = -1;
    {
        std::lock_guard<std::mutex> guard(m_wakeMutex);
        if (wakeFd == kKeptWakeFd) {
            wakeFd = m_wakeFd;
        } else if (wakeFd == kOwnWakeFd) {
            // The kept descriptor where no callback of an earlier payload
            // can still write it (drained here when it replaces a payload
            // no reset let go of); else a new one, non-blocking so that a
            // reset drains it whether or not a wake-up was written, and the
            // old one goes as before.  Without a descriptor the waits still
            // end on their time-out.
            const bool unheld = WakeFdUnheld();
            if (unheld && (m_msync != nullptr || m_wakeFdStale)) {
                HostWait::Drain(m_wakeFd);
                m_wakeFdStale = false;
            }
            wakeFd = unheld ? m_wakeFd : eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        }
        if (m_wakeFd != wakeFd) {
            old = LetGoWakeFd();
        }
        if (m_msync != msync) {
            m_lostPayload.store(nullptr, std::memory_order_release);
        }
        m_msync = msync;
        m_wakeFd = wakeFd;
        m_imported = imported;
        m_armed.store(true, std::memory_order_release);
        m_wakeArmed = false;
        if (m_stateFd != -1 && !HostWait::Wake(m_stateFd)) {
            KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Fence payload wake fd %d not success errno %d.", m_stateFd, errno);
        }
    }
    if (old != -1) {
        close(old);
    }
}

// ---- status and signals ------------------------------------------------------------

ErrorCode FenceInternal::GetStatus()
{
    // Under the lock a reset or an export forgets the payload with: another
    // thread may give it back to the pool right after, and the flags that
    // tell what it is belong to it.
    std::lock_guard<std::mutex> guard(m_wakeMutex);
    return StatusLocked();
}

ErrorCode FenceInternal::StatusLocked()
{
    if (DroppedBare()) {
        return EC_DEVICE_LOST;
    }
    if (m_msync != nullptr && Completed(m_msync, m_imported)) {
        return m_dropped.load(std::memory_order_acquire) ? EC_DEVICE_LOST : EC_SUCCESS;
    }
    return EC_NOT_READY;
}

ErrorCode FenceInternal::GetWaitStatus()
{
    std::lock_guard<std::mutex> guard(m_wakeMutex);
    const ErrorCode status = StatusLocked();
    return status == EC_SUCCESS && LostPayload(m_msync) ? EC_DEVICE_LOST : status;
}

ErrorCode FenceInternal::Reset()
{
    m_dropped.store(false, std::memory_order_release);
    m_armed.store(false, std::memory_order_release);
    // The payload is read under the lock: the loss may complete the fence
    // from another thread meanwhile (a kept submission it drops), which
    // publishes a payload only where it finds none.
    Base::Msync* payload = nullptr;
    bool imported = false;
    bool pending = false;
    int fd = -1;
    {
        std::lock_guard<std::mutex> guard(m_wakeMutex);
        payload = m_msync;
        pending = payload != nullptr && !Signalled(payload);
        if (payload == nullptr) {
            fd = LetGoWakeFd();
            DrainStateFd();
        } else if (!pending) {
            // The common reset, after a wait: the payload's delivery has
            // taken every callback off its list (a wake-up still listed is
            // one a delivery is about to run, which then closes the
            // descriptor itself), so nothing is taken back and the fence
            // lets go of payload and descriptor in one step.
            imported = m_imported;
            m_msync = nullptr;
            m_lostPayload.store(nullptr, std::memory_order_release);
            m_imported = false;
            m_wakeArmed = false;
            fd = KeepWakeFd();
            DrainStateFd();
        }
    }
    if (pending) {
        // Still pending: its wake-up callback is taken back first.
        DropPayload();
        CloseWakeFd();
        return EC_SUCCESS;
    }
    if (payload != nullptr) {
        if (imported) {
            payload->CloseFd();
        }
        SyncManager::ReleaseMsync(*m_context, payload, EC_SUCCESS);
    }
    if (fd != -1) {
        close(fd);
    }
    return EC_SUCCESS;
}

ErrorCode FenceInternal::DeviceSignal(Base::TriQueue& queue)
{
    if (m_armed.load(std::memory_order_acquire)) {
        return EC_SUCCESS;
    }
    m_queue.store(&queue, std::memory_order_release);
    Base::Msync* msync = SyncManager::GetMsync(*m_context, &queue, kMsyncOnSignal);
    if (msync == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    const ErrorCode result =
        SyncManager::Set(*m_context, queue, SyncManager::GetAssembleSyncChannel(), msync->GetSemAddress(), true,
                         msync->GetTarget(), true, msync->GetToken(), 0);
    if (result != EC_SUCCESS) {
        SyncManager::ReleaseMsync(*m_context, msync, EC_SUCCESS);
        return result;
    }
    Publish(msync, kOwnWakeFd, false);
    return EC_SUCCESS;
}

ErrorCode FenceInternal::DeviceSignalAfterChannels(Base::TriQueue& queue, Base::Msync& gate)
{
    if (m_armed.load(std::memory_order_acquire)) {
        return EC_FAILURE;
    }
    // No retry here: the caller's path that waits for the pool to refill
    // runs instead.
    Base::Msync* msync = m_context->AllocMsync(kMsyncOnSignal, 0);
    if (msync == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // Listed before any entry names the payload.  Nothing can have
    // signalled a fresh msync, so only a full list refuses it.
    if (!msync->RegisterCallback(&SyncManagerInternal::ReleaseGateCallback, &gate, false, 0)) {
        SyncManager::ReleaseMsync(*m_context, msync, EC_SUCCESS);
        return EC_OUT_OF_HOST_MEMORY;
    }
    const ErrorCode result = SyncManager::GroupSetAndNotify(queue, SYNC_CHANNEL_ALL, msync->GetSemAddress(),
                                                           msync->GetTarget(), msync->GetToken());
    if (result != EC_SUCCESS) {
        // Nothing was written: no ring names it.
        (void)msync->UnregisterCallback(&SyncManagerInternal::ReleaseGateCallback, &gate);
        SyncManager::ReleaseMsync(*m_context, msync, EC_SUCCESS);
        return result;
    }
    m_queue.store(&queue, std::memory_order_release);
    Publish(msync, kOwnWakeFd, false);
    return EC_SUCCESS;
}

ErrorCode FenceInternal::WqSignal(Base::TriQueue& queue)
{
    Base::Msync* msync = SyncManager::GetMsync(*m_context, &queue, kMsyncOnSignal);
    if (msync == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    const ErrorCode result = WqSync::WqSignalMsync(queue, *msync, msync->GetTarget(), true);
    if (result != EC_SUCCESS) {
        SyncManager::ReleaseMsync(*m_context, msync, EC_SUCCESS);
        return result;
    }
    // A payload this one replaces would otherwise never be given back.
    DropPayload();
    Publish(msync, kOwnWakeFd, false);
    return EC_SUCCESS;
}

void FenceInternal::HostSignalInternal()
{
    HostSignalWith(kMsyncOnWord);
}

bool FenceInternal::HostSignalWith(uint32_t flags)
{
    // The loss completes a kept submission's fence on whichever thread
    // drops it: payload and descriptor are read under the lock that a reset
    // on the application's thread changes them with, and the payload is
    // held while it is set.
    Base::Msync* held = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_wakeMutex);
        held = m_msync;
        if (held != nullptr) {
            held->RefMsyc();
            m_armed.store(true, std::memory_order_release);
        }
    }
    if (held != nullptr) {
        (void)held->Set();
        m_context->FreeMsync(held);
        return true;
    }
    Base::Msync* msync = SyncManager::GetMsync(*m_context, nullptr, flags);
    if (msync == nullptr) {
        return LogFail(false, LOG_LEVEL_ERROR, LOG_MODULE_VK_QUEUE, "Signal fence failed internally, get null msync.");
    }
    (void)msync->Set();
    Publish(msync, kKeptWakeFd, false);
    return true;
}

void FenceInternal::CompleteDropped(Base::TriQueue& queue)
{
    m_queue.store(&queue, std::memory_order_release);   // published with the payload below
    m_dropped.store(true, std::memory_order_release);
    // A loss drops kept submissions on the completion thread, often while
    // the tokens the loss kept leave the pool empty: a payload on its own
    // semaphore memory needs no token, so the fence completes (and its
    // waiters hear of the loss) whatever the pool holds.
    if (HostSignalWith(kMsyncOnWord | kMsyncOnMemory)) {
        return;
    }
    // Nor any host memory: the flag set above is the fence's completion
    // then, which the waits and the status read under the lock; the waits
    // asleep on the fence without a payload are woken to read it.  A reset
    // clears it with the wake-up.
    std::lock_guard<std::mutex> guard(m_wakeMutex);
    m_armed.store(true, std::memory_order_release);
    if (m_stateFd != -1 && !HostWait::Wake(m_stateFd)) {
        KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Fence payload wake fd %d not success errno %d.", m_stateFd, errno);
    }
}

// ---- waits ---------------------------------------------------------------------

FenceInternal::WakeUp FenceInternal::ArmWakeUpLocked(Base::Msync* payload)
{
    if (m_wakeArmed) {
        return WakeUp::Armed;
    }
    if (m_wakeFd < 0) {
        // Only payloads set from the host have no wake-up descriptor, and
        // they are set before anyone can wait for them.
        return Signalled(payload) ? WakeUp::Signalled : WakeUp::Armed;
    }
    if (m_link == nullptr) {
        m_link = RecordHost().NewObject<FenceWakeLink>();
        if (m_link == nullptr) {
            return WakeUp::Armed;   // the wait still ends on its time-out
        }
    }
    if (!m_linkShared) {
        m_link->fd = m_wakeFd;
        m_link->refs.store(1, std::memory_order_relaxed);   // the fence's
        m_linkShared = true;
    }
    m_link->refs.fetch_add(1, std::memory_order_relaxed);
    if (!payload->RegisterCallback(&WakeCallback, m_link, false, 0)) {
        m_link->refs.fetch_sub(1, std::memory_order_relaxed);   // the fence's own stays
        return WakeUp::Signalled;
    }
    m_wakeArmed = true;
    return WakeUp::Armed;
}

void FenceInternal::DisarmWakeUp()
{
    std::lock_guard<std::mutex> guard(m_wakeMutex);
    if (!m_wakeArmed || !m_linkShared || m_msync == nullptr) {
        return;
    }
    // Not listed any more: it has run or is running, and lets go itself.
    if (m_msync->UnregisterCallback(&WakeCallback, m_link)) {
        m_link->refs.fetch_sub(1, std::memory_order_relaxed);   // the callback's; the fence's stays
        m_wakeArmed = false;
    }
}

bool FenceInternal::Holds(Base::Msync* payload)
{
    std::lock_guard<std::mutex> guard(m_wakeMutex);
    return m_msync == payload;
}

ErrorCode FenceInternal::WaitForFences(uint32_t count, const VkFence* fences, uint32_t waitAll, uint64_t timeoutNs,
                                       const HostWait::PollOps& ops)
{
    for (uint32_t i = 0; i < count; ++i) {
        if (fences[i] == VK_NULL_HANDLE) {
            return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_VK_QUEUE,
                           "The fence is nullptr, fenceIdx is %u.", i);
        }
    }
    if (count == 0) {
        return EC_SUCCESS;
    }
    if (SignalledAlready(count, fences, waitAll != 0)) {
        return EC_SUCCESS;
    }
    FenceInternal* first = InternalOf(fences[0]);
    // Every fence of one wait belongs to one device, so to one context: a
    // loss flow that runs from here on is one this wait must report.
    const uint64_t epoch = first->m_context->LossEpoch();
    // The poll set and what the wait keeps beside it, in one block: a wait
    // for several fences costs one allocation from the first fence's
    // allocator, not one per array.
    // Fences seen without a payload (late): one they got since is no
    // earlier than this wait, and a loss since then may have dropped its
    // work.  The payloads the wait looked at are held until it ends.
    static_assert(alignof(FenceInternal*) >= alignof(struct pollfd) && alignof(FenceInternal*) % alignof(bool) == 0 &&
                  alignof(Base::Msync*) == alignof(FenceInternal*));
    const uint64_t objectsOffset =
        Utils::Pow2U64RoundUp(uint64_t{count} * sizeof(struct pollfd), alignof(FenceInternal*));
    const uint64_t payloadsOffset = objectsOffset + uint64_t{count} * sizeof(FenceInternal*);
    const uint64_t flagsOffset = payloadsOffset + uint64_t{count} * sizeof(Base::Msync*);
    static_assert(sizeof(WakeUp) == 1);
    // A wait for one fence, the common case, keeps it on the stack.
    alignas(FenceInternal*) unsigned char single[sizeof(struct pollfd) + 2 * sizeof(FenceInternal*) + 3];
    static_assert(sizeof(struct pollfd) % alignof(FenceInternal*) == 0);
    void* block = count == 1 ? single
                             : first->m_allocator.Allocate(flagsOffset + 3 * uint64_t{count}, alignof(FenceInternal*));
    if (block == nullptr) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_VK_QUEUE, "Fail to contruct the fds.");
    }
    auto* bytes = static_cast<unsigned char*>(block);
    auto* entries = reinterpret_cast<struct pollfd*>(bytes);
    auto* objects = reinterpret_cast<FenceInternal**>(bytes + objectsOffset);
    auto* payloads = reinterpret_cast<Base::Msync**>(bytes + payloadsOffset);
    bool* late = reinterpret_cast<bool*>(bytes + flagsOffset);
    bool* imported = late + count;
    auto* wakeUps = reinterpret_cast<WakeUp*>(imported + count);
    for (uint32_t i = 0; i < count; ++i) {
        entries[i] = {-1, 0, 0};
        objects[i] = nullptr;
        payloads[i] = nullptr;
        late[i] = false;
        imported[i] = false;
        wakeUps[i] = WakeUp::Armed;
    }
    auto finish = [&](ErrorCode result) {
        for (uint32_t i = 0; i < count; ++i) {
            if (payloads[i] != nullptr) {
                objects[i]->m_context->FreeMsync(payloads[i]);
            }
        }
        if (block != single) {
            first->m_allocator.Free(block);
        }
        return result;
    };
    uint64_t remaining = timeoutNs;
    // Looks at the fences again whenever one that had no payload got one
    // (a submit, a host signal or an import on another thread), or was
    // completed without one, with what is left of the time-out.
    for (;;) {
        FenceInternal* droppedBare = nullptr;
        for (uint32_t i = 0; i < count; ++i) {
            FenceInternal& fence = *(objects[i] = InternalOf(fences[i]));
            std::lock_guard<std::mutex> guard(fence.m_wakeMutex);
            if (droppedBare == nullptr && fence.DroppedBare()) {
                droppedBare = &fence;
            }
            if (fence.m_msync == nullptr && fence.m_stateFd == -1) {
                // Made only here, as few fences are ever waited for without
                // a payload.
                fence.m_stateFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            }
            // A state descriptor marks a fence seen without a payload: only
            // its lock may tell more of it while the wait runs.
            entries[i] = {fence.m_msync == nullptr ? fence.m_stateFd : fence.m_wakeFd, POLLIN, 0};
            if (payloads[i] != fence.m_msync) {
                if (payloads[i] != nullptr) {
                    fence.m_context->FreeMsync(payloads[i]);
                }
                payloads[i] = fence.m_msync;
                if (payloads[i] != nullptr) {
                    payloads[i]->RefMsyc();
                }
            }
            imported[i] = fence.m_imported;
            late[i] = late[i] || payloads[i] == nullptr;
            if (payloads[i] != nullptr) {
                wakeUps[i] = fence.ArmWakeUpLocked(payloads[i]);
            }
        }
        if (droppedBare != nullptr) {
            // Complete, for work the loss dropped: a wait for it, or for all
            // of them, ends with the loss.
            if (waitAll != 0) {
                KREL_LOG_WARN(LOG_MODULE_CORE, "Gpu is reset when wait fences all. Recover queue error now.");
            } else {
                KREL_LOG_WARN(LOG_MODULE_CORE, "Gpu is reset when wait fences any. Recover queue error now.");
            }
            return finish(droppedBare->RecoverLost());
        }
        bool again = false;
        for (uint32_t i = 0; i < count && !again; ++i) {
            FenceInternal& fence = *objects[i];
            if (payloads[i] == nullptr) {
                if (waitAll == 0) {
                    continue;   // its state descriptor is polled with the others
                }
                // Nothing is queued to signal it, but the caller asked to
                // wait that long (a time-out answered at once would turn the
                // application's wait loop into a spin), and another thread
                // may still give it a payload.
                const ErrorCode polled = HostWait::PollOrFail(
                    &entries[i], 1, remaining, ops,
                    [&] {
                        KREL_LOG_ERROR(LOG_MODULE_VK_QUEUE,
                                       "The msync of the fence(fenceIdx:%u, fd:%d) is null and timeout(%llu).", i,
                                       -1, static_cast<unsigned long long>(timeoutNs));
                    },
                    [&](int result, int error) {
                        KREL_LOG_ERROR(LOG_MODULE_CORE,
                                       "Wait fence payload ppoll fail(fenceIndex:%u, fd:%d, return:%d, errno:%d).", i,
                                       entries[i].fd, result, error);
                    });
                if (polled != EC_SUCCESS) {
                    return finish(polled);
                }
                again = true;
                continue;
            }
            if (wakeUps[i] == WakeUp::Signalled && waitAll == 0) {
                // This one has signalled, unless the loss forced it.
                if (fence.LostPayload(payloads[i]) || (late[i] ? fence.LostSince(epoch) : fence.QueueLost())) {
                    KREL_LOG_WARN(LOG_MODULE_CORE, "Gpu is reset when wait fences any. Recover queue error now.");
                    return finish(fence.RecoverLost(payloads[i]));
                }
                return finish(EC_SUCCESS);
            }
        }
        if (again) {
            continue;
        }
        if (waitAll != 0) {
            for (uint32_t i = 0; i < count; ++i) {
                // Another waiter may have reset the queue already: the queue
                // no longer tells that the payload came from the loss.
                if (late[i] && Signalled(payloads[i]) && objects[i]->LostSince(epoch)) {
                    KREL_LOG_WARN(LOG_MODULE_CORE, "Gpu is reset when wait fences all. Recover queue error now.");
                    return finish(objects[i]->RecoverLost(payloads[i]));
                }
            }
            const ErrorCode result = WaitAll(objects, payloads, entries, count, remaining, epoch, ops, again);
            if (!again) {
                return finish(result);
            }
            continue;
        }
        const ErrorCode result =
            WaitAny(objects, payloads, imported, entries, count, remaining, epoch, ops, again);
        if (!again) {
            return finish(result);
        }
    }
}

bool FenceInternal::SignalledAlready(uint32_t count, const VkFence* fences, bool all)
{
    bool any = false;
    for (uint32_t i = 0; i < count; ++i) {
        FenceInternal& fence = *InternalOf(fences[i]);
        std::lock_guard<std::mutex> guard(fence.m_wakeMutex);
        Base::Msync* payload = fence.m_msync;
        if (fence.DroppedBare()) {
            return false;
        }
        const bool lost = payload != nullptr && (fence.QueueLost() || fence.LostPayload(payload));
        if (lost && Completed(payload, fence.m_imported)) {
            return false;   // the full path answers the loss
        }
        const bool signalled = payload != nullptr && !lost && Signalled(payload);
        if (all && !signalled) {
            return false;
        }
        any = any || signalled;
    }
    return any;
}

ErrorCode FenceInternal::RecoverLost(Base::Msync* payload)
{
    m_lostPayload.store(payload, std::memory_order_release);
    return RecoverLost();
}

ErrorCode FenceInternal::RecoverLost()
{
    Base::TriQueue* queue = m_queue.load(std::memory_order_acquire);
    return queue != nullptr ? SyncManager::RecoverError(*queue, *m_context) : EC_DEVICE_LOST;
}

ErrorCode FenceInternal::WaitAll(FenceInternal** fences, Base::Msync* const* payloads, struct pollfd* entries,
                                 uint32_t count, uint64_t& remaining, uint64_t epoch, const HostWait::PollOps& ops,
                                 bool& again)
{
    for (uint32_t i = 0; i < count; ++i) {
        FenceInternal& fence = *fences[i];
        if (Signalled(payloads[i])) {
            // Signalled before the wait, but by a loss: the work was
            // dropped, not done, also once its queue has been reset.
            if (fence.QueueLost() || fence.LostPayload(payloads[i])) {
                KREL_LOG_WARN(LOG_MODULE_CORE, "Gpu is reset when wait fences all. Recover queue error now.");
                return fence.RecoverLost(payloads[i]);
            }
        } else {
            const ErrorCode polled = HostWait::PollOrFail(
                &entries[i], 1, remaining, ops,
                [&] {
                    KREL_LOG_WARN(LOG_MODULE_CORE, "Wait fence all time out(timeout:%llu, fenceIndex:%u, fd:%d).",
                                  static_cast<unsigned long long>(remaining), i, entries[i].fd);
                },
                [&](int result, int error) {
                    KREL_LOG_ERROR(LOG_MODULE_CORE,
                                   "Wait fence all ppoll fail(timeout:%llu, fenceIndex:%u, fd:%d, return:%d, errno:%d).",
                                   static_cast<unsigned long long>(remaining), i, entries[i].fd, result, error);
                });
            if (polled != EC_SUCCESS) {
                return polled;
            }
            if (!Signalled(payloads[i]) && !fence.Holds(payloads[i])) {
                // An export on another thread took the payload, pending,
                // since the wait looked, and closed the descriptor: what
                // the poll saw is not the payload's doing (a closed or
                // reused number), and its flag may not go up before the
                // GPU gets there.
                again = true;
                return EC_TIMEOUT;
            }
            // The delivery writes the descriptor once it has raised the
            // flag; this only waits when another delivery of the payload
            // (a forced completion) raises it, or for what is left of the
            // budget after a stale wake-up: a finite wait never outlasts
            // its time-out.
            // Mostly up by the time the descriptor was written: then there
            // is no wait to time, and the clock is not read for it.
            uint32_t waited = Base::MSYNC_WAIT_SUCCESS;
            if (!payloads[i]->SyncSignaled()) {
                const uint64_t start = ops.now();
                waited = payloads[i]->SyncWaitTimeout(remaining);
                const uint64_t spent = ops.now() - start;
                remaining = spent < remaining ? remaining - spent : 0;
            }
            if (waited != Base::MSYNC_WAIT_SUCCESS) {
                KREL_LOG_WARN(LOG_MODULE_CORE, "Wait fence all time out(timeout:%llu, fenceIndex:%u, fd:%d).",
                              static_cast<unsigned long long>(remaining), i, entries[i].fd);
                return EC_TIMEOUT;
            }
            // A fence whose work was done before the wait counts as
            // signalled, fault or not; one that completed during it tells
            // the fault, also once another waiter has reset the queue.
            if (fence.LostSince(epoch) || fence.LostPayload(payloads[i])) {
                KREL_LOG_WARN(LOG_MODULE_CORE, "Gpu is reset when wait fences all. Recover queue error now.");
                return fence.RecoverLost(payloads[i]);
            }
        }
    }
    return EC_SUCCESS;
}

ErrorCode FenceInternal::WaitAny(FenceInternal** fences, Base::Msync* const* payloads, const bool* imported,
                                 struct pollfd* entries, uint32_t count, uint64_t& remaining, uint64_t epoch,
                                 const HostWait::PollOps& ops, bool& again)
{
    const ErrorCode polled = HostWait::PollOrFail(
        entries, count, remaining, ops,
        [&] {
            KREL_LOG_WARN(LOG_MODULE_CORE, "Want fence any time out(timeout:%llu, fenceCount:%u).",
                          static_cast<unsigned long long>(remaining), count);
        },
        [&](int result, int error) {
            KREL_LOG_ERROR(LOG_MODULE_CORE,
                           "Wait fence any ppoll fail(timeout:%llu, fenceCount:%u, return:%d, errno:%d).",
                           static_cast<unsigned long long>(remaining), count, result, error);
        });
    if (polled != EC_SUCCESS) {
        return polled;
    }
    auto completed = [&](uint32_t i) {
        return payloads[i] != nullptr && Completed(payloads[i], imported[i]);
    };
    bool woken = false;
    for (uint32_t i = 0; i < count && !woken; ++i) {
        // A descriptor readable although its payload has not completed is
        // the payload's own only while the fence still holds it: an export
        // on another thread closes it, and its number may be reused.
        woken = payloads[i] != nullptr && (entries[i].revents & POLLIN) != 0 &&
                (completed(i) || fences[i]->Holds(payloads[i]));
    }
    if (!woken) {
        // Only fences that had no payload were woken (they have one now),
        // or ones whose payload has gone.
        again = true;
        return EC_TIMEOUT;
    }
    for (uint32_t i = 0; i < count; ++i) {
        FenceInternal& fence = *fences[i];
        if (completed(i) && (fence.LostSince(epoch) || fence.LostPayload(payloads[i]))) {
            KREL_LOG_WARN(LOG_MODULE_CORE, "Gpu is reset when wait fences any. Recover queue error now.");
            return fence.RecoverLost(payloads[i]);
        }
    }
    return EC_SUCCESS;
}

// ---- sync files ------------------------------------------------------------------

ErrorCode FenceInternal::ExportFd(VkExternalFenceHandleTypeFlagBits, int* fd)
{
    if (m_keptBy.load(std::memory_order_acquire) != nullptr) {
        // The signal is pending, but only a queued one has a payload to
        // export (written by the completion thread, read here only after
        // the wait).  The wait is bounded: an application that would signal
        // what the kept submission waits for only after this call gets the
        // failure, not a hang.
        auto kept = [](const void* fence) {
            return static_cast<const FenceInternal*>(fence)->m_keptBy.load(std::memory_order_acquire) != nullptr;
        };
        if (!QueueInternal::WaitKeptQueued(QueueInternal::WaitIdleTimeoutNs(), kept, this)) {
            return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK_QUEUE,
                           "Export fence fail, its submission is still kept for later.");
        }
    }
    if (m_msync == nullptr || !m_armed.load(std::memory_order_acquire)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    const bool wasImported = m_imported;
    // A pending payload needs a sync file: everything it takes is had before
    // the fence lets go of anything, so that a failure leaves the fence as
    // it was, the wake-up a wait on another thread sleeps on included.
    Base::Msync* fresh = nullptr;
    ExportFenceCallBackInfo* payloadInfo = nullptr;
    if (!Completed(m_msync, wasImported)) {
        fresh = SyncManager::GetMsync(*m_context, nullptr, kMsyncOnSignal);
        if (fresh == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        auto* freshInfo = RecordHost().NewObject<ExportFenceCallBackInfo>(
            ExportFenceCallBackInfo{m_context, fresh, &RecordHost()});
        payloadInfo = RecordHost().NewObject<ExportFenceCallBackInfo>(
            ExportFenceCallBackInfo{m_context, m_msync, &RecordHost()});
        if (freshInfo == nullptr || payloadInfo == nullptr ||
            !fresh->RegisterCallback(&ExportReleaseCallback, freshInfo, false, 0)) {
            RecordHost().DeleteObject(freshInfo);
            RecordHost().DeleteObject(payloadInfo);
            SyncManager::ReleaseMsync(*m_context, fresh, EC_SUCCESS);
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    m_armed.store(false, std::memory_order_release);
    // The payload goes to the sync file: nothing of the fence may wait for
    // it to signal.
    DisarmWakeUp();
    {
        // Waits read the imported flag under the lock.
        std::lock_guard<std::mutex> guard(m_wakeMutex);
        m_imported = false;
        m_wakeArmed = false;
    }
    if (fresh == nullptr) {
        *fd = -1;
        if (wasImported) {
            m_msync->CloseFd();
        }
        ReleasePayload();
        CloseWakeFd();
        return EC_SUCCESS;
    }
    // The sync file signals with the payload (at once when it has signalled
    // since it was looked at); the kernel then reports the fresh msync's
    // token, whose callback frees it.
    *fd = fresh->TriggerFence(m_msync, false);
    // From here on only the callback frees the payload, once it signals:
    // out of the fence before, so that no wait takes it up afterwards.
    Base::Msync* payload = m_msync;
    ForgetPayload();
    if (!payload->RegisterCallback(&ExportReleaseCallback, payloadInfo, false, 0)) {
        SyncManager::ReleaseMsync(*m_context, payload, EC_SUCCESS);
        RecordHost().DeleteObject(payloadInfo);
    }
    CloseWakeFd();
    return EC_SUCCESS;
}

ErrorCode FenceInternal::ImportFd(int fd, uint32_t, VkExternalFenceHandleTypeFlagBits)
{
    Reset();
    // Built aside and published whole: a wait on another thread reads the
    // payload as soon as it is there.
    Base::Msync* msync = SyncManager::GetMsync(*m_context, nullptr, kMsyncOnSignal);
    if (msync == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    if (fd == -1) {
        (void)msync->Set();
        m_dropped.store(false, std::memory_order_release);
        Publish(msync, -1, true);
        return EC_SUCCESS;
    }
    const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        SyncManager::ReleaseMsync(*m_context, msync, EC_SUCCESS);
        return EC_OUT_OF_HOST_MEMORY;
    }
    // The kernel refuses what is not a sync file (a closed descriptor, a
    // plain file): the application's handle is wrong, not the host short.
    if (msync->WaitFence(fd) != Base::MSYNC_WAIT_SUCCESS) {
        SyncManager::ReleaseMsync(*m_context, msync, EC_SUCCESS);
        close(wakeFd);
        return EC_INVALID_EXTERNAL_HANDLE;
    }
    m_dropped.store(false, std::memory_order_release);
    Publish(msync, wakeFd, true);
    return EC_SUCCESS;
}

}  // namespace Core
