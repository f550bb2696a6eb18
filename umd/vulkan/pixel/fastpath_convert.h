// The fixed set of whole-texel conversions of the pixel engine's fast
// paths: four 8-bit RGB(A) conversions and plain copies of 1- to 16-byte
// texels, the texel sizes each reads and writes, and the two one-texel
// kernels every fast-path walk ends in.
#ifndef UMD_VULKAN_PIXEL_FASTPATH_CONVERT_H
#define UMD_VULKAN_PIXEL_FASTPATH_CONVERT_H

#include <cstdint>

namespace Core {

// Sizes in bytes: source texel, destination texel, and the slot (the texel
// rounded up to a power of two) a texel occupies on the block-interleaved
// side of a reorder and on the destination side of a rotation.
enum class FastpathConversionOpType : int32_t {
    B8G8R8A8_ToAndFrom_R8G8B8A8 = 0,  // 4 -> 4: bytes 0 and 2 swapped
    R8G8B8X8_To_R8G8B8A8 = 1,         // 4 -> 4: alpha 255
    R8G8B8_To_R8G8B8A8 = 2,           // 3 -> 4: alpha 255
    R8G8B8X8_To_R8G8B8 = 3,           // 4 -> 3 (slot 4)
    Copy32b = 4,
    Copy8b = 5,
    Copy16b = 6,
    Copy24b = 7,   // slot 4
    Copy48b = 8,   // slot 8
    Copy64b = 9,
    Copy96b = 10,  // slot 16
    Copy128b = 11,
    None = 12,  // no op fits; any value outside 0..11 acts as this
};

constexpr int32_t FASTPATH_OP_COUNT = 12;

uint32_t NeonGetSrcClumpSize(FastpathConversionOpType op);
uint32_t NeonGetDstClumpSize(FastpathConversionOpType op);
uint32_t NeonGetSrcClumpSizeP2(FastpathConversionOpType op);
uint32_t NeonGetDstClumpSizeP2(FastpathConversionOpType op);

// One texel from src to dst.  A copy with a missing address goes through
// the bounded copy, which refuses it: "memcpy_sp failed" is logged and the
// call returns normally.
void NeonConvertOne(unsigned char* dst, const unsigned char* src, FastpathConversionOpType op);
// Ops 7, 8 and 10: the 3, 6 or 12 bytes, then the low 8, 16 or all 32 bits
// of fakeAlpha as the slot's fourth channel.  Other ops write nothing.
void NeonConvertFakeOne(unsigned char* dst, const unsigned char* src, FastpathConversionOpType op,
                        unsigned fakeAlpha);

}  // namespace Core

#endif
