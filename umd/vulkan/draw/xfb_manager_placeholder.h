// The transform-feedback manager: the bindings a command buffer records
// and the begin, end and query work around them.
//
// PLACEHOLDER (draw emulation, queries and auxiliary jobs): the binding
// record, its checks and the query memory are kept here as the recording
// commands need them; what begin and end record (the remaining-buffer and
// stride copies, the query result memory, the position patch) comes with
// the transform-feedback work of that subsystem, which replaces this file.
#ifndef UMD_VULKAN_DRAW_XFB_MANAGER_PLACEHOLDER_H
#define UMD_VULKAN_DRAW_XFB_MANAGER_PLACEHOLDER_H

#include <cstdint>

#include "umd/vulkan/cmdbuf/recording_layouts.h"
#include "umd/vulkan/cmdbuf/recording_state.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/pipeline/pipeline.h"
#include "umd/vulkan/resource/buffer.h"
#include "umd/vulkan/resource/descriptor_set.h"

namespace Core {

class CommandBufferInternal;
class QueryPool;

constexpr uint32_t XFB_REMAINING_BUFFER_BYTES = 96;
constexpr uint32_t XFB_QUERY_BYTES = 32;

struct BindXfbBufferInfo {
    uint32_t firstBinding;
    uint32_t bindingCount;
    Buffer* const* buffers;
    const uint64_t* offsets;   // may be null
    const uint64_t* sizes;     // may be null
};

// Begin and end take the same record.
struct BeginXfbBufferInfo {
    uint32_t firstCounterBuffer;
    uint32_t counterBufferCount;
    Buffer* const* counterBuffers;
    const uint64_t* counterBufferOffsets;
};

namespace XfbManager {

// Records bindings first .. first + count - 1 (address + offset, size);
// an invalid binding records none of them and sets error 2.
void BindXfbBuffers(CommandBufferInternal& commandBuffer, const BindXfbBufferInfo& info);
void BeginXfbBuffers(CommandBufferInternal& commandBuffer, const BeginXfbBufferInfo& info);
void EndXfbBuffers(CommandBufferInternal& commandBuffer, const BeginXfbBufferInfo& info);
void CopyXfbRemainingBuffer(CommandBufferInternal& commandBuffer, uint64_t address, bool toRecord);
// 32 zeroed bytes of query memory for the transform-feedback queries;
// error 1 when no command memory is left.
void CreateXfbQuery(CommandBufferInternal& commandBuffer);
// The transform-feedback stream queries of Vulkan command buffers: begin
// marks the query active; end finishes it outside a render pass (its job
// and a one-query sync) or lists it for the pass's callbacks.
ErrorCode BeginXfbQuery(CommandBufferInternal& commandBuffer, bool inRenderPass);
ErrorCode EndXfbQuery(CommandBufferInternal& commandBuffer, QueryPool& pool, uint32_t index, bool inRenderPass);
// The primitive limit of a draw recording into transform feedback.
void SetMaxXfPrimitiveOnCpu(CommandBufferInternal& commandBuffer, uint32_t count, uint32_t instanceCount,
                            uint32_t type);
// Emits a draw's binning job together with its transform-feedback work,
// consuming the vertex-job barrier request.
void ProcessXfb(CommandBufferInternal& commandBuffer, uint64_t jobAddress, uint32_t type);

}  // namespace XfbManager

namespace DrawServices {

// Flushes the pending emulated tessellation passes (none are recorded
// without the draw emulation), then ends transform feedback.
inline void EndXfbBuffers(CommandBufferInternal& commandBuffer, const BeginXfbBufferInfo& info)
{
    XfbManager::EndXfbBuffers(commandBuffer, info);
}

}  // namespace DrawServices
}  // namespace Core

#endif
