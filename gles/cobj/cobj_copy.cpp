// The CPU pixel transfer engine: strategy choice, the fast-path walkers
// over the kernel table, the row copy, the unit-by-unit walker copy and
// layout planning.
#include "gles/base/cdbg.h"
#include "gles/cobj/cobj_cpu.h"
#include "gles/cobj/cobj_surface.h"
#include "umd/pixel/le_units.h"
#include "umd/pixel/texel_kernels.h"
#include "umd/pixel/texel_order.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/secure/securec.h"

namespace {

// cobj_fastpath_copy derives one value of each enum, the direction from the two layouts and the
// rotation from the signs and sizes of the destination steps. Together with the op number they
// pick the walker and its kernels; rotations other than kRotate0 exist for kLinear alone.
enum Direction { kLinear, kToBlock, kFromBlock, kBlockToBlock };
enum Rotation { kRotate0, kRotate90, kRotate180, kRotate270 };

void LogSecure(const char* text)
{
    CDBG_ERROR(CDBG_MODULE_SECUREC, "%s", text);
}

// The signed offset is added modulo 2^64, so a negative one steps back from the base. Images with
// negative pitches and the rotated walks depend on this.
uint8_t* At(uint64_t base, int64_t offset)
{
    return reinterpret_cast<uint8_t*>(base + static_cast<uint64_t>(offset));
}

// Shapes of the 8-bit four-channel layouts the kernels convert between.
enum Shape { kNoShape, kRgba8, kRgbx8, kBgra8, kBgrx8, kRgb8 };

// True only for a channel that fills one whole byte, the one numbered unit.
bool Channel(const cobj_format_channel& c, uint32_t unit)
{
    return c.unit_index == unit && c.bit_offset == 0 && c.bit_width == 8;
}

// All three fields being zero marks an alpha that takes no bits in the texel, which tells RGBX
// from RGBA.
bool AlphaZero(const cobj_format_channel& c)
{
    return c.unit_index == 0 && c.bit_offset == 0 && c.bit_width == 0;
}

// Sorts a format by where its channels lie and not by its id. For example, four units with red in
// byte 2, green in byte 1, blue in byte 0 and alpha in byte 3 give kBgra8. Layouts outside the
// five shapes give kNoShape, whose row and column in kOps hold no kernel.
Shape ShapeOf(cobj_format word)
{
    cobj_format_desc d;
    cobj_format_describe(&word, &d);
    const cobj_format_channel* c = d.channel;
    const bool rgb = Channel(c[0], 0) && Channel(c[1], 1) && Channel(c[2], 2);
    const bool bgr = Channel(c[0], 2) && Channel(c[1], 1) && Channel(c[2], 0);
    if (d.unit_count == 4) {
        if (rgb && Channel(c[3], 3)) {
            return kRgba8;
        }
        if (rgb && AlphaZero(c[3])) {
            return kRgbx8;
        }
        if (bgr && Channel(c[3], 3)) {
            return kBgra8;
        }
        if (bgr && AlphaZero(c[3])) {
            return kBgrx8;
        }
    } else if (d.unit_count == 3 && rgb && AlphaZero(c[3])) {
        return kRgb8;
    }
    return kNoShape;
}

constexpr int kNone = -1;

// Equal formats need no channel knowledge, so a plain copy is picked by texel size alone. Other
// pairs, and equal formats of a size without a copy kernel, go through the shape table. BGRA8 into
// RGBA8, for example, reads kOps[1][3] and yields op 0.
int OpFor(const cobj_cpu_image* destination, const cobj_cpu_image* source)
{
    if (cobj_format_equal_ignoring_layout(destination->format, source->format) != 0) {
        switch (cobj_format_plane_bits(destination->format, 0)) {
        case 8:
            return COBJ_FASTPATH_COPY_8;
        case 16:
            return COBJ_FASTPATH_COPY_16;
        case 24:
            return COBJ_FASTPATH_COPY_24;
        case 32:
            return COBJ_FASTPATH_COPY_32;
        case 48:
            return COBJ_FASTPATH_COPY_48;
        case 64:
            return COBJ_FASTPATH_COPY_64;
        case 96:
            return COBJ_FASTPATH_COPY_96;
        case 128:
            return COBJ_FASTPATH_COPY_128;
        default:
            break;
        }
    }
    // Rows: destination shape; columns: source shape.
    static const int kOps[6][6] = {
        {kNone, kNone, kNone, kNone, kNone, kNone},
        {kNone, kNone, 1, 0, kNone, 2},          // RGBA8
        {kNone, 4, kNone, 0, 0, 2},              // RGBX8
        {kNone, 0, kNone, kNone, kNone, kNone},  // BGRA8
        {kNone, 0, 0, 4, kNone, kNone},          // BGRX8
        {kNone, 3, 3, kNone, kNone, kNone},      // RGB8
    };
    const Shape d = ShapeOf(destination->format);
    const Shape s = ShapeOf(source->format);
    const int op = kOps[d][s];
    // The read_back flag of the destination changes the kernel for this one pair;
    // cobj_fastpath_copy consults the same flag when it checks the source step.
    if (op == COBJ_FASTPATH_RGB_TO_RGBA && d == kRgba8 && destination->read_back != 0) {
        return COBJ_FASTPATH_RGBX_TO_RGBA;
    }
    return op;
}

cobj_size ExtentOf(const cobj_cpu_image* image)
{
    return cobj_size{image->extent[0], image->extent[1], image->extent[2]};
}

// With the extent, the size is that of the unit this particular image uses; without it, the unit
// is chosen from the format alone. The final 1 asks for the widened size, as
// cobj_copy_plan_init_surface does.
uint64_t UnitBits(const cobj_cpu_image* image, bool with_extent)
{
    const cobj_size extent = ExtentOf(image);
    return cobj_format_tile_bits(image->format, 0, with_extent ? &extent : nullptr, 1);
}

// The layout-unit walk over a block side: blocks of 16 x 16 texels in
// rows P bytes apart, or 64 x 64 tiles of Morton-ordered blocks.
struct BlockSide {
    uint64_t base;
    int64_t block_bytes;
    int64_t pitch;
    bool tiles;

