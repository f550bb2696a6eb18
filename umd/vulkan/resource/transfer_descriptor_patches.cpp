// The patches of texture and sampler descriptors that transfers read: a
// view's Tsharp turned to the transfer's format, layer and view type, with
// compression dropped where the transfer reads the raw form.
#include "umd/utils/core/bits.h"
#include "umd/vulkan/resource/buffer_view.h"
#include "umd/vulkan/resource/descriptor_set.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/resource/image.h"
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

void SetSwizzles(GpuTsharp* tsharp, GpuTsharpCompSwzl r, GpuTsharpCompSwzl g, GpuTsharpCompSwzl b,
                 GpuTsharpCompSwzl a)
{
    GpuTsharpSetCompSwzlR(tsharp, r);
    GpuTsharpSetCompSwzlG(tsharp, g);
    GpuTsharpSetCompSwzlB(tsharp, b);
    GpuTsharpSetCompSwzlA(tsharp, a);
}

}  // namespace

void ResourcesConstraint::PatchTsharpForTransfer(uint8_t* record, const DescriptorSetUpdateInfoForTransfer& info)
{
    GpuTsharp* tsharp = reinterpret_cast<GpuTsharp*>(record);
    const ImageView* view = info.imageView;
    if (tsharp == nullptr || view == nullptr) {
        return;
    }
    const Format format = view->GetFormat();
    // (1) The packed depth-stencil formats: read whole (keep packed) or as
    // their depth.
    if (info.depthStencil) {
        if (format == FORMAT_D24_UNORM_S8_UINT) {
            GpuTsharpSetViewFormat(tsharp, VIEW_FORMAT_D24S8);
            SetSwizzles(tsharp, GPU_TSHARP_COMP_SWZL_R, GPU_TSHARP_COMP_SWZL_G, GPU_TSHARP_COMP_SWZL_B,
                        GPU_TSHARP_COMP_SWZL_A);
            GpuTsharpSetDefaultCompSwiz(tsharp, GPU_TSHARP_DEFAULT_COMP_SWIZ_ON);
        } else if (format == FORMAT_X8_D24_UNORM_PACK32) {
            GpuTsharpSetViewFormat(tsharp, VIEW_FORMAT_D24S8);
        }
    } else if (format == FORMAT_D24_UNORM_S8_UINT) {
        GpuTsharpSetViewFormat(tsharp, VIEW_FORMAT_X8_D24);
    }
    if (info.formatOverride != 0) {
        GpuTsharpSetViewFormat(tsharp, FormatQuery::GetViewFormat(info.formatOverride));
    }
    // (2) A 2D view of a 3D image reads its own slice as a plain surface;
    // otherwise (3) one layer when the transfer names one.
    const Image* image = view->GetImage();
    if (image != nullptr && image->GetImageType() == VK_IMAGE_TYPE_3D && view->GetViewType() == VIEW_TYPE_2D) {
        const uint32_t aspect = view->GetAspect();
        GpuTsharpSetSurfaceAddress(tsharp, view->GetImageAddress(aspect));
        const Dimensions clump = FormatQuery::GetClumpDimensions(FormatQuery::GetViewFormat(image->GetOriginFormat()),
                                                                 GetPlaneIndex(aspect));
        GpuTsharpSetWidth(tsharp, Utils::DivCeil(view->GetWidth(), clump.width == 0 ? 1U : clump.width));
        GpuTsharpSetHeight(tsharp, Utils::DivCeil(view->GetHeight(), clump.height == 0 ? 1U : clump.height));
        GpuTsharpSetBaseMipLevel(tsharp, 0);
        GpuTsharpSetBaseArrayLayer(tsharp, 0);
    } else if (info.arrayLayer != KEEP_LAYERS) {
        GpuTsharpSetBaseArrayLayer(tsharp, info.arrayLayer);
        GpuTsharpSetLayerCount(tsharp, 1);
    }
    // (4) Cubes are read as arrays of six faces.
    if (view->GetViewType() == VIEW_TYPE_CUBE || view->GetViewType() == VIEW_TYPE_CUBE_ARRAY) {
        GpuTsharpSetViewType(tsharp, GPU_TSHARP_VIEW_TYPE_2D);
        GpuTsharpSetDepth(tsharp, static_cast<uint64_t>(GpuTsharpGetDepth(tsharp)) * CUBE_FACES);
    }
    // (5) A transfer that reads the raw form drops the compression.
    if (info.compressionOff && GpuTsharpGetCompressionEnable(tsharp) == GPU_TSHARP_COMPRESSION_ON) {
        GpuTsharpSetCompressionEnable(tsharp, GPU_TSHARP_COMPRESSION_OFF);
        GpuTsharpSetHeaderAddressLow(tsharp, 0);
        GpuTsharpSetHeaderAddressHigh(tsharp, 0);
    }
}

void ResourcesConstraint::PatchSsharpForTransfer(GpuSsharp* ssharp, bool srgbOverride)
{
    if (ssharp != nullptr) {
        GpuSsharpSetSrgbOverride(ssharp, srgbOverride ? 1U : 0U);
    }
}

// The red channel of a buffer view read as alpha: the GLES flavour rotates
// the channels, the Vulkan one reads zero colour and red as alpha.
void ResourcesConstraint::PatchDescriptorSwizzleRToAForTransfer(uint8_t* record, const BufferView& view)
{
    GpuTsharp* tsharp = reinterpret_cast<GpuTsharp*>(record);
    if (tsharp == nullptr) {
        return;
    }
    if (view.GetApiMode() != ApiMode::VULKAN) {
        SetSwizzles(tsharp, GPU_TSHARP_COMP_SWZL_G, GPU_TSHARP_COMP_SWZL_B, GPU_TSHARP_COMP_SWZL_A,
                    GPU_TSHARP_COMP_SWZL_R);
    } else {
        SetSwizzles(tsharp, GPU_TSHARP_COMP_SWZL_ZERO, GPU_TSHARP_COMP_SWZL_ZERO, GPU_TSHARP_COMP_SWZL_ZERO,
                    GPU_TSHARP_COMP_SWZL_R);
    }
    GpuTsharpSetDefaultCompSwiz(tsharp, GPU_TSHARP_DEFAULT_COMP_SWIZ_OFF);
}

}  // namespace Core
