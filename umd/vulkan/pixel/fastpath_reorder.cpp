// The reorder fast path between linear rows and the block-interleaved
// layout.
#include "umd/vulkan/pixel/fastpath_reorder.h"

#include "umd/pixel/texel_kernels.h"
#include "umd/pixel/texel_order.h"
#include "umd/vulkan/pixel/texel_ops.h"

namespace Core {

using TexelOps::Op;

namespace {

// Indexed by block row * 4 + block column inside a tile, and gives that block's place in memory.
constexpr const auto& TILE_ORDER = Gpu::Pixel::TILE_BLOCK_ORDER;

// The shared kernels of a fast-path op (0..11).
const Gpu::Pixel::TexelKernels& KernelsOf(Op op)
{
    // There is no range check here: callers holding an op from outside test it with IsFastpathOp
    // or TexelOps::IsWidened first, and None (12) would read past the table.
    return Gpu::Pixel::TEXEL_KERNELS[static_cast<int32_t>(op)];
}

bool IsFastpathOp(FastpathConversionOpType op)
{
    // The enum has a fixed int32_t type, so it can hold values with no enumerator, negative ones
    // included. Both ends are therefore tested.
    return static_cast<int32_t>(op) >= 0 && static_cast<int32_t>(op) < FASTPATH_OP_COUNT;
}

}  // namespace

uint32_t NeonReorderGetBlockSizeByClump(unsigned texelBytes)
{
    // Takes the slot size for padded texels: a 3-byte texel in a 4-byte slot makes blocks of 4 *
    // 256 = 1024 bytes.
    return texelBytes * Gpu::Pixel::BLOCK_CLUMPS;
}

uint32_t NeonReorderGetTileSizeByClump(unsigned texelBytes)
{
    return texelBytes * Gpu::Pixel::TILE_CLUMPS;
}

namespace {

// One axis of a split at n-texel boundaries.
void SplitAxis(uint32_t origin, uint32_t extent, uint32_t n, uint32_t& head, uint32_t& full, uint32_t& tail)
{
    // Texels up to the next boundary. The outer remainder turns n into 0 when the origin is
    // already on a boundary, so an aligned region has no head and a head is at most n - 1.
    head = (n - origin % n) % n;
    if (head < extent) {
        // With origin 5, extent 40 and n 16, head is 11, tail is 45 % 16 = 13 and full is (40 - 11
        // - 13) / 16 = 1, which adds up to 40 again.
        tail = (extent + origin) % n;
        full = (extent - head - tail) / n;
    } else {
        // The region ends at or before the first boundary, so all of it is head: origin 5 and
        // extent 7 give a head of 7, not 11.
        head = extent;
        full = 0;
        tail = 0;
    }
}

}  // namespace

// Cuts the region at multiples of 1 << shift on both axes. Each axis is split on its own, so the
// result describes up to nine kinds of piece, from corner to whole block.
void NeonReorderBlockSplitInit(TransferNeonBlockSplit& split, const Dimensions& origin, const Dimensions& extent,
                               unsigned shift)
{
    const uint32_t n = 1u << shift;
    SplitAxis(origin.width, extent.width, n, split.headWidth, split.fullColumns, split.tailWidth);
    SplitAxis(origin.height, extent.height, n, split.headHeight, split.fullRows, split.tailHeight);
}

void NeonReorderTileSplitInit(TransferNeonTileSplit& split, const Dimensions& originInTile, const Dimensions& extent)
{
    // The cuts are at 16-clump blocks, not at 64-clump tiles. Crossing into another tile is left
    // to the steps of the tile walk.
    constexpr uint32_t n = Gpu::Pixel::BLOCK_SIDE;
    SplitAxis(originInTile.width % n, extent.width, n, split.headWidth, split.fullColumns, split.tailWidth);
    SplitAxis(originInTile.height % n, extent.height, n, split.headHeight, split.fullRows, split.tailHeight);
}

// Copies a part of one block, starting at clump (src.x, src.y) inside it, to linear rows. An op
// outside 0 to 11 writes nothing and is not reported, so the entry points check the op themselves.
void ReorderBlockToLinearGeneric_NxM(const NeonLinearDataInfo& dst, const NeonBlockDataInfo& src, unsigned width,
                                     unsigned height, FastpathConversionOpType op)
{
    if (IsFastpathOp(op)) {
        KernelsOf(op).fromBlockPiece(dst.data, src.data, dst.pitch, src.x, src.y, width, height);
    }
}

void NeonReorderLinearToBlock_Generic_NxM(const NeonBlockDataInfo& dst, const NeonLinearDataInfo& src,
                                          unsigned width, unsigned height, FastpathConversionOpType op)
{
    if (IsFastpathOp(op)) {
        // The unpadded kernel is chosen here, so the alpha argument is just a placeholder 0.
        // Padded destinations go through the Fake form below.
        KernelsOf(op).toBlockPieceUnpadded(dst.data, src.data, src.pitch, dst.x, dst.y, width, height, 0);
    }
}

void NeonReorderLinearToBlock_Fake_Generic_NxM(const NeonBlockDataInfo& dst, const NeonLinearDataInfo& src,
                                               Extent2D size, FastpathConversionOpType op, unsigned fakeAlpha)
{
    // Lets through ops 7, 8 and 10 alone, the ones whose slot has room for a filler channel; this
    // test also keeps the table index in range.
    if (TexelOps::IsWidened(op)) {
        KernelsOf(op).toBlockPiece(dst.data, src.data, src.pitch, dst.x, dst.y, size.width, size.height, fakeAlpha);
    }
}

namespace {

// Expects tileBase to be the start of the tile that holds the origin, and originInTile to be below
// 64 on both axes. The cursor ends on the block holding the origin, not on the clump itself.
void InitTileWalk(unsigned char** cursor, TransferNeonTileOffset& walk, unsigned char* tileBase,
                  const Dimensions& originInTile, const TransferNeonConvertInfo& info)
{
    const uint32_t b = NeonReorderGetBlockSizeByClump(info.texelBytes);
    const uint32_t side = Gpu::Pixel::BLOCK_SIDE;
    // Origin (37, 20) in a tile gives block (2, 1) and clump (5, 4) inside that block.
    walk.block = {originInTile.width / side, originInTile.height / side, 0};
    walk.inBlock = {originInTile.width % side, originInTile.height % side, originInTile.depth};
    *cursor = tileBase + b * TILE_ORDER[walk.block.height * Gpu::Pixel::TILE_BLOCKS_SIDE + walk.block.width];
    // The steps follow from the tile's block order: within a tile, from
    // block column c to c + 1 (1, 3 and 1 blocks on), and from the last
    // column to the next tile's first (11 blocks on); within a tile from
    // block row r to r + 1, and from the last row on to the next tile row
    // and back to its first block row.  Columns and rows of the order are
    // independent bits, so row 0 and column 0 give every step.
    constexpr uint32_t LAST = Gpu::Pixel::TILE_BLOCKS_SIDE - 1;
    constexpr uint32_t TILE_BLOCKS = Gpu::Pixel::TILE_BLOCKS_SIDE * Gpu::Pixel::TILE_BLOCKS_SIDE;
    const int32_t sb = static_cast<int32_t>(b);
    for (uint32_t c = 0; c < LAST; ++c) {
        // For 4-byte texels a block is 1024 bytes and the steps are 1024, 3072, 1024 and, from the
        // last column, 11264. They add up to 16384, exactly one tile, so four steps from any
        // column reach the same column of the next tile.
        walk.xStep[c] = b * (Gpu::Pixel::BlockInTile(c + 1, 0) - Gpu::Pixel::BlockInTile(c, 0));
        walk.yStep[c] = sb * static_cast<int32_t>(Gpu::Pixel::BlockInTile(0, c + 1) - Gpu::Pixel::BlockInTile(0, c));
    }
    walk.xStep[LAST] = b * (TILE_BLOCKS - Gpu::Pixel::BlockInTile(LAST, 0));
    // The block rows of column 0 are blocks 0, 2, 8 and 10, so the last step takes back 10 blocks
    // and adds the pitch, which here is the distance between rows of tiles. The result can be
    // negative, hence the signed arithmetic.
    walk.yStep[LAST] = info.pitch - sb * static_cast<int32_t>(Gpu::Pixel::BlockInTile(0, LAST));
}

}  // namespace

// Reading and writing a tile step through it the same way, so this and the function below share
// one setup.
void NeonReorderTileToLinearInitSrcTile(unsigned char** cursor, TransferNeonTileOffset& walk, unsigned char* tileBase,
                                        const Dimensions& originInTile, const TransferNeonConvertInfo& info)
{
    InitTileWalk(cursor, walk, tileBase, originInTile, info);
}

void NeonReorderLinearToTileInitDstTile(unsigned char** cursor, TransferNeonTileOffset& walk, unsigned char* tileBase,
                                        const Dimensions& originInTile, const TransferNeonConvertInfo& info)
{
    InitTileWalk(cursor, walk, tileBase, originInTile, info);
}

}  // namespace Core