    // Takes block indices, not texels. With tiles set, pitch is the distance between rows of
    // tiles, otherwise between rows of blocks. With 1024-byte blocks, block (5, 2) lies in tile 1
    // of the first tile row: 1 * 16 * 1024 = 16384 bytes in, plus its Morton index times 1024.
    uint8_t* Block(uint32_t bx, uint32_t by) const
    {
        if (!tiles) {
            return At(base, static_cast<int64_t>(by) * pitch + static_cast<int64_t>(bx) * block_bytes);
        }
        const uint32_t morton = Gpu::Pixel::BlockInTile(bx, by);
        return At(base, static_cast<int64_t>(by / 4) * pitch + static_cast<int64_t>(bx / 4) * 16 * block_bytes +
                            static_cast<int64_t>(morton) * block_bytes);
    }
};

// Length of the piece that starts at the position: up to the next
// multiple of 16, at most what is left.
uint32_t PieceLength(uint32_t at, uint32_t end)
{
    // For at = 13 and end = 40 the successive pieces are 3, 16 and 8 long, so no piece crosses a
    // block edge. The caller must keep at below end.
    const uint32_t to_edge = 16 - at % 16;
    return end - at < to_edge ? end - at : to_edge;
}

// Walks the region in pieces that each stay inside one 16 x 16 block, handing whole blocks to the
// full kernel and the rest to the partial one. COBJ_CPU_NOT_APPLICABLE is returned before any
// write, so the caller may still choose another path.
int BlockCopy(const cobj_cpu_image* destination, const uint32_t* d_origin, const cobj_cpu_image* source,
              const cobj_copy_region* region, uint32_t op, Direction direction)
{
    if (direction == kBlockToBlock) {
        return COBJ_CPU_NOT_APPLICABLE;
    }
    const bool to_block = direction == kToBlock;
    const cobj_cpu_image* block_image = to_block ? destination : source;
    const cobj_cpu_image* linear_image = to_block ? source : destination;
    const cobj_size extent = ExtentOf(block_image);
    cobj_tile_shift shift{};
    cobj_format_tile_shift(block_image->format, 0, &extent, &shift);
    // Accepts units that are square, or 32 wide by 16 high; BlockSide can address no other shape.
    if (shift.width != shift.height && !(shift.width == 5 && shift.height == 4)) {
        return COBJ_CPU_NOT_APPLICABLE;
    }
    const uint32_t clump = cobj_fastpath_block_clump(op);
    // A block holds 16 * 16 = 256 texels, each as wide as the op's texel on the block side; a
    // four-byte texel gives 1024 bytes.
    BlockSide side{block_image->base, 256 * static_cast<int64_t>(clump), block_image->y_step_bits / 8, false};
    cobj_size block{};
    cobj_format_block_size(block_image->format, 0, &block);
    cobj_size blocks{};
    cobj_size_div_round_up(&extent, &block, &blocks);
    // Both directions must reach 64 format blocks before the 64 x 64 tiles are used. An image of
    // 256 x 63 is still addressed as plain rows of blocks, and choosing wrongly here would scatter
    // every block.
    side.tiles = blocks.width >= 64 && blocks.height >= 64;
    const int64_t linear_pitch = linear_image->y_step_bits / 8;
    // The texel size on the linear side, which can differ from the one on the block side.
    const int64_t c = to_block ? cobj_fastpath_src_clump(op) : cobj_fastpath_dst_clump(op);
    // These three copies take texels without a fourth component, so the kernel is given the
    // format's value of one to fill it with on the block side. The other ops, and copies out of
    // blocks, pass 0.
    const uint32_t pad = to_block && (op == COBJ_FASTPATH_COPY_24 || op == COBJ_FASTPATH_COPY_48 ||
                                      op == COBJ_FASTPATH_COPY_96)
                             ? cobj_format_alpha_one(&block_image->format)
                             : 0;
    // From here on positions are named by side, not by source and destination: bx0 and by0 in the
    // block image, lx and ly in the linear one.
    const uint32_t bx0 = to_block ? d_origin[0] : region->x;
    const uint32_t by0 = to_block ? d_origin[1] : region->y;
    const uint32_t lx = to_block ? region->x : d_origin[0];
    const uint32_t ly = to_block ? region->y : d_origin[1];
    if (region->height == 0 || region->width == 0) {
        return COBJ_CPU_OK;
    }
    const auto& to = cobj_fastpath_kernels.to_block[op];
    const auto& from = cobj_fastpath_kernels.from_block[op];
    // Whole RGBA8 blocks bypass the caches: the GPU reads them next, and
    // cached lines would only be written back and evicted by the upload's
    // clean, so that the next upload's stores would miss them again.
    const bool stream = to_block && op == COBJ_FASTPATH_COPY_32;
    bool streamed = false;
    int refused = 0;
    // The linear side needs no alignment to blocks. Only its start is computed from the origin;
    // afterwards it advances by what each piece consumed.
    uint64_t linear_band = linear_image->base + static_cast<uint64_t>(static_cast<int64_t>(ly) * linear_pitch +
                                                                      static_cast<int64_t>(lx) * c);
    const uint32_t x_end = bx0 + region->width;
    const uint32_t y_end = by0 + region->height;
    // The first and last pieces in each direction may be short. With by0 = 13 and height 20, the
    // bands are 3, 16 and 1 rows high.
    for (uint32_t y = by0; y < y_end;) {
        const uint32_t rows = PieceLength(y, y_end);
        uint64_t linear = linear_band;
        for (uint32_t x = bx0; x < x_end;) {
            const uint32_t columns = PieceLength(x, x_end);
            uint8_t* blk = side.Block(x / 16, y / 16);
            uint8_t* lin = reinterpret_cast<uint8_t*>(linear);
            const bool whole = columns == 16 && rows == 16;
            // Streaming takes only whole blocks at a 16-byte aligned address; anything else drops
            // to the ordinary kernels below with the same result.
            if (to_block && whole && stream && blk != nullptr && lin != nullptr &&
                (reinterpret_cast<uintptr_t>(blk) & 15u) == 0) {
                Gpu::Pixel::TO_BLOCK_COPY_32_STREAMED(blk, lin, linear_pitch, pad);
                streamed = true;
            } else if (to_block) {
                // Refusals are gathered and the walk goes on, so a refused piece does not keep
                // later pieces from being copied. The caller learns of it from the final status.
                refused |= whole ? to.full(blk, lin, linear_pitch, pad)
                                 : to.partial(blk, lin, linear_pitch, x % 16, y % 16, columns, rows, pad);
            } else {
                refused |= whole ? from.full(lin, blk, linear_pitch)
                                 : from.partial(lin, blk, linear_pitch, x % 16, y % 16, columns, rows);
            }
            linear += static_cast<uint64_t>(columns * c);
            x += columns;
        }
        // Advancing by rows, not by 16, keeps the linear side in step after a short first band.
        linear_band += static_cast<uint64_t>(static_cast<int64_t>(rows) * linear_pitch);
        y += rows;
    }
    // Streamed stores may become visible out of order with later ones, so one fence after the last
    // block closes them before the caller can hand the memory on.
    if (streamed) {
        Gpu::Pixel::StreamedStoresFence();
    }
    return refused != 0 ? COBJ_CPU_COPY_REFUSED : COBJ_CPU_OK;
}

// One side of a rotated copy: pitch is the row distance given to the kernel, square the step to
// the next 8 x 8 square along a source row, and band the step to the next eight source rows. Any
// of the steps may be negative.
struct Walk {
    uint8_t* start;
    int64_t pitch;
    int64_t square;
    int64_t band;
};

// Width and height are those of the source; the turn itself lies in the destination's steps and in
// the kernels. A 20 x 12 region gives a band of two full squares and a 4 x 8 part, then a band of
// two 8 x 4 parts and a 4 x 4 part.
int RotateWalk(const Walk& d, const Walk& s, uint32_t width, uint32_t height, cobj_square_full full,
               cobj_square_part partial)
{
    int refused = 0;
    const uint32_t squares = width / 8;
    const uint32_t bands = height / 8;
    // The extra round with b == bands handles the remaining height % 8 rows, and leaves at once
    // when there are none.
    for (uint32_t b = 0; b <= bands; ++b) {
        const uint32_t rows = b < bands ? 8 : height % 8;
        if (rows == 0) {
            break;
        }
        uint8_t* dd = d.start + static_cast<int64_t>(b) * d.band;
        const uint8_t* ss = s.start + static_cast<int64_t>(b) * s.band;
        for (uint32_t q = 0; q < squares; ++q) {
            uint8_t* dq = dd + static_cast<int64_t>(q) * d.square;
            const uint8_t* sq = ss + static_cast<int64_t>(q) * s.square;
            refused |= rows == 8 ? full(dq, d.pitch, sq, s.pitch) : partial(dq, d.pitch, sq, s.pitch, 8, rows);
        }
        if (width % 8 != 0) {
            refused |= partial(dd + static_cast<int64_t>(squares) * d.square, d.pitch,
                               ss + static_cast<int64_t>(squares) * s.square, s.pitch, width % 8, rows);
        }
    }
    return refused;
}

int LinearCopy(const cobj_cpu_image* destination, const uint32_t* d_origin, const cobj_cpu_image* source,
               const cobj_copy_region* region, uint32_t op, Rotation rotation)
{
    const int64_t cs = cobj_fastpath_src_clump(op);
    // The destination is stepped by the block-side texel size even though it is linear. This
    // agrees with cobj_fastpath_copy, which compares the destination's step with the widened unit
    // size.
    const int64_t cd = cobj_fastpath_block_clump(op);
    const int64_t ls = source->y_step_bits / 8;
    const int64_t ld = destination->y_step_bits / 8;
    const uint32_t pad = op == COBJ_FASTPATH_COPY_24 || op == COBJ_FASTPATH_COPY_48 || op == COBJ_FASTPATH_COPY_96
                             ? cobj_format_alpha_one(&destination->format)
                             : 0;
    const uint8_t* src = At(source->base, static_cast<int64_t>(region->x) * cs + static_cast<int64_t>(region->y) * ls);
    const int64_t dx = d_origin[0];
    const int64_t dy = d_origin[1];
    const uint32_t width = region->width;
    const uint32_t height = region->height;
    if (width == 0 || height == 0) {
        return COBJ_CPU_OK;
    }
    int refused = 0;
    switch (rotation) {
    case kRotate0: {
        const auto& k = cobj_fastpath_kernels.rows[op];
        uint8_t* dst = At(destination->base, dx * cd + dy * ld);
        uint64_t run = width;
        uint32_t runs = height;
        // Rows without gaps on both sides form one long run, saving a kernel call per row. The
        // product is taken in 64 bits, as width times height can pass 32 bits. A negative or wider
        // pitch on either side keeps the rows apart.
        if (ls == static_cast<int64_t>(width) * cs && ld == static_cast<int64_t>(width) * cd) {
            run = static_cast<uint64_t>(width) * height;
            runs = 1;
        }
        for (uint32_t r = 0; r < runs; ++r) {
            const uint8_t* s = src + static_cast<int64_t>(r) * ls;
            uint8_t* d = dst + static_cast<int64_t>(r) * ld;
            uint64_t left = run;
            // Full kernels take 16-texel multiples; a plain-copy kernel
            // counts the run's bytes in 32 bits, so each call stays below.
            const uint64_t most = (0xFFFFFFFFull / static_cast<uint64_t>(cs)) & ~uint64_t{15};
            // A run of 37 texels goes as 32 through the full kernel and 5 through the partial one.
            // For four-byte source texels the cap is 1073741808, the largest multiple of 16 whose
            // byte count still fits in 32 bits.
            while (left >= 16) {
                const uint32_t n = static_cast<uint32_t>(left > most ? most : left & ~uint64_t{15});
                refused |= k.full(d, s, n, pad);
                d += static_cast<int64_t>(n) * cd;
                s += static_cast<int64_t>(n) * cs;
                left -= n;
            }
            if (left != 0) {
                refused |= k.partial(d, s, static_cast<uint32_t>(left), pad);
            }
        }
        break;
    }
    case kRotate180: {
        const auto& k = cobj_fastpath_kernels.rotate180[op];
        // Texels run downwards in memory here, so the x origin is subtracted. Rows follow the sign
        // of the destination's own pitch.
        uint8_t* dst = At(destination->base, -dx * cd + dy * ld);
        for (uint32_t r = 0; r < height; ++r) {
            const uint8_t* s = src + static_cast<int64_t>(r) * ls;
            uint8_t* d = dst + static_cast<int64_t>(r) * ld;
            const uint32_t full = width & ~15u;
            if (full != 0) {
                refused |= k.full(d, s, full);
            }
            // The tail lies below the full part in the destination but above it in the source. For
            // a width of 37, it is five texels at d - 32 * cd, read from s + 32 * cs.
            if (width != full) {
                refused |= k.partial(d - static_cast<int64_t>(full) * cd, s + static_cast<int64_t>(full) * cs,
                                     width - full);
            }
        }
        break;
    }
    case kRotate90:
    case kRotate270: {
        // In a quarter turn the destination's x step spans a memory row and its y step a single
        // texel, so xs takes the part a row pitch has elsewhere.
        const int64_t xs = destination->x_step_bits / 8;
        const Walk s{const_cast<uint8_t*>(src), ls, 8 * cs, 8 * ls};
        Walk d{};
        if (rotation == kRotate90) {
            // Moving along a source row steps by xs, and moving to the next source row goes back
            // one texel, hence the negative band.
            d = Walk{At(destination->base, dx * xs - dy * cd), xs, 8 * xs, -8 * cd};
            refused = RotateWalk(d, s, width, height, cobj_fastpath_kernels.rotate90[op].full,
                                 cobj_fastpath_kernels.rotate90[op].partial);
        } else {
            // Here each further source row goes forward one texel. The kernel is given the pitch
            // with its sign turned, while successive squares still advance by 8 * xs.
            d = Walk{At(destination->base, dy * cd + dx * xs), -xs, 8 * xs, 8 * cd};
            refused = RotateWalk(d, s, width, height, cobj_fastpath_kernels.rotate270[op].full,
                                 cobj_fastpath_kernels.rotate270[op].partial);
        }
        break;
    }
    }
    return refused != 0 ? COBJ_CPU_COPY_REFUSED : COBJ_CPU_OK;
}

bool Multiple(int64_t value, int64_t of)
{
    return value % of == 0;
}

// Copies rows of same-format linear images; false when it does not apply
// or a copy was refused, so that the walker copy starts over.
bool RowCopy(const cobj_cpu_image* destination, const uint32_t* d_origin, const cobj_cpu_image* source,
             const cobj_copy_region* region)
{
    // The x steps must equal the texel size on both sides, or one memcpy_s per row would also copy
    // the gaps between texels. Three-component destinations are left to cobj_walker_copy, which
    // can fill padding behind a texel.
    const uint32_t e = cobj_format_plane_bits(source->format, 0);
    if (cobj_format_layout(source->format) != 0 || cobj_format_layout(destination->format) != 0 ||
        cobj_format_component_count(&destination->format) == 3 || e % 8 != 0 ||
        source->x_step_bits != static_cast<int32_t>(e) || destination->x_step_bits != static_cast<int32_t>(e) ||
        !Multiple(source->y_step_bits, 8) || !Multiple(destination->y_step_bits, 8)) {
        return false;
    }
    const uint64_t bytes = static_cast<uint64_t>(region->width) * (e / 8);
    for (uint32_t z = 0; z < region->depth; ++z) {
        for (uint32_t y = 0; y < region->height; ++y) {
            // The x and y steps are kept in bits and the z step in bytes, so only the first two
            // are divided by 8.
            const uint8_t* s = At(source->base, static_cast<int64_t>(region->x) * (e / 8) +
                                                    static_cast<int64_t>(region->y + y) * (source->y_step_bits / 8) +
                                                    static_cast<int64_t>(region->z + z) *
                                                        static_cast<int64_t>(source->z_step_bytes));
            uint8_t* d = At(destination->base, static_cast<int64_t>(d_origin[0]) * (e / 8) +
                                                   static_cast<int64_t>(d_origin[1] + y) *
                                                       (destination->y_step_bits / 8) +
                                                   static_cast<int64_t>(d_origin[2] + z) *
                                                       static_cast<int64_t>(destination->z_step_bytes));
            // An empty row skips memcpy_s, so that a zero size cannot be mistaken for a refusal.
            if (bytes != 0 && memcpy_s(d, bytes, s, bytes) != 0) {
                LogSecure("memcpy_sp failed");
                return false;
            }
        }
    }
    return true;
}

}  // namespace

