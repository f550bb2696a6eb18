// The sync manager's members that drive a whole queue: msyncs with retries,
// draining both rings, the protected-mode switch and recovery after a fault.
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "umd/base/base_context.h"
#include "umd/utils/config/mdc_switches.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/device/wq_sync.h"

namespace Core {

namespace {

constexpr uint32_t kMsyncRetries = 10000;
constexpr useconds_t kMsyncRetryUs = 10000;
constexpr uint32_t kErrorClearChecks = 600;
constexpr useconds_t kErrorClearPollUs = 100000;

thread_local bool t_noMsyncWait = false;

// The wait-for-idle over every channel and the notifying set of msync that
// follows it; protectedSwitch marks the set as the protected-mode switch.
ErrorCode DrainAndSignal(Base::TriQueue& queue, Base::Msync& msync, bool protectedSwitch)
{
    Gpu::CqCmdQEntry* entry = nullptr;
    ErrorCode result = CqEntry::Reserve(queue, &entry, 1);
    if (result != EC_SUCCESS) {
        return result;
    }
    CqEntry::FillWfi(entry, SYNC_CHANNEL_ALL);
    result = CqEntry::Reserve(queue, &entry, 1);
    if (result != EC_SUCCESS) {
        return result;
    }
    CqEntry::SetFields fields;
    fields.address = msync.GetSemAddress();
    fields.value = msync.GetTarget();
    fields.mode = Gpu::CQ_SET_WRITE;
    fields.notify = true;
    fields.protectedSwitch = protectedSwitch;
    fields.token = msync.GetToken();
    CqEntry::FillSet(entry, fields);
    return EC_SUCCESS;
}

}  // namespace

bool SyncManagerInternal::NeedExtraDependForFsConsFolding(uint32_t srcMask, uint32_t dstMask, bool force)
{
    static bool forced = false;
    static std::once_flag once;
    std::call_once(once, [] { forced = Rirar::MdcIsSwitchOn(Rirar::kSwitchQueueForceUniformExtraSync); });
    return (dstMask & SYNC_CHANNEL_RENDERING) != 0 && ((srcMask & SYNC_CHANNEL_COMPUTE) != 0 || force || forced);
}

SyncManagerInternal::NoMsyncWaitScope::NoMsyncWaitScope() : m_outer(t_noMsyncWait)
{
    t_noMsyncWait = true;
}

SyncManagerInternal::NoMsyncWaitScope::~NoMsyncWaitScope()
{
    t_noMsyncWait = m_outer;
}

Base::Msync* SyncManagerInternal::GetMsync(Base::BaseContext& context, Base::TriQueue* queue, uint32_t flags)
{
    Base::Msync* msync = context.AllocMsync(flags, 0);
    if (msync != nullptr) {
        return msync;
    }
    if (t_noMsyncWait) {
        // Nothing frees msyncs while this thread waits: its caller gives up
        // this attempt and tries again once some have come back.
        return LogFail(nullptr, LOG_LEVEL_WARNING, LOG_MODULE_CORE,
                       "Alloc msync with flag %u not success, no wait on this thread.", flags);
    }
    KREL_LOG_WARN(LOG_MODULE_CORE, "Alloc msync with flag %u not success, dispatch and try again.", flags);
    if (queue != nullptr && queue->Dispatch() != 0) {
        return nullptr;
    }
    for (uint32_t attempt = 0; attempt < kMsyncRetries; ++attempt) {
        // Lost meanwhile, the queue takes no work until it is reset, which
        // its caller's recovery does once it hears of the loss; the tokens
        // the loss keeps come back only after that.  Waiting would hold the
        // caller (and the queue's lock) for nothing.
        if (queue != nullptr && queue->IsLost()) {
            return nullptr;
        }
        (void)usleep(kMsyncRetryUs);
        msync = context.AllocMsync(flags, 0);
        if (msync != nullptr) {
            return msync;
        }
        KREL_LOG_WARN(LOG_MODULE_CORE, "Alloc msync not success for %u times, dispatch and try again.", attempt);
    }
    return nullptr;
}

void SyncManagerInternal::ReleaseMsync(Base::BaseContext& context, Base::Msync* msync, ErrorCode code)
{
    if (msync == nullptr) {
        return;
    }
    if (code != EC_DEVICE_LOST) {
        context.FreeMsync(msync);
        return;
    }
    // After device loss the loss flow owns a token msync: it forces it
    // complete, which runs the callbacks that free it.  A loss met after
    // its flow has run (a queue lost since an earlier one) has no flow to
    // come, so the msync is forced here, as the flow would; what that
    // frees stays out of the pool until every ring is reset.  Before the
    // flow has run it is left to the flow: freed now, a record the GPU
    // posted for it and not yet read would reach its next user.
    if (msync->GetToken() != 0 && context.KeepsFreedTokens() && msync->TryRefMsync()) {
        context.KeepTokenOnFree(msync->GetToken());
        if (!(msync->SyncSignaled() && msync->IsSet())) {
            msync->SetNoCallback();
            msync->DoCallback();
        }
        msync->DeRefMsync();
    }
}

ErrorCode SyncManagerInternal::WaitIdle(Base::BaseContext&, Base::TriQueue& queue, Base::Msync& cqMsync,
                                        Base::Msync& wqMsync, uint64_t timeoutNs)
{
    if (!queue.Lock()) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // What the wait finds complete may have been forced by a loss, after
    // which another waiter may have reset the queue already.
    const uint64_t recovered = queue.GetRecoveredEpoch();
    ErrorCode result = DrainAndSignal(queue, cqMsync, false);
    if (result == EC_SUCCESS && cqMsync.SetTopNotify() != 0) {
        result = EC_OUT_OF_HOST_MEMORY;
    }
    wq_work_entry* work = nullptr;
    if (result == EC_SUCCESS) {
        result = WqSync::GetEntry(queue, work);
    }
    if (result == EC_SUCCESS) {
        result = WqSync::Slot(Base::WqCtx::SetWqBarrier(work, 0) &&
                              Base::WqCtx::SetWqSetSemaphoreAndNotify(work, 1, wqMsync, wqMsync.GetTarget()));
    }
    if (result == EC_SUCCESS && queue.Dispatch() != 0) {
        result = queue.IsLost() ? EC_DEVICE_LOST : EC_OUT_OF_HOST_MEMORY;
    }
    queue.Unlock();
    if (result != EC_SUCCESS) {
        return result;
    }
    // One budget for both waits: a queue that never drains (a hung job the
    // kernel does not report) ends the wait instead of the caller's thread.
    const auto start = std::chrono::steady_clock::now();
    uint32_t waited = wqMsync.Wait(timeoutNs);
    if (waited == Base::MSYNC_WAIT_SUCCESS) {
        const auto spent = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
        waited = cqMsync.Wait(spent >= timeoutNs ? 0 : timeoutNs - spent);
    }
    if (waited == Base::MSYNC_WAIT_TIMEOUT) {
        return LogFail(EC_TIMEOUT, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Wait idle timeout.");
    }
    if (waited != Base::MSYNC_WAIT_SUCCESS) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    return queue.LostSince(recovered) ? EC_DEVICE_LOST : EC_SUCCESS;
}

ErrorCode SyncManagerInternal::SwitchGpuProtectedMode(Base::BaseContext&, Base::TriQueue& queue, Base::Msync& msync,
                                                      Base::ProtectFlag flag)
{
    ErrorCode result = DrainAndSignal(queue, msync, true);
    if (result != EC_SUCCESS) {
        return result;
    }
    // The entries are queued either way; a kernel that refuses the token's
    // protection leaves the queue in its old mode, which the caller must know.
    if (msync.SetHoldEnToken(flag) != 0) {
        return LogFail(queue.IsLost() ? EC_DEVICE_LOST : EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_CORE,
                       "Switch gpu protected mode fail, token=%u.", msync.GetToken());
    }
    return EC_SUCCESS;
}

ErrorCode SyncManagerInternal::RecoverError(Base::TriQueue& queue, Base::BaseContext& context)
{
    uint32_t queueId = 0;
    uint64_t page = 0;
    queue.GetSWCtx(queueId, page);
    for (uint32_t check = 0; check < kErrorClearChecks; ++check) {
        // Every waiter of one loss comes here, and the first one resets the
        // queue: the others find it no longer lost and are done at once.
        if (!queue.IsLost()) {
            return EC_DEVICE_LOST;
        }
        // The loss flow has run once the context's loss epoch has moved
        // past the queue's last reset and its walk of the pool is done; a
        // queue that reads faulted before then waits for it, so that its
        // forced completions do not land on work queued after the reset.
        const uint64_t epoch = context.LossEpoch();
        const bool flowRan = epoch != queue.GetRecoveredEpoch() && context.LossEpochDone() == epoch;
        if (flowRan) {
            (void)queue.RecoverError();
            context.SetMsyncsErrorClear(queueId, false);
            return EC_DEVICE_LOST;
        }
        (void)usleep(kErrorClearPollUs);
    }
    KREL_LOG_WARN(LOG_MODULE_CORE, "Cannot wait msyncs error clear. TriQueue recover error directly.");
    (void)queue.RecoverError();
    return EC_DEVICE_LOST;
}

}  // namespace Core
