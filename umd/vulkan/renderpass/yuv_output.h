// Rendering straight into a two-plane YUV 4:2:0 image: the tiles are shaded
// in RGB and a post-frame shader writes the luma and chroma planes, which
// only works for the plain shape of render pass checked here.
#ifndef UMD_VULKAN_RENDERPASS_YUV_OUTPUT_H
#define UMD_VULKAN_RENDERPASS_YUV_OUTPUT_H

#include "umd/vulkan/renderpass/rendering_info.h"

namespace Core {
namespace Yuv {

// True when no attachment view is a YUV output, or when the pass has one
// subpass writing one single-sampled colour attachment of one of the two
// plane-interleaved 4:2:0 formats, linear in both planes, that it does not
// also read as an input.  A subpass without any colour attachment beside a
// YUV view does not fulfil them.
bool FulfillOutputRequirements(const SubpassVector* subpasses, const ImageViewVector& imageViews);

}  // namespace Yuv
}  // namespace Core

#endif
