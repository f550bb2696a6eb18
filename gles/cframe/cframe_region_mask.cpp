// Tile region masks.
#include "gles/base/gles_status.h"
#include "gles/cframe/cframe_region_mask.h"

#include <string.h>

#include "gles/base/cdbg.h"
#include "gles/base/cmem_chunk.h"
#include "umd/utils/secure/securec.h"

namespace {

constexpr uint32_t kBitmapAlign = 64;
constexpr uint32_t kStrideFieldBits = 11;

// A tile size of zero stands for the 32-pixel default. cframe_region_mask_reset does not write the
// tile sizes, so they must be zeroed or set once before first use, and a chosen size survives
// every reset.
uint32_t tile_width_of(const cframe_region_mask* mask)
{
    return mask->tile_width != 0 ? mask->tile_width : CFRAME_REGION_TILE;
}

uint32_t tile_height_of(const cframe_region_mask* mask)
{
    return mask->tile_height != 0 ? mask->tile_height : CFRAME_REGION_TILE;
}

// Both divisions round up. The result is used as the byte distance between rows, so a row has
// eight bit positions per stride byte: 1920 pixels at 32-pixel tiles are 60 columns, which gives a
// stride of 64 bytes and 512 bit positions.
uint32_t stride_for(uint32_t width, uint32_t tile)
{
    const uint32_t columns = (width + tile - 1) / tile;
    return (columns + CFRAME_REGION_STRIDE_ALIGN - 1) / CFRAME_REGION_STRIDE_ALIGN * CFRAME_REGION_STRIDE_ALIGN;
}

// Sets (on) or clears the bits of columns first..last of a row, never past
// the stride.
void row_bits(uint8_t* row, uint32_t stride, uint32_t first, uint32_t last, bool on)
{
    const uint32_t end = stride * 8u;
    // A range wholly right of the stride is dropped; one that only reaches past it is cut to the
    // last bit below, so a write never spills into the next row.
    if (first >= end || first > last) {
        return;
    }
    last = last < end ? last : end - 1;
    for (uint32_t column = first; column <= last;) {
        const uint32_t byte = column / 8u;
        const uint32_t bit = column % 8u;
        // A whole byte is stored at once when its eight columns are all in range. For columns
        // 3..17, bits 3 to 7 are set singly, columns 8..15 as one byte, then 16 and 17 singly.
        if (bit == 0 && column + 7 <= last) {
            row[byte] = on ? 0xFF : 0x00;
            column += 8;
            continue;
        }
        const uint8_t mask = static_cast<uint8_t>(1u << bit);
        row[byte] = on ? static_cast<uint8_t>(row[byte] | mask) : static_cast<uint8_t>(row[byte] & ~mask);
        ++column;
    }
}

// Writes the low width bits of value, lowest first, from first_bit on. Zero bits are cleared as
// well as one bits set, so the field's old contents go while neighbouring bits stay. Bit 0 of a
// field at bit 40 lands in byte 5, bit 0.
void put_bits(uint8_t* record, uint32_t first_bit, uint32_t width, uint64_t value)
{
    for (uint32_t i = 0; i < width; ++i) {
        const uint32_t bit = first_bit + i;
        const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8u));
        if (((value >> i) & 1u) != 0) {
            record[bit / 8u] |= mask;
        } else {
            record[bit / 8u] &= static_cast<uint8_t>(~mask);
        }
    }
}

}  // namespace

// Drops the pointers without freeing anything, so a mask that owns a rectangle array must go
// through cframe_region_mask_term instead.
void cframe_region_mask_reset(cframe_region_mask* mask)
{
    mask->rows = 0;
    mask->stride = 0;
    mask->enabled = 0;
    mask->dirty = 0;
    mask->built = 0;
    mask->bitmap = nullptr;
    mask->chunks = nullptr;
    mask->rects = nullptr;
    mask->count = 0;
    mask->capacity = 0;
}

void cframe_region_mask_enable(cframe_region_mask* mask)
{
    mask->enabled = 1;
}

void cframe_region_mask_add_rect(cframe_region_mask* mask, const cframe_allocator* allocator,
                                 const cframe_region_rect* rect)
{
    // The capacity runs 10, 20, 40 and so on. The new array is filled before the old one is freed,
    // so each early return leaves the mask as it was, without the new rectangle.
    if (mask->count == mask->capacity) {
        const uint32_t capacity = mask->capacity == 0 ? CFRAME_REGION_FIRST_CAPACITY : mask->capacity * 2u;
        auto* grown = static_cast<cframe_region_rect*>(
            allocator->allocate(allocator->user_data, static_cast<size_t>(capacity) * sizeof(cframe_region_rect)));
        if (grown == nullptr) {
            return;
        }
        if (mask->count != 0 &&
            memcpy_s(grown, static_cast<size_t>(capacity) * sizeof(cframe_region_rect), mask->rects,
                     static_cast<size_t>(mask->count) * sizeof(cframe_region_rect)) != 0) {
            CDBG_ERROR(CDBG_MODULE_SECUREC, "memcpy_sp failed");
            allocator->free(grown);
            return;
        }
        if (mask->rects != nullptr) {
            allocator->free(mask->rects);
        }
        mask->rects = grown;
        mask->capacity = capacity;
    }
    mask->rects[mask->count++] = *rect;
}

