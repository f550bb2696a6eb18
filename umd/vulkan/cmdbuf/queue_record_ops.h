// The recording layer's side of queue submission: what a queue needs of the
// command buffers, which it is handed at creation because it lies below
// this layer (the device creation in the API layer passes it on).
#ifndef UMD_VULKAN_CMDBUF_QUEUE_RECORD_OPS_H
#define UMD_VULKAN_CMDBUF_QUEUE_RECORD_OPS_H

#include "umd/vulkan/device/queue_submit_info.h"

namespace Core {

const QueueCommandBufferOps& RecordingCommandBufferOps();

}  // namespace Core

#endif
