// The one place a synchronisation request becomes GPU work: pipeline-stage
// masks become masks of the GPU's sync channels, and semaphore sets, waits
// and wait-for-idle become command-queue entries.
#ifndef UMD_VULKAN_DEVICE_SYNC_MANAGER_H
#define UMD_VULKAN_DEVICE_SYNC_MANAGER_H

#include <cstdint>

#include "umd/base/msync.h"
#include "umd/desc/sync_channel.h"
#include "umd/utils/core/bits.h"
#include "umd/vulkan/device/cq_entries.h"
#include "umd/vulkan/device/sync_param.h"
#include "umd/vulkan/device/wq_sync.h"

namespace Core {

// Callback records: freed by the callback that receives them.
struct FreeItselfCallbackInfo {
    Base::BaseContext* context = nullptr;
    Base::Msync* msync = nullptr;
};
struct FreeMsyncCallbackInfo {
    Base::BaseContext* context = nullptr;
    Base::Msync* first = nullptr;
    Base::Msync* second = nullptr;
    Base::Msync* third = nullptr;
};

class SyncManagerInternal {
public:
    static uint32_t GetSyncChannelMask(uint32_t, uint32_t channelBits) { return channelBits; }
    static uint32_t GetEmptySyncChannelMask() { return 0; }
    static bool IsSyncChannelEmpty(uint32_t mask) { return mask == 0; }
    static void AppendSyncChannel(uint32_t& mask, uint32_t bits) { mask |= bits; }
    static uint32_t VulkanStageMaskToSyncChannelMask(uint64_t stageMask, bool isDestination);
    static uint32_t CommonStageMaskToSyncChannelMask(uint32_t stageMask, bool isDestination);
    static uint32_t GetAssembleSyncChannel(uint32_t* = nullptr)
    {
        return m_hasWhitelistRenderAssemble ? SYNC_CHANNEL_RENDERING : SYNC_CHANNEL_TRANSFER;
    }
    static bool UseWfiForCondRendering(uint32_t& srcMask, uint32_t& dstMask)
    {
        return srcMask != 0 && dstMask == SYNC_CHANNEL_COND_RENDERING;
    }
    static bool GetHasWhitelistRenderAssemble() { return m_hasWhitelistRenderAssemble; }
    static void SetHasWhitelistRenderAssemble(bool value) { m_hasWhitelistRenderAssemble = value; }
    static uint32_t GetWsiSetChannel() { return GetAssembleSyncChannel(); }
    static uint64_t GetWsiWaitStage() { return m_hasWhitelistRenderAssemble ? 0x400ULL : (1ULL << 25); }
    static bool HasPotentialPerfIssue(uint32_t& mask) { return (mask & SYNC_CHANNEL_BINNING) != 0; }

    // Whether a barrier needs the extra dependency (the FCP channel) that
    // fragment-shader constant folding asks for.
    static bool NeedExtraDependForFsConsFolding(uint32_t srcMask, uint32_t dstMask, bool force);

    static ErrorCode GetCmdQueueEntry(Base::TriQueue& queue, Gpu::CqCmdQEntry** entries, unsigned count)
    {
        return CqEntry::Reserve(queue, entries, count);
    }

    // Barriers become sync command lists of a command-list pool.  A command
    // that waits for nothing, or that nothing waits for, and carries neither
    // msync nor callback is not recorded.  Failures leave the pool's error
    // flag set; the pool's owner reads it.
    static bool NeedsRecording(const SyncParam& param)
    {
        return param.callback != nullptr || param.msync != nullptr || (param.srcMask != 0 && param.dstMask != 0);
    }
    // Always a list of its own.
    template <typename Pool>
    static void BuildSyncCommand(Pool& pool, const SyncParam& param)
    {
        if (NeedsRecording(param)) {
            (void)pool.PrepareSyncCommandList(param);
        }
    }
    // A barrier between Vulkan pipeline stages.
    template <typename Pool>
    static void PipelineStageSync(Pool& pool, uint64_t srcStages, uint64_t dstStages)
    {
        PipelineStageSync(pool, VulkanStageMaskToSyncChannelMask(srcStages, false),
                          VulkanStageMaskToSyncChannelMask(dstStages, true), false);
    }
    // A barrier between sync channels; it folds into a barrier recorded
    // directly before it where the merge rule allows.
    template <typename Pool>
    static void PipelineStageSync(Pool& pool, uint32_t srcMask, uint32_t dstMask, bool)
    {
        SyncParam param;
        param.srcMask = srcMask;
        param.dstMask = dstMask;
        if (NeedsRecording(param)) {
            (void)pool.template PrepareSyncCommandList<&SyncManagerInternal::TryMergePipelineStageSync>(param);
        }
    }
    // Folds next into current when both belong to the same object and
    // purpose and one covers the other (or their destinations agree, when
    // the sources are joined); false leaves current unchanged.
    static bool TryMergePipelineStageSync(SyncParam& current, const SyncParam& next);

