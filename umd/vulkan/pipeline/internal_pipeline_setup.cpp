/*
 * Overwrites selected fields of an already built pipeline-state image for internal pipelines, each
 * through an encoder call at the offset of its descriptor. InternalFixedFunctionSetup chooses the
 * path: a frame shader gets its own set-up and ends there, while other pipelines may get the
 * prefetch, the constant colours or both. Fields that a path does not write keep what the state
 * build put there, so the steps must run after that build. Several settings, such as sample
 * shading and output size, exist in more than one descriptor and are written together with the
 * same value.
 */
#include "umd/vulkan/pipeline/internal_pipeline_setup.h"

#include "umd/desc/bsd.h"
#include "umd/desc/dsd.h"
#include "umd/desc/fsd.h"
#include "umd/desc/isd.h"
#include "umd/desc/pfd.h"
#include "umd/desc/pso.h"
#include "umd/desc/rsd.h"
#include "umd/vulkan/pipeline/pipeline_table.h"
#include "umd/vulkan/renderpass/rendering_info.h"
#include "umd/vulkan/renderpass/subpass_info.h"
#include "umd/vulkan/resource/format_query.h"

namespace Core {
namespace {

// The base from which the offsets of the ISD, DSD, FSD, RSD and BSD parts are derived.
constexpr unsigned PSO = DescLayout::Pso::STATE_BASE_BIT;

unsigned IsdBase()
{
    return GpuPsoGetIsdOffset(PSO);
}
unsigned DsdBase()
{
    return GpuPsoGetDsdOffset(PSO);
}
unsigned FsdBase()
{
    return GpuPsoGetFsdOffset(PSO);
}

// A depth/stencil bypass writes depth for a D24S8 target or a depth-only
// output, stencil for a stencil-only output; other outputs leave the
// destination as the state build wrote it.
bool BypassDestination(const InternalPipelineCreateInfo& info, GpuPfdBypassDestination& destination)
{
    // Tested before the mask, so a stencil-only mask on a D24S8 target still gives
    // GPU_PFD_BYPASS_DEPTH.
    const bool d24s8 = info.subpassInfo != nullptr && info.subpassInfo->depthStencilFormat == VK_FORMAT_D24_UNORM_S8_UINT;
    // Compared for equality, not as a bit test: a mask with depth and any other target matches
    // neither case unless the format is D24S8.
    if (d24s8 || info.activeMask == RENDER_TARGET_DEPTH) {
        destination = GPU_PFD_BYPASS_DEPTH;
        return true;
    }
    if (info.activeMask == RENDER_TARGET_STENCIL) {
        destination = GPU_PFD_BYPASS_STENCIL;
        return true;
    }
    return false;
}

// True when every colour target the mask selects that the subpass gives a
// format is an FP16 target (also when there is none).
bool SelectedTargetsAreFp16(const InternalPipelineCreateInfo& info)
{
    if (info.subpassInfo == nullptr) {
        // With no subpass there is no format to object to, so the caller takes its FP16 path.
        return true;
    }
    for (uint32_t i = 0; i < MAX_COLOR_ATTACHMENTS; ++i) {
        const uint32_t format = info.subpassInfo->colorFormats[i];
        // Slots without a format are passed over. With mask 0b11, an FP16 format in slot 0 and a
        // non-FP16 one in slot 1, the result is false; with slot 1 empty it is true.
        if ((info.activeMask & (1U << i)) != 0 && format != 0 &&
            !FormatQuery::IsFp16(FormatQuery::GetViewFormat(format))) {
            return false;
        }
    }
    return true;
}

// Writes one value to the ISD, DSD and FSD copies of the setting, so that they cannot disagree.
void SetSampleShading(PsoImageEncoder& encoder, uint32_t value)
{
    GpuIsdSetSampleShadingEncode(encoder, GpuIsdSampleShading{value}, IsdBase());
    GpuDsdSetSampleShadingEncode(encoder, GpuDsdSampleShading{value}, DsdBase());
    GpuFsdSetSampleShadingEncode(encoder, GpuFsdSampleShading{value}, FsdBase());
}

void FrameShaderSetup(const InternalPipelineCreateInfo& info, PsoImageEncoder& encoder)
{
    GpuDsdSetFrameShaderEnableEncode(encoder, GpuDsdFrameShaderEnable{1}, DsdBase());
    GpuFsdSetFrameShaderEncode(encoder, GpuFsdFrameShader{1}, FsdBase());
    // A resolve without resolvePostFrame matches neither this branch nor the read-back one, and
    // gets just the two enables above and the final patch.
    if (info.frameShaderMode == FRAME_SHADER_RESOLVE && info.resolvePostFrame) {
        GpuFsdSetInputDstClrEncode(encoder, GpuFsdInputDstClr{1}, FsdBase());
        GpuFsdSetLodHelpPixelModeEnableEncode(encoder, GpuFsdLodHelpPixelModeEnable{1}, FsdBase());
        GpuFsdSetLodHelpPixelModeEncode(encoder, GpuFsdLodHelpPixelMode{1}, FsdBase());
        GpuDsdSetLoadCmdEnableEncode(encoder, GpuDsdLoadCmdEnable{1}, DsdBase());
        GpuDsdSetEzEndPipeEncode(encoder, GpuDsdEzEndPipe{0}, DsdBase());
        // FP16 targets resolve as they load; others load the tile and
        // shade every sample.
        if (SelectedTargetsAreFp16(info)) {
            GpuIsdSetResolveEnableEncode(encoder, 1U, IsdBase());
            GpuIsdSetLoadTileEnableEncode(encoder, 0U, IsdBase());
            // Written explicitly even though it is 0, because the state build may have left
            // another value in the image.
            SetSampleShading(encoder, 0);
        } else {
            SetSampleShading(encoder, 1);
            GpuIsdSetLoadTileEnableEncode(encoder, 1U, IsdBase());
        }
    } else if (info.frameShaderMode == FRAME_SHADER_READBACK) {
        GpuRsdSetReadBackDrawEncode(encoder, 1U, GpuPsoGetRsdOffset(PSO));
    }
    // Runs for every frame-shader mode, after the mode's own fields are written.
    PatchFrameShaderImp(info, encoder);
}

}  // namespace

void InternalPrefetchSetup(const InternalPipelineCreateInfo& info, bool multisampled, PsoImageEncoder& encoder)
{
    // Enabled here although FsOn is cleared further down; the constant-colour set-up, by contrast,
    // clears both.
    GpuPsoSetFsEnableEncode(encoder, GpuPsoFsEnable{1}, PSO);

    const unsigned isd = IsdBase();
    GpuIsdSetNumPrefetchAttrEncode(encoder, 1U, isd);
    GpuIsdSetNumNormalAttrEncode(encoder, 0U, isd);
    if (info.prefetchMode == INTERNAL_PREFETCH_ATTRIBUTE) {
        GpuIsdSetWInPebEncode(encoder, GpuIsdWInPeb{1}, isd);
    }
    GpuIsdSetBypassEnableEncode(encoder, GpuIsdBypassEnable{1}, isd);
    if (multisampled) {
        // Sample shading is only ever raised in this function. A single-sampled pipeline keeps the
        // state build's value here and in the FSD and DSD below.
        GpuIsdSetSampleShadingEncode(encoder, GpuIsdSampleShading{1}, isd);
    }

    const unsigned pfd = GpuIsdGetPfdArrayElemOffset(0, isd);
    // These defaults serve the modes that sample through an attribute. Position mode replaces all
    // three: it names no attribute, loads instead of sampling and interpolates linearly. If it is
    // also multisampled, the operation becomes LOAD_SAMPLE and the location is set to the sample.
    unsigned attribute = 1;
    GpuPfdSampleOp sampleOp = GPU_PFD_SAMPLE_OP_SAMPLE;
    GpuPfdInterpolationMode interpolation = GPU_PFD_INTERPOLATION_PERSPECTIVE;
    if (info.prefetchMode == INTERNAL_PREFETCH_POSITION) {
        attribute = DescLayout::Pfd::ATTR_INDEX_NONE;
        sampleOp = GPU_PFD_SAMPLE_OP_LOAD;
        interpolation = GPU_PFD_INTERPOLATION_LINEAR;
        if (multisampled) {
            GpuPfdSetInterpolationLocationEncode(encoder, GPU_PFD_LOCATION_SAMPLE, pfd);
            sampleOp = GPU_PFD_SAMPLE_OP_LOAD_SAMPLE;
        }
    }
    GpuPfdSetAttrIndexEncode(encoder, attribute, pfd);
    GpuPfdSetSampleOpEncode(encoder, sampleOp, pfd);
    GpuPfdSetInterpolationModeEncode(encoder, interpolation, pfd);
    GpuPfdSetTsharpEncode(encoder, 0U, pfd);
    GpuPfdSetSsharpEncode(encoder, 0U, pfd);
    GpuPfdBypassDestination destination{};
    // `destination` is written only when the helper returns true; otherwise the field in the image
    // is left alone.
    if (BypassDestination(info, destination)) {
        GpuPfdSetBypassDestinationEncode(encoder, destination, pfd);
    }
    GpuPfdSetWriteMaskEncode(encoder, 1U, pfd);

    const unsigned fsd = FsdBase();
    GpuFsdSetFsOnEncode(encoder, GpuFsdFsOn{0}, fsd);
    GpuFsdSetSimdModeEncode(encoder, GpuFsdSimdMode{1}, fsd);
    // Must match the FsOutputSize written to the DSD below; both are 2 here and both 0 for
    // constant colours.
    GpuFsdSetOutputSizeEncode(encoder, 2U, fsd);
    if (multisampled) {
        GpuFsdSetSampleShadingEncode(encoder, GpuFsdSampleShading{1}, fsd);
    }

    const unsigned dsd = DsdBase();
    GpuDsdSetPrefetchAttrEnableEncode(encoder, GpuDsdPrefetchAttrEnable{1}, dsd);
    GpuDsdSetNormalAttrEnableEncode(encoder, GpuDsdNormalAttrEnable{0}, dsd);
    GpuDsdSetOBypassModeEnableEncode(encoder, GpuDsdOBypassModeEnable{1}, dsd);
    // Depth and stencil are tested as separate bits, so a mask with both raises both enables.
    if (HasDepth(info.activeMask)) {
        GpuDsdSetODepthEnableEncode(encoder, GpuDsdODepthEnable{1}, dsd);
    }
    if (HasStencil(info.activeMask)) {
        GpuDsdSetOStencilEnableEncode(encoder, GpuDsdOStencilEnable{1}, dsd);
    }
    GpuDsdSetEzEndPipeEncode(encoder, GpuDsdEzEndPipe{0}, dsd);
    GpuDsdSetFsOutputSizeEncode(encoder, 2U, dsd);
    if (multisampled) {
        GpuDsdSetSampleShadingEncode(encoder, GpuDsdSampleShading{1}, dsd);
    }
}

void InternalConstantColorSetup(uint32_t outputMask, PsoImageEncoder& encoder)
{
    GpuPsoSetFsEnableEncode(encoder, GpuPsoFsEnable{0}, PSO);
    GpuDsdSetConstEnableEncode(encoder, GpuDsdConstEnable{1}, DsdBase());
    GpuDsdSetFsOutputSizeEncode(encoder, 0U, DsdBase());
    GpuFsdSetFsOnEncode(encoder, GpuFsdFsOn{0}, FsdBase());
    GpuFsdSetOutputSizeEncode(encoder, 0U, FsdBase());
    // Bit i of the mask selects BSD i: a mask of 0b101 marks BSDs 0 and 2. Mask bits at or above
    // Bsd::COUNT are not looked at.
    for (uint32_t i = 0; i < DescLayout::Bsd::COUNT; ++i) {
        if ((outputMask & (1U << i)) != 0) {
            GpuBsdSetConstEnableEncode(encoder, GpuBsdConstEnable{1}, GpuPsoGetBsdArrayElemOffset(i, PSO));
        }
    }
}

ErrorCode InternalFixedFunctionSetup(const InternalPipelineCreateInfo& info, uint32_t samples,
                                     PsoImageEncoder& encoder)
{
    // Only switches suppression off. When fp16Suppress is set, the value from the state build
    // stands.
    if (!info.fp16Suppress) {
        for (uint32_t i = 0; i < DescLayout::Bsd::COUNT; ++i) {
            GpuBsdSetFp16SuppressEnableEncode(encoder, GpuBsdFp16SuppressEnable{0}, GpuPsoGetBsdArrayElemOffset(i, PSO));
        }
    }
    if (info.frameShaderMode != FRAME_SHADER_NONE) {
        FrameShaderSetup(info, encoder);
        // Ends here for frame shaders: prefetchMode, constOutput, readbackDraw and `samples` have
        // no effect on them.
        return EC_SUCCESS;
    }
    // Written in both cases, so a value from the state build cannot survive.
    GpuRsdSetReadBackDrawEncode(encoder, info.readbackDraw ? 1U : 0U, GpuPsoGetRsdOffset(PSO));
    if (info.prefetchMode != INTERNAL_PREFETCH_NONE) {
        // The sampling follows the multisample state, which a prefetching
        // pipeline must have.
        if (samples == 0) {
            return EC_FAILURE;
        }
        InternalPrefetchSetup(info, samples > 1, encoder);
    }
    // Comes after the prefetch because it must win where both apply: it turns the fragment stage
    // enable back to 0 and both output sizes from 2 to 0.
    if (info.constOutput) {
        InternalConstantColorSetup(info.activeMask, encoder);
    }
    return EC_SUCCESS;
}

}  // namespace Core
