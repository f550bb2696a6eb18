// Depth-stencil state of a graphics pipeline turned into the depth-stencil
// descriptor, the stencil masks and references of the dynamic state and
// the depth bounds, and the choice of where depth and stencil work runs
// around the fragment shader (the ZS operation mode, whether the pipe can
// end after the early or late depth stage, whether the fragment shader runs
// at all).  Templates over the encoders like the rasterization translators
// (raster_state.h), whose StateTranslationFacts they read too.
#ifndef UMD_VULKAN_PIPELINE_DEPTH_STENCIL_STATE_H
#define UMD_VULKAN_PIPELINE_DEPTH_STENCIL_STATE_H

#include <cstdint>

#include "umd/desc/command_area_dirty.h"
#include "umd/desc/ddd.h"
#include "umd/desc/dsd.h"
#include "umd/desc/pso.h"
#include "umd/desc/stage_desc.h"
#include "umd/utils/core/bits.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/pipeline/raster_state.h"

namespace Core {

struct PipelineStencilOpState {
    uint32_t failOp = 0;
    uint32_t passOp = 0;
    uint32_t depthFailOp = 0;
    uint32_t compareOp = 0;
    uint32_t compareMask = 0;
    uint32_t writeMask = 0;
    uint32_t reference = 0;
};

struct PipelineDepthStencilStateCreateInfo {
    uint8_t depthTestEnable = 0;
    uint8_t depthWriteEnable = 0;
    uint32_t depthCompareOp = 0;
    uint8_t depthBoundsTestEnable = 0;
    uint8_t stencilTestEnable = 0;
    PipelineStencilOpState front;
    PipelineStencilOpState back;
    float minDepthBounds = 0.0f;
    float maxDepthBounds = 0.0f;
};

// The depth-stencil states a command buffer holds when they are dynamic:
// what the draw-time ZS decision reads of its dynamic-state record.
struct DynamicDepthStencilValues {
    uint32_t cullMode = 0;
    uint8_t depthTestEnable = 0;
    uint8_t depthWriteEnable = 0;
    uint8_t depthBoundsTestEnable = 0;
    uint8_t stencilTestEnable = 0;
    uint32_t depthCompareOp = 0;
    PipelineStencilOps front;
    PipelineStencilOps back;
};

constexpr uint32_t ZS_OP_NONE = 0;
constexpr uint32_t ZS_OP_EARLY = 1;
constexpr uint32_t ZS_OP_LATE = 2;
constexpr uint32_t ZS_OP_EARLY_TEST_LATE_UPDATE = 3;
constexpr uint32_t COMPARE_OP_EQUAL = 2;
constexpr uint32_t COMPARE_OP_NOT_EQUAL = 5;
constexpr uint32_t COMPARE_OP_ALWAYS = 7;
constexpr uint32_t STENCIL_OP_KEEP = 0;
constexpr uint32_t STENCIL_FACES_BOTH = 3;

inline bool DepthTestEffective(const PipelineDepthStencilStateCreateInfo& ds, const PipelineInfo& info)
{
    return info.subpass.hasDepth && ds.depthTestEnable != 0;
}
inline bool DepthBoundsEffective(const PipelineDepthStencilStateCreateInfo& ds, const PipelineInfo& info)
{
    return info.subpass.hasDepth && ds.depthBoundsTestEnable != 0;
}
inline bool StencilEffective(const PipelineDepthStencilStateCreateInfo& ds, const PipelineInfo& info)
{
    return info.subpass.hasStencil && ds.stencilTestEnable != 0;
}

bool AnyColorWrite(const PipelineInfo& info, const StateTranslationFacts& facts);

// Late (2) or early test with late update (3) for a fragment shader that
// may kill fragments, by what a killed fragment would have written.
uint32_t GetZsOpByDepthCompare(const PipelineDepthStencilStateCreateInfo& ds, const PipelineInfo& info,
                               uint32_t cullMode);

uint32_t GetZsOperationMode(const PipelineDepthStencilStateCreateInfo& ds, const PipelineInfo& info,
                            const StateTranslationFacts& facts, uint32_t cullMode);

// Logs a test without its attachment and keeps the static state for the
// dynamic-state paths; the descriptor words are written by the template.
void JudgeDepthStencilTest(const PipelineDepthStencilStateCreateInfo& ds, PipelineInfo& info, ApiMode apiMode);

namespace DepthStencilDetail {
constexpr unsigned PSO = DescLayout::Pso::STATE_BASE_BIT;
constexpr unsigned DSD = DescLayout::Dsd::STATE_BASE_BIT;
constexpr unsigned FSD = DescLayout::Fsd::STATE_BASE_BIT;
constexpr unsigned DDD = DescLayout::Ddd::STATE_BASE_BIT;
}  // namespace DepthStencilDetail

template <typename Enc, typename Cfg>
void TranslateDepthStencilTest(Enc& pso, Cfg& cfg, const PipelineDepthStencilStateCreateInfo& ds)
{
    PipelineInfo& info = *cfg.pipelineInfo;
    JudgeDepthStencilTest(ds, info, cfg.apiMode);
    const bool depthTest = DepthTestEffective(ds, info);
    const bool stencil = StencilEffective(ds, info);
    const Gpu::DsdDepthTest test{depthTest ? 1U : 0U, info.depthWriteEffective, depthTest ? ds.depthCompareOp : COMPARE_OP_ALWAYS,
                                 DepthBoundsEffective(ds, info) ? 1U : 0U, stencil ? 1U : 0U};
    EncUtil::SetDesc<DescLayout::Dsd::DepthTestGroup>(pso, Gpu::PackDsdDepthTest(test), DepthStencilDetail::DSD);
    if (stencil) {
        const Gpu::DsdStencilFace front{ds.front.failOp, ds.front.passOp, ds.front.depthFailOp, ds.front.compareOp};
        const Gpu::DsdStencilFace back{ds.back.failOp, ds.back.passOp, ds.back.depthFailOp, ds.back.compareOp};
        EncUtil::SetDesc<DescLayout::Dsd::StencilOpGroup>(pso, Gpu::PackDsdStencilOps(front, back),
                                                          DepthStencilDetail::DSD);
    }
}

// Writes the depth-source group, the Pso's FsEnable and, in the GLES
// flavour, the fragment stage's FsOn for the early/late end-of-pipe choice.
template <typename Enc>
void WriteEndOfPipe(Enc& pso, uint32_t depthSource, bool ez, bool lz)
{
    using namespace DescLayout::Dsd;
    EncUtil::SetDesc<DepthSourceGroup>(
        pso,
        DepthSourceGroup::Pack(static_cast<GpuDsdDepthDataSource>(depthSource), GpuDsdEzEndPipe{ez ? 1U : 0U},
                               GpuDsdLzEndPipe{lz ? 1U : 0U}),
        DepthStencilDetail::DSD);
}

// Creation and the GLES flush keep the end-of-pipe choice in the pipeline's
// record; draw time reads the pipeline as const and keeps nothing there.
inline void KeepEarlyZEndPipe(PipelineInfo& info, bool ez)
{
    info.earlyZEndPipe = ez ? 1 : 0;
}
inline void KeepEarlyZEndPipe(const PipelineInfo&, bool) {}

// The ZS translator of creation, the GLES flush and draw time.  The cfg's
// cullMode is the one the rasterization translator (or the draw's dynamic
// state) left; preJudged receives the late-end byte and the mode.
template <typename Enc, typename Cfg>
void TranslateZsOperationMode(Enc& pso, Cfg& cfg, const PipelineDepthStencilStateCreateInfo& ds,
                              const StateTranslationFacts& facts, PreJudgedDrawInfo& preJudged)
{
    auto& info = *cfg.pipelineInfo;
    const FragmentStageFacts& fs = FragmentFactsOf(facts);
    const bool earlyTests = (fs.flags & FS_FLAG_EARLY_FRAGMENT_TESTS) != 0;
    const bool lateDepth = (fs.flags & FS_FLAG_LATE_DEPTH) != 0;
    const bool depthTest = DepthTestEffective(ds, info);
    const bool colour = AnyColorWrite(info, facts);

    const uint32_t zs = GetZsOperationMode(ds, info, facts, cfg.cullMode);
    const bool oqEarly = zs != ZS_OP_NONE && earlyTests;
    const uint32_t depthSource = !earlyTests && (fs.flags & FS_FLAG_DEPTH_SOURCE) != 0 && depthTest
                                     ? GPU_DSD_DEPTH_SOURCE_SHADER_PROPERTY
                                     : GPU_DSD_DEPTH_SOURCE_DEFAULT;
    bool ez = (zs == ZS_OP_NONE || zs == ZS_OP_EARLY) && !fs.loadsTileData && !colour && !lateDepth;
    bool lz = !ez && zs != ZS_OP_EARLY && !colour;
    if (cfg.apiMode == ApiMode::GLES && (fs.usesDiscard || fs.coverageKill)) {
        ez = false;
        lz = false;
    }
    // A pipe that ends after the early depth stage never reaches the shader.
    const bool fsOn = fs.fsEnabled && !ez && facts.fragment != nullptr;
    KeepEarlyZEndPipe(info, ez);

    EncUtil::SetDesc<DescLayout::Dsd::ZsOpMode>(pso, static_cast<GpuDsdZsOpMode>(zs), DepthStencilDetail::DSD);
    WriteEndOfPipe(pso, depthSource, ez, lz);
    EncUtil::SetDesc<DescLayout::Dsd::OqInEzStage>(pso, GpuDsdOqInEzStage{oqEarly ? 1U : 0U}, DepthStencilDetail::DSD);
    EncUtil::SetDesc<DescLayout::Pso::FsEnable>(pso, GpuPsoFsEnable{fsOn ? 1U : 0U}, DepthStencilDetail::PSO);
    if (cfg.apiMode == ApiMode::GLES) {
        EncUtil::SetDesc<DescLayout::Fsd::FsOn>(pso, GpuFsdFsOn{fsOn ? 1U : 0U}, DepthStencilDetail::FSD);
    }
    const bool oDepth = fs.writesDepth && depthTest && !earlyTests;
    EncUtil::SetDesc<DescLayout::Dsd::ODepthEnable>(pso, GpuDsdODepthEnable{oDepth ? 1U : 0U},
                                                    DepthStencilDetail::DSD);
    preJudged.lzEndPipe = lz ? 1 : 0;
    preJudged.zsOpMode = zs;
}

// Creation without a depth-stencil state: no ZS mode, only the end of pipe.
template <typename Enc, typename Cfg>
void TranslateNoDepthStencil(Enc& pso, Cfg& cfg, const StateTranslationFacts& facts)
{
    PipelineInfo& info = *cfg.pipelineInfo;
    const FragmentStageFacts& fs = FragmentFactsOf(facts);
    const bool colour = AnyColorWrite(info, facts);
    const bool ez = !fs.loadsTileData && !colour && (fs.flags & FS_FLAG_LATE_DEPTH) == 0;
    const bool lz = !ez && !colour;
    const bool fsOn = fs.fsEnabled && !ez && facts.fragment != nullptr;
    WriteEndOfPipe(pso, GPU_DSD_DEPTH_SOURCE_DEFAULT, ez, lz);
    EncUtil::SetDesc<DescLayout::Pso::FsEnable>(pso, GpuPsoFsEnable{fsOn ? 1U : 0U}, DepthStencilDetail::PSO);
}

// Stencil masks and references (skipped field by field when dynamic) and
// the depth bounds, into the dynamic-state descriptor through list.
template <typename ListEnc>
void TranslateStencilMasksAndBounds(ListEnc& list, PipelineInfo& info, const PipelineDepthStencilStateCreateInfo& ds)
{
    using namespace DescLayout::Ddd;
    const uint32_t mask = info.dynamicStateMask;
    const bool compareDynamic = DynamicState::IsStateDynamic(mask, VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK);
    const bool writeDynamic = DynamicState::IsStateDynamic(mask, VK_DYNAMIC_STATE_STENCIL_WRITE_MASK);
    const bool referenceDynamic = DynamicState::IsStateDynamic(mask, VK_DYNAMIC_STATE_STENCIL_REFERENCE);
    constexpr unsigned base = DepthStencilDetail::DDD;
    if (compareDynamic || writeDynamic || referenceDynamic) {
        if (!compareDynamic) {
            EncUtil::SetDesc<StencilFrontCmprMask>(list, ds.front.compareMask & 0xFFU, base);
            EncUtil::SetDesc<StencilBackCmprMask>(list, ds.back.compareMask & 0xFFU, base);
            info.descriptorDirtyMask |= CommandAreaDirty::DYNAMIC_STATE;
        }
        if (!writeDynamic) {
            EncUtil::SetDesc<StencilFrontWriteMask>(list, ds.front.writeMask & 0xFFU, base);
            EncUtil::SetDesc<StencilBackWriteMask>(list, ds.back.writeMask & 0xFFU, base);
            info.descriptorDirtyMask |= CommandAreaDirty::DYNAMIC_STATE;
        }
        if (!referenceDynamic) {
            EncUtil::SetDesc<StencilFrontReference>(list, ds.front.reference & 0xFFU, base);
            EncUtil::SetDesc<StencilBackReference>(list, ds.back.reference & 0xFFU, base);
            info.descriptorDirtyMask |= CommandAreaDirty::DYNAMIC_STATE;
        }
    } else {
        EncUtil::SetDesc<Whole>(list,
                                Whole::Pack(ds.front.compareMask & 0xFFU, ds.front.writeMask & 0xFFU,
                                            ds.front.reference & 0xFFU, ds.back.compareMask & 0xFFU,
                                            ds.back.writeMask & 0xFFU, ds.back.reference & 0xFFU),
                                base);
        info.descriptorDirtyMask |= CommandAreaDirty::DYNAMIC_STATE;
    }
    if (!DynamicState::IsStateDynamic(mask, VK_DYNAMIC_STATE_DEPTH_BOUNDS)) {
        DynamicState::SetDepthBounds<false>(list, ds.minDepthBounds, ds.maxDepthBounds, info.descriptorDirtyMask);
    }
}

// Creation's depth-stencil state, in its order: the test words, the ZS
// decision unless a state it depends on is dynamic (then draw time makes
// it), the masks and bounds through the payload-list encoder.
template <typename Enc, typename ListEnc, typename Cfg>
void TranslateDepthStencilState(Enc& pso, ListEnc& list, Cfg& cfg, const PipelineDepthStencilStateCreateInfo* ds,
                                const StateTranslationFacts& facts)
{
    if (ds == nullptr) {
        TranslateNoDepthStencil(pso, cfg, facts);
        return;
    }
    TranslateDepthStencilTest(pso, cfg, *ds);
    if (!DynamicState::IsZsModeDynamicState(cfg.pipelineInfo->dynamicStateMask)) {
        TranslateZsOperationMode(pso, cfg, *ds, facts, cfg.pipelineInfo->preJudged);
    }
    TranslateStencilMasksAndBounds(list, *cfg.pipelineInfo, *ds);
}

// The draw-time ZS decision from the command buffer's dynamic depth-stencil
// values (masks, references and bounds read as 0, so only the compare op
// and the depth write decide between late and early-test-late-update).
template <typename Enc>
void SetDsdByDynState(Enc& encoder, ApiMode apiMode, const PipelineInfo& info, uint32_t variant,
                      const DynamicDepthStencilValues& dyn, const StateTranslationFacts& facts,
                      PreJudgedDrawInfo& preJudged)
{
    PipelineDepthStencilStateCreateInfo ds{};
    ds.depthTestEnable = dyn.depthTestEnable;
    ds.depthWriteEnable = dyn.depthWriteEnable;
    ds.depthBoundsTestEnable = dyn.depthBoundsTestEnable;
    ds.stencilTestEnable = dyn.stencilTestEnable;
    ds.depthCompareOp = dyn.depthCompareOp;
    ds.front = PipelineStencilOpState{dyn.front.failOp, dyn.front.passOp, dyn.front.depthFailOp, dyn.front.compareOp};
    ds.back = PipelineStencilOpState{dyn.back.failOp, dyn.back.passOp, dyn.back.depthFailOp, dyn.back.compareOp};
    struct {
        ApiMode apiMode;
        const PipelineInfo* pipelineInfo;
        uint32_t variant;
        uint32_t cullMode;
    } cfg{apiMode, &info, variant, dyn.cullMode};
    TranslateZsOperationMode(encoder, cfg, ds, facts, preJudged);
}

// The pre-judged draw record and the colour-write attachment mask.  The
// caller then runs the draw optimisations' own pipeline checks on it.
void FillPreJudgedDrawInfo(PipelineInfo& info, const StateTranslationFacts& facts, ApiMode apiMode);

}  // namespace Core

#endif
