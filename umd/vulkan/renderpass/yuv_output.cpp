/*
 * Decides whether a render pass can draw into a YUV image. A pass without a YUV view is accepted
 * at once; otherwise one subpass must write one colour attachment, whose index also picks the view
 * to examine. That view then has to pass the format, sample count, image and plane layout tests,
 * and the first failure ends the check.
 */
#include "umd/vulkan/renderpass/yuv_output.h"

#include "umd/vulkan/resource/image_view.h"

namespace Core {
namespace Yuv {

namespace {

constexpr uint32_t YUV_8BIT_2PLANE_420 = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
constexpr uint32_t YUV_10BIT_2PLANE_420 = VK_FORMAT_G10X6_B10X6R10X6_2PLANE_420_UNORM_3PACK16;
constexpr unsigned ASPECT_PLANE_0 = VK_IMAGE_ASPECT_MEMORY_PLANE_0_BIT_EXT;
constexpr unsigned ASPECT_PLANE_1 = VK_IMAGE_ASPECT_MEMORY_PLANE_1_BIT_EXT;
constexpr uint32_t LINEAR_SURFACE_LAYOUT = 0;

}  // namespace

bool FulfillOutputRequirements(const SubpassVector* subpasses, const ImageViewVector& imageViews)
{
    // Has to come first: callers may pass null subpasses when no view is YUV.
    if (!IsYuvOutput(imageViews)) {
        return true;
    }
    if (subpasses == nullptr || subpasses->Size() != 1) {
        return false;
    }
    const Subpass& subpass = (*subpasses)[0];
    const Utils::Vector<uint32_t>& colors = subpass.colorAttachments.attachments;
    // Empty() is tested before colors[0] is read, and the size comparison keeps the index inside
    // imageViews.
    if (colors.Empty() || colors.Size() > 1 || !IsAttachmentIndexValid(colors[0]) || colors[0] >= imageViews.Size()) {
        return false;
    }
    const uint32_t attachment = colors[0];
    const ImageView* view = imageViews[attachment];
    if (view == nullptr) {
        return false;
    }
    const uint32_t format = view->GetFormat();
    if (format != YUV_8BIT_2PLANE_420 && format != YUV_10BIT_2PLANE_420) {
        return false;
    }
    if (view->GetSamples() != 1) {
        return false;
    }
    // A view without an image has no planes whose layout could be checked.
    if (view->GetImage() == nullptr || view->GetSurfaceLayout(ASPECT_PLANE_0) != LINEAR_SURFACE_LAYOUT ||
        view->GetSurfaceLayout(ASPECT_PLANE_1) != LINEAR_SURFACE_LAYOUT) {
        return false;
    }
    // The attachment may not be read as an input by the subpass that writes it.
    for (uint32_t input : subpass.inputAttachments.attachments) {
        if (input == attachment) {
            return false;
        }
    }
    return true;
}

}  // namespace Yuv
}  // namespace Core
