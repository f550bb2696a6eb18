/*
 * Fills one mip level of an image from another, one destination layer or slice at a time. Build
 * picks the formats, fetches a shared program when the image is 3D, then hands each region to
 * BuildRegion, which makes a source and a destination view per layer or slice and passes them to
 * the derived class's BuildImpl. These steps share their state through m_info, so the formats must
 * be set before the program is fetched, and the region stored before its views are configured.
 * Planar images take the builder's pre-frame path, 3D ones a draw that averages two depth samples.
 */
#include "umd/vulkan/transfer/image_mipmap.h"

#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/pipeline/internal_layouts.h"
#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/resource/image_view.h"
#include "umd/vulkan/shader/program.h"

namespace Core {

namespace {

constexpr uint32_t INT_TYPE_BITS = 2;
constexpr Format SRGB_RGBA8 = VK_FORMAT_R8G8B8A8_SRGB;
constexpr Format SRGB_BGRA8 = VK_FORMAT_B8G8R8A8_SRGB;
constexpr Format UNORM_RGBA8 = VK_FORMAT_R8G8B8A8_UNORM;

// The fragment stage: header, the depth constants, the source and the
// output (given the integer prefix), main with the two fetches.
constexpr const char* MIP_HEADER =
    "#version 320 es\n"
    "precision highp float;\n"
    "precision highp int;\n"
    "layout(location = 0) in highp vec2 texcoord;\n";
// Filled from m_constants, z0 first; the order of the two floats must agree in both places.
constexpr const char* MIP_CONSTANTS =
    "layout(push_constant) uniform SliceDepths\n"
    "{\n"
    "   highp float z0;\n"
    "   highp float z1;\n"
    "} depths;\n";
constexpr const char* MIP_SOURCE = "layout(set = 0, binding = 0) uniform highp %ssampler3D source;\n";
constexpr const char* MIP_OUTPUT = "layout(location = 0) out highp %svec4 color;\n";
constexpr const char* MIP_MAIN_OPEN =
    "void main()\n"
    "{\n";
// The six placeholders take prefix, coordinate, prefix, coordinate, prefix, prefix. With an
// integer prefix the division is an integer one, so 3 and 4 average to 3.
constexpr const char* MIP_BODY =
    "   highp %svec4 a = texture(source, vec3(%s, depths.z0));\n"
    "   highp %svec4 b = texture(source, vec3(%s, depths.z1));\n"
    "   color = %svec4((a + b) / %svec4(2));\n";
constexpr const char* MIP_MAIN_CLOSE = "}\n";

}  // namespace

namespace ShaderGenerator {

GenMipmap::GenMipmap(Format format) : ProgramBuilder(SHADER_TYPE_GEN_MIPMAP, 1, 0, false), m_format(format)
{
    m_vertexInfo = {2, true};
    m_subpassInfo = GetSubpassInfo(1, &m_format, 1, 0, 0);
}

// Declarations go in before main, as GLSL needs them. The appends are not checked one by one;
// IsFailed is asked once after the last. bindingCount has to match the single sampler in
// MIP_SOURCE.
ErrorCode GenMipmap::BuildFragmentShader(SourceBuilderInternal<2048>& builder, uint32_t& bindingCount)
{
    builder.Reset();
    const char* const p = GetIntTypeQualifier(m_format);
    builder.AppendRaw(MIP_HEADER);
    builder.AppendRaw(MIP_CONSTANTS);
    builder.Append(MIP_SOURCE, p);
    builder.Append(MIP_OUTPUT, p);
    builder.AppendRaw(MIP_MAIN_OPEN);
    builder.Append(MIP_BODY, p, "texcoord", p, "texcoord", p, p);
    builder.AppendRaw(MIP_MAIN_CLOSE);
    bindingCount = 1;
    return builder.IsFailed() ? EC_OUT_OF_HOST_MEMORY : EC_SUCCESS;
}

// The integer type changes the shader text and the view format the attachment, so both must
// separate keys. The order of the two calls is part of the key's layout.
void GenMipmap::AddHashComponents(ProgramKey& key, uint32_t& cursor)
{
    AddHashComponent(key, INT_TYPE_BITS, GetIntType(m_format), cursor);
    AddHashComponentForViewFormat(key, m_format, cursor);
}

}  // namespace ShaderGenerator

namespace TransferType {

// An even depth pairs slice n with source slices 2n and 2n + 1: depth 4, slice 1 gives 2.5 / 4 =
// 0.625 and 3.5 / 4 = 0.875, the centres of slices 2 and 3. An odd depth has no such pairing and
// is spread evenly instead.
void GetMipmapDepthCoords(uint32_t srcDepth, uint32_t slice, float& z0, float& z1)
{
    // Depth 0 counts as 1 and takes the odd path, so nothing divides by zero.
    const float a = static_cast<float>(srcDepth != 0 ? srcDepth : 1);
    const float b = static_cast<float>(slice);
    if (srcDepth % 2 == 0 && srcDepth != 0) {
        z0 = (2.0F * b + 0.5F) / a;
        z1 = (2.0F * b + 1.5F) / a;
        return;
    }
    // The points e0 and e1 are squeezed from 0..1 into c..1 - c. Depth 5 has c = 0.02 and d = 2:
    // slice 0 has e0 = 0.125 and e1 = 0.375, giving 0.14 and 0.38, and slice 1 gives the mirrored
    // 0.62 and 0.86.
    const float c = 1.0F / (2.0F * a * a);
    // Depth 1 halves to 0, which cannot be a divisor, hence the fixed 1. There c is 0.5 and both
    // points land on 0.5, the centre of the only slice.
    const float d = srcDepth <= 3 ? 1.0F : static_cast<float>(srcDepth / 2);
    const float e0 = (b + 0.25F) / d;
    const float e1 = (b + 0.75F) / d;
    z0 = (1.0F - e0) * c + (1.0F - c) * e0;
    z1 = (1.0F - e1) * c + (1.0F - c) * e1;
}

// Works through the regions in order and stops at the first failure. A count of 0 succeeds, though
// a 3D image still has its program fetched.
template <typename Impl>
ErrorCode GenMipmapCommon<Impl>::Build(const Image& image, uint32_t count, const ImageGenMipmap* regions)
{
    m_info = {};
    m_info.isProtected = image.IsProtected();
    const Format origin = image.GetOriginFormat();
    for (TransferFormat* side : {&m_info.src, &m_info.dst}) {
        side->format = side->viewFormat = side->shaderFormat = origin;
    }
    if (count != 0 && regions != nullptr && regions[0].srgbAsUnorm != 0 &&
        (origin == SRGB_RGBA8 || origin == SRGB_BGRA8)) {
        m_info.dst.viewFormat = m_info.dst.shaderFormat = UNORM_RGBA8;
    }
    m_program = nullptr;
    // The program is generated from the destination's shader format, so this must follow the
    // format choice above, and one fetch serves all regions. Planar images leave m_program null.
    if (image.GetImageType() == VK_IMAGE_TYPE_3D) {
        if (GetImpl().GetProgram(m_program) != EC_SUCCESS || m_program == nullptr) {
            return EC_OUT_OF_DEVICE_MEMORY;
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        const ErrorCode result = BuildRegion(image, regions[i]);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    return EC_SUCCESS;
}

// Reads the component mapping from m_info.region and applies it to source and destination views
// alike. Only the source of a 3D image is asked for as a volume; its destination is viewed one
// slice at a time.
template <typename Impl>
ErrorCode GenMipmapCommon<Impl>::ConfigView(const Image& image, const VkImageSubresourceRange& range, Format format,
                                            bool volume, ImageView& view)
{
    ImageViewCreateInfo info = ConfigImageViewCommonInfo(image, range, format, false);
    if (m_info.region.mappingFlag != 0) {
        const uint32_t (&c)[4] = m_info.region.components;
        info.components = ComponentMapping{c[0], c[1], c[2], c[3]};
    }
    if (volume) {
        info.viewType = VK_IMAGE_VIEW_TYPE_3D;
    }
    return view.InitInternal(info, &m_allocator);
}

template <typename Impl>
ErrorCode GenMipmapCommon<Impl>::BuildRegion(const Image& image, const ImageGenMipmap& region)
{
    m_info.region = region;
    const uint32_t aspect = region.srcSubresource.aspectMask;
    const uint32_t srcMip = region.srcSubresource.mipLevel;
    const uint32_t dstMip = region.dstSubresource.mipLevel;
    m_info.src.aspect = m_info.dst.aspect = aspect;
    m_info.src.vrlcEnabled = IsImageEnableVrlc(image, srcMip);
    m_info.dst.vrlcEnabled = IsImageEnableVrlc(image, dstMip);
    const uint32_t width = image.GetWidth(dstMip);
    const uint32_t height = image.GetHeight(dstMip);
    // The range's end is inclusive, the extent is not: a 64 by 32 level gives 0, 0, 63, 31 with 64
    // and 32. The zero tests keep the unsigned subtraction from wrapping.
    m_info.dstRegion = {{0, 0, width != 0 ? width - 1 : 0, height != 0 ? height - 1 : 0}, width, height};
    const bool volume = image.GetImageType() == VK_IMAGE_TYPE_3D;
    if (volume) {
        m_info.srcDepth = image.GetDepth(srcMip);
        m_info.dstDepth = image.GetDepth(dstMip);
        m_info.kind = MIPMAP_KIND_VOLUME;
        // Each slice's fragments read what the previous region wrote.
        SyncManager::PipelineStageSync(m_pool, SYNC_CHANNEL_RENDERING, SYNC_CHANNEL_RENDERING, false);
    } else {
        m_info.kind = MIPMAP_KIND_PLANAR;
    }
    DisableCrc(image, dstMip, m_memory, m_pool);
    // For a 3D level the image's own depth sets the number of slices; the region's layerCount is
    // not used.
    const uint32_t count = volume ? m_info.dstDepth : region.dstSubresource.layerCount;
    for (uint32_t i = 0; i < count; ++i) {
        // The views live for one iteration, so BuildImpl must be finished with them when it
        // returns.
        ImageView src(m_device.GetApiMode());
        ImageView dst(m_device.GetApiMode());
        // A 3D source is one view of the whole volume; the depth constants
        // pick the slices within it.
        const uint32_t srcLayer = volume ? 0 : region.srcSubresource.baseArrayLayer + i;
        const VkImageSubresourceRange srcRange = {aspect, srcMip, 1, srcLayer, 1};
        const VkImageSubresourceRange dstRange = {aspect, dstMip, 1, region.dstSubresource.baseArrayLayer + i, 1};
        ErrorCode result = ConfigView(image, srcRange, m_info.src.viewFormat, volume, src);
        if (result == EC_SUCCESS) {
            result = ConfigView(image, dstRange, m_info.dst.viewFormat, false, dst);
        }
        if (result != EC_SUCCESS) {
            return result;
        }
        // Has to come before BuildImpl, which copies the pair into the draw's constants.
        if (volume) {
            GetMipmapDepthCoords(m_info.srcDepth, i, m_info.depthCoords[0], m_info.depthCoords[1]);
        }
        result = GetImpl().BuildImpl(src, dst);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    return EC_SUCCESS;
}

// The template's bodies are in this source file, so another Impl needs its own instantiation here
// to link.
template class GenMipmapCommon<GenMipmapInternal>;

GenMipmapInternal::GenMipmapInternal(const Device& device, HostMemAllocator& allocator, CommandMemAllocator& memory,
                                     CommandListPool& pool)
    : GenMipmapCommon(device, allocator, memory, pool), m_builder(device, allocator, memory, pool, "", 0)
{
}

// Needs the formats Build puts in m_info. A failure, or a success without a program, comes back as
// EC_OUT_OF_DEVICE_MEMORY, whatever the generator returned.
ErrorCode GenMipmapInternal::GetProgram(const Program*& program)
{
    ShaderGenerator::GenMipmap generator(m_info.dst.shaderFormat);
    program = nullptr;
    const ErrorCode result = generator.Build(m_device, m_builder.GetGraphicsPipelineCreateInfo(), program);
    return result != EC_SUCCESS || program == nullptr ? EC_OUT_OF_DEVICE_MEMORY : EC_SUCCESS;
}

ErrorCode GenMipmapInternal::BuildImpl(ImageView& src, ImageView& dst)
{
    const bool volume = m_info.kind == MIPMAP_KIND_VOLUME;
    m_builder.ConstructImageToImageInfo(src, m_info.src.shaderFormat, m_info.src.aspect, m_info.isProtected, false,
                                        true);
    if (volume) {
        m_builder.ConstructVertexCoordsInfo(m_info.dstRegion.range, 4);
        m_builder.ConstructTextureCoordsInfo(Range2D{}, 2, 0.0F);
    }
    const ErrorCode result = m_builder.ConstructRenderImageInfo(dst, m_info.dstRegion, false, ClearValue{}, 1);
    if (result != EC_SUCCESS) {
        return result;
    }
    if (volume) {
        m_builder.SetOneBinEnableForRenderImageInfo();
    }
    // Pairs with the UNORM destination view: that view does not encode on write, so the source
    // must not be decoded on read, or linear values would be stored as sRGB.
    m_builder.SetSrgbSkipDecode(m_info.region.srgbAsUnorm != 0);
    m_builder.SetNeedPatchComponentMapping(m_info.region.mappingFlag != 0);
    if (!volume) {
        m_builder.SetPreFrameTexcoordMode(1);
        return m_builder.BuildRenderingWithPreFrame(true);
    }
    // Build already fails when a 3D image gets no program; this covers a direct call of the public
    // BuildImpl.
    if (m_program == nullptr) {
        return EC_TRANSFER_NO_POOL;
    }
    m_constants[0] = m_info.depthCoords[0];
    m_constants[1] = m_info.depthCoords[1];
    m_builder.SetShaderGeneratorBufInfo(m_constants);
    return m_builder.BuildBinningAndRendering(*m_program);
}

}  // namespace TransferType
}  // namespace Core
