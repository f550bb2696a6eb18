/*
 * Records an image copy as tile rendering, one pass per aspect group and one build per layer.
 * Every Build form ends in BuildPerRegion, which fills m_info and picks between a pre-frame load
 * and a drawn quad. Formats are then selected, compressed sides are decompressed, and
 * BuildPassLayers hands view pairs to BuildImpl. m_info is the shared state, so the order matters:
 * the mode steers format selection, and format selection raises the needDecompress flags that the
 * following steps read.
 */
#include "umd/vulkan/transfer/image_copy.h"

#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/transfer/transfer_sync.h"
#include "umd/vulkan/pipeline/internal_layouts.h"
#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/resource/image_view.h"
#include "umd/vulkan/shader/program.h"
#include "umd/vulkan/transfer/transfer_layers.h"

namespace Core {

namespace {

constexpr uint32_t ASPECT_COLOR = VK_IMAGE_ASPECT_COLOR_BIT;
constexpr uint32_t ASPECT_DEPTH = VK_IMAGE_ASPECT_DEPTH_BIT;
constexpr uint32_t ASPECT_STENCIL = VK_IMAGE_ASPECT_STENCIL_BIT;
constexpr uint32_t ASPECT_DEPTH_STENCIL = ASPECT_DEPTH | ASPECT_STENCIL;
constexpr uint32_t INT_TYPE_BITS = 2;

// The fragment stage: the header, the texture coordinate input unless a
// frame shader, the source, the colour output unless the source is depth,
// main with one fetch.
constexpr const char* HEADER =
    "#version 320 es\n"
    "precision highp float;\n"
    "precision highp int;\n";
constexpr const char* INPUT = "layout(location = 0) in highp vec2 texcoord;\n";
// Filled with precision, integer prefix and "MS" or nothing. With highp, "u" and "MS" it reads
// "uniform highp usampler2DMS source". Binding 0 is the one binding BuildFragmentShader reports.
constexpr const char* SOURCE = "layout(set = 0, binding = 0) uniform %s %ssampler2D%s source;\n";
constexpr const char* OUTPUT = "layout(location = 0) out %s %svec4 color;\n";
constexpr const char* MAIN_OPEN =
    "void main()\n"
    "{\n";
// The ivec2 cast truncates, so a coordinate of 10.5, the centre of a pixel, fetches texel 10. The
// vec4 prefix has to equal the one in OUTPUT, because GLSL does not convert between integer and
// float vectors on assignment.
constexpr const char* FETCH_COLOR = "   color = %svec4(texelFetch(source, ivec2(%s), 0));\n";
// Using gl_SampleID makes the fragment shader run once per sample, so each sample is copied to its
// counterpart instead of one value being spread over the pixel.
constexpr const char* FETCH_COLOR_MS = "   color = %svec4(texelFetch(source, ivec2(%s), gl_SampleID));\n";
constexpr const char* FETCH_DEPTH = "   gl_FragDepth = texelFetch(source, ivec2(%s), 0).x;\n";
constexpr const char* FETCH_DEPTH_MS = "   gl_FragDepth = texelFetch(source, ivec2(%s), gl_SampleID).x;\n";
constexpr const char* MAIN_CLOSE = "}\n";

// The aspects of a whole image of `format`.
uint32_t WholeAspect(Format format)
{
    if (!IsTransferDepthStencil(format)) {
        return ASPECT_COLOR;
    }
    return (FormatQuery::HasDepthComponent(format) ? ASPECT_DEPTH : 0) |
           (FormatQuery::HasStencilComponent(format) ? ASPECT_STENCIL : 0);
}

bool IsValidImageCopy(const ImageCopy& region)
{
    return CheckOffsetValidUsage(region.srcOffset) && CheckOffsetValidUsage(region.dstOffset) &&
           CheckExtentValidUsage(region.extent);
}

// Whether one side's level and layers (slices of a 3D image) exist: a
// region naming others would draw past the image, and one of "all
// remaining" layers would draw without end.
bool IsInsideImage(const Image& image, const VkImageSubresourceLayers& layers, int32_t z, uint32_t depth)
{
    // The level test comes first because GetDepth below is asked about this level.
    if (layers.mipLevel >= image.GetMipLevels() || layers.layerCount == 0) {
        return false;
    }
    if (image.GetImageType() == VK_IMAGE_TYPE_3D) {
        // The sign test must precede the cast, since a negative z would become a huge unsigned
        // value. Slices 2 and 3 (z 2, depth 2) fit a level of depth 4, as 2 + 2 <= 4.
        return z >= 0 && static_cast<uint64_t>(z) + depth <= image.GetDepth(layers.mipLevel);
    }
    // The sum is taken in 64 bits so that "all remaining" layers, 0xFFFFFFFF, cannot wrap: base 1
    // gives 0x100000000 and fails the test, where a 32-bit sum would give 0 and pass.
    return uint64_t{layers.baseArrayLayer} + layers.layerCount <= image.GetLayers();
}

bool IsInsideImages(const Image& src, const Image& dst, const ImageCopy& region)
{
    if (IsInsideImage(src, region.srcSubresource, region.srcOffset.z, region.extent.depth) &&
        IsInsideImage(dst, region.dstSubresource, region.dstOffset.z, region.extent.depth)) {
        return true;
    }
    KREL_LOG_ERROR(LOG_MODULE_CORE,
                   "CopyImage: region of levels %u/%u, layers %u+%u/%u+%u lies outside its images; skipped.",
                   region.srcSubresource.mipLevel, region.dstSubresource.mipLevel,
                   region.srcSubresource.baseArrayLayer, region.srcSubresource.layerCount,
                   region.dstSubresource.baseArrayLayer, region.dstSubresource.layerCount);
    return false;
}

// The first matching case decides: YUV on either side, then depth/stencil, then VRLC, then plain
// colour. Moving a case changes which rule a format with several of these traits gets.
void SelectFormatsVulkan(ImageTransferFormatInfo& info, TransferModeType modeType, bool notWhole, bool& needReadback)
{
    TransferFormat& src = info.src;
    TransferFormat& dst = info.dst;
    if (FormatQuery::IsYuv(src.format) || FormatQuery::IsYuv(dst.format)) {
        for (TransferFormat* side : {&src, &dst}) {
            if (FormatQuery::IsYuv(side->format)) {
                AdjustYuvFormat(*side);
            } else {
                side->viewFormat = side->shaderFormat = FakeViewFormatForImage(side->format);
            }
        }
        return;
    }
    if (IsTransferDepthStencil(src.format) || IsTransferDepthStencil(dst.format)) {
        // Only a draw needs adjusted depth/stencil formats here; a pre-frame load goes on with the
        // formats already in info.
        if (modeType == TRANSFER_MODE_TYPE_BINNING_RENDERING) {
            AdjustDepthStencilFormatBetweenImageAndImage(info, notWhole, needReadback);
        }
        return;
    }
    if (src.vrlcEnabled || dst.vrlcEnabled) {
        AdjustFormatForCopyImageWithVrlc(info);
        return;
    }
    src.viewFormat = src.shaderFormat = FakeViewFormatForImage(src.format);
    dst.viewFormat = dst.shaderFormat = FakeViewFormatForImage(dst.format);
}

// Unlike the Vulkan selection, depth/stencil gets its own treatment only when both sides share one
// format. Other depth/stencil pairings fall through to the end, where both sides are viewed as
// colour.
void SelectFormatsGles(ImageTransferFormatInfo& info, TransferModeType modeType, bool notWhole, bool& needReadback)
{
    TransferFormat& src = info.src;
    TransferFormat& dst = info.dst;
    if (FormatQuery::IsYuv(src.format) || FormatQuery::IsYuv(dst.format)) {
        return;
    }
    const bool srcDs = IsTransferDepthStencil(src.format);
    const bool dstDs = IsTransferDepthStencil(dst.format);
    if (srcDs && dstDs && src.format == dst.format) {
        if (modeType == TRANSFER_MODE_TYPE_BINNING_RENDERING) {
            AdjustDepthStencilFormatBetweenImageAndImage(info, notWhole, needReadback);
        }
        return;
    }
    // Equal compressed formats are viewed as they are, and the early return skips the
    // needDecompress assignments at the end.
    if (src.vrlcEnabled && dst.vrlcEnabled && src.format == dst.format) {
        src.viewFormat = src.shaderFormat = src.format;
        dst.viewFormat = dst.shaderFormat = dst.format;
        return;
    }
    if (src.vrlcEnabled || dst.vrlcEnabled) {
        if (!srcDs && !dstDs) {
            // Both sides must share one view format. If only the source is compressed, its format
            // wins and it can be read without decompression; otherwise the destination's wins, and
            // a compressed source of another format is flagged for decompression below.
            const Format view = src.vrlcEnabled && !dst.vrlcEnabled ? src.format : dst.format;
            src.viewFormat = dst.viewFormat = view;
        } else if (!dstDs && dst.vrlcEnabled) {
            src.viewFormat = dst.viewFormat = dst.format;
        } else {
            src.viewFormat = FakeViewFormatForImage(src.format);
            dst.viewFormat = FakeViewFormatForImage(dst.format);
        }
    } else {
        src.viewFormat = FakeViewFormatForImage(src.format);
        dst.viewFormat = FakeViewFormatForImage(dst.format);
    }
    src.aspect = dst.aspect = ASPECT_COLOR;
    src.shaderFormat = src.viewFormat;
    dst.shaderFormat = dst.viewFormat;
    // A compressed surface viewed in its own format can stay compressed; viewed in another, its
    // texels must be plain first.
    src.needDecompress = src.vrlcEnabled && src.viewFormat != src.format;
    // The destination also needs notWhole: when the copy overwrites the whole surface, none of its
    // old contents have to survive, so decompressing them would be wasted work.
    dst.needDecompress = dst.vrlcEnabled && dst.viewFormat != dst.format && notWhole;
}

}  // namespace

namespace ShaderGenerator {

CopyImage::CopyImage(Format dstFormat, Format srcFormat, bool frameShader, uint32_t samples)
    : ProgramBuilder(SHADER_TYPE_COPY_IMAGE, 1, frameShader ? 1U : 0U, false), m_dstFormat(dstFormat),
      m_srcFormat(srcFormat), m_samples(samples)
{
    m_vertexInfo = {2, true};
    m_subpassInfo = SingleTargetSubpass(m_activeMask, dstFormat);
}

ErrorCode CopyImage::BuildFragmentShader(SourceBuilderInternal<2048>& builder, uint32_t& bindingCount)
{
    builder.Reset();
    const char* const precision = UseHighp(m_srcFormat) ? "highp" : "mediump";
    const char* const prefix = GetIntTypeQualifier(m_srcFormat);
    const bool multisampled = m_samples > 1;
    // A format holding both depth and stencil counts as depth. A stencil-only source takes the
    // colour path, with its integer prefix and a colour output.
    const bool depth = IsTransferDepthStencil(m_srcFormat) && FormatQuery::HasDepthComponent(m_srcFormat);
    // A frame shader has no texcoord input, so it reads the texel at the position it writes; an
    // offset between source and destination is possible only through texcoord.
    const char* const input = IsFrameShader() ? "gl_FragCoord.xy" : "texcoord";
    builder.AppendRaw(HEADER);
    if (!IsFrameShader()) {
        builder.AppendRaw(INPUT);
    }
    builder.Append(SOURCE, precision, depth ? "" : prefix, multisampled ? "MS" : "");
    if (!depth) {
        builder.Append(OUTPUT, precision, prefix);
    }
    builder.AppendRaw(MAIN_OPEN);
    if (depth) {
        builder.Append(multisampled ? FETCH_DEPTH_MS : FETCH_DEPTH, input);
    } else {
        builder.Append(multisampled ? FETCH_COLOR_MS : FETCH_COLOR, prefix, input);
    }
    builder.AppendRaw(MAIN_CLOSE);
    bindingCount = 1;
    // Append results are not checked one by one; a failure in any of them is picked up here, once.
    return builder.IsFailed() ? EC_OUT_OF_HOST_MEMORY : EC_SUCCESS;
}

// The source enters only by precision and integer type, so formats that agree on both give equal
// components. Likewise 2 and 4 samples set the same bit, because the shader text depends only on
// whether there is more than one sample.
void CopyImage::AddHashComponents(ProgramKey& key, uint32_t& cursor)
{
    AddHashComponentForViewFormat(key, m_dstFormat, cursor);
    AddHashComponent(key, 1, UseHighp(m_srcFormat) ? 1 : 0, cursor);
    AddHashComponent(key, INT_TYPE_BITS, GetIntType(m_srcFormat), cursor);
    AddHashComponent(key, 1, IsFrameShader() ? 1 : 0, cursor);
    AddHashComponent(key, 1, m_samples > 1 ? 1 : 0, cursor);
}

}  // namespace ShaderGenerator

namespace TransferType {

template <typename Impl>
ErrorCode CopyImageCommon<Impl>::Build(const Image& src, const Image& dst, uint32_t count, const ImageCopy* regions)
{
    return BuildRegions(
        SYNC_CHANNEL_RENDERING, count, regions, [this](uint32_t from, uint32_t to) { TransferSync(m_pool, from, to); },
        [&](const ImageCopy& region) { return IsValidImageCopy(region) && IsInsideImages(src, dst, region); },
        [&](const ImageCopy& region) { return BuildPerRegion(src, dst, region, COMPRESS_MODE_NONE); });
}

template <typename Impl>
ErrorCode CopyImageCommon<Impl>::Build(const Image& src, const Image& dst, const ImageCopy& region)
{
    return BuildPerRegion(src, dst, region, COMPRESS_MODE_NONE);
}

template <typename Impl>
ErrorCode CopyImageCommon<Impl>::Build(const Image& image, CompressMode mode)
{
    // Levels the query reports as uncompressed are passed over, and the first failure ends the
    // loop with the later levels not built.
    for (uint32_t mip = 0; mip < image.GetMipLevels(); ++mip) {
        if (!m_vrlcQuery(image, mip)) {
            continue;
        }
        const ErrorCode result = Build(image, mip, 0, image.GetLayers(), mode);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    return EC_SUCCESS;
}

// Source and destination are the same full level at offset zero, and the aspect mask names every
// aspect of the format. The region is therefore whole and not a single packed aspect, which
// selects the pre-frame path without a draw.
template <typename Impl>
ErrorCode CopyImageCommon<Impl>::Build(const Image& image, uint32_t mip, uint32_t baseLayer, uint32_t layerCount,
                                       CompressMode mode)
{
    const uint32_t aspect = WholeAspect(image.GetOriginFormat());
    const VkImageSubresourceLayers layers = {aspect, mip, baseLayer, layerCount};
    const ImageCopy region = {layers,
                              {0, 0, 0},
                              layers,
                              {0, 0, 0},
                              {image.GetWidth(mip), image.GetHeight(mip), image.GetDepth(mip)}};
    return BuildPerRegion(image, image, region, mode);
}

template <typename Impl>
void CopyImageCommon<Impl>::SelectFormats(bool notWhole)
{
    if (m_device.GetApiMode() == ApiMode::GLES) {
        SelectFormatsGles(m_info.formatInfo, m_info.modeType, notWhole, m_info.needReadback);
    } else {
        SelectFormatsVulkan(m_info.formatInfo, m_info.modeType, notWhole, m_info.needReadback);
    }
}

template <typename Impl>
ErrorCode CopyImageCommon<Impl>::BuildPerRegion(const Image& src, const Image& dst, const ImageCopy& region,
                                                CompressMode mode)
{
    // The object is reused for many regions and levels, and several flags are set only on some
    // paths, so values left from the previous region must be cleared.
    m_info = {};
    m_info.samples = src.GetSamples();
    m_info.compressMode = mode;
    InitSrcImageInfo(m_info, src, dst, region);
    InitDstImageInfo(m_info, dst, region);
    // A packed depth/stencil surface copied by one aspect must keep the
    // other: only a draw with a write mask can.
    const bool whole = IsImageWholeRegion(m_info.srcRegion) && IsImageWholeRegion(m_info.dstRegion);
    // Copying only stencil of a whole D24S8 image sets this and forces a draw; copying depth and
    // stencil together leaves it false and keeps the pre-frame load.
    const bool packedAspect =
        src.GetOriginFormat() == VK_FORMAT_D24_UNORM_S8_UINT && region.srcSubresource.aspectMask != ASPECT_DEPTH_STENCIL;
    m_info.modeType = whole && !packedAspect ? TRANSFER_MODE_TYPE_PRE_FRAME : TRANSFER_MODE_TYPE_BINNING_RENDERING;
    AdjustAspectMask(m_info, region, m_info.modeType);
    const bool gles = m_device.GetApiMode() == ApiMode::GLES;
    // In-place compression and decompression carry another mode and skip this step.
    if (gles && mode == COMPRESS_MODE_NONE) {
        DisableCrc(dst, region.dstSubresource.mipLevel, m_memory, m_pool);
    }
    // Saved before SelectFormats rewrites the view and shader formats, so that a second aspect
    // pass can start from the same state as the first.
    const TransferFormat original = m_info.formatInfo.src;
    for (uint32_t pass = 0; pass < m_info.passCount; ++pass) {
        if (m_info.passCount == 2) {
            // Each pass starts from the sides' own formats.
            m_info.formatInfo.src = original;
            m_info.formatInfo.dst.viewFormat = m_info.formatInfo.dst.shaderFormat = m_info.formatInfo.dst.format;
            m_info.formatInfo.dst.fakeFormat = false;
            m_info.formatInfo.writeMask = 0;
            m_info.formatInfo.src.aspect = m_info.formatInfo.dst.aspect = m_info.passAspects[pass];
        }
        // Runs before SelectFormats, which receives needReadback by reference and may still change
        // it.
        AdjustReadback(m_info, pass, dst);
        // Only the destination's coverage counts: texels outside the region have to survive there,
        // while a partly read source loses nothing.
        SelectFormats(!IsImageWholeRegion(m_info.dstRegion));
        // Has to sit between format selection, which sets the needDecompress flags, and the layer
        // passes, which read the plain texels.
        ErrorCode result = DecompressImageIfNeeded(src, dst);
        if (result != EC_SUCCESS) {
            return result;
        }
        result = BuildPassLayers(m_device.GetApiMode(), m_allocator, m_pool, m_info, src, dst,
                                 [this](ImageView& srcView, ImageView& dstView) {
                                     return GetImpl().BuildImpl(srcView, dstView);
                                 });
        if (result != EC_SUCCESS) {
            return result;
        }
        const TransferFormat& s = m_info.formatInfo.src;
        const VkImageSubresourceLayers& from = m_info.region.srcSubresource;
        // The Vulkan flavour leaves a source as its decompression wrote it:
        // later reads must not decode it as compressed.
        if (!gles && s.needDecompress) {
            // The range comes from m_info.region, as in DecompressRegionSides, so exactly the
            // layers that were decompressed are marked. The cast is needed because the copy takes
            // its source as const while the compression state is kept with the image.
            const_cast<Image&>(src).MarkVrlcDecompressed(from.mipLevel, from.baseArrayLayer, from.layerCount);
        }
        // The GLES flavour keeps a source compressed between commands.
        if (gles && s.needDecompress) {
            // The copy passes must finish reading the plain source before it is rewritten in
            // place; the second sync makes later work wait for the compressed result.
            TransferSync(m_pool, SYNC_CHANNEL_RENDERING, SYNC_CHANNEL_RENDERING);
            // A separate object is needed because Build would reset the m_info this loop is still
            // using. The nested copy has equal formats on both sides, so SelectFormatsGles takes a
            // same-format return for it.
            CompressImage compress(m_device, m_allocator, m_memory, m_pool, 0);
            result = compress.Build(src, from.mipLevel, from.baseArrayLayer, from.layerCount);
            if (result != EC_SUCCESS) {
                return result;
            }
            TransferSync(m_pool, SYNC_CHANNEL_RENDERING, SYNC_CHANNEL_RENDERING);
        }
    }
    return EC_SUCCESS;
}

template <typename Impl>
ErrorCode CopyImageCommon<Impl>::DecompressImageIfNeeded(const Image& src, const Image& dst)
{
    return DecompressRegionSides(m_device, m_allocator, m_memory, m_pool, GetImpl().GetSubQueueId(), m_info, src,
                                 dst);
}

ErrorCode DecompressRegionSides(const Device& device, HostMemAllocator& allocator, CommandMemAllocator& memory,
                                CommandListPool& pool, uint32_t subQueueId, const ImageCopyTransferInfo& info,
                                const Image& src, const Image& dst)
{
    const TransferFormat& s = info.formatInfo.src;
    const TransferFormat& d = info.formatInfo.dst;
    if (!s.needDecompress && !d.needDecompress) {
        return EC_SUCCESS;
    }
    // One sync covers both sides: earlier rendering to either image must be complete before it is
    // read and rewritten in place.
    TransferSync(pool, SYNC_CHANNEL_RENDERING, SYNC_CHANNEL_RENDERING);
    DecompressImage decompress(device, allocator, memory, pool, subQueueId);
    const VkImageSubresourceLayers& from = info.region.srcSubresource;
    const VkImageSubresourceLayers& to = info.region.dstSubresource;
    if (s.needDecompress) {
        // Build works on full levels, so the whole level of these layers becomes plain even when
        // the region covers a small part of it.
        const ErrorCode result = decompress.Build(src, from.mipLevel, from.baseArrayLayer, from.layerCount);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    // The layer count is the source's, since the copy writes as many layers as it reads: three
    // source layers with destination base 5 decompress layers 5, 6 and 7. The same object can
    // serve again because each Build starts from a fresh m_info.
    return d.needDecompress ? decompress.Build(dst, to.mipLevel, to.baseArrayLayer, from.layerCount) : EC_SUCCESS;
}

// The member bodies live in this source file, so other files link against this instantiation.
// CompressImage and DecompressImage share it through CopyImageInternal; another Impl would need
// its own line.
template class CopyImageCommon<CopyImageInternal>;

// The sub-queue id is kept only in the builder, from which GetSubQueueId reads it back for nested
// decompression.
CopyImageInternal::CopyImageInternal(const Device& device, HostMemAllocator& allocator, CommandMemAllocator& memory,
                                     CommandListPool& pool, uint32_t subQueueId, CompressMode)
    : CopyImageCommon(device, allocator, memory, pool, subQueueId),
      m_builder(device, allocator, memory, pool, "", subQueueId)
{
}

void CopyImageInternal::ConstructTransferBuilderInfo(ImageView& src, uint32_t)
{
    const TransferFormat& s = m_info.formatInfo.src;
    m_builder.ConstructSourceSideInfo(src, s, m_info.dstProtected, true);
    // Positions come from the destination and coordinates from the source, which is how the offset
    // is applied: copying from x 16 to x 0 gives pixel 0 the coordinate 16.5, hence texel 16.
    // Coordinates must be in texels, not 0 to 1, because the shader casts them to ivec2. A
    // pre-frame load has no quad.
    if (m_info.modeType == TRANSFER_MODE_TYPE_BINNING_RENDERING) {
        m_builder.ConstructVertexCoordsInfo(m_info.dstRegion.range, 4);
        m_builder.ConstructTextureCoordsInfo(m_info.srcRegion.range, 2, 0.0f);
    }
}

ErrorCode CopyImageInternal::ConstructRenderImageInfo(ImageView& dst)
{
    // The basic render image info has to be built first; the setters below only amend it.
    const ErrorCode result =
        m_builder.ConstructRenderImageInfo(dst, m_info.renderRegion, m_info.needReadback, ClearValue{}, 1);
    if (result != EC_SUCCESS) {
        return result;
    }
    if (m_info.modeType == TRANSFER_MODE_TYPE_BINNING_RENDERING) {
        m_builder.SetOneBinEnableForRenderImageInfo();
    }
    if (m_info.compressMode != COMPRESS_MODE_NONE) {
        m_builder.SetCompressModeForRenderImageInfo(m_info.compressMode);
    }
    // GetProgram compiles for this same shader format, so the render target and the shader output
    // agree.
    if (m_info.formatInfo.dst.fakeFormat) {
        m_builder.SetFakeFormatForRenderImageInfo(m_info.formatInfo.dst.shaderFormat);
    }
    return EC_SUCCESS;
}

ErrorCode CopyImageInternal::GetProgram(const Program*& program)
{
    const TransferPipelineInfo pipeline = SingleTargetPipeline(
        m_info.formatInfo.writeMask, m_info.samples, IsTransferDepthStencil(m_info.formatInfo.dst.shaderFormat));
    // Must precede the generator's Build, which takes the pipeline create info from the builder.
    m_builder.UpdateGraphicsPipelineCreateInfo(pipeline);
    ShaderGenerator::CopyImage generator(m_info.formatInfo.dst.shaderFormat, m_info.formatInfo.src.shaderFormat,
                                         m_info.modeType != TRANSFER_MODE_TYPE_BINNING_RENDERING, m_info.samples);
    program = nullptr;
    const ErrorCode result = generator.Build(m_device, m_builder.GetGraphicsPipelineCreateInfo(), program);
    // A null program counts as failure even when Build reports success, so a caller that sees
    // EC_SUCCESS may dereference it.
    return result != EC_SUCCESS || program == nullptr ? EC_OUT_OF_DEVICE_MEMORY : EC_SUCCESS;
}

// Source side and render image are set up for both modes, then the paths split: a pre-frame load
// needs no program, while a draw fetches one and records binning and rendering.
ErrorCode CopyImageInternal::BuildImpl(ImageView& src, ImageView& dst)
{
    const uint32_t rotation =
        GetRotationMaskFromSrcAndDst(src.GetImage()->GetPrerotationMask(), dst.GetImage()->GetPrerotationMask());
    ConstructTransferBuilderInfo(src, rotation);
    const ErrorCode result = ConstructRenderImageInfo(dst);
    if (result != EC_SUCCESS) {
        return result;
    }
    if (m_info.modeType != TRANSFER_MODE_TYPE_BINNING_RENDERING) {
        return m_builder.BuildRenderingWithPreFrame(false);
    }
    const Program* program = nullptr;
    if (GetProgram(program) != EC_SUCCESS) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    return m_builder.BuildBinningAndRendering(*program);
}

}  // namespace TransferType
}  // namespace Core
