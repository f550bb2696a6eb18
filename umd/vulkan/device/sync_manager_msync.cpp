// Msyncs that free themselves, or others, once the GPU has signalled them.
#include "umd/base/base_context.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/device/semaphore.h"
#include "umd/vulkan/device/sync_manager.h"

namespace Core {

namespace {

const HostMemAllocator& DefaultHost()
{
    static const HostMemAllocator allocator;
    return allocator;
}

void FreeItselfCallback(void* record)
{
    auto* info = static_cast<FreeItselfCallbackInfo*>(record);
    Base::MsyncManager::FreeMsyncCallback(info->msync);
    DefaultHost().DeleteObject(info);
}

}  // namespace

void SyncManagerInternal::ReleaseMsyncCallback(Base::BaseContext&, Base::Msync* msync)
{
    if (msync != nullptr) {
        Base::MsyncManager::FreeMsyncCallback(msync);
    }
}

ErrorCode SyncManagerInternal::FreeItself(Base::BaseContext& context, Base::Msync* msync)
{
    if (msync == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    auto* info = DefaultHost().NewObject<FreeItselfCallbackInfo>();
    if (info == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    info->context = &context;
    info->msync = msync;
    if (!msync->RegisterCallback(&FreeItselfCallback, info, false, 0)) {
        // Already signalled or refused: the msync stays with the caller.
        DefaultHost().DeleteObject(info);
        return EC_OUT_OF_HOST_MEMORY;
    }
    return EC_SUCCESS;
}

void SyncManagerInternal::FreeMsyncCallback(void* record)
{
    auto* info = static_cast<FreeMsyncCallbackInfo*>(record);
    if (info == nullptr) {
        return;
    }
    for (Base::Msync* msync : {info->first, info->second, info->third}) {
        if (msync != nullptr) {
            Base::MsyncManager::FreeMsyncCallback(msync);
        }
    }
    DefaultHost().DeleteObject(info);
}

bool SyncManagerInternal::TakeBackCallback(Base::TriQueue& queue, Base::BaseContext& context, Base::Msync& msync,
                                           Base::MsyncCallbackFunc fn, void* record, ErrorCode result)
{
    // A fault whose flow has not started yet (read in this order: no reset
    // can come between them before the flow has run): the flow reads the
    // records posted before the fault first, then forces the msync.  Taken
    // back now, a late record of its token would reach its next user.
    if (result == EC_DEVICE_LOST && queue.IsFault() && context.LossEpoch() == queue.GetRecoveredEpoch()) {
        return false;
    }
    // A flow walking the pool may be forcing it now, and one that walked
    // before the registration never will: whoever takes the callback off
    // runs it.  A callback that ran may have let go of the last reference.
    if (!msync.TryRefMsync()) {
        return false;
    }
    const bool taken = msync.UnregisterCallback(fn, record);
    if (taken && result == EC_DEVICE_LOST) {
        // Entries naming its word may still be in a ring not yet reset.
        context.KeepTokenOnFree(msync.GetToken());
    }
    msync.DeRefMsync();
    return taken;
}

void SyncManagerInternal::ReleaseGateCallback(void* msync)
{
    Base::MsyncManager::FreeMsyncCallback(static_cast<Base::Msync*>(msync));
}

void SyncManager::HoldUntilNotified(void*) {}

bool SyncManagerInternal::IsFreeingCallback(Base::MsyncCallbackFunc fn, void*)
{
    // The front's FreeMsyncCallback is a function of its own, with its own
    // address.
    return fn == &FreeItselfCallback || fn == &SyncManagerInternal::FreeMsyncCallback ||
           fn == &SyncManager::FreeMsyncCallback || fn == &SyncManagerInternal::ReleaseGateCallback;
}

void SyncManagerInternal::ReleaseTakenBack(Base::BaseContext& context, const uint32_t* tokens, size_t count)
{
    auto harmless = [](Base::MsyncCallbackFunc fn, void* arg) {
        return IsFreeingCallback(fn, arg) || fn == &SyncManager::HoldUntilNotified ||
               SemaphoreInternal::IsWakeOnlyCallback(fn, arg);
    };
    for (size_t i = 0; i < count; ++i) {
        if (context.IsPoolObjectFree(tokens[i])) {
            continue;
        }
        Base::Msync* msync = context.GetPoolObject(tokens[i]);
        if (msync == nullptr || !msync->TryRefMsync()) {
            continue;
        }
        if (msync->HasOnlyCallbacks(harmless)) {
            msync->DoCallback();
        }
        msync->DeRefMsync();
    }
}

ErrorCode SyncManagerInternal::WaitAndFreeMsync(Base::TriQueue& queue, Base::BaseContext& context,
                                                Base::Msync* msync, uint32_t mask)
{
    Base::Msync* fresh = GetMsync(context, &queue, 0);
    if (fresh == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    auto* info = DefaultHost().NewObject<FreeMsyncCallbackInfo>();
    if (info == nullptr) {
        ReleaseMsync(context, fresh, EC_SUCCESS);
        return EC_OUT_OF_HOST_MEMORY;
    }
    info->context = &context;
    info->first = msync;
    info->second = fresh;
    info->third = nullptr;
    if (!fresh->RegisterCallback(&FreeMsyncCallback, info, false, 0)) {
        ReleaseMsync(context, fresh, EC_SUCCESS);
        DefaultHost().DeleteObject(info);
        return EC_OUT_OF_HOST_MEMORY;
    }
    ErrorCode result = EC_SUCCESS;
    // Only the five channels arrive at a point of the ring; a destination
    // mask's conditional-rendering bit names none of them.
    mask &= SYNC_CHANNEL_ALL;
    uint32_t channels = PopCount(mask);
    if (channels >= 2) {
        result = Set(queue, mask, fresh->GetSemAddress(), true, fresh->GetTarget(), false, 0);
        if (result == EC_SUCCESS) {
            result = Wait(queue, GetAssembleSyncChannel(), fresh->GetSemAddress(), fresh->GetTarget(),
                          Gpu::CQ_SEM_OP_GE);
        }
    }
    if (result == EC_SUCCESS) {
        uint32_t channel = channels == 1 ? mask : GetAssembleSyncChannel();
        result = Set(queue, channel, 0, false, 0, true, fresh->GetToken());
    }
    if (result == EC_DEVICE_LOST) {
        AbandonHandOver(queue, context, fresh, info);
    } else if (result != EC_SUCCESS) {
        // Nothing will signal the fresh msync, yet a loss flow walking the
        // pool may have forced it since the registration: whoever takes the
        // callback off tears down what it holds.  Taken here, the fresh one
        // goes and the given one stays the caller's; run by the flow, both
        // went with it, which the caller hears as the loss.
        if (TakeBackCallback(queue, context, *fresh, &FreeMsyncCallback, info, result)) {
            ReleaseMsync(context, fresh, EC_SUCCESS);
            DefaultHost().DeleteObject(info);
        } else {
            result = EC_DEVICE_LOST;
        }
    }
    return result;
}

void SyncManagerInternal::AbandonHandOver(Base::TriQueue& queue, Base::BaseContext& context, Base::Msync* fresh,
                                          FreeMsyncCallbackInfo* info)
{
    if (!TakeBackCallback(queue, context, *fresh, &FreeMsyncCallback, info, EC_DEVICE_LOST)) {
        return;
    }
    // Entries that name the given word may still be in a ring not yet
    // reset: it is forced as the flow would, its own callbacks run.
    ReleaseMsync(context, info->first, EC_DEVICE_LOST);
    FreeMsyncCallback(info);
}

}  // namespace Core
