#include "umd/vulkan/device/sync_command_list.h"

#include "umd/base/base_context.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/device/cq_entries.h"
#include "umd/vulkan/device/sync_manager.h"

namespace Core {

namespace {

// Diagnostic callback records outlive the submission and may outlive the
// queue: they come from the driver's own pool, not the queue's allocator.
const HostMemAllocator& RecordHost()
{
    static const HostMemAllocator allocator;
    return allocator;
}

// Runs on the completion thread once the GPU has reported the token.
void DfxCallbackDone(void* record)
{
    auto* info = static_cast<DfxSyncCallbackInfo*>(record);
    if (info->callback != nullptr) {
        info->callback(info->userData, nullptr);
    }
    Base::MsyncManager::FreeMsyncCallback(info->msync);
    *info = DfxSyncCallbackInfo{};
    RecordHost().DeleteObject(info);
}

// The channels whose queued work still reads or writes the msync: the wait
// channels, which pass only once the set has written the word, else the
// channels the set itself runs on.  A set that writes 0 does not let the
// waits pass, so it is waited for on its own channels too.
uint32_t ChannelsTouching(bool setQueued, uint32_t setChannels, bool waitQueued, uint32_t waitMask, bool writeZero)
{
    uint32_t mask = waitQueued ? (waitMask & SYNC_CHANNEL_ALL) : 0U;
    if (setQueued && (mask == 0 || writeZero)) {
        mask |= setChannels & SYNC_CHANNEL_ALL;
    }
    return mask;
}

}  // namespace

void SyncTraceHook(const SyncParam&, QueueInternal&) {}

ErrorCode QueueInternal::SubmitSyncCommand(uint32_t syncCommandType, const SyncParam& param)
{
    switch (syncCommandType) {
        case SYNC_COMMAND_NATIVE:
            return SubmitNativeSyncCommand(param);
        case SYNC_COMMAND_SYS_CACHE:
            return SubmitSysCacheCommand(param);
        case SYNC_COMMAND_HTS:
            return SubmitHtsSyncCommand(param);
        default:
            return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_VK_QUEUE, "Unknown sync command type %u.",
                           syncCommandType);
    }
}

// Neither kind is made by this driver.
ErrorCode QueueInternal::SubmitSysCacheCommand(const SyncParam&)
{
    return EC_FAILURE;
}

ErrorCode QueueInternal::SubmitHtsSyncCommand(const SyncParam&)
{
    return EC_FAILURE;
}

