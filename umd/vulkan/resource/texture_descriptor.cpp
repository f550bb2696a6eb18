// The texture descriptor builder (image views, their planes, null views and
// buffer views, with the extra records shaders read), the storage image
// builders, and the hardware's limits on texture descriptors.  Everything
// here is stateless: it writes the descriptor and record it is given.
#include <algorithm>
#include <cmath>
#include <iterator>

#include <vulkan/vulkan_core.h>

#include "umd/desc/gpu_ycbcr_format.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/resource/image_view.h"
#include "umd/vulkan/resource/null_descriptors.h"

namespace Core {
namespace {

// Aspects travel through this code as plain unsigned masks, so the Vulkan bits are restated in
// that type.
constexpr unsigned ASPECT_DEPTH = VK_IMAGE_ASPECT_DEPTH_BIT;
constexpr unsigned ASPECT_STENCIL = VK_IMAGE_ASPECT_STENCIL_BIT;
constexpr unsigned ASPECT_PLANE_1 = VK_IMAGE_ASPECT_PLANE_1_BIT;
constexpr unsigned ASPECT_PLANE_2 = VK_IMAGE_ASPECT_PLANE_2_BIT;
constexpr Format FORMAT_D24S8 = VK_FORMAT_D24_UNORM_S8_UINT;
constexpr Format FORMAT_D32S8 = VK_FORMAT_D32_SFLOAT_S8_UINT;
// The view-format codes of the stencil of D24S8 and of its depth.
constexpr Gpu::ViewFormat VIEW_FORMAT_D24S8_STENCIL{251};
// Built straight from the Vulkan number, not looked up. SetViewFormat uses it for a D24S8 view of
// any aspect other than stencil alone.
constexpr Gpu::ViewFormat VIEW_FORMAT_X8_D24{VK_FORMAT_X8_D24_UNORM_PACK32};
// Vulkan counts the layers of a cube view in faces, while the texture descriptor counts whole
// cubes, hence the divisions by this number.
constexpr uint32_t CUBE_FACES = 6;
// A GLES image with more layers than this is described one level and one layer at a time by
// BuildImageView. Exactly 2048 still takes the ordinary form.
constexpr uint32_t LARGE_ARRAY_LAYERS = 2048;
// Indexed by channel in ConvertSwizzleToHalSwizzle and compared element by element in SetSwizzle,
// so the order R, G, B, A matters.
constexpr GpuTsharpCompSwzl IDENTITY_SWIZZLE[4] = {GPU_TSHARP_COMP_SWZL_R, GPU_TSHARP_COMP_SWZL_G,
                                                   GPU_TSHARP_COMP_SWZL_B, GPU_TSHARP_COMP_SWZL_A};
constexpr uint32_t VRLC_HEADER_STRIDE_UNIT = 4;
constexpr uint32_t VRLC_PAYLOAD_STRIDE_UNIT = 512;
// Shifting a 32-bit value by 32 or more is undefined in C++, so ShiftLevel treats larger levels as
// a result of 0 before clamping.
constexpr uint32_t MAX_LEVEL_SHIFT = 31;

bool IsCube(uint32_t viewType)
{
    return viewType == VK_IMAGE_VIEW_TYPE_CUBE || viewType == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY;
}

// Halves the extent once per level and never returns 0, so callers may subtract one: 100 at level
// 3 gives 12, and 5 at level 4 gives 1. BuildStorageImage also uses it with a chroma subsampling
// shift in place of a level.
uint32_t ShiftLevel(uint32_t extent, uint32_t level)
{
    const uint32_t value = level > MAX_LEVEL_SHIFT ? 0 : extent >> level;
    return std::max(value, 1u);
}

// Counts other than 2 and 4 are described as single-sampled. BuildExtraInfo turns the code back
// into a count with 1 << code, so the codes must stay the base-two logarithms of the counts.
GpuTsharpSamples SamplesCode(uint32_t samples)
{
    switch (samples) {
        case 2:
            return GPU_TSHARP_SAMPLES_2;
        case 4:
            return GPU_TSHARP_SAMPLES_4;
        default:
            return GPU_TSHARP_SAMPLES_1;
    }
}

// Integer division, so a format of fewer than 8 bits gives 0. Callers must handle that 0 before
// they divide by the result or take its logarithm.
uint32_t BytesPerTexel(Gpu::ViewFormat code, unsigned char plane)
{
    return FormatQuery::GetBits(code, plane) / 8;
}

// The address of one subresource of the view's image; a 3D image's base
// layer names a depth slice of the level.
uint64_t SubresourceAddress(const ImageViewInfo& view, unsigned aspect, uint32_t mip, uint32_t layer)
{
    const Image& image = *view.image;
    if (image.GetImageType() == VK_IMAGE_TYPE_3D) {
        // The slice offset is added by hand because the image is asked for layer 0. Widening the
        // layer to 64 bits first keeps the product from wrapping on large volumes.
        return image.GetAddress(view.format, aspect, mip, 0, 0) +
               static_cast<uint64_t>(layer) * image.GetSurfaceStride(view.format, aspect, mip, 0);
    }
    return image.GetAddress(view.format, aspect, mip, layer, 0);
}

// Layer to use in layout and stride queries. The base layer of a 3D view is a depth slice, already
// accounted for in SubresourceAddress, and must not be passed on as an array layer.
uint32_t InternalLayer(const ImageViewInfo& view)
{
    return view.image->GetImageType() == VK_IMAGE_TYPE_3D ? 0 : view.subRange.baseArrayLayer;
}

// Rule of the texture's memory layout code.
Gpu::ViewImageLayout TextureLayout(const ImageViewInfo& view, uint32_t surfaceLayout)
{
    const Image& image = *view.image;
    // Tested first, so a VRLC-compressed YUV image is described as linear whatever its surface
    // layout or level count.
    if (FormatQuery::IsYuv(image.GetRealFormat()) && image.IsVrlcCompress()) {
        return Gpu::VIEW_IMAGE_LAYOUT_LINEAR;
    }
    // One code describes the whole mip chain. With more than one level, a surface in 16 x 16
    // blocks is still described as 64 x 64 tiles; with a single level the block code is kept.
    // Block-compressed view formats get the tile code under any surface layout.
    if ((surfaceLayout == Gpu::VIEW_IMAGE_LAYOUT_BLOCK_16X16 && image.GetMipLevels() > 1) ||
        FormatQuery::IsCompressed(view.format)) {
        return Gpu::VIEW_IMAGE_LAYOUT_TILE_64X64;
    }
    return Gpu::ViewImageLayout{surfaceLayout};
}

// Chooses between addressing by layout code, with both strides 0, and addressing by explicit line
// stride. Every path writes the mode and both strides, so nothing from an earlier plane survives
// when BuildImageViewMultiPlane calls this again on a filled descriptor.
void SetLineStrides(const ImageViewInfo& view, unsigned aspect, GpuTsharp& tsharp, ApiMode apiMode)
{
    const Image& image = *view.image;
    const uint8_t plane = GetPlaneIndex(aspect);
    const Gpu::ViewFormat code = FormatQuery::GetViewFormat(view.format);
    const uint32_t rowStride =
        image.GetPlaneRowStride(view.format, aspect, view.subRange.baseMipLevel, InternalLayer(view));
    // A compute image laid over a buffer has a row stride set by the application, so it must be
    // passed on. It is given in texels: 400 bytes of a 4-byte format become 100.
    if (apiMode == ApiMode::COMPUTE && image.GetImageType() == VK_IMAGE_TYPE_2D && image.Is2dImageFromBuffer()) {
        const uint32_t bytes = BytesPerTexel(code, plane);
        GpuTsharpSetVaMode(&tsharp, GPU_TSHARP_VA_MODE_LINE_STRIDE);
        GpuTsharpSetPldLineStride(&tsharp, bytes == 0 ? 0 : rowStride / bytes);
        GpuTsharpSetHdrLineStride(&tsharp, 0);
        return;
    }
    // GLES decides by the view's flexibleEnable; the other flavours, by whether the memory came
    // from an external buffer.
    const bool apply = apiMode == ApiMode::GLES ? view.flexibleEnable != 0 : image.IsExternalBuffer();
    if (!apply) {
        GpuTsharpSetVaMode(&tsharp, GPU_TSHARP_VA_MODE_LAYOUT);
        GpuTsharpSetPldLineStride(&tsharp, 0);
        GpuTsharpSetHdrLineStride(&tsharp, 0);
        return;
    }
    GpuTsharpSetVaMode(&tsharp, GPU_TSHARP_VA_MODE_LINE_STRIDE);
    // A compressed surface has two strides, one for headers and one for payload, each divided by
    // its own unit before it is stored.
    if (image.IsVrlcCompress()) {
        const uint32_t header = image.GetHdrStride(view.format, aspect, view.subRange.baseMipLevel, InternalLayer(view));
        GpuTsharpSetHdrLineStride(&tsharp, header / VRLC_HEADER_STRIDE_UNIT);
        GpuTsharpSetPldLineStride(&tsharp, rowStride / VRLC_PAYLOAD_STRIDE_UNIT);
    } else {
        const uint32_t bytes = BytesPerTexel(code, plane);
        // The unit is the texel size rounded up to a power of two: 3 bytes give a unit of 4, so a
        // stride of 512 is stored as 128. Sizes of 0 and 1 use a unit of 1, which also avoids a
        // division by zero.
        const uint32_t unit = bytes <= 1 ? 1 : 1u << Utils::Pow2U32CeilLog2(bytes);
        GpuTsharpSetHdrLineStride(&tsharp, 0);
        GpuTsharpSetPldLineStride(&tsharp, rowStride / unit);
    }
}

// Writes nothing for an aspect with neither plane bit, so BuildImageView must set the first plane
// before calling it.
void SetYuvPlane(const ImageViewInfo& view, unsigned aspect, GpuTsharp& tsharp)
{
    if ((aspect & ASPECT_PLANE_1) != 0) {
        // The second plane of a two-plane format holds both chroma components, while with three
        // planes it holds only the first of them. The two cases need different codes.
        GpuTsharpSetYuvPlane(&tsharp, FormatQuery::GetNumberOfPlanes(view.format) == 3
                                          ? GPU_TSHARP_YUV_PLANE_FIRST_CHROMA_OF_THREE
                                          : GPU_TSHARP_YUV_PLANE_CHROMA_OF_TWO);
    } else if ((aspect & ASPECT_PLANE_2) != 0) {
        GpuTsharpSetYuvPlane(&tsharp, GPU_TSHARP_YUV_PLANE_SECOND_CHROMA_OF_THREE);
    }
}

// With writeDefault set, the default-swizzle flag is recomputed from the codes and so agrees with
// them. Without it the flag keeps the value it had.
void SetSwizzle(GpuTsharp& tsharp, const GpuTsharpCompSwzl (&codes)[4], bool writeDefault)
{
    GpuTsharpSetCompSwzlR(&tsharp, codes[0]);
    GpuTsharpSetCompSwzlG(&tsharp, codes[1]);
    GpuTsharpSetCompSwzlB(&tsharp, codes[2]);
    GpuTsharpSetCompSwzlA(&tsharp, codes[3]);
    if (writeDefault) {
        const bool identity = std::equal(std::begin(codes), std::end(codes), std::begin(IDENTITY_SWIZZLE));
        GpuTsharpSetDefaultCompSwiz(&tsharp,
                                    identity ? GPU_TSHARP_DEFAULT_COMP_SWIZ_ON : GPU_TSHARP_DEFAULT_COMP_SWIZ_OFF);
    }
}

// The fields a descriptor of one plain level and layer sets alike, whatever
// it describes: no compression, VRLC header, expanded form, bump map or
// texel reordering; one sample, the first plane, co-sited chroma, 16-bit
// ASTC decoding and layout addressing without line strides.
void SetSingleLevelFields(GpuTsharp& tsharp)
{
    GpuTsharpSetHeaderAddress(&tsharp, 0);
    GpuTsharpSetCompressionEnable(&tsharp, GPU_TSHARP_COMPRESSION_OFF);
    GpuTsharpSetExpandedForm(&tsharp, GPU_TSHARP_EXPANDED_FORM_OFF);
    GpuTsharpSetMipLevels(&tsharp, 1);
    GpuTsharpSetSamples(&tsharp, GPU_TSHARP_SAMPLES_1);
    GpuTsharpSetBaseArrayLayer(&tsharp, 0);
    GpuTsharpSetLayerCount(&tsharp, 1);
    GpuTsharpSetBaseMipLevel(&tsharp, 0);
    GpuTsharpSetLevelCount(&tsharp, 1);
    GpuTsharpSetYuvPlane(&tsharp, GPU_TSHARP_YUV_PLANE_FIRST);
    GpuTsharpSetChromaSittingOption(&tsharp, GPU_TSHARP_CHROMA_SITING_COSITED);
    GpuTsharpSetAstcDecodeMode(&tsharp, GPU_TSHARP_ASTC_DECODE_FLOAT16);
    GpuTsharpSetVaMode(&tsharp, GPU_TSHARP_VA_MODE_LAYOUT);
    GpuTsharpSetBumpMapMode(&tsharp, GPU_TSHARP_BUMP_MAP_OFF);
    GpuTsharpSetTexelReorderMode(&tsharp, GPU_TSHARP_TEXEL_REORDER_OFF);
    GpuTsharpSetPldLineStride(&tsharp, 0);
    GpuTsharpSetHdrLineStride(&tsharp, 0);
}

// Passes the channel index along with each component because VK_COMPONENT_SWIZZLE_IDENTITY means a
// different source for each channel.
void ConvertComponents(const ComponentMapping& mapping, GpuTsharpCompSwzl (&codes)[4])
{
    const uint32_t swizzles[4] = {mapping.r, mapping.g, mapping.b, mapping.a};
    for (uint32_t c = 0; c < 4; ++c) {
        codes[c] = ResourcesConstraint::ConvertSwizzleToHalSwizzle(c, swizzles[c]);
    }
}

// The stencil of D24S8 sits in the texel's top byte: in the Vulkan flavour
// R reads it and A reads one, whatever the application's mapping names.
void StencilOfD24S8Swizzle(const ImageViewInfo& view, GpuTsharp& tsharp, ApiMode apiMode)
{
    // Outside the Vulkan flavour the mapping is fixed at A, 0, 0, 1 and the view's components are
    // not read.
    if (apiMode != ApiMode::VULKAN) {
        const GpuTsharpCompSwzl codes[4] = {GPU_TSHARP_COMP_SWZL_A, GPU_TSHARP_COMP_SWZL_ZERO,
                                            GPU_TSHARP_COMP_SWZL_ZERO, GPU_TSHARP_COMP_SWZL_ONE};
        SetSwizzle(tsharp, codes, false);
        return;
    }
    const uint32_t swizzles[4] = {view.components.r, view.components.g, view.components.b, view.components.a};
    GpuTsharpCompSwzl codes[4] = {};
    for (uint32_t c = 0; c < 4; ++c) {
        uint32_t remapped = swizzles[c];
        // Relies on the Vulkan codes R, G, B and A being consecutive, so channel 2 gives B.
        const uint32_t own = VK_COMPONENT_SWIZZLE_R + c;
        // Identity has to be resolved to the channel's own letter first. Left as it is, it would
        // miss the remapping below and the R channel would read R, not the stencil byte.
        if (remapped == VK_COMPONENT_SWIZZLE_IDENTITY) {
            remapped = own;
        }
        // The branches must exclude each other: R becomes A here, and a separate test for A would
        // then turn it into one. An identity mapping comes out as A, 0, 0, 1, the same codes as
        // the fixed mapping above.
        if (remapped == VK_COMPONENT_SWIZZLE_R) {
            remapped = VK_COMPONENT_SWIZZLE_A;
        } else if (remapped == VK_COMPONENT_SWIZZLE_G || remapped == VK_COMPONENT_SWIZZLE_B ||
                   remapped == VK_COMPONENT_SWIZZLE_ZERO) {
            remapped = VK_COMPONENT_SWIZZLE_ZERO;
        } else if (remapped == VK_COMPONENT_SWIZZLE_A || remapped == VK_COMPONENT_SWIZZLE_ONE) {
            remapped = VK_COMPONENT_SWIZZLE_ONE;
        }
        codes[c] = ResourcesConstraint::ConvertSwizzleToHalSwizzle(c, remapped);
    }
    SetSwizzle(tsharp, codes, false);
}

// Takes the view's hwViewType, which has a crop code beyond the Vulkan view types. Only compute
// keeps true 1D descriptors; elsewhere a 1D view is described as 2D. Arrays share the code of
// their base type and are told apart by layer count.
GpuTsharpViewType TextureViewType(uint32_t hwViewType, ApiMode apiMode)
{
    switch (hwViewType) {
        case VK_IMAGE_VIEW_TYPE_1D:
        case VK_IMAGE_VIEW_TYPE_1D_ARRAY:
            return apiMode == ApiMode::COMPUTE ? GPU_TSHARP_VIEW_TYPE_1D : GPU_TSHARP_VIEW_TYPE_2D;
        case VK_IMAGE_VIEW_TYPE_3D:
            return GPU_TSHARP_VIEW_TYPE_3D;
        case VK_IMAGE_VIEW_TYPE_CUBE:
        case VK_IMAGE_VIEW_TYPE_CUBE_ARRAY:
            return GPU_TSHARP_VIEW_TYPE_CUBE;
        case HW_VIEW_TYPE_2D_CROP:
            return GPU_TSHARP_VIEW_TYPE_2D_CROP;
        default:
            return GPU_TSHARP_VIEW_TYPE_2D;
    }
}

// A format outside these three is logged and leaves the field unchanged. BuildImageView calls this
// for every view, ASTC or not, so astcDecodeFormat has to name one of the three in all views.
void SetAstcDecodeMode(Format decode, GpuTsharp& tsharp)
{
    switch (decode) {
        case VK_FORMAT_R16G16B16A16_SFLOAT:
            GpuTsharpSetAstcDecodeMode(&tsharp, GPU_TSHARP_ASTC_DECODE_FLOAT16);
            break;
        case VK_FORMAT_R8G8B8A8_UNORM:
            GpuTsharpSetAstcDecodeMode(&tsharp, GPU_TSHARP_ASTC_DECODE_UNORM8);
            break;
        case VK_FORMAT_E5B9G9R9_UFLOAT_PACK32:
            GpuTsharpSetAstcDecodeMode(&tsharp, GPU_TSHARP_ASTC_DECODE_E5B9G9R9);
            break;
        default:
            KREL_LOG_ERROR(LOG_MODULE_CORE, "Invalid astc decode mode!");
            break;
    }
}

// The descriptor's code of each siting of a conversion.
constexpr GpuTsharpChromaSittingOption CHROMA_SITING_OPTIONS[] = {
    GPU_TSHARP_CHROMA_SITING_COSITED,     // YCBCR_CHROMA_SITING_COSITED
    GPU_TSHARP_CHROMA_SITING_Y_MIDPOINT,  // YCBCR_CHROMA_SITING_Y_MIDPOINT
    GPU_TSHARP_CHROMA_SITING_X_MIDPOINT,  // YCBCR_CHROMA_SITING_X_MIDPOINT
    GPU_TSHARP_CHROMA_SITING_MIDPOINT,    // YCBCR_CHROMA_SITING_MIDPOINT
};

// Needs the view format already in the descriptor, because the 4:2:2 adjustment at the end reads
// it back from there.
void SetChromaSiting(const ImageViewInfo& view, GpuTsharp& tsharp)
{
    // Without a conversion only YUV formats change the field; the others keep the co-sited value
    // BuildImageView wrote just before.
    if (view.conversion == nullptr) {
        if (FormatQuery::IsYuv(view.format)) {
            GpuTsharpSetChromaSittingOption(&tsharp, GPU_TSHARP_CHROMA_SITING_Y_MIDPOINT);
        }
        return;
    }
    // Applies whenever the chroma filter is not linear; the conversion's offsets are then not read
    // at all.
    YcbcrChromaSiting siting = YCBCR_CHROMA_SITING_MIDPOINT;
    if (view.conversion->GetChromaFilter() == VK_FILTER_LINEAR) {
        const uint32_t x = view.conversion->GetXChromaOffset();
        const uint32_t y = view.conversion->GetYChromaOffset();
        // Bounds both offsets to 0 or 1, so the index formed below stays within the four-entry
        // option table.
        if (x > VK_CHROMA_LOCATION_MIDPOINT || y > VK_CHROMA_LOCATION_MIDPOINT) {
            KREL_LOG_ERROR(LOG_MODULE_CORE, "Wrong ycbcr chroma location(s)");
            siting = YCBCR_CHROMA_SITING_COSITED;
        } else {
            // Co-sited is 0 and midpoint is 1 for each axis, with x weighing two: x co-sited and y
            // midpoint gives 1, the Y_MIDPOINT entry, and both midpoint gives 3.
            siting = YcbcrChromaSiting{y + 2 * x};
        }
    }
    GpuTsharpSetChromaSittingOption(&tsharp, CHROMA_SITING_OPTIONS[siting]);
    // Comes after the table's value is written, since for 4:2:2 formats it may replace it.
    ResourcesConstraint::ConvertChromaSittingOptionFor422(siting, tsharp);
}

// The GLES flavour's own settings: rounding, crop rectangle, chroma siting
// and the swapped chroma of its YUV conversion.
void ApplyGlesFlavour(const ImageViewInfo& view, DescriptorInfo& slot, unsigned char plane)
{
    // Must run after the general fields are set: it reads the view type back from the descriptor
    // and overrides the rounding mode, the chroma siting and sometimes the swizzle.
    GpuTsharp& tsharp = *TextureDescriptor::Tsharp(slot);
    GpuTsharpSetRoundMode(&tsharp, GPU_TSHARP_ROUND_MODE_GLES);
    if (GpuTsharpGetViewType(&tsharp) == GPU_TSHARP_VIEW_TYPE_2D_CROP) {
        GpuTsharpExt& ext = *TextureDescriptor::TsharpExt(slot);
        // The crop rectangle lives in the extension record, and the expanded form, which
        // BuildImageView had turned off, is switched on along with it. The rectangle is copied
        // from the view at full luma size on each call.
        GpuTsharpSetExpandedForm(&tsharp, GPU_TSHARP_EXPANDED_FORM_ON);
        GpuTsharpExtSetCropRectSorigin(&ext, view.cropRect[0]);
        GpuTsharpExtSetCropRectTorigin(&ext, view.cropRect[1]);
        GpuTsharpExtSetCropRectSsize(&ext, view.cropRect[2]);
        GpuTsharpExtSetCropRectTsize(&ext, view.cropRect[3]);
    }
    // The GLES flavour gives its own code, any 3-bit value.
    GpuTsharpChromaSittingOption siting{view.chromaSiting};
    // Nearest chroma filtering overrides the view's own code with the midpoint, matching what
    // SetChromaSiting picks for a filter that is not linear.
    if (view.conversion != nullptr && view.conversion->GetChromaFilter() == VK_FILTER_NEAREST) {
        siting = GPU_TSHARP_CHROMA_SITING_MIDPOINT;
    }
    GpuTsharpSetChromaSittingOption(&tsharp, siting);
    const uint32_t planes = FormatQuery::GetNumberOfPlanes(view.format);
    // Red and blue are exchanged only where one plane carries both chroma components: a single
    // packed plane, or the second of two. With three planes nothing is swapped here. The codes
    // replace the application's mapping and alpha reads one.
    if (view.yuvConversionSwap != 0 && (planes == 1 || (planes == 2 && plane == 1))) {
        const GpuTsharpCompSwzl codes[4] = {GPU_TSHARP_COMP_SWZL_B, GPU_TSHARP_COMP_SWZL_G, GPU_TSHARP_COMP_SWZL_R,
                                            GPU_TSHARP_COMP_SWZL_ONE};
        SetSwizzle(tsharp, codes, false);
    }
}

}  // namespace

// ---- hardware limits -------------------------------------------------------------

GpuTsharpCompSwzl ResourcesConstraint::ConvertSwizzleToHalSwizzle(uint32_t channel, uint32_t swizzle)
{
    // An unknown swizzle falls back to R, as does an identity request for a channel beyond the
    // fourth.
    switch (swizzle) {
        case VK_COMPONENT_SWIZZLE_IDENTITY:
            return channel < std::size(IDENTITY_SWIZZLE) ? IDENTITY_SWIZZLE[channel] : GPU_TSHARP_COMP_SWZL_R;
        case VK_COMPONENT_SWIZZLE_ZERO:
            return GPU_TSHARP_COMP_SWZL_ZERO;
        case VK_COMPONENT_SWIZZLE_ONE:
            return GPU_TSHARP_COMP_SWZL_ONE;
        case VK_COMPONENT_SWIZZLE_R:
            return GPU_TSHARP_COMP_SWZL_R;
        case VK_COMPONENT_SWIZZLE_G:
            return GPU_TSHARP_COMP_SWZL_G;
        case VK_COMPONENT_SWIZZLE_B:
            return GPU_TSHARP_COMP_SWZL_B;
        case VK_COMPONENT_SWIZZLE_A:
            return GPU_TSHARP_COMP_SWZL_A;
        default:
            return GPU_TSHARP_COMP_SWZL_R;
    }
}

// Channels that would read alpha read one instead, wherever the mapping put alpha. It works on the
// codes already in the descriptor, so SetSwizzle must have run. The default flag is recomputed: an
// identity mapping becomes R, G, B, 1 and no longer counts as the default.
void ResourcesConstraint::PatchCompSwzlForTrisectionChannel(GpuTsharp& tsharp)
{
    GpuTsharpCompSwzl codes[4] = {GpuTsharpGetCompSwzlR(&tsharp), GpuTsharpGetCompSwzlG(&tsharp),
                                  GpuTsharpGetCompSwzlB(&tsharp), GpuTsharpGetCompSwzlA(&tsharp)};
    for (GpuTsharpCompSwzl& code : codes) {
        if (code == GPU_TSHARP_COMP_SWZL_A) {
            code = GPU_TSHARP_COMP_SWZL_ONE;
        }
    }
    SetSwizzle(tsharp, codes, true);
}

// Only the chroma planes of planar formats are smaller than the image.
void ResourcesConstraint::ConvertTsharpsWidthHeightForMultiPlane(Format format, GpuTsharp& tsharp,
                                                                 unsigned char plane)
{
    if (!FormatQuery::IsYuv(format) || plane == 0 || plane >= FormatQuery::GetNumberOfPlanes(format)) {
        return;
    }
    const Gpu::ChromaSubsampling chroma = Gpu::GetChromaSubsampling(FormatQuery::GetViewFormat(format));
    // 4:2:2 halves only across, 4:2:0 both ways: a 1920 x 1080 image has chroma planes of 960 x
    // 1080 or 960 x 540.
    const bool halveWidth = chroma == Gpu::CHROMA_422 || chroma == Gpu::CHROMA_420;
    const bool halveHeight = chroma == Gpu::CHROMA_420;
    if (halveWidth) {
        // Halves the value found in the descriptor, so it must still hold the luma extent; a
        // second call on the same descriptor would halve again. Odd extents round down, but never
        // below 1.
        GpuTsharpSetWidth(&tsharp, std::max(GpuTsharpGetWidth(&tsharp) / 2, 1u));
    }
    if (halveHeight) {
        GpuTsharpSetHeight(&tsharp, std::max(GpuTsharpGetHeight(&tsharp) / 2, 1u));
    }
}

// 4:2:2 chroma has a sample on every luma row: down the image it sits
// where the luma does, which the descriptor's codes call the midpoint.
void ResourcesConstraint::ConvertChromaSittingOptionFor422(YcbcrChromaSiting siting, GpuTsharp& tsharp)
{
    if (!Gpu::GpuViewFormatIsYuv422(GpuTsharpGetViewFormat(&tsharp))) {
        return;
    }
    // Only the two sitings that are co-sited vertically need a change. The other two already name
    // the midpoint down the image.
    if (siting == YCBCR_CHROMA_SITING_COSITED) {
        GpuTsharpSetChromaSittingOption(&tsharp, GPU_TSHARP_CHROMA_SITING_Y_MIDPOINT);
    } else if (siting == YCBCR_CHROMA_SITING_X_MIDPOINT) {
        GpuTsharpSetChromaSittingOption(&tsharp, GPU_TSHARP_CHROMA_SITING_MIDPOINT);
    }
}

// A multisampled image that is neither 2D itself nor viewed as 2D is turned into a null 2D
// texture. The view type must be in the descriptor before the call, and the caller must clear the
// null flag before it, not after, or the result would be lost.
void ResourcesConstraint::ConvertNullTexture(uint32_t imageType, uint32_t samples, GpuTsharp& tsharp)
{
    if (imageType != VK_IMAGE_TYPE_2D && GpuTsharpGetViewType(&tsharp) != GPU_TSHARP_VIEW_TYPE_2D && samples > 1) {
        GpuTsharpSetViewType(&tsharp, GPU_TSHARP_VIEW_TYPE_2D);
        GpuTsharpSetNullTexture(&tsharp, GPU_TSHARP_NULL_TEXTURE_ON);
        GpuTsharpSetViewFormat(&tsharp, NULL_TEXTURE_VIEW_FORMAT);
    }
}

void ResourcesConstraint::PatchTsharpForMipLevels(GpuTsharp& tsharp)
{
    const uint32_t largest =
        std::max({GpuTsharpGetWidth(&tsharp), GpuTsharpGetHeight(&tsharp), GpuTsharpGetDepth(&tsharp)});
    // A full chain runs down to one texel: for a largest side of 100 the logarithm is 6, which
    // allows 7 levels.
    const uint32_t limit = Utils::Pow2U32FloorLog2(largest) + 1;
    uint32_t levels = GpuTsharpGetMipLevels(&tsharp);
    if (levels > limit) {
        levels = limit;
        GpuTsharpSetMipLevels(&tsharp, levels);
    }
    uint32_t base = GpuTsharpGetBaseMipLevel(&tsharp);
    // Compared with the count as clamped above, so the base always names a level that remains.
    // With 7 levels left, a base of 9 becomes 6.
    if (base >= levels) {
        base = levels - 1;
        GpuTsharpSetBaseMipLevel(&tsharp, base);
    }
    // Trims the view so that it ends with the chain: 7 levels from base 2 leave at most 5. A
    // smaller count is left alone.
    if (levels - base < GpuTsharpGetLevelCount(&tsharp)) {
        GpuTsharpSetLevelCount(&tsharp, levels - base);
    }
}

// Scales a luma crop rectangle to a chroma plane in place, so the extension record must hold the
// luma rectangle on entry. Plane 0, single-plane formats and views that are not cropped are left
// unchanged.
void ResourcesConstraint::ConvertTsharpsCropRectForMultiPlane(GpuTsharp& tsharp, GpuTsharpExt& ext,
                                                              unsigned char plane, unsigned char planeCount)
{
    if (GpuTsharpGetViewType(&tsharp) != GPU_TSHARP_VIEW_TYPE_2D_CROP || planeCount <= 1 || plane == 0) {
        return;
    }
    const Gpu::ChromaSubsampling chroma = Gpu::GetChromaSubsampling(GpuTsharpGetViewFormat(&tsharp));
    if (chroma == Gpu::CHROMA_422 || chroma == Gpu::CHROMA_420) {
        // The size rounds up and the origin down, so chroma at an odd edge is kept: origin 5 and
        // size 101 become 2 and 51.
        GpuTsharpExtSetCropRectSsize(&ext, Utils::DivCeil(GpuTsharpExtGetCropRectSsize(&ext), 2));
        GpuTsharpExtSetCropRectSorigin(&ext, GpuTsharpExtGetCropRectSorigin(&ext) >> 1);
    }
    if (chroma == Gpu::CHROMA_420) {
        GpuTsharpExtSetCropRectTsize(&ext, Utils::DivCeil(GpuTsharpExtGetCropRectTsize(&ext), 2));
        GpuTsharpExtSetCropRectTorigin(&ext, GpuTsharpExtGetCropRectTorigin(&ext) >> 1);
    }
}

// ---- texture descriptors ---------------------------------------------------------

void SetViewFormat(const ImageViewInfo& view, unsigned aspect, GpuTsharp& tsharp)
{
    Gpu::ViewFormat code{};
    // Each aspect of D32S8 has a format of its own. The comparisons are exact, so a mask naming
    // both aspects keeps the combined format.
    if (view.format == FORMAT_D32S8) {
        Format part = FORMAT_D32S8;
        if (aspect == ASPECT_DEPTH) {
            part = VK_FORMAT_D32_SFLOAT;
        } else if (aspect == ASPECT_STENCIL) {
            part = VK_FORMAT_S8_UINT;
        }
        code = FormatQuery::GetViewFormat(part);
    } else if (view.format == FORMAT_D24S8) {
        code = aspect == ASPECT_STENCIL ? VIEW_FORMAT_D24S8_STENCIL : VIEW_FORMAT_X8_D24;
    } else {
        // Other formats go through the hardware constraint conversion, not the plain FormatQuery
        // lookup used for the null and buffer views.
        code = ResourcesConstraint::ConvertFormatToViewFormat(view.format);
    }
    GpuTsharpSetViewFormat(&tsharp, code);
}

// Fills a descriptor for one aspect of an image view. Format comes first, then extents and address
// in one of two forms, then swizzle, view type and defaults, and last the steps that read those
// back or override them. The slot's extra record is left to BuildExtraInfo, and further planes to
// BuildImageViewMultiPlane.
void TextureDescriptor::BuildImageView(const ImageViewInfo& view, unsigned aspect, DescriptorInfo& slot,
                                       ApiMode apiMode)
{
    GpuTsharp& tsharp = *Tsharp(slot);
    const Image& image = *view.image;
    SetViewFormat(view, aspect, tsharp);

    const bool cube = IsCube(view.viewType);
    // For cubes, layers are counted in cubes: a view of 12 faces from face 6 is stored as 2 cubes
    // from cube 1.
    const uint32_t unit = cube ? CUBE_FACES : 1;
    const uint32_t layerCount = view.subRange.layerCount / unit;
    const uint32_t baseLayer = view.subRange.baseArrayLayer / unit;
    const uint32_t imageLayers = image.GetLayers() / unit;
    const Format real = image.GetRealFormat();
    // A block-compressed image seen through an uncompressed format: each block is read as one
    // texel, so the extents must be counted in blocks.
    const bool subresourceForm = FormatQuery::IsCompressed(real) && !FormatQuery::IsCompressed(view.format);
    // Tells BuildExtraInfo that the descriptor's extents already belong to the viewed level and
    // must not be shifted down again.
    slot.singleLevel = subresourceForm ? 1 : 0;
    const bool largeArray =
        apiMode == ApiMode::GLES && image.GetImageType() != VK_IMAGE_TYPE_3D && imageLayers > LARGE_ARRAY_LAYERS;
    const uint8_t plane = GetPlaneIndex(aspect);

    if (subresourceForm || largeArray) {
        const uint32_t base = view.subRange.baseMipLevel;
        const Dimensions clump = FormatQuery::GetClumpDimensions(FormatQuery::GetViewFormat(real), 0);
        // The level's extent in blocks, with a partial block counting whole: 101 texels in 4-wide
        // blocks make 26. Taking it from the base level, not from level 0, keeps the rounding
        // right for odd sizes.
        GpuTsharpSetWidth(&tsharp, Utils::DivCeil(image.GetWidth(base), clump.width));
        GpuTsharpSetHeight(&tsharp, Utils::DivCeil(image.GetHeight(base), clump.height));
        GpuTsharpSetDepth(&tsharp, 1);
        GpuTsharpSetMipLevels(&tsharp, 1);
        // Base level and base layer are 0 because the address below already points at the selected
        // level and layer; naming them again would apply the offset twice.
        GpuTsharpSetBaseMipLevel(&tsharp, 0);
        GpuTsharpSetBaseArrayLayer(&tsharp, 0);
        GpuTsharpSetLayerCount(&tsharp, 1);
        GpuTsharpSetSurfaceAddress(&tsharp, SubresourceAddress(view, aspect, base, view.subRange.baseArrayLayer));
        GpuTsharpSetViewImageLayout(
            &tsharp, TextureLayout(view, image.GetSurfaceLayout(view.format, aspect, base, InternalLayer(view))));
    } else {
        uint32_t width = image.GetWidth(0);
        uint32_t height = image.GetHeight(0);
        if (plane != 0) {
            const Dimensions clump = FormatQuery::GetClumpDimensions(FormatQuery::GetViewFormat(real), plane);
            // Chroma extents are the image's divided by the plane's clump size. A zero clump
            // dimension leaves that side undivided.
            width = clump.width == 0 ? width : width / clump.width;
            height = clump.height == 0 ? height : height / clump.height;
        }
        GpuTsharpSetWidth(&tsharp, width);
        GpuTsharpSetHeight(&tsharp, height);
        GpuTsharpSetMipLevels(&tsharp, image.GetMipLevels());
        GpuTsharpSetBaseMipLevel(&tsharp, view.subRange.baseMipLevel);
        GpuTsharpSetBaseArrayLayer(&tsharp, baseLayer);
        GpuTsharpSetLayerCount(&tsharp, layerCount);
        // Here the address is that of level 0 and layer 0, and the base fields above select the
        // view's part of the image.
        GpuTsharpSetSurfaceAddress(&tsharp, image.GetAddress(view.format, aspect, 0, 0, 0));
        GpuTsharpSetViewImageLayout(&tsharp, TextureLayout(view, image.GetSurfaceLayout(view.format, aspect, 0, 0)));
    }

    GpuTsharpSetSamples(&tsharp, SamplesCode(image.GetSamples()));
    GpuTsharpSetLevelCount(&tsharp, view.subRange.levelCount);
    ImageBlockCompress::EnhanceTsharp(image, aspect, tsharp);

    // The large-array form keeps the depth of 1 set above. Otherwise the field holds the image's
    // whole layer count, its cubes for cube views, or the depth of level 0 for 3D views.
    if (!largeArray) {
        switch (view.viewType) {
            case VK_IMAGE_VIEW_TYPE_CUBE:
            case VK_IMAGE_VIEW_TYPE_CUBE_ARRAY:
                GpuTsharpSetDepth(&tsharp, image.GetLayers() / CUBE_FACES);
                break;
            case VK_IMAGE_VIEW_TYPE_3D:
                GpuTsharpSetDepth(&tsharp, image.GetDepth(0));
                break;
            default:
                GpuTsharpSetDepth(&tsharp, image.GetLayers());
                break;
        }
    }

    if (view.format == FORMAT_D24S8 && aspect == ASPECT_STENCIL) {
        StencilOfD24S8Swizzle(view, tsharp, apiMode);
    } else {
        GpuTsharpCompSwzl codes[4] = {};
        ConvertComponents(view.components, codes);
        SetSwizzle(tsharp, codes, true);
        // Judged by the origin format, not the view's, and done after SetSwizzle because the patch
        // reads the codes back.
        if (FormatQuery::IsTrisection(image.GetOriginFormat())) {
            ResourcesConstraint::PatchCompSwzlForTrisectionChannel(tsharp);
        }
    }

    // Set before the null-texture conversion and the GLES settings, both of which read the view
    // type from the descriptor.
    GpuTsharpSetViewType(&tsharp, TextureViewType(view.hwViewType, apiMode));
    GpuTsharpSetExpandedForm(&tsharp, GPU_TSHARP_EXPANDED_FORM_OFF);
    GpuTsharpSetBumpMapMode(&tsharp, GPU_TSHARP_BUMP_MAP_OFF);
    GpuTsharpSetTexelReorderMode(&tsharp, GPU_TSHARP_TEXEL_REORDER_OFF);
    GpuTsharpSetRoundMode(&tsharp, GPU_TSHARP_ROUND_MODE_VULKAN);
    // First plane and co-sited chroma are defaults: SetChromaSiting and SetYuvPlane write their
    // fields only in some cases, and would otherwise leave whatever the slot held before.
    GpuTsharpSetYuvPlane(&tsharp, GPU_TSHARP_YUV_PLANE_FIRST);
    GpuTsharpSetChromaSittingOption(&tsharp, GPU_TSHARP_CHROMA_SITING_COSITED);
    SetAstcDecodeMode(view.astcDecodeFormat, tsharp);
    SetChromaSiting(view, tsharp);
    SetYuvPlane(view, aspect, tsharp);
    // Cleared first, because the conversion on the next line may turn the flag on again.
    GpuTsharpSetNullTexture(&tsharp, GPU_TSHARP_NULL_TEXTURE_OFF);
    ResourcesConstraint::ConvertNullTexture(image.GetImageType(), image.GetSamples(), tsharp);
    SetLineStrides(view, aspect, tsharp, apiMode);
    if (apiMode == ApiMode::GLES) {
        ApplyGlesFlavour(view, slot, plane);
    }
}

// Turns a descriptor that BuildImageView has already filled into that of a chroma plane. Only what
// differs is rewritten: plane code, strides, address, extent, layout and compression. Format,
// levels and, outside GLES, swizzle carry over. Any plane number other than 1 is treated as plane
// 2.
void TextureDescriptor::BuildImageViewMultiPlane(const ImageViewInfo& view, DescriptorInfo& slot,
                                                 unsigned char plane, ApiMode apiMode)
{
    GpuTsharp& tsharp = *Tsharp(slot);
    const Image& image = *view.image;
    const unsigned aspect = plane == 1 ? ASPECT_PLANE_1 : ASPECT_PLANE_2;
    SetYuvPlane(view, aspect, tsharp);
    SetLineStrides(view, aspect, tsharp, apiMode);
    GpuTsharpSetSurfaceAddress(&tsharp, image.GetAddress(view.format, aspect, 0, 0, 0));
    ResourcesConstraint::ConvertTsharpsWidthHeightForMultiPlane(view.format, tsharp, plane);
    GpuTsharpSetViewImageLayout(&tsharp, TextureLayout(view, image.GetSurfaceLayout(view.format, aspect, 0, 0)));
    ImageBlockCompress::EnhanceTsharp(image, aspect, tsharp);
    if (apiMode == ApiMode::GLES) {
        // Called again because the swapped chroma applies to plane 1 of two-plane formats, and
        // because it restores the full luma crop rectangle. The next call then scales that
        // rectangle to the plane, so the two must stay in this order.
        ApplyGlesFlavour(view, slot, plane);
        ResourcesConstraint::ConvertTsharpsCropRectForMultiPlane(
            tsharp, *TsharpExt(slot), plane, static_cast<unsigned char>(FormatQuery::GetNumberOfPlanes(view.format)));
    }
}

// Describes a 1 x 1 x 1 texture at address 0 with the null flag on. View type and format still
// come from the view, while the application's component mapping is replaced by the identity.
void TextureDescriptor::BuildImageViewNullTexture(const ImageViewInfo& view, DescriptorInfo& slot, ApiMode apiMode)
{
    GpuTsharp& tsharp = *Tsharp(slot);
    SetSingleLevelFields(tsharp);
    GpuTsharpSetSurfaceAddress(&tsharp, 0);
    GpuTsharpSetViewType(&tsharp, TextureViewType(view.hwViewType, apiMode));
    GpuTsharpSetViewImageLayout(&tsharp, Gpu::VIEW_IMAGE_LAYOUT_TILE_64X64);
    GpuTsharpSetViewFormat(&tsharp, FormatQuery::GetViewFormat(view.format));
    GpuTsharpSetWidth(&tsharp, 1);
    GpuTsharpSetHeight(&tsharp, 1);
    GpuTsharpSetDepth(&tsharp, 1);
    GpuTsharpSetNullTexture(&tsharp, GPU_TSHARP_NULL_TEXTURE_ON);
    GpuTsharpSetRoundMode(&tsharp, GPU_TSHARP_ROUND_MODE_GLES);
    SetSwizzle(tsharp, IDENTITY_SWIZZLE, true);
}

void TextureDescriptor::BuildBufferView(uint64_t address, uint64_t size, const BufferViewInfo& info,
                                        DescriptorInfo& out, ApiMode apiMode)
{
    GpuTsharp& tsharp = *Tsharp(out);
    Format format = info.format;
    if (apiMode == ApiMode::GLES) {
        // Three 32-bit components are read one at a time.
        if (format == VK_FORMAT_R32G32B32_UINT) {
            // The descriptor then counts components, not texels: 1200 bytes hold 300 elements
            // instead of 100, and the shader has to fetch three for each texel.
            format = VK_FORMAT_R32_UINT;
        } else if (format == VK_FORMAT_R32G32B32_SINT) {
            format = VK_FORMAT_R32_SINT;
        } else if (format == VK_FORMAT_R32G32B32_SFLOAT) {
            format = VK_FORMAT_R32_SFLOAT;
        }
    }
    const Gpu::ViewFormat code = FormatQuery::GetViewFormat(format);
    const uint32_t bytes = BytesPerTexel(code, 0);
    // A trailing part of a texel is dropped: 1000 bytes of a 4-byte format hold 250 texels, and so
    // do 1003.
    GpuTsharpSetTexelCount(&tsharp, bytes == 0 ? 0 : size / bytes);
    SetSingleLevelFields(tsharp);
    GpuTsharpSetSurfaceAddress(&tsharp, address);
    GpuTsharpSetViewImageLayout(&tsharp, Gpu::VIEW_IMAGE_LAYOUT_LINEAR);
    GpuTsharpSetNullTexture(&tsharp, GPU_TSHARP_NULL_TEXTURE_OFF);
    GpuTsharpSetViewFormat(&tsharp, code);
    GpuTsharpSetViewType(&tsharp, GPU_TSHARP_VIEW_TYPE_TEXEL_BUFFER);
    GpuTsharpSetRoundMode(&tsharp, GPU_TSHARP_ROUND_MODE_VULKAN);
    out.singleLevel = 0;
    // The untyped pointer must refer to a ComponentMapping when it is set; the cast does no check.
    // Without it the identity is used.
    if (info.extraInfo != nullptr) {
        GpuTsharpCompSwzl codes[4] = {};
        ConvertComponents(*static_cast<const ComponentMapping*>(info.extraInfo), codes);
        SetSwizzle(tsharp, codes, true);
    } else {
        SetSwizzle(tsharp, IDENTITY_SWIZZLE, true);
    }
}

// Derives the shader's size record from the finished descriptor, so it must run after the build
// and after any clamping of levels by PatchTextureInfo. The size argument matters only for texel
// buffers. Extents and array sizes are stored minus one.
void TextureDescriptor::BuildExtraInfo(DescriptorInfo& out, uint64_t size)
{
    if (out.extra == nullptr) {
        return;
    }
    TextureExtraInfo& extra = *out.extra;
    const GpuTsharp& tsharp = *Tsharp(out);
    const uint32_t viewType = GpuTsharpGetViewType(&tsharp);
    const uint32_t base = GpuTsharpGetBaseMipLevel(&tsharp);
    switch (viewType) {
        case GPU_TSHARP_VIEW_TYPE_3D:
            // The depth of a volume shrinks with the level as its width does: 32 slices at base
            // level 2 leave 8, stored as 7. Layer counts in the next case do not shrink, and for
            // cubes they count whole cubes.
            SetExtraArraySize(extra, ShiftLevel(GpuTsharpGetDepth(&tsharp), base) - 1);
            break;
        case GPU_TSHARP_VIEW_TYPE_1D:
        case GPU_TSHARP_VIEW_TYPE_2D:
        case GPU_TSHARP_VIEW_TYPE_CUBE:
            SetExtraArraySize(extra, GpuTsharpGetLayerCount(&tsharp) - 1);
            break;
        case GPU_TSHARP_VIEW_TYPE_TEXEL_BUFFER:
        case GPU_TSHARP_VIEW_TYPE_2D_CROP:
            break;
        default:
            // For any other view type the record is left entirely as it was.
            return;
    }
    if (viewType == GPU_TSHARP_VIEW_TYPE_TEXEL_BUFFER) {
        const uint32_t bytes = BytesPerTexel(GpuTsharpGetViewFormat(&tsharp), 0);
        const uint64_t texels = bytes == 0 ? 0 : size / bytes;
        // An empty buffer wraps to 0xFFFFFFFF, so adding one in 32 bits gives back 0.
        SetExtraSizeWidth(extra, static_cast<uint32_t>(texels - 1));
        SetExtraSizeHeight(extra, 0);
    } else if (out.singleLevel != 0) {
        SetExtraSizeWidth(extra, std::max(GpuTsharpGetWidth(&tsharp), 1u) - 1);
        SetExtraSizeHeight(extra, std::max(GpuTsharpGetHeight(&tsharp), 1u) - 1);
    } else {
        SetExtraSizeWidth(extra, ShiftLevel(GpuTsharpGetWidth(&tsharp), base) - 1);
        SetExtraSizeHeight(extra, ShiftLevel(GpuTsharpGetHeight(&tsharp), base) - 1);
    }
    SetExtraSpirvSizeLevels(extra, GpuTsharpGetLevelCount(&tsharp));
    // The sample code is the logarithm of the count, so code 2 gives 4 samples.
    SetExtraSpirvSizeSamples(extra, 1u << GpuTsharpGetSamples(&tsharp));
}

// ---- Y'CbCr colour matrices -----------------------------------------------------

namespace {

// The bit depths of the conversion's format, rows of the matrix table.
enum YcbcrBitClass : uint32_t {
    YCBCR_CLASS_4BIT = 0,
    YCBCR_CLASS_5BIT = 1,
    // The 5:6:5 formats have one more bit in green, the channel that carries luma, so luma and
    // chroma are scaled differently.
    YCBCR_CLASS_5BIT_6BIT_LUMA = 2,
    YCBCR_CLASS_8BIT = 3,
    YCBCR_CLASS_10BIT = 4,
};
constexpr uint32_t YCBCR_BIT_CLASSES = 5;
// One identity plus four models in two ranges each. BuildExtraYcbcrInfo forms indexes from 0 to 8
// to match.
constexpr uint32_t YCBCR_ENTRIES = 9;
constexpr uint32_t YCBCR_ENTRY_709_NARROW = 4;

// Three rows of four, stored row after row: element i belongs to row i / 4 and column i % 4.
struct YcbcrMatrix {
    float m[EXTRA_YCBCR_MATRIX_FLOATS];
};

// Rows R, G, B of (Cr, Y, Cb, constant) for one class and entry: entry 0
// the identity; 1-2 Y'CbCr identity, 3-4 BT.709, 5-6 BT.601, 7-8 BT.2020,
// full range then narrow.
YcbcrMatrix MakeMatrix(uint32_t bitClass, uint32_t entry)
{
    YcbcrMatrix out = {};
    // Column 0 is Cr, which Vulkan carries in R, column 1 is Y in G and column 2 is Cb in B, so
    // this diagonal passes all three channels through unchanged.
    if (entry == 0) {
        out.m[0] = 1.0;
        out.m[5] = 1.0;
        out.m[10] = 1.0;
        return out;
    }
    const unsigned chromaBits[YCBCR_BIT_CLASSES] = {4, 5, 5, 8, 10};
    const unsigned lumaBits[YCBCR_BIT_CLASSES] = {4, 5, 6, 8, 10};
    const bool narrow = (entry - 1) % 2 == 1;
    // Finds a and b so that a * sample + b undoes the encoding of a normalised sample. For narrow
    // 8-bit luma a = 255 / 219, about 1.1644, and b = -16 / 219. At 10 bits the span grows by 4,
    // so a = 1023 / 876, about 1.1678. In full range a is 1 and b centres chroma: -128 / 255 at 8
    // bits.
    auto scale = [narrow](unsigned bits, double span, double offset, double& a, double& b) {
        const double top = std::ldexp(1.0, static_cast<int>(bits)) - 1.0;
        if (narrow) {
            const double unit = std::ldexp(1.0, static_cast<int>(bits) - 8);
            a = top / (span * unit);
            b = -offset / span;
        } else {
            a = 1.0;
            b = offset == 0.0 ? 0.0 : -std::ldexp(1.0, static_cast<int>(bits) - 1) / top;
        }
    };
    double aY = 0;
    double bY = 0;
    double aC = 0;
    double bC = 0;
    scale(lumaBits[bitClass], 219.0, 16.0, aY, bY);
    scale(chromaBits[bitClass], 224.0, 128.0, aC, bC);
    // In full range the lambda returns the chroma centre for any nonzero offset, luma's 16
    // included. Full-range luma has no bias, so it is cleared here; otherwise every colour would
    // be darkened by about a half.
    if (!narrow) {
        bY = 0.0;
    }
    double rows[3][4] = {};
    const uint32_t model = (entry - 1) / 2;
    // The Y'CbCr identity model expands the range but does not mix channels.
    if (model == 0) {
        rows[0][0] = aC;
        rows[0][3] = bC;
        rows[1][1] = aY;
        rows[1][3] = bY;
        rows[2][2] = aC;
        rows[2][3] = bC;
    } else {
        // Luma weights of red and blue for BT.709, BT.601 and BT.2020, in the order of the
        // entries. Green's weight is what remains to 1, so the mixing factors follow from these
        // two. For BT.709, rCr = 2 * (1 - 0.2126) = 1.5748.
        const double kr[3] = {0.2126, 0.299, 0.2627};
        const double kb[3] = {0.0722, 0.114, 0.0593};
        const double r = kr[model - 1];
        const double b = kb[model - 1];
        const double g = 1.0 - r - b;
        const double rCr = 2.0 * (1.0 - r);
        const double gCb = 2.0 * b * (1.0 - b) / g;
        const double gCr = 2.0 * r * (1.0 - r) / g;
        const double bCb = 2.0 * (1.0 - b);
        rows[0][0] = rCr * aC;
        rows[0][1] = aY;
        // The chroma bias goes through the same factor as the chroma sample, so it is folded into
        // the constant column. For 8-bit BT.709 narrow: -16 / 219 - 1.5748 * 128 / 224, about
        // -0.973.
        rows[0][3] = bY + rCr * bC;
        rows[1][0] = -gCr * aC;
        rows[1][1] = aY;
        rows[1][2] = -gCb * aC;
        rows[1][3] = bY - (gCr + gCb) * bC;
        rows[2][1] = aY;
        rows[2][2] = bCb * aC;
        rows[2][3] = bY + bCb * bC;
    }
    for (uint32_t i = 0; i < EXTRA_YCBCR_MATRIX_FLOATS; ++i) {
        double value = rows[i / 4][i % 4];
        if (bitClass == YCBCR_CLASS_8BIT) {
            value = std::round(value * 10000.0) / 10000.0;  // the 8-bit class keeps four decimals
        }
        out.m[i] = static_cast<float>(value);
    }
    return out;
}

// Computes all 45 matrices once in its constructor, so that building a view only copies one. The
// rows are indexed by YcbcrBitClass, and YCBCR_BIT_CLASSES must grow with that enum.
struct YcbcrTable {
    YcbcrMatrix entries[YCBCR_BIT_CLASSES][YCBCR_ENTRIES];
    YcbcrTable()
    {
        for (uint32_t c = 0; c < YCBCR_BIT_CLASSES; ++c) {
            for (uint32_t e = 0; e < YCBCR_ENTRIES; ++e) {
                entries[c][e] = MakeMatrix(c, e);
            }
        }
        // The table's own 8-bit BT.709 narrow-range row, a few
        // ten-thousandths off what the rule gives.
        entries[YCBCR_CLASS_8BIT][YCBCR_ENTRY_709_NARROW] = {
            {1.793f, 1.1641f, 0.0f, -0.9731f, -0.5327f, 1.1641f, -0.2133f, 0.3015f, 0.0f, 1.1641f, 2.1133f, -1.1338f}};
    }
};

YcbcrBitClass BitClassOf(Format format)
{
    // The packed RGB formats with classes of their own, by Vulkan number:
    // only their UNORM forms, which the view layouts do not set apart.
    if (format >= VK_FORMAT_R4G4_UNORM_PACK8 && format <= VK_FORMAT_B4G4R4A4_UNORM_PACK16) {
        return YCBCR_CLASS_4BIT;
    }
    // These range tests rely on the numbering of the Vulkan formats: the three 5:5:5:1 formats are
    // consecutive, as are the 4-bit ones above.
    if (format >= VK_FORMAT_R5G5B5A1_UNORM_PACK16 && format <= VK_FORMAT_A1R5G5B5_UNORM_PACK16) {
        return YCBCR_CLASS_5BIT;
    }
    if (format == VK_FORMAT_R5G6B5_UNORM_PACK16 || format == VK_FORMAT_B5G6R5_UNORM_PACK16) {
        return YCBCR_CLASS_5BIT_6BIT_LUMA;
    }
    if (format == VK_FORMAT_A2R10G10B10_UNORM_PACK32 || format == VK_FORMAT_A2B10G10R10_UNORM_PACK32) {
        return YCBCR_CLASS_10BIT;
    }
    // A Y'CbCr format's class is its components' depth.  The two-plane
    // 4:4:4 run, which has no format features, keeps the 8-bit class at
    // every depth.
    const uint32_t index = Gpu::YcbcrFormatIndex(format);
    // The bound also keeps the table from being read past its first run; an index beyond it counts
    // as 8 bits.
    const uint32_t bits = index < Gpu::YCBCR_FIRST_RUN_COUNT ? Gpu::YCBCR_FORMATS[index].bits : 8;
    if (bits == 8) {
        return YCBCR_CLASS_8BIT;
    }
    if (bits == 10) {
        return YCBCR_CLASS_10BIT;
    }
    // Deeper formats are not rejected: they are logged and use the 8-bit matrices.
    KREL_LOG_WARN(LOG_MODULE_CORE, "Not support for bit depth 12 or 16 now.");
    return YCBCR_CLASS_8BIT;
}

}  // namespace

uint32_t TextureDescriptor::GetYcbcrBitClass(Format format)
{
    return BitClassOf(format);
}

void TextureDescriptor::BuildExtraYcbcrInfo(const ImageViewInfo& view, DescriptorInfo& slot)
{
    // Does nothing without a conversion or without a record to write to.
    if (view.conversion == nullptr || slot.extra == nullptr) {
        return;
    }
    // Built on the first call that gets this far and shared by all later ones. C++ guarantees that
    // concurrent first calls construct it only once.
    static const YcbcrTable table;
    const uint32_t model = view.conversion->GetYcbcrModel();
    const uint32_t range = view.conversion->GetYcbcrRange();
    // Entry 0, the identity, serves both the RGB identity model and values rejected with an error
    // below, so a matrix is written in every case.
    uint32_t entry = 0;
    // A range other than full or narrow would index past the table.
    if (model > VK_SAMPLER_YCBCR_MODEL_CONVERSION_YCBCR_2020 || range > VK_SAMPLER_YCBCR_RANGE_ITU_NARROW) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "Not a valid ycbcr_conversion_mode.");
    } else if (model != VK_SAMPLER_YCBCR_MODEL_CONVERSION_RGB_IDENTITY) {
        // BT.601 is model 3 and narrow is range 1, which gives 1 + 2 * 2 + 1 = 6, the narrow
        // BT.601 entry.
        entry = 1 + 2 * (model - 1) + range;
    }
    // The bit class comes from the conversion's format, not from the view's.
    const YcbcrMatrix& matrix = table.entries[BitClassOf(view.conversion->GetFormat())][entry];
    (void)memcpy_s(&slot.extra->words[EXTRA_YCBCR_MATRIX_WORD], sizeof(matrix.m), matrix.m, sizeof(matrix.m));
}

