#include "umd/vulkan/device/semaphore.h"

#include <unistd.h>

#include "umd/utils/config/mdc_switches.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/device/wq_sync.h"

namespace Core {

namespace {

constexpr uint32_t kMsyncOnSignal = 0;     // a token msync
constexpr uint32_t kMsyncOnMemory = 2;     // an msync on its own semaphore memory

// Records and hubs that callbacks free may outlive the semaphore, so they
// come from the default host allocation rather than from an allocator that
// may be gone by then.
HostMemAllocator& RecordHost()
{
    static HostMemAllocator allocator;
    return allocator;
}

// Holds a reference on its msync until the msync signals.
void KeepAlive(void*) {}

void FreeSignalRecord(DeviceSignalCallbackInfo* info)
{
    if (info->wordOwner != nullptr) {
        info->wordOwner->DeRefMsync();
    }
    info->hub->Unref();
    RecordHost().DeleteObject(info);
}

void DeviceSignalCallback(void* argument)
{
    auto* info = static_cast<DeviceSignalCallbackInfo*>(argument);
    {
        std::lock_guard<std::mutex> guard(info->hub->lock);
        // The word only grows.
        if (info->address != nullptr && info->value > __atomic_load_n(info->address, __ATOMIC_ACQUIRE)) {
            __atomic_store_n(info->address, info->value, __ATOMIC_RELEASE);
        }
        info->hub->WakeAll();
        if (info->closeDescriptor) {
            info->msync->CloseFd();
        }
        if (info->freeMsync) {
            Base::MsyncManager::FreeMsyncCallback(info->msync);
        }
    }
    FreeSignalRecord(info);
}

void TempResetCallback(void* argument)
{
    auto* info = static_cast<TempResetCallBackInfo*>(argument);
    Base::MsyncManager::FreeMsyncCallback(info->reset);
    if (info->checkpoint != nullptr) {
        Base::MsyncManager::FreeMsyncCallback(info->checkpoint);
    }
    if (info->formerExternal != nullptr) {
        info->formerExternal->CloseFd();
        Base::MsyncManager::FreeMsyncCallback(info->formerExternal);
    }
    RecordHost().DeleteObject(info);
}

}  // namespace

// ---- host waiters -----------------------------------------------------------------

HostWaitHub* HostWaitHub::Make()
{
    return RecordHost().NewObject<HostWaitHub>(RecordHost());
}

void HostWaitHub::Unref()
{
    if (refs.fetch_sub(1) == 1) {
        RecordHost().DeleteObject(this);
    }
}

void HostWaitHub::WakeAll()
{
    for (auto it = fds.Begin(); it != fds.End(); ++it) {
        if (!HostWait::Wake(*it)) {
            KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Semaphore callback write fd not success.");
        }
    }
}

bool SemaphoreInternal::AppendHostWaitFd(int& fd)
{
    return m_hub->fds.PushBack(fd);
}

void SemaphoreInternal::EraseHostWaitFd(int fd)
{
    for (auto it = m_hub->fds.Begin(); it != m_hub->fds.End(); ++it) {
        if (*it == fd) {
            m_hub->fds.Erase(it);
            return;
        }
    }
}

size_t SemaphoreInternal::HostWaitFdCount()
{
    std::lock_guard<std::mutex> guard(m_hub->lock);
    size_t count = 0;
    for (auto it = m_hub->fds.Begin(); it != m_hub->fds.End(); ++it) {
        ++count;
    }
    return count;
}

// ---- life ---------------------------------------------------------------------

SemaphoreInternal::SemaphoreInternal(Base::BaseContext* context, HostMemAllocator* allocator)
    : m_context(context), m_allocator(allocator), m_pendingCallbacks(*allocator)
{
}

template <typename Impl>
ErrorCode SemaphoreCommon<Impl>::Init(const SemaphoreInitInfo& info)
{
    this->m_type = info.type;
    this->m_initialValue = info.initialValue;
    this->m_exportHandleTypes = info.exportHandleTypes;
    return Impl::InitImpl(info);
}

template class SemaphoreCommon<SemaphoreInternal>;

ErrorCode SemaphoreInternal::InitImpl(const SemaphoreInitInfo&)
{
    m_hub = HostWaitHub::Make();
    if (m_hub == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    m_msync = SyncManager::GetMsync(*m_context, nullptr, kMsyncOnMemory);
    if (m_msync == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    if (m_type == SEMAPHORE_TYPE_TIMELINE) {
        __atomic_store_n(m_msync->GetSemaphore(), m_initialValue, __ATOMIC_RELEASE);
    }
    return EC_SUCCESS;
}

SemaphoreInternal::~SemaphoreInternal()
{
    if (IsNativeSemaphoreType(m_type)) {
        m_pendingCallbacks.Clear();
        if (m_external != nullptr) {
            if (m_imported) {
                m_external->CloseFd();
            }
            SyncManager::ReleaseMsync(*m_context, m_external, EC_SUCCESS);
            m_external = nullptr;
        }
        if (m_msync != nullptr) {
            SyncManager::ReleaseMsync(*m_context, m_msync, EC_SUCCESS);
            m_msync = nullptr;
        }
    }
    if (m_hub != nullptr) {
        m_hub->Unref();
    }
}

uint64_t SemaphoreInternal::Word() const
{
    return __atomic_load_n(m_msync->GetSemaphore(), __ATOMIC_ACQUIRE);
}

Base::Msync* SemaphoreInternal::FreshMsync(Base::TriQueue* queue)
{
    return SyncManager::GetMsync(*m_context, queue, kMsyncOnSignal);
}

bool SemaphoreInternal::IsSignaled(const uint64_t* value)
{
    return value != nullptr ? Word() >= *value : m_msync->IsSet();
}

bool SemaphoreInternal::GpuFaultHappened() const
{
    Base::TriQueue* queue = m_lastQueue.load();
    return queue != nullptr && queue->IsLost();
}

void SemaphoreInternal::NoteOwedSignal(uint64_t value, uint64_t epoch)
{
    std::lock_guard<std::mutex> guard(m_hub->lock);
    if (epoch < m_owedEpoch) {
        // Queued before a loss that a later signal has already seen.
        m_droppedValue = m_droppedValue > value ? m_droppedValue : value;
        return;
    }
    if (m_owedEpoch != epoch) {
        m_droppedValue = m_droppedValue > m_owedValue ? m_droppedValue : m_owedValue;
        m_owedValue = 0;
        m_owedEpoch = epoch;
    }
    if (value > m_owedValue) {
        m_owedValue = value;
    }
}

void SemaphoreInternal::NoteDeferredSignal(uint64_t value)
{
    if (m_type == SEMAPHORE_TYPE_TIMELINE) {
        NoteOwedSignal(value, m_context->LossEpoch());
    } else if (m_type == SEMAPHORE_TYPE_BINARY) {
        m_deferredSignals.fetch_add(1, std::memory_order_acq_rel);
    }
}

void SemaphoreInternal::ClearDeferredSignal()
{
    // A queue may keep a signal, a wait and another signal: the first one
    // queued leaves the semaphore still owed by the second.
    if (m_type == SEMAPHORE_TYPE_BINARY) {
        m_deferredSignals.fetch_sub(1, std::memory_order_acq_rel);
    }
}

bool SemaphoreInternal::SignalDropped(uint64_t value)
{
    // The counter is not read here: the caller has found it below value.
    // A signal queued before a loss counts as dropped even if a ring not
    // yet reset writes the counter later: that write comes after the
    // forced notification and wakes nobody.
    if (m_type != SEMAPHORE_TYPE_TIMELINE) {
        return false;
    }
    const uint64_t epoch = m_context->LossEpoch();
    std::lock_guard<std::mutex> guard(m_hub->lock);
    return SignalDroppedLocked(value, epoch);
}

bool SemaphoreInternal::SignalDroppedLocked(uint64_t value, uint64_t epoch) const
{
    if (m_owedEpoch == epoch) {
        // Still owed by a signal queued since the last loss.
        return value <= m_droppedValue && value > m_owedValue;
    }
    return value <= m_droppedValue || value <= m_owedValue;
}

bool SemaphoreInternal::BinarySignalDropped(Base::Msync& awaited)
{
    // A payload already written came before the loss; one not yet written
    // counts as dropped even if a ring not yet reset writes it later, as a
    // timeline signal's does.
    return m_signalEpoch != kNoDeviceSignal && m_signalEpoch != m_context->LossEpoch() && !awaited.IsSet();
}

void SemaphoreInternal::DropSignal(uint64_t value)
{
    if (m_type != SEMAPHORE_TYPE_TIMELINE) {
        return;
    }
    uint64_t held = 0;
    {
        std::lock_guard<std::mutex> guard(m_hub->lock);
        m_droppedValue = m_droppedValue > value ? m_droppedValue : value;
        // Signal values only grow: an owed value no larger than this one is
        // owed by the refused submission itself.
        if (m_owedValue <= value) {
            m_owedValue = 0;
        }
        if (m_waitEpoch == m_context->LossEpoch() && m_queuedWaitValue <= value) {
            held = m_queuedWaitValue;
            m_queuedWaitValue = 0;
        }
        m_hub->WakeAll();
    }
    // The highest wait queued is the one a later signal would release with
    // the rest: dropped, it and every lower one wait for ever.  No ring can
    // take back a wait the kernel may be reading, so the loss flow ends
    // them all, as it does the waits of a loss the kernel reports.
    if (held != 0 && Word() < held) {
        KREL_LOG_ERROR(LOG_MODULE_VK_QUEUE, "Timeline value %llu a queued wait needs was dropped, device lost.",
                       static_cast<unsigned long long>(held));
        (void)Base::MsyncManager::MsyncDoErrFlow(m_context);
    }
}

ErrorCode SemaphoreInternal::RecoverError()
{
    Base::TriQueue* queue = m_lastQueue.load();
    return queue == nullptr ? EC_DEVICE_LOST : SyncManager::RecoverError(*queue, *m_context);
}

// ---- callbacks ------------------------------------------------------------------

ErrorCode AddCallbacksToMsync(Base::Msync* msync, PendingCallbackList* list)
{
    ErrorCode result = EC_SUCCESS;
    for (auto it = list->Begin(); it != list->End(); ++it) {
        if (!msync->RegisterCallback((*it).fn, (*it).data, false, 0)) {
            result = EC_OUT_OF_HOST_MEMORY;
            break;
        }
    }
    list->Clear();
    return result;
}

ErrorCode SemaphoreInternal::AddPendingCallbacks(Base::Msync* msync)
{
    return AddCallbacksToMsync(msync, &m_pendingCallbacks);
}

ErrorCode SemaphoreInternal::RegisterCallback(SemaphoreCallback fn, void* data, bool front)
{
    // A signalled binary payload has nothing more to report.  A timeline's
    // counter is not measured against its payload msync's own target, which
    // has nothing to do with the values signalled: its callbacks wait for
    // the next signal.
    if (m_type != SEMAPHORE_TYPE_TIMELINE && m_msync->IsSet()) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    if (m_external != nullptr) {
        return m_external->RegisterCallback(fn, data, false, 0) ? EC_SUCCESS : EC_OUT_OF_HOST_MEMORY;
    }
    const SemaphorePendingCallback entry = {fn, data};
    const bool added = front ? m_pendingCallbacks.PushFront(entry) : m_pendingCallbacks.PushBack(entry);
    return added ? EC_SUCCESS : EC_OUT_OF_HOST_MEMORY;
}

void SemaphoreInternal::MovePendingCallbacks(Base::Msync* msync)
{
    for (auto it = m_pendingCallbacks.Begin(); it != m_pendingCallbacks.End(); ++it) {
        if (msync == nullptr || !msync->RegisterCallback((*it).fn, (*it).data, false, 0)) {
            (*it).fn((*it).data);   // that signal has landed already
        }
    }
    m_pendingCallbacks.Clear();
}

bool SemaphoreInternal::IsWakeOnlyCallback(Base::MsyncCallbackFunc fn, void* arg)
{
    if (fn != &DeviceSignalCallback) {
        return false;
    }
    const auto* info = static_cast<const DeviceSignalCallbackInfo*>(arg);
    return info->address == nullptr && !info->closeDescriptor;
}

bool SemaphoreInternal::UnregisterCallback(SemaphoreCallback fn, void* data)
{
    for (auto it = m_pendingCallbacks.Begin(); it != m_pendingCallbacks.End(); ++it) {
        if ((*it).fn == fn && (*it).data == data) {
            m_pendingCallbacks.Erase(it);
            return true;
        }
    }
    return false;
}

ErrorCode SemaphoreInternal::RegisterDeviceSignalCb(uint64_t* address, uint64_t value, Base::Msync* msync,
                                                    bool closeDescriptor, bool freeMsync)
{
    auto* info = RecordHost().NewObject<DeviceSignalCallbackInfo>(DeviceSignalCallbackInfo{
        m_hub, address, address != nullptr ? m_msync : nullptr, value, m_context, msync, closeDescriptor, freeMsync});
    if (info == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    m_hub->Ref();
    if (info->wordOwner != nullptr) {
        info->wordOwner->RefMsyc();
    }
    if (!msync->RegisterCallback(&DeviceSignalCallback, info, false, 0)) {
        FreeSignalRecord(info);
        return EC_OUT_OF_HOST_MEMORY;
    }
    m_signalRecord = info;
    return EC_SUCCESS;
}

void SemaphoreInternal::AbandonTimelineSignal(Base::TriQueue& queue, ErrorCode result, uint64_t value)
{
    if (result == EC_DEVICE_LOST) {
        // A group write may have gone in before its notification failed:
        // the counter can still get there with no one told, so a wait for
        // this value ends in the loss instead.
        std::lock_guard<std::mutex> guard(m_hub->lock);
        m_droppedValue = m_droppedValue > value ? m_droppedValue : value;
        m_hub->WakeAll();
    }
    // Nothing will signal the msync: kept, its callback would hold it, the
    // record and the waiters' hub for good.  A loss flow may have run it.
    if (SyncManager::TakeBackCallback(queue, *m_context, *m_timelineSignal, &DeviceSignalCallback, m_signalRecord,
                                      result)) {
        FreeSignalRecord(m_signalRecord);
        m_context->FreeMsync(m_timelineSignal);
    }
    m_signalRecord = nullptr;
}

// ---- device signals -----------------------------------------------------------------

ErrorCode SemaphoreInternal::DeviceSignal(Base::TriQueue& queue, uint64_t value)
{
    return DeviceSignal(queue, value, SyncManager::GetAssembleSyncChannel());
}

ErrorCode SemaphoreInternal::DeviceSignal(uint64_t stageMask, Base::TriQueue& queue)
{
    return DeviceSignal(queue, m_msync->GetTarget(), SyncManager::VulkanStageMaskToSyncChannelMask(stageMask, false));
}

ErrorCode SemaphoreInternal::DeviceSignal(Base::TriQueue& queue, uint64_t value, uint32_t channelMask)
{
    if (m_type == SEMAPHORE_TYPE_TIMELINE) {
        return DeviceSignalTimeline(queue, value, channelMask);
    }
    if (m_type == SEMAPHORE_TYPE_BINARY) {
        return DeviceSignalBinary(queue, channelMask);
    }
    return EC_FAILURE;
}

ErrorCode SemaphoreInternal::DeviceSignalBinary(Base::TriQueue& queue, uint32_t channelMask)
{
    Base::Msync* msync = m_msync;
    bool notify = false;
    uint32_t token = 0;
    if (IsExportable()) {
        if (m_pending) {
            notify = true;
        } else {
            if (m_external == nullptr) {
                Base::Msync* external = FreshMsync(&queue);
                if (external == nullptr) {
                    return EC_OUT_OF_HOST_MEMORY;
                }
                external->SetCallbackOnce();
                if (AddPendingCallbacks(external) != EC_SUCCESS) {
                    SyncManager::ReleaseMsync(*m_context, external, EC_SUCCESS);
                    return EC_OUT_OF_HOST_MEMORY;
                }
                m_external = external;
            }
            msync = m_external;
            notify = true;
            token = m_external->GetToken();
            m_imported = false;
            m_importSource = FD_NOT_IMPORTED;
            (void)m_external->RegisterCallback(&KeepAlive, nullptr, false, 0);
        }
    }
    // A payload written without notification never tells anyone: callbacks
    // waiting for this signal ride on a token msync that the write reports.
    Base::Msync* carrier = nullptr;
    if (!IsExportable() && !m_pendingCallbacks.Empty()) {
        carrier = FreshMsync(&queue);
        if (carrier == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        notify = true;
        token = carrier->GetToken();
    }
    // Read before the signal is queued, as a timeline signal's epoch.
    const uint64_t epoch = m_context->LossEpochDone();
    const ErrorCode result = SyncManager::Set(*m_context, queue, channelMask, msync->GetSemAddress(), true,
                                              msync->GetTarget(), notify, token, 0);
    if (result == EC_SUCCESS) {
        m_pending = true;
        m_signalEpoch = epoch;
    }
    if (carrier != nullptr) {
        if (result == EC_SUCCESS) {
            MovePendingCallbacks(carrier);
        }
        if (result != EC_SUCCESS || SyncManager::FreeItself(*m_context, carrier) != EC_SUCCESS) {
            m_context->FreeMsync(carrier);
        }
    }
    return result;
}

ErrorCode SemaphoreInternal::DeviceSignalTimeline(Base::TriQueue& queue, uint64_t value, uint32_t channelMask)
{
    m_lastQueue.store(&queue);
    if (Word() >= value) {
        MovePendingCallbacks(nullptr);   // nothing to queue: this signal is here already
        return EC_SUCCESS;
    }
    m_timelineSignal = FreshMsync(&queue);
    if (m_timelineSignal == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    ErrorCode result = RegisterDeviceSignalCb(nullptr, 0, m_timelineSignal, false, true);
    if (result != EC_SUCCESS) {
        SyncManager::ReleaseMsync(*m_context, m_timelineSignal, EC_SUCCESS);
        m_timelineSignal = nullptr;
        return result;
    }
    // Read before the signal is queued: a loss flow that starts after it
    // may force the notification before the ring writes the counter, and
    // that write then wakes nobody.  A flow still walking counts as a loss
    // after the signal too.
    const uint64_t epoch = m_context->LossEpochDone();
    result = SyncManager::Set(*m_context, queue, channelMask, m_msync->GetSemAddress(), true, value, true,
                              m_timelineSignal->GetToken(), 0);
    if (result != EC_SUCCESS) {
        AbandonTimelineSignal(queue, result, value);
    } else {
        NoteOwedSignal(value, epoch);
        MovePendingCallbacks(m_timelineSignal);
    }
    m_signalRecord = nullptr;
    m_timelineSignal = nullptr;
    return result;
}

// ---- device waits --------------------------------------------------------------------

ErrorCode SemaphoreInternal::DeviceWait(Base::TriQueue& queue, uint64_t stageMask)
{
    return DeviceWait(queue, stageMask, m_msync->GetTarget());
}

ErrorCode SemaphoreInternal::DeviceWait(Base::TriQueue& queue, uint64_t stageMask, uint64_t value)
{
    const uint32_t channelMask = SyncManager::VulkanStageMaskToSyncChannelMask(stageMask, true);
    if (m_type == SEMAPHORE_TYPE_BINARY) {
        return DeviceWaitBinary(queue, channelMask);
    }
    if (m_type != SEMAPHORE_TYPE_TIMELINE) {
        return EC_FAILURE;
    }
    // The counter itself decides, not the payload msync's own target, which
    // has nothing to do with the values the application signals.
    if (Word() >= value) {
        return EC_SUCCESS;
    }
    {
        // Nothing will ever signal a value a loss dropped: queued, the wait
        // would hold the queue for good.  The submission is refused for the
        // loss instead, and drops what it was to signal in turn.  Noted in
        // the same step, so that a drop after it finds the wait queued.
        const uint64_t epoch = m_context->LossEpoch();
        std::lock_guard<std::mutex> guard(m_hub->lock);
        if (SignalDroppedLocked(value, epoch)) {
            return EC_DEVICE_LOST;
        }
        if (!queue.IsLost()) {   // else refused: no wait is queued
            if (m_waitEpoch != epoch) {
                m_waitEpoch = epoch;
                m_queuedWaitValue = 0;
            }
            m_queuedWaitValue = m_queuedWaitValue > value ? m_queuedWaitValue : value;
        }
    }
    // A stage mask that names no channel (bottom of pipe, none, bits no
    // channel runs) still holds the batch: queued on no channel, the wait
    // would let the batch's fence and signals pass before the value came.
    // The assemble channel waits, as a binary wait's does.
    return SyncManager::Wait(*m_context, queue,
                             SyncManager::IsSyncChannelEmpty(channelMask) ? SyncManager::GetAssembleSyncChannel()
                                                                          : channelMask,
                             m_msync->GetSemAddress(), value, Gpu::CQ_SEM_OP_TIMELINE, 0, false);
}

ErrorCode SemaphoreInternal::DeviceWaitBinary(Base::TriQueue& queue, uint32_t channelMask)
{
    if (!m_pending) {
        return EC_SUCCESS;
    }
    m_pending = false;
    Base::Msync* awaited = (IsExportable() || m_imported) && m_external != nullptr ? m_external : m_msync;
    if (BinarySignalDropped(*awaited)) {
        // Queued, the wait would hold this queue for good, and every later
        // batch and wait for idle with it: the submission is refused for
        // the loss instead, and drops what it was to signal in turn.
        return LogFail(EC_DEVICE_LOST, LOG_LEVEL_WARNING, LOG_MODULE_VK_QUEUE,
                       "Binary semaphore signal was dropped by a loss, device lost.");
    }
    if (m_imported && Rirar::MdcIsSwitchOn(Rirar::kSwitchQueueWaitForReleaseFence)) {
        channelMask = SYNC_CHANNEL_ALL;
    }
    const uint32_t assemble = SyncManager::GetAssembleSyncChannel();
    ErrorCode result = SyncManager::Wait(*m_context, queue, assemble, awaited->GetSemAddress(), awaited->GetTarget(),
                                         Gpu::CQ_SEM_OP_GE, awaited->GetToken(), false);
    if (result != EC_SUCCESS) {
        return result;
    }
    if (channelMask == 0) {
        return Reset(queue, channelMask, nullptr);
    }
    // The waiting stages wait for the assemble channel to pass the wait.
    Base::Msync* checkpoint = FreshMsync(&queue);
    if (checkpoint == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    result = SyncManager::Set(*m_context, queue, assemble, checkpoint->GetSemAddress(), true, checkpoint->GetTarget(),
                              false, 0, 0);
    if (result == EC_SUCCESS) {
        result = SyncManager::Wait(*m_context, queue, channelMask, checkpoint->GetSemAddress(),
                                   checkpoint->GetTarget(), Gpu::CQ_SEM_OP_GE, 0, false);
    }
    if (result != EC_SUCCESS) {
        SyncManager::ReleaseMsync(*m_context, checkpoint, EC_SUCCESS);
        return result;
    }
    return Reset(queue, channelMask, checkpoint);
}

ErrorCode SemaphoreInternal::Reset(Base::TriQueue& queue, uint32_t channelMask, Base::Msync* checkpoint)
{
    const uint32_t assemble = SyncManager::GetAssembleSyncChannel();
    if (channelMask == 0 && m_external == nullptr) {
        return SyncManager::Set(*m_context, queue, assemble, m_msync->GetSemAddress(), true, 0, false, 0, 0);
    }
    Base::Msync* reset = FreshMsync(&queue);
    if (reset == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    auto* info = RecordHost().NewObject<TempResetCallBackInfo>(
        TempResetCallBackInfo{m_context, checkpoint, reset, m_external});
    if (info == nullptr) {
        SyncManager::ReleaseMsync(*m_context, reset, EC_SUCCESS);
        return EC_OUT_OF_HOST_MEMORY;
    }
    if (!reset->RegisterCallback(&TempResetCallback, info, false, 0)) {
        SyncManager::ReleaseMsync(*m_context, reset, EC_SUCCESS);
        RecordHost().DeleteObject(info);
        return EC_OUT_OF_HOST_MEMORY;
    }
    ErrorCode result = EC_SUCCESS;
    if (channelMask != 0) {
        result = SyncManager::Set(*m_context, queue, channelMask, reset->GetSemAddress(), true, reset->GetTarget(),
                                  false, 0, 0);
        if (result == EC_SUCCESS) {
            result = SyncManager::Wait(*m_context, queue, assemble, reset->GetSemAddress(), reset->GetTarget(),
                                       Gpu::CQ_SEM_OP_GE, 0, false);
        }
    }
    if (result == EC_SUCCESS) {
        result = SyncManager::Set(*m_context, queue, assemble, reset->GetSemAddress(), false, 0, true,
                                  reset->GetToken(), 0);
    }
    if (result != EC_SUCCESS) {
        AbandonReset(queue, reset, info, result);
        return result;
    }
    if (m_external != nullptr) {
        m_resetRecord = info;
        m_external = nullptr;   // the callback frees it
        m_imported = false;
        m_importSource = FD_NOT_IMPORTED;
        return EC_SUCCESS;
    }
    return SyncManager::Set(*m_context, queue, assemble, m_msync->GetSemAddress(), true, 0, false, 0, 0);
}

// A loss flow forces every msync in use, the reset msync among them, from
// the moment its callback is registered: by the time the queue refuses an
// entry the callback may have run (or be running on the completion thread)
// and freed the record, both msyncs and the former payload.  Whoever takes
// the callback off the msync tears down what it holds, once.
void SemaphoreInternal::AbandonReset(Base::TriQueue& queue, Base::Msync* reset, TempResetCallBackInfo* info,
                                     ErrorCode result)
{
    if (!SyncManager::TakeBackCallback(queue, *m_context, *reset, &TempResetCallback, info, result)) {
        // The callback releases the payload it was handed: it is no longer
        // this semaphore's.
        if (m_external != nullptr) {
            m_external = nullptr;
            m_imported = false;
            m_importSource = FD_NOT_IMPORTED;
        }
        return;
    }
    // Still listed: the semaphore keeps its payload, the rest goes back.
    info->formerExternal = nullptr;
    if (result == EC_DEVICE_LOST) {
        // Entries naming the checkpoint's word may still be in a ring not
        // yet reset: its token stays out of the pool as the reset's does.
        SyncManager::ReleaseMsync(*m_context, info->checkpoint, EC_DEVICE_LOST);
    }
    TempResetCallback(info);
}

// ---- taking an attempt back ----------------------------------------------------------

// A timeline semaphore has no host state an attempt changes, and may be
// waited for and signalled by attempts on two queues at once: it is left
// alone.  Binary ones are saved and restored under their own lock.
SemaphoreHostState SemaphoreInternal::SaveHostState()
{
    if (m_type == SEMAPHORE_TYPE_TIMELINE) {
        return SemaphoreHostState{false, false, FD_NOT_IMPORTED, nullptr, kNoDeviceSignal};
    }
    std::lock_guard<std::mutex> guard(m_stateMutex);
    m_resetRecord = nullptr;
    return SemaphoreHostState{m_pending, m_imported, m_importSource, m_external, m_signalEpoch};
}

void SemaphoreInternal::RestoreHostState(const SemaphoreHostState& state)
{
    if (m_type == SEMAPHORE_TYPE_TIMELINE) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_stateMutex);
    m_pending = state.pending;
    m_signalEpoch = state.signalEpoch;
    if (state.external == m_external) {
        m_imported = state.imported;
        m_importSource = state.importSource;
        return;
    }
    // A taken-back wait's reset dropped the external payload and handed it
    // to its reset record, whose msync now never signals: the payload comes
    // back, and the record forgets it so that it is never freed twice.
    if (state.external != nullptr && m_external == nullptr && m_resetRecord != nullptr &&
        m_resetRecord->formerExternal == state.external) {
        m_resetRecord->formerExternal = nullptr;
        m_resetRecord = nullptr;
        m_external = state.external;
        m_imported = state.imported;
        m_importSource = state.importSource;
    }
    // An external payload a taken-back signal made stays: it was never
    // signalled, carries the callbacks waiting for the next signal, and
    // that signal uses it.
}

SemaphoreStateSave::~SemaphoreStateSave()
{
    if (m_entries != nullptr && m_entries != m_inline) {
        m_allocator->DeleteArray(m_entries, m_capacity);
    }
}

bool SemaphoreStateSave::Reserve(uint32_t count)
{
    if (count == 0) {
        return true;
    }
    if (count <= kInlineEntries) {
        m_entries = m_inline;
        m_capacity = count;
        return true;
    }
    if (m_allocator == nullptr) {
        return false;
    }
    m_entries = m_allocator->NewArray<Entry>(count);
    if (m_entries == nullptr) {
        return false;
    }
    m_capacity = count;
    return true;
}

void SemaphoreStateSave::Add(Semaphore* semaphore)
{
    if (semaphore == nullptr || m_count >= m_capacity) {
        return;
    }
    SemaphoreInternal* internal = &semaphore->GetInternal();
    for (uint32_t i = 0; i < m_count; ++i) {
        if (m_entries[i].semaphore == internal) {
            return;
        }
    }
    m_entries[m_count++] = Entry{internal, internal->SaveHostState()};
}

void SemaphoreStateSave::Restore()
{
    // Latest first, though each semaphore appears once.
    for (uint32_t i = m_count; i > 0; --i) {
        m_entries[i - 1].semaphore->RestoreHostState(m_entries[i - 1].state);
    }
}

// ---- work queue ---------------------------------------------------------------------

ErrorCode SemaphoreInternal::WqSignal(Base::TriQueue& queue, uint64_t value)
{
    if (m_type == SEMAPHORE_TYPE_TIMELINE) {
        if (Word() >= value) {
            return EC_SUCCESS;
        }
        m_timelineSignal = FreshMsync(&queue);
        if (m_timelineSignal == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        ErrorCode result = RegisterDeviceSignalCb(m_msync->GetSemaphore(), value, m_timelineSignal, false, true);
        if (result != EC_SUCCESS) {
            SyncManager::ReleaseMsync(*m_context, m_timelineSignal, EC_SUCCESS);
            m_timelineSignal = nullptr;
            return result;
        }
        result = WqSync::WqSignalMsync(queue, *m_timelineSignal, m_timelineSignal->GetTarget(), true);
        if (result != EC_SUCCESS) {
            AbandonTimelineSignal(queue, result, value);
        }
        m_signalRecord = nullptr;
        m_timelineSignal = nullptr;
        return result;
    }
    m_pending = true;
    m_signalEpoch = m_context->LossEpochDone();
    Base::Msync* handOver = FreshMsync(&queue);
    if (handOver == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    const uint32_t assemble = SyncManager::GetAssembleSyncChannel();
    ErrorCode result = SyncManager::Wait(*m_context, queue, assemble, handOver->GetSemAddress(), handOver->GetTarget(),
                                         Gpu::CQ_SEM_OP_GE, handOver->GetToken(), false);
    if (result == EC_SUCCESS) {
        result = SyncManager::Set(*m_context, queue, assemble, m_msync->GetSemAddress(), true, m_msync->GetTarget(),
                                  false, 0, 0);
    }
    if (result != EC_SUCCESS) {
        SyncManager::ReleaseMsync(*m_context, handOver, EC_SUCCESS);
        return result;
    }
    result = SyncManager::WaitAndFreeMsync(queue, *m_context, handOver, assemble);
    if (result != EC_SUCCESS && result != EC_DEVICE_LOST) {
        // After a loss it went with the hand-over's own msync.
        SyncManager::ReleaseMsync(*m_context, handOver, result);
        return result;
    }
    // From here the callback of WaitAndFreeMsync owns the hand-over msync.
    return WqSync::WqSignalMsync(queue, *handOver, handOver->GetTarget(), false);
}

ErrorCode SemaphoreInternal::WqWait(Base::TriQueue& queue, uint64_t value)
{
    const uint32_t assemble = SyncManager::GetAssembleSyncChannel();
    ErrorCode result = EC_SUCCESS;
    if (m_type == SEMAPHORE_TYPE_TIMELINE) {
        result = SyncManager::Wait(*m_context, queue, assemble, m_msync->GetSemAddress(), value,
                                   Gpu::CQ_SEM_OP_TIMELINE, 0, false);
    } else {
        m_pending = false;
        if (BinarySignalDropped(*m_msync)) {
            return LogFail(EC_DEVICE_LOST, LOG_LEVEL_WARNING, LOG_MODULE_VK_QUEUE,
                           "Binary semaphore signal was dropped by a loss, device lost.");
        }
        result = SyncManager::Wait(*m_context, queue, assemble, m_msync->GetSemAddress(), m_msync->GetTarget(),
                                   Gpu::CQ_SEM_OP_GE, 0, false);
    }
    if (result != EC_SUCCESS) {
        return result;
    }
    Base::Msync* first = FreshMsync(&queue);
    Base::Msync* second = first == nullptr ? nullptr : FreshMsync(&queue);
    auto freeBoth = [&] {
        m_context->FreeMsync(first);
        m_context->FreeMsync(second);
    };
    if (first == nullptr || second == nullptr) {
        freeBoth();
        return EC_OUT_OF_HOST_MEMORY;
    }
    if (!first->RegisterCallback(&KeepAlive, nullptr, false, 0)) {
        freeBoth();
        return EC_OUT_OF_HOST_MEMORY;
    }
    result = SyncManager::Set(*m_context, queue, assemble, first->GetSemAddress(), true, first->GetTarget(), true,
                              first->GetToken(), 0);
    if (result != EC_SUCCESS) {
        // Nothing will signal the first msync, so its keep-alive would hold
        // it for good; after device loss the error flow runs it instead.
        if (result != EC_DEVICE_LOST) {
            first->UnRegisterAllCallbacks();
        }
        freeBoth();
        return result;
    }
    auto* info = RecordHost().NewObject<FreeMsyncCallbackInfo>(FreeMsyncCallbackInfo{m_context, first, second, nullptr});
    if (info == nullptr) {
        freeBoth();
        return EC_OUT_OF_HOST_MEMORY;
    }
    if (!second->RegisterCallback(&SyncManager::FreeMsyncCallback, info, false, 0)) {
        freeBoth();
        RecordHost().DeleteObject(info);
        return EC_OUT_OF_HOST_MEMORY;
    }
    return WqSync::WqWaitMsync(queue, *first, first->GetTarget(), true, *second);
}

}  // namespace Core
