// Bits per pixel the tile buffer keeps for each of its internal formats,
// as the render-target descriptors of both drivers name them.
#ifndef PLATFORM_UAPI_TILE_BUFFER_FORMATS_H
#define PLATFORM_UAPI_TILE_BUFFER_FORMATS_H

#include <cstdint>

namespace Kmd {

constexpr uint32_t TileBufferFormatBits(uint32_t internalFormat)
{
    switch (internalFormat) {
        case 3:
        case 4:
        case 6:
            return 16;
        case 5:
            return 8;
        case 8:
            return 64;
        case 9:
            return 128;
        default:
            return 32;
    }
}

}  // namespace Kmd

#endif