void cframe_region_mask_set_size(cframe_region_mask* mask, uint32_t width, uint32_t height,
                                 const cframe_allocator* allocator)
{
    const uint32_t rows = (height + tile_height_of(mask) - 1) / tile_height_of(mask);
    const uint32_t stride = stride_for(width, tile_width_of(mask));
    // The comparison is in rows and stride, not pixels: at 32-pixel tiles, widths of 1920 and 2048
    // both give a stride of 64 and keep the bitmap.
    if (mask->bitmap != nullptr && mask->rows == rows && mask->stride == stride) {
        return;
    }
    // With no bitmap and an empty area there is nothing to restart, and rectangles already
    // collected stay.
    if (mask->bitmap == nullptr && (width == 0 || height == 0)) {
        return;
    }
    // Clearing built makes the next intersect or apply build again from the list, which now starts
    // over with just the whole area.
    mask->built = 0;
    mask->count = 0;
    if (width != 0 && height != 0) {
        const cframe_region_rect whole = {0, 0, width - 1, height - 1};
        cframe_region_mask_add_rect(mask, allocator, &whole);
    }
}

void cframe_region_mask_build(uint32_t width, uint32_t height, cframe_region_mask* mask, cmem_chunk_list* chunks)
{
    const uint32_t tw = tile_width_of(mask);
    const uint32_t th = tile_height_of(mask);
    const uint32_t rows = (height + th - 1) / th;
    const uint32_t stride = stride_for(width, tw);
    const uint64_t bytes = static_cast<uint64_t>(rows) * stride;
    // The extra 63 bytes leave room to move the start up to a 64-byte boundary. An empty area asks
    // for no memory and takes the same exit as a failed allocation.
    void* raw = chunks != nullptr && bytes != 0 ? cmem_chunk_bump_alloc(chunks, bytes + kBitmapAlign - 1) : nullptr;
    // The rectangles are kept here, so a later build can still use them.
    if (raw == nullptr) {
        mask->bitmap = nullptr;
        mask->chunks = nullptr;
        return;
    }
    // Rounds up to the alignment: 0x1008 becomes 0x1040. The bitmap lives in the chunk list's
    // memory, which is why the mask never frees it.
    mask->bitmap =
        reinterpret_cast<uint8_t*>((reinterpret_cast<uint64_t>(raw) + kBitmapAlign - 1) & ~uint64_t{kBitmapAlign - 1});
    mask->chunks = chunks;
    mask->rows = rows;
    mask->stride = stride;
    memset(mask->bitmap, 0, bytes);
    for (uint32_t i = 0; i < mask->count; ++i) {
        const cframe_region_rect& r = mask->rects[i];
        // Edges are inclusive, so a one-pixel rectangle has equal edges and only inverted ones are
        // skipped.
        if (r.right < r.left || r.bottom < r.top) {
            continue;
        }
        // A tile that a rectangle touches at all is set whole: top 40 and bottom 100 at 32-pixel
        // tiles set rows 1 to 3. The last row is clamped to the bitmap; rows is at least 1 here
        // because bytes was not zero.
        const uint32_t r1 = r.bottom / th < rows ? r.bottom / th : rows - 1;
        for (uint32_t row = r.top / th; row <= r1; ++row) {
            row_bits(mask->bitmap + static_cast<uint64_t>(row) * stride, stride, r.left / tw, r.right / tw, true);
        }
        mask->dirty = 1;
    }
    // The rectangles are now in the bitmap, so the list is emptied while its storage stays for
    // reuse. Rectangles added from here on wait for the next build.
    mask->built = 1;
    mask->count = 0;
}

