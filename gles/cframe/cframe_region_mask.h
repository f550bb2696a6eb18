// Tile region masks: rectangles of a render area collected and turned into
// a bitmap with one bit per tile (32 x 32 pixels unless set otherwise), to
// restrict a frame's work to those tiles.  Bit k of byte b of a row stands
// for tile column 8b + k; rows are the stride apart, the stride being the
// tile columns rounded up to a multiple of 64.
#ifndef GLES_CFRAME_CFRAME_REGION_MASK_H
#define GLES_CFRAME_CFRAME_REGION_MASK_H

#include <stdint.h>

#include "gles/cframe/cframe_module.h"

struct cmem_chunk_list;

#define CFRAME_REGION_TILE 32u
#define CFRAME_REGION_FIRST_CAPACITY 10u
#define CFRAME_REGION_STRIDE_ALIGN 64u

// Inclusive rectangle.
struct cframe_region_rect {
    uint32_t left;
    uint32_t top;
    uint32_t right;
    uint32_t bottom;
};

struct cframe_region_mask {
    uint8_t* bitmap;
    cmem_chunk_list* chunks;
    uint32_t rows;
    uint32_t stride;
    uint8_t enabled;
    uint8_t dirty;
    uint8_t built;
    cframe_region_rect* rects;
    uint32_t count;
    uint32_t capacity;
    uint32_t tile_width;
    uint32_t tile_height;
};

void cframe_region_mask_reset(cframe_region_mask* mask);
void cframe_region_mask_enable(cframe_region_mask* mask);
// Appends a rectangle; a failed growth keeps the rectangles there are.
void cframe_region_mask_add_rect(cframe_region_mask* mask, const cframe_allocator* allocator,
                                 const cframe_region_rect* rect);
// Restarts the mask with the area's rectangle (0, 0, width − 1, height − 1)
// unless its bitmap already has the area's rows and stride.
void cframe_region_mask_set_size(cframe_region_mask* mask, uint32_t width, uint32_t height,
                                 const cframe_allocator* allocator);
// Builds the bitmap from the rectangles into memory of the chunk list.
void cframe_region_mask_build(uint32_t width, uint32_t height, cframe_region_mask* mask, cmem_chunk_list* chunks);
// Clears the tiles the rectangles do not cover; 0 or 2.
int cframe_region_mask_intersect(uint32_t width, uint32_t height, cframe_region_mask* mask, cmem_chunk_list* chunks,
                                 const cframe_allocator* allocator, const cframe_region_rect* rects, uint32_t count);
// Writes the bitmap address, stride and enable bit into the descriptor
// fields given (a 32-bit address at address_bit, an 11-bit stride at
// stride_bit, a bit at enable_bit).
struct cframe_region_fields {
    uint16_t address_bit;
    uint16_t stride_bit;
    uint16_t enable_bit;
};
void cframe_region_mask_apply(uint32_t width, uint32_t height, uint8_t* descriptor,
                              const cframe_region_fields* fields, cframe_region_mask* mask, cmem_chunk_list* chunks);
// 1 when the tile's bit is set.
int cframe_region_mask_tile(const cframe_region_mask* mask, uint32_t column, uint32_t row);
void cframe_region_mask_term(cframe_region_mask* mask, const cframe_allocator* allocator);
int cframe_rect_compare_rows(const cframe_region_rect* a, const cframe_region_rect* b);
int cframe_rect_compare_columns(const cframe_region_rect* a, const cframe_region_rect* b);

#endif
