/*
 * Records copies between buffers and images, as GPU draws or as a CPU copy. An upload fetches from
 * a texel buffer view while rendering into the image; a readback fetches from the image while
 * rendering into the buffer's bytes, wrapped in a temporary linear image. In each direction
 * BuildPerRegion fills m_info for one region, settles the formats and walks the layers, and
 * BuildImpl turns m_info into parameters, coordinates, render target and program, then records the
 * draw. The steps share m_info and overwrite it per region and layer, so their order matters.
 */
#include "umd/vulkan/transfer/buffer_image_copy.h"

#include <algorithm>

#include "umd/utils/config/mdc.h"
#include "umd/utils/config/mdc_switches.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/transfer/buffer_image_cpu.h"
#include "umd/vulkan/transfer/transfer_sync.h"
#include "umd/vulkan/resource/buffer.h"
#include "umd/vulkan/resource/buffer_view.h"
#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/resource/image_view.h"
#include "umd/vulkan/shader/program.h"
#include "umd/vulkan/transfer/image_copy.h"
#include "umd/vulkan/transfer/transfer_device_data.h"

namespace Core {

namespace {

constexpr uint32_t ASPECT_DEPTH = VK_IMAGE_ASPECT_DEPTH_BIT;
constexpr uint32_t ASPECT_STENCIL = VK_IMAGE_ASPECT_STENCIL_BIT;
constexpr uint32_t ASPECT_DEPTH_STENCIL = ASPECT_DEPTH | ASPECT_STENCIL;
// Width of the integer class field in both program keys; the value of GetIntType has to fit in it.
constexpr uint32_t INT_TYPE_BITS = 2;
// Buffer views start at a multiple of this many bytes. BuildPerRegion rounds a layer's address
// down to it and hands the remainder to the shader as texelOffset.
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
// The two uints are filled by position from m_params[0] and m_params[1] in
// CopyBufferToImageInternal::SetShaderGeneratorBufInfo, so both places must change together. The
// second %s is the sampler prefix, such as "u" for usamplerBuffer.
constexpr const char* SOURCE =
    "layout(set = 0, binding = 0) uniform %s %ssamplerBuffer source;\n"
    "layout(push_constant) uniform Parameters\n"
    "{\n"
    "   uint rowLength;\n"
    "   uint texelOffset;\n"
    "} parameters;\n";
// Used by both directions. It is left out when the shader writes gl_FragDepth, as a depth target
// has no colour output to declare.
constexpr const char* OUTPUT = "layout(location = 0) out %s %svec4 color;\n";
constexpr const char* MAIN_OPEN =
    "void main()\n"
    "{\n";
// A texture coordinate reaches the pixel centre: its integer part is the
// buffer texel of the pixel (of its middle channel for three channels).
constexpr const char* COORD = "   ivec2 p = ivec2(%s);\n";
// The GLES D32S8 layout keeps two words per texel: depth, then stencil.
// The texture range already counts both words of a texel, so the
// coordinate lies on the texel's second word: its first word is the even
// one below.
constexpr const char* COORD_PACKED = "   ivec2 p = ivec2(int(%s.x) / 2 * 2, int(%s.y));\n";
// With texelOffset 13, rowLength 100 and p = (5, 2) the index is 13 + 2 * 100 + 5 = 218. The value
// starts at zero, so it is defined even when no later piece assigns it.
constexpr const char* INDEX =
    "   int i = int(parameters.texelOffset) + p.y * int(parameters.rowLength) + p.x;\n"
    "   %svec4 value = %svec4(0);\n";
// Three one-channel texels make one texel; the coordinate lies on the
// middle one.
constexpr const char* VALUE_THREE =
    "   i -= p.x %% 3;\n"
    "   value = %svec4(texelFetch(source, i).x, texelFetch(source, i + 1).x, texelFetch(source, i + 2).x, 1);\n";
constexpr const char* VALUE = "   value = %svec4(texelFetch(source, i));\n";
// For a packed texel COORD_PACKED has made p.x even, so i is the depth word and i + 1 the stencil
// word. Pixel 4 has its centre at coordinate 9, and 9 / 2 * 2 = 8: depth is fetched at word 8 and
// stencil at word 9 of the row.
constexpr const char* VALUE_PACKED_DEPTH = "   value = vec4(texelFetch(source, i));\n";
constexpr const char* VALUE_PACKED_STENCIL = "   value = uvec4(texelFetch(source, i + 1));\n";
constexpr const char* STORE_DEPTH = "   gl_FragDepth = float(value.x);\n";
constexpr const char* STORE_PACKED_STENCIL = "   color = %svec4(value.x, 0, 0, 0);\n";
constexpr const char* STORE = "   color = value;\n";
constexpr const char* MAIN_CLOSE = "}\n";

// Chooses between gl_FragDepth and a colour output. A stencil-only format has no depth component,
// so its values travel through the colour output.
bool IsDepthData(Format format)
{
    return IsTransferDepthStencil(format) && FormatQuery::HasDepthComponent(format);
}

// The one-channel texels of three-component formats count as texels.
bool IsTrisectionChannel(Format format)
{
    return FormatQuery::IsTrisection(format);
}

// Gives 0 for a format without a size of at least one byte. The callers deal with that before they
// divide: the upload then uses texel offset 0, and the readback fails the region.
uint32_t BytesPerTexel(Format viewFormat)
{
    return FormatQuery::GetBitsPerClump(viewFormat, 0, false) / BITS_PER_BYTE;
}

// The test Build applies to upload regions. A height of zero passes only for 1D images, and a row
// length or image height of zero passes for all. The upper limit on both keeps the sizes derived
// from them within the range the draws can address.
bool IsValidRegion(const Image& image, const BufferImageCopy& region)
{
    return image.GetSamples() == 1 && region.imageExtent.width != 0 &&
           static_cast<uint32_t>(FormatQuery::GetViewFormat(image.GetOriginFormat())) != 0 &&
           (image.GetImageType() == VK_IMAGE_TYPE_1D || region.imageExtent.height != 0) &&
           CheckOffsetValidUsage(region.imageOffset) && CheckExtentValidUsage(region.imageExtent) &&
           region.bufferRowLength <= kMaxClearExtent && region.bufferImageHeight <= kMaxClearExtent;
}

// An image-to-buffer region: the sample count is not checked in this
// direction (a multisampled source reads sample 0).
bool IsValidReadRegion(const BufferImageCopy& region)
{
    return CheckOffsetValidUsage(region.imageOffset) && CheckExtentValidUsage(region.imageExtent) &&
           region.bufferRowLength <= kMaxClearExtent && region.bufferImageHeight <= kMaxClearExtent;
}

// Bytes. A readback layer whose row pitch or start is not a multiple of this cannot be bound as a
// linear image directly and goes through SplitLayer, which lays rows of its own over the same
// bytes.
constexpr uint32_t ROW_ALIGNMENT = 512;
constexpr uint32_t IMAGE_FLAG_MUTABLE = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
constexpr uint32_t IMAGE_FLAG_PROTECTED = VK_IMAGE_CREATE_PROTECTED_BIT;

// The image-to-buffer fragment stage: the header and the texture
// coordinate; the source layer; the colour output unless depth; the
// parameters; main with the source texel, its value and its store.
constexpr const char* READ_SOURCE = "layout(set = 0, binding = 0) uniform %s %ssampler2D%s source;\n";
// Eight uints filled by position from m_params[0] to m_params[7] in
// CopyImageToBufferInternal::SetShaderGeneratorBufInfo. A field moved here without moving its
// index there feeds the shader the wrong number. Only the unaligned text reads them.
constexpr const char* READ_PARAMETERS =
    "layout(push_constant) uniform Parameters\n"
    "{\n"
    "   uint width;\n"
    "   uint height;\n"
    "   uint x0;\n"
    "   uint y0;\n"
    "   uint texelOffset;\n"
    "   uint rowLength;\n"
    "   uint rowWidth;\n"
    "   uint rowOffset;\n"
    "} parameters;\n";
// Aligned: the coordinate runs over the source texels (over their
// channels for three components).
constexpr const char* READ_COORD_ALIGNED = "   int c = int(%s.x);\n   ivec2 p = ivec2(c, int(%s.y));\n";
// With three components a fragment writes one channel, so c counts channels: c = 7 reads texel 7 /
// 3 = 2 and, in READ_FETCH_THREE, channel 7 % 3 = 1.
constexpr const char* READ_ALIGNED_THREE = "   p.x = c / 3;\n";
// Unaligned: the fragment's place in the layer's texels, then its place
// in the region's rows.  Places in the gaps between rows keep the bytes
// the tiles reloaded.
constexpr const char* READ_COORD_UNALIGNED =
    "   int l = (int(parameters.rowOffset) + int(%s.y)) * int(parameters.rowWidth) + int(%s.x) -\n"
    "           int(parameters.texelOffset);\n"
    "   int u = l %% int(parameters.rowLength);\n"
    "   int v = l / int(parameters.rowLength);\n";
// l is negative for places before the layer's first texel, u is past the width in the gap at the
// end of a row, and v is past the height after the last row. Discarding leaves the bytes there as
// they were. Here u counts channels, hence the factor 3 on the width and the division to reach the
// source texel.
constexpr const char* READ_UNALIGNED_THREE =
    "   int c = u;\n"
    "   if (l < 0 || u >= int(parameters.width) * 3 || v >= int(parameters.height)) discard;\n"
    "   ivec2 p = ivec2(int(parameters.x0) + u / 3, int(parameters.y0) + v);\n";
constexpr const char* READ_UNALIGNED =
    "   int c = u;\n"
    "   if (l < 0 || u >= int(parameters.width) || v >= int(parameters.height)) discard;\n"
    "   ivec2 p = ivec2(int(parameters.x0) + u, int(parameters.y0) + v);\n";
constexpr const char* READ_FETCH_THREE = "   color = %svec4(texelFetch(source, p, 0)[c %% 3], 0, 0, 0);\n";
constexpr const char* READ_FETCH_DEPTH = "   gl_FragDepth = float(texelFetch(source, p, 0).x);\n";
constexpr const char* READ_FETCH = "   color = %svec4(texelFetch(source, p, 0));\n";

}  // namespace

namespace ShaderGenerator {

// A frame shader runs without the copy's own vertices, so no texcoord reaches it and the pixel
// position serves instead. That equals the buffer texel only when one pixel matches one texel and
// the draw starts at the image's origin, which is why BuildPerRegion limits the frame shader to
// such copies.
const char* GetFragmentInput(bool frameShader)
{
    return frameShader ? "gl_FragCoord.xy" : "texcoord";
}

// The subpass is described from the render format, the image side, because the upload draws into
// the image. The base class also learns whether this is a frame shader, and IsFrameShader later
// steers the text and the key.
CopyBufferToImage::CopyBufferToImage(Format renderFormat, Format bufferFormat, bool frameShader, bool glesPackedD32S8)
    : ProgramBuilder(SHADER_TYPE_COPY_BUFFER_TO_IMAGE, 1, frameShader ? 1U : 0U, false),
      m_renderFormat(renderFormat), m_bufferFormat(bufferFormat), m_glesPackedD32S8(glesPackedD32S8)
{
    m_vertexInfo = {2, true};
    m_subpassInfo = SingleTargetSubpass(m_activeMask, renderFormat);
}

// Puts the stage together from the pieces above. The choices are the buffer's precision and
// integer class, depth or colour output, plain, three-channel or packed texels, and the source of
// the coordinate. Append failures are not checked one by one: the builder remembers them, and a
// single test at the end turns them into EC_OUT_OF_HOST_MEMORY.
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
    // Pixel 4 of a three-component image has its centre at buffer coordinate 13.5, so p.x is 13,
    // the middle channel. VALUE_THREE subtracts 13 % 3 = 1 and fetches texels 12, 13 and 14 of the
    // row, with 1 as the fourth component.
    if (IsTrisectionChannel(m_bufferFormat)) {
        builder.Append(VALUE_THREE, type);
    } else if (!m_glesPackedD32S8) {
        // The packed layout needs one of two fixed fetches instead, chosen by the buffer's format:
        // float for the depth word, unsigned for the stencil word. The vector types in those two
        // pieces are written out, so they must agree with the prefix chosen above.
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
    // The texel buffer is the one descriptor binding; push constants take none.
    bindingCount = 1;
    return builder.IsFailed() ? EC_OUT_OF_HOST_MEMORY : EC_SUCCESS;
}

// Each component stands for something that changes the text or the target, so that two different
// shaders do not share a key. A new branch in BuildFragmentShader needs a component here too,
// unless it follows from one already added. The integer class of the render format needs no
// component of its own, since its view format is in the key.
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

// The roles are swapped against the upload: the buffer's format is the render format, because the
// draw writes the buffer's rows.
CopyImageToBuffer::CopyImageToBuffer(Format bufferFormat, Format imageFormat, bool aligned, uint32_t samples)
    : ProgramBuilder(SHADER_TYPE_COPY_IMAGE_TO_BUFFER, 1, 0, false),
      m_bufferFormat(bufferFormat), m_imageFormat(imageFormat), m_aligned(aligned), m_samples(samples)
{
    m_vertexInfo = {2, true};
    m_subpassInfo = SingleTargetSubpass(m_activeMask, bufferFormat);
}

// Same scheme as the upload, with a 2D sampler for the source. The aligned variant gets source
// coordinates straight from the interpolated input; the unaligned one gets its place in
// SplitLayer's rows and works out the source texel from the parameters.
ErrorCode CopyImageToBuffer::BuildFragmentShader(SourceBuilderInternal<2048>& builder, uint32_t& bindingCount)
{
    builder.Reset();
    const char* const precision = UseHighp(m_imageFormat) ? "highp" : "mediump";
    // A source read in another class than the buffer's is moved as raw
    // unsigned bits.
    const char* const type = GetIntType(m_imageFormat) != GetIntType(m_bufferFormat)
                                 ? "u"
                                 : GetIntTypeQualifier(m_imageFormat);
    // Depth is written as depth only into a depth target: a depth source
    // read into colour rows leaves its value in the colour output.
    const bool depth = IsDepthData(m_bufferFormat);
    const bool three = IsTrisectionChannel(m_imageFormat);
    const char* const input = GetFragmentInput(false);
    builder.AppendRaw(HEADER);
    builder.AppendRaw(INPUT);
    builder.Append(READ_SOURCE, precision, type, m_samples >= 2 ? "MS" : "");
    if (!depth) {
        builder.Append(OUTPUT, precision, type);
    }
    builder.AppendRaw(READ_PARAMETERS);
    builder.AppendRaw(MAIN_OPEN);
    if (m_aligned) {
        builder.Append(READ_COORD_ALIGNED, input, input);
        if (three) {
            builder.AppendRaw(READ_ALIGNED_THREE);
        }
    } else {
        // Take rowWidth 128, texelOffset 13, rowLength 100 and rowOffset 0. The fragment at (20,
        // 1) gets l = 1 * 128 + 20 - 13 = 135, so u = 35 and v = 1: the 36th texel of the region's
        // second row. In the first row x = 12 gives l = -1 and is discarded.
        builder.Append(READ_COORD_UNALIGNED, input, input);
        builder.AppendRaw(three ? READ_UNALIGNED_THREE : READ_UNALIGNED);
    }
    // Three components are tested before depth: such a source always yields one channel per
    // fragment.
    if (three) {
        builder.Append(READ_FETCH_THREE, type);
    } else if (depth) {
        builder.AppendRaw(READ_FETCH_DEPTH);
    } else {
        builder.Append(READ_FETCH, type);
    }
    builder.AppendRaw(MAIN_CLOSE);
    bindingCount = 1;
    return builder.IsFailed() ? EC_OUT_OF_HOST_MEMORY : EC_SUCCESS;
}

// The image's format itself is not added. It shapes the text only through its precision, its
// three-component layout and its integer class, so formats that agree in these share a program.
// Likewise 4 and 8 samples share one, because the text differs only between multisampled and not.
void CopyImageToBuffer::AddHashComponents(ProgramKey& key, uint32_t& cursor)
{
    AddHashComponentForViewFormat(key, m_bufferFormat, cursor);
    AddHashComponent(key, 1, UseHighp(m_imageFormat) ? 1 : 0, cursor);
    AddHashComponent(key, 1, IsTrisectionChannel(m_imageFormat) ? 1 : 0, cursor);
    AddHashComponent(key, INT_TYPE_BITS, GetIntType(m_imageFormat), cursor);
    AddHashComponent(key, 1, m_aligned ? 1 : 0, cursor);
    AddHashComponent(key, 1, m_samples >= 2 ? 1 : 0, cursor);
}

}  // namespace ShaderGenerator

namespace TransferType {

// Derives the rectangles of an upload from what InitImageInfo and InitBufferInfo left in info, so
// it runs after both. texRegion is in buffer texels and drawRange in image pixels; drawing one
// with the other as its texture coordinates does the mapping. Ends of ranges are inclusive: 10
// pixels with texelFactor 3 give across = 30 and the range 0 to 29.
void AdjustRegionForCopyBufferToImage(BufferImageCopyTransferInfo& info, const Image& image)
{
    const uint32_t across = info.imageExtent.width * info.texelFactor;
    const uint32_t down = info.imageExtent.height;
    info.texRegion = {{0, 0, across - 1, down - 1}, across, down};
    const uint32_t mip = info.region.imageSubresource.mipLevel;
    // The size of the mip comes first, then the rectangle inside it, then pre-rotation. Only the
    // image side is rotated; texRegion keeps the order of the buffer's rows.
    AdjustRegionWidthAndHeight(image, mip, info.clumpDims, info.drawRange.width, info.drawRange.height);
    AdjustRange(info.drawRange.range, info.region.imageOffset, info.imageExtent, 1);
    AdjustPrerotationRange(image, info.drawRange, info.region.imageOffset, info.imageExtent,
                           image.GetPrerotationMask());
    // Copied only once drawRange is final. For VRLC images the readback helper may then set a
    // render region that differs from the drawn pixels, and needReadback asks for the old contents
    // to be loaded first.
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

// Leaves the loop over the regions to BuildRegions and supplies the barrier, the validity test and
// the work for one region. Format 0 means the caller names no buffer format, unlike BuildWithGpu.
template <typename Impl>
ErrorCode CopyBufferToImageCommon<Impl>::Build(const Buffer& buffer, const Image& image, uint32_t regionCount,
                                               const BufferImageCopy* regions)
{
    return BuildRegions(
        SYNC_CHANNEL_RENDERING, regionCount, regions,
        [this](uint32_t from, uint32_t to) { TransferSync(m_pool, from, to); },
        [&image](const BufferImageCopy& region) { return IsValidRegion(image, region); },
        [&](const BufferImageCopy& region) { return BuildPerRegion(buffer, image, region, 0); });
}

// Takes a single region with an explicit buffer format. It goes straight to BuildPerRegion,
// without the IsValidRegion test and the barriers of Build, so the caller has to see to both.
template <typename Impl>
ErrorCode CopyBufferToImageCommon<Impl>::BuildWithGpu(const Image& image, const BufferImageCopy& region,
                                                      const Buffer& buffer, const ConvertExtraInfo& extra)
{
    return BuildPerRegion(buffer, image, region, extra.bufferFormat);
}

// The answer holds for one mip level, as VRLC can be on for some levels and off for others.
template <typename Impl>
uint32_t CopyBufferToImageCommon<Impl>::GetConvertMode(const Image& image, uint32_t mipLevel)
{
    return image.GetEnhanceInfo<bool>(ENHANCE_FLAG_VRLC_ENABLE, mipLevel, 0) ? 2 : 1;
}

template <typename Impl>
ErrorCode CopyBufferToImageCommon<Impl>::BuildWithCpu(const Device& device, const Image& image,
                                                      const BufferImageCopy& region, const Buffer& buffer,
                                                      const ConvertExtraInfo& extra)
{
    // Maps the buffer for the length of this call; data must stay in scope until the copy below
    // has returned, since the copy works on its pointer.
    MappedBufferRange data;
    const ErrorCode result = data.Map(buffer);
    if (result != EC_SUCCESS) {
        return result;
    }
    // A buffer that maps to nothing is a failed map, in either direction.
    if (data.Data() == nullptr) {
        return EC_MEMORY_MAP_FAILED;
    }
    // The rows the region reads must lie inside the buffer: the engine
    // reads them directly.
    const uint64_t needed =
        BufferBytesOfRegion(image, region, extra, region.bufferRowLength, BufferSlicePitch(region, extra));
    if (needed > data.Size()) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "CopyBufferToImage on the CPU reads %llu bytes of a buffer of %llu.",
                       static_cast<unsigned long long>(needed), static_cast<unsigned long long>(data.Size()));
    }
    // Hands over the start of the mapped buffer. The region's own bufferOffset is still to be
    // applied, which is why region is passed on unchanged.
    return BuildWithCpu(device, image, region, data.Data(), extra, nullptr);
}

template <typename Impl>
ErrorCode CopyBufferToImageCommon<Impl>::BuildWithCpu(const Device&, const Image& image,
                                                      const BufferImageCopy& region, const unsigned char* data,
                                                      const ConvertExtraInfo& extra, CommandMemAllocator* allocator)
{
    // No memory to read from is reported with the transfer's own code, apart from the map failures
    // of the overload above.
    if (data == nullptr) {
        return EC_TRANSFER_NO_POOL;
    }
    uint32_t aspects[2] = {region.imageSubresource.aspectMask, 0};
    uint32_t aspectCount = 1;
    // Depth and stencil together are copied in two passes only when the image keeps stencil in a
    // plane of its own. An interleaved format stays one pass with both aspect bits. The first
    // failing pass ends the copy, so stencil is not tried after depth has failed.
    if (aspects[0] == ASPECT_DEPTH_STENCIL && FormatQuery::IsSeparateStencil(image.GetOriginFormat())) {
        aspects[0] = ASPECT_DEPTH;
        aspects[1] = ASPECT_STENCIL;
        aspectCount = 2;
    }
    for (uint32_t pass = 0; pass < aspectCount; ++pass) {
        const ErrorCode result = CopyBufferToImageOnCpu(image, region, aspects[pass], data, extra, allocator);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    return EC_SUCCESS;
}

// Records one upload region: gather the image and buffer facts, derive the rectangles, then for
// each aspect settle the formats, pick the route and draw each layer. Errors return at once, and
// whatever was recorded for earlier layers stays recorded.
template <typename Impl>
ErrorCode CopyBufferToImageCommon<Impl>::BuildPerRegion(const Buffer& buffer, const Image& image,
                                                        const BufferImageCopy& region, Format bufferFormat)
{
    // Clears what the previous region left behind, such as readback and view formats. The
    // direction is set after the reset, which would otherwise wipe it.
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
    // Taken before AdjustFormatForBufferAndImage changes f. Without the copy the stencil pass
    // would start from the view formats chosen for depth.
    const BufferImageTransferFormatInfo original = f;
    for (uint32_t pass = 0; pass < aspectCount; ++pass) {
        if (aspectCount == 2) {
            // Each pass starts from the sides' own formats.
            f = original;
            f.imageAspect = f.bufferAspect = aspects[pass];
        }
        AdjustFormatForBufferAndImage(f, m_info.needReadback, m_apiMode);
        // This route covers the whole region with all its layers, hence the return from inside the
        // loop. VRLC images and depth or stencil formats stay on the GPU even with the switch on.
        if (Rirar::MdcIsSwitchOn(Rirar::kSwitchTransferCopyBufferToImageWithCpu) && !f.vrlcEnabled &&
            !IsTransferDepthStencil(f.imageFormat)) {
            // The caller's row length and image height stand: the rows are
            // read at their real pitch, as the GPU route reads them.
            const Format rows = CpuAspectFormat(f.bufferFormat, aspects[pass]);
            return BuildWithCpu(m_device, image, PackBufferRowsInBytes(region, rows), buffer,
                                ConvertExtraInfo{rows, 0, 0, 0, 0});
        }
        // The frame shader takes its coordinate from the pixel position, so it fits only a draw
        // over the whole image with one buffer texel per pixel. Three-component data needs
        // coordinates that run three times as fast, and it goes through binning together with
        // depth, stencil and partial copies.
        m_info.drawMode = IsImageWholeRegion(m_info.drawRange) && !FormatQuery::IsTrisection(f.bufferFormat) &&
                                  !IsTransferDepthStencil(f.bufferFormat)
                              ? BUFFER_IMAGE_DRAW_FRAME_SHADER
                              : BUFFER_IMAGE_DRAW_BINNING_RENDERING;
        // The barrier in front lets earlier rendering to the image finish before it is
        // decompressed. The one after it, shared with the readback case, makes the draw see the
        // result.
        if (f.needDecompress) {
            TransferSync(m_pool, SYNC_CHANNEL_RENDERING, SYNC_CHANNEL_RENDERING);
            DecompressImage decompress(m_device, m_allocator, m_memory, m_pool, 0);
            const ErrorCode result = decompress.Build(image, mip, baseLayer, layerCount);
            if (result != EC_SUCCESS) {
                return result;
            }
        }
        if (m_info.needReadback || f.needDecompress) {
            TransferSync(m_pool, SYNC_CHANNEL_RENDERING, SYNC_CHANNEL_RENDERING);
        }
        const uint32_t bytes = BytesPerTexel(f.bufferViewFormat);
        // A layer of 4 GiB or more is a valid region: the pitch and every
        // offset from it are counted in 64 bits.
        const uint64_t layerPitch = static_cast<uint64_t>(m_info.bufferExtent.width) * m_info.bufferExtent.height * bytes;
        // One past the buffer's last byte. Each view below runs from its aligned base up to here,
        // not just to the end of its layer.
        const uint64_t end = buffer.GetAddress() + buffer.GetSize();
        // A layer starting past the buffer's end has nothing to read (a view
        // up to the end would wrap round and reach any memory): the buffer
        // cannot hold the region, and the recording fails before any layer
        // of it is built.
        if (layerCount > 0) {
            // Layer starts only grow, so testing the last one covers them all. With bufferOffset
            // 0, a pitch of 4096 and 3 layers the last starts at 8192, and a buffer of exactly
            // 8192 bytes is refused. Testing bufferOffset by itself first also decides which layer
            // the message names.
            const uint64_t last = buffer.GetAddress() + region.bufferOffset + (layerCount - 1ULL) * layerPitch;
            if (region.bufferOffset >= buffer.GetSize() || last >= end) {
                return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_VK,
                               "CopyBufferToImage: layer %u starts past the buffer's end.",
                               region.bufferOffset >= buffer.GetSize() ? 0U : layerCount - 1);
            }
        }
        Buffer& source = const_cast<Buffer&>(buffer);
        for (uint32_t i = 0; i < layerCount; ++i) {
            const uint64_t address = buffer.GetAddress() + region.bufferOffset + i * layerPitch;
            // For address 0x1234 the view starts at 0x1200 and lead is 0x34, or 52 bytes. With
            // 4-byte texels that makes texelOffset 13, which the shader adds to every index.
            const uint64_t viewBase = address & ~static_cast<uint64_t>(VIEW_ALIGNMENT - 1);
            const auto lead = static_cast<uint32_t>(address - viewBase);
            m_info.texelOffset = bytes == 0 ? 0 : lead / bytes;
            BufferView bufferView(m_device.GetApiMode());
            ErrorCode result = ConfigBufferView(source, bufferView, viewBase, end - viewBase, f.bufferViewFormat);
            if (result != EC_SUCCESS) {
                return result;
            }
            ImageView imageView(m_apiMode);
            // One mip level and one array layer per view, so each layer of the region gets a draw
            // of its own.
            const VkImageSubresourceRange range = {f.imageAspect, mip, 1, baseLayer + i, 1};
            result = ConfigImageView(image, range, imageView, m_allocator, f.imageViewFormat);
            if (result == EC_SUCCESS) {
                // Static dispatch to the derived class. It reads texelOffset and drawMode from
                // m_info, so both must be set before this call.
                result = GetImpl().BuildImpl(bufferView, imageView);
            }
            if (result != EC_SUCCESS) {
                return result;
            }
        }
    }
    return EC_SUCCESS;
}

// The template bodies are in this source file, so the members other files link against have to be
// instantiated here. A second Impl would need a line of its own.
template class CopyBufferToImageCommon<CopyBufferToImageInternal>;

CopyBufferToImageInternal::CopyBufferToImageInternal(const Device& device, HostMemAllocator& allocator,
                                                     CommandMemAllocator& memory, CommandListPool& pool)
    : CopyBufferToImageCommon(device, allocator, memory, pool), m_builder(device, allocator, memory, pool, "", 0)
{
}

// The order is that of the Parameters block in SOURCE: rowLength, then texelOffset. It runs for
// each layer, because texelOffset depends on the layer's address.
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
    // Positions are image pixels and texture coordinates are buffer texels; interpolating between
    // the two rectangles gives each pixel its texel, scaled by texelFactor. The frame shader reads
    // neither, so they are skipped for it.
    if (m_info.drawMode == BUFFER_IMAGE_DRAW_BINNING_RENDERING) {
        m_builder.ConstructVertexCoordsInfo(m_info.drawRange.range, 4);
        m_builder.ConstructTextureCoordsInfo(m_info.texRegion.range, 2, 0.0F);
    }
}

