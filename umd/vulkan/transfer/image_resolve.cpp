/*
 * Averages multisampled images in two separate ways. ResolvePostFrame generates a fragment program
 * that sums weighted tile samples for each active colour attachment. The resolve transfer draws
 * instead: both Build forms end in BuildPerRegion, which fills m_info, splits the region into
 * aspect passes, decompresses where needed and has BuildImpl called with a source and a
 * destination view. BuildImpl sets up the quad, the render target and the program from that same
 * m_info, so a pass's aspect and formats must be settled before its layers are built.
 */
#include "umd/vulkan/transfer/image_resolve.h"

#include "umd/utils/core/bits.h"
#include "umd/utils/core/clear_rect.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/transfer/transfer_sync.h"
#include "umd/vulkan/pipeline/internal_layouts.h"
#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/resource/image_view.h"
#include "umd/vulkan/shader/program.h"
#include "umd/vulkan/transfer/transfer_layers.h"
#include "umd/vulkan/transfer/image_copy.h"
#include "umd/vulkan/transfer/readback_programs.h"

namespace Core {

namespace {

constexpr uint32_t SAMPLE_COUNT_BITS = 3;
// A slot 0-7, or 8 for one outside the tile.
constexpr uint32_t OUTPUT_INDEX_BITS = 4;

// Post-frame resolve: header, one precision piece, the attachments, the
// separator, per attachment one sum over its samples, the close.
constexpr const char* POST_HEADER = "#version 320 es\n";
constexpr const char* POST_PRECISION_FP16 =
    "precision mediump float;\n"
    "precision highp int;\n";
constexpr const char* POST_PRECISION_FULL =
    "precision highp float;\n"
    "precision highp int;\n";
// Takes location, precision, type and colour number; the first and last are both the attachment
// index.
constexpr const char* POST_ATTACHMENT = "layout(location = %u) out %s %s color%u;\n";
constexpr const char* POST_MAIN_OPEN =
    "void main()\n"
    "{\n";
// color<i> = sample 0 of the tile slot read as <layout>, weighted, then
// the further samples.
constexpr const char* POST_FIRST_SAMPLE = "   color%u = tileSampleLoad%s(%uu, 0u) * %.9g";
// Nine significant digits are enough to reproduce any float exactly. With four samples of an
// RGBA16 slot 0, this piece follows the first one three times, as tileSampleLoadRGBA16(0u, 1u) *
// 0.25 and so on.
constexpr const char* POST_NEXT_SAMPLE = "\n      + tileSampleLoad%s(%uu, %uu) * %.9g";
constexpr const char* POST_SUM_CLOSE = ";\n";
constexpr const char* POST_MAIN_CLOSE = "}\n";

// The name suffixes for tileSampleLoad at full and at half precision, and the GLSL type that holds
// the result.
struct TileLayout {
    const char* layout32;
    const char* layout16;
    const char* type;
};
// Indexed directly by component count; the empty row 0 keeps count and index equal.
constexpr TileLayout TILE_LAYOUTS[] = {
    {"", "", ""},
    {"R32", "R16", "float"},
    {"RG32", "RG16", "vec2"},
    {"RGB32", "RGB16", "vec3"},
    {"RGBA32", "RGBA16", "vec4"},
};
// The packed format has channels of 11, 11 and 10 bits, so neither three-component name in the
// table fits it.
constexpr const char* B10G11R11_LAYOUT = "R11G11B10";

// Looks at offsets and extent only; Build's filter adds the mip and layer checks.
bool IsValidImageResolve(const ImageResolve& region)
{
    return CheckOffsetValidUsage(region.srcOffset) && CheckOffsetValidUsage(region.dstOffset) &&
           CheckExtentValidUsage(region.extent);
}

// The shared transfer helpers take a VkImageCopy. A resolve region has the same five members, so
// the conversion loses nothing.
VkImageCopy AsCopy(const ImageResolve& region)
{
    return {region.srcSubresource, region.srcOffset, region.dstSubresource, region.dstOffset, region.extent};
}

}  // namespace

namespace ShaderGenerator {

// For 10, whose bit number is 4, the result is 1 << 3 = 8. Zero is answered first because a bit
// number of 0 would wrap the shift count.
uint32_t GetMostSignificantBitVal(uint32_t value)
{
    return value == 0 ? 0 : 1U << (Utils::GetBitNum(value) - 1);
}

// The two arrays are kept as pointers, so the caller's arrays must outlive the generator. The
// output mask collects the slots of active inputs: input mask 0b11 with indices 1 and 8 gives
// 0b10, because 8 lies outside the tile.
ResolvePostFrame::ResolvePostFrame(const Format (&formats)[TRANSFER_COLOR_SLOTS], uint32_t inputMask,
                                   uint32_t samples, const uint32_t (&outputIndex)[TRANSFER_COLOR_SLOTS])
    : ProgramBuilder(SHADER_TYPE_RESOLVE_POST_FRAME, inputMask, 2, false), m_formats(formats), m_samples(samples),
      m_outputMask(0), m_outputIndex(outputIndex)
{
    m_keepGlsl = true;
    m_subpassInfo = GetSubpassInfo(inputMask, formats, TRANSFER_COLOR_SLOTS, 0, 0);
    for (uint32_t i = 0; i < TRANSFER_COLOR_SLOTS; ++i) {
        if ((inputMask & (1U << i)) != 0 && outputIndex[i] < TRANSFER_COLOR_SLOTS) {
            m_outputMask |= 1U << outputIndex[i];
        }
    }
}

// Declarations and sums are gathered in two scratch builders because the default precision, which
// precedes both in the text, is known only once each active format has been seen.
ErrorCode ResolvePostFrame::BuildFragmentShader(SourceBuilderInternal<2048>& builder, uint32_t& bindingCount)
{
    const HostMemAllocator scratch;
    SourceBuilderInternal<2048> declarations(scratch);
    SourceBuilderInternal<2048> body(scratch);
    declarations.Reset();
    body.Reset();
    // A count of 0 is taken as one sample, which keeps the weight finite.
    const uint32_t samples = m_samples != 0 ? m_samples : 1;
    const float weight = 1.0F / static_cast<float>(samples);
    bool allFp16 = true;
    for (uint32_t i = 0; i < TRANSFER_COLOR_SLOTS; ++i) {
        if ((m_activeMask & (1U << i)) == 0) {
            continue;
        }
        const Gpu::ViewFormat view = FormatQuery::GetViewFormat(m_formats[i]);
        const bool fp16 = FormatQuery::IsFp16(view);
        // A single full-precision attachment makes highp the default for the whole program; the
        // fp16 outputs still carry their own mediump qualifier.
        allFp16 = allFp16 && fp16;
        uint32_t components = FormatQuery::GetComponents(view);
        // Keeps the index within the table, whose last row is 4.
        components = components < 4 ? components : 4;
        const TileLayout& names = TILE_LAYOUTS[components];
        // The packed format is tested first, so its name wins whatever IsFp16 reports.
        const char* layout = m_formats[i] == VK_FORMAT_B10G11R11_UFLOAT_PACK32 ? B10G11R11_LAYOUT
                             : fp16                                           ? names.layout16
                                                                              : names.layout32;
        declarations.Append(POST_ATTACHMENT, i, fp16 ? "mediump" : "highp", names.type, i);
        // The output is location i, but the tile slot read is m_outputIndex[i]: with index 2 for
        // attachment 0, color0 sums the samples of slot 2. The weight is widened to double for the
        // %g conversion.
        body.Append(POST_FIRST_SAMPLE, i, layout, m_outputIndex[i], static_cast<double>(weight));
        for (uint32_t s = 1; s < samples; ++s) {
            body.Append(POST_NEXT_SAMPLE, layout, m_outputIndex[i], s, static_cast<double>(weight));
        }
        body.AppendRaw(POST_SUM_CLOSE);
    }
    builder.Reset();
    builder.AppendRaw(POST_HEADER);
    builder.AppendRaw(allFp16 ? POST_PRECISION_FP16 : POST_PRECISION_FULL);
    // A builder without text yields a null source, which must not reach AppendRaw.
    if (declarations.GetSource() == nullptr || body.GetSource() == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    builder.AppendRaw(declarations.GetSource());
    builder.AppendRaw(POST_MAIN_OPEN);
    builder.AppendRaw(body.GetSource());
    builder.AppendRaw(POST_MAIN_CLOSE);
    bindingCount = 0;
    return builder.IsFailed() ? EC_OUT_OF_HOST_MEMORY : EC_SUCCESS;
}

// The input mask goes in ahead of the per-attachment entries, since it fixes how many follow. With
// the widths used here, two attachments take 3 + 10 + 10 + 2 * 8 + 2 * 4 = 47 bits.
void ResolvePostFrame::AddHashComponents(ProgramKey& key, uint32_t& cursor)
{
    AddHashComponent(key, SAMPLE_COUNT_BITS, m_samples, cursor);
    AddHashComponentForActiveMask(key, m_activeMask, cursor);
    AddHashComponentForActiveMask(key, m_outputMask, cursor);
    for (uint32_t i = 0; i < TRANSFER_COLOR_SLOTS; ++i) {
        if ((m_activeMask & (1U << i)) != 0) {
            AddHashComponentForViewFormat(key, m_formats[i], cursor);
        }
    }
    // The text reads each attachment from its own slot, so two maps that
    // fill the same slots in another order (a local group's output map
    // against the identity) are two programs: the output mask alone would
    // give both one key and hand one pass the other's program.
    for (uint32_t i = 0; i < TRANSFER_COLOR_SLOTS; ++i) {
        if ((m_activeMask & (1U << i)) != 0) {
            const uint32_t slot = m_outputIndex[i] < TRANSFER_COLOR_SLOTS ? m_outputIndex[i] : TRANSFER_COLOR_SLOTS;
            AddHashComponent(key, OUTPUT_INDEX_BITS, slot, cursor);
        }
    }
}

}  // namespace ShaderGenerator

namespace TransferType {

// Hands BuildRegions three callbacks: the sync, the filter and the per-region build. Dithering is
// always off in this form.
template <typename Impl>
ErrorCode ResolveImageCommon<Impl>::Build(const Image& src, const Image& dst, uint32_t count,
                                          const ImageResolve* regions)
{
    // A region naming a mip or layer outside its image is skipped with the
    // ones the hardware cannot address.
    const auto valid = [&](const ImageResolve& region) {
        return IsValidImageResolve(region) && IsSubresourceInImage(src, region.srcSubresource) &&
               IsSubresourceInImage(dst, region.dstSubresource);
    };
    return BuildRegions(
        SYNC_CHANNEL_RENDERING, count, regions, [this](uint32_t from, uint32_t to) { TransferSync(m_pool, from, to); },
        valid, [&](const ImageResolve& region) { return BuildPerRegion(src, dst, region, false); });
}

// The region is not checked here, so the caller must pass one that lies inside both images. It
// addresses the images, not the views: layers count from the image's first layer.
template <typename Impl>
ErrorCode ResolveImageCommon<Impl>::Build(const ImageView& src, const ImageView& dst, const ImageResolve& region,
                                          bool dithering)
{
    if (src.GetImage() == nullptr || dst.GetImage() == nullptr) {
        return EC_TRANSFER_NO_POOL;
    }
    return BuildPerRegion(*src.GetImage(), *dst.GetImage(), region, dithering);
}

// The view's base layer is added because the region addresses image layers: layer 1 of a view
// based at layer 4 is image layer 5. The rectangle's end is inclusive, so x0 = 16 and x1 = 79 make
// a width of 64.
template <typename Impl>
ImageResolve ResolveImageCommon<Impl>::ConstructRegion(const ImageView& src, const ImageView& dst,
                                                       const Range2D& rect, uint32_t layer, uint32_t aspect)
{
    ImageResolve region{};
    region.srcSubresource = {aspect, 0, layer + src.GetBaseArrayLayer(), 1};
    region.dstSubresource = {aspect, 0, layer + dst.GetBaseArrayLayer(), 1};
    region.srcOffset = {static_cast<int32_t>(rect.x0), static_cast<int32_t>(rect.y0), 0};
    region.dstOffset = region.srcOffset;
    region.extent = {rect.x1 - rect.x0 + 1, rect.y1 - rect.y0 + 1, 1};
    return region;
}

// Resets m_info first, so nothing carries over from the previous region; the flag and sample
// counts have to be set after that. A failure in one pass returns at once and later passes are not
// built.
template <typename Impl>
ErrorCode ResolveImageCommon<Impl>::BuildPerRegion(const Image& src, const Image& dst, const ImageResolve& region,
                                                   bool dithering)
{
    m_info = {};
    m_info.dithering = dithering;
    m_info.samples = src.GetSamples();
    m_info.dstSamples = dst.GetSamples();
    const VkImageCopy copy = AsCopy(region);
    InitSrcImageInfo(m_info, src, dst, copy);
    InitDstImageInfo(m_info, dst, copy);
    AdjustAspectMask(m_info, copy, TRANSFER_MODE_TYPE_BINNING_RENDERING);
    for (uint32_t pass = 0; pass < m_info.passCount; ++pass) {
        // With two passes each one takes its own aspect. A single pass keeps the aspect already in
        // the record.
        if (m_info.passCount == 2) {
            m_info.formatInfo.src.aspect = m_info.formatInfo.dst.aspect = m_info.passAspects[pass];
        }
        // Comes before the depth-stencil adjustment, which takes needReadback as an input.
        AdjustReadback(m_info, pass, dst);
        if (IsTransferDepthStencil(m_info.formatInfo.src.format) || IsTransferDepthStencil(m_info.formatInfo.dst.format)) {
            AdjustDepthStencilFormatBetweenImageAndImage(m_info.formatInfo, !IsImageWholeRegion(m_info.dstRegion),
                                                         m_info.needReadback);
        }
        // Runs inside the pass loop, after the format changes, because it works from the pass's
        // state in m_info.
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
    }
    return EC_SUCCESS;
}

// The sub-queue id comes from the derived class, whose builder holds it; this base's constructor
// ignores the one it is given.
template <typename Impl>
ErrorCode ResolveImageCommon<Impl>::DecompressImageIfNeeded(const Image& src, const Image& dst)
{
    return DecompressRegionSides(m_device, m_allocator, m_memory, m_pool, GetImpl().GetSubQueueId(), m_info, src,
                                 dst);
}

// As the template is defined in this source file, each Impl has to be instantiated here.
template class ResolveImageCommon<ResolveImageInternal>;

// m_builder is constructed after the base, so the base constructor must not call GetSubQueueId
// through GetImpl.
ResolveImageInternal::ResolveImageInternal(const Device& device, HostMemAllocator& allocator,
                                           CommandMemAllocator& memory, CommandListPool& pool, uint32_t subQueueId)
    : ResolveImageCommon(device, allocator, memory, pool, subQueueId),
      m_builder(device, allocator, memory, pool, "", subQueueId)
{
}

// The quad's corners come from the destination rectangle and its texture coordinates from the
// source one, so a region whose two offsets differ reads from one place and writes to another.
void ResolveImageInternal::ConstructTransferBuilderInfo(ImageView& src, uint32_t)
{
    const TransferFormat& s = m_info.formatInfo.src;
    m_builder.ConstructSourceSideInfo(src, s, m_info.dstProtected, true);
    m_builder.ConstructVertexCoordsInfo(m_info.dstRegion.range, 4);
    m_builder.ConstructTextureCoordsInfo(m_info.srcRegion.range, 2, 0.0F);
}

// The setters modify the render image info, so they follow its construction, and a failed
// construction returns before them.
ErrorCode ResolveImageInternal::ConstructRenderImageInfo(ImageView& dst)
{
    const ErrorCode result =
        m_builder.ConstructRenderImageInfo(dst, m_info.renderRegion, m_info.needReadback, ClearValue{}, 1);
    if (result != EC_SUCCESS) {
        return result;
    }
    m_builder.SetOneBinEnableForRenderImageInfo();
    // In other API modes the dithering flag has no effect.
    if (m_device.GetApiMode() == ApiMode::GLES) {
        m_builder.SetDitheringEnabledForRenderImageInfo(m_info.dithering);
    }
    if (m_info.formatInfo.dst.fakeFormat) {
        m_builder.SetFakeFormatForRenderImageInfo(m_info.formatInfo.dst.shaderFormat);
    }
    return EC_SUCCESS;
}

// Chooses the readback program for the current pass. It is asked for on every BuildImpl call,
// because the destination's shader format may change from one pass to the next.
ErrorCode ResolveImageInternal::GetProgram(const Program*& program)
{
    const Format dstFormat = m_info.formatInfo.dst.shaderFormat;
    const bool depthStencil = IsTransferDepthStencil(dstFormat);
    const TransferPipelineInfo pipeline = SingleTargetPipeline(m_info.formatInfo.writeMask, 1, depthStencil);
    // Must precede the generator's Build, which reads the pipeline create info updated here.
    m_builder.UpdateGraphicsPipelineCreateInfo(pipeline);
    Format formats[TRANSFER_COLOR_SLOTS] = {};
    // There is one target: either depth-stencil, whose format travels in extra, or colour slot 0.
    // Using the same mask as resolveMask makes that target the one resolved.
    const uint32_t mask = depthStencil ? RENDER_TARGET_DEPTH : 1U;
    ShaderGenerator::Readback::ExtraInfo extra;
    if (depthStencil) {
        extra.dsFormat = dstFormat;
    } else {
        formats[0] = dstFormat;
    }
    extra.resolveMask = mask;
    ShaderGenerator::Readback generator(formats, m_info.samples, mask, false, &extra);
    program = nullptr;
    const ErrorCode result = generator.Build(m_device, m_builder.GetGraphicsPipelineCreateInfo(), program);
    return result != EC_SUCCESS || program == nullptr ? EC_OUT_OF_DEVICE_MEMORY : EC_SUCCESS;
}

// The source side, the render target and the program are prepared in turn, and the draw is built
// only if the last two succeed.
ErrorCode ResolveImageInternal::BuildImpl(ImageView& src, ImageView& dst)
{
    const uint32_t rotation =
        GetRotationMaskFromSrcAndDst(src.GetImage()->GetPrerotationMask(), dst.GetImage()->GetPrerotationMask());
    ConstructTransferBuilderInfo(src, rotation);
    ErrorCode result = ConstructRenderImageInfo(dst);
    if (result != EC_SUCCESS) {
        return result;
    }
    const Program* program = nullptr;
    if (GetProgram(program) != EC_SUCCESS) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    // The dereference relies on GetProgram never reporting success with a null program.
    return m_builder.BuildBinningAndRendering(*program);
}

}  // namespace TransferType
}  // namespace Core
