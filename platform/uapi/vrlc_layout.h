// Where the GPU finds the header and the payload of a VRLC-compressed
// buffer (the modifier DrmFormats::MODIFIER_VRLC).  A buffer one driver
// makes is imported by the other, by the display, or by another process:
// all of them must place the two parts alike, so the layout is computed
// here only.  A driver may allocate more than the layout asks for (whole
// pages, say), but never moves the parts.
#ifndef PLATFORM_UAPI_VRLC_LAYOUT_H
#define PLATFORM_UAPI_VRLC_LAYOUT_H

#include <stdint.h>

namespace DrmFormats {

// Blocks of 32 x 4 pixels.  The header holds a row of 4 bytes per block
// column for every row of blocks, each header row 32-byte aligned and the
// whole header a multiple of 4096 bytes, so the payload that follows it
// starts on a 4096-byte boundary.  Each block takes 512 payload bytes.
constexpr uint32_t VRLC_BLOCK_WIDTH = 32;
constexpr uint32_t VRLC_BLOCK_HEIGHT = 4;
constexpr uint64_t VRLC_HEADER_BYTES_PER_BLOCK = 4;
constexpr uint64_t VRLC_HEADER_STRIDE_ALIGN = 32;
constexpr uint64_t VRLC_HEADER_SIZE_ALIGN = 4096;
constexpr uint64_t VRLC_PAYLOAD_BYTES_PER_BLOCK = 512;

// Offsets and sizes in bytes from the start of the buffer; strides are the
// bytes of one row of blocks.  In 64 bits, so that no extent wraps; the
// records that carry a layout in 32-bit fields check FitsU32 first.
struct VrlcLayout {
    uint64_t columns;
    uint64_t blockRows;
    uint64_t headerStride;
    uint64_t headerSize;
    uint64_t headerOffset;
    uint64_t payloadStride;
    uint64_t payloadSize;
    uint64_t payloadOffset;

    constexpr uint64_t MemorySize() const { return payloadOffset + payloadSize; }

    // Every stride, size and offset, and so the block counts and aligned
    // extents derived from them, fits an unsigned 32-bit field.
    constexpr bool FitsU32() const
    {
        constexpr uint64_t max = UINT32_MAX;
        return headerStride <= max && headerSize <= max && payloadStride <= max && payloadSize <= max &&
               payloadOffset <= max;
    }
};

constexpr VrlcLayout VrlcLayoutOf(uint32_t width, uint32_t height)
{
    const uint64_t columns = (uint64_t{width} + VRLC_BLOCK_WIDTH - 1) / VRLC_BLOCK_WIDTH;
    const uint64_t blockRows = (uint64_t{height} + VRLC_BLOCK_HEIGHT - 1) / VRLC_BLOCK_HEIGHT;
    const uint64_t headerStride = (VRLC_HEADER_BYTES_PER_BLOCK * columns + VRLC_HEADER_STRIDE_ALIGN - 1) /
                                  VRLC_HEADER_STRIDE_ALIGN * VRLC_HEADER_STRIDE_ALIGN;
    const uint64_t headerSize =
        (blockRows * headerStride + VRLC_HEADER_SIZE_ALIGN - 1) / VRLC_HEADER_SIZE_ALIGN * VRLC_HEADER_SIZE_ALIGN;
    const uint64_t payloadStride = VRLC_PAYLOAD_BYTES_PER_BLOCK * columns;
    return VrlcLayout{columns, blockRows, headerStride, headerSize, 0, payloadStride, blockRows * payloadStride,
                      headerSize};
}

}  // namespace DrmFormats

#endif