int cframe_region_mask_intersect(uint32_t width, uint32_t height, cframe_region_mask* mask, cmem_chunk_list* chunks,
                                 const cframe_allocator* allocator, const cframe_region_rect* rects, uint32_t count)
{
    // No rectangles means no restriction, not an empty result: the mask is left alone. The same
    // holds for a mask that is neither enabled nor has rectangles waiting.
    if (count == 0 || rects == nullptr || (mask->enabled == 0 && mask->count == 0) || width == 0 || height == 0) {
        return 0;
    }
    if (mask->built == 0) {
        cframe_region_mask_build(width, height, mask, chunks);
        if (mask->bitmap == nullptr) {
            return GLES_STATUS_NO_MEMORY;
        }
    }
    const uint32_t tw = tile_width_of(mask);
    const uint32_t th = tile_height_of(mask);
    auto* tiles = static_cast<cframe_region_rect*>(
        allocator->allocate(allocator->user_data, static_cast<size_t>(count) * sizeof(cframe_region_rect)));
    if (tiles == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    // Pixel edges become inclusive tile edges, so partly covered tiles count as covered: left 40
    // and right 70 at 32-pixel tiles become columns 1 to 2.
    for (uint32_t i = 0; i < count; ++i) {
        tiles[i] = {rects[i].left / tw, rects[i].top / th, rects[i].right / tw, rects[i].bottom / th};
    }
    // Per tile row, the columns no rectangle covers are cleared.
    const uint32_t columns = mask->stride * 8u;
    bool cleared = false;
    for (uint32_t row = 0; row < mask->rows; ++row) {
        uint8_t* bits = mask->bitmap + static_cast<uint64_t>(row) * mask->stride;
        // Columns before v are settled. Each round either jumps past a covered run or clears a gap
        // up to the next rectangle. With tiles 2..5 and 4..9 in this row, 0..1 are cleared, v
        // moves to 2, 6 and 10, and the rest of the row is cleared.
        uint32_t v = 0;
        while (v < columns) {
            // The covering rectangle of this row reaching furthest from v.
            uint32_t reach = 0;
            bool covered = false;
            uint32_t next_left = columns;
            for (uint32_t i = 0; i < count; ++i) {
                const cframe_region_rect& t = tiles[i];
                if (t.top > row || t.bottom < row || t.right < t.left || t.right < v) {
                    continue;
                }
                if (t.left <= v) {
                    covered = true;
                    reach = t.right > reach ? t.right : reach;
                } else if (t.left < next_left) {
                    next_left = t.left;
                }
            }
            if (covered) {
                v = reach + 1;
                continue;
            }
            for (uint32_t c = v; c < next_left; ++c) {
                // Looks for a set bit before the gap is cleared, so that enabled and dirty change
                // only when the mask really loses a tile.
                if ((bits[c / 8u] >> (c % 8u) & 1u) != 0) {
                    cleared = true;
                }
            }
            // The range is inclusive, hence the minus one; next_left is above v here, so it cannot
            // wrap.
            row_bits(bits, mask->stride, v, next_left - 1, false);
            v = next_left;
        }
    }
    allocator->free(tiles);
    if (cleared) {
        mask->enabled = 1;
        mask->dirty = 1;
    }
    return 0;
}

void cframe_region_mask_apply(uint32_t width, uint32_t height, uint8_t* descriptor,
                              const cframe_region_fields* fields, cframe_region_mask* mask, cmem_chunk_list* chunks)
{
    // A disabled mask still writes its three fields, so that a reused descriptor keeps no earlier
    // address, stride or enable bit.
    if (mask->enabled == 0) {
        put_bits(descriptor, fields->address_bit, 32, 0);
        put_bits(descriptor, fields->stride_bit, kStrideFieldBits, 0);
        put_bits(descriptor, fields->enable_bit, 1, 0);
        return;
    }
    // The bitmap is built on first use, so rectangles can be collected until the descriptor is
    // written or an intersection needs the bits.
    if (mask->built == 0) {
        if (width != 0 && height != 0) {
            cframe_region_mask_build(width, height, mask, chunks);
        } else {
            mask->bitmap = nullptr;
        }
    }
    const bool bitmap = mask->bitmap != nullptr;
    put_bits(descriptor, fields->address_bit, 32, bitmap ? reinterpret_cast<uint64_t>(mask->bitmap) & 0xFFFFFFFFu : 0);
    put_bits(descriptor, fields->stride_bit, kStrideFieldBits, bitmap ? mask->stride & 0x7FFu : 0);
    put_bits(descriptor, fields->enable_bit, 1, 1);
}

// Tiles outside the bitmap, or any tile without one, read as 0. With a stride of 64, column 13 of
// row 2 is bit 5 of byte 129.
int cframe_region_mask_tile(const cframe_region_mask* mask, uint32_t column, uint32_t row)
{
    if (mask->bitmap == nullptr || row >= mask->rows || column >= mask->stride * 8u) {
        return 0;
    }
    return (mask->bitmap[static_cast<uint64_t>(row) * mask->stride + column / 8u] >> (column % 8u)) & 1u;
}

// Frees the rectangle array only, then resets, so a second call does nothing more and the mask can
// be filled again.
void cframe_region_mask_term(cframe_region_mask* mask, const cframe_allocator* allocator)
{
    if (mask->rects != nullptr) {
        allocator->free(mask->rects);
    }
    cframe_region_mask_reset(mask);
}

// Orders by top, then bottom. The edges are compared rather than subtracted because an unsigned
// difference would wrap.
int cframe_rect_compare_rows(const cframe_region_rect* a, const cframe_region_rect* b)
{
    if (a->top != b->top) {
        return a->top < b->top ? -1 : 1;
    }
    return a->bottom == b->bottom ? 0 : a->bottom < b->bottom ? -1 : 1;
}

// The same ordering by left, then right.
int cframe_rect_compare_columns(const cframe_region_rect* a, const cframe_region_rect* b)
{
    if (a->left != b->left) {
        return a->left < b->left ? -1 : 1;
    }
    return a->right == b->right ? 0 : a->right < b->right ? -1 : 1;
}