extern "C" {
// Makes the two whole-block kernels of one op under plain C names. Each passes on to the shared
// kernel table with a fixed op, so no range check is needed. In both, the destination comes first
// and the pitch belongs to the linear side.
#define KREL_REORDER_KERNELS(form, op)                                                                         \
    void NeonReorderBlockToLinear_##form##_16x16(unsigned char* dst, const unsigned char* block, int64_t pitch) \
    {                                                                                                          \
        Core::KernelsOf(op).fromBlock(dst, block, pitch);                                                      \
    }                                                                                                          \
    void NeonReorderLinearToBlock_##form##_16x16(unsigned char* block, const unsigned char* src, int64_t pitch) \
    {                                                                                                          \
        Core::KernelsOf(op).toBlockUnpadded(block, src, pitch, 0);                                             \
    }
// One line for each op, in the order of their numbers 0 to 11. The tables below are built from the
// names made here, so a new op needs a line here as well as an entry in each table.
KREL_REORDER_KERNELS(B8G8R8A8_ToAndFrom_R8G8B8A8, Core::Op::B8G8R8A8_ToAndFrom_R8G8B8A8)
KREL_REORDER_KERNELS(R8G8B8X8_To_R8G8B8A8, Core::Op::R8G8B8X8_To_R8G8B8A8)
KREL_REORDER_KERNELS(R8G8B8_To_R8G8B8A8, Core::Op::R8G8B8_To_R8G8B8A8)
KREL_REORDER_KERNELS(R8G8B8X8_To_R8G8B8, Core::Op::R8G8B8X8_To_R8G8B8)
KREL_REORDER_KERNELS(32b, Core::Op::Copy32b)
KREL_REORDER_KERNELS(8b, Core::Op::Copy8b)
KREL_REORDER_KERNELS(16b, Core::Op::Copy16b)
KREL_REORDER_KERNELS(24b, Core::Op::Copy24b)
KREL_REORDER_KERNELS(48b, Core::Op::Copy48b)
KREL_REORDER_KERNELS(64b, Core::Op::Copy64b)
KREL_REORDER_KERNELS(96b, Core::Op::Copy96b)
KREL_REORDER_KERNELS(128b, Core::Op::Copy128b)
#undef KREL_REORDER_KERNELS

#define KREL_REORDER_FAKE_KERNEL(form, op)                                                                    \
    void NeonReorderLinearToBlock_Fake_##form##_16x16(unsigned char* block, const unsigned char* src,         \
                                                      int64_t pitch, uint32_t fakeAlpha)                      \
    {                                                                                                         \
        Core::KernelsOf(op).toBlock(block, src, pitch, fakeAlpha);                                            \
    }
