// Executions of a command buffer recorded for simultaneous use must not
// overlap on the GPU.  The queue brackets the buffer's command lists with
// semaphore work on both rings of its triple: before the lists the work
// queue takes an atomic semaphore of the buffer's command-list pool and only
// then lets the command queue go on; after the lists, once the buffer's
// channels have completed, the work queue gives the semaphore back.
//
// The members that touch the pool are templates over the pool type, so that
// this layer needs nothing of the recording layer's headers; include this
// header where they are instantiated.
#ifndef UMD_VULKAN_DEVICE_WQ_SEMAPHORE_EMULATION_H
#define UMD_VULKAN_DEVICE_WQ_SEMAPHORE_EMULATION_H

#include <cstdint>

#include "umd/base/msync.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/device/queue.h"
#include "umd/vulkan/device/sync_manager.h"

namespace Core {

namespace SimSync {

// Usage bits of the pool's command buffer (VkCommandBufferUsageFlags).
constexpr uint32_t kUsageRenderPassContinue = 0x2;
constexpr uint32_t kUsageSimultaneousUse = 0x4;

inline bool Applies(uint32_t usageFlags)
{
    return (usageFlags & kUsageSimultaneousUse) != 0 && (usageFlags & kUsageRenderPassContinue) == 0;
}

// The completion callback that gives the pool's use of its shared msync
// back once the work queue has returned the atomic semaphore.
template <typename Pool>
void ReleasePoolMsync(void* pool)
{
    static_cast<Pool*>(pool)->ReleaseMsync();
}

}  // namespace SimSync

template <typename Pool>
ErrorCode QueueInternal::SimSyncPreProc(Pool& pool, Base::Msync*& x, uint32_t& mask)
{
    if (!SimSync::Applies(pool.GetUsageFlags())) {
        return EC_SUCCESS;
    }
    const uint32_t channels = pool.GetSyncChannelMask();
    if (channels == 0) {
        return EC_SUCCESS;
    }
    x = SyncManager::GetMsync(*m_baseCtx, m_triQueue, 0);
    if (x == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    mask = channels;
    return BuildSimSyncPreCommand(pool, x, mask);
}

template <typename Pool>
ErrorCode QueueInternal::BuildSimSyncPreCommand(Pool& pool, Base::Msync* x, uint32_t mask)
{
    Base::Msync* atomic = pool.CreateMsync(*m_baseCtx, m_triQueue);
    if (atomic == nullptr) {
        // The pool counted a use of an msync it could not make.
        pool.ReleaseMsync();
        return LogFail(SimSyncFail(), LOG_LEVEL_ERROR, LOG_MODULE_VK_QUEUE, "Create atomic msync fail(%u).",
                       m_triQueue->IsLost() ? 1U : 0U);
    }
    // One release callback waits on the atomic msync at a time; a use made
    // while one waits only holds a reference.
    if (!atomic->RegisterCallback(&SimSync::ReleasePoolMsync<Pool>, &pool, true, 0)) {
        atomic->RefMsyc();
    }
    return SimSyncPreAfterAtomic(x, mask, atomic);
}

template <typename Pool>
ErrorCode QueueInternal::SimSyncPostProc(Pool& pool, Base::Msync* x, uint32_t mask)
{
    if (mask == 0) {
        return EC_SUCCESS;
    }
    return BuildSimSyncPostCommand(pool, x, mask);
}

template <typename Pool>
ErrorCode QueueInternal::BuildSimSyncPostCommand(Pool& pool, Base::Msync* x, uint32_t mask)
{
    const ErrorCode result = WaitCommands(mask);
    if (result != EC_SUCCESS) {
        return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_VK_QUEUE, "Wait commands fail(%u).", result);
    }
    return SimSyncPostAfterWait(x, pool.GetMsync());
}

}  // namespace Core

#endif
