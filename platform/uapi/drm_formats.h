// The DRM pixel formats the drivers exchange buffers in, the hardware view
// format each one's texels are read as, and which of that view format's
// components each colour channel reads.  Both drivers map their own format
// names onto these rows: the GBM and dma-buf tables of libzentgl build
// their pixel-format words from them, adding only layouts and flags, the
// Vulkan driver names the fourcc its display and exported images declare.
// One row per fourcc, so an image one driver exports is read through the
// same view format and channels by the other.
#ifndef PLATFORM_UAPI_DRM_FORMATS_H
#define PLATFORM_UAPI_DRM_FORMATS_H

#include <libdrm/drm_fourcc.h>
#include <stdint.h>

namespace DrmFormats {

struct Row {
    uint32_t fourcc;
    uint16_t viewFormat;  // the hardware view format of one texel
    // What one texel of plane 0 takes in memory, padding included: a
    // linear buffer's rows are at least width times this, whichever
    // library made or reads them.  More than the view format's own bits
    // means each texel is followed by padding the view format does not
    // read (its alpha, if asked for, reads one).
    uint16_t bitsPerTexel;
    // The component of the view format (0-3, numbered from the least
    // significant end of the texel) that R, G, B and A read, or a
    // constant: CHANNEL_ZERO, CHANNEL_ONE.  The Y'CbCr rows read their
    // channels through the colour conversion and name component 0.
    uint8_t channels[4];
};

constexpr uint8_t CHANNEL_ZERO = 4;
constexpr uint8_t CHANNEL_ONE = 5;

// The format modifier of the compressed header-and-body layout (32x4-texel
// blocks): the one nonzero modifier either driver sends with a buffer or
// accepts on import, so both must name it with one value.
constexpr uint64_t MODIFIER_VRLC = 0x0900000000000002ULL;

// View format codes named here (the Vulkan numbers of the same layouts).
constexpr uint16_t VIEW_R4G4B4A4 = 2;
constexpr uint16_t VIEW_B4G4R4A4 = 3;
constexpr uint16_t VIEW_R5G6B5 = 4;
constexpr uint16_t VIEW_B5G6R5 = 5;
constexpr uint16_t VIEW_R5G5B5A1 = 6;
constexpr uint16_t VIEW_B5G5R5A1 = 7;
constexpr uint16_t VIEW_A1R5G5B5 = 8;
constexpr uint16_t VIEW_R8 = 9;
constexpr uint16_t VIEW_R8G8 = 16;
constexpr uint16_t VIEW_R8G8B8 = 23;
constexpr uint16_t VIEW_R8G8B8A8 = 37;
constexpr uint16_t VIEW_B8G8R8A8 = 44;
constexpr uint16_t VIEW_A2R10G10B10 = 58;
constexpr uint16_t VIEW_A2B10G10R10 = 64;
// YUV layouts of 8-bit samples: packed 4:2:2 (Y0 U Y1 V and U Y0 V Y1),
// then luma with chroma planes: three planes 4:2:0, two 4:2:0, three
// 4:2:2, two 4:2:2, three 4:4:4.  A format with V before U is read
// through the same view format, its chroma order swapped.
constexpr uint16_t VIEW_G8B8G8R8_422 = 200;
constexpr uint16_t VIEW_B8G8R8G8_422 = 201;
constexpr uint16_t VIEW_Y8_U8_V8_420 = 202;
constexpr uint16_t VIEW_Y8_UV8_420 = 203;
constexpr uint16_t VIEW_Y8_U8_V8_422 = 204;
constexpr uint16_t VIEW_Y8_UV8_422 = 205;
constexpr uint16_t VIEW_Y8_U8_V8_444 = 206;

// The 5-5-5-1 formats with alpha in the top bit are A1R5G5B5 texels
// (widths 5, 5, 5, 1 from the lowest bits); those with alpha in bit 0 are
// R5G5B5A1 texels (widths 1, 5, 5, 5).
inline constexpr Row ROWS[] = {
    {DRM_FORMAT_R8, VIEW_R8, 8, {0, CHANNEL_ZERO, CHANNEL_ZERO, CHANNEL_ONE}},
    // RG88 is R:G from the high byte down, so G comes first in memory.
    {DRM_FORMAT_RG88, VIEW_R8G8, 16, {1, 0, CHANNEL_ZERO, CHANNEL_ONE}},
    {DRM_FORMAT_GR88, VIEW_R8G8, 16, {0, 1, CHANNEL_ZERO, CHANNEL_ONE}},
    {DRM_FORMAT_ABGR4444, VIEW_R4G4B4A4, 16, {0, 1, 2, 3}},
    {DRM_FORMAT_RGBA4444, VIEW_R4G4B4A4, 16, {3, 2, 1, 0}},
    {DRM_FORMAT_BGRA4444, VIEW_R4G4B4A4, 16, {1, 2, 3, 0}},
    {DRM_FORMAT_ARGB4444, VIEW_B4G4R4A4, 16, {2, 1, 0, 3}},
    {DRM_FORMAT_ABGR1555, VIEW_A1R5G5B5, 16, {0, 1, 2, 3}},
    {DRM_FORMAT_RGBA5551, VIEW_R5G5B5A1, 16, {3, 2, 1, 0}},
    {DRM_FORMAT_BGRA5551, VIEW_R5G5B5A1, 16, {1, 2, 3, 0}},
    {DRM_FORMAT_ARGB1555, VIEW_A1R5G5B5, 16, {2, 1, 0, 3}},
    // XR15's top bit is padding: alpha reads one.
    {DRM_FORMAT_XRGB1555, VIEW_A1R5G5B5, 16, {2, 1, 0, CHANNEL_ONE}},
    {DRM_FORMAT_RGB565, VIEW_R5G6B5, 16, {2, 1, 0, CHANNEL_ONE}},
    {DRM_FORMAT_BGR565, VIEW_B5G6R5, 16, {0, 1, 2, CHANNEL_ONE}},
    // The X byte is padding: alpha reads one, never that byte.
    {DRM_FORMAT_XRGB8888, VIEW_B8G8R8A8, 32, {2, 1, 0, CHANNEL_ONE}},
    {DRM_FORMAT_XBGR8888, VIEW_R8G8B8, 32, {0, 1, 2, CHANNEL_ONE}},  // each texel followed by a byte of padding
    {DRM_FORMAT_RGBX8888, VIEW_R8G8B8A8, 32, {3, 2, 1, CHANNEL_ONE}},
    {DRM_FORMAT_BGRX8888, VIEW_R8G8B8A8, 32, {1, 2, 3, CHANNEL_ONE}},
    {DRM_FORMAT_ARGB8888, VIEW_B8G8R8A8, 32, {2, 1, 0, 3}},
    {DRM_FORMAT_ABGR8888, VIEW_R8G8B8A8, 32, {0, 1, 2, 3}},
    {DRM_FORMAT_RGBA8888, VIEW_R8G8B8A8, 32, {3, 2, 1, 0}},
    {DRM_FORMAT_BGRA8888, VIEW_R8G8B8A8, 32, {1, 2, 3, 0}},
    // RGB888 is R:G:B from the high byte down, so B comes first in memory.
    {DRM_FORMAT_RGB888, VIEW_R8G8B8, 24, {2, 1, 0, CHANNEL_ONE}},
    {DRM_FORMAT_BGR888, VIEW_R8G8B8, 24, {0, 1, 2, CHANNEL_ONE}},
    {DRM_FORMAT_ABGR2101010, VIEW_A2B10G10R10, 32, {0, 1, 2, 3}},
    {DRM_FORMAT_ARGB2101010, VIEW_A2R10G10B10, 32, {2, 1, 0, 3}},
    {DRM_FORMAT_YUYV, VIEW_G8B8G8R8_422, 16, {}},
    {DRM_FORMAT_UYVY, VIEW_B8G8R8G8_422, 16, {}},
    {DRM_FORMAT_YVU420, VIEW_Y8_U8_V8_420, 8, {}},
    {DRM_FORMAT_NV12, VIEW_Y8_UV8_420, 8, {}},
    {DRM_FORMAT_NV21, VIEW_Y8_UV8_420, 8, {}},
    {DRM_FORMAT_YUV422, VIEW_Y8_U8_V8_422, 8, {}},
    {DRM_FORMAT_NV16, VIEW_Y8_UV8_422, 8, {}},
    {DRM_FORMAT_YUV444, VIEW_Y8_U8_V8_444, 8, {}},
};

// The row of a fourcc; an empty row (fourcc, view format and texel size
// 0) for a fourcc the drivers do not exchange.
constexpr Row RowOf(uint32_t fourcc)
{
    for (const Row& row : ROWS) {
        if (row.fourcc == fourcc) {
            return row;
        }
    }
    return Row{};
}

// The view format a fourcc's texels are read as; 0 (no format) for a
// fourcc the drivers do not exchange.
constexpr uint16_t ViewFormatOf(uint32_t fourcc)
{
    return RowOf(fourcc).viewFormat;
}

// The bits one texel of plane 0 takes in memory; 0 for a fourcc the
// drivers do not exchange.
constexpr uint16_t BitsPerTexelOf(uint32_t fourcc)
{
    return RowOf(fourcc).bitsPerTexel;
}

}  // namespace DrmFormats

#endif
