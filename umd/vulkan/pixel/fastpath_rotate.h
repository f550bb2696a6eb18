// The rotation fast path: a region copied between two linear surfaces,
// every texel converted with a fast-path op and the region turned by 0, 90,
// 180 or 270 degrees.  The destination pixel array describes the unrotated
// picture: logical texel (x, y) lies at data + x * xStepBits / 8 +
// y * yStepBits / 8, and the signs of the steps carry the rotation.  Whole
// rows of 16 texels (0 and 180 degrees) or 8x8 tiles (90 and 270 degrees)
// go to a per-form kernel, the remainder to a kernel for any smaller
// count or rectangle.  Destination texels take the op's slot.
#ifndef UMD_VULKAN_PIXEL_FASTPATH_ROTATE_H
#define UMD_VULKAN_PIXEL_FASTPATH_ROTATE_H

#include <cstdint>

#include "umd/vulkan/pixel/fastpath_reorder.h"

namespace Core {

enum FastpathRotation : int32_t {
    FASTPATH_ROTATE_0 = 0,
    FASTPATH_ROTATE_90 = 1,
    FASTPATH_ROTATE_180 = 2,
    FASTPATH_ROTATE_270 = 3,
    FASTPATH_ROTATE_NONE = 4,
};

// One side of a rotation.
struct TransferNeonRotateDataInfo {
    uint64_t data;
    Dimensions origin;  // in clumps
    int32_t stride;     // row step in bytes
};

// One side of a 90 or 270 degree walk.
struct TransferNeonRotateParam {
    unsigned char* data;  // the first texel
    int32_t stride;       // between rows
    int32_t step8X;       // matching 8 source texels to the right
    int32_t step8Y;       // matching 8 source rows down
};

using NeonRotateTileKernel = void (*)(unsigned char* dst, long dstStride, unsigned char* src, long srcStride);
using NeonRotateRemainderKernel = void (*)(const NeonLinearDataInfo& dst, const NeonLinearDataInfo& src,
                                           unsigned width, unsigned height);

ErrorCode TransferDoFastpathRotate(const PixelArray& dst, const PixelArray& src, const FastpathOperations& ops,
                                   const Dimensions& extent);
ErrorCode NeonRotate0LinearGeneral(TransferNeonRotateDataInfo& dst, TransferNeonRotateDataInfo& src,
                                   const Dimensions& extent, FastpathConversionOpType op,
                                   const SurfaceFormat& dstFormat);
ErrorCode NeonRotate90_Linear_General(TransferNeonRotateDataInfo& dst, TransferNeonRotateDataInfo& src,
                                      const Dimensions& extent, FastpathConversionOpType op);
ErrorCode NeonRotate180LinearGeneral(TransferNeonRotateDataInfo& dst, TransferNeonRotateDataInfo& src,
                                     const Dimensions& extent, FastpathConversionOpType op);
ErrorCode NeonRotate270LinearGeneral(TransferNeonRotateDataInfo& dst, TransferNeonRotateDataInfo& src,
                                     const Dimensions& extent, FastpathConversionOpType op);
void NeonRotate_90_270_linear(TransferNeonRotateParam& dst, TransferNeonRotateParam& src, const Dimensions& extent,
                              NeonRotateTileKernel tileKernel, NeonRotateRemainderKernel remainderKernel);

// 0 degree row kernels: count texels, source texels apart, destination
// slots apart.  The copies go through one bounded copy each, whose failure
// is logged ("Neon 32b partial memcpy_sp failed" and its siblings) and
// otherwise ignored.
void NeonRotate_8b(unsigned char* dst, const unsigned char* src, unsigned count);
void NeonRotate_16b(unsigned char* dst, const unsigned char* src, unsigned count);
void NeonRotate_32b(unsigned char* dst, const unsigned char* src, unsigned count);
void NeonRotate_64b(unsigned char* dst, const unsigned char* src, unsigned count);
void NeonRotate_128b(unsigned char* dst, const unsigned char* src, unsigned count);
void NeonRotate_B8G8R8A8_ToAndFrom_R8G8B8A8_Partial(unsigned char* dst, const unsigned char* src, unsigned count);
void NeonRotate_R8G8B8X8_To_R8G8B8A8_Partial(unsigned char* dst, const unsigned char* src, unsigned count);
void NeonRotate_R8G8B8_To_R8G8B8A8_Partial(unsigned char* dst, const unsigned char* src, unsigned count);
void NeonRotate_R8G8B8X8_To_R8G8B8_Partial(unsigned char* dst, const unsigned char* src, unsigned count);
void NeonRotate_Fake_24b(unsigned char* dst, const unsigned char* src, unsigned count, unsigned fakeAlpha);
void NeonRotate_Fake_48b(unsigned char* dst, const unsigned char* src, unsigned count, unsigned fakeAlpha);
void NeonRotate_Fake_96b(unsigned char* dst, const unsigned char* src, unsigned count, unsigned fakeAlpha);

// 180 degree row kernels: texel j goes to dst - j slots.
void NeonRotate180Linear_8b(unsigned char* dst, const unsigned char* src, unsigned count);
void NeonRotate180Linear_16b(unsigned char* dst, const unsigned char* src, unsigned count);
void NeonRotate180Linear_24b(unsigned char* dst, const unsigned char* src, unsigned count);
void NeonRotate180Linear_48b(unsigned char* dst, const unsigned char* src, unsigned count);
void NeonRotate180Linear_64b(unsigned char* dst, const unsigned char* src, unsigned count);
void NeonRotate180Linear_96b(unsigned char* dst, const unsigned char* src, unsigned count);
void NeonRotate180Linear_128b(unsigned char* dst, const unsigned char* src, unsigned count);

// 8x8 tile kernels: source row i, column j goes to dst + j dstStride - i
// slots (90 degrees) or dst - j dstStride + i slots (270 degrees).
#define KREL_ROTATE_TILE_KERNELS(form)                                                                           \
    void NeonRotate90Linear_##form##_8x8(unsigned char* dst, long dstStride, unsigned char* src, long srcStride); \
    void NeonRotate270Linear_##form##_8x8(unsigned char* dst, long dstStride, unsigned char* src, long srcStride);
KREL_ROTATE_TILE_KERNELS(8b)
KREL_ROTATE_TILE_KERNELS(16b)
KREL_ROTATE_TILE_KERNELS(24b)
KREL_ROTATE_TILE_KERNELS(48b)
KREL_ROTATE_TILE_KERNELS(64b)
KREL_ROTATE_TILE_KERNELS(96b)
KREL_ROTATE_TILE_KERNELS(128b)

}  // namespace Core

