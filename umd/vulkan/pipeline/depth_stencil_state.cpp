/*
 * Decides from depth-stencil state and fragment-shader facts where depth and stencil work runs,
 * and records the results for later stages. GetZsOperationMode picks the mode and passes shaders
 * that may kill fragments on to GetZsOpByDepthCompare; the header's templates call it and write
 * the descriptors. JudgeDepthStencilTest must run before depthWriteEffective is read, the order
 * TranslateDepthStencilTest keeps. FillPreJudgedDrawInfo fills the shader, blend and colour-mask
 * fields of the record whose zsOpMode and lzEndPipe come from the ZS translator.
 */
#include "umd/vulkan/pipeline/depth_stencil_state.h"

#include "umd/utils/dbg/dbg_log.h"

namespace Core {

namespace {

// Leaves passOp out: a face that keeps on fail may still write stencil for fragments that pass.
bool KeepsOnFail(const PipelineStencilOpState& face)
{
    return face.failOp == STENCIL_OP_KEEP && face.depthFailOp == STENCIL_OP_KEEP;
}

bool KeepsAlways(const PipelineStencilOpState& face)
{
    return KeepsOnFail(face) && face.passOp == STENCIL_OP_KEEP;
}

}  // namespace

// The count is cut to BLEND_ATTACHMENTS to bound the mask index. One non-zero mask is enough to
// stop the translators from ending the pipe after either depth stage.
bool AnyColorWrite(const PipelineInfo& info, const StateTranslationFacts& facts)
{
    const uint32_t count = info.subpass.colorAttachmentCount < BLEND_ATTACHMENTS ? info.subpass.colorAttachmentCount
                                                                                 : BLEND_ATTACHMENTS;
    for (uint32_t i = 0; i < count; ++i) {
        if (facts.finalColorWriteMask[i] != 0) {
            return true;
        }
    }
    return false;
}

uint32_t GetZsOpByDepthCompare(const PipelineDepthStencilStateCreateInfo& ds, const PipelineInfo& info,
                               uint32_t cullMode)
{
    if (ds.depthCompareOp == COMPARE_OP_EQUAL || ds.depthCompareOp == COMPARE_OP_NOT_EQUAL) {
        return ZS_OP_LATE;
    }
    // SetDsdByDynState leaves both write masks 0, so at draw time both faces are ignored and, past
    // the EQUAL and NOT_EQUAL exit, the effective depth test alone decides.
    const bool frontIgnored = cullMode == CULL_MODE_FRONT || ds.front.writeMask == 0;
    const bool backIgnored = cullMode == CULL_MODE_BACK || ds.back.writeMask == 0;
    const bool noStencilWrites = (frontIgnored || KeepsAlways(ds.front)) && (backIgnored || KeepsAlways(ds.back));
    const bool noFailWrites = (frontIgnored || KeepsOnFail(ds.front)) && (backIgnored || KeepsOnFail(ds.back));
    const bool depthTest = DepthTestEffective(ds, info);
    const bool stencil = StencilEffective(ds, info);
    // A fragment killed after an early update must not have written
    // anything the update would keep.
    const bool quiet = ds.depthWriteEnable == 1 ? noFailWrites : noStencilWrites;
    // Example: op LESS, stencil on, write masks 0xFF, fail ops KEEP, a front passOp of REPLACE,
    // nothing culled. With depth writes on, noFailWrites holds and the mode is 3; with them off,
    // noStencilWrites fails and it is 2. Without an effective depth test the result is late.
    return depthTest && (!stencil || quiet) ? ZS_OP_EARLY_TEST_LATE_UPDATE : ZS_OP_LATE;
}

uint32_t GetZsOperationMode(const PipelineDepthStencilStateCreateInfo& ds, const PipelineInfo& info,
                            const StateTranslationFacts& facts, uint32_t cullMode)
{
    if (!DepthTestEffective(ds, info) && !DepthBoundsEffective(ds, info) && !StencilEffective(ds, info)) {
        return ZS_OP_NONE;
    }
    const FragmentStageFacts& fs = FragmentFactsOf(facts);
    // The order of these checks is the priority: a shader that demands early tests gets early mode
    // even if it also writes depth or discards.
    if ((fs.flags & FS_FLAG_EARLY_FRAGMENT_TESTS) != 0) {
        return ZS_OP_EARLY;
    }
    if ((fs.flags & FS_FLAG_LATE_DEPTH) != 0 || fs.writesDepth) {
        return ZS_OP_LATE;
    }
    // The exemption waives only bits 2 and 4; discard, coverage kill and alpha-to-coverage still
    // make the shader killable.
    const bool exempt = (fs.flags & (FS_FLAG_BIT25 | FS_FLAG_BIT26)) != 0;
    const bool killable = fs.coverageKill || fs.usesDiscard || info.alphaToCoverage != 0 ||
                          (!exempt && (fs.flags & (FS_FLAG_BIT2 | FS_FLAG_BIT4)) != 0);
    return killable ? GetZsOpByDepthCompare(ds, info, cullMode) : ZS_OP_EARLY;
}

void JudgeDepthStencilTest(const PipelineDepthStencilStateCreateInfo& ds, PipelineInfo& info, ApiMode apiMode)
{
    if (!info.subpass.hasDepth && ds.depthTestEnable != 0) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "Depth test without depth attachment\n");
    }
    if (!info.subpass.hasStencil && ds.stencilTestEnable != 0) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "Stencil test without stencil attachment\n");
    }
    // A depth write needs an effective depth test, and only the value 1 counts as enabled, whereas
    // the test enables accept any non-zero value.
    const bool depthWrite = DepthTestEffective(ds, info) && ds.depthWriteEnable == 1;
    info.depthWriteEffective = depthWrite ? 1 : 0;
    info.stencilTestEffective = StencilEffective(ds, info) ? 1 : 0;
    if (apiMode != ApiMode::VULKAN) {
        return;
    }
    // Keeps the requested values, not the effective ones: depthTestEnable 1 without a depth
    // attachment is copied as 1 although depthWriteEffective is 0.
    PipelineInfo::DepthStencilState& copy = info.dsState;
    copy.depthTestEnable = ds.depthTestEnable;
    copy.depthWriteEnable = ds.depthWriteEnable;
    copy.depthCompareOp = ds.depthCompareOp;
    copy.depthBoundsTestEnable = ds.depthBoundsTestEnable;
    copy.stencilTestEnable = ds.stencilTestEnable;
    copy.stencilOps.faceMask = STENCIL_FACES_BOTH;
    copy.stencilOps.front = PipelineStencilOps{ds.front.failOp, ds.front.passOp, ds.front.depthFailOp, ds.front.compareOp};
    copy.stencilOps.back = PipelineStencilOps{ds.back.failOp, ds.back.passOp, ds.back.depthFailOp, ds.back.compareOp};
}