void TextureDescriptor::UpdateTextureInfo(const ImageViewInfo& view, GpuTsharp& tsharp)
{
    GpuTsharpSetBaseMipLevel(&tsharp, view.subRange.baseMipLevel);
    GpuTsharpSetMipLevels(&tsharp, view.subRange.levelCount);
}

// Brings the level fields within what the extents allow. BuildExtraInfo reads the base level and
// level count, so a record built earlier would not reflect the clamped values.
void TextureDescriptor::PatchTextureInfo(DescriptorInfo& slot)
{
    ResourcesConstraint::PatchTsharpForMipLevels(*Tsharp(slot));
}

// ---- storage images --------------------------------------------------------------

namespace {

// Cube views become 2D: the faces are addressed as plain layers, matching the undivided layer
// count BuildStorageImage stores as depth.
GpuUsharpViewType StorageViewType(uint32_t viewType)
{
    switch (viewType) {
        case VK_IMAGE_VIEW_TYPE_1D:
        case VK_IMAGE_VIEW_TYPE_1D_ARRAY:
            return GPU_USHARP_VIEW_TYPE_1D;
        case VK_IMAGE_VIEW_TYPE_3D:
            return GPU_USHARP_VIEW_TYPE_3D;
        default:
            return GPU_USHARP_VIEW_TYPE_2D;
    }
}

}  // namespace

