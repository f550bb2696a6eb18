// Element iterators over linear and tiled planes, and the texel accessor
// that reads and writes the channels of one element of any format.
#include "gles/cobj/cobj_cpu.h"
#include "umd/pixel/le_units.h"
#include "umd/pixel/texel_order.h"
#include "umd/utils/core/bits.h"

namespace {

uint32_t NextPow2(uint32_t v)
{
    cobj_round_up_pow2(&v);
    return v;
}

// Element index inside a tile: the 16 x 16 block order, the left half
// first in 32 x 16 tiles, or the 4 x 4 interleave of 16 x 16 sub-tiles in
// 64 x 64 ones.
uint64_t IndexInTile(uint32_t x, uint32_t y, uint8_t w_shift)
{
    if (w_shift == 5) {
        return Gpu::Pixel::InBlock8bpp(x, y);
    }
    if (w_shift == 6) {
        return Gpu::Pixel::InTile(x, y);
    }
    return Gpu::Pixel::InBlock(x, y);
}

// Works the address out from scratch, since neighbours in tile order have no constant step. Take
// 100 x 40 blocks of 4-byte elements in 16 x 16 tiles: r is 8 and t is 32, so a layer holds 8192
// elements. Position (20, 17, 1) lies in tile 1 + 8 * 1 = 9, which starts 2304 elements into the
// second layer.
void TiledAddress(cobj_tile_iterator* it)
{
    const uint32_t x = it->position[0];
    const uint32_t y = it->position[1];
    const uint32_t z = it->position[2];
    const uint8_t ws = it->tile_w_shift;
    const uint8_t hs = it->tile_h_shift;
    uint64_t r;
    uint64_t t;
    // 64 x 64 tiles are counted exactly, smaller ones rounded up to a power of two in both
    // directions: 200 blocks across make 4 big tiles, but 13 tiles of width 16 become 16.
    if (ws == 6) {
        r = Utils::DivCeil(it->extent_blocks.width, 64);
        t = r * Utils::DivCeil(it->extent_blocks.height, 64);
    } else {
        r = NextPow2(Utils::DivCeil(it->extent_blocks.width, 1u << ws));
        t = r * NextPow2(Utils::DivCeil(it->extent_blocks.height, 16));
    }
    const uint64_t e = it->unit_bytes;
    // A layer is padded to a multiple of 4096 bytes, then turned back into elements because the
    // final sum is scaled by e.
    const uint64_t layer = ((((t << (ws + hs)) * e) + 4095) & ~uint64_t{4095}) / e;
    const uint64_t tile = ((x >> ws) + r * (y >> hs)) << (ws + hs);
    it->address = it->base + (z * layer + tile + IndexInTile(x, y, ws)) * e;
}

}  // namespace

