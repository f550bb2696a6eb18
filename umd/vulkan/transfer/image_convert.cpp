/*
 * Converts a region of one image into another, layer by layer, on one of two GPU paths or on the
 * CPU. Without a Y'CbCr conversion the GPU path draws the caller's quad with the blit shader; with
 * one, a pre-frame shader samples the source through the conversion. BuildWithGpu first settles
 * the formats, kind, sampler and readback in members, then has GetProgram choose a program from
 * them, and finally calls BuildImpl for each layer pair. GetProgram and BuildImpl read that shared
 * state, so they depend on this order.
 */
#include "umd/vulkan/transfer/image_convert.h"

#include <cstring>

#include "umd/utils/core/sha1.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/resource/image_view.h"
#include "umd/vulkan/shader/program.h"
#include "umd/vulkan/transfer/buffer_image_cpu.h"
#include "umd/vulkan/transfer/image_blit.h"
#include "umd/vulkan/transfer/transfer_sync.h"

namespace Core {

namespace {

constexpr uint32_t INT_TYPE_BITS = 2;
// The 62-bit digest goes into the program key as two components of this width.
constexpr uint32_t SAMPLER_KEY_BITS = 31;
constexpr uint32_t VIEW_USAGE_SAMPLED = VK_IMAGE_USAGE_SAMPLED_BIT;

// sRGB pairs whose bytes move unchanged: the source's and destination's
// UNORM stand-ins.
constexpr Format SRGB_RGBA8 = VK_FORMAT_R8G8B8A8_SRGB;
constexpr Format UNORM_RGBA8 = VK_FORMAT_R8G8B8A8_UNORM;
struct SrgbPair {
    Format srgb;
    Format unorm;
};
// The substitution applies only to these one- and two-channel destinations, and only when the
// source is SRGB_RGBA8; other sRGB pairs keep the formats they were given.
constexpr SrgbPair SRGB_DESTINATIONS[] = {
    {VK_FORMAT_R8_SRGB, VK_FORMAT_R8_UNORM},
    {VK_FORMAT_R8G8_SRGB, VK_FORMAT_R8G8_UNORM},
};

// The Y'CbCr conversion: a pre-frame shader over the destination's
// region; its normalised texture coordinate maps into the source window.
constexpr const char* YUV_HEADER =
    "#version 320 es\n"
    "precision highp float;\n"
    "precision highp int;\n";
constexpr const char* YUV_INPUT = "layout(location = 0) in highp vec2 texcoord;\n";
// The placeholders take the precision and a type prefix that must fit both sampler2D here and vec4
// in YUV_OUTPUT. Both lines get the same pair, so the sampled value can be stored without a cast.
constexpr const char* YUV_SOURCE = "layout(set = 0, binding = 0) uniform %s %ssampler2D source;\n";
constexpr const char* YUV_OUTPUT = "layout(location = 0) out %s %svec4 color;\n";
// Two vec2 members take 16 bytes, matching the four floats BuildImpl writes in the order origin x,
// origin y, size x, size y.
constexpr const char* YUV_WINDOW =
    "layout(push_constant) uniform Window\n"
    "{\n"
    "   highp vec2 origin;\n"
    "   highp vec2 size;\n"
    "} window;\n";
// With origin 0.25 and size 0.5, texture coordinates from 0 to 1 map to 0.25 to 0.75 of the
// source.
constexpr const char* YUV_MAIN =
    "void main()\n"
    "{\n"
    "   highp vec2 t = window.origin + window.size * texcoord;\n";
constexpr const char* YUV_STORE = "   color = texture(source, t);\n";
constexpr const char* YUV_CLOSE = "}\n";

// The conversion's parameters as one 62-bit value: programs with equal
// conversions are one program, and a conversion never meets a program
// built for another, wherever its sampler object lives.
uint64_t ConversionDigest(const Sampler* sampler)
{
    // A null sampler and a sampler without a conversion both give 0, so they share a key.
    const SamplerYcbcrConversion* c = sampler == nullptr ? nullptr : sampler->GetSamplerYcbcrConversion();
    if (c == nullptr) {
        return 0;
    }
    // Two conversions that differ only in a parameter left out of this list would share a program,
    // so a new parameter that affects sampling has to be added here. Every entry is a 32-bit word,
    // which leaves no padding bytes to disturb the hash.
    const uint32_t words[] = {static_cast<uint32_t>(c->GetFormat()),
                              c->GetComponents()[0],
                              c->GetComponents()[1],
                              c->GetComponents()[2],
                              c->GetComponents()[3],
                              c->GetYcbcrModel(),
                              c->GetYcbcrRange(),
                              c->GetChromaFilter(),
                              c->GetXChromaOffset(),
                              c->GetYChromaOffset()};
    Utils::Sha1Context context{};
    Utils::Sha1Init(&context);
    Utils::Sha1ProcessData(&context, reinterpret_cast<const unsigned char*>(words), sizeof(words));
    Utils::Sha1Finish(&context);
    // The first two state words form 64 bits; AddHashComponents uses the low 62 and drops the top
    // two.
    return (uint64_t{context.state[0]} << 32) | context.state[1];
}

}  // namespace

namespace ShaderGenerator {

ConvertYuvImage::ConvertYuvImage(Format dstFormat, Format srcFormat, const Sampler* sampler)
    : ProgramBuilder(SHADER_TYPE_CONVERT_YUV_IMAGE, 1, 1, false), m_dstFormat(dstFormat), m_srcFormat(srcFormat),
      m_sampler(sampler)
{
    m_vertexInfo = {2, true};
    // The address passed is that of the member, not of the constructor's parameter, so it stays
    // valid as long as the generator does.
    m_subpassInfo = GetSubpassInfo(1, &m_dstFormat, 1, 0, 0);
}

// Assembles the shader text from the fragments above. The version line has to come first and the
// declarations before main. Precision and type prefix both follow the source format, for the
// sampler and the output alike.
ErrorCode ConvertYuvImage::BuildFragmentShader(SourceBuilderInternal<2048>& builder, uint32_t& bindingCount)
{
    builder.Reset();
    const char* const precision = UseHighp(m_srcFormat) ? "highp" : "mediump";
    const char* const type = GetIntTypeQualifier(m_srcFormat);
    builder.AppendRaw(YUV_HEADER);
    builder.AppendRaw(YUV_INPUT);
    builder.Append(YUV_SOURCE, precision, type);
    builder.Append(YUV_OUTPUT, precision, type);
    builder.AppendRaw(YUV_WINDOW);
    builder.AppendRaw(YUV_MAIN);
    builder.AppendRaw(YUV_STORE);
    builder.AppendRaw(YUV_CLOSE);
    bindingCount = 1;
    // The appends are not checked one by one; a failure in any of them is picked up here.
    return builder.IsFailed() ? EC_OUT_OF_HOST_MEMORY : EC_SUCCESS;
}

// Whatever changes the generated text or the sampling must enter the key: the precision bit and
// integer type mirror the two strings BuildFragmentShader picks, and the digest stands for the
// conversion. The order and widths of the components are part of the key's layout.
void ConvertYuvImage::AddHashComponents(ProgramKey& key, uint32_t& cursor)
{
    AddHashComponentForViewFormat(key, m_dstFormat, cursor);
    AddHashComponent(key, 1, UseHighp(m_srcFormat) ? 1 : 0, cursor);
    AddHashComponent(key, INT_TYPE_BITS, GetIntType(m_srcFormat), cursor);
    const uint64_t digest = ConversionDigest(m_sampler);
    // The mask is 2^31 - 1: the first component takes digest bits 0 to 30 and the second bits 31
    // to 61.
    const uint64_t mask = (uint64_t{1} << SAMPLER_KEY_BITS) - 1;
    AddHashComponent(key, SAMPLER_KEY_BITS, digest & mask, cursor);
    AddHashComponent(key, SAMPLER_KEY_BITS, (digest >> SAMPLER_KEY_BITS) & mask, cursor);
}

}  // namespace ShaderGenerator

namespace TransferType {

template <typename Impl>
ConvertImageCommon<Impl>::ConvertImageCommon(const Device& device, HostMemAllocator& allocator,
                                             CommandMemAllocator& memory, CommandListPool& pool)
    : m_device(device), m_allocator(allocator), m_memory(memory), m_pool(pool)
{
}

// Prepares the state shared by all layers once, then builds one job per layer. The first error
// ends the loop and is returned; a layer count of zero succeeds without a job.
template <typename Impl>
ErrorCode ConvertImageCommon<Impl>::BuildWithGpu(const Image& src, const Image& dst, const ImageCopyInfo& info,
                                                 const float (&vertices)[16], const float (&texcoords)[12],
                                                 const SamplerYcbcrConversion* conversion, bool viewFlag)
{
    // The object can be used again, so everything an earlier call left behind is reset before the
    // new request is read.
    m_info = {};
    m_info.dstProtected = dst.IsProtected();
    // Only the addresses are kept, and BuildImpl reads through them for each layer, so the
    // caller's arrays must stay alive until this call returns.
    m_vertices = vertices;
    m_texcoords = texcoords;
    m_kind = CONVERSION_KIND_QUAD;
    m_yuvSampler = nullptr;
    if (conversion != nullptr) {
        // The sampler is a member because both the program generator and BuildImpl reach it later
        // through m_yuvSampler, where null means no conversion.
        m_sampler.InitInternal(conversion);
        m_yuvSampler = &m_sampler;
        m_kind = CONVERSION_KIND_YCBCR;
    }
    m_mapping = {info.components[0], info.components[1], info.components[2], info.components[3]};
    m_mappingFlag = info.mappingFlag != 0;
    InitSrcImageInfo(m_info, src, dst, info.region);
    InitDstImageInfo(m_info, dst, info.region);
    TransferFormat& s = m_info.formatInfo.src;
    // The view and shader formats change together because the views are made from one and the
    // program from the other. For R8G8B8A8_SRGB into R8G8_SRGB both sides become UNORM, while
    // `format` itself keeps its sRGB value.
    TransferFormat& d = m_info.formatInfo.dst;
    // Neither side decodes or encodes sRGB: the bytes move as they are.
    if (s.format == SRGB_RGBA8) {
        for (const SrgbPair& pair : SRGB_DESTINATIONS) {
            if (d.format == pair.srgb) {
                s.viewFormat = s.shaderFormat = UNORM_RGBA8;
                d.viewFormat = d.shaderFormat = pair.unorm;
            }
        }
    }
    AdjustReadback(m_info, 0, dst);
    if (m_info.needReadback) {
        // Reading the destination back depends on what earlier rendering wrote, so the jobs have
        // to wait for it.
        TransferSync(m_pool, SYNC_CHANNEL_RENDERING, SYNC_CHANNEL_RENDERING);
    }
    m_program = nullptr;
    // The program depends on the formats, the kind and the sampler but not on the layer, so one
    // build serves the whole loop.
    if (GetImpl().GetProgram(m_program) != EC_SUCCESS || m_program == nullptr) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    const VkImageSubresourceLayers& from = m_info.region.srcSubresource;
    const VkImageSubresourceLayers& to = m_info.region.dstSubresource;
    DisableCrc(dst, to.mipLevel, m_memory, m_pool);
    // Source and destination layers advance together from their own bases: bases 2 and 5 with a
    // count of 3 pair 2 with 5, 3 with 6 and 4 with 7.
    for (uint32_t i = 0; i < from.layerCount; ++i) {
        ImageView srcView(m_device.GetApiMode());
        const VkImageSubresourceRange srcRange = {s.aspect, from.mipLevel, 1, from.baseArrayLayer + i, 1};
        ErrorCode result = EC_SUCCESS;
        if (conversion == nullptr) {
            result = ConfigImageView(src, srcRange, srcView, m_allocator, s.viewFormat);
        } else {
            // The two extension structures are locals of this block and `create` holds only their
            // addresses, so the view has to be initialised before the block ends.
            ImageViewCreateInfo create = ConfigImageViewCommonInfo(src, srcRange, s.viewFormat, false);
            const VkSamplerYcbcrConversionInfo ycbcr = {
                VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_INFO, nullptr,
                reinterpret_cast<VkSamplerYcbcrConversion>(const_cast<SamplerYcbcrConversion*>(conversion))};
            const VkImageViewUsageCreateInfo usage = {VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO, nullptr,
                                                      VIEW_USAGE_SAMPLED};
            create.extensions[IMAGE_VIEW_SLOT_YCBCR_CONVERSION] = &ycbcr;
            create.extensions[IMAGE_VIEW_SLOT_USAGE] = &usage;
            create.yuvConversionSwap = viewFlag ? 1 : 0;
            result = srcView.InitInternal(create, &m_allocator);
        }
        if (result != EC_SUCCESS) {
            return result;
        }
        ImageView dstView(m_device.GetApiMode());
        const VkImageSubresourceRange dstRange = {d.aspect, to.mipLevel, 1, to.baseArrayLayer + i, 1};
        ImageViewCreateInfo create = ConfigImageViewCommonInfo(dst, dstRange, d.viewFormat, false);
        // The caller's component mapping goes on the destination view, not on the source;
        // BuildImpl passes the same flag to the builder.
        if (m_mappingFlag) {
            create.components = m_mapping;
        }
        result = dstView.InitInternal(create, &m_allocator);
        if (result != EC_SUCCESS) {
            return result;
        }
        result = GetImpl().BuildImpl(srcView, dstView);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    return EC_SUCCESS;
}

// Hands the whole region to the CPU converter. The device is not needed, and none of the state
// BuildWithGpu prepares is read or changed.
template <typename Impl>
ErrorCode ConvertImageCommon<Impl>::BuildWithCpu(const Device&, const Image& src, const Image& dst,
                                                 const ImageCopy& region)
{
    return ConvertImageOnCpu(src, dst, region);
}

template class ConvertImageCommon<ConvertImageInternal>;

ConvertImageInternal::ConvertImageInternal(const Device& device, HostMemAllocator& allocator,
                                           CommandMemAllocator& memory, CommandListPool& pool)
    : ConvertImageCommon(device, allocator, memory, pool), m_builder(device, allocator, memory, pool, "", 0)
{
}

// Describes the pipeline to the builder before generating, because the generator is given the
// builder's create info. The layout chosen here has to agree with what BuildImpl supplies for the
// same kind.
ErrorCode ConvertImageInternal::GetProgram(const Program*& program)
{
    const TransferFormat& s = m_info.formatInfo.src;
    const TransferFormat& d = m_info.formatInfo.dst;
    TransferPipelineInfo pipeline;
    pipeline.sampleCount = 1;
    program = nullptr;
    if (m_kind == CONVERSION_KIND_YCBCR) {
        pipeline.texCoordComponents = 2;
        pipeline.topology = VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
        m_builder.UpdateGraphicsPipelineCreateInfo(pipeline);
        ShaderGenerator::ConvertYuvImage generator(d.shaderFormat, s.shaderFormat, m_yuvSampler);
        const ErrorCode result = generator.Build(m_device, m_builder.GetGraphicsPipelineCreateInfo(), program);
        return result != EC_SUCCESS || program == nullptr ? EC_OUT_OF_DEVICE_MEMORY : EC_SUCCESS;
    }
    // Three components per texture coordinate and a strip of four vertices match the 12 and 16
    // floats BuildImpl passes on.
    pipeline.texCoordComponents = 3;
    pipeline.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    m_builder.UpdateGraphicsPipelineCreateInfo(pipeline);
    Format targets[TRANSFER_COLOR_SLOTS] = {};
    // Only slot 0 is written, which is why the generator below gets a target mask of 1.
    targets[0] = d.shaderFormat;
    ShaderGenerator::BlitImage generator(targets, s.shaderFormat, false, 1, 0);
    const ErrorCode result = generator.Build(m_device, m_builder.GetGraphicsPipelineCreateInfo(), program);
    return result != EC_SUCCESS || program == nullptr ? EC_OUT_OF_DEVICE_MEMORY : EC_SUCCESS;
}

// Fills the builder for one layer pair, source first and destination second, then records the job.
// The quad path emits a binning and a rendering job, while the Y'CbCr path only renders and leaves
// the sampling to its frame shader.
ErrorCode ConvertImageInternal::BuildImpl(ImageView& src, ImageView& dst)
{
    const TransferFormat& s = m_info.formatInfo.src;
    const bool quad = m_kind == CONVERSION_KIND_QUAD;
    m_builder.ConstructImageToImageInfo(src, s.shaderFormat, s.aspect, m_info.dstProtected, true, false);
    if (quad) {
        m_builder.ConstructVertexCoordsInfo(4, m_vertices);
        m_builder.ConstructTextureCoordsInfo(3, m_texcoords);
    } else {
        m_builder.UpdateConvertYuvImageInfo(m_yuvSampler);
    }
    const ErrorCode result =
        m_builder.ConstructRenderImageInfo(dst, m_info.renderRegion, m_info.needReadback, ClearValue{}, 1);
    if (result != EC_SUCCESS) {
        return result;
    }
    if (quad) {
        m_builder.SetOneBinEnableForRenderImageInfo();
    }
    if (m_program == nullptr) {
        return EC_TRANSFER_NO_POOL;
    }
    m_builder.SetNeedPatchComponentMapping(m_mappingFlag);
    if (quad) {
        return m_builder.BuildBinningAndRendering(*m_program);
    }
    m_builder.SetFrameShaderType(FRAME_SHADER_TYPE_PRE_FRAME);
    // The source window in normalised coordinates of the source level,
    // counted in clumps.
    const float width = static_cast<float>(m_info.srcRegion.width == 0 ? 1 : m_info.srcRegion.width);
    // An empty region counts as 1 in either direction, so the divisions below never divide by
    // zero.
    const float height = static_cast<float>(m_info.srcRegion.height == 0 ? 1 : m_info.srcRegion.height);
    // For a source 128 wide, an offset of 32 and an extent of 64 give an origin of 0.25 and a size
    // of 0.5. The order must match the shader's Window block.
    m_constants[0] = static_cast<float>(m_info.region.srcOffset.x) / width;
    m_constants[1] = static_cast<float>(m_info.region.srcOffset.y) / height;
    m_constants[2] = static_cast<float>(m_info.extent.width) / width;
    m_constants[3] = static_cast<float>(m_info.extent.height) / height;
    // The constants have to be complete before they are handed over, and the build call must come
    // last because it uses the settings made above.
    m_builder.SetShaderGeneratorBufInfo(m_constants);
    m_builder.SetPreFrameTexcoordMode(1);
    return m_builder.BuildRenderingWithFrameShader(*m_program, false);
}

}  // namespace TransferType
}  // namespace Core
