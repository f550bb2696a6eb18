// The units the render-pass commands call around the render-pass
// instance, in one place: the frame-graph optimiser, whose hooks keep no
// graph in this driver and change nothing, and the query jobs with the sync
// that hands a group to its completion callback.  Prerotation is called
// directly (renderpass/prerotation_manager.h).
#ifndef UMD_VULKAN_CMDBUF_RENDER_PASS_SERVICES_H
#define UMD_VULKAN_CMDBUF_RENDER_PASS_SERVICES_H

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

namespace RenderPassServices {

// ---- FrameGraphOpt: no frame graph is kept.
inline void InsertCmd(VkRenderPass, CommandBufferInternal&) {}
inline void FindWriteImage(const ImageViewVector&) {}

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