    // An msync from the context's pool, retried every 10 ms for about 100 s
    // after one dispatch of queue (when given); null when none frees, and as
    // soon as queue reads lost.  Under a NoMsyncWaitScope of the calling
    // thread: null at once.
    static Base::Msync* GetMsync(Base::BaseContext& context, Base::TriQueue* queue, uint32_t flags);
    // Held by a thread that itself frees msyncs (the completion thread): a
    // wait there for the pool to refill would wait on itself.
    class NoMsyncWaitScope {
    public:
        NoMsyncWaitScope();
        ~NoMsyncWaitScope();
        NoMsyncWaitScope(const NoMsyncWaitScope&) = delete;
        NoMsyncWaitScope& operator=(const NoMsyncWaitScope&) = delete;

    private:
        bool m_outer;
    };
    // Frees at once, except after device loss (13), when the completion
    // thread's error flow owns it.
    static void ReleaseMsync(Base::BaseContext& context, Base::Msync* msync, ErrorCode code);
    static void ReleaseMsyncCallback(Base::BaseContext& context, Base::Msync* msync);
    // Frees msync once it signals; 2 (the msync stays with the caller) when
    // it will not take the callback.
    static ErrorCode FreeItself(Base::BaseContext& context, Base::Msync* msync);
    // Frees the msyncs of a FreeMsyncCallbackInfo, then the record.
    static void FreeMsyncCallback(void* record);
    // For a callback fn(record) registered on msync before entries that the
    // queue then refused (result) or that were never queued: a loss flow
    // forces every msync in use from the moment of the registration, so the
    // callback may have run, be running, or still be owed to a flow to come.
    // True when this caller took it off the msync and so tears down what it
    // holds, once; after a loss the token then stays out of the pool.
    static bool TakeBackCallback(Base::TriQueue& queue, Base::BaseContext& context, Base::Msync& msync,
                                 Base::MsyncCallbackFunc fn, void* record, ErrorCode result);
    // The msyncs whose notifications were in entries taken back will never
    // be notified: those whose callbacks only free msyncs or wake host
    // waiters (which check again) run them now; any other stays with its
    // owner.
    static void ReleaseTakenBack(Base::BaseContext& context, const uint32_t* tokens, size_t count);
    static bool IsFreeingCallback(Base::MsyncCallbackFunc fn, void* arg);
    // Frees the msync it is given (the argument) when the msync it is
    // listed on signals: the work-queue gate of a fence's folded signal.
    static void ReleaseGateCallback(void* msync);
    // The queue signals a fresh msync once every channel of mask has passed
    // this point; its callback frees both msyncs.  After 13 the given msync
    // is no longer the caller's: it goes with the fresh one, whoever frees
    // that (also when a refusal finds a loss flow ran that callback).
    static ErrorCode WaitAndFreeMsync(Base::TriQueue& queue, Base::BaseContext& context, Base::Msync* msync,
                                      uint32_t mask);
    // Drains the command ring and the work queue and waits for both, at
    // most timeoutNs in all: 14 after that, when both msyncs are still owed
    // their writes.
    static constexpr uint64_t kWaitIdleTimeoutNs = 600000000000ULL;
    static ErrorCode WaitIdle(Base::BaseContext& context, Base::TriQueue& queue, Base::Msync& cqMsync,
                              Base::Msync& wqMsync, uint64_t timeoutNs = kWaitIdleTimeoutNs);
    // Queues a switch into or out of protected mode after the channels
    // drain; a switch the kernel refuses is reported.
    static ErrorCode SwitchGpuProtectedMode(Base::BaseContext& context, Base::TriQueue& queue, Base::Msync& msync,
                                            Base::ProtectFlag flag);
    // Brings a triple back after a GPU fault once the completion thread has
    // cleared its msyncs (at most 60 s); always 13.
    static ErrorCode RecoverError(Base::TriQueue& queue, Base::BaseContext& context);