// The kernels of the 8-bit RGB(A) forms and of 32-bit texels, exported
// under these plain names.
extern "C" {
void NeonRotate_B8G8R8A8_ToAndFrom_R8G8B8A8(unsigned char* dst, const unsigned char* src, unsigned count);
void NeonRotate_R8G8B8X8_To_R8G8B8A8(unsigned char* dst, const unsigned char* src, unsigned count);
void NeonRotate_R8G8B8_To_R8G8B8A8(unsigned char* dst, const unsigned char* src, unsigned count);
void NeonRotate_R8G8B8X8_To_R8G8B8(unsigned char* dst, const unsigned char* src, unsigned count);
#define KREL_ROTATE_180_KERNEL(form) \
    void NeonRotate180Linear_##form(unsigned char* dst, const unsigned char* src, unsigned count);
KREL_ROTATE_180_KERNEL(B8G8R8A8_ToAndFrom_R8G8B8A8)
KREL_ROTATE_180_KERNEL(R8G8B8X8_To_R8G8B8A8)
KREL_ROTATE_180_KERNEL(R8G8B8_To_R8G8B8A8)
KREL_ROTATE_180_KERNEL(R8G8B8X8_To_R8G8B8)
KREL_ROTATE_180_KERNEL(32b)
#undef KREL_ROTATE_180_KERNEL
KREL_ROTATE_TILE_KERNELS(B8G8R8A8_ToAndFrom_R8G8B8A8)
KREL_ROTATE_TILE_KERNELS(R8G8B8X8_To_R8G8B8A8)
KREL_ROTATE_TILE_KERNELS(R8G8B8_To_R8G8B8A8)
KREL_ROTATE_TILE_KERNELS(R8G8B8X8_To_R8G8B8)
KREL_ROTATE_TILE_KERNELS(32b)
}
#undef KREL_ROTATE_TILE_KERNELS

#endif