// A refusal leaves the iterator zeroed, with a null address, so stepping it does nothing. On
// success address is the first element of the box, or null for an empty box in a tiled image.
int cobj_tile_iterator_init(cobj_tile_iterator* it, const cobj_cpu_image* image, const cobj_box* box)
{
    *it = cobj_tile_iterator{};
    const cobj_format word = image->format;
    const uint32_t bits = cobj_format_plane_bits(word, 0);
    const uint32_t layout = cobj_format_layout(word);
    if (bits < 8 || bits % 8 != 0 || layout > COBJ_LAYOUT_ADAPTIVE_64) {
        return COBJ_CPU_NOT_APPLICABLE;
    }
    const cobj_size extent{image->extent[0], image->extent[1], image->extent[2]};
    cobj_tile_shift shift{};
    cobj_format_tile_shift(word, 0, &extent, &shift);
    // A step that is not a whole number of bytes can only name the first
    // unit: the box must lie inside one tile column (or row).
    const auto within_one_unit = [](uint32_t start, uint32_t length, uint32_t unit_shift) {
        // Start and last element must both lie in unit 0. With a shift of 4, start 3 and length 10
        // end at 12 and pass; length 14 ends at 16 and fails.
        const uint32_t mask = (1u << unit_shift) - 1;
        return (start >> unit_shift) == 0 && ((start & mask) + (length == 0 ? 0 : length - 1)) >> unit_shift == 0;
    };
    if ((image->x_step_bits % 8 != 0 && !within_one_unit(box->x, box->width, shift.width)) ||
        (image->y_step_bits % 8 != 0 && !within_one_unit(box->y, box->height, shift.height))) {
        return COBJ_CPU_NOT_APPLICABLE;
    }
    it->x_step_bytes = image->x_step_bits / 8;
    it->row_step_bytes = image->y_step_bits / 8;
    it->layer_step_bytes = static_cast<int64_t>(image->z_step_bytes);
    it->element_bytes = bits / 8;
    it->unit_bytes = it->element_bytes;
    it->format = word;
    it->box = *box;
    it->base = reinterpret_cast<uint8_t*>(image->base);
    it->compressed = static_cast<uint8_t>(cobj_format_is_compressed(&word));
    if (layout == COBJ_LAYOUT_LINEAR) {
        // The end marks point at the last element, not past it: eight columns at 4 bytes and three
        // rows at 64 bytes give row_bytes 28, row_end start + 28 and last_row_end start + 156. The
        // x step may be negative, so the walk compares marks for equality, not order. A zero size
        // gives the same marks as a size of one.
        uint8_t* start = it->base + static_cast<int64_t>(box->x) * it->x_step_bytes +
                         static_cast<int64_t>(box->y) * it->row_step_bytes +
                         static_cast<int64_t>(box->z) * it->layer_step_bytes;
        const int64_t columns = box->width == 0 ? 0 : box->width - 1;
        const int64_t rows = box->height == 0 ? 0 : box->height - 1;
        const int64_t layers = box->depth == 0 ? 0 : box->depth - 1;
        it->address = start;
        it->slice_start = start;
        it->row_bytes = static_cast<uint64_t>(columns * it->x_step_bytes);
        it->row_end = start + columns * it->x_step_bytes;
        it->last_row_end = it->row_end + rows * it->row_step_bytes;
        it->walk_end = it->last_row_end + layers * it->layer_step_bytes;
        const uint64_t unit = static_cast<uint64_t>(image->x_step_bits < 0 ? -image->x_step_bits : image->x_step_bits) / 8;
        if (unit != it->element_bytes && unit != 0) {
            it->unit_bytes = unit;
            it->changed = 1;
        }
    } else {
        it->tile16 = layout == COBJ_LAYOUT_TILED_16 ? 1 : 0;
        cobj_size block{};
        cobj_format_block_size(word, 0, &block);
        if (block.width != 0 && block.height != 0 && block.depth != 0) {
            cobj_size_div_round_up(&extent, &block, &it->extent_blocks);
        }
        it->big_tiles = it->extent_blocks.width >= 64 && it->extent_blocks.height >= 64 ? 1 : 0;
        // Both directions must reach 64 blocks; 64 x 63 falls back to the small tiles. This test
        // precedes the 8-bit one, so large 8-bit planes get big tiles too.
        if (layout == COBJ_LAYOUT_ADAPTIVE_64 && it->big_tiles != 0) {
            it->tile_w_shift = 6;
            it->tile_h_shift = 6;
        } else if (bits == 8) {
            it->tile_w_shift = 5;
            it->tile_h_shift = 4;
        } else {
            it->tile_w_shift = 4;
            it->tile_h_shift = 4;
        }
        it->tiled = 1;
        it->position[0] = box->x;
        it->position[1] = box->y;
        it->position[2] = box->z;
        const uint32_t per_tile_log2 = it->tile_w_shift + it->tile_h_shift;
        // Here the x step spans a whole tile, so dividing by the tile's element count gives bytes
        // per element: 1024 bytes over 16 x 16 is 4. unit_bytes has to be settled before
        // TiledAddress runs, which scales by it.
        const uint64_t inner = static_cast<uint64_t>(it->x_step_bytes < 0 ? -it->x_step_bytes : it->x_step_bytes) >>
                               per_tile_log2;
        if (inner != it->element_bytes && inner != 0 && it->compressed == 0) {
            it->unit_bytes = inner;
            it->changed = 1;
        }
        if (box->width == 0 || box->height == 0 || box->depth == 0) {
            it->address = nullptr;
        } else {
            TiledAddress(it);
        }
    }
    if (it->changed != 0) {
        const uint32_t components = cobj_format_component_count(&word);
        it->component_shift =
            static_cast<uint8_t>(components == 0 ? 0 : ((it->element_bytes / components) & 31) * 8);
        it->alpha_one = cobj_format_alpha_one(&word);
    }
    return COBJ_CPU_OK;
}

// Advances x, then y, then z inside the box, and ends the walk with a null address.
void cobj_tile_iterator_next(cobj_tile_iterator* it)
{
    if (it->address == nullptr) {
        return;
    }
    if (++it->position[0] < it->box.x + it->box.width) {
        TiledAddress(it);
        return;
    }
    it->position[0] = it->box.x;
    if (++it->position[1] < it->box.y + it->box.height) {
        TiledAddress(it);
        return;
    }
    it->position[1] = it->box.y;
    if (++it->position[2] < it->box.z + it->box.depth) {
        TiledAddress(it);
        return;
    }
    it->address = nullptr;
}

// For linear planes. row_end tells which row is current, so address may stand anywhere in that row
// when this is called.
void cobj_tile_iterator_next_row(cobj_tile_iterator* it)
{
    if (it->address == nullptr) {
        return;
    }
    if (it->row_end != it->last_row_end) {
        it->row_end += it->row_step_bytes;
        it->address = it->row_end - it->row_bytes;
        return;
    }
    // The last row of a layer is done: either the walk ends, or the marks move on by one layer.
    // The new start comes from slice_start because row_end stands at the bottom of the old layer.
    if (it->row_end == it->walk_end) {
        it->address = nullptr;
        return;
    }
    it->slice_start += it->layer_step_bytes;
    it->address = it->slice_start;
    it->row_end = it->slice_start + it->row_bytes;
    it->last_row_end += it->layer_step_bytes;
}