// Tries to match the pair of images to a kernel and refuses with COBJ_CPU_NOT_APPLICABLE before
// any pixel is written, so cobj_cpu_copy can move on to a slower path. Origins and region count
// format blocks, not texels, and only a single slice at z = 0 is accepted.
int cobj_fastpath_copy(const cobj_cpu_image* destination, const uint32_t destination_origin[3],
                       const cobj_cpu_image* source, const cobj_copy_region* region)
{
    if (cobj_format_is_yuv(&source->format) != 0 || cobj_format_is_yuv(&destination->format) != 0 ||
        region->z != 0 || destination_origin[2] != 0 || region->depth != 1) {
        return COBJ_CPU_NOT_APPLICABLE;
    }
    const int op_or_none = OpFor(destination, source);
    if (op_or_none == kNone) {
        return COBJ_CPU_NOT_APPLICABLE;
    }
    const uint32_t op = static_cast<uint32_t>(op_or_none);
    const uint32_t sl = cobj_format_layout(source->format);
    const uint32_t dl = cobj_format_layout(destination->format);
    Direction direction;
    // The fast paths know layouts 0 and 2 only; every other pairing ends here.
    if (sl == 0 && dl == 0) {
        direction = kLinear;
    } else if (sl == 0 && dl == 2) {
        direction = kToBlock;
    } else if (sl == 2 && dl == 0) {
        direction = kFromBlock;
    } else if (sl == 2 && dl == 2) {
        direction = kBlockToBlock;
    } else {
        return COBJ_CPU_NOT_APPLICABLE;
    }
    // Reading from blocks, the source's x step covers a whole layout unit of this image; otherwise
    // it covers one texel. The comparison below proves that the source is packed the way the
    // kernels assume.
    const uint64_t s_unit = direction == kFromBlock ? UnitBits(source, true)
                                                    : cobj_format_plane_bits(source->format, 0);
    if (static_cast<int64_t>(s_unit) != source->x_step_bits) {
        const uint32_t did = cobj_format_id(destination->format);
        // The single pairing whose source step may differ from its texel size. LinearCopy does not
        // use the source's x step; it advances by the op's own source texel size.
        if (!((did == 37 || did == 44) && cobj_format_id(source->format) == 23 && direction == kLinear &&
              destination->read_back != 0)) {
            return COBJ_CPU_NOT_APPLICABLE;
        }
    }
    const int64_t d_unit = direction == kFromBlock ? cobj_format_plane_bits(destination->format, 0)
                                                   : static_cast<int64_t>(UnitBits(destination, true));
    Rotation rotation;
    // The order matters: an image one texel wide can have a row pitch equal to its texel size, and
    // must count as unrotated. For a 32-bit texel, an x step of 32 means no turn, a y step of -32
    // means 90 degrees, an x step of -32 means 180, and a y step of 32 means 270.
    if (destination->x_step_bits == d_unit) {
        rotation = kRotate0;
    } else if (destination->y_step_bits == -d_unit) {
        rotation = kRotate90;
    } else if (destination->x_step_bits == -d_unit) {
        rotation = kRotate180;
    } else if (destination->y_step_bits == d_unit) {
        rotation = kRotate270;
    } else {
        return COBJ_CPU_NOT_APPLICABLE;
    }
    if (rotation != kRotate0 && direction != kLinear) {
        return COBJ_CPU_NOT_APPLICABLE;
    }
    if (rotation == kRotate0 && cobj_format_is_compressed(&source->format) != 0 &&
        (direction == kFromBlock || direction == kBlockToBlock)) {
        return COBJ_CPU_NOT_APPLICABLE;
    }
    const int64_t sy = source->y_step_bits;
    const int64_t dy = destination->y_step_bits;
    // The walkers divide pitches by 8, so fractions of a byte must be refused here, before they
    // are cut off.
    if (direction == kLinear || direction == kBlockToBlock) {
        if (!Multiple(sy, 8) || !Multiple(dy, 8)) {
            return COBJ_CPU_NOT_APPLICABLE;
        }
    } else {
        const cobj_cpu_image* block = direction == kToBlock ? destination : source;
        const cobj_cpu_image* linear = direction == kToBlock ? source : destination;
        // The listed ops need four-byte alignment of the block side's base and pitch, but only
        // whole bytes in the linear pitch. Op 11 needs four-byte alignment on both sides, and the
        // rest need whole-byte pitches alone.
        switch (op) {
        case 0:
        case 1:
        case 2:
        case 4:
        case 5:
        case 6:
        case 9:
            if (block->base % 4 != 0 || !Multiple(block->y_step_bits, 32) || !Multiple(linear->y_step_bits, 8)) {
                return COBJ_CPU_NOT_APPLICABLE;
            }
            break;
        case 11:
            if (block->base % 4 != 0 || linear->base % 4 != 0 || !Multiple(sy, 32) || !Multiple(dy, 32)) {
                return COBJ_CPU_NOT_APPLICABLE;
            }
            break;
        default:
            if (!Multiple(sy, 8) || !Multiple(dy, 8)) {
                return COBJ_CPU_NOT_APPLICABLE;
            }
            break;
        }
    }
    if (direction == kLinear) {
        return LinearCopy(destination, destination_origin, source, region, op, rotation);
    }
    return BlockCopy(destination, destination_origin, source, region, op, direction);
}

