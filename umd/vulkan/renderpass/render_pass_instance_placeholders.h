// PLACEHOLDER services a render-pass begin calls whose subsystems are not
// built yet, with the results their work fixes until then:
//   - the YUV output requirements always hold (YUV output replaces this).
#ifndef UMD_VULKAN_RENDERPASS_RENDER_PASS_INSTANCE_PLACEHOLDERS_H
#define UMD_VULKAN_RENDERPASS_RENDER_PASS_INSTANCE_PLACEHOLDERS_H

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/renderpass/prerotation_manager.h"
#include "umd/vulkan/renderpass/rendering_info.h"

namespace Core {

class Framebuffer;

namespace Yuv {

inline bool FulfillOutputRequirements(const SubpassVector* subpasses, const ImageViewVector& imageViews)
{
    (void)subpasses;
    (void)imageViews;
    return true;
}

}  // namespace Yuv

}  // namespace Core

#endif
