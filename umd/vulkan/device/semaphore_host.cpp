// What the host does with a semaphore: timeline signals and waits, the
// counter, the signal of image acquisition, and binary payloads shared as
// sync files.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/device/queue.h"
#include "umd/vulkan/device/semaphore.h"
#include "umd/vulkan/device/sync_manager.h"

namespace Core {

namespace {

constexpr uint32_t kMsyncOnSignal = 0;
constexpr uint32_t kMsyncOnMemory = 2;
constexpr int kImportedPollMs = 16;

HostMemAllocator& RecordHost()
{
    static HostMemAllocator allocator;
    return allocator;
}

void KeepAlive(void*) {}

void ExportReleaseCallback(void* argument)
{
    auto* info = static_cast<ExportSemCallBackInfo*>(argument);
    Base::MsyncManager::FreeMsyncCallback(info->msync);
    RecordHost().DeleteObject(info);
}

}  // namespace

// ---- host signals and the counter ------------------------------------------------------

ErrorCode SemaphoreInternal::HostSignal(uint64_t value)
{
    if (m_type != SEMAPHORE_TYPE_TIMELINE) {
        return EC_SUCCESS;
    }
    std::lock_guard<std::mutex> guard(m_hub->lock);
    // Compared and stored under the lock: two signals, or a signal and a
    // work-queue callback, never move the counter backwards.
    if (Word() >= value) {
        return EC_SUCCESS;
    }
    (void)AddPendingCallbacks(m_msync);
    __atomic_store_n(m_msync->GetSemaphore(), value, __ATOMIC_RELEASE);
    m_hub->WakeAll();
    m_msync->RefMsyc();
    m_msync->DoCallback();
    m_msync->DeRefMsync();
    return EC_SUCCESS;
}

ErrorCode SemaphoreInternal::HostSignal()
{
    if (m_msync == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    return HostSignal(m_msync->GetTarget());
}

void SemaphoreInternal::HostSignalInternal()
{
    Base::Msync* msync = m_msync;
    if (IsExportable()) {
        if (m_external == nullptr) {
            m_external = SyncManager::GetMsync(*m_context, nullptr, kMsyncOnMemory);
        }
        msync = m_external;
    }
    if (msync == nullptr) {
        return;
    }
    (void)msync->Set();
    m_pending = true;
    m_signalEpoch = kNoDeviceSignal;
}

ErrorCode SemaphoreInternal::GetPayloadValue(uint64_t* value)
{
    *value = Word();
    return EC_SUCCESS;
}

// ---- host waits -----------------------------------------------------------------------

void SemaphoreInternal::ReleaseFds(const SemaphoreWaitInfo& info, struct pollfd* entries, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        if (entries[i].fd == -1) {
            continue;
        }
        SemaphoreInternal& semaphore = info.semaphores[i]->GetInternal();
        {
            std::lock_guard<std::mutex> guard(semaphore.GetHostWaitLock());
            semaphore.EraseHostWaitFd(entries[i].fd);
        }
        close(entries[i].fd);
    }
}

bool SemaphoreInternal::RegisterHostWaitFd(struct pollfd& entry)
{
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    bool added = false;
    {
        std::lock_guard<std::mutex> guard(GetHostWaitLock());
        added = AppendHostWaitFd(fd);
    }
    if (!added) {
        close(fd);
        return false;
    }
    entry.fd = fd;
    return true;
}

ErrorCode SemaphoreInternal::HostWait(uint64_t timeoutNs, const SemaphoreWaitInfo& info, const HostWait::PollOps& ops)
{
    if (info.count == 0) {
        return EC_SUCCESS;
    }
    // Most host waits find their values reached already: those are
    // answered without an allocation or an eventfd per semaphore.  A lost
    // queue takes the full path, which reports it.
    uint32_t reached = 0;
    bool lost = false;
    for (uint32_t i = 0; i < info.count; ++i) {
        SemaphoreInternal& semaphore = info.semaphores[i]->GetInternal();
        lost = lost || semaphore.GpuFaultHappened();
        reached += semaphore.IsSignaled(&info.values[i]) ? 1U : 0U;
    }
    if (!lost && (info.waitAny ? reached != 0 : reached == info.count)) {
        return EC_SUCCESS;
    }
    HostMemAllocator* allocator = info.semaphores[0]->GetHostMemAllocator();
    auto* entries = allocator->NewArray<struct pollfd>(info.count);
    if (entries == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    for (uint32_t i = 0; i < info.count; ++i) {
        entries[i] = {-1, POLLIN, 0};
    }
    // A wait for any registers every semaphore before its first check, so
    // a signal between the check and the poll is not lost; a wait for all
    // registers each one only when it finds it short (HostWaitAll).
    for (uint32_t i = 0; info.waitAny && i < info.count; ++i) {
        if (!info.semaphores[i]->GetInternal().RegisterHostWaitFd(entries[i])) {
            ReleaseFds(info, entries, i);
            allocator->DeleteArray(entries, info.count);
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    uint64_t remaining = timeoutNs;
    const ErrorCode result = info.waitAny ? HostWaitAny(info, entries, remaining, ops)
                                          : HostWaitAll(info, entries, remaining, ops);
    ReleaseFds(info, entries, info.count);
    allocator->DeleteArray(entries, info.count);
    return result;
}

ErrorCode SemaphoreInternal::HostWaitAll(const SemaphoreWaitInfo& info, struct pollfd* entries, uint64_t& remaining,
                                         const HostWait::PollOps& ops)
{
    for (uint32_t i = 0; i < info.count; ++i) {
        SemaphoreInternal& semaphore = info.semaphores[i]->GetInternal();
        while (!semaphore.IsSignaled(&info.values[i])) {
            // Checked at every wake-up: a loss wakes the waiters of the
            // signals it dropped without the counter ever getting there.
            if (semaphore.SignalDropped(info.values[i])) {
                KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Gpu is reset when wait timeline all. Recover queue error now.");
                return semaphore.RecoverError();
            }
            if (entries[i].fd == -1) {
                // Registered, then checked again before the first poll, so
                // a signal that came in between is seen.
                if (!semaphore.RegisterHostWaitFd(entries[i])) {
                    return EC_OUT_OF_HOST_MEMORY;
                }
                continue;
            }
            const ErrorCode polled = HostWait::PollOrFail(
                &entries[i], 1, remaining, ops,
                [&] {
                    KREL_LOG_WARN(LOG_MODULE_CORE,
                                  "Wait timeline semaphore all time out(timeout:%llu, semIdx:%u, fd:%d).",
                                  static_cast<unsigned long long>(remaining), i, entries[i].fd);
                },
                [&](int result, int error) {
                    KREL_LOG_ERROR(LOG_MODULE_CORE,
                                   "Wait timeline semaphore all ppoll fail(timeout:%llu, semIdx:%u, fd:%d, return:%d, "
                                   "errno:%d).",
                                   static_cast<unsigned long long>(remaining), i, entries[i].fd, result, error);
                });
            if (polled != EC_SUCCESS) {
                return polled;
            }
            HostWait::Drain(entries[i].fd);
        }
        if (semaphore.GpuFaultHappened()) {
            KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Gpu is reset when wait timeline all. Recover queue error now.");
            return semaphore.RecoverError();
        }
    }
    return EC_SUCCESS;
}

ErrorCode SemaphoreInternal::HostWaitAny(const SemaphoreWaitInfo& info, struct pollfd* entries, uint64_t& remaining,
                                         const HostWait::PollOps& ops)
{
    for (;;) {
        for (uint32_t i = 0; i < info.count; ++i) {
            SemaphoreInternal& semaphore = info.semaphores[i]->GetInternal();
            if (semaphore.GpuFaultHappened()) {
                KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Gpu is reset when wait timeline any. Recover queue error now.");
                return semaphore.RecoverError();
            }
            HostWait::Drain(entries[i].fd);
            if (semaphore.IsSignaled(&info.values[i])) {
                return EC_SUCCESS;
            }
            if (semaphore.SignalDropped(info.values[i])) {
                KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Gpu is reset when wait timeline any. Recover queue error now.");
                return semaphore.RecoverError();
            }
        }
        const ErrorCode polled = HostWait::PollOrFail(
            entries, info.count, remaining, ops,
            [&] {
                KREL_LOG_WARN(LOG_MODULE_CORE, "Want timeline semaphore any time out(timeout:%llu).",
                              static_cast<unsigned long long>(remaining));
            },
            [&](int result, int error) {
                KREL_LOG_ERROR(LOG_MODULE_CORE,
                               "Wait timeline semaphore any ppoll fail(timeout:%llu, return:%d, errno:%d).",
                               static_cast<unsigned long long>(remaining), result, error);
            });
        if (polled != EC_SUCCESS) {
            return polled;
        }
    }
}

// ---- sync files -------------------------------------------------------------------------

ErrorCode SemaphoreInternal::ExportFd(int* fd, VkExternalSemaphoreHandleTypeFlagBits)
{
    // A binary signal still kept by a queue is pending but has no payload
    // yet: as a fence's, the export waits, bounded, until it is queued.
    // Every kept signal of it counts, on whichever queue: the last queue to
    // keep one (a relay's) need not be the one still holding one.
    if (m_type == SEMAPHORE_TYPE_BINARY && m_deferredSignals.load(std::memory_order_acquire) != 0) {
        auto kept = [](const void* semaphore) {
            return static_cast<const SemaphoreInternal*>(semaphore)->m_deferredSignals.load(
                       std::memory_order_acquire) != 0;
        };
        if (!QueueInternal::WaitKeptQueued(QueueInternal::WaitIdleTimeoutNs(), kept, this)) {
            return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK_QUEUE,
                           "Export semaphore fail, its signal is still kept for later.");
        }
    }
    if (m_external == nullptr || (!m_external->IsSet() && !m_pending)) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    const bool wasImported = m_imported;
    m_imported = false;
    m_importSource = FD_NOT_IMPORTED;
    m_pending = false;
    if (m_external->IsSet() && (wasImported || m_external->SyncSignaled())) {
        *fd = -1;
        if (wasImported) {
            m_external->CloseFd();
        }
        DropExternal();
        return EC_SUCCESS;
    }
    Base::Msync* fresh = SyncManager::GetMsync(*m_context, nullptr, kMsyncOnSignal);
    if (fresh == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    auto* freshInfo = RecordHost().NewObject<ExportSemCallBackInfo>(ExportSemCallBackInfo{m_context, fresh});
    if (freshInfo == nullptr) {
        SyncManager::ReleaseMsync(*m_context, fresh, EC_SUCCESS);
        return EC_OUT_OF_HOST_MEMORY;
    }
    if (!fresh->RegisterCallback(&ExportReleaseCallback, freshInfo, false, 0)) {
        RecordHost().DeleteObject(freshInfo);
        SyncManager::ReleaseMsync(*m_context, fresh, EC_SUCCESS);
        return EC_OUT_OF_HOST_MEMORY;
    }
    *fd = fresh->TriggerFence(m_external, false);
    auto* info = RecordHost().NewObject<ExportSemCallBackInfo>(ExportSemCallBackInfo{m_context, m_external});
    if (info == nullptr) {
        DropExternal();
        return EC_OUT_OF_HOST_MEMORY;
    }
    if (!m_external->RegisterCallback(&ExportReleaseCallback, info, false, 0)) {
        SyncManager::ReleaseMsync(*m_context, m_external, EC_SUCCESS);
        RecordHost().DeleteObject(info);
    }
    m_external = nullptr;   // the callbacks free it once it signals
    return EC_SUCCESS;
}

ErrorCode SemaphoreInternal::ImportFd(int fd, uint32_t, VkExternalSemaphoreHandleTypeFlagBits, FdImportedSource source)
{
    if (m_imported && m_external != nullptr) {
        m_external->CloseFd();
        DropExternal();
    }
    Base::Msync* external = SyncManager::GetMsync(*m_context, nullptr, kMsyncOnSignal);
    if (external == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // A payload this import replaces goes back now.
    DropExternal();
    m_external = external;
    m_external->SetCallbackOnce();
    (void)AddPendingCallbacks(m_external);
    if (fd == -1) {
        (void)m_external->Set();
    } else if (!m_external->RegisterCallback(&KeepAlive, nullptr, false, 0)) {
        m_external->UnRegisterAllCallbacks();
        DropExternal();
        return EC_OUT_OF_HOST_MEMORY;
    } else if (m_external->WaitFence(fd) != Base::MSYNC_WAIT_SUCCESS) {
        // The kernel refuses what is not a sync file (a closed descriptor,
        // a plain file): the application's handle is wrong, not the host
        // short.
        m_external->UnRegisterAllCallbacks();
        DropExternal();
        return EC_INVALID_EXTERNAL_HANDLE;
    }
    m_imported = true;
    m_pending = true;
    m_signalEpoch = kNoDeviceSignal;
    m_importSource = source;
    return EC_SUCCESS;
}

void SemaphoreInternal::DropExternal()
{
    if (m_external != nullptr) {
        SyncManager::ReleaseMsync(*m_context, m_external, EC_SUCCESS);
        m_external = nullptr;
    }
}

int SemaphoreInternal::GetImportedFd() const
{
    return m_external == nullptr ? -1 : m_external->GetFenceFd();
}

bool SemaphoreInternal::NeedPollImportedFd()
{
    const int fd = GetImportedFd();
    if (fd < 0 || m_importSource != FD_IMPORTED_BY_APP) {
        return false;
    }
    struct pollfd entry = {fd, POLLIN | POLLERR, 0};
    if (poll(&entry, 1, kImportedPollMs) <= 0) {
        return false;
    }
    ResetBinarySemaphore();
    return true;
}

void SemaphoreInternal::ResetBinarySemaphore()
{
    m_imported = false;
    m_pending = false;
    m_importSource = FD_NOT_IMPORTED;
    if (m_external != nullptr) {
        m_external->CloseFd();
        DropExternal();
    }
}

}  // namespace Core