// Steps both iterators in parallel and copies one unit at a time, so it works for layouts without
// a kernel. It changes no channel values, which is why cobj_cpu_copy calls it only for formats
// equal apart from layout.
int cobj_walker_copy(const cobj_cpu_image* destination, const uint32_t destination_origin[3],
                     const cobj_cpu_image* source, const cobj_copy_region* region)
{
    const cobj_box source_box{region->x, region->y, region->z, region->width, region->height, region->depth};
    const cobj_box destination_box{destination_origin[0], destination_origin[1], destination_origin[2],
                                   region->width, region->height, region->depth};
    cobj_tile_iterator s;
    cobj_tile_iterator d;
    int status = cobj_tile_iterator_init(&s, source, &source_box);
    if (status == COBJ_CPU_OK) {
        status = cobj_tile_iterator_init(&d, destination, &destination_box);
    }
    if (status != COBJ_CPU_OK) {
        return status;
    }
    // Placed after the iterators are set up, so an image they reject reports its status even for
    // an empty region.
    if (region->width == 0 || region->height == 0 || region->depth == 0) {
        return COBJ_CPU_OK;
    }
    bool refused = false;
    while (s.address != nullptr && d.address != nullptr) {
        // Padding is copied along only when both sides have it. A three-byte element going into a
        // padded four-byte unit has room = 4 and bytes = 3, and StorePadAfterTexel then fills the
        // remainder. In the opposite direction the source's padding is left behind.
        const bool s_padded = s.changed != 0 && s.unit_bytes > s.element_bytes;
        const bool d_padded = d.changed != 0 && d.unit_bytes > d.element_bytes;
        const uint64_t room = d_padded ? d.unit_bytes : d.element_bytes;
        const uint64_t bytes = s_padded && d_padded ? s.unit_bytes : s.element_bytes;
        if (memcpy_s(d.address, room, s.address, bytes) != 0) {
            LogSecure("memcpy_sp failed");
            // The loop goes on after a refusal, so the other units are still copied.
            refused = true;
        } else if (d_padded && !s_padded) {
            Gpu::Pixel::StorePadAfterTexel(d.address, room, bytes, d.component_shift, d.alpha_one);
        }
        cobj_tile_iterator_step(&s);
        cobj_tile_iterator_step(&d);
    }
    return refused ? COBJ_CPU_COPY_REFUSED : COBJ_CPU_OK;
}

