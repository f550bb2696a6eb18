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

// The argument is the msync to free itself: the msync keeps the callback
// record in its own slots, so freeing an msync when one signals takes no
// host memory on the submission path.
void FreeGivenMsyncCallback(void* msync)
{
    Base::MsyncManager::FreeMsyncCallback(static_cast<Base::Msync*>(msync));
}

}  // namespace

void SyncManagerInternal::ReleaseMsyncCallback(Base::BaseContext&, Base::Msync* msync)
{
    if (msync != nullptr) {
        Base::MsyncManager::FreeMsyncCallback(msync);
    }
}

ErrorCode SyncManagerInternal::FreeItself(Base::BaseContext&, Base::Msync* msync)
{
    if (msync == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    if (!msync->RegisterCallback(&FreeGivenMsyncCallback, msync, false, 0)) {
        // Already signalled, or no room for the record: the msync stays
        // with the caller.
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

bool SyncManagerInternal::IsFreeingCallback(Base::MsyncCallbackFunc fn, void*)
{
    return fn == &FreeGivenMsyncCallback || fn == &SyncManagerInternal::FreeMsyncCallback;
}

void SyncManagerInternal::ReleaseTakenBack(Base::BaseContext& context, const uint32_t* tokens, size_t count)
{
    auto harmless = [](Base::MsyncCallbackFunc fn, void* arg) {
        return IsFreeingCallback(fn, arg) || SemaphoreInternal::IsWakeOnlyCallback(fn, arg);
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
    // Two callbacks in the fresh msync's own record slots, run in this
    // order by the one delivery that signals it: the given msync, then the
    // fresh one.
    if (!fresh->RegisterCallback(&FreeGivenMsyncCallback, msync, false, 0) ||
        !fresh->RegisterCallback(&FreeGivenMsyncCallback, fresh, false, 0)) {
        fresh->UnRegisterAllCallbacks();
        ReleaseMsync(context, fresh, EC_SUCCESS);
        return EC_OUT_OF_HOST_MEMORY;
    }
    ErrorCode result = EC_SUCCESS;
    // Only the five channels arrive at a point of the ring; a destination
    // mask's conditional-rendering bit names none of them.
    mask &= kSyncChannelAll;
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
    if (result != EC_SUCCESS && result != EC_DEVICE_LOST) {
        // Nothing will signal the fresh msync: take the callback back first.
        fresh->UnRegisterAllCallbacks();
        ReleaseMsync(context, fresh, EC_SUCCESS);
    }
    return result;
}

}  // namespace Core
