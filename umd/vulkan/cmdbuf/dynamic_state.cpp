/*
 * Records dynamic state into the command buffer's main encoder in two halves. The setters return
 * early when the command buffer's pre-check fails; otherwise they write through the DynamicState
 * helpers, handing the command-area dirty mask to those that take it. Values whose encoding
 * depends on the pipeline or on an attachment format are also kept in m_dynamic. At pipeline bind,
 * ApplyStaticDynamicState and ApplyShadingRateAtBind settle those kept values against the new
 * pipeline: dynamic state is written again where the earlier write may not fit, and static state
 * replaces the kept copy.
 */
#include "umd/vulkan/cmdbuf/dynamic_state.h"

#include "umd/desc/bjd.h"
#include "umd/desc/command_area_dirty.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/pipeline/raster_state.h"
#include "umd/vulkan/renderpass/prerotation_manager.h"
#include "umd/vulkan/renderpass/subpass_info.h"

namespace Core {

namespace {

constexpr uint32_t PRIMITIVE_CLASS_POINTS = 0;
// Bits of the changed-resource mask: the blend constants themselves (their
// internal-uniform block has a command-area bit), the viewport.
constexpr uint32_t BLEND_CONSTANTS_CHANGED = 1U << 15;
constexpr uint32_t VIEWPORT_RESOURCE_CHANGED = 1U << 17;

}  // namespace

// Reduces the recorded fragment shader of the variant to the two facts the decision needs, then
// hands them to the overload that works on a PipelineInfo. The result comes back in status, which
// the caller must have filled in beforehand and must still write to the encoder.
void AdjustFragmentShadingRateEnable(const PipelineInfo& info, const Program& program, uint32_t variant,
                                     FragmentShadingRateEnableStatus& status, const uint32_t (&ops)[2])
{
    const FragmentShaderInfo recorded = program.GetFragmentShaderInfo(variant);
    FragmentStageFacts fragment;
    fragment.forcesSampleShading = recorded.forcesSampleShading;
    fragment.loadsTileData = recorded.loadsTileData;
    AdjustFragmentShadingRateEnable(info, &fragment, status, ops);
}

// ---- command-buffer setters ---------------------------------------------------

void CommandBufferInternal::SetLineWidth(float width)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    // A bound pipeline that draws points, or that was built without a line
    // width, draws lines one pixel wide whatever was set; the width is kept
    // for the next pipeline that takes it.
    const Pipeline* pipeline = BoundRecord(PIPELINE_KIND_GRAPHICS).pipeline;
    const bool onePixel = pipeline != nullptr && (pipeline->GetInfo().primitiveType == PRIMITIVE_CLASS_POINTS ||
                                                  F32ToU32(pipeline->GetInfo().lineWidth) == 0);
    // With a point pipeline bound, a width of 4.0 is encoded as 1.0 while m_dynamic.lineWidth
    // becomes 4.0; a later bind of a pipeline with dynamic, non-zero line width then encodes 4.0.
    DynamicState::SetLineWidth<true>(m_mainEncoder, onePixel ? 1.0f : width, m_resourceState.commandAreaDirtyMask);
    m_dynamic.lineWidth = width;
}

void CommandBufferInternal::SetViewportInternal(const Viewport& viewport)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    // Stays false unless the viewport writer reports a collapsed depth range, so the write has to
    // come before the constraint update below, which takes the flag as input.
    bool collapsed = false;
    if (IsPrerotated(m_renderTargetState)) {
        PrerotationManager::RebuildPrerotationTransforms(*this, viewport, m_renderTargetState,
                                                         m_resourceState.commandAreaDirtyMask, collapsed);
    } else {
        DynamicState::SetViewport<true>(m_mainEncoder, viewport, m_resourceState.commandAreaDirtyMask, collapsed,
                                        true);
    }
    m_resourceState.resourceChangeMask |= VIEWPORT_RESOURCE_CHANGED;
    // Exact comparison of the two depths: 0.5 and 0.5 count as flat, 0.0 and 1.0 do not.
    m_flatDynamicViewport = viewport.minDepth == viewport.maxDepth;
    // A collapsed depth range may need a depth-clamping PSO for the bound
    // program; the rotated path reports none.
    const BoundPipelineInfo& record = BoundRecord(PIPELINE_KIND_GRAPHICS);
    // The setter may run before any graphics pipeline is bound, in which case the pipeline info is
    // passed as null.
    PipelineConstraintCfgInfo cfg;
    cfg.apiMode = m_apiMode;
    cfg.program = record.program;
    cfg.variant = record.variant;
    cfg.pipelineInfo = record.pipeline != nullptr ? &record.pipeline->GetInfo() : nullptr;
    const ErrorCode result = m_constraint.SetViewport(collapsed, cfg, m_cmdMemAllocator, m_mainEncoder,
                                                      &m_resourceState.commandAreaDirtyMask);
    // The setter returns nothing, so a failure is kept in the command buffer's error state.
    if (result != EC_SUCCESS) {
        m_errorState = result;
    }
}