ErrorCode QueueInternal::SubmitNativeSyncCommand(const SyncParam& param)
{
    if (IsDiagnosticSync(param)) {
        return ProcDfxSyncCmdList(param);
    }
    uint32_t srcMask = param.srcMask;
    uint32_t dstMask = param.dstMask;
    if (SyncManager::UseWfiForCondRendering(srcMask, dstMask)) {
        WfiInfo info{srcMask, m_baseCtx};
        return FillWfi(*m_triQueue, info);
    }

    Base::Msync* msync = param.msync;
    bool owned = false;      // a token-less msync only this command uses
    bool borrowed = false;   // a token msync taken for the callback
    if (msync == nullptr) {
        if (param.callback == nullptr) {
            if (GetQueueSwitches().kmdBypass) {
                return EC_SUCCESS;
            }
            msync = SyncManager::GetMsync(*m_baseCtx, m_triQueue, 2);
            owned = true;
        } else {
            msync = SyncManager::GetMsync(*m_baseCtx, m_triQueue, 0);
            borrowed = true;
        }
        if (msync == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }

    const uint64_t address = msync->GetSemAddress();
    const uint64_t value = msync->GetTarget();
    const bool writeZero = (param.flags & SYNC_FLAG_WRITE_ZERO) != 0;
    const bool notify = (param.flags & SYNC_FLAG_NOTIFY) != 0;
    const bool setQueued = srcMask != 0 || (param.flags & SYNC_FLAG_SET_WHEN_EMPTY) != 0;
    const bool waitQueued = dstMask != 0 || (param.flags & SYNC_FLAG_WAIT_WHEN_EMPTY) != 0;
    const uint64_t written = writeZero ? 0 : value;
    ErrorCode result = EC_SUCCESS;
    if (setQueued) {
        if (param.callback != nullptr) {
            result = SyncManager::Set(*m_baseCtx, *m_triQueue, srcMask, address, true, written, notify,
                                      msync->GetToken(), 0);
        } else if (owned) {
            result = SyncManager::Set(*m_baseCtx, *m_triQueue, srcMask, address, true, written, false, 0, 0);
        } else {
            // The owner's msync (an event) is written by the assemble channel
            // once the source channels' earlier work has completed.
            result = WaitCommands(srcMask);
            if (result == EC_SUCCESS) {
                result = SyncManager::Set(*m_baseCtx, *m_triQueue, SyncManager::GetAssembleSyncChannel(), address,
                                          true, written, notify, msync->GetToken(), 0);
            }
        }
    }
    if (result == EC_SUCCESS && waitQueued) {
        result = SyncManager::Wait(*m_baseCtx, *m_triQueue, dstMask, address, value, Gpu::CQ_SEM_OP_GE,
                                   msync->GetToken(), false);
    }
    if (result != EC_SUCCESS) {
        if (owned || borrowed) {
            SyncManager::ReleaseMsync(*m_baseCtx, msync, result);
        }
        return result;
    }
    if (!owned && param.callback == nullptr) {
        return EC_SUCCESS;   // the owner keeps its msync
    }
    if (param.callback != nullptr) {
        param.callback(param.userData, msync);
    }
    // The msync goes back only once the GPU is done with it: a token or
    // word handed out again while a queued set or wait still names it would
    // be written or read under its next owner.
    const uint32_t channels = ChannelsTouching(setQueued, srcMask, waitQueued, dstMask, writeZero);
    if (!setQueued && !waitQueued) {
        SyncManager::ReleaseMsync(*m_baseCtx, msync, EC_SUCCESS);
        return EC_SUCCESS;
    }
    result = SyncManager::WaitAndFreeMsync(*m_triQueue, *m_baseCtx, msync, channels);
    if (result != EC_SUCCESS && result != EC_DEVICE_LOST) {
        // After a loss it went with the hand-over's own msync.
        SyncManager::ReleaseMsync(*m_baseCtx, msync, result);
    }
    return result;
}

ErrorCode QueueInternal::ProcDfxSyncCmdList(const SyncParam& param)
{
    if ((param.flags & (SYNC_FLAG_DIAG_CHAIN_BEGIN | SYNC_FLAG_DIAG_CHAIN_END)) != 0) {
        return m_profiler.JobchainLifecycleProc(*m_baseCtx, *m_hostAllocator, param);
    }
    if ((param.flags & SYNC_FLAG_DIAG_WAIT_IDLE) != 0) {
        WfiInfo info{param.dstMask, m_baseCtx};
        return FillWfi(*m_triQueue, info);
    }
    if ((param.flags & (SYNC_FLAG_DIAG_TRACE_0 | SYNC_FLAG_DIAG_TRACE_1 | SYNC_FLAG_DIAG_TRACE_2 |
                        SYNC_FLAG_DIAG_TRACE_3)) != 0) {
        SyncTraceHook(param, *this);
        return EC_SUCCESS;
    }
    if ((param.flags & SYNC_FLAG_DIAG_CALLBACK) == 0) {
        return EC_SUCCESS;
    }

    auto* info = RecordHost().NewObject<DfxSyncCallbackInfo>();
    if (info == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    Base::Msync* msync = SyncManager::GetMsync(*m_baseCtx, m_triQueue, 0);
    if (msync == nullptr) {
        RecordHost().DeleteObject(info);
        return EC_OUT_OF_HOST_MEMORY;
    }
    *info = DfxSyncCallbackInfo{m_baseCtx, msync, param.callback, param.userData};
    if (!msync->RegisterCallback(&DfxCallbackDone, info, false, 0)) {
        SyncManager::ReleaseMsync(*m_baseCtx, msync, EC_SUCCESS);
        RecordHost().DeleteObject(info);
        return EC_OUT_OF_HOST_MEMORY;
    }
    // Only a one-channel set reports its token; a group of channels (or
    // none) writes the word and the assemble channel, once it sees it,
    // reports the token.
    const uint64_t address = msync->GetSemAddress();
    const uint64_t value = msync->GetTarget();
    const uint32_t assemble = SyncManager::GetAssembleSyncChannel();
    const uint32_t srcMask = param.srcMask & SYNC_CHANNEL_ALL;
    ErrorCode result = EC_SUCCESS;
    if (PopCount(srcMask) == 1) {
        result = SyncManager::Set(*m_baseCtx, *m_triQueue, srcMask, address, true, value, true, msync->GetToken(), 0);
    } else {
        if (srcMask != 0) {
            result = SyncManager::Set(*m_baseCtx, *m_triQueue, srcMask, address, true, value, false, 0, 0);
            if (result == EC_SUCCESS) {
                result = SyncManager::Wait(*m_baseCtx, *m_triQueue, assemble, address, value, Gpu::CQ_SEM_OP_GE,
                                           msync->GetToken(), false);
            }
        }
        if (result == EC_SUCCESS) {
            result = SyncManager::Set(*m_baseCtx, *m_triQueue, assemble, address, true, value, true,
                                      msync->GetToken(), 0);
        }
    }
    if (result == EC_SUCCESS) {
        return EC_SUCCESS;
    }
    // Nothing will report the token.  Unless a loss flow has run the
    // completion routine or will, it is taken back here.
    if (SyncManager::TakeBackCallback(*m_triQueue, *m_baseCtx, *msync, &DfxCallbackDone, info, result)) {
        if (result == EC_DEVICE_LOST) {
            DfxCallbackDone(info);   // as the flow would: the caller hears of the loss
        } else {
            SyncManager::ReleaseMsync(*m_baseCtx, msync, result);
            RecordHost().DeleteObject(info);
        }
    }
    return result;
}

}  // namespace Core
