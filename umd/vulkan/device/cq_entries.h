// Command-queue entries: reserving slots of a queue's command ring (with the
// dispatch-and-retry loop that drains a full ring) and filling them as job
// chains, wait-for-idle, semaphore sets and semaphore waits.
#ifndef UMD_VULKAN_DEVICE_CQ_ENTRIES_H
#define UMD_VULKAN_DEVICE_CQ_ENTRIES_H

#include <unistd.h>

#include <cstdint>

#include "umd/base/tri_queue.h"
#include "umd/desc/cq_entry.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/common/error_code.h"

namespace Base {
class BaseContext;
}

namespace Core {

class QueueInternal;

// Argument record of a wait-for-idle: the channels to drain and the queue's
// kernel context (carried for the caller, not read by the filler).
struct WfiInfo {
    uint32_t syncChannelMask = 0;
    Base::BaseContext* context = nullptr;
};

namespace CqEntry {

// Every filler clears the whole entry first: bits not named stay 0.
void FillJobChain(Gpu::CqCmdQEntry* entry, uint64_t gpuAddress, uint32_t sizeInBytes);
void FillWfi(Gpu::CqCmdQEntry* entry, uint32_t syncChannelMask);

struct SetFields {
    bool subChannelFlag = false;
    uint32_t subChannel = 0;
    uint64_t address = 0;
    uint64_t value = 0;
    uint32_t mode = Gpu::CQ_SET_NOTIFY_ONLY;
    uint32_t groupSizeMinusOne = 0;
    bool notify = false;
    bool protectedSwitch = false;
    uint32_t token = 0;
};
void FillSet(Gpu::CqCmdQEntry* entry, const SetFields& fields);
void FillWait(Gpu::CqCmdQEntry* entry, bool subChannelFlag, uint32_t subChannel, uint64_t address,
              uint64_t value, Gpu::CqSemOpCode op);
// The conditional sets of a group write of address to value, one per
// channel of mask (count of them), highest channel first.
void FillGroupSets(Gpu::CqCmdQEntry* const* entries, uint32_t mask, uint32_t count, uint64_t address,
                   uint64_t value);
// The token a set entry asks the kernel to report; false for any other
// entry and for a set without notification.
bool NotifyToken(const Gpu::CqCmdQEntry& entry, uint32_t& token);

// How many 1 ms polls a reservation makes before giving up (9,600 s).
constexpr uint32_t kReserveAttempts = 9600000;
constexpr useconds_t kReservePollUs = 1000;

// Reserves count consecutive ring entries: a full ring is dispatched once
// and then polled every millisecond.  13 once the queue reports a GPU fault,
// 2 when the dispatch fails without one or the ring never frees.  Q is the
// queue triple (templated so a test can drive the loop with its own ring).
template <typename Q>
ErrorCode Reserve(Q& queue, Gpu::CqCmdQEntry** entries, unsigned count, uint32_t attempts = kReserveAttempts)
{
    uint32_t result = queue.GetEntry(entries, count);
    if (result == Base::TRIQ_SUCCESS) {
        return EC_SUCCESS;
    }
    if (queue.IsLost()) {
        return LogFail(EC_DEVICE_LOST, LOG_LEVEL_WARNING, LOG_MODULE_VK_QUEUE,
                       "Get a CQ entry not success, device lost.");
    }
    KREL_LOG_WARN(LOG_MODULE_VK_QUEUE, "Get a CQ entry not success, dispatch triQueue and try again.");
    if (queue.Dispatch() != 0) {
        return queue.IsLost() ? EC_DEVICE_LOST : EC_OUT_OF_HOST_MEMORY;
    }
    for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
        result = queue.GetEntry(entries, count);
        if (result == Base::TRIQ_SUCCESS || result == Base::TRIQ_GPU_FAULT) {
            break;
        }
        (void)usleep(kReservePollUs);
        if (queue.IsLost()) {
            return EC_DEVICE_LOST;
        }
    }
    if (result == Base::TRIQ_SUCCESS) {
        return EC_SUCCESS;
    }
    return LogFail(result == Base::TRIQ_GPU_FAULT ? EC_DEVICE_LOST : EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING,
                   LOG_MODULE_VK_QUEUE, "Cannot get a CQ entry still after dispatch triQueue.");
}

}  // namespace CqEntry

// Reserves one entry and writes a job chain of gpuAddress/sizeInBytes.
ErrorCode FillQEntry(Base::TriQueue& triQueue, uint64_t gpuAddress, uint32_t sizeInBytes);

// The job-chain entry of a command list: its address and byte length.
template <typename List>
ErrorCode FillQEntry(QueueInternal&, Base::TriQueue& triQueue, const List& list)
{
    return FillQEntry(triQueue, list.GetAddr(), static_cast<uint32_t>(list.GetSize()));
}

// Reserves one entry and writes a wait-for-idle on info's channels.
ErrorCode FillWfi(Base::TriQueue& triQueue, WfiInfo& info);

}  // namespace Core

namespace Gpu {
inline void CqCmdQueueFillQEntry(CqCmdQEntry* entry, unsigned long gpuAddress, unsigned sizeInBytes)
{
    Core::CqEntry::FillJobChain(entry, gpuAddress, sizeInBytes);
}
}  // namespace Gpu

#endif
