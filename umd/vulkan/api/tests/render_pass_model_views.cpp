/*
 * Builds a colour image and a view of it inside one shared object, without a device, and gives the
 * caller the owner and the raw handle separately; images from several calls share one address.
 */
#include "render_pass_model_views.h"

#include <gtest/gtest.h>

#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/resource/image_view.h"

namespace {

// Where the attachments' images stand; the device draws no pixels.
constexpr uint64_t IMAGE_ADDRESS = 0x10000000;

// The view points at the image, so it is declared second and therefore destroyed first.
struct ColorAttachment {
    Core::Image image;
    Core::ImageView view{0};
};

}  // namespace

std::shared_ptr<void> MakeColorAttachmentView(uint32_t layers, VkImageView& handle)
{
    auto attachment = std::make_shared<ColorAttachment>();
    Core::ImageCreateInfo info = {};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.width = 256;
    info.height = 256;
    info.depth = 1;
    info.mipLevels = 1;
    info.arrayLayers = layers;
    info.samples = 1;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    info.apiCreated = 1;
    EXPECT_EQ(attachment->image.Init(info, Core::HostMemAllocator(), nullptr), EC_SUCCESS);
    EXPECT_EQ(attachment->image.BindMemory(nullptr, IMAGE_ADDRESS, nullptr, nullptr), EC_SUCCESS);
    const Core::ImageViewCreateInfo viewInfo = {
        0,
        &attachment->image,
        static_cast<uint32_t>(layers > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D),
        VK_FORMAT_R8G8B8A8_UNORM,
        {0, 0, 0, 0},
        {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, layers}};
    EXPECT_EQ(attachment->view.InitInternal(viewInfo, nullptr), 0u);
    // The handle is the view's address inside the shared object and dangles once the last owner is
    // gone.
    handle = reinterpret_cast<VkImageView>(&attachment->view);
    return attachment;
}