void cobj_tile_iterator_step(cobj_tile_iterator* it)
{
    if (it->tiled != 0) {
        cobj_tile_iterator_next(it);
    } else if (it->address != nullptr && it->address != it->row_end) {
        it->address += it->x_step_bytes;
    } else {
        cobj_tile_iterator_next_row(it);
    }
}

// When cobj_format_is_opaque32 holds, this returns before the iterator is set up; null_format then
// makes cobj_texel_read give zeros and cobj_texel_write do nothing.
int cobj_texel_access_init(cobj_texel_access* access, const cobj_cpu_image* image, const cobj_box* box)
{
    *access = cobj_texel_access{};
    const cobj_format word = image->format;
    if (cobj_format_is_supported(word) == 0) {
        return COBJ_CPU_NOT_APPLICABLE;
    }
    if (cobj_format_is_opaque32(&word) != 0) {
        access->null_format = 1;
        return COBJ_CPU_OK;
    }
    if (cobj_format_is_compressed(&word) != 0) {
        return COBJ_CPU_MISALIGNED;
    }
    if (cobj_format_is_yuv(&word) != 0 || cobj_format_is_shared_exponent(&word) != 0) {
        return COBJ_CPU_NOT_APPLICABLE;
    }
    const int status = cobj_tile_iterator_init(&access->it, image, box);
    if (status != COBJ_CPU_OK) {
        return status;
    }
    cobj_format_describe(&word, &access->desc);
    const uint32_t log2 = access->desc.unit_log2_bits;
    // A storage unit may have at most 32 bits, since reads and writes go through uint32_t, and a
    // texel must fill whole bytes.
    if (log2 > 5 || ((static_cast<uint32_t>(access->desc.unit_count) << log2) % 8) != 0) {
        return COBJ_CPU_NOT_APPLICABLE;
    }
    for (uint32_t c = 0; c < 4; ++c) {
        const cobj_format_channel& channel = access->desc.channel[c];
        if (channel.channel_type == COBJ_CHANNEL_NONE) {
            return COBJ_CPU_ABSENT_CHANNEL;
        }
        // Shifting in 64 bits lets a 32-bit channel yield 0xFFFFFFFF; width 0 yields mask 0.
        access->mask[c] = static_cast<uint32_t>((uint64_t{1} << channel.bit_width) - 1);
    }
    return COBJ_CPU_OK;
}

// Returns raw channel bits, right-aligned and unconverted. Absent channels, a null format and a
// finished walk read as 0.
void cobj_texel_read(const cobj_texel_access* access, uint32_t out[4])
{
    for (uint32_t c = 0; c < 4; ++c) {
        out[c] = 0;
    }
    const uint8_t* at = access->it.address;
    if (access->null_format != 0 || at == nullptr) {
        return;
    }
    const uint32_t unit_bytes = (1u << access->desc.unit_log2_bits) / 8;
    for (uint32_t c = 0; c < 4; ++c) {
        const cobj_format_channel& channel = access->desc.channel[c];
        if (channel.bit_width == 0) {
            continue;
        }
        const uint32_t unit = Gpu::Pixel::LoadLe(at + channel.unit_index * unit_bytes, unit_bytes);
        out[c] = (unit >> channel.bit_offset) & access->mask[c];
    }
}

void cobj_texel_write(const cobj_texel_access* access, const uint32_t value[4])
{
    uint8_t* at = access->it.address;
    if (access->null_format != 0 || at == nullptr) {
        return;
    }
    const uint32_t unit_bytes = (1u << access->desc.unit_log2_bits) / 8;
    uint32_t units[4] = {};
    // Merging runs from channel 3 down to 0, so where two share bits the lower-numbered one wins.
    for (uint32_t k = 4; k-- > 0;) {
        const cobj_format_channel& channel = access->desc.channel[k];
        if (channel.bit_width == 0 || channel.unit_index >= 4) {
            continue;
        }
        const uint64_t mask = static_cast<uint64_t>(access->mask[k]) << channel.bit_offset;
        const uint64_t bits = static_cast<uint64_t>(value[k] & access->mask[k]) << channel.bit_offset;
        units[channel.unit_index] = static_cast<uint32_t>((units[channel.unit_index] & ~mask) | bits);
    }
    // Whole units are stored without reading memory first, so bits that belong to no channel
    // become 0.
    for (uint32_t u = 0; u < access->desc.unit_count && u < 4; ++u) {
        Gpu::Pixel::StoreLe(at + u * unit_bytes, unit_bytes, units[u]);
    }
}
