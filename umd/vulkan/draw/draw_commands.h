// The draw layer's recording commands: draws, queries, transform feedback
// and subpass shading.  Each takes the command buffer first and reaches it
// only through what the recording layer offers; the front's forms take the
// front and forward to the implementation, as the front's own members do.
// Definitions: draw.cpp, query_recording.cpp, transform_feedback.cpp.
#ifndef UMD_VULKAN_DRAW_DRAW_COMMANDS_H
#define UMD_VULKAN_DRAW_DRAW_COMMANDS_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/query/query_pool.h"
#include "umd/vulkan/common/error_code.h"

namespace Core {

class Buffer;

// ---- draws (draw.cpp)
void DrawInternal(CommandBufferInternal& cb, uint32_t count, uint32_t instanceCount, uint32_t first,
                  int32_t vertexOffset, uint32_t firstInstance, bool indexed);
void DrawIndirect(CommandBufferInternal& cb, const Buffer& buffer, uint64_t offset, uint32_t drawCount, uint32_t stride,
                  bool indexed, const Buffer* countBuffer, uint64_t countOffset);
bool DrawCommonPrefixPart1(CommandBufferInternal& cb);
bool DrawCommonPrefix(CommandBufferInternal& cb);
void DrawCommonSuffix(CommandBufferInternal& cb, bool indexed, bool indirect, uint32_t count, uint32_t instanceCount);
void BuildBarrierCfd(CommandBufferInternal& cb, const char* name, int32_t channel, bool flag);
// Stores each listed sub-area of the command area to its memory, then
// one barrier; nothing at all for an empty list.
void StoreCommandAreas(CommandBufferInternal& cb, const StoreToMemInfos& stores);

// ---- queries (query_recording.cpp)
void ResetQueryPool(CommandBufferInternal& cb, QueryPool& pool, uint32_t first, uint32_t count);
void BeginQuery(CommandBufferInternal& cb, QueryPool& pool, uint32_t index, uint32_t flags);
void BeginOcclusionQuery(CommandBufferInternal& cb, const Query* query, uint32_t flags);
void BeginPrimGenQuery(CommandBufferInternal& cb, const Query* query);
void ConfigQueryDraw(CommandBufferInternal& cb, QueryPool& pool, uint32_t index);
void EndQuery(CommandBufferInternal& cb, QueryPool& pool, uint32_t index);
void EndOcclusionQuery(CommandBufferInternal& cb, QueryPool& pool, uint32_t index);
void EndPrimGenQuery(CommandBufferInternal& cb, QueryPool& pool, uint32_t index);
// The query's job finishes on its own: a one-query group kept in the
// buffer's groups and its sync.  2 when the group cannot be kept.
ErrorCode BuildSingleQuerySync(CommandBufferInternal& cb, Query* query);
void WriteTimestamp(CommandBufferInternal& cb, uint64_t stage, QueryPool& pool, uint32_t query);

// ---- transform feedback and subpass shading (transform_feedback.cpp)
void BindXfbBuffers(CommandBufferInternal& cb, uint32_t first, uint32_t count, Buffer* const* buffers,
                    const uint64_t* offsets, const uint64_t* sizes);
void BeginXfbBuffers(CommandBufferInternal& cb, uint32_t first, uint32_t count, Buffer* const* buffers,
                     const uint64_t* offsets);
void EndXfbBuffers(CommandBufferInternal& cb, uint32_t first, uint32_t count, Buffer* const* buffers,
                   const uint64_t* offsets);
void CopyXfbRemainingBuffer(CommandBufferInternal& cb, uint64_t address, bool toRecord);
// A draw of the vertices a transform-feedback counter holds past
// counterOffset, vertexStride bytes each, counted on the device.  A stride
// of 0 or a counter beyond the buffer is logged and records nothing.
void DrawIndirectByteCount(CommandBufferInternal& cb, uint32_t instanceCount, uint32_t firstInstance,
                           const Buffer& counterBuffer, uint64_t counterBufferOffset, uint32_t counterOffset,
                           uint32_t vertexStride);
void CreateXfbQuery(CommandBufferInternal& cb);
void SubpassShading(CommandBufferInternal& cb);

// ---- the front's forms
inline void Draw(CommandBuffer& cb, uint32_t count, uint32_t instanceCount, uint32_t first, int32_t vertexOffset,
                 uint32_t firstInstance, bool indexed)
{
    DrawInternal(cb.GetImpl(), count, instanceCount, first, vertexOffset, firstInstance, indexed);
}
inline void DrawIndirect(CommandBuffer& cb, const Buffer& buffer, uint64_t offset, uint32_t drawCount, uint32_t stride,
                         bool indexed, const Buffer* countBuffer, uint64_t countOffset)
{
    DrawIndirect(cb.GetImpl(), buffer, offset, drawCount, stride, indexed, countBuffer, countOffset);
}
inline void ResetQueryPool(CommandBuffer& cb, QueryPool& pool, uint32_t first, uint32_t count)
{
    ResetQueryPool(cb.GetImpl(), pool, first, count);
}
inline void BeginQuery(CommandBuffer& cb, QueryPool& pool, uint32_t index, uint32_t flags)
{
    BeginQuery(cb.GetImpl(), pool, index, flags);
}
inline void EndQuery(CommandBuffer& cb, QueryPool& pool, uint32_t index)
{
    EndQuery(cb.GetImpl(), pool, index);
}
inline void WriteTimestamp(CommandBuffer& cb, uint64_t stage, QueryPool& pool, uint32_t query)
{
    WriteTimestamp(cb.GetImpl(), stage, pool, query);
}
inline void BindXfbBuffers(CommandBuffer& cb, uint32_t first, uint32_t count, Buffer* const* buffers,
                           const uint64_t* offsets, const uint64_t* sizes)
{
    BindXfbBuffers(cb.GetImpl(), first, count, buffers, offsets, sizes);
}
inline void BeginXfbBuffers(CommandBuffer& cb, uint32_t first, uint32_t count, Buffer* const* buffers,
                            const uint64_t* offsets)
{
    BeginXfbBuffers(cb.GetImpl(), first, count, buffers, offsets);
}
inline void EndXfbBuffers(CommandBuffer& cb, uint32_t first, uint32_t count, Buffer* const* buffers,
                          const uint64_t* offsets)
{
    EndXfbBuffers(cb.GetImpl(), first, count, buffers, offsets);
}
inline void DrawIndirectByteCount(CommandBuffer& cb, uint32_t instanceCount, uint32_t firstInstance,
                                  const Buffer& counterBuffer, uint64_t counterBufferOffset, uint32_t counterOffset,
                                  uint32_t vertexStride)
{
    DrawIndirectByteCount(cb.GetImpl(), instanceCount, firstInstance, counterBuffer, counterBufferOffset,
                          counterOffset, vertexStride);
}
inline void CopyXfbRemainingBuffer(CommandBuffer& cb, uint64_t address, bool toRecord)
{
    CopyXfbRemainingBuffer(cb.GetImpl(), address, toRecord);
}
inline void CreateXfbQuery(CommandBuffer& cb)
{
    CreateXfbQuery(cb.GetImpl());
}
inline void SubpassShading(CommandBuffer& cb)
{
    SubpassShading(cb.GetImpl());
}

}  // namespace Core

#endif
