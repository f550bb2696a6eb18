// The vocabulary of the CPU pixel engine: three-axis dimensions and their
// arithmetic, the format and layout of one surface side, the queries on it
// (clump and block shapes, bits per clump and block, the filler of a fourth
// channel, the per-channel bit layout and the byte-layout tests built on
// it), and the pixel array that describes one side of a transfer.
//
// A clump is the format's unit of storage: one texel, one compressed block
// or one macropixel.  A block is the group of clumps a block-interleaved
// layout stores together; in a linear layout a block is one clump.
#ifndef UMD_VULKAN_PIXEL_SURFACE_FORMAT_H
#define UMD_VULKAN_PIXEL_SURFACE_FORMAT_H

#include <cstdint>

#include "umd/desc/gpu_constants.h"
#include "umd/mmngr/error_code.h"
#include "umd/vulkan/resource/format_query.h"

namespace Core {

// Base-2 logarithms of a block's width and height in clumps.
struct DimensionsLog2 {
    uint8_t log2Width;
    uint8_t log2Height;
};

// The layouts a pixel array can name; the engine walks 0 to 2 (3 and 4 are
// window-system layouts it declines).
constexpr uint32_t SURFACE_LAYOUT_LINEAR = Gpu::VIEW_IMAGE_LAYOUT_LINEAR;
constexpr uint32_t SURFACE_LAYOUT_BLOCK = Gpu::VIEW_IMAGE_LAYOUT_BLOCK_16X16;
constexpr uint32_t SURFACE_LAYOUT_TILED = Gpu::VIEW_IMAGE_LAYOUT_TILE_64X64;
constexpr uint32_t SURFACE_LAYOUT_LAST = Gpu::VIEW_IMAGE_LAYOUT_WSI_16X8;

// The buffer-side and depth/stencil view formats the engine treats apart.
constexpr uint32_t VIEW_FORMAT_E5B9G9R9 = 123;
constexpr uint32_t VIEW_FORMAT_D32_SFLOAT_S8_UINT = 130;
constexpr uint32_t VIEW_FORMAT_INCOMPLETE_FIRST = 256;
constexpr uint32_t VIEW_FORMAT_INCOMPLETE_LAST = 257;

// A bounded copy failed: the pixel engine's row copy and the transfers
// above it report the same failure with the same code.
constexpr ErrorCode EC_TRANSFER_COPY_FAILED = EC_RESERVED_4;

// How one surface side's texels are encoded and laid out.
struct SurfaceFormat {
    Format format;             // API format (Vulkan numbering)
    Gpu::ViewFormat viewFormat;  // hardware texel format; 0: none
    uint32_t layout;           // SURFACE_LAYOUT_*
    // Channels R, G, B, A: 0-3 a component counted from the least
    // significant bit, 4 zero, 5 one; anything else leaves it undefined.
    uint32_t swizzle[4];
    bool stencilEnable;  // a depth/stencil side: per-texel path, depth clamped
};

// One side of a transfer.  The caller owns it; the engine reads it and
// changes only origin (divided by the clump size at the entry).
struct PixelArray {
    uint8_t* data;        // clump (0, 0, 0), or the logical first texel of a rotated destination
    int32_t xStepBits;    // one block to the next along x: a clump (linear) or a whole block
    uint32_t blockBytes;  // bytes a block occupies, which can exceed the format's own
    int32_t yStepBits;    // one row of blocks to the next
    int32_t zStepBytes;   // one slice to the next
    SurfaceFormat format;
    Dimensions size;      // in texels
    Dimensions origin;    // the region's first texel, then clump
    bool readRgbAsRgbx;   // an R8G8B8 source may be read as 4-byte RGBX texels
};

Gpu::ViewFormat SurfaceFormatGetViewFormat(const SurfaceFormat& format);
bool SurfaceFormatGetStencilEnable(const SurfaceFormat& format);
bool SurfaceFormatHasSharedExponent(const SurfaceFormat& format);
bool SurfaceFormatIsIncomplete(const SurfaceFormat& format);
// False, with the warning "Bad view format %u", for view format 0 and for
// one without a numeric class.
bool SurfaceFormatIsSupported(const SurfaceFormat& format);
void SurfaceFormatGetClumpDimensions(const SurfaceFormat& format, unsigned plane, Dimensions& out);
uint32_t SurfaceFormatGetBitsPerClump(const SurfaceFormat& format, unsigned plane);
uint32_t SurfaceFormatGetBitsPerClumpP2(const SurfaceFormat& format, unsigned plane);
// The block shape of the layout; a tiled layout whose surface (size, when
// given) is below 64 clumps wide or high takes the block layout's shape.
// A layout beyond SURFACE_LAYOUT_LAST is refused with EC_FAILURE and a
// zero shape.
ErrorCode SurfaceFormatGetBlockDimensionsLog2(const SurfaceFormat& format, unsigned plane, const Dimensions* size,
                                              DimensionsLog2& out);
// Bits per clump (or its power-of-two form) times the clumps of a block;
// 0 for a refused layout.
uint32_t SurfaceFormatGetBitsPerBlock(const SurfaceFormat& format, unsigned plane, const Dimensions* size,
                                      bool powerOfTwo);
// The value written into the fourth component slot of a three-component
// texel kept in a four-component slot.
uint32_t SurfaceFormatGetFakeAlpha(const SurfaceFormat& format);
void SurfaceFormatGetPixelInfo(const SurfaceFormat& format, SurfaceFormatPixelInfo& out);
bool SurfaceFormatBitsCompareEqual(const SurfaceFormat& a, const SurfaceFormat& b);
bool SurfaceFormatHasComponents(SurfaceFormatPixelInfo& info, const unsigned char (*elements)[4],
                                const unsigned char (*bits)[4]);
bool SurfaceFormatIsR8G8B8A8(SurfaceFormatPixelInfo& info);
bool SurfaceFormatIsR8G8B8X8(SurfaceFormatPixelInfo& info);
bool SurfaceFormatIsB8G8R8A8(SurfaceFormatPixelInfo& info);
bool SurfaceFormatIsB8G8R8X8(SurfaceFormatPixelInfo& info);
bool SurfaceFormatIsR8G8B8(SurfaceFormatPixelInfo& info);

// Per axis: a is a multiple of b, where only 0 is a multiple of 0.
bool DimensionsIsDivisible(const Dimensions& a, const Dimensions& b);
// a /= b per axis, rounded down; 0 where b is 0.
void DimensionsDivide(Dimensions& a, const Dimensions& b);
// (a + b - 1) / b per axis in 32-bit arithmetic; 0 where b is 0.
void DimensionsDivideRoundingUp(const Dimensions& a, const Dimensions& b, Dimensions& out);
void DimensionsAdd(const Dimensions& a, const Dimensions& b, Dimensions& out);

}  // namespace Core

#endif
