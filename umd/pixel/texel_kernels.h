// The CPU texel kernels of both drivers' fast paths: one set, shared by
// the Vulkan pixel engine and the GL transfer engine, each op's kernels
// the faster of the two implementations the drivers used to keep (plain
// loops with the op fixed at compile time, or 128-bit vector code).
//
// Every kernel takes valid addresses (the callers check them and log in
// their own way) and writes exactly the destination bytes its rule names;
// pitches are signed byte distances between rows.  Texel sizes are those
// of texel_ops.h: a linear texel takes its source or destination size, a
// block or rotated destination texel takes its slot.
#ifndef UMD_PIXEL_TEXEL_KERNELS_H
#define UMD_PIXEL_TEXEL_KERNELS_H

#include <cstdint>

#include "umd/pixel/texel_ops.h"

namespace Gpu {
namespace Pixel {

// One whole 16x16 block from 16 linear rows, or back.
using ToBlockKernel = void (*)(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t pad);
using FromBlockKernel = void (*)(uint8_t* linear, const uint8_t* block, int64_t pitch);
// The width x height piece of one block that starts at texel (x0, y0) of
// it, from or into linear rows that start at the piece's first texel.
using ToBlockPieceKernel = void (*)(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t x0, uint32_t y0,
                                    uint32_t width, uint32_t height, uint32_t pad);
using FromBlockPieceKernel = void (*)(uint8_t* linear, const uint8_t* block, int64_t pitch, uint32_t x0, uint32_t y0,
                                      uint32_t width, uint32_t height);
// A run of count texels, texel j into slot j.  The plain copies are one
// bounded copy: the result is 0, or the bounded copy's error (nothing is
// logged); every other op answers 0.
using RowKernel = int (*)(uint8_t* destination, const uint8_t* source, uint32_t count, uint32_t pad);
// A run of count texels, texel j into the slot j slots below the
// destination (the slot of texel 0).
using ReverseKernel = void (*)(uint8_t* destination, const uint8_t* source, uint32_t count);
// An 8x8 square, or a width x height rectangle, turned: source texel
// (column i, row j) into destination + i dPitch - j slots (90 degrees) or
// destination - i dPitch + j slots (270 degrees).
using TurnKernel = void (*)(uint8_t* destination, int64_t dPitch, const uint8_t* source, int64_t sPitch);
using TurnPieceKernel = void (*)(uint8_t* destination, int64_t dPitch, const uint8_t* source, int64_t sPitch,
                                 uint32_t width, uint32_t height);

// The kernels of one op.  Only the linear-to-block kernels and the 0
// degree run write the pad value (the slot's fourth channel) for the
// widened ops 7, 8 and 10; their unpadded forms, the reversed runs and
// the turns write the texel bytes only and leave the rest of each slot.
// Ops 3 and 7 likewise leave byte 3 of a 4-byte slot.
struct TexelKernels {
    ToBlockKernel toBlock;
    ToBlockKernel toBlockUnpadded;
    FromBlockKernel fromBlock;
    ToBlockPieceKernel toBlockPiece;
    ToBlockPieceKernel toBlockPieceUnpadded;
    FromBlockPieceKernel fromBlockPiece;
    RowKernel row;
    ReverseKernel reverse;
    TurnKernel turn90;
    TurnKernel turn270;
    TurnPieceKernel turn90Piece;
    TurnPieceKernel turn270Piece;
};

// Indexed by op, 0..11.
extern const TexelKernels TEXEL_KERNELS[TEXEL_OP_COUNT];

// The kernels of op (0..11); nullptr for every other value.
const TexelKernels* KernelsOf(uint32_t op);

// The whole-block kernel of OP_COPY_32 with stores that bypass the CPU
// caches, for uploads into memory the GPU reads next and whose lines the
// caches would only have to write back and evict: the bytes are those of
// TEXEL_KERNELS[OP_COPY_32].toBlock.  The block must be 16-byte aligned.
// Such stores are not ordered with later ones: after the last block of a
// copy, and before any other thread may read the blocks, the caller runs
// StreamedStoresFence.
extern const ToBlockKernel TO_BLOCK_COPY_32_STREAMED;
void StreamedStoresFence();

// An 8x8 square of 4-byte texels turned by 90 degrees with a byte table
// applied to each group of four turned texels (output byte k is input byte
// table[k]) in place of the plain reversal; SHUFFLE_REVERSE gives the
// 4-byte copy's turn, SHUFFLE_REVERSE_SWAP the swap's.
void Turn90Shuffled(uint8_t* destination, int64_t dPitch, const uint8_t* source, int64_t sPitch,
                    const uint8_t* table);
inline constexpr uint8_t SHUFFLE_REVERSE[16] = {12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3};
inline constexpr uint8_t SHUFFLE_REVERSE_SWAP[16] = {14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3};
inline constexpr uint8_t SHUFFLE_SWAP[16] = {2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15};

}  // namespace Pixel
}  // namespace Gpu

#endif