void FillPreJudgedDrawInfo(PipelineInfo& info, const StateTranslationFacts& facts, ApiMode apiMode)
{
    PreJudgedDrawInfo& p = info.preJudged;
    const FragmentStageFacts& fs = FragmentFactsOf(facts);
    p.alphaToCoverage = info.alphaToCoverage;
    p.fsUsesDiscard = fs.usesDiscard ? 1 : 0;
    p.fsCoverageKill = fs.coverageKill ? 1 : 0;
    p.fsWritesDepth = fs.writesDepth ? 1 : 0;
    p.fsExtraOutput = fs.extraOutput ? 1 : 0;
    p.fsForcesSampleShading = fs.forcesSampleShading ? 1 : 0;
    p.fsLoadsDepth = fs.loadsDepth ? 1 : 0;
    p.blendEnabled = facts.blendEnabled ? 1 : 0;
    const uint32_t count = info.subpass.colorAttachmentCount < BLEND_ATTACHMENTS ? info.subpass.colorAttachmentCount
                                                                                 : BLEND_ATTACHMENTS;
    uint32_t writeMask = 0;
    uint8_t partial = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t mask = facts.finalColorWriteMask[i];
        // Bit i stands for attachment i, so masks 0xF, 0 and 0x1 give 0b101.
        if (mask != 0) {
            writeMask |= 1U << i;
        }
        const uint32_t format = info.subpass.colorFormats[i];
        // Partial means fewer enabled channels than the format has: mask 0x7 is partial on a
        // four-component format, 0x3 is not on a two-component one. A mask of 0 also counts as
        // partial, though it sets no bit in writeMask. Format 0, an unused attachment, is skipped.
        if (format != 0 &&
            PopCount(mask) < FormatQuery::GetComponents(FormatQuery::GetViewFormat(static_cast<VkFormat>(format)))) {
            partial = 1;
        }
    }
    p.partialColorWrite = partial;
    p.fsLateDepth = (fs.flags & FS_FLAG_LATE_DEPTH) != 0 ? 1 : 0;
    // This field and stageBit6 are raised but not cleared here, so a 1 already in the record
    // stays.
    if ((facts.stageMask & (PROGRAM_STAGE_TESS_CONTROL | PROGRAM_STAGE_TESS_EVALUATION)) != 0) {
        p.hasTessellation = 1;
    }
    if ((facts.stageMask & (1U << 6)) != 0) {
        p.stageBit6 = 1;
    }
    p.fsLoadsTileData = fs.loadsTileData ? 1 : 0;
    p.isGles = apiMode == ApiMode::GLES ? 1 : 0;
    p.colorWriteAttachmentMask = writeMask;
}

}  // namespace Core