// Tries the cheapest path first: kernels, then rows, then units, and channel conversion last.
// Region and origins arrive in texels and must fall on format blocks.
int cobj_cpu_copy(const cobj_cpu_image* destination, const uint32_t destination_origin[3],
                  const cobj_cpu_image* source, const cobj_copy_region* region)
{
    if (cobj_format_plane_count(source->format) > 1 || cobj_format_plane_count(destination->format) > 1) {
        return COBJ_CPU_MULTI_PLANE;
    }
    // This comes before the flag comparison, so such a destination reports success with nothing
    // written, whatever the source's flags are.
    if (cobj_format_is_opaque32(&destination->format) != 0) {
        return COBJ_CPU_OK;
    }
    if (cobj_format_flags(&source->format) != cobj_format_flags(&destination->format)) {
        return COBJ_CPU_SRGB_MISMATCH;
    }
    cobj_size block{};
    cobj_format_block_size(source->format, 0, &block);
    // A zero block dimension counts as 1, which keeps the remainders and divisions below defined.
    const uint32_t bs[3] = {block.width == 0 ? 1 : block.width, block.height == 0 ? 1 : block.height,
                            block.depth == 0 ? 1 : block.depth};
    const uint32_t extent[3] = {region->width, region->height, region->depth};
    const uint32_t origin[3] = {region->x, region->y, region->z};
    for (uint32_t axis = 0; axis < 3; ++axis) {
        // With 4 x 4 blocks, x = 8 and width = 12 become block 2 and three blocks, while x = 6 or
        // width = 10 is refused, even at the edge of an image. The source's block size is applied
        // to the destination origin as well.
        if (extent[axis] % bs[axis] != 0 || origin[axis] % bs[axis] != 0 ||
            destination_origin[axis] % bs[axis] != 0) {
            return COBJ_CPU_MISALIGNED;
        }
    }
    const cobj_copy_region blocks{region->x / bs[0],     region->y / bs[1],      region->z / bs[2],
                                  region->width / bs[0], region->height / bs[1], region->depth / bs[2]};
    const uint32_t d_blocks[3] = {destination_origin[0] / bs[0], destination_origin[1] / bs[1],
                                  destination_origin[2] / bs[2]};
    // If either side is padded, the raw copies are skipped and cobj_convert_general does the work,
    // since it applies the clamp of channel 0 that a byte copy would miss.
    const bool padded = ((source->format | destination->format) & COBJ_FORMAT_PADDED_BIT) != 0;
    if (!padded) {
        const int fast = cobj_fastpath_copy(destination, d_blocks, source, &blocks);
        // A refused fast copy is returned as it is; only "not applicable" moves on to the next
        // path.
        if (fast != COBJ_CPU_NOT_APPLICABLE) {
            return fast;
        }
        if (cobj_format_equal_ignoring_layout(destination->format, source->format) != 0) {
            if (RowCopy(destination, d_blocks, source, &blocks)) {
                return COBJ_CPU_OK;
            }
            const int walked = cobj_walker_copy(destination, d_blocks, source, &blocks);
            // Other statuses mean that an iterator could not be set up. Nothing was written then,
            // so the conversion below may still be tried.
            if (walked == COBJ_CPU_OK || walked == COBJ_CPU_COPY_REFUSED) {
                return walked;
            }
        }
    }
    // Compressed blocks have no separate texels to convert channel by channel, so a pair no raw
    // copy took ends here.
    if (cobj_format_is_compressed(&source->format) != 0 || cobj_format_is_compressed(&destination->format) != 0) {
        return COBJ_CPU_MISALIGNED;
    }
    // 8 tells the caller a copy was refused half-way; a format with an
    // absent channel is simply one the engine cannot convert.
    const int converted = cobj_convert_general(destination, d_blocks, source, &blocks);
    return converted == COBJ_CPU_ABSENT_CHANNEL ? COBJ_CPU_NOT_APPLICABLE : converted;
}