    // Semaphore set for one channel (mode 1 writes value, mode 0 only
    // notifies); any other mask becomes a conditional group write.
    template <typename Q>
    static ErrorCode Set(Q& queue, uint32_t mask, uint64_t address, bool writeValue, uint64_t value,
                         bool notifyToken, uint32_t token)
    {
        if (PopCount(mask) != 1) {
            ErrorCode result = ConditionalSignalMsync(queue, mask, address, value);
            // A group write carries no notification: the assemble channel
            // sends it once the word is written, or the msync's callbacks
            // would never run.
            if (result == EC_SUCCESS && notifyToken && (mask & SYNC_CHANNEL_ALL) != 0) {
                const uint32_t assemble = GetAssembleSyncChannel();
                result = Wait(queue, assemble, address, value, Gpu::CQ_SEM_OP_GE);
                if (result == EC_SUCCESS) {
                    result = Set(queue, assemble, address, false, value, true, token);
                }
            }
            return result;
        }
        uint32_t subChannel = 0;
        if (!Gpu::SubChannelOf(mask, subChannel)) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        Gpu::CqCmdQEntry* entry = nullptr;
        ErrorCode result = CqEntry::Reserve(queue, &entry, 1);
        if (result != EC_SUCCESS) {
            return result;
        }
        CqEntry::SetFields fields;
        fields.subChannelFlag = true;
        fields.subChannel = subChannel;
        fields.address = address;
        fields.value = value;
        fields.mode = writeValue ? Gpu::CQ_SET_WRITE : Gpu::CQ_SET_NOTIFY_ONLY;
        fields.notify = notifyToken;
        fields.token = token;
        CqEntry::FillSet(entry, fields);
        return EC_SUCCESS;
    }

    // One set per channel, highest channel first; the word is written once
    // every member of the group has arrived.  All entries or none.
    template <typename Q>
    static ErrorCode ConditionalSignalMsync(Q& queue, uint32_t mask, uint64_t address, uint64_t value)
    {
        uint32_t count = PopCount(mask);
        if (count > 5 || (mask & ~SYNC_CHANNEL_ALL) != 0) {
            return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_CORE,
                           "Sub channel count outbound, channel mask is %u.", mask);
        }
        Gpu::CqCmdQEntry* entries[5] = {};
        // An empty group still asks the queue, so a lost device is reported.
        ErrorCode result = CqEntry::Reserve(queue, entries, count);
        if (result != EC_SUCCESS) {
            return result;
        }
        CqEntry::FillGroupSets(entries, mask, count, address, value);
        return EC_SUCCESS;
    }

