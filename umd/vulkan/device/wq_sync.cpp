/*
 * Keeps the bitmap of backup slots and queues the semaphore operations that order the command
 * queue against the work queue. A wait or signal takes a work entry through GetEntry, fills its
 * slots through WqCtx and returns the first error it meets. WaitWqIdle goes further: it locks and
 * dispatches the queue itself, then blocks the calling thread on the msync.
 */
#include "umd/vulkan/device/wq_sync.h"

#include "umd/vulkan/device/sync_manager.h"

namespace Core {

bool JitBackupSlots::Take(uint32_t& slot)
{
    for (uint32_t step = 0; step < kSlots; ++step) {
        // The search wraps: with m_index at 2047 and that slot in use, slot 0 is tried next. Slot
        // 130 is bit 2 of word 2.
        uint32_t candidate = (m_index + step) % kSlots;
        if (!InUse(candidate)) {
            m_inUse[candidate / 64] |= 1ULL << (candidate % 64);
            m_index = (candidate + 1) % kSlots;
            slot = candidate;
            return true;
        }
    }
    return false;
}

void JitBackupSlots::Release(uint32_t slot)
{
    // An index of all bits set, meaning no slot was taken, falls out here. The running index does
    // not move back, so a released slot is normally reused only after the search comes round.
    if (slot < kSlots) {
        m_inUse[slot / 64] &= ~(1ULL << (slot % 64));
    }
}

namespace WqSync {

ErrorCode WaitWq(Base::TriQueue& queue, Base::Msync& msync)
{
    wq_work_entry* entry = nullptr;
    ErrorCode result = GetEntry(queue, entry);
    if (result != EC_SUCCESS) {
        return result;
    }
    result = Slot(Base::WqCtx::SetWqSetSemaphore(entry, 0, msync, msync.GetTarget()));
    // A refused set must stop here, or the command queue would wait for a value that nothing
    // writes.
    if (result != EC_SUCCESS) {
        return result;
    }
    return SyncManagerInternal::Wait(queue, SyncManagerInternal::GetAssembleSyncChannel(), msync.GetSemAddress(),
                                     msync.GetTarget(), Gpu::CQ_SEM_OP_GE);
}

ErrorCode WqWaitMsync(Base::TriQueue& queue, Base::Msync& msync, uint64_t value, bool notify, Base::Msync& other)
{
    wq_work_entry* entry = nullptr;
    ErrorCode result = GetEntry(queue, entry);
    if (result != EC_SUCCESS) {
        return result;
    }
    result = Slot(Base::WqCtx::SetWqWaitSemaphore(entry, 0, msync, value));
    if (result == EC_SUCCESS && notify) {
        result = Slot(Base::WqCtx::SetWqSetSemaphoreAndNotify(entry, 2, other, other.GetTarget()));
    }
    if (result != EC_SUCCESS) {
        return result;
    }
    wq_work_entry* barrier = nullptr;
    // Failing from here on does not undo the first entry: its wait and any notification of other
    // stay in place.
    result = GetEntry(queue, barrier);
    if (result != EC_SUCCESS) {
        return result;
    }
    return Slot(Base::WqCtx::SetWqBarrier(barrier, 0));
}

ErrorCode WqSignalMsync(Base::TriQueue& queue, Base::Msync& msync, uint64_t value, bool notify)
{
    wq_work_entry* entry = nullptr;
    ErrorCode result = GetEntry(queue, entry);
    if (result != EC_SUCCESS) {
        return result;
    }
    return Slot(notify ? Base::WqCtx::SetWqSetSemaphoreAndNotify(entry, 0, msync, value)
                       : Base::WqCtx::SetWqSetSemaphore(entry, 0, msync, value));
}

ErrorCode WaitWqIdle(Base::TriQueue& queue, Base::Msync& msync, uint64_t timeoutNs)
{
    if (!queue.Lock()) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // As for the whole queue's wait: the loss is told from the queue only
    // while the lock keeps a reset out, and from its reset afterwards.
    const uint64_t recovered = queue.GetRecoveredEpoch();
    wq_work_entry* entry = nullptr;
    ErrorCode result = GetEntry(queue, entry);
    if (result == EC_SUCCESS) {
        result = Slot(Base::WqCtx::SetWqBarrier(entry, 0));
    }
    if (result == EC_SUCCESS) {
        result = Slot(Base::WqCtx::SetWqSetSemaphoreAndNotify(entry, 1, msync, msync.GetTarget()));
    }
    if (result == EC_SUCCESS && queue.Dispatch() != 0) {
        result = queue.IsLost() ? EC_DEVICE_LOST : EC_OUT_OF_HOST_MEMORY;
    }
    // Unlocked before the wait, so other threads can use the queue while this one blocks.
    queue.Unlock();
    if (result != EC_SUCCESS) {
        return result;
    }
    uint32_t waited = msync.Wait(timeoutNs);
    if (waited == Base::MSYNC_WAIT_TIMEOUT) {
        return LogFail(EC_TIMEOUT, LOG_LEVEL_ERROR, LOG_MODULE_VK_QUEUE, "WaitWqIdle timeout.");
    }
    if (waited != Base::MSYNC_WAIT_SUCCESS) {
        return queue.LostSince(recovered) ? EC_DEVICE_LOST : EC_OUT_OF_HOST_MEMORY;
    }
    // A satisfied wait is not enough: a loss since the epoch was read still gives EC_DEVICE_LOST.
    return queue.LostSince(recovered) ? EC_DEVICE_LOST : EC_SUCCESS;
}

}  // namespace WqSync

}  // namespace Core
