/*
 * Draws image blits as textured quads with a fragment shader generated for the formats at hand.
 * One route takes image-to-image regions, turns their offsets into rising inclusive ranges and
 * draws one quad per destination layer or slice; the other draws the caller's own vertex and
 * texture coordinates into a set of attachments, resolving a multisampled source first. Both
 * routes describe the work in m_info and then call BuildImpl, which reads it to set up the
 * builder, the program and the render image. So m_info has to be complete before BuildImpl runs,
 * and whether m_info.vertexCoords is null tells the later steps which route they serve.
 */
#include "umd/vulkan/transfer/image_blit.h"

#include <utility>

#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/transfer/transfer_sync.h"
#include "umd/vulkan/pipeline/internal_layouts.h"
#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/resource/image_view.h"
#include "umd/vulkan/shader/program.h"
#include "umd/vulkan/transfer/image_copy.h"
#include "umd/vulkan/transfer/image_resolve.h"

namespace Core {

namespace {

constexpr uint32_t ASPECT_DEPTH = VK_IMAGE_ASPECT_DEPTH_BIT;
constexpr uint32_t ASPECT_STENCIL = VK_IMAGE_ASPECT_STENCIL_BIT;
constexpr uint32_t ASPECT_DEPTH_STENCIL = ASPECT_DEPTH | ASPECT_STENCIL;
// Applied before colour targets are counted; bit i stands for colour slot i.
constexpr uint32_t COLOR_TARGETS = 0xFF;
constexpr uint32_t ROTATION_IDENTITY = 1;
constexpr uint32_t PREFETCH_DEPTH_STENCIL = 1;

// The fragment stage: header, the coordinate input (its dimension), the
// source, the outputs, main, the sample, one write per target, close.
constexpr const char* BLIT_HEADER =
    "#version 320 es\n"
    "precision highp float;\n"
    "precision highp int;\n";
// The dimension is 2 or 3 and has to agree with the sampler's dimension and with the xy or xyz
// swizzle of the sample, which BuildFragmentShader derives from the same flag.
constexpr const char* BLIT_INPUT = "layout(location = 0) in highp vec%u texcoord;\n";
// The second argument is the integer qualifier placed directly before "sampler". BLIT_SAMPLE
// receives the same one for its vec4, because GLSL needs the texel type to match the sampler type.
constexpr const char* BLIT_SOURCE = "layout(set = 0, binding = 0) uniform %s %ssampler%uD source;\n";
constexpr const char* BLIT_OUTPUT = "layout(location = %u) out %s %svec4 color%u;\n";
constexpr const char* BLIT_MAIN_OPEN =
    "void main()\n"
    "{\n";
constexpr const char* BLIT_SAMPLE = "   %s %svec4 texel = texture(source, texcoord.%s);\n";
constexpr const char* BLIT_WRITE_DEPTH = "   gl_FragDepth = float(texel.x);\n";
constexpr const char* BLIT_WRITE = "   color%u = %svec4(texel);\n";
// The texel is converted to the target's type before it is clamped, so the bounds are built as
// vectors of the target's type as well.
constexpr const char* BLIT_WRITE_CLAMPED = "   color%u = clamp(%svec4(texel), %svec4(%s), %svec4(%s));\n";
constexpr const char* BLIT_MAIN_CLOSE = "}\n";

// Integer bounds of a narrowing write by (source integer type, class).
struct ClampBounds {
    ShaderGenerator::IntegerType source;
    uint32_t narrowClass;
    // Pasted as the arguments of a vec4 constructor: a single number fills all four components,
    // while four numbers give each component its own bound.
    const char* minimum;
    const char* maximum;
};
// Holds a row for each pairing of the two integer types with classes 1 to 3. The 10-bit rows bound
// the fourth component separately, as it has two bits: -2..1 signed, 0..3 unsigned.
constexpr ClampBounds CLAMP_BOUNDS[] = {
    {ShaderGenerator::INTEGER_TYPE_SIGNED, 1, "-128", "127"},
    {ShaderGenerator::INTEGER_TYPE_UNSIGNED, 1, "0", "255"},
    {ShaderGenerator::INTEGER_TYPE_SIGNED, 2, "-32768", "32767"},
    {ShaderGenerator::INTEGER_TYPE_UNSIGNED, 2, "0", "65535"},
    {ShaderGenerator::INTEGER_TYPE_SIGNED, 3, "-512, -512, -512, -2", "511, 511, 511, 1"},
    {ShaderGenerator::INTEGER_TYPE_UNSIGNED, 3, "0", "1023, 1023, 1023, 3"},
};

// 0 when no narrowing conversion applies, else its class: 1 for an 8-bit
// target, 3 for a 10-bit one, 2 otherwise.
uint32_t NarrowingClass(Format src, Format target)
{
    // Sources that are neither signed nor unsigned integers get no clamp from the shader.
    const ShaderGenerator::IntegerType type = ShaderGenerator::GetIntType(src);
    if (type != ShaderGenerator::INTEGER_TYPE_SIGNED && type != ShaderGenerator::INTEGER_TYPE_UNSIGNED) {
        return 0;
    }
    // The widest component decides. A 32-bit source into a 16-bit target narrows, while an 8-bit
    // source into a 16-bit one already fits and yields 0.
    const uint32_t bits = FormatQuery::GetComponentMaxBits(target);
    if (bits >= FormatQuery::GetComponentMaxBits(src)) {
        return 0;
    }
    return bits == 8 ? 1 : bits == 10 ? 3 : 2;
}

// Linear search for the row of this type and class. NarrowingClass yields a non-zero class just
// for the two integer types, and those pairings are all in the table, so the shader builder finds
// its row.
const ClampBounds& BoundsOf(ShaderGenerator::IntegerType source, uint32_t narrowClass)
{
    for (const ClampBounds& row : CLAMP_BOUNDS) {
        if (row.source == source && row.narrowClass == narrowClass) {
            return row;
        }
    }
    // Keeps the returned reference valid for a pair that is not in the table.
    return CLAMP_BOUNDS[0];
}

// A blit pair (x0, x1) as an inclusive range: (0, 4) covers 0..3 and the
// mirrored (4, 0) covers 3..0.
void ToInclusive(int32_t& first, int32_t& second)
{
    // Works on the pair in place. (0, 4) becomes (0, 3) and stops there; (4, 0) first becomes (4,
    // -1), which is falling, so both ends move up or down by one to give (3, 0).
    second -= 1;
    if (second < first) {
        first -= 1;
        second += 1;
    }
}

// A pair that spans no texel has nothing to draw; made inclusive it
// would wrap below 0.
bool HasArea(const VkOffset3D (&offsets)[2])
{
    // Depth is not tested. When source or destination is 3D, an equal z pair leads to a
    // destination layer count of 0 in BlitImagePerRegion, whose draw loop then does not run.
    return offsets[0].x != offsets[1].x && offsets[0].y != offsets[1].y;
}

bool IsDrawableBlit(const ImageBlit& region)
{
    return HasArea(region.srcOffsets) && HasArea(region.dstOffsets);
}

uint32_t PixelOf(float value)
{
    // The comparison also sends negative values and NaN to 0, since converting those to an
    // unsigned integer is undefined in C++. Fractions are cut off: 7.9 gives 7.
    return value > 0.0F ? static_cast<uint32_t>(value) : 0;
}

Range2D RangeOf(int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    // Expects offsets that are already inclusive and not negative; a -1 would become 4294967295.
    return {static_cast<uint32_t>(x0), static_cast<uint32_t>(y0), static_cast<uint32_t>(x1),
            static_cast<uint32_t>(y1)};
}

}  // namespace

namespace ShaderGenerator {

// Bit i of the mask activates targetFormats[i]. The formats are copied into the member first,
// because the subpass information below is computed from the member.
BlitImage::BlitImage(const Format (&targetFormats)[TRANSFER_COLOR_SLOTS], Format srcFormat, bool src3D,
                     uint32_t mask, uint32_t prefetchMode)
    : ProgramBuilder(SHADER_TYPE_BLIT_IMAGE, mask, 0, false), m_targetFormats(), m_srcFormat(srcFormat),
      m_src3D(src3D)
{
    for (uint32_t i = 0; i < TRANSFER_COLOR_SLOTS; ++i) {
        m_targetFormats[i] = targetFormats[i];
    }
    m_vertexInfo = {src3D ? 3U : 2U, true};
    m_prefetchMode = prefetchMode;
    if (IsTransferDepthStencil(srcFormat)) {
        m_subpassInfo = GetSubpassInfo(0, m_targetFormats, 1, srcFormat, 0);
    } else {
        // The count is the number of set colour bits, not the highest slot: mask 0x5 gives 2.
        m_subpassInfo = GetSubpassInfo(mask, m_targetFormats, Utils::GetBitNum(mask & COLOR_TARGETS), 0, 0);
    }
}

// Assembles the shader text piece by piece. A source with a depth component writes gl_FragDepth
// and declares no colour output; anything else, a stencil-only source included, goes through the
// colour outputs of the active slots.
ErrorCode BlitImage::BuildFragmentShader(SourceBuilderInternal<2048>& builder, uint32_t& bindingCount)
{
    builder.Reset();
    const uint32_t dimension = m_src3D ? 3 : 2;
    const bool depth = IsTransferDepthStencil(m_srcFormat) && FormatQuery::HasDepthComponent(m_srcFormat);
    // Depth is sampled as floating point, so it takes no integer qualifier.
    const char* const qualifier = depth ? "" : GetIntTypeQualifier(m_srcFormat);
    builder.AppendRaw(BLIT_HEADER);
    builder.Append(BLIT_INPUT, dimension);
    builder.Append(BLIT_SOURCE, "highp", qualifier, dimension);
    if (!depth) {
        for (uint32_t i = 0; i < TRANSFER_COLOR_SLOTS; ++i) {
            // The same mask test guards the writes further down, so each declared output is also
            // written and no write names an undeclared one.
            if ((m_activeMask & (1U << i)) != 0) {
                builder.Append(BLIT_OUTPUT, i, "highp", GetIntTypeQualifier(m_targetFormats[i]), i);
            }
        }
    }
    builder.AppendRaw(BLIT_MAIN_OPEN);
    builder.Append(BLIT_SAMPLE, "highp", qualifier, m_src3D ? "xyz" : "xy");
    if (depth) {
        builder.AppendRaw(BLIT_WRITE_DEPTH);
    } else {
        for (uint32_t i = 0; i < TRANSFER_COLOR_SLOTS; ++i) {
            if ((m_activeMask & (1U << i)) == 0) {
                continue;
            }
            const char* const target = GetIntTypeQualifier(m_targetFormats[i]);
            // Chosen per target, as one source may narrow for one slot and not for another. With a
            // 32-bit signed source and an 8-bit signed target the class is 1, and a texel value of
            // 300 is written as 127 instead of losing its upper bits.
            const uint32_t narrowClass = NarrowingClass(m_srcFormat, m_targetFormats[i]);
            if (narrowClass != 0) {
                const ClampBounds& bounds = BoundsOf(GetIntType(m_srcFormat), narrowClass);
                builder.Append(BLIT_WRITE_CLAMPED, i, target, target, bounds.minimum, target, bounds.maximum);
            } else {
                builder.Append(BLIT_WRITE, i, target);
            }
        }
    }
    builder.AppendRaw(BLIT_MAIN_CLOSE);
    bindingCount = 1;
    // The appends are not checked one by one; a failure in any of them is picked up here once.
    return builder.IsFailed() ? EC_OUT_OF_HOST_MEMORY : EC_SUCCESS;
}

// Feeds the key with what shapes the shader text: dimension, active slots, source format and
// active target formats. Clamping follows from the formats and needs no component of its own. An
// input added to BuildFragmentShader needs to be added here too, or two different shaders would
// share a key.
void BlitImage::AddHashComponents(ProgramKey& key, uint32_t& cursor)
{
    AddHashComponent(key, 1, m_src3D ? 1 : 0, cursor);
    // The mask has to be in the key because inactive slots are left out below: without it, one
    // format in slot 0 and the same format in slot 1 would add identical components.
    AddHashComponentForActiveMask(key, m_activeMask, cursor);
    AddHashComponentForViewFormat(key, m_srcFormat, cursor);
    for (uint32_t i = 0; i < TRANSFER_COLOR_SLOTS; ++i) {
        if ((m_activeMask & (1U << i)) != 0) {
            AddHashComponentForViewFormat(key, m_targetFormats[i], cursor);
        }
    }
}

}  // namespace ShaderGenerator

namespace TransferType {

// Gives BuildRegions the sync, the acceptance test and the draw as callables; the work for a
// single region is in BlitImagePerRegion.
template <typename Impl>
ErrorCode BlitImageCommon<Impl>::Build(const Image& src, const Image& dst, uint32_t count, const ImageBlit* regions,
                                       Filter filter)
{
    // BlitImagePerRegion looks up mip sizes and makes the offsets inclusive without checking them,
    // so it relies on this test. The area check comes first and short-circuits the subresource
    // checks.
    const auto valid = [&](const ImageBlit& region) {
        return IsDrawableBlit(region) && IsSubresourceInImage(src, region.srcSubresource) &&
               IsSubresourceInImage(dst, region.dstSubresource);
    };
    return BuildRegions(
        SYNC_CHANNEL_RENDERING, count, regions, [this](uint32_t from, uint32_t to) { TransferSync(m_pool, from, to); },
        valid, [&](const ImageBlit& region) { return BlitImagePerRegion(src, dst, region, filter); });
}

// Sets up the view the blit samples from. The range picks one mip level and one layer, and the
// view is initialised in place in the caller's object.
template <typename Impl>
ErrorCode BlitImageCommon<Impl>::ConfigSourceView(const Image& image, const VkImageSubresourceRange& range,
                                                  Format format, bool external, ImageView& view)
{
    ImageViewCreateInfo info = ConfigImageViewCommonInfo(image, range, format, false);
    if (image.GetImageType() == VK_IMAGE_TYPE_3D) {
        // A 3D source is viewed as a whole volume, to match the sampler3D the shader declares for
        // it; the slice is then picked by the third texture coordinate.
        info.viewType = VK_IMAGE_VIEW_TYPE_3D;
    }
    if (m_device.GetApiMode() == ApiMode::GLES) {
        info.flexibleEnable = external ? 1 : 0;
    }
    return view.InitInternal(info, &m_allocator);
}

// Draws one region. It normalises the offsets, works out first layer, count and stride for both
// sides, settles the readback region, and then runs one pass per aspect group with one draw per
// destination layer.
template <typename Impl>
ErrorCode BlitImageCommon<Impl>::BlitImagePerRegion(const Image& src, const Image& dst, const ImageBlit& region,
                                                    Filter filter)
{
    // Wipes what an earlier region left behind. It also leaves vertexCoords null, by which
    // ConstructTransferBuilderInfo and GetProgram recognise the region route.
    m_info = {};
    m_info.region = region;
    m_info.filter = filter;
    m_info.dstProtected = dst.IsProtected();
    m_info.renderTargetMask = 1;
    m_info.srcImageType = src.GetImageType();
    // References into m_info, so each later change to s or d is what the builder and the program
    // generator see.
    TransferFormat& s = m_info.formatInfo.src;
    TransferFormat& d = m_info.formatInfo.dst;
    s.aspect = region.srcSubresource.aspectMask;
    s.format = s.viewFormat = s.shaderFormat = src.GetOriginFormat();
    s.vrlcEnabled = IsImageEnableVrlc(src, region.srcSubresource.mipLevel);
    d.aspect = region.dstSubresource.aspectMask;
    d.format = d.viewFormat = d.shaderFormat = dst.GetOriginFormat();
    d.vrlcEnabled = IsImageEnableVrlc(dst, region.dstSubresource.mipLevel);
    // When both aspects are asked for and either side keeps stencil separately, one view cannot
    // serve both, so depth is drawn first and stencil in a second pass.
    if (s.aspect == ASPECT_DEPTH_STENCIL &&
        (FormatQuery::IsSeparateStencil(s.format) || FormatQuery::IsSeparateStencil(d.format))) {
        m_info.passCount = 2;
        m_info.passAspects[0] = ASPECT_DEPTH;
        m_info.passAspects[1] = ASPECT_STENCIL;
    } else {
        m_info.passCount = 1;
        m_info.passAspects[0] = s.aspect;
    }
    m_info.srcRegion.width = src.GetWidth(region.srcSubresource.mipLevel);
    m_info.srcRegion.height = src.GetHeight(region.srcSubresource.mipLevel);
    m_info.dstRegion.width = dst.GetWidth(region.dstSubresource.mipLevel);
    m_info.dstRegion.height = dst.GetHeight(region.dstSubresource.mipLevel);

    // These refer to the copy in m_info. The caller's region keeps its original exclusive offsets
    // and is passed on in that form to AdjustPrerotationBlitRange.
    VkOffset3D(&so)[2] = m_info.region.srcOffsets;
    VkOffset3D(&dO)[2] = m_info.region.dstOffsets;
    // Only x and y become inclusive. The z pair stays exclusive, so that its difference is
    // directly the number of slices.
    ToInclusive(so[0].x, so[1].x);
    ToInclusive(so[0].y, so[1].y);
    ToInclusive(dO[0].x, dO[1].x);
    ToInclusive(dO[0].y, dO[1].y);
    // The destination is always drawn in rising order; a mirror ends up
    // in the source coordinates.
    if (dO[1].x < dO[0].x) {
        // Swapping both sides together keeps each source end paired with its destination end.
        // Destination x (8, 0) with source x (0, 4) is (7, 0) and (0, 3) once inclusive, and
        // becomes (0, 7) and (3, 0) here: a rising quad that reads the source backwards.
        std::swap(dO[0].x, dO[1].x);
        std::swap(so[0].x, so[1].x);
    }
    if (dO[1].y < dO[0].y) {
        std::swap(dO[0].y, dO[1].y);
        std::swap(so[0].y, so[1].y);
    }
    if (dO[1].z < dO[0].z) {
        // After this the destination span is not negative, while the source span can be; the depth
        // coordinate below relies on that sign for mirrored volumes.
        std::swap(dO[0].z, dO[1].z);
        std::swap(so[0].z, so[1].z);
    }
    // Has to come after the ordering and before the ranges and spans are taken from the offsets,
    // so that an adjustment of the offsets reaches them.
    AdjustPrerotationBlitRange(m_info, src, dst, region);
    m_info.srcRegion.range = RangeOf(so[0].x, so[0].y, so[1].x, so[1].y);
    m_info.dstRegion.range = RangeOf(dO[0].x, dO[0].y, dO[1].x, dO[1].y);

    const bool src3D = src.GetImageType() == VK_IMAGE_TYPE_3D;
    // Kept signed, because a mirrored source runs from high to low slices.
    const int32_t srcSpan = so[1].z - so[0].z;
    const uint32_t dstSpan = static_cast<uint32_t>(dO[1].z - dO[0].z);
    if (src3D) {
        // The three entries are first layer, count and step per draw. A volume is bound as a whole
        // for each draw, hence step 0; its slice comes from srcDepthCoord.
        m_info.srcLayers[0] = 0;
        m_info.srcLayers[1] = static_cast<uint32_t>(srcSpan < 0 ? -srcSpan : srcSpan);
        m_info.srcLayers[2] = 0;
        // A 2D destination takes the slices into its layers.
        m_info.dstLayers[0] = static_cast<uint32_t>(dO[0].z) +
                              (dst.GetImageType() == VK_IMAGE_TYPE_3D ? 0 : region.dstSubresource.baseArrayLayer);
        // One draw per destination slice: a destination z pair of (2, 5) on a 3D image starts at 2
        // and draws slices 2, 3 and 4.
        m_info.dstLayers[1] = dstSpan;
        m_info.dstLayers[2] = 1;
    } else {
        // Without a 3D source, layers are paired one to one: draw i reads source base + i and
        // writes destination base + i.
        m_info.srcLayers[0] = region.srcSubresource.baseArrayLayer;
        m_info.srcLayers[1] = region.srcSubresource.layerCount;
        m_info.srcLayers[2] = 1;
        m_info.dstLayers[0] = region.dstSubresource.baseArrayLayer;
        m_info.dstLayers[1] = region.dstSubresource.layerCount;
        m_info.dstLayers[2] = 1;
        if (dst.GetImageType() == VK_IMAGE_TYPE_3D) {
            // A 3D destination's one layer is its volume: the source layer
            // fills every slice of the destination's depth range, not only
            // slice 0.
            m_info.srcLayers[2] = 0;
            // With a z pair of (1, 4) the draws write slices 1, 2 and 3, each reading the same
            // source layer because the source step is 0.
            m_info.dstLayers[0] = static_cast<uint32_t>(dO[0].z);
            m_info.dstLayers[1] = dstSpan;
        }
    }

    // Starts out equal to the destination; the readback check below receives it separately, so the
    // quad's own range in dstRegion stays as requested.
    m_info.renderRegion = m_info.dstRegion;
    if (d.vrlcEnabled) {
        m_info.needReadback = IsNeedReadbackAndSetReadbackRegion(dst, d.aspect, region.dstSubresource.mipLevel,
                                                                 m_info.dstRegion, m_info.renderRegion);
    }

    // Copies by value, unlike s and d. The format adjustment works on m_info.formatInfo, so a
    // second pass could not recover the original formats from there.
    const TransferFormat originalSrc = s;
    const TransferFormat originalDst = d;
    for (uint32_t pass = 0; pass < m_info.passCount; ++pass) {
        if (m_info.passCount == 2) {
            // Each pass starts from the sides' own formats.
            s = originalSrc;
            d = originalDst;
            m_info.formatInfo.writeMask = 0;
            s.aspect = d.aspect = m_info.passAspects[pass];
        }
        if (IsTransferDepthStencil(s.format) || IsTransferDepthStencil(d.format)) {
            // Runs before the decompression and the views, as both read the formats, aspects and
            // flags it leaves in m_info. It is also told whether the draw covers less than the
            // whole destination.
            AdjustDepthStencilFormatBetweenImageAndImage(m_info.formatInfo, !IsImageWholeRegion(m_info.dstRegion),
                                                         m_info.needReadback);
        }
        ErrorCode result = DecompressImageIfNeeded(src, dst);
        if (result != EC_SUCCESS) {
            return result;
        }
        // Orders the coming draws after earlier rendering work, including a decompression just
        // recorded, before the source is sampled or the target is read back.
        if (m_info.needReadback || s.needDecompress || d.needDecompress) {
            TransferSync(m_pool, SYNC_CHANNEL_RENDERING, SYNC_CHANNEL_RENDERING);
        }
        // Divisor of the depth coordinate; the lower limit of 1 keeps it from being 0.
        const uint32_t slices = dstSpan != 0 ? dstSpan : 1;
        for (uint32_t i = 0; i < m_info.dstLayers[1]; ++i) {
            ImageView srcView(m_device.GetApiMode());
            ImageView dstView(m_device.GetApiMode());
            // The layer is base + step * i: {4, 3, 1} selects layers 4, 5 and 6, while a step of 0
            // selects the base each time.
            const VkImageSubresourceRange srcRange = {s.aspect, region.srcSubresource.mipLevel, 1,
                                                      m_info.srcLayers[0] + m_info.srcLayers[2] * i, 1};
            const VkImageSubresourceRange dstRange = {d.aspect, region.dstSubresource.mipLevel, 1,
                                                      m_info.dstLayers[0] + m_info.dstLayers[2] * i, 1};
            // Samples at the centre of each destination slice's share of the source range, counted
            // in source slices. Source z 0..8 into four slices gives 1, 3, 5 and 7; the mirrored
            // 8..0 has span -8 and gives 7, 5, 3 and 1.
            m_info.srcDepthCoord =
                src3D ? static_cast<float>(so[0].z) +
                            (static_cast<float>(i) + 0.5F) * static_cast<float>(srcSpan) / static_cast<float>(slices)
                      : 0.0F;
            result = ConfigSourceView(src, srcRange, s.viewFormat, false, srcView);
            if (result == EC_SUCCESS) {
                result = ConfigImageView(dst, dstRange, dstView, m_allocator, d.viewFormat);
            }
            if (result == EC_SUCCESS) {
                // Slot 0 holds the one target and the other slots are null, which agrees with the
                // single bit in renderTargetMask.
                ImageView* targets[TRANSFER_COLOR_SLOTS] = {&dstView};
                result = GetImpl().BuildImpl(srcView, targets, nullptr, 0);
            }
            if (result != EC_SUCCESS) {
                return result;
            }
        }
    }
    return EC_SUCCESS;
}

// Handles the flagged sides, source first, over the layer counts set up in m_info. It syncs before
// its own work but not after it, so the caller has to sync before drawing.
template <typename Impl>
ErrorCode BlitImageCommon<Impl>::DecompressImageIfNeeded(const Image& src, const Image& dst)
{
    const TransferFormat& s = m_info.formatInfo.src;
    const TransferFormat& d = m_info.formatInfo.dst;
    if (!s.needDecompress && !d.needDecompress) {
        return EC_SUCCESS;
    }
    TransferSync(m_pool, SYNC_CHANNEL_RENDERING, SYNC_CHANNEL_RENDERING);
    DecompressImage decompress(m_device, m_allocator, m_memory, m_pool, 0);
    if (s.needDecompress) {
        const ErrorCode result =
            decompress.Build(src, m_info.region.srcSubresource.mipLevel, m_info.srcLayers[0], m_info.srcLayers[1]);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    return d.needDecompress ? decompress.Build(dst, m_info.region.dstSubresource.mipLevel, m_info.dstLayers[0],
                                               m_info.dstLayers[1])
                            : EC_SUCCESS;
}

// Prepares the draw with caller-given coordinates: collects formats, protection and the target
// mask into m_info, makes the source view, and then records either binning alone or the full draw.
template <typename Impl>
ErrorCode BlitImageCommon<Impl>::Build(const Image& src, const Image* intermediate,
                                       const Image* (&targets)[BLIT_TARGET_SLOTS], ImageBlitExtra& extra)
{
    m_info = {};
    m_info.filter = extra.filter;
    m_info.dithering = extra.dithering != 0;
    // Only the addresses are kept, so extra has to stay alive and unchanged until the draw is
    // built.
    m_info.vertexCoords = &extra.vertexCoords[0][0];
    m_info.texCoords = &extra.texCoords[0][0];
    m_info.samples = extra.samples;
    m_info.srgbWrite = extra.srgbWrite != 0;
    m_info.srcImageType = src.GetImageType();
    const Format srcFormat = src.GetOriginFormat();
    m_info.formatInfo.src.format = srcFormat;
    m_info.formatInfo.src.aspect = extra.src.aspectMask;
    // Cleared up front so that the early failure returns report no jobs.
    extra.binningJobs = 0;
    if (IsTransferDepthStencil(srcFormat)) {
        // Moves the depth/stencil target to slot 0, where the later code expects it. Both arrays
        // belong to the caller, who sees the change afterwards.
        targets[0] = targets[BLIT_DEPTH_STENCIL_TARGET];
        extra.targets[0] = extra.targets[BLIT_DEPTH_STENCIL_TARGET];
        if (targets[0] == nullptr) {
            return EC_TRANSFER_NO_POOL;
        }
        m_info.dstProtected = targets[0]->IsProtected();
        m_info.targetFormats[0] = targets[0]->GetOriginFormat();
        // The bits follow the aspects requested from the source, so a depth-only blit does not
        // mark stencil as written.
        m_info.renderTargetMask |= (extra.src.aspectMask & ASPECT_DEPTH) != 0 ? static_cast<uint32_t>(RENDER_TARGET_DEPTH) : 0U;
        m_info.renderTargetMask |= (extra.src.aspectMask & ASPECT_STENCIL) != 0 ? static_cast<uint32_t>(RENDER_TARGET_STENCIL) : 0U;
    } else {
        // The frame is laid out from the target in slot 0: without it the
        // draw would render into a frame that names no surface.
        if (targets[0] == nullptr) {
            return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                           "attachment blit without a colour target in slot 0 (mask 0x%x)", extra.colorTargetMask);
        }
        for (uint32_t i = 0; i < TRANSFER_COLOR_SLOTS; ++i) {
            if (targets[i] == nullptr) {
                continue;
            }
            // Empty slots leave their bit clear, and one protected target is enough to make the
            // whole draw protected.
            m_info.renderTargetMask |= 1U << i;
            m_info.targetFormats[i] = targets[i]->GetOriginFormat();
            m_info.dstProtected = m_info.dstProtected || targets[i]->IsProtected();
        }
    }
    ImageView srcView(m_device.GetApiMode());
    const VkImageSubresourceRange range = {extra.src.aspectMask, extra.src.mipLevel, 1, extra.src.baseArrayLayer, 1};
    ErrorCode result = ConfigSourceView(src, range, srcFormat, extra.srcExternalBuffer != 0, srcView);
    if (result != EC_SUCCESS) {
        return result;
    }
    // Binning needs the source and the program but no target views, so this leaves before any of
    // those are made.
    if (extra.binningOnly != 0) {
        result = GetImpl().BuildImpl(srcView);
        extra.binningJobs = result == EC_SUCCESS ? 1 : 0;
        return result;
    }
    return BuildWithSeparatePath(srcView, intermediate, targets, extra);
}

// Applies when one aspect of a packed 24/8 source is drawn. It makes a view of the other aspect on
// the target and enters it as a readback; when both aspects are drawn nothing has to be preserved,
// and it changes nothing.
template <typename Impl>
ErrorCode BlitImageCommon<Impl>::ApplyPackedDepthStencilRule(const Image& target, const BlitSubresource& sub,
                                                             ImageView& view,
                                                             ImageView* (&readbacks)[TRANSFER_VIEW_SLOTS],
                                                             uint32_t& readbackMask)
{
    if (m_info.formatInfo.src.format != VK_FORMAT_D24_UNORM_S8_UINT ||
        (sub.aspectMask != ASPECT_STENCIL && sub.aspectMask != ASPECT_DEPTH)) {
        return EC_SUCCESS;
    }
    // The aspect the draw does not write comes back into the tile so that
    // the packed store keeps it.
    const bool stencilOnly = sub.aspectMask == ASPECT_STENCIL;
    // For a stencil draw the kept aspect is depth, and it goes into the depth slot; a depth draw
    // does the reverse.
    const uint32_t kept = stencilOnly ? ASPECT_DEPTH : ASPECT_STENCIL;
    const uint32_t slot = stencilOnly ? TRANSFER_DEPTH_SLOT : TRANSFER_STENCIL_SLOT;
    m_info.needReadback = true;
    const VkImageSubresourceRange range = {kept, sub.mipLevel, 1, sub.baseArrayLayer, 1};
    const ErrorCode result = ConfigImageView(target, range, view, m_allocator, target.GetOriginFormat());
    if (result != EC_SUCCESS) {
        return result;
    }
    // Stores the address of the caller's view, which therefore has to live until the draw has been
    // built.
    readbacks[slot] = &view;
    readbackMask |= 1U << slot;
    return EC_SUCCESS;
}

// Completes the attachment draw: resolves a multisampled source into the intermediate image, makes
// one view per target, gathers what has to be read back, and builds the draw. Views live in
// allocator arrays that are released at the end.
template <typename Impl>
ErrorCode BlitImageCommon<Impl>::BuildWithSeparatePath(ImageView& src, const Image* intermediate,
                                                       const Image* (&targets)[BLIT_TARGET_SLOTS],
                                                       ImageBlitExtra& extra)
{
    ImageView* drawSource = &src;
    // Declared outside the branch because drawSource may point to it until the draw is built.
    ImageView intermediateView(m_device.GetApiMode());
    if (src.GetSamples() > 1) {
        // A multisampled source cannot be drawn without an intermediate image to resolve into, and
        // the resolve size is read from the source's image.
        if (intermediate == nullptr || src.GetImage() == nullptr) {
            return EC_TRANSFER_NO_POOL;
        }
        const VkImageSubresourceRange range = {extra.src.aspectMask, extra.src.mipLevel, 1, extra.src.baseArrayLayer,
                                               1};
        ErrorCode result =
            ConfigSourceView(*intermediate, range, intermediate->GetOriginFormat(), false, intermediateView);
        if (result != EC_SUCCESS) {
            return result;
        }
        ResolveImage resolve(m_device, m_allocator, m_memory, m_pool, 0);
        // The same layers serve both sides of the resolve, which covers the full extent of the mip
        // level, so the caller's texture coordinates hold for the intermediate image too.
        const VkImageSubresourceLayers layers = {extra.src.aspectMask, extra.src.mipLevel, extra.src.baseArrayLayer,
                                                 extra.src.layerCount};
        const ImageResolve region = {layers,
                                     {0, 0, 0},
                                     layers,
                                     {0, 0, 0},
                                     {src.GetImage()->GetWidth(extra.src.mipLevel),
                                      src.GetImage()->GetHeight(extra.src.mipLevel), 1}};
        // The first sync puts the resolve after earlier rendering to the source; the one after the
        // resolve makes its result ready before the draw samples it.
        TransferSync(m_pool, SYNC_CHANNEL_RENDERING, SYNC_CHANNEL_RENDERING);
        result = resolve.Build(src, intermediateView, region, m_info.dithering);
        if (result != EC_SUCCESS) {
            return result;
        }
        TransferSync(m_pool, SYNC_CHANNEL_RENDERING, SYNC_CHANNEL_RENDERING);
        drawSource = &intermediateView;
    }
    // Corners 0 and 3 are taken as the opposite ends of the quad. Their exclusive end becomes
    // inclusive: (0, 0) to (64, 32) gives the range 0, 0, 63, 31.
    const float* first = extra.vertexCoords[0];
    const float* last = extra.vertexCoords[3];
    const Range2D kept = {PixelOf(first[0]), PixelOf(first[1]), PixelOf(last[0] - 1.0F), PixelOf(last[1] - 1.0F)};
    m_info.renderRegion.range = kept;
    const bool depthStencilSource = IsTransferDepthStencil(m_info.formatInfo.src.format);
    uint32_t n = depthStencilSource ? 1 : Utils::GetBitNum(extra.colorTargetMask & COLOR_TARGETS);
    // Keeps the loops below within the fixed slot arrays.
    n = n < TRANSFER_COLOR_SLOTS ? n : TRANSFER_COLOR_SLOTS;

    ImageView* views = n != 0 ? m_allocator.NewArray<ImageView>(n, m_device.GetApiMode()) : nullptr;
    ImageView* readbackStorage = m_allocator.NewArray<ImageView>(TRANSFER_VIEW_SLOTS, m_device.GetApiMode());
    // A null views array is an error only when n is not 0, as no allocation is tried for n of 0.
    if ((n != 0 && views == nullptr) || readbackStorage == nullptr) {
        m_allocator.DeleteArray(views, n);
        m_allocator.DeleteArray(readbackStorage, TRANSFER_VIEW_SLOTS);
        return EC_OUT_OF_HOST_MEMORY;
    }
    ImageView* targetSlots[TRANSFER_COLOR_SLOTS] = {};
    ImageView* readbacks[TRANSFER_VIEW_SLOTS] = {};
    uint32_t readbackMask = 0;
    ErrorCode result = EC_SUCCESS;
    for (uint32_t p = 0; p < n; ++p) {
        // A slot with no target is passed over: every present target still
        // gets its view.
        const Image* target = targets[p];
        // For colour, the slot must also be in the mask collected by Build; a depth/stencil target
        // sits in slot 0 and is exempt from that test.
        if (target == nullptr || (!depthStencilSource && (m_info.renderTargetMask & (1U << p)) == 0)) {
            continue;
        }
        const BlitSubresource& sub = extra.targets[p];
        DisableCrc(*target, sub.mipLevel, m_memory, m_pool);
        m_info.renderRegion.width = target->GetWidth(sub.mipLevel);
        m_info.renderRegion.height = target->GetHeight(sub.mipLevel);
        const VkImageSubresourceRange range = {sub.aspectMask, sub.mipLevel, 1, sub.baseArrayLayer, 1};
        result = ConfigImageView(*target, range, views[p], m_allocator, target->GetOriginFormat());
        if (result != EC_SUCCESS) {
            // Leaves the loop instead of returning, so that the two arrays are still released at
            // the end.
            break;
        }
        targetSlots[p] = &views[p];
        if (!IsImageEnableVrlc(*target, sub.mipLevel)) {
            continue;
        }
        const TransferRegion covered = {kept, m_info.renderRegion.width, m_info.renderRegion.height};
        m_info.needReadback = IsNeedReadbackAndSetReadbackRegion(*target, sub.aspectMask, sub.mipLevel, covered,
                                                                 m_info.renderRegion);
        if (!m_info.needReadback) {
            continue;
        }
        if (!depthStencilSource) {
            // Sets the bits of slots 0 to p: p = 2 gives 8 - 1 = 7. Bits of slots that turn out to
            // have no view are cleared after the loop.
            readbackMask |= (2U << p) - 1;
        } else if (sub.aspectMask == ASPECT_STENCIL) {
            readbackMask |= RENDER_TARGET_STENCIL;
            // The view being drawn to doubles as the readback source for its aspect; a target with
            // both aspects fills both slots with the same view.
            readbacks[TRANSFER_STENCIL_SLOT] = &views[p];
        } else if (sub.aspectMask == ASPECT_DEPTH) {
            readbackMask |= RENDER_TARGET_DEPTH;
            readbacks[TRANSFER_DEPTH_SLOT] = &views[p];
        } else {
            readbackMask |= RENDER_TARGET_DEPTH | RENDER_TARGET_STENCIL;
            readbacks[TRANSFER_DEPTH_SLOT] = readbacks[TRANSFER_STENCIL_SLOT] = &views[p];
        }
    }
    // Waits until the target loop is done, since a mask bit set for a high slot also covers the
    // lower ones and needs their final views.
    for (uint32_t p = 0; p < n && !depthStencilSource; ++p) {
        if ((readbackMask & (1U << p)) != 0) {
            readbacks[p] = targetSlots[p];
            // A slot below the highest target may hold nothing to read.
            if (readbacks[p] == nullptr) {
                readbackMask &= ~(1U << p);
            }
        }
    }
    if (result == EC_SUCCESS && targets[0] != nullptr && depthStencilSource) {
        // The depth entry of the storage merely provides room for one view; the rule itself
        // decides which readback slot points to it.
        result = ApplyPackedDepthStencilRule(*targets[0], extra.targets[0],
                                             readbackStorage[TRANSFER_DEPTH_SLOT], readbacks, readbackMask);
    }
    if (result == EC_SUCCESS) {
        result = GetImpl().BuildImpl(*drawSource, targetSlots, &readbacks, readbackMask);
        // A readback counts as a second job; a failed build reports none.
        extra.binningJobs = result == EC_SUCCESS ? (m_info.needReadback ? 2U : 1U) : 0U;
    }
    // Released after BuildImpl, because targetSlots and readbacks hold pointers into these arrays.
    m_allocator.DeleteArray(views, n);
    m_allocator.DeleteArray(readbackStorage, TRANSFER_VIEW_SLOTS);
    return result;
}

// The template's members are defined in this source file, so they have to be instantiated here;
// another Impl would need a line of its own.
template class BlitImageCommon<BlitImageInternal>;

BlitImageInternal::BlitImageInternal(const Device& device, HostMemAllocator& allocator, CommandMemAllocator& memory,
                                     CommandListPool& pool, uint32_t subQueueId)
    : BlitImageCommon(device, allocator, memory, pool, subQueueId),
      m_builder(device, allocator, memory, pool, "", subQueueId)
{
}

// Gives the builder the coordinates and the source. The rotation argument is part of the signature
// but is not used.
void BlitImageInternal::ConstructTransferBuilderInfo(ImageView& src, uint32_t)
{
    const bool nearest = m_info.filter == VK_FILTER_NEAREST;
    const TransferFormat& s = m_info.formatInfo.src;
    if (m_info.vertexCoords != nullptr) {
        // The per-target form draws the caller's coordinates.
        m_builder.ConstructImageToImageInfo(src, src.GetFormat(), src.GetAspect(), m_info.dstProtected, nearest,
                                            false);
        // Four floats per vertex here, three per texture coordinate below; the latter matches
        // texCoordComponents in GetProgram.
        m_builder.ConstructVertexCoordsInfo(4, m_info.vertexCoords);
        m_builder.ConstructTextureCoordsInfo(3, m_info.texCoords);
        if (m_device.GetApiMode() == ApiMode::GLES) {
            m_builder.SetBinningPrefetch(IsTransferDepthStencil(src.GetFormat()));
        }
        return;
    }
    // The ranges are the inclusive ones from BlitImagePerRegion. A mirror shows as a falling
    // source range, and srcDepthCoord supplies the third texture coordinate.
    m_builder.ConstructVertexCoordsInfo(m_info.dstRegion.range, 4);
    m_builder.ConstructTextureCoordsInfo(m_info.srcRegion.range, 3, m_info.srcDepthCoord);
    m_builder.ConstructSourceSideInfo(src, s, m_info.dstProtected, nearest);
}

ErrorCode BlitImageInternal::ConstructRenderImageInfo(ImageView* (&targets)[TRANSFER_COLOR_SLOTS],
                                                      ImageView* (*readbacks)[TRANSFER_VIEW_SLOTS],
                                                      uint32_t readbackMask)
{
    const bool gles = m_device.GetApiMode() == ApiMode::GLES;
    const uint32_t mask = m_info.renderTargetMask;
    // Several targets are counted for GLES colour draws alone; a depth or stencil bit, or another
    // API mode, makes it 1. Mask 0x3 under GLES gives 2.
    const uint32_t count =
        gles && (mask & (RENDER_TARGET_DEPTH | RENDER_TARGET_STENCIL)) == 0 ? Utils::GetBitNum(mask) : 1;
    const ErrorCode result = m_builder.ConstructRenderImageInfo(targets, m_info.renderRegion, m_info.needReadback,
                                                                ClearValue{}, count, readbacks, readbackMask);
    if (result != EC_SUCCESS) {
        return result;
    }
    // This and the setters below refine the render image information, so they come after the call
    // that constructs it.
    m_builder.SetOneBinEnableForRenderImageInfo();
    if (gles) {
        m_builder.SetDitheringEnabledForRenderImageInfo(m_info.dithering);
    }
    if (m_info.formatInfo.dst.fakeFormat) {
        m_builder.SetFakeFormatForRenderImageInfo(m_info.formatInfo.dst.shaderFormat);
    }
    return EC_SUCCESS;
}

// Fills the pipeline description for whichever route m_info describes, then has the generator
// build the program for the formats and mask.
ErrorCode BlitImageInternal::GetProgram(const Program*& program)
{
    TransferPipelineInfo pipeline;
    pipeline.texCoordComponents = 3;
    pipeline.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    Format formats[TRANSFER_COLOR_SLOTS] = {};
    Format srcFormat = 0;
    uint32_t mask = m_info.renderTargetMask;
    uint32_t prefetch = 0;
    // The attachment route takes formats and sample count as the caller's images give them, with
    // depth testing off and a sample count of 0 read as 1.
    if (m_info.vertexCoords != nullptr) {
        pipeline.sampleCount = m_info.samples != 0 ? m_info.samples : 1;
        pipeline.colorAttachmentCount = Utils::GetBitNum(mask & COLOR_TARGETS);
        pipeline.depthEnable = false;
        pipeline.srgbWrite = m_info.srgbWrite;
        for (uint32_t i = 0; i < TRANSFER_COLOR_SLOTS; ++i) {
            formats[i] = m_info.targetFormats[i];
        }
        srcFormat = m_info.formatInfo.src.format;
        prefetch = IsTransferDepthStencil(srcFormat) ? PREFETCH_DEPTH_STENCIL : 0;
    } else {
        pipeline.sampleCount = 1;
        // A non-zero write mask restricts which components of the single colour attachment are
        // written, as the format adjustment may ask for.
        if (m_info.formatInfo.writeMask != 0) {
            pipeline.colorWriteMasks[0] = m_info.formatInfo.writeMask;
            pipeline.colorAttachmentCount = 1;
        }
        pipeline.depthEnable = IsTransferDepthStencil(m_info.formatInfo.dst.shaderFormat);
        pipeline.srgbWrite = true;
        // Uses the shader formats, not the images' own: the depth/stencil adjustment may have
        // chosen a different format to draw with.
        m_info.targetFormats[0] = formats[0] = m_info.formatInfo.dst.shaderFormat;
        srcFormat = m_info.formatInfo.src.shaderFormat;
        mask = 1;
    }
    // Has to precede the generator's Build, which reads the create info back from the builder.
    m_builder.UpdateGraphicsPipelineCreateInfo(pipeline);
    ShaderGenerator::BlitImage generator(formats, srcFormat, m_info.srcImageType == VK_IMAGE_TYPE_3D, mask, prefetch);
    // Set to null first, so that a successful result without a program is recognised as a failure
    // too.
    program = nullptr;
    const ErrorCode result = generator.Build(m_device, m_builder.GetGraphicsPipelineCreateInfo(), program);
    return result != EC_SUCCESS || program == nullptr ? EC_OUT_OF_DEVICE_MEMORY : EC_SUCCESS;
}

// Runs the steps in a fixed order: builder information, program, render image, and finally binning
// with rendering. The builder holds the state between them.
ErrorCode BlitImageInternal::BuildImpl(ImageView& src, ImageView* (&targets)[TRANSFER_COLOR_SLOTS],
                                       ImageView* (*readbacks)[TRANSFER_VIEW_SLOTS], uint32_t readbackMask)
{
    // Slot 0 may be empty, so the first target present stands for all of them when the rotation is
    // looked up.
    const ImageView* first = targets[0];
    for (uint32_t i = 0; first == nullptr && i < TRANSFER_COLOR_SLOTS; ++i) {
        first = targets[i];
    }
    if (first == nullptr || src.GetImage() == nullptr || first->GetImage() == nullptr) {
        return EC_TRANSFER_NO_POOL;
    }
    const uint32_t rotation = m_device.GetApiMode() == ApiMode::GLES
                                  ? ROTATION_IDENTITY
                                  : GetRotationMaskFromSrcAndDst(src.GetImage()->GetPrerotationMask(),
                                                                 first->GetImage()->GetPrerotationMask());
    ConstructTransferBuilderInfo(src, rotation);
    const Program* program = nullptr;
    if (GetProgram(program) != EC_SUCCESS) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    const ErrorCode result = ConstructRenderImageInfo(targets, readbacks, readbackMask);
    if (result != EC_SUCCESS) {
        return result;
    }
    return m_builder.BuildBinningAndRendering(*program);
}

// Binning alone: without targets there is no rotation to look up and no render image to construct,
// but the program is still needed.
ErrorCode BlitImageInternal::BuildImpl(ImageView& src)
{
    ConstructTransferBuilderInfo(src, ROTATION_IDENTITY);
    const Program* program = nullptr;
    if (GetProgram(program) != EC_SUCCESS) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    return m_builder.BuildBinning(*program);
}

}  // namespace TransferType
}  // namespace Core
