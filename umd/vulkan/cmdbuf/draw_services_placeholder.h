// The hooks through which recording reaches the draw optimisers and
// auxiliary jobs.  The draw-enhancement and feedback-loop hooks forward to
// the command buffer's own units; the frame-graph optimiser's keep no graph
// in this driver and change nothing.
#ifndef UMD_VULKAN_CMDBUF_DRAW_SERVICES_PLACEHOLDER_H
#define UMD_VULKAN_CMDBUF_DRAW_SERVICES_PLACEHOLDER_H

#include <cstdint>

#include "umd/desc/payload_encoder.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/cmdbuf/barrier_info.h"
#include "umd/vulkan/cmdbuf/command_buffer_constraint.h"
#include "umd/vulkan/cmdbuf/crc_handler.h"
#include "umd/vulkan/cmdbuf/draw_enhance.h"
#include "umd/vulkan/cmdbuf/recording_layouts.h"
#include "umd/vulkan/pipeline/pipeline.h"
#include "umd/vulkan/renderpass/render_target_state.h"
#include "umd/vulkan/resource/buffer.h"
#include "umd/vulkan/resource/descriptor_set.h"
#include "umd/vulkan/resource/image_enhance.h"

namespace Core {

class CommandBufferInternal;
class CommandMemAllocator;
struct AttachmentClear;

// A direct draw as the emulated tessellation and geometry passes take it.
struct DrawInfo {
    uint32_t count = 0;
    uint32_t instanceCount = 0;
    uint32_t first = 0;
    int32_t vertexOffset = 0;
    uint32_t firstInstance = 0;
    bool indexed = false;
};

// An indirect draw as those passes take it; the draw count is clamped.
struct DrawIndirectInfo {
    uint64_t offset = 0;
    uint32_t drawCount = 0;
    uint32_t stride = 0;
    bool indexed = false;
};

// The enhancement flag an emulated draw sets before it is recorded.
constexpr uint32_t ENHANCE_ADVANCED_DRAW = 32;

namespace DrawServices {

// The overdraw unit takes nothing from dynamic state.
inline void CheckOverDrawConstraintPipelineForDynamicState(PreJudgedDrawInfo&) {}

// DrawEnhance: the command buffer's own front (draw_enhance_hooks.cpp).
void EncodeStateBundle(PayloadEncoder<1, CommandListPool>&, uint32_t, uint64_t);
void FillInfoWithProgram(CommandBufferInternal& cb, bool blend, bool fsLoads, const LdStOpInfo& info);
void ProcessTransferDstImage(CommandBufferInternal& cb, const PipelineBarrierInfo& info);
void SetEnhanceInfo(CommandBufferInternal& cb, uint32_t flag, bool value);
// Completes the record with the bound pipeline's verdict and the dynamic
// viewport before the optimisers see the draw.
void Build(CommandBufferInternal& cb, DrawEnhanceBuildInfo& info);
void EncodePerDrawState(CommandBufferInternal& cb);
// Whether EncodePerDrawState has words to write.
bool PerDrawStateChanged(CommandBufferInternal& cb);
void BuildClearAttachment(CommandBufferInternal& cb, const RenderTargetState& state, const ClearAttachmentInfo& info);
// CrcHandler
inline void InvalidCrcInLayoutTransition(CommandMemAllocator& memory, CommandListPool& pool,
                                         PayloadEncoder<1, CommandListPool>& encoder, const PipelineBarrierInfo& info)
{
    CrcHandler::InvalidCrcInLayoutTransition(memory, pool, encoder, info);
}
// FeedbackLoopDetectorInternal: the command buffer's own detector.
void SetProgram(CommandBufferInternal& cb, const Program& program);
void UpdateBoundDescSet(CommandBufferInternal& cb, uint32_t index, const DescriptorSet* set);
void AddTextures(CommandBufferInternal& cb);
// FrameGraphOpt keeps no graph.
inline void FindReadImage(CommandBufferInternal&) {}
}  // namespace DrawServices
}  // namespace Core

#endif
