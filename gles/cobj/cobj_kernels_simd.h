// The 90 degree turn of 4-byte texels through a byte table, with the three
// tables of the copy's and the swap's turns: the vector routine behind the
// 4-byte turns, kept under its GL name for the engine's own checks.  Only
// where the shared kernels have their vector form.
#ifndef GLES_COBJ_COBJ_KERNELS_SIMD_H
#define GLES_COBJ_COBJ_KERNELS_SIMD_H

#include <stdint.h>

#include "umd/pixel/texel_kernels.h"

#if defined(__SSE2__)
#define COBJ_KERNELS_SIMD 1

// Output byte k of each group of four turned texels is input byte
// table[k]; 0, or 1 when an address is null (the plain turn then refuses
// the square and logs).
int cobj_neon_rotate90_8x8_shuffled(uint8_t* destination, int64_t destination_pitch, const uint8_t* source,
                                    int64_t source_pitch, const uint8_t* table);
inline constexpr const auto& cobj_neon_shuffle_reverse = Gpu::Pixel::SHUFFLE_REVERSE;
inline constexpr const auto& cobj_neon_shuffle_reverse_swap = Gpu::Pixel::SHUFFLE_REVERSE_SWAP;
inline constexpr const auto& cobj_neon_shuffle_swap = Gpu::Pixel::SHUFFLE_SWAP;

#endif

#endif
