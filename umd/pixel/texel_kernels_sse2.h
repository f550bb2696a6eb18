// The 128-bit vector kernels behind the shared table (texel_kernels.cpp
// picks them op by op); only for the kernels of this folder.  The block
// kernels take whole 16x16 blocks, the runs take the 16-texel multiple of
// their count (the caller does the rest), the turns whole 8x8 squares.
#ifndef UMD_PIXEL_TEXEL_KERNELS_SSE2_H
#define UMD_PIXEL_TEXEL_KERNELS_SSE2_H

#include <cstdint>

#if defined(__SSE2__)
// Declares the SSE2 texel kernels, and does so only where the compiler targets SSE2.
// KREL_PIXEL_SSE2 is defined in the same branch as the declarations, so code that names a kernel
// has to test it first. The ToBlock kernels read rows of a linear image and fill a block, the
// FromBlock kernels go the other way, and the rest work from linear texels to linear texels.
#define KREL_PIXEL_SSE2 1

namespace Gpu {
namespace Pixel {
namespace Sse2 {

// The unnamed last parameter gives the plain copies the signature of the kernels that take a pad,
// so one function-pointer type fits every ToBlock kernel.
void ToBlockCopy8(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t);
void FromBlockCopy8(uint8_t* linear, const uint8_t* block, int64_t pitch);
void ToBlockCopy16(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t);
void FromBlockCopy16(uint8_t* linear, const uint8_t* block, int64_t pitch);
void ToBlockCopy32(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t);
void ToBlockCopy32Streamed(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t);
void StreamFence();
void ToBlockCopy128(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t);
// Three-channel texels take a power-of-two slot: 3 bytes widen to 4 here, 6 to 8 and 12 to 16 in
// the next two. A row of 16 texels is thus 48 linear bytes and 64 block bytes here.
void ToBlockPad24(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t pad);
void ToBlockPad48(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t pad);
void ToBlockPad96(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t pad);
void ToBlockSwapRb(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t pad);
void ToBlockRgbxToRgba(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t pad);
void ToBlockRgbToRgba(uint8_t* block, const uint8_t* linear, int64_t pitch, uint32_t pad);
void FromBlockDrop48(uint8_t* linear, const uint8_t* block, int64_t pitch);
void FromBlockRgbxToRgb(uint8_t* linear, const uint8_t* block, int64_t pitch);
void FromBlockSwapRb(uint8_t* linear, const uint8_t* block, int64_t pitch);
void FromBlockRgbxToRgba(uint8_t* linear, const uint8_t* block, int64_t pitch);
// With a count of 37 a run converts 32 texels and leaves 5 to the caller; a count below 16
// converts none.
void RunSwapRb(uint8_t* destination, const uint8_t* source, uint32_t count);
void RunRgbxToRgba(uint8_t* destination, const uint8_t* source, uint32_t count);
void RunRgbToRgba(uint8_t* destination, const uint8_t* source, uint32_t count);
void RunRgbxToRgb(uint8_t* destination, const uint8_t* source, uint32_t count);
void ReverseSwapRb(uint8_t* destination, const uint8_t* source, uint32_t count);
void ReverseRgbxToRgba(uint8_t* destination, const uint8_t* source, uint32_t count);
void ReverseRgbToRgba(uint8_t* destination, const uint8_t* source, uint32_t count);
void ReverseRgbxToRgb(uint8_t* destination, const uint8_t* source, uint32_t count);
void ReverseCopy32(uint8_t* destination, const uint8_t* source, uint32_t count);
void Turn90SwapRb(uint8_t* destination, int64_t dPitch, const uint8_t* source, int64_t sPitch);
void Turn270SwapRb(uint8_t* destination, int64_t dPitch, const uint8_t* source, int64_t sPitch);
void Turn270RgbxToRgba(uint8_t* destination, int64_t dPitch, const uint8_t* source, int64_t sPitch);
// Texel sizes differ between the sides: an 8x8 square reads 24 bytes of each source row and writes
// 32 to each destination row.
void Turn270RgbToRgba(uint8_t* destination, int64_t dPitch, const uint8_t* source, int64_t sPitch);
void Turn90Shuffled(uint8_t* destination, int64_t dPitch, const uint8_t* source, int64_t sPitch,
                    const uint8_t* table);

}  // namespace Sse2
}  // namespace Pixel
}  // namespace Gpu

#endif

#endif
