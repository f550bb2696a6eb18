// The state flush of a GLES-flavour pipeline.  A Vulkan pipeline translates
// its state once per variant at creation; a GLES-flavour pipeline keeps a
// mutable state record that front code edits, raising dirty bits, and every
// bind re-encodes exactly the dirty states into the pipeline's PSO payload
// lists with the same translators creation uses (raster_state.h,
// depth_stencil_state.h).  Steps that touch nothing dirty write nothing.
//
// The flush works on a GlesPipelineView: references to the members of the
// pipeline it reads and writes.  It is a template over the pipeline's
// program and blend classes, which it uses through these members:
//
//   Program::GetInfo() with stageMask, hasCompute, defaultVariant,
//     programDisablesRendering, variantStateSeparate, variantStateShared,
//     primitiveType, programInfoWord, primitiveShadingRate;
//   Program::GetVariantDirtyFlags(variant)   first word of the variant info
//   Program::GetStateFacts(variant, StateTranslationFacts&)
//   Program::GetBinningOutputSize(variant)   per-view binning output size
//   Program::GetFragmentTotalSize(variant)   0 reads as 1
//   Program::GetUniformImmediates(variant, count&) -> const UniformImmediate*
//   Program::GetOriginalProgram(), GetVariantProgram(key), Init(),
//     Link(Program* (&)[14], stageMask)
//   Program::UpdateVertexInput(listEncoder, psoEncoder, state, info, variant)
//   Program::PatchOutputSize(encoder, variant, colourFormats, dirty),
//     PatchAttrIndex(encoder, pointsRasterized, variant)
//   Program::GetPayloads(), GetPsoPayloads(), GetPrePsoPayloads(),
//     GetVariantPsoPayloads(variant)          lists, null when absent
//   Blend::Update(colourBlendState, subpass, encoder, fragment facts, cache),
//     HasProgramMode(), GetBsTotalSize(), GetFinalColorWriteMask(i),
//     IsBlendEnable()
//   ColorBlendState: attachmentCount, pAttachments[i].format,
//     blendConstants[4]
//
// It reaches them through the Gles* access functions below, which forward
// to those members; a program or blend class that answers differently
// (the driver's own, gles_program_access.h) overloads them in its
// namespace.
#ifndef UMD_VULKAN_PIPELINE_GLES_STATE_FLUSH_H
#define UMD_VULKAN_PIPELINE_GLES_STATE_FLUSH_H

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "umd/desc/command_area_dirty.h"
#include "umd/desc/resource_desc.h"
#include "umd/desc/stage_desc.h"
#include "umd/utils/core/bits.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/pipeline/depth_stencil_state.h"
#include "umd/vulkan/pipeline/pipeline_table.h"
#include "umd/vulkan/pipeline/raster_state.h"
#include "umd/vulkan/shader/stage/program_variants.h"