namespace {

uint32_t RoundUpPow2(uint32_t v)
{
    cobj_round_up_pow2(&v);
    return v;
}

// Alignments here are powers of two.
uint64_t RoundUp(uint64_t v, uint64_t to)
{
    return Utils::Pow2U64RoundUp(v, to);
}

// The linear and surface plans differ only in widen, which decides whether unit_bits is the
// widened size. The extent matters too, as it can select the layout unit.
void InitPlan(cobj_copy_plan* plan, cobj_format format, const cobj_size* extent, uint32_t plane, uint32_t usage,
              int widen)
{
    *plan = cobj_copy_plan{};
    plan->format = format;
    plan->width = extent->width;
    plan->height = extent->height;
    plan->depth = extent->depth;
    plan->plane = plane;
    plan->unit_bits = static_cast<uint32_t>(cobj_format_tile_bits(format, plane, extent, widen));
    cobj_format_tile_blocks(format, plane, extent, &plan->unit_blocks);
    uint32_t base_shift = 0;
    uint32_t row_shift = 0;
    cobj_copy_plan_layout_bits(format, plane, usage, &base_shift, &row_shift);
    if (cobj_format_layout(format) != COBJ_LAYOUT_LINEAR) {
        // The tiled addressing puts the next row of units one row of the
        // units this extent selects further on: a small adaptive plane of
        // 16 x 16 tiles must not have its rows spaced as if it held
        // 64 x 64 ones, or the row pitch and the addressing would part.
        const uint64_t unit_bytes = cobj_format_tile_bits(format, plane, extent, 1) / 8;
        // A unit of 16 x 16 four-byte texels has 1024 bytes, giving a shift of 10. The zero test
        // guards the logarithm. The widened size is used whatever the plan's own widen value is.
        row_shift = unit_bytes == 0 ? 0 : Utils::Pow2U64FloorLog2(unit_bytes);
    }
    plan->size_align_log2 = static_cast<uint8_t>(base_shift);
    plan->row_align_log2 = static_cast<uint8_t>(row_shift);
}

}  // namespace

