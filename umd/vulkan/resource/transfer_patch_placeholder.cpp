// PLACEHOLDER (draw emulation, texture descriptors): the transfer patches
// of a copied Tsharp belong to draw emulation, and several of the fields
// they set (component swizzles, width and height, compression and its
// header addresses) are not in the Tsharp layout until views build real
// texture descriptors.  The steps whose fields exist are done here; the
// others are marked where they go.
#include "umd/vulkan/resource/buffer_view.h"
#include "umd/vulkan/resource/descriptor_set.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/resource/image_view.h"

namespace Core {
namespace {

constexpr Format FORMAT_X8_D24_UNORM_PACK32 = 125;
constexpr Format FORMAT_D24_UNORM_S8_UINT = 129;
constexpr Gpu::ViewFormat VIEW_FORMAT_X8_D24{FORMAT_X8_D24_UNORM_PACK32};
constexpr Gpu::ViewFormat VIEW_FORMAT_D24S8{FORMAT_D24_UNORM_S8_UINT};
constexpr uint32_t VIEW_TYPE_2D = 1;
constexpr uint32_t VIEW_TYPE_CUBE = 3;
constexpr uint32_t VIEW_TYPE_CUBE_ARRAY = 6;
constexpr uint32_t KEEP_LAYERS = 0xFFFFFFFFu;
constexpr uint32_t CUBE_FACES = 6;

}  // namespace

void ResourcesConstraint::PatchTsharpForTransfer(uint8_t* record, const DescriptorSetUpdateInfoForTransfer& info)
{
    GpuTsharp* tsharp = reinterpret_cast<GpuTsharp*>(record);
    const ImageView* view = info.imageView;
    const Format format = view->GetFormat();
    // (1) Depth-stencil reinterpretation; the identity swizzle that goes
    // with the D24S8 case waits for the swizzle fields.
    if (info.depthStencil) {
        if (format == FORMAT_D24_UNORM_S8_UINT || format == FORMAT_X8_D24_UNORM_PACK32) {
            GpuTsharpSetViewFormat(tsharp, VIEW_FORMAT_D24S8);
        }
    } else if (format == FORMAT_D24_UNORM_S8_UINT) {
        GpuTsharpSetViewFormat(tsharp, VIEW_FORMAT_X8_D24);
    }
    if (info.formatOverride != 0) {
        GpuTsharpSetViewFormat(tsharp, FormatQuery::GetViewFormat(info.formatOverride));
    }
    // (2) A 2D view of a 3D image takes the view's own surface and extent:
    // waits for the address and extent fields.  Otherwise one layer.
    const bool sliceOf3d = view->GetImage() != nullptr && view->GetImage()->GetImageType() == VK_IMAGE_TYPE_3D &&
                           view->GetViewType() == VIEW_TYPE_2D;
    if (!sliceOf3d && info.arrayLayer != KEEP_LAYERS) {
        GpuTsharpSetBaseArrayLayer(tsharp, info.arrayLayer);
        GpuTsharpSetLayerCount(tsharp, 1);
    }
    // (3) Cubes are read as arrays of six faces.
    if (view->GetViewType() == VIEW_TYPE_CUBE || view->GetViewType() == VIEW_TYPE_CUBE_ARRAY) {
        GpuTsharpSetViewType(tsharp, GPU_TSHARP_VIEW_TYPE_2D);
        GpuTsharpSetDepth(tsharp, static_cast<uint64_t>(GpuTsharpGetDepth(tsharp)) * CUBE_FACES);
    }
    // (4) Compression off: waits for the compression fields.
}

void ResourcesConstraint::PatchSsharpForTransfer(GpuSsharp* ssharp, bool srgbOverride)
{
    if (ssharp != nullptr) {
        GpuSsharpSetSrgbOverride(ssharp, srgbOverride ? 1U : 0U);
    }
}

void ResourcesConstraint::PatchDescriptorSwizzleRToAForTransfer(uint8_t*, const BufferView&)
{
    // Waits for the swizzle fields of the Tsharp layout.
}

}  // namespace Core
