#include "umd/vulkan/transfer/buffer_image_copy.h"

#include <atomic>

#include "umd/utils/config/mdc.h"
#include "umd/utils/config/mdc_switches.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/resource/buffer.h"
#include "umd/vulkan/resource/buffer_view.h"
#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/resource/image_view.h"
#include "umd/vulkan/shader/program.h"
#include "umd/vulkan/transfer/image_copy.h"

namespace Core {

namespace {

constexpr uint32_t ASPECT_DEPTH = VK_IMAGE_ASPECT_DEPTH_BIT;
constexpr uint32_t ASPECT_STENCIL = VK_IMAGE_ASPECT_STENCIL_BIT;
constexpr uint32_t ASPECT_DEPTH_STENCIL = ASPECT_DEPTH | ASPECT_STENCIL;
constexpr uint32_t INT_TYPE_BITS = 2;
constexpr uint32_t VIEW_ALIGNMENT = 256;
constexpr uint32_t BITS_PER_BYTE = 8;
constexpr Format FORMAT_D32_SFLOAT = VK_FORMAT_D32_SFLOAT;
constexpr Format FORMAT_D32_SFLOAT_S8_UINT = VK_FORMAT_D32_SFLOAT_S8_UINT;
constexpr Format FORMAT_R32_UINT = VK_FORMAT_R32_UINT;
constexpr Format FORMAT_R8_UINT = VK_FORMAT_R8_UINT;

// The fragment stage, piece by piece: the header; the texture coordinate
// input unless a frame shader; the buffer and the parameters; the colour
// output unless the buffer holds depth; main with the texel index, the
// value and its store.
constexpr const char* HEADER =
    "#version 320 es\n"
    "precision highp int;\n"
    "precision highp float;\n";
constexpr const char* INPUT = "layout(location = 0) in highp vec2 texcoord;\n";
constexpr const char* SOURCE =
    "layout(set = 0, binding = 0) uniform %s %ssamplerBuffer source;\n"
    "layout(push_constant) uniform Parameters\n"
    "{\n"
    "   uint rowLength;\n"
    "   uint texelOffset;\n"
    "} parameters;\n";
constexpr const char* OUTPUT = "layout(location = 0) out %s %svec4 color;\n";
constexpr const char* MAIN_OPEN =
    "void main()\n"
    "{\n";
// A texture coordinate reaches the pixel centre: its integer part is the
// buffer texel of the pixel (of its middle channel for three channels).
constexpr const char* COORD = "   ivec2 p = ivec2(%s);\n";
// The GLES D32S8 layout keeps two words per texel: depth, then stencil.
constexpr const char* COORD_PACKED = "   ivec2 p = ivec2(int(%s.x) * 2, int(%s.y));\n";
constexpr const char* INDEX =
    "   int i = int(parameters.texelOffset) + p.y * int(parameters.rowLength) + p.x;\n"
    "   %svec4 value = %svec4(0);\n";
// Three one-channel texels make one texel; the coordinate lies on the
// middle one.
constexpr const char* VALUE_THREE =
    "   i -= p.x %% 3;\n"
    "   value = %svec4(texelFetch(source, i).x, texelFetch(source, i + 1).x, texelFetch(source, i + 2).x, 1);\n";
constexpr const char* VALUE = "   value = %svec4(texelFetch(source, i));\n";
constexpr const char* VALUE_PACKED_DEPTH = "   value = vec4(texelFetch(source, i));\n";
constexpr const char* VALUE_PACKED_STENCIL = "   value = uvec4(texelFetch(source, i + 1));\n";
constexpr const char* STORE_DEPTH = "   gl_FragDepth = float(value.x);\n";
constexpr const char* STORE_PACKED_STENCIL = "   color = %svec4(value.x, 0, 0, 0);\n";
constexpr const char* STORE = "   color = value;\n";
constexpr const char* MAIN_CLOSE = "}\n";

void Sync(CommandListPool& pool, uint32_t src, uint32_t dst)
{
    SyncManager::PipelineStageSync(pool, src, dst, false);
}

bool IsDepthStencil(Format format)
{
    return FormatQuery::IsDepthStencilFormat(format);
}

bool IsDepthData(Format format)
{
    return IsDepthStencil(format) && FormatQuery::HasDepthComponent(format);
}

// The one-channel texels of three-component formats count as texels.
bool IsTrisectionChannel(Format format)
{
    return FormatQuery::IsTrisection(format);
}

uint32_t BytesPerTexel(Format viewFormat)
{
    return FormatQuery::GetBitsPerClump(viewFormat, 0, false) / BITS_PER_BYTE;
}

bool IsValidRegion(const Image& image, const BufferImageCopy& region)
{
    return image.GetSamples() == 1 && region.imageExtent.width != 0 &&
           static_cast<uint32_t>(FormatQuery::GetViewFormat(image.GetOriginFormat())) != 0 &&
           (image.GetImageType() == VK_IMAGE_TYPE_1D || region.imageExtent.height != 0) &&
           CheckOffsetValidUsage(region.imageOffset) && CheckExtentValidUsage(region.imageExtent) &&
           region.bufferRowLength <= kMaxClearExtent && region.bufferImageHeight <= kMaxClearExtent;
}

}  // namespace

namespace ShaderGenerator {

const char* GetFragmentInput(bool frameShader)
{
    return frameShader ? "gl_FragCoord.xy" : "texcoord";
}

CopyBufferToImage::CopyBufferToImage(Format renderFormat, Format bufferFormat, bool frameShader, bool glesPackedD32S8)
    : ProgramBuilder(SHADER_TYPE_COPY_BUFFER_TO_IMAGE, 1, frameShader ? 1U : 0U, false),
      m_renderFormat(renderFormat), m_bufferFormat(bufferFormat), m_glesPackedD32S8(glesPackedD32S8)
{
    m_vertexInfo = {2, true};
    const Format formats[1] = {renderFormat};
    m_subpassInfo = IsDepthStencil(renderFormat) ? GetSubpassInfo(0, formats, 1, renderFormat, 0)
                                                 : GetSubpassInfo(m_activeMask, formats, 1, 0, 0);
}

ErrorCode CopyBufferToImage::BuildFragmentShader(SourceBuilderInternal<2048>& builder, uint32_t& bindingCount)
{
    builder.Reset();
    const char* const precision = UseHighp(m_bufferFormat) ? "highp" : "mediump";
    // A buffer read in another class than the target's is moved as raw
    // unsigned bits.
    const char* const type = GetIntType(m_bufferFormat) != GetIntType(m_renderFormat)
                                 ? "u"
                                 : GetIntTypeQualifier(m_bufferFormat);
    const bool depth = IsDepthData(m_bufferFormat);
    const char* const input = GetFragmentInput(IsFrameShader());
    builder.AppendRaw(HEADER);
    if (!IsFrameShader()) {
        builder.AppendRaw(INPUT);
    }
    builder.Append(SOURCE, precision, type);
    if (!depth) {
        builder.Append(OUTPUT, precision, type);
    }
    builder.AppendRaw(MAIN_OPEN);
    if (m_glesPackedD32S8) {
        builder.Append(COORD_PACKED, input, input);
    } else {
        builder.Append(COORD, input);
    }
    builder.Append(INDEX, type, type);
    if (IsTrisectionChannel(m_bufferFormat)) {
        builder.Append(VALUE_THREE, type);
    } else if (!m_glesPackedD32S8) {
        builder.Append(VALUE, type);
    } else if (m_bufferFormat == FORMAT_D32_SFLOAT) {
        builder.AppendRaw(VALUE_PACKED_DEPTH);
    } else if (m_bufferFormat == FORMAT_R32_UINT) {
        builder.AppendRaw(VALUE_PACKED_STENCIL);
    }
    if (depth) {
        builder.AppendRaw(STORE_DEPTH);
    } else if (m_glesPackedD32S8 && m_renderFormat == FORMAT_R8_UINT) {
        builder.Append(STORE_PACKED_STENCIL, type);
    } else {
        builder.AppendRaw(STORE);
    }
    builder.AppendRaw(MAIN_CLOSE);
    bindingCount = 1;
    return builder.IsFailed() ? EC_OUT_OF_HOST_MEMORY : EC_SUCCESS;
}

void CopyBufferToImage::AddHashComponents(ProgramKey& key, uint32_t& cursor)
{
    AddHashComponentForViewFormat(key, m_renderFormat, cursor);
    AddHashComponentForViewFormat(key, m_bufferFormat, cursor);
    AddHashComponent(key, INT_TYPE_BITS, GetIntType(m_bufferFormat), cursor);
    AddHashComponent(key, 1, UseHighp(m_bufferFormat) ? 1 : 0, cursor);
    AddHashComponent(key, 1, IsTrisectionChannel(m_bufferFormat) ? 1 : 0, cursor);
    AddHashComponent(key, 1, IsFrameShader() ? 1 : 0, cursor);
    AddHashComponent(key, 1, m_glesPackedD32S8 ? 1 : 0, cursor);
}

}  // namespace ShaderGenerator

namespace TransferType {

void AdjustRegionForCopyBufferToImage(BufferImageCopyTransferInfo& info, const Image& image)
{
    const uint32_t across = info.imageExtent.width * info.texelFactor;
    const uint32_t down = info.imageExtent.height;
    info.texRegion = {{0, 0, across - 1, down - 1}, across, down};
    const uint32_t mip = info.region.imageSubresource.mipLevel;
    AdjustRegionWidthAndHeight(image, mip, info.clumpDims, info.drawRange.width, info.drawRange.height);
    AdjustRange(info.drawRange.range, info.region.imageOffset, info.imageExtent, 1);
    AdjustPrerotationRange(image, info.drawRange, info.region.imageOffset, info.imageExtent,
                           image.GetPrerotationMask());
    info.renderRegion = info.drawRange;
    if (info.formatInfo.vrlcEnabled) {
        info.needReadback = IsNeedReadbackAndSetReadbackRegion(image, info.formatInfo.imageAspect, mip,
                                                               info.drawRange, info.renderRegion);
    }
}

template <typename Impl>
CopyBufferToImageCommon<Impl>::CopyBufferToImageCommon(const Device& device, HostMemAllocator& allocator,
                                                       CommandMemAllocator& memory, CommandListPool& pool)
    : m_device(device), m_allocator(allocator), m_memory(memory), m_pool(pool), m_apiMode(device.GetApiMode())
{
}

template <typename Impl>
ErrorCode CopyBufferToImageCommon<Impl>::Build(const Buffer& buffer, const Image& image, uint32_t regionCount,
                                               const BufferImageCopy* regions)
{
    return BuildRegions(
        TRANSFER_SYNC_RENDERING, regionCount, regions, [this](uint32_t from, uint32_t to) { Sync(m_pool, from, to); },
        [&image](const BufferImageCopy& region) { return IsValidRegion(image, region); },
        [&](const BufferImageCopy& region) { return BuildPerRegion(buffer, image, region, 0); });
}

template <typename Impl>
ErrorCode CopyBufferToImageCommon<Impl>::BuildWithGpu(const Image& image, const BufferImageCopy& region,
                                                      const Buffer& buffer, const ConvertExtraInfo& extra)
{
    return BuildPerRegion(buffer, image, region, extra.bufferFormat);
}

template <typename Impl>
uint32_t CopyBufferToImageCommon<Impl>::GetConvertMode(const Image& image, uint32_t mipLevel)
{
    return image.GetEnhanceInfo<bool>(ENHANCE_FLAG_VRLC_ENABLE, mipLevel, 0) ? 2 : 1;
}

// PLACEHOLDER (CPU pixel transfer): the copy through the pixel engine is
// not written yet; it records nothing and fails the recording (logged
// once), so a copy taken down this route is never reported as done.
template <typename Impl>
ErrorCode CopyBufferToImageCommon<Impl>::BuildWithCpu(const Device&, const Image&, const BufferImageCopy&,
                                                      const Buffer&, const ConvertExtraInfo&)
{
    static std::atomic_flag warned = ATOMIC_FLAG_INIT;
    if (!warned.test_and_set(std::memory_order_relaxed)) {
        KREL_LOG_WARN(LOG_MODULE_VK, "%s is not implemented yet.", "CopyBufferToImageWithCpu");
    }
    return EC_OUT_OF_HOST_MEMORY;
}

template <typename Impl>
ErrorCode CopyBufferToImageCommon<Impl>::BuildPerRegion(const Buffer& buffer, const Image& image,
                                                        const BufferImageCopy& region, Format bufferFormat)
{
    m_info = {};
    m_info.formatInfo.toImage = true;
    InitImageInfo(m_info, image, region);
    InitBufferInfo(m_info, buffer, region, bufferFormat, m_apiMode);
    AdjustRegionForCopyBufferToImage(m_info, image);
    BufferImageTransferFormatInfo& f = m_info.formatInfo;
    uint32_t aspects[2] = {region.imageSubresource.aspectMask, 0};
    uint32_t aspectCount = 1;
    if (aspects[0] == ASPECT_DEPTH_STENCIL && FormatQuery::IsSeparateStencil(f.imageFormat)) {
        aspects[0] = ASPECT_DEPTH;
        aspects[1] = ASPECT_STENCIL;
        aspectCount = 2;
    }
    const uint32_t mip = m_info.region.imageSubresource.mipLevel;
    const uint32_t baseLayer = m_info.region.imageSubresource.baseArrayLayer;
    const uint32_t layerCount = m_info.region.imageSubresource.layerCount;
    if (m_apiMode == ApiMode::GLES) {
        DisableCrc(image, mip, m_memory, m_pool);
    }
    const BufferImageTransferFormatInfo original = f;
    for (uint32_t pass = 0; pass < aspectCount; ++pass) {
        if (aspectCount == 2) {
            // Each pass starts from the sides' own formats.
            f = original;
            f.imageAspect = f.bufferAspect = aspects[pass];
        }
        AdjustFormatForBufferAndImage(f, m_info.needReadback, m_apiMode);
        if (Rirar::MdcIsFeatureOn(Rirar::kSwitchTransferCopyBufferToImageWithCpu.name, false) && !f.vrlcEnabled &&
            !IsDepthStencil(f.imageFormat)) {
            const uint32_t bytes = BytesPerTexel(f.bufferFormat);
            BufferImageCopy packed = m_info.region;
            packed.bufferRowLength = m_info.imageExtent.width * bytes;
            packed.bufferImageHeight = m_info.imageExtent.height;
            return BuildWithCpu(m_device, image, packed, buffer, ConvertExtraInfo{f.bufferFormat, 0, 0, 0, 0});
        }
        m_info.drawMode = IsImageWholeRegion(m_info.drawRange) && !FormatQuery::IsTrisection(f.bufferFormat) &&
                                  !IsDepthStencil(f.bufferFormat)
                              ? BUFFER_IMAGE_DRAW_FRAME_SHADER
                              : BUFFER_IMAGE_DRAW_BINNING_RENDERING;
        if (f.needDecompress) {
            Sync(m_pool, TRANSFER_SYNC_RENDERING, TRANSFER_SYNC_RENDERING);
            DecompressImage decompress(m_device, m_allocator, m_memory, m_pool, 0);
            const ErrorCode result = decompress.Build(image, mip, baseLayer, layerCount);
            if (result != EC_SUCCESS) {
                return result;
            }
        }
        if (m_info.needReadback || f.needDecompress) {
            Sync(m_pool, TRANSFER_SYNC_RENDERING, TRANSFER_SYNC_RENDERING);
        }
        const uint32_t bytes = BytesPerTexel(f.bufferViewFormat);
        const uint32_t layerPitch = m_info.bufferExtent.width * m_info.bufferExtent.height * bytes;
        Buffer& source = const_cast<Buffer&>(buffer);
        for (uint32_t i = 0; i < layerCount; ++i) {
            const uint64_t address = buffer.GetAddress() + region.bufferOffset + static_cast<uint64_t>(i) * layerPitch;
            const uint64_t end = buffer.GetAddress() + buffer.GetSize();
            // A layer starting past the buffer's end has nothing to read: a
            // view up to the end would wrap round and reach any memory.
            if (address >= end) {
                KREL_LOG_ERROR(LOG_MODULE_VK, "CopyBufferToImage: layer %u starts past the buffer's end.", i);
                break;
            }
            const uint64_t viewBase = address & ~static_cast<uint64_t>(VIEW_ALIGNMENT - 1);
            const auto lead = static_cast<uint32_t>(address - viewBase);
            m_info.texelOffset = bytes == 0 ? 0 : lead / bytes;
            BufferView bufferView(m_device.GetApiMode());
            ErrorCode result = ConfigBufferView(source, bufferView, viewBase, end - viewBase, f.bufferViewFormat);
            if (result != EC_SUCCESS) {
                return result;
            }
            ImageView imageView(m_apiMode);
            const VkImageSubresourceRange range = {f.imageAspect, mip, 1, baseLayer + i, 1};
            result = ConfigImageView(image, range, imageView, m_allocator, f.imageViewFormat);
            if (result == EC_SUCCESS) {
                result = GetImpl().BuildImpl(bufferView, imageView);
            }
            if (result != EC_SUCCESS) {
                return result;
            }
        }
    }
    return EC_SUCCESS;
}

template class CopyBufferToImageCommon<CopyBufferToImageInternal>;

CopyBufferToImageInternal::CopyBufferToImageInternal(const Device& device, HostMemAllocator& allocator,
                                                     CommandMemAllocator& memory, CommandListPool& pool)
    : CopyBufferToImageCommon(device, allocator, memory, pool), m_builder(device, allocator, memory, pool, "", 0)
{
}

void CopyBufferToImageInternal::SetShaderGeneratorBufInfo()
{
    m_params[0] = m_info.bufferExtent.width;
    m_params[1] = m_info.texelOffset;
    m_builder.SetShaderGeneratorBufInfo(m_params);
}

// Pre-rotation does not move a transfer's texels: the rotation leaves the
// coordinates as they are.
void CopyBufferToImageInternal::ConstructTransferBuilderInfo(BufferView& bufferView, FrameShaderType frameShader,
                                                             uint32_t)
{
    m_builder.ConstructBufferToImageInfo(bufferView, m_info.formatInfo.packedDepthStencil, m_info.isProtected,
                                         frameShader);
    SetShaderGeneratorBufInfo();
    if (m_info.drawMode == BUFFER_IMAGE_DRAW_BINNING_RENDERING) {
        m_builder.ConstructVertexCoordsInfo(m_info.drawRange.range, 4);
        m_builder.ConstructTextureCoordsInfo(m_info.texRegion.range, 2, 0.0F);
    }
}

ErrorCode CopyBufferToImageInternal::ConstructRenderImageInfo(ImageView& imageView)
{
    const ErrorCode result =
        m_builder.ConstructRenderImageInfo(imageView, m_info.renderRegion, m_info.needReadback, ClearValue{}, 1);
    if (result != EC_SUCCESS) {
        return result;
    }
    if (m_info.drawMode == BUFFER_IMAGE_DRAW_BINNING_RENDERING) {
        m_builder.SetOneBinEnableForRenderImageInfo();
    }
    if (m_info.formatInfo.fakeFormat) {
        m_builder.SetFakeFormatForRenderImageInfo(m_info.formatInfo.imageShaderFormat);
    }
    return EC_SUCCESS;
}

ErrorCode CopyBufferToImageInternal::GetProgram(const Program*& program)
{
    const BufferImageTransferFormatInfo& f = m_info.formatInfo;
    TransferPipelineInfo pipeline;
    pipeline.texCoordComponents = 2;
    pipeline.sampleCount = 1;
    pipeline.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    if (f.writeMask != 0) {
        pipeline.colorWriteMasks[0] = f.writeMask;
        pipeline.colorAttachmentCount = 1;
    }
    pipeline.depthEnable = IsDepthStencil(f.imageShaderFormat);
    pipeline.srgbWrite = true;
    m_builder.UpdateGraphicsPipelineCreateInfo(pipeline);
    ShaderGenerator::CopyBufferToImage generator(f.imageShaderFormat, f.bufferShaderFormat,
                                                 m_info.drawMode != BUFFER_IMAGE_DRAW_BINNING_RENDERING,
                                                 m_apiMode == ApiMode::GLES &&
                                                     f.imageFormat == FORMAT_D32_SFLOAT_S8_UINT);
    program = nullptr;
    const ErrorCode result = generator.Build(m_device, m_builder.GetGraphicsPipelineCreateInfo(), program);
    return result != EC_SUCCESS || program == nullptr ? EC_OUT_OF_DEVICE_MEMORY : EC_SUCCESS;
}

ErrorCode CopyBufferToImageInternal::BuildImpl(BufferView& bufferView, ImageView& imageView)
{
    const bool frameShader = m_info.drawMode == BUFFER_IMAGE_DRAW_FRAME_SHADER;
    ConstructTransferBuilderInfo(bufferView, frameShader ? FRAME_SHADER_TYPE_PRE_FRAME : FRAME_SHADER_TYPE_NONE,
                                 imageView.GetImage()->GetPrerotationMask());
    const ErrorCode result = ConstructRenderImageInfo(imageView);
    if (result != EC_SUCCESS) {
        return result;
    }
    const Program* program = nullptr;
    if (GetProgram(program) != EC_SUCCESS) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    if (frameShader) {
        return m_builder.BuildRenderingWithFrameShader(*program, false);
    }
    return m_builder.BuildBinningAndRendering(*program);
}

}  // namespace TransferType
}  // namespace Core