void CommandBufferInternal::SetScissorInternal(const Rect2D& rect)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    // A prerotated target stores its image in another orientation, so the rectangle has to be
    // rotated before it is written; otherwise it would cut the wrong region.
    if (IsPrerotated(m_renderTargetState)) {
        SetPrerotationScissor(*this, rect, m_renderTargetState, m_resourceState.commandAreaDirtyMask);
    } else {
        DynamicState::SetScissor<true>(m_mainEncoder, rect, m_resourceState.commandAreaDirtyMask);
    }
}

void CommandBufferInternal::SetDepthBias(float constantFactor, float clamp, float slopeFactor)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    // The encoding of the constant depends on whether the depth format is D16. Without a valid
    // render target the format is not known here and the constant is written as for other formats;
    // ApplyStaticDynamicState corrects that from the format in the pipeline's subpass.
    const bool d16 = m_renderTargetState.valid && m_renderTargetState.depthFormat == VK_FORMAT_D16_UNORM;
    DynamicState::SetDepthBias<true>(m_mainEncoder, DepthBiasConfig{constantFactor, clamp, slopeFactor, d16},
                                     m_resourceState.commandAreaDirtyMask);
    // A later bind of a pipeline that takes depth bias dynamically writes
    // the constant again for its own depth format.
    m_dynamic.depthBiasConstFactor = constantFactor;
    // Stays set until the next bind, which writes the constant again even inside a render pass if
    // the pipeline takes depth bias dynamically.
    m_dynamic.depthBiasChanged = true;
}

void CommandBufferInternal::SetDepthBounds(float minDepth, float maxDepth)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    DynamicState::SetDepthBounds<true>(m_mainEncoder, minDepth, maxDepth, m_resourceState.commandAreaDirtyMask);
}

void CommandBufferInternal::SetBlendConstants(const float (&constants)[4])
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    // On a failed copy the flags below keep their old values, so the encoder and the dirty mask
    // see nothing of the new constants.
    if (memcpy_s(m_dynamic.blendConstants, sizeof(m_dynamic.blendConstants), constants, sizeof(constants)) != SECUREC_EOK) {
        m_errorState = EC_OUT_OF_HOST_MEMORY;
        return;
    }
    // Must be cleared before WriteBlendConstantFields runs, since that flag selects between the
    // pipeline's constants and the ones just stored.
    m_dynamic.blendConstantsFromPipeline = false;
    m_dynamic.blendConstantsChanged = true;
    m_resourceState.commandAreaDirtyMask |= CommandAreaDirty::INTERNAL_UNIFORM;
    m_resourceState.resourceChangeMask |= BLEND_CONSTANTS_CHANGED;
    // The blend units take one copy per colour attachment of the target
    // being rendered, each converted to that attachment's format; outside
    // a render pass there is none, and the next bind writes them.
    const SubpassInfo subpass = GetSubpassInfo(m_renderTargetState);
    const Pipeline* pipeline = BoundRecord(PIPELINE_KIND_GRAPHICS).pipeline;
    // Gives the reference below something to bind to when no pipeline is bound. The zeros are not
    // written, because the dynamic constants have just been selected as the source.
    static constexpr float NO_PIPELINE_CONSTANTS[4] = {};
    const float (&pipelineConstants)[4] = pipeline != nullptr ? pipeline->GetInfo().blendConstants
                                                               : NO_PIPELINE_CONSTANTS;
    // The shaders read the constants from the miscellaneous block, the
    // blend units from the dynamic-state descriptor: one SetDesc group.
    m_mainEncoder.BeginSetDesc(2 + BlendConstantTargets(subpass));
    // The group size counts two entries for this write plus one per attachment that has a format.
    // With three colour attachments, one of them VK_FORMAT_UNDEFINED, that is 2 + 2 = 4.
    // BlendConstantTargets and WriteBlendConstantFields must go on skipping the same attachments,
    // or the size no longer matches the entries written.
    GpuMiscWriteBlendConstants(m_mainEncoder, constants);
    // WriteBlendConstantFields also clears blendConstantsChanged. When it is skipped for lack of
    // colour attachments the flag stays set, and that is what makes the next bind of a pipeline
    // with dynamic blend constants write them.
    if (subpass.colorAttachmentCount != 0) {
        WriteBlendConstantFields<false>(m_mainEncoder, m_dynamic, m_resourceState.commandAreaDirtyMask,
                                        pipelineConstants, subpass);
    }
    m_mainEncoder.EndSetDesc();
}