// Renders over renderRegion, not drawRange, because a VRLC readback may need a different area. The
// one-bin and fake-format calls adjust the render image info that the first call sets up, so they
// have to follow it.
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

// Looks in the device's memo first and runs the generator only on a miss. The pipeline state is
// set before the lookup, so the builder has this draw's state on a hit as well. A failed or empty
// build is not kept, and the next copy tries again.
ErrorCode CopyBufferToImageInternal::GetProgram(const Program*& program)
{
    const BufferImageTransferFormatInfo& f = m_info.formatInfo;
    const TransferPipelineInfo pipeline =
        SingleTargetPipeline(f.writeMask, 1, IsTransferDepthStencil(f.imageShaderFormat));
    m_builder.UpdateGraphicsPipelineCreateInfo(pipeline);
    const bool frameShader = m_info.drawMode != BUFFER_IMAGE_DRAW_BINNING_RENDERING;
    const bool packed = m_apiMode == ApiMode::GLES && f.imageFormat == FORMAT_D32_SFLOAT_S8_UINT;
    // Everything the generator and the pipeline state above make the key
    // of: the two formats, the write mask (which also decides whether
    // there is a blend state) and the two flags.
    const uint64_t flags = (frameShader ? 1U : 0U) | (packed ? 2U : 0U);
    // The memo kind sits in the low bits of the first word, the flags from bit 8 and the write
    // mask from bit 32. A packed frame-shader copy has flags 3, which adds 0x300. The second word
    // holds the image format below the buffer format. Anything new that affects the program must
    // be added here as well, or the memo returns one built for other inputs.
    const uint64_t inputs[2] = {
        uint64_t{TRANSFER_PROGRAM_MEMO_BUFFER_TO_IMAGE} | (flags << 8) | (uint64_t{f.writeMask} << 32),
        uint64_t{f.imageShaderFormat} | (uint64_t{f.bufferShaderFormat} << 32)};
    program = TransferInternal::FindProgram(m_device, inputs);
    if (program != nullptr) {
        return EC_SUCCESS;
    }
    ShaderGenerator::CopyBufferToImage generator(f.imageShaderFormat, f.bufferShaderFormat, frameShader, packed);
    const ErrorCode result = generator.Build(m_device, m_builder.GetGraphicsPipelineCreateInfo(), program);
    // The generator's own result stands; a build that made nothing failed.
    if (result != EC_SUCCESS) {
        return result;
    }
    if (program == nullptr) {
        return EC_FAILURE;
    }
    TransferInternal::KeepProgram(m_device, inputs, program);
    return EC_SUCCESS;
}

