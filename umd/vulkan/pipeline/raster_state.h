// Input-assembly, rasterization and multisample state of a graphics
// pipeline turned into pipeline-state fields, dynamic-state words and the
// facts of the state record that draws consult.  Every translator is a
// template over its encoders: pipeline creation runs it into a variant's
// PSO image (target 2) and its payload lists, the GLES-flavour flush into
// the PSO payload list (every write a SetDesc instruction), the pre-binning
// rebuild into the pre-binning image.  Fields that share a descriptor word
// are packed into one write, so each instance writes the same fields in the
// same order.
//
// The translators read what they need of the program variant and of the
// blend object through StateTranslationFacts, filled by the caller (the
// pipeline) from its program and blend objects for the variant it builds.
//
// One variant's build at creation, with pso the variant's image encoder,
// list the payload-list encoder and pso1 the PSO-1 list encoder (groups
// open), cfg its PsoBuildCfgInfo, among the pipeline's other steps:
//   TranslateInputAssemblyState(pso, facts.stageMask, inputAssembly, info);
//   points = TranslateRasterizationState(pso, list, cfg, raster, facts);
//     (the fragment stage's PatchAttrIndex takes points)
//   TranslateMultisampleState(pso, list, pso1, cfg, multisample,
//                             raster != nullptr && LineModeIsBresenham(*raster), facts);
//   TranslateRenderingDisable(pso, cfg, raster, facts);
//   TranslateDepthStencilState(pso, list, cfg, depthStencil, facts);
//   FillPreJudgedDrawInfo(info, facts, cfg.apiMode);
//   TranslateFragmentShadingRateState(createInfoChain, info);
#ifndef UMD_VULKAN_PIPELINE_RASTER_STATE_H
#define UMD_VULKAN_PIPELINE_RASTER_STATE_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/desc/command_area_dirty.h"
#include "umd/desc/dsd.h"
#include "umd/desc/enc_util.h"
#include "umd/desc/gpu_constants.h"
#include "umd/desc/internal_uniform_writers.h"
#include "umd/desc/isd.h"
#include "umd/desc/pfd.h"
#include "umd/desc/pso.h"
#include "umd/desc/rsd.h"
#include "umd/desc/sample_location.h"
#include "umd/desc/stage_desc.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/pipeline/dynamic_state.h"
#include "umd/vulkan/pipeline/pipeline_info.h"
#include "umd/vulkan/renderpass/render_pass.h"
#include "umd/vulkan/resource/format_query.h"

