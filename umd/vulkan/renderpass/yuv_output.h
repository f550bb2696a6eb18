// Rendering straight into a two-plane YUV 4:2:0 image: the tiles are shaded
// in RGB and a post-frame shader writes the luma and chroma planes, which
// only works for the plain shape of render pass checked here.
#ifndef UMD_VULKAN_RENDERPASS_YUV_OUTPUT_H
#define UMD_VULKAN_RENDERPASS_YUV_OUTPUT_H

#include "umd/desc/rtd.h"
#include "umd/vulkan/renderpass/damage_region.h"
#include "umd/vulkan/renderpass/rendering_info.h"

namespace Core {
namespace Yuv {

// True when no attachment view is a YUV output, or when the pass has one
// subpass writing one single-sampled colour attachment of one of the two
// plane-interleaved 4:2:0 formats, linear in both planes, that it does not
// also read as an input.  A subpass without any colour attachment beside a
// YUV view does not fulfil them.
bool FulfillOutputRequirements(const SubpassVector* subpasses, const ImageViewVector& imageViews);

// A YUV frame writes RT0 (the tile's RGB) and the two planes.
constexpr uint32_t OUTPUT_RENDER_TARGETS = 3;
// Render targets of a frame lie this many bits apart.
constexpr unsigned RTD_BITS = CommandAreaRender::RENDER_TARGET_BYTES * 8;
// The output slots the post-frame shader writes the luma and chroma planes
// through, and the plane aspects they address.
constexpr uint32_t LUMA_OUTPUT_ID = 1;
constexpr uint32_t CHROMA_OUTPUT_ID = 2;
constexpr uint32_t LUMA_PLANE_ASPECT = VK_IMAGE_ASPECT_PLANE_0_BIT;
constexpr uint32_t CHROMA_PLANE_ASPECT = VK_IMAGE_ASPECT_PLANE_1_BIT;

// Called right after RT0 of a frame was written from `config`: the two
// render targets behind it address the image's luma and chroma planes and
// take their clear colour from the same clear value, and RT0 (the tile's
// RGB, which only the post-frame shader reads) is never written back.
// `configure(encoder, bit, record)` is the frame's own render-target writer;
// the record type is its input (view, store and load operations, output
// id, release subpass, attachment, clear values, aspect, dithering, sRGB
// clear).  Every target starts from a clean tile: RT1 and RT2 are only
// written by the post-frame shader, and RT0 holds no stored colour to load.
template <typename Encoder, typename Config, typename Configure>
void PatchRt1Rt2(Encoder& encoder, unsigned rt0Bit, const Config& config, Configure&& configure)
{
    Config luma = config;
    luma.outputAttachmentId = LUMA_OUTPUT_ID;
    luma.aspect = LUMA_PLANE_ASPECT;
    luma.srgbClear = true;
    configure(encoder, rt0Bit + RTD_BITS, luma);
    Config chroma = config;
    chroma.outputAttachmentId = CHROMA_OUTPUT_ID;
    chroma.aspect = CHROMA_PLANE_ASPECT;
    chroma.srgbClear = false;
    configure(encoder, rt0Bit + 2 * RTD_BITS, chroma);
    GpuRtdSetWritebackEnableEncode(encoder, static_cast<GpuRtdWritebackEnable>(0), rt0Bit);
    for (unsigned i = 0; i < OUTPUT_RENDER_TARGETS; ++i) {
        GpuRtdSetColorCleanTileWriteEnableEncode(encoder, static_cast<GpuRtdColorCleanTileWriteEnable>(1),
                                                 rt0Bit + i * RTD_BITS);
    }
}

}  // namespace Yuv
}  // namespace Core

#endif
