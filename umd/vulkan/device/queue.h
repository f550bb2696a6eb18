// The object behind a VkQueue: one kernel queue triple of the device's
// kernel context, set up and torn down with the device.
#ifndef UMD_VULKAN_DEVICE_QUEUE_H
#define UMD_VULKAN_DEVICE_QUEUE_H

#include <cstdint>
#include <mutex>

#include "umd/base/base_context.h"
#include "umd/mmngr/device_memory_allocator.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/api/error_code.h"

namespace Core {

class FrameGraph;
struct QueueCreateInfo;

struct QueueInitInfo {
    uint32_t queueCount;
    const QueueCreateInfo* records;
    uint32_t index;
    bool lowerPriority;  // the lower-priority queue of an otherwise equal pair
    FrameGraph* frameGraph;
};

template <typename Impl>
class QueueCommon {
public:
    QueueCommon(Base::BaseContext* context, uint64_t devMemCtx, HostMemAllocator* hostAllocator,
                DevMemAllocator* devMemAllocator, ApiMode apiMode)
        : m_baseCtx(context),
          m_devMemCtx(devMemCtx),
          m_hostAllocator(hostAllocator),
          m_devMemAllocator(devMemAllocator),
          m_apiMode(apiMode)
    {
    }

    Base::BaseContext* GetBaseCtx() const { return m_baseCtx; }
    uint64_t GetDevMemCtx() const { return m_devMemCtx; }
    HostMemAllocator* GetHostMemAllocator() const { return m_hostAllocator; }
    ApiMode GetApiMode() const { return m_apiMode; }

protected:
    Base::BaseContext* m_baseCtx;
    uint64_t m_devMemCtx;
    HostMemAllocator* m_hostAllocator;
    DevMemAllocator* m_devMemAllocator;
    ApiMode m_apiMode;
    std::mutex m_pendingMutex;
};

class QueueInternal : public QueueCommon<QueueInternal> {
public:
    QueueInternal(Base::BaseContext* context, uint64_t devMemCtx, HostMemAllocator* hostAllocator,
                  DevMemAllocator* devMemAllocator, ApiMode apiMode);
    ~QueueInternal();

    QueueInternal(const QueueInternal&) = delete;
    QueueInternal& operator=(const QueueInternal&) = delete;

    ErrorCode Init(const QueueInitInfo& info);
    // Drains the work queue, then frees the backup JIT memory and the
    // triple.  Memory the work queue may still write (its idle wait timed
    // out or could not be queued) is kept rather than freed.  The
    // destructor calls it with the full time-out; a second call does nothing.
    void Destroy(uint64_t wqIdleTimeoutNs = WqIdleTimeoutNs());
    // Waits until the work queue has run everything queued before (at most
    // timeoutNs): 0, or the failure; after a time-out the idle msync stays
    // allocated, since the work queue writes it once it gets there.
    ErrorCode WaitWqIdle(uint64_t timeoutNs = WqIdleTimeoutNs());
    static uint64_t WqIdleTimeoutNs();

    static Base::cq_priority ConvertCommonPriToCqPri(ApiMode apiMode, uint32_t globalPriority, float priority);

    Base::TriQueue* GetTriQueue() const { return m_triQueue; }
    bool IsProtectedCapable() const { return m_protectedCapable; }
    FrameGraph* GetFrameGraph() const { return m_frameGraph; }
    DeviceMemory* GetBackupJitMem() const { return m_backupJitMem; }

private:
    ErrorCode BackupJitMemInit();

    Base::TriQueue* m_triQueue = nullptr;
    bool m_protectedCapable = false;
    bool m_inProtected = false;
    FrameGraph* m_frameGraph = nullptr;
    DeviceMemory* m_backupJitMem = nullptr;
    uint32_t m_backupJitIndex = 0;
};

class Queue {
public:
    Queue(Base::BaseContext* context, uint64_t devMemCtx, HostMemAllocator* hostAllocator,
          DevMemAllocator* devMemAllocator, ApiMode apiMode)
        : m_internal(context, devMemCtx, hostAllocator, devMemAllocator, apiMode)
    {
    }

    ErrorCode Init(const QueueInitInfo& info) { return m_internal.Init(info); }
    Base::BaseContext* GetBaseCtx() const { return m_internal.GetBaseCtx(); }
    HostMemAllocator* GetHostMemAllocator() const { return m_internal.GetHostMemAllocator(); }
    Base::TriQueue* GetTriQueue() const { return m_internal.GetTriQueue(); }
    bool IsProtectedCapable() const { return m_internal.IsProtectedCapable(); }

private:
    QueueInternal m_internal;
};

// Process-wide queue switches, read by every queue's Init.
struct QueueSwitches {
    bool forceWaitIdle;
    bool wfiAfterCmdlist;
    bool kmdBypass;
    bool dumpCtsVector;
};
const QueueSwitches& GetQueueSwitches();

}  // namespace Core

#endif