namespace Core {

// ---- driver mirrors of the Vulkan state (booleans are bytes) -------------------

struct PipelineInputAssemblyStateCreateInfo {
    uint32_t topology = 0;
    uint8_t primitiveRestartEnable = 0;
};

constexpr uint32_t LINE_RASTERIZATION_MODE_DEFAULT = 0;
constexpr uint32_t LINE_RASTERIZATION_MODE_RECTANGULAR = 1;
constexpr uint32_t LINE_RASTERIZATION_MODE_BRESENHAM = 2;
constexpr uint32_t LINE_RASTERIZATION_MODE_SMOOTH = 3;

// Gathered from the rasterization state's extension structures.
struct PipelineRasterizationExtInfo {
    uint8_t hasProvokingVertex = 0;
    uint8_t provokingVertexLast = 0;
    uint8_t hasDepthClip = 0;
    uint8_t depthClipEnable = 0;
    uint8_t hasLineMode = 0;
    uint32_t lineRasterizationMode = LINE_RASTERIZATION_MODE_DEFAULT;
};

struct PipelineRasterizationStateCreateInfo {
    uint8_t depthClampEnable = 0;
    uint8_t rasterizerDiscardEnable = 0;
    uint32_t polygonMode = 0;  // 0 fill, 1 line, 2 point
    uint32_t cullMode = 0;     // 0 none, 1 front, 2 back, 3 front and back
    uint32_t frontFace = 0;    // 0 counter-clockwise, 1 clockwise
    uint8_t depthBiasEnable = 0;
    float depthBiasConstantFactor = 0.0f;
    float depthBiasClamp = 0.0f;
    float depthBiasSlopeFactor = 0.0f;
    float lineWidth = 1.0f;
    const PipelineRasterizationExtInfo* extInfo = nullptr;
};

struct PipelineSampleLocationsInfo {
    uint32_t sampleLocationsPerPixel = 0;
    Extent2D sampleLocationGridSize{};
    uint32_t sampleLocationsCount = 0;
    const VkSampleLocationEXT* pSampleLocations = nullptr;
};

struct PipelineSampleLocationsState {
    const PipelineSampleLocationsInfo* info = nullptr;
};

struct PipelineMultisampleStateCreateInfo {
    uint32_t rasterizationSamples = 1;
    uint8_t sampleShadingEnable = 0;
    float minSampleShading = 0.0f;
    const uint32_t* pSampleMask = nullptr;
    uint8_t alphaToCoverageEnable = 0;
    uint8_t alphaToOneEnable = 0;
    const PipelineSampleLocationsState* sampleLocations = nullptr;
};

// ---- what the translators read of the program variant and the blend object ----

// Bits of the fragment stage's compiler flag word the translators test.
constexpr uint32_t FS_FLAG_BIT2 = 1U << 2;
constexpr uint32_t FS_FLAG_DEPTH_SOURCE = 1U << 3;
constexpr uint32_t FS_FLAG_BIT4 = 1U << 4;
constexpr uint32_t FS_FLAG_SAMPLE_SHADING = 1U << 10;
constexpr uint32_t FS_FLAG_LATE_DEPTH = 1U << 18;
constexpr uint32_t FS_FLAG_EARLY_FRAGMENT_TESTS = 1U << 20;
constexpr uint32_t FS_FLAG_BIT25 = 1U << 25;
constexpr uint32_t FS_FLAG_BIT26 = 1U << 26;

// The fragment stage's information for one variant.
struct FragmentStageFacts {
    uint32_t flags = 0;
    bool writesDepth = false;
    bool usesDiscard = false;
    bool coverageKill = false;
    bool extraOutput = false;
    bool loadsTileData = false;
    bool forcesSampleShading = false;
    bool loadsDepth = false;
    bool readsCoverage = false;
    bool fsEnabled = true;
    uint32_t outputMask = 0;            // bit i: colour output i is written
    uint32_t output0ComponentMask = 0;  // bit 3: output 0 writes alpha
    // Interpolation locations of the Isd's normal-attribute and prefetch
    // elements, in element order.
    const uint32_t* nadLocations = nullptr;
    uint32_t nadCount = 0;
    const uint32_t* pfdLocations = nullptr;
    uint32_t pfdCount = 0;
};

constexpr uint32_t BLEND_ATTACHMENTS = 8;

struct StateTranslationFacts {
    uint32_t stageMask = 0;  // the program's stage mask (PROGRAM_STAGE_*)
    bool pointSizeWritten = false;
    bool programDisablesRendering = false;
    bool binningNotOutputPosition = false;  // Program::IsBinningNotOutputPosition(variant)
    const FragmentStageFacts* fragment = nullptr;  // null: no fragment stage
    bool blendHasProgramMode = false;
    bool blendEnabled = false;
    uint32_t finalColorWriteMask[BLEND_ATTACHMENTS] = {};  // Blend::GetFinalColorWriteMask(i)
};

// The fragment stage's facts; a program without the stage reads as one
// with the defaults.
inline const FragmentStageFacts& FragmentFactsOf(const StateTranslationFacts& facts)
{
    static constexpr FragmentStageFacts none{};
    return facts.fragment != nullptr ? *facts.fragment : none;
}

// ---- small rules shared with the callers ----------------------------------------

constexpr uint32_t TOPOLOGY_TRIANGLE_LIST = 3;
constexpr uint32_t TOPOLOGY_PATCH_LIST = 10;
constexpr uint32_t PRIMITIVE_POINTS = 0;
constexpr uint32_t PRIMITIVE_LINES = 1;
constexpr uint32_t PRIMITIVE_TRIANGLES = 2;
constexpr uint32_t POLYGON_MODE_POINT = 2;
constexpr uint32_t CULL_MODE_FRONT = 1;
constexpr uint32_t CULL_MODE_BACK = 2;
constexpr uint32_t CULL_MODE_FRONT_AND_BACK = 3;
constexpr uint32_t SAMPLE_MASK_ALL = 0xFFFF;
constexpr uint32_t VK_FORMAT_D16 = 124;
// Combiner operations above MUL are not operations: they keep.
constexpr uint32_t COMBINER_OP_LAST = 4;

// The primitive class of a topology: points for point and patch lists,
// lines for the line topologies, triangles for every other value.
constexpr uint32_t PrimitiveClassOfTopology(uint32_t topology)
{
    switch (topology) {
        case 0:
        case TOPOLOGY_PATCH_LIST:
            return PRIMITIVE_POINTS;
        case 1:
        case 2:
        case 6:
        case 7:
        case 11:
            return PRIMITIVE_LINES;
        default:
            return PRIMITIVE_TRIANGLES;
    }
}

// Culling both faces is done by disabling rendering, not by the cull field.
constexpr uint32_t HardwareCullMode(uint32_t cullMode)
{
    return cullMode == CULL_MODE_FRONT || cullMode == CULL_MODE_BACK ? cullMode : 0;
}

inline bool LineModeIsBresenham(const PipelineRasterizationStateCreateInfo& raster)
{
    return raster.extInfo != nullptr && raster.extInfo->hasLineMode != 0 &&
           raster.extInfo->lineRasterizationMode == LINE_RASTERIZATION_MODE_BRESENHAM;
}

// At creation lines are anti-aliased unless Bresenham lines are asked for.
inline bool LineModeAllowsAaLine(const PipelineRasterizationStateCreateInfo& raster)
{
    return !LineModeIsBresenham(raster);
}

// The GLES flavour anti-aliases lines of multisampled targets and lines
// with an explicit line mode.
inline bool GlesAaLine(const PipelineInfo& info, const PipelineRasterizationStateCreateInfo& raster)
{
    return info.sampleCount != 1 || (raster.extInfo != nullptr && raster.extInfo->hasLineMode != 0);
}

inline bool DepthClippingOf(const PipelineRasterizationStateCreateInfo& raster)
{
    if (raster.extInfo != nullptr && raster.extInfo->hasDepthClip != 0) {
        return raster.extInfo->depthClipEnable != 0;
    }
    return raster.depthClampEnable == 0;
}

// The clamp alone does not enable depth bias.
inline bool DepthBiasOf(const PipelineRasterizationStateCreateInfo& raster, uint32_t dynamicStateMask)
{
    return raster.depthBiasEnable != 0 &&
           (DynamicState::IsStateDynamic(dynamicStateMask, VK_DYNAMIC_STATE_DEPTH_BIAS) ||
            raster.depthBiasConstantFactor != 0.0f || raster.depthBiasSlopeFactor != 0.0f);
}

uint32_t ProvokingVertexOf(const PipelineRasterizationStateCreateInfo& raster);

// Operations above MUL become KEEP (0).
constexpr uint32_t SanitizeCombinerOp(uint32_t op)
{
    return op > COMBINER_OP_LAST ? 0 : op;
}

// The fragment-shading-rate state of a create info's extension chain into
// the state record: nothing when the rate is dynamic; a present state makes
// the rate non-trivial even at 1x1 with KEEP operations.
void TranslateFragmentShadingRateState(const void* extensionChain, PipelineInfo& info);

// Clears the status's overall enable unless the pipeline allows a coarser
// shading rate for the variant, the draw value is enabled and the rate can
// change it.  Command buffers run it at bind and at vkCmdSetFragmentShadingRate,
// the GLES flush at every flush of the rate.
void AdjustFragmentShadingRateEnable(const PipelineInfo& info, const FragmentStageFacts* fragment,
                                     FragmentShadingRateEnableStatus& status, const uint32_t (&ops)[2]);

// Interpolation locations under sample shading (2 = sample, 1 = centroid,
// 0 = centre): sample shading of one sample shades at the centre, of more
// at the samples; without it sample locations fall back to centroid or, on
// multisampled targets, to the centre.
struct PipelineConstraint {
    static uint32_t PatchNadForInterpolationLocation(bool sampleShading, uint32_t samples, uint32_t location);
    static uint32_t PatchPfdForInterpolationLocation(bool sampleShading, uint32_t samples, uint32_t location)
    {
        return PatchNadForInterpolationLocation(sampleShading, samples, location);
    }
};

namespace RasterDetail {
constexpr unsigned PSO = DescLayout::Pso::STATE_BASE_BIT;
constexpr unsigned RSD = DescLayout::Rsd::STATE_BASE_BIT;
constexpr unsigned DSD = DescLayout::Dsd::STATE_BASE_BIT;
constexpr unsigned ISD = DescLayout::Pso::STATE_BASE_BIT + DescLayout::Pso::Isd::offset;
constexpr unsigned FSD = DescLayout::Fsd::STATE_BASE_BIT;
}  // namespace RasterDetail

// ---- input assembly ----------------------------------------------------------

template <typename Enc>
void TranslateTopology(Enc& pso, uint32_t stageMask, uint32_t topology, PipelineInfo& info, bool isPreBinning)
{
    const bool geometry = (stageMask & PROGRAM_STAGE_GEOMETRY) != 0;
    if ((stageMask & (PROGRAM_STAGE_TESS_CONTROL | PROGRAM_STAGE_GEOMETRY)) == 0) {
        info.primitiveType = PrimitiveClassOfTopology(topology);
        info.dynState.primitiveType = info.primitiveType;
    }
    info.topology = topology;
    if (!geometry || isPreBinning) {
        EncUtil::SetDesc<DescLayout::Pso::Topology>(pso, static_cast<GpuPsoTopology>(topology), RasterDetail::PSO);
    }
    EncUtil::SetDesc<DescLayout::Rsd::PrimitiveType>(pso, static_cast<GpuRsdPrimitiveType>(info.primitiveType),
                                                     RasterDetail::RSD);
}

template <typename Enc>
void TranslatePrimitiveRestart(Enc& pso, uint32_t stageMask, bool enable, bool isPreBinning)
{
    if ((stageMask & PROGRAM_STAGE_GEOMETRY) == 0 || isPreBinning) {
        EncUtil::SetDesc<DescLayout::Pso::PrimRestartEnable>(pso, GpuPsoPrimRestartEnable{enable ? 1U : 0U},
                                                             RasterDetail::PSO);
    }
}

// Creation's input assembly: without a state a triangle list; with one it
// also records the state's topology and restart flag.
template <typename Enc>
void TranslateInputAssemblyState(Enc& pso, uint32_t stageMask, const PipelineInputAssemblyStateCreateInfo* state,
                                 PipelineInfo& info)
{
    if (state == nullptr) {
        EncUtil::SetDesc<DescLayout::Pso::Topology>(pso, static_cast<GpuPsoTopology>(TOPOLOGY_TRIANGLE_LIST),
                                                    RasterDetail::PSO);
        info.primitiveType = PRIMITIVE_TRIANGLES;
        info.topology = TOPOLOGY_TRIANGLE_LIST;
        EncUtil::SetDesc<DescLayout::Rsd::PrimitiveType>(pso, GPU_RSD_PRIMITIVE_TRIANGLES, RasterDetail::RSD);
        return;
    }
    TranslateTopology(pso, stageMask, state->topology, info, false);
    TranslatePrimitiveRestart(pso, stageMask, state->primitiveRestartEnable != 0, false);
    info.iaTopology = state->topology;
    info.iaPrimitiveRestart = state->primitiveRestartEnable;
}

// ---- rasterization -----------------------------------------------------------

// Cfg is the per-build record (PsoBuildCfgInfo, or the GLES flush's
// FlushFixedStateCfgInfo): apiMode, pipelineInfo, variant, cullMode.
template <typename Enc, typename Cfg>
void TranslateRasterizationWord(Enc& pso, Cfg& cfg, const PipelineRasterizationStateCreateInfo& raster, bool aaLine)
{
    PipelineInfo& info = *cfg.pipelineInfo;
    const uint32_t clipping = DepthClippingOf(raster) ? 1U : 0U;
    const uint32_t bias = DepthBiasOf(raster, info.dynamicStateMask) ? 1U : 0U;
    using namespace DescLayout;
    EncUtil::SetDesc<Rsd::RasterGroup>(
        pso,
        Gpu::PackRsdRaster(static_cast<GpuRsdPolygonMode>(raster.polygonMode),
                           static_cast<GpuRsdCullMode>(HardwareCullMode(raster.cullMode)),
                           static_cast<GpuRsdFrontFace>(raster.frontFace), clipping, bias),
        RasterDetail::RSD);
    EncUtil::SetDesc<Rsd::AalineEnable>(pso, GpuRsdAalineEnable{aaLine ? 1U : 0U}, RasterDetail::RSD);
    EncUtil::SetDesc<Rsd::ProvokingVertex>(pso, static_cast<GpuRsdProvokingVertex>(ProvokingVertexOf(raster)),
                                           RasterDetail::RSD);
    EncUtil::SetDesc<Rsd::SmallTriangleSize>(pso, Rsd::SMALL_TRIANGLE_SIZE_DEFAULT, RasterDetail::RSD);
    EncUtil::SetDesc<Dsd::DepthClipping>(pso, GpuDsdDepthClipping{clipping}, RasterDetail::DSD);
    EncUtil::SetDesc<Dsd::DepthBiasEnable>(pso, GpuDsdDepthBiasEnable{bias}, RasterDetail::DSD);
    info.cullMode = raster.cullMode;
    info.frontFace = raster.frontFace;
    info.dynState.polygonMode = raster.polygonMode;
    cfg.cullMode = raster.cullMode;
}

// Polygon and cull mode for triangles, the point-size source, the static
// line width.  Returns whether points are rasterized, which the caller hands
// to the fragment stage's attribute-index patch.
template <typename Enc, typename ListEnc, typename Cfg>
bool TranslatePolygonCullPointLine(Enc& pso, ListEnc& list, Cfg& cfg,
                                   const PipelineRasterizationStateCreateInfo& raster,
                                   const StateTranslationFacts& facts, bool isPreBinning)
{
    PipelineInfo& info = *cfg.pipelineInfo;
    const bool triangles = info.primitiveType == PRIMITIVE_TRIANGLES;
    using Rsd = DescLayout::Rsd::PolygonCullGroup;
    EncUtil::SetDesc<Rsd>(pso,
                          Rsd::Pack(static_cast<GpuRsdPolygonMode>(triangles ? raster.polygonMode : 0U),
                                    static_cast<GpuRsdCullMode>(triangles ? HardwareCullMode(raster.cullMode) : 0U)),
                          RasterDetail::RSD);
    const bool pointSize = !isPreBinning && facts.pointSizeWritten && info.primitiveType == PRIMITIVE_POINTS;
    EncUtil::SetDesc<DescLayout::Rsd::InputPointSize>(pso, GpuRsdInputPointSize{pointSize ? 1U : 0U},
                                                      RasterDetail::RSD);
    const bool pointsRasterized =
        info.primitiveType == PRIMITIVE_POINTS || (triangles && raster.polygonMode == POLYGON_MODE_POINT);
    if (!DynamicState::IsStateDynamic(info.dynamicStateMask, VK_DYNAMIC_STATE_LINE_WIDTH)) {
        // Vulkan points are one pixel whatever the line width says.
        const float width =
            cfg.apiMode == ApiMode::VULKAN && info.primitiveType == PRIMITIVE_POINTS ? 1.0f : raster.lineWidth;
        DynamicState::SetLineWidth<false>(list, width, info.descriptorDirtyMask);
    }
    info.lineWidth = raster.lineWidth;
    info.dynState.lineWidth = F32ToU32(raster.lineWidth);
    return pointsRasterized;
}

template <typename Enc>
void TranslateDepthClamp(Enc& pso, PipelineInfo& info, const PipelineRasterizationStateCreateInfo& raster)
{
    uint32_t clamp = raster.depthClampEnable != 0 ? 1U : 0U;
    if (info.depthRangeCollapsed != 0) {
        clamp = 1;
    } else if (DepthClippingOf(raster)) {
        clamp = 0;
    }
    EncUtil::SetDesc<DescLayout::Dsd::DepthClampEnable>(pso, GpuDsdDepthClampEnable{clamp}, RasterDetail::DSD);
    info.depthClampEnabled = clamp == 1 ? 1 : 0;
}

template <typename ListEnc>
void TranslateDepthBias(ListEnc& list, PipelineInfo& info, const PipelineRasterizationStateCreateInfo& raster)
{
    if (DynamicState::IsStateDynamic(info.dynamicStateMask, VK_DYNAMIC_STATE_DEPTH_BIAS)) {
        return;
    }
    info.depthBiasConstantFactor = raster.depthBiasConstantFactor;
    DynamicState::SetDepthBias<false>(list,
                                      DepthBiasConfig{raster.depthBiasConstantFactor, raster.depthBiasClamp,
                                                      raster.depthBiasSlopeFactor,
                                                      info.subpass.depthStencilFormat == VK_FORMAT_D16},
                                      info.descriptorDirtyMask);
}

// Creation's rasterization state, in its order; nothing without a state.
// Returns whether points are rasterized (see above).
template <typename Enc, typename ListEnc, typename Cfg>
bool TranslateRasterizationState(Enc& pso, ListEnc& list, Cfg& cfg,
                                 const PipelineRasterizationStateCreateInfo* raster,
                                 const StateTranslationFacts& facts)
{
    if (raster == nullptr) {
        return false;
    }
    TranslateRasterizationWord(pso, cfg, *raster, LineModeAllowsAaLine(*raster));
    const bool points = TranslatePolygonCullPointLine(pso, list, cfg, *raster, facts, false);
    TranslateDepthClamp(pso, *cfg.pipelineInfo, *raster);
    TranslateDepthBias(list, *cfg.pipelineInfo, *raster);
    return points;
}

template <typename Enc, typename Cfg>
void TranslateRenderingDisable(Enc& pso, Cfg& cfg, const PipelineRasterizationStateCreateInfo* raster,
                               const StateTranslationFacts& facts)
{
    PipelineInfo& info = *cfg.pipelineInfo;
    if (raster == nullptr) {
        EncUtil::SetDesc<DescLayout::Pso::RenderingDisable>(pso, GpuPsoRenderingDisable{1}, RasterDetail::PSO);
        info.rasterizerDiscard = 1;
        return;
    }
    info.rasterizerDiscard = raster->rasterizerDiscardEnable;
    bool disabled = info.sampleMask == 0 || raster->rasterizerDiscardEnable != 0 || facts.binningNotOutputPosition;
    if (cfg.apiMode == ApiMode::GLES && facts.programDisablesRendering) {
        disabled = true;
    }
    if (!disabled && raster->cullMode == CULL_MODE_FRONT_AND_BACK) {
        disabled = info.primitiveType == PRIMITIVE_TRIANGLES;
    }
    info.renderingDisabled = disabled ? 1 : 0;
    EncUtil::SetDesc<DescLayout::Pso::RenderingDisable>(pso, GpuPsoRenderingDisable{disabled ? 1U : 0U},
                                                        RasterDetail::PSO);
}

// ---- multisampling -------------------------------------------------------------

// A pipeline without a multisample state (rasterization discarded) has
// sample count 0: it is encoded as single-sampled, which is no fallback.
inline uint32_t PipelineMsaaMode(uint32_t sampleCount)
{
    return MapSampleCountToMsaaMode(sampleCount == 0 ? 1 : sampleCount);
}

// Sample mask and MSAA mode (also without a state), then the sample
// locations through loc (the payload list at creation, the PSO list in the
// flush).  centred: default locations at the pixel centre (Bresenham lines).
template <typename Enc, typename LocEnc, typename Cfg>
void TranslateSampleMaskAndMsaa(Enc& pso, LocEnc& loc, Cfg& cfg, const PipelineMultisampleStateCreateInfo* ms,
                                bool centred)
{
    PipelineInfo& info = *cfg.pipelineInfo;
    const uint32_t mask = ms != nullptr && ms->pSampleMask != nullptr ? ms->pSampleMask[0] : SAMPLE_MASK_ALL;
    info.sampleMask = mask;
    info.dynState.sampleMask = mask;
    const uint32_t mode = PipelineMsaaMode(info.sampleCount);
    using namespace DescLayout;
    EncUtil::SetDesc<Rsd::MsaaMode>(pso, static_cast<GpuRsdMsaaMode>(mode), RasterDetail::RSD);
    EncUtil::SetDesc<Rsd::SampleMask>(pso, mask, RasterDetail::RSD);
    EncUtil::SetDesc<Isd::Samples>(pso, Isd::Samples::Pack(static_cast<GpuIsdMsaaMode>(mode), mask), RasterDetail::ISD);
    if (ms == nullptr) {
        return;
    }
    if (ms->sampleLocations != nullptr && ms->sampleLocations->info != nullptr) {
        info.sampleLocationsEnabled = 1;
        if (!DynamicState::IsStateDynamic(info.dynamicStateMask, VK_DYNAMIC_STATE_SAMPLE_LOCATIONS_EXT)) {
            const PipelineSampleLocationsInfo& l = *ms->sampleLocations->info;
            const uint32_t count = info.sampleCount < l.sampleLocationsCount ? info.sampleCount : l.sampleLocationsCount;
            GpuSetSampleLocationWordEncode(loc, DynamicStateInternal::GetDydSampleLocation(
                                                    count, l.sampleLocationsPerPixel, l.pSampleLocations,
                                                    l.sampleLocationGridSize));
        }
        return;
    }
    GpuDydSetSampleLocationEncode(loc, Gpu::GetDefaultSampleLocation(info.sampleCount, centred),
                                  DescLayout::Dyd::STATE_BASE_BIT);
    info.descriptorDirtyMask |= CommandAreaDirty::DYNAMIC_STATE;
}

template <typename Enc, typename Cfg>
void TranslateAlphaToCoverage(Enc& pso, Cfg& cfg, const PipelineMultisampleStateCreateInfo& ms,
                              const StateTranslationFacts& facts)
{
    PipelineInfo& info = *cfg.pipelineInfo;
    const SubpassInfo& subpass = info.subpass;
    const FragmentStageFacts* fs = facts.fragment;
    const bool colour0 = subpass.colorAttachmentCount >= 1 && subpass.colorFormats[0] != 0 &&
                         !FormatQuery::IsInt(FormatQuery::GetViewFormat(static_cast<VkFormat>(subpass.colorFormats[0])));
    const bool writesAlpha0 = fs != nullptr && (fs->outputMask & 1U) != 0 && (fs->output0ComponentMask & 8U) != 0;
    const bool enabled = ms.rasterizationSamples != 1 && ms.alphaToCoverageEnable != 0 && colour0 && writesAlpha0 &&
                         (cfg.apiMode != ApiMode::VULKAN || !facts.blendHasProgramMode);
    EncUtil::SetDesc<DescLayout::Dsd::AlphaToCoverageEnable>(pso, GpuDsdAlphaToCoverageEnable{enabled ? 1U : 0U},
                                                             RasterDetail::DSD);
    info.alphaToCoverage = enabled ? 1 : 0;
}

template <typename Enc>
void WriteSampleShadingFields(Enc& encoder, bool shading)
{
    const uint32_t s = shading ? 1U : 0U;
    EncUtil::SetDesc<DescLayout::Dsd::SampleShading>(encoder, GpuDsdSampleShading{s}, RasterDetail::DSD);
    EncUtil::SetDesc<DescLayout::Fsd::SampleShading>(encoder, GpuFsdSampleShading{s}, RasterDetail::FSD);
    EncUtil::SetDesc<DescLayout::Isd::SampleShading>(encoder, GpuIsdSampleShading{s}, RasterDetail::ISD);
}

// Sample shading, interpolation locations and coverage; pso1 receives the
// second copy of the three sample-shading fields.
template <typename Enc, typename Pso1Enc, typename Cfg>
void TranslateSampleShading(Enc& pso, Pso1Enc& pso1, Cfg& cfg, const PipelineMultisampleStateCreateInfo& ms,
                            const StateTranslationFacts& facts)
{
    PipelineInfo& info = *cfg.pipelineInfo;
    const FragmentStageFacts& fs = FragmentFactsOf(facts);
    const bool flag10 = (fs.flags & FS_FLAG_SAMPLE_SHADING) != 0;
    const bool shading = ms.sampleShadingEnable != 0 || fs.forcesSampleShading || flag10;
    for (uint32_t i = 0; i < fs.nadCount; ++i) {
        EncUtil::SetDesc<DescLayout::Nad::InterpolationLocation>(
            pso,
            static_cast<GpuNadInterpolationLocation>(
                PipelineConstraint::PatchNadForInterpolationLocation(shading, info.sampleCount, fs.nadLocations[i])),
            GpuIsdGetNadArrayElemOffset(i, RasterDetail::ISD));
    }
    for (uint32_t i = 0; i < fs.pfdCount; ++i) {
        EncUtil::SetDesc<DescLayout::Pfd::InterpolationLocation>(
            pso,
            static_cast<GpuPfdInterpolationLocation>(
                PipelineConstraint::PatchPfdForInterpolationLocation(shading, info.sampleCount, fs.pfdLocations[i])),
            GpuIsdGetPfdArrayElemOffset(i, RasterDetail::ISD));
    }
    const bool s = shading && info.sampleCount > 1;
    WriteSampleShadingFields(pso, s);
    WriteSampleShadingFields(pso1, s);
    const bool preCoverage = fs.readsCoverage && info.sampleCount >= 2 && !shading;
    EncUtil::SetDesc<DescLayout::Dsd::PreCoverageNeeded>(pso, GpuDsdPreCoverageNeeded{preCoverage ? 1U : 0U},
                                                         RasterDetail::DSD);
    info.preJudged.preCoverageNeeded = preCoverage ? 1 : 0;
    if (cfg.apiMode == ApiMode::GLES && info.sampleCount == 1) {
        EncUtil::SetDesc<DescLayout::Dsd::OMaskEnable>(pso, GpuDsdOMaskEnable{0}, RasterDetail::DSD);
    }
    info.sampleShadingForced = ms.sampleShadingEnable != 0 || flag10 ? 1 : 0;
    const ShadingRateInfo* rate = info.subpass.shadingRateInfo;
    if (rate != nullptr && rate->texelSize != 0 && rate->attachment != VK_ATTACHMENT_UNUSED) {
        info.shadingRateAttachment = 1;
    }
}

template <typename Enc, typename Cfg>
void TranslateAlphaToOne(Enc& pso, Cfg& cfg, const PipelineMultisampleStateCreateInfo& ms)
{
    const SubpassInfo& subpass = cfg.pipelineInfo->subpass;
    const unsigned bsd0 = GpuPsoGetBsdArrayElemOffset(0, RasterDetail::PSO);
    if (subpass.colorAttachmentCount == 0 || subpass.colorFormats[0] == 0) {
        EncUtil::SetDesc<DescLayout::Bsd::AlphaToOneEnable>(pso, GpuBsdAlphaToOneEnable{0}, bsd0);
        return;
    }
    if (!FormatQuery::IsInt(FormatQuery::GetViewFormat(static_cast<VkFormat>(subpass.colorFormats[0])))) {
        EncUtil::SetDesc<DescLayout::Bsd::AlphaToOneEnable>(
            pso, GpuBsdAlphaToOneEnable{ms.alphaToOneEnable != 0 ? 1U : 0U}, bsd0);
    }
}

// The standard positions of the pipeline's sample count, bytes 152-180 of
// the internal uniform block, as four prebuilt instructions of the caller's
// open group.
template <typename ListEnc>
void TranslateSamplePositions(ListEnc& list, PipelineInfo& info)
{
    list.AppendPayload(InternalUniform::BuildSamplePositionPayload(info.sampleCount));
    info.descriptorDirtyMask |= CommandAreaDirty::INTERNAL_UNIFORM;
}

// Creation's multisample state, in its order.  list is the payload-list
// encoder, pso1 the encoder over the PSO-1 list (its group open).
template <typename Enc, typename ListEnc, typename Pso1Enc, typename Cfg>
void TranslateMultisampleState(Enc& pso, ListEnc& list, Pso1Enc& pso1, Cfg& cfg,
                               const PipelineMultisampleStateCreateInfo* ms, bool bresenham,
                               const StateTranslationFacts& facts)
{
    TranslateSampleMaskAndMsaa(pso, list, cfg, ms, bresenham);
    if (ms == nullptr) {
        return;
    }
    TranslateAlphaToCoverage(pso, cfg, *ms, facts);
    TranslateSampleShading(pso, pso1, cfg, *ms, facts);
    TranslateAlphaToOne(pso, cfg, *ms);
    TranslateSamplePositions(list, *cfg.pipelineInfo);
}

}  // namespace Core

#endif
