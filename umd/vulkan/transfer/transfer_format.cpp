#include "umd/vulkan/transfer/transfer_format.h"

namespace Core {

namespace {

constexpr uint32_t ASPECT_COLOR = VK_IMAGE_ASPECT_COLOR_BIT;
// Aspects are compared for exact equality further down, so a mask naming depth and stencil
// together matches neither single-aspect branch.
constexpr uint32_t ASPECT_DEPTH = VK_IMAGE_ASPECT_DEPTH_BIT;
constexpr uint32_t ASPECT_STENCIL = VK_IMAGE_ASPECT_STENCIL_BIT;
// Channel bits of a four-channel 8-bit target: 1 + 2 + 4 opens R, G and B for the 24 depth bits,
// and 8 opens A for the stencil byte.
constexpr uint32_t WRITE_DEPTH = 7;
constexpr uint32_t WRITE_STENCIL = 8;
constexpr uint32_t QUARTER_TURNS = 4;

struct FormatPair {
    Format in;
    Format out;
};

// Linear search where the first match wins. The caller picks the meaning of a miss through
// `otherwise`: the format itself for "needs no substitute", or 0 for "has none".
template <size_t N>
Format Lookup(const FormatPair (&table)[N], Format format, Format otherwise)
{
    for (const FormatPair& p : table) {
        if (p.in == format) {
            return p.out;
        }
    }
    return otherwise;
}

// A zero block has no boundaries except at 0, which also avoids a modulo by zero.
bool OnBoundary(uint32_t value, uint32_t block)
{
    return block == 0 ? value == 0 : value % block == 0;
}

// Rounds up, so 10 texels in blocks of 4 give (10 + 3) / 4 = 3. The sum is 32-bit and would wrap
// for values close to the type's maximum.
uint32_t DivUp(uint32_t value, uint32_t by)
{
    return by == 0 ? 0 : (value + by - 1) / by;
}

// Whole blocks down, 0 for a zero block.
uint32_t Floor(uint32_t value, uint32_t block)
{
    return block == 0 ? 0 : value / block * block;
}

// One channel of each three-channel format. RGB and BGR orders share an entry because the channels
// are moved one by one, and sRGB maps to UNORM so that no transfer curve is applied to the copied
// bytes.
constexpr FormatPair TRISECTION[] = {
    {VK_FORMAT_R8G8B8_UNORM, VK_FORMAT_R8_UNORM},         {VK_FORMAT_R8G8B8_SRGB, VK_FORMAT_R8_UNORM},
    {VK_FORMAT_B8G8R8_UNORM, VK_FORMAT_R8_UNORM},         {VK_FORMAT_B8G8R8_SRGB, VK_FORMAT_R8_UNORM},
    {VK_FORMAT_R8G8B8_SNORM, VK_FORMAT_R8_SNORM},         {VK_FORMAT_B8G8R8_SNORM, VK_FORMAT_R8_SNORM},
    {VK_FORMAT_R8G8B8_UINT, VK_FORMAT_R8_UINT},           {VK_FORMAT_B8G8R8_UINT, VK_FORMAT_R8_UINT},
    {VK_FORMAT_R8G8B8_SINT, VK_FORMAT_R8_SINT},           {VK_FORMAT_B8G8R8_SINT, VK_FORMAT_R8_SINT},
    {VK_FORMAT_R16G16B16_UNORM, VK_FORMAT_R16_UNORM},     {VK_FORMAT_R16G16B16_SNORM, VK_FORMAT_R16_SNORM},
    {VK_FORMAT_R16G16B16_UINT, VK_FORMAT_R16_UINT},       {VK_FORMAT_R16G16B16_SINT, VK_FORMAT_R16_SINT},
    {VK_FORMAT_R16G16B16_SFLOAT, VK_FORMAT_R16_SFLOAT},   {VK_FORMAT_R32G32B32_UINT, VK_FORMAT_R32_UINT},
    {VK_FORMAT_R32G32B32_SINT, VK_FORMAT_R32_SINT},       {VK_FORMAT_R32G32B32_SFLOAT, VK_FORMAT_R32_SFLOAT},
};

// Folds BGR order onto RGB and sRGB onto UNORM but keeps the numeric class. Formats not listed are
// used as they are.
constexpr FormatPair IMAGE_BUFFER_VRLC[] = {
    {VK_FORMAT_B8G8R8_UINT, VK_FORMAT_R8G8B8_UINT},   {VK_FORMAT_R8G8B8_SRGB, VK_FORMAT_R8G8B8_UNORM},
    {VK_FORMAT_B8G8R8_UNORM, VK_FORMAT_R8G8B8_UNORM}, {VK_FORMAT_B8G8R8_SRGB, VK_FORMAT_R8G8B8_UNORM},
    {VK_FORMAT_B8G8R8_SINT, VK_FORMAT_R8G8B8_SINT},
};

// Only the 8-bit normalised formats are folded here. The integer ones keep their channel order, so
// RGB and BGR integers still count as different formats.
constexpr FormatPair TRISECTION_IMAGE_VRLC[] = {
    {VK_FORMAT_R8G8B8_SRGB, VK_FORMAT_R8G8B8_UNORM},
    {VK_FORMAT_B8G8R8_UNORM, VK_FORMAT_R8G8B8_UNORM},
    {VK_FORMAT_B8G8R8_SRGB, VK_FORMAT_R8G8B8_UNORM},
};

// Keeps the numeric class, unlike the size-based choice for uncompressed images, so the
// one-channel buffer view matches the kind of format the image is viewed in.
constexpr FormatPair TRISECTION_BUFFER_VRLC[] = {
    {VK_FORMAT_R8G8B8_UNORM, VK_FORMAT_R8_UNORM},     {VK_FORMAT_R8G8B8_SRGB, VK_FORMAT_R8_UNORM},
    {VK_FORMAT_B8G8R8_UNORM, VK_FORMAT_R8_UNORM},     {VK_FORMAT_B8G8R8_SRGB, VK_FORMAT_R8_UNORM},
    {VK_FORMAT_R8G8B8_UINT, VK_FORMAT_R8_UINT},       {VK_FORMAT_B8G8R8_UINT, VK_FORMAT_R8_UINT},
    {VK_FORMAT_R8G8B8_SINT, VK_FORMAT_R8_SINT},       {VK_FORMAT_B8G8R8_SINT, VK_FORMAT_R8_SINT},
    {VK_FORMAT_R16G16B16_UINT, VK_FORMAT_R16_UINT},   {VK_FORMAT_R16G16B16_SINT, VK_FORMAT_R16_SINT},
    {VK_FORMAT_R16G16B16_SFLOAT, VK_FORMAT_R16_SFLOAT},
};

}  // namespace

// Maxima are inclusive, so the far edges are tested at x1 + 1 and y1 + 1. With 16-wide blocks on a
// surface 100 wide, x 16..99 passes: 16 is a multiple of 16, and 100 is not but reaches the
// surface's edge. One failing edge is enough to return true.
bool IsVrlcNeedReadBack(const TransferRegion& region, const Dimensions& block)
{
    const Range2D& r = region.range;
    const bool left = OnBoundary(r.x0, block.width);
    const bool top = OnBoundary(r.y0, block.height);
    const bool right = OnBoundary(r.x1 + 1, block.width) || r.x1 + 1 >= region.width;
    const bool bottom = OnBoundary(r.y1 + 1, block.height) || r.y1 + 1 >= region.height;
    return !(left && top && right && bottom);
}

// Minima round down and maxima round up to the last texel of their block. With 16-wide blocks and
// width 100, x 20..90 becomes 16..95, while 20..97 would end at 111 and is clipped to 99. `out`
// may be the same object as `region`, since each field is read before it is overwritten.
void SetVrlcReadbackRegion(const TransferRegion& region, const Dimensions& block, TransferRegion& out)
{
    const Range2D& r = region.range;
    out.range.x0 = Floor(r.x0, block.width);
    out.range.y0 = Floor(r.y0, block.height);
    // For a zero block dimension Floor gives 0 and the subtraction wraps to the largest value. The
    // clip below then turns it into the surface's last texel, so that axis covers the whole
    // surface.
    const uint32_t x1 = Floor(r.x1 + block.width, block.width) - 1;
    const uint32_t y1 = Floor(r.y1 + block.height, block.height) - 1;
    out.range.x1 = region.width != 0 && x1 > region.width - 1 ? region.width - 1 : x1;
    out.range.y1 = region.height != 0 && y1 > region.height - 1 ? region.height - 1 : y1;
    out.width = region.width;
    out.height = region.height;
}

// Compares sizes only, with 1 added for the inclusive maxima: 0..99 matches a width of 100.
bool IsImageWholeRegion(const TransferRegion& region)
{
    return region.width == region.range.x1 - region.range.x0 + 1 &&
           region.height == region.range.y1 - region.range.y0 + 1;
}

// With offset 4, width 8 and m = 3, x runs from 12 to (4 + 8) * 3 - 1 = 35. Offsets must not be
// negative and extents must not be zero: a zero width at offset 0 would wrap the maximum.
void AdjustRange(Range2D& range, const Offset3D& offset, const Extent3D& extent, uint32_t m)
{
    const auto x = static_cast<uint32_t>(offset.x);
    const auto y = static_cast<uint32_t>(offset.y);
    range.x0 = x * m;
    range.y0 = y;
    range.x1 = (x + extent.width) * m - 1;
    range.y1 = y + extent.height - 1;
}

// Depth survives if either side is 3D, because slices of a 3D image may be paired with layers of
// the other image. Otherwise it is forced to 1, as is the height of a 1D source.
void AdjustExtentForImage(const Extent3D& in, VkImageType srcType, VkImageType dstType, Extent3D& out)
{
    out.width = in.width;
    out.height = srcType == VK_IMAGE_TYPE_1D ? 1 : in.height;
    out.depth = srcType == VK_IMAGE_TYPE_3D || dstType == VK_IMAGE_TYPE_3D ? in.depth : 1;
}

// Zero row length or image height means tightly packed, as in the Vulkan buffer copy structure.
// For a 64 x 16 copy with image height 32, one slice gives height 16, but four slices keep 32
// because the gap rows lie between slices.
void AdjustExtentForBuffer(const Extent3D& extent, uint32_t rowLength, uint32_t imageHeight, Extent3D& out)
{
    out.width = rowLength != 0 ? rowLength : extent.width;
    out.height = imageHeight != 0 ? imageHeight : extent.height;
    out.depth = extent.depth;
    // One slice needs only the rows it covers.
    if (extent.depth == 1 && extent.height < out.height) {
        out.height = extent.height;
    }
}

// Rounds up so that a partly filled last block is still copied: 10 x 10 texels in 4 x 4 blocks
// become 3 x 3. The result is never below 1, even for a zero extent or a zero clump dimension.
void AdjustExtentWithDimension(const Dimensions& clump, Extent3D& extent)
{
    const auto scale = [](uint32_t value, uint32_t by) {
        const uint32_t scaled = by == 0 ? 1 : DivUp(value, by);
        return scaled == 0 ? 1 : scaled;
    };
    extent.width = scale(extent.width, clump.width);
    extent.height = scale(extent.height, clump.height);
    extent.depth = scale(extent.depth, clump.depth);
}

// Rounds down, so an offset inside a block names that block. Clump dimensions of 0 and 1 leave the
// coordinate unchanged, which also keeps zero out of the divisions.
void AdjustOffsetWithDimension(const Dimensions& clump, Offset3D& offset)
{
    if (clump.width > 1) {
        offset.x = static_cast<int32_t>(static_cast<uint32_t>(offset.x) / clump.width);
    }
    if (clump.height > 1) {
        offset.y = static_cast<int32_t>(static_cast<uint32_t>(offset.y) / clump.height);
    }
    if (clump.depth > 1) {
        offset.z = static_cast<int32_t>(static_cast<uint32_t>(offset.z) / clump.depth);
    }
}

// Replaces whatever layers the region named: a copy at z = 5 with depth 3 becomes layers 5, 6 and
// 7.
void AdjustLayerByDepthFor3DImageType(const Extent3D& extent, const Offset3D& offset, ImageSubresourceLayers& layers)
{
    layers.baseArrayLayer = static_cast<uint32_t>(offset.z);
    layers.layerCount = extent.depth;
}

// Only D32_SFLOAT_S8_UINT is split. Any aspect other than exactly depth selects the stencil
// format.
Format GetFormatForAspect(Format format, uint32_t aspect)
{
    if (format != VK_FORMAT_D32_SFLOAT_S8_UINT) {
        return format;
    }
    return aspect == ASPECT_DEPTH ? Format{VK_FORMAT_D32_SFLOAT} : Format{VK_FORMAT_S8_UINT};
}

// The packed 4:2:2 formats of every depth: their 2x1 texel pairs are
// blocks to the transfers.
bool IsYuvFormatWithSinglePlaneAnd422UNORM(Format format)
{
    return FormatQuery::IsPackedYuv(format);
}

bool IsBlockedImage(Format format)
{
    return FormatQuery::IsCompressed(format) || IsYuvFormatWithSinglePlaneAnd422UNORM(format);
}

// Chooses by the bits of plane 0 of the view format, ignoring the numeric class, so that texels
// are moved as raw integers. Three-channel sizes round up to the next four-channel format, for
// example 24 bits to R8G8B8A8_UINT, so a buffer holding packed triples needs the per-channel
// format instead.
Format FakeViewFormatForImage(Format format)
{
    switch (FormatQuery::GetBits(FormatQuery::GetViewFormat(format), 0)) {
    case 8:
        return VK_FORMAT_R8_UINT;
    case 16:
        return VK_FORMAT_R8G8_UINT;
    case 24:
    case 32:
        return VK_FORMAT_R8G8B8A8_UINT;
    case 48:
    case 64:
        return VK_FORMAT_R16G16B16A16_UINT;
    case 96:
    case 128:
        return VK_FORMAT_R32G32B32A32_UINT;
    default:
        return 0;
    }
}

Format FakeTrisectionChannelFormat(Format format)
{
    return Lookup(TRISECTION, format, 0);
}

// Chosen by size alone: R16G16B16_SFLOAT has 48 bits and gives R16_UINT. This pairs with the raw
// integer image view from FakeViewFormatForImage.
Format FakeTrisectionChannelFormatForBuffer(Format format)
{
    switch (FormatQuery::GetBits(FormatQuery::GetViewFormat(format), 0)) {
    case 24:
        return VK_FORMAT_R8_UINT;
    case 48:
        return VK_FORMAT_R16_UINT;
    case 96:
        return VK_FORMAT_R32_UINT;
    default:
        return 0;
    }
}

Format FakeFormatForImageBufferWithVrlc(Format format)
{
    return Lookup(IMAGE_BUFFER_VRLC, format, format);
}

Format FakeTrisectionChannelFormatForImageWithVrlc(Format format)
{
    return Lookup(TRISECTION_IMAGE_VRLC, format, format);
}

Format FakeTrisectionChannelFormatForBufferWithVrlc(Format format)
{
    return Lookup(TRISECTION_BUFFER_VRLC, format, 0);
}

// The source's format decides everything, and the destination then takes over its view, shader
// format and aspect. A stencil-only copy of D24_UNORM_S8_UINT ends with both sides as
// R8G8B8A8_UINT colour, write mask 8 and readback requested.
void AdjustDepthStencilFormatBetweenImageAndImage(ImageTransferFormatInfo& info, bool notWhole, bool& needReadback)
{
    TransferFormat& src = info.src;
    TransferFormat& dst = info.dst;
    if (src.format == VK_FORMAT_S8_UINT) {
        src.viewFormat = src.shaderFormat = FakeViewFormatForImage(VK_FORMAT_S8_UINT);
        src.aspect = ASPECT_COLOR;
    } else if (src.format == VK_FORMAT_D24_UNORM_S8_UINT) {
        // When both aspects are written, a compressed destination needs decompressing only if part
        // of it keeps its old texels. The single-aspect case below overrides this, because then
        // even a full-size copy preserves some bits.
        dst.needDecompress = dst.vrlcEnabled && notWhole;
        // One aspect of the packed texels is written: the other must be
        // read back and kept by the write mask.
        if (src.aspect == ASPECT_DEPTH || src.aspect == ASPECT_STENCIL) {
            needReadback = true;
            info.writeMask = src.aspect == ASPECT_DEPTH ? WRITE_DEPTH : WRITE_STENCIL;
            dst.needDecompress = dst.vrlcEnabled;
        }
        src.viewFormat = src.shaderFormat = FakeViewFormatForImage(VK_FORMAT_D24_UNORM_S8_UINT);
        src.aspect = ASPECT_COLOR;
        src.needDecompress = src.vrlcEnabled;
    } else if (src.format == VK_FORMAT_D32_SFLOAT_S8_UINT && src.aspect == ASPECT_STENCIL) {
        // The view keeps the combined format so that it still addresses the stencil data, while
        // the shader handles it as 8-bit integers. The aspect stays stencil.
        src.viewFormat = VK_FORMAT_D32_SFLOAT_S8_UINT;
        src.shaderFormat = FakeViewFormatForImage(VK_FORMAT_S8_UINT);
        src.fakeFormat = true;
    }
    // Runs for every format, including those that no branch above changed. Compression and
    // decompression flags are not copied, as they belong to each side.
    dst.viewFormat = src.viewFormat;
    dst.shaderFormat = src.shaderFormat;
    dst.aspect = src.aspect;
    dst.fakeFormat = src.fakeFormat;
}

// Formats are folded first, so an R8G8B8_SRGB to B8G8R8_UNORM copy compares equal as R8G8B8_UNORM
// and needs no decompression. The folded formats stay in the record for later readers. If neither
// side is compressed, the view and shader formats are left as they were.
void AdjustFormatForCopyImageWithVrlc(ImageTransferFormatInfo& info)
{
    TransferFormat& src = info.src;
    TransferFormat& dst = info.dst;
    src.format = FakeTrisectionChannelFormatForImageWithVrlc(src.format);
    dst.format = FakeTrisectionChannelFormatForImageWithVrlc(dst.format);
    const auto both = [&](Format f) {
        src.viewFormat = src.shaderFormat = f;
        dst.viewFormat = dst.shaderFormat = f;
    };
    if (src.vrlcEnabled && dst.vrlcEnabled) {
        if (src.format == dst.format) {
            src.viewFormat = src.shaderFormat = src.format;
            dst.viewFormat = dst.shaderFormat = dst.format;
        } else {
            // Both sides are compressed under different formats. The source is decompressed so
            // that it can be read through the destination's format.
            src.needDecompress = true;
            both(dst.format);
        }
    } else if (src.vrlcEnabled) {
        // With one compressed side, that side keeps its own format and the uncompressed one is
        // viewed through it.
        both(src.format);
    } else if (dst.vrlcEnabled) {
        both(dst.format);
    }
}

// Both view formats must be final before this call, since they are the starting values of the
// shader formats.
void AdjustInternalShaderFormatForBufferAndImage(BufferImageTransferFormatInfo& info)
{
    info.bufferShaderFormat = info.bufferViewFormat;
    info.imageShaderFormat = info.imageViewFormat;
    if (!FormatQuery::IsTrisection(info.bufferFormat)) {
        return;
    }
    // The shader converts between the three one-channel texels of the
    // buffer view and the texel of the three-channel format.
    if (info.toImage) {
        info.bufferShaderFormat = info.bufferFormat;
    } else {
        info.imageShaderFormat = info.bufferFormat;
    }
}

// Pure depth formats, and the depth aspect of D32_SFLOAT_S8_UINT, take the last branch and return
// with every field unchanged. The other cases share the tail, which makes the buffer a raw integer
// colour source or target of its own texel size.
void AdjustDepthStencilFormatBetweenBufferAndImage(BufferImageTransferFormatInfo& info, bool& needReadback)
{
    if (info.imageFormat == VK_FORMAT_S8_UINT) {
        info.imageShaderFormat = info.imageViewFormat = VK_FORMAT_R8_UINT;
        info.imageAspect = ASPECT_COLOR;
    } else if (info.imageFormat == VK_FORMAT_D24_UNORM_S8_UINT) {
        // Writing one aspect of the packed texels keeps the other only if
        // it is read back first.
        if (info.toImage) {
            needReadback = true;
        }
        info.needDecompress = info.vrlcEnabled;
        if (info.imageAspect == ASPECT_DEPTH) {
            info.writeMask = WRITE_DEPTH;
        } else if (info.imageAspect == ASPECT_STENCIL) {
            // The stencil byte is one channel of the four-channel view, so the shader has to be
            // told to pick or place that channel.
            info.packedDepthStencil = true;
            if (info.toImage) {
                info.writeMask = WRITE_STENCIL;
            }
        }
        info.imageShaderFormat = info.imageViewFormat = VK_FORMAT_R8G8B8A8_UINT;
        info.imageAspect = ASPECT_COLOR;
    } else if (info.imageFormat == VK_FORMAT_D32_SFLOAT_S8_UINT && info.imageAspect == ASPECT_STENCIL) {
        info.imageViewFormat = VK_FORMAT_D32_SFLOAT_S8_UINT;
        info.imageShaderFormat = VK_FORMAT_R8_UINT;
        info.fakeFormat = true;
    } else {
        return;
    }
    info.bufferShaderFormat = info.bufferViewFormat = FakeViewFormatForImage(info.bufferFormat);
    info.bufferAspect = ASPECT_COLOR;
}

// Reached only for writes to the image, which is why the packed formats request readback without
// testing the direction. Float and 16-bit depth buffers return early and keep the caller's
// formats.
void AdjustDepthStencilFormatBetweenBufferAndImageForGles(BufferImageTransferFormatInfo& info, bool& needReadback)
{
    if (info.bufferFormat == VK_FORMAT_D32_SFLOAT || info.bufferFormat == VK_FORMAT_D16_UNORM) {
        return;
    }
    if (info.imageFormat == VK_FORMAT_D32_SFLOAT_S8_UINT) {
        if (info.imageAspect == ASPECT_DEPTH) {
            info.imageViewFormat = info.imageShaderFormat = VK_FORMAT_D32_SFLOAT;
            info.bufferViewFormat = info.bufferShaderFormat = VK_FORMAT_D32_SFLOAT;
        } else if (info.imageAspect == ASPECT_STENCIL) {
            info.imageViewFormat = VK_FORMAT_D32_SFLOAT_S8_UINT;
            info.imageShaderFormat = VK_FORMAT_R8_UINT;
            info.fakeFormat = true;
            // The buffer is read as whole 32-bit words here, although the shader writes only an
            // 8-bit stencil value to the image.
            info.bufferViewFormat = info.bufferShaderFormat = VK_FORMAT_R32_UINT;
            info.bufferAspect = ASPECT_COLOR;
        }
        return;
    }
    if (info.imageFormat == VK_FORMAT_D24_UNORM_S8_UINT || info.imageFormat == VK_FORMAT_X8_D24_UNORM_PACK32) {
        needReadback = true;
        info.needDecompress = info.vrlcEnabled;
        info.packedDepthStencil = true;
        if (info.imageAspect == ASPECT_DEPTH) {
            info.writeMask = WRITE_DEPTH;
        } else if (info.imageAspect == ASPECT_STENCIL) {
            info.writeMask = WRITE_STENCIL;
        }
    }
    info.imageShaderFormat = info.imageViewFormat = FakeViewFormatForImage(info.imageFormat);
    info.imageAspect = ASPECT_COLOR;
    info.bufferShaderFormat = info.bufferViewFormat = FakeViewFormatForImage(info.bufferFormat);
    info.bufferAspect = ASPECT_COLOR;
}

// AdjustYuvFormat works on a single side, so the image fields are packed into a temporary and
// three of them copied back. The initialiser is positional and must follow the field order of
// TransferFormat. The buffer then uses the raw format the shader sees for the plane.
void AdjustFormatForCopyBetweenBufferAndImageWithYuv(BufferImageTransferFormatInfo& info)
{
    TransferFormat image{info.imageAspect, info.imageFormat, info.imageViewFormat, info.imageShaderFormat,
                         info.vrlcEnabled, info.fakeFormat, info.needDecompress};
    AdjustYuvFormat(image);
    info.imageViewFormat = image.viewFormat;
    info.imageShaderFormat = image.shaderFormat;
    info.fakeFormat = image.fakeFormat;
    info.bufferViewFormat = info.bufferShaderFormat = info.imageShaderFormat;
    info.bufferAspect = ASPECT_COLOR;
}

// The order of the tests matters: YUV and depth/stencil images must leave before the colour path
// assigns size-based formats. An uncompressed R8G8B8_UNORM image is viewed as R8G8B8A8_UINT with
// the buffer as R8_UINT; with VRLC the pair is R8G8B8_UNORM and R8_UNORM.
void AdjustFormatForBufferAndImage(BufferImageTransferFormatInfo& info, bool& needReadback, ApiMode mode)
{
    if (FormatQuery::IsYuv(info.imageFormat)) {
        AdjustFormatForCopyBetweenBufferAndImageWithYuv(info);
        return;
    }
    if (FormatQuery::IsDepthStencilFormat(info.imageFormat)) {
        if (mode == ApiMode::VULKAN || !info.toImage) {
            AdjustDepthStencilFormatBetweenBufferAndImage(info, needReadback);
        } else {
            AdjustDepthStencilFormatBetweenBufferAndImageForGles(info, needReadback);
        }
        return;
    }
    // GLES copies between different colour formats convert in the shader.
    if (mode != ApiMode::VULKAN && info.bufferFormat != info.imageFormat) {
        return;
    }
    const bool vrlc = info.vrlcEnabled;
    info.imageViewFormat =
        vrlc ? FakeFormatForImageBufferWithVrlc(info.imageFormat) : FakeViewFormatForImage(info.imageFormat);
    // Both sides share one view format unless the texel has three channels. The buffer is then
    // addressed channel by channel.
    info.bufferViewFormat = info.imageViewFormat;
    if (FormatQuery::IsTrisection(info.imageFormat)) {
        info.bufferViewFormat = vrlc ? FakeTrisectionChannelFormatForBufferWithVrlc(info.imageFormat)
                                     : FakeTrisectionChannelFormatForBuffer(info.imageFormat);
    }
    AdjustInternalShaderFormatForBufferAndImage(info);
}

// Identity and any mask that is not exactly one of the three plain rotations count as no turn.
uint32_t TransformRotationMaskToAngle(uint32_t mask)
{
    switch (mask) {
    case VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR:
        return 1;
    case VK_SURFACE_TRANSFORM_ROTATE_180_BIT_KHR:
        return 2;
    case VK_SURFACE_TRANSFORM_ROTATE_270_BIT_KHR:
        return 3;
    default:
        return 0;
    }
}

// The rotation bits are consecutive from identity, so a shift by the turn count selects one: 3
// turns give 1 << 3 = 8. The modulo accepts counts of 4 and above.
uint32_t TransformRotationAngleToMask(uint32_t quarterTurns)
{
    return VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR << (quarterTurns % QUARTER_TURNS);
}

// Adding a full circle before subtracting keeps the unsigned value from going below zero. From 270
// to 90 degrees is 1 + 4 - 3 = 2 turns, which gives mask 4.
uint32_t GetRotationMaskFromSrcAndDst(uint32_t srcMask, uint32_t dstMask)
{
    const uint32_t src = TransformRotationMaskToAngle(srcMask);
    const uint32_t dst = TransformRotationMaskToAngle(dstMask);
    return TransformRotationAngleToMask(dst + QUARTER_TURNS - src);
}

}  // namespace Core