// Records the draw of one layer. The builder is given the source and parameters first, then the
// target, then the pipeline state and program; the last call records with all of it. The mode
// picked in BuildPerRegion decides between the two ways of drawing, and GetProgram reads the same
// mode, so program and draw agree.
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
    const ErrorCode built = GetProgram(program);
    if (built != EC_SUCCESS) {
        return built;
    }
    if (frameShader) {
        return m_builder.BuildRenderingWithFrameShader(*program, false);
    }
    return m_builder.BuildBinningAndRendering(*program);
}

template <typename Impl>
CopyImageToBufferCommon<Impl>::CopyImageToBufferCommon(const Device& device, HostMemAllocator& allocator,
                                                       CommandMemAllocator& memory, CommandListPool& pool)
    : m_device(device), m_allocator(allocator), m_memory(memory), m_pool(pool), m_apiMode(device.GetApiMode())
{
}

// Works like the upload's Build but with the lighter region test, which needs no image.
template <typename Impl>
ErrorCode CopyImageToBufferCommon<Impl>::Build(const Image& image, const Buffer& buffer, uint32_t regionCount,
                                               const BufferImageCopy* regions)
{
    return BuildRegions(
        SYNC_CHANNEL_RENDERING, regionCount, regions,
        [this](uint32_t from, uint32_t to) { TransferSync(m_pool, from, to); },
        [](const BufferImageCopy& region) { return IsValidReadRegion(region); },
        [&](const BufferImageCopy& region) { return BuildPerRegion(image, buffer, region, 0); });
}