void CommandBufferInternal::SetFragmentShadingRate(const Extent2D& size, const uint32_t (&combinerOps)[2])
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    // Operations past the last Vulkan combiner (MUL, 4) keep the first.
    for (uint32_t i = 0; i < 2; ++i) {
        // The cleaned values are stored, and the encoder and the enable decision below both read
        // the stored copy: operations {2, 7} are used as {2, 0}.
        m_dynamic.combinerOps[i] = combinerOps[i] > 4 ? 0 : combinerOps[i];
    }
    DynamicState::SetShadingRate<true>(m_mainEncoder, m_resourceState.commandAreaDirtyMask, size,
                                       m_dynamic.combinerOps);
    const BoundPipelineInfo& record = BoundRecord(PIPELINE_KIND_GRAPHICS);
    // Whether the rate may take effect depends on the pipeline and its program, so without them
    // only the rate is written; ApplyShadingRateAtBind writes the enable once a pipeline is bound.
    if (record.pipeline == nullptr || record.program == nullptr) {
        return;
    }
    // Starts from enabled, with the draw value on because the application has just set one; the
    // adjustment can then only take the enable away.
    FragmentShadingRateEnableStatus status;
    status.enable = 1;
    status.drawValueEnable = 1;
    status.programFlags[0] = record.program->GetInfo().fsRateFlags[0];
    status.programFlags[1] = record.program->GetInfo().fsRateFlags[1];
    status.imageEnable = record.pipeline->GetInfo().shadingRateAttachment;
    AdjustFragmentShadingRateEnable(record.pipeline->GetInfo(), *record.program, record.variant, status,
                                    m_dynamic.combinerOps);
    DynamicState::SetShadingRateEnable<true>(m_mainEncoder, m_resourceState.commandAreaDirtyMask, status);
}

// The stencil setters keep no copy in m_dynamic, so the functions that run at bind below have
// nothing to write again for them.
void CommandBufferInternal::SetStencilCompareMask(uint32_t faceMask, uint32_t mask)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    DynamicState::SetStencilCompareMask<true>(m_mainEncoder, faceMask, mask, m_resourceState.commandAreaDirtyMask);
}

void CommandBufferInternal::SetStencilWriteMask(uint32_t faceMask, uint32_t mask)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    DynamicState::SetStencilWriteMask<true>(m_mainEncoder, faceMask, mask, m_resourceState.commandAreaDirtyMask);
}

void CommandBufferInternal::SetStencilReference(uint32_t faceMask, uint32_t reference)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    DynamicState::SetStencilReference<true>(m_mainEncoder, faceMask, reference,
                                            m_resourceState.commandAreaDirtyMask);
}

// Unlike the setters above, this one and SetSampleLocations hand no dirty mask to the writer.
void CommandBufferInternal::SetLineStippleEXT(uint32_t factor, uint16_t pattern)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    DynamicState::SetLineStippleEXT<true>(m_mainEncoder, factor, pattern);
}

void CommandBufferInternal::SetSampleLocations(const SampleLocationsInfo& info)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    DynamicState::SetSampleLocations<true>(m_mainEncoder, info);
}

// ---- at pipeline bind -----------------------------------------------------------