    // The group write of every channel of mask (two or more of the five) to
    // address, the assemble channel's wait for it and its set that asks the
    // kernel to report token: one reservation, all entries or none.
    template <typename Q>
    static ErrorCode GroupSetAndNotify(Q& queue, uint32_t mask, uint64_t address, uint64_t value, uint32_t token)
    {
        const uint32_t count = PopCount(mask);
        if (count < 2 || count > 5 || (mask & ~SYNC_CHANNEL_ALL) != 0) {
            return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_CORE,
                           "Sub channel count outbound, channel mask is %u.", mask);
        }
        uint32_t assemble = 0;
        if (!Gpu::SubChannelOf(GetAssembleSyncChannel(), assemble)) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        Gpu::CqCmdQEntry* entries[7] = {};
        const ErrorCode result = CqEntry::Reserve(queue, entries, count + 2);
        if (result != EC_SUCCESS) {
            return result;
        }
        CqEntry::FillGroupSets(entries, mask, count, address, value);
        CqEntry::FillWait(entries[count], true, assemble, address, value, Gpu::CQ_SEM_OP_GE);
        CqEntry::SetFields fields;
        fields.subChannelFlag = true;
        fields.subChannel = assemble;
        fields.address = address;
        fields.value = value;
        fields.mode = Gpu::CQ_SET_NOTIFY_ONLY;
        fields.notify = true;
        fields.token = token;
        CqEntry::FillSet(entries[count + 1], fields);
        return EC_SUCCESS;
    }

    // One wait per channel, highest first; a mask with the conditional-
    // rendering bit waits once, off the channels.
    template <typename Q>
    static ErrorCode Wait(Q& queue, uint32_t mask, uint64_t address, uint64_t value, Gpu::CqSemOpCode op)
    {
        Gpu::CqCmdQEntry* entries[5] = {};
        if ((mask & SYNC_CHANNEL_COND_RENDERING) != 0) {
            ErrorCode result = CqEntry::Reserve(queue, entries, 1);
            if (result == EC_SUCCESS) {
                CqEntry::FillWait(entries[0], false, 0, address, value, op);
            }
            return result;
        }
        mask &= SYNC_CHANNEL_ALL;
        uint32_t count = PopCount(mask);
        if (count == 0) {
            return EC_SUCCESS;
        }
        ErrorCode result = CqEntry::Reserve(queue, entries, count);
        if (result != EC_SUCCESS) {
            return result;
        }
        unsigned slot = 0;
        for (int bit = 4; bit >= 0; --bit) {
            uint32_t channel = 1U << bit;
            if ((mask & channel) != 0) {
                uint32_t subChannel = 0;
                (void)Gpu::SubChannelOf(channel, subChannel);
                CqEntry::FillWait(entries[slot++], true, subChannel, address, value, op);
            }
        }
        return EC_SUCCESS;
    }

private:
    // The fresh msync of a hand-over the queue refused for device loss.
    static void AbandonHandOver(Base::TriQueue& queue, Base::BaseContext& context, Base::Msync* fresh,
                                FreeMsyncCallbackInfo* info);

    static inline bool m_hasWhitelistRenderAssemble = false;
};

// The front every caller uses; it forwards to the internal members.
class SyncManager {
public:
    using NoMsyncWaitScope = SyncManagerInternal::NoMsyncWaitScope;
    static uint32_t GetSyncChannelMask(uint32_t kind, uint32_t bits) { return SyncManagerInternal::GetSyncChannelMask(kind, bits); }
    static uint32_t GetEmptySyncChannelMask() { return SyncManagerInternal::GetEmptySyncChannelMask(); }
    static bool IsSyncChannelEmpty(uint32_t mask) { return SyncManagerInternal::IsSyncChannelEmpty(mask); }
    static void AppendSyncChannel(uint32_t& mask, uint32_t bits) { SyncManagerInternal::AppendSyncChannel(mask, bits); }
    static uint32_t VulkanStageMaskToSyncChannelMask(uint64_t stageMask, bool isDestination)
    {
        return SyncManagerInternal::VulkanStageMaskToSyncChannelMask(stageMask, isDestination);
    }
    static uint32_t CommonStageMaskToSyncChannelMask(uint32_t stageMask, bool isDestination)
    {
        return SyncManagerInternal::CommonStageMaskToSyncChannelMask(stageMask, isDestination);
    }
    static uint32_t GetAssembleSyncChannel(uint32_t* mask = nullptr) { return SyncManagerInternal::GetAssembleSyncChannel(mask); }
    static bool UseWfiForCondRendering(uint32_t& src, uint32_t& dst) { return SyncManagerInternal::UseWfiForCondRendering(src, dst); }
    static bool GetHasWhitelistRenderAssemble() { return SyncManagerInternal::GetHasWhitelistRenderAssemble(); }
    static void SetHasWhitelistRenderAssemble(bool v) { SyncManagerInternal::SetHasWhitelistRenderAssemble(v); }
    static uint32_t GetWsiSetChannel() { return SyncManagerInternal::GetWsiSetChannel(); }
    static uint64_t GetWsiWaitStage() { return SyncManagerInternal::GetWsiWaitStage(); }
    static bool HasPotentialPerfIssue(uint32_t& mask) { return SyncManagerInternal::HasPotentialPerfIssue(mask); }

