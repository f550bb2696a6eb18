/*
 * Brings a queue up and takes it down around one kernel triple. Init allocates the triple, sets
 * its priorities, registers the completion thread's hooks and last creates the zeroed backup
 * memory; Destroy undoes this, stopping the hooks' retries before anything they use goes away.
 * WaitWqIdle links the two: its result decides whether the backup memory may be freed and when
 * msyncs kept for the work queue are released. A failed Init cleans up nothing itself and leaves
 * that to Destroy, which the destructor runs.
 */
#include "umd/vulkan/device/queue.h"

#include "umd/utils/config/mdc_switches.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/device/wq_sync.h"

namespace Core {

namespace {

// Backup just-in-time memory of every queue.
constexpr uint64_t BACKUP_JIT_MEM_SIZE = 0x4000;
constexpr uint32_t BACKUP_JIT_MEM_ALIGNMENT = 64;

// One copy serves the whole process: each Init overwrites all four fields, so the queue
// initialised last decides for every queue.
QueueSwitches g_queueSwitches = {};

}  // namespace

const QueueSwitches& GetQueueSwitches()
{
    return g_queueSwitches;
}

void SetQueueSwitches(const QueueSwitches& switches)
{
    g_queueSwitches = switches;
}

QueueInternal::QueueInternal(Base::BaseContext* context, uint64_t devMemCtx, HostMemAllocator* hostAllocator,
                             DevMemAllocator* devMemAllocator, ApiMode apiMode)
    : QueueCommon<QueueInternal>(context, devMemCtx, hostAllocator, devMemAllocator, apiMode),
      m_heldBackPools(hostAllocator != nullptr ? *hostAllocator : HostMemAllocator()),
      m_wqKept(hostAllocator != nullptr ? *hostAllocator : HostMemAllocator())
{
}

QueueInternal::~QueueInternal()
{
    Destroy();
}

uint64_t QueueInternal::WqIdleTimeoutNs()
{
    return WqSync::kWqIdleTimeoutNs;
}

uint64_t QueueInternal::WaitIdleTimeoutNs()
{
    return SyncManager::kWaitIdleTimeoutNs;
}

ErrorCode QueueInternal::WaitWqIdle(uint64_t timeoutNs)
{
    // Counted before the idle wait is queued, because that wait covers only earlier entries. With
    // 3 kept now and a fourth added during the wait, only the first 3 are released below.
    const uint64_t kept = KeptForWorkQueue();
    Base::Msync* msync = SyncManager::GetMsync(*m_baseCtx, m_triQueue, 0);
    if (msync == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    const ErrorCode result = WqSync::WaitWqIdle(*m_triQueue, *msync, timeoutNs);
    if (result == EC_TIMEOUT) {
        return result;   // the work queue still owes this msync its write
    }
    SyncManager::ReleaseMsync(*m_baseCtx, msync, EC_SUCCESS);
    // Other failures do not prove that the earlier entries ran, so the kept msyncs stay for a
    // later wait or for Destroy.
    if (result == EC_SUCCESS) {
        ReleaseKeptForWorkQueue(kept);
    }
    return result;
}

// The order matters: retries stop first, then pending submissions are dropped, the work queue
// drains, and the memory and triple go. Pointers are cleared on the way, which is what makes a
// second call harmless.
void QueueInternal::Destroy(uint64_t wqIdleTimeoutNs)
{
    if (m_triQueue != nullptr) {
        // Waits for a retry the completion thread is running.
        m_triQueue->UnregisterResubmitInfo(this);
    }
    DropPendingSubmissions();
    // After a GPU fault the work queue runs nothing more; otherwise only a
    // drained work queue no longer writes the backup slots.
    bool drained = true;
    if (m_triQueue != nullptr && m_backupJitMem != nullptr) {
        const ErrorCode idle = WaitWqIdle(wqIdleTimeoutNs);
        // A time-out, or no msync to wait with, leaves drained false, and the memory is then
        // deliberately not freed.
        drained = idle == EC_SUCCESS || idle == EC_DEVICE_LOST;
    }
    if (m_backupJitMem != nullptr && m_devMemAllocator != nullptr) {
        if (drained) {
            m_devMemAllocator->Free(*m_backupJitMem, nullptr);
        } else {
            KREL_LOG_ERROR(LOG_MODULE_VK_QUEUE, "Backup jit memory kept, the work queue may still use it.");
        }
        m_backupJitMem = nullptr;
    }
    if (m_triQueue != nullptr) {
        // Mirrors Init, which registers this callback for the same modes with no exit between
        // allocating the triple and registering. It must go before the triple, whose pointer is
        // the callback's argument.
        if (m_apiMode != ApiMode::VULKAN) {
            m_baseCtx->UnregisterExceptionRecoveryProc(m_triQueue);
        }
        m_baseCtx->FreeTriQueue(m_triQueue);
        m_triQueue = nullptr;
    }
    // No work queue is left to wait for them.
    ReleaseKeptForWorkQueue();
}

// Only GLES can get 1: global priority 4 gives 1 and 3 gives 0, while the other modes always give
// 0. The per-queue float plays no part.
Base::cq_priority QueueInternal::ConvertCommonPriToCqPri(ApiMode apiMode, uint32_t globalPriority, float priority)
{
    (void)priority;
    return (apiMode == ApiMode::GLES && globalPriority > 3) ? 1 : 0;
}

ErrorCode QueueInternal::Init(const QueueInitInfo& info)
{
    g_queueSwitches.forceWaitIdle = Rirar::MdcIsSwitchOn(Rirar::kSwitchQueueForceWaitIdle);
    g_queueSwitches.wfiAfterCmdlist = Rirar::MdcIsSwitchOn(Rirar::kSwitchQueueWfiAfterCmdlist);
    g_queueSwitches.kmdBypass = Rirar::MdcIsSwitchOn(Rirar::kSwitchQueueKmdBypass);
    g_queueSwitches.dumpCtsVector = Rirar::MdcIsSwitchOn(Rirar::kSwitchQueueDumpCtsVector);

    // The index is not checked against queueCount, so the caller must keep it within records.
    const QueueCreateInfo& record = info.records[info.index];
    const Base::cq_priority priority = ConvertCommonPriToCqPri(m_apiMode, record.globalPriority, record.priority);
    m_triQueue = m_baseCtx->AllocTriQueue(priority, 0);
    if (m_triQueue == nullptr) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK_QUEUE,
                       "Alloc triQueue fail, get nullptr.");
    }
    m_triQueue->SetBaseCtx(m_baseCtx);
    m_frameGraph = info.frameGraph;
    m_commandBufferOps = info.commandBufferOps;
    m_protectedCapable = (record.flags & VK_DEVICE_QUEUE_CREATE_PROTECTED_BIT) != 0;

