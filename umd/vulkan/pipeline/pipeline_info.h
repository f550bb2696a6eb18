// The pipeline state record: what creation and the state translators leave
// behind for binding, draws and the mutable GLES flavour, so that none of
// them has to look at the create info again.  Every field has a value from
// construction on: the record is copied into GPU uniforms and PSO images
// field by field, and an unset viewport, scissor, variant or tessellation
// value would reach the GPU as whatever the heap held.
#ifndef UMD_VULKAN_PIPELINE_PIPELINE_INFO_H
#define UMD_VULKAN_PIPELINE_PIPELINE_INFO_H

#include <cstdint>

#include "umd/desc/cmd_list_pool.h"
#include "umd/desc/payload_encoder.h"
#include "umd/utils/core/clear_rect.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/pipeline/dynamic_state.h"
#include "umd/vulkan/renderpass/subpass_info.h"

namespace Core {

class Program;
class Blend;

// Bits of a program's stage mask.
constexpr uint32_t PROGRAM_STAGE_VERTEX = 1U << 0;
constexpr uint32_t PROGRAM_STAGE_TESS_CONTROL = 1U << 1;
constexpr uint32_t PROGRAM_STAGE_TESS_EVALUATION = 1U << 2;
constexpr uint32_t PROGRAM_STAGE_GEOMETRY = 1U << 3;
constexpr uint32_t PROGRAM_STAGE_FRAGMENT = 1U << 4;

constexpr bool ProgramHasGeometryStage(uint32_t stageMask) { return (stageMask & PROGRAM_STAGE_GEOMETRY) != 0; }

// Vertex bindings and attribute locations a pipeline describes.
constexpr uint32_t PIPELINE_VERTEX_SLOTS = 16;
// Marks a binding or location the vertex-input state does not describe.
constexpr uint32_t PIPELINE_SLOT_UNUSED = 0xFFFFFFFFU;
// The mapped depth compare operation coarse-Z starts from.
constexpr uint32_t PREJUDGED_CZ_COMPARE_DEFAULT = 3;

// The pre-judged draw record and the load/store-operation record: what
// creation judges of the pipeline for the draw optimisations
// (draw_enhance_verdict.h), which binding copies into the command buffer
// and the draws' verdicts then refine.
struct PreJudgedDrawInfo {
    uint32_t zsOpMode = 0;
    uint32_t czDepthCompareOp = PREJUDGED_CZ_COMPARE_DEFAULT;
    uint32_t colorWriteAttachmentMask = 0;
    uint8_t preCoverageNeeded = 0;
    // What the depth-stencil translation judged of the pipeline and its
    // fragment stage, for the draw optimisations.
    uint8_t alphaToCoverage = 0;
    uint8_t fsUsesDiscard = 0;
    uint8_t fsCoverageKill = 0;
    uint8_t fsWritesDepth = 0;
    uint8_t fsExtraOutput = 0;
    uint8_t fsForcesSampleShading = 0;
    uint8_t fsLoadsDepth = 0;
    uint8_t blendEnabled = 0;
    uint8_t partialColorWrite = 0;
    uint8_t fsLateDepth = 0;
    uint8_t hasTessellation = 0;
    uint8_t stageBit6 = 0;
    uint8_t fsLoadsTileData = 0;
    uint8_t lzEndPipe = 0;
    uint8_t isGles = 0;
    // The coarse-Z verdict: the state-word bits the draws' state forces,
    // the rules that fired, and the depth-stencil facts it was judged on.
    uint32_t czFlags = 0;
    uint64_t czReasons = 0;
    uint32_t depthCompareOp = 0;
    uint32_t compareDirection = 0;
    uint8_t depthTestActive = 0;
    uint8_t writeDepth = 0;
    uint8_t depthBoundsTestEnable = 0;
    uint8_t stencilTestEnable = 0;
    uint8_t drawDiscardEligible = 0;
    uint8_t depthClipEnable = 0;
    uint8_t viewportDynamic = 0;
    uint8_t staticViewportFlat = 0;
    // The pipeline was judged on its state-flush path: the rules on
    // reversed-coarse-Z and partial colour writes apply.
    uint8_t judgeRcz = 0;
    uint8_t bytes[117] = {};
};

// Which attachments a pipeline's draws may write (bits 0-7 colour, 8 depth,
// 9 stencil) and whether they read depth or stencil; a record the analysis
// says nothing about (valid false) stands for everything.
struct LdStOpInfo {
    uint8_t valid = 0;
    uint8_t depthStencilReadBack = 1;
    uint32_t writeBackMask = 0xFFFFFFFFU;
};

struct PipelineStencilOps {
    uint32_t failOp = 0;
    uint32_t passOp = 0;
    uint32_t depthFailOp = 0;
    uint32_t compareOp = 0;
};

struct PipelineStencilState {
    uint32_t faceMask = 0;
    PipelineStencilOps front;
    PipelineStencilOps back;
};

// The values Core::SetDynStateInfo fills for the dynamic-state PSO rebuild.
struct PipelineDynStateInfo {
    uint32_t primitiveType = 0;
    uint8_t pointSizeWritten = 0;
    uint8_t hasDepth = 0;
    uint8_t hasStencil = 0;
    uint8_t binningNoPosition = 0;
    uint32_t polygonMode = 0;
    uint32_t stageMask = 0;
    uint32_t sampleMask = 0;
    uint32_t lineWidth = 0;  // bits of the float
};

struct PipelineInfo {
    // The static depth-stencil state, kept for the dynamic-state paths.
    struct DepthStencilState {
        uint8_t depthTestEnable = 0;
        uint8_t depthWriteEnable = 0;
        uint8_t depthBoundsTestEnable = 0;
        uint8_t stencilTestEnable = 0;
        uint32_t depthCompareOp = 0;
        PipelineStencilState stencilOps{};
    };