template <typename Impl>
ErrorCode CopyImageToBufferCommon<Impl>::BuildWithGpu(const Image& image, const BufferImageCopy& region,
                                                      const Buffer& buffer, const ConvertExtraInfo& extra)
{
    return BuildPerRegion(image, buffer, region, extra.bufferFormat);
}

// Writes the rows through a mapping of the buffer. Strides come from extra here, not from the
// region, with the row stride in bits and therefore divided by 8 for the range check.
template <typename Impl>
ErrorCode CopyImageToBufferCommon<Impl>::BuildWithCpu(const Device& device, const Image& image,
                                                      const BufferImageCopy& region, const Buffer& buffer,
                                                      const ConvertExtraInfo& extra)
{
    MappedBufferRange data;
    const ErrorCode result = data.Map(buffer);
    if (result != EC_SUCCESS) {
        return result;
    }
    if (data.Data() == nullptr) {
        return EC_MEMORY_MAP_FAILED;
    }
    // The rows the region writes must lie inside the buffer.
    const uint64_t needed = BufferBytesOfRegion(image, region, extra, extra.rowStrideBits / BITS_PER_BYTE,
                                                extra.sliceStrideBytes);
    if (needed > data.Size()) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "CopyImageToBuffer on the CPU writes %llu bytes of a buffer of %llu.",
                       static_cast<unsigned long long>(needed), static_cast<unsigned long long>(data.Size()));
    }
    const ErrorCode copied = BuildWithCpu(device, image, region, data.Data(), extra);
    // Runs whatever the copy returned, since a copy that failed part of the way may have written
    // rows already. The copy's own result is what the caller gets.
    data.SyncToGpu();
    return copied;
}

