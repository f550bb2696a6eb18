#include "umd/vulkan/cmdbuf/dynamic_state.h"

#include "umd/desc/bjd.h"
#include "umd/utils/config/mdc_switches.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"

namespace Core {

namespace {

constexpr uint32_t COMBINER_OP_REPLACE = 1;
constexpr uint32_t COMBINER_OP_MIN = 2;

}  // namespace

void AdjustFragmentShadingRateEnable(const PipelineInfo& info, const Program& program, uint32_t variant,
                                     FragmentShadingRateEnableStatus& status, const uint32_t (&ops)[2])
{
    if (Rirar::MdcIsSwitchOn(Rirar::kSwitchDisableVRS)) {
        KREL_LOG_INFO(LOG_MODULE_CORE, "VRS(fragment shading rate) is disabled by gpu_mutable_config.ini");
        status.enable = 0;
        return;
    }
    // Sample-rate shading and tile reads of a multisampled target need
    // every sample shaded: a coarser rate would drop them.
    const FragmentShaderInfo fs = program.GetFragmentShaderInfo(variant);
    const bool allowed = info.sampleShadingForced == 0 && !fs.forcesSampleShading &&
                         !(fs.loadsTileData && info.sampleCount > 1);
    const bool changesRate = status.imageEnable == 1 || (ops[1] != COMBINER_OP_REPLACE && ops[1] != COMBINER_OP_MIN);
    if (!(allowed && status.drawValueEnable == 1 && changesRate)) {
        status.enable = 0;
    }
}

// ---- command-buffer setters ---------------------------------------------------

void CommandBufferInternal::SetLineWidth(float width)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    // A pipeline built without a line width (or no pipeline at all) draws
    // lines one pixel wide whatever was set.
    const Pipeline* pipeline = m_pipelines[PIPELINE_KIND_GRAPHICS].pipeline;
    const bool pipelineWidth = pipeline != nullptr && F32ToU32(pipeline->GetInfo().lineWidth) != 0;
    DynamicState::SetLineWidth<true>(m_mainEncoder, pipelineWidth ? width : 1.0f, m_resourceState.commandAreaDirtyMask);
    m_dynamic.lineWidth = width;
}

void CommandBufferInternal::SetViewportInternal(const Viewport& viewport)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    // PLACEHOLDER (prerotation): a render target rotated by 90, 180 or 270
    // degrees rebuilds its transforms instead; no render target is rotated
    // before presentation exists, so the viewport is encoded as given.
    bool collapsed = false;
    DynamicState::SetViewport<true>(m_mainEncoder, viewport, m_resourceState.commandAreaDirtyMask, collapsed, true);
    m_resourceState.resourceChangeMask |= 1U << 17;
    // PLACEHOLDER (draw constraints): the depth-scale check of the bound
    // program reads the flag at its next draw.
    m_dynamic.depthRangeCollapsed = collapsed;
}

void CommandBufferInternal::SetScissorInternal(const Rect2D& rect)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    // PLACEHOLDER (prerotation): see SetViewportInternal.
    DynamicState::SetScissor<true>(m_mainEncoder, rect, m_resourceState.commandAreaDirtyMask);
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
    if (memcpy_s(m_dynamic.blendConstants, sizeof(m_dynamic.blendConstants), constants, sizeof(constants)) != SECUREC_EOK) {
        m_errorState = EC_OUT_OF_HOST_MEMORY;
        return;
    }
    m_dynamic.blendConstantsFromPipeline = false;
    m_dynamic.blendConstantsChanged = true;
    m_resourceState.commandAreaDirtyMask |= 1U << 15;
    m_resourceState.resourceChangeMask |= 1U << 15;
    // PLACEHOLDER (render passes): the current subpass's colour formats
    // come from the render-pass instance; the bound graphics pipeline's
    // subpass stands in until it exists.
    const Pipeline* pipeline = m_pipelines[PIPELINE_KIND_GRAPHICS].pipeline;
    // The shaders read the constants from the miscellaneous block, the
    // blend units from the dynamic-state descriptor: one SetDesc group.
    const uint32_t targets = pipeline == nullptr ? 0 : BlendConstantTargets(pipeline->GetInfo().subpass);
    m_mainEncoder.BeginSetDesc(2 + targets);
    GpuMiscWriteBlendConstants(m_mainEncoder, constants);
    if (pipeline != nullptr) {
        WriteBlendConstantFields<true>(m_mainEncoder, m_dynamic, m_resourceState.commandAreaDirtyMask,
                                       pipeline->GetInfo().blendConstants, pipeline->GetInfo().subpass);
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
        m_dynamic.combinerOps[i] = combinerOps[i] > 4 ? 0 : combinerOps[i];
    }
    DynamicState::SetShadingRate<true>(m_mainEncoder, m_resourceState.commandAreaDirtyMask, size,
                                       m_dynamic.combinerOps);
    const BoundPipelineInfo& record = m_pipelines[PIPELINE_KIND_GRAPHICS];
    if (record.pipeline == nullptr || record.program == nullptr) {
        return;
    }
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

// ---- at pipeline bind -----------------------------------------------------------

void CommandBufferInternal::ApplyStaticDynamicState(const Pipeline& pipeline, BoundPipelineInfo& record,
                                                    const FragmentShaderInfo& fs)
{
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
        m_dynamic.depthBiasConstFactor = info.depthBiasConstantFactor;
    } else if (m_dynamic.depthBiasChanged || !InRenderPass()) {
        DynamicState::SetDepthBiasConstFactor(m_mainEncoder, m_dynamic.depthBiasConstFactor,
                                              info.subpass.depthStencilFormat == VK_FORMAT_D16_UNORM, dirty);
    }
    m_dynamic.depthBiasChanged = false;
    if (DynamicState::IsStateDynamic(mask, VK_DYNAMIC_STATE_LINE_WIDTH)) {
        const float width = F32ToU32(info.lineWidth) != 0 ? m_dynamic.lineWidth : 1.0f;
        DynamicState::SetLineWidth<true>(m_mainEncoder, width, dirty);
    } else {
        m_dynamic.lineWidth = info.lineWidth;
    }
    bool previousPrefetch = false;
    if (record.program != nullptr) {
        previousPrefetch = record.program->GetFragmentShaderInfo(record.variant).prefetch;
    }
    record.prefetchPending = previousPrefetch || fs.prefetch;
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
    DynamicState::SetShadingRateEnable<true>(m_mainEncoder, dirty, status);
}

}  // namespace Core
