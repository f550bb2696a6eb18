// PLACEHOLDER (draw emulation and auxiliary jobs; the frame graph;
// prerotation): the units the render-pass commands call
// around the render-pass instance.  None of them exists yet, so each hook
// below gives the answer of a device without the unit.  The subsystems
// that build the units replace these hooks; the call sites in
// render_pass_commands.cpp stay as they are.
#ifndef UMD_VULKAN_CMDBUF_RENDER_PASS_SERVICES_PLACEHOLDER_H
#define UMD_VULKAN_CMDBUF_RENDER_PASS_SERVICES_PLACEHOLDER_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/desc/payload_encoder.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/containers/vector.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/cmdlist/command_list_pool.h"
#include "umd/vulkan/draw/enhance/draw_enhance_units.h"
#include "umd/vulkan/query/query_pool.h"
#include "umd/vulkan/renderpass/render_pass_instance.h"

namespace Core {

class CommandBufferInternal;
class Framebuffer;
class StateBundle;

namespace RenderPassServices {

// ---- FrameGraphOpt: no frame graph is kept.
inline void InsertCmd(VkRenderPass, CommandBufferInternal&) {}
inline void FindWriteImage(const ImageViewVector&) {}

// ---- PrerotationManager: no attachment is pre-rotated.
inline void RebuildRenderPassAttachments(CommandBufferInternal&, const Framebuffer*) {}

// ---- Query and BuildQuerySync: the query jobs and the sync that hands a
// group to its completion callback.
inline ErrorCode BuildNoDrawsJob(Query* query, CommandListPool& pool, CommandMemAllocator& memory, uint32_t index)
{
    return query->BuildNoDrawsJob(pool, memory, index);
}
inline ErrorCode BuildQuerySumJob(Query* query, CommandListPool& pool, CommandMemAllocator& memory, uint32_t index)
{
    return query->BuildQuerySumJob(pool, memory, index);
}
inline ErrorCode BuildTimeStampJob(Query* query, CommandListPool& pool, CommandMemAllocator& memory, uint64_t stage)
{
    return query->BuildTimeStampJob(pool, memory, stage);
}
inline void BuildQuerySync(CommandListPool& pool, Utils::Vector<Query*>* group, uint32_t dstChannels)
{
    Core::BuildQuerySync(pool, group, dstChannels);
}

}  // namespace RenderPassServices
}  // namespace Core

#endif