    static ErrorCode GetCmdQueueEntry(Base::TriQueue& queue, Gpu::CqCmdQEntry** entries, unsigned count)
    {
        return SyncManagerInternal::GetCmdQueueEntry(queue, entries, count);
    }
    static bool NeedExtraDependForFsConsFolding(uint32_t src, uint32_t dst, bool force)
    {
        return SyncManagerInternal::NeedExtraDependForFsConsFolding(src, dst, force);
    }
    template <typename Pool>
    static void BuildSyncCommand(Pool& pool, const SyncParam& param)
    {
        SyncManagerInternal::BuildSyncCommand(pool, param);
    }
    template <typename Pool>
    static void PipelineStageSync(Pool& pool, uint64_t srcStages, uint64_t dstStages)
    {
        SyncManagerInternal::PipelineStageSync(pool, srcStages, dstStages);
    }
    template <typename Pool>
    static void PipelineStageSync(Pool& pool, uint32_t srcMask, uint32_t dstMask, bool flag)
    {
        SyncManagerInternal::PipelineStageSync(pool, srcMask, dstMask, flag);
    }
    static Base::Msync* GetMsync(Base::BaseContext& context, Base::TriQueue* queue, uint32_t flags)
    {
        return SyncManagerInternal::GetMsync(context, queue, flags);
    }
    static void ReleaseMsync(Base::BaseContext& context, Base::Msync* msync, ErrorCode code)
    {
        SyncManagerInternal::ReleaseMsync(context, msync, code);
    }
    static ErrorCode FreeItself(Base::BaseContext& context, Base::Msync* msync)
    {
        return SyncManagerInternal::FreeItself(context, msync);
    }
    static void FreeMsyncCallback(void* record) { SyncManagerInternal::FreeMsyncCallback(record); }
    // An empty callback whose listing keeps a reference on the msync until
    // its token is reported, so that neither its word nor its token is
    // reused while the GPU may still write them.  One definition: a
    // notification taken back runs it (ReleaseTakenBack).
    static void HoldUntilNotified(void* unused);
    static bool TakeBackCallback(Base::TriQueue& queue, Base::BaseContext& context, Base::Msync& msync,
                                 Base::MsyncCallbackFunc fn, void* record, ErrorCode result)
    {
        return SyncManagerInternal::TakeBackCallback(queue, context, msync, fn, record, result);
    }
    static ErrorCode GroupSetAndNotify(Base::TriQueue& queue, uint32_t mask, uint64_t address, uint64_t value,
                                       uint32_t token)
    {
        return SyncManagerInternal::GroupSetAndNotify(queue, mask, address, value, token);
    }
    static void ReleaseTakenBack(Base::BaseContext& context, const uint32_t* tokens, size_t count)
    {
        SyncManagerInternal::ReleaseTakenBack(context, tokens, count);
    }
    static ErrorCode WaitAndFreeMsync(Base::TriQueue& queue, Base::BaseContext& context, Base::Msync* msync,
                                      uint32_t mask)
    {
        return SyncManagerInternal::WaitAndFreeMsync(queue, context, msync, mask);
    }
    static constexpr uint64_t kWaitIdleTimeoutNs = SyncManagerInternal::kWaitIdleTimeoutNs;
    static ErrorCode WaitIdle(Base::BaseContext& context, Base::TriQueue& queue, Base::Msync& cqMsync,
                              Base::Msync& wqMsync, uint64_t timeoutNs = kWaitIdleTimeoutNs)
    {
        return SyncManagerInternal::WaitIdle(context, queue, cqMsync, wqMsync, timeoutNs);
    }
    static ErrorCode SwitchGpuProtectedMode(Base::BaseContext& context, Base::TriQueue& queue, Base::Msync& msync,
                                            Base::ProtectFlag flag)
    {
        return SyncManagerInternal::SwitchGpuProtectedMode(context, queue, msync, flag);
    }
    static ErrorCode RecoverError(Base::TriQueue& queue, Base::BaseContext& context)
    {
        return SyncManagerInternal::RecoverError(queue, context);
    }
    static ErrorCode Set(Base::BaseContext&, Base::TriQueue& queue, uint32_t mask, uint64_t address, bool writeValue,
                         uint64_t value, bool notifyToken, uint32_t token, uint32_t)
    {
        return SyncManagerInternal::Set(queue, mask, address, writeValue, value, notifyToken, token);
    }
    static ErrorCode Wait(Base::BaseContext&, Base::TriQueue& queue, uint32_t mask, uint64_t address, uint64_t value,
                          Gpu::CqSemOpCode op, uint32_t, bool)
    {
        return SyncManagerInternal::Wait(queue, mask, address, value, op);
    }