template <typename Impl>
ErrorCode CopyImageToBufferCommon<Impl>::BuildWithCpu(const Device&, const Image& image,
                                                      const BufferImageCopy& region, unsigned char* data,
                                                      const ConvertExtraInfo& extra)
{
    if (data == nullptr) {
        return EC_TRANSFER_NO_POOL;
    }
    return CopyImageToBufferOnCpu(image, region, data, extra);
}

// Records one readback region. Formats and pitches are settled once, then BuildPerLayer draws each
// layer into the buffer. An image that had to be decompressed is compressed again after the last
// layer.
template <typename Impl>
ErrorCode CopyImageToBufferCommon<Impl>::BuildPerRegion(const Image& image, const Buffer& buffer,
                                                        const BufferImageCopy& region, Format bufferFormat)
{
    m_info = {};
    BufferImageTransferFormatInfo& f = m_info.formatInfo;
    f.toImage = false;
    InitImageInfo(m_info, image, region);
    InitBufferInfo(m_info, buffer, region, bufferFormat, m_apiMode);
    m_info.samples = image.GetSamples();
    // Under GLES the formats are adjusted only when the caller passed a depth or stencil buffer
    // format. The helper is told VULKAN in both cases, so a GLES readback follows the Vulkan
    // format rules.
    if (m_apiMode == ApiMode::VULKAN || (m_apiMode == ApiMode::GLES && IsTransferDepthStencil(bufferFormat))) {
        AdjustFormatForBufferAndImage(f, m_info.needReadback, ApiMode::VULKAN);
    }
    if (Rirar::MdcIsSwitchOn(Rirar::kSwitchTransferCopyBufferToImageWithCpu) && !f.vrlcEnabled &&
        !IsTransferDepthStencil(f.imageFormat)) {
        // The switch that uploads on the CPU reads back there too, so that a
        // copy to an image and back is one route whole.
        return BuildWithCpu(m_device, image, region, buffer,
                            ReadbackRowsOf(region, CpuAspectFormat(f.bufferFormat, region.imageSubresource.aspectMask)));
    }
    const uint32_t mip = m_info.region.imageSubresource.mipLevel;
    const uint32_t baseLayer = m_info.region.imageSubresource.baseArrayLayer;
    const uint32_t layerCount = m_info.region.imageSubresource.layerCount;
    // Layers are read only after the second barrier, so the fetches see the decompressed texels.
    if (f.needDecompress) {
        TransferSync(m_pool, SYNC_CHANNEL_RENDERING, SYNC_CHANNEL_RENDERING);
        DecompressImage decompress(m_device, m_allocator, m_memory, m_pool, 0);
        const ErrorCode result = decompress.Build(image, mip, baseLayer, layerCount);
        if (result != EC_SUCCESS) {
            return result;
        }
        TransferSync(m_pool, SYNC_CHANNEL_RENDERING, SYNC_CHANNEL_RENDERING);
    }
    // Sizes are in texels of the buffer's view format. For three-component data such a texel is
    // one channel, and bufferExtent.width counts channels too, as the comparisons with
    // imageExtent.width * texelFactor rely on.
    m_info.bytesPerTexel = BytesPerTexel(f.bufferViewFormat);
    m_info.rowPitch = m_info.bufferExtent.width * m_info.bytesPerTexel;
    m_info.slicePitch = m_info.rowPitch * m_info.bufferExtent.height;
    // SplitLayer and the shader parameters divide by this size, so a format without one has to
    // stop here.
    if (m_info.bytesPerTexel == 0) {
        KREL_LOG_ERROR(LOG_MODULE_VK, "CopyImageToBuffer: buffer format %u has no texel size.",
                       static_cast<uint32_t>(f.bufferViewFormat));
        return EC_FAILURE;
    }
    for (uint32_t layer = 0; layer < layerCount; ++layer) {
        const ErrorCode result = BuildPerLayer(image, buffer, layer);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    // The barrier lets the layer draws finish reading before the image is rewritten in compressed
    // form, and the one after it guards whatever uses the image next.
    if (f.needDecompress) {
        TransferSync(m_pool, SYNC_CHANNEL_RENDERING, SYNC_CHANNEL_RENDERING);
        CompressImage compress(m_device, m_allocator, m_memory, m_pool, 0);
        const ErrorCode result = compress.Build(image, mip, baseLayer, layerCount);
        if (result != EC_SUCCESS) {
            return result;
        }
        TransferSync(m_pool, SYNC_CHANNEL_RENDERING, SYNC_CHANNEL_RENDERING);
    }
    return EC_SUCCESS;
}

// Lays aligned rows of w texels over a layer whose own rows are not aligned. Take 4-byte texels,
// layerOffset 564 and a tight region of 100 x 50. Then m = 52, last = 5000 and c = 13 + 5000 =
// 5013. If c is within kMaxClearExtent, n = 1 and w = 512 / 4 = 128, giving h = 39 full rows and r
// = 21 texels in a tail row. The base moves down to 512.
template <typename Impl>
Extent3D CopyImageToBufferCommon<Impl>::SplitLayer()
{
    const uint32_t bytes = m_info.bytesPerTexel;
    const uint32_t m = m_info.layerOffset % ROW_ALIGNMENT;
    // The layer ends at the region's last texel, not at the end of its
    // slice: the rows past the region may lie beyond the buffer.
    const uint32_t last = (m_info.imageExtent.height - 1) * m_info.bufferExtent.width +
                          m_info.imageExtent.width * m_info.texelFactor;
    const uint32_t c = m / bytes + last;
    // The number of texels a row needs so that no more than kMaxClearExtent rows result. Rounding
    // n * bytes up to ROW_ALIGNMENT only widens the row, so h keeps within that limit.
    const uint32_t n = (c + kMaxClearExtent - 1) / kMaxClearExtent;
    const uint32_t w = ((n * bytes + ROW_ALIGNMENT - 1) / ROW_ALIGNMENT * ROW_ALIGNMENT) / bytes;
    const uint32_t h = c / w;
    const uint32_t r = c % w;
    const uint32_t alignedOffset = m_info.layerOffset - m;
    m_info.texelOffset = m / bytes;
    // With no full row the tail is also the first row and must skip the lead. For texelOffset 13
    // and last = 50, c is 63 and h is 0, so the tail draws places 13 to 62.
    m_info.tailStart = h == 0 ? m_info.texelOffset : 0;
    // The tail is recorded only when it has texels and its row starts before the buffer's end. The
    // product is taken in 64 bits.
    if (r != 0 && static_cast<uint64_t>(w) * h * bytes + alignedOffset < m_info.bufferEnd) {
        m_info.tailLength = r;
        m_info.hasTailRow = true;
    }
    m_info.layerOffset = alignedOffset;
    return Extent3D{w, h, 1};
}

// Picks the aligned or the unaligned route for one layer and sets the rectangles each needs. The
// per-layer fields are reset first: SplitLayer only ever turns hasTailRow on, and the unaligned
// route has moved layerOffset along during the previous layer.
template <typename Impl>
ErrorCode CopyImageToBufferCommon<Impl>::BuildPerLayer(const Image& image, const Buffer& buffer, uint32_t layer)
{
    const BufferImageTransferFormatInfo& f = m_info.formatInfo;
    m_info.bufferAligned = false;
    m_info.hasTailRow = false;
    m_info.tailStart = 0;
    m_info.tailLength = 0;
    m_info.rowOffset = 0;
    m_info.needReadback = false;
    // Counted from the buffer's address minus baseMisalign, so the alignment test below judges the
    // real address and not just the offset. BuildWithBufferAligned takes baseMisalign off again.
    m_info.layerOffset = static_cast<uint32_t>(m_info.region.bufferOffset) + m_info.slicePitch * layer +
                         m_info.baseMisalign;
    const VkImageSubresourceRange range = {f.imageAspect, m_info.region.imageSubresource.mipLevel, 1,
                                           m_info.region.imageSubresource.baseArrayLayer + layer, 1};
    ImageView source(m_apiMode);
    ErrorCode result = source.InitInternal(
        ConfigImageViewCommonInfo(image, range, f.imageViewFormat, f.packedDepthStencil), &m_allocator);
    if (result != EC_SUCCESS) {
        return result;
    }
    // A row of 128 four-byte texels is 512 bytes and can be bound as it is; one of 100 texels is
    // 400 bytes and cannot. A row wider than kMaxClearExtent is also split, as it exceeds what one
    // target may span.
    if (m_info.rowPitch % ROW_ALIGNMENT != 0 || m_info.layerOffset % ROW_ALIGNMENT != 0 ||
        m_info.bufferExtent.width > kMaxClearExtent) {
        // Places between the region's rows are drawn but keep their
        // bytes; with no gap every drawn place is written.
        m_info.needReadback = m_info.bufferExtent.width > m_info.imageExtent.width * m_info.texelFactor;
        // Factor 1 keeps this range in whole source texels, since the shader gets it as x0, y0,
        // width and height. The aligned route passes texelFactor because its range becomes the
        // interpolated coordinate, which counts channels.
        AdjustRange(m_info.texRegion.range, m_info.region.imageOffset, m_info.imageExtent, 1);
        result = BuildWithBufferUnaligned(source, buffer, SplitLayer());
    } else {
        m_info.bufferAligned = true;
        AdjustRange(m_info.texRegion.range, m_info.region.imageOffset, m_info.imageExtent, m_info.texelFactor);
        const uint32_t across = m_info.imageExtent.width * m_info.texelFactor;
        // Only the region's texels are drawn, while the target is as wide as the buffer's rows.
        // The gap at the end of each row is never touched, so no readback is needed.
        m_info.drawRange = {{0, 0, across - 1, m_info.imageExtent.height - 1},
                            m_info.bufferExtent.width,
                            m_info.bufferExtent.height};
        result = BuildWithBufferAligned(source, buffer, m_info.bufferExtent);
    }
    return result;
}

// Draws the rows from SplitLayer in up to three steps: a first row that starts at texelOffset, the
// full rows in chunks, and the tail. For the example there (w = 128, h = 39, r = 21) that is row 0
// from x = 13 to 127, rows 1 to 38 in one chunk, and row 39 from x = 0 to 20.
template <typename Impl>
ErrorCode CopyImageToBufferCommon<Impl>::BuildWithBufferUnaligned(ImageView& source, const Buffer& buffer,
                                                                  Extent3D rows)
{
    // The aligned base can lie before the layer's first texel, so these rows may overlap bytes
    // that the previous layer has just drawn. The barrier puts the two in order.
    TransferSync(m_pool, SYNC_CHANNEL_RENDERING, SYNC_CHANNEL_RENDERING);
    const uint32_t w = rows.width;
    const uint32_t h = rows.height;
    const uint32_t rowBytes = w * m_info.bytesPerTexel;
    uint32_t row = 0;
    // The first row starts at the layer's first texel: the bytes before it
    // belong to someone else and are never drawn.
    if (h != 0 && m_info.texelOffset != 0) {
        m_info.drawRange = {{m_info.texelOffset, 0, w - 1, 0}, w, 1};
        m_info.rowOffset = 0;
        const ErrorCode result = BuildWithBufferAligned(source, buffer, {w, 1, 1});
        if (result != EC_SUCCESS) {
            return result;
        }
        // Each step binds an image of its own at layerOffset, so the offset moves on by the rows
        // drawn. rowOffset tells the shader how many rows precede that image; without it every
        // chunk would repeat the first rows. In the example the offset goes from 512 to 1024 and
        // then to 20480 for the tail.
        m_info.layerOffset += rowBytes;
        row = 1;
    }
    while (row < h) {
        const uint32_t chunk = std::min(h - row, kMaxClearExtent);
        m_info.drawRange = {{0, 0, w - 1, chunk - 1}, w, chunk};
        m_info.rowOffset = row;
        const ErrorCode result = BuildWithBufferAligned(source, buffer, {w, chunk, 1});
        if (result != EC_SUCCESS) {
            return result;
        }
        m_info.layerOffset += rowBytes * chunk;
        row += chunk;
    }
    if (m_info.hasTailRow) {
        m_info.drawRange = {{m_info.tailStart, 0, m_info.tailLength - 1, 0}, w, 1};
        // The tail follows the h full rows. When h is 0 this is row 0, at the base SplitLayer
        // chose.
        m_info.rowOffset = h;
        return BuildWithBufferAligned(source, buffer, {w, 1, 1});
    }
    return EC_SUCCESS;
}

// Wraps a run of buffer rows in a linear single-level image and draws into it. Both routes end
// here, so layerOffset and the row size in bytes must already be aligned. The image and its view
// last only until the return, by which time BuildImpl has recorded the draw.
template <typename Impl>
ErrorCode CopyImageToBufferCommon<Impl>::BuildWithBufferAligned(ImageView& source, const Buffer& buffer,
                                                                Extent3D rows)
{
    const BufferImageTransferFormatInfo& f = m_info.formatInfo;
    ImageCreateInfo info{};
    // A target over a protected buffer has to be protected as well.
    info.flags = buffer.IsProtected() ? IMAGE_FLAG_PROTECTED : IMAGE_FLAG_MUTABLE;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = f.bufferViewFormat;
    info.width = rows.width;
    info.height = rows.height;
    info.depth = rows.depth;
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = 1;
    info.tiling = VK_IMAGE_TILING_LINEAR;
    info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    info.apiCreated = 1;
    Image rowsImage(m_allocator, m_apiMode);
    const ErrorCode made = rowsImage.InitInternal(info, m_allocator);
    if (made != EC_SUCCESS) {
        return made;
    }
    const uint64_t address = buffer.GetAddress() + m_info.layerOffset - m_info.baseMisalign;
    // Bound by address alone: binding the buffer's memory object would
    // retag its usage and placement policy from a recording thread, and the
    // rows only need the address the render writes.
    ErrorCode result = rowsImage.BindMemory(nullptr, address, nullptr, nullptr);
    if (result == EC_SUCCESS) {
        ImageView destination(m_apiMode);
        const VkImageSubresourceRange range = {f.bufferAspect, 0, 1, 0, 1};
        result = ConfigImageView(rowsImage, range, destination, m_allocator, f.bufferViewFormat);
        if (result == EC_SUCCESS) {
            result = GetImpl().BuildImpl(source, destination);
        }
    }
    return result;
}

// Needed for the same reason as the upload's instantiation: the template bodies are not in the
// header.
template class CopyImageToBufferCommon<CopyImageToBufferInternal>;

CopyImageToBufferInternal::CopyImageToBufferInternal(const Device& device, HostMemAllocator& allocator,
                                                     CommandMemAllocator& memory, CommandListPool& pool)
    : CopyImageToBufferCommon(device, allocator, memory, pool), m_builder(device, allocator, memory, pool, "", 0)
{
}

// Fills the block of READ_PARAMETERS in its order. Range ends are inclusive, so x0 = 10 and x1 =
// 109 give a width of 100. rowLength is the region's own row in the buffer and rowWidth the
// aligned row being drawn; the shader converts from the second to the first.
void CopyImageToBufferInternal::SetShaderGeneratorBufInfo()
{
    const Range2D& tex = m_info.texRegion.range;
    m_params[0] = tex.x1 - tex.x0 + 1;
    m_params[1] = tex.y1 - tex.y0 + 1;
    m_params[2] = tex.x0;
    m_params[3] = tex.y0;
    m_params[4] = m_info.texelOffset;
    m_params[5] = m_info.bufferExtent.width;
    m_params[6] = m_info.drawRange.width;
    m_params[7] = m_info.rowOffset;
    m_builder.SetShaderGeneratorBufInfo(m_params);
}

// Pre-rotation does not move a transfer's texels: the rotation leaves the
// coordinates as they are.
void CopyImageToBufferInternal::ConstructTransferBuilderInfo(ImageView& source, uint32_t)
{
    const BufferImageTransferFormatInfo& f = m_info.formatInfo;
    m_builder.ConstructImageToImageInfo(source, f.imageShaderFormat, f.imageAspect, m_info.isProtected, true, false);
    if (f.fakeFormat) {
        m_builder.SetFakeFormatForTransferBuilderInfo(f.imageShaderFormat);
    }
    if (f.needDecompress) {
        m_builder.SetDecompressedFlag(true);
    }
    SetShaderGeneratorBufInfo();
    m_builder.ConstructVertexCoordsInfo(m_info.drawRange.range, 4);
    // Aligned rows interpolate over the source rectangle. Unaligned rows use the draw rectangle
    // for position and coordinate alike, so the shader sees its own place in the row and finds the
    // source texel itself.
    m_builder.ConstructTextureCoordsInfo(m_info.bufferAligned ? m_info.texRegion.range : m_info.drawRange.range, 2,
                                         0.0F);
}

// The render region is the draw range itself, and needReadback loads the old bytes so that
// discarded places keep them. One bin is set for every draw, because this direction always goes
// through binning.
ErrorCode CopyImageToBufferInternal::ConstructRenderImageInfo(ImageView& destination)
{
    const ErrorCode result =
        m_builder.ConstructRenderImageInfo(destination, m_info.drawRange, m_info.needReadback, ClearValue{}, 1);
    if (result != EC_SUCCESS) {
        return result;
    }
    m_builder.SetOneBinEnableForRenderImageInfo();
    return EC_SUCCESS;
}

// Asks the generator for each draw, without the memo the upload uses. bufferAligned and samples
// select the variant, so BuildPerLayer has to set bufferAligned before the draw.
ErrorCode CopyImageToBufferInternal::GetProgram(const Program*& program)
{
    const BufferImageTransferFormatInfo& f = m_info.formatInfo;
    const TransferPipelineInfo pipeline =
        SingleTargetPipeline(f.writeMask, 1, IsTransferDepthStencil(f.bufferShaderFormat));
    m_builder.UpdateGraphicsPipelineCreateInfo(pipeline);
    ShaderGenerator::CopyImageToBuffer generator(f.bufferShaderFormat, f.imageShaderFormat, m_info.bufferAligned,
                                                 m_info.samples);
    program = nullptr;
    const ErrorCode result = generator.Build(m_device, m_builder.GetGraphicsPipelineCreateInfo(), program);
    // The generator's own result stands; a build that made nothing failed.
    return result != EC_SUCCESS ? result : program == nullptr ? EC_FAILURE : EC_SUCCESS;
}

// Records one run of rows, in the upload's order: source and parameters, target, program, draw. It
// may run several times for a layer, and each time it takes the current draw range and row offset
// from m_info.
ErrorCode CopyImageToBufferInternal::BuildImpl(ImageView& source, ImageView& destination)
{
    ConstructTransferBuilderInfo(source, source.GetImage()->GetPrerotationMask());
    const ErrorCode result = ConstructRenderImageInfo(destination);
    if (result != EC_SUCCESS) {
        return result;
    }
    const Program* program = nullptr;
    const ErrorCode built = GetProgram(program);
    if (built != EC_SUCCESS) {
        return built;
    }
    return m_builder.BuildBinningAndRendering(*program);
}

}  // namespace TransferType
}  // namespace Core
