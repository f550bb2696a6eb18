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
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/cmdbuf/barrier_info.h"
#include "umd/vulkan/cmdbuf/command_buffer_constraint.h"
#include "umd/vulkan/cmdbuf/crc_handler.h"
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

// What draw enhancement learns of each draw it builds per-draw state for.
struct DrawEnhanceBuildInfo {
    uint32_t count = 0;
    uint32_t instanceCount = 0;
    bool indirect = false;
};

// What draw enhancement learns of an attachment clear inside a pass.
struct ClearAttachmentInfo {
    uint32_t renderTargetMask = 0;  // the targets cleared: bits 0-7 colour, 0x100 depth, 0x200 stencil
    uint32_t rectCount = 0;         // rectangles the clear accepted
    Range2D rect = {};              // the first of them, corners inclusive
    uint32_t attachmentCount = 0;
    const AttachmentClear* attachments = nullptr;
};

// The enhancement flag an emulated draw sets before it is recorded.
constexpr uint32_t ENHANCE_ADVANCED_DRAW = 32;

namespace DrawServices {

// The overdraw unit takes nothing from dynamic state.
inline void CheckOverDrawConstraintPipelineForDynamicState(PreJudgedDrawInfo&) {}

// DrawEnhance
inline void EncodeStateBundle(PayloadEncoder<1, CommandListPool>&, uint32_t, uint64_t) {}
inline void FillInfoWithProgram(CommandBufferInternal&, bool, bool, const LdStOpInfo&) {}
inline void ProcessTransferDstImage(CommandBufferInternal&, const PipelineBarrierInfo&) {}
inline void SetEnhanceInfo(CommandBufferInternal&, uint32_t, bool) {}
inline void Build(CommandBufferInternal&, const DrawEnhanceBuildInfo&) {}
inline void EncodePerDrawState(PayloadEncoder<1, CommandListPool>&, CommandMemAllocator&) {}
// PLACEHOLDER: the partial-clear, coarse-Z, visibility-buffer, load/store
// and over-draw units learn nothing of the clear yet; the hook only counts
// its calls on the calling thread and keeps the last record handed to it
// (its attachments pointer is not to be read after the call), so that
// tests see the clear reach it.
struct ClearAttachmentCalls {
    uint32_t count = 0;
    ClearAttachmentInfo last = {};
};
inline ClearAttachmentCalls& GetClearAttachmentCalls()
{
    thread_local ClearAttachmentCalls calls;
    return calls;
}
inline void BuildClearAttachment(PayloadEncoder<1, CommandListPool>&, const RenderTargetState&,
                                 const ClearAttachmentInfo& info)
{
    ClearAttachmentCalls& calls = GetClearAttachmentCalls();
    ++calls.count;
    calls.last = info;
}
// CrcHandler
inline void InvalidCrcInLayoutTransition(CommandMemAllocator& memory, CommandListPool& pool,
                                         PayloadEncoder<1, CommandListPool>& encoder, const PipelineBarrierInfo& info)
{
    CrcHandler::InvalidCrcInLayoutTransition(memory, pool, encoder, info);
}
// FeedbackLoopDetectorInternal and FrameGraphOpt
inline void SetProgram(CommandBufferInternal&, const Program&) {}
inline void UpdateBoundDescSet(CommandBufferInternal&, uint32_t, const DescriptorSet*) {}
inline void AddTextures(CommandBufferInternal&) {}
inline void FindReadImage(CommandBufferInternal&) {}
// AdvancedDrawManager
inline void DrawAdvancedBindProc(CommandBufferInternal&, bool) {}
// Never reached yet: only the bind processing above sets the advanced-draw
// flag that leads draws here.
inline void DrawAdvanced(CommandBufferInternal&, const DrawInfo&) {}
inline void DrawAdvancedIndirect(CommandBufferInternal&, const Buffer&, const DrawIndirectInfo&) {}
}  // namespace DrawServices
}  // namespace Core

#endif