    // Work-queue operations and the just-in-time memory handshakes.
    static ErrorCode GetWorkQueueEntry(Base::TriQueue& queue, wq_work_entry*& entry)
    {
        return WqSync::GetEntry(queue, entry);
    }
    static ErrorCode WaitWq(Base::BaseContext&, Base::TriQueue& queue, Base::Msync& msync)
    {
        return WqSync::WaitWq(queue, msync);
    }
    static ErrorCode WqWaitMsync(Base::TriQueue& queue, Base::Msync& msync, uint64_t value, bool notify,
                                 Base::Msync& other)
    {
        return WqSync::WqWaitMsync(queue, msync, value, notify, other);
    }
    static ErrorCode WqSignalMsync(Base::TriQueue& queue, Base::Msync& msync, uint64_t value, bool notify)
    {
        return WqSync::WqSignalMsync(queue, msync, value, notify);
    }
    // 14 on a time-out: the caller then keeps what the work queue may use.
    static ErrorCode WaitWqIdle(Base::TriQueue& queue, Base::Msync& msync)
    {
        return WqSync::WaitWqIdle(queue, msync);
    }
    template <typename List>
    static ErrorCode JitMemAllocSync(Base::BaseContext&, const List& list, Base::TriQueue& queue, Base::Msync& msync,
                                     JitBackupSlots& backup)
    {
        return WqSync::JitMemAllocSync(list, queue, msync, backup);
    }
    template <typename List>
    static ErrorCode JitMemFreeSync(const List& list, Base::TriQueue& queue, Base::Msync& first, Base::Msync& second,
                                    JitBackupSlots& backup)
    {
        return WqSync::JitMemFreeSync(list, queue, first, second, backup);
    }
};

// Fixed source and destination masks other subsystems name.
inline const uint32_t SYNC_CHANNEL_MASK_0 = SyncManager::GetSyncChannelMask(0, SYNC_CHANNEL_BINNING);
inline const uint32_t SYNC_CHANNEL_MASK_1 = SyncManager::GetSyncChannelMask(0, SYNC_CHANNEL_RENDERING);
inline const uint32_t SYNC_CHANNEL_MASK_2 = SyncManager::GetSyncChannelMask(0, SYNC_CHANNEL_COMPUTE);
inline const uint32_t SYNC_CHANNEL_MASK_3 = SyncManager::GetSyncChannelMask(0, SYNC_CHANNEL_FCP);
inline const uint32_t SYNC_CHANNEL_MASK_4 = SyncManager::GetSyncChannelMask(0, SYNC_CHANNEL_COMPUTE);
inline const uint32_t SYNC_CHANNEL_MASK_5 = SyncManager::GetSyncChannelMask(0, SYNC_CHANNEL_FCP);
inline const uint32_t SYNC_CHANNEL_MASK_6 = SyncManager::GetSyncChannelMask(0, SYNC_CHANNEL_TRANSFER);
inline const uint32_t SYNC_CHANNEL_MASK_7 = SyncManager::GetSyncChannelMask(0, SYNC_CHANNEL_BINNING);
inline const uint32_t SYNC_CHANNEL_MASK_8 = SyncManager::GetSyncChannelMask(0, SYNC_CHANNEL_RENDERING);
inline const uint32_t SYNC_CHANNEL_MASK_9 = SyncManager::GetSyncChannelMask(0, SYNC_CHANNEL_COMPUTE);
inline const uint32_t SYNC_CHANNEL_MASK_10 = SyncManager::GetSyncChannelMask(0, SYNC_CHANNEL_TRANSFER);
inline const uint32_t SYNC_CHANNEL_MASK_11 = SyncManager::GetSyncChannelMask(0, SYNC_CHANNEL_TRANSFER);
inline const uint32_t SYNC_CHANNEL_MASK_12 = SyncManager::GetSyncChannelMask(0, SYNC_CHANNEL_ALL);
inline const uint32_t SYNC_CHANNEL_MASK_13 = SyncManager::GetEmptySyncChannelMask();

}  // namespace Core

#endif