void SetUsharpViewType(GpuUsharp& usharp, const ImageViewInfo& view)
{
    GpuUsharpSetViewType(&usharp, StorageViewType(view.viewType));
}

// Only the layouts of images the driver lays out; the layouts of
// window-system buffers leave the field as it was.
void SetViewImageLayout(GpuUsharp& usharp, Gpu::ViewImageLayout layout)
{
    // Relies on the numbering of the codes, with linear, 16 x 16 blocks and 64 x 64 tiles at the
    // low end.
    if (layout <= Gpu::VIEW_IMAGE_LAYOUT_TILE_64X64) {
        GpuUsharpSetViewImageLayout(&usharp, layout);
    }
}

// Describes the base level alone: extents are those of that level, and the address points straight
// at its first viewed layer, so no base level or layer is stored. Sizes are written twice, once
// for the hardware and once, minus one, for the shader's size queries.
void ImageDescriptor::BuildStorageImage(const ImageViewInfo& view, GpuUsharp& usharp, ExtraSetting& extra)
{
    const Image& image = *view.image;
    const Gpu::ViewFormat code = FormatQuery::GetViewFormat(view.format);
    GpuUsharpSetViewFormat(&usharp, code);

    const uint32_t base = view.subRange.baseMipLevel;
    uint32_t w = image.GetWidth(base);
    uint32_t h = image.GetHeight(base);
    const uint32_t d = image.GetDepth(base);
    const Format real = image.GetRealFormat();
    // As with textures, a block-compressed image viewed through an uncompressed format has one
    // texel per block, with partial blocks counted whole.
    if (FormatQuery::IsCompressed(real) && !FormatQuery::IsCompressed(view.format)) {
        const Dimensions clump = FormatQuery::GetClumpDimensions(FormatQuery::GetViewFormat(real), 0);
        w = Utils::DivCeil(w, clump.width);
        h = Utils::DivCeil(h, clump.height);
    }
    if (const CompatibleFormatForYuvInfo* yuv = FindCompatibleFormatForYuv(image.GetOriginFormat())) {
        const uint8_t plane = GetPlaneIndex(view.subRange.aspectMask);
        // The table entries are shifts, not divisors: a shift of 1 turns 1920 into 960, and 0
        // leaves the extent alone. The plane is taken from the view's aspect mask.
        w = ShiftLevel(w, yuv->subsampling[plane][0]);
        h = ShiftLevel(h, yuv->subsampling[plane][1]);
    }

    const uint32_t layers = view.subRange.layerCount;
    // The two pairs differ where the hardware and the shader count layers differently. The
    // hardware takes them in depth, while the shader sees them as height for 1D arrays and as
    // whole cubes for cube views.
    uint32_t heightC = h;
    uint32_t depthC = d;
    uint32_t extraHeight = h;
    uint32_t extraDepth = d;
    switch (view.viewType) {
        case VK_IMAGE_VIEW_TYPE_1D:
        case VK_IMAGE_VIEW_TYPE_1D_ARRAY:
            // A 1D array of 5 layers, 64 wide, is stored as 64 x 1 x 5, and the shader's record
            // reads 63, 4, 0.
            heightC = 1;
            depthC = layers;
            extraHeight = layers;
            extraDepth = 1;
            break;
        case VK_IMAGE_VIEW_TYPE_2D:
        case VK_IMAGE_VIEW_TYPE_2D_ARRAY:
            depthC = layers;
            extraDepth = layers;
            break;
        case VK_IMAGE_VIEW_TYPE_CUBE:
        case VK_IMAGE_VIEW_TYPE_CUBE_ARRAY:
            depthC = layers;
            // 12 faces stay 12 layers in the descriptor but are reported to the shader as 2 cubes.
            extraDepth = layers / CUBE_FACES;
            break;
        default:
            break;
    }
    GpuUsharpSetWidthC(&usharp, w);
    GpuUsharpSetHeightC(&usharp, heightC);
    GpuUsharpSetDepthC(&usharp, depthC);
    extra.words[0] = w - 1;
    extra.words[1] = extraHeight - 1;
    extra.words[2] = extraDepth - 1;

    const unsigned aspect = view.subRange.aspectMask;
    GpuUsharpSetAddress(&usharp, SubresourceAddress(view, aspect, base, view.subRange.baseArrayLayer));
    SetUsharpViewType(usharp, view);
    const Gpu::ViewImageLayout layout{image.GetSurfaceLayout(view.format, aspect, base, InternalLayer(view))};
    // Only linear 2D views get an explicit line stride; for other view types and layouts the field
    // keeps its earlier value.
    if ((view.viewType == VK_IMAGE_VIEW_TYPE_2D || view.viewType == VK_IMAGE_VIEW_TYPE_2D_ARRAY) &&
        layout == Gpu::VIEW_IMAGE_LAYOUT_LINEAR) {
        const uint32_t bytes = BytesPerTexel(code, 0);
        // Converts the byte stride to texels with a shift: 512 bytes at 4 bytes per texel become
        // 128. A texel size of 0 or 1 shifts by nothing, which avoids taking the logarithm of 0.
        const uint32_t shift = bytes <= 1 ? 0 : Utils::Pow2U32FloorLog2(bytes);
        GpuUsharpSetLineStride(&usharp, image.GetLineRowStride(view.format, aspect, base, InternalLayer(view)) >> shift);
    }
    SetViewImageLayout(usharp, layout);
}

// A 1 x 1 x 1 image at address 0. Unlike the null texture it sets no null flag, and it takes no
// size record, so nothing is written for shader size queries.
void ImageDescriptor::BuildStorageNullImage(const ImageViewInfo& view, GpuUsharp& usharp)
{
    GpuUsharpSetViewFormat(&usharp, FormatQuery::GetViewFormat(view.format));
    GpuUsharpSetWidthC(&usharp, 1);
    GpuUsharpSetHeightC(&usharp, 1);
    GpuUsharpSetDepthC(&usharp, 1);
    GpuUsharpSetAddress(&usharp, 0);
    SetUsharpViewType(usharp, view);
    SetViewImageLayout(usharp, Gpu::VIEW_IMAGE_LAYOUT_BLOCK_16X16);
}

}  // namespace Core
