// Little-endian units of 1 to 4 bytes: how the GPU lays the elements of a
// texel in memory, whatever the host's byte order.  The per-texel
// converters of both drivers read and write channels through these.
#ifndef UMD_PIXEL_LE_UNITS_H
#define UMD_PIXEL_LE_UNITS_H

#include <cstdint>

namespace Gpu {
namespace Pixel {

// The first `bytes` bytes at p, lowest first; bytes is 0 to 4.
inline uint32_t LoadLe(const uint8_t* p, uint32_t bytes)
{
    uint32_t value = 0;
    for (uint32_t b = 0; b < bytes && b < 4; ++b) {
        value |= static_cast<uint32_t>(p[b]) << (8 * b);
    }
    return value;
}

// The low `bytes` bytes of value at p, lowest first; bytes is 0 to 4.
inline void StoreLe(uint8_t* p, uint32_t bytes, uint32_t value)
{
    for (uint32_t b = 0; b < bytes && b < 4; ++b) {
        p[b] = static_cast<uint8_t>(value >> (8 * b));
    }
}

// The filler of a padded slot (a three-component texel stored in a
// four-component slot): the pad value's low `bits` bits, 8, 16 or 32,
// stored lowest byte first right after the texel's `texelBytes` bytes,
// when they fit in the slot's `room` bytes.  Any other width, or a filler
// that does not fit, writes nothing.
inline void StorePadAfterTexel(uint8_t* slot, uint64_t room, uint64_t texelBytes, uint32_t bits, uint32_t pad)
{
    if (bits != 8 && bits != 16 && bits != 32) {
        return;
    }
    const uint32_t bytes = bits / 8;
    if (texelBytes > room || room - texelBytes < bytes) {
        return;
    }
    StoreLe(slot + texelBytes, bytes, pad);
}

}  // namespace Pixel
}  // namespace Gpu

#endif