    uint32_t primitiveType = 0;  // 0 points, 1 lines, 2 triangles
    uint8_t depthRangeCollapsed = 0;
    uint32_t sampleMask = 0;
    // Internal pipelines never set it: they bind with an explicit variant.
    uint32_t variant = 0;
    uint8_t renderingDisabled = 0;
    uint8_t depthClampEnabled = 0;
    float depthBiasConstantFactor = 0.0f;
    float lineWidth = 1.0f;
    uint32_t descriptorDirtyMask = 0;
    SubpassInfo subpass{};
    uint8_t sampleLocationsEnabled = 0;
    uint32_t dynamicStateMask = 0;
    // cullMode through dynState: the block the dynamic-state PSO rebuild
    // reads as a whole.
    uint32_t cullMode = 0;
    uint32_t frontFace = 0;
    uint32_t iaTopology = 0;
    DepthStencilState dsState{};
    uint8_t rasterizerDiscard = 0;
    uint8_t iaPrimitiveRestart = 0;
    uint32_t bindingStride[PIPELINE_VERTEX_SLOTS] = {};
    PipelineDynStateInfo dynState{};
    uint32_t attributeBinding[PIPELINE_VERTEX_SLOTS] = {};
    float blendConstants[4] = {};
    uint8_t sampleShadingForced = 0;
    uint8_t shadingRateAttachment = 0;
    uint8_t shadingRateNonTrivial = 0;
    uint32_t combinerOps[2] = {};
    Extent2D fragmentSize{1, 1};
    PreJudgedDrawInfo preJudged{};
    uint64_t stateBundle = 0;
    uint32_t sampleCount = 1;  // 0: a graphics create info without multisample state
    uint32_t topology = 0;
    LdStOpInfo ldStOp{};
    uint8_t alphaToCoverage = 0;
    // The pipeline object's constructor values, kept here so no record is
    // ever seen without them.
    uint32_t patchControlPoints = 1;
    uint32_t programInfoWord = 1;
    uint32_t constructionWords[4] = {1, 1, 0x6000, 0x6000};
    uint8_t gsEmulationFlag = 0;
    Viewport staticViewport{};
    float tessUniformValues[8] = {};
    Rect2D staticScissor{};
    uint8_t glesBindFlag = 0;
    uint8_t depthWriteEffective = 0;
    uint8_t stencilTestEffective = 0;
    uint8_t earlyZEndPipe = 0;
    uint8_t primitiveRestartUsed = 0;
    uint32_t vertexInputBindingCount = 0;
    // A vertex program reads a per-instance binding or the instance index.
    uint8_t drawInstance = 0;

    void SetVertexInputBindingNum(uint32_t count) { vertexInputBindingCount = count; }
    uint32_t GetVertexInputBindingNum() const { return vertexInputBindingCount; }
};

// One per-variant state build, carried through the state translators.
struct PsoBuildCfgInfo {
    ApiMode apiMode = ApiMode::VULKAN;
    PayloadEncoder<2, CommandPayloads>* psoEncoder = nullptr;
    PipelineInfo* pipelineInfo = nullptr;
    const Program* program = nullptr;
    const Blend* blend = nullptr;
    uint32_t variant = 0;
    uint32_t cullMode = 0;  // written by the rasterization translator
};

}  // namespace Core

#endif