namespace Core {

// Bits of the fixed state's dirty flags: the state that changed.
constexpr uint32_t GLES_DIRTY_TOPOLOGY = 0x1;
constexpr uint32_t GLES_DIRTY_PRIMITIVE_RESTART = 0x2;
constexpr uint32_t GLES_DIRTY_VERTEX_INPUT = 0x4;
constexpr uint32_t GLES_DIRTY_VARIANT = 0x8;
constexpr uint32_t GLES_DIRTY_RASTERIZATION = 0x10;
constexpr uint32_t GLES_DIRTY_DEPTH_STENCIL = 0x20;
constexpr uint32_t GLES_DIRTY_RENDER_TARGET = 0x40;
constexpr uint32_t GLES_DIRTY_MULTISAMPLE = 0x80;
constexpr uint32_t GLES_DIRTY_COLOR_BLEND = 0x100;
constexpr uint32_t GLES_DIRTY_VIEWPORT = 0x200;
constexpr uint32_t GLES_DIRTY_SCISSOR = 0x400;
constexpr uint32_t GLES_DIRTY_PATCH_CONTROL_POINTS = 0x800;
constexpr uint32_t GLES_DIRTY_UNIFORM_IMMEDIATES = 0x1000;
constexpr uint32_t GLES_DIRTY_SHADING_RATE = 0x2000;
constexpr uint32_t GLES_DIRTY_ALL = 0x7FFFFFFF;
// A new pipeline encodes its rasterization and multisample state first.
constexpr uint32_t GLES_DIRTY_INITIAL = GLES_DIRTY_RASTERIZATION | GLES_DIRTY_MULTISAMPLE;

constexpr uint32_t STAGE_PROGRAM_SLOTS = 15;
constexpr unsigned long PSO_IMAGE_BYTES = 660;
constexpr uint32_t LINKED_PROGRAM_SLOT = 14;
constexpr uint32_t SEPARATE_STAGE_SLOTS = 14;

// One immediate uniform of the fragment stage: the packed key (constant
// buffer in bits 28-31, byte offset in bits 0-27) and the prefetch element
// that takes its value.
struct UniformImmediate {
    uint32_t key;
    uint32_t pfdIndex;
};

// The prefetch elements of an interpolation-setup descriptor: its Pfd
// array runs up to the first normal-attribute element.
constexpr uint32_t ISD_PFD_ELEMENTS =
    (DescLayout::Isd::NadArray::offset - DescLayout::Isd::PfdArray::offset) / DescLayout::Isd::PfdArray::stride;

constexpr uint32_t UniformImmediateBuffer(uint32_t key)
{
    return key >> 28;
}
constexpr uint32_t UniformImmediateOffset(uint32_t key)
{
    return key & 0x0FFFFFFFU;
}


// The mutable state of a GLES-flavour pipeline (one per pipeline, owned by
// it); front code edits it and raises dirtyFlags.
template <typename ProgramT, typename ColorBlendStateT>
struct PipelineFixedState {
    const void* vertexInputState = nullptr;  // handed to the program unchanged
    const PipelineRasterizationStateCreateInfo* rasterizationState = nullptr;
    const Viewport* viewport = nullptr;
    const Rect2D* scissor = nullptr;
    uint8_t zeroToOneDepth = 0;
    const ColorBlendStateT* colorBlendState = nullptr;
    const PipelineDepthStencilStateCreateInfo* depthStencilState = nullptr;
    const PipelineMultisampleStateCreateInfo* multisampleState = nullptr;
    uint32_t dirtyFlags = GLES_DIRTY_INITIAL;
    int32_t topology = 0;
    uint32_t patchControlPoints = 3;
    uint8_t primitiveRestartEnable = 0;
    // The descriptors whose CPU-visible contents feed uniform immediates,
    // and how many there are: a key naming a buffer past the count is
    // skipped, never read.
    const ::GpuCsharp* constantBuffers = nullptr;
    uint32_t constantBufferCount = 0;
    uint32_t variantFlags = 0;
    ProgramT* stagePrograms[STAGE_PROGRAM_SLOTS] = {};
    uint32_t linkStageMask = 0;
    uint8_t separateProgram = 0;
    uint8_t programPsoPending = 0;
    uint8_t variantPsoPending = 0;
    uint64_t variantProgramKey = 0;
    uint8_t variantProgramDirty = 0;
};

// The members of a GLES-flavour pipeline the flush reads and writes.
template <typename ProgramT, typename BlendT, typename ColorBlendStateT, typename CacheT>
struct GlesPipelineView {
    ProgramT*& program;
    BlendT* blend;
    PipelineInfo& info;
    Utils::Vector<unsigned int>& psoPayloads;
    Utils::Vector<unsigned int>& pso1Payloads;
    Utils::Vector<unsigned int>& vertexInputPayloads;
    uint8_t* preBinningPso;  // 660 bytes
    uint32_t& dirtyFlag;
    bool& updatedAfterBind;
    PipelineFixedState<ProgramT, ColorBlendStateT>& fixed;
    CacheT* blendShaderCache;
    // Makes the program separate stages link into (through the pipeline's
    // host allocator, without pipeline cache); null when it cannot.
    ProgramT* (*createProgram)(void* user);
    void* createUser;
};

// The per-flush records.
struct FlushConfigInfo {
    uint32_t dirtyFlags = 0;
    uint32_t* pipelineDirtyFlag = nullptr;
    uint32_t* variantRecord = nullptr;
    bool isPreBinning = false;
};

struct FlushFixedStateCfgInfo {
    ApiMode apiMode = ApiMode::GLES;
    PayloadEncoder<1, CommandPayloads>* psoEncoder = nullptr;
    PayloadEncoder<1, CommandPayloads>* pso1Encoder = nullptr;
    PipelineInfo* pipelineInfo = nullptr;
    const void* program = nullptr;
    const void* blend = nullptr;
    uint32_t variant = 0;
    uint32_t cullMode = 0;
};

// The two-bit feature field 0 of a variant index says whether the variant
// blends in the fragment program (2, 3) or in fixed function (0, 1): see
// GetFeatureStatus and GetFeatureKey of the program's variants.

constexpr bool AnyFlag(uint32_t bits, uint32_t mask)
{
    return (bits & mask) != 0;
}

// ---- access to the program and blend classes ----------------------------------

template <typename P>
decltype(auto) GlesProgramInfo(const P& program)
{
    return program.GetInfo();
}
template <typename P>
ErrorCode GlesProgramInit(P& program)
{
    return program.Init();
}
template <typename P>
ErrorCode GlesProgramLink(P& program, P* (&stages)[SEPARATE_STAGE_SLOTS], uint32_t stageMask)
{
    return program.Link(stages, stageMask);
}
template <typename P>
P* GlesOriginalProgram(const P& program)
{
    return program.GetOriginalProgram();
}
template <typename P>
P* GlesVariantProgram(const P& program, uint64_t key)
{
    return program.GetVariantProgram(key);
}
template <typename P>
uint32_t GlesVariantDirtyFlags(const P& program, uint32_t variant)
{
    return program.GetVariantDirtyFlags(variant);
}
// facts.fragment may be pointed at fragment, which lives as long as facts.
template <typename P>
void GlesStateFacts(const P& program, uint32_t variant, const PipelineInfo&, StateTranslationFacts& facts,
                    FragmentStageFacts&)
{
    program.GetStateFacts(variant, facts);
}
template <typename P>
uint32_t GlesBinningOutputSize(const P& program, uint32_t variant)
{
    return program.GetBinningOutputSize(variant);
}
template <typename P>
uint32_t GlesFragmentTotalSize(const P& program, uint32_t variant)
{
    return program.GetFragmentTotalSize(variant);
}
template <typename P>
const UniformImmediate* GlesUniformImmediates(const P& program, uint32_t variant, uint32_t& count)
{
    return program.GetUniformImmediates(variant, count);
}
template <typename P, typename Enc, typename Formats>
void GlesPatchOutputSize(const P& program, Enc& encoder, uint32_t variant, const Formats& formats, uint32_t& dirty)
{
    program.PatchOutputSize(encoder, variant, formats, dirty);
}
template <typename P, typename Enc>
void GlesPatchAttrIndex(const P& program, Enc& encoder, bool pointsRasterized, uint32_t variant)
{
    program.PatchAttrIndex(encoder, pointsRasterized, variant);
}
template <typename P>
const Utils::Vector<unsigned int>* GlesProgramPayloads(const P& program)
{
    return program.GetPayloads();
}
template <typename P>
const Utils::Vector<unsigned int>* GlesProgramPsoPayloads(const P& program)
{
    return program.GetPsoPayloads();
}
template <typename P>
const Utils::Vector<unsigned int>* GlesProgramPrePsoPayloads(const P& program)
{
    return program.GetPrePsoPayloads();
}
template <typename P>
const Utils::Vector<unsigned int>* GlesProgramVariantPsoPayloads(const P& program, uint32_t variant)
{
    return program.GetVariantPsoPayloads(variant);
}
template <typename B, typename S, typename Enc, typename P, typename C>
ErrorCode GlesBlendUpdate(B& blend, const S* state, const SubpassInfo& subpass, Enc& encoder, const P&, uint32_t,
                          const FragmentStageFacts* fragment, C* cache)
{
    return blend.Update(state, subpass, encoder, fragment, cache);
}
template <typename S>
uint32_t GlesBlendAttachmentFormat(const S& state, uint32_t i)
{
    return static_cast<uint32_t>(state.pAttachments[i].format);
}

// ---- small updates from front code and draws -------------------------------------

template <typename View>
void UpdateVariant(View& p, uint32_t variant)
{
    p.info.variant = variant;
    p.fixed.dirtyFlags |= GLES_DIRTY_VARIANT;
}

template <typename View>
void UpdateAll(View& p)
{
    p.fixed.dirtyFlags |= GLES_DIRTY_ALL;
}

template <typename View>
void UpdateProgramVariant(View& p, uint64_t key)
{
    if (key != p.fixed.variantProgramKey) {
        p.fixed.variantProgramKey = key;
        p.fixed.variantProgramDirty = 1;
    }
}

void RefreshShadingRateNonTrivial(PipelineInfo& info, uint32_t& dirtyFlags);

template <typename View>
void UpdateFragmentShadingRateFragmentSize(View& p, const Extent2D& size)
{
    p.info.fragmentSize = size;
    RefreshShadingRateNonTrivial(p.info, p.fixed.dirtyFlags);
}

template <typename View>
void UpdateFragmentShadingRateCombinerOps(View& p, const uint32_t (&ops)[2])
{
    p.info.combinerOps[0] = SanitizeCombinerOp(ops[0]);
    p.info.combinerOps[1] = SanitizeCombinerOp(ops[1]);
    p.info.shadingRateAttachment = p.info.combinerOps[1] != 0 ? 1 : 0;
    RefreshShadingRateNonTrivial(p.info, p.fixed.dirtyFlags);
}

inline bool EndPipelineOptimize(const PipelineInfo& info)
{
    return info.depthWriteEffective == 0 && info.stencilTestEffective == 0 && info.earlyZEndPipe != 0;
}

// ---- program switching ----------------------------------------------------------

template <typename View>
ErrorCode FlushSepereate(View& p)
{
    auto& f = p.fixed;
    if (f.separateProgram != 1 || f.linkStageMask == 0) {
        return EC_SUCCESS;
    }
    auto*& linked = f.stagePrograms[LINKED_PROGRAM_SLOT];
    if (linked == nullptr) {
        linked = p.createProgram != nullptr ? p.createProgram(p.createUser) : nullptr;
        if (linked == nullptr || GlesProgramInit(*linked) != EC_SUCCESS) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    using ProgramT = std::remove_reference_t<decltype(*linked)>;
    ProgramT* stages[SEPARATE_STAGE_SLOTS];
    for (uint32_t i = 0; i < SEPARATE_STAGE_SLOTS; ++i) {
        stages[i] = f.stagePrograms[i];
    }
    if (GlesProgramLink(*linked, stages, f.linkStageMask) != EC_SUCCESS) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    f.linkStageMask = 0;
    p.program = linked;
    p.info.variant = GlesProgramInfo(*linked).defaultVariant;
    return EC_SUCCESS;
}

template <typename View, typename ProgramT>
void SwitchProgram(View& p, ProgramT* program)
{
    p.program = program;
    p.info.variant = GlesProgramInfo(*program).defaultVariant;
    p.fixed.dirtyFlags |= GLES_DIRTY_COLOR_BLEND;
}

template <typename View>
void FlushProgramVariant(View& p)
{
    auto& f = p.fixed;
    f.variantProgramDirty = 0;
    auto* current = p.program;
    auto* original = GlesOriginalProgram(*current);
    if (original == nullptr) {
        auto* variant = GlesVariantProgram(*current, f.variantProgramKey);
        if (variant != nullptr) {
            SwitchProgram(p, variant);
        } else {
            f.variantProgramDirty = 1;
        }
        return;
    }
    auto* variant = GlesVariantProgram(*original, f.variantProgramKey);
    if (variant == current) {
        return;
    }
    if (variant != nullptr) {
        SwitchProgram(p, variant);
        return;
    }
    SwitchProgram(p, original);
    f.variantProgramDirty = 1;
}

// ---- the steps -------------------------------------------------------------------

namespace GlesFlushDetail {

using ListEncoder = PayloadEncoder<1, CommandPayloads>;
using ImageEncoder = PayloadEncoder<2, CommandPayloads>;
constexpr uint32_t BLEND_PROGRAM_MODE_SWAP[4] = {2, 3, 0, 1};

template <typename View>
ErrorCode BlendStep(View& p, FlushFixedStateCfgInfo& cfg, const StateTranslationFacts& facts)
{
    auto& pso = *cfg.psoEncoder;
    const auto* state = p.fixed.colorBlendState;
    const ErrorCode result =
        GlesBlendUpdate(*p.blend, state, p.info.subpass, pso, *p.program, cfg.variant, facts.fragment, p.blendShaderCache);
    if (result != EC_SUCCESS) {
        return result;
    }
    if (state != nullptr) {
        for (uint32_t i = 0; i < state->attachmentCount && i < BLEND_ATTACHMENTS; ++i) {
            const uint32_t format = GlesBlendAttachmentFormat(*state, i);
            if (format != 0) {
                DynamicState::SetBlendConstants<false>(pso, state->blendConstants, p.dirtyFlag,
                                                       FormatQuery::GetViewFormat(static_cast<VkFormat>(format)), i);
            }
        }
    }
    p.dirtyFlag |= CommandAreaDirty::PIPELINE;
    const uint32_t f = GetFeatureStatus(cfg.variant, 0);
    const bool variantProgramMode = f == 2 || f == 3;
    if (p.blend->HasProgramMode() != variantProgramMode) {
        cfg.variant = (cfg.variant & ~GetFeatureKey(0, 3)) | GetFeatureKey(0, BLEND_PROGRAM_MODE_SWAP[f]);
    }
    uint32_t total = GlesFragmentTotalSize(*p.program, cfg.variant);
    total = total == 0 ? 1 : total;
    const uint32_t blendTotal = p.blend->HasProgramMode() ? p.blend->GetBsTotalSize() : 1;
    EncUtil::SetDesc<DescLayout::Fsd::TotalSize>(pso, total > blendTotal ? total : blendTotal,
                                                 DescLayout::Fsd::STATE_BASE_BIT);
    return EC_SUCCESS;
}

template <typename View>
void VariantStep(View& p, FlushFixedStateCfgInfo& cfg)
{
    const auto& programInfo = GlesProgramInfo(*p.program);
    if ((programInfo.stageMask & PROGRAM_STAGE_FRAGMENT) != 0) {
        p.fixed.programPsoPending = 1;
        if (!(programInfo.programDisablesRendering &&
              (!programInfo.variantStateSeparate || programInfo.variantStateShared))) {
            p.fixed.variantPsoPending = 1;
        }
        p.dirtyFlag |= CommandAreaDirty::DRAW_PSO;
    }
    p.fixed.variantFlags = GlesVariantDirtyFlags(*p.program, cfg.variant);
    if ((programInfo.stageMask & (PROGRAM_STAGE_TESS_CONTROL | PROGRAM_STAGE_GEOMETRY)) != 0) {
        p.info.primitiveType = programInfo.primitiveType;
    }
    p.info.programInfoWord = programInfo.programInfoWord;
    p.info.descriptorDirtyMask |= p.fixed.variantFlags;
}

template <typename View, typename Enc>
void MultiviewStep(View& p, Enc& pso, uint32_t variant)
{
    const uint32_t viewMask = p.info.subpass.viewMask;
    const uint32_t views = viewMask == 0 ? 1 : PopCount(viewMask);
    EncUtil::SetDesc<DescLayout::Bvsd::OutputSize>(pso, views * GlesBinningOutputSize(*p.program, variant),
                                                   DescLayout::Bvsd::STATE_BASE_BIT);
    EncUtil::SetDesc<DescLayout::Bvsd::MultiViewMask>(pso, viewMask, DescLayout::Bvsd::STATE_BASE_BIT);
    p.dirtyFlag |= CommandAreaDirty::DRAW_PSO;
}

template <typename View, typename Enc>
void PatchControlPointStep(View& p, Enc& pso)
{
    EncUtil::SetDesc<DescLayout::Tcsd::NumIcps>(pso, p.fixed.patchControlPoints, DescLayout::Tcsd::STATE_BASE_BIT);
    p.info.patchControlPoints = p.fixed.patchControlPoints;
    p.dirtyFlag |= CommandAreaDirty::DRAW_PSO;
}

template <typename View, typename Enc>
void PrimitiveRestartStep(View& p, Enc& pso, bool isPreBinning)
{
    const uint32_t stages = GlesProgramInfo(*p.program).stageMask;
    const bool enable = (stages & PROGRAM_STAGE_TESS_CONTROL) == 0 && p.fixed.primitiveRestartEnable != 0;
    TranslatePrimitiveRestart(pso, stages, enable, isPreBinning);
    p.dirtyFlag |= CommandAreaDirty::DRAW_PSO;
}

template <typename View, typename Enc>
void TopologyStep(View& p, Enc& pso, bool isPreBinning)
{
    const uint32_t stages = GlesProgramInfo(*p.program).stageMask;
    const uint32_t topology = (stages & PROGRAM_STAGE_TESS_CONTROL) != 0 ? TOPOLOGY_PATCH_LIST
                                                                       : static_cast<uint32_t>(p.fixed.topology);
    TranslateTopology(pso, stages, topology, p.info, isPreBinning);
    p.dirtyFlag |= CommandAreaDirty::DRAW_PSO;
}

template <typename View, typename Enc>
ErrorCode VertexInputStep(View& p, Enc& pso, uint32_t variant)
{
    p.vertexInputPayloads.Clear();
    CommandPayloads payloads(p.vertexInputPayloads);
    ListEncoder list(&payloads);
    list.BeginSetDesc(0);
    const ErrorCode result = p.program->UpdateVertexInput(list, pso, p.fixed.vertexInputState, p.info, variant);
    list.EndSetDesc();
    if (result != EC_SUCCESS) {
        return result;
    }
    p.dirtyFlag |= CommandAreaDirty::DRAW_PSO;
    return payloads.HasError() ? EC_OUT_OF_HOST_MEMORY : EC_SUCCESS;
}

// Each immediate reads a word of the constant buffer its key names; a key
// naming a buffer the state does not have, a buffer without CPU memory, a
// word past the buffer's size or a prefetch element the descriptor does not
// have is skipped.
template <typename View, typename Enc>
void UniformImmediateStep(View& p, Enc& pso, uint32_t variant)
{
    uint32_t count = 0;
    const UniformImmediate* entries = GlesUniformImmediates(*p.program, variant, count);
    if (entries == nullptr || count == 0) {
        return;
    }
    const unsigned isd = DescLayout::Pso::STATE_BASE_BIT + DescLayout::Pso::Isd::offset;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t buffer = UniformImmediateBuffer(entries[i].key);
        const uint32_t offset = UniformImmediateOffset(entries[i].key);
        if (p.fixed.constantBuffers == nullptr || buffer >= p.fixed.constantBufferCount ||
            entries[i].pfdIndex >= ISD_PFD_ELEMENTS) {
            continue;
        }
        const ::GpuCsharp& csharp = p.fixed.constantBuffers[buffer];
        const uint64_t address = GpuCsharpGetAddress(&csharp);
        const uint64_t size = GpuCsharpGetSize(&csharp);
        if (address == 0 || uint64_t{offset} + sizeof(uint32_t) > size) {
            continue;
        }
        uint32_t word = 0;
        std::memcpy(&word, reinterpret_cast<const uint8_t*>(address) + offset, sizeof(word));
        const uint32_t imms = static_cast<uint32_t>(ProcUniformImms(word)) & 0x7FFU;
        EncUtil::SetDesc<DescLayout::Pfd::Imms>(pso, imms, GpuIsdGetPfdArrayElemOffset(entries[i].pfdIndex, isd));
    }
    p.dirtyFlag |= CommandAreaDirty::DRAW_PSO;
}

template <typename View>
void ShadingRateStep(View& p, FlushFixedStateCfgInfo& cfg, const StateTranslationFacts& facts)
{
    auto& pso = *cfg.psoEncoder;
    DynamicState::SetShadingRate<false>(pso, p.dirtyFlag, p.info.fragmentSize, p.info.combinerOps);
    FragmentShadingRateEnableStatus status;
    status.enable = 1;
    status.drawValueEnable = p.info.shadingRateNonTrivial;
    status.programFlags[0] = GlesProgramInfo(*p.program).primitiveShadingRate ? 1 : 0;
    status.programFlags[1] = 0;
    status.imageEnable = p.info.shadingRateAttachment;
    AdjustFragmentShadingRateEnable(p.info, facts.fragment, status, p.info.combinerOps);
    DynamicState::SetShadingRateEnable<false>(pso, p.dirtyFlag, status);
}

// The fixed-function steps of a graphics program, in their order.
template <typename View>
void FixedFunctionSteps(View& p, FlushFixedStateCfgInfo& cfg, const FlushConfigInfo& flush,
                        const StateTranslationFacts& facts)
{
    auto& pso = *cfg.psoEncoder;
    const uint32_t d = flush.dirtyFlags;
    const auto& f = p.fixed;
    const uint32_t stages = GlesProgramInfo(*p.program).stageMask;
    if (AnyFlag(d, 0x9)) {
        TopologyStep(p, pso, false);
    }
    if (AnyFlag(d, 0x48) && (stages & PROGRAM_STAGE_FRAGMENT) != 0) {
        GlesPatchOutputSize(*p.program, pso, cfg.variant, p.info.subpass.colorFormats, p.dirtyFlag);
    }
    if (AnyFlag(d, GLES_DIRTY_UNIFORM_IMMEDIATES)) {
        UniformImmediateStep(p, pso, cfg.variant);
    }
    if (AnyFlag(d, GLES_DIRTY_VIEWPORT) && f.viewport != nullptr) {
        bool collapsed = p.info.depthRangeCollapsed != 0;
        DynamicState::SetViewport<false>(pso, *f.viewport, p.dirtyFlag, collapsed, f.zeroToOneDepth != 0);
        p.info.depthRangeCollapsed = collapsed ? 1 : 0;
    }
    if (AnyFlag(d, GLES_DIRTY_SCISSOR) && f.scissor != nullptr) {
        DynamicState::SetScissor<false>(pso, *f.scissor, p.dirtyFlag);
    }
    const PipelineRasterizationStateCreateInfo* raster = f.rasterizationState;
    if (raster != nullptr) {
        if (AnyFlag(d, 0x11)) {
            TranslateRasterizationWord(pso, cfg, *raster, GlesAaLine(p.info, *raster));
            p.dirtyFlag |= CommandAreaDirty::DRAW_PSO;
        }
        if (AnyFlag(d, 0x19)) {
            const bool points = TranslatePolygonCullPointLine(pso, pso, cfg, *raster, facts, flush.isPreBinning);
            GlesPatchAttrIndex(*p.program, pso, points, cfg.variant);
            p.dirtyFlag |= CommandAreaDirty::PIPELINE;
        }
        if (AnyFlag(d, 0x50)) {
            TranslateDepthBias(pso, p.info, *raster);
            p.dirtyFlag |= CommandAreaDirty::PIPELINE;
        }
    }
    const PipelineMultisampleStateCreateInfo* ms = f.multisampleState;
    if (AnyFlag(d, GLES_DIRTY_MULTISAMPLE)) {
        TranslateSampleMaskAndMsaa(pso, pso, cfg, ms, false);
        p.dirtyFlag |= CommandAreaDirty::PIPELINE;
    }
    if (ms != nullptr) {
        if (AnyFlag(d, 0xC8)) {
            TranslateAlphaToCoverage(pso, cfg, *ms, facts);
            p.dirtyFlag |= CommandAreaDirty::DRAW_PSO;
        }
        if (AnyFlag(d, 0x88)) {
            TranslateSampleShading(pso, *cfg.pso1Encoder, cfg, *ms, facts);
            p.dirtyFlag |= CommandAreaDirty::PIPELINE;
        }
        if (AnyFlag(d, 0xC0)) {
            TranslateAlphaToOne(pso, cfg, *ms);
            p.dirtyFlag |= CommandAreaDirty::DRAW_PSO;
        }
    }
    if (AnyFlag(d, 0x99)) {
        TranslateRenderingDisable(pso, cfg, raster, facts);
    }
    const PipelineDepthStencilStateCreateInfo* ds = f.depthStencilState;
    if (ds != nullptr) {
        if (AnyFlag(d, 0x60)) {
            TranslateDepthStencilTest(pso, cfg, *ds);
            p.dirtyFlag |= CommandAreaDirty::DRAW_PSO;
        }
        if (AnyFlag(d, 0x168)) {
            TranslateZsOperationMode(pso, cfg, *ds, facts, p.info.preJudged);
            p.dirtyFlag |= CommandAreaDirty::DRAW_PSO;
        }
        if (AnyFlag(d, GLES_DIRTY_DEPTH_STENCIL)) {
            TranslateStencilMasksAndBounds(pso, p.info, *ds);
            p.dirtyFlag |= CommandAreaDirty::DYNAMIC_STATE;
        }
    }
    if (d != 0) {
        // PLACEHOLDER (draw optimisations): their own checks of the
        // pipeline (coarse Z, load/store operations) follow here.
        FillPreJudgedDrawInfo(p.info, facts, cfg.apiMode);
    }
    if (AnyFlag(d, 0x2008)) {
        ShadingRateStep(p, cfg, facts);
    }
}

// fragment keeps what facts.fragment may point at.
template <typename View>
StateTranslationFacts FactsOf(View& p, uint32_t variant, FragmentStageFacts& fragment)
{
    StateTranslationFacts facts;
    GlesStateFacts(*p.program, variant, p.info, facts, fragment);
    facts.blendHasProgramMode = p.blend->HasProgramMode();
    facts.blendEnabled = p.blend->IsBlendEnable();
    for (uint32_t i = 0; i < BLEND_ATTACHMENTS; ++i) {
        facts.finalColorWriteMask[i] = p.blend->GetFinalColorWriteMask(i);
    }
    return facts;
}

}  // namespace GlesFlushDetail

// Rebuilds the pre-binning PSO image of a program with a geometry stage:
// the program's pre-binning words, the sample count, then the vertex-side
// states that are dirty.
template <typename View>
ErrorCode FlushPreBinningPsoState(View& p)
{
    using namespace GlesFlushDetail;
    // Only descriptor writes of the program's words matter to an image.
    ImageEncoder image(nullptr, p.preBinningPso, PSO_IMAGE_BYTES, DescLayout::Pso::STATE_BASE_BIT);
    const uint32_t d = p.fixed.dirtyFlags;
    if (const Utils::Vector<unsigned int>* words = GlesProgramPrePsoPayloads(*p.program); words != nullptr) {
        image.Encode(*words);
    }
    const uint32_t mode = PipelineMsaaMode(p.info.sampleCount);
    EncUtil::SetDesc<DescLayout::Rsd::MsaaMode>(image, static_cast<GpuRsdMsaaMode>(mode), DescLayout::Rsd::STATE_BASE_BIT);
    EncUtil::SetDesc<DescLayout::Isd::MsaaMode>(image, static_cast<GpuIsdMsaaMode>(mode),
                                                DescLayout::Pso::STATE_BASE_BIT + DescLayout::Pso::Isd::offset);
    const uint32_t stages = GlesProgramInfo(*p.program).stageMask;
    if (AnyFlag(d, 0x48) && (stages & PROGRAM_STAGE_VERTEX) != 0) {
        MultiviewStep(p, image, 0);
    }
    if (AnyFlag(d, 0x9)) {
        TopologyStep(p, image, true);
    }
    if (AnyFlag(d, 0x808) && p.fixed.patchControlPoints != 0) {
        PatchControlPointStep(p, image);
    }
    if (AnyFlag(d, 0xA)) {
        PrimitiveRestartStep(p, image, true);
    }
    if (AnyFlag(d, 0xC)) {
        return VertexInputStep(p, image, 0);
    }
    return EC_SUCCESS;
}

// Re-encodes the dirty state into the PSO payload lists.  A failing step
// leaves the dirty bits set, so the next bind repeats the work.
template <typename View>
ErrorCode FlushState(View& p)
{
    using namespace GlesFlushDetail;
    ErrorCode result = FlushSepereate(p);
    if (result != EC_SUCCESS) {
        return result;
    }
    if (p.fixed.variantProgramDirty != 0) {
        FlushProgramVariant(p);
    }
    p.info.descriptorDirtyMask = 0;
    const auto& programInfo = GlesProgramInfo(*p.program);
    const bool compute = programInfo.hasCompute;
    CommandPayloads psoPayloads(p.psoPayloads);
    CommandPayloads pso1Payloads(p.pso1Payloads);
    ListEncoder pso(&psoPayloads);
    ListEncoder pso1(&pso1Payloads);
    if (!compute) {
        p.psoPayloads.Clear();
        p.pso1Payloads.Clear();
        pso.BeginSetDesc(0);
        pso1.BeginSetDesc(0);
    }
    FlushFixedStateCfgInfo cfg;
    cfg.psoEncoder = &pso;
    cfg.pso1Encoder = &pso1;
    cfg.pipelineInfo = &p.info;
    cfg.program = p.program;
    cfg.blend = p.blend;
    cfg.variant = p.info.variant;
    FragmentStageFacts fragment;
    FlushConfigInfo flush;
    flush.dirtyFlags = p.fixed.dirtyFlags;
    flush.pipelineDirtyFlag = &p.dirtyFlag;
    flush.variantRecord = &p.fixed.variantFlags;

    if (!compute && AnyFlag(flush.dirtyFlags, GLES_DIRTY_COLOR_BLEND | GLES_DIRTY_VARIANT)) {
        const uint32_t before = cfg.variant;
        result = BlendStep(p, cfg, FactsOf(p, cfg.variant, fragment));
        if (result != EC_SUCCESS) {
            return result;
        }
        if (cfg.variant != before) {
            flush.dirtyFlags |= GLES_DIRTY_VARIANT;
            p.fixed.dirtyFlags |= GLES_DIRTY_VARIANT;
        }
    }
    if (AnyFlag(flush.dirtyFlags, GLES_DIRTY_VARIANT)) {
        VariantStep(p, cfg);
    }
    if (!compute) {
        const uint32_t d = flush.dirtyFlags;
        const uint32_t stages = programInfo.stageMask;
        if ((stages & PROGRAM_STAGE_GEOMETRY) != 0) {
            result = FlushPreBinningPsoState(p);
        } else {
            if (AnyFlag(d, 0x48) && (stages & PROGRAM_STAGE_VERTEX) != 0) {
                MultiviewStep(p, pso, cfg.variant);
            }
            if (AnyFlag(d, 0x808) && p.fixed.patchControlPoints != 0) {
                PatchControlPointStep(p, pso);
            }
            if (AnyFlag(d, 0xA)) {
                PrimitiveRestartStep(p, pso, false);
            }
            result = AnyFlag(d, 0xC) ? VertexInputStep(p, pso, cfg.variant) : EC_SUCCESS;
        }
        if (result != EC_SUCCESS) {
            return result;
        }
        FixedFunctionSteps(p, cfg, flush, FactsOf(p, cfg.variant, fragment));
        pso.EndSetDesc();
        pso1.EndSetDesc();
    }
    p.fixed.dirtyFlags = 0;
    p.info.descriptorDirtyMask = 0;
    p.info.variant = cfg.variant;
    p.updatedAfterBind = false;
    return EC_SUCCESS;
}

// The bind-time words: the program's own, the vertex input, and the
// program's PSO words once per variant change.
template <typename View, typename Encoder>
void FlushPayloads(View& p, Encoder& encoder)
{
    auto* program = p.program;
    if (const Utils::Vector<unsigned int>* words = GlesProgramPayloads(*program); words != nullptr) {
        encoder.Encode(*words);
    }
    encoder.Encode(p.vertexInputPayloads);
    if (p.fixed.programPsoPending == 0) {
        return;
    }
    if (const Utils::Vector<unsigned int>* words = GlesProgramPsoPayloads(*program); words != nullptr) {
        encoder.Encode(*words);
    }
    p.fixed.programPsoPending = 0;
    if (p.fixed.variantPsoPending != 0) {
        if (const Utils::Vector<unsigned int>* words = GlesProgramVariantPsoPayloads(*program, p.info.variant);
            words != nullptr) {
            encoder.Encode(*words);
        }
        p.fixed.variantPsoPending = 0;
    }
}

}  // namespace Core

#endif