void cobj_copy_plan_init_linear(cobj_copy_plan* plan, cobj_format format, const cobj_size* extent, uint32_t plane,
                                uint32_t usage)
{
    InitPlan(plan, format, extent, plane, usage, 0);
}

void cobj_copy_plan_init_surface(cobj_copy_plan* plan, cobj_format format, const cobj_size* extent, uint32_t plane,
                                 uint32_t usage)
{
    InitPlan(plan, format, extent, plane, usage, 1);
}

// The pitches are read as requests and written back as results: zero leaves the choice to the
// plan, and a negative value keeps its direction. Each pointer may be null. Size is also read, as
// a minimum.
void cobj_copy_plan_build(const cobj_copy_plan* plan, int32_t* row_pitch, int64_t* slice_pitch, uint64_t* size,
                          uint64_t* offset)
{
    const int64_t a = row_pitch != nullptr ? *row_pitch : 0;
    const int64_t b = slice_pitch != nullptr ? *slice_pitch : 0;
    cobj_size block{};
    cobj_format_block_size(plan->format, plan->plane, &block);
    const cobj_size extent{plan->width, plan->height, plan->depth};
    cobj_size in_blocks{};
    cobj_size_div_round_up(&extent, &block, &in_blocks);
    cobj_size units{};
    // Texels become format blocks, then layout units, each rounded up, so partly covered units get
    // full storage.
    cobj_size_div_round_up(&in_blocks, &plan->unit_blocks, &units);
    uint32_t e = units.width;
    uint32_t f = units.height;
    // For units 16 blocks high, 100 x 50 texels in 1 x 1 blocks need 7 x 4 units and are laid out
    // as 8 x 4. Depth is rounded to a power of two for all units: 5 becomes 8.
    if (plan->unit_blocks.height == 16) {
        e = RoundUpPow2(e);
        f = RoundUpPow2(f);
    }
    const uint32_t g = RoundUpPow2(units.depth);
    // A requested slice pitch is honoured even for a single slice; otherwise one slice gets a
    // slice pitch of 0.
    const bool slices = g > 1 || b != 0;
    const uint64_t row_bytes = static_cast<uint64_t>(e) * plan->unit_bits / 8;
    const uint64_t align = uint64_t{1} << plan->row_align_log2;
    const uint64_t z = uint64_t{1} << plan->size_align_log2;
    int64_t pitch = 0;
    uint64_t slice_size = 0;
    // With one row of units the requested pitch is ignored, its sign included, and the aligned row
    // size is used.
    if (f == 1) {
        pitch = static_cast<int64_t>(RoundUp(row_bytes, align));
        slice_size = static_cast<uint64_t>(pitch);
    } else if (a != 0 || f > 1) {
        const uint64_t magnitude = static_cast<uint64_t>(a < 0 ? -a : a);
        // A request can enlarge the pitch but not shrink it below the row. With row_bytes = 400
        // and align = 256, a request of 0 gives 512, and -600 gives -768.
        const uint64_t need = RoundUp(magnitude > row_bytes ? magnitude : row_bytes, align);
        const uint64_t chosen = magnitude >= need ? magnitude : need;
        pitch = a < 0 ? -static_cast<int64_t>(chosen) : static_cast<int64_t>(chosen);
        slice_size = static_cast<uint64_t>(f) * chosen;
    }
    int64_t slice = 0;
    if (slices) {
        const uint64_t magnitude = static_cast<uint64_t>(b < 0 ? -b : b);
        // The same rule for slices, with the size alignment in place of the row alignment. The
        // minimum is the magnitude of the row pitch times the rows, so rows running backwards do
        // not reduce it.
        const uint64_t need = RoundUp(magnitude > slice_size ? magnitude : slice_size, z);
        const uint64_t chosen = magnitude >= need ? magnitude : need;
        slice = b < 0 ? -static_cast<int64_t>(chosen) : static_cast<int64_t>(chosen);
    }
    const cobj_size units_laid_out{e, f, g};
    cobj_span bytes{};
    cobj_span_bytes(pitch, slice, plan->unit_bits, &units_laid_out, &bytes);
    const uint64_t lead = bytes.lead;
    const uint64_t after = bytes.span;
    // Negative pitches put data before the first unit. The origin moves past that lead and up to
    // the alignment: a lead of 3000 with z = 4096 gives an offset of 4096.
    const uint64_t origin = RoundUp(lead, z);
    if (row_pitch != nullptr) {
        *row_pitch = static_cast<int32_t>(pitch);
    }
    if (slice_pitch != nullptr) {
        *slice_pitch = slice;
    }
    if (offset != nullptr) {
        *offset = origin;
    }
    if (size != nullptr) {
        // The total counts from the start of the allocation, so the origin's offset is included. A
        // larger size from the caller is kept, which makes the incoming value significant: it must
        // be set, to 0 if there is no minimum.
        const uint64_t need = RoundUp(origin + after, z);
        if (*size < need) {
            *size = need;
        }
    }
}