KREL_REORDER_FAKE_KERNEL(24b, Core::Op::Copy24b)
KREL_REORDER_FAKE_KERNEL(48b, Core::Op::Copy48b)
KREL_REORDER_FAKE_KERNEL(96b, Core::Op::Copy96b)
#undef KREL_REORDER_FAKE_KERNEL
}

namespace Core {
namespace {

using BlockToLinearKernel = void (*)(unsigned char*, const unsigned char*, int64_t);
using LinearToBlockKernel = void (*)(unsigned char*, const unsigned char*, int64_t, uint32_t);

// Indexed by op.  Op 7's block-to-linear kernel is op 3's: both read
// 4-byte slots and write their first 3 bytes.
constexpr BlockToLinearKernel BLOCK_TO_LINEAR_16X16[FASTPATH_OP_COUNT] = {
    NeonReorderBlockToLinear_B8G8R8A8_ToAndFrom_R8G8B8A8_16x16,
    NeonReorderBlockToLinear_R8G8B8X8_To_R8G8B8A8_16x16,
    NeonReorderBlockToLinear_R8G8B8_To_R8G8B8A8_16x16,
    NeonReorderBlockToLinear_R8G8B8X8_To_R8G8B8_16x16,
    NeonReorderBlockToLinear_32b_16x16,
    NeonReorderBlockToLinear_8b_16x16,
    NeonReorderBlockToLinear_16b_16x16,
    NeonReorderBlockToLinear_R8G8B8X8_To_R8G8B8_16x16,
    NeonReorderBlockToLinear_48b_16x16,
    NeonReorderBlockToLinear_64b_16x16,
    NeonReorderBlockToLinear_96b_16x16,
    NeonReorderBlockToLinear_128b_16x16,
};

// Gives a kernel without an alpha the signature of the linear-to-block table. The kernel is a
// template argument, so every use is a separate plain function whose address can sit in a
// constexpr table.
template <void (*K)(unsigned char*, const unsigned char*, int64_t)>
void IgnoringAlpha(unsigned char* block, const unsigned char* src, int64_t pitch, uint32_t)
{
    K(block, src, pitch);
}

// Indexed by op, so the order has to follow the enum. Ops 7, 8 and 10 use the Fake kernels,
// because their slots are wider than the texel and the fourth channel must be filled.
constexpr LinearToBlockKernel LINEAR_TO_BLOCK_16X16[FASTPATH_OP_COUNT] = {
    IgnoringAlpha<NeonReorderLinearToBlock_B8G8R8A8_ToAndFrom_R8G8B8A8_16x16>,
    IgnoringAlpha<NeonReorderLinearToBlock_R8G8B8X8_To_R8G8B8A8_16x16>,
    IgnoringAlpha<NeonReorderLinearToBlock_R8G8B8_To_R8G8B8A8_16x16>,
    IgnoringAlpha<NeonReorderLinearToBlock_R8G8B8X8_To_R8G8B8_16x16>,
    IgnoringAlpha<NeonReorderLinearToBlock_32b_16x16>,
    IgnoringAlpha<NeonReorderLinearToBlock_8b_16x16>,
    IgnoringAlpha<NeonReorderLinearToBlock_16b_16x16>,
    NeonReorderLinearToBlock_Fake_24b_16x16,
    NeonReorderLinearToBlock_Fake_48b_16x16,
    IgnoringAlpha<NeonReorderLinearToBlock_64b_16x16>,
    NeonReorderLinearToBlock_Fake_96b_16x16,
    IgnoringAlpha<NeonReorderLinearToBlock_128b_16x16>,
};

// The block side of a walk: where its first block is and how to step.
struct BlockWalk {
    // The start of the block that holds the region's origin. The offset inside that block is kept
    // apart in inX and inY, since clumps in a block are not in row order.
    unsigned char* first;
    // Chooses which steps are valid: those in tile when set, blockStep and bandStep otherwise.
    bool tiled;
    int64_t blockStep;  // block form: to the next block of a band
    int64_t bandStep;   // block form: to the first block of the next band
    TransferNeonTileOffset tile;
    uint32_t inX;  // the region's origin inside its first block
    uint32_t inY;
    TransferNeonBlockSplit split;
};

// Sets the block side up from its surface record: the block form from the
// origin's block, or the tiled form from the origin's tile.
void InitBlockWalk(BlockWalk& walk, const TransferNeonSurfaceInfo& side, const PixelArray& array,
                   int64_t blockStep, const Dimensions& extent)
{
    Dimensions sizeInClumps{};
    // The size of the whole surface decides between tiles and blocks, not the size of the region:
    // a 20x20 region of a 128x128 surface is still walked in tiles. The size is in clumps, so it
    // is divided by the clump dimensions first.
    DimensionsDivideRoundingUp(array.size, FormatQuery::GetClumpDimensions(array.format.viewFormat, 0), sizeInClumps);
    const uint32_t ox = side.origin.width;
    const uint32_t oy = side.origin.height;
    const int64_t pitch = side.info.pitch;
    // Both sides have to reach 64, so a 128x32 surface stays in the block form.
    walk.tiled = sizeInClumps.width >= Gpu::Pixel::TILE_SIDE && sizeInClumps.height >= Gpu::Pixel::TILE_SIDE;
    if (!walk.tiled) {
        const uint32_t b = NeonReorderGetBlockSizeByClump(side.info.texelBytes);
        walk.first = side.data;
        if (ox != 0 || oy != 0) {
            // The pitch here is the distance between rows of blocks. For origin (37, 20) and
            // 4-byte slots the first block is 2 * 1024 bytes plus one pitch on, and the walk
            // starts at clump (5, 4) inside it.
            walk.first += static_cast<int64_t>(ox / Gpu::Pixel::BLOCK_SIDE) * b +
                          static_cast<int64_t>(oy / Gpu::Pixel::BLOCK_SIDE) * pitch;
        }
        walk.inX = ox % Gpu::Pixel::BLOCK_SIDE;
        walk.inY = oy % Gpu::Pixel::BLOCK_SIDE;
        walk.blockStep = blockStep;
        walk.bandStep = pitch;
        // The shift of 4 cuts at the 16-clump block sides. The origin inside the block gives the
        // same cuts as the full origin, since the split uses its remainder alone.
        NeonReorderBlockSplitInit(walk.split, {walk.inX, walk.inY, 0}, extent, 4);
        return;
    }
    unsigned char* tileBase = side.data;
    if (ox != 0 || oy != 0) {
        // In the tiled form the pitch spans a row of tiles, so the origin moves by whole 64-clump
        // tiles here, and the blocks inside the tile are left to the tile walk.
        tileBase += static_cast<int64_t>(ox / Gpu::Pixel::TILE_SIDE) * NeonReorderGetTileSizeByClump(side.info.texelBytes) +
                    static_cast<int64_t>(oy / Gpu::Pixel::TILE_SIDE) * pitch;
    }
    const Dimensions originInTile{ox % Gpu::Pixel::TILE_SIDE, oy % Gpu::Pixel::TILE_SIDE, 0};
    TransferNeonTileSplit split{};
    NeonReorderTileSplitInit(split, originInTile, extent);
    // Copied field by field so that WalkRegion needs just one kind of split. The order of the six
    // values has to match the fields of TransferNeonBlockSplit.
    walk.split = {split.headWidth, split.fullColumns, split.tailWidth,
                  split.headHeight, split.fullRows, split.tailHeight};
    // Used for a destination tile too, as the setup does not depend on the direction.
    NeonReorderTileToLinearInitSrcTile(&walk.first, walk.tile, tileBase, originInTile, side.info);
    walk.inX = walk.tile.inBlock.width;
    walk.inY = walk.tile.inBlock.height;
}

// Walks the region band by band, top to bottom, and each band piece by
// piece, left to right: a whole block goes to full(linear, block), every
// other piece to piece(linear, block, x, y, width, height).
template <typename Full, typename Piece>
void WalkRegion(const BlockWalk& walk, unsigned char* linear, int64_t linearPitch, uint32_t linearTexel, Full full,
                Piece piece)
{
    const TransferNeonBlockSplit& s = walk.split;
    // Index 0 is the head, 1 the whole blocks and 2 the tail. An empty head or tail gets a count
    // of 0 and is skipped. A width of 40 starting at clump 5 gives the pieces 11, 16 and 13.
    const uint32_t bandHeights[3] = {s.headHeight, Gpu::Pixel::BLOCK_SIDE, s.tailHeight};
    const uint32_t bandCounts[3] = {s.headHeight != 0 ? 1u : 0u, s.fullRows, s.tailHeight != 0 ? 1u : 0u};
    const uint32_t pieceWidths[3] = {s.headWidth, Gpu::Pixel::BLOCK_SIDE, s.tailWidth};
    const uint32_t pieceCounts[3] = {s.headWidth != 0 ? 1u : 0u, s.fullColumns, s.tailWidth != 0 ? 1u : 0u};

    unsigned char* bandLinear = linear;
    unsigned char* bandBlock = walk.first;
    // The tile steps depend on the row and column inside the tile, so the counters begin at the
    // origin's block, not at 0.
    uint32_t blockRow = walk.tiled ? walk.tile.block.height : 0;
    for (uint32_t band = 0; band < 3; ++band) {
        const uint32_t h = bandHeights[band];
        for (uint32_t n = 0; n < bandCounts[band]; ++n) {
            // Just the head band can start part-way down a block; the later ones begin at its top
            // row.
            const uint32_t y = band == 0 ? walk.inY : 0;
            unsigned char* l = bandLinear;
            unsigned char* b = bandBlock;
            uint32_t blockColumn = walk.tiled ? walk.tile.block.width : 0;
            for (uint32_t kind = 0; kind < 3; ++kind) {
                const uint32_t w = pieceWidths[kind];
                for (uint32_t c = 0; c < pieceCounts[kind]; ++c) {
                    // Heads and tails are at most 15 wide or high, so this holds just for a whole
                    // block in a whole band, which is what the 16x16 kernels need.
                    if (w == Gpu::Pixel::BLOCK_SIDE && h == Gpu::Pixel::BLOCK_SIDE) {
                        full(l, b);
                    } else {
                        piece(l, b, kind == 0 ? walk.inX : 0, y, w, h);
                    }
                    l += static_cast<int64_t>(w) * linearTexel;
                    // The block side moves on by a whole block even after a narrow head, while the
                    // linear side moved by the width just handled. In a tile, the step from column
                    // 3 leads into the next tile, so the remainder keeps working across tiles.
                    b += walk.tiled ? static_cast<int64_t>(walk.tile.xStep[blockColumn % 4]) : walk.blockStep;
                    ++blockColumn;
                }
            }
            // The two sides go down separately: the linear one by h rows, the block one by a whole
            // row of blocks. A negative linear pitch walks upwards without any special case.
            bandLinear += static_cast<int64_t>(h) * linearPitch;
            bandBlock += walk.tiled ? static_cast<int64_t>(walk.tile.yStep[blockRow % 4]) : walk.bandStep;
            ++blockRow;
        }
    }
}

// The caller supplies the texel size because it depends on the side: a packed texel on the linear
// side, the power-of-two slot on the block side.
TransferNeonSurfaceInfo SurfaceInfo(const PixelArray& array, uint32_t texelBytes)
{
    return {array.data, array.origin,
            {array.yStepBits / 8, array.xStepBits / 8, 0, array.format, texelBytes}};
}

unsigned char* LinearStart(const TransferNeonSurfaceInfo& side)
{
    unsigned char* start = side.data;
    if (side.origin.width != 0 || side.origin.height != 0) {
        // Origin (3, 2) with 4-byte texels and a pitch of 256 starts 12 + 512 = 524 bytes in. The
        // sums are 64-bit and signed, so a negative pitch works.
        start += static_cast<int64_t>(side.origin.width) * side.info.texelBytes +
                 static_cast<int64_t>(side.origin.height) * side.info.pitch;
    }
    return start;
}

}  // namespace

ErrorCode ReorderFastpathBlockInterleavedToLinear(const PixelArray& dst, const PixelArray& src,
                                                  FastpathConversionOpType op, const Dimensions& extent)
{
    // Checked before anything else, because the op is used as an index into the kernel table
    // below.
    if (!IsFastpathOp(op)) {
        return EC_FAILURE;
    }
    // The linear side counts packed texels and the block side slots. For op 3 that is 3 bytes
    // written for every 4-byte slot read; for op 10 it is 12 bytes from a 16-byte slot.
    const TransferNeonSurfaceInfo d = SurfaceInfo(dst, NeonGetDstClumpSize(op));
    const TransferNeonSurfaceInfo s = SurfaceInfo(src, NeonGetSrcClumpSizeP2(op));
    BlockWalk walk{};
    // The distance between blocks is worked out from the slot size here, not read from the
    // source's x step.
    InitBlockWalk(walk, s, src, NeonReorderGetBlockSizeByClump(s.info.texelBytes), extent);
    const BlockToLinearKernel kernel = BLOCK_TO_LINEAR_16X16[static_cast<int32_t>(op)];
    const int64_t pitch = d.info.pitch;
    WalkRegion(
        walk, LinearStart(d), pitch, d.info.texelBytes,
        [&](unsigned char* l, unsigned char* b) { kernel(l, b, pitch); },
        [&](unsigned char* l, unsigned char* b, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
            ReorderBlockToLinearGeneric_NxM({l, pitch}, {b, x, y}, w, h, op);
        });
    return EC_SUCCESS;
}

ErrorCode ReorderFastpathLinearToBlockInterleaved(const PixelArray& dst, const PixelArray& src,
                                                  FastpathConversionOpType op, const Dimensions& extent)
{
    if (!IsFastpathOp(op)) {
        return EC_FAILURE;
    }
    // The sizes change places compared with the other direction: slots on the destination side,
    // packed texels on the source side.
    TransferNeonSurfaceInfo d = SurfaceInfo(dst, NeonGetDstClumpSizeP2(op));
    const TransferNeonSurfaceInfo s = SurfaceInfo(src, NeonGetSrcClumpSize(op));
    // The alpha is looked up just for the ops that fill a fourth channel, and just for a format
    // that has components.
    if (TexelOps::IsWidened(op) && FormatQuery::GetComponents(dst.format.viewFormat) != 0) {
        d.info.fakeAlpha = SurfaceFormatGetFakeAlpha(dst.format);
    }
    BlockWalk walk{};
    // In this direction the distance between blocks is the destination's own x step, so
    // TransferDoFastpathReorder has to halve that step for 32x16 blocks before the call.
    InitBlockWalk(walk, d, dst, d.info.blockStep, extent);
    const LinearToBlockKernel kernel = LINEAR_TO_BLOCK_16X16[static_cast<int32_t>(op)];
    const int64_t pitch = s.info.pitch;
    const uint32_t fakeAlpha = d.info.fakeAlpha;
    const bool widened = TexelOps::IsWidened(op);
    // WalkRegion hands over the linear address first, while the kernels take their destination
    // first, so both lambdas swap the two.
    WalkRegion(
        walk, LinearStart(s), pitch, s.info.texelBytes,
        [&](unsigned char* l, unsigned char* b) { kernel(b, l, pitch, fakeAlpha); },
        [&](unsigned char* l, unsigned char* b, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
            // Partial blocks have to fill the fourth channel just as the table's Fake kernels do
            // for whole blocks; otherwise slots along the edges of the region would be left
            // without it.
            if (widened) {
                NeonReorderLinearToBlock_Fake_Generic_NxM({b, x, y}, {l, pitch}, {w, h}, op, fakeAlpha);
            } else {
                NeonReorderLinearToBlock_Generic_NxM({b, x, y}, {l, pitch}, w, h, op);
            }
        });
    return EC_SUCCESS;
}

ErrorCode TransferDoFastpathReorder(const PixelArray& dst, const PixelArray& src, const FastpathOperations& ops,
                                    const Dimensions& extent)
{
    // Working copies, since the block side's step may be halved below and the caller's arrays must
    // stay as they are.
    PixelArray d = dst;
    PixelArray s = src;
    // A reference, so the changes below reach the copy that is passed on. A type that is neither
    // direction also picks the source here, and is refused further down.
    PixelArray& blockSide = ops.reorderType == FASTPATH_REORDER_LINEAR_TO_BLOCK ? d : s;
    DimensionsLog2 shape{};
    if (SurfaceFormatGetBlockDimensionsLog2(blockSide.format, 0, &blockSide.size, shape) != EC_SUCCESS) {
        return EC_FAILURE;
    }
    const bool directed = ops.reorderType == FASTPATH_REORDER_LINEAR_TO_BLOCK ||
                          ops.reorderType == FASTPATH_REORDER_BLOCK_TO_LINEAR;
    if (shape.log2Width != shape.log2Height) {
        // A 32x16 block of 8-bit clumps is its left and right 16x16 halves,
        // one after the other: walk it as two blocks.
        if (!(shape.log2Width == 5 && shape.log2Height == 4 && directed)) {
            return EC_FAILURE;
        }
        // For 8-bit clumps a 32x16 block is 512 bytes, so its step of 4096 bits becomes 2048, or
        // 256 bytes: one 16x16 half. The right half directly follows the left one, so equal steps
        // visit left, right, then the next block's left.
        blockSide.xStepBits >>= 1;
        blockSide.blockBytes >>= 1;
    }
    if (ops.reorderType == FASTPATH_REORDER_LINEAR_TO_BLOCK) {
        return ReorderFastpathLinearToBlockInterleaved(d, s, ops.opType, extent);
    }
    if (ops.reorderType == FASTPATH_REORDER_BLOCK_TO_LINEAR) {
        return ReorderFastpathBlockInterleavedToLinear(d, s, ops.opType, extent);
    }
    // Reached when the type names neither direction; nothing has been written.
    return EC_FAILURE;
}

}  // namespace Core
