// PLACEHOLDER (draw emulation and auxiliary jobs; draw enhancement;
// feedback loops and the frame graph; prerotation):
// the units the render-pass commands call around the render-pass instance.
// None of them exists yet, so each hook below gives the answer of a device
// without the unit: nothing to flush, every attachment written back and
// read back, no bin sorting, no dummy frame buffer.  The subsystems that
// build the units replace these hooks; the call sites in
// render_pass_commands.cpp stay as they are.
#ifndef UMD_VULKAN_CMDBUF_RENDER_PASS_SERVICES_PLACEHOLDER_H
#define UMD_VULKAN_CMDBUF_RENDER_PASS_SERVICES_PLACEHOLDER_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/desc/payload_encoder.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/containers/vector.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/cmdbuf/command_list_pool.h"
#include "umd/vulkan/cmdbuf/query_pool.h"
#include "umd/vulkan/renderpass/render_pass_instance.h"

namespace Core {

class CommandBufferInternal;
class Framebuffer;
class StateBundle;
class TreeRenderer;

// The three bytes draw enhancement decides bin sorting from.
struct BinSortParam {
    bool insideLocalGroup;
    uint8_t reserved;
    bool resumeOrSuspend;
};

namespace RenderPassServices {

// ---- AdvancedDrawManager: no emulated tessellation or geometry pass is
// ever pending.
inline void DrawAdvancedEndSubpassProc(CommandBufferInternal&) {}

// ---- FrameGraphOpt and FeedbackLoopDetectorInternal: no frame graph is
// kept and no feedback loop is looked for.
inline void InsertCmd(VkRenderPass, CommandBufferInternal&) {}
inline void FindWriteImage(const ImageViewVector&) {}
inline void FeedbackLoopPrepare(const RenderPassInstance&) {}
inline void FeedbackLoopCheck(uint32_t, const RenderPassInstance&) {}

// ---- PrerotationManager: no attachment is pre-rotated.
inline void RebuildRenderPassAttachments(CommandBufferInternal&, const Framebuffer*) {}

// ---- DrawEnhance: no frame-buffer callback of its own, and what a pass
// may skip is not tracked, so everything is written and read back.
inline ErrorCode RegisterFbdCallback(PayloadEncoder<1, CommandListPool>&, CommandMemAllocator&, CommandListPool&,
                                     RenderPassInstance&, StateBundle&)
{
    return EC_SUCCESS;
}
inline uint32_t GetWriteBackMask() { return 0xFFFFFFFF; }
inline bool GetDepthStencilReadback() { return true; }
inline bool GetBinSortEnable(const BinSortParam&) { return false; }
inline uint64_t GetDummyFrameBufferAddr() { return 0; }

// ---- TreeRenderer: no command buffer has one yet.
inline void OnSubpassEnd(TreeRenderer&) {}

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
