// How the queue runs a sync command list of a submitted command buffer: its
// synchronisation parameter becomes semaphore sets, semaphore waits or a
// wait-for-idle on the queue's command ring, or a diagnostic action.
#ifndef UMD_VULKAN_DEVICE_SYNC_COMMAND_LIST_H
#define UMD_VULKAN_DEVICE_SYNC_COMMAND_LIST_H

#include <cstdint>

#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/device/queue.h"
#include "umd/vulkan/device/sync_param.h"

namespace Base {
class BaseContext;
class Msync;
}  // namespace Base

namespace Core {

// The kinds of sync command list; only native ones are run by this driver.
enum SyncCommandType : uint32_t {
    SYNC_COMMAND_NATIVE = 0,
    SYNC_COMMAND_SYS_CACHE = 1,
    SYNC_COMMAND_HTS = 2,
};

// A diagnostic callback in flight: lives from the submission until the GPU
// has reported the msync's token.
struct DfxSyncCallbackInfo {
    Base::BaseContext* context = nullptr;
    Base::Msync* msync = nullptr;
    SyncCallback callback = nullptr;
    void* userData = nullptr;
};

// The trace kinds of diagnostic sync commands report here; nothing is
// recorded by this driver.
void SyncTraceHook(const SyncParam& param, QueueInternal& queue);

// Any list type with GetSyncCommandType() and GetSyncParam(): the command
// lists themselves belong to the recording layer above the queue.
template <typename SyncList>
ErrorCode SubmitSyncCommandList(QueueInternal& queue, const SyncList& list)
{
    return queue.SubmitSyncCommand(list.GetSyncCommandType(), *list.GetSyncParam());
}

}  // namespace Core

#endif
