/*
 * Turns one level and plane of an image into strides, size and alignment: texels become clumps,
 * clumps become blocks, then rows, slices and the total are padded. ConvertTiling picks the
 * starting layout. GetSurfaceMemoryLayout fills a config, and GetMemoryLayout runs PlaneLayout on
 * the level itself and, if layer dimensions are set, once more for the layer stride. A mipmapped
 * image must be laid out from level 0 upward with the same create info, because one level writes
 * the power-of-two extent, lowered layout and switchLevel that later levels read.
 */
#include "umd/vulkan/resource/surface_layout.h"

#include <algorithm>

#include "umd/utils/core/bits.h"
#include "umd/utils/core/layout.h"
#include "umd/vulkan/resource/format_query.h"

namespace Core {
namespace {

constexpr uint32_t TILING_OPTIMAL = 0;
constexpr uint32_t USAGE_FRAGMENT_SHADING_RATE_ATTACHMENT = 0x100;
constexpr uint32_t USAGE_INVOCATION_MASK = 0x40000;
// Clumps a plane needs in width and in height for 64 x 64 tiles.
constexpr uint32_t TILE_MIN_CLUMPS = 64;
constexpr uint32_t BUFFER_IMAGE_ALIGNMENT = 256;
constexpr uint32_t LINEAR_ROW_ALIGNMENT = 512;

// How the block counts are adjusted after division: left alone, raised to powers of two on both
// axes, or made odd in width only.
enum class BlockRounding { NONE, POW2, ODD_WIDTH };

// Extent of a layout block in clumps, not texels.
struct Block {
    uint32_t width;
    uint32_t height;
};

// Partial clumps count as whole ones: 10 texels in clumps of 4 give 3. A clump extent of 0 yields
// 0 instead of dividing by zero, and such a plane then fails the tile test.
uint32_t Clumps(uint32_t n, uint32_t c)
{
    return c == 0 ? 0 : DivideRoundingUp(n, c);
}

// Zero and exact powers stay as they are; 5 has a ceiling log of 3 and becomes 8. Inputs must not
// exceed 2^31, the largest power a uint32_t holds.
uint32_t NextPow2(uint32_t x)
{
    if (x == 0 || Utils::IsPow2(x)) {
        return x;
    }
    return 1u << Utils::Pow2U32CeilLog2(x);
}

bool HasTileClumps(uint32_t width, uint32_t height, const Gpu::Dimensions& clump)
{
    return Clumps(width, clump.width) >= TILE_MIN_CLUMPS && Clumps(height, clump.height) >= TILE_MIN_CLUMPS;
}

// The power-of-two extent of a level, per axis clump size x the clump
// count rounded up to a power of two.
void StorePow2Extent(SurfaceMemoryCreateInfo& info, uint32_t width, uint32_t height, uint32_t depth,
                     const Gpu::Dimensions& clump)
{
    // Rounding is done on clumps, so the result remains a whole number of them: 100 texels in
    // clumps of 4 are 25 clumps, raised to 32, giving 128 texels.
    info.pow2Width = clump.width * NextPow2(Clumps(width, clump.width));
    info.pow2Height = clump.height * NextPow2(Clumps(height, clump.height));
    info.pow2Depth = clump.depth * NextPow2(Clumps(depth, clump.depth));
}

void SetLayerExtent(LayoutConfigInfo& config, const SurfaceMemoryCreateInfo& info, uint32_t shift)
{
    // Shifting a 32-bit value by 32 or more is undefined in C++, hence the explicit 1. The floor
    // of 1 keeps small axes alive: 64 x 4 shifted by 3 becomes 8 x 1.
    auto shifted = [shift](uint32_t v) { return shift >= 32 ? 1u : std::max(1u, v >> shift); };
    config.layerWidth = shifted(info.pow2Width);
    config.layerHeight = shifted(info.pow2Height);
    config.layerDepth = shifted(info.pow2Depth);
    config.layerDimsValid = 1;
}

// The layout of one extent under the configuration's layout code; all
// arithmetic in 64 bits, the 32-bit fields stored at the end.
void PlaneLayout(const LayoutConfigInfo& config, uint32_t width, uint32_t height, uint32_t depth,
                 MemoryLayoutInfo& result)
{
    const Gpu::Dimensions clump = FormatQuery::GetClumpDimensions(config.viewFormat, config.plane);
    // Kept whole: the 256-bit clumps of the 64-bit four-channel formats
    // would read 0 in a byte and lay the image out in no memory at all.
    const uint32_t bits = FormatQuery::GetBits(config.viewFormat, config.plane);
    // 24-bit clumps count as 32, 48 as 64, 96 as 128.
    const uint64_t bitsPerClump = config.pow2Bits != 0 ? NextPow2(bits) : bits;
    result.hdrStride = config.hdrStride;

    if (config.layout == Gpu::VIEW_IMAGE_LAYOUT_LINEAR && config.rowStrideGiven != 0) {
        result.alignment = 1;
        result.rowStride = config.rowStride;
        result.lineRowStride = config.rowStride;
        result.size = static_cast<uint64_t>(config.rowStride) * height;
        result.sliceStride = static_cast<uint32_t>(result.size);
        result.blockSizeInBits = static_cast<uint32_t>(bitsPerClump);
        // Overrides the value copied from the config above; only this path reports no hdrStride.
        result.hdrStride = 0;
        return;
    }
    if (config.layout == Gpu::VIEW_IMAGE_LAYOUT_LINEAR && config.fromBuffer != 0) {
        result.alignment = BUFFER_IMAGE_ALIGNMENT;
        result.rowStride = config.bufferRowPitch;
        result.lineRowStride = config.bufferRowPitch;
        // Rows are counted in clumps here, so a 10-texel height with 4-texel clumps takes 3
        // pitches.
        result.size = static_cast<uint64_t>(Clumps(height, clump.height)) * config.bufferRowPitch;
        result.sliceStride = static_cast<uint32_t>(result.size);
        result.blockSizeInBits = static_cast<uint32_t>(bitsPerClump);
        return;
    }

    // Both shapes keep the block at 512 bytes for the two narrowest sizes: 32 x 16 x 8 bits and 16
    // x 16 x 16 bits are each 4096 bits.
    const Block smallBlock = {bits == 8 ? 32u : 16u, 16};
    Block block = {1, 1};
    BlockRounding rounding = BlockRounding::NONE;
    switch (config.layout) {
        case Gpu::VIEW_IMAGE_LAYOUT_LINEAR:
            break;
        case Gpu::VIEW_IMAGE_LAYOUT_TILE_64X64:
            // Needed even though GetSurfaceMemoryLayout lowers small levels itself: it does so
            // only for mipmapped images, so a small second plane of a single-level image still
            // arrives with the tile layout.
            if (HasTileClumps(width, height, clump)) {
                block = {64, 64};
                break;
            }
            // A small level or plane of a tiled image is laid out in blocks.
            block = smallBlock;
            rounding = BlockRounding::POW2;
            break;
        case Gpu::VIEW_IMAGE_LAYOUT_WSI_32X4:
            block = {32, 4};
            break;
        case Gpu::VIEW_IMAGE_LAYOUT_WSI_16X8:
            block = {16, 8};
            // For 1920 clumps of 32 bits, 120 blocks become 121; at 512 bytes per block the row
            // stride is 61952 and the line stride 7744.
            rounding = BlockRounding::ODD_WIDTH;
            break;
        default:
            block = smallBlock;
            rounding = BlockRounding::POW2;
            break;
    }
    result.alignment = Utils::PAGE_SIZE;
    const uint64_t blockBits = bitsPerClump * block.width * block.height;

    uint64_t nx = DivideRoundingUp(Clumps(width, clump.width), block.width);
    uint64_t ny = DivideRoundingUp(Clumps(height, clump.height), block.height);
    // Depth is raised to a power of two for all layouts that get this far, so 3 slices take the
    // room of 4.
    uint64_t nz = NextPow2(Clumps(depth, clump.depth));
    if (rounding == BlockRounding::POW2) {
        nx = NextPow2(static_cast<uint32_t>(nx));
        ny = NextPow2(static_cast<uint32_t>(ny));
    } else if (rounding == BlockRounding::ODD_WIDTH && nx % 2 == 0) {
        ++nx;
    }

    // The padding matters for linear rows, where 100 clumps of 32 bits grow from 400 to 512 bytes.
    // Block rows are already whole multiples of the block size.
    const uint64_t rowAlign =
        config.layout == Gpu::VIEW_IMAGE_LAYOUT_LINEAR ? LINEAR_ROW_ALIGNMENT : Utils::BitsToBytes(blockBits);
    const uint64_t rowBytes = Utils::BitsToBytes(nx * blockBits);
    const uint64_t rowStride = config.rowStrideGiven != 0
                                   ? config.rowStride
                                   : (rowAlign == 0 ? rowBytes : Utils::Pow2U64RoundUp(rowBytes, rowAlign));
    const uint64_t sliceStride = Utils::Pow2U64RoundUp(ny * rowStride, result.alignment);
    // The last row of blocks and the last slice are not padded before the
    // final alignment.
    const uint64_t last = rowBytes + rowStride * (ny == 0 ? 0 : ny - 1) + sliceStride * (nz == 0 ? 0 : nz - 1);

    result.rowStride = static_cast<uint32_t>(rowStride);
    result.lineRowStride = static_cast<uint32_t>(rowStride / block.height);
    result.sliceStride = static_cast<uint32_t>(sliceStride);
    result.size = Utils::Pow2U64RoundUp(last, result.alignment);
    result.blockSizeInBits = static_cast<uint32_t>(blockBits);
}

}  // namespace

void SurfaceLayout::GetMemoryLayout(LayoutConfigInfo& config, MemoryLayoutInfo& result)
{
    PlaneLayout(config, config.width, config.height, config.depth, result);
    // PlaneLayout does not write layerStride, so the level's own size is the default. The second
    // pass replaces it with the size of the power-of-two extent and discards the other results.
    result.layerStride = result.size;
    if (config.layerDimsValid != 0) {
        MemoryLayoutInfo layer = {};
        PlaneLayout(config, config.layerWidth, config.layerHeight, config.layerDepth, layer);
        result.layerStride = layer.size;
    }
}

uint32_t ImageBase::ConvertTiling(const Extent3D& extent, Format format, uint32_t tiling, uint32_t usage)
{
    // Either usage bit forces linear, even when optimal tiling was asked for.
    if ((usage & (USAGE_FRAGMENT_SHADING_RATE_ATTACHMENT | USAGE_INVOCATION_MASK)) != 0 || tiling != TILING_OPTIMAL) {
        return Gpu::VIEW_IMAGE_LAYOUT_LINEAR;
    }
    const Gpu::Dimensions clump = FormatQuery::GetClumpDimensions(FormatQuery::GetViewFormat(format), 0);
    return HasTileClumps(extent.width, extent.height, clump) ? Gpu::VIEW_IMAGE_LAYOUT_TILE_64X64
                                                             : Gpu::VIEW_IMAGE_LAYOUT_BLOCK_16X16;
}

uint32_t ImageBase::ConvertLayoutForMultiPlane(const SurfaceMemoryCreateInfo& info)
{
    // Plane 0 was already tested by ConvertTiling. Other planes can have larger clumps: with 2 x 2
    // clumps, a 100 x 100 image has only 50 per axis in that plane and is recorded as blocks.
    if (info.layout != Gpu::VIEW_IMAGE_LAYOUT_TILE_64X64 || info.plane == 0) {
        return info.layout;
    }
    const Gpu::Dimensions clump = FormatQuery::GetClumpDimensions(FormatQuery::GetViewFormat(info.format), info.plane);
    return HasTileClumps(info.width, info.height, clump) ? Gpu::VIEW_IMAGE_LAYOUT_TILE_64X64
                                                         : Gpu::VIEW_IMAGE_LAYOUT_BLOCK_16X16;
}

void ImageBase::GetSurfaceMemoryLayout(SurfaceMemoryCreateInfo& info, uint32_t samples, MemoryLayoutInfo& result)
{
    LayoutConfigInfo config = {};
    // The extent is used unshifted, so the create info must hold the size of the level being laid
    // out.
    config.width = info.width;
    config.height = info.height;
    config.depth = info.depth;
    config.viewFormat = ResourcesConstraint::ConvertFormatToViewFormat(info.format);
    config.layout = info.layout;
    config.plane = info.plane;
    config.pow2Bits = 1;
    config.rowStrideGiven = info.rowStrideGiven;
    config.rowStride = info.rowStride;
    config.hdrStride = info.hdrStride;
    config.fromBuffer = info.fromBuffer;
    config.bufferRowPitch = info.bufferRowPitch;
    // The samples of a multisampled image are laid out as slices.
    if (samples > 1) {
        config.depth = samples;
    }

    if (info.mipLevels > 1) {
        const Gpu::Dimensions clump = FormatQuery::GetClumpDimensions(config.viewFormat, info.plane);
        const uint32_t level = info.mipLevel;
        switch (info.layout) {
            case Gpu::VIEW_IMAGE_LAYOUT_LINEAR:
                // Unlike the block case, linear level 0 also takes its layer stride from the
                // power-of-two extent, with a shift of 0.
                if (level == 0) {
                    StorePow2Extent(info, config.width, config.height, config.depth, clump);
                }
                SetLayerExtent(config, info, level);
                break;
            case Gpu::VIEW_IMAGE_LAYOUT_BLOCK_16X16:
                if (level == 0) {
                    StorePow2Extent(info, config.width, config.height, config.depth, clump);
                } else {
                    // Shifts count from the level that stored the extent. An image that starts in
                    // blocks never has switchLevel written here, so it must come in as 0.
                    SetLayerExtent(config, info, level - info.switchLevel);
                }
                break;
            case Gpu::VIEW_IMAGE_LAYOUT_TILE_64X64:
                // Reached by the first level that is too small; afterwards info.layout sends later
                // levels to the block case. With 1 x 1 clumps, a 100 x 100 image drops at level 1
                // (50 x 50), storing 64 x 64; level 2 then gets a 32 x 32 layer extent.
                if (!HasTileClumps(config.width, config.height, clump)) {
                    StorePow2Extent(info, config.width, config.height, config.depth, clump);
                    info.layout = Gpu::VIEW_IMAGE_LAYOUT_BLOCK_16X16;
                    // The config was copied before the switch, so it must change too for this call
                    // to use blocks.
                    config.layout = Gpu::VIEW_IMAGE_LAYOUT_BLOCK_16X16;
                    info.switchLevel = level;
                }
                break;
            default:
                break;
        }
        // SetLayerExtent shifts depth like the other axes, which would turn 4 samples into 2 one
        // level down; the sample count must not shrink.
        if (samples > 1 && config.layerDimsValid != 0) {
            config.layerDepth = samples;
        }
    }
    SurfaceLayout::GetMemoryLayout(config, result);
}

}  // namespace Core