    // For compute, low global priority both defers the issue and gives warp priority 0. Otherwise
    // 0 goes only to the lower queue of a Vulkan pair: with three queues, or on GLES, the result
    // is 1 whatever lowerPriority says.
    if (m_apiMode == ApiMode::COMPUTE) {
        m_triQueue->SetDeferCsIssue(record.globalPriority == QUEUE_GLOBAL_PRIORITY_LOW);
        m_triQueue->SetWarpPriority(
            static_cast<Base::WarpPriority>(record.globalPriority == QUEUE_GLOBAL_PRIORITY_LOW ? 0 : 1));
    } else {
        const bool lower = m_apiMode == ApiMode::VULKAN && info.queueCount == 2 && info.lowerPriority;
        m_triQueue->SetWarpPriority(static_cast<Base::WarpPriority>(lower ? 0 : 1));
    }

    uint32_t queueId = 0;
    uint64_t softwareContext = 0;
    m_triQueue->GetSWCtx(queueId, softwareContext);
    m_baseCtx->SetMsyncsErrorClear(queueId, false);

    m_profiler.Init(*m_baseCtx);
    // Queues of the other API flavours are reset by the completion thread
    // right after its error flow; Vulkan queues when a call meets the fault.
    // Every queue keeps submissions for later: the completion thread
    // queues them.
    m_triQueue->RegisterResubmitInfo(reinterpret_cast<void*>(&ResubmitHook), this);
    if (m_apiMode != ApiMode::VULKAN) {
        m_baseCtx->RegisterExceptionRecoveryProc(reinterpret_cast<void*>(&ExceptionRecoveryFunc), m_triQueue);
    }
    // Runs after the hooks are registered, so a failure here returns with them in place until
    // Destroy removes them.
    return BackupJitMemInit();
}

ErrorCode QueueInternal::BackupJitMemInit()
{
    DeviceMemory* memory = nullptr;
    (void)m_devMemAllocator->Alloc(DEV_MEM_TYPE_INTERNAL_UNCACHED, BACKUP_JIT_MEM_SIZE, BACKUP_JIT_MEM_ALIGNMENT,
                                   memory, nullptr);
    // The allocator's status is ignored; the pointer it fills in decides, which is why it starts
    // as null.
    if (memory == nullptr) {
        return LogFail(EC_OUT_OF_DEVICE_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "Alloc backup jit memory fail.");
    }
    // Stored before the CPU address is checked, so that Destroy can still free the memory if that
    // check fails.
    m_backupJitMem = memory;
    void* cpu = reinterpret_cast<void*>(memory->GetCpuAddr());
    if (cpu == nullptr) {
        return LogFail(EC_OUT_OF_DEVICE_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_CORE,
                       "Get cpu addr of backup jit memory fail.");
    }
    (void)memset_s(cpu, BACKUP_JIT_MEM_SIZE, 0, BACKUP_JIT_MEM_SIZE);
    // The slots start on zeroed memory, 0x4000 bytes or 2048 words of 64 bits.
    m_jitBackup.Init(static_cast<uint64_t*>(cpu));
    return EC_SUCCESS;
}

}  // namespace Core
