// The recording hooks of draw enhancement: each hands the command
// buffer's own front what recording learnt.
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/cmdbuf/draw_services_placeholder.h"

namespace Core::DrawServices {

// State bundles record nothing in this driver.
void EncodeStateBundle(PayloadEncoder<1, CommandListPool>&, uint32_t, uint64_t) {}

void FillInfoWithProgram(CommandBufferInternal& cb, bool blend, bool fsLoads, const LdStOpInfo& info)
{
    cb.GetDrawEnhance().FillInfoWithProgram(blend, fsLoads, info);
}

void ProcessTransferDstImage(CommandBufferInternal& cb, const PipelineBarrierInfo& info)
{
    cb.GetDrawEnhance().ProcessTransferDstImage(info);
}

void SetEnhanceInfo(CommandBufferInternal& cb, uint32_t flag, bool value)
{
    cb.GetDrawEnhance().SetEnhanceInfo(flag, value);
}

void Build(CommandBufferInternal& cb, DrawEnhanceBuildInfo& info)
{
    // The record keeps the copy of the last draw until the verdict changes.
    if (cb.TakePreJudgedChange()) {
        info.preJudged = cb.GetPreJudgedDrawInfo();
    }
    info.perDraw.flatViewport = cb.GetFlatDynamicViewport() ? 1 : 0;
    cb.GetDrawEnhance().Build(info);
}

void EncodePerDrawState(CommandBufferInternal& cb)
{
    cb.GetDrawEnhance().EncodePerDrawState(cb.GetMainEncoder(), *cb.GetCommandMemAllocator());
}

bool PerDrawStateChanged(CommandBufferInternal& cb) { return cb.GetDrawEnhance().PerDrawStateChanged(); }

void BuildClearAttachment(CommandBufferInternal& cb, const RenderTargetState& state, const ClearAttachmentInfo& info)
{
    cb.GetDrawEnhance().BuildClearAttachment(cb.GetMainEncoder(), state, info);
}

void SetProgram(CommandBufferInternal& cb, const Program& program) { cb.GetFeedbackLoop().SetProgram(program); }

void UpdateBoundDescSet(CommandBufferInternal& cb, uint32_t index, const DescriptorSet* set)
{
    cb.GetFeedbackLoop().UpdateBoundDescSet(index, set);
}

void AddTextures(CommandBufferInternal& cb) { cb.GetFeedbackLoop().AddTextures(); }

}  // namespace Core::DrawServices
