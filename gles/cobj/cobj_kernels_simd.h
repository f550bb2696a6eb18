// The vector kernels of the fast-path table: whole 16 x 16 blocks between
// linear memory and the block layout, runs of 16 texels straight and
// reversed, and 8 x 8 squares turned by 90 or 270 degrees.  They take the
// shapes of the plain kernels they replace and write the same bytes; the
// partial slot of each pair keeps the plain kernel.  Only the instructions
// every x86_64 processor has are used, so no detection is needed.  The
// names are the kernel family's, whatever instruction set implements it.
#ifndef GLES_COBJ_COBJ_KERNELS_SIMD_H
#define GLES_COBJ_COBJ_KERNELS_SIMD_H

#include <stdint.h>

#if defined(__SSE2__)
#define COBJ_KERNELS_SIMD 1

// Linear to block: (block, linear, pitch, pad).
int cobj_neon_linear_to_block_copy_8(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t pad);
int cobj_neon_linear_to_block_copy_16(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t pad);
int cobj_neon_linear_to_block_copy_32(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t pad);
int cobj_neon_linear_to_block_copy_64(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t pad);
int cobj_neon_linear_to_block_copy_128(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t pad);
int cobj_neon_linear_to_block_copy_24(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t pad);
int cobj_neon_linear_to_block_copy_48(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t pad);
int cobj_neon_linear_to_block_copy_96(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t pad);
int cobj_neon_linear_to_block_swap_rb(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t pad);
int cobj_neon_linear_to_block_rgbx_to_rgba(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t pad);
int cobj_neon_linear_to_block_rgb_to_rgba(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t pad);

// Block to linear: (linear, block, pitch).
int cobj_neon_block_to_linear_copy_8(uint8_t* linear, const uint8_t* block, int64_t pitch);
int cobj_neon_block_to_linear_copy_16(uint8_t* linear, const uint8_t* block, int64_t pitch);
int cobj_neon_block_to_linear_copy_32(uint8_t* linear, const uint8_t* block, int64_t pitch);
int cobj_neon_block_to_linear_copy_64(uint8_t* linear, const uint8_t* block, int64_t pitch);
int cobj_neon_block_to_linear_copy_128(uint8_t* linear, const uint8_t* block, int64_t pitch);
int cobj_neon_block_to_linear_copy_48(uint8_t* linear, const uint8_t* block, int64_t pitch);
int cobj_neon_block_to_linear_copy_96(uint8_t* linear, const uint8_t* block, int64_t pitch);
int cobj_neon_block_to_linear_rgbx_to_rgb(uint8_t* linear, const uint8_t* block, int64_t pitch);
int cobj_neon_block_to_linear_swap_rb(uint8_t* linear, const uint8_t* block, int64_t pitch);
int cobj_neon_block_to_linear_rgbx_to_rgba(uint8_t* linear, const uint8_t* block, int64_t pitch);

// Rows, rotation 0: (destination, source, count, pad ignored).
int cobj_neon_row_swap_rb(uint8_t* destination, const uint8_t* source, uint32_t count, uint32_t pad);
int cobj_neon_row_rgbx_to_rgba(uint8_t* destination, const uint8_t* source, uint32_t count, uint32_t pad);
int cobj_neon_row_rgb_to_rgba(uint8_t* destination, const uint8_t* source, uint32_t count, uint32_t pad);
int cobj_neon_row_rgbx_to_rgb(uint8_t* destination, const uint8_t* source, uint32_t count, uint32_t pad);

// Reversed rows, rotation 180: (destination of source texel 0, source, count).
int cobj_neon_rotate180_row_swap_rb(uint8_t* destination, const uint8_t* source, uint32_t count);
int cobj_neon_rotate180_row_rgbx_to_rgba(uint8_t* destination, const uint8_t* source, uint32_t count);
int cobj_neon_rotate180_row_rgb_to_rgba(uint8_t* destination, const uint8_t* source, uint32_t count);
int cobj_neon_rotate180_row_rgbx_to_rgb(uint8_t* destination, const uint8_t* source, uint32_t count);
int cobj_neon_rotate180_row_copy_32(uint8_t* destination, const uint8_t* source, uint32_t count);

// 8 x 8 squares: (destination of source texel (0,0), destination pitch,
// source, source pitch).
int cobj_neon_rotate90_8x8_swap_rb(uint8_t* destination, int64_t destination_pitch, const uint8_t* source,
                                   int64_t source_pitch);
int cobj_neon_rotate90_8x8_rgbx_to_rgba(uint8_t* destination, int64_t destination_pitch, const uint8_t* source,
                                        int64_t source_pitch);
int cobj_neon_rotate90_8x8_rgb_to_rgba(uint8_t* destination, int64_t destination_pitch, const uint8_t* source,
                                       int64_t source_pitch);
int cobj_neon_rotate90_8x8_rgbx_to_rgb(uint8_t* destination, int64_t destination_pitch, const uint8_t* source,
                                       int64_t source_pitch);
int cobj_neon_rotate90_8x8_copy_32(uint8_t* destination, int64_t destination_pitch, const uint8_t* source,
                                   int64_t source_pitch);
int cobj_neon_rotate270_8x8_swap_rb(uint8_t* destination, int64_t destination_pitch, const uint8_t* source,
                                    int64_t source_pitch);
int cobj_neon_rotate270_8x8_rgbx_to_rgba(uint8_t* destination, int64_t destination_pitch, const uint8_t* source,
                                         int64_t source_pitch);
int cobj_neon_rotate270_8x8_rgb_to_rgba(uint8_t* destination, int64_t destination_pitch, const uint8_t* source,
                                        int64_t source_pitch);
int cobj_neon_rotate270_8x8_rgbx_to_rgb(uint8_t* destination, int64_t destination_pitch, const uint8_t* source,
                                        int64_t source_pitch);
int cobj_neon_rotate270_8x8_copy_32(uint8_t* destination, int64_t destination_pitch, const uint8_t* source,
                                    int64_t source_pitch);

// The rotation-90 routine of 4-byte texels with a byte table applied to
// each group of four (output byte k is input byte table[k]) in place of
// the fixed reversal; the three tables below are the ones the copy and
// swap kernels stand for.
int cobj_neon_rotate90_8x8_shuffled(uint8_t* destination, int64_t destination_pitch, const uint8_t* source,
                                    int64_t source_pitch, const uint8_t* table);
extern const uint8_t cobj_neon_shuffle_reverse[16];
extern const uint8_t cobj_neon_shuffle_reverse_swap[16];
extern const uint8_t cobj_neon_shuffle_swap[16];

#endif

#endif
