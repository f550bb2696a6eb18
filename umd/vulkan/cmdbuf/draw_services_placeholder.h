// PLACEHOLDER (draw emulation, queries and auxiliary jobs): the per-draw
// optimisers, the feedback-loop detector, the frame
// graph, emulated tessellation and geometry and the hardware-constraint
// patches that binding hands its pipelines, programs and sets to.  Their
// work comes with their own subsystem; until then each hook records and
// changes nothing, so that subsystem only fills them in.
#ifndef UMD_VULKAN_CMDBUF_DRAW_SERVICES_PLACEHOLDER_H
#define UMD_VULKAN_CMDBUF_DRAW_SERVICES_PLACEHOLDER_H

#include <cstdint>

#include "umd/desc/payload_encoder.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/cmdbuf/barrier_info.h"
#include "umd/vulkan/cmdbuf/recording_layouts.h"
#include "umd/vulkan/pipeline/pipeline.h"
#include "umd/vulkan/resource/buffer.h"
#include "umd/vulkan/resource/descriptor_set.h"
#include "umd/vulkan/cmdbuf/xfb_manager_placeholder.h"

namespace Core {

class CommandBufferInternal;

namespace DrawServices {

// DrawEnhance
inline void EncodeStateBundle(PayloadEncoder<1, CommandListPool>&, uint32_t, uint64_t) {}
inline void FillInfoWithProgram(CommandBufferInternal&, bool, bool, const LdStOpInfo&) {}
inline void ProcessTransferDstImage(CommandBufferInternal&, const PipelineBarrierInfo&) {}
// CrcHandler
inline void InvalidCrcInLayoutTransition(CommandMemAllocator&, CommandListPool&, PayloadEncoder<1, CommandListPool>&,
                                         const PipelineBarrierInfo&)
{
}
// FeedbackLoopDetectorInternal and FrameGraphOpt
inline void SetProgram(CommandBufferInternal&, const Program&) {}
inline void UpdateBoundDescSet(CommandBufferInternal&, uint32_t, const DescriptorSet*) {}
// AdvancedDrawManager
inline void DrawAdvancedBindProc(CommandBufferInternal&, bool) {}
// Flushes the pending emulated tessellation passes (none are recorded
// without the draw emulation), then ends transform feedback.
inline void EndXfbBuffers(CommandBufferInternal& commandBuffer, const BeginXfbBufferInfo& info)
{
    XfbManager::EndXfbBuffers(commandBuffer, info);
}
// CommandBufferConstraintInternal
inline ErrorCode BindGraphicPipeline(CommandBufferInternal&, const Program&, uint32_t, const PipelineInfo&,
                                     uint32_t&)
{
    return EC_SUCCESS;
}

}  // namespace DrawServices
}  // namespace Core

#endif