void CommandBufferInternal::ApplyStaticDynamicState(const Pipeline& pipeline, BoundPipelineInfo& record,
                                                    const FragmentShaderInfo& fs)
{
    // The static branches below mostly update m_dynamic and leave the encoder alone. The dynamic
    // ones write again when a value is still pending or when no render pass is active, taking
    // attachment formats from the pipeline's own subpass info.
    const PipelineInfo& info = pipeline.GetInfo();
    const uint32_t mask = info.dynamicStateMask;
    uint32_t& dirty = m_resourceState.commandAreaDirtyMask;
    if (!DynamicState::IsStateDynamic(mask, VK_DYNAMIC_STATE_BLEND_CONSTANTS)) {
        // The pipeline's own words carry its constants.
        m_dynamic.blendConstantsFromPipeline = true;
        m_dynamic.blendConstantsChanged = false;
    } else if (m_dynamic.blendConstantsChanged || !InRenderPass()) {
        SetBlendConstantsInternal<true>(m_mainEncoder, m_dynamic, dirty, info.blendConstants, info.subpass);
    }
    if (!DynamicState::IsStateDynamic(mask, VK_DYNAMIC_STATE_DEPTH_BIAS)) {
        // Replaces a constant set earlier by the application, so a later pipeline with dynamic
        // depth bias starts from this one until SetDepthBias is called again.
        m_dynamic.depthBiasConstFactor = info.depthBiasConstantFactor;
    } else if (m_dynamic.depthBiasChanged || !InRenderPass()) {
        DynamicState::SetDepthBiasConstFactor(m_mainEncoder, m_dynamic.depthBiasConstFactor,
                                              info.subpass.depthStencilFormat == VK_FORMAT_D16_UNORM, dirty);
    }
    // Cleared for static pipelines too, since their constant has just replaced the pending one.
    m_dynamic.depthBiasChanged = false;
    if (DynamicState::IsStateDynamic(mask, VK_DYNAMIC_STATE_LINE_WIDTH)) {
        // A zero width in the pipeline info marks a pipeline built without one, which draws one
        // pixel wide, as in SetLineWidth.
        const float width = F32ToU32(info.lineWidth) != 0 ? m_dynamic.lineWidth : 1.0f;
        DynamicState::SetLineWidth<true>(m_mainEncoder, width, dirty);
    } else {
        m_dynamic.lineWidth = info.lineWidth;
    }
    // The record must still hold the previously bound program at this point, so this has to run
    // before the caller stores the new one.
    bool previousPrefetch = false;
    if (record.program != nullptr) {
        previousPrefetch = record.program->GetFragmentShaderInfo(record.variant).prefetch;
    }
    // Needed when either program prefetches: going from one that does to one that does not must
    // still refresh, to drop the old prefetch.
    record.m_refreshPrefetch = previousPrefetch || fs.prefetch;
    // The encoded bit carries over between binds, so it is written only when the value differs
    // from the one last recorded.
    if (fs.compressPrimitiveId != record.compressPrimitiveId) {
        m_mainEncoder.BeginSetDesc(1);
        GpuBjdSetCompressPrimitiveIdEncode(m_mainEncoder,
                                           static_cast<GpuBjdCompressPrimitiveId>(fs.compressPrimitiveId != 0 ? 1 : 0),
                                           CommandAreaBit::BJD);
        m_mainEncoder.EndSetDesc();
        record.compressPrimitiveId = fs.compressPrimitiveId;
    }
    if (!DynamicState::IsStateDynamic(mask, VK_DYNAMIC_STATE_VIEWPORT)) {
        m_dynamic.staticViewport = true;
        // Points into the pipeline's info without copying, so the pipeline must outlive the use of
        // this pointer. Nothing is encoded here, and a pipeline with dynamic viewport leaves both
        // fields as they are; the scissor below works the same way.
        m_dynamic.viewports = &info.staticViewport;
    }
    if (!DynamicState::IsStateDynamic(mask, VK_DYNAMIC_STATE_SCISSOR)) {
        m_dynamic.staticScissor = true;
        m_dynamic.scissors = &info.staticScissor;
    }
}

void CommandBufferInternal::ApplyShadingRateAtBind(const Pipeline& pipeline, const Program& program, uint32_t variant)
{
    const PipelineInfo& info = pipeline.GetInfo();
    uint32_t& dirty = m_resourceState.commandAreaDirtyMask;
    const bool dynamic = DynamicState::IsStateDynamic(info.dynamicStateMask, VK_DYNAMIC_STATE_FRAGMENT_SHADING_RATE_KHR);
    // A static pipeline loads its own operations into m_dynamic, so the decision below reads one
    // place in both cases. With a dynamic rate, the rate and operations from the last
    // SetFragmentShadingRate stay in force.
    if (!dynamic) {
        m_dynamic.combinerOps[0] = info.combinerOps[0];
        m_dynamic.combinerOps[1] = info.combinerOps[1];
        DynamicState::SetShadingRate<true>(m_mainEncoder, dirty, info.fragmentSize, m_dynamic.combinerOps);
    }
    FragmentShadingRateEnableStatus status;
    status.enable = 1;
    status.drawValueEnable = dynamic ? 1 : info.shadingRateNonTrivial;
    status.programFlags[0] = program.GetInfo().fsRateFlags[0];
    status.programFlags[1] = program.GetInfo().fsRateFlags[1];
    status.imageEnable = info.shadingRateAttachment;
    AdjustFragmentShadingRateEnable(info, program, variant, status, m_dynamic.combinerOps);
    // Written at each bind, even when the rate itself is dynamic, because the decision also
    // depends on the program and variant.
    DynamicState::SetShadingRateEnable<true>(m_mainEncoder, dirty, status);
}

}  // namespace Core
